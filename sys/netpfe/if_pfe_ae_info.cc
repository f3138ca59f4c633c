// What an aggregated-Ethernet device tells about itself (the TLVs of its
// device information and the records a full device message carries), the
// slot numbers of its MAC-filter entries with their copies on every
// member, the output of internal packets over one member, and the
// fabric's remote-chassis value on its way to the forwarding engines.

#include "idl/ifopt_agg_idl.h"
#include "idl/ifopt_dev_idl.h"
#include "idl/ifopt_eth_idl.h"
#include "idl/ifopt_idl.h"
#include "idl/ifopt_lacp_idl.h"
#include "idl/ifppp_idl.h"
#include "idl/rts_idl.h"
#include "net/if_802filter.h"
#include "net/if_dl.h"
#include "net/if_ether_ae.h"
#include "net/if_lacp.h"
#include "net/if_stats.h"
#include "net/if_var_req.h"
#include "netinet/in.h"
#include "netpfe/if_pfe.h"
#include "netpfe/if_pfe_ae.h"
#include "netpfe/if_pfe_ifmsg.h"
#include "netpfe/if_pfe_media.h"
#include "netpfe/if_pfe_ttp.h"
#include "netpfe/pfe_peer.h"
#include "netpfe/pfe_platform.h"
#include "netrtsock/qrv_caps.h"
#include "netrtsock/rts_ifmsg_build.h"
#include "netrtsock/rtsm.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

// Reports, filters and output share one link table, ae_links, whose first slots() entries the
// loops walk. An information request is answered with a flat TLV buffer or with records appended
// to an mbuf chain, both read straight from the aggregate's own state. A MAC filter takes a slot
// in the bundle's bitmap first and is then copied to each member device, with both steps undone if
// a member refuses. Internal packets and their counters pick the member through the same helper.
// The fabric value is queued as a replication record, and fab_send later turns that record into a
// peer message.
constexpr uint32_t kFiltersSlow = 20;
constexpr uint32_t kFiltersFast = AE_FILTER_SLOTS;
// Members faster than 1 Gbit/s program the larger table.
constexpr uint64_t kFastLink = 1000000000ull;
// Two bytes of type and two of length. The length field counts this header too.
constexpr uint32_t kTlvHdr = 4;
constexpr uint8_t kAfAggMember = 45;
constexpr uint16_t kInfoConfig = 4, kInfoDriver = 69, kInfoFilters = 37, kInfoAgg = 70, kInfoLacp = 113,
                   kInfoLinkProt = 138;

bool backup() { return qrv_backup_replicated(); }

// A device without forwarding state reads as having no trace flags, so callers can test the bits
// without checking ifd_pfe first.
uint32_t trace_flags(const ifd_t *ifd) { return ifd->ifd_pfe != nullptr ? ifd->ifd_pfe->opts.trace_flags : 0; }

// Bounds the walks over ae_links and the unit member tables: the tunable ae_max_links may be
// larger than the arrays, which hold AE_LINK_SLOTS entries.
int slots() { return ae_max_links < AE_LINK_SLOTS ? ae_max_links : AE_LINK_SLOTS; }

// Either source is enough: the aggregate configuration or the LACP options.
bool link_protection(const aeifd_t *ae) { return ae->ae_agg_config[9] != 0 || ae->aeifd_lacp.options.link_prot != 0; }

// ---- device information ----

bool stp_product() { return if_pfe_platform_supports_implicit_vlan() != 0; }

// Must agree with devinfo_tlvs, which tests the same conditions before it writes. Each TLV is 4
// header bytes plus its value, rounded up to 4: the 8-byte chassis value takes 12, two 1-byte reth
// values take 8 each, the 2-byte STP index takes 8. A reth on a product with STP therefore needs
// 12 + 16 + 8 = 36.
uint32_t tlv_size(const aeifd_t *ae) {
  uint32_t n = 12;  // remote chassis information
  if (ae->ae_reth) n += 16;
  if (stp_product()) n += 8;
  return n;
}

// Writes one TLV in host byte order and returns where the next one starts. The stored length
// leaves out the padding: a 1-byte value records 5 while the pointer moves 8. The pad bytes are
// not written here, so the caller clears the buffer first, and it must also have checked the room.
uint8_t *put_tlv(uint8_t *p, uint16_t type, const void *value, uint16_t len) {
  const uint16_t total = static_cast<uint16_t>(kTlvHdr + len);
  memcpy(p, &type, 2);
  memcpy(p + 2, &total, 2);
  memcpy(p + kTlvHdr, value, len);
  return p + ((total + 3u) & ~3u);
}

