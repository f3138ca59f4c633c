// Opaque requests of daemons to the forwarding engines of one FPC slot
// (major 30, the daemon's subtype). A request that asks for an answer
// takes one of 32 query slots; the engines' replies are gathered on it
// under a statistics-request tracker and returned to the daemon in one
// routing-socket answer. A slot's generation, kept by its tracker, makes
// late replies to an earlier use of the slot miss the new one.

#include "netpfe/async_opaque.h"

#include "net/if_var.h"
#include "netpfe/if_pfe_stats.h"
#include "netpfe/pfe_handlers.h"
#include "netpfe/pfe_peer.h"
#include "netpfe/pfestat.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rtsock_opaque.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/unaligned.h"

MALLOC_DEFINE(M_ASYNC_OPAQUE_QUERY, "async_opaque_query", "asynchronous opaque queries to forwarding engines");

struct async_opaque_pfe_query *async_opaque_queries;
uint64_t async_opaque_query_gen;

namespace {

constexpr int kAnswerFixed = RTS_ASYNC_OPAQUE_FIXLEN + RTS_OPAQUE_REPLY_SUMMARY;  // 44
constexpr int kRecordHdr = 12;
constexpr int kReplyHdr = 10;  // five u16 before a reply's part
constexpr int kEnginesOnly = 1;
int last_slot = ASYNC_OPAQUE_QUERIES - 1;

// The tracker of a waiting query: the head, and the slot and generation
// of its query.
struct query_req {
  struct pfestat_req head;
  int slot;
  uint32_t gen;
};
struct query_req *qreq(struct pfestat_req *r) { return reinterpret_cast<struct query_req *>(r); }

uint16_t rd16be(const uint8_t *p) { return ntohs(unaligned::rd16(p)); }

struct async_opaque_pfe_query *query_of(struct pfestat_req *r) {
  return async_opaque_query_lookup(qreq(r)->slot, qreq(r)->gen);
}

void cannot_find(const char *fn, struct pfestat_req *r) {
  kern_log(LOG_DEBUG, "%s: Cannot find query corresponding to req=%p, query_index=%d query_gen=%llu\n", fn,
           static_cast<void *>(r), qreq(r)->slot, static_cast<unsigned long long>(qreq(r)->gen));
}

}  // namespace

