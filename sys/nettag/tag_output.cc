// MPLS output. A labelled next hop's output applies its label operation
// (push, swap, pop or none) with the EXP and TTL rules of its record,
// checks the MTU, fragments IP payloads that do not fit and puts the link
// header of the outgoing unit in front before handing the packet to the
// device. Raw IP and UDP sockets send through tag_raw_output with a label
// list of their own.

#include "nettag/tag_output.h"
#include "nettag/tag_nh.h"
#include "nettag/tag_raw.h"
#include "nettag/tag_var.h"

#include "machine/in_cksum.h"
#include "net/if_ether.h"
#include "net/if_ml.h"
#include "net/if_mlsubr.h"
#include "net/if_pppoe.h"
#include "net/if_spppsubr.h"
#include "net/if_stats.h"
#include "net/if_tree.h"
#include "net/if_vlan.h"
#include "net/if_var.h"
#include "net/nh_rusage.h"
#include "net/raw_if.h"
#include "netinet/if_arp.h"
#include "netinet/in_dfw.h"
#include "netinet/ip_fragment.h"
#include "netinet/ip_icmp.h"
#include "netinet6/ip6_var.h"
#include "netinet6/nd6.h"
#include "netpfe/if_ae.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

constexpr uint8_t kAfInet = 2, kAfInet6 = 28, kAfVpls = 50;
constexpr int kTagL3Offset = 34;  // VPLS: offset of the IP header inside the payload
constexpr uint16_t kPortLspPing = 3503;
constexpr uint16_t kEtherMpls = 0x8847;
constexpr uint8_t kMediaEther = 3, kMediaFddi = 4, kMediaAtm = 9, kMediaLt = 24, kMediaPppoe = 26;
constexpr uint16_t kKindIrb = 80;
// Matched against the device's ifd_encap, whereas kEncapLtEther is matched against the unit's
// ifl_encap. The values 49 and 50 appear in both lists without clashing.
constexpr uint8_t kEncapFrameRelay[] = {5, 10, 28, 48, 49, 50, 65, 66, 67};
constexpr uint8_t kEncapLtEther[] = {14, 27, 39, 45, 46, 49, 50, 57};
constexpr uint8_t kEncapPpp[] = {4, 9, 27};
constexpr uint8_t kEncapCisco[] = {6, 15, 29};
constexpr uint64_t kIffDown = 0x4;
constexpr uint32_t kDfwAccept = 0, kDfwTaken = 2;
constexpr int kIcmpTimex = 11, kIcmpUnreach = 3, kIcmpNeedFrag = 4;
constexpr int kMaxRawWords = 3;

// The device's media type. An Ethernet device attached by its driver
// records its media in the media class alone.
uint8_t media_of(const ifd_t *ifd) {
  if (ifd->ifd_media_type != 0) return ifd->ifd_media_type;
  return ifd->ifd_media.ifm_class == kMediaEther ? kMediaEther : 0;
}

template <size_t N>
bool one_of(uint8_t v, const uint8_t (&set)[N]) {
  for (uint8_t s : set)
    if (s == v) return true;
  return false;
}

void debug_log(const char *fmt, auto... args) {
  if (tag_debug) kern_log(LOG_DEBUG, fmt, args...);
}

uint32_t get32(const uint8_t *p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }
void put32(uint8_t *p, uint32_t v) {
  p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
}
void put16(uint8_t *p, uint16_t v) { p[0] = uint8_t(v >> 8), p[1] = uint8_t(v); }

// Builds one label stack entry: label in the top 20 bits, then EXP, bottom-of-stack bit and TTL.
// Label 16 with EXP 5, the bottom bit and TTL 64 gives 0x10b40.
constexpr uint32_t entry(uint32_t label, uint32_t exp, bool s, uint32_t ttl) {
  return (label & 0xfffff) << 12 | (exp & 7) << 9 | (s ? 0x100u : 0u) | (ttl & 0xff);
}
uint32_t exp_of(uint32_t e) { return e >> 9 & 7; }
uint32_t ttl_of(uint32_t e) { return e & 0xff; }

ifl_t *unit_of(const rnh_t *rnh) { return rnh->rnh_iff != nullptr ? rnh->rnh_iff->iff_ifl : nullptr; }

// The layer-3 offset a VPLS sender left on the packet, else 0.
uint32_t l3_offset(struct mbuf *m, int type) {
  struct m_tag *t = m_tag_locate(m, 0, type, nullptr);
  // The value lies directly behind the tag header. A tag with fewer than four bytes of data counts
  // as no offset.
  if (t == nullptr || t->mt_len < 4) return 0;
  uint32_t v;
  memcpy(&v, t + 1, 4);
  return v;
}

// Makes `len` bytes contiguous; false with the packet gone (counted).
bool contiguous(struct mbuf **mp, int len) {
  if ((*mp)->m_len >= len) return true;
  if ((*mp)->m_pkthdr.len < len) {
    tag_drop(*mp, nullptr);
    *mp = nullptr;
    return false;
  }
  // m_pullup frees the packet when it fails, so only the count is left to do. When it succeeds the
  // data may have moved, and pointers taken earlier into the packet must be derived again.
  if ((*mp = m_pullup(*mp, len)) == nullptr) {
    tagstat.tgs_dropped++;
    return false;
  }
  return true;
}

