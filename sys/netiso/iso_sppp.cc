// ISO over synchronous PPP and Cisco HDLC units. The family keeps one next
// hop of its own; every PDU leaves behind the PPP header the unit
// negotiated (protocol 0x23) or the Cisco HDLC header with its LLC octets,
// segmented to the family MTU when it is a longer CLNP PDU. On the master
// engine a PPP family stays held down until the PPP daemon opens its
// control protocol. Received PDUs come without their link header.

#include "netiso/iso_link.h"

#include "net/if_family.h"
#include "net/if_ppp.h"
#include "net/if_pred.h"
#include "net/if_sppp.h"
#include "net/if_spppsubr.h"
#include "net/if_stats.h"
#include "netinet/in_pseudo.h"
#include "netinet/in_sppp.h"
#include "netiso/clnp.h"
#include "netiso/iso_sppp.h"
#include "netiso/iso_var.h"
#include "nettag/tag_nh.h"
#include "nettag/tag_ppp.h"
#include "nettag/tag_var.h"
#include "platform/qrv_syscaps.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/time.h"

const uint8_t sppp_iso_header[4] = {0xff, 0x03, 0x00, 0x23};
const uint8_t cisco_iso_header[5] = {0x0f, 0x00, 0xfe, 0xfe, 0x00};

namespace {

constexpr uint32_t kMinChangeMtu = 4;
constexpr uint64_t kIffMtuSet = 0x800;
constexpr uint32_t kDevMtuChanged = 0x4;
constexpr uint16_t kNoIsoDevKind[] = {30, 108};

const uint8_t kPppPfc[3] = {0xff, 0x03, 0x23};
const uint8_t kPppAcfc[2] = {0x00, 0x23};
const uint8_t kPppBoth[1] = {0x23};

ifl_t *unit_of(const iff_t *iff) { return iff != nullptr ? iff->iff_ifl : nullptr; }
uint32_t dev_mtu(const ifl_t *ifl) { return ifl != nullptr && ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_mtu : 0; }

// The device MTU less the header: 4, 5 on aggregated units.
uint32_t room_of(const ifl_t *ifl) {
  uint32_t hdr = ifl != nullptr && is_aggregate_ifl(ifl) ? 5 : 4;
  return dev_mtu(ifl) > hdr ? dev_mtu(ifl) - hdr : 0;
}

bool ppp_mode(ifl_t *ifl) {
  const struct ppp_ifl *pp = ppp_ifl_of(ifl);
  return is_ppp_ifl(ifl) && pp != nullptr && !(pp->pp_cisco & PP_CISCO_HDLC_MODE);
}

void log_request(const ifl_t *ifl, int op, const struct iffconfig_req *req) {
  if (!ppp_debug) return;
  struct timeval tv;
  microuptime(&tv);
  uint64_t flags = req != nullptr ? (uint64_t{req->ifr_flags[1]} << 32 | req->ifr_flags[0]) : 0;
  kern_log(LOG_DEBUG, "%3ld.%06ld ", static_cast<long>(tv.tv_sec % 100), static_cast<long>(tv.tv_usec));
  kern_log(LOG_DEBUG, "%s: iff config: op: %d; fam = %d; flags: 0x%04llx.\n",
           ifl != nullptr && ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "", op, AF_ISO,
           static_cast<unsigned long long>(flags));
}

int sppp_add(ifl_t *ifl, struct iffconfig_req *req, struct iff_filter *filter, iff_t **out) {
  uint32_t room = room_of(ifl);
  uint32_t mtu = req->ifr_mtu != 0 && req->ifr_mtu < room ? req->ifr_mtu : room;
  bool harddown = (ppp_mode(ifl) || uppp_ifl_is_ci_aps_ppp_ifl(ifl)) && !ifl_is_dialer(ifl);
  return iso_p2p_family_add(ifl, &iso_sppp_linkprocs, mtu, req, filter,
                            is_ppp_ifl(ifl) || uppp_ifl_is_ci_aps_ppp_ifl(ifl), harddown, out);
}

int sppp_change(ifl_t *ifl, iff_t *iff, struct iffconfig_req *req, struct iff_filter *filter) {
  uint32_t mtu = req->ifr_mtu;
  if (mtu >= 1 && mtu < kMinChangeMtu) return EINVAL;
  bool tlvs = false;
  if (is_ppp_ifl(ifl)) {
    if (int e = uppp_iff_change(ifl, iff, req, &tlvs); e != 0) return e;
    if (uppp_update_word(req) & PPP_UPDATE_TLVS) {
      if (tlvs) iff_change(iff);
      return 0;
    }
  }
  if (mtu == 0 && !(iff->iff_flags & kIffMtuSet) && is_ppp_ifl(ifl))
    if (const struct ppp_ifl *pp = ppp_ifl_of(ifl)) mtu = pp->pp_mru;
  if (mtu == 0 || mtu > room_of(ifl)) mtu = room_of(ifl);
  if (!tlvs && mtu == iff->iff_mtu && in_pseudo::same_request_flags(req, iff->iff_flags) && filter == nullptr)
    return 0;
  return in_pseudo::family_store(iff, mtu, req, filter);
}

int frame_and_send(iff_t *iff, struct mbuf *m, const uint8_t *hdr, int hdrlen) {
  uint32_t bytes = 0, packets = 0;
  int error = iso_p2p_send(iff, m, hdr, hdrlen, &bytes, &packets);
  if (error == 0) ifl_count_output(unit_of(iff), bytes, packets);
  return error;
}

}  // namespace

