// The next-hop database messages towards a forwarding engine: deletes,
// table, indirect, unilist and aggregate next hops, unit lists of
// multicast next hops and the resolve answers. Each is built for one peer
// in a zeroed body whose multi-byte fields are written big-endian.

#include "netpfe/rt_pfe_nhmsg.h"

#include "net/nh_unilist.h"
#include "net/route.h"
#include "net/rt_iflist.h"
#include "netpfe/rt_pfe.h"
#include "netpfe/rt_pfe_msg_body.h"
#include "platform/qrv_syscaps.h"

namespace {

using rt_pfe::body;
using rt_pfe::prefix_bytes;
using rt_pfe::send;

constexpr uint8_t kListByte = 2;            // the byte unilist messages carry after their flags
constexpr uint16_t kIndirectHeld = 0x0800;  // the indirect next hop's state bit 0x80
constexpr uint8_t kStateHeld = 0x80;
constexpr uint32_t kIflListHead = 8;

int build(struct pfe_peer *peer, int subtype, uint32_t len, body *out) {
  return rt_pfe::build(peer, NH_IPC_TYPE, subtype, len, out);
}

// Sends a body and, when it went, asks for the peer's acknowledgement.
int send_acked(struct pfe_peer *peer, const body &b) {
  if (b.p == nullptr) return 0;
  const int error = peer_send(peer, b.p);
  if (error == 0) peer_set_ack_required(peer);
  return error;
}

bool replication_active() { return qrv_cap_p->has_replicas != 0; }

int table_nh(struct pfe_peer *peer, int subtype, rnh_t *nh) {
  body b;
  if (int e = build(peer, subtype, 12, &b); e != 0 || b.p == nullptr) return e;
  const struct rtb *target = reinterpret_cast<struct rnh_table *>(nh)->rnht_rtb;
  b.u32(0, nh->rnh_index);
  if (target != nullptr) {
    b.u16(4, target->rtb_id);
    b.u8(6, rt_pfe_af_to_proto(target->rtb_af));
  }
  return send(peer, b);
}

int indirect_nh(struct pfe_peer *peer, int subtype, uint32_t index, uint32_t target, uint8_t state_flags,
                uint32_t value, int target_is_mcast, uint8_t proto) {
  body b;
  if (int e = build(peer, subtype, 16, &b); e != 0 || b.p == nullptr) return e;
  b.u32(0, index);
  b.u32(4, target);
  b.u32(8, value);
  b.u16(12, (state_flags & kStateHeld) ? kIndirectHeld : 0);
  b.u8(14, proto);
  b.u8(15, target_is_mcast && !replication_active() ? 1 : 0);
  return send(peer, b);
}

// A member list of (index, first word, second word) entries of 8 bytes.
struct member_words {
  const uint32_t *index;
  const uint16_t *first, *second;
};
void put_members(const body &b, uint32_t off, uint16_t n, const member_words &m) {
  for (uint32_t i = 0; i < n; i++) {
    b.u32(off + 8 * i, m.index[i]);
    b.u16(off + 8 * i + 4, m.first != nullptr ? m.first[i] : 0);
    b.u16(off + 8 * i + 6, m.second != nullptr ? m.second[i] : 0);
  }
}

// A unilist message's head; its members follow at byte 12.
int unilist_head(struct pfe_peer *peer, uint32_t index, uint16_t n, uint16_t flags, body *b) {
  if (int e = build(peer, NH_IPC_UNILIST_ADD, 12 + 8u * n, b); e != 0 || b->p == nullptr) return e;
  b->u32(0, index);
  b->u16(4, n);
  b->u16(6, flags);
  b->u8(8, kListByte);
  return 0;
}

int aggregate(struct pfe_peer *peer, int subtype, uint32_t index, uint16_t n, uint32_t ifl_index, uint8_t proto,
              const member_words &m) {
  body b;
  if (int e = build(peer, subtype, 12 + 8u * n, &b); e != 0 || b.p == nullptr) return e;
  b.u32(0, ifl_index);
  b.u32(4, index);
  b.u16(8, n);
  b.u8(10, proto);
  put_members(b, 12, n, m);
  return send(peer, b);
}

}  // namespace

