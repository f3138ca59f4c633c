// Services of the process, thread, storage and FPU code that sleep,
// switching and the return to user mode call.
// interim: those subsystems are not written yet: there is no CPU-hog
// monitor. Every definition is weak, so
// the real one overrides it when it lands.

#include "geom/geom_idle.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/signal.h"
#include "sys/systm.h"

extern "C" {
__weak int cpu_hog_checking_enable;

__weak void check_kernel_exec_time(void) {}
__weak void update_exec_start_time(void) {}
__weak void g_waitidle(void) {}
__weak int npxtrap(void) { return -1; }
// interim: the CPU-hog monitor's entry reasons come with its own code;
// until then nothing records them.
__weak void update_exec_reason(struct thread *, uint8_t, uint32_t) {}

}
