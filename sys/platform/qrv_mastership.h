#pragma once
// Routing-engine mastership work and disk-failure reboots deferred to
// thread context.

#include "sys/cdefs.h"

__BEGIN_DECLS
extern int qrv_timo_master_refresh;     // refresh work is due
extern int qrv_timo_master_relinquish;  // relinquish work is due
extern int qrv_reboot_on_disk_failure;  // 0 nothing, 1 reboot, 2 halt
void mastership_refresh_work(void *arg);
void mastership_relinquish_work(int reason);
__END_DECLS
