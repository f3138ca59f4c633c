#pragma once
// Interface bridge-domain binding messages (type 90), their report to
// subscribed sockets and the explicit bindings' interface-state records
// (type 47).

#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct mbuf;
struct rtcb;
struct rts_ifcl;
struct ifbd;

#define RTM_IFBD 90
#define RTS_IFBD_VERSION 97
#define RTS_IFBD_MSGLEN 88  // the i386 record, header included
#define RTS_KIND_IFBD 45
#define RTS_IFS_IFBD 47
#define RTS_IFBD_INFO_LEN 16

// Inherited-value bits of a built message.
#define RTS_IFBD_INH_SETTING1 0x01
#define RTS_IFBD_INH_SETTING2 0x02
#define RTS_IFBD_INH_STP 0x04
#define RTS_IFBD_INH_NOSEQ 0x08
#define RTS_IFBD_INH_SETTING4 0x10

// What a binding's record keeps once the binding is gone.
struct ifbd_saved {
  uint32_t generation;
  uint32_t ifl;
  uint16_t bd_index;
  uint16_t vlan;
  struct rts_ifstate *suppress;  // the VPLS family's record at the delete
};

typedef int (*rts_ifbd_reporter_t)(void *list, int op, struct ifbd *b);

__BEGIN_DECLS
int rts_ifbdmproc(void *body, struct mbuf **answers, struct rtcb *rp);
int rts_ifbdmput(int op, uint32_t seq, const struct ifbd *b, struct mbuf **list);
// Zeroes a message and sets the fields whose defaults are not 0.
void ifbdmsg_set_default_values(void *msg, uint32_t len);

int rts_ifbd_register(int flag, rts_ifbd_reporter_t fn, void *arg);
int rts_ifbd_report(int op, struct ifbd *b);
int rts_ifbd_reporter(void *list, int op, struct ifbd *b);
void rts_ifbd_change(struct ifbd *b);
void rts_ifbd_change_unlocked(struct ifbd *b);
void rts_ifbd_msg_init(void *);

void rts_ifbd_ifstate_init(void *);
void rts_ifbd_ifstate_attach(struct ifbd *b);
void rts_ifbd_ifstate_change(struct ifbd *b);
void rts_ifbd_ifstate_selective_change(struct ifbd *b, uint64_t client_mask);
void rts_ifbd_ifstate_detach(struct ifbd *b);
void rts_ifbd_ifstate_free(struct rts_ifstate *ifs);
int rts_ifbd_ifstate_info(struct rts_ifstate **slot, struct ifs_ident *ident, void *out);
uint32_t rts_ifbddelmlen(void);
int rts_ifbddelmput(struct rts_ifstate *ifs, struct mbuf **list);
int rts_ifbd_asyncmsg(int op, struct ifs_ident *ident, struct rts_ifcl **owner, struct rts_ifstate **slot);
struct rts_ifstate *rts_ifbd_get_parent(struct rts_ifcl *client, struct rts_ifstate **slot);
struct rts_ifstate *rts_ifbd_get_suppress(struct ifs_ident *ident);
int rts_ifbd_log(struct rts_ifstate *ifs, const char *prefix, char *buf, int size);
void *rts_ifbd_get_handle(struct rts_ifstate *ifs, int which);
uint64_t *rts_ifbd_get_client_ack_mask(struct rts_ifstate *ifs);
extern const struct rts_ifstate_methods rts_ifbd_methods;
__END_DECLS
