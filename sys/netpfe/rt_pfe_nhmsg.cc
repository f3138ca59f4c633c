// The next-hop database messages towards a forwarding engine: unicast and
// unicast-like next hops (with their labels, address, device data and
// rewrite), deletes, table, indirect, unilist, indexed, aggregate,
// multicast, resolve, crypto, sampling, flood and service next hops, unit
// lists of multicast next hops, the resolve answers and layer-2 address
// queries. Each is built for one peer in a zeroed body whose multi-byte
// fields are written big-endian.

#include "netpfe/rt_pfe_nhmsg.h"

#include "net/if_fr.h"
#include "net/if_link_reply_calls.h"
#include "net/if_pred.h"
#include "net/if_var.h"
#include "net/nh_composite.h"
#include "net/nh_flood.h"
#include "net/nh_indexed.h"
#include "net/nh_mcast.h"
#include "net/nh_sample.h"
#include "net/nh_service.h"
#include "net/nh_unilist.h"
#include "net/route.h"
#include "net/rt_iflist.h"
#include "net/rt_nexthop.h"
#include "net/rt_resolve.h"
#include "netpfe/if_pfe_chansubr.h"
#include "netpfe/if_pfe_ttp.h"
#include "netpfe/pfe_info.h"
#include "netpfe/rt_pfe.h"
#include "netpfe/rt_pfe_msg.h"
#include "netpfe/rt_pfe_msg_body.h"
#include "netpfe/rt_pfe_nh.h"
#include "netvpls/vpls_bd.h"
#include "netvpls/vpls_ifbd.h"
#include "platform/qrv_syscaps.h"
#include "sys/syslog.h"
#include "sys/systm.h"

// Turns next hops held by the kernel into messages for one forwarding engine. A sender gets a
// zeroed body from build, writes fields at fixed byte offsets and passes it to send, or to
// send_acked for a next-hop or unit-list delete. Fields left unwritten stay zero, which is also
// how an absent table, member or unit shows. The unicast, layer-2 and multicast-group calls all
// end in rt_msg_nh_internal, and member lists held in plain arrays go through put_members.
// Composite bodies differ: rnh_comp_prep_ipc fills them in host order and comp_to_wire then turns
// them big-endian in place.
extern "C" int debug_rnh_comp;

namespace {

using rt_pfe::body;
using rt_pfe::prefix_bytes;
using rt_pfe::send;
using rt_pfe::send_acked;

constexpr uint8_t kListByte = 2;            // the byte unilist messages carry after their flags
constexpr uint16_t kIndirectHeld = 0x0800;  // the indirect next hop's state bit 0x80
constexpr uint8_t kStateHeld = 0x80;
// Shared by rt_pfe_can_send_num_ifls and rt_msg_add_ifl_list, so the size that is tested is the
// size that is built.
constexpr uint32_t kIflListHead = 8;

// Fixes the message type for the senders here. It can return 0 and still leave out->p null;
// callers therefore test both, and a sender that gets no body returns 0 without sending.
int build(struct pfe_peer *peer, int subtype, uint32_t len, body *out) {
  return rt_pfe::build(peer, NH_IPC_TYPE, subtype, len, out);
}

// While this is true, byte 15 of an indirect message and byte 144 of a multicast one stay zero,
// whatever the next hop's own flags say.
bool replication_active() { return qrv_cap_p->has_replicas != 0; }

// Add and change differ in the subtype alone. The cast requires nh to be the head of a struct
// rnh_table.
int table_nh(struct pfe_peer *peer, int subtype, rnh_t *nh) {
  body b;
  if (int e = build(peer, subtype, 12, &b); e != 0 || b.p == nullptr) return e;
  // A next hop without a target table still goes out, with a zero table id and protocol.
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
  // Only the one state bit is carried over, moved from 0x80 in the caller's byte to 0x0800 in the
  // message word; other state bits are dropped here.
  b.u16(12, (state_flags & kStateHeld) ? kIndirectHeld : 0);
  b.u8(14, proto);
  b.u8(15, target_is_mcast && !replication_active() ? 1 : 0);
  return send(peer, b);
}

// A member list of (index, first word, second word) entries of 8 bytes.
struct member_words {
  // The arrays are borrowed for the length of one call and must hold as many entries as the count
  // passed beside them. A null first or second is allowed and is sent as zeros; index has no such
  // fallback.
  const uint32_t *index;
  const uint16_t *first, *second;
};
void put_members(const body &b, uint32_t off, uint16_t n, const member_words &m) {
  // With off 12, entry 1 puts its index at byte 20 and its two words at 24 and 26. The body must
  // already have been built with 8 bytes for each member.
  for (uint32_t i = 0; i < n; i++) {
    b.u32(off + 8 * i, m.index[i]);
    b.u16(off + 8 * i + 4, m.first != nullptr ? m.first[i] : 0);
    b.u16(off + 8 * i + 6, m.second != nullptr ? m.second[i] : 0);
  }
}

// A unilist message's head; its members follow at byte 12.
int unilist_head(struct pfe_peer *peer, uint32_t index, uint16_t n, uint16_t flags, body *b) {
  // The length covers the members as well, so the caller must write exactly n of them after this
  // returns. A zero result with b->p null has to be checked by the caller before it touches the
  // body.
  if (int e = build(peer, NH_IPC_UNILIST_ADD, 12 + 8u * n, b); e != 0 || b->p == nullptr) return e;
  b->u32(0, index);
  b->u16(4, n);
  b->u16(6, flags);
  b->u8(8, kListByte);
  return 0;
}

// The unit index comes first here and the next hop's own index second, unlike the unilist and
// indirect messages, which open with the next hop's index.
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
  // Copied out byte by byte, since records in the body or the tag area need not be aligned for a
  // direct load.
  uint16_t v;
  memcpy(&v, p, 2);
  return v;
}
uint32_t rd32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

