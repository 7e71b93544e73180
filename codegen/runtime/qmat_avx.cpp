#include "codegen/runtime/numeric.h"
namespace mivo::codegen {
bool avxKernel(runtime&, const std::string&) { return false; }
}
