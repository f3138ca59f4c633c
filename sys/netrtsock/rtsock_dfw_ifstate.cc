// Replication records of installed filter programs (interface-state type
// 7). Clients receive the program's head with its true length; once the
// program is deleted the record keeps its index, family and flavour for
// the delete message, the info record and the log.

#include <cstddef>

#include "lib/libifstate/rtsock_ifstate.h"
#include "net/dfw.h"
#include "net/dfw_store.h"
#include "netrtsock/rtsock_async.h"
#include "netrtsock/rtsock_dfw_msg.h"
#include "netrtsock/rtsock_svcobj.h"
#include "idl/filter_idl.h"
#include "idl/rts_idl.h"
#include "netrtsock/rtsm.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

constexpr uint32_t kOffFlavour = 4;
constexpr int kFilterObjectKind = 15;
constexpr uint32_t kInfoLen = 16;

struct dfw_rec {
  struct rts_ifstate core;
  uint32_t index;
  uint8_t af;
  uint8_t flavour;
  uint64_t ackmask;
};

dfw_rec *rec(struct rts_ifstate *ifs) { return reinterpret_cast<dfw_rec *>(ifs); }

struct rts_ifstate **slot_of(struct dfw_t *d) { return reinterpret_cast<struct rts_ifstate **>(&d->dfw_ifstate); }

struct dfw_t *owner_of_slot(struct rts_ifstate **slot) {
  if (slot == nullptr) return nullptr;
  return reinterpret_cast<struct dfw_t *>(reinterpret_cast<char *>(slot) - offsetof(struct dfw_t, dfw_ifstate));
}

struct dfw_t *live(struct rts_ifstate *ifs) { return rts_svc_owner<struct dfw_t>(ifs, offsetof(struct dfw_t, dfw_ifstate)); }

// Index, family and flavour of a program, from the program while it
// exists, else from its record.
void key_of(struct dfw_t *d, struct rts_ifstate *ifs, uint32_t *index, uint8_t *af, uint8_t *flavour) {
  if (d != nullptr) {
    *index = d->dfw_index;
    *af = d->dfw_af;
    *flavour = d->dfw_program != nullptr ? d->dfw_program[kOffFlavour] : 0;
    return;
  }
  *index = rec(ifs)->index;
  *af = rec(ifs)->af;
  *flavour = rec(ifs)->flavour;
}

int dfw_asyncmsg(int op, struct ifs_ident *ident, struct rts_ifcl **owner, struct rts_ifstate **slot) {
  struct rts_ifstate *ifs = rts_ifstate_of(ident);
  struct mbuf *m = nullptr;
  int error;
  if (op == IFS_MSG_DEL) {
    error = rts_dfwdelmput(ifs, &m);
  } else {
    struct dfw_t *d = owner_of_slot(slot);
    if (d == nullptr) return EINVAL;
    error = rts_dfwmput(op, 0, d->dfw_af, d->dfw_index, dfw_program_length(d->dfw_program), 0, 0, d->dfw_program,
                        0, &m);
  }
  if (error != 0) return ENOBUFS;
  return rts_inputifstate_idl(m, ifs, rtcb_of_owner(owner));
}

void dfw_ifstate_free(struct rts_ifstate *ifs) { rts_svc_ifs_free(ifs, nullptr); }

int dfw_ifstate_info(struct rts_ifstate **slot, struct ifs_ident *ident, void *out) {
  if (out == nullptr) return kInfoLen;
  uint8_t info[kInfoLen] = {};
  uint32_t index;
  key_of(owner_of_slot(slot), rts_ifstate_of(ident), &index, &info[4], &info[5]);
  memcpy(info, &index, 4);
  memcpy(out, info, kInfoLen);
  return kInfoLen;
}

void *dfw_get_handle(struct rts_ifstate *ifs, int which) {
  return which == IFS_HANDLE_ACKMASK ? &rec(ifs)->ackmask : nullptr;
}

int dfw_log(struct rts_ifstate *ifs, const char *prefix, char *buf, int size) {
  uint32_t index;
  uint8_t af, flavour;
  key_of(live(ifs), ifs, &index, &af, &flavour);
  return snprintf(buf, size, "%s  DFW: af %d fil %d flav %d\n", prefix, af, static_cast<int>(index), flavour);
}

void *dfw_filter_object(struct rts_ifstate *ifs, int *kind) {
  *kind = kFilterObjectKind;
  return live(ifs);
}

}  // namespace

extern "C" const struct rts_ifstate_methods rts_dfw_methods = {
    dfw_asyncmsg, nullptr, nullptr, dfw_ifstate_free, dfw_ifstate_info, nullptr, dfw_get_handle, dfw_log,
    dfw_filter_object};

extern "C" void rts_dfw_ifstate_attach(struct dfw_t *d) {
  struct rts_ifstate *ifs = rts_svc_ifs_new(sizeof(dfw_rec), RTS_IFS_DFW, slot_of(d));
  if (ifs == nullptr) kern_log(LOG_ERR, "rts_dfw_ifstate_attach: no memory for filter %u\n", d->dfw_index);
}

extern "C" void rts_dfw_ifstate_change(struct dfw_t *d) {
  auto *ifs = static_cast<struct rts_ifstate *>(d->dfw_ifstate);
  if (ifs == nullptr) {
    rts_dfw_ifstate_attach(d);
    return;
  }
  rts_svc_ifs_chg(ifs);
}

extern "C" void rts_dfw_ifstate_detach(struct dfw_t *d) {
  auto *ifs = static_cast<struct rts_ifstate *>(d->dfw_ifstate);
  if (ifs == nullptr) return;
  dfw_rec *r = rec(ifs);
  r->index = d->dfw_index;
  r->af = d->dfw_af;
  r->flavour = d->dfw_program != nullptr ? d->dfw_program[kOffFlavour] : 0;
  rts_svc_ifs_del(ifs, nullptr, nullptr, 0);
}

extern "C" uint32_t rts_dfwdelmlen(void) { return RTS_DFW_FIXLEN; }

extern "C" int rts_dfwdelmput(struct rts_ifstate *ifs, struct mbuf **list) {
  uint32_t index;
  uint8_t af, flavour;
  key_of(nullptr, ifs, &index, &af, &flavour);
  return rts_dfwmput(IFS_MSG_DEL, 0, af, index, 0, 0, 0, nullptr, 0, list);
}

extern "C" void rts_dfw_ifstate_init(void *) {
  int ret = rts_ifstate_register(RTS_IFS_DFW, &rts_dfw_methods, 0);
  MPASS4(ret == 0, "ret == 0", "netrtsock/rtsock_dfw_ifstate", __LINE__);
}
SYSINIT(rts_dfw_ifstate, SI_SUB_RTS_IFSTATE, SI_ORDER_SECOND, rts_dfw_ifstate_init, nullptr);
