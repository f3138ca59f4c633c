// Point changes. A change request names fields in a field mask and flags in
// a flags mask and carries further items as TLVs of its info block and as
// message infos; each is handed to the level's item handler, and the first
// refusal ends the change. Device kinds may install their own point-change
// operations; these generic ones support only the items below.
//
// Also the walk of interface-info TLV blocks and the index objects that
// travel in type-104 TLVs.

#include "net/if_pointchange.h"

#include "net/if_pointchange_walk.h"

#include "idl/rts_idl.h"
#include "net/if_dev.h"
#include "net/if_family.h"
#include "net/if_tree.h"
#include "net/if_unit.h"
#include "netrtsock/qrv_caps.h"
#include "netrtsock/rtsm.h"
#include "netrtsock/rts_ifmsg_build.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rts_if_ifstate.h"
#include "netrtsock/rts_iflisteners.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

constexpr uint32_t kIfdSnmpField = 0x2000;
constexpr uint32_t kIflSnmpField = 0x20;
constexpr uint32_t kIffFilterField = 0x2;
constexpr uint32_t kIfdApplyBits = 0x1011;
constexpr uint32_t kIflApplyBits = 0x90;
constexpr uint32_t kIflSubsetBits = 0x2000;

uint16_t ld16(const uint8_t *p) {
  uint16_t v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}

const char *dev_name(const ifd_t *ifd) { return ifd != nullptr ? ifd->ifd_name : "NONE"; }
const char *unit_dev_name(const ifl_t *ifl) {
  return ifl != nullptr && ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "NONE";
}
unsigned unit_num(const ifl_t *ifl) { return ifl != nullptr ? ifl->ifl_subunit : 0; }

// The three levels differ only in where the masks and items are and in
// what is told of the change; the walk is the same for all.
struct device_level : if_pointchange_device {
  static constexpr uint32_t kFlagBits = 0x2;
  int tlv(uint32_t type, const uint8_t *t, uint32_t *bits) {
    return ifd_ifd_pointchange_tlv(type, ifd, req, t, nullptr, bits);
  }
  int items(uint32_t *bits) {
    return each_item([&](const struct rts_msg_info *i) {
      return ifd_ifd_pointchange_tlv(i->type & IFINFO_TYPE_MASK, ifd, req, nullptr, i, bits);
    });
  }
  void done(uint32_t bits) { ifd_change(ifd, bits); }
};

struct unit_level : if_pointchange_unit {
  static constexpr uint32_t kFlagBits = 0x1;
  int tlv(uint32_t type, const uint8_t *t, uint32_t *bits) {
    return ifd_ifl_pointchange_tlv(type, ifl, req, t, nullptr, bits);
  }
  int items(uint32_t *bits) {
    return each_item([&](const struct rts_msg_info *i) {
      return ifd_ifl_pointchange_tlv(i->type & IFINFO_TYPE_MASK, ifl, req, nullptr, i, bits);
    });
  }
  void done(uint32_t bits) { ifl_change(ifl, bits); }
};

struct family_level : if_pointchange_family {
  static constexpr uint32_t kFlagBits = 0x2;
  int tlv(uint32_t type, const uint8_t *t, uint32_t *bits) {
    return ifd_iff_pointchange_tlv(type, iff, req, t, nullptr, bits);
  }
  int items(uint32_t *) { return 0; }  // families take no message infos
  void done(uint32_t) { iff_change(iff); }
};

// Replaces an SNMP index and the object's node in its SNMP tree; a number
// that another object holds is refused and the old one kept.
int replace_ifd_snmp(ifd_t *ifd, uint32_t index) {
  uint32_t old = ifd->ifd_snmp_index;
  if (ifd_snmp_patroot != nullptr && patricia_get(ifd_snmp_patroot, 4, &index) != nullptr)
    return EEXIST;
  snmp_patricia_ifd_node_delete(&ifd->ifd_snmp_node, old);
  ifd->ifd_snmp_index = index;
  return ifd_snmp_enter(ifd);
}

