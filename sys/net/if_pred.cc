// Predicates on devices, units and next hops, and the redundancy state of
// units with a standby partner.

#include "net/if_pred.h"

#include "net/if_local.h"
#include "net/if_tree.h"
#include "net/if_unnumbered.h"
#include "net/if_unit.h"
#include "net/if_var_calls.h"
#include "net/route.h"
#include "netrtsock/rts_rtlisteners.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

// Answers questions about devices, units and next hops, and keeps the standby state and wait timer
// of units with a partner. Port-type tests read the type from the unit's device and compare it
// with fixed sets; next-hop tests first reach the device through nh_device. Redundancy state hangs
// off the unit, and a unit without it counts as active. The device lookups follow tunnel records
// and fall back to the unit's own device when a record leads nowhere.
enum : uint16_t {
  kPortAggEther = 29,
  kPortAggSonet = 30,
  kPortServices = 37,
  kPortPseudoA = 67,
  kPortPseudoB = 68,
  kPortAggOther = 79,
  kPortIrb = 80,
  kPortAggEther2 = 104,
  kPortTunnel = 107,
  kPortContainer = 108,
};
constexpr uint8_t kDialerClass = 27;
constexpr uint8_t kDialerPoolClass = 20;
constexpr int kResolveNh = 7;

template <size_t N>
bool one_of(uint16_t v, const uint16_t (&set)[N]) {
  for (uint16_t s : set)
    if (s == v) return true;
  return false;
}

// The port type of a unit's device; 0 (no such test is true) without one.
uint16_t porttype(const ifl_t *ifl) {
  return ifl != nullptr && ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_porttype : 0;
}
bool has_dev(const ifl_t *ifl) { return ifl != nullptr && ifl->ifl_dev != nullptr; }

constexpr uint16_t kAggregate[] = {kPortAggEther, kPortAggSonet, kPortAggOther, kPortAggEther2,
                                   kPortContainer};
constexpr uint16_t kSpansEngines[] = {kPortAggEther, kPortServices, kPortIrb, kPortAggEther2};
// Types 67 and 68 are not in this set, so is_pseudo_ifl and the next-hop test below give different
// answers for them.
constexpr uint16_t kPseudoDevices[] = {29, 30, 37, 80, 97, 104, 106, 107, 108, 116, 79};

bool container_porttype(uint16_t t) {
  // Type 108 is a container regardless; 29 and 104 are containers only while use_agg_nh is 0, so
  // the answer for them follows that setting.
  return t == kPortContainer || (use_agg_nh == 0 && (t == kPortAggEther || t == kPortAggEther2));
}

// A non-null device implies that *out_ifl is set too. The reverse does not hold: a unit without a
// device gives NULL with *out_ifl filled, so callers test the returned device.
ifd_t *nh_device(const void *nh, ifl_t **out_ifl) {
  *out_ifl = nullptr;
  if (nh == nullptr) return nullptr;
  iff_t *iff = rnh_iff_of(nh);
  if (iff == nullptr || iff->iff_ifl == nullptr) return nullptr;
  *out_ifl = iff->iff_ifl;
  return iff->iff_ifl->ifl_dev;
}

// Reads through ifl without a check, so callers must pass a unit.
struct ifl_redundancy *state_of(const ifl_t *ifl) {
  return static_cast<struct ifl_redundancy *>(ifl->ifl_redundancy);
}

}  // namespace

