#pragma once
// The library modules: texts written in Mivo that the compiler puts in front of a program's own
// modules when a lowering asks for one. The texts are files of lib/, embedded at build time.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ir/module.h"
#include "ir/program.h"
#include "support/result.h"

namespace mivo::ir {

// One library module: its name ("dates.mivo"), its text, and the texts joined to it, whose
// statements are appended to its own in the order given.
struct LibraryText {
    std::string name;
    std::string_view text;
    std::vector<std::pair<std::string, std::string_view>> parts;  // name, text
};

// The library modules in the order they stand in front of a program's own modules.
using LibraryTable = std::vector<LibraryText>;

// The standard table: every module of the fixed order whose text (and every part) is embedded.
const LibraryTable& StandardLibrary();

// The embedded file of lib/ with that name ("lists.mivo"), or nothing.
std::optional<std::string_view> EmbeddedLibraryText(std::string_view name);
// The names of all embedded files, in byte order.
std::vector<std::string> EmbeddedLibraryNames();

// For tests of the mechanism itself: a call `call(args)` in any module (a program's or a
// library's) becomes a call of `func` of the library module `module`, shielded in a program's
// module. An empty func reads the module's variable `variable` instead.
struct LibraryBridge {
    std::string call;
    std::string module;
    std::string func;
    std::string variable;
};

// What a compilation may draw on: the table, test bridges, and modules needed from the start.
// With reachedOnly, a library function that no compiled code calls, takes as a value or
// reaches through a trait gets no body (see CompileToRun).
struct LibrarySetup {
    const LibraryTable* table = nullptr;
    std::vector<LibraryBridge> bridges;
    std::vector<std::string> preload;
    bool reachedOnly = false;
};

// CompileModules over another table, with the number of attempts it took.
struct LibraryCompile {
    support::Result<Program> result;
    int attempts = 0;
};
LibraryCompile CompileWithLibrary(const LibrarySetup& setup, const std::vector<Module>& modules);

// What the instruction of an internal primitive does to the operand stack: the words it takes,
// and for each word it leaves (deepest first) whether it holds a reference. Nothing when no
// primitive becomes that instruction, or when primitives sharing it take or leave other words.
struct PrimitiveEffect {
    int64_t pops = 0;
    std::vector<bool> pushes;
};
std::optional<PrimitiveEffect> PrimitiveEffectOf(Op op, int64_t variant);

}  // namespace mivo::ir
