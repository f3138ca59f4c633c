// The receive side of CLNP. Link layers queue ISO frames on esisintrq;
// esisintr hands CLNP PDUs to clnp_recv_input, which checks the header,
// routes the PDU in the receiving unit's table and queues it with its next
// hop on clnlintr_Q; clnlintr calls the next hop's output routine, a link
// handler's for forwarding or clnp_input for a local address. PDUs the
// system sends to itself come back through clnp_local_input.

#include "netiso/clnp_recv.h"

#include "libkern/itable.h"
#include "net/bpf_tap.h"
#include "net/if_queue.h"
#include "net/if_stats.h"
#include "net/if_tree.h"
#include "net/netisr.h"
#include "net/nh_index.h"
#include "net/route_table.h"
#include "netiso/clnp.h"
#include "netiso/esis.h"
#include "netiso/iso_link.h"
#include "netiso/iso_chksum.h"
#include "netiso/iso_var.h"
#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"

struct ifqueue esisintrq;
struct ifqueue clnlintr_Q;
const uint32_t clnpqmaxlen = 200;
int iso_max_intr_pkts = 50;
clnl_input_t *clnl_protox[256];
uint8_t clnp_protox[256];

SYSCTL_DECL(_net_iso);
SYSCTL_INT(_net_iso, OID_AUTO, iso_max_intr_pkts, CTLFLAG_RW, &iso_max_intr_pkts, 0,
           "ISO packets one software-interrupt run handles");

namespace {

constexpr uint8_t kRawUnset = 0xff;
constexpr uint32_t kNoFamilyUnit = 0xffffffffu;
constexpr uint32_t kTapLoopFamily = 10;
constexpr int kTapFlags = 3;
constexpr uint8_t kLinkRecordLen = 76;
constexpr uint8_t kLinkFamily = 18;

void trace(int octet, const char *fmt, const char *arg = nullptr) {
  if (iso_debug[octet]) printf(fmt, arg);
}

// Both addresses of a header held whole in the first buffer: false when
// either length is outside 8..20 or runs past the header.
bool parse_addresses(const uint8_t *h, int hlen, struct iso_addr *dst, struct iso_addr *src, int *end) {
  int at = CLNP_DST;
  struct iso_addr *out[2] = {dst, src};
  for (struct iso_addr *a : out) {
    if (at >= hlen) return false;
    int len = h[at];
    if (len < 8 || len > ISO_MAXADDRLEN || at + 1 + len > hlen) return false;
    a->isoa_len = static_cast<uint8_t>(len);
    memcpy(a->isoa_genaddr, h + at + 1, static_cast<size_t>(len));
    at += 1 + len;
  }
  *end = at;
  return true;
}

bool segmented(const uint8_t *h) {
  return (h[CLNP_TYPE] & CNF_SEG_OK) != 0 && (h[CLNP_TYPE] & CNF_TYPE) != CLNP_ER;
}

uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Enqueues under the queue's limits and posts the queue's software
// interrupt; false (the packet still the caller's) when the queue is full.
bool queue_and_post(struct ifqueue *q, int isr, struct mbuf *m) {
  if (ifq_enqueue(q, m) != 0) {
    mtx_lock(&q->ifq_mtx);
    q->ifq_drops++;
    mtx_unlock(&q->ifq_mtx);
    return false;
  }
  netisr_schedule(isr);
  return true;
}

void count_looped(uint8_t *stats, uint32_t bytes) {
  const struct {
    int off;
    uint64_t n;
  } adds[] = {{IFSTAT_IBYTES, bytes}, {IFSTAT_OBYTES, bytes}, {IFSTAT_IPACKETS, 1}, {IFSTAT_OPACKETS, 1}};
  for (const auto &a : adds) {
    uint64_t v;
    memcpy(&v, stats + a.off, sizeof v);
    v += a.n;
    memcpy(stats + a.off, &v, sizeof v);
  }
}

// The raw protocol's entry, by its position in the domain's table.
struct protosw *raw_entry() {
  return clnp_protox[255] != kRawUnset ? &isosw[clnp_protox[255]] : nullptr;
}

void raw_deliver(struct mbuf *m) {
  struct protosw *pr = raw_entry();
  if (pr != nullptr && pr->pr_input != nullptr)
    pr->pr_input(m, 0);
  else
    m_freem(m);
}

// One frame of the ISO input queue: the link handler strips its header
// and describes the sender; CLNP goes to its receive side, the other
// NLPIDs to their handlers.
void dispatch_one(struct mbuf *m) {
  iff_t *iff = iso_iff_of(m->m_pkthdr.rcvif);
  if (iff == nullptr) {
    esis_stat[es_nofamily]++;
    m_freem(m);
    return;
  }
  uint8_t sdl[ISO_SDL_LEN] = {};
  const struct iso_link_procs *lp = iso_link_procs_of(iff);
  if (lp != nullptr && lp->ilp_sdl != nullptr) {
    int strip = lp->ilp_sdl(iff, m, sdl);
    if (strip < 0) {
      esis_stat[es_badsdl]++;
      m_freem(m);
      return;
    }
    if (strip > 0) m_adj(m, strip);
  } else {
    sdl[0] = kLinkRecordLen;
    sdl[1] = kLinkFamily;
    uint32_t unit = m->m_pkthdr.rcvif;
    memcpy(sdl + 4, &unit, sizeof unit);
    if (iff->iff_ifl != nullptr && iff->iff_ifl->ifl_dev != nullptr)
      sdl[ISO_SDL_TYPE] = static_cast<uint8_t>(iff->iff_ifl->ifl_dev->ifd_media.ifd_link);
  }
  if (!m_contiguous(&m, CLNP_FIXLEN)) {
    esis_stat[es_badhdr]++;
    if (m != nullptr) m_freem(m);
    return;
  }
  int hlen = mtod(m, uint8_t *)[CLNP_LI];
  if (hlen < CLNP_FIXLEN || hlen > 254 || !m_contiguous(&m, hlen)) {
    esis_stat[es_badhdr]++;
    if (m != nullptr) m_freem(m);
    return;
  }
  uint8_t nlpid = mtod(m, uint8_t *)[0];
  if (nlpid == ISO8473_CLNP) {
    clnp_recv_input(m);
  } else if (clnl_protox[nlpid] != nullptr) {
    if (clnl_protox[nlpid](m, sdl) == 0) esis_stat[es_accepted]++;
  } else {
    esis_stat[es_noproto]++;
    m_freem(m);
  }
}

}  // namespace

