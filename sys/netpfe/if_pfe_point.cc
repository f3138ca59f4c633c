// Point changes of forwarding-engine devices, units and families: the
// point-change operations of the link layers and drivers walk a request in
// the interface layer's fixed order and hand each element to the
// interface layer's generic handlers or to the few forwarding-side ones,
// then report one accumulated change. Also the APS TLV of SONET ports,
// which turns a remote request to disable a port into the port's disable
// flag, for the port and, on channelised ports, for its channels.

#include "netpfe/if_pfe_tlv.h"

#include "idl/rts_idl.h"
#include "net/if_dev.h"
#include "net/if_family.h"
#include "net/if_link_tlv_calls.h"
#include "net/if_pointchange.h"
#include "net/if_pointchange_walk.h"
#include "net/if_tree.h"
#include "net/if_unit.h"
#include "netpfe/if_pfe.h"
#include "platform/qrv_syscaps.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

// Three level structures plug their flag, TLV, item and completion hooks into the shared walk;
// each step adds to one mask, and done() reports it once if it is not zero. The APS part compares
// the request in a TLV with the port's IFDS_APS_DISABLE bit, spreads the new state over the
// related ifds, and then offers the TLV to the driver. Setting and checking the flag use the same
// channel tests on port type and name, so a change to those tests affects both which ifds are
// written and which one is read.
constexpr uint8_t kLinkController = 38;
constexpr uint32_t kIflFlagCopied = 0x8;
constexpr uint32_t kApsLen = 8;
constexpr uint8_t kApsReqDisable = 0x80;

