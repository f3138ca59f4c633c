// What the ATM layer does for the device driver and the backup routing
// engine beside the VCs themselves: the retry queue of VC opens the
// device did not confirm, the replicated VC flags a backup engine applies,
// and the release of VC indexes once every replication client has seen
// the unit's change.

#include "net/if_atm.h"

#include "idl/ifopt_atm_idl.h"
#include "idl/ifstats_idl.h"
#include "idl/ifvc_idl.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "net/if_pointchange.h"
#include "net/if_tree.h"
#include "net/if_unit.h"
#include "net/if_var_req.h"
#include "net/if_vc.h"
#include "netpfe/pfe_peer.h"
#include "netrtsock/rtsm.h"
#include "netrtsock/rtsock.h"
#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/reboot.h"
#include "sys/syslog.h"
#include "sys/systm.h"

// Keeps VCs whose open is unconfirmed on a first-in, first-out queue and offers them to the device
// again from one shared timeout; it also applies the master's VC flags on a backup engine and
// answers daemons' VC requests. A VC enters through atm_add_to_pending_op_queue(),
// atm_pending_ops_timer() takes it off when due, and atm_pending_open_retry() asks the device or
// gives up. The retry count lives in the block at vn_pend, which outlasts a stay on the queue. An
// empty queue has lastp pointing at first, so appending needs no special case. atm_vcinfo() is the
// entry for requests and passes flag changes to atm_vcconfig(), which drives the OAM code before
// it stores them.
struct atm_pend_q pend_op_q_head = {nullptr, &pend_op_q_head.first};
// pend_op_timer_expiry doubles as the armed flag: 0 means no timeout is outstanding, and the add
// path arms one only then.
uint32_t pending_op_queue_size, pending_op_queue_high_water_mark, pending_op_queue_retry_count,
    pending_op_queue_retry_giveup, pend_op_timer_expiry;
struct callout_handle pending_op_thandle;

