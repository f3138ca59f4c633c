// Bridge-domain bindings through the routing socket: a daemon binds a
// unit's VPLS family to bridge domains, changes, removes and reads the
// bindings; a binding shows its family's values where it inherits them.

#include "idl/ifmsg_idl.h"
#include "idl/rts_idl.h"
#include "netrtsock/rts_listeners.h"
#include "netrtsock/rts_subs.h"
#include "netrtsock/rtsm.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rtsock_ifbd.h"
#include "netrtsock/rtsock_svcobj.h"
#include "netvpls/vpls_ifbd.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

rts_listener_registry<int, struct ifbd *> rts_ifbd_listeners;

constexpr int kOpAddAndGet = 8;
constexpr int kOpChangeAndGet = 9;
constexpr uint16_t kAllValues = 0x1F;

struct ifbd_params params_of(const ifbd_msg &m) {
  struct ifbd_params p = {};
  p.key.ifl = m.key.ifl.idx;
  p.key.bd_index = m.key.bd_index;
  p.vlan = m.vlan;
  p.opt_select = m.opt_select;
  p.opts = m.opts;
  p.value_select = m.value_select;
  p.default_select = m.default_select;
  p.seq = m.seqno;
  p.setting1 = m.max_learn;
  p.setting2 = m.learned;
  p.setting3 = m.bd_f12;
  p.stp_index = m.stp_index;
  p.generation = m.generation;
  p.setting4 = m.bd_f16;
  return p;
}

int kind_reg(int flag, struct rts_list *list) { return rts_ifbd_register(flag, rts_ifbd_reporter, list); }

}  // namespace

extern "C" {

void ifbdmsg_set_default_values(void *msg, uint32_t len) {
  memset(msg, 0, len);
  auto *m = static_cast<ifbd_msg *>(msg);
  m->max_learn = 0;
  m->learned = 0;
  m->stp_index = IFBD_STP_NONE;
}

int rts_ifbdmput(int op, uint32_t seq, const struct ifbd *b, struct mbuf **list) {
  struct mbuf *m = nullptr;
  auto *msg = static_cast<ifbd_msg *>(
      rts_svc_idl_new(&m, sizeof(ifbd_msg), RTS_IFBD_VERSION, RTM_IFBD, op, seq, RTS_IFBD_MSGLEN, RTS_IFBD_MSGLEN));
  if (msg == nullptr) return ENOBUFS;
  // The defaults below the header.
  const struct rts_hdr hdr = msg->hdr;
  ifbdmsg_set_default_values(msg, sizeof *msg);
  msg->hdr = hdr;
  msg->seqno = b->seq;
  msg->key.ifl.idx = b->key.ifl;
  msg->key.bd_index = b->key.bd_index;
  msg->vlan = b->vlan;
  msg->opt_select = 0xFFFF;
  msg->opts = b->flags;
  msg->value_select = kAllValues;
  const struct vpls_iff_aux *fam = vpls_iff_aux_table(b->key.ifl);
  uint16_t inherited = 0;
  if (b->bflags & IFBD_F_SETTING1) {
    msg->max_learn = b->setting1;
  } else {
    msg->max_learn = fam != nullptr ? fam->setting1 : 0;
    inherited |= RTS_IFBD_INH_SETTING1;
  }
  if (b->bflags & IFBD_F_SETTING2) {
    msg->learned = b->setting2;
  } else {
    msg->learned = fam != nullptr ? fam->setting2 : 0;
    inherited |= RTS_IFBD_INH_SETTING2;
  }
  if (b->bflags & IFBD_F_STP) {
    msg->stp_index = b->stp_index;
  } else {
    msg->stp_index = fam != nullptr ? fam->stp_index : IFBD_STP_NONE;
    inherited |= RTS_IFBD_INH_STP;
  }
  if (!(b->bflags & IFBD_F_SEQ)) inherited |= RTS_IFBD_INH_NOSEQ;
  if (b->bflags & IFBD_F_SETTING4)
    msg->bd_f16 = b->setting4;
  else
    inherited |= RTS_IFBD_INH_SETTING4;
  msg->default_select = inherited;
  msg->bd_f12 = b->setting3;
  msg->irb.idx = b->value_e;
  msg->generation = b->generation;
  rts_svc_idl_append(list, m);
  return 0;
}

int rts_ifbdmproc(void *body, struct mbuf **answers, struct rtcb *rp) {
  auto *msg = static_cast<ifbd_msg *>(body);
  const int op = msg->hdr.op;
  struct rtcb *saved = rtcb_enter(rp, RTM_IFBD, static_cast<uint8_t>(op));
  int error;
  ifbd_t *b = nullptr;
  const struct ifbd_params p = params_of(*msg);
  struct vpls_iff_aux *fam = vpls_iff_aux_table(p.key.ifl);
  if (fam == nullptr) {
    if (ifbd_kernel_loglevel_debug)
      kern_log(LOG_ERR, "%s: Failed to find iff_aux structure for IFL %d\n", "rts_ifbdmproc", p.key.ifl);
    error = ENOENT;
  } else {
    switch (op) {
      case RTM_OP_ADD:
      case kOpAddAndGet:
        error = vpls_ifbd_config(fam, RTM_OP_ADD, &p, &b);
        break;
      case RTM_OP_CHANGE:
      case kOpChangeAndGet:
        error = vpls_ifbd_config(fam, RTM_OP_CHANGE, &p, &b);
        break;
      case RTM_OP_DELETE:
        error = vpls_ifbd_config(fam, RTM_OP_DELETE, &p, &b);
        break;
      case RTM_OP_GET:
      case RTM_OP_GETNEXT:
        b = ifbd_lookup(&p.key, op);
        error = b != nullptr ? 0 : ENOENT;
        break;
      default:
        error = EOPNOTSUPP;
        break;
    }
  }
  if (error == 0 && b != nullptr && op != RTM_OP_ADD && op != RTM_OP_CHANGE && op != RTM_OP_DELETE)
    error = rts_ifbdmput(op == RTM_OP_GETNEXT ? RTM_OP_GETNEXT : RTM_OP_GET, msg->hdr.seqno, b, answers);
  rtcb_leave(rp, saved);
  return error;
}

int rts_ifbd_register(int flag, rts_ifbd_reporter_t fn, void *arg) { return rts_ifbd_listeners.reg(flag, fn, arg); }

int rts_ifbd_report(int op, struct ifbd *b) {
  if (op < RTM_OP_ADD || op > RTM_OP_DELETE) return EINVAL;
  return rts_ifbd_listeners.report(op, b);
}

int rts_ifbd_reporter(void *arg, int op, struct ifbd *b) {
  return rts_svc_report_idl(arg, 0, RTM_IFBD, 255, RTS_NO_FILTER, nullptr, "rts_ifbd_reporter",
                            [&](struct mbuf **m) { return rts_ifbdmput(op, 0, b, m); });
}

void rts_ifbd_change(struct ifbd *b) {
  if (!b->explicit_) return;
  if (rts_ifbd_listeners.count != 0) (void)rts_ifbd_report(RTM_OP_CHANGE, b);
  rts_ifbd_ifstate_change(b);
}

void rts_ifbd_change_unlocked(struct ifbd *b) { rts_ifbd_change(b); }

void rts_ifbd_msg_init(void *) {
  rts_ifbd_listeners = {};
  rts_kind_reg_set(RTS_KIND_IFBD, kind_reg);
}

}  // extern "C"

SYSINIT(rts_ifbd_msg, SI_SUB_RTS_IFSTATE, SI_ORDER_SECOND, rts_ifbd_msg_init, nullptr);
