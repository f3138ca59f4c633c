// Integrated routing and bridging units: the packet tag that ties a frame
// to the layer-2 unit it crossed and the IRB unit it belongs to, the units
// named by link-level addresses, the link header an IRB unit's bridge
// domain gives its frames, and the unit a packet sent on a virtual
// Ethernet unit really leaves by.

#include "net/if_irb.h"

#include <cstdarg>
#include <cstddef>

#include "libkern/itable.h"
#include "libkern/patricia.h"
#include "net/if_dl.h"
#include "net/if_tree.h"
#include "net/nh_index.h"
#include "net/route.h"
#include "netinet/if_arp.h"
#include "netinet6/nd6.h"
#include "netvpls/vpls_ifbd.h"
#include "sys/malloc.h"
#include "sys/sbuf.h"
#include "sys/sysctl.h"
#include "net/if_802filter.h"
#include "net/if_pred.h"
#include <utility>
#include "net/if_var.h"
#include "net/nh_mcast.h"
#include "net/nh_rusage.h"
#include "net/rt_neighbours.h"
#include "net/rt_nexthop.h"
#include "netvpls/vpls_bd.h"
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
  // The name-length byte lies within the address only from this length.
  if (b[0] < SDL_DATA) return nullptr;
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

// ---- next hops heard through IRB units ----
//
// Every IRB next hop (ARP or neighbour entry) has a node here while it is
// queued on the layer-2 unit it was last heard on (the unit's binding to
// the domain heads a circular list) or on the list of the MAC address it
// resolved to (per domain and address, a node of irb_mac_root).

struct irb_nhid_node {
  nh_idx_t in_nh;
  struct irb_nhid_node *in_l2next, *in_l2prev;
  struct irb_nhid_node *in_macnext, *in_macprev;
  uint32_t in_l2ifl;  // the layer-2 unit and domain it is queued under
  uint16_t in_l2bd;
  uint16_t in_macbd;  // the domain and address of its MAC list
  uint8_t in_mac[6];
  bool in_onl2q;
  bool in_onmacq;
};