// ---- Start-up ----

void clnp_init(void) {
  struct protosw *raw = pffindproto(AF_ISO, 255, SOCK_RAW);
  if (raw == nullptr) {
    printf("clnl_init: no raw CLNP\n");
    clnp_protox[255] = kRawUnset;
  } else {
    clnp_protox[255] = static_cast<uint8_t>(raw - isosw);
  }
  clnlintr_Q.ifq_maxpkts = clnpqmaxlen;
  clnlintr_Q.ifq_maxlen = 1000 * clnpqmaxlen;
  if (!mtx_initialized(&clnlintr_Q.ifq_mtx)) mtx_init(&clnlintr_Q.ifq_mtx, "clnl_intr", nullptr, MTX_DEF);
  netisr_register(NETISR_CLNP, clnlintr, &clnlintr_Q, NETISR_SELFDRAIN);
}

void esis_queue_input(struct mbuf *m) {
  if (!queue_and_post(&esisintrq, NETISR_ISO, m)) m_freem(m);
}

// ---- ISO dispatch ----

void esisintr(struct mbuf *) {
  int count = 0;
  for (struct mbuf *m; (m = ifq_dequeue(&esisintrq)) != nullptr;) {
    if (esisintrq.ifq_len < 0) printf("ifq_len? %d", esisintrq.ifq_len);
    esis_stat[es_dispatched]++;
    dispatch_one(m);
    if (++count > iso_max_intr_pkts) {
      netisr_rate_exceeded(NETISR_ISO);
      return;
    }
  }
}

// ---- CLNP receive ----

struct mbuf *clnp_data_ck(struct mbuf *m, int seglen) {
  int len = m->m_pkthdr.len;
  if (len < seglen) {
    clnp_stat[cns_toosmall]++;
    clnp_discard(m, GEN_INCOMPLETE);
    return nullptr;
  }
  if (len > seglen) m_adj(m, seglen - len);
  return m;
}

