// Uplink tunnel (ut) units: a tunnel part with its cookies, a 4-byte
// rewrite, the peer device and sub-unit of the uplink, and whether the
// engine's tokens for the unit are valid.

#include "net/if_ut.h"

#include "idl/rts_idl.h"
#include "net/if_pointchange.h"
#include "net/if_tree.h"
#include "net/if_tunnel.h"
#include "net/if_unit.h"
#include "netpfe/if_pfe_media.h"
#include "netrtsock/qrv_caps.h"
#include "netrtsock/rtsm.h"
#include "sys/mbuf.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

// These masks limit which status bits a request may set. The backup mask includes 0x8 and the
// master mask does not, so on a master the link-down bit follows tokens and device state, while a
// backup copies it from the request. Neither mask has 0x10 or 0x4000, so a change request leaves
// both as unit_add set them.
constexpr uint32_t kMasterMask = 0xf91eac86u, kBackupMask = 0xf97ebc8fu;
constexpr uint32_t kP2pLinkDown = 0x18, kLinkDown = 0x8, kMasterFlag = 0x4000;
constexpr uint32_t kChangeFlags = 0x1, kChangePeer = 0x10, kChangeSnmp = 0x20, kChangeSpeed = 0x40;
constexpr uint16_t kTokensInvalid = 0x8;
constexpr uint16_t kIfdDisabled = 0x2;
constexpr uint32_t kParamsType = 238, kTokenStatusType = 242;
constexpr int kUplinkUp = 1, kUplinkDown = 2;

// The peer is kept as a name and a number, not as a pointer, so the uplink may come and go without
// leaving a stale reference here. Link state depends on both ut_tokens_valid and the device, and
// whichever of the two uplink update functions runs last combines them in the link-down bit.
struct ut_ifl {
  struct tunnel_ifl ut_tu;  // first, as every tunnel unit
  uint8_t ut_rewrite[UT_REWRITE_LEN];
  uint8_t ut_rewrite_valid;
  // One byte longer than a device name, so that a name filling all 60 bytes still ends in a zero.
  char ut_peer[IFD_NAMELEN + 1];
  uint8_t ut_peer_len;
  uint32_t ut_peer_sub;
  uint8_t ut_tokens_valid;
};

// The cast holds only for units made by unit_add, because the ifl_t must sit at the very start of
// the ut_ifl.
ut_ifl *ut_of(const ifl_t *ifl) { return reinterpret_cast<ut_ifl *>(const_cast<ifl_t *>(ifl)); }

uint32_t flag_mask() { return qrv_backup_replicated() ? kBackupMask : kMasterMask; }

// The second word is the high half: words 0x540be400 and 0x2 give 0x2540be400, or 10000000000.
uint64_t device_speed(const ifd_t *ifd) {
  return static_cast<uint64_t>(ifd->ifd_media.ifm_words[1]) << 32 | ifd->ifd_media.ifm_words[0];
}

// Returns the first item of the type, or null when the request, its message or the item array is
// absent. Empty slots are skipped.
const struct rts_msg_info *find_item(const struct iflconfig_req *req, uint32_t type) {
  const auto *msg = req != nullptr ? reinterpret_cast<const struct rts_hdr *>(req->ilr_msg) : nullptr;
  for (uint32_t i = 0; msg != nullptr && msg->info != nullptr && i < msg->info_count; i++)
    if (const struct rts_msg_info *it = msg->info[i]; it != nullptr && (it->type & IFINFO_TYPE_MASK) == type)
      return it;
  return nullptr;
}

const char *name_of(const ifl_t *ifl) { return ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "NONE"; }

// Looked up afresh at each call. Null means that no peer is set, or that the device or its
// sub-unit does not exist now.
ifl_t *uplink_of(const ut_ifl *u) {
  if (u->ut_peer_len == 0) return nullptr;
  ifd_t *ifd = ifd_find(u->ut_peer, u->ut_peer_len);
  return ifd != nullptr ? ifl_find(ifd, u->ut_peer_sub) : nullptr;
}

void tell_driver(const struct if_pfe_sul_apis *apis, ifl_t *uplink, int updown) {
  if (apis->peer_link_state != nullptr) apis->peer_link_state(uplink, updown);
}

