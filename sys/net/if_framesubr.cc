// The frame-relay link layer.
//
// A device's DLCIs live in one bit tree keyed by the masked Q.922 address
// (network order), whose nodes are at once the units' virtual circuits.
// Each node tests one key bit and is also the leaf that one back link (a
// link to a node whose bit number is not below its own) reaches; the first
// node of a tree has bit number 255 and stays a pure leaf. A DLCI's active
// bit decides whether its unit is up: the unit goes down with its last
// active DLCI.
//
// Inverse ARP: the two ends of a DLCI learn each other's protocol address.
// A request that arrives on a unit's DLCI is answered with the unit's IPv4
// address; replies are checked and counted, never turned into next hops.
// Every refused message is counted in the unit's counters and dropped.

#include "net/if_fr.h"
#include "net/if_sul.h"
#include "idl/ifvc_idl.h"
#include "netrtsock/rtsm.h"
#include "netrtsock/rtsock.h"

#include "sys/libkern.h"

#include "net/if_dev.h"
#include "net/if_ethersubr_ext.h"
#include "net/if_queue.h"
#include "net/if_spppsubr.h"
#include "net/netisr.h"
#include "netinet/ip_recv.h"
#include "netinet6/ip6_recv.h"
#include "nettag/tag_recv.h"
#include "sys/mutex.h"
#include "net/if_mlfr.h"
#include "net/if_stats.h"
#include "net/if_tree.h"
#include "net/if_unit.h"
#include "net/if_vc.h"
#include "net/raw_if.h"
#include "net/if_var_req.h"
#include "netinet/in_frame.h"
#include "netinet/in_var.h"
#include "netpfe/if_pfe.h"
#include "netpfe/if_pfe_chansubr.h"
#include "netrtsock/rts_ifvc_ifstate.h"
#include "sys/callout.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/time.h"

// ---- the DLCI tree ----

