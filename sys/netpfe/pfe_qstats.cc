// Queue and interface counters of the forwarding engines in host order:
// the conversion of a queue record from the wire, the sums that fold a
// reply or a member link into a total, the difference update that keeps a
// redundant interface's counters continuous, and the counter record a
// statistics round fills. All additions wrap at 2^64.

#include "netpfe/if_pfe_optics.h"
#include "netpfe/if_pfe_qstats.h"

#include "idl/idl_wire.h"
#include "netpfe/if_pfe.h"
#include "netpfe/pfestat.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/syslog.h"
#include "sys/systm.h"

#include <initializer_list>

namespace {

// Counters 12 and 13 are sent in host order.
constexpr int kConverted = 12;
// Counters summed only when every counter is asked for.
constexpr bool kAllOnly[14] = {false, false, true, true, false, false, true,
                               true, false, true, false, true, false, true};

uint64_t from_wire(const uint64_t &v) { return idl_wld64(reinterpret_cast<const uint8_t *>(&v), true); }

void add_queue(struct if_pfe_q_counter_vars *t, const struct if_pfe_q_counter_vars *s, bool all) {
  for (int c = 0; c < 14; c++)
    if (all || !kAllOnly[c]) t->qc_counter[c] += s->qc_counter[c];
  for (int a = 0; a < 4; a++) {
    if (!all && (a == IF_PFE_QC_C || a == IF_PFE_QC_D)) continue;
    for (int l = 0; l < 4; l++) t->qc_level[a][l] += s->qc_level[a][l];
  }
}

void add_block(struct if_pfe_q_counter_block *t, const struct if_pfe_q_counter_block *s, bool all) {
  if (s == nullptr) return;
  for (uint16_t q = 0; q < s->qb_count; q++) add_queue(&t->qb_q[q], &s->qb_q[q], all);
}

// The seven counters a member change moves: bytes, packets, multicast, S9.
uint64_t *seven(struct if_pfe_ifstats *s, int i) {
  uint64_t *const p[7] = {&s->is_ibytes, &s->is_obytes, &s->is_ipackets, &s->is_opackets,
                          &s->is_imcast, &s->is_omcast, &s->is_s9};
  return p[i];
}

}  // namespace

