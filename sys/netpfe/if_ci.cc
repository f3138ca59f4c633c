// The container driver: "ci" devices bundle SONET member links running PPP
// or Cisco HDLC under one unit (unit 0). Creation, the device change with
// its encapsulation, minimum links and bandwidth, the one unit with its
// container next-hop record, the container-link family of each member
// unit, the driver's TLVs and device information, and the activation and
// weight messages that tell the engines which members carry traffic.
//
// The SA bundle driver is the same device, unit and family code with a
// kind record of its own (netpfe/if_sa.cc): every routine here that both
// use takes the kind.

#include "netpfe/if_ci.h"

#include "idl/ifmsg_idl.h"
#include "idl/ifopt_agg_idl.h"
#include "idl/rts_idl.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "net/if_agg_tree.h"
#include "net/if_dev.h"
#include "net/if_dl.h"
#include "net/if_family.h"
#include "net/if_link_dev_calls.h"
#include "net/if_local.h"
#include "net/if_ml_platform.h"
#include "net/if_pred.h"
#include "net/if_tree.h"
#include "net/if_unit.h"
#include "netpfe/if_pfe_ae.h"
#include "netpfe/if_pfe_config.h"
#include "netpfe/if_pfe_ifmsg.h"
#include "netpfe/if_pfe_qcount.h"
#include "netpfe/if_pfe_tlv.h"
#include "netpfe/pfe_peer.h"
#include "netpfe/rt_pfe_agg.h"
#include "netpfe/rt_pfe_cont.h"
#include "netpfe/rt_pfe_nh_agg.h"
#include "netrtsock/qrv_caps.h"
#include "netrtsock/rts_ifmsg_build.h"
#include "netrtsock/rtsm.h"
#include "netrtsock/rtsock.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/module.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/time.h"

namespace {

// Each mask and its keep word are complements, so a status update takes the masked bits from the
// request and leaves the rest alone. The backup mask is wider by 0x00030009, bits the master keeps
// for itself and a backup copies from the request. A bit moved in one word must move in its
// partner.
constexpr uint32_t kFlagMask = 0xE6808F06u, kFlagMaskBackup = 0xE6838F0Fu;
constexpr uint32_t kFlagKeep = 0x197F70F9u, kFlagKeepBackup = 0x197C70F0u;
// The backup mask adds 0x00601009. One of those bits is kIflDown, so a request on the master
// cannot set the down bit of a unit, while a replicated one can.
constexpr uint32_t kIflMask = 0xF91EACD6u, kIflMaskBackup = 0xF97EBCDFu;
constexpr uint32_t kIflKernel = 0x10;
constexpr uint32_t kIflDown = 0x1;
// Bits 0, 1 and 3: any one of them set in a member's status makes the activation messages say
// deactivate.
constexpr uint32_t kUnusableBits = 0xB;
constexpr uint32_t kIffNamed = 0x20;  // family flag word 1: the kept address names the bundle
// Keep and take are complements here as well. kIffNamed (0x20) lies in the take word, so a backup
// learns it from the request.
constexpr uint32_t kIff1Keep = 0xD60006C0u, kIff1Take = 0x29FFF93Fu;
constexpr uint32_t kIff2Keep = 0xFFC9BE01u, kIff2Take = 0x003641FEu;
constexpr uint8_t kEncapPpp = 4, kEncapCisco = 6;
constexpr uint8_t kMediaClass = 2;
constexpr uint8_t kNoCard = IFM_FPC_NONE;
constexpr uint16_t kInfoConfig = 4;
constexpr uint16_t kBundleQueues = 8;
constexpr unsigned kSdlType = 8;
// The slot of a unit request's replicated information that carries the
// container next-hop value of the master.
constexpr unsigned kAddiContValue = 29;

bool backup() { return qrv_backup_replicated(); }

struct ifmedia *media_of(ifd_t *ifd) { return reinterpret_cast<struct ifmedia *>(&ifd->ifd_media); }
struct ifmedia *media_of(ifmedia_t *m) { return reinterpret_cast<struct ifmedia *>(m); }
uint32_t trace_flags(const ifd_t *ifd) { return ifd->ifd_pfe != nullptr ? ifd->ifd_pfe->opts.trace_flags : 0; }
uint8_t &encap_of(ifd_t *ifd) { return ifd->ifd_media.ifm_media_link[0]; }
const char *dev_name(const ifl_t *ifl) { return ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : ""; }

// Adds the boot time's whole seconds to the uptime, which turns a time since boot into a calendar
// time. Its microseconds remain those of the uptime clock.
void stamp_now(ifd_t *ifd) {
  struct timeval up;
  getmicrouptime(&up);
  ifd->ifd_change_time = up;
  ifd->ifd_change_time.tv_sec += boottime.tv_sec;
}

// Runs for a device that is not attached, either not yet or no longer. The null checks let it
// serve a half-built device, which works because creation allocates the record zeroed. The queue
// statistics hang off the context and have to go before it.
void release(struct agg_ifd *a) {
  if (struct if_pfe_ifd_context *c = a->ifd.ifd_pfe; c != nullptr) {
    ifd_q_stats_free(c);
    free(c, M_DEVBUF);
  }
  if (a->ifd.ifd_addrs[0] != nullptr) free(a->ifd.ifd_addrs[0], M_IFDEVICE);
  free(a, M_IFDEVICE);
}

int add_fail(struct agg_ifd *a, int err) {
  release(a);
  return err;
}

int stat_slot(ifd_t *ifd, int kind, ifl_t *ifl, int cls, void *reply) {
  return if_pfe_agg_stat(ifd, kind, ifl, cls, static_cast<struct ifallstats *>(reply));
}

// ---- member families ----

// The link-level address of a member family, with its bundle record.
struct member_sdl {
  const uint8_t *b = nullptr;
  // The lengths and offsets are read straight from the address bytes, so callers test the record
  // with rec_inside() before they follow rec().
  uint8_t len() const { return b[0]; }
  uint8_t type() const { return b[kSdlType]; }
  uint8_t alen() const { return b[SDL_ALEN]; }
  // The record follows the interface name inside the address: with a name of 4 bytes it starts at
  // SDL_DATA + 4.
  unsigned rec_off() const { return SDL_DATA + b[SDL_NLEN]; }
  const uint8_t *rec() const { return b + rec_off(); }
  bool rec_inside() const { return rec_off() + CONT_BUNDLE_REC_LEN <= len(); }
};

// The bundle record's name-length byte in the family's kept address copy.
uint8_t *kept_name_len(iff_t *iff) {
  auto *copy = static_cast<uint8_t *>(iff->iff_data);
  if (copy == nullptr) return nullptr;
  const unsigned off = SDL_DATA + copy[SDL_NLEN] + AGG_BUNDLE_NAMELEN;
  // The copy was allocated with the length found in its own first byte, so comparing the offset
  // with copy[0] keeps the returned pointer inside the allocation.
  return off < copy[0] ? copy + off : nullptr;
}

// A name that fills the whole field has no terminating null. The bounded count then gives
// AGG_BUNDLE_NAMELEN instead of running on.
uint8_t stored_name_len(const iff_t *iff) {
  return static_cast<uint8_t>(strnlen(iff->iff_agg.name, AGG_BUNDLE_NAMELEN));
}

bool is_member_family(const struct cont_kind *k, const iff_t *iff) {
  if (iff == nullptr) return false;
  // An SA member is recognised by its procs table and a container member by its address family, so
  // iff_procs must be set before a family can pass as an SA member.
  return k->sa ? iff->iff_procs == k->procs : iff_af_is_container_link(iff->iff_af);
}

void report_membership(const struct cont_kind *k, ifl_t *bundle) {
  // A member whose bundle is not linked yet has a null bundle here, and there is no one to tell.
  if (bundle == nullptr) return;
  if (k->sa)
    rt_pfe_nh_agg_report_membership_change(bundle);
  else
    rt_pfe_nh_cont_report_membership_change(bundle);
}

void family_free(iff_t *iff) {
  // Leaves iff_data alone, because the kept address copy goes with iff_detach. An attached family
  // therefore has to be detached before it comes here.
  iff_free_filter(iff);
  free(iff, M_IFFAMILY);
}

// ---- activation messages ----

bool seen_by(struct rts_ifstate *ifs, struct pfe_peer *peer) {
  // A null state or a peer without a client gives false, which the callers treat as nothing to
  // send and not as an error.
  return ifs != nullptr && peer->peer_ifs_client != nullptr &&
         rts_ifstate_client_seen_add(ifs, peer->peer_ifs_client) != 0;
}

int send_pair(struct pfe_peer *peer, int subtype, uint32_t first, uint32_t second) {
  // A peer that does not need the message counts as success, so callers can go on to their next
  // message.
  if (!peer_need_send(peer, IFM_MSG_TYPE, subtype, 255, 0, 0)) return 0;
  auto *p = static_cast<uint8_t *>(peer_build_ipc(peer, IFM_MSG_TYPE, subtype, CONT_ACTIVATE_LEN));
  if (p == nullptr) return ENOMEM;
  // The payload is two big-endian words, the bundle's index first and the member's second.
  const uint32_t w[2] = {htonl(first), htonl(second)};
  memcpy(p, w, sizeof w);
  return peer_send(peer, p);
}

bool ae_weighted(ifd_t *bundle) {
  // One of these three settings is enough to make an aggregated Ethernet bundle carry weights.
  // With all three zero, if_pfe_cont_send_nexthop_weights sends nothing for it.
  const aeifd_t *ae = aeifd_of(bundle);
  return ae->ae_agg_config[9] != 0 || ae->aeifd_lacp.options.link_prot != 0 || ae->ae_reth != 0;
}

// The member device in slot i of a bundle and whether it is the active one.
ifd_t *member_in_slot(ifd_t *bundle, int i, bool *active) {
  if (bundle->ifd_porttype == AE_PORTTYPE_AE || bundle->ifd_porttype == AE_PORTTYPE_FAB) {
    const struct ae_child &c = aeifd_of(bundle)->ae_links[i];
    *active = c.aec_active != 0;
    return c.aec_ifd;
  }
  // Container slots carry no active flag of their own, so *active is true even for an empty slot.
  // Callers look at the returned device first.
  struct agg_ifd *a = agg_ifd_of(bundle);
  *active = true;
  return a != nullptr ? a->members[i].ifd : nullptr;
}

}  // namespace