namespace {

// The global walk state: walks never nest.
struct dlci_node *dn_stack[31];
int dn_top;
uint32_t dn_state;

uint32_t now_seconds() { return static_cast<uint32_t>(time_uptime); }

bool key_bit(uint32_t key, int bit) { return (key >> bit) & 1; }

int highest_bit(uint32_t x) {
  // A table of the highest set bit of every octet value.
  static const auto table = [] {
    struct t {
      int8_t v[256];
    } r{};
    r.v[0] = -1;
    for (int i = 1; i < 256; i++) r.v[i] = static_cast<int8_t>(r.v[i / 2] + 1);
    return r;
  }();
  for (int shift = 24; shift >= 0; shift -= 8)
    if (uint32_t o = (x >> shift) & 0xff; o != 0) return shift + table.v[o];
  return -1;
}

bool back_link(const struct dlci_node *from, const struct dlci_node *to) { return to->dn_bit >= from->dn_bit; }

// The node the key's search ends at, NULL in an empty tree.
struct dlci_node *search(struct dlci_node *root, uint32_t key) {
  if (root == nullptr || root->dn_bit == DLCI_BIT_LONE) return root;
  struct dlci_node *x = root;
  for (;;) {
    struct dlci_node *next = key_bit(key, x->dn_bit) ? x->dn_right : x->dn_left;
    if (back_link(x, next)) return next;
    x = next;
  }
}

int element_len(uint32_t key) { return key & 0x10000 ? 5 : key & 0x100 ? 6 : 7; }

// The number a DLCI's circuit is announced under: the DLCI itself (ten
// bits of a two-octet address, 16 of three octets, 23 of four).
uint32_t circuit_number(uint32_t key) {
  const uint32_t o1 = key >> 24, o2 = (key >> 16) & 0xff, o3 = (key >> 8) & 0xff, o4 = key & 0xff;
  if (key & 0x10000) return (o1 >> 2) << 4 | o2 >> 4;
  if (key & 0x100) return (o1 >> 2) << 10 | (o2 >> 4) << 6 | o3 >> 2;
  return (o1 >> 2) << 17 | (o2 >> 4) << 13 | (o3 >> 1) << 6 | o4 >> 2;
}

bool replicated() { return if_re_is_backup(); }

void assert_fail(const char *what) { panic("Assertion %s (file %s, line %d) failed!", what, __FILE__, __LINE__); }

// The circuit hook of the device's channel context.
int circuit_hook(ifl_t *ifl, int op, struct dlci_node *node) {
  if (ifl->ifl_dev->ifc == nullptr) return 0;
  struct if_dlci_req req = {node->dn_dlci, &node->dn_chan_index, node};
  int e = if_msg_dlci_ioctl(ifl, op, nullptr, &req);
  return e == 1 ? 0 : e;  // the channel layer answers 1 for a change it queued
}

void unit_changed(ifl_t *ifl, uint32_t bits) { ifl_change(ifl, bits); }

// Bytes at off and packets at off + 16 of a statistics record (input at 0,
// output at 8, as the unit's and the circuit's records lay them out).
void add_counts(uint8_t *r, int off, int64_t bytes, int64_t packets) {
  if (r == nullptr) return;
  uint64_t v;
  memcpy(&v, r + off, sizeof v);
  v += static_cast<uint64_t>(bytes);
  memcpy(r + off, &v, sizeof v);
  memcpy(&v, r + off + 16, sizeof v);
  v += static_cast<uint64_t>(packets);
  memcpy(r + off + 16, &v, sizeof v);
}
void count_unit(ifl_t *ifl, int64_t bytes, int64_t packets) { add_counts(ifl->ifl_stats, IFSTAT_IBYTES, bytes, packets); }
void count_vc(struct dlci_node *n, int off, int64_t bytes, int64_t packets) {
  if (n != nullptr) add_counts(n->dn_ifvc.ifvc_stats[IFVC_STATS_CUR], off, bytes, packets);
}

// Walks in key order, calling fn until it answers non-zero. The stack
// holds the internal nodes of the path; a level's bit in dn_state says its
// right side has been entered.
template <typename F>
int walk(struct dlci_node *root, F fn) {
  if (root == nullptr) return 0;
  if (dn_top != 0) assert_fail("dn_top == 0");
  auto push = [](struct dlci_node *n) {
    if (dn_top >= 31) assert_fail("dn_top < 31");
    dn_stack[dn_top] = n;
    dn_state &= ~(1u << dn_top);
    dn_top++;
  };
  auto visit = [&](struct dlci_node *leaf) {
    int r = fn(leaf);
    if (r != 0) dn_top = 0;
    return r;
  };
  dn_state = 0;
  push(root);
  if (root->dn_bit == DLCI_BIT_LONE) {
    int r = visit(root);
    dn_top = 0;
    return r;
  }
  struct dlci_node *x = root;
  for (;;) {
    while (!back_link(x, x->dn_left)) {
      push(x->dn_left);
      x = x->dn_left;
    }
    if (int r = visit(x->dn_left); r != 0) return r;
    for (;;) {
      if (dn_top <= 0) assert_fail("dn_top > 0");
      x = dn_stack[dn_top - 1];
      const uint32_t entered = 1u << (dn_top - 1);
      if (!(dn_state & entered)) {
        dn_state |= entered;
        if (!back_link(x, x->dn_right)) {
          push(x->dn_right);
          x = x->dn_right;
          break;
        }
        if (int r = visit(x->dn_right); r != 0) return r;
        continue;
      }
      if (--dn_top == 0) return 0;
    }
  }
}

}  // namespace
extern "C" {

uint32_t fr_dlci_key(uint32_t hdlci) {
  uint32_t key = ntohl(hdlci);
  if (key & 0x10000) return key & 0xFDF10000u;
  if (key & 0x100) return key & 0xFDF1FF00u;
  return key & 0xFDF1FFFFu;
}

int fr_dlci_addr_len(uint32_t hdlci) { return element_len(ntohl(hdlci)) - 3; }

uint32_t fr_dlci_number(uint32_t key) { return (key >> 26) << 4 | ((key >> 20) & 0xf); }

uint32_t fr_ifl_dlci(const ifl_t *ifl) { return ifl->ifl_fr_hdlci; }

bool fr_ifl_is_down(const ifl_t *ifl, uint32_t bit) {
  return ifl->ifl_encap == FR_ENCAP_PPP ? (ifl->ifl_fr_state & bit) != 0 : (ifl->ifl_status & bit) != 0;
}
bool fr_ifl_is_up(const ifl_t *ifl, uint32_t bit) { return !fr_ifl_is_down(ifl, bit); }
void fr_ifl_down(ifl_t *ifl, uint32_t bit) {
  if (ifl->ifl_encap == FR_ENCAP_PPP)
    ifl->ifl_fr_state = static_cast<uint8_t>(ifl->ifl_fr_state | bit);
  else
    ifl->ifl_status |= bit;
}
void fr_ifl_up(ifl_t *ifl, uint32_t bit) {
  if (ifl->ifl_encap == FR_ENCAP_PPP)
    ifl->ifl_fr_state = static_cast<uint8_t>(ifl->ifl_fr_state & ~bit);
  else
    ifl->ifl_status &= ~bit;
}
bool fr_bundle_down(const ifl_t *ifl) {
  return (ifl->ifl_fr_lflags & (FR_LF_MLFR_LINK | FR_LF_BUNDLE_DOWN)) == (FR_LF_MLFR_LINK | FR_LF_BUNDLE_DOWN);
}

ifl_t *fr_dlci_find(ifd_t *ifd, uint32_t hdlci, struct dlci_node **node) {
  const uint32_t key = fr_dlci_key(hdlci);
  struct dlci_node *n = search(ifd->ifd_dlci_tree, key);
  if (n == nullptr || n->dn_dlci != key) {
    if (node != nullptr) *node = nullptr;
    return nullptr;
  }
  if (node != nullptr) *node = n;
  return n->dn_ifl;
}

struct dlci_node *dlci_node_from_dlci_tree(ifl_t *ifl, uint32_t hdlci) {
  const uint32_t key = fr_dlci_key(hdlci);
  struct dlci_node *n = search(ifl->ifl_dev->ifd_dlci_tree, key);
  if (n == nullptr) return nullptr;
  if (n->dn_dlci != key || n->dn_ifl != ifl) assert_fail("dn->dn_dlci == hdlci && dn->dn_ifl == ifl");
  return n;
}

// An engine's channel request or a multilink member's family can name a
// device without DLCIs: that finds nothing rather than halting.
uint32_t fr_dlci_get_chan(ifd_t *ifd, uint32_t hdlci) {
  struct dlci_node *n = nullptr;
  if (fr_dlci_find(ifd, hdlci, &n) == nullptr) return 0xffff;
  return n->dn_chan_index;
}

int fr_dlci_channel(ifl_t *ifl, uint32_t hdlci, uint16_t *chan) {
  struct dlci_node *n = nullptr;
  if (fr_dlci_find(ifl->ifl_dev, hdlci, &n) != ifl || n->dn_chan_index == 0) return ENOENT;
  *chan = static_cast<uint16_t>(n->dn_chan_index);
  return 0;
}

struct ifvc *fr_ifvc_get_from_channel(ifl_t *ifl, uint32_t value, int type) {
  if (type != 0 && type != 1) {
    kern_log(LOG_ERR, "%s ifvc search type %d is not defined\n", "fr_ifvc_get_from_channel", type);
    return nullptr;
  }
  for (struct ifvc *vc = ifvc_findnext(ifl, nullptr); vc != nullptr; vc = ifvc_findnext(ifl, vc)) {
    auto *n = reinterpret_cast<struct dlci_node *>(vc);
    if (type == 0 ? circuit_number(fr_dlci_key(vc->ifvc_vcdlci)) == value : n->dn_chan_index == value) return vc;
  }
  return nullptr;
}

int fr_dlci_resync(ifd_t *ifd, struct pfe_peer *peer, fr_dlci_resync_fn *fn) {
  dn_top = 0;
  return walk(ifd->ifd_dlci_tree, [&](struct dlci_node *n) { return fn(ifd, peer, n, 1); });
}

void fr_dlci_walk(ifd_t *ifd, void (*fn)(struct dlci_node *node, void *arg), void *arg) {
  (void)walk(ifd->ifd_dlci_tree, [&](struct dlci_node *n) {
    fn(n, arg);
    return 0;
  });
}

int fr_dlci_update_qtree_result(ifl_t *ifl) {
  struct dlci_node *n = nullptr;
  if (fr_dlci_find(ifl->ifl_dev, ifl->ifl_fr_hdlci, &n) == nullptr) return EINVAL;
  (void)circuit_hook(ifl, IF_DLCI_CHANGE, n);
  return 0;
}

// ---- status ----

void fr_set_dlci_flag_status(const uint8_t *active, struct dlci_node *n) {
  ifl_t *ifl = n->dn_ifl;
  struct ifvc *vc = &n->dn_ifvc;
  if (*active) {
    if (vc->ifvc_status & DLCI_ACTIVE) return;
    vc->ifvc_status |= DLCI_ACTIVE;
    n->dn_inactive_time += now_seconds() - n->dn_inactive_since;
    ifvc_changed(vc);
    ifl->ifl_fr_nactive++;
    if (fr_ifl_is_down(ifl, FR_IFL_DLCI_DOWN)) {
      fr_ifl_up(ifl, FR_IFL_DLCI_DOWN);
      unit_changed(ifl, 1);
      if (ifl->ifl_fr_lflags & FR_LF_MLFR_LINK) mlfr_linkstate_op(ifl, 0);
    }
    return;
  }
  if (!(vc->ifvc_status & DLCI_ACTIVE)) return;
  vc->ifvc_status &= ~DLCI_ACTIVE;
  n->dn_inactive_since = now_seconds();
  ifvc_changed(vc);
  if (ifl->ifl_fr_nactive != 0 && --ifl->ifl_fr_nactive != 0) return;
  if (ifl->ifl_status & FR_IFL_CCCDOWN) return;
  fr_ifl_down(ifl, FR_IFL_DLCI_DOWN);
  unit_changed(ifl, 1);
  if (ifl->ifl_fr_lflags & FR_LF_MLFR_LINK) mlfr_linkstate_op(ifl, 1);
}

void fr_set_dlci_flag(const uint8_t *active, ifl_t *ifl) {
  if (ifl->ifl_status & FR_IFL_P2P) {
    struct dlci_node *n = nullptr;
    if (fr_dlci_find(ifl->ifl_dev, ifl->ifl_fr_hdlci, &n) == ifl) fr_set_dlci_flag_status(active, n);
    return;
  }
  for (struct ifvc *vc = ifvc_findnext(ifl, nullptr); vc != nullptr; vc = ifvc_findnext(ifl, vc))
    fr_set_dlci_flag_status(active, reinterpret_cast<struct dlci_node *>(vc));
}

void fr_set_dlci_flag_conditional(const uint8_t *active, ifl_t *ifl) {
  if (ifl->ifl_status & (0x2 | 0x4)) return;
  fr_set_dlci_flag(active, ifl);
}

void fr_ifd_post_change_callback(ifd_t *ifd, uint32_t bits) {
  if (!(bits & 0x2) || !(ifd->ifd_options & FR_KA_DCE) || (ifd->ifd_status & (0x1 | 0x2 | 0x8))) return;
  const uint8_t up = 1;
  for (ifl_t *l = ifl_findnext(ifd, nullptr); l != nullptr; l = ifl_findnext(ifd, l)) fr_set_dlci_flag_conditional(&up, l);
}

int fr_dlci_status_update(ifl_t *ifl, struct dlci_node *node, int op, uint32_t flags) {
  if (!replicated()) return 0;
  const ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
  if (ifd != nullptr && if_pfe_ifd_trace(ifd))
    kern_log(LOG_DEBUG, "%s: %s.%d REPLICATED op=%d, ifvc_flags=0x%04x\n", "fr_dlci_status_update", ifd->ifd_name,
             static_cast<int>(ifl->ifl_subunit), op, static_cast<unsigned>(flags));
  if (op != 1 && op != 2) return EINVAL;
  const uint8_t active = (flags & DLCI_ACTIVE) != 0;
  fr_set_dlci_flag_status(&active, node);
  return 0;
}

bool fr_ifl_is_ccc_tcc(ifl_t *ifl) {
  return ifl->ifl_encap == FR_ENCAP_CCC || ifl->ifl_encap == FR_ENCAP_CCC2 || ifl->ifl_encap == FR_ENCAP_CCC3;
}

int fr_ifl_ccc_status_change(ifl_t *ifl, uint32_t down) {
  struct ifvc *vc = ifvc_findnext(ifl, nullptr);
  if (vc == nullptr) {
    kern_log(LOG_ERR, "%s: IFL %s.%u: Interface VC not found - fr_dlci %u\n", "fr_ifl_ccc_status_change",
             ifl->ifl_dev->ifd_name, ifl->ifl_subunit, ifl->ifl_fr_hdlci);
    return 0;
  }
  if (down) {
    vc->ifvc_status |= DLCI_CCC_DOWN;
    ifl->ifl_status |= FR_IFL_CCCDOWN;
  } else {
    vc->ifvc_status &= ~DLCI_CCC_DOWN;
    ifl->ifl_status &= ~FR_IFL_CCCDOWN;
  }
  fr_keepalive_spvc_status(ifl, ifl->ifl_fr_hdlci, !down);
  unit_changed(ifl, 1);
  return 0;
}

// ---- information and counting ----


int fr_dlciinfo(void *reply, int kind, void *arg, ifl_t *ifl, uint32_t *vcnum, int op, void *, void *extra) {
  switch (op) {
    case 1:
    case 2: {
      ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
      if (ifd == nullptr || ifd->ifd_sul == nullptr || vcnum == nullptr) return 0;
      struct dlci_node *n = nullptr;
      if (fr_dlci_find(ifd, *vcnum, &n) == nullptr) {
        kern_log(LOG_WARNING, "%s: %s.%d failed to find dlci node(%d)\n", "fr_dlciinfo", ifd->ifd_name,
                 static_cast<int>(ifl->ifl_subunit), static_cast<int>(*vcnum));
        return ENOENT;
      }
      return fr_dlci_status_update(ifl, n, op, n->dn_ifvc.ifvc_status);
    }
    case 3: return 0;
    default: break;
  }
  if (vcnum != nullptr && reply == nullptr) {
    *vcnum = fr_dlci_number(*vcnum);
    return 0;
  }
  // A circuit's report: its two statistics records, unless the request
  // asked for the short form.
  auto *vc = static_cast<struct ifvc *>(reply);
  auto *msg = static_cast<struct ifvc_msg *>(arg);
  auto **chain = static_cast<struct mbuf **>(extra);
  if (vc == nullptr || msg == nullptr || chain == nullptr || kind != 0) return 0;
  struct ifvcstats **out[2] = {&msg->stats, &msg->stats2};
  uint32_t *present[2] = {&msg->stats_count, &msg->stats2_count};
  for (int k = 0; k < 2; k++) {
    const uint8_t *rec = vc->ifvc_stats[k];
    if (rec == nullptr) continue;
    auto *r = static_cast<struct ifvcstats *>(rts_idl_alloc(sizeof(struct ifvcstats), chain));
    if (r == nullptr) return ENOBUFS;
    ifvc_stats_fill(r, rec, vc->ifvc_stats[k + IFVC_STATS_SAVED]);
    *out[k] = r;
    *present[k] = 1;
  }
  return 0;
}

void fr_incr_local_output_stats(iff_t *iff, ifd_t *ifd, uint32_t hdlci, uint32_t bytes, uint32_t packets) {
  ifl_t *ifl = iff->iff_ifl;
  const uint64_t add = static_cast<uint64_t>(bytes) + 3ull * packets;
  add_counts(ifl->ifl_stats, IFSTAT_OBYTES, static_cast<int64_t>(add), packets);
  // A shared uplink this engine does not own counts its own output too.
  if (ifd->ifd_sul != nullptr && !sul_is_ifd_owner(ifd)) sul_incr_local_output_stats(ifd, bytes, packets);
  if (ifl->ifl_link_type == 35) return;
  struct dlci_node *n = nullptr;
  if (fr_dlci_find(ifd, hdlci, &n) == nullptr) {
    ifd->ifd_input_noifl++;
    return;
  }
  count_vc(n, IFSTAT_OBYTES, static_cast<int64_t>(add), packets);
}

// ---- adding and deleting ----

int fr_dlci_add(ifl_t *ifl, struct ifvc **out, uint32_t hdlci, const void *lladdr, const void *req) {
  ifd_t *ifd = ifl->ifl_dev;
  const uint32_t key = fr_dlci_key(hdlci);
  *out = nullptr;
  if (!replicated() && !(ifl->ifl_status & FR_IFL_P2P) && fr_ifl_is_down(ifl, FR_IFL_DLCI_DOWN)) {
    fr_ifl_up(ifl, FR_IFL_DLCI_DOWN);
    unit_changed(ifl, 1);
  }
  struct dlci_node *cand = search(ifd->ifd_dlci_tree, key);
  if (cand != nullptr && cand->dn_dlci == key) {
    if (cand->dn_ifl != ifl) return EADDRINUSE;
    if (cand->dn_refcnt >= DLCI_MAX_USES) return ERANGE;
    cand->dn_refcnt++;
    ifl->ifl_fr_nactive++;
    return 0;
  }
  // The unit's circuits are keyed by DLCI number: addresses of different
  // lengths that share one cannot both be the unit's.
  if (ifvc_find(ifl, circuit_number(key)) != nullptr) return EADDRINUSE;
  auto *n = static_cast<struct dlci_node *>(malloc(sizeof(struct dlci_node), M_RTABLE, M_NOWAIT | M_ZERO));
  if (n == nullptr) return ENOMEM;
  n->dn_dlci = key;
  if (ifd->ifc != nullptr) {
    if (replicated()) {
      // A backup engine takes the channel the master chose: a route's link
      // address carries it (16 bits, network order) after name and address;
      // a unit request carries it in its replication information.
      const struct if_idx_obj *addi = nullptr;
      if (lladdr == nullptr && req != nullptr) {
        struct rtcb *cb = current_rtcb;
        if (cb != nullptr && cb->rtcb_addi_valid && cb->rtcb_addi != nullptr) {
          if (cb->rtcb_type != RTCB_TYPE_IFL) assert_fail("addi && current_rtcb->rtcb_type == 6");
          addi = static_cast<const struct if_idx_obj *>(cb->rtcb_addi);
        }
      }
      if (lladdr != nullptr) {
        const auto *sdl = static_cast<const uint8_t *>(lladdr);
        const unsigned at = 12u + sdl[9] + sdl[10];
        if (at + 2 <= sdl[0]) n->dn_chan_index = static_cast<uint32_t>(sdl[at]) << 8 | sdl[at + 1];
      } else if (addi != nullptr) {
        n->dn_chan_index = addi[IFL_ADDI_FR_CHAN].io_value & 0xffff;
      } else if (req == nullptr || (ifd->ifc->ifc_flags & 0x8000)) {
        if (ifd->ifc->ifc_flags & 0x8000)
          kern_log(LOG_ERR, "%s: DLCI add failed on %s.%d, no replication info..", "fr_dlci_add", ifd->ifd_name,
                   static_cast<int>(ifl->ifl_subunit));
        free(n, M_RTABLE);
        return EINVAL;
      }
    }
    if (int e = circuit_hook(ifl, IF_DLCI_ADD, n); e != 0) {
      free(n, M_RTABLE);
      return e;
    }
  }
  n->dn_ifvc.ifvc_status = DLCI_ACTIVE;
  n->dn_refcnt = 1;
  n->dn_ifl = ifl;
  n->dn_ifvc.ifvc_vcdlci = htonl(key);
  // Keep the full status within the device MTU; the first DLCI always fits.
  if (struct fr_ifd_state *st = ifd->ifd_fr_state; st != nullptr) {
    const uint32_t fsl = st->fs_fsl + static_cast<uint32_t>(element_len(key));
    if (fsl > ifd->ifd_mtu && ifd->ifd_dlci_tree != nullptr) {
      (void)circuit_hook(ifl, IF_DLCI_DELETE, n);  // withdraw what the hook took
      free(n, M_RTABLE);
      return ENOSPC;
    }
    st->fs_fsl = static_cast<uint16_t>(fsl);
  }
  if (cand == nullptr) {
    n->dn_bit = DLCI_BIT_LONE;
    ifd->ifd_dlci_tree = n;
  } else {
    const int b = highest_bit(key ^ cand->dn_dlci);
    n->dn_bit = static_cast<uint8_t>(b);
    struct dlci_node **link = &ifd->ifd_dlci_tree;
    struct dlci_node *x = *link;
    if (x->dn_bit == DLCI_BIT_LONE) {
      // The lone node stays a leaf below the new root.
    } else {
      struct dlci_node *p = nullptr;
      while (x->dn_bit > b && (p == nullptr || !back_link(p, x))) {
        p = x;
        link = key_bit(key, x->dn_bit) ? &x->dn_right : &x->dn_left;
        x = *link;
      }
    }
    if (key_bit(key, b)) {
      n->dn_right = n;
      n->dn_left = x;
    } else {
      n->dn_left = n;
      n->dn_right = x;
    }
    *link = n;
  }
  ifvc_add(ifl, &n->dn_ifvc, circuit_number(key));
  ifl->ifl_fr_nactive++;
  if (if_pfe_platform_ifvc_config != nullptr) (void)if_pfe_platform_ifvc_config(&n->dn_ifvc, 1);
  rts_ifvc_ifstate_attach(&n->dn_ifvc);
  if (ifd->ifd_sul != nullptr) {
    const uint8_t inactive = 0;
    fr_set_dlci_flag_status(&inactive, n);
  }
  *out = &n->dn_ifvc;
  return 0;
}

void fr_dlci_delete(ifl_t *ifl, uint32_t hdlci) {
  ifd_t *ifd = ifl->ifl_dev;
  const uint32_t key = fr_dlci_key(hdlci);
  struct dlci_node *root = ifd->ifd_dlci_tree;
  if (root == nullptr) assert_fail("root != NULL");
  // The path: gp and p above the leaf d; dlink the link that holds d as an
  // internal node (the root pointer when d is the root).
  struct dlci_node *d = root, *p = nullptr, *gp = nullptr;
  struct dlci_node **plink = &ifd->ifd_dlci_tree, **gplink = nullptr, **dlink = nullptr;
  if (root == nullptr || root->dn_bit != DLCI_BIT_LONE) {
    struct dlci_node **link = &ifd->ifd_dlci_tree;
    struct dlci_node *x = root;
    if (x->dn_dlci == key) dlink = link;
    for (;;) {
      gp = p;
      gplink = plink;
      p = x;
      plink = link;
      link = key_bit(key, x->dn_bit) ? &x->dn_right : &x->dn_left;
      struct dlci_node *next = *link;
      if (back_link(x, next)) {
        d = next;
        break;
      }
      if (next->dn_dlci == key) dlink = link;
      x = next;
    }
  }
  if (d->dn_dlci != key || d->dn_ifl != ifl) assert_fail("dn->dn_dlci == dlci && dn->dn_ifl == ifl");
  (void)circuit_hook(ifl, IF_DLCI_DELETE, d);
  const uint8_t inactive = 0;
  fr_set_dlci_flag_status(&inactive, d);
  if (--d->dn_refcnt > 0) return;
  if (struct fr_ifd_state *st = ifd->ifd_fr_state; st != nullptr)
    st->fs_fsl = static_cast<uint16_t>(st->fs_fsl - element_len(key));
  if (p == nullptr) {
    ifd->ifd_dlci_tree = nullptr;
  } else {
    struct dlci_node *other = key_bit(key, p->dn_bit) ? p->dn_left : p->dn_right;
    *plink = other;
    if (d->dn_bit == DLCI_BIT_LONE) {
      p->dn_bit = DLCI_BIT_LONE;
      p->dn_left = p->dn_right = nullptr;
      if (ifd->ifd_dlci_tree == p) {
        // p was the root and is now the only node.
      }
    } else if (p != d) {
      p->dn_bit = d->dn_bit;
      p->dn_left = d->dn_left;
      p->dn_right = d->dn_right;
      *(dlink != nullptr ? dlink : &ifd->ifd_dlci_tree) = p;
    }
  }
  ifvc_detaching(&d->dn_ifvc);
  ifvc_remove(&d->dn_ifvc);
  if (!(ifl->ifl_status & FR_IFL_P2P)) ifvc_free_stats(&d->dn_ifvc);
  free(d, M_RTABLE);
}

}  // extern "C"

