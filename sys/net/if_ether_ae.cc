// What the Ethernet layer does for aggregated-Ethernet bundles: the VLANs
// of bundle units in the bundle device's VLAN tree, and for a member, the
// bundle's MAC filters copied onto the member device and the bundle's MAC
// address given to it.

#include "net/if_ether_ae.h"

#include "net/if_802filter.h"
#include "net/if_dl.h"
#include "net/if_ethersubr.h"
#include "net/if_var.h"
#include "net/if_var_req.h"
#include "net/if_vlan.h"
#include "netpfe/if_pfe.h"
#include "netpfe/if_pfe_ae.h"
#include "netrtsock/qrv_caps.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/systm.h"

namespace {

// Ties member links to aggregated-Ethernet bundles: it copies a bundle's MAC filters and address
// to a member device, manages the family record that makes a unit a member, and keeps the VLANs of
// bundle units. Family requests enter at ae_ether_iffconfig, which checks the link-level address
// before add or change reads it. An add fills the bundle name and role in the record before
// agg_link_op joins the link, and a delete leaves the bundle before the record is freed. On a
// backup engine receiving replicated state, the masks, the name handling and the accepted requests
// differ.
constexpr int kOpAdd = 1, kOpDelete = 3;
constexpr uint32_t kFlagMask = 0xE6808F06, kFlagMaskBackup = 0xE6838F0F;

// One pass over the bundle's entries that a member takes: the broadcast
// entry, the device's own addresses and the source-address entries stay
// the bundle's own.
struct copy_pass {
  ifd_t *member;
  int op;
  int limit;  // entries to take; -1: all
  // Counts entries taken, not entries visited, so the skipped ones do not use up the limit.
  int done;
  // The first failed add; deletes never set it.
  int error;
};

constexpr uint8_t kBundleOnly = I802FF_BCAST | I802FF_DEVICE | I802FF_SA;

// Walk callback: 0 goes on to the next entry, 1 ends the walk.
int copy_one(void *arg, struct i802_filter *entry) {
  auto *p = static_cast<copy_pass *>(arg);
  if (entry->if8_flags & kBundleOnly) return 0;
  // This bounds the undo pass. If the third add fails, done is 2, and the undo deletes the first
  // two eligible entries and stops at the third, which never reached the member.
  if (p->limit >= 0 && p->done >= p->limit) return 1;
  if (p->op == kOpAdd) {
    if (int e = ae_cifd_add_mac(p->member, entry->if8_bits, entry->if8_addr); e != 0) {
      p->error = e;
      return 1;
    }
  } else {
    ae_cifd_delete_mac(p->member, entry->if8_bits, entry->if8_addr);
  }
  p->done++;
  return 0;
}

}  // namespace

extern "C" {

int ae_cifd_filters(ifd_t *bundle, ifd_t *member, int op) {
  if (bundle == nullptr || member == nullptr || !ae_is_ae_ifd(bundle)) return EINVAL;
  // A bundle without a filter list has nothing to copy, and this answer comes before op is looked
  // at.
  void *filters = aeifd_of(bundle)->ae_mfilter;
  if (filters == nullptr) return 0;
  if (op != kOpAdd && op != kOpDelete) return EOPNOTSUPP;
  // The undo relies on both walks visiting the entries in one order under the same flag test, so
  // the filter list must not change between them.
  copy_pass pass = {member, op, -1, 0, 0};
  (void)i802_filter_walk(filters, copy_one, &pass);
  if (pass.error == 0) return 0;
  // Those already added leave again, in the same order.
  copy_pass undo = {member, kOpDelete, pass.done, 0, 0};
  (void)i802_filter_walk(filters, copy_one, &undo);
  return pass.error;
}

int ae_cifd_add_mac(ifd_t *member, int bits, const uint8_t *mac) {
  if (member == nullptr) return EINVAL;
  // Only an Ethernet device has a filter list (behind its record).
  const auto plen = static_cast<uint16_t>(bits);
  // A member that is not an Ethernet device gets EINVAL, which makes a running filter copy stop
  // and undo itself.
  const int error =
      (member->ifd_kflags & IFDK_DEV_802) ? ether_mac_filter_add(member, nullptr, plen, mac, nullptr) : EINVAL;
  if (error != 0) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
    // The kernel's %6D prints six bytes in hex with the separator passed after them; compilers do
    // not know this format, hence the disabled warnings.
    kern_log(4, "ae_cifd_add_mac: %s: err=%d, plen=%d, macaddr=%6D\n", member->ifd_name, error, bits, mac, ":");
#pragma GCC diagnostic pop
  }
  return error;
}

