// interim: the forwarding engines' class-of-service queries answered by a test peer
// Stand-in for the statistics requests of the forwarding engines: each
// request asks the test peer, which answers at once, later or never. A
// request that must not block and is answered later stays here with the
// socket that asked until the test peer delivers the answer; a socket that
// closes first gets nothing. Without a peer every question times out.

#include "netpfe/pfe_cos.h"

#include "idl/rts_idl.h"
#include "netpfe/pfe_asker_interim.h"
#include "netpfe/pfe_peer.h"
#include "netpfe/pfestat.h"
#include "netrtsock/rts_ifstats.h"
#include "netrtsock/rtsm.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rtsock_cos.h"
#include "netrtsock/rtsock_cos_msg.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/systm.h"
#include "sys/time.h"

extern "C" {
int (*pfe_test_cos_answer)(int, uint32_t, int, struct cos_policy_table *, struct cos_tbl *);
int (*pfe_test_cos_caps)(struct socket *, uint32_t);
int (*pfe_test_cos_fqstats)(uint8_t, uint8_t, uint8_t, uint64_t *);
}

// A question of the class-of-service layer: the tracker's request first.
struct cos_req {
  struct pfestat_req head;
  struct pfe_asker asker;    // held while an answer is owed to it
  struct cos_req *next_owed;
  bool owed;
  uint8_t slots[3];
  int msgtype;
  uint32_t key;
  int op;
  uint32_t seq;              // forwarding-queue requests: the asker's sequence
  struct rts_pfe_query q;    // the asker's statistics control
  struct rtcb *rp;           // the asking socket
  int answer;                // the peer's result
  bool sent;
  struct cos_policy_table policy;
  struct cos_tbl profile;
  uint8_t entries[COS_POLICY_ENTRY_LEN * 256];
};

