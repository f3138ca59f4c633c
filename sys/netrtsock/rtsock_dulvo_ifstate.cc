// Replication of services-card blobs: one record per entry, through which
// the cards' peers draw each blob. After a delete the record keeps the
// entry's identity and the delete data the daemon gave, for the cards.

#include <cstddef>

#include "lib/libifstate/rtsock_ifstate.h"
#include "netrtsock/rtsock_dulvo_msg.h"
#include "netrtsock/rtsock_svcobj.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/systm.h"

namespace {

struct dulvo_rec {
  struct rts_ifstate core;
  struct dulvo_del_ident *ident;  // set at delete
};

dulvo_rec *rec(struct rts_ifstate *ifs) { return reinterpret_cast<dulvo_rec *>(ifs); }

}  // namespace

extern "C" {

int rts_dulvoasyncdelmsg(struct ifs_ident *ident, struct rts_ifcl **owner) {
  const dulvo_del_ident *d = rec(rts_ifstate_of(ident))->ident;
  if (d == nullptr) return EINVAL;
  return rts_svc_ifs_send(ident, owner, rts_dulvodelmlen(), "rts_dulvodelmput",
                          [&](uint8_t *b) { return rts_dulvodelmput(d, b); });
}

int rts_dulvoasyncmsg(int op, struct ifs_ident *ident, struct rts_ifcl **owner, struct rts_ifstate **) {
  if (op == RTM_OP_DELETE) return rts_dulvoasyncdelmsg(ident, owner);
  const auto *e = rts_svc_owner<dulvo_node>(rts_ifstate_of(ident), offsetof(dulvo_node, ifs));
  if (e == nullptr) return EINVAL;
  return rts_svc_ifs_send(ident, owner, rts_dulvomlen(), "rts_dulvoasyncmsg",
                          [&](uint8_t *b) { return rts_dulvomput(op, 0, e, b); });
}

const struct rts_ifstate_methods rts_dulvo_cfg_methods = {
    rts_dulvoasyncmsg, nullptr, nullptr, rts_dulvo_cfg_ifstate_free, nullptr, nullptr, nullptr, nullptr, nullptr};

void rts_dulvo_cfg_ifstate_init(void *) {
  int ret = rts_ifstate_register(RTS_IFS_DULVO_CFG, &rts_dulvo_cfg_methods, 0);
  MPASS4(ret == 0, "ret == 0", "netrtsock/rtsock_dulvo_ifstate", __LINE__);
}

void rts_dulvo_ifstate_attach(struct dulvo_node *e) {
  (void)rts_svc_ifs_new(sizeof(dulvo_rec), RTS_IFS_DULVO_CFG, &e->ifs);
}

void rts_dulvo_ifstate_change(struct dulvo_node *e) {
  if (e->ifs != nullptr) rts_svc_ifs_chg(e->ifs);
}

void rts_dulvo_ifstate_fill_del_ident(struct dulvo_del_ident *ident, const struct dulvo_node *e, void *deldata,
                                      uint16_t len) {
  ident->slot = e->slot;
  ident->type = e->type;
  ident->id = e->id;
  ident->len = len;
  ident->data = deldata;
}

void rts_dulvo_ifstate_detach(struct dulvo_node *e, void *deldata, uint16_t len) {
  if (e->ifs == nullptr) {
    if (deldata != nullptr) free(deldata, M_DULVO);
    return;
  }
  dulvo_del_ident d = {};
  rts_dulvo_ifstate_fill_del_ident(&d, e, deldata, len);
  dulvo_rec *r = rec(e->ifs);
  rts_svc_ifs_del(&r->core, reinterpret_cast<void **>(&r->ident), &d, sizeof d);
}

void rts_dulvo_cfg_ifstate_free(struct rts_ifstate *ifs) {
  dulvo_rec *r = rec(ifs);
  if (r->ident != nullptr && r->ident->data != nullptr) free(r->ident->data, M_DULVO);
  rts_svc_ifs_free(ifs, r->ident);
}

const struct dulvo_del_ident *rts_dulvo_del_ident(const struct rts_ifstate *ifs) {
  return reinterpret_cast<const dulvo_rec *>(ifs)->ident;
}

uint32_t rts_dulvodelmlen(void) { return DULVO_MSG_LEN; }

uint32_t rts_dulvodelmput(const struct dulvo_del_ident *d, uint8_t *b) {
  memset(b, 0, DULVO_MSG_LEN);
  rts_svc_hdr(b, 99, RTM_DULVO_CFG, RTM_OP_DELETE, 0, DULVO_MSG_LEN, DULVO_MSG_LEN);
  rts_svc_set<uint32_t>(b, 24, d->len);
  rts_svc_set<uint16_t>(b, 32, d->slot);
  rts_svc_set<uint16_t>(b, 34, d->type);
  rts_svc_set<uint16_t>(b, 36, d->id);
  return DULVO_MSG_LEN;
}

}  // extern "C"

SYSINIT(rts_dulvo_ifstate, SI_SUB_RTS_IFSTATE, SI_ORDER_SECOND, rts_dulvo_cfg_ifstate_init, nullptr);
