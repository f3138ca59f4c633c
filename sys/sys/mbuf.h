#pragma once
// Packet buffers: the mbuf record, its packet header and external storage,
// the zones behind them, the single-mbuf operations, and the chain and
// packet-tag operations.

#include <cstddef>

#include "sys/cdefs.h"
#include "sys/malloc.h"
#include "sys/types.h"
#include "vm/uma.h"

#define MBUF_SIZE 256
#define MLEN 232
#define MHDRLEN 204
#define MCLMIN 205
#define MCLSIZE 2048
#define MJUMPAGE 4096
#define MJUM9K 9216
#define MJUM16K 16384

#define M_COPYALL 1000000000

// m_flags
#define M_EXT 0x0001
#define M_PKTHDR 0x0002
#define M_EOR 0x0004
#define M_RDONLY 0x0008
#define M_PROTO1 0x0010
#define M_PROTO2 0x0020
#define M_PROTO3 0x0040
#define M_PROTO4 0x0080
#define M_PROTO5 0x0100
#define M_SKIPFW 0x4000
#define M_FREELIST 0x8000
// Secret data: zeroed when the mbuf, or its cluster's last reference, is
// freed; every mbuf that receives marked bytes is marked in turn. A mark of
// the mbuf's storage: it stays with its mbuf when a packet header moves.
#define M_WIPE 0x00200000
// Flags that travel with a packet header when it moves or is copied.
#define M_COPYFLAGS 0x0017fffe

// m_type
#define MT_DATA 1
#define MT_HEADER 2
#define MT_SOOPTS 4
#define MT_SONAME 8
#define MT_CONTROL 14
#define MT_OOBDATA 15
#define MT_SOSEND 24
#define MT_SORCVOOB 27
#define MT_FREED 99
#define MT_UNINIT 255
#define MT_NTYPES 108

// ext_type
#define EXT_CLUST 1
#define EXT_SENDFILE 2
#define EXT_PACK 3
#define EXT_JUMBO_PAGE 4
#define EXT_JUMBO_9K 5
#define EXT_JUMBO_16K 6
#define EXT_DRIVER 100
#define EXT_OWNREF 400

// A tag type with this bit survives m_tag_delete_nonpersistent.
#define MTAG_PERSISTENT 0x0800

MALLOC_DECLARE(M_MBUF);
MALLOC_DECLARE(M_PACKET_TAGS);

typedef uint32_t ifl_idx_t;
typedef uint32_t nh_idx_t;

struct m_tag {
  struct m_tag *mt_next;
  uint16_t mt_type;
  uint16_t mt_len;
  uint32_t mt_cookie;
  void (*mt_free)(struct m_tag *);
};

struct pkthdr {
  ifl_idx_t rcvif;  // logical unit the packet arrived on, null_ifl_idx for none
  nh_idx_t nh_idx;
  int32_t len;  // total packet length
  uint32_t pkt_word3;
  uint32_t pkt_word4;
  uint32_t pkt_word5;
  struct m_tag *tags;
};

struct m_ext {
  uint8_t *ext_buf;
  void (*ext_free)(void *, void *);
  void *ext_args;
  uint32_t ext_size;
  volatile u_int *ext_refcnt;  // NULL: one holder, counter not assigned yet
  int32_t ext_type;
};

struct mbuf {
  struct mbuf *m_next;
  struct mbuf *m_nextpkt;
  uint8_t *m_data;
  int32_t m_len;
  uint32_t m_flags;
  uint16_t m_type;
  union {
    struct {
      struct pkthdr m_pkthdr;
      union {
        struct m_ext m_ext;
        uint8_t m_pktdat[MHDRLEN];
      };
    };
    // The plain data area ends where the header data area ends: on the
    // 64-bit host the wider header pushes that end out by a word.
    uint8_t m_dat[MLEN + sizeof(struct pkthdr) - 7 * 4];
  };
};

#if !defined(__x86_64__)
static_assert(sizeof(struct mbuf) == MBUF_SIZE);
static_assert(offsetof(struct mbuf, m_dat) == MBUF_SIZE - MLEN);
static_assert(offsetof(struct mbuf, m_pktdat) == MBUF_SIZE - MHDRLEN);
#endif
static_assert(offsetof(struct mbuf, m_pktdat) + MHDRLEN == offsetof(struct mbuf, m_dat) + sizeof(mbuf::m_dat));

