// The line-card driver. Every line card gets a pseudo device whose one
// unit carries the card's bridging family; the family is registered with
// the bridging layer as the card's instance and owns the next hop that
// routes use to reach the card. The engines learn of the device from a
// short device message.

#include "netpfe/if_pfe_lc.h"

#include "libkern/patricia.h"
#include "net/if_family.h"
#include "net/if_unit.h"
#include "net/if_var_req.h"
#include "net/rt_nexthop.h"
#include "netpfe/if_pfe_config.h"
#include "netpfe/if_pfe_tlv.h"
#include "netpfe/pfe_peer.h"
#include "netrtsock/rtsock.h"
#include "netvpls/bridge_lc.h"
#include "platform/qrv_prodinfo.h"
#include "platform/qrv_syscaps.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

constexpr uint32_t kBackupFlagMask = 0xF97EBCDFu;
constexpr uint32_t kMasterFlagMask = 0xF91EACD6u;
constexpr uint8_t kLinkType = 3;
constexpr uint8_t kEncap = 14;
constexpr uint32_t kIfdChangeAdd = 17;
constexpr uint32_t kIfdChangeSnmp = 0x2000;
constexpr uint32_t kIfdChangeTlv = 0x1000;
constexpr uint32_t kIflChangeMtu = 32;
constexpr int kCommonDataProducts[] = {21, 33, 48};
constexpr uint8_t kNhType = 2;
constexpr uint8_t kNhFlag = 0x8;

bool backup() { return if_re_is_backup(); }

bool common_data_product() {
  for (int p : kCommonDataProducts)
    if (qrv_product_type == p) return true;
  return false;
}

// The next hop each line-card family owns; a family has at most one.
struct lc_family {
  const iff_t *iff;
  struct rnh *nh;
  struct lc_family *next;
};
struct lc_family *families;

struct lc_family **family_slot(const iff_t *iff) {
  struct lc_family **pp = &families;
  while (*pp != nullptr && (*pp)->iff != iff) pp = &(*pp)->next;
  return pp;
}

void forget_family(const iff_t *iff) {
  struct lc_family **pp = family_slot(iff);
  if (*pp == nullptr) return;
  struct lc_family *f = *pp;
  *pp = f->next;
  free(f, M_DEVBUF);
}

// The slot forms of the operations whose own forms say more.
int getrewrite_slot(ifl_t *ifl, void *buf, int) {
  uint32_t len = 0;
  const uint8_t *bytes = if_pfe_lc_getrewrite(ifl, &len);
  if (buf != nullptr) *static_cast<const uint8_t **>(buf) = bytes;
  return bytes != nullptr ? static_cast<int>(len) : 0;
}
// The family's next hop goes in the index object of its slot.
static_assert(sizeof(struct if_pfe_lc_iffinfo_rec) == sizeof(struct if_idx_obj));
int iffinfo_slot(int, iff_t *iff, struct ifd_devinfo_buf *win, struct if_idx_obj *objs) {
  return if_pfe_lc_iffinfo(win != nullptr ? win->idb_kind : 0, iff, nullptr,
                           objs != nullptr ? reinterpret_cast<struct if_pfe_lc_iffinfo_rec *>(&objs[2]) : nullptr);
}

void install_ops(ifd_t *ifd) {
  struct ifd_ops &o = ifd->ifd_ops;
  o.ifdconfig = if_pfe_lc_ifdconfig;
  o.iflconfig = if_pfe_lc_iflconfig;
  o.iffconfig = if_pfe_lc_iffconfig;
  o.iffinfo = iffinfo_slot;
  o.getrewrite = getrewrite_slot;
  o.ifdupdate = reinterpret_cast<void *>(if_pfe_lc_pfe_update);
}

void release_device(ifd_t *ifd) {
  if (ifd->ifd_pfe != nullptr) {
    if (ifd->ifd_pfe->drv_state != nullptr) free(ifd->ifd_pfe->drv_state, M_IFDEVICE);
    ifd->ifd_pfe->drv_state = nullptr;
    if_pfe_ifd_context_free(ifd);
  }
  free(ifd, M_IFDEVICE);
}

void release_unit(ifl_t *ifl) { free(ifl, M_IFLOGICAL); }

}  // namespace

