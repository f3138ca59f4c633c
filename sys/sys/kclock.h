#pragma once
// The periodic clocks: hardclock, statclock and profclock, the conversion
// of intervals to ticks and the CPU-time counters.

#include "sys/cdefs.h"
#include "sys/pcpu.h"
#include "sys/time.h"
#include "sys/types.h"

// What the clock interrupt saw of the interrupted context.
struct clockframe {
  uint32_t cf_eip;
  uint32_t cf_cs;
  uint32_t cf_eflags;
};
#define CLKF_USERMODE(f) (((f)->cf_cs & 3) == 3 || ((f)->cf_eflags & 0x20000) != 0)
#define CLKF_PC(f) ((f)->cf_eip)

#define CP_USER 0
#define CP_NICE 1
#define CP_SYS 2
#define CP_INTR 3
#define CP_IDLE 4

struct proc;
struct thread;

__BEGIN_DECLS
extern int stathz;
extern int profhz;
extern int psratio;
extern int profprocs;
extern uint32_t cp_time[CPUSTATES];
extern int wdog_countdown;
extern void (*rtl_cpu_usage_ptr)(struct clockframe *frame);

void hardclock(struct clockframe *frame);
void hardclock_process(struct clockframe *frame);
void statclock(struct clockframe *frame);
void profclock(struct clockframe *frame);
void initclocks(void *dummy);
void startprofclock(struct proc *p);
void stopprofclock(struct proc *p);

// The machine's clock set-up and its profiling clock switch.
void cpu_initclocks(void);
void cpu_startprofclock(void);
void cpu_stopprofclock(void);
// The scheduler's clock tick for the running thread.
void sched_clock(struct thread *td);
__END_DECLS
