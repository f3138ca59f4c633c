// Queue-counter blocks: a device's forwarding context keeps two statistics
// records (the counters as last reported and the saved ones a clear leaves
// behind), each with one block per kind of queue the device has, sized
// from the device's number of queues. A finished round of replies is
// copied into a kept record only when both have the same blocks with the
// same counts, so that a reconfigured device never mixes counters of two
// queue layouts. The predicates say who keeps queue statistics: devices
// with a queueing scheduler, except the port types whose drivers keep
// their own.

#include "netpfe/if_pfe_qcount.h"

#include "net/if_fr.h"
#include "net/if_ppp.h"
#include "net/if_tree.h"
#include "netpfe/if_pfe.h"
#include "platform/qrv_prodinfo.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/syslog.h"
#include "sys/systm.h"

#include <initializer_list>

namespace {

constexpr uint16_t kPortAggEther = 29;
constexpr int kOpClear = 6;

uint8_t link_type(const ifd_t *ifd) { return ifd->ifd_media.ifd_link; }
bool is_controller(const ifd_t *ifd) { return link_type(ifd) == IFD_LINK_CONTROLLER; }

// The products whose engines keep queue statistics of some port types on
// their own: 16-18, 22-32 and 52-55.
bool driver_queue_product(int product) {
  return (product >= 16 && product <= 18) || (product >= 22 && product <= 32) || (product >= 52 && product <= 55);
}

bool porttype_in(uint16_t pt, std::initializer_list<uint16_t> set) {
  for (uint16_t p : set)
    if (p == pt) return true;
  return false;
}

int block_alloc(struct if_pfe_q_counter_block **out, size_t size, uint16_t count, struct malloc_type *type,
                int wait) {
  *out = static_cast<struct if_pfe_q_counter_block *>(malloc(size, type, wait | M_ZERO));
  if (*out == nullptr) return ENOMEM;
  (*out)->qb_count = count;
  return 0;
}

void block_free(struct if_pfe_q_counter_block **b, struct malloc_type *type) {
  if (*b != nullptr) free(*b, type);
  *b = nullptr;
}

// The queue-block slots of a statistics record, in the order a copy checks
// them, with the names its messages give them.
struct block_kind {
  struct if_pfe_q_counter_block *if_pfe_counters::*slot;
  const char *pair_msg;
  const char *count_msg;
};
constexpr block_kind kCopyOrder[] = {
    {&if_pfe_counters::pc_egress, "%s: invalid PFE queue counter pairs to copy, src 0x%x, dst 0x%x\n",
     "%s: cannot copy mismatched PFE queue counters, src %d, dst %d\n"},
    {&if_pfe_counters::pc_egress_rem, "%s: invalid PFE remaining queue counter pairs to copy, src 0x%x, dst 0x%x\n",
     "%s: cannot copy mismatched PFE queue counters, src %d, dst %d\n"},
    {&if_pfe_counters::pc_ingress_rem,
     "%s: invalid PFE ingress remaining queue counter pairs to copy, src 0x%x, dst 0x%x\n",
     "%s: cannot copy mismatched PFE ingress remaining queue counters, src %d, dst %d\n"},
    {&if_pfe_counters::pc_ingress, "%s: invalid PFE ingress queue counter pairs to copy, src 0x%x, dst 0x%x\n",
     "%s: cannot copy mismatched PFE ingress queue counters, src %d, dst %d\n"},
    {&if_pfe_counters::pc_chassis, "%s: invalid PFE chassis queue counter pairs to copy, src 0x%x, dst 0x%x\n",
     "%s: cannot copy mismatched PFE chassis queue counters, src %d, dst %d\n"},
};

// The log prints block addresses as the 32-bit words they are on i386.
unsigned addr_word(const void *p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }

// Step 1 of a copy: every kind present on one side only refuses the copy.
bool pairs_match(const ifd_t *ifd, const struct if_pfe_counters *src, const struct if_pfe_counters *dst) {
  for (const block_kind &k : kCopyOrder) {
    const struct if_pfe_q_counter_block *s = src->*k.slot, *d = dst->*k.slot;
    if ((s == nullptr) != (d == nullptr)) {
      kern_log(LOG_CRIT, k.pair_msg, ifd->ifd_name, addr_word(s), addr_word(d));
      return false;
    }
  }
  return true;
}

// The rest of step 1: each kind both have is copied whole, until a kind
// whose counts differ.
bool blocks_copied(const ifd_t *ifd, const struct if_pfe_counters *src, struct if_pfe_counters *dst) {
  for (const block_kind &k : kCopyOrder) {
    const struct if_pfe_q_counter_block *s = src->*k.slot;
    struct if_pfe_q_counter_block *d = dst->*k.slot;
    if (s == nullptr || d == nullptr) continue;
    if (s->qb_count != d->qb_count) {
      kern_log(LOG_CRIT, k.count_msg, ifd->ifd_name, s->qb_count, d->qb_count);
      return false;
    }
    memcpy(d, s, IF_PFE_QBLOCK_SIZE(s->qb_count));
  }
  return true;
}

// The whole record, with the destination's own blocks kept.
void record_copied(const struct if_pfe_counters *src, struct if_pfe_counters *dst) {
  struct if_pfe_counters kept = *dst;
  *dst = *src;
  for (const block_kind &k : kCopyOrder) dst->*k.slot = kept.*k.slot;
  dst->pc_lsi = kept.pc_lsi;
}

void record_blocks_free(struct if_pfe_counters *c) {
  for (const block_kind &k : kCopyOrder) block_free(&(c->*k.slot), M_DEVBUF);
}

}  // namespace

