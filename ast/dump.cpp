// The tree listing of `mivo ast`: one line per node, two blanks of indent per level, the
// node's position at the end of its line.
#include <cinttypes>
#include <cstdio>

#include "ast/ast.h"
#include "floatfmt/floatfmt.h"
#include "support/format.h"

namespace mivo::ast {

namespace {

// expr and stmt recurse as deep as the tree is high, so everything that builds text with
// temporaries stays out of line, away from their stack frames.
class Dumper {
  public:
    // The finished lines not yet handed to the sink, plus the line being built. Nothing reads it
    // back, so it can be emptied between any two lines; with no sink it ends up as the whole
    // listing.
    std::string out;
    std::FILE* sink = nullptr;  // where spill writes the listing so far; none keeps it all

    // Hands the text so far to the sink once there is enough of it, so the listing of a large
    // tree never stands in memory whole.
    void spill() {
        if (sink != nullptr && out.size() >= kSpill) {
            std::fwrite(out.data(), 1, out.size(), sink);
            out.clear();
        }
    }

    // stmt and expr take the depth d of the node's own line and print its children deeper.
    // Statements reach each other through block and funcDecl, and expressions reach statements
    // through a function literal's body.
    [[gnu::noinline]] void stmt(const Stmt* s, int d);
    [[gnu::noinline]] void expr(const Expr* e, int d);

  private:
    // The size is checked only after a whole statement, so the buffer can pass it by the length of
    // that statement's text.
    static constexpr size_t kSpill = 64 * 1024;

