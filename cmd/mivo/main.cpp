// The mivo command: reads the sub-command, parses the shared options, reads the source file
// and hands the work on.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "ast/arena.h"
#include "cmd/mivo/commands.h"
#include "cmd/mivo/usage.h"
#include "codegen/codegen.h"
#include "lexer/errors.h"
#include "lexer/lexer.h"
#include "lexer/token.h"
#include "lsp/lsp.h"
#include "mivo/frontend.h"
#include "support/files.h"
#include "support/format.h"
#include "support/path.h"
#include "vm/vm.h"

namespace mivo::cli {

namespace {

void writeOut(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
}

// Prints a compile error the way editors and terminals can jump to it, or fails with
// any other error; no error means the command goes on.
void report(const std::string& sourcePath, const support::Error& err) {
    if (!err) return;
    if (const auto* fileErr = err.As<lexer::FileError>()) {
        if (const lexer::Error* inner = fileErr->Inner()) {
            const std::string path = support::JoinPath(support::PathDir(sourcePath), fileErr->File);
            std::fflush(stdout);
            std::fputs(support::Format("%s:%s\n", path, inner->Message()).c_str(), stderr);
            std::exit(1);
        }
    }
    if (const auto* posErr = err.As<lexer::Error>()) {
        std::fflush(stdout);
        std::fputs(support::Format("%s:%s\n", sourcePath, posErr->Message()).c_str(), stderr);
        std::exit(1);
    }
    fail(err.Message());
}

std::string defaultTarget() {
#ifdef _WIN32
    return "windows";
#else
    return "linux";
#endif
}

// The build's output name: the source's last element without its extension.
std::string outputPath(const std::string& source, const std::string& target) {
    std::string out(support::PathBase(source));
    const size_t dot = source.rfind('.');
    const size_t slash = source.find_last_of('/');
    if (dot != std::string::npos && (slash == std::string::npos || slash < dot)) {
        const size_t ext = source.size() - dot;
        out.resize(out.size() >= ext ? out.size() - ext : 0);
    }
    if (target == "windows") out += ".exe";
    return out;
}

// Whether two paths name one file; a path that does not exist names no file yet.
bool sameFile(const std::string& a, const std::string& b) {
    std::error_code ec;
    const bool same = std::filesystem::equivalent(a, b, ec);
    return !ec && same;
}

int runShared(const std::string& command, const std::vector<std::string>& args) {
    std::string sourcePath, output, target = defaultTarget();
    bool sandbox = false;
    std::vector<std::string> programArgs;
    for (size_t i = 0; i < args.size(); i++) {
        const std::string& arg = args[i];
        if (command == "run" && !sourcePath.empty()) {
            programArgs.assign(args.begin() + static_cast<long>(i), args.end());
            break;
        }
        if (arg == "-o" || arg == "-target" || arg == "--target") {
            if (i + 1 >= args.size()) fail(support::Format("%s needs a value", arg));
            (arg == "-o" ? output : target) = args[++i];
        } else if (arg == "-sandbox") {
            sandbox = true;
        } else if (arg == "-memcheck") {
            codegen::SetMemoryCheck();
        } else if (arg.starts_with("-") || !sourcePath.empty()) {
            fail(support::Format("unexpected argument %q", arg));
        } else {
            sourcePath = arg;
        }
    }
    if (sourcePath.empty()) fail(support::Format("%s: missing source file", command));
    auto read = support::ReadFile(sourcePath);
    if (!read) fail(read.error().Message());
    std::string& text = read.value();
    auto frontEnd = [&]() {
        // What is only run needs no body for library functions it can't reach, nor its source
        // once parsed (a sandboxed run still names places in it); what is listed or built
        // keeps them all.
        auto program = sandbox            ? Sandboxed(sourcePath, text)
                       : command == "run" ? FrontendToRun(sourcePath, std::move(text))
                                          : Frontend(sourcePath, text);
        report(sourcePath, program.error());
        return std::move(program).value();
    };

    if (command == "tokens") {
        // Two passes over the tokens a piece at a time: the first finds the error that leaves
        // the listing unwritten; neither holds the whole list, nor the listing (several times
        // the file's size).
        for (lexer::TokenStream check(text); !check.Done();) report(sourcePath, check.Next());
        lexer::TokenStream tokens(text);
        std::string line;
        while (!tokens.Done()) {
            tokens.Next();
            const lexer::Tokens& window = tokens.Window();
            for (const lexer::Token& token : window) {
                if (lexer::IsMark(token)) break;
                line = window.String(token);
                line += '\n';
                writeOut(line);
            }
        }
    } else if (command == "ast") {
        report(sourcePath, writeSyntaxTree(text, stdout));
    } else if (command == "ir") {
        const ir::Program program = frontEnd();
        writeOut(ir::Listing(program));
    } else if (command == "asm") {
        const ir::Program program = frontEnd();
        auto generated = codegen::Generate(program, target);
        report(sourcePath, generated.error());
        // A listing GNU as would refuse is as wrong as a broken executable.
        report(sourcePath, generated->Data.Check());
        writeOut(generated.value().Listing());
    } else if (command == "run") {
        vm::PrepareRunHeap();
        vm::LeaveToExit();
        const ir::Program program = frontEnd();
        // The front end's spare token lists and tree chunks go back to the heap, where the
        // program's values reuse pages already faulted in instead of fresh ones.
        lexer::Tokens::DropSpare();
        ast::DropSpareChunks();
        support::Error err;
        if (sandbox) {
            err = vm::RunSandboxed(program, stdin, stdout, [&](const std::string& message) {
                return SandboxPlace(sourcePath, text, message);
            });
        } else {
            err = vm::RunWith(program, programArgs, stdin, stdout);
        }
        if (const auto* runtime = err.As<vm::RuntimeError>()) {
            std::fflush(stdout);
            // A message may hold NUL bytes; it is written whole, as built programs write it.
            const std::string line = runtime->Msg + "\n";
            std::fwrite(line.data(), 1, line.size(), stderr);
            return 1;
        }
        report(sourcePath, err);
    } else if (command == "build") {
        if (sandbox) fail("-sandbox is for mivo run: a built program runs outside Mivo");
        const ir::Program program = frontEnd();
        auto bytes = Build(program, target);
        report(sourcePath, bytes.error());
        const std::string out = output.empty() ? outputPath(sourcePath, target) : output;
        // A source file without an extension has its own name as the default output.
        if (sameFile(out, sourcePath)) {
            fail(support::Format(
                "build: the executable %s would replace the source file; name it with -o", out));
        }
        report(sourcePath, support::WriteFile(out, bytes.value(), 0755));
    } else {
        fail(support::Format("unknown command %q\n\n%s", command, kUsage));
    }
    return 0;
}

}  // namespace

void fail(const std::string& message) {
    std::fflush(stdout);
    std::fputs(("mivo: " + message + "\n").c_str(), stderr);
    std::exit(1);
}

}  // namespace mivo::cli

int main(int argc, char** argv) {
    using namespace mivo::cli;
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        std::fwrite(kUsage.data(), 1, kUsage.size(), stderr);
        return 2;
    }
    const std::string command = args[0];
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (command == "help" || command == "-h" || command == "--help") {
        std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
        return 0;
    }
    int status = 0;
    // An allocation that fails anywhere outside a run's own guard ends the command the way a
    // run ends when memory runs out.
    try {
        if (command == "doc") {
            docCommand(rest);
        } else if (command == "test") {
            testCommand(rest);
        } else if (command == "proto") {
            protoCommand(rest);
        } else if (command == "get") {
            getCommand(rest);
        } else if (command == "lsp") {
            status = mivo::lsp::Serve(stdin, stdout) ? 0 : 1;
        } else {
            status = runShared(command, rest);
        }
    } catch (const std::bad_alloc&) {
        std::fflush(stdout);
        std::fputs("runtime error: out of memory\n", stderr);
        return 1;
    }
    std::fflush(stdout);
    return status;
}
