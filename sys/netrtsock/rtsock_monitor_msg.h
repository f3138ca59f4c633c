#pragma once
// Monitoring messages: configuration of monitoring interfaces and state
// requests to the engines, the reports to subscribed sockets and the
// replication of each monitoring object.

#include <cstdint>

#include "sys/cdefs.h"

struct mbuf;
struct rtcb;
struct rts_ifstate;
struct ifs_ident;
struct rts_ifcl;
struct mon_obj;
struct mon_params;
struct mon_state_answer;

#define RTM_MON 43
#define RTM_MON_STATE 44
#define RTS_KIND_MON 20
#define RTS_KIND_MON_STATE 23
#define RTS_IFS_MON 19
#define MON_FIXLEN 276
#define MON_STATE_FIXLEN 44
#define MON_INFO_LEN 356

typedef int (*rts_mon_reporter_t)(void *arg, int op, struct mon_obj *o);
typedef int (*rts_mon_state_reporter_t)(void *arg, int op, const struct mon_state_answer *a);

__BEGIN_DECLS
int rts_monitormproc(struct mbuf *m, struct mbuf **reply, struct rtcb *rp);
int rts_mon_statemproc(struct mbuf *m, struct mbuf **reply, struct rtcb *rp);
// The message of a parameter set: its length with a NULL buffer. With
// `del`, the delete message's identity fields only, without entries.
uint32_t rts_mon_params_put(uint8_t *buf, const struct mon_params *p, int del);
uint32_t mon_msg_len(const struct mon_obj *o);
uint32_t rts_mon_mlen(const struct mon_obj *o);
uint32_t rts_mon_mput(int op, uint32_t seq, const struct mon_obj *o, uint8_t *buf);
uint32_t mon_state_msg_len(const struct mon_state_answer *a);
void mon_state_set_len(uint8_t *buf, const struct mon_state_answer *a);

int rts_mon_register(int flag, rts_mon_reporter_t fn, void *arg);
int rts_mon_report(int op, struct mon_obj *o);
int rts_mon_reporter(void *list, int op, struct mon_obj *o);
int rts_mon_state_register(int flag, rts_mon_state_reporter_t fn, void *arg);
int rts_mon_state_report(int op, const struct mon_state_answer *a);
int rts_mon_state_reporter(void *list, int op, const struct mon_state_answer *a);
void rts_monitor_msg_init(void *);

void rts_monitor_ifstate_init(void *);
void rts_monitor_ifstate_attach(struct mon_obj *o);
void rts_monitor_ifstate_change(struct mon_obj *o);
void rts_monitor_ifstate_detach(struct mon_obj *o);
void rts_monitor_ifstate_free(struct rts_ifstate *ifs);
int rts_monitor_ifstate_info(struct rts_ifstate **slot, struct ifs_ident *ident, void *out);
uint32_t get_monitor_params_from_ident(uint8_t *buf, const struct mon_params *saved);
uint32_t rts_mon_delmlen(const struct mon_params *saved);
uint32_t rts_mon_delmput(const struct mon_params *saved, uint8_t *buf);
int rts_monitor_asyncmsg(int op, struct ifs_ident *ident, struct rts_ifcl **owner, struct rts_ifstate **slot);
int rts_monitor_asyncdelmsg(struct ifs_ident *ident, struct rts_ifcl **owner);
struct rts_ifstate *rts_monitor_get_parent(struct rts_ifcl *client, struct rts_ifstate **slot);
void *rts_monitor_get_handle(struct rts_ifstate *ifs, int which);
int rts_mon_log(struct rts_ifstate *ifs, const char *prefix, char *buf, int size);
extern const struct rts_ifstate_methods rts_monitor_methods;
__END_DECLS
// ---- the saved copy of a record ----
struct rts_ifstate;
__BEGIN_DECLS
// The parameters a deleted entry's record kept, NULL before its delete.
const struct mon_params *rts_mon_ifstate_saved(struct rts_ifstate *ifs);
__END_DECLS
