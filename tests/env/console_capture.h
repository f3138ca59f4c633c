#pragma once
// Console output of the code a test runs, as the serial line's reader sees
// it: the carriage returns before each newline are left out.

#include <gtest/gtest.h>

#include <string>

inline void console_capture_begin() { testing::internal::CaptureStdout(); }

inline std::string console_capture_end() {
  std::string raw = testing::internal::GetCapturedStdout(), out;
  for (char c : raw)
    if (c != '\r') out += c;
  return out;
}
