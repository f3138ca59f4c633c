// FRF.16 link units: the one unit of an FRF.16 link device, its family
// naming the bundle, joining and leaving the bundle and telling it when the
// link is up, device state changes as protocol events, the queue of
// received control frames with its software interrupt, and the table of
// magic numbers this system has handed out, which loop detection consults.

#include "net/if_dev.h"
#include "net/if_dsc.h"
#include "net/if_dl.h"
#include "net/if_family.h"
#include "net/if_mfr_bl.h"
#include "net/if_mfr_mb.h"
#include "net/if_mlfr.h"
#include "net/if_mlsubr.h"
#include "net/if_pointchange.h"
#include "net/if_queue.h"
#include "net/if_tree.h"
#include "net/if_unit.h"
#include "net/if_var_req.h"
#include "net/netisr.h"
#include "netpfe/pfe_peer.h"
#include "netrtsock/rtsock.h"
#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/time.h"

extern "C" {
// Empty table; every family attached here points at it, and the family's own data hangs off the
// link unit's protocol state instead.
const struct iff_procs mfr_bl_procs = {};
// Filled by mfr_bl_input as frames arrive and drained by mfr_softintr, so protocol work runs
// outside the device's input path.
struct ifqueue mfr_q;
}

namespace {

constexpr int kNetisr = 16;
constexpr uint32_t kQueueBytes = 10000, kQueuePkts = 200;
constexpr int kPerRun = 51;
// kControl is one bit, while kLipMask must match in full: a first byte of 0xE1 is a link protocol
// frame, 0x20 is some other control frame, and 0x01 is not a control frame at all.
constexpr uint8_t kControl = 0x20, kLipMask = 0xE1;
constexpr unsigned kUnitKind = 31, kUnitEncap = 48, kFamily = 49, kSdlType = 108;
// Status bits a unit request may set; the rest are ignored on add and keep their old value on
// change. The backup's mask also holds 0x1 (kHardDown), so a backup copies that bit from the
// request while a master does not.
constexpr uint32_t kTakeMaster = 0xF91EACD6u, kTakeBackup = 0xF97EBCDFu;
constexpr uint16_t kAdminDown = 0x2, kHardDown = 0x1;
constexpr unsigned kMnSize = 4096, kMnMask = 0xFFF, kMnAge = 6;
// Where a replicated device request carries the master's newest magic and
// its index.
constexpr unsigned kMnAddiMagic = 1, kMnAddiIndex = 2;
constexpr uint8_t kChannelised = 38, kLinkMlfr = 18;

bool dbg(uint32_t bits) { return ml_debug(bits); }
const char *dname(const ifl_t *ifl) { return ifl != nullptr && ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "null"; }
bool q_ready;

// May be called from several places; the flag makes later calls return at once, and the mutex is
// set up just once.
void init_q() {
  if (q_ready) return;
  if (!mtx_initialized(&mfr_q.ifq_mtx)) mtx_init(&mfr_q.ifq_mtx, "mfr_q", nullptr, MTX_DEF);
  mfr_q.ifq_maxlen = kQueueBytes;
  mfr_q.ifq_maxpkts = kQueuePkts;
  q_ready = true;
}

// ---- magic numbers ----

struct mn_entry {
  uint8_t in_use;
  uint32_t time;
  uint32_t magic;
};
mn_entry mn_table[kMnSize];
// mn_last_idx is the slot of the newest magic and mn_first_idx the next slot to age out. Both move
// forward and wrap from 4095 to 0.
unsigned mn_first_idx, mn_last_idx;
bool mfr_mn_init;
struct callout_handle mn_handle;

// The bundle device a link unit names, whether or not it is ready.
ifd_t *named_bundle(const struct mfr_bl_link *l) {
  if (l == nullptr || l->bundle_name == nullptr) return nullptr;
  // Byte 15 of the record holds the name's length. If it is 0 or above 15, the length is counted
  // from the text instead, at most 15 bytes: "ab" with a length byte of 0 gives 2.
  unsigned len = static_cast<uint8_t>(l->bundle_name[15]);
  if (len == 0 || len > 15) len = static_cast<unsigned>(strnlen(l->bundle_name, 15));
  return len != 0 ? ifd_find(l->bundle_name, len) : nullptr;
}
bool has_name(const struct mfr_bl_link *l) {
  return l != nullptr && l->bundle_name != nullptr && l->bundle_name[0] != '\0';
}
const char *bname(const struct mfr_bl_link *l) { return has_name(l) ? l->bundle_name : ""; }

}  // namespace

