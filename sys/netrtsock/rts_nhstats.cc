// Next-hop statistics requests: a daemon names one next hop (by index, by
// its unit, gateway and flags, or by a label), or the unicast members of a
// list detail, and reads the traffic counters of the set. The kernel's
// own counters answer at once on a standalone engine; on a chassis the
// forwarding engines are asked and their answer brings the reply.

#include "netrtsock/rts_nhstats.h"

#include "idl/label_idl.h"
#include "idl/nexthop_idl.h"
#include "idl/nhinfo_idl.h"
#include "idl/rts_idl.h"
#include "idl/sockaddr_idl.h"
#include "net/if_var.h"
#include "net/if_var_calls.h"
#include "net/nh_index.h"
#include "net/nh_request.h"
#include "net/nh_unilist.h"
#include "net/route.h"
#include "net/rt_neighbours.h"
#include "net/rt_nexthop.h"
#include "netpfe/rt_pfestat.h"
#include "nettag/tag_stats.h"
#include "netrtsock/rts_ifstats.h"
#include "netrtsock/rts_prefix.h"
#include "netrtsock/rts_rnhdetail.h"
#include "netrtsock/rtsm.h"
#include "netrtsock/rtsock.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/systm.h"

int nh_idx_dups;

namespace {

constexpr int kTypeNhStats = 21;
constexpr uint8_t kRtcbTypeNh = 2;  // rtcb_type of next-hop requests
constexpr uint8_t kDetailNone = 0;
constexpr uint8_t kDetailList = 3;
constexpr uint8_t kDetailIndexed = 4;
constexpr uint16_t kQueryAsync = 0x01;
constexpr uint16_t kQueryNeedsParam = 0x02;
constexpr uint16_t kQueryParamMask = 0x3ff;
constexpr uint32_t kLabelWordOff = 16;

bool standalone() { return qrv_re_type == 0 && tnp_chassis_id == 0; }

bool valid_tag(const uint8_t *tag) { return tag != nullptr && tag[0] >= 1 && tag[0] <= 9; }

uint32_t label_word(const uint8_t *tag) {
  uint32_t w;
  memcpy(&w, tag + kLabelWordOff, sizeof w);
  return w;
}

const void *gateway_of(const struct sockaddr_idl *gw, uint32_t count) {
  return count != 0 && gw != nullptr ? gw[0].addr : nullptr;
}

uint8_t gateway_len(const void *sa) { return sa != nullptr ? *static_cast<const uint8_t *>(sa) : 1; }

// The replication set of the request, when one is in use for next-hop
// requests.
void record_rep_val(uint16_t value) {
  struct rtcb *rp = current_rtcb;
  if (rp == nullptr || rp->rtcb_addi == nullptr || !rp->rtcb_addi_valid || rp->rtcb_type != kRtcbTypeNh) return;
  static_cast<struct rt_addi_obj *>(rp->rtcb_addi)[6] = {2, 6, value};
}

// One walk over the list entries of a detail, at most `limit` entries and
// never past `len` bytes; `fn` sees each entry and returns 0 to go on.
template <typename F>
int walk_entries(const void *detail, uint16_t len, int limit, F fn) {
  const uint8_t *cursor = static_cast<const uint8_t *>(detail);
  uint32_t remaining = detail != nullptr ? len : 0;
  for (int n = 0; n < limit && remaining > 0; n++) {
    uint32_t ifl, index;
    const void *gw;
    uint8_t flags, type;
    uint16_t word;
    uint8_t tag[RNH_TAG_LEN];
    if (rnhlist_get_info_entry(&ifl, &gw, &flags, &index, &word, tag, &type, &remaining, &cursor) != 0)
      return EINVAL;
    if (int r = fn(ifl, gw, flags, index, word, tag, type); r != 0) return r;
  }
  return 0;
}

// The set of indexes of the request: freed on every exit.
struct index_set {
  uint32_t *v = nullptr;
  int n = 0;
  ~index_set() {
    if (v != nullptr) free(v, M_TEMP);
  }
};

}  // namespace

extern "C" int rnh_idx_cmp(const void *a, const void *b) {
  const uint32_t x = *static_cast<const uint32_t *>(a), y = *static_cast<const uint32_t *>(b);
  if (x > y) return 1;
  if (x < y) return -1;
  nh_idx_dups = 1;
  return 0;
}

