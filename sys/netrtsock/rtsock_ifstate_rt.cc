// Replication records of route tables and routes on the interface-state
// change queue. Daemons and routing-engine peers get routes through the
// masks chosen at each change; forwarding engines and service cards get
// exactly one route per prefix, the one the engine prefix logic selects,
// and a reselection reaches them as one change of that prefix. A route's
// record moves with the route entry when a change replaces the entry, and
// the next hops the old entry used stay referenced until every client has
// seen the change.

#include "netrtsock/rtsock_ifstate_rt.h"

#include <cstddef>

#include "idl/mgr_idl.h"
#include "idl/route_idl.h"
#include "idl/rts_idl.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "net/route.h"
#include "net/if_family.h"
#include "net/if_var.h"
#include "net/nh_rusage.h"
#include "net/route_table.h"
#include "netpfe/rt_pfe_prefix.h"
#include "netpfe/rt_pfe_proto.h"
#include "netrtsock/qrv_caps.h"
#include "netrtsock/rts_ackmem.h"
#include "netrtsock/rts_ifmsg_build.h"
#include "netrtsock/rts_mcast.h"
#include "netrtsock/rts_prefix.h"
#include "netrtsock/rts_rtbmsg.h"
#include "netrtsock/rts_rtcos.h"
#include "netrtsock/rts_rtmsg.h"
#include "netrtsock/rts_subs.h"
#include "netrtsock/rtsm.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rtsock_async.h"
#include "netrtsock/rtsock_ifstate_nh.h"
#include "netvpls/vpls_bd.h"
#include "netvpls/vpls_ifbd.h"
#include "netvpls/vpls_iff.h"
#include "netvpls/vpls_learn.h"
#include "platform/qrv_prodinfo.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/lock.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/proc.h"
#include "sys/socket.h"
#include "sys/systm.h"

extern "C" {
// Whether a PPP address change is being applied (it is not replicated).
int ppp_addr_change_context(void);
// Set once the start-up scripts have run.
extern int init_rc_complete;
}

// An owner link is the address of the rt_ifstate field inside the route entry, so stepping back by
// that field's offset gives the entry itself. The result holds only for a link that really lies in
// an rtentry_t; a table's link needs rts_rtb_of_owner.
rtentry_t *rts_rt_of_owner(void *owner) {
  if (owner == nullptr) return nullptr;
  return reinterpret_cast<rtentry_t *>(static_cast<char *>(owner) - offsetof(rtentry_t, rt_ifstate));
}

struct rtb *rts_rtb_of_owner(void *owner) {
  if (owner == nullptr) return nullptr;
  return reinterpret_cast<struct rtb *>(static_cast<char *>(owner) - offsetof(struct rtb, rtb_ifstate));
}