// Copies bytes because a TLV may start at an odd address; the value is taken in host byte order.
uint16_t ld16(const uint8_t *p) {
  uint16_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

struct unit_level : if_pointchange_unit {
  static constexpr uint32_t kFlagBits = 0x1;
  int flag(uint64_t f, uint32_t *mask) {
    // Takes just this bit from the request and leaves the mask alone, so a change of it alone
    // causes no ifl_change in done().
    if (f == kIflFlagCopied) {
      ifl->ifl_status = (ifl->ifl_status & ~kIflFlagCopied) | (req->ilr_status & kIflFlagCopied);
      return 0;
    }
    return if_pointchange_unit::flag(f, mask);
  }
  int tlv(uint32_t type, const uint8_t *t, uint32_t *mask) {
    return if_pfe_iflpointchange_tlv(t, type, ifd, ifl, req, nullptr, mask);
  }
  const ifd_t *walk_ifd() const { return ifd; }
  int items(uint32_t *mask) {
    return each_item([&](const struct rts_msg_info *i) {
      return if_pfe_iflpointchange_tlv(nullptr, i->type & IFINFO_TYPE_MASK, ifd, ifl, req, i, mask);
    });
  }
  void done(uint32_t mask) {
    if (mask != 0) ifl_change(ifl, mask);
  }
};

struct family_level : if_pointchange_family {
  static constexpr uint32_t kFlagBits = 0x1;
  int tlv(uint32_t type, const uint8_t *t, uint32_t *mask) {
    return ifd_iff_pointchange_tlv(type, iff, req, t, nullptr, mask);
  }
  int items(uint32_t *mask) {
    // Loops over the array itself because the VPLS handler needs the whole array and the position,
    // not a single item. Empty entries and types without a handler are passed over; the first
    // error ends the loop.
    for (uint32_t i = 0; req->ifr_infos != nullptr && i < req->ifr_ninfos; i++) {
      const struct rts_msg_info *it = req->ifr_infos[i];
      if (it == nullptr) continue;
      const uint32_t type = it->type & IFINFO_TYPE_MASK;
      int r = 0;
      if (type == (IFINFO_TYPE_GENERIC & IFINFO_TYPE_MASK))
        continue;
      else if (type == 147)
        r = uppp_iff_pointchange_tlv(ifl, iff, it, mask);
      else if (vpls_iff_is_vpls_iff_tlv(type))
        r = vpls_iff_pointchange_tlv_idl(iff, req->ifr_infos, i, mask);
      if (r != 0) return r;
    }
    return 0;
  }
  void done(uint32_t mask) {
    // iff_change takes no mask, so here the bits matter only as zero or not zero.
    if (mask != 0) iff_change(iff);
  }
};

struct device_level : if_pointchange_device {
  static constexpr uint32_t kFlagBits = 0x2;
  int tlv(uint32_t type, const uint8_t *t, uint32_t *mask) {
    return if_pfe_ifdpointchange_tlv(t, type, ifd, req, nullptr, mask);
  }
  int items(uint32_t *mask) {
    return each_item([&](const struct rts_msg_info *i) {
      return if_pfe_ifdpointchange_tlv(nullptr, i->type & IFINFO_TYPE_MASK, ifd, req, i, mask);
    });
  }
  void done(uint32_t mask) {
    if (mask != 0) ifd_change(ifd, mask);
  }
};

// ---- APS ----

bool is_controller(const ifd_t *ifd) { return ifd->ifd_media.ifd_link == kLinkController; }

// The length is bounded because a name may fill the whole array without a terminator.
unsigned name_len(const ifd_t *ifd) { return static_cast<unsigned>(strnlen(ifd->ifd_name, IFD_NAMELEN)); }

// Where the first ':' of the name is; -1 when it has none.
int colon_of(const ifd_t *ifd) {
  const unsigned len = name_len(ifd);
  for (unsigned i = 0; i < len; i++)
    if (ifd->ifd_name[i] == ':') return static_cast<int>(i);
  return -1;
}

// Port types 14, 25 and 26, or a top-level ifd other than a controller
// whose name names a channel.
bool is_channelised(const ifd_t *ifd) {
  const uint16_t t = ifd->ifd_porttype;
  // These port types count whatever their name, so a channelised ifd may have no ':'; callers must
  // still check what base_of returns.
  if (t == 14 || t == 25 || t == 26) return true;
  return ifd->ifd_controller == nullptr && !is_controller(ifd) && colon_of(ifd) >= 0;
}

// The name up to its first ':' and that name with ":0" after it; false
// when the name has no ':'.
struct channel_base {
  // Room for a ':' in the last place of a full name plus the two characters added. The text is not
  // terminated, so it must be used with zero_len.
  char zero[IFD_NAMELEN + 3];
  unsigned base_len = 0, zero_len = 0;
};
bool base_of(const ifd_t *ifd, channel_base *b) {
  const int colon = colon_of(ifd);
  if (colon < 0) return false;
  b->base_len = static_cast<unsigned>(colon);
  memcpy(b->zero, ifd->ifd_name, b->base_len);
  memcpy(b->zero + b->base_len, ":0", 2);
  b->zero_len = b->base_len + 2;
  return true;
}
// Whether the ifd is the base's first channel or named unlike one:
// base:3 is named like base:0 and is neither.
bool first_or_unlike(const ifd_t *ifd, const channel_base &b) {
  const unsigned len = name_len(ifd);
  // Lengths are compared first, so memcmp sees only names of equal length. With base x, x:0 gives
  // true and x:3 gives false.
  return len != b.zero_len || memcmp(ifd->ifd_name, b.zero, len) == 0;
}

void set_flag(ifd_t *ifd, bool enable) {
  if (enable)
    ifd->ifd_status &= ~static_cast<uint32_t>(IFDS_APS_DISABLE);
  else
    ifd->ifd_status |= IFDS_APS_DISABLE;
  // Reported even when the bit already had this value.
  ifd_change(ifd, 2);
}

int set_below(void *enable, ifd_t *ifd) {
  // Goes back through the full routine, so a channelised ifd below a controller is handled by its
  // own rules.
  if_pfe_set_iff_aps_disable(static_cast<const uint8_t *>(enable), ifd);
  return 0;
}

// No ifd reads as not disabled, which lets callers pass on a failed lookup unchecked.
uint32_t aps_flag(const ifd_t *ifd) { return ifd != nullptr && (ifd->ifd_status & IFDS_APS_DISABLE) ? 1 : 0; }

}  // namespace

