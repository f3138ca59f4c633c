// The aggregated-Ethernet driver's configuration TLVs (aggregate
// configuration, option opcodes, LACP options, redundancy and fabric
// values) and the point changes of its devices and units, with the
// propagation of the LACP and spanning-tree settings to the member links.

#include "idl/ifopt_agg_idl.h"
#include "idl/ifopt_idl.h"
#include "idl/ifopt_lacp_idl.h"
#include "idl/rts_idl.h"
#include "net/if_dev.h"
#include "net/if_ether_ae.h"
#include "net/if_lacp.h"
#include "net/if_pointchange.h"
#include "net/if_unit.h"
#include "netpfe/if_pfe.h"
#include "netpfe/if_pfe_ae.h"

#include "net/if_pointchange_walk.h"
#include "netpfe/if_pfe_stats.h"
#include "netpfe/if_pfe_tlv.h"
#include "netpfe/pfe_platform.h"
#include "netrtsock/qrv_caps.h"
#include "netvpls/stp_idx.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

// A raw TLV starts with a 16-bit type and a 16-bit length, and that length includes these 4 bytes.
constexpr uint32_t kTlvHdr = 4;
constexpr uint32_t kMemberName = 16;
constexpr uint32_t kIflChangePoint = 0x10;
// The port state is passed on below with the size of lacp_port_options, so the entry's raw storage
// must match it exactly.
static_assert(sizeof(struct lacp_port_options) == sizeof(((struct ae_child *)nullptr)->aec_lacp));

bool backup() { return qrv_backup_replicated(); }

// TLVs may start at any address, so the value is copied instead of read through a cast pointer.
uint16_t ld16(const uint8_t *p) {
  uint16_t v;
  memcpy(&v, p, 2);
  return v;
}

uint8_t *drv_state(ifd_t *ifd) {
  return ifd->ifd_pfe != nullptr ? static_cast<uint8_t *>(ifd->ifd_pfe->drv_state) : nullptr;
}

// Has no lower bound: a negative limit simply makes the loops that use it run zero times.
int slots() { return agg_max_links < AE_LINK_SLOTS ? agg_max_links : AE_LINK_SLOTS; }

// Copies one of the bundle's option bytes 4-7 into every member's
// Ethernet driver state (bytes 11-14).
void copy_to_members(ifd_t *ifd, int byte, uint8_t value) {
  aeifd_t *ae = aeifd_of(ifd);
  for (int i = 0; i < slots(); i++) {
    ifd_t *m = ae->ae_links[i].aec_ifd;
    uint8_t *st = m != nullptr ? ether_ifd_drv_state(m) : nullptr;
    if (st == nullptr) continue;
    st[AE_ETHER_STP + byte - 4] = value;
    if (!backup()) ifd_change(m, 0x1001);
  }
}

// The value of a raw TLV holding at least `need` bytes, or NULL.
const uint8_t *raw_value(const void *raw, uint32_t need) {
  if (raw == nullptr) return nullptr;
  const auto *t = static_cast<const uint8_t *>(raw);
  return ld16(t + 2) >= kTlvHdr + need ? t + kTlvHdr : nullptr;
}

