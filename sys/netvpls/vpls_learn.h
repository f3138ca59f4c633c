#pragma once
// MAC learning of VPLS instances: an address learned on a unit is an entry
// in its instance's learn tree, on the unit's list and a MAC route in the
// instance's table, all three kept together here.

#include "net/route.h"
#include "netvpls/vpls_iff.h"
#include "sys/cdefs.h"
#include "sys/types.h"

// An address as it travels inside the kernel (host order) and, big-endian,
// in the engines' messages.
struct vpls_l2addr_rec {
  uint32_t ifl;
  uint16_t len;
  uint8_t op;  // VPLS_L2ADDR_*
  uint8_t flags;
  uint8_t addr[VPLS_L2ADDR_MAX];
};
#define VPLS_L2ADDR_LEARN 1
#define VPLS_L2ADDR_DELETE 2
#define VPLS_L2ADDR_QUERY 3
#define VPLS_L2ADDR_ACK 4
#define VPLS_L2ADDR_NACK 5

#define VPLS_RT_LEARNT 3       // route type of a learned MAC
#define VPLS_RT_STATIC_SMAC 5  // route type of a static source MAC
#define VPLS_RTF_STATIC 0x0001
#define VPLS_RTF_NH_FLAG 0x0010  // copied from the next hop's answer
#define VPLS_RTF_NOT_LEARNT 0x0020

__BEGIN_DECLS
extern uint32_t num_vpls_aging_timers;
// Learns `rec` (its op is ignored); `route` is the caller's route for the
// address, or NULL to find or make one. 0, ENOENT (no family, instance or
// record), EACCES (learning off on the unit), EEXIST (already learned on
// the unit), EINVAL (a static entry holds the address; an address longer
// than VPLS_L2ADDR_MAX), ENOMEM (a limit, no memory) or the next-hop
// request's error.
int vpls_learn_l2addr(void *peer, const struct vpls_l2addr_rec *rec, rtentry_t *route);
// Moves an entry's route to a new next hop, with the next hop's flag.
int change_learn_l2addr(struct learn_l2addr *entry, rnh_t *nh, uint32_t flags);
// The route layer's hook for every request on a VPLS table.
int rt_request_vpls_update(struct rtb *rtb, int op, rtentry_t *new_rt, rtentry_t *old_rt);
// Bookkeeping of a daemon's MAC route: op 1 add, 2 change, 3 delete.
int update_vpls_learning(struct rtb *rtb, int op, rtentry_t *rt);
// The entry of an address in an instance, or NULL.
struct learn_l2addr *vpls_learn_lookup(struct vpls_rtb_aux *a, const uint8_t *addr, uint16_t len);
// After this engine became master: every unit and instance brought within
// its limits again.
int sysctl_mastership_vpls(void *arg);
// Writes an address as lower-case hex pairs separated by ':'.
void print_vpls_l2_addr(const uint8_t *addr, unsigned len, char *buf, unsigned size);
__END_DECLS