// Recomputes an IPv4 header checksum in place.
void ip_resum(struct mbuf *m, int off) {
  uint8_t *ip = m->m_data + off;
  int hlen = (ip[0] & 0x0f) * 4;
  // The checksum field is itself part of the sum, so it has to be zero while the header is added
  // up. The caller must have made the whole header contiguous, options included.
  ip[10] = ip[11] = 0;
  uint32_t sum = 0;
  for (int i = 0; i + 1 < hlen; i += 2) sum += uint32_t{ip[i]} << 8 | ip[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  put16(ip + 10, static_cast<uint16_t>(~sum));
}

// The packet's TTL expired on output: an ICMP time exceeded when asked
// for, else a silent drop; the packet is consumed.
void ttl_expired(struct mbuf *m) {
  tagstat.tgs_dropped++;
  if (tag_icmpreply)
    (void)icmp_error(m, kIcmpTimex, 0, 0, 0, nullptr, 0);
  else
    m_freem(m);
}

// The address family the next hop carries, through it and its members.
int nh_family(rnh_t *rnh, uint8_t *af) {
  struct rnh_traverse_arg arg{};
  if (int error = rnh_traverse(rnh, &arg, rnh_get_af)) return error;
  *af = arg.rta_af;
  return 0;
}

const struct rnh_tag *record_of(rnh_t *rnh) { return tag_of(rnh); }

// The operation of the raw list with TAGO_RAW, else of the next hop.
uint8_t operation(rnh_t *rnh, const uint8_t *list, int flags) {
  // Byte 0 of a raw list is the operation and byte 1 the number of label words; the words follow
  // after TAG_RAW_HDRLEN bytes.
  return (flags & TAGO_RAW) && list != nullptr ? list[0] : record_of(rnh)->tagt_op;
}

// Prepends `len` bytes, in place when the first buffer has the room.
struct mbuf *prepend(struct mbuf *m, int len) { return m_prepend_room(m, len, M_NOWAIT); }

// Sends a packet with its link header on the unit's device.
int device_send(ifd_t *ifd, ifl_t *ifl, struct mbuf *m) {
  RAW_IF_OUT_IFL(m) = ifl->ifl_index;
  // The packet is consumed here as well, so callers must not touch it after this call, whatever it
  // returns.
  if (ifd->ifd_ops.output == nullptr) {
    m_freem(m);
    return ENETDOWN;
  }
  return ifd->ifd_ops.output(ifd, m);
}

}  // namespace

// Runs the inet output filter of the loopback device's first unit on a locally sent packet. 0
// means carry on, also when there is no such filter; 1 means the packet is gone.
int tag_loopback_filter(struct mbuf *m) {
  if (lodev == nullptr) return 0;
  ifl_t *lo = ifl_findnext(lodev, nullptr);
  iff_t *iff = lo != nullptr ? iff_find(lo, kAfInet) : nullptr;
  if (iff == nullptr || iff->iff_filter.iffl_u16[IFF_FILTER_OUTPUT] == 0) return 0;
  uint32_t v = IN_DFW_VERDICT(
      in_dfw_match(iff->iff_filter.iffl_u16[IFF_FILTER_OUTPUT], m, reinterpret_cast<const uint8_t *>(iff), nullptr, 0));
  if (v == kDfwAccept) return 0;
  // With the taken verdict the filter already has the packet; any other verdict but accept leaves
  // it to be freed here.
  if (v != kDfwTaken) m_freem(m);
  return 1;
}

