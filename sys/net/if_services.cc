// Units of services, monitoring, st and vp devices. The devices belong to
// the forwarding-engine drivers, which name these routines in their device
// records; the four kinds share one unit frame and differ by the table
// below.

#include "net/if_services.h"

#include "net/if_dsc.h"
#include "net/if_family.h"
#include "net/if_stats.h"
#include "net/if_tree.h"
#include "net/if_unit.h"
#include "netinet/in.h"
#include "netinet/in_dsc.h"
#include "netinet/in_monitor.h"
#include "netinet/in_services.h"
#include "netinet/in_st.h"
#include "netpfe/if_pfe_services_chan.h"
#include "netrtsock/qrv_caps.h"
#include "nettag/tag_pseudo.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

enum kind { kServices, kMonitor, kSt, kVp };

constexpr uint32_t kReqDoubleP2p = 0x80000, kDevHardDownUnits = 0x20000;
constexpr uint32_t kServicesChangeMask = 0xf91eacde;
constexpr uint8_t kServicesLinkPlain = 36;
constexpr uint32_t kChangeFlags = 0x1, kChangeSnmp = 0x20, kChangeSpeed = 0x40;
constexpr uint32_t kNoUnitFlags = 0xdead;

struct svc_ifl {
  ifl_t sv_ifl;
  uint8_t sv_stats[IFD_STATS_SIZE];
  uint8_t sv_tag[MONITOR_TAG_LEN];
};

svc_ifl *svc_of(const ifl_t *ifl) { return reinterpret_cast<svc_ifl *>(const_cast<ifl_t *>(ifl)); }

bool backup() { return qrv_backup_replicated(); }
uint32_t flag_mask() { return backup() ? PSEUDO_IFL_TAKE_BACKUP : PSEUDO_IFL_TAKE; }

// The defaults of a kind: link type and encapsulation by the device-type
// code where the kind has them.
uint8_t default_link(kind k, const ifd_t *ifd) {
  switch (k) {
    case kServices: return ifd->ifd_hwcode == 56 ? 38 : ifd->ifd_hwcode == 58 ? 39 : 36;
    case kMonitor: return 27;
    case kSt: return 46;
    case kVp: return 45;
  }
  return 0;
}
uint8_t default_encap(kind k, const ifd_t *ifd) {
  switch (k) {
    case kServices:
      return ifd->ifd_hwcode == 56 ? 58 : ifd->ifd_hwcode == 58 ? 59 : ifd->ifd_hwcode == 71 ? 66 : 52;
    case kMonitor: return 44;
    case kSt: return 69;
    case kVp: return 68;
  }
  return 0;
}

uint32_t add_flags(kind k, const ifd_t *ifd, const struct iflconfig_req *req) {
  uint32_t f = req->ilr_status & flag_mask();
  switch (k) {
    case kServices:
      f |= (req->ilr_status & kReqDoubleP2p) ? 0x18 : 0x10;
      if (!backup() && (ifd->ifd_status & kDevHardDownUnits) && req->ilr_subunit != SERVICES_CTL_UNIT) f |= 0x1;
      return f;
    case kMonitor: return f | 0x10;
    default: return f;
  }
}

uint64_t device_speed(const ifd_t *ifd) { return pseudo_ifd_speed(ifd); }

void log_request(kind k, ifd_t *ifd, ifl_t *ifl, int op, const struct iflconfig_req *req) {
  if (k != kServices && k != kSt) return;
  kern_log(LOG_DEBUG, "%s: ifl config: op: %d; sub: %d; flags: 0x%04x, curr: 0x%04x.\n", ifd->ifd_name, op,
           req != nullptr ? static_cast<int>(req->ilr_subunit) : ifl != nullptr ? static_cast<int>(ifl->ifl_subunit) : -1,
           req != nullptr ? req->ilr_status : 0, ifl != nullptr ? ifl->ifl_status : kNoUnitFlags);
}