extern "C" {

struct async_opaque_pfe_query *async_opaque_query_alloc(void) {
  if (async_opaque_queries == nullptr) {
    async_opaque_queries = static_cast<struct async_opaque_pfe_query *>(
        malloc(sizeof(struct async_opaque_pfe_query) * ASYNC_OPAQUE_QUERIES, M_ASYNC_OPAQUE_QUERY, M_NOWAIT | M_ZERO));
    if (async_opaque_queries == nullptr) {
      kern_log(LOG_ALERT, "%s(): MALLOC failed.\n", "async_opaque_query_alloc");
      return nullptr;
    }
  }
  for (int i = 1; i <= ASYNC_OPAQUE_QUERIES; i++) {
    const int s = (last_slot + i) % ASYNC_OPAQUE_QUERIES;
    struct async_opaque_pfe_query *q = &async_opaque_queries[s];
    if (q->aq_inuse) continue;
    memset(q, 0, sizeof *q);
    q->aq_inuse = 1;
    q->aq_index = s;
    q->aq_gen = ++async_opaque_query_gen;
    last_slot = s;
    return q;
  }
  return nullptr;
}

struct async_opaque_pfe_query *async_opaque_query_lookup(int slot, uint32_t gen) {
  if (async_opaque_queries == nullptr || slot < 0 || slot >= ASYNC_OPAQUE_QUERIES) return nullptr;
  struct async_opaque_pfe_query *q = &async_opaque_queries[slot];
  if (!q->aq_inuse || (q->aq_gen >> 32) != 0 || static_cast<uint32_t>(q->aq_gen) != gen) return nullptr;
  return q;
}

void async_opaque_query_free(struct async_opaque_pfe_query *q) {
  if (q == nullptr) return;
  rts_async_opaque_query_free(&q->aq_parts);
  memset(q, 0, sizeof *q);
}

void query_pfestat_postprocess(struct pfestat_req *r, void *) {
  if (r->cflags & PFESTAT_CF_RELAY) return;
  struct async_opaque_pfe_query *q = query_of(r);
  if (q == nullptr) {
    cannot_find("query_pfestat_postprocess", r);
    return;
  }
  kern_log(LOG_DEBUG, "%s: Post process req id=%d relay id=%d cflags = %d\n", "query_pfestat_postprocess", r->id,
           r->relay_id, r->cflags);
  if (r->cb.complete != nullptr) r->cb.complete(r, q);
}

void query_pfestat_complete(struct pfestat_req *r, void *) {
  if (query_of(r) == nullptr) {
    cannot_find("query_pfestat_complete", r);
    return;
  }
  kern_log(LOG_DEBUG, "%s: Completed req id=%d relay id=%d cflags = %d\n", "query_pfestat_complete", r->id,
           r->relay_id, r->cflags);
}

int query_pfestat_req_alloc(struct pfestat_req **out, int type, struct async_opaque_pfe_query *q) {
  *out = nullptr;
  if (type < ASYNC_OPAQUE_TRACKER_TYPE) return EINVAL;
  struct pfestat_info info = {};
  const bool current = pfestat_info_current(&info) == 0;
  info.type = static_cast<uint16_t>(type);
  const struct pfestat_callbacks cb = {nullptr, query_pfestat_postprocess, query_pfestat_complete, nullptr};
  struct pfestat_req *r = pfestat_req_create(sizeof(struct query_req), &info, &cb);
  if (r == nullptr) return ENOMEM;
  qreq(r)->slot = q->aq_index;
  qreq(r)->gen = static_cast<uint32_t>(q->aq_gen);
  if (current && current_rtcb != nullptr && current_rtcb->rtcb_socket != nullptr)
    pfestat_req_track_socket(r, current_rtcb->rtcb_socket);
  *out = r;
  return 0;
}

int query_pfestat_req_wait(struct async_opaque_pfe_query *q, struct pfestat_req *r, struct pfestat_req **place) {
  const bool pending = (r->flags & PFESTAT_STATE_MASK) == PFESTAT_STATE_INPROGRESS ||
                       (r->flags & PFESTAT_STATE_MASK) == PFESTAT_STATE_CREATED;
  if (pending) {
    *place = r;
    pfestat_req_ref(r);
  }
  int e = pfestat_req_wait(r);
  if (e == EAGAIN) return e;
  if (async_opaque_query_lookup(qreq(r)->slot, qreq(r)->gen) != q) {
    cannot_find("query_pfestat_req_wait", r);
    e = ENOENT;
  } else {
    *place = nullptr;
  }
  if (pending) pfestat_req_unref(r);
  return e;
}

int send_pfe_async_opaque_pfe_query_msg(struct mbuf *req, int subtype, void *ifdp, struct pfestat_req *tracker,
                                        const uint8_t *record, uint32_t reclen) {
  static const char kFn[] = "send_pfe_async_opaque_pfe_query_msg";
  auto *ifd = static_cast<ifd_t *>(ifdp);
  kern_log(LOG_DEBUG, "%s: %s #%d\n", kFn, ifd->ifd_name, ifd->ifd_index);
  uint8_t op = 0;
  m_copydata(req, 6, 1, &op);
  if (op != RTM_OP_ADD && op != RTM_OP_GET) return EINVAL;
  const int slot = ifd->ifd_media.ifm_fpc_slot;
  uint64_t mask = 0;
  int error = peer_get_slot_sync_send_ifs_mask(ASYNC_OPAQUE_MSG_TYPE, subtype, slot, kEnginesOnly, &mask,
                                               ifd->ifd_ifstate);
  auto *m = error == 0 ? static_cast<uint8_t *>(peer_build_ipc_slot_multi_msg(
                             ASYNC_OPAQUE_MSG_TYPE, subtype, static_cast<int>(reclen), slot, static_cast<int>(mask)))
                       : nullptr;
  if (m == nullptr) {
    if (error == 0) error = ENOMEM;
    kern_log(LOG_ERR, "%s: PEER_BUILD_IPC_SLOT_SYNC failed %s:%d error %d, msglen %d\n", kFn, ifd->ifd_name,
             ifd->ifd_index, error, static_cast<int>(reclen));
    return error;
  }
  memset(m, 0, (reclen + 3) & ~3u);
  memcpy(m, record, reclen);
  for (int i = 0; i < 5; i++) unaligned::wr16(m + 2 * i, htons(unaligned::rd16(record + 2 * i)));
  error = peer_send_multi(static_cast<uint32_t>(mask), static_cast<uint32_t>(mask >> 32), m);
  (void)peer_flush_multi(static_cast<uint32_t>(mask), static_cast<uint32_t>(mask >> 32));
  if (error != 0) {
    kern_log(LOG_ERR, "%s: error(%d) occured, while sending the msg to pfe\n", kFn, error);
    return error;
  }
  if (tracker != nullptr)
    error = pfestat_req_expect(tracker, ASYNC_OPAQUE_MSG_TYPE, static_cast<uint16_t>(subtype), 0,
                               static_cast<uint32_t>(mask), static_cast<uint32_t>(mask >> 32));
  return error;
}

int async_opaque_query_proc(int type, int subtype, void *ifd, struct mbuf *req, struct mbuf **reply, const void *) {
  static const char kFn[] = "async_opaque_query_proc";
  if (type != RTM_ASYNC_OPAQUE) return EINVAL;
  if (req == nullptr || ifd == nullptr) return EINVAL;
  // The request names its payload record: it lies within the message and
  // holds its 12-byte header and the payload length it announces.
  uint8_t h[RTS_ASYNC_OPAQUE_FIXLEN];
  if (req->m_pkthdr.len < RTS_ASYNC_OPAQUE_FIXLEN) return EMSGSIZE;
  m_copydata(req, 0, RTS_ASYNC_OPAQUE_FIXLEN, h);
  uint32_t seq, paylen;
  uint16_t fixlen, rflags;
  memcpy(&seq, h + 12, 4);
  memcpy(&fixlen, h + 20, 2);
  memcpy(&rflags, h + 24, 2);
  memcpy(&paylen, h + 28, 4);
  if (paylen < kRecordHdr || fixlen + uint64_t{paylen} > static_cast<uint64_t>(req->m_pkthdr.len)) return EMSGSIZE;
  uint8_t head[kRecordHdr];
  m_copydata(req, fixlen, kRecordHdr, head);
  uint16_t plen;
  memcpy(&plen, head + 8, 2);
  const uint32_t reclen = kRecordHdr + uint32_t{plen};
  if (reclen > paylen) return EMSGSIZE;
  auto *record = static_cast<uint8_t *>(malloc(reclen, M_TEMP, M_NOWAIT));
  if (record == nullptr) return ENOBUFS;
  m_copydata(req, fixlen, static_cast<int>(reclen), record);

  const bool answer = rflags & ASYNC_OPAQUE_MSG_ACK_REQD;
  struct async_opaque_pfe_query *q = nullptr;
  struct pfestat_req *tracker = nullptr;
  if (answer) {
    q = async_opaque_query_alloc();
    if (q == nullptr) {
      kern_log(LOG_ERR, "%s: async_opaque query allocation failed\n", kFn);
      free(record, M_TEMP);
      return ENOBUFS;
    }
    q->aq_req = req;
    q->aq_byte = record[10];
    if (int e = query_pfestat_req_alloc(&tracker, ASYNC_OPAQUE_TRACKER_TYPE, q); e != 0) {
      async_opaque_query_free(q);
      kern_log(LOG_ERR, "%s: pfestat query allocation failed\n", kFn);
      free(record, M_TEMP);
      return e;
    }
    q->aq_tracker = tracker;
    const uint16_t id = static_cast<uint16_t>(pfestat_req_id(tracker)), s16 = static_cast<uint16_t>(seq);
    memcpy(record + 2, &id, 2);
    memcpy(record + 6, &s16, 2);
  }
  int error = send_pfe_async_opaque_pfe_query_msg(req, subtype, ifd, tracker, record, reclen);
  free(record, M_TEMP);
  if (error != 0 || !answer) {
    if (tracker != nullptr) pfestat_req_destroy(tracker);
    async_opaque_query_free(q);
    return error;
  }
  // A tracker still waited for goes with the wait's reference; one already
  // finished is released here.
  const uint16_t state = tracker->flags & PFESTAT_STATE_MASK;
  const bool released_by_wait = state == PFESTAT_STATE_INPROGRESS || state == PFESTAT_STATE_CREATED;
  struct pfestat_req *place = nullptr;
  error = query_pfestat_req_wait(q, tracker, &place);
  if (error == 0) {
    const uint32_t want = q->aq_parts.total + kAnswerFixed;
    struct mbuf *m = rts_getbuf(static_cast<int>(want), req, M_NOWAIT);
    if (m == nullptr) {
      kern_log(LOG_ERR, "%s: couldn't allocate memory for reply\n", kFn);
      error = ENOBUFS;
    } else {
      // The answer is built flat, then laid over the chain.
      auto *buf = static_cast<uint8_t *>(malloc(want, M_TEMP, M_NOWAIT));
      if (buf == nullptr) {
        kern_log(LOG_ERR, "%s: couldn't allocate memory for reply\n", kFn);
        error = ENOBUFS;
      } else {
        uint8_t op = h[6];
        const uint32_t got = rts_async_opaque_reply_list_mput(op, seq, subtype, &q->aq_parts, buf);
        if (got != want) panic("%s(): length mismatch, expected %u, received %u", kFn, want, got);
        const uint16_t total = static_cast<uint16_t>(want);
        memcpy(buf + RTS_ASYNC_OPAQUE_FIXLEN + 8, &total, 2);
        buf[RTS_ASYNC_OPAQUE_FIXLEN + 10] = q->aq_byte;
        m_copyback(m, 0, static_cast<int>(want), buf);
        free(buf, M_TEMP);
        m->m_flags |= M_EOR;
        *reply = m;
        error = -1;
      }
    }
  } else if (error != ENOENT && error != EAGAIN) {
    kern_log(LOG_DEBUG, "%s: timed out, error %d\n", kFn, error);
  }
  if (error != EAGAIN && !released_by_wait) pfestat_req_destroy(tracker);
  async_opaque_query_free(q);
  return error;
}

int async_opaque_pfe_msg_reply_handler(struct ipc_msg_hdr *msg, int index) {
  static const char kFn[] = "async_opaque_pfe_msg_reply_handler";
  // A reply holds its five fields; its part is the rest of the message.
  if (msg->length < kReplyHdr) {
    kern_log(LOG_ERR, "%s: short reply (%u bytes)\n", kFn, msg->length);
    return EINVAL;
  }
  auto *p = reinterpret_cast<uint8_t *>(msg + 1);
  struct pfestat_req *r = nullptr;
  if (if_pfestat_ntoh_get_and_relay(p + 2, p + 4, index, msg, &r) != 0 || r == nullptr ||
      r->cb.postprocess != query_pfestat_postprocess) {
    kern_log(LOG_DEBUG, "%s: Could not get req for id=%d idx=%d\n", kFn, rd16be(p + 2), index);
    return 0;
  }
  uint16_t f[5];
  for (int i = 0; i < 5; i++) f[i] = rd16be(p + 2 * i);
  kern_log(LOG_DEBUG, "%s: reply for req id=%d idx=%d\n", kFn, f[1], index);
  if ((r->flags & PFESTAT_STATE_MASK) != PFESTAT_STATE_ABORTED) {
    struct async_opaque_pfe_query *q = query_of(r);
    if (q == nullptr) {
      cannot_find(kFn, r);
      return ENOENT;
    }
    // The part travels as its kind byte and its bytes.
    const uint32_t n = msg->length - kReplyHdr;
    p[kReplyHdr - 1] = static_cast<uint8_t>(f[4]);
    rts_async_opaque_pfe_msg_reply(&q->aq_parts, p + kReplyHdr - 1, n);
  }
  (void)pfestat_req_receive(r, 0, msg, static_cast<uint32_t>(index));
  return 0;
}

}  // extern "C"