// Record types comp_to_wire accepts. Types 1 and 3 hold a 16-bit count and then, from the fourth
// byte of the value, 32-bit words; types 2 and 5 hold a single 16-bit value.
constexpr uint16_t kCompNhs = 1, kCompFunc = 2, kCompDerived = 3, kCompParam2 = 5;

// Turns a composite body of len bytes big-endian, record by record: 0,
// EEXIST for a record type seen twice, EINVAL for an unknown one or a
// record that does not fit.
int comp_to_wire(uint8_t *buf, uint32_t len) {
  const body b{buf};
  // Each field is read in host order and written back to the same place, so running this twice
  // over one body would undo the conversion on a little-endian host.
  b.u32(0, rd32(buf));
  b.u16(4, len);
  b.u32(8, rd32(buf + 8));
  b.u16(12, rd16(buf + 12));
  uint32_t seen = 0;
  // Every record starts with a 16-bit type and a 16-bit size, and the size counts those four bytes
  // too.
  for (uint32_t at = RNH_COMP_IPC_HDR_LEN; at < len;) {
    if (at + 4 > len) return EINVAL;
    const uint16_t type = rd16(buf + at), size = rd16(buf + at + 2);
    // The minimum of 8 guarantees that the loop advances and that a value's first word lies inside
    // the record; the multiple of 4 keeps the next record on a word boundary.
    if (size < 8 || (size & 3) != 0 || at + size > len) return EINVAL;
    // Bounds the shift below, which keeps one bit of seen for each type.
    if (type >= 16) return EINVAL;
    if (seen & (1u << type)) return EEXIST;
    seen |= 1u << type;
    uint8_t *v = buf + at + 4;
    switch (type) {
      case kCompNhs:
      case kCompDerived: {
        const uint16_t count = rd16(v);
        // Checked before any list word is touched: a count of 3 needs 4 + 12 bytes of value, so a
        // size of at least 20.
        if (4 + 4u * count > size - 4u) return EINVAL;
        b.u16(at + 4, count);
        for (uint32_t i = 0; i < count; i++) b.u32(at + 8 + 4 * i, rd32(v + 4 + 4 * i));
        break;
      }
      case kCompFunc:
      case kCompParam2: b.u16(at + 4, rd16(v)); break;
      default: return EINVAL;
    }
    // The record's head is converted last, from the locals read above; at moves on by the
    // host-order size, not by what the buffer now holds.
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
  // Must run after comp_to_wire: the reads assume big-endian fields, and the list loop trusts the
  // counts checked there.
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
    // Sizes below 8 have been refused by comp_to_wire, so this step cannot stall the loop.
    at += size;
  }
}


// ---- unicast and unicast-like next hops ----

constexpr uint16_t kIrbPortType = 80;
constexpr uint8_t kAfIso = 7;
constexpr uint32_t kAddrMax = 32;  // address bytes the message carries
// 32 bytes are 256 bits, so an address of exactly 32 bytes and a longer one that was cut report
// the same length.
constexpr uint16_t kAddrBitsCut = 256;
// The encapsulations circuit_number can read a circuit from; with others the message carries 0.
constexpr uint8_t kEncapCircuit = 1, kEncapFrameRelay = 2;
constexpr uint32_t kIflPointToPoint = 0x10;
constexpr uint8_t kTagStack = 0x02;  // label-area byte 12: the stack follows
// Eight entries of 8 bytes from 340 end at 404, just where the address length is written. Their
// sources are 6-byte groups from byte 28 of the tag area.
constexpr uint32_t kStackAt = 340, kStackEntries = 8, kTagGroups = 28;

bool is_irb(const ifd_t *ifd) { return ifd != nullptr && ifd->ifd_porttype == kIrbPortType; }

// The device data of the unit a next hop leaves by: a bundle member's
// device has none; an integrated routing and bridging unit takes that of
// the unit below it, in its bridge domain unless that unit forwards in its
// default one.
const uint8_t *media_data(const rnh_t *nh, ifl_t *ifl, uint16_t *len) {
  *len = 0;
  // Null is an ordinary answer throughout this function; rt_msg_nh_internal then sends the next
  // hop without device data.
  ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
  if (ifd == nullptr) return nullptr;
  if (!is_irb(ifd)) {
    if (ifd->ifd_bundle != nullptr || ifd->ifd_nh_data == nullptr) return nullptr;
    return ifd->ifd_nh_data(ifl, len, nullptr);
  }
  // The unit below is found through the next hop's own sub-index, so an integrated unit's next hop
  // with a zero or stale index gets no device data.
  ifl_t *under = nh->rnh_sub_iflindex != 0 ? ifl_lookup_index(nh->rnh_sub_iflindex) : nullptr;
  if (under == nullptr || under->ifl_dev == nullptr || under->ifl_dev->ifd_nh_data == nullptr) return nullptr;
  struct bridge_domain *bd = nullptr;
  const struct vpls_iff_aux *aux = vpls_iff_aux_table(under->ifl_index);
  // The domain is that of the integrated unit ifl, not of the unit below it. With no auxiliary
  // entry, or one marked as default domain, bd stays null and the device is handed null.
  if (aux != nullptr && !aux->default_domain) bd = bd_lookup_index(static_cast<uint16_t>(ifl_bridge_domain_index(ifl)));
  return under->ifl_dev->ifd_nh_data(under, len, bd);
}

