// The MPLS family of frame-relay units: its MTU rule, labelled next hops
// that keep the frame-relay header of MPLS frames to their neighbour, and
// their sender.

#include "nettag/tag_frame.h"
#include "nettag/tag_iff.h"
#include "nettag/tag_lt.h"
#include "nettag/tag_nh.h"
#include "nettag/tag_output.h"
#include "nettag/tag_var.h"

#include "net/if_fr.h"
#include "net/if_lt.h"
#include "net/if_stats.h"
#include "net/if_tree.h"
#include "net/if_var.h"
#include "net/raw_if.h"
#include "platform/qrv_syscaps.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/systm.h"

namespace {

constexpr uint8_t kEncapFrEther = 70;
constexpr uint8_t kNlpidIp = 0xcc, kControl = 0x03;
constexpr uint8_t kSnapMpls[] = {0x80, 0x00, 0x00, 0x00, 0x88, 0x47};
constexpr uint32_t kUnitShortHdr = 0x100, kUnitMidHdr = 0x10000;
constexpr int kRoom = 12;

// The labelled next hop of a frame-relay unit.
struct tag_fr_rnh {
  struct tag_p2p_rnh tf_p2p;
  uint8_t tf_rw[TAG_FR_RW_LEN];
};

uint32_t fr_hdr_len(const ifl_t *ifl) {
  if (ifl->ifl_status & kUnitShortHdr) return 10;
  if (ifl->ifl_status & kUnitMidHdr) return 11;
  return 12;
}

int fr_mtu(ifl_t *ifl, iff_t *, const struct iffconfig_req *req, uint32_t, uint32_t *mtu) {
  uint32_t h = fr_hdr_len(ifl), d = ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_mtu : 0;
  uint32_t m = req->ifr_mtu;
  if (m == 0) {
    m = d > h ? d - h : 0;
    if (m > kRoom) m -= kRoom;
  }
  if (d < m + h) return E2BIG;
  *mtu = m;
  return 0;
}

int fill(rnh_t *created, rnh_t *base, const uint8_t *tag) {
  auto *f = reinterpret_cast<struct tag_fr_rnh *>(created);
  return tag_frame_get_rewr_info(base, tag, f->tf_rw) < 0 ? EINVAL : 0;
}

// PPP over frame relay: PPP runs in user space.
constexpr uint8_t kEncapPpp = 12;
bool ppp_over_fr(const ifl_t *ifl) { return ifl != nullptr && ifl->ifl_encap == kEncapPpp; }

int fr_added(ifl_t *ifl, iff_t *iff) {
  if (ppp_over_fr(ifl) && qrv_cap_p->replica == 0) iff->iff_flags |= TAG_IFF_SENDS_OFF;
  return 0;
}

const struct tag_link kFrame = {&tag_frameprocs, fr_mtu, fr_added, nullptr};

const uint8_t *stored(rnh_t *rnh) { return reinterpret_cast<struct tag_fr_rnh *>(rnh)->tf_rw; }
void count(ifl_t *ifl, uint32_t bytes) { ifl_count_output(ifl, bytes + 3, 1); }
const struct tag_circuit kCircuit = {stored, tag_frame_get_rewr_info, TAG_FR_RW_LENAT, count, nullptr, true};

}  // namespace

const struct iff_procs tag_frameprocs = {
    .nhresolve = tag_frame_nhresolve,
    .nhrequest = tag_nhrequest1,
    .nhfree = tag_frame_nhfree,
};

int tag_frame_get_rewr_info(rnh_t *base, const uint8_t *tag, uint8_t *buf) {
  if (tag == nullptr) return -1;
  if (rnh_has_valid_tag(base)) panic("%s: %s(): rnh = %p", "tag_frame_get_rewr_info", "tag_frame_nhalloc", base);
  memset(buf, 0, TAG_FR_RW_LEN);
  uint8_t *rw = nullptr;
  int len = tag_base_rewrite(base, &rw);
  if (reinterpret_cast<const struct rnh_tag *>(tag)->tagt_op == TAG_OUTPUT_NONE)
    return tag_base_own_rewrite(base, buf, TAG_FR_RW_LENAT) ? buf[TAG_FR_RW_LENAT] : -1;
  const ifl_t *ifl = base->rnh_iff->iff_ifl;
  if (rw != nullptr && ifl != nullptr && ifl->ifl_link_type == LT_LINK_TYPE && len >= 2 && len <= 4) {
    // A logical-tunnel unit's family hands over its frame-relay address
    // alone: the header of an IPv4 frame is built around it as on other units.
    memcpy(buf, rw, static_cast<size_t>(len));
    buf[len++] = kControl;
    buf[len++] = kNlpidIp;
  } else if (rw != nullptr && (len == 4 || len == 6)) {
    memcpy(buf, rw, static_cast<size_t>(len));
  } else {
    // A rewrite of another shape names no circuit: the request is refused
    // rather than stopping the system.
    return -1;
  }
  if (ifl != nullptr && ifl->ifl_encap == kEncapFrEther) {
    buf[len - 2] = 0x88, buf[len - 1] = 0x47;
  } else {
    if (buf[len - 1] == kNlpidIp) {
      buf[len - 1] = 0x00;
      if (buf[len - 2] == 0x00) len -= 2;  // no control byte: the pad goes too
    }
    memcpy(buf + len, kSnapMpls, sizeof kSnapMpls);
    len += static_cast<int>(sizeof kSnapMpls);
  }
  buf[TAG_FR_RW_LENAT] = static_cast<uint8_t>(len);
  return len;
}

int tag_frame_send(rnh_t *rnh, struct mbuf *m, int flags, const uint8_t *list) {
  return tag_circuit_send(&kCircuit, rnh, m, flags, list);
}

extern "C" {

int tag_fr_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out, uint32_t) {
  return tag_uppp_link_iffconfig(&kFrame, ppp_over_fr(ifl), ifl, iff, op, req, out,
                                 req != nullptr ? req->ifr_filter : nullptr);
}

int tag_frame_nhresolve(struct rtb *, rnh_t *base, uint16_t kind, const void *addr, rnh_t **out,
                        const uint8_t *tag) {
  *out = nullptr;
  if (base == nullptr || base->rnh_type != RNH_UNICAST || (kind != 0 && kind != 32)) return EINVAL;
  int error = 0;
  *out = tag_p2p_nhalloc(base, tag, kind == 32 ? addr : nullptr, tag_frame_output, RNH_UNICAST,
                         sizeof(struct tag_fr_rnh), fill, &error);
  return *out != nullptr ? 0 : error != 0 ? error : ENOMEM;
}

int tag_frame_nhrequest(struct rtb *rtb, rnh_t *base, rnh_t **out, const uint8_t *tag) {
  return tag_frame_nhresolve(rtb, base, 0, nullptr, out, tag);
}

void tag_frame_nhfree(rnh_t *nh) { tag_nhfree1(nh); }

int tag_frame_output(rnh_t *rnh, struct mbuf *m, int flags) { return tag_frame_send(rnh, m, flags, nullptr); }
int tag_frame_raw_output(rnh_t *rnh, const uint8_t *list, struct mbuf *m, int flags) {
  return tag_frame_send(rnh, m, flags | TAGO_RAW, list);
}

}  // extern "C"

// Logical-tunnel units in a frame-relay encapsulation.
const struct iff_procs tag_lt_fr_procs = {
    .nhresolve = tag_frame_nhresolve,
    .nhrequest = tag_nhrequest1,
    .nhfree = tag_frame_nhfree,
    .ifchange = lt_iff_ifchange,
};
