#pragma once
// Puts this routing engine in a role, as the system-state record derives
// it: the controlling chassis's master or backup engine, another chassis's
// master, and whether commit points wait for a backup engine.

#include "platform/qrv_syscaps.h"

inline void set_re_roles(int root_master, int root_not_master, int not_root_master = 0, int commit = 0) {
  qrv_cap_p->sys_master = root_master;
  qrv_cap_p->sys_backup = root_not_master;
  qrv_cap_p->lcc_master = not_root_master;
  qrv_cap_p->has_replicas = commit;
  qrv_cap_p->gres_backup = 0;
}
