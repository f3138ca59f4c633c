// Logical units: attach, detach and change, the unit request of daemons,
// generation numbers and the alias index that services channels use as a
// second unit index. Units are numbered in table 0 of iftable, with
// iftable_refs keeping indexes that others still refer to from reuse.

#include "net/if_unit.h"

#include "idl/ifmsg_idl.h"
#include "idl/rts_idl.h"

#include <cstddef>

#include "libkern/patricia.h"
#include "net/if_local.h"
#include "net/if_mlsubr.h"
#include "net/if_tree.h"
#include "net/if_var_calls.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rts_if_ifstate.h"
#include "netrtsock/rts_iflisteners.h"
#include "netrtsock/rtsock_opaque.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mib.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/time.h"

extern "C" {
int (*if_pfe_platform_ifl_config)(ifd_t *ifd, ifl_t *ifl, int op);
}

namespace {

constexpr uint32_t kDebugGen = 0x4;

struct msg_view {
  uint32_t ifl_index = 0;
  uint16_t ifd_index = 0;
  const char *name = nullptr;
  unsigned namelen = 0;  // without the NUL
  struct rts_msg_info **infos = nullptr;
  uint32_t ninfos = 0;
  uint32_t status = 0;
  uint16_t flaps = 0;
  uint64_t session = 0;
};

msg_view view_of(const struct ifl_msg *m) {
  msg_view v;
  if (m == nullptr) return v;
  v.ifl_index = m->ifl.idx;
  v.ifd_index = m->ifd_index;
  if (m->ifd_name != nullptr && m->ifd_name_len > 0) {
    v.name = reinterpret_cast<const char *>(m->ifd_name);
    v.namelen = m->ifd_name_len - 1;
  }
  v.infos = m->hdr.info;
  v.ninfos = m->hdr.info_count;
  v.status = m->flags;
  v.flaps = m->flaps;
  v.session = m->session;
  return v;
}

ifd_t *device_of(uint16_t index, unsigned namelen, const char *name) {
  if (index != 0 || namelen == 0) return ifd_lookup_index(index);
  return ifd_find(name, namelen);
}

ifl_t *ifl_of_snmp(patnode *n) {
  return n == nullptr ? nullptr
                      : reinterpret_cast<ifl_t *>(reinterpret_cast<char *>(n) -
                                                  offsetof(ifl_t, ifl_snmp_node));
}

int ifl_snmp_enter(ifl_t *ifl) {
  if (ifl->ifl_snmp_index == 0 || ifl_snmp_patroot == nullptr) return 0;
  patnode *n = patricia_get(ifl_snmp_patroot, 4, &ifl->ifl_snmp_index);
  if (n == &ifl->ifl_snmp_node) return 0;
  if (n != nullptr) {
    kern_log(LOG_ERR, "SNMP Index %u was already added on a different ifd/ifl\n",
             ifl->ifl_snmp_index);
    return EEXIST;
  }
  patricia_node_init_length(&ifl->ifl_snmp_node, 4);
  if (!patricia_add(ifl_snmp_patroot, &ifl->ifl_snmp_node)) {
    kern_log(LOG_ERR, "Failed to add SNMP index %u into tree\n", ifl->ifl_snmp_index);
    return EEXIST;
  }
  return 0;
}

// A backup takes flap counts, times and the down bit of public units from
// the master's message.
void copy_master_flaps(ifl_t *ifl, const struct iflconfig_req *req, const msg_view &v) {
  ifl->ifl_flap_time.tv_sec = req->ilr_flap_time[0];
  ifl->ifl_flap_time.tv_usec = req->ilr_flap_time[1];
  ifl->ifl_flaps = v.flaps;
  if (v.status & IFS_DOWNMASK)
    ifl->ifl_kflags |= IFLK_DOWN;
  else
    ifl->ifl_kflags &= static_cast<uint8_t>(~IFLK_DOWN);
}

void free_block(uint8_t **p) {
  if (*p != nullptr) free(*p, M_IFSTAT);
  *p = nullptr;
}

void fill_obj_cb(uint32_t kind, uint32_t slot, uint32_t value, void *array, unsigned size) {
  if_fill_obj_array(kind, slot, value, array, size);
}

}  // namespace

