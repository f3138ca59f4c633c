// Mesh groups of VPLS routing instances: the instance's name tree and id
// table, the built-in groups, requests from the routing socket, members
// joining and leaving, and deletion deferred while members remain.

#include "netvpls/vpls_mesh.h"

#include "netpfe/if_pfe_msg_calls.h"
#include "libkern/itable.h"
#include "net/if_var.h"
#include "net/route.h"
#include "net/route_table.h"
#include "netrtsock/qrv_caps.h"
#include "netrtsock/rtsock_mesh.h"
#include "netvpls/vpls_hw.h"
#include "netvpls/vpls_ifbd.h"
#include "netvpls/vpls_lt.h"
#include "netvpls/vpls_rtb.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/socket.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"

#include <cstdarg>

namespace {

constexpr uint16_t kTreeKeyLen = 33;
constexpr uint16_t kBuiltin[] = {MESH_GROUP_VES, MESH_GROUP_ALL_CES};

struct vpls_rtb *fields(const struct rtb *rtb) { return vpls_rtb_of(rtb); }

const char *ifl_dev_name(const ifl_t *ifl) {
  return ifl != nullptr && ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "---";
}

bool table_deleted(const struct rtb *rtb) { return (rtb->rtb_flags & RTBF_DELETED) != 0; }

const char *id_kind(uint16_t id) { return id <= MESH_GROUP_ALL_CES ? "default" : "invalid"; }

struct mesh_group *by_id(const struct vpls_rtb *v, uint16_t id) {
  return static_cast<struct mesh_group *>(itable16_lookup(v->vrtb_mg_table, &id));
}

struct mesh_group *by_name(struct vpls_rtb *v, uint16_t len, const char *name) {
  if (len == 0 || len > MESH_GROUP_NAMESIZ) return nullptr;
  struct patnode *n = patricia_get(&v->vrtb_mg_tree, len, name);
  return reinterpret_cast<struct mesh_group *>(n);
}

void report_change(struct mesh_group *g) {
  (void)rts_mesh_group_report(2, g);
  rts_mesh_group_ifstate_change(g);
}

// Adds a group without the request's checks of the table's state; the
// built-in groups come this way too.
int add(struct rtb *rtb, struct vpls_rtb *v, const struct mesh_group_req *req, struct mesh_group **out) {
  const char *fn = "mesh_group_add_req";
  if (by_name(v, req->name_len, req->name) != nullptr) {
    if (vpls_debug)
      kern_log(LOG_WARNING,
               "%s(): Trying to add mesh-group %s (id %u) to rtb %s (id %u), but mesh-group already exists in "
               "patricia tree\n",
               fn, req->name, req->id, rtb->rtb_name, rtb->rtb_id);
    return EEXIST;
  }
  if (req->id != MESH_GROUP_ANY && req->id > v->vrtb_max_mg_index) {
    kern_log(LOG_WARNING, "%s(): Trying to add mesh-group %s with invalid index %u under rtb %s (id %u)\n", fn,
             req->name, req->id, rtb->rtb_name, rtb->rtb_id);
    return ENOENT;
  }
  auto *g = static_cast<struct mesh_group *>(malloc(sizeof(struct mesh_group), M_MESH_GROUP, M_NOWAIT | M_ZERO));
  if (g == nullptr) {
    kern_log(LOG_DEBUG, "%s(): Memory allocation failed for mesh-group %s under rtb %s (id %u)\n", fn, req->name,
             rtb->rtb_name, rtb->rtb_id);
    return ENOMEM;
  }
  memcpy(g->mg_name, req->name, req->name_len);
  g->mg_name[req->name_len - 1] = '\0';
  g->mg_name_len = req->name_len;
  g->mg_msg_word = req->word;
  g->mg_family = req->family;
  g->mg_rtb_id = req->rtb_id;
  g->mg_lr = rtb->rtb_lrid;
  g->mg_flags = req->flags & ~MESH_GROUP_F_DELETED;
  uint16_t id = req->id;
  int error;
  if (id == MESH_GROUP_ANY) {
    // The backup takes the master's id; it never chooses one.
    error = qrv_backup_replicated() ? EINVAL : itable16_alloc(v->vrtb_mg_table, g, &id, ITABLE_PUBLIC);
  } else if (struct mesh_group *o = by_id(v, id); o != nullptr || itable16_is_held(v->vrtb_mg_table, &id)) {
    kern_log(LOG_WARNING,
             "%s(): Trying to add mesh-group %s (id %u) to rtb %s (id %u), but itable has mesh-group %s with that "
             "index\n",
             fn, g->mg_name, id, rtb->rtb_name, rtb->rtb_id, o != nullptr ? o->mg_name : "(deleted)");
    free(g, M_MESH_GROUP);
    return EEXIST;
  } else {
    error = itable16_insert(v->vrtb_mg_table, g, &id);
  }
  if (error != 0) {
    if (error != EINVAL || !qrv_backup_replicated() || req->id != MESH_GROUP_ANY)
      kern_log(LOG_ERR, "%s(): itable allocation/insertion failed for mesh-group %s (id %u) in rtb %s (id %u)\n", fn,
               g->mg_name, id, rtb->rtb_name, rtb->rtb_id);
    free(g, M_MESH_GROUP);
    return error;
  }
  g->mg_id = id;
  patricia_node_init_length(&g->mg_node, g->mg_name_len);
  if (!patricia_add(&v->vrtb_mg_tree, &g->mg_node)) {
    kern_log(LOG_ERR, "%s(): patricia add failed for mesh-group %s (id %u) in rtb %s (id %u)\n", fn, g->mg_name, id,
             rtb->rtb_name, rtb->rtb_id);
    itable16_remove(v->vrtb_mg_table, &id);
    free(g, M_MESH_GROUP);
    return EEXIST;
  }
  v->vrtb_nobjects++;
  (void)rts_mesh_group_report(1, g);
  rts_mesh_group_ifstate_attach(g);
  if (vpls_debug)
    kern_log(LOG_INFO, "%s(): Added mesh-group %s (id %u) to rtb %s (id %u)\n", fn, g->mg_name, id, rtb->rtb_name,
             rtb->rtb_id);
  *out = g;
  return 0;
}

void add_builtin_req(struct mesh_group_req *r, const struct rtb *rtb, const char *name, uint16_t id, uint32_t flags) {
  *r = {};
  r->word = 1;
  r->name_len = static_cast<uint16_t>(strlen(name) + 1);
  memcpy(r->name, name, r->name_len);
  r->id = id;
  r->family = rtb->rtb_af;
  r->rtb_id = rtb->rtb_id;
  r->flags = flags;
}

void unlink_member(struct mesh_group *g, struct mesh_group_member *m) {
  *m->mgm_prevp = m->mgm_next;
  if (m->mgm_next != nullptr) m->mgm_next->mgm_prevp = m->mgm_prevp;
  if (m->mgm_aux != nullptr) m->mgm_aux->viff_mesh_member = nullptr;
  free(m, M_MESH_GROUP);
  if (g->mg_num_members > 0) g->mg_num_members--;
}

// The group is gone once its last member leaves after a delete.
void member_left(struct rtb *rtb, struct mesh_group *g) {
  if ((g->mg_flags & MESH_GROUP_F_DELETED) && g->mg_num_members == 0) (void)mesh_group_delete_one(rtb, g);
}

struct rtb *iff_table(const struct iff *iff, const char *fn, const char *trail) {
  struct rtb *rtb = rt_table_get(iff->iff_af, iff->iff_rtb_id);
  if (rtb == nullptr) kern_log(LOG_ERR, "%s(): RTB lookup failed for af %d, rtb_id %d\n%s", fn, iff->iff_af,
                               iff->iff_rtb_id, trail);
  return rtb;
}

}  // namespace

