#pragma once
// Next-hop index space: the numbers by which packets, messages, forwarding
// engines and the backup routing engine name a next hop, mapped to the
// next-hop records through two index tables.

#include "sys/cdefs.h"
#include "sys/types.h"

typedef uint32_t nh_idx_t;
typedef struct rnh rnh_t;

// Ranges; the numbers combine as bits.
#define NHID_RANGE_RESERVED 1
#define NHID_RANGE_PRIVATE 2
#define NHID_RANGE_REGULAR 4
#define NHID_RANGE_EXTENDED 8
#define NHID_RANGE_PUBLIC 12
#define NHID_RANGE_ANY 15

#define NHID_PRIVATE_SIZE 192
#define NHID_PRIVATE_SIZE_LARGE 960  // routing-engine types 26..35
#define NHID_PUBLIC_MAX 131070
#define NHID_EXT_BOUND_BASE 0x1ffffcu

__BEGIN_DECLS
extern struct itable32 *rnhtable;
extern struct itable32 *rnhtable_ext;
extern int rnhtable_public_entry_start;

// The reserved size for `nfamilies` families with reserved next hops.
uint32_t nhid_reserved_size(uint32_t nfamilies);

void nhid_init(uint32_t reserved, uint32_t priv);
[[nodiscard]] int nhid_alloc_idx(rnh_t *rnh, nh_idx_t *out_index, int range);
[[nodiscard]] int nhid_insert_idx(rnh_t *rnh, nh_idx_t index);
void nhid_remove_idx(nh_idx_t index);
void nhid_invalidate_idx(nh_idx_t index);
rnh_t *nhid_lookup_idx(nh_idx_t index);
rnh_t *nhid_getnext_idx(const nh_idx_t *start, nh_idx_t *out_index, int range);
void nhid_set_maxidx(uint32_t max);
uint32_t nhid_get_public_base(void);
uint32_t nhid_get_extended_base(void);
uint32_t nhid_get_rnhtable_maxindex(void);
uint32_t nhid_get_rnhtable_ext_maxindex(void);
const char *nhid_range_to_string(int range);
int nhid_map_to_itable32_range(int range);
__END_DECLS