extern "C" {

const struct iff_procs lc_family_procs = {
    .nhresolve = nullptr,
    .nhrequest = lc_nhrequest,
};

struct ifd_add_entry ifd_add_if_pfe_lc = {{}, "lc-", if_pfe_lc_ifd_add};

uint32_t lc_instance_for_ifl(ifl_t *ifl) {
  const ifd_t *ifd = ifl->ifl_dev;
  return static_cast<uint32_t>(ifd->ifd_media.ifm_fpc_slot * qrv_lcs_per_nic() + ifd->ifd_media.ifm_pic);
}

void if_pfe_lc_attach(void) {
  ifd_add_register(&ifd_add_if_pfe_lc);
  bridge_lc_register(lc_instance_for_ifl, static_cast<uint32_t>(qrv_lcs_per_nic() * qrv_router_max_fpc_slots));
}

int if_pfe_lc_modevent(struct module *, int event, void *) {
  switch (event) {
    case MOD_LOAD:
      if_pfe_lc_attach();
      return 0;
    case MOD_UNLOAD:
      printf("if_pfe_lc module unload - not possible for this module type\n");
      return EINVAL;
    default:
      return EOPNOTSUPP;
  }
}

// ---- the device ----

int if_pfe_lc_ifd_add(void *, int, unsigned namelen, const char *name, struct ifdconfig_req *req, ifd_t **out) {
  if (req == nullptr || req->idr_media == nullptr) return EINVAL;
  const ifmedia_t *m = req->idr_media;
  if (m->ifm_fpc_slot >= qrv_router_max_fpc_slots) {
    kern_log(LOG_CRIT, "%s: Bad nic %d\n", "if_pfe_lc_ifd_add", m->ifm_fpc_slot);
    return EINVAL;
  }
  // The device, its context (an allocation of its own, which the frame
  // releases at the delete) and the 8-byte rewrite block.
  auto *ifd = static_cast<ifd_t *>(malloc(sizeof(ifd_t), M_IFDEVICE, M_NOWAIT | M_ZERO));
  if (ifd == nullptr) return ENOMEM;
  ifd->ifd_pfe = static_cast<struct if_pfe_ifd_context *>(
      malloc(sizeof(struct if_pfe_ifd_context), M_DEVBUF, M_NOWAIT | M_ZERO));
  void *rewrite = malloc(IF_PFE_LC_REWRITE_LEN, M_IFDEVICE, M_NOWAIT | M_ZERO);
  if (ifd->ifd_pfe == nullptr || rewrite == nullptr) {
    if (rewrite != nullptr) free(rewrite, M_IFDEVICE);
    release_device(ifd);
    return ENOMEM;
  }
  ifd->ifd_pfe->drv_state = rewrite;
  install_ops(ifd);
  ifd->ifd_flags = IFDF_PRESENT | IFDF_RUNNING;
  strncpy(ifd->ifd_name, name, namelen < IFD_NAMELEN ? namelen : IFD_NAMELEN);
  ifd->ifd_media = *m;
  ifd->ifd_media.ifm_porttype = IF_PFE_LC_PORTTYPE;
  ifd->ifd_index = req->idr_index;
  if_pfe_ifd_record_fill(ifd);
  if (ifd_attach(ifd) != 0) {
    release_device(ifd);
    return ENOMEM;
  }
  ifd_change(ifd, kIfdChangeAdd);
  // A backup receives the unit by replication.
  if (!backup()) {
    struct iflconfig_req unit = {};
    unit.ilr_subunit = IF_PFE_LC_UNIT;
    ifl_t *ifl = nullptr;
    if (int e = if_pfe_lc_iflconfig(ifd, nullptr, IFOP_ADD, &unit, &ifl); e != 0) {
      ifd_detach(ifd);
      release_device(ifd);
      return e;
    }
  }
  *out = ifd;
  return 0;
}

int if_pfe_lc_ifdconfig(ifd_t *ifd, int op, struct ifdconfig_req *req) {
  switch (op) {
    case IFOP_ADD: return EINVAL;
    case IFOP_CHANGE: {
      if (req == nullptr) return EINVAL;
      uint32_t change = 0;
      if (req->idr_snmp_index != 0 && req->idr_snmp_index != ifd->ifd_snmp_index) {
        ifd->ifd_snmp_index = req->idr_snmp_index;
        change |= kIfdChangeSnmp;
      }
      bool carried = false;
      const int e = if_pfe_ifdconfig_req_tlv(ifd, req, &carried);
      if (carried) change |= kIfdChangeTlv;
      if (e != 0) return e;
      if (change != 0) ifd_change(ifd, change);
      return 0;
    }
    case IFOP_GET: return 0;
    case IFOP_DELETE:
      ifd_detach(ifd);
      release_device(ifd);
      return 0;
    default: return EOPNOTSUPP;
  }
}

// ---- the unit ----

int if_pfe_lc_iflconfig(ifd_t *ifd, ifl_t *ifl, int op, struct iflconfig_req *req, ifl_t **out) {
  const uint32_t flags = req != nullptr ? req->ilr_status & (backup() ? kBackupFlagMask : kMasterFlagMask) : 0;
  if (!backup() && req != nullptr && req->ilr_info != nullptr) return EINVAL;
  switch (op) {
    case IFOP_ADD: {
      auto *l = static_cast<ifl_t *>(malloc(sizeof(ifl_t), M_IFLOGICAL, M_NOWAIT | M_ZERO));
      if (l == nullptr) return ENOMEM;
      l->ifl_subunit = req->ilr_subunit;
      l->ifl_status = flags;
      l->ifl_index = req->ilr_index;
      l->ifl_mtu = req->ilr_cfg_mtu;
      l->ifl_link_type = kLinkType;
      l->ifl_encap = kEncap;
      patricia_root_init(&l->ifl_ifvcs, 0, 4, 0);
      if (int e = ifl_attach(ifd, l); e != 0) {
        release_unit(l);
        return e;
      }
      if (out != nullptr) *out = l;
      if (backup()) return 0;
      struct iffconfig_req fam = {};
      fam.ifr_af = IF_PFE_LC_FAMILY;
      fam.ifr_rtb_id = 1;
      iff_t *iff = nullptr;
      if (int e = if_pfe_lc_iffconfig(l, nullptr, IFOP_ADD, &fam, &iff, 0); e != 0) {
        ifl_detach(l);
        release_unit(l);
        if (out != nullptr) *out = nullptr;
        return e;
      }
      return 0;
    }
    case IFOP_CHANGE:
      if (req->ilr_cfg_mtu != 0 && req->ilr_cfg_mtu != ifl->ifl_mtu) {
        ifl->ifl_mtu = req->ilr_cfg_mtu;
        ifl_change(ifl, kIflChangeMtu);
      }
      if (out != nullptr) *out = ifl;
      return 0;
    case IFOP_DELETE:
      ifl_detach(ifl);
      release_unit(ifl);
      if (out != nullptr) *out = nullptr;
      return 0;
    default: return EOPNOTSUPP;
  }
}

// ---- the family ----

int if_pfe_lc_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out, uint32_t) {
  const uint8_t af = req != nullptr ? req->ifr_af : iff != nullptr ? iff->iff_af : 0;
  if (af != IF_PFE_LC_FAMILY) return EPROTONOSUPPORT;
  const uint32_t instance = lc_instance_for_ifl(ifl);
  switch (op) {
    case IFOP_ADD: {
      auto *f = static_cast<iff_t *>(malloc(sizeof(iff_t), M_IFFAMILY, M_NOWAIT | M_ZERO));
      if (f == nullptr) return ENOMEM;
      f->iff_procs = &lc_family_procs;
      f->iff_flags = uint64_t{req->ifr_flags[0]} | uint64_t{req->ifr_flags[1]} << 32;
      f->iff_af = req->ifr_af;
      f->iff_rtb_id = req->ifr_rtb_id;
      f->iff_mtu = 0xffffffffu;
      if (int e = iff_attach(ifl, f); e != 0) {
        free(f, M_IFFAMILY);
        return e;
      }
      if (int e = vpls_iff_aux_op(f, IFOP_ADD, ifl->ifl_index, 1); e != 0) {
        iff_detach(f);
        free(f, M_IFFAMILY);
        return e;
      }
      if (common_data_product()) {
        if (int e = vpls_iff_aux_add_common_data(f, req->ifr_infos, nullptr, req->ifr_ninfos); e != 0) {
          kern_log(LOG_ERR, "%s() error [%s] in adding vpls iff common data for %s.%d", "if_pfe_lc_iffconfig",
                   strerror(e), ifl->ifl_dev->ifd_name, ifl->ifl_subunit);
          return e;
        }
      }
      const int e = bridge_lc_instance_register(instance, f);
      if (out != nullptr) *out = f;
      return e;
    }
    case IFOP_DELETE: {
      bridge_lc_instance_unregister(instance);
      if (common_data_product()) vpls_iff_aux_delete_common_data(iff);
      (void)vpls_iff_aux_op(iff, IFOP_DELETE, ifl->ifl_index, 1);
      struct rnh *nh = if_pfe_lc_family_nh(iff);
      forget_family(iff);
      iff_detach(iff);
      if (nh != nullptr) rnh_detach(nh);
      free(iff, M_IFFAMILY);
      if (out != nullptr) *out = nullptr;
      return 0;
    }
    default: return EOPNOTSUPP;
  }
}

