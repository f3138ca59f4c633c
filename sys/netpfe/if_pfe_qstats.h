#pragma once
// Per-queue and per-interface counters as the forwarding engines report
// them, kept in host order by an interface's forwarding context: the
// queue-counter record and its counted blocks, the counter record of one
// interface, the interface-statistics record, and the sums that fold one
// reply or one member link into a total.

#include "sys/cdefs.h"
#include "sys/types.h"

#include <cstddef>

// One queue's counters. Counters 12 and 13 travel in host order already.
struct if_pfe_q_counter_vars {
  uint64_t qc_counter[14];
  uint64_t qc_level[4][4];  // arrays A, B, C, D; one counter per level 0-3
};
static_assert(sizeof(struct if_pfe_q_counter_vars) == 240);
#define IF_PFE_QC_A 0
#define IF_PFE_QC_B 1
#define IF_PFE_QC_C 2
#define IF_PFE_QC_D 3

// A counted block of queue records, queue 0 first.
struct if_pfe_q_counter_block {
  uint16_t qb_count;
  uint8_t qb_pad[6];
  struct if_pfe_q_counter_vars qb_q[];
};
static_assert(sizeof(struct if_pfe_q_counter_block) == 8);

// One queue's entry of a queue-statistics reply, converted to host order.
#define IF_PFE_Q_STATS_ENTRY_LEN 200
struct if_pfe_q_stats_entry {
  uint64_t qe_c3, qe_c7;
  uint32_t qe_c2, qe_c6, qe_c9, qe_c11, qe_c13;
  uint32_t qe_unused[3];
  uint32_t qe_c[4], qe_d[4];
  uint64_t qe_c0, qe_c1, qe_c4, qe_c5, qe_c8, qe_c10, qe_c12;
  uint64_t qe_a[4], qe_b[4];
};
static_assert(sizeof(struct if_pfe_q_stats_entry) == IF_PFE_Q_STATS_ENTRY_LEN);

// Label-switched-interface counters.
struct if_pfe_counters_lsi_stats {
  uint64_t lsi_counter[3];
  uint32_t lsi_word;
};
static_assert(sizeof(void *) != 4 || sizeof(struct if_pfe_counters_lsi_stats) == 28);

#define IF_PFE_TRAFFIC_COUNTERS 11
// The forwarding-engine counters of one interface.
struct if_pfe_counters {
  uint64_t pc_traffic[IF_PFE_TRAFFIC_COUNTERS];
  struct if_pfe_q_counter_block *pc_egress;
  struct if_pfe_q_counter_block *pc_chassis;  // as many queues as egress
  struct if_pfe_q_counter_block *pc_egress_rem;
  struct if_pfe_q_counter_block *pc_ingress_rem;
  struct if_pfe_q_counter_vars pc_totals;  // interface-wide queue totals
  struct if_pfe_q_counter_block *pc_ingress;
  uint32_t pc_peer_mask;  // peers whose replies were folded in
  struct if_pfe_counters_lsi_stats *pc_lsi;
};
static_assert(sizeof(void *) != 4 || sizeof(struct if_pfe_counters) == 356);

// The statistics record of a device or unit (in progress, residual or
// published), as daemons read it from the device's counters: its first
// IF_PFE_IFSTATS_LEN bytes (a 64-bit target pads the struct after them).
#define IF_PFE_IFSTATS_LEN 140
struct if_pfe_ifstats {
  uint64_t is_ibytes, is_obytes, is_ipackets, is_opackets;
  uint64_t is_s1, is_s2, is_s3, is_s4, is_s5, is_s6;
  uint64_t is_imcast, is_omcast;
  uint64_t is_s9;
  uint32_t is_s7, is_s8;
  uint32_t is_other[4];
  uint32_t is_flags;
  uint32_t is_tail[2];
};
static_assert(offsetof(struct if_pfe_ifstats, is_tail) + 8 == IF_PFE_IFSTATS_LEN);
static_assert(sizeof(void *) != 4 || sizeof(struct if_pfe_ifstats) == IF_PFE_IFSTATS_LEN);

// Queue counts of an interface and what they come from.
#define IF_PFE_QF_INGRESS 0x04   // the interface queues ingress traffic
#define IF_PFE_QF_REMAINING 0x40 // it has remaining-traffic queues
#define IF_PFE_MEDIA_AE 29       // aggregated Ethernet: always ingress queues

struct if_pfe_ifd_context;

__BEGIN_DECLS
void if_pfe_q_counter_vars_ntoh(struct if_pfe_q_counter_vars *q);
void if_add_q_counters(struct if_pfe_q_counter_vars *total, const struct if_pfe_q_stats_entry *e);
void if_add_pfe_q_counters_sum(struct if_pfe_q_counter_block *total, const struct if_pfe_q_counter_block *a,
                               const struct if_pfe_q_counter_block *b, int all);
void if_add_pfe_counters_sum(struct if_pfe_counters *total, const struct if_pfe_counters *a,
                             const struct if_pfe_counters *b);
void if_add_ifstats_diff(struct if_pfe_ifstats *total, const struct if_pfe_ifstats *plus,
                         const struct if_pfe_ifstats *minus);
// A zeroed block of n queues with its count, or NULL.
struct if_pfe_q_counter_block *if_pfe_q_counter_block_alloc(uint16_t n);
void if_pfe_counters_free(struct if_pfe_counters *c);
// Stores a fresh counter record as the context's in-progress one: 0 or 12.
[[nodiscard]] int if_pfe_ifd_tmp_counter_alloc(struct if_pfe_ifd_context *ctx, uint16_t n, uint16_t r, uint16_t i,
                                               uint16_t ir);
__END_DECLS
