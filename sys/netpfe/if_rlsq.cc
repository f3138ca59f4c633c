// The redundant link-services driver: bundle devices over two link-services
// members, their units and the members' redundancy family, the
// configuration TLVs and device information, and the redundancy machine
// that decides which member carries the bundle and tells the multilink
// layer and the engines. The multilink work itself is the multilink
// layer's, reached through its table.

#include "netpfe/if_rlsq.h"

#include "idl/ifmsg_idl.h"
#include "idl/ifopt_agg_idl.h"
#include "idl/ifopt_dev_idl.h"
#include "idl/ifppp_idl.h"
#include "idl/rts_idl.h"
#include "net/if_dev.h"
#include "net/if_dl.h"
#include "net/if_family.h"
#include "net/if_fr.h"
#include "net/if_ml_platform.h"
#include "net/if_mlsubr.h"
#include "net/if_tree.h"
#include "net/if_unit.h"
#include "netpfe/if_pfe.h"
#include "netpfe/if_pfe_config.h"
#include "netpfe/if_pfe_media.h"
#include "netpfe/if_pfe_qcount.h"
#include "netpfe/if_pfe_tlv.h"
#include "netpfe/pfe_peer.h"
#include "netpfe/rt_pfe_agg.h"
#include "netrtsock/qrv_caps.h"
#include "netrtsock/rts_ifmsg_build.h"
#include "netrtsock/rtsm.h"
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

// The two port types of link-services members. rlsq_ifd_add passes devices of these types to the
// multilink layer, and is_member_port lets only them raise redundancy events.
constexpr uint16_t kPortLsq = ML_PORTTYPE_LSQ, kPortLsq2 = ML_PORTTYPE_LSQ2;
constexpr uint8_t kLinkType = 20;
constexpr uint8_t kIftMlppp = 244, kIftMfr = 108;
constexpr uint32_t kMtu = 4474;
constexpr uint64_t kSpeed = 622080000ull;
// Status bits a change request may set. The keep masks below are the exact complements (0xE6808F06
// and 0x197F70F9 add up to all ones), so a merged status takes each bit from one side only. A mask
// and its complement must be edited together. On a replicated backup the request also decides the
// bits 0x30009.
constexpr uint32_t kStatMaskChange = 0xE6808F06u, kStatMaskChangeBackup = 0xE6838F0Fu;
constexpr uint32_t kStatKeep = 0x197F70F9u, kStatKeepBackup = 0x197C70F0u;
// Unit status bits taken from a request. The backup mask adds 0x601009, which includes the low bit
// that a unit add otherwise sets by itself.
constexpr uint32_t kIflMask = 0xF91EACD6u, kIflMaskBackup = 0xF97EBCDFu;
constexpr uint8_t kSdlMember = 244, kSdlMfrUnit = 108;
// Shortest member record accepted: the bundle name, its length byte at AGG_BUNDLE_NAMELEN, and the
// role in the last byte, at offset 14.
constexpr unsigned kBundleRecLen = 15;
// If one of these status bits is set on the other member, if_pfe_rlsq_ignore_link counts that
// member as down.
constexpr uint32_t kOtherDown = 0xB;
constexpr uint16_t kInfoConfig = 4;
constexpr uint16_t kDefaultQueues = 8;
constexpr uint32_t kFrBundleFlag = 0x2;
constexpr uint32_t kInfoRecordLen = 196;
// Place and size of the active member's name in the state record: 132 + 60 ends at 192, inside the
// 196 bytes the assertion below requires.
constexpr unsigned kActiveNameAt = 132, kActiveNameMax = 60;

// The device record: the bundle part every bundle kind shares, then the
// capability words of the media record the bundle was made from.
struct rlsq_ifd {
  struct agg_ifd agg;
  // For a frame-relay bundle the third word also carries the bit 0x80, which bundle_add puts in.
  uint16_t caps[4];
};

// A multilink frame-relay bundle takes the bundle core's defaults for
// every operation.
const struct agg_ifd_ops rlsq_mfr_agg_defaults = {};

// On a replicated backup the redundancy state and its time come in through the state TLV. The code
// below therefore neither stamps the time there nor resets the state when a member's family goes.
bool backup() { return qrv_backup_replicated(); }
struct ifmedia *media_of(ifd_t *ifd) { return reinterpret_cast<struct ifmedia *>(&ifd->ifd_media); }
const struct ifmedia *media_of(const ifmedia_t *m) { return reinterpret_cast<const struct ifmedia *>(m); }
// Tolerates a missing device or context and then gives no flags, so the trace checks can be made
// on a bundle pointer that may be null.
uint32_t trace_flags(const ifd_t *ifd) {
  return ifd != nullptr && ifd->ifd_pfe != nullptr ? ifd->ifd_pfe->opts.trace_flags : 0;
}
bool debug(const ifd_t *ifd) { return (trace_flags(ifd) & IF_PFE_TRACE_DEBUG) != 0; }
bool create_trace(const ifd_t *ifd) { return (trace_flags(ifd) & IF_PFE_TRACE_CREATE) != 0; }
int unit_of(const ifl_t *ifl) { return static_cast<int>(ifl->ifl_subunit); }
const char *dev_name(const ifl_t *ifl) { return ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : ""; }

// For code that runs once a bundle or member exists: a missing table is then fatal. rlsq_ifd_add
// looks the table up itself, so that an add without the multilink module fails with ENODEV instead
// of a panic.
const struct if_pfe_ml_apis *ml_apis() {
  const struct if_pfe_ml_apis *ml = if_pfe_drv_ml_get_apis();
  if (ml == nullptr) panic("Assertion %s (file %s, line %d) failed!", "ml_drv_apis != NULL", __FILE__, __LINE__);
  return ml;
}

bool is_member_port(const ifd_t *ifd) {
  return ifd != nullptr && (ifd->ifd_porttype == kPortLsq || ifd->ifd_porttype == kPortLsq2);
}

// Seconds of the current time, made from the uptime plus the boot time. They are copied bytewise
// because the destination in the bundle record is a plain byte array.
void now(uint8_t out[8]) {
  struct timeval up;
  getmicrouptime(&up);
  const int64_t t = static_cast<int64_t>(up.tv_sec) + boottime.tv_sec;
  memcpy(out, &t, 8);
}

// The member fields of a device at the place of an encapsulation: `fields`
// to write them (made on first use), `seen` to read them (a device the
// module keeps no record of reads as neither primary nor active, without
// a health word).
struct ml_member_fields *fields(ifd_t *ifd, int encap) { return ml_ifd_member_fields(ifd, encap); }
const struct ml_member_fields *seen(ifd_t *ifd, int encap) { return ml_ifd_member_fields_find(ifd, encap); }
uint8_t primary_of(ifd_t *ifd) {
  const struct ml_member_fields *f = seen(ifd, ifd->ifd_encap);
  return f != nullptr ? f->primary : 0;
}
// Health of a member: 1 up; a member without the word counts as 2.
uint32_t health_of(ifd_t *ifd, int encap) {
  const struct ml_member_fields *f = ifd != nullptr ? seen(ifd, encap) : nullptr;
  return f != nullptr && f->has_health ? f->health : 2;
}
// A null device reads as not active, which lets callers pass an absent other member.
uint8_t active_of(ifd_t *ifd, int encap) {
  const struct ml_member_fields *f = ifd != nullptr ? seen(ifd, encap) : nullptr;
  return f != nullptr ? f->active : 0;
}
// Writing creates the member's record on first use. A null device, or one that gets no record, is
// skipped silently.
void set_active(ifd_t *ifd, int encap, uint8_t v) {
  if (struct ml_member_fields *f = ifd != nullptr ? fields(ifd, encap) : nullptr; f != nullptr) f->active = v;
}

// The first of the bundle's two member entries holding a device other than `m`.
ifd_t *other_member(struct agg_ifd *b, const ifd_t *m) {
  for (int i = 0; i < 2; i++)
    if (b->members[i].ifd != nullptr && b->members[i].ifd != m) return b->members[i].ifd;
  // Null when the bundle has only `m` or is empty; health_of and set_active accept that null.
  return nullptr;
}

// Null for a frame-relay bundle: its context is zeroed and has no trigger-links record behind it.
// Callers use the null to tell that the request does not apply to this device.
struct rlsq_trigger_links *trigger_links(ifd_t *ifd) {
  return ifd->ifd_pfe != nullptr ? static_cast<struct rlsq_trigger_links *>(ifd->ifd_pfe->drv_state) : nullptr;
}

int walk_iff_change(void *arg, ifl_t *ifl) { return if_pfe_rlsq_iff_change(arg, ifl); }
int walk_chk_nexthops(void *arg, ifl_t *ifl) { return if_pfe_rlsq_chk_nexthops(arg, ifl); }
int walk_bundlestate(void *arg, ifl_t *ifl) { return agg_bundlestate_ifl_change(arg, ifl); }

// ---- device creation ----

enum class kind { mlp, mfr };

struct add_names {
  const char *fn;  // as the log lines spell it
};
constexpr add_names kMlpNames = {"rlsq_ifd_mlp_add"};
constexpr add_names kMfrNames = {"rlsq_ifd_mfr_add"};

