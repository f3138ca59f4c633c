#pragma once
// Helpers of the allocator tests: start the allocator as the boot would,
// capture what the kernel prints, and tell whether the kernel formatter
// honours field widths yet.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>

#include "vm/uma_int.h"

extern "C" int kern_snprintf(char *buf, size_t size, const char *fmt, ...) __asm__("halvern_snprintf");

// Runs f and returns what the kernel printed meanwhile (line ends as "\n").
template <class F>
std::string kernel_output(F f) {
  fflush(stdout);
  testing::internal::CaptureStdout();
  f();
  fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout(), clean;
  for (char c : out)
    if (c != '\r') clean += c;
  return clean;
}

// Panics are printed on the console; this sends it to standard error for the
// death-test matcher.
inline void console_to_stderr() {
  fflush(stdout);
  dup2(2, 1);
}