namespace {

constexpr uint8_t kMsgRoute = 2;
constexpr uint8_t kMsgTable = 1;
constexpr uint8_t kRouteVersion = 101;
constexpr uint8_t kTableVersion = 96;
constexpr int kFilterRoute = 7;
constexpr int kFilterTable = 13;

// ---- records ----

struct rtb_rec {
  // Has to stay the first member: rec_of turns a pointer to the generic record into a pointer to
  // this structure with a plain cast.
  struct rts_ifstate core;
  struct rts_rtb_snap *snap;  // NULL until delete
  uint64_t ackmask;           // handle 2
};

// What a route's record keeps beside the generic part. The family is stored here because the
// delete path needs it when the route entry can no longer be asked.
struct rt_ext {
  uint8_t family;
  uint8_t flush_counted;     // the delete is counted in its unit's viff_flush_count
  struct rts_rt_snap *snap;  // NULL until delete
  rts_ifs_subs_list subs;    // handle 1
  uint64_t ackmask;          // handle 2
};

struct rt_rec {
  struct rts_ifstate core;
  struct rt_ext *ext;
};

// A route's record and its extension come and go together: one block
// holds both, the record first.
struct rt_rec_block {
  // Has to come first: the generic record, this rt_rec and the block share one address, and
  // rts_rt_ifstate_free casts back to the block to free it. The extension therefore has no free of
  // its own.
  struct rt_rec rec;
  struct rt_ext ext;
};

template <typename T>
T *rec_of(struct rts_ifstate *ifs) {
  return reinterpret_cast<T *>(ifs);
}

// Gives NULL once the record has no owner link. Callers then turn to the delete snapshot or give
// up, so the result must be tested before use.
rtentry_t *live_rt(struct rts_ifstate *ifs) { return ifs != nullptr ? rts_rt_of_owner(ifs->rts_ifs_ptr) : nullptr; }

struct rtb *live_rtb(struct rts_ifstate *ifs) { return ifs != nullptr ? rts_rtb_of_owner(ifs->rts_ifs_ptr) : nullptr; }

// The attach hooks ask this first, so a table or route added before its type is registered simply
// gets no record.
bool registered(uint8_t type) { return rts_ifstate_methods_of(type) != nullptr; }

// Notes who caused the latest operation on the record. The delete messages take their sender field
// from the rtsid kept here, which is why the detach path stamps the identity before it queues the
// delete.
void stamp(struct ifs_ident *ident) {
  if (ident == nullptr) return;
  ident->pid = static_cast<uint32_t>(rts_ifstate_sender_pid());
  ident->rtsid = rts_ifstate_sender_rtsid();
}

// Rounds bits up to whole bytes: 24 gives 3, 51 gives (51 + 7) / 8 = 7, and 0 gives 0, so a
// default route has no prefix bytes to copy.
uint32_t prefix_bytes(uint16_t plen) { return (plen + 7u) / 8u; }

struct proc *current_proc() {
  struct thread *td = lock_curthread();
  return td != nullptr ? td->td_proc : nullptr;
}

// True in a nested interrupt as well as in an interrupt thread. rts_rt_ifstate_attach uses it to
// decide whether it may sleep for memory, and replication_mask to recognise changes made with no
// socket behind them.
bool in_interrupt() {
  struct thread *td = lock_curthread();
  return td != nullptr && (td->td_intr_nesting_level != 0 || (td->td_pflags & TDP_ITHREAD) != 0);
}

// Who hears of a route change besides the forwarding engines: daemons and
// routing-engine peers when the change may be replicated, else daemons.
uint64_t replication_mask(rtentry_t *rt, int af, int op) {
  // These two tests overrule everything below: a route that is no candidate, or a change made
  // while a PPP address is being applied, stays with the daemons whoever asked for it.
  if (!rt_re_prefix_is_candidate(af, rt) || ppp_addr_change_context()) return RTS_CLT_DAEMONS;
  struct rtcb *rp = current_rtcb;
  bool replicate;
  if (rp != nullptr) {
    // With a routing socket in charge, its type alone decides at this point. Without one, the
    // change must come from an interrupt, or from an ordinary user process after the start-up
    // scripts have run; kernel processes and pid 0 do not count.
    replicate = rp->rtcb_type == 0 || rp->rtcb_type == 2 || rp->rtcb_type == 13;
  } else {
    struct proc *p = current_proc();
    bool user = p != nullptr && p->p_pid != 0 && !(p->p_flag & P_SYSTEM);
    replicate = in_interrupt() || (user && init_rc_complete);
  }
  // An exception for changes and deletes that the socket type has just refused. Adds are left out,
  // so the mask chosen for an add can be narrower than the one chosen for a later change of the
  // same route.
  if (!replicate && op != IFS_MSG_ADD && af == 50 && rp != nullptr && (rp->rtcb_type == 7 || rp->rtcb_type == 1) &&
      rt->rt_statfam == 27 && !(rt->rt_flags & 0x20))
    replicate = true;
  return replicate ? RTS_CLT_DAEMONS_RE : RTS_CLT_DAEMONS;
}

// Makes the calling process wait for this record, provided the process takes part in
// acknowledgements and its socket has asked for one. Otherwise nothing happens.
void expect_ack(struct rts_ifstate *ifs) {
  struct proc *p = current_proc();
  struct rtcb *rp = current_rtcb;
  if (p != nullptr && proc_needs_ack(p) && rp != nullptr && rp->rtcb_ackreq) (void)set_ack_expected(p, ifs);
}

// Ends a wait on a record that is about to be deleted. A zero ack_offset means nobody is waiting,
// and then neither the entry nor the counter is touched.
void complete_ack(struct rts_ifstate *ifs) {
  struct proc *p = current_proc();
  if (p == nullptr || !proc_needs_ack(p) || ifs->rts_ifs_ident.ack_offset == 0) return;
  ku_ackentry_clear(&ifs->rts_ifs_ident);
  ku_ack_stats.ku_acks_del++;
}

// The statistics family follows the table's family and, for label
// routes, the unit the label names.
void set_statfam(rtentry_t *rt, int af) {
  rt->rt_statfam =
      rt_msg_set_proto(rt->rt_plen, rt_pfe_af_to_proto(af), reinterpret_cast<const uint8_t *>(rt->rt_prefix));
}

// Applies the engine prefix logic's answer for the route's prefix.
void select_for_engines(int op, int af, rtentry_t *rt, rtentry_t *old = nullptr) {
  // Both start as NULL because the prefix logic may answer with a new route, an old one, both or
  // neither. An answer of neither is dropped here, so rts_rt_selective_update is called with at
  // least one route.
  rtentry_t *new_pfe = nullptr, *old_pfe = nullptr;
  if (rt_pfe_prefix_proc_compute(op, af, rt, old, &new_pfe, &old_pfe) && (new_pfe != nullptr || old_pfe != nullptr))
    rts_rt_selective_update(new_pfe, old_pfe);
}

// ---- route tables ----

void fill_rtb_snap(struct rts_rtb_snap *s, const struct rtb *rtb) {
  s->id = rtb->rtb_id;
  s->flags = rtb->rtb_flags;
  s->options = rtb->rtb_options;
  s->af = rtb->rtb_af;
  s->keyoff = rtb->rtb_keyoff;
  s->lrid = rtb->rtb_lrid;
  strlcpy(s->name, rtb->rtb_name, sizeof(s->name));
  // The logical router's name is copied when the table belongs to one; otherwise lr_name keeps the
  // zeros the caller put there.
  if (rtb->rtb_lrid != 0 && rtb->rtb_lrname != nullptr) strlcpy(s->lr_name, rtb->rtb_lrname, sizeof(s->lr_name));
}

// Builds the message for one client when that client reads the record. A delete is made from the
// snapshot, since the table may be gone by then, while other operations read the live table. The
// result is -1 when the table's logical router does not match the client's or a delete has no
// snapshot, and EINVAL when the live table is missing.
int rts_rtbasyncmsg(int op, struct ifs_ident *ident, struct rts_ifcl **owner, struct rts_ifstate **) {
  struct rts_ifstate *ifs = rts_ifstate_of(ident);
  auto *r = rec_of<rtb_rec>(ifs);
  struct rtcb *rp = rtcb_of_owner(owner);
  struct mbuf *list = nullptr;
  if (op == IFS_MSG_DEL) {
    if (r->snap == nullptr || !lr_rtcb_match(r->snap->lrid, rp)) return -1;
    return rts_ifstate_deliver(list, ifs, owner, rts_rtbdelmput(ifs, &list));
  }
  struct rtb *rtb = live_rtb(ifs);
  if (rtb == nullptr) return EINVAL;
  if (!lr_rtcb_match(rtb->rtb_lrid, rp)) return -1;
  return rts_ifstate_deliver(list, ifs, owner, rts_rtbmput(op, 0, rtb, 0, &list));
}

// The filters a table names reach a client before the table.
struct rts_ifstate *rts_rtb_ifstate_depend(struct rts_ifcl *client, struct rts_ifstate **slot) {
  struct rtb *rtb = *slot != nullptr ? live_rtb(*slot) : nullptr;
  if (rtb == nullptr) return nullptr;
  // Both lists are walked in full, four entries each. An index without a filter record is skipped,
  // and the first filter the client still has to receive is returned, which holds the table back;
  // NULL lets it go.
  const uint16_t *lists[] = {rtb->rtb_repl, rtb->rtb_repl_list};
  for (const uint16_t *values : lists)
    for (int i = 0; i < 4; i++)
      if (struct rts_ifstate *f = rts_dfw_filter_record(values[i]))
        if (struct rts_ifstate *p = rts_ifstate_chk_if_interesting(client, f, 1)) return p;
  return nullptr;
}

// The table's family frees what its deletion identity keeps.
void rts_rtb_ifstate_free(struct rts_ifstate *ifs) {
  const struct rts_rtb_snap *s = rts_rtb_snapshot(ifs);
  // The family is taken from the snapshot, as the table itself may no longer exist. Without a
  // snapshot, with a family out of range or with a family that has no hook of its own, the common
  // free is used.
  if (s != nullptr && s->af < RT_NFAMILIES && rt_table_ops[s->af].ifs_free != nullptr)
    rt_table_ops[s->af].ifs_free(ifs);
  else
    rts_rtb_af_ifstate_free(ifs);
}

int rts_rtb_ifstate_info(struct rts_ifstate **slot, struct ifs_ident *ident, void *out) {
  // A call without a buffer only asks how much room is needed.
  if (out == nullptr) return RTS_RTB_SNAP_LEN;
  auto *r = rec_of<rtb_rec>(rts_ifstate_of(ident));
  struct rts_rtb_snap info = {};
  // Live values win over the snapshot. With neither, the caller gets zeros rather than leftover
  // stack contents, because info is cleared above.
  struct rtb *rtb = slot != nullptr && *slot != nullptr ? live_rtb(*slot) : nullptr;
  if (rtb != nullptr)
    fill_rtb_snap(&info, rtb);
  else if (r->snap != nullptr)
    info = *r->snap;
  memcpy(out, &info, sizeof(info));
  return RTS_RTB_SNAP_LEN;
}

// Tables keep no list of delayed drops, so a request for any handle but the acknowledgement mask
// yields NULL.
void *rts_rtb_get_handle(struct rts_ifstate *ifs, int which) {
  return which == IFS_HANDLE_ACKMASK ? &rec_of<rtb_rec>(ifs)->ackmask : nullptr;
}

int rts_rtb_log(struct rts_ifstate *ifs, const char *prefix, char *buf, int size) {
  struct rts_rtb_snap s = {};
  // Passing no slot once the owner is gone makes rts_rtb_ifstate_info fall back to the snapshot,
  // so a deleted table can still be logged by name.
  struct rts_ifstate *slot = ifs->rts_ifs_ptr != nullptr ? ifs : nullptr;
  rts_rtb_ifstate_info(&slot, &ifs->rts_ifs_ident, &s);
  // One byte more than the 128 copied, so that the terminator written below always has a place,
  // even if the name fills its field.
  char name[129], lrname[129];
  memcpy(name, s.name, 128);
  name[128] = 0;
  memcpy(lrname, s.lr_name, 128);
  lrname[128] = 0;
  return snprintf(buf, size, "%s  RTTABLE: id %d af %d name %s lrid %d lrname %s\n", prefix, s.id, s.af, name, s.lrid,
                  lrname);
}

void *rts_rtb_filter_object(struct rts_ifstate *ifs, int *kind) {
  *kind = kFilterTable;
  return live_rtb(ifs);
}

// ---- routes ----

const struct rts_rt_snap *snap_of(struct rts_ifstate *ifs) { return rec_of<rt_rec>(ifs)->ext->snap; }

// Fills the summary from the live entry, or from the snapshot after the route is deleted. With
// neither, only the family is set, so callers pass in a zeroed structure and the remaining fields
// stay zero.
void fill_rt_info(struct rts_rt_info *info, struct rts_ifstate *ifs) {
  auto *r = rec_of<rt_rec>(ifs);
  info->af = r->ext->family;
  uint32_t n = 0;
  const uint8_t *prefix = nullptr;
  if (rtentry_t *rt = live_rt(ifs)) {
    info->rt_type = rt->rt_type;
    info->statfam = rt->rt_statfam;
    info->nh_type = rt->rt_nh != nullptr ? rt->rt_nh->rnh_type : 0;
    info->lrid = rt->rt_lrid;
    info->nh_index = rt->rt_nh != nullptr ? rt->rt_nh->rnh_index : 0;
    info->ifindex = rt->rt_ifindex;
    info->plen = rt->rt_plen;
    info->table_id = rt->rt_table_id;
    info->owner = rt->rt_owner;
    prefix = reinterpret_cast<const uint8_t *>(rt->rt_prefix);
  } else if (const struct rts_rt_snap *s = r->ext->snap) {
    info->rt_type = s->rt_type;
    info->statfam = s->statfam;
    info->nh_type = s->nh_type;
    info->lrid = s->lrid;
    info->nh_index = s->nh_index;
    info->ifindex = s->ifindex;
    info->plen = s->plen;
    info->table_id = s->table_id;
    info->owner = s->owner;
    prefix = s->prefix;
  }
  // Up to 160 bits, just the bytes the length covers are copied, such as 4 for a /32. Longer
  // prefixes are cut to RTS_RT_INFO_PREFIX_MAX bytes, while info->plen still gives the full
  // length.
  n = info->plen <= 160 ? prefix_bytes(info->plen) : RTS_RT_INFO_PREFIX_MAX;
  if (prefix != nullptr && n != 0) memcpy(info->prefix, prefix, n);
}

// Works as rts_rtbasyncmsg does for tables: deletes come from the snapshot, the rest from the live
// route. Because the message is built at reading time, a client gets the route as it is then and
// not as it was when the change was queued.
int rts_rtasyncmsg(int op, struct ifs_ident *ident, struct rts_ifcl **owner, struct rts_ifstate **) {
  struct rts_ifstate *ifs = rts_ifstate_of(ident);
  auto *r = rec_of<rt_rec>(ifs);
  struct rtcb *rp = rtcb_of_owner(owner);
  struct mbuf *list = nullptr;
  if (op == IFS_MSG_DEL) {
    if (r->ext->snap == nullptr || !lr_rtcb_match(r->ext->snap->lrid, rp)) return -1;
    return rts_ifstate_deliver(list, ifs, owner, rts_rtdelmput(ifs, &list));
  }
  rtentry_t *rt = live_rt(ifs);
  if (rt == nullptr) return EINVAL;
  if (!lr_rtcb_match(rt->rt_lrid, rp)) return -1;
  return rts_ifstate_deliver(list, ifs, owner,
                 rts_rtmputgeneric(op, 0, r->ext->family, rt->rt_table_id, rt, nullptr, 0, &list));
}

// The products whose bridging routes wait for their domain.
bool bridging_product() {
  if (qrv_tamwick_simulation) return true;
  constexpr int kTypes[] = {21, 33, 34, 47, 48, 50, 51};
  for (int t : kTypes)
    if (qrv_product_type == t) return true;
  return false;
}

// What a route's family makes it depend on: a label route standing for a
// VPLS unit waits for that unit's VPLS family; on bridging products a
// bridge table's MAC routes wait for their bridge domain, or for the
// unit's membership in it when the route names a unit.
struct rts_ifstate *family_depend(struct rts_ifcl *client, rtentry_t *rt, int af) {
  const auto *p = reinterpret_cast<const uint8_t *>(rt->rt_prefix);
  if (af == AF_TAG) {
    // Label routes that do not stand for a unit, and systems where the VPLS family has no
    // interface table, have nothing more to wait for.
    if (rt->rt_statfam != 27 || rt->rt_plen != 32 || iftable[AF_VPLS] == nullptr) return nullptr;
    // The four label bytes hold the interface index in network order: 00 01 02 03 becomes
    // 0x00010203, that is 66051.
    uint32_t index = static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
                     static_cast<uint32_t>(p[2]) << 8 | p[3];
    auto *iff = static_cast<struct iff *>(itable32_lookup(iftable[AF_VPLS], &index));
    return iff != nullptr ? rts_ifstate_chk_if_interesting(client, iff->iff_ifstate, 1) : nullptr;
  }
  if (af != AF_VPLS || !bridging_product()) return nullptr;
  struct rtb *rtb = rt_table_get(AF_VPLS, rt->rt_table_id);
  if (rtb == nullptr || !(vpls_rtb_flags(rtb) & 0x2)) return nullptr;
  // Two prefix shapes are MAC routes here: 80 bits, or 51 bits where the top three bits of byte 4
  // are at least 3. A byte of 0x60 gives 3 and qualifies, while 0x40 gives 2 and does not.
  if (rt->rt_plen != 80 && !(rt->rt_plen == 51 && (p[4] >> 5) >= 3)) return nullptr;
  // The first two prefix bytes are the domain's index, high byte first: 01 2c is domain 300.
  struct bridge_domain *bd = bd_lookup_index(static_cast<uint16_t>(p[0] << 8 | p[1]));
  if (bd == nullptr) return nullptr;
  if (rt->rt_plen == 80 && rt->rt_ifindex != 0) {
    struct vpls_ifbd_key key;
    ifbd_default_key_create(&key, rt->rt_ifindex, bd->bd_index);
    ifbd_t *b = ifbd_lookup(&key, 4);
    // The membership must belong to this very domain and have a record. If it does not, the route
    // waits for the bridge domain below instead of going out with no dependency.
    if (b != nullptr && b->bd == bd && b->ifs != nullptr) return rts_ifstate_chk_if_interesting(client, b->ifs, 1);
  }
  return rts_ifstate_chk_if_interesting(client, bd->bd_ifstate, 1);
}

// Everything a route refers to reaches a client first: its table, its next
// hop, its reverse-path list and its class-of-service record.
struct rts_ifstate *rts_rt_ifstate_depend(struct rts_ifcl *client, struct rts_ifstate **slot) {
  rtentry_t *rt = *slot != nullptr ? live_rt(*slot) : nullptr;
  if (rt == nullptr) return nullptr;
  auto *r = rec_of<rt_rec>(*slot);
  // The checks run in a fixed order and the first record the client still needs ends the search,
  // so one call names a single prerequisite. A missing object, or one without a record, never
  // holds the route back.
  if (struct rtb *rtb = rt_table_get(r->ext->family, rt->rt_table_id))
    if (rtb->rtb_ifstate != nullptr)
      if (struct rts_ifstate *p = rts_ifstate_chk_if_interesting(client, rtb->rtb_ifstate, 0)) return p;
  if (rt->rt_nh != nullptr && rt->rt_nh->rnh_ifstate != nullptr)
    if (struct rts_ifstate *p = rts_ifstate_chk_if_interesting(client, rt->rt_nh->rnh_ifstate, 0)) return p;
  // For routes with this flag the device under the next hop's interface has to reach the client
  // too. The chain is tested link by link because a next hop need not have an interface.
  if ((rt->rt_xflags & 0x10) && rt->rt_nh != nullptr && rt->rt_nh->rnh_iff != nullptr &&
      rt->rt_nh->rnh_iff->iff_ifl != nullptr && rt->rt_nh->rnh_iff->iff_ifl->ifl_dev != nullptr)
    if (struct rts_ifstate *p = rts_ifstate_chk_if_interesting(client, rt->rt_nh->rnh_iff->iff_ifl->ifl_dev->ifd_ifstate, 0))
      return p;
  if (rt->rt_nh2 != nullptr && rt->rt_nh2->rnh_ifstate != nullptr)
    if (struct rts_ifstate *p = rts_ifstate_chk_if_interesting(client, rt->rt_nh2->rnh_ifstate, 1)) return p;
  if (struct rts_ifstate *cos = rts_rtcos_record(rt->rt_cos))
    if (struct rts_ifstate *p = rts_ifstate_chk_if_interesting(client, cos, 1)) return p;
  return family_depend(client, rt, r->ext->family);
}

// The deletes of a unit's learned MAC routes that some client has still to
// see are counted in the unit's viff_flush_count; a MAC flush of the unit
// ends when the last of them has been seen.
uint8_t learned_delete_pending(uint32_t ifindex) {
  struct vpls_iff_aux *aux = vpls_iff_aux_table(ifindex);
  if (aux == nullptr) return 0;
  // The return value ends up in flush_counted, so that a delete is taken off the count again only
  // if it was added here. A unit without auxiliary data is not counted and gives 0.
  aux->viff_flush_count++;
  return 1;
}

void learned_delete_seen(uint32_t ifindex) {
  struct vpls_iff_aux *aux = vpls_iff_aux_table(ifindex);
  // The test for zero keeps the counter from wrapping if the unit's data was set up anew in the
  // meantime.
  if (aux == nullptr || aux->viff_flush_count == 0) return;
  // With two deletes outstanding, the first call lowers the count to 1 and returns. The second
  // reaches 0 and, if a flush is running and this is not a replicated backup, goes on to end it.
  if (--aux->viff_flush_count != 0 || !aux->viff_mac_flush || qrv_backup_replicated()) return;
  // Cleared before iff_change, so that the change announces the unit with its flush already over.
  aux->viff_mac_flush = 0;
  if (aux->viff_iff != nullptr) iff_change(aux->viff_iff);
}

void rts_rt_ifstate_free(struct rts_ifstate *ifs) {
  auto *r = rec_of<rt_rec>(ifs);
  // Has to come before the snapshot is freed, because the unit's index is read from it.
  if (r->ext->flush_counted && r->ext->snap != nullptr) learned_delete_seen(r->ext->snap->ifindex);
  if (struct rts_rt_snap *s = r->ext->snap) {
    // This data was taken over from the route entry at detach; by now the snapshot is its sole
    // owner.
    if (s->rt_data != nullptr) free(s->rt_data, M_RTDATA);
    free(s, M_IFSTATE);
  }
  free(reinterpret_cast<rt_rec_block *>(r), M_IFSTATE);
}

int rts_rt_ifstate_info(struct rts_ifstate **, struct ifs_ident *ident, void *out) {
  if (out == nullptr) return RTS_RT_INFO_LEN;
  struct rts_rt_info info = {};
  fill_rt_info(&info, rts_ifstate_of(ident));
  memcpy(out, &info, sizeof(info));
  return RTS_RT_INFO_LEN;
}

// A client reading the chain afresh gets a route only through the masks
// that route was given.
void rts_rt_retrospect(int, struct rts_ifstate **slot, struct ifs_ident *, struct rts_ifcl *client) {
  rtentry_t *rt = slot != nullptr && *slot != nullptr ? live_rt(*slot) : nullptr;
  if (rt == nullptr) return;
  // A client's slot number is its bit in the masks: slot 5 is 0x20.
  uint64_t bit = 1ull << client->rts_ifcl_id;
  bool drop = false;
  // Engines and service cards need RTF_PFE, routing-engine peers need RTF_RE_REPLICA. Other client
  // types leave drop false and get the route in any case.
  if (client->rts_ifcl_type == IFSTATE_CLIENT_PFE_PEER || client->rts_ifcl_type == IFSTATE_CLIENT_PIC_PEER)
    drop = !(rt->rt_flags & RTF_PFE);
  else if (client->rts_ifcl_type == IFSTATE_CLIENT_RE_PEER)
    drop = !(rt->rt_flags & RTF_RE_REPLICA);
  if (drop && ((*slot)->rts_ifs_add & bit)) {
    (*slot)->rts_ifs_add &= ~bit;
    // Taking back the add may have removed the last thing the record was waiting for. Without this
    // call, a daemon waiting for the acknowledgement would not hear of it.
    if ((*slot)->rts_ifs_refcnt == 0) ifstate_ack_notify(*slot);
  }
}

void *rts_rt_get_handle(struct rts_ifstate *ifs, int which) {
  auto *r = rec_of<rt_rec>(ifs);
  switch (which) {
    case IFS_HANDLE_SUBS: return &r->ext->subs;
    case IFS_HANDLE_ACKMASK: return &r->ext->ackmask;
    default: return nullptr;
  }
}

int rts_rt_log(struct rts_ifstate *ifs, const char *prefix, char *buf, int size) {
  struct rts_rt_info info = {};
  fill_rt_info(&info, ifs);
  uint32_t p = 0;
  memcpy(&p, info.prefix, 4);
  return snprintf(buf, size, "%s  ROUTE: af %d prefix %8x/%2d nhidx %u\n", prefix, info.af, p, info.plen,
                  info.nh_index);
}

void *rts_rt_filter_object(struct rts_ifstate *ifs, int *kind) {
  *kind = kFilterRoute;
  return live_rt(ifs);
}

// Entries are matched to the fields of rts_ifstate_methods by position. The sixth, filled with
// rts_rt_retrospect for routes, is empty for tables, so a table's masks are not narrowed for a
// client that reads the chain afresh.
constexpr rts_ifstate_methods rts_rtb_methods = {
    rts_rtbasyncmsg,      rts_rtb_ifstate_depend, nullptr, rts_rtb_ifstate_free, rts_rtb_ifstate_info, nullptr,
    rts_rtb_get_handle,   rts_rtb_log,            rts_rtb_filter_object};
constexpr rts_ifstate_methods rts_rt_methods = {
    rts_rtasyncmsg,    rts_rt_ifstate_depend, nullptr, rts_rt_ifstate_free, rts_rt_ifstate_info, rts_rt_retrospect,
    rts_rt_get_handle, rts_rt_log,            rts_rt_filter_object};

}  // namespace

