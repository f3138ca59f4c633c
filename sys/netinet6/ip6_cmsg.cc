// Ancillary data of received IPv6 packets, each item in a control buffer
// of its own appended to the caller's chain, and the path-MTU record that
// a socket receives as an empty datagram from the destination.

#include "netinet/in_pcb.h"
#include "netinet/in_rtb.h"
#include "net/route.h"
#include "netinet6/in6.h"
#include "netinet6/ip6_var.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/systm.h"
#include "sys/time.h"

namespace {

// Turns the header fields and options a socket asked for into control messages. ip6_savecontrol
// tests the PCB's flag words one by one and reads the packet in place, without changing it or
// pulling up further buffers, so only what lies in the first buffer is reported. Items go through
// chain, which keeps the tail of the caller's list. ip6_notify_pmtu stands apart: it builds one
// record and queues it on the receive buffer itself.
constexpr int kLevel = 41, kLevelSocket = 0xffff, kTimestamp = 2;
// PCB flags of the IPv6 use and the items they enable.
constexpr uint32_t kPktInfo = 0x20000, kHopLimit = 0x40000, kHopOpts = 0x80000, kDstOpts = 0x100000,
                   kRtHdr = 0x200000, kTclass = 0x800000, kRfc2292 = 0x2000000, kTable = 0x8000000,
                   kNextHeader = 0x80000000u;
constexpr uint32_t kSrcLink2 = 0x1;  // second flag word
constexpr int kTagSrcLink = 54;
constexpr int kPathMtu = 44;
struct item_type {
  int rfc2292, normal;
};
constexpr item_type kTypePktInfo{19, 46}, kTypeHopLimit{20, 47}, kTypeHopOpts{22, 49}, kTypeDstOpts{23, 50},
    kTypeRtHdr{24, 51};
constexpr int kTypeTclass = 61, kTypeTable = 67, kTypeNextHeader = 72, kTypeSrcLink = 73;

struct chain {
  struct mbuf **tail;
  void add(const void *p, int len, int type, int level = kLevel) {
    struct mbuf *c = sbcreatecontrol(p, len, type, level);
    if (c == nullptr) return;  // skipped
    *tail = c;
    // The tail moves only after a buffer was linked, so a failed allocation loses that one item
    // and leaves the list intact.
    tail = &c->m_next;
  }
};

}  // namespace

extern "C" {

void ip6_savecontrol(struct inpcb *inp, struct mbuf *m, struct mbuf **mp) {
  chain out{mp};
  while (*out.tail != nullptr) out.tail = &(*out.tail)->m_next;
  if (inp->socket != nullptr && (inp->socket->so_options & SO_TIMESTAMP)) {
    struct timeval tv;
    microtime(&tv);
    const uint32_t t[2] = {static_cast<uint32_t>(tv.tv_sec), static_cast<uint32_t>(tv.tv_usec)};
    out.add(t, sizeof t, kTimestamp, kLevelSocket);
  }
  const uint8_t *ip6 = mtod(m, const uint8_t *);
  // The code below indexes the fixed header directly, so it must be whole in the first buffer;
  // otherwise the timestamp is the most the socket gets.
  if (m->m_len < IP6_HDR_LEN || (ip6[0] >> 4) != 6) return;
  const uint32_t flags = inp->flags;
  const bool old = flags & kRfc2292;
  auto type = [old](item_type t) { return old ? t.rfc2292 : t.normal; };
  if (flags & kPktInfo) {
    uint8_t info[20];
    memcpy(info, ip6 + 24, 16);
    uint32_t unit = m->m_pkthdr.rcvif;
    memcpy(info + 16, &unit, 4);
    out.add(info, sizeof info, type(kTypePktInfo));
  }
  if (flags & kHopLimit) {
    int32_t v = ip6[7];
    out.add(&v, sizeof v, type(kTypeHopLimit));
  }
  if (flags & kTclass) {
    // The traffic class straddles two bytes, after the 4-bit version: 0x6b 0x80 gives 0xb0 | 0x08
    // = 0xb8.
    int32_t v = ((ip6[0] & 0x0f) << 4) | (ip6[1] >> 4);
    out.add(&v, sizeof v, kTypeTclass);
  }
  if ((flags & kHopOpts) && ip6[6] == 0 && m->m_len >= IP6_HDR_LEN + 2) {
    int len = (ip6[IP6_HDR_LEN + 1] + 1) * 8;
    if (m->m_len >= IP6_HDR_LEN + len) out.add(ip6 + IP6_HDR_LEN, len, type(kTypeHopOpts));
  }
  // Each header of one kind among those that can precede the upper layer,
  // within the first buffer: destination options first, then routing.
  auto each = [&](int want, int item) {
    int nxt = ip6[6], off = IP6_HDR_LEN;
    while ((nxt == 0 || nxt == 43 || nxt == 51 || nxt == 60) && off + 2 <= m->m_len) {
      const uint8_t *h = ip6 + off;
      // The authentication header (51) counts 4-byte words less two, the others 8-byte units less
      // one: a length byte of 4 means 24 bytes for the former and 40 for the latter. Any value
      // yields at least 8, so the walk always advances.
      int len = nxt == 51 ? (h[1] + 2) * 4 : (h[1] + 1) * 8;
      if (off + len > m->m_len) break;
      // No break here: a packet with two destination options headers yields two items.
      if (nxt == want) out.add(h, len, item);
      nxt = h[0];
      off += len;
    }
  };
  if (flags & kDstOpts) each(60, type(kTypeDstOpts));
  if (flags & kRtHdr) each(43, type(kTypeRtHdr));
  if (flags & kTable) {
    const struct rtb *rtb = in_ifl_rtb(AF_INET6_CODE, m->m_pkthdr.rcvif);
    int32_t id = rtb != nullptr ? rtb->rtb_id : -1;
    out.add(&id, sizeof id, kTypeTable);
  }
  // This is the fixed header's own byte, so with extension headers present it names the first of
  // them, not the upper layer.
  if (flags & kNextHeader) out.add(ip6 + 6, 1, kTypeNextHeader);
  if (inp->flags2 & kSrcLink2) {
    struct m_tag *t = m_tag_locate(m, 0, kTagSrcLink, nullptr);
    if (t != nullptr && t->mt_len >= 6) out.add(t + 1, 6, kTypeSrcLink);
  }
}

void ip6_notify_pmtu(struct inpcb *inp, const struct sockaddr_in6 *dst, const uint32_t *mtu) {
  if (mtu == nullptr || inp->socket == nullptr) return;
  uint8_t rec[32];
  memcpy(rec, dst, sizeof *dst);
  memcpy(rec + sizeof *dst, mtu, 4);
  struct mbuf *c = sbcreatecontrol(rec, sizeof rec, kPathMtu, kLevel);
  if (c == nullptr) return;
  struct socket *so = inp->socket;
  // The control buffer belongs to the socket only once the append succeeds; on 0 it is still ours
  // to free, and no reader is woken.
  if (sbappendaddr(&so->so_rcv, reinterpret_cast<const struct sockaddr *>(dst), nullptr, c) == 0) {
    m_freem(c);
    return;
  }
  sorwakeup(so);
}

}  // extern "C"
