// Reply waits and the statistics requests of devices, units and circuits.
// A thread that asks a forwarding engine about an object sleeps, and the
// object may be deleted meanwhile and its index given to a new one; every
// wait therefore notes the object's identity (index, generation and, for
// families and circuits, what finds them again) before it sleeps, and
// after waking gives ENOENT unless the same object is still found under
// it. The statistics requests share one pattern: join the object's pending
// request or make and send one, wait for every engine's reply, then fill
// the caller's reply record.

#include "netpfe/if_pfe_wait.h"

#include "net/if_pred.h"
#include "net/if_stats.h"
#include "net/if_tree.h"
#include "net/if_vc.h"
#include "netpfe/if_pfe.h"
#include "netpfe/if_pfe_qcount.h"
#include "netpfe/if_pfe_stats.h"
#include "netpfe/pfestat.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/socketvar.h"
#include "sys/syslog.h"
#include "sys/systm.h"

#include <initializer_list>

namespace {

constexpr int kStatsFirst = 3;  // the one device request kind served
constexpr uint32_t kIflNoCircuitStats = 0x10;

int nap(void *chan, const char *name) { return msleep(chan, nullptr, PSOCK, name, IF_PFE_WAIT_TICKS); }

// The device waits: the index again, holding the same device of the same
// generation.
int ifd_wait(const char *routine, ifd_t *ifd, void *chan, const char *name) {
  const uint16_t index = ifd->ifd_index;
  const uint32_t gen = ifd->ifd_gennum;
  const int slept = nap(chan, name);
  ifd_t *now = ifd_lookup_index(index);
  if (now == nullptr) return ENOENT;
  if (now != ifd) {
    kern_log(LOG_DEBUG, "%s: index %d reused: ifd was %p now %p for %s\n", routine, index, static_cast<void *>(ifd),
             static_cast<void *>(now), now->ifd_name);
    return ENOENT;
  }
  if (now->ifd_gennum != gen) {
    kern_log(LOG_DEBUG, "%s: index %d reused: generation was %u now %u for %s\n", routine, index, gen,
             now->ifd_gennum, now->ifd_name);
    return ENOENT;
  }
  return slept;
}

// A unit found again by index, with the generation it had.
bool ifl_same(const ifl_t *ifl, uint32_t index, uint32_t gen) {
  const ifl_t *now = ifl_lookup_index(index);
  return now != nullptr && now == ifl && now->ifl_gennum == gen;
}

// What finds a circuit again on its unit: on a point-to-multipoint unit
// the channel its device gives the circuit, otherwise the circuit's DLCI.
uint32_t circuit_ident(ifl_t *ifl, struct ifvc *vc) {
  if (ifl->ifl_subtype != 1) return if_pfe_q922_dlci(vc->ifvc_vcdlci);
  ifd_t *ifd = ifl->ifl_dev;
  uint16_t chan;
  if (ifd != nullptr && ifd->ifd_pfe_ops != nullptr && ifd->ifd_pfe_ops->chan_lookup != nullptr &&
      ifd->ifd_pfe_ops->chan_lookup(ifd, 2, vc, &chan) == 0)
    return chan;
  return vc->ifvc_num;
}

// Step 3 of a request: a deleted object and a wait that timed out end it;
// any other result of the wait only leaves a trace, and the caller goes on
// with the counters it holds.
int settled(int e, const ifd_t *ifd, const char *timed_out) {
  if (e == 0 || e == ENOENT || e == EWOULDBLOCK) return e;
  if (if_pfe_ifd_trace(ifd)) kern_log(LOG_DEBUG, "%s", timed_out);
  return 0;
}

// Steps 1 to 3 of a request: join the pending one, or make one and send
// it to the engines and to the line-card chassis (a failure to make or
// send it is the caller's error); then wait and settle the wait's result.
struct request_kind {
  bool (*pending)(void *obj, struct pfestat_req **out);
  int (*alloc)(void *obj, uint32_t key, struct pfestat_req **out);
  int (*send)(void *obj, void *owner, struct pfestat_req *req);
  int (*send_lcc)(void *obj, struct pfestat_req *req);
  void (*release)(void *obj, struct pfestat_req *req);
  int (*wait)(void *obj, void *owner, struct pfestat_req *req);
};

int request(const request_kind &k, void *obj, void *owner, uint32_t key, const ifd_t *ifd, const char *timed_out) {
  struct pfestat_req *req;
  if (!k.pending(obj, &req)) {
    if (int e = k.alloc(obj, key, &req); e != 0) return e;
    int e = k.send(obj, owner, req);
    if (e == 0) e = k.send_lcc(obj, req);
    if (e != 0) {
      k.release(obj, req);
      return e;
    }
  }
  return settled(k.wait(obj, owner, req), ifd, timed_out);
}

ifd_t *as_ifd(void *p) { return static_cast<ifd_t *>(p); }
ifl_t *as_ifl(void *p) { return static_cast<ifl_t *>(p); }
struct ifvc *as_vc(void *p) { return static_cast<struct ifvc *>(p); }

constexpr request_kind kIfdRequest = {
    [](void *o, struct pfestat_req **out) { return ifd_pfestat_req_pending(as_ifd(o), out); },
    [](void *o, uint32_t, struct pfestat_req **out) {
      return ifd_pfestat_req_alloc(out, IF_PFESTAT_MIN_SIZE, 0, nullptr, as_ifd(o));
    },
    [](void *o, void *, struct pfestat_req *r) { return if_msg_ifd_stats(as_ifd(o), r); },
    [](void *o, struct pfestat_req *r) { return if_msg_ifd_lcc_stats(as_ifd(o), r); },
    [](void *o, struct pfestat_req *r) { ifd_pfestat_req_free(r, as_ifd(o)); },
    [](void *o, void *, struct pfestat_req *r) { return ifd_pfestat_req_wait(as_ifd(o), "ifdstat", r); },
};

constexpr request_kind kIflRequest = {
    [](void *o, struct pfestat_req **out) { return ifl_pfestat_req_pending(as_ifl(o), out); },
    [](void *o, uint32_t, struct pfestat_req **out) {
      return ifl_pfestat_req_alloc(out, IF_PFESTAT_MIN_SIZE, 0, nullptr, as_ifl(o));
    },
    [](void *o, void *, struct pfestat_req *r) {
      return if_msg_ifl_stats(as_ifl(o), r, ifl_can_span_fes(as_ifl(o)) ? 1 : 0);
    },
    [](void *o, struct pfestat_req *r) { return if_msg_ifl_lcc_stats(as_ifl(o), r); },
    [](void *o, struct pfestat_req *r) { ifl_pfestat_req_free(r, as_ifl(o)); },
    [](void *o, void *, struct pfestat_req *r) { return ifl_pfestat_req_wait(as_ifl(o), "iflstat", r); },
};

// A circuit's request: the object is the circuit, its owner the unit.
constexpr request_kind kVcRequest = {
    [](void *o, struct pfestat_req **out) { return ifvc_pfestat_req_pending(as_vc(o), out); },
    [](void *o, uint32_t circuit, struct pfestat_req **out) {
      return ifvc_pfestat_req_alloc(out, IF_PFESTAT_VC_MIN_SIZE, circuit, as_vc(o));
    },
    [](void *o, void *owner, struct pfestat_req *r) { return if_msg_ifvc_stats(as_ifl(owner), as_vc(o), r); },
    [](void *o, struct pfestat_req *r) { return if_msg_ifvc_lcc_stats(as_vc(o), r); },
    [](void *o, struct pfestat_req *r) { ifvc_pfestat_req_free(r, as_vc(o)); },
    [](void *o, void *owner, struct pfestat_req *r) {
      return ifvc_pfestat_req_wait(as_ifl(owner), as_vc(o), "vcstats", r);
    },
};

// One TLV of the unit's statistics: {u16 type, u16 length} in host order,
// then the value.
uint32_t put_tlv(uint8_t *at, uint16_t type, const void *value, uint32_t len) {
  const uint16_t head[2] = {type, static_cast<uint16_t>(len + 4)};
  memcpy(at, head, sizeof head);
  memcpy(at + 4, value, len);
  return len + 4;
}

uint32_t block_bytes(const struct if_pfe_q_counter_block *b) { return IF_PFE_QBLOCK_SIZE(b->qb_count); }

// Bytes of the unit's queue TLVs: the word, both egress blocks and, when
// the unit has them, both ingress blocks.
uint32_t queue_tlv_bytes(const struct if_pfe_ifl_qstats *q) {
  uint32_t n = 8;
  for (const struct if_pfe_q_counter_block *b : {q->egress, q->egress_saved, q->ingress, q->ingress_saved})
    if (b != nullptr) n += block_bytes(b) + 4;
  return n;
}

// Step 5: the queue TLVs into the reply's TLV buffer; -1 without a buffer
// or when they would not fit in it.
int fill_queue_tlvs(const ifl_t *ifl, const struct if_pfe_ifl_qstats *q, struct ifallstats *rec) {
  auto *buf = static_cast<uint8_t *>(rec->ias_block);
  if (buf == nullptr || q->egress == nullptr || q->egress_saved == nullptr) return -1;
  const uint32_t need = queue_tlv_bytes(q);
  if (need > ifl->ifl_pfe->tlv_stat_size) {
    kern_log(LOG_WARNING, "%s: %s.%u queue statistics of %u bytes exceed the buffer of %u\n", "if_pfe_iflstat",
             ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "", ifl->ifl_subunit, need,
             ifl->ifl_pfe->tlv_stat_size);
    return -1;
  }
  uint32_t len = put_tlv(buf, IF_PFE_TLV_IFL_Q_WORD, &q->flags, sizeof q->flags);
  len += put_tlv(buf + len, IF_PFE_TLV_IFL_EGRESS_Q, q->egress, block_bytes(q->egress));
  len += put_tlv(buf + len, IF_PFE_TLV_IFL_EGRESS_Q_SAVED, q->egress_saved, block_bytes(q->egress_saved));
  if (q->ingress != nullptr && q->ingress_saved != nullptr) {
    len += put_tlv(buf + len, IF_PFE_TLV_IFL_INGRESS_Q, q->ingress, block_bytes(q->ingress));
    len += put_tlv(buf + len, IF_PFE_TLV_IFL_INGRESS_Q_SAVED, q->ingress_saved, block_bytes(q->ingress_saved));
  }
  rec->ias_tlv = buf;
  rec->ias_tlv_len = static_cast<uint16_t>(len);
  return 0;
}

// A block onto its saved twin of the same count.
void save_block(const struct if_pfe_q_counter_block *from, struct if_pfe_q_counter_block *to) {
  if (from != nullptr && to != nullptr && from->qb_count == to->qb_count) memcpy(to, from, block_bytes(from));
}

}  // namespace

