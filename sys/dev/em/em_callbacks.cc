// What a late-attached PRO/1000 port does for the interface layer: device
// change requests, the multicast filter, statistics, the once-a-second
// timer with link reporting, the purge of internal-network neighbours when
// the link goes down, and the transmit watchdog.

#include "dev/em/if_emvar.h"

#include "net/if_dev.h"
#include "net/if_dl.h"
#include "net/if_stats.h"
#include "net/if_tree.h"
#include "net/if_var_req.h"
#include "netrtsock/qrv_caps.h"
#include "nettnp/tnp.h"
#include "platform/qrv_prodinfo.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/socket.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

// Connects the interface layer to the controller through the functions that em_install_callbacks
// puts in the device record. Requests arrive in em_ifdconfig, which checks them, starts or stops
// the port and reports what changed. Once started, em_local_timer runs every second, checks the
// link, refreshes the statistics and rearms itself. Link changes pass through
// em_print_link_status, which updates the flags and schedules the neighbour purge. The port mutex
// guards this state, and ifd_change is called after it is released.
constexpr uint32_t kMask = 0xE6808F06, kMaskBackup = 0xE6838F0F;
// Each keep mask is the bitwise complement of its request mask: 0x197F70F9 is ~0xE6808F06, and
// 0x197C70F0 is ~0xE6838F0F. Every status bit therefore comes either from the request or from the
// present status, never from both. Change the masks in pairs.
constexpr uint32_t kKeep = 0x197F70F9, kKeepBackup = 0x197C70F0;
constexpr uint32_t kChangeFlags = 0x0002, kChangeOper = 0x4000, kChangeSnmp = 0x2000;
constexpr uint64_t kGigabit = 1000000000ull;
constexpr uint16_t kWatchdogSeconds = 5;
constexpr uint32_t kStatusTxOff = 0x10;
// The device counters past the four traffic counters.
constexpr unsigned kStatIMcasts = 32, kStatIErrors = 40, kStatOErrors = 48, kStatCollisions = 52;
constexpr uint8_t kAfLink = 18;
constexpr unsigned kMediaSpeed = EM_MEDIA_SPEED, kMediaMtu = EM_MEDIA_MTU, kMediaBytes = EM_MEDIA_BYTES,
                   kMediaWord = EM_MEDIA_WORD;

// The cast holds only while ec.ed_ifd is the very start of em_adapter; nothing may be placed
// before it.
em_adapter *adapter_of(ifd_t *ifd) { return reinterpret_cast<em_adapter *>(ifd); }

// The statistics are a plain byte array, so values are copied with memcpy and need no alignment.
void set64(uint8_t *stats, unsigned off, uint64_t v) { memcpy(stats + off, &v, sizeof v); }
void set32(uint8_t *stats, unsigned off, uint32_t v) { memcpy(stats + off, &v, sizeof v); }

uint8_t *media_bytes(ifmedia_t *m) { return em_media_bytes(m); }

// Whether a request's media record is one the port can be: gigabit or
// unset speed and an Ethernet MTU, and the link selections it knows.
bool media_acceptable(ifmedia_t *m) {
  const uint8_t *b = media_bytes(m);
  uint64_t speed;
  uint32_t mtu;
  memcpy(&speed, b + kMediaSpeed, 8);
  memcpy(&mtu, b + kMediaMtu, 4);
  const uint8_t third = b[kMediaBytes + 2], fifth = b[kMediaBytes + 4], sixth = b[kMediaBytes + 5];
  // Zero means unset and passes each test. A speed of 100000000 is refused because it is neither 0
  // nor a gigabit, and so is an MTU of 1500, because only 0 and 1514 are taken.
  return (speed == 0 || speed == kGigabit) && (mtu == 0 || mtu == 1514) && (third == 0 || third == 2) &&
         (sixth < 2 || sixth == 41 || sixth == 42) && (fifth == 0 || fifth == 3);
}

