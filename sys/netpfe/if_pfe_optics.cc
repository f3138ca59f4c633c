// The lsi statistics blocks of statistics records and the optics link
// record conversion. Per-PIC code outside the kernel calls the optics
// routines; the statistics replies fill the lsi blocks.

#include "netpfe/if_pfe_optics.h"

#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

// Manages the optional lsi blocks on a device's current and saved statistics records, and
// rearranges received optics words into the system's record. The device-level allocation builds on
// the per-record one and leaves either both records with a block or the state it found. The link
// conversion checks its pointers first, then copies by word number and passes each received lane
// to the lane routine.
void copy_words(uint32_t *dst, const uint32_t *src, int first, int count) {
  memcpy(dst, src + first, sizeof(uint32_t) * static_cast<size_t>(count));
}

bool bad_args(const char *fn, const void *dst, const void *src) {
  if (dst != nullptr && src != nullptr) return false;
  kern_log(LOG_ERR, "%s: bad parameters dst(0x%x), src(0x%x)\n", fn,
           static_cast<unsigned>(reinterpret_cast<uintptr_t>(dst)),
           static_cast<unsigned>(reinterpret_cast<uintptr_t>(src)));
  return true;
}

}  // namespace

extern "C" {

int if_pfe_counters_lsi_stats_alloc(struct if_pfe_counters *c) {
  if (c == nullptr) return 0;
  // A block already present counts as success and keeps its counters, so repeated calls neither
  // leak nor reset it.
  if (c->pc_lsi != nullptr) return 0;
  c->pc_lsi = static_cast<struct if_pfe_counters_lsi_stats *>(
      malloc(sizeof(struct if_pfe_counters_lsi_stats), M_IFSTAT, M_NOWAIT | M_ZERO));
  return c->pc_lsi != nullptr ? 0 : ENOMEM;
}

void if_pfe_counters_lsi_stats_free(struct if_pfe_counters *c) {
  if (c == nullptr || c->pc_lsi == nullptr) return;
  free(c->pc_lsi, M_IFSTAT);
  c->pc_lsi = nullptr;
}

int if_pfe_lsi_stats_alloc(ifd_t *ifd) {
  struct if_pfe_ifd_context *ctx = ifd->ifd_pfe;
  if (ctx == nullptr) {
    kern_log(LOG_ERR, "%s: cannot allocate lsi-stats (no pfe context)\n", ifd->ifd_name);
    return EINVAL;
  }
  // Noted before allocating, so that a failure on the saved record undoes only a block this call
  // made and never drops older counters.
  const bool had = ctx->stats.pc_lsi != nullptr;
  if (int e = if_pfe_counters_lsi_stats_alloc(&ctx->stats); e != 0) return e;
  if (int e = if_pfe_counters_lsi_stats_alloc(&ctx->saved_stats); e != 0) {
    if (!had) if_pfe_counters_lsi_stats_free(&ctx->stats);
    return e;
  }
  return 0;
}

void if_pfe_lsi_stats_free(struct if_pfe_ifd_context *ctx) {
  if (ctx == nullptr) return;
  if_pfe_counters_lsi_stats_free(&ctx->stats);
  if_pfe_counters_lsi_stats_free(&ctx->saved_stats);
}

int if_pfe_optics_lane_info_ipc(const struct if_pfe_optics_lane *src, struct if_pfe_optics_lane *dst) {
  if (bad_args("if_pfe_optics_lane_info_ipc", dst, src)) return EINVAL;
  *dst = *src;
  return 0;
}

int if_pfe_optics_link_info_ipc(const struct if_pfe_optics_link_rx *src, struct if_pfe_optics_link *dst) {
  if (bad_args("if_pfe_optics_link_info_ipc", dst, src)) return EINVAL;
  const uint32_t *w = src->w;
  // Only the low half survives: 0x12345 is stored as 0x2345.
  dst->w0 = static_cast<uint16_t>(w[0]);
  dst->w30 = static_cast<uint16_t>(w[30]);
  dst->w52 = w[52];
  dst->w53 = w[53];
  copy_words(dst->w1_3, w, 1, 3);
  // The destination holds word 5 before word 4, and words 22 to 25 before 18 to 21, so one long
  // copy cannot replace these steps.
  dst->w5 = w[5];
  dst->w4 = w[4];
  copy_words(dst->w6_17, w, 6, 12);
  copy_words(dst->w22_25, w, 22, 4);
  copy_words(dst->w18_21, w, 18, 4);
  copy_words(dst->w26_29, w, 26, 4);
  dst->lanes_count = w[31];
  // Lanes beyond the fourth have no room; those not received stay as they are.
  const uint32_t lanes = w[31] < IF_PFE_OPTICS_LANES ? w[31] : IF_PFE_OPTICS_LANES;
  // Lane k starts at word 32 + 5k, so lane 3 ends at word 51, just below word 52. A count of 6
  // copies four lanes while lanes_count still says 6.
  for (uint32_t k = 0; k < lanes; k++)
    (void)if_pfe_optics_lane_info_ipc(reinterpret_cast<const struct if_pfe_optics_lane *>(w + 32 + 5 * k),
                                      &dst->lanes[k]);
  return 0;
}

}  // extern "C"
