// FRF.16 bundle devices: up to eight member links in slots, the bundle
// hard down while fewer than its minimum are up, every change told to the
// forwarding engine through the device's hooks, and the peer's bundle id
// learnt from the first link that joins. Differential delay and the LMI's
// FRF.16 header follow at the end.

#include "net/if_mfr_mb.h"

#include "net/if_dev.h"
#include "net/if_dsc.h"
#include "net/if_fr.h"
#include "net/if_mfr_bl.h"
#include "net/if_mlsubr.h"
#include "net/if_tree.h"
#include "net/if_unit.h"
#include "netpfe/if_pfe_agg.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/time.h"

namespace {

bool dbg(uint32_t bits) { return ml_debug(bits); }
constexpr uint16_t kHardDown = IFF_HARDDOWN;
constexpr uint16_t kAdminDown = 0x2;
// Debug bits that make mfr_mb_check_diff_delay treat one link as if it were over the red or the
// yellow delay threshold.
constexpr uint32_t kRedTest = 0x1000, kYellowTest = 0x2000;

// Whole seconds only. The waits below test now > red_time + 10, so with red_time 100 they first
// pass at 111.
uint32_t now_seconds() {
  struct timeval tv;
  getmicrotime(&tv);
  return static_cast<uint32_t>(tv.tv_sec);
}

// The link unit of a record, NULL when it is gone.
ifl_t *unit_of(const struct mfr_mb_link &r) { return r.ifl_index != 0 ? ifl_lookup_index(r.ifl_index) : nullptr; }
// Takes NULL, so the result of unit_of can be passed straight in.
bool is_link39(const ifl_t *ifl) { return ifl != nullptr && ifl->ifl_dev != nullptr && ifl->ifl_dev->ifd_media.ifd_link == ML_IFML_MFR; }
// Unlike is_link39 this needs a unit that is not NULL. MFR_BL_UP is the link's own protocol state,
// kept apart from the up field of its record.
bool up_in_bundle(const ifl_t *ifl) { return ifl->ifl_mfr != nullptr && (ifl->ifl_mfr->bl_lflags & MFR_BL_UP); }
const char *name_of(const ifl_t *ifl) { return ifl != nullptr && ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "?"; }

// Index 0 is refused because it marks a free slot and would otherwise match the first empty
// record. The result points into the bundle's own table, so it must not be used after
// mfr_mb_dev_release.
struct mfr_mb_link *record_of(ifd_t *bundle, uint32_t ifl_index) {
  struct mfr_mb_dev *b = bundle->ifd_mfr_mb;
  if (b == nullptr || ifl_index == 0) return nullptr;
  for (auto &r : b->links)
    if (r.ifl_index == ifl_index) return &r;
  return nullptr;
}

// The next unit is looked up from u after f has run on it, so f must not remove the unit it is
// given.
template <typename F>
void each_unit(ifd_t *ifd, F f) {
  for (ifl_t *u = ifl_findnext(ifd, nullptr); u != nullptr; u = ifl_findnext(ifd, u)) f(u);
}

// With both fields cleared, the next id given to mfr_mb_check_bid is adopted instead of compared.
void forget_bid(struct mfr_mb_dev *b) {
  b->bid_learnt = 0;
  b->bid[0] = '\0';
}

// A pair container holds up to two child devices; up and down requests go to the children instead
// of to the container.
bool is_pair(const ifd_t *ifd) { return ifd->ifd_media.ifm_class == MFR_CLASS_PAIR; }

// Asks the link unit of a record to join or leave its bundle.
void mfr_mb_send_linkreq(const struct mfr_mb_link &r, int op) {
  ifl_t *u = unit_of(r);
  if (u == nullptr) return;
  if (dbg(ML_DBG_TRACE))
    kern_log(LOG_DEBUG, "%s %s.%d lifl_idx=%u link_ix=%d\n", "mfr_mb_send_linkreq", name_of(u), u->ifl_subunit,
             u->ifl_index, r.slot);
  (void)mfr_bl_link_op(u, op);
}

// The per-unit hooks: the bundle's own, else those the forwarding-engine
// bundle layer gave the device as a multilink bundle device.
using bundle_hook = int (*)(ifl_t *, int);
using link_hook = int (*)(ifl_t *, int, int);
// A NULL result means that neither the bundle part nor the multilink device has a hook. The
// callers take that as success, so a bundle without an engine behind it still works through its
// states.
bundle_hook bundle_op_of(const ifd_t *bundle) {
  const struct mfr_mb_dev *b = bundle->ifd_mfr_mb;
  if (b != nullptr && b->hooks.bundle_op != nullptr) return b->hooks.bundle_op;
  return bundle->ifd_ml_dev != nullptr ? bundle->ifd_ml_dev->bundle_op : nullptr;
}
link_hook link_op_of(const ifd_t *bundle) {
  const struct mfr_mb_dev *b = bundle->ifd_mfr_mb;
  if (b != nullptr && b->hooks.link_op != nullptr) return b->hooks.link_op;
  return bundle->ifd_ml_dev != nullptr ? bundle->ifd_ml_dev->link_msg : nullptr;
}
// Shares the type link_hook with link_op_of, but its arguments are unit, slot, op and not unit,
// op, slot. The compiler cannot catch a mix-up of the two integers.
link_hook stats_op_of(const ifd_t *bundle) {
  const struct mfr_mb_dev *b = bundle->ifd_mfr_mb;
  if (b != nullptr && b->hooks.stats_op != nullptr) return b->hooks.stats_op;
  return bundle->ifd_ml_dev != nullptr ? bundle->ifd_ml_dev->link_notify : nullptr;
}

}  // namespace