namespace {

constexpr uint32_t kPendDelay = 50;   // 5 s
constexpr uint32_t kPendAgain = 20;   // 2 s, when more were due than a run retries
// The 26th entry of a run ends it even when due, which bounds the device work done in one timeout.
constexpr int kPendPerRun = 25;
constexpr uint8_t kEncapCellRelay = 32, kEncapVlanVci = 72;

const struct atm_ifd_ops *ops_of(const ifd_t *ifd) { return ifd != nullptr ? ifd->ifd_atm_ops : nullptr; }
ifl_t *unit_of(const struct vpci_node *vn) { return vn->vn_vc.ifvc_ifl; }
const char *dev_name(const struct vpci_node *vn) {
  return unit_of(vn) != nullptr && unit_of(vn)->ifl_dev != nullptr ? unit_of(vn)->ifl_dev->ifd_name : "?";
}
int subunit(const struct vpci_node *vn) { return unit_of(vn) != nullptr ? static_cast<int>(unit_of(vn)->ifl_subunit) : 0; }
// Bits 16 to 27 hold the VPI and the low 16 the VCI: 0x00050064 is VPI 5, VCI 100.
int vpi_of(const struct vpci_node *vn) { return static_cast<int>((vn->vn_vc.ifvc_vcdlci >> 16) & 0xfff); }
int vci_of(const struct vpci_node *vn) { return static_cast<int>(vn->vn_vc.ifvc_vcdlci & 0xffff); }

// Both ends are included, so 49 and 191 count as upgrading while 48 and 192 do not. In that range
// no VC open is queued for retry.
bool upgrading() { return issu_state >= 49 && issu_state <= 191; }

void put_be32(uint8_t *p, uint32_t x) {
  p[0] = static_cast<uint8_t>(x >> 24);
  p[1] = static_cast<uint8_t>(x >> 16);
  p[2] = static_cast<uint8_t>(x >> 8);
  p[3] = static_cast<uint8_t>(x);
}

// Does not cancel an older timeout, so callers must have none outstanding. The unsigned difference
// stays right when the timestamp wraps, and a result of 0 ticks becomes 1. With hz at 1000, 50
// tenths give 50 * 100 = 5000 ticks.
void arm(uint32_t expiry, uint32_t now) {
  pend_op_timer_expiry = expiry;
  const int t = static_cast<int>((expiry - now) * static_cast<uint32_t>(hz / 10));
  pending_op_thandle = timeout(atm_pending_ops_timer, nullptr, t > 0 ? t : 1);
}

// Takes the VC off the queue but keeps its block, so the retry count survives. prevp is the
// address of the pointer that leads to this VC, either the head's first or the previous block's
// next, so the first entry needs no case of its own. A null prevp means not queued, and the call
// does nothing.
void unlink_pending(struct vpci_node *vn) {
  struct atm_pend_op *p = vn->vn_pend;
  if (p == nullptr || p->prevp == nullptr) return;
  *p->prevp = p->next;
  // The follower inherits prevp; for the last entry the tail pointer moves back instead, else the
  // next append would write into a block that is no longer queued.
  if (p->next != nullptr) p->next->vn_pend->prevp = p->prevp;
  else pend_op_q_head.lastp = p->prevp;
  p->next = nullptr;
  p->prevp = nullptr;
  pending_op_queue_size--;
}

// The master's OAM state of the VC, as the current VC message replicates
// it (the circuit request installs the message's index objects, all of
// its slots, whether or not the message carried them).
int replicated_oam_state() {
  // Valid only while a VC message is being processed; elsewhere it panics. The first slot of the
  // wanted kind wins, and a message without one reads as state 0.
  struct rtcb *cb = rts_current_rtcb();
  if (cb == nullptr || cb->rtcb_addi == nullptr || cb->rtcb_type != RTCB_TYPE_IFVC)
    panic("Assertion %s (file %s, line %d) failed!", "addi && current_rtcb->rtcb_type == 27", __FILE__, __LINE__);
  const auto *o = static_cast<const struct if_idx_obj *>(cb->rtcb_addi);
  for (int i = 0; i < IFVC_ADDI_OBJS; i++)
    if (o[i].io_kind == ATM_ADDI_OAM_STATE) return static_cast<int>(o[i].io_value);
  return 0;
}

// The request that releases a VC index once every client has seen it.
struct vcindex_release {
  // Has to stay the first member: the completion callback receives a pointer to this node and
  // casts it back to the whole request.
  struct rts_ifs_subs node;
  uint8_t pad;
  uint16_t ifd_index;
  uint8_t valid;
  uint16_t index;
};

// Looks the device up again by index, because it may have gone between the request and the last
// client's acknowledgement; then there is nothing left to release. The request itself is not freed
// here, as free_when_done is set on it.
void if_msg_ifl_atm_ioctl_alldone(struct rts_ifs_subs *node, int, int) {
  auto *r = reinterpret_cast<struct vcindex_release *>(node);
  if (!r->valid) return;
  ifd_t *ifd = ifd_lookup_index(r->ifd_index);
  if (ifd == nullptr || reinterpret_cast<uintptr_t>(ifd) == 0xdeadbeef) return;
  const struct atm_ifd_ops *o = ops_of(ifd);
  if (o != nullptr && o->clear_vcindex != nullptr) o->clear_vcindex(ifd, r->index);
}

// Copied with memcpy because offsets into the parameter bytes need not be aligned for a 32-bit
// load. The value is taken in host byte order.
uint32_t vinfo32(const uint8_t *v, int off) {
  uint32_t x;
  memcpy(&x, v + off, 4);
  return x;
}
uint16_t vinfo16(const uint8_t *v, int off) {
  uint16_t x;
  memcpy(&x, v + off, 2);
  return x;
}

// Room for n items of T behind the reply, NULL when there is none.
template <typename T>
T *item(struct mbuf **chain, uint32_t n = 1) {
  // A null chain is allowed and gives the same null as a lack of room; callers then leave that
  // part out of the reply and go on.
  if (chain == nullptr) return nullptr;
  auto *p = static_cast<T *>(rtsm_mbuf_alloc(chain, static_cast<uint32_t>(sizeof(T) * n), 0));
  if (p != nullptr) memset(p, 0, sizeof(T) * n);
  return p;
}

// The class-of-service queues of a VC: the two bytes of its parameters
// in front of them, then per queue the parameters' record and, when the
// record asks for it, the device's value of that queue.
void cos_queues(const struct vpci_node *vn, struct ifvc_msg *m, struct mbuf **chain) {
  const uint8_t *v = vn->vn_params;
  // Flag and parameter block have to agree: with ATM_VN_COS8 set, eight queue records are read
  // from the parameters, else four.
  const uint32_t n = (vn->vn_flags & ATM_VN_COS8) ? 8 : 4;
  auto *q = item<struct vpci_qinfo>(chain, n);
  if (q == nullptr) return;
  if (v != nullptr) {
    m->vc_f7 = v[5];
    m->vc_f8 = v[6];
  }
  ifd_t *ifd = vn->vn_vc.ifvc_ifl != nullptr ? vn->vn_vc.ifvc_ifl->ifl_dev : nullptr;
  const struct atm_ifd_ops *o = ops_of(ifd);
  for (uint32_t i = 0; i < n; i++) {
    if (v != nullptr) memcpy(&q[i].cos, v + ATM_VINFO_COS_QUEUES + i * sizeof(struct vpci_cos), sizeof q[i].cos);
    uint64_t value = 0;
    // A VC without parameters keeps the zeroed records, whose flag bit is clear, so the device is
    // not asked for them.
    if ((q[i].cos.flags & 0x01) && o != nullptr && o->cos_value != nullptr)
      value = o->cos_value(ifd, const_cast<struct vpci_node *>(vn), q[i].cos.queue);
    static_assert(sizeof q[i].red == sizeof value);
    // The 64-bit value is copied bytewise over the red member; the assertion above stops the build
    // if the two sizes ever differ.
    memcpy(&q[i].red, &value, sizeof value);
  }
  m->queues = q;
  m->queues_count = n;
}

// The device's per-queue arrays of a VC: n records of T copied from the
// array's counters (64-bit each, back to back), NULL when it keeps none.
template <typename T>
T *queue_counters(const uint8_t *array, uint32_t n, struct mbuf **chain) {
  // The array has to hold at least n records of T, since the copy takes them all without a length
  // of its own.
  if (array == nullptr) return nullptr;
  T *r = item<T>(chain, n);
  if (r != nullptr) memcpy(r, array, sizeof(T) * n);
  return r;
}

// The statistics a daemon reads only in the long form: the VC's input and
// output records (with what departed engines left), the device's per-queue
// arrays and its block.
void fill_statistics(const struct vpci_node *vn, struct ifvc_msg *m, struct mbuf **chain) {
  const struct ifvc &vc = vn->vn_vc;
  // Both arrays are indexed by the same k, so the record of slot 0 lands in stats and that of slot
  // 1 in stats2.
  struct ifvcstats **out[2] = {&m->stats, &m->stats2};
  uint32_t *count[2] = {&m->stats_count, &m->stats2_count};
  for (int k = 0; k < 2; k++) {
    if (vc.ifvc_stats[k] == nullptr) continue;
    auto *r = item<struct ifvcstats>(chain);
    if (r == nullptr) continue;
    ifvc_stats_fill(r, vc.ifvc_stats[k], vc.ifvc_stats[k + IFVC_STATS_SAVED]);
    *out[k] = r;
    *count[k] = 1;
  }
  const uint32_t n = (vn->vn_flags & ATM_VN_COS8) ? 8 : 4;
  // The device's arrays are copied as whole records, so a message record of another size would
  // shift each queue after the first.
  static_assert(sizeof(struct cosq_stats) == ATM_VC_QSTATS_LEN);
  static_assert(sizeof(struct ifvcqdstats) == ATM_VC_QDSTATS_LEN);
  if ((m->qstats = queue_counters<struct cosq_stats>(vn->vn_qstats[0], n, chain)) != nullptr) m->qstats_count = n;
  if ((m->qstats2 = queue_counters<struct cosq_stats>(vn->vn_qstats[1], n, chain)) != nullptr) m->qstats2_count = n;
  if ((m->qdstats = queue_counters<struct ifvcqdstats>(vn->vn_qdstats[0], n, chain)) != nullptr)
    m->qdstats_count = n;
  if ((m->qdstats2 = queue_counters<struct ifvcqdstats>(vn->vn_qdstats[1], n, chain)) != nullptr)
    m->qdstats2_count = n;
  if (vn->vn_dstats != nullptr)
    if (auto *d = item<struct ifvcdstats>(chain)) {
      const uint8_t *b = vn->vn_dstats;
      idl_u64 *wide[6] = {&d->c1, &d->c2, &d->c3, &d->c4, &d->c5, &d->c6};
      // The block is 64 bytes: six 64-bit counters at 0 to 47, then four 32-bit ones at 48 to 63.
      // So c3 comes from offset 16 and c8 from 52.
      for (int i = 0; i < 6; i++) memcpy(wide[i], b + 8 * i, 8);
      uint32_t *narrow[4] = {&d->c7, &d->c8, &d->c9, &d->c10};
      for (int i = 0; i < 4; i++) memcpy(narrow[i], b + 48 + 4 * i, 4);
      m->dstats = d;
      m->dstats_count = 1;
    }
}

// What a daemon reads about a VC: the words of its parameters, shaping,
// OAM settings, inverse ATMARP and OAM counters, its queues, in the long
// form its statistics, and whether it is up.
void fill_reply(const struct vpci_node *vn, struct ifvc_msg *m, struct mbuf **chain, bool full) {
  // The parts of the reply are independent: missing parameters, a clear flag or no room for one
  // item skips that part and leaves the rest to be filled.
  const uint8_t *v = vn->vn_params;
  if (v != nullptr) {
    m->vc_f11 = vinfo32(v, ATM_VINFO_EPD);
    m->vc_f12 = vinfo32(v, ATM_VINFO_EPD2);
    m->vc_f15 = vinfo32(v, ATM_VINFO_SHAPING);
    m->vcis.first = vinfo16(v, ATM_VINFO_VCIS);
    m->vcis.second = vinfo16(v, ATM_VINFO_VCIS + 2);
    m->vc_f10 = vinfo16(v, ATM_VINFO_FLAGS2);
  }
  if (v != nullptr && (vn->vn_flags & ATM_VN_SHAPED))
    if (auto *sh = item<struct vpci_shape_1>(chain)) {
      sh->peak = vinfo32(v, ATM_VINFO_PEAK);
      sh->rate = vinfo32(v, ATM_VINFO_SUSTAIN);
      sh->burst = vinfo32(v, ATM_VINFO_BURST);
      sh->cdvt = vinfo32(v, ATM_VINFO_FURTHER);
      sh->flags = v[ATM_VINFO_CLASS - 1];
      sh->shape_class = v[ATM_VINFO_CLASS];
      m->shape = sh;
      m->shape_count = 1;
    }
  if (v != nullptr && (vn->vn_flags & ATM_VN_OAM))
    if (auto *o = item<struct vpci_oam_1>(chain)) {
      o->period = vinfo16(v, ATM_VINFO_OAM_PERIOD);
      o->up_count = v[ATM_VINFO_OAM_UP];
      o->down_count = v[ATM_VINFO_OAM_DOWN];
      m->oam = o;
      m->oam_count = 1;
    }
  if (vn->vn_flags & ATM_VN_INATMARP)
    if (auto *a = item<struct atmarp_stat>(chain)) {
      static_assert(sizeof(struct atmarp_stat) == sizeof vn->vn_arpstats);
      memcpy(a, vn->vn_arpstats, sizeof vn->vn_arpstats);
      m->arp = a;
      m->arp_count = 1;
    }
  // A block alone is enough, because a received AIS or RDI cell can create one on a VC that
  // carries neither flag.
  if ((vn->vn_flags & (ATM_VN_OAM | ATM_VN_PASSIVE)) || vn->oam != nullptr)
    if (auto *o = item<struct atmoam_stat>(chain)) {
      static_assert(sizeof(struct atmoam_stat) == sizeof vn->vn_oamstats);
      memcpy(o, vn->vn_oamstats, sizeof vn->vn_oamstats);
      m->oam_stats = o;
      m->oam_stats_count = 1;
    }
  if (vn->vn_flags & ATM_VN_COS) cos_queues(vn, m, chain);
  if (full) fill_statistics(vn, m, chain);
  // Two values the node keeps for the device: what the kernel itself sent
  // on the VC, bytes and packets.
  if (auto *vals = item<uint64_t>(chain, 2)) {
    vals[0] = vn->vn_obytes;
    vals[1] = vn->vn_opackets;
    m->vc_f30 = &vals[0];
    m->vc_f30_count = 1;
    m->vc_f31 = &vals[1];
    m->vc_f31_count = 1;
  }
  if (vn->vn_flags & ATM_VN_UP) m->flags |= ATM_VN_UP;
  // What the backup engine's OAM takes over from this one.
  if (vn->oam != nullptr && chain != nullptr && *chain != nullptr && peer_re_process()) {
    // This is the object that replicated_oam_state() searches for on the backup, so kind and value
    // must keep the meaning that atm_vcconfig() relies on.
    const struct if_idx_obj state = {ATM_ADDI_OAM_STATE, 0, vn->oam->state};
    struct ifd_devinfo_buf info = {chain, 0, IFINFO_APPEND};
    if (if_info_obj_index_idl(&info, &state, 1) == 0)
      kern_log(LOG_DEBUG, "%s(%s): Replication addi vpci %d oam_state %d flags %d\n", "atm_vcinfo",
               vn->vn_vc.ifvc_ifl != nullptr ? vn->vn_vc.ifvc_ifl->ifl_dev->ifd_name : "?",
               static_cast<int>(vn->vn_vc.ifvc_vcdlci), vn->oam->state, vn->vn_flags);
  }
}

}  // namespace

