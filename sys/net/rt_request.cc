// Route requests: a daemon's decoded route request checked, its next hop
// found or made, and the route added, changed, deleted or read; the next
// hop that a gateway, a logical unit or an index names, and whether a
// unicast next hop asked for that way would be private; route statistics
// and host routes learnt from redirects.

#include "idl/route_idl.h"
#include "idl/sockaddr_idl.h"
#include "net/if_var.h"
#include "net/nh_indexed.h"
#include "net/nh_indirect.h"
#include "net/nh_request.h"
#include "net/nh_unilist.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_neighbours.h"
#include "net/rt_request.h"
#include "net/rt_resolve.h"
#include "net/nh_rusage.h"
#include "net/rt_cos.h"
#include "netinet/in_ether.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rts_if_ifstate.h"
#include "netrtsock/rts_iflisteners.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/systm.h"

namespace {

// Turns a decoded request into a read or a change of a route table. rt_request checks the message,
// answers reads at once, publishes the request's replication slots for the layers below, and hands
// the work to the interface layer, delete_route or add_route. add_route finds the next hop first,
// builds a route that nobody else sees yet, installs it, and only after that reports it and moves
// the state tied to the route it replaces. rt_nhfind serves both these requests and rt_redirect.
// The control block in current_rtcb decides which routes and next hops a request may see or touch.
constexpr uint8_t kAfIso = 13, kAfMpls = 7, kAfMplsTable = 37;
constexpr uint16_t kRtxIfNoUse = 0x0080;
constexpr uint8_t kNhFlagDead = 0x02;

// Borrows the caller's socket address, whose first byte is its length and second its family. The
// default value stands for no gateway at all; an address counts as present when something follows
// those two bytes.
struct gateway_view {
  const uint8_t *sa = nullptr;
  uint8_t len = 0;
  uint8_t af = 0;
  bool has_address() const { return sa != nullptr && len > 2; }
};

gateway_view view_of(const void *gateway) {
  gateway_view g;
  if (gateway == nullptr) return g;
  g.sa = static_cast<const uint8_t *>(gateway);
  g.len = g.sa[0];
  g.af = g.sa[1];
  return g;
}

// Also guards table accesses by family: 0 and values above RT_MAXAF are refused.
bool valid_af(uint8_t af) { return af >= 1 && af <= RT_MAXAF; }

// Where the address starts inside a socket address of the table's family. A table without
// procedures gets 4 here and 32 bits below, which fits IPv4's sockaddr_in.
uint16_t addr_off(const struct rtb *rtb) {
  return rtb->rtb_procs != nullptr ? rtb->rtb_procs->rp_addr_off : 4;
}
uint16_t max_plen(const struct rtb *rtb) {
  return rtb->rtb_procs != nullptr ? rtb->rtb_procs->rp_maxplen : 32;
}

// The interface route that covers a gateway, with the number of bits asked.
rtentry_t *gateway_match(struct rtb *rtb, const gateway_view &g, uint16_t *bits) {
  // The caller must have checked that the gateway is longer than the offset, or the unsigned bit
  // count would wrap. A length of 16 with offset 4 leaves 96 bits, which a 32-bit family cuts to
  // 32.
  uint16_t off = addr_off(rtb);
  unsigned avail = 8u * (g.len - off);
  *bits = static_cast<uint16_t>(avail < max_plen(rtb) ? avail : max_plen(rtb));
  return rn_match(rtb, RNM_IFROUTE, *bits, g.sa + off, 0);
}

int through_gateway(struct rtb *rtb, const gateway_view &g, uint8_t detail_kind, nh_idx_t index,
                    const uint8_t *tag, int host, rnh_t **out) {
  // Beyond refusing short gateways, this keeps the subtraction in gateway_match above zero.
  if (addr_off(rtb) >= g.len || detail_kind != 0) return EINVAL;
  uint16_t bits;
  rtentry_t *rt = gateway_match(rtb, g, &bits);
  if (rt == nullptr || rt->rt_nh == nullptr) return ENOENT;
  rnh_t *nh = rt->rt_nh;
  // The covering next hop cannot be handed out as it is when it still has to be resolved or
  // carries another tag, so its interface is asked for one that fits this address and tag.
  if (nh->rnh_type == RNH_RESOLVE || (tag != nullptr && rnh_compare_tag(nh, tag) != 0)) {
    if (nh->rnh_iff == nullptr) return ENOENT;
    // The family's resolver takes the address, not the socket address.
    return rt_iff_nhresolve(nh->rnh_iff, rtb, nh, g.sa + addr_off(rtb), tag, out);
  }
  switch (nh->rnh_type) {
    case RNH_DISCARD:
    case RNH_REJECT:
      // A discard or reject next hop is taken when the interface route is for the gateway's own
      // address. If a /24 merely covers a 32-bit gateway, 24 differs from 32 and the gateway
      // counts as not found.
      if (rt->rt_plen != bits) return ENOENT;
      if (rt->rt_xflags & kRtxIfNoUse) return EINVAL;
      *out = nh;
      return 0;
    case RNH_UNICAST:
    case RNH_HOLD: *out = nh; return 0;
    case RNH_RECEIVE:
      // On a replicated request the index sent along names the next hop; the covering route served
      // just to get here.
      if (!rt_is_replicated()) return ENOENT;
      *out = nhid_lookup_idx(index);
      return *out != nullptr ? 0 : ENOENT;
    case RNH_BCAST:
      // The host argument opens this case: rt_redirect passes 1, find_nexthop passes 0.
      if (rt->rt_plen != bits || !host) return ENOENT;
      *out = nh;
      return 0;
    default: return ENOENT;
  }
}

}  // namespace

