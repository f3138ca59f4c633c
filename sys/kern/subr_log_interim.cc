// Kernel log lines.
// interim: written straight to the console; the message buffer, log device
// and priority handling replace it (the real definition overrides this weak one).

#include "sys/systm.h"

extern "C" __weak void logv(int pri, const char *fmt, va_list ap) {
  (void)pri;
  vprintf(fmt, ap);
}

extern "C" __weak void kern_log(int pri, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  logv(pri, fmt, ap);
  va_end(ap);
}