#define mtod(m, t) ((t)((m)->m_data))
// End of an mbuf's own data area (the end of its 256 bytes on i386).
#define M_DATAEND(m) ((m)->m_dat + sizeof((m)->m_dat))
#define M_DEADDATA reinterpret_cast<uint8_t *>(uintptr_t{0xdead})

// The statistics record exported by kern.ipc.mbstat.
struct mbstat {
  uint32_t ms_mbufs;
  uint32_t ms_clusters;
  uint32_t ms_drains;
  uint32_t ms_copyfail;
  uint32_t ms_pullupfail;
  uint32_t ms_msize;
  uint32_t ms_clsize;
  uint32_t ms_minclsize;
  uint32_t ms_mlen;
  uint32_t ms_mhdrlen;
  uint32_t ms_pullupclfail;
  uint32_t ms_clshortdrops;
  uint16_t ms_numtypes;
  uint16_t ms_reserved;
  uint32_t ms_sfiocnt;
  uint32_t ms_sfallocfail;
  uint32_t ms_sfallocwait;
};
static_assert(sizeof(struct mbstat) == 64);
static_assert(offsetof(struct mbstat, ms_numtypes) == 48);

// Constructor arguments of the mbuf and packet zones.
struct mb_args {
  uint32_t flags;
  uint16_t type;
};

// The state of the pending-free debug facility.
struct mbuf_debug_state {
  uint32_t pend_free;
  uint32_t info_enable;
  uint32_t trace_depth;
  uint32_t max_pending;
  uint32_t num_pending;
  struct mbuf *pend_head;
  struct mbuf *pend_tail;
};
#define MBUF_DEBUG_MAX_DEPTH 30

struct uio;
struct mtx;

__BEGIN_DECLS
extern const uint32_t null_ifl_idx;
extern const uint32_t null_nh_idx;

extern uma_zone_t zone_mbuf, zone_clust, zone_pack, zone_jumbop, zone_jumbo9, zone_jumbo16;
extern struct mbstat mbstat;
extern int nmbclusters, nmbufs, nmbjumbop, nmbjumbo9, nmbjumbo16;
extern int m_ncl_sys_thresh_low, m_ncl_sys_thresh_medium, m_ncl_sys_thresh_high;
extern int max_linkhdr, max_protohdr, max_hdr, max_datalen;
extern u_int MSFail;
extern struct mbuf_debug_state m_mbuf_debug;
extern struct mtx mbuf_debug_lock;

int qrv_get_nmbclusters(void);
void tunable_mbinit(void *);
void mbuf_init(void *);
int mb_ctor_mbuf(void *mem, int size, void *arg, int how);
void mb_dtor_mbuf(void *mem, int size, void *arg);
int mb_ctor_clust(void *mem, int size, void *arg, int how);
void mb_dtor_clust(void *mem, int size, void *arg);
int mb_zinit_pack(void *mem, int size, int how);
void mb_zfini_pack(void *mem, int size);
int mb_ctor_pack(void *mem, int size, void *arg, int how);
void mb_dtor_pack(void *mem, int size, void *arg);
void mb_reclaim(void *arg);
// A cluster shortage seen (an allocation that failed, a frame dropped by the
// receive path): mb_reclaim runs from the clock, at most once a second.
void mb_reclaim_soon(void);
const char *mb_zone_str(uma_zone_t zone);
void mb_uma_zalloc_fail(uma_zone_t zone, struct mb_args *args, int how);

