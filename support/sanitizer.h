#pragma once
// Whether this build runs under the address sanitizer: its leak check wants everything freed,
// and big differential runs take fewer inputs there.

namespace mivo::support {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

}  // namespace mivo::support
