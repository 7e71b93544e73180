#pragma once
// The conversions between typed values and json nodes in built programs: one routine per
// type, to_json_<type> (rax (rdx) = the value, rcx = depth -> rax = a new node) and
// from_json_<type> (rax = a node -> rax (rdx) = the value).
#include <string>

#include "codegen/registry.h"
#include "ir/types.h"

namespace mivo::codegen {

// The routine name to_json_ + the mangled type; registers its emitter on first request.
std::string toJson(runtime& rt, ir::Type t);
// The routine name from_json_ + the mangled type; registers its emitter on first request.
std::string fromJson(runtime& rt, ir::Type t);
// In line at the head of a conversion routine whose labels begin with L: a depth (rcx) beyond
// the limit raises the json depth error.
void depthCheck(runtime& rt, const std::string& L);

}  // namespace mivo::codegen
