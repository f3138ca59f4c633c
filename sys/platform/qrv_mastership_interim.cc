// Mastership work.
// interim: there is no routing-engine mastership yet: the work only clears
// its flags. The platform code replaces these weak definitions.

#include "platform/qrv_mastership.h"
#include "sys/cdefs.h"

extern "C" {
__weak int qrv_timo_master_refresh;
__weak int qrv_timo_master_relinquish;
__weak int qrv_reboot_on_disk_failure;
__weak void mastership_refresh_work(void *) { qrv_timo_master_refresh = 0; }
__weak void mastership_relinquish_work(int) {
  qrv_timo_master_refresh = 0;
  qrv_timo_master_relinquish = 0;
}
}
