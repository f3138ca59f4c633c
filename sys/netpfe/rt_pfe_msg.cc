// The route-class messages towards a forwarding engine: route tables,
// prefixes, prefix statistics requests, route class-of-service entries,
// route classes and the transit knob. Each is built for one peer in a
// zeroed body whose multi-byte fields are written big-endian.

#include "netpfe/rt_pfe_msg.h"

#include "lib/libifstate/rtsock_ifstate.h"
#include "net/if_tree.h"
#include "net/if_var.h"
#include "net/rt_cos.h"
#include "net/route.h"
#include "net/rt_iflist.h"
#include "netpfe/pfe_handlers.h"
#include "netpfe/pfe_peer.h"
#include "netpfe/pfestat.h"
#include "netpfe/rt_pfe_msg_body.h"
#include "netpfe/rt_pfe.h"
#include "netrtsock/rtsock_ifstate_rt.h"
#include "sys/errno.h"
#include "sys/libkern.h"

// Turns kernel route objects into wire messages for one forwarding engine at a time, apart from
// the statistics request, which goes to several peers by mask. The usual sender asks build() for a
// zeroed buffer, stores fields at fixed offsets through body, and hands the buffer to send() or
// send_acked(). A peer that does not take the subtype gives a null body and a return of 0, so
// callers cannot tell it from a message sent. Prefix messages rely on the routines that size and
// copy the variable data agreeing byte for byte.
extern "C" int rt_pfe_transit_host;