extern "C" {

// Points into the link table of some bundle part, so mfr_mb_lid_delete and mfr_mb_dev_release
// clear it before that record is wiped or freed.
struct mfr_mb_link *bad_plink_in_test;

// The allocation does not sleep, so each caller must be ready for NULL. Zeroed memory leaves every
// slot free, since ifl_index 0 means free.
struct mfr_mb_dev *mfr_mb_dev_of(ifd_t *bundle) {
  if (bundle == nullptr) return nullptr;
  if (bundle->ifd_mfr_mb == nullptr) {
    auto *b = static_cast<struct mfr_mb_dev *>(malloc(sizeof(struct mfr_mb_dev), M_IFDEVICE, M_NOWAIT | M_ZERO));
    if (b == nullptr) return nullptr;
    b->red = 8;
    b->min_links = 1;
    b->t_hello = 10;
    b->t_ack = 4;
    b->n = 2;
    // Each record carries its own position because records are handed around by reference without
    // their index. Code that wipes a record has to write the slot back.
    for (int i = 0; i < MFR_MB_LINKS; i++) b->links[i].slot = static_cast<uint8_t>(i);
    bundle->ifd_mfr_mb = b;
    // A bundle device sends through the bundle's output: what it had
    // becomes the data path to the engine.
    if (is_mfr_bundle_ifd(bundle) && bundle->ifd_ops.output != mfr_mb_ifd_output) {
      // The old output is saved before it is replaced. The test above keeps mfr_mb_ifd_output from
      // being saved as its own data path, which would make it call itself without end.
      b->hooks.output = bundle->ifd_ops.output;
      bundle->ifd_ops.output = mfr_mb_ifd_output;
    }
  }
  return bundle->ifd_mfr_mb;
}

void mfr_mb_dev_release(ifd_t *bundle) {
  if (bundle->ifd_mfr_mb == nullptr) return;
  for (auto &r : bundle->ifd_mfr_mb->links)
    if (bad_plink_in_test == &r) bad_plink_in_test = nullptr;
  // The saved output lives in the memory freed next, so it is put back first, and only if the
  // device still uses the function installed here.
  if (bundle->ifd_ops.output == mfr_mb_ifd_output) bundle->ifd_ops.output = bundle->ifd_mfr_mb->hooks.output;
  free(bundle->ifd_mfr_mb, M_IFDEVICE);
  bundle->ifd_mfr_mb = nullptr;
}

ifd_t *mfr_mb_find_bundle(ifl_t *ifl) {
  const struct mfr_bl_link *l = ifl != nullptr ? ifl->ifl_mfr : nullptr;
  if (l == nullptr || l->bundle_name == nullptr) return nullptr;
  const char *rec = l->bundle_name;
  // Octet 15 of the name record holds the length. A value of 0 or above 15 is not usable, and the
  // length is then counted from the text, up to 15 characters.
  unsigned len = static_cast<uint8_t>(rec[15]);
  if (len == 0 || len > 15) len = static_cast<unsigned>(strnlen(rec, 15));
  if (len == 0) return nullptr;
  ifd_t *b = ifd_find(rec, len);
  // A device that exists but is not yet marked ready counts as no bundle at all.
  return b != nullptr && (b->ifd_ml_devflags & MFR_IFD_READY) ? b : nullptr;
}

// Returns 1 when the id is accepted, either as the first one seen or as equal to the one learnt.
// On a mismatch it returns 0 and overwrites the caller's buffer with the learnt id, so bid must
// have room for MFRLIP_ID_LEN octets. Without memory it returns 0 and leaves bid alone.
int mfr_mb_check_bid(ifd_t *bundle, char *bid) {
  struct mfr_mb_dev *b = mfr_mb_dev_of(bundle);
  if (b == nullptr) return 0;
  if (!b->bid_learnt || b->bid[0] == '\0') {
    strlcpy(b->bid, bid, sizeof b->bid);
    b->bid_learnt = 1;
    return 1;
  }
  if (strcmp(b->bid, bid) == 0) return 1;
  strlcpy(bid, b->bid, MFRLIP_ID_LEN);
  return 0;
}

int mfr_mb_interop(ifd_t *bundle) { return bundle->ifd_mfr_mb != nullptr ? bundle->ifd_mfr_mb->interop : 0; }

void mfr_mb_set_magic(ifd_t *bundle, uint32_t magic) {
  struct mfr_mb_dev *b = bundle->ifd_mfr_mb;
  if (b != nullptr && b->hooks.set_magic != nullptr) b->hooks.set_magic(bundle, magic);
}

// ---- hook fan-out ----

int mfr_pfe_bundle_op(ifd_t *bundle, int op) {
  bundle_hook hook = bundle_op_of(bundle);
  if (hook == nullptr) return 0;
  // Stops at the first unit whose hook fails and returns that error; units before it have already
  // been told and are not rolled back. A bundle without units gives 0.
  for (ifl_t *u = ifl_findnext(bundle, nullptr); u != nullptr; u = ifl_findnext(bundle, u))
    if (int e = hook(u, op); e != 0) return e;
  return 0;
}

int mfr_pfe_link_op(ifd_t *bundle, int op, int slot) {
  link_hook hook = link_op_of(bundle);
  if (hook == nullptr) return 0;
  // Same stop at the first error as in mfr_pfe_bundle_op.
  for (ifl_t *u = ifl_findnext(bundle, nullptr); u != nullptr; u = ifl_findnext(bundle, u))
    if (int e = hook(u, op, slot); e != 0) return e;
  return 0;
}

int mfr_stats_on_link_op(ifd_t *bundle, int slot, int op) {
  link_hook hook = stats_op_of(bundle);
  if (hook == nullptr) return 0;
  // Hook results are dropped here, so one failing unit does not keep the others from being told.
  each_unit(bundle, [&](ifl_t *u) { (void)hook(u, slot, op); });
  return 0;
}

// ---- the link records ----

int mfr_mb_get_lindex(ifd_t *bundle, uint32_t ifl_index, int *slot) {
  struct mfr_mb_link *r = record_of(bundle, ifl_index);
  if (r == nullptr) return -1;
  *slot = r->slot;
  return 0;
}

int mfr_mb_lid_add(ifd_t *bundle, uint32_t ifl_index, int slot) {
  struct mfr_mb_dev *b = mfr_mb_dev_of(bundle);
  if (b == nullptr) return ENOMEM;
  if (slot < 0 || slot >= MFR_MB_LINKS) {
    kern_log(LOG_CRIT, "%s: can't have more than %d links per bundle\n", bundle->ifd_name, MFR_MB_LINKS);
    return EINVAL;
  }
  struct mfr_mb_link &r = b->links[slot];
  // Wiping the record drops the counters, delay and flags of the link that held the slot before.
  r = {};
  r.slot = static_cast<uint8_t>(slot);
  r.ifl_index = ifl_index;
  // A new link starts as settled below red, so it must first be seen over the threshold, and then
  // stay there for the wait, before it can be taken out.
  r.below_red = 1;
  r.red_time = now_seconds();
  r.reset_count = 0;
  return 0;
}

int mfr_mb_lid_delete(ifd_t *bundle, int slot) {
  struct mfr_mb_dev *b = bundle->ifd_mfr_mb;
  if (b == nullptr || slot < 0 || slot >= MFR_MB_LINKS || b->links[slot].ifl_index == 0) return ENOENT;
  if (bad_plink_in_test == &b->links[slot]) bad_plink_in_test = nullptr;
  b->links[slot] = {};
  b->links[slot].slot = static_cast<uint8_t>(slot);
  // A bundle already hard down needs no second message. The record is emptied before this count,
  // so the leaving link no longer helps to reach the minimum.
  if (!(bundle->ifd_status & kHardDown) && !mfr_mb_min_links_up(bundle)) {
    if (mfr_pfe_bundle_op(bundle, MFR_BOP_DOWN) != 0) {
      kern_log(LOG_CRIT, "%s: bundle-down message failed\n", bundle->ifd_name);
    } else {
      // The bit is set only once the engine has accepted the message. After a failure it stays
      // clear, so a later check can send the message again.
      bundle->ifd_status |= kHardDown;
      ifd_change(bundle, 2);
    }
  }
  if (!b->some_up) forget_bid(b);
  return 0;
}

// Besides its answer this leaves some_up in the bundle part, which callers read afterwards to
// decide whether to forget the peer id. With a minimum of 2 and one link up it returns 0 but
// some_up is 1.
int mfr_mb_min_links_up(ifd_t *bundle) {
  struct mfr_mb_dev *b = mfr_mb_dev_of(bundle);
  if (b == nullptr) return 0;
  // Set ahead of the loop so that the early return, taken as soon as enough links are up, leaves
  // it right. Only the path that falls short works it out again.
  b->some_up = 1;
  // A configured minimum of 0 counts as 1, so a bundle with no link up does not pass.
  const int min = b->min_links == 0 ? 1 : b->min_links;
  int n = 0, u = 0, d = 0;
  for (auto &r : b->links) {
    if (r.ifl_index == 0) continue;
    n++;
    ifl_t *ifl = unit_of(r);
    if (!is_link39(ifl)) continue;
    if (up_in_bundle(ifl)) {
      if (++u >= min) return 1;
    } else {
      d++;
    }
  }
  // The value for all links is 8, which fewer than eight links can't reach by counting. With three
  // links, all up, u stops at 3, but n is 3 and d is 0, so the bundle qualifies; one of them down
  // makes d 1 and it does not. Eight links up have already returned above.
  if (b->min_links == MFR_MB_MIN_ALL && n >= 1 && n <= 7 && d == 0) return 1;
  b->some_up = u > 0;
  return 0;
}

// ---- device up and down ----

void mfr_mb_up_child(ifd_t *ifd, uint16_t bits) {
  kern_log(LOG_DEBUG, "%s %s: 0x%x (FLags were 0x%x) up.\n", "mfr_mb_up_child", ifd->ifd_name, bits, ifd->ifd_status);
  // Taken before the bits are cleared, so ifd_change runs only when at least one of them was
  // really set. The aggregation layer and the units are told either way.
  const bool was = (ifd->ifd_status & bits) != 0;
  ifd->ifd_status &= ~static_cast<uint32_t>(bits);
  if (was) ifd_change(ifd, 2);
  agg_linkstate_ifd_change(ifd);
  each_unit(ifd, [&](ifl_t *u) {
    u->ifl_status &= ~static_cast<uint32_t>(bits);
    agg_linkstate_ifl_change(u);
  });
}

void mfr_mb_down_child(ifd_t *ifd, uint16_t bits) {
  kern_log(LOG_DEBUG, "%s %s: (flags were 0x%x) %s.\n", "mfr_mb_down_child", ifd->ifd_name, ifd->ifd_status,
           bits == kAdminDown ? "down" : "hard down");
  // A device with bit 0x4 is left exactly as it is, and so are its units.
  if (ifd->ifd_status & 0x4) return;
  // Any of the bits 0x1, 0x2 and 0x8 means the device was already down. The new bits are still
  // added, but no second change is announced.
  const bool was = (ifd->ifd_status & 0xb) != 0;
  ifd->ifd_status |= bits;
  if (!was) ifd_change(ifd, 2);
  agg_linkstate_ifd_change(ifd);
  each_unit(ifd, [&](ifl_t *u) {
    u->ifl_status |= bits;
    agg_linkstate_ifl_change(u);
  });
}

void mfr_mb_up(ifd_t *ifd, uint16_t bits) {
  struct mfr_mb_dev *b = ifd->ifd_mfr_mb;
  // Only the children change; the container's own ifd_status is not touched, so callers that rely
  // on it have to set it themselves.
  if (is_pair(ifd) && b != nullptr) {
    for (ifd_t *c : b->children)
      if (c != nullptr) mfr_mb_up_child(c, bits);
    return;
  }
  mfr_mb_up_child(ifd, bits);
}

void mfr_mb_down(ifd_t *ifd, uint16_t bits) {
  struct mfr_mb_dev *b = ifd->ifd_mfr_mb;
  if (is_pair(ifd) && b != nullptr) {
    for (ifd_t *c : b->children)
      if (c != nullptr) mfr_mb_down_child(c, bits);
    return;
  }
  mfr_mb_down_child(ifd, bits);
}

// ---- links joining, leaving, going up and down ----

void mfr_mb_update_bandwidth(ifd_t *bundle) {
  struct mfr_mb_dev *b = bundle->ifd_mfr_mb;
  if (b == nullptr) return;
  // Two separate sums: speed comes from the link devices and ends in the media words, bw comes
  // from the link units and ends in the bundle's units. With no link up both are 0.
  uint64_t speed = 0, bw = 0;
  for (auto &r : b->links) {
    ifl_t *u = unit_of(r);
    if (u == nullptr || !up_in_bundle(u)) continue;
    speed += pseudo_ifd_speed(u->ifl_dev);
    bw += u->ifl_bandwidth;
  }
  // Each unit gets the full sum, not a share of it.
  each_unit(bundle, [&](ifl_t *u) {
    u->ifl_bandwidth = bw;
    ifl_change(u, 0x40);
  });
  // The 64-bit speed is stored low word first. 5000000000 becomes 705032704 in word 0 and 1 in
  // word 1.
  bundle->ifd_media.ifm_words[0] = static_cast<uint32_t>(speed);
  bundle->ifd_media.ifm_words[1] = static_cast<uint32_t>(speed >> 32);
  ifd_change(bundle, 4);
}

// Op 1 joins a link to the bundle and op 3 takes it out; other values do nothing and return 0.
int mfr_mb_link_op(ifd_t *bundle, ifl_t *ifl, int op) {
  struct mfr_mb_dev *b = mfr_mb_dev_of(bundle);
  if (b == nullptr) return ENOMEM;
  if (dbg(ML_DBG_TRACE))
    kern_log(LOG_DEBUG, "%s %s ifl %x ix= %d op=%d ifm_speed=%qu\n", bundle->ifd_name, "mfr_mb_link_op",
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(ifl)), ifl->ifl_index, op,
             static_cast<unsigned long long>(pseudo_ifd_speed(ifl->ifl_dev)));
  if (op == 1) {
    int slot = -1;
    bool present = false;
    // On the backup the slot is not searched for but taken from the failover parameters. An id
    // outside 0 to 7 leaves slot at -1, and the join ends in EMLINK.
    if (if_re_is_backup()) {
      uint32_t nh = 0;
      int16_t id = -1;
      ml_get_link_failover_params_from_ifl(ifl->ifl_index, &nh, &id);
      if (id >= 0 && id < MFR_MB_LINKS) {
        slot = id;
        present = b->links[slot].ifl_index != 0;
      }
    } else {
      // The search goes on past a free slot because the link may have a record further along. With
      // slot 0 free and the link in slot 1, slot is first 0, then 1 with present set, and no
      // second record is made.
      for (auto &r : b->links) {
        if (r.ifl_index == ifl->ifl_index) {
          present = true;
          slot = r.slot;
          break;
        }
        if (r.ifl_index == 0 && slot < 0) slot = r.slot;
      }
    }
    if (!present && slot < 0) {
      kern_log(LOG_DEBUG, "Bundle %s is full at add bl %s ifl %d \n", bundle->ifd_name, name_of(ifl), ifl->ifl_index);
      return EMLINK;
    }
    if (!present) {
      if (ifl->ifl_mfr != nullptr) ifl->ifl_mfr->slot = static_cast<int16_t>(slot);
      (void)mfr_mb_lid_add(bundle, ifl->ifl_index, slot);
      (void)mfr_stats_on_link_op(bundle, slot, 1);
    } else {
      kern_log(LOG_DEBUG, "Bundle %s has bundle link %s ifl %u already \n", bundle->ifd_name, name_of(ifl),
               ifl->ifl_index);
    }
    // Sent for a link that already had a record as well, so a repeated join repeats the add
    // message to the engine.
    int e = mfr_pfe_link_op(bundle, MFR_LOP_ADD, slot);
    if (e != 0) {
      kern_log(LOG_CRIT, "%s: link[%d] add message failed\n", bundle->ifd_name, slot);
      // A zero index makes the slot free again, so a link the engine refused is not counted in the
      // bundle.
      b->links[slot].ifl_index = 0;
    } else {
      b->links[slot].flags |= MFR_LR_ADDED;
    }
    return e;
  }
  if (op == 3) {
    // Done before the lookup, so the link lets go of the bundle even when the bundle has no record
    // of it.
    if (ifl->ifl_mfr != nullptr) ifl->ifl_mfr->bundle_dev = nullptr;
    int slot;
    if (mfr_mb_get_lindex(bundle, ifl->ifl_index, &slot) != 0) {
      kern_log(LOG_CRIT, "%s: could not find link index for %s\n", bundle->ifd_name, name_of(ifl));
      return ENOENT;
    }
    // When the engine refuses, the record stays and the slot remains taken, which keeps the table
    // in step with the engine.
    if (int e = mfr_pfe_link_op(bundle, MFR_LOP_DELETE, slot); e != 0) {
      kern_log(LOG_CRIT, "%s: link[%d] (bl ifl %u)delete message failed\n", bundle->ifd_name, slot, ifl->ifl_index);
      return e;
    }
    (void)mfr_stats_on_link_op(bundle, slot, 3);
    // The record goes first so that the bandwidth sum that follows no longer includes this link.
    int e = mfr_mb_lid_delete(bundle, slot);
    mfr_mb_update_bandwidth(bundle);
    return e;
  }
  return 0;
}

