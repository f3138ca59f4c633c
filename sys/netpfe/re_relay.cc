// Statistics requests relayed from the switch-card chassis master to the
// routing engines of the line-card chassis, which own the forwarding
// engines this engine does not. The copy carries the tracker's id and the
// relayed state; each engine answers through the normal statistics path
// and closes its part with a routing-engine close message.

#include "netpfe/re_relay.h"

#include "idl/ifvc_idl.h"
#include "idl/nexthop_idl.h"
#include "idl/stats_idl.h"
#include "net/dfw_store.h"
#include "net/if_atm.h"
#include "net/if_var.h"
#include "netpfe/if_pfe.h"
#include "netpfe/if_pfe_stats.h"
#include "netpfe/pfe_cos.h"
#include "netpfe/pfe_peer.h"
#include "netpfe/pfestat.h"
#include "netpfe/re_msg.h"
#include "netrtsock/rtsock.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

constexpr int kIfvcLccStats = 140, kIfvpLccStats = 141;
constexpr int kNhMajor = 6, kNhStats = 38;
constexpr int kCosMajor = 15, kCosFqStats = 24;
constexpr uint16_t kRelayed = 3;  // the relay state of a relayed copy
constexpr uint8_t kOpClear = 6, kOpGet = RTM_OP_GET;

uint16_t tracker_id(const struct pfestat_req *req) { return static_cast<uint16_t>(pfestat_req_id(req)); }

// The peers that must answer, and their closes awaited by the tracker.
int expect_closes(struct pfestat_req *req, uint64_t mask) {
  return pfestat_req_expect(req, RE_MSG_MAJOR, RE_MSG_PFESTAT_CLOSE, 0, static_cast<uint32_t>(mask),
                            static_cast<uint32_t>(mask >> 32));
}

// ---- copies of the raw request ----

// Where a legacy relay writes into its copy.
struct legacy_relay {
  const char *name;
  int major, subtype;
  int id_at;     // the relay id, -1 for none
  int state_at;  // the relay state
};

constexpr legacy_relay kPrefix = {"rt_re_prefix_get_stats", 9, 21, 42, 44};
constexpr legacy_relay kCosPolicy = {"cos_msg_policy_req_to_lcc", 15, 28, 144, 146};
constexpr legacy_relay kCosRedDrop = {"cos_msg_red_drop_req_to_lcc", 15, 30, 34, 36};
constexpr legacy_relay kFwStats = {"dfw_re_fwstats_get", 11, 15, 48, 46};
constexpr legacy_relay kFwLog = {"dfw_re_fwlog_get", 11, 16, 50, 48};
constexpr legacy_relay kRtClass = {"dfw_re_rt_class_stats_get", 11, 17, 44, 42};

// The raw request this thread serves.
struct mbuf *raw_request() {
  struct rtcb *rp = current_rtcb;
  return rp != nullptr ? rp->rtcb_curmsg : nullptr;
}

// The request's copy in one IPC message, marked relayed: the payload, or
// nullptr with *error set.
uint8_t *build_copy(const legacy_relay &r, struct mbuf *m, struct pfestat_req *req, uint64_t mask, int *error) {
  const int len = (m->m_flags & M_PKTHDR) ? m->m_pkthdr.len : static_cast<int>(m_length(m, nullptr));
  // A request too short to hold the fields the copy is marked in is not
  // relayed: the marks would land past its end.
  if (len < r.state_at + 2 || len < r.id_at + 2) {
    kern_log(LOG_DEBUG, "%s: build IPC msg failed, msg_len %d\n", r.name, len);
    *error = EINVAL;
    return nullptr;
  }
  auto *b = static_cast<uint8_t *>(peer_build_ipc_stats_msg(r.major, r.subtype, len, 255,
                                                              static_cast<int>(mask)));
  if (b == nullptr) {
    kern_log(LOG_DEBUG, "%s: build IPC msg failed, msg_len %d\n", r.name, len);
    *error = ENOMEM;
    return nullptr;
  }
  m_copydata(m, 0, len, b);
  if (req != nullptr && r.id_at >= 0) {
    const uint16_t id = tracker_id(req);
    memcpy(b + r.id_at, &id, 2);
  }
  memcpy(b + r.state_at, &kRelayed, 2);
  return b;
}

