// The configuration TLVs of forwarding-engine devices and units: the two
// common parsers the drivers hand their configuration blocks to (raw TLV
// blocks, and the option items of decoded routing-socket messages whose
// raw block travels in a carrier item), the common unit configuration step
// of the drivers, and the handlers of the unit TLVs that point changes use
// too: circuit status of cross-connect units, redundancy and switchover,
// storm control and shared uplinks.
//
// A raw block is read only within its length: a TLV whose header does not
// fit, whose length is below its header or below what its handler reads
// ends the walk as a zero-length one does, and one longer than the rest of
// the block as a giant one; neither is an error.

#include "netpfe/if_pfe_tlv.h"

#include <cstddef>
#include <initializer_list>

#include "idl/rts_idl.h"
#include "net/if_fr.h"
#include "net/if_link_tlv_calls.h"
#include "net/if_lt.h"
#include "net/if_llc2.h"
#include "net/if_pic.h"
#include "net/if_pointchange.h"
#include "net/if_pred.h"
#include "net/if_unit.h"
#include "netpfe/if_pfe.h"
#include "netpfe/pic_attrib.h"
#include "netpfe/if_pfe_media.h"
#include "netpfe/if_pfe_msg_calls.h"
#include "netpfe/if_pfe_qcount.h"
#include "netpfe/pfe_platform.h"
#include "netpfe/pfestat.h"
#include "platform/qrv_syscaps.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

constexpr uint32_t kTlvHdr = 4;
constexpr uint16_t kPortAggEther = 29;
constexpr uint16_t kPortDemux = 107;
constexpr uint8_t kIflMultilinkFr = 2;
constexpr uint8_t kIflMultilinkPpp = 4;
constexpr uint32_t kRedundancyLen = 72;  // header and name, unit and configured status
constexpr uint32_t kRedundancyKey = 68;
constexpr uint32_t kSwitchoverLen = 8;
// A handler's answer that its TLV is too short to read: the walk ends as
// at a zero-length TLV.
constexpr int kShortTlv = -1;

uint16_t ld16(const uint8_t *p) {
  uint16_t v;
  memcpy(&v, p, sizeof v);
  return v;
}
uint32_t ld32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

bool replicated_backup() { return qrv_cap_p->replica != 0; }
bool traced(const ifd_t *ifd) { return if_pfe_ifd_trace(ifd) != 0; }
const char *name_of(const ifl_t *ifl) { return ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "NONE"; }
unsigned unit_of(const ifl_t *ifl) { return ifl->ifl_subunit; }

// Walks a raw block: fn(tlv, length) for each TLV; a non-zero result other
// than kShortTlv ends the walk and is returned.
template <typename Zero, typename Giant, typename Fn>
int walk_raw(const uint8_t *p, uint32_t remain, Zero zero, Giant giant, Fn fn) {
  if (p == nullptr) return 0;
  while (remain > 0) {
    const uint32_t len = remain >= kTlvHdr ? ld16(p + 2) : 0;
    if (len < kTlvHdr) {
      zero();
      return 0;
    }
    if (len > remain) {
      giant(len, remain);
      return 0;
    }
    const int r = fn(p, len);
    if (r == kShortTlv) {
      zero();
      return 0;
    }
    if (r != 0) return r;
    const uint32_t step = (len + 3) & ~3u;
    if (step >= remain) break;
    p += step;
    remain -= step;
  }
  return 0;
}

// The items of a decoded message and the raw block its carrier item holds.
struct decoded {
  const struct rts_hdr *hdr = nullptr;
  const uint8_t *raw = nullptr;
  uint32_t rawlen = 0;
};

decoded resolve(const struct ifd_devinfo_buf *desc) {
  decoded d;
  if (desc->idb_kind == IFINFO_TLVS) {
    d.raw = static_cast<const uint8_t *>(desc->idb_data);
    d.rawlen = desc->idb_len;
    return d;
  }
  d.hdr = static_cast<const struct rts_hdr *>(desc->idb_data);
  if (d.hdr == nullptr) return d;
  for (uint32_t i = 0; i < d.hdr->info_count; i++) {
    const struct rts_msg_info *it = d.hdr->info[i];
    if (it != nullptr && it->type == IFINFO_TYPE_GENERIC) {
      d.raw = it->u.iftlv_generic.data;
      d.rawlen = it->u.iftlv_generic.data_len;
      break;
    }
  }
  return d;
}

// ---- devices ----

void ifd_red_item(ifd_t *ifd, const struct if_opcode &o) {
  for (uint32_t i = 0; o.ops != nullptr && i < o.ops_count; i++) {
    const struct iftlv_opcode &op = o.ops[i];
    if (uint8_t *f = pfe_option_field(&ifd->ifd_pfe->opts, op.opcode))
      *f = static_cast<uint8_t>(op.value);
    else if (op.opcode != 9 && op.opcode != 10)
      kern_log(LOG_WARNING, "if_pfe: Unknown RED TLV opcode %u (%s)\n", op.opcode, ifd->ifd_name);
  }
}

void ifd_bucket_item(ifd_t *ifd, const struct if_opcode &o) {
  for (uint32_t i = 0; o.ops != nullptr && i < o.ops_count; i++) {
    const struct iftlv_opcode &op = o.ops[i];
    if (op.opcode <= 5)
      ifd->ifd_pfe->opts.bucket[op.opcode] = op.value;
    else
      kern_log(LOG_WARNING, "if_pfe: Unknown Bucket TLV opcode %u (%s)\n", op.opcode, ifd->ifd_name);
  }
}

