// The wrapped kernel services of the bus-device tests (bus_fixture.h).
#include "bus_fixture.h"

using namespace bus_test;

extern "C" struct proc *__wrap_pid_exists(pid_t pid) {
  static struct proc somebody;
  return live_pids().count(pid) ? &somebody : nullptr;
}

extern "C" int __wrap_tsleep(void *, int pri, const char *wmesg, int timo) {
  sleeps().push_back({wmesg, pri, timo});
  if (on_sleep() != nullptr) on_sleep()();
  return sleep_result();
}

extern "C" int __wrap_copyout(const void *kaddr, void *udaddr, size_t len) {
  auto ua = reinterpret_cast<uintptr_t>(udaddr);
  if (ua < kUserBuf || ua + len > kUserBuf + user_buf().size()) return __real_copyout(kaddr, udaddr, len);
  memcpy(user_buf().data() + (ua - kUserBuf), kaddr, len);
  copyouts()++;
  return 0;
}
