#pragma once

// Whether the test program is built with ThreadSanitizer (GCC says so with
// __SANITIZE_THREAD__, clang through __has_feature), for a test that cannot
// run under it, or must size itself to its cost, to say so.

namespace vorna::testing {

#if defined(__SANITIZE_THREAD__)
inline constexpr bool UNDER_THREAD_SANITIZER = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool UNDER_THREAD_SANITIZER = true;
#else
inline constexpr bool UNDER_THREAD_SANITIZER = false;
#endif
#else
inline constexpr bool UNDER_THREAD_SANITIZER = false;
#endif

}  // namespace vorna::testing
