// Replication of sampling parameter sets. After a delete the record keeps
// a copy of the set's last parameters for the delete message and info.

#include <cstddef>

#include "idl/sample_idl.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "netpfe/pfe_sample.h"
#include "netrtsock/rtsm.h"
#include "netrtsock/rtsock_async.h"
#include "netrtsock/rtsock_sample_msg.h"
#include "netrtsock/rtsock_svcobj.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/systm.h"

namespace {

struct sample_rec {
  struct rts_ifstate core;
  struct sample_params *saved;  // set at delete
  uint64_t ackmask;
};

sample_rec *rec(struct rts_ifstate *ifs) { return reinterpret_cast<sample_rec *>(ifs); }

const sample_set *live(struct rts_ifstate *ifs) { return rts_svc_owner<sample_set>(ifs, offsetof(sample_set, ifs)); }

}  // namespace

extern "C" {

int rts_sample_asyncdelmsg(struct ifs_ident *ident, struct rts_ifcl **owner) {
  struct rts_ifstate *ifs = rts_ifstate_of(ident);
  struct mbuf *list = nullptr;
  int error = rts_sample_delmput(rec(ifs)->saved, &list);
  if (error != 0) return error;
  return rts_inputifstate_idl(list, ifs, rtcb_of_owner(owner));
}

int rts_sample_asyncmsg(int op, struct ifs_ident *ident, struct rts_ifcl **owner, struct rts_ifstate **) {
  if (op == RTM_OP_DELETE) return rts_sample_asyncdelmsg(ident, owner);
  struct rts_ifstate *ifs = rts_ifstate_of(ident);
  const sample_set *s = live(ifs);
  if (s == nullptr) return EINVAL;
  struct mbuf *list = nullptr;
  int error = rts_sample_mput(op, 0, s->p.sample_class, s->p.proto, s->p.inst_id, &list);
  if (error != 0) return error;
  return rts_inputifstate_idl(list, ifs, rtcb_of_owner(owner));
}

const struct rts_ifstate_methods rts_sample_methods = {
    rts_sample_asyncmsg,       nullptr, nullptr, rts_sample_ifstate_free, rts_sample_ifstate_info, nullptr,
    rts_sample_get_handle, rts_sample_log, nullptr};

void rts_sample_ifstate_init(void *) {
  int ret = rts_ifstate_register(RTS_IFS_SAMPLE, &rts_sample_methods, 0);
  MPASS4(ret == 0, "ret == 0", "netrtsock/rtsock_sample_ifstate", __LINE__);
}

void rts_sample_ifstate_attach(struct sample_set *s) {
  (void)rts_svc_ifs_new(sizeof(sample_rec), RTS_IFS_SAMPLE, &s->ifs);
}
void rts_sample_ifstate_change(struct sample_set *s) {
  if (s->ifs != nullptr) rts_svc_ifs_chg(s->ifs);
}
void rts_sample_ifstate_detach(struct sample_set *s) {
  if (s->ifs == nullptr) return;
  sample_rec *r = rec(s->ifs);
  rts_svc_ifs_del(&r->core, reinterpret_cast<void **>(&r->saved), &s->p, sizeof s->p);
}
void rts_sample_ifstate_free(struct rts_ifstate *ifs) { rts_svc_ifs_free(ifs, rec(ifs)->saved); }

int rts_sample_ifstate_info(struct rts_ifstate **slot, struct ifs_ident *ident, void *out) {
  if (out != nullptr) {
    struct rts_ifstate *ifs = ident != nullptr ? rts_ifstate_of(ident) : (slot != nullptr ? *slot : nullptr);
    const sample_set *s = ifs != nullptr ? live(ifs) : nullptr;
    const sample_params *p = s != nullptr ? &s->p : ifs != nullptr ? rec(ifs)->saved : nullptr;
    if (p != nullptr)
      memcpy(out, p, SAMPLE_PARAMS_LEN);
    else
      memset(out, 0, SAMPLE_PARAMS_LEN);
  }
  return SAMPLE_PARAMS_LEN;
}

void *rts_sample_get_handle(struct rts_ifstate *ifs, int which) {
  return which == IFS_HANDLE_ACKMASK ? &rec(ifs)->ackmask : nullptr;
}

int rts_sample_log(struct rts_ifstate *, const char *prefix, char *buf, int size) {
  return snprintf(buf, size, "%s  SAMPLE: \n", prefix);
}

}  // extern "C"

SYSINIT(rts_sample_ifstate, SI_SUB_CONFIGURE, SI_ORDER_FIRST, rts_sample_ifstate_init, nullptr);

// The parameters a deleted instance's record kept, NULL before its delete.
extern "C" const struct sample_params *rts_sample_ifstate_saved(struct rts_ifstate *ifs) { return rec(ifs)->saved; }
