// The discard device "dsc". It is attached once, when its module
// registers, and never goes away; unit 0 is the only unit it takes and
// IPv4 the only family, whose routes drop what they are given. The device
// request here serves the other static pseudo-devices too.

#include "net/if_dsc.h"

#include "net/if_dev.h"
#include "net/if_stats.h"
#include "net/if_unit.h"
#include "netinet/in.h"
#include "netinet/in_dsc.h"
#include "netrtsock/qrv_caps.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/systm.h"

// Keeps one static device record and answers the device, unit and family requests made of it; the
// pseudo_ routines hold the part other static devices can share. Loading the module runs
// dsc_attach, which fills the record, installs the three request handlers and attaches it. A unit
// is allocated on add and freed on delete, and it cannot go while a family hangs on it. Change
// requests first collect bits for what differs and then report them in one call, which is skipped
// when no bit is set.
ifd_t dscdev;

namespace {

constexpr uint32_t kChangeFlags = 0x2, kChangeSnmp = 0x2000;
constexpr uint32_t kIflChangeFlags = 0x1, kIflChangeSnmp = 0x20;

int dsc_unit_add(ifd_t *ifd, struct iflconfig_req *req, ifl_t **out) {
  // M_NOWAIT lets the allocation fail, and M_ZERO leaves the fields not set below at zero. The
  // unit is freed here if the attach fails; after a successful attach only the delete request
  // frees it.
  auto *ifl = static_cast<ifl_t *>(malloc(sizeof(ifl_t), M_IFLOGICAL, M_NOWAIT | M_ZERO));
  if (ifl == nullptr) return ENOMEM;
  ifl->ifl_subunit = req->ilr_subunit;
  ifl->ifl_status = pseudo_ifl_flags(req);
  ifl->ifl_snmp_index = req->ilr_snmp_index;
  ifl->ifl_index = req->ilr_index;
  ifl->ifl_lrid = req->ilr_lrid;
  ifl->ifl_dev = ifd;
  if (int e = ifl_attach(ifd, ifl)) {
    free(ifl, M_IFLOGICAL);
    return e;
  }
  *out = ifl;
  return 0;
}

}  // namespace