// Allocation and release.
struct mbuf *m_getm(struct mbuf *m, int len, int how, int type);
void m_freem(struct mbuf *m);
// Frees every packet of a list linked through m_nextpkt, first to last,
// each unlinked and handed to `release`.
void m_freem_list(struct mbuf *list, void (*release)(struct mbuf *) = m_freem);
// The packets one neighbour holds while it resolves, oldest first, and its
// place among the holders of its resolver's pool while it holds any.
struct m_holdq {
  struct mbuf *mh_head, *mh_tail;
  struct m_holdq *mh_older, *mh_newer;
  uint8_t mh_count;
};
// All the packets a resolver holds: how many, and the neighbours that hold
// any in the order they began to (the longest-waiting first).
struct m_holdpool {
  struct m_holdq *mp_oldest, *mp_newest;
  uint32_t mp_held;
  uint32_t mp_replaced;  // packets given up for a new neighbour's
};
// Holds `m` (compacted with room for a link header, see m_compact) on `q`:
// at most `limit` packets per neighbour (none for 0), the oldest beyond
// that going to `drop`. With `maxheld` (0: no
// bound) packets held in the pool already, a packet that would add to them
// takes the place of the oldest packet of the longest-waiting other
// neighbour (counted in mp_replaced); with no other neighbour to give way,
// it goes to `drop` itself and false is returned.
bool m_hold_append(struct m_holdpool *pool, struct m_holdq *q, struct mbuf *m, int limit, int maxheld,
                   void (*drop)(struct mbuf *));
// Takes all of q's packets, as a list linked through m_nextpkt.
struct mbuf *m_hold_take(struct m_holdpool *pool, struct m_holdq *q);
// A packet that barely fills the external storage it arrived in gives it
// back: when its bytes fit in a header mbuf with at least `room` bytes in
// front of them, they are copied there (at the end, so that headers can
// still be put in front) and the chain is freed. Anything else, or a packet
// that finds no mbuf, is returned as it is.
struct mbuf *m_compact(struct mbuf *m, int room);
struct mbuf *m_free_no_debug(struct mbuf *m);
struct mbuf *m_free_debug(struct mbuf *m);
void m_extadd(struct mbuf *m, uint8_t *buf, u_int size, void (*freef)(void *, void *), void *args, int flags,
              int type);
void mb_free_ext(struct mbuf *m);

// Secret data (M_WIPE). m_wipe_mark marks every mbuf of a chain (before
// its clusters are shared: a reference taken later carries the mark);
// m_wipe_carry marks `to` when a byte of the len bytes
// at off in the chain `from` is marked; m_wipe_dat zeroes an mbuf's own
// data area.
void m_wipe_mark(struct mbuf *m);
void m_wipe_carry(struct mbuf *to, const struct mbuf *from, int off, int len);
void m_wipe_dat(struct mbuf *m);

// Packet headers.
void m_move_pkthdr(struct mbuf *to, struct mbuf *from);
int m_dup_pkthdr(struct mbuf *to, struct mbuf *from, int how);
u_int m_fixhdr(struct mbuf *m);
u_int m_length(struct mbuf *m, struct mbuf **last);

// Copying.
struct mbuf *m_copym(struct mbuf *m, int off, int len, int how);
struct mbuf *m_copypacket(struct mbuf *m, int how);
struct mbuf *m_dup(struct mbuf *m, int how);
void m_copydata(const struct mbuf *m, int off, int len, void *buf);
int m_copydata_nopanic(const struct mbuf *m, int off, int len, void *buf);
void m_copyback(struct mbuf *m, int off, int len, const void *buf);
int m_append(struct mbuf *m, int len, const void *buf);
struct mbuf *m_devget(const uint8_t *buf, int totlen, int off, ifl_idx_t rcvif,
                      void (*copy)(const void *from, void *to, size_t len));
struct mbuf *m_uiotombuf(struct uio *uio, int how, int len, int align);
struct mbuf *m_defrag(struct mbuf *m, int how);
struct mbuf *m_unshare(struct mbuf *m, int how);

// Reshaping.
struct mbuf *m_prepend(struct mbuf *m, int len, int how);
// Room for len bytes in front of a packet: in place when its first buffer
// has the leading space, else in a new first buffer; the packet header's
// length grows by len. NULL (the chain freed) on shortage.
struct mbuf *m_prepend_room(struct mbuf *m, int len, int how);
void m_cat(struct mbuf *m, struct mbuf *n);
void m_adj(struct mbuf *m, int len);
struct mbuf *m_pullup(struct mbuf *m, int len);
struct mbuf *m_copyup(struct mbuf *m, int len, int dstoff);
struct mbuf *m_pulldown(struct mbuf *m, int off, int len, int *offp);
struct mbuf *m_dup1(struct mbuf *m, int off, int len, int how);
struct mbuf *m_split(struct mbuf *m, int len, int how);
void m_align(struct mbuf *m, int len);
struct mbuf *m_getptr(struct mbuf *m, int loc, int *off);
int m_apply(struct mbuf *m, int off, int len, int (*f)(void *arg, void *data, u_int len), void *arg);
void m_print(const struct mbuf *m, int maxlen);

