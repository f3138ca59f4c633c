// The ATM device's VC tree: a PATRICIA tree of VC nodes keyed by the
// channel cookie the driver chose, in which every node is both a branch
// and a leaf; the VC operations that add, change, find and remove VCs and
// keep the shaped bandwidth of the device.

#include "net/if_atm.h"

#include "net/if_spppsubr.h"
#include "net/if_stats.h"
#include "net/if_uppp.h"
#include "net/if_tree.h"
#include "net/if_vc.h"
#include "netrtsock/rts_ifvc_ifstate.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/syslog.h"
#include "sys/systm.h"

// Sets up and tears down ATM circuits by keeping three places in step: the driver's hardware, the
// device's tree of nodes and the unit's list of circuits. An add asks the driver first, since the
// driver may write the cookie; the cookie then becomes the tree key, and the finished node is
// handed to the unit. A delete tells the driver, unlinks the node, detaches it from the unit and
// frees it last. The cross-connect forms differ in that they look up a node after the driver call
// instead of making one. Tree root and subscribed bandwidth live in the device's aifd, and each
// shaped node remembers in v_sustain the share it must give back.
ifd_t *atm_walk_ifd;

namespace {

constexpr uint8_t kEncapCellRelay = 32;

// The test is compiled in unconditionally and a failure panics, so it guards states the code
// cannot go on from, not bad input, which gets an errno. The text argument lets a message differ
// from the expression tested.
#define ATM_ASSERT_AS(e, text)                                                                     \
  do {                                                                                             \
    if (!(e)) panic("assertion \"%s\" failed: file \"%s\", line %d\n", text, __FILE__, __LINE__); \
  } while (0)
#define ATM_ASSERT(e) ATM_ASSERT_AS(e, #e)

// Copying through memcpy lets the field sit at any offset, aligned or not. The value comes out in
// host byte order, unlike cookies, which are put together most significant byte first. The length
// is not checked here, so callers pass buffers padded to full size.
uint16_t get16(const uint8_t *v, int off) {
  uint16_t x;
  memcpy(&x, v + off, 2);
  return x;
}
uint32_t get32(const uint8_t *v, int off) {
  uint32_t x;
  memcpy(&x, v + off, 4);
  return x;
}

// A VPCI holds a 12-bit VPI above a 16-bit VCI: 0x00050021 splits into VPI 5 and VCI 33.
int vpi_of(uint32_t vpci) { return static_cast<int>((vpci >> 16) & 0xfff); }
int vci_of(uint32_t vpci) { return static_cast<int>(vpci & 0xffff); }

const struct atm_ifd_ops *ops_of(const ifd_t *ifd) { return ifd != nullptr ? ifd->ifd_atm_ops : nullptr; }

// A driver operation every ATM device gives; a device without it is a
// driver fault.
template <typename F>
F required(const ifd_t *ifd, F atm_ifd_ops::*op, const char *what) {
  // The member pointer picks the operation, so one template serves operations of different
  // signatures, and the caller invokes the returned pointer at once.
  const struct atm_ifd_ops *o = ops_of(ifd);
  if (o == nullptr || o->*op == nullptr)
    panic("ATM device %s gives no %s operation\n", ifd != nullptr ? ifd->ifd_name : "?", what);
  return o->*op;
}

const char *dev_name(const ifl_t *ifl) { return ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "?"; }

// The tree key of a cookie.
uint32_t key_conv(ifd_t *ifd, uint32_t cookie) {
  // The driver gets the cookie as bytes, most significant first, the same order atm_cookie_word
  // reads back.
  uint8_t c[4] = {static_cast<uint8_t>(cookie >> 24), static_cast<uint8_t>(cookie >> 16),
                  static_cast<uint8_t>(cookie >> 8), static_cast<uint8_t>(cookie)};
  // The cookie itself is the key unless the driver writes another one; the result of key_from is
  // ignored, so a driver that leaves key alone also ends up with the cookie. Inserting and looking
  // up must both go through this conversion, or a node is filed under one key and sought under
  // another.
  uint32_t key = cookie;
  const struct atm_ifd_ops *o = ops_of(ifd);
  if (o != nullptr && o->key_from != nullptr) (void)o->key_from(ifd, 0, 0, c, ATM_KEY_COOKIE, &key);
  return key;
}

uint32_t key_of(ifd_t *ifd, uint32_t cookie) {
  uint32_t key = key_conv(ifd, cookie);
  kern_log(LOG_DEBUG, "%s: after key_from: cookie=%x key=%x\n", "atm_vpci", cookie, key);
  return key;
}

// VCs go on their path's list on devices that keep paths, except on
// trunk-mode ports.
bool links_paths(ifd_t *ifd, const struct aifd *a) {
  if (!(a->aifd_mode & ATM_MODE_VP)) return false;
  const struct atm_ifd_ops *o = ops_of(ifd);
  // A device that reports no port type counts as type 0, which passes the test below. Add and
  // delete both ask this function, so the answer has to stay the same while a VC exists, or the
  // path's list and the tree drift apart.
  const int pt = o != nullptr && o->port_type != nullptr ? o->port_type(ifd) : 0;
  // Just the high four bits decide: 0x41 and 0x8f are kept off the path lists, 0x21 is not.
  return (pt & 0xf0) != 0x40 && (pt & 0xf0) != 0x80;
}

bool keybit(uint32_t key, int bit) { return ((key >> bit) & 1u) != 0; }

// The tree algorithm serves the VC nodes and the map nodes alike: every
// node is a branch (bit, left, right) and a leaf (dn_key).

// Where a search for key ends: the node reached, the node whose link
// reached it (NULL when it is the root) and the node whose downward link
// first reached it on the way (NULL when it is the root or not on the way).
template <typename N>
struct path {
  N *found = nullptr;
  N *last = nullptr;
  N *parent = nullptr;
};

// Branch bits fall on the way down, so a link to a node with an equal or higher bit is an upward
// link and ends the search at that node's leaf. The search tests single bits and never proves a
// match: the caller must compare dn_key with its key. With 0x10, 0x14 (bit 2) and root 0x30 (bit
// 5), key 0x10 goes left at 0x30, left at 0x14 and ends at the leaf-only 0x10, with last and
// parent both 0x14.
template <typename N>
path<N> search(N *root, uint32_t key) {
  path<N> p;
  N *n = root;
  if (n == nullptr) return p;
  N *prev = nullptr;
  bool found_parent = false;
  // The node sought appears on the way as a branch before its leaf link.
  while (n->bit != ATM_VN_LEAF) {
    // Kept apart from the leaf link because removal needs both: the link that holds the node as a
    // branch and the link that ends at it as a leaf. For the root, prev is still NULL, and
    // found_parent records that this NULL is an answer.
    if (n->dn_key == key && !found_parent) {
      p.parent = prev;
      found_parent = true;
    }
    N *next = keybit(key, n->bit) ? n->right : n->left;
    prev = n;
    bool up = next->bit >= n->bit;
    n = next;
    if (up) break;
  }
  // A leaf-only node has no branch role, so the link that reached it is the one link it has and
  // its parent is simply the previous node.
  if (!found_parent && n->dn_key == key) p.parent = (n->bit == ATM_VN_LEAF) ? prev : nullptr;
  p.found = n;
  p.last = prev;
  return p;
}

// Does the key comparison that search leaves out, so an empty tree and a near miss both give NULL.
struct vpci_node *lookup(struct aifd *a, uint32_t key) {
  path<struct vpci_node> p = search(a->aifd_tree, key);
  return p.found != nullptr && p.found->dn_key == key ? p.found : nullptr;
}

// Gives the address of the link to child, so a caller can replace it without treating the root as
// a special case. Child must really hang below parent: anything that is not the left child is
// taken to be the right one.
template <typename N>
N **link_to(N **root, N *parent, N *child) {
  if (parent == nullptr) return root;
  return parent->left == child ? &parent->left : &parent->right;
}

// The key must not be in the tree yet, because an equal key makes diff 0, for which __builtin_clz
// is undefined; callers look the key up first. The first node becomes leaf-only, and each later
// one brings one branch, so a tree of n nodes has n-1 branches and one leaf-only node.
template <typename N>
void tree_insert(N **root, N *nn) {
  uint32_t k = nn->dn_key;
  if (*root == nullptr) {
    nn->bit = ATM_VN_LEAF;
    nn->left = nn->right = nullptr;
    *root = nn;
    return;
  }
  // The first search finds a node that shares the tested bits with k; the highest bit where the
  // two differ is where the new branch belongs. For k 0x14 against 0x10, diff is 0x04 and d is 2;
  // for 0x30 against 0x10, diff is 0x20 and d is 5.
  path<N> p = search(*root, k);
  uint32_t diff = k ^ p.found->dn_key;
  int d = 31 - __builtin_clz(diff);
  N **link = root;
  N *t = *root, *parent = nullptr;
  // The second walk stops at the place that keeps branch bits falling: at a lower bit than d, at
  // the leaf-only node, or at an upward link, seen by a bit not below its parent's. Following an
  // upward link would loop back to an ancestor.
  while (t->bit != ATM_VN_LEAF && t->bit > d && (parent == nullptr || t->bit < parent->bit)) {
    parent = t;
    link = keybit(k, t->bit) ? &t->right : &t->left;
    t = *link;
  }
  // The new node branches on d and is its own leaf on the side its key selects, while whatever
  // hung at this link moves to the other side. Inserting 0x30 above root 0x14 gives bit 5, right
  // to itself and left to 0x14.
  nn->bit = static_cast<uint8_t>(d);
  if (keybit(k, d)) {
    nn->right = nn;
    nn->left = t;
  } else {
    nn->left = nn;
    nn->right = t;
  }
  *link = nn;
}

// Removing a node takes away one leaf and one branch, and the branch to go is p, the one whose
// link ends at x's leaf. If p is not x itself, p survives as a node and must take over the role x
// had. The nodes are relinked in place and never copied, so pointers to the remaining nodes stay
// valid.
template <typename N>
void tree_remove(N **root, N *x) {
  // Both searches must run before any link changes, because they read the tree as it stood. The
  // assertion catches a node that is not in this tree, or whose dn_key was altered after it was
  // inserted.
  path<N> px = search(*root, x->dn_key);
  ATM_ASSERT(px.found == x);
  N *p = px.last;
  if (p == nullptr) {  // the only node
    *root = nullptr;
    return;
  }
  path<N> pp = search(*root, p->dn_key);
  // p's branch drops out, and the child that is not x takes its place. That child may be p itself,
  // through its own leaf link.
  N *other = p->left == x ? p->right : p->left;
  *link_to(root, pp.parent, p) = other;
  // When x held its own leaf link, its branch has just been spliced out and nothing else refers to
  // it.
  if (x == p) return;
  // The leaf-only role passes to p, which has just lost its branch. Taking 0x10 out of 0x10, 0x14
  // and 0x30 links 0x14 straight below 0x30 and makes it leaf-only.
  if (x->bit == ATM_VN_LEAF) {
    p->bit = ATM_VN_LEAF;
    p->left = p->right = nullptr;
    return;
  }
  // p moves into x's branch position. Links from x to itself must become links to p, or p would
  // point at a node about to be freed. With root 0x30 (bit 5), its left child 0x10 and its right
  // child 0x34 (bit 2), removing 0x30 makes 0x34 the root with bit 5, left 0x10 and right itself.
  p->bit = x->bit;
  p->left = x->left == x ? p : x->left;
  p->right = x->right == x ? p : x->right;
  *link_to(root, px.parent, x) = p;
}

void tree_insert(struct aifd *a, struct vpci_node *nn) { tree_insert(&a->aifd_tree, nn); }
void tree_remove(struct aifd *a, struct vpci_node *x) { tree_remove(&a->aifd_tree, x); }

// Logs when a shaped VC's rate would pass what the device has free; the
// VC is taken all the same.
void check_admission(const ifl_t *ifl, const struct aifd *a, uint32_t sustain) {
  // The first comparison below catches a sum that wrapped round and would look small. The caller
  // adds the bandwidth itself afterwards; nothing is reserved here.
  uint64_t sum = a->aifd_subscrbw + sustain;
  if (sum < a->aifd_subscrbw || sum > a->aifd_availbw)
    kern_log(LOG_WARNING, "(%s.%d) Bandwidth oversubscribed:  availbw=%u subscribedbw=%llu sustain=%d \n",
             dev_name(ifl), static_cast<int>(ifl->ifl_subunit), a->aifd_availbw,
             static_cast<unsigned long long>(a->aifd_subscrbw), static_cast<int>(sustain));
}

void release_node(struct vpci_node *vn) { if_free_vpci_node(vn, nullptr, M_RNODE, 0); }

// PPP over the VC: encapsulations 6, 7 and 55.
bool ppp_unit(const ifl_t *ifl) {
  return ifl->ifl_ppp != nullptr && (ifl->ifl_encap == 6 || ifl->ifl_encap == 7 || ifl->ifl_encap == 55);
}

// A new VC's parameters set the PPP options of its unit when the device
// says they apply.
void take_ppp_options(ifl_t *ifl, const struct atm_ifd_ops *o, uint16_t vflags) {
  if (o == nullptr || o->ppp_ok == nullptr || !ppp_unit(ifl) || o->ppp_ok(ifl) == 0) return;
  struct ppp_ifl *pp = ifl->ifl_ppp;
  // The three option bits are cleared before they are set, so an option missing from the new VC's
  // flags is switched off, and the remaining bits are left as they were.
  uint16_t m = static_cast<uint16_t>(pp->ppp_mflags & ~(PPP_MFLAG_NOKEEPALIVE | 0x20 | 0x40));
  if (vflags & ATM_VF_PPP_NOKA) m |= PPP_MFLAG_NOKEEPALIVE;
  if (vflags & ATM_VF_PPP_20) m |= 0x20;
  if (vflags & ATM_VF_PPP_40) m |= 0x40;
  pp->ppp_mflags = m;
}

// A change of a PPP unit's VC parameters: keepalives switched off or on
// restart the keepalive machinery, then the keepalive values apply.
void change_ppp_keepalives(ifd_t *ifd, ifl_t *ifl, uint16_t oflags, uint8_t *nv) {
  if (!ppp_unit(ifl)) return;
  struct ppp_ifl *pp = ifl->ifl_ppp;
  const uint16_t nflags = get16(nv, ATM_VINFO_FLAGS);
  // Acts on the change from old to new flags, so repeating the same setting does not reset the
  // unit. oflags must have been read before the new parameters were merged into the node.
  if ((nflags & ATM_VF_PPP_NOKA) && !(oflags & ATM_VF_PPP_NOKA)) {
    (void)uppp_ifl_reset_ka(ifl, nullptr, 1);
    pp->ppp_mflags |= PPP_MFLAG_NOKEEPALIVE;
  } else if (!(nflags & ATM_VF_PPP_NOKA) && (oflags & ATM_VF_PPP_NOKA)) {
    (void)uppp_ifl_reset_ka(ifl, nullptr, 16);
    pp->ppp_mflags &= static_cast<uint16_t>(~PPP_MFLAG_NOKEEPALIVE);
  }
  sppp_ka_config(ifd, ifl, (nflags & ATM_VF_PPP_KA) ? nv + ATM_VINFO_PPP_KA : nullptr);
}

// Calls fn for every node below n, reached by downward links (right
// first); a leaf-only node is reached by the one link that holds it.
template <typename F>
bool each_node(struct vpci_node *n, F &&fn) {
  // Returns true as soon as fn does, which ends the walk; a callback that must see each node
  // returns false. Recursion enters only lower branch bits, so it goes at most 32 levels deep. fn
  // must not insert or remove nodes, because child links are read after it has run.
  if (n == nullptr) return false;
  if (fn(n)) return true;
  if (n->bit == ATM_VN_LEAF) return false;
  struct vpci_node *const children[2] = {n->right, n->left};
  for (struct vpci_node *c : children) {
    if (c == nullptr || c == n) continue;
    if (c->bit == ATM_VN_LEAF) {
      // A leaf-only node reached by an upward link sits elsewhere too.
      if (fn(c)) return true;
    } else if (c->bit < n->bit && each_node(c, fn)) {
      return true;
    }
  }
  return false;
}

// Compares addresses without reading through vn, so it can be asked about a pointer that is not a
// node. The price is a walk over the tree instead of a lookup by key.
bool contains(struct vpci_node *root, const struct vpci_node *vn) {
  return each_node(root, [vn](struct vpci_node *n) { return n == vn; });
}

void walk_nodes(struct vpci_node *root) {
  (void)each_node(root, [](struct vpci_node *n) {
    ifl_t *l = n->vn_vc.ifvc_ifl;
    kern_log(LOG_DEBUG, "node %p is %s.%d has key 0x%x\n", static_cast<void *>(n), l != nullptr ? dev_name(l) : "?",
             l != nullptr ? static_cast<int>(l->ifl_subunit) : -1, n->dn_key);
    return false;
  });
}

}  // namespace