int mfr_mb_link_state_op(ifd_t *bundle, uint32_t ifl_index, int op) {
  if (bundle == nullptr) return ENOENT;
  struct mfr_mb_link *r = record_of(bundle, ifl_index);
  if (r == nullptr) {
    if (ifl_t *u = ifl_lookup_index(ifl_index); u != nullptr)
      kern_log(LOG_CRIT, "%s: could not find link index for %s\n", bundle->ifd_name, name_of(u));
    return ENOENT;
  }
  if (dbg(ML_DBG_TRACE))
    kern_log(LOG_DEBUG, "%s %s op=%d mb_ifd_flags=0x%x n392dte=%d\n", bundle->ifd_name, "mfr_mb_link_state_op", op,
             bundle->ifd_status, bundle->ifd_fr_state != nullptr ? bundle->ifd_fr_state->fs_n392_dte : 0);
  int e = 0;
  if (op == ML_LINK_UP) {
    // A repeated up event skips this block and so keeps the measured delay. After a real change
    // delay is 0, which leaves the link out of the delay average until a new report comes.
    if (!r->up) {
      r->up = 1;
      r->delay = 0;
      r->flags |= MFR_LR_ACTIVE;
      r->below_red = 1;
    }
    (void)mfr_pfe_link_op(bundle, MFR_LOP_UP, r->slot);
    // The count looks at MFR_BL_UP on the link units and not at r->up, so the link's own state has
    // to be current before this call is made.
    if (mfr_mb_min_links_up(bundle) && (bundle->ifd_status & 0x9)) {
      mfr_mb_up(bundle, 0x9);
      e = mfr_pfe_bundle_op(bundle, MFR_BOP_UP);
      if (e != 0) {
        // The device was raised before the engine was told, so a refused message takes it hard
        // down again.
        mfr_mb_down(bundle, kHardDown);
        kern_log(LOG_CRIT, "%s: bundle-up message failed\n", bundle->ifd_name);
      } else if (dbg(ML_DBG_TRACE)) {
        kern_log(LOG_DEBUG, "%s: mfr bundle-up\n", bundle->ifd_name);
      }
    }
  } else if (op == ML_LINK_DOWN) {
    r->up = 0;
    r->delay = 0;
    r->flags &= static_cast<uint8_t>(~MFR_LR_ACTIVE);
    e = mfr_pfe_link_op(bundle, MFR_LOP_DOWN, r->slot);
    if (e != 0) kern_log(LOG_CRIT, "%s: link[%d] DOWN message failed\n", bundle->ifd_name, r->slot);
    (void)mfr_stats_on_link_op(bundle, r->slot, 11);
    // Counted even on a bundle already hard down: the count also tells
    // whether any link is still up, which decides the peer id below.
    const bool enough = mfr_mb_min_links_up(bundle) != 0;
    // A bundle that was hard down already gets neither a second change nor a second message,
    // though the count above has been made.
    if (!(bundle->ifd_status & kHardDown) && !enough) {
      mfr_mb_down(bundle, kHardDown);
      e = mfr_pfe_bundle_op(bundle, MFR_BOP_DOWN);
      if (e != 0)
        kern_log(LOG_CRIT, "%s: bundle-down message failed\n", bundle->ifd_name);
      else
        kern_log(LOG_DEBUG, "%s: mfr bundle down\n", bundle->ifd_name);
    }
    if (!bundle->ifd_mfr_mb->some_up) forget_bid(bundle->ifd_mfr_mb);
  } else {
    return 0;
  }
  // Reached after up and down alike, even when an engine message failed, so the speed follows the
  // link states.
  mfr_mb_update_bandwidth(bundle);
  return e;
}

