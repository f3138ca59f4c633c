// IPv4 over monitoring units. The card receives copies of traffic; what
// the kernel itself sends through such a unit carries an 8-byte header
// naming the service (by cookie) it belongs to. Units numbered 16383 are
// the card's control units.

#include "netinet/in_monitor.h"

#include "net/if_family.h"
#include "net/nh_service.h"
#include "net/raw_if.h"
#include "net/rt_neighbours.h"
#include "netinet/in.h"
#include "netinet/in_nhlocal.h"
#include "netinet/in_pseudo.h"
#include "netinet/in_var.h"
#include "netinet/ip_var.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/systm.h"

namespace {

using namespace in_pseudo;

constexpr int kControlFlags = 0x30;

struct mon_iff {
  iff_t mi_iff;
  nh_set mi_nhs;
};
mon_iff *mon_of(const iff_t *iff) { return reinterpret_cast<mon_iff *>(const_cast<iff_t *>(iff)); }

bool control_unit(const ifl_t *ifl) { return ifl != nullptr && ifl->ifl_subunit == IN_CONTROL_UNIT; }

// The index of the next hop on a backup applying a replicated request: a
// route request's, or the family request's own; 0 allocates one.
nh_idx_t replicated_nh_index() {
  struct rt_request_view *rq = rt_current_request();
  if (!rt_is_replicated() || rq == nullptr || !rq->addi_valid) return 0;
  if (rq->type == 2) return rnh_addi_nhindex_or(0);
  if (rq->addi == nullptr || rq->type != RTCB_TYPE_IFF)
    panic("Assertion %s (file %s, line %d) failed!", "addi && current_rtcb->rtcb_type == 7", __FILE__, __LINE__);
  return iff_nh_index();
}

rnh_t *monitor_dest(iff_t *iff, const void *addr, nh_idx_t index, ifa_t *ifa) {
  return dest_nh(RNH_UNICAST, iff, addr, index, ifa, in_monitor_rnhoutput);
}

const addr_spec kMonAddr = {IN_IFCLASS_P2P,       false,     EEXIST, kIfaRequestFlags, 0,
                            "in_monitor_ifarequest", in_nhlocal, monitor_dest};

uint8_t header_buf[IN_MONITOR_HDR_LEN];

}  // namespace

const struct iff_procs in_monitor_procs = {
    .nhrequest = in_monitor_nhrequest,
    .ifarequest = in_monitor_ifarequest,
    .nhfree = in_monitor_nhfree,
    .getrewrite = in_monitor_getrewrite,
};

int in_monitor_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                         struct iff_filter *filter) {
  *out = nullptr;
  if (req != nullptr && op != IFOP_DELETE && req->ifr_af != AF_INET_CODE) return EPROTONOSUPPORT;
  switch (op) {
    case IFOP_ADD: {
      auto *m = static_cast<mon_iff *>(malloc(sizeof(mon_iff), M_IFFAMILY, M_NOWAIT | M_ZERO));
      if (m == nullptr) return ENOMEM;
      iff_t *f = &m->mi_iff;
      f->iff_procs = &in_monitor_procs;
      f->iff_mtu = ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_mtu : 0;
      f->iff_flags = request_flags(req, 0);
      f->iff_af = AF_INET_CODE;
      f->iff_rtb_id = req->ifr_rtb_id;
      f->iff_ifl = ifl;
      int error = iff_attach_filtered(ifl, f, filter);
      if (error != 0) {
        iff_free_filter(f);
        free(m, M_IFFAMILY);
        return error;
      }
      // The shared next hop at once (none on a control unit).
      rnh_t *nh = nullptr;
      (void)in_monitor_nhrequest(nullptr, f, RNH_UNICAST, 0, 0, nullptr, 0, ifl->ifl_index, kTagShared, nullptr,
                                 nullptr, &nh);
      *out = f;
      return 0;
    }
    case IFOP_CHANGE: {
      *out = iff;
      bool changed = false;
      if (filter != nullptr)
        if (int e = iff_copy_filter(iff, filter, &changed); e != 0) return e;
      uint64_t flags = request_flags(req, iff->iff_flags);
      if (changed || flags != iff->iff_flags) {
        iff->iff_flags = flags;
        iff_change(iff);
      }
      return 0;
    }
    case IFOP_DELETE: {
      mon_iff *m = mon_of(iff);
      if (rnh_t *nh = m->mi_nhs.ns_shared) {
        m->mi_nhs.ns_shared = nullptr;
        rnh_detach(nh);
      }
      rnh_service_detach(iff);
      // Next hops still listed lose their family with it (the members of
      // services are detached already).
      nh_set_release(&m->mi_nhs);
      ifa_remove_all(iff);
      iff_detach(iff);
      iff_free_filter(iff);
      free(m, M_IFFAMILY);
      return 0;
    }
    default: return EOPNOTSUPP;
  }
}

