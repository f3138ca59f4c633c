// The forwarding-side frame of interfaces that live on the forwarding
// engines: what every such device and unit carries beside its common
// record, the slots through which each peer's proxy hands devices, units,
// families, addresses and the system configuration to that peer, and the
// small addressing routines every interface message sender shares.
//
// Everything here runs under Giant, on the proxy thread of the peer being
// updated or in the requesting daemon's thread; nothing keeps state of its
// own between calls.

#include "netpfe/if_pfe.h"

#include "lib/libifstate/rtsock_ifstate.h"
#include "net/if_dl.h"
#include "net/if_family.h"
#include "net/if_llc2.h"
#include "net/if_pred.h"
#include "net/if_tree.h"
#include "net/route_table.h"
#include "netpfe/if_pfe_chansubr.h"
#include "netpfe/if_ci.h"
#include "net/if_tunnel.h"
#include "netpfe/if_pfe_tun.h"
#include "netpfe/if_pfe_media.h"
#include "netpfe/pfe_peer.h"
#include "netpfe/rt_pfe_proto.h"
#include "netrtsock/rts_if_ifstate.h"
#include "platform/qrv_prodinfo.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "netpfe/rt_pfe_agg.h"
#include "netpfe/if_pfe_ifmsg.h"
#include "netpfe/if_pfe_msg_calls.h"
#include "netpfe/if_pfe_services_chan.h"

// Device and unit statistics buffers are both charged to this type, so they must be released
// through the two free routines below, which name the same type.
MALLOC_DEFINE(M_TLV_STAT, "tlv_stat", "TLV statistics buffers of forwarding-engine interfaces");

extern "C" int qrv_re_ggsn_package;

namespace {

// Port types served by PIC-class peers.
constexpr uint16_t kPicPortTypes[] = {77, 88, 89, 109, 110, 111, 112, 113, 114, 115, 123, 124};

// The proxies hand over the address of the record pointer embedded in a device, unit, family or
// address; subtracting that field's offset gives the object itself. The type and the offset must
// belong together, since nothing at run time checks which kind of slot was passed.
template <typename O>
O *owner_of_slot(struct rts_ifstate **slot, size_t offset) {
  // Without this test the subtraction would turn a null slot into a wild non-null pointer, and the
  // null checks in the update routines would not catch it.
  if (slot == nullptr) return nullptr;
  return reinterpret_cast<O *>(reinterpret_cast<char *>(slot) - offset);
}
ifd_t *slot_ifd(struct rts_ifstate **slot) { return owner_of_slot<ifd_t>(slot, offsetof(ifd_t, ifd_ifstate)); }
ifl_t *slot_ifl(struct rts_ifstate **slot) { return owner_of_slot<ifl_t>(slot, offsetof(ifl_t, ifl_ifstate)); }
iff_t *slot_iff(struct rts_ifstate **slot) { return owner_of_slot<iff_t>(slot, offsetof(iff_t, iff_ifstate)); }
ifa_t *slot_ifa(struct rts_ifstate **slot) { return owner_of_slot<ifa_t>(slot, offsetof(ifa_t, ifa_ifstate)); }

uint8_t fpc_slot_of(const ifd_t *ifd) { return ifd->ifd_media.ifm_fpc_slot; }
uint8_t pic_of(const ifd_t *ifd) { return static_cast<uint8_t>(ifd->ifd_media.ifm_pic); }

// The slot byte of a remove: slot × 4 + PIC towards a PIC-class peer.
uint32_t remove_slot(const struct pfe_peer *peer, uint32_t slot, uint32_t pic) {
  // Slot 3, PIC 2 gives 14 for a PIC-class peer and plain 3 for another one. The mask keeps the
  // result within the message's single byte.
  if (peer->peer_class == PFE_PEER_CLASS_PIC) return (slot * 4 + pic) & 0xff;
  return slot & 0xff;
}

// The last-result bookkeeping of the unit and family slots: each kept
// step overwrites the result, and a failing one is traced when the device
// asks for it.
struct kept_result {
  // May be null, as it is for a family without a unit; the trace test then answers no and failures
  // are kept without a log line.
  const ifd_t *ifd;
  const char *slot;
  // Zero from the start, so an update that keeps no step at all counts as consumed.
  int last = 0;
  // A format must take the slot name and then the integer result, in that order. Without a format
  // a failure is recorded silently and the caller does its own logging.
  void keep(int r, const char *fmt = nullptr, int pri = LOG_DEBUG) {
    last = r;
    if (r != 0 && fmt != nullptr && if_pfe_ifd_trace(ifd)) kern_log(pri, fmt, slot, r);
  }
  // Only the last kept step counts: a failure followed by a kept success still yields 1. The order
  // of the keep calls therefore decides what the peer's proxy is told.
  int consumed() const { return last == 0 ? 1 : 0; }
};

// The kind number selects which group of sub-records under the record is walked. Add paths that
// have already sent the contents another way pass a null sender.
int subs(struct pfe_peer *peer, struct rts_ifstate *ifs, uint8_t kind, rts_ifs_subs_send_t *send) {
  return peer_ifs_substruct_update(peer, ifs, kind, send);
}

}  // namespace

// ---- the driver table ----

int if_pfe_driver_ifdconfig_tlv(uint32_t type, ifd_t *ifd, const void *raw, const void *item) {
  // A context can exist without a driver, because it is created zeroed on first use, so each link
  // of the chain is tested. EINVAL also covers a driver that lacks this entry, and a caller cannot
  // tell these cases apart.
  if (ifd == nullptr || ifd->ifd_pfe == nullptr || ifd->ifd_pfe->driver == nullptr ||
      ifd->ifd_pfe->driver->ifdconfig_tlv == nullptr)
    return EINVAL;
  return ifd->ifd_pfe->driver->ifdconfig_tlv(type, ifd, raw, item);
}

