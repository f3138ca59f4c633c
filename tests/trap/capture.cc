#include "capture.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace capture {
std::vector<std::pair<int, std::string>> &log() {
  static std::vector<std::pair<int, std::string>> lines;
  return lines;
}
std::string &console() {
  static std::string text;
  return text;
}
void clear() {
  log().clear();
  console().clear();
}
}  // namespace capture

extern "C" void __wrap_kern_log(int pri, const char *fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  capture::log().emplace_back(pri, buf);
}

extern "C" int __wrap_halvern_printf(const char *fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  capture::console() += buf;
  return n;
}

// The console text so far, then the panic message, on stderr.
extern "C" [[noreturn]] void __wrap_panic(const char *fmt, ...) {
  fputs(capture::console().c_str(), stderr);
  va_list ap;
  va_start(ap, fmt);
  fprintf(stderr, "panic: ");
  vfprintf(stderr, fmt, ap);
  fprintf(stderr, "\n");
  va_end(ap);
  fflush(stderr);
  _Exit(3);
}