extern "C" {

uint16_t if_pfe_ifd_nqueues(const ifd_t *ifd) {
  const struct if_pfe_ifd_context *c = ifd->ifd_pfe;
  return c != nullptr ? c->queues : 0;
}

int if_pfe_ifd_has_ingress_q(const ifd_t *ifd) {
  const struct if_pfe_ifd_context *c = ifd->ifd_pfe;
  return (c != nullptr && (c->qflags & IF_PFE_QF_INGRESS)) || ifd->ifd_porttype == kPortAggEther;
}

int if_pfe_ifd_has_remaining_q(const ifd_t *ifd) {
  const struct if_pfe_ifd_context *c = ifd->ifd_pfe;
  return c != nullptr && (c->qflags & IF_PFE_QF_REMAINING);
}

int if_pfe_queue_counters_alloc(struct if_pfe_q_counter_block **out, size_t size, uint16_t count) {
  return block_alloc(out, size, count, M_DEVBUF, M_NOWAIT);
}

int ifd_q_stats_alloc(ifd_t *ifd) {
  struct if_pfe_ifd_context *c = ifd->ifd_pfe;
  if (c == nullptr) {
    kern_log(LOG_ERR, "%s: Cannot allocate queues (No PFE context)\n", ifd->ifd_name);
    return EINVAL;
  }
  const uint16_t q = if_pfe_ifd_nqueues(ifd);
  if (q == 0) {
    kern_log(LOG_ERR, "%s: Invalid queue configuration (0 queues)\n", ifd->ifd_name);
    return EINVAL;
  }
  const bool remaining = if_pfe_ifd_has_remaining_q(ifd), ingress = if_pfe_ifd_has_ingress_q(ifd);
  const struct {
    struct if_pfe_q_counter_block *if_pfe_counters::*slot;
    bool wanted;
  } order[] = {
      {&if_pfe_counters::pc_egress, true},
      {&if_pfe_counters::pc_egress_rem, remaining},
      {&if_pfe_counters::pc_chassis, true},
      {&if_pfe_counters::pc_ingress, ingress},
      {&if_pfe_counters::pc_ingress_rem, ingress && remaining},
  };
  for (const auto &o : order) {
    if (!o.wanted) continue;
    for (struct if_pfe_counters *r : {&c->stats, &c->saved_stats})
      if (int e = if_pfe_queue_counters_alloc(&(r->*o.slot), IF_PFE_QBLOCK_SIZE(q), q); e != 0) {
        ifd_q_stats_free(c);
        return e;
      }
  }
  return 0;
}

void ifd_q_stats_free(struct if_pfe_ifd_context *ctx) {
  if (ctx == nullptr) return;
  record_blocks_free(&ctx->stats);
  record_blocks_free(&ctx->saved_stats);
}

int if_rpfe_counters_stats_alloc(struct if_pfe_ifd_context *ctx, uint16_t count) {
  if (ctx->remote_counters != nullptr) return 0;
  const char *who = "if_rpfe_counters_stats_alloc";
  auto *r = static_cast<struct if_pfe_counters *>(malloc(sizeof(struct if_pfe_counters), M_IFSTAT,
                                                         M_NOWAIT | M_ZERO));
  if (r == nullptr) {
    kern_log(LOG_ERR, "%s Couldn't allocate rpfe counters!\n", who);
    return ENOMEM;
  }
  const size_t size = IF_PFE_QBLOCK_SIZE(count);
  if (block_alloc(&r->pc_egress, size, count, M_IFSTAT, M_NOWAIT) != 0) {
    kern_log(LOG_ERR, "%s Couldn't allocate rpfe queue counters!\n", who);
    if_pfe_counters_free(r);
    return ENOMEM;
  }
  if (block_alloc(&r->pc_chassis, size, count, M_IFSTAT, M_NOWAIT) != 0) {
    kern_log(LOG_ERR, "%s Couldn't allocate rpfe chassis queue counters!\n", who);
    if_pfe_counters_free(r);
    return ENOMEM;
  }
  ctx->remote_counters = r;
  return 0;
}

void if_pfe_copy_counters(ifd_t *ifd, struct if_pfe_counters *src, struct if_pfe_counters *dst) {
  if (src == nullptr || dst == nullptr) return;
  if (!is_controller(ifd) && (!pairs_match(ifd, src, dst) || !blocks_copied(ifd, src, dst))) return;
  if (src->pc_lsi != nullptr && dst->pc_lsi != nullptr) *dst->pc_lsi = *src->pc_lsi;
  record_copied(src, dst);
}

int if_pfe_ifd_keeps_q_stats(const ifd_t *ifd) { return (ifd->ifd_options & IFD_OPT_QSTATS) != 0; }

int if_pfe_driver_handles_ifd_q_stats(ifd_t *ifd) {
  if (!(ifd->ifd_options & IFD_OPT_PER_UNIT_SCHED)) return 0;
  const uint16_t pt = ifd->ifd_porttype;
  if (porttype_in(pt, {64, 73, 79})) return 1;
  return porttype_in(pt, {51, 63, 75, 76}) && driver_queue_product(qrv_product_type);
}

int if_pfe_ifd_generic_q_stats_needed(ifd_t *ifd) {
  if (!if_pfe_ifd_keeps_q_stats(ifd)) return 0;
  const uint16_t pt = ifd->ifd_porttype;
  if (porttype_in(pt, {64, 73})) return 0;
  return !(pt == 51 && driver_queue_product(qrv_product_type));
}

int if_pfe_ifl_generic_q_stats_needed(ifd_t *ifd, ifl_t *ifl) {
  if (!if_pfe_ifd_keeps_q_stats(ifd)) return 0;
  const ifd_t *own = ifl->ifl_dev != nullptr ? ifl->ifl_dev : ifd;
  const uint16_t pt = own->ifd_porttype;
  if (porttype_in(pt, {29, 64, 67, 73, 79, 104})) return 0;
  return !(porttype_in(pt, {51, 63, 75, 76}) && driver_queue_product(qrv_product_type));
}

void *if_pfe_encap_stats(ifd_t *ifd, int op) {
  if (is_controller(ifd)) return nullptr;
  uint32_t *area = nullptr;
  const uint8_t lt = link_type(ifd);
  if (lt == 4 || lt == 6 || lt == 17 || lt == 25 || lt == 26 || lt == 27 || lt == 29) {
    ifl_t *first = ifl_findnext(ifd, nullptr);
    area = first != nullptr ? ppp_ifl_encap_stats(first) : nullptr;
  } else if (lt == 5 || lt == 10 || lt == 18 || lt == 28 || lt == 39 || lt == 48 || lt == 49 || lt == 50 ||
             lt == 65 || lt == 66 || lt == 67) {
    area = fr_ifd_encap_stats(ifd);
  }
  if (area == nullptr) return nullptr;
  if (op == kOpClear) {
    for (int i = 2; i < 6; i++) area[i] = 0;
    return nullptr;
  }
  return area;
}

void *if_pfe_lmi_stats(ifd_t *ifd, int op) {
  if (is_controller(ifd)) return nullptr;
  uint32_t *lmi = fr_ifd_lmi_stats(ifd);
  if (lmi == nullptr) return nullptr;
  if (op == kOpClear) {
    memset(lmi, 0, FR_LMI_STATS_WORDS * sizeof(uint32_t));
    return nullptr;
  }
  return lmi;
}

}  // extern "C"