int in_monitor_nhrequest(struct rtb *, iff_t *iff, int type, uint8_t, uint8_t, const void *, uint32_t, uint32_t,
                         uint8_t tag_flag, void *, const uint8_t *, rnh_t **out) {
  *out = nullptr;
  if (type != RNH_UNICAST) return EOPNOTSUPP;
  if (tag_flag != kTagShared && tag_flag != kTagNew) return EINVAL;
  if (iff->iff_ifl == nullptr || control_unit(iff->iff_ifl)) return EOPNOTSUPP;
  return nh_set_request(&mon_of(iff)->mi_nhs, iff, tag_flag, replicated_nh_index(), ifl_is_private(iff->iff_ifl),
                        discard_output, out);
}

void in_monitor_nhfree(rnh_t *nh) {
  if (iff_t *iff = nh->rnh_iff) nh_set_forget(&mon_of(iff)->mi_nhs, nh);
  rnh_detach(nh);
}

rnh_t *in_monitor_shared_nh(const iff_t *iff) { return mon_of(iff)->mi_nhs.ns_shared; }

unsigned in_monitor_listed(const iff_t *iff, rnh_t **out, unsigned max) {
  return nh_set_listed(&mon_of(iff)->mi_nhs, out, max);
}

int in_monitor_ifarequest(iff_t *iff, int op, uint16_t dstlen, void *dst, uint16_t locallen, void *local,
                          uint16_t bcastlen, void *bcast, uint16_t, void *, uint16_t len5, void *, uint16_t plen,
                          uint16_t flags, ifa_t **out) {
  *out = nullptr;
  if (len5 != 0) return EINVAL;
  if (dstlen == 0) dst = nullptr;
  if (locallen == 0) local = nullptr;
  switch (op) {
    case IFOP_ADD: return ifa_add(iff, kMonAddr, dstlen, dst, locallen, local, bcastlen, bcast, plen, flags, out);
    default: return ifa_lookup_request(iff, op, dstlen, dst, locallen, local, out);
  }
}

void in_monitor_setrewrite(rnh_t *nh, uint8_t *buf) {
  memset(buf, 0, IN_MONITOR_HDR_LEN);
  const iff_t *iff = nh->rnh_iff;
  buf[0] = iff != nullptr && control_unit(iff->iff_ifl) ? 0 : 1;
  struct rnh_service_cookie_info info;
  uint32_t cookie = rnh_service_get_cookie_info(nh, &info) != nullptr ? info.rsc_cookie : 0;
  buf[4] = static_cast<uint8_t>(cookie >> 24);
  buf[5] = static_cast<uint8_t>(cookie >> 16);
  buf[6] = static_cast<uint8_t>(cookie >> 8);
  buf[7] = static_cast<uint8_t>(cookie);
}

int in_monitor_getrewrite(rnh_t *nh, int op, void **out) {
  if (op == 1 || op == 3) {
    *out = nullptr;
    return 0;
  }
  if (op != 2 || nh == nullptr || nh->rnh_iff == nullptr) return 0;
  in_monitor_setrewrite(nh, header_buf);
  *out = header_buf;
  return IN_MONITOR_HDR_LEN;
}

int in_monitor_rnhoutput(rnh_t *nh, struct mbuf *m, int flags) {
  iff_t *iff = nh->rnh_iff;
  if (int e = output_refused(iff)) return drop(iff, m, e, e == ENOBUFS);
  if (int result; forward_and_features(nh, iff, m, flags, &result)) return result;
  uint8_t hdr[IN_MONITOR_HDR_LEN];
  in_monitor_setrewrite(nh, hdr);
  if (control_unit(iff->iff_ifl)) m->m_flags |= kControlFlags;
  return frame_and_send(iff, m, flags, hdr, IN_MONITOR_HDR_LEN);
}