int unit_add(kind k, ifd_t *ifd, struct iflconfig_req *req, ifl_t **out) {
  if (k == kVp && ifl_findnext(ifd, nullptr) != nullptr) return EEXIST;
  auto *s = static_cast<svc_ifl *>(malloc(sizeof(svc_ifl), M_IFLOGICAL, (k == kSt ? M_WAITOK : M_NOWAIT) | M_ZERO));
  if (s == nullptr) return ENOMEM;
  ifl_t *ifl = &s->sv_ifl;
  ifl->ifl_dev = ifd;
  ifl->ifl_subunit = req->ilr_subunit;
  ifl->ifl_index = req->ilr_index;
  ifl->ifl_snmp_index = req->ilr_snmp_index;
  ifl->ifl_lrid = req->ilr_lrid;
  ifl->ifl_status = add_flags(k, ifd, req);
  ifl->ifl_speed = req->ilr_speed != 0 ? req->ilr_speed : device_speed(ifd);
  const struct ifl_encap_rec *e = req->ilr_encap;
  ifl->ifl_mtu = e != nullptr && e->ier_mtu != 0 ? e->ier_mtu : ifd->ifd_mtu;
  // vp units always take their own codes, st units their encapsulation.
  ifl->ifl_link_type = e != nullptr && k != kVp ? e->ier_link_type : default_link(k, ifd);
  ifl->ifl_encap = e != nullptr && k != kVp && k != kSt ? e->ier_encap : default_encap(k, ifd);
  ifl->ifl_subtype = ifl->ifl_link_type;
  if (int err = ifl_attach(ifd, ifl)) {
    free(s, M_IFLOGICAL);
    return err;
  }
  if (k == kServices || k == kSt) {
    ifl->ifl_stats = s->sv_stats;
    ifl->ifl_attr_e = 5;
  }
  if (k == kServices)
    (void)if_pfe_services_ifl_record_config(IFOP_ADD, ifl->ifl_index, ifl->ifl_subunit, 0, ifl, ifl->ifl_link_type);
  if (k == kMonitor) {
    const uint16_t words[3] = {0, static_cast<uint16_t>((ifl->ifl_index & 0xffff) | 0x2000), 8};
    memcpy(s->sv_tag, words, sizeof words);
  }
  *out = ifl;
  return 0;
}

int unit_change(kind k, ifl_t *ifl, struct iflconfig_req *req) {
  uint32_t change = 0;
  if (req->ilr_snmp_index != 0 && req->ilr_snmp_index != ifl->ifl_snmp_index) {
    ifl->ifl_snmp_index = req->ilr_snmp_index;
    change |= kChangeSnmp;
  }
  const uint64_t speed = req->ilr_speed != 0 ? req->ilr_speed : device_speed(ifl->ifl_dev);
  if (speed != ifl->ifl_speed) {
    ifl->ifl_speed = speed;
    change |= kChangeSpeed;
  }
  uint32_t mask = flag_mask();
  if (k == kServices && ifl->ifl_link_type == kServicesLinkPlain && !backup()) mask = kServicesChangeMask;
  const uint32_t want = req->ilr_status & mask;
  switch (k) {
    case kServices:
    case kVp:
      if (want != (ifl->ifl_status & mask)) {
        ifl->ifl_status = k == kVp ? want : (ifl->ifl_status & ~mask) | want;
        change |= kChangeFlags;
      }
      break;
    case kSt:
      if (uint32_t diff = (ifl->ifl_status ^ want) & mask) {
        ifl->ifl_status ^= diff;
        change |= kChangeFlags;
      }
      break;
    case kMonitor: break;
  }
  if (change != 0 || k == kMonitor) ifl_change(ifl, change);
  return 0;
}