int devinfo_tlvs(ifd_t *ifd, struct ifd_devinfo_buf *b) {
  aeifd_t *ae = aeifd_of(ifd);
  const uint32_t need = tlv_size(ae);
  // The whole size is checked once up front, since put_tlv has no limit of its own.
  if (b->idb_data == nullptr || b->idb_len < need) return ENOSPC;
  auto *p = static_cast<uint8_t *>(b->idb_data);
  // Clears the padding between TLVs, which put_tlv skips over.
  memset(p, 0, need);
  if (ae->ae_reth) {
    p = put_tlv(p, AE_TLV_RG, &ae->ae_rg, 1);
    p = put_tlv(p, AE_TLV_RETH, &ae->ae_active_chassis, 1);
  }
  if (stp_product()) {
    // put_tlv copies raw bytes, so the index goes through a variable of exactly the two bytes it
    // announces.
    const uint16_t stp = ifd->ifd_stp_index;
    p = put_tlv(p, AE_TLV_STP_INDEX, &stp, 2);
  }
  (void)put_tlv(p, AE_TLV_REMOTE_CHASSIS, ae->ae_remote_chassis, 8);
  return 0;
}

// Appends to a message under construction: here idb_data is the address of the mbuf chain's head,
// not a byte buffer, and idb_len is not consulted. The first record that can't be added ends the
// work with its error, and the records added before it stay in the chain.
int devinfo_records(ifd_t *ifd, struct ifd_devinfo_buf *b) {
  struct if_pfe_ifd_context *c = ifd->ifd_pfe;
  if (c == nullptr || c->drv_state == nullptr) return EINVAL;
  auto **list = static_cast<struct mbuf **>(b->idb_data);
  if (list == nullptr || *list == nullptr) return EINVAL;
  aeifd_t *ae = aeifd_of(ifd);
  const auto *st = static_cast<const uint8_t *>(c->drv_state);

  // The forwarding-side configuration block.
  struct rts_msg_info *r = rts_ifmsg_new_info(list, kInfoConfig, 0);
  if (r != nullptr) memcpy(&r->u.if_pfe_options, &c->opts, sizeof c->opts);
  // The result of the add decides whether to go on; a null record skips only the filling.
  if (int e = rts_ifmsg_add_new_info(list, r); e != 0) return e;

  // The driver state.
  r = rts_ifmsg_new_info(list, kInfoDriver, 0);
  if (r != nullptr) {
    struct if_pfe_ae_options &o = r->u.if_pfe_ae_options;
    o.o1 = st[0];
    o.o2 = st[1];
    o.o3 = st[2];
    o.o4 = st[3];
    o.stp = st[4];
    o.o6 = st[5];
    o.o7 = st[6];
    o.o8 = st[7];
    // The driver state holds eight single bytes and then up to 32 bytes of TPIDs. The copy takes
    // the smaller of that and the field, so neither side is overrun.
    memcpy(&o.tpids, st + 8, sizeof o.tpids < 32 ? sizeof o.tpids : 32);
  }
  if (int e = rts_ifmsg_add_new_info(list, r); e != 0) return e;

  // The MAC-filter entries as the Ethernet layer lists them.
  const struct if_pfe_ether_apis *ether = if_pfe_drv_ether_get_apis();
  // The Ethernet layer's operations are optional; without both of them the filter record is left
  // out and the rest still follows.
  if (ether != nullptr && ether->ifd_maclist_size != nullptr && ether->ifd_maclist_fill != nullptr) {
    uint32_t count = 0;
    (void)ether->ifd_maclist_size(ifd, &count);
    // The addresses travel behind the record in the same allocation, 6 bytes each, so three
    // filters ask for 18 extra bytes. The size has to be known before the record is made.
    r = rts_ifmsg_new_info(list, kInfoFilters, 6 * count);
    if (r != nullptr) {
      // The first byte after the fixed record is where the extra room begins, and addrs is set to
      // point there.
      auto *addrs = reinterpret_cast<uint8_t *>(r + 1);
      if (count != 0) ether->ifd_maclist_fill(ifd, addrs);
      r->u.ge_safilter.addrs = reinterpret_cast<decltype(r->u.ge_safilter.addrs)>(addrs);
      r->u.ge_safilter.addrs_count = count;
    }
    if (int e = rts_ifmsg_add_new_info(list, r); e != 0) return e;
  }

  // The aggregate configuration.
  if (int e = agg_devinfo_add_config(list, kInfoAgg, ae->ae_agg_config); e != 0) return e;

  // The LACP status; without LACP only its settings.
  r = rts_ifmsg_new_info(list, kInfoLacp, 0);
  if (r != nullptr) {
    struct lacp_aggr_options &o = r->u.lacp_aggr_options;
    const struct ae_lacp_options &lo = ae->aeifd_lacp.options;
    o.mode = lo.mode;
    o.periodic = lo.periodic;
    o.debug = lo.trace;
    o.o4 = lo.sys_prio;
    o.o15 = lo.link_prot;
    // The settings above are reported in either case; the system and partner values below are
    // filled in only when LACP runs.
    if (lo.mode != AE_LACP_OFF) {
      const auto *b0 = reinterpret_cast<const uint8_t *>(ifd->ifd_addrs[0]);
      // In a link-level socket address the interface name comes first in the data and the hardware
      // address follows it. With a 3-byte name the MAC starts 3 bytes into the data.
      if (b0 != nullptr) memcpy(o.o5, b0 + SDL_DATA + b0[SDL_NLEN], 6);
      o.o6 = lo.word6;
      memcpy(o.o7, lacp_system_vars.addr, 6);
      o.o8 = ae->ae_lacp.initialised;
      o.o9 = static_cast<uint16_t>(ae->ae_lacp.sys_prio[0]);
      o.o10 = static_cast<uint16_t>(ae->ae_lacp.sys_prio[1]);
      o.o11 = static_cast<uint16_t>(ae->ae_lacp.partner_prio);
      memcpy(o.o12, ae->ae_lacp.partner_sys, 6);
      o.o13 = static_cast<uint16_t>(ae->ae_lacp.partner_key);
      o.o14 = lacp_system_vars.collector_max_delay;
    }
  }
  if (int e = rts_ifmsg_add_new_info(list, r); e != 0) return e;

  // The link-protection status, names from the primary and backup slots.
  if (link_protection(ae)) {
    r = rts_ifmsg_new_info(list, kInfoLinkProt, 0);
    if (r != nullptr) {
      struct if_pfe_redundancy_options &o = r->u.if_pfe_redundancy_options;
      o.state = ae->ae_lp_state;
      // Both start at -1, which the lambda below rejects, so a slot that is not found leaves its
      // name field as it was.
      int primary = -1, backup_slot = -1;
      get_primary_backup_ind(ifd, &primary, &backup_slot);
      auto name = [&](int slot, uint8_t *out) {
        // Also covers a slot number that is valid but whose link entry holds no device.
        if (slot < 0 || slot >= AE_LINK_SLOTS || ae->ae_links[slot].aec_ifd == nullptr) return;
        strncpy(reinterpret_cast<char *>(out), ae->ae_links[slot].aec_ifd->ifd_name, 60);
      };
      name(primary, o.config.name1);
      name(backup_slot, o.config.name2);
    }
    if (int e = rts_ifmsg_add_new_info(list, r); e != 0) return e;
  }
  return 0;
}

