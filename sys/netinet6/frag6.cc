// IPv6 reassembly of fragments addressed to the router. Each datagram has
// a queue of its fragments kept in offset order; overlapping fragments are
// dropped rather than merged, as the protocol asks. Queues live on one
// list, newest first, so the oldest is at the tail when the number of
// queues must come down. Both the queues and the fragments held are
// bounded; queues age out after 120 slow-timer ticks and go when memory
// runs short.

#include "netinet6/ip6_var.h"

#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

MALLOC_DEFINE(M_FTABLE, "fragment", "fragment reassembly header");

namespace {

constexpr int kIcmp6ParamProb = 4, kIcmp6TimeExceeded = 3;
constexpr int kCodeReassembly = 1;
constexpr int kHdrLen = 40, kFragHdrLen = 8;
constexpr int kMaxDatagram = 65535;
constexpr int kFragTtl = 120;  // slow-timer ticks (500 ms): 60 seconds
constexpr uint32_t kEcnMask = 3u << 20;
constexpr uint32_t kEcnCe = 3, kEcnNotEct = 0;

// One fragment held (memory type "fragment").
struct ip6asfrag {
  ip6asfrag *next, *prev;  // the queue's list, in offset order
  uint32_t head;           // first header word (version, class, flow label), host order
  uint16_t plen;
  uint8_t nxt, hlim;
  struct mbuf *m;
  int offset;  // of the fragment's data in its packet
  int frglen;  // bytes of fragmentable part
  int off;     // fragment offset in bytes
  bool mff;    // more fragments follow
};

}  // namespace

// One datagram being reassembled (memory type "fragment"). The fragment
// list is circular with the queue's own links as its head.
struct ip6q {
  ip6asfrag *frag_next, *frag_prev;
  uint8_t nxt;
  uint32_t ident;
  int ttl;
  uint8_t src[16], dst[16];
  int unfrglen;  // unfragmentable part past the IPv6 header; -1 until fragment 0
  int nfrag;
  ip6q *next, *prev;  // ip6q, newest first
};

int ip6_maxfragpackets, ip6_maxfrags;

