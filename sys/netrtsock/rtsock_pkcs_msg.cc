// PKCS offload: a daemon's type-42 request is checked and handed whole to
// the IPsec layer, which starts the hardware and returns at once; the
// hardware's answer later reaches every socket subscribed to PKCS replies
// as a type-45 message, its values turned back into the daemon's byte
// order. The kernel keeps no state between the two.

#include "netrtsock/rtsock_pkcs_msg.h"

#include "netinet/ipsec_pkcs.h"
#include "netrtsock/rts_listeners.h"
#include "netrtsock/rts_subs.h"
#include "netrtsock/rtsock_svcobj.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

rts_listener_registry<int, uint32_t, uint8_t *> pkcs_listeners;

constexpr uint32_t round4(uint32_t n) { return (n + 3) & ~3u; }

void reverse(uint8_t *p, uint32_t n) {
  for (uint32_t i = 0, j = n; i + 1 < j; i++, j--) {
    uint8_t t = p[i];
    p[i] = p[j - 1];
    p[j - 1] = t;
  }
}

// A value of `bits` bits at `off` of the answer, reversed in place; false
// when it would reach past the answer.
bool take_value(uint8_t *answer, uint32_t off, uint32_t bits, struct pkcs_reply_desc *d, int blk) {
  const uint32_t n = bits / 8;
  if (n == 0) return true;
  if (off + n > PKCS_ANSWER_LEN) return false;
  reverse(answer + off, n);
  d->blk[blk].ptr = answer + off;
  d->blk[blk].len = n;
  return true;
}

void req_log(int line, const struct rts_hdr_legacy *h, uint32_t len) {
  kern_log(LOG_ERR, "%s(%d): %d, %d, %d\n", "rts_pkcsreqmproc", line, h->rtm_version, static_cast<int>(len),
           h->rtm_fixlen);
}

int pkcs_kind_reg(int flag, struct rts_list *list) {
  return rts_pkcsreplyregister(flag, rts_pkcsreplyreporter, list);
}

}  // namespace

extern "C" int rts_pkcsreqmproc(struct mbuf *m, struct mbuf **reply, struct rtcb *rp) {
  *reply = nullptr;
  auto *h = mtod(m, struct rts_hdr_legacy *);
  const uint32_t len = h->rtm_len;
  const bool current = h->rtm_version >= PKCS_VERSION;
  if ((current && len < PKCS_FIXLEN) || len < h->rtm_fixlen) {
    req_log(1040, h, len);
    return EMSGSIZE;
  }
  if ((current && h->rtm_fixlen < PKCS_FIXLEN) || h->rtm_fixlen < RTS_HDR_LEN) {
    req_log(1048, h, len);
    return EINVAL;
  }
  if (h->rtm_op == 8 || h->rtm_op == 9) return EOPNOTSUPP;
  // A request sets the engine to work with the system's keys whatever op it
  // names, so a read op does not let an ordinary user's socket submit one.
  if ((rp->rtcb_flags & RTCB_F_PRIV) == 0) return EPERM;

  // The block lengths; an older request may end before them.
  uint8_t fixed[PKCS_FIXLEN] = {};
  m_copydata(m, 0, static_cast<int>(len < PKCS_FIXLEN ? len : PKCS_FIXLEN), fixed);
  uint64_t need = h->rtm_fixlen;
  for (int i = 0; i < PKCS_REQ_BLOCKS; i++) need += round4(rts_svc_get<uint16_t>(fixed, 40 + 2 * i));
  if (len < need) {
    req_log(1070, h, len);
    return EMSGSIZE;
  }

  struct rtcb *saved = rtcb_enter(rp, RTM_PKCS_REQ, h->rtm_op);
  const int error = ipsec_pkcs_request(m);
  rtcb_leave(rp, saved);
  return error;
}

extern "C" int rts_pkcsreplyregister(int flag, rts_pkcs_reporter_t fn, void *arg) {
  return pkcs_listeners.reg(flag, fn, arg);
}

extern "C" int rts_pkcsreply_listener_count(void) { return pkcs_listeners.count; }

extern "C" int rts_pkcsreplyreport(int op, uint32_t optype, uint8_t *answer) {
  if (op != RTM_OP_ADD) return 0;
  return pkcs_listeners.report(op, optype, answer);
}