// Undoes a partly built bundle. The record and context start zeroed, so the null checks tell how
// far bundle_add got. The device must not be attached any more, because its memory goes with `r`.
// The trigger-links record needs no free of its own, since it lies inside the context's
// allocation.
void release(struct rlsq_ifd *r, kind k) {
  ifd_t *ifd = &r->agg.ifd;
  if (struct if_pfe_ifd_context *c = ifd->ifd_pfe; c != nullptr) {
    ifd_q_stats_free(c);
    if (c->drv_state2 != nullptr) free(c->drv_state2, M_DEVBUF);
    free(c, M_DEVBUF);
    ifd->ifd_pfe = nullptr;
  }
  if (k == kind::mfr) fr_free_ifd_state(ifd);
  ml_ifd_forget(ifd);
  free(r, M_IFDEVICE);
}

int add_fail(struct rlsq_ifd *r, kind k, int err) {
  release(r, k);
  return err;
}

// The device's own operations are split: redundancy, output and device information are handled
// here, while unit, family and statistics work goes straight to the multilink table. The casts
// only fit the table's function types to those of the device. Point changes are served for
// multilink PPP bundles alone.
void install_ops(ifd_t *ifd, const struct if_pfe_ml_apis *ml, kind k) {
  struct ifd_ops &o = ifd->ifd_ops;
  o.ifdconfig = rlsq_ifdconfig;
  o.pfe_iflconfig = if_pfe_rlsq_iflconfig;
  o.iflconfig = reinterpret_cast<decltype(o.iflconfig)>(ml->ifd_iflconfig);
  o.iffconfig = reinterpret_cast<decltype(o.iffconfig)>(ml->ifd_iffconfig);
  o.stat = reinterpret_cast<decltype(o.stat)>(ml->ifd_stat);
  o.iflinfo = reinterpret_cast<decltype(o.iflinfo)>(ml->ifl_info);
  if (k == kind::mlp) o.iffpointchange = if_pfe_iffpointchange;
  o.devinfo = if_pfe_rlsq_devinfo;
  o.output = if_pfe_rlsq_ttp_output;
  o.ifdupdate = reinterpret_cast<void *>(if_pfe_rlsq_ifdupdate);
  o.input = nullptr;
}

// Builds either kind of bundle: check the media record, allocate the device and its context, hook
// it into the multilink module, fill in the device, attach it, then run a normal change with the
// same request. `*out` is set only on success.
int bundle_add(kind k, unsigned namelen, const char *name, struct ifdconfig_req *req, ifd_t **out) {
  const add_names &n = k == kind::mlp ? kMlpNames : kMfrNames;
  ifmedia_t *m = req != nullptr ? req->idr_media : nullptr;
  if (m == nullptr) {
    kern_log(LOG_CRIT, "rlsq_ifd_mlp_add: Add attempted with no media struct\n");
    return EINVAL;
  }
  const struct ifmedia *mm = media_of(m);
  // A bundle sits on no line card, so its request must carry the "no slot" value. All checks on
  // the request come before the first allocation and can return without cleanup.
  if (m->ifm_fpc_slot != IFM_FPC_NONE) {
    kern_log(LOG_CRIT, "%s: Add attempted with bad nic %d\n", n.fn, m->ifm_fpc_slot);
    return EINVAL;
  }
  // Valid PIC numbers are 0 to 3.
  if (mm->pic >= 4) {
    kern_log(LOG_CRIT, "%s: Add attempted with bad pic %d\n", n.fn, mm->pic);
    return EINVAL;
  }
  if (m->ifm_porttype != IFDP_RLSQ) {
    kern_log(LOG_CRIT, "%s: Add attempted with unknown port type\n", n.fn);
    return EINVAL;
  }
  const struct if_pfe_ml_apis *ml = ml_apis();
  // Leaves room for the terminator, which the zeroed record supplies when the name is copied
  // below.
  if (namelen >= IFD_NAMELEN) namelen = IFD_NAMELEN - 1;

  auto *r = static_cast<struct rlsq_ifd *>(malloc(sizeof(struct rlsq_ifd), M_IFDEVICE, M_NOWAIT | M_ZERO));
  if (r == nullptr) return ENOMEM;
  ifd_t *ifd = &r->agg.ifd;
  // A multilink PPP bundle's context carries its trigger-links record.
  const size_t ctx_len =
      sizeof(struct if_pfe_ifd_context) + (k == kind::mlp ? sizeof(struct rlsq_trigger_links) : 0);
  auto *ctx = static_cast<struct if_pfe_ifd_context *>(malloc(ctx_len, M_DEVBUF, M_NOWAIT | M_ZERO));
  if (ctx == nullptr) return add_fail(r, k, ENOMEM);
  // Stored at once, so that release finds and frees the context on any later failure.
  ifd->ifd_pfe = ctx;
  // The trigger-links record starts directly behind the context, in the extra bytes counted into
  // ctx_len. It must never be freed separately.
  if (k == kind::mlp) ctx->drv_state = ctx + 1;
  // The statistics block is an allocation of its own, sized by the bundle kind. Both release and
  // the delete operation free it through drv_state2.
  ctx->drv_state2 = malloc(k == kind::mlp ? sizeof(struct ml_mlp_ifd_stats) : sizeof(struct ml_mfr_ifd_stats),
                           M_DEVBUF, M_NOWAIT | M_ZERO);
  if (ctx->drv_state2 == nullptr) return add_fail(r, k, ENOMEM);
  ctx->driver = &if_pfe_rlsq_driver;
  ctx->tlv_stat_size = RLSQ_TLV_STAT_SIZE;
  // A new bundle waits for its primary: in this state a healthy secondary that joins first does
  // not take over.
  r->agg.redundancy_state = RLSQ_STATE_WAIT_FOR_PRIMARY;
  now(r->agg.redundancy_opts);
  if (k == kind::mfr)
    if (int e = fr_alloc_ifd_state(ifd); e != 0) return add_fail(r, k, e);

  // The bundle's slots in the multilink module's record of the device. They stay until
  // ml_ifd_forget, which every failure path reaches through release.
  struct ml_bundle_part *part = ml_ifd_bundle_part(ifd);
  if (part == nullptr) return add_fail(r, k, ENOSPC);
  if (k == kind::mlp) {
    // The two kinds share the first two slots and differ in the other two. Only a multilink PPP
    // bundle gets the hook for link statistics.
    part->slot_a = ml->bundle_data;
    part->slot_b = ml->bundle_op;
    part->slot_c = ml->dlci_root;
    part->slot_d = ml->bundle_flags;
    part->link_stats_hook = if_pfe_rlsq_stats_handle_link_op;
    part->value1024 = 1024;
  } else {
    part->slot_a = ml->bundle_data;
    part->slot_b = ml->bundle_op;
    part->slot_c = ml->mfr_data;
    part->slot_d = ml->mfr_stp_op;
    part->word = 0;
  }
  part->value16 = 16;
  part->flags |= 0x1;

  // The whole media record is copied first and single fields are overwritten after it. Moving this
  // copy down would bring back the request's link type, speed and hold times.
  ifd->ifd_media = *m;
  // The multilink PPP table feeds members that join or leave into the redundancy machine; the
  // frame-relay table is empty and leaves each operation to the bundle core.
  ifd->ifd_agg_ops = k == kind::mlp ? &rlsq_agg_ifd_ops : &rlsq_mfr_agg_defaults;
  ifd->ifd_bundle_num = AGG_BUNDLE_NUM_NONE;
  ifd->ifd_media.ifd_link = kLinkType;
  ifd->ifd_encap = k == kind::mlp ? ML_ENCAP_MLPPP : ML_ENCAP_MFR;
  ifd->ifd_kind = k == kind::mlp ? kIftMlppp : kIftMfr;
  ifd->ifd_mtu = kMtu;
  media_of(ifd)->up_hold = 0;
  media_of(ifd)->down_hold = 0;
  media_of(ifd)->speed = kSpeed;
  ifd->ifd_media.ifm_class = 2;
  install_ops(ifd, ml, k);
  ifd->ifd_flags = 3;
  ifd->ifd_index = req->idr_index;
  ifd->ifd_snmp_index = req->idr_snmp_index;
  memcpy(ifd->ifd_name, name, namelen);
  // A backup takes the status it was sent. Otherwise the bundle starts with 0x11, and the change
  // request further down adds the rest.
  ifd->ifd_status = backup() ? (req->idr_status | 0x10) : 0x11;
  media_of(ifd)->min_links = 1;
  r->caps[0] = mm->med_f23;
  r->caps[1] = mm->med_f24;
  r->caps[2] = static_cast<uint16_t>(k == kind::mfr ? (mm->med_f25 | 0x80) : mm->med_f25);
  r->caps[3] = mm->med_f29;

  // The bundle queues as many classes as the engines' default scheduler
  // unless it was given its own count.
  if (ifd->ifd_pfe_attr.ipa_nqueues == 0) ifd->ifd_pfe_attr.ipa_nqueues = kDefaultQueues;
  // The queue count must be settled before this line, as the context keeps it and the queue
  // statistics are allocated next.
  ctx->queues = ifd->ifd_pfe_attr.ipa_nqueues;
  if (int e = ifd_q_stats_alloc(ifd); e != 0) return add_fail(r, k, e);
  if_pfe_ifd_record_fill(ifd);
  // From here on the device can be found by others, so a later failure has to detach it before
  // releasing it.
  if (ifd_attach(ifd) != 0) {
    kern_log(LOG_ERR, "%s: Failed to add ifd, no memory\n", n.fn);
    return add_fail(r, k, ENOMEM);
  }
  if (k == kind::mfr)
    if (uint32_t *fl = fr_ifd_flags(ifd); fl != nullptr) *fl |= kFrBundleFlag;
  // Makes the change below bring the bundle up. Of these two bits the primary's mask passes 0x2
  // only: a multilink PPP bundle at 0x11, with no other bits asked for, ends at 0x13.
  if (!backup()) req->idr_status |= 0x3;
  ifd_change(ifd, 8);
  // Runs rlsq_ifdconfig_change, so options, MTU and TLVs given with the add take the same path as
  // in a later change.
  if (int e = ifd->ifd_ops.ifdconfig(ifd, IFOP_CHANGE, req); e != 0) {
    kern_log(LOG_ERR, "%s: Failed to config new ifd\n", n.fn);
    ifd_detach(ifd);
    return add_fail(r, k, e);
  }
  if (create_trace(ifd))
    kern_log(LOG_DEBUG, "%s: Added pseudo-nic %d,pic %d, port %d, chan %d, type %d(%s)\n", n.fn, m->ifm_fpc_slot,
             mm->pic, ifd->ifd_port, 0, m->ifm_porttype, "rlsq");
  *out = ifd;
  return 0;
}

