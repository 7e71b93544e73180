// Built programs do not convert json values to typed values yet.
#include "codegen/json_convert.h"

namespace mivo::codegen {

std::string fromJson(runtime& rt, ir::Type t) {
    (void)rt;
    (void)t;
    Faultf("codegen: unsupported op FROM_JSON");
}

}  // namespace mivo::codegen