extern "C" int rnh_getstats(const struct rnhs_msg *req, struct rtb *rtb, uint16_t len, const void *detail,
                            rnh_t **out, const uint8_t *tag) {
  const void *gw = gateway_of(req->gw, req->gw_count);
  if (gw != nullptr && gateway_len(gw) == 0) return EDESTADDRREQ;
  struct rtcb *rp = current_rtcb;
  rnh_freeze();
  int error = 0;
  rnh_t *nh = nullptr;
  if (req->type == RNH_UNICAST) {
    if (req->nh.idx == 0)
      error = rt_nhfind(rtb, req->ifl.idx, gw, req->flags, 0, 0, static_cast<uint8_t>(req->info.type), detail, &nh,
                        valid_tag(tag) ? tag : nullptr, req->af, 0);
    else
      nh = nhid_lookup_idx(req->nh.idx);
    if (error == 0 && nh != nullptr && !rts_rtcb_op_ok(rp, rnh_is_private(nh), RTM_OP_GET)) error = ENOENT;
  } else if (req->type == RNH_UNILIST) {
    if (!rts_rtcb_op_ok(rp, 0, RTM_OP_GET))
      error = ENOENT;
    else
      error = rnhlist_request(rtb, static_cast<uint8_t>(req->info.type), len, detail, 0, req->af, &nh);
  } else {
    error = EINVAL;
  }
  rnh_unfreeze();
  *out = error == 0 ? nh : nullptr;
  return error;
}

extern "C" int rts_rnh_num_alloc(struct rtb *rtb, int, const void *detail, uint16_t len, uint32_t **out, int limit,
                                 int *error, uint8_t mode) {
  const bool labels = !(mode & RNHS_MODE_NO_LABELS);
  int found_error = 0;
  unsigned total = 0;
  // As for a single next hop, lookups find and never make one.
  rnh_freeze();
  int e = walk_entries(detail, len, limit, [&](uint32_t ifl, const void *gw, uint8_t flags, uint32_t index,
                                               uint16_t word, const uint8_t *tag, uint8_t type) {
    if (type != RNH_UNICAST) return 0;
    if (!(labels && valid_tag(tag))) {
      total++;
      return 0;
    }
    record_rep_val(word);
    rnh_t *nh = nullptr;
    found_error = rt_nhfind(rtb, ifl, gw, flags, 0, index, 0, nullptr, &nh, tag, rtb->rtb_af, 0);
    total += tag_find_aggregate_stats_nhs(label_word(tag), nullptr, 0, nh);
    return 0;
  });
  if (e == 0 && total == 0) e = ENOENT;
  auto *v = e == 0 ? static_cast<uint32_t *>(malloc(total * sizeof(uint32_t), M_TEMP, M_NOWAIT | M_ZERO)) : nullptr;
  if (e == 0 && v == nullptr) e = ENOMEM;
  if (e != 0) {
    rnh_unfreeze();
    *error = e;
    return -1;
  }
  unsigned n = 0;
  e = walk_entries(detail, len, limit, [&](uint32_t ifl, const void *gw, uint8_t flags, uint32_t index, uint16_t,
                                           const uint8_t *tag, uint8_t type) {
    if (type != RNH_UNICAST) return 0;
    rnh_t *nh = nullptr;
    const bool tagged = labels && valid_tag(tag);
    found_error = rt_nhfind(rtb, ifl, gw, flags, 0, index, 0, nullptr, &nh, tagged ? tag : nullptr, rtb->rtb_af, 0);
    if (tagged) {
      // Past the room counted the call still says how many there are.
      n += tag_find_aggregate_stats_nhs(label_word(tag), n < total ? v + n : nullptr, n < total ? total - n : 0, nh);
      return 0;
    }
    if (found_error != 0 || nh == nullptr) return found_error != 0 ? found_error : ENOENT;
    if (n < total) v[n] = nh->rnh_index;
    n++;
    return 0;
  });
  rnh_unfreeze();
  if (e != 0 || n != total) {
    free(v, M_TEMP);
    *error = e != 0 ? e : EAGAIN;
    return -1;
  }
  *out = v;
  return static_cast<int>(n);
}

