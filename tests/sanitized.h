// Whether this test program is built with a sanitizer runtime (address or thread). Such a
// runtime needs descriptors and address space of its own and inflates resident memory, so tests
// that exhaust those or measure memory skip or narrow their checks under it.
#pragma once

namespace testenv {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool SANITIZED = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool SANITIZED = true;
#else
inline constexpr bool SANITIZED = false;
#endif
#else
inline constexpr bool SANITIZED = false;
#endif

}  // namespace testenv
