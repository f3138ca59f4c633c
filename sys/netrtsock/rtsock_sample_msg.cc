// Sampling parameter sets through the routing socket: requests go to the
// sampling layer's store, get and get-next answer one set, and every
// change reaches the sockets subscribed to sampling.

#include "netrtsock/rtsock_sample_msg.h"

#include "idl/sample_idl.h"
#include "netpfe/pfe_sample.h"
#include "netrtsock/qrv_caps.h"
#include "netrtsock/rts_listeners.h"
#include "netrtsock/rts_subs.h"
#include "netrtsock/rtsm.h"
#include "netrtsock/rtsock.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"

namespace {

rts_listener_registry<int, struct sample_set *> rts_samp_listeners;

constexpr const char kGlobalInstance[] = "&global_instance";

void append(struct mbuf **list, struct mbuf *m) {
  while (*list != nullptr) list = &(*list)->m_nextpkt;
  *list = m;
}

// Whether the request named its instance: the presence mark of an
// encoded request, or a name at all when the form carries no marks.
bool has_name(const sample_msg *msg, struct rtcb *rp) {
  if (rp != nullptr && rp->rtcb_idlmask != nullptr && rp->rtcb_idlmask->u.ptr != nullptr) {
    const auto *mask = static_cast<const sample_msg_mask *>(rp->rtcb_idlmask->u.ptr);
    return (mask->g1[0] & (1u << 11)) != 0;
  }
  return msg->inst_name[0] != 0;
}

// A zeroed message with its header; NULL without memory.
sample_msg *new_msg(struct mbuf **m, int op, uint32_t seq) {
  auto *msg = static_cast<sample_msg *>(rtsm_mbuf_alloc(m, sizeof(sample_msg), RTSM_F_PKTHDR));
  if (msg == nullptr) {
    if (*m != nullptr) rtsm_mbuf_free(*m);
    *m = nullptr;
    return nullptr;
  }
  memset(msg, 0, sizeof *msg);
  msg->hdr.version = RTS_SAMPLE_VERSION;
  msg->hdr.type = RTM_SAMPLE;
  msg->hdr.op = static_cast<uint8_t>(op);
  msg->hdr.seqno = seq;
  msg->hdr.msglen = rts_sample_mlen();
  msg->hdr.reserved9 = static_cast<uint16_t>(rts_sample_mlen());
  return msg;
}

int kind_reg(int flag, struct rts_list *list) { return rts_samp_register(flag, rts_samp_reporter, list); }

}  // namespace

extern "C" {

uint32_t rts_sample_mlen(void) { return RTS_SAMPLE_MSGLEN; }

int rts_sample_mput(int op, uint32_t seq, uint16_t cls, uint8_t proto, uint16_t inst_id, struct mbuf **list) {
  struct mbuf *m = nullptr;
  sample_msg *msg = new_msg(&m, op, seq);
  if (msg == nullptr) return ENOBUFS;
  msg->sample_class = cls;
  msg->proto = proto;
  msg->inst_id = inst_id;
  get_sample_params(msg);
  append(list, m);
  return 0;
}

int rts_sample_delmput(const struct sample_params *saved, struct mbuf **list) {
  struct mbuf *m = nullptr;
  sample_msg *msg = new_msg(&m, RTM_OP_DELETE, 0);
  if (msg == nullptr) return ENOBUFS;
  if (saved != nullptr) get_sample_params_from_ident(msg, saved);
  append(list, m);
  return 0;
}

uint32_t rts_sample_delmlen(void) { return rts_sample_mlen(); }

int rts_samplemproc(void *body, struct mbuf **answers, struct rtcb *rp) {
  auto *msg = static_cast<sample_msg *>(body);
  const int op = msg->hdr.op;
  if (op != RTM_OP_GETNEXT && msg->sample_class != 1 && msg->sample_class != 2 && msg->sample_class != 5)
    return EINVAL;
  if (qrv_backup_replicated() && op != RTM_OP_GETNEXT && !has_name(msg, rp)) {
    msg->inst_id = 1;
    memset(msg->inst_name, 0, sizeof msg->inst_name);
    memcpy(msg->inst_name, kGlobalInstance, sizeof kGlobalInstance);
  }
  struct rtcb *saved = rtcb_enter(rp, RTM_SAMPLE, static_cast<uint8_t>(op));
  int error = EOPNOTSUPP;
  if (op >= RTM_OP_ADD && op <= RTM_OP_GETNEXT) {
    error = pfe_sample_request(msg);
    if (error == 0 && (op == RTM_OP_GET || op == RTM_OP_GETNEXT))
      error = rts_sample_mput(op, msg->hdr.seqno, msg->sample_class, msg->proto, msg->inst_id, answers);
  }
  rtcb_leave(rp, saved);
  return error;
}

int rts_samp_register(int flag, rts_samp_reporter_t fn, void *arg) { return rts_samp_listeners.reg(flag, fn, arg); }

int rts_samp_report(int op, struct sample_set *s) { return rts_samp_listeners.report(op, s); }

int rts_samp_reporter(void *arg, int op, struct sample_set *s) {
  auto *list = static_cast<struct rts_list *>(arg);
  if (!rts_list_wants(list, 0, RTM_SAMPLE)) return 0;
  struct mbuf *m = nullptr;
  int error = s != nullptr ? rts_sample_mput(op, 0, s->p.sample_class, s->p.proto, s->p.inst_id, &m) : EINVAL;
  if (error != 0) {
    // Subscribers learn from the gap in their sequence that a report was lost.
    rts_bumpseq(list, 0, RTM_SAMPLE);
    return 0;
  }
  return rts_input_idl(m, 0, list, 255, RTS_NO_FILTER, nullptr);
}

void rts_sample_msg_init(void *) {
  rts_samp_listeners = {};
  rts_kind_reg_set(RTS_KIND_SAMPLE, kind_reg);
}

}  // extern "C"

SYSINIT(rts_sample_msg, SI_SUB_RTS_IFSTATE, SI_ORDER_SECOND, rts_sample_msg_init, nullptr);
