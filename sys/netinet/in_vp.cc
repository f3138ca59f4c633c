// IPv4 over vp units: packets leave behind an 18-byte all-zero link
// header through the device's output routine; the family keeps one shared
// next hop, and each address with a destination gets a unicast next hop
// of its own.

#include "net/if_family.h"
#include "netinet/in.h"
#include "netinet/in_dsc.h"
#include "netinet/in_nhlocal.h"
#include "netinet/in_pseudo.h"
#include "netinet/in_var.h"
#include "netinet/ip_var.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/time.h"

const uint8_t vp_hdr[IN_VP_HDR_LEN] = {};

namespace {

using namespace in_pseudo;

constexpr uint16_t kVpIfaFlags = 0xd13;
constexpr uint16_t kVpRouteFlags = 0x200;
constexpr uint64_t kIffHardDown = 0x4;
constexpr uint32_t kAbsent = 0xdeadbeef;

struct vp_iff {
  iff_t vi_iff;
  rnh_t *vi_shared;
};
vp_iff *vp_of(const iff_t *iff) { return reinterpret_cast<vp_iff *>(const_cast<iff_t *>(iff)); }

uint32_t vp_mtu(const ifl_t *ifl) {
  uint32_t dev = ifl != nullptr && ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_mtu : 0;
  return dev > IN_VP_HDR_LEN ? dev - IN_VP_HDR_LEN : 0;
}

rnh_t *vp_dest(iff_t *iff, const void *addr, nh_idx_t index, ifa_t *ifa) {
  return in_vp_nhalloc(RNH_UNICAST, iff, addr, index, ifa);
}

const addr_spec kVpAddr = {IN_IFCLASS_P2P, false, EEXIST, kVpIfaFlags, kVpRouteFlags, nullptr, in_nhlocal, vp_dest};

uint32_t word_or_absent(uint16_t len, const void *p) {
  if (len == 0 || p == nullptr) return kAbsent;
  uint32_t w;
  memcpy(&w, p, 4);
  return ntohl(w);
}

void log_request(const iff_t *iff, int op, uint16_t locallen, const void *local, uint16_t dstlen, const void *dst,
                 uint16_t plen, int error) {
  struct timeval tv;
  microtime(&tv);
  kern_log(LOG_DEBUG, "%3ld.%06ld ", static_cast<long>(tv.tv_sec % 1000), static_cast<long>(tv.tv_usec));
  const char *name = iff->iff_ifl != nullptr && iff->iff_ifl->ifl_dev != nullptr ? iff->iff_ifl->ifl_dev->ifd_name : "";
  kern_log(LOG_DEBUG, "%s: ifa request op %d local %08x/%d dest %08x/%d cfplen %d; err = %d.\n", name, op,
           word_or_absent(locallen, local), locallen, word_or_absent(dstlen, dst), dstlen, plen, error);
}

}  // namespace

const struct iff_procs in_vp_procs = {
    .nhrequest = in_vp_unnum_nexthop,
    .ifarequest = in_vp_ifarequest,
    .nhfree = in_vp_nhfree,
    .getrewrite = in_vp_getrewrite,
};

int in_vp_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                    struct iff_filter *filter) {
  *out = nullptr;
  switch (op) {
    case IFOP_ADD: {
      auto *v = static_cast<vp_iff *>(malloc(sizeof(vp_iff), M_IFFAMILY, M_NOWAIT | M_ZERO));
      if (v == nullptr) return ENOMEM;
      iff_t *f = &v->vi_iff;
      f->iff_procs = &in_vp_procs;
      f->iff_mtu = vp_mtu(ifl);
      f->iff_flags = request_flags(req, 0);
      f->iff_af = AF_INET_CODE;
      f->iff_rtb_id = req->ifr_rtb_id;
      f->iff_ifl = ifl;
      int error = iff_attach_filtered(ifl, f, filter);
      if (error != 0) {
        iff_free_filter(f);
        free(v, M_IFFAMILY);
        return error;
      }
      *out = f;
      return 0;
    }
    case IFOP_CHANGE: {
      *out = iff;
      bool changed = false;
      if (filter != nullptr)
        if (int e = iff_copy_filter(iff, filter, &changed); e != 0) return e;
      uint32_t mtu = vp_mtu(ifl != nullptr ? ifl : iff->iff_ifl);
      uint64_t flags = request_flags(req, iff->iff_flags);
      if (!changed && mtu == iff->iff_mtu && flags == iff->iff_flags && req->ifr_word_c == 0) return 0;
      return in_iffchange(iff, mtu, flags, req->ifr_word_c);
    }
    case IFOP_DELETE: {
      if (rnh_t *nh = vp_of(iff)->vi_shared) {
        vp_of(iff)->vi_shared = nullptr;
        if (nh->rnh_refcnt > 0 && --nh->rnh_refcnt == 0 && (nh->rnh_flags & RNHF_RELEASE)) rnh_noref(nh);
        else rnh_detach(nh);
      }
      ifa_remove_all(iff);
      iff_detach(iff);
      iff_free_filter(iff);
      free(iff, M_IFFAMILY);
      return 0;
    }
    default: return EOPNOTSUPP;
  }
}