// The items of a request: the peer interface and the token status.
int ifinfo_process(ifl_t *ifl, const struct iflconfig_req *req, uint32_t *change) {
  ut_ifl *u = ut_of(ifl);
  if (const struct rts_msg_info *it = find_item(req, kParamsType)) {
    const struct if_pfe_sul_params *p = &it->u.if_pfe_sul_params;
    // The name need not be terminated: the scan stops at the given length or at 60 bytes,
    // whichever is smaller. A null name counts as length 0 and leaves the stored peer alone.
    const size_t n = p->peer_name != nullptr ? strnlen(reinterpret_cast<const char *>(p->peer_name),
                                                       p->peer_name_len < IFD_NAMELEN ? p->peer_name_len : IFD_NAMELEN)
                                             : 0;
    const bool same_name = n == u->ut_peer_len && memcmp(u->ut_peer, p->peer_name, n) == 0;
    if (n != 0 && (u->ut_peer_len == 0 || (p->peer_unit != u->ut_peer_sub && !same_name))) {
      memset(u->ut_peer, 0, sizeof u->ut_peer);
      memcpy(u->ut_peer, p->peer_name, n);
      u->ut_peer_len = static_cast<uint8_t>(n);
      u->ut_peer_sub = p->peer_unit;
      kern_log(LOG_DEBUG, "%s: peer interface name %s namelen %d subunit %d\n", "ut_ifl_ifinfo_process", u->ut_peer,
               static_cast<int>(n), static_cast<int>(p->peer_unit));
      *change |= kChangePeer;
    }
  }
  // Handled after the peer item, because the update looks up the uplink through the stored peer. A
  // request that carries both items therefore acts on the peer it brings.
  if (const struct rts_msg_info *it = find_item(req, kTokenStatusType)) {
    const uint16_t flags = it->u.if_ut_ifl_token_status.status;
    kern_log(LOG_DEBUG, "%s: UT-TOKEN-STATUS flags %x\n", "ut_ifl_ifinfo_process", flags);
    return ut_ifl_uplink_update(ifl, flags, change);
  }
  return 0;
}

void release(ut_ifl *u) { free(u, M_IFLOGICAL); }

int unit_add(ifd_t *ifd, struct iflconfig_req *req, ifl_t **out) {
  if (req->ilr_encap == nullptr) return EINVAL;
  // Zeroed memory is relied on: a new unit starts with no peer, tokens not valid and no rewrite.
  auto *u = static_cast<ut_ifl *>(malloc(sizeof(ut_ifl), M_IFLOGICAL, M_NOWAIT | M_ZERO));
  if (u == nullptr) return ENOMEM;
  ifl_t *ifl = &u->ut_tu.tu_ifl;
  ifl->ifl_kflags |= IFLK_TUNNEL;
  ifl->ifl_subunit = req->ilr_subunit;
  ifl->ifl_dev = ifd;
  ifl->ifl_snmp_index = req->ilr_snmp_index;
  ifl->ifl_index = req->ilr_index;
  ifl->ifl_lrid = req->ilr_lrid;
  ifl->ifl_speed = req->ilr_speed != 0 ? req->ilr_speed : device_speed(ifd);
  ifl->ifl_link_type = UT_LINK_TYPE;
  ifl->ifl_encap = req->ilr_encap->ier_encap;
  // Must precede ifinfo_process. With link-down set, a token status of 0 in the same request
  // counts as a transition and can bring the unit up.
  ifl->ifl_status = (req->ilr_status & flag_mask()) | kP2pLinkDown;
  ifl->ifl_attr_e = 5;
  ifl->ifl_stats = u->ut_tu.tu_stats;
  struct if_tunnel *t = &u->ut_tu.tu_tun;
  t->tun_ifl = ifl;
  uint32_t change = 0;
  // The unit is link down until its tokens and device say otherwise.
  int e = ifinfo_process(ifl, req, &change);
  if (e == 0) {
    if (qrv_backup_replicated())
      if_tunnel_set_cookies_from_info(ifl, nullptr);
    else
      ifl->ifl_status |= kMasterFlag;
    e = if_tunnel_cookie_get(t);
  }
  // Remembers that cookies were obtained, since e is reused for the attach. A failure before this
  // point must not free cookies, while a failed attach must.
  const bool cookies = e == 0;
  if (e == 0) {
    // The low 16 bits of the cookie go high byte first: cookie 0x1234 gives the rewrite 12 34 80
    // 00. It is filled in before the attach, so an attached unit has its rewrite ready.
    u->ut_rewrite[0] = static_cast<uint8_t>(t->tun_encaps_cookie >> 8);
    u->ut_rewrite[1] = static_cast<uint8_t>(t->tun_encaps_cookie);
    u->ut_rewrite[2] = 0x80;
    u->ut_rewrite[3] = 0x00;
    u->ut_rewrite_valid = 1;
    e = ifl_attach(ifd, ifl);
  }
  if (e != 0) {
    if (cookies) if_tunnel_cookie_free(t);
    release(u);
    return e;
  }
  kern_log(LOG_DEBUG, "%s: RTM_ADD: encap cookie %x decap cookie %x\n", "ut_iflconfig", t->tun_encaps_cookie,
           t->tun_decaps_cookie);
  *out = ifl;
  return 0;
}

