#pragma once
// Mesh-group messages (type 87), their report to subscribed sockets and
// the groups' interface-state records (type 44), which hold a group's
// index in its routing instance until every client read its delete.

#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct mbuf;
struct rtcb;
struct rts_ifcl;
struct mesh_group;

#define RTM_MESH_GROUP 87
#define RTS_MESH_GROUP_VERSION 96
#define RTS_MESH_GROUP_MSGLEN 60  // the i386 record, header included
#define RTS_KIND_MESH_GROUP 42
#define RTS_IFS_MESH_GROUP 44
#define RTS_MESH_GROUP_INFO_LEN 52

// What a group's record keeps once the group is gone.
struct mesh_group_del_ident {
  char name[36];
  uint32_t attr;
  uint16_t gidx;
  uint8_t lrid;
  uint8_t af;
  uint16_t table;
  uint16_t name_len;
  uint32_t flags;
  uint32_t incarnation;  // of the route table when the group was deleted
};

typedef int (*rts_mesh_group_reporter_t)(void *list, int op, struct mesh_group *g);

__BEGIN_DECLS
int rts_mesh_group_mproc(void *body, struct mbuf **answers, struct rtcb *rp);
uint32_t rts_mesh_group_mlen(void);
int rts_mesh_group_mput(int op, uint32_t seq, const struct mesh_group *g, struct mbuf **list);

int rts_mesh_group_register(int flag, rts_mesh_group_reporter_t fn, void *arg);
int rts_mesh_group_report(int op, struct mesh_group *g);
int rts_mesh_group_reporter(void *list, int op, struct mesh_group *g);
void rts_mesh_group_msg_init(void *);

void rts_mesh_group_ifstate_init(void *);
void rts_mesh_group_ifstate_attach(struct mesh_group *g);
void rts_mesh_group_ifstate_change(struct mesh_group *g);
void rts_mesh_group_ifstate_detach(struct mesh_group *g);
void rts_mesh_group_ifstate_free(struct rts_ifstate *ifs);
int rts_mesh_group_ifstate_info(struct rts_ifstate **slot, struct ifs_ident *ident, void *out);
uint32_t rts_mesh_group_delmlen(void);
int rts_mesh_group_delmput(const struct mesh_group_del_ident *d, struct mbuf **list);
int rts_mesh_group_asyncmsg(int op, struct ifs_ident *ident, struct rts_ifcl **owner, struct rts_ifstate **slot);
int rts_mesh_group_asyncdelmsg(struct ifs_ident *ident, struct rts_ifcl **owner);
struct rts_ifstate *rts_mesh_group_get_parent(struct rts_ifcl *client, struct rts_ifstate **slot);
void *rts_mesh_group_get_handle(struct rts_ifstate *ifs, int which);
int rts_mesh_group_log(struct rts_ifstate *ifs, const char *prefix, char *buf, int size);
extern const struct rts_ifstate_methods rts_mesh_group_methods;
__END_DECLS

// ---- routing-engine replication ----
__BEGIN_DECLS
// What a deleted group's record keeps, NULL before the delete.
const struct mesh_group_del_ident *rts_mesh_group_ifstate_del_ident(struct rts_ifstate *ifs);
__END_DECLS