int rt_nhfind(struct rtb *rtb, uint32_t ifl_index, const void *gateway, uint8_t nh_flags,
              uint8_t, nh_idx_t index, uint8_t detail_kind, const void *, rnh_t **out,
              const uint8_t *tag, uint8_t af, int host) {
  *out = nullptr;
  // The next hop is sought in a fixed order: through the route covering the gateway, then by
  // index, then from the interface. No reference is taken for the caller, who must attach the
  // result to a route or give it back.
  gateway_view g = view_of(gateway);
  uint8_t table_af = rtb != nullptr ? rtb->rtb_af : af;
  if (g.sa != nullptr && g.af == kAfIso && table_af != kAfMpls && table_af != kAfMplsTable)
    return ENOENT;
  // With no unit named, a gateway holding just a length and a family says nothing about where to
  // go, so it is handled as no gateway and the search goes on with index and interface.
  if (rtb != nullptr && ifl_index == 0 && g.sa != nullptr && valid_af(g.af) && !g.has_address())
    g = gateway_view{};
  struct rtb *lookup = rtb;
  // The gateway is looked up in the table its unit is bound to, for the gateway's own family,
  // which may be neither the table nor the family of the route. If that table is absent, the
  // default one of the logical router stands in.
  if (ifl_index != 0 && g.sa != nullptr && valid_af(g.af)) {
    struct iff *iff = rt_iff_lookup(g.af, ifl_index);
    if (iff == nullptr) return ENOENT;
    if (g.has_address()) {
      lookup = rt_table_get(g.af, iff->iff_rtb_id);
      if (lookup == nullptr) lookup = lr_get_default_rtb(rtb != nullptr ? rtb->rtb_lrid : 0, g.af);
      if (lookup == nullptr) return ENOENT;
    }
  }
  if (g.sa != nullptr && lookup != nullptr && g.has_address())
    return through_gateway(lookup, g, detail_kind, index, tag, host, out);

  bool backup = rt_is_replicated();
  // Outside replication an index settles the search before any interface is needed. A nonzero
  // index therefore reaches the interface request below on replicated requests alone.
  if (!backup && index != 0) {
    *out = nhid_lookup_idx(index);
    return 0;
  }
  // An MPLS table asked without a unit uses its own local family.
  struct iff *iff = table_af == kAfMplsTable && ifl_index == 0 && rtb != nullptr
                        ? rt_table_local_iff(rtb, table_af)
                        : rt_iff_lookup(table_af, ifl_index);
  if (iff == nullptr) return ENOENT;
  if (backup) {
    // A replicated index that does not exist yet is no error: a next hop marked dead gets a
    // placeholder under that index, and otherwise the interface is asked to make one with it.
    if (index != 0 && (*out = nhid_lookup_idx(index)) != nullptr) return 0;
    if ((nh_flags & kNhFlagDead) && index != 0) return rnh_alloc_dead_nexthop(rtb, index, out);
  }
  return rt_iff_nhrequest(iff, rtb, RNH_UNICAST, gateway, nh_flags, index, tag, out);
}

bool rt_unicast_request_is_private(struct rtb *rtb, uint32_t ifl_index, const void *gateway,
                                   uint8_t detail_kind, const uint8_t *tag) {
  // Foretells the privacy of what rt_nhfind would give without making anything, so that check_add
  // can refuse a request before a next hop exists. Its cases follow those of through_gateway and
  // must be kept in step with them.
  if (rtb == nullptr) return false;
  if (ifl_index != 0) {
    struct iff *iff = rt_iff_lookup(rtb->rtb_af, ifl_index);
    // A next hop made on a named unit shares that unit's privacy, so the gateway need not be
    // looked at.
    if (iff != nullptr) return iff->iff_ifl != nullptr && ifl_is_private(iff->iff_ifl);
  }
  gateway_view g = view_of(gateway);
  if (g.sa == nullptr || g.len <= addr_off(rtb) || detail_kind != 0) return false;
  uint16_t bits;
  rtentry_t *rt = gateway_match(rtb, g, &bits);
  if (rt == nullptr || rt->rt_nh == nullptr) return false;
  rnh_t *nh = rt->rt_nh;
  switch (nh->rnh_type) {
    case RNH_RESOLVE:
    case RNH_HOLD:
    case RNH_UNICAST: return rnh_is_private(nh);
    case RNH_DISCARD:
    case RNH_REJECT:
      // With a differing tag the next hop would be made on the covering one's interface, whatever
      // the prefix length; without one, the exact match that through_gateway demands applies.
      if (tag != nullptr && rnh_compare_tag(nh, tag) != 0) return rnh_is_private(nh);
      return rt->rt_plen == bits && rnh_is_private(nh);
    default: return tag != nullptr && rnh_compare_tag(nh, tag) != 0 && rnh_is_private(nh);
  }
}



int rnh_lookup_chk_nhtype(nh_idx_t index, int type, rnh_t **out) {
  // The next hop is stored before its type is checked, so a caller that gets EINVAL still holds a
  // pointer and must drop it itself.
  rnh_t *nh = nhid_lookup_idx(index);
  *out = nh;
  if (nh == nullptr) return ENOENT;
  // A unicast request also accepts discard (0), reject (1) and hold (6), the types a gateway
  // lookup may yield as well.
  if (type == RNH_UNICAST)
    return nh->rnh_type <= RNH_UNICAST || nh->rnh_type == RNH_HOLD ? 0 : EINVAL;
  return nh->rnh_type == type ? 0 : EINVAL;
}

namespace {

constexpr int kOpAdd = 1, kOpChange = 2, kOpDelete = 3, kOpGet = 4, kOpGetNext = 5;
constexpr int kMsgTypeRoute = 2;
constexpr uint8_t kAfVpls = 50;
constexpr uint16_t kRtfResolveTie = 0x0080;
constexpr uint32_t kInfoAfFixup = 0x5000001, kInfoIflIdx = 0x5000002;
constexpr uint8_t kDetailIfl = 8;
constexpr uint8_t kIflNoRedirect = 0x10;

bool borrows_address(const struct iff *iff) { return in_ether_iff_borrows_address(iff); }
int priv_of(const rnh_t *nh) { return rnh_is_private(nh) ? 1 : 0; }
// No interface, or one without a logical unit, counts as not private.
int ifl_priv(const struct iff *iff) {
  return iff != nullptr && iff->iff_ifl != nullptr && ifl_is_private(iff->iff_ifl) ? 1 : 0;
}

// A next hop found or made for a request that did not keep it.
void release_unreferenced(rnh_t *nh) {
  // The count test leaves a next hop alone while others hold it, so error paths may call this
  // without knowing whether it was made or merely looked up. Null is accepted.
  if (nh != nullptr && nh->rnh_refcnt == 0 && (nh->rnh_flags & RNHF_RELEASE)) rnh_noref(nh);
}

// Callers answer a hidden route with ENOENT or step over it, so the asker cannot tell it from one
// that does not exist.
bool visible(struct rtcb *rp, rtentry_t *rt, int op) {
  return rts_rtcb_sync_op_ok(rp, rt_is_private(rt) ? 1 : 0, op, rt, kMsgTypeRoute) != 0;
}

// The replication slots of a request on the control block, and the view
// the layers below read, for the request's duration.
struct slots_scope {
  // The control block and the view point straight into this array, so the object must stay in
  // place until clear has run; rt_request keeps it on its stack.
  struct rt_addi_obj addi[RNH_ADDI_SLOTS] = {};
  struct rt_request_view view = {};
  // The view that was current before, put back by clear so that an outer request gets its own
  // again.
  struct rt_request_view *saved = nullptr;
  struct rtcb *rtcb = nullptr;
  bool installed = false;

