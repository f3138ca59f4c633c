// Replication of client sessions. A deleted session's record keeps its
// session id and logical unit for the delete message, info and trace.

#include <cstddef>

#include "idl/ksdb_idl.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "net/if_session.h"
#include "netrtsock/rtsm.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rtsock_async.h"
#include "netrtsock/rtsock_ksdb.h"
#include "netrtsock/rtsock_svcobj.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

struct ksdb_rec {
  struct rts_ifstate core;
  struct ksdb_del_ident *ident;  // set at delete
  uint32_t handle[2];
};

ksdb_rec *rec(struct rts_ifstate *ifs) { return reinterpret_cast<ksdb_rec *>(ifs); }
const ksdb_client_session *live(struct rts_ifstate *ifs) {
  return rts_svc_owner<ksdb_client_session>(ifs, offsetof(ksdb_client_session, ks_ifstate));
}
struct rts_ifstate **slot_of(struct ksdb_client_session *ks) {
  return reinterpret_cast<struct rts_ifstate **>(&ks->ks_ifstate);
}

// The session's id and unit, or what its record kept; false with neither.
bool key_of(struct rts_ifstate *ifs, struct ksdb_del_ident *k) {
  if (const ksdb_client_session *ks = live(ifs)) {
    *k = {ks->ks_id, ks->ks_ifl};
    return true;
  }
  if (const ksdb_del_ident *d = rec(ifs)->ident) {
    *k = *d;
    return true;
  }
  *k = {};
  return false;
}

}  // namespace

extern "C" {

const struct rts_ifstate_methods rts_ksdb_methods = {
    rts_ksdb_asyncmsg,   rts_ksdb_get_parent, nullptr, rts_ksdb_ifstate_free, rts_ksdb_ifstate_info, nullptr,
    rts_ksdb_get_handle, rts_ksdb_log,        nullptr};

void rts_ksdb_ifstate_init(void *) {
  int ret = rts_ifstate_register(RTS_IFS_KSDB, &rts_ksdb_methods, 0);
  MPASS4(ret == 0, "ret == 0", "netrtsock/rtsock_ksdb_ifstate", __LINE__);
}

void rts_ksdb_ifstate_attach(struct ksdb_client_session *ks) {
  if (rts_svc_ifs_new(sizeof(ksdb_rec), RTS_IFS_KSDB, slot_of(ks), M_WAITOK) == nullptr)
    kern_log(LOG_DEBUG, "%s: cannot allocate memory\n", "rts_ksdb_ifstate_attach");
}

void rts_ksdb_ifstate_change(struct ksdb_client_session *ks) {
  if (ks->ks_ifstate != nullptr) rts_svc_ifs_chg(*slot_of(ks));
}

void rts_ksdb_ifstate_detach(struct ksdb_client_session *ks) {
  // A session a unit request made was never replicated: nothing to delete.
  if (ks->ks_ifstate == nullptr) return;
  ksdb_rec *r = rec(*slot_of(ks));
  const ksdb_del_ident d = {ks->ks_id, ks->ks_ifl};
  // The identity is taken waiting; the record may be gone once the delete is queued.
  rts_svc_ifs_del(&r->core, reinterpret_cast<void **>(&r->ident), &d, sizeof d);
}

void rts_ksdb_ifstate_free(struct rts_ifstate *ifs) { rts_svc_ifs_free(ifs, rec(ifs)->ident); }

int rts_ksdb_delmput(const struct ksdb_del_ident *d, struct mbuf **list) {
  struct mbuf *m = nullptr;
  auto *msg = static_cast<ksdb_msg *>(rts_svc_idl_new(&m, sizeof(ksdb_msg), RTS_KSDB_VERSION, RTM_KSDB, RTM_OP_DELETE,
                                                      0, rts_ksdbmlen(), static_cast<uint16_t>(rts_ksdbmlen())));
  if (msg == nullptr) {
    kern_log(LOG_DEBUG, "%s: cannot allocate memory\n", "rts_ksdb_delmput");
    return ENOBUFS;
  }
  msg->session_id = d->csid;
  msg->ifl.idx = d->ifl;
  rts_svc_idl_append(list, m);
  return 0;
}

int rts_ksdb_asyncdelmsg(struct ifs_ident *ident, struct rts_ifcl **owner) {
  struct rts_ifstate *ifs = rts_ifstate_of(ident);
  const ksdb_del_ident *d = rec(ifs)->ident;
  if (d == nullptr) return EINVAL;
  struct mbuf *list = nullptr;
  int error = rts_ksdb_delmput(d, &list);
  return rts_ifstate_deliver(list, ifs, owner, error);
}

int rts_ksdb_asyncmsg(int op, struct ifs_ident *ident, struct rts_ifcl **owner, struct rts_ifstate **) {
  if (op == RTM_OP_DELETE) return rts_ksdb_asyncdelmsg(ident, owner);
  struct rts_ifstate *ifs = rts_ifstate_of(ident);
  const ksdb_client_session *ks = live(ifs);
  if (ks == nullptr) return EINVAL;
  struct mbuf *list = nullptr;
  int error = rts_ksdbmput(op, 0, ks, &list);
  return rts_ifstate_deliver(list, ifs, owner, error);
}

struct rts_ifstate *rts_ksdb_get_parent(struct rts_ifcl *, struct rts_ifstate **) { return nullptr; }

int rts_ksdb_ifstate_info(struct rts_ifstate **slot, struct ifs_ident *ident, void *out) {
  if (out == nullptr) return RTS_KSDB_INFO_LEN;
  struct rts_ifstate *ifs = ident != nullptr ? rts_ifstate_of(ident) : (slot != nullptr ? *slot : nullptr);
  ksdb_del_ident k = {};
  if (ifs != nullptr) (void)key_of(ifs, &k);
  auto *b = static_cast<uint8_t *>(out);
  memcpy(b, &k.csid, 8);
  memcpy(b + 8, &k.ifl, 4);
  return RTS_KSDB_INFO_LEN;
}

void *rts_ksdb_get_handle(struct rts_ifstate *ifs, int which) {
  return which == IFS_HANDLE_ACKMASK ? rec(ifs)->handle : nullptr;
}

int rts_ksdb_log(struct rts_ifstate *ifs, const char *, char *buf, int size) {
  ksdb_del_ident k;
  (void)key_of(ifs, &k);
  return snprintf(buf, size, "csid %llu iflidx %u\n", static_cast<unsigned long long>(k.csid), k.ifl);
}

}  // extern "C"

SYSINIT(rts_ksdb_ifstate, SI_SUB_RTS_IFSTATE, SI_ORDER_SECOND, rts_ksdb_ifstate_init, nullptr);

// The identity a deleted session's record kept, NULL before its delete.
extern "C" const struct ksdb_del_ident *rts_ksdb_ifstate_del_ident(struct rts_ifstate *ifs) { return rec(ifs)->ident; }
