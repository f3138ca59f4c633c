// The routing-socket statistics request: switches a socket's message
// accounting on and off, reads one (outcome, message type) row of it and
// clears it, for the calling socket or, for the superuser, for every
// socket a given process created.


#include "netrtsock/rtsock.h"
#include "netrtsock/rtsock_var.h"
#include "sys/libkern.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/ucred.h"

namespace {

// The request and answer (host byte order); the row follows.
struct rtstats_msg {
  uint32_t rtm_magic;
  uint8_t rtm_version;
  uint8_t rtm_type;
  uint8_t rtm_op;
  uint8_t rtm_flags;
  uint32_t rtm_len;
  uint32_t rtm_seq;
  uint32_t rtm_sender;
  uint16_t rtm_fixlen;
  uint8_t outcome;
  uint8_t msgtype;
  uint16_t arealen;
  uint8_t pad26;
  uint8_t pad27;
  uint32_t pid;
};
static_assert(sizeof(rtstats_msg) == 32);

constexpr int kRowLen = RTM_N_OPS * sizeof(struct rts_stat_rec);
static_assert(kRowLen == 400);
constexpr int kAnswerLen = sizeof(rtstats_msg) + kRowLen;

rts_stats_t *stats_new() {
  return static_cast<rts_stats_t *>(malloc(sizeof(rts_stats_t), M_IFSTAT, M_WAITOK | M_ZERO));
}

void stats_free(struct rtcb *rp) {
  free(rp->rtcb_stats, M_IFSTAT);
  rp->rtcb_stats = nullptr;
}

const struct rts_stat_rec *row_of(const struct rtcb *rp, int outcome, int type) {
  return &(*rp->rtcb_stats)[outcome][type][0];
}

template <typename F>
int each_matching(pid_t pid, F f) {
  int counted = 0;
  for (struct rtcb *rp = rtcb_list_t::of(routecb_list).first(); rp != nullptr; rp = rtcb_list_t::next(rp))
    if (rp->rtcb_pid == pid && f(rp)) counted++;
  return counted;
}

// Step 5 for the calling socket.
int own_socket(struct rtcb *rp, const rtstats_msg &q, const struct rts_stat_rec **row) {
  switch (q.rtm_op) {
    case RTM_OP_ADD:
      if (rp->rtcb_stats != nullptr) return EALREADY;
      rp->rtcb_stats = stats_new();
      return 0;
    case RTM_OP_DELETE:
      if (rp->rtcb_stats == nullptr) return ENOENT;
      stats_free(rp);
      return 0;
    case RTM_OP_GET:
      if (q.outcome >= RTS_STAT_OUTCOMES || q.msgtype >= RTM_N_TYPES) return EINVAL;
      if (rp->rtcb_stats == nullptr) return ENOENT;
      *row = row_of(rp, q.outcome, q.msgtype);
      return 0;
    case RTM_OP_CLEAR:
      if (rp->rtcb_stats == nullptr) return ENOENT;
      memset(rp->rtcb_stats, 0, sizeof(rts_stats_t));
      return 0;
    default:
      return EOPNOTSUPP;
  }
}

// Step 5 for every socket of a process; the sum of a get goes to `sum`.
int process_sockets(const rtstats_msg &q, struct rts_stat_rec *sum) {
  const pid_t pid = static_cast<pid_t>(q.pid);
  int counted = 0;
  switch (q.rtm_op) {
    case RTM_OP_ADD: {
      bool had = false;
      counted = each_matching(pid, [&](struct rtcb *rp) {
        if (rp->rtcb_stats != nullptr) {
          had = true;
          return false;
        }
        rp->rtcb_stats = stats_new();
        return true;
      });
      if (counted == 0 && had) return EALREADY;
      break;
    }
    case RTM_OP_DELETE:
      counted = each_matching(pid, [](struct rtcb *rp) {
        if (rp->rtcb_stats == nullptr) return false;
        stats_free(rp);
        return true;
      });
      break;
    case RTM_OP_GET:
      if (q.outcome >= RTS_STAT_OUTCOMES || q.msgtype >= RTM_N_TYPES) return EINVAL;
      counted = each_matching(pid, [&](struct rtcb *rp) {
        if (rp->rtcb_stats == nullptr) return false;
        add_stats(row_of(rp, q.outcome, q.msgtype), sum);
        return true;
      });
      break;
    case RTM_OP_CLEAR:
      counted = each_matching(pid, [](struct rtcb *rp) {
        if (rp->rtcb_stats == nullptr) return false;
        memset(rp->rtcb_stats, 0, sizeof(rts_stats_t));
        return true;
      });
      break;
    default:
      return EOPNOTSUPP;
  }
  return counted == 0 ? ENOENT : 0;
}

}  // namespace