void mfr_mb_send_pfe_link_msg(ifd_t *bundle, int op) {
  struct mfr_mb_dev *b = bundle->ifd_mfr_mb;
  if (b == nullptr) return;
  for (auto &r : b->links) {
    ifl_t *u = unit_of(r);
    if (!is_link39(u) || !up_in_bundle(u)) continue;
    // A failure is logged and the loop goes on, so the remaining links still get their message.
    if (mfr_pfe_link_op(bundle, op, r.slot) != 0)
      kern_log(LOG_CRIT, "%s: link[%d] %s message failed\n", bundle->ifd_name, r.slot, op == MFR_LOP_DOWN ? "DOWN" : "UP");
  }
}

// Drives the link integrity protocol of each member link up or down along with the bundle. Links
// without protocol state are passed over.
void mfr_mb_sympathetic_change(ifd_t *bundle, int up) {
  struct mfr_mb_dev *b = bundle->ifd_mfr_mb;
  if (b == nullptr) return;
  for (auto &r : b->links) {
    ifl_t *u = unit_of(r);
    if (!is_link39(u) || u->ifl_mfr == nullptr) continue;
    if (up)
      mfrlip_ev_bl_act(u);
    else
      mfrlip_ev_bl_deact(u, 1);
  }
}

int mfr_mb_ifdconfig_change(ifd_t *bundle, uint8_t min_links, uint16_t red, uint16_t flags) {
  struct mfr_mb_dev *b = mfr_mb_dev_of(bundle);
  if (b == nullptr) return ENOMEM;
  if (dbg(ML_DBG_TRACE))
    kern_log(LOG_DEBUG, "%s %s: %x; flags: 0x%x\n", bundle->ifd_name, "mfr_mb_ifdconfig_change", min_links, flags);
  // Stored before the checks below because mfr_mb_min_links_up reads it from the bundle part.
  b->min_links = min_links;
  if (bundle->ifd_status & kHardDown) {
    if (mfr_mb_min_links_up(bundle)) {
      mfr_mb_up(bundle, 0x9);
      if (mfr_pfe_bundle_op(bundle, MFR_BOP_UP) != 0) {
        kern_log(LOG_CRIT, "%s: bundle change message failed\n", bundle->ifd_name);
        return 0;
      }
      // For a pair container mfr_mb_up clears bits on the children only, so the bundle's own bit
      // is cleared here.
      bundle->ifd_status &= ~kHardDown;
      // The links are announced after the bundle itself has been brought up in the engine, and
      // only those that are up.
      mfr_mb_send_pfe_link_msg(bundle, MFR_LOP_UP);
    }
  } else if (!mfr_mb_min_links_up(bundle)) {
    if (mfr_pfe_bundle_op(bundle, MFR_BOP_DOWN) != 0) {
      kern_log(LOG_CRIT, "%s: bundle change message failed\n", bundle->ifd_name);
      return 0;
    }
    bundle->ifd_status |= kHardDown;
  }
  // Bit 0x4 is copied first because mfr_mb_down_child tests it and leaves a device that has it
  // alone.
  bundle->ifd_status = (bundle->ifd_status & ~0x4u) | (flags & 0x4u);
  if ((flags & kAdminDown) != (bundle->ifd_status & kAdminDown)) {
    if (flags & kAdminDown) {
      mfr_mb_down(bundle, kAdminDown);
      mfr_mb_sympathetic_change(bundle, 0);
    } else {
      mfr_mb_sympathetic_change(bundle, 1);
    }
  }
  const uint16_t old_red = b->red;
  b->red = red;
  // A new red threshold can change the verdict on delays already measured, so they are judged
  // again at once instead of at the next report.
  if (red != old_red && !(bundle->ifd_status & kHardDown)) mfr_mb_check_diff_delay(bundle);
  return 0;
}

