// interim: the process tracer does not exist yet, so a traced name lookup
// records nothing.

#include "sys/cdefs.h"

extern "C" __weak void ktrnamei(const char *) {}
