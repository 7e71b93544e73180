#include "codegen/runtime/numeric.h"
namespace mivo::codegen {
bool poolRoutine(runtime&, const std::string&) { return false; }
}