void clnp_key_extract(uint8_t *key, const iff_t *iff, const uint8_t *h) {
  struct iso_addr dst = {}, src = {};
  int end = 0;
  if (!parse_addresses(h, h[CLNP_LI], &dst, &src, &end)) return;
  memset(key, 0, CLNP_KEY_LEN);
  key[1] = iff != nullptr ? iff->iff_filter.iffl_u8 : 0;
  memcpy(key + RT_LOOKUP_LEN_OFF, h + CLNP_SEGLEN, 2);
  uint32_t unit = iff != nullptr && iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_index : kNoFamilyUnit;
  key[RT_LOOKUP_IFINDEX_OFF] = static_cast<uint8_t>(unit >> 24);
  key[RT_LOOKUP_IFINDEX_OFF + 1] = static_cast<uint8_t>(unit >> 16);
  key[RT_LOOKUP_IFINDEX_OFF + 2] = static_cast<uint8_t>(unit >> 8);
  key[RT_LOOKUP_IFINDEX_OFF + 3] = static_cast<uint8_t>(unit);
  memcpy(key + CLNP_KEY_DST, dst.isoa_genaddr, dst.isoa_len);
  memcpy(key + CLNP_KEY_SRC, src.isoa_genaddr, src.isoa_len);
}

int clnp_calculate_route(struct mbuf *m, rnh_t **out) {
  *out = nullptr;
  iff_t *iff = iso_iff_of(m->m_pkthdr.rcvif);
  uint8_t key[CLNP_KEY_LEN] = {};
  clnp_key_extract(key, iff, mtod(m, const uint8_t *));
  rtentry_t *rt = nullptr;
  rnh_t *nh = iff != nullptr ? rt_lookup(iff, key, &rt) : nullptr;
  if (nh == nullptr) {
    if (rt == nullptr) clnp_stat[cns_noroute]++;
    return -1;
  }
  if (nh->rnh_flags & RNHF_DETACHED) {
    clnp_stat[cns_nh_unusable]++;
    return -1;
  }
  m->m_pkthdr.nh_idx = nh->rnh_index;
  *out = nh;
  return 0;
}

void clnp_recv_input(struct mbuf *m) {
  clnp_stat[cns_total]++;
  if (!m_contiguous(&m, CLNP_FIXLEN)) {
    clnp_stat[cns_toosmall]++;
    if (m != nullptr) m_freem(m);
    return;
  }
  int hlen = mtod(m, uint8_t *)[CLNP_LI];
  if (hlen < CLNP_FIXLEN || hlen == 255) {
    clnp_stat[cns_badhlen]++;
    m_freem(m);
    return;
  }
  if (!m_contiguous(&m, hlen)) {
    clnp_stat[cns_badhlen]++;
    if (m != nullptr) m_freem(m);
    return;
  }
  const uint8_t *h = mtod(m, const uint8_t *);
  if ((h[CLNP_CKSUM] != 0 || h[CLNP_CKSUM + 1] != 0) && iso_check_csum(m, hlen) != 0) {
    clnp_stat[cns_badcsum]++;
    clnp_discard(m, GEN_BADCSUM);
    return;
  }
  if (h[CLNP_VERS] != 1) {
    clnp_stat[cns_badvers]++;
    clnp_discard(m, DISC_UNSUPPVERS);
    return;
  }
  // A segment that ends inside its own header leaves no header to read.
  if (be16(h + CLNP_SEGLEN) < hlen) {
    clnp_stat[cns_badhlen]++;
    clnp_discard(m, GEN_HDRSYNTAX);
    return;
  }
  m = clnp_data_ck(m, be16(h + CLNP_SEGLEN));
  if (m == nullptr) return;
  h = mtod(m, const uint8_t *);
  if (h[CLNP_TTL] == 0) {
    trace(1, "clnp_recv_input: discarding datagram because ttl is zero\n");
    clnp_stat[cns_ttl_expired]++;
    clnp_discard(m, TTL_EXPTRANSIT);
    return;
  }
  struct iso_addr dst = {}, src = {};
  int end = 0;
  if (!parse_addresses(h, hlen, &dst, &src, &end)) {
    clnp_stat[cns_badaddr]++;
    clnp_discard(m, GEN_INCOMPLETE);
    return;
  }
  if (iso_debug[1]) {
    printf("clnp_input: from %s", clnp_iso_addrp(&src));
    printf(" to %s\n", clnp_iso_addrp(&dst));
  }
  if (segmented(h)) {
    if (end + CLNP_SEGPART_LEN > hlen) {
      clnp_stat[cns_noseg]++;
      clnp_discard(m, GEN_INCOMPLETE);
      return;
    }
    end += CLNP_SEGPART_LEN;
  }
  if (iso_iff_of(m->m_pkthdr.rcvif) == nullptr) {
    clnp_discard(m, ADDR_DESTUNREACH);
    return;
  }
  if (end < hlen) {
    struct clnp_optidx oidx;
    uint8_t reason = static_cast<uint8_t>(clnp_opt_sanity(m, h + end, hlen - end, &oidx));
    if (reason == 0) {
      if (oidx.secure_len != 0 || oidx.secure_off != 0)
        reason = DISC_UNSUPPSECURE;
      else if (oidx.srcrt_len != 0 || oidx.srcrt_off != 0)
        reason = DISC_UNSUPPSRCRT;
      else if (oidx.recrt_len != 0 || oidx.recrt_off != 0)
        reason = DISC_UNSUPPRECRT;
      else if (oidx.er_reason != 0xff && (h[CLNP_TYPE] & CNF_TYPE) != CLNP_ER)
        reason = DISC_UNSUPPOPT;
    }
    if (reason != 0) {
      if (iso_debug[1]) printf("clnp_input: dropped (err x%x) due to bad options\n", reason);
      clnp_discard(m, reason);
      return;
    }
  }
  rnh_t *nh = nullptr;
  if (clnp_calculate_route(m, &nh) != 0) {
    m_freem(m);
    return;
  }
  if (!queue_and_post(&clnlintr_Q, NETISR_CLNP, m)) {
    m_freem(m);
    return;
  }
  rnh_hold(nh);
}