// ---- MAC filters ----

uint32_t filter_capacity(const aeifd_t *ae) {
  uint64_t speed;
  memcpy(&speed, ae->ae_agg_config, 8);
  return speed > kFastLink ? kFiltersFast : kFiltersSlow;
}

// One bit per slot, lowest bit first: slot 10 is bit 2 of byte 1, mask 0x04. The three helpers do
// no range check, so callers compare with the capacity first.
bool slot_used(const aeifd_t *ae, uint32_t s) { return (ae->ae_filter_slots[s / 8] & (1u << (s % 8))) != 0; }
void slot_set(aeifd_t *ae, uint32_t s) { ae->ae_filter_slots[s / 8] |= static_cast<uint8_t>(1u << (s % 8)); }
void slot_clear(aeifd_t *ae, uint32_t s) { ae->ae_filter_slots[s / 8] &= static_cast<uint8_t>(~(1u << (s % 8))); }

// ---- the fabric's remote chassis ----

constexpr uint8_t kSubsFabChassis = 23;  // the remote-chassis change records of a device
constexpr uint16_t kFabMsg = 174;
// A 4-byte device index followed by the 8-byte chassis value.
constexpr int kFabMsgLen = 12;

// fc_subs has to stay the first member: the replication code is given its address, and
// if_msg_fab_remote_chas_update casts that address back to the whole record. Index and value are
// copies, so sending does not look at the device again.
struct fab_chassis_subs {
  struct rts_ifs_subs fc_subs;
  uint16_t fc_ifd_index;
  uint8_t fc_info[8];
};

