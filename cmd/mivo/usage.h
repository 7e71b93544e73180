#pragma once
#include <string_view>

namespace mivo::cli {

// The 29-line usage text, ending with a line break.
extern const std::string_view kUsage;

}  // namespace mivo::cli