extern "C" void add_stats(const void *srcp, void *dstp) {
  const auto *src = static_cast<const struct rts_stat_rec *>(srcp);
  auto *dst = static_cast<struct rts_stat_rec *>(dstp);
  for (int i = 0; i < RTM_N_OPS; i++) {
    if (src[i].rs_max_sent > dst[i].rs_max_sent) dst[i].rs_max_sent = src[i].rs_max_sent;
    if (src[i].rs_max_rcvd > dst[i].rs_max_rcvd) dst[i].rs_max_rcvd = src[i].rs_max_rcvd;
    dst[i].rs_msgs_sent += src[i].rs_msgs_sent;
    dst[i].rs_reqs_rcvd += src[i].rs_reqs_rcvd;
    dst[i].rs_bytes_sent += src[i].rs_bytes_sent;
    dst[i].rs_bytes_rcvd += src[i].rs_bytes_rcvd;
  }
}

extern "C" int rts_rtssmput(int op, uint32_t seq, const void *row, int outcome, int type, uint8_t *buf) {
  rtstats_msg a = {};
  a.rtm_version = 97;
  a.rtm_type = 26;
  a.rtm_op = static_cast<uint8_t>(op);
  a.rtm_len = kAnswerLen;
  a.rtm_seq = seq;
  a.rtm_fixlen = sizeof(rtstats_msg);
  a.outcome = static_cast<uint8_t>(outcome);
  a.msgtype = static_cast<uint8_t>(type);
  a.arealen = kRowLen;
  memcpy(buf, &a, sizeof a);
  memcpy(buf + sizeof a, row, kRowLen);
  return kAnswerLen;
}

extern "C" int rts_rtstatsmproc(struct mbuf *req, struct mbuf **reply, struct rtcb *rp) {
  rtstats_msg q = {};
  const uint32_t have = static_cast<uint32_t>(req->m_pkthdr.len);
  m_copydata(req, 0, static_cast<int>(have < sizeof q ? have : sizeof q), &q);
  if ((q.rtm_version > 96 && q.rtm_len < 32) || q.rtm_len < q.rtm_fixlen) return EMSGSIZE;
  if ((q.rtm_version > 96 && q.rtm_fixlen < 32) || q.rtm_fixlen < 24) return EINVAL;
  if (q.pid != 0 && (curthread == nullptr || curthread->td_ucred == nullptr || curthread->td_ucred->cr_uid != 0))
    return EPERM;
  if (q.rtm_len < q.rtm_fixlen + ((q.arealen + 3u) & ~3u)) return EMSGSIZE;

  struct rtcb *saved = rtcb_enter(rp, q.rtm_type, q.rtm_op);
  const struct rts_stat_rec *row = nullptr;
  struct rts_stat_rec sum[RTM_N_OPS] = {};
  int error;
  if (q.pid == 0) {
    error = own_socket(rp, q, &row);
  } else {
    error = process_sockets(q, sum);
    row = sum;
  }
  if (error == 0 && q.rtm_op == RTM_OP_GET) {
    struct mbuf *m = rts_getbuf(kAnswerLen, *reply, M_NOWAIT);
    if (m == nullptr) {
      error = ENOBUFS;
    } else {
      if (rts_rtssmput(RTM_OP_GET, q.rtm_seq, row, q.outcome, q.msgtype, mtod(m, uint8_t *)) != kAnswerLen)
        panic("rts_rtssmput length mismatch");
      *reply = m;
      error = -1;
    }
  }
  rtcb_leave(rp, saved);
  return error;
}