int if_pfe_driver_ifdstat_ipc(ifd_t *ifd, void *reply, int index) {
  if (ifd == nullptr || ifd->ifd_pfe == nullptr || ifd->ifd_pfe->driver == nullptr ||
      ifd->ifd_pfe->driver->ifdstat_ipc == nullptr)
    return EINVAL;
  return ifd->ifd_pfe->driver->ifdstat_ipc(ifd, reply, index);
}

// Drivers are attached to devices, not units, so the device's table is used and the unit is passed
// on unchecked.
int if_pfe_driver_iflstat_ipc(ifd_t *ifd, ifl_t *ifl, void *reply, int index) {
  if (ifd == nullptr || ifd->ifd_pfe == nullptr || ifd->ifd_pfe->driver == nullptr ||
      ifd->ifd_pfe->driver->iflstat_ipc == nullptr)
    return EINVAL;
  return ifd->ifd_pfe->driver->iflstat_ipc(ifd, ifl, reply, index);
}

// ---- contexts and TLV-statistics buffers ----

int if_pfe_ifd_trace(const ifd_t *ifd) {
  // Accepts a null device or one without a context, so callers can ask before they have validated
  // the device.
  return ifd != nullptr && ifd->ifd_pfe != nullptr && (ifd->ifd_pfe->opts.trace_flags & IF_PFE_TRACE_DEBUG) != 0;
}

struct if_pfe_ifd_context *if_pfe_ifd_context_get(ifd_t *ifd) {
  if (ifd == nullptr) return nullptr;
  // Created on first use. The allocation does not wait, so the result may be null and must be
  // tested; the field then stays null and a later call tries again.
  if (ifd->ifd_pfe == nullptr)
    ifd->ifd_pfe = static_cast<struct if_pfe_ifd_context *>(
        malloc(sizeof(struct if_pfe_ifd_context), M_DEVBUF, M_NOWAIT | M_ZERO));
  return ifd->ifd_pfe;
}

struct if_pfe_ifl_context *if_pfe_ifl_context_get(ifl_t *ifl) {
  if (ifl == nullptr) return nullptr;
  // The result can be dropped because a failed add leaves the field null, and that null is what
  // the caller gets.
  if (ifl->ifl_pfe == nullptr) (void)if_pfe_ifl_add(ifl);
  return ifl->ifl_pfe;
}

// Unlike the context getter this never allocates. The record is embedded in the context, so the
// pointer is good only as long as the context is.
struct pfe_ifd *if_pfe_ifd_get(ifd_t *ifd) {
  return ifd != nullptr && ifd->ifd_pfe != nullptr ? &ifd->ifd_pfe->dev_rec : nullptr;
}

// Can be run again after the device's media changes: the receive-only flag is cleared as well as
// set. A device without a context is left alone.
void if_pfe_ifd_record_fill(ifd_t *ifd) {
  struct pfe_ifd *r = if_pfe_ifd_get(ifd);
  if (r == nullptr) return;
  r->pi_fpc_slot = ifd->ifd_media.ifm_fpc_slot;
  r->pi_pic_slot = static_cast<uint8_t>(ifd->ifd_media.ifm_pic);
  // A device with no input routine keeps whatever handler the record already holds.
  if (ifd->ifd_ops.input != nullptr) r->pi_input = ifd->ifd_ops.input;
  // A receive-only unidirectional device sends nothing.
  if (ifd->ifd_media.ifm_unidir == 3)
    r->pi_flags |= PFE_IFD_RX_ONLY;
  else
    r->pi_flags &= ~PFE_IFD_RX_ONLY;
}

int if_pfe_ifl_add(ifl_t *ifl) {
  // An existing context is never replaced, since that would lose its contents and leak the block.
  // EINVAL here means the unit already has one, not that it is unusable.
  if (ifl->ifl_pfe != nullptr) {
    if (if_pfe_ifd_trace(ifl->ifl_dev)) kern_log(LOG_DEBUG, "if_pfe_ifl_add: opaque field exists already");
    return EINVAL;
  }
  auto *ctx = static_cast<struct if_pfe_ifl_context *>(malloc(sizeof(struct if_pfe_ifl_context), M_DEVBUF,
                                                               M_NOWAIT | M_ZERO));
  if (ctx == nullptr) return ENOMEM;
  ifl->ifl_pfe = ctx;
  return 0;
}

// Null can mean no context, no statistics size set, or no memory. The size is the same field the
// overflow check below compares with, so it must not be changed while a buffer is in use.
void *if_pfe_alloc_tlv_stat(ifd_t *ifd) {
  if (ifd == nullptr || ifd->ifd_pfe == nullptr || ifd->ifd_pfe->tlv_stat_size == 0) return nullptr;
  return malloc(ifd->ifd_pfe->tlv_stat_size, M_TLV_STAT, M_NOWAIT | M_ZERO);
}

void *if_pfe_alloc_l_tlv_stat(ifl_t *ifl) {
  if (ifl == nullptr || ifl->ifl_pfe == nullptr || ifl->ifl_pfe->tlv_stat_size == 0) return nullptr;
  return malloc(ifl->ifl_pfe->tlv_stat_size, M_TLV_STAT, M_NOWAIT | M_ZERO);
}

void if_pfe_free_tlv_stat(void *block) {
  if (block != nullptr) free(block, M_TLV_STAT);
}

void if_pfe_free_l_tlv_stat(void *block) {
  if (block != nullptr) free(block, M_TLV_STAT);
}

namespace {
// The format takes the name, the length and then the size. A size of 0 means no buffer was ever
// allocated, so nothing is checked.
void check_overflow(const char *fmt, const char *name, uint32_t size, int len) {
  static char msg[128];
  // Comparing in 64 bits keeps a large unsigned size from turning negative. A length equal to the
  // size is accepted: with a container's 10428 bytes, 10428 passes and 10429 panics.
  if (size == 0 || static_cast<int64_t>(size) >= len) return;
  snprintf(msg, sizeof(msg), fmt, name, len, static_cast<int>(size));
  panic("%s", msg);
}
}  // namespace

