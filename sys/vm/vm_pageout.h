#pragma once
// The page-out daemon's interface to the rest of the VM system.

#include "sys/cdefs.h"

__BEGIN_DECLS
extern int vm_uncache_interval, vm_uncache_freepg;
extern int vm_page_max_wired;  // most pages one request may wire
void pagedaemon_wakeup(void);
void vmuncachedaemon_wakeup(void);
void vm_page_zero_idle_wakeup(void);
int curproc_is_pageproc(void);  // whether the running thread is the page-out daemon
__END_DECLS