// ---- the redundancy machine ----

struct member_view {
  uint8_t p, a;
  uint32_t h;
};

// A copy of the member's primary, active and health values as they stand now. Later calls of
// set_active do not alter it. The member must not be null.
member_view view(ifd_t *m) {
  const int encap = m->ifd_encap;
  const struct ml_member_fields *f = seen(m, encap);
  return {static_cast<uint8_t>(f != nullptr ? f->primary : 0), active_of(m, encap), health_of(m, encap)};
}

// Step 4: the new state for one event, with the members' active bytes set.
uint8_t transition(uint8_t s, int event, ifd_t *m, ifd_t *o, bool replica) {
  // Both members are read and written at this member's encapsulation, so the two are expected to
  // share it.
  const int encap = m->ifd_encap;
  const member_view v = view(m);
  switch (event) {
    case RLSQ_EV_IFF_ADD:
    case RLSQ_EV_HSTATUS_UP: {
      // A member joins or comes up with effect only when its health is 1. One without a health
      // word counts as 2 and leaves the state alone.
      if (v.h != 1) return s;
      if (v.p) {
        // The primary takes over from waiting or ready, but not from SECONDARY_ACTIVE: a primary
        // that returns stays standby until the secondary gives up. A replica may already hold
        // PRIMARY_ACTIVE from the state TLV while the member's active byte is still to be set,
        // hence the third case.
        const bool may = s == RLSQ_STATE_WAIT_FOR_PRIMARY || s == RLSQ_STATE_READY ||
                         (replica && s == RLSQ_STATE_PRIMARY_ACTIVE);
        if (may) {
          set_active(m, encap, 1);
          s = RLSQ_STATE_PRIMARY_ACTIVE;
        }
      } else {
        // A secondary does not start a waiting bundle. For example, if a healthy secondary joins
        // first, the state stays WAIT_FOR_PRIMARY; when the healthy primary joins, it becomes
        // PRIMARY_ACTIVE with the secondary on standby.
        const bool may = s == RLSQ_STATE_READY || (replica && s == RLSQ_STATE_SECONDARY_ACTIVE);
        if (may) {
          set_active(m, encap, 1);
          s = RLSQ_STATE_SECONDARY_ACTIVE;
        }
      }
      // Keeps at most one member active, as output and next hops take the first active one they
      // find.
      if (active_of(m, encap) && o != nullptr) set_active(o, encap, 0);
      return s;
    }
    case RLSQ_EV_IFF_DELETE:
    case RLSQ_EV_HSTATUS_DOWN:
    case RLSQ_EV_IFD_DELETE:
    case RLSQ_EV_CLI_SWITCH:
      // Losing a standby member does not move the bundle. `v` was read before any byte changed, so
      // it tells whether this member carried the bundle.
      if (!v.a) return s;
      // The healthy other member takes over, so the new state is named after it: losing an active
      // primary gives SECONDARY_ACTIVE. An absent other member reads as health 2 and falls through
      // to READY, from which whichever member comes up healthy first can take the bundle.
      if (health_of(o, encap) == 1) {
        s = v.p ? RLSQ_STATE_SECONDARY_ACTIVE : RLSQ_STATE_PRIMARY_ACTIVE;
        set_active(o, encap, 1);
      } else {
        s = RLSQ_STATE_READY;
      }
      set_active(m, encap, 0);
      return s;
    default:
      return s;
  }
}

// Step 8: a state change is told everywhere, in this order.
void announce(ifd_t *b, struct agg_ifd *a, ifd_t *m, ifd_t *o, int event, uint8_t s0, ifd_t *x0) {
  // The caller has already stored the new state; `s0` and `x0` are the state and active member
  // from before the transition.
  const uint8_t s = a->redundancy_state;
  kern_log(LOG_NOTICE, "RLSQ: %s, changed state of interface %s, from \"%s\" to \"%s\"\n", rlsq_ev_to_msg(event),
           b->ifd_name, rlsq_state_to_str_log(s0), rlsq_state_to_str_log(s));
  agg_bundlestate_ifd_change(b);
  // On a backup the time arrives together with the state in the TLV and must not be overwritten by
  // a local one.
  if (!backup()) now(a->redundancy_opts);
  // The member that raised the event may have either role, so the pair is sorted by the primary
  // byte before the message is filled. A missing member is sent as index 0.
  const bool m_primary = view(m).p != 0;
  ifd_t *primary = m_primary ? m : o;
  ifd_t *secondary = m_primary ? o : m;
  struct rlsq_state_msg msg = {};
  msg.bundle = b->ifd_index;
  msg.primary = primary != nullptr ? primary->ifd_index : 0;
  msg.secondary = secondary != nullptr ? secondary->ifd_index : 0;
  // With neither member carrying the bundle the flags are 0.
  msg.flags = s == RLSQ_STATE_PRIMARY_ACTIVE     ? RLSQ_MSG_PRIMARY_ACTIVE
              : s == RLSQ_STATE_SECONDARY_ACTIVE ? RLSQ_MSG_SECONDARY_ACTIVE
                                                 : 0;
  const struct if_pfe_ml_apis *ml = ml_apis();
  const bool carried = s == RLSQ_STATE_PRIMARY_ACTIVE || s == RLSQ_STATE_SECONDARY_ACTIVE;
  // The second argument is 0 while a member carries the bundle and 1 when none does.
  if (ml->bundle_state != nullptr) ml->bundle_state(b, carried ? 0 : 1);
  if (ml->config_request != nullptr) (void)ml->config_request(b, 0, 26, &msg, 0);
  ifd_t *x1 = if_pfe_rlsq_active_member(b);
  // The active member has changed because the old one went down or away. The statistics are
  // adjusted for `x0`, the member that carried the traffic until now. A switch by command does not
  // come through here.
  if (x1 != x0 && (event == RLSQ_EV_HSTATUS_DOWN || event == RLSQ_EV_IFD_DELETE)) {
    kern_log(LOG_INFO, "interface %s about to be deleted, adjusting stats..\n", m->ifd_name);
    if_pfe_rlsq_stats_adjust(b, x0, event);
  }
  // The next hops of each unit are brought in line with the new active member before the device
  // change is reported.
  ifl_walk(b, walk_chk_nexthops, nullptr);
  ifd_change(b, 3);
  kern_log(LOG_INFO, "Event %s procesing complete for %s, state change from %s to %s\n", rlsq_ev_to_str(event),
           b->ifd_name, rlsq_state_to_str(s0), rlsq_state_to_str(s));
}

// ---- TLVs and device information ----

uint16_t ld16(const uint8_t *p) {
  uint16_t v;
  memcpy(&v, p, 2);
  return v;
}

// Appends three records to the caller's message chain: the engine options, the aggregate
// configuration and the redundancy state. The first failure ends the work, leaving records already
// added in the chain. A frame-relay bundle has no trigger links and gets EINVAL.
int devinfo_records(ifd_t *ifd, struct ifd_devinfo_buf *b) {
  struct if_pfe_ifd_context *c = ifd->ifd_pfe;
  if (c == nullptr || trigger_links(ifd) == nullptr) return EINVAL;
  auto **list = static_cast<struct mbuf **>(b->idb_data);
  if (list == nullptr || *list == nullptr) return EINVAL;
  struct agg_ifd *a = agg_ifd_of(ifd);

  struct rts_msg_info *r = rts_ifmsg_new_info(list, kInfoConfig, 0);
  if (r != nullptr) memcpy(&r->u.if_pfe_options, &c->opts, sizeof r->u.if_pfe_options);
  if (int e = rts_ifmsg_add_new_info(list, r); e != 0) return e;

  if (int e = agg_devinfo_add_config(list, RLSQ_TLV_AGG_CONFIG, a->config); e != 0) return e;

  r = rts_ifmsg_new_info(list, RLSQ_TLV_STATE, 0);
  if (r != nullptr) {
    struct if_pfe_redundancy_options &o = r->u.if_pfe_redundancy_options;
    o.state = a->redundancy_state;
    memcpy(&o.values, a->redundancy_opts, sizeof a->redundancy_opts);
    // The name is filled in only while a member carries the bundle. At most 60 bytes are copied,
    // and no terminator is written.
    if (ifd_t *x = if_pfe_rlsq_active_member(ifd); x != nullptr) {
      const size_t n = strnlen(x->ifd_name, kActiveNameMax);
      memcpy(o.active, x->ifd_name, n);
    }
  }
  return rts_ifmsg_add_new_info(list, r);
}

}  // namespace