extern "C" {

// The device keeps its ATM state as a pointer in the first kind word; a word of zero gives NULL,
// which callers take to mean that the device has no ATM state.
struct aifd *atm_aifd(ifd_t *ifd) {
  return ifd != nullptr ? reinterpret_cast<struct aifd *>(ifd->ifd_kind_words[0]) : nullptr;
}

// Most significant byte first whatever the host order: bytes 00 05 00 21 give 0x00050021.
uint32_t atm_cookie_word(const uint8_t *c) {
  return static_cast<uint32_t>(c[0]) << 24 | static_cast<uint32_t>(c[1]) << 16 | static_cast<uint32_t>(c[2]) << 8 |
         c[3];
}

// The cast relies on vn_vc being the first member of vpci_node, so a circuit and its node share
// one address. The tree walk then confirms that the circuit really is such a node. It gives NULL
// for a node that has already left the tree.
struct vpci_node *atm_vcnode_of(struct ifvc *vc) {
  if (vc == nullptr || vc->ifvc_ifl == nullptr) return nullptr;
  struct aifd *a = atm_aifd(vc->ifvc_ifl->ifl_dev);
  auto *vn = reinterpret_cast<struct vpci_node *>(vc);
  return a != nullptr && contains(a->aifd_tree, vn) ? vn : nullptr;
}

// What the engines need to take a deleted circuit off their ports: its
// channel cookie; for cell-relay units the cell mode (4 for mode 1, 3 for
// mode 4, else 1; 0 on any other unit); whether the device had it open (a
// VC accepted closed was never opened, unless it is the unit's disabled
// VC); and the port generation, 2 on ports with per-VC queues, else 1.
// Called while the circuit is being detached, after it left the tree.
void atm_fill_ifvc_del_ident(struct ifvc *vc, struct ifvc_l2_ident *out) {
  ifl_t *ifl = vc->ifvc_ifl;
  ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
  // Every circuit of an ATM device with its record is a node of ours.
  const struct vpci_node *vn = atm_aifd(ifd) != nullptr ? reinterpret_cast<struct vpci_node *>(vc) : nullptr;
  const uint16_t flags = vn != nullptr ? vn->vn_flags : 0;
  // Without a node there is no cookie to report, so the circuit's own number stands in for it.
  out->vc_word = vn != nullptr ? atm_cookie_word(vn->vn_cookie) : vc->ifvc_num;
  out->mode = 0;
  if (ifl != nullptr && ifl->ifl_encap == kEncapCellRelay) {
    // The mask keeps the mode apart from the 0x08 bit that atm_vpci_add sets in the same field: a
    // cellmode of 0x09 is still mode 1 and yields 4.
    const uint8_t cells = ifl->ifl_atm_cellmode & 0x07;
    out->mode = cells == 1 ? 4 : cells == 4 ? 3 : 1;
  }
  out->plain = (flags & ATM_VN_CLOSED) == 0 || (flags & ATM_VN_DISABLED) != 0 ? 1 : 0;
  out->kind = ifd != nullptr && atm_capable(ifd, ATM_CAP_COS) ? 2 : 1;
}

// Returns 0 with a new node, or, when the unit already has the VC, the reference count held before
// this call: a second add returns 1 and leaves refcnt at 2. On an error *out stays NULL. cookie is
// written by the driver, or filled from the VPCI when there is no driver action.
int atm_vpci_add(ifl_t *ifl, struct ifvc **out, uint32_t vpci, uint8_t *cookie, const uint8_t *vinfo,
                 uint16_t vinfolen) {
  *out = nullptr;
  if (ifl == nullptr || ifl->ifl_dev == nullptr) return ENXIO;
  ifd_t *ifd = ifl->ifl_dev;
  struct aifd *a = atm_aifd(ifd);
  if (a == nullptr) return ENODEV;
  const struct atm_ifd_ops *o = ops_of(ifd);
  // A record shorter than its flags has the missing bytes as zero.
  uint8_t fbytes[2] = {};
  if (vinfo != nullptr) memcpy(fbytes, vinfo, vinfolen < 2 ? vinfolen : 2);
  uint16_t vflags = get16(fbytes, 0);
  bool trunk = (vflags & (ATM_VF_TRUNK_0400 | ATM_VF_TRUNK_1000)) != 0;
  bool cos = (vflags & ATM_VF_COS) != 0;
  if (atm_capable(ifd, ATM_CAP_COS)) {
    if (a->aifd_trunkvc != 0 || (vflags & ATM_VF_TRUNKVC)) ifl->ifl_atm_cellmode |= 0x08;
    else ifl->ifl_atm_cellmode &= static_cast<uint8_t>(~0x08);
    // Duplicates are looked for by VPCI before anything is allocated or the driver is asked. Trunk
    // VCs are exempt from this test.
    if (!trunk && atmvp_findvci(ifd, vpci) != nullptr) return EEXIST;
    if (!trunk && cos && (ifl->ifl_atm_cellmode & 0x07)) {
      kern_log(LOG_ERR, "%s: %s.%d CoS is not supported with L2 circuit mode\n", "atm_vpci_add", dev_name(ifl),
               static_cast<int>(ifl->ifl_subunit));
      return EINVAL;
    }
  } else if (cos) {
    kern_log(LOG_ERR, "%s: %s.%d CoS is not supported on Pelvar PIC\n", "atm_vpci_add", dev_name(ifl),
             static_cast<int>(ifl->ifl_subunit));
    return EINVAL;
  }

  // M_NOWAIT allocations can fail, hence the ENOMEM paths. M_ZERO matters too: later code relies
  // on flags, v_sustain and the OAM pointer starting at zero.
  auto *vn = static_cast<struct vpci_node *>(malloc(sizeof(struct vpci_node), M_RNODE, M_NOWAIT | M_ZERO));
  if (vn == nullptr) {
    kern_log(LOG_ERR, "atm_vpci_add: out of memory \n");
    return ENOMEM;
  }
  if (vinfo != nullptr) {
    // A short record gets the rest of its fields as zero.
    vn->vn_params = static_cast<uint8_t *>(malloc(ATM_VC_PARAMS_LEN, M_RNODE, M_NOWAIT | M_ZERO));
    if (vn->vn_params == nullptr) {
      kern_log(LOG_ERR, "%s: out of memory \n", "atm_vpci_add");
      free(vn, M_RNODE);
      return ENOMEM;
    }
    // The buffer always has the full length, so fields can be read at fixed offsets even from a
    // short record; vn_paramlen remembers how much was really given, cut to the buffer size.
    vn->vn_paramlen = vinfolen > ATM_VC_PARAMS_LEN ? ATM_VC_PARAMS_LEN : vinfolen;
    memcpy(vn->vn_params, vinfo, vn->vn_paramlen);
  }
  // v stays NULL when the caller gave no parameters; class and sustained rate then read as 0, and
  // the VC is neither shaped nor given OAM.
  const uint8_t *v = vn->vn_params;
  uint8_t tclass = v != nullptr ? v[ATM_VINFO_CLASS] : 0;
  uint32_t sustain = v != nullptr ? get32(v, ATM_VINFO_SUSTAIN) : 0;
  if (v != nullptr) {
    if (tclass != 0) check_admission(ifl, a, sustain);
    if (vflags & ATM_VF_PASSIVE) vn->vn_flags |= ATM_VN_PASSIVE;
    if (vflags & ATM_VF_INATMARP) vn->vn_flags |= ATM_VN_INATMARP;
    if (vflags & ATM_VF_CELL10) ifl->ifl_atm_cellmode = 0x10;
    if (trunk) vn->vn_flags |= ATM_VN_TRUNK;
    take_ppp_options(ifl, o, vflags);
  }
  if (ifl->ifl_subunit == ATM_ILMI_UNIT && vpci == 16) vn->vn_flags |= ATM_VN_ILMI;
  // VCIs 3 and 4 carry the F4 OAM flows of a path, so the test looks at the VCI alone: 0x00050003
  // is the VCI 3 channel of VPI 5.
  if (!trunk && (vci_of(vpci) == 3 || vci_of(vpci) == 4)) vn->vn_chan_flag |= ATM_F4_CHAN;

  if (o != nullptr && o->vpci_action != nullptr) {
    int e = o->vpci_action(ifl, ifd, vpci, cookie, v, vn, ATM_VPCI_ADD);
    // A circuit the device accepted but did not open still gets its node, marked closed.
    // EADDRINUSE is let through as well, since the VC in use may be this unit's own; the tree
    // lookup below tells whether it is a further reference or a conflict.
    if (e == ATM_VPCI_NOTOPEN) vn->vn_flags |= ATM_VN_CLOSED;
    else if (e != 0 && e != EADDRINUSE) {
      release_node(vn);
      return e;
    }
  } else {
    // No hardware circuits: the VPCI in network order is the cookie.
    cookie[0] = static_cast<uint8_t>(vpci >> 24);
    cookie[1] = static_cast<uint8_t>(vpci >> 16);
    cookie[2] = static_cast<uint8_t>(vpci >> 8);
    cookie[3] = static_cast<uint8_t>(vpci);
  }
  // The key can be worked out only now, after the driver had its chance to write the cookie.
  uint32_t cword = atm_cookie_word(cookie);
  uint32_t key = key_of(ifd, cword);
  if (struct vpci_node *old = lookup(a, key)) {
    ifl_t *owner = old->vn_vc.ifvc_ifl;
    if (owner != ifl) {
      kern_log(LOG_ERR, "%s: %s.%d request vpci %d key %d in use by %s.%d\n", "atm_vpci_add", dev_name(ifl),
               static_cast<int>(ifl->ifl_subunit), static_cast<int>(vpci), static_cast<int>(key),
               owner != nullptr ? dev_name(owner) : "?", owner != nullptr ? static_cast<int>(owner->ifl_subunit) : -1);
      release_node(vn);
      return EADDRINUSE;
    }
    // The existing node serves the unit, so the one prepared here is dropped and only the count on
    // the old one goes up, to 255 at most.
    release_node(vn);
    if (old->refcnt >= 255) {
      kern_log(LOG_ERR, "%s: ERANGE: refcnt=%d\n", "atm_vpci_add", old->refcnt);
      return ERANGE;
    }
    *out = &old->vn_vc;
    return old->refcnt++;
  }
  vn->vn_flags |= ATM_VN_UP;
  vn->refcnt = 1;
  vn->dn_key = key;
  memcpy(vn->vn_cookie, cookie, 4);
  vn->vn_vc.ifvc_vcdlci = vpci;
  vn->vn_vc.ifvc_status = IFVC_UP;
  ifl->ifl_atm_upvcs++;
  // ORing the two bytes tests the period for zero without regard to alignment or byte order.
  if (v != nullptr && (a->aifd_oam & 0x1) && (v[ATM_VINFO_OAM_PERIOD] | v[ATM_VINFO_OAM_PERIOD + 1]) != 0) {
    kern_log(LOG_DEBUG, "%s: Adding OAM for vci %d.%d\n", "atm_vpci_add", static_cast<int>(vpci >> 16),
             static_cast<int>(vci_of(vpci)));
    vn->vn_vc.ifvc_ifl = ifl;  // what OAM looks at until the circuit is added
    int e = if_oam_init(a, vn, vpci, v, 8);
    vn->vn_vc.ifvc_ifl = nullptr;
    // OAM is started before bandwidth is booked and the node enters the tree, so undoing a failure
    // takes just the driver's delete, the VC count and the node.
    if (e != 0) {
      if (o != nullptr && o->vpci_action != nullptr)
        (void)o->vpci_action(ifl, ifd, vpci, cookie, v, vn, ATM_VPCI_DELETE);
      ifl->ifl_atm_upvcs--;
      release_node(vn);
      return e;
    }
    vn->vn_flags |= ATM_VN_OAM;
  }
  // The amount is stored in the node so that a delete gives back exactly what was taken. An
  // unshaped VC keeps v_sustain at 0, even if its record names a rate, and so gives back nothing.
  if (tclass != 0) {
    a->aifd_subscrbw += sustain;
    vn->v_sustain = sustain;
    vn->vn_flags |= ATM_VN_SHAPED;
  }
  // The lookup above found no node with this key, which is the condition tree_insert depends on.
  tree_insert(a, vn);

  uint32_t index = vpci;
  if (o != nullptr && o->vpci_action != nullptr) {
    // With the CoS capability the index is read from the node, which the driver was handed at the
    // add. Other drivers are asked separately and return it as four bytes through the cookie
    // argument. A VC already in the tree without an index cannot be carried on with, hence the
    // panic.
    if (atm_capable(ifd, ATM_CAP_COS)) {
      index = vn->vn_index;
      if (cos) vn->vn_flags |= (vflags & ATM_VF_COS8) ? (ATM_VN_COS | ATM_VN_COS8) : ATM_VN_COS;
    } else {
      uint8_t idx[4] = {};
      if (o->vpci_action(ifl, ifd, vpci, idx, v, vn, ATM_VPCI_INDEX) != 0)
        panic("%s: can not get ifvc_index", "atm_vpci_add");
      index = atm_cookie_word(idx);
    }
  }
  // The index goes into the node before the path list and the unit see the VC. The unit's list
  // comes before the platform hook and the routing socket, which are both given the attached
  // circuit.
  vn->vn_index = index;
  if (links_paths(ifd, a)) (void)atmvp_add_vc(ifd, vn);
  ifvc_add(ifl, &vn->vn_vc, index);
  if (if_pfe_platform_ifvc_config != nullptr) (void)if_pfe_platform_ifvc_config(&vn->vn_vc, IFOP_ADD);
  rts_ifvc_ifstate_attach(&vn->vn_vc);
  *out = &vn->vn_vc;
  return 0;
}

// For callers that know the VC exists: a missing key or a node of another unit panics. Where
// absence is a normal outcome, use atm_vpci_find, which returns NULL.
struct ifvc *vpci_node_from_vpci_tree(ifl_t *ifl, uint32_t cookie) {
  struct aifd *a = atm_aifd(ifl->ifl_dev);
  ATM_ASSERT_AS(a != nullptr && a->aifd_tree != nullptr, "root != NULL");
  uint32_t key = key_of(ifl->ifl_dev, cookie);
  struct vpci_node *dn = search(a->aifd_tree, key).found;
  ATM_ASSERT_AS(dn->dn_key == key && dn->vn_vc.ifvc_ifl == ifl, "dn->dn_key == key && dn->dn_ifl == ifl");
  return &dn->vn_vc;
}

// Drops one reference; the circuit goes away with the last one. The VC must exist and belong to
// the unit, or the lookup panics.
void atm_vpci_delete(ifl_t *ifl, uint32_t cookie) {
  ifd_t *ifd = ifl->ifl_dev;
  struct aifd *a = atm_aifd(ifd);
  struct vpci_node *root = a != nullptr ? a->aifd_tree : nullptr;
  ATM_ASSERT(root != NULL);
  auto *vn = reinterpret_cast<struct vpci_node *>(vpci_node_from_vpci_tree(ifl, cookie));
  kern_log(LOG_DEBUG, "%s: vcnum=0x%x vcdlci=0x%x\n", "atm_vpci_delete", vn->vn_index, vn->vn_vc.ifvc_vcdlci);
  // The flag makes sure the unit's count of up VCs falls once for a node, even if several deletes
  // are needed to release its references.
  if (vn->vn_flags & ATM_VN_UP) {
    vn->vn_downsince = atm_timestamp();
    if (ifl->ifl_atm_upvcs > 0) ifl->ifl_atm_upvcs--;
    vn->vn_flags &= static_cast<uint16_t>(~ATM_VN_UP);
  }
  if (--vn->refcnt > 0) return;
  // From here on this was the last reference. The driver is told while the node still has its
  // cookie and parameters, and the tree loses the node before the unit does, so a lookup by cookie
  // cannot return a circuit that is being detached.
  a->aifd_subscrbw -= vn->v_sustain;
  const struct atm_ifd_ops *o = ops_of(ifd);
  if (o != nullptr && o->vpci_action != nullptr)
    (void)o->vpci_action(ifl, ifd, vn->vn_vc.ifvc_vcdlci, vn->vn_cookie, vn->vn_params, vn, ATM_VPCI_DELETE);
  tree_remove(a, vn);
  if (links_paths(ifd, a)) (void)atmvp_delete_vc(ifd, vn);
  ifvc_detaching(&vn->vn_vc);
  ifvc_remove(&vn->vn_vc);
  // Statistics are freed here just for units that are not point-to-point. The node goes last,
  // because the steps above still use it.
  if ((ifl->ifl_status & IFLS_P2P) == 0) ifvc_free_stats(&vn->vn_vc);
  release_node(vn);
}

// Returns the owning unit, or NULL when the cookie is unknown. *out is written only if want_node
// is set, and then also on a miss, as NULL; *vcnum is left untouched on a miss.
ifl_t *atm_vpci_find(ifd_t *ifd, uint32_t cookie, uint32_t *vcnum, struct vpci_node **out, int want_node) {
  struct aifd *a = atm_aifd(ifd);
  struct vpci_node *vn = nullptr;
  if (a != nullptr && a->aifd_tree != nullptr) {
    vn = lookup(a, key_conv(ifd, cookie));
  }
  if (want_node && out != nullptr) *out = vn;
  if (vn == nullptr) return nullptr;
  if (vcnum != nullptr) *vcnum = vn->vn_index;
  return vn->vn_vc.ifvc_ifl;
}

// Both buffers must be ATM_VC_PARAMS_LEN bytes long. The result is built in a local copy because
// the fields to be kept are read from ov, which is overwritten at the end.
void atm_copy_vci_info(const uint8_t *nv, uint8_t *ov) {
  uint8_t merged[ATM_VC_PARAMS_LEN];
  memcpy(merged, nv, sizeof merged);
  // An old word at offset 16 whose flag is set outlives a change that brings zero there, and its
  // flag is carried over with it. A nonzero new word replaces it.
  if ((ov[4] & 0x04) && get32(nv, 16) == 0) {
    memcpy(merged + 16, ov + 16, 4);
    merged[4] |= 0x04;
  }
  uint16_t nflags = get16(nv, ATM_VINFO_FLAGS);
  // The queue blocks of a CoS VC are kept from the old record whatever the new one holds: 12 bytes
  // for each queue, so 48 bytes for four queues or 96 for eight.
  if (nflags & ATM_VF_COS) {
    int n = (nflags & ATM_VF_COS8) ? 8 : 4;
    memcpy(merged + ATM_VINFO_COS_QUEUES, ov + ATM_VINFO_COS_QUEUES, static_cast<size_t>(12 * n));
  }
  memcpy(ov, merged, sizeof merged);
}

// Changes a VC in place. VPCI and traffic class are fixed for its lifetime and a difference is
// refused; rates, keepalives, flags and OAM may change. The stored parameters are merged last,
// because the steps before compare new values with old ones.
int atm_vpci_info_change(ifl_t *ifl, uint32_t cookie, uint32_t vpci, const uint8_t *nvinfo, uint16_t nvinfolen) {
  ifd_t *ifd = ifl->ifl_dev;
  struct aifd *a = atm_aifd(ifd);
  ATM_ASSERT_AS(a != NULL, "aifd != NULL");
  ATM_ASSERT_AS(a->aifd_tree != NULL, "aifd->aifd_tree != NULL");
  ATM_ASSERT(nvinfo != NULL);
  const struct atm_ifd_ops *o = ops_of(ifd);
  if (o == nullptr || o->vpci_action == nullptr) return ENODEV;
  struct vpci_node *vn = lookup(a, key_of(ifd, cookie));
  if (vn == nullptr || vn->vn_vc.ifvc_ifl != ifl) {
    kern_log(LOG_ERR, "atm_vpci_info_change: VPI=%d VCI=%d not found\n", vpi_of(vpci), vci_of(vpci));
    return EINVAL;
  }
  if (vpci != vn->vn_vc.ifvc_vcdlci) {
    kern_log(LOG_ERR, "atm_vpci_info_change: vpcis do not match nvpci=0x%x ovpci=0x%x\n", vpci,
             vn->vn_vc.ifvc_vcdlci);
    return ENODEV;
  }
  // A short record is padded with zeros, so a field it lacks counts as zero and not as unchanged;
  // the exceptions are those atm_copy_vci_info keeps.
  uint8_t nv[ATM_VC_PARAMS_LEN] = {};
  memcpy(nv, nvinfo, nvinfolen > ATM_VC_PARAMS_LEN ? ATM_VC_PARAMS_LEN : nvinfolen);
  uint8_t *ov = vn->vn_params;
  uint8_t ntos = nv[ATM_VINFO_CLASS];
  if (ov != nullptr && ov[ATM_VINFO_CLASS] != ntos) {
    kern_log(LOG_ERR, "atm_vpci_info_change:TOS do not match: oldtos=%d newtos=%d\n", ov[ATM_VINFO_CLASS], ntos);
    return EINVAL;
  }
  // A VC added without parameters was unshaped, so asking for a class now counts as a change of
  // class too.
  if (ov == nullptr && ntos != 0) {
    kern_log(LOG_ERR, "atm_vpci_info_change:TOS change- catastrophic ntos=%d otos=%d\n", ntos, 0);
    return EINVAL;
  }
  // Read before the merge overwrites the old flags; the keepalive step needs both sets.
  const uint16_t oflags = ov != nullptr ? get16(ov, ATM_VINFO_FLAGS) : 0;
  // The zeroed buffer stands for the old settings, so the comparisons below see a change exactly
  // where the new record is nonzero.
  if (ov == nullptr) {
    ov = static_cast<uint8_t *>(malloc(ATM_VC_PARAMS_LEN, M_RNODE, M_NOWAIT | M_ZERO));
    if (ov == nullptr) {
      kern_log(LOG_ERR, "atm_vpci_info_change: out of memory \n");
      return ENOMEM;
    }
    vn->vn_params = ov;
  }
  // The shaping word counts for each class, but the four rates matter just for a shaped one; a
  // rate change in class 0 does not reach the driver.
  bool shaping = get32(nv, ATM_VINFO_SHAPING) != get32(ov, ATM_VINFO_SHAPING);
  static constexpr int kRates[] = {ATM_VINFO_PEAK, ATM_VINFO_SUSTAIN, ATM_VINFO_BURST, ATM_VINFO_FURTHER};
  if (ntos != 0)
    for (int off : kRates)
      shaping = shaping || get32(nv, off) != get32(ov, off);
  if (shaping) {
    uint32_t nsustain = ntos != 0 ? get32(nv, ATM_VINFO_SUSTAIN) : 0;
    // The old rate is already part of the subscribed total, so just the increase is checked: going
    // from 200 to 300 asks for 100, and going down asks for 0.
    if (ntos != 0) check_admission(ifl, a, nsustain > vn->v_sustain ? nsustain - vn->v_sustain : 0);
    // The driver decides first; if it refuses, the booked bandwidth and the stored rates still
    // describe the old shaping. On success a total of 1000 with 200 replaced by 300 becomes 1100.
    if (int e = o->vpci_action(ifl, ifd, vpci, vn->vn_cookie, nv, vn, ATM_VPCI_CHANGE)) return e;
    a->aifd_subscrbw = a->aifd_subscrbw - vn->v_sustain + nsustain;
    vn->v_sustain = nsustain;
    if (ntos != 0) vn->vn_flags |= ATM_VN_SHAPED;
  }
  change_ppp_keepalives(ifd, ifl, oflags, nv);
  uint16_t nflags = get16(nv, ATM_VINFO_FLAGS);
  // Only the passive and InATMARP bits follow the new record; state such as up, shaped or closed
  // is carried through.
  vn->vn_flags = static_cast<uint16_t>((vn->vn_flags & ~(ATM_VN_PASSIVE | ATM_VN_INATMARP)) |
                                       ((nflags & ATM_VF_PASSIVE) ? ATM_VN_PASSIVE : 0) |
                                       ((nflags & ATM_VF_INATMARP) ? ATM_VN_INATMARP : 0));
  if (a->aifd_oam & 0x1) {
    uint16_t period;
    memcpy(&period, nv + ATM_VINFO_OAM_PERIOD, 2);
    // Running or not, against a zero or nonzero period, gives the cases: retune the running OAM,
    // start it, stop it, or do nothing.
    const bool running = (vn->vn_flags & ATM_VN_OAM) != 0;
    if (running && period != 0) {
      ATM_ASSERT_AS(vn->oam != NULL, "vn->oam");
      ATM_ASSERT_AS(vn->oam->vci_oam != NULL, "vn->oam->vci_oam");
      // The record's period is stored times ten, so 3 becomes 30.
      vn->oam->period = static_cast<uint16_t>(period * 10);
      vn->oam->vci_oam->upcnt = nv[ATM_VINFO_OAM_UP];
      vn->oam->vci_oam->downcnt = nv[ATM_VINFO_OAM_DOWN];
    } else if (period != 0) {
      if (int e = if_oam_init(a, vn, vpci, nv, 8)) {
        kern_log(LOG_ERR, "atm_vpci_change: failed to start oam: VPI=%d VCI=%d\n", vpi_of(vpci), vci_of(vpci));
        return e;
      }
      vn->vn_flags |= ATM_VN_OAM;
    } else if (running) {
      vn->vn_flags &= static_cast<uint16_t>(~ATM_VN_OAM);
      // Noted beforehand, because the release below may clear vn->oam. That call, with 1 as its
      // last argument, leaves the node itself in place, as its use afterwards shows; release_node
      // passes 0 to let the whole node go. A hard-down unit is then reported up with the OAM-off
      // cause.
      const bool had_block = vn->oam != nullptr;
      if_free_vpci_node(vn, a, M_RNODE, 1);
      if (had_block && vn->oam == nullptr && (ifl->ifl_status & IFF_HARDDOWN)) atm_oamf5_up(a, vn, ATM_CAUSE_OAM_OFF);
    }
  }
  atm_copy_vci_info(nv, ov);
  vn->vn_paramlen = ATM_VC_PARAMS_LEN;
  ifvc_changed(&vn->vn_vc);
  return 0;
}

// The unit is counted whether or not the cookie leads to a VC. A cookie without one adds to the
// device's unknown-VC counter, so the two levels can differ.
void atm_incr_local_output_stats(ifl_t *ifl, uint32_t cookie, uint32_t bytes, uint32_t packets) {
  if (ifl == nullptr) return;
  if (ifl->ifl_stats != nullptr) ifl_count_output(ifl, bytes, packets);
  struct vpci_node *vn = nullptr;
  if (atm_vpci_find(ifl->ifl_dev, cookie, nullptr, &vn, 1) != nullptr && vn != nullptr) {
    vn->vn_obytes += bytes;
    vn->vn_opackets += packets;
    return;
  }
  if (struct aifd *a = atm_aifd(ifl->ifl_dev)) a->aifd_unknown_vc++;
  kern_log(LOG_DEBUG, "%s: (%s.%d) cookie 0x%x\n", "atm_incr_local_output_stats", dev_name(ifl),
           static_cast<int>(ifl->ifl_subunit), cookie);
}

// Asks the driver to turn the VPCI into a circuit index and looks that up in the unit's own list,
// without touching the tree. A missing or failing driver action gives NULL.
struct ifvc *atm_get_vcinode(ifl_t *ifl, uint32_t vpci) {
  const struct atm_ifd_ops *o = ops_of(ifl->ifl_dev);
  if (o == nullptr || o->vpci_action == nullptr) return nullptr;
  uint8_t idx[4] = {};
  if (o->vpci_action(ifl, ifl->ifl_dev, vpci, idx, nullptr, nullptr, ATM_VPCI_INDEX) != 0) return nullptr;
  return ifvc_get(ifl, atm_cookie_word(idx));
}

// Enters a node the caller allocated; on an error it still belongs to the caller. The node is put
// into the tree only: attaching it to the unit, as xc_add does, and booking bandwidth are separate
// steps.
int atm_add_vci_to_ifd(ifl_t *ifl, struct vpci_node *vn, uint32_t vpci, const uint8_t *cookie) {
  struct aifd *a = atm_aifd(ifl->ifl_dev);
  if (a == nullptr) return ENODEV;
  uint32_t key = key_conv(ifl->ifl_dev, atm_cookie_word(cookie));
  kern_log(LOG_DEBUG, "%s: after key_from: cookie=%02x:%02x:%02x:%02x key=%x\n", "atm_add_vci_to_ifd", cookie[0],
           cookie[1], cookie[2], cookie[3], key);
  if (lookup(a, key) != nullptr) return EADDRINUSE;
  vn->dn_key = key;
  vn->vn_vc.ifvc_ifl = ifl;
  vn->vn_vc.ifvc_vcdlci = vpci;
  memcpy(vn->vn_cookie, cookie, 4);
  // A caller may set its own count beforehand; an unset one becomes a single reference.
  if (vn->refcnt == 0) vn->refcnt = 1;
  tree_insert(a, vn);
  return 0;
}

// Only unlinks: reference count, bandwidth and the unit's list stay untouched, and the returned
// node is the caller's to free. NULL means the cookie was not in the tree.
struct vpci_node *atm_delete_vci_from_ifd(ifl_t *ifl, uint32_t cookie) {
  struct aifd *a = atm_aifd(ifl->ifl_dev);
  struct vpci_node *vn = a != nullptr ? lookup(a, key_of(ifl->ifl_dev, cookie)) : nullptr;
  if (vn != nullptr) tree_remove(a, vn);
  return vn;
}

}  // extern "C"