extern "C" {

void if_pfe_q_counter_vars_ntoh(struct if_pfe_q_counter_vars *q) {
  for (int c = 0; c < kConverted; c++) q->qc_counter[c] = from_wire(q->qc_counter[c]);
  for (auto &arr : q->qc_level)
    for (uint64_t &v : arr) v = from_wire(v);
}

void if_add_q_counters(struct if_pfe_q_counter_vars *t, const struct if_pfe_q_stats_entry *e) {
  uint64_t *c = t->qc_counter;
  c[0] += e->qe_c0;
  c[1] += e->qe_c1;
  c[2] += e->qe_c2;
  c[3] += e->qe_c3;
  c[4] += e->qe_c4;
  c[5] += e->qe_c5;
  c[6] += e->qe_c6;
  c[7] += e->qe_c7;
  c[8] += e->qe_c8;
  c[9] += e->qe_c9;
  c[10] += e->qe_c10;
  c[11] += e->qe_c11;
  c[12] += e->qe_c12;
  c[13] += e->qe_c13;
  for (int l = 0; l < 4; l++) {
    t->qc_level[IF_PFE_QC_A][l] += e->qe_a[l];
    t->qc_level[IF_PFE_QC_B][l] += e->qe_b[l];
    t->qc_level[IF_PFE_QC_C][l] += e->qe_c[l];
    t->qc_level[IF_PFE_QC_D][l] += e->qe_d[l];
  }
}

void if_add_pfe_q_counters_sum(struct if_pfe_q_counter_block *total, const struct if_pfe_q_counter_block *a,
                               const struct if_pfe_q_counter_block *b, int all) {
  add_block(total, a, all != 0);
  add_block(total, b, all != 0);
}

void if_add_pfe_counters_sum(struct if_pfe_counters *total, const struct if_pfe_counters *a,
                             const struct if_pfe_counters *b) {
  for (const struct if_pfe_counters *s : {a, b})
    if (s != nullptr)
      for (int i = 0; i < IF_PFE_TRAFFIC_COUNTERS; i++) total->pc_traffic[i] += s->pc_traffic[i];
  if (total->pc_egress != nullptr)
    if_add_pfe_q_counters_sum(total->pc_egress, a != nullptr ? a->pc_egress : nullptr,
                              b != nullptr ? b->pc_egress : nullptr, 0);
  if (total->pc_chassis != nullptr)
    if_add_pfe_q_counters_sum(total->pc_chassis, a != nullptr ? a->pc_chassis : nullptr,
                              b != nullptr ? b->pc_chassis : nullptr, 0);
  const bool lsi = (a != nullptr && a->pc_lsi != nullptr) || (b != nullptr && b->pc_lsi != nullptr);
  if (!lsi) return;
  if (total->pc_lsi == nullptr && if_pfe_counters_lsi_stats_alloc(total) != 0) {
    kern_log(LOG_ERR, "%s Couldn't allocate pfe lsi-stats counters!\n", "if_add_pfe_counters_sum");
    return;
  }
  for (const struct if_pfe_counters *s : {a, b})
    if (s != nullptr && s->pc_lsi != nullptr)
      for (int i = 0; i < 2; i++) total->pc_lsi->lsi_counter[i] += s->pc_lsi->lsi_counter[i];
}

void if_add_ifstats_diff(struct if_pfe_ifstats *total, const struct if_pfe_ifstats *plus,
                         const struct if_pfe_ifstats *minus) {
  if (plus != nullptr)
    for (int i = 0; i < 7; i++) *seven(total, i) += *seven(const_cast<struct if_pfe_ifstats *>(plus), i);
  if (minus != nullptr)
    for (int i = 0; i < 7; i++) *seven(total, i) -= *seven(const_cast<struct if_pfe_ifstats *>(minus), i);
}

struct if_pfe_q_counter_block *if_pfe_q_counter_block_alloc(uint16_t n) {
  const size_t size = sizeof(struct if_pfe_q_counter_block) + size_t{n} * sizeof(struct if_pfe_q_counter_vars);
  auto *b = static_cast<struct if_pfe_q_counter_block *>(malloc(size, M_IFSTAT, M_NOWAIT | M_ZERO));
  if (b != nullptr) b->qb_count = n;
  return b;
}

void if_pfe_counters_free(struct if_pfe_counters *c) {
  if (c == nullptr) return;
  for (struct if_pfe_q_counter_block *b : {c->pc_egress, c->pc_chassis, c->pc_egress_rem, c->pc_ingress_rem,
                                           c->pc_ingress})
    if (b != nullptr) free(b, M_IFSTAT);
  if (c->pc_lsi != nullptr) free(c->pc_lsi, M_IFSTAT);
  free(c, M_IFSTAT);
}

int if_pfe_ifd_tmp_counter_alloc(struct if_pfe_ifd_context *ctx, uint16_t n, uint16_t r, uint16_t i, uint16_t ir) {
  auto *c = static_cast<struct if_pfe_counters *>(malloc(sizeof(struct if_pfe_counters), M_IFSTAT,
                                                         M_NOWAIT | M_ZERO));
  bool ok = c != nullptr;
  if (ok) {
    c->pc_egress = if_pfe_q_counter_block_alloc(n);
    c->pc_chassis = if_pfe_q_counter_block_alloc(n);
    ok = c->pc_egress != nullptr && c->pc_chassis != nullptr;
    const struct {
      struct if_pfe_q_counter_block **slot;
      uint16_t count;
    } optional[] = {{&c->pc_egress_rem, r}, {&c->pc_ingress, i}, {&c->pc_ingress_rem, ir}};
    for (const auto &o : optional)
      if (ok && o.count != 0) ok = (*o.slot = if_pfe_q_counter_block_alloc(o.count)) != nullptr;
  }
  if (!ok) {
    if_pfe_counters_free(c);
    ctx->tmp_counters = nullptr;
    return ENOMEM;
  }
  ctx->tmp_counters = c;
  return 0;
}

}  // extern "C"