extern "C" {

void mfr_bl_init_q(void) { init_q(); }

void mfr_bl_mn_aging_handler(void *) {
  struct timeval tv;
  getmicrotime(&tv);
  const uint32_t now = static_cast<uint32_t>(tv.tv_sec);
  // Stops where the two indexes meet, so the newest entry stays in use whatever its age and
  // mfr_bl_get_mn still has a magic to return.
  while (mn_first_idx != mn_last_idx) {
    mn_entry &e = mn_table[mn_first_idx];
    // Slots are filled in time order, so the first entry that is too young ends the scan. With an
    // age of 6, an entry made at second 100 is released from second 106 on.
    if (e.time + kMnAge > now) break;
    e.in_use = 0;
    mn_first_idx = (mn_first_idx + 1) & kMnMask;
  }
}

uint32_t mfr_bl_gen_new_mn(void) {
  const unsigned next = (mn_last_idx + 1) & kMnMask;
  // The ring is full when the next slot is the oldest one still held. The newest magic is then
  // returned again rather than overwriting a magic the far end may still echo.
  if (next == mn_first_idx && mfr_mn_init) {
    kern_log(LOG_DEBUG, "%s: Bad news, magic num table full.\n", "mfr_bl_gen_new_mn");
    return mn_table[mn_last_idx].magic;
  }
  mn_last_idx = next;
  struct timeval tv;
  microtime(&tv);
  mn_entry &e = mn_table[next];
  e.time = static_cast<uint32_t>(tv.tv_sec);
  // The multiplier leaves the low 12 bits to the slot: slot 5 with a time sum of 1000 gives
  // 4096005, and 4096005 & 0xFFF is 5. Overflow of the 32-bit product drops high bits and leaves
  // the slot intact.
  e.magic = next + (static_cast<uint32_t>(tv.tv_sec) + static_cast<uint32_t>(tv.tv_usec)) * kMnSize;
  e.in_use = 1;
  return e.magic;
}

// Makes the first magic, in slot 1, before setting the flag, so once the table counts as set up
// mn_last_idx points at a usable entry.
void mfr_bl_mn_init(void) {
  if (mfr_mn_init) return;
  for (auto &e : mn_table) e = {};
  mn_first_idx = mn_last_idx = 0;
  mn_handle = timeout(mfr_bl_mn_aging_handler, nullptr, static_cast<int>(kMnAge) * hz);
  (void)mfr_bl_gen_new_mn();
  mfr_mn_init = true;
}

// The current magic. A backup takes the master's newest index and magic
// from the replicated device request being applied (slots 1 and 2 of its
// record), or 0 and 0 outside one.
uint32_t mfr_bl_get_mn(void) {
  mfr_bl_mn_init();
  if (if_re_is_backup()) {
    uint32_t idx = 0, magic = 0;
    struct rtcb *rtcb = current_rtcb;
    if (rtcb != nullptr && rtcb->rtcb_addi_valid) {
      // The extra words have the magic's layout in a device request; with another request type
      // they would be misread, so this panics.
      if (rtcb->rtcb_addi == nullptr || rtcb->rtcb_type != RTCB_TYPE_IFD)
        panic("Assertion %s (file %s, line %d) failed!", "addi && current_rtcb->rtcb_type == 5", __FILE__, __LINE__);
      const auto *addi = static_cast<const struct if_idx_obj *>(rtcb->rtcb_addi);
      magic = addi[kMnAddiMagic].io_value;
      // The mask keeps an index taken from the message inside the table.
      idx = addi[kMnAddiIndex].io_value & kMnMask;
    }
    struct timeval tv;
    microtime(&tv);
    // Moving the newest index to the master's slot makes mfr_bl_gen_new_mn carry on from the slot
    // after it if this system later hands out magics itself.
    mn_last_idx = idx;
    mn_table[idx] = {1, static_cast<uint32_t>(tv.tv_sec), magic};
  }
  return mn_table[mn_last_idx].magic;
}

uint32_t mfr_bl_get_mn_info(struct ifd_devinfo_buf *info, uint32_t index) {
  if (!peer_re_process()) return 0;
  mfr_bl_mn_init();
  // The slot numbers must match those mfr_bl_get_mn reads on the backup: the magic in 1, its index
  // in 2.
  const struct if_idx_obj objs[2] = {{RTCB_TYPE_IFD, kMnAddiMagic, mn_table[mn_last_idx].magic},
                                     {RTCB_TYPE_IFD, kMnAddiIndex, mn_last_idx}};
  // A decoded update takes them as an info of its message; a TLV block at
  // the index.
  if (info != nullptr && info->idb_kind == IFINFO_APPEND) return if_info_obj_index_idl(info, objs, 2) == 0 ? index : 0;
  return index + if_info_obj_index(info, index, objs, 2);
}

bool mfr_bl_magic_issued(uint32_t magic) {
  // A backup outside a device request stores magic 0 in slot 0 and marks it in use, so without
  // this test a received 0 would count as issued.
  if (magic == 0) return false;
  const mn_entry &e = mn_table[magic & kMnMask];
  // The low bits find the slot without a search. The full value is compared because slots are
  // reused, and in_use drops magics that have aged out.
  return e.in_use && e.magic == magic;
}

// Forgets the table so that the next use sets it up again.
void mfr_bl_mn_reset(void) {
  // The handle is valid only after set-up. Without the cancel, the old callout would still run
  // against the table that the next use sets up.
  if (mfr_mn_init) untimeout(mfr_bl_mn_aging_handler, nullptr, mn_handle);
  mfr_mn_init = false;
  for (auto &e : mn_table) e = {};
  mn_first_idx = mn_last_idx = 0;
}

// ---- joining and link state ----

void mfr_bl_set_lip_params(ifd_t *bundle, ifl_t *ifl) {
  struct mfr_mb_dev *b = mfr_mb_dev_of(bundle);
  struct mfr_bl_link *l = ifl->ifl_mfr;
  if (b == nullptr || l == nullptr) return;
  // Copied at each join, replacing the link's defaults. Without bundle state or link state the
  // values stay as they are.
  l->t_hello = b->t_hello;
  l->t_ack = b->t_ack;
  l->n = b->n;
  if (dbg(ML_DBG_TRACE))
    kern_log(LOG_DEBUG, "%s: lp->t_hello_len is %d,  bifd %s\n", "mfr_bl_set_lip_params", l->t_hello,
             bundle->ifd_name);
}

// Joins the bundle with op 1 and leaves it with op 3; any other op does nothing once the name and
// bundle are found. Both need the bundle name, so callers must run this before the name is freed.
int mfr_bl_link_op(ifl_t *ifl, int op) {
  struct mfr_bl_link *l = ifl->ifl_mfr;
  if (!has_name(l)) return ENXIO;
  ifd_t *bundle = named_bundle(l);
  // A leave goes on without the bundle device, since the link's own flags and protocol state must
  // still be cleared when the bundle is gone.
  if (bundle == nullptr && op != 3) return ENOENT;
  kern_log(LOG_DEBUG, "%s %s bl_lflags=%x\n", "mfr_bl_link_op", dname(ifl), l->bl_lflags);
  if (op == 1) {
    if (!(bundle->ifd_ml_devflags & MFR_IFD_READY)) {
      kern_log(LOG_DEBUG, "%s %s ifd_devflags=%x ifd_flags=%x op=%d\n", bundle->ifd_name, "mfr_bl_link_op",
               bundle->ifd_ml_devflags, bundle->ifd_status, op);
      return ENOENT;
    }
    l->bundle_dev = bundle;
    int e = mfr_mb_link_op(bundle, ifl, 1);
    // EALREADY counts as joined, so repeating a join refreshes the flag and the timer values; the
    // caller still gets EALREADY back.
    if (e != 0 && e != EALREADY) {
      kern_log(LOG_CRIT, "[%s] %s: error %d <%s> adding link to %s\n", "mfr", dname(ifl), e, strerror(e), bname(l));
      return e;
    }
    if (dbg(ML_DBG_TRACE)) kern_log(LOG_DEBUG, "[%s] %s joins %s\n", "mfr", dname(ifl), bname(l));
    l->bl_lflags |= MFR_BL_JOINED;
    mfr_bl_set_lip_params(bundle, ifl);
    ifl_change(ifl, 0x80);
    return e;
  }
  if (op == 3) {
    l->bundle_dev = nullptr;
    if (l->bl_lflags & MFR_BL_JOINED) {
      // Both flags go before the bundle is told, and from here mfr_bl_linkstate_op returns early
      // for this link because it is no longer joined.
      l->bl_lflags &= static_cast<uint8_t>(~(MFR_BL_JOINED | MFR_BL_UP));
      kern_log(LOG_WARNING, "[%s] %s leaves %s\n", "mfr", dname(ifl), bname(l));
    } else {
      kern_log(LOG_WARNING, "[%s] %s is not in bundle %s already\n", "mfr", dname(ifl), bname(l));
    }
    // Stays the result when the bundle device no longer exists, although the protocol below is
    // still told of the leave.
    int e = ENXIO;
    if (bundle != nullptr) {
      e = mfr_mb_link_op(bundle, ifl, 3);
      if (e != 0) {
        kern_log(LOG_CRIT, "[%s] %s: error %d <%s> deleting link from %s\n", "mfr", dname(ifl), e, strerror(e),
                 bname(l));
        return e;
      }
    }
    // A backup doesn't run the protocol event but applies the result. The 1 stands where other
    // calls pass the unit's status, in which that bit is kHardDown.
    if (if_re_is_backup())
      mfrlip_replicated_up_down(ifl, 1);
    else
      mfrlip_ev_bl_deact(ifl, 0);
    return e;
  }
  return 0;
}

// Tells the bundle about real changes only: an unjoined link, a frozen debug setting or a state
// already recorded returns 0 without a call.
int mfr_bl_linkstate_op(ifl_t *ifl, int op) {
  struct mfr_bl_link *l = ifl->ifl_mfr;
  if (!has_name(l) || !(l->bl_lflags & MFR_BL_JOINED) || dbg(ML_DBG_FREEZE)) return 0;
  const bool up = op == ML_LINK_UP;
  if (up == ((l->bl_lflags & MFR_BL_UP) != 0)) return 0;
  ifd_t *bundle = named_bundle(l);
  // Going up needs a ready bundle; going down is passed on even if the bundle is not ready.
  if (bundle == nullptr || (up && !(bundle->ifd_ml_devflags & MFR_IFD_READY))) return 0;
  const uint8_t old = l->bl_lflags;
  if (up)
    l->bl_lflags |= MFR_BL_UP;
  else
    l->bl_lflags &= static_cast<uint8_t>(~MFR_BL_UP);
  int e = mfr_mb_link_state_op(bundle, ifl->ifl_index, op);
  if (e != 0) {
    // Restoring the flag keeps the link's view equal to the bundle's. With the new value left in
    // place, the next attempt would look like no change and be skipped.
    l->bl_lflags = old;
    kern_log(LOG_CRIT, "[%s] %s: error %d <%s> bringing %s %s\n", "mfr", dname(ifl), e, strerror(e), bname(l),
             up ? "up" : "down");
  } else if (dbg(ML_DBG_TRACE)) {
    kern_log(LOG_DEBUG, "[%s] bundle link %s of bundle %s is %s\n", "mfr", dname(ifl), bname(l), up ? "up" : "down");
  }
  return e;
}

// ---- device state ----

void mfr_bl_linkstate_child_ifd_change(ifd_t *, ifd_t *ifd) {
  ifl_t *ifl = ifl_find(ifd, 0);
  if (ifl == nullptr) return;
  // These links have their own state handling and take just the hard-down bit; the FRF.16 events
  // below do not apply to them.
  if (ifd->ifd_media.ifd_link == kLinkMlfr) {
    mlfr_linkstate_op(ifl, ifd->ifd_status & kHardDown);
    return;
  }
  if (ifd->ifd_media.ifd_link != ML_IFML_MFR) return;
  struct mfr_bl_link *l = ifl->ifl_mfr;
  if (l == nullptr) return;
  if (dbg(ML_DBG_TRACE))
    kern_log(LOG_DEBUG, "%s %s ifl=%x (new: %x) oflags=0x%x ifl_flags=0x%x\n", "mfr_bl_linkstate_child_ifd_change",
             ifd->ifd_name, static_cast<unsigned>(reinterpret_cast<uintptr_t>(ifl)), ifd->ifd_status,
             l->last_ifd_flags, ifl->ifl_status);
  // Returns before last_ifd_flags is updated, so a change made while frozen is still seen as a
  // change by the first call after the freeze ends.
  if (dbg(ML_DBG_FREEZE)) return;
  // Down bits act on every call while they are set; coming up acts only when the bit was set last
  // time. From 0x2 to 0x1, the link is activated for the cleared admin bit, then deactivated for
  // the hard-down bit, so the down state is applied last.
  const uint32_t now = ifd->ifd_status, was = l->last_ifd_flags;
  if (now & kAdminDown) {
    mfrlip_ev_bl_deact(ifl, 0);
    (void)mfr_bl_linkstate_op(ifl, ML_LINK_DOWN);
  } else if (was & kAdminDown) {
    mfrlip_ev_bl_act(ifl);
    mfrlip_ev_phy_act(ifl);
  }
  if (now & kHardDown) {
    mfrlip_ev_phy_deact(ifl);
    (void)mfr_bl_linkstate_op(ifl, ML_LINK_DOWN);
  } else if (was & kHardDown) {
    mfrlip_ev_phy_act(ifl);
  }
  l->last_ifd_flags = now;
}

namespace {
int child_walk(void *arg, ifd_t *child) {
  mfr_bl_linkstate_child_ifd_change(static_cast<ifd_t *>(arg), child);
  return 0;
}
}  // namespace

// A channelised device carries its links on child devices, so each child is handled in turn; any
// other device is handled itself.
void mfr_bl_linkstate_ifd_change(ifd_t *ifd) {
  if (ifd->ifd_media.ifd_link == kChannelised)
    (void)ifd_ifh_walk(ifd, child_walk, ifd);
  else
    mfr_bl_linkstate_child_ifd_change(ifd, ifd);
}

void mfr_bl_ifd_change(ifd_t *ifd, int value, uint32_t oflags) {
  if (dbg(ML_DBG_TRACE))
    kern_log(LOG_DEBUG, "%s %s flags=%x oflags=%x ifd->ifd_flags=%x min_links=%d\n", "mfr_bl_ifd_change",
             ifd->ifd_name, value, oflags, ifd->ifd_status, 0);
  if (!is_mfr_link_ifd(ifd)) {
    kern_log(LOG_DEBUG, "%s: Ignoring the change on the IFD %s\n", "mfr_bl_ifd_change", ifd->ifd_name);
    return;
  }
  // Done before the comparison so that it counts as a change: with oflags 0x1 and status 0x1, a
  // value of 1 leaves status 0x0 and the link is told it came up.
  if (value == 1) ifd->ifd_status &= ~static_cast<uint32_t>(kHardDown);
  // Just the two down bits matter here; changes in other flags cause no link event.
  if ((oflags & 0x3) != (ifd->ifd_status & 0x3)) mfr_bl_linkstate_ifd_change(ifd);
}

// ---- receiving ----

void mfr_bl_input_op(ifd_t *ifd, struct mbuf *m) { (void)mfr_bl_input(ifd, m); }

// Takes over the mbuf on every path: it is freed, handed to the bundle's LMI input or queued, so
// the caller must not touch it afterwards, even on ENOBUFS.
int mfr_bl_input(ifd_t *ifd, struct mbuf *m) {
  struct timeval now;
  // Read before anything else so that time spent in the queue does not count in the round-trip
  // delay.
  microtime(&now);
  if (if_re_is_backup()) {
    m_freem(m);
    return 0;
  }
  if (dbg(ML_DBG_LIP)) mfr_dump_pkt(LOG_DEBUG, m, "MFR LIP RCV");
  // Also guarantees that the three header bytes copied below exist.
  if (m->m_pkthdr.len <= 4) {
    kern_log(LOG_DEBUG, "%s: packet too small (%d)\n", ifd->ifd_name, m->m_pkthdr.len);
    m_freem(m);
    return 0;
  }
  uint8_t head[3];
  m_copydata(m, 0, 3, head);
  if (!(head[0] & kControl)) {
    mfr_mb_lmi_input(ifd, m);
    return 0;
  }
  init_q();
  {
    mtx_guard g(&mfr_q.ifq_mtx);
    // Checked first so that a full queue costs no tag allocation. The lock is dropped again after
    // this block, so the queue can fill in the meantime and the enqueue below has its own failure
    // path.
    if (ifq_full(&mfr_q)) {
      mfr_q.ifq_drops++;
      m_freem(m);
      return ENOBUFS;
    }
  }
  // Byte 2 is the message type, after the two header bytes that mfr_softintr strips. Hello acks
  // alone need the receive time, for the delay; if no tag can be had, the frame is dropped rather
  // than queued without it.
  if ((head[0] & kLipMask) == kLipMask && head[2] == MFRLIP_MSG_HELLO_ACK) {
    struct m_tag *t = m_tag_alloc(0, MFRLIP_RXTIME_TAG, 8, M_NOWAIT);
    if (t == nullptr) {
      kern_log(LOG_WARNING, "%s: IFD %s: Couldn't get the MBUF tag.\n", "mfr_bl_input", ifd->ifd_name);
      mtx_guard g(&mfr_q.ifq_mtx);
      mfr_q.ifq_drops++;
      m_freem(m);
      return ENOBUFS;
    }
    const uint32_t w[2] = {static_cast<uint32_t>(now.tv_sec), static_cast<uint32_t>(now.tv_usec)};
    // The two words lie directly behind the tag header, in the 8 bytes asked for above.
    memcpy(t + 1, w, sizeof w);
    t->mt_next = m->m_pkthdr.tags;
    m->m_pkthdr.tags = t;
  }
  // The index, not a pointer, travels with the frame: if the device is gone by the time the queue
  // is drained, the lookup fails and the frame is freed.
  m->m_pkthdr.rcvif = ifd->ifd_index;
  if (ifq_enqueue(&mfr_q, m) != 0) {
    mtx_guard g(&mfr_q.ifq_mtx);
    mfr_q.ifq_drops++;
    m_freem(m);
    return ENOBUFS;
  }
  netisr_schedule(kNetisr);
  return 0;
}

// Handles at most kPerRun frames, then schedules itself again so that a long queue can't hold the
// processor. An empty queue ends the run without rescheduling; the next mfr_bl_input schedules it.
void mfr_softintr(struct mbuf *) {
  for (int n = 0; n < kPerRun; n++) {
    struct mbuf *m = ifq_dequeue(&mfr_q);  // reports a negative byte count
    if (m == nullptr) return;
    ifd_t *ifd = ifd_lookup_index(m->m_pkthdr.rcvif);
    if (ifd == nullptr) {
      m_freem(m);
      continue;
    }
    uint8_t head[2] = {};
    m_copydata(m, 0, m->m_pkthdr.len < 2 ? m->m_pkthdr.len : 2, head);
    if ((head[0] & kControl) && (head[0] & kLipMask) == kLipMask) {
      // Removes the header so that mfrlip_input starts at the message type.
      m_adj(m, 2);
      mfrlip_input(ifd, m);
    } else if (head[0] & kControl) {
      kern_log(LOG_DEBUG, "%s: non LIP pkt:(len=%d): %x,%x\n", ifd->ifd_name, m->m_pkthdr.len, head[0], head[1]);
      m_freem(m);
    } else {
      m_freem(m);
    }
  }
  netisr_schedule(kNetisr);
}

// ---- unit and family requests ----

int mfr_bl_iflconfig(ifd_t *ifd, ifl_t *ifl, int op, struct iflconfig_req *req, ifl_t **out) {
  if (dbg(ML_DBG_TRACE))
    kern_log(LOG_DEBUG,
             "%s: %s: op= %d linkifl=%s ifl_index=0x%x ifl_subunit=0x%x ifd=%x sub: %d; flags: 0x%04x, curr: 0x%04x\n",
             ifd->ifd_name, "mfr_bl_iflconfig", op, ifl != nullptr ? dname(ifl) : "null",
             ifl != nullptr ? ifl->ifl_index : 0xDEAD, ifl != nullptr ? ifl->ifl_subunit : 0xDEAD,
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(ifd)), req != nullptr ? req->ilr_subunit : 0xDEAD,
             req != nullptr ? req->ilr_status : 0xDEAD, ifl != nullptr ? ifl->ifl_status : 0xDEAD);
  if (out != nullptr) *out = nullptr;
  const uint32_t subunit = req != nullptr ? req->ilr_subunit : ifl != nullptr ? ifl->ifl_subunit : 0;
  // An FRF.16 link device has one unit, number 0; the number comes from the request if there is
  // one, otherwise from the unit.
  if (ifd->ifd_media.ifd_link != ML_IFML_MFR || subunit != 0) return EINVAL;
  const bool backup = if_re_is_backup();
  switch (op) {
    case IFOP_ADD: {
      if (req == nullptr) return EINVAL;
      if (ifl != nullptr || ifl_find(ifd, 0) != nullptr) return EEXIST;
      auto *u = static_cast<ifl_t *>(malloc(sizeof(ifl_t), M_IFLOGICAL, M_NOWAIT | M_ZERO));
      if (u == nullptr) return ENOMEM;
      u->ifl_dev = ifd;
      u->ifl_subunit = 0;
      u->ifl_index = req->ilr_index;
      u->ifl_snmp_index = req->ilr_snmp_index;
      u->ifl_lrid = req->ilr_lrid;
      u->ifl_link_type = static_cast<uint8_t>(kUnitKind);
      u->ifl_encap = static_cast<uint8_t>(kUnitEncap);
      u->ifl_mtu = req->ilr_encap != nullptr && req->ilr_encap->ier_mtu != 0 ? req->ilr_encap->ier_mtu : ifd->ifd_mtu;
      // A new unit on the master starts hard down whatever the request says, while a backup takes
      // that bit as sent.
      u->ifl_status = (req->ilr_status & (backup ? kTakeBackup : kTakeMaster)) | IFLS_P2P | (backup ? 0 : kHardDown);
      u->ifl_speed = req->ilr_speed != 0 ? req->ilr_speed : pseudo_ifd_speed(ifd);
      struct mfr_bl_link *l = mfr_bl_link_of(u);
      if (l == nullptr) {
        free(u, M_IFLOGICAL);
        return ENOMEM;
      }
      // Starts from the device's real state, so the first change is compared correctly: a device
      // already hard down at this point triggers an activate event when it recovers.
      l->last_ifd_flags = ifd->ifd_status;
      // The last step that can fail; the protocol state is released before the unit it belongs to
      // is freed.
      if (int e = ifl_attach(ifd, u); e != 0) {
        mfr_bl_link_release(u);
        free(u, M_IFLOGICAL);
        return e;
      }
      init_q();
      if (out != nullptr) *out = u;
      return 0;
    }
    case IFOP_CHANGE: {
      if (ifl == nullptr || req == nullptr) return EINVAL;
      struct mfr_bl_link *l = ifl->ifl_mfr;
      const uint32_t take = backup ? kTakeBackup : kTakeMaster;
      // Takes the allowed bits from the request and keeps the others. On a master, status 0x1 and
      // a request of 0x2 give 0x3, so only 0x2 has moved below.
      const uint32_t flags = (req->ilr_status & take) | (ifl->ifl_status & ~take);
      if (backup) {
        if (l != nullptr && l->bundle_name != nullptr) {
          ml_handle_link_idx_changes(ifl);
          uint32_t nh = 0;
          uint16_t id = 0;
          ml_get_link_failover_params_from_rtcb(&nh, &id);
          // The replicated link slot is stored before the join is repeated, so the join runs with
          // the master's number in place.
          l->slot = static_cast<int16_t>(id);
          (void)mfr_bl_link_op(ifl, 1);
        }
        if (flags != ifl->ifl_status) {
          ifl->ifl_status = flags;
          if (l != nullptr) mfrlip_replicated_up_down(ifl, flags);
        }
        return 0;
      }
      uint32_t mask = 0;
      const uint32_t moved = flags ^ ifl->ifl_status;
      if (moved & (0x4 | kAdminDown)) {
        // Flips just these two bits; other bits that differ are not applied on a master.
        ifl->ifl_status ^= moved & (0x4 | kAdminDown);
        mask |= 0x1;
        if ((moved & kAdminDown) && l != nullptr) {
          if (ifl->ifl_status & kAdminDown)
            mfrlip_ev_bl_deact(ifl, 0);
          else
            mfrlip_ev_bl_act(ifl);
        }
      }
      // Zero means the request leaves this word alone. A zero speed, by contrast, puts the unit
      // back to the device's speed.
      if (req->ilr_word_h != 0 && req->ilr_word_h != ifl->ifl_attr_e) {
        ifl->ifl_attr_e = req->ilr_word_h;
        mask |= 0x20;
      }
      const uint64_t speed = req->ilr_speed != 0 ? req->ilr_speed : pseudo_ifd_speed(ifd);
      if (speed != ifl->ifl_speed) {
        ifl->ifl_speed = speed;
        mask |= 0x40;
      }
      ifl_change(ifl, mask);
      return 0;
    }
    case IFOP_DELETE: {
      if (ifl == nullptr) return EINVAL;
      // The family must be deleted first, because that is what leaves the bundle and frees the
      // name and address copies.
      if (ifl->ifl_iffs != nullptr) return EISCONN;
      if (ifd->ifd_ml_devflags & MFR_IFD_LOOPED) ifd->ifd_ml_devflags &= ~MFR_IFD_LOOPED;
      if (ifl->ifl_mfr != nullptr && (ifl->ifl_mfr->bl_lflags & MFR_BL_JOINED)) (void)mfr_bl_link_op(ifl, 3);
      ifl_detach(ifl);
      mfr_bl_link_release(ifl);
      free(ifl, M_IFLOGICAL);
      return 0;
    }
    default:
      return EINVAL;
  }
}