// These assertions pin the record's layout, which the constants above state as numbers; a change
// of the interface definition that moves the name stops the build.
static_assert(offsetof(struct if_pfe_redundancy_options, active) == kActiveNameAt);
static_assert(sizeof(struct if_pfe_redundancy_options) >= kInfoRecordLen);

extern "C" {

// The engine-facing entry points every bundle context points to. The two statistics handlers
// accept whatever arrives and take nothing from it.
const struct if_pfe_driver if_pfe_rlsq_driver = {if_pfe_rlsq_ifdconfig_tlv, if_pfe_rlsq_ifdstat_ipc,
                                                 if_pfe_rlsq_iflstat_ipc};

// How the bundle core reaches the redundancy code: a member's arrival and departure become events
// of the machine, ignore_link tells whether a member's link state counts, and the aggr_ entries
// reuse the plain aggregate behaviour.
const struct agg_ifd_ops rlsq_agg_ifd_ops = {
    .linkstate_ifl_change = rlsq_linkstate_ifl_change,
    .linkstate_ifd_change = aggr_linkstate_ifd_change,
    .check_link_speed = nullptr,
    .reserved = nullptr,
    .ignore_link = if_pfe_rlsq_ignore_link,
    .is_ifl_bandwidth_updatable = rlsq_agg_is_ifl_bandwidth_updatable,
    .process_add_cifd_to_pifd = rlsq_agg_process_add_cifd_to_pifd,
    .get_agg_num = rlsq_agg_get_agg_num,
    .process_delete_cifd_from_pifd = rlsq_agg_process_delete_cifd_from_pifd,
    .num_child_links = aggr_num_child_links,
    .link_op = aggr_link_op,
};

// The redundancy family routes nothing of its own.
const struct iff_procs rlsq_procs = {};

// Binds the name "rlsq" to rlsq_ifd_add once rlsq_initialize has registered the entry. It must
// stay in place for good, as nothing here takes it out again.
struct ifd_add_entry ifd_rlsq_add = {.iae_node = {}, .iae_name = "rlsq", .iae_add = rlsq_ifd_add};

// The spelling for trace and debug lines. rlsq_state_to_str_log gives the wording of the notice
// that announces a state change.
const char *rlsq_state_to_str(int state) {
  switch (state) {
    case RLSQ_STATE_WAIT_FOR_PRIMARY: return "WAIT_FOR_PRIMARY";
    case RLSQ_STATE_PRIMARY_ACTIVE: return "PRIMARY_ACTIVE";
    case RLSQ_STATE_SECONDARY_ACTIVE: return "SECONDARY_ACTIVE";
    case RLSQ_STATE_READY: return "READY";
    default: return "INVALID";
  }
}

const char *rlsq_state_to_str_log(int state) {
  switch (state) {
    case RLSQ_STATE_WAIT_FOR_PRIMARY: return "Wait for primary";
    case RLSQ_STATE_PRIMARY_ACTIVE: return "On Primary";
    case RLSQ_STATE_SECONDARY_ACTIVE: return "On Secondary";
    case RLSQ_STATE_READY: return "Ready";
    default: return "Invalid";
  }
}

const char *rlsq_ev_to_str(int event) {
  switch (event) {
    case RLSQ_EV_IFF_ADD: return "RLSQ_EV_IFF_ADD";
    case RLSQ_EV_IFF_DELETE: return "RLSQ_EV_IFF_DELETE";
    case RLSQ_EV_HSTATUS_UP: return "RLSQ_EV_HSTATUS_UP";
    case RLSQ_EV_HSTATUS_DOWN: return "RLSQ_EV_HSTATUS_DOWN";
    case RLSQ_EV_IFD_DELETE: return "RLSQ_EV_IFD_DELETE";
    case RLSQ_EV_CLI_SWITCH: return "RLSQ_EV_CLI_SWITCH";
    default: return "UNKNOWN";
  }
}

// The cause as the state-change notice words it. Events that bring a member up have no wording of
// their own and read as "Unknown".
const char *rlsq_ev_to_msg(int event) {
  switch (event) {
    case RLSQ_EV_IFF_DELETE: return "Configuration Change";
    case RLSQ_EV_HSTATUS_DOWN: return "PIC Reboot or Failure";
    case RLSQ_EV_IFD_DELETE: return "PIC Offline or Configuration change";
    case RLSQ_EV_CLI_SWITCH: return "CLI Switchover";
    default: return "Unknown";
  }
}

// ---- module ----

void rlsq_initialize(void) {
  ifd_add_register(&ifd_rlsq_add);
  (void)if_pfe_msg_register(rlsq_msg_block);
}

// Unloading is refused, since the device kind and the message handlers registered at load stay in
// use.
int if_rlsq_modevent(void *, int event, void *) {
  switch (event) {
    case MOD_LOAD:
      rlsq_initialize();
      return 0;
    case MOD_UNLOAD:
      printf("if_rlsq module unload - not possible for this module type\n");
      return EINVAL;
    default:
      return EOPNOTSUPP;
  }
}

// ---- devices ----

int rlsq_ifd_add(void *arg, int op, unsigned namelen, const char *name, struct ifdconfig_req *req, ifd_t **out) {
  // The bundles and their members belong to the multilink module, loaded
  // apart: without its table there is nothing to add them to.
  const struct if_pfe_ml_apis *ml = if_pfe_drv_ml_get_apis();
  if (ml == nullptr) {
    // The name is printed by its length because it comes with a count and need not be terminated.
    kern_log(LOG_ERR, "%s: Multilink(%.*s) driver APIs missing!\n", "rlsq_ifd_add", static_cast<int>(namelen), name);
    return ENODEV;
  }
  // Members and bundles arrive through the same entry. A request without media falls through to
  // the bundle path, which refuses it with EINVAL.
  ifmedia_t *m = req != nullptr ? req->idr_media : nullptr;
  if (m != nullptr && (m->ifm_porttype == kPortLsq || m->ifm_porttype == kPortLsq2))
    return ml->ifd_add(arg, op, namelen, name, req, out);
  if (is_mfr_ifd(name, namelen)) return rlsq_mfr_ifd_add(arg, op, namelen, name, req, out);
  return rlsq_mlp_ifd_add(arg, op, namelen, name, req, out);
}

int rlsq_mlp_ifd_add(void *, int, unsigned namelen, const char *name, struct ifdconfig_req *req, ifd_t **out) {
  return bundle_add(kind::mlp, namelen, name, req, out);
}

int rlsq_mfr_ifd_add(void *, int, unsigned namelen, const char *name, struct ifdconfig_req *req, ifd_t **out) {
  return bundle_add(kind::mfr, namelen, name, req, out);
}

int rlsq_ifdconfig(ifd_t *ifd, int op, struct ifdconfig_req *req) {
  switch (op) {
    // A device that already exists cannot be added again; new ones are made by rlsq_ifd_add.
    case IFOP_ADD:
      return EINVAL;
    case IFOP_CHANGE:
      return rlsq_ifdconfig_change(ifd, op, req);
    // First the parts that only this driver knows of, then the general delete as the last step,
    // after which the device is not touched any more. The pointer is cleared so that the general
    // delete does not see a freed block.
    case IFOP_DELETE: {
      struct if_pfe_ifd_context *c = ifd->ifd_pfe;
      if (c != nullptr && c->drv_state2 != nullptr) {
        free(c->drv_state2, M_DEVBUF);
        c->drv_state2 = nullptr;
      }
      if (ifd->ifd_encap == ML_ENCAP_MFR) fr_free_ifd_state(ifd);
      ml_ifd_forget(ifd);
      return if_pfe_ifdconfig_delete(ifd);
    }
    case IFOP_GET:
      return 0;
    default:
      return EOPNOTSUPP;
  }
}

// Applies a change request in stages: the differences are collected in `bits`, the new values are
// stored, the TLVs are run, and one ifd_change reports them together. A TLV error is returned only
// after that report, so listeners still hear of the changes already made.
int rlsq_ifdconfig_change(ifd_t *ifd, int op, struct ifdconfig_req *req) {
  if (req == nullptr) return EINVAL;
  if (ifd->ifd_encap == ML_ENCAP_MFR) {
    // A frame-relay bundle goes through the general change first, and an error there ends the
    // request before anything below is applied.
    if (int e = if_pfe_ifdconfig_change(ifd, nullptr, req); e != 0) return e;
    const struct if_pfe_ml_apis *ml = ml_apis();
    if (ml->ifd_change != nullptr) (void)ml->ifd_change(ifd, req->idr_addr1, op, 0);
  }
  const bool replica = backup();
  const uint32_t mask = replica ? kStatMaskChangeBackup : kStatMaskChange;
  const uint32_t keep = replica ? kStatKeepBackup : kStatKeep;
  uint32_t bits = 0;
  if ((ifd->ifd_status & mask) != (req->idr_status & mask)) bits |= 2;
  const ifmedia_t *m = req->idr_media;
  const struct ifmedia *mm = m != nullptr ? media_of(m) : nullptr;
  // An MTU of 0 means "not given". The same bit also gates the link flags and link type further
  // down, so those are taken only from a request that carries an MTU.
  if (mm != nullptr && mm->mtu != 0) {
    bits |= 4;
    ifd->ifd_mtu = mm->mtu;
  }
  if (mm != nullptr && mm->min_links != 0) {
    // A bundle has two members, so only 1 or 2 can be asked for; 0 was already taken as "not
    // given".
    if (mm->min_links != 1 && mm->min_links != 2) {
      if (debug(ifd)) kern_log(LOG_ERR, "%s: Illegal media change minimum-links (error %d)\n", ifd->ifd_name, EINVAL);
      return EINVAL;
    }
    if (media_of(ifd)->min_links != mm->min_links) {
      media_of(ifd)->min_links = mm->min_links;
      // A new minimum can turn the bundle up or down without any link changing, so the device's
      // state and then each unit's state are worked out again.
      agg_bundlestate_ifd_change(ifd);
      ifl_walk(ifd, walk_bundlestate, nullptr);
    }
  }
  if (req->idr_snmp_index != 0 && req->idr_snmp_index != ifd->ifd_snmp_index) bits |= 0x2000;
  // Takes the masked bits from the request and the others from the device; each bit has exactly
  // one source.
  if (bits & 2) ifd->ifd_status = (ifd->ifd_status & keep) | (req->idr_status & mask);
  if ((bits & 4) && mm != nullptr) {
    ifd->ifd_options = mm->link_flags;
    if (mm->link_type != 0 && mm->link_type != ifd->ifd_media.ifd_link) ifd->ifd_media.ifd_link = mm->link_type;
  }
  int err = 0;
  if (req->idr_info != nullptr) err = if_pfe_ifdconfig_tlv(ifd, req->idr_info);
  if (const uint32_t report = bits & 0x200E; report != 0) {
    // Stored late on purpose: the comparison that set this bit needed the old index.
    if (bits & 0x2000) ifd->ifd_snmp_index = req->idr_snmp_index;
    ifd_change(ifd, report);
  }
  return err;
}

// Takes the configuration TLVs of a bundle. `raw` points at the TLV's own header and is used for
// the trigger links; the other two types read the decoded `item`. An unknown type is logged and
// accepted, so one new TLV does not fail the whole request.
int if_pfe_rlsq_ifdconfig_tlv(uint32_t type, ifd_t *ifd, const void *raw, const void *item) {
  if (ifd == nullptr) return EINVAL;
  struct agg_ifd *a = agg_ifd_of(ifd);
  if (a == nullptr) return EINVAL;
  const auto *it = static_cast<const struct rts_msg_info *>(item);
  switch (type) {
    case RLSQ_TLV_AGG_CONFIG: {
      if (it == nullptr) return EINVAL;
      const struct agg_parent_options &o = it->u.agg_parent_options;
      const uint64_t speed = o.speed, o4 = o.o4;
      // The stored form is 18 bytes: speed at 0, flags at 8, protect at 9 and the second 64-bit
      // value at 10. That last offset is not aligned, hence the copies from locals.
      // devinfo_records hands out the same bytes.
      memcpy(a->config, &speed, 8);
      a->config[8] = o.flags;
      a->config[9] = o.protect;
      memcpy(a->config + 10, &o4, 8);
      return 0;
    }
    case RLSQ_TLV_STATE: {
      if (it == nullptr) {
        kern_log(LOG_WARNING, "%s: info NULL for TLV %u (%s)\n", "if_pfe_rlsq_ifdconfig_tlv", RLSQ_TLV_STATE,
                 ifd->ifd_name);
        return EINVAL;
      }
      const struct if_pfe_redundancy_options &o = it->u.if_pfe_redundancy_options;
      const uint8_t s = a->redundancy_state;
      if (create_trace(ifd))
        kern_log(LOG_DEBUG, "%s: ifd %s, New state %s, Old state %s, cmd %d\n", "if_pfe_rlsq_ifdconfig_tlv",
                 ifd->ifd_name, rlsq_state_to_str(o.state), rlsq_state_to_str(s), o.command);
      // A backup does not decide; it adopts the state and time it is sent. For a multilink PPP
      // bundle it then derives both members' active bytes from that state.
      if (backup()) {
        a->redundancy_state = o.state;
        memcpy(a->redundancy_opts, &o.values, sizeof a->redundancy_opts);
        if (ifd->ifd_encap != ML_ENCAP_MFR)
          for (int i = 0; i < 2; i++) if_pfe_rlsq_activate_ml_ifd(a->members[i].ifd, o.state);
        return 0;
      }
      bool raise = true;
      // Command 1 leaves the primary and command 2 leaves the secondary, so repeating one does not
      // switch back: command 1 in SECONDARY_ACTIVE does nothing. Command 0 asks for no switch, and
      // other values switch from whichever member is active.
      switch (o.command) {
        case 0: raise = false; break;
        case 1: raise = s == RLSQ_STATE_PRIMARY_ACTIVE; break;
        case 2: raise = s == RLSQ_STATE_SECONDARY_ACTIVE; break;
        default: break;
      }
      if (raise)
        if (ifd_t *x = if_pfe_rlsq_active_member(ifd); x != nullptr)
          (void)if_pfe_rlsq_process_event(x, RLSQ_EV_CLI_SWITCH);
      return 0;
    }
    case RLSQ_TLV_TRIGGER_LINKS: {
      struct rlsq_trigger_links *t = trigger_links(ifd);
      if (t == nullptr) return ENODEV;
      // The value holds the record's head; its entries must lie inside it.
      const auto *tlv = static_cast<const uint8_t *>(raw);
      // The TLV length includes its 4-byte header, and the value starts with a 4-byte head (the
      // no-term byte at 0, the count at 2), which makes 8 the least.
      if (tlv == nullptr || ld16(tlv + 2) < 8) return EINVAL;
      const uint8_t *v = tlv + 4;
      const uint16_t count = ld16(v + 2);
      // Each entry has to lie inside the TLV: with 3 entries the length must be at least 8 plus 3
      // times RLSQ_TRIGGER_ENTRY_LEN.
      if (count <= RLSQ_TRIGGER_LINKS && ld16(tlv + 2) < 8u + count * RLSQ_TRIGGER_ENTRY_LEN) return EINVAL;
      if (count > RLSQ_TRIGGER_LINKS) return 0;  // refused whole, the record as it was
      t->no_term_req = v[0];
      (void)if_pfe_rlsq_ifd_config_trigger_links(ifd, v);
      return 0;
    }
    default:
      kern_log(LOG_WARNING, "%s: Unknown TLV type %u\n", ifd->ifd_name, type);
      return 0;
  }
}

// Stores the trigger links from a TLV value: the count at offset 2, the entries from offset 4. It
// sees no length, so the caller must first have checked that all the entries lie inside the TLV.
int if_pfe_rlsq_ifd_config_trigger_links(ifd_t *ifd, const uint8_t *value) {
  static const char fn[] = "if_pfe_rlsq_ifd_config_trigger_links";
  struct rlsq_trigger_links *t = trigger_links(ifd);
  if (t == nullptr) return ENODEV;
  const uint16_t count = ld16(value + 2);
  // Bounds the copy below to the record's array.
  if (count > RLSQ_TRIGGER_LINKS) return EINVAL;
  // An empty list clears the configuration, entries included.
  if (count == 0) {
    t->count = 0;
    memset(t->links, 0, sizeof t->links);
    if (debug(ifd)) kern_log(LOG_DEBUG, "%s: (%s #%d) - No options\n", fn, ifd->ifd_name, ifd->ifd_index);
    return 0;
  }
  t->count = count;
  // Only `count` entries are written, and the count tells how many in the record are valid.
  memcpy(t->links, value + 4, static_cast<size_t>(count) * RLSQ_TRIGGER_ENTRY_LEN);
  if (debug(ifd))
    kern_log(LOG_DEBUG, "%s: (%s #%u) - Trig Links %d no-term-req %d\n", fn, ifd->ifd_name, ifd->ifd_index, count,
             t->no_term_req);
  return 0;
}

int if_pfe_rlsq_ifdstat_ipc(ifd_t *, void *, int) { return 0; }
int if_pfe_rlsq_iflstat_ipc(ifd_t *, ifl_t *, void *, int) { return 0; }

// Called without a buffer it returns the bytes needed, which is the header plus the whole
// trigger-links record. With one it fills in that TLV, or appends records to a message chain, by
// the kind asked for.
int if_pfe_rlsq_devinfo(ifd_t *ifd, void *arg) {
  constexpr uint16_t kTlvLen = sizeof(struct rlsq_trigger_links) + 4;
  if (ifd == nullptr) return EINVAL;
  auto *b = static_cast<struct ifd_devinfo_buf *>(arg);
  if (b == nullptr) return kTlvLen;
  // Kinds 0 and 255 stand for the default, and the kind chosen is written back for the caller to
  // see.
  if (b->idb_kind == 0 || b->idb_kind == 255) b->idb_kind = IFINFO_TLVS;
  switch (b->idb_kind) {
    case IFINFO_TLVS: {
      const struct rlsq_trigger_links *t = trigger_links(ifd);
      if (t == nullptr) return EINVAL;
      if (b->idb_data == nullptr || b->idb_len < kTlvLen) return ENOSPC;
      auto *p = static_cast<uint8_t *>(b->idb_data);
      const uint16_t type = RLSQ_TLV_TRIGGER_LINKS, len = kTlvLen;
      memcpy(p, &type, 2);
      memcpy(p + 2, &len, 2);
      memcpy(p + 4, t, sizeof *t);
      return 0;
    }
    case IFINFO_APPEND:
      return devinfo_records(ifd, b);
    default:
      return EOPNOTSUPP;
  }
}

int if_pfe_rlsq_ifdupdate(ifd_t *ifd, struct pfe_peer *peer, int) {
  if (peer == nullptr || ifd == nullptr)
    panic("Assertion %s (file %s, line %d) failed!", "peer != NULL && ifd != NULL", "netpfe/if_pfe_rlsq", __LINE__);
  return 0;
}

// Sends a bundle's packet through the member that carries it. The packet is consumed either way:
// it is handed to the member's output routine, or freed here with ENETDOWN when no member is
// active.
int if_pfe_rlsq_ttp_output(ifd_t *bundle, struct mbuf *m) {
  ifd_t *x = if_pfe_rlsq_active_member(bundle);
  if (x == nullptr || x->ifd_ops.output == nullptr) {
    m_freem(m);
    return ENETDOWN;
  }
  return x->ifd_ops.output(x, m);
}

// ---- units and member families ----

int rlsq_mfr_iflconfig(ifd_t *ifd, ifl_t *ifl, int op, struct iflconfig_req *req, ifl_t **out) {
  if (debug(ifd))
    kern_log(LOG_DEBUG, "%s: op %d, iflp %p, ifdp %p\n", "rlsq_mfr_iflconfig", op, static_cast<void *>(ifl),
             static_cast<void *>(ifd));
  // The unit's status is compared and merged under this mask only, so request bits outside it have
  // no effect.
  const uint32_t mask = backup() ? kIflMaskBackup : kIflMask;
  const uint32_t flags = req != nullptr ? req->ilr_status & mask : 0;
  const struct sockaddr *addr = req != nullptr ? req->ilr_addr : nullptr;
  // The address is optional. If given, it must be of the frame-relay bundle type and at least 40
  // bytes long, as told by its type byte at 8 and length byte at 0.
  if (addr != nullptr) {
    const auto *sdl = reinterpret_cast<const uint8_t *>(addr);
    if (sdl[8] != kSdlMfrUnit || sdl[0] <= 39) {
      kern_log(LOG_WARNING, "%s: sdl address length %d is invalid", ifd->ifd_name, sdl[0]);
      return EINVAL;
    }
  }
  const struct if_pfe_ml_apis *ml = ml_apis();
  // Uses the requested MTU or, without one, the default, and then lowers the MTU of families that
  // no longer fit.
  auto set_mtu = [&](ifl_t *l) {
    const uint32_t want = req != nullptr && req->ilr_encap != nullptr ? req->ilr_encap->ier_mtu : 0;
    l->ifl_mtu = want != 0 ? want : ML_DEFAULT_MRRU;
    if_pfe_rlsq_iff_mrru_update(l);
  };
  switch (op) {
    case IFOP_ADD: {
      if (req == nullptr) return EINVAL;
      auto *l = static_cast<ifl_t *>(malloc(sizeof(ifl_t), M_IFLOGICAL, M_NOWAIT | M_ZERO));
      if (l == nullptr) return ENOMEM;
      l->ifl_dev = ifd;
      l->ifl_subunit = req->ilr_subunit;
      l->ifl_status = flags | 0x10;
      // The second encapsulation picks the bundle's protocol: 28, also the default for 0, gives
      // encapsulation 15 and multilink PPP; 29 gives 16 and multilink frame relay. Other values
      // are refused before the unit is attached.
      uint8_t second = req->ilr_encap != nullptr ? req->ilr_encap->ier_encap : 0;
      if (second == 0) second = 28;
      if (second != 28 && second != 29) {
        free(l, M_IFLOGICAL);
        return EINVAL;
      }
      l->ifl_link_type = second;
      l->ifl_encap = second == 28 ? 15 : 16;
      l->ifl_snmp_index = req->ilr_snmp_index;
      l->ifl_index = req->ilr_index;
      l->ifl_byte_d = req->ilr_byte_d;
      // After this the unit belongs to the device's tree, so the later failure path must detach it
      // before the free.
      if (int e = ifl_attach(ifd, l); e != 0) {
        free(l, M_IFLOGICAL);
        return e;
      }
      l->ifl_agg.unit = static_cast<uint16_t>(l->ifl_subunit);
      l->ifl_agg.count = 0;
      // A new unit is brought up here unless the request already did so, which only the backup's
      // mask lets through.
      if (!(l->ifl_status & 0x1)) {
        l->ifl_status |= 0x1;
        ifl_change(l, 1);
      }
      agg_bundle_assoc_links(ifd, l, IFOP_ADD);
      uint8_t outb = 0;
      if (ml->ifl_config != nullptr)
        if (int e = ml->ifl_config(l, addr, IFOP_ADD, &outb, 0); e != 0) {
          // A unit the multilink layer refused is not left behind.
          agg_bundle_assoc_links(ifd, l, IFOP_DELETE);
          ifl_detach(l);
          free(l, M_IFLOGICAL);
          return e;
        }
      set_mtu(l);
      *out = l;
      // Links that wait for this bundle are joined last, once the multilink layer has accepted the
      // unit and its MTU is set.
      if (l->ifl_encap == 15)
        (void)mlppp_add_links_to_bundle(ifd, l, 1);
      else
        (void)mlfr_add_links_to_bundle(ifd, l, 1);
      return 0;
    }
    case IFOP_CHANGE: {
      if (ifl == nullptr || req == nullptr) return EINVAL;
      uint8_t outb = 0;
      // The multilink layer is asked first, and its refusal leaves the unit as it was.
      if (ml->ifl_config != nullptr)
        if (int e = ml->ifl_config(ifl, addr, IFOP_CHANGE, &outb, 0); e != 0) return e;
      set_mtu(ifl);
      uint32_t bits = 0;
      if (req->ilr_snmp_index != 0 && req->ilr_snmp_index != ifl->ifl_snmp_index) {
        ifl->ifl_snmp_index = req->ilr_snmp_index;
        bits |= 0x20;
      }
      if ((ifl->ifl_status & mask) != flags) {
        ifl->ifl_status = (ifl->ifl_status & ~mask) | flags;
        bits |= 1;
      }
      // One notice covers both possible changes, and none is sent when nothing differs.
      if (bits != 0) ifl_change(ifl, bits);
      return 0;
    }
    case IFOP_DELETE:
      if (ifl == nullptr) return EINVAL;
      // A unit that still has families cannot go; they have to be deleted first.
      if (ifl->ifl_iffs != nullptr) return 56;
      agg_bundle_assoc_links(ifd, ifl, IFOP_DELETE);
      ifl_detach(ifl);
      // The next-hop record hangs off the unit, so it must be freed while the unit's memory is
      // still there.
      if (ifl->ifl_agg.nh_info != nullptr) rt_pfe_nh_agg_info_free(ifl);
      free(ifl, M_IFLOGICAL);
      return 0;
    default:
      return EOPNOTSUPP;
  }
}

// Adds, changes or deletes the redundancy family that makes a unit a bundle member. The family's
// address carries the bundle's name and the member's role. Adding stores them, joins the link to
// its bundle and sets the device's primary and active bytes; deleting takes these steps back.
int rlsq_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out, struct iff_filter *filter) {
  ifd_t *dev = ifl->ifl_dev;
  if (debug(dev))
    kern_log(LOG_DEBUG, "%s: Family AF_RLSQ, op %d, ifl %s.%d\n", "rlsq_iffconfig", op, dev_name(ifl), unit_of(ifl));
  const uint8_t *sdl = req != nullptr && req->ifr_addr != nullptr ? reinterpret_cast<const uint8_t *>(req->ifr_addr)
                                                                  : nullptr;
  const uint8_t *rec = nullptr;
  // A delete on a backup may come without an address. `rec` is then null, which is harmless
  // because only the add reads it.
  if (!(op == IFOP_DELETE && backup())) {
    if (sdl == nullptr) return EINVAL;
    if (sdl[8] != kSdlMember) {
      kern_log(LOG_WARNING, "%s: sdl type %d is invalid", dev_name(ifl), sdl[8]);
      return EINVAL;
    }
    unsigned alen = 0;
    rec = sdl_addr_bytes(req->ifr_addr, &alen);
    if (rec == nullptr || alen < kBundleRecLen) {
      kern_log(LOG_WARNING, "%s: sdl address length %d is invalid", dev_name(ifl), static_cast<int>(alen));
      return EINVAL;
    }
  }
  const struct if_pfe_ml_apis *ml = ml_apis();
  switch (op) {
    case IFOP_ADD: {
      const uint8_t name_len = rec[AGG_BUNDLE_NAMELEN];
      if (name_len > AGG_BUNDLE_NAMELEN) return EINVAL;
      // The redundancy family must be the unit's only family.
      if (ifl->ifl_iffs != nullptr) {
        kern_log(LOG_WARNING, "sa_iffconfig: %s.%d already has family %d configured!", dev_name(ifl), unit_of(ifl),
                 ifl->ifl_iffs->iff_af);
        return EINVAL;
      }
      // The member's fields live in the multilink module's record of the
      // device: a member it has no room for is refused, not joined with
      // fields nobody keeps.
      if (dev->ifd_encap == ML_ENCAP_MFR || dev->ifd_encap == ML_ENCAP_MLPPP)
        if (int e = ml_ifd_record_make(dev); e != 0) return e;
      auto *f = static_cast<iff_t *>(malloc(sizeof(iff_t), M_IFFAMILY, M_NOWAIT | M_ZERO));
      if (f == nullptr) return ENOMEM;
      f->iff_af = RLSQ_FAMILY;
      f->iff_procs = &rlsq_procs;
      f->iff_mtu = req->ifr_mtu;
      f->iff_flags = (static_cast<uint64_t>(req->ifr_flags[1]) << 32) | req->ifr_flags[0];
      bool changed = false;
      if (filter != nullptr)
        if (int e = iff_copy_filter(f, filter, &changed); e != 0) {
          free(f, M_IFFAMILY);
          return e;
        }
      if (int e = iff_attach(ifl, f); e != 0) {
        iff_free_filter(f);
        free(f, M_IFFAMILY);
        return e;
      }
      // The name is copied at full width with its length kept beside it, as a name that fills the
      // field has no terminator.
      memcpy(f->iff_agg.name, rec, AGG_BUNDLE_NAMELEN);
      f->iff_agg.name_len = name_len;
      f->iff_agg.role = rec[kBundleRecLen - 1];
      const uint8_t sdl_len = sdl[0];
      // The family keeps its own copy of the address, because the request's memory is the
      // caller's.
      auto *copy = static_cast<uint8_t *>(malloc(sdl_len, M_IFFAMILY, M_NOWAIT));
      if (copy == nullptr) {
        iff_detach(f);
        iff_free_filter(f);
        free(f, M_IFFAMILY);
        return ENOMEM;
      }
      memcpy(copy, sdl, sdl_len);
      f->iff_data = copy;
      // A backup routing engine takes the name as stored, not its length byte.
      if (backup()) {
        f->iff_agg.name_len = static_cast<uint8_t>(strnlen(f->iff_agg.name, AGG_BUNDLE_NAMELEN));
        copy[(rec - sdl) + AGG_BUNDLE_NAMELEN] = 0;
      }
      // Must be set before the link joins, since transition() treats an arriving member as primary
      // or secondary by this byte.
      if (struct ml_member_fields *mf = fields(dev, dev->ifd_encap); mf != nullptr) mf->primary = f->iff_agg.role;
      if (int e = agg_link_op(ifl, IFOP_ADD, 0); e != 0) {
        iff_detach(f);
        iff_free_filter(f);
        free(f, M_IFFAMILY);
        return e;
      }
      if (f->iff_agg.bundle != nullptr) rt_pfe_nh_agg_report_membership_change(f->iff_agg.bundle);
      if_pfe_rlsq_setup_pifd_param(dev);
      *out = f;
      if (dev->ifd_encap == ML_ENCAP_MLPPP) {
        if (dev->ifd_bundle != nullptr)
          if_pfe_rlsq_activate_ml_ifd(dev, agg_ifd_of(dev->ifd_bundle) != nullptr
                                               ? agg_ifd_of(dev->ifd_bundle)->redundancy_state
                                               : 0);
        if (ml->iff_notice != nullptr) ml->iff_notice(ifl, IFOP_ADD);
      }
      return 0;
    }
    case IFOP_CHANGE: {
      // Only a backup accepts a change, as its way to take over flags worked out elsewhere. The
      // masks of each word are complements, so every flag bit comes either from the family or from
      // the request.
      if (!backup() || iff == nullptr) return EINVAL;
      const uint32_t w1 = (static_cast<uint32_t>(iff->iff_flags) & 0xD60006C0u) | (req->ifr_flags[0] & 0x29FFF93Fu);
      const uint32_t w2 =
          (static_cast<uint32_t>(iff->iff_flags >> 32) & 0xFFC9BE01u) | (req->ifr_flags[1] & 0x003641FEu);
      iff->iff_flags = (static_cast<uint64_t>(w2) << 32) | w1;
      (void)rt_pfe_nh_agg_add_ifl_backup(nullptr, ifl);
      return 0;
    }
    case IFOP_DELETE: {
      iff_t *f = ifl->ifl_iffs;
      // The family's procedure table marks it as ours. Going on with another family would read its
      // data as bundle membership, so the kernel stops here.
      if (f == nullptr || f->iff_procs != &rlsq_procs) {
        kern_log(LOG_WARNING, "Link %s.%d is not an aggregated link", dev_name(ifl), unit_of(ifl));
        panic("link IFL not an aggregated link in family delete");
      }
      // The multilink layer is told while the unit is still linked to its bundle.
      if (ml->iff_notice != nullptr) ml->iff_notice(ifl, IFOP_DELETE);
      (void)agg_link_op(ifl, IFOP_DELETE, 0);
      // The role is cleared only when the device has left its bundle. Looking with seen() first
      // avoids creating a record just to zero it.
      if (dev->ifd_bundle == nullptr && seen(dev, dev->ifd_encap) != nullptr) fields(dev, dev->ifd_encap)->primary = 0;
      iff_detach(f);
      iff_free_filter(f);
      free(f, M_IFFAMILY);
      return 0;
    }
    default:
      return EINVAL;
  }
}