// ---- Delivery to the next hop ----

void clnlintr(struct mbuf *) {
  int count = 0;
  for (struct mbuf *m; (m = ifq_dequeue(&clnlintr_Q)) != nullptr;) {
    rnh_t *nh = nhid_lookup_idx(m->m_pkthdr.nh_idx);
    if (nh == nullptr || (nh->rnh_flags & RNHF_DETACHED)) {
      clnp_stat[cns_nh_unusable]++;
      m_freem(m);
    } else {
      nh->rnh_opackets++;
      nh->rnh_obytes += static_cast<uint32_t>(m->m_pkthdr.len);
      (void)nh->rnh_output(nh, m, ISO_NH_FORWARDED);
    }
    rnh_unhold(nh);
    if (++count > iso_max_intr_pkts) {
      netisr_rate_exceeded(NETISR_CLNP);
      return;
    }
  }
}

int clnp_forward(rnh_t *, struct mbuf *m) {
  // The receive side left the header whole in the first buffer; a pull-up
  // here would change the head the caller still holds.
  if (m->m_len < CLNP_FIXLEN) {
    m_freem(m);
    return 0;
  }
  uint8_t *h = mtod(m, uint8_t *);
  if (h[CLNP_TTL] <= 1) {
    trace(12, "clnp_forward: discarding datagram because ttl is zero\n");
    clnp_stat[cns_ttl_expired]++;
    clnp_discard(m, TTL_EXPTRANSIT);
    return 0;
  }
  h[CLNP_TTL]--;
  clnp_stat[cns_forward]++;
  iso_gen_csum(m, CLNP_CKSUM, h[CLNP_LI]);
  return 1;
}

// ---- Local delivery ----

int clnp_local_input(struct mbuf *m, rnh_t *nh) {
  clnp_stat[cns_total]++;
  uint32_t bytes = static_cast<uint32_t>(m->m_pkthdr.len);
  struct rtb *rtb = iso_rtb_get(nh->rnh_rtb_id);
  iff_t *local = rtb != nullptr ? iso_local_iff(rtb) : nullptr;
  ifl_t *unit = local != nullptr ? local->iff_ifl : nullptr;
  if (lodev != nullptr) count_looped(lodev->ifd_stats, bytes);
  if (unit != nullptr && unit->ifl_stats != nullptr) count_looped(unit->ifl_stats, bytes);
  m->m_pkthdr.nh_idx = nh->rnh_index;
  rnh_hold(nh);
  auto refuse = [m, nh]() {
    m_freem(m);
    rnh_unhold(nh);
    return ENOBUFS;
  };
  if (ifq_full(&clnlintr_Q)) {
    mtx_lock(&clnlintr_Q.ifq_mtx);
    clnlintr_Q.ifq_drops++;
    mtx_unlock(&clnlintr_Q.ifq_mtx);
    return refuse();
  }
  // Tapped before it is queued (once queued the packet is the CLNP
  // software interrupt's), and only when the queue will take it.
  bpf_tap_looped(m, kTapLoopFamily, nh->rnh_index, unit, lodev, kTapFlags, "clnp_local_input");
  if (!queue_and_post(&clnlintr_Q, NETISR_CLNP, m)) return refuse();
  return 0;
}