    // d must not be negative: the cast would turn it into an enormous count. Depth 3 gives six
    // blanks.
    void indent(int d) { out.append(static_cast<size_t>(d) * 2, ' '); }
    // Writes the position and the newline, so it closes a line opened by head. Everything meant
    // for that line must be added before it, and children printed after it.
    [[gnu::noinline]] void at(lexer::Pos p) {
        // The longest text is 3 characters, two numbers of up to 11, a colon and a newline, 27 in
        // all. With the terminator it fits, so n is the full length and the append below stays
        // inside buf.
        char buf[48];
        int n = std::snprintf(buf, sizeof buf, "  @%" PRId32 ":%" PRId32 "\n", p.Line, p.Col);
        out.append(buf, static_cast<size_t>(n));
    }
    // The start of a node's line: the indent and the name.
    void head(int d, std::string_view name) {
        indent(d);
        out += name;
    }
    // Adds to the open line and never ends it. A missing type still leaves a mark, so a variable
    // without one reads "VarDecl x: <nil>".
    [[gnu::noinline]] void type(const TypeExpr* t) {
        if (t == nullptr) {
            out += "<nil>";
        } else {
            out += t->String();
        }
    }
    // A complete line without a position, used for groupings such as Else or Case and for the
    // wrapper ExprStmt.
    void label(int d, std::string_view text) {
        indent(d);
        out += text;
        out += '\n';
    }
    // Stands in for a missing child, so that the children after it keep their place and the reader
    // can still tell which one is absent.
    void nil(int d) {
        indent(d);
        out += "?<nil>\n";
    }
    // An empty list adds no line at all, while a null element gets its own placeholder line
    // through expr.
    void exprs(const std::vector<Expr*>& list, int d) {
        for (size_t i = 0; i < list.size(); i++) {
            expr(list[i], d);
        }
    }
    [[gnu::noinline]] void params(const std::vector<Param>& ps) {
        for (size_t i = 0; i < ps.size(); i++) {
            if (i > 0) out += ", ";
            out += ps[i].Name;
            out += ": ";
            type(ps[i].Type);
        }
    }
    void block(const Block* b, int d) {
        if (b == nullptr) return nil(d);
        head(d, "Block");
        at(b->Pos);
        for (size_t i = 0; i < b->Stmts.size(); i++) {
            stmt(b->Stmts[i], d + 1);
            // Spilling inside the block too lets one very long function body leave in pieces,
            // instead of waiting for the top-level loop to finish that function. Each statement
            // ends with a newline, so the cut falls between lines.
            spill();
        }
    }
    void funcDecl(const FuncDecl* f, int d);
    // Handles the childless kinds, whose quoting and number formatting create temporary strings
    // that would otherwise enlarge the frame expr repeats at every level.
    [[gnu::noinline]] void leaf(const Expr* e, int d);
    [[gnu::noinline]] void funcLitHead(const FuncLit* n, int d);
};

void Dumper::expr(const Expr* e, int d) {
    if (e == nullptr) return nil(d);
    // Kind alone decides the static_casts below, which check nothing at run time: a node's Kind
    // must match its real type.
    switch (e->Kind) {
        case NodeKind::Interp: {
            auto* n = static_cast<const Interp*>(e);
            head(d, "Interp");
            at(n->Pos);
            exprs(n->Parts, d + 1);
            break;
        }
        case NodeKind::MethodCall: {
            auto* n = static_cast<const MethodCall*>(e);
            head(d, "Method .");
            out += n->Name;
            at(n->Pos);
            // The receiver comes first, at the same indent as the arguments: for a.b(c) the lines
            // are "Method .b", then a, then c.
            expr(n->X, d + 1);
            exprs(n->Args, d + 1);
            break;
        }
        case NodeKind::Call: {
            auto* n = static_cast<const Call*>(e);
            head(d, "Call ");
            out += n->Name;
            at(n->Pos);
            exprs(n->Args, d + 1);
            break;
        }
        case NodeKind::CallValue: {
            auto* n = static_cast<const CallValue*>(e);
            head(d, "CallValue");
            at(n->Pos);
            // Here the callee is itself an expression, so it is printed as the first child, where
            // Call has just a name on its own line.
            expr(n->Fn, d + 1);
            exprs(n->Args, d + 1);
            break;
        }
        case NodeKind::Field: {
            auto* n = static_cast<const Field*>(e);
            head(d, "Field .");
            out += n->Name;
            at(n->Pos);
            expr(n->X, d + 1);
            break;
        }
        case NodeKind::Index: {
            auto* n = static_cast<const Index*>(e);
            head(d, "Index");
            at(n->Pos);
            expr(n->X, d + 1);
            expr(n->Idx, d + 1);
            break;
        }
        case NodeKind::AppendSlot: {
            auto* n = static_cast<const AppendSlot*>(e);
            head(d, "AppendSlot");
            at(n->Pos);
            expr(n->X, d + 1);
            break;
        }
        case NodeKind::Unary: {
            auto* n = static_cast<const Unary*>(e);
            head(d, "Unary ");
            out += n->Op;
            at(n->Pos);
            expr(n->X, d + 1);
            break;
        }
        case NodeKind::Binary: {
            auto* n = static_cast<const Binary*>(e);
            head(d, "Binary ");
            out += n->Op;
            at(n->Pos);
            // Left operand before right, both one level down; the nesting alone shows the
            // grouping. For a + b * c, with the product as right operand, "Binary +" has the
            // children a and "Binary *", and b and c stand below the latter.
            expr(n->X, d + 1);
            expr(n->Y, d + 1);
            break;
        }
        case NodeKind::IsExpr: {
            auto* n = static_cast<const IsExpr*>(e);
            head(d, "Is ");
            // The type belongs on the node's line, so it has to come before at ends that line.
            type(n->Type);
            at(n->Pos);
            expr(n->X, d + 1);
            break;
        }
        case NodeKind::Range: {
            auto* n = static_cast<const Range*>(e);
            head(d, "Range");
            at(n->Pos);
            expr(n->From, d + 1);
            expr(n->To, d + 1);
            break;
        }
        case NodeKind::ListLit: {
            auto* n = static_cast<const ListLit*>(e);
            head(d, "List");
            at(n->Pos);
            exprs(n->Elems, d + 1);
            break;
        }
        case NodeKind::SetLit: {
            auto* n = static_cast<const SetLit*>(e);
            head(d, "Set");
            at(n->Pos);
            exprs(n->Elems, d + 1);
            break;
        }
        case NodeKind::MapLit: {
            auto* n = static_cast<const MapLit*>(e);
            head(d, "Map");
            at(n->Pos);
            // The keys set the number of entries. A key without a partner shows the placeholder
            // instead of reading past the end of Values: two keys and one value give a second
            // Entry holding its key and "?<nil>".
            for (size_t i = 0; i < n->Keys.size(); i++) {
                label(d + 1, "Entry");
                expr(n->Keys[i], d + 2);
                expr(i < n->Values.size() ? n->Values[i] : nullptr, d + 2);
            }
            break;
        }
        case NodeKind::TupleLit: {
            auto* n = static_cast<const TupleLit*>(e);
            head(d, "Values");
            // The position is worked out by Start, unlike the other kinds here, which print their
            // Pos directly.
            at(Start(n));
            exprs(n->Elems, d + 1);
            break;
        }
        case NodeKind::ObjLit: {
            auto* n = static_cast<const ObjLit*>(e);
            head(d, "New ");
            type(n->Type);
            at(n->Pos);
            for (size_t i = 0; i < n->Names.size(); i++) {
                indent(d + 1);
                out += n->Names[i];
                out += ":\n";
                // The value goes two levels below the node, under the line with its field name; as
                // with maps, a name lacking a value shows the placeholder.
                expr(i < n->Values.size() ? n->Values[i] : nullptr, d + 2);
            }
            break;
        }
        case NodeKind::StringLit:
        case NodeKind::IntLit:
        case NodeKind::FloatLit:
        case NodeKind::Ident:
        case NodeKind::ModuleRef:
            leaf(e, d);
            break;
        case NodeKind::FuncLit: {
            auto* n = static_cast<const FuncLit*>(e);
            funcLitHead(n, d);
            // The body may be a single expression or a block. Each is tested first because passing
            // null on would print a placeholder for the form that was not used.
            if (n->Expr) expr(n->Expr, d + 1);
            if (n->Body) block(n->Body, d + 1);
            break;
        }
        default:
            // A statement or record where an expression belongs: never made by the parser.
            indent(d);
            // The line carries the kind's name alone, without position or children, since no cast
            // to a concrete type can be chosen here.
            out += NodeKindName(e->Kind);
            out += '\n';
            break;
    }
}

void Dumper::leaf(const Expr* e, int d) {
    switch (e->Kind) {
        case NodeKind::StringLit: {
            auto* n = static_cast<const StringLit*>(e);
            head(d, "String ");
            out += support::Quote(n->Value);
            at(n->Pos);
            break;
        }
        case NodeKind::IntLit: {
            auto* n = static_cast<const IntLit*>(e);
            head(d, "Int ");
            out += std::to_string(n->Value);
            at(n->Pos);
            break;
        }
        case NodeKind::FloatLit: {
            auto* n = static_cast<const FloatLit*>(e);
            head(d, "Float ");
            out += floatfmt::FormatListing(n->Value);
            at(n->Pos);
            break;
        }
        case NodeKind::Ident: {
            auto* n = static_cast<const Ident*>(e);
            head(d, "Var ");
            out += n->Name;
            at(n->Pos);
            break;
        }
        case NodeKind::ModuleRef: {
            auto* n = static_cast<const ModuleRef*>(e);
            head(d, "Import ");
            out += support::Quote(n->Path);
            at(n->Pos);
            break;
        }
        // Not reached from expr, which sends just the five kinds above; any other would print
        // nothing.
        default:
            break;
    }
}

void Dumper::funcLitHead(const FuncLit* n, int d) {
    // Like a declaration's line, without a name; a parameter without a type shows its
    // name alone.
    head(d, "FnValue(");
    for (size_t i = 0; i < n->Params.size(); i++) {
        if (i > 0) out += ", ";
        out += n->Params[i].Name;
        // params would print "<nil>" for a missing type, so the list is written out here: a
        // parameter a without a type and b of type T give "FnValue(a, b: T)".
        if (n->Params[i].Type) {
            out += ": ";
            type(n->Params[i].Type);
        }
    }
    out += ')';
    if (n->Result) {
        out += ": ";
        type(n->Result);
    }
    at(n->Pos);
}

void Dumper::funcDecl(const FuncDecl* f, int d) {
    head(d, "Fn ");
    out += f->Name;
    out += '(';
    params(f->Params);
    out += ')';
    // A function without a result simply ends at the parenthesis, with no "<nil>".
    if (f->Result) {
        out += ": ";
        type(f->Result);
    }
    at(f->Pos);
    // A declaration without a body takes one line; calling block with null would add a placeholder
    // below it.
    if (f->Body) block(f->Body, d + 1);
}

void Dumper::stmt(const Stmt* s, int d) {
    if (s == nullptr) return nil(d);
    switch (s->Kind) {
        case NodeKind::ExprStmt:
            // The wrapper shows no position of its own; the expression on the next line brings
            // one.
            label(d, "ExprStmt");
            expr(static_cast<const ExprStmt*>(s)->X, d + 1);
            break;
        case NodeKind::VarDecl: {
            auto* n = static_cast<const VarDecl*>(s);
            head(d, "VarDecl ");
            // The flags come before the name in this fixed order, so a variable with both reads
            // "VarDecl pub lock x: T".
            if (n->Pub) out += "pub ";
            if (n->Lock) out += "lock ";
            out += n->Name;
            out += ": ";
            type(n->Type);
            at(n->Pos);
            // Not guarded, so a declaration without an initial value shows "?<nil>" beneath it.
            expr(n->Value, d + 1);
            break;
        }
        case NodeKind::Assign: {
            auto* n = static_cast<const Assign*>(s);
            head(d, "Assign");
            at(n->Pos);
            expr(n->Target, d + 1);
            expr(n->Value, d + 1);
            break;
        }
        case NodeKind::MultiAssign: {
            auto* n = static_cast<const MultiAssign*>(s);
            head(d, "MultiAssign");
            at(n->Pos);
            for (size_t i = 0; i < n->Targets.size(); i++) {
                const Target* t = n->Targets[i];
                // A target takes one of three forms, tested in this order: an existing place to
                // assign to, a new variable with its type, or neither, which discards the value.
                // The last two lines carry no position.
                if (t->X) {
                    expr(t->X, d + 1);
                } else if (t->Type) {
                    indent(d + 1);
                    out += "Declare ";
                    out += t->Name;
                    out += ": ";
                    type(t->Type);
                    out += '\n';
                } else {
                    label(d + 1, "Drop");
                }
            }
            // One value serves all targets and is printed after them at the same indent, so the
            // last child is the source and those before it are the targets.
            expr(n->Value, d + 1);
            break;
        }
        case NodeKind::IfStmt: {
            auto* n = static_cast<const IfStmt*>(s);
            head(d, "If");
            at(n->Pos);
            expr(n->Cond, d + 1);
            block(n->Then, d + 1);
            if (n->Else) {
                label(d + 1, "Else");
                // Else goes through stmt rather than block, so it may be another If. Each link of
                // such a chain sits two levels deeper: an If at depth 1 has its Else at 2 and the
                // next If at 3.
                stmt(n->Else, d + 2);
            }
            break;
        }
        case NodeKind::WhileStmt: {
            auto* n = static_cast<const WhileStmt*>(s);
            head(d, "While");
            at(n->Pos);
            expr(n->Cond, d + 1);
            block(n->Body, d + 1);
            break;
        }
        case NodeKind::WalkStmt: {
            auto* n = static_cast<const WalkStmt*>(s);
            head(d, "Walk ");
            for (size_t i = 0; i < n->Vars.size(); i++) {
                if (i > 0) out += ", ";
                out += n->Vars[i];
            }
            at(n->Pos);
            expr(n->X, d + 1);
            block(n->Body, d + 1);
            break;
        }
        case NodeKind::TryStmt: {
            auto* n = static_cast<const TryStmt*>(s);
            head(d, "Try ");
            out += n->Var;
            at(n->Pos);
            block(n->Body, d + 1);
            break;
        }
        case NodeKind::ThrowStmt: {
            auto* n = static_cast<const ThrowStmt*>(s);
            head(d, "Throw");
            at(n->Pos);
            expr(n->X, d + 1);
            break;
        }
        case NodeKind::ReturnStmt: {
            auto* n = static_cast<const ReturnStmt*>(s);
            head(d, "Return");
            at(n->Pos);
            // A bare return has no child line, whereas a Throw without its expression would show
            // the placeholder.
            if (n->X) expr(n->X, d + 1);
            break;
        }
        case NodeKind::SkipStmt:
            head(d, "Skip");
            at(static_cast<const SkipStmt*>(s)->Pos);
            break;
        case NodeKind::StopStmt:
            head(d, "Stop");
            at(static_cast<const StopStmt*>(s)->Pos);
            break;
        case NodeKind::DeferStmt: {
            auto* n = static_cast<const DeferStmt*>(s);
            head(d, "Defer");
            at(n->Pos);
            // The deferred call is held as a statement, so it appears with whatever line stmt
            // gives its kind.
            stmt(n->Call, d + 1);
            break;
        }
        case NodeKind::AssertStmt: {
            auto* n = static_cast<const AssertStmt*>(s);
            head(d, "Assert");
            at(n->Pos);
            expr(n->Cond, d + 1);
            if (n->Msg) expr(n->Msg, d + 1);
            break;
        }
        case NodeKind::MatchStmt: {
            auto* n = static_cast<const MatchStmt*>(s);
            head(d, "Match");
            at(n->Pos);
            expr(n->X, d + 1);
            // Values and body share one indent under the Case label, with the body last. The
            // fallback branch is kept apart from the cases and is listed after them.
            for (size_t i = 0; i < n->Cases.size(); i++) {
                const MatchCase* c = n->Cases[i];
                label(d + 1, "Case");
                exprs(c->Values, d + 2);
                block(c->Body, d + 2);
            }
            if (n->Else) {
                label(d + 1, "Else");
                block(n->Else, d + 2);
            }
            break;
        }
        case NodeKind::Block:
            block(static_cast<const Block*>(s), d);
            break;
        case NodeKind::FuncDecl:
            funcDecl(static_cast<const FuncDecl*>(s), d);
            break;
        case NodeKind::ObjDecl: {
            auto* n = static_cast<const ObjDecl*>(s);
            head(d, "Obj ");
            out += n->Name;
            at(n->Pos);
            // Members are grouped by sort: traits, then fields, then methods, each group in its
            // stored order. Trait and field lines have no position.
            for (size_t i = 0; i < n->Traits.size(); i++) {
                const TypeExpr* t = n->Traits[i];
                indent(d + 1);
                out += "Trait ";
                type(t);
                out += '\n';
            }
            for (size_t i = 0; i < n->Fields.size(); i++) {
                const ObjFieldDecl& f = n->Fields[i];
                indent(d + 1);
                out += "Field ";
                out += f.Name;
                out += ": ";
                type(f.Type);
                out += '\n';
                // A default value stands one level below its field; without one nothing is added.
                if (f.Default) expr(f.Default, d + 2);
            }
            for (size_t i = 0; i < n->Methods.size(); i++) {
                // Methods bypass stmt and its null test, so the entries of this list must not be
                // null. The same holds for a trait's methods below.
                funcDecl(n->Methods[i], d + 1);
            }
            break;
        }
        case NodeKind::TraitDecl: {
            auto* n = static_cast<const TraitDecl*>(s);
            head(d, "Trait ");
            out += n->Name;
            at(n->Pos);
            for (size_t i = 0; i < n->Methods.size(); i++) {
                funcDecl(n->Methods[i], d + 1);
            }
            break;
        }
        default:
            // An expression or record where a statement belongs: never made by the parser.
            indent(d);
            out += NodeKindName(s->Kind);
            out += '\n';
            break;
    }
}

// Writes the fixed indent of depth 1, as imports stand directly under Program, and follows the
// line layout that at gives other nodes.
void import(const Import* imp, Dumper& w) {
    w.out += "  Import ";
    w.out += support::Quote(imp->Path);
    w.out += " as ";
    w.out += imp->As;
    w.out += "  @";
    w.out += imp->Pos.String();
    w.out += '\n';
}

// Lists all imports before the statements. On return the text since the last spill is still in
// w.out, and the caller must take it or write it.
void dump(const Program& program, Dumper& w) {
    w.out += "Program\n";
    for (size_t i = 0; i < program.Imports.size(); i++) import(program.Imports[i], w);
    for (size_t i = 0; i < program.Stmts.size(); i++) {
        w.stmt(program.Stmts[i], 1);
        w.spill();
    }
}

}  // namespace

std::string Dump(const Program& program) {
    Dumper w;
    dump(program, w);
    // The move is needed because w.out is a member of a local, which a plain return would copy. No
    // sink was set, so it holds the complete listing.
    return std::move(w.out);
}

void Dump(const Program& program, std::FILE* out) {
    Dumper w;
    w.sink = out;
    dump(program, w);
    // Writes the remainder that never reached the spill size; without this the end of the listing
    // would be missing, and for a small tree all of it. The stream is neither flushed nor closed
    // here.
    std::fwrite(w.out.data(), 1, w.out.size(), out);
}

// Keeps Dumper, which is local to this source, out of the class's declaration.
struct Lister::State {
    Dumper w;
};

// Starts a listing built one item at a time. The heading goes into the buffer here, so Item adds
// just the lines below it.
Lister::Lister(std::FILE* out) : s_(std::make_unique<State>()) {
    s_->w.sink = out;
    s_->w.out += "Program\n";
}

// Defined here, where State is complete, as the unique_ptr needs to delete it. It writes nothing,
// so Finish must be called first or the buffered end of the listing is lost.
Lister::~Lister() = default;

// Prints items in the order they are given, so an import appears where it is passed in. Any node
// that is not an Import must be a Stmt, since the cast below does not check.
void Lister::Item(const Node& n) {
    if (const auto* imp = As<Import>(&n)) {
        import(imp, s_->w);
    } else {
        s_->w.stmt(static_cast<const Stmt*>(&n), 1);
    }
    s_->w.spill();
}

// Call it after the last Item. Clearing the buffer makes a repeated call write nothing more. The
// sink is used without a null test, so the constructor needs a real stream.
void Lister::Finish() {
    std::fwrite(s_->w.out.data(), 1, s_->w.out.size(), s_->w.sink);
    s_->w.out.clear();
}

}  // namespace mivo::ast
