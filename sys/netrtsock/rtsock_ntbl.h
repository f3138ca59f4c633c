#pragma once
// Name tables: four tables that give daemon-defined names small indexes,
// read and changed with type-28 messages and replicated as type-8
// objects. An index returns to its table only when every client has seen
// the entry's delete.

#include "libkern/patricia.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct mbuf;
struct rtcb;
struct rts_ifcl;
struct rts_ifstate;
struct ifs_ident;
struct index_bucket;

#define RTM_NTBL 28
#define RTS_NTBL_VERSION 97
#define RTS_NTBL_MSGLEN 56
#define RTS_IFSTATE_NTBL 8
#define NTBL_MAX_TABLES 4
#define NTBL_MAX_NAME 254

struct ntbl_entry {
  struct patnode ne_name_node;
  const char *ne_name;  // the name tree's key pointer
  struct patnode ne_index_node;
  uint16_t ne_index;    // the index tree's inline key: the index, big-endian
  uint16_t ne_datalen;
  struct rts_ifstate *ne_ifs;
  uint8_t ne_data[];
};

struct ntbl_table {
  struct index_bucket *nt_bucket;
  struct patroot nt_names;
  struct patroot nt_indexes;
};

__BEGIN_DECLS
extern struct ntbl_table name_tables[NTBL_MAX_TABLES];

void rts_ntbl_ifstate_init(void *);
// index, name length (without the NUL), name, data length and data are
// in-out; a get or get-next leaves pointers into the entry.
int ntbl_request(int op, uint8_t table, uint16_t *index, uint32_t *namelen, const char **name, uint16_t *datalen,
                 const uint8_t **data);
int rts_ntblmproc(void *body, struct mbuf **answers, struct rtcb *rp);
int rts_ntblmput(int op, uint32_t seq, uint8_t table, uint16_t index, const char *name, uint16_t datalen,
                 const uint8_t *data, struct mbuf **list);
int rts_ntbldelmput(struct rts_ifstate *ifs, struct mbuf **list);
int rts_ntblmlen(uint32_t namelen, uint32_t datalen);
int rts_ntbldelmlen(struct rts_ifstate *ifs);
struct ntbl_entry *ntbl_find(uint8_t table, struct ntbl_entry *after);
struct rts_ifstate *ntbl_get_ifstate(uint8_t table, uint16_t index);
struct ntbl_entry *ntbl_entry_from_node_index(struct patnode *node);
void ntbl_bucket_index_return(uint8_t table, uint16_t index, const char *name);
// Forgets every table (tests).
void ntbl_reset(void);
__END_DECLS

// ---- routing-engine replication ----
__BEGIN_DECLS
// The table, index and name of an entry's record, live or deleted.
uint8_t rts_ntbl_ifstate_table(struct rts_ifstate *ifs);
uint16_t rts_ntbl_ifstate_index(struct rts_ifstate *ifs);
const char *rts_ntbl_ifstate_name(struct rts_ifstate *ifs);
__END_DECLS
