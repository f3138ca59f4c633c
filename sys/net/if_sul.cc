// Shared uplinks: the device and unit state, the receive tunnel tokens
// and a non-owner's local output accounting.

#include "net/if_sul.h"

#include "idl/rts_idl.h"
#include "net/if_pic.h"
#include "net/if_pointchange.h"
#include "net/if_tree.h"
#include "net/if_var_req.h"
#include "netpfe/if_pfe.h"
#include "netpfe/if_pfe_media.h"
#include "netrtsock/qrv_caps.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/time.h"

namespace {

// Keeps two kinds of shared-uplink state: a record per device in ifd_sul and a state per unit in
// ifl_sul. Set-up data arrives as typed items of a routing message, which find_item looks up.
// sul_ifd_info_setup has to run before sul_ifl_init, which refuses a unit whose device has no
// record. The device's owner flag then decides where a unit's receive token takes its slot from
// and whether the token is made before or after the peer is looked up. The output accounting works
// on the device record alone and does nothing for a device without counters.
constexpr uint32_t kSulInfoType = 237, kSulParamsType = 238, kSulTokenType = 239;

// The device's debug option: the forwarding side's debug trace of it.
bool debug_on(const ifd_t *ifd) {
  return ifd != nullptr && ifd->ifd_pfe != nullptr && (ifd->ifd_pfe->opts.trace_flags & IF_PFE_TRACE_DEBUG) != 0;
}

// Returns the first item of the type, comparing only the bits under IFINFO_TYPE_MASK. A NULL
// message or item list counts as "not found", so callers need to test only the result.
const struct rts_msg_info *find_item(const struct rts_hdr *msg, uint32_t type) {
  for (uint32_t i = 0; msg != nullptr && msg->info != nullptr && i < msg->info_count; i++)
    if (const struct rts_msg_info *it = msg->info[i]; it != nullptr && (it->type & IFINFO_TYPE_MASK) == type)
      return it;
  return nullptr;
}

const struct rts_hdr *request_msg(const struct iflconfig_req *req) {
  return req != nullptr && req->ilr_msg != nullptr ? reinterpret_cast<const struct rts_hdr *>(req->ilr_msg) : nullptr;
}

// NULL stands both for no device and for a device that was never set up as a shared uplink.
struct sul_ifd_rec *rec_of(const ifd_t *ifd) {
  return ifd != nullptr ? static_cast<struct sul_ifd_rec *>(ifd->ifd_sul) : nullptr;
}

const char *dev_name(const ifl_t *ifl) {
  return ifl != nullptr && ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "NONE";
}
int unit_of(const ifl_t *ifl) { return ifl != nullptr ? static_cast<int>(ifl->ifl_subunit) : 0; }

}  // namespace