void ifd_if_item(ifd_t *ifd, const struct if_opcode &o) {
  for (uint32_t i = 0; o.ops != nullptr && i < o.ops_count; i++) {
    const struct iftlv_opcode &op = o.ops[i];
    if (op.opcode == 0)
      if_pfe_ifd_remove(ifd, 1);
    else if (op.opcode == 1)
      ifd->ifd_pfe->opts.trace_flags = op.value;
    else
      kern_log(LOG_WARNING, "if_pfe: Unknown IF TLV opcode %u (%s)\n", op.opcode, ifd->ifd_name);
  }
}

static_assert(sizeof(struct if_pfe_options) == sizeof(struct if_pfe_ctx_options));

// One option item of a device message: its result, and whether it marks
// the device changed.
int ifd_item(ifd_t *ifd, const struct rts_msg_info *it, bool *changed) {
  if (it->type == IFINFO_TYPE_GENERIC) return 0;  // its raw block was walked first
  const uint32_t type = it->type & IFINFO_TYPE_MASK;
  switch (type) {
    case 1:
      ifd_red_item(ifd, it->u.if_opcode);
      return 0;
    case 2:
      *changed = true;
      ifd_bucket_item(ifd, it->u.if_opcode);
      return 0;
    case 3:
      ifd_if_item(ifd, it->u.if_opcode);
      return 0;
    case 4:
      memcpy(&ifd->ifd_pfe->opts, &it->u.if_pfe_options, sizeof(struct if_pfe_ctx_options));
      return 0;
    case IF_IDX_INFO_TYPE:
      return 0;
    case 237:
      if (auto *sul = static_cast<struct sul_ifd_rec *>(ifd->ifd_sul)) {
        if (it->u.if_pfe_sul_info.owner != 0)
          sul->sr_flags |= 1;
        else
          sul->sr_flags &= ~1u;
        sul->sr_value = it->u.if_pfe_sul_info.sul_f2;
      }
      return 0;
    default:
      *changed = true;
      return if_pfe_driver_ifdconfig_tlv(type, ifd, nullptr, it);
  }
}

// ---- units ----

int accept_source_mac(ifd_t *ifd, ifl_t *ifl, const uint8_t *value) {
  uint32_t v = ld32(value);
  const uint16_t pic_type = ifd->ifd_pic != nullptr ? ifd->ifd_pic->pic_id : 0;
  if (attrib_pic_accept_src_mac_configurable(pic_type)) {
    // The setting belongs to the Ethernet media module, loaded apart.
    const struct if_pfe_ether_apis *ether = if_pfe_drv_ether_get_apis();
    if (ether == nullptr || ether->ifl_accept_source_mac == nullptr) {
      kern_log(LOG_ERR, "%s: Ethernet(%s) driver APIs missing!\n", "if_pfe_iflconfig_tlv", ifd->ifd_name);
      return ENODEV;
    }
    return ether->ifl_accept_source_mac(ifd, ifl, &v);
  }
  if (v != 0) kern_log(LOG_WARNING, "%s: accept-source-mac not configurable on this interface\n", ifd->ifd_name);
  return 0;
}

int demux_options(ifd_t *ifd, ifl_t *ifl, const void *options) {
  if (ifd->ifd_porttype == kPortDemux) return if_pfe_demux_options_proc(ifd, ifl, options);
  kern_log(LOG_WARNING, "%s.%u: underlying interface configurable only on a demux ifl\n", ifd->ifd_name,
           unit_of(ifl));
  return 0;
}

bool services_device(const ifd_t *ifd) {
  return strncmp(ifd->ifd_name, "sp", 2) == 0 || strncmp(ifd->ifd_name, "rsp", 3) == 0;
}

