#pragma once
// Queue-counter blocks of forwarding-side devices and units: their
// allocation and release, the copy of a finished round of counters into a
// kept record, who keeps queue statistics, and where a device's
// encapsulation and LMI counters live.

#include "net/if_var.h"
#include "netpfe/if_pfe_qstats.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct if_pfe_ifd_context;

// Bytes of a block of n queues: the 8-byte head, then 240 bytes a queue.
#define IF_PFE_QBLOCK_SIZE(n) (8u + 240u * (n))

// Device options that keep queue statistics: per-unit, shared and
// hierarchical schedulers.
#define IFD_OPT_PER_UNIT_SCHED 0x0010
#define IFD_OPT_SHARED_SCHED 0x0400
#define IFD_OPT_HIER_SCHED 0x4000
#define IFD_OPT_QSTATS (IFD_OPT_PER_UNIT_SCHED | IFD_OPT_SHARED_SCHED | IFD_OPT_HIER_SCHED)

#define IFD_LINK_CONTROLLER 38

__BEGIN_DECLS
[[nodiscard]] int ifd_q_stats_alloc(ifd_t *ifd);
void ifd_q_stats_free(struct if_pfe_ifd_context *ctx);
// One zeroed block of `count` queues of `size` bytes: 0 or ENOMEM.
[[nodiscard]] int if_pfe_queue_counters_alloc(struct if_pfe_q_counter_block **out, size_t size, uint16_t count);
[[nodiscard]] int if_rpfe_counters_stats_alloc(struct if_pfe_ifd_context *ctx, uint16_t count);
void if_pfe_copy_counters(ifd_t *ifd, struct if_pfe_counters *src, struct if_pfe_counters *dst);

// Whether the device keeps queue statistics at all (any of
// IFD_OPT_QSTATS), whether its driver keeps them itself, and whether the
// generic code keeps them for the device and for a unit.
int if_pfe_ifd_keeps_q_stats(const ifd_t *ifd);
int if_pfe_driver_handles_ifd_q_stats(ifd_t *ifd);
int if_pfe_ifd_generic_q_stats_needed(ifd_t *ifd);
int if_pfe_ifl_generic_q_stats_needed(ifd_t *ifd, ifl_t *ifl);
// Queues of the device and whether it has ingress and remaining queues.
uint16_t if_pfe_ifd_nqueues(const ifd_t *ifd);
int if_pfe_ifd_has_ingress_q(const ifd_t *ifd);
int if_pfe_ifd_has_remaining_q(const ifd_t *ifd);

// The device's encapsulation or LMI counters, or NULL; operation 6 clears
// them and gives NULL.
void *if_pfe_encap_stats(ifd_t *ifd, int op);
void *if_pfe_lmi_stats(ifd_t *ifd, int op);
__END_DECLS