// ---- registration ----

void rts_rt_ifstate_init(void *) {
  int ret = rts_ifstate_register(RTS_IFSTATE_RTB, &rts_rtb_methods, 0);
  MPASS4(ret == 0, "ret == 0", __FILE__, __LINE__);
  ret = rts_ifstate_register(RTS_IFSTATE_RNH, rts_rnh_methods(), 1);
  MPASS4(ret == 0, "ret == 0", __FILE__, __LINE__);
  ret = rts_ifstate_register(RTS_IFSTATE_RT, &rts_rt_methods, 0);
  MPASS4(ret == 0, "ret == 0", __FILE__, __LINE__);
}
SYSINIT(rts_rt_ifstate, SI_SUB_RTS_IFSTATE, SI_ORDER_SECOND, rts_rt_ifstate_init, nullptr);

// ---- route-table hooks ----

void rts_rtb_ifstate_attach(struct rtb *rtb) {
  // A second attach is harmless: a table that already has a record keeps it.
  if (!registered(RTS_IFSTATE_RTB) || rtb->rtb_ifstate != nullptr) return;
  // May sleep, so tables must not be attached from an interrupt. The zeroing matters, since a NULL
  // snap is what marks a table that is not deleted.
  auto *r = static_cast<rtb_rec *>(malloc(sizeof(rtb_rec), M_IFSTATE, M_WAITOK | M_ZERO));
  struct ifs_ident *ident = nullptr;
  rts_ifstate_new(&r->core, RTS_IFSTATE_RTB, &rtb->rtb_ifstate, &ident, 0, IFS_ENQ_TAIL);
  stamp(ident);
}

