// LLC2 units and layer-2 DHCP.
//
// An LLC2 unit is an Ethernet unit with the LLC2 daemon's option block
// behind it; the device counts its LLC2 units through the forwarding
// side's Ethernet driver vectors, and the first one and the last one
// change the device. The DHCP relay daemon sends its frames through a raw
// interface socket; a frame for a group address carries a flood key that
// tells the forwarding engine where to flood it.

#include "net/if_llc2.h"

#include "idl/rts_idl.h"
#include "net/if_dev.h"
#include "net/if_ethoam.h"
#include "net/if_pointchange.h"
#include "net/if_stats.h"
#include "net/if_tree.h"
#include "net/if_var_req.h"
#include "net/raw_if.h"
#include "net/route.h"
#include "netpfe/if_pfe_media.h"
#include "netrtsock/rtsm.h"
#include "netvpls/vpls_flood.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/unaligned.h"

struct dhcpl2_stats dhcpl2_stats;

namespace {

constexpr uint8_t kMediaEthernet = 3;
constexpr uint32_t kTlvHdr = 4;

// The device's LLC2 unit counter, kept by the Ethernet media module; NULL
// (logged) while no module has registered its table.
int32_t *llc2_counter(ifd_t *ifd, const char *fn) {
  const struct if_pfe_ether_apis *ether = if_pfe_drv_ether_get_apis();
  if (ether == nullptr || ether->ifd_llc2_count == nullptr) {
    kern_log(LOG_ERR, "%s: Ethernet(%s) driver APIs missing!\n", fn, ifd->ifd_name);
    return nullptr;
  }
  return ether->ifd_llc2_count(ifd, 1);
}

// One option block of a request against the unit's options: *changed is
// set when they differ or only one side has options. Devices that are no
// Ethernet take none; their blocks are skipped.
int diff_options(ifd_t *ifd, ifl_t *ifl, const void *value, int *changed) {
  if (ifd->ifd_media.ifm_class != kMediaEthernet) {
    kern_log(LOG_WARNING, "%s: %s.%u: llc2 options configurable only on an ethernet ifl\n",
             "if_llc2_diff_iflconfig_tlv", ifd->ifd_name, ifl->ifl_subunit);
    return 0;
  }
  const struct if_llc2_options *mine = if_get_llc2_options(ifl);
  if (value == nullptr || mine == nullptr)
    *changed = value != mine;
  else
    *changed = memcmp(value, mine, LLC2_OPTIONS_LEN) != 0;
  return 0;
}

int diff_buffer(ifd_t *ifd, ifl_t *ifl, const uint8_t *p, uint32_t remain, int *changed) {
  static const char kName[] = "if_llc2_diff_iflconfig_tlv";
  while (remain > 0) {
    const uint32_t len = remain >= kTlvHdr ? unaligned::rd16(p + 2) : 0;
    if (len == 0) {
      kern_log(LOG_WARNING, "%s: Zero length TLV (%s.%u)\n", kName, ifd->ifd_name, ifl->ifl_subunit);
      return EINVAL;
    }
    if (len > remain || len < kTlvHdr) {
      kern_log(LOG_WARNING, "%s: Giant length TLV (%s.%u): tlv_len %u length %u\n", kName, ifd->ifd_name,
               ifl->ifl_subunit, len, remain);
      return EINVAL;
    }
    const uint16_t type = unaligned::rd16(p);
    if (type == LLC2_OPTIONS_TLV) {
      if (len != LLC2_OPTIONS_TLV_LEN) {
        kern_log(LOG_WARNING, "%s: (%s.%u): tlv type %d: invalid len", kName, ifd->ifd_name, ifl->ifl_subunit,
                 static_cast<int>(type));
        return EINVAL;
      }
      int differs = 0;
      (void)diff_options(ifd, ifl, p + kTlvHdr, &differs);
      *changed |= differs;
    }
    const uint32_t step = (len + 3) & ~3u;
    if (step >= remain) break;
    p += step;
    remain -= step;
  }
  return 0;
}

}  // namespace

// ---- LLC2 units ----

// The flag comes and goes with configuration requests; only a unit made
// here has the option block to read.
int is_llc2_ifl(struct ifl *ifl) {
  return ifl != nullptr && (ifl->ifl_status & IFL_LLC2) != 0 && ifl->ifl_llc2_block != 0;
}

struct if_llc2_options *if_get_llc2_options(struct ifl *ifl) {
  if (!is_llc2_ifl(ifl)) {
    kern_log(LOG_ERR, "%s: ifl %x is null or inappropriate type", "if_get_llc2_options",
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(ifl)));
    return nullptr;
  }
  return &reinterpret_cast<struct llc2_ifl *>(ifl)->options;
}

