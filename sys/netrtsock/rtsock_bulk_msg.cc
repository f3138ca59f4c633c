// Bulk statistics through the routing socket: a get names many logical
// units; with flag bit 0 the results come in the reply, otherwise the
// reply only acknowledges the job and the results follow as a report.

#include "idl/rts_idl.h"
#include "idl/stats_idl.h"
#include "netpfe/bulkstats.h"
#include "netrtsock/rts_listeners.h"
#include "netrtsock/rts_subs.h"
#include "netrtsock/rtsm.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rtsock_bulk.h"
#include "netrtsock/rtsock_svcobj.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

rts_listener_registry<int, struct bulkstats_job *> rts_bulkstats_listeners;

// Rounds up to a multiple of four: 61 becomes 64 & ~3, which is 64, while 60 becomes 63 & ~3,
// which is 60 again.
uint32_t round4(uint32_t n) { return (n + 3) & ~3u; }

bool has_blocks(const struct bulkstats_job *job) { return job->bj_kind >= 1 && job->bj_kind <= 3; }

int kind_reg(int flag, struct rts_list *list) { return rts_bulkstats_register(flag, rts_bulkstats_reporter, list); }

}  // namespace

extern "C" {

// Until the job is done the length is the fixed 60 bytes. Then the data, 20 bytes per result and,
// for kinds 1 to 3, one block per result are added. With 5 data bytes, two results and another
// kind that is 60 + 5 + 40 = 105, rounded to 108.
uint32_t rts_bulkstats_mlen(const struct bulkstats_job *job) {
  if (job->bj_state != BULKSTATS_DONE) return RTS_BULKSTATS_FIXLEN;
  uint32_t len = RTS_BULKSTATS_FIXLEN + job->bj_datalen + RTS_BULKSTATS_ENTRY_LEN * job->bj_nresults;
  if (has_blocks(job)) len += BULKSTATS_BLOCK_LEN * job->bj_nresults;
  return round4(len);
}

// Serves as acknowledgement and as result: a job not yet done yields only kind, flags and cookie,
// and the same cookie comes back with the results. A failed allocation frees m and leaves list
// alone.
int rts_bulkstats_mput(int op, uint32_t seq, const struct bulkstats_job *job, struct mbuf **list) {
  struct mbuf *m = nullptr;
  auto *msg = static_cast<bulkstats_msg *>(rts_svc_idl_new(&m, sizeof(bulkstats_msg), RTS_BULKSTATS_VERSION,
                                                           RTM_BULKSTATS, op, seq, rts_bulkstats_mlen(job),
                                                           RTS_BULKSTATS_FIXLEN));
  if (msg == nullptr) return ENOBUFS;
  msg->kind = job->bj_kind;
  msg->flags = job->bj_flags;
  msg->cookie = job->bj_third;
  if (job->bj_state == BULKSTATS_DONE) {
    if (job->bj_data != nullptr && job->bj_datalen != 0) {
      // The room is rounded up while status_len keeps the true length: 5 bytes of data take 8.
      // Zeroing first keeps the 3 spare bytes from carrying old memory to the reader.
      auto *d = static_cast<uint8_t *>(rtsm_mbuf_alloc(&m, round4(job->bj_datalen), 0));
      if (d == nullptr) {
        rtsm_mbuf_free(m);
        return ENOBUFS;
      }
      memset(d, 0, round4(job->bj_datalen));
      memcpy(d, job->bj_data, job->bj_datalen);
      msg->status = d;
      msg->status_len = job->bj_datalen;
    }
    const uint32_t n = job->bj_results != nullptr ? job->bj_nresults : 0;
    if (n != 0) {
      auto *e = static_cast<subscriber_session_stats *>(rtsm_mbuf_alloc(&m, n * sizeof(subscriber_session_stats), 0));
      if (e == nullptr) {
        rtsm_mbuf_free(m);
        return ENOBUFS;
      }
      memset(e, 0, n * sizeof *e);
      for (uint32_t i = 0; i < n; i++) {
        e[i].session_id = job->bj_results[i].session_id;
        e[i].ifl.idx = job->bj_results[i].ifl;
      }
      msg->entries = e;
      msg->entries_count = n;
      if (job->bj_kind == BULKSTATS_KIND_IFL) {
        // Without bj_stats there are no counters to send, so the count goes back to 0 and the
        // reader is told of no entries.
        if (job->bj_stats == nullptr) {
          msg->entries_count = 0;
        } else {
          // The blocks are taken after the whole entry array, which keeps the entries contiguous;
          // each entry points to its own block.
          for (uint32_t i = 0; i < n; i++) {
            auto *b = static_cast<uint8_t *>(rtsm_mbuf_alloc(&m, BULKSTATS_BLOCK_LEN, 0));
            if (b == nullptr) {
              rtsm_mbuf_free(m);
              return ENOBUFS;
            }
            memcpy(b, job->bj_results[i].block, BULKSTATS_BLOCK_LEN);
            e[i].block = b;
            e[i].block_len = BULKSTATS_BLOCK_LEN;
          }
        }
      }
    }
  }
  rts_svc_idl_append(list, m);
  return 0;
}

// An immediate job ends with this call and lives on the stack; a queued one has to outlive it and
// is allocated. bj_state records how far the job got and decides at the end how it is given back.
int rts_bulkstats_mproc(void *body, struct mbuf **answers, struct rtcb *rp) {
  bulkstats_init();
  auto *msg = static_cast<bulkstats_msg *>(body);
  if (msg->hdr.version >= RTS_BULKSTATS_VERSION && msg->hdr.msglen < RTS_BULKSTATS_FIXLEN) return EMSGSIZE;
  const bool at_once = (msg->flags & BULKSTATS_F_AT_ONCE) != 0;
  struct bulkstats_job local = {};
  struct bulkstats_job *job = &local;
  if (!at_once) {
    job = static_cast<struct bulkstats_job *>(malloc(sizeof(struct bulkstats_job), M_TEMP, M_WAITOK | M_ZERO));
    if (job == nullptr) return ENOMEM;
  }
  job->bj_kind = msg->kind;
  job->bj_flags = msg->flags;
  job->bj_third = msg->cookie;
  job->bj_state = BULKSTATS_NEW;
  if (msg->ifls_count != 0) job->bj_ifls = msg->ifls;
  // The count follows the pointer: a request with a count but no array gets 0, so no null list is
  // walked.
  job->bj_nifls = msg->ifls != nullptr ? msg->ifls_count : 0;

  const int op = msg->hdr.op;
  struct rtcb *saved = rtcb_enter(rp, RTM_BULKSTATS, static_cast<uint8_t>(op));
  int error;
  if (op != RTM_OP_GET) {
    error = EOPNOTSUPP;
  } else if (at_once) {
    // Set before processing, so that even after a failure the cleanup sees a job that was started.
    job->bj_state = BULKSTATS_RUNNING;
    error = bulkstats_process_one_job(job);
  } else {
    error = bulkstats_queue_job(job);
  }
  if (error == 0) {
    if (rts_bulkstats_mput(op, msg->hdr.seqno, job, answers) != 0)
      kern_log(LOG_ERR, "rts_bulkstats_mproc: rts_bulkstats_mput length mismatch");
    // Success is returned as -1, not 0; positive errno values are left for requests that failed,
    // for which no reply is built here.
    error = -1;
  }
  rtcb_leave(rp, saved);
  // The second test keeps the stack job away from free(): an immediate request with a wrong
  // operation is still in state NEW here, but it is not heap memory.
  if (job->bj_state == BULKSTATS_NEW && !at_once) {
    // Refused before it was processed or queued.
    free(job, M_TEMP);
  } else {
    bulkstats_release_info(job);
  }
  return error;
}

int rts_bulkstats_register(int flag, rts_bulkstats_reporter_t fn, void *arg) {
  return rts_bulkstats_listeners.reg(flag, fn, arg);
}

int rts_bulkstats_report(int op, struct bulkstats_job *job) { return rts_bulkstats_listeners.report(op, job); }

int rts_bulkstats_reporter(void *arg, int op, struct bulkstats_job *job) {
  return rts_svc_report_idl(arg, 0, RTM_BULKSTATS, 255, RTS_KIND_BULKSTATS, nullptr, nullptr,
                            [&](struct mbuf **m) { return rts_bulkstats_mput(op, 0, job, m); });
}

void rts_bulkstats_msg_init(void *) {
  // Emptied before the kind is registered, since a subscription that came first would be lost.
  rts_bulkstats_listeners = {};
  rts_kind_reg_set(RTS_KIND_BULKSTATS, kind_reg);
}

}  // extern "C"

SYSINIT(rts_bulkstats_msg, SI_SUB_RTS_IFSTATE, SI_ORDER_SECOND, rts_bulkstats_msg_init, nullptr);
