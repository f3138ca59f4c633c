// Control data of IPv4 datagram sockets. A received datagram carries the
// records its socket asked for (receiving unit, destination, table, TOS,
// options, time) and the forwarding-engine tag it came with; a datagram
// sent carries records that choose its source, table, units, options,
// TTL and label stack, and a tag for the forwarding engine.

#include "net/if_var.h"
#include "net/route.h"
#include "netinet/in_pcb.h"
#include "netinet/in_rtb.h"
#include "netinet/ip.h"
#include "netinet/ip_lookup.h"
#include "netinet/ip_pfetag.h"
#include "netinet/ip_var.h"
#include "netvpls/vpls_oam.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/time.h"

namespace {

// Receive record types.
constexpr int kRecvIfl = 20, kRecvTagIfl = 117, kRecvSrcLink = 120, kRecvDstAddr = 7, kRecvTable = 109,
              kRecvTos = 115, kRecvOptions = 5, kTimestamp = 2;
// Send record types.
constexpr int kSendOptions = 6, kSendSrcQuiet = 7, kSendSrc = 24, kSendVplsOam = 29, kSendOutIfl = 106,
              kSendLookupIfl = 107, kSendTable = 109, kSendLookupAddr = 111, kSendLabels = 112, kSendTtl = 116;
// Tags a received packet may carry.
constexpr int kTagIfl = 32, kTagSrcLink = 54;
constexpr uint8_t kLinkFamily = 18, kLinkAddrLen = 8;
constexpr uint16_t kNoTable = 0xFFFF;
constexpr uint8_t kRouteLocal = 7;  // route type of an interface's own host route
constexpr uint8_t kHighestUnicastFirst = 223;
constexpr size_t kHead = sizeof(struct cmsghdr);
constexpr size_t kRecvWorst = 236;  // every receive record at once, options of 40 bytes

const uint8_t *tag_bytes(struct mbuf *m, int type, int len) {
  struct m_tag *t = m_tag_locate(m, 0, type, nullptr);
  return t != nullptr && t->mt_len >= len ? reinterpret_cast<const uint8_t *>(t + 1) : nullptr;
}

// Receive records written into one flat buffer.
struct recv_records {
  uint8_t buf[kRecvWorst];
  size_t at = 0;

  uint8_t *add(int level, int type, size_t len) {
    auto *cm = reinterpret_cast<struct cmsghdr *>(buf + at);
    const size_t space = CMSG_ALIGN(kHead + len);
    memset(cm, 0, space);
    cm->cmsg_len = static_cast<uint32_t>(kHead + len);
    cm->cmsg_level = level;
    cm->cmsg_type = type;
    at += space;
    return reinterpret_cast<uint8_t *>(cm) + kHead;
  }
  void add(int type, const void *data, size_t len) { memcpy(add(0, type, len), data, len); }
  // A link-level address record holding a unit index.
  void add_link(int type, uint32_t index) {
    uint8_t *d = add(0, type, kLinkAddrLen);
    d[0] = kLinkAddrLen;
    d[1] = kLinkFamily;
    memcpy(d + 4, &index, 4);
  }
};

struct mbuf *control_buffer(size_t len) {
  struct mbuf *m = m_getone(M_NOWAIT, MT_CONTROL);
  if (m == nullptr || len <= MLEN) return m;
  m_addclust(m, M_NOWAIT);
  if (m->m_flags & M_EXT) return m;
  (void)m_freeone(m);
  return nullptr;
}

constexpr uint32_t kRecvFlags = PCBF_RECV_IFL | PCBF_RECV_TAG_IFL | PCBF_RECV_DEST_ADDR | PCBF_LR_TABLES |
                                PCBF_RECV_TOS;

// ---- send records ----

const uint8_t *data_of(const struct cmsghdr *cm) { return reinterpret_cast<const uint8_t *>(cm) + kHead; }

int32_t int_of(const struct cmsghdr *cm) {
  int32_t v;
  memcpy(&v, data_of(cm), 4);
  return v;
}

// Whether an address is one of the table's own: its host route of an
// interface leads to the local next hop.
bool local_address(struct rtb *rtb, struct in_addr a) {
  for (rtentry_t *rt = ip_rtfind(&a.s_addr, 0, 0, 0, 0, rtb); rt != nullptr; rt = rt->rt_chain)
    if (rt->rt_type == kRouteLocal && rt->rt_nh != nullptr && rt->rt_nh->rnh_type == RNH_LOCAL) return true;
  return false;
}

// What the records given so far chose.
struct send_state {
  int rtb_index = IN_RTB_NO_ID;
  uint32_t lookup_ifl = 0;
};

// A source address record: 0 to take it, -1 to ignore it, else the error.
int check_source(const struct cmsghdr *cm, struct inpcb *inp, const send_state &st, int nocheck,
                 struct in_addr *src) {
  memcpy(&src->s_addr, data_of(cm), 4);
  if (src->s_addr == 0) return 0;
  if (inp == nullptr || inp->socket == nullptr) return EINVAL;
  if (suser_cred(inp->socket->so_cred, 0) != 0) return EPERM;
  if (nocheck) return 0;
  struct rtb *rtb = in_rtb_lookup(AF_INET_CODE, inp, st.lookup_ifl, st.rtb_index, 0);
  if (rtb != nullptr && local_address(rtb, *src)) return 0;
  return cm->cmsg_type == kSendSrcQuiet ? -1 : EADDRNOTAVAIL;
}

// The unit index of a link-level address record.
int link_index(const struct cmsghdr *cm, uint32_t *index) {
  if (cm->cmsg_len < kHead + 2) return EINVAL;
  const uint8_t *d = data_of(cm);
  if (d[0] < kLinkAddrLen || d[1] != kLinkFamily || cm->cmsg_len < kHead + d[0]) return EINVAL;
  memcpy(index, d + 4, 4);
  return 0;
}

// One option of an options record sent by a user: a source route must be
// whole, name unicast hops only and end where the record says.
struct send_walk {
  int last;
  bool routed;
};
int check_send_option(void *arg, int off, const uint8_t *cp, int optlen) {
  auto *w = static_cast<send_walk *>(arg);
  if (cp[IPOPT_OPTVAL] != IPOPT_LSRR && cp[IPOPT_OPTVAL] != IPOPT_SSRR) return 0;
  if (w->routed || optlen < 3 || cp[IPOPT_OFFSET] != IPOPT_MINOFF || (optlen - 3) % INADDR_LEN != 0) return EINVAL;
  w->routed = true;
  if (optlen == 3) return w->last != 0 ? EINVAL : 0;
  for (int a = 3; a < optlen; a += INADDR_LEN)
    if (cp[a] > kHighestUnicastFirst) return EADDRNOTAVAIL;
  return w->last != off + optlen - INADDR_LEN ? EINVAL : 0;
}

}  // namespace