namespace {

// Guarded by ip6qlock: the list, both counts and every queue's contents.
struct mtx ip6qlock;
ip6q ip6q_head;  // the list head of ip6q
int frag6_nfragpackets, frag6_nfrags;

inline uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t get32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}
inline void put16(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

inline ip6asfrag *frag_end(ip6q *q) { return reinterpret_cast<ip6asfrag *>(q); }
static_assert(offsetof(ip6q, frag_next) == offsetof(ip6asfrag, next) &&
              offsetof(ip6q, frag_prev) == offsetof(ip6asfrag, prev));

void frag6_enq(ip6asfrag *af, ip6asfrag *after) {
  af->prev = after;
  af->next = after->next;
  after->next->prev = af;
  after->next = af;
}

void frag6_deq(ip6asfrag *af) {
  af->prev->next = af->next;
  af->next->prev = af->prev;
}

void frag6_insque(ip6q *q, ip6q *after) {
  q->prev = after;
  q->next = after->next;
  after->next->prev = q;
  after->next = q;
}

void frag6_remque(ip6q *q) {
  q->prev->next = q->next;
  q->next->prev = q->prev;
}

uint8_t *hdr(struct mbuf *m) { return reinterpret_cast<uint8_t *>(m->m_data); }

// A held fragment's packet, about to be quoted in an error, gets the
// datagram's addresses back into its header.
void restore_addresses(const ip6q *q, struct mbuf *m) {
  memcpy(hdr(m) + 8, q->src, 16);
  memcpy(hdr(m) + 24, q->dst, 16);
}

void frag6_freef(ip6q *q) {
  for (ip6asfrag *af = q->frag_next; af != frag_end(q); af = q->frag_next) {
    frag6_deq(af);
    if (af->off == 0) {
      restore_addresses(q, af->m);
      icmp6_error(af->m, kIcmp6TimeExceeded, kCodeReassembly, 0);
    } else {
      m_freem(af->m);
    }
    free(af, M_FTABLE);
  }
  frag6_remque(q);
  frag6_nfrags -= q->nfrag;
  frag6_nfragpackets--;
  free(q, M_FTABLE);
}

ip6q *find_queue(uint32_t ident, const uint8_t *ip6) {
  for (ip6q *q = ip6q_head.next; q != &ip6q_head; q = q->next)
    if (q->ident == ident && memcmp(q->src, ip6 + 8, 16) == 0 && memcmp(q->dst, ip6 + 24, 16) == 0) return q;
  return nullptr;
}

ip6q *new_queue(uint32_t ident, const uint8_t *ip6) {
  if (ip6_maxfragpackets >= 0 && frag6_nfragpackets >= ip6_maxfragpackets) return nullptr;
  auto *q = static_cast<ip6q *>(malloc(sizeof(ip6q), M_FTABLE, M_NOWAIT | M_ZERO));
  if (q == nullptr) return nullptr;
  frag6_insque(q, &ip6q_head);
  frag6_nfragpackets++;
  q->frag_next = q->frag_prev = frag_end(q);
  q->ident = ident;
  memcpy(q->src, ip6 + 8, 16);
  memcpy(q->dst, ip6 + 24, 16);
  q->ttl = kFragTtl;
  q->unfrglen = -1;
  return q;
}

// Step 9: with the first fragment the unfragmentable length is known;
// fragments already held that take the datagram past its largest size are
// answered and forgotten.
void drop_oversized(ip6q *q) {
  for (ip6asfrag *af = q->frag_next, *next; af != frag_end(q); af = next) {
    next = af->next;
    if (q->unfrglen + af->off + af->frglen <= kMaxDatagram) continue;
    frag6_deq(af);
    q->nfrag--;
    frag6_nfrags--;
    struct mbuf *m = af->m;
    int pointer = af->offset - 6;
    free(af, M_FTABLE);
    restore_addresses(q, m);
    icmp6_error(m, kIcmp6ParamProb, 0, static_cast<uint32_t>(pointer));
  }
}

// Step 11: a fragment whose ECN field cannot join the datagram's is
// refused (false); a congestion mark joins the first fragment's header.
bool ecn_joins(ip6q *q, uint32_t head) {
  if (q->frag_next == frag_end(q)) return true;
  ip6asfrag *first = q->frag_next;
  uint32_t have = (first->head & kEcnMask) >> 20, now = (head & kEcnMask) >> 20;
  if (now == kEcnCe && have == kEcnNotEct) return false;
  if (now == kEcnNotEct && have != kEcnNotEct) return false;
  if (now == kEcnCe && have != kEcnCe) {
    first->head |= kEcnMask;
    hdr(first->m)[1] |= 0x30;
  }
  return true;
}

// Step 12: the fragment after which the new one goes, or none when it
// would overlap a neighbour.
ip6asfrag *slot_for(ip6q *q, const ip6asfrag *nf) {
  ip6asfrag *after = q->frag_next;
  while (after != frag_end(q) && after->off <= nf->off) after = after->next;
  ip6asfrag *prev = after->prev;
  if (prev != frag_end(q) && prev->off + prev->frglen > nf->off) return nullptr;
  if (after != frag_end(q) && nf->off + nf->frglen > after->off) return nullptr;
  return prev;
}

// Step 14: the fragments cover the datagram from 0 without a hole and the
// last one ends it; *total is then the fragmentable length.
bool complete(ip6q *q, int *total) {
  int next = 0;
  ip6asfrag *af;
  for (af = q->frag_next; af != frag_end(q); af = af->next) {
    if (af->off != next) return false;
    next += af->frglen;
  }
  if (frag_end(q)->prev->mff) return false;
  *total = next;
  return true;
}

// Steps 15-17: the datagram from its fragments, the fragment header cut
// out. Frees the queue; none when the packet could not be rebuilt.
struct mbuf *reassemble(ip6q *q, int total, int *hdroff) {
  ip6asfrag *first = q->frag_next;
  struct mbuf *m = first->m;
  *hdroff = first->offset - kFragHdrLen;
  frag6_deq(first);
  free(first, M_FTABLE);
  for (ip6asfrag *af = q->frag_next; af != frag_end(q); af = q->frag_next) {
    frag6_deq(af);
    struct mbuf *n = af->m;
    m_adj(n, af->offset);
    m_tag_delete_chain(n, nullptr);
    n->m_flags &= ~M_PKTHDR;
    m_cat(m, n);
    free(af, M_FTABLE);
  }
  uint8_t *ip6 = hdr(m);
  put16(ip6 + 4, static_cast<uint32_t>(total + *hdroff - kHdrLen));
  memcpy(ip6 + 8, q->src, 16);
  memcpy(ip6 + 24, q->dst, 16);
  uint8_t nxt = q->nxt;
  frag6_nfrags -= q->nfrag;
  q->nfrag = 0;
  frag6_remque(q);
  frag6_nfragpackets--;
  free(q, M_FTABLE);
  if (m->m_len > *hdroff) {
    memmove(m->m_data + kFragHdrLen, m->m_data, static_cast<size_t>(*hdroff));
    m->m_data += kFragHdrLen;
    m->m_len -= kFragHdrLen;
  } else {
    struct mbuf *t = m_split(m, *hdroff, M_NOWAIT);
    if (t == nullptr) {
      m_freem(m);
      return nullptr;
    }
    m_adj(t, kFragHdrLen);
    m_cat(m, t);
  }
  uint8_t *prev = ip6_get_prevhdr(m, *hdroff);
  if (prev != nullptr) *prev = nxt;
  m_fixhdr(m);
  return m;
}

int drop(struct mbuf *m) {
  mtx_unlock(&ip6qlock);
  ip6stat.ip6s_fragdropped++;
  m_freem(m);
  return IP6_PROTO_FAILED;
}

}  // namespace