// One TLV of a unit's raw block.
int ifl_tlv(ifd_t *ifd, ifl_t *ifl, const uint8_t *t, uint32_t len) {
  struct if_pfe_ifl_context *ctx = ifl->ifl_pfe;
  const uint16_t type = ld16(t);
  const uint8_t *v = t + kTlvHdr;
  const uint32_t vlen = len - kTlvHdr;
  switch (type) {
    case 1: {
      if (vlen < 4) return kShortTlv;
      const uint16_t opcode = ld16(v), value = ld16(v + 2);
      if (uint16_t *f = pfe_l_option_field(ctx, opcode)) {
        if (*f != value) *f = value;
      } else if (traced(ifd)) {
        kern_log(LOG_DEBUG, "if_pfe: unknown ifl opcode %d", opcode);
      }
      return 0;
    }
    case 4:
      if (vlen != sizeof ctx->opts) {
        kern_log(LOG_WARNING, "if_pfe: (%s.%u): tlv type %d: invalid len %d, expected %zu\n", ifd->ifd_name,
                 unit_of(ifl), type, static_cast<int>(vlen), sizeof ctx->opts);
        return 0;
      }
      memcpy(ctx->opts, v, sizeof ctx->opts);
      return 0;
    case 82: case 104: case 168: case 189: case 197: case 198:
      return 0;
    case 105:
      if (vlen < 4) return kShortTlv;
      return accept_source_mac(ifd, ifl, v);
    case 139: {
      const struct if_pfe_dl_apis *dl = if_pfe_drv_dl_get_apis();
      if (dl == nullptr || dl->ifl_dialer_tlv == nullptr) {
        kern_log(LOG_CRIT, "%s: Dialer(%s) driver APIs missing!\n", "if_pfe_iflconfig_tlv", ifd->ifd_name);
        return 0;
      }
      return dl->ifl_dialer_tlv(ifd, ifl, t);
    }
    case 167:
      return if_pfe_ifl_redundancy_info_tlv(ifl, t);
    case 175:
      return if_pfe_ifl_switchover_status_tlv(ifl, t);
    case 180:
      if (len != 8) {
        kern_log(LOG_WARNING, "if_pfe: (%s.%u): tlv type %d: invalid len", ifd->ifd_name, unit_of(ifl), type);
        return EINVAL;
      }
      if (services_device(ifd))
        ifl->ifl_svc_options = ld32(v);
      else
        kern_log(LOG_WARNING, "%s.%u: services options configurable only on a services ifl\n", ifd->ifd_name,
                 unit_of(ifl));
      return 0;
    case 210:
      // The raw value carries the underlying device's name after the sets.
      if (ifd->ifd_porttype == kPortDemux) return if_pfe_demux_options_raw(ifd, ifl, v, vlen);
      return demux_options(ifd, ifl, v);
    default:
      // A backup that replays the master's requests tolerates types newer
      // than itself.
      return replicated_backup() ? 0 : EOPNOTSUPP;
  }
}

// One option item of a unit message; *taken tells whether its result
// counts.
int ifl_item(ifd_t *ifd, ifl_t *ifl, uint32_t index, const struct rts_msg_info *it, bool *taken) {
  *taken = true;
  switch (it->type & IFINFO_TYPE_MASK) {
    case 132: case 133: case 134:
      *taken = false;
      if (ifl->ifl_pppoe_ops != nullptr && ifl->ifl_pppoe_ops->ifl_item != nullptr)
        (void)ifl->ifl_pppoe_ops->ifl_item(ifd, ifl, index, it);
      else
        kern_log(LOG_CRIT, "%s: PPPoE (%s.%u) ifl vectors missing!\n", "if_pfe_iflconfig_tlv", ifd->ifd_name,
                 unit_of(ifl));
      return 0;
    case 143:
      return uppp_handle_chap_options(ifl, &it->u.if_ppp_chap_options_msg);
    case 145:
      if (ifd->ifd_porttype == 6 || ifd->ifd_porttype == 7)
        return if_llc2_ifl_options_update(ifd, ifl, it->u.if_llc2_options);
      *taken = false;
      kern_log(LOG_WARNING, "%s.%u: llc2 options configurable only on an ethernet ifl\n", ifd->ifd_name,
               unit_of(ifl));
      return 0;
    case 185:
      return uppp_ifl_ppp_options_tlv(ifl, &it->u.if_ppp_options);
    case 210:
      return demux_options(ifd, ifl, it->u.if_pfe_demux_options);
    case 217: {
      const struct ifl_st_ctl_struct &s = it->u.ifl_st_ctl_struct;
      const uint8_t levels[3] = {s.bcast_level, s.unknown_unicast_level, s.flags};
      return if_pfe_st_ctl_update(ifl, levels);
    }
    case 239: case 240: case 241:
      return if_pfe_sul_iflconfig_tlv(ifl, ifd, it);
    default:
      *taken = false;
      return 0;
  }
}

}  // namespace

int if_pfe_ifl_qstats_alloc(struct if_pfe_ifl_context *ctx, uint16_t q, uint16_t i) {
  auto *set = static_cast<struct if_pfe_ifl_qstats *>(
      malloc(sizeof(struct if_pfe_ifl_qstats), M_IFLOGICAL, M_WAITOK | M_ZERO));
  if (set == nullptr) return ENOMEM;
  auto block = [](uint16_t n) {
    const size_t size = sizeof(struct if_pfe_q_counter_block) + size_t{n} * sizeof(struct if_pfe_q_counter_vars);
    auto *b = static_cast<struct if_pfe_q_counter_block *>(malloc(size, M_IFL_QSTAT, M_WAITOK | M_ZERO));
    if (b != nullptr) b->qb_count = n;
    return b;
  };
  bool ok = (set->egress = block(q)) != nullptr && (set->egress_saved = block(q)) != nullptr;
  if (ok && i != 0) ok = (set->ingress = block(i)) != nullptr && (set->ingress_saved = block(i)) != nullptr;
  ctx->qstats = set;
  if (!ok) {
    if_pfe_ifl_qstats_free(ctx);
    return ENOMEM;
  }
  return 0;
}

void if_pfe_ifl_qstats_free(struct if_pfe_ifl_context *ctx) {
  struct if_pfe_ifl_qstats *set = ctx->qstats;
  if (set == nullptr) return;
  for (struct if_pfe_q_counter_block *b :
       {set->egress, set->egress_saved, set->ingress, set->ingress_saved, set->residual})
    if (b != nullptr) free(b, M_IFL_QSTAT);
  free(set, M_IFLOGICAL);
  ctx->qstats = nullptr;
}