void ae_cifd_delete_mac(ifd_t *member, int bits, const uint8_t *mac) {
  if (member == nullptr || !(member->ifd_kflags & IFDK_DEV_802)) return;
  (void)ether_mac_filter_remove(member, nullptr, static_cast<uint16_t>(bits), mac, ETHER_MF_TELL_EITHER);
}

uint8_t *ether_ifd_drv_state(ifd_t *ifd) {
  // A forwarding-engine port's Ethernet driver keeps it as the first
  // driver-private record of the port's forwarding-side context; the
  // board's own ports have no such context, and a bundle's record is the
  // bundle's.
  if (ifd == nullptr || ifd->ifd_pfe == nullptr || ae_is_ae_ifd(ifd)) return nullptr;
  return static_cast<uint8_t *>(ifd->ifd_pfe->drv_state);
}

// Sends the member's own driver a device request carrying the bundle's address. A missing bundle,
// member or handler is no error and answers 0.
int ae_update_cifd_macaddr(ifd_t *bundle, ifd_t *member) {
  if (bundle == nullptr || member == nullptr || member->ifd_ops.ifdconfig == nullptr) return 0;
  // A link-level address of 18 bytes: family 18, link type 6 (Ethernet), no name, and a 6-byte
  // address from offset 12 to the end.
  uint8_t sdl[18] = {18, 18, 0, 0, 0, 0, 0, 0, 6, 0, 6, 0};
  unsigned alen = 0;
  // Entry 1 is preferred, and entry 0 serves when entry 1 has no 6-byte address.
  const uint8_t *mac = sdl_addr_bytes(bundle->ifd_addrs[1], &alen);
  if (mac == nullptr || alen != 6) mac = sdl_addr_bytes(bundle->ifd_addrs[0], &alen);
  if (mac != nullptr && alen == 6) memcpy(sdl + SDL_DATA, mac, 6);
  struct ifdconfig_req req = {};
  req.idr_addr1 = reinterpret_cast<struct sockaddr *>(sdl);
  req.idr_addr3 = member->ifd_addrs[2];
  // The request carries flags as well, so the member's present ones are passed back; a zero status
  // would ask for them to be cleared. The address lies on this stack frame, so a driver that wants
  // it later has to copy it.
  req.idr_status = member->ifd_status & (qrv_backup_replicated() ? kFlagMaskBackup : kFlagMask);
  req.idr_index = member->ifd_index;
  return member->ifd_ops.ifdconfig(member, 2, &req);
}

}  // extern "C"

// ---- the aggregated-Ethernet family of a member unit ----

#include "net/if_agg_tree.h"
#include "net/if_dev.h"
#include "net/if_ether.h"
#include "net/if_family.h"
#include "net/if_local.h"
#include "net/if_pointchange.h"
#include "net/if_tree.h"
#include "net/if_var_calls.h"
#include "netpfe/if_pfe_agg.h"
#include "netpfe/pfe_platform.h"
#include "netpfe/rt_pfe_agg.h"
#include "netpfe/rt_pfe_cont.h"
#include "sys/malloc.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