extern "C" {

const struct agg_ifd_ops ci_agg_ifd_ops = {
    .linkstate_ifl_change = cont_linkstate_ifl_change,
    .linkstate_ifd_change = aggr_linkstate_ifd_change,
    .num_child_links = aggr_num_child_links,
    .link_op = aggr_link_op,
};
const struct if_pfe_driver if_pfe_ci_driver = {if_pfe_cont_ifdconfig_tlv, if_pfe_agg_ifdstat_ipc,
                                               if_pfe_agg_iflstat_ipc};
// The entry is registered by address, with its tree node inside, and so needs static storage.
struct ifd_add_entry ifd_ci_add = {.iae_node = {}, .iae_name = "ci", .iae_add = ci_ifd_add};
// A member family carries no traffic of its own: every slot is empty.
const struct iff_procs cont_procs = {};

const struct cont_kind ci_kind = {
    .add_name = "ci_ifd_add",
    .source = "netpfe/if_ci",
    .max_pic = 0,
    .porttype = CI_PORTTYPE,
    .link_type = 2,
    .if_type = CONT_IFT,
    .mtu = 9192,
    .sdl_type = CONT_IFT,
    .family = CONT_FAMILY,
    .sa = false,
    .agg_ops = &ci_agg_ifd_ops,
    .driver = &if_pfe_ci_driver,
    .ifdconfig = cont_ifdconfig,
    .iflconfig = cont_iflconfig,
    .devinfo = if_pfe_cont_devinfo,
    .ifdupdate = nullptr,
    .mnh_attach = nullptr,  // chosen at creation by use_agg_nh
    .procs = &cont_procs,
};

// ---- module ----

int ci_initialize(void) {
  ifd_add_register(&ifd_ci_add);
  return 0;
}

int cont_kind_modevent(const char *module, int event, void *arg) {
  switch (event) {
    case MOD_LOAD:
      // The module's argument is its start-up function, carried as a void pointer and cast back
      // for the call.
      if (arg != nullptr) reinterpret_cast<void (*)(void)>(arg)();
      return 0;
    case MOD_UNLOAD:
      // Refusing the unload keeps in place the registered add entry and the operation tables that
      // existing devices point to.
      printf("%s module unload - not possible for this module type\n", module);
      return EINVAL;
    default:
      return EOPNOTSUPP;
  }
}

int if_ci_modevent(void *, int event, void *arg) { return cont_kind_modevent("if_ci", event, arg); }

// ---- device creation ----

int cont_kind_ifd_add(const struct cont_kind *k, unsigned namelen, const char *name, struct ifdconfig_req *req,
                      ifd_t **out) {
  // Creation checks the request, allocates and fills the device, attaches it, and then runs the
  // same request through the device's own change routine, which applies encapsulation, limits,
  // MTU, address and TLVs. Each failure after the first allocation leaves through add_fail, so
  // nothing stays allocated.
  if (req == nullptr) {
    kern_log(LOG_CRIT, "%s: Add attempted with no ifdreq structure\n", k->add_name);
    return EINVAL;
  }
  ifmedia_t *m = req->idr_media;
  if (m == nullptr) {
    kern_log(LOG_CRIT, "%s: Add attempted with no media struct\n", k->add_name);
    return EINVAL;
  }
  struct ifmedia *mm = media_of(m);
  // A bundle sits on no card, so its slot number has to be the "none" value.
  if (m->ifm_fpc_slot != kNoCard) {
    kern_log(LOG_CRIT, "%s: Add attempted with bad nic %d\n", k->add_name, m->ifm_fpc_slot);
    return EINVAL;
  }
  if (mm->pic > k->max_pic) {
    kern_log(LOG_CRIT, "%s: Add attempted with bad pic %d\n", k->add_name, mm->pic);
    return EINVAL;
  }
  if (m->ifm_porttype != k->porttype) {
    kern_log(LOG_CRIT, "%s: Add attempted with bad port type %d\n", k->add_name, m->ifm_porttype);
    return EINVAL;
  }
  // Cutting the name to IFD_NAMELEN - 1 bytes leaves the last byte of the zeroed name field as its
  // terminator.
  if (namelen >= IFD_NAMELEN) namelen = IFD_NAMELEN - 1;

  auto *a = static_cast<struct agg_ifd *>(malloc(sizeof(struct agg_ifd), M_IFDEVICE, M_NOWAIT | M_ZERO));
  if (a == nullptr) return ENOMEM;
  ifd_t *ifd = &a->ifd;
  auto *ctx = static_cast<struct if_pfe_ifd_context *>(
      malloc(sizeof(struct if_pfe_ifd_context), M_DEVBUF, M_NOWAIT | M_ZERO));
  if (ctx == nullptr) return add_fail(a, ENOMEM);
  ifd->ifd_pfe = ctx;
  ctx->driver = k->driver;
  ctx->tlv_stat_size = CONT_TLV_STAT_SIZE;
  ctx->sched_cookie = 0;
  ctx->cookie_len = 1;

  // The device record; NIC, PIC, port, channel and capabilities come with
  // the media record.
  ifd->ifd_media = *m;
  ifd->ifd_agg_ops = k->agg_ops;
  // A backup starts from the status it was sent, while the master starts the device hard down.
  ifd->ifd_status = backup() ? req->idr_status : IFF_HARDDOWN;
  ifd->ifd_media.ifd_link = k->link_type;
  // The media copy above brought the requested encapsulation along. Clearing it makes the change
  // request below see a difference and call install_encap; otherwise the two would compare equal
  // and no input routine would be installed.
  encap_of(ifd) = 0;
  ifd->ifd_kind = k->if_type;
  ifd->ifd_media.ifm_class = kMediaClass;
  ifd->ifd_mtu = k->mtu;
  struct ifmedia *dm = media_of(ifd);
  // dm points into the media record just copied, so these values replace what the request brought.
  // The change request at the end of creation may set them again.
  dm->mtu = k->mtu;
  dm->up_hold = 0;
  dm->down_hold = 0;
  dm->speed = 0;
  dm->min_links = 1;
  dm->min_bw = 0;
  ifd->ifd_flags = 3;
  ifd->ifd_snmp_index = req->idr_snmp_index;
  ifd->ifd_index = req->idr_index;
  ifd->ifd_bundle_num = AGG_BUNDLE_NUM_NONE;
  memcpy(ifd->ifd_name, name, namelen);
  // Parent index 0 means none, and an index that finds no device is passed over without an error.
  if (ifd_t *parent = req->idr_parent != 0 ? ifd_lookup_index(req->idr_parent) : nullptr; parent != nullptr) {
    const struct ifmedia *pm = media_of(parent);
    dm->med_f23 = pm->med_f23;
    dm->med_f24 = pm->med_f24;
    dm->med_f25 = pm->med_f25;
    dm->med_f29 = pm->med_f29;
  }
  // These defaults go into the caller's own media record and not just into the device. The change
  // request below reads that record, so an SA request without an MTU is applied with the kind's
  // MTU.
  if (k->sa) {
    if (!backup()) stamp_now(ifd);
    if (m->ifd_link == 0) m->ifd_link = 6;
    if (mm->mtu == 0) mm->mtu = k->mtu;
    m->ifm_class = 1;
  }
  struct ifd_ops &o = ifd->ifd_ops;
  o.ifdconfig = k->ifdconfig;
  o.pfe_iflconfig = if_pfe_agg_iflconfig;
  o.devinfo = k->devinfo;
  o.iflinfo = if_pfe_agg_iflinfo_slot;
  o.output = if_pfe_agg_ttp_output;
  o.stat = stat_slot;
  o.ifdupdate = k->ifdupdate;
  // A kind with its own attach routine keeps it. Otherwise use_agg_nh is read once, here, and a
  // later change of that setting does not reach devices that already exist.
  o.mnh_member = k->mnh_attach != nullptr ? k->mnh_attach
                 : use_agg_nh == 0        ? rt_pfe_nh_cont_mnh_attach
                                          : rt_pfe_nh_agg_mnh_attach;
  // Stays empty until install_encap puts in the routine that suits the encapsulation.
  o.input = nullptr;

  // The bundle queues as many classes as the engines' default scheduler.
  if (ifd->ifd_pfe_attr.ipa_nqueues == 0) ifd->ifd_pfe_attr.ipa_nqueues = kBundleQueues;
  ctx->queues = ifd->ifd_pfe_attr.ipa_nqueues;
  if (int e = ifd_q_stats_alloc(ifd); e != 0) return add_fail(a, e);
  if_pfe_ifd_record_fill(ifd);
  // Whatever error the attach returns is reported as ENOMEM.
  if (ifd_attach(ifd) != 0) return add_fail(a, ENOMEM);
  if (int e = ifd->ifd_ops.ifdconfig(ifd, IFOP_CHANGE, req); e != 0) {
    kern_log(LOG_ERR, "%s: Failed to config new ifd. Error %d\n", k->add_name, e);
    // The device is already attached at this point, so it must leave the interface tables before
    // its memory is freed.
    ifd_detach(ifd);
    return add_fail(a, e);
  }
  if (trace_flags(ifd) & IF_PFE_TRACE_CREATE)
    kern_log(LOG_DEBUG, "%s: Added pseudo-nic %d,pic %d, port %d, chan %d, type %d(%s)\n", k->add_name,
             m->ifm_fpc_slot, mm->pic, dm->med_f16, dm->med_f18, m->ifm_porttype, "SA");
  *out = ifd;
  return 0;
}

int ci_ifd_add(void *, int, unsigned namelen, const char *name, struct ifdconfig_req *req, ifd_t **out) {
  return cont_kind_ifd_add(&ci_kind, namelen, name, req, out);
}

// ---- device change and delete ----

int cont_kind_ifdconfig(const struct cont_kind *k, ifd_t *ifd, int op, struct ifdconfig_req *req) {
  switch (op) {
    case IFOP_ADD:
      // Devices come into being through the registered add entry, so an add that reaches an
      // existing device is refused.
      return EINVAL;
    case IFOP_CHANGE:
      return cont_kind_ifdconfig_change(k, ifd, req);
    case IFOP_DELETE: {
      // The common delete frees the device: its address buffer is taken first.
      struct sockaddr *addr = ifd->ifd_addrs[0];
      // If the delete fails the device lives on and still uses its address buffer, so the buffer
      // is freed after success alone.
      if (int e = agg_ifdconfig_delete(ifd); e != 0) return e;
      if (addr != nullptr) free(addr, M_IFDEVICE);
      return 0;
    }
    case IFOP_GET:
      return 0;
    default:
      return EOPNOTSUPP;
  }
}

int cont_ifdconfig(ifd_t *ifd, int op, struct ifdconfig_req *req) { return cont_kind_ifdconfig(&ci_kind, ifd, op, req); }

}  // extern "C"