// Sends the copy to the mask and flushes it: 0 or the peers' error.
int send_copy(uint8_t *b, uint64_t mask) {
  const uint32_t lo = static_cast<uint32_t>(mask), hi = static_cast<uint32_t>(mask >> 32);
  int e = peer_send_multi(lo, hi, b);
  if (e == 0) e = peer_flush_multi(lo, hi);
  return e;
}

// The mask of the peers that hold `object` (any peer without one).
int mask_of(const legacy_relay &r, struct rts_ifstate *object, uint64_t *mask) {
  *mask = 0;
  return peer_get_multi_stats_ifs_mask(r.major, r.subtype, 255, 0, mask, object);
}

// The common relay of a raw request: copy, send, await the closes.
// `send_err` logs a failed send.
template <typename Log>
int relay_raw(const legacy_relay &r, struct pfestat_req *req, struct mbuf *m, struct rts_ifstate *object, Log send_err) {
  uint64_t mask = 0;
  int e = mask_of(r, object, &mask);
  if (e != 0) {
    kern_log(LOG_DEBUG, "%s: build IPC msg failed, msg_len %d\n", r.name, m->m_pkthdr.len);
    return e;
  }
  uint8_t *b = build_copy(r, m, req, mask, &e);
  if (b == nullptr) return e;
  if ((e = send_copy(b, mask)) != 0) {
    send_err(mask, e);
    return e;
  }
  return req != nullptr ? expect_closes(req, mask) : 0;
}

// The filter relays' refusal without a raw request.
int no_rtsock_mbuf(const legacy_relay &r, const struct pfestat_req *req) {
  if (req != nullptr)
    kern_log(LOG_ERR, "%s: req id %d type %d subtype %d: no rtsock mbuf\n", r.name, tracker_id(req), req->type,
             req->subtype);
  else
    kern_log(LOG_ERR, "%s: null req: no rtsock mbuf\n", r.name);
  return EINVAL;
}

// ---- re-encoded decoded requests ----

// The decoded request this thread serves, as the one-record list the IDL
// senders take; `done` releases the list (the record stays the caller's).
struct decoded {
  struct mbuf *m = nullptr;
  explicit decoded(struct rts_hdr *hdr) {
    if (hdr == nullptr || (m = m_getone(M_NOWAIT, MT_DATA)) == nullptr) return;
    // The senders read the record through the list's data pointer only.
    m->m_data = reinterpret_cast<uint8_t *>(hdr);
    m->m_len = 0;
  }
  ~decoded() {
    if (m == nullptr) return;
    m->m_data = m->m_dat;
    (void)m_freeone(m);
  }
};

// The decoded request this thread serves, or nullptr.
struct rts_hdr *decoded_request() {
  struct rtcb *rp = current_rtcb;
  return rp != nullptr ? rp->rtcb_idlhdr : nullptr;
}

// Re-encodes the marked request for the peers taking major/subtype (and
// holding `object`, when given): 0 with the send mask in *mask, or the
// peers' error.
int send_decoded(struct rts_hdr *hdr, int major, int subtype, struct rts_ifstate *object, uint64_t *mask) {
  *mask = 0;
  decoded list(hdr);
  if (list.m == nullptr) return ENOMEM;
  return peer_send_multi_stats_idl(list.m, major, subtype, 255, 0, mask, object);
}

