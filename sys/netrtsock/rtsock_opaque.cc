// Asynchronous opaque messages. A daemon's type-79 request names a device
// by the first u16 of its payload and either hands the payload to a
// kernel driver's subtype handler or starts a query towards the
// forwarding engines, whose answers come back later as one reply-list
// message. Events from the engines and drivers go to the sockets
// subscribed to kind 35. The statistics listeners (kind 41) and the
// platform-event stubs (type 80) live here too.

#include "netrtsock/rtsock_opaque.h"

#include "net/if_var.h"
#include "netpfe/pfe_peer.h"
#include "netrtsock/rts_subs.h"
#include "netrtsock/rtsock.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/syslog.h"
#include "sys/systm.h"

int rts_async_opaque_listeners;
int rts_stats_listeners;

namespace {

constexpr int kMaxListeners = 8;

template <typename Fn>
struct registry {
  struct slot {
    Fn fn;
    void *arg;
  } slots[kMaxListeners];
  int *count;

  int reg(int flag, Fn fn, void *arg) {
    if (flag == 0) {
      if (*count >= kMaxListeners) return 0;
      slots[(*count)++] = {fn, arg};
      return 1;
    }
    for (int i = 0; i < *count; i++)
      if (slots[i].fn == fn && slots[i].arg == arg) {
        for (int j = i + 1; j < *count; j++) slots[j - 1] = slots[j];
        slots[--*count] = {};
        return 1;
      }
    return 0;
  }
};

registry<rts_async_opaque_reporter_t> rts_async_opaque_reporters = {{}, &rts_async_opaque_listeners};
registry<rts_stats_reporter_t> rts_stats_reporters = {{}, &rts_stats_listeners};
async_opaque_handler_t async_opaque_kernel_handle[RTS_ASYNC_OPAQUE_NTYPES];

const char *const kOpNames[] = {"none", "add", "change", "delete", "get",
                                "getnext", "clear", "deleteall", "addget", "changeget"};
const char *op_name(unsigned op) { return op <= 9 ? kOpNames[op] : "unknown"; }

uint32_t round4(uint32_t n) { return (n + 3) & ~3u; }

void put_header(uint8_t *b, int op, uint32_t seq, int subtype, uint32_t paylen, uint32_t total) {
  memset(b, 0, RTS_ASYNC_OPAQUE_FIXLEN);
  b[4] = RTS_ASYNC_OPAQUE_VERSION;
  b[5] = RTM_ASYNC_OPAQUE;
  b[6] = static_cast<uint8_t>(op);
  memcpy(b + 8, &total, 4);
  memcpy(b + 12, &seq, 4);
  uint16_t fixlen = RTS_ASYNC_OPAQUE_FIXLEN;
  memcpy(b + 20, &fixlen, 2);
  b[23] = static_cast<uint8_t>(subtype);
  memcpy(b + 28, &paylen, 4);
}

int opaque_reg(int flag, struct rts_list *list) {
  return rts_async_opaque_register(flag, rts_async_opaque_reporter, list) ? 0 : ENOSPC;
}

}  // namespace

void rts_async_opaque_init(void *) { rts_kind_reg_set(RTS_ASYNC_OPAQUE_KIND, opaque_reg); }
SYSINIT(rts_async_opaque, SI_SUB_RTS_IFSTATE, SI_ORDER_SECOND, rts_async_opaque_init, nullptr);

// ---- kernel subtype handlers ----

int rts_async_opaque_kernel_handler_register(unsigned subtype, async_opaque_handler_t fn) {
  if (subtype >= RTS_ASYNC_OPAQUE_NTYPES) {
    kern_log(LOG_ERR, "Async Opaque register: error, Unknown async opaque type %u\n", subtype);
    return -1;
  }
  async_opaque_kernel_handle[subtype] = fn;
  return 0;
}

void rts_async_opaque_kernel_handler(unsigned subtype, const uint8_t *payload, uint32_t len) {
  if (subtype >= RTS_ASYNC_OPAQUE_NTYPES) {
    kern_log(LOG_ERR, "Async Opaque kernel handler: error, Unknown async opaque type %u\n", subtype);
    return;
  }
  if (async_opaque_kernel_handle[subtype] == nullptr) {
    kern_log(LOG_ERR, "Async Opaque: error async_opaque_type=%u, no handler\n", subtype);
    return;
  }
  async_opaque_kernel_handle[subtype](payload, len);
}

// ---- messages ----