int mfr_mb_ifdconfig_delete(ifd_t *bundle) {
  if (dbg(ML_DBG_TRACE)) kern_log(LOG_DEBUG, "%s %s\n", "mfr_mb_ifdconfig_delete", bundle->ifd_name);
  struct mfr_mb_dev *b = bundle->ifd_mfr_mb;
  if (b != nullptr) {
    // Only links whose device is a pair container are asked to leave. This comes before the delete
    // message, while the bundle still exists in the engine.
    for (auto &r : b->links) {
      ifl_t *u = unit_of(r);
      if (is_link39(u) && is_pair(u->ifl_dev)) mfr_mb_send_linkreq(r, 3);
    }
  }
  if (mfr_pfe_bundle_op(bundle, MFR_BOP_DELETE) != 0)
    kern_log(LOG_CRIT, "%s: bundledelete message failed\n", bundle->ifd_name);
  return 0;
}

void mfr_mb_bundle_state_op(ifd_t *bundle, int state) {
  if (dbg(ML_DBG_TRACE))
    kern_log(LOG_DEBUG, "%s %s state=%x ifd_flags=%x\n", "mfr_mb_bundle_state_op", bundle->ifd_name, state,
             bundle->ifd_status);
  struct mfr_mb_dev *b = bundle->ifd_mfr_mb;
  // State 0 hands the first unit to the unit_state hook, state 8 does nothing, and other states
  // send a bundle-down message. The device's own status bits are not changed here.
  if (state == 0) {
    ifl_t *first = ifl_findnext(bundle, nullptr);
    if (b != nullptr && first != nullptr && b->hooks.unit_state != nullptr) (void)b->hooks.unit_state(bundle, first);
  } else if (state != 8) {
    (void)mfr_pfe_bundle_op(bundle, MFR_BOP_DOWN);
  }
}