extern "C" {

void ip_savecontrol(struct inpcb *inp, struct mbuf **mp, struct ip *ip, struct mbuf *m) {
  *mp = nullptr;
  const int optlen = ip_hdrlen(ip) - IP_HDR_MIN;
  const bool opts = optlen > 0 && (inp->flags & (PCBF_RECV_OPTIONS | PCBF_RECV_REPLY_OPTIONS));
  const bool stamp = inp->socket != nullptr && (inp->socket->so_options & SO_TIMESTAMP);
  if ((inp->flags & kRecvFlags) == 0 && (inp->flags2 & PCBF2_RECV_SRC_LINK) == 0 && !opts && !stamp) return;

  recv_records r;
  const uint32_t rcvif = m->m_pkthdr.rcvif;
  if (inp->flags & PCBF_RECV_IFL) r.add_link(kRecvIfl, rcvif);
  if (inp->flags & PCBF_RECV_TAG_IFL) {
    if (const uint8_t *t = tag_bytes(m, kTagIfl, 4)) {
      uint32_t v;
      memcpy(&v, t, 4);
      r.add_link(kRecvTagIfl, v);
    }
  }
  if (inp->flags2 & PCBF2_RECV_SRC_LINK) {
    if (const uint8_t *t = tag_bytes(m, kTagSrcLink, 6)) r.add(kRecvSrcLink, t, 6);
  }
  if (inp->flags & PCBF_RECV_DEST_ADDR) r.add(kRecvDstAddr, &ip->ip_dst, 4);
  if (inp->flags & PCBF_LR_TABLES) {
    const struct rtb *rtb = in_ifl_rtb(AF_INET_CODE, rcvif);
    const uint32_t id = rtb != nullptr ? rtb->rtb_id : kNoTable;
    r.add(kRecvTable, &id, 4);
  }
  if (inp->flags & PCBF_RECV_TOS) {
    const uint32_t tos = ip->ip_tos;
    r.add(kRecvTos, &tos, 4);
  }
  const auto *raw = reinterpret_cast<const uint8_t *>(ip + 1);
  if (optlen > 0 && (inp->flags & PCBF_RECV_OPTIONS)) r.add(kRecvOptions, raw, static_cast<size_t>(optlen));
  if (optlen > 0 && (inp->flags & PCBF_RECV_REPLY_OPTIONS)) {
    auto *rec = reinterpret_cast<struct ip_optrec *>(r.add(0, kRecvOptions, sizeof(struct ip_optrec) + optlen));
    rec->ior_len = static_cast<uint16_t>(optlen);
    memcpy(rec + 1, raw, static_cast<size_t>(optlen));
    ip_invertoptions(rec, nullptr);
  }
  if (stamp) {
    struct timeval tv;
    microtime(&tv);
    const uint32_t t[2] = {static_cast<uint32_t>(tv.tv_sec), static_cast<uint32_t>(tv.tv_usec)};
    memcpy(r.add(SOL_SOCKET, kTimestamp, sizeof t), t, sizeof t);
  }
  if (r.at == 0) return;
  struct mbuf *c = control_buffer(r.at);
  if (c == nullptr) return;
  memcpy(mtod(c, uint8_t *), r.buf, r.at);
  c->m_len = static_cast<int32_t>(r.at);
  *mp = c;
}

void parse_mtag_to_cmsg(struct mbuf **mp, struct mbuf *m) {
  struct m_tag *t = m_tag_locate(m, 0, MTAG_PFE, nullptr);
  if (t == nullptr || t->mt_len < PFE_TAG_LEN) return;
  const auto *pt = reinterpret_cast<const struct ip_pfe_tag *>(t + 1);
  if (pt->pt_magic != PFE_TAG_IN) return;
  const size_t data = PFE_TAG_LEN + (pt->pt_ext_len <= t->mt_len - PFE_TAG_LEN ? pt->pt_ext_len : 0);
  const size_t space = CMSG_SPACE(data);
  struct mbuf *last = *mp;
  while (last != nullptr && last->m_next != nullptr) last = last->m_next;
  struct mbuf *into = last;
  if (into == nullptr || static_cast<size_t>(m_trailingspace(into)) < space) {
    into = control_buffer(space);
    if (into == nullptr) return;
    into->m_len = 0;
    if (last != nullptr)
      last->m_next = into;
    else
      *mp = into;
  }
  auto *cm = reinterpret_cast<struct cmsghdr *>(mtod(into, uint8_t *) + into->m_len);
  memset(cm, 0, space);
  cm->cmsg_len = static_cast<uint32_t>(CMSG_LEN(data));
  cm->cmsg_level = 0;
  cm->cmsg_type = IP_CMSG_TAG;
  memcpy(CMSG_DATA(cm), pt, data);
  into->m_len += static_cast<int32_t>(space);
  m_tag_delete(m, t);
}

int ip_parsecontrol(struct mbuf *control, int *rtb_index, uint32_t *lookup_ifl, uint32_t *out_ifl, int nocheck,
                    int *src_given, struct in_addr *src, int *lookup_given, struct in_addr *lookup_addr,
                    const struct ip_optrec **opts, const uint8_t **labels, struct inpcb *inp, uint8_t *ttl,
                    int *vpls_given, struct vpls_oam_req *vpls) {
  if (src_given != nullptr) *src_given = 0;
  if (lookup_given != nullptr) *lookup_given = 0;
  if (vpls_given != nullptr) *vpls_given = 0;
  if (control == nullptr) return 0;
  send_state st;
  const uint8_t *p = mtod(control, const uint8_t *);
  for (size_t left = static_cast<size_t>(control->m_len); left >= kHead;) {
    const auto *cm = reinterpret_cast<const struct cmsghdr *>(p);
    if (cm->cmsg_len < kHead || cm->cmsg_len > left) return EINVAL;
    const size_t step = CMSG_ALIGN(cm->cmsg_len) < left ? CMSG_ALIGN(cm->cmsg_len) : left;
    p += step;
    left -= step;
    if (cm->cmsg_level != 0) continue;
    const size_t len = cm->cmsg_len;
    const bool word = len >= kHead + 4;
    switch (cm->cmsg_type) {
      case kSendOptions: {
        if (!word) return EINVAL;
        const auto *rec = reinterpret_cast<const struct ip_optrec *>(data_of(cm));
        if (len < kHead + sizeof *rec + rec->ior_len) return EINVAL;
        if (int error = ip_checkopts(rec)) return error;
        if (opts != nullptr) *opts = rec;
        break;
      }
      case kSendSrcQuiet:
      case kSendSrc: {
        if (src == nullptr) break;
        if (!word) return EINVAL;
        struct in_addr a;
        int r = check_source(cm, inp, st, nocheck, &a);
        if (r > 0) return r;
        if (r == 0) {
          *src = a;
          if (src_given != nullptr) *src_given = 1;
        }
        break;
      }
      case kSendVplsOam: {
        if (len < kHead + sizeof(struct vpls_oam_req)) {
          kern_log(LOG_ERR, "%s(): VPLSOAM len %d error\n", "ip_parsecontrol", static_cast<int>(len));
          return EMSGSIZE;
        }
        struct vpls_oam_req v;
        memcpy(&v, data_of(cm), sizeof v);
        if (vpls != nullptr) *vpls = v;
        st.rtb_index = v.voam_bd_index;
        if (rtb_index != nullptr) *rtb_index = v.voam_bd_index;
        if (v.voam_src.s_addr != 0 && src != nullptr) {
          *src = v.voam_src;
          if (src_given != nullptr) *src_given = 1;
        }
        if (vpls_given != nullptr) *vpls_given = 1;
        break;
      }
      case kSendOutIfl:
      case kSendLookupIfl: {
        uint32_t index;
        if (int error = link_index(cm, &index)) return error;
        if (cm->cmsg_type == kSendOutIfl) {
          if (out_ifl != nullptr) *out_ifl = index;
        } else {
          st.lookup_ifl = index;
          if (lookup_ifl != nullptr) *lookup_ifl = index;
        }
        break;
      }
      case kSendTable: {
        if (!word || int_of(cm) < 0) return EINVAL;
        st.rtb_index = int_of(cm);
        if (rtb_index != nullptr) *rtb_index = st.rtb_index;
        break;
      }
      case kSendLookupAddr: {
        if (!word) return EINVAL;
        if (lookup_addr != nullptr) memcpy(&lookup_addr->s_addr, data_of(cm), 4);
        if (lookup_given != nullptr) *lookup_given = 1;
        break;
      }
      case kSendLabels: {
        if (len < kHead + 8) return EINVAL;
        const uint8_t count = data_of(cm)[1];
        if (count == 0 || len < kHead + 4 + 4u * count) return EINVAL;
        if (labels != nullptr) *labels = data_of(cm);
        break;
      }
      case kSendTtl: {
        if (!word || int_of(cm) < 0) return EINVAL;
        if (ttl != nullptr) *ttl = static_cast<uint8_t>(int_of(cm));
        break;
      }
      default: break;
    }
  }
  return 0;
}

int ip_checkopts(const struct ip_optrec *rec) {
  const int len = rec->ior_len, last = rec->ior_first;
  if (len < 4 || len > IP_MAX_OPTLEN || len % 4 != 0) return EINVAL;
  send_walk w = {last, false};
  // An option length of 1 steps over one byte, as a pad does.
  if (int error = ip_optwalk(reinterpret_cast<const uint8_t *>(rec + 1), len, 1, EMSGSIZE, check_send_option, &w))
    return error;
  if (!w.routed && last != 0) return EINVAL;
  return 0;
}

int parse_cmsg_to_mtag(struct mbuf *control, struct mbuf *m, const uint8_t *labels, uint32_t so_options) {
  if (control == nullptr) return 0;
  const uint8_t *p = mtod(control, const uint8_t *);
  for (size_t left = static_cast<size_t>(control->m_len); left > 0;) {
    const auto *cm = reinterpret_cast<const struct cmsghdr *>(p);
    if (left < kHead || cm->cmsg_len < kHead || cm->cmsg_len > left) return EMSGSIZE;
    const size_t step = CMSG_ALIGN(cm->cmsg_len) < left ? CMSG_ALIGN(cm->cmsg_len) : left;
    p += step;
    left -= step;
    if (cm->cmsg_level != 0 || cm->cmsg_type != IP_CMSG_TAG) {
      if (ip_cmsg_platform_dependent_pfe_tag_handler != nullptr) {
        struct ip_cmsg_tag_args args = {cm, control, labels, so_options};
        (void)ip_cmsg_platform_dependent_pfe_tag_handler(m, &args);
      }
      continue;
    }
    if (cm->cmsg_len < kHead + 6) return EMSGSIZE;
    const uint8_t *d = data_of(cm);
    uint32_t kind;
    uint16_t ext;
    memcpy(&kind, d, 4);
    memcpy(&ext, d + 4, 2);
    if (cm->cmsg_len < static_cast<size_t>(ext) + IP_CMSG_TAG_OVERHEAD) return EMSGSIZE;
    if (kind != PFE_TAG_OUT) return EINVAL;
    const int data = PFE_TAG_LEN + ext;
    if (struct m_tag *t = m_tag_alloc(0, MTAG_PFE, data, M_NOWAIT)) {
      memcpy(t + 1, d, static_cast<size_t>(data));
      ip_pfe_tag_prepend(m, t);
    }
    return 0;
  }
  return 0;
}

}  // extern "C"
