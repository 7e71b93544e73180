#pragma once
#include <string>
#include <string_view>

namespace mivo::support {

// Lexical path handling with "/" separators: "." and ".." resolved, repeated slashes folded.
std::string CleanPath(std::string_view path);
std::string JoinPath(std::string_view a, std::string_view b);
// Everything before the last element ("." when there is none), cleaned.
std::string PathDir(std::string_view path);
// The last element.
std::string_view PathBase(std::string_view path);

}  // namespace mivo::support