  ~slots_scope() { clear(); }
  // May run more than once. The flag also keeps it from touching anything when install had no
  // control block.
  void clear() {
    if (!installed) return;
    rtcb->rtcb_addi = nullptr;
    rt_request_in_progress = saved;
    installed = false;
  }
  // Must run before install, whose message fields take precedence. When two records name the same
  // slot, the later one stays.
  void gather(const struct rnh_tlv *const *info, unsigned ninfo) {
    for (unsigned i = 0; info != nullptr && i < ninfo; i++) {
      const struct rnh_tlv *t = info[i];
      if (t == nullptr || t->tlv_type != RNH_TLV_ADDI || t->tlv_value == nullptr) continue;
      const auto *p = static_cast<const uint8_t *>(t->tlv_value);
      // The bound is tested for a whole record, so leftover bytes at the end that do not fill one
      // are not read.
      for (uint32_t off = 0; off + sizeof(rt_addi_obj) <= t->tlv_len; off += sizeof(rt_addi_obj)) {
        rt_addi_obj o;
        // Copied out because the bytes of a TLV need not be aligned for the record type.
        __builtin_memcpy(&o, p + off, sizeof o);
        // Without this skip an all-zero record would wipe what slot 0 already holds.
        if (o.kind == 0 && o.slot == 0 && o.value == 0) continue;
        // Ends the reading of this TLV; the outer loop still goes on to the next one.
        if (o.slot >= RNH_ADDI_SLOTS) break;
        addi[o.slot] = o;
      }
    }
  }
  void install(struct rtcb *rp, int op, const struct rt_msg *m) {
    if (rp == nullptr) return;
    rtcb = rp;
    // One control block carries one request's slots at a time, so a nested request on the same
    // block stops here.
    if (rtcb->rtcb_addi != nullptr) panic("Assertion %s failed!", "current_rtcb->rtcb_addi == NULL");
    rtcb->rtcb_addi = addi;
    rtcb->rtcb_addi_valid = 1;
    // For this type of control block, nonzero message fields replace what the TLVs put in the same
    // slots.
    if (rtcb->rtcb_type == 2) {
      if (m->rt_f21 != 0)
        addi[RNH_ADDI_SLOT_MSG_WORD] = {2, RNH_ADDI_SLOT_MSG_WORD, m->rt_f21};
      if (m->rt_f36 != 0)
        addi[RNH_ADDI_SLOT_TOKEN] = {2, RNH_ADDI_SLOT_TOKEN, m->rt_f36};
    }
    view = {rtcb->rtcb_type, op, 1, addi, RNH_ADDI_SLOTS};
    saved = rt_request_in_progress;
    rt_request_in_progress = &view;
    installed = true;
  }
};

// Everything a route request works from, decoded once.
struct request_ctx {
  // The pointers are borrowed from the caller's message and arguments. The context lives no longer
  // than the rt_request call that fills it.
  struct rtb *rtb;
  int op;
  const struct rt_msg *m;
  const uint8_t *prefix;
  uint16_t plen;
  uint8_t detail_kind;
  const void *detail;
  const uint8_t *tag;
  // Null when no control block is current.
  struct rtcb *rp;
};

// The request's one socket address, as it came (its length byte may be 0).
const uint8_t *gateway_raw(const struct rt_msg *m) {
  // rt_request uses this raw form to refuse an address whose length byte is 0. After that check, a
  // null from gateway_of means the request has no gateway.
  if (m->gw == nullptr || m->gw_count == 0) return nullptr;
  return reinterpret_cast<const uint8_t *>(m->gw[0].addr);
}

const uint8_t *gateway_of(const struct rt_msg *m) {
  const uint8_t *g = gateway_raw(m);
  return g != nullptr && g[0] != 0 ? g : nullptr;
}

// The head of the chain of exactly this prefix.
rtentry_t *chain_head(struct rtb *rtb, uint16_t plen, const uint8_t *prefix) {
  // The match may return a shorter covering prefix: asked for a /24 where just a /16 exists, it
  // gives the /16, and the length comparison turns that into null.
  rtentry_t *rt = rtb->rtb_ops->rn_match(rtb, RNM_HEAD, plen, prefix, 0);
  return rt != nullptr && rt->rt_plen == plen ? rt : nullptr;
}

int table_hook(struct rtb *rtb, int op, rtentry_t *new_rt, rtentry_t *old_rt) {
  // A table without a hook agrees to everything; a nonzero answer stops the request before the
  // table is changed.
  if (rtb->rtb_procs == nullptr || rtb->rtb_procs->rp_rt_request == nullptr) return 0;
  struct rt_request_hook_arg a = {op, new_rt, old_rt};
  return rtb->rtb_procs->rp_rt_request(rtb, &a);
}

int delete_route(const request_ctx &c) {
  struct rtb *rtb = c.rtb;
  rtentry_t *rt = chain_head(rtb, c.plen, c.prefix);
  if (rt == nullptr) return ENOENT;
  if (rt->rt_type >= 4) return EPERM;
  if (!visible(c.rp, rt, kOpDelete)) return ENOENT;
  rnh_t *nh = rt->rt_nh;
  if (nh != nullptr && nh->rnh_type == RNH_RESOLVE) rtr_user_delete(rt);
  // The route itself accounts for one reference, so two or more mean something else still uses the
  // next hop that points back at this route.
  if (nh != nullptr && borrows_address(nh->rnh_iff) && nh->rnh_rt == rt && nh->rnh_refcnt >= 2)
    return EBUSY;
  // The last step that can refuse the delete; the results of later steps are dropped.
  if (int error = table_hook(rtb, kOpDelete, rt, nullptr)) return error;
  (void)rt_do_other_refs(rtb->rtb_af, nullptr, rt);
  // Copied over while the route still exists, so the update and the removal below see the mark.
  rt->rt_flags |= c.m->rt_f19 & RTF_DELETE_MARK;
  (void)rt_request_af_specific_update(rtb, kOpDelete, nullptr, rt);
  rt_delete(rtb, rt);
  // Balances the 1 that install added.
  rts_rtcb_routes_adjust(c.rp, -1);
  return 0;
}

// The checks of an add or change before its next hop is looked for.
int check_add(const request_ctx &c) {
  const struct rt_msg *m = c.m;
  // Type 0 passes rt_request because a delete may carry it, but an add needs a definite type. Type
  // 2 is limited to next hops that drop traffic.
  switch (m->rt_f5) {
    case 0: return EINVAL;
    case 3:
      if (!(c.rtb->rtb_af == kAfVpls && rt_is_replicated())) return EPERM;
      break;
    case 2:
      if (m->nh_type != RNH_DISCARD && m->nh_type != RNH_REJECT) return EINVAL;
      break;
  }
  if (m->rt_f19 & RTF_IFNH) {
    bool receive = m->nh_type == RNH_RECEIVE ||
                   (rt_is_replicated() && (m->nh_flags & RNHF_DETACHED));
    if (!receive || c.rtb->rtb_af != kAfMplsTable) return EINVAL;
  }
  switch (m->nh_type) {
    case RNH_UNILIST: case RNH_INDEXED: case RNH_RESOLVE: case RNH_TABLE: case RNH_SAMPLE:
    case RNH_FLOOD: case RNH_SERVICE:
      // These kinds are checked as not private. Types missing from this switch are not checked
      // here; indirect ones and the family's own are checked by their finders, once the next hop
      // or interface is known.
      if (!rts_rtcb_op_ok(c.rp, 0, c.op)) return ENOENT;
      break;
    case RNH_UNICAST: {
      // Asked before any search, so a refused request leaves no new next hop behind.
      bool priv = rt_unicast_request_is_private(c.rtb, m->out.idx, gateway_of(m),
                                                c.detail_kind, c.tag);
      if (!rts_rtcb_op_ok(c.rp, priv ? 1 : 0, c.op)) return ENOENT;
      break;
    }
  }
  return 0;
}

// A next hop named by index that must exist and not be going.
int by_index(const request_ctx &c, rnh_t **out) {
  const struct rt_msg *m = c.m;
  if (m->nh.idx == 0) return ENOENT;
  // A local variable holds the lookup, and the caller's pointer is set on success alone. Otherwise
  // add_route would try to release a next hop that was refused here.
  rnh_t *nh;
  if (int error = rnh_lookup_chk_nhtype(m->nh.idx, m->nh_type, &nh)) return error;
  // A next hop being deleted can still be found by its index, but a new route must not start to
  // use it.
  if (nh->rnh_kflags & RNHKF_DELETING) return ENOENT;
  if (m->nh_type == RNH_INDIRECT && !rts_rtcb_op_ok(c.rp, priv_of(nh), c.op)) return ENOENT;
  if (m->nh_type == RNH_FLOOD && rnh_flood_kind(nh) >= 4) return EINVAL;
  *out = nh;
  return 0;
}

// A local next hop: the one of the route that covers the gateway's address
// in the table its family is bound to.
int local_nh(const request_ctx &c, rnh_t **out) {
  const struct rt_msg *m = c.m;
  const uint8_t *gw = gateway_of(m);
  // A length below 3 leaves no address byte, and the family must match before the address is
  // compared with routes of that family.
  if (gw == nullptr || gw[0] < 3 || gw[1] != c.rtb->rtb_af) return EINVAL;
  struct iff *iff = rt_iff_lookup(gw[1], m->out.idx);
  struct rtb *t = iff != nullptr ? rt_table_get(gw[1], iff->iff_rtb_id) : nullptr;
  if (t == nullptr) return ENOENT;
  uint16_t off = addr_off(t);
  if (gw[0] <= off) return EINVAL;
  // Computed as in gateway_match: length 8 with offset 4 gives 32 bits. The check above keeps the
  // difference positive.
  unsigned bits = 8u * (gw[0] - off);
  if (bits > max_plen(t)) bits = max_plen(t);
  rtentry_t *rt = t->rtb_ops->rn_match(t, RNM_HEAD, static_cast<uint16_t>(bits), gw + off, 0);
  if (rt == nullptr || rt->rt_nh == nullptr || rt->rt_nh->rnh_type != RNH_LOCAL) return ENOENT;
  *out = rt->rt_nh;
  return 0;
}

int table_nh(const request_ctx &c, rnh_t **out) {
  const struct rt_msg *m = c.m;
  if (m->nh.idx != 0) {
    *out = nhid_lookup_idx(m->nh.idx);
    return *out != nullptr ? 0 : EINVAL;
  }
  // A request naming a target family is answered by this table's local interface for it; otherwise
  // the default interface of the table's own family is used.
  struct iff *iff = m->target_af != 0 ? rt_table_local_iff(c.rtb, m->target_af)
                                              : rt_iff_lookup(c.rtb->rtb_af, 0);
  if (iff == nullptr) return ENOENT;
  if (!rt_iff_has_nhrequest(iff)) return EOPNOTSUPP;
  rnh_t *nh = nullptr;
  if (int error = rt_iff_nhrequest(iff, c.rtb, RNH_TABLE, gateway_of(m), m->nh_flags, 0,
                                   c.tag, &nh))
    return error;
  // A table next hop leading back to the table its route is in would send the lookup round in
  // circles. The type is tested first because the cast holds for table next hops alone.
  if (nh != nullptr && nh->rnh_type == RNH_TABLE &&
      reinterpret_cast<struct rnh_table *>(nh)->rnht_rtb == c.rtb) {
    release_unreferenced(nh);
    return EINVAL;
  }
  *out = nh;
  return 0;
}

// The family's own next hop of the request's type.
int family_nh(const request_ctx &c, rnh_t **out) {
  const struct rt_msg *m = c.m;
  bool ifnh = (m->rt_f19 & RTF_IFNH) != 0;
  const uint8_t *gw = gateway_of(m);
  // With RTF_IFNH the unit of the request is ignored and interface 0 is asked; the next-hop index
  // is then read as a table id, which the test further down requires to exist.
  struct iff *iff = c.rtb->rtb_af == kAfVpls
                        ? rt_table_local_iff(c.rtb, c.rtb->rtb_af)
                        : rt_iff_lookup(c.rtb->rtb_af, ifnh ? 0 : m->out.idx);
  if (iff == nullptr) return ENOENT;
  if (!rt_iff_has_nhrequest(iff)) return EOPNOTSUPP;
  if (ifnh && m->nh.idx != 0 && gw != nullptr &&
      rt_table_get(gw[1], static_cast<uint16_t>(m->nh.idx)) == nullptr)
    return ENOENT;
  if (!rts_rtcb_op_ok(c.rp, ifnh ? 0 : ifl_priv(iff), c.op)) return ENOENT;
  // A detached next hop of a replicated request gets a placeholder under the same index, without
  // asking the interface.
  if (rt_is_replicated() && (m->nh_flags & RNHF_DETACHED) && m->nh.idx != 0)
    return rnh_alloc_dead_nexthop(c.rtb, m->nh.idx, out);
  return rt_iff_nhrequest(iff, c.rtb, m->nh_type, gw, m->nh_flags, m->nh.idx,
                          c.tag, out);
}

int find_nexthop(const request_ctx &c, rnh_t **out) {
  const struct rt_msg *m = c.m;
  *out = nullptr;
  // Decoupled routes name their next hop by index whatever its type, so they bypass the makers
  // below.
  if ((m->rt_f19 & RTF_DECOUPLED) && decoupled_rtnh_supported(m->nh_type)) {
    if (m->nh.idx == 0) return EINVAL;
    // The pointer is cleared on failure because the lookup may have set it, and add_route releases
    // whatever a failed search leaves there.
    if (int error = rnh_lookup_chk_nhtype(m->nh.idx, m->nh_type, out)) {
      *out = nullptr;
      return error;
    }
    if ((*out)->rnh_kflags & RNHKF_DELETING) {
      *out = nullptr;
      return ENOENT;
    }
    return 0;
  }
  uint16_t dlen = static_cast<uint16_t>(m->info_len);
  switch (m->nh_type) {
    case RNH_UNICAST:
      return rt_nhfind(c.rtb, m->out.idx, gateway_of(m), m->nh_flags, 0,
                       m->nh.idx, c.detail_kind, c.detail, out, c.tag, c.rtb->rtb_af, 0);
    case RNH_UNILIST:
      return rnhlist_request(c.rtb, c.detail_kind, dlen, c.detail, m->nh.idx,
                             c.rtb->rtb_af, out);
    case RNH_INDEXED:
      return rnhidxd_request(c.rtb, c.detail_kind, dlen, c.detail, m->nh.idx,
                             c.rtb->rtb_af, out);
    case RNH_INDIRECT: case RNH_SAMPLE: case RNH_FLOOD: case RNH_SERVICE: case RNH_COMPOSITE:
      return by_index(c, out);
    case RNH_HOLD: case RNH_MGROUP: return EPERM;
    case RNH_RESOLVE:
      // The detail is read as an rtr_parameters record, so it must be at least that long.
      if (c.detail_kind == RTR_DETAIL_KIND && m->info_len < sizeof(rtr_parameters))
        return EINVAL;
      return rtr_nhrequest(c.rtb, c.plen, c.prefix, m->nh_type, m->nh_flags,
                           gateway_of(m), m->nh.idx, c.detail_kind, c.detail, out);
    case RNH_LOCAL: return local_nh(c, out);
    case RNH_TABLE: return table_nh(c, out);
    case RNH_MULTIRT: case 17: case RNH_CRYPTO: case RNH_IFLIST: case RNH_MULTIRT_CHILD:
      return EINVAL;
    case RNH_DISCARD: case RNH_REJECT: case RNH_RECEIVE: case RNH_BCAST: case RNH_MCAST_LINK:
    case RNH_MDISCARD: case RNH_DENY:
      return family_nh(c, out);
    default: return EINVAL;
  }
}

// The resolve next hop a new route over a multicast next hop is tied to.
nh_idx_t resolve_tie(const request_ctx &c, const rnh_t *nh) {
  // An index of 0 means no tie, and add_route then skips the attach at its end. The tie goes to
  // the resolve next hop of the clonable route covering the prefix, provided that route carries
  // the flag.
  if (qrv_cap_p->lcc_master_mc == 0) return 0;
  if (!rnh_is_indr_multirt(nh) && c.m->nh_type != RNH_MDISCARD) return 0;
  rtentry_t *rt = c.rtb->rtb_ops->rn_match(c.rtb, RNM_CLONABLE, c.plen, c.prefix, 0);
  if (rt == nullptr || rt->rt_nh == nullptr || rt->rt_nh->rnh_type != RNH_RESOLVE ||
      !(rt->rt_flags & kRtfResolveTie))
    return 0;
  return rt->rt_nh->rnh_index;
}

bool has_info(const struct rnh_tlv *const *info, unsigned ninfo, uint32_t type) {
  for (unsigned i = 0; info != nullptr && i < ninfo; i++)
    if (info[i] != nullptr && info[i]->tlv_type == type) return true;
  return false;
}

// Gives a new route's next hop the family it is used in, and the engine
// defaults, unless the master said otherwise.
int fixup(const request_ctx &c, rtentry_t *rt, const struct rnh_tlv *const *info, unsigned ninfo) {
  rnh_t *nh = rt->rt_nh;
  // A detached next hop is left as it is.
  if (nh == nullptr || (nh->rnh_flags & RNHF_DETACHED)) return 0;
  // Family information in the request replaces the default walk altogether, and the flag records
  // on the route that this was done.
  if (has_info(info, ninfo, kInfoAfFixup)) {
    if (int error = fixup_nh_af_iflidx_and_pfe_idl(nh, info, ninfo, kInfoAfFixup, kInfoIflIdx, 0))
      return error;
    rt->rt_xflags |= RTXF_NH_FIXED_UP;
    return 0;
  }
  // The walk carries the table's family to the next hop and those it is built from; a nonzero
  // result from any step fails the request.
  struct rnh_traverse_arg arg = {c.rtb->rtb_af, 0, 0, nullptr};
  return rnh_traverse(nh, &arg, rnh_set_af_flags_and_pfe) != 0 ? EINVAL : 0;
}

void report(int op, struct rtb *rtb, rtentry_t *rt, rtentry_t *old) {
  rts_rtreport(op, rtb, rt, old);
}

// Puts the new route in place of the existing one, or beside nothing.
int install(const request_ctx &c, rtentry_t *rt, rtentry_t *existing, bool *replaced) {
  struct rtb *rtb = c.rtb;
  *replaced = false;
  if (existing != nullptr) {
    // Asked before the existing route is touched, so a refused change leaves it in the table.
    if (!rts_filter_sync(c.rp, rt, kMsgTypeRoute)) return ENOENT;
    if (existing->rt_nh != nullptr && existing->rt_nh->rnh_type == RNH_RESOLVE)
      rtr_user_delete(existing);
    // Such a change is carried out as a delete and a fresh add. Because replaced stays false,
    // add_route reports an add and no longer looks at the existing route, which is gone by then.
    if (rt_is_private(existing) != rt_is_private(rt) ||
        (existing->rt_xflags & RTXF_CHANGE_AS_READD)) {
      rt_delete(rtb, existing);
      rts_rtcb_routes_adjust(c.rp, -1);
      return install(c, rt, nullptr, replaced);
    }
    // One route takes the other's place, so the control block's route count stays as it was.
    rtb->rtb_ops->rn_change(rtb, existing, rt);
    *replaced = true;
    return 0;
  }
  // On failure the other references add_route took just before are given back here; freeing the
  // route is left to add_route.
  if (!rts_filter_sync(c.rp, rt, kMsgTypeRoute)) {
    (void)rt_do_other_refs(rtb->rtb_af, nullptr, rt);
    return EPERM;
  }
  if (int error = rtb->rtb_ops->rn_add(rtb, rt)) {
    (void)rt_do_other_refs(rtb->rtb_af, nullptr, rt);
    return error;
  }
  rts_rtcb_routes_adjust(c.rp, 1);
  return 0;
}

int add_route(const request_ctx &c, rnh_t *iflnh, rtentry_t **out,
              const struct rnh_tlv *const *info, unsigned ninfo, struct rt_data **rdp) {
  struct rtb *rtb = c.rtb;
  const struct rt_msg *m = c.m;
  // Ownership changes hands on the way: until rt_alloc succeeds, the next hop and the opaque data
  // are released one by one; from then on rt_free takes care of both.
  if (int error = check_add(c)) return error;
  rtentry_t *head = chain_head(rtb, c.plen, c.prefix);
  rtentry_t *existing = head;
  // An existing route of a protected type is not replaced: from type 4 up, or from 3 up in a
  // restricted table. The new route is then added beside it.
  if (existing != nullptr && existing->rt_type >= ((rtb->rtb_flags & RTBF_RESTRICT) ? 3 : 4))
    existing = nullptr;
  rnh_t *nh = nullptr;
  if (int error = find_nexthop(c, &nh)) {
    release_unreferenced(nh);
    return error;
  }
  // A next hop named by index is only looked up; any other request may
  // have added routes on its way (a gateway's or a resolve next hop), and
  // the prefix's chain is looked up again.
  if (!((m->rt_f19 & RTF_DECOUPLED) && decoupled_rtnh_supported(m->nh_type)))
    head = chain_head(rtb, c.plen, c.prefix);
  // An interface route of this very prefix that must not be used refuses
  // the add. The longest interface route covering the prefix has its
  // length only when the prefix's own chain holds one, so that chain alone
  // is searched, not every covering chain up to the root.
  rtentry_t *ifrt = head;
  while (ifrt != nullptr && !(ifrt->rt_type >= 7 && ifrt->rt_type <= 12)) ifrt = ifrt->rt_chain;
  if (ifrt != nullptr && (ifrt->rt_xflags & kRtxIfNoUse)) {
    release_unreferenced(nh);
    return EINVAL;
  }
  // Worked out before the new route enters the table; it is used once the route is fully in place.
  nh_idx_t tie = resolve_tie(c, nh);
  // The data is handed out through the caller's pointer, so rt_request can free it if a step
  // before rt_alloc succeeds fails.
  if (m->obj_type == RTD_KIND_OPAQUE && m->obj_data != nullptr) {
    int error = 0;
    *rdp = rt_alloc_opaque_rtd(m->obj_data, m->obj_data_len, RTD_KIND_OPAQUE, &error);
    if (*rdp == nullptr) {
      release_unreferenced(nh);
      return error;
    }
  }
  rtentry_t *rt = rt_alloc(c.plen, c.prefix, m->rt_f5, m->rt_f15,
                           m->rt_f19 & ~RTF_NOT_CARRIED, nh, *rdp);
  if (rt == nullptr) {
    release_unreferenced(nh);
    release_unreferenced(iflnh);
    return ENOMEM;
  }
  *rdp = nullptr;  // the route owns it now
  // The route must know its router and table before the hook, the install and the reports see it.
  rt->rt_lrid = rtb->rtb_lrid;
  rt->rt_table_id = rtb->rtb_id;
  // Freeing the route drops its reference on the next hop too, so no separate release follows
  // after this point.
  auto fail = [&](int error) {
    rt_free(rt);
    return error;
  };
  if (int error = fixup(c, rt, info, ninfo)) return fail(error);
  if (m->cos.rcu_present != 0)
    if (int error = rt_cos_add_rtdata(rt, &m->cos)) return fail(error);
  if (iflnh != nullptr) {
    // The second next hop is set by hand and so needs its own hold, unlike the first, which
    // rt_alloc was given.
    rt->rt_nh2 = iflnh;
    rnh_hold(iflnh);
  }
  rt->rt_reqval[0] = m->rt_f25;
  rt->rt_reqval[1] = m->rt_f26;
  // The hook is told of a change whenever there is a route to replace, even if install then turns
  // it into a delete and an add and listeners hear of an add.
  if (int error = table_hook(rtb, existing != nullptr ? kOpChange : kOpAdd, rt, existing))
    return fail(error);
  // Has to precede install, whose failure paths give these references back.
  if (int error = rt_do_other_refs(rtb->rtb_af, rt, existing)) return fail(error);
  bool replaced = false;
  if (int error = install(c, rt, existing, &replaced)) return fail(error);
  // From here on old must be used in place of existing, which install may already have deleted.
  rtentry_t *old = replaced ? existing : nullptr;

  *out = rt;
  // The route is in the table, so nothing below can fail the request any more.
  report(old != nullptr ? kOpChange : kOpAdd, rtb, rt, old);
  (void)rt_request_af_specific_update(rtb, old != nullptr ? kOpChange : kOpAdd, rt, old);
  if (old != nullptr) {
    rts_rt_ifstate_change(rtb, rt, old);  // moves the replication record to rt
  } else {
    rts_rt_ifstate_attach(rtb, rt);
  }
  if (rnh_is_indr_multirt(nh))
    (void)rt_expand_oif(rtb, rt, old, m->iflist_nh.idx);
  if (old != nullptr) {
    // A next hop that points back at the old route must be turned to the new one before the old is
    // freed, or it would keep a dangling pointer.
    if (old->rt_nh != nullptr && old->rt_nh->rnh_rt == old) old->rt_nh->rnh_rt = rt;
    rt_free(old);
  }
  if (tie != 0) (void)rts_rnh_resolve_ifstate_attach(rt, rt->rt_nh, tie, nullptr);
  return 0;
}

}  // namespace