extern "C" {

// ---- Redundancy ----

int ifl_alloc_redundancy_state(ifl_t *ifl) {
  // A repeated call keeps the existing state, with its partner and any pending timer.
  if (ifl->ifl_redundancy != nullptr) return 0;
  // Zeroed memory is a valid start: no partner name, a state other than standby, and a NULL
  // callout meaning no timer.
  ifl->ifl_redundancy = malloc(sizeof(struct ifl_redundancy), M_IFLOGICAL, M_WAITOK | M_ZERO);
  return ifl->ifl_redundancy != nullptr ? 0 : ENOMEM;
}

void ifl_free_redundancy_state(ifl_t *ifl) {
  if (ifl->ifl_redundancy == nullptr) return;
  // The timer goes first: its handle lives in the block freed next, and could not be used to
  // cancel it afterwards.
  ifl_redundancy_stop_active_wait_timer(ifl);
  free(ifl->ifl_redundancy, M_IFLOGICAL);
  ifl->ifl_redundancy = nullptr;
}

// The partner is looked up by name and unit number on each call, so the result is NULL while its
// device or unit does not exist.
ifl_t *ifl_get_redundant_ifl(ifl_t *ifl) {
  struct ifl_redundancy *st = ifl != nullptr ? state_of(ifl) : nullptr;
  if (st == nullptr || st->ifr_partner[0] == '\0') return nullptr;
  ifd_t *ifd = ifd_find(st->ifr_partner, strnlen(st->ifr_partner, IFD_NAMELEN));
  return ifd != nullptr ? ifl_find(ifd, st->ifr_partner_unit) : nullptr;
}

bool ifl_redundancy_is_active(ifl_t *ifl) {
  struct ifl_redundancy *st = state_of(ifl);
  return st == nullptr || st->ifr_state != IFL_REDUNDANCY_STANDBY;
}

// An active partner gives 2 whatever status is stored. A partner that has no redundancy state of
// its own counts as active, so it gives 2 as well.
uint32_t ifl_redundancy_get_working_status(ifl_t *ifl) {
  struct ifl_redundancy *st = state_of(ifl);
  if (st == nullptr) return 0;
  ifl_t *partner = ifl_get_redundant_ifl(ifl);
  if (partner != nullptr && ifl_redundancy_is_active(partner)) return 2;
  return st->ifr_working_status;
}

void ifl_redundancy_start_active_wait_timer(ifl_t *ifl) {
  struct ifl_redundancy *st = state_of(ifl);
  // The wait makes sense only for a standby unit whose partner cannot be found, and it is not
  // started on a backup engine.
  if (if_re_is_backup() || st == nullptr || ifl_redundancy_is_active(ifl) ||
      ifl_get_redundant_ifl(ifl) != nullptr)
    return;
  // The delay is in ticks: with hz at 100, 10 seconds are 1000 ticks. The handle is kept so that
  // the stop call can cancel the timer.
  st->ifr_wait_timer =
      timeout(if_pfe_ifl_redundancy_active_timeout, ifl, IFL_REDUNDANCY_WAIT_SECS * hz);
}

void ifl_redundancy_stop_active_wait_timer(ifl_t *ifl) {
  struct ifl_redundancy *st = state_of(ifl);
  if (st == nullptr || st->ifr_wait_timer.callout == nullptr) return;
  // Function and argument must be the same pair that was given to timeout, or the entry would not
  // match.
  untimeout(if_pfe_ifl_redundancy_active_timeout, ifl, st->ifr_wait_timer);
  st->ifr_wait_timer.callout = nullptr;
}

// ---- Port types ----

bool is_aggregate_ifl(const ifl_t *ifl) { return has_dev(ifl) && one_of(porttype(ifl), kAggregate); }

bool is_aggregate_ether_ifl(const ifl_t *ifl) {
  uint16_t t = porttype(ifl);
  // The container test adds type 108. Type 30 is an aggregate for is_aggregate_ifl but not here.
  return has_dev(ifl) && (t == kPortAggEther || t == kPortAggEther2 || is_container_ifl(ifl));
}

bool is_container_ifl(const ifl_t *ifl) { return has_dev(ifl) && container_porttype(porttype(ifl)); }

bool is_container_ifd(const ifd_t *ifd) {
  return ifd != nullptr && container_porttype(ifd->ifd_porttype);
}

// Family 45 drops out only when use_agg_nh is exactly 1, whereas container_porttype tests for 0.
bool iff_af_is_container_link(unsigned af) { return af == 59 || (af == 45 && use_agg_nh != 1); }

bool is_pseudo_ifl(const ifl_t *ifl) {
  uint16_t t = porttype(ifl);
  return has_dev(ifl) && (t == kPortPseudoA || t == kPortPseudoB);
}

bool ifl_can_span_fes(const ifl_t *ifl) {
  return has_dev(ifl) && one_of(porttype(ifl), kSpansEngines);
}

bool rnh_net_is_device_from_nh_pseudo(const void *nh) {
  ifl_t *ifl;
  ifd_t *ifd = nh_device(nh, &ifl);
  return ifd != nullptr && one_of(ifd->ifd_porttype, kPseudoDevices);
}

bool is_internal_link(const ifd_t *ifd) {
  if (ifd == nullptr) return false;
  uint16_t i = ifd->ifd_index;
  return i == 2 || i == 3 || i == 7 || i == 8;
}

bool ifl_is_dialer(const ifl_t *ifl) {
  if (!has_dev(ifl)) return false;
  uint8_t cls = ifl->ifl_dev->ifd_media.ifm_class;
  // Class 27 is enough by itself; class 20 also needs a dialer pool, and the pool is asked about
  // only for that class.
  return cls == kDialerClass || (cls == kDialerPoolClass && ifl_has_dialer_pool(ifl));
}

// This and the next two tests read one field, so at most one of them holds for a device.
bool ifd_is_unidirectional_parent(const ifd_t *ifd) {
  return ifd != nullptr && ifd->ifd_media.ifm_unidir == 1;
}
bool ifd_is_unidirectional_tx(const ifd_t *ifd) {
  return ifd != nullptr && ifd->ifd_media.ifm_unidir == 2;
}
bool ifd_is_unidirectional_rx(const ifd_t *ifd) {
  return ifd != nullptr && ifd->ifd_media.ifm_unidir == 3;
}

bool is_irb_l2_intf_aggregate_ifl(const void *nh) {
  ifl_t *ifl;
  ifd_t *ifd = nh_device(nh, &ifl);
  if (ifd == nullptr || ifd->ifd_porttype != kPortIrb) return false;
  // The next hop's own device is the routing-and-bridging one, so the aggregate test has to be
  // made on the layer-2 unit it records; index 0 means there is none.
  uint32_t l2 = rnh_l2_ifl_index(nh);
  if (l2 == 0) return false;
  ifl_t *l2ifl = ifl_lookup_index(l2);
  return l2ifl != nullptr && is_aggregate_ether_ifl(l2ifl);
}

// ---- Underlying devices ----

ifd_t *ifl_get_l2ifd(ifl_t *ifl) {
  if (ifl == nullptr) return nullptr;
  // May be NULL, but then the port type is 0, neither branch below is entered, and the log calls
  // never read a name through it.
  ifd_t *own = ifl->ifl_dev;
  uint16_t t = porttype(ifl);
  if (t == kPortTunnel) {
    uint32_t index = 0, gen = 0;
    bool recorded = if_tunnel_underlying_ifl(ifl, &index, &gen);
    ifl_t *under = recorded ? ifl_lookup_index(index) : nullptr;
    // An index can be reused by a later unit, so the generation must match too. If index 12 was
    // recorded with generation 3 and unit 12 now has generation 4, the record is stale and the
    // unit's own device is returned.
    if (under != nullptr && under->ifl_gennum == gen) return under->ifl_dev;
    kern_log(LOG_DEBUG, "%s: invalid underlying interface (%d) for ifl %s.%d.\n", "ifl_get_l2ifd",
             static_cast<int>(index), own->ifd_name, static_cast<int>(ifl->ifl_subunit));
    return own;
  }
  if (t == kPortPseudoA) {
    // A unit without a recorded name quietly gets its own device; a name that finds no device is
    // logged first.
    if (const char *name = if_tunnel_ifd_name(ifl)) {
      if (ifd_t *d = ifd_find(name, strnlen(name, IFD_NAMELEN))) return d;
      kern_log(LOG_DEBUG, "%s: invalid underlying interface (%s) for ifl %s.%d.\n",
               "ifl_get_l2ifd", name, own->ifd_name, static_cast<int>(ifl->ifl_subunit));
    }
  }
  return own;
}

ifd_t *ifl_get_phy_ifd(ifl_t *ifl) {
  if (!has_dev(ifl)) return nullptr;
  if (ifl->ifl_dev->ifd_owner != nullptr) {
    // Without a token unit the search goes on as for an ordinary unit.
    if (ifl_t *token = sul_tunnel_token_ifl(ifl)) return token->ifl_dev;
  }
  return ifl_get_l2ifd(ifl);
}

// ---- Next hops ----

uint8_t rnh_net_get_slot_from_nh(const void *nh) {
  ifl_t *ifl;
  ifd_t *ifd = nh_device(nh, &ifl);
  if (ifd == nullptr) return IFD_NO_SLOT;
  // Tested before the port type, so a type 7 next hop on unit index 0 gets slot 0 even if its
  // device has port type 0.
  if (rnh_type_of(nh) == kResolveNh && ifl->ifl_index == 0) return 0;
  return ifd->ifd_porttype != 0 ? ifd->ifd_media.ifm_fpc_slot : IFD_NO_SLOT;
}

bool if_nh_is_pfe(const void *nh) {
  // A device without a slot still passes if it is in the pseudo set. A NULL next hop has neither
  // and leaves here, before its type is read.
  if (rnh_net_get_slot_from_nh(nh) == IFD_NO_SLOT && !rnh_net_is_device_from_nh_pseudo(nh))
    return false;
  int type = rnh_type_of(nh);
  if (type >= 8 && type <= 14) return false;
  return !rnh_is_indr_multirt(static_cast<const struct rnh *>(nh));
}

// ---- Devices and families ----

uint32_t ifd_canset_flags_get(const ifd_t *ifd) {
  // The replica mask holds every bit of the other one plus 0x00030009. It applies on a backup
  // engine and for an owned device that this engine does not own.
  if (if_re_is_backup() || (ifd->ifd_owner != nullptr && !sul_is_ifd_owner(ifd)))
    return IFD_CANSET_FLAGS_REPLICA;
  return IFD_CANSET_FLAGS;
}

void *ifd_i802_filter_list(ifd_t *ifd, ifl_t *ifl) {
  if (ifd->ifd_porttype == kPortIrb) return irb_ifl_802_filters(ifl);
  if (ifd->ifd_kflags & IFDK_OWN_802) return ifl->ifl_802_filters;
  // Device kinds with 802 filters keep the device's list right after the
  // generic record.
  void *list;
  // Copied as bytes because the pointer lies past the end of ifd_t and is not a member of it. The
  // caller must pass a device kind that has this field.
  memcpy(&list, reinterpret_cast<const char *>(ifd) + sizeof(ifd_t), sizeof list);
  return list;
}

ifa_t *iff_primary_addr(iff_t *iff) {
  if (iff == nullptr) return nullptr;
  if (!(iff->iff_flags & IFFF_UNNUMBERED)) return iff->iff_primary;
  unsigned af = iff->iff_af;
  // Keeps the index into iftable within the families 1 to 61.
  if (af < 1 || af > 61) return nullptr;
  uint32_t donor = iff_unnum_of(iff)->iffu_donor;
  iff_t *d = static_cast<iff_t *>(itable32_lookup(iftable[af], &donor));
  // Only one step is followed: the donor's primary address is taken as it is, even if the donor is
  // itself unnumbered.
  return d != nullptr ? d->iff_primary : nullptr;
}

// ---- Packets on an unexpected family ----

namespace {
// Key lengths in bits of the families whose mismatches are reported.
uint16_t mismatch_key_bits(unsigned af) {
  // A result of 0 means the family is not reported. The lengths in use take 13 and 32 bytes, so
  // both fit the 44-byte key buffer; a longer one would need that buffer checked.
  switch (af) {
    case 2: return 104;
    case 28: return 256;
    default: return 0;
  }
}
constexpr unsigned kMismatchKeyBytes = 44;
}  // namespace

void if_mismatch_notify(int af, struct mbuf *m) {
  // With no listeners the work ends here, before any table lookup.
  if (rts_ifmmlisteners == 0 || m == nullptr) return;
  if (af < 1 || af > 61) return;
  uint32_t index = m->m_pkthdr.rcvif;
  auto *iff = static_cast<iff_t *>(itable32_lookup(iftable[af], &index));
  if (iff == nullptr) return;
  auto *rtb = static_cast<struct rtb *>(rt_ift_lookup(&rt_table_list[af], iff->iff_rtb_id));
  uint16_t bits = mismatch_key_bits(static_cast<unsigned>(af));
  if (rtb == nullptr || bits == 0 || rtb->rtb_procs == nullptr || rtb->rtb_procs->rp_getprefix == nullptr)
    return;
  // Zeroed so that bytes the prefix routine leaves alone do not carry old stack contents into the
  // report.
  uint8_t key[kMismatchKeyBytes] = {};
  if (rtb->rtb_procs->rp_getprefix(rtb, m, bits, key) == 0) rts_ifmmreport(af, index, bits, key);
}

}  // extern "C"
