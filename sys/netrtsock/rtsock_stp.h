#pragma once
// Spanning-tree forwarding-state messages (type 82), their report to
// subscribed sockets and the index entries' interface-state records
// (type 41), which hold an STP index until every client read its delete.

#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct mbuf;
struct rtcb;
struct rts_ifcl;
struct stp_entry;

#define RTM_STP 82
#define RTS_STP_VERSION 96
#define RTS_STP_MSGLEN 80   // the i386 record, header included
#define RTS_STP_IFRLEN 20
#define RTS_KIND_STP 38
#define RTS_IFS_STP 41
#define RTS_STP_INFO_LEN 6

typedef int (*rts_stp_reporter_t)(void *list, int op, struct stp_entry *e);

__BEGIN_DECLS
int rts_stpmproc(void *body, struct mbuf **answers, struct rtcb *rp);
int rts_stpmput(int op, uint32_t seq, const struct stp_entry *e, int with_ifr, struct mbuf **list);

int rts_stp_register(int flag, rts_stp_reporter_t fn, void *arg);
int rts_stp_report(int op, struct stp_entry *e);
int rts_stp_reporter(void *list, int op, struct stp_entry *e);
void rts_stp_msg_init(void *);

void rts_stp_ifstate_init(void *);
void rts_stp_ifstate_attach(struct stp_entry *e);
void rts_stp_ifstate_change(struct stp_entry *e);
void rts_stp_ifstate_selective_change(struct stp_entry *e, uint64_t client_mask);
void rts_stp_ifstate_detach(struct stp_entry *e);
void rts_stp_ifstate_free(struct rts_ifstate *ifs);
int rts_stp_ifstate_info(struct rts_ifstate **slot, struct ifs_ident *ident, void *out);
uint32_t rts_stpdelmlen(void);
int rts_stpdelmput(uint16_t index, struct mbuf **list);
int rts_stp_asyncmsg(int op, struct ifs_ident *ident, struct rts_ifcl **owner, struct rts_ifstate **slot);
int rts_stp_asyncdelmsg(struct ifs_ident *ident, struct rts_ifcl **owner);
struct rts_ifstate *rts_stp_get_parent(struct rts_ifcl *client, struct rts_ifstate **slot);
int rts_stp_log(struct rts_ifstate *ifs, const char *prefix, char *buf, int size);
void *rts_stp_get_handle(struct rts_ifstate *ifs, int which);
uint64_t *rts_stp_get_client_ack_mask(struct rts_ifstate *ifs);
extern const struct rts_ifstate_methods rts_stp_methods;
__END_DECLS
// ---- the saved index of a record ----
struct rts_ifstate;
__BEGIN_DECLS
// The STP index a deleted entry's record kept, NULL before its delete.
const uint16_t *rts_stp_ifstate_saved_index(struct rts_ifstate *ifs);
__END_DECLS