extern "C" {

// ---- units ----

int if_pfe_iflpointchange(ifd_t *ifd, ifl_t *ifl, struct iflconfig_req *req) {
  if (ifl == nullptr || req == nullptr) return EINVAL;
  return if_pointchange_walk(unit_level{{ifd, ifl, req}});
}

int if_pfe_iflpointchange_field(uint32_t field, ifl_t *ifl, struct iflconfig_req *req, uint32_t *mask) {
  unit_level lv{ifl->ifl_dev, ifl, req};
  return if_pointchange_field(lv, field, mask);
}

int if_pfe_iflpointchange_tlv(const uint8_t *tlv, uint32_t type, ifd_t *ifd, ifl_t *ifl, struct iflconfig_req *req,
                              const struct rts_msg_info *item, uint32_t *mask) {
  // The walk's TLV hook passes no item and its item hook passes no TLV. Types 82 and 175 therefore
  // give EINVAL when they come as items, and 147 when it comes as a TLV; 133 and 239 to 241 are
  // accepted without effect.
  switch (type) {
    case 82:
      return tlv != nullptr ? if_pfe_ifl_ccc_tcc_info_tlv(ifd, ifl, tlv) : EINVAL;
    case 133: case 239: case 240: case 241:
      return 0;
    case 147:
      return item != nullptr ? uppp_ifl_pointchange_tlv(ifl, item, mask) : EINVAL;
    case 175:
      return tlv != nullptr ? if_pfe_ifl_switchover_status_tlv(ifl, tlv) : EINVAL;
    default:
      return ifd_ifl_pointchange_tlv(type, ifl, req, tlv, item, mask);
  }
}

// ---- families ----

int if_pfe_iffpointchange(ifl_t *ifl, iff_t *iff, struct iffconfig_req *req) {
  if (iff == nullptr || req == nullptr) return EINVAL;
  return if_pointchange_walk(family_level{{ifl, iff, req}});
}

// ---- devices ----

int if_pfe_ifdpointchange(ifd_t *ifd, struct ifdconfig_req *req) {
  if (ifd == nullptr || req == nullptr) return EINVAL;
  return if_pointchange_walk(device_level{{ifd, req}});
}

int if_pfe_ifdpointchange_tlv(const uint8_t *tlv, uint32_t type, ifd_t *ifd, struct ifdconfig_req *req,
                              const struct rts_msg_info *item, uint32_t *mask) {
  // Other types succeed without effect, so they do not stop the walk.
  if (type != IFTLV_APPLY_INFO) return 0;
  return ifd_ifd_pointchange_tlv(type, ifd, req, tlv, item, mask);
}

// ---- APS ----

int if_pfe_aps_ifdpointchange(ifd_t *ifd, struct ifdconfig_req *req) {
  if (ifd == nullptr || req == nullptr) return EINVAL;
  uint32_t mask = 0;
  if (struct ifd_devinfo_buf *b = req->idr_info; b != nullptr && b->idb_kind == IFINFO_TLVS) {
    const uint8_t *p = static_cast<const uint8_t *>(b->idb_data);
    uint32_t remain = b->idb_len;
    while (const uint8_t *t = iftlv_getnext(ifd, nullptr, &p, &remain)) {
      if (ld16(t) != IF_PFE_TLV_APS) continue;
      if (int err = if_pfe_aps_ifdpointchange_handler(ifd, t, &mask); err != 0) return err;
      // Bit 0x1 is set only once the driver has accepted an APS TLV, so the ifd is not marked as
      // configured by a TLV the driver turned down.
      if (mask & 0x1) ifd->ifd_status |= IFDS_TLV_CONFIGURED;
    }
  }
  if (mask != 0) ifd_change(ifd, mask);
  return 0;
}

int if_pfe_aps_ifdpointchange_handler(ifd_t *ifd, const uint8_t *tlv, uint32_t *mask) {
  const uint16_t len = ld16(tlv + 2);
  // The minimum covers the bytes read below, up to offset 6; a longer TLV is accepted.
  if (len < kApsLen) {
    kern_log(LOG_ERR, "APS pointchange(%s): length mismatch (Got %d, Expected %d)\n", ifd->ifd_name, len,
             static_cast<int>(kApsLen));
    return EINVAL;
  }
  const uint8_t aps_flags = tlv[4], k1 = tlv[5], k2 = tlv[6];
  const int req = (aps_flags & kApsReqDisable) ? 1 : 0;
  const int act = static_cast<int>(aps_flag(ifd));
  if (if_pfe_ifd_trace(ifd))
    kern_log(LOG_DEBUG,
             "APS pointchange(%s) aps_flags 0x%x, k1 0x%x, k2 0x%x         req_disable %d act_disable %d\n",
             ifd->ifd_name, aps_flags, k1, k2, req, act);
  // A plain port acts only on a difference. Controllers and channelised ports act each time, since
  // their own flag does not show the state of the ifds that share the request.
  if (req != act || is_controller(ifd) || is_channelised(ifd)) {
    // The sense is inverted: aps_flags 0x80 gives req 1 and enable 0, which sets the disable flag.
    const uint8_t enable = req ? 0 : 1;
    if_pfe_set_iff_aps_disable(&enable, ifd);
    *mask |= 0x2;
    if_pfe_ifd_iffdown(ifd, !req);
  }
  // The driver gets the TLV even when the flag did not change. Its failure is not returned; it
  // only leaves these mask bits unset.
  if (if_pfe_driver_ifdconfig_tlv(IF_PFE_TLV_APS, ifd, tlv, nullptr) == 0) *mask |= 0x1001;
  return 0;
}

void if_pfe_set_iff_aps_disable(const uint8_t *enable, ifd_t *ifd) {
  // Nothing is changed on a replica.
  if (qrv_cap_p->replica != 0 || ifd == nullptr) return;
  const bool on = *enable != 0;
  if (is_controller(ifd)) {
    set_flag(ifd, on);
    (void)ifd_ifh_walk(ifd, set_below, const_cast<uint8_t *>(enable));
    return;
  }
  if (!is_channelised(ifd)) {
    set_flag(ifd, on);
    return;
  }
  channel_base b;
  if (!base_of(ifd, &b)) return;
  set_flag(ifd, on);
  // A later channel such as x:3 changes only its own flag; x:0 goes on to the others of its base.
  if (!first_or_unlike(ifd, b)) return;
  for (ifd_t *d = ifd_getnext(ifd->ifd_name, name_len(ifd)); d != nullptr; d = ifd_getnext(d->ifd_name, name_len(d))) {
    // Stopping at the first name outside the base relies on ifd_getnext going in name order, which
    // keeps the channels of one base together.
    if (name_len(d) < b.base_len || memcmp(d->ifd_name, b.zero, b.base_len) != 0) break;
    set_flag(d, on);
  }
}

int if_pfe_check_iff_aps_disable(const ifd_t *ifd) {
  if (ifd == nullptr) return 0;
  // An ifd with a controller answers with the flag of the level 0 ifd above it, or with its own if
  // it is at level 0 already. A chain that ends earlier gives 0.
  if (ifd->ifd_controller != nullptr) {
    const ifd_t *d = ifd;
    while (d != nullptr && d->ifd_level != 0) d = d->ifd_controller;
    return static_cast<int>(aps_flag(d));
  }
  if (is_channelised(ifd)) {
    channel_base b;
    if (!base_of(ifd, &b)) return 0;
    if (first_or_unlike(ifd, b)) return static_cast<int>(aps_flag(ifd));
    // x:3 answers with the flag of x:0, and with 0 if there is no such ifd.
    return static_cast<int>(aps_flag(ifd_find(b.zero, b.zero_len)));
  }
  return static_cast<int>(aps_flag(ifd));
}

}  // extern "C"
