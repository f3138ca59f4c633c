// interim: the VPLS layer (pseudowires, member interfaces, flooding by mesh
// group) is not built yet; this keeps the mesh groups of each routing
// instance with their index table, and reports and replicates each change.

#include "netvpls/vpls_mesh.h"

#include "net/route.h"
#include "netrtsock/qrv_caps.h"
#include "netrtsock/rtsock_mesh.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"


namespace {

enum : uint8_t { kFree, kUsed, kHeld };

// The mesh-group table of one route table, valid while the route table is
// the incarnation it was made for.
struct mg_table {
  const struct rtb *rtb;
  uint32_t incarnation;
  struct mesh_group *groups;  // name order
  struct mesh_group *by_index[MESH_GROUP_MAX_INDEX + 1];
  uint8_t state[MESH_GROUP_MAX_INDEX + 1];
  struct mg_table *next;
};

struct mg_table *tables;

struct mg_table *table_of(const struct rtb *rtb, bool create) {
  for (struct mg_table *t = tables; t != nullptr; t = t->next)
    if (t->rtb == rtb && t->incarnation == rtb->rtb_seqno) return t;
  if (!create) return nullptr;
  auto *t = static_cast<struct mg_table *>(malloc(sizeof(struct mg_table), M_MESH_GROUP, M_NOWAIT | M_ZERO));
  if (t == nullptr) return nullptr;
  t->rtb = rtb;
  t->incarnation = rtb->rtb_seqno;
  t->next = tables;
  tables = t;
  return t;
}

struct mesh_group *by_name(struct mg_table *t, const char *name) {
  for (struct mesh_group *g = t->groups; g != nullptr; g = g->next)
    if (strcmp(g->name, name) == 0) return g;
  return nullptr;
}

void unlink(struct mg_table *t, struct mesh_group *g) {
  for (struct mesh_group **pp = &t->groups; *pp != nullptr; pp = &(*pp)->next)
    if (*pp == g) {
      *pp = g->next;
      return;
    }
}

// The group a get names: by index, or by name for 0xFFFF.
int find(struct mg_table *t, const struct mesh_group_req *req, struct mesh_group **out) {
  if (req->gidx != MESH_GROUP_ANY && req->gidx > MESH_GROUP_MAX_INDEX) return EINVAL;
  struct mesh_group *g = nullptr;
  if (t != nullptr) g = req->gidx == MESH_GROUP_ANY ? by_name(t, req->name) : t->by_index[req->gidx];
  if (g == nullptr) return ENOENT;
  *out = g;
  return 0;
}

void release(struct mg_table *t, struct mesh_group *g) {
  (void)rts_mesh_group_report(3, g);
  unlink(t, g);
  t->by_index[g->gidx] = nullptr;
  if (g->ifs != nullptr) {
    t->state[g->gidx] = kHeld;
    rts_mesh_group_ifstate_detach(g);
  } else {
    t->state[g->gidx] = kFree;
  }
  free(g, M_MESH_GROUP);
}

}  // namespace

