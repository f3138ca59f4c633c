// The next-hop database messages towards a forwarding engine: deletes,
// table, indirect, unilist and aggregate next hops, unit lists of
// multicast next hops and the resolve answers. Each is built for one peer
// in a zeroed body whose multi-byte fields are written big-endian.

#include "netpfe/rt_pfe_nhmsg.h"

#include "net/nh_composite.h"
#include "net/nh_unilist.h"
#include "net/route.h"
#include "net/rt_iflist.h"
#include "netpfe/rt_pfe.h"
#include "netpfe/rt_pfe_msg_body.h"
#include "platform/qrv_syscaps.h"
#include "sys/syslog.h"
#include "sys/systm.h"

extern "C" int debug_rnh_comp;

namespace {

using rt_pfe::body;
using rt_pfe::prefix_bytes;
using rt_pfe::send;
using rt_pfe::send_acked;

constexpr uint8_t kListByte = 2;            // the byte unilist messages carry after their flags
constexpr uint16_t kIndirectHeld = 0x0800;  // the indirect next hop's state bit 0x80
constexpr uint8_t kStateHeld = 0x80;
constexpr uint32_t kIflListHead = 8;

int build(struct pfe_peer *peer, int subtype, uint32_t len, body *out) {
  return rt_pfe::build(peer, NH_IPC_TYPE, subtype, len, out);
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

// Host-order reads of the composite layer's body.
uint16_t rd16(const uint8_t *p) {
  uint16_t v;
  memcpy(&v, p, 2);
  return v;
}
uint32_t rd32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

constexpr uint16_t kCompNhs = 1, kCompFunc = 2, kCompDerived = 3, kCompParam2 = 5;

// Turns a composite body of len bytes big-endian, record by record: 0,
// EEXIST for a record type seen twice, EINVAL for an unknown one or a
// record that does not fit.
int comp_to_wire(uint8_t *buf, uint32_t len) {
  const body b{buf};
  b.u32(0, rd32(buf));
  b.u16(4, len);
  b.u32(8, rd32(buf + 8));
  b.u16(12, rd16(buf + 12));
  uint32_t seen = 0;
  for (uint32_t at = RNH_COMP_IPC_HDR_LEN; at < len;) {
    if (at + 4 > len) return EINVAL;
    const uint16_t type = rd16(buf + at), size = rd16(buf + at + 2);
    if (size < 8 || (size & 3) != 0 || at + size > len) return EINVAL;
    if (type >= 16) return EINVAL;
    if (seen & (1u << type)) return EEXIST;
    seen |= 1u << type;
    uint8_t *v = buf + at + 4;
    switch (type) {
      case kCompNhs:
      case kCompDerived: {
        const uint16_t count = rd16(v);
        if (4 + 4u * count > size - 4u) return EINVAL;
        b.u16(at + 4, count);
        for (uint32_t i = 0; i < count; i++) b.u32(at + 8 + 4 * i, rd32(v + 4 + 4 * i));
        break;
      }
      case kCompFunc:
      case kCompParam2: b.u16(at + 4, rd16(v)); break;
      default: return EINVAL;
    }
    b.u16(at, type);
    b.u16(at + 2, size);
    at += size;
  }
  return 0;
}

uint32_t be32_at(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}
uint16_t be16_at(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// The debug dump of a composite message about to leave, from its wire form.
void comp_dump(const uint8_t *buf, uint32_t len) {
  static const char kWho[] = "rt_msg_send_comp_nh";
  kern_log(LOG_DEBUG, "%s(): dump IPC for comp-NH %u\n", kWho, be32_at(buf));
  kern_log(LOG_DEBUG, "len %u, op %u, id %u, proto %u, rtbl-id %u\n", be16_at(buf + 4), buf[6], be32_at(buf),
           buf[7], be16_at(buf + 12));
  for (uint32_t at = RNH_COMP_IPC_HDR_LEN; at + 4 <= len;) {
    const uint16_t type = be16_at(buf + at), size = be16_at(buf + at + 2);
    const uint8_t *v = buf + at + 4;
    if (type == kCompNhs) {
      kern_log(LOG_DEBUG, "%u ids in NH-list: ", be16_at(v));
      for (uint32_t i = 0; i < be16_at(v); i++) kern_log(LOG_DEBUG, "%u, ", be32_at(v + 4 + 4 * i));
      kern_log(LOG_DEBUG, "\n");
    } else if (type == kCompFunc) {
      kern_log(LOG_DEBUG, "Comp-function %u\n", be16_at(v));
    } else if (type == kCompDerived) {
      kern_log(LOG_DEBUG, "%u NHs in derived list: \n", be16_at(v));
    }
    at += size;
  }
}

}  // namespace

extern "C" {

int rt_msg_send_comp_nh(struct pfe_peer *peer, int op, rnh_t *nh) {
  static const char kWho[] = "rt_msg_send_comp_nh";
  if (nh == nullptr || nh->rnh_type != RNH_COMPOSITE) return EINVAL;
  if (!peer_need_send(peer, NH_IPC_TYPE, NH_IPC_COMPOSITE, 255, 0, 0)) return 0;
  uint32_t len = 0;
  int error = rnh_comp_prep_ipc(op, nh, nullptr, &len);
  body b;
  if (error == 0) error = build(peer, NH_IPC_COMPOSITE, len, &b);
  if (error == 0 && b.p != nullptr) {
    error = rnh_comp_prep_ipc(op, nh, b.p, &len);
    if (error == 0) error = comp_to_wire(b.p, len);
    if (error != 0) {
      peer_free_ipc(b.p);
      b.p = nullptr;
    }
  }
  if (error != 0) {
    if (debug_rnh_comp) kern_log(LOG_DEBUG, "%s(): error %u while sending NH %u \n", kWho, error, nh->rnh_index);
    return error;
  }
  if (debug_rnh_comp) comp_dump(b.p, len);
  return send(peer, b);
}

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