// ---- cross-connects ----

namespace {

// Tested against both the device's flags and the unit's status.
constexpr uint16_t kDown = 0x2;

enum class xc { port, vp, vlan };

const char *xc_fn(xc k, bool add) {
  switch (k) {
    case xc::port: return add ? "atm_crport_add" : "atm_crport_delete";
    case xc::vp: return add ? "atm_crvpi_add" : "atm_crvpi_delete";
    default: return add ? "atm_vlan_vci_ccc_ifl_add" : "atm_vlan_vci_ccc_ifl_delete";
  }
}

// The VLAN-VCI form works with nodes on any device; the port and VP forms do so only where the
// device's mode says so. Add and delete both branch on this.
bool keeps_nodes(const struct aifd *a, xc k) { return k == xc::vlan || (a->aifd_mode & ATM_MODE_OWNNODES) != 0; }

// The node of the unit the driver entered for the cookie, or NULL.
struct vpci_node *driver_node(ifl_t *ifl, uint32_t cookie) {
  struct aifd *a = atm_aifd(ifl->ifl_dev);
  if (a == nullptr || a->aifd_tree == nullptr) return nullptr;
  // Owner and key are checked here first because vpci_node_from_vpci_tree panics on a mismatch.
  struct vpci_node *vn = lookup(a, key_conv(ifl->ifl_dev, cookie));
  if (vn == nullptr || vn->vn_vc.ifvc_ifl != ifl) return nullptr;
  return reinterpret_cast<struct vpci_node *>(vpci_node_from_vpci_tree(ifl, cookie));
}

// The two formats take different arguments: the VLAN one the function, device and unit, the plain
// one the function alone. A new message must keep to that.
void log_unit(xc k, const char *fmt_vlan, const char *fmt_plain, const ifl_t *ifl) {
  if (k == xc::vlan)
    kern_log(LOG_ERR, fmt_vlan, xc_fn(k, true), dev_name(ifl), ifl->ifl_subunit);
  else
    kern_log(LOG_ERR, fmt_plain, xc_fn(k, true));
}

// A driver node leaves the device tree, gives back its bandwidth (VP
// and VLAN-VCI forms), leaves its unit and is released.
void xc_release(ifl_t *ifl, struct aifd *a, uint32_t cookie, bool bandwidth, bool attached) {
  // The two switches let a failed add share this path: it passes false for both, since at that
  // point no bandwidth is booked and the circuit is not on the unit yet.
  struct vpci_node *vn = atm_delete_vci_from_ifd(ifl, cookie);
  if (vn != nullptr) {
    if (bandwidth) a->aifd_subscrbw -= vn->v_sustain;
    if (attached) {
      ifvc_detaching(&vn->vn_vc);
      ifvc_remove(&vn->vn_vc);
    }
  }
  if_free_vpci_node(vn, a, M_RNODE, 0);
}

// Common path of the three add forms. The driver is handed no node; where nodes are kept, the one
// for the cookie must be in the tree after the call, and this function finishes and attaches it.
// On devices without nodes a driver success ends the work and *out stays NULL.
int xc_add(xc k, ifl_t *ifl, struct ifvc **out, uint32_t vpci, uint8_t *cookie, const uint8_t *vinfo,
           uint16_t vinfolen, int action) {
  if (out != nullptr) *out = nullptr;
  ifd_t *ifd = ifl->ifl_dev;
  struct aifd *a = atm_aifd(ifd);
  if (a == nullptr) return ENODEV;
  const struct atm_ifd_ops *o = ops_of(ifd);
  const char *fn = xc_fn(k, true);
  if (k == xc::vlan) {
    // The cookie as the channel prefix of the VC's frames, whose second
    // word the device has yet to give.
    uint8_t prefix[8] = {};
    memcpy(prefix, cookie, 4);
    kern_log(LOG_DEBUG, "%s: IFL %s.%u: vpci 0x%x, cookie %8D\n", fn, dev_name(ifl), ifl->ifl_subunit, vpci, prefix,
             ":");
  }
  const bool nodes = keeps_nodes(a, k);
  // The VP and VLAN-VCI forms keep the parameters; without them the device
  // is not asked (it would hold a circuit the unit never gets).
  if (nodes && k != xc::port && vinfo == nullptr) {
    log_unit(k, "%s: IFL %s.%u: VPCI information is NULL\n", "%s: vinfo is NULL\n", ifl);
    return EINVAL;
  }
  if (o == nullptr || o->vpci_action == nullptr) {
    if (k == xc::vlan) kern_log(LOG_ERR, "%s: IFL %s.%u: VPCI action handler is NULL\n", fn, dev_name(ifl),
                                ifl->ifl_subunit);
    return EINVAL;
  }
  // The driver reads a padded, full-length copy, so a short record cannot make it read past the
  // end. Without a record it gets NULL and not a block of zeros.
  uint8_t params[ATM_VC_PARAMS_LEN] = {};
  if (vinfo != nullptr) memcpy(params, vinfo, vinfolen > ATM_VC_PARAMS_LEN ? ATM_VC_PARAMS_LEN : vinfolen);
  const int e = o->vpci_action(ifl, ifd, vpci, cookie, vinfo != nullptr ? params : nullptr, nullptr, action);
  if (e != 0 && e != ATM_VPCI_NOTOPEN) {
    if (k == xc::vlan)
      kern_log(LOG_ERR, "%s: IFL %s.%u: VPCI action handling failed with error %d\n", fn, dev_name(ifl),
               ifl->ifl_subunit, e);
    return e;
  }
  if (!nodes) return 0;
  // Taken after the call, as the driver may have written the cookie.
  const uint32_t cword = atm_cookie_word(cookie);
  struct vpci_node *vn = driver_node(ifl, cword);
  int err = 0;
  if (vn == nullptr) {
    log_unit(k, "%s: IFL %s.%u: Couldn't find the VPCI node\n", "%s: vpci_node not found\n", ifl);
    err = ENOENT;
  } else if (k != xc::port && vn->vn_params == nullptr) {
    vn->vn_params = static_cast<uint8_t *>(malloc(ATM_VC_PARAMS_LEN, M_RNODE, M_NOWAIT | M_ZERO));
    if (vn->vn_params == nullptr) {
      log_unit(k, "%s: IFL %s.%u: Couldn't allocate memory for VPCI information\n", "%s: out of memory \n", ifl);
      err = ENOMEM;
    }
  }
  // The undo code is the add code plus one, so each delete action must directly follow its add
  // action in numbering. The driver is called before the node is released, because it is handed
  // that node.
  if (err != 0) {
    // Undo what the device did, and drop the node it may have entered.
    (void)o->vpci_action(ifl, ifd, vpci, cookie, nullptr, vn, action + 1);
    if (vn != nullptr) xc_release(ifl, a, cword, false, false);
    return err;
  }
  if (e == ATM_VPCI_NOTOPEN) vn->vn_flags |= ATM_VN_CLOSED;
  if (k != xc::port) {
    memcpy(vn->vn_params, params, sizeof params);
    vn->vn_paramlen = ATM_VC_PARAMS_LEN;
    // Bandwidth is booked as in atm_vpci_add, and v_sustain records the share for xc_release. The
    // port form keeps no parameters and books nothing.
    if (params[ATM_VINFO_CLASS] != 0) {
      const uint32_t sustain = get32(params, ATM_VINFO_SUSTAIN);
      if (k == xc::vlan) {
        const uint64_t sum = a->aifd_subscrbw + sustain;
        if (sum < a->aifd_subscrbw || sum > a->aifd_availbw)
          kern_log(LOG_WARNING,
                   "%s: IFL %s.%d: Bandwidth oversubscribed: aifd_availbw %u, aifd_subscrbw %llu, v_sustain %d\n", fn,
                   dev_name(ifl), static_cast<int>(ifl->ifl_subunit), a->aifd_availbw,
                   static_cast<unsigned long long>(a->aifd_subscrbw), static_cast<int>(sustain));
      } else {
        check_admission(ifl, a, sustain);
      }
      a->aifd_subscrbw += sustain;
      vn->v_sustain = sustain;
      vn->vn_flags |= ATM_VN_SHAPED;
    }
  }
  // Reached only once nothing can fail any more, so no error path has to take the circuit off the
  // unit again.
  ifvc_add(ifl, &vn->vn_vc, vn->vn_index);
  if (if_pfe_platform_ifvc_config != nullptr) (void)if_pfe_platform_ifvc_config(&vn->vn_vc, IFOP_ADD);
  rts_ifvc_ifstate_attach(&vn->vn_vc);
  if (out != nullptr) *out = &vn->vn_vc;
  return 0;
}

int xc_delete(xc k, ifl_t *ifl, uint32_t vpci, uint32_t cookie, int action) {
  ifd_t *ifd = ifl->ifl_dev;
  struct aifd *a = atm_aifd(ifd);
  if (a == nullptr) return ENODEV;
  const struct atm_ifd_ops *o = ops_of(ifd);
  const char *fn = xc_fn(k, false);
  // Looked up before the driver is called, since its flags decide whether the call is made and the
  // driver is handed the node and its parameters.
  struct vpci_node *own = driver_node(ifl, cookie);
  const bool disabled = own != nullptr && (own->vn_flags & ATM_VN_DISABLED) != 0;
  // On a device or unit that is down the driver is not called, unless the VC is marked disabled.
  // The node is still released below, so the tree and the unit are cleaned up either way.
  if (((ifd->ifd_flags & kDown) || (ifl->ifl_status & kDown)) && !disabled) {
    switch (k) {
      case xc::port: kern_log(LOG_INFO, "ifd/ifl flags down: vpci_action NOT called, %s\n", fn); break;
      case xc::vp: kern_log(LOG_INFO, "ifd/ifl flags down: vpci_action NOT called\n"); break;
      default:
        kern_log(LOG_INFO,
                 "%s: IFL %s.%u: VPCI action handler NOT called - ifd_flags 0x%x, ifl_flags 0x%x, vci_disable %d\n", fn,
                 dev_name(ifl), ifl->ifl_subunit, ifd->ifd_flags, ifl->ifl_status, disabled ? 1 : 0);
    }
  } else if (o != nullptr && o->vpci_action != nullptr) {
    uint8_t c[4] = {static_cast<uint8_t>(cookie >> 24), static_cast<uint8_t>(cookie >> 16),
                    static_cast<uint8_t>(cookie >> 8), static_cast<uint8_t>(cookie)};
    (void)o->vpci_action(ifl, ifd, vpci, c, own != nullptr ? own->vn_params : nullptr, own, action);
  } else if (k != xc::vlan) {
    return EINVAL;
  }
  // Without nodes there is just an index to clear, taken from 13 bits of the cookie above bit 15:
  // 0x00050021 gives index 5.
  if (keeps_nodes(a, k))
    xc_release(ifl, a, cookie, k != xc::port, own != nullptr);
  else
    atm_delayed_clear_vcindex(ifl, (cookie >> 16) & 0x1fff);
  return 0;
}

}  // namespace

