#pragma once
// Two record routines of the forwarding side: the lsi statistics blocks
// hung on statistics records, and the conversion of an optics link record
// (with its lane records) from the form per-PIC code receives to the form
// the rest of the system reads.

#include "net/if_var.h"
#include "netpfe/if_pfe.h"
#include "netpfe/if_pfe_qstats.h"
#include "sys/cdefs.h"
#include "sys/types.h"

#define IF_PFE_OPTICS_LANES 4
#define IF_PFE_OPTICS_WORDS 54

struct if_pfe_optics_lane {
  uint32_t w[5];
};
static_assert(sizeof(struct if_pfe_optics_lane) == 20);

// As received: 54 words; word 31 is the lane count, words 32 to 51 the
// four lane records.
struct if_pfe_optics_link_rx {
  uint32_t w[IF_PFE_OPTICS_WORDS];
};
static_assert(sizeof(struct if_pfe_optics_link_rx) == 216);

// As the system reads it.
struct if_pfe_optics_link {
  uint16_t w0;   // low 16 bits of word 0
  uint16_t w30;  // low 16 bits of word 30
  uint32_t w52, w53;
  uint32_t w1_3[3];
  uint32_t w5, w4;
  uint32_t w6_17[12];
  uint32_t w22_25[4];
  uint32_t w18_21[4];
  uint32_t w26_29[4];
  uint32_t lanes_count;  // as received, even above 4
  struct if_pfe_optics_lane lanes[IF_PFE_OPTICS_LANES];
};
static_assert(sizeof(struct if_pfe_optics_link) == 212);

__BEGIN_DECLS
// The lsi block of a statistics record (counter memory): created when the
// record has none (0 or ENOMEM), released and cleared.
int if_pfe_counters_lsi_stats_alloc(struct if_pfe_counters *c);
void if_pfe_counters_lsi_stats_free(struct if_pfe_counters *c);
// The blocks of both statistics records of a device's context: EINVAL
// without a context, ENOMEM with neither made; blocks already there stay.
int if_pfe_lsi_stats_alloc(ifd_t *ifd);
void if_pfe_lsi_stats_free(struct if_pfe_ifd_context *ctx);

// 0, or EINVAL without a source or destination.
int if_pfe_optics_link_info_ipc(const struct if_pfe_optics_link_rx *src, struct if_pfe_optics_link *dst);
int if_pfe_optics_lane_info_ipc(const struct if_pfe_optics_lane *src, struct if_pfe_optics_lane *dst);
__END_DECLS