void option(ifd_t *ifd, uint8_t *st, uint16_t opcode, uint16_t value) {
  // Options are kept as single bytes, so just the low 8 bits of the value count: 256 is stored as
  // 0.
  const auto v = static_cast<uint8_t>(value);
  switch (opcode) {
    case 101: {
      const bool was = st[0] != 0;
      st[0] = v;
      // Only a crossing between zero and nonzero moves the status bit and announces the device.
      // Going from 1 to 2 stores the new value silently.
      if (was != (v != 0)) {
        if (v != 0)
          ifd->ifd_status |= 0x2000;
        else
          ifd->ifd_status &= ~0x2000u;
        ifd_change(ifd, 2);
      }
      return;
    }
    case 102: st[1] = v; return;
    case 103: st[2] = v; return;
    case 201: st[3] = v; return;
    case 110:
      st[4] = v;
      propagate_stp_enable_to_children(ifd, v);
      return;
    case 115:
    case 116:
    case 117: {
      // Opcodes 115, 116 and 117 map to bytes 5, 6 and 7; 116, for example, gives 5 + 1 = 6.
      const int byte = 5 + (opcode - 115);
      st[byte] = v;
      copy_to_members(ifd, byte, v);
      return;
    }
    default:
      break;
  }
  // These opcodes are recognised but have no effect here, so they return without the warning
  // below.
  if ((opcode >= 104 && opcode <= 109) || (opcode >= 111 && opcode <= 114) || (opcode >= 118 && opcode <= 121) ||
      (opcode >= 202 && opcode <= 204) || (opcode >= 301 && opcode <= 303))
    return;
  kern_log(LOG_WARNING, "%s: Unknown AE TLV opcode %u\n", ifd->ifd_name, opcode);
}

void lacp_options(ifd_t *ifd, const struct lacp_aggr_options *o) {
  aeifd_t *ae = aeifd_of(ifd);
  struct ae_lacp_options n = {o->mode, o->periodic, o->debug, o->o4, o->o15, o->o6};
  // Has to run while cur still holds the old options, because it finds what to propagate by
  // comparing the two.
  process_lacp_options(ifd, &n);
  struct ae_lacp_options &cur = ae->aeifd_lacp.options;
  // True when LACP is switched on or off, not when it moves between two running modes. It is
  // computed before cur.mode is overwritten.
  const bool crossed = (cur.mode == AE_LACP_OFF) != (n.mode == AE_LACP_OFF);
  cur.mode = n.mode;
  cur.periodic = n.periodic;
  cur.trace = n.trace;
  cur.sys_prio = n.sys_prio;
  ae->ae_lacp.sys_prio[0] = ae->ae_lacp.sys_prio[1] = n.sys_prio;
  cur.link_prot = n.link_prot;
  cur.word6 = n.word6;
  // Comes last, since update_child_link_status() reads the mode and link protection from the
  // stored options.
  if (crossed) update_child_link_status(ifd);
}

}  // namespace