struct rnh *if_pfe_lc_family_nh(const iff_t *iff) {
  struct lc_family *f = *family_slot(iff);
  return f != nullptr ? f->nh : nullptr;
}

int lc_nhrequest(struct rtb *, iff_t *iff, int type, uint8_t flags, uint8_t, const void *, uint32_t, uint32_t,
                 uint8_t, void *, const uint8_t *, struct rnh **out) {
  *out = nullptr;
  if (flags != 0 || type != kNhType) return EINVAL;
  if (struct rnh *nh = if_pfe_lc_family_nh(iff); nh != nullptr) {
    *out = nh;
    return 0;
  }
  nh_idx_t index = 0;
  if (backup()) {
    struct rtcb *rp = current_rtcb;
    if (rp != nullptr && rp->rtcb_addi != nullptr) {
      if (rp->rtcb_type != 7)
        panic("Assertion %s (file %s, line %d) failed!", "addi && current_rtcb->rtcb_type == 7", __FILE__,
              __LINE__);
      uint32_t aux = 0;
      rnh_addi_get_nhindex(&index, &aux);
    }
  }
  auto *f = static_cast<struct lc_family *>(malloc(sizeof(struct lc_family), M_DEVBUF, M_NOWAIT | M_ZERO));
  if (f == nullptr) return ENOMEM;
  rnh_t *nh = rnh_alloc2(sizeof(rnh_t), index, iff->iff_ifl->ifl_kflags & IFLK_PRIVATE);
  if (nh == nullptr) {
    free(f, M_DEVBUF);
    return ENOMEM;
  }
  nh->rnh_output = nullptr;
  nh->rnh_iff = iff;
  nh->rnh_type = kNhType;
  nh->rnh_flags |= kNhFlag;
  rnh_attach(nh);
  f->iff = iff;
  f->nh = nh;
  f->next = families;
  families = f;
  *out = nh;
  return 0;
}

