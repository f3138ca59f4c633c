// Replication of spanning-tree index entries. A deleted entry's record
// keeps its STP index, which the spanning-tree layer holds until the
// record is freed, that is until every client has read the delete.

#include <cstddef>

#include "idl/l2_idl.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "netrtsock/rtsm.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rtsock_async.h"
#include "netrtsock/rtsock_stp.h"
#include "netrtsock/rtsock_svcobj.h"
#include "netvpls/stp_idx.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

struct stp_rec {
  struct rts_ifstate core;
  uint16_t *saved_index;  // set at delete
  uint64_t ackmask;
};

stp_rec *rec(struct rts_ifstate *ifs) { return reinterpret_cast<stp_rec *>(ifs); }
const stp_entry *live(struct rts_ifstate *ifs) { return rts_svc_owner<stp_entry>(ifs, offsetof(stp_entry, ifs)); }

}  // namespace

extern "C" {

const struct rts_ifstate_methods rts_stp_methods = {
    rts_stp_asyncmsg,   rts_stp_get_parent, nullptr, rts_stp_ifstate_free, rts_stp_ifstate_info, nullptr,
    rts_stp_get_handle, rts_stp_log,        nullptr};

void rts_stp_ifstate_init(void *) {
  int ret = rts_ifstate_register(RTS_IFS_STP, &rts_stp_methods, 0);
  MPASS4(ret == 0, "ret == 0", "netrtsock/rtsock_stp_ifstate", __LINE__);
}

void rts_stp_ifstate_attach(struct stp_entry *e) { (void)rts_svc_ifs_new(sizeof(stp_rec), RTS_IFS_STP, &e->ifs); }

void rts_stp_ifstate_change(struct stp_entry *e) {
  if (e->ifs != nullptr) rts_svc_ifs_chg(e->ifs);
}

void rts_stp_ifstate_selective_change(struct stp_entry *e, uint64_t client_mask) {
  if (e->ifs != nullptr) rts_svc_ifs_selective_chg(e->ifs, client_mask, RTS_IFS_STP);
}

void rts_stp_ifstate_detach(struct stp_entry *e) {
  if (e->ifs == nullptr) return;
  stp_rec *r = rec(e->ifs);
  if (stp_kernel_debug) kern_log(LOG_DEBUG, "%s: Deleting STP index %u\n", "rts_stp_ifstate_detach", e->index);
  rts_svc_ifs_del(&r->core, reinterpret_cast<void **>(&r->saved_index), &e->index, sizeof e->index);
}

void rts_stp_ifstate_free(struct rts_ifstate *ifs) {
  stp_rec *r = rec(ifs);
  if (r->saved_index != nullptr) {
    if (stp_kernel_debug) kern_log(LOG_DEBUG, "%s: Deleting STP index %u\n", "rts_stp_ifstate_free", *r->saved_index);
    stp_remove_idx(*r->saved_index);
  }
  rts_svc_ifs_free(ifs, r->saved_index);
}

int rts_stp_ifstate_info(struct rts_ifstate **slot, struct ifs_ident *ident, void *out) {
  if (out != nullptr) {
    struct rts_ifstate *ifs = ident != nullptr ? rts_ifstate_of(ident) : (slot != nullptr ? *slot : nullptr);
    uint8_t v[RTS_STP_INFO_LEN] = {};
    if (const stp_entry *e = ifs != nullptr ? live(ifs) : nullptr) {
      memcpy(v, &e->index, 2);
      v[2] = e->state;
      v[3] = e->action;
      v[4] = e->epoch;
      v[5] = e->hw_learn_disabled;
    } else if (ifs != nullptr && rec(ifs)->saved_index != nullptr) {
      memcpy(v, rec(ifs)->saved_index, 2);
    }
    memcpy(out, v, sizeof v);
  }
  return RTS_STP_INFO_LEN;
}

uint32_t rts_stpdelmlen(void) { return RTS_STP_MSGLEN; }

int rts_stpdelmput(uint16_t index, struct mbuf **list) {
  struct mbuf *m = nullptr;
  auto *msg = static_cast<stp_msg *>(rts_svc_idl_new(&m, sizeof(stp_msg), RTS_STP_VERSION, RTM_STP, RTM_OP_DELETE, 0,
                                                     rts_stpdelmlen(), static_cast<uint16_t>(rts_stpdelmlen())));
  if (msg == nullptr) return ENOBUFS;
  msg->index = index;
  if (stp_kernel_debug) kern_log(LOG_DEBUG, "%s: STP index %u\n", "rts_stpdelmput", index);
  rts_svc_idl_append(list, m);
  return 0;
}

int rts_stp_asyncdelmsg(struct ifs_ident *ident, struct rts_ifcl **owner) {
  struct rts_ifstate *ifs = rts_ifstate_of(ident);
  const uint16_t *idx = rec(ifs)->saved_index;
  if (idx == nullptr) return EINVAL;
  struct mbuf *list = nullptr;
  int error = rts_stpdelmput(*idx, &list);
  return rts_ifstate_deliver(list, ifs, owner, error);
}

int rts_stp_asyncmsg(int op, struct ifs_ident *ident, struct rts_ifcl **owner, struct rts_ifstate **) {
  if (op == RTM_OP_DELETE) return rts_stp_asyncdelmsg(ident, owner);
  struct rts_ifstate *ifs = rts_ifstate_of(ident);
  const stp_entry *e = live(ifs);
  if (e == nullptr) return EINVAL;
  struct mbuf *list = nullptr;
  int error = rts_stpmput(op, 0, e, 0, &list);
  return rts_ifstate_deliver(list, ifs, owner, error);
}

struct rts_ifstate *rts_stp_get_parent(struct rts_ifcl *, struct rts_ifstate **) { return nullptr; }

int rts_stp_log(struct rts_ifstate *ifs, const char *prefix, char *buf, int size) {
  if (const stp_entry *e = live(ifs))
    return snprintf(buf, size, "%s:  STP index %u STP state %s\nSTP action %s epoch %u HW learning %s\n", prefix,
                    e->index, stp_state_to_str(e->state), stp_action_to_str(e->action, 0), e->epoch,
                    e->hw_learn_disabled ? "Disabled" : "Enabled");
  const uint16_t *idx = rec(ifs)->saved_index;
  return snprintf(buf, size, "%s:  STP index %u\n", prefix, idx != nullptr ? *idx : 0u);
}

uint64_t *rts_stp_get_client_ack_mask(struct rts_ifstate *ifs) {
  if (ifs->rts_ifs_ident.type != RTS_IFS_STP)
    panic("%s: Unknown stp ifs type %d\n", "rts_stp_get_client_ack_mask", ifs->rts_ifs_ident.type);
  return &rec(ifs)->ackmask;
}

void *rts_stp_get_handle(struct rts_ifstate *ifs, int which) {
  return which == IFS_HANDLE_ACKMASK ? rts_stp_get_client_ack_mask(ifs) : nullptr;
}

}  // extern "C"

SYSINIT(rts_stp_ifstate, SI_SUB_RTS_IFSTATE, SI_ORDER_SECOND, rts_stp_ifstate_init, nullptr);

// The STP index a deleted entry's record kept, NULL before its delete.
extern "C" const uint16_t *rts_stp_ifstate_saved_index(struct rts_ifstate *ifs) { return rec(ifs)->saved_index; }