namespace {

// ---- shared uplinks ----

// The DLCI of a frame-relay unit, from its link address.
uint32_t unit_dlci(const ifl_t *ifl) {
  uint32_t dlci = 0;
  if (ifl->ifl_addr != nullptr) memcpy(&dlci, reinterpret_cast<const uint8_t *>(ifl->ifl_addr) + 12, sizeof dlci);
  return dlci;
}

bool frame_relay_encap(const ifl_t *ifl) { return ifl->ifl_encap == 10 || ifl->ifl_encap == 11; }

void set_dlci_active(ifl_t *ifl, bool active) {
  const uint8_t a = active ? 1 : 0;
  fr_set_dlci_flag(&a, ifl);
}

// Withdraws the unit's transmit token: 0 or the delete's error.
int sul_token_delete(ifd_t *ifd, ifl_t *ifl, const struct if_pfe_sul_apis *sul) {
  const int r = sul->tt_delete(ifl);
  if (r != 0)
    kern_log(LOG_ERR, "%s.%d not able to send tunnel token add after receiving tx token (%d)\n", ifd->ifd_name,
             static_cast<int>(unit_of(ifl)), r);
  return r;
}

int sul_tx_token(ifd_t *ifd, ifl_t *ifl, struct sul_ifl_state *st, const struct if_pfe_sul_tunnel_token &tok,
                 uint32_t *change) {
  const struct if_pfe_sul_apis *sul = if_pfe_drv_sul_get_apis();
  if (sul == nullptr) {
    kern_log(LOG_ERR, "%s.%d can't find shared uplink vectors\n", ifd->ifd_name, static_cast<int>(unit_of(ifl)));
    return ENODEV;
  }
  const bool same = st->ss_tx_hi == tok.tx_token16 && st->ss_tx_lo == tok.tx_token32;
  if (tok.tx_valid != 0 && !(st->ss_token_valid && same)) {
    if (st->ss_token_valid)
      if (int r = sul_token_delete(ifd, ifl, sul); r != 0) return r;
    st->ss_tx_hi = tok.tx_token16;
    st->ss_tx_lo = tok.tx_token32;
    st->ss_token_valid = 1;
    (void)sul->tt_add(ifl);
    *change |= 0x10;
  } else if (tok.tx_valid == 0 && st->ss_token_valid) {
    if (int r = sul_token_delete(ifd, ifl, sul); r != 0) return r;
    st->ss_token_valid = 0;
    st->ss_tx_hi = 0;
    st->ss_tx_lo = 0;
    if (sul_is_ifd_owner(ifd)) {
      ifl->ifl_status |= 0x2;
      fr_keepalive_spvc_status(ifl, unit_dlci(ifl), 0);
    } else {
      ifl->ifl_status |= 0x8;
    }
    set_dlci_active(ifl, false);
    *change |= 0x10;
  }
  if (traced(ifd))
    kern_log(LOG_DEBUG, "%s: %s.%d, tunnel token tx: valid=%d, %u.%u  rx: %u.%u\n", "if_pfe_sul_iflconfig_tlv",
             ifd->ifd_name, static_cast<int>(unit_of(ifl)), st->ss_token_valid, st->ss_tx_hi, st->ss_tx_lo,
             st->ss_rx_hi, st->ss_rx_lo);
  return 0;
}

int sul_ifl_status(ifd_t *ifd, ifl_t *ifl, const struct sul_ifl_state *st, uint32_t status, uint32_t *change) {
  if (sul_is_ifl_owner(ifl)) {
    kern_log(LOG_WARNING, "%s: %s.%d rx shared uplink ifl status on owner\n", "if_pfe_sul_iflconfig_tlv",
             ifd->ifd_name, static_cast<int>(unit_of(ifl)));
    return EINVAL;
  }
  constexpr uint32_t kStatusBits = 0x2 | 0x4 | 0x8;
  const bool down = (status & kStatusBits) != 0 || !st->ss_token_valid;
  const uint32_t old = ifl->ifl_status;
  ifl->ifl_status = (old & ~kStatusBits) | (status & kStatusBits) | (down ? 0x2 : 0);
  if (ifl->ifl_status != old) *change |= 0x1;
  const bool was_down = old & 0x2, is_down = ifl->ifl_status & 0x2;
  if (was_down != is_down) {
    if (!frame_relay_encap(ifl)) {
      kern_log(LOG_ERR, "%s.%d shared uplink ifl status rx with unsupported link encap (%u)\n", ifd->ifd_name,
               static_cast<int>(unit_of(ifl)), ifl->ifl_encap);
      return EOPNOTSUPP;
    }
    fr_keepalive_spvc_status(ifl, unit_dlci(ifl), is_down ? 0 : 1);
    const bool ifd_usable = (ifd->ifd_status & 0xb) == 0 || (ifd->ifd_flags & 1);
    set_dlci_active(ifl, (ifl->ifl_status & 0x6) == 0 && ifd_usable);
  }
  if (traced(ifd))
    kern_log(LOG_DEBUG, "%s: %s.%d, status flags %08x, old ifl flags %08x flags %08x, change %08x\n",
             "if_pfe_sul_iflconfig_tlv", ifd->ifd_name, static_cast<int>(unit_of(ifl)), status, old, ifl->ifl_status,
             *change);
  return 0;
}

int sul_vc_status(ifd_t *ifd, ifl_t *ifl, uint16_t flags) {
  if (sul_is_ifd_owner(ifd)) {
    kern_log(LOG_WARNING, "%s: %s.%d rx shared uplink ifl vc status on device owner\n", "if_pfe_sul_iflconfig_tlv",
             ifd->ifd_name, static_cast<int>(unit_of(ifl)));
    return EINVAL;
  }
  if (!frame_relay_encap(ifl)) {
    kern_log(LOG_ERR, "%s.%d shared uplink ifl vc status rx with unsupported link encap (%u)\n", ifd->ifd_name,
             static_cast<int>(unit_of(ifl)), ifl->ifl_encap);
    return EOPNOTSUPP;
  }
  const bool active = flags & 0x2;
  set_dlci_active(ifl, active);
  if (traced(ifd))
    kern_log(LOG_DEBUG, "%s: %s.%d, vc flag %08x, flags %08x status=%d\n", "if_pfe_sul_iflconfig_tlv",
             ifd->ifd_name, static_cast<int>(unit_of(ifl)), flags, ifl->ifl_status, active ? 1 : 0);
  return 0;
}

// ---- cross-connect circuit status ----

enum class ccc_layer : uint8_t { ether, atm, ppp, fr, uppp, lt, tdm };
struct ccc_row {
  ccc_layer layer;
  uint8_t links[12];
  uint8_t nlinks;
};
// The link layer that takes a circuit status, by the device's link type.
constexpr ccc_row kCccRows[] = {
    {ccc_layer::ether, {1, 16, 30, 32, 35, 36, 37, 41, 42, 43, 52, 68}, 12},
    {ccc_layer::atm, {8, 22, 33, 46}, 4},
    {ccc_layer::ppp, {9, 15, 47}, 3},
    {ccc_layer::fr, {10, 28, 48, 49, 50, 66, 67}, 7},
    {ccc_layer::uppp, {27, 29}, 2},
    {ccc_layer::lt, {44}, 1},
    {ccc_layer::tdm, {73, 74}, 2},
};
constexpr uint8_t kLtCccEncaps[] = {13, 36, 71, 27, 39, 49, 50};

const ccc_row *ccc_row_of(uint8_t link) {
  for (const ccc_row &r : kCccRows)
    for (uint8_t i = 0; i < r.nlinks; i++)
      if (r.links[i] == link) return &r;
  return nullptr;
}

int ccc_status(const ccc_row &row, ifd_t *ifd, ifl_t *ifl, uint32_t status) {
  switch (row.layer) {
    case ccc_layer::ether:
      return ether_ifl_is_ccc_tcc_vpls(ifl) ? ether_ifl_ccc_status_change(ifd, ifl, status) : EOPNOTSUPP;
    case ccc_layer::atm:
      return atm_ifl_is_ccc_tcc_vpls(ifl) ? atm_ifl_ccc_status_change(ifd, ifl, status) : EOPNOTSUPP;
    case ccc_layer::ppp:
      return ccc_ppp_ifl_is_ccc(ifl) ? ccc_ppp_ifl_ccc_status_change(ifd, ifl, status) : EOPNOTSUPP;
    case ccc_layer::fr:
      return fr_ifl_is_ccc_tcc(ifl) ? fr_ifl_ccc_status_change(ifl, status) : EOPNOTSUPP;
    case ccc_layer::uppp:
      return uppp_ifl_is_tcc(ifl) ? uppp_ifl_ccc_status_change(ifd, ifl, status) : EOPNOTSUPP;
    case ccc_layer::lt:
      for (uint8_t e : kLtCccEncaps)
        if (ifl->ifl_encap == e) return lt_ifl_ccc_status_change(ifl, status);
      return EOPNOTSUPP;
    case ccc_layer::tdm: {
      if (!tdm_ifl_is_ccc(ifl)) return EOPNOTSUPP;
      uint32_t change = 0;
      const int r = tdm_ifl_ccc_status_change(ifd, ifl, status, &change);
      if (change != 0) ifl_change(ifl, change);
      return r;
    }
  }
  return EOPNOTSUPP;
}

struct ifl_redundancy *redundancy_of(ifl_t *ifl) {
  return ifl != nullptr ? static_cast<struct ifl_redundancy *>(ifl->ifl_redundancy) : nullptr;
}
// The redundancy record's fields as this code names them: the partner's
// name and unit and the configured status make the key the daemons send;
// the working status is the record's state (2 standby, not working); the
// switchover status its first further word.
static_assert(offsetof(struct ifl_redundancy, ifr_working_status) == 64);
static_assert(offsetof(struct ifl_redundancy, ifr_state) == kRedundancyKey);
uint32_t &configured_status(struct ifl_redundancy *st) { return st->ifr_working_status; }
uint32_t &working_status(struct ifl_redundancy *st) { return st->ifr_state; }
uint32_t &switchover_status(struct ifl_redundancy *st) { return st->ifr_words[0]; }

void log_bad_len(const char *fn, const ifl_t *ifl, uint16_t type, uint32_t len, size_t expected) {
  kern_log(LOG_WARNING,
           "%s: Invalid TLV - ifd_name %s, ifl_subunit %d, tlv_type %d, tlv_len %d, expected TLV length %zu\n", fn,
           name_of(ifl), static_cast<int>(unit_of(ifl)), type, static_cast<int>(len), expected);
}

}  // namespace