int rt_request(struct rtb *rtb, int op, const struct rt_msg *m, rnh_t *iflnh, rtentry_t **out,
               const uint8_t *tag, const void *detail, const struct rnh_tlv *const *info,
               unsigned ninfo) {
  // Returns 0 or an errno value. The message is checked in full before the slots are published,
  // and reads leave before that point because they make no next hop.
  if (rtb == nullptr || m == nullptr) return EINVAL;
  request_ctx c = {rtb, op, m, m->dest.addr, m->dest.plen,
                   static_cast<uint8_t>(m->info.type), detail, tag, current_rtcb};
  // The prefix came from outside: it must hold the bytes its length needs.
  if (c.plen > max_plen(rtb) || m->dest.addr_len < (c.plen + 7u) / 8u ||
      (c.prefix == nullptr && c.plen != 0))
    return EINVAL;
  static const uint8_t kNoPrefix[1] = {0};
  // Reached for the default route alone, so the layers below get a valid pointer even when no
  // prefix bytes came. A /20 would have needed (20 + 7) / 8 = 3 bytes.
  if (c.prefix == nullptr) c.prefix = kNoPrefix;
  if (const uint8_t *g = gateway_raw(m); g != nullptr && g[0] == 0) return EINVAL;

  uint16_t key1 = m->obj_type;
  if (op == kOpGet) {
    rtentry_t *rt = rtb->rtb_ops->rn_find(rtb, c.plen, c.prefix, m->rt_f5,
                                          m->rt_f15, key1, 0);
    if (rt == nullptr || !visible(c.rp, rt, kOpGet)) return ENOENT;
    *out = rt;
    return 0;
  }
  if (op == kOpGetNext) {
    // Needs no visibility test here, as the walk steps over hidden routes itself.
    rtentry_t *rt = rt_rtcb_getnext_rt(rtb, c.plen, c.prefix, m->rt_f5,
                                       m->rt_f15, key1, 0);
    if (rt == nullptr) return ENOENT;
    *out = rt;
    return 0;
  }

  // Its destructor takes the slots off the control block on every return below, early refusals
  // included.
  slots_scope slots;
  slots.gather(info, ninfo);
  slots.install(c.rp, op, m);

  struct iff *out_iff = m->out.idx != 0 ? rt_iff_lookup(rtb->rtb_af, m->out.idx)
                                                : nullptr;
  bool borrowed = borrows_address(out_iff);
  bool through_family = false;
  if (c.detail_kind == kDetailIfl) {
    // A unit that borrows its address can be used without a gateway; other units need one.
    if (!borrowed && gateway_of(m) == nullptr) return EINVAL;
    through_family = borrowed && m->nh_type == RNH_UNICAST;
  }
  // Types 7 to 12 belong to interfaces, so the interface layer adds and removes them. Unicast
  // routes over a unit with a borrowed address take the same way, with the outgoing unit in place
  // of the route's own index.
  if ((m->rt_f5 >= 7 && m->rt_f5 <= 12) || through_family) {
    struct rt_iff_request r = {rtb, op, c.plen, c.prefix, m->rt_f5,
                               through_family ? m->out.idx : m->rt_f15,
                               m->nh_type, m->nh_flags, gateway_of(m), out};
    return rt_op_through_iff(&r);
  }
  switch (m->rt_f5) {
    case 0: case 1: case 2: break;
    case 3:
      if (rtb->rtb_flags & RTBF_RESTRICT) return EPERM;
      break;
    case RTT_CLONE: case RTT_IFCLONE: return EPERM;
    default: return EINVAL;
  }
  if (op == kOpDelete) return delete_route(c);
  if (op != kOpAdd && op != kOpChange) return EOPNOTSUPP;
  struct rt_data *rd = nullptr;
  int error = add_route(c, iflnh, out, info, ninfo, &rd);
  // Still set when add_route stopped before a route took the data over.
  if (rd != nullptr) free(rd, M_RTDATA);
  return error;
}