namespace {

// The encapsulation's input routine and whether the kind knows it.
bool install_encap(const struct cont_kind *k, ifd_t *ifd, uint8_t encap) {
  // The operations filled in at creation do not include iflconfig. It is set here, so units can be
  // configured through this kind's routine once an encapsulation has been chosen.
  ifd->ifd_ops.iflconfig = k->iflconfig;
  void (*input)(ifd_t *, struct mbuf *) = nullptr;
  if (encap == kEncapPpp || (k->sa && encap == 9))
    input = sppp_agg_input;
  else if (encap == kEncapCisco || (k->sa && encap == 15))
    input = ciscohdlc_input;
  // An encapsulation without an input routine is accepted for an SA bundle, which keeps the
  // routine it had, and refused for a container. Value 9, for example, selects the PPP input on an
  // SA bundle and ends in EINVAL on a container.
  if (input == nullptr) return k->sa;
  ifd->ifd_ops.input = input;
  ifd->ifd_ops.iffconfig = sppp_iffconfig;
  ifd->ifd_ops.iffpointchange = if_pfe_iffpointchange;
  return true;
}

int walk_ifl_state(void *arg, ifl_t *ifl) { return agg_bundlestate_ifl_change(arg, ifl); }

void reevaluate(ifd_t *ifd) {
  // Judges the device first and then each of its units, so that a new limit can change the
  // bundle's state at once and not at the next link event.
  agg_bundlestate_ifd_change(ifd);
  ifl_walk(ifd, walk_ifl_state, nullptr);
}

}  // namespace

