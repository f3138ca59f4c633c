// Bundle membership towards the engines: "Ae add IFL" and "Ae remove IFL"
// tell a peer which member units make up a bundle unit. The bundle's node
// in the aggregate name tree remembers, per listener slot, which peers
// were told of the bundle unit (its joined mask) and of each member's
// family (the member masks), so that a peer that joins late or a bundle
// that goes produces exactly the messages that keep each peer right.
// Every one of the 48 listener slots has a bit of its own.

#include <cstddef>

#include "lib/libifstate/rtsock_ifstate.h"
#include "net/if_agg_tree.h"
#include "net/if_agg_var.h"
#include "net/if_pred.h"
#include "net/if_tree.h"
#include "net/if_var.h"
#include "netpfe/if_pfe.h"
#include "netpfe/if_pfe_agg.h"
#include "netpfe/if_ci.h"
#include "netpfe/pfe_peer.h"
#include "netpfe/rt_pfe_agg.h"
#include "netpfe/rt_pfe_msg_body.h"
#include "netrtsock/rts_if_ifstate.h"
#include "sys/malloc.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

constexpr int kMajorIfm = 3;
constexpr uint64_t kOutOfBundle = AGG_LINK_SPEED_MISMATCH;

uint64_t peer_bit(const struct pfe_peer *peer) {
  const int i = peer_index(peer);
  return i >= 0 && i < 64 ? 1ull << i : 0;
}

bool member_family(uint8_t af) { return af == 45 || af == 46 || af == 52 || af == 59; }

// A member unit that is announced: it has a family that stays in its bundle.
bool announced(const ifl_t *member) {
  for (const iff_t *f = member != nullptr ? member->ifl_iffs : nullptr; f != nullptr; f = f->iff_next)
    if (!(f->iff_flags & kOutOfBundle)) return true;
  return false;
}

struct rts_ifstate *ifstate_of(struct ifs_ident *ident) {
  return reinterpret_cast<struct rts_ifstate *>(reinterpret_cast<char *>(ident) -
                                                offsetof(struct rts_ifstate, rts_ifs_ident));
}

int links() { return agg_max_links < AGG_MAX_SLOTS ? agg_max_links : AGG_MAX_SLOTS; }

bool trace(const ifl_t *bundle) {
  const ifd_t *d = bundle != nullptr ? bundle->ifl_dev : nullptr;
  return d != nullptr && d->ifd_pfe != nullptr && (d->ifd_pfe->opts.trace_flags & 1);
}

int send_member(struct pfe_peer *peer, int subtype, uint32_t bundle, uint32_t member) {
  rt_pfe::body b;
  if (int e = rt_pfe::build(peer, kMajorIfm, subtype, 8, &b); e != 0 || b.p == nullptr) return e;
  b.u32(0, bundle);
  b.u32(4, member);
  return rt_pfe::send(peer, b);
}

void node_name(const ifl_t *bundle, char *out, size_t n) {
  snprintf(out, n, "%s.%d", bundle->ifl_dev->ifd_name, static_cast<int>(bundle->ifl_subunit));
}

}  // namespace