int mfr_mb_input(ifd_t *ifd, struct mbuf *m) {
  kern_log(LOG_DEBUG, "%s: mfr bundle: received unexpected mfr packet \n", ifd->ifd_name);
  m_freem(m);
  return 0;
}

// Returns 0 on every path, so the caller can tell that an object was written only by looking at
// out, which needs room for three octets.
int mfr_fill_link_iftlv_obj(int kind, ifl_t *ifl, uint8_t *out, int unit_form) {
  if (kind == 3 || ifl == nullptr || out == nullptr || !is_link39(ifl)) return 0;
  ifd_t *bundle = mfr_mb_find_bundle(ifl);
  if (bundle == nullptr) return 0;
  int slot;
  if (mfr_mb_get_lindex(bundle, ifl->ifl_index, &slot) != 0) return 0;
  out[0] = unit_form ? 4 : 5;
  out[1] = unit_form ? 19 : 8;
  out[2] = static_cast<uint8_t>(slot);
  return 0;
}

int is_mfr_ifd(const char *name, unsigned len) {
  for (unsigned i = 0; i < len && name[i] != '\0'; i++)
    if (name[i] == ':') return 1;
  return 0;
}

struct mbuf *mfr_update_keepalive(struct mbuf *m) {
  m->m_flags &= ~0x200;
  return m;
}

// Follows m_nextpkt, so it marks the header of each packet in the list and not the buffers within
// one packet.
void mfr_set_rcvidx(struct mbuf *list, uint32_t index) {
  for (struct mbuf *m = list; m != nullptr; m = m->m_nextpkt) m->m_pkthdr.rcvif = index;
}

// ---- differential delay ----

int mfr_mb_report_link_delay(ifd_t *bundle, uint32_t ifl_index, uint32_t delay) {
  struct mfr_mb_link *r = record_of(bundle, ifl_index);
  if (r == nullptr) return -1;
  // Half of the reported value is kept as the one-way delay in tenths of a millisecond: a report
  // of 300 is stored as 150, or 15.0 ms.
  r->delay = static_cast<uint16_t>(delay >> 1);
  // A new record starts at 0, so its first report already goes below zero and starts a window.
  // From 256 it takes 257 more reports to do so again, and max_diff is the largest deviation seen
  // within that window.
  if (--r->reset_count < 0) {
    r->reset_count = 256;
    r->max_diff = 0;
  }
  mfr_mb_check_diff_delay(bundle);
  return 0;
}