extern "C" {

int cont_kind_ifdconfig_change(const struct cont_kind *k, ifd_t *ifd, struct ifdconfig_req *req) {
  if (ifd == nullptr || req == nullptr) return EINVAL;
  // Collects what changed: 2 for status, 4 for MTU, 0x2000 for the SNMP index and 0x1000 for
  // carried TLVs. The last lies outside 0x200E, so TLVs alone cause no ifd_change from here.
  uint32_t bits = 0;
  const uint32_t mask = backup() ? kFlagMaskBackup : kFlagMask;
  const uint32_t keep = backup() ? kFlagKeepBackup : kFlagKeep;
  if ((ifd->ifd_status & mask) != (req->idr_status & mask)) bits |= 2;
  struct ifmedia *dm = media_of(ifd);
  if (req->idr_media != nullptr) {
    const struct ifmedia *m = media_of(req->idr_media);
    const uint8_t encap = req->idr_media->ifm_media_link[0];
    // Encapsulation 0 means not given. A real change is refused while a unit exists, because
    // unit_encap derived that unit's subtype and encapsulation from the old value when it was
    // created.
    if (encap != 0 && encap != encap_of(ifd)) {
      if (ifl_findnext(ifd, nullptr) != nullptr) return EISCONN;
      encap_of(ifd) = encap;
      if (!install_encap(k, ifd, encap)) return EINVAL;
    }
    ifd->ifd_options = m->link_flags;
    // Zero leaves the present minimum alone; other values may go up to agg_max_links.
    if (m->min_links != 0) {
      if (m->min_links > agg_max_links) {
        if (trace_flags(ifd) & IF_PFE_TRACE_DEBUG)
          kern_log(LOG_ERR, "%s: Illegal media change minimum-links (error %d)\n", ifd->ifd_name, EINVAL);
        return EINVAL;
      }
      if (m->min_links != dm->min_links) {
        // reevaluate is handed just the device, so the new minimum has to be stored before the
        // call.
        dm->min_links = m->min_links;
        reevaluate(ifd);
      }
    }
    if (m->min_bw > agg_max_bandwidth) {
      if (trace_flags(ifd) & IF_PFE_TRACE_DEBUG)
        kern_log(LOG_ERR, "%s: Illegal media change minimum-bandwidth (error %d)\n", ifd->ifd_name, EINVAL);
      return EINVAL;
    }
    // Zero counts as a value here, unlike the minimum links: a media record with bandwidth 0 sets
    // the minimum to 0.
    if (m->min_bw != dm->min_bw) {
      dm->min_bw = m->min_bw;
      reevaluate(ifd);
    }
    if (m->mtu != 0) {
      // Set for a nonzero MTU even if it equals the old one. The same bit lets the hold times
      // through further down, so a request with MTU 0 leaves those unchanged too.
      bits |= 4;
      ifd->ifd_mtu = m->mtu;
      dm->mtu = m->mtu;
    }
  }
  if (req->idr_addr1 != nullptr) {
    const auto *src = reinterpret_cast<const uint8_t *>(req->idr_addr1);
    // An address with length byte 0 is handled as one byte long, so the allocation and the copy
    // are not empty.
    const uint8_t len = src[0] != 0 ? src[0] : 1;
    auto *cur = reinterpret_cast<uint8_t *>(ifd->ifd_addrs[0]);
    // The old buffer's size is judged by the length stored in it. After a 20-byte address is
    // replaced by one of 8 bytes, the stored length is 8, and a 12-byte address then gets a new
    // buffer although the old one had room.
    if (cur != nullptr && cur[0] < len) {
      free(cur, M_IFDEVICE);
      cur = nullptr;
    }
    if (cur == nullptr) cur = static_cast<uint8_t *>(malloc(len, M_IFDEVICE, M_WAITOK | M_ZERO));
    if (cur == nullptr) return ENOMEM;
    memcpy(cur, src, len);
    ifd->ifd_addrs[0] = reinterpret_cast<struct sockaddr *>(cur);
  } else if (ifd->ifd_addrs[0] != nullptr) {
    // A request without an address removes the one the device has.
    free(ifd->ifd_addrs[0], M_IFDEVICE);
    ifd->ifd_addrs[0] = nullptr;
  }
  if (req->idr_snmp_index != 0 && req->idr_snmp_index != ifd->ifd_snmp_index) bits |= 0x2000;
  // With old status 0x1 and requested status 0x2, the master gets 0x3, since bit 0 is in its keep
  // word. A backup gets 0x2, since it takes bit 0 from the request.
  if (bits & 2) ifd->ifd_status = (ifd->ifd_status & keep) | (req->idr_status & mask);
  // An SA bundle keeps the hold times 0 of its creation, so its state
  // never waits for the hold timer.
  if ((bits & 4) && !k->sa) {
    // Bit 4 is set only where the request has a media record, so the pointer is not null here.
    const struct ifmedia *m = media_of(req->idr_media);
    dm->up_hold = m->up_hold;
    dm->down_hold = m->down_hold;
  }
  bool carried = false;
  const int err = if_pfe_ifdconfig_req_tlv(ifd, req, &carried);
  if (carried) bits |= 0x1000;
  if (bits & 0x200E) {
    if (bits & 0x2000) ifd->ifd_snmp_index = req->idr_snmp_index;
    ifd_change(ifd, bits & 0x200E);
  }
  // A TLV error is returned after the other changes have been applied and announced; it does not
  // undo them.
  return err;
}

int cont_ifdconfig_change(ifd_t *ifd, int, struct ifdconfig_req *req) {
  return cont_kind_ifdconfig_change(&ci_kind, ifd, req);
}

// ---- the unit ----

}  // extern "C"

