// Tokenize and Parse on any bytes: the parse must end in a tree or a positioned error, and a
// tree must keep the shapes the compiler relies on and list and walk without trouble.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ast/ast.h"
#include "lexer/lexer.h"
#include "parser/parser.h"

namespace {

using namespace mivo::ast;

// Runs one input through three parsing routes and compares them: a token stream read in small
// pieces, item-by-item parsing of the full token list, and a whole-tree parse. The first two write
// listings into memory streams, which are compared with each other and with Dump of the tree.
// checkStmt and checkBlock recurse over that tree to test its shapes, and Inspect then walks it. A
// failed expectation goes through check, which prints the reason and aborts, so the fuzzer sees it
// as a crash.
void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "parser_fuzz: %s\n", what);
        std::abort();
    }
}

bool isCall(const Expr* e) {
    return Is<Call>(e) || Is<CallValue>(e) || Is<MethodCall>(e);
}

void checkBlock(const Block* b, bool top);

// The statement shapes a tree promises; arrow is true for the one statement of a => body.
void checkStmt(const Stmt* s, bool top, bool arrow) {
    // The null test comes first because the next check already reads s->Kind.
    check(s != nullptr, "null statement");
    check(IsStatement(s->Kind), "statement slot holds no statement");
    switch (s->Kind) {
        case NodeKind::ExprStmt:
            check(arrow || isCall(static_cast<const ExprStmt*>(s)->X),
                  "expression statement is no call");
            break;
        case NodeKind::Assign: {
            const Expr* t = static_cast<const Assign*>(s)->Target;
            check(Is<Ident>(t) || Is<Field>(t) || Is<Index>(t) || Is<AppendSlot>(t),
                  "assignment to something that is no place");
            break;
        }
        case NodeKind::MultiAssign:
            for (const Target* t : static_cast<const MultiAssign*>(s)->Targets) {
                // Adds up three yes/no answers, so exactly one may hold. A bare "_" gives 0 + 0 +
                // 1 = 1 and passes; "_" with a Type gives 0 + 1 + 1 = 2 and fails, as does a plain
                // name with neither X nor Type, at 0.
                const int kinds =
                    (t->X != nullptr) + (t->Type != nullptr) + (t->Name == "_" && !t->X);
                check(kinds == 1, "a target is not exactly one kind");
            }
            break;
        case NodeKind::VarDecl: {
            auto* v = static_cast<const VarDecl*>(s);
            check(v->Type && v->Value, "declaration without type or value");
            // top is true only for statements taken straight from the Program; the bodies below it
            // are all checked with false.
            check(top || (!v->Pub && !v->Lock), "pub or lock below the top level");
            break;
        }
        case NodeKind::IfStmt: {
            auto* i = static_cast<const IfStmt*>(s);
            check(i->Else == nullptr || Is<Block>(i->Else) || Is<IfStmt>(i->Else), "odd else");
            checkBlock(i->Then, false);
            // An else-if chain recurses here, one IfStmt at a time.
            if (i->Else) checkStmt(i->Else, false, false);
            break;
        }
        case NodeKind::ReturnStmt: {
            auto* r = static_cast<const ReturnStmt*>(s);
            if (auto* t = As<TupleLit>(r->X)) check(!t->Elems.empty(), "empty tuple");
            break;
        }
        case NodeKind::DeferStmt: {
            // As gives null when the deferred statement is not an ExprStmt, so call is tested
            // before call->X is read.
            auto* call = As<ExprStmt>(static_cast<const DeferStmt*>(s)->Call);
            check(call && isCall(call->X), "defer of no call");
            break;
        }
        case NodeKind::WhileStmt:
            checkBlock(static_cast<const WhileStmt*>(s)->Body, false);
            break;
        case NodeKind::WalkStmt: {
            auto* w = static_cast<const WalkStmt*>(s);
            // Vars and VarPos run in parallel, so they must have the same length.
            check(!w->Vars.empty() && w->Vars.size() == w->VarPos.size(), "walk variables");
            checkBlock(w->Body, false);
            break;
        }
        case NodeKind::TryStmt:
            checkBlock(static_cast<const TryStmt*>(s)->Body, false);
            break;
        case NodeKind::MatchStmt: {
            auto* m = static_cast<const MatchStmt*>(s);
            check(!m->Cases.empty(), "match without cases");
            for (const MatchCase* c : m->Cases) {
                check(!c->Values.empty(), "case without values");
                checkBlock(c->Body, false);
            }
            if (m->Else) checkBlock(m->Else, false);
            break;
        }
        case NodeKind::FuncDecl: {
            auto* f = static_cast<const FuncDecl*>(s);
            check(top && f->Body, "function below the top level or without a body");
            if (f->Arrow) {
                // The count is settled before Stmts[0] is read; check aborts on an empty or longer
                // body.
                check(f->Body->Stmts.size() == 1, "=> body of more than one statement");
                // The last argument is true only when no result type is declared. A bare
                // expression such as n + 1 may then stand as the body; with a declared result, an
                // expression statement must still be a call.
                checkStmt(f->Body->Stmts[0], false, !f->Result);
            } else {
                checkBlock(f->Body, false);
            }
            break;
        }
        case NodeKind::ObjDecl:
        case NodeKind::TraitDecl:
            check(top, "declaration below the top level");
            break;
        // The remaining kinds get only the two checks made before the switch.
        default:
            break;
    }
}

