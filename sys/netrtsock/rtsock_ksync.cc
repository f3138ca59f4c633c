// The kernel synchronisation object. A daemon's request stores its
// sequence number and commit-point cookie and moves the object's record
// to the chain tail, where it stays in the path of every client still
// behind; a node hung on the record fires when all of them have passed
// it, and each routing socket then receives one more message carrying
// KSYNCM_FLAGS_ALLDONE. The object also carries the switch without which
// forwarding engines and service cards may not connect.

#include "netrtsock/rtsock_ksync.h"

#include <cstddef>

#include "idl/ksync_idl.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "netpfe/pfe_peer.h"
#include "netrtsock/qrv_caps.h"
#include "netrtsock/rts_subs.h"
#include "netrtsock/rtsm.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rtsock_async.h"
#include "nettnp/rdp.h"
#include "nettnp/tnp_usrreq.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/reboot.h"
#include "sys/socketvar.h"
#include "sys/syslog.h"
#include "sys/systm.h"

struct ksync_state_t ksync_state;
int rts_ksync_listeners;

namespace {

struct ksync_rec {
  struct rts_ifstate core;
  rts_ifs_flag_block<3> flags;
  rts_ifs_subs_list subs;
  uint64_t ackmask;
};

// The node of a request; the owner's data is the object's state.
struct ksync_node {
  struct rts_ifs_subs node;
};

#if !defined(__LP64__)
static_assert(sizeof(ksync_rec) == 104);
static_assert(sizeof(ksync_node) == 44);
static_assert(offsetof(ksync_msg, flags) == 32 && offsetof(ksync_msg, seqno) == 36 &&
              offsetof(ksync_msg, cookie_id) == 40 && sizeof(ksync_msg) == RTS_KSYNC_MSGLEN);
#endif

struct listener {
  rts_ksync_listener_t fn;
  void *arg;
};
listener rts_ksync_reporters[RTS_KSYNC_MAX_LISTENERS];

bool is_master() { return qrv_cap_p->sys_master || qrv_cap_p->lcc_master; }
bool is_root() { return qrv_cap_p->sys_master || qrv_cap_p->sys_backup; }
bool neither() { return !is_master() && !is_root(); }
bool upgrading() { return issu_state >= 49 && issu_state <= 191; }

ksync_rec *rec_of(struct rts_ifstate *ifs) { return reinterpret_cast<ksync_rec *>(ifs); }

void stamp(struct rts_ifstate *ifs) {
  ifs->rts_ifs_ident.pid = static_cast<uint32_t>(rts_ifstate_sender_pid());
  ifs->rts_ifs_ident.rtsid = rts_ifstate_sender_rtsid();
}

int ksync_info(struct rts_ifstate **, struct ifs_ident *, void *out) {
  if (out != nullptr) {
    auto *b = static_cast<uint8_t *>(out);
    memset(b, 0, 12);
    memcpy(b, &ksync_state.flags, 2);
    memcpy(b + 4, &ksync_state.seqno, 4);
    memcpy(b + 8, &ksync_state.cookie_id, 4);
  }
  return 12;
}

void *ksync_get_handle(struct rts_ifstate *ifs, int which) {
  ksync_rec *r = rec_of(ifs);
  switch (which) {
    case IFS_HANDLE_FLAGS:
      return &r->flags;
    case IFS_HANDLE_SUBS:
      return &r->subs;
    case IFS_HANDLE_ACKMASK:
      return &r->ackmask;
  }
  return nullptr;
}

int ksync_log(struct rts_ifstate *ifs, const char *prefix, char *buf, int size) {
  if (ifs == nullptr || ifs->rts_ifs_ptr == nullptr) return snprintf(buf, size, "%s:, Parent structure not found\n", prefix);
  return snprintf(buf, size, "%s  KSYNC: seqno 0x%x cp cookie id 0x%x, flags %d\n", prefix, ksync_state.seqno,
                  ksync_state.cookie_id, ksync_state.flags);
}

constexpr rts_ifstate_methods rts_ksync_methods = {rts_ksyncasyncmsg, nullptr, nullptr, nullptr, ksync_info,
                                                   nullptr, ksync_get_handle, ksync_log, nullptr};

void append(struct mbuf **list, struct mbuf *m) {
  while (*list != nullptr) list = &(*list)->m_nextpkt;
  *list = m;
}

void change(uint64_t client_type_mask, uint32_t interest_flags) {
  struct ifs_ident *ident = nullptr;
  if (client_type_mask == ifstate_all_clients_mask)
    rts_ifstate_chg(ksync_state.ifs, &ident, interest_flags);
  else
    rts_ifstate_selective_chg(ksync_state.ifs, &ident, client_type_mask, interest_flags, IFS_TYPE_KSYNC);
  stamp(ksync_state.ifs);
}

int reporter_reg(int flag, struct rts_list *list) {
  return rts_ksync_register(flag, rts_ksync_reporter, list) ? 0 : ENOSPC;
}

void error_entry(const char *text) { rts_ifstate_tracerec_add(IFS_LOG_ERROR, text); }

}  // namespace