namespace {
// The test peer answers as a peer in the listener slot no real peer takes.
constexpr uint32_t kPeerIndex = 63;
constexpr uint16_t kMajor = 15;
struct cos_req *live_fq;  // the forwarding-queue request in flight
struct cos_req *owed;     // requests whose answer comes later

struct cos_req *of(struct pfestat_req *r) { return reinterpret_cast<struct cos_req *>(r); }

uint32_t replies_delivered;

void unowe(struct cos_req *r) {
  if (!r->owed) return;
  for (struct cos_req **pp = &owed; *pp != nullptr; pp = &(*pp)->next_owed) {
    if (*pp == r) {
      *pp = r->next_owed;
      break;
    }
  }
  r->owed = false;
}

void req_destroyed(struct pfestat_req *head, void *) {
  struct cos_req *r = of(head);
  unowe(r);
  pfe_asker_drop(&r->asker);
  if (live_fq == r) live_fq = nullptr;
}

int deliver(struct cos_req *r);

// A request that did not wait hands the peer's answer to its asker when
// it completes.
void req_complete(struct pfestat_req *head, void *) {
  struct cos_req *r = of(head);
  if ((head->flags & PFESTAT_STATE_MASK) == PFESTAT_STATE_COMPLETE && (head->cflags & PFESTAT_CF_NOWAIT))
    replies_delivered += static_cast<uint32_t>(deliver(r));
}

struct pfestat_req *req_create(int msgtype) {
  struct rtcb *rp = current_rtcb;
  struct rts_pfe_query q = {};
  if (rp != nullptr && rp->rtcb_pfestati != nullptr) q = *static_cast<const struct rts_pfe_query *>(rp->rtcb_pfestati);
  const struct pfestat_info info = {q.pq_options, q.pq_selector, static_cast<uint16_t>(msgtype), 0};
  static const struct pfestat_callbacks cb = {nullptr, nullptr, req_complete, req_destroyed};
  struct pfestat_req *head = pfestat_req_create(sizeof(struct cos_req), &info, &cb);
  if (head == nullptr) return nullptr;
  struct cos_req *r = of(head);
  r->msgtype = msgtype;
  r->rp = rp;
  r->q = q;
  r->answer = ETIMEDOUT;
  return head;
}

// Keeps the request until the peer's later answer, tied to the asker.
void owe(struct cos_req *r) {
  if (r->owed) return;
  r->owed = true;
  r->next_owed = owed;
  owed = r;
  pfe_asker_hold(&r->asker, r->rp);
}

// An answer not given now is owed by the test peer's slot.
void expect_answer(struct cos_req *r) {
  if (r->answer == 0) return;
  (void)pfestat_req_expect(&r->head, kMajor, static_cast<uint16_t>(r->msgtype), 0, 0, 1u << (kPeerIndex - 32));
  if (r->answer == EWOULDBLOCK && (r->head.cflags & PFESTAT_CF_NOWAIT)) owe(r);
}

int ask(struct pfestat_req *head, uint32_t key, int op) {
  struct cos_req *r = of(head);
  r->key = key;
  r->op = op;
  r->sent = true;
  r->policy.entries = r->entries;
  r->profile.entries = r->entries;
  r->answer = pfe_test_cos_answer != nullptr ? pfe_test_cos_answer(r->msgtype, key, op, &r->policy, &r->profile)
                                             : ETIMEDOUT;
  expect_answer(r);
  return 0;
}

// The peer's later answer to one owed request, handed to its asker: 1
// when a reply reached the socket.
int deliver(struct cos_req *r) {
  if (r->msgtype == RTM_COS_FQSTATS) {
    if (fqstats_request_pending == r->head.id) fqstats_request_pending = 0;  // nothing left to join
    uint64_t *counters = rts_cos_get_fqstats(r->slots[0], r->slots[1], r->slots[2]);
    if (counters == nullptr || r->answer != 0) return 0;
    cos_fqstats_post_process(&r->head);
    if (r->asker.rp == nullptr) return 0;
    struct mbuf *list = nullptr;
    if (rts_cosfqstatsmput(RTM_OP_GET, r->seq, r->slots[0], r->slots[1], r->slots[2], counters, &r->q, &list) != 0)
      return 0;
    struct rts_msg msg = {};
    rtsm_msg(list, &msg);
    const int n = rts_sockappendmsg(&msg, 0, r->asker.rp) > 0 ? 1 : 0;
    rtsm_mbuf_free(list);
    return n;
  }
  if (r->asker.rp == nullptr || r->answer != 0) return 0;
  struct mbuf *m = r->msgtype == RTM_COS_POLICY ? rts_cos_policy_later_reply(&r->q, &r->policy)
                                                : rts_cos_red_drop_later_reply(&r->q, r->op, &r->profile);
  return m != nullptr && rts_sockappendmsg_non_idl(m, nullptr, r->asker.rp) == 0 ? 1 : 0;
}

// The test peer's answer arrives: the request completes through the tracker.
int answer_now(struct cos_req *r) {
  if (r->msgtype == RTM_COS_FQSTATS) {
    uint64_t *counters = rts_cos_get_fqstats(r->slots[0], r->slots[1], r->slots[2]);
    r->answer = counters != nullptr && pfe_test_cos_fqstats != nullptr
                    ? pfe_test_cos_fqstats(r->slots[0], r->slots[1], r->slots[2], counters)
                    : ETIMEDOUT;
  } else {
    r->answer = pfe_test_cos_answer != nullptr
                    ? pfe_test_cos_answer(r->msgtype, r->key, r->op, &r->policy, &r->profile)
                    : ETIMEDOUT;
  }
  struct ipc_msg_hdr reply = {kMajor, static_cast<uint16_t>(r->msgtype), 0, 0, 0};
  const uint32_t before = replies_delivered;
  (void)pfestat_req_receive(&r->head, 0, &reply, kPeerIndex);
  return static_cast<int>(replies_delivered - before);
}
}  // namespace