// The next hop's address: its bytes (at most 32 are sent) and its length
// in bits, 256 for an address longer than 32 bytes. An ISO socket address
// holds its address length in the byte after the family.
const uint8_t *nh_address(const rnh_t *nh, uint32_t *nbytes, uint16_t *bits) {
  *nbytes = 0;
  *bits = 0;
  // Byte 0 is the socket address's total length and byte 1 its family, so fewer than 2 bytes
  // cannot even name a family.
  const auto *sa = static_cast<const uint8_t *>(nh->rnh_addr);
  if (sa == nullptr || sa[0] < 2) return nullptr;
  uint32_t n = 0, off = 0;
  switch (sa[1]) {
    // An IPv4 address follows a 2-byte port, hence offset 4; an IPv6 one also follows the flow
    // information, hence offset 8.
    case IF_AF_INET: n = 4, off = 4; break;
    case IF_AF_INET6: n = 16, off = 8; break;
    case kAfIso:
      // The ISO length byte is itself the third byte, so it may be read only when the address has
      // three.
      if (sa[0] < 3) return nullptr;
      n = sa[2], off = 3;
      break;
    default: return nullptr;
  }
  // The full length must fit, even where only 32 bytes will be sent. An ISO address of 20 bytes
  // needs a total of at least 23 and gives 160 bits.
  if (off + n > sa[0]) return nullptr;  // a socket address shorter than its address
  *bits = n > kAddrMax ? kAddrBitsCut : static_cast<uint16_t>(8 * n);
  *nbytes = n > kAddrMax ? kAddrMax : n;
  // Points into the next hop's own socket address; the caller copies nbytes from it and must not
  // keep it.
  return sa + off;
}

// The circuit a rewrite names: bits 16..28 of its first word on a
// circuit encapsulation; the DLCI of a frame-relay address of 2, 3 or 4
// bytes, or the number of the circuit on that channel when the device
// keeps a channel table.
uint16_t circuit_number(ifl_t *ifl, const uint8_t *rw, int rlen) {
  // A point-to-point unit reports no circuit, whatever its rewrite holds.
  if (ifl == nullptr || rw == nullptr || rlen <= 0 || (ifl->ifl_status & kIflPointToPoint)) return 0;
  if (ifl->ifl_encap == kEncapCircuit) {
    if (rlen < 4) return 0;
    const uint32_t w = uint32_t{rw[0]} << 24 | uint32_t{rw[1]} << 16 | uint32_t{rw[2]} << 8 | rw[3];
    // A rewrite starting 20 64 00 00 gives 0x2064 after the shift, and the mask drops the top
    // three bits to leave 100.
    return static_cast<uint16_t>(w >> 16 & 0x1FFF);
  }
  if (ifl->ifl_encap != kEncapFrameRelay) return 0;
  // Bytes beyond the rewrite's length read as zero instead of being fetched, so the cases below
  // can use all four names.
  const uint32_t b0 = rw[0], b1 = rlen > 1 ? rw[1] : 0, b2 = rlen > 2 ? rw[2] : 0, b3 = rlen > 3 ? rw[3] : 0;
  uint32_t dlci;
  switch (rlen) {
    // Six high bits from the first byte and four low ones from the second: 18 41 gives 6 << 4 | 4,
    // DLCI 100. The low bits that are shifted out are not part of the number.
    case 2: dlci = (b0 >> 2) << 4 | b1 >> 4; break;
    // Here 6, 4 and 6 bits make a 16-bit number.
    case 3: dlci = (b0 >> 2) << 10 | (b1 >> 4) << 6 | b2 >> 2; break;
    // Here 6, 4, 7 and 6 bits make a 23-bit number; the third byte gives up only its lowest bit.
    case 4: dlci = (b0 >> 2) << 17 | (b1 >> 4) << 13 | (b2 >> 1) << 6 | b3 >> 2; break;
    default: return 0;
  }
  if (ifl->ifl_dev == nullptr || ifl->ifl_dev->ifc == nullptr) return static_cast<uint16_t>(dlci);
  const struct ifvc *vc = fr_ifvc_get_from_channel(ifl, dlci, 0);
  // With a channel table the DLCI is only a key: the circuit's own number is sent, and a DLCI not
  // found there gives 0.
  return vc != nullptr ? static_cast<uint16_t>(vc->ifvc_num) : 0;
}

// The unit index the engines file the next hop under: a bundle's next
// hops for an integrated routing and bridging family go under that unit.
uint32_t message_ifl_index(const rnh_t *nh, ifl_t *ifl) {
  if (ifl == nullptr) return 0;
  // The unit of the next hop's family record can differ from ifl, the unit it leaves by; the two
  // matter together only for bundles.
  const ifl_t *rec = nh->rnh_iff != nullptr ? nh->rnh_iff->iff_ifl : nullptr;
  const bool bundle = is_aggregate_ifl(ifl) || (ifl->ifl_dev != nullptr && ifl->ifl_dev->ifd_bundle != nullptr);
  if (bundle && rec != nullptr && is_irb(rec->ifl_dev)) return rec->ifl_index;
  return ifl->ifl_index;
}