extern "C" {

int mesh_group_init(struct rtb *rtb) {
  struct vpls_rtb *v = vpls_rtb_of(rtb);
  if (v == nullptr) return ENOMEM;
  if (v->vrtb_mg_table != nullptr) return 0;
  v->vrtb_mg_table = itable16_create(0, 0);
  if (v->vrtb_mg_table == nullptr) {
    kern_log(LOG_ERR, "%s(): Failed to create mesh-group itable in rtb %s (id %u)\n", "mesh_group_init",
             rtb->rtb_name, rtb->rtb_id);
    return ENOMEM;
  }
  patricia_root_init(&v->vrtb_mg_tree, 0, kTreeKeyLen, 0);
  v->vrtb_max_mg_index = vpls_hw_vectors.vhw_mesh_group_hook != nullptr ? vpls_hw_vectors.vhw_mesh_group_hook(rtb)
                                                                        : MESH_GROUP_DEFAULT_MAX;
  struct {
    const char *name;
    uint16_t id;
    uint32_t flags;
  } builtin[] = {{"__ves__", MESH_GROUP_VES, 1},
                 {"__all_ces__", MESH_GROUP_ALL_CES, (v->vrtb_flags & VRTB_F_ALL_CES) ? 1u : 0u}};
  for (const auto &b : builtin) {
    struct mesh_group_req r;
    add_builtin_req(&r, rtb, b.name, b.id, b.flags);
    struct mesh_group *g = nullptr;
    if (int error = add(rtb, v, &r, &g); error != 0) {
      kern_log(LOG_ERR, "%s(): Failed to add mesh-group %s (id %u) to rtb %s (id %u)\n", "mesh_group_init", b.name,
               b.id, rtb->rtb_name, rtb->rtb_id);
      for (uint16_t id : kBuiltin)
        if (struct mesh_group *o = by_id(v, id)) (void)mesh_group_delete_one(rtb, o);
      (void)itable16_destroy(v->vrtb_mg_table);
      v->vrtb_mg_table = nullptr;
      return error;
    }
  }
  return 0;
}

int mesh_group_add_req(struct rtb *rtb, const struct mesh_group_req *req, struct mesh_group **out) {
  if (table_deleted(rtb)) {
    if (vpls_debug)
      kern_log(LOG_WARNING, "%s(): Trying to add mesh-group %s to rtb %s (id %u), when table is in deleted state\n",
               "mesh_group_add_req", req->name, rtb->rtb_name, rtb->rtb_id);
    return ENOENT;
  }
  if (req->name_len < 2 || req->name_len > MESH_GROUP_MSG_NAMESIZ) return EINVAL;
  struct vpls_rtb *v = fields(rtb);
  if (v == nullptr || v->vrtb_mg_table == nullptr) return ENOENT;
  return add(rtb, v, req, out);
}

int mesh_group_change_req(struct rtb *rtb, const struct mesh_group_req *req, struct mesh_group **out) {
  const char *fn = "mesh_group_change_req";
  if (table_deleted(rtb)) {
    if (vpls_debug)
      kern_log(LOG_WARNING,
               "%s(): Trying to change flags for mesh-group %s (id %u)in rtb %s (id %u), when table is in deleted "
               "state\n",
               fn, req->name, req->id, rtb->rtb_name, rtb->rtb_id);
    return ENOENT;
  }
  struct vpls_rtb *v = fields(rtb);
  if (v == nullptr || v->vrtb_mg_table == nullptr) return ENOENT;
  if (req->id <= MESH_GROUP_ALL_CES || req->id > v->vrtb_max_mg_index) {
    if (vpls_debug)
      kern_log(LOG_WARNING, "%s(): Trying change operation on %s mesh-group id %u in rtb %s (id %u)\n", fn,
               id_kind(req->id), req->id, rtb->rtb_name, rtb->rtb_id);
    return ENOENT;
  }
  struct mesh_group *g = by_id(v, req->id);
  if (g == nullptr) {
    kern_log(LOG_WARNING, "%s(): Lookup failed for mesh-group %s (id %u) in rtb %s (id %u)\n", fn, req->name, req->id,
             rtb->rtb_name, rtb->rtb_id);
    return ENOENT;
  }
  if (g->mg_flags & MESH_GROUP_F_DELETED) {
    kern_log(LOG_WARNING,
             "%s(): Trying to change flags for mesh-group %s (id %u) in rtb %s (id %u), when mesh-group is in "
             "deleted state\n",
             fn, g->mg_name, g->mg_id, rtb->rtb_name, rtb->rtb_id);
    return ENOENT;
  }
  g->mg_flags = req->flags & ~MESH_GROUP_F_DELETED;
  report_change(g);
  *out = g;
  return 0;
}

int mesh_group_delete_req(struct rtb *rtb, const struct mesh_group_req *req) {
  struct vpls_rtb *v = fields(rtb);
  const uint16_t max = v != nullptr && v->vrtb_mg_table != nullptr ? v->vrtb_max_mg_index : MESH_GROUP_DEFAULT_MAX;
  if (req->id <= MESH_GROUP_ALL_CES || req->id > max) {
    kern_log(LOG_WARNING, "%s(): Trying to delete %s mesh-group id %u from rtb %s (id %u)\n", "mesh_group_delete_req",
             id_kind(req->id), req->id, rtb->rtb_name, rtb->rtb_id);
    return EINVAL;
  }
  struct mesh_group *g = v != nullptr && v->vrtb_mg_table != nullptr ? by_id(v, req->id) : nullptr;
  if (g == nullptr) {
    if (vpls_debug)
      kern_log(LOG_ERR, "%s(): rtb itable lookup failed for mesh-group %s (id %u) in rtb %s (id %u)\n",
               "mesh_group_delete_req", req->name, req->id, rtb->rtb_name, rtb->rtb_id);
    return ENOENT;
  }
  return mesh_group_delete_one(rtb, g);
}

int mesh_group_delete_one(struct rtb *rtb, struct mesh_group *g) {
  struct vpls_rtb *v = fields(rtb);
  if (g->mg_num_members != 0) {
    if (!(g->mg_flags & MESH_GROUP_F_DELETED)) {
      g->mg_flags |= MESH_GROUP_F_DELETED;
      report_change(g);
    }
    return EBUSY;
  }
  g->mg_flags |= MESH_GROUP_F_DELETED;
  (void)rts_mesh_group_report(3, g);
  const bool replicated = g->mg_ifstate != nullptr;
  if (replicated) rts_mesh_group_ifstate_detach(g);
  if (!patricia_delete(&v->vrtb_mg_tree, &g->mg_node))
    kern_log(LOG_ERR, "%s(): patricia delete failed for mesh-group %s (id %u) in rtb %s (id %u)\n",
             "mesh_group_delete_one", g->mg_name, g->mg_id, rtb->rtb_name, rtb->rtb_id);
  const uint16_t id = g->mg_id;
  // The id stays reserved until the group's replication record is freed;
  // without a record nobody will read the delete.
  // An id at or above a lowered maximum cannot be held (nor taken again):
  // its slot is emptied so that it names no freed group.
  if (replicated) itable16_invalidate(v->vrtb_mg_table, &id);
  if (!itable16_is_held(v->vrtb_mg_table, &id)) itable16_remove(v->vrtb_mg_table, &id);
  if (vpls_debug)
    kern_log(LOG_INFO, "%s(): Deleted mesh-group %s (id %u) from rtb %s (id %u)\n", "mesh_group_delete_one",
             g->mg_name, id, rtb->rtb_name, rtb->rtb_id);
  if (v->vrtb_nobjects > 0) v->vrtb_nobjects--;
  if (v->vrtb_nobjects == 0 && (rtb->rtb_flags & RTBF_DELETED) && !(rtb->rtb_flags & RTBF_DONT_FREE))
    (void)rt_table_unref(rtb);
  free(g, M_MESH_GROUP);
  return 0;
}

int mesh_group_delete_default(struct rtb *rtb) {
  if (table_deleted(rtb)) return 0;
  struct vpls_rtb *v = fields(rtb);
  MPASS4(v != nullptr && v->vrtb_mg_table != nullptr, "vrtb->mesh_group_table", "netvpls/vpls_mesh", __LINE__);
  int result = 0;
  for (uint16_t id : kBuiltin) {
    struct mesh_group *g = by_id(v, id);
    if (g == nullptr || (g->mg_flags & MESH_GROUP_F_DELETED)) continue;
    result = mesh_group_delete_one(rtb, g);
    if (result != 0 && result != EBUSY)
      kern_log(LOG_ERR, "%s(): Could not delete mesh-group id %u from rtb %s (id %u)\n", "mesh_group_delete_default",
               id, rtb->rtb_name, rtb->rtb_id);
  }
  return result;
}

int mesh_group_get_req(struct rtb *rtb, const struct mesh_group_req *req, struct mesh_group **out) {
  struct vpls_rtb *v = fields(rtb);
  const bool ready = v != nullptr && v->vrtb_mg_table != nullptr;
  const uint16_t max = ready ? v->vrtb_max_mg_index : MESH_GROUP_DEFAULT_MAX;
  if (req->id != MESH_GROUP_ANY && req->id > max) return EINVAL;
  struct mesh_group *g = nullptr;
  if (ready) g = req->id == MESH_GROUP_ANY ? by_name(v, req->name_len, req->name) : by_id(v, req->id);
  if (g == nullptr) return ENOENT;
  *out = g;
  return 0;
}

int mesh_group_getnext_req(struct rtb *rtb, const struct mesh_group_req *req, struct mesh_group **out) {
  struct vpls_rtb *v = fields(rtb);
  const bool ready = v != nullptr && v->vrtb_mg_table != nullptr;
  const uint16_t max = ready ? v->vrtb_max_mg_index : MESH_GROUP_DEFAULT_MAX;
  if (req->id != MESH_GROUP_ANY && req->id > max) return EINVAL;
  if (!ready) return ENOENT;
  struct mesh_group *g;
  if (req->id == MESH_GROUP_ANY) {
    g = reinterpret_cast<struct mesh_group *>(
        req->name_len == 0 ? patricia_find_next(&v->vrtb_mg_tree, nullptr)
                           : patricia_getnext(&v->vrtb_mg_tree, req->name_len, req->name, false));
  } else {
    g = static_cast<struct mesh_group *>(itable16_getnext(v->vrtb_mg_table, &req->id, nullptr, ITABLE_WALK_ALL));
  }
  if (g == nullptr) return ENOENT;
  *out = g;
  return 0;
}

int mesh_group_walk(struct rtb *rtb, int (*fn)(struct rtb *, struct mesh_group *, void *), void *arg) {
  struct vpls_rtb *v = fields(rtb);
  if (v == nullptr || v->vrtb_mg_table == nullptr) return 0;
  uint16_t id = 0;
  auto *g = static_cast<struct mesh_group *>(itable16_getnext(v->vrtb_mg_table, nullptr, &id, ITABLE_WALK_ALL));
  while (g != nullptr) {
    const uint16_t at = id;
    if (int r = fn(rtb, g, arg)) return r;
    g = static_cast<struct mesh_group *>(itable16_getnext(v->vrtb_mg_table, &at, &id, ITABLE_WALK_ALL));
  }
  return 0;
}

void mesh_group_remove_table_entry(struct rtb *rtb, uint16_t id) {
  struct vpls_rtb *v = fields(rtb);
  if (v != nullptr && v->vrtb_mg_table != nullptr && itable16_is_held(v->vrtb_mg_table, &id))
    itable16_remove(v->vrtb_mg_table, &id);
}

int mesh_group_add_iff(struct vpls_iff_aux *aux, struct iff *iff, uint16_t id) {
  const char *fn = "mesh_group_add_iff";
  struct rtb *rtb = iff_table(iff, fn, " ");
  if (rtb == nullptr) return ENOENT;
  struct vpls_rtb *v = fields(rtb);
  if (table_deleted(rtb) || v == nullptr || v->vrtb_mg_table == nullptr) {
    if (vpls_debug)
      kern_log(LOG_WARNING, "%s(): Trying to add iff to mesh-group id %u in rtb %s (id %u), %s\n", fn, id,
               rtb->rtb_name, rtb->rtb_id,
               table_deleted(rtb) ? "when table is in deleted state" : "but rtb has no mesh-group itable");
    return ENOENT;
  }
  struct mesh_group *g = by_id(v, id);
  if (g == nullptr) {
    if (vpls_debug)
      kern_log(LOG_ERR, "%s(): rtb itable lookup failed for mesh-group id %u in rtb %s (id %u)\n", fn, id,
               rtb->rtb_name, rtb->rtb_id);
    return ENOENT;
  }
  if (g->mg_flags & MESH_GROUP_F_DELETED)
    kern_log(LOG_ERR,
             "%s(): Trying to add iff to mesh-group id %u in rtb %s (id %u), when mesh-group is in deleted state\n",
             fn, id, rtb->rtb_name, rtb->rtb_id);
  auto *m = static_cast<struct mesh_group_member *>(
      malloc(sizeof(struct mesh_group_member), M_MESH_GROUP, M_NOWAIT | M_ZERO));
  if (m == nullptr) {
    kern_log(LOG_DEBUG, "%s(): Memory allocation failed for mg_client in mesh-group %s (id %u) in rtb %s (id %u)\n",
             fn, g->mg_name, id, rtb->rtb_name, rtb->rtb_id);
    return ENOMEM;
  }
  m->mgm_kind = MESH_GROUP_KIND_IFF;
  m->mgm_aux = aux;
  m->mgm_next = g->mg_members;
  if (m->mgm_next != nullptr) m->mgm_next->mgm_prevp = &m->mgm_next;
  m->mgm_prevp = &g->mg_members;
  g->mg_members = m;
  g->mg_num_members++;
  aux->viff_mesh_member = m;
  aux->viff_mesh_group_index = id;
  if (vpls_debug) {
    const ifl_t *ifl = iff->iff_ifl;
    kern_log(LOG_INFO, "%s(): Added vpls iff %s:%d to meshgroup %s (id %u) in rtb %s (id %u)\n", fn,
             ifl_dev_name(ifl), ifl != nullptr ? static_cast<int>(ifl->ifl_subunit) : 0,
             g->mg_name, id, rtb->rtb_name, rtb->rtb_id);
  }
  return 0;
}

int mesh_group_del_iff(struct vpls_iff_aux *aux, struct iff *iff, uint32_t ifl_index) {
  const char *fn = "mesh_group_del_iff";
  struct rtb *rtb = iff_table(iff, fn, "");
  if (rtb == nullptr) return ENOENT;
  struct vpls_rtb *v = fields(rtb);
  if (v == nullptr || v->vrtb_mg_table == nullptr) {
    kern_log(LOG_ERR, "%s(): Trying to delete iff from mesh-group in rtb %s (id %u), but rtb has no mesh-group itable\n",
             fn, rtb->rtb_name, rtb->rtb_id);
    return ENOENT;
  }
  struct mesh_group *g = by_id(v, aux->viff_mesh_group_index);
  if (g == nullptr) {
    kern_log(LOG_ERR, "%s(): rtb itable lookup failed for mesh-group id %u in rtb %s (id %u)\n", fn,
             aux->viff_mesh_group_index, rtb->rtb_name, rtb->rtb_id);
    return ENOENT;
  }
  if (aux->viff_mesh_member != nullptr) unlink_member(g, aux->viff_mesh_member);
  if (vpls_debug) {
    const ifl_t *ifl = ifl_lookup_index(ifl_index);
    kern_log(LOG_INFO, "%s(): Deleted vpls iff %s:%d from mesh-group %s (id %u) in rtb %s (id %u)\n", fn,
             ifl_dev_name(ifl), ifl != nullptr ? static_cast<int>(ifl->ifl_subunit) : 0,
             g->mg_name, g->mg_id, rtb->rtb_name, rtb->rtb_id);
  }
  member_left(rtb, g);
  return 0;
}

int mesh_group_del_all_iffs(struct rtb *rtb, struct mesh_group *g) {
  for (struct mesh_group_member *m = g->mg_members, *next; m != nullptr; m = next) {
    next = m->mgm_next;
    if (m->mgm_kind == MESH_GROUP_KIND_IFF) unlink_member(g, m);
  }
  member_left(rtb, g);
  return 0;
}

void mesh_group_set_max(struct rtb *rtb, uint16_t max) {
  struct vpls_rtb *v = vpls_rtb_of(rtb);
  if (v == nullptr) return;
  v->vrtb_max_mg_index = max;
  if (v->vrtb_mg_table != nullptr) itable16_set_maxindex(v->vrtb_mg_table, max);
}

int mesh_group_table_exists(const struct rtb *rtb) {
  const struct vpls_rtb *v = fields(rtb);
  return v != nullptr && v->vrtb_mg_table != nullptr;
}

int mesh_group_index_taken(const struct rtb *rtb, uint16_t id) {
  const struct vpls_rtb *v = fields(rtb);
  if (v == nullptr || v->vrtb_mg_table == nullptr) return 0;
  return by_id(v, id) != nullptr || itable16_is_held(v->vrtb_mg_table, &id);
}

void mesh_group_table_destroy(struct rtb *rtb) {
  struct vpls_rtb *v = fields(rtb);
  if (v == nullptr || v->vrtb_mg_table == nullptr) return;
  uint16_t id = 0;
  while (auto *g = static_cast<struct mesh_group *>(itable16_getnext(v->vrtb_mg_table, nullptr, &id, ITABLE_WALK_ALL))) {
    for (struct mesh_group_member *m = g->mg_members, *next; m != nullptr; m = next) {
      next = m->mgm_next;
      unlink_member(g, m);
    }
    (void)mesh_group_delete_one(rtb, g);
  }
  (void)itable16_destroy(v->vrtb_mg_table);
  v->vrtb_mg_table = nullptr;
}

// The mesh group of a VPLS family in its message towards the engines
// (bytes 116-117, big-endian); 0xffff for other families.
void vpls_msg_mesh_group_index_add(uint8_t *msg, const struct iff *iff) {
  uint16_t id = MESH_GROUP_ANY;
  if (iff != nullptr && iff->iff_af == AF_VPLS && iff->iff_ifl != nullptr)
    if (const struct vpls_iff_aux *a = vpls_iff_aux_table(iff->iff_ifl->ifl_index)) id = a->viff_mesh_group_index;
  msg[116] = static_cast<uint8_t>(id >> 8);
  msg[117] = static_cast<uint8_t>(id);
}

}  // extern "C"