// A link-level address in a request must name the port's own address.
bool address_is_ours(const em_adapter *a, const struct sockaddr *sa) {
  const auto *b = reinterpret_cast<const uint8_t *>(sa);
  const unsigned len = b[0], nlen = b[SDL_NLEN];
  // The name comes before the address in a link-level sockaddr. With a 3-byte name the address
  // starts at SDL_DATA + 3, so the length must be at least SDL_DATA + 9. The checks come first so
  // that the compare stays inside the stated length.
  if (len < SDL_DATA + 6 || len < SDL_DATA + 6 + nlen || b[1] != kAfLink || b[SDL_ALEN] != 6) return false;
  return memcmp(b + SDL_DATA + nlen, a->ec.ed_hwaddr + SDL_DATA, 6) == 0;
}

}  // namespace

// All checks come before the first write, so a refused request leaves the port as it was. The
// changes are gathered in one mask and reported once at the end.
extern "C" int em_ifdconfig(ifd_t *ifd, int op, struct ifdconfig_req *req) {
  em_adapter *a = adapter_of(ifd);
  if (!a->hw_initialized) return EINVAL;
  if (em_is_mode(a, 3)) return EINVAL;
  if (op != IFOP_CHANGE) return EOPNOTSUPP;
  if (req->idr_unused != nullptr) return ENOTTY;
  const bool large = !(ifd->ifd_kflags & IFDK_PRIVATE) && qrv_backup_replicated();
  const uint32_t mask = large ? kMaskBackup : kMask;
  const uint32_t flags = req->idr_status & mask;
  // Promiscuous and all-multicast requests are accepted only in the simulation.
  if (!qrv_brimwold_simulation && (flags & (EM_IFD_PROMISC | EM_IFD_ALLMULTI))) return EINVAL;
  if (req->idr_addr1 != nullptr && !address_is_ours(a, req->idr_addr1)) return EINVAL;
  if (req->idr_media != nullptr) {
    if (!media_acceptable(req->idr_media)) return EINVAL;
    // Only the two-byte link selection is taken from the request; speed and byte 2 are then set to
    // fixed values whatever was asked.
    memcpy(media_bytes(&ifd->ifd_media) + kMediaWord, media_bytes(req->idr_media) + kMediaWord, 2);
  }
  set64(media_bytes(&ifd->ifd_media), kMediaSpeed, kGigabit);
  media_bytes(&ifd->ifd_media)[kMediaBytes + 2] = 2;

  uint32_t change = 0;
  mtx_lock(&a->mtx);
  if ((ifd->ifd_status & mask) != flags) {
    // A request that clears admin-down on a port that has it set starts the controller. Other flag
    // changes only rewrite the status word.
    if ((ifd->ifd_status & EM_IFD_ADMINDOWN) && !(flags & EM_IFD_ADMINDOWN)) {
      em_init_locked(a);
      change |= kChangeOper;
    }
    change |= kChangeFlags;
    ifd->ifd_status = flags | (ifd->ifd_status & (large ? kKeepBackup : kKeep));
    // The first logical interface mirrors the device status, with bit 0 masked off.
    if (ifl_t *first = ifl_findnext(ifd, nullptr)) first->ifl_status = ifd->ifd_status & ~1u;
  }
  if (req->idr_snmp_index != 0 && req->idr_snmp_index != ifd->ifd_snmp_index) {
    ifd->ifd_snmp_index = req->idr_snmp_index;
    change |= kChangeSnmp;
  }
  // Tests the merged status, so a port that is still running is stopped as soon as admin-down is
  // in force.
  if ((ifd->ifd_status & EM_IFD_ADMINDOWN) && (ifd->ifd_flags & EM_IFD_RUNNING)) {
    em_stop(a);
    change |= kChangeOper;
  }
  mtx_unlock(&a->mtx);
  // Called without the port mutex, which em_stat and em_mfilter take themselves.
  if (change != 0) ifd_change(ifd, change);
  return 0;
}

extern "C" int em_mfilter(ifd_t *ifd, void *) {
  em_adapter *a = adapter_of(ifd);
  // Nothing to program on a stopped port; em_init_locked sets the multicast filter when it next
  // starts.
  if (!(ifd->ifd_flags & EM_IFD_RUNNING)) return 0;
  mtx_lock(&a->mtx);
  em_disable_intr(a);
  em_set_multi(a);
  // On this revision em_set_multi puts the receiver through a reset, so the receive unit has to be
  // set up again.
  if (a->hw.mac_type == em_82542_rev2_0) em_initialize_receive_unit(a);
  em_enable_intr(a);
  mtx_unlock(&a->mtx);
  return 0;
}