// Stores nothing about what changed. The message is built later from the live table, so the new
// values must be in the table by the time clients read the record.
void rts_rtb_ifstate_change(struct rtb *rtb) {
  if (rtb->rtb_ifstate == nullptr) return;
  struct ifs_ident *ident = nullptr;
  rts_ifstate_chg(rtb->rtb_ifstate, &ident, 0);
  stamp(ident);
}

void rts_rtb_ifstate_detach(struct rtb *rtb) {
  if (rtb->rtb_ifstate == nullptr) return;
  struct rts_ifstate *ifs = rtb->rtb_ifstate;
  // The snapshot must exist before the delete is queued: rts_rtbasyncmsg answers a delete from it
  // and refuses to send one without it.
  if (rts_rtb_del_ident_init(rtb, RTS_RTB_SNAP_LEN) != 0) return;
  rts_ifstate_selective_del(ifs, ifstate_all_clients_mask, 1);
}

int rts_rtb_del_ident_init(struct rtb *rtb, int len) {
  struct rts_ifstate *ifs = rtb->rtb_ifstate;
  // A length above RTS_RTB_SNAP_LEN is allowed and leaves zeroed room behind the common part for
  // the table's family. A shorter one would not hold the common part and is refused.
  if (ifs == nullptr || len < RTS_RTB_SNAP_LEN) return EINVAL;
  auto *r = rec_of<rtb_rec>(ifs);
  auto *s = static_cast<struct rts_rtb_snap *>(malloc(static_cast<size_t>(len), M_IFSTATE, M_WAITOK | M_ZERO));
  fill_rtb_snap(s, rtb);
  // From here on the record owns the snapshot, which is released together with it by
  // rts_rtb_af_ifstate_free or the family's own hook.
  r->snap = s;
  stamp(&ifs->rts_ifs_ident);
  return 0;
}