// ---- net.vpls.mesh_groups_dump ----
// A write selects a VPLS table by name; a read lists its groups in id
// order with their member interfaces, and forgets the selection.

namespace {

constexpr size_t kDumpNameLen = 128;  // the stored name, its NUL included
char mesh_dump_rtb[kDumpNameLen];

int dump_line(struct sysctl_req *req, const char *fmt, ...) __printflike(2, 3);
int dump_line(struct sysctl_req *req, const char *fmt, ...) {
  char line[160];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  if (n < 0) return EINVAL;
  size_t len = static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1;
  return SYSCTL_OUT(req, line, len);
}

int dump_group(struct rtb *, struct mesh_group *g, void *arg) {
  auto *req = static_cast<struct sysctl_req *>(arg);
  if (int e = dump_line(req, "    ->mesh_group: %s, id: %u\n", g->mg_name, static_cast<unsigned>(g->mg_id))) return e;
  for (const struct mesh_group_member *m = g->mg_members; m != nullptr; m = m->mgm_next) {
    if (m->mgm_kind != MESH_GROUP_KIND_IFF || m->mgm_aux == nullptr) continue;
    const ifl_t *ifl = ifl_lookup_index(m->mgm_aux->ifl);
    if (ifl == nullptr || ifl->ifl_dev == nullptr) continue;
    if (int e = dump_line(req, "        ->iff %s:%u\n", ifl->ifl_dev->ifd_name, static_cast<unsigned>(ifl->ifl_subunit)))
      return e;
  }
  return 0;
}

int sysctl_vpls_mesh_groups_dump(SYSCTL_HANDLER_ARGS) {
  (void)oidp;
  (void)arg1;
  (void)arg2;
  if (req->newptr != nullptr) {
    char name[kDumpNameLen] = {};
    size_t len = req->newlen < kDumpNameLen - 1 ? req->newlen : kDumpNameLen - 1;
    if (int e = SYSCTL_IN(req, name, len)) return e;
    name[kDumpNameLen - 1] = '\0';
    if (name[0] == '\0') return EINVAL;
    memcpy(mesh_dump_rtb, name, sizeof name);
    return 0;
  }
  struct rtb *rtb = mesh_dump_rtb[0] != '\0' ? rt_table_name_find(AF_VPLS, 0, mesh_dump_rtb) : nullptr;
  int error;
  if (rtb == nullptr || !mesh_group_table_exists(rtb))
    error = ENOENT;
  else if ((error = dump_line(req, "rtb %s\n", mesh_dump_rtb)) == 0)
    error = mesh_group_walk(rtb, dump_group, req);
  if (req->oldptr != nullptr) mesh_dump_rtb[0] = '\0';
  return error;
}

}  // namespace

SYSCTL_DECL(_net_vpls);
SYSCTL_PROC(_net_vpls, OID_AUTO, mesh_groups_dump, CTLTYPE_STRING | CTLFLAG_RW, nullptr, 0,
            sysctl_vpls_mesh_groups_dump, "A", "the mesh groups of a VPLS table, by the table's name");
