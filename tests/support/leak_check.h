#pragma once
// Leak checking of a test process (LeakSanitizer, in the asan preset).
//
// unreported_allocations: what the current thread allocates while one is in
// scope is never reported as leaked. It is for the rare case that builds
// state a booted kernel never has, which the code under test then drops by
// design (a start-up routine that resets a store filled before it ran);
// each use says why the memory is not a leak of the kernel. Without the
// sanitizer it does nothing.

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define HALVERN_LEAK_CHECKS 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define HALVERN_LEAK_CHECKS 1
#endif

#if defined(HALVERN_LEAK_CHECKS)
#include <sanitizer/lsan_interface.h>
#endif

namespace leak_check {

class unreported_allocations {
 public:
#if defined(HALVERN_LEAK_CHECKS)
  unreported_allocations() { __lsan_disable(); }
  ~unreported_allocations() { __lsan_enable(); }
#else
  unreported_allocations() {}
#endif
  unreported_allocations(const unreported_allocations &) = delete;
  unreported_allocations &operator=(const unreported_allocations &) = delete;
};

}  // namespace leak_check
