#pragma once
// The members of the built-in types that completion offers after a dot, with how each is
// called and what it gives.
#include <vector>

#include "ir/program.h"
#include "ir/types.h"

namespace mivo::ir {

// The members of a built-in type in the order offered; empty for a type without any.
std::vector<Item> builtinMembers(Type t);
// The members every list has, then those its element type allows.
std::vector<Item> listItems(Type list);
// The parts, units and methods of a date, time or datetime.
std::vector<Item> dateItems(Type t);

// Whether a list method takes lists of this element type (every list takes sort, map and
// filter).
bool listMethodFits(std::string_view name, Type elem);

}  // namespace mivo::ir
