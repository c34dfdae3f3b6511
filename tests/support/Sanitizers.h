#pragma once

// What the test binary was built with, for the few tests that a sanitizer cannot run.
namespace vistrelo::testsupport {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kUndefinedBehaviourChecks = true;
#elif defined(__has_feature)
// The ASan build is also the UBSan build (one clang build holds both).
inline constexpr bool kUndefinedBehaviourChecks = __has_feature(address_sanitizer);
#else
inline constexpr bool kUndefinedBehaviourChecks = false;
#endif

// ThreadSanitizer slows every memory access several times over: a 1080p capture and encode
// then keeps up with a little less than 30 frames a second.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
inline constexpr bool kThreadSanitizer = __has_feature(thread_sanitizer);
#else
inline constexpr bool kThreadSanitizer = false;
#endif

}  // namespace vistrelo::testsupport