namespace {

constexpr uint16_t kNoDomain = 0xFFFF;
constexpr unsigned kMacKeyBytes = 8;

struct irb_mac_node {
  struct patnode im_patnode;
  uint8_t im_key[kMacKeyBytes];  // domain (16 bits), address
  struct irb_nhid_node *im_head;
};
static_assert(offsetof(irb_mac_node, im_key) == sizeof(struct patnode));

struct patroot irb_mac_root;
bool mac_root_ready;
struct itable32 *irb_nhid_table;

// Made once, when the platform registers its vectors; a board whose
// platform registers none gets them at the first next hop instead.
void tables() {
  if (!mac_root_ready) {
    patricia_root_init(&irb_mac_root, 0, kMacKeyBytes, 0);
    mac_root_ready = true;
  }
  if (irb_nhid_table == nullptr) irb_nhid_table = itable32_create(0, 0);
}

void trace(const char *fmt, ...) __printflike(1, 2);
void trace(const char *fmt, ...) {
  if (!irb_kernel_debug) return;
  char line[160];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  kern_log(LOG_DEBUG, "%s", line);
}

uint16_t domain_of(const ifl_t *irbifl) {
  const struct bridge_domain *bd = irbifl != nullptr ? irb_ifl_get_bd(irbifl) : nullptr;
  return bd != nullptr ? bd->bd_index : kNoDomain;
}

ifbd_t *binding(uint32_t l2ifl, uint16_t bd) {
  struct vpls_ifbd_key key = {l2ifl, bd, 0};
  return ifbd_lookup(&key, 4);
}

void mac_key(uint8_t key[kMacKeyBytes], uint16_t bd, const uint8_t *mac) {
  key[0] = static_cast<uint8_t>(bd >> 8);
  key[1] = static_cast<uint8_t>(bd);
  memcpy(key + 2, mac, 6);
}

irb_nhid_node *irb_find_nhid_node(nh_idx_t nh, bool create) {
  tables();
  uint32_t idx = nh;
  auto *n = static_cast<irb_nhid_node *>(itable32_lookup(irb_nhid_table, &idx));
  if (n != nullptr || !create) return n;
  n = static_cast<irb_nhid_node *>(malloc(sizeof *n, M_DEVBUF, M_NOWAIT | M_ZERO));
  if (n == nullptr) return nullptr;
  n->in_nh = nh;
  n->in_l2bd = n->in_macbd = kNoDomain;
  if (itable32_insert(irb_nhid_table, n, &idx) != 0) {
    free(n, M_DEVBUF);
    return nullptr;
  }
  trace("%s NH %d added\n", __func__, nh);
  return n;
}

void irb_free_nhid_node(irb_nhid_node *n) {
  if (n->in_onl2q || n->in_onmacq) return;
  uint32_t idx = n->in_nh;
  void *found = itable32_lookup(irb_nhid_table, &idx);
  if (found != n) {
    kern_log(LOG_ERR, "%s Trying to free NH %d %p found %p on list\n", __func__, n->in_nh, n, found);
    return;
  }
  itable32_remove(irb_nhid_table, &idx);
  free(n, M_DEVBUF);
}

// Circular lists through a pair of link members.
template <irb_nhid_node *irb_nhid_node::*Next, irb_nhid_node *irb_nhid_node::*Prev>
void append(irb_nhid_node *&head, irb_nhid_node *n) {
  if (head == nullptr) {
    n->*Next = n->*Prev = n;
    head = n;
    return;
  }
  irb_nhid_node *tail = head->*Prev;
  n->*Next = head;
  n->*Prev = tail;
  tail->*Next = n;
  head->*Prev = n;
}

template <irb_nhid_node *irb_nhid_node::*Next, irb_nhid_node *irb_nhid_node::*Prev>
void unlink(irb_nhid_node *&head, irb_nhid_node *n) {
  if (n->*Next == n) {
    head = nullptr;
  } else {
    (n->*Prev)->*Next = n->*Next;
    (n->*Next)->*Prev = n->*Prev;
    if (head == n) head = n->*Next;
  }
  n->*Next = n->*Prev = nullptr;
}

void irb_remove_nhid_from_ifbd(ifbd_t *b, irb_nhid_node *n) {
  unlink<&irb_nhid_node::in_l2next, &irb_nhid_node::in_l2prev>(b->irb_nhq, n);
  n->in_onl2q = false;
}

irb_mac_node *irb_mac_find_node(uint16_t bd, const uint8_t *mac, bool create) {
  tables();
  uint8_t key[kMacKeyBytes];
  mac_key(key, bd, mac);
  struct patnode *p = patricia_get(&irb_mac_root, kMacKeyBytes, key);
  if (p != nullptr || !create) return reinterpret_cast<irb_mac_node *>(p);
  auto *m = static_cast<irb_mac_node *>(malloc(sizeof(irb_mac_node), M_DEVBUF, M_NOWAIT | M_ZERO));
  if (m == nullptr) return nullptr;
  patricia_node_init_length(&m->im_patnode, kMacKeyBytes);
  memcpy(m->im_key, key, kMacKeyBytes);
  if (!patricia_add(&irb_mac_root, &m->im_patnode)) {
    free(m, M_DEVBUF);
    return nullptr;
  }
  return m;
}

void irb_mac_free_node(irb_mac_node *m) {
  if (!patricia_delete(&irb_mac_root, &m->im_patnode))
    panic("patricia_delete(&irb_mac_root, &mac_node->im_patnode)");
  free(m, M_DEVBUF);
}

// The indexes of a list, taken before its next hops are handed to their
// families (which may take them off the list): M_TEMP, or NULL.
template <irb_nhid_node *irb_nhid_node::*Next>
nh_idx_t *snapshot(irb_nhid_node *head, unsigned *count) {
  unsigned n = 0;
  if (head != nullptr) {
    const irb_nhid_node *x = head;
    do {
      n++;
      x = x->*Next;
    } while (x != head);
  }
  *count = n;
  if (n == 0) return nullptr;
  auto *out = static_cast<nh_idx_t *>(malloc(n * sizeof(nh_idx_t), M_TEMP, M_NOWAIT));
  if (out == nullptr) {
    kern_log(LOG_ERR, "%s: no memory for %u next hops\n", "irb", n);
    *count = 0;
    return nullptr;
  }
  const irb_nhid_node *x = head;
  for (unsigned i = 0; i < n; i++, x = x->*Next) out[i] = x->in_nh;
  return out;
}

unsigned family_of(const rnh_t *nh) {
  return nh != nullptr && nh->rnh_iff != nullptr ? nh->rnh_iff->iff_af : 0;
}

// 1 when the family is done with the next hop; -1 for a family that keeps
// none here.
int next_hop_down(rnh_t *nh) {
  switch (family_of(nh)) {
    case 2: return arp_process_l2ifl_down(reinterpret_cast<struct arpnh *>(nh));
    case 28: return nd6_process_l2ifl_down(nh);
    default: return -1;
  }
}

void post_process_down() {
  arp_l2ifl_down_post_process();
  nd6_l2ifl_down_post_process();
}

}  // namespace