extern "C" {

struct pfestat_req *cos_policy_pfestat_req_create(void) { return req_create(RTM_COS_POLICY); }
int cos_msg_policy_req_to_pfe(struct pfestat_req *r, uint32_t ifd) { return ask(r, ifd, RTM_OP_GET); }
const struct cos_policy_table *cos_policy_get_msg_from_pfestat(struct pfestat_req *r) {
  return of(r)->answer == 0 ? &of(r)->policy : nullptr;
}
void cos_policy_pfestat_req_destroy(struct pfestat_req *r) { pfestat_req_destroy(r); }

struct pfestat_req *cos_red_drop_pfestat_req_create(void) { return req_create(RTM_COS_RED); }
int cos_msg_red_drop_req_to_pfe(struct pfestat_req *r, uint16_t profile, int op) { return ask(r, profile, op); }
const struct cos_tbl *cos_red_drop_get_msg_from_pfestat(struct pfestat_req *r) {
  return of(r)->answer == 0 ? &of(r)->profile : nullptr;
}
void cos_red_drop_pfestat_req_destroy(struct pfestat_req *r) { pfestat_req_destroy(r); }

// The test peer gives the answers it owes; the replies that reached their
// sockets.
int pfe_test_cos_deliver(void) {
  int n = 0;
  while (owed != nullptr) {
    struct cos_req *r = owed;
    unowe(r);  // once: the answer completes the request, which then goes
    n += answer_now(r);
  }
  return n;
}

int cos_msg_get_capabilities(struct socket *so, uint32_t seq) {
  return pfe_test_cos_caps != nullptr ? pfe_test_cos_caps(so, seq) : 0;
}

int cos_fqstats_pfes_alloc(struct pfestat_req **out, uint32_t seq, uint8_t s1, uint8_t s2, uint8_t pfe) {
  struct pfestat_req *head = req_create(RTM_COS_FQSTATS);
  if (head == nullptr) return ENOMEM;
  struct cos_req *r = of(head);
  pfestat_req_ref(head);  // the creator's
  r->seq = seq;
  r->slots[0] = s1;
  r->slots[1] = s2;
  r->slots[2] = pfe;
  live_fq = r;
  *out = head;
  return 0;
}
int cos_msg_fqstats_get(struct pfestat_req *head) {
  struct cos_req *r = of(head);
  r->sent = true;
  uint64_t *counters = rts_cos_get_fqstats(r->slots[0], r->slots[1], r->slots[2]);
  // No engine at those selectors: nothing to wait for.
  if (counters == nullptr)
    r->answer = 0;
  else
    r->answer = pfe_test_cos_fqstats != nullptr ? pfe_test_cos_fqstats(r->slots[0], r->slots[1], r->slots[2], counters)
                                                : ETIMEDOUT;
  expect_answer(r);
  return 0;
}
// As pfestat_req_wait; the later reply goes to the request's creator
// (a request that joined it gets none).
int fqstats_pfes_wait(struct pfestat_req *head) {
  struct cos_req *r = of(head);
  if (r->rp != current_rtcb && (head->flags & PFESTAT_STATE_MASK) == PFESTAT_STATE_INPROGRESS) {
    // A request that joined one still waiting for the engines.
    struct rtcb *rp = current_rtcb;
    const bool nowait = rp != nullptr && rp->rtcb_pfestati != nullptr &&
                        (static_cast<const struct rts_pfe_query *>(rp->rtcb_pfestati)->pq_options & 1);
    return nowait ? EWOULDBLOCK : ETIMEDOUT;
  }
  const int e = pfestat_req_wait(head);
  if (e == 0 && r->answer == 0) cos_fqstats_post_process(head);
  return e == 0 ? r->answer : e;
}
void cos_fqstats_post_process(struct pfestat_req *r) {
  if (of(r)->q.pq_options & 2) return;
  struct timeval tv;
  getmicrouptime(&tv);
  fqstats_last_update = static_cast<uint32_t>(tv.tv_sec * 10 + tv.tv_usec / 100000);
}
}
