#pragma once
// Routing-socket subscriptions: the per-kind socket lists, the
// subscription nodes and the hooks through which each reporting layer
// registers its reporter while a kind has subscribers.

#include "netrtsock/rtsock.h"
#include "sys/cdefs.h"
#include "sys/queue.h"
#include "sys/types.h"

struct rts_subnode {
  tailq_entry<struct rts_subnode> rsn_kindlink;  // rts_lists[kind]
  struct rts_subnode *rsn_next;                  // the socket's nodes
  struct rtcb *rsn_rtcb;
  uint8_t rsn_kind;
  uint8_t rsn_family;
  uint16_t rsn_lrid;
  uint64_t rsn_subtypes;  // 0: every subtype
};

struct rts_list {
  tailq_head<struct rts_subnode> rl_nodes;
  uint32_t rl_count;
};
using rts_nodes_t = tailq<struct rts_subnode, &rts_subnode::rsn_kindlink>;

// Registers (flag 0) or unregisters (flag 1) a kind's reporter with the
// owning layer, with the list as the reporter's argument; 1 on success.
typedef int (*rts_kind_reg_t)(int flag, struct rts_list *list);

__BEGIN_DECLS
// What the owning layer of a kind installs at start-up (NULL: none).
void rts_kind_reg_set(int kind, rts_kind_reg_t fn);
rts_kind_reg_t rts_kind_reg_get(int kind);

// Sets the subscriptions of a 64-bit value (bit 63 keeps its old value).
int rts_setflags(struct rtcb *rp, uint32_t lo, uint32_t hi);
int lr_rtcb_match(int lrid, const struct rtcb *rp);
__END_DECLS