// ---- families of units ----

extern "C" {

int fr_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out, uint32_t extra) {
  struct iff_filter *filter = req != nullptr ? req->ifr_filter : nullptr;
  const int af = iff != nullptr ? iff->iff_af : req != nullptr ? req->ifr_af : -1;
  switch (af) {
    case 2: return in_fr_iffconfig(ifl, iff, op, req, out, filter);
    case 7: return iso_fr_iffconfig(ifl, iff, op, req, out, extra);
    case 28: return in6_fr_iffconfig(ifl, iff, op, req, out, extra);
    case 37: return tag_fr_iffconfig(ifl, iff, op, req, out, extra);
    case 40:
    case 47: return ccc_fr_iffconfig(ifl, iff, op, req, out, extra);
    case 43: return ml_frppp_iffconfig(ifl, iff, op, req, out, filter);
    case 44: return ml_fr_iffconfig(ifl, iff, op, req, out, filter);
    default: return EPFNOSUPPORT;
  }
}

bool is_fr_ifl(const ifl_t *ifl) {
  const ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
  if (ifd == nullptr || ifd->ifd_agg_ops != nullptr) return false;
  switch (ifd->ifd_media.ifd_link) {
    case IFML_FRAMERELAY: case IFML_FRAMERELAY_CCC: case IFML_MLFR: case IFML_FRAMERELAY_TCC: case IFML_MFR:
    case IFML_FRAMERELAY_EXT_CCC: case IFML_FRAMERELAY_EXT_TCC: case IFML_FRAMERELAY_FLEX: case IFML_FR_ETHER:
    case IFML_FR_ETHER_TCC: case IFML_FR_ETHER_EXT_TCC:
      return true;
    default: return false;
  }
}

}  // extern "C"