namespace {

// Ethernet, logical tunnels in an Ethernet encapsulation, IRB and FDDI:
// the base next hop's rewrite with the MPLS type written over its own.
int send_ether_like(rnh_t *rnh, ifd_t *ifd, ifl_t *ifl, struct mbuf *m, int flags, bool mpls) {
  // The link header belongs to the IP next hop under the labelled one. An unlabelled unicast next
  // hop serves as its own base.
  rnh_t *base = tag_ipnhfind(rnh);
  if (base == nullptr) base = rnh->rnh_type == RNH_UNICAST && !rnh_has_valid_tag(rnh) ? rnh : nullptr;
  if (base == nullptr || base->rnh_type != RNH_UNICAST || base->rnh_iff == nullptr ||
      base->rnh_iff->iff_procs == nullptr || base->rnh_iff->iff_procs->getrewrite == nullptr) {
    m_freem(m);
    return EHOSTUNREACH;
  }
  void *rw = nullptr;
  int rwlen = base->rnh_iff->iff_procs->getrewrite(base, 0, &rw);
  if (rw == nullptr || rwlen <= 0) {
    m_freem(m);
    return EHOSTUNREACH;
  }
  uint8_t hdr[64];
  int len;
  int type_at;
  const ether_vlan_rec *vlan = nullptr;
  if (ifd->ifd_kind == kKindIrb) {
    // An IRB unit has no wire of its own: the header goes out through the layer-2 unit recorded on
    // the base, which must carry the VPLS family.
    uint32_t l2index = tag_nh_l2ifl(base, base);
    ifl_t *l2 = l2index != 0 ? ifl_lookup_index(l2index) : nullptr;
    if (l2 == nullptr || iff_find(l2, kAfVpls) == nullptr) {
      m_freem(m);
      return ENOENT;
    }
    m->m_pkthdr.rcvif = l2->ifl_index;
    len = rwlen;
    // The type field is the last two bytes of the header, behind any VLAN tags: offset 12 for 14
    // bytes, 16 for 18 and 20 for 22.
    type_at = len >= 22 ? 20 : len >= 18 ? 16 : 12;
  } else if (media_of(ifd) == kMediaFddi) {
    len = 21;
    type_at = 19;
  } else if (media_of(ifd) == kMediaLt) {
    len = rwlen;
    type_at = len >= 18 ? 16 : 12;
  } else {
    vlan = ether_ifl_vlan(ifl);
    bool tagged = vlan != nullptr || ether_ifl_vlan_tags(ifl) > 0;
    len = tagged ? 18 : 14;
    type_at = tagged ? 16 : 12;
    // Without a VLAN record there are no values to write into the tag of a labelled packet, so it
    // is dropped.
    if (tagged && mpls && vlan == nullptr) {
      ifd->ifd_output_drops++;
      m_freem(m);
      return ENETDOWN;
    }
  }
  if (len > rwlen || len > static_cast<int>(sizeof hdr)) {
    m_freem(m);
    return EHOSTUNREACH;
  }
  // The changes are made to a local copy, since the rewrite belongs to the base next hop, whose
  // own type must remain for unlabelled packets.
  memcpy(hdr, rw, static_cast<size_t>(len));
  if (mpls) {
    put16(hdr + type_at, kEtherMpls);
    if (vlan != nullptr && type_at == 16) {
      bool second = vlan->evr_ntags > 1;
      put16(hdr + 12, second ? vlan->evr_tpid2 : vlan->evr_tpid);
      put16(hdr + 14, second ? vlan->evr_vid2 : vlan->evr_vid);
    }
  }
  (void)flags;  // the prepend reuses room before the data whenever there is some
  if ((m = prepend(m, len)) == nullptr) return ENOBUFS;
  memcpy(m->m_data, hdr, static_cast<size_t>(len));
  // Taken before the send, because the packet may no longer exist afterwards.
  uint32_t bytes = static_cast<uint32_t>(m->m_pkthdr.len);
  int error = device_send(ifd, ifl, m);
  if (error == 0) {
    ifl_count_output(ifl, bytes, 1);
    if (ifd->ifd_agg_ops != nullptr) ae_incr_local_output_stats(ifl, bytes);
  }
  return error;
}

}  // namespace

// ---- neighbours of IRB units ------------------------------------------------

bool tag_nh_on_irb(rnh_t *base) {
  const ifl_t *ifl = base->rnh_iff != nullptr ? base->rnh_iff->iff_ifl : nullptr;
  return ifl != nullptr && ifl->ifl_dev != nullptr && ifl->ifl_dev->ifd_kind == kKindIrb;
}

// The base's family decides which layout `nh` is read with, so a labelled next hop is read like
// the neighbour under it. Passing the base twice yields the base's own unit. 0 means none is
// known.
uint32_t tag_nh_l2ifl(rnh_t *nh, rnh_t *base) {
  if (nh == nullptr || base->rnh_iff == nullptr) return 0;
  switch (base->rnh_iff->iff_af) {
    case kAfInet: return reinterpret_cast<struct arpnh *>(nh)->an_l2ifl;
    case kAfInet6: return reinterpret_cast<struct nd6nh *>(nh)->nd_l2ifl;
    default: return 0;
  }
}

void tag_nh_set_l2ifl(rnh_t *nh, rnh_t *base, uint32_t l2ifl) {
  if (base->rnh_iff == nullptr) return;
  switch (base->rnh_iff->iff_af) {
    case kAfInet: arp_set_underlying_iflindex(reinterpret_cast<struct arpnh *>(nh), l2ifl); break;
    case kAfInet6: (void)nd6_set_underlying_iflindex(reinterpret_cast<struct nd6nh *>(nh), l2ifl); break;
    default: break;
  }
}

// ---- the label step -------------------------------------------------------

uint32_t *tag_l3_offset_mtag(struct mbuf *m, int create, uint32_t value) {
  // An existing tag is returned with the value it has; `value` is used only when a tag is created.
  // Callers that want to change it write through the pointer.
  if (struct m_tag *t = m_tag_locate(m, 0, TAG_MTAG_L3_OFFSET, nullptr)) return reinterpret_cast<uint32_t *>(t + 1);
  if (!create) return nullptr;
  struct m_tag *t = m_tag_alloc(0, TAG_MTAG_L3_OFFSET, 4, M_NOWAIT);
  if (t == nullptr) return nullptr;
  auto *v = reinterpret_cast<uint32_t *>(t + 1);
  *v = value;
  t->mt_next = m->m_pkthdr.tags;
  m->m_pkthdr.tags = t;
  return v;
}

// Address compression leaves out ff 03. Protocol compression drops a leading zero byte, which only
// IP's 0x0021 has. An IP header is thus between 1 byte (21) and 4 bytes (ff 03 00 21) long, an
// MPLS one 2 or 4.
int tag_sppp_get_ppp_header(const ifl_t *ifl, uint8_t *hdr, int *len, int ip) {
  bool acfc = (ifl->ifl_status & SPPP_ACFC) != 0;
  bool pfc = ip && (ifl->ifl_status & SPPP_PFC) != 0;
  int n = 0;
  if (!acfc) hdr[n++] = 0xff, hdr[n++] = 0x03;
  if (ip) {
    if (!pfc) hdr[n++] = 0x00;
    hdr[n++] = 0x21;
  } else {
    hdr[n++] = 0x02;
    hdr[n++] = 0x81;
  }
  *len = n;
  return 0;
}

