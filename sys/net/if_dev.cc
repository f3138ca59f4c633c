// Device types and device requests. A device type registers a name prefix
// with an add callback; a daemon's add request finds the type with the
// longest matching prefix. Devices are numbered from the device index table
// and carry generation numbers, which a backup engine takes from the master.

#include "net/if_dev.h"

#include "idl/ifmsg_idl.h"
#include "idl/rts_idl.h"

#include "net/if_ml_platform.h"
#include "net/if_tree.h"
#include "net/if_var_calls.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rts_if_ifstate.h"
#include "netrtsock/rts_iflisteners.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/libkern.h"
#include "sys/mib.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/time.h"

extern "C" {
int (*if_pfe_platform_ifd_config)(ifd_t *ifd, int op);
struct platform_vectors_t platform_vectors;
}

namespace {

constexpr uint32_t kDebugGen = 0x4;  // kernel_debug_flags: replication generation messages

struct ifd_add_entry *entry_of(patnode *n) {
  return n == nullptr ? nullptr
                      : reinterpret_cast<ifd_add_entry *>(reinterpret_cast<char *>(n) -
                                                          offsetof(ifd_add_entry, iae_node));
}

// Port types and names of devices that are replicated even off the cards.
constexpr uint16_t kPublicPortTypes[] = {29, 30, 37, 67, 68, 79, 80, 97, 104, 106, 107, 108, 116};
constexpr const char *kPublicNames[] = {"lo0", "dsc", "gre", "ipip", "tap"};

void stamp_uptime(struct timeval *tv) { getmicrouptime(tv); }

// Message fields the request reads beyond the decoded request itself.
struct msg_view {
  uint16_t index = 0;
  const char *name = nullptr;
  unsigned namelen = 0;  // without the NUL
  struct rts_msg_info **infos = nullptr;
  uint32_t ninfos = 0;
  const struct idl_timeval *change = nullptr, *flap = nullptr;
};

msg_view view_of(const struct ifdev_msg *m) {
  msg_view v;
  if (m == nullptr) return v;
  v.index = m->index;
  if (m->name != nullptr && m->name_len > 0) {
    v.name = reinterpret_cast<const char *>(m->name);
    v.namelen = m->name_len - 1;
  }
  v.infos = m->hdr.info;
  v.ninfos = m->hdr.info_count;
  v.change = &m->change_time;
  v.flap = &m->flap_time;
  return v;
}

void copy_stamps(ifd_t *ifd, const msg_view &v) {
  if (!if_re_is_backup() || ifd_is_private(ifd) || v.change == nullptr) return;
  ifd->ifd_change_time.tv_sec = v.change->sec;
  ifd->ifd_change_time.tv_usec = v.change->usec;
  ifd->ifd_flap_time.tv_sec = v.flap->sec;
  ifd->ifd_flap_time.tv_usec = v.flap->usec;
}

void fill_addi(struct if_idx_obj *rec, unsigned nobjs, const msg_view &v) {
  for (uint32_t i = 0; i < v.ninfos; i++)
    if (v.infos[i] != nullptr && v.infos[i]->type == IF_IDX_INFO_TYPE)
      if_fill_obj_array_idl(rec, nobjs * sizeof(struct if_idx_obj), v.infos[i]);
}

}  // namespace

extern "C" int ifd_output(ifd_t *ifd, struct mbuf *m) {
  if (ifd == nullptr || ifd->ifd_ops.output == nullptr) {
    m_freem(m);
    return ENETDOWN;
  }
  return ifd->ifd_ops.output(ifd, m);
}