extern "C" void frag6_init(void) {
  ip6_maxfragpackets = nmbclusters / 4;
  ip6_maxfrags = nmbclusters / 4;
  mtx_init(&ip6qlock, "ip6qlock", nullptr, MTX_DEF);
  ip6q_head.next = ip6q_head.prev = &ip6q_head;
}

extern "C" int frag6_input(struct mbuf **mp, int *offp, int) {
  int off = *offp;
  if (ip6_exthdr_check(mp, off, kFragHdrLen) != 0) return IP6_PROTO_FAILED;
  struct mbuf *m = *mp;
  uint8_t *ip6 = hdr(m);
  const uint8_t *fh = ip6 + off;
  int plen = get16(ip6 + 4);
  uint16_t offlg = get16(fh + 2);
  bool mff = (offlg & 1) != 0;
  if (plen == 0) {
    icmp6_error(m, kIcmp6ParamProb, 0, static_cast<uint32_t>(off));
    return IP6_PROTO_FAILED;
  }
  if (mff && ((plen - off) & 7) != 0) {
    icmp6_error(m, kIcmp6ParamProb, 0, 4);
    return IP6_PROTO_FAILED;
  }
  ip6stat.ip6s_fragments++;
  off += kFragHdrLen;
  mtx_lock(&ip6qlock);
  if (ip6_maxfrags >= 0 && frag6_nfrags >= ip6_maxfrags) return drop(m);
  uint32_t ident = get32(fh + 4);
  ip6q *q = find_queue(ident, ip6);
  if (q == nullptr && (q = new_queue(ident, ip6)) == nullptr) return drop(m);

  int fragoff = offlg & 0xfff8;
  if (fragoff == 0) {
    q->unfrglen = off - kHdrLen - kFragHdrLen;
    q->nxt = fh[0];
  }
  int frglen = plen + kHdrLen - off;
  if ((q->unfrglen >= 0 ? q->unfrglen : 0) + fragoff + frglen > kMaxDatagram) {
    mtx_unlock(&ip6qlock);
    icmp6_error(m, kIcmp6ParamProb, 0, static_cast<uint32_t>(off - 6));
    return IP6_PROTO_FAILED;
  }
  if (fragoff == 0) drop_oversized(q);

  auto *af = static_cast<ip6asfrag *>(malloc(sizeof(ip6asfrag), M_FTABLE, M_NOWAIT | M_ZERO));
  if (af == nullptr) return drop(m);
  af->head = get32(ip6);
  af->plen = static_cast<uint16_t>(plen);
  af->nxt = ip6[6];
  af->hlim = ip6[7];
  af->m = m;
  af->offset = off;
  af->frglen = frglen;
  af->off = fragoff;
  af->mff = mff;
  ip6asfrag *after;
  if (!ecn_joins(q, af->head) || (after = slot_for(q, af)) == nullptr) {
    free(af, M_FTABLE);
    return drop(m);
  }
  frag6_enq(af, after);
  frag6_nfrags++;
  q->nfrag++;

  int total = 0;
  if (!complete(q, &total)) {
    mtx_unlock(&ip6qlock);
    return IP6_PROTO_HELD;
  }
  uint8_t nxt = q->nxt;
  int hdroff = 0;
  m = reassemble(q, total, &hdroff);
  if (m == nullptr) return drop(nullptr);
  ip6stat.ip6s_reassembled++;
  *mp = m;
  *offp = hdroff;
  mtx_unlock(&ip6qlock);
  return nxt;
}

extern "C" void frag6_slowtimo(void) {
  mtx_guard g(&ip6qlock);
  for (ip6q *q = ip6q_head.next, *next; q != &ip6q_head; q = next) {
    next = q->next;
    if (--q->ttl > 0) continue;
    ip6stat.ip6s_fragtimeout++;
    frag6_freef(q);
  }
  // Compared unsigned, so that a negative limit never releases a queue.
  while (static_cast<unsigned>(frag6_nfragpackets) > static_cast<unsigned>(ip6_maxfragpackets) &&
         ip6q_head.prev != &ip6q_head) {
    ip6stat.ip6s_fragoverflow++;
    frag6_freef(ip6q_head.prev);
  }
}

extern "C" void frag6_drain(void) {
  if (!mtx_trylock(&ip6qlock)) return;
  while (ip6q_head.next != &ip6q_head) {
    ip6stat.ip6s_fragdropped++;
    frag6_freef(ip6q_head.next);
  }
  mtx_unlock(&ip6qlock);
}

SYSCTL_DECL(_net_inet6_ip6);
SYSCTL_INT(_net_inet6_ip6, OID_AUTO, maxfragpackets, CTLFLAG_RW, &ip6_maxfragpackets, 0,
           "Maximum number of IPv6 datagrams held for reassembly");
