/*
 * Collects formatted console output in one string and turns each sleep into a call of the test's
 * callback on the same thread. The sleep wrappers release the caller's mutex before run_sleep and
 * take it back afterwards, so the callback can run code that locks the same mutex. The text, the
 * sleep records and the callback are global and last until a test clears them.
 */
#include "capture.h"

#include <cstdarg>
#include <cstdio>

namespace capture {
namespace {
// Empty until on_sleep sets it and again after on_sleep(nullptr); a sleep then returns 0 at once.
std::function<int(void *)> sleeper;
}
std::string &out() {
  static std::string s;
  return s;
}
std::string take() {
  std::string s;
  // The swap empties the shared string, so the next capture starts fresh.
  s.swap(out());
  return s;
}
std::vector<std::string> &sleeps() {
  static std::vector<std::string> v;
  return v;
}
std::vector<sleep_args> &msleeps() {
  static std::vector<sleep_args> v;
  return v;
}
void on_sleep(std::function<int(void *)> f) { sleeper = std::move(f); }
int run_sleep(void *chan, const char *wmesg) {
  sleeps().emplace_back(wmesg);
  return sleeper ? sleeper(chan) : 0;
}
}  // namespace capture

extern "C" int __wrap_halvern_vprintf(const char *fmt, va_list ap) {
  char buf[2048];
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  capture::out() += buf;
  return n;
}

extern "C" int __wrap_halvern_printf(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = __wrap_halvern_vprintf(fmt, ap);
  va_end(ap);
  return n;
}

#include "sys/condvar.h"

struct mtx;
extern "C" void mtx_unlock_flags(struct mtx *m, int opts, const char *file, int line);
extern "C" void mtx_lock_flags(struct mtx *m, int opts, const char *file, int line);

// A condition-variable wait is a sleep on the variable with its
// description as the wait message.
extern "C" int __wrap_cv_wait_sig(struct cv *cvp, struct mtx *m) {
  mtx_unlock_flags(m, 0, __FILE__, __LINE__);
  int r = capture::run_sleep(cvp, cvp->cv_description);
  mtx_lock_flags(m, 0, __FILE__, __LINE__);
  return r;
}

// The mutex is released while "asleep", as the real sleep does.
extern "C" int __wrap_msleep(void *chan, struct mtx *m, int pri, const char *wmesg, int timo) {
  capture::msleeps().push_back({pri, timo});
  if (m != nullptr) mtx_unlock_flags(m, 0, __FILE__, __LINE__);
  int r = capture::run_sleep(chan, wmesg);
  // With bit 0x200 set in pri, the caller gets the mutex back unlocked.
  if (m != nullptr && (pri & 0x200) == 0) mtx_lock_flags(m, 0, __FILE__, __LINE__);
  return r;
}
