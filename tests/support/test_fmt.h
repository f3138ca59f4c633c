// printf-style formatting into a std::string, for tests that record calls
// and messages as text. A result longer than 255 bytes is cut.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

namespace testfmt {

__attribute__((format(printf, 1, 2))) inline std::string fmt(const char *f, ...) {
  char b[256];
  va_list ap;
  va_start(ap, f);
  vsnprintf(b, sizeof b, f, ap);
  va_end(ap);
  return b;
}

}  // namespace testfmt
