#pragma once
// The monitoring layer's objects (one per monitoring interface) and the
// state exchange with the engines, as the routing socket's monitoring
// messages use them.

#include <cstdint>

#include "libkern/patricia.h"
#include "sys/cdefs.h"

struct rts_ifstate;
struct rtcb;
struct mbuf;
struct pfe_peer;
struct ipc_msg_hdr;
struct ifd;
struct ifl;

#define MON_NAME_MAX 60
#define MON_ENTRIES 8
#define MON_ENTRY_LEN 16
#define MON_BITMAP_LEN 16
#define MON_STRING_MAX 32

// What an object holds and what its record keeps after the delete.
struct mon_params {
  char name[MON_NAME_MAX];
  uint16_t unit;
  uint32_t ifd, ifl, nic, pic;
  uint16_t attr32;
  uint16_t namelen;
  uint32_t attr72;
  uint32_t nentries;
  uint8_t entries[MON_ENTRIES][MON_ENTRY_LEN];
  uint16_t ebits[MON_ENTRIES];
  uint16_t ewords[MON_ENTRIES];
  uint8_t ebytes[MON_ENTRIES];
  uint8_t bitmap[MON_BITMAP_LEN];
  char str[MON_STRING_MAX];
  uint16_t bmbits;
  uint16_t strlen;
  uint16_t attr_w;
  uint16_t gi, iat, at, tft, aei;
  uint8_t attr22, et, eid, attr45;
  uint32_t attr76;
  uint32_t params[6];
};

#define MON_KEY_LEN 68
#define MON_KEY_UNIT 60
#define MON_KEY_TYPE 62
#define MON_KEY_VALUE 64
#define MON_IFD_UNBOUND 0xFFFFu
#define MON_IFL_UNBOUND 0xFFFFFFFFu

// A monitoring entry: one per configured output interface and unit, in
// the monitoring tree by its key (name, unit, monitor type, key value).
// p.ifd, p.ifl, p.nic and p.pic are its binding.
struct mon_obj {
  struct mon_params p;
  struct rts_ifstate *ifs;
  uint8_t valid;           // bound to a live unit
  struct patnode node;     // the key follows the node
  uint8_t key[MON_KEY_LEN];
};

// A state answer of an engine: the echoed word, the device index and the
// sections word (bits 0-4 name the present sections, kept in flags).
struct mon_state_answer {
  uint32_t id;  // the sections word
  uint8_t flags;
  uint8_t sec[5][48];
  uint32_t echo;
  uint32_t ifd_index;
};

#define MON_STATE_REPLY_LEN 200
#define MON_CFG_MSG_LEN 280
#define MON_STATE_QUERY_LEN 16
#define MON_QUERY_SLOTS 32
#define MON_QUERY_EXPIRE 100  // ticks

__BEGIN_DECLS
// Ops 1-5 of a configuration request (the whole message): 0 or an errno.
int pfe_monitor_request(const uint8_t *msg, uint32_t len, struct mon_obj **out);
uint32_t get_monitoring_params(uint8_t *buf, const struct mon_obj *obj);
int pfe_monitor_state_request(const uint8_t *msg, struct rtcb *rp, struct mbuf *req);
uint32_t rts_mon_state_mput(int op, uint32_t seq, const struct mon_state_answer *a, uint8_t *buf);
struct mon_obj *pfe_monitor_first(void);
struct mon_obj *pfe_monitor_next(struct mon_obj *o);
// Drops every entry and query (tests and the module's restart).
void pfe_monitor_clear(void);

void pfe_monitor_init(void);
int set_monitoring_params(const uint8_t *msg, uint32_t len, struct mon_obj *o, struct ifd *ifd, struct ifl *ifl,
                          int op);
int send_monitor(struct ifl *ifl, int op);
int pfe_monitor_ifd_watcher(void *client, int op, void *ifd, uint32_t flags);
int pfe_monitor_ifl_watcher(void *client, int op, void *ifl, uint32_t flags);
int send_pfe_monitor_cfg_msg(struct pfe_peer *peer, int subtype, const struct mon_obj *o);
int send_pfe_monitor_delete(struct pfe_peer *peer, struct rts_ifstate *ifs);
int send_pfe_monitor_state_msg(const uint8_t *msg, struct ifd *ifd, int slot, int tag);
int monitor_pfe_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner);
int mon_pfe_msg_handler(struct ipc_msg_hdr *msg, int index);
const char *monitor_ipc_get_subtype_string(int subtype);
int mon_is_config_message(int subtype);
void monitor_pfe_lock(void);
void monitor_pfe_unlock(void);
void dump_mon_pat_tree(void);
// The big-endian reply body to host order and back.
void monitor_msg_state_reply_ntoh(uint8_t *body);
void monitor_msg_state_reply_hton(uint8_t *body);

// The query table: a slot (0-31) or ENOMEM; lookup by slot and tag.
int mon_query_alloc(int *slot);
int mon_query_lookup(uint32_t slot, uint16_t tag);
void mon_query_free(int slot, int free_chain);
int mon_query_busy(void);  // slots in use (tests)
__END_DECLS
