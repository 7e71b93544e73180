#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "support/result.h"

namespace mivo::support {

// The most bytes ReadFile takes: every file it reads is a source of some kind.
constexpr uint64_t kMaxFileSize = uint64_t{64} << 20;

// The whole regular file as bytes, at most kMaxFileSize of them; the error carries the
// platform's message. Devices and pipes are refused, since their reading may never end.
Result<std::string> ReadFile(const std::string& path);
// Creates or truncates the file with the given permission bits and writes all bytes.
Error WriteFile(const std::string& path, std::string_view bytes, unsigned mode);

}  // namespace mivo::support