// Tags.
struct m_tag *m_tag_alloc(uint32_t cookie, int type, int len, int how);
void m_tag_free_default(struct m_tag *t);
void m_tag_delete(struct mbuf *m, struct m_tag *t);
void m_tag_delete_chain(struct mbuf *m, struct m_tag *t);
void m_tag_delete_nonpersistent(struct mbuf *m);
struct m_tag *m_tag_locate(struct mbuf *m, uint32_t cookie, int type, struct m_tag *t);
struct m_tag *m_tag_copy(struct m_tag *t, int how);
int m_tag_copy_chain(struct mbuf *to, struct mbuf *from, int how);
__END_DECLS

// ---- single mbufs ------------------------------------------------------

static inline struct mbuf *mb_zalloc(uma_zone_t zone, int how, uint32_t flags, int type) {
  struct mb_args args = {flags, static_cast<uint16_t>(type)};
  auto *m = static_cast<struct mbuf *>(uma_zalloc_arg(zone, &args, how));
  if (m == nullptr) mb_uma_zalloc_fail(zone, &args, how);
  return m;
}

static inline struct mbuf *m_getone(int how, int type) { return mb_zalloc(zone_mbuf, how, 0, type); }
static inline struct mbuf *m_gethead(int how, int type) { return mb_zalloc(zone_mbuf, how, M_PKTHDR, type); }
static inline struct mbuf *m_getclust(int how, int type, int flags) {
  return mb_zalloc(zone_pack, how, static_cast<uint32_t>(flags), type);
}

// Attaches a cluster; the caller sees success by M_EXT being set.
static inline void m_addclust(struct mbuf *m, int how) {
  m->m_ext.ext_buf = nullptr;
  if (uma_zalloc_arg(zone_clust, m, how) == nullptr) mb_uma_zalloc_fail(zone_clust, nullptr, how);
}

// `to` received bytes of the single mbuf `from`.
static inline void m_wipe_carry1(struct mbuf *to, const struct mbuf *from) { to->m_flags |= from->m_flags & M_WIPE; }

static inline struct mbuf *m_freeone(struct mbuf *m) {
  if (m_mbuf_debug.pend_free) return m_free_debug(m);
  m->m_data = M_DEADDATA;
  return m_free_no_debug(m);
}

// An mbuf whose data may be written in place.
static inline bool m_writable(const struct mbuf *m) {
  if ((m->m_flags & M_EXT) == 0) return true;
  return (m->m_flags & M_RDONLY) == 0 && (m->m_ext.ext_refcnt == nullptr || *m->m_ext.ext_refcnt <= 1);
}

static inline int m_trailingspace(const struct mbuf *m) {
  if ((m->m_flags & M_EXT) == 0) return static_cast<int>(M_DATAEND(m) - (m->m_data + m->m_len));
  if (!m_writable(m)) return 0;
  return static_cast<int>(m->m_ext.ext_buf + m->m_ext.ext_size - (m->m_data + m->m_len));
}

static inline int m_leadingspace(const struct mbuf *m) {
  if ((m->m_flags & M_EXT) == 0)
    return static_cast<int>(m->m_data - ((m->m_flags & M_PKTHDR) ? m->m_pktdat : m->m_dat));
  if (!m_writable(m)) return 0;
  return static_cast<int>(m->m_data - m->m_ext.ext_buf);
}

// The packet's first len bytes made contiguous in its first buffer: false
// when the packet is shorter (it is kept) or the pull-up failed (it is gone
// and *mp is NULL).
static inline bool m_contiguous(struct mbuf **mp, int len) {
  struct mbuf *m = *mp;
  if (m->m_pkthdr.len < len) return false;
  if (m->m_len >= len) return true;
  *mp = m_pullup(m, len);
  return *mp != nullptr;
}

// The 16-bit field in network order at off of the first buffer.
static inline uint16_t m_be16(const struct mbuf *m, int off) {
  const uint8_t *p = mtod(m, const uint8_t *) + off;
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
