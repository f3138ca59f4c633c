// interim: the forwarding engines' class-of-service queries answered by a test peer
// Stand-in for the statistics requests of the forwarding engines: each
// request asks the test peer, which answers at once, later or never. A
// request that must not block and is answered later stays here with the
// socket that asked until the test peer delivers the answer; a socket that
// closes first gets nothing. Without a peer every question times out.

#include "netpfe/pfe_cos.h"

#include "idl/rts_idl.h"
#include "netpfe/pfe_asker_interim.h"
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
int pfe_test_cos_cleared;
}

struct pfestat_req {
  struct pfe_asker asker;    // held while an answer is owed to it
  struct pfestat_req *next_owed;
  bool owed;
  uint32_t id;
  int refs;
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
uint32_t next_id = 1;
struct pfestat_req *live_fq;  // the forwarding-queue request in flight
struct pfestat_req *owed;     // requests whose answer comes later

struct pfestat_req *req_create(int msgtype) {
  auto *r = static_cast<struct pfestat_req *>(malloc(sizeof(struct pfestat_req), M_TEMP, M_NOWAIT | M_ZERO));
  if (r == nullptr) return nullptr;
  r->msgtype = msgtype;
  r->id = next_id++;
  r->refs = 1;
  struct rtcb *rp = current_rtcb;
  r->rp = rp;
  if (rp != nullptr && rp->rtcb_pfestati != nullptr) r->q = *static_cast<const struct rts_pfe_query *>(rp->rtcb_pfestati);
  r->answer = ETIMEDOUT;
  return r;
}

// Whether the request being handled now must not block.
bool nowait(const struct pfestat_req *r) {
  struct rtcb *rp = current_rtcb;
  if (rp != nullptr && rp->rtcb_pfestati != nullptr)
    return (static_cast<const struct rts_pfe_query *>(rp->rtcb_pfestati)->pq_options & 1) != 0;
  return (r->q.pq_options & 1) != 0;
}

// Keeps the request until the peer's later answer, tied to the asker.
void owe(struct pfestat_req *r) {
  r->owed = true;
  r->next_owed = owed;
  owed = r;
  pfe_asker_hold(&r->asker, r->rp);
}

void unowe(struct pfestat_req *r) {
  if (!r->owed) return;
  for (struct pfestat_req **pp = &owed; *pp != nullptr; pp = &(*pp)->next_owed) {
    if (*pp == r) {
      *pp = r->next_owed;
      break;
    }
  }
  pfe_asker_drop(&r->asker);
  r->owed = false;
}

void release(struct pfestat_req *r) {
  unowe(r);
  if (live_fq == r) live_fq = nullptr;
  free(r, M_TEMP);
}

int ask(struct pfestat_req *r, uint32_t key, int op) {
  r->key = key;
  r->op = op;
  r->sent = true;
  r->policy.entries = r->entries;
  r->profile.entries = r->entries;
  r->answer = pfe_test_cos_answer != nullptr ? pfe_test_cos_answer(r->msgtype, key, op, &r->policy, &r->profile)
                                             : ETIMEDOUT;
  return 0;
}

// The peer's later answer to one owed request, handed to its asker: 1
// when a reply reached the socket.
int deliver(struct pfestat_req *r) {
  if (r->msgtype == RTM_COS_FQSTATS) {
    if (fqstats_request_pending == r->id) fqstats_request_pending = 0;  // nothing left to join
    uint64_t *counters = rts_cos_get_fqstats(r->slots[0], r->slots[1], r->slots[2]);
    if (counters == nullptr || pfe_test_cos_fqstats == nullptr ||
        pfe_test_cos_fqstats(r->slots[0], r->slots[1], r->slots[2], counters) != 0)
      return 0;
    cos_fqstats_post_process(r);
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
  if (r->asker.rp == nullptr || pfe_test_cos_answer == nullptr ||
      pfe_test_cos_answer(r->msgtype, r->key, r->op, &r->policy, &r->profile) != 0)
    return 0;
  struct mbuf *m = r->msgtype == RTM_COS_POLICY ? rts_cos_policy_later_reply(&r->q, &r->policy)
                                                : rts_cos_red_drop_later_reply(&r->q, r->op, &r->profile);
  return m != nullptr && rts_sockappendmsg_non_idl(m, nullptr, r->asker.rp) == 0 ? 1 : 0;
}
}  // namespace

extern "C" {
struct pfestat_req *cos_policy_pfestat_req_create(void) { return req_create(RTM_COS_POLICY); }
int cos_msg_policy_req_to_pfe(struct pfestat_req *r, uint32_t ifd) { return ask(r, ifd, RTM_OP_GET); }
int cos_msg_policy_req_to_lcc(struct pfestat_req *, uint32_t) { return 0; }
const struct cos_policy_table *cos_policy_get_msg_from_pfestat(struct pfestat_req *r) {
  return r->answer == 0 ? &r->policy : nullptr;
}
void cos_policy_pfestat_req_destroy(struct pfestat_req *r) { release(r); }

struct pfestat_req *cos_red_drop_pfestat_req_create(void) { return req_create(RTM_COS_RED); }
int cos_msg_red_drop_req_to_pfe(struct pfestat_req *r, uint16_t profile, int op) { return ask(r, profile, op); }
int cos_msg_red_drop_req_to_lcc(struct pfestat_req *) { return 0; }
const struct cos_tbl *cos_red_drop_get_msg_from_pfestat(struct pfestat_req *r) {
  return r->answer == 0 ? &r->profile : nullptr;
}
void cos_red_drop_pfestat_req_destroy(struct pfestat_req *r) { release(r); }

// An answer the peer gives later: a request that may block times out
// (nothing here sleeps for it); one that must not is kept for the answer.
int pfestat_req_wait(struct pfestat_req *r) {
  if (r->answer != EWOULDBLOCK) return r->answer;
  if (!nowait(r)) return ETIMEDOUT;
  owe(r);
  return EWOULDBLOCK;
}

// The test peer gives the answers it owes; the replies that reached their
// sockets.
int pfe_test_cos_deliver(void) {
  int n = 0;
  while (owed != nullptr) {
    struct pfestat_req *r = owed;
    n += deliver(r);
    release(r);
  }
  return n;
}

int cos_msg_get_capabilities(struct socket *so, uint32_t seq) {
  return pfe_test_cos_caps != nullptr ? pfe_test_cos_caps(so, seq) : 0;
}

void if_pfe_ifd_clear_cos(struct ifd *, void *) { pfe_test_cos_cleared++; }

int cos_fqstats_pfes_alloc(struct pfestat_req **out, uint32_t seq, uint8_t s1, uint8_t s2, uint8_t pfe) {
  struct pfestat_req *r = req_create(RTM_COS_FQSTATS);
  if (r == nullptr) return ENOMEM;
  r->seq = seq;
  r->slots[0] = s1;
  r->slots[1] = s2;
  r->slots[2] = pfe;
  live_fq = r;
  *out = r;
  return 0;
}
int cos_msg_fqstats_get(struct pfestat_req *r) {
  r->sent = true;
  uint64_t *counters = rts_cos_get_fqstats(r->slots[0], r->slots[1], r->slots[2]);
  // No engine at those selectors: nothing to wait for.
  if (counters == nullptr)
    r->answer = 0;
  else
    r->answer = pfe_test_cos_fqstats != nullptr ? pfe_test_cos_fqstats(r->slots[0], r->slots[1], r->slots[2], counters)
                                                : ETIMEDOUT;
  return 0;
}
int cos_re_msg_fqstats_get(struct pfestat_req *) { return 0; }
// As pfestat_req_wait; the later reply goes to the request's creator
// (a request that joined it gets none).
int fqstats_pfes_wait(struct pfestat_req *r) {
  if (r->answer == EWOULDBLOCK) {
    if (!nowait(r)) return ETIMEDOUT;
    if (!r->owed && r->rp == current_rtcb) owe(r);
    return EWOULDBLOCK;
  }
  if (r->answer == 0) cos_fqstats_post_process(r);
  return r->answer;
}
uint32_t pfestat_req_id(const struct pfestat_req *r) { return r->id; }
struct pfestat_req *pfestat_req_lookup(uint32_t id) {
  return live_fq != nullptr && live_fq->id == id ? live_fq : nullptr;
}
int pfestat_req_type(const struct pfestat_req *r) { return r->msgtype; }
void pfestat_req_ref(struct pfestat_req *r) { r->refs++; }
void pfestat_req_unref(struct pfestat_req *r) {
  if (--r->refs == 0) pfestat_req_destroy(r);
}
void pfestat_req_destroy(struct pfestat_req *r) { release(r); }
void cos_fqstats_post_process(struct pfestat_req *r) {
  if (r->q.pq_options & 2) return;
  struct timeval tv;
  getmicrouptime(&tv);
  fqstats_last_update = static_cast<uint32_t>(tv.tv_sec * 10 + tv.tv_usec / 100000);
}
}
