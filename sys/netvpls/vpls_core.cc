// The software path of VPLS frames: one entry for every producer, a
// bounded queue drained by network software interrupt 17, snooping of IPv4,
// learning of source addresses and, where the platform asks for it,
// forwarding to the unit behind a learned destination or flooding to the
// instance's default bridge domain, with each unit's VLAN tagging.

#include "netvpls/vpls_recv.h"

#include "net/if_local.h"
#include "net/if_tree.h"
#include "net/if_queue.h"
#include "net/if_var.h"
#include "net/raw_if.h"
#include "net/if_vlan.h"
#include "net/netisr.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_nexthop.h"
#include "net/rt_resolve.h"
#include "netpfe/pfe_platform.h"
#include "netvpls/vpls_bd.h"
#include "netvpls/vpls_ifbd.h"
#include "netvpls/vpls_learn.h"
#include "netvpls/vpls_lt.h"
#include "netvpls/vpls_rtb.h"
#include "netvpls/vpls_stat.h"
#include "netvpls/vpls_usrreq.h"
#include "netinet/ip_var.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/socket.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"

struct ifqueue vpls_intrq;
int vpls_max_intr_pkts = 50;
int vplsq_maxlen = 200;
int vpls_debug;
int vpls_hw_mac_learning;

namespace {

constexpr uint32_t kQueueBytes = 200000;
constexpr uint32_t kNoLearn = 0x04, kNoForward = 0x08, kForward = 0x10;  // platform flag bits
constexpr uint16_t kIpv4 = 0x0800, kIpv6 = 0x86dd, kVlan = 0x8100, kInternal = 0x8850;
constexpr int kEther = 14, kTag = 4;
constexpr uint16_t kMacPlen = 64;
constexpr int kL2AddrTag = VPLS_TAG_L2ADDR, kL2AddrTagLen = 18, kSnoopKind = 2;

uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void put16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// The receiving unit's VPLS family and its instance, or NULL.
iff_t *family_of(const struct mbuf *m) { return rt_iff_lookup(AF_VPLS, m->m_pkthdr.rcvif); }
struct rtb *instance_of(const iff_t *iff) { return iff != nullptr ? rt_table_get(AF_VPLS, iff->iff_rtb_id) : nullptr; }

// The route of an 8-byte address {VLAN part, MAC}, NULL unless it matches
// all 64 bits.
rtentry_t *exact(struct rtb *rtb, const uint8_t *key) {
  rtentry_t *rt = rn_lookup(rtb, key);
  return rt != nullptr && rt->rt_plen == kMacPlen ? rt : nullptr;
}

void drop(struct mbuf *m) {
  if (m != nullptr) m_freem(m);
}

// The frame's own tag removed: the MAC addresses move up over it.
struct mbuf *untag(struct mbuf *m) {
  if (!m_contiguous(&m, kEther + kTag)) {
    vpls_stat.vps_badframe++;
    drop(m);
    return nullptr;
  }
  uint8_t *p = mtod(m, uint8_t *);
  memmove(p + kTag, p, 12);
  m_adj(m, kTag);
  return m;
}

// The unit's tag put after the MAC addresses, the frame's type behind it.
struct mbuf *tag(struct mbuf *m, uint16_t word) {
  m = m_prepend_room(m, kTag, M_NOWAIT);
  if (m == nullptr || !m_contiguous(&m, kEther + kTag)) {
    vpls_stat.vps_badframe++;
    drop(m);
    return nullptr;
  }
  uint8_t *p = mtod(m, uint8_t *);
  memmove(p, p + kTag, 12);
  put16(p + 12, kVlan);
  put16(p + 14, word);
  return m;
}

int flood_member(struct ifbd *b, void *arg) {
  bridge_broadcast(b, static_cast<struct mbuf *>(arg));
  return 0;
}

// One frame off the queue.
void handle(struct mbuf *m) {
  if (!m_contiguous(&m, 18)) {
    vpls_stat.vps_badframe++;
    drop(m);
    return;
  }
  const uint8_t *h = mtod(m, const uint8_t *);
  const uint16_t inner = be16(h + 12) == kVlan ? be16(h + 16) : be16(h + 12);
  iff_t *iff = family_of(m);
  struct rtb *rtb = instance_of(iff);
  if (rtb == nullptr) {
    vpls_stat.vps_nortb++;
    m_freem(m);
    return;
  }
  if ((inner == kIpv4 || inner == kIpv6) && vpls_l3_intercept(inner, m, 0) == 1) return;
  if (inner == kInternal) {
    m_freem(m);
    return;
  }
  if (m->m_pkthdr.len >= 22) {
    uint8_t type[2];
    m_copydata(m, 20, 2, type);  // the first buffer may end before it
    const uint16_t twice = be16(type);
    if ((twice == kIpv4 || twice == kIpv6) && vpls_l3_intercept(twice, m, 1) == 1) return;
  }
  h = mtod(m, const uint8_t *);
  auto *key = static_cast<struct vpls_l2addr_rec *>(malloc(sizeof(struct vpls_l2addr_rec), M_TEMP, M_NOWAIT | M_ZERO));
  if (key == nullptr) {
    m_freem(m);
    return;
  }
  key->ifl = m->m_pkthdr.rcvif;
  key->len = 8;
  key->op = VPLS_L2ADDR_LEARN;
  memcpy(key->addr + 2, h + 6, 6);
  const uint32_t flags = platform_attributes.pa_flags;
  if (!(flags & kNoLearn) && !(h[0] & 1))
    if (int e = vpls_learn_l2addr(nullptr, key, exact(rtb, key->addr)); e != 0)
      kern_log(LOG_ERR, "vpls_learn_l2addr returned %d\n", e);
  if ((flags & kNoForward) || !(flags & kForward)) {
    m_freem(m);
  } else {
    memcpy(key->addr + 2, h, 6);
    rtentry_t *rt = exact(rtb, key->addr);
    if (rt == nullptr) {
      const ifl_t *rcv = ifl_lookup_index(m->m_pkthdr.rcvif);
      kern_log(LOG_NOTICE, "%s: no dest route entry found\n",
               rcv != nullptr && rcv->ifl_dev != nullptr ? rcv->ifl_dev->ifd_name : "---");
      const struct vpls_rtb *v = vpls_rtb_of(rtb);
      if (v != nullptr) (void)bd_walk_all_members(v->vrtb_default_bd, flood_member, m);
      m_freem(m);
    } else if (rt->rt_nh != nullptr && rt->rt_nh->rnh_type != 0) {
      bridge_ifl_send(ifl_lookup_index(rt->rt_ifindex), m);
    } else {
      m_freem(m);
    }
  }
  free(key, M_TEMP);
}

}  // namespace

