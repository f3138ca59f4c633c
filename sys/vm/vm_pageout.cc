// Wake-ups of the paging daemons.
// interim: the page-out daemon, the uncache daemon and the idle page zeroer
// do not exist yet; their wake-ups do nothing and no thread is the daemon.

#include "vm/vm_pageout.h"

int vm_uncache_interval, vm_uncache_freepg;
// interim: fixed at the VM start-up until the daemon sizes it at its start.
int vm_page_max_wired;

extern "C" void pagedaemon_wakeup(void) {}
extern "C" void vmuncachedaemon_wakeup(void) {}
extern "C" void vm_page_zero_idle_wakeup(void) {}
extern "C" int curproc_is_pageproc(void) { return 0; }