// ---- start-up ----

void rts_ksync_ifstate_init(void *) {
  int ret = rts_ifstate_register(IFS_TYPE_KSYNC, &rts_ksync_methods, 3);
  MPASS4(ret == 0, "ret == 0", __FILE__, __LINE__);
  rts_kind_reg_set(RTS_KSYNC_KIND, reporter_reg);
}
SYSINIT(rts_ksync_ifstate, SI_SUB_RTS_IFSTATE, SI_ORDER_SECOND, rts_ksync_ifstate_init, nullptr);

void rts_ksync_init(void *) {
  ksync_state = {};
  if (is_root()) ksync_state.flags |= KSYNCM_FLAGS_PFE_CONNECT_OK;
  auto *r = static_cast<ksync_rec *>(malloc(sizeof(ksync_rec), M_IFSTATE, M_WAITOK | M_ZERO));
  rts_ifstate_new(&r->core, IFS_TYPE_KSYNC, &ksync_state.ifs, nullptr, 0, IFS_ENQ_TAIL);
  stamp(&r->core);
  if (qrv_is_chassis_scc()) pfe_reconnect_hz = 20;
}
SYSINIT(rts_ksync, SI_SUB_CONFIGURE, SI_ORDER_ANY, rts_ksync_init, nullptr);

int rts_pfe_ok_to_connect(void) { return ksync_state.flags & KSYNCM_FLAGS_PFE_CONNECT_OK; }

// ---- listeners ----

int rts_ksync_register(int remove, rts_ksync_listener_t callback, void *arg) {
  if (!remove) {
    if (rts_ksync_listeners >= RTS_KSYNC_MAX_LISTENERS) return 0;
    rts_ksync_reporters[rts_ksync_listeners++] = {callback, arg};
    return 1;
  }
  for (int i = 0; i < rts_ksync_listeners; i++) {
    if (rts_ksync_reporters[i].fn != callback || rts_ksync_reporters[i].arg != arg) continue;
    for (int j = i + 1; j < rts_ksync_listeners; j++) rts_ksync_reporters[j - 1] = rts_ksync_reporters[j];
    rts_ksync_reporters[--rts_ksync_listeners] = {};
    return 1;
  }
  return 0;
}

void rts_ksync_report(int op, int flags, struct ksync_state_t *state) {
  if (op < RTM_OP_ADD || op > RTM_OP_DELETE) return;
  for (int i = 0; i < rts_ksync_listeners; i++) rts_ksync_reporters[i].fn(rts_ksync_reporters[i].arg, op, flags, state);
}

void rts_ksync_reporter(void *arg, int op, int flags, struct ksync_state_t *state) {
  auto *list = static_cast<struct rts_list *>(arg);
  if (!rts_list_wants(list, 0, RTM_KSYNC)) return;
  struct mbuf *msg = nullptr;
  if (rts_ksyncmput(op, 0, state, flags, 0, &msg) != 0) return;
  (void)rts_input_idl(msg, 0, list, 255, RTS_NO_FILTER, nullptr);
}

// ---- messages ----

int rts_ksyncmlen(void) { return RTS_KSYNC_MSGLEN; }

int rts_ksyncmput(int op, uint32_t seq, struct ksync_state_t *state, int extra_flags, int drop_connect,
                  struct mbuf **list) {
  struct mbuf *m = nullptr;
  auto *msg = static_cast<ksync_msg *>(rtsm_mbuf_alloc(&m, sizeof(ksync_msg), RTSM_F_PKTHDR));
  if (msg == nullptr) {
    if (m != nullptr) rtsm_mbuf_free(m);
    return ENOMEM;
  }
  memset(msg, 0, sizeof(*msg));
  msg->hdr.version = RTS_KSYNC_VERSION;
  msg->hdr.type = RTM_KSYNC;
  msg->hdr.op = static_cast<uint8_t>(op);
  msg->hdr.msglen = RTS_KSYNC_MSGLEN;
  msg->hdr.seqno = seq;
  uint16_t flags = state->flags;
  if (drop_connect) flags &= ~KSYNCM_FLAGS_PFE_CONNECT_OK;
  msg->flags = static_cast<uint16_t>(flags | extra_flags);
  msg->seqno = state->seqno;
  msg->cookie_id = state->cookie_id;
  append(list, m);
  return 0;
}

int rts_ksyncasyncmsg(int op, struct ifs_ident *ident, struct rts_ifcl **owner_slot,
                      struct rts_ifstate **object_slot) {
  if (op == IFS_MSG_DEL) panic("RTM_DELETE not supported for the ksync state\n");
  if (object_slot == nullptr || *object_slot == nullptr) {
    kern_log(LOG_ERR, "%s: Parent structure not found\n", "rts_ksyncasyncmsg");
    return EINVAL;
  }
  struct rts_ifstate *ifs = rts_ifstate_of(ident);
  struct rtcb *rp = rtcb_of_owner(owner_slot);
  struct mbuf *list = nullptr;
  int error = rts_ksyncmput(op, 0, &ksync_state, static_cast<int>(rts_ifstate_flags_get(*owner_slot, ifs)), 0, &list);
  if (error != 0) return error;
  return rts_inputifstate_idl(list, ifs, rp);
}