uint32_t rts_async_opaque_mlen(int, uint32_t len) { return RTS_ASYNC_OPAQUE_FIXLEN + round4(len); }

uint32_t rts_async_opaque_mput(int op, uint32_t seq, int subtype, const void *payload, uint32_t len, void *buf) {
  auto *b = static_cast<uint8_t *>(buf);
  uint32_t total = rts_async_opaque_mlen(op, len);
  put_header(b, op, seq, subtype, len, total);
  if (len != 0) memcpy(b + RTS_ASYNC_OPAQUE_FIXLEN, payload, len);
  memset(b + RTS_ASYNC_OPAQUE_FIXLEN + len, 0, total - RTS_ASYNC_OPAQUE_FIXLEN - len);
  return total;
}

uint32_t rts_async_opaque_reply_list_mlen(const struct async_opaque_query *q) {
  return RTS_ASYNC_OPAQUE_FIXLEN + RTS_OPAQUE_REPLY_SUMMARY + q->total;
}

uint32_t rts_async_opaque_reply_list_mput(int op, uint32_t seq, int subtype, const struct async_opaque_query *q,
                                          void *buf) {
  auto *b = static_cast<uint8_t *>(buf);
  uint32_t total = rts_async_opaque_reply_list_mlen(q), paylen = RTS_OPAQUE_REPLY_SUMMARY;
  uint8_t status = 0;
  for (const async_opaque_reply *r = q->replies; r != nullptr; r = r->next) {
    paylen += r->len;
    if (r->status == 2) status = 2;
    else if (r->status == 1 && status == 0) status = 1;
  }
  put_header(b, op, seq, subtype, paylen, total);
  uint8_t *p = b + RTS_ASYNC_OPAQUE_FIXLEN;
  memset(p, 0, RTS_OPAQUE_REPLY_SUMMARY);
  p[11] = status;
  p += RTS_OPAQUE_REPLY_SUMMARY;
  for (const async_opaque_reply *r = q->replies; r != nullptr; r = r->next) {
    memcpy(p, r->data, r->len);
    memset(p + r->len, 0, round4(r->len) - r->len);
    p += round4(r->len);
  }
  return total;
}

void rts_async_opaque_pfe_msg_reply(struct async_opaque_query *q, const uint8_t *msg, uint32_t len) {
  auto *r = static_cast<async_opaque_reply *>(malloc(sizeof(async_opaque_reply) + len, M_TEMP, M_NOWAIT));
  if (r == nullptr) {
    kern_log(LOG_ERR, "%s: couldn't allocate memory for reply\n", "rts_async_opaque_pfe_msg_reply");
    return;
  }
  r->buf = r;
  r->status = msg[0];
  r->len = len;
  memcpy(r->data, msg + 1, len);
  r->next = q->replies;
  q->replies = r;
  q->total += round4(len);
}

void rts_async_opaque_query_free(struct async_opaque_query *q) {
  while (async_opaque_reply *r = q->replies) {
    q->replies = r->next;
    free(r->buf, M_TEMP);
  }
  q->total = 0;
}

// ---- events towards sockets ----

int rts_async_opaque_register(int flag, rts_async_opaque_reporter_t fn, void *arg) {
  return rts_async_opaque_reporters.reg(flag, fn, arg);
}

void rts_async_opaque_report(int op, int subtype, const void *payload, uint32_t len) {
  if (op != RTM_OP_ADD) return;
  for (int i = 0; i < rts_async_opaque_listeners; i++)
    rts_async_opaque_reporters.slots[i].fn(rts_async_opaque_reporters.slots[i].arg, op, subtype, payload, len);
}

void rts_async_opaque_reporter(void *arg, int op, int subtype, const void *payload, uint32_t len) {
  auto *list = static_cast<struct rts_list *>(arg);
  if (!rts_list_wants(list, 0, RTM_ASYNC_OPAQUE)) {
    kern_log(LOG_ERR, "%s: ignored message\n", "rts_async_opaque_reporter");
    return;
  }
  uint32_t want = rts_async_opaque_mlen(op, len);
  struct mbuf *m = rts_getbuf(static_cast<int>(want), nullptr, M_NOWAIT);
  if (m == nullptr) {
    kern_log(LOG_ERR, "%s: no memory\n", "rts_async_opaque_reporter");
    rts_bumpseq(list, 0, RTM_ASYNC_OPAQUE);
    return;
  }
  if (rts_async_opaque_mput(op, 0, subtype, payload, len, mtod(m, void *)) != want)
    panic("%s length mismatch", "rts_async_opaque_reporter");
  (void)rts_input(m, 0, list, 255, RTS_ASYNC_OPAQUE_KIND, const_cast<void *>(payload));
}