extern "C" {

// ---- waits ----

int if_pfe_ifd_tsleep(ifd_t *ifd, const char *name) { return ifd_wait("if_pfe_ifd_tsleep", ifd, ifd, name); }

int if_pfe_ifd_generic_tsleep(ifd_t *ifd, void *chan, const char *name) {
  return ifd_wait("if_pfe_ifd_generic_tsleep", ifd, chan, name);
}

int if_pfe_ifd_qs_tsleep(void *chan, ifd_t *ifd, const char *name) {
  if (chan == nullptr) return EINVAL;
  return ifd_wait("if_pfe_ifd_qs_tsleep", ifd, chan, name);
}

int if_pfe_ifl_tsleep(ifl_t *ifl, const char *name) {
  const uint32_t index = ifl->ifl_index, gen = ifl->ifl_gennum;
  const int slept = nap(ifl, name);
  return ifl_same(ifl, index, gen) ? slept : ENOENT;
}

int if_pfe_iff_tsleep(iff_t *iff, const char *name) {
  ifl_t *ifl = iff->iff_ifl;
  const uint32_t index = ifl != nullptr ? ifl->ifl_index : 0, lgen = ifl != nullptr ? ifl->ifl_gennum : 0;
  const uint32_t gen = iff->iff_gennum;
  const uint8_t af = iff->iff_af;
  const int slept = nap(iff, name);
  if (ifl == nullptr || !ifl_same(ifl, index, lgen)) return ENOENT;
  const iff_t *now = iff_find(ifl, af);
  return now == iff && now->iff_gennum == gen ? slept : ENOENT;
}

int if_pfe_ifvc_tsleep(ifl_t *ifl, struct ifvc *vc, const char *name) {
  const uint32_t index = ifl->ifl_index, gen = ifl->ifl_gennum;
  const uint32_t ident = circuit_ident(ifl, vc);
  const int slept = nap(vc, name);
  if (!ifl_same(ifl, index, gen)) return ENOENT;
  return ifvc_find(ifl, ident) == vc ? slept : ENOENT;
}

void if_pfe_ifd_wakeup(ifd_t *ifd) { wakeup(ifd); }
void if_pfe_ifd_generic_wakeup(void *chan) { wakeup(chan); }
void if_pfe_ifd_qs_wakeup(void *chan) { wakeup(chan); }
void if_pfe_ifl_wakeup(ifl_t *ifl) { wakeup(ifl); }
void if_pfe_iff_wakeup(iff_t *iff) { wakeup(iff); }
void if_pfe_ifvc_wakeup(struct ifvc *vc) { wakeup(vc); }

// ---- statistics requests ----

int ifd_get_traffic_stats(void *, int kind, struct ifallstats *rec, ifd_t *ifd) {
  if (kind != kStatsFirst) return EOPNOTSUPP;
  if (ifd == nullptr) return ENOENT;
  if (ifd->ifd_ops.stat != nullptr) {
    const int e = request(kIfdRequest, ifd, nullptr, 0, ifd, "if_pfe_pos_ifdstat: timed out\n");
    if (e != 0) return e;
  }
  if (rec != nullptr && rec->ias_counters == nullptr) {
    rec->ias_counters = ifd->ifd_stats;
    rec->ias_counters2 = ifd->ifd_stats2;
  }
  return 0;
}

int if_pfe_iflstat(ifd_t *ifd, int op, ifl_t *ifl, int, struct ifallstats *rec) {
  const bool queued = if_pfe_ifd_keeps_q_stats(ifd);
  struct if_pfe_ifl_context *c = ifl->ifl_pfe;
  const struct if_pfe_ifl_qstats *q = c != nullptr ? c->qstats : nullptr;
  if (queued && q == nullptr) return -1;
  if (int e = request(kIflRequest, ifl, nullptr, 0, ifd, "if_pfe_iflstat: timed out\n"); e != 0)
    return e;
  // The policer counters of the unit's families: the context keeps which
  // directions any of them polices.
  const uint8_t pol = c != nullptr ? c->l2pol : 0;
  if (pol != 0) kern_log(LOG_DEBUG, "Layer policer stats present; in = %d out = %d\n", pol & 1, (pol >> 1) & 1);
  switch (op) {
    case IFOP_GET:
    case IFOP_GETNEXT:
      if (rec == nullptr) return 0;
      rec->ias_counters = ifl->ifl_stats;
      rec->ias_counters2 = ifl->ifl_stats2;
      if (queued && fill_queue_tlvs(ifl, q, rec) != 0) return -1;
      return 0;
    case IFOP_CLEAR:
      if (queued) {
        save_block(q->egress, q->egress_saved);
        save_block(q->ingress, q->ingress_saved);
      }
      if (pol != 0 && ifl->ifl_polstats != nullptr && ifl->ifl_polstats_base != nullptr)
        memcpy(ifl->ifl_polstats_base, ifl->ifl_polstats, IFL_POLSTATS_SIZE);
      return 0;
    default:
      return 0;
  }
}

int if_pfe_vcstats(ifl_t *ifl, void *, struct ifvc *vc, int, uint32_t circuit) {
  return request(kVcRequest, vc, ifl, circuit, ifl->ifl_dev, "if_pfe_ifvcstat: timed out\n");
}

int if_pfe_fr_dlcistats(ifl_t *ifl, int op, struct ifvc *vc, int flag) {
  if (flag == 1 || vc->ifvc_ifl == nullptr || (ifl->ifl_status & kIflNoCircuitStats)) return 0;
  const int e = if_pfe_vcstats(ifl, nullptr, vc, 0, if_pfe_q922_dlci(vc->ifvc_vcdlci));
  if (e != 0 || op != IFOP_CLEAR || vc->ifvc_stats[IFVC_STATS_CUR] == nullptr) return e;
  uint8_t *&saved = vc->ifvc_stats[IFVC_STATS_BASE];
  if (saved == nullptr && (saved = static_cast<uint8_t *>(malloc(IFVC_STATS_SIZE, M_IFSTAT, M_NOWAIT))) == nullptr)
    return ENOMEM;
  memcpy(saved, vc->ifvc_stats[IFVC_STATS_CUR], IFVC_STATS_SIZE);
  return 0;
}

}  // extern "C"