// The context is read without a test, so the caller must have one; the device and unit variants
// differ only in the context type and the message.
void if_pfe_check_tlv_buffer_overflow(const char *name, const struct if_pfe_ifd_context *ctx, int len) {
  check_overflow("%s - Stats length[%d] > tlv_stat buffer[%d]", name, ctx->tlv_stat_size, len);
}

void if_pfe_check_ifl_tlv_buffer_overflow(const char *name, const struct if_pfe_ifl_context *ctx, int len) {
  check_overflow("%s - IFL stats length[%d] > tlv_stat buffer[%d]", name, ctx->tlv_stat_size, len);
}

// ---- addressing ----

int if_pfe_porttype_is_pic(uint16_t porttype) {
  for (uint16_t t : kPicPortTypes)
    if (t == porttype) return 1;
  return 0;
}

// Returns 0 when the device is present and an errno when it is not, so zero means the message may
// go out.
int if_pfe_msg_ifd_present(const ifd_t *ifd) {
  if (ifd == nullptr) return ENOENT;
  if (ifd->ifd_flags & IFDF_PRESENT) return 0;
  if (if_pfe_ifd_trace(ifd)) kern_log(LOG_DEBUG, "if_pfe: msg dropped - %s isn't present\n", ifd->ifd_name);
  return ENODEV;
}

// Slot 2, PIC 1 gives 9 for port type 109 and 2 for a container's port type 108. The choice
// follows the device's port type, whereas remove_slot goes by the class of the peer.
uint32_t get_peer_index_by_pic_type(const ifd_t *ifd) {
  if (if_pfe_porttype_is_pic(ifd->ifd_porttype)) return fpc_slot_of(ifd) * 4u + pic_of(ifd);
  return fpc_slot_of(ifd);
}

// With a peer the mask is the bit of its class, so class 2 gives 0x04. Without one the device's
// port type decides between the two predefined masks.
uint8_t get_peer_class_mask(const ifd_t *ifd, const struct pfe_peer *peer) {
  if (peer != nullptr) return static_cast<uint8_t>(1u << peer->peer_class);
  return if_pfe_porttype_is_pic(ifd->ifd_porttype) ? IF_PFE_CLASS_MASK_PIC : IF_PFE_CLASS_MASK_PFE;
}

// ---- the device slot and its worker ----

int ifd_pfe_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner) {
  struct ifs_ident *hdr = ifs != nullptr ? &ifs->rts_ifs_ident : nullptr;
  // The worker returns an errno-style result, 0 for success; this slot turns it into 1 for
  // consumed and 0 for failed. The error line is logged whether or not the device is being traced.
  int r = ifd_pfe_update_ifstate(peer, op, hdr, ifs);
  if (r != 0) {
    kern_log(LOG_ERR, "%s:ifd_pfe_update_ifstate(0x%p,0x%x,0x%p) return %d\n", "ifd_pfe_update", peer, op, ifs, r);
    rts_ifstate_log_consumer(peer_index(peer), hdr, "%s: op %d error=%d", "ifd_pfe_update", op, r);
    return 0;
  }
  rts_ifstate_log_consumer(peer_index(peer), hdr, "%s: op %d", "ifd_pfe_update", op);
  return 1;
}

namespace {

// The add flags of IFD add.
uint32_t ifd_add_flags(const ifd_t *ifd) {
  // The bits add up from independent sources: a container device, port type 108, with ifd_sul set
  // gets 0x02 | 0x10 = 0x12.
  uint32_t f = 0;
  switch (ifd->ifd_porttype) {
    case 29: case 30: case 79: case 104: case 108: f |= 0x02; break;
    case 17: case 25: case 26: if (ifd->ifd_lookup_enable) f |= 0x04; break;
    default: break;
  }
  if (ifd->ifd_status & IFDS_ADD_FLAG8) f |= 0x08;
  if (ifd->ifd_sul != nullptr) f |= 0x10;
  return f;
}

// The wider choice of mask applies only when flags are sent alone; the combined configuration
// message uses the standard one. The LLC2 bit is added after masking, so neither mask can remove
// it.
uint32_t ifd_dev_flags(ifd_t *ifd, bool flags_only) {
  uint32_t mask = IFDS_PFE_MASK;
  if (flags_only && (ifd->ifd_porttype == 52 || ethoam_enabled(ifd))) mask = IFDS_PFE_MASK_OAM;
  uint32_t f = ifd->ifd_status & mask;
  if (check_llc2_ifd(ifd)) f |= 0x01000000;
  return f;
}

// May be null. The separate address message is skipped in that case, while the combined
// configuration message is handed the null.
const struct sockaddr *ifd_link_addr(const ifd_t *ifd) { return ifd->ifd_addrs[0]; }

}  // namespace

