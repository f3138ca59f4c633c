// Replication of route tables, routes, next hops, name tables and mesh
// groups to the other routing engines, and the test that decides when a
// route is offered to them at all.
//
// Routes and next hops follow the common slot pattern of re_update.cc; what
// differs is what waits (a route whose next hop its home forwarding engine
// lacks), what is consumed unsent (don't-propagate next hops, the table
// next hop a table's add creates on the far side) and what is re-queued
// (the member family of an aggregate child next hop).

#include "netpfe/re_update.h"

#include "idl/nexthop_idl.h"
#include "idl/route_idl.h"
#include "idl/rts_idl.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "net/if_var.h"
#include "net/nh_composite.h"
#include "net/nh_flood.h"
#include "net/nh_request.h"
#include "net/route.h"
#include "net/rt_nexthop.h"
#include "netpfe/rt_pfe_nh.h"
#include "netpfe/rt_pfe_prefix.h"
#include "netrtsock/rts_if_ifstate.h"
#include "netrtsock/rts_mcast.h"
#include "netrtsock/rts_rnhmsg.h"
#include "netrtsock/rts_nhcmsg.h"
#include "netrtsock/rts_rtbmsg.h"
#include "netrtsock/rts_rtmsg.h"
#include "netrtsock/rtsm.h"
#include "netrtsock/rtsock_ifstate_nh.h"
#include "netrtsock/rtsock_ifstate_rt.h"
#include "netrtsock/rtsock_mesh.h"
#include "netrtsock/rtsock_ntbl.h"
#include "netvpls/vpls_mesh.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

// Values compared with rt_type, both in live routes and in delete snapshots. kRtTypeDaemon alone
// is also written into an outgoing message, by rt_re_delete.
constexpr uint8_t kRtTypeIfaddr = 7;
constexpr uint8_t kRtTypeKernel = 6;
constexpr uint8_t kRtTypeDaemon = 2;
constexpr uint8_t kRtTypeGroup = 13;
constexpr uint8_t kNhTypeGroup = 13;
constexpr uint16_t kRtFlagExcluded = 0x0040;
// Two bits that count only together: the test masks with 0x2020 and compares with 0x2020, so a
// route carrying just 0x2000 does not match.
constexpr uint16_t kRtFlagsOwnAddr = 0x2020;
constexpr uint8_t kOriginOwnAddr = 50;

// Next-hop bits the send rules read.
constexpr uint16_t kKfNoPropagate = 0x0800;
constexpr uint16_t kKfReplicate = 0x2000;
constexpr uint16_t kKfForce = 0x0200;
constexpr uint16_t kKfBackupIff = 0x0008;
constexpr uint8_t kNhFlagRelease = 0x04;

constexpr uint16_t kMeshGroupFirstReal = 2;  // 0 invalid, 1 default

// Route types whose changes the other engines take.
constexpr uint8_t kCandidateTypes[] = {1, 2, 3, 5, 9, 10, 12};

// Turns a pointer to the record slot embedded in an object back into a pointer to the object, by
// subtracting the slot's offset: an owner of 0x1010 with the slot at offset 0x10 gives 0x1000. The
// caller must pass the offset of the same member the owner pointer refers to.
template <typename O>
O *live(void *owner, size_t slot_offset) {
  // Null has to be caught before the subtraction; otherwise a missing owner would become a
  // non-null garbage address and pass the callers' null tests.
  if (owner == nullptr) return nullptr;
  return reinterpret_cast<O *>(static_cast<char *>(owner) - slot_offset);
}


bool is_private(struct rts_ifstate *ifs) { return rts_ifstate_is_private(&ifs->rts_ifs_ident) != 0; }

// Both types must match: a group route with another kind of next hop stays on the ordinary route
// path.
bool group_route(uint8_t rt_type, uint8_t nh_type) { return rt_type == kRtTypeGroup && nh_type == kNhTypeGroup; }

// Sends without a handle (multicast group routes, mesh-group deletes).
int send_plain(struct pfe_peer *peer, int subtype, struct mbuf *m) { return peer_send_idl(peer, RE_IPC_RT, subtype, m); }

}  // namespace

// ---- which routes are offered ----