// ---- input ----

namespace {

constexpr unsigned kAfIso = 7;

struct frame_in {
  ifd_t *ifd;
  ifl_t *ifl;
  struct dlci_node *node;  // NULL on logical tunnels
  struct mbuf *m;
  int64_t counted;  // bytes counted on unit and circuit
};

void take_back(frame_in &f) {
  count_unit(f.ifl, -f.counted, -1);
  count_vc(f.node, 0, -f.counted, -1);
}

int unknown(frame_in &f) {
  f.ifl->ifl_fr_noproto++;
  take_back(f);
  m_freem(f.m);
  return EPROTONOSUPPORT;
}

int deliver(frame_in &f, unsigned af, int hlen, void (*input)(struct mbuf *)) {
  if (iff_find(f.ifl, af) == nullptr) return unknown(f);
  m_adj(f.m, hlen);
  input(f.m);
  return 0;
}

// ISO input takes the whole frame, its address without C/R and congestion bits.
int deliver_iso(frame_in &f) {
  if (iff_find(f.ifl, kAfIso) == nullptr) return unknown(f);
  uint8_t a[2];
  m_copydata(f.m, 0, 2, a);
  a[0] &= static_cast<uint8_t>(~0x02);
  a[1] &= static_cast<uint8_t>(~0x0e);
  m_copyback(f.m, 0, 2, a);
  if (ifq_enqueue(&esisintrq, f.m) != 0) {
    {
      mtx_guard g(&esisintrq.ifq_mtx);
      esisintrq.ifq_drops++;
    }
    take_back(f);
    m_freem(f.m);
    return ENOBUFS;
  }
  netisr_schedule(NETISR_ISO);
  return 0;
}

int deliver_arp(frame_in &f, int hlen) {
  m_adj(f.m, hlen);
  fr_arp(f.m, f.ifl);
  return 0;
}

// By Ethernet type, behind a header of hlen octets.
int by_type(frame_in &f, uint16_t type, int hlen) {
  switch (type) {
    case 0x0800: return deliver(f, IF_AF_INET, hlen, ip_recv_input);
    case 0x86dd: return deliver(f, IF_AF_INET6, hlen, ip6_recv_input);
    case 0x0806: return deliver_arp(f, hlen);
    case 0x8847:
    case 0x8848:
      m_adj(f.m, hlen);
      tag_recv_input(f.m);
      return 0;
    default: return unknown(f);
  }
}

bool iso_nlpid(uint8_t n) { return n >= 0x81 && n <= 0x83; }

}  // namespace

