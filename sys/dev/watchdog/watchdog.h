#pragma once
// The watchdog device "fido": programs pat the system's watchdogs through
// it; the handlers on "watchdog_list" do the arming.

#include "sys/cdefs.h"
#include "sys/conf.h"
#include "sys/ioccom.h"
#include "sys/module.h"

// The command word of a pat.
#define WDC_INTERVAL 0x000000ffu  // time-out code; 0 disarms
#define WDC_PASSIVE 0x00400000u
#define WDC_ACTIVE 0x08000000u

#define WD_IOC_PAT _IOW('W', 42, uint32_t)
static_assert(WD_IOC_PAT == 0x8004572Au);

__BEGIN_DECLS
extern struct cdevsw wd_cdevsw;

d_ioctl_t wd_ioctl;
int watchdog_modevent(module_t mod, int type, void *data);
__END_DECLS