int rt_re_prefix_is_candidate(int origin, struct rtentry *rt) {
  // The private test comes first, so it overrides the type rules below.
  if (rt == nullptr || rt_is_private(rt)) return 0;
  for (uint8_t t : kCandidateTypes)
    if (rt->rt_type == t) return 1;
  // An interface-address route is refused only when the origin is 50 and both 0x2020 bits are set.
  // Origin 50 with flags 0x2000 still gives 1, as does any other origin with flags 0x2020.
  if (rt->rt_type == kRtTypeIfaddr)
    return !(origin == kOriginOwnAddr && (rt->rt_flags & kRtFlagsOwnAddr) == kRtFlagsOwnAddr);
  // Applies the same pair of types as group_route, but must check rt_nh itself because a route may
  // have no next hop yet.
  if (rt->rt_type == kRtTypeGroup) return rt->rt_nh != nullptr && rt->rt_nh->rnh_type == kNhTypeGroup;
  // Types named by no rule end here; type 6, for example, is never a candidate.
  return 0;
}

// ---- route tables ----

int rtb_re_delete(struct pfe_peer *peer, int, struct rts_ifstate *ifs) {
  // The delete message is built from the record alone, so it needs no live table. A failed build
  // returns 0, which leaves the record unconsumed.
  struct mbuf *m = nullptr;
  if (rts_rtbdelmput(ifs, &m) != 0 || m == nullptr) {
    re_update_build_failed("%s Could'nt build message!\n", "rtb_re_delete", m);
    return 0;
  }
  (void)re_update_send(peer, RE_IPC_RT, RE_RTB_SUBTYPE, m, ifs);
  // Consumes the record whatever the send gives, unlike rtb_re_update, which hands the send's
  // result back.
  return 1;
}

int rtb_re_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner) {
  // Deletes branch off before the owner is looked up, since the table may already be gone; for
  // other changes a missing table means there is nothing to describe and the record is skipped.
  if (op == IFS_MSG_DEL) return rtb_re_delete(peer, op, ifs);
  struct rtb *rtb = rts_rtb_of_owner(owner);
  if (rtb == nullptr) return re_update_skip(peer, ifs);
  struct mbuf *m = nullptr;
  if (rts_rtbmput(op, 0, rtb, 1, &m) != 0 || m == nullptr) {
    re_update_build_failed("%s Could'nt build message!\n", "rtb_re_update", m);
    return 0;
  }
  const int sent = re_update_send(peer, RE_IPC_RT, RE_RTB_SUBTYPE, m, ifs);
  // The table's message creates its table next hop on the far side.
  struct rts_ifcl *client = peer_ifs_client(peer);
  // Clears this peer's bit in the next hop's pending-add mask, so the next hop is not announced a
  // second time on its own. With client id 3 the mask loses bit 0x8 and other clients keep theirs.
  // It runs only after a successful send; clearing earlier would lose the next hop if the table
  // never left.
  if (sent && op == IFS_MSG_ADD && client != nullptr && rtb->rtb_table_nh != nullptr &&
      rtb->rtb_table_nh->rnh_ifstate != nullptr)
    rtb->rtb_table_nh->rnh_ifstate->rts_ifs_add &= ~(1ull << client->rts_ifcl_id);
  return sent;
}

// ---- multicast group routes ----

int mgr_re_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, struct rtentry *rt) {
  // Tests privacy itself, although rt_re_update has already done so, because this function is also
  // declared for outside callers.
  if (is_private(ifs) || rt == nullptr) return re_update_skip(peer, ifs);
  struct mbuf *m = nullptr;
  if (rts_mgrmput(op, 0, rts_rt_ifstate_family(ifs), rt, &m) != 0 || m == nullptr) {
    re_update_build_failed(nullptr, "mgr_re_update", m);
    return 0;
  }
  return send_plain(peer, RE_MGR_SUBTYPE, m);
}

int mgr_re_delete(struct pfe_peer *peer, int, struct rts_ifstate *ifs) {
  struct mbuf *m = nullptr;
  if (rts_mgrdelmput(ifs, &m) != 0 || m == nullptr) {
    re_update_build_failed(nullptr, "mgr_re_delete", m);
    return 0;
  }
  return send_plain(peer, RE_MGR_SUBTYPE, m);
}

// ---- routes ----