constexpr uint8_t kAeFamily = 45;
constexpr uint8_t kSdlTypeAe = 0xA1;  // IEEE 802.3ad link aggregation
constexpr unsigned kSdlType = 8;
constexpr unsigned kMinRecord = 88;
// The attribute block covers bytes 28 to 99 of the address, so a record of the minimum length does
// not hold all of it.
constexpr unsigned kAttrOff = 28, kAttrLen = 72;
constexpr uint16_t kPortTypeNoUntagged = 24;
// The first two masks are complements and split the low flag word between request and old value;
// the third does so for the high word together with its own complement.
constexpr uint32_t kChangeFlags = 0x29FFF93F, kKeptFlags = 0xD60006C0, kChangeFlags2 = 0x3641FE;

const char *dev_name(const ifl_t *ifl) { return ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : ""; }
int unit_of(const ifl_t *ifl) { return static_cast<int>(ifl->ifl_subunit); }
bool backup() { return qrv_backup_replicated(); }

// Whether the master marked the member the active link of its bundle
// under link protection: the replicated family request's object {5, 15}
// is non-zero, as the master's member-family information gives it
// (ae_ether_iffinfo).
bool replicated_link_mark() {
  return if_replicated_obj_value(RTCB_TYPE_IFF, AE_IFF_OBJ_KIND, AE_IFF_OBJ_ACTIVE) != 0;
}

// The global use_agg_nh selects which next-hop code hears of the change. A family may have no
// bundle, so NULL is accepted and nothing is reported.
void report_membership(ifl_t *bundle) {
  if (bundle == nullptr) return;
  if (use_agg_nh)
    rt_pfe_nh_agg_report_membership_change(bundle);
  else
    rt_pfe_nh_cont_report_membership_change(bundle);
}

// An attached family must be detached before this, or its unit would keep a pointer to freed
// memory.
void family_free(iff_t *iff) {
  iff_free_filter(iff);
  free(iff, M_IFFAMILY);
}

// A unit without a VLAN record counts as untagged, just like one whose record has zero tags.
bool untagged(const ifl_t *ifl) {
  const struct ether_vlan_rec *v = ether_ifl_vlan(ifl);
  return v == nullptr || v->evr_ntags == 0;
}

