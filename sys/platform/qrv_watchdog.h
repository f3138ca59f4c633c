#pragma once
// The board watchdogs: the routine the kernel arms, pats and stops, each
// board family's hardware behind it and the NMI check that tells whether
// the watchdog fired.

#include "sys/cdefs.h"

__BEGIN_DECLS
// The active routine: t > 0 arms for t seconds, -1 pats, -2 pats at panic,
// 0 stops.
extern void (*dogreset)(int);
extern int lastdogtime;
extern int induce_watchdog_timeout;

void qrv_dog_drvinit(void);
void soft_dogreset(int t);
void no_dogreset(int t);
void i8254_dogreset(int t);
void re_type1_dogreset(int t);
void re_type2_dogreset(int t);
void re_type3_dogreset(int t);
void re_type11_dogreset(int t);
void re_type7_dogreset(int t);
void re_dunsel_dogreset(int t);
void re_type13_dogreset(int t);
void re_type19_dogreset(int t);

// Called on an NMI: nonzero when the board's watchdog caused and handled
// it; panics on a watchdog timeout it does not forgive.
int panic_on_watchdog_timeout(void);

// What the board descriptors install.
void tavvel_dog_drvinit(void);
void re_type1_dog_drvinit(void);
void re_type2_dog_drvinit(void);
void re_type3_dog_drvinit(void);
void re_type11_dog_drvinit(void);
void re_type7_dog_drvinit(void);
void re_dunsel_dog_drvinit(void);
void re_type13_dog_drvinit(void);
void re_type19_dog_drvinit(void);
int re_type2_panic_on_wdog_timeout(int *count);
int re_type5_panic_on_wdog_timeout(int *count);
int re_type3_panic_on_wdog_timeout(int *count);
int re_type11_panic_on_wdog_timeout(int *count);
int re_tco_panic_on_wdog_timeout(int *count);
int re_type19_panic_on_wdog_timeout(int *count);

// Back to the state of power-on (tests).
void qrv_watchdog_reset(void);
__END_DECLS