int unit_delete(kind k, ifl_t *ifl) {
  if (k != kMonitor && ifl->ifl_iffs != nullptr) return EISCONN;
  if (k == kServices) {
    if (int e = if_pfe_services_ifl_invalidate(ifl->ifl_index, ifl->ifl_subunit))
      kern_log(LOG_CRIT, "%s: unable to invalidate %s.%d (%d) - %s\n", "services_iflconfig",
               ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "Unknown", static_cast<int>(ifl->ifl_subunit),
               static_cast<int>(ifl->ifl_index), strerror(e));
  }
  ifl_detach(ifl);
  free(svc_of(ifl), M_IFLOGICAL);
  return 0;
}

int unit_config(kind k, ifd_t *ifd, ifl_t *ifl, int op, struct iflconfig_req *req, ifl_t **out) {
  log_request(k, ifd, ifl, op, req);
  if (out != nullptr) *out = op == IFOP_CHANGE ? ifl : nullptr;
  if (k == kServices && op != IFOP_ADD && ifl == nullptr) return EINVAL;
  switch (op) {
    case IFOP_ADD:
      if (req == nullptr) return EINVAL;
      return unit_add(k, ifd, req, out);
    case IFOP_CHANGE:
      if (req == nullptr || ifl == nullptr) return EINVAL;
      return unit_change(k, ifl, req);
    case IFOP_DELETE:
      if (ifl == nullptr) return EINVAL;
      return unit_delete(k, ifl);
    default: return k == kServices ? 0 : EOPNOTSUPP;
  }
}

}  // namespace

extern "C" {

int services_iflconfig(ifd_t *ifd, ifl_t *ifl, int op, struct iflconfig_req *req, ifl_t **out) {
  return unit_config(kServices, ifd, ifl, op, req, out);
}
int monitor_iflconfig(ifd_t *ifd, ifl_t *ifl, int op, struct iflconfig_req *req, ifl_t **out) {
  return unit_config(kMonitor, ifd, ifl, op, req, out);
}
int st_iflconfig(ifd_t *ifd, ifl_t *ifl, int op, struct iflconfig_req *req, ifl_t **out) {
  return unit_config(kSt, ifd, ifl, op, req, out);
}
int vp_iflconfig(ifd_t *ifd, ifl_t *ifl, int op, struct iflconfig_req *req, ifl_t **out) {
  return unit_config(kVp, ifd, ifl, op, req, out);
}

int services_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out, uint32_t) {
  static constexpr pseudo_iff_row rows[] = {
      {AF_INET, in_services_iffconfig}, {AF_INET6, in6_services_iffconfig}, {AF_TAG, tag_services_iffconfig}};
  return pseudo_iff_dispatch(rows, sizeof rows / sizeof rows[0], ifl, iff, op, req, out, EPFNOSUPPORT);
}
int monitor_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out, uint32_t) {
  static constexpr pseudo_iff_row rows[] = {{AF_INET, in_monitor_iffconfig}};
  return pseudo_iff_dispatch(rows, 1, ifl, iff, op, req, out, EPFNOSUPPORT);
}
int st_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out, uint32_t) {
  static constexpr pseudo_iff_row rows[] = {{AF_INET, in_st_iffconfig}};
  return pseudo_iff_dispatch(rows, 1, ifl, iff, op, req, out, EPFNOSUPPORT);
}
int vp_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out, uint32_t) {
  static constexpr pseudo_iff_row rows[] = {{AF_INET, in_vp_iffconfig}};
  return pseudo_iff_dispatch(rows, 1, ifl, iff, op, req, out, EPFNOSUPPORT);
}

int monitor_input(ifd_t *, struct mbuf *m) {
  m_freem(m);
  return EOPNOTSUPP;
}

void monitor_input_op(ifd_t *ifd, struct mbuf *m) { (void)monitor_input(ifd, m); }

const uint8_t *monitor_ifl_tag(const ifl_t *ifl) { return svc_of(ifl)->sv_tag; }

}  // extern "C"