// Maps a member unit to its bundle unit. A unit that is no joined member comes back unchanged, so
// callers can pass any unit, or null.
ifl_t *if_pfe_rlsq_get_parent_ifl(ifl_t *ifl) {
  iff_t *f = ifl != nullptr ? ifl->ifl_iffs : nullptr;
  if (f != nullptr && f->iff_af == RLSQ_FAMILY && f->iff_agg.bundle != nullptr) return f->iff_agg.bundle;
  return ifl;
}

// The reverse direction: a unit of another device kind, or null, is returned as it is, while a
// bundle unit gives its active member's unit, or null when no member is active.
ifl_t *if_pfe_rlsq_get_active_child_ifl(ifl_t *bundle) {
  if (bundle == nullptr || bundle->ifl_dev == nullptr || bundle->ifl_dev->ifd_porttype != IFDP_RLSQ) return bundle;
  for (int i = 0; i < 2; i++) {
    ifl_t *m = bundle->ifl_agg.members[i];
    if (m != nullptr && m->ifl_dev != nullptr && active_of(m->ifl_dev, m->ifl_dev->ifd_encap)) return m;
  }
  return nullptr;
}

int if_pfe_rlsq_iff_change(void *, ifl_t *ifl) {
  if (ifl->ifl_iffs != nullptr) iff_change(ifl->ifl_iffs);
  return 0;
}