extern "C" {

int irb_kernel_debug;
struct irb_hw_vectors irb_hw_vectors;  // the platform's

void irb_hw_vectors_register(const struct irb_hw_vectors *vectors) {
  if (vectors != nullptr)
    irb_hw_vectors = *vectors;
  else
    irb_hw_vectors.append_rewrite_info = nullptr;
  tables();
}

int irb_append_rewrite_info(ifd_t *p, struct mbuf *m) {
  if (irb_hw_vectors.append_rewrite_info == nullptr) {
    m_freem(m);
    return ENOENT;
  }
  return irb_hw_vectors.append_rewrite_info(p, m);
}

int irb_add_nhid_to_l2ifl(nh_idx_t nh, uint32_t l2index, ifl_t *irbifl) {
  const uint16_t bd = domain_of(irbifl);
  if (bd == kNoDomain || l2index == 0) return 0;
  irb_nhid_node *n = irb_find_nhid_node(nh, true);
  if (n == nullptr) return ENOMEM;
  if (vpls_iff_aux_table(l2index) == nullptr) {
    irb_free_nhid_node(n);
    return ENOENT;
  }
  if (n->in_onl2q) panic("!nh->in_onl2q");
  ifbd_t *b = binding(l2index, bd);
  if (b == nullptr) {
    trace("%s nh %d L2 ifl %d, Bd index %d no ifbd\n", __func__, nh, l2index, bd);
    irb_free_nhid_node(n);
    return 0;
  }
  append<&irb_nhid_node::in_l2next, &irb_nhid_node::in_l2prev>(b->irb_nhq, n);
  n->in_onl2q = true;
  n->in_l2ifl = l2index;
  n->in_l2bd = bd;
  return 0;
}

void irb_remove_nhid_from_l2ifl_list(nh_idx_t nh, uint32_t l2index, ifl_t *irbifl, int ignore_bd) {
  irb_nhid_node *n = irb_find_nhid_node(nh, false);
  if (n == nullptr || !n->in_onl2q) return;
  if (l2index != n->in_l2ifl)
    kern_log(LOG_ERR, "%s NH %d in queued ifl %d dequeue ifl %d\n", __func__, nh, n->in_l2ifl, l2index);
  const uint16_t bd = domain_of(irbifl);
  if (!ignore_bd && bd != n->in_l2bd)
    kern_log(LOG_ERR, "%s NH %d in queued bd %d dequeue bd %d\n", __func__, nh, n->in_l2bd, bd);
  if (vpls_iff_aux_table(n->in_l2ifl) == nullptr) {
    kern_log(LOG_ERR, "NH %d in queue but iff aux for ifl %d could not be found\n", nh, n->in_l2ifl);
    n->in_onl2q = false;
  } else {
    ifbd_t *b = binding(n->in_l2ifl, n->in_l2bd);
    if (b == nullptr) panic("ifbd");
    irb_remove_nhid_from_ifbd(b, n);
  }
  irb_free_nhid_node(n);
}

void irb_remove_nhid_from_l2ifl(nh_idx_t nh, uint32_t l2index, ifl_t *irbifl) {
  irb_remove_nhid_from_l2ifl_list(nh, l2index, irbifl, 0);
}

int irb_add_nhid_to_mac(nh_idx_t nh, const uint8_t *mac, ifl_t *irbifl) {
  const uint16_t bd = domain_of(irbifl);
  if (mac == nullptr || bd == kNoDomain) {
    trace("%s NH %d: no MAC or bridge domain\n", __func__, nh);
    return 0;
  }
  irb_nhid_node *n = irb_find_nhid_node(nh, true);
  if (n == nullptr) return ENOMEM;
  if (n->in_onmacq) panic("!nh->in_onmacq");
  irb_mac_node *m = irb_mac_find_node(bd, mac, true);
  if (m == nullptr) {
    irb_free_nhid_node(n);
    return ENOMEM;
  }
  append<&irb_nhid_node::in_macnext, &irb_nhid_node::in_macprev>(m->im_head, n);
  n->in_onmacq = true;
  n->in_macbd = bd;
  memcpy(n->in_mac, mac, 6);
  return 0;
}

void irb_remove_nhid_from_mac(nh_idx_t nh, const uint8_t *mac, ifl_t *irbifl) {
  irb_nhid_node *n = irb_find_nhid_node(nh, false);
  if (n == nullptr || !n->in_onmacq) return;
  const uint16_t bd = domain_of(irbifl);
  if (bd != n->in_macbd)
    kern_log(LOG_ERR, "%s NH %d in queued bd %d dequeue bd %d\n", __func__, nh, n->in_macbd, bd);
  if (mac != nullptr && memcmp(mac, n->in_mac, 6) != 0)
    kern_log(LOG_ERR, "%s NH %d queued under another MAC\n", __func__, nh);
  irb_mac_node *m = irb_mac_find_node(n->in_macbd, n->in_mac, false);
  if (m == nullptr) {
    const uint8_t *a = n->in_mac;
    kern_log(LOG_ERR, "%s: for NH %d rtb %d mac %02x%02x%02x:%02x%02x%02x node NULL\n", __func__, nh, n->in_macbd,
             a[0], a[1], a[2], a[3], a[4], a[5]);
    n->in_onmacq = false;
  } else {
    unlink<&irb_nhid_node::in_macnext, &irb_nhid_node::in_macprev>(m->im_head, n);
    n->in_onmacq = false;
    if (m->im_head == nullptr) irb_mac_free_node(m);
  }
  irb_free_nhid_node(n);
}

void irb_process_l2ifl_up(ifbd_t *b) {
  if (b->bd == nullptr || b->bd->bd_irb == 0) return;
  unsigned count = 0;
  nh_idx_t *list = snapshot<&irb_nhid_node::in_l2next>(b->irb_nhq, &count);
  for (unsigned i = 0; i < count; i++) {
    rnh_t *nh = nhid_lookup_idx(list[i]);
    if (family_of(nh) == 2)
      (void)arp_process_l2ifl_up(reinterpret_cast<struct arpnh *>(nh));
    else if (family_of(nh) == 28)
      (void)nd6_process_l2ifl_up(nh);
  }
  if (list != nullptr) free(list, M_TEMP);
}

void irb_process_l2ifl_down(ifbd_t *b, int flag) {
  unsigned count = 0;
  nh_idx_t *list = snapshot<&irb_nhid_node::in_l2next>(b->irb_nhq, &count);
  for (unsigned i = 0; i < count; i++) {
    rnh_t *nh = nhid_lookup_idx(list[i]);
    const int done = nh != nullptr ? next_hop_down(nh) : 1;
    if (!flag || done == 0) continue;
    // The family may have taken it off already.
    irb_nhid_node *n = irb_find_nhid_node(list[i], false);
    if (n == nullptr || !n->in_onl2q || n->in_l2ifl != b->key.ifl || n->in_l2bd != b->key.bd_index) continue;
    irb_remove_nhid_from_ifbd(b, n);
    irb_free_nhid_node(n);
  }
  if (list != nullptr) free(list, M_TEMP);
  post_process_down();
}

int irb_process_l2ifl_down_cb(ifbd_t *b, void *) {
  irb_process_l2ifl_down(b, 0);
  return 0;
}

void irb_release_ifbd_nhids(ifbd_t *b) {
  while (irb_nhid_node *n = b->irb_nhq) {
    irb_remove_nhid_from_ifbd(b, n);
    irb_free_nhid_node(n);
  }
}

void irb_process_l2ifl_state(ifbd_t *b, int up, int flag) {
  if (b == nullptr) return;
  if (up)
    irb_process_l2ifl_up(b);
  else
    irb_process_l2ifl_down(b, flag);
}

// A neighbour of an IRB unit moves to another layer-2 unit. When that unit
// is an aggregated Ethernet unit and the forwarding layer marked the next
// hop (its state byte 2), the forwarding side drops what it built for the
// old member before the next hop is announced again.
void irb_l2_interface_change(struct rnh *nh) {
  if (nh == nullptr || nh->rnh_xflags != 2 || !is_irb_l2_intf_aggregate_ifl(nh)) return;
  (void)rt_pfe_nh_ifstate_pre_op(3, nh);
}

void irb_mpls_route_watcher(int op, struct vpls_iff_aux *instance) {
  if ((op != 2 && op != 3) || instance == nullptr) return;
  (void)vpls_ifbd_auxtree_walk(instance, irb_process_l2ifl_down_cb, nullptr);
}

void irb_route_watcher(int op, const rtentry_t *rt) {
  if (op < 1 || op > 3 || rt == nullptr || rt->rt_plen != 80) return;
  const auto *key = reinterpret_cast<const uint8_t *>(rt->rt_prefix);
  const auto bdx = static_cast<uint16_t>(key[0] << 8 | key[1]);
  const uint8_t *mac = key + 4;
  struct bridge_domain *bd = bd_lookup_index(bdx);
  if (bd == nullptr) return;
  ifl_t *irb = bd->bd_irb != 0 ? ifl_lookup_index(bd->bd_irb) : nullptr;
  const ifl_t *unit = rt->rt_nh != nullptr && rt->rt_nh->rnh_iff != nullptr ? rt->rt_nh->rnh_iff->iff_ifl : nullptr;
  if (irb == nullptr || unit == nullptr) return;
  irb_mac_node *m = irb_mac_find_node(bdx, mac, false);
  unsigned count = 0;
  nh_idx_t *list = snapshot<&irb_nhid_node::in_macnext>(m != nullptr ? m->im_head : nullptr, &count);
  for (unsigned i = 0; i < count; i++) {
    rnh_t *nh = nhid_lookup_idx(list[i]);
    irb_nhid_node *n = irb_find_nhid_node(list[i], false);
    if (nh == nullptr || n == nullptr) continue;
    const ifl_t *nh_unit = nh->rnh_iff != nullptr ? nh->rnh_iff->iff_ifl : nullptr;
    if (nh_unit != irb) {
      kern_log(LOG_ERR, "IRB IFLs did not match for NH %d IRB ifl %d NH IFL id %d\n", list[i], irb->ifl_index,
               nh_unit != nullptr ? nh_unit->ifl_index : 0);
      continue;
    }
    // Deleted, or the address moved to another layer-2 unit.
    if (op == 3 || n->in_l2ifl != unit->ifl_index) (void)next_hop_down(nh);
  }
  if (list != nullptr) free(list, M_TEMP);
  post_process_down();
}

struct mnh_member **irb_get_mnh_head(ifl_t *ifl) {
  struct bridge_domain *bd = ifl != nullptr ? irb_ifl_get_bd(ifl) : nullptr;
  if (bd == nullptr) {
    kern_log(LOG_ERR, "%s No such bridge domain! %d\n", "irb_get_mnh_head", domain_of(ifl));
    return nullptr;
  }
  return bd->bd_mnh;
}

void irb_report_membership_change(ifl_t *ifl, int what) {
  struct bridge_domain *bd = ifl != nullptr ? irb_ifl_get_bd(ifl) : nullptr;
  if (bd == nullptr) {
    kern_log(LOG_ERR, "%s No such bridge domain! %d\n", "irb_report_membership_change", domain_of(ifl));
    return;
  }
  mnh_report_membership_change(ifl, bd->bd_mnh, what);
}

int irb_get_irb_ifl_from_ifbd(const ifbd_t *b, ifl_t **ifl) {
  ifl_t *irb = b != nullptr && b->bd != nullptr && b->bd->bd_irb != 0 ? ifl_lookup_index(b->bd->bd_irb) : nullptr;
  if (irb == nullptr) return ENOENT;
  *ifl = irb;
  return 0;
}

ifl_t *irb_getl3ifl_from_ifbd(const ifbd_t *b) {
  ifl_t *irb = nullptr;
  return irb_get_irb_ifl_from_ifbd(b, &irb) == 0 ? irb : nullptr;
}

bool irb_l2ifl_has_irb_ifl(const ifl_t *ifl) {
  if (ifl == nullptr) return false;
  struct vpls_ifbd_key key = {ifl->ifl_index, 0, 0};
  for (const ifbd_t *b = ifbd_lookup(&key, 4); b != nullptr || (b = ifbd_lookup(&key, 5)) != nullptr; b = nullptr) {
    if (b->key.ifl != ifl->ifl_index) break;
    if (irb_getl3ifl_from_ifbd(b) != nullptr) return true;
    key = b->key;
  }
  return false;
}

bool irb_nhid_on_l2ifl(nh_idx_t nh, uint32_t l2ifl) {
  const irb_nhid_node *n = irb_find_nhid_node(nh, false);
  return n != nullptr && n->in_onl2q && n->in_l2ifl == l2ifl;
}

bool irb_nhid_on_mac(nh_idx_t nh, const uint8_t *mac) {
  const irb_nhid_node *n = irb_find_nhid_node(nh, false);
  return n != nullptr && n->in_onmacq && memcmp(n->in_mac, mac, 6) == 0;
}

}  // extern "C"

