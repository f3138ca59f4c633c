// Class-of-service questions the routing socket asks of the forwarding
// engines (fabric-queue counters, the queue statistics of a device's
// scheduler, the entries of a RED drop profile) and the handler of every
// class-of-service reply, the capability answers among them. Each reply is
// checked against its payload before a field of it is read; a request
// keeps what its replies bring until the routing socket reads it, or, for
// a question that did not wait, hands it to the asking socket itself.

#include "netpfe/rt_pfe_cos.h"

#include <cstddef>
#include <initializer_list>

#include "idl/rts_idl.h"
#include "net/if_var.h"
#include "netpfe/if_pfe.h"
#include "netpfe/pfe_cos.h"
#include "netpfe/pfe_peer.h"
#include "netpfe/pfestat.h"
#include "netrtsock/rts_ifstats.h"
#include "netrtsock/rtsm.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rtsock_cos.h"
#include "netrtsock/rtsock_cos_msg.h"
#include "platform/qrv_prodinfo.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/socketvar.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/unaligned.h"

namespace {

constexpr int kAnySlot = 255;
constexpr const char *kHandler = "rt_pfe_cos_msg_handler";

uint8_t *body_of(struct ipc_msg_hdr *msg) { return reinterpret_cast<uint8_t *>(msg + 1); }

uint16_t be16(const uint8_t *p) { return ntohs(unaligned::rd16(p)); }
uint32_t be32(const uint8_t *p) { return ntohl(unaligned::rd32(p)); }
uint64_t be64(const uint8_t *p) { return static_cast<uint64_t>(be32(p)) << 32 | be32(p + 4); }
void put16(uint8_t *p, uint16_t v) { unaligned::wr16(p, htons(v)); }
void put32(uint8_t *p, uint32_t v) { unaligned::wr32(p, htonl(v)); }

// In-place conversion to host order of fields of one width.
void host16(uint8_t *p) { unaligned::wr16(p, be16(p)); }
void host32(uint8_t *p) { unaligned::wr32(p, be32(p)); }
void host64(uint8_t *p) {
  const uint64_t v = be64(p);
  memcpy(p, &v, 8);
}
uint16_t rd16(const uint8_t *p) { return unaligned::rd16(p); }
uint32_t rd32(const uint8_t *p) { return unaligned::rd32(p); }
uint64_t rd64(const uint8_t *p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return v;
}

struct cos_fq_req *fq_of(struct pfestat_req *r) { return reinterpret_cast<struct cos_fq_req *>(r); }
struct cos_kept_req *kept_of(struct pfestat_req *r) { return reinterpret_cast<struct cos_kept_req *>(r); }

void fq_complete(struct pfestat_req *r, void *);
void fq_destroy(struct pfestat_req *r, void *);
void policy_complete(struct pfestat_req *r, void *);
void red_complete(struct pfestat_req *r, void *);
void kept_destroy(struct pfestat_req *r, void *);

void fq_post(struct pfestat_req *r, void *) { cos_fqstats_post_process(r); }
constexpr struct pfestat_callbacks kFqCallbacks = {nullptr, fq_post, fq_complete, fq_destroy};
constexpr struct pfestat_callbacks kPolicyCallbacks = {nullptr, nullptr, policy_complete, kept_destroy};
constexpr struct pfestat_callbacks kRedCallbacks = {nullptr, nullptr, red_complete, kept_destroy};

bool is_fq(const struct pfestat_req *r) { return r->cb.destroy == fq_destroy; }
bool is_policy(const struct pfestat_req *r) { return r->cb.complete == policy_complete; }
bool is_red(const struct pfestat_req *r) { return r->cb.complete == red_complete; }
bool relayed(const struct pfestat_req *r) { return (r->cflags & PFESTAT_CF_RELAY) != 0; }
bool completed(const struct pfestat_req *r) { return (r->flags & PFESTAT_STATE_MASK) == PFESTAT_STATE_COMPLETE; }
bool nowait(const struct pfestat_req *r) { return (r->cflags & PFESTAT_CF_NOWAIT) != 0; }

// The request a reply names, when it is one of this kind.
int find(uint16_t id, bool (*kind)(const struct pfestat_req *), struct pfestat_req **out) {
  *out = nullptr;
  struct pfestat_req *r = nullptr;
  const int e = pfestat_req_get(id, &r);
  if (e != 0) return e;
  if (r == nullptr || !kind(r)) return ENOENT;
  *out = r;
  return 0;
}

// A request created for the routing-socket request being served, tied to
// its socket: closing the socket aborts it.
struct pfestat_req *create(size_t size, const struct pfestat_callbacks *cb, struct rtcb **rp_out,
                           struct rts_pfe_query *q_out) {
  struct pfestat_info info;
  if (current_rtcb == nullptr || pfestat_info_current(&info) != 0) return nullptr;
  struct pfestat_req *r = pfestat_req_create(size, &info, cb);
  if (r == nullptr) return nullptr;
  struct rtcb *rp = current_rtcb;
  *rp_out = rp;
  *q_out = *static_cast<const struct rts_pfe_query *>(rp->rtcb_pfestati);
  pfestat_req_track_socket(r, rp->rtcb_socket);
  return r;
}

// Sends one built question to every peer of the mask, then waits for one
// reply of (15, subtype) with the uniquifier from each.
int send_expect(struct pfestat_req *r, void *msg, uint16_t subtype, uint32_t uniq, uint64_t mask) {
  const uint32_t lo = static_cast<uint32_t>(mask), hi = static_cast<uint32_t>(mask >> 32);
  int e = peer_send_multi(lo, hi, msg);
  if (e == 0 && mask != 0) e = peer_flush_multi(lo, hi);
  if (e == 0) e = pfestat_req_expect(r, COS_IPC_TYPE, subtype, uniq, lo, hi);
  return e;
}

// ---- answers to questions that did not wait ----

void fq_complete(struct pfestat_req *head, void *) {
  struct cos_fq_req *r = fq_of(head);
  if (!nowait(head)) return;
  if (fqstats_request_pending == head->id) fqstats_request_pending = 0;  // nothing left to join
  if (!completed(head) || r->rp == nullptr) return;
  uint64_t *counters = rts_cos_get_fqstats(r->sel[0], r->sel[1], r->sel[2]);
  if (counters == nullptr) return;
  struct mbuf *list = nullptr;
  if (rts_cosfqstatsmput(RTM_OP_GET, r->seq, r->sel[0], r->sel[1], r->sel[2], counters, &r->q, &list) != 0) return;
  struct rts_msg msg = {};
  rtsm_msg(list, &msg);
  (void)rts_sockappendmsg(&msg, 0, r->rp);
  rtsm_mbuf_free(list);
}

void fq_destroy(struct pfestat_req *head, void *) {
  if (fqstats_request_pending == head->id) fqstats_request_pending = 0;
}

void policy_complete(struct pfestat_req *head, void *) {
  struct cos_kept_req *r = kept_of(head);
  if (!nowait(head) || !completed(head) || r->rp == nullptr) return;
  const struct cos_policy_table *a = cos_policy_get_msg_from_pfestat(head);
  if (a == nullptr) return;
  if (struct mbuf *m = rts_cos_policy_later_reply(&r->q, a)) (void)rts_sockappendmsg_non_idl(m, nullptr, r->rp);
}

void red_complete(struct pfestat_req *head, void *) {
  struct cos_kept_req *r = kept_of(head);
  if (!nowait(head) || !completed(head) || r->rp == nullptr) return;
  const struct cos_tbl *a = cos_red_drop_get_msg_from_pfestat(head);
  if (a == nullptr) return;
  if (struct mbuf *m = rts_cos_red_drop_later_reply(&r->q, r->op, a))
    (void)rts_sockappendmsg_non_idl(m, nullptr, r->rp);
}

void kept_destroy(struct pfestat_req *head, void *) {
  struct cos_kept_req *r = kept_of(head);
  if (r->kept != nullptr) free(r->kept, M_DEVBUF);
  if (r->points != nullptr) free(r->points, M_DEVBUF);
  r->kept = nullptr;
  r->points = nullptr;
}

// ---- the capability query's asker ----

struct rtcb_release caps_release;
struct rtcb *caps_rtcb;

void caps_asker_gone(struct rtcb_release *, struct rtcb *) {
  caps_rtcb = nullptr;
  cos_msg_info_status.requester = nullptr;
}

void caps_drop_asker() {
  if (caps_rtcb == nullptr) return;
  for (struct rtcb_release **pp = &caps_rtcb->rtcb_release; *pp != nullptr; pp = &(*pp)->rr_next)
    if (*pp == &caps_release) {
      *pp = caps_release.rr_next;
      break;
    }
  caps_rtcb = nullptr;
}

// ---- replies ----

int capability_reply(struct ipc_msg_hdr *msg, int index) {
  const uint32_t peer = static_cast<uint32_t>(index);
  if (peer >= PFESTAT_MAX_PEERS) return EINVAL;
  uint32_t &word = cos_msg_info_status.peer_mask[peer / 32];
  const uint32_t bit = 1u << (peer % 32);
  // A peer asked nothing of (or that has answered already) changes nothing:
  // the asker has its answer, or is gone.
  if (!(word & bit)) return msg->length < 4 ? EINVAL : 0;
  int e = 0;
  if (msg->length < 4) {
    e = EINVAL;  // no value: the peer counts as answered
  } else {
    const uint32_t value = be32(body_of(msg));
    if (value < cos_msg_info_status.minimum) cos_msg_info_status.minimum = value;
  }
  word &= ~bit;
  if (cos_msg_info_status.peer_mask[0] == 0 && cos_msg_info_status.peer_mask[1] == 0) {
    struct socket *so = cos_msg_info_status.requester;
    caps_drop_asker();
    cos_msg_info_status.requester = nullptr;
    rts_cosinfom_reply(so, cos_msg_info_status.sequence, cos_msg_info_status.minimum);
  }
  return e;
}

// A reply too short for what it announces: nothing is read or kept, and
// the peer counts as answered when the reply's request can be found.
int refuse_short(struct ipc_msg_hdr *msg, int index, const uint8_t *b, uint32_t id_at, uint32_t uniq,
                 bool (*kind)(const struct pfestat_req *)) {
  kern_log(LOG_INFO, "%s: short reply subtype %d, %d bytes\n", kHandler, msg->subtype, msg->length);
  if (msg->length >= id_at + 2) {
    struct pfestat_req *r = nullptr;
    if (find(be16(b + id_at), kind, &r) == 0) (void)pfestat_req_receive(r, uniq, msg, static_cast<uint32_t>(index));
  }
  return EINVAL;
}

int fqstats_reply(struct ipc_msg_hdr *msg, int index) {
  uint8_t *b = body_of(msg);
  if (msg->length < COS_FQSTATS_REPLY_LEN) return refuse_short(msg, index, b, 396, 1, is_fq);
  (void)pfestat_msg_relay(reinterpret_cast<uint16_t *>(b + 396), reinterpret_cast<uint16_t *>(b + 398),
                          static_cast<uint32_t>(index), msg);
  host32(b);
  host32(b + 4);
  for (int i = 0; i < 48; i++) host64(b + 8 + 8 * i);
  for (int at = 394; at <= 398; at += 2) host16(b + at);
  const uint32_t dst = rd32(b), src = rd32(b + 4);
  const uint8_t pfe1 = b[392], pfe2 = b[393];
  const uint16_t blocks = rd16(b + 394), id = rd16(b + 396);
  const uint32_t slots = static_cast<uint32_t>(qrv_router_max_fpc_slots);
  const uint32_t pfes = static_cast<uint32_t>(qrv_router_max_pfe_per_fpc);
  if (dst >= slots || src >= slots || pfe1 >= pfes || pfe2 >= pfes) {
    kern_log(LOG_INFO,
             "rt_pfe_cos_msg_handler: Invalid FPC/PFE number in message src[%u] dst[%u] pfe1[%u] pfe2[%u]\n", src,
             dst, pfe1, pfe2);
    return 0;
  }
  struct pfestat_req *r = nullptr;
  if (int e = find(id, is_fq, &r); e != 0) {
    kern_log(LOG_INFO, "rt_pfe_cos_msg_handler: Invalid req id in message id = %d src[%u] dst[%u]\n", id, src, dst);
    return e;
  }
  if (!relayed(r)) {
    uint64_t *entry = rts_cos_get_fqstats(static_cast<uint8_t>(dst), static_cast<uint8_t>(src), pfe1);
    if (entry == nullptr)
      kern_log(LOG_ALERT, "RT_COS: COS IPC op %u (%s) failed to allocate rts_cos_fqstats_table \n", msg->subtype,
               cos_ipc_get_subtype_string(msg->subtype));
    else
      for (int i = 0; i < COS_FQSTATS_COUNTERS; i++) entry[i] = rd64(b + 8 + 8 * i);
    if (blocks == 2) {
      if (uint64_t *second = rts_cos_get_fqstats(static_cast<uint8_t>(dst), static_cast<uint8_t>(src), pfe2))
        for (int i = 0; i < COS_FQSTATS_COUNTERS; i++) second[i] = rd64(b + 200 + 8 * i);
    }
  }
  const uint32_t uniq = dst == slots - 1 && b[400] == 0 ? 1 : 0;
  (void)pfestat_req_receive(r, uniq, msg, static_cast<uint32_t>(index));
  return 0;
}

void policy_to_host(uint8_t *b, uint32_t queues) {
  for (int at : {0, 8, 12, 16, 20, 24, 28, 32, 36, 40, 48, 72}) host32(b + at);
  for (int at : {44, 46, 52, 54}) host16(b + at);
  for (int at : {56, 64, 80, 88, 96, 104, 112}) host64(b + at);
  for (uint32_t q = 0; q < queues; q++) {
    uint8_t *e = b + COS_POLICY_HDR_LEN + COS_POLICY_QUEUE_LEN * q;
    host64(e);
    for (int at = 8; at <= 20; at += 4) host32(e + at);
    for (int at = 24; at <= 32; at += 2) host16(e + at);
    for (int at = 40; at < 56; at += 2) host16(e + at);
  }
}

int policy_reply(struct ipc_msg_hdr *msg, int index) {
  uint8_t *b = body_of(msg);
  if (msg->length < COS_POLICY_HDR_LEN) return refuse_short(msg, index, b, 52, 0, is_policy);
  const uint64_t queues = be32(b + 24);
  if (msg->length < COS_POLICY_HDR_LEN + COS_POLICY_QUEUE_LEN * queues)
    return refuse_short(msg, index, b, 52, 0, is_policy);
  (void)pfestat_msg_relay(reinterpret_cast<uint16_t *>(b + 52), reinterpret_cast<uint16_t *>(b + 54),
                          static_cast<uint32_t>(index), msg);
  policy_to_host(b, static_cast<uint32_t>(queues));
  const uint16_t id = rd16(b + 52);
  const uint32_t mask = rd32(b + 48), ifd = rd32(b + 8);
  struct pfestat_req *r = nullptr;
  if (int e = find(id, is_policy, &r); e != 0) {
    kern_log(LOG_ERR, "%s: invalid req, req_id %d, send_mask 0x%x, ifd %d, err %d\n", kHandler, id, mask,
             static_cast<int>(ifd), e);
    return e;
  }
  if (!relayed(r) && queues != 0) {
    cos_msg_policy_save_to_stream(r, b);
    kern_log(LOG_DEBUG, "%s: ifd %d, num_queues %d, req_id %d, send_mask %x\n", kHandler, static_cast<int>(ifd),
             static_cast<int>(queues), id, mask);
  }
  (void)pfestat_req_receive(r, 0, msg, static_cast<uint32_t>(index));
  return 0;
}

int red_reply(struct ipc_msg_hdr *msg, int index) {
  uint8_t *b = body_of(msg);
  if (msg->length < COS_RED_HDR_LEN) return refuse_short(msg, index, b, 12, 0, is_red);
  const uint32_t entries = be16(b + 4);
  if (msg->length < COS_RED_HDR_LEN + COS_RED_ENTRY_LEN * entries) return refuse_short(msg, index, b, 12, 0, is_red);
  (void)pfestat_msg_relay(reinterpret_cast<uint16_t *>(b + 12), reinterpret_cast<uint16_t *>(b + 14),
                          static_cast<uint32_t>(index), msg);
  for (int at : {0, 2, 4, 6, 12, 14}) host16(b + at);
  host32(b + 8);
  const uint16_t profile = rd16(b), id = rd16(b + 12);
  const uint32_t mask = rd32(b + 8);
  struct pfestat_req *r = nullptr;
  if (int e = find(id, is_red, &r); e != 0) {
    kern_log(LOG_ERR, "%s: invalid req, req_id %d, send_mask 0x%x, profile %d, err %d\n", kHandler, id, mask,
             profile, e);
    return e;
  }
  if (!relayed(r) && entries != 0) {
    cos_msg_red_drop_save_to_stream(r, b);
    kern_log(LOG_DEBUG, "%s: profile %d, num_entries %d, req_id %d, send_mask %x\n", kHandler, profile,
             static_cast<int>(entries), id, mask);
  }
  (void)pfestat_req_receive(r, 0, msg, static_cast<uint32_t>(index));
  return 0;
}

void invalid_buffer(const char *name, const void *msg, const void *req) {
  kern_log(LOG_ERR, "%s: invalid buffer, msg 0x%x, req 0x%x\n", name,
           static_cast<unsigned>(reinterpret_cast<uintptr_t>(msg)),
           static_cast<unsigned>(reinterpret_cast<uintptr_t>(req)));
}

// Tenths of a second of uptime, as the refresh test reads them.
uint32_t uptime_tenths() {
  struct timeval tv;
  getmicrouptime(&tv);
  const uint32_t us = static_cast<uint32_t>(tv.tv_usec);
  return static_cast<uint32_t>(tv.tv_sec) * 10u + ((us + us / 4 + us / 16) >> 17);
}

}  // namespace