void mfr_mb_check_diff_delay(ifd_t *bundle) {
  struct mfr_mb_dev *b = bundle->ifd_mfr_mb;
  // Nothing is judged on the backup or while the bundle is down in any way.
  if (b == nullptr || if_re_is_backup() || (bundle->ifd_status & 0xb)) return;
  if (b->red == 0) b->red = 8;
  uint32_t sum = 0;
  int n = 0;
  // A delay of 0 means not measured yet; counting it would pull the average down and make sound
  // links look late.
  auto measured = [](const struct mfr_mb_link &r) { return r.ifl_index != 0 && r.up && r.delay != 0; };
  for (auto &r : b->links)
    if (measured(r)) {
      sum += r.delay;
      n++;
    }
  if (n == 0) return;
  const uint32_t avg = sum / static_cast<uint32_t>(n);
  struct mfr_mb_link *worst = nullptr;
  uint32_t worst_dev = 0;
  for (auto &r : b->links) {
    if (!measured(r)) continue;
    // Deviation from the average, in either direction. Delays of 100, 110 and 300 average 170 and
    // give 70, 60 and 130. The third weighs 130 + 13 = 143 and is the worst; with red at 8 ms, a
    // limit of 80 tenths, it is over.
    const uint32_t diff = r.delay > avg ? r.delay - avg : avg - r.delay;
    r.diff = static_cast<uint16_t>(diff);
    if (diff > r.max_diff) r.max_diff = static_cast<uint16_t>(diff);
    // Links above the average count a tenth more, so that they win ties.
    const uint32_t weight = r.delay > avg ? diff + diff / 10 : diff;
    // Delays of 100 and 200 both deviate by 50, but the slower one weighs 55 and wins. Below a
    // deviation of 10 the extra tenth rounds to 0, and equal weights then go to the later slot.
    if (worst == nullptr || weight >= worst_dev) {
      worst = &r;
      worst_dev = weight;
    }
  }
  const uint32_t test = ml_debug_flags & (kRedTest | kYellowTest);
  if (test != 0 && n >= 2) {
    // The first pass under test picks the worst link and later passes keep it, so the simulated
    // delay does not hop between links while the waits run.
    if (bad_plink_in_test == nullptr) bad_plink_in_test = worst;
    // The limit is 10 tenths per millisecond, so 22 gives 2.2 times the threshold: a red of 8
    // yields 176 against a limit of 80.
    bad_plink_in_test->diff =
        static_cast<uint16_t>(22u * ((test & kRedTest) ? b->red : b->yellow));
    worst = bad_plink_in_test;
  } else {
    bad_plink_in_test = nullptr;
  }
  const uint32_t now = now_seconds();
  // Thresholds are configured in milliseconds and deviations kept in tenths, hence the factor.
  const uint32_t red = 10u * b->red, yellow = 10u * b->yellow;
  for (auto &r : b->links) {
    if (r.ifl_index == 0) continue;
    ifl_t *u = unit_of(r);
    if (u == nullptr) continue;
    // A link that is settled below red and not marked red has nothing pending. Others are looked
    // at even when they are not the worst, so that a started wait or an outage can end.
    if (&r != worst && r.below_red && !(r.flags & MFR_LR_RED)) continue;
    const char *link = name_of(u);
    if (r.diff > red) {
      if (r.flags & MFR_LR_RED) {
        r.below_red = 0;
      } else if (r.below_red) {
        // The first pass over red only starts the clock. A later pass acts once more than ten
        // seconds have gone by, and a drop below red in between sets below_red again and cancels
        // the wait.
        r.red_time = now;
        r.below_red = 0;
      } else if ((r.flags & MFR_LR_ACTIVE) && now > r.red_time + 10) {
        kern_log(LOG_WARNING,
                 "MFR bundle %s link %s differential %d.%d ms over red differential delay %d ms act links %d\n",
                 bundle->ifd_name, link, r.diff / 10, r.diff % 10, b->red, n);
        r.over_red++;
        // When this is the only measured link it is logged and counted but kept in service, since
        // taking it out would stop the bundle.
        if (n > 1) {
          r.flags = static_cast<uint8_t>((r.flags & ~MFR_LR_ACTIVE) | MFR_LR_RED);
          // Either the link integrity protocol takes the link out, or the device is flagged and
          // the engine told to stop using it. In the second case the record stays up, so delays
          // are still measured and the link can come back.
          if (b->red_action == 1) {
            mfrlip_ev_bl_deact(u, 1);
          } else {
            u->ifl_dev->ifd_status |= MFR_IFD_RED_DISABLED;
            (void)mfr_pfe_link_op(bundle, MFR_LOP_DISABLE, r.slot);
          }
        }
      }
      continue;
    }
    if (r.diff > yellow) {
      kern_log(LOG_WARNING, "MFR bundle %s link %s differential %d.%d ms over yellow differential delay %d ms\n",
               bundle->ifd_name, link, r.diff / 10, r.diff % 10, b->yellow);
      r.over_yellow++;
    }
    if (!r.below_red) {
      // The clock restarts when the link drops below red, so it must then stay below for more than
      // ten seconds before it is restored.
      r.red_time = now;
      r.below_red = 1;
      if (dbg(ML_DBG_TRACE))
        kern_log(LOG_DEBUG, "MFR bundle %s link %s differential %d.%d ms drop below red differential delay %d ms\n",
                 bundle->ifd_name, link, r.diff / 10, r.diff % 10, b->red);
    } else if (!(r.flags & MFR_LR_ACTIVE) && now > r.red_time + 10 && b->red_action != 1) {
      kern_log(LOG_WARNING,
               "MFR bundle %s link %s differential %d.%d ms restore after 10 seconds below red differential delay %d "
               "ms\n",
               bundle->ifd_name, link, r.diff / 10, r.diff % 10, b->red);
      u->ifl_dev->ifd_status &= ~static_cast<uint32_t>(MFR_IFD_RED_DISABLED | kAdminDown);
      (void)mfr_pfe_link_op(bundle, MFR_LOP_ENABLE, r.slot);
      r.flags = static_cast<uint8_t>((r.flags | MFR_LR_ACTIVE) & ~MFR_LR_RED);
    }
  }
}

// ---- LMI framing ----

namespace {
// Needs four octets in the first buffer: two of FRF.16 header, then the Q.922 address. The address
// must be DLCI 0 in its two-octet form. The masks ignore the command/response bit and the
// congestion and discard bits, so 02 0F matches as well as 00 01.
bool is_lmi(const struct mbuf *m) {
  if (m->m_len < 4) return false;
  const uint8_t *p = mtod(m, const uint8_t *);
  return (p[0] & 0x01) && (p[2] & ~0x02) == 0 && (p[3] & 0xF1) == 0x01;
}
}  // namespace

void mfr_dump_pkt(int pri, struct mbuf *m, const char *title) {
  kern_log(pri, "%s start=0x%x size=%d rnhidx=%u data:\n", title,
           static_cast<unsigned>(reinterpret_cast<uintptr_t>(m->m_data)), m->m_pkthdr.len, static_cast<unsigned>(m->m_pkthdr.nh_idx));
  // The words start at the data address rounded down to a multiple of 4;
  // the octets ahead of the data come from the buffer's leading space, and
  // nothing past the frame's end is read (it shows as zero).
  uint8_t w[24] = {};
  // With data at an address ending in 2, lead is 2: the dump shows two octets from before the
  // frame and then up to 22 of the frame itself.
  int lead = static_cast<int>(reinterpret_cast<uintptr_t>(m->m_data) & 3);
  if (lead > m_leadingspace(m)) lead = 0;
  memcpy(w, mtod(m, const uint8_t *) - lead, static_cast<size_t>(lead));
  const int room = 24 - lead;
  m_copydata(m, 0, m->m_pkthdr.len < room ? m->m_pkthdr.len : room, w + lead);
  uint32_t v[6];
  for (int i = 0; i < 6; i++) v[i] = uint32_t{w[4 * i]} << 24 | w[4 * i + 1] << 16 | w[4 * i + 2] << 8 | w[4 * i + 3];
  kern_log(pri, "    %08x-%08x-%08x-%08x-%08x-%08x\n", v[0], v[1], v[2], v[3], v[4], v[5]);
}