int rt_op_through_iff(struct rt_iff_request *r) {
  struct iff *iff = rt_iff_lookup(r->rir_rtb->rtb_af, r->rir_ifl_index);
  if (iff == nullptr) return ENOENT;
  struct rtcb *rp = current_rtcb;
  int error;
  // Judged by the interface's unit, since the route may not exist yet.
  if (!rts_rtcb_op_ok(rp, ifl_priv(iff), r->rir_op))
    error = ENOENT;
  else
    error = rt_iff_rtrequest(iff, r);
  // The slots end with the interface's work. When rt_request made the call, slots_scope clears the
  // same pointer again and puts back the earlier view.
  if (rp != nullptr) rp->rtcb_addi = nullptr;
  return error;
}

int rt_request_af_specific_update(struct rtb *rtb, int op, rtentry_t *new_rt, rtentry_t *old_rt) {
  // Other families have nothing to update and report success.
  if (rtb->rtb_af == kAfVpls) return rt_request_vpls_update(rtb, op, new_rt, old_rt);
  return 0;
}

rtentry_t *rt_rtcb_getnext_rt(struct rtb *rtb, uint16_t plen, const void *prefix, int type,
                              uint32_t ifindex, uint16_t key1, uint16_t key2) {
  struct rtcb *rp = current_rtcb;
  rtentry_t *rt = rtb->rtb_ops->rn_findnext(rtb, plen, prefix, type, ifindex, key1, key2);
  // Each step restarts from the full key of the hidden route, including its type, interface and
  // data keys, so other routes of the same prefix are not passed over.
  while (rt != nullptr && !visible(rp, rt, kOpGetNext)) {
    uint16_t k1 = rt->rt_data != nullptr ? rt->rt_data->rtd_kind : 0;
    uint16_t k2 = rt->rt_data != nullptr ? rt->rt_data->rtd_subkey : 0;
    rt = rtb->rtb_ops->rn_findnext(rtb, rt->rt_plen, rt->rt_prefix, rt->rt_type, rt->rt_ifindex,
                                   k1, k2);
  }
  return rt;
}