ifl_t *create_llc2_ifl(ifd_t *ifd) {
  // The device's count of LLC2 units lives in the Ethernet media module.
  if (llc2_counter(ifd, "create_llc2_ifl") == nullptr) return nullptr;
  auto *u = static_cast<struct llc2_ifl *>(malloc(sizeof(struct llc2_ifl), M_IFLOGICAL, M_NOWAIT | M_ZERO));
  if (u == nullptr) return nullptr;
  u->ifl.ifl_status = IFL_LLC2;
  u->ifl.ifl_llc2_block = 1;
  if (incr_llc2_ifl_count(ifd)) ifd_change(ifd, 2);
  return &u->ifl;
}

int if_llc2_ifl_options_update(ifd_t *, ifl_t *ifl, const struct if_llc2_options *options) {
  if (!is_llc2_ifl(ifl) || options == nullptr) return EINVAL;
  memcpy(&reinterpret_cast<struct llc2_ifl *>(ifl)->options, options, LLC2_OPTIONS_LEN);
  return 0;
}

// Asked for every device the forwarding side reports, Ethernet or not:
// only a change of the count needs the driver vectors.
int check_llc2_ifd(struct ifd *ifd) {
  const struct if_pfe_ether_apis *ether = if_pfe_drv_ether_get_apis();
  if (ether == nullptr || ether->ifd_llc2_count == nullptr) return 0;
  const int32_t *count = ether->ifd_llc2_count(ifd, 1);
  return count != nullptr && *count != 0;
}

int incr_llc2_ifl_count(ifd_t *ifd) {
  int32_t *count = llc2_counter(ifd, "incr_llc2_ifl_count");
  if (count == nullptr) return false;
  return (*count)++ == 0;
}

int decr_llc2_ifl_count(ifd_t *ifd) {
  int32_t *count = llc2_counter(ifd, "decr_llc2_ifl_count");
  if (count == nullptr || *count == 0) return false;
  return --*count == 0;
}

int if_llc2_diff_iflconfig_tlv(ifd_t *ifd, ifl_t *ifl, struct ifd_devinfo_buf *source, int *changed) {
  *changed = 0;
  if (source == nullptr) return EINVAL;
  if (source->idb_kind == LLC2_SRC_TLVS)
    return diff_buffer(ifd, ifl, static_cast<const uint8_t *>(source->idb_data), source->idb_len, changed);
  if (source->idb_kind != LLC2_SRC_ITEMS) {
    kern_log(LOG_DEBUG, "%s: ifl-tlv: bad ifi type %d", "if_llc2_diff_iflconfig_tlv", source->idb_kind);
    return EINVAL;
  }
  const auto *list = static_cast<const struct llc2_item_list *>(source->idb_data);
  for (uint32_t i = 0; list != nullptr && list->items != nullptr && i < list->count; i++) {
    const struct rts_msg_info *it = list->items[i];
    if (it == nullptr || (it->type & IFINFO_TYPE_MASK) != LLC2_OPTIONS_TLV) continue;
    int differs = 0;
    (void)diff_options(ifd, ifl, it->u.if_llc2_options, &differs);
    *changed = differs;
  }
  return 0;
}

struct rts_msg_info *if_llc2_option_item(const struct rts_hdr *msg) {
  for (uint32_t i = 0; msg != nullptr && msg->info != nullptr && i < msg->info_count; i++)
    if (struct rts_msg_info *it = msg->info[i];
        it != nullptr && (it->type & IFINFO_TYPE_MASK) == LLC2_OPTIONS_TLV && it->u.if_llc2_options != nullptr)
      return it;
  return nullptr;
}

int if_llc2_options_info(struct ifl *ifl, struct ifd_devinfo_buf *info) {
  if (info == nullptr || info->idb_kind != IFINFO_APPEND) return 0;
  const struct if_llc2_options *options = if_get_llc2_options(ifl);
  auto **list = static_cast<struct mbuf **>(info->idb_data);
  if (options == nullptr || list == nullptr || *list == nullptr) return 0;
  auto *rec = static_cast<struct rts_msg_info *>(
      rts_idl_alloc(sizeof(struct rts_msg_info) + sizeof(struct if_llc2_options), list));
  if (rec == nullptr) return ENOMEM;
  rec->type = LLC2_OPTIONS_TLV;
  auto *copy = reinterpret_cast<struct if_llc2_options *>(rec + 1);
  memcpy(copy, options, LLC2_OPTIONS_LEN);
  rec->u.if_llc2_options = copy;
  return rtsm_info_add(mtod(*list, struct rts_hdr *), rec, list) != 0 ? ENOMEM : 0;
}

// ---- layer-2 DHCP ----

bool dhcpl2_needs_flooding(const struct mbuf *m) { return (m->m_flags & M_RAWIF_FLOOD) != 0; }

int dhcpl2_build_flood_key(ifl_t *ifl, uint16_t bd, uint32_t id, uint8_t *key) {
  return ethoam_cfm_build_flood_key(ifl, bd, id, key);
}

