// IPv4 reassembly. Each datagram being reassembled has a queue holding a
// list of contiguous data blocks sorted by offset: a fragment either starts
// a block or extends the block it touches, and blocks are merged as soon as
// they meet, so a datagram arriving in order stays one block and completion
// is a test of the first block alone. Queues are found through a hash of
// identification, protocol and addresses, and aged through a list kept in
// creation order. The number of queues, the fragments of one datagram and
// the fragments of all datagrams together are bounded, and a fragment that
// would take its datagram past the largest size is refused on arrival, so
// that a peer sending fragments that never complete cannot hold the
// buffer pool until the queues expire.

#include "netinet/ip_var.h"

#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/queue.h"
#include "sys/sysctl.h"
#include "vm/uma.h"

namespace {

constexpr int kFragHashSize = 253;
constexpr time_t kFragTtl = 60;  // seconds a queue waits for its missing pieces
constexpr int kIpHdrCopy = 20;
constexpr uint16_t kIpMoreFrags = 0x2000;
constexpr uint16_t kIpOffMask = 0x1fff;
constexpr uint32_t kIpMaxPacket = 0xffff;

// A block's record, kept at the start of the packet-header area of the
// block's first buffer so that it travels with the data. The block at
// offset 0 holds the first fragment's header in front of its data.
struct frag_block {
  struct mbuf *next;  // first buffer of the next block
  uint32_t start;     // offset of the first data byte
  uint32_t len;       // data bytes, without a header in front
  uint8_t more;       // more-fragments flag of the last piece
  uint8_t hlen;       // header bytes in front of the data
  uint32_t nfrags;    // fragments whose bytes the block holds
};
// The data of a block's first buffer starts beyond its record.
constexpr int kRecordRoom = (sizeof(frag_block) + 7) & ~7;
static_assert(kRecordRoom + 60 + 8 <= MHDRLEN);

}  // namespace

struct ipq {
  list_entry<ipq> hash;
  tailq_entry<ipq> age;
  struct mbuf *blocks;
  time_t expire;            // uptime seconds
  uint32_t key;             // identification (as received) | protocol << 16
  uint8_t hdr[kIpHdrCopy];  // header of the offset-0 fragment; addresses always set
  uint16_t nblocks;         // wider than the limit's usual range, so a large limit cannot wrap it
  // Fragments held. The bound per datagram counts these rather than the
  // blocks: contiguous fragments make one block, so a bound on blocks let a
  // datagram that never completes hold any number of buffers.
  uint32_t nfrags;
};

const size_t ipq_record_size = sizeof(struct ipq);
int nipq;
int ip_maxfrags, ip_nfrags;