int unit_change(ifl_t *ifl, struct iflconfig_req *req) {
  uint32_t change = 0;
  if (int e = ifinfo_process(ifl, req, &change); e != 0) return e;
  const uint32_t mask = flag_mask();
  // Flips just the permitted bits that differ. On a master, status 0x18 with request 0x82 differs
  // by 0x9a, which the mask cuts to 0x82, so the status becomes 0x9a with link-down kept. On a
  // backup this runs after the token item, so the request's link-down bit wins.
  if (const uint32_t differ = (ifl->ifl_status ^ req->ilr_status) & mask; differ != 0) {
    ifl->ifl_status ^= differ;
    change |= kChangeFlags;
  }
  // An index of 0 in the request means leave the present one.
  if (req->ilr_snmp_index != 0 && req->ilr_snmp_index != ifl->ifl_snmp_index) {
    ifl->ifl_snmp_index = req->ilr_snmp_index;
    change |= kChangeSnmp;
  }
  // A speed of 0, in contrast, selects the device's speed, even if the unit had one of its own
  // before.
  const uint64_t speed = req->ilr_speed != 0 ? req->ilr_speed : device_speed(ifl->ifl_dev);
  if (speed != ifl->ifl_speed) {
    ifl->ifl_speed = speed;
    change |= kChangeSpeed;
  }
  if (change != 0) ifl_change(ifl, change);
  return 0;
}

void unit_delete(ifl_t *ifl) {
  ut_ifl *u = ut_of(ifl);
  if_tunnel_cookie_free(&u->ut_tu.tu_tun);
  ifl_detach(ifl);
  // The ifl_t lies inside this allocation, so neither pointer may be used afterwards.
  release(u);
}

}  // namespace

