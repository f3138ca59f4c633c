#pragma once
// The statistics rounds of bundle units and devices, shared by the generic
// bundle kinds and aggregated Ethernet: each kind names its completions,
// destructors and traces and may add requests before the unit's own and
// TLVs after the common ones.

#include "netpfe/if_pfe_agg.h"
#include "netpfe/if_pfe_stats.h"

struct pfe_peer;

struct agg_stat_kind {
  ifl_pfestat_cb_t *ifl_post;
  pfestat_destroy_cb_t *ifl_destroy;
  ifd_pfestat_cb_t *ifd_post;
  pfestat_destroy_cb_t *ifd_destroy;
  // Requests sent after the get-info command and before the unit's own;
  // NULL: none.
  int (*ifl_more)(struct pfestat_req *req, ifl_t *bundle);
  // Unit TLVs after the reported and baseline blocks: bytes written at
  // `at`; NULL: none.
  uint32_t (*ifl_tail)(ifl_t *bundle, uint8_t *at);
  // Device TLVs after the link-services blocks: bytes added to *len at
  // `at`; NULL: none.
  void (*ifd_tail)(ifd_t *bundle, uint8_t *at, uint32_t *len);
  const char *ifl_timeout;  // "...: timed out\n"
  const char *ifd_timeout;
  const char *ifd_name;     // the routine the buffer check names
};

// The rounds, the reply to a get-info command, and the completions.
int agg_iflstat_of(const struct agg_stat_kind *k, ifd_t *bundle, int kind, ifl_t *ifl, struct ifallstats *out);
int agg_ifdstat_of(const struct agg_stat_kind *k, ifd_t *bundle, int kind, struct ifallstats *out);
int agg_iflstat_ipc_of(ifd_t *bundle, ifl_t *ifl, void *reply, int index, const char *reply_trace,
                       const char *routine);
// Steps before the collecting block is copied over the reported one run
// in `before_copy` (NULL: none).
void agg_iflstat_post_proc_of(ifl_t *ifl, struct pfestat_req *req, void (*before_copy)(ifl_t *ifl),
                              const char *routine);
void agg_ifdstat_post_proc_of(ifd_t *ifd, struct pfestat_req *req, const char *routine);
// Frees the request's per-peer records.
void agg_stat_destroy_proc(struct pfestat_req *req);

__BEGIN_DECLS
// The bundle's counters of one get-info reply saved in the unit's
// per-peer array at the replying engine's statistics slot, on the products
// that relay statistics.
void if_pfe_agg_stats_handle(ifl_t *bundle, struct pfe_peer *peer, const uint8_t *reply);
// Copies input packets, input bytes, output packets and output bytes of a
// reply's counters (big-endian, get-info layout) into an entry.
void if_pfe_aggr_save_ifl_stats(struct if_pfe_ifstats *entry, const uint8_t *counters);
__END_DECLS