// Writes totals rather than increments, so it replaces whatever the receive loop or the watchdog
// added to the same counters since the last call.
extern "C" void em_update_stats_counters(struct em_adapter *adapter) {
  em_hw_stats *s = &adapter->stats;
  em_accumulate_hw_stats(&adapter->hw, s);
  uint8_t *c = adapter->ec.ed_ifd.ifd_stats;
  set64(c, IFSTAT_IPACKETS, s->gprc);
  set64(c, IFSTAT_OPACKETS, s->gptc);
  set64(c, IFSTAT_IBYTES, s->gorcl);
  set64(c, IFSTAT_OBYTES, s->gotcl);
  set64(c, kStatIMcasts, s->mprc);
  set32(c, kStatCollisions, static_cast<uint32_t>(s->colc));
  set32(c, kStatIErrors,
        adapter->dropped_pkts + static_cast<uint32_t>(s->rxerrc) + static_cast<uint32_t>(s->crcerrs) +
            static_cast<uint32_t>(s->algnerrc) + static_cast<uint32_t>(s->rlec) + static_cast<uint32_t>(s->mpc) +
            static_cast<uint32_t>(s->cexterr));
  set32(c, kStatOErrors,
        static_cast<uint32_t>(s->ecol) + static_cast<uint32_t>(s->latecol) + adapter->watchdog_events);
}

extern "C" int em_stat(ifd_t *ifd, int op, ifl_t *, int, void *) {
  em_adapter *a = adapter_of(ifd);
  mtx_lock(&a->mtx);
  em_update_stats_counters(a);
  mtx_unlock(&a->mtx);
  return op == IFOP_CLEAR ? 0 : -1;
}

// Reverses em_set_promisc: the filter bits are cleared, VLAN handling goes back to the controller,
// and em_encap stops inserting tags by hand.
extern "C" void em_disable_promisc(struct em_adapter *adapter) {
  em_hw *hw = &adapter->hw;
  em_write_reg(hw, EM_RCTL, em_read_reg(hw, EM_RCTL) & ~(EM_RCTL_UPE | EM_RCTL_MPE));
  em_enable_vlans(adapter);
  adapter->sw_vlan_insert = 0;
}

extern "C" void em_tnp_neighbor_delete(void *arg) {
  em_adapter *a = static_cast<em_adapter *>(arg);
  ifd_t *ifd = &a->ec.ed_ifd;
  if (tnp_chassis_id == 0) return;
  ifl_t *first = ifl_findnext(ifd, nullptr);
  // Tested again because the link may have come back between the scheduling and the run.
  if (first == nullptr || !(ifd->ifd_flags & EM_IFD_NOLINK)) return;
  for (iff_t *iff = first->ifl_iffs; iff != nullptr; iff = iff->iff_next) {
    if (iff->iff_af != AF_TNP) continue;
    kern_log(LOG_NOTICE, "em%d: deleting TNP neighbors\n", a->unit);
    // Raised just around the delete request and dropped again, as it is a global that other
    // callers would see.
    tnp_skip_local_addr_delete = 1;
    tnp_neighbor_ifrequest(first, iff, IFOP_DELETE);
    tnp_skip_local_addr_delete = 0;
  }
}

