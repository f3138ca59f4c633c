#pragma once
// Mesh groups of VPLS routing instances: each instance's route table has a
// table of group indexes, and each group a name, an attribute, flags and a
// count of members. A deleted group's index stays taken in its instance
// until every interface-state client has read the delete.

#include "sys/cdefs.h"
#include "sys/types.h"

#define MESH_GROUP_NAMESIZ 33     // 32 characters and the NUL
#define MESH_GROUP_MAX_INDEX 255  // the largest index of a routing instance
#define MESH_GROUP_FIRST_FREE 2   // 0 and 1 are the instance's own groups
#define MESH_GROUP_ANY 0xFFFF     // add: the kernel chooses; get: by name
#define MESH_GROUP_F_DELETED 0x2

struct rtb;
struct rts_ifstate;

// A request as the routing socket hands it over.
struct mesh_group_req {
  uint32_t attr;
  uint16_t name_len;
  char name[MESH_GROUP_NAMESIZ];
  uint16_t gidx;
  uint8_t af;
  uint16_t table;
  uint32_t flags;
};

struct mesh_group {
  char name[MESH_GROUP_NAMESIZ];
  uint32_t attr;
  uint16_t gidx;
  uint8_t lrid;
  uint8_t af;
  uint16_t table;
  uint16_t name_len;
  uint32_t flags;
  uint32_t members;  // pseudowires and interfaces in the group
  struct rts_ifstate *ifs;
  struct mesh_group *next;  // name order within the instance
};

__BEGIN_DECLS
int mesh_group_add_req(struct rtb *rtb, const struct mesh_group_req *req, struct mesh_group **out);
int mesh_group_change_req(struct rtb *rtb, const struct mesh_group_req *req, struct mesh_group **out);
int mesh_group_delete_req(struct rtb *rtb, const struct mesh_group_req *req);
int mesh_group_get_req(struct rtb *rtb, const struct mesh_group_req *req, struct mesh_group **out);
int mesh_group_getnext_req(struct rtb *rtb, const struct mesh_group_req *req, struct mesh_group **out);
// Gives a held index back to the route table's mesh-group table.
void mesh_group_remove_table_entry(struct rtb *rtb, uint16_t gidx);
// Whether the route table has a mesh-group table, and whether an index of
// it is taken (by a group or held after a delete).
int mesh_group_table_exists(const struct rtb *rtb);
int mesh_group_index_taken(const struct rtb *rtb, uint16_t gidx);
// Drops every group and the mesh-group table of a route table.
void mesh_group_table_destroy(struct rtb *rtb);
__END_DECLS