namespace {

using frag_chain = list<ipq, &ipq::hash>;
using frag_age = tailq<ipq, &ipq::age>;

// Guarded by ipqlock.
list_head<ipq> ip_frag_hashtable[kFragHashSize];
tailq_head<ipq> ip_frag_timeout = {nullptr, &ip_frag_timeout.tqh_first};

frag_age &age_list() { return frag_age::of(ip_frag_timeout); }

inline frag_block *rec(struct mbuf *m) { return reinterpret_cast<frag_block *>(m->m_pktdat); }
inline uint32_t block_end(struct mbuf *m) { return rec(m)->start + rec(m)->len; }

inline uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t word(const uint8_t *p) {
  uint32_t w;
  __builtin_memcpy(&w, p, 4);
  return w;
}

inline uint32_t queue_hash(uint32_t key, uint32_t src, uint32_t dst) { return (key ^ src ^ dst) % kFragHashSize; }

void drop_fragment(struct mbuf *m) {
  ipstat.ips_fragdropped++;
  m_freem(m);
}

void free_blocks(struct mbuf *b) {
  while (b != nullptr) {
    struct mbuf *next = rec(b)->next;
    m_freem(b);
    b = next;
  }
}

// Frees a queue and adds `dropped` to the dropped counter.
void drop_queue(struct ipq *q, uint32_t dropped) {
  ipstat.ips_fragdropped += dropped;
  ip_freef(q);
}

struct ipq *find_queue(uint32_t h, uint32_t key, uint32_t src, uint32_t dst) {
  for (struct ipq *q : iterate(frag_chain::of(ip_frag_hashtable[h])))
    if (q->key == key && word(q->hdr + 12) == src && word(q->hdr + 16) == dst) return q;
  return nullptr;
}

struct ipq *new_queue(uint32_t h, uint32_t key, const uint8_t *ip) {
  auto *q = static_cast<struct ipq *>(uma_zalloc(ipq_zone, M_NOWAIT | M_ZERO));
  if (q == nullptr) return nullptr;
  if (maxnipq > 0 && nipq > maxnipq) {
    ipstat.ips_fragqdrop++;
    ip_freef(age_list().first());
  }
  nipq++;
  q->expire = time_uptime + kFragTtl;
  q->key = key;
  q->nblocks = 0;
  q->nfrags = 0;
  q->blocks = nullptr;
  __builtin_memcpy(q->hdr + 12, ip + 12, 8);
  frag_chain::of(ip_frag_hashtable[h]).insert_head(q);
  age_list().insert_tail(q);
  return q;
}

// Gives a fragment a first buffer that can hold a block record: a plain
// packet-header buffer with room in front of its data. The first fragment
// keeps its header there, pulled up with the first data bytes when its
// buffer is cluster storage or short of room; a later fragment, its header
// already removed, gets an empty buffer in front instead. Frees the
// fragment and returns none when no buffer is to be had.
struct mbuf *make_block_head(struct mbuf *m, int hlen) {
  bool roomy = (m->m_flags & (M_EXT | M_PKTHDR)) == M_PKTHDR && m_leadingspace(m) >= kRecordRoom;
  if (hlen > 0) {
    if (roomy && m->m_len >= hlen) return m;
    return m_copyup(m, imin(hlen + 8, m->m_pkthdr.len), kRecordRoom);
  }
  if (roomy) return m;
  struct mbuf *h = m_gethead(M_NOWAIT, m->m_type);
  if (h == nullptr) {
    m_freem(m);
    return nullptr;
  }
  m_move_pkthdr(h, m);
  h->m_data += kRecordRoom;
  h->m_len = 0;
  h->m_next = m;
  return h;
}

// Appends `n` (a block's buffers, header and covered bytes already
// trimmed) to block `b`, which grows by `len` bytes.
void append_block(struct mbuf *b, struct mbuf *n, uint32_t len) {
  m_tag_delete_chain(n, nullptr);
  n->m_flags &= ~M_PKTHDR;
  m_cat(b, n);
  rec(b)->len += len;
  b->m_pkthdr.len += static_cast<int32_t>(len);
}

// Joins the blocks that now touch or overlap block `b` into it.
void merge_forward(struct ipq *q, struct mbuf *b) {
  for (struct mbuf *n = rec(b)->next; n != nullptr && rec(n)->start <= block_end(b); n = rec(b)->next) {
    rec(b)->next = rec(n)->next;
    q->nblocks--;
    if (block_end(n) <= block_end(b)) {
      q->nfrags -= rec(n)->nfrags;
      ip_nfrags -= static_cast<int>(rec(n)->nfrags);
      m_freem(n);
      continue;
    }
    uint32_t covered = block_end(b) - rec(n)->start;
    uint32_t extra = block_end(n) - block_end(b);
    uint8_t more = rec(n)->more;
    uint32_t nfrags = rec(n)->nfrags;
    m_adj(n, rec(n)->hlen + static_cast<int>(covered));
    append_block(b, n, extra);
    rec(b)->more = more;
    rec(b)->nfrags += nfrags;
  }
}

// Completes the datagram when its first block starts at 0 and ends with the
// last fragment: the header copy, with the whole length and no fragment
// field, goes over the front of the data. Frees the queue either way.
struct mbuf *take_datagram(struct ipq *q) {
  struct mbuf *m = q->blocks;
  q->blocks = rec(m)->next;
  uint8_t hdr[kIpHdrCopy];
  __builtin_memcpy(hdr, q->hdr, sizeof hdr);
  uint32_t total = rec(m)->len + (hdr[0] & 0xfu) * 4u;
  ip_freef(q);
  ipstat.ips_reassembled++;
  if (total > 0xffff) {
    ipstat.ips_badlen++;
    m_freem(m);
    return nullptr;
  }
  hdr[2] = static_cast<uint8_t>(total >> 8);
  hdr[3] = static_cast<uint8_t>(total);
  hdr[6] = hdr[7] = 0;
  m_copyback(m, 0, kIpHdrCopy, hdr);
  m->m_pkthdr.len = static_cast<int32_t>(total);
  return m;
}

struct mbuf *reass_locked(struct mbuf *m, int hlen, const uint8_t *ip, uint32_t off, uint32_t dlen, bool more) {
  uint32_t key = static_cast<uint32_t>(ip[9]) << 16 | static_cast<uint32_t>(word(ip + 4) & 0xffff);
  uint32_t src = word(ip + 12), dst = word(ip + 16);
  uint32_t h = queue_hash(key, src, dst);
  // All fragments together stay within their share of the buffer pool,
  // as IPv6's do: past it a fragment is refused.
  if (ip_maxfrags >= 0 && ip_nfrags >= ip_maxfrags) {
    drop_fragment(m);
    return nullptr;
  }
  struct ipq *q = find_queue(h, key, src, dst);
  if (q == nullptr && (q = new_queue(h, key, ip)) == nullptr) {
    drop_fragment(m);
    return nullptr;
  }
  if (off == 0) __builtin_memcpy(q->hdr, ip, kIpHdrCopy);

  struct mbuf *prev = nullptr;
  for (struct mbuf *b = q->blocks; b != nullptr && rec(b)->start < off; b = rec(b)->next) prev = b;