extern "C" {

int rt_pfe_cos_msg_handler(struct ipc_msg_hdr *msg, int index) {
  if (msg->type != COS_IPC_TYPE) return EOPNOTSUPP;
  if (msg->error != 0) {
    kern_log(LOG_ALERT, "RT_COS: COS IPC op %u (%s) failed, err %u (%s)\n", msg->subtype,
             cos_ipc_get_subtype_string(msg->subtype), msg->error, pfe_ipc_get_error_string(msg->error));
    return 0;
  }
  switch (msg->subtype) {
    case COS_IPC_GET_CAPABILITIES: return capability_reply(msg, index);
    case COS_IPC_FQSTATS: return fqstats_reply(msg, index);
    case COS_IPC_POLICY_STATS: return policy_reply(msg, index);
    case COS_IPC_RED_STATS: return red_reply(msg, index);
    default:
      kern_log(LOG_INFO, "rt_pfe_cos_msg_handler: Unexpected message %d\n", msg->subtype);
      return 0;
  }
}

// ---- fabric queues ----

int cos_fqstats_pfes_alloc(struct pfestat_req **out, uint32_t seq, uint8_t s1, uint8_t s2, uint8_t pfe) {
  *out = nullptr;
  struct pfestat_info info;
  if (current_rtcb == nullptr || pfestat_info_current(&info) != 0) return EINVAL;
  struct rtcb *rp = nullptr;
  struct rts_pfe_query q = {};
  struct pfestat_req *head = create(sizeof(struct cos_fq_req), &kFqCallbacks, &rp, &q);
  if (head == nullptr) return ENOMEM;
  struct cos_fq_req *r = fq_of(head);
  r->seq = seq;
  r->sel[0] = s1;
  r->sel[1] = s2;
  r->sel[2] = pfe;
  r->q = q;
  r->rp = rp;
  pfestat_req_ref(head);  // the creator's
  *out = head;
  return 0;
}

int cos_msg_fqstats_get(struct pfestat_req *req) {
  uint64_t mask = 0;
  if (int e = peer_get_multi_stats_ifs_mask(COS_IPC_TYPE, COS_IPC_FQSTATS, kAnySlot, 0, &mask, nullptr); e != 0)
    return e;
  auto *b = static_cast<uint8_t *>(peer_build_ipc_stats_msg(COS_IPC_TYPE, COS_IPC_FQSTATS, 4, kAnySlot, 0));
  if (b == nullptr) return ENOMEM;
  memset(b, 0, 4);
  put16(b, static_cast<uint16_t>(pfestat_req_id(req)));
  return send_expect(req, b, COS_IPC_FQSTATS, 1, mask);
}

// As pfestat_req_wait; a request that joined one still waiting for the
// engines gets no reply of its own (the creator's socket gets it).
int fqstats_pfes_wait(struct pfestat_req *head) {
  struct cos_fq_req *r = fq_of(head);
  if (r->rp != current_rtcb && (head->flags & PFESTAT_STATE_MASK) == PFESTAT_STATE_INPROGRESS) {
    struct rtcb *rp = current_rtcb;
    const bool nw = rp != nullptr && rp->rtcb_pfestati != nullptr &&
                    (static_cast<const struct rts_pfe_query *>(rp->rtcb_pfestati)->pq_options & PFESTAT_CF_NOWAIT);
    return nw ? EWOULDBLOCK : ETIMEDOUT;
  }
  return pfestat_req_wait(head);
}

void cos_fqstats_post_process(struct pfestat_req *req) {
  if (relayed(req)) return;
  fqstats_last_update = uptime_tenths();
}

// ---- scheduler policies ----

struct pfestat_req *cos_policy_pfestat_req_create(void) {
  static const char fn[] = "cos_policy_pfestat_req_create";
  if (current_rtcb == nullptr || current_rtcb->rtcb_pfestati == nullptr) {
    kern_log(LOG_ERR, "%s: pfestati NULL\n", fn);
    return nullptr;
  }
  struct rtcb *rp = nullptr;
  struct rts_pfe_query q = {};
  struct pfestat_req *head = create(sizeof(struct cos_kept_req), &kPolicyCallbacks, &rp, &q);
  if (head == nullptr) {
    kern_log(LOG_INFO, "%s: no memory\n", fn);
    return nullptr;
  }
  struct cos_kept_req *r = kept_of(head);
  r->kept = nullptr;
  r->points = nullptr;
  r->q = q;
  r->rp = rp;
  return head;
}

void cos_policy_pfestat_req_destroy(struct pfestat_req *req) { pfestat_req_destroy(req); }

int cos_msg_policy_req_to_pfe(struct pfestat_req *req, uint32_t ifd_index) {
  static const char fn[] = "cos_msg_policy_req_to_pfe";
  ifd_t *ifd = ifd_index <= 0xffff ? ifd_lookup_index(ifd_index) : nullptr;
  if (ifd == nullptr) {
    kern_log(LOG_ERR, "%s: ifd not found (idx 0x%x)\n", fn, ifd_index);
    return ENOENT;
  }
  if (if_pfe_msg_ifd_present(ifd) != 0) {
    kern_log(LOG_ERR, "%s: ifd not present (idx 0x%x)\n", fn, ifd_index);
    return ENOENT;
  }
  uint64_t mask = 0;
  int e = peer_get_multi_stats_ifs_mask(COS_IPC_TYPE, COS_IPC_POLICY_STATS, kAnySlot, 0, &mask, ifd->ifd_ifstate);
  auto *b = e == 0 ? static_cast<uint8_t *>(peer_build_ipc_stats_msg(COS_IPC_TYPE, COS_IPC_POLICY_STATS,
                                                                    COS_POLICY_HDR_LEN, kAnySlot, 0))
                   : nullptr;
  if (b == nullptr) {
    if (e == 0) e = ENOMEM;
    kern_log(LOG_ERR, "%s: build msg failed, ifd %d\n", fn, static_cast<int>(ifd_index));
    return e;
  }
  memset(b, 0, COS_POLICY_HDR_LEN);
  put32(b + 8, ifd_index);
  put32(b + 12, 0xffffffffu);
  put32(b + 48, static_cast<uint32_t>(mask));
  put16(b + 52, static_cast<uint16_t>(pfestat_req_id(req)));
  if ((e = send_expect(req, b, COS_IPC_POLICY_STATS, 0, mask)) != 0) {
    kern_log(LOG_ERR, "%s: pfestat_req_expect() failed, ifd %d\n", fn, static_cast<int>(ifd_index));
    return e;
  }
  kern_log(LOG_DEBUG, "%s ifd %d, err %d\n", fn, static_cast<int>(ifd_index), e);
  return 0;
}

void cos_msg_policy_save_to_stream(struct pfestat_req *req, const uint8_t *reply) {
  static const char fn[] = "cos_msg_policy_save_to_stream";
  if (req == nullptr || reply == nullptr) {
    invalid_buffer(fn, reply, req);
    return;
  }
  struct cos_kept_req *r = kept_of(req);
  const uint32_t queues = rd32(reply + 24);
  const size_t len = COS_POLICY_HDR_LEN + static_cast<size_t>(COS_POLICY_QUEUE_LEN) * queues;
  auto *copy = static_cast<uint8_t *>(malloc(len, M_DEVBUF, M_NOWAIT));
  if (copy == nullptr) {
    kern_log(LOG_DEBUG, "%s: no mem for ifd %d, num_queues %d\n", fn, static_cast<int>(rd32(reply + 8)),
             static_cast<int>(queues));
    return;
  }
  memcpy(copy, reply, len);
  if (r->kept != nullptr) free(r->kept, M_DEVBUF);
  r->kept = copy;
}

const uint8_t *cos_policy_kept_reply(struct pfestat_req *req) { return req != nullptr ? kept_of(req)->kept : nullptr; }

const struct cos_policy_table *cos_policy_get_msg_from_pfestat(struct pfestat_req *req) {
  struct cos_kept_req *r = kept_of(req);
  const uint8_t *k = r->kept;
  if (k == nullptr) return nullptr;
  struct cos_policy_table &p = r->policy;
  p = {};
  p.rem_shaping_type = k[4];
  p.rem_dbr_type = k[5];
  p.ifd_index = rd32(k + 8);
  p.ifl_index = rd32(k + 12);
  p.vc_index = rd32(k + 16);
  p.count = rd32(k + 24);
  p.service = rd32(k + 32);
  p.service_instance = rd32(k + 36);
  p.flags = rd16(k + 46);
  p.rates[0] = rd64(k + 56);  // guaranteed
  p.rates[1] = rd64(k + 64);  // delay-buffer rate
  p.exc_bw_type = rd32(k + 72);
  p.exc_bw_rate = rd64(k + 80);
  p.rates[2] = rd64(k + 88);  // delay-buffer time
  p.rates[3] = rd64(k + 96);  // the remaining s-g-d rates
  p.rates[4] = rd64(k + 104);
  p.rates[5] = rd64(k + 112);
  p.entries = const_cast<uint8_t *>(k + COS_POLICY_HDR_LEN);
  return &p;
}

void cos_policy_free_msg_buf(void *buf) {
  if (buf != nullptr) free(buf, M_DEVBUF);
}

// ---- RED drop profiles ----

struct pfestat_req *cos_red_drop_pfestat_req_create(void) {
  static const char fn[] = "cos_red_drop_pfestat_req_create";
  if (current_rtcb == nullptr || current_rtcb->rtcb_pfestati == nullptr) {
    kern_log(LOG_ERR, "%s: pfestati NULL\n", fn);
    return nullptr;
  }
  struct rtcb *rp = nullptr;
  struct rts_pfe_query q = {};
  struct pfestat_req *head = create(sizeof(struct cos_kept_req), &kRedCallbacks, &rp, &q);
  if (head == nullptr) {
    kern_log(LOG_INFO, "%s: no memory\n", fn);
    return nullptr;
  }
  struct cos_kept_req *r = kept_of(head);
  r->kept = nullptr;
  r->points = nullptr;
  r->q = q;
  r->rp = rp;
  return head;
}

void cos_red_drop_pfestat_req_destroy(struct pfestat_req *req) { pfestat_req_destroy(req); }

int cos_msg_red_drop_req_to_pfe(struct pfestat_req *req, uint16_t profile, int op) {
  static const char fn[] = "cos_msg_red_drop_req_to_pfe";
  kept_of(req)->op = op;
  uint64_t mask = 0;
  int e = peer_get_multi_stats_ifs_mask(COS_IPC_TYPE, COS_IPC_RED_STATS, kAnySlot, 0, &mask, nullptr);
  auto *b = e == 0 ? static_cast<uint8_t *>(
                         peer_build_ipc_stats_msg(COS_IPC_TYPE, COS_IPC_RED_STATS, COS_RED_HDR_LEN, kAnySlot, 0))
                   : nullptr;
  if (b == nullptr) {
    if (e == 0) e = ENOMEM;
    kern_log(LOG_ERR, "%s: build msg failed, profile %d\n", fn, profile);
    return e;
  }
  memset(b, 0, COS_RED_HDR_LEN);
  put16(b, profile);
  put16(b + 2, static_cast<uint16_t>(op));
  put32(b + 8, static_cast<uint32_t>(mask));
  put16(b + 12, static_cast<uint16_t>(pfestat_req_id(req)));
  if ((e = send_expect(req, b, COS_IPC_RED_STATS, 0, mask)) != 0) {
    kern_log(LOG_ERR, "%s: pfestat_req_expect() failed, profile %d\n", fn, profile);
    return e;
  }
  kern_log(LOG_DEBUG, "%s: profile %d, err %d\n", fn, profile, e);
  return 0;
}

void cos_msg_red_drop_save_to_stream(struct pfestat_req *req, const uint8_t *reply) {
  static const char fn[] = "cos_msg_red_drop_save_to_stream";
  if (req == nullptr || reply == nullptr) {
    invalid_buffer(fn, reply, req);
    return;
  }
  struct cos_kept_req *r = kept_of(req);
  const uint16_t profile = rd16(reply), entries = rd16(reply + 4);
  if (r->kept != nullptr && rd16(r->kept) <= profile) return;  // the first, or the lowest profile, stays
  const size_t len = COS_RED_HDR_LEN + static_cast<size_t>(COS_RED_ENTRY_LEN) * entries;
  auto *copy = static_cast<uint8_t *>(malloc(len, M_DEVBUF, M_NOWAIT));
  if (copy == nullptr) {
    kern_log(LOG_DEBUG, "%s: no mem for profile %d, num_entries %d\n", fn, profile, entries);
    return;
  }
  memcpy(copy, reply, len);
  if (r->kept != nullptr) free(r->kept, M_DEVBUF);
  r->kept = copy;
}

const uint8_t *cos_red_drop_kept_reply(struct pfestat_req *req) {
  return req != nullptr ? kept_of(req)->kept : nullptr;
}

const struct cos_tbl *cos_red_drop_get_msg_from_pfestat(struct pfestat_req *req) {
  struct cos_kept_req *r = kept_of(req);
  const uint8_t *k = r->kept;
  if (k == nullptr) return nullptr;
  const uint16_t entries = rd16(k + 4);
  // The routing socket reports the first two bytes of each entry.
  if (r->points != nullptr) free(r->points, M_DEVBUF);
  r->points = static_cast<uint8_t *>(malloc(2u * entries + 2u, M_DEVBUF, M_NOWAIT));
  if (r->points == nullptr) return nullptr;
  for (uint16_t i = 0; i < entries; i++) memcpy(r->points + 2 * i, k + COS_RED_HDR_LEN + COS_RED_ENTRY_LEN * i, 2);
  r->profile = {};
  r->profile.key = rd16(k);
  r->profile.count = entries;
  r->profile.alloc = entries;
  r->profile.entries = r->points;
  return &r->profile;
}

void cos_red_drop_free_msg_buf(void *buf) {
  if (buf != nullptr) free(buf, M_DEVBUF);
}

// ---- the capability query's asker, held until its answer ----

void cos_msg_info_hold_asker(struct socket *so) {
  caps_drop_asker();
  auto *rp = so != nullptr ? static_cast<struct rtcb *>(so->so_pcb) : nullptr;
  if (rp == nullptr) return;
  caps_rtcb = rp;
  caps_release.rr_release = caps_asker_gone;
  caps_release.rr_next = rp->rtcb_release;
  rp->rtcb_release = &caps_release;
}

}  // extern "C"
