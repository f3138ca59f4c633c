#pragma once
// Class-of-service records of routes: rewrite values per code point, one
// shared record per distinct set, named by an index.

#include "idl/route_idl.h"
#include "libkern/patricia.h"
#include "net/rt_ift.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct rtentry;

#define RT_COS_KEYLEN 10
#define RT_COS_NONE 255

// The request and report form of a route's class of service is the route
// message's own record: {present, value, index} and the configured cells
// of the rewrite table.
typedef struct rt_cos_uinfo_rewrites rt_cos_entry;

struct rt_cos_data {
  struct patnode rcd_node;
  uint8_t rcd_key[RT_COS_KEYLEN];  // u16 value, then 8 rewrite bytes
  uint32_t rcd_refcnt;
  uint16_t rcd_index;
  struct rts_ifstate *rcd_ifstate;
};

__BEGIN_DECLS
extern struct patroot rt_cos_data_root;
extern struct rt_ift rt_cos_data_iftable;
extern int rt_cos_initialized;

void rt_cos_init(void);
[[nodiscard]] int rt_cos_add_rtdata(struct rtentry *rt, const struct rt_cos_uinfo *info);
void rt_cos_delete_rtdata(struct rtentry *rt);
[[nodiscard]] int rt_cos_fillin_kdata(uint8_t *key, const struct rt_cos_uinfo *info);
// Fills the report form ({present, value, index} then the entries) when
// out is given; returns the size it needs.
uint32_t rt_cos_fillin_cinfo(const struct rt_cos_data *rcd, struct rt_cos_uinfo *out,
                             rt_cos_entry *entries);
struct rt_cos_data *rt_cos_data_find_by_index(uint16_t index);
struct rt_cos_data *rt_cos_data_getnext_index(uint16_t index);

void rts_rtcos_ifstate_attach(struct rt_cos_data *rcd);
void rts_rtcos_ifstate_detach(struct rt_cos_data *rcd);
__END_DECLS