int if_pfe_rlsq_chk_nexthops(void *, ifl_t *bundle) {
  rt_pfe_nh_agg_report_membership_change(bundle);
  rt_pfe_agg_active_nh_update(bundle);
  return 0;
}

void if_pfe_rlsq_iff_mrru_update(ifl_t *ifl) {
  // Guards the subtraction below, which would wrap for a smaller unsigned value.
  if (ifl->ifl_mtu < 4) return;
  const uint32_t limit = ifl->ifl_mtu - 4;
  for (iff_t *f = ifl->ifl_iffs; f != nullptr; f = f->iff_next)
    if (f->iff_mtu > limit) {
      // The unit's MTU less 4 is the limit: at 1500 a family with 1500 is cut to 1496 and flagged,
      // while one with 1400 stays. A family's MTU is never raised here.
      f->iff_mtu = limit;
      f->iff_flags |= 0x2000000ull;
    }
}

// ---- the redundancy machine ----

uint8_t if_pfe_rlsq_member_primary(ifd_t *member, int bundle_encap) {
  const struct ml_member_fields *f =
      member != nullptr ? seen(member, bundle_encap == ML_ENCAP_MFR ? ML_ENCAP_MFR : ML_ENCAP_MLPPP) : nullptr;
  return f != nullptr ? f->primary : 0;
}