extern "C" {

void vpls_recv_input(struct mbuf *m) {
  vpls_stat.vps_input++;
  iff_t *iff = family_of(m);
  if (iff == nullptr) {
    vpls_stat.vps_noiff++;
    m_freem(m);
    return;
  }
  if (instance_of(iff) == nullptr) {
    vpls_stat.vps_nortb++;
    m_freem(m);
    return;
  }
  if (ifq_enqueue(&vpls_intrq, m) != 0) {
    mtx_lock(&vpls_intrq.ifq_mtx);
    vpls_intrq.ifq_drops++;
    mtx_unlock(&vpls_intrq.ifq_mtx);
    m_freem(m);
    return;
  }
  netisr_schedule(NETISR_VPLS);
}

// Each frame is counted once, at the entry.
void vpls_intr(struct mbuf *) {
  int count = 0;
  while (struct mbuf *m = ifq_dequeue(&vpls_intrq)) {
    if (vpls_intrq.ifq_len < 0) printf("ifq_len? %d\n", vpls_intrq.ifq_len);
    handle(m);
    if (++count > vpls_max_intr_pkts) {
      netisr_rate_exceeded(NETISR_VPLS);
      return;
    }
  }
}

int vpls_l3_intercept(uint16_t type, struct mbuf *m, int double_tagged) {
  if (type != kIpv4) return 0;
  struct rtb *rtb = instance_of(family_of(m));
  if (rtb == nullptr) {
    vpls_stat.vps_nortb++;
    return 0;
  }
  if (ifl_find(&ifd_local, rtb->rtb_id) == nullptr || rt_table_perm_nh(rtb, RNH_LOCAL) == nullptr) {
    vpls_stat.vps_l3_nolocal++;
    return 0;
  }
  ifl_t *local = ifl_find(&ifd_local, rtb->rtb_id);
  uint8_t head[22] = {};
  const int have = m->m_pkthdr.len < 22 ? m->m_pkthdr.len : 22;
  m_copydata(m, 0, have, head);
  const bool tagged = be16(head + 12) == kVlan;
  const int hdr = double_tagged ? 22 : tagged ? 18 : kEther;
  if (m->m_pkthdr.len < hdr) return 0;
  // The frame's layer-2 address, for the sockets and the snooping key.
  struct m_tag *t = m_tag_alloc(0, kL2AddrTag, kL2AddrTagLen, M_NOWAIT);
  if (t == nullptr) return 0;
  struct vpls_l2addr_rec rec = {};
  rec.ifl = m->m_pkthdr.rcvif;
  rec.len = double_tagged ? 10 : 8;
  rec.op = VPLS_L2ADDR_LEARN;
  const int vlan_bytes = double_tagged ? 4 : 2;
  if (tagged) {
    memcpy(rec.addr, head + 14, 2);
    if (double_tagged) memcpy(rec.addr + 2, head + 18, 2);
  }
  memcpy(rec.addr + vlan_bytes, head + 6, 6);
  memcpy(t + 1, &rec, kL2AddrTagLen);
  t->mt_next = m->m_pkthdr.tags;
  m->m_pkthdr.tags = t;
  struct mbuf *copy = m_dup(m, M_NOWAIT);
  if (copy == nullptr) return 0;
  copy->m_pkthdr.rcvif = local->ifl_index;
  m_adj(copy, hdr);
  uint8_t key[IP_KEY_LEN];
  int hlen = 0;
  if (ip_check_packet(nullptr, iff_find(local, AF_INET), &copy, key, &hlen) != 0) {
    vpls_stat.vps_l3_badip++;
    return 0;
  }
  m_freem(copy);
  const int taken = vpls_proto_input(m, kSnoopKind, key);
  if (!taken) vpls_stat.vps_l3_nolistener++;
  return taken;
}

void bridge_ifl_send(ifl_t *ifl, struct mbuf *m) {
  if (m == nullptr) return;
  ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
  if (ifd == nullptr || (ifd->ifd_flags & IFDF_DOWNMASK)) {
    if (ifd != nullptr) ifd->ifd_output_drops++;
    m_freem(m);
    return;
  }
  if (!m_contiguous(&m, kEther)) {
    drop(m);
    return;
  }
  struct vlan_spec v = {};
  const int want = ifl->ifl_addr != nullptr && ether_vlan_spec_of(ifl->ifl_addr, &v) ? v.vs_ntags : 0;
  const bool tagged = m_be16(m, 12) == kVlan;
  switch (want) {
    case 0:
      if (tagged && (m = untag(m)) == nullptr) return;
      break;
    case 1:
      if (!tagged && (m = tag(m, v.vs_vid)) == nullptr) return;
      break;
    case 2:
      break;
    default:
      kern_log(LOG_ERR, "Interface has %d tags\n", want);
      break;
  }
  if (ifd->ifd_ops.output == nullptr) {
    m_freem(m);
    return;
  }
  // The forwarding engines' outputs find the unit (and its cookie) there.
  RAW_IF_OUT_IFL(m) = ifl->ifl_index;
  if (ifd->ifd_ops.output(ifd, m) != 0) kern_log(LOG_ERR, "Error in sending on %s\n", ifd->ifd_name);
}

void bridge_broadcast(struct ifbd *b, struct mbuf *m) {
  const ifl_t *to = b != nullptr && b->aux != nullptr ? ifl_lookup_index(b->aux->ifl) : nullptr;
  if (to == nullptr || to->ifl_index == m->m_pkthdr.rcvif) return;
  if (struct mbuf *copy = m_dup(m, M_NOWAIT)) bridge_ifl_send(const_cast<ifl_t *>(to), copy);
}

bool vpls_hw_mac_learning_on(void) { return vpls_hw_mac_learning != 0; }

void vpls_core_init(void *) {
  // The products that learn in hardware report what they learn.
  if (vpls_hw_learning_product()) vpls_user_learning_on = vpls_hw_mac_learning = 1;
  vpls_intrq.ifq_maxpkts = static_cast<uint32_t>(vplsq_maxlen);
  vpls_intrq.ifq_maxlen = kQueueBytes;
  if (!mtx_initialized(&vpls_intrq.ifq_mtx)) mtx_init(&vpls_intrq.ifq_mtx, "vpls_inq", nullptr, MTX_DEF);
  netisr_register(NETISR_VPLS, vpls_intr, &vpls_intrq, NETISR_SELFDRAIN);
}

}  // extern "C"

SYSCTL_DECL(_net_vpls);
SYSCTL_INT(_net_vpls, OID_AUTO, vpls_max_intr_pkts, CTLFLAG_RW, &vpls_max_intr_pkts, 0, "VPLS intr qlen");
SYSCTL_INT(_net_vpls, OID_AUTO, vpls_debug, CTLFLAG_RW, &vpls_debug, 0, "VPLS debug level");
SYSCTL_INT(_net_vpls, OID_AUTO, vpls_user_learning_on, CTLFLAG_RW, &vpls_user_learning_on, 0,
           "VPLS user space learning");
SYSCTL_INT(_net_vpls, OID_AUTO, vpls_hw_mac_learning_on, CTLFLAG_RW, &vpls_hw_mac_learning, 0, "VPLS HW MAC learning");
SYSINIT(vpls_core, SI_SUB_PROTO_DOMAIN, SI_ORDER_MIDDLE, vpls_core_init, nullptr);