int rt_re_delete(struct pfe_peer *peer, int op, struct rts_ifstate *ifs) {
  // Everything is decided from the snapshot kept in the record, not from the route, which may no
  // longer exist. Without a snapshot the type cannot be known, so the record is skipped.
  const struct rts_rt_snap *snap = rts_rt_snapshot(ifs);
  if (snap == nullptr || snap->rt_type == RTT_PERMANENT || (snap->rt_flags & kRtFlagExcluded))
    return re_update_skip(peer, ifs);
  // Group routes leave here because their deletes use another message format and subtype, matching
  // the path rt_re_update takes for their adds.
  if (group_route(snap->rt_type, snap->nh_type)) return mgr_re_delete(peer, op, ifs);
  struct mbuf *m = nullptr;
  if (int error = rts_rtdelmput(ifs, &m); error != 0 || m == nullptr) {
    // A put routine that reports success but yields no buffer is logged as ENOBUFS. The null
    // format in the next call then avoids logging the failure twice.
    kern_log(LOG_ERR, "%s failed: ret = %d", "rt_re_delete", error != 0 ? error : ENOBUFS);
    re_update_build_failed(nullptr, "rt_re_delete", m);
    return 0;
  }
  auto *msg = mtod(m, struct rt_msg *);
  // A route recorded as type 6 is announced as type 2 in the delete; other types go out unchanged.
  // The edit must come before the send, which releases the message.
  if (msg->rt_f5 == kRtTypeKernel) msg->rt_f5 = kRtTypeDaemon;
  (void)re_update_send(peer, RE_IPC_RT, RE_RT_SUBTYPE, m, ifs);
  return 1;
}

int rt_re_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner) {
  // Privacy is tested ahead of the delete branch because rt_re_delete looks only at the snapshot's
  // type and flags.
  if (is_private(ifs)) return re_update_skip(peer, ifs);
  if (op == IFS_MSG_DEL) return rt_re_delete(peer, op, ifs);
  rtentry_t *rt = rts_rt_of_owner(owner);
  if (rt == nullptr || (rt->rt_flags & kRtFlagExcluded)) return re_update_skip(peer, ifs);
  rnh_t *nh = rt->rt_nh;
  if (nh != nullptr && group_route(rt->rt_type, nh->rnh_type)) return mgr_re_update(peer, op, ifs, rt);
  // Returning 0 instead of skipping keeps the record pending, so the route is held back while the
  // check gives non-zero. Only unicast next hops that ask for the home check can wait here.
  if (nh != nullptr && nh->rnh_type == RNH_UNICAST && rnh_needs_home_check(nh) && rt_pfe_nh_home_lcc_check(peer, nh))
    return 0;
  struct mbuf *m = nullptr;
  if (int error = rts_rtmput(op, 0, rts_rt_ifstate_family(ifs), rt->rt_table_id, rt, nullptr, 1, &m);
      error != 0 || m == nullptr) {
    kern_log(LOG_ERR, "%s failed: ret = %d", "rt_re_update", error != 0 ? error : ENOBUFS);
    re_update_build_failed(nullptr, "rt_re_update", m);
    return 0;
  }
  (void)re_update_send(peer, RE_IPC_RT, RE_RT_SUBTYPE, m, ifs);
  // A daemon waits for this route's next hop: let the buffer go now.
  if (nh != nullptr && nh->rnh_ifstate != nullptr && rts_rnh_ifstate_ack_word(nh->rnh_ifstate) != 0)
    peer_mark_flush(peer);
  return 1;
}

// ---- next hops ----

namespace {

// What the send rules read of a next hop, live or from its snapshot.
struct nh_view {
  uint8_t type = 0, flood_kind = 0, flags = 0;
  uint16_t kflags = 0;
  uint32_t index = 0, agg = 0;
};

// A live next hop takes precedence over the snapshot. With neither, the view stays all zero, so
// callers must not read its type as real.
nh_view view_of(const rnh_t *nh, const struct rts_rnh_snap *snap) {
  nh_view v;
  if (nh != nullptr) {
    v.type = nh->rnh_type;
    // The cast to the flood structure is valid only for this type, hence the test before reading
    // its kind; other types keep 0.
    if (v.type == RNH_FLOOD) v.flood_kind = reinterpret_cast<const struct rnh_flood *>(nh)->rnhf_kind;
    v.flags = nh->rnh_flags;
    v.kflags = nh->rnh_kflags;
    v.index = nh->rnh_index;
    v.agg = nh->rnh_token;
  } else if (snap != nullptr) {
    v.type = snap->type;
    v.flood_kind = snap->type == RNH_FLOOD ? snap->flood_kind : 0;
    v.flags = snap->flags;
    v.kflags = snap->kflags;
    v.index = snap->index;
    v.agg = snap->token;
  }
  return v;
}

// A next hop whose add hands the far side a backup interface.
bool backup_iff_add(int op, const nh_view &v, const rnh_t *nh) {
  return op == IFS_MSG_ADD && (v.kflags & kKfBackupIff) && nh != nullptr && nh->rnh_iff != nullptr;
}

// The send decision; the first rule that matches wins.
bool nh_is_sent(int op, const nh_view &v, rnh_t *nh) {
  // The replicate bit covers adds and changes only: a unicast next hop with kflags 0x2000 is sent
  // on an add, but its delete must qualify under a later rule.
  if (v.type == RNH_UNICAST && (op == IFS_MSG_ADD || op == IFS_MSG_CHG) && (v.kflags & kKfReplicate)) return true;
  if (v.kflags & kKfForce) return true;
  if (rnh_mod_request_supported(op, v.type, v.flood_kind, nh, 1)) return true;
  if (backup_iff_add(op, v, nh)) return true;
  // The release flag matters for deletes alone; on an add or change it gives no reason to send.
  if ((v.flags & kNhFlagRelease) && op == IFS_MSG_DEL) return true;
  return v.agg != 0;
}

void comp_debug(const char *fmt, int op, uint32_t index, int error = 0) {
  if (debug_rnh_comp) kern_log(LOG_DEBUG, fmt, "rnh_comp_re_update", op, index, error);
}

}  // namespace