void checkBlock(const Block* b, bool top) {
    check(b != nullptr, "missing block");
    // arrow is false here, so the allowance for a bare expression does not carry into nested
    // blocks.
    for (const Stmt* s : b->Stmts) checkStmt(s, top, false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The view covers the fuzzer's own buffer with its exact length; the bytes may hold zeros and
    // need no terminator.
    const std::string_view src(reinterpret_cast<const char*>(data), size);
    auto toks = mivo::lexer::Tokenize(src);
    // Tokens read a piece at a time, down to one token a piece: the same listing and error.
    char* streamText = nullptr;
    size_t streamSize = 0;
    std::FILE* sf = open_memstream(&streamText, &streamSize);
    check(sf != nullptr, "no memory stream");
    mivo::support::Error streamErr;
    {
        // The piece size runs from 1 to 5 and depends only on the input length, so a saved input
        // replays the same way: 10 bytes give 1 + 0 = 1, 14 bytes give 1 + 4 = 5.
        mivo::lexer::TokenStream stream(src, 1 + size % 5);
        Lister list(sf);
        streamErr = mivo::parser::ParseEach(stream, [&](const Node& n) { list.Item(n); });
        list.Finish();
    }
    // open_memstream settles the pointer and size at fclose, so the text is copied only after it.
    // The buffer then belongs to the caller and is released with free.
    std::fclose(sf);
    const std::string streamed(streamText, streamSize);
    std::free(streamText);
    // Without tokens there is nothing for the other two routes to parse, so only the streamed
    // error is compared.
    if (!toks) {
        check(streamErr && streamErr.Message() == toks.error().Message(),
              "the stream gives another token error");
        return 0;
    }
    auto prog = mivo::parser::Parse(*toks);
    // Item by item, each item's nodes freed before the next is read: the same listing and the
    // same error as the whole tree.
    char* itemText = nullptr;
    size_t itemSize = 0;
    std::FILE* f = open_memstream(&itemText, &itemSize);
    check(f != nullptr, "no memory stream");
    mivo::support::Error itemErr;
    {
        // The inner scope ends the Lister before its FILE is closed.
        Lister list(f);
        itemErr = mivo::parser::ParseEach(*toks, [&](const Node& n) { list.Item(n); });
        list.Finish();
    }
    std::fclose(f);
    const std::string items(itemText, itemSize);
    std::free(itemText);
    check(streamErr.Message() == itemErr.Message(), "the stream gives another error");
    // Listings are compared only when the stream gave no error; how much was listed before an
    // error is left open.
    check(streamErr || streamed == items, "the stream lists otherwise");
    if (!prog) {
        // As gives null for an error of another type, so e is checked before its fields are read.
        const mivo::lexer::Error* e = prog.error().As<mivo::lexer::Error>();
        check(e != nullptr, "the error is not a positioned Error");
        check(!e->Msg.empty(), "empty message");
        // Lines and columns count from 1, so a 0 in either means the position was not filled in.
        check(e->Pos.Line >= 1 && e->Pos.Col >= 1, "error without a position");
        check(itemErr && itemErr.Message() == prog.error().Message(),
              "item by item gives another error");
        return 0;
    }
    check(!itemErr, "item by item fails where the whole parse does not");
    const Program& p = *prog;
    for (const Stmt* s : p.Stmts) checkStmt(s, true, false);
    const std::string listing = Dump(p);
    // rfind with position 0 can match only at the very start, which makes it a prefix test.
    check(listing.rfind("Program\n", 0) == 0, "listing does not start with Program");
    check(items == listing, "item by item lists otherwise");
    size_t nodes = 0;
    for (Stmt* s : prog->Stmts) {
        Inspect(s, [&](Node* n) {
            // n is tested before n->Kind is read, so a null node passes through as no expression.
            if (auto* e = n && IsExpression(n->Kind) ? static_cast<Expr*>(n) : nullptr) {
                check(Start(e).Line >= 1, "expression without a start");
            }
            nodes++;
            return true;
        });
    }
    // Each top-level statement needs at least one visit, and nested nodes only raise the count: 3
    // statements need nodes to be 3 or more.
    check(nodes >= p.Stmts.size(), "walk missed statements");
    return 0;
}