extern "C" {

// ---- the option fields ----

uint8_t *pfe_option_field(struct if_pfe_ctx_options *opts, int n) {
  if (opts == nullptr || n < 0 || n >= static_cast<int>(sizeof opts->red_opts)) return nullptr;
  return &opts->red_opts[n];
}

uint16_t *pfe_l_option_field(struct if_pfe_ifl_context *ctx, int opcode) {
  if (ctx == nullptr) return nullptr;
  if (opcode == 8) return &ctx->opts[0];
  if (opcode >= 11 && opcode <= 18) return &ctx->opts[opcode - 10];
  return nullptr;
}

void if_pfe_ifd_clear_cos(ifd_t *ifd, void *) {
  if (ifd == nullptr || ifd->ifd_pfe == nullptr) return;
  memset(ifd->ifd_pfe->opts.red_opts, 0, sizeof ifd->ifd_pfe->opts.red_opts);
}

// ---- the parsers ----

int if_pfe_ifdconfig_tlv(ifd_t *ifd, struct ifd_devinfo_buf *desc) {
  if (ifd == nullptr || ifd->ifd_pfe == nullptr || desc == nullptr) return EINVAL;
  if (desc->idb_kind != IFINFO_TLVS && desc->idb_kind != IF_PFE_IFI_IFD_MSG) return EINVAL;
  const decoded d = resolve(desc);
  bool changed = false;
  int err = walk_raw(
      d.raw, d.rawlen, [&] { kern_log(LOG_WARNING, "if_pfe: Zero length TLV (%s)\n", ifd->ifd_name); },
      [&](uint32_t len, uint32_t remain) {
        kern_log(LOG_WARNING, "if_pfe: Giant length TLV (%s): tlv_len %u length %u\n", ifd->ifd_name, len, remain);
      },
      [&](const uint8_t *t, uint32_t) {
        const uint16_t type = ld16(t);
        if (type == IF_IDX_INFO_TYPE) return 0;
        changed = true;
        return if_pfe_driver_ifdconfig_tlv(type, ifd, t, nullptr);
      });
  for (uint32_t i = 0; d.hdr != nullptr && i < d.hdr->info_count; i++) {
    const struct rts_msg_info *it = d.hdr->info[i];
    if (it == nullptr) continue;
    if (int r = ifd_item(ifd, it, &changed); r != 0) err = r;
    if (err != 0) return err;
  }
  if (err == 0 && changed) ifd->ifd_status |= IFDS_TLV_CONFIGURED;
  return err;
}

int if_pfe_ifdconfig_req_tlv(ifd_t *ifd, struct ifdconfig_req *req, bool *carried) {
  *carried = false;
  if (req == nullptr) return 0;
  struct ifd_devinfo_buf items = {req->idr_msg, 4, IF_PFE_IFI_IFD_MSG};
  struct ifd_devinfo_buf *desc = nullptr;
  if (req->idr_msg != nullptr && reinterpret_cast<const struct rts_hdr *>(req->idr_msg)->info_count != 0)
    desc = &items;
  else if (req->idr_info != nullptr)
    desc = req->idr_info;
  if (desc == nullptr) return 0;
  *carried = true;
  return if_pfe_ifdconfig_tlv(ifd, desc);
}

int if_pfe_iflconfig_tlv(ifd_t *ifd, ifl_t *ifl, struct ifd_devinfo_buf *desc) {
  if (ifd == nullptr || ifl == nullptr) return EINVAL;
  if (ifl->ifl_pfe == nullptr)
    if (int e = if_pfe_ifl_add(ifl); e != 0) return e;
  if (desc == nullptr) return EINVAL;
  if (desc->idb_kind != IFINFO_TLVS && desc->idb_kind != IF_PFE_IFI_IFL_MSG) {
    if (traced(ifd)) kern_log(LOG_DEBUG, "ifl-tlv: bad ifi type");
    return EINVAL;
  }
  const decoded d = resolve(desc);
  int err = walk_raw(
      d.raw, d.rawlen,
      [&] { kern_log(LOG_WARNING, "if_pfe: Zero length TLV (%s.%u)\n", ifd->ifd_name, unit_of(ifl)); },
      [&](uint32_t len, uint32_t remain) {
        kern_log(LOG_WARNING, "if_pfe: Giant length TLV (%s.%u): tlv_len %u length %u\n", ifd->ifd_name,
                 unit_of(ifl), len, remain);
      },
      [&](const uint8_t *t, uint32_t len) { return ifl_tlv(ifd, ifl, t, len); });
  if (err != 0 || d.hdr == nullptr) return err;
  // The items do not stop at an error: the last handler's result stands.
  for (uint32_t i = 0; i < d.hdr->info_count; i++) {
    const struct rts_msg_info *it = d.hdr->info[i];
    if (it == nullptr) continue;
    bool taken = false;
    const int r = ifl_item(ifd, ifl, i, it, &taken);
    if (taken) err = r;
  }
  return err;
}

int if_pfe_iflconfig_change(ifl_t *ifl, int, struct iflconfig_req *req) {
  if (ifl == nullptr) return EINVAL;
  ifd_t *l2 = ifl_get_l2ifd(ifl);
  if (l2 != nullptr && if_pfe_ifl_generic_q_stats_needed(l2, ifl)) {
    const struct if_pfe_ifd_context *dc = l2->ifd_pfe;
    const uint16_t q = dc != nullptr ? dc->queues : 0;
    const bool ingress = (dc != nullptr && (dc->qflags & IF_PFE_QF_INGRESS)) || l2->ifd_porttype == kPortAggEther;
    const uint16_t in = ingress ? q : 0;
    if (ifl->ifl_pfe == nullptr)
      if (int e = if_pfe_ifl_add(ifl); e != 0) return e;
    if (ifl->ifl_pfe->qstats == nullptr)
      if (int e = if_pfe_ifl_qstats_alloc(ifl->ifl_pfe, q, in); e != 0) return e;
    // The statistics reply holds the word and each block with its TLV
    // head: 480 x (Q + I) + 32 bytes, and 24 more with ingress blocks; the
    // usual 48 is 8 short of that when the unit has ingress queues.
    ifl->ifl_pfe->tlv_stat_size = 480u * (q + in) + (in != 0 ? 56u : 48u);
  }
  return if_pfe_iflconfig_req_tlv(ifl, req);
}

int if_pfe_iflconfig_req_tlv(ifl_t *ifl, struct iflconfig_req *req) {
  if (req == nullptr) return 0;
  const auto *msg = reinterpret_cast<const struct rts_hdr *>(req->ilr_msg);
  if (msg != nullptr && msg->info_count > 0) {
    struct ifd_devinfo_buf desc = {const_cast<struct rts_hdr *>(msg), 4, IF_PFE_IFI_IFL_MSG};
    return if_pfe_iflconfig_tlv(ifl->ifl_dev, ifl, &desc);
  }
  if (req->ilr_info != nullptr && req->ilr_info->idb_kind == IFINFO_TLVS)
    return if_pfe_iflconfig_tlv(ifl->ifl_dev, ifl, req->ilr_info);
  return 0;
}

// ---- storm control ----

int if_pfe_st_ctl_update(ifl_t *ifl, const uint8_t levels[3]) {
  if (ifl == nullptr || ifl->ifl_dev == nullptr) return EOPNOTSUPP;
  const ifd_t *ifd = ifl->ifl_dev;
  if (ifd->ifd_porttype == kPortDemux) return EOPNOTSUPP;
  if (ifl->ifl_encap != 14 && ifl->ifl_encap != 15 && ifl->ifl_encap != 16) return EOPNOTSUPP;
  if (!if_pfe_platform_supports_storm_control()) return EOPNOTSUPP;
  struct ifl_storm_ctl *sc =
      ifd->ifd_porttype == kPortAggEther ? ifl->ifl_pfe_attr.ipl_agg_storm : ifl->ifl_pfe_attr.ipl_storm;
  if (sc == nullptr) return EOPNOTSUPP;
  const bool differs =
      sc->sc_bcast_level != levels[0] || sc->sc_unk_uni_level != levels[1] || sc->sc_flags != levels[2];
  sc->sc_bcast_level = levels[0];
  sc->sc_unk_uni_level = levels[1];
  sc->sc_flags = levels[2];
  if (differs) ifl_change(ifl, 0x1000);
  return 0;
}

// ---- single TLVs ----

int if_pfe_ifl_ccc_tcc_info_tlv(ifd_t *ifd, ifl_t *ifl, const uint8_t *tlv) {
  static const char kFn[] = "if_pfe_ifl_ccc_tcc_info_tlv";
  const uint16_t type = ld16(tlv), len = ld16(tlv + 2);
  if (type != 82) {
    kern_log(LOG_WARNING, "%s: IFL %s.%u: Invalid TLV type - Actual %d, Expected %d\n", kFn, ifd->ifd_name,
             unit_of(ifl), type, 82);
    return EINVAL;
  }
  if (len <= kTlvHdr) {
    kern_log(LOG_WARNING, "%s: IFL %s.%u: Short length TLV - Actual %d, Minimum expected %zu\n", kFn, ifd->ifd_name,
             unit_of(ifl), len, size_t{kTlvHdr});
    return EINVAL;
  }
  const uint8_t *sub = nullptr;
  for (uint32_t i = 0; i < (len - kTlvHdr) / 4u && sub == nullptr; i++)
    if (ld16(tlv + kTlvHdr + 4 * i) == 1) sub = tlv + kTlvHdr + 4 * i;
  if (sub == nullptr) return 0;
  const uint32_t status = ld16(sub + 2);
  const ccc_row *row = ccc_row_of(ifd->ifd_media.ifd_link);
  const int r = row != nullptr ? ccc_status(*row, ifd, ifl, status) : EOPNOTSUPP;
  if (r == EOPNOTSUPP)
    kern_log(LOG_WARNING, "%s: IFL %s.%u: Unexpected TLV - ifd_link %d\n", kFn, ifd->ifd_name, unit_of(ifl),
             ifd->ifd_media.ifd_link);
  return r;
}

int if_pfe_ifl_redundancy_info_tlv(ifl_t *ifl, const uint8_t *tlv) {
  static const char kFn[] = "if_pfe_ifl_redundancy_info_tlv";
  const uint16_t type = ld16(tlv), len = ld16(tlv + 2);
  if (len != kRedundancyLen) {
    log_bad_len(kFn, ifl, type, len, kRedundancyLen);
    return EINVAL;
  }
  if (int e = ifl_alloc_redundancy_state(ifl); e != 0) return e;
  struct ifl_redundancy *st = redundancy_of(ifl);
  if (memcmp(st, tlv + kTlvHdr, kRedundancyKey) == 0) return 0;
  memcpy(st, tlv + kTlvHdr, kRedundancyKey);
  working_status(st) = ifl_redundancy_get_working_status(ifl);
  if (working_status(st) == 1)
    ifl_redundancy_stop_active_wait_timer(ifl);
  else
    ifl_redundancy_start_active_wait_timer(ifl);
  kern_log(LOG_DEBUG, "%s: %s.%u: Redundant IFL %.60s.%u, conf_status %d, working_status %d\n", kFn, name_of(ifl),
           unit_of(ifl), st->ifr_partner, st->ifr_partner_unit, static_cast<int>(configured_status(st)),
           static_cast<int>(working_status(st)));
  if (ifl->ifl_subtype == kIflMultilinkPpp) ifl_change(ifl, 16);
  return 0;
}

int if_pfe_ifl_switchover_status_tlv(ifl_t *ifl, const uint8_t *tlv) {
  static const char kFn[] = "if_pfe_ifl_switchover_status_tlv";
  const uint16_t type = ld16(tlv), len = ld16(tlv + 2);
  if (type != 175) {
    kern_log(LOG_WARNING, "%s: Invalid TLV - ifd_name %s, ifl_subunit %d, tlv_type %d, expected TLV type %d\n", kFn,
             name_of(ifl), static_cast<int>(unit_of(ifl)), type, 175);
    return EINVAL;
  }
  if (len != kSwitchoverLen) {
    log_bad_len(kFn, ifl, type, len, kSwitchoverLen);
    return EINVAL;
  }
  struct ifl_redundancy *st = redundancy_of(ifl);
  if (st == nullptr) {
    kern_log(LOG_WARNING, "%s: IFL redundancy is NOT configured on %s.%u\n", kFn, name_of(ifl), unit_of(ifl));
    return EINVAL;
  }
  const uint32_t s = ld32(tlv + kTlvHdr);
  if (s != 0 && s != switchover_status(st)) {
    switchover_status(st) = s;
    if (ifl->ifl_subtype == kIflMultilinkFr && is_mlfr_lsrha_link(ifl)) {
      mlfr_ifl_handle_switchover_status_update(ifl, s);
    } else if (ifl->ifl_subtype == kIflMultilinkPpp) {
      mlppp_ifl_handle_switchover_status_update(ifl, s);
      ifl_change(ifl, 16);
    }
  }
  struct ifl_redundancy *partner = redundancy_of(ifl_get_redundant_ifl(ifl));
  if (s == 0) {
    if (partner != nullptr && switchover_status(partner) == 1) working_status(st) = 2;
  } else if (s == 1) {
    working_status(st) = 1;
    if (partner != nullptr) working_status(partner) = 2;
  }
  return 0;
}

void if_pfe_ifl_redundancy_active_timeout(void *arg) {
  auto *ifl = static_cast<ifl_t *>(arg);
  if (struct ifl_redundancy *st = redundancy_of(ifl)) st->ifr_wait_timer.callout = nullptr;  // it has run
  if (ifl->ifl_subtype == kIflMultilinkFr && is_mlfr_lsrha_link(ifl))
    mlfr_ifl_handle_switchover_status_update(ifl, 3);
  else if (ifl->ifl_subtype == kIflMultilinkPpp)
    mlppp_ifl_handle_switchover_status_update(ifl, 3);
}

int if_pfe_sul_iflconfig_tlv(ifl_t *ifl, ifd_t *ifd, const struct rts_msg_info *item) {
  static const char kFn[] = "if_pfe_sul_iflconfig_tlv";
  if (ifl == nullptr || ifd == nullptr || item == nullptr) return EINVAL;
  struct sul_ifl_state *st = ifl->ifl_sul;
  if (ifd->ifd_sul == nullptr || st == nullptr) {
    kern_log(LOG_WARNING, "%s: %s.%u: shared uplink TLV recevied but ifd is not shared uplink(%d) or no memory(%p)",
             kFn, ifd->ifd_name, unit_of(ifl), ifd->ifd_sul != nullptr ? 1 : 0, static_cast<void *>(st));
    return EINVAL;
  }
  uint32_t change = 0;
  int r;
  switch (const uint32_t type = item->type & IFINFO_TYPE_MASK) {
    case 239:
      r = sul_tx_token(ifd, ifl, st, item->u.if_pfe_sul_tunnel_token, &change);
      break;
    case 240:
      r = sul_ifl_status(ifd, ifl, st, item->u.if_sul_ifl_status.status, &change);
      break;
    case 241:
      r = sul_vc_status(ifd, ifl, item->u.if_sul_ifl_vc_status.flags);
      break;
    default:
      kern_log(LOG_ERR, "%s: %s.%d invalid TLV type (%d)\n", kFn, ifd->ifd_name, static_cast<int>(unit_of(ifl)),
               static_cast<int>(type));
      return EINVAL;
  }
  if (r != 0) return r;
  if (change != 0) ifl_change(ifl, change);
  return 0;
}

}  // extern "C"