// The caller passes a null next hop for deletes, so the type and index then come from the record's
// snapshot. Any type other than composite panics.
int rnh_comp_re_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, rnh_t *nh) {
  const nh_view v = view_of(nh, rts_rnh_snapshot(ifs));
  if (v.type != RNH_COMPOSITE) panic("Assertion %s (file %s, line %d) failed!", "rnh_type == RNH_COMPOSITE", __FILE__, __LINE__);
  comp_debug("%s(): op %u for comp-NH %u\n", op, v.index);
  struct mbuf *m = nullptr;
  int error;
  if (op == IFS_MSG_DEL) {
    error = rts_rnhdelmput(ifs, &m);
  } else {
    // A change without a live next hop becomes ENOENT, which joins the common failure path and
    // returns 0.
    error = nh != nullptr ? rts_nhc_mput(op, 0, ifs->rts_ifs_ident.rtsid, nh, &m) : ENOENT;
    if (error != 0 || m == nullptr) kern_log(LOG_ERR, "%s Could'nt build ipc message!\n", "rnh_comp_re_update");
  }
  if (error != 0 || m == nullptr) {
    re_update_build_failed(nullptr, "rnh_comp_re_update", m);
    return 0;
  }
  const int sent = re_update_send(peer, RE_IPC_NH, RE_RNH_SUBTYPE, m, ifs);
  if (!sent) comp_debug("%s(): op %u for comp-NH %u: error %u\n", op, v.index, 1);
  return sent;
}

int rnh_re_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner) {
  rnh_t *nh = rts_rnh_of_owner(owner);
  if (re_update_gone_or_private(op, nh, ifs)) return re_update_skip(peer, ifs);
  const struct rts_rnh_snap *snap = rts_rnh_snapshot(ifs);
  // A delete with neither object nor snapshot has no type or flags to judge, so it is skipped
  // before a view is made.
  if (op == IFS_MSG_DEL && nh == nullptr && snap == nullptr) return re_update_skip(peer, ifs);
  // A delete is judged by its snapshot whenever there is one, even if a live object still exists,
  // so the rules see the state recorded with the delete.
  const nh_view v = view_of(op == IFS_MSG_DEL && snap != nullptr ? nullptr : nh, snap);
  // Tested before nh_is_sent, so this bit beats the force bit: kflags 0x0a00 carries both and is
  // still consumed unsent.
  if (v.kflags & kKfNoPropagate) {
    if (v.type == RNH_COMPOSITE && debug_rnh_comp)
      kern_log(LOG_DEBUG, "%s(): op %u:  NH %u, type %u: don't-propagate set [kflags 0x%x]\n", "rnh_re_update", op,
               v.index, v.type, v.kflags);
    return 1;
  }
  if (!nh_is_sent(op, v, op == IFS_MSG_DEL ? nullptr : nh)) return re_update_skip(peer, ifs);

  int sent;
  if (v.type == RNH_COMPOSITE) {
    sent = rnh_comp_re_update(peer, op, ifs, op == IFS_MSG_DEL ? nullptr : nh);
  } else {
    struct mbuf *m = nullptr;
    const int error = op == IFS_MSG_DEL ? rts_rnhdelmput(ifs, &m) : rts_rnhmput(op, 0, nh, 1, &m);
    if (error != 0 || m == nullptr) {
      re_update_build_failed(nullptr, "rnh_re_update", m);
      return 0;
    }
    // The far side is told of a plain unicast next hop when the add carries a backup interface.
    // Only the message is altered; the local next hop keeps its type.
    if (backup_iff_add(op, v, nh)) mtod(m, struct rnh_msg *)->type = RNH_UNICAST;
    sent = re_update_send(peer, RE_IPC_NH, RE_RNH_SUBTYPE, m, ifs);
  }
  // The steps below depend on the peer having received the message: a failed send must neither ask
  // for a delete acknowledgement nor re-queue the member family.
  if (!sent) return 0;
  re_update_delete_sent(peer, op);
  // Queues a change of the member's interface family for the routing-engine peer client only,
  // through a mask with that single bit. Deletes are left out, as is a view whose token is 0.
  if (op != IFS_MSG_DEL && nh != nullptr && v.agg != 0)
    if (struct iff *member = rt_pfe_nh_get_child_iff(nh); member != nullptr && member->iff_ifstate != nullptr)
      rts_ifstate_selective_chg(member->iff_ifstate, nullptr, 1ull << IFSTATE_CLIENT_RE_PEER, 0, RTS_IFSTATE_IFF);
  rts_ifstate_log_consumer(peer_index(peer), &ifs->rts_ifs_ident, "%s: op %d error %d", "rnh_re_update", op, 0);
  return 1;
}