  struct mbuf *b;
  if (prev == nullptr || block_end(prev) < off) {
    if (off != 0) m_adj(m, hlen);
    if ((b = make_block_head(m, off == 0 ? hlen : 0)) == nullptr) {
      ipstat.ips_fragdropped++;
      return nullptr;
    }
    *rec(b) = {prev == nullptr ? q->blocks : rec(prev)->next, off, dlen, more,
               static_cast<uint8_t>(off == 0 ? hlen : 0), 1};
    b->m_pkthdr.len = static_cast<int32_t>(rec(b)->hlen + dlen);
    (prev == nullptr ? q->blocks : rec(prev)->next) = b;
    q->nblocks++;
  } else {
    uint32_t covered = block_end(prev) - off;
    if (covered >= dlen) {
      drop_fragment(m);
      return nullptr;
    }
    b = prev;
    m_adj(m, hlen + static_cast<int>(covered));
    append_block(b, m, dlen - covered);
    rec(b)->more = more;
    rec(b)->nfrags++;
  }
  q->nfrags++;
  ip_nfrags++;
  merge_forward(q, b);

  if (static_cast<int64_t>(q->nfrags) > maxfragsperpacket) {
    drop_queue(q, q->nfrags);
    return nullptr;
  }
  if (rec(q->blocks)->start == 0 && !rec(q->blocks)->more) return take_datagram(q);
  return nullptr;
}

int sysctl_maxnipq(SYSCTL_HANDLER_ARGS) {
  int value = maxnipq;
  int error = sysctl_handle_int(oidp, &value, 0, req);
  if (error != 0 || req->newptr == nullptr) return error;
  if (value < -1) return EINVAL;
  maxnipq = value;
  maxnipq_update();
  return 0;
}

}  // namespace

SYSCTL_DECL(_net_inet_ip);
SYSCTL_INT(_net_inet_ip, OID_AUTO, fragpackets, CTLFLAG_RD, &nipq, 0,
           "Current number of IPv4 fragment reassembly queue entries");
SYSCTL_PROC(_net_inet_ip, OID_AUTO, maxfragpackets, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_maxnipq, "I",
            "Maximum number of IPv4 fragment reassembly queue entries");
SYSCTL_INT(_net_inet_ip, OID_AUTO, maxfragsperpacket, CTLFLAG_RW, &maxfragsperpacket, 0,
           "Maximum number of IPv4 fragments allowed per packet");
SYSCTL_INT(_net_inet_ip, OID_AUTO, maxfrags, CTLFLAG_RW, &ip_maxfrags, 0,
           "fragments all reassembly queues together may hold (-1: no bound)");
SYSCTL_INT(_net_inet_ip, OID_AUTO, frags, CTLFLAG_RD, &ip_nfrags, 0, "fragments held for reassembly now");

struct mbuf *ip_reass(struct mbuf *m, int hlen) {
  ipstat.ips_fragments++;
  uint8_t ip[kIpHdrCopy];
  if (hlen < kIpHdrCopy || m->m_pkthdr.len < hlen) {
    drop_fragment(m);
    return nullptr;
  }
  m_copydata(m, 0, kIpHdrCopy, ip);
  int total = get16(ip + 2);
  if (m->m_pkthdr.len < total || total < hlen) {
    drop_fragment(m);
    return nullptr;
  }
  if (m->m_pkthdr.len > total) m_adj(m, total - m->m_pkthdr.len);
  uint32_t dlen = static_cast<uint32_t>(total - hlen);
  uint16_t field = get16(ip + 6);
  bool more = (field & kIpMoreFrags) != 0;
  if (dlen == 0 || (more && dlen % 8 != 0)) {
    drop_fragment(m);
    return nullptr;
  }
  uint32_t off = static_cast<uint32_t>(field & kIpOffMask) * 8;
  // A fragment that ends beyond the largest datagram can never be part of
  // one: refused now rather than held until the datagram completes.
  if (off + static_cast<uint32_t>(total) > kIpMaxPacket) {
    drop_fragment(m);
    return nullptr;
  }
  // A small fragment gives back the cluster it arrived in.
  m = m_compact(m, kRecordRoom);
  mtx_guard g(&ipqlock);
  return reass_locked(m, hlen, ip, off, dlen, more);
}

void ip_freef(struct ipq *q) {
  ip_nfrags -= static_cast<int>(q->nfrags);
  frag_chain::remove(q);
  age_list().remove(q);
  free_blocks(q->blocks);
  uma_zfree(ipq_zone, q);
  nipq--;
}

void ip_slowtimo(void) {
  mtx_guard g(&ipqlock);
  for (struct ipq *q; (q = age_list().first()) != nullptr && q->expire <= time_uptime;) {
    ipstat.ips_fragtimeout++;
    ip_freef(q);
  }
  if (maxnipq < 0) return;
  while (nipq > maxnipq && !age_list().empty()) drop_queue(age_list().first(), age_list().first()->nblocks);
}

void ip_drain(void) {
  mtx_guard g(&ipqlock);
  while (!age_list().empty()) drop_queue(age_list().first(), age_list().first()->nblocks);
}

void maxnipq_update(void) {
  // The zone takes 0 for no limit; a limit of 0 queues still allows one.
  uma_zone_set_max(ipq_zone, maxnipq < 0 ? 0 : maxnipq == 0 ? 1 : maxnipq);
}