// Finds the carrying member by the active bytes, not by the bundle's state. It reads them at the
// bundle's encapsulation and gives null for other devices or when neither member is active.
ifd_t *if_pfe_rlsq_active_member(ifd_t *bundle) {
  struct agg_ifd *a = bundle != nullptr && bundle->ifd_porttype == IFDP_RLSQ ? agg_ifd_of(bundle) : nullptr;
  if (a == nullptr) return nullptr;
  for (int i = 0; i < 2; i++)
    if (ifd_t *m = a->members[i].ifd; m != nullptr && active_of(m, bundle->ifd_encap)) return m;
  return nullptr;
}

// Entry of the redundancy machine: runs one event of a member through transition(), stores the new
// state and, if it differs, announces it. Devices that are not members of a redundant bundle are
// ignored, so callers need not check. The result is 0 in all cases.
int if_pfe_rlsq_process_event(ifd_t *m, int event) {
  static const char fn[] = "if_pfe_rlsq_process_event";
  if (!is_member_port(m) || m->ifd_bundle == nullptr) return 0;
  ifd_t *b = m->ifd_bundle;
  struct agg_ifd *a = agg_ifd_of(b);
  if (a == nullptr || b->ifd_porttype != IFDP_RLSQ) return 0;
  const uint8_t s0 = a->redundancy_state;
  const bool replica = backup();

  // With this device flag set, a family delete bypasses the transition: off a backup the bundle
  // goes back to waiting for its primary, even if the secondary is healthy. Nothing is announced;
  // only the statistics are adjusted.
  if (event == RLSQ_EV_IFF_DELETE && (m->ifd_flags & 0x1)) {
    if (debug(b))
      kern_log(LOG_DEBUG, "%s: ifd: %s, event %s, agg_ifd state %s\n", fn, m->ifd_name, "RLSQ_EV_IFF_DELETE",
               rlsq_state_to_str(s0));
    if (!replica) {
      set_active(m, m->ifd_encap, 0);
      a->redundancy_state = RLSQ_STATE_WAIT_FOR_PRIMARY;
    }
    if_pfe_rlsq_stats_adjust(b, m, RLSQ_EV_IFF_DELETE);
    return 0;
  }

  ifd_t *o = other_member(a, m);
  const member_view v = view(m);
  // Must be read before the transition rewrites the active bytes, because announce() compares it
  // with the active member found afterwards.
  ifd_t *x0 = if_pfe_rlsq_active_member(b);
  kern_log(LOG_INFO, "Received event %s for %s on %s, status: %s, state: %s\n", rlsq_ev_to_str(event), b->ifd_name,
           m->ifd_name, v.a ? "active" : "standby", rlsq_state_to_str(s0));

  a->redundancy_state = transition(s0, event, m, o, replica);
  const uint8_t s = a->redundancy_state;

  if (debug(b)) {
    const member_view now_v = view(m);
    kern_log(LOG_DEBUG,
             "%s: ifd %s (P %d, A %d H %d), oifd %p\n  event %s, old_state %s, new_state %s ifd_flags 0x%x\n", fn,
             m->ifd_name, now_v.p, now_v.a, static_cast<int>(now_v.h), static_cast<void *>(o), rlsq_ev_to_str(event),
             rlsq_state_to_str(s0), rlsq_state_to_str(s), m->ifd_status);
    if (o != nullptr)
      kern_log(LOG_DEBUG, "%s: oifd %s (A %d H %d)\n", fn, o->ifd_name, active_of(o, m->ifd_encap),
               static_cast<int>(health_of(o, m->ifd_encap)));
  }
  // A member that came up has its units' families reported again, whether or not the bundle's
  // state moves.
  if (event == RLSQ_EV_HSTATUS_UP) ifl_walk(m, walk_iff_change, nullptr);

  // A member lost without a state change, such as a standby one, still has its statistics
  // adjusted; nothing else is told.
  if (s == s0) {
    if (event == RLSQ_EV_HSTATUS_DOWN || event == RLSQ_EV_IFD_DELETE) {
      kern_log(LOG_INFO, "interface %s about to be deleted. adjusting stats\n", m->ifd_name);
      if_pfe_rlsq_stats_adjust(b, m, event);
    }
    kern_log(LOG_INFO, "Event %s procesing complete for %s, state change is not required\n", rlsq_ev_to_str(event),
             b->ifd_name);
    return 0;
  }
  announce(b, a, m, o, event, s0, x0);
  return 0;
}

