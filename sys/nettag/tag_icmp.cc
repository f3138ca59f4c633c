// ICMP errors about labelled packets. A packet whose label TTL expired in
// transit is answered with time exceeded; the received label stack rides
// in the message as an ICMP extension object, and the error either goes
// back by IPv4 routing or, when the path is to carry it, on along the
// label-switched path with the received labels put back.

#include "nettag/tag_icmp.h"
#include "nettag/tag_output.h"
#include "nettag/tag_var.h"

#include "net/if_tree.h"
#include "net/if_var.h"
#include "net/nh_indirect.h"
#include "net/route.h"
#include "net/route_table.h"
#include "netinet/in.h"
#include "netinet/ip_icmp.h"
#include "netinet/ip_lookup.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

constexpr int kMaxEntries = 11;
constexpr int kExtHdr = 8;
constexpr unsigned kAfInet = 2;
constexpr uint16_t kRtfVrfReceive = 0x40;
constexpr int kIcmpTimex = 11;

void debug_log(const char *fmt, auto... args) {
  if (tag_debug) kern_log(LOG_DEBUG, fmt, args...);
}

uint16_t sum16(const uint8_t *p, int len) {
  uint32_t sum = 0;
  for (int i = 0; i + 1 < len; i += 2) sum += uint32_t{p[i]} << 8 | p[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

void put16(uint8_t *p, uint16_t v) { p[0] = uint8_t(v >> 8), p[1] = uint8_t(v); }

bool usable_nh(rnh_t *nh) {
  return nh != nullptr && nh->rnh_type >= RNH_UNICAST && nh->rnh_type <= RNH_RESOLVE && !rnh_is_indr_multirt(nh);
}

ifl_t *unit_of(rnh_t *nh) { return nh->rnh_iff != nullptr ? nh->rnh_iff->iff_ifl : nullptr; }

}  // namespace

void tag_icmp_error(struct mbuf *m) {
  uint8_t ext[kExtHdr + 4 * kMaxEntries] = {0x20, 0, 0, 0, 0, 0, 1, 1};
  int n = 0;
  uint8_t ttl = m->m_data[3];
  for (;;) {
    uint32_t e = tag_entry_at(m, 0);
    if (n < kMaxEntries) memcpy(ext + kExtHdr + 4 * n++, m->m_data, 4);
    m_adj(m, 4);
    if (m->m_len < 4 && (m->m_pkthdr.len < 4 || (m = m_pullup(m, 4)) == nullptr)) {
      tagstat.tgs_short++;
      if (m != nullptr) tag_drop(m, nullptr);
      return;
    }
    if (tag_entry_bottom(e)) break;
  }
  put16(ext + 4, static_cast<uint16_t>(4 + 4 * n));
  int extlen = kExtHdr + 4 * n;
  if (tag_mpls_ttl_checksum) put16(ext + 2, static_cast<uint16_t>(~sum16(ext, extlen)));
  const uint8_t first = m->m_data[0];
  if ((first >> 4) != 4 || (first & 0x0f) <= 4) return tag_drop(m, nullptr);
  if (m->m_len < 20 && (m->m_pkthdr.len < 20 || (m = m_pullup(m, 20)) == nullptr)) {
    tagstat.tgs_short++;
    if (m != nullptr) tag_drop(m, nullptr);
    return;
  }
  int hlen = (m->m_data[0] & 0x0f) * 4;
  if (hlen > m->m_pkthdr.len || (m->m_len < hlen && (m = m_pullup(m, hlen)) == nullptr)) {
    tagstat.tgs_short++;
    if (m != nullptr) tag_drop(m, nullptr);
    return;
  }
  if (sum16(m->m_data, hlen) != 0xffff) return tag_drop(m, nullptr);
  m->m_data[8] = ttl;
  m->m_data[10] = m->m_data[11] = 0;
  put16(m->m_data + 10, static_cast<uint16_t>(~sum16(m->m_data, hlen)));
  (void)icmp_error(m, kIcmpTimex, 0, 0, 0, ext, extlen);
}

void tag_icmp_route(int type, struct in_addr dst, uint32_t rcv_ifl, const uint8_t *ext, int len, uint32_t *out_ifl,
                    struct rtentry **out_rt, struct rtentry **out_lsp) {
  *out_ifl = null_ifl_idx;
  *out_rt = nullptr;
  *out_lsp = nullptr;
  if (ext == nullptr || len < kExtHdr + 4) return;
  const uint8_t *top = ext + kExtHdr;
  uint8_t key[8];
  tag_encodekey_fromtag(key, rcv_ifl, top);
  rtentry_t *rt = tag_lookup(key, rcv_ifl);
  if (rt == nullptr || rt->rt_nh == nullptr) return;
  struct rtb *rtb = rt_table_get(AF_TAG_CODE, rt->rt_table_id);
  rnh_t *fnh = rt_get_final_nexthop(rt, 0, nullptr, rtb);
  if (fnh == nullptr || fnh->rnh_iff == nullptr) return;
  bool bottom = tag_entry_bottom(uint32_t{top[0]} << 24 | uint32_t{top[1]} << 16 | uint32_t{top[2]} << 8 | top[3]);
  bool ip_way = false;
  if (rt->rt_flags & kRtfVrfReceive) {
    ip_way = true;
  } else {
    uint8_t op = tag_of(fnh)->tagt_op;
    switch (op) {
      case TAG_OUTPUT_PUSH:
      case TAG_OUTPUT_PUSH2:
        if (rt->rt_nh->rnh_type != RNH_COMPOSITE) {
          debug_log("%s: tag opcode %d unexpected\n", "tag_icmp_route", op);
          return;
        }
        break;
      case TAG_OUTPUT_SWAP:
      case TAG_OUTPUT_SWAP_PUSH:
      case TAG_OUTPUT_SWAP_PUSH2: break;
      case TAG_OUTPUT_REMOVE: ip_way = bottom; break;
      case TAG_OUTPUT_REMOVE_TAG:
        if (bottom) {
          debug_log("%s: bad tag TAG_OUTPUT_REMOVE_TAG at bos\n", "tag_icmp_route");
          return;
        }
        break;
      default: debug_log("%s: tag opcode %d unexpected\n", "tag_icmp_route", op); return;
    }
  }
  if (ip_way) {
    ifl_t *ifl = unit_of(fnh);
    iff_t *inet = ifl != nullptr ? iff_find(ifl, kAfInet) : nullptr;
    struct rtb *iprtb = inet != nullptr ? rt_table_get(kAfInet, inet->iff_rtb_id) : nullptr;
    rtentry_t *iprt = iprtb != nullptr ? ip_rtmatch(type, dst, ifl->ifl_index, iprtb) : nullptr;
    if (iprt != nullptr && iprt->rt_nh != nullptr &&
        ((iprt->rt_type >= 7 && iprt->rt_type <= 12) || usable_nh(iprt->rt_nh))) {
      ifl_t *out = unit_of(iprt->rt_nh);
      *out_ifl = out != nullptr ? out->ifl_index : null_ifl_idx;
      *out_rt = iprt;
      return;
    }
  }
  if (tag_icmp_label_switch && usable_nh(fnh)) {
    ifl_t *out = unit_of(fnh);
    *out_ifl = out != nullptr ? out->ifl_index : null_ifl_idx;
    *out_lsp = rt;
  }
}

int tag_icmp_send(struct mbuf *m, struct rtentry *lsp, const uint8_t *ext, int len) {
  rnh_t *nh = lsp != nullptr ? lsp->rt_nh : nullptr;
  if (nh == nullptr || ext == nullptr || len <= kExtHdr) {
    debug_log("%s: incorrect args rt %p data %p tag_bytes %d\n", "tag_icmp_send", static_cast<void *>(lsp),
              static_cast<const void *>(ext), len);
    m_freem(m);
    return EINVAL;
  }
  uint8_t ttl = m->m_data[8];
  int bytes = len - kExtHdr;
  if ((m = m_prepend_room(m, bytes, M_NOWAIT)) == nullptr) {
    debug_log("%s: out of memory", "tag_icmp_send");
    return ENOBUFS;
  }
  if (m->m_len < bytes && (m = m_pullup(m, bytes)) == nullptr) {
    debug_log("%s: packet too small", "tag_icmp_send");
    return ENOBUFS;
  }
  if (tag_l3_offset_mtag(m, 1, static_cast<uint32_t>(bytes)) == nullptr) {
    debug_log("%s: no tag obtained for l3-offset", "tag_icmp_send");
    m_freem(m);
    return ENOMEM;
  }
  memcpy(m->m_data, ext + kExtHdr, static_cast<size_t>(bytes));
  bool bottom = false;
  for (int off = 0; off < bytes && !bottom; off += 4) {
    m->m_data[off + 3] = ttl;
    bottom = tag_entry_bottom(tag_entry_at(m, off));
  }
  if (!bottom) debug_log("%s: did not encounter bottom of stack", "tag_icmp_send");
  nh->rnh_opackets++;
  nh->rnh_obytes += static_cast<uint32_t>(m->m_pkthdr.len);
  return nh->rnh_output(nh, m, TAGO_LOCAL);
}
