#pragma once
// The router-model platform's role flags that the routing socket reads:
// whether this routing engine is a backup receiving replicated state, and
// whether it is one of the controlling chassis's two engines.

#include "platform/qrv_syscaps.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct qrv_kernel_caps_rec {
  int root_master;      // controlling chassis, master engine
  int root_not_master;  // controlling chassis, backup engine
  int not_root_master;  // another chassis's master engine
  int commit;           // a backup engine is connected or the system is multi-chassis
  int gres_backup;      // a backup engine in graceful-switchover state
  int chassis_scc;      // the switch-card chassis of a multi-chassis system
  int upgrade_state;    // in-service software upgrade state (49-191: in progress)
};

__BEGIN_DECLS
extern struct qrv_kernel_caps_rec qrv_kernel_caps;
__END_DECLS

static inline bool qrv_backup_replicated() { return qrv_cap_p->replica != 0; }