extern "C" {

const char *nh_ipc_get_subtype_string(int subtype) {
  static const char *const kNames[] = {
      nullptr,                  "ADD NEXTHOP",           "CHANGE NEXTHOP",          "ADD RESOLVE NEXTHOP",
      "CHANGE RESOLVE NEXTHOP", "ADD MCAST NEXTHOP",     "CHANGE MCAST NEXTHOP",    "ADD UNILIST NEXTHOP",
      "CHANGE UNILIST NEXTHOP", "ADD MERROWIN NEXTHOP",  "CHANGE MERROWIN NEXTHOP", "DELETE NEXTHOP",
      nullptr,                  "SET NEXTHOP DEFAULT",   "RESOLVE ADDR",            "RESOLVE TO HOLD",
      "HOLD FWD",               "RESOLVE FWD",           "ADD MCAST IFL LIST",      "DELETE MCAST IFL LIST",
      "CHANGE MCAST IFL LIST",  nullptr,                 nullptr,                   nullptr,
      nullptr,                  "ADD AGGREGATE NEXTHOP", "DELETE AGGREGATE NEXTHOP", "CHANGE AGGREGATE NEXTHOP",
      "ADD INDIRECT NEXTHOP",   "CHANGE INDIRECT NEXTHOP", "GET NH BULK STATS",     "ADD CRYPTO NEXTHOP",
      "UPDATE RE NEXTHOP",      "ADD SAMPLE NEXTHOP",    "ADD FLOOD NEXTHOP",       "CHANGE FLOOD NEXTHOP",
      "L2ADDR REQUEST",         "ADD SERVICE NH",        "NH STATS",                "PROBE REQUEST",
      "COMPOSITE NEXT HOP",
  };
  if (subtype < 0 || subtype > 40 || kNames[subtype] == nullptr) return "Undefined";
  return kNames[subtype];
}

int rt_msg_delete_nh(struct pfe_peer *peer, uint32_t index) {
  body b;
  if (int e = build(peer, NH_IPC_DELETE, 4, &b); e != 0 || b.p == nullptr) return e;
  b.u32(0, index);
  return send_acked(peer, b);
}

int rt_msg_add_table_nh(struct pfe_peer *peer, rnh_t *nh) { return table_nh(peer, NH_IPC_TABLE_ADD, nh); }
int rt_msg_change_table_nh(struct pfe_peer *peer, rnh_t *nh) { return table_nh(peer, NH_IPC_TABLE_CHANGE, nh); }

int rt_msg_add_indirect_nh(struct pfe_peer *peer, uint32_t index, uint32_t target, uint8_t state_flags,
                           uint32_t value, int target_is_mcast, uint8_t proto) {
  return indirect_nh(peer, NH_IPC_INDIRECT_ADD, index, target, state_flags, value, target_is_mcast, proto);
}
int rt_msg_change_indirect_nh(struct pfe_peer *peer, uint32_t index, uint32_t target, uint8_t state_flags,
                              uint32_t value, int target_is_mcast, uint8_t proto) {
  return indirect_nh(peer, NH_IPC_INDIRECT_CHANGE, index, target, state_flags, value, target_is_mcast, proto);
}

int rt_msg_add_unilist_nh(struct pfe_peer *peer, uint32_t index, uint16_t n, rnh_t *nh) {
  const auto *list = reinterpret_cast<const struct rnhlist *>(nh);
  if (n > list->rnhl_nhops) return EINVAL;
  body b;
  if (int e = unilist_head(peer, index, n, nh->rnh_pfe_flags, &b); e != 0 || b.p == nullptr) return e;
  for (uint32_t i = 0; i < n; i++) {
    const struct rnhlist_member &m = list->rnhl_members[i];
    b.u32(12 + 8 * i, m.rlm_nh != nullptr ? m.rlm_nh->rnh_index : 0);
    b.u16(12 + 8 * i + 4, m.rlm_weight);
    b.u16(12 + 8 * i + 6, m.rlm_word2);
  }
  return send(peer, b);
}

int rt_msg_add_unilist_nh2(struct pfe_peer *peer, uint32_t index, uint16_t n, const uint32_t *members,
                           const uint16_t *balances, const uint16_t *weights) {
  body b;
  if (int e = unilist_head(peer, index, n, 0, &b); e != 0 || b.p == nullptr) return e;
  put_members(b, 12, n, {members, weights, balances});
  return send(peer, b);
}

int rt_msg_add_aggregate_nh(struct pfe_peer *peer, uint32_t index, uint16_t n, uint32_t ifl_index, uint8_t proto,
                            const uint32_t *children, const uint16_t *balances, const uint16_t *weights) {
  return aggregate(peer, NH_IPC_AGG_ADD, index, n, ifl_index, proto, {children, balances, weights});
}
int rt_msg_change_aggregate_nh(struct pfe_peer *peer, uint32_t index, uint16_t n, uint32_t ifl_index,
                               uint8_t proto, const uint32_t *children, const uint16_t *balances,
                               const uint16_t *weights) {
  return aggregate(peer, NH_IPC_AGG_CHANGE, index, n, ifl_index, proto, {children, balances, weights});
}

int rt_msg_delete_agg_nh(struct pfe_peer *peer, uint32_t index, uint16_t n, const uint32_t *children) {
  body b;
  if (int e = build(peer, NH_IPC_AGG_DELETE, 8 + 4u * n, &b); e != 0 || b.p == nullptr) return e;
  b.u32(0, index);
  b.u16(4, n);
  for (uint32_t i = 0; i < n; i++) b.u32(8 + 4 * i, children[i]);
  return send(peer, b);
}

bool rt_pfe_can_send_num_ifls(uint32_t count) {
  return count <= PFE_MAX_IPC_SEND / 4 && pfe_ipc_sz_ok_to_send(static_cast<int>(4 * count + kIflListHead));
}

int rt_msg_add_ifl_list(struct pfe_peer *peer, const struct iflist *list, rnh_t *, uint16_t list_type) {
  const uint32_t n = list->ifle_count;
  body b;
  if (int e = build(peer, NH_IPC_IFL_LIST_ADD, kIflListHead + 4 * n, &b); e != 0 || b.p == nullptr) return e;
  b.u16(0, list_type);
  b.u16(2, list->ifle_index);
  b.u16(4, n);
  for (uint32_t i = 0; i < n; i++) b.u32(kIflListHead + 4 * i, list->ifle_members[i]);
  return send(peer, b);
}

int rt_msg_delete_ifl_list(struct pfe_peer *peer, uint8_t flag, uint16_t list_id, uint16_t list_type) {
  body b;
  if (int e = build(peer, NH_IPC_IFL_LIST_DELETE, 6, &b); e != 0 || b.p == nullptr) return e;
  b.u16(0, list_type);
  b.u16(2, list_id);
  b.u8(4, flag);
  return send_acked(peer, b);
}

int rt_msg_resolve_to_forward(struct pfe_peer *peer, rtentry_t *rt, uint32_t nh_index) {
  const uint32_t p = prefix_bytes(rt->rt_plen);
  body b;
  if (int e = build(peer, NH_IPC_RESOLVE_TO_FWD, 8 + p, &b); e != 0 || b.p == nullptr) return e;
  b.u32(0, nh_index);
  b.u16(4, rt->rt_plen);
  b.bytes(6, rt->rt_prefix, p);
  return send(peer, b);
}

int rt_msg_resolve_to_hold(struct pfe_peer *peer, rtentry_t *rt, rnh_t *hold, uint32_t nh_index) {
  const uint32_t p = prefix_bytes(rt->rt_plen);
  body b;
  if (int e = build(peer, NH_IPC_RESOLVE_TO_HOLD, 12 + p, &b); e != 0 || b.p == nullptr) return e;
  b.u32(0, nh_index);
  b.u32(4, hold != nullptr ? hold->rnh_index : 0);
  b.u16(10, rt->rt_plen);
  b.bytes(12, rt->rt_prefix, p);
  return send(peer, b);
}

}  // extern "C"