void rts_rtb_af_ifstate_free(struct rts_ifstate *ifs) {
  auto *r = rec_of<rtb_rec>(ifs);
  // The snapshot goes first because its address is kept in the record freed next.
  free(r->snap, M_IFSTATE);
  free(r, M_IFSTATE);
}

const struct rts_rtb_snap *rts_rtb_snapshot(struct rts_ifstate *ifs) { return rec_of<rtb_rec>(ifs)->snap; }

namespace {
// A table name travels with its NUL in at most 128 bytes.
void put_name(struct mbuf **m, const char *name, uint8_t **out, uint32_t *len) {
  // Reading stops at 127 bytes, leaving one for the NUL. A name of 6 characters takes (6 + 4) & ~3
  // = 8 bytes in the buffer and is announced with length 7.
  uint32_t n = static_cast<uint32_t>(strnlen(name, 127));
  auto *p = static_cast<uint8_t *>(rtsm_mbuf_alloc(m, (n + 4u) & ~3u, 0));
  // Without memory the outputs stay untouched, and as the caller has cleared the message, the name
  // is then simply absent from it.
  if (p == nullptr) return;
  memset(p, 0, (n + 4u) & ~3u);
  memcpy(p, name, n);
  *out = p;
  *len = n + 1;
}
}  // namespace