void put_label_stack(const body &b, const uint8_t *tag) {
  // All eight groups are copied, used or not, so the tag area must be readable for 28 + 48 bytes.
  // Group 1 is read at byte 34 and written at 348; the last two bytes of each message entry stay
  // zero.
  for (uint32_t i = 0; i < kStackEntries; i++) {
    const uint8_t *g = tag + kTagGroups + 6 * i;
    b.u32(kStackAt + 8 * i, rd32(g));
    b.u8(kStackAt + 8 * i + 4, g[4]);
    b.u8(kStackAt + 8 * i + 5, g[5]);
  }
}

void put_entries(const body &b, int n, const uint32_t *entries) {
  for (int i = 0; i < n; i++) {
    // The stride is in 32-bit words, as entries is a word pointer, and each entry must span at
    // least 16 bytes.
    const auto *e = reinterpret_cast<const uint8_t *>(entries + NH_UCAST_ENTRY_WORDS * i);
    // Sixteen entries from byte 84 end at 340, where the label stack begins; a larger
    // NH_UCAST_MAX_ENTRIES would run into it.
    const uint32_t at = 84 + 16 * static_cast<uint32_t>(i);
    b.u32(at, rd32(e));
    b.u32(at + 4, rd32(e + 4));
    b.u16(at + 8, rd16(e + 8));
    b.u16(at + 10, rd16(e + 10));
    // These four are single bytes and go out in the order they are held, unlike the swapped words
    // before them.
    b.bytes(at + 12, e + 12, 4);
  }
}

// ---- the other kinds ----

constexpr uint32_t kNameMax = 254;

// The length of a name kept in a field of `field` bytes (NUL-terminated
// when shorter), at most kNameMax.
uint32_t name_len(const char *name, uint32_t field) {
  if (name == nullptr) return 0;
  // 254 leaves room for the NUL: the crypto message sends length plus one in a single byte, at
  // most 255.
  const uint32_t max = field < kNameMax ? field : kNameMax;
  uint32_t n = 0;
  while (n < max && name[n] != '\0') n++;
  return n;
}

// A name and its NUL at off.
void put_name(const body &b, uint32_t off, const char *name, uint32_t n) {
  // n comes from name_len, so a null name arrives with n zero and is sent as an empty string. The
  // NUL is written separately because a name that fills its field has none; the body needs n + 1
  // bytes from off.
  b.bytes(off, name, n);
  b.u8(off + n, 0);
}

// Index 0 stands for no next hop in the member and target fields.
uint32_t index_of(const rnh_t *nh) { return nh != nullptr ? nh->rnh_index : 0; }

constexpr uint32_t kMcastLen = 148;
constexpr uint8_t kMnhStandby = MNH_FLAGS_STANDBY;
// The class table takes 256 fixed slots, so member indexes begin at 8 + 1024, byte 1032, however
// few members there are.
constexpr uint32_t kIdxdHead = 8, kIdxdSlots = 256;
// The name field starts at byte 9 and its 128 bytes end at 137, ahead of the member indexes at
// 140.
constexpr uint32_t kSampleHead = 140, kSampleName = 128;
// Policer entries of 8 bytes start at byte 8, so eight of them fit ahead of the member list at 72.
constexpr uint32_t kFloodHead = 72;
constexpr uint32_t kL2Head = 4, kL2Query = 8;

int flood(struct pfe_peer *peer, int subtype, rnh_t *nh) {
  auto *f = reinterpret_cast<struct rnh_flood *>(nh);
  if (bd_kern_log)
    kern_log(LOG_DEBUG, "Flooding NH %u, num-components %u, component_list %p\n", nh->rnh_index, f->rnhf_count,
             static_cast<void *>(f->rnhf_members));
  // A flood next hop without a component list is not an error: nothing is sent and the caller sees
  // 0.
  if (f->rnhf_members == nullptr) return 0;
  const uint32_t n = f->rnhf_count;
  body b;
  if (int e = build(peer, subtype, kFloodHead + 4 * n, &b); e != 0 || b.p == nullptr) return e;
  b.u32(0, nh->rnh_index);
  b.u16(4, n);
  b.u16(6, nh->rnh_data_b);
  for (uint32_t i = 0; i < RNH_FLOOD_POLICERS; i++) {
    const struct rnh_flood_policer &s = f->rnhf_policers[i];
    b.u32(8 + 8 * i, s.rfp_value);
    b.u8(12 + 8 * i, s.rfp_a);
    b.u8(13 + 8 * i, s.rfp_b);
  }
  for (uint32_t i = 0; i < n; i++) b.u32(kFloodHead + 4 * i, f->rnhf_members[i]);
  return send(peer, b);
}


}  // namespace