extern "C" uint32_t rts_pkcsreplymlen(uint32_t optype, uint8_t *answer, struct pkcs_reply_desc *d) {
  if (answer == nullptr || d == nullptr) return 0;
  d->id = rts_svc_get<uint32_t>(answer, PKCS_ANS_ID);
  d->optype = optype;
  d->status = rts_svc_get<uint32_t>(answer, PKCS_ANS_STATUS);
  const uint32_t st = d->status;
  bool ok = true;
  switch (optype) {
    case PKCS_RSA_SIGN:
      if (st != 0)
        kern_log(LOG_ERR, "RSA Sign operation failed in hardware with error %d\n", static_cast<int>(st));
      else
        ok = take_value(answer, PKCS_ANS_DATA + 4, rts_svc_get<uint32_t>(answer, PKCS_ANS_DATA), d, 11);
      break;
    case PKCS_RSA_VERIFY:
    case PKCS_DSA_VERIFY:
      d->result = rts_svc_get<uint32_t>(answer, PKCS_ANS_DATA);
      if (st != 0)
        kern_log(LOG_ERR, "%s Verify operation failed in hardware with error %d\n",
                 optype == PKCS_RSA_VERIFY ? "RSA" : "DSA", static_cast<int>(st));
      break;
    case PKCS_DSA_SIGN:
      if (st != 0) {
        kern_log(LOG_ERR, "DSA Sign operation failed in hardware with error %d\n", static_cast<int>(st));
        break;
      }
      reverse(answer + PKCS_ANS_DATA, 20);
      reverse(answer + PKCS_ANS_DATA + 20, 20);
      d->blk[11].ptr = answer + PKCS_ANS_DATA;
      d->blk[11].len = 40;
      break;
    case PKCS_DH_GENERATE:
      if (st != 0) {
        kern_log(LOG_ERR, "DH Generation operation failed in hardware with error %d\n", static_cast<int>(st));
        break;
      }
      // The first value sits between the bit counts and the second value.
      if (rts_svc_get<uint16_t>(answer, PKCS_ANS_DATA) / 8 > PKCS_ANS_DH_SECOND - 16) ok = false;
      ok = ok && take_value(answer, 16, rts_svc_get<uint16_t>(answer, PKCS_ANS_DATA), d, 8) &&
           take_value(answer, PKCS_ANS_DH_SECOND, rts_svc_get<uint16_t>(answer, PKCS_ANS_DATA + 2), d, 9);
      break;
    case PKCS_DH_COMPUTE:
      if (st != 0)
        kern_log(LOG_ERR, "DH Computation operation failed in hardware with error %d\n", static_cast<int>(st));
      else
        ok = take_value(answer, PKCS_ANS_VALUE, rts_svc_get<uint16_t>(answer, PKCS_ANS_DATA), d, 11);
      break;
    default:
      kern_log(LOG_ERR, "%s(%d): Unsupported crypto operation %d\n", "rts_pkcsreplymlen", 372,
               static_cast<int>(optype));
      break;
  }
  // A value claiming more than the answer holds is not sent.
  if (!ok) return 0;
  uint32_t len = PKCS_FIXLEN;
  for (const auto &b : d->blk) len += round4(b.len);
  return len;
}

extern "C" uint32_t rts_pkcsreplymput(int op, uint32_t optype, const struct pkcs_reply_desc *d, uint8_t *b) {
  memset(b, 0, PKCS_FIXLEN);
  uint32_t off = PKCS_FIXLEN;
  rts_svc_set<uint32_t>(b, 24, d->id);
  rts_svc_set<uint32_t>(b, 28, optype);
  rts_svc_set<uint32_t>(b, 32, d->status);
  rts_svc_set<uint32_t>(b, 36, d->result);
  for (int i = 0; i < PKCS_REPLY_BLOCKS; i++) {
    const uint32_t n = d->blk[i].len;
    rts_svc_set<uint16_t>(b, 40 + 2 * i, static_cast<uint16_t>(n));
    if (n == 0) continue;
    memset(b + off + round4(n) - 4, 0, 4);
    memcpy(b + off, d->blk[i].ptr, n);
    off += round4(n);
  }
  rts_svc_hdr(b, PKCS_VERSION, RTM_PKCS_REPLY, op, 0, off, PKCS_FIXLEN);
  kern_log(LOG_INFO, "Dumping PKCS reply\n");
  pkcs_dump_cmd_brief(b, off);
  return off;
}

extern "C" int rts_pkcsreplyreporter(void *arg, int op, uint32_t optype, uint8_t *answer) {
  auto *list = static_cast<struct rts_list *>(arg);
  struct pkcs_reply_desc d = {};
  const uint32_t len = rts_pkcsreplymlen(optype, answer, &d);
  if (len == 0) {
    rts_bumpseq(list, 0, RTM_PKCS_REPLY);
    return 0;
  }
  return rts_svc_report(list, RTM_PKCS_REPLY, len, "rts_pkcsreplymreporter",
                        [&](uint8_t *b) { return rts_pkcsreplymput(op, optype, &d, b); });
}

extern "C" void rts_pkcs_msg_init(void *) {
  pkcs_listeners = {};
  rts_kind_reg_set(RTS_KIND_PKCS, pkcs_kind_reg);
}
SYSINIT(rts_pkcs_msg, SI_SUB_RTS_IFSTATE, SI_ORDER_SECOND, rts_pkcs_msg_init, nullptr);