// ---- requests ----

int rts_async_opaqueproc(struct mbuf *req, struct mbuf **reply, struct rtcb *rp) {
  uint8_t h[RTS_ASYNC_OPAQUE_FIXLEN] = {};
  int chain = req->m_pkthdr.len;
  if (chain < RTS_HDR_LEN) return EMSGSIZE;
  m_copydata(req, 0, chain < RTS_ASYNC_OPAQUE_FIXLEN ? chain : RTS_ASYNC_OPAQUE_FIXLEN, h);
  const uint8_t version = h[4], op = h[6];
  uint32_t len, paylen;
  uint16_t fixlen, rflags;
  memcpy(&len, h + 8, 4);
  memcpy(&fixlen, h + 20, 2);
  memcpy(&rflags, h + 24, 2);
  memcpy(&paylen, h + 28, 4);
  const uint8_t subtype = h[23];
  if ((version >= 96 && len < RTS_ASYNC_OPAQUE_FIXLEN) || len < fixlen) return EMSGSIZE;
  if (fixlen < (version >= 96 ? RTS_ASYNC_OPAQUE_FIXLEN : RTS_HDR_LEN)) return EINVAL;
  // The payload must lie inside the message, and without one there is no
  // device to name.
  if (paylen == 0) return EINVAL;
  if (paylen > len - fixlen || round4(paylen) > len - fixlen || static_cast<uint32_t>(chain) < len) return EMSGSIZE;
  uint16_t devidx;
  m_copydata(req, fixlen, 2 <= paylen ? 2 : 1, &devidx);
  if (paylen < 2) devidx &= 0xff;
  if ((rflags & ASYNC_OPAQUE_MSG_NONBLOCK) && (rflags & ASYNC_OPAQUE_MSG_ACK_REQD)) {
    kern_log(LOG_ERR,
             "%s(): op %s IFLINDEX %d, setting ASYNC_OPAQUE_MSG_ACK_REQD is not supported for a non-blocking socket \n",
             "rts_async_opaqueproc", op_name(op), devidx);
    return EAGAIN;
  }
  struct rtcb *saved = rtcb_enter(rp, RTM_ASYNC_OPAQUE, op);
  int error = 0;
  ifd_t *ifd = ifd_lookup_index(devidx);
  if (ifd == nullptr) {
    kern_log(LOG_DEBUG, "%s(): op %s IFLINDEX %d IFD not found\n", "rts_async_opaqueproc", op_name(op), devidx);
    error = ENOENT;
  } else if (op != RTM_OP_ADD && op != RTM_OP_GET) {
    error = EOPNOTSUPP;
  } else if (subtype == 10) {
    auto *payload = static_cast<uint8_t *>(malloc(paylen, M_TEMP, M_NOWAIT));
    if (payload == nullptr) {
      error = ENOBUFS;
    } else {
      m_copydata(req, fixlen, static_cast<int>(paylen), payload);
      rts_async_opaque_kernel_handler(subtype, payload, paylen);
      free(payload, M_TEMP);
    }
  } else if (subtype == 5 || subtype == 11) {
    error = async_opaque_query_proc(RTM_ASYNC_OPAQUE, subtype, ifd, req, reply, h);
  } else {
    kern_log(LOG_ERR, "%s: unknown subtype=%u\n", "rts_async_opaqueproc", subtype);
    error = EOPNOTSUPP;
  }
  rtcb_leave(rp, saved);
  return error;
}

// ---- statistics listeners ----

int rts_stats_register(int flag, rts_stats_reporter_t fn, void *arg) { return rts_stats_reporters.reg(flag, fn, arg); }

int rts_stats_report(int op, int what, void *ifl, int extra) {
  int result = 0;
  for (int i = 0; i < rts_stats_listeners; i++)
    result = rts_stats_reporters.slots[i].fn(rts_stats_reporters.slots[i].arg, op, what, ifl, extra);
  return result;
}

// ---- platform events: a family this kernel does not carry ----

int rts_plevmproc(struct mbuf *, struct mbuf **, struct rtcb *) { return EOPNOTSUPP; }
int rts_plevregister(int, void *, void *) { return 1; }
void rts_plevreporter(void *, int, void *) {}
void rts_plevreport(int, void *) {}
int rts_plevsetevents(struct rtcb *) { return EOPNOTSUPP; }
