// Integrated routing and bridging units: the packet tag that ties a frame
// to the layer-2 unit it crossed and the IRB unit it belongs to, the units
// named by link-level addresses, the link header an IRB unit's bridge
// domain gives its frames, and the unit a packet sent on a virtual
// Ethernet unit really leaves by.

#include "net/if_irb.h"

#include "net/if_dl.h"
#include "net/if_tree.h"
#include "net/if_var.h"
#include "net/nh_rusage.h"
#include "net/rt_nexthop.h"
#include "netvpls/vpls_bd_interim.h"
#include "netvpls/vpls_irb.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

constexpr uint16_t kPortIrb = 80;
constexpr unsigned kNameMax = 59;
constexpr int kMaxForwardingDepth = 2;
constexpr int kEtherHeader = 14, kVlanTag = 4;

struct m_tag *irb_tag(const struct mbuf *m) {
  return m != nullptr ? m_tag_locate(const_cast<struct mbuf *>(m), 0, PACKET_TAG_IRB_DATA, nullptr) : nullptr;
}

uint32_t tag_word(const struct m_tag *t, unsigned i) {
  uint32_t w = 0;
  if (t != nullptr && t->mt_len >= 4 * (i + 1)) memcpy(&w, reinterpret_cast<const uint8_t *>(t + 1) + 4 * i, 4);
  return w;
}

void set_tag_word(struct m_tag *t, unsigned i, uint32_t w) {
  memcpy(reinterpret_cast<uint8_t *>(t + 1) + 4 * i, &w, 4);
}

struct m_tag *new_tag(struct mbuf *m, int len) {
  struct m_tag *t = m_tag_alloc(0, PACKET_TAG_IRB_DATA, len, M_NOWAIT);
  if (t == nullptr) return nullptr;
  memset(t + 1, 0, static_cast<size_t>(len));
  t->mt_next = m->m_pkthdr.tags;
  m->m_pkthdr.tags = t;
  return t;
}

bool is_irb(const ifl_t *ifl) {
  return ifl != nullptr && ifl->ifl_dev != nullptr && ifl->ifl_dev->ifd_porttype == kPortIrb;
}

}  // namespace