// On an add the device is announced first, then its configuration, media state, driver part and
// filters follow as the peer's change bits ask. Null arguments, or a device with index 0, leave
// nothing to send and count as success.
int ifd_pfe_update_ifstate(struct pfe_peer *peer, int op, struct ifs_ident *hdr, struct rts_ifstate *ifs) {
  static const char kName[] = "ifd_pfe_update_ifstate";
  if (peer == nullptr || ifs == nullptr) return 0;
  if (op == IFOP_DELETE) {
    // A delete works from the snapshot kept in the record and never touches the live device.
    // Sub-records are withdrawn before the device they hang on.
    const struct rts_ifd_snap *snap = rts_ifd_snapshot(ifs);
    if (snap == nullptr || snap->index == 0) return 0;
    (void)if_pfe_send_ifd_delete_subs(peer, hdr);
    return if_msg_ifd_remove_peer_slot(peer, snap->index, remove_slot(peer, snap->slot, snap->slot2));
  }
  ifd_t *ifd = ifs->rts_ifs_ptr != nullptr ? slot_ifd(ifs->rts_ifs_ptr) : nullptr;
  if (ifd == nullptr || ifd->ifd_index == 0) return 0;
  const bool trace = if_pfe_ifd_trace(ifd);
  // When a step after the announcement fails on an add, the device is withdrawn from the peer
  // again, and the result of that removal is what the caller gets. For other operations the step's
  // own error is passed on.
  auto fail = [&](int r) {
    if (op == IFOP_ADD)
      return if_msg_ifd_remove_peer_slot(peer, ifd->ifd_index, remove_slot(peer, fpc_slot_of(ifd), pic_of(ifd)));
    return r;
  };
  int r;
  // A failure here returns directly rather than through fail, because the peer has not accepted
  // anything that would need withdrawing.
  if (op == IFOP_ADD && (r = if_msg_ifd_add(ifd, ifd_add_flags(ifd), peer)) != 0) {
    if (trace) kern_log(LOG_DEBUG, "%s: op=%d, ifstate_ptr=0x%p, ifd is NULL\n", kName, op, ifs);
    return r;
  }
  const uint32_t f = peer_ifs_flags_get(peer, ifs);
  // Bit 0x02 stands for the flags, 0x04 for the media and 0x08 for the link address. With all
  // three set one message carries everything; with 0x0a, for example, the address goes out first
  // and the flags after it.
  if ((f & 0x0e) == 0x0e) {
    if ((r = if_msg_ifd_config(ifd, ifd_dev_flags(ifd, false), &ifd->ifd_media, ifd_link_addr(ifd), peer)) != 0) {
      if (trace) kern_log(LOG_DEBUG, "%s: op=%d, ifstate_ptr=0x%p, if_msg_ifd_config ret %x \n", kName, op, ifs, r);
      return fail(r);
    }
  } else {
    if (ifd_link_addr(ifd) != nullptr && (f & 0x08) && (r = if_msg_ifd_aconfig(ifd, ifd_link_addr(ifd), peer)) != 0) {
      if (trace) kern_log(LOG_DEBUG, "%s: op=%d, ifstate_ptr=0x%p, if_msg_ifd_aconfig ret %x \n", kName, op, ifs, r);
      return fail(r);
    }
    if (f & 0x02) {
      if ((r = if_msg_ifd_fconfig(ifd, ifd_dev_flags(ifd, true), peer)) != 0) {
        if (trace) kern_log(LOG_DEBUG, "%s: op=%d, ifstate_ptr=0x%p, if_msg_ifd_fonfig ret %x \n", kName, op, ifs, r);
        return fail(r);
      }
      // Runs only when the flags travel in their own message. The hook's result is dropped, so its
      // failure does not stop the update.
      if (ifd->ifd_media.ifd_link == 15 && ifd->ifd_pfe_ops != nullptr && ifd->ifd_pfe_ops->link_state != nullptr)
        (void)ifd->ifd_pfe_ops->link_state(ifd, peer, (ifd->ifd_status & IFDS_LINK_UP) ? 1 : 0, 0);
    }
    if ((f & 0x04) && (r = if_msg_ifd_mconfig(ifd, peer)) != 0) {
      if (trace) kern_log(LOG_DEBUG, "%s: op=%d, ifstate_ptr=0x%p, if_msg_ifd_fonfig ret %x \n", kName, op, ifs, r);
      return fail(r);
    }
  }
  // Follows both the combined and the separate path, so the peer has the new configuration before
  // it learns whether the media is up.
  if (f & 0x02) {
    uint32_t owner_type = 0, owner_index = 0;
    rts_ifd_mstate_owner(ifs, &owner_type, &owner_index);
    if ((r = if_pfe_ifd_mstate_update(ifd, peer, owner_type, owner_index)) != 0) return fail(r);
  }
  // The hook is stored untyped, so whatever is installed there must have exactly this signature;
  // the compiler cannot check it.
  auto update = reinterpret_cast<int (*)(ifd_t *, struct pfe_peer *, int)>(ifd->ifd_ops.ifdupdate);
  if (update != nullptr && (f & 0x11)) {
    r = update(ifd, peer, op);
    if (r != 0) {
      if (trace) kern_log(LOG_DEBUG, "%s: if_pfe_ifd_update ret %x \n", kName, r);
      // EINVAL is taken as a broken driver and stops the system. A driver's ifdupdate must report
      // an ordinary failure with some other errno.
      if (r == EINVAL) panic("Assertion %s (file %s, line %d) failed!", "err != EINVAL", __FILE__, __LINE__);
      return fail(r);
    }
  }
  // Only a change reaches this, so fail simply passes the error on and does not remove the device.
  if (op == IFOP_CHANGE && ifd->ifd_cont != nullptr && (r = if_pfe_cont_ifd_activate_op(ifd, peer)) != 0) {
    if (trace) kern_log(LOG_ERR, "%s: if_pfe_ifd_update ret %x \n", kName, r);
    return fail(r);
  }
  // On a change the message goes out even when no apply information is left, so the peer also
  // learns that it has gone. A failure is only traced and the update still succeeds.
  if ((f & 0x10) && (ifd->ifd_apply_info != nullptr || op == IFOP_CHANGE) &&
      (r = if_msg_ifd_filter_update(ifd, peer)) != 0 && trace)
    kern_log(LOG_ERR, "%s: if_msg_ifd_filter_update ret 0x%x.\n", kName, r);
  return 0;
}

int if_pfe_ifd_mstate_update(ifd_t *ifd, struct pfe_peer *peer, uint32_t owner_type, uint32_t owner_index) {
  // Not being allowed to send to this peer is not an error; the caller goes on as if the state had
  // been delivered.
  if (!peer_split_send_ok(ifd, peer, owner_type, owner_index)) return 0;
  // Either condition alone is enough to report the media as down.
  const bool up = (ifd->ifd_status & IFDS_DOWN) == 0 && (ifd->ifd_flags & IFDF_MEDIA_DOWN) == 0;
  int r = up ? if_msg_ifd_mup_resync(ifd, peer) : if_msg_ifd_mdown_resync(ifd, peer);
  if (r != 0 && if_pfe_ifd_trace(ifd))
    kern_log(LOG_DEBUG, up ? "%s: if_msg_ifd_mup ret %x \n" : "%s: if_msg_ifd_mdown ret %x \n",
             "if_pfe_ifd_mstate_update", r);
  return r;
}