extern "C" {

// ---- Device-type registry ----

void ifd_add_register(struct ifd_add_entry *e) {
  unsigned n = strnlen(e->iae_name, IFD_NAMELEN);
  if (n == 0 || n == IFD_NAMELEN || e->iae_add == nullptr) panic("ifd_add_register bad register");
  patricia_node_init_length(&e->iae_node, static_cast<uint16_t>(n + 1));
  if (!patricia_add(&ifd_addroot, &e->iae_node)) panic("ifd_add_register already registered");
}

void ifd_add_unregister(struct ifd_add_entry *e) {
  if (!patricia_delete(&ifd_addroot, &e->iae_node)) panic("ifd_add_unregister not registered");
}

struct ifd_add_entry *ifd_add_find(unsigned namelen, const char *name) {
  return entry_of(patricia_name_match(&ifd_addroot, static_cast<uint16_t>(namelen), name));
}

struct ifd_add_entry *ifd_add_getnext(unsigned namelen, const char *name) {
  if (namelen == 0) return entry_of(patricia_find_next(&ifd_addroot, nullptr));
  if (namelen >= IFD_NAMELEN)
    return entry_of(patricia_getnext(&ifd_addroot, IFD_NAMELEN, name, false));
  char key[IFD_NAMELEN];
  memcpy(key, name, namelen);
  key[namelen] = '\0';
  return entry_of(patricia_getnext(&ifd_addroot, static_cast<uint16_t>(namelen + 1), key, false));
}

int ifd_add_request(int op, uint8_t namelen, const char *name, struct ifd_add_entry **out) {
  struct ifd_add_entry *e;
  switch (op) {
    case IFOP_GET: e = namelen == 0 ? nullptr : ifd_add_find(namelen, name); break;
    case IFOP_GETNEXT: e = ifd_add_getnext(namelen, name); break;
    default: return EOPNOTSUPP;
  }
  *out = e;
  return e == nullptr ? ENOENT : 0;
}

// ---- Privacy and generation numbers ----

bool ifd_check_if_private(const ifd_t *ifd) {
  if (qrv_re_type == 0 && tnp_chassis_id == 0) return false;
  if (ifd->ifd_media.ifm_fpc_slot != IFM_FPC_NONE) return false;
  for (uint16_t pt : kPublicPortTypes)
    if (ifd->ifd_media.ifm_porttype == pt) return false;
  for (const char *n : kPublicNames)
    if (strncmp(ifd->ifd_name, n, IFD_NAMELEN) == 0) return false;
  return true;
}

int ifd_check_gen_num(ifd_t *ifd, uint32_t *gen) {
  if (!if_re_is_backup() || ifd_is_private(ifd)) {
    *gen = 0;
    return 0;
  }
  struct rtcb *rtcb = current_rtcb;
  struct if_idx_obj *addi = rtcb != nullptr && rtcb->rtcb_addi_valid ? static_cast<struct if_idx_obj *>(rtcb->rtcb_addi) : nullptr;
  if (addi != nullptr && rtcb->rtcb_type != RTCB_TYPE_IFD)
    panic("Assertion %s failed!", "addi && current_rtcb->rtcb_type == 5");
  if (addi == nullptr || addi[IFD_ADDI_GEN_LO].io_kind != RTCB_TYPE_IFD ||
      addi[IFD_ADDI_GEN_HI].io_kind != RTCB_TYPE_IFD) {
    *gen = IF_GEN_MISSING;
    if (kernel_debug_flags & kDebugGen)
      kern_log(LOG_ERR, "%s: No replicated generation number for ifd index %d\n",
               "ifd_check_gen_num", ifd->ifd_index);
    return ENOENT;
  }
  uint32_t g = addi[IFD_ADDI_GEN_LO].io_value;
  if (g == 0) {
    *gen = IF_GEN_MISSING;
    if (kernel_debug_flags & kDebugGen)
      kern_log(LOG_ERR, "%s: Invalid replicated generation number for ifd index %d\n",
               "ifd_check_gen_num", ifd->ifd_index);
    return EINVAL;
  }
  *gen = g;
  return 0;
}

void ifd_assign_gen_num(ifd_t *ifd, uint32_t gen) {
  if (ifd_is_private(ifd)) {
    ifd->ifd_gennum = ifd_priv_generation++;
  } else if (if_re_is_backup()) {
    ifd->ifd_gennum = gen;
    if (ifd_generation < gen) ifd_generation = gen;
  } else if (ifd->ifd_gennum == 0) {
    ifd->ifd_gennum = gen != 0 ? gen : ifd_generation++;
  }
}

int ifd_set_addi_gen_num(struct ifdconfig_req *req, struct if_idx_obj *rec) {
  if (!if_re_is_backup()) return 0;
  if (req->idr_gennum == 0) {
    if (kernel_debug_flags & kDebugGen)
      kern_log(LOG_ERR, "%s: invalid generation number %llu for ifd index %d\n",
               "ifd_set_addi_gen_num", 0ull, req->idr_index);
    return EINVAL;
  }
  struct rtcb *rtcb = current_rtcb;
  if (rtcb == nullptr) return 0;
  if (rtcb->rtcb_addi == nullptr) {
    rtcb->rtcb_addi = rec;
    if (rtcb->rtcb_addi == nullptr)
      panic("Assertion %s failed!", "current_rtcb->rtcb_addi == NULL");
  }
  rtcb->rtcb_addi_valid = 1;
  if (rtcb->rtcb_type == RTCB_TYPE_IFD) {
    static_cast<struct if_idx_obj *>(rtcb->rtcb_addi)[IFD_ADDI_GEN_LO] = {RTCB_TYPE_IFD, IFD_ADDI_GEN_LO, req->idr_gennum};
    static_cast<struct if_idx_obj *>(rtcb->rtcb_addi)[IFD_ADDI_GEN_HI] = {RTCB_TYPE_IFD, IFD_ADDI_GEN_HI, 0};
  }
  return 0;
}

// ---- Attach, detach, change ----

int ifd_attach(ifd_t *ifd) {
  if (ifd_check_if_private(ifd)) ifd->ifd_kflags |= IFDK_PRIVATE;
  if (ifd_is_down_state(ifd)) ifd->ifd_kflags |= IFDK_DOWN;
  uint32_t gen = 0;
  (void)ifd_check_gen_num(ifd, &gen);
  if (if_pfe_platform_ifd_config != nullptr) {
    if (int e = if_pfe_platform_ifd_config(ifd, IFOP_ADD); e != 0) return e;
  }
  if (platform_vectors.pv_ifd_config != nullptr) {
    if (int e = platform_vectors.pv_ifd_config(ifd, IFOP_ADD); e != 0) return e;
  }
  if (ifd->ifd_index != 0) {
    if (ifd_lookup_index(ifd->ifd_index) != nullptr) return EEXIST;
    if (int e = ift_insert(&ifdevtable, ifd, ifd->ifd_index); e != 0) return e;
  } else {
    uint16_t index;
    if (int e = ift_alloc(&ifdevtable, ifd, nullptr, &index, ifd_is_private(ifd)); e != 0)
      return e;
    ifd->ifd_index = index;
  }
  if (ifd->ifd_ops.ifdpointchange == nullptr)
    ifd->ifd_ops.ifdpointchange = if_generic_ifdpointchange;
  if (ifd->ifd_ops.iflpointchange == nullptr)
    ifd->ifd_ops.iflpointchange = if_generic_iflpointchange;
  if (ifd->ifd_ops.iffpointchange == nullptr)
    ifd->ifd_ops.iffpointchange = if_generic_iffpointchange;
  ifd_add(ifd);
  ifd_count++;
  ifd_assign_gen_num(ifd, gen);
  if (rts_ifdlisteners) rts_ifdreport(IFOP_ADD, ifd, IFD_REPORT_REASON);
  rts_ifd_ifstate_attach(ifd);
  ifd->ifd_bpf = nullptr;
  return 0;
}

void ifd_detach(ifd_t *ifd) {
  bpfifddetach(ifd);
  if (ifd->ifd_ifls.pr_top != nullptr) panic("ifd_detach still configured");
  if (ifd->ifd_children.pr_top != nullptr) panic("ifd_detach controller downtree still configured");
  if (rts_ifdlisteners) rts_ifdreport(IFOP_DELETE, ifd, IFD_REPORT_REASON);
  if (if_pfe_platform_ifd_config != nullptr) (void)if_pfe_platform_ifd_config(ifd, IFOP_DELETE);
  if (platform_vectors.pv_ifd_config != nullptr)
    (void)platform_vectors.pv_ifd_config(ifd, IFOP_DELETE);
  dfw_free_apply_info(&ifd->ifd_apply_info);
  // The multilink module's record of the device goes with it: a device
  // made later at the same address starts without one.
  ml_ifd_forget(ifd);
  rts_ifd_ifstate_detach(ifd);
  ift_invalidate(&ifdevtable, ifd->ifd_index);
  ifd->ifd_index = 0;
  ifd_remove(ifd);
  ifd_count--;
}

void ifd_change(ifd_t *ifd, uint32_t bits) {
  if (bits & 0x2) {
    uint8_t down = ifd_is_down_state(ifd) ? IFDK_DOWN : 0;
    if (down != (ifd->ifd_kflags & IFDK_DOWN)) {
      ifd->ifd_flaps++;
      ifd->ifd_kflags = static_cast<uint8_t>((ifd->ifd_kflags & ~IFDK_DOWN) | down);
    }
  }
  stamp_uptime(&ifd->ifd_change_time);
  if (bits != 0) {
    if (rts_ifdlisteners) rts_ifdreport(IFOP_CHANGE, ifd, bits);
    rts_ifd_ifstate_change(ifd, bits, nullptr);
  }
}

// ---- SNMP node ----

int ifd_snmp_enter(ifd_t *ifd) {
  if (ifd->ifd_snmp_index == 0 || ifd_snmp_patroot == nullptr) return 0;
  patnode *n = patricia_get(ifd_snmp_patroot, 4, &ifd->ifd_snmp_index);
  if (n == &ifd->ifd_snmp_node) return 0;
  if (n != nullptr) {
    kern_log(LOG_ERR, "SNMP Index %u was already added on a different ifd/ifl\n",
             ifd->ifd_snmp_index);
    return EEXIST;
  }
  patricia_node_init_length(&ifd->ifd_snmp_node, 4);
  if (!patricia_add(ifd_snmp_patroot, &ifd->ifd_snmp_node)) {
    kern_log(LOG_ERR, "Failed to add SNMP index %u into tree\n", ifd->ifd_snmp_index);
    return EEXIST;
  }
  return 0;
}

// ---- Device request ----

int ifd_request(int op, struct ifdconfig_req *req, ifd_t **out) {
  msg_view v = view_of(req->idr_msg);
  struct rtcb *rtcb = current_rtcb;
  int err = 0;
  ifd_t *ifd = nullptr;
  struct if_idx_obj rec[IFD_ADDI_OBJS];

  if (op == IFOP_GETNEXT) {
    ifd = ifd_rtcb_getnext_ifd(v.index, v.namelen, v.name);
    *out = ifd;
    return ifd == nullptr ? ENOENT : 0;
  }
  if (op == IFOP_ADD && v.namelen == 0) return EINVAL;
  if (req->idr_parent != 0 && ifd_lookup_index(req->idr_parent) == nullptr) return EINVAL;

  if (v.index == 0 && v.namelen != 0) {
    ifd = ifd_find(v.name, v.namelen);
  } else if (op == IFOP_GET && v.index == 0 && v.namelen == 0 && req->idr_snmp_index != 0) {
    patnode *n = ifd_snmp_patroot != nullptr
                     ? patricia_get(ifd_snmp_patroot, 4, &req->idr_snmp_index)
                     : nullptr;
    ifd = n == nullptr ? nullptr
                       : reinterpret_cast<ifd_t *>(reinterpret_cast<char *>(n) -
                                                   offsetof(ifd_t, ifd_snmp_node));
  } else {
    ifd = ifd_lookup_index(v.index);
  }
  *out = ifd;

  bool allowed = op == IFOP_ADD ? rts_rtcb_op_ok(rtcb, 0, IFOP_ADD) != 0
                 : ifd != nullptr
                     ? rts_rtcb_sync_op_ok(rtcb, ifd_is_private(ifd), op, ifd, RTCB_TYPE_IFD) != 0
                     : true;
  if (!allowed) return ENOENT;

  if (op == IFOP_ADD || op == IFOP_CHANGE) {
    memset(rec, 0, sizeof rec);
    fill_addi(rec, IFD_ADDI_OBJS, v);
    if (rtcb != nullptr) {
      rtcb->rtcb_addi = rec;
      if (!rtcb->rtcb_addi_valid) rtcb->rtcb_addi_valid = 1;
    }
    (void)ifd_set_addi_gen_num(req, rec);
  }

  switch (op) {
    case IFOP_ADD: {
      // A name is one device's, whatever index the request gives.
      if (ifd != nullptr || (v.index != 0 && ifd_find(v.name, v.namelen) != nullptr)) {
        err = EEXIST;
        break;
      }
      struct ifd_add_entry *e = ifd_add_find(v.namelen, v.name);
      if (e == nullptr) {
        err = EINVAL;
        break;
      }
      struct pic *pic = nullptr;
      if ((err = ifd_find_pic(req->idr_media, &pic)) != 0) break;
      err = e->iae_add(nullptr, IFOP_ADD, v.namelen, v.name, req, out);
      if (err != 0 || *out == nullptr) break;
      ifd = *out;
      if (v.ninfos != 0) rts_ifd_ifstate_change(ifd, 1, nullptr);
      if ((err = ifd_snmp_enter(ifd)) != 0) break;
      copy_stamps(ifd, v);
      ifd_attach_to_pic(pic, ifd);
      break;
    }
    case IFOP_CHANGE:
      if (ifd == nullptr) {
        err = ENOENT;
        break;
      }
      if (ifd->ifd_ops.ifdconfig == nullptr) {
        err = EOPNOTSUPP;
        break;
      }
      if (req->idr_change & IFD_CHANGE_POINT) {
        if (ifd->ifd_ops.ifdpointchange == nullptr) {
          kern_log(LOG_ERR, "%s: IFD pointchange not supported on %s\n", "ifd_request",
                   ifd->ifd_name);
          err = EOPNOTSUPP;
          break;
        }
        err = ifd->ifd_ops.ifdpointchange(ifd, req);
        break;
      }
      (void)if_change_validate_user("ifd_request");
      err = ifd->ifd_ops.ifdconfig(ifd, IFOP_CHANGE, req);
      if (err != 0) break;
      if (v.ninfos != 0) rts_ifd_ifstate_change(ifd, 1, nullptr);
      err = ifd_snmp_enter(ifd);
      copy_stamps(ifd, v);
      break;
    case IFOP_DELETE: {
      if (ifd == nullptr) {
        err = ENOENT;
        break;
      }
      if (ifd->ifd_index == 0) {
        err = EINVAL;
        break;
      }
      if (ifd->ifd_ifls.pr_top != nullptr || ifd->ifd_children.pr_top != nullptr) {
        err = EBUSY;
        break;
      }
      if (ifd->ifd_ops.ifdconfig == nullptr) {
        err = EOPNOTSUPP;
        break;
      }
      // Only a delete that goes ahead gives up the cleared-statistics
      // baseline: a refused one leaves the device's counters as they read.
      if (ifd->ifd_stats_base != nullptr) {
        free(ifd->ifd_stats_base, M_IFSTAT);
        ifd->ifd_stats_base = nullptr;
      }
      struct pic *pic = ifd->ifd_pic;
      bool top = ifd->ifd_controller == nullptr;
      gencfg_proxy_mark_delete(0, ifd);
      cos_ifd_clean(ifd->ifd_index);
      if (ifd->ifd_snmp_index != 0)
        snmp_patricia_ifd_node_delete(&ifd->ifd_snmp_node, ifd->ifd_snmp_index);
      err = ifd->ifd_ops.ifdconfig(ifd, IFOP_DELETE, req);
      if (err == 0) ifd_detach_from_pic(pic, top);
      break;
    }
    case IFOP_GET: err = ifd == nullptr ? ENOENT : 0; break;
    default: err = EINVAL; break;
  }
  if (rtcb != nullptr) rtcb->rtcb_addi = nullptr;
  return err;
}

}  // extern "C"