// Takes over the packet: each path either frees it or passes it on to fr_input.
void mfr_mb_lmi_input(ifd_t *link, struct mbuf *m) {
  if (if_re_is_backup()) {
    m_freem(m);
    return;
  }
  ifl_t *ifl = ifl_find(link, 0);
  if (ifl == nullptr) {
    kern_log(LOG_DEBUG, "%s: %s: can't find any unit 0 ifl.\n", "mfr_mb_lmi_input", link->ifd_name);
    m_freem(m);
    return;
  }
  if (dbg(ML_DBG_LMI)) mfr_dump_pkt(LOG_DEBUG, m, "MFR LMI RCV");
  // m_pullup frees the packet when it fails, so the NULL case below just returns. The data may
  // also move, which is why p is taken only afterwards.
  if (m->m_len < 4 && m->m_pkthdr.len >= 4) m = m_pullup(m, 4);
  if (m == nullptr) return;
  const uint8_t *p = mtod(m, const uint8_t *);
  ifd_t *bundle = mfr_mb_find_bundle(ifl);
  if (!is_lmi(m)) {
    if (bundle == nullptr || m->m_pkthdr.len < 2) {
      m_freem(m);
      return;
    }
    // Frames other than LMI still carry the two-octet header, which must go before the frame-relay
    // input sees the address.
    m_adj(m, 2);
    if (dbg(ML_DBG_LMI)) kern_log(LOG_DEBUG, "bl:%s mb:%s other\n", link->ifd_name, bundle->ifd_name);
    (void)fr_input(bundle, m);
    return;
  }
  // The begin bit 0x80 and the end bit 0x40 both set mean a whole frame in one fragment. Anything
  // else is dropped, as LMI frames are not reassembled here.
  if ((p[0] & 0xC1) == 0xC1) {
    if (bundle == nullptr) {
      m_freem(m);
      return;
    }
    // Four high bits sit in bits 1 to 4 of the first octet, eight low bits in the second: C3 05
    // gives 0x105, or 261. It is read before m_adj cuts the header off and is used only for the
    // trace.
    const int seq = (((p[0] >> 1) << 8) | p[1]) & 0xFFF;
    m_adj(m, 2);
    // From here on the frame counts as received on the bundle and not on the member link.
    m->m_pkthdr.rcvif = bundle->ifd_index;
    if (dbg(ML_DBG_LMI)) kern_log(LOG_DEBUG, "bl:%s mb:%s lmiseq=%d\n", link->ifd_name, bundle->ifd_name, seq);
    (void)fr_input(bundle, m);
    return;
  }
  kern_log(LOG_DEBUG, "%s: drop fragmented lmi pkt!\n", link->ifd_name);
  m_freem(m);
}

int mfr_mb_lmi_output(ifd_t *bundle, struct mbuf **mp, ifd_t **out) {
  *out = nullptr;
  struct mbuf *m = *mp;
  if (dbg(ML_DBG_LMI)) mfr_dump_pkt(LOG_DEBUG, m, " MFR LMI XMT");
  // A pair container sends through its active child, so both the links and the sequence counter
  // are the child's.
  ifd_t *sender = bundle->ifd_mfr_mb != nullptr && bundle->ifd_mfr_mb->active != nullptr ? bundle->ifd_mfr_mb->active
                                                                                          : bundle;
  struct mfr_mb_dev *b = mfr_mb_dev_of(sender);
  ifl_t *link = nullptr;
  if (b != nullptr)
    for (auto &r : b->links) {
      ifl_t *u = unit_of(r);
      // The first link in slot order with neither status bit 0x1 nor 0x2 carries the frame; LMI is
      // not spread over the links.
      if (u != nullptr && !(u->ifl_status & 0x3)) {
        link = u;
        break;
      }
    }
  if (link == nullptr) {
    // The packet is freed and the caller's pointer cleared, so the caller must not free it again
    // after an error.
    m_freem(m);
    *mp = nullptr;
    return EIO;
  }
  m = m_prepend_room(m, 2, M_NOWAIT);
  if (m == nullptr) {
    *mp = nullptr;
    kern_log(LOG_DEBUG, "%s: failed to prepend MFR hdr\n", bundle->ifd_name);
    return ENOMEM;
  }
  // The sequence number has 12 bits, so 4095 is followed by 0. b can't be NULL here, since a link
  // was found through it.
  if (++b->lmi_seq > 4095) b->lmi_seq = 0;
  uint8_t *p = mtod(m, uint8_t *);
  p[0] = static_cast<uint8_t>(0xD1 | ((b->lmi_seq >> 8) << 1));
  p[1] = static_cast<uint8_t>(b->lmi_seq & 0xFF);
  if (dbg(ML_DBG_LMI))
    kern_log(LOG_DEBUG, "%s TX %s len=%d MFR header %x %x\n", "mfr_mb_lmi_output", link->ifl_dev->ifd_name,
             m->m_pkthdr.len, p[0], p[1]);
  *mp = m;
  *out = link->ifl_dev;
  return 0;
}

int mfr_mb_output(ifd_t *bundle, struct mbuf **mp, ifd_t **out) {
  const uint32_t proto = MFR_PKT_PROTO(*mp);
  // Only LMI frames get a header and a link device here. Data frames pass unchanged with the
  // bundle itself as the output device.
  if (proto == 0) return mfr_mb_lmi_output(bundle, mp, out);
  // The protocol value only chooses the title of the dump; an unknown one is sent like the others.
  const char *title = proto == 33 || proto == 35 || proto == 87 || proto == 33409 ? " MFR PKT XMT" : " MFR UNKNOWN XMT";
  if (dbg(ML_DBG_DATA)) mfr_dump_pkt(LOG_DEBUG, *mp, title);
  *out = bundle;
  return 0;
}

int mfr_mb_ifd_output(ifd_t *bundle, struct mbuf *m) {
  ifd_t *out = nullptr;
  // On an error mfr_mb_lmi_output has already dealt with the packet and cleared m, so nothing is
  // freed here.
  if (int e = mfr_mb_output(bundle, &m, &out)) return e;
  // A device other than the bundle means an LMI frame bound for a member link. The bundle itself
  // means data, which goes to the output saved by mfr_mb_dev_of.
  if (out != nullptr && out != bundle) return ifd_output(out, m);
  struct mfr_mb_dev *b = bundle->ifd_mfr_mb;
  if (b == nullptr || b->hooks.output == nullptr) {
    m_freem(m);
    return ENETDOWN;
  }
  return b->hooks.output(bundle, m);
}

}  // extern "C"
