// Replication of mesh groups. A deleted group's record keeps the group's
// identity and its routing instance's incarnation: the index goes back to
// the instance's table when the record is freed, and only if the instance
// is still the one the group belonged to.

#include <cstddef>

#include "idl/l2_idl.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "net/route_table.h"
#include "netrtsock/rtsm.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rtsock_async.h"
#include "netrtsock/rtsock_mesh.h"
#include "netrtsock/rtsock_svcobj.h"
#include "netvpls/vpls_mesh.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

struct mesh_rec {
  struct rts_ifstate core;
  struct mesh_group_del_ident *ident;  // set at delete
  uint64_t ackmask;
};

mesh_rec *rec(struct rts_ifstate *ifs) { return reinterpret_cast<mesh_rec *>(ifs); }
const mesh_group *live(struct rts_ifstate *ifs) { return rts_svc_owner<mesh_group>(ifs, offsetof(mesh_group, mg_ifstate)); }

struct rtb *instance_table(unsigned af, uint16_t id) {
  if (af >= RT_NFAMILIES) return nullptr;
  return static_cast<struct rtb *>(rt_ift_lookup(&rt_table_list[af], id));
}

// The group's identity, or what its record kept; false with neither.
bool ident_of(struct rts_ifstate *ifs, struct mesh_group_del_ident *d) {
  *d = {};
  if (const mesh_group *g = live(ifs)) {
    memcpy(d->name, g->mg_name, sizeof d->name);
    d->attr = g->mg_msg_word;
    d->gidx = g->mg_id;
    d->lrid = g->mg_lr;
    d->af = g->mg_family;
    d->table = g->mg_rtb_id;
    d->name_len = g->mg_name_len;
    d->flags = g->mg_flags;
    return true;
  }
  if (const mesh_group_del_ident *k = rec(ifs)->ident) {
    *d = *k;
    return true;
  }
  return false;
}

}  // namespace

