#pragma once
// Mesh groups of VPLS routing instances: named sets of an instance's VPLS
// interfaces among which frames are not flooded to each other. Every
// instance has "__ves__" (id 0, the pseudowires) and "__all_ces__" (id 1,
// the customer-edge interfaces); daemons add further groups and an
// interface joins one through its family's mesh-group TLV. A group with
// members is only marked deleted; its last member's departure deletes it.
// A deleted group's id stays reserved until every interface-state client
// has read the delete.

#include "libkern/patricia.h"
#include "sys/cdefs.h"
#include "sys/types.h"

#define MESH_GROUP_NAMESIZ 36     // the group's name field, NUL included
#define MESH_GROUP_MSG_NAMESIZ 34 // the request's name field
#define MESH_GROUP_DEFAULT_MAX 128
#define MESH_GROUP_VES 0
#define MESH_GROUP_ALL_CES 1
#define MESH_GROUP_FIRST_FREE 2
#define MESH_GROUP_ANY 0xFFFF     // add: the kernel chooses; get: by name
#define MESH_GROUP_F_DELETED 0x2
#define MESH_GROUP_KIND_IFF 1

struct rtb;
struct iff;
struct rts_ifstate;
struct vpls_iff_aux;

// A request as the routing socket hands it over.
struct mesh_group_req {
  uint32_t word;
  uint16_t name_len;  // NUL included
  char name[MESH_GROUP_MSG_NAMESIZ];
  uint16_t id;
  uint8_t family;
  uint16_t rtb_id;
  uint32_t flags;
};

struct mesh_group_member {
  uint8_t mgm_kind;  // MESH_GROUP_KIND_IFF
  struct vpls_iff_aux *mgm_aux;
  struct mesh_group_member *mgm_next;
  struct mesh_group_member **mgm_prevp;
};

struct mesh_group {
  struct patnode mg_node;  // the name tree's key follows: mg_name
  char mg_name[MESH_GROUP_NAMESIZ];
  uint32_t mg_msg_word;
  uint16_t mg_id;
  uint8_t mg_lr;
  uint8_t mg_family;
  uint16_t mg_rtb_id;
  uint16_t mg_name_len;
  uint32_t mg_flags;
  struct rts_ifstate *mg_ifstate;
  uint32_t mg_num_members;
  struct mesh_group_member *mg_members;  // newest first
};

__BEGIN_DECLS
// Creates the instance's id table and name tree and the two built-in
// groups; ENOMEM, or the error of a built-in group's add.
int mesh_group_init(struct rtb *rtb);
int mesh_group_add_req(struct rtb *rtb, const struct mesh_group_req *req, struct mesh_group **out);
int mesh_group_change_req(struct rtb *rtb, const struct mesh_group_req *req, struct mesh_group **out);
int mesh_group_delete_req(struct rtb *rtb, const struct mesh_group_req *req);
// 0, or EBUSY when the group still has members (it is marked deleted).
int mesh_group_delete_one(struct rtb *rtb, struct mesh_group *g);
// Deletes the built-in groups; the result of the last deletion.
int mesh_group_delete_default(struct rtb *rtb);
int mesh_group_get_req(struct rtb *rtb, const struct mesh_group_req *req, struct mesh_group **out);
int mesh_group_getnext_req(struct rtb *rtb, const struct mesh_group_req *req, struct mesh_group **out);
// Calls fn over the groups in id order; its first nonzero result, else 0.
int mesh_group_walk(struct rtb *rtb, int (*fn)(struct rtb *, struct mesh_group *, void *), void *arg);
// Frees a deleted group's id once its replication record is freed.
void mesh_group_remove_table_entry(struct rtb *rtb, uint16_t id);
int mesh_group_add_iff(struct vpls_iff_aux *aux, struct iff *iff, uint16_t id);
int mesh_group_del_iff(struct vpls_iff_aux *aux, struct iff *iff, uint32_t ifl_index);
int mesh_group_del_all_iffs(struct rtb *rtb, struct mesh_group *g);
// Sets the instance's largest id, and the id table's limit with it.
void mesh_group_set_max(struct rtb *rtb, uint16_t max);
// Whether the route table has a mesh-group table, and whether an id of it
// is taken (by a group or held after a delete).
int mesh_group_table_exists(const struct rtb *rtb);
int mesh_group_index_taken(const struct rtb *rtb, uint16_t id);
// Drops every group and the mesh-group table of a route table.
void mesh_group_table_destroy(struct rtb *rtb);
__END_DECLS