int ethoam_enabled(const ifd_t *ifd) {
  if (ifd->ifd_status & IFDS_ETHOAM) return 1;
  // The bundle state of an aggregated-Ethernet device keeps its OAM byte
  // first.
  if (ifd->ifd_pfe != nullptr && ifd->ifd_pfe->drv_state != nullptr &&
      (*static_cast<const uint8_t *>(ifd->ifd_pfe->drv_state) & 1))
    return 1;
  return 0;
}

// Returns 0 both when the message went out and when the device has no context or its port type is
// not listed, so success does not prove that anything was sent.
int if_pfe_ifd_update_cos(ifd_t *ifd, struct pfe_peer *peer) {
  static constexpr uint16_t kCosPortTypes[] = {1, 2, 3, 4, 5, 8, 9, 14, 15, 16, 18, 19, 25, 32, 34, 69, 70, 114, 115};
  if (ifd == nullptr || ifd->ifd_pfe == nullptr) return 0;
  bool listed = false;
  for (uint16_t t : kCosPortTypes) listed |= t == ifd->ifd_porttype;
  if (!listed) return 0;
  const uint32_t *b = ifd->ifd_pfe->opts.bucket;
  return if_msg_ifd_bconfig(ifd, b[0], b[1], b[2], b[3], b[4], b[5], peer);
}

int if_pfe_send_ifd_delete_subs(struct pfe_peer *peer, struct ifs_ident *hdr) {
  if (peer == nullptr || hdr == nullptr) return 0;
  return subs(peer, rts_ifstate_of(hdr), 2, if_msg_dlci_ioctl_update);
}

// ---- the unit slot ----