extern "C" int rts_rnhsmput(rnh_t *nh, uint64_t packets, uint64_t bytes, uint32_t seq, struct mbuf **chain) {
  struct mbuf *m = nullptr;
  auto *r = static_cast<struct rnhs_msg *>(rtsm_mbuf_alloc(&m, sizeof(struct rnhs_msg), RTSM_F_PKTHDR));
  if (r == nullptr) {
    if (m != nullptr) rtsm_mbuf_free(m);
    return ENOBUFS;
  }
  memset(r, 0, sizeof *r);
  r->hdr.version = RTS_RNHSM_VERSION;
  r->hdr.type = kTypeNhStats;
  r->hdr.op = RTM_OP_GET;
  r->hdr.flags = rnh_is_private(nh) ? RTM_F_PRIVATE : 0;
  r->hdr.seqno = seq;
  r->hdr.reserved9 = RTS_RNHSM_MSGLEN;
  r->hdr.msglen = RTS_RNHSM_MSGLEN;
  r->nh.idx = nh->rnh_index;
  r->count1 = bytes;
  r->count2 = packets;
  r->req_flags = nh->rnh_xflags;
  r->af = nh->rnh_iff != nullptr ? nh->rnh_iff->iff_af : 0;
  r->type = nh->rnh_type;
  r->flags = nh->rnh_flags;
  rts_msg_append(chain, m);
  return 0;
}

extern "C" void rts_rnhsm_reply(struct socket *so, rnh_t *nh, uint64_t packets, uint64_t bytes, uint32_t seq) {
  if (so == nullptr) return;
  auto *rp = static_cast<struct rtcb *>(so->so_pcb);
  if (rp == nullptr) return;  // the requester has gone
  struct mbuf *chain = nullptr;
  if (rts_rnhsmput(nh, packets, bytes, seq, &chain) != 0) return;
  struct rts_msg msg;
  rtsm_msg(chain, &msg);
  chain->m_flags |= M_EOR;
  (void)rts_sockappendmsg(&msg, 0, rp);
  rtsm_mbuf_free(chain);
}

