// The aggregated-Ethernet driver: module start, device creation, device
// change and delete, unit configuration on both sides, and the up/down
// state of a bundle device and its units as the member links decide it.

#include "netpfe/if_pfe_ae.h"

#include "idl/ifmsg_idl.h"
#include "net/if_802filter.h"
#include "net/if_dev.h"
#include "net/if_dl.h"
#include "net/if_ether.h"
#include "net/if_ether_ae.h"
#include "net/if_lacp.h"
#include "net/if_link_reply_calls.h"
#include "net/if_tree.h"
#include "net/if_unit.h"
#include "netpfe/if_pfe.h"
#include "netpfe/if_pfe_config.h"
#include "netpfe/if_pfe_qcount.h"
#include "netpfe/if_pfe_stats.h"
#include "netpfe/if_pfe_tlv.h"
#include "netpfe/pfe_peer.h"
#include "netpfe/pfe_platform.h"
#include "netpfe/rt_pfe_agg.h"
#include "netpfe/rt_pfe_cont.h"
#include "netpfe/rt_pfe_nh_agg.h"
#include "netrtsock/qrv_caps.h"
#include "netrtsock/rtsock.h"
#include "netvpls/stp_idx.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/time.h"

extern "C" {
// ae_ifd_add reads this once for each bundle: a nonzero value skips lacp_init on the link slots
// there. Changing the tunable later does not by itself set up the slots of a bundle that already
// exists.
int lacp_in_userspace = 1;
// The IEEE slow-protocols group address, on which LACP and marker frames arrive.
const uint8_t marker_macaddr[6] = {0x01, 0x80, 0xC2, 0x00, 0x00, 0x02};
}

namespace {

constexpr uint8_t kAfLink = 18;
constexpr uint8_t kSdlLen = 18;
constexpr uint8_t kIftEther = 6;
constexpr uint32_t kSendqBytes = 1250000;
constexpr uint32_t kSendqPacketsMax = 4166;
// Status bits a device change takes from the request. The backup set adds 0x00030009, which
// includes IFDS_DOWN: a backup follows the requested down state, elsewhere the member links decide
// it.
constexpr uint32_t kStatMaskChange = 0xE6808F06u, kStatMaskChangeBackup = 0xE6838F0Fu;
// These must stay the exact complements of the two masks above, since the new status is (old &
// keep) | (requested & mask). A bit missing from both would be lost at each status change.
constexpr uint32_t kStatKeep = 0x197F70F9u, kStatKeepBackup = 0x197C70F0u;
// Unit status bits accepted from a request. Both sets contain kIflVlanWide, so that flag is still
// there when unit_add tests it.
constexpr uint32_t kIflMask = 0xF91EACD6u, kIflMaskBackup = 0xF97EBCDFu;
// VLAN id 4095 is reserved by 802.1Q, so 4094 is the highest usable id.
constexpr uint16_t kVlanMax = 4094;
constexpr uint32_t kIflVlanWide = 0x20000;
constexpr uint16_t kAeQueues = 8;

bool backup() { return qrv_backup_replicated(); }

// Both overloads reinterpret the same storage and copy nothing, so a write through the result
// changes the device's or the request's own record.
struct ifmedia *media_of(ifd_t *ifd) { return reinterpret_cast<struct ifmedia *>(&ifd->ifd_media); }
struct ifmedia *media_of(ifmedia_t *m) { return reinterpret_cast<struct ifmedia *>(m); }

// Yields 0 while the device has no forwarding context, so callers may test trace bits without
// checking ifd_pfe first.
uint32_t trace_flags(const ifd_t *ifd) { return ifd->ifd_pfe != nullptr ? ifd->ifd_pfe->opts.trace_flags : 0; }

// Turns uptime into calendar time by adding the boot time. Just whole seconds are added, so
// tv_usec stays in range and needs no carry.
void stamp_now(ifd_t *ifd) {
  struct timeval up;
  getmicrouptime(&up);
  ifd->ifd_change_time = up;
  ifd->ifd_change_time.tv_sec += boottime.tv_sec;
}

// Protection can come from the bundle's own configuration or from the LACP options, and either one
// is enough.
bool link_protection(const aeifd_t *ae) { return ae->ae_agg_config[9] != 0 || ae->aeifd_lacp.options.link_prot != 0; }

// The link-level address checks of creation and change.
bool sdl_well_formed(const struct sockaddr *sa, unsigned namelen) {
  const auto *b = reinterpret_cast<const uint8_t *>(sa);
  return b[0] > 17 && b[1] == kAfLink && b[SDL_ALEN] == 6 && b[0] <= namelen + 18;
}
// The interface name comes before the address in the data area, so its length is skipped. The
// result points into the caller's sockaddr and lives no longer than that.
const uint8_t *sdl_mac(const struct sockaddr *sa) {
  const auto *b = reinterpret_cast<const uint8_t *>(sa);
  return b + SDL_DATA + b[SDL_NLEN];
}
// Returns a zeroed sockaddr the caller owns and must free with M_IFDEVICE, or null when memory is
// short. The name length stays 0, so sdl_mac finds the address right at SDL_DATA.
struct sockaddr *sdl_make(const uint8_t *mac) {
  auto *b = static_cast<uint8_t *>(malloc(kSdlLen, M_IFDEVICE, M_NOWAIT | M_ZERO));
  if (b == nullptr) return nullptr;
  b[0] = kSdlLen;
  b[1] = kAfLink;
  b[8] = kIftEther;  // link type
  b[SDL_ALEN] = 6;
  memcpy(b + SDL_DATA, mac, 6);
  return reinterpret_cast<struct sockaddr *>(b);
}

// The slow-protocols address enters every new bundle's filter; a failure
// leaves the bundle without it.
void add_marker(aeifd_t *ae) {
  bool changed = false;
  void *entry = nullptr;
  // The index starts as all ones, meaning none assigned. The undo path compares against that value
  // to tell whether there is an installed entry to delete.
  struct ifd_mfilter_req req = {IFOP_ADD, 48, {}, 0xffffffffu, nullptr};
  memcpy(req.ifmf_addr, marker_macaddr, 6);
  int e = i802_filter_add(ae->ae_mfilter, 48, marker_macaddr, 0, 1, &changed, &entry, nullptr);
  // When the tree reports no change the address was already there, so nothing needs installing and
  // this counts as success.
  if (e == 0 && (!changed || ae_mfilter(&ae->ifd, &req, &req) == 0)) return;
  uint32_t index = ~0u;
  if (e == 0 && i802_filter_remove(ae->ae_mfilter, 48, marker_macaddr, 0, &changed, &index, &entry) == 0 && changed &&
      req.ifmf_index != 0xffffffffu) {
    req.ifmf_op = IFOP_DELETE;
    (void)ae_mfilter(&ae->ifd, &req, nullptr);
  }
  kern_log(LOG_ERR, "%s: Failed to add the slow-protocols filter\n", ae->ifd.ifd_name);
}

int ifd_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out, uint32_t) {
  return ether_iffconfig(ifl, iff, op, req, out, req != nullptr ? req->ifr_filter : nullptr);
}