extern "C" {

void pseudo_ifd_fill(ifd_t *ifd, const struct pseudo_ifd_attrs &a) {
  ifd->ifd_pfe_attr.ipa_attr_d = a.pa_attr16;
  ifd->ifd_flags = a.pa_flags;  // the 16-bit flags; requests change the state word
  ifd->ifd_mtu = ~0u;
  ifd->ifd_media.ifm_byte0 = a.pa_iftype;
  ifd->ifd_media.ifm_class = a.pa_media;
  ifd->ifd_media.ifm_fpc_slot = IFM_FPC_NONE;
  // The word sits at a word index inside the statistics area, hence the factor 4; memcpy stores it
  // without assuming that the area is aligned or typed for it.
  memcpy(ifd->ifd_stats + IFD_STATS_DEVICE_ONLY_WORD * 4, &a.pa_word, 4);
  ifd->ifd_config_word = a.pa_further;
}

uint64_t pseudo_ifd_speed(const ifd_t *ifd) {
  // The high word is widened before the shift, which would otherwise lose it: words[1] = 2 and
  // words[0] = 0x540BE400 give 0x2540BE400.
  return static_cast<uint64_t>(ifd->ifd_media.ifm_words[1]) << 32 | ifd->ifd_media.ifm_words[0];
}

// The attach routine returns nothing, so a load answers 0 whatever happened; an attach that can
// fail has to deal with that itself, as the discard device does by panicking.
int pseudo_modevent(const char *name, int event, void (*attach)(void)) {
  switch (event) {
    case MOD_LOAD:
      attach();
      return 0;
    case MOD_UNLOAD:
      printf("%s module unload - not possible for this module type\n", name);
      return EINVAL;
    default: return EOPNOTSUPP;
  }
}

uint32_t pseudo_ifl_flags(const struct iflconfig_req *req) {
  // Bits outside the mask are dropped, not merged with old ones. A backup takes the additional
  // bits 0x601009.
  return req->ilr_status & (qrv_backup_replicated() ? PSEUDO_IFL_TAKE_BACKUP : PSEUDO_IFL_TAKE);
}

// A device request names no unit (its record has no unit number), so none
// can be refused for naming one. The request's flags are the device's
// 32-bit state word, the one its down bits live in.
int pseudo_ifdconfig(ifd_t *ifd, struct ifdconfig_req *req, uint32_t *change) {
  if (req == nullptr) return EINVAL;
  const bool backup = qrv_backup_replicated();
  const uint32_t take = backup ? PSEUDO_IFD_TAKE_BACKUP : PSEUDO_IFD_TAKE;
  const uint32_t keep = backup ? PSEUDO_IFD_KEEP_BACKUP : PSEUDO_IFD_KEEP;
  // Only the taken bits are compared, so a request differing elsewhere changes nothing. Each keep
  // mask is the complement of its take mask, so the new word has every bit from exactly one
  // source; a backup also takes the bits 0x30009 from the request.
  if ((req->idr_status & take) != (ifd->ifd_status & take)) {
    ifd->ifd_status = (req->idr_status & take) | (ifd->ifd_status & keep);
    *change |= kChangeFlags;
  }
  // An index of 0 in the request means no new index, and the present one stays.
  if (req->idr_snmp_index != 0 && req->idr_snmp_index != ifd->ifd_snmp_index) {
    ifd->ifd_snmp_index = req->idr_snmp_index;
    *change |= kChangeSnmp;
  }
  // Bits the caller had already set in *change count too, so its own changes are reported by this
  // same call even if nothing differed here.
  if (*change != 0) ifd_change(ifd, *change);
  return 0;
}

uint32_t pseudo_ifl_change(ifl_t *ifl, const struct iflconfig_req *req) {
  uint32_t change = 0;
  const uint32_t flags = pseudo_ifl_flags(req);
  // The whole status word is compared and replaced, unlike the device's: a bit outside the mask
  // that the unit held is cleared and counts as a change.
  if (flags != ifl->ifl_status) {
    ifl->ifl_status = flags;
    change |= kIflChangeFlags;
  }
  if (req->ilr_snmp_index != 0 && req->ilr_snmp_index != ifl->ifl_snmp_index) {
    ifl->ifl_snmp_index = req->ilr_snmp_index;
    change |= kIflChangeSnmp;
  }
  return change;
}

int dsc_ifdconfig(ifd_t *ifd, int, struct ifdconfig_req *req) {
  uint32_t change = 0;
  return pseudo_ifdconfig(ifd, req, &change);
}

int dsc_iflconfig(ifd_t *ifd, ifl_t *ifl, int op, struct iflconfig_req *req, ifl_t **out) {
  // A change leaves *out alone until it succeeds. An add writes *out, so it needs a non-null
  // pointer; change and delete accept NULL.
  if (out != nullptr && op != IFOP_CHANGE) *out = nullptr;
  if (op == IFOP_ADD || op == IFOP_CHANGE) {
    if (req == nullptr) return EINVAL;
    if (req->ilr_subunit != 0) return EINVAL;  // dsc has unit 0 only
  }
  switch (op) {
    case IFOP_ADD: return dsc_unit_add(ifd, req, out);
    case IFOP_CHANGE:
      if (ifl == nullptr) return EINVAL;
      if (uint32_t change = pseudo_ifl_change(ifl, req)) ifl_change(ifl, change);
      if (out != nullptr) *out = ifl;
      return 0;
    case IFOP_DELETE:
      if (ifl == nullptr) return EINVAL;
      // The unit's memory is freed below, so a family still attached would be left pointing at it.
      if (ifl->ifl_iffs != nullptr) return EISCONN;
      ifl_detach(ifl);
      free(ifl, M_IFLOGICAL);
      return 0;
    default: return EOPNOTSUPP;
  }
}

int pseudo_iff_dispatch(const struct pseudo_iff_row *rows, unsigned nrows, ifl_t *ifl, iff_t *iff, int op,
                        struct iffconfig_req *req, iff_t **out, int missing) {
  // An existing family decides the code, even if the request names another; without one the
  // request does, and with neither the code is 0. The first row that matches takes the request.
  const unsigned af = iff != nullptr ? iff->iff_af : req != nullptr ? req->ifr_af : 0;
  struct iff_filter *filter = req != nullptr ? req->ifr_filter : nullptr;
  for (unsigned i = 0; i < nrows; i++)
    if (rows[i].pr_af == af) return rows[i].pr_config(ifl, iff, op, req, out, filter);
  return missing;
}

int dsc_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out, uint32_t) {
  static constexpr pseudo_iff_row rows[] = {{AF_INET_CODE, in_dsc_iffconfig}};
  return pseudo_iff_dispatch(rows, 1, ifl, iff, op, req, out, EPROTONOSUPPORT);
}

int dsc_attach(void) {
  // Clearing the record would wipe one already in the device tree, so this runs once. Name, index,
  // attributes and handlers are all set before ifd_attach makes the device known.
  memset(&dscdev, 0, sizeof dscdev);
  strlcpy(dscdev.ifd_name, "dsc", sizeof dscdev.ifd_name);
  dscdev.ifd_index = DSC_IFD_INDEX;
  pseudo_ifd_fill(&dscdev, {3, 0x12, 1, 2, 3, 6});
  dscdev.ifd_ops.ifdconfig = dsc_ifdconfig;
  dscdev.ifd_ops.iflconfig = dsc_iflconfig;
  dscdev.ifd_ops.iffconfig = dsc_iffconfig;
  return ifd_attach(&dscdev);
}

int if_dsc_modevent(struct module *, int event, void *) {
  return pseudo_modevent("if_dsc", event, [] {
    if (dsc_attach() != 0) panic("dsc attach");
  });
}

}  // extern "C"

namespace {
moduledata_t if_dsc_mod = {"if_dsc", if_dsc_modevent, nullptr};
}  // namespace
// After ifinit, which makes the device tree.
DECLARE_MODULE(if_dsc, if_dsc_mod, SI_SUB_CONFIGURE, SI_ORDER_SECOND);