// Splits an IP packet that is too big and queues the pieces on tagfragQ instead of sending them
// here. `l3hdr` points at the IP header when labels already stand in front of it.
void tag_fragment(struct mbuf *m, rnh_t *rnh, uint32_t mtu, const uint8_t *l3hdr) {
  const uint8_t *ip = l3hdr != nullptr ? l3hdr : m->m_data;
  struct mbuf *chain = nullptr;
  if ((ip[0] >> 4) == 4) {
    // Don't-fragment is set: the sender is told the MTU by ICMP if replies are enabled, else the
    // packet just goes.
    if (ip[6] & 0x40) {
      tagstat.tgs_dropped++;
      if (tag_icmpreply)
        (void)icmp_error(m, kIcmpUnreach, kIcmpNeedFrag, mtu, 0, nullptr, 0);
      else
        m_freem(m);
      return;
    }
    if (ip_fragment(m, IP_FRAG_FORWARDING, static_cast<int>(mtu), 0, nullptr, &chain) != 0) return;
  } else if ((ip[0] >> 4) == 6) {
    if (ip6_fragment(m, 0, mtu, nullptr, 0, &chain) != 0) return;
  } else {
    tag_drop(m, nullptr);
    return;
  }
  while (chain != nullptr) {
    struct mbuf *f = chain;
    chain = f->m_nextpkt;
    f->m_nextpkt = nullptr;
    // Each fragment carries the next hop's index, not a pointer to it, while it waits in the
    // queue.
    f->m_pkthdr.nh_idx = rnh->rnh_index;
    tag_NQ(f, &tagfragQ);
  }
}

// The words of the list are complete label entries and are copied as they stand, with no EXP, TTL
// or MTU step. The first word ends up innermost and the last on top. Pops and composite next hops
// are refused.
struct mbuf *tag_attach_raw_labels(rnh_t *rnh, const uint8_t *list, struct mbuf *m, int, int *op) {
  *op = list[0];
  if (list[0] == TAG_OUTPUT_REMOVE || list[0] == TAG_OUTPUT_REMOVE_TAG || rnh->rnh_type == RNH_COMPOSITE) {
    tag_drop(m, nullptr);
    return nullptr;
  }
  // The count comes from the caller's list, so it is capped before words are read.
  int words = list[1] < kMaxRawWords ? list[1] : kMaxRawWords;
  for (int i = 0; i < words; i++) {
    if ((m = prepend(m, 4)) == nullptr) {
      tagstat.tgs_dropped++;
      return nullptr;
    }
    memcpy(m->m_data, list + TAG_RAW_HDRLEN + 4 * i, 4);
  }
  return m;
}