template <typename Msg>
int relay_idl(const char *name, ifd_t *ifd, struct pfestat_req *req, int subtype, struct rts_ifstate *object) {
  if (ifd != nullptr && if_pfe_ifd_trace(ifd)) kern_log(LOG_DEBUG, "%s(%s #%d)\n", name, ifd->ifd_name, ifd->ifd_index);
  if (ifd != nullptr && if_pfe_msg_ifd_present(ifd) != 0) return 0;
  struct rts_hdr *hdr = decoded_request();
  if (req == nullptr || hdr == nullptr) panic("Assertion %s failed!", "req && rtsb");
  auto *msg = reinterpret_cast<Msg *>(hdr);
  msg->relay_id = tracker_id(req);
  msg->cflags = kRelayed;
  if (hdr->op == kOpClear) hdr->op = kOpGet;
  uint64_t mask = 0;
  int e = send_decoded(hdr, 3, subtype, object, &mask);
  return e == 0 ? expect_closes(req, mask) : e;
}

}  // namespace

extern "C" {

// ---- interfaces ----

int if_msg_ifvc_lcc_stats(struct ifvc *vc, struct pfestat_req *req) {
  ifd_t *ifd = vc->ifvc_ifl != nullptr ? vc->ifvc_ifl->ifl_dev : nullptr;
  return relay_idl<struct ifvc_msg>("if_msg_ifvc_lcc_stats", ifd, req, kIfvcLccStats, vc->ifvc_ifstate);
}

int if_msg_ifvp_lcc_stats(struct ifvp *vp, struct pfestat_req *req) {
  return relay_idl<struct ifvp_msg>("if_msg_ifvp_lcc_stats", vp->ifvp_ifd, req, kIfvpLccStats,
                                    vp->ifvp_ifstate);
}

// ---- next hops ----

// The next-hop and fabric-queue requests carry the engines' query as a
// flags word and a parameter word. As in a circuit request, a relayed copy
// sets bit 0 and bit 1 of the flags (bit 1: the parameter is the relay id)
// and puts the tracker's id in the parameter.

int rt_re_nh_get_stats(struct pfestat_req *req, uint32_t mask_lo, uint32_t mask_hi) {
  struct rts_hdr *hdr = decoded_request();
  if (req == nullptr || hdr == nullptr) panic("Assertion %s failed!", "req && rtsb");
  auto *msg = reinterpret_cast<struct rnhs_msg *>(hdr);
  msg->req_flags2 = kRelayed;
  msg->rnhs_f17 = tracker_id(req);
  uint64_t sent = 0;
  int e = send_decoded(hdr, kNhMajor, kNhStats, nullptr, &sent);
  if (e != 0) return e;
  // The closes come from the engines the caller counted on; when no engine
  // took the request there is none to wait for.
  return sent != 0 ? expect_closes(req, static_cast<uint64_t>(mask_hi) << 32 | mask_lo) : 0;
}

// ---- prefixes ----

int rt_re_prefix_get_stats(struct pfestat_req *req, struct rts_ifstate *prefix) {
  struct mbuf *m = raw_request();
  if (req == nullptr || m == nullptr) panic("Assertion %s failed!", "rtps && m");
  return relay_raw(kPrefix, req, m, prefix, [&](uint64_t mask, int e) {
    kern_log(LOG_DEBUG, "%s: relay_id %d, send_mask %llx, err %d\n", kPrefix.name, tracker_id(req),
             static_cast<unsigned long long>(mask), e);
  });
}

// ---- class of service ----

int cos_msg_policy_req_to_lcc(struct pfestat_req *req, uint32_t ifd_index) {
  const char *name = kCosPolicy.name;
  ifd_t *ifd = ifd_index <= 0xffff ? ifd_lookup_index(ifd_index) : nullptr;
  if (ifd == nullptr) {
    kern_log(LOG_ERR, "%s: ifd not found (idx 0x%x)\n", name, ifd_index);
    return ENOENT;
  }
  if (if_pfe_msg_ifd_present(ifd) != 0) {
    kern_log(LOG_ERR, "%s: ifd not present (idx 0x%x)\n", name, ifd_index);
    return ENOENT;
  }
  if (req == nullptr) return EINVAL;
  struct mbuf *m = raw_request();
  if (m == nullptr) {
    kern_log(LOG_INFO, "%s: m NULL\n", name);
    return EINVAL;
  }
  return relay_raw(kCosPolicy, req, m, ifd->ifd_ifstate, [&](uint64_t mask, int e) {
    kern_log(LOG_DEBUG, "%s: ifd %d, send_mask %llx, err %d\n", name, static_cast<int>(ifd_index),
             static_cast<unsigned long long>(mask), e);
  });
}

int cos_msg_red_drop_req_to_lcc(struct pfestat_req *req) {
  const char *name = kCosRedDrop.name;
  if (req == nullptr) return EINVAL;
  struct mbuf *m = raw_request();
  if (m == nullptr) {
    kern_log(LOG_DEBUG, "%s: m NULL\n", name);
    return EINVAL;
  }
  return relay_raw(kCosRedDrop, req, m, nullptr, [&](uint64_t mask, int e) {
    kern_log(LOG_DEBUG, "%s: relay_id %d, send_mask %llx, err %d\n", name, tracker_id(req),
             static_cast<unsigned long long>(mask), e);
  });
}

int cos_re_msg_fqstats_get(struct pfestat_req *req) {
  struct rts_hdr *hdr = decoded_request();
  if (req == nullptr || hdr == nullptr) return EINVAL;
  auto *msg = reinterpret_cast<struct rt_cos_fqstats_msg *>(hdr);
  msg->word6 = kRelayed;
  msg->word5 = tracker_id(req);
  // The engines answer the bare query: the options stay here.
  hdr->info = nullptr;
  hdr->info_count = 0;
  uint64_t mask = 0;
  int e = send_decoded(hdr, kCosMajor, kCosFqStats, nullptr, &mask);
  return e == 0 ? expect_closes(req, mask) : e;
}

// ---- firewall ----

int dfw_re_fwstats_get(struct pfestat_req *req, struct rts_ifstate *record) {
  struct mbuf *m = raw_request();
  if (m == nullptr) return no_rtsock_mbuf(kFwStats, req);
  return relay_raw(kFwStats, req, m, record, [&](uint64_t mask, int e) {
    kern_log(LOG_DEBUG, "%s: relay_id %d, send_mask %llx, err %d\n", kFwStats.name,
             req != nullptr ? tracker_id(req) : 0, static_cast<unsigned long long>(mask), e);
  });
}

int dfw_re_fwlog_get(struct pfestat_req *req) {
  struct mbuf *m = raw_request();
  if (req == nullptr || m == nullptr) return no_rtsock_mbuf(kFwLog, req);
  return relay_raw(kFwLog, req, m, nullptr, [&](uint64_t mask, int e) {
    kern_log(LOG_DEBUG, "%s: relay_id %d, send_mask %llx, err %d\n", kFwLog.name, tracker_id(req),
             static_cast<unsigned long long>(mask), e);
  });
}

int dfw_re_rt_class_stats_get(struct pfestat_req *req, struct rts_ifstate *first, struct rts_ifstate *second) {
  struct mbuf *m = raw_request();
  if (req == nullptr || m == nullptr) return no_rtsock_mbuf(kRtClass, req);
  uint64_t mask1 = 0, mask2 = 0;
  int e = first != nullptr ? mask_of(kRtClass, first, &mask1) : 0;
  if (e == 0) e = mask_of(kRtClass, second, &mask2);
  if (e != 0) return e;
  uint8_t *b = build_copy(kRtClass, m, req, mask2, &e);
  if (b == nullptr) return e;
  // Both objects must live on the same peers (without a first object its
  // mask is empty).
  if (mask1 != mask2) {
    peer_free_ipc(b);
    return ENOMEM;
  }
  if ((e = send_copy(b, mask2)) != 0) {
    kern_log(LOG_DEBUG, "%s: relay_id %d, send_mask %llx, err %d\n", kRtClass.name, tracker_id(req),
             static_cast<unsigned long long>(mask2), e);
    return e;
  }
  return expect_closes(req, mask2);
}

}  // extern "C"