extern "C" {

int fr_input(ifd_t *ifd, struct mbuf *m) {
  const int len = m->m_pkthdr.len;
  uint8_t h[12] = {};
  m_copydata(m, 0, len < 12 ? len : 12, h);
  const int alen = len < 2 ? 2 : (h[1] & 1) ? 2 : (h[2] & 1) ? 3 : 4;
  // A frame without room for its control and NLPID is an input error.
  if (len < alen + 2) {
    ifd->ifd_input_errors++;
    m_freem(m);
    return EINVAL;
  }
  uint32_t hdlci;
  memcpy(&hdlci, h, 4);
  frame_in f = {ifd, nullptr, nullptr, m, 0};
  if (ifd->ifd_media.ifd_link == IFML_LT_FR) {
    f.ifl = ifl_lookup_index(m->m_pkthdr.rcvif);
  } else {
    if (fr_dlci_key(hdlci) == DLCI_KEY_LMI) {
      fr_lmi_q_init();
      m->m_pkthdr.rcvif = ifd->ifd_index;
      if (ifq_enqueue(&fr_lmi_q, m) != 0) {
        {
          mtx_guard g(&fr_lmi_q.ifq_mtx);
          fr_lmi_q.ifq_drops++;
        }
        m_freem(m);
        return ENOBUFS;
      }
      netisr_schedule(NETISR_LMI);
      return 0;
    }
    f.ifl = fr_dlci_find(ifd, hdlci, &f.node);
  }
  if (f.ifl == nullptr) {
    ifd->ifd_input_noifl++;
    m_freem(m);
    return ENETDOWN;
  }
  ifl_t *ifl = f.ifl;
  if (fr_ifl_is_down(ifl, FR_IFL_DLCI_DOWN) || (ifl->ifl_status & 0x2) ||
      ((ifl->ifl_status & 0x8) && ifl->ifl_encap != FR_ENCAP_PPP)) {
    m_freem(m);
    return ENETDOWN;
  }
  m->m_pkthdr.rcvif = ifl->ifl_index;
  f.counted = len + 3;
  count_unit(ifl, f.counted, 1);
  if (ifd->ifd_media.ifd_link == IFML_LT_FR) f.node = nullptr;
  count_vc(f.node, 0, f.counted, 1);
  switch (ifl->ifl_encap) {
    case FR_ENCAP_CCC:
    case FR_ENCAP_CCC2:
    case FR_ENCAP_CCC3: return ccc_fr_input(ifl, m);
    case FR_ENCAP_PPP: return fr_ppp_input(ifl, m, h + alen, alen + 2);
    default: break;
  }
  const uint8_t c = h[alen], n = h[alen + 1];
  int snap = -1;  // offset of the SNAP header's 0x80
  if (c == 0x03) {
    switch (n) {
      case 0xcc: return deliver(f, IF_AF_INET, alen + 2, ip_recv_input);
      case 0x8e: return deliver(f, IF_AF_INET6, alen + 2, ip6_recv_input);
      case 0x81:
      case 0x82:
      case 0x83: return deliver_iso(f);
      case 0x80: snap = alen + 1; break;
      case 0x00: {
        if (len < alen + 3) return unknown(f);
        const uint8_t p = h[alen + 2];
        if (iso_nlpid(p)) return deliver_iso(f);
        if (p == 0x8e) return deliver(f, IF_AF_INET6, alen + 3, ip6_recv_input);
        if (p == 0xcc) return deliver(f, IF_AF_INET, alen + 3, ip_recv_input);
        if (p != 0x80) return unknown(f);
        snap = alen + 2;
        break;
      }
      default: break;
    }
  }
  if (snap >= 0) {
    if (len < snap + 6 || h[snap + 1] != 0 || h[snap + 2] != 0 || h[snap + 3] != 0) return unknown(f);
    return by_type(f, static_cast<uint16_t>(h[snap + 4] << 8 | h[snap + 5]), snap + 6);
  }
  if (ifl->ifl_encap == FR_ENCAP_ETHER) {
    const uint16_t type = static_cast<uint16_t>(c << 8 | n);
    if (type == 0xfefe) return len > alen + 3 && iso_nlpid(h[alen + 3]) ? deliver_iso(f) : unknown(f);
    return by_type(f, type, alen + 2);
  }
  return unknown(f);
}

void fr_input_op(ifd_t *ifd, struct mbuf *m) { (void)fr_input(ifd, m); }

int fr_ppp_input(ifl_t *ifl, struct mbuf *m, const uint8_t *p, int hdrlen) {
  ifd_t *ifd = ifl->ifl_dev;
  if (p[0] != 0x03 || p[1] == 0) {
    m_freem(m);
    return EPROTONOSUPPORT;
  }
  if (p[1] != 0xcf) {
    kern_log(LOG_ERR, "%s: %s.%u header 0x%02x%02x not supported\n", "fr_ppp_input", ifd->ifd_name, ifl->ifl_subunit,
             p[0], p[1]);
    m_freem(m);
    return EPROTONOSUPPORT;
  }
  auto drop = [&] {
    {
      mtx_guard g(&sppp_intrq.ifq_mtx);
      sppp_intrq.ifq_drops++;
    }
    m_freem(m);
    return 0;
  };
  if (ifd->ifd_status & IFDF_KA_DOWN) return drop();
  const bool lcp = m->m_pkthdr.len >= hdrlen + 2 && p[2] == 0xc0 && p[3] == 0x21;
  if ((ifl->ifl_status & (0x01 | 0x08)) && !lcp) return drop();
  m_adj(m, hdrlen);
  if (ifq_enqueue(&sppp_intrq, m) != 0) {
    kern_log(LOG_ERR, "%s: %s.%u QUEUE FULL\n", "fr_ppp_input", ifd->ifd_name, ifl->ifl_subunit);
    {
      mtx_guard g(&sppp_intrq.ifq_mtx);
      sppp_intrq.ifq_drops++;
    }
    m_freem(m);
    return ENOBUFS;
  }
  netisr_schedule(NETISR_PPP);
  return 0;
}

}  // extern "C"

