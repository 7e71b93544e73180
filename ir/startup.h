#pragma once
// The compiler's constant vocabulary, built once before main in a fixed order and only read
// afterwards, by any number of compilations at once. The order decides the first composite
// type numbers: the list of str is always type 17 and the list of int type 18.
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ir/program.h"
#include "ir/types.h"

namespace mivo::ir {

struct StartupTables {
    // The comparison operators after which a failed assert can show both operands.
    std::unordered_set<std::string> AssertOps;
    // The compression methods that programs may call outside library modules.
    std::unordered_set<std::string> OpenCompression;
    // The 49 names no variable, function, obj type, trait or import may take.
    std::vector<std::string> ReservedNames;
    std::unordered_set<std::string> Reserved;
    // The completion items of each built-in module, in their fixed order.
    std::vector<std::string> ModuleNames;
    std::unordered_map<std::string, std::vector<Item>> ModuleItems;
    // The 17 basic type names to their numbers.
    std::unordered_map<std::string, Type> BasicTypes;
    // The types the string-method and primitive tables interned first.
    Type StrList = 0;
    Type IntList = 0;

    bool IsReserved(std::string_view name) const;
    // The basic type of that name, or NoType.
    Type Basic(std::string_view name) const;
    // The items of a built-in module, or null when the name is none.
    const std::vector<Item>* Items(std::string_view module) const;
};

// The tables; built before main, or on the first call when another package's start-up code
// gets here first (interning through ir always does, so the type numbers keep their order).
const StartupTables& Startup();

// Builds the tables unless they are built or being built; every interning calls it first.
void EnsureStartup();

}  // namespace mivo::ir