int ifl_pfe_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner) {
  struct ifs_ident *hdr = ifs != nullptr ? &ifs->rts_ifs_ident : nullptr;
  auto **obj = static_cast<struct rts_ifstate **>(owner);
  static const char kName[] = "ifl_pfe_update";
  ifl_t *ifl = slot_ifl(obj);
  // On a delete the snapshot supplies the indexes, slots and set of parts, so the messages do not
  // depend on the unit's current contents.
  const struct rts_ifl_snap *snap = op == IFOP_DELETE ? rts_ifl_snapshot(ifs) : nullptr;
  const uint32_t parts = snap != nullptr ? rts_ifl_snap_parts(snap) : 0;
  const bool receives = peer_receives_ifl(peer);
  // For a peer that takes no units, an add or change still matters if the device has its own
  // update hook, and a delete if the unit had multilink or link-services parts. Everything else
  // ends here as consumed.
  if (!receives) {
    if (op == IFOP_ADD || op == IFOP_CHANGE) {
      if (ifl == nullptr || ifl->ifl_dev == nullptr || ifl->ifl_dev->ifd_ops.iflupdate == nullptr) return 1;
    } else if (op == IFOP_DELETE && (parts & (IFL_PART_MULTILINK | IFL_PART_LINK_SERVICES)) == 0) {
      // Nothing will be sent for this delete, so the acknowledgement has to be asked for
      // explicitly; the end of the delete path does the same for such peers.
      peer_set_ack_required(peer);
      return 1;
    }
  }
  ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
  kept_result k{ifd, kName};
  // A unit with index 0 has no number the messages could refer to, so it is skipped without an
  // error.
  const bool live = ifl != nullptr && ifl->ifl_index != 0;
  // The unit is announced before the common path below, whose messages refer to it by its index.
  if (op == IFOP_ADD && live) {
    if (receives) if_msg_ifl_add(ifl, peer);
    if (is_aggregate_ifl(ifl)) (void)rt_pfe_agg_join(ifl, peer);
    if (ifd != nullptr && ifd->ifd_index == 0 && qrv_re_ggsn_package == 1) (void)if_ggsn_dot_local_ifl(ifl, peer);
  }
  if ((op == IFOP_ADD || op == IFOP_CHANGE) && live && ifd != nullptr) {
    // The sub-record walks below use the unit's own record. It may be null, in which case the
    // change bits passed with the demux message are 0.
    struct rts_ifstate *rec = ifl->ifl_ifstate;
    if (receives) if_pfe_ifl_addr_add(ifl, 0x747f, peer, 0);
    (void)if_pfe_ifl_st_ctl_change(ifl, peer);
    if (auto hook = reinterpret_cast<int (*)(ifl_t *, int, struct pfe_peer *)>(ifd->ifd_ops.iflupdate))
      k.keep(hook(ifl, op, peer), "%s: ret %x\n");
    k.keep(if_msg_ifl_demux_enable(ifl, peer, op, rec != nullptr ? rts_ifl_ifstate_changes(rec) : 0),
           "%s: demux enable ret %x\n");
    if (if_is_tunnel_ifl(ifl) && ifl->ifl_subtype != 35 && ifl->ifl_subtype != 51)
      k.keep(if_pfe_tun_encap_update(peer, op, hdr, ifl), "%s: tunnel update ret %x\n");
    // On an add the circuits are sent from the live tree and the sub-record walk gets no sender,
    // so they do not go out twice. On a change the walk itself sends what is different.
    if ((ifl->ifl_status & IFLS_NO_MULTIPOINT) == 0 && (ifl->ifl_subtype == 1 || ifl->ifl_subtype == 2) && receives) {
      if (op == IFOP_ADD) {
        ifl_pfe_resync_multipoint_ifl(ifl, peer);
        k.keep(subs(peer, rec, 5, nullptr), "%s: multipoint update ret %x\n");
      } else {
        k.keep(subs(peer, rec, 5, if_msg_ifl_multipoint_update), "%s: multipoint update ret %x\n");
      }
    }
    k.keep(subs(peer, rec, 11, if_msg_ifl_channel_update), "%s: channel update ret %x\n");
    if (receives) {
      const uint8_t fpc = fpc_slot_of(ifd), pic = pic_of(ifd);
      if (op == IFOP_ADD) {
        // The alias channels follow the same pattern as the circuits: sent directly on an add,
        // through the sub-record walk on a change.
        if (ifl->ifl_alias_index != null_ifl_idx)
          (void)if_msg_ifl_alias_update(ifl->ifl_index, ifl->ifl_alias_index, fpc, pic, 129, peer);
        (void)if_pfe_services_ialias_channel_pfe_update_pfe(ifl->ifl_index, ifl->ifl_subtype, peer, op);
        k.keep(subs(peer, rec, 18, nullptr), "%s: Input alias channel update failed, ret 0x%x\n", LOG_CRIT);
        (void)if_pfe_services_oalias_channel_pfe_update_pfe(ifl, peer);
        k.keep(subs(peer, rec, 19, nullptr), "%s: Output alias channel update failed, ret 0x%x\n", LOG_CRIT);
      } else {
        k.keep(subs(peer, rec, 18, if_pfe_services_ialias_channel_pfe_update_substruct),
               "%s: Input alias channel update failed, ret 0x%x\n", LOG_CRIT);
        k.keep(subs(peer, rec, 19, if_pfe_services_oalias_channel_pfe_update_substruct),
               "%s: Output alias channel update failed, ret 0x%x\n", LOG_CRIT);
        // Sent on a change only, as for the member's device in the device worker.
        if (ifd->ifd_cont != nullptr)
          k.keep(if_pfe_cont_ifl_activate_op(ifl, peer), "%s: container activate ret %x\n", LOG_ERR);
      }
    }
    if (ifd->ifd_sul != nullptr)
      k.keep(subs(peer, rec, 26, if_msg_ifl_tunnel_token_update), "%s: tunnel token update ret %x\n");
    if (ifl->ifl_apply_info != nullptr || op == IFOP_CHANGE)
      k.keep(if_msg_ifl_filter_update(ifl, peer), "%s(): if_msg_ifl_filter_update ret 0x%x\n", LOG_ERR);
  }
  // The parts are taken down first and the unit itself last, so the peer still knows the unit
  // while messages about its parts arrive.
  if (op == IFOP_DELETE && snap != nullptr && snap->index != 0) {
    const struct if_pfe_ether_apis *ether = if_pfe_drv_ether_get_apis();
    if (parts & IFL_PART_EMAC_FILTER) {
      // The Ethernet module may be absent; the walk is then made with a null sender instead of
      // being skipped.
      k.keep(subs(peer, ifs, 17, ether != nullptr ? ether->emac_filter_update : nullptr));
      // Kept without a format and logged here, so the failure shows up even when the device is not
      // traced.
      if (k.last != 0)
        kern_log(LOG_ERR, "%s: error in emac_filter_update %x for if=%s,subunit=%d\n", kName, k.last, snap->dev_name,
                 static_cast<int>(snap->unit));
    }
    if (parts & IFL_PART_TUNNEL) k.keep(if_pfe_tun_encap_update(peer, op, hdr, ifl), "%s: tunnel update ret %x\n");
    if ((parts & IFL_PART_MULTIPOINT) && receives)
      k.keep(subs(peer, ifs, 5, if_msg_ifl_multipoint_update), "%s: multipoint update ret %x\n");
    if (parts & IFL_PART_CHANNEL) k.keep(subs(peer, ifs, 11, if_msg_ifl_channel_update), "%s: chan update ret %x\n");
    // Built from the snapshot because the filter delete needs only indexes and slots, not the
    // unit.
    const struct if_filter_bind_rec binding = {snap->index, snap->dev_index, static_cast<uint8_t>(snap->slot),
                                               snap->slot2};
    if (parts & IFL_PART_FILTER)
      k.keep(if_msg_ifl_filter_delete(&binding, peer), "%s(): if_msg_ifl_filter_delete ret 0x%x\n", LOG_ERR);
    k.keep(subs(peer, ifs, 19, if_pfe_services_oalias_channel_pfe_update_substruct),
           "%s: Output alias channel update failed, ret 0x%x\n", LOG_CRIT);
    if (parts & IFL_PART_TUNNEL_TOKEN)
      k.keep(subs(peer, ifs, 26, if_msg_ifl_tunnel_token_update), "%s: tunnel token update ret %x\n");
    if (parts & IFL_PART_AGGREGATE) (void)rt_pfe_pifl_update_del(hdr, peer);
    // The multilink table is needed only by a unit that had a multilink
    // or link-services part, which only the multilink module makes.
    const struct if_pfe_ml_apis *ml = if_pfe_drv_ml_get_apis();
    // A missing multilink table is logged, but the kept result is unchanged, so the rest of the
    // delete still goes ahead.
    if ((parts & (IFL_PART_MULTILINK | IFL_PART_LINK_SERVICES)) && ml == nullptr)
      kern_log(LOG_ERR, "%s: Multilink(%s) driver APIs missing!\n", kName, snap->dev_name);
    else if (parts & (IFL_PART_MULTILINK | IFL_PART_LINK_SERVICES)) {
      if (parts & IFL_PART_MULTILINK) k.keep(subs(peer, ifs, 6, ml->ml_update), "%s: ML update ret %x\n");
      // A unit with both parts runs kind 6, then 7, then 6 again, and the last of these overwrites
      // the earlier results.
      if (parts & IFL_PART_LINK_SERVICES) {
        k.keep(subs(peer, ifs, 7, ml->ls_update), "%s: LS update ret %x\n");
        k.keep(subs(peer, ifs, 6, ml->ml_update), "%s: ML update ret %x\n");
      }
    }
    if (receives) {
      if (if_pfe_services_ifl_is_interesting(snap->type))
        (void)if_pfe_services_ialias_channel_pfe_update_pfe(snap->index, snap->type, peer, op);
      else
        (void)subs(peer, ifs, 18, if_pfe_services_ialias_channel_pfe_update_substruct);
      // As the last kept step, this removal alone decides whether a receiving peer's delete counts
      // as consumed, whatever the steps before it returned.
      k.keep(if_msg_ifl_remove(snap->index, snap->slot, snap->slot2, peer));
    } else if (k.last == 0) {
      peer_set_ack_required(peer);
    }
  }
  rts_ifstate_log_consumer(peer_index(peer), hdr, "%s: op %d", kName, op);
  return k.consumed();
}