// ---- name tables ----

int ntbl_re_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner) {
  struct ntbl_entry *e = live<struct ntbl_entry>(owner, offsetof(struct ntbl_entry, ne_ifs));
  // A delete may go on without the entry because its message is built from the record; the other
  // branch below reads the entry's name and data and relies on this test.
  if (e == nullptr && op != IFS_MSG_DEL) return re_update_skip(peer, ifs);
  const uint8_t table = rts_ntbl_ifstate_table(ifs);
  const uint16_t index = rts_ntbl_ifstate_index(ifs);
  kern_log(LOG_DEBUG, "%s (table %d, %s, %d: op %d)\n", "ntbl_re_update", table, rts_ntbl_ifstate_name(ifs), index,
           op);
  struct mbuf *m = nullptr;
  const int error = op == IFS_MSG_DEL ? rts_ntbldelmput(ifs, &m)
                                      : rts_ntblmput(op, 0, table, index, e->ne_name, e->ne_datalen, e->ne_data, &m);
  if (error != 0 || m == nullptr) {
    re_update_build_failed("%s Could'nt build ipc message!\n", "ntbl_re_update", m);
    return 0;
  }
  return re_update_send(peer, RE_IPC_RT, RE_NTBL_SUBTYPE, m, ifs);
}

// ---- mesh groups ----

int mesh_group_re_delete(struct pfe_peer *peer, int, struct rts_ifstate *ifs) {
  // Works from the identity saved in the record, so the group itself may be gone. Ids 0 and 1 are
  // consumed without a message, mirroring the test in mesh_group_re_update that keeps them from
  // being announced.
  const struct mesh_group_del_ident *d = rts_mesh_group_ifstate_del_ident(ifs);
  if (d == nullptr || d->gidx < kMeshGroupFirstReal) return 1;
  struct mbuf *m = nullptr;
  if (rts_mesh_group_delmput(d, &m) != 0 || m == nullptr) {
    re_update_build_failed(nullptr, "mesh_group_re_delete", m);
    return 0;
  }
  return send_plain(peer, RE_MESH_SUBTYPE, m);
}

int mesh_group_re_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner) {
  if (op == IFS_MSG_DEL) return mesh_group_re_delete(peer, op, ifs);
  const struct mesh_group *g = live<const struct mesh_group>(owner, offsetof(struct mesh_group, mg_ifstate));
  if (g == nullptr) return re_update_skip(peer, ifs);
  if (g->mg_id < kMeshGroupFirstReal) return 1;
  struct mbuf *m = nullptr;
  if (rts_mesh_group_mput(op, 0, g, &m) != 0 || m == nullptr) {
    re_update_build_failed("%s Could'nt build message!\n", "mesh_group_re_update", m);
    return 0;
  }
  // The send's result is the slot's result, so a failed send leaves the record unconsumed.
  return re_update_send(peer, RE_IPC_RT, RE_MESH_SUBTYPE, m, ifs);
}
