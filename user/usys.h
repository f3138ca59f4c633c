#pragma once
// The system calls the hosted programs make, as a C library would wrap
// them: arguments as 32-bit words, the carry flag for an error.

#include <cstdint>
#include <initializer_list>

#include "user.h"

namespace usys {

constexpr int32_t kExit = 1, kFork = 2, kWrite = 4, kOpen = 5, kWait4 = 7, kReboot = 55, kExecve = 59, kDup2 = 90,
                  kSetsid = 147;
constexpr int32_t kOpenReadWrite = 0x0002;

// The result, or -(errno) when the call failed.
inline int32_t call(int32_t code, std::initializer_list<int32_t> args, int32_t *edx = nullptr) {
  struct user_result r = user_syscall(code, static_cast<int>(args.size()), args.begin());
  if (edx != nullptr) *edx = r.edx;
  return r.carry ? -r.eax : r.eax;
}

[[noreturn]] inline void exit(int status) {
  call(kExit, {status});
  for (;;) {
  }
}

// 0 in the child, the child's pid in the parent, -(errno) on failure.
inline int32_t fork() {
  int32_t edx = 0;
  int32_t pid = call(kFork, {}, &edx);
  return pid > 0 && edx != 0 ? 0 : pid;
}

// Copies a string onto the user stack below *sp; its user address.
inline uint32_t push_string(uint32_t *sp, const char *s) {
  uint32_t n = 0;
  while (s[n] != '\0') n++;
  *sp -= n + 1;
  user_store(*sp, s, n + 1);
  return *sp;
}

// A string pushed onto the user stack, with the stack pointer set below
// it for the call that takes it; its user address as the call's argument.
inline int32_t stack_string(uint32_t *sp, const char *s) {
  uint32_t at = push_string(sp, s);
  *sp &= ~3u;
  user_set_esp(*sp - 32);  // the call's arguments go below the string
  return static_cast<int32_t>(at);
}

}  // namespace usys