// Must run before anything asks ae_is_ae_ifd about the device, because that test recognises a
// bundle by the ifdconfig slot set here.
void install_ops(ifd_t *ifd) {
  struct ifd_ops &o = ifd->ifd_ops;
  o.ifdconfig = ae_ifdconfig;
  o.ifdpointchange = if_pfe_ae_ifdpointchange;
  o.iflconfig = ae_iflconfig;
  o.iflpointchange = if_pfe_ae_iflpointchange;
  o.pfe_iflconfig = if_pfe_ae_iflconfig;
  o.iflinfo = if_pfe_agg_iflinfo_slot;
  o.iffconfig = ifd_iffconfig;
  o.iffpointchange = if_pfe_iffpointchange;
  o.iffinfo = ether_iffinfo;
  o.output = if_pfe_ae_ttp_output;
  o.mfilter = ae_ifd_mfilter;
  o.devinfo = if_pfe_ae_devinfo;
  o.stat = if_pfe_ae_stat;
  o.ifdupdate = reinterpret_cast<void *>(if_pfe_ae_ifdupdate);
}

// Frees a bundle at whatever stage creation stopped. The record was allocated zeroed, so parts not
// yet made are null and are skipped. Pass stp as true only once the spanning-tree index has been
// allocated. The device must not be attached any more.
void release(aeifd_t *ae, bool stp) {
  if (stp && ae->ifd.ifd_stp_index != 0 && !backup()) (void)stp_delete_idx(ae->ifd.ifd_stp_index);
  if (struct if_pfe_ifd_context *c = ae->ifd.ifd_pfe; c != nullptr) {
    // The queue statistics hang off the context, so they go before the context itself.
    ifd_q_stats_free(c);
    if (c->drv_state != nullptr) free(c->drv_state, M_DEVBUF);
    free(c, M_DEVBUF);
  }
  if (ae->ae_mfilter != nullptr) i802_mac_filter_free(ae->ae_mfilter);
  if (ae->ae_filter_slots != nullptr) free(ae->ae_filter_slots, M_DEVBUF);
  for (struct sockaddr *&a : ae->ifd.ifd_addrs)
    if (a != nullptr) free(a, M_IFDEVICE);
  free(ae, M_IFDEVICE);
}

// Frees the whole bundle and hands the error back, so that a failing step can return in one
// statement. The caller must not touch ae, its device or its context afterwards.
int ae_ifd_add_fail(aeifd_t *ae, bool stp, int err) {
  release(ae, stp);
  return err;
}

}  // namespace

