// Spanning-tree forwarding state through the routing socket: the daemon
// adds, changes, deletes and reads index entries of the spanning-tree
// layer; every change reaches the sockets subscribed to spanning tree.

#include "idl/l2_idl.h"
#include "idl/rts_idl.h"
#include "netrtsock/rts_listeners.h"
#include "netrtsock/rts_subs.h"
#include "netrtsock/rtsm.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rtsock_stp.h"
#include "netrtsock/rtsock_svcobj.h"
#include "netvpls/stp_idx.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

rts_listener_registry<int, struct stp_entry *> rts_stp_listeners;

constexpr int kOpAddAndGet = 8;

struct stp_ifr ifr_of(const stp_if_inst &in) {
  struct stp_ifr r = {};
  memcpy(r.name, in.name, sizeof r.name);
  r.instance = in.instance;
  r.attr = in.is_ifl;
  return r;
}

struct stp_params params_of(const stp_msg &m) {
  struct stp_params p = {};
  p.state = m.state;
  p.action = m.action;
  p.epoch = m.byte8;
  p.clear_epoch = m.clear_epoch;
  // The byte carries the spanning-tree layer's learning-disabled flag: non-zero is disabled.
  p.hw_learn_disabled = m.hw_learning;
  p.from_epoch = m.byte10;
  p.fd = static_cast<int32_t>(m.word3);
  p.ack_req = m.byte13;
  p.seq = m.word15;
  return p;
}

// A device name must end inside its 16 bytes: one cut to fit would meet
// another device's entry under the same key.
bool name_fits(const stp_if_inst &in) {
  return strnlen(reinterpret_cast<const char *>(in.name), sizeof in.name) < sizeof in.name;
}

int request(int op, const stp_msg &msg, struct stp_entry **out) {
  const bool has_ifr = msg.inst_size == RTS_STP_IFRLEN;
  if (has_ifr && !name_fits(msg.inst) &&
      (op == RTM_OP_ADD || op == kOpAddAndGet || op == RTM_OP_GET || op == RTM_OP_GETNEXT))
    return EINVAL;
  const struct stp_ifr ifr = ifr_of(msg.inst);
  const struct stp_params p = params_of(msg);
  switch (op) {
    case RTM_OP_ADD:
    case kOpAddAndGet:
      if (!has_ifr) return EINVAL;
      return stp_alloc_idx(&ifr, ifr.instance, ifr.attr, &p, msg.index, out);
    case RTM_OP_CHANGE:
      return stp_change_idx(msg.index, &p, out);
    case RTM_OP_DELETE:
      if (msg.index == STP_INDEX_ALL_BUT_GLOBAL) return stp_destroy(0);
      if (msg.index == STP_INDEX_ALL) return stp_destroy(1);
      return stp_delete_idx(msg.index);
    case RTM_OP_GET:
    case RTM_OP_GETNEXT:
      if (!has_ifr) return EINVAL;
      *out = op == RTM_OP_GET ? stp_get_idx(&ifr) : stp_get_next_idx(&ifr, msg.byte12);
      return *out != nullptr ? 0 : ENOENT;
    default:
      return EOPNOTSUPP;
  }
}

int kind_reg(int flag, struct rts_list *list) { return rts_stp_register(flag, rts_stp_reporter, list); }

}  // namespace

extern "C" {

int rts_stpmput(int op, uint32_t seq, const struct stp_entry *e, int with_ifr, struct mbuf **list) {
  struct mbuf *m = nullptr;
  auto *msg = static_cast<stp_msg *>(
      rts_svc_idl_new(&m, sizeof(stp_msg), RTS_STP_VERSION, RTM_STP, op, seq, RTS_STP_MSGLEN, RTS_STP_MSGLEN));
  if (msg == nullptr) return ENOBUFS;
  msg->index = e->index;
  msg->state = e->state;
  msg->action = e->action;
  msg->byte8 = e->epoch;
  msg->clear_epoch = e->clear_epoch;
  msg->hw_learning = e->hw_learn_disabled;
  msg->byte13 = e->ack_req;
  if (e->ack_pending == 0) {
    msg->epoch_clear = 1;
    msg->word15 = e->seq;
  }
  if (with_ifr) {
    msg->inst_size = RTS_STP_IFRLEN;
    memcpy(msg->inst.name, e->ifr.name, sizeof msg->inst.name);
    msg->inst.instance = e->ifr.instance;
    msg->inst.is_ifl = e->ifr.attr;
  }
  if (stp_kernel_debug) {
    kern_log(LOG_DEBUG,
             "%s: STP index %u STP state %s\nSTP action %s STP epoch %d STP latest clear epoch %d HW learning %s\n",
             "rts_stpmput", e->index, stp_state_to_str(e->state), stp_action_to_str(e->action, 0), e->epoch,
             e->clear_epoch, e->hw_learn_disabled ? "Disabled" : "Enabled");
    if (with_ifr) kern_log(LOG_DEBUG, "if %.16s, instance %u\n", e->ifr.name, e->ifr.instance);
  }
  rts_svc_idl_append(list, m);
  return 0;
}

int rts_stpmproc(void *body, struct mbuf **answers, struct rtcb *rp) {
  auto *msg = static_cast<stp_msg *>(body);
  const int op = msg->hdr.op;
  struct rtcb *saved = rtcb_enter(rp, RTM_STP, static_cast<uint8_t>(op));
  struct stp_entry *e = nullptr;
  int error = request(op, *msg, &e);
  if (error == 0 && e != nullptr && (op == RTM_OP_GET || op == RTM_OP_GETNEXT || op == kOpAddAndGet))
    error = rts_stpmput(op, msg->hdr.seqno, e, 1, answers);
  rtcb_leave(rp, saved);
  return error;
}

int rts_stp_register(int flag, rts_stp_reporter_t fn, void *arg) { return rts_stp_listeners.reg(flag, fn, arg); }

int rts_stp_report(int op, struct stp_entry *e) {
  if (op < RTM_OP_ADD || op > RTM_OP_DELETE) return EINVAL;
  return rts_stp_listeners.report(op, e);
}

int rts_stp_reporter(void *arg, int op, struct stp_entry *e) {
  return rts_svc_report_idl(arg, 0, RTM_STP, 255, RTS_NO_FILTER, nullptr, "rts_stp_reporter",
                            [&](struct mbuf **m) { return rts_stpmput(op, 0, e, 1, m); });
}

void rts_stp_msg_init(void *) {
  rts_stp_listeners = {};
  rts_kind_reg_set(RTS_KIND_STP, kind_reg);
}

}  // extern "C"

SYSINIT(rts_stp_msg, SI_SUB_RTS_IFSTATE, SI_ORDER_SECOND, rts_stp_msg_init, nullptr);