void if_pfe_rlsq_activate_ml_ifd(ifd_t *m, int state) {
  if (m == nullptr) return;
  struct ml_member_fields *f = fields(m, m->ifd_encap);
  if (f == nullptr) return;
  // A member is active only in the state named after its role: a primary gets 1 in PRIMARY_ACTIVE
  // and 0 in SECONDARY_ACTIVE. Waiting and ready leave both members at 0.
  f->active = f->primary ? state == RLSQ_STATE_PRIMARY_ACTIVE : state == RLSQ_STATE_SECONDARY_ACTIVE;
  kern_log(LOG_INFO, "%s: ifd %s, Primary %d, Active %d, astate %s\n", "if_pfe_rlsq_activate_ml_ifd", m->ifd_name,
           f->primary, f->active, rlsq_state_to_str(state));
}

void if_pfe_rlsq_setup_pifd_param(ifd_t *m) {
  if (m->ifd_bundle == nullptr) {
    kern_log(LOG_CRIT, "%s: Parent IFD NOT found for %s\n", "if_pfe_rlsq_setup_pifd_param", m->ifd_name);
    return;
  }
  const struct if_pfe_ml_apis *ml = ml_apis();
  if (ml->setup_pifd_param != nullptr) ml->setup_pifd_param(m->ifd_bundle, m);
}

void if_pfe_rlsq_setup_link_params(ifd_t *bundle, ifd_t *m, uint8_t *role) {
  *role = 0;
  // The role stays 0 for anything but a member of a redundant bundle.
  if (bundle == nullptr || m == nullptr || bundle->ifd_porttype != IFDP_RLSQ) return;
  const bool active = active_of(m, m->ifd_encap) != 0;
  // The primary gives 1 and the secondary 2, and the active one adds a bit of its own: 5 is 1 + 4,
  // 10 is 2 + 8.
  if (primary_of(m))
    *role = active ? 5 : 1;
  else
    *role = active ? 10 : 2;
}

// Fills exactly RLSQ_ML_OPTIONS_LEN bytes, which the caller must provide: zeros, except for all
// ones in bytes 6 and 7 and a 1 in byte 8.
void rlsq_get_default_ml_options(uint8_t *options) {
  memset(options, 0, RLSQ_ML_OPTIONS_LEN);
  const uint16_t all = 0xFFFF;
  memcpy(options + 6, &all, 2);
  options[8] = 1;
}

// ---- aggregate operations ----

void rlsq_linkstate_ifl_change(ifl_t *member) {
  iff_t *f = member->ifl_iffs;
  const bool rlsq_link = f != nullptr && f->iff_af == RLSQ_FAMILY;
  if (member->ifl_dev != nullptr && debug(member->ifl_dev->ifd_bundle))
    kern_log(LOG_DEBUG, " >>> %s: link %p, is_rlsq_link %d\n", "rlsq_linkstate_ifl_change",
             static_cast<void *>(member), rlsq_link ? 1 : 0);
  if (!rlsq_link || f->iff_agg.bundle == nullptr) return;
  ifl_t *bundle = f->iff_agg.bundle;
  // The family's slot and the bundle's table must point at each other. A mismatch means the
  // membership is corrupt, and a next-hop change based on it would hit the wrong link.
  if (f->iff_agg.slot >= AGG_MAX_SLOTS || bundle->ifl_agg.members[f->iff_agg.slot] != member)
    panic("link IFL in bundle does not match given link for state change");
  // The member's next hop is added or removed first, then the bundle's state is worked out, and
  // the membership is reported last.
  rlsq_ifl_nh_change(member);
  (void)agg_bundlestate_ifl_change(nullptr, bundle);
  rt_pfe_nh_agg_report_membership_change(bundle);
}

// Adds the member's next hop to the bundle while the unit is usable and removes it otherwise. A
// failure is only logged, and the state change goes on.
void rlsq_ifl_nh_change(ifl_t *member) {
  iff_t *f = member->ifl_iffs;
  ifl_t *bundle = f != nullptr ? f->iff_agg.bundle : nullptr;
  if (bundle == nullptr) return;
  const bool add = (member->ifl_status & AGG_IFL_UNUSABLE) == 0;
  // A backup does not add next hops here, but it does carry out removals.
  if (add && backup()) return;
  const int e = add ? rt_pfe_nh_agg_add_ifl(bundle, member) : rt_pfe_nh_agg_remove_ifl(bundle, member);
  if (e != 0)
    kern_log(LOG_CRIT, "%s of NH for link %s.%d (bundle %s.%d) failed, error = %d\n", add ? "Add" : "Remove",
             dev_name(member), unit_of(member), dev_name(bundle), unit_of(bundle), e);
}

// Tells the bundle core whether to leave a member's link out of the bundle's state; 1 means
// ignore. The carrying member always counts, and the standby counts only when the carrying one is
// down: in PRIMARY_ACTIVE the secondary is ignored as long as the primary is up.
uint8_t if_pfe_rlsq_ignore_link(ifd_t *b, ifd_t *m) {
  if (b->ifd_porttype != IFDP_RLSQ)
    panic("Assertion %s (file %s, line %d) failed!", "pifd->ifd_porttype == IFDP_RLSQ", __FILE__, __LINE__);
  struct agg_ifd *a = agg_ifd_of(b);
  ifd_t *o = a != nullptr ? other_member(a, m) : nullptr;
  const uint8_t other_up = o != nullptr && (o->ifd_status & kOtherDown) == 0 ? 1 : 0;
  const uint8_t s = a != nullptr ? a->redundancy_state : 0;
  const uint8_t p = primary_of(m);
  if (create_trace(b))
    kern_log(LOG_DEBUG, "%s: pifd %s cifd %s oifd %s oifd_up %d aggstate %d ml_primary %d\n", "if_pfe_rlsq_ignore_link",
             b->ifd_name, m->ifd_name, o != nullptr ? o->ifd_name : "", other_up, s, p);
  switch (s) {
    // No member carries the bundle in these states, so neither link may bring it up.
    case RLSQ_STATE_WAIT_FOR_PRIMARY:
    case RLSQ_STATE_READY:
      return 1;
    case RLSQ_STATE_PRIMARY_ACTIVE:
      return p ? 0 : other_up;
    case RLSQ_STATE_SECONDARY_ACTIVE:
      return p ? other_up : 0;
    default:
      return 0;
  }
}

uint8_t rlsq_agg_is_ifl_bandwidth_updatable(ifl_t *) { return 0; }

void rlsq_agg_process_add_cifd_to_pifd(ifd_t *member, ifd_t *) {
  (void)if_pfe_rlsq_process_event(member, RLSQ_EV_IFF_ADD);
}

void rlsq_agg_process_delete_cifd_from_pifd(ifd_t *member, ifd_t *) {
  (void)if_pfe_rlsq_process_event(member, RLSQ_EV_IFF_DELETE);
}

// Skips the four letters of "rlsq", so "rlsq3" gives "3". The result points into the device's name
// and lives as long as the device.
const char *rlsq_agg_get_agg_num(ifd_t *bundle) { return bundle->ifd_name + 4; }

}  // extern "C"

namespace {
int rlsq_modevent(module_t mod, int event, void *arg) { return if_rlsq_modevent(mod, event, arg); }
moduledata_t if_rlsq_mod = {"if_rlsq", rlsq_modevent, nullptr};
}  // namespace
// The load step registers the device kinds, so it runs just after the
// interface layer's start-up has made the kinds' tree.
DECLARE_MODULE(if_rlsq, if_rlsq_mod, SI_SUB_CONFIGURE, SI_ORDER_SECOND);