// Gives the update routine the untyped signature that peer_ifs_substruct_update takes as its
// callback.
int fab_send(void *peer, struct rts_ifs_subs *node, int) {
  return if_msg_fab_remote_chas_update(static_cast<struct pfe_peer *>(peer), node);
}

}  // namespace

extern "C" {

// ---- unit information ----

int if_pfe_ae_ifl_info_tail(ifl_t *ifl, uint8_t *out) {
  // Zero means no tail, so a unit of another port type adds nothing to its message.
  if (ifl == nullptr || ifl->ifl_dev == nullptr || ifl->ifl_dev->ifd_porttype != AE_PORTTYPE_AE) return 0;
  const auto &stored = aeifl_of(ifl)->ael_reth_tlvs;
  // TLVs stored on the unit win over those built from the device. With a null out only the length
  // comes back, which lets a caller size its buffer before a second call.
  if (stored.valid && stored.buf != nullptr) {
    if (out != nullptr) memcpy(out, stored.buf, stored.len);
    return stored.len;
  }
  const aeifd_t *ae = aeifd_of(ifl->ifl_dev);
  if (!ae->ae_reth) return 0;
  if (out != nullptr) {
    // Two TLVs of 8 bytes each: 4 of header, 1 of value and 3 of padding that this clear sets to
    // zero.
    memset(out, 0, 16);
    (void)put_tlv(put_tlv(out, AE_TLV_RG, &ae->ae_rg, 1), AE_TLV_RETH, &ae->ae_active_chassis, 1);
  }
  return 16;
}

// ---- device information ----

int if_pfe_ae_devinfo(ifd_t *ifd, void *arg) {
  if (ifd == nullptr) return EINVAL;
  auto *b = static_cast<struct ifd_devinfo_buf *>(arg);
  // Without a buffer the return value is the size in bytes of the TLV form, not an error code.
  if (b == nullptr) return static_cast<int>(tlv_size(aeifd_of(ifd)));
  // Kinds 0 and 255 both select the TLVs, and the choice is written back so that the caller sees
  // which form it got.
  if (b->idb_kind == 0 || b->idb_kind == 255) b->idb_kind = IFINFO_TLVS;
  switch (b->idb_kind) {
    case IFINFO_TLVS:
      return devinfo_tlvs(ifd, b);
    case IFINFO_APPEND:
      return devinfo_records(ifd, b);
    default:
      return EOPNOTSUPP;
  }
}

// ---- MAC filters ----

// %6D is the kernel's hex dump, unknown to the compiler's format check.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
int ae_mfilter(ifd_t *ifd, struct ifd_mfilter_req *req, struct ifd_mfilter_req *result) {
  if (ifd == nullptr) return EINVAL;
  const bool trace = (trace_flags(ifd) & IF_PFE_TRACE_CREATE) != 0;
  if (req == nullptr) {
    if (trace) kern_log(LOG_CRIT, "ae_mfilter:(%s) mf is NULL\n", ifd->ifd_name);
    return EINVAL;
  }
  aeifd_t *ae = aeifd_of(ifd);
  const uint32_t capacity = filter_capacity(ae);
  const uint8_t *mac = req->ifmf_addr;
  int slot;
  switch (req->ifmf_op) {
    case IFOP_ADD: {
      if (result == nullptr) {
        if (trace) kern_log(LOG_CRIT, "%s: newf is NULL\n", ifd->ifd_name);
        return EINVAL;
      }
      // Set before anything can fail. Read back as a signed number it is -1, so a later delete
      // with this index ends in ENOENT.
      result->ifmf_index = 0xffffffffu;
      uint32_t s = 0;
      while (s < capacity && slot_used(ae, s)) s++;
      if (s == capacity) {
        kern_log(LOG_CRIT, "ae_mfilter: %s limit of %d filters exceeded for %6D\n", ifd->ifd_name,
                 static_cast<int>(capacity), mac, ":");
        return ENOMEM;
      }
      slot_set(ae, s);
      result->ifmf_index = s;
      slot = static_cast<int>(s);
      break;
    }
    case IFOP_DELETE: {
      slot = static_cast<int32_t>(req->ifmf_index);
      // The sign is tested before the unsigned comparison, and the range before slot_used, which
      // would otherwise index past the bitmap.
      if (slot < 0 || static_cast<uint32_t>(slot) >= capacity || !slot_used(ae, static_cast<uint32_t>(slot))) {
        kern_log(LOG_CRIT, "%s: no such index %d for %6D\n", ifd->ifd_name, slot, mac, ":");
        return ENOENT;
      }
      slot_clear(ae, static_cast<uint32_t>(slot));
      if (trace_flags(ifd) & IF_PFE_TRACE_DEBUG)
        kern_log(LOG_NOTICE, "%s: Deleting %6D @ index %d\n", ifd->ifd_name, mac, ":", slot);
      break;
    }
    default:
      return EINVAL;
  }
  // A backup keeps the slot bitmap in step with the primary but does not program member devices.
  if (backup()) return 0;
  for (int i = 0; i < slots(); i++) {
    ifd_t *m = ae->ae_links[i].aec_ifd;
    if (m == nullptr) continue;
    if (req->ifmf_op == IFOP_DELETE) {
      ae_cifd_delete_mac(m, req->ifmf_bits, req->ifmf_addr);
      continue;
    }
    if (int e = ae_cifd_add_mac(m, req->ifmf_bits, req->ifmf_addr); e != 0) {
      // Takes the address off the members that had already accepted it: if the one in slot 2
      // fails, slots 0 and 1 are undone, skipping empty entries. Only an add gets here, because
      // the delete branch above continues, so result is not null.
      for (int j = 0; j < i; j++)
        if (ifd_t *undo = ae->ae_links[j].aec_ifd; undo != nullptr)
          ae_cifd_delete_mac(undo, req->ifmf_bits, req->ifmf_addr);
      slot_clear(ae, static_cast<uint32_t>(slot));
      result->ifmf_index = 0xffffffffu;
      if (trace) kern_log(LOG_CRIT, "%s: ifd_mfilter routine for link failed\n", ifd->ifd_name);
      return e;
    }
  }
  return 0;
}
#pragma GCC diagnostic pop

// The device's MAC-filter operation: the slot an add gives is written
// back into the request.
int ae_ifd_mfilter(ifd_t *ifd, void *arg) {
  // Request and result are the same object, so the add overwrites ifmf_index in the caller's
  // request.
  auto *req = static_cast<struct ifd_mfilter_req *>(arg);
  return ae_mfilter(ifd, req, req);
}

// ---- internal output ----

ifd_t *ae_output_link(ifd_t *ifd) {
  aeifd_t *ae = aeifd_of(ifd);
  // With link protection or on a reth only the active member may carry traffic; otherwise the
  // first usable one is taken. The result is null when no member qualifies.
  return link_protection(ae) || ae->ae_reth ? ae_get_active_link(ifd) : ae_get_an_up_link(ifd);
}

int if_pfe_ae_ttp_output(ifd_t *ifd, struct mbuf *m) {
  ifd_t *link = ifd != nullptr ? ae_output_link(ifd) : nullptr;
  if (link == nullptr) {
    // With no link the packet is freed here, so a caller that gets ENETDOWN must not touch m
    // again.
    m_freem(m);
    kern_log(LOG_ERR, "%s: ENETDOWN!!\n", "if_pfe_ae_ttp_output");
    return ENETDOWN;
  }
  return if_pfe_ttp_output(link, m);
}

// Repeats the link choice of the output path and charges one packet of len bytes to the member
// unit on that device. If no unit of this bundle sits there, nothing is counted.
void ae_incr_local_output_stats(ifl_t *bundle, uint32_t len) {
  if (bundle == nullptr || bundle->ifl_dev == nullptr) return;
  ifd_t *link = ae_output_link(bundle->ifl_dev);
  if (link == nullptr) return;
  for (int i = 0; i < slots(); i++)
    if (ifl_t *mu = bundle->ifl_agg.members[i]; mu != nullptr && mu->ifl_dev == link) {
      ifl_count_output(mu, len, 1);
      return;
    }
}

int ae_ether_iffinfo(int, iff_t *iff, struct ifd_devinfo_buf *, struct if_idx_obj *objs) {
  if (iff == nullptr || objs == nullptr || iff->iff_af != kAfAggMember || iff->iff_ifl == nullptr) return 0;
  ifd_t *member = iff->iff_ifl->ifl_dev;
  ifd_t *bundle = member != nullptr ? member->ifd_bundle : nullptr;
  if (!ae_is_ae_ifd(bundle) || !link_protection(aeifd_of(bundle))) return 0;
  // Filled only for a member unit of a link-protected bundle, with 1 for the active member and 0
  // for the others. In other cases the caller's object is left alone and the return is still 0.
  objs[AE_IFF_OBJ_ACTIVE] = {AE_IFF_OBJ_KIND, AE_IFF_OBJ_ACTIVE, ae_get_active_link(bundle) == member ? 1u : 0u};
  return 0;
}

// ---- the fabric's remote chassis ----

int if_msg_fab_remote_chas_chg_request(ifd_t *ifd, const uint8_t *info) {
  if (ifd == nullptr || info == nullptr) return EINVAL;
  // M_NOWAIT means the allocation can fail instead of sleeping, and M_ZERO clears the fields not
  // set below.
  auto *r = static_cast<struct fab_chassis_subs *>(malloc(sizeof(struct fab_chassis_subs), M_IFSTATE,
                                                          M_NOWAIT | M_ZERO));
  if (r == nullptr) return ENOMEM;
  r->fc_subs.kind = kSubsFabChassis;
  // Once queued, the record is no longer freed here; this flag leaves that to the replication
  // code. Only the path without a replication record frees it directly.
  r->fc_subs.free_when_done = 1;
  r->fc_ifd_index = static_cast<uint16_t>(ifd->ifd_index);
  memcpy(r->fc_info, info, 8);
  if (ifd->ifd_ifstate == nullptr) {
    // No replication record: no peer to tell.
    free(r, M_IFSTATE);
    return 0;
  }
  (void)rts_ifstate_substruct_request(ifd->ifd_ifstate, &r->fc_subs, IFS_MSG_ADD);
  return 0;
}

int if_msg_fab_remote_chas_update(struct pfe_peer *peer, struct rts_ifs_subs *node) {
  // A peer that does not need the message counts as success.
  if (!peer_need_send(peer, IFM_MSG_TYPE, kFabMsg, 0, 0, 1)) return 0;
  const auto *r = reinterpret_cast<const struct fab_chassis_subs *>(node);
  auto *p = static_cast<uint8_t *>(peer_build_ipc(peer, IFM_MSG_TYPE, kFabMsg, kFabMsgLen));
  if (p == nullptr) return ENOMEM;
  // The index goes out as 4 bytes in network order, so device 5 becomes 00 00 00 05; the 8 value
  // bytes are copied unchanged.
  const uint32_t index = htonl(r->fc_ifd_index);
  memcpy(p, &index, 4);
  memcpy(p + 4, r->fc_info, 8);
  int e = peer_send(peer, p);
  // Flushed only after a successful send, and a failed flush is returned like a failed send.
  if (e == 0) e = peer_flush(peer);
  return e;
}

int if_pfe_ae_ifdupdate(ifd_t *ifd, struct pfe_peer *peer, int) {
  if (peer == nullptr || ifd == nullptr)
    panic("Assertion %s (file %s, line %d) failed!", "peer != NULL && ifd != NULL", __FILE__, __LINE__);
  if (ifd->ifd_pfe == nullptr || ifd->ifd_pfe->drv_state == nullptr) return EINVAL;
  // Other port types have no chassis value to send and succeed at once. The driver-state check
  // above comes first, so they too get EINVAL without it.
  if (ifd->ifd_porttype != AE_PORTTYPE_FAB) return 0;
  if (ifd->ifd_status & 0x4000)
    if (int e = if_msg_fab_remote_chas_chg_request(ifd, aeifd_of(ifd)->ae_remote_chassis); e != 0) {
      kern_log(LOG_ERR, "%s: Error in Remote chassis change request %d\n", ifd->ifd_name, e);
      return e;
    }
  // Comes after the request above, so that a record just queued is already there when this peer is
  // brought up to date.
  return peer_ifs_substruct_update(peer, ifd->ifd_ifstate, kSubsFabChassis, fab_send);
}

}  // extern "C"