namespace {

constexpr uint8_t kAfVpls = 50;
constexpr uint8_t kProtoVpls = 27;
constexpr uint8_t kNhIndirect = RNH_INDIRECT;
constexpr uint8_t kNhIflist = RNH_IFLIST;
constexpr uint16_t kRouteDataAttr = 0x2000;  // the route data travels to the engines
// Strips the top four bits before the type goes out, so the 0x2000 marker stays in the kernel:
// 0x2005 travels as 0x0005.
constexpr uint16_t kAttrTypeMask = 0x0fff;
constexpr uint16_t kCarriedFlags = static_cast<uint16_t>(~RTF_NOT_CARRIED);
constexpr uint8_t kDelNotSent = 0x40;  // a route delete record the engines never saw
constexpr uint32_t kNameMax = RTB_NAMELEN - 1;

using rt_pfe::body;
using rt_pfe::prefix_bytes;
using rt_pfe::round4;
using rt_pfe::send;
using rt_pfe::send_acked;

// Fixes the message type to the route class. Callers test both the error and a null out->p and
// return e in either case, which makes a peer that declines the message a success.
int build(struct pfe_peer *peer, int subtype, uint32_t len, body *out) {
  return rt_pfe::build(peer, RT_IPC_TYPE, subtype, len, out);
}

// Decides for both the sizing and the copying routine whether an attribute follows the prefix, so
// the two cannot disagree. The kind is checked before the cast, which is meaningful for opaque
// records alone.
const struct rt_data_opaque *attribute_of(const struct rt_data *rd) {
  if (rd == nullptr || rd->rtd_kind != RTD_KIND_OPAQUE) return nullptr;
  const auto *o = reinterpret_cast<const struct rt_data_opaque *>(rd);
  return (o->rdo_hdr.roh_type & kRouteDataAttr) ? o : nullptr;
}

// The scan stops at RTB_NAMELEN, so an unterminated array is not overrun, and a name that fills it
// is cut by one byte to leave room for a NUL, which the zeroed body supplies.
uint32_t name_len(const char *name) {
  const uint32_t n = static_cast<uint32_t>(strnlen(name, RTB_NAMELEN));
  return n > kNameMax ? kNameMax : n;
}

// The table fields both table messages carry.
struct table_fields {
  uint32_t attr32 = 0;
  uint16_t attr16 = 0, tag1 = 0, tag2 = 0xffff;
  uint16_t vpls[4] = {};
  const ifl_t *local = nullptr;
};
// Gathers what the messages need beyond the table itself. The local unit is the one on ifd_local
// numbered like the table id, and stays null when there is none; vpls keeps its zeros for a family
// other than VPLS.
table_fields table_fields_of(struct rtb *rtb) {
  table_fields t;
  vpls_rtb_msg_attr_add(rtb, &t.attr32, &t.attr16, &t.tag1, &t.tag2);
  if (rtb->rtb_af == kAfVpls) vpls_rtb_msg_values(rtb, t.vpls);
  t.local = ifl_find(&ifd_local, rtb->rtb_id);
  return t;
}

void put_groups(const body &b, uint32_t a_off, uint32_t b_off, const struct rtb *rtb) {
  for (int i = 0; i < 4; i++) {
    b.u16(a_off + 2 * i, rtb->rtb_repl[i]);
    b.u16(b_off + 2 * i, rtb->rtb_repl_list[i]);
  }
}

void put_name(const body &b, uint32_t len_off, uint32_t name_off, const struct rtb *rtb) {
  const uint32_t n = name_len(rtb->rtb_name);
  b.u8(len_off, n);
  // The name with its NUL when it is shorter than the field.
  b.bytes(name_off, rtb->rtb_name, n);
}

// The prefix message of an add or change.
int prefix_update(struct pfe_peer *peer, int subtype, rtentry_t *rt, rnh_t *nh, uint16_t table_id) {
  // A peer that does not take the message is done with it, whatever the route holds.
  if (!peer_need_send(peer, RT_IPC_TYPE, subtype, 255, 0, 0)) return 0;
  // rt_nh2 may be an indirect next hop, whose index then replaces that of nh, or an interface
  // list, whose id goes in a word of its own. Any other type ends in EINVAL before a buffer is
  // taken.
  const rnh_t *rpf = rt->rt_nh2;
  uint32_t rpf_index = 0;
  uint32_t list_id = 0;
  if (rpf != nullptr) {
    if (rpf->rnh_type == kNhIndirect) {
      rpf_index = rpf->rnh_index;
    } else if (rpf->rnh_type == kNhIflist) {
      const struct iflist *list = reinterpret_cast<const struct rnh_iflist *>(rpf)->rnhi_list;
      if (list == nullptr) return EINVAL;
      list_id = list->ifle_index;
    } else {
      return EINVAL;
    }
  }
  const uint32_t var = rt_pfe_variable_data_len(rt->rt_plen, rt->rt_data);
  body b;
  if (int e = build(peer, subtype, RT_MSG_PREFIX_FIXLEN + var, &b); e != 0 || b.p == nullptr) return e;
  const struct ifa *ifa = rt->rt_nh != nullptr ? rt->rt_nh->rnh_ifa : nullptr;
  b.u32(0, rpf_index != 0 ? rpf_index : (nh != nullptr ? nh->rnh_index : 0));
  b.u32(4, rt->rt_ifindex);
  b.u32(8, list_id);
  b.u16(12, ifa != nullptr ? ifa->ifa_plen : 0);
  b.u16(14, rt->rt_plen);
  b.u16(16, table_id);
  b.u16(18, rt->rt_reqval[0]);
  b.u16(20, rt->rt_reqval[1]);
  b.u16(22, rt->rt_flags & kCarriedFlags);
  b.u8(25, rt->rt_type);
  b.u8(26, rt->rt_lrid);
  b.u32(28, rt->rt_owner);
  rt_pfe_copy_variable_data(reinterpret_cast<const uint8_t *>(rt->rt_prefix), rt->rt_plen, b.p + 32, rt->rt_data,
                            b.p + 27);
  return send(peer, b);
}

// The delete's fields, from the route or from its delete record.
struct delete_fields {
  uint32_t ifindex, owner;
  uint16_t plen, table_id;
  uint8_t lrid;
  const struct rt_data *rd;
  const uint8_t *prefix;
};
// Serves a live route and a replication record alike, since it reads d and never the route.
// d.prefix and d.rd are borrowed: their bytes are copied into the body before the return.
int prefix_delete(struct pfe_peer *peer, const delete_fields &d) {
  body b;
  const uint32_t var = rt_pfe_variable_data_len(d.plen, d.rd);
  if (int e = build(peer, RT_IPC_PREFIX_DELETE, RT_MSG_PREFIX_DELETE_FIXLEN + var, &b); e != 0 || b.p == nullptr)
    return e;
  b.u32(0, d.ifindex);
  b.u16(4, d.plen);
  b.u16(6, d.table_id);
  b.u8(8, d.lrid);
  b.u32(12, d.owner);
  rt_pfe_copy_variable_data(d.prefix, d.plen, b.p + 16, d.rd, b.p + 9);
  return send(peer, b);
}

}  // namespace

