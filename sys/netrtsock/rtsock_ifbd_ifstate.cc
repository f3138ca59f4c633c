// Replication of explicit bridge-domain bindings. A deleted binding's
// record keeps its key, VLAN and generation for the delete message, and
// the unit's VPLS family record, whose delete suppresses the binding's.

#include <cstddef>

#include "idl/ifmsg_idl.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "netrtsock/rtsm.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rtsock_async.h"
#include "netrtsock/rtsock_ifbd.h"
#include "netrtsock/rtsock_svcobj.h"
#include "netvpls/vpls_bd.h"
#include "netvpls/vpls_ifbd.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

struct ifbd_rec {
  struct rts_ifstate core;
  struct ifbd_saved *saved;  // set at delete
  uint64_t ackmask;
};

ifbd_rec *rec(struct rts_ifstate *ifs) { return reinterpret_cast<ifbd_rec *>(ifs); }
const ifbd_t *live(struct rts_ifstate *ifs) { return rts_svc_owner<ifbd_t>(ifs, offsetof(ifbd_t, ifs)); }

// Key, VLAN and generation of the binding or of what its record kept.
bool ident_of(struct rts_ifstate *ifs, struct ifbd_saved *s) {
  *s = {};
  if (const ifbd_t *b = live(ifs)) {
    *s = {b->generation, b->key.ifl, b->key.bd_index, b->vlan, nullptr};
    return true;
  }
  if (const ifbd_saved *k = rec(ifs)->saved) {
    *s = *k;
    return true;
  }
  return false;
}

}  // namespace