namespace {

void unit_encap(const struct cont_kind *k, ifl_t *ifl, uint8_t dev_encap) {
  struct pair {
    uint8_t encap, first, second;
  };
  static constexpr pair kSa[] = {{15, 10, 25}, {9, 10, 19}, {6, 5, 18}};
  static constexpr pair kCont[] = {{6, 5, 18}};
  // These defaults hold for a device encapsulation missing from the kind's table. A container with
  // encapsulation 6 gets 5 and 18, while one with 4 (PPP) keeps 4 and 17.
  ifl->ifl_subtype = 4;
  ifl->ifl_encap = 17;
  const pair *t = k->sa ? kSa : kCont;
  const size_t n = k->sa ? sizeof kSa / sizeof kSa[0] : sizeof kCont / sizeof kCont[0];
  for (size_t i = 0; i < n; i++)
    if (t[i].encap == dev_encap) {
      ifl->ifl_subtype = t[i].first;
      ifl->ifl_encap = t[i].second;
    }
}

// The master's value for the unit's next-hop membership, or 0.
uint32_t replicated_value(const struct cont_kind *k) {
  struct rtcb *rtcb = current_rtcb;
  // Outside a request that carries replicated information there is no value from the master, and 0
  // says so.
  if (rtcb == nullptr || !rtcb->rtcb_addi_valid || rtcb->rtcb_addi == nullptr) return 0;
  // Slot 29 has its meaning in a unit request alone, so information of another request type must
  // not be read this way.
  if (rtcb->rtcb_type != RTCB_TYPE_IFL)
    panic("Assertion %s (file %s, line %d) failed!", "addi && current_rtcb->rtcb_type == 6", k->source, __LINE__);
  return static_cast<struct if_idx_obj *>(rtcb->rtcb_addi)[kAddiContValue].io_value;
}

void backup_membership(const struct cont_kind *k, ifl_t *ifl) {
  // Just a backup follows a value it was given; on the master this does nothing.
  if (!backup()) return;
  const uint32_t v = replicated_value(k);
  if (k->sa)
    rt_pfe_nh_agg_membership_change(ifl, v);
  else
    rt_pfe_nh_cont_membership_change(ifl, v);
}

int unit_add(const struct cont_kind *k, ifd_t *ifd, struct iflconfig_req *req, uint32_t flags, ifl_t **out) {
  // A bundle has a single unit, so an existing one of any number blocks the add.
  if (ifl_findnext(ifd, nullptr) != nullptr) return EEXIST;
  auto *ifl = static_cast<ifl_t *>(malloc(sizeof(ifl_t), M_IFLOGICAL, M_WAITOK | M_ZERO));
  if (ifl == nullptr) return ENOMEM;
  ifl->ifl_dev = ifd;
  ifl->ifl_subunit = req->ilr_subunit;
  uint32_t mtu = 0;
  // The first four bytes of the settings hold the MTU. Missing settings or an MTU of 0 give the
  // unit the device's MTU.
  if (req->ilr_settings != nullptr) memcpy(&mtu, req->ilr_settings, 4);
  ifl->ifl_media_word = mtu != 0 ? mtu : ifd->ifd_mtu;
  ifl->ifl_status = flags | kIflKernel;
  unit_encap(k, ifl, encap_of(ifd));
  ifl->ifl_snmp_index = req->ilr_snmp_index;
  ifl->ifl_index = req->ilr_index;
  ifl->ifl_byte_d = req->ilr_byte_d;
  patricia_root_init(&ifl->ifl_ifvcs, 0, 4, 0);
  if (int e = ifl_attach(ifd, ifl); e != 0) {
    free(ifl, M_IFLOGICAL);
    return e;
  }
  ifl->ifl_agg.unit = static_cast<uint16_t>(ifl->ifl_subunit);
  ifl->ifl_agg.count = 0;
  if (k->sa) {
    (void)rt_pfe_nh_agg_info_alloc_and_set(ifl);
  } else if (int e = rt_pfe_cont_info_alloc_and_set(ifl); e != 0) {
    // Once attached, the unit has to be detached before it is freed, unlike in the failed attach
    // above.
    ifl_detach(ifl);
    free(ifl, M_IFLOGICAL);
    return e;
  }
  // The unit starts down, and the change is announced. The master's mask drops the down bit, so
  // this branch is taken there; on a backup a request that already carries the bit skips it.
  if (!(ifl->ifl_status & kIflDown)) {
    ifl->ifl_status |= kIflDown;
    ifl_change(ifl, 1);
  }
  backup_membership(k, ifl);
  // Links are associated last, so that waiting members join a unit that is attached and has had
  // its next-hop record set up.
  agg_bundle_assoc_links(ifd, ifl, IFOP_ADD);
  *out = ifl;
  return 0;
}

int unit_delete(const struct cont_kind *k, ifd_t *ifd, ifl_t *ifl) {
  // Families must be removed from the unit first.
  if (ifl->ifl_iffs != nullptr) return EISCONN;
  // The links are let go while the unit is still attached and its next-hop record still exists.
  agg_bundle_assoc_links(ifd, ifl, IFOP_DELETE);
  if (k->sa) {
    // The two kinds detach and free the next-hop record in opposite order. Both work on the unit's
    // memory, which is why that is freed at the very end.
    ifl_detach(ifl);
    if (ifl->ifl_agg.nh_info != nullptr) rt_pfe_nh_agg_info_free(ifl);
  } else {
    if (ifl->ifl_agg.nh_info != nullptr) rt_pfe_cont_info_free(ifl);
    ifl_detach(ifl);
  }
  if (ifl->ifl_agg.stats != nullptr) free(ifl->ifl_agg.stats, M_IFLOGICAL);
  free(ifl, M_IFLOGICAL);
  return 0;
}

}  // namespace

