// The switch of the per-file disk statistics: while it is on, the file
// system counts each file's requests and bytes that reach the disk, and the
// last process that read or wrote it, in the file's vnode.

#include "platform/qrv_hddstat.h"

#include "sys/sysctl.h"

int qrv_sctl_hddstat = 0;

SYSCTL_DECL(_hw_re);
SYSCTL_INT(_hw_re, OID_AUTO, hddstat, CTLFLAG_RW, &qrv_sctl_hddstat, 0, "Enable HDD stats");