namespace {

constexpr uint16_t kHwFrameRelay = 0x000f;
constexpr uint16_t kProtoIp = 0x0800;
constexpr int kInarpPeriod = 500;  // tenths of a second between requests

uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void put16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

void count(ifl_t *ifl, fr_arp_stat which) { ifl->ifl_fr_arp_stats[which]++; }

// The routed-SNAP header of inverse ARP frames.
void put_header(uint8_t *h, const uint8_t dlci[2]) {
  static const uint8_t rest[] = {0x03, 0x00, 0x80, 0x00, 0x00, 0x00, 0x08, 0x06};
  h[0] = dlci[0];
  h[1] = dlci[1];
  memcpy(h + 2, rest, sizeof rest);
}

// The first IPv4 address of the family, 0.0.0.0 when it has none (network
// order, as it goes on the wire).
void put_first_address(uint8_t *p, const iff_t *iff) {
  struct in_addr a = {};
  for (const ifa_t *ifa = iff != nullptr ? iff->iff_addrs : nullptr; ifa != nullptr; ifa = ifa->ifa_next)
    if (in_ifa_local(ifa, &a)) break;
  memcpy(p, &a.s_addr, 4);
}

void unit_address_octets(const ifl_t *ifl, uint8_t out[2]) {
  uint32_t w = fr_ifl_dlci(ifl);  // first octet in the low byte
  out[0] = static_cast<uint8_t>(w);
  out[1] = static_cast<uint8_t>(w >> 8);
}

int send_frame(ifl_t *ifl, struct mbuf *m) {
  ifd_t *ifd = ifl->ifl_dev;
  m->m_pkthdr.rcvif = null_ifl_idx;
  RAW_IF_OUT_IFL(m) = ifl->ifl_index;
  return ifd_output(ifd, m);
}

}  // namespace