extern "C" {

int ut_iflconfig(ifd_t *ifd, ifl_t *ifl, int op, struct iflconfig_req *req, ifl_t **out) {
  if ((op == IFOP_ADD || op == IFOP_CHANGE) && req == nullptr) return EINVAL;
  switch (op) {
    case IFOP_ADD:
      if (out == nullptr) return EINVAL;
      *out = nullptr;
      return unit_add(ifd, req, out);
    case IFOP_CHANGE:
      if (ifl == nullptr) return EINVAL;
      if (out != nullptr) *out = ifl;
      return unit_change(ifl, req);
    case IFOP_DELETE:
      if (ifl == nullptr) return EINVAL;
      unit_delete(ifl);
      return 0;
    default: return EOPNOTSUPP;
  }
}

// Acts on transitions: a link-down unit whose tokens become valid, or a link-up unit whose tokens
// stop being valid. Any other combination just records the token state. Bits are added to *change,
// and the caller has to report them through ifl_change.
int ut_ifl_uplink_update(ifl_t *ifl, uint32_t flags, uint32_t *change) {
  static const char kFn[] = "ut_ifl_uplink_update";
  if (flags != 0 && flags != kTokensInvalid) {
    kern_log(LOG_ERR, "%s: unexpected flags %x\n", kFn, flags);
    return EINVAL;
  }
  const struct if_pfe_sul_apis *apis = if_pfe_drv_sul_get_apis();
  if (apis == nullptr) {
    kern_log(LOG_ERR, "%s: could not locate the sul_drv_apis\n", kFn);
    return EINVAL;
  }
  ut_ifl *u = ut_of(ifl);
  const bool valid = flags == 0;
  // Stored before the link state is decided, so a unit held down by a disabled device can be
  // raised later by ut_ifd_uplink_update, which reads this field.
  u->ut_tokens_valid = valid ? 1 : 0;
  const bool master = !qrv_backup_replicated();
  ifl_t *uplink = uplink_of(u);
  if ((ifl->ifl_status & kLinkDown) && valid) {
    if (master) {
      // On a master a missing uplink is an error, and through ifinfo_process it makes a whole add
      // or change request fail. A backup goes on without the uplink, as it does not call the
      // driver.
      if (uplink == nullptr) {
        kern_log(LOG_ERR, "%s: could not find uplink ifl for %s.%d\n", kFn, u->ut_peer,
                 static_cast<int>(u->ut_peer_sub));
        return EINVAL;
      }
      kern_log(LOG_DEBUG, "%s: found uplink ifl %s.%d for %s.%d, ifl_flags %x flags %x\n", kFn, u->ut_peer,
               static_cast<int>(u->ut_peer_sub), name_of(ifl), static_cast<int>(ifl->ifl_subunit), ifl->ifl_status,
               flags);
    }
    if (ifl->ifl_dev != nullptr && (ifl->ifl_dev->ifd_status & kIfdDisabled)) {
      kern_log(LOG_ERR, "%s: not clearing LINKDOWN since ifd is disabled\n", kFn);
      if (master && uplink != nullptr) tell_driver(apis, uplink, kUplinkDown);
    } else {
      ifl->ifl_status &= ~kLinkDown;
      // A master cannot reach this line with a null uplink, because that case returned above.
      if (master) tell_driver(apis, uplink, kUplinkUp);
    }
    *change |= kChangeFlags;
  } else if (!(ifl->ifl_status & kLinkDown) && !valid) {
    ifl->ifl_status |= kLinkDown;
    if (master && uplink != nullptr) tell_driver(apis, uplink, kUplinkDown);
    *change |= kChangeFlags;
  }
  return 0;
}

void ut_ifd_uplink_update(uint32_t ifd_flags, ifl_t *ifl) {
  static const char kFn[] = "ut_ifd_uplink_update";
  const struct if_pfe_sul_apis *apis = if_pfe_drv_sul_get_apis();
  if (apis == nullptr) {
    kern_log(LOG_ERR, "%s: could not locate the sul_drv_apis\n", kFn);
    return;
  }
  ut_ifl *u = ut_of(ifl);
  const bool master = !qrv_backup_replicated();
  ifl_t *uplink = uplink_of(u);
  if (!(ifd_flags & kIfdDisabled)) {
    bool cleared = false;
    if ((ifl->ifl_status & kLinkDown) && u->ut_tokens_valid) {
      ifl->ifl_status &= ~kLinkDown;
      // There is no change mask to hand back here, so the change is reported at once.
      ifl_change(ifl, kChangeFlags);
      cleared = true;
    }
    // The driver is told up even if the bit was already clear, because disabling the device leaves
    // a unit's link-down bit untouched. Whether the bit was cleared just now affects the log text
    // alone.
    if (master && uplink != nullptr && !(ifl->ifl_status & kLinkDown)) {
      tell_driver(apis, uplink, kUplinkUp);
      kern_log(LOG_ERR, cleared ? "%s: issuing callback for clear IFF_DOWN\n" : "%s: issuing callback for clearing IFF_DOWN\n",
               kFn);
    }
  } else if (!(ifl->ifl_status & kLinkDown) && master && uplink != nullptr) {
    // The driver hears of the outage, but the unit's own bit stays clear. When the device returns,
    // the branch above can announce the uplink without a new token status.
    tell_driver(apis, uplink, kUplinkDown);
    kern_log(LOG_ERR, "%s: issuing callback for IFF_DOWN\n", kFn);
  }
}

// The result points into the unit, so it must not be freed or kept beyond the unit's delete.
const uint8_t *ut_getrewrite(const ifl_t *ifl, uint8_t *len) {
  const ut_ifl *u = ut_of(ifl);
  if (ifl->ifl_dev == nullptr || ifl->ifl_dev->ifd_media.ifm_class != UT_MEDIA_CLASS || !u->ut_rewrite_valid) {
    *len = 0;
    return nullptr;
  }
  *len = UT_REWRITE_LEN;
  return u->ut_rewrite;
}

int ut_ifl_encaps_to_ucode_encaps(int code) { return code == 10 || code == 11 || code == 12 ? 1 : 0; }

int ut_iflinfo(int op, ifl_t *ifl, struct ifd_devinfo_buf *info) {
  if (info == nullptr) return 0;
  // Kinds 0 and 255 let this function choose, and it settles on the item form with length 0. The
  // items themselves are added when it is called with the append kind.
  if (info->idb_kind == 0 || info->idb_kind == 255) info->idb_kind = IFINFO_TLVS;
  if (info->idb_kind == IFINFO_TLVS) {
    info->idb_len = 0;
    return 0;
  }
  if (info->idb_kind != IFINFO_APPEND) return EOPNOTSUPP;
  if (op == IFOP_DELETE || ifl == nullptr) return 0;
  auto **list = static_cast<struct mbuf **>(info->idb_data);
  if (list == nullptr || *list == nullptr) return EINVAL;
  auto *hdr = mtod(*list, struct rts_hdr *);
  const ut_ifl *u = ut_of(ifl);
  auto *st = static_cast<struct rts_msg_info *>(rts_idl_alloc(sizeof(struct rts_msg_info), list));
  if (st == nullptr) return ENOMEM;
  st->type = kTokenStatusType;
  // Link-down and the not-valid token flag are both 0x8, so the masked status serves as the token
  // status. The reply thus follows the link state: a unit with valid tokens held down by its
  // device reports 0x8.
  st->u.if_ut_ifl_token_status.status = static_cast<uint16_t>(ifl->ifl_status & kLinkDown);
  if (rtsm_info_add(hdr, st, list) != 0) return ENOMEM;
  if (u->ut_peer_len != 0) {
    // The name with its terminating zero in a chunk of its own.
    const uint32_t chunk = (static_cast<uint32_t>(u->ut_peer_len) + 1 + 3) & ~3u;
    auto *pr = static_cast<struct rts_msg_info *>(rts_idl_alloc(sizeof(struct rts_msg_info) + chunk, list));
    if (pr == nullptr) return ENOMEM;
    // The name sits directly behind the record in the same allocation, so the pointer stored below
    // stays within the message's memory.
    auto *name = reinterpret_cast<uint8_t *>(pr + 1);
    memset(name, 0, chunk);
    memcpy(name, u->ut_peer, u->ut_peer_len);
    pr->type = kParamsType;
    pr->u.if_pfe_sul_params.peer_name = name;
    pr->u.if_pfe_sul_params.peer_name_len = u->ut_peer_len;
    pr->u.if_pfe_sul_params.peer_unit = u->ut_peer_sub;
    if (rtsm_info_add(hdr, pr, list) != 0) return ENOMEM;
  }
  struct if_tunnel_info_entry e[2];
  // Both arrays have room for two entries, so the count returned here must not exceed 2.
  const uint16_t n = if_tunnel_iflinfo(nullptr, ifl, e, 0);
  struct if_idx_obj objs[2];
  for (uint16_t i = 0; i < n; i++) objs[i] = {e[i].ie_type, e[i].ie_subtype, e[i].ie_value};
  return if_info_obj_index_idl(info, objs, n);
}

const char *ut_peer_name(const ifl_t *ifl, uint32_t *subunit) {
  const ut_ifl *u = ut_of(ifl);
  // Written even when the unit has no peer and null is returned, so callers should test the name
  // first.
  if (subunit != nullptr) *subunit = u->ut_peer_sub;
  return u->ut_peer_len != 0 ? u->ut_peer : nullptr;
}

}  // extern "C"