int replace_ifl_snmp(ifl_t *ifl, uint32_t index) {
  if (ifl_snmp_patroot != nullptr && patricia_get(ifl_snmp_patroot, 4, &index) != nullptr)
    return EEXIST;
  snmp_ifl_delete(ifl);
  ifl->ifl_snmp_index = index;
  if (ifl_snmp_patroot == nullptr) return 0;
  patricia_node_init_length(&ifl->ifl_snmp_node, 4);
  return patricia_add(ifl_snmp_patroot, &ifl->ifl_snmp_node) ? 0 : EEXIST;
}

// The two value bytes of a subset-of-input-interfaces item.
bool subset_value(const uint8_t *tlv, const struct rts_msg_info *info, uint8_t out[2]) {
  if (info != nullptr) {
    out[0] = info->u.if_subset_iif_params.subset;
    out[1] = info->u.if_subset_iif_params.add;
    return true;
  }
  if (tlv == nullptr || ld16(tlv + 2) < 6) return false;
  out[0] = tlv[4];
  out[1] = tlv[5];
  return true;
}

}  // namespace

extern "C" {

int if_generic_ifdpointchange(ifd_t *ifd, struct ifdconfig_req *req) {
  return if_pointchange_walk(device_level{{ifd, req}});
}

int if_generic_iflpointchange(ifd_t *ifd, ifl_t *ifl, struct iflconfig_req *req) {
  return if_pointchange_walk(unit_level{{ifd, ifl, req}});
}

int if_generic_iffpointchange(ifl_t *ifl, iff_t *iff, struct iffconfig_req *req) {
  return if_pointchange_walk(family_level{{ifl, iff, req}});
}

// ---- Device items ----

int ifd_ifd_pointchange_flag(ifd_t *ifd, struct ifdconfig_req *, uint32_t flag, uint32_t *) {
  kern_log(LOG_ERR, "pointchange for flag %08x not supported on IFD %s\n", flag, dev_name(ifd));
  return EOPNOTSUPP;
}

int ifd_ifd_pointchange_field(ifd_t *ifd, struct ifdconfig_req *req, uint32_t field,
                              uint32_t *bits) {
  if (field == kIfdSnmpField) {
    uint32_t index = req->idr_snmp_index;
    if (index == 0 || index == ifd->ifd_snmp_index) return 0;
    if (int err = replace_ifd_snmp(ifd, index); err != 0) return err;
    *bits |= kIfdSnmpField;
    return 0;
  }
  kern_log(LOG_ERR, "pointchange for field %08x not supported on IFD %s\n", field, dev_name(ifd));
  return EOPNOTSUPP;
}

int ifd_ifd_pointchange_tlv(uint32_t type, ifd_t *ifd, struct ifdconfig_req *, const uint8_t *,
                            const struct rts_msg_info *info, uint32_t *bits) {
  // The applied-filter list has only a message-info form.
  if (type == IFTLV_APPLY_INFO && info != nullptr) {
    dfw_update_apply_info(&ifd->ifd_apply_info, info);
    *bits |= kIfdApplyBits;
    return 0;
  }
  kern_log(LOG_ERR, "pointchange for TLV type %08x not supported on IFD %s\n", type,
           dev_name(ifd));
  return EOPNOTSUPP;
}

// ---- Unit items ----

int ifd_ifl_pointchange_flag(ifl_t *ifl, struct iflconfig_req *, uint32_t flag, uint32_t *) {
  kern_log(LOG_ERR, "pointchange for flag %08x not supported on IFL %s.%d\n", flag,
           unit_dev_name(ifl), unit_num(ifl));
  return EOPNOTSUPP;
}

int ifd_ifl_pointchange_field(ifl_t *ifl, struct iflconfig_req *req, uint32_t field,
                              uint32_t *bits) {
  if (field == kIflSnmpField) {
    uint32_t index = req->ilr_snmp_index;
    if (index == 0 || index == ifl->ifl_snmp_index) return 0;
    if (int err = replace_ifl_snmp(ifl, index); err != 0) return err;
    *bits |= kIflSnmpField;
    return 0;
  }
  kern_log(LOG_ERR, "pointchange for field %08x not supported on IFL %s.%d\n", field,
           unit_dev_name(ifl), unit_num(ifl));
  return EOPNOTSUPP;
}

int ifd_ifl_pointchange_tlv(uint32_t type, ifl_t *ifl, struct iflconfig_req *, const uint8_t *tlv,
                            const struct rts_msg_info *info, uint32_t *bits) {
  if (type == IF_IDX_INFO_TYPE) return 0;
  if (type == IFTLV_SUBSET_IIF) {
    uint8_t value[2];
    if (subset_value(tlv, info, value)) return ifl_mark_subset_iif(ifl, value, bits);
    return EINVAL;
  }
  if (type == IFTLV_APPLY_INFO && info != nullptr) {
    dfw_update_apply_info(&ifl->ifl_apply_info, info);
    *bits |= kIflApplyBits;
    return 0;
  }
  kern_log(LOG_ERR, "pointchange for TLV type %08x not supported on IFL %s.%d\n", type,
           unit_dev_name(ifl), unit_num(ifl));
  return EOPNOTSUPP;
}

// ---- Family items ----

int ifd_iff_pointchange_flag(iff_t *iff, struct iffconfig_req *, uint64_t flag, uint32_t *) {
  const ifl_t *ifl = iff != nullptr ? iff->iff_ifl : nullptr;
  kern_log(LOG_ERR, "pointchange for flag %016llx not supported on IFF %s.%d\n",
           static_cast<unsigned long long>(flag), unit_dev_name(ifl), unit_num(ifl));
  return EOPNOTSUPP;
}

int ifd_iff_pointchange_field(iff_t *iff, struct iffconfig_req *req, uint32_t field,
                              uint32_t *bits) {
  if (field == kIffFilterField) {
    bool changed = false;
    if (int err = iff_copy_filter(iff, req->ifr_filter, &changed); err != 0) return err;
    if (changed) *bits |= 1;
    return 0;
  }
  const ifl_t *ifl = iff != nullptr ? iff->iff_ifl : nullptr;
  kern_log(LOG_ERR, "pointchange for field %08x not supported on IFF %s.%d\n", field,
           unit_dev_name(ifl), unit_num(ifl));
  return EOPNOTSUPP;
}

int ifd_iff_pointchange_tlv(uint32_t type, iff_t *iff, struct iffconfig_req *, const uint8_t *,
                            const struct rts_msg_info *, uint32_t *) {
  const ifl_t *ifl = iff != nullptr ? iff->iff_ifl : nullptr;
  kern_log(LOG_ERR, "pointchange for TLV type %08x not supported on IFF %s.%d\n", type,
           unit_dev_name(ifl), unit_num(ifl));
  return EOPNOTSUPP;
}

// ---- Walks and checks ----

const uint8_t *iftlv_getnext(const ifd_t *ifd, const ifl_t *ifl, const uint8_t **tlv,
                             uint32_t *remain) {
  const uint8_t *cur = *tlv;
  if (cur == nullptr) return nullptr;
  const char *name = ifd != nullptr ? ifd->ifd_name : unit_dev_name(ifl);
  uint32_t len = *remain >= 4 ? ld16(cur + 2) : 0;
  if (len < 4) {
    kern_log(LOG_ERR, "%s: short length TLV (%s.%u: TLV length %d, ifinfo length %d\n",
             "iftlv_getnext", name, unit_num(ifl), static_cast<int>(len),
             static_cast<int>(*remain));
    return nullptr;
  }
  if (len > *remain) {
    kern_log(LOG_ERR, "%s: giant length TLV (%s.%u: TLV length %d, ifinfo length %d\n",
             "iftlv_getnext", name, unit_num(ifl), static_cast<int>(len),
             static_cast<int>(*remain));
    return nullptr;
  }
  uint32_t step = (len + 3) & ~3u;
  if (step >= *remain) {
    *remain = 0;
    *tlv = nullptr;
  } else {
    *remain -= step;
    *tlv = cur + step;
  }
  return cur;
}

int if_change_validate_user(const char *caller) {
  static constexpr int kFullChangeIds[] = {0, 1, 4, 9, 14, 47, 49};
  int id = rts_ifstate_sender_rtsid();
  for (int ok : kFullChangeIds)
    if (id == ok) return 0;
  kern_log(LOG_INFO, "%s: RTM_ID <%d> should only do pointchanges\n", caller, id);
  return 0;
}

int ifl_mark_subset_iif(ifl_t *ifl, const uint8_t *value, uint32_t *bits) {
  if (value[0] > 15) return EINVAL;
  uint16_t bit = static_cast<uint16_t>(1u << value[0]);
  uint16_t old = ifl->ifl_subset_iif;
  uint16_t now = value[1] != 0 ? (old | bit) : (old & ~bit);
  if (now == old) return 0;
  ifl->ifl_subset_iif = now;
  if (old == 0) {
    ifl->ifl_status |= IFLS_SUBSET_IIF;
    *bits |= 0x1;
  } else if (now == 0) {
    ifl->ifl_status &= ~static_cast<uint32_t>(IFLS_SUBSET_IIF);
    *bits |= 0x1;
  }
  *bits |= kIflSubsetBits;
  return 0;
}

// ---- Index objects ----

uint32_t if_info_obj_index(struct ifd_devinfo_buf *info, uint32_t offset,
                           const struct if_idx_obj *objs, uint32_t count) {
  uint32_t tlvlen = 12 * count + 4;
  if (info == nullptr) return tlvlen;
  if (info->idb_kind == 0 || info->idb_kind == 255) info->idb_kind = IFINFO_TLVS;
  if (info->idb_kind == IFINFO_APPEND) return 0;
  if (info->idb_kind != IFINFO_TLVS) {
    kern_log(LOG_ERR, "%s Unknown ifi type %d\n", "if_info_obj_index", info->idb_kind);
    return 0;
  }
  if (count == 0) return 0;
  uint8_t *p = static_cast<uint8_t *>(info->idb_data) + offset;
  uint16_t type = IF_IDX_INFO_TYPE, len = static_cast<uint16_t>(tlvlen);
  memcpy(p, &type, 2);
  memcpy(p + 2, &len, 2);
  memcpy(p + 4, objs, 12 * count);
  info->idb_len = static_cast<uint16_t>(offset + tlvlen);
  return tlvlen;
}

int if_process_obj_index(struct ifd_devinfo_buf *info,
                         void (*fn)(uint32_t, uint32_t, uint32_t, void *, unsigned), void *arg1,
                         unsigned arg2) {
  if (info->idb_kind != IFINFO_TLVS) {
    kern_log(LOG_ERR, "%s : Expecting IFINFO_TLVS. Got (%d)!\n", "if_process_obj_index",
             info->idb_kind);
    return EINVAL;
  }
  const uint8_t *p = static_cast<const uint8_t *>(info->idb_data);
  uint32_t remain = info->idb_len;
  while (p != nullptr && remain >= 4) {
    uint16_t type = ld16(p), len = ld16(p + 2);
    if (len == 0) {
      kern_log(LOG_ERR, "%s: Zero length TLV!\n", "if_process_obj_index");
      break;
    }
    if (len > remain) {
      kern_log(LOG_ERR, "%s: Giant TLV!\n", "if_process_obj_index");
      break;
    }
    if (type == IF_IDX_INFO_TYPE && len >= 4) {
      for (uint32_t i = 0; i < (len - 4u) / 12; i++) {
        struct if_idx_obj o;
        memcpy(&o, p + 4 + 12 * i, sizeof o);
        fn(o.io_kind, o.io_slot, o.io_value, arg1, arg2);
      }
    }
    uint32_t step = (len + 3u) & ~3u;
    if (step >= remain) break;
    p += step;
    remain -= step;
  }
  return 0;
}

void if_fill_obj_array(uint32_t kind, uint32_t slot, uint32_t value, void *array, unsigned size) {
  if (kind == 0 && slot == 0 && value == 0) return;
  if (slot >= size / sizeof(struct if_idx_obj)) return;
  static_cast<struct if_idx_obj *>(array)[slot] = {kind, slot, value};
}

void if_fill_single_obj_entry(uint32_t kind, uint32_t slot, uint32_t value, void *entry,
                              unsigned size) {
  if (entry == nullptr || size < sizeof(struct if_idx_obj)) return;
  if (kind == 0 && slot == 0 && value == 0) return;
  auto *e = static_cast<struct if_idx_obj *>(entry);
  if (e->io_kind == kind && e->io_slot == slot) e->io_value = value;
}

// ---- Index objects of decoded messages ----

namespace {
const struct iftlv_type_id_idx_seq *objs_of(const struct rts_msg_info *info) {
  if (info == nullptr || info->type != IF_IDX_INFO_TYPE) return nullptr;
  return &info->u.iftlv_type_id_idx_seq;
}
}  // namespace

int if_info_obj_index_idl(struct ifd_devinfo_buf *info, const struct if_idx_obj *objs,
                          uint32_t count) {
  if (info == nullptr || info->idb_kind != IFINFO_APPEND || count == 0) return 0;
  // In append mode the data is the message's buffer list, whose first
  // buffer begins with the message and its header.
  auto **list = static_cast<struct mbuf **>(info->idb_data);
  if (list == nullptr || *list == nullptr) return 0;
  uint32_t len = sizeof(struct rts_msg_info) + count * sizeof(struct iftlv_type_id_idx_idl);
  auto *rec = static_cast<struct rts_msg_info *>(rts_idl_alloc(len, list));
  if (rec == nullptr) return ENOMEM;
  rec->type = IF_IDX_INFO_TYPE;
  auto *copy = reinterpret_cast<struct iftlv_type_id_idx_idl *>(rec + 1);
  for (uint32_t i = 0; i < count; i++) copy[i] = {objs[i].io_kind, objs[i].io_slot, objs[i].io_value};
  rec->u.iftlv_type_id_idx_seq.triples = copy;
  rec->u.iftlv_type_id_idx_seq.triples_count = count;
  return rts_ifmsg_info_add(mtod(*list, struct rts_hdr *), rec, list) != 0 ? ENOMEM : 0;
}

void if_fill_obj_array_idl(void *array, uint32_t size, const struct rts_msg_info *info) {
  const struct iftlv_type_id_idx_seq *set = objs_of(info);
  if (set == nullptr || set->triples == nullptr) return;
  auto *slots = static_cast<struct if_idx_obj *>(array);
  const uint32_t nslots = size / sizeof(struct if_idx_obj);
  for (uint32_t i = 0; i < set->triples_count; i++) {
    const struct iftlv_type_id_idx_idl &e = set->triples[i];
    if (e.type == 0 && e.id == 0 && e.idx == 0) continue;
    if (e.id >= nslots) break;
    slots[e.id] = {e.type, e.id, e.idx};
  }
}

const struct if_idx_obj *if_replicated_objs(int rtcb_type, unsigned *count) {
  struct rtcb *rtcb = qrv_backup_replicated() ? current_rtcb : nullptr;
  const auto *addi =
      rtcb != nullptr && rtcb->rtcb_addi_valid ? static_cast<const struct if_idx_obj *>(rtcb->rtcb_addi) : nullptr;
  if (addi == nullptr) return nullptr;
  if (rtcb->rtcb_type != rtcb_type)
    panic("Assertion %s failed!", rtcb_type == RTCB_TYPE_IFL ? "addi && current_rtcb->rtcb_type == 6"
                                                             : "addi && current_rtcb->rtcb_type == 7");
  *count = rtcb_type == RTCB_TYPE_IFL ? IFL_ADDI_OBJS : IFF_ADDI_OBJS;
  return addi;
}

uint32_t if_replicated_obj_value(int rtcb_type, uint32_t kind, uint32_t slot) {
  unsigned n = 0;
  const struct if_idx_obj *addi = if_replicated_objs(rtcb_type, &n);
  for (unsigned i = 0; addi != nullptr && i < n; i++)
    if (addi[i].io_kind == kind && addi[i].io_slot == slot) return addi[i].io_value;
  return 0;
}

void if_fill_single_obj_idl(void *entry, void *, const struct rts_msg_info *info) {
  const struct iftlv_type_id_idx_seq *set = objs_of(info);
  if (entry == nullptr || set == nullptr || set->triples == nullptr) return;
  auto *e = static_cast<struct if_idx_obj *>(entry);
  for (uint32_t i = 0; i < set->triples_count; i++) {
    const struct iftlv_type_id_idx_idl &o = set->triples[i];
    if (o.type == 0 && o.id == 0 && o.idx == 0) continue;
    if (o.type == e->io_kind && o.id == e->io_slot) {
      e->io_value = o.idx;
      return;
    }
  }
}

}  // extern "C"