// Must agree with the padding in put_name. Here n already includes the NUL: 6 characters make 7,
// rounded up to 8, the same 8 bytes put_name allocates. Valid only once the snapshot exists.
int rts_rtbdelmlen(struct rts_ifstate *ifs) {
  const struct rts_rtb_snap *s = rts_rtb_snapshot(ifs);
  uint32_t n = static_cast<uint32_t>(strnlen(s->name, 127)) + 1;
  uint32_t l = s->lrid != 0 ? static_cast<uint32_t>(strnlen(s->lr_name, 127)) + 1 : 0;
  return static_cast<int>(RTS_RTB_DELMSG_FIXLEN + ((n + 3u) & ~3u) + ((l + 3u) & ~3u));
}

int rts_rtbdelmput(struct rts_ifstate *ifs, struct mbuf **list) {
  const struct rts_rtb_snap *s = rts_rtb_snapshot(ifs);
  struct mbuf *m = nullptr;
  auto *msg = static_cast<struct rtb_msg *>(rtsm_mbuf_alloc(&m, sizeof(struct rtb_msg), RTSM_F_PKTHDR));
  if (msg == nullptr) {
    // The allocator may have left something in m even though it returned no message, so the chain
    // is released before giving up. The caller's list is unchanged.
    rtsm_mbuf_free(m);
    return ENOBUFS;
  }
  memset(msg, 0, sizeof *msg);
  msg->hdr.version = kTableVersion;
  msg->hdr.type = kMsgTable;
  msg->hdr.op = IFS_MSG_DEL;
  msg->hdr.sender = ifs->rts_ifs_ident.rtsid;
  msg->hdr.reserved9 = RTS_RTB_DELMSG_FIXLEN;
  msg->table = s->id;
  msg->af = s->af;
  msg->rtb_f5 = static_cast<uint8_t>(s->keyoff);
  msg->rtb_f6 = s->flags;
  msg->flags = s->options;
  msg->has_name2 = static_cast<uint8_t>(s->lrid);
  put_name(&m, s->name, &msg->name, &msg->name_len);
  if (s->lrid != 0) put_name(&m, s->lr_name, &msg->name2, &msg->name2_len);
  rts_ifmsg_append(list, m);
  return 0;
}

// ---- route hooks ----

int rts_rt_ifstate_attach(struct rtb *rtb, struct rtentry *rt) {
  // Returns 0 although nothing is made when the type is not registered or the route already has a
  // record; callers cannot take 0 as proof that one exists.
  if (!registered(RTS_IFSTATE_RT) || rt->rt_ifstate != nullptr) return 0;
  int af = rtb->rtb_af;
  // An interrupt (a neighbour learnt from a frame adds its host route)
  // must not sleep: there the route is refused without memory.
  auto *block =
      static_cast<rt_rec_block *>(malloc(sizeof(rt_rec_block), M_IFSTATE, (in_interrupt() ? M_NOWAIT : M_WAITOK) | M_ZERO));
  if (block == nullptr) return ENOMEM;
  rt_rec *r = &block->rec;
  r->ext = &block->ext;
  uint8_t flags = rt_is_private(rt) ? IFS_PRIVATE : 0;
  if (rts_is_ifs_no_add_del_cancel(rt, af)) flags |= IFS_NO_ADD_DEL_CANCEL_PFE;
  // This mask leaves out the forwarding engines. They are served at the end of this function,
  // through select_for_engines, and only if this route is the one chosen for its prefix.
  uint64_t mask = replication_mask(rt, af, IFS_MSG_ADD);
  // Remembers that routing-engine peers were given the route. The change for a client type, the
  // delete and a peer reading the chain afresh all go by this flag.
  if (mask == RTS_CLT_DAEMONS_RE) rt->rt_flags |= RTF_RE_REPLICA;
  // Set before the record is queued, since the message builder and the dependency check both read
  // the family from the extension.
  r->ext->family = static_cast<uint8_t>(af);
  struct ifs_ident *ident = nullptr;
  rts_ifstate_selective_add_with_mode(&r->core, RTS_IFSTATE_RT, &rt->rt_ifstate, &ident, mask, 1, flags, IFS_ENQ_TAIL);
  expect_ack(&r->core);
  stamp(ident);
  set_statfam(rt, af);
  select_for_engines(RT_PFE_PREFIX_ADD, af, rt);
  return 0;
}

void rts_rt_ifstate_change(struct rtb *rtb, struct rtentry *rt, struct rtentry *replaced) {
  // No replaced entry means that rt was changed in place; the comparisons below then find nothing
  // moved.
  if (replaced == nullptr) replaced = rt;
  struct rts_ifstate *ifs = replaced->rt_ifstate;
  if (ifs == nullptr) return;
  int af = rtb->rtb_af;
  bool nh_moved = false, rpf_moved = false;
  if (replaced != rt) {
    // The record now hangs on the new entry and the old one no longer owns it. That is why ifs was
    // fetched beforehand and is used for the rest of the function.
    rts_ifstate_replace_parent(ifs, &rt->rt_ifstate);
    // The new entry stands for the same route: what the old one was given
    // goes with the record.
    rt->rt_flags |= replaced->rt_flags & (RTF_RE_REPLICA | RTF_PFE);
    // Just one entry of a prefix may carry the engine flag, and it has passed to rt with the line
    // above.
    replaced->rt_flags &= static_cast<uint16_t>(~RTF_PFE);
    nh_moved = replaced->rt_nh != rt->rt_nh;
    // An old entry without a reverse-path list has no reference to drop, so gaining a list does
    // not count as a move.
    rpf_moved = replaced->rt_nh2 != nullptr && replaced->rt_nh2 != rt->rt_nh2;
  }
  uint64_t mask = replication_mask(rt, af, IFS_MSG_CHG);
  struct ifs_ident *ident = nullptr;
  rts_ifstate_selective_chg(ifs, &ident, mask, 0, RTS_IFSTATE_RT);
  // Only once the change is pending for its clients: before, a record every
  // client had read would complete the daemon's wait at once.
  expect_ack(ifs);
  stamp(ident);
  set_statfam(rt, af);
  // The entry it replaced has handed its engine flag to rt already: for
  // the engines this is a change in place.
  select_for_engines(RT_PFE_PREFIX_CHANGE, af, rt);
  if (nh_moved || rpf_moved) {
    // The references of the old entry are handed over here and dropped once the clients have
    // released the record. Whoever disposes of the old entry must not drop them a second time.
    if (nh_moved) rt_delay_ifs_unref(ifs, replaced->rt_nh);
    if (rpf_moved) rt_delay_ifs_unref(ifs, replaced->rt_nh2);
    if (rts_ifs_client_ack_enabled) rts_ifstate_set_ack_expected_for_clients(ifs);
  }
}

