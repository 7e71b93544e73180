#pragma once
#include <cstddef>
#include <cstdint>

namespace mivo::support {

// Fills all n bytes from the system's random source, retrying short reads and interrupted
// calls. Returns false when the source refuses; the buffer must then not be used, since bytes
// that silently stayed unfilled would be predictable.
bool FillSecureRandom(uint8_t* out, size_t n);

// The message both roads stop with when FillSecureRandom fails.
inline constexpr const char* kNoSecureRandom = "no secure random bytes";

}  // namespace mivo::support