extern "C" {

int mesh_group_add_req(struct rtb *rtb, const struct mesh_group_req *req, struct mesh_group **out) {
  if (req->gidx != MESH_GROUP_ANY && req->gidx > MESH_GROUP_MAX_INDEX) return ENOENT;
  struct mg_table *t = table_of(rtb, true);
  if (t == nullptr) return ENOMEM;
  if (by_name(t, req->name) != nullptr) return EEXIST;
  uint16_t gidx = req->gidx;
  if (gidx == MESH_GROUP_ANY) {
    if (qrv_backup_replicated()) return EINVAL;
    for (uint16_t i = MESH_GROUP_FIRST_FREE; i <= MESH_GROUP_MAX_INDEX && gidx == MESH_GROUP_ANY; i++)
      if (t->state[i] == kFree) gidx = i;
    if (gidx == MESH_GROUP_ANY) return ENOSPC;
  } else if (t->state[gidx] != kFree) {
    return EEXIST;
  }
  auto *g = static_cast<struct mesh_group *>(malloc(sizeof(struct mesh_group), M_MESH_GROUP, M_NOWAIT | M_ZERO));
  if (g == nullptr) return ENOMEM;
  memcpy(g->name, req->name, sizeof g->name);
  g->name[MESH_GROUP_NAMESIZ - 1] = '\0';
  g->name_len = req->name_len;
  g->attr = req->attr;
  g->gidx = gidx;
  g->lrid = rtb->rtb_lrid;
  g->af = req->af;
  g->table = req->table;
  g->flags = req->flags & ~MESH_GROUP_F_DELETED;
  struct mesh_group **pp = &t->groups;
  while (*pp != nullptr && strcmp((*pp)->name, g->name) < 0) pp = &(*pp)->next;
  g->next = *pp;
  *pp = g;
  t->by_index[gidx] = g;
  t->state[gidx] = kUsed;
  (void)rts_mesh_group_report(1, g);
  rts_mesh_group_ifstate_attach(g);
  *out = g;
  return 0;
}

int mesh_group_change_req(struct rtb *rtb, const struct mesh_group_req *req, struct mesh_group **out) {
  if (req->gidx < MESH_GROUP_FIRST_FREE || req->gidx > MESH_GROUP_MAX_INDEX) return ENOENT;
  struct mg_table *t = table_of(rtb, false);
  struct mesh_group *g = t != nullptr ? t->by_index[req->gidx] : nullptr;
  if (g == nullptr || (g->flags & MESH_GROUP_F_DELETED)) return ENOENT;
  g->flags = req->flags & ~MESH_GROUP_F_DELETED;
  (void)rts_mesh_group_report(2, g);
  rts_mesh_group_ifstate_change(g);
  *out = g;
  return 0;
}

int mesh_group_delete_req(struct rtb *rtb, const struct mesh_group_req *req) {
  if (req->gidx < MESH_GROUP_FIRST_FREE || req->gidx > MESH_GROUP_MAX_INDEX) return EINVAL;
  struct mg_table *t = table_of(rtb, false);
  struct mesh_group *g = t != nullptr ? t->by_index[req->gidx] : nullptr;
  if (g == nullptr) return ENOENT;
  if (g->members != 0) {
    // It goes once its last member has left.
    g->flags |= MESH_GROUP_F_DELETED;
    (void)rts_mesh_group_report(2, g);
    rts_mesh_group_ifstate_change(g);
    return EBUSY;
  }
  release(t, g);
  return 0;
}

int mesh_group_get_req(struct rtb *rtb, const struct mesh_group_req *req, struct mesh_group **out) {
  return find(table_of(rtb, false), req, out);
}

int mesh_group_getnext_req(struct rtb *rtb, const struct mesh_group_req *req, struct mesh_group **out) {
  if (req->gidx != MESH_GROUP_ANY && req->gidx > MESH_GROUP_MAX_INDEX) return EINVAL;
  struct mg_table *t = table_of(rtb, false);
  if (t == nullptr) return ENOENT;
  if (req->gidx == MESH_GROUP_ANY) {
    for (struct mesh_group *g = t->groups; g != nullptr; g = g->next)
      if (strcmp(g->name, req->name) > 0) {
        *out = g;
        return 0;
      }
    return ENOENT;
  }
  for (unsigned i = req->gidx + 1u; i <= MESH_GROUP_MAX_INDEX; i++)
    if (t->by_index[i] != nullptr) {
      *out = t->by_index[i];
      return 0;
    }
  return ENOENT;
}

void mesh_group_remove_table_entry(struct rtb *rtb, uint16_t gidx) {
  struct mg_table *t = table_of(rtb, false);
  if (t != nullptr && gidx <= MESH_GROUP_MAX_INDEX && t->state[gidx] == kHeld) t->state[gidx] = kFree;
}

int mesh_group_table_exists(const struct rtb *rtb) { return table_of(rtb, false) != nullptr; }

int mesh_group_index_taken(const struct rtb *rtb, uint16_t gidx) {
  struct mg_table *t = table_of(rtb, false);
  return t != nullptr && gidx <= MESH_GROUP_MAX_INDEX && t->state[gidx] != kFree;
}

void mesh_group_table_destroy(struct rtb *rtb) {
  struct mg_table *t = table_of(rtb, false);
  if (t == nullptr) return;
  while (t->groups != nullptr) release(t, t->groups);
  for (struct mg_table **pp = &tables; *pp != nullptr; pp = &(*pp)->next)
    if (*pp == t) {
      *pp = t->next;
      break;
    }
  free(t, M_MESH_GROUP);
}

}  // extern "C"
