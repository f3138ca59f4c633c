// Forwarding-engine tags of the router's own IPv4 packets. On the products
// whose engines forward what the routing engine sends, IPv4 output tags
// each packet with its table, its units and its datagram length;
// fragmentation gives every fragment a tag of its own length; a sender's
// control data may name the unit to leave by. The transport writer takes
// the tag off and puts it in its header.

#include "netinet/ip_pfetag.h"

#include "net/route.h"
#include "netinet/in_pcb.h"
#include "netinet/ip.h"
#include "netinet/ip_var.h"
#include "sys/endian.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"

int ip_l3_offset_calc_debug;
int usp_parse_cmsg_debug;

namespace {

constexpr uint8_t kProtoRsvp = 46, kProtoUdp = 17;
constexpr uint16_t kDontRoutePort = 3503;
constexpr int kCmsgIflIndex = 107;

void *tag_data(struct m_tag *t) { return t + 1; }

void tag_init(struct ip_pfe_tag *pt) {
  memset(pt, 0, sizeof *pt);
  pt->pt_in_ifl = PFE_TAG_NO_IFL;
  pt->pt_out_ifl = PFE_TAG_NO_IFL;
}

struct m_tag *new_tag() { return m_tag_alloc(0, MTAG_PFE, PFE_TAG_LEN, M_NOWAIT); }

// A fresh tag, initialised; none when no memory can be had.
struct m_tag *fresh_tag() {
  struct m_tag *t = new_tag();
  if (t != nullptr) tag_init(static_cast<struct ip_pfe_tag *>(tag_data(t)));
  return t;
}

void mark_outgoing(struct ip_pfe_tag *pt) {
  pt->pt_magic = PFE_TAG_OUT;
  pt->pt_ext_len = 0;
}

// Whether a don't-route send goes out without the engine's route lookup:
// RSVP, and UDP to the port of the engine's own control traffic.
bool engine_dont_route(struct mbuf *m, const struct ip *ip) {
  if (ip->ip_p == kProtoRsvp) return true;
  if (ip->ip_p != kProtoUdp) return false;
  const int hlen = ip_hdrlen(ip);
  if (m->m_pkthdr.len < hlen + 4) return false;
  uint16_t dport;
  m_copydata(m, hlen + 2, 2, &dport);
  return ntohs(dport) == kDontRoutePort;
}

void dump_buffer(const struct mbuf *m) {
  kern_log(LOG_DEBUG, "packet dump for mbuf of length %d \n", m->m_len);
  const uint8_t *p = mtod(m, const uint8_t *);
  char line[16 * 3 + 1];
  for (int at = 0; at < m->m_len; at += 16) {
    int n = 0;
    for (int i = at; i < m->m_len && i < at + 16; i++) n += snprintf(line + n, sizeof line - n, "%02x ", p[i]);
    kern_log(LOG_DEBUG, "%s \n", line);
  }
}

// The total length of the IP datagram l2len bytes into a fragment; 0 when
// the header is not there.
uint32_t usp_get_ip_length(struct mbuf *m, int l2len) {
  int skip = l2len;
  for (; m != nullptr; m = m->m_next) {
    if (ip_l3_offset_calc_debug) dump_buffer(m);
    if (skip < m->m_len) break;
    skip -= m->m_len;
  }
  if (m == nullptr) {
    if (ip_l3_offset_calc_debug)
      kern_log(LOG_DEBUG, "%s: incorrect l2size (%d) or mbuf chain error, bailing out\n", "usp_get_ip_length",
               l2len);
    return 0;
  }
  if (m->m_len - skip < IP_HDR_MIN) {
    if (ip_l3_offset_calc_debug)
      kern_log(LOG_DEBUG, "%s: mbuf doesn't include the IP header, bailing out\n", "usp_get_ip_length");
    return 0;
  }
  const auto *ip = reinterpret_cast<const struct ip *>(mtod(m, const uint8_t *) + skip);
  return ntohs(ip->ip_len);
}

}  // namespace

