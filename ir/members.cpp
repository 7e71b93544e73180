// The member lists of built-in types, offered by completion after a dot.
#include "ir/gen.h"

namespace mivo::ir {}  // namespace mivo::ir