extern "C" {

const struct if_pfe_driver if_pfe_ae_driver = {if_pfe_ae_ifdconfig_tlv, if_pfe_ae_ifdstat_ipc,
                                              if_pfe_ae_iflstat_ipc};
// The three name prefixes share one creation routine. It tells the kinds apart by the port type in
// the media record, not by the prefix.
struct ifd_add_entry ifd_ae_add = {.iae_node = {}, .iae_name = "ae", .iae_add = ae_ifd_add};
struct ifd_add_entry ifd_reth_add = {.iae_node = {}, .iae_name = "reth", .iae_add = ae_ifd_add};
struct ifd_add_entry ifd_fab_add = {.iae_node = {}, .iae_name = "fab", .iae_add = ae_ifd_add};

int ae_is_ae_ifd(const ifd_t *ifd) { return ifd != nullptr && ifd->ifd_ops.ifdconfig == ae_ifdconfig; }

int if_pfe_ae_ifdstat_ipc(ifd_t *, void *, int) { return 0; }

// ---- module ----

void ae_initialize(void) {
  ifd_add_register(&ifd_ae_add);
  ifd_add_register(&ifd_reth_add);
  ifd_add_register(&ifd_fab_add);
  (void)if_pfe_msg_register(ae_msg_block);
  lacp_initialize();
  mfilter_index_add_handle = nullptr;
  mfilter_index_remove_handle = nullptr;
}

// On load the argument is the function held in the third field of if_ae_mod, and calling it
// registers the device kinds. Unloading is refused, since devices keep pointers to this module's
// operations.
int if_ae_modevent(void *, int event, void *arg) {
  switch (event) {
    case MOD_LOAD:
      if (arg != nullptr) reinterpret_cast<void (*)(void)>(arg)();
      return 0;
    case MOD_UNLOAD:
      printf("if_ae module unload - not possible for this module type\n");
      return EINVAL;
    default:
      return EOPNOTSUPP;
  }
}

// ---- device creation ----

int ae_ifd_add(void *, int, unsigned namelen, const char *name, struct ifdconfig_req *req, ifd_t **out) {
  ifmedia_t *m = req != nullptr ? req->idr_media : nullptr;
  if (m == nullptr) {
    kern_log(LOG_CRIT, "ae_ifd_add: Add attempted with no media struct\n");
    return EINVAL;
  }
  const struct ifmedia *mm = media_of(m);
  // A bundle sits on no FPC, so its slot has to hold the "none" value. A real slot number means
  // the request describes a physical port.
  if (m->ifm_fpc_slot != IFM_FPC_NONE) {
    kern_log(LOG_CRIT, "ae_ifd_add: Add attempted with bad nic %d\n", m->ifm_fpc_slot);
    return EINVAL;
  }
  if (mm->pic >= 4) {
    kern_log(LOG_CRIT, "ae_ifd_add: Add attempted with bad pic %d\n", mm->pic);
    return EINVAL;
  }
  const char *kind = m->ifm_porttype == AE_PORTTYPE_AE ? "AE" : m->ifm_porttype == AE_PORTTYPE_FAB ? "FAB" : nullptr;
  if (kind == nullptr) {
    kern_log(LOG_CRIT, "ae_ifd_add: Add attempted with unknown port type\n");
    return EINVAL;
  }
  // Keeps room for the terminating zero. The name is copied below without one, and the zeroed
  // device record supplies it.
  if (namelen >= IFD_NAMELEN) namelen = IFD_NAMELEN - 1;

  auto *ae = static_cast<aeifd_t *>(malloc(sizeof(aeifd_t), M_IFDEVICE, M_NOWAIT | M_ZERO));
  if (ae == nullptr) return ENOMEM;
  ifd_t *ifd = &ae->ifd;
  auto *ctx = static_cast<struct if_pfe_ifd_context *>(
      malloc(sizeof(struct if_pfe_ifd_context), M_DEVBUF, M_NOWAIT | M_ZERO));
  if (ctx == nullptr) return ae_ifd_add_fail(ae, false, ENOMEM);
  // Hooked to the device at once, so that release finds and frees the context if a later step
  // fails.
  ifd->ifd_pfe = ctx;
  ctx->drv_state = malloc(AE_DRV_STATE_LEN, M_DEVBUF, M_NOWAIT | M_ZERO);
  if (ctx->drv_state == nullptr) return ae_ifd_add_fail(ae, false, ENOMEM);
  ctx->driver = &if_pfe_ae_driver;
  ctx->tlv_stat_size = AE_TLV_STAT_SIZE;
  ctx->sched_cookie = 0;
  ctx->cookie_len = 0;

  // The device record, copied from the media record where it says so.
  ifd->ifd_media = *m;
  ifd->ifd_agg_ops = &ae_agg_ifd_ops;
  ifd->ifd_bundle_num = AGG_BUNDLE_NUM_NONE;
  // These assignments replace fields of the media record copied just above, so they have to follow
  // the copy.
  ifd->ifd_media.ifd_link = 3;
  ifd->ifd_media.ifm_media_link[0] = 1;
  ifd->ifd_kind = AE_IFT_8023AD;
  ifd->ifd_media.ifm_class = 2;
  ifd->ifd_l2hdr_len = ETHER_HDR_LEN;
  // 1500 bytes of payload plus the 14-byte Ethernet header.
  ifd->ifd_mtu = 1514;
  install_ops(ifd);
  ifd->ifd_flags = 3;
  ifd->ifd_index = req->idr_index;
  ifd->ifd_snmp_index = req->idr_snmp_index;
  memcpy(ifd->ifd_name, name, namelen);
  // One usable member is enough to bring the bundle up until a change request sets another
  // minimum. Zero in a request means "leave as it is".
  media_of(ifd)->min_links = 1;
  // The send-queue limits (kSendqBytes, kSendqPacketsMax) are not kept: a
  // bundle's output goes straight to a member by TTP and no queue reads them.
  if (backup()) {
    ifd->ifd_status = req->idr_status;
  } else {
    // A new bundle has no members yet, so it starts down. ae_bundlestate_ifd_change clears the bit
    // once enough links count.
    ifd->ifd_status = IFDS_DOWN;
    stamp_now(ifd);
  }

  // Its link-level addresses.
  if (req->idr_addr1 == nullptr) {
    kern_log(LOG_ERR, "%s: no sockaddr_dl\n", ifd->ifd_name);
    return ae_ifd_add_fail(ae, false, EINVAL);
  }
  if (!sdl_well_formed(req->idr_addr1, namelen)) {
    kern_log(LOG_ERR, "%s: improper sockaddr_dl\n", ifd->ifd_name);
    return ae_ifd_add_fail(ae, false, EINVAL);
  }
  const uint8_t *mac = sdl_mac(req->idr_addr1);
  // Two separate copies are needed because ae_ifdconfig_change overwrites entry 0 in place and
  // leaves entry 1 alone. Each is freed on its own.
  ifd->ifd_addrs[0] = sdl_make(mac);
  ifd->ifd_addrs[1] = sdl_make(mac);
  if (ifd->ifd_addrs[0] == nullptr || ifd->ifd_addrs[1] == nullptr) return ae_ifd_add_fail(ae, false, ENOMEM);

  // The MAC-filter slots and tree.
  ae->ae_filter_slots = static_cast<uint8_t *>(malloc(AE_FILTER_SLOTS / 8, M_DEVBUF, M_NOWAIT | M_ZERO));
  if (ae->ae_filter_slots == nullptr) return ae_ifd_add_fail(ae, false, ENOMEM);
  ae->ae_mfilter = i802_mac_filter_alloc();
  if (ae->ae_mfilter == nullptr) return ae_ifd_add_fail(ae, false, ENOMEM);
  if (int e = i802_filter_init(ae->ae_mfilter, mac, 0); e != 0) {
    if (trace_flags(ifd) & IF_PFE_TRACE_DEBUG)
      kern_log(LOG_ERR, "%s: Failed to initialize mcast filter for %02x:%02x:%02x:%02x:%02x:%02x\n", ifd->ifd_name,
               mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return ae_ifd_add_fail(ae, false, e);
  }

  // Link protection, LACP and the link table.
  ae->ae_lp_state = backup() ? LINK_PROT_STATE_NONE_ACTIVE : LINK_PROT_STATE_WAIT_FOR_PRIMARY;
  // Bounded by the tunable and by the array size, so a tunable larger than AE_LINK_SLOTS cannot
  // run past the table. The other walks over ae_links use the same pair of limits.
  for (int i = 0; i < ae_max_links && i < AE_LINK_SLOTS; i++) {
    ae->ae_links[i].aec_role = 0;
    ae->ae_links[i].aec_active = 0;
    ae->ae_links[i].aec_actor_port_prio = 127;
    ae->ae_links[i].aec_actor_key = 0x7FFF;
  }
  ae->aeifd_lacp.options.mode = AE_LACP_OFF;
  ae->aeifd_lacp.options.periodic = 1;
  ae->aeifd_lacp.options.trace = 0;
  ae->aeifd_lacp.options.sys_prio = 0x7FFF;
  ae->ae_selected = 0;
  if (!lacp_in_userspace)
    for (int i = 0; i < agg_max_links && i < AE_LINK_SLOTS; i++) lacp_init(&ae->ae_links[i]);
  memset(ae->ae_remote_chassis, 0, sizeof ae->ae_remote_chassis);
  add_marker(ae);

  // Capabilities, queue statistics and the spanning-tree index.
  const struct ifmedia *caps = mm;
  if (ifd_t *parent = ifd_lookup_index(req->idr_parent); req->idr_parent != 0 && parent != nullptr)
    caps = media_of(parent);
  // Taken from the parent device when the request names one that exists, otherwise from the
  // request's media. Bit 0x10 of entry 2 later decides whether units of a bundle that is not of
  // the AE port type count ingress queues.
  ae->ae_caps[0] = caps->med_f23;
  ae->ae_caps[1] = caps->med_f24;
  ae->ae_caps[2] = static_cast<uint16_t>(caps->med_f25 | 0x80);
  ae->ae_caps[3] = caps->med_f29;
  // The bundle queues as many classes as the engines' default scheduler.
  if (ifd->ifd_pfe_attr.ipa_nqueues == 0) ifd->ifd_pfe_attr.ipa_nqueues = kAeQueues;
  // if_pfe_ae_iflconfig sizes each unit's queue counters from this number.
  ctx->queues = ifd->ifd_pfe_attr.ipa_nqueues;
  if (int e = ifd_q_stats_alloc(ifd); e != 0) return ae_ifd_add_fail(ae, false, e);
  // A backup allocates no spanning-tree index of its own, and release likewise deletes none there.
  // The two tests must stay matched.
  if (!backup()) {
    struct stp_ifr ifr = {};
    memcpy(ifr.name, ifd->ifd_name, namelen < sizeof ifr.name ? namelen : sizeof ifr.name - 1);
    struct stp_params params = {};
    struct stp_entry *stp = nullptr;
    if (int e = stp_alloc_idx(&ifr, 0, 0, &params, 0, &stp); e != 0) return ae_ifd_add_fail(ae, false, e);
    ifd->ifd_stp_index = stp->index;
  }

  if_pfe_ifd_record_fill(ifd);

  // From here on the device can be found by others, so everything above has to be complete, and a
  // later failure must detach it before freeing it.
  if (ifd_attach(ifd) != 0) {
    kern_log(LOG_ERR, "ae_ifd_add: Failed to add ifd, no memory\n");
    return ae_ifd_add_fail(ae, true, ENOMEM);
  }
  ifd_change(ifd, 8);
  // The rest of the request is applied through the ordinary change path. The link address was
  // already copied from the same request, so it compares equal there and is not reported a second
  // time.
  if (int e = ifd->ifd_ops.ifdconfig(ifd, IFOP_CHANGE, req); e != 0) {
    kern_log(LOG_ERR, "ae_ifd_add: Failed to config new ifd\n");
    ifd_detach(ifd);
    return ae_ifd_add_fail(ae, true, e);
  }
  if (trace_flags(ifd) & IF_PFE_TRACE_CREATE)
    kern_log(LOG_DEBUG, "ae_ifd_add: Added pseudo-nic %d,pic %d, port %d, chan %d, type %d(%s)\n", m->ifm_fpc_slot,
             mm->pic, ifd->ifd_port, 0, m->ifm_porttype, kind);
  *out = ifd;
  return 0;
}

// ---- device change and delete ----

int ae_ifdconfig(ifd_t *ifd, int op, struct ifdconfig_req *req) {
  switch (op) {
    case IFOP_ADD:
      return EINVAL;
    case IFOP_CHANGE:
      return ae_ifdconfig_change(ifd, op, req);
    case IFOP_DELETE:
      return ae_ifdconfig_delete(ifd);
    case IFOP_GET:
      return 0;
    default:
      return EOPNOTSUPP;
  }
}

// The walks in this file pass a null argument, so units whose state and bandwidth are unchanged
// stay silent.
static int walk_ifl_state(void *arg, ifl_t *ifl) { return ae_bundlestate_ifl_change(arg, ifl); }

// Collects what changed as bits: 2 status, 4 media, 8 link address, 0x1000 options carried, 0x2000
// SNMP index. It then announces them together in one ifd_change call near the end.
int ae_ifdconfig_change(ifd_t *ifd, int, struct ifdconfig_req *req) {
  if (ifd == nullptr || req == nullptr) return EINVAL;
  aeifd_t *ae = aeifd_of(ifd);
  const uint32_t smask = backup() ? kStatMaskChangeBackup : kStatMaskChange;
  const uint32_t keep = backup() ? kStatKeepBackup : kStatKeep;
  uint32_t bits = 0;
  if ((ifd->ifd_status & smask) != (req->idr_status & smask)) bits |= 2;
  if (req->idr_media != nullptr) {
    const struct ifmedia *m = media_of(req->idr_media);
    if (m->mtu != 0) {
      ifd->ifd_mtu = m->mtu;
      bits |= 4;
    }
    if (m->link_flags != ifd->ifd_options) {
      ifd->ifd_options = m->link_flags;
      bits |= 4;
    }
    if (m->min_links != 0) {
      if (m->min_links > ae_max_links) {
        if (trace_flags(ifd) & IF_PFE_TRACE_DEBUG)
          kern_log(LOG_ERR, "%s: Illegal media change minimum-links (error %d)\n", ifd->ifd_name, EINVAL);
        return EINVAL;
      }
      // Under link protection counts() admits only entries marked active, so standby members
      // cannot help to reach a minimum above one.
      if (m->min_links > 1 && link_protection(ae)) {
        kern_log(LOG_ERR, "%s: Illegal media change minimum-links in link-protection mode (error %d)\n",
                 ifd->ifd_name, EINVAL);
        return EINVAL;
      }
      // A new minimum can flip the state with no link changing. With two usable members, going
      // from 1 to 3 takes the bundle down, and going back to 2 brings it up. The device is
      // recomputed first, then each unit against the same minimum.
      if (m->min_links != media_of(ifd)->min_links) {
        media_of(ifd)->min_links = m->min_links;
        ae_bundlestate_ifd_change(ifd);
        ifl_walk(ifd, walk_ifl_state, nullptr);
      }
    }
  }
  if (req->idr_addr1 != nullptr) {
    if (!sdl_well_formed(req->idr_addr1, static_cast<unsigned>(strnlen(ifd->ifd_name, IFD_NAMELEN)))) {
      if (trace_flags(ifd) & 4) kern_log(LOG_CRIT, "%s: Bad media change (error %d)\n", ifd->ifd_name, EINVAL);
      return EINVAL;
    }
    const uint8_t *mac = sdl_mac(req->idr_addr1);
    // Points into the device's own sockaddr, made by sdl_make, so the memcpy below changes the
    // address in place.
    uint8_t *cur = const_cast<uint8_t *>(sdl_mac(ifd->ifd_addrs[0]));
    if (memcmp(mac, cur, 6) != 0) {
      if (trace_flags(ifd) & IF_PFE_TRACE_DEBUG)
        kern_log(LOG_INFO, "%s: new %02x:%02x:%02x:%02x:%02x:%02x; previous %02x:%02x:%02x:%02x:%02x:%02x\n",
                 ifd->ifd_name, mac[0], mac[1], mac[2], mac[3], mac[4], mac[5], cur[0], cur[1], cur[2], cur[3],
                 cur[4], cur[5]);
      memcpy(cur, mac, 6);
      bits |= 8;
    }
  }
  if (req->idr_snmp_index != 0 && req->idr_snmp_index != ifd->ifd_snmp_index) bits |= 0x2000;
  // For example, off a backup, status 0x1001 with a requested 0x6 gives 0x1007: the down and
  // link-up bits are kept, and bits 2 and 4 come from the request.
  if (bits & 2) ifd->ifd_status = (ifd->ifd_status & keep) | (req->idr_status & smask);
  if ((bits & 4) && req->idr_media != nullptr && req->idr_media->ifm_media_link[0] != 0 &&
      req->idr_media->ifm_media_link[0] != ifd->ifd_media.ifm_media_link[0])
    ifd->ifd_media.ifm_media_link[0] = req->idr_media->ifm_media_link[0];

  bool carried = false;
  // An error here does not stop the announcement below. The fields already changed are still
  // reported, and the error is returned last.
  const int err = if_pfe_ifdconfig_req_tlv(ifd, req, &carried);
  if (carried) bits |= 0x1000;
  // 0x200E leaves out 0x1000, so a request that merely carried options causes no ifd_change here.
  // When another bit is set, 0x1000 is passed along with it.
  if ((bits & 0x200E) != 0) {
    if (bits & 0x2000) ifd->ifd_snmp_index = req->idr_snmp_index;
    ifd_change(ifd, bits);
    if (bits & (2 | 8)) ether_ifchange(ifd, static_cast<int>(bits));
  }
  return err;
}

int ae_ifdconfig_delete(ifd_t *ifd) {
  aeifd_t *ae = aeifd_of(ifd);
  // Whichever timer is armed goes, whatever the state: its expiry would
  // find the device freed.
  ae_lp_cancel_timers(ifd);
  // The common delete frees the device and its context: what the driver
  // added is taken first and freed only once the device is gone.
  void *tree = ae->ae_mfilter;
  uint8_t *slots = ae->ae_filter_slots;
  void *state = ifd->ifd_pfe != nullptr ? ifd->ifd_pfe->drv_state : nullptr;
  struct sockaddr *addrs[2] = {ifd->ifd_addrs[0], ifd->ifd_addrs[1]};
  // If the common delete refuses, the device stays, so its filter tree, slots and addresses must
  // be left in place. The pointers were saved because ifd is no longer valid after success.
  if (int e = if_pfe_ifdconfig_delete(ifd); e != 0) return e;
  if (tree != nullptr) i802_mac_filter_free(tree);
  if (state != nullptr) free(state, M_DEVBUF);
  if (slots != nullptr) free(slots, M_DEVBUF);
  for (struct sockaddr *a : addrs)
    if (a != nullptr) free(a, M_IFDEVICE);
  return 0;
}

// ---- units ----

namespace {

uint8_t *unit_settings(const struct iflconfig_req *req) { return req != nullptr ? req->ilr_settings : nullptr; }

// On a backup, a unit's multicast next hops hear of its membership with
// the master's in-flight value from the replayed unit request (0 when the
// request carries none).
constexpr unsigned kAddiInFlight = 29;
void backup_membership(ifl_t *ifl) {
  if (!backup()) return;
  uint32_t v = 0;
  if (const struct rtcb *rtcb = current_rtcb; rtcb != nullptr && rtcb->rtcb_addi_valid && rtcb->rtcb_addi != nullptr) {
    // The index used below makes sense for the object array of a unit request alone, so any other
    // request type stops the system rather than reading a wrong entry.
    if (rtcb->rtcb_type != RTCB_TYPE_IFL)
      panic("Assertion %s (file %s, line %d) failed!", "addi && current_rtcb->rtcb_type == 6", __FILE__, __LINE__);
    v = static_cast<const struct if_idx_obj *>(rtcb->rtcb_addi)[kAddiInFlight].io_value;
  }
  if (use_agg_nh)
    rt_pfe_nh_agg_membership_change(ifl, static_cast<int>(v));
  else
    rt_pfe_nh_cont_membership_change(ifl, v);
}

// Two absent records are equal, and one absent record differs from any present one. Otherwise ids,
// tag types and tag count are compared.
bool vlan_differs(const struct ether_vlan_rec *a, const struct ether_vlan_rec *b) {
  if (a == nullptr || b == nullptr) return a != b;
  return a->evr_vid != b->evr_vid || a->evr_vid2 != b->evr_vid2 || a->evr_tpid != b->evr_tpid ||
         a->evr_ntags != b->evr_ntags || a->evr_tpid2 != b->evr_tpid2;
}

// use_agg_nh must select the same family here as it did when unit_add allocated the information. A
// unit without any is left alone.
void nh_info_free(ifl_t *ifl) {
  if (ifl->ifl_agg.nh_info == nullptr) return;
  if (use_agg_nh)
    rt_pfe_nh_agg_info_free(ifl);
  else
    rt_pfe_cont_info_free(ifl);
}

// Frees memory only. Detaching the unit, withdrawing its VLAN id and freeing its next-hop
// information must come first, since those steps still read the record.
void unit_free(aeifl_t *u) {
  if (u->ael_vlan != nullptr) free(u->ael_vlan, M_IFLOGICAL);
  if (u->ael_stats != nullptr) free(u->ael_stats, M_IFSTAT);
  if (u->ael_reth_tlvs.buf != nullptr) free(u->ael_reth_tlvs.buf, M_DEVBUF);
  if (u->ifl.ifl_agg.stats != nullptr) free(u->ifl.ifl_agg.stats, M_IFLOGICAL);
  free(u, M_IFLOGICAL);
}

// Builds and attaches a unit, undoing the finished steps in reverse on failure. The incoming flags
// are already masked by ae_iflconfig.
int unit_add(ifd_t *ifd, struct iflconfig_req *req, uint32_t flags, ifl_t **out) {
  struct ether_vlan_rec asked;
  const struct ether_vlan_rec *vlan = ether_iflconfig_req_vlan(req, &asked) ? &asked : nullptr;
  if (vlan != nullptr) {
    if (vlan->evr_vid > kVlanMax && !(flags & kIflVlanWide)) return EINVAL;
    ifd->ifd_l2hdr_len = ETHER_VLAN_HDR_LEN;
  } else {
    // An untagged unit claims all untagged traffic, so it is refused when the device already has a
    // unit.
    if (ifl_findnext(ifd, nullptr) != nullptr) return EEXIST;
    ifd->ifd_l2hdr_len = ETHER_HDR_LEN;
  }
  auto *u = static_cast<aeifl_t *>(malloc(sizeof(aeifl_t), M_IFLOGICAL, M_NOWAIT | M_ZERO));
  if (u == nullptr) return ENOMEM;
  ifl_t *ifl = &u->ifl;
  ifl->ifl_dev = ifd;
  ifl->ifl_subunit = req->ilr_subunit;
  ifl->ifl_status = flags;
  const uint8_t *set = unit_settings(req);
  uint32_t mtu = 0;
  uint8_t enc = 0, hdr = 0;
  if (set != nullptr) {
    // The settings hold a 4-byte MTU, then the encapsulation byte, then the header-length byte.
    // Zero in a field selects its default: the device MTU, encapsulation 3 or the plain Ethernet
    // header length.
    memcpy(&mtu, set, 4);
    enc = set[4];
    hdr = set[5];
  }
  ifl->ifl_media_word = mtu != 0 ? mtu : ifd->ifd_mtu;
  ifl->ifl_encap = enc != 0 ? enc : 3;
  u->ael_hdrlen = hdr != 0 ? hdr : ETHER_HDR_LEN;
  ifl->ifl_index = req->ilr_index;
  ifl->ifl_snmp_index = req->ilr_snmp_index;
  ifl->ifl_byte_d = req->ilr_byte_d;
  patricia_root_init(&ifl->ifl_ifvcs, 0, 4, 0);
  if (vlan != nullptr) {
    if (int e = ether_ae_vid_add(ifl, req, &u->ael_vlan); e != 0) {
      unit_free(u);
      return e;
    }
    // Overrides any encapsulation given in the settings, because a tagged unit has a fixed one.
    ifl->ifl_encap = 13;
  }
  u->ael_stats = static_cast<uint8_t *>(malloc(IFD_STATS_SIZE, M_IFSTAT, M_NOWAIT | M_ZERO));
  if (u->ael_stats == nullptr) {
    // The VLAN id is withdrawn before unit_free releases the record that describes it.
    if (u->ael_vlan != nullptr) ether_ae_vid_delete(ifl, u->ael_vlan);
    unit_free(u);
    return ENOMEM;
  }
  if (int e = ifl_attach(ifd, ifl); e != 0) {
    if (ifd->ifd_l2hdr_len == ETHER_VLAN_HDR_LEN && u->ael_vlan != nullptr) ether_ae_vid_delete(ifl, u->ael_vlan);
    unit_free(u);
    return e;
  }
  ifl->ifl_agg.unit = static_cast<uint16_t>(ifl->ifl_subunit);
  ifl->ifl_agg.count = 0;
  // The unit's aggregate next-hop information, or its container record.
  if (int e = use_agg_nh ? rt_pfe_nh_agg_info_alloc_and_set(ifl) : rt_pfe_cont_info_alloc_and_set(ifl); e != 0) {
    nh_info_free(ifl);
    ifl_detach(ifl);
    if (u->ael_vlan != nullptr) ether_ae_vid_delete(ifl, u->ael_vlan);
    unit_free(u);
    return e;
  }
  u->ael_reth_tlvs = {};
  // A new unit has no members, so it starts hard down until ae_bundlestate_ifl_change finds enough
  // of them. If the request already set the bit, nothing changes and nothing is announced.
  if (!(ifl->ifl_status & IFF_HARDDOWN)) {
    ifl->ifl_status |= IFF_HARDDOWN;
    ifl_change(ifl, 1);
  }
  *out = ifl;
  return 0;
}

int unit_change(ifl_t *ifl, struct iflconfig_req *req, uint32_t mask, uint32_t flags) {
  aeifl_t *u = aeifl_of(ifl);
  uint32_t bits = 0;
  struct ether_vlan_rec asked;
  const struct ether_vlan_rec *vlan = ether_iflconfig_req_vlan(req, &asked) ? &asked : nullptr;
  if (vlan != nullptr && vlan_differs(vlan, u->ael_vlan)) {
    // The VLAN cannot change under a unit that has member links or configured families, as both
    // were set up with the old tag.
    if (ifl->ifl_agg.count != 0 || ifl->ifl_iffs != nullptr) return EINVAL;
    struct ether_vlan_rec *copy = nullptr;
    // The new record is obtained before the old one is freed, so a failure leaves the unit with
    // its old VLAN.
    if (int e = ether_ae_vid_change(ifl, req, &copy); e != 0) return e;
    if (u->ael_vlan != nullptr) free(u->ael_vlan, M_IFLOGICAL);
    u->ael_vlan = copy;
    bits |= 2;
  }
  if (req->ilr_snmp_index != 0 && req->ilr_snmp_index != ifl->ifl_snmp_index) {
    ifl->ifl_snmp_index = req->ilr_snmp_index;
    bits |= 0x20;
  }
  const uint32_t old = ifl->ifl_status;
  if ((old & mask) != (flags & mask)) {
    // Bits outside the mask keep their old value, so a request cannot alter state that is decided
    // elsewhere.
    ifl->ifl_status = (old & ~mask) | (flags & mask);
    bits |= 1;
  }
  if (bits != 0) ifl_change(ifl, bits);
  return 0;
}

}  // namespace

int ae_iflconfig(ifd_t *ifd, ifl_t *ifl, int op, struct iflconfig_req *req, ifl_t **out) {
  const uint32_t mask = backup() ? kIflMaskBackup : kIflMask;
  const uint32_t flags = req != nullptr ? req->ilr_status & mask : 0;
  switch (op) {
    case IFOP_ADD: {
      if (req == nullptr) return EINVAL;
      ifl_t *n = nullptr;
      if (int e = unit_add(ifd, req, flags, &n); e != 0) return e;
      backup_membership(n);
      // The members are associated once the unit is attached and has its next-hop information, not
      // before.
      agg_bundle_assoc_links(ifd, n, IFOP_ADD);
      if (out != nullptr) *out = n;
      return 0;
    }
    case IFOP_CHANGE:
      if (ifl == nullptr || req == nullptr) return EINVAL;
      if (out != nullptr) *out = ifl;
      if (int e = unit_change(ifl, req, mask, flags); e != 0) return e;
      backup_membership(ifl);
      return 0;
    case IFOP_DELETE: {
      if (ifl == nullptr) return EINVAL;
      // Families must be removed first. Freeing the unit while they exist would leave them
      // pointing at it.
      if (ifl->ifl_iffs != nullptr) return EISCONN;
      aeifl_t *u = aeifl_of(ifl);
      // Teardown order matters: members leave while the unit is still attached, and the next-hop
      // information is freed through ifl before unit_free. That call releases ifl as well, because
      // it is embedded in the aeifl_t.
      agg_bundle_assoc_links(ifd, ifl, IFOP_DELETE);
      if (u->ael_vlan != nullptr) ether_ae_vid_delete(ifl, u->ael_vlan);
      ifl_detach(ifl);
      nh_info_free(ifl);
      unit_free(u);
      if (out != nullptr) *out = nullptr;
      return 0;
    }
    default:
      return EOPNOTSUPP;
  }
}

// Works on a unit that ae_iflconfig has already made. The add allocates just what is still absent,
// so repeating it does not replace existing counters.
int if_pfe_ae_iflconfig(ifl_t *ifl, int op, struct iflconfig_req *req) {
  if (ifl == nullptr) return EINVAL;
  switch (op) {
    case IFOP_ADD: {
      if (backup() && req != nullptr)
        if (int e = if_pfe_reth_ifl_tlv_config(ifl->ifl_dev, ifl, req); e != 0) return e;
      if (int e = if_pfe_iflconfig_change(ifl, op, req); e != 0) return e;
      if (ifl->ifl_pfe == nullptr)
        if (int e = if_pfe_ifl_add(ifl); e != 0) return e;
      struct if_pfe_ifl_context *c = ifl->ifl_pfe;
      if (c->qstats == nullptr) {
        ifd_t *ifd = ifl->ifl_dev;
        const uint16_t q = ifd->ifd_pfe != nullptr ? ifd->ifd_pfe->queues : 0;
        const bool ingress = (aeifd_of(ifd)->ae_caps[2] & 0x10) != 0 || ifd->ifd_porttype == AE_PORTTYPE_AE;
        if (if_pfe_ifl_qstats_alloc(c, q, ingress ? q : 0) != 0) return ENOMEM;
        // With 8 queues this gives 3840 + 5096 = 8936 bytes, or 12776 when ingress queues are
        // counted too. It has to grow along with the blocks allocated above.
        c->tlv_stat_size = 480u * q + (ingress ? 480u * q : 0) + 5096u;
      }
      // The bundle statistics area the get-info rounds fill.
      if (ifl->ifl_agg.stats == nullptr) {
        ifl->ifl_agg.stats =
            static_cast<struct agg_stats_area *>(malloc(sizeof(struct agg_stats_area), M_IFLOGICAL, M_WAITOK | M_ZERO));
        if (ifl->ifl_agg.stats == nullptr) return ENOMEM;
      }
      return 0;
    }
    case IFOP_CHANGE:
      if (backup() && req != nullptr)
        if (int e = if_pfe_reth_ifl_tlv_config(ifl->ifl_dev, ifl, req); e != 0) return e;
      return if_pfe_iflconfig_change(ifl, op, req);
    case IFOP_DELETE:
      if (ifl->ifl_agg.stats != nullptr) free(ifl->ifl_agg.stats, M_IFLOGICAL);
      // Cleared because unit_free also frees this pointer when it is set, and a stale value would
      // be freed twice.
      ifl->ifl_agg.stats = nullptr;
      return if_pfe_iflconfig_delete(ifl);
    case IFOP_GET:
      return 0;
    default:
      return EOPNOTSUPP;
  }
}

// ---- bundle state ----

struct ae_child *ae_child_of(ifd_t *bundle, const ifd_t *member) {
  if (bundle == nullptr || member == nullptr) return nullptr;
  aeifd_t *ae = aeifd_of(bundle);
  for (int i = 0; i < ae_max_links && i < AE_LINK_SLOTS; i++)
    if (ae->ae_links[i].aec_ifd == member) return &ae->ae_links[i];
  return nullptr;
}

// With LACP off, the member's link status decides alone. Otherwise its mux must also be collecting
// and distributing. Unlike counts(), this ignores aec_active, so a standby link can be reported as
// up.
int ae_check_if_link_up(ifd_t *member) {
  if (member == nullptr) {
    kern_log(LOG_ERR, "%s: cifd NULL!!\n", "ae_check_if_link_up");
    return 0;
  }
  ifd_t *bundle = member->ifd_bundle;
  if (bundle == nullptr) {
    kern_log(LOG_ERR, "%s: pifd NULL!!\n", "ae_check_if_link_up");
    return 0;
  }
  if (member->ifd_status & 0x3) return 0;
  if (aeifd_of(bundle)->aeifd_lacp.options.mode == AE_LACP_OFF) return 1;
  const struct ae_child *c = ae_child_of(bundle, member);
  return (c != nullptr ? c->aec_mux_state : 0) == AE_MUX_COLLECTING_DISTRIBUTING;
}

namespace {

// Whether the member of an entry counts for the bundle.
bool counts(aeifd_t *ae, const struct ae_child &c) {
  if (c.aec_ifd == nullptr || (c.aec_ifd->ifd_status & 0x3)) return false;
  if (ae->aeifd_lacp.options.mode != AE_LACP_OFF && c.aec_mux_state != AE_MUX_COLLECTING_DISTRIBUTING) return false;
  if ((link_protection(ae) || ae->ae_reth) && !c.aec_active) return false;
  return true;
}

}  // namespace

// Recounts usable members and acts on differences alone. With a minimum of 2 and two members of
// speed 10, the bundle comes up at 20. Losing one takes it down with speed 0.
void ae_bundlestate_ifd_change(ifd_t *ifd) {
  aeifd_t *ae = aeifd_of(ifd);
  uint32_t count = 0;
  uint64_t sum = 0;
  for (int i = 0; i < ae_max_links && i < AE_LINK_SLOTS; i++)
    if (counts(ae, ae->ae_links[i])) {
      count++;
      sum += media_of(ae->ae_links[i].aec_ifd)->speed;
    }
  struct ifmedia *m = media_of(ifd);
  const bool down = (ifd->ifd_status & IFDS_DOWN) != 0;
  bool changed = false;
  if (down && count >= m->min_links) {
    ifd->ifd_status &= ~IFDS_DOWN;
    m->speed = sum;
    changed = true;
  } else if (!down && count < m->min_links) {
    ifd->ifd_status |= IFDS_DOWN;
    m->speed = 0;
    changed = true;
  }
  if (changed) {
    peer_set_ifd_mstate_peer(ifd, nullptr, 0);
    ifd_change(ifd, 7);
    kern_log(LOG_WARNING, "%s: bundle %s: bundle IFD state changed to %s\n", "ae_bundlestate_ifd_change",
             ifd->ifd_name, (ifd->ifd_status & IFDS_DOWN) ? "DOWN" : "UP");
    if (!backup()) stamp_now(ifd);
  } else if (!down && sum != m->speed) {
    // The bundle stays up and its capacity changed, so only the media bit is announced. With a
    // minimum of 1, losing one of two equal members halves the speed here.
    m->speed = sum;
    ifd_change(ifd, 4);
  }
}

// Does the same for one unit, but counts member units: both the member unit and its device must be
// usable. The sum uses unit bandwidth, not device speed. A non-null report asks for a notification
// even when nothing changed.
int ae_bundlestate_ifl_change(void *report, ifl_t *ifl) {
  ifd_t *ifd = ifl->ifl_dev;
  aeifd_t *ae = aeifd_of(ifd);
  uint32_t count = 0;
  uint64_t sum = 0;
  for (int i = 0; i < ae_max_links && i < AE_LINK_SLOTS; i++) {
    ifl_t *l = ifl->ifl_agg.members[i];
    if (l == nullptr || (l->ifl_status & 0x3) || l->ifl_dev == nullptr) continue;
    // The entry is looked up by the member's device rather than by slot i, so the test applies to
    // the link that device really occupies.
    const struct ae_child *c = ae_child_of(ifd, l->ifl_dev);
    if (c == nullptr || !counts(ae, *c)) continue;
    count++;
    sum += l->ifl_bandwidth;
  }
  // Units have no minimum of their own and use the device's.
  const uint8_t min = media_of(ifd)->min_links;
  const bool down = (ifl->ifl_status & IFF_HARDDOWN) != 0;
  bool changed = false;
  if (down && count >= min) {
    ifl->ifl_status &= ~IFF_HARDDOWN;
    ifl->ifl_bandwidth = sum;
    changed = true;
  } else if (!down && count < min) {
    ifl->ifl_status |= IFF_HARDDOWN;
    ifl->ifl_bandwidth = 0;
    changed = true;
  }
  if (changed) {
    // 0x41 joins the status bit 1 and the bandwidth bit 0x40. The branch below, where bandwidth
    // alone differs, sends 0x40.
    ifl_change(ifl, 0x41);
    kern_log(LOG_WARNING, "bundle %s.%d: bundle IFL state changed to %s\n", ifd->ifd_name,
             static_cast<int>(ifl->ifl_subunit), (ifl->ifl_status & IFF_HARDDOWN) ? "DOWN" : "UP");
    ether_do_ifchange(ifd, ifl, 0, 1);
  } else if (!down && sum != ifl->ifl_bandwidth) {
    ifl->ifl_bandwidth = sum;
    ifl_change(ifl, 0x40);
  } else if (report != nullptr) {
    ifl_change(ifl, 0x10);
  }
  return 0;
}

// Call this while the entry still names its device and that device still points to the bundle,
// otherwise it does nothing. The bundle is recomputed first, then its units, and then the next
// hops of the member's own units.
void ae_linkstate_ifd_change_status(struct ae_child *entry) {
  ifd_t *bundle = entry != nullptr && entry->aec_ifd != nullptr ? entry->aec_ifd->ifd_bundle : nullptr;
  if (bundle == nullptr) return;
  ae_bundlestate_ifd_change(bundle);
  ifl_walk(bundle, walk_ifl_state, nullptr);
  ifl_walk(entry->aec_ifd, ae_linkstate_nh_change, nullptr);
}

}  // extern "C"

// ---- tunables and module record ----

SYSCTL_DECL(_net_link);
SYSCTL_DECL(_net_link_ether);
SYSCTL_NODE(_net_link_ether, OID_AUTO, lacp, CTLFLAG_RW, nullptr, "LACP");
// Appears as net.link.ether.lacp.enable_userspace and can be written while the system runs.
SYSCTL_INT(_net_link_ether_lacp, OID_AUTO, enable_userspace, CTLFLAG_RW, &lacp_in_userspace, 0,
           "LACP runs in a user-space daemon");

namespace {
void ae_init_fn(void) { ae_initialize(); }
int ae_modevent(module_t mod, int event, void *arg) { return if_ae_modevent(mod, event, arg); }
// The third field reaches if_ae_modevent as its arg, where it is cast back to a function and
// called on load.
moduledata_t if_ae_mod = {"if_ae", ae_modevent, reinterpret_cast<void *>(ae_init_fn)};
}  // namespace
// The load step registers the device kinds, so it runs just after the
// interface layer's start-up has made the kinds' tree.
DECLARE_MODULE(if_ae, if_ae_mod, SI_SUB_CONFIGURE, SI_ORDER_SECOND);