extern "C" {

void propagate_lacp_debug_to_children(ifd_t *ifd, const struct ae_lacp_options *opts) {
  aeifd_t *ae = aeifd_of(ifd);
  for (int i = 0; i < slots(); i++)
    if (ae->ae_links[i].aec_ifd != nullptr) ae->ae_links[i].aec_lacp_trace = opts->trace;
}

void propagate_lacp_options_to_children(ifd_t *ifd, const struct ae_lacp_options *opts) {
  aeifd_t *ae = aeifd_of(ifd);
  for (int i = 0; i < slots(); i++)
    if (ae->ae_links[i].aec_ifd != nullptr) lacp_process_aggr_event(&ae->ae_links[i], opts);
}

// Members are told just what differs. A trace change is passed on in any case, but a mode or
// period change only when the kernel runs LACP itself.
void process_lacp_options(ifd_t *ifd, const struct ae_lacp_options *opts) {
  const struct ae_lacp_options &cur = aeifd_of(ifd)->aeifd_lacp.options;
  if (opts->trace != cur.trace) propagate_lacp_debug_to_children(ifd, opts);
  if (!lacp_in_userspace && (opts->mode != cur.mode || opts->periodic != cur.periodic))
    propagate_lacp_options_to_children(ifd, opts);
}

void propagate_stp_enable_to_children(ifd_t *ifd, uint8_t value) { copy_to_members(ifd, 4, value); }

// A TLV arrives either as raw bytes or as a decoded item, and each case checks the form that it
// reads. A null device or missing driver state is refused before any type is looked at.
int if_pfe_ae_ifdconfig_tlv(uint32_t type, ifd_t *ifd, const void *raw, const void *item) {
  if (ifd == nullptr) return EINVAL;
  uint8_t *st = drv_state(ifd);
  if (st == nullptr) return EINVAL;
  aeifd_t *ae = aeifd_of(ifd);
  const auto *it = static_cast<const struct rts_msg_info *>(item);
  switch (type) {
    case AE_TLV_OPTIONS: {
      if (it == nullptr) return EINVAL;
      const struct if_opcode &ops = it->u.if_opcode;
      for (uint32_t i = 0; i < ops.ops_count && ops.ops != nullptr; i++) option(ifd, st, ops.ops[i].opcode, ops.ops[i].value);
      return 0;
    }
    case 37:
    case 109:
      return 0;
    case AE_TLV_REPLICATED_OPTIONS:
      // Meant for the replicated backup; elsewhere the type leaves the switch and is logged as
      // unknown, with 0 returned. The bytes are stored in the bundle alone and not copied to the
      // members.
      if (!backup()) break;
      if (it == nullptr) return EINVAL;
      st[4] = it->u.if_pfe_ae_options.stp;
      st[5] = it->u.if_pfe_ae_options.o6;
      st[6] = it->u.if_pfe_ae_options.o7;
      st[7] = it->u.if_pfe_ae_options.o8;
      return 0;
    case AE_TLV_AGG_CONFIG: {
      if (it == nullptr) return EINVAL;
      const struct agg_parent_options &o = it->u.agg_parent_options;
      const uint8_t was = ae->ae_agg_config[9];
      // Widened to 64 bits because the stored layout is fixed: speed in bytes 0 to 7, flags in 8,
      // protection in 9 and o4 in 10 to 17.
      uint64_t speed = o.speed, o4 = o.o4;
      memcpy(ae->ae_agg_config, &speed, 8);
      ae->ae_agg_config[8] = o.flags;
      ae->ae_agg_config[9] = o.protect;
      memcpy(ae->ae_agg_config + 10, &o4, 8);
      // Called after byte 9 is stored, as the callee reads it from there, and skipped if
      // protection did not change.
      if (was != o.protect) update_link_prot_status(ifd);
      return 0;
    }
    case AE_TLV_TPID:
      if (it == nullptr) return EINVAL;
      memcpy(st + 8, &it->u.esw_tpid_data, 32);
      return 0;
    case AE_TLV_LACP:
      if (it == nullptr) return EINVAL;
      lacp_options(ifd, &it->u.lacp_aggr_options);
      return 0;
    case AE_TLV_LINK_PROT_CMD:
      return ae_link_prot_command(ifd, item);
    case AE_TLV_STP_INDEX: {
      const uint8_t *v = raw_value(raw, 2);
      if (v == nullptr) return EINVAL;
      // The length is checked first, so a short TLV is an error in either role; a valid one is
      // then ignored except on the replicated backup.
      if (!backup()) return 0;
      const uint16_t index = ld16(v);
      if (index != ifd->ifd_stp_index) {
        ifd->ifd_stp_index = index;
        if (stp_kernel_debug)
          kern_log(LOG_DEBUG, "%s: IFD %s associated withSTP index %u\n", "if_pfe_ae_ifdconfig_tlv", ifd->ifd_name,
                   index);
      }
      return 0;
    }
    case AE_TLV_RG: {
      const uint8_t *v = raw_value(raw, 1);
      if (v == nullptr) return EINVAL;
      ae->ae_rg = v[0];
      return 0;
    }
    case AE_TLV_RETH: {
      const uint8_t *v = raw_value(raw, 1);
      if (v == nullptr) return EINVAL;
      // Receiving this TLV is what marks the device as a reth, whatever chassis it names. Both
      // fields are set before event 10, which recomputes each member's active flag from them.
      ae->ae_reth = 1;
      ae->ae_active_chassis = v[0];
      if_pfe_reth_handle_event(ifd, 10);
      return 0;
    }
    case AE_TLV_REMOTE_CHASSIS: {
      const uint8_t *v = raw_value(raw, 8);
      if (v == nullptr) return EINVAL;
      // An unchanged value ends here, without announcing the device or sending a request.
      if (memcmp(ae->ae_remote_chassis, v, 8) == 0) return 0;
      memcpy(ae->ae_remote_chassis, v, 8);
      ifd_change(ifd, 0x10);
      if (int e = if_msg_fab_remote_chas_chg_request(ifd, ae->ae_remote_chassis); e != 0) {
        kern_log(LOG_ERR, "%s: Error in Remote chassis change request %d\n", ifd->ifd_name, e);
        return e;
      }
      return 0;
    }
    default:
      break;
  }
  // An unknown type is logged but reported as success, so it does not make the rest of the
  // configuration fail.
  kern_log(LOG_WARNING, "%s: Unknown TLV type %u\n", ifd->ifd_name, type);
  return 0;
}

// ---- point changes ----

int if_pfe_ae_ifdpointchange(ifd_t *ifd, struct ifdconfig_req *req) {
  if (ifd == nullptr || req == nullptr) return EINVAL;
  uint32_t bits = 0;
  // The changed fields and flags as every point change reads them.
  struct if_pointchange_device lv{ifd, req};
  for (uint32_t fields = lv.fields(); fields != 0; fields &= fields - 1) {
    // Takes the lowest set bit, and the loop step clears it: fields 6 is handled as 2 and then 4.
    // Field 1 stands for the flags, which are split the same way.
    const uint32_t field = fields & -fields;
    int e = 0;
    if (field == 1) {
      bits |= 2;
      for (uint64_t flags = lv.flags(); flags != 0 && e == 0; flags &= flags - 1) e = lv.flag(flags & -flags, &bits);
    } else {
      e = lv.field(field, &bits);
    }
    if (e != 0) return e;
  }
  if (struct ifd_devinfo_buf *b = req->idr_info; b != nullptr && b->idb_kind == IFINFO_TLVS) {
    const uint8_t *p = static_cast<const uint8_t *>(b->idb_data);
    uint32_t remain = b->idb_len;
    // Each call returns one TLV and advances both the position and the remaining length; null ends
    // the loop.
    while (const uint8_t *t = iftlv_getnext(ifd, nullptr, &p, &remain))
      if (int e = if_pfe_ae_ifdpointchange_tlv(ld16(t), ifd, req, t, nullptr, &bits); e != 0) return e;
  }
  if (const auto *h = reinterpret_cast<const struct rts_hdr *>(req->idr_msg); h != nullptr)
    for (uint32_t i = 0; i < h->info_count; i++) {
      const struct rts_msg_info *it = h->info[i];
      if (it == nullptr || it->type == IFINFO_TYPE_GENERIC) continue;
      if (int e = if_pfe_ae_ifdpointchange_tlv(it->type & IFINFO_TYPE_MASK, ifd, req, nullptr, it, &bits); e != 0)
        return e;
    }
  ifd_change(ifd, bits);
  return if_pfe_ifdpointchange(ifd, req);
}

int if_pfe_ae_ifdpointchange_tlv(uint32_t type, ifd_t *ifd, struct ifdconfig_req *, const uint8_t *raw,
                                 const void *item, uint32_t *bits) {
  uint8_t *st = drv_state(ifd);
  if (st == nullptr) return EINVAL;
  const auto *it = static_cast<const struct rts_msg_info *>(item);
  aeifd_t *ae = aeifd_of(ifd);
  if (type == AE_TLV_OPTIONS) {
    if (it == nullptr) return EINVAL;
    const struct if_opcode &ops = it->u.if_opcode;
    for (uint32_t i = 0; i < ops.ops_count && ops.ops != nullptr; i++) {
      const uint16_t op = ops.ops[i].opcode;
      const auto v = static_cast<uint8_t>(ops.ops[i].value);
      // Opcode 110 maps to byte 4, and 115 to 117 map to bytes 5 to 7. Any other opcode is logged
      // and skipped, while the remaining ones are still applied.
      const int byte = op == 110 ? 4 : (op >= 115 && op <= 117) ? 5 + (op - 115) : -1;
      if (byte < 0) {
        kern_log(LOG_ERR, "pointchange for TLV type %08x opcode %08x not supported on IFD %s\n", type, op,
                 ifd->ifd_name);
        continue;
      }
      // An unchanged option is not sent to the members again and adds no change bit.
      if (st[byte] == v) continue;
      st[byte] = v;
      copy_to_members(ifd, byte, v);
      *bits |= (op == 110 || op == 115) ? 0x1000 : 0x1001;
    }
    return 0;
  }
  if (type == AE_TLV_LACP_STATE) {
    // Two member records, each a name within a 16-byte field and the LACP
    // state the daemon computed for that member.
    const uint8_t *names[2];
    const void *states[2];
    if (it != nullptr) {
      const struct lacp_aggr_lp_switch &sw = it->u.lacp_aggr_lp_switch;
      names[0] = sw.first_name;
      names[1] = sw.second_name;
      states[0] = &sw.first;
      states[1] = &sw.second;
    } else {
      // Each record is a 16-byte name and 72 bytes of state, so the smallest length is 4 + 2 * 88
      // = 180. The names start at offsets 4 and 92, the states at 20 and 108.
      if (raw == nullptr || ld16(raw + 2) < kTlvHdr + 2 * (kMemberName + 72)) return EINVAL;
      names[0] = raw + kTlvHdr;
      states[0] = raw + kTlvHdr + kMemberName;
      names[1] = raw + kTlvHdr + kMemberName + 72;
      states[1] = names[1] + kMemberName;
    }
    struct ae_child *c[2] = {};
    for (int k = 0; k < 2; k++)
      for (int i = 0; i < slots() && c[k] == nullptr; i++) {
        ifd_t *m = ae->ae_links[i].aec_ifd;
        // A 16-character name fills its field without a terminator, hence the bounded compare. The
        // length test rejects longer device names, which would otherwise match on their first 16
        // characters.
        if (m != nullptr && strnlen(m->ifd_name, IFD_NAMELEN) <= kMemberName &&
            strncmp(m->ifd_name, reinterpret_cast<const char *>(names[k]), kMemberName) == 0)
          c[k] = &ae->ae_links[i];
      }
    // Both members must be found before either is touched, so a bad name leaves both links as they
    // were.
    if (c[0] == nullptr || c[1] == nullptr) {
      kern_log(LOG_ERR, "%s: Invalid or Insufficient child ifd_name in pointchange for TLV type %08x.", ifd->ifd_name,
               type);
      return EINVAL;
    }
    if (lacp_in_userspace)
      for (int k = 0; k < 2; k++) lacp_update_state_userspace(ifd, c[k], states[k], sizeof(struct lacp_port_options));
    // Runs after both states are stored, so neither link is evaluated while its partner still has
    // the old state. It also runs when the kernel handles LACP, where the states received are not
    // used.
    for (int k = 0; k < 2; k++) {
      lacp_linkstate_ifd_change(c[k]);
      ifd_change(c[k]->aec_ifd, 1);
    }
    return 0;
  }
  kern_log(LOG_ERR, "pointchange for TLV type %08x not supported on IFD %s\n", type, ifd->ifd_name);
  return EOPNOTSUPP;
}

// The unit's reth TLV store: a TLV of a type already stored replaces the
// stored one of the same length (another length: EINVAL), else it is
// appended.
int ae_reth_tlv_store(ifl_t *ifl, const uint8_t *t) {
  auto &s = aeifl_of(ifl)->ael_reth_tlvs;
  const uint16_t type = ld16(t), len = ld16(t + 2);
  if (s.valid) {
    uint32_t off = 0;
    while (off + kTlvHdr <= s.len) {
      const uint16_t st = ld16(s.buf + off), sl = ld16(s.buf + off + 2);
      // A length below the header would stall or misalign the walk, and one beyond the end would
      // read past the buffer; either ends the search.
      if (sl < kTlvHdr || sl > s.len - off) break;
      if (st == type) {
        if (sl != len) return EINVAL;
        memcpy(s.buf + off, t, len);
        return 0;
      }
      off += (sl + 3u) & ~3u;
    }
  }
  // The padding counts towards the store's length but not the TLV's own: a TLV of length 5
  // occupies 8 bytes, and the three spare ones are zero thanks to M_ZERO.
  const uint32_t add = (len + 3u) & ~3u;
  auto *n = static_cast<uint8_t *>(malloc(s.len + add, M_DEVBUF, M_NOWAIT | M_ZERO));
  if (n == nullptr) return ENOMEM;
  if (s.buf != nullptr) {
    memcpy(n, s.buf, s.len);
    free(s.buf, M_DEVBUF);
  }
  memcpy(n + s.len, t, len);
  s.buf = n;
  s.len = static_cast<uint16_t>(s.len + add);
  s.valid = 1;
  return 0;
}

// Stores the two reth types and passes over all others. An error does not stop the loop: later
// TLVs are still stored and announced, and the first error is returned at the end.
int if_pfe_reth_ifl_tlv_config(ifd_t *ifd, ifl_t *ifl, struct iflconfig_req *req) {
  if (ifd == nullptr || ifl == nullptr || req == nullptr) return EINVAL;
  struct ifd_devinfo_buf *b = req->ilr_info;
  if (b == nullptr || b->idb_kind != IFINFO_TLVS) return 0;
  const uint8_t *p = static_cast<const uint8_t *>(b->idb_data);
  uint32_t remain = b->idb_len;
  int first = 0;
  bool stored = false;
  while (const uint8_t *t = iftlv_getnext(ifd, ifl, &p, &remain)) {
    const uint16_t type = ld16(t);
    if (type != AE_TLV_RG && type != AE_TLV_RETH) continue;
    const int e = ae_reth_tlv_store(ifl, t);
    if (e == 0)
      stored = true;
    else if (first == 0)
      first = e;
  }
  if (stored) ifl_change(ifl, kIflChangePoint);
  return first;
}

// Unlike if_pfe_reth_ifl_tlv_config(), this stops at the first error. Types other than the two
// reth ones go to the generic unit handler, which gets either the raw TLV or the decoded item,
// with null for the other.
int if_pfe_ae_iflpointchange(ifd_t *ifd, ifl_t *ifl, struct iflconfig_req *req) {
  if (ifd == nullptr || ifl == nullptr || req == nullptr) return EINVAL;
  uint32_t bits = 0;
  bool stored = false;
  for (uint32_t fields = if_pointchange_unit{ifd, ifl, req}.fields(); fields != 0; fields &= fields - 1)
    if (int e = if_pfe_iflpointchange_field(fields & -fields, ifl, req, &bits); e != 0) return e;
  if (struct ifd_devinfo_buf *b = req->ilr_info; b != nullptr && b->idb_kind == IFINFO_TLVS) {
    const uint8_t *p = static_cast<const uint8_t *>(b->idb_data);
    uint32_t remain = b->idb_len;
    while (const uint8_t *t = iftlv_getnext(ifd, ifl, &p, &remain)) {
      const uint16_t type = ld16(t);
      if (type != AE_TLV_RG && type != AE_TLV_RETH) {
        if (int e = if_pfe_iflpointchange_tlv(t, type, ifd, ifl, req, nullptr, &bits); e != 0) return e;
        continue;
      }
      if (int e = ae_reth_tlv_store(ifl, t); e != 0) return e;
      stored = true;
    }
  }
  if (const auto *h = reinterpret_cast<const struct rts_hdr *>(req->ilr_msg); h != nullptr)
    for (uint32_t i = 0; i < h->info_count; i++) {
      const struct rts_msg_info *it = h->info[i];
      if (it == nullptr || it->type == IFINFO_TYPE_GENERIC) continue;
      if (int e = if_pfe_iflpointchange_tlv(nullptr, it->type & IFINFO_TYPE_MASK, ifd, ifl, req, it, &bits); e != 0)
        return e;
    }
  // One announcement covers everything, and none is made if no TLV was stored and no change bit
  // was set.
  if (stored || bits != 0) ifl_change(ifl, kIflChangePoint);
  return 0;
}

}  // extern "C"