extern "C" {

// One label entry of a stack: the label in the top 20 bits, then the
// traffic class, the bottom-of-stack bit and the TTL.
uint32_t nh_gen_tag_label(uint32_t label, uint32_t exp, uint32_t s, uint32_t ttl) {
  // Each argument is masked before it is shifted, so an oversized one cannot spill into its
  // neighbour. Label 100, class 5, bottom bit 1 and TTL 64 give 0x64B40.
  return (label & 0xfffff) << 12 | (exp & 7) << 9 | (s & 1) << 8 | (ttl & 0xff);
}

int rt_msg_send_comp_nh(struct pfe_peer *peer, int op, rnh_t *nh) {
  static const char kWho[] = "rt_msg_send_comp_nh";
  if (nh == nullptr || nh->rnh_type != RNH_COMPOSITE) return EINVAL;
  // Asked before the body is sized and filled, so a peer that does not want the message costs no
  // more than this call.
  if (!peer_need_send(peer, NH_IPC_TYPE, NH_IPC_COMPOSITE, 255, 0, 0)) return 0;
  uint32_t len = 0;
  // The composite layer is called twice: with a null buffer to learn the length, then with the
  // body of that length to fill it.
  int error = rnh_comp_prep_ipc(op, nh, nullptr, &len);
  body b;
  if (error == 0) error = build(peer, NH_IPC_COMPOSITE, len, &b);
  if (error == 0 && b.p != nullptr) {
    error = rnh_comp_prep_ipc(op, nh, b.p, &len);
    if (error == 0) error = comp_to_wire(b.p, len);
    if (error != 0) {
      // A body that failed to fill or convert never reaches send, so it has to be released here.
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

// The subtype is the index into the table: 11 gives "DELETE NEXTHOP". Null entries hold the places
// of numbers without a name, and removing one would shift every name after it.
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
  // The bound is the table's last index and must grow with it. Gaps and out-of-range numbers both
  // give "Undefined", so the result can always be printed.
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

// State_flags, value and the multicast mark are passed as the caller holds them; indirect_nh
// reduces them to wire form, identically for add and change.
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
  // n may be smaller than the list, in which case only its first n members are sent; a larger one
  // would read past the members.
  if (n > list->rnhl_nhops) return EINVAL;
  body b;
  if (int e = unilist_head(peer, index, n, nh->rnh_pfe_flags, &b); e != 0 || b.p == nullptr) return e;
  for (uint32_t i = 0; i < n; i++) {
    const struct rnhlist_member &m = list->rnhl_members[i];
    // An empty slot is sent with index 0 and keeps its weight, so later members hold their
    // positions.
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
  // The weight is the first word and the balance the second, matching rt_msg_add_unilist_nh above,
  // although the parameters come the other way round. This form sends zero flags.
  put_members(b, 12, n, {members, weights, balances});
  return send(peer, b);
}

int rt_msg_add_aggregate_nh(struct pfe_peer *peer, uint32_t index, uint16_t n, uint32_t ifl_index, uint8_t proto,
                            const uint32_t *children, const uint16_t *balances, const uint16_t *weights) {
  // Aggregates put the balance first and the weight second, the reverse of the unilist order;
  // swapping them would still compile, as both are uint16_t arrays.
  return aggregate(peer, NH_IPC_AGG_ADD, index, n, ifl_index, proto, {children, balances, weights});
}
int rt_msg_change_aggregate_nh(struct pfe_peer *peer, uint32_t index, uint16_t n, uint32_t ifl_index,
                               uint8_t proto, const uint32_t *children, const uint16_t *balances,
                               const uint16_t *weights) {
  return aggregate(peer, NH_IPC_AGG_CHANGE, index, n, ifl_index, proto, {children, balances, weights});
}

int rt_msg_delete_agg_nh(struct pfe_peer *peer, uint32_t index, uint16_t n, const uint32_t *children) {
  body b;
  // Only indexes follow, at 4 bytes each from byte 8: three children make 20 bytes. It leaves
  // through send, not send_acked as the plain next-hop delete does.
  if (int e = build(peer, NH_IPC_AGG_DELETE, 8 + 4u * n, &b); e != 0 || b.p == nullptr) return e;
  b.u32(0, index);
  b.u16(4, n);
  for (uint32_t i = 0; i < n; i++) b.u32(8 + 4 * i, children[i]);
  return send(peer, b);
}

bool rt_pfe_can_send_num_ifls(uint32_t count) {
  // The first test also protects the second: it bounds count before 4 * count + 8 is worked out
  // and narrowed to int. A count of 100 asks about 408 bytes.
  return count <= PFE_MAX_IPC_SEND / 4 && pfe_ipc_sz_ok_to_send(static_cast<int>(4 * count + kIflListHead));
}

// The unnamed next hop is not used; everything sent comes from the list and its type. The list
// must hold ifle_count members.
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

// The prefix follows its length directly at byte 6, whereas the hold answer below carries a second
// index and starts its prefix at byte 12.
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
  // A null hold is allowed and sent as index 0.
  b.u32(4, hold != nullptr ? hold->rnh_index : 0);
  b.u16(10, rt->rt_plen);
  b.bytes(12, rt->rt_prefix, p);
  return send(peer, b);
}

int rt_msg_nh_internal(struct pfe_peer *peer, int subtype, uint8_t proto, int rlen, const void *rewrite, rnh_t *nh,
                       uint8_t type, ifl_t *ifl, const uint32_t *labels, int nlabels, uint32_t xflags,
                       uint32_t group, int n, const uint32_t *entries, uint8_t last) {
  // Counts and their arrays are checked together before anything is read. Labels are written from
  // byte 0 and the address starts at 12, so the body has room for three of them.
  if (nh == nullptr || n < 0 || n > NH_UCAST_MAX_ENTRIES || (n > 0 && entries == nullptr) || nlabels < 0 ||
      nlabels > NH_UCAST_MAX_LABELS || (nlabels > 0 && labels == nullptr) || rlen < 0 ||
      (rlen > 0 && rewrite == nullptr))
    return EINVAL;
  uint8_t cookie[4] = {};
  const uint32_t k = ifl != nullptr && if_pfe_need_cookie_fr(ifl) ? sizeof cookie : 0;
  // The cookie is kept in the byte order if_pfe_getrewrite returns it in; it is sent as bytes, not
  // as a swapped word.
  if (k != 0) {
    const uint32_t w = if_pfe_getrewrite(ifl, 0);
    memcpy(cookie, &w, sizeof cookie);
  }
  uint16_t mlen = 0;
  const uint8_t *media = media_data(nh, ifl, &mlen);
  // The device may have set a length and still returned nothing; clearing it keeps the tail's size
  // and its later copy in step.
  if (media == nullptr) mlen = 0;
  // The tail is cookie, device data and rewrite in that order. With 4, 14 and 14 bytes it is 32
  // long, and byte 411 says 18, which is where the rewrite starts.
  const uint32_t r = static_cast<uint32_t>(rlen), tail = k + mlen + r;
  // The tail's length travels in one byte.
  if (tail > 0xFF) return EINVAL;
  body b;
  if (int e = build(peer, subtype, NH_UCAST_LEN + tail, &b); e != 0 || b.p == nullptr) return e;
  // Null for a next hop without a valid tag; the tag-derived fields below then stay zero.
  const uint8_t *tag = rnh_has_valid_tag(nh) ? rnh_get_tag(nh) : nullptr;
  for (int i = 0; i < nlabels; i++) b.u32(4 * i, labels[i]);
  uint32_t nbytes;
  uint16_t bits;
  // Without a usable address both the bytes and the bit length at 404 stay zero.
  if (const uint8_t *addr = nh_address(nh, &nbytes, &bits)) {
    b.bytes(12, addr, nbytes);
    b.u16(404, bits);
  }
  // The first word of the first entry takes the place of the next hop's own index, except on a
  // container unit or when there are no entries.
  b.u32(44, n > 0 && !is_container_ifl(ifl) ? entries[0] : nh->rnh_index);
  // The caller's group is sent only for a next hop with neither a valid tag nor a bridge
  // component; otherwise the next hop's own word fills this field.
  b.u32(48, tag != nullptr || rnh_has_bridge_comp(nh) ? nh->rnh_data_c : group);
  b.u32(52, message_ifl_index(nh, ifl));
  b.u32(56, nh->rnh_sub_iflindex);
  b.u16(60, circuit_number(ifl, static_cast<const uint8_t *>(rewrite), rlen));
  b.u16(62, nh->rnh_pfe_flags | xflags);
  b.u16(64, nh->rnh_data_a);
  b.u16(68, n);
  b.u16(70, nh->rnh_data_b);
  b.u32(80, nh->rnh_data_d);
  if (tag != nullptr) {
    b.u16(66, rd32(tag + 24) & 0xFFFF);
    b.u32(72, rd32(tag + 16));
    b.u32(76, rd32(tag + 20));
    // Unless the tag says that a stack follows, its groups are not read and bytes 340 to 403 stay
    // zero.
    if (tag[12] & kTagStack) put_label_stack(b, tag);
  }
  // Sent whether or not the tag is valid, so rnh_get_tag must give a readable area for any next
  // hop that comes here.
  b.u8(410, rnh_get_tag(nh)[3]);
  put_entries(b, n, entries);
  b.u8(406, type);
  b.u8(407, proto);
  b.u8(408, tail);
  b.u8(409, nlabels);
  b.u8(411, k + mlen);
  b.u8(412, last);
  // The three copies must keep the order and offsets that bytes 408 and 411 describe.
  b.bytes(NH_UCAST_TAIL, cookie, k);
  b.bytes(NH_UCAST_TAIL + k, media, mlen);
  b.bytes(NH_UCAST_TAIL + k + mlen, rewrite, r);
  return send(peer, b);
}

// Sends neither labels nor a rewrite, and the type is the caller's choice; the layer-2 calls below
// take it from the next hop instead.
int rt_msg_add_nh(struct pfe_peer *peer, uint8_t proto, rnh_t *nh, uint8_t type, ifl_t *ifl, int n,
                  const uint32_t *entries) {
  return rt_msg_nh_internal(peer, NH_IPC_ADD, proto, 0, nullptr, nh, type, ifl, nullptr, 0, 0, 0, n, entries, 0);
}
int rt_msg_change_nh(struct pfe_peer *peer, uint8_t proto, rnh_t *nh, uint8_t type, ifl_t *ifl, int n,
                     const uint32_t *entries) {
  return rt_msg_nh_internal(peer, NH_IPC_CHANGE, proto, 0, nullptr, nh, type, ifl, nullptr, 0, 0, 0, n, entries, 0);
}
int rt_msg_add_l2_nh(struct pfe_peer *peer, uint8_t proto, int rlen, const void *rewrite, rnh_t *nh, ifl_t *ifl,
                     const uint32_t *labels, int nlabels, uint32_t flags, int n, const uint32_t *entries) {
  // Needed although rt_msg_nh_internal makes the same test: nh->rnh_type is read for the argument
  // list before that call begins.
  if (nh == nullptr) return EINVAL;
  return rt_msg_nh_internal(peer, NH_IPC_ADD, proto, rlen, rewrite, nh, nh->rnh_type, ifl, labels, nlabels, flags, 0, n,
                      entries, 0);
}
// The last argument reaches byte 412; the other wrappers send 0 there.
int rt_msg_change_l2_nh(struct pfe_peer *peer, uint8_t proto, int rlen, const void *rewrite, rnh_t *nh, ifl_t *ifl,
                        const uint32_t *labels, int nlabels, uint32_t flags, int n, const uint32_t *entries,
                        uint8_t last) {
  if (nh == nullptr) return EINVAL;
  return rt_msg_nh_internal(peer, NH_IPC_CHANGE, proto, rlen, rewrite, nh, nh->rnh_type, ifl, labels, nlabels, flags, 0,
                      n, entries, last);
}
int rt_msg_add_mgroup_nh(struct pfe_peer *peer, rnh_t *nh, ifl_t *ifl, uint32_t group) {
  if (nh == nullptr) return EINVAL;
  // With no entries given, byte 44 carries the next hop's own index, and group is passed on for
  // byte 48.
  return rt_msg_nh_internal(peer, NH_IPC_ADD, 2, 0, nullptr, nh, nh->rnh_type, ifl, nullptr, 0, 0, group, 0, nullptr, 0);
}
int rt_msg_change_mgroup_nh(struct pfe_peer *peer, rnh_t *nh, ifl_t *ifl, uint32_t group) {
  if (nh == nullptr) return EINVAL;
  return rt_msg_nh_internal(peer, NH_IPC_CHANGE, 2, 0, nullptr, nh, nh->rnh_type, ifl, nullptr, 0, 0, group, 0, nullptr,
                      0);
}

int rt_msg_add_mcast_nh(struct pfe_peer *peer, int op, rnh_t *nh, uint8_t proto) {
  if (nh == nullptr) return EINVAL;
  const struct mnh *m = rnh_to_mnh(nh);
  body b;
  // Any op other than 1 is sent as a change.
  if (int e = build(peer, op == 1 ? NH_IPC_MCAST_ADD : NH_IPC_MCAST_CHANGE, kMcastLen, &b); e != 0 || b.p == nullptr)
    return e;
  // Children beyond the limit are left out, and byte 140 gives the number actually written. From
  // byte 4 up to the protocol at 132 there is room for 32 indexes; unused ones stay zero.
  const uint32_t n = m->mnh_nchildren < MAX_MNH_CHILDREN ? m->mnh_nchildren : MAX_MNH_CHILDREN;
  b.u32(0, nh->rnh_index);
  for (uint32_t i = 0; i < n; i++) b.u32(4 + 4 * i, index_of(m->mnh_children[i]));
  b.u16(132, proto);
  const struct iflist *list = m->mnh_iflist;
  // Set only when the unit list has a forwarding record with a nonzero count; a missing list gives
  // 0 here and index 0 after it.
  b.u16(134, list != nullptr && list->ifle_fwd != nullptr && list->ifle_fwd->iff_count != 0 ? 1 : 0);
  b.u16(136, list != nullptr ? list->ifle_index : 0);
  b.u32(140, n);
  b.u8(144, (m->mnh_flags & kMnhStandby) && !replication_active() ? 1 : 0);
  return send(peer, b);
}

int rt_msg_add_resolve_nh(struct pfe_peer *peer, uint8_t proto, rtentry_t *rt, rnh_t *nh) {
  if (rt == nullptr || nh == nullptr) return EINVAL;
  const auto *r = reinterpret_cast<const struct rnh_resolve *>(nh);
  // The body is sized for the padded prefix, but only the real prefix bytes are copied below, so
  // the padding stays zero.
  const uint32_t p = rt_pfe::round4(prefix_bytes(rt->rt_plen));
  body b;
  if (int e = build(peer, NH_IPC_RESOLVE_ADD, 16 + p, &b); e != 0 || b.p == nullptr) return e;
  const ifl_t *ifl = nh->rnh_iff != nullptr ? nh->rnh_iff->iff_ifl : nullptr;
  b.u32(0, nh->rnh_index);
  b.u32(4, ifl != nullptr ? ifl->ifl_index : 0);
  b.u16(8, r->rnhr_params.rtrp_host_plen);
  b.u16(10, rt->rt_plen);
  b.u16(12, nh->rnh_data_a);
  b.u8(14, proto);
  b.bytes(16, rt->rt_prefix, prefix_bytes(rt->rt_plen));
  return send(peer, b);
}

int rt_msg_add_idxd_nh(struct pfe_peer *peer, uint32_t index, unsigned n, rnh_t *nh) {
  if (nh == nullptr) return EINVAL;
  const auto *x = reinterpret_cast<const struct rnhidxd *>(nh);
  // Two limits apply: what the arrays can hold and what this next hop has in use.
  if (n > RNHI_MAX_MEMBERS || n > x->rnhi_count) return EINVAL;
  body b;
  // The whole class table is sent even for a few members: n of 2 makes 1040 bytes, with indexes at
  // 1032 and 1036 and class slots 2 to 255 zero.
  if (int e = build(peer, NH_IPC_IDXD_ADD, kIdxdHead + 4 * kIdxdSlots + 4 * n, &b); e != 0 || b.p == nullptr)
    return e;
  b.u32(0, index);
  b.u16(4, n);
  b.u8(6, kListByte);
  b.u8(7, nh->rnh_req_info);
  for (uint32_t i = 0; i < n; i++) {
    b.u32(kIdxdHead + 4 * i, x->rnhi_class[i]);
    b.u32(kIdxdHead + 4 * kIdxdSlots + 4 * i, index_of(x->rnhi_members[i]));
  }
  return send(peer, b);
}

int rt_msg_add_crypto_nh(struct pfe_peer *peer, uint32_t index, rnh_t *nh) {
  if (nh == nullptr) return EINVAL;
  const char *name = rnh_crypto_name(nh);
  const uint32_t l = name_len(name, kNameMax);
  body b;
  if (int e = build(peer, NH_IPC_CRYPTO_ADD, 12 + l + 1, &b); e != 0 || b.p == nullptr) return e;
  b.u32(0, index);
  b.u32(4, index_of(rnh_crypto_private_nh(nh)));
  // The count includes the NUL: a name of 5 characters sends 6, in a message of 18 bytes.
  b.u8(8, l + 1);
  put_name(b, 12, name, l);
  return send(peer, b);
}

int rt_msg_add_sample_nh(struct pfe_peer *peer, uint32_t index, unsigned n, rnh_t *nh) {
  if (nh == nullptr) return EINVAL;
  const auto *s = reinterpret_cast<const struct rnh_sample *>(nh);
  // n may pick a leading part of the members, but never more than the next hop holds.
  if (n > RNHS_MAX_MEMBERS || n > s->rnhs_count) return EINVAL;
  body b;
  if (int e = build(peer, NH_IPC_SAMPLE_ADD, kSampleHead + 4 * n, &b); e != 0 || b.p == nullptr) return e;
  b.u32(0, index);
  b.u16(4, n);
  b.u8(6, rt_pfe_af_to_proto(nh->rnh_af));
  b.u8(8, s->rnhs_kind);
  // Copied as far as its NUL, the rest of the field zero.
  for (uint32_t i = 0; i < kSampleName && s->rnhs_name[i] != '\0'; i++) b.u8(9 + i, s->rnhs_name[i]);
  for (uint32_t i = 0; i < n; i++) b.u32(kSampleHead + 4 * i, index_of(s->rnhs_members[i]));
  return send(peer, b);
}

int rt_msg_send_flood_nh(struct pfe_peer *peer, int op, rnh_t *nh) {
  // Other operations are accepted and ignored, even with a null next hop, since this test comes
  // first.
  if (op != 1 && op != 2) return 0;
  if (nh == nullptr) return EINVAL;
  return flood(peer, op == 1 ? NH_IPC_FLOOD_ADD : NH_IPC_FLOOD_CHANGE, nh);
}

int rt_msg_send_service_nh(struct pfe_peer *peer, uint8_t proto, int, rnh_t *nh) {
  if (nh == nullptr) return EINVAL;
  const auto *s = reinterpret_cast<const struct rnh_service *>(nh);
  // Limited by the key's own field, as a name that fills it carries no NUL. No length byte is
  // sent; the NUL added by put_name ends the name.
  const uint32_t l = name_len(s->rs_key.rsk_name, sizeof s->rs_key.rsk_name);
  body b;
  if (int e = build(peer, NH_IPC_SERVICE_ADD, 16 + l + 1, &b); e != 0 || b.p == nullptr) return e;
  b.u32(0, nh->rnh_index);
  b.u32(4, index_of(s->rs_fwd));
  b.u32(8, s->rs_cookie);
  b.u8(12, proto);
  b.u8(13, s->rs_key.rsk_kind);
  b.u8(14, s->rs_key.rsk_keybyte);
  put_name(b, 16, s->rs_key.rsk_name, l);
  return send(peer, b);
}

int rt_msg_send_l2addr_nhmsg(struct pfe_peer *peer, const struct rt_l2addr_query *queries, unsigned count,
                             unsigned *sent) {
  // Cleared before any check, so every failure leaves it at 0.
  if (sent != nullptr) *sent = 0;
  if (peer == nullptr || (count != 0 && queries == nullptr)) return EINVAL;
  // The whole list is checked before packing, so a bad query near the end fails the call even if
  // it would not have fitted this message.
  for (unsigned i = 0; i < count; i++)
    if (queries[i].q_len != 0 && queries[i].q_data == nullptr) return EINVAL;
  const uint32_t max = static_cast<uint32_t>(pfe_ipc_max_size());
  uint32_t len = kL2Head;
  unsigned packed = 0;
  while (packed < count) {
    const uint32_t size = kL2Query + rt_pfe::round4(queries[packed].q_len);
    // The message must stay below the limit, not reach it. With 6-byte addresses each query takes
    // 8 + 8 bytes, so a limit of 64 admits three (4 + 48 = 52). The caller sends the rest from
    // *sent onwards.
    if (len + size >= max) break;
    len += size;
    packed++;
  }
  body b;
  if (int e = build(peer, NH_IPC_L2ADDR_REQ, len, &b); e != 0 || b.p == nullptr) return e;
  b.u16(0, packed);
  uint32_t at = kL2Head;
  for (unsigned i = 0; i < packed; i++) {
    const struct rt_l2addr_query &q = queries[i];
    b.u32(at, q.q_word);
    b.u16(at + 4, q.q_len);
    b.u8(at + 6, q.q_byte);
    b.bytes(at + kL2Query, q.q_data, q.q_data != nullptr ? q.q_len : 0);
    // Must advance exactly as the sizing loop counted, or the queries would no longer match the
    // length that was built.
    at += kL2Query + rt_pfe::round4(q.q_len);
  }
  const int error = send(peer, b);
  // Set only after a successful send. When build gives no body the call returned 0 earlier with
  // *sent still 0, so a caller that loops must not take a zero result as progress.
  if (error == 0 && sent != nullptr) *sent = packed;
  return error;
}

uint32_t rt_pfe_nh_sub_iflindex(const rnh_t *nh) { return nh != nullptr ? nh->rnh_sub_iflindex : 0; }

}  // extern "C"