// Applies the record's operation to the packet. Null means the packet was consumed, by a drop, an
// ICMP reply or fragmentation. `delta` receives the bytes added or removed, and `op` may be
// changed for the steps that follow.
struct mbuf *tag_attach_labels(rnh_t *rnh, uint32_t mtu, struct mbuf *m, int flags, int *op, int check_mtu,
                               const uint8_t *l3hdr, int *delta) {
  const struct rnh_tag *t = record_of(rnh);
  uint32_t off = l3_offset(m, kTagL3Offset);
  int n = tag_label_count(t);
  uint32_t cfg_exp = t->tagt_exp & 7;
  // The high half of tagt_mode chooses between the packet's own class (zero) and the configured
  // EXP; the low half says whether the TTL is carried over.
  bool exp_from_pkt = (t->tagt_mode >> 4) == 0;
  bool no_prop = (t->tagt_mode & 0x0f) == TAGT_MODE_NO_PROPAGATE;
  *delta = 0;
  switch (*op) {
    case TAG_OUTPUT_PUSH:
    case TAG_OUTPUT_PUSH2:
    case TAG_OUTPUT_PUSH3: {
      if (l3hdr == nullptr && !contiguous(&m, static_cast<int>(off) + 20)) return nullptr;
      const uint8_t *ip = l3hdr != nullptr ? l3hdr : m->m_data + off;
      uint32_t ttl, cls = 0;
      bool clnp = false, carried_ping = false;
      switch (ip[0] >> 4) {
        case 4: {
          ttl = ip[8];
          cls = ip[1];
          // Looks for LSP ping, UDP port 3503, inside a layer-2 payload. Its innermost label entry
          // gets TTL 1 below.
          if (off != 0 && ip[9] == 17) {
            int hlen = (ip[0] & 0x0f) * 4;
            if (l3hdr == nullptr && !contiguous(&m, static_cast<int>(off) + hlen + 4)) return nullptr;
            // The pullup may have moved the data, so the header pointer is taken again.
            if (l3hdr == nullptr) ip = m->m_data + off;
            uint16_t sport = static_cast<uint16_t>(ip[hlen] << 8 | ip[hlen + 1]);
            uint16_t dport = static_cast<uint16_t>(ip[hlen + 2] << 8 | ip[hlen + 3]);
            carried_ping = sport == kPortLspPing || dport == kPortLspPing;
          }
          break;
        }
        case 6:
          ttl = ip[7];
          // The IPv6 traffic class straddles two bytes. A header that starts 6b 80 has class 0xb8,
          // whose top three bits give EXP 5.
          cls = static_cast<uint32_t>((ip[0] & 0x0f) << 4 | ip[1] >> 4);
          break;
        case 8:
          ttl = ip[3];
          clnp = true;
          break;
        default:
          if (off == 0) {
            tag_drop(m, nullptr);
            return nullptr;
          }
          // A layer-2 payload that is not IP has no TTL to copy, so the labels start at the
          // maximum.
          ttl = 255;
          break;
      }
      // Relies on the three push codes being consecutive, so that PUSH2 gives 2.
      int labels = *op - TAG_OUTPUT_PUSH + 1;
      bool from_pkt = exp_from_pkt;
      uint32_t exp_cfg = cfg_exp;
      // With three labels the EXP comes from the packet whatever the mode says, and the configured
      // value counts as 0.
      if (*op == TAG_OUTPUT_PUSH3) from_pkt = true, exp_cfg = 0;
      *delta = 4 * labels;
      // Only transit packets can expire: local ones have not crossed a hop yet. The test precedes
      // the MTU check, so an expired packet is not fragmented first.
      if (!(flags & TAGO_LOCAL) && ttl <= 1 && tag_decrement_ttl && !clnp) {
        ttl_expired(m);
        return nullptr;
      }
      if (check_mtu && static_cast<uint32_t>(m->m_pkthdr.len) > mtu) {
        // Takes the whole packet back out of the next hop's counters, as only its fragments go on
        // from here.
        rnh->rnh_opackets--;
        rnh->rnh_obytes -= static_cast<uint32_t>(m->m_pkthdr.len);
        tag_fragment(m, rnh, mtu, l3hdr);
        return nullptr;
      }
      uint32_t exp = from_pkt ? cls >> 5 : exp_cfg;
      // Without propagation the labels start at 255 and hide the hops of the path. Otherwise they
      // take the packet's TTL, less one for a transit packet when decrementing is on.
      uint32_t lttl = no_prop ? 255 : (flags & TAGO_LOCAL) || !tag_decrement_ttl ? ttl : ttl - 1;
      // Entries are prepended, so label 0 ends up innermost and is the only one that can carry the
      // bottom bit. TAGO_INNER suppresses the bit.
      for (int i = 0; i < labels; i++) {
        uint32_t e;
        if (i == 0)
          e = entry(tag_label(t, 0), exp, !(flags & TAGO_INNER), carried_ping ? 1 : lttl);
        else if (tag_b2_mode)
          e = entry(tag_label(t, i), exp_cfg, false, 255);
        else
          e = entry(tag_label(t, i), exp, false, lttl);
        if ((m = prepend(m, 4)) == nullptr) {
          tagstat.tgs_dropped++;
          return nullptr;
        }
        put32(m->m_data, e);
      }
      break;
    }
    case TAG_OUTPUT_SWAP:
    case TAG_OUTPUT_SWAP_PUSH:
    case TAG_OUTPUT_SWAP_PUSH2: {
      int more = *op - TAG_OUTPUT_SWAP;
      bool from_pkt = exp_from_pkt;
      uint32_t exp_cfg = cfg_exp;
      if (*op == TAG_OUTPUT_SWAP_PUSH2) from_pkt = true, exp_cfg = 0;
      *delta = 4 * more;
      if (!contiguous(&m, 4)) return nullptr;
      uint32_t top = get32(m->m_data);
      // The low 12 bits, EXP, bottom bit and TTL, survive the swap. Swapping label 16 for 100
      // turns 0x00010140 into 0x00064140, and the decrement below makes it 0x0006413f.
      top = (top & 0xfff) | (tag_label(t, 0) & 0xfffff) << 12;
      if (!from_pkt) top = (top & ~0xe00u) | exp_cfg << 9;
      // Masking keeps the subtraction within the TTL byte, so it cannot borrow from the bottom
      // bit.
      if (tag_decrement_ttl) top = (top & ~0xffu) | ((ttl_of(top) - 1) & 0xff);
      put32(m->m_data, top);
      for (int i = 1; i <= more; i++) {
        // Pushed entries lie above the swapped one and never have the bottom bit. Outside b2 mode
        // they take the TTL already lowered in `top`, so the hop is counted once.
        uint32_t e = tag_b2_mode ? entry(tag_label(t, i), exp_cfg, false, 255)
                                 : entry(tag_label(t, i), from_pkt ? exp_of(top) : exp_cfg, false,
                                         no_prop ? 255 : ttl_of(top));
        if ((m = prepend(m, 4)) == nullptr) {
          tagstat.tgs_dropped++;
          return nullptr;
        }
        put32(m->m_data, e);
      }
      break;
    }
    case TAG_OUTPUT_REMOVE:
    case TAG_OUTPUT_REMOVE_TAG: {
      *delta = -4;
      if (!contiguous(&m, 4)) return nullptr;
      uint32_t top = get32(m->m_data);
      // The operation follows what the packet really holds. With more labels underneath, the pop
      // is written back as REMOVE_TAG, so that tag_send_add_media_encaps frames the rest as MPLS
      // and not as IP.
      if (*op == TAG_OUTPUT_REMOVE && !tag_entry_bottom(top)) {
        debug_log("%s(): TAG_OUTPUT_REMOVE more tags", "tag_attach_labels");
        *op = TAG_OUTPUT_REMOVE_TAG;
      } else if (*op == TAG_OUTPUT_REMOVE_TAG && tag_entry_bottom(top)) {
        debug_log("%s(): TAG_OUTPUT_REMOVE_tag bad tag", "tag_attach_labels");
        tag_drop(m, &tagstat.tgs_bad_stack);
        return nullptr;
      }
      // Read before the trim, since the popped entry's TTL has to go on in the entry or IP header
      // beneath it.
      uint32_t ttl = ttl_of(top);
      m_adj(m, 4);
      if (*op == TAG_OUTPUT_REMOVE_TAG) {
        if (!contiguous(&m, 4)) return nullptr;
        uint32_t next = get32(m->m_data);
        // The exposed label keeps its own EXP unless the mode calls for the configured one.
        if ((t->tagt_mode >> 4) != 0) next = (next & ~0xe00u) | cfg_exp << 9;
        next = (next & ~0xffu) | ((tag_decrement_ttl ? ttl - 1 : ttl) & 0xff);
        put32(m->m_data, next);
        break;
      }
      uint8_t af = 0;
      // Nothing in the last label tells what the payload is, so the next hop's family decides, and
      // only IPv4 is passed on.
      if (nh_family(rnh, &af) != 0 || af != kAfInet) {
        tag_drop(m, &tagstat.tgs_bad_stack);
        return nullptr;
      }
      if (!contiguous(&m, 20)) return nullptr;
      int hlen = (m->m_data[0] & 0x0f) * 4;
      // The whole header, options included, must be contiguous for ip_resum. A null packet
      // afterwards has already been counted and freed by contiguous.
      if (hlen < 20 || !contiguous(&m, hlen)) {
        if (m != nullptr) tag_drop(m, &tagstat.tgs_bad_stack);
        return nullptr;
      }
      // Without propagation the IP header keeps its own TTL, but it is still lowered by one below.
      // The checksum is recomputed after both changes.
      if (!no_prop) m->m_data[8] = static_cast<uint8_t>(ttl);
      if (tag_decrement_ttl) m->m_data[8]--;
      ip_resum(m, 0);
      break;
    }
    default: panic("%s(): Unknown opcode %d", "tag_attach_labels", *op);
  }
  // The MTU excludes labels, so those the record writes are subtracted: a swapped packet of 1504
  // bytes passes an MTU of 1500. What is still too long is dropped, not fragmented.
  if (check_mtu && static_cast<uint32_t>(m->m_pkthdr.len - 4 * n) > mtu) {
    tag_drop(m, &tagstat.tgs_mtu_exceeded);
    return nullptr;
  }
  return m;
}

