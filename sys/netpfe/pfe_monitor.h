#pragma once
// The monitoring layer's objects (one per monitoring interface) and the
// state exchange with the engines, as the routing socket's monitoring
// messages use them.

#include <cstdint>

#include "sys/cdefs.h"

struct rts_ifstate;
struct rtcb;
struct mbuf;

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

struct mon_obj {
  struct mon_params p;
  struct rts_ifstate *ifs;
  struct mon_obj *next;
};

// A state answer of an engine: bits 0-4 of flags name the present sections.
struct mon_state_answer {
  uint32_t id;
  uint8_t flags;
  uint8_t sec[5][48];
};

__BEGIN_DECLS
// Ops 1-5 of a configuration request (the whole message): 0 or an errno.
int pfe_monitor_request(const uint8_t *msg, uint32_t len, struct mon_obj **out);
uint32_t get_monitoring_params(uint8_t *buf, const struct mon_obj *obj);
int pfe_monitor_state_request(const uint8_t *msg, struct rtcb *rp, struct mbuf *req);
uint32_t rts_mon_state_mput(int op, uint32_t seq, const struct mon_state_answer *a, uint8_t *buf);
struct mon_obj *pfe_monitor_first(void);
void pfe_monitor_clear(void);
// The last state request handed to the engines (tests).
extern uint32_t pfe_monitor_state_last_id;
__END_DECLS