extern "C" {

const struct rts_ifstate_methods rts_ifbd_methods = {
    rts_ifbd_asyncmsg,   rts_ifbd_get_parent, rts_ifbd_get_suppress, rts_ifbd_ifstate_free, rts_ifbd_ifstate_info,
    nullptr,             rts_ifbd_get_handle, rts_ifbd_log,          nullptr};

void rts_ifbd_ifstate_init(void *) {
  int ret = rts_ifstate_register(RTS_IFS_IFBD, &rts_ifbd_methods, 0);
  MPASS4(ret == 0, "ret == 0", "netrtsock/rtsock_ifbd_ifstate", __LINE__);
}

void rts_ifbd_ifstate_attach(struct ifbd *b) {
  // A binding without its record would never be replicated.
  (void)rts_svc_ifs_new(sizeof(ifbd_rec), RTS_IFS_IFBD, &b->ifs, M_WAITOK);
}

void rts_ifbd_ifstate_change(struct ifbd *b) {
  if (b->ifs != nullptr) rts_svc_ifs_chg(b->ifs);
}

void rts_ifbd_ifstate_selective_change(struct ifbd *b, uint64_t client_mask) {
  if (b->ifs != nullptr) rts_svc_ifs_selective_chg(b->ifs, client_mask, RTS_IFS_IFBD);
}

void rts_ifbd_ifstate_detach(struct ifbd *b) {
  if (b->ifs == nullptr) return;
  const struct vpls_iff_aux *fam = vpls_iff_aux_table(b->key.ifl);
  const ifbd_saved s = {b->generation, b->key.ifl, b->key.bd_index, b->vlan, fam != nullptr ? fam->ifs : nullptr};
  if (ifbd_kernel_loglevel_debug)
    kern_log(LOG_DEBUG, "%s: Deleting IfBD <%u : %u>\n", "rts_ifbd_ifstate_detach", s.ifl, s.bd_index);
  ifbd_rec *r = rec(b->ifs);
  rts_svc_ifs_del(&r->core, reinterpret_cast<void **>(&r->saved), &s, sizeof s);
}

void rts_ifbd_ifstate_free(struct rts_ifstate *ifs) {
  if (const ifbd_saved *s = rec(ifs)->saved)
    if (ifbd_kernel_loglevel_debug)
      kern_log(LOG_DEBUG, "%s: Deleting IfBD <%u : %u>\n", "rts_ifbd_ifstate_free", s->ifl, s->bd_index);
  rts_svc_ifs_free(ifs, rec(ifs)->saved);
}

int rts_ifbd_ifstate_info(struct rts_ifstate **slot, struct ifs_ident *ident, void *out) {
  if (out == nullptr) return RTS_IFBD_INFO_LEN;
  struct rts_ifstate *ifs = ident != nullptr ? rts_ifstate_of(ident) : (slot != nullptr ? *slot : nullptr);
  ifbd_saved s;
  if (ifs == nullptr || !ident_of(ifs, &s)) return 0;
  // generation, bridge-domain index (and two zero bytes), unit index, VLAN
  auto *b = static_cast<uint8_t *>(out);
  memset(b, 0, RTS_IFBD_INFO_LEN);
  memcpy(b, &s.generation, 4);
  memcpy(b + 4, &s.bd_index, 2);
  memcpy(b + 8, &s.ifl, 4);
  memcpy(b + 12, &s.vlan, 2);
  return RTS_IFBD_INFO_LEN;
}

uint32_t rts_ifbddelmlen(void) { return RTS_IFBD_MSGLEN; }

int rts_ifbddelmput(struct rts_ifstate *ifs, struct mbuf **list) {
  const ifbd_saved *s = rec(ifs)->saved;
  if (s == nullptr) return EINVAL;
  struct mbuf *m = nullptr;
  auto *msg = static_cast<ifbd_msg *>(rts_svc_idl_new(&m, sizeof(ifbd_msg), RTS_IFBD_VERSION, RTM_IFBD,
                                                      RTM_OP_DELETE, 0, rts_ifbddelmlen(),
                                                      static_cast<uint16_t>(rts_ifbddelmlen())));
  if (msg == nullptr) return ENOBUFS;
  msg->key.ifl.idx = s->ifl;
  msg->key.bd_index = s->bd_index;
  msg->generation = s->generation;
  if (ifbd_kernel_loglevel_debug) kern_log(LOG_DEBUG, "%s: IfBD <%u : %u>\n", "rts_ifbddelmput", s->ifl, s->bd_index);
  rts_svc_idl_append(list, m);
  return 0;
}

int rts_ifbd_asyncmsg(int op, struct ifs_ident *ident, struct rts_ifcl **owner, struct rts_ifstate **) {
  struct rts_ifstate *ifs = rts_ifstate_of(ident);
  struct mbuf *list = nullptr;
  int error;
  if (op == RTM_OP_DELETE) {
    error = rts_ifbddelmput(ifs, &list);
  } else {
    const ifbd_t *b = live(ifs);
    if (b == nullptr) return EINVAL;
    error = rts_ifbdmput(op, 0, b, &list);
  }
  return rts_ifstate_deliver(list, ifs, owner, error);
}

struct rts_ifstate *rts_ifbd_get_parent(struct rts_ifcl *client, struct rts_ifstate **slot) {
  if (slot == nullptr || *slot == nullptr) return nullptr;
  const ifbd_t *b = live(*slot);
  if (b == nullptr) return nullptr;
  const struct vpls_iff_aux *fam = vpls_iff_aux_table(b->key.ifl);
  if (struct rts_ifstate *p = rts_svc_pending(client, fam != nullptr ? fam->ifs : nullptr, 1)) return p;
  const struct bridge_domain *bd = bd_lookup_index(b->key.bd_index);
  if (struct rts_ifstate *p = rts_svc_pending(client, bd != nullptr ? bd->bd_ifstate : nullptr, 1)) return p;
  return rts_svc_pending(client, ifbd_get_stp_ifstate(b), 1);
}

struct rts_ifstate *rts_ifbd_get_suppress(struct ifs_ident *ident) {
  const ifbd_saved *s = rec(rts_ifstate_of(ident))->saved;
  return s != nullptr ? s->suppress : nullptr;
}

int rts_ifbd_log(struct rts_ifstate *ifs, const char *prefix, char *buf, int size) {
  ifbd_saved s;
  (void)ident_of(ifs, &s);
  return snprintf(buf, size, "%s IfBD: BD idx %u, IFL idx %u\n", prefix, s.bd_index, s.ifl);
}

uint64_t *rts_ifbd_get_client_ack_mask(struct rts_ifstate *ifs) {
  if (ifs->rts_ifs_ident.type != RTS_IFS_IFBD)
    panic("%s: Unknown bridge domain ifs type %d\n", "rts_ifbd_get_client_ack_mask", ifs->rts_ifs_ident.type);
  return &rec(ifs)->ackmask;
}

void *rts_ifbd_get_handle(struct rts_ifstate *ifs, int which) {
  return which == IFS_HANDLE_ACKMASK ? rts_ifbd_get_client_ack_mask(ifs) : nullptr;
}

}  // extern "C"

SYSINIT(rts_ifbd_ifstate, SI_SUB_RTS_IFSTATE, SI_ORDER_SECOND, rts_ifbd_ifstate_init, nullptr);