extern "C" {

void fr_arp(struct mbuf *m, ifl_t *ifl) {
  if (ifl == nullptr) {
    // No unit to count on: the refusal has nowhere to go but the drop.
    if (m != nullptr) m_freem(m);
    return;
  }
  ifl->ifl_fr_arp_stats[FR_ARP_RCVD_TIME] = static_cast<uint32_t>(time_second);
  count(ifl, FR_ARP_RCVD);
  if (m == nullptr) {
    count(ifl, FR_ARP_SHORT);
    return;
  }
  if (!(ifl->ifl_status & FR_IFL_INARP)) {
    count(ifl, FR_ARP_REFUSED);
    m_freem(m);
    return;
  }
  iff_t *iff = iff_find(ifl, IF_AF_INET);
  if (iff == nullptr) {
    count(ifl, FR_ARP_NOINET);
    m_freem(m);
    return;
  }
  // A whole message that arrived spread over buffers is gathered into the
  // first; only a packet shorter than a message is short.
  if (m->m_len < FR_ARP_MSG_LEN && m->m_pkthdr.len >= FR_ARP_MSG_LEN) m = m_pullup(m, FR_ARP_MSG_LEN);
  if (m == nullptr || m->m_len < FR_ARP_MSG_LEN) {
    count(ifl, FR_ARP_SHORT);
    if (m != nullptr) m_freem(m);
    return;
  }
  uint8_t *msg = mtod(m, uint8_t *);
  if (get16(msg) != kHwFrameRelay) {
    count(ifl, FR_ARP_REFUSED);
    m_freem(m);
    return;
  }
  if (get16(msg + 2) != kProtoIp) {
    count(ifl, FR_ARP_PROTO);
    m_freem(m);
    return;
  }
  switch (get16(msg + 6)) {
    case FR_ARP_REQUEST:
      fr_arp_send_response(m, msg, ifl, iff, fr_ifl_dlci(ifl));
      return;
    case FR_ARP_REPLY:
      fr_arp_process_response(msg, ifl, iff);
      break;
    default:
      count(ifl, FR_ARP_REFUSED);
      break;
  }
  m_freem(m);
}

void fr_arp_send_response(struct mbuf *m, uint8_t *msg, ifl_t *ifl, iff_t *iff, uint32_t hdlci) {
  if (msg[5] != 4) {
    count(ifl, FR_ARP_PLEN);
    m_freem(m);
    return;
  }
  if (msg[4] != 2) {
    count(ifl, FR_ARP_HLEN);
    m_freem(m);
    return;
  }
  // The request becomes its reply in place. Its target hardware address
  // takes this end's own address octets, where a request carries the DLCI.
  uint8_t own[2] = {static_cast<uint8_t>(hdlci), static_cast<uint8_t>(hdlci >> 8)};
  put16(msg + 6, FR_ARP_REPLY);
  memcpy(msg + 16, msg + 10, 4);
  msg[8] = msg[9] = 0;
  put_first_address(msg + 10, iff);
  msg[14] = own[0];
  msg[15] = own[1];
  // Whatever followed the message goes; the reply is 30 octets.
  m_adj(m, FR_ARP_MSG_LEN - m->m_pkthdr.len);
  m = m_prepend_room(m, FR_ARP_HDR_LEN, M_NOWAIT);
  if (m == nullptr) return;
  put_header(mtod(m, uint8_t *), own);
  (void)send_frame(ifl, m);
  count(ifl, FR_ARP_REPLIES);
  ifl->ifl_fr_arp_stats[FR_ARP_REPLY_TIME] = static_cast<uint32_t>(time_second);
}

void fr_arp_process_response(const uint8_t *msg, ifl_t *ifl, iff_t *) {
  if (msg[5] != 4 || msg[4] != 2) count(ifl, FR_ARP_SHORT);
}

void fr_arp_send_request(ifl_t *ifl, const uint8_t dlci[2]) {
  iff_t *iff = iff_find(ifl, IF_AF_INET);
  if (iff == nullptr) return;
  struct mbuf *m = m_gethead(M_NOWAIT, MT_DATA);
  if (m == nullptr) return;
  uint8_t *p = mtod(m, uint8_t *);
  memset(p, 0, FR_ARP_FRAME_LEN);
  put_header(p, dlci);
  uint8_t *msg = p + FR_ARP_HDR_LEN;
  put16(msg, kHwFrameRelay);
  put16(msg + 2, kProtoIp);
  msg[4] = 2;
  msg[5] = 4;
  put16(msg + 6, FR_ARP_REQUEST);
  put_first_address(msg + 10, iff);
  msg[14] = dlci[0];
  msg[15] = dlci[1];
  m->m_len = m->m_pkthdr.len = FR_ARP_FRAME_LEN;
  (void)send_frame(ifl, m);
}

void fr_do_send_test(void *arg) {
  auto *ifl = static_cast<ifl_t *>(arg);
  if (!(ifl->ifl_status & FR_IFL_INARP)) return;
  uint8_t dlci[2];
  unit_address_octets(ifl, dlci);
  if (dlci[0] == 0x0c && dlci[1] == 0x21) return;  // DLCI 50 is never polled
  if (ifl->ifl_dev == nullptr || (ifl->ifl_dev->ifd_options & FR_KA_DCE)) return;
  fr_arp_send_request(ifl, dlci);
  (void)timeout(fr_do_send_test, ifl, hz * kInarpPeriod / 10);
}

// The unit statistics have no inverse ARP block to add or clear.
void ifl_arp_stats_op(ifl_t *, int, struct ifallstats *) {}

}  // extern "C"