// Common entry for single next hops and for chain members, which pass `l3hdr`. Null means the
// packet was consumed; `delta` may be null when the caller has no use for it.
struct mbuf *tag_generic_encode_packet(rnh_t *rnh, iff_t *iff, const uint8_t *list, struct mbuf *m, int flags,
                                       int *op, const uint8_t *l3hdr, uint32_t mtu, int check_mtu, int *delta) {
  int scratch = 0;
  if (delta == nullptr) delta = &scratch;
  *delta = 0;
  if (iff == nullptr) {
    tag_drop(m, &tagstat.tgs_discard);
    return nullptr;
  }
  ifl_t *ifl = iff->iff_ifl;
  ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
  if (ifd != nullptr && (ifd->ifd_flags & IFDF_TXBLOCKED)) {
    ifd->ifd_output_drops++;
    tag_drop(m, nullptr);
    return nullptr;
  }
  *op = operation(rnh, list, flags);
  if (*op == TAG_OUTPUT_NONE && l3hdr != nullptr) {
    // A chain member that adds no label: the IP header lies under the
    // labels the members before it pushed, and the chain made its MTU step.
    auto *ip = const_cast<uint8_t *>(l3hdr);
    bool v6 = (ip[0] >> 4) == 6;
    int ttl_at = v6 ? 7 : 8;
    if (!(flags & TAGO_LOCAL) && ip[ttl_at] <= 1 && tag_decrement_ttl) {
      ttl_expired(m);
      return nullptr;
    }
    // Local packets have made no hop, and a fragment copies a header that was lowered before the
    // split, so neither is decremented here.
    if (!(flags & (TAGO_LOCAL | TAGO_FRAGMENT)) && tag_decrement_ttl) {
      ip[ttl_at]--;
      if (!v6) ip_resum(m, static_cast<int>(ip - m->m_data));
    }
    return m;
  }
  if (*op == TAG_OUTPUT_NONE) {
    uint32_t off = l3_offset(m, kTagL3Offset);
    if (off != 0) {  // an unlabelled send of a layer-2 payload has no IP header to act on
      tag_drop(m, &tagstat.tgs_bad_stack);
      return nullptr;
    }
    if (!contiguous(&m, 20)) return nullptr;
    // An IPv6 payload is treated as IPv6: its hop limit, its own family's
    // MTU, and no IPv4 checksum written into its source address.
    bool v6 = (m->m_data[0] >> 4) == 6;
    int ttl_at = v6 ? 7 : 8;
    if (!(flags & TAGO_LOCAL) && m->m_data[ttl_at] <= 1 && tag_decrement_ttl) {
      ttl_expired(m);
      return nullptr;
    }
    if (!(flags & (TAGO_LOCAL | TAGO_FRAGMENT)) && tag_decrement_ttl) {
      if (!v6) {
        // Only IPv4 has a header checksum to redo, which needs all of the header in one piece.
        int hlen = (m->m_data[0] & 0x0f) * 4;
        if (hlen < 20 || !contiguous(&m, hlen)) {
          if (m != nullptr) tag_drop(m, nullptr);
          return nullptr;
        }
      }
      m->m_data[ttl_at]--;
      if (!v6) ip_resum(m, 0);
    }
    if (flags & TAGO_FRAGMENT) return m;
    iff_t *ipf = ifl != nullptr ? iff_find(ifl, v6 ? kAfInet6 : kAfInet) : nullptr;
    // The limit is the MTU of the payload's own family on the unit; the caller's value serves when
    // that family is absent or has none set.
    uint32_t limit = ipf != nullptr && ipf->iff_mtu != 0 ? ipf->iff_mtu : mtu;
    if (static_cast<uint32_t>(m->m_pkthdr.len) <= limit) return m;
    rnh->rnh_opackets--;
    rnh->rnh_obytes -= static_cast<uint32_t>(m->m_pkthdr.len);
    tag_fragment(m, rnh, limit, nullptr);
    return nullptr;
  }
  // Turns away unknown operations with a counted drop before tag_attach_labels, which would panic
  // on them. The test relies on NONE being the lowest code and REMOVE_TAG the highest.
  if (*op < TAG_OUTPUT_NONE || *op > TAG_OUTPUT_REMOVE_TAG) {
    tag_drop(m, &tagstat.tgs_bad_stack);
    return nullptr;
  }
  if (flags & TAGO_RAW) return tag_attach_raw_labels(rnh, list, m, flags, op);
  // Fragments skip the MTU check, as they were already cut to size.
  return tag_attach_labels(rnh, mtu, m, flags, op, check_mtu && !(flags & TAGO_FRAGMENT), l3hdr, delta);
}

