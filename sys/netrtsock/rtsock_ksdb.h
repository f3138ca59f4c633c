#pragma once
// Session-database messages (type 91): requests on client sessions and
// their service sessions, the report to subscribed sockets, and the
// client sessions' interface-state records (type 48).

#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct mbuf;
struct rtcb;
struct rts_ifcl;
struct ksdb_client_session;

#define RTM_KSDB 91
#define RTS_KSDB_VERSION 96
#define RTS_KSDB_MSGLEN 48   // the i386 record, header included
#define RTS_KIND_KSDB 46
#define RTS_IFS_KSDB 48
#define RTS_KSDB_INFO_SERVICES 226
#define RTS_KSDB_INFO_LEN 12

// What a client session's record keeps once the session is gone.
struct ksdb_del_ident {
  uint64_t csid;
  uint32_t ifl;
};

typedef int (*rts_ksdb_reporter_t)(void *list, int op, struct ksdb_client_session *ks);

__BEGIN_DECLS
int rts_ksdbmproc(void *body, struct mbuf **answers, struct rtcb *rp);
uint32_t rts_ksdbmlen(void);
int rts_ksdbmput(int op, uint32_t seq, const struct ksdb_client_session *ks, struct mbuf **list);

int rts_ksdb_register(int flag, rts_ksdb_reporter_t fn, void *arg);
int rts_ksdbreporter(void *list, int op, struct ksdb_client_session *ks);
void rts_ksdb_msg_init(void *);

void rts_ksdb_ifstate_init(void *);
int rts_ksdb_delmput(const struct ksdb_del_ident *d, struct mbuf **list);
int rts_ksdb_asyncmsg(int op, struct ifs_ident *ident, struct rts_ifcl **owner, struct rts_ifstate **slot);
int rts_ksdb_asyncdelmsg(struct ifs_ident *ident, struct rts_ifcl **owner);
struct rts_ifstate *rts_ksdb_get_parent(struct rts_ifcl *client, struct rts_ifstate **slot);
void rts_ksdb_ifstate_free(struct rts_ifstate *ifs);
int rts_ksdb_ifstate_info(struct rts_ifstate **slot, struct ifs_ident *ident, void *out);
void *rts_ksdb_get_handle(struct rts_ifstate *ifs, int which);
int rts_ksdb_log(struct rts_ifstate *ifs, const char *prefix, char *buf, int size);
extern const struct rts_ifstate_methods rts_ksdb_methods;
__END_DECLS
// ---- the saved identity of a record ----
struct rts_ifstate;
__BEGIN_DECLS
// The identity a deleted session's record kept, NULL before its delete.
const struct ksdb_del_ident *rts_ksdb_ifstate_del_ident(struct rts_ifstate *ifs);
__END_DECLS
