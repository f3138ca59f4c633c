// MPLS input. Every link that recognises a labelled packet hands it here
// with the top label stack entry first: LSP pings and VPLS pings are
// recognised, the reserved labels handled, labels of the label-switched
// interface range given to lsi_input, expired TTLs queued for an ICMP
// answer, and every other label looked up in the receiving unit's label
// table, which queues the packet for its next hop.

#include "nettag/tag_recv.h"
#include "nettag/tag_var.h"

#include "net/if_lsi.h"
#include "net/if_tree.h"
#include "net/if_var.h"
#include "net/route.h"
#include "netinet/udp_var.h"
#include "sys/mbuf.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

constexpr int kTagTransport = 44;  // the packet-transport path's packet tag
constexpr uint16_t kPortLspPing = 3503, kPortBfd = 3784;
constexpr uint32_t kLsiFirst = 16, kLsiLast = 2047;
constexpr unsigned kAfVpls = 50;

int ttl_of(uint32_t e) { return static_cast<int>(e & 0xff); }

// Makes `len` bytes contiguous; false (the packet gone, or freed here when
// it is shorter) with tgs_short and tgs_dropped counted.
bool contiguous(struct mbuf **mp, int len) {
  struct mbuf *m = *mp;
  if (m->m_len >= len) return true;
  if (m->m_pkthdr.len < len) {
    tag_drop(m, &tagstat.tgs_short);
    *mp = nullptr;
    return false;
  }
  if ((*mp = m_pullup(m, len)) == nullptr) {
    tagstat.tgs_short++;
    tagstat.tgs_dropped++;
    return false;
  }
  return true;
}

// The RFC 1071 sum of an IPv4 header folded to 16 bits.
uint32_t header_sum(const uint8_t *p, int len) {
  uint32_t sum = 0;
  for (int i = 0; i + 1 < len; i += 2) sum += uint32_t{p[i]} << 8 | p[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return sum;
}

}  // namespace

struct mbuf *tagpkt_get_no_of_labels(struct mbuf *m, int *count) {
  *count = 0;
  for (int off = 0;; off += 4) {
    if (m->m_pkthdr.len < off + 4) {
      tag_drop(m, &tagstat.tgs_bad_stack);
      return nullptr;
    }
    int want = m->m_pkthdr.len >= off + 8 ? off + 8 : off + 4;
    if (m->m_len < want && (m = m_pullup(m, want)) == nullptr) {
      tagstat.tgs_short++;
      tagstat.tgs_dropped++;
      return nullptr;
    }
    (*count)++;
    if (tag_entry_bottom(tag_entry_at(m, off))) return m;
  }
}

struct mbuf *tag_check_lsp_ping(struct mbuf *m, bool *is_ping, int *count) {
  *is_ping = false;
  if ((m = tagpkt_get_no_of_labels(m, count)) == nullptr) return nullptr;
  int stack = 4 * *count;
  if (!contiguous(&m, stack + 20)) return nullptr;
  const uint8_t *ip = m->m_data + stack;
  if (ip[0] < 0x40 || ip[0] > 0x4f) return m;
  int hlen = (ip[0] & 0x0f) * 4;
  if (hlen < 20 || !contiguous(&m, stack + hlen)) return m;
  ip = m->m_data + stack;
  if (header_sum(ip, hlen) != 0xffff || ip[9] != 17) return m;
  if (!contiguous(&m, stack + hlen + 8)) return nullptr;
  ip = m->m_data + stack;
  uint16_t port = static_cast<uint16_t>(ip[hlen + 2] << 8 | ip[hlen + 3]);
  *is_ping = port == kPortLspPing || port == kPortBfd;
  return m;
}

bool tag_check_vpls_ping(struct mbuf *m) {
  uint32_t e = tag_entry_at(m, 0);
  if (!tag_entry_bottom(e) || ttl_of(e) > 1) return false;
  uint8_t key[8];
  tag_encodekey_fromtag(key, m->m_pkthdr.rcvif, m->m_data);
  rtentry_t *rt = tag_lookup(key, m->m_pkthdr.rcvif);
  if (rt == nullptr || rt->rt_nh == nullptr || rt->rt_nh->rnh_iff == nullptr) return false;
  ifl_t *ifl = rt->rt_nh->rnh_iff->iff_ifl;
  ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
  if (ifd == nullptr || iff_find(ifl, kAfVpls) == nullptr || ifd->ifd_ops.input == nullptr) return false;
  m->m_pkthdr.rcvif = ifl->ifl_index;
  m_adj(m, 4);
  if (tag_debug) kern_log(LOG_DEBUG, "Received vpls packet with ttl=1");
  ifd->ifd_ops.input(ifd, m);
  return true;
}

void tag_recv_lsp_ping(struct mbuf *m, int count) {
  if (tag_debug) kern_log(LOG_DEBUG, "processing lsp ping packet\n");
  tagstat.tgs_lsp_ping++;
  int stack = 4 * count;
  if (!contiguous(&m, stack + 20)) return;
  struct mbuf *labels = m_copym(m, 0, stack, M_NOWAIT);
  if (labels == nullptr) return tag_drop(m, nullptr);
  int hlen = (m->m_data[stack] & 0x0f) * 4;
  m_adj(m, stack);
  udp_input_labels(m, hlen, labels);
}

void tag_recv_1(struct mbuf *m, bool is_ping, int count) {
  if (tag_debug) kern_log(LOG_DEBUG, "router alert pkt");
  tagstat.tgs_router_alert++;
  if (is_ping) return tag_recv_lsp_ping(m, count);
  tag_drop(m, nullptr);
}

void tag_recv_input(struct mbuf *m) {
  tagstat.tgs_input++;
  if (m->m_len < 4 && (m->m_pkthdr.len < 4 || (m = m_pullup(m, 4)) == nullptr)) {
    tagstat.tgs_short++;
    if (m != nullptr) m_freem(m);
    return;
  }
  bool is_ping = false;
  int count = 0;
  if ((m = tag_check_lsp_ping(m, &is_ping, &count)) == nullptr) return;
  if (!is_ping && tag_check_vpls_ping(m)) return;
  if (!is_ping)
    if (struct m_tag *t = m_tag_locate(m, 0, kTagTransport, nullptr)) m_tag_delete(m, t);
  uint32_t e = tag_entry_at(m, 0);
  int ttl = ttl_of(e);
  if (ttl <= 1 && tag_decrement_ttl && is_ping) return tag_recv_lsp_ping(m, count);
  uint32_t label = tag_entry_label(e);
  switch (label) {
    case 0: return tag_recv_0(m);
    case 1: return tag_recv_1(m, is_ping, count);
    case 2: return tag_recv_2(m);
    default: break;
  }
  if (label >= kLsiFirst && label <= kLsiLast && !is_ping) return lsi_input(m);
  if (ttl <= 1 && tag_decrement_ttl) {
    if (tag_debug) kern_log(LOG_DEBUG, "%s(): ttl %d\n", "tag_recv_input", ttl);
    tagstat.tgs_ttl_expired++;
    if (tag_icmpreply) return tag_NQ(m, &tagttlQ);
    if (tag_debug) kern_log(LOG_DEBUG, "dropped\n");
    return tag_drop(m, nullptr);
  }
  uint8_t key[8];
  tag_encodekey_fromtag(key, m->m_pkthdr.rcvif, m->m_data);
  tag_rtlookup(key, m);
}
