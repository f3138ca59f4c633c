// VRRP output: the advertisements the VRRP daemon writes to its raw
// interface socket leave through the unit the packet header names, with
// what the unit's device adds in front of or inside the Ethernet frame:
// the logical-tunnel header, the bridge domain's tags on IRB units, or
// the unit's own tag.

#include "net/if_ether.h"
#include "net/if_lt.h"
#include "net/if_stats.h"
#include "net/if_tree.h"
#include "net/if_var.h"
#include "net/raw_if.h"
#include "netvpls/vpls_irb.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

constexpr uint8_t kLtLinkType = 35;
constexpr uint16_t kIrbKind = 80, kTaggedKind = 116;
constexpr int kMacs = 2 * ETHER_ADDR_LEN, kTag = 4;
constexpr int kMcastBcast = M_PROTO5;  // multicast or broadcast

void put16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// Inserts the tags behind the two MAC addresses of the frame.
int insert_tags(struct mbuf **mp, const uint8_t *tags, int len) {
  struct mbuf *m = *mp;
  *mp = nullptr;
  if (m->m_len < kMacs && (m = m_pullup(m, kMacs)) == nullptr) return ENOBUFS;
  if ((m = m_prepend_room(m, len, M_NOWAIT)) == nullptr) return ENOBUFS;
  if (m->m_len < len + kMacs && (m = m_pullup(m, len + kMacs)) == nullptr) return ENOBUFS;
  uint8_t *p = mtod(m, uint8_t *);
  memmove(p, p + len, kMacs);
  memcpy(p + kMacs, tags, static_cast<size_t>(len));
  *mp = m;
  return 0;
}

}  // namespace

extern "C" int vrrp_proto_output(struct mbuf *m, struct socket *) {
  const uint32_t index = RAW_IF_OUT_IFL(m);
  ifl_t *ifl = ifl_lookup_index(index);
  if (ifl == nullptr || ifl->ifl_dev == nullptr) {
    m_freem(m);
    kern_log(LOG_ERR, "%s: Invalid ifl index %d\n", "vrrp_proto_output", static_cast<int>(index));
    return ENOENT;
  }
  ifd_t *ifd = ifl->ifl_dev;
  if (ifl->ifl_link_type == kLtLinkType) {
    uint8_t hdr[LT_PREFIX_LEN];
    const int n = lt_ifl_l2hdr_compute(ifl, nullptr, nullptr, 0, hdr);
    if ((m = m_prepend_room(m, n, M_NOWAIT)) == nullptr) return ENOBUFS;
    memcpy(mtod(m, uint8_t *), hdr, static_cast<size_t>(n));
  }
  if (ifd->ifd_kind == kIrbKind) {
    m->m_flags |= kMcastBcast;
    int count = 0;
    const struct vpls_bridge_vtag *t = vpls_get_bridge_vtag_from_irb(ifl, &count);
    if (t != nullptr && count > 0) {
      uint8_t tags[2 * kTag];
      put16(tags, t->vbt_tpid1);
      put16(tags + 2, t->vbt_tag1);
      put16(tags + 4, t->vbt_tpid2);
      put16(tags + 6, t->vbt_tag2);
      if (int e = insert_tags(&m, tags, count > 1 ? 2 * kTag : kTag); e != 0) return e;
    }
  } else if (ifd->ifd_kind == kTaggedKind) {
    if (const struct ether_vlan_rec *v = ether_ifl_vlan(ifl)) {
      uint8_t tag[kTag];
      put16(tag, v->evr_tpid);
      put16(tag + 2, v->evr_vid);
      if (int e = insert_tags(&m, tag, kTag); e != 0) return e;
    }
  }
  if (ifd->ifd_ops.output == nullptr) {
    m_freem(m);
    return ENETDOWN;
  }
  const uint32_t bytes = static_cast<uint32_t>(m->m_pkthdr.len);
  if (int e = ifd->ifd_ops.output(ifd, m); e != 0) return e;
  if (ifl->ifl_stats != nullptr) ifl_count_output(ifl, bytes, 1);
  return 0;
}