int clnp_echoreply(struct mbuf *m, int len, const struct iso_addr *src, const struct iso_addr *dst,
                   const struct clnp_optidx *) {
  struct clnp_ctlrec ctl = {};
  struct iso_sockaddr from = {}, to = {};
  from.siso_len = to.siso_len = ISO_SOCKADDR_LEN;
  from.siso_family = to.siso_family = AF_ISO;
  from.siso_addr = *dst;  // the request's destination answers
  to.siso_addr = *src;
  ctl.co_src = &from;
  ctl.co_dst = &to;
  const uint8_t *h = mtod(m, const uint8_t *);
  int hlen = h[CLNP_LI];
  int flags = CLNP_ECHOR | CLNP_NOCACHE;
  if (!(h[CLNP_TYPE] & CNF_SEG_OK)) flags |= CLNP_NO_SEG;
  if (len >= hlen + CLNP_FIXLEN) {
    if (!m_contiguous(&m, hlen + CLNP_FIXLEN)) {
      clnp_stat[cns_badhlen]++;
      if (m != nullptr) m_freem(m);
      return 1;
    }
    h = mtod(m, const uint8_t *);
    if (h[hlen] == ISO8473_CLNP) ctl.co_ttl = h[hlen + CLNP_TTL];
  }
  int error = clnp_output(m, &ctl, len, flags, nullptr);
  if (iso_debug[1]) printf("clnp_echoreply: output returns %d\n", error);
  return error;
}

int clnp_input(rnh_t *nh, struct mbuf *m, int flags) {
  if (flags & ISO_NH_LOCAL) return clnp_local_input(m, nh);
  if (lodev != nullptr && ifl_find(lodev, 0) != nullptr && iso_iff_of(m->m_pkthdr.rcvif) == nullptr) {
    m_freem(m);
    return 1;
  }
  const uint8_t *h = mtod(m, const uint8_t *);
  int hlen = h[CLNP_LI];
  struct iso_addr dst = {}, src = {};
  int end = 0;
  if (!parse_addresses(h, hlen, &dst, &src, &end)) {
    clnp_stat[cns_badaddr]++;
    clnp_discard(m, GEN_INCOMPLETE);
    return 0;
  }
  int seglen = be16(h + CLNP_SEGLEN);
  int len = seglen;
  if (segmented(h)) {
    struct clnp_segment seg;
    seg.cng_id = be16(h + end);
    seg.cng_off = be16(h + end + 2);
    seg.cng_tot_len = be16(h + end + 4);
    end += CLNP_SEGPART_LEN;
    len = seg.cng_tot_len;
    if (seg.cng_tot_len != seglen) {
      m = clnp_reass(m, &src, &dst, &seg);
      if (m == nullptr) return 0;
      clnp_stat[cns_reassembled]++;
      h = mtod(m, const uint8_t *);
      hlen = h[CLNP_LI];
    }
  }
  struct clnp_optidx oidx;
  memset(&oidx, 0, sizeof oidx);
  oidx.er_reason = 0xff;
  if (end < hlen) (void)clnp_opt_sanity(m, h + end, hlen - end, &oidx);
  clnp_stat[cns_delivered]++;
  switch (h[CLNP_TYPE] & CNF_TYPE) {
    case CLNP_ER:
      if (oidx.er_reason != 0xff)
        clnp_er_input(m, &src, oidx.er_reason);
      else
        clnp_discard(m, GEN_HDRSYNTAX);
      return 0;
    case CLNP_RAW:
    case CLNP_ECR:
      if (iso_debug[1]) printf("clnp_input: raw input of %d bytes\n", len);
      raw_deliver(m);
      return 0;
    case CLNP_EC:
      trace(1, "clnp_input: echoing packet\n");
      (void)clnp_echoreply(m, len, &src, &dst, &oidx);
      return 0;
    default:
      if (iso_debug[1]) printf("clnp_input: unknown clnp pkt type %d\n", h[CLNP_TYPE] & CNF_TYPE);
      clnp_stat[cns_delivered]--;
      clnp_stat[cns_noproto]++;
      clnp_discard(m, GEN_HDRSYNTAX);
      return 0;
  }
}

void clnp_er_input(struct mbuf *m, const struct iso_addr *src, uint8_t reason) {
  if (iso_debug[D_ERROR_IN])
    printf("clnp_er_input: m %p, src %s, reason x%x\n", static_cast<void *>(m), clnp_iso_addrp(src), reason);
  clnp_stat[cns_er_inhist + clnp_er_index(reason)]++;
  raw_deliver(m);
}