extern "C" {

struct ip_pfe_tag *ip_pfe_tag_of(struct mbuf *m) {
  struct m_tag *t = m_tag_locate(m, 0, MTAG_PFE, nullptr);
  if (t == nullptr || t->mt_len < PFE_TAG_LEN) return nullptr;
  return static_cast<struct ip_pfe_tag *>(tag_data(t));
}

void ip_pfe_tag_prepend(struct mbuf *m, struct m_tag *t) {
  t->mt_next = m->m_pkthdr.tags;
  m->m_pkthdr.tags = t;
}

int usp_add_update_pfe_tag(struct mbuf *m, void *arg) {
  const auto *a = static_cast<const struct ip_output_tag_args *>(arg);
  if (a->af != AF_INET_CODE) return 0;
  struct ip_pfe_tag *pt = ip_pfe_tag_of(m);
  struct m_tag *added = nullptr;
  if (pt == nullptr) {
    added = fresh_tag();
    if (added == nullptr) return 0;
    pt = static_cast<struct ip_pfe_tag *>(tag_data(added));
  } else if (pt->pt_magic == PFE_TAG_IN) {
    // A tag that came in with a packet being sent back out keeps one word.
    const uint32_t kept = pt->pt_word16;
    tag_init(pt);
    pt->pt_word20 = kept;
  }
  const struct ip *ip = mtod(m, const struct ip *);
  pt->pt_ip_len = ntohs(ip->ip_len);
  if (pt->pt_table_id == 0 && a->rtb != nullptr) pt->pt_table_id = a->rtb->rtb_id;
  if (pt->pt_in_ifl == PFE_TAG_NO_IFL) pt->pt_in_ifl = a->pcb != nullptr ? a->pcb->bound_ifl : PFE_TAG_NO_IFL;
  if ((a->flags & IP_ROUTETOIF) && engine_dont_route(m, ip)) pt->pt_flags |= PFE_TAG_DONT_ROUTE;
  mark_outgoing(pt);
  if (added != nullptr) ip_pfe_tag_prepend(m, added);
  return 1;
}

int usp_add_update_pfe_tag_in_ip_frag(struct mbuf *m, void *arg) {
  const int l2len = *static_cast<const int *>(arg);
  struct ip_pfe_tag *first = ip_pfe_tag_of(m);
  if (first == nullptr) {
    if (ip_l3_offset_calc_debug)
      kern_log(LOG_DEBUG, "%s: pfe_tag not found in first frag, bailing out\n", __func__);
    return 0;
  }
  struct ip_pfe_tag tmpl = *first;
  if (ip_l3_offset_calc_debug)
    kern_log(LOG_DEBUG, "%s: Copied from first frag tag_magic: 0x%x, len:%u, offset:%u\n", __func__, tmpl.pt_magic,
             tmpl.pt_ext_len, tmpl.pt_ip_len);
  first->pt_ip_len = usp_get_ip_length(m, l2len);
  if (ip_l3_offset_calc_debug)
    kern_log(LOG_DEBUG, "%s: New ip_len for first frag with mbuf:%p, is: %u\n", __func__, m, first->pt_ip_len);
  int n = 2;
  for (struct mbuf *f = m->m_nextpkt; f != nullptr; f = f->m_nextpkt, n++) {
    struct ip_pfe_tag *pt = ip_pfe_tag_of(f);
    struct m_tag *added = nullptr;
    if (pt == nullptr) {
      if (ip_l3_offset_calc_debug) kern_log(LOG_DEBUG, "%s: New tag alloc for frag %d\n", __func__, n);
      added = new_tag();
      if (added == nullptr) continue;
      pt = static_cast<struct ip_pfe_tag *>(tag_data(added));
      *pt = tmpl;
    }
    pt->pt_ip_len = usp_get_ip_length(f, l2len);
    if (ip_l3_offset_calc_debug)
      kern_log(LOG_DEBUG, "%s: ip_len for mbuf:%p, frag:%d is %u,with magic: 0x%x\n", __func__, f, n, pt->pt_ip_len,
               pt->pt_magic);
    mark_outgoing(pt);
    if (added != nullptr) ip_pfe_tag_prepend(f, added);
  }
  return 1;
}

int usp_parse_cmsg_to_pfe_tag(struct mbuf *m, void *arg) {
  const auto *a = static_cast<const struct ip_cmsg_tag_args *>(arg);
  const struct cmsghdr *cm = a->cm;
  if (cm->cmsg_level != 0 || cm->cmsg_type != kCmsgIflIndex) return 0;
  // The index follows the 4-byte head of the link address in the data.
  if (cm->cmsg_len < CMSG_LEN(8)) return 0;
  struct m_tag *t = fresh_tag();
  if (t == nullptr) return 0;
  auto *pt = static_cast<struct ip_pfe_tag *>(tag_data(t));
  pt->pt_magic = PFE_TAG_OUT;
  memcpy(&pt->pt_out_ifl, reinterpret_cast<const uint8_t *>(cm) + CMSG_LEN(4), 4);
  if (a->labels != nullptr && (a->so_options & SO_DONTROUTE)) pt->pt_flags |= PFE_TAG_DONT_ROUTE;
  if (usp_parse_cmsg_debug) kern_log(LOG_DEBUG, "%s: Adding ifl_idx:%u into pfe_tag\n", __func__, pt->pt_out_ifl);
  ip_pfe_tag_prepend(m, t);
  return 1;
}

}  // extern "C"

SYSCTL_DECL(_net_inet_ip);
SYSCTL_INT(_net_inet_ip, OID_AUTO, l3_offset_calc_debug, CTLFLAG_RW, &ip_l3_offset_calc_debug, 0,
           "Log the forwarding-engine tags of fragments");
SYSCTL_INT(_net_inet_ip, OID_AUTO, usp_parse_cmsg_debug, CTLFLAG_RW, &usp_parse_cmsg_debug, 0,
           "Log the forwarding-engine tags made from control data");