// ------------------------------------------------------------ statistics

int rt_getstats(struct rt_stats_rec *rec, int op, struct rtb *rtb, uint16_t plen,
                const void *prefix, int type, uint32_t ifindex, uint16_t key1, uint16_t key2,
                int source, rtentry_t **out) {
  rtentry_t *rt;
  if (op == kOpGet)
    rt = rtb->rtb_ops->rn_find(rtb, plen, prefix, type, ifindex, key1, key2);
  else if (op == kOpGetNext)
    rt = rt_rtcb_getnext_rt(rtb, plen, prefix, type, ifindex, key1, key2);
  else
    return EOPNOTSUPP;
  if (rt == nullptr) return ENOENT;
  // Routes without counters are refused, except in the one family whose figures may come from
  // elsewhere.
  if (!(rt->rt_flags & RTF_COUNTERS) && rtb->rtb_af != kAfVpls) return EPROTONOSUPPORT;
  if (!visible(current_rtcb, rt, op)) return ENOENT;
  *rec = {};
  // Marks the record valid even if the route has no counters, in which case both figures are 0.
  auto kernel_counters = [&] {
    uint64_t bytes = 0, packets = 0;
    if (rt->rt_flags & RTF_COUNTERS) rt_get_counters(rt, &bytes, &packets);
    rec->rts_bytes = bytes;
    rec->rts_packets = packets;
    rec->rts_valid = 1;
    rec->rts_source = 3;
  };
  // The engines answer later: -1 says the reply follows.
  auto from_engines = [&]() -> int {
    // The family is checked against the table's bound before it serves as an index.
    rt_table_stats_fn fn = rtb->rtb_af <= RT_MAXAF ? rt_table_stats[rtb->rtb_af] : nullptr;
    if (fn == nullptr) return EPROTONOSUPPORT;
    // An error from the request is passed on, while its success becomes -1. The caller's route
    // pointer is therefore set just when this function returns 0 with the record filled in
    // directly.
    int error = fn(rtb, rt, rec);
    return error != 0 ? error : -1;
  };
  switch (source) {
    case RT_STATS_KERNEL: kernel_counters(); break;
    case RT_STATS_PFE:
      if (qrv_re_type == 0) return EOPNOTSUPP;
      return from_engines();
    case RT_STATS_BOTH:
      kernel_counters();
      // Without engines the kernel's figures alone are the answer, where a request for engine
      // figures by themselves fails.
      if (qrv_re_type != 0) return from_engines();
      break;
    default: break;
  }
  *out = rt;
  return 0;
}