void ifl_pfe_resync_multipoint_ifl(ifl_t *ifl, struct pfe_peer *peer) {
  ifd_t *ifd = ifl->ifl_dev;
  if (ifl->ifl_subtype == 1) {
    // For these encapsulations and link types only unit 32767 sends its circuits: with
    // encapsulation 53, unit 100 returns here and unit 32767 goes on to the loop.
    if (ifl->ifl_subunit != 32767 &&
        (ifl->ifl_encap == 53 || ifl->ifl_encap == 41 || ifd->ifd_media.ifd_link == 46 || ifd->ifd_media.ifd_link == 33))
      return;
    // Passing null starts the walk at the first node. The cast below relies on the tree node being
    // the first member of the circuit.
    for (auto *n = patricia_find_next(&ifl->ifl_ifvcs, nullptr); n != nullptr;
         n = patricia_find_next(&ifl->ifl_ifvcs, n)) {
      auto *vc = reinterpret_cast<struct ifvc *>(n);
      if (vc->ifvc_ifl == nullptr) continue;  // deleted
      // Stays 0, and is sent as 0, when the device has no lookup routine or the routine does not
      // fill it in.
      uint16_t chan = 0;
      if (ifd->ifd_pfe_ops != nullptr && ifd->ifd_pfe_ops->chan_lookup != nullptr)
        (void)ifd->ifd_pfe_ops->chan_lookup(ifd, 2, vc, &chan);
      (void)if_msg_ifl_multipoint_add(fpc_slot_of(ifd), ifl->ifl_index, chan, peer);
    }
  } else if (ifl->ifl_subtype == 2) {
    for (auto *n = patricia_find_next(&ifl->ifl_ifvcs, nullptr); n != nullptr;
         n = patricia_find_next(&ifl->ifl_ifvcs, n)) {
      auto *vc = reinterpret_cast<struct ifvc *>(n);
      kern_log(LOG_DEBUG, "intercept owner %p ifss %p\n", vc, vc->ifvc_ifstate);
      // The circuit keeps its Q.922 address in its two low octets.
      (void)if_msg_ifl_multipoint_add(fpc_slot_of(ifd), ifl->ifl_index, if_pfe_q922_dlci(vc->ifvc_vcdlci), peer);
    }
  }
}

// The first octet holds the upper six bits of the DLCI above two control bits, the second the
// lower four above four control bits. For 0x1841 this gives (0x18 >> 2) << 4 | 0x41 >> 4 = 96 | 4
// = 100; the result is at most 1023.
uint32_t if_pfe_q922_dlci(uint32_t q922) {
  const uint32_t q0 = q922 >> 8 & 0xff, q1 = q922 & 0xff;
  return (q0 >> 2) << 4 | q1 >> 4;
}

int if_pfe_ifl_st_ctl_change(ifl_t *ifl, struct pfe_peer *peer) { return if_msg_ifl_st_ctl(ifl, peer); }

// ---- the family and address slots ----

int iff_pfe_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner) {
  struct ifs_ident *hdr = ifs != nullptr ? &ifs->rts_ifs_ident : nullptr;
  auto **obj = static_cast<struct rts_ifstate **>(owner);
  iff_t *iff = slot_iff(obj);
  kept_result k{iff != nullptr && iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_dev : nullptr, "iff_pfe_update"};
  // Units without an index are skipped, except for family 50, which is passed on even then. Add,
  // change and delete must use the same test, or a family could be announced and never withdrawn.
  auto reportable = [](uint32_t ifl_index, uint8_t af) { return ifl_index != 0 || af == 50; };
  if ((op == IFOP_ADD || op == IFOP_CHANGE) && iff != nullptr && iff->iff_ifl != nullptr &&
      reportable(iff->iff_ifl->ifl_index, iff->iff_af)) {
    // These families get no ordinary family message; they drive the aggregate and container
    // routines instead. Each step runs only if the one before succeeded, so here the first failure
    // is the one reported.
    if (iff_ignore(iff->iff_af)) {
      if (op == IFOP_ADD) k.keep(rt_pfe_agg_add(iff, peer));
      if (k.last == 0) k.keep(if_pfe_cont_ciff_change(iff, peer));
      if (k.last == 0) k.keep(if_pfe_cont_ifd_activate_op(iff->iff_ifl->ifl_dev, peer));
    } else if (op == IFOP_ADD) {
      (void)if_msg_ifl_family_add(iff, peer);
    } else {
      (void)if_msg_ifl_family_change(iff, peer);
    }
  } else if (op == IFOP_DELETE) {
    const struct rts_iff_snap *snap = rts_iff_snapshot(ifs);
    if (snap != nullptr && reportable(snap->ifl_index, snap->af)) {
      // The same split as on the add, made from the snapshot's family code. Results of ordinary
      // family messages are dropped in both directions, so those updates count as consumed.
      if (iff_ignore(snap->af))
        k.keep(rt_pfe_agg_remove(hdr, peer));
      else
        (void)if_msg_ifl_family_delete(snap->ifl_index, snap->slot, snap->slot2, peer, snap->af, snap->flags);
    }
  }
  rts_ifstate_log_consumer(peer_index(peer), hdr, "%s: op %d", "iff_pfe_update", op);
  return k.consumed();
}

