#pragma once
// Services-card configuration: opaque blobs the daemons hand to the
// services cards, kept by (configuration type, id), copied in from and
// out to the requesting process, reported to subscribers and replicated
// to the cards; and the IPsec messages the cards send up.

#include <cstdint>

#include "sys/cdefs.h"
#include "libkern/patricia.h"

struct mbuf;
struct rtcb;
struct rts_ifstate;
struct ifs_ident;
struct rts_ifcl;

#define RTM_DULVO_CFG 53
#define RTM_DULVO_IPSEC 54
#define RTS_KIND_DULVO_CFG 34
#define RTS_KIND_DULVO_IPSEC 25
#define RTS_IFS_DULVO_CFG 28

#define DULVO_MSG_LEN 40
#define DULVO_IPSEC_FIXLEN 28
#define DULVO_BLOB_MAX 512000u

// One stored blob; the tree node comes first, its key right after it.
struct dulvo_node {
  struct patnode dulvo_patnode;
  uint8_t key[4];        // type, id, big-endian, so the tree walks in key order
  uint32_t len;
  void *blob;            // M_DULVO, NULL when len is 0
  uint16_t slot;
  uint16_t type;
  uint16_t id;
  uint16_t word;         // further word, kept from the add
  struct rts_ifstate *ifs;
};

// What a delete leaves for the cards once the entry is gone.
struct dulvo_del_ident {
  uint16_t slot;
  uint16_t type;
  uint16_t id;
  uint16_t len;          // bytes of delete data
  void *data;            // M_DULVO, may be NULL
};

typedef int (*rts_dulvo_cfg_reporter_t)(void *arg, int op, struct dulvo_node *e);
typedef int (*rts_dulvo_ipsec_reporter_t)(void *arg, int op, const void *data, uint32_t len);

__BEGIN_DECLS
int rts_dulvomproc(struct mbuf *m, struct mbuf **reply, struct rtcb *rp);
int dulvo_request(const uint8_t *msg, struct dulvo_node **out);
struct dulvo_node *patnode_to_dulvonode(struct patnode *node);
// The first entry, and the one after e in key order (tests, walkers).
struct dulvo_node *dulvo_first(void);
struct dulvo_node *dulvo_next(struct dulvo_node *e);
// Drops every entry without reports (start-up and tests).
void dulvo_clear(void);

uint32_t rts_dulvomlen(void);
uint32_t rts_dulvomput(int op, uint32_t seq, const struct dulvo_node *e, uint8_t *buf);

int rts_dulvo_cfgregister(int flag, rts_dulvo_cfg_reporter_t fn, void *arg);
int rts_dulvo_cfgreport(int op, struct dulvo_node *e);
int rts_dulvo_cfgreporter(void *list, int op, struct dulvo_node *e);

int rts_dulvo_ipsecregister(int flag, rts_dulvo_ipsec_reporter_t fn, void *arg);
int rts_dulvo_ipsecreport(int op, const void *data, uint32_t len);
int rts_dulvo_ipsecreporter(void *list, int op, const void *data, uint32_t len);
uint32_t rts_dulvo_ipsecmlen(int op, uint32_t len);
uint32_t rts_dulvo_ipsecmput(int op, uint32_t seq, const void *data, uint32_t len, uint8_t *buf);
void rts_dulvo_msg_init(void *);

// Interface-state kind 28.
void rts_dulvo_cfg_ifstate_init(void *);
void rts_dulvo_ifstate_attach(struct dulvo_node *e);
void rts_dulvo_ifstate_change(struct dulvo_node *e);
void rts_dulvo_ifstate_detach(struct dulvo_node *e, void *deldata, uint16_t len);
void rts_dulvo_ifstate_fill_del_ident(struct dulvo_del_ident *ident, const struct dulvo_node *e, void *deldata,
                                      uint16_t len);
void rts_dulvo_cfg_ifstate_free(struct rts_ifstate *ifs);
int rts_dulvoasyncmsg(int op, struct ifs_ident *ident, struct rts_ifcl **owner, struct rts_ifstate **slot);
int rts_dulvoasyncdelmsg(struct ifs_ident *ident, struct rts_ifcl **owner);
uint32_t rts_dulvodelmlen(void);
uint32_t rts_dulvodelmput(const struct dulvo_del_ident *ident, uint8_t *buf);
// The identity a record keeps after its delete (NULL before).
const struct dulvo_del_ident *rts_dulvo_del_ident(const struct rts_ifstate *ifs);
extern const struct rts_ifstate_methods rts_dulvo_cfg_methods;
__END_DECLS
