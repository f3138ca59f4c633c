// Statistics of redundant link-services bundles across switchovers: each
// member counts for itself, so the bundle keeps residual counters of the
// members that went away and, when its statistics are read, adds them to
// what the active and the inactive member count now. Also the
// forwarding-side unit configuration that makes the unit's statistics area
// and queue-counter blocks.

#include "net/if_ml_platform.h"
#include "net/if_tree.h"
#include "netpfe/if_pfe.h"
#include "netpfe/if_pfe_config.h"
#include "netpfe/if_pfe_optics.h"
#include "netpfe/if_pfe_qcount.h"
#include "netpfe/if_pfe_qstats.h"
#include "netpfe/if_pfe_tlv.h"
#include "netpfe/if_rlsq.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/syslog.h"
#include "sys/systm.h"

#include <initializer_list>

namespace {

// Bit tested by ml_debug before any trace message here is built.
constexpr uint32_t kMlDebugRlsq = 256;
constexpr uint32_t kIflStatSize = RLSQ_IFL_TLV_STAT_SIZE;
// The queue part of a unit's statistics size: 480 bytes for each queue plus 32 once.
constexpr uint32_t kIflQStatTlv = 480, kIflQStatHead = 32;
// Slots of the bundle counter array that are added across members. The other slots are left alone
// by the sum, so after a read they show the active member's value.
constexpr int kBundleLinkSummed[] = {1, 3, 9, 11, 13, 15};

// The arguments are evaluated only while the debug bit is set, so they must have no side effects.
// The do-while wrapper makes the macro one statement, usable in an unbraced if.
#define RLSQ_TRACE(...)                                          \
  do {                                                           \
    if (ml_debug(kMlDebugRlsq)) kern_log(LOG_DEBUG, __VA_ARGS__); \
  } while (0)

const char *name_of(const ifd_t *ifd) { return ifd != nullptr ? ifd->ifd_name : "not present"; }
int unit_of(const ifl_t *ifl) { return static_cast<int>(ifl->ifl_subunit); }

// Accepts a null unit or one without a context and gives null for both, which lets callers pass an
// absent inactive member straight through.
struct ml_ifl_stats *area_of(const ifl_t *ifl) {
  return ifl != nullptr && ifl->ifl_pfe != nullptr ? static_cast<struct ml_ifl_stats *>(ifl->ifl_pfe->further)
                                                   : nullptr;
}
struct if_pfe_ifl_qstats *qset_of(const ifl_t *ifl) {
  return ifl != nullptr && ifl->ifl_pfe != nullptr ? ifl->ifl_pfe->qstats : nullptr;
}
struct if_pfe_q_counter_block *egress_of(const ifl_t *ifl) {
  struct if_pfe_ifl_qstats *q = qset_of(ifl);
  return q != nullptr ? q->egress : nullptr;
}

// A device's statistics record and a unit's, as 140-byte blocks.
struct if_pfe_ifstats load_stats(const uint8_t *p) {
  // The record is a plain byte array, so it is copied rather than cast, which avoids alignment and
  // aliasing trouble. A missing record reads as all zeros and therefore adds nothing to a sum.
  struct if_pfe_ifstats s = {};
  if (p != nullptr) memcpy(&s, p, IF_PFE_IFSTATS_LEN);
  return s;
}
void store_stats(uint8_t *p, const struct if_pfe_ifstats &s) {
  if (p != nullptr) memcpy(p, &s, IF_PFE_IFSTATS_LEN);
}

// Makes the residual record on first use, zeroed, so it starts as a neutral term. The allocation
// does not sleep and can fail; the slot then stays null, the caller gets null, and a later call
// tries again.
struct if_pfe_ifstats *ensure_resid(struct if_pfe_ifstats **slot) {
  if (*slot == nullptr)
    *slot = static_cast<struct if_pfe_ifstats *>(malloc(sizeof(struct if_pfe_ifstats), M_IFSTAT, M_NOWAIT | M_ZERO));
  return *slot;
}

void clear_block(struct if_pfe_q_counter_block *b) {
  // Only the counters are wiped. The queue count must survive, because it gives the size of the
  // block and is compared before blocks are copied.
  if (b != nullptr) memset(b->qb_q, 0, sizeof(struct if_pfe_q_counter_vars) * b->qb_count);
}

uint16_t queues_of(const ifd_t *ifd) { return ifd->ifd_pfe != nullptr ? ifd->ifd_pfe->queues : 0; }

// The type behind drv_state2 depends on the encapsulation, so the check is what makes the cast
// valid. Any device that isn't multilink PPP, or has no context, gives null.
struct ml_mlp_ifd_stats *mlp_of(const ifd_t *ifd) {
  return ifd != nullptr && ifd->ifd_pfe != nullptr && ifd->ifd_encap == ML_ENCAP_MLPPP
             ? static_cast<struct ml_mlp_ifd_stats *>(ifd->ifd_pfe->drv_state2)
             : nullptr;
}
// Counterpart of mlp_of for multilink frame relay; for a given device at most one of the two
// returns a record.
struct ml_mfr_ifd_stats *mfr_of(const ifd_t *ifd) {
  return ifd != nullptr && ifd->ifd_pfe != nullptr && ifd->ifd_encap == ML_ENCAP_MFR
             ? static_cast<struct ml_mfr_ifd_stats *>(ifd->ifd_pfe->drv_state2)
             : nullptr;
}

void free_unit_stats(ifl_t *ifl) {
  struct if_pfe_ifl_context *c = ifl->ifl_pfe;
  if (c == nullptr) return;
  if (c->further != nullptr) free(c->further, M_IFLOGICAL);
  // The pointer is cleared so that area_of reports no area from here on instead of returning freed
  // memory.
  c->further = nullptr;
  if_pfe_ifl_qstats_free(c);
}

// The unit's set of three queue-counter blocks: slots 0, 1 and the residual.
int alloc_qset(struct if_pfe_ifl_context *c, uint16_t q) {
  auto *set = static_cast<struct if_pfe_ifl_qstats *>(
      malloc(sizeof(struct if_pfe_ifl_qstats), M_IFLOGICAL, M_NOWAIT | M_ZERO));
  if (set == nullptr) return ENOMEM;
  // The set is attached before its blocks exist so that the failure path below can release it
  // through the context. The zeroed allocation leaves the blocks not yet made as null pointers.
  c->qstats = set;
  // All three blocks get the same queue count, since counters are later moved between them queue
  // by queue.
  for (struct if_pfe_q_counter_block **b : {&set->egress, &set->egress_saved, &set->residual}) {
    *b = static_cast<struct if_pfe_q_counter_block *>(malloc(IF_PFE_QBLOCK_SIZE(q), M_IFL_QSTAT, M_NOWAIT | M_ZERO));
    if (*b == nullptr) {
      if_pfe_ifl_qstats_free(c);
      return ENOMEM;
    }
    (*b)->qb_count = q;
  }
  return 0;
}

void split_add(struct ml_split *dst, const struct ml_split *s) {
  // Only word 1 is a running total here; the other words of dst keep their value. With w[1] at 10
  // in dst and 5 in the source, dst ends with 15 and its w[0] is untouched.
  if (s != nullptr) dst->w[1] += s->w[1];
}

}  // namespace