// The result is the room for the packet without its labels. A record MTU comes first, then the
// unit's MPLS family, then the next hop's own family. An MPLS MTU of 1500 that includes labels
// leaves 1492 with two of them.
uint32_t tag_nh_mtu(rnh_t *rnh, int labels) {
  const struct rnh_tag *t = record_of(rnh);
  if (t->tagt_mtu != 0) return t->tagt_mtu;
  iff_t *iff = rnh->rnh_iff;
  uint32_t mtu = iff != nullptr ? iff->iff_mtu : 0;
  ifl_t *ifl = unit_of(rnh);
  if (iff_t *mpls = ifl != nullptr ? iff_find(ifl, AF_TAG_CODE) : nullptr) {
    mtu = mpls->iff_mtu;
    if (mpls->iff_flags & IFF_MTU_HAS_LABELS) mtu -= 4 * static_cast<uint32_t>(labels);
  }
  return mtu;
}

struct mbuf *tag_generic_output(rnh_t *rnh, const uint8_t *list, struct mbuf *m, int flags, int *op) {
  *op = operation(rnh, list, flags);
  debug_log("%s(): rnh_index %d, tl (%d:%d), m %p, opcode %d\n", "tag_generic_output", rnh->rnh_index,
            list != nullptr ? list[1] : 0, list != nullptr ? list[0] : 0, static_cast<void *>(m), *op);
  int labels = (flags & TAGO_RAW) && list != nullptr ? list[1] : tag_label_count(record_of(rnh));
  uint32_t mtu = tag_nh_mtu(rnh, labels);
  m = tag_generic_encode_packet(rnh, rnh->rnh_iff, list, m, flags, op, nullptr, mtu, 1, nullptr);
  // Counted before the link header is on; tag_send takes the count back if that step fails.
  if (m != nullptr) tagstat.tgs_output++;
  return m;
}

// ---- the link header --------------------------------------------------------