// ---- debug.irb ----

namespace {

uint32_t dump_ifl_index, dump_nhid_index;

constexpr const char kFilterBits[] =
    "\020\010I802FF_USER\007I802FF_FLAGS\006I802FF_DEVICE\003I802FF_SA\002I802FF_MCAST\001I802FF_BCAST";

int print_out(struct sysctl_req *req, struct sbuf *sb) {
  sbuf_finish(sb);
  int error = SYSCTL_OUT(req, sbuf_data(sb), static_cast<size_t>(sbuf_len(sb)) + 1);
  sbuf_delete(sb);
  return error;
}

// The index written, or the dump read: 0 when the read went to a buffer.
int index_or_dump(SYSCTL_HANDLER_ARGS, uint32_t *stored, bool *dump) {
  *dump = false;
  if (req->newptr != nullptr) {
    int v = 0;
    int error = SYSCTL_IN(req, &v, sizeof v);
    if (error == 0) *stored = static_cast<uint32_t>(v);
    return error;
  }
  (void)oidp;
  (void)arg1;
  (void)arg2;
  *dump = true;
  return 0;
}

void print_node(struct sbuf *sb, const irb_nhid_node *n, bool short_tail) {
  const uint8_t *a = n->in_mac;
  sbuf_printf(sb, "%d%s%s", n->in_nh, n->in_onmacq ? "[M]" : "", n->in_onl2q ? "[L]" : "");
  sbuf_printf(sb, short_tail ? "BD %d MAC %02x:%02x:%02x:%02x:%02x:%02x l2 %d,bd %d\n"
                             : "BD %d MAC %02x:%02x:%02x:%02x:%02x:%02x l2 %d, bd %d\n",
              n->in_macbd, a[0], a[1], a[2], a[3], a[4], a[5], n->in_l2ifl, n->in_l2bd);
}

int print_filter_entry(void *arg, struct i802_filter *e) {
  auto *p = static_cast<std::pair<struct sbuf *, int> *>(arg);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
  sbuf_printf(p->first, "%d. %6D/%d refcnt=%d  ifstate=%p flags=%b\n", ++p->second, e->if8_addr, ":", e->if8_bits,
              e->if8_refs, e->if8_state, e->if8_flags, kFilterBits);
#pragma GCC diagnostic pop
  return 0;
}

int sysctl_irb_dump_ifl(SYSCTL_HANDLER_ARGS) {
  bool dump = false;
  if (int error = index_or_dump(oidp, arg1, arg2, req, &dump_ifl_index, &dump); error != 0 || !dump) return error;
  ifl_t *ifl = ifl_lookup_index(dump_ifl_index);
  if (!is_irb(ifl)) return EINVAL;
  struct sbuf *sb = sbuf_new(nullptr, nullptr, 256, SB_AUTOEXTEND);
  struct bridge_domain *bd = irb_ifl_get_bd(ifl);
  sbuf_printf(sb, "%s L2 BD Index %d\n", ifl->ifl_dev->ifd_name, bd != nullptr ? bd->bd_index : kNoDomain);
  if (bd != nullptr) {
    sbuf_printf(sb, "Linked to bridge domain %s\n", bd->bd_name);
    sbuf_printf(sb, "bridge domain linked backed to ifl index %d\n", static_cast<int>(bd->bd_irb));
  }
  sbuf_printf(sb, "MTU %d\n", ifl->ifl_mtu);
  std::pair<struct sbuf *, int> walk = {sb, 0};
  (void)i802_filter_walk(irb_ifl_802_filters(ifl), print_filter_entry, &walk);
  if (req->oldptr != nullptr) dump_ifl_index = 0;
  return print_out(req, sb);
}

void dump_binding_list(struct sbuf *sb, const ifbd_t *b) {
  const irb_nhid_node *head = b->irb_nhq;
  if (head != nullptr) {
    const irb_nhid_node *n = head;
    do {
      print_node(sb, n, false);
      n = n->in_l2next;
    } while (n != head);
  }
  sbuf_printf(sb, "\n\nHEAD is %p!!\n\n", static_cast<const void *>(head));
}

int sysctl_irb_dump_nhid(SYSCTL_HANDLER_ARGS) {
  bool dump = false;
  if (int error = index_or_dump(oidp, arg1, arg2, req, &dump_nhid_index, &dump); error != 0 || !dump) return error;
  tables();
  struct sbuf *sb = sbuf_new(nullptr, nullptr, 256, SB_AUTOEXTEND);
  if (dump_nhid_index == 1) {
    sbuf_printf(sb, "Nexthop ID Table\n");
    uint32_t idx = 0;
    bool first = true;
    while (auto *n = static_cast<const irb_nhid_node *>(
               itable32_getnext(irb_nhid_table, first ? nullptr : &idx, &idx, ITABLE_WALK_ALL))) {
      first = false;
      print_node(sb, n, true);
    }
  } else if (dump_nhid_index > 1) {
    const uint32_t l2 = dump_nhid_index;
    if (vpls_iff_aux_table(l2) == nullptr) {
      sbuf_delete(sb);
      return EINVAL;
    }
    sbuf_printf(sb, "Nexthop ID list for L2 IFL %d\n", l2);
    struct vpls_ifbd_key key = {l2, 0, 0};
    for (const ifbd_t *b = ifbd_lookup(&key, 4); b != nullptr || (b = ifbd_lookup(&key, 5)) != nullptr;) {
      if (b->key.ifl != l2) break;
      dump_binding_list(sb, b);
      key = b->key;
      b = nullptr;
    }
  }
  if (req->oldptr != nullptr) dump_nhid_index = 0;
  return print_out(req, sb);
}

int sysctl_irb_dump_mac_nhid(SYSCTL_HANDLER_ARGS) {
  (void)oidp;
  (void)arg1;
  (void)arg2;
  tables();
  struct sbuf *sb = sbuf_new(nullptr, nullptr, 256, SB_AUTOEXTEND);
  for (struct patnode *p = patricia_find_next(&irb_mac_root, nullptr); p != nullptr;
       p = patricia_find_next(&irb_mac_root, p)) {
    const auto *m = reinterpret_cast<const irb_mac_node *>(p);
    const uint8_t *a = m->im_key + 2;
    sbuf_printf(sb, "Nexthop ID list for Bridge Domain %d, MAC %02x:%02x:%02x:%02x:%02x:%02x\n",
                m->im_key[0] << 8 | m->im_key[1], a[0], a[1], a[2], a[3], a[4], a[5]);
    const irb_nhid_node *n = m->im_head;
    if (n == nullptr) continue;
    do {
      const uint8_t *b = n->in_mac;
      sbuf_printf(sb, "%d%s%s ", n->in_nh, n->in_onmacq ? "[M]" : "", n->in_onl2q ? "[L]" : "");
      sbuf_printf(sb, "BD %d MAC %02x:%02x:%02x:%02x:%02x:%02x l2 %d\n", n->in_macbd, b[0], b[1], b[2], b[3], b[4],
                  b[5], n->in_l2ifl);
      n = n->in_macnext;
    } while (n != m->im_head);
  }
  return print_out(req, sb);
}

}  // namespace

SYSCTL_NODE(_debug, OID_AUTO, irb, CTLFLAG_RW, nullptr, "integrated routing and bridging");
SYSCTL_INT(_debug_irb, OID_AUTO, irb_kernel_debug, CTLFLAG_RW, &irb_kernel_debug, 0, "IRB trace messages");
SYSCTL_PROC(_debug_irb, OID_AUTO, dump, CTLTYPE_STRING | CTLFLAG_RW, nullptr, 0, sysctl_irb_dump_ifl, "A",
            "an IRB unit: its domain, MTU and MAC filter");
SYSCTL_PROC(_debug_irb, OID_AUTO, dump_nhid, CTLTYPE_STRING | CTLFLAG_RW, nullptr, 0, sysctl_irb_dump_nhid, "A",
            "the IRB next hops: 1 all, or those of a layer-2 unit");
SYSCTL_PROC(_debug_irb, OID_AUTO, dump_mac_nhid, CTLTYPE_STRING | CTLFLAG_RD, nullptr, 0, sysctl_irb_dump_mac_nhid,
            "A", "the IRB next hops by MAC address");