// ------------------------------------------------------------ redirects

struct redirect_stats_t redirect_stats;

namespace {

// Whether the sender of a redirect is not the router the route now uses: a
// source of that family with another length or other bytes is ignored, so
// that only the router in use can move its traffic elsewhere.
bool not_from_current_gateway(const rnh_t *nh, const uint8_t *src) {
  const auto *own = static_cast<const uint8_t *>(nh->rnh_addr);
  // With nothing to compare, or addresses of different families, the answer is false.
  if (src == nullptr || own == nullptr || src[1] != own[1]) return false;
  // The length is compared first, so the byte comparison does not run past a shorter source.
  return src[0] != own[0] || __builtin_memcmp(src, own, own[0]) != 0;
}

bool unit_takes_redirects(const rnh_t *nh, uint32_t ifl_index) {
  const struct iff *iff = nh->rnh_iff;
  // The redirect must have come in on the unit the route leaves by, and that unit must not have
  // redirects turned off.
  if (iff == nullptr || iff->iff_ifl == nullptr) return false;
  return iff->iff_ifl->ifl_index == ifl_index && !(iff->iff_ifl->ifl_kflags & kIflNoRedirect);
}

}  // namespace

void rt_redirect(struct rtb *rtb, uint16_t plen, const uint8_t *dst, const uint8_t *gateway,
                 uint32_t ifl_index, const uint8_t *src) {
  // Each call raises RDS_RECEIVED and exactly one counter for the outcome, so a new return path
  // needs a counter of its own.
  uint32_t *n = redirect_stats.rds;
  n[RDS_RECEIVED]++;
  rtentry_t *cover = rtb->rtb_ops->rn_match(rtb, RNM_USABLE, plen, dst, 0);
  if (cover == nullptr || cover->rt_nh == nullptr || !unit_takes_redirects(cover->rt_nh, ifl_index)) {
    n[RDS_BAD]++;
    return;
  }
  if (not_from_current_gateway(cover->rt_nh, src)) {
    n[RDS_SOURCE]++;
    return;
  }
  rtentry_t *old = nullptr;
  // A route of exactly this prefix is replaced if it has type 3, the type this function itself
  // creates; any other type stays untouched.
  if (cover->rt_plen == plen) {
    if (cover->rt_type != 3) {
      n[RDS_OTHER_TYPE]++;
      return;
    }
    old = cover;
    // Finds what would carry the traffic without the old route: for a /32 the search is repeated
    // with 31 bits. A prefix of length 0 has nothing above it.
    cover = plen > 0 ? rtb->rtb_ops->rn_match(rtb, RNM_USABLE, plen - 1, dst, 0) : nullptr;
  }
  rnh_t *nh = nullptr;
  if (rt_nhfind(rtb, ifl_index, gateway, 0, 0, 0, 0, nullptr, &nh, nullptr, rtb->rtb_af, 1) != 0 ||
      nh == nullptr) {
    n[RDS_GATEWAY]++;
    return;
  }
  // The covering route already leads to the new gateway, so a route of its own would add nothing,
  // and an older one is removed.
  if (cover != nullptr && cover->rt_nh == nh) {
    release_unreferenced(nh);
    if (old == nullptr) {
      n[RDS_NOTHING]++;
      return;
    }
    rt_delete(rtb, old);
    n[RDS_DELETED]++;
    return;
  }
  rtentry_t *rt = rt_alloc(plen, dst, 3, 0, 0, nh, nullptr);
  if (rt == nullptr) {
    release_unreferenced(nh);
    n[RDS_NOMEM]++;
    return;
  }
  rt->rt_lrid = rtb->rtb_lrid;
  rt->rt_table_id = rtb->rtb_id;
  // The old route is freed last, because the report and the move of its replication record still
  // read it.
  if (old != nullptr) {
    rtb->rtb_ops->rn_change(rtb, old, rt);
    n[RDS_CHANGED]++;
    report(kOpChange, rtb, rt, old);
    rts_rt_ifstate_change(rtb, rt, old);  // moves the replication record to rt
    rt_free(old);
    return;
  }
  // The route was not announced yet, so freeing it is enough. Any failure to add is counted as
  // RDS_NOMEM, whatever its cause.
  if (rtb->rtb_ops->rn_add(rtb, rt) != 0) {
    rt_free(rt);  // drops the one reference, and with it an unreferenced next hop
    n[RDS_NOMEM]++;
    return;
  }
  n[RDS_ADDED]++;
  report(kOpAdd, rtb, rt, nullptr);
  rts_rt_ifstate_attach(rtb, rt);
}
