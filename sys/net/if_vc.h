#pragma once
// Virtual circuits of units and virtual paths of ATM devices: the circuit
// and path requests of daemons, and the announcements the link layers make
// when they create, change or remove one.

#include "net/if_var.h"
#include "sys/cdefs.h"

struct ifvc_msg;
struct ifvp_msg;
struct ifvcstats;

#define IFVC_NONE 0xffffffffu  // no circuit number given
#define IFD_ATM_ALLOWS_VP 0x2  // in the ATM device kind's flags byte
#define IFVC_STATE_DOWN 0x1
#define IFVC_STATS_CUR 0
#define IFVC_STATS_BASE 1
// Statistics record k's saved counters (left by engines that went away),
// when kept, are record k + IFVC_STATS_SAVED.
#define IFVC_STATS_SAVED 2

// The path request the routing socket hands a device's path operation:
// the VPI, the flag word and the shaping and OAM settings the message
// carried (NULL when it carried none).
struct ifvp_req {
  uint16_t avpi;
  uint16_t word;
  void *opt_a;  // shaping
  void *opt_b;  // OAM
};

__BEGIN_DECLS
// Ops 1, 2, 4, 5, 6 (circuits); the circuit or path found is left in *out.
[[nodiscard]] int ifvc_request(int op, const struct ifvc_msg *msg, unsigned namelen,
                               const char *name, void *req, struct ifvc **out);
[[nodiscard]] int ifvp_request(int op, const struct ifvp_msg *msg, unsigned namelen,
                               const char *name, void *req, struct ifvp **out);
void ifvc_attached(struct ifvc *vc);
void ifvc_detaching(struct ifvc *vc);
void ifvc_changed(struct ifvc *vc);
void ifvp_attached(struct ifvp *vp);
void ifvp_detaching(struct ifvp *vp);
void ifvp_changed(struct ifvp *vp);
void ifvc_free_stats(struct ifvc *vc);
// A reply record from a circuit's statistics record (IFVC_STATS_SIZE bytes)
// and, when one is kept, its base: the four counters summed, the flags word
// and the trailing bytes from the record itself.
void ifvc_stats_fill(struct ifvcstats *r, const uint8_t *rec, const uint8_t *base);

// The platform's circuit hook, when installed.
extern int (*if_pfe_platform_ifvc_config)(struct ifvc *vc, int op);

// Of the routing socket: circuit and path reports and replication records.
void rts_ifvcreport(int op, struct ifvc *vc, int flag);
void rts_ifvpreport(int op, struct ifvp *vp, int flag);
void rts_ifvc_ifstate_change(struct ifvc *vc);
void rts_ifvc_ifstate_detach(struct ifvc *vc);
void rts_ifvp_ifstate_change(struct ifvp *vp);
__END_DECLS