namespace {

// Product types whose engines take ISO addresses.
bool iso_addresses_sent(int product) {
  return (product >= 16 && product <= 18) || (product >= 22 && product <= 32) || (product >= 52 && product <= 55);
}

// Leaves both outputs untouched when there is no nexthop or route, so the caller must clear them
// beforehand; a length of 0 then means no prefix.
void route_prefix(void *nh, uint8_t *out, uint16_t *len) {
  void *route = nh != nullptr ? rt_nh_route(nh) : nullptr;
  if (route == nullptr) return;
  const unsigned plen = rt_route_plen(route);
  *len = static_cast<uint16_t>(plen);
  const uint8_t *p = rt_route_prefix(route);
  // The byte count is rounded up, so a 30-bit prefix copies 4 bytes and a 9-bit one 2. A prefix
  // too long for the buffer is not copied, but its length is still reported, which lets the sender
  // refuse it.
  if (p != nullptr && plen <= 8 * RTS_IFA_PREFIX_MAX) memcpy(out, p, (plen + 7) / 8);
}

}  // namespace

// Every path returns 1: an address that is skipped, or whose message fails, does not hold up the
// peer's proxy. Both branches below reduce their source to the same local variables so that one
// test decides what is sent.
int ifa_pfe_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner) {
  struct ifs_ident *hdr = ifs != nullptr ? &ifs->rts_ifs_ident : nullptr;
  auto **obj = static_cast<struct rts_ifstate **>(owner);
  static const char kName[] = "ifa_pfe_update";
  uint8_t local[RTS_IFA_PREFIX_MAX] = {}, dest[RTS_IFA_PREFIX_MAX] = {};
  uint16_t local_len = 0, dest_len = 0, flags = 0;
  uint8_t af;
  ifl_t *ifl = nullptr;
  const struct rts_ifa_snap *snap = nullptr;
  if (op == IFOP_DELETE) {
    snap = rts_ifa_snapshot(ifs);
    if (snap == nullptr || snap->ifl_index == 0) return 1;
    af = snap->af;
    local_len = snap->local_len;
    dest_len = snap->dest_len;
    memcpy(local, snap->local, sizeof(local));
    memcpy(dest, snap->dest, sizeof(dest));
    // The record's flag bits are renumbered for the message: 0x0040 becomes 0x1 and 0x0080 becomes
    // 0x2. The live path also maps 0x0400 to 0x4.
    if (snap->flags & 0x0040) flags |= 0x1;
    if (snap->flags & 0x0080) flags |= 0x2;
  } else {
    ifa_t *ifa = slot_ifa(obj);
    ifl = ifa != nullptr && ifa->ifa_iff != nullptr ? ifa->ifa_iff->iff_ifl : nullptr;
    if (ifl == nullptr || ifl->ifl_dev == nullptr || ifl->ifl_index == 0) return 1;
    af = ifa->ifa_iff->iff_af;
    // The order of the nexthops matters: entry 1 leads to the local prefix and entry 0 to the
    // destination.
    route_prefix(ifa->ifa_nh[1], local, &local_len);
    route_prefix(ifa->ifa_nh[0], dest, &dest_len);
    if (ifa->ifa_flags & 0x0040) flags |= 0x1;
    if (ifa->ifa_flags & 0x0080) flags |= 0x2;
    if (ifa->ifa_flags & 0x0400) flags |= 0x4;
  }
  // IPv4 and IPv6 addresses go to every product, family 7 only to the product types listed above.
  const bool sent = af == IF_AF_INET || af == IF_AF_INET6 || (af == 7 && iso_addresses_sent(qrv_product_type));
  if (!sent) {
    rts_ifstate_log_consumer(peer_index(peer), hdr, "%s: op %d Skip", kName, op);
    return 1;
  }
  // The senders refuse a prefix longer than their 20 bytes.
  const uint8_t proto = rt_pfe_af_to_proto(af);
  // A prefix of length 0 is passed as a null pointer, so the senders never see the zeroed buffer
  // as an address. The snapshot is non-null here because the delete branch returned early without
  // one.
  if (op == IFOP_DELETE)
    (void)if_msg_ifl_addr_delete(snap->ifl_index, snap->slot, snap->slot2, proto, local_len ? local : nullptr,
                                 local_len, dest_len ? dest : nullptr, dest_len, flags, peer);
  else
    (void)if_msg_ifl_addr_add(ifl, proto, local_len ? local : nullptr, local_len, dest_len ? dest : nullptr,
                              dest_len, flags, peer);
  rts_ifstate_log_consumer(peer_index(peer), hdr, "%s: op %d", kName, op);
  return 1;
}

// ---- the system configuration ----

pfe_sysconf_fn *const pfe_sysconf_vector[PFE_SYSCONF_ENTRIES] = {
    if_msg_redirect_control, rt_msg_discard_sample, rt_msg_set_transit_knob, nullptr, nullptr, nullptr,
};

// Bit n of the peer's change flags selects entry n of the table: flags of 0x5 call the redirect
// and transit-knob senders. A delete returns 0 without sending anything.
int sysconf_pfe_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner) {
  if (peer == nullptr || (op != IFOP_ADD && op != IFOP_CHANGE)) return 0;
  const uint32_t f = peer_ifs_flags_get(peer, ifs);
  for (int n = 0; n < PFE_SYSCONF_ENTRIES; n++) {
    // A bit whose table entry is null is passed over and does not count as a failure.
    if (!(f & (1u << n)) || pfe_sysconf_vector[n] == nullptr) continue;
    if (int r = pfe_sysconf_vector[n](peer)) {
      kern_log(LOG_ERR, "%s: sysconf vector %d returned %d for peer %p\n", "sysconf_pfe_update", n, r, peer);
      // The first failure ends the loop; entries with lower numbers have already been sent by
      // then, and higher ones are not tried in this call.
      return 0;
    }
  }
  return 1;
}
