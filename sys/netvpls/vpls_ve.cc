// What IRB and VE units ask of VPLS: the bridge domain's VLAN tags of an
// IRB unit, whether a device is a VPLS virtual-Ethernet device, and the
// send of frames through a VE unit's pseudowire next hop.

#include "netvpls/vpls_irb.h"

#include <cstddef>

#include "net/if_var.h"
#include "net/rt_nexthop.h"
#include "netvpls/vpls_bd.h"
#include "netvpls/vpls_iff.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"

namespace {

constexpr uint16_t kVeKindA = 20, kVeKindB = 31;
constexpr uint16_t kIrbKind = 80;
constexpr int kHeaderTag = 34;  // the link header's length, on a frame sent on a VE unit

// A domain's tags read as the IRB layer reads them: outer and inner tag,
// then their tag protocol identifiers.
static_assert(sizeof(struct bd_vtag) == sizeof(struct vpls_bridge_vtag));
static_assert(offsetof(struct bd_vtag, bv_outer) == offsetof(struct vpls_bridge_vtag, vbt_tag1));
static_assert(offsetof(struct bd_vtag, bv_inner) == offsetof(struct vpls_bridge_vtag, vbt_tag2));
static_assert(offsetof(struct bd_vtag, bv_rest) == offsetof(struct vpls_bridge_vtag, vbt_tpid1));

}  // namespace

extern "C" {

const struct vpls_bridge_vtag *vpls_get_bridge_vtag_from_irb(const struct ifl *irb, int *count) {
  *count = 0;
  if (irb == nullptr || irb->ifl_dev == nullptr || irb->ifl_dev->ifd_kind != kIrbKind) return nullptr;
  const struct bd_vtag *t = bd_get_bridge_vtag(irb_ifl_get_bd(irb), count);
  return reinterpret_cast<const struct vpls_bridge_vtag *>(t);
}

bool vpls_ve_device(const struct ifd *ifd) {
  return ifd != nullptr && (ifd->ifd_kind == kVeKindA || ifd->ifd_kind == kVeKindB);
}

int vpls_iff_ve_interface_fwd(uint32_t ifl_index, struct mbuf *chain, int flags, int hdrlen) {
  struct rnh *nh = nullptr;
  if (vpls_iff_get_interface_nh(ifl_index, nullptr, &nh) != 0 || nh->rnh_output == nullptr) {
    m_freem_list(chain);
    return ENOENT;
  }
  int result = 0;
  while (chain != nullptr) {
    struct mbuf *m = chain;
    chain = m->m_nextpkt;
    m->m_nextpkt = nullptr;
    struct m_tag *t = m_tag_alloc(0, kHeaderTag, sizeof(int32_t), M_NOWAIT);
    if (t == nullptr) {
      m_freem(m);  // not reported
      continue;
    }
    const int32_t v = hdrlen;
    memcpy(t + 1, &v, sizeof v);
    t->mt_next = m->m_pkthdr.tags;
    m->m_pkthdr.tags = t;
    result = nh->rnh_output(nh, m, flags);
  }
  return result;
}

}  // extern "C"