extern "C" {

// ---- the packet tag ----

ifl_t *irb_get_l2ifl_from_mbuf(const struct mbuf *m) {
  struct m_tag *t = irb_tag(m);
  return t != nullptr ? ifl_lookup_index(tag_word(t, 0)) : nullptr;
}

ifl_t *irb_get_l3ifl_from_mbuf(const struct mbuf *m) {
  struct m_tag *t = irb_tag(m);
  return t != nullptr && t->mt_len >= 8 ? ifl_lookup_index(tag_word(t, 1)) : nullptr;
}

uint32_t irb_get_l2idx_from_mbuf(struct mbuf *m) { return tag_word(irb_tag(m), 0); }

void irb_set_l2ifl_in_mbuf(struct mbuf *m, uint32_t l2index) {
  struct m_tag *t = irb_tag(m);
  if (t == nullptr) t = new_tag(m, 4);
  if (t == nullptr) {
    kern_log(LOG_ERR, "%s(): Cannot create mbuf tag PACKET_TAG_IRB_DATA for ifl %u\n", __func__, l2index);
    return;
  }
  set_tag_word(t, 0, l2index);
}

int irb_store_underlying_ifl(ifl_t *l2ifl, struct mbuf *m, ifl_t *l3ifl) {
  struct m_tag *t = irb_tag(m);
  if (t != nullptr && t->mt_len < 8) {
    m_tag_delete(m, t);
    t = nullptr;
  }
  if (t == nullptr) t = new_tag(m, 8);
  if (t == nullptr) return 0;
  set_tag_word(t, 0, l2ifl != nullptr ? l2ifl->ifl_index : 0);
  set_tag_word(t, 1, l3ifl != nullptr ? l3ifl->ifl_index : 0);
  return 1;
}

// ---- units named by link-level addresses ----

char *irb_get_l2name_from_sockaddr(const struct sockaddr *sdl, char *buf) {
  if (sdl == nullptr) return nullptr;
  const auto *b = reinterpret_cast<const uint8_t *>(sdl);
  const unsigned n = b[SDL_NLEN];
  if (n < 1 || n > kNameMax || SDL_DATA + n > b[0]) return nullptr;
  memcpy(buf, b + SDL_DATA, n);
  buf[n] = '\0';
  return buf;
}

ifl_t *irb_get_l2ifl_from_sockaddr(const struct sockaddr *sdl) {
  char name[kNameMax + 1];
  if (irb_get_l2name_from_sockaddr(sdl, name) == nullptr) return nullptr;
  char *dot = strrchr(name, '.');
  if (dot == nullptr || dot[1] == '\0') return nullptr;
  uint32_t unit = 0;
  for (const char *p = dot + 1; *p != '\0'; p++) {
    if (*p < '0' || *p > '9' || unit > 0x0fffffffu) return nullptr;
    unit = unit * 10 + static_cast<uint32_t>(*p - '0');
  }
  ifd_t *ifd = ifd_find(name, static_cast<unsigned>(dot - name));
  return ifd != nullptr ? ifl_find(ifd, unit) : nullptr;
}

uint32_t irb_get_l2idx_from_sockaddr(const struct sockaddr *sdl) {
  ifl_t *ifl = irb_get_l2ifl_from_sockaddr(sdl);
  return ifl != nullptr ? ifl->ifl_index : 0;
}

// ---- the bridge domain of an IRB unit ----

void *irb_ifl_802_filters(ifl_t *ifl) { return ifl != nullptr ? ifl->ifl_802_filters : nullptr; }

int irb_get_any_underlying_l2_ifl(ifl_t *ifl, uint32_t *index) {
  struct bridge_domain *bd = irb_ifl_get_bd(ifl);
  if (bd == nullptr) return ENOENT;
  return bd_get_any_underlying_l2_ifl(bd, index);
}

int irb_get_ether_hdr_len(const ifl_t *ifl) {
  int tags = 0;
  if (vpls_get_bridge_vtag_from_irb(ifl, &tags) == nullptr) return kEtherHeader;
  switch (tags) {
    case 0: return kEtherHeader;
    case 1: return kEtherHeader + kVlanTag;
    case 2: return kEtherHeader + 2 * kVlanTag;
    default: return 0;
  }
}

// A virtual Ethernet unit forwards through the unit of its interface next
// hop; an IRB unit met there forwards through a layer-2 unit of its
// domain, which may be virtual Ethernet again.
ifl_t *irb_get_forwarding_ifl(ifl_t *ifl, int *depth) {
  if (ifl == nullptr || !vpls_ve_device(ifl->ifl_dev)) return ifl;
  // Without a counter of the caller's the chain is still bounded: a loop
  // of domains would otherwise recurse without end.
  int own = 0;
  if (depth == nullptr) depth = &own;
  if (++*depth > kMaxForwardingDepth) return nullptr;
  uint32_t id = 0;
  struct rnh *nh = nullptr;
  if (vpls_iff_get_interface_nh(ifl->ifl_index, &id, &nh) != 0 || nh == nullptr) return nullptr;
  rnh_t *fwd = rnh_get_forwarding_nh(nh, 0);
  if (fwd == nullptr || fwd->rnh_iff == nullptr) return nullptr;
  ifl_t *out = fwd->rnh_iff->iff_ifl;
  if (out == nullptr || !is_irb(out)) return out;
  uint32_t l2 = 0;
  if (irb_get_any_underlying_l2_ifl(out, &l2) != 0 || l2 == null_ifl_idx) return nullptr;
  ifl_t *under = ifl_lookup_index(l2);
  if (under == nullptr) return out;
  return irb_get_forwarding_ifl(under, depth);
}

}  // extern "C"