extern "C" {

int cont_kind_iflconfig(const struct cont_kind *k, ifd_t *ifd, ifl_t *ifl, int op, struct iflconfig_req *req,
                        ifl_t **out) {
  // Unit 0 is the one unit allowed. A delete may come without a request and is then not checked.
  if (req != nullptr && req->ilr_subunit != 0) return EINVAL;
  const uint32_t mask = backup() ? kIflMaskBackup : kIflMask;
  const uint32_t flags = req != nullptr ? req->ilr_status & mask : 0;
  switch (op) {
    case IFOP_ADD: {
      if (req == nullptr) return EINVAL;
      ifl_t *n = nullptr;
      if (int e = unit_add(k, ifd, req, flags, &n); e != 0) return e;
      if (out != nullptr) *out = n;
      return 0;
    }
    case IFOP_CHANGE: {
      if (ifl == nullptr || req == nullptr) return EINVAL;
      uint32_t bits = 0;
      // Bits 1 and 2 are the only status bits a change takes over. Status 0x11 with a requested
      // 0x4 becomes 0x15.
      if ((ifl->ifl_status & 0x6) != (req->ilr_status & 0x6)) {
        ifl->ifl_status = (ifl->ifl_status & ~0x6u) | (req->ilr_status & 0x6);
        bits |= 1;
      }
      if (req->ilr_snmp_index != 0 && req->ilr_snmp_index != ifl->ifl_snmp_index) {
        ifl->ifl_snmp_index = req->ilr_snmp_index;
        bits |= 0x20;
      }
      if (bits != 0) ifl_change(ifl, bits);
      // Runs even when nothing else changed, since a request to a backup may bring just a new
      // membership value.
      backup_membership(k, ifl);
      if (out != nullptr) *out = ifl;
      return 0;
    }
    case IFOP_DELETE:
      if (ifl == nullptr) return EINVAL;
      if (int e = unit_delete(k, ifd, ifl); e != 0) return e;
      // The unit has been freed, so the caller's pointer is cleared.
      if (out != nullptr) *out = nullptr;
      return 0;
    default:
      return EOPNOTSUPP;
  }
}

int cont_iflconfig(ifd_t *ifd, ifl_t *ifl, int op, struct iflconfig_req *req, ifl_t **out) {
  return cont_kind_iflconfig(&ci_kind, ifd, ifl, op, req, out);
}

// ---- member families ----

}  // extern "C"

namespace {

int family_add(const struct cont_kind *k, ifl_t *member, const member_sdl &sdl, struct iffconfig_req *req,
               iff_t **out) {
  const uint8_t *rec = sdl.rec();
  // The record holds the name in a fixed field, then its length byte, then the role byte. A length
  // beyond the field would make the later name check read past it.
  if (rec[AGG_BUNDLE_NAMELEN] > AGG_BUNDLE_NAMELEN) return EINVAL;
  // The name the member waits under in the bundle name tree: it must be
  // one, or the tree refuses the link.
  const size_t named = k->sa && backup() ? strnlen(reinterpret_cast<const char *>(rec), AGG_BUNDLE_NAMELEN)
                                         : rec[AGG_BUNDLE_NAMELEN];
  // The name must be nonempty and have no null within its stated length: "ci0" passes with length
  // 3 and fails with length 4. On an SA backup the length is measured from the text itself, so
  // only an empty name is refused there.
  if (named == 0 || strnlen(reinterpret_cast<const char *>(rec), named) != named) return EINVAL;
  // A member unit carries the bundle family and nothing else, so a family already present blocks
  // the add.
  if (member->ifl_iffs != nullptr) {
    kern_log(LOG_WARNING, "sa_iffconfig: %s.%d already has family %d configured!", dev_name(member),
             static_cast<int>(member->ifl_subunit), member->ifl_iffs->iff_af);
    return EINVAL;
  }
  auto *iff = static_cast<iff_t *>(malloc(sizeof(iff_t), M_IFFAMILY, M_NOWAIT | M_ZERO));
  if (iff == nullptr) return ENOMEM;
  iff->iff_procs = k->procs;
  iff->iff_af = k->family;
  iff->iff_mtu = req->ifr_mtu;
  // Request word 0 becomes the low half of the 64-bit flags and word 1 the high half;
  // family_change splits them the same way.
  iff->iff_flags = static_cast<uint64_t>(req->ifr_flags[0]) | static_cast<uint64_t>(req->ifr_flags[1]) << 32;
  if (req->ifr_filter != nullptr) {
    bool changed = false;
    if (int e = iff_copy_filter(iff, req->ifr_filter, &changed); e != 0) {
      family_free(iff);
      return e;
    }
  }
  // Up to here a failure needs just family_free. After this call iff_detach has to come first.
  if (int e = iff_attach(member, iff); e != 0) {
    family_free(iff);
    return e;
  }
  // Copied at full field width and perhaps without a terminator, which is why readers use a
  // bounded length.
  memcpy(iff->iff_agg.name, rec, AGG_BUNDLE_NAMELEN);
  iff->iff_agg.name_len = rec[AGG_BUNDLE_NAMELEN];
  iff->iff_agg.role = rec[AGG_BUNDLE_NAMELEN + 1];
  // The kept copy of the address is the family's data, freed at its detach.
  auto *copy = static_cast<uint8_t *>(malloc(sdl.len(), M_IFFAMILY, M_NOWAIT));
  if (copy == nullptr) {
    iff_detach(iff);
    family_free(iff);
    return ENOMEM;
  }
  memcpy(copy, sdl.b, sdl.len());
  iff->iff_data = copy;
  // On a backup the kept address can hold the name with its length byte set to 0, so that it names
  // no bundle yet. For a container this lasts until the named flag arrives, when family_change
  // puts the length back.
  if (backup()) {
    if (k->sa) {
      iff->iff_agg.name_len = stored_name_len(iff);
      if (uint8_t *nl = kept_name_len(iff)) *nl = 0;
    } else if (!(iff->iff_flags & kIffNamed)) {
      if (uint8_t *nl = kept_name_len(iff)) *nl = 0;
    }
  }
  int e = agg_link_op(member, IFOP_ADD, 0);
  // ENXIO is no failure: the family stays attached without a bundle, and report_membership accepts
  // the null.
  if (e == ENXIO) e = 0;
  if (e != 0) {
    iff_detach(iff);
    family_free(iff);
    return e;
  }
  report_membership(k, iff->iff_agg.bundle);
  if (out != nullptr) *out = iff;
  return 0;
}

int family_change(const struct cont_kind *k, ifl_t *member, iff_t *iff, struct iffconfig_req *req) {
  // Changing a member family is a matter of replication, so the master refuses it.
  if (!backup() || iff == nullptr) return EINVAL;
  const uint32_t old1 = static_cast<uint32_t>(iff->iff_flags), old2 = static_cast<uint32_t>(iff->iff_flags >> 32);
  // Each word mixes kept and taken bits. An old low word of 0x40 and a requested 0x20 give 0x60,
  // which has the named flag set.
  const uint32_t w1 = (old1 & kIff1Keep) | (req->ifr_flags[0] & kIff1Take);
  const uint32_t w2 = (old2 & kIff2Keep) | (req->ifr_flags[1] & kIff2Take);
  iff->iff_flags = static_cast<uint64_t>(w1) | static_cast<uint64_t>(w2) << 32;
  if (k->sa) {
    (void)rt_pfe_nh_agg_add_ifl_backup(nullptr, member);
    return 0;
  }
  // With the flag set, the length byte is restored from the stored name, 3 for "ci0". This comes
  // before iff_change so that the announced family has a complete address.
  if (w1 & kIffNamed)
    if (uint8_t *nl = kept_name_len(iff)) *nl = stored_name_len(iff);
  iff_change(iff);
  return 0;
}

int family_delete(const struct cont_kind *k, ifl_t *member) {
  iff_t *iff = member->ifl_iffs;
  // Also catches a unit without a family, since a null family is not a member family.
  if (!is_member_family(k, iff)) {
    if (k->sa) {
      kern_log(LOG_WARNING, "Link %s.%d is not an aggregated link", dev_name(member),
               static_cast<int>(member->ifl_subunit));
      panic("link IFL not an aggregated link in family delete");
    }
    panic("link IFL not a container link in family delete");
  }
  // Kept in a local variable because the family that holds it is freed before the membership
  // report needs it.
  ifl_t *bundle = iff->iff_agg.bundle;
  // Has to run while the member is still linked to its bundle, so it precedes the link delete.
  if (!k->sa) rt_pfe_nh_cont_store_cnh_indices(iff);
  (void)agg_link_op(member, IFOP_DELETE, 0);
  iff_detach(iff);
  family_free(iff);
  report_membership(k, bundle);
  return 0;
}

}  // namespace

