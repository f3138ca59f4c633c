#pragma once
// What the separately loaded VPLS code asks of the forwarding engines: a
// block of layer-2 address next-hop queries pushed to a list of engines,
// and a VPLS family's engine statistics with its auxiliary counters.

#include "sys/cdefs.h"
#include "sys/types.h"

struct pfe_peer;
struct iff;
struct rt_l2addr_query;

#define VPLS_IFF_STATS_LEN 68
#define VPLS_AUX_LEN 16  // u16 type 0, u16 length 16, 12 bytes of counters

// The caller's answer: the family's statistics, then the option blocks.
struct vpls_iff_stats_answer {
  uint8_t vs_stats[VPLS_IFF_STATS_LEN];
  void *vs_opt;
  uint32_t vs_optlen;
};

__BEGIN_DECLS
int vpls_query_pfe_peers(struct pfe_peer **peers, int npeers, const struct rt_l2addr_query *queries, int count);
int vpls_get_iff_pfe_stats(int op, struct iff *iff, struct vpls_iff_stats_answer *answer);
// The family's auxiliary block, made on first use and released with the
// family; NULL without memory.
uint8_t *vpls_iff_aux_block(struct iff *iff);
__END_DECLS