extern "C" uint32_t em_print_link_status(struct em_adapter *adapter) {
  ifd_t *ifd = &adapter->ec.ed_ifd;
  const bool up = (em_read_reg(&adapter->hw, EM_STATUS) & EM_STATUS_LU) != 0;
  // link_active holds the last state reported, so a repeated check of an unchanged link returns 0
  // and logs nothing.
  if (up == (adapter->link_active != 0)) return 0;
  if (up) {
    (void)em_get_speed_and_duplex(&adapter->hw, &adapter->link_speed, &adapter->link_duplex);
    kern_log(LOG_NOTICE, "em%d: Link is up %d Mbps %s\n", adapter->unit, adapter->link_speed,
             adapter->link_duplex == 2 ? "Full Duplex" : "Half Duplex");
    adapter->link_active = 1;
    adapter->smartspeed = 0;
    ifd->ifd_flags = static_cast<uint16_t>(ifd->ifd_flags & ~EM_IFD_NOLINK);
    ifd->ifd_status &= ~EM_IFD_LINKDOWN;
  } else {
    adapter->link_speed = 0;
    adapter->link_duplex = 0;
    kern_log(LOG_NOTICE, "em%d: Link is Down\n", adapter->unit);
    adapter->link_active = 0;
    ifd->ifd_flags = static_cast<uint16_t>(ifd->ifd_flags | EM_IFD_NOLINK);
    ifd->ifd_status |= EM_IFD_LINKDOWN;
  }
  // The flags and speed are already updated here even for a stopped port; only the purge and the
  // report are skipped.
  if (!(ifd->ifd_flags & EM_IFD_RUNNING)) return 0;
  if (ifd->ifd_flags & EM_IFD_NOLINK) {
    // About 10 ms: hz of 1000 gives 10 ticks. With hz below 100 the division gives 0, so 1 is
    // used.
    const int ticks = hz / 100 > 0 ? hz / 100 : 1;
    (void)callout_reset(&adapter->tnp_purge_timer, ticks, em_tnp_neighbor_delete, adapter);
  }
  return kLinkReport;
}

extern "C" void em_local_timer(void *arg) {
  auto *adapter = static_cast<em_adapter *>(arg);
  ifd_t *ifd = &adapter->ec.ed_ifd;
  mtx_lock(&adapter->mtx);
  (void)em_check_for_link(&adapter->hw);
  const uint32_t change = em_print_link_status(adapter);
  em_update_stats_counters(adapter);
  if (em_display_debug_stats && (ifd->ifd_flags & EM_IFD_RUNNING)) em_print_hw_stats(adapter);
  if (!adapter->link_active) {
    // em_smartspeed works on an int, so the stored unsigned counter goes through a local and back.
    int counter = static_cast<int>(adapter->smartspeed);
    em_smartspeed(&adapter->hw, &counter);
    adapter->smartspeed = static_cast<uint32_t>(counter);
  }
  (void)callout_reset(&adapter->timer, hz, em_local_timer, adapter);
  mtx_unlock(&adapter->mtx);
  if (change != 0) ifd_change(ifd, change);
}

extern "C" void em_watchdog(ifd_t *ifd) {
  em_adapter *a = adapter_of(ifd);
  mtx_lock(&a->mtx);
  // The transmitter is paused by flow control, so the delay is no hang. The timer is set for
  // another 5 seconds instead of resetting.
  if (em_read_reg(&a->hw, EM_STATUS) & kStatusTxOff) {
    a->timer_rec.ift_countdown = kWatchdogSeconds;
    mtx_unlock(&a->mtx);
    return;
  }
  if (em_is_mode(a, 3) || (ifd->ifd_status & (EM_IFD_LINKDOWN | EM_IFD_ADMINDOWN))) {
    mtx_unlock(&a->mtx);
    return;
  }
  if (em_check_for_link(&a->hw) == 0) printf("em%d: watchdog timeout -- resetting\n", a->unit);
  ifd->ifd_flags = static_cast<uint16_t>(ifd->ifd_flags & ~EM_IFD_RUNNING);
  a->watchdog_events++;
  uint32_t oerrors;
  // Makes the error visible at once. The next em_update_stats_counters includes watchdog_events in
  // the total it writes, so the event is not counted twice.
  memcpy(&oerrors, ifd->ifd_stats + kStatOErrors, sizeof oerrors);
  set32(ifd->ifd_stats, kStatOErrors, oerrors + 1);
  em_init_locked(a);
  mtx_unlock(&a->mtx);
}

extern "C" void em_install_callbacks(struct em_adapter *adapter) {
  ifd_t *ifd = &adapter->ec.ed_ifd;
  ifd->ifd_ops.ifdconfig = em_ifdconfig;
  ifd->ifd_ops.mfilter = em_mfilter;
  ifd->ifd_ops.stat = em_stat;
}
