// Replication of monitoring objects. After a delete the record keeps a
// copy of the object's parameters for the delete message, info and log;
// a client sees the logical unit of a monitoring interface before it.

#include <cstddef>

#include "lib/libifstate/rtsock_ifstate.h"
#include "net/if_tree.h"
#include "net/if_var.h"
#include "netpfe/pfe_monitor.h"
#include "netrtsock/rtsock_monitor_msg.h"
#include "netrtsock/rtsock_svcobj.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/systm.h"

namespace {

struct mon_rec {
  struct rts_ifstate core;
  struct mon_params *saved;  // set at delete
  uint64_t ackmask;
};

mon_rec *rec(struct rts_ifstate *ifs) { return reinterpret_cast<mon_rec *>(ifs); }
const mon_obj *live(struct rts_ifstate *ifs) { return rts_svc_owner<mon_obj>(ifs, offsetof(mon_obj, ifs)); }
const mon_params *params_of(struct rts_ifstate *ifs) {
  const mon_obj *o = live(ifs);
  return o != nullptr ? &o->p : rec(ifs)->saved;
}

}  // namespace

extern "C" {

int rts_monitor_asyncdelmsg(struct ifs_ident *ident, struct rts_ifcl **owner) {
  const mon_params *s = rec(rts_ifstate_of(ident))->saved;
  if (s == nullptr) return EINVAL;
  return rts_svc_ifs_send(ident, owner, rts_mon_delmlen(s), "rts_mon_delmput",
                          [&](uint8_t *b) { return rts_mon_delmput(s, b); });
}

int rts_monitor_asyncmsg(int op, struct ifs_ident *ident, struct rts_ifcl **owner, struct rts_ifstate **) {
  if (op == RTM_OP_DELETE) return rts_monitor_asyncdelmsg(ident, owner);
  struct rts_ifstate *ifs = rts_ifstate_of(ident);
  const mon_obj *o = live(ifs);
  if (o == nullptr) return EINVAL;
  return rts_svc_ifs_send(ident, owner, mon_msg_len(o), "rts_mon_mput",
                          [&](uint8_t *b) { return rts_mon_mput(op, 0, o, b); });
}

struct rts_ifstate *rts_monitor_get_parent(struct rts_ifcl *client, struct rts_ifstate **slot) {
  if (slot == nullptr || *slot == nullptr) return nullptr;
  const mon_obj *o = live(*slot);
  if (o == nullptr || o->p.namelen == 0) return nullptr;
  ifd_t *ifd = ifd_find(o->p.name, o->p.namelen - 1u);
  ifl_t *ifl = ifd != nullptr ? ifl_find(ifd, o->p.unit) : nullptr;
  return ifl != nullptr ? rts_svc_pending(client, ifl->ifl_ifstate, 1) : nullptr;
}

const struct rts_ifstate_methods rts_monitor_methods = {
    rts_monitor_asyncmsg, rts_monitor_get_parent, nullptr, rts_monitor_ifstate_free, rts_monitor_ifstate_info, nullptr,
    rts_monitor_get_handle, rts_mon_log,    nullptr};

void rts_monitor_ifstate_init(void *) {
  int ret = rts_ifstate_register(RTS_IFS_MON, &rts_monitor_methods, 0);
  MPASS4(ret == 0, "ret == 0", "netrtsock/rtsock_monitor_ifstate", __LINE__);
}

void rts_monitor_ifstate_attach(struct mon_obj *o) { (void)rts_svc_ifs_new(sizeof(mon_rec), RTS_IFS_MON, &o->ifs); }
void rts_monitor_ifstate_change(struct mon_obj *o) {
  if (o->ifs != nullptr) rts_svc_ifs_chg(o->ifs);
}
void rts_monitor_ifstate_detach(struct mon_obj *o) {
  if (o->ifs == nullptr) return;
  mon_params s = o->p;
  if (s.nentries > MON_ENTRIES) s.nentries = MON_ENTRIES;
  mon_rec *r = rec(o->ifs);
  rts_svc_ifs_del(&r->core, reinterpret_cast<void **>(&r->saved), &s, sizeof s);
}
void rts_monitor_ifstate_free(struct rts_ifstate *ifs) { rts_svc_ifs_free(ifs, rec(ifs)->saved); }

int rts_monitor_ifstate_info(struct rts_ifstate **slot, struct ifs_ident *ident, void *out) {
  static_assert(sizeof(mon_params) <= MON_INFO_LEN);
  if (out != nullptr) {
    struct rts_ifstate *ifs = ident != nullptr ? rts_ifstate_of(ident) : (slot != nullptr ? *slot : nullptr);
    const mon_params *p = ifs != nullptr ? params_of(ifs) : nullptr;
    memset(out, 0, MON_INFO_LEN);
    if (p != nullptr) memcpy(out, p, sizeof *p);
  }
  return MON_INFO_LEN;
}

uint32_t get_monitor_params_from_ident(uint8_t *buf, const struct mon_params *saved) {
  return rts_mon_params_put(buf, saved, 1);
}
uint32_t rts_mon_delmlen(const struct mon_params *saved) { return get_monitor_params_from_ident(nullptr, saved); }
uint32_t rts_mon_delmput(const struct mon_params *saved, uint8_t *b) {
  const uint32_t len = rts_mon_delmlen(saved);
  memset(b, 0, MON_FIXLEN);
  rts_svc_hdr(b, 99, RTM_MON, RTM_OP_DELETE, 0, len, MON_FIXLEN);
  return get_monitor_params_from_ident(b, saved);
}

void *rts_monitor_get_handle(struct rts_ifstate *ifs, int which) {
  return which == IFS_HANDLE_ACKMASK ? &rec(ifs)->ackmask : nullptr;
}

int rts_mon_log(struct rts_ifstate *ifs, const char *prefix, char *buf, int size) {
  const mon_params *p = ifs != nullptr ? params_of(ifs) : nullptr;
  if (p == nullptr) return snprintf(buf, size, "%s  MON: \n", prefix);
  return snprintf(buf, size,
                  "%s  MON: unit %d ifd %d ifl %u nic %d pic %d gi %d at %d iat %d tft %d aei %d et %d eid %d\n",
                  prefix, p->unit, p->ifd, p->ifl, p->nic, p->pic, p->gi, p->at, p->iat, p->tft, p->aei, p->et,
                  p->eid);
}

}  // extern "C"

SYSINIT(rts_monitor_ifstate, SI_SUB_CONFIGURE, SI_ORDER_FIRST, rts_monitor_ifstate_init, nullptr);

// The parameters a deleted entry's record kept, NULL before its delete.
extern "C" const struct mon_params *rts_mon_ifstate_saved(struct rts_ifstate *ifs) { return rec(ifs)->saved; }