void rts_rt_ifstate_detach(struct rtb *rtb, struct rtentry *rt) {
  struct rts_ifstate *ifs = rt->rt_ifstate;
  if (ifs == nullptr) return;
  int af = rtb->rtb_af;
  auto *r = rec_of<rt_rec>(ifs);
  // Done first, so that a daemon still waiting for an earlier add or change is let go before the
  // record turns into a delete.
  complete_ack(ifs);
  uint32_t n = prefix_bytes(rt->rt_plen);
  // The prefix bytes follow the fixed part in the same block, so a /24 needs 3 bytes more and a
  // default route none.
  auto *s = static_cast<struct rts_rt_snap *>(malloc(sizeof(struct rts_rt_snap) + n, M_IFSTATE, M_WAITOK | M_ZERO));
  s->rt_type = rt->rt_type;
  s->statfam = rt->rt_statfam;
  s->nh_type = rt->rt_nh != nullptr ? rt->rt_nh->rnh_type : 0;
  s->lrid = rt->rt_lrid;
  s->nh_index = rt->rt_nh != nullptr ? rt->rt_nh->rnh_index : 0;
  s->ifindex = rt->rt_ifindex;
  s->plen = rt->rt_plen;
  // An entry that carries no table number takes that of the table it is being removed from, so the
  // delete names the right table.
  s->table_id = rt->rt_table_id != 0 ? rt->rt_table_id : rtb->rtb_id;
  s->owner = rt->rt_owner;
  // Copied before the engine selection below, which can clear RTF_PFE in the entry; the snapshot
  // keeps the flags the route had while in use.
  s->rt_flags = rt->rt_flags;
  s->xflags = rt->rt_xflags;
  if (rt->rt_data != nullptr && rt->rt_data->rtd_kind == RTD_KIND_OPAQUE) {
    s->rt_data = rt->rt_data;
    // Both links are cut as the data changes hands. The route entry can then be freed without
    // taking the data along, and the data no longer points to an entry that is going away.
    rt->rt_data->rtd_rt = nullptr;
    rt->rt_data = nullptr;
  }
  if (n != 0) memcpy(s->prefix, rt->rt_prefix, n);
  r->ext->snap = s;
  stamp(&ifs->rts_ifs_ident);
  // Limited to learned unicast MAC routes: static ones are skipped, and so is everything while
  // user learning is on. The count is raised before the delete is queued, so the record's free
  // method finds flush_counted set when it lowers the count.
  if (af == AF_VPLS && !vpls_user_learning_on && s->nh_type == RNH_UNICAST && !(s->rt_flags & VPLS_RTF_STATIC))
    r->ext->flush_counted = learned_delete_pending(s->ifindex);
  select_for_engines(RT_PFE_PREFIX_DELETE, af, rt);
  uint64_t mask = replication_mask(rt, af, IFS_MSG_DEL);
  // The peers were given this route earlier, but this delete will not be replicated to them. What
  // is still pending for them is cleared, so that they do not read an operation on a route that
  // has gone.
  if (mask == RTS_CLT_DAEMONS && (rt->rt_flags & RTF_RE_REPLICA)) rts_ifstate_selective_clear_ops(ifs, RTS_CLT_RE);
  rts_ifstate_selective_del(ifs, mask, 1);
}

void rts_rt_ifstate_change_for_type(struct rtb *, struct rtentry *rt, int type) {
  // The type doubles as a bit number in the client mask below, so type 2 becomes mask 4, and
  // values outside 0 to 3 are ignored.
  if (rt == nullptr || rt->rt_ifstate == nullptr || type < 0 || type > 3) return;
  // A peer that never got the route must not be sent a change of it.
  if (type == IFSTATE_CLIENT_RE_PEER && !(rt->rt_flags & RTF_RE_REPLICA)) return;
  struct ifs_ident *ident = nullptr;
  rts_ifstate_selective_chg(rt->rt_ifstate, &ident, 1ull << type, 0, RTS_IFSTATE_RT);
  stamp(ident);
}

void rts_rt_selective_update(struct rtentry *new_rt, struct rtentry *old_rt) {
  // Three cases follow: a change of route or a change in place, a first route for the prefix, and
  // the loss of the last one.
  if (new_rt != nullptr && old_rt != nullptr) {
    // Clearing comes before setting because both pointers may name the same entry; in the other
    // order, a change in place would lose the flag.
    old_rt->rt_flags &= static_cast<uint16_t>(~RTF_PFE);
    new_rt->rt_flags |= RTF_PFE;
    if (new_rt->rt_ifstate != old_rt->rt_ifstate && old_rt->rt_ifstate != nullptr && new_rt->rt_ifstate != nullptr) {
      // An engine that has not yet read the old route's add must get the new route as an add too.
      // The pending adds are therefore copied before the next call wipes them from the old record,
      // which may then have nothing left to wait for and is offered for release.
      rts_ifstate_copy_ifstate_ops(old_rt->rt_ifstate, new_rt->rt_ifstate, RTS_CLT_ENGINES, IFS_OP_ADD);
      rts_ifstate_selective_clear_ops(old_rt->rt_ifstate, RTS_CLT_ENGINES);
      (void)rts_ifstate_try_release(old_rt->rt_ifstate);
    }
    if (new_rt->rt_ifstate != nullptr) {
      struct ifs_ident *ident = nullptr;
      rts_ifstate_selective_chg(new_rt->rt_ifstate, &ident, RTS_CLT_ENGINES, 0, RTS_IFSTATE_RT);
    }
  } else if (new_rt != nullptr) {
    new_rt->rt_flags |= RTF_PFE;
    // Engine operations left on other routes of this prefix, such as an unread delete, would
    // otherwise mix with the new add. The scrub has to come first, as it also covers new_rt when
    // that is already in the chain, and would wipe the add.
    rts_rt_scrub_rt_chain(new_rt);
    if (new_rt->rt_ifstate != nullptr)
      rts_ifstate_selective_add_with_mode(new_rt->rt_ifstate, RTS_IFSTATE_RT, &new_rt->rt_ifstate, nullptr,
                                          RTS_CLT_ENGINES, 0, 0, IFS_ENQ_TAIL);
  } else if (old_rt != nullptr) {
    // The caller may withdraw only a route the engines were actually given.
    MPASS4(old_rt->rt_flags & RTF_PFE, "pfe_del_rt->rt_flags & RTF_PFE", __FILE__, __LINE__);
    old_rt->rt_flags &= static_cast<uint16_t>(~RTF_PFE);
    // Ends the route for the engines alone. The final argument is 0, where the detach hooks pass
    // 1, and rts_rt_ifstate_detach goes on using the record after coming through here.
    if (old_rt->rt_ifstate != nullptr) (void)rts_ifstate_selective_del(old_rt->rt_ifstate, RTS_CLT_ENGINES, 0);
  }
  // The engines' route's next hop, and what it leads to, get an engine
  // slot now if they have none.
  if (new_rt != nullptr && new_rt->rt_nh != nullptr && new_rt->rt_nh->rnh_pfe == 0) {
    struct rnh_traverse_arg arg = {};
    arg.rta_pfe = 1;
    (void)rnh_traverse(new_rt->rt_nh, &arg, rnh_set_pfe);
  }
}

