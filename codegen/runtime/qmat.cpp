#include "codegen/runtime/numeric.h"
namespace mivo::codegen {
bool qmatKernel(runtime&, const std::string&) { return false; }
}