extern "C" {

// Returns 0 when the VC is queued, was queued already or an upgrade is running, and ENOMEM when no
// block can be had. A block left from an earlier round is reused with its retry count, which is
// how the limit works across rounds.
int atm_add_to_pending_op_queue(struct vpci_node *vn) {
  if (upgrading()) return 0;
  if (vn->vn_pend == nullptr) {
    vn->vn_pend = static_cast<struct atm_pend_op *>(malloc(sizeof(struct atm_pend_op), M_DEVBUF, M_NOWAIT | M_ZERO));
    if (vn->vn_pend == nullptr) return ENOMEM;
  }
  struct atm_pend_op *p = vn->vn_pend;
  if (p->prevp != nullptr) return 0;  // queued already
  const uint32_t now = atm_timestamp();
  // The delay is the same for all entries, so appending keeps the queue in order of expiry and the
  // timer needs to look at the first entry only.
  p->expiry = now + kPendDelay;
  p->next = nullptr;
  p->prevp = pend_op_q_head.lastp;
  *pend_op_q_head.lastp = vn;
  pend_op_q_head.lastp = &p->next;
  if (++pending_op_queue_size > pending_op_queue_high_water_mark)
    pending_op_queue_high_water_mark = pending_op_queue_size;
  // An outstanding timeout belongs to an entry queued earlier or to a run in progress; the timer
  // arms again for what is left.
  if (pend_op_timer_expiry == 0) arm(p->expiry, now);
  return 0;
}

// Frees the block as well, so the retry count starts from zero if the VC is queued again. Must run
// before the node is freed, as neighbours on the queue point into its block.
void atm_rem_from_pending_op_queue(struct vpci_node *vn) {
  if (struct atm_pend_op *p = vn->vn_pend; p != nullptr) {
    if (p->prevp != nullptr) {
      unlink_pending(vn);
      // With entries left the timeout stays, even if it was armed for this VC: it then finds
      // nothing due and arms itself for the new first entry.
      if (pend_op_q_head.first == nullptr && pend_op_timer_expiry != 0) {
        untimeout(atm_pending_ops_timer, nullptr, pending_op_thandle);
        pend_op_timer_expiry = 0;
      }
    }
    free(p, M_DEVBUF);
    vn->vn_pend = nullptr;
  }
  kern_log(LOG_DEBUG, "%s: vci %d.%d (before) q size %d, hi mark %d, retry count %d, giveup count %d \n",
           "atm_rem_from_pending_op_queue", vpi_of(vn), vci_of(vn), static_cast<int>(pending_op_queue_size),
           static_cast<int>(pending_op_queue_high_water_mark), static_cast<int>(pending_op_queue_retry_count),
           static_cast<int>(pending_op_queue_retry_giveup));
}

// pend_op_timer_expiry keeps its old value while the loop runs, so a VC queued again during a
// retry does not arm a second timeout.
void atm_pending_ops_timer(void *) {
  const uint32_t now = atm_timestamp();
  int tried = 0;
  struct vpci_node *stop = nullptr;
  for (;;) {
    struct vpci_node *vn = pend_op_q_head.first;
    if (vn == nullptr) {
      pend_op_timer_expiry = 0;
      return;
    }
    tried++;
    // The signed difference holds across a timestamp wrap: expiry 5 against now 0xFFFFFFFE gives
    // 7, not yet due.
    if (static_cast<int32_t>(vn->vn_pend->expiry - now) > 0 || tried > kPendPerRun) {
      stop = vn;
      break;
    }
    // Unlinked before the retry, because the retry may free the block and because a VC still on
    // the queue could not be queued again.
    unlink_pending(vn);
    (void)atm_pending_open_retry(vn);
  }
  uint32_t expiry = stop->vn_pend->expiry;
  // The run stopped at its limit with the first entry still due. With 60 due at once, 25 are tried
  // now, 25 two seconds later and 10 after two more.
  if (static_cast<int32_t>(expiry - now) <= 0) expiry = now + kPendAgain;
  arm(expiry, now);
  kern_log(LOG_DEBUG, "%s: rescheduling timeout, curr_t %u, exp_t %u, ops_tried %d\n", "atm_pending_ops_timer", now,
           expiry, tried);
}

// The VC must be off the queue, since giving up frees its block. Nothing here queues it again;
// another round takes a new atm_add_to_pending_op_queue().
int atm_pending_open_retry(struct vpci_node *vn) {
  struct atm_pend_op *p = vn->vn_pend;
  if (p == nullptr) return 0;
  // The old count is compared: calls that find 0 or 1 go on to the device, and the third, finding
  // 2, gives up with ECANCELED.
  if (p->retries++ > 1) {
    pending_op_queue_retry_giveup++;
    kern_log(LOG_INFO, "%s: %s.%d, vci %d.%d, VC open no reply rcvd., max retrys exhausted, giving up...\n",
             "atm_pending_open_retry", dev_name(vn), subunit(vn), vpi_of(vn), vci_of(vn));
    free(p, M_DEVBUF);
    vn->vn_pend = nullptr;
    return ECANCELED;
  }
  pending_op_queue_retry_count++;
  kern_log(LOG_DEBUG, "%s: %s.%d,  vci %d.%d, size %d, hi mark %d, retry count %d, giveup count %d\n",
           "atm_pending_open_retry", dev_name(vn), subunit(vn), vpi_of(vn), vci_of(vn),
           static_cast<int>(pending_op_queue_size), static_cast<int>(pending_op_queue_high_water_mark),
           static_cast<int>(pending_op_queue_retry_count), static_cast<int>(pending_op_queue_retry_giveup));
  ifl_t *ifl = unit_of(vn);
  if (ifl == nullptr) return 0;
  ifd_t *ifd = ifl->ifl_dev;
  const struct atm_ifd_ops *o = ops_of(ifd);
  if (o == nullptr || o->vpci_action == nullptr) return 0;
  int action = ATM_RETRY_VC;
  // These two encapsulations choose the action by the kind of cross-connect; a kind not listed
  // keeps the plain VC retry.
  if (ifl->ifl_encap == kEncapCellRelay || ifl->ifl_encap == kEncapVlanVci) {
    if (ifl->ifl_atm_kind == ATM_KIND_CRVP) action = ATM_RETRY_CRVP;
    else if (ifl->ifl_atm_kind == ATM_KIND_CRPORT) action = ATM_RETRY_CRPORT;
    else if (ifl->ifl_atm_kind == ATM_KIND_VLANVCI) action = ATM_RETRY_VLANVCI;
  }
  uint8_t cookie[4];
  put_be32(cookie, ifl->ifl_atm_rxcookie);
  int e = o->vpci_action(ifl, ifd, vn->vn_vc.ifvc_vcdlci, cookie, vn->vn_params, vn, action);
  if (e != 0)
    kern_log(LOG_ERR, "%s: %s.%d vci %d.%d VC open retry, action = %d, error = %d\n", "atm_pending_open_retry",
             dev_name(vn), subunit(vn), vpi_of(vn), vci_of(vn), action, e);
  return e;
}

// Follows the master's flag word and so does nothing on a master. Opening or closing the VC stops
// or resumes its OAM; a change of the up flag runs through the OAM state change, which does the
// unit's bookkeeping.
int atm_vcconfig(ifl_t *ifl, struct vpci_node *vn, int, uint16_t flags) {
  if (!if_re_is_backup()) return 0;
  ifd_t *ifd = ifl->ifl_dev;
  struct aifd *a = atm_aifd(ifd);
  if (flags & ATM_VN_CLOSED) {
    if (!(vn->vn_flags & ATM_VN_CLOSED)) {
      vn->vn_flags |= ATM_VN_CLOSED;
      if (vn->oam != nullptr) if_atm_oam_func(2, vn);
    }
  } else {
    if (vn->vn_flags & ATM_VN_CLOSED) {
      // Cleared before OAM resumes, because atm_addvc_to_oamlist() refuses a VC that is still
      // marked closed and would leave it idle.
      vn->vn_flags &= static_cast<uint16_t>(~ATM_VN_CLOSED);
      if (vn->oam != nullptr) if_atm_oam_func(1, vn);
    }
    if ((flags ^ vn->vn_flags) & ATM_VN_UP) {
      if (vn->vn_chan_flag & ATM_F4_CHAN)
        panic("Assertion %s (file %s, line %d) failed!", "!(vcn->vn_chan_flag & ATM_F4_CHAN)", __FILE__, __LINE__);
      const int state = replicated_oam_state();
      const int up = (flags & ATM_VN_UP) != 0;
      kern_log(LOG_INFO, "%s: (%s)OAM vpci %d state %s oam_state %d\n", "atm_vcconfig", ifd->ifd_name,
               static_cast<int>(vn->vn_vc.ifvc_vcdlci), up ? "active" : "inactive", state);
      atm_handle_oam_state_chg(a, ifl, vn, state, up);
    } else {
      kern_log(LOG_DEBUG, "%s: (%s)No OAM change for vpci %d master 0x%x backup 0x%x\n", "atm_vcconfig",
               ifd->ifd_name, static_cast<int>(vn->vn_vc.ifvc_vcdlci), flags, vn->vn_flags);
    }
  }
  // Has to come last: atm_oamf5_up() and atm_oamf5_down() compare with the old up flag, and if the
  // new one were stored first they would skip the count of up VCs and the downtime.
  vn->vn_flags = flags;
  return 0;
}

// Without an ifstate there is no client to wait for, and the index is released at once. Otherwise
// the release waits in a request that is completed by if_msg_ifl_atm_ioctl_alldone().
void atm_delayed_clear_vcindex(ifl_t *ifl, uint32_t index) {
  ifd_t *ifd = ifl->ifl_dev;
  const struct atm_ifd_ops *o = ops_of(ifd);
  if (ifl->ifl_ifstate == nullptr) {
    if (o != nullptr && o->clear_vcindex != nullptr) o->clear_vcindex(ifd, index);
    return;
  }
  auto *r = static_cast<struct vcindex_release *>(malloc(sizeof(struct vcindex_release), M_IFSTATE, M_NOWAIT | M_ZERO));
  if (r == nullptr) return;
  r->node.kind = 14;
  r->node.free_when_done = 1;
  r->node.owner = ifl->ifl_ifstate;
  r->node.done = if_msg_ifl_atm_ioctl_alldone;
  r->ifd_index = ifd->ifd_index;
  r->valid = 1;
  r->index = static_cast<uint16_t>(index);
  // The change is posted before the request, so that it is this change the clients must have seen
  // when the release runs.
  ifl_change(ifl, 128);
  (void)rts_ifstate_substruct_request(ifl->ifl_ifstate, &r->node, 1);
}

// The operation is chosen first: 1 and 2 apply flags, 3 is refused. For others a null reply turns
// the VPCI in *vcnum into the device's index, in place, and a non-null reply names the VC to
// describe in msg.
int atm_vcinfo(void *reply, int reqopt, void *msg, ifl_t *ifl, uint32_t *vcnum, int op, void *req, void *chain) {
  if (op == 1 || op == 2) {
    struct vpci_node *vn = vcnum != nullptr ? atm_vcnode_of(atm_get_vcinode(ifl, *vcnum)) : nullptr;
    if (vn == nullptr) {
      kern_log(LOG_WARNING, "%s(%s): vcn NULL for vci 0x%x\n", "atm_vcinfo", ifl->ifl_dev->ifd_name,
               vcnum != nullptr ? *vcnum : 0);
      return ENOENT;
    }
    uint16_t flags = 0;
    // Without a request the flag word is 0, which a backup applies as open and not up.
    if (req != nullptr) memcpy(&flags, req, 2);
    return atm_vcconfig(ifl, vn, op, flags);
  }
  if (op == 3) return EOPNOTSUPP;
  if (reply == nullptr) {
    // A VPCI asked for: the VC index the device gives it.
    if (vcnum == nullptr) return 0;
    ifd_t *ifd = ifl->ifl_dev;
    const struct atm_ifd_ops *o = ops_of(ifd);
    if (o == nullptr || o->vpci_action == nullptr) return ENOENT;
    uint8_t idx[4] = {};
    // On an error *vcnum keeps the VPCI it came in with.
    if (int e = o->vpci_action(ifl, ifd, *vcnum, idx, nullptr, nullptr, ATM_VPCI_INDEX); e != 0) return e;
    *vcnum = atm_cookie_word(idx);
    return 0;
  }
  struct vpci_node *vn = atm_vcnode_of(static_cast<struct ifvc *>(reply));
  auto *m = static_cast<struct ifvc_msg *>(msg);
  if (vn == nullptr || m == nullptr) return 0;
  // A reqopt of 0 asks for the long form with the statistics.
  fill_reply(vn, m, static_cast<struct mbuf **>(chain), reqopt == 0);
  return 0;
}

}  // extern "C"