// Adds, changes or deletes the family that names the bundle. The name and address copies belong to
// the link unit's protocol state, so add fills them in there and delete frees them from there.
int mfr_bl_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out, uint32_t) {
  if (out != nullptr) *out = nullptr;
  const unsigned af = iff != nullptr ? iff->iff_af : req != nullptr ? req->ifr_af : 0;
  if (af != kFamily) return EPFNOSUPPORT;
  const uint8_t *sdl = req != nullptr ? reinterpret_cast<const uint8_t *>(req->ifr_addr) : nullptr;
  const uint8_t *rec = nullptr;
  if (op == IFOP_ADD || op == IFOP_CHANGE) {
    if (sdl == nullptr) return EINVAL;
    unsigned alen = 0;
    // The length byte is tested first, so the address bytes are looked for only when the header
    // reaches that far.
    rec = sdl[0] > SDL_ALEN ? sdl_addr_bytes(req->ifr_addr, &alen) : nullptr;
    // The name record is read only where the address holds all of it.
    if (sdl[0] <= 8 || sdl[8] != kSdlType || rec == nullptr || alen <= 16) {
      kern_log(LOG_WARNING, "%s: sdl address length %d is invalid", dname(ifl), sdl[0] > SDL_ALEN ? sdl[SDL_ALEN] : 0);
      return EINVAL;
    }
  }
  if (dbg(ML_DBG_TRACE))
    kern_log(LOG_DEBUG, "%s: %s: op= %d ifl=%x iff=%x ifl_index=0x%x ifl_subunit=0x%x sdl_type=%x sdl_len=%x\n",
             ifl != nullptr ? dname(ifl) : "NO_IFL", "mfr_bl_iffconfig", op,
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(ifl)),
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(iff)), ifl != nullptr ? ifl->ifl_index : 0,
             ifl != nullptr ? ifl->ifl_subunit : 0, sdl != nullptr ? sdl[8] : 0, sdl != nullptr ? sdl[SDL_ALEN] : 0);
  if (ifl == nullptr) return EINVAL;
  struct mfr_bl_link *l = mfr_bl_link_of(ifl);
  if (l == nullptr) return ENOMEM;
  const bool backup = if_re_is_backup();
  // Takes the link index and slot from the replicated request; a backup runs this before joining.
  auto replicated = [&] {
    ml_handle_link_idx_changes(ifl);
    uint32_t nh = 0;
    uint16_t id = 0;
    ml_get_link_failover_params_from_rtcb(&nh, &id);
    l->slot = static_cast<int16_t>(id);
  };
  switch (op) {
    case IFOP_ADD: {
      auto *f = static_cast<iff_t *>(malloc(sizeof(iff_t), M_IFFAMILY, M_NOWAIT | M_ZERO));
      if (f == nullptr) return ENOMEM;
      f->iff_procs = &mfr_bl_procs;
      f->iff_af = static_cast<uint8_t>(kFamily);
      f->iff_flags = req->ifr_flags[0] | (uint64_t{req->ifr_flags[1]} << 32);
      f->iff_change_word = req->ifr_word_c;
      f->iff_ifl = ifl;
      bool changed = false;
      int e = req->ifr_filter != nullptr ? iff_copy_filter(f, req->ifr_filter, &changed) : 0;
      if (e == 0) e = iff_attach(ifl, f);
      if (e != 0) {
        iff_free_filter(f);
        free(f, M_IFFAMILY);
        return e;
      }
      // Undo for failures after the family is attached: it must be detached before it is freed.
      // Failures before that point skip the detach.
      auto fail = [&](int error) {
        iff_detach(f);
        iff_free_filter(f);
        free(f, M_IFFAMILY);
        return error;
      };
      auto *addr = static_cast<uint8_t *>(malloc(sdl[0], M_IFFAMILY, M_WAITOK));
      auto *name = static_cast<char *>(malloc(ML_NAMEREC_LEN, M_IFFAMILY, M_WAITOK | M_ZERO));
      if (addr == nullptr || name == nullptr) {
        if (addr != nullptr) free(addr, M_IFFAMILY);
        if (name != nullptr) free(name, M_IFFAMILY);
        return fail(ENOMEM);
      }
      memcpy(addr, sdl, sdl[0]);
      memcpy(name, rec, ML_NAMEREC_LEN);
      f->iff_data = nullptr;
      l->addr_copy = addr;
      l->bundle_name = name;
      // The length byte is capped at the 15 name bytes: 20 becomes 15, and own_bid has room for
      // that and the terminator.
      unsigned n = static_cast<uint8_t>(name[15]);
      if (n > 15) n = 15;
      memcpy(l->own_bid, name, n);
      l->own_bid[n] = '\0';
      // The device name serves as this end's link id.
      strlcpy(l->own_lid, dname(ifl), sizeof l->own_lid);
      if (backup) replicated();
      if (ml_handle_bundle_ifl_patricia_op(reinterpret_cast<const uint8_t *>(name), ifl, 1) != 1) {
        // Both pointers are cleared before the memory is freed, so later calls see a link without
        // a name and refuse to join.
        l->bundle_name = nullptr;
        l->addr_copy = nullptr;
        free(name, M_IFFAMILY);
        free(addr, M_IFFAMILY);
        return fail(ENOSPC);
      }
      (void)mfr_bl_link_op(ifl, 1);
      // Comes after the join, which copies the bundle's timer values into the link. The join's
      // result is ignored, so the family stays and the protocol starts even if the bundle isn't
      // there yet.
      mfrlip_start(ifl);
      if (backup) mfrlip_replicated_up_down(ifl, ifl->ifl_status);
      if (out != nullptr) *out = f;
      return 0;
    }
    case IFOP_CHANGE:
      if (out != nullptr) *out = iff;
      // A change does work on a backup only, where it repeats the join and applies the replicated
      // state; a master accepts it without effect.
      if (backup && l->bundle_name != nullptr) {
        replicated();
        (void)mfr_bl_link_op(ifl, 1);
        mfrlip_replicated_up_down(ifl, ifl->ifl_status);
      }
      return 0;
    case IFOP_DELETE: {
      if (iff == nullptr) return EINVAL;
      // Leaving comes first because mfr_bl_link_op finds the bundle by name and returns ENXIO once
      // the name is gone. The name's lookup entry is then removed before its memory is freed.
      if (l->bl_lflags & MFR_BL_JOINED) (void)mfr_bl_link_op(ifl, 3);
      if (l->bundle_name != nullptr) {
        (void)ml_handle_bundle_ifl_patricia_op(reinterpret_cast<const uint8_t *>(l->bundle_name), ifl, 3);
        free(const_cast<char *>(l->bundle_name), M_IFFAMILY);
        l->bundle_name = nullptr;
      }
      // Placed after the leave, which passes an event to the protocol, so a timer armed by that
      // event is cancelled as well.
      mfrlip_stop_timers(ifl);
      if (l->addr_copy != nullptr) free(l->addr_copy, M_IFFAMILY);
      l->addr_copy = nullptr;
      iff_detach(iff);
      iff_free_filter(iff);
      free(iff, M_IFFAMILY);
      return 0;
    }
    default:
      return EINVAL;
  }
}

}  // extern "C"
