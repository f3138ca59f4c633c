#pragma once
// Leak checking of a test process (LeakSanitizer, in the asan preset).
// Each use says why the memory is not a leak of the kernel.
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

// An object that is never freed by design of the test (records a case made
// by hand that nothing retires): it, and what it reaches, is not reported.
inline void not_a_leak(const void *p) {
#if defined(HALVERN_LEAK_CHECKS)
  __lsan_ignore_object(p);
#else
  (void)p;
#endif
}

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
