// interim: the process tracer does not exist yet, so a traced name lookup
// records nothing.

#include "sys/cdefs.h"
#include "sys/ktrace.h"

extern "C" __weak void ktrnamei(const char *) {}
extern "C" __weak void ktrpsig(int, uint32_t, const struct __sigset *, int) {}