// Builds the record in an order that keeps failure simple: checks first, then the filters, then
// the attach, and only then the link operation. Errors before the attach need just a free, later
// ones a detach first.
int family_add(ifl_t *ifl, const uint8_t *sdl, struct iffconfig_req *req, iff_t **out, struct iff_filter *filter) {
  if (ifl->ifl_dev != nullptr && ifl->ifl_dev->ifd_porttype == kPortTypeNoUntagged && untagged(ifl)) {
    kern_log(LOG_ERR, "%s.%d: Untagged Link Aggregation not supported on interface\n", dev_name(ifl), unit_of(ifl));
    return EOPNOTSUPP;
  }
  // Behind the address's own name bytes come the bundle name in a fixed field, one byte for its
  // length and one for the member's role.
  const uint8_t *name = sdl + SDL_DATA + sdl[SDL_NLEN];
  // The 2 covers the length and role bytes, so with an empty device name the record must reach 12
  // + AGG_BUNDLE_NAMELEN + 2 bytes.
  const unsigned rec_end = SDL_DATA + sdl[SDL_NLEN] + AGG_BUNDLE_NAMELEN + 2;
  if (rec_end > sdl[0]) return EINVAL;
  if (name[AGG_BUNDLE_NAMELEN] >= AGG_BUNDLE_NAMELEN + 1) return EINVAL;
  // A member unit carries no other family, so one of any kind already present refuses the add.
  if (ifl->ifl_iffs != nullptr) {
    kern_log(LOG_WARNING, "ae_ether_iffconfig: %s.%d already has family %d configured!", dev_name(ifl), unit_of(ifl),
             ifl->ifl_iffs->iff_af);
    return EINVAL;
  }
  auto *iff = static_cast<iff_t *>(malloc(sizeof(iff_t), M_IFFAMILY, M_NOWAIT | M_ZERO));
  if (iff == nullptr) return ENOMEM;
  iff->iff_procs = &ae_ether_procs;
  iff->iff_af = kAeFamily;
  iff->iff_mtu = req->ifr_mtu;
  // The request's two 32-bit words become one 64-bit value, the second word in the upper half.
  iff->iff_flags = static_cast<uint64_t>(req->ifr_flags[0]) | static_cast<uint64_t>(req->ifr_flags[1]) << 32;
  bool changed = false;
  if (filter != nullptr)
    if (int e = iff_copy_filter(iff, filter, &changed); e != 0) {
      family_free(iff);
      return e;
    }
  if (int e = iff_attach(ifl, iff); e != 0) {
    family_free(iff);
    return e;
  }
  memcpy(iff->iff_agg.name, name, AGG_BUNDLE_NAMELEN);
  iff->iff_agg.name_len = name[AGG_BUNDLE_NAMELEN];
  iff->iff_agg.role = name[AGG_BUNDLE_NAMELEN + 1];
  // The whole address is kept with the family, because ae_ether_member_lacp reads the link's
  // attributes from it later.
  auto *copy = static_cast<uint8_t *>(malloc(sdl[0], M_IFFAMILY, M_NOWAIT));
  if (copy == nullptr) {
    iff_detach(iff);
    family_free(iff);
    return ENOMEM;
  }
  memcpy(copy, sdl, sdl[0]);
  iff->iff_data = copy;
  if (backup()) {
    // A backup keys the member under the name it holds; the kept copy's
    // length byte says whether the bundle's next hops are the aggregate's.
    iff->iff_agg.name_len = static_cast<uint8_t>(strnlen(iff->iff_agg.name, AGG_BUNDLE_NAMELEN));
    // The bundle may not exist yet on a backup. That is only logged, and the global setting then
    // stands in for what the bundle itself would have answered.
    ifl_t *bundle = ifunit(iff->iff_agg.name, iff->iff_agg.name_len);
    bool agg_nh = false;
    if (bundle != nullptr) {
      agg_nh = if_pfe_nh_agg_nh_supported(bundle) != 0;
    } else {
      kern_log(LOG_WARNING, "ae_ether_iffconfig: %.*s not found!", static_cast<int>(iff->iff_agg.name_len),
               iff->iff_agg.name);
      agg_nh = use_agg_nh != 0;
    }
    // Zero marks aggregate next hops, otherwise the byte is the name's length: a five-character
    // name leaves 0 or 5 here.
    copy[SDL_DATA + copy[SDL_NLEN] + AGG_BUNDLE_NAMELEN] = agg_nh ? 0 : iff->iff_agg.name_len;
    ifd_t *bdev = bundle != nullptr ? bundle->ifl_dev : nullptr;
    // Role 1 makes the primary link the active one and role 2 the backup link; any other role
    // leaves the bundle's state as it is.
    if (replicated_link_mark() && ae_is_ae_ifd(bdev) && (iff->iff_agg.role == 1 || iff->iff_agg.role == 2))
      aeifd_of(bdev)->ae_lp_state =
          iff->iff_agg.role == 1 ? LINK_PROT_STATE_PRIMARY_ACTIVE : LINK_PROT_STATE_BACKUP_ACTIVE;
  }
  const int e = agg_link_op(ifl, 1, 0);
  // ENXIO does not undo the add: the family stays attached even though the link operation did not
  // go through.
  if (e != 0 && e != ENXIO) {
    iff_detach(iff);
    family_free(iff);
    return e;
  }
  lsi_capable_iff(1, iff);
  report_membership(iff->iff_agg.bundle);
  *out = iff;
  return 0;
}