extern "C" {

const char *rt_ipc_get_subtype_string(int subtype) {
  static const char *const kNames[] = {"Unknown",          "PREFIX ADD",       "PREFIX DELETE",
                                       "PREFIX CHANGE",    "GET PREFIX STATS", "PREFIX STATS REPLY",
                                       "DISCARD SAMPLE CMD", "COS ADD",        "COS DELETE"};
  // 8 is the last index of kNames, so adding a name means raising this bound with it.
  if (subtype < 0 || subtype > 8) return "Undefined";
  return kNames[subtype];
}

// The size of what rt_pfe_copy_variable_data lays out. Without an attribute the prefix is not
// padded; with one, prefix and attribute are each rounded up to four and a 4-byte header is added.
// A /24 with a 5-byte attribute takes 4 + 12 = 16 bytes.
uint32_t rt_pfe_variable_data_len(uint16_t plen, const struct rt_data *rd) {
  const struct rt_data_opaque *o = attribute_of(rd);
  if (o == nullptr) return prefix_bytes(plen);
  return ((prefix_bytes(plen) + 3) & ~3u) + ((o->rdo_hdr.roh_len + 7u) & ~3u);
}

// dst must have room for rt_pfe_variable_data_len() bytes of the same arguments and be zeroed,
// because the padding is skipped, not written. *flags is ORed, and is left alone when there is no
// attribute.
void rt_pfe_copy_variable_data(const uint8_t *prefix, uint16_t plen, uint8_t *dst, const struct rt_data *rd,
                               uint8_t *flags) {
  const uint32_t n = prefix_bytes(plen);
  if (n != 0) memcpy(dst, prefix, n);
  const struct rt_data_opaque *o = attribute_of(rd);
  if (o == nullptr) return;
  // The header starts on a 4-byte step from dst: after the 3 bytes of a /24 it lands at dst + 4.
  // The length stored is that of the data without padding.
  const body b{dst + round4(n)};
  b.u16(0, o->rdo_hdr.roh_type & kAttrTypeMask);
  b.u16(2, o->rdo_hdr.roh_len);
  b.bytes(4, o->rdo_bytes, o->rdo_hdr.roh_len);
  *flags |= RT_MSG_ATTR_FOLLOWS;
}

int rt_msg_table_add(struct pfe_peer *peer, uint8_t proto, struct rtb *rtb) {
  body b;
  if (int e = build(peer, RT_IPC_TABLE_ADD, RT_MSG_TABLE_ADD_LEN, &b); e != 0 || b.p == nullptr) return e;
  const table_fields t = table_fields_of(rtb);
  b.u32(0, t.local != nullptr ? t.local->ifl_index : 0);
  b.u32(4, rtb->rtb_refcnt);
  b.u32(8, t.attr32);
  b.u16(12, rtb->rtb_id);
  b.u16(14, rtb->rtb_flags);
  b.u16(16, rtb->rtb_options);
  put_groups(b, 18, 38, rtb);
  b.u16(26, t.local != nullptr ? t.local->ifl_channel & 0xffff : 0);
  b.u16(28, t.attr16);
  // The values were fetched by the table's family but are sent by protocol: with protocol 27 on a
  // table of another family the four words are zero.
  if (proto == kProtoVpls)
    for (int i = 0; i < 4; i++) b.u16(30 + 2 * i, t.vpls[i]);
  b.u16(46, rtb->rtb_tlv10);
  put_name(b, 48, 51, rtb);
  b.u8(49, proto);
  b.u16(180, t.tag1);
  b.u16(182, t.tag2);
  return send(peer, b);
}

// Carries no local unit, VPLS values or tags, so its offsets differ from those of the add from the
// first word on; a field added to one message needs its own place in the other.
int rt_msg_table_change(struct pfe_peer *peer, uint8_t proto, struct rtb *rtb) {
  body b;
  if (int e = build(peer, RT_IPC_TABLE_CHANGE, RT_MSG_TABLE_CHANGE_LEN, &b); e != 0 || b.p == nullptr) return e;
  const table_fields t = table_fields_of(rtb);
  b.u32(0, rtb->rtb_refcnt);
  b.u32(4, t.attr32);
  b.u16(8, rtb->rtb_id);
  b.u16(10, rtb->rtb_flags);
  b.u16(12, rtb->rtb_options);
  put_groups(b, 14, 24, rtb);
  b.u16(22, t.attr16);
  b.u16(32, rtb->rtb_tlv10);
  put_name(b, 34, 37, rtb);
  b.u8(35, proto);
  return send(peer, b);
}

int rt_msg_table_delete(struct pfe_peer *peer, uint8_t proto, uint16_t table_id) {
  body b;
  if (int e = build(peer, RT_IPC_TABLE_DELETE, 8, &b); e != 0 || b.p == nullptr) return e;
  b.u16(0, table_id);
  b.u8(2, proto);
  return send(peer, b);
}

int rt_msg_prefix_add(struct pfe_peer *peer, rtentry_t *rt, rnh_t *nh, uint16_t table_id) {
  return prefix_update(peer, RT_IPC_PREFIX_ADD, rt, nh, table_id);
}

int rt_msg_prefix_change(struct pfe_peer *peer, rtentry_t *rt, rnh_t *nh, uint16_t table_id) {
  const int error = prefix_update(peer, RT_IPC_PREFIX_CHANGE, rt, nh, table_id);
  // A next hop that asks for it has its change leave now, not with the
  // next full buffer.
  if (error == 0 && rt->rt_nh != nullptr && rt->rt_nh->rnh_ifstate != nullptr &&
      rt_pfe_nh_flush_requested(rt->rt_nh->rnh_ifstate))
    peer_mark_flush(peer);
  return error;
}

int rt_msg_prefix_delete(struct pfe_peer *peer, rtentry_t *rt, uint16_t table_id) {
  return prefix_delete(peer, {rt->rt_ifindex, rt->rt_owner, rt->rt_plen, table_id, rt->rt_lrid, rt->rt_data,
                              reinterpret_cast<const uint8_t *>(rt->rt_prefix)});
}

int rt_msg_prefix_delete_with_ifstate(struct pfe_peer *peer, struct rts_ifstate *ifs) {
  if (ifs->rts_ifs_ident.flags & kDelNotSent) return 0;
  const struct rts_rt_snap *s = rts_rt_snapshot(ifs);
  if (s == nullptr) return EINVAL;
  return prefix_delete(peer, {s->ifindex, s->owner, s->plen, s->table_id, s->lrid,
                              static_cast<const struct rt_data *>(s->rt_data), s->prefix});
}

int rt_msg_prefix_stats(uint8_t proto, uint16_t plen, const uint8_t *prefix, uint16_t req_id, uint16_t table_id,
                        struct rtb *rtb, struct pfestat_req *req) {
  // The request goes to several engines at once, so the peers are a bit mask filled by the call
  // below rather than a pfe_peer. It is split into two 32-bit halves for the senders.
  uint64_t mask = 0;
  int e = peer_get_multi_stats_ifs_mask(RT_IPC_TYPE, RT_IPC_PREFIX_STATS, 255, 0, &mask,
                                        rtb != nullptr ? rtb->rtb_ifstate : nullptr);
  if (e != 0) return e;
  const uint32_t len = 16 + prefix_bytes(plen);
  void *m = peer_build_ipc_stats_msg(RT_IPC_TYPE, RT_IPC_PREFIX_STATS, static_cast<int>(len), 255, 0);
  if (m == nullptr) return ENOMEM;
  // This buffer does not come from rt_pfe::build(), so it is cleared here; bytes 2, 3 and 9 to 15
  // are never written and go out as zero.
  memset(m, 0, round4(len));
  const body b{static_cast<uint8_t *>(m)};
  b.u16(0, req_id);
  b.u16(4, plen);
  b.u16(6, table_id);
  b.u8(8, proto);
  b.bytes(16, prefix, prefix_bytes(plen));
  const uint32_t lo = static_cast<uint32_t>(mask), hi = static_cast<uint32_t>(mask >> 32);
  // Sending, flushing and then registering the expected reply run in this order, and a failure of
  // either of the first two returns with no reply registered in req.
  if ((e = peer_send_multi(lo, hi, m)) != 0) return e;
  if ((e = peer_flush_multi(lo, hi)) != 0) return e;
  return pfestat_req_expect(req, RT_IPC_TYPE, RT_IPC_PREFIX_STATS_REPLY, 0, lo, hi);
}

int rt_msg_cos_add(struct pfe_peer *peer, const struct rt_cos_data *entry) {
  body b;
  if (int e = build(peer, RT_IPC_COS_ADD, 12, &b); e != 0 || b.p == nullptr) return e;
  uint16_t value;
  // The key's first two bytes are read as a host-order number, so that they can go out big-endian;
  // memcpy does it without needing alignment. The next eight travel as they lie.
  memcpy(&value, entry->rcd_key, sizeof value);
  b.u16(0, entry->rcd_index);
  b.u16(2, value);
  b.bytes(4, entry->rcd_key + 2, 8);
  return send(peer, b);
}

int rt_msg_cos_delete(struct pfe_peer *peer, uint16_t id) {
  body b;
  if (int e = build(peer, RT_IPC_COS_DELETE, 4, &b); e != 0 || b.p == nullptr) return e;
  b.u16(0, id);
  return send_acked(peer, b);
}

int rt_msg_class_add(struct pfe_peer *peer, uint8_t kind, const char *name, uint16_t index) {
  body b;
  if (int e = build(peer, RT_IPC_CLASS_ADD, 68, &b); e != 0 || b.p == nullptr) return e;
  b.u8(0, kind);
  // NUL-padded; a name of the full width travels without its NUL.
  b.bytes(1, name, static_cast<uint32_t>(strnlen(name, RT_MSG_CLASS_NAMELEN)));
  // A full 64-byte name ends at byte 64, so the index at 66 is clear of it and byte 65 stays zero.
  b.u16(66, index);
  return send(peer, b);
}

int rt_msg_class_delete(struct pfe_peer *peer, uint8_t kind, uint16_t index) {
  body b;
  if (int e = build(peer, RT_IPC_CLASS_DELETE, 4, &b); e != 0 || b.p == nullptr) return e;
  b.u8(0, kind);
  b.u16(2, index);
  return send_acked(peer, b);
}

int rt_msg_set_transit_knob(struct pfe_peer *peer) {
  // The knob has no subtype of its own to ask about, so a peer counts as interested when it takes
  // table adds. The value is read at each call, not kept.
  if (!peer_need_send(peer, RT_IPC_TYPE, RT_IPC_TABLE_ADD, 255, 0, 0)) return 0;
  return pfe_msg_set_knob(peer, 1, static_cast<uint32_t>(rt_pfe_transit_host));
}

}  // extern "C"