int tag_send_add_media_encaps(rnh_t *rnh, struct mbuf *m, int, int op) {
  bool ip = op == TAG_OUTPUT_NONE;
  // After the last label is popped the payload's family picks the link type. Any other operation
  // except NONE leaves a label in front.
  if (op == TAG_OUTPUT_REMOVE) {
    uint8_t af = 0;
    if (int error = nh_family(rnh, &af)) {
      m_freem(m);
      return error;
    }
    ip = af == kAfInet;
  }
  bool mpls = !ip;
  ifl_t *ifl = unit_of(rnh);
  ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
  if (ifd == nullptr) {
    m_freem(m);
    return ENETDOWN;
  }
  if (media_of(ifd) == kMediaEther || media_of(ifd) == kMediaFddi || ifd->ifd_kind == kKindIrb ||
      (media_of(ifd) == kMediaLt && one_of(ifl->ifl_encap, kEncapLtEther)))
    return send_ether_like(rnh, ifd, ifl, m, 0, mpls);
  // tag_output_common diverts ATM devices to their own output before this function.
  if (media_of(ifd) == kMediaAtm) panic("%s(): IFMT_ATM not supported here", "tag_send_add_media_encaps");
  if (media_of(ifd) == kMediaPppoe) {
    struct pppoe_rewrite rw{};
    uint8_t proto[2];
    // These are PPP protocol numbers, 0x0281 for MPLS and 0x0021 for IP, not Ethernet types.
    put16(proto, mpls ? 0x0281 : 0x0021);
    if (pppoe_setrewrite(ifl, &rw, proto, 2, 0) != 0 || rw.pr_len == 0) {
      ifd->ifd_output_drops++;
      m_freem(m);
      return ENETDOWN;
    }
    if ((m = prepend(m, rw.pr_len)) == nullptr) return ENOBUFS;
    memcpy(m->m_data, rw.pr_data, rw.pr_len);
    return device_send(ifd, ifl, m);
  }
  if (is_ml_bundle_ifl(ifl)) {
    // A bundle sends by family, so the one that matches the packet must exist on the unit,
    // whatever family the next hop names.
    iff_t *iff = iff_find(ifl, mpls ? AF_TAG_CODE : kAfInet);
    if (iff == nullptr) {
      kern_log(LOG_CRIT, "%s: IFL %s.%u: Couldn't get the IFF structure - tag %d\n", "tag_send_add_media_encaps",
               ifd->ifd_name, ifl->ifl_subunit, mpls ? 1 : 0);
      ifd->ifd_output_drops++;
      m_freem(m);
      return ENOPROTOOPT;
    }
    return is_mfr_bundle_ifl(ifl) ? mlfr_send(iff, m, mpls ? 1 : 0, 0) : ml_ppp_send(iff, m, mpls ? 1 : 0, 0);
  }
  if (rnh->rnh_iff != nullptr && (rnh->rnh_iff->iff_flags & kIffDown)) {
    ifd->ifd_output_drops++;
    m_freem(m);
    return ENETDOWN;
  }
  // Four bytes hold the longest header built below, the uncompressed PPP one or the Cisco one.
  uint8_t hdr[4];
  int len = 0;
  if (one_of(ifd->ifd_encap, kEncapPpp)) {
    (void)tag_sppp_get_ppp_header(ifl, hdr, &len, ip);
  } else if (one_of(ifd->ifd_encap, kEncapCisco)) {
    hdr[0] = 0x0f, hdr[1] = 0x00;
    put16(hdr + 2, ip ? 0x0800 : kEtherMpls);
    len = 4;
  } else if (one_of(ifd->ifd_encap, kEncapFrameRelay)) {
    // Not reached through tag_output_common, which tests the same list first and calls the
    // frame-relay output.
    panic("%s(): IFML_FRAMERELAY/IFML_MLFR not supported here", "tag_send_add_media_encaps");
  } else {
    m_freem(m);
    return EOPNOTSUPP;
  }
  if ((m = prepend(m, len)) == nullptr) {
    ifd->ifd_output_drops++;
    return ENOBUFS;
  }
  memcpy(m->m_data, hdr, static_cast<size_t>(len));
  uint32_t bytes = static_cast<uint32_t>(m->m_pkthdr.len);
  int error = device_send(ifd, ifl, m);
  if (error == 0) ifl_count_output(ifl, bytes + 3, 1);
  return error;
}

// ---- the senders --------------------------------------------------------------

int tag_send(rnh_t *rnh, struct mbuf *m, int flags, const uint8_t *list) {
  // tag_send returns 1 when the loopback filter took the packet. It returns 0 both after a send
  // and when the label step consumed the packet, since that step does its own counting.
  int op = operation(rnh, list, flags);
  bool counted = false;
  // A packet marked as encoded already has its labels, so it goes straight to the link header and
  // is not counted as output here.
  if (!(flags & TAGO_ENCODED)) {
    if ((flags & TAGO_LOCAL) && op == TAG_OUTPUT_NONE && tag_loopback_filter(m) != 0) return 1;
    if ((m = tag_generic_output(rnh, list, m, flags, &op)) == nullptr) return 0;
    counted = true;
  }
  if (int error = tag_send_add_media_encaps(rnh, m, flags, op)) {
    tagstat.tgs_dropped++;
    // Undoes the count of tag_generic_output, so that a failed packet shows only as dropped.
    if (counted) tagstat.tgs_output--;
    return error;
  }
  return 0;
}

int tag_output_common(rnh_t *rnh, const uint8_t *list, struct mbuf *m, int flags) {
  ifl_t *ifl = unit_of(rnh);
  // Labelled output needs the MPLS family on the unit, even for an operation that leaves the
  // packet unlabelled.
  if (ifl == nullptr || iff_find(ifl, AF_TAG_CODE) == nullptr) {
    tag_drop(m, nullptr);
    return ENOPROTOOPT;
  }
  ifd_t *ifd = ifl->ifl_dev;
  if (ifd != nullptr && media_of(ifd) == kMediaAtm)
    return list != nullptr ? tag_atm_raw_output(rnh, list, m, flags) : tag_atm_output(rnh, m, flags);
  if (ifd != nullptr && one_of(ifd->ifd_encap, kEncapFrameRelay))
    return list != nullptr ? tag_frame_raw_output(rnh, list, m, flags) : tag_frame_output(rnh, m, flags);
  return tag_send(rnh, m, flags, list);
}

int tag_output(rnh_t *rnh, struct mbuf *m, int flags) { return tag_output_common(rnh, nullptr, m, flags); }

int tag_raw_output(rnh_t *rnh, const uint8_t *list, struct mbuf *m, int flags) {
  // The flag is what makes the list count: without it, operation() and the encoder use the next
  // hop's record.
  return tag_output_common(rnh, list, m, flags | TAGO_RAW);
}
