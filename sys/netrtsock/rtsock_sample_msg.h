#pragma once
// Sampling messages: requests on the parameter sets of the sampling
// layer, the report to subscribed sockets and the replication of each
// set.

#include <cstdint>

#include "sys/cdefs.h"

struct mbuf;
struct rtcb;
struct rts_ifstate;
struct sample_set;
struct sample_params;

#define RTM_SAMPLE 40
#define RTS_SAMPLE_VERSION 97
#define RTS_KIND_SAMPLE 19
#define RTS_IFS_SAMPLE 18
#define RTS_SAMPLE_MSGLEN 120  // the message's length as i386 lays it out

typedef int (*rts_samp_reporter_t)(void *arg, int op, struct sample_set *s);

__BEGIN_DECLS
int rts_samplemproc(void *body, struct mbuf **answers, struct rtcb *rp);
uint32_t rts_sample_mlen(void);
int rts_sample_mput(int op, uint32_t seq, uint16_t cls, uint8_t proto, uint16_t inst_id, struct mbuf **list);

int rts_samp_register(int flag, rts_samp_reporter_t fn, void *arg);
int rts_samp_report(int op, struct sample_set *s);
int rts_samp_reporter(void *list, int op, struct sample_set *s);
void rts_sample_msg_init(void *);

void rts_sample_ifstate_init(void *);
void rts_sample_ifstate_attach(struct sample_set *s);
void rts_sample_ifstate_change(struct sample_set *s);
void rts_sample_ifstate_detach(struct sample_set *s);
void rts_sample_ifstate_free(struct rts_ifstate *ifs);
int rts_sample_ifstate_info(struct rts_ifstate **slot, struct ifs_ident *ident, void *out);
struct ifs_ident;
struct rts_ifcl;
int rts_sample_asyncmsg(int op, struct ifs_ident *ident, struct rts_ifcl **owner, struct rts_ifstate **slot);
int rts_sample_asyncdelmsg(struct ifs_ident *ident, struct rts_ifcl **owner);
uint32_t rts_sample_delmlen(void);
int rts_sample_delmput(const struct sample_params *saved, struct mbuf **list);
void *rts_sample_get_handle(struct rts_ifstate *ifs, int which);
int rts_sample_log(struct rts_ifstate *ifs, const char *prefix, char *buf, int size);
extern const struct rts_ifstate_methods rts_sample_methods;
__END_DECLS
// ---- the saved copy of a record ----
struct rts_ifstate;
__BEGIN_DECLS
// The parameters a deleted instance's record kept, NULL before its delete.
const struct sample_params *rts_sample_ifstate_saved(struct rts_ifstate *ifs);
__END_DECLS