int in_vp_unnum_nexthop(struct rtb *, iff_t *iff, int type, uint8_t, uint8_t, const void *, uint32_t index, uint32_t,
                        uint8_t tag_flag, void *, const uint8_t *, rnh_t **out) {
  *out = nullptr;
  if (tag_flag != 0) return EINVAL;
  if (type != RNH_UNICAST) return 0;
  vp_iff *v = vp_of(iff);
  if (v->vi_shared == nullptr) {
    bool priv = iff->iff_ifl != nullptr && ifl_is_private(iff->iff_ifl);
    rnh_t *nh = rnh_alloc2(sizeof(rnh_t), index, priv);
    if (nh == nullptr) return ENOMEM;
    nh->rnh_type = RNH_UNICAST;
    nh->rnh_output = in_vp_rnhoutput;
    nh->rnh_iff = iff;
    nh->rnh_kflags |= RNHKF_IFNH;
    nh->rnh_refcnt = 1;
    rnh_attach(nh);
    v->vi_shared = nh;
  }
  *out = v->vi_shared;
  return 0;
}

void in_vp_nhfree(rnh_t *nh) {
  if (iff_t *iff = nh->rnh_iff; iff != nullptr && vp_of(iff)->vi_shared == nh) vp_of(iff)->vi_shared = nullptr;
  rnh_free(nh);
}

rnh_t *in_vp_nhalloc(int type, iff_t *iff, const void *addr, nh_idx_t index, ifa_t *ifa) {
  rnh_output_t output;
  switch (type) {
    case RNH_RECEIVE: output = in_recv_output; break;
    case RNH_UNICAST: output = in_vp_rnhoutput; break;
    case RNH_BCAST: output = in_bmcast_output; break;
    default: return nullptr;
  }
  return dest_nh(type, iff, addr, index, ifa, output);
}

int in_vp_ifarequest(iff_t *iff, int op, uint16_t dstlen, void *dst, uint16_t locallen, void *local,
                     uint16_t bcastlen, void *bcast, uint16_t, void *, uint16_t, void *, uint16_t plen, uint16_t flags,
                     ifa_t **out) {
  *out = nullptr;
  if (dstlen == 0) dst = nullptr;
  if (locallen == 0) local = nullptr;
  int error;
  switch (op) {
    case IFOP_ADD:
      error = ifa_add(iff, kVpAddr, dstlen, dst, locallen, local, bcastlen, bcast, plen, flags, out);
      break;
    case IFOP_DELETE:
      error = ifa_lookup_request(iff, op, dstlen, dst, locallen, local, out);
      break;
    default: return ifa_lookup_request(iff, op, dstlen, dst, locallen, local, out);
  }
  log_request(iff, op, locallen, local, dstlen, dst, plen, error);
  return error;
}

int in_vp_getrewrite(rnh_t *nh, int op, void **out) {
  if (op != 0 || nh == nullptr || nh->rnh_type != RNH_UNICAST) return 0;
  *out = const_cast<uint8_t *>(vp_hdr);
  return IN_VP_HDR_LEN;
}

int in_vp_rnhoutput(rnh_t *nh, struct mbuf *m, int flags) {
  iff_t *iff = nh->rnh_iff;
  if (iff == nullptr) return drop(nullptr, m, ENETDOWN, false);
  if (iff->iff_flags & kIffHardDown) return drop(iff, m, ENETDOWN, false);
  if (int e = output_refused(iff)) return drop(iff, m, e, e == ENOBUFS);
  if (int result; forward_and_features(nh, iff, m, flags, &result)) return result;
  int hdrlen = (m->m_flags & kPktHasL2) ? 0 : IN_VP_HDR_LEN;
  return frame_and_send(iff, m, flags, vp_hdr, hdrlen);
}