const struct iso_link_procs iso_sppp_linkprocs = {
    .ilp_procs =
        {
            .nhresolve = nullptr,
            .nhrequest = iso_sppp_unnum_nexthop,
            .rtrequest = iso_rtrequest,
            .moutput = nullptr,
            .ifarequest = iso_ifarequest,
            .nhfree = iso_sppp_nhfree,
            .getrewrite = iso_sppp_getrewrite,
            .mfilter = iso_mfilter,
            .ifchange = iso_sppp_ifchange,
            .stats = nullptr,
            .spare = nullptr,
            .output = nullptr,
            .arpoutput = nullptr,
            .setrewrite = nullptr,
            .setlocal = nullptr,
            .arpoffset = nullptr,
            .driver_nh = nullptr,
            .getenaddr = nullptr,
            .getl2len = nullptr,
        },
    .ilp_output = iso_sppp_output,
    .ilp_sdl = nullptr,
};

void iso_sppp_get_ppp_header(const ifl_t *ifl, const uint8_t **header, int *len) {
  bool acfc = ifl != nullptr && (ifl->ifl_status & IFLS_PPP_ACFC);
  bool pfc = ifl != nullptr && (ifl->ifl_status & IFLS_PPP_PFC);
  if (acfc && pfc) *header = kPppBoth, *len = 1;
  else if (acfc) *header = kPppAcfc, *len = 2;
  else if (pfc) *header = kPppPfc, *len = 3;
  else *header = sppp_iso_header, *len = 4;
}

int iso_sppp_output(iff_t *iff, struct mbuf *m, const uint8_t *) {
  if (int e; in_ppp_output_refused(iff, m, &e)) return e;
  const uint8_t *hdr = cisco_iso_header;
  int len = sizeof cisco_iso_header;
  if (in_sppp_is_ppp(iff)) iso_sppp_get_ppp_header(unit_of(iff), &hdr, &len);
  return frame_and_send(iff, m, hdr, len);
}

int iso_sppp_rnhoutput(rnh_t *nh, struct mbuf *m, int flags) {
  iff_t *iff = nh->rnh_iff;
  if (int e; in_ppp_output_refused(iff, m, &e)) return e;
  if ((flags & ISO_NH_FORWARDED) && !clnp_forward(nh, m)) return 0;
  const uint8_t *hdr = cisco_iso_header;
  int len = sizeof cisco_iso_header;
  if (in_sppp_is_ppp(iff)) iso_sppp_get_ppp_header(unit_of(iff), &hdr, &len);
  return frame_and_send(iff, m, hdr, len);
}

int iso_sppp_unnum_nexthop(struct rtb *rtb, iff_t *iff, int type, uint8_t, uint8_t, const void *, uint32_t index,
                           uint32_t, uint8_t tag_flag, void *, const uint8_t *tag, rnh_t **out) {
  *out = nullptr;
  if (tag_flag != 0 || type != RNH_UNICAST) return EINVAL;
  const ifl_t *ifl = unit_of(iff);
  for (uint16_t k : kNoIsoDevKind)
    if (ifl != nullptr && ifl->ifl_dev != nullptr && ifl->ifl_dev->ifd_kind == k) return EOPNOTSUPP;
  int error = 0;
  rnh_t *nh = in_ppp::shared(iff, index, iso_sppp_rnhoutput, true, sizeof(rnh_t), &error);
  if (nh == nullptr) return error;
  nh->rnh_af = AF_ISO;
  nh->rnh_flags |= 0x8;
  if (tag != nullptr && memcmp(tag, null_tag, RNH_TAG_LEN) != 0) return tag_if_nhrequest_iso(rtb, nh, out, tag);
  *out = nh;
  return 0;
}

void iso_sppp_nhfree(rnh_t *nh) {
  if (rnh_has_valid_tag(nh)) {
    tag_nhfree1(nh);
    return;
  }
  if (nh->rnh_iff != nullptr && nh->rnh_iff->iff_own_nh == nh) nh->rnh_iff->iff_own_nh = nullptr;
  tag_rnh_detach(nh->rnh_index);
  rnh_detach(nh);
}

int iso_sppp_getrewrite(rnh_t *nh, int op, void **out) {
  if (out != nullptr) *out = nullptr;
  if (op != 0 || nh->rnh_type != RNH_UNICAST || nh->rnh_iff == nullptr) return 0;
  bool ppp = in_sppp_is_ppp(nh->rnh_iff);
  if (out != nullptr) *out = const_cast<uint8_t *>(ppp ? sppp_iso_header : cisco_iso_header);
  return ppp ? static_cast<int>(sizeof sppp_iso_header) : static_cast<int>(sizeof cisco_iso_header);
}

int iso_sppp_ifchange(iff_t *iff, uint32_t ifd_change, uint32_t) {
  if (!(ifd_change & kDevMtuChanged)) return 0;
  iso_p2p_lower_mtu(iff, room_of(unit_of(iff)));
  return 0;
}

int iso_sppp_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out, uint32_t) {
  log_request(ifl, op, req);
  struct iff_filter *filter = op != IFOP_DELETE && req != nullptr ? req->ifr_filter : nullptr;
  switch (op) {
    case IFOP_ADD: *out = nullptr; return sppp_add(ifl, req, filter, out);
    case IFOP_CHANGE: *out = iff; return sppp_change(ifl, iff, req, filter);
    case IFOP_DELETE: {
      int e = iso_p2p_family_delete(ifl, iff, is_ppp_ifl(ifl));
      *out = e == 0 ? nullptr : iff;
      return e;
    }
    default:
      if (out != nullptr) *out = nullptr;
      return EOPNOTSUPP;
  }
}