int family_delete(ifl_t *ifl) {
  iff_t *iff = ifl->ifl_iffs;
  // The caller must know that the unit is a member; a unit with no family, or with a different
  // one, stops the system.
  if (iff == nullptr || iff->iff_procs != &ae_ether_procs) {
    kern_log(LOG_WARNING, "Link %s.%d is not an aggregated link", dev_name(ifl), unit_of(ifl));
    panic("link IFL not an aggregated link in family delete");
  }
  // Read now because the record is freed before the report. The report comes last, so that it is
  // made once the member has left.
  ifl_t *bundle = iff->iff_agg.bundle;
  lsi_capable_iff(3, iff);
  (void)agg_link_op(ifl, 3, 0);
  iff_detach(iff);
  family_free(iff);
  report_membership(bundle);
  return 0;
}

int family_change(ifl_t *ifl, iff_t *iff, struct iffconfig_req *req) {
  // Only a backup accepts a change; elsewhere the request is refused and nothing is touched.
  if (!backup() || iff == nullptr) return EINVAL;
  // Bits outside the change masks survive. A low word of 0x40000001 with a requested 0x2 becomes
  // 0x40000002: the top bit is kept and the low bits follow the request.
  const uint64_t kept = iff->iff_flags & (kKeptFlags | static_cast<uint64_t>(~kChangeFlags2 & 0xffffffffu) << 32);
  iff->iff_flags = kept | (req->ifr_flags[0] & kChangeFlags) |
                   static_cast<uint64_t>(req->ifr_flags[1] & kChangeFlags2) << 32;
  if (!replicated_link_mark()) return 0;
  ifd_t *member = ifl->ifl_dev;
  ifd_t *bundle = member != nullptr ? member->ifd_bundle : nullptr;
  struct ae_child *entry = ae_is_ae_ifd(bundle) ? ae_child_of(bundle, member) : nullptr;
  // A member without an entry in its bundle is no error; the new flags stand and no link is made
  // active.
  if (entry == nullptr) return 0;
  ae_make_link_active(bundle, entry);
  if (use_agg_nh) (void)rt_pfe_nh_agg_add_ifl_backup(nullptr, ifl);
  return 0;
}

}  // namespace

extern "C" {

// The table is empty, but its address identifies the family: delete and the LACP query compare
// iff_procs with it.
const struct iff_procs ae_ether_procs = {};

int ae_ether_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                       struct iff_filter *filter) {
  const uint8_t *sdl = nullptr;
  // A delete on a backup may come without an address, and family_delete does not use one. All
  // other requests must bring one of the right type and length.
  if (!(op == 3 && backup())) {
    if (req == nullptr || req->ifr_addr == nullptr) return EINVAL;
    sdl = reinterpret_cast<const uint8_t *>(req->ifr_addr);
    if (sdl[kSdlType] != kSdlTypeAe) {
      kern_log(LOG_WARNING, "%s: sdl type %d is invalid", dev_name(ifl), sdl[kSdlType]);
      return EINVAL;
    }
    if (sdl[0] < kMinRecord) {
      kern_log(LOG_WARNING, "%s: sdl address length %d is invalid", dev_name(ifl), sdl[0]);
      return EINVAL;
    }
  }
  switch (op) {
    case 1: return family_add(ifl, sdl, req, out, filter);
    // Without a family from the caller, the unit's first one is changed.
    case 2: return family_change(ifl, iff != nullptr ? iff : ifl->ifl_iffs, req);
    case 3: return family_delete(ifl);
    default: return EINVAL;
  }
}

// Answers ENOENT for a family of another kind, or one that has no kept address, and leaves *out
// untouched then.
int ae_ether_member_lacp(const iff_t *iff, struct ae_member_lacp *out) {
  if (iff == nullptr || iff->iff_procs != &ae_ether_procs || iff->iff_data == nullptr) return ENOENT;
  const auto *copy = static_cast<const uint8_t *>(iff->iff_data);
  // The attributes begin with the actor port, its priority and the key;
  // a record too short for them names none.
  if (copy[0] < kAttrOff + 6) return ENOENT;
  // Port, priority and key lie at bytes 28, 30 and 32, which is why 34 bytes are enough. They are
  // copied in the byte order of the record, without conversion.
  memcpy(&out->port, copy + kAttrOff, 2);
  memcpy(&out->prio, copy + kAttrOff + 2, 2);
  memcpy(&out->key, copy + kAttrOff + 4, 2);
  static_assert(kAttrOff + kAttrLen == 100);
  return 0;
}

}  // extern "C"

