// Services of the process, thread, storage and FPU code that sleep,
// switching and the return to user mode call.
// interim: the storage idle wait and the FPU trap are not written yet.
// Every definition is weak, so the real one overrides it when it lands.

#include "geom/geom_idle.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/signal.h"
#include "sys/systm.h"

extern "C" {
__weak void g_waitidle(void) {}
__weak int npxtrap(void) { return -1; }

}