// Forgets what is pending for engines and service cards and leaves the operations for daemons and
// peers alone. A missing route or record is accepted.
void rts_rt_scrub_ops(struct rtentry *rt) {
  if (rt != nullptr && rt->rt_ifstate != nullptr) rts_ifstate_selective_clear_ops(rt->rt_ifstate, RTS_CLT_ENGINES);
}

void rts_rt_scrub_rt_chain(struct rtentry *rt) {
  // Starts from the head of the chain, so the caller may pass whichever route of the prefix it has
  // at hand.
  for (rtentry_t *r = rt_first(rt); r != nullptr; r = r->rt_chain) rts_rt_scrub_ops(r);
}

const struct rts_rt_snap *rts_rt_snapshot(struct rts_ifstate *ifs) { return snap_of(ifs); }
// Usable before and after the delete, as the family lives in the extension and not in the
// snapshot.
uint8_t rts_rt_ifstate_family(struct rts_ifstate *ifs) { return rec_of<rt_rec>(ifs)->ext->family; }

int rts_rtdelmlen(struct rts_ifstate *ifs) {
  // Needs the snapshot. The prefix is padded to whole words: 51 bits are 7 bytes and take 8, a /24
  // takes 4 and a default route adds nothing.
  return static_cast<int>(RTS_RT_DELMSG_FIXLEN + ((prefix_bytes(snap_of(ifs)->plen) + 3u) & ~3u));
}

int rts_rtdelmput(struct rts_ifstate *ifs, struct mbuf **list) {
  // Not tested for NULL here; rts_rtasyncmsg makes sure there is a snapshot before it calls.
  const struct rts_rt_snap *s = snap_of(ifs);
  struct mbuf *m = nullptr;
  auto *msg = static_cast<struct rt_msg *>(rtsm_mbuf_alloc(&m, sizeof(struct rt_msg), RTSM_F_PKTHDR));
  if (msg == nullptr) {
    rtsm_mbuf_free(m);
    return ENOBUFS;
  }
  memset(msg, 0, sizeof *msg);
  msg->hdr.version = kRouteVersion;
  msg->hdr.type = kMsgRoute;
  msg->hdr.op = IFS_MSG_DEL;
  msg->hdr.sender = ifs->rts_ifs_ident.rtsid;
  msg->hdr.reserved9 = RTS_RT_DELMSG_FIXLEN;
  msg->table = s->table_id;
  msg->af = rts_rt_ifstate_family(ifs);
  msg->rt_f5 = s->rt_type;
  msg->nh_type = s->nh_type;
  msg->rt_f9 = s->lrid;
  msg->nh.idx = s->nh_index;
  msg->out.idx = s->ifindex;
  msg->rt_f19 = s->rt_flags;
  msg->dest.plen = s->plen;
  uint32_t n = prefix_bytes(s->plen);
  // Counts in 32-bit words and gives the same size as rts_rtdelmlen: 51 bits make 2 words, or 8
  // bytes. The two have to stay in step.
  uint32_t padded = s->plen == 0 ? 0 : ((s->plen + 31u) / 32u) * 4u;
  if (padded != 0) {
    auto *blob = static_cast<uint8_t *>(rtsm_mbuf_alloc(&m, padded, 0));
    if (blob != nullptr) {
      // The buffer can be up to three bytes longer than the prefix copied into it, and clearing it
      // keeps stale memory out of the message.
      memset(blob, 0, padded);
      memcpy(blob, s->prefix, n);
      msg->dest.addr = blob;
      msg->dest.addr_len = padded;
    }
  }
  rts_ifmsg_append(list, m);
  return 0;
}

int rts_mgrdelmput(struct rts_ifstate *ifs, struct mbuf **list) {
  const struct rts_rt_snap *s = snap_of(ifs);
  // Unlike rts_rtdelmput, this builder checks for the snapshot itself, so calling it for a route
  // that is not deleted gives EINVAL and sends nothing.
  if (s == nullptr) return EINVAL;
  struct mbuf *m = nullptr;
  auto *msg = static_cast<struct mgr_msg *>(rtsm_mbuf_alloc(&m, sizeof(struct mgr_msg), RTSM_F_PKTHDR));
  if (msg == nullptr) {
    rtsm_mbuf_free(m);
    return ENOBUFS;
  }
  memset(msg, 0, sizeof *msg);
  msg->hdr.version = RTS_MGR_VERSION;
  msg->hdr.type = RTM_MGR;
  msg->hdr.op = IFS_MSG_DEL;
  msg->hdr.msglen = RTS_MGR_FIXLEN + 4 * RTS_PREFIX_WORDS(s->plen);
  msg->af = rts_rt_ifstate_family(ifs);
  msg->table = s->table_id;
  msg->nh.idx = s->nh_index;
  struct prefix p = {};
  // The prefix is allocated in the chain of the message, so freeing m on failure releases both.
  // The message joins the caller's list only after this has succeeded, and a failed call leaves
  // that list as it was.
  if (rts_prefix_fill(&p, s->plen, s->prefix, &m) != 0) {
    rtsm_mbuf_free(m);
    return ENOBUFS;
  }
  msg->nbits = p.plen;
  msg->bitmap = p.addr;
  msg->bitmap_len = p.addr_len;
  rts_ifmsg_append(list, m);
  return 0;
}
