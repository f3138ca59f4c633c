#pragma once
// Bridge-domain messages (type 89), their report to subscribed sockets and
// the domains' interface-state records (type 46), which hold a domain's
// index until every client read its delete.

#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct mbuf;
struct rtcb;
struct rts_ifcl;
struct bridge_domain;

#define RTM_BD 89
#define RTS_BD_VERSION 96
#define RTS_BD_MSGLEN 100  // the i386 record, header included
#define RTS_KIND_BD 44
#define RTS_IFS_BD 46
#define RTS_BD_INFO_FILTERS 0x8000001
#define RTS_BD_INFO_LEN 132
#define RTS_BD_F_POINTCHANGE 0x1
#define RTS_BD_F_DELETED 0x2
#define RTS_BD_TABLE_DELETING 0x2  // flag of the routing instance's table

// What a domain's record keeps once the domain is gone.
struct bd_saved {
  uint16_t index;
  uint16_t table_id;
  uint32_t value_d;
  char name[128];
  char long_name[384];
  uint32_t token_re;
  uint32_t token_mlp;
};

typedef int (*rts_bd_reporter_t)(void *list, int op, struct bridge_domain *bd);

__BEGIN_DECLS
int rts_bdmproc(void *body, struct mbuf **answers, struct rtcb *rp);
int rts_bdmput(int op, uint32_t seq, const struct bridge_domain *bd, struct mbuf **list);

int rts_bd_register(int flag, rts_bd_reporter_t fn, void *arg);
int rts_bd_report(int op, struct bridge_domain *bd);
int rts_bd_reporter(void *list, int op, struct bridge_domain *bd);
void rts_bd_msg_init(void *);

void rts_bd_ifstate_init(void *);
void rts_bd_ifstate_attach(struct bridge_domain *bd);
void rts_bd_ifstate_change(struct bridge_domain *bd);
void rts_bd_ifstate_selective_change(struct bridge_domain *bd, uint64_t client_mask);
void rts_bd_ifstate_detach(struct bridge_domain *bd);
void rts_bd_ifstate_free(struct rts_ifstate *ifs);
int rts_bd_ifstate_info(struct rts_ifstate **slot, struct ifs_ident *ident, void *out);
uint32_t rts_bddelmlen(void);
int rts_bddelmput(struct rts_ifstate *ifs, struct mbuf **list);
int rts_bd_asyncmsg(int op, struct ifs_ident *ident, struct rts_ifcl **owner, struct rts_ifstate **slot);
struct rts_ifstate *rts_bd_get_parent(struct rts_ifcl *client, struct rts_ifstate **slot);
int rts_bd_log(struct rts_ifstate *ifs, const char *prefix, char *buf, int size);
void *rts_bd_get_handle(struct rts_ifstate *ifs, int which);
uint64_t *rts_bd_get_client_ack_mask(struct rts_ifstate *ifs);
extern const struct rts_ifstate_methods rts_bd_methods;
__END_DECLS
