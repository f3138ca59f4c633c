#pragma once
// Security-association messages (type 41), their counters (type 50) and
// the SAs' interface-state records (type 23).

#include "lib/libifstate/rtsock_ifstate.h"
#include "netrtsock/rtsock.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct ipsec_sa;
struct rts_ifcl;
struct rts_ifstate;

#define RTM_SADB 41
#define RTM_SADB_STATS 50
#define SADB_VERSION 97
#define SADB_FIXLEN 88
#define SADB_STATS_FIXLEN 32
#define SADB_STATS_MAX 150
#define RTS_KIND_SADB 26
#define RTS_IFS_SADB 23
#define SADB_SLOTS 48  // one per listener slot

struct sadb_del_ident {
  uint32_t spi, aux_spi;
  uint16_t index;
  uint8_t dir, proto, mode, type;
  uint16_t ifd_index;
  uint8_t ifd_attr;
  uint8_t fpc;  // FPC slot of the SA's device
  uint32_t ifl;
  uint8_t local[16], remote[16];
  char name[32];
};

struct rts_sadb_ifstate {
  struct rts_ifstate core;
  uint16_t index;
  uint8_t replaced;
  uint8_t inbound;  // the card must be given the SA's channel
  uint16_t slots[SADB_SLOTS];  // the channel each listener slot was given
  uint64_t mask;               // bit n: listener slot n holds a channel
  struct sadb_del_ident *del_ident;
  uint16_t cookie;  // the SA's cookie on its encryption-services card
};
#define SADB_SLOT_MASK ((1ull << SADB_SLOTS) - 1)

#define SADB_INFO_LEN 60

typedef int (*rts_sadb_reporter_t)(void *list, struct ipsec_sa *sa, void *word, int op);

__BEGIN_DECLS
int rts_sadbmproc(struct mbuf *m, struct mbuf **reply, struct rtcb *rp);
int rts_sadbsmproc(struct mbuf *m, struct mbuf **reply, struct rtcb *rp);
uint32_t rts_sadbmlen(const struct ipsec_sa *sa, int rep);
uint32_t rts_sadbmput(int op, uint32_t seq, const struct ipsec_sa *sa, uint8_t *buf, int rep);
uint32_t rts_sadbsmput(int op, uint32_t seq, const uint64_t *ctr, const uint8_t *req, uint32_t ctr_bytes,
                       uint8_t *buf);
uint32_t rts_sadbdelmlen(const struct sadb_del_ident *id);
uint32_t rts_sadbdelmput(const struct sadb_del_ident *id, uint8_t *buf);
int rts_sadbregister(int flag, rts_sadb_reporter_t fn, void *arg);
int rts_sadbreport(struct ipsec_sa *sa, void *word, int op);
int rts_sadbreporter(void *list, struct ipsec_sa *sa, void *word, int op);
void rts_sadb_msg_init(void *);

int rts_sadb_ifstate_attach(struct ipsec_sa *sa);
int rts_sadb_ifstate_change(struct ipsec_sa *sa, uint32_t flags);
int rts_sadb_ifstate_detach(struct ipsec_sa *sa);
void rts_sadb_ifstate_free(struct rts_ifstate *ifs);
int rts_sadb_ifstate_info(struct rts_ifstate **slot, struct ifs_ident *ident, void *out);
void rts_sadb_replicate_old_encap(struct rts_sadb_ifstate *r);
struct sadb_del_ident *rts_sadb_alloc_del_ident(const struct ipsec_sa *sa);
int rts_sadbasyncmsg(int op, struct ifs_ident *ident, struct rts_ifcl **owner, struct rts_ifstate **slot);
int rts_sadbasyncdelmsg(struct ifs_ident *ident, struct rts_ifcl **owner);
struct rts_ifstate *rts_sadb_get_parent(struct rts_ifcl *client, struct rts_ifstate **slot);
int rts_sadb_log(struct rts_ifstate *ifs, const char *prefix, char *buf, int size);
void *rts_sadb_get_handle(struct rts_ifstate *ifs, int which);
void rts_ipsec_ifstate_init(void *);
extern const struct rts_ifstate_methods rts_sadb_methods;
__END_DECLS
