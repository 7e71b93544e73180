#pragma once
#include <string>
#include <string_view>

#include "support/result.h"

namespace mivo::support {

// The whole file as bytes; the error carries the platform's message.
Result<std::string> ReadFile(const std::string& path);
// Creates or truncates the file with the given permission bits and writes all bytes.
Error WriteFile(const std::string& path, std::string_view bytes, unsigned mode);

}  // namespace mivo::support