void ksync_dump_ksyncm(void) {}

// ---- requests ----

int ksync_request(int op, const struct ksync_msg *msg) {
  if (op != RTM_OP_CHANGE) return EOPNOTSUPP;
  if (msg->flags & KSYNCM_FLAGS_PFE_CONNECT_OK) {
    if (qrv_cap_p->gres_backup && !(neither() && upgrading())) return 0;
    if (msg->seqno != 0 || msg->cookie_id != 0) return EINVAL;
    // The switch lasts as long as the connection to the master engine.
    int error = tcb_register_destructor(replication_sock, rts_ksync_callback, 0);
    if (error != 0) return error;
    ksync_state.flags |= KSYNCM_FLAGS_PFE_CONNECT_OK;
    error_entry("KSYNCM_FLAGS_PFE_CONNECT_OK: On\n");
    if_pfe_reset();
    if_pic_reset();
    rts_ksync_report(RTM_OP_CHANGE, 0, &ksync_state);
    return 0;
  }
  ksync_state.seqno = msg->seqno;
  ksync_state.cookie_id = msg->cookie_id;
  ksync_state.flags = static_cast<uint16_t>((msg->flags & ~(KSYNCM_FLAGS_FORCE_SYNC | KSYNCM_FLAGS_PFE_CONNECT_OK)) |
                                            (ksync_state.flags & KSYNCM_FLAGS_PFE_CONNECT_OK));
  rts_ksync_report(RTM_OP_CHANGE, 0, &ksync_state);
  const bool forced = msg->flags & KSYNCM_FLAGS_FORCE_SYNC;
  if (!(neither() && !forced) && ksync_state.ifs != nullptr) {
    if (ksync_state.pending != nullptr) {
      change(ifstate_all_clients_mask, 0);
      rts_ifstate_substruct_request(ksync_state.ifs, ksync_state.pending, IFS_MSG_CHG);
    } else {
      auto *n = static_cast<ksync_node *>(malloc(sizeof(ksync_node), M_IFSTATE, M_NOWAIT | M_ZERO));
      if (n == nullptr) return ENOMEM;
      n->node.done = ksync_substruct_alldone;
      n->node.kind = RTS_KSYNC_NODE_KIND;
      n->node.free_when_done = 1;
      n->node.owner = &ksync_state;
      ksync_state.pending = &n->node;
      change(ifstate_all_clients_mask, 0);
      rts_ifstate_substruct_request(ksync_state.ifs, &n->node, IFS_MSG_ADD);
    }
  }
  if (qrv_cap_p->lcc_master || (!is_root() && forced)) peer_cp_enqueue(1);
  return 0;
}

void ksync_substruct_alldone(struct rts_ifs_subs *node, int, int) {
  if (ksync_state.pending == node) ksync_state.pending = nullptr;
  rts_ksync_report(RTM_OP_CHANGE, KSYNCM_FLAGS_ALLDONE, &ksync_state);
  if (ksync_state.ifs != nullptr) change(1ull << IFSTATE_CLIENT_USER_DAEMON, KSYNCM_FLAGS_ALLDONE);
}

void rts_ksync_callback(int state) {
  if (state != RTS_KSYNC_CONN_GONE) return;
  if (!(ksync_state.flags & KSYNCM_FLAGS_PFE_CONNECT_OK)) {
    kern_log(LOG_ERR, "%s: Call back when flag not set\n", "rts_ksync_callback");
    return;
  }
  ksync_state.flags &= ~KSYNCM_FLAGS_PFE_CONNECT_OK;
  error_entry("KSYNCM_FLAGS_PFE_CONNECT_OK: Off Connection to Master gone\n");
  if_pfe_reset();
  if_pic_reset();
  if (rts_ksync_listeners > 0) rts_ksync_report(RTM_OP_CHANGE, 0, &ksync_state);
}

int rts_ksyncmproc(void *body, struct mbuf **answers, struct rtcb *rp) {
  auto *msg = static_cast<ksync_msg *>(body);
  if (qrv_cap_p->sys_master) return EOPNOTSUPP;
  uint8_t op = msg->hdr.op;
  if (op == RTM_OP_ADD && is_master()) return EOPNOTSUPP;
  if (op != RTM_OP_ADD && op != RTM_OP_CHANGE && op != RTM_OP_GET) return EOPNOTSUPP;
  struct rtcb *saved = rtcb_enter(rp, RTM_KSYNC, op);
  int error;
  if (op == RTM_OP_GET)
    error = rts_ksyncmput(RTM_OP_GET, msg->hdr.seqno, &ksync_state, 0, 0, answers);
  else
    error = ksync_request(RTM_OP_CHANGE, msg);
  rtcb_leave(rp, saved);
  return error;
}