extern "C" {

int cont_kind_iffconfig(const struct cont_kind *k, ifl_t *member, iff_t *iff, int op, struct iffconfig_req *req,
                        iff_t **out) {
  member_sdl sdl;
  // A delete on a backup may come without an address. Its sdl stays null, which is harmless
  // because family_delete does not read it. On the master even a delete must carry a valid
  // address.
  if (!(op == IFOP_DELETE && backup())) {
    if (req == nullptr || req->ifr_addr == nullptr) return EINVAL;
    sdl.b = reinterpret_cast<const uint8_t *>(req->ifr_addr);
    if (sdl.type() != k->sdl_type) {
      kern_log(LOG_WARNING, "%s: sdl type %d is invalid", dev_name(member), sdl.type());
      return EINVAL;
    }
    // The bundle record must lie inside the address as well.
    if (sdl.alen() < CONT_BUNDLE_REC_LEN || !sdl.rec_inside()) {
      kern_log(LOG_WARNING, "%s: sdl address length %d is invalid", dev_name(member), sdl.alen());
      return EINVAL;
    }
  }
  switch (op) {
    case IFOP_ADD:
      return family_add(k, member, sdl, req, out);
    case IFOP_CHANGE:
      // Without an explicit family, the unit's first one is meant.
      return family_change(k, member, iff != nullptr ? iff : member->ifl_iffs, req);
    case IFOP_DELETE:
      return family_delete(k, member);
    default:
      return EINVAL;
  }
}

int cont_iffconfig(ifl_t *member, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out, uint32_t) {
  return cont_kind_iffconfig(&ci_kind, member, iff, op, req, out);
}

void cont_linkstate_ifl_change(ifl_t *member) {
  iff_t *iff = member != nullptr ? member->ifl_iffs : nullptr;
  // Units with another family, and members still waiting for their bundle, have no bundle state to
  // update.
  if (iff == nullptr || !iff_af_is_container_link(iff->iff_af) || iff->iff_agg.bundle == nullptr) return;
  ifl_t *bundle = iff->iff_agg.bundle;
  const uint8_t slot = iff->iff_agg.slot;
  // The slot number is used as an index below, so it is checked for range and for really holding
  // this member.
  if (slot >= AGG_MAX_SLOTS || bundle->ifl_agg.members[slot] != member)
    panic("link IFL in bundle does not match given link for state change");
  (void)agg_bundlestate_ifl_change(nullptr, bundle);
  const uint8_t up = (member->ifl_status & AGG_IFL_UNUSABLE) == 0 ? 1 : 0;
  // The next-hop side is told only when the member's usability flips; repeated events with the
  // same state stop here.
  if (bundle->ifl_agg.member_up[slot] != up) {
    bundle->ifl_agg.member_up[slot] = up;
    rt_pfe_nh_cont_report_membership_change(bundle);
  }
}

// ---- TLVs and device information ----

int cont_kind_ifdconfig_tlv(const struct cont_kind *k, uint32_t type, ifd_t *ifd, const void *raw,
                            const void *item) {
  struct agg_ifd *a = agg_ifd_of(ifd);
  const auto *it = static_cast<const struct rts_msg_info *>(item);
  const auto *t = static_cast<const uint8_t *>(raw);
  uint16_t len = 0;
  if (t != nullptr) memcpy(&len, t + 2, 2);
  // The TLV has a four-byte header with its total length at offset 2, so a one-byte value needs a
  // length of at least 5. A shorter or missing TLV gives null, and the decoded item is used
  // instead.
  auto value = [&](unsigned n) -> const uint8_t * { return t != nullptr && len >= 4 + n ? t + 4 : nullptr; };
  if (type == AGG_TLV_CONFIG && a != nullptr) {
    if (const uint8_t *v = value(sizeof a->config)) {
      memcpy(a->config, v, sizeof a->config);
    } else if (it != nullptr) {
      // The decoded form carries the same value bytes field by field.
      const struct agg_parent_options &o = it->u.agg_parent_options;
      uint64_t speed = o.speed, o4 = o.o4;
      // Builds the raw layout by hand: speed in bytes 0 to 7, flags in 8, protect in 9 and o4 in
      // 10 to 17. It must match the raw form copied above, because agg_devinfo_add_config is given
      // the same array.
      memcpy(a->config, &speed, 8);
      a->config[8] = o.flags;
      a->config[9] = o.protect;
      memcpy(a->config + 10, &o4, 8);
    }
    return 0;
  }
  if (type == CONT_TLV_OPTION && !k->sa && a != nullptr) {
    if (const uint8_t *v = value(1))
      a->cont_option = v[0];
    else if (it != nullptr)
      a->cont_option = it->u.if_pfe_container_options.flags;
    return 0;
  }
  // An unknown TLV is logged and otherwise ignored, so it does not fail the request. The container
  // option on an SA bundle ends here too.
  kern_log(LOG_WARNING, "%s: Unknown TLV type %u\n", ifd->ifd_name, type);
  return 0;
}

int if_pfe_cont_ifdconfig_tlv(uint32_t type, ifd_t *ifd, const void *raw, const void *item) {
  return cont_kind_ifdconfig_tlv(&ci_kind, type, ifd, raw, item);
}

}  // extern "C"

namespace {

}  // namespace