extern "C" {

const struct rts_ifstate_methods rts_mesh_group_methods = {
    rts_mesh_group_asyncmsg, rts_mesh_group_get_parent, nullptr, rts_mesh_group_ifstate_free,
    rts_mesh_group_ifstate_info, nullptr, rts_mesh_group_get_handle, rts_mesh_group_log, nullptr};

void rts_mesh_group_ifstate_init(void *) {
  int ret = rts_ifstate_register(RTS_IFS_MESH_GROUP, &rts_mesh_group_methods, 0);
  MPASS4(ret == 0, "ret == 0", "netrtsock/rtsock_mesh_group_ifstate", __LINE__);
}

void rts_mesh_group_ifstate_attach(struct mesh_group *g) {
  if (rts_svc_ifs_new(sizeof(mesh_rec), RTS_IFS_MESH_GROUP, &g->mg_ifstate) == nullptr)
    kern_log(LOG_DEBUG, "%s: cannot allocate memory\n", "rts_mesh_group_ifstate_attach");
}

void rts_mesh_group_ifstate_change(struct mesh_group *g) {
  if (g->mg_ifstate != nullptr) rts_svc_ifs_chg(g->mg_ifstate);
}

void rts_mesh_group_ifstate_detach(struct mesh_group *g) {
  MPASS4(g->mg_ifstate != nullptr, "mg_ifstate_p", "netrtsock/rtsock_mesh_group_ifstate", __LINE__);
  mesh_group_del_ident d;
  (void)ident_of(g->mg_ifstate, &d);
  if (const struct rtb *rtb = instance_table(g->mg_family, g->mg_rtb_id))
    d.incarnation = rtb->rtb_seqno;
  else
    kern_log(LOG_WARNING, "%s(): rtb lookup failed for mesh-group id %u\n", "rts_mesh_group_ifstate_detach",
             g->mg_id);
  mesh_rec *r = rec(g->mg_ifstate);
  rts_svc_ifs_del(&r->core, reinterpret_cast<void **>(&r->ident), &d, sizeof d);
}

void rts_mesh_group_ifstate_free(struct rts_ifstate *ifs) {
  const mesh_group_del_ident *d = rec(ifs)->ident;
  if (d != nullptr) {
    struct rtb *rtb = instance_table(d->af, d->table);
    if (rtb != nullptr && mesh_group_table_exists(rtb) && rtb->rtb_seqno == d->incarnation)
      mesh_group_remove_table_entry(rtb, d->gidx);
  }
  rts_svc_ifs_free(ifs, rec(ifs)->ident);
}

int rts_mesh_group_ifstate_info(struct rts_ifstate **slot, struct ifs_ident *ident, void *out) {
  if (out == nullptr) return RTS_MESH_GROUP_INFO_LEN;
  struct rts_ifstate *ifs = ident != nullptr ? rts_ifstate_of(ident) : (slot != nullptr ? *slot : nullptr);
  mesh_group_del_ident d = {};
  if (ifs != nullptr) (void)ident_of(ifs, &d);
  // name, attribute, index, logical router, family, table id, name length, flags
  auto *b = static_cast<uint8_t *>(out);
  memset(b, 0, RTS_MESH_GROUP_INFO_LEN);
  memcpy(b, d.name, sizeof d.name);
  memcpy(b + 36, &d.attr, 4);
  memcpy(b + 40, &d.gidx, 2);
  b[42] = d.lrid;
  b[43] = d.af;
  memcpy(b + 44, &d.table, 2);
  memcpy(b + 46, &d.name_len, 2);
  memcpy(b + 48, &d.flags, 4);
  return RTS_MESH_GROUP_INFO_LEN;
}

uint32_t rts_mesh_group_delmlen(void) { return RTS_MESH_GROUP_MSGLEN; }

int rts_mesh_group_delmput(const struct mesh_group_del_ident *d, struct mbuf **list) {
  struct mbuf *m = nullptr;
  auto *msg = static_cast<mesh_group_msg *>(rts_svc_idl_new(&m, sizeof(mesh_group_msg), RTS_MESH_GROUP_VERSION,
                                                            RTM_MESH_GROUP, RTM_OP_DELETE, 0,
                                                            rts_mesh_group_delmlen(), 0));
  if (msg != nullptr) msg->name = rts_svc_idl_string(&m, d->name, sizeof d->name, &msg->name_len);
  if (msg == nullptr || msg->name == nullptr) {
    if (m != nullptr) rtsm_mbuf_free(m);
    kern_log(LOG_DEBUG, "%s: cannot allocate memory\n", "rts_mesh_group_delmput");
    return ENOBUFS;
  }
  msg->word2 = d->attr;
  msg->gidx = d->gidx;
  msg->af = d->af;
  msg->table = d->table;
  rts_svc_idl_append(list, m);
  return 0;
}

int rts_mesh_group_asyncdelmsg(struct ifs_ident *ident, struct rts_ifcl **owner) {
  struct rts_ifstate *ifs = rts_ifstate_of(ident);
  const mesh_group_del_ident *d = rec(ifs)->ident;
  if (d == nullptr) return EINVAL;
  struct mbuf *list = nullptr;
  int error = rts_mesh_group_delmput(d, &list);
  return rts_ifstate_deliver(list, ifs, owner, error);
}

int rts_mesh_group_asyncmsg(int op, struct ifs_ident *ident, struct rts_ifcl **owner, struct rts_ifstate **) {
  if (op == RTM_OP_DELETE) return rts_mesh_group_asyncdelmsg(ident, owner);
  struct rts_ifstate *ifs = rts_ifstate_of(ident);
  const mesh_group *g = live(ifs);
  if (g == nullptr) return EINVAL;
  struct mbuf *list = nullptr;
  int error = rts_mesh_group_mput(op, 0, g, &list);
  return rts_ifstate_deliver(list, ifs, owner, error);
}

struct rts_ifstate *rts_mesh_group_get_parent(struct rts_ifcl *client, struct rts_ifstate **slot) {
  if (slot == nullptr || *slot == nullptr) return nullptr;
  const mesh_group *g = live(*slot);
  if (g == nullptr) return nullptr;
  struct rtb *rtb = instance_table(g->mg_family, g->mg_rtb_id);
  return rtb != nullptr ? rts_svc_pending(client, rtb->rtb_ifstate, 1) : nullptr;
}

void *rts_mesh_group_get_handle(struct rts_ifstate *ifs, int which) {
  return which == IFS_HANDLE_ACKMASK ? &rec(ifs)->ackmask : nullptr;
}

int rts_mesh_group_log(struct rts_ifstate *ifs, const char *, char *buf, int size) {
  mesh_group_del_ident d;
  (void)ident_of(ifs, &d);
  return snprintf(buf, size, "Mesh-group name %s, Mesh-group index %u\nMesh-group af %u, Mesh-group rtb_id %u\n",
                  d.name, d.gidx, d.af, d.table);
}

}  // extern "C"

SYSINIT(rts_mesh_group_ifstate, SI_SUB_RTS_IFSTATE, SI_ORDER_SECOND, rts_mesh_group_ifstate_init, nullptr);

// ---- routing-engine replication ----

const struct mesh_group_del_ident *rts_mesh_group_ifstate_del_ident(struct rts_ifstate *ifs) { return rec(ifs)->ident; }