extern "C" {

// ---- sums ----

void if_pfe_ml_split_stats_add(struct ml_split *dst, const struct ml_split *s1, const struct ml_split *s2) {
  split_add(dst, s1);
  split_add(dst, s2);
}

void if_pfe_rlsq_add_ml_bundle_link_stats_sum(struct ml_bundle_link_stats *dst, const struct ml_bundle_link_stats *s1,
                                              const struct ml_bundle_link_stats *s2) {
  // Accumulates into dst, so a caller that wants a fresh total first copies one member's counters
  // there. Null sources are skipped.
  for (const struct ml_bundle_link_stats *s : {s1, s2})
    if (s != nullptr)
      for (int i : kBundleLinkSummed) dst->c[i] += s->c[i];
}

void if_pfe_rlsq_add_ml_class_err_stats_sum(struct ml_class_err_stats *dst, const struct ml_class_err_stats *s1,
                                            const struct ml_class_err_stats *s2, struct ml_bundle_errs *edst,
                                            const struct ml_bundle_errs *e1, const struct ml_bundle_errs *e2) {
  // Adds the 8 by 8 class counters only. The ml_value field isn't a count and is not touched, so
  // callers set it themselves.
  for (const struct ml_class_err_stats *s : {s1, s2})
    if (s != nullptr)
      for (int c = 0; c < 8; c++)
        for (int i = 0; i < 8; i++) dst->cls[c][i] += s->cls[c][i];
  // The error totals are added separately and only when a destination is given.
  for (const struct ml_bundle_errs *e : {e1, e2})
    if (e != nullptr && edst != nullptr) {
      edst->frag_drops += e->frag_drops;
      edst->frag_timeouts += e->frag_timeouts;
      for (int i = 0; i < 6; i++) edst->e[i] += e->e[i];
    }
}

void if_pfe_rlsq_add_ml_detail_stats_sum(struct ml_detail_stats *dst, const struct ml_detail_stats *s1,
                                         const struct ml_detail_stats *s2) {
  // The null test is made on the structure before the address of an element is taken; an element
  // address computed from a null pointer would no longer compare as null.
  for (int i = 0; i < 8; i++)
    if_pfe_ml_split_stats_add(&dst->split[i], s1 != nullptr ? &s1->split[i] : nullptr,
                              s2 != nullptr ? &s2->split[i] : nullptr);
  for (const struct ml_detail_stats *s : {s1, s2})
    if (s != nullptr)
      for (int i = 0; i < 4; i++) dst->more[i] += s->more[i];
  for (int c = 0; c < 8; c++)
    for (int i = 0; i < 8; i++)
      if_pfe_ml_split_stats_add(&dst->cls_split[c][i], s1 != nullptr ? &s1->cls_split[c][i] : nullptr,
                                s2 != nullptr ? &s2->cls_split[c][i] : nullptr);
}

void if_pfe_rlsq_add_mlp_stats_sum(struct ml_mlp_ifd_stats *dst, const struct ml_mlp_ifd_stats *s1,
                                   const struct ml_mlp_ifd_stats *s2) {
  // Adds the current errors only. A source's own residual is not included, and neither is its
  // first field.
  for (const struct ml_mlp_ifd_stats *s : {s1, s2})
    if (s != nullptr)
      for (int i = 0; i < ML_MLP_ERRS; i++) dst->errs[i] += s->errs[i];
}

// The residual error counters of a multilink PPP bundle take a member's
// current ones.
static void add_mlp_errs_to_resid(struct ml_mlp_ifd_stats *dst, const struct ml_mlp_ifd_stats *src) {
  // The residual is kept apart from errs because each read overwrites the bundle's errs with the
  // active member's. Counts saved in errs would be lost at the next read.
  for (int i = 0; i < ML_MLP_ERRS; i++) dst->resid[i] += src->errs[i];
}

// ---- forwarding-side unit configuration ----

int if_pfe_rlsq_iflconfig(ifl_t *ifl, int op, struct iflconfig_req *req) {
  if (ifl == nullptr) return EINVAL;
  switch (op) {
    case IFOP_ADD: {
      // The common configuration runs first and its error is returned before anything is allocated
      // for the statistics.
      if (int e = if_pfe_iflconfig_change(ifl, op, req); e != 0) return e;
      if (ifl->ifl_pfe == nullptr)
        if (int e = if_pfe_ifl_add(ifl); e != 0) return e;
      struct if_pfe_ifl_context *c = ifl->ifl_pfe;
      bool made_area = false;
      // An area that already exists is kept, so adding again does not lose its live or residual
      // counters.
      if (c->further == nullptr) {
        c->further = malloc(sizeof(struct ml_ifl_stats), M_IFLOGICAL, M_NOWAIT | M_ZERO);
        if (c->further == nullptr) return ENOMEM;
        // Remembers who made the area: if the queue blocks fail below, only an area from this call
        // is freed, never one that was already in use.
        made_area = true;
      }
      ifd_t *ifd = ifl->ifl_dev;
      // Queue blocks are made only for devices whose driver keeps queue statistics, and only once
      // for each unit.
      if (if_pfe_driver_handles_ifd_q_stats(ifd) && c->qstats == nullptr) {
        if (alloc_qset(c, queues_of(ifd)) != 0) {
          if (made_area) {
            free(c->further, M_IFLOGICAL);
            c->further = nullptr;
          }
          return ENOMEM;
        }
      }
      if (c->qstats != nullptr)
        c->tlv_stat_size = kIflQStatTlv * queues_of(ifd) + kIflQStatHead + kIflStatSize;
      else
        c->tlv_stat_size += kIflStatSize;
      return 0;
    }
    case IFOP_CHANGE:
      return if_pfe_iflconfig_change(ifl, op, req);
    case IFOP_DELETE:
      // The area and the queue blocks are reached through the unit's context, so they go before
      // the common delete takes the unit apart.
      free_unit_stats(ifl);
      return if_pfe_iflconfig_delete(ifl);
    case IFOP_GET:
      return 0;
    default:
      return EOPNOTSUPP;
  }
}

// ---- saving a member's counters ----

void if_pfe_rlsq_stats_adjust(ifd_t *b, ifd_t *x, int event) {
  static const char fn[] = "if_pfe_rlsq_stats_adjust";
  // Device level first, then every unit. A family delete or the loss of the active member clears,
  // a device delete saves x's counters, and other events change nothing at this level but still
  // reach the units through the walk.
  struct if_pfe_ifd_context *bc = b->ifd_pfe;
  RLSQ_TRACE("%s: adjusting the ifd stats for %s due to event %s on %s\n", fn, b->ifd_name, rlsq_ev_to_str(event),
             name_of(x));
  if (bc == nullptr) return;
  // With no active member there is no running total to continue, so the residual is dropped and
  // counting starts again from zero.
  if (event == RLSQ_EV_IFF_DELETE || if_pfe_rlsq_active_member(b) == nullptr) {
    RLSQ_TRACE("%s: clearing the ifd_errs and ifd_stats of %s\n", fn, b->ifd_name);
    // The record holds both the current and the residual errors, so one clear covers both.
    if (struct ml_mlp_ifd_stats *s = mlp_of(b); s != nullptr) memset(s, 0, sizeof *s);
    if (bc->stats_resid != nullptr) memset(bc->stats_resid, 0, sizeof *bc->stats_resid);
  } else if (event == RLSQ_EV_IFD_DELETE && x != nullptr) {
    // The residual packet counters must exist before anything is saved. On failure the function
    // returns before the walk, so the units aren't adjusted either.
    if (if_rpfe_counters_stats_alloc(bc, queues_of(b)) != 0) {
      kern_log(LOG_ERR, "%s Couldn't allocate residual pfe counters!\n", fn);
      return;
    }
    RLSQ_TRACE("%s: saving the pfe_counters of %s to %s\n", fn, x->ifd_name, b->ifd_name);
    if (x->ifd_pfe != nullptr) if_add_pfe_counters_sum(bc->remote_counters, &x->ifd_pfe->stats, nullptr);
    // Cleared only for a multilink PPP bundle whose departing member has no matching error record;
    // the traffic record of such a member is not saved.
    bool save_stats = true;
    if (b->ifd_encap == ML_ENCAP_MFR) {
      struct ml_mfr_ifd_stats *d = mfr_of(b);
      const struct ml_mfr_ifd_stats *s = mfr_of(x);
      if (d != nullptr && s != nullptr) {
        // Saved into the resid_ fields, not the live ones, because a read replaces the live fields
        // with the active member's.
        if_pfe_rlsq_add_ml_bundle_link_stats_sum(&d->resid_lb, &s->lb.bundle, nullptr);
        if_pfe_rlsq_add_ml_class_err_stats_sum(&d->resid_cls, &s->cls, nullptr, &d->resid_cls.errs, &s->cls.errs,
                                               nullptr);
      }
    } else if (b->ifd_encap == ML_ENCAP_MLPPP) {
      const struct ml_mlp_ifd_stats *s = mlp_of(x);
      if (s != nullptr) {
        RLSQ_TRACE("%s: saving the ifd_errs of %s to %s\n", fn, x->ifd_name, b->ifd_name);
        if (struct ml_mlp_ifd_stats *d = mlp_of(b); d != nullptr) add_mlp_errs_to_resid(d, s);
      } else {
        save_stats = false;
      }
    }
    if (save_stats) {
      // A failure here is only logged: what was saved above stays, and the units are still
      // adjusted.
      if (ensure_resid(&bc->stats_resid) == nullptr) {
        kern_log(LOG_ERR, "%s Couldn't allocate residual ifd stats!\n", fn);
      } else {
        RLSQ_TRACE("%s: saving the ifd_stats of %s to %s\n", fn, x->ifd_name, b->ifd_name);
        const struct if_pfe_ifstats xs = load_stats(x->ifd_stats);
        if_add_ifstats_diff(bc->stats_resid, &xs, nullptr);
      }
    }
  }
  // Lives on this stack frame, valid just for the length of the walk.
  struct rlsq_ifl_adjust arg = {x, event};
  ifl_walk(b, if_pfe_rlsq_ifl_stats_adjust, &arg);
}

// Saves into or clears the residual counters of one unit. It looks up the member unit that sits on
// the device named in the argument and folds that unit's counters into this one's area, queue
// residual and traffic residual.
int if_pfe_rlsq_ifl_stats_adjust(void *varg, ifl_t *u) {
  static const char fn[] = "if_pfe_rlsq_ifl_stats_adjust";
  const auto *arg = static_cast<const struct rlsq_ifl_adjust *>(varg);
  struct if_pfe_ifl_context *c = u->ifl_pfe;
  struct ml_ifl_stats *area = area_of(u);
  struct if_pfe_ifl_qstats *q = qset_of(u);
  // From here on the context, the area and the queue set are known to exist; units lacking one of
  // them are passed over.
  if (c == nullptr || area == nullptr || q == nullptr) return 0;
  ifd_t *x = arg->member;
  const int event = arg->event;
  RLSQ_TRACE("%s: adjusting the ifl stats for %s.%d due to event %s on %s\n", fn, u->ifl_dev->ifd_name, unit_of(u),
             rlsq_ev_to_str(event), name_of(x));
  ifl_t *l = nullptr;
  bool empty = false;
  // One pass answers two questions: whether either of the two slots is vacant, and which member
  // unit belongs to device x.
  for (int i = 0; i < 2; i++) {
    ifl_t *m = u->ifl_agg.members[i];
    if (m == nullptr)
      empty = true;
    else if (m->ifl_dev == x && l == nullptr)
      l = m;
  }
  // A unit with a vacant slot has lost its pair, so it is reset like one whose family is deleted,
  // rather than saved from.
  if (empty || event == RLSQ_EV_IFF_DELETE) {
    RLSQ_TRACE("%s: clearing the bundle_stats and rlsq_q_ctrs of %s\n", fn, u->ifl_dev->ifd_name);
    // The residual fields are part of the area, so this wipes the saved counts together with the
    // live ones.
    memset(area, 0, sizeof *area);
    clear_block(q->residual);
    clear_block(q->egress);
    clear_block(q->egress_saved);
    u->ifl_agg.local_total = {};
    if (c->stats_resid != nullptr) memset(c->stats_resid, 0, sizeof *c->stats_resid);
    RLSQ_TRACE("%s: %s.%d going down..\n", fn, u->ifl_dev->ifd_name, unit_of(u));
    return 0;
  }
  const struct ml_ifl_stats *la = area_of(l);
  // Also covers the case where no member unit sits on x, since area_of gives null for a null unit.
  // Beyond this point l is valid.
  if (la == nullptr) return 0;
  RLSQ_TRACE("%s: saving ifl ml_class and ml_errors of %s to residual stats of %s.%d\n", fn, x->ifd_name,
             u->ifl_dev->ifd_name, unit_of(u));
  if_pfe_rlsq_add_ml_detail_stats_sum(&area->resid_detail, &la->detail, nullptr);
  if_pfe_rlsq_add_ml_class_err_stats_sum(&area->resid_cls, &la->cls, nullptr, &area->resid_cls.errs, &la->cls.errs,
                                         nullptr);
  // Copied, not added: it is a setting, and a sum of two of them would mean nothing.
  area->resid_cls.ml_value = la->cls.ml_value;
  RLSQ_TRACE("%s: inactive lsq's multi-class errors:\n frag drops: %u, frag timeouts: %u\n", fn,
             area->resid_cls.errs.frag_drops, area->resid_cls.errs.frag_timeouts);
  RLSQ_TRACE("%s: saving ifl q_counters of %s to residual stats of %s.%d\n", fn, x->ifd_name, u->ifl_dev->ifd_name,
             unit_of(u));
  // The member's egress counters go to the residual block, not to this unit's egress block, which
  // each read overwrites.
  if (const struct if_pfe_q_counter_block *le = egress_of(l); le != nullptr && q->residual != nullptr)
    if_add_pfe_q_counters_sum(q->residual, le, nullptr, 1);
  // When a member goes down, the class, detail and queue counters are saved, but the link and
  // traffic counters below are not. Those are saved for the other events that get this far.
  if (event == RLSQ_EV_HSTATUS_DOWN) return 0;
  RLSQ_TRACE("%s: saving ifl ml_counters and link stats of %s to residual stats of %s.%d\n", fn, x->ifd_name,
             u->ifl_dev->ifd_name, unit_of(u));
  if_pfe_rlsq_add_ml_bundle_link_stats_sum(&area->resid_lb, &la->lb.bundle, nullptr);
  RLSQ_TRACE("%s: residual stats:\nifrags: %qu, ofrags: %qu, ipkts: %qu, opkts: %qu\n", fn,
             static_cast<unsigned long long>(area->resid_lb.c[ML_BL_IFRAGS]),
             static_cast<unsigned long long>(area->resid_lb.c[ML_BL_OFRAGS]),
             static_cast<unsigned long long>(area->resid_lb.c[ML_BL_IPKTS]),
             static_cast<unsigned long long>(area->resid_lb.c[ML_BL_OPKTS]));
  // The traffic record comes last, so a failed allocation here loses only that part; the counters
  // saved above remain.
  if (ensure_resid(&c->stats_resid) == nullptr) return 0;
  RLSQ_TRACE("%s: saving ifl_residual stats of %s\n", fn, x->ifd_name);
  const struct if_pfe_ifstats ls = load_stats(l->ifl_stats);
  if_add_ifstats_diff(c->stats_resid, &ls, nullptr);
  return 0;
}

// ---- reading the bundle's counters ----

void if_pfe_rlsq_ifd_compute_stats(ifd_t *b, ifd_t *a, ifd_t *i) {
  static const char fn[] = "if_pfe_rlsq_ifd_compute_stats";
  RLSQ_TRACE("%s: computing stats for %s from active lsq: %s and inactive lsq: %s\n", fn, b->ifd_name, name_of(a),
             name_of(i));
  struct if_pfe_ifd_context *bc = b->ifd_pfe;
  // Without an active member there is no base to build on, so the bundle keeps the figures of its
  // last read. The inactive member may be null throughout.
  if (bc == nullptr || a == nullptr || a->ifd_pfe == nullptr) return;
  struct if_pfe_ifd_context *ac = a->ifd_pfe;
  // The bundle needs its own block for these counters before it takes over the active member's. A
  // failure ends the read before any of the bundle's counters change.
  if (ac->stats.pc_lsi != nullptr && bc->stats.pc_lsi == nullptr &&
      if_pfe_counters_lsi_stats_alloc(&bc->stats) != 0) {
    kern_log(LOG_ERR, "%s Couldn't allocate pfe lsi-stats counters!\n", fn);
    return;
  }
  if (bc->remote_counters != nullptr) {
    // The copy replaces the previous result and only then are the residual and the inactive member
    // added. Reversed, the copy would wipe the sums; without it, each read would add to the last
    // one.
    if_pfe_copy_counters(b, &ac->stats, &bc->stats);
    if_add_pfe_counters_sum(&bc->stats, bc->remote_counters, i != nullptr && i->ifd_pfe != nullptr ? &i->ifd_pfe->stats
                                                                                                    : nullptr);
  }
  if (bc->drv_state2 != nullptr) {
    // The branch follows the active member's encapsulation, while mfr_of and mlp_of check each
    // device's own. A device of the other kind yields null and is left out.
    if (a->ifd_encap == ML_ENCAP_MFR) {
      struct ml_mfr_ifd_stats *d = mfr_of(b);
      const struct ml_mfr_ifd_stats *s = mfr_of(a);
      const struct ml_mfr_ifd_stats *in = mfr_of(i);
      if (d != nullptr && s != nullptr) {
        // Overwriting the live fields makes repeated reads stable. For a summed slot with 40 on
        // the active member, 100 residual and 5 on the inactive one, each read gives 145 again.
        // The residual fields are separate and survive the copy.
        d->lb = s->lb;
        d->cls = s->cls;
        if_pfe_rlsq_add_ml_bundle_link_stats_sum(&d->lb.bundle, &d->resid_lb, in != nullptr ? &in->lb.bundle : nullptr);
        if_pfe_rlsq_add_ml_class_err_stats_sum(&d->cls, &d->resid_cls, in != nullptr ? &in->cls : nullptr,
                                               &d->cls.errs, &d->resid_cls.errs,
                                               in != nullptr ? &in->cls.errs : nullptr);
        d->cls.ml_value = s->cls.ml_value;
      }
    } else if (a->ifd_encap == ML_ENCAP_MLPPP) {
      struct ml_mlp_ifd_stats *d = mlp_of(b);
      const struct ml_mlp_ifd_stats *s = mlp_of(a);
      if (d != nullptr && s != nullptr) {
        RLSQ_TRACE("%s: summing up ml_ifderrs stats for %s\n", fn, b->ifd_name);
        // Taken from the active member alone; the residual and the inactive member don't
        // contribute to it.
        d->first = s->first;
        memcpy(d->errs, s->errs, sizeof d->errs);
        // Current errors of the active member plus the residual, then the inactive member's: 20 +
        // 5 + 3 gives 28.
        for (int k = 0; k < ML_MLP_ERRS; k++) d->errs[k] += d->resid[k];
        if (const struct ml_mlp_ifd_stats *in = mlp_of(i); in != nullptr) if_pfe_rlsq_add_mlp_stats_sum(d, in, nullptr);
      }
    }
  }
  RLSQ_TRACE("%s: summing up ifd_stats for %s\n", fn, b->ifd_name);
  // The total is built in a local copy and starts from the active member, never from the bundle's
  // previous total, which already contains the residual.
  struct if_pfe_ifstats sum = load_stats(a->ifd_stats);
  // A bundle that has not yet saved anything gets a zeroed record here, which leaves the sum
  // unchanged.
  if (ensure_resid(&bc->stats_resid) != nullptr) {
    const struct if_pfe_ifstats is = load_stats(i != nullptr ? i->ifd_stats : nullptr);
    if_add_ifstats_diff(&sum, bc->stats_resid, nullptr);
    if (i != nullptr) if_add_ifstats_diff(&sum, &is, nullptr);
  }
  store_stats(b->ifd_stats, sum);
}

void if_pfe_rlsq_ifl_compute_stats(ifl_t *u, ifl_t *a, ifl_t *i) {
  static const char fn[] = "if_pfe_rlsq_ifl_compute_stats";
  struct ml_ifl_stats *ua = area_of(u);
  const struct ml_ifl_stats *aa = area_of(a);
  // Both areas are required: one is the base, the other the destination. The inactive unit may be
  // missing, and its null area is then skipped by the sums.
  if (ua == nullptr || aa == nullptr) return;
  const struct ml_ifl_stats *ia = area_of(i);
  RLSQ_TRACE("%s: computing ifl stats for %s.%d from active lsq: %s and inactive lsq: %s\n", fn, u->ifl_dev->ifd_name,
             unit_of(u), name_of(a->ifl_dev), i != nullptr ? name_of(i->ifl_dev) : "not present");
  ua->lb = aa->lb;
  // Adds the output counted on the bundle unit itself. It must follow the copy above, which would
  // otherwise erase it: 100 packets on the active member and 4 local ones give 104 at this point.
  ua->lb.bundle.c[ML_BL_OPKTS] += u->ifl_agg.local_total.packets;
  ua->lb.bundle.c[ML_BL_OBYTES] += u->ifl_agg.local_total.bytes;
  ua->cls = aa->cls;
  // The bundle shows the default here instead of the active member's value. The class sum below
  // doesn't alter this field.
  ua->cls.ml_value = ML_DEFAULT_MRRU;
  RLSQ_TRACE("%s: summing up ml_counters and ml_errors for %s.%d\n", fn, u->ifl_dev->ifd_name, unit_of(u));
  if_pfe_rlsq_add_ml_bundle_link_stats_sum(&ua->lb.bundle, &ua->resid_lb, ia != nullptr ? &ia->lb.bundle : nullptr);
  if_pfe_rlsq_add_ml_class_err_stats_sum(&ua->cls, &ua->resid_cls, ia != nullptr ? &ia->cls : nullptr, &ua->cls.errs,
                                         &ua->resid_cls.errs, ia != nullptr ? &ia->cls.errs : nullptr);
  // Copied first for the same reason as the link counters. Since the sum adds only word 1 of each
  // split, the other words stay those of the active member.
  ua->detail = aa->detail;
  if_pfe_rlsq_add_ml_detail_stats_sum(&ua->detail, &ua->resid_detail, ia != nullptr ? &ia->detail : nullptr);
  RLSQ_TRACE("%s: residual stats:\nifrags: %qu, ofrags: %qu, ipkts: %qu, opkts: %qu\n", fn,
             static_cast<unsigned long long>(ua->resid_lb.c[ML_BL_IFRAGS]),
             static_cast<unsigned long long>(ua->resid_lb.c[ML_BL_OFRAGS]),
             static_cast<unsigned long long>(ua->resid_lb.c[ML_BL_IPKTS]),
             static_cast<unsigned long long>(ua->resid_lb.c[ML_BL_OPKTS]));
  RLSQ_TRACE("%s: residual multi-class errors:\n frag drops: %u, frag timeouts: %u\n", fn,
             ua->resid_cls.errs.frag_drops, ua->resid_cls.errs.frag_timeouts);
  // Follows the active member and has no residual part.
  ua->word = aa->word;

  struct if_pfe_ifl_qstats *uq = qset_of(u);
  if (uq == nullptr || qset_of(a) == nullptr) return;
  RLSQ_TRACE("%s: summing up q_counters stats for %s.%d\n", fn, u->ifl_dev->ifd_name, unit_of(u));
  const struct if_pfe_q_counter_block *ae = egress_of(a);
  // The copy length comes from the active member's count, so the counts must be equal. With 8
  // queues there and room for 4 here, the copy would run past the end of the bundle's block.
  if (uq->egress != nullptr && ae != nullptr && uq->egress->qb_count == ae->qb_count) {
    memcpy(uq->egress->qb_q, ae->qb_q, sizeof(struct if_pfe_q_counter_vars) * ae->qb_count);
    if_add_pfe_q_counters_sum(uq->egress, uq->residual, egress_of(i), 1);
  }
  RLSQ_TRACE("%s: summing up ifl_rstats for %s.%d\n", fn, u->ifl_dev->ifd_name, unit_of(u));
  if (u->ifl_stats == nullptr) return;
  struct if_pfe_ifstats sum = a->ifl_stats != nullptr ? load_stats(a->ifl_stats) : load_stats(u->ifl_stats);
  // The context needs no test, because a queue set was found through it above. A missing residual
  // just means that nothing has been saved yet.
  if (u->ifl_pfe->stats_resid != nullptr) if_add_ifstats_diff(&sum, u->ifl_pfe->stats_resid, nullptr);
  // Members without a traffic record are left out rather than treated as an error.
  if (i != nullptr && i->ifl_stats != nullptr) {
    const struct if_pfe_ifstats is = load_stats(i->ifl_stats);
    if_add_ifstats_diff(&sum, &is, nullptr);
  }
  store_stats(u->ifl_stats, sum);
}

// Resets one link's entry in each of the per-link arrays. The bundle-wide counters and the
// residual ones keep what that link added to them.
void if_pfe_rlsq_stats_handle_link_op(ifl_t *bundle, uint32_t link) {
  struct ml_ifl_stats *area = area_of(bundle);
  // The link number indexes the arrays directly, so anything from ML_LINKS upward is ignored.
  if (area == nullptr || link >= ML_LINKS) return;
  for (auto &arr : area->lb.links) arr[link] = {};
}

}  // extern "C"