extern "C" {

int cont_kind_devinfo(const struct cont_kind *k, ifd_t *ifd, void *arg) {
  auto *b = static_cast<struct ifd_devinfo_buf *>(arg);
  if (ifd == nullptr || b == nullptr) return EINVAL;
  // The exchange has two steps: a caller with kind 0 or 255 is told to use TLVs, and a later call
  // with IFINFO_APPEND adds the records to its list.
  if (b->idb_kind == 0 || b->idb_kind == 255) {
    b->idb_kind = IFINFO_TLVS;
    return 0;
  }
  if (b->idb_kind == IFINFO_TLVS) return 0;
  if (b->idb_kind != IFINFO_APPEND) return EOPNOTSUPP;
  struct if_pfe_ifd_context *c = ifd->ifd_pfe;
  if (c == nullptr) return EINVAL;
  auto **list = static_cast<struct mbuf **>(b->idb_data);
  if (list == nullptr || *list == nullptr) return EINVAL;
  struct agg_ifd *a = agg_ifd_of(ifd);

  struct rts_msg_info *r = rts_ifmsg_new_info(list, kInfoConfig, 0);
  if (r != nullptr) memcpy(&r->u.if_pfe_options, &c->opts, sizeof c->opts);
  if (int e = rts_ifmsg_add_new_info(list, r); e != 0) return e;

  if (int e = agg_devinfo_add_config(list, AGG_TLV_CONFIG, a->config); e != 0) return e;

  // The container option is reported for containers alone, matching the TLV handler, which takes
  // it for no other kind.
  if (k->sa) return 0;
  r = rts_ifmsg_new_info(list, CONT_TLV_OPTION, 0);
  if (r != nullptr) r->u.if_pfe_container_options.flags = a->cont_option;
  return rts_ifmsg_add_new_info(list, r);
}

int if_pfe_cont_devinfo(ifd_t *ifd, void *info) { return cont_kind_devinfo(&ci_kind, ifd, info); }

// ---- activation and weights towards the engines ----

int if_pfe_cont_ifd_activate_op(ifd_t *member, struct pfe_peer *peer) {
  if (member == nullptr || peer == nullptr) return 0;
  ifd_t *bundle = member->ifd_bundle;
  if (!is_container_ifd(bundle) || !seen_by(bundle->ifd_ifstate, peer)) return 0;
  // A member status of 0x8 sends deactivate, while 0x4 lies outside the unusable bits and sends
  // activate.
  const int subtype = (member->ifd_status & kUnusableBits) ? IF_MSG_CONT_IFD_DEACTIVATE : IF_MSG_CONT_IFD_ACTIVATE;
  if (int e = send_pair(peer, subtype, bundle->ifd_index, member->ifd_index); e != 0) return e;
  // The weights cover the whole bundle and follow the state message for the one member that
  // changed. If that message fails they are not sent.
  return if_pfe_cont_send_nexthop_weights(member, peer);
}

int if_pfe_cont_send_nexthop_weights(ifd_t *member, struct pfe_peer *peer) {
  ifd_t *bundle = member != nullptr ? member->ifd_bundle : nullptr;
  if (bundle == nullptr) return 0;
  const bool ae = bundle->ifd_porttype == AE_PORTTYPE_AE || bundle->ifd_porttype == AE_PORTTYPE_FAB;
  if (ae && !ae_weighted(bundle)) return 0;
  if (!peer_need_send(peer, IFM_MSG_TYPE, IF_MSG_CONT_NH_WEIGHTS, 255, 0, 0)) return 0;
  auto *p = static_cast<uint8_t *>(peer_build_ipc(peer, IFM_MSG_TYPE, IF_MSG_CONT_NH_WEIGHTS, CONT_WEIGHTS_LEN));
  if (p == nullptr) return ENOMEM;
  // Holds the bundle index, a count and one index and weight pair per member. CONT_WEIGHTS_LEN
  // must therefore be at least 8 + 8 * AGG_MAX_SLOTS bytes, or a full bundle would write past the
  // array. Unused pairs go out as zero.
  uint32_t w[CONT_WEIGHTS_LEN / 4] = {};
  uint32_t n = 0;
  for (int i = 0; i < AGG_MAX_SLOTS; i++) {
    bool active = false;
    ifd_t *m = member_in_slot(bundle, i, &active);
    if (m == nullptr) continue;
    uint32_t weight = CONT_WEIGHT_ACTIVE;
    if ((m->ifd_status & CONT_IFD_STANDBY) || (ae && !active)) weight = CONT_WEIGHT_STANDBY;
    // Pairs are packed by n and not by slot: members in slots 0 and 3 fill words 2 to 5, and the
    // count is 2.
    w[2 + 2 * n] = htonl(m->ifd_index);
    w[3 + 2 * n] = htonl(weight);
    n++;
  }
  w[0] = htonl(bundle->ifd_index);
  w[1] = htonl(n);
  memcpy(p, w, sizeof w);
  return peer_send(peer, p);
}

int if_pfe_cont_ifl_activate_op(ifl_t *member, struct pfe_peer *peer) {
  if (member == nullptr || peer == nullptr || member->ifl_dev == nullptr) return 0;
  if (!is_container_ifd(member->ifl_dev->ifd_bundle)) return 0;
  iff_t *iff = member->ifl_iffs;
  // Until the kept address names the bundle there is nothing to look up, so the message is left
  // out.
  if (iff == nullptr || !(iff->iff_flags & kIffNamed)) return 0;
  unsigned len = 0;
  const char *name = agg_get_bundle_name(member, &len);
  // The bundle is found by name and not through the family's bundle pointer, so this does not
  // depend on the member having been linked. A name that finds no unit ends quietly with 0.
  ifl_t *bundle = name != nullptr ? ifunit(name, len) : nullptr;
  if (bundle == nullptr || !seen_by(bundle->ifl_ifstate, peer)) return 0;
  const int subtype = (member->ifl_status & kUnusableBits) ? IF_MSG_CONT_IFL_DEACTIVATE : IF_MSG_CONT_IFL_ACTIVATE;
  return send_pair(peer, subtype, bundle->ifl_index, member->ifl_index);
}

int if_pfe_cont_ciff_change(iff_t *iff, struct pfe_peer *peer) {
  if (iff == nullptr || iff->iff_ifl == nullptr) return 0;
  return if_pfe_cont_ifl_activate_op(iff->iff_ifl, peer);
}

}  // extern "C"

namespace {
void ci_init_fn(void) { (void)ci_initialize(); }
int ci_modevent(module_t mod, int event, void *arg) { return if_ci_modevent(mod, event, arg); }
// The start-up function travels as the module's argument and is called by cont_kind_modevent on
// load.
moduledata_t if_ci_mod = {"if_ci", ci_modevent, reinterpret_cast<void *>(ci_init_fn)};
}  // namespace
// The load step registers the device kinds, so it runs just after the
// interface layer's start-up has made the kinds' tree.
DECLARE_MODULE(if_ci, if_ci_mod, SI_SUB_CONFIGURE, SI_ORDER_SECOND);
