#pragma once
// Sample next hops: every packet goes to each of 2 to 16 members. Equal
// member sets share one next hop, found by its sorted members.

#include "libkern/patricia.h"
#include "net/nh_rusage.h"
#include "net/rt_nexthop.h"
#include "sys/cdefs.h"

struct rtb;
struct mbuf;
struct rnh_traverse_arg;

// A member entry of a request, in its i386 layout. The gateway word holds
// the offset, from the start of the entry, of the gateway record (whose
// socket address lies 32 bytes into it); 0 when the entry has none.
#define RNHS_ENTRY_LEN 104
#define RNHS_E_LEN 0
#define RNHS_E_TYPE 2
#define RNHS_E_FLAGS 3
#define RNHS_E_IFL 4
#define RNHS_E_NH 8
#define RNHS_E_GIVE 12
#define RNHS_E_TAG 16
#define RNHS_E_ADDI 92
#define RNHS_E_GATEWAY 96
#define RNHS_GW_SA_OFF 32
#define RNHS_MAX_MEMBERS 16
#define RNHS_NAME_LEN 131
#define RNH_DATA_KIND_SAMPLE 11

struct rnh_sample {
  struct rnh rnhs_head;
  uint16_t rnhs_count;
  struct patnode rnhs_node;
  rnh_t *rnhs_members[RNHS_MAX_MEMBERS];  // the tree key: sorted by index, unused slots 0
  uint8_t rnhs_namelen;                   // in 4-byte words
  char rnhs_name[RNHS_NAME_LEN];
  // The kind of sampling, told to the forwarding engines with the
  // instance name; no request sets it yet, so it stays 0.
  uint8_t rnhs_kind;
};

// A member index with the entry that names it.
struct rnh_sample_pair {
  uint32_t rsp_index;
  const uint8_t *rsp_entry;
};

__BEGIN_DECLS
extern struct patroot *rnh_sample_root;

[[nodiscard]] int rnh_sample_add_or_get(int op, struct rtb *rtb, uint8_t data_kind, uint16_t len,
                                        const void *entries, nh_idx_t index, uint8_t af,
                                        uint8_t namelen, const void *name, rnh_t **out);
void rnh_sample_free(rnh_t *sample);
int rnh_sample_output(rnh_t *sample, struct mbuf *m, int arg);
rnh_t *rnh_sample_get_minmtu_rnh(rnh_t *sample, void *arg);
int rnh_sample_traverse(rnh_t *sample, struct rnh_traverse_arg *arg, rnh_traverse_fn fn);
[[nodiscard]] int rnh_sample_nh_list_sort(struct rnh_sample_pair *pairs, unsigned count);
[[nodiscard]] int rnh_sample_get_info_entry(uint32_t *remaining, const uint8_t **cursor,
                                            uint32_t *out_ifl, const void **out_gateway,
                                            uint8_t *out_flags, uint32_t *out_index,
                                            uint8_t *tag_buffer, uint8_t *out_type);
struct rnh_sample *rnh_patnode_to_sample(struct patnode *node);
unsigned rnh_sample_count(void);
// Device port types no packet copy may be sent to.
bool rnh_sample_porttype_refused(uint16_t porttype);
__END_DECLS