int if_pfe_lc_iffinfo(int kind, iff_t *iff, void *, struct if_pfe_lc_iffinfo_rec *out) {
  if (kind == IFINFO_APPEND || iff->iff_af != IF_PFE_LC_FAMILY || out == nullptr) return 0;
  if (struct rnh *nh = if_pfe_lc_family_nh(iff); nh != nullptr) *out = {5, 2, nh->rnh_index};
  return 0;
}

// ---- rewrite and the engines ----

const uint8_t *if_pfe_lc_getrewrite(ifl_t *ifl, uint32_t *len) {
  *len = IF_PFE_LC_REWRITE_LEN;
  const ifd_t *ifd = ifl->ifl_dev;
  if (ifd == nullptr || ifd->ifd_pfe == nullptr) return nullptr;
  return static_cast<const uint8_t *>(ifd->ifd_pfe->drv_state);
}

int if_pfe_lc_pfe_update(ifd_t *ifd, struct pfe_peer *peer, int op) {
  if (op != IFOP_ADD) return 0;
  if (!peer_need_send(peer, 3, IF_PFE_LC_DEV_SUBTYPE, ifd->ifd_media.ifm_fpc_slot, 0, get_peer_class_mask(ifd, peer)))
    return 0;
  auto *b = static_cast<uint8_t *>(peer_build_ipc(peer, 3, IF_PFE_LC_DEV_SUBTYPE, IF_PFE_LC_DEV_LEN));
  if (b == nullptr) return ENOMEM;
  memset(b, 0, IF_PFE_LC_DEV_LEN);
  const uint32_t index = htonl(ifd->ifd_index);
  const uint16_t one = htons(1);
  memcpy(b, &index, 4);
  memcpy(b + 6, &one, 2);
  return peer_send(peer, b);
}

}  // extern "C"

namespace {
moduledata_t if_pfe_lc_mod = {"if_pfe_lc", if_pfe_lc_modevent, nullptr};
}  // namespace
// The load step registers the device kinds, so it runs just after the
// interface layer's start-up has made the kinds' tree.
DECLARE_MODULE(if_pfe_lc, if_pfe_lc_mod, SI_SUB_CONFIGURE, SI_ORDER_SECOND);