extern "C" int rts_rnhsmproc(void *body, struct mbuf **answers, struct rtcb *rp) {
  struct rnhs_msg *m = static_cast<struct rnhs_msg *>(body);
  const uint8_t mode = m->req_flags;
  const uint8_t kind = static_cast<uint8_t>(m->info.type);

  // Steps 1-4: what the request may ask.
  struct rtb *rtb = m->af >= 1 && m->af <= RT_MAXAF ? rt_table_get(m->af, 0) : nullptr;
  if (rtb == nullptr) return ENOPROTOOPT;
  if (m->hdr.op != RTM_OP_GET) return EOPNOTSUPP;
  const void *gw = gateway_of(m->gw, m->gw_count);
  if (gw != nullptr && gateway_len(gw) == 0) return EDESTADDRREQ;
  if (!(kind == kDetailNone || kind == kDetailList || (kind == kDetailIndexed && m->type == RNH_INDEXED)))
    return EINVAL;
  if (mode & RNHS_MODE_RESERVED) return EINVAL;
  if ((mode & 0x03) == RNHS_MODE_PFE && standalone()) return EOPNOTSUPP;
  if (kind != kDetailNone && !rts_rtcb_op_ok(rp, 0, RTM_OP_GET)) return ENOENT;
  m->req_flags2 |= kQueryAsync;
  if ((m->req_flags2 & kQueryNeedsParam) && (m->rnhs_f17 & kQueryParamMask) == 0) return EINVAL;

  // The list detail in the next-hop layer's form; a length past the
  // members the message carried is refused before the layer reads it.
  uint8_t *detail = nullptr;
  uint16_t detail_len = 0;
  if (kind == kDetailList) {
    const struct rnh_info_unilist &ul = m->info.u.rnh_info_unilist;
    if (int e = rts_rnh_detail_pack(RTS_DETAIL_UNILIST, ul.members, ul.members_count, m->rnhs_f12, &detail,
                                    &detail_len))
      return e;
  }
  uint8_t tag[RNH_TAG_LEN];
  rts_tagp_bytes(&m->tag, tag);

  // Step 5: the request bracket with its replication set and query.
  struct rtcb *saved = rtcb_enter(rp, kRtcbTypeNh, RTM_OP_GET);
  KASSERT(rp->rtcb_addi == nullptr, ("current_rtcb->rtcb_addi == NULL"));
  struct rt_addi_obj addi[RNH_ADDI_SLOTS] = {};
  rp->rtcb_addi = addi;
  rp->rtcb_addi_valid = 1;
  KASSERT(rp->rtcb_pfestati == nullptr, ("current_rtcb->rtcb_pfestati == NULL"));
  struct rts_pfe_query query = {m->req_flags2, m->rnhs_f17, kTypeNhStats};
  rp->rtcb_pfestati = &query;

  index_set set;
  int error = 0;
  bool done = false;
  // Step 6: the indexes.
  if (kind == kDetailNone) {
    if (m->rnhs_f16 != 0) addi[6] = {2, 6, m->rnhs_f16};
    rnh_t *nh = nullptr;
    if (!valid_tag(tag) || (mode & RNHS_MODE_NO_LABELS)) {
      error = rnh_getstats(m, rtb, 0, nullptr, &nh, tag);
      if (error == 0 && nh == nullptr) done = true;  // nothing to count, nothing to say
      if (error == 0 && nh != nullptr) {
        set.v = static_cast<uint32_t *>(malloc(sizeof(uint32_t), M_TEMP, M_NOWAIT));
        if (set.v == nullptr) error = ENOMEM;
        else set.v[set.n++] = nh->rnh_index;
      }
    } else if (!rts_rtcb_op_ok(rp, 0, RTM_OP_GET)) {
      error = ENOENT;
    } else if ((error = rnh_getstats(m, rtb, 0, nullptr, &nh, tag)) == 0) {
      const unsigned count = tag_find_aggregate_stats_nhs(label_word(tag), nullptr, 0, nh);
      if (count == 0) {
        error = ENOENT;
      } else if ((set.v = static_cast<uint32_t *>(malloc(count * sizeof(uint32_t), M_TEMP, M_NOWAIT))) == nullptr) {
        error = ENOMEM;
      } else if (tag_find_aggregate_stats_nhs(label_word(tag), set.v, count, nh) != count) {
        error = ENOENT;
      } else {
        set.n = static_cast<int>(count);
      }
    }
  } else {
    // The walk covers the entries the daemon counted; their gateway
    // records lie behind them.
    int limit = m->type == RNH_UNILIST || m->type == 20 ? RNHS_ENTRY_LIMIT : 0;
    if (limit > m->rnhs_f12 / RNHL_ENTRY_LEN) limit = m->rnhs_f12 / RNHL_ENTRY_LEN;
    const int n = rts_rnh_num_alloc(rtb, m->type, detail, detail_len, &set.v, limit, &error, mode);
    if (n >= 0) set.n = n;
  }
  if (detail != nullptr) free(detail, M_TEMP);

  // Steps 7-9: one sorted set of distinct indexes, the first a next hop.
  rnh_t *first = nullptr;
  if (error == 0 && !done && set.n == 0) error = ENOENT;
  if (error == 0 && !done) {
    nh_idx_dups = 0;
    qsort(set.v, static_cast<size_t>(set.n), sizeof(uint32_t), rnh_idx_cmp);
    if (nh_idx_dups) {
      int k = 0;
      uint32_t prev = 0;
      for (int i = 0; i < set.n; i++)
        if (set.v[i] != prev) prev = set.v[k++] = set.v[i];
      set.n = k;
    }
    first = set.n > 0 ? nhid_lookup_idx(set.v[0]) : nullptr;
    if (first == nullptr) error = ENOENT;
    else first->rnh_xflags = mode;
  }
  // Step 10: the kernel's own counters.
  uint64_t packets = 0, bytes = 0;
  if (error == 0 && !done && (mode & RNHS_MODE_KERNEL)) {
    for (int i = 0; i < set.n && error == 0; i++) {
      rnh_t *nh = nhid_lookup_idx(set.v[i]);
      if (nh == nullptr) {
        error = ENOENT;
        break;
      }
      bytes += nh->rnh_obytes;
      packets += nh->rnh_opackets;
    }
  }
  // Steps 11-12: the answer now or from the engines.
  if (error == 0 && !done) {
    if (standalone()) {
      error = rts_rnhsmput(first, packets, bytes, m->hdr.seqno, answers);
    } else if (mode & RNHS_MODE_PFE) {
      int kept = 0;
      for (int i = 0; i < set.n; i++) {
        rnh_t *nh = nhid_lookup_idx(set.v[i]);
        if (nh != nullptr && nh->rnh_pfe != 0 && !rnh_is_private(nh)) set.v[kept++] = set.v[i];
      }
      if (kept == 0)
        error = rts_rnhsmput(first, packets, bytes, m->hdr.seqno, answers);
      else
        error = rt_pfe_nh_get_stats(rp->rtcb_socket, m->hdr.seqno, static_cast<uint32_t>(kept), first, set.v,
                                    packets, bytes);
    }
  }
  // Step 13.
  rtcb_leave(rp, saved);
  return error;
}