int dhcpl2_build_default_flood_key(ifl_t *ifl, int kind, uint16_t bd, uint8_t *key) {
  const iff_t *iff = ifl->ifl_iffs;
  if (iff == nullptr) {
    kern_log(LOG_ERR, "ERROR : No address family for ifl_index  %d \n", static_cast<int>(ifl->ifl_index));
    return ENOENT;
  }
  const struct rtb *rtb = rt_table_get(iff->iff_af, iff->iff_rtb_id);
  if (rtb == nullptr) {
    kern_log(LOG_ERR, "ERROR : No RTB for ifl_index  %d \n", static_cast<int>(ifl->ifl_index));
    return ENOENT;
  }
  const ifl_t *local = ifl_find(&ifd_local, rtb->rtb_id);
  if (local == nullptr) {
    kern_log(LOG_ERR, "ERROR : No local IFL \n");
    return ENOENT;
  }
  uint16_t flood_index = 0;
  if (kind == 2) {
    struct vpls_flood_instance fi = {};
    if (vpls_ifl_flood_instance(ifl, &fi) == 0) flood_index = fi.vfi_flood_index;
  } else {
    kern_log(LOG_ERR, "ERROR : invalid flood type %d \n", kind);
  }
  ether_flood_key(key, local->ifl_index, flood_index, bd);
  return 0;
}

int dhcpl2_prepare_flood_request(struct mbuf *m, ifl_t *ifl) {
  const uint16_t bd = ether_flood_bd_index(m);
  struct m_tag *t = m_tag_locate(m, 0, RAW_IF_TAG_FLOOD, nullptr);
  if (t == nullptr || t->mt_len < 4) {
    kern_log(LOG_ERR, "ERROR : Prep Flood Req Flood Tag is NULL \n");
    return EOPNOTSUPP;
  }
  const auto *req = reinterpret_cast<const uint8_t *>(t + 1);
  const uint16_t kind = unaligned::rd16(req), type = unaligned::rd16(req + 2);
  uint32_t id = 0;
  switch (kind) {
    case ETHER_FLOOD_KIND_ID:
      if (!ether_flood_product_ok() || type != ETHER_FLOOD_TYPE_CFM || t->mt_len < 7) return EOPNOTSUPP;
      id = ((uint32_t{req[4]} << 16) | (uint32_t{req[5]} << 8) | req[6]) >> 5;
      break;
    case 2: case 3: case 4:
      break;
    default:
      kern_log(LOG_ERR, "ERROR : invalid flood dtype %d \n", kind);
      return EOPNOTSUPP;
  }
  m_tag_delete(m, t);
  m->m_flags |= M_FLOOD_KEY;
  uint8_t key[ETHER_FLOOD_KEY_LEN];
  const int error = kind == ETHER_FLOOD_KIND_ID ? dhcpl2_build_flood_key(ifl, bd, id, key)
                                                : dhcpl2_build_default_flood_key(ifl, kind, bd, key);
  if (error != 0) return error;
  if (ether_flood_attach_key(m, key) != 0) {
    kern_log(LOG_ERR, "ERROR : Cannot get Flood Tag \n");
    return ENOBUFS;
  }
  return 0;
}

int dhcpl2_proto_output(struct mbuf *m, struct socket *) {
  if (m == nullptr) return ENOBUFS;
  dhcpl2_stats.dhcpl2_tx_pkt_total++;
  ifl_t *ifl = ifl_lookup_index(RAW_IF_OUT_IFL(m));
  if (ifl == nullptr) {
    m_freem(m);
    dhcpl2_stats.dhcpl2_tx_pkt_drop++;
    return ENOENT;
  }
  m->m_flags |= M_LINKCTL;
  if (dhcpl2_needs_flooding(m)) {
    if (int error = dhcpl2_prepare_flood_request(m, ifl); error != 0) {
      dhcpl2_stats.dhcpl2_pkt_flood_drop++;
      m_freem(m);
      return error;
    }
    dhcpl2_stats.dhcpl2_pkt_flood_sent++;
  }
  ifd_t *ifd = ifl->ifl_dev;
  if (ifd == nullptr || ifd->ifd_ops.output == nullptr) {
    m_freem(m);
    dhcpl2_stats.dhcpl2_tx_pkt_drop++;
    return ENETDOWN;
  }
  const uint32_t len = static_cast<uint32_t>(m->m_pkthdr.len);
  const int error = ifd->ifd_ops.output(ifd, m);
  // A send on a unit without a statistics block is still a send.
  if (error == 0) {
    dhcpl2_stats.dhcpl2_tx_pkt_sent++;
    ifl_count_output(ifl, len, 1);
  } else {
    dhcpl2_stats.dhcpl2_tx_pkt_drop++;
  }
  return error;
}