extern "C" {

bool ifl_check_if_private(const ifl_t *, const ifd_t *ifd) {
  return ifd->ifd_index != 0 && ifd->ifd_media.ifm_porttype != 37 && ifd_is_private(ifd);
}

int ifl_check_gen_num(ifl_t *ifl, uint32_t *gen) {
  if (!if_re_is_backup() || ifl_is_private(ifl)) {
    *gen = 0;
    return 0;
  }
  struct rtcb *rtcb = current_rtcb;
  struct if_idx_obj *addi = rtcb != nullptr && rtcb->rtcb_addi_valid ? static_cast<struct if_idx_obj *>(rtcb->rtcb_addi) : nullptr;
  if (addi != nullptr && rtcb->rtcb_type != RTCB_TYPE_IFL)
    panic("Assertion %s failed!", "addi && current_rtcb->rtcb_type == 6");
  if (addi == nullptr || addi[IFL_ADDI_GEN_LO].io_kind != RTCB_TYPE_IFL ||
      addi[IFL_ADDI_GEN_HI].io_kind != RTCB_TYPE_IFL) {
    *gen = IF_GEN_MISSING;
    if (kernel_debug_flags & kDebugGen)
      kern_log(LOG_ERR, "%s: No replicated generation number for ifl index %d\n",
               "ifl_check_gen_num", ifl->ifl_index);
    return ENOENT;
  }
  uint32_t g = addi[IFL_ADDI_GEN_LO].io_value;
  if (g == 0) {
    *gen = IF_GEN_MISSING;
    if (kernel_debug_flags & kDebugGen)
      kern_log(LOG_ERR, "%s: invalid generation number for ifl index %d\n", "ifl_check_gen_num",
               ifl->ifl_index);
    return EINVAL;
  }
  *gen = g;
  return 0;
}

void ifl_assign_gen_num(ifl_t *ifl, uint32_t gen) {
  if (ifl_is_private(ifl)) {
    ifl->ifl_gennum = ifl_priv_generation++;
  } else if (if_re_is_backup()) {
    ifl->ifl_gennum = gen;
    if (ifl_generation < gen) ifl_generation = gen;
  } else if (ifl->ifl_gennum == 0) {
    ifl->ifl_gennum = gen != 0 ? gen : ifl_generation++;
  }
}

int ifl_set_addi_gen_num(struct iflconfig_req *req, struct if_idx_obj *rec) {
  if (!if_re_is_backup()) return 0;
  if (req->ilr_gennum == 0) {
    if (kernel_debug_flags & kDebugGen)
      kern_log(LOG_ERR, "%s: invalid generation number %llu for ifl index %d\n",
               "ifl_set_addi_gen_num", 0ull, req->ilr_index);
    return EINVAL;
  }
  struct rtcb *rtcb = current_rtcb;
  if (rtcb == nullptr) return 0;
  if (rtcb->rtcb_addi == nullptr) rtcb->rtcb_addi = rec;
  rtcb->rtcb_addi_valid = 1;
  if (rtcb->rtcb_type == RTCB_TYPE_IFL) {
    static_cast<struct if_idx_obj *>(rtcb->rtcb_addi)[IFL_ADDI_GEN_LO] = {RTCB_TYPE_IFL, IFL_ADDI_GEN_LO, req->ilr_gennum};
    static_cast<struct if_idx_obj *>(rtcb->rtcb_addi)[IFL_ADDI_GEN_HI] = {RTCB_TYPE_IFL, IFL_ADDI_GEN_HI, 0};
  }
  return 0;
}

// ---- Attach, detach, change ----

int ifl_attach(ifd_t *ifd, ifl_t *ifl) {
  if (ifl_check_if_private(ifl, ifd)) ifl->ifl_kflags |= IFLK_PRIVATE;
  if (ifl_is_down_state(ifl)) ifl->ifl_kflags |= IFLK_DOWN;
  uint32_t gen = 0;
  (void)ifl_check_gen_num(ifl, &gen);
  if (if_pfe_platform_ifl_config != nullptr) {
    if (int e = if_pfe_platform_ifl_config(ifd, ifl, IFOP_ADD); e != 0) return e;
  }
  if (ifl->ifl_index != 0) {
    if (itable32_lookup(iftable[0], &ifl->ifl_index) != nullptr) return EEXIST;
    if (int e = itable32_insert(iftable[0], ifl, &ifl->ifl_index); e != 0) return e;
  } else {
    uint32_t index;
    int range = ifl_is_private(ifl) ? ITABLE_PRIVATE : ITABLE_PUBLIC;
    if (int e = itable32_alloc_with_dep(iftable[0], iftable_refs, ifl, &index, range); e != 0)
      return e;
    ifl->ifl_index = index;
  }
  ifl_add(ifd, ifl);
  ifl_count++;
  ifl_assign_gen_num(ifl, gen);
  if (rts_ifllisteners) rts_iflreport(IFOP_ADD, ifl, IFL_REPORT_REASON);
  rts_ifl_ifstate_attach(ifd, ifl);
  ifl->ifl_bpf = nullptr;
  return 0;
}

int ifl_plain_config(ifd_t *ifd, ifl_t *ifl, int op, struct iflconfig_req *req, ifl_t **out) {
  switch (op) {
    case IFOP_ADD: {
      auto *l = static_cast<ifl_t *>(malloc(sizeof(ifl_t), M_IFLOGICAL, M_NOWAIT | M_ZERO));
      if (l == nullptr) return ENOMEM;
      l->ifl_subunit = req->ilr_subunit;
      l->ifl_index = req->ilr_index;
      l->ifl_status = req->ilr_status;
      l->ifl_snmp_index = req->ilr_snmp_index;
      patricia_root_init(&l->ifl_ifvcs, 0, 4, 0);
      if (int e = ifl_attach(ifd, l); e != 0) {
        free(l, M_IFLOGICAL);
        return e;
      }
      *out = l;
      return 0;
    }
    case IFOP_CHANGE:
      ifl->ifl_status = req->ilr_status;
      ifl->ifl_snmp_index = req->ilr_snmp_index;
      *out = ifl;
      return 0;
    case IFOP_DELETE:
      ifl_detach(ifl);
      free(ifl, M_IFLOGICAL);
      *out = nullptr;
      return 0;
    default:
      return EOPNOTSUPP;
  }
}

void ifl_detach(ifl_t *ifl) {
  bpfifldetach(ifl);
  if (ifl->ifl_iffs != nullptr) panic("%s() still configured", "ifl_detach");
  if (ifl->ifl_dev == nullptr) panic("%s(): no ifd", "ifl_detach");
  if (if_pfe_platform_ifl_config != nullptr)
    (void)if_pfe_platform_ifl_config(nullptr, ifl, IFOP_DELETE);
  if (ifl->ifl_dev->ifd_index == 0) iflocal_channel_release(ifl);
  if (ksdb_client_session_get_by_ifl_idx(ifl->ifl_index) != nullptr)
    rts_stats_report(4, 16, ifl, 0);
  if (rts_ifllisteners) rts_iflreport(IFOP_DELETE, ifl, IFL_REPORT_REASON);
  rts_ifl_ifstate_detach(ifl);
  dfw_free_apply_info(&ifl->ifl_apply_info);
  ml_unit_release(ifl);
  itable32_invalidate(iftable[0], &ifl->ifl_index);
  ifl->ifl_index = 0;
  ifl_remove(ifl);
  ifl_count--;
}

void ifl_change(ifl_t *ifl, uint32_t bits) {
  if (bits & 0x1) {
    uint8_t down = ifl_is_down_state(ifl) ? IFLK_DOWN : 0;
    if (down != (ifl->ifl_kflags & IFLK_DOWN) && (ifl_is_private(ifl) || !if_re_is_backup())) {
      ifl->ifl_flaps++;
      ifl->ifl_kflags = static_cast<uint8_t>((ifl->ifl_kflags & ~IFLK_DOWN) | down);
      microtime(&ifl->ifl_flap_time);
    }
  }
  getmicrouptime(&ifl->ifl_change_time);
  uint32_t ignore = IFDS_IGNORE_DOWN1 | IFDS_IGNORE_DOWN2;
  bool ignores = (ifl->ifl_status & ignore) ||
                 (ifl->ifl_dev != nullptr && (ifl->ifl_dev->ifd_status & ignore));
  if (ignores && (ifl->ifl_status & 0x3)) {
    ifl->ifl_status &= ~0x3u;
    return;
  }
  if (bits != 0) {
    if (rts_ifllisteners) rts_iflreport(IFOP_CHANGE, ifl, bits);
    rts_ifl_ifstate_change(ifl, bits);
  }
  if (bits & 0x10) ifl->ifl_status |= IFLS_FILTER_CHANGED;
}

void ifl_kern_change(ifl_t *ifl, uint32_t bits) {
  getmicrouptime(&ifl->ifl_change_time);
  if (bits != 0) {
    if (rts_ifllisteners) rts_ifl_kern_report(IFOP_CHANGE, ifl, bits);
    rts_ifl_ifstate_change(ifl, bits);
  }
}

// ---- Alias index ----

int ifl_alias_alloc(ifl_t *ifl, uint32_t limit) {
  uint32_t old = ifl->ifl_alias_index, alias = 0;
  int err = 0;
  if (!if_re_is_backup()) {
    if (old != 0) return 0;
    err = itable32_alloc_with_dep(iftable[0], iftable_refs, ifl, &alias, ITABLE_PUBLIC);
  } else {
    struct rtcb *rtcb = current_rtcb;
    if (rtcb == nullptr || !rtcb->rtcb_addi_valid || rtcb->rtcb_addi == nullptr) return 0;
    if (rtcb->rtcb_type != RTCB_TYPE_IFL)
      panic("Assertion %s failed!", "addi && current_rtcb->rtcb_type == 6");
    alias = static_cast<struct if_idx_obj *>(rtcb->rtcb_addi)[IFL_ADDI_ALIAS].io_value;
    if (alias == old) return 0;
    if (old != 0) ifl_alias_free(ifl);
    if (alias == 0) {
      kern_log(LOG_ERR, "%s(%d) Unexpected index 0\n", "ifl_alias_alloc", __LINE__);
      return 0;
    }
    if (itable32_lookup(iftable[0], &alias) != nullptr) return EEXIST;
    err = itable32_insert(iftable[0], ifl, &alias);
  }
  if (err != 0) {
    kern_log(LOG_ERR, "%s(%d) Failed %s idx %u aidx %u\n", "ifl_alias_alloc", __LINE__, strerror(err),
             old, alias);
    return err;
  }
  if (alias > limit) {
    kern_log(LOG_CRIT, "%s: alias %u out of range for ifl %u\n", "ifl_alias_alloc", alias,
             ifl->ifl_index);
    itable32_remove(iftable[0], &alias);
    ifl->ifl_alias_index = 0;
    return ENOSPC;
  }
  ifl->ifl_alias_index = alias;
  return 0;
}

void ifl_alias_free(ifl_t *ifl) {
  if (ifl->ifl_alias_index != 0) itable32_invalidate(iftable[0], &ifl->ifl_alias_index);
  ifl->ifl_alias_index = 0;
}

// ---- Unit request ----

int ifl_request(int op, struct ifl_msg *msg, struct iflconfig_req *req, ifl_t **out) {
  msg_view v = view_of(msg);
  struct rtcb *rtcb = current_rtcb;
  struct if_idx_obj rec[IFL_ADDI_OBJS];
  ifd_t *ifd = nullptr;
  ifl_t *ifl = nullptr;
  int err = 0;

  if (op == IFOP_GETNEXT) {
    ifl = ifl_rtcb_getnext_ifl(v.ifl_index, v.ifd_index, v.namelen, v.name, req->ilr_subunit,
                               1);
    *out = ifl;
    return ifl == nullptr ? ENOENT : 0;
  }
  if (op == IFOP_ADD && v.ifd_index == 0 && v.namelen == 0) return EINVAL;
  if (op == IFOP_DEVUNIT) {
    ifd = device_of(v.ifd_index, v.namelen, v.name);
    if (ifd == nullptr) return ENOENT;
    if (ifd->ifd_ops.iflconfig == nullptr) return EOPNOTSUPP;
    if (!rts_rtcb_op_ok(rtcb, ifd_is_private(ifd), IFOP_DEVUNIT)) return ENOENT;
    return ifd->ifd_ops.iflconfig(ifd, nullptr, IFOP_DEVUNIT, req, out);
  }

  if (op != IFOP_ADD && v.ifl_index != 0) {
    ifl = ifl_lookup_index(v.ifl_index);
  } else if (op == IFOP_GET && v.ifd_index == 0 && v.namelen == 0) {
    if (req->ilr_snmp_index != 0) {
      ifl = ifl_of_snmp(ifl_snmp_patroot != nullptr
                            ? patricia_get(ifl_snmp_patroot, 4, &req->ilr_snmp_index)
                            : nullptr);
    } else {
      struct ksdb_client_session *s = ksdb_client_session_get(v.session);
      if (s == nullptr) return ENOENT;
      ifl = ifl_lookup_index(ksdb_client_session_ifl_index(s));
    }
  } else {
    ifd = device_of(v.ifd_index, v.namelen, v.name);
    if (ifd != nullptr) ifl = ifl_find(ifd, req->ilr_subunit);
  }
  if (ifl != nullptr) ifd = ifl->ifl_dev;
  *out = ifl;

  if (op == IFOP_ADD && ifd != nullptr) {
    if (!rts_rtcb_op_ok(rtcb, ifd_is_private(ifd), IFOP_ADD)) return ENOENT;
  } else if (op != IFOP_ADD && ifl != nullptr) {
    if (!rts_rtcb_sync_op_ok(rtcb, ifl_is_private(ifl), op, ifl, RTCB_TYPE_IFL)) return ENOENT;
  }

  if (op == IFOP_ADD || op == IFOP_CHANGE) {
    memset(rec, 0, sizeof rec);
    for (uint32_t i = 0; i < v.ninfos; i++)
      if (v.infos[i] != nullptr && v.infos[i]->type == IF_IDX_INFO_TYPE)
        if_fill_obj_array_idl(rec, sizeof rec, v.infos[i]);
    if (req->ilr_info != nullptr) {
      if (int e = if_process_obj_index(req->ilr_info, fill_obj_cb, rec, sizeof rec); e != 0) {
        kern_log(LOG_ERR, "%s: Error %d parsing info!\n", "ifl_request", e);
        return e;
      }
    }
    if (rtcb != nullptr) {
      rtcb->rtcb_addi = rec;
      if (!rtcb->rtcb_addi_valid) rtcb->rtcb_addi_valid = 1;
    }
    (void)ifl_set_addi_gen_num(req, rec);
  }

  switch (op) {
    case IFOP_ADD:
      if (ifl != nullptr) {
        err = EEXIST;
        break;
      }
      if (ifd == nullptr) {
        err = ENOENT;
        break;
      }
      if (ifd->ifd_ops.iflconfig == nullptr) {
        err = EOPNOTSUPP;
        break;
      }
      err = ifd->ifd_ops.iflconfig(ifd, nullptr, IFOP_ADD, req, out);
      if (err == 0 && *out != nullptr) {
        ifl = *out;
        ifl->ifl_attr_f = req->ilr_attr_f;
        if (!ifl_is_private(ifl) && if_re_is_backup()) copy_master_flaps(ifl, req, v);
        if (ifd->ifd_ops.pfe_iflconfig != nullptr)
          err = ifd->ifd_ops.pfe_iflconfig(ifl, IFOP_ADD, req);
        if_pfe_services_update_channels(ifl, 0, req);
      }
      if (rtcb != nullptr) rtcb->rtcb_addi = nullptr;
      if (err == 0 && ifl != nullptr) {
        err = ifl_snmp_enter(ifl);
        if (err == 0 && v.session != 0) err = ksdb_client_session_add(v.session, ifl->ifl_index, nullptr);
      }
      return err;
    case IFOP_DELETE: {
      if (ifl == nullptr) {
        err = ENOENT;
        break;
      }
      if (ifl->ifl_index == 0) {
        err = EINVAL;
        break;
      }
      if_pfe_services_update_channels(ifl, 1, req);
      if (ifl->ifl_tunnel_token != nullptr) {
        sul_send_tunnel_token_delete(ifl);
        sul_rx_tunnel_token_free(ifl);
      }
      free_block(&ifl->ifl_stats_base);
      free_block(&ifl->ifl_stats2);
      free_block(&ifl->ifl_stats3);
      free_block(&ifl->ifl_stats2_base);
      if (ifl->ifl_polstats != nullptr) free(ifl->ifl_polstats, M_IFLPOLSTAT);
      if (ifl->ifl_polstats_base != nullptr) free(ifl->ifl_polstats_base, M_IFLPOLSTAT);
      ifl->ifl_polstats = ifl->ifl_polstats_base = nullptr;
      if (ifl->ifl_iffs != nullptr) {
        err = EBUSY;
        break;
      }
      if (ifd->ifd_ops.iflconfig == nullptr) {
        err = EOPNOTSUPP;
        break;
      }
      gencfg_proxy_mark_delete(1, ifl);
      (void)cos_ifl_clean(ifl->ifl_index);
      snmp_ifl_delete(ifl);
      if (ifd->ifd_ops.pfe_iflconfig != nullptr &&
          (err = ifd->ifd_ops.pfe_iflconfig(ifl, IFOP_DELETE, req)) != 0)
        break;
      req->ilr_index = ifl->ifl_index;
      err = ifd->ifd_ops.iflconfig(ifd, ifl, IFOP_DELETE, req, out);
      break;
    }
    case IFOP_CHANGE: {
      if (ifl == nullptr) {
        err = ENOENT;
        break;
      }
      if (ifd->ifd_ops.iflconfig == nullptr) {
        err = EOPNOTSUPP;
        break;
      }
      if (req->ilr_change & IFL_CHANGE_POINT) {
        if (ifd->ifd_ops.iflpointchange == nullptr) {
          kern_log(LOG_ERR, "%s: IFL pointchange not supported on %s.%d\n", "ifl_request",
                   ifd->ifd_name, ifl->ifl_subunit);
          err = EOPNOTSUPP;
        } else {
          err = ifd->ifd_ops.iflpointchange(ifd, ifl, req);
        }
      } else {
        (void)if_change_validate_user("ifl_request");
        err = ifd->ifd_ops.iflconfig(ifd, ifl, IFOP_CHANGE, req, out);
        if (err == 0) {
          if (ifd->ifd_ops.pfe_iflconfig != nullptr)
            err = ifd->ifd_ops.pfe_iflconfig(ifl, IFOP_CHANGE, req);
          if_pfe_services_update_channels(ifl, 0, req);
        }
      }
      if (rtcb != nullptr) rtcb->rtcb_addi = nullptr;
      if (!ifl_is_private(ifl) && if_re_is_backup()) {
        uint16_t before = ifl->ifl_flaps;
        copy_master_flaps(ifl, req, v);
        if (ifl->ifl_flaps != before) ifl_change(ifl, 0x1);
      }
      if (err == 0) err = ifl_snmp_enter(ifl);
      return err;
    }
    case IFOP_GET: err = ifl == nullptr ? ENOENT : 0; break;
    default: err = EINVAL; break;
  }
  if (rtcb != nullptr) rtcb->rtcb_addi = nullptr;
  return err;
}

}  // extern "C"