// ---- the VLANs of bundle units ----

extern "C" {

// A false answer leaves *out unwritten.
bool ether_iflconfig_req_vlan(const struct iflconfig_req *req, struct ether_vlan_rec *out) {
  struct vlan_spec s;
  if (req == nullptr || !ether_vlan_spec_of(req->ilr_addr, &s)) return false;
  ether_vlan_rec_of(&s, out);
  return true;
}

namespace {

// Makes the record from the address the unit holds now, not from the request. The caller owns the
// result, and *copy is set only on success.
int keep_copy(ifl_t *ifl, struct ether_vlan_rec **copy) {
  struct vlan_spec s;
  if (!ether_vlan_spec_of(ifl->ifl_addr, &s)) return EINVAL;
  auto *c = static_cast<struct ether_vlan_rec *>(malloc(sizeof(struct ether_vlan_rec), M_IFLOGICAL, M_NOWAIT));
  if (c == nullptr) return ENOMEM;
  ether_vlan_rec_of(&s, c);
  *copy = c;
  return 0;
}

// The inner identifier goes in the upper half and the outer in the lower: 100 outer and 200 inner
// give 0xC80064. A single tag puts ETHER_VLAN_NOINNER in the upper half, so it cannot be mistaken
// for an untagged unit's key, whose upper half is 0.
uint32_t key_of(const struct ether_vlan_rec *v) {
  if (v->evr_ntags == 0) return v->evr_vid;
  const uint32_t inner = v->evr_ntags == 2 ? v->evr_vid2 : ETHER_VLAN_NOINNER;
  return inner << 16 | v->evr_vid;
}

}  // namespace

int ether_ae_vid_add(ifl_t *ifl, struct iflconfig_req *req, struct ether_vlan_rec **copy) {
  if (int e = ether_vid_add(ifl, req->ilr_addr, req); e != 0) return e;
  if (int e = keep_copy(ifl, copy); e != 0) {
    // Without its copy the VLAN is taken out again. It leaves the tree before its address is
    // freed, and the unit's pointer is cleared so that it does not dangle.
    struct sockaddr *addr = ifl->ifl_addr;
    ether_vid_delete(ifl, addr);
    free(addr, M_RNODE);
    ifl->ifl_addr = nullptr;
    return e;
  }
  return 0;
}

int ether_ae_vid_change(ifl_t *ifl, struct iflconfig_req *req, struct ether_vlan_rec **copy) {
  // A unit that has no VLAN address yet has nothing to change, so the request becomes an add.
  if (ifl->ifl_addr == nullptr) return ether_ae_vid_add(ifl, req, copy);
  if (int e = ether_vid_change(ifl, req->ilr_addr, req); e != 0) return e;
  // This is a newly allocated record; one the caller got earlier is not freed here and remains the
  // caller's.
  return keep_copy(ifl, copy);
}

void ether_ae_vid_delete(ifl_t *ifl, const struct ether_vlan_rec *vlan) {
  struct vlan_node *n = ether_vlan_lookup(ifl->ifl_dev, key_of(vlan));
  // The key may meanwhile belong to another unit, whose VLAN must stay, so only a node of this
  // unit is removed.
  if (n == nullptr || n->vn_ifl != ifl) return;
  // Taken from the node before the delete, after which the node may no longer be read.
  struct sockaddr *addr = n->vn_addr;
  ether_vid_delete(ifl, addr);
  // After a change the unit may already hold a newer address, so its pointer is cleared only if it
  // is the one freed next.
  if (ifl->ifl_addr == addr) ifl->ifl_addr = nullptr;
  free(addr, M_RNODE);
}

}  // extern "C"