extern "C" {

// May run again on the same device: an existing record is kept and its role and value are updated.
// A message without the item returns 0 and leaves the record as it was.
int sul_ifd_info_setup(ifd_t *ifd, const struct rts_hdr *msg) {
  const struct rts_msg_info *it = find_item(msg, kSulInfoType);
  if (it == nullptr) return 0;
  struct sul_ifd_rec *rec = rec_of(ifd);
  if (rec == nullptr) {
    rec = static_cast<struct sul_ifd_rec *>(malloc(sizeof *rec, M_DEVBUF, M_NOWAIT | M_ZERO));
    if (rec == nullptr) return ENOMEM;
    ifd->ifd_sul = rec;
  }
  if (it->u.if_pfe_sul_info.owner != 0) {
    rec->sr_flags |= SUL_IFD_OWNER;
  } else {
    rec->sr_flags &= ~static_cast<uint32_t>(SUL_IFD_OWNER);
    if (rec->sr_stats == nullptr) {
      rec->sr_stats = static_cast<struct sul_stats *>(malloc(sizeof(struct sul_stats), M_IFSTAT, M_NOWAIT | M_ZERO));
      if (rec->sr_stats == nullptr) {
        // The record goes as a whole, so a non-owner without counters is not left behind and
        // ifd_sul is NULL after this ENOMEM.
        sul_ifd_free(ifd);
        return ENOMEM;
      }
    }
  }
  rec->sr_value = it->u.if_pfe_sul_info.sul_f2;
  return 0;
}

void sul_ifd_free(ifd_t *ifd) {
  struct sul_ifd_rec *rec = rec_of(ifd);
  if (rec == nullptr) return;
  // The counters hang on the record and have their own malloc type, so they go first.
  if (rec->sr_stats != nullptr) free(rec->sr_stats, M_IFSTAT);
  free(rec, M_DEVBUF);
  ifd->ifd_sul = nullptr;
}

bool sul_is_ifd_owner(const ifd_t *ifd) {
  const struct sul_ifd_rec *rec = rec_of(ifd);
  return rec != nullptr && (rec->sr_flags & SUL_IFD_OWNER) != 0;
}

// Not the plain negation of sul_is_ifd_owner: a device without a record gives false in both.
bool sul_is_ifl_owner(const ifl_t *ifl) {
  const ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
  return rec_of(ifd) != nullptr && !sul_is_ifd_owner(ifd);
}

// The unit passed in serves only the log message. When the device exists but the unit does not,
// the result is ENXIO with *ifd_out set and *ifl_out NULL.
int sul_intf_find(const ifl_t *ifl, const char *name, uint32_t unit, ifd_t **ifd_out, ifl_t **ifl_out) {
  *ifd_out = nullptr;
  *ifl_out = nullptr;
  if (name == nullptr || name[0] == '\0') {
    kern_log(LOG_ERR, "%s.%d interface name NULL\n", dev_name(ifl), unit_of(ifl));
    return EINVAL;
  }
  ifd_t *ifd = ifd_find(name, strnlen(name, IFD_NAMELEN));
  if (ifd == nullptr) return ENXIO;
  *ifd_out = ifd;
  *ifl_out = ifl_find(ifd, unit);
  return *ifl_out != nullptr ? 0 : ENXIO;
}

// On a replicated backup the index, slot and flag are those of the message's token item, and
// ENOENT says it is missing. Elsewhere index 0 is asked for and the slot is the PIC number of a
// device.
int sul_rx_tunnel_token_alloc(ifl_t *ifl, const struct iflconfig_req *req) {
  struct sul_ifl_state *st = ifl->ifl_sul;
  if (st == nullptr) return EINVAL;
  nh_idx_t index;
  uint16_t slot;
  uint8_t flag;
  if (qrv_backup_replicated()) {
    const struct rts_msg_info *it = find_item(request_msg(req), kSulTokenType);
    if (it == nullptr) return ENOENT;
    index = it->u.if_pfe_sul_tunnel_token.rx_token32;
    slot = it->u.if_pfe_sul_tunnel_token.rx_token16;
    flag = it->u.if_pfe_sul_tunnel_token.rx_flag;
  } else {
    // A non-owner takes the slot from its peer's device, so ss_peer has to be set before this
    // call. Without a peer the result is ENODEV.
    const ifd_t *slot_dev = sul_is_ifd_owner(ifl->ifl_dev) ? ifl->ifl_dev
                            : st->ss_peer != nullptr       ? st->ss_peer->ifl_dev
                                                           : nullptr;
    if (slot_dev == nullptr) {
      kern_log(LOG_WARNING, "%s.%d can't allocate rx tunnel token (peer interface not found)\n", dev_name(ifl),
               unit_of(ifl));
      return ENODEV;
    }
    index = 0;
    slot = slot_dev->ifd_pic != nullptr ? slot_dev->ifd_pic->pic_num : 0;
    flag = 1;
  }
  // The token is made once: a second request keeps the first next hop.
  if (st->ss_rx_allocated) return 0;
  rnh_t *nh = rnh_alloc2(sizeof(rnh_t), index, 0);
  if (nh == nullptr) return ENOMEM;
  // This attach is paired with the rnh_detach in sul_rx_tunnel_token_free. The state is written
  // only after the allocation succeeded, so a failure leaves ss_rx_allocated at 0.
  rnh_attach(nh);
  st->ss_rx_token = nh;
  st->ss_slot = slot;
  st->ss_rx_flag = flag;
  st->ss_rx_allocated = 1;
  return 0;
}

void sul_rx_tunnel_token_free(ifl_t *ifl) {
  struct sul_ifl_state *st = ifl != nullptr ? ifl->ifl_sul : nullptr;
  if (st == nullptr || !st->ss_rx_allocated) return;
  if (st->ss_rx_token != nullptr) rnh_detach(st->ss_rx_token);
  st->ss_rx_token = nullptr;
  st->ss_slot = 0;
  st->ss_rx_flag = 0;
  st->ss_rx_allocated = 0;
}

// Goes by ss_token_valid, the driver's token, and not by ss_rx_allocated, which covers the next
// hop made here. A driver without the hook is skipped.
void sul_send_tunnel_token_delete(ifl_t *ifl) {
  const struct sul_ifl_state *st = ifl != nullptr ? ifl->ifl_sul : nullptr;
  if (st == nullptr || !st->ss_token_valid) return;
  const struct if_pfe_sul_apis *apis = if_pfe_drv_sul_get_apis();
  if (apis != nullptr && apis->tt_delete != nullptr) (void)apis->tt_delete(ifl);
}

int sul_ifl_init(ifl_t *ifl, const struct iflconfig_req *req) {
  if (ifl == nullptr || ifl->ifl_dev == nullptr || rec_of(ifl->ifl_dev) == nullptr) return EINVAL;
  auto *st = static_cast<struct sul_ifl_state *>(malloc(sizeof(struct sul_ifl_state), M_IFLOGICAL, M_NOWAIT | M_ZERO));
  if (st == nullptr) return ENOMEM;
  // Hung on the unit before anything else, because sul_rx_tunnel_token_alloc reads ifl_sul and
  // returns EINVAL when it is NULL.
  ifl->ifl_sul = st;
  const bool owner = sul_is_ifd_owner(ifl->ifl_dev);
  int e = owner ? sul_rx_tunnel_token_alloc(ifl, req) : 0;
  const struct rts_msg_info *it = e == 0 ? find_item(request_msg(req), kSulParamsType) : nullptr;
  if (e == 0 && it == nullptr) e = ENOENT;
  if (e == 0) {
    const struct if_pfe_sul_params *p = &it->u.if_pfe_sul_params;
    // ss_owner holds 60 bytes: a length of 60 passes, 61 is refused before the copy below.
    if (p->owner_name_len > SUL_OWNER_NAMELEN) e = EINVAL;
    if (e == 0 && p->peer_name != nullptr && p->peer_name_len != 0 && p->peer_name[0] != '\0') {
      // One byte longer than the longest copy and zeroed, so a peer name cut at IFD_NAMELEN still
      // ends in a NUL.
      char name[IFD_NAMELEN + 1] = {};
      memcpy(name, p->peer_name, p->peer_name_len < IFD_NAMELEN ? p->peer_name_len : IFD_NAMELEN);
      ifd_t *pd = nullptr;
      ifl_t *pl = nullptr;
      (void)sul_intf_find(ifl, name, p->peer_unit, &pd, &pl);
      if (debug_on(ifl->ifl_dev))
        kern_log(LOG_DEBUG, "%s: %s.%d param peer intf %s.%d, peer ifl %p\n", "sul_ifl_init", ifl->ifl_dev->ifd_name,
                 static_cast<int>(ifl->ifl_subunit), name, static_cast<int>(p->peer_unit), static_cast<void *>(pl));
      // An unknown peer is no error by itself. A non-owner then fails with ENODEV in the token
      // call, except on a replicated backup, where the token comes from the message and the unit
      // is set up without a peer.
      if (pl != nullptr) {
        st->ss_peer = pl;
        st->ss_peer_index = pl->ifl_index;
      }
      // On an owner device the token made above serves.
      if (!owner) e = sul_rx_tunnel_token_alloc(ifl, req);
    }
    if (e == 0 && p->owner_name != nullptr && p->owner_name_len != 0) {
      // Stops at the first NUL within the given length: "core" sent with a length of 6 and two
      // NULs behind it is stored with length 4.
      const size_t n = strnlen(reinterpret_cast<const char *>(p->owner_name), p->owner_name_len);
      memcpy(st->ss_owner, p->owner_name, n);
      st->ss_owner_len = static_cast<uint8_t>(n);
    }
    if (e == 0 && debug_on(ifl->ifl_dev)) {
      const ifl_t *peer = st->ss_peer;
      kern_log(LOG_DEBUG, "%s: %s.%d, peer intf=%s.%d, owner=%s\n", "sul_ifl_init", ifl->ifl_dev->ifd_name,
               static_cast<int>(ifl->ifl_subunit), peer != nullptr ? peer->ifl_dev->ifd_name : "NONE",
               peer != nullptr ? static_cast<int>(peer->ifl_subunit) : -1, st->ss_owner_len != 0 ? st->ss_owner : "NONE");
    }
  }
  // Every failure after the state was allocated ends here, and sul_ifl_free also gives back a
  // token already made.
  if (e != 0) sul_ifl_free(ifl);
  return e;
}

void sul_ifl_free(ifl_t *ifl) {
  if (ifl == nullptr || ifl->ifl_sul == nullptr) return;
  sul_rx_tunnel_token_free(ifl);
  free(ifl->ifl_sul, M_IFLOGICAL);
  ifl->ifl_sul = nullptr;
}

ifl_t *sul_tunnel_token_ifl(const ifl_t *ifl) {
  const struct sul_ifl_state *st = ifl != nullptr ? ifl->ifl_sul : nullptr;
  return st != nullptr && st->ss_rx_allocated ? st->ss_peer : nullptr;
}

// The peer recorded at set-up, while it is still the unit of its index.
const ifl_t *sul_ifl_first_partner(const ifl_t *ifl) {
  const struct sul_ifl_state *st = ifl != nullptr ? ifl->ifl_sul : nullptr;
  if (st == nullptr || st->ss_peer == nullptr) return nullptr;
  // The saved index is looked up, and the saved pointer is only compared, not followed, as the
  // peer may have been freed. An index now held by another unit gives NULL.
  const ifl_t *peer = ifl_lookup_index(st->ss_peer_index);
  return peer == st->ss_peer ? peer : nullptr;
}

bool sul_non_ifd_owner_msg_bcast(uint32_t type, uint32_t subtype) { return type == 3 && subtype == 5; }

// The totals always grow, while the per-second counts move on only when output is counted. After
// an idle time they still describe sr_second, so a reader has to compare that with the present
// second.
void sul_incr_local_output_stats(ifd_t *ifd, uint32_t bytes, uint32_t packets) {
  struct sul_ifd_rec *rec = rec_of(ifd);
  if (rec == nullptr || rec->sr_stats == nullptr) return;
  struct sul_stats *s = rec->sr_stats;
  s->st_bytes += bytes;
  s->st_packets += packets;
  const auto now = static_cast<uint32_t>(time_second);
  if (now == rec->sr_second) {
    s->st_cur_bytes += bytes;
    s->st_cur_packets += packets;
    return;
  }
  // With sr_second 100 and 500 bytes in the current count, 60 bytes sent in second 101 give
  // previous 500 and current 60. Sent in second 105 they give previous 0, since second 104 had no
  // output.
  const bool next = now - 1 == rec->sr_second;
  s->st_prev_bytes = next ? s->st_cur_bytes : 0;
  s->st_prev_packets = next ? s->st_cur_packets : 0;
  rec->sr_second = now;
  s->st_cur_bytes = bytes;
  s->st_cur_packets = packets;
}

}  // extern "C"