extern "C" {

// A whole port has neither VPCI nor parameters, so 0 and NULL are passed and no circuit is handed
// back.
int atm_crport_add(ifl_t *ifl, uint8_t *cookie) {
  return xc_add(xc::port, ifl, nullptr, 0, cookie, nullptr, 0, ATM_CRPORT_ADD);
}

int atm_crport_delete(ifl_t *ifl, uint32_t cookie) { return xc_delete(xc::port, ifl, 0, cookie, ATM_CRPORT_DELETE); }

int atm_crvpi_add(ifl_t *ifl, struct ifvc **out, uint32_t vpci, uint8_t *cookie, const uint8_t *vinfo,
                  uint16_t vinfolen) {
  return xc_add(xc::vp, ifl, out, vpci, cookie, vinfo, vinfolen, ATM_CRVPI_ADD);
}

int atm_crvpi_delete(ifl_t *ifl, uint32_t vpci, uint32_t cookie) {
  return xc_delete(xc::vp, ifl, vpci, cookie, ATM_CRVPI_DELETE);
}

int atm_vlan_vci_ccc_ifl_add(ifl_t *ifl, struct ifvc **out, uint32_t vpci, uint8_t *cookie, const uint8_t *vinfo,
                             uint16_t vinfolen) {
  return xc_add(xc::vlan, ifl, out, vpci, cookie, vinfo, vinfolen, ATM_VLANVCI_ADD);
}

int atm_vlan_vci_ccc_ifl_delete(ifl_t *ifl, uint32_t vpci, uint32_t cookie) {
  return xc_delete(xc::vlan, ifl, vpci, cookie, ATM_VLANVCI_DELETE);
}

// Sends the stored parameters of the VCs in classes 1 to 3 to the driver again as a change, with
// VPCI 0, so the driver has to go by cookie and node. Results are ignored and the booked bandwidth
// stays as it is, since no rate changes.
void atm_vpci_reconfigure_shaping(ifd_t *ifd) {
  struct aifd *a = atm_aifd(ifd);
  const struct atm_ifd_ops *o = ops_of(ifd);
  if (a == nullptr || !(a->aifd_mode & ATM_MODE_RESHAPE) || o == nullptr || o->vpci_action == nullptr) return;
  (void)each_node(a->aifd_tree, [&](struct vpci_node *vn) {
    uint8_t tclass = vn->vn_params != nullptr ? vn->vn_params[ATM_VINFO_CLASS] : 0;
    if (tclass >= 1 && tclass <= 3 && vn->vn_vc.ifvc_ifl != nullptr)
      (void)o->vpci_action(vn->vn_vc.ifvc_ifl, ifd, 0, vn->vn_cookie, vn->vn_params, vn, ATM_VPCI_CHANGE);
    return false;
  });
}

// Logs the tree of whichever device atm_walk_ifd points at; with no device set, it does nothing.
void atm_vpci_walk(void) {
  struct aifd *a = atm_aifd(atm_walk_ifd);
  if (a != nullptr) walk_nodes(a->aifd_tree);
}

// ---- the reference-counted map ----

int atm_map_insert(struct atm_map_node **root, uint32_t key, uint32_t value) {
  if (*root != nullptr) {
    struct atm_map_node *n = search(*root, key).found;
    if (n->dn_key == key) {
      // A key may be inserted again only with the same value, which adds a reference and returns
      // the count before it, so the second insert returns 1. Another value is refused and leaves
      // the entry alone.
      if (n->value != value) return EADDRINUSE;
      if (n->refcnt >= 255) return ERANGE;
      return n->refcnt++;
    }
  }
  auto *nn = static_cast<struct atm_map_node *>(malloc(sizeof(struct atm_map_node), M_RNODE, M_NOWAIT | M_ZERO));
  if (nn == nullptr) return ENOMEM;
  nn->dn_key = key;
  nn->value = value;
  nn->refcnt = 1;
  tree_insert(root, nn);
  return 0;
}

void atm_map_delete(struct atm_map_node **root, uint32_t key) {
  if (*root == nullptr) return;
  struct atm_map_node *n = search(*root, key).found;
  // The order of the tests matters: the count is lowered only once the key is known to match,
  // since search may end at a neighbour. The node is unlinked before it is freed.
  if (n->dn_key != key || --n->refcnt != 0) return;
  tree_remove(root, n);
  free(n, M_RNODE);
}

// A missing key gives 0, the same as a stored value of 0, so callers that need to tell them apart
// must not store 0.
uint32_t atm_map_find(struct atm_map_node *root, uint32_t key) {
  if (root == nullptr) return 0;
  struct atm_map_node *n = search(root, key).found;
  return n->dn_key == key ? n->value : 0;
}

// The device operations the families call. The header operations and the
// circuit identifier are the driver's to give; a capability or
// encapsulation 61 that the driver does not report is one it lacks.
int atm_hdr_len(ifd_t *ifd) { return required(ifd, &atm_ifd_ops::hdr_len, "hdr_len")(ifd); }

int atm_hdr_full(ifd_t *ifd, ifl_t *ifl, int x) {
  return required(ifd, &atm_ifd_ops::hdr_full, "hdr_full")(ifd, ifl, x);
}

int atm_encap_build(ifd_t *ifd, ifl_t *ifl, int x, uint8_t *place, int kind, int *len) {
  return required(ifd, &atm_ifd_ops::encap_build, "encap_build")(ifd, ifl, x, place, kind, len);
}

int atm_encap61_ok(ifl_t *ifl) {
  const struct atm_ifd_ops *o = ops_of(ifl != nullptr ? ifl->ifl_dev : nullptr);
  return o != nullptr && o->encap61_ok != nullptr ? o->encap61_ok(ifl) : 0;
}

// A driver without this operation has no capabilities; atm_vpci_add then refuses CoS VCs on the
// device and asks for the circuit index separately.
int atm_capable(ifd_t *ifd, int capability) {
  const struct atm_ifd_ops *o = ops_of(ifd);
  return o != nullptr && o->capable != nullptr ? o->capable(ifd, capability) : 0;
}

int atm_vc_id(ifd_t *ifd, int a, int b, const void *cookie, int c, uint8_t *out) {
  return required(ifd, &atm_ifd_ops::vc_id, "vc_id")(ifd, a, b, cookie, c, out);
}

}  // extern "C"
