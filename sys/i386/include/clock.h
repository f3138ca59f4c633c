#pragma once
// The PC's timer hardware: the i8254, the CMOS clock, the time-stamp
// counter and the busy-wait built on them.

#include "sys/cdefs.h"
#include "sys/types.h"

struct mtx;
struct timecounter;

#define TIMER_FREQ 1193182

__BEGIN_DECLS
extern u_int timer_freq;
extern u_int timer0_real_max_count;
extern u_int timer0_max_count;
extern struct mtx clock_lock;
extern int using_lapic_timer;
extern int tsc_present;
extern int tsc_is_broken;
extern uint64_t tsc_freq;
extern int beeping;
extern uint8_t rtc_statusa, rtc_statusb;
extern struct timecounter i8254_timecounter, tsc_timecounter;
// Settings of the machine start-up that the clock code reads.
extern int disable_rtc_set, wall_cmos_clock, adjkerntz;

void startrtclock(void);
void cpu_initclocks(void);
void cpu_startprofclock(void);
void cpu_stopprofclock(void);
void DELAY(int usec);
void DO_DELAY(int usec);
extern void (*do_delay_ptr)(int usec);
// Counts of the i8254 a delay of usec microseconds waits for.
u_int delay_counts(int usec);
int rtcin(int reg);
void writertc(int reg, u_char val);
void inittodr(time_t base);
void resettodr(void);
int sysbeep(int pitch, int period);
void sysbeepstop(void *chan);
int acquire_timer2(int mode);
int release_timer2(void);
void clkintr(void *frame);
void i8254_restore(void);
void rtc_restore(void);
void timer_restore(void);
void init_TSC(void);
void init_TSC_tc(void);
int lapic_setup_clock(void);
void db_show_rtc(intptr_t addr, bool have_addr, intptr_t count, const char *modif);
__END_DECLS
