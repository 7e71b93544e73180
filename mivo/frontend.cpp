/*
 * Turns source text into a compiled program, and a compiled program into the bytes of an
 * executable. The entries that compile differ only in the folder, reader and Mode they hand to one
 * shared function, which loads files through a Loader and gives the module list to the ir
 * compiler. That function answers with an Analysis, and entries that promise a plain Result pass
 * it through normal. Loading has to finish before a module is changed by reference, because the
 * list grows while files load.
 */
#include "mivo/frontend.h"

#include "codegen/codegen.h"
#include "ir/compile.h"
#include "link/elf.h"
#include "link/pe.h"
#include "mivo/loader.h"
#include "support/files.h"
#include "support/path.h"

namespace mivo {

namespace {

struct Mode {
    bool editor = false;
    lexer::Pos at;
    std::string test;
    bool toRun = false;  // the program is only run (ir::CompileToRun)
    std::string* dropSource = nullptr;  // the main file's text, emptied once it is parsed
};

// The one body behind every entry: loads the module under test (for a test file), the main
// file and their imports, then compiles them all.
ir::Analysis frontend(const std::string& dir, const std::string& name,
                                      const std::string& text, const ReadFunc& read,
                                      const Mode& mode) {
    auto failed = [](support::Error err) { return ir::Analysis{ir::Program{}, std::move(err)}; };
    auto root = AbsolutePath(dir);
    if (!root) return failed(root.error());
    Loader loader(root.value(), read);
    // Only the last part of the name is joined to the folder, so folder "src" with name
    // "src/app.mivo" does not become "src/src/app.mivo". The full name is still what Load records
    // for the main module.
    const std::string mainPath = support::JoinPath(root.value(), support::PathBase(name));

    int underTest = -1;
    static constexpr std::string_view kTestSuffix = "_test.mivo";
    if (mainPath.size() >= kTestSuffix.size() && mainPath.ends_with(kTestSuffix)) {
        // For "/p/cart_test.mivo" this cuts the suffix and gives "/p/cart.mivo".
        const std::string testedPath =
            mainPath.substr(0, mainPath.size() - kTestSuffix.size()) + ".mivo";
        // A failed read is no error here: a test file with no file beside it to test compiles by
        // itself.
        if (auto tested = read(testedPath)) {
            // Loaded as a file that is not the main one, so a positioned error in it carries its
            // own file name instead of seeming to come from the test file.
            auto loaded = loader.Load(testedPath, loader.DisplayPath(testedPath), tested.value(),
                                      false);
            if (!loaded) return failed(loaded.error());
            underTest = loaded.value();
            loader.Modules()[underTest].Bare = true;
        }
    }
    // The main file is loaded after the tested one, which keeps it last in the list. If it also
    // imports the tested file by name, the loader finds the module already there.
    auto mainIndex = loader.Load(mainPath, name, text, true);
    if (!mainIndex) return failed(mainIndex.error());
    if (mode.toRun) {
        // The tokens' window for the main file, as large as that file, is not kept for the
        // few small library files the compile may still read.
        lexer::Tokens::DropSpare();
    }
    // Swapping with an empty string gives the memory back, which clear() need not do. The
    // parameter text may refer to this same string, so nothing below may read it.
    if (mode.dropSource) std::string().swap(*mode.dropSource);
    ir::Module& main = loader.Modules()[mainIndex.value()];
    // The index is stored one higher: a tested module at index 0 gives 1.
    if (underTest >= 0) main.Sees = underTest + 1;
    if (!mode.test.empty()) {
        // The parsed tree is nobody else's, so the call joins it directly.
        auto* call = main.AST->New<ast::Call>();
        // The call has no text of its own in the source, so it is given the file's first position.
        call->Name = mode.test;
        call->Pos = {1, 1};
        auto* stmt = main.AST->New<ast::ExprStmt>();
        stmt->X = call;
        // Added at the end, the call runs after the test file's own top-level statements.
        main.AST->Stmts.push_back(stmt);
    }
    if (mode.editor) return ir::AnalyzeAt(loader.Modules(), mode.at);
    auto program =
        mode.toRun ? ir::CompileToRun(loader.Modules()) : ir::CompileModules(loader.Modules());
    if (!program) return failed(program.error());
    return ir::Analysis{std::move(program).value(), {}};
}

support::Result<ir::Program> normal(ir::Analysis result) {
    // The error is checked first, because a failed Analysis still holds a program, an empty one.
    if (result.error) return result.error;
    return std::move(result.program);
}

ReadFunc platformRead() {
    return [](const std::string& path) { return support::ReadFile(path); };
}

}  // namespace

support::Result<ir::Program> Frontend(const std::string& path, const std::string& source) {
    return FrontendIn(support::PathDir(path), path, source);
}

support::Result<ir::Program> FrontendIn(const std::string& dir, const std::string& name,
                                        const std::string& source) {
    return FrontendRead(dir, name, source, platformRead());
}

support::Result<ir::Program> FrontendRead(const std::string& dir, const std::string& name,
                                          const std::string& source, const ReadFunc& read) {
    return normal(frontend(dir, name, source, read, Mode{}));
}

support::Result<ir::Program> FrontendToRun(const std::string& path, const std::string& source,
                                           const ReadFunc& read) {
    Mode mode;
    mode.toRun = true;
    return normal(
        frontend(support::PathDir(path), path, source, read ? read : platformRead(), mode));
}

// The source has a name here, so it binds to the shared function's const reference while
// dropSource points at the same string. It is emptied only when loading succeeds; after a loading
// error the caller still has its text.
support::Result<ir::Program> FrontendToRun(const std::string& path, std::string&& source) {
    Mode mode;
    mode.toRun = true;
    mode.dropSource = &source;
    return normal(frontend(support::PathDir(path), path, source, platformRead(), mode));
}

ir::Analysis Analyze(const std::string& dir, const std::string& name, const std::string& source,
                     const ReadFunc& read) {
    return frontend(dir, name, source, read, Mode{.editor = true, .at = {}, .test = {}});
}

ir::Analysis Complete(const std::string& dir, const std::string& name, const std::string& source,
                      const ReadFunc& read, lexer::Pos at) {
    return frontend(dir, name, source, read, Mode{.editor = true, .at = at, .test = {}});
}

// An empty test name adds no call, so the file is then compiled as it stands.
support::Result<ir::Program> TestProgram(const std::string& dir, const std::string& name,
                                         const std::string& source, const std::string& test) {
    return normal(frontend(dir, name, source, platformRead(), Mode{.editor = false, .at = {}, .test = test}));
}

support::Result<std::string> Build(const ir::Program& program, const std::string& target) {
    auto generated = codegen::Generate(program, target);
    if (!generated) return generated.error();
    // Only the exact name "windows" selects the PE writer; whatever other name Generate accepts is
    // linked as ELF.
    auto bytes = target == "windows" ? link::PE(generated.value()) : link::ELF(generated.value());
    if (!bytes) return bytes.error();
    return std::string(bytes->begin(), bytes->end());
}

}  // namespace mivo