extern "C" {

int if_msg_agg_add(struct ifl *bundle, struct ifl *member, struct pfe_peer *peer) {
  if (member == nullptr) return 0;
  if (trace(bundle))
    kern_log(LOG_DEBUG, "if_msg_agg_add(agg = %u, child = %u)\n", bundle->ifl_index, member->ifl_index);
  if (if_pfe_msg_ifd_present(member->ifl_dev) != 0) return 0;
  return send_member(peer, IF_MSG_AGG_ADD, bundle->ifl_index, member->ifl_index);
}

int if_msg_agg_remove(struct ifl *bundle, struct ifl *member, struct pfe_peer *peer, int bundle_index,
                      int member_index) {
  if (bundle != nullptr && member != nullptr && trace(bundle))
    kern_log(LOG_DEBUG, "if_msg_agg_remove(agg = %u, child = %u)\n", bundle->ifl_index, member->ifl_index);
  return send_member(peer, IF_MSG_AGG_REMOVE,
                     bundle != nullptr ? bundle->ifl_index : static_cast<uint32_t>(bundle_index),
                     member != nullptr ? member->ifl_index : static_cast<uint32_t>(member_index));
}

int rt_pfe_agg_join(struct ifl *bundle, struct pfe_peer *peer) {
  if (!is_aggregate_ifl(bundle)) return 0;
  char name[IFD_NAMELEN + 16];
  node_name(bundle, name, sizeof name);
  const uint64_t bit = peer_bit(peer);
  struct agg_bnode *node = agg_get_bnode_from_name(name);
  if (node == nullptr) {
    if (!agg_ptree_create_bnode(name)) return ENOMEM;
    node = agg_get_bnode_from_name(name);
    if (node == nullptr) panic("Couldn't find aggregate node for %s\n", name);
    node->joined_mask |= bit;
    return 0;
  }
  node->joined_mask |= bit;
  auto eligible = [&](const agg_bnode_link &l) { return l.ifl != nullptr && announced(l.ifl) && (l.peer_mask & bit); };
  int k = 0, error = 0;
  for (; k < links(); k++) {
    const agg_bnode_link &l = node->links[k];
    if (!eligible(l)) continue;
    if ((error = if_msg_agg_add(bundle, l.ifl, peer)) != 0) {
      kern_log(LOG_CRIT, "bundle %s.%d: link[iflidx = %u] addPFE message failed\n", bundle->ifl_dev->ifd_name,
               static_cast<int>(bundle->ifl_subunit), l.ifl->ifl_index);
      break;
    }
    if ((error = if_pfe_cont_ifl_activate_op(l.ifl, peer)) != 0) {
      kern_log(LOG_CRIT, "bundle %s.%d: link[iflidx = %u] add Activate message failed\n", bundle->ifl_dev->ifd_name,
               static_cast<int>(bundle->ifl_subunit), l.ifl->ifl_index);
      break;
    }
    if ((error = if_pfe_cont_ifd_activate_op(l.ifl->ifl_dev, peer)) != 0) {
      kern_log(LOG_CRIT, "bundle %s: link[%s] add Activate message failed\n", bundle->ifl_dev->ifd_name,
               l.ifl->ifl_dev->ifd_name);
      break;
    }
  }
  if (error == 0) return 0;
  // The peer is left as if it had never joined.
  for (int i = 0; i < k; i++)
    if (eligible(node->links[i])) (void)if_msg_agg_remove(bundle, node->links[i].ifl, peer, 0, 0);
  node->joined_mask &= ~bit;
  return error;
}

int rt_pfe_agg_add(struct iff *iff, struct pfe_peer *peer) {
  if (iff == nullptr || !member_family(iff->iff_af)) return 0;
  ifl_t *member = iff->iff_ifl;
  unsigned len = 0;
  const char *bname = agg_get_bundle_name(member, &len);
  if (bname == nullptr) return 0;
  char name[AGG_BUNDLE_NAMELEN + 1] = {};
  memcpy(name, bname, len);
  struct agg_bnode *node = agg_get_bnode_from_name(name);
  if (node == nullptr) return 0;
  agg_bnode_link *slot = nullptr;
  for (int i = 0; i < links() && slot == nullptr; i++)
    if (node->links[i].ifl == member) slot = &node->links[i];
  if (slot == nullptr) panic("Child ifl %d of %s not found in aggregate\n", static_cast<int>(member->ifl_index), name);
  const uint64_t bit = peer_bit(peer);
  slot->peer_mask |= bit;
  if ((iff->iff_flags & kOutOfBundle) || !(node->joined_mask & bit)) return 0;
  ifl_t *bundle = ifunit(name, len);
  if (bundle == nullptr) return 0;
  const int error = if_msg_agg_add(bundle, member, peer);
  if (error != 0)
    kern_log(LOG_CRIT, "bundle %s.%d: link[iflidx = %u] addPFE message failed with error %d\n",
             bundle->ifl_dev->ifd_name, static_cast<int>(bundle->ifl_subunit), member->ifl_index, error);
  return error;
}

void rt_pfe_get_node_data(struct iff *iff, uint64_t *joined, uint64_t *member, uint32_t *bundle_index) {
  *joined = *member = 0;
  *bundle_index = 0;
  if (iff == nullptr || !member_family(iff->iff_af)) return;
  unsigned len = 0;
  const char *bname = agg_get_bundle_name(iff->iff_ifl, &len);
  if (bname == nullptr) return;
  char name[AGG_BUNDLE_NAMELEN + 1] = {};
  memcpy(name, bname, len);
  if (struct agg_bnode *node = agg_get_bnode_from_name(name)) {
    *joined = node->joined_mask;
    for (int i = 0; i < links(); i++) {
      agg_bnode_link &l = node->links[i];
      if (l.ifl != iff->iff_ifl) continue;
      if (!(iff->iff_flags & kOutOfBundle)) *member = l.peer_mask;
      l.peer_mask = 0;
    }
    if (agg_ptree_handle_link(name, len, iff->iff_ifl, 3) != 1) panic("Aggregate Patricia Tree Delete Failed.\n");
  }
  if (ifl_t *bundle = ifunit(name, len)) *bundle_index = bundle->ifl_index;
}

void rt_pfe_get_cifl_list(struct ifl *bundle, struct rt_pfe_agg_link_rec **list, uint64_t *joined) {
  *list = nullptr;
  *joined = 0;
  if (bundle == nullptr || !is_aggregate_ifl(bundle)) return;
  char name[IFD_NAMELEN + 16];
  node_name(bundle, name, sizeof name);
  struct agg_bnode *node = agg_get_bnode_from_name(name);
  if (node == nullptr) return;
  auto *pairs = static_cast<rt_pfe_agg_link_rec *>(
      malloc(sizeof(rt_pfe_agg_link_rec) * AGG_MAX_SLOTS, M_TEMP, M_NOWAIT | M_ZERO));
  if (pairs != nullptr) {
    int n = 0;
    for (int i = 0; i < links(); i++)
      if (node->links[i].ifl != nullptr && announced(node->links[i].ifl))
        pairs[n++] = {node->links[i].ifl->ifl_index, node->links[i].peer_mask};
    *list = pairs;
  }
  *joined = node->joined_mask;
  node->joined_mask = 0;
}

int rt_pfe_agg_remove(struct ifs_ident *rec, struct pfe_peer *peer) {
  const struct rts_iff_snap *s = rec != nullptr ? rts_iff_snapshot(ifstate_of(rec)) : nullptr;
  if (s == nullptr || !(s->agg_joined & s->agg_member & peer_bit(peer))) return 0;
  return if_msg_agg_remove(nullptr, nullptr, peer, static_cast<int>(s->agg_bundle_index),
                           static_cast<int>(s->ifl_index));
}

int rt_pfe_pifl_update_del(struct ifs_ident *rec, struct pfe_peer *peer) {
  const struct rts_ifl_snap *s = rec != nullptr ? rts_ifl_snapshot(ifstate_of(rec)) : nullptr;
  if (s == nullptr || s->agg_links == nullptr) return 0;
  for (int i = 0; i < AGG_MAX_SLOTS; i++) {
    const rt_pfe_agg_link_rec &l = s->agg_links[i];
    if (l.ifl_index == 0 || !(l.peer_mask & s->agg_joined & peer_bit(peer))) continue;
    if (int e = if_msg_agg_remove(nullptr, nullptr, peer, static_cast<int>(s->index), static_cast<int>(l.ifl_index));
        e != 0) {
      kern_log(LOG_CRIT, "Deletion of child ifl %d from bundle ifl %u failedwith error %d on peer %d\n",
               static_cast<int>(l.ifl_index), s->index, e, peer_index(peer));
      return e;
    }
  }
  return 0;
}

void rt_pfe_agg_slave_update_ifl(struct pfe_peer *peer, int op, struct ifl *bundle) {
  if (op != 1 || bundle == nullptr || bundle->ifl_dev == nullptr) return;
  char name[IFD_NAMELEN + 16];
  node_name(bundle, name, sizeof name);
  if (agg_get_bnode_from_name(name) == nullptr && !agg_ptree_create_bnode(name)) return;
  if (struct agg_bnode *node = agg_get_bnode_from_name(name)) node->joined_mask |= peer_bit(peer);
}

void rt_pfe_agg_slave_update_iff(struct pfe_peer *peer, int op, struct iff *iff) {
  if (op != 1 || iff == nullptr || !member_family(iff->iff_af)) return;
  unsigned len = 0;
  const char *bname = agg_get_bundle_name(iff->iff_ifl, &len);
  if (bname == nullptr) return;
  char name[AGG_BUNDLE_NAMELEN + 1] = {};
  memcpy(name, bname, len);
  struct agg_bnode *node = agg_get_bnode_from_name(name);
  if (node == nullptr) return;
  for (int i = 0; i < links(); i++)
    if (node->links[i].ifl == iff->iff_ifl) node->links[i].peer_mask |= peer_bit(peer);
}

}  // extern "C"
