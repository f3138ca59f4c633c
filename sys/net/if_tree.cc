// Linking interface records into their trees and lists and finding them
// again. Devices sit in the name tree and, below a controller, in the
// controller's own tree too; hierarchy order is a depth-first pre-order over
// controllers with top devices in name order.

#include "net/if_tree.h"

#include "netpfe/if_pfe_objctx.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rts_if_ifstate.h"
#include "netrtsock/rts_iflisteners.h"
#include <cstddef>

#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

// Steps back from an embedded tree node to the record that holds it. A null node stays null, so a
// failed tree lookup comes out of the helpers below as a null record. The node argument is
// evaluated twice, so pass it a plain variable.
#define IF_REC_OF(type, member, node) \
  ((node) == nullptr ? nullptr                 \
                     : reinterpret_cast<type *>(reinterpret_cast<char *>(node) - offsetof(type, member)))

ifd_t *ifd_of(patnode *n) { return IF_REC_OF(ifd_t, ifd_node, n); }
ifd_t *ifd_of_ctlr(patnode *n) { return IF_REC_OF(ifd_t, ifd_ctlr_node, n); }
ifl_t *ifl_of(patnode *n) { return IF_REC_OF(ifl_t, ifl_node, n); }
ifvc *ifvc_of(patnode *n) { return IF_REC_OF(ifvc, ifvc_node, n); }

// The key counts the terminating NUL of a shorter name: "ge-0" gives 5. That keeps one name from
// being a bare prefix of another, such as "ge-0" and "ge-01". A name that fills all IFD_NAMELEN
// bytes has no NUL to count.
unsigned name_keylen(const char *name) {
  unsigned n = strnlen(name, IFD_NAMELEN);
  return n == IFD_NAMELEN ? IFD_NAMELEN : n + 1;
}

// The most significant byte goes first, so that comparing keys byte by byte gives numeric order:
// 258 becomes 00 00 01 02 and sorts after 255. The get-next walks of units and circuits depend on
// this.
void be32(uint8_t *k, uint32_t v) {
  k[0] = static_cast<uint8_t>(v >> 24);
  k[1] = static_cast<uint8_t>(v >> 16);
  k[2] = static_cast<uint8_t>(v >> 8);
  k[3] = static_cast<uint8_t>(v);
}

// A name key of `len` bytes: shorter names are looked up with their NUL.
struct namekey {
  char buf[IFD_NAMELEN + 1];
  unsigned len;
  // The buffer has room for IFD_NAMELEN characters and a NUL, so n must not exceed IFD_NAMELEN;
  // ifd_find checks that before building a key.
  namekey(const char *name, unsigned n) {
    memcpy(buf, name, n);
    buf[n] = '\0';
    len = n < IFD_NAMELEN ? n + 1 : IFD_NAMELEN;
  }
};

// Tests n itself before moving on, so callers pass a node they have already advanced. Devices
// below a controller are passed over because the hierarchy walk reaches them through their
// controller.
ifd_t *first_top_after(patnode *n) {
  for (; n != nullptr; n = patricia_find_next(&ifd_root, n)) {
    ifd_t *d = ifd_of(n);
    if (d->ifd_controller == nullptr) return d;
  }
  return nullptr;
}

}  // namespace

extern "C" {

// ---- Devices ----

void ifd_add(ifd_t *ifd) {
  // The tree key is the name inside the record, so the name must be set before this call and must
  // not change while the device is linked.
  ifd->ifd_nodekey = ifd->ifd_name;
  patricia_node_init_length(&ifd->ifd_node, static_cast<uint16_t>(name_keylen(ifd->ifd_name)));
  patricia_root_init(&ifd->ifd_ifls, 0, 4, 0);
  if (!patricia_add(&ifd_root, &ifd->ifd_node)) panic("ifd_add already added");
  if (ifd->ifd_controller != nullptr) {
    ifd->ifd_ctlr_nodekey = ifd->ifd_name;
    patricia_node_init_length(&ifd->ifd_ctlr_node,
                              static_cast<uint16_t>(name_keylen(ifd->ifd_name)));
    if (!patricia_add(&ifd->ifd_controller->ifd_children, &ifd->ifd_ctlr_node))
      panic("%s: ifd already added", "ifd_add");
  }
  // The child tree is made empty here, so a controller has to be added before the devices that
  // name it as their controller.
  patricia_root_init(&ifd->ifd_children, 1, IFD_NAMELEN, 0);
}

void ifd_remove(ifd_t *ifd) {
  // The key words point at the name whether or not the device was added,
  // so that a device never added is reported rather than followed.
  ifd->ifd_nodekey = ifd->ifd_ctlr_nodekey = ifd->ifd_name;
  // Unlinks from the name tree first and then from the controller's tree, so ifd_controller must
  // still hold the value it had when the device was added.
  if (!patricia_delete(&ifd_root, &ifd->ifd_node)) panic("ifd_remove not in tree");
  if (ifd->ifd_controller != nullptr &&
      !patricia_delete(&ifd->ifd_controller->ifd_children, &ifd->ifd_ctlr_node))
    panic("%s: ifd not in controller uptree", "ifd_remove");
}

ifd_t *ifd_find(const char *name, unsigned len) {
  if (len == 0 || len > IFD_NAMELEN) return nullptr;
  namekey k(name, len);
  return ifd_of(patricia_get(&ifd_root, static_cast<uint16_t>(k.len), k.buf));
}

// Steps through the hierarchy in three tries: the first child, then the next sibling of the device
// or of its nearest ancestor that has one, then the next top device. With a above a1 and a2, and b
// beside a, the order is a, a1, a2, b. Null starts the walk and null ends it.
ifd_t *ifd_findnext(ifd_t *ifd) {
  if (ifd == nullptr) return first_top_after(patricia_find_next(&ifd_root, nullptr));
  if (ifd->ifd_children.pr_top != nullptr) {
    patnode *c = patricia_find_next(&ifd->ifd_children, nullptr);
    if (c == nullptr) panic("nifd != NULL");
    return ifd_of_ctlr(c);
  }
  // Climbs until some level has a later sibling. If none has, ifd ends as the top ancestor, which
  // is the right place to continue in the name tree.
  while (ifd->ifd_controller != nullptr) {
    patnode *sib = patricia_find_next(&ifd->ifd_controller->ifd_children, &ifd->ifd_ctlr_node);
    if (sib != nullptr) return ifd_of_ctlr(sib);
    ifd = ifd->ifd_controller;
  }
  return first_top_after(patricia_find_next(&ifd_root, &ifd->ifd_node));
}

ifd_t *ifd_getnext(const char *name, unsigned len) {
  // An empty name starts at the first device in name order, whether or not it has a controller.
  if (len == 0) return ifd_of(patricia_find_next(&ifd_root, nullptr));
  if (len > IFD_NAMELEN) return nullptr;
  // A full-size length with a NUL at the end means a fixed-size name buffer, so the length is cut
  // to the real name; otherwise the key would hold the padding and match nothing.
  if (len == IFD_NAMELEN && name[IFD_NAMELEN - 1] == '\0') len = strnlen(name, IFD_NAMELEN);
  // An unknown name leaves cur null, and ifd_findnext then answers with the first top device.
  ifd_t *cur = ifd_find(name, len);
  return ifd_findnext(cur);
}

ifd_t *ifd_match(const char *prefix, unsigned len) {
  if (len == 0 || len > IFD_NAMELEN) return nullptr;
  // The tree gives the first name at or after the prefix, which may be one that lacks it, so the
  // comparison below decides whether it counts as a match.
  ifd_t *d = ifd_of(patricia_getnext(&ifd_root, static_cast<uint16_t>(len), prefix, true));
  return d != nullptr && strncmp(d->ifd_name, prefix, len) == 0 ? d : nullptr;
}

// Continues a prefix walk begun by ifd_match and needs the same length. The tree counts in bits: a
// three-byte prefix keeps the walk within the names that share their first 24 bits.
ifd_t *ifd_match_next(ifd_t *ifd, unsigned len) {
  return ifd_of(patricia_subtree_next(&ifd_root, &ifd->ifd_node, static_cast<uint16_t>(8 * len)));
}

void ifd_walk(ifd_walk_fn fn, void *arg) {
  ifd_t *d = ifd_of(patricia_find_next(&ifd_root, nullptr));
  while (d != nullptr) {
    // The next device is found before the callback runs, so the callback may remove d. It must not
    // remove the device that follows, which is already held here.
    ifd_t *next = ifd_findnext(d);
    fn(arg, d);
    d = next;
  }
}

int ifd_ifh_walk(ifd_t *ifd, ifd_walk_fn fn, void *arg) {
  if (ifd == nullptr) return 0;
  uint8_t level = ifd->ifd_level;
  ifd_t *d = ifd_findnext(ifd);
  // In pre-order the descendants follow their ancestor directly, so the first device at the same
  // level or above ends the subtree. From level 1, devices at levels 2, 3, 2 are visited and the
  // next one at level 1 stops the walk.
  while (d != nullptr && d->ifd_level > level) {
    ifd_t *next = ifd_findnext(d);
    fn(arg, d);
    d = next;
  }
  return 0;
}

// ---- Units ----

void ifl_add(ifd_t *ifd, ifl_t *ifl) {
  ifl->ifl_dev = ifd;
  // A unit record made without its circuit tree gets an empty one.
  if (ifl->ifl_ifvcs.pr_keybytes == 0) patricia_root_init(&ifl->ifl_ifvcs, 0, 4, 0);
  // The key is a copy of the unit number taken now. A later change of ifl_subunit would not move
  // the unit in the tree.
  be32(ifl->ifl_nodekey, ifl->ifl_subunit);
  patricia_node_init_length(&ifl->ifl_node, 4);
  if (!patricia_add(&ifd->ifd_ifls, &ifl->ifl_node)) panic("ifl_add already added");
}

void ifl_remove(ifl_t *ifl) {
  if (ifl->ifl_dev == nullptr || !patricia_delete(&ifl->ifl_dev->ifd_ifls, &ifl->ifl_node))
    panic("ifl_remove already removed");
  // Clearing the device marks the unit as unlinked, which is how a second removal is caught above.
  ifl->ifl_dev = nullptr;
}

ifl_t *ifl_find(ifd_t *ifd, uint32_t unit) {
  uint8_t k[4];
  be32(k, unit);
  return ifl_of(patricia_get(&ifd->ifd_ifls, 4, k));
}

// Finds the first unit numbered strictly above the given one, which need not exist. With units 0
// and 5, both 0 and 3 give 5, and 5 gives null. To begin at unit 0 use ifl_findnext with a null
// unit.
ifl_t *ifl_getnext(ifd_t *ifd, uint32_t unit) {
  uint8_t k[4];
  be32(k, unit);
  return ifl_of(patricia_getnext(&ifd->ifd_ifls, 4, k, false));
}

ifl_t *ifl_findnext(ifd_t *ifd, ifl_t *ifl) {
  return ifl_of(patricia_find_next(&ifd->ifd_ifls, ifl ? &ifl->ifl_node : nullptr));
}

void ifl_walk(ifd_t *ifd, ifl_walk_fn fn, void *arg) {
  ifl_t *l = ifl_findnext(ifd, nullptr);
  while (l != nullptr) {
    ifl_t *next = ifl_findnext(ifd, l);
    fn(arg, l);
    l = next;
  }
}

// Splits a full name at its first dot: "ge-0/0/0.12" gives a device length of 8 and unit 12.
// Without a dot, or with nothing after it, the unit is 0. The results are written on success only.
int if_fullname(const char *name, unsigned len, unsigned *devlen, uint32_t *unit) {
  unsigned n = 0;
  while (n < len && name[n] != '.' && name[n] != '\0') n++;
  if (n == 0 || n > IFD_NAMELEN) return EINVAL;
  uint32_t u = 0;
  if (n < len && name[n] == '.') {
    for (unsigned i = n + 1; i < len && name[i] != '\0'; i++) {
      if (name[i] < '0' || name[i] > '9') return EINVAL;
      u = u * 10 + static_cast<uint32_t>(name[i] - '0');
    }
  }
  *devlen = n;
  *unit = u;
  return 0;
}

ifl_t *ifunit(const char *name, unsigned len) {
  unsigned devlen;
  uint32_t unit;
  if (if_fullname(name, len, &devlen, &unit) != 0) return nullptr;
  ifd_t *ifd = ifd_find(name, devlen);
  return ifd == nullptr ? nullptr : ifl_find(ifd, unit);
}

// ---- Families ----

void iff_add(ifl_t *ifl, iff_t *iff) {
  // pp addresses the link to be changed, so the head of the list needs no case of its own. The
  // list stays in ascending family order, which lets iff_find stop early and iff_getnext return
  // the first larger code.
  iff_t **pp = &ifl->ifl_iffs;
  while (*pp != nullptr && (*pp)->iff_af < iff->iff_af) pp = &(*pp)->iff_next;
  if (*pp != nullptr && (*pp)->iff_af == iff->iff_af) panic("iff_add already added af");
  iff->iff_next = *pp;
  *pp = iff;
  iff->iff_ifl = ifl;
}

void iff_remove(iff_t *iff) {
  ifl_t *ifl = iff->iff_ifl;
  iff_t **pp = ifl != nullptr ? &ifl->ifl_iffs : nullptr;
  while (pp != nullptr && *pp != nullptr && *pp != iff) pp = &(*pp)->iff_next;
  if (pp == nullptr || *pp == nullptr) panic("iff_remove not present");
  *pp = iff->iff_next;
  iff->iff_next = nullptr;
  iff->iff_ifl = nullptr;
  if_pfe_iff_ctx_free(iff);
}

iff_t *iff_find(ifl_t *ifl, unsigned af) {
  for (iff_t *f = ifl->ifl_iffs; f != nullptr && f->iff_af <= af; f = f->iff_next)
    if (f->iff_af == af) return f;
  return nullptr;
}

iff_t *iff_getnext(ifl_t *ifl, unsigned af) {
  for (iff_t *f = ifl->ifl_iffs; f != nullptr; f = f->iff_next)
    if (f->iff_af > af) return f;
  return nullptr;
}

// ---- Virtual circuits ----

static bool ifd_allows_vc_stats(const ifd_t *ifd) {
  // ATM device kinds keep a flags byte right after the generic record.
  return ifd != nullptr && ifd->ifd_kind_words[0] != 0 &&
         (*reinterpret_cast<const uint8_t *>(ifd->ifd_kind_words[0]) & 0x20) != 0;
}

void ifvc_add(ifl_t *ifl, struct ifvc *vc, uint32_t num) {
  vc->ifvc_ifl = ifl;
  vc->ifvc_num = num;
  be32(vc->ifvc_nodekey, num);
  patricia_node_init_length(&vc->ifvc_node, 4);
  if ((ifl->ifl_status & IFLS_P2P) == 0 && ifd_allows_vc_stats(ifl->ifl_dev)) {
    // The two counter blocks come as a pair or not at all. Running out of memory is no error here:
    // the circuit is still added, with both pointers null.
    vc->ifvc_stats[0] = static_cast<uint8_t *>(malloc(IFVC_STATS_SIZE, M_IFSTAT, M_NOWAIT | M_ZERO));
    if (vc->ifvc_stats[0] != nullptr) {
      vc->ifvc_stats[1] =
          static_cast<uint8_t *>(malloc(IFVC_STATS_SIZE, M_IFSTAT, M_NOWAIT | M_ZERO));
      if (vc->ifvc_stats[1] == nullptr) {
        free(vc->ifvc_stats[0], M_IFSTAT);
        vc->ifvc_stats[0] = nullptr;
      }
    }
  }
  if (!patricia_add(&ifl->ifl_ifvcs, &vc->ifvc_node)) panic("ifvc_add already added");
}

void ifvc_remove(struct ifvc *vc) {
  if (vc->ifvc_ifl == nullptr || !patricia_delete(&vc->ifvc_ifl->ifl_ifvcs, &vc->ifvc_node))
    panic("ifvc_remove already removed");
  kern_log(LOG_DEBUG, "%s: removing ifvc=%x num=%d vcdlci=%x\n", "ifvc_remove",
           static_cast<unsigned>(reinterpret_cast<uintptr_t>(vc)), vc->ifvc_num, vc->ifvc_vcdlci);
  vc->ifvc_ifl = nullptr;
  if_pfe_ifvc_ctx_free(vc);
}

struct ifvc *ifvc_find(ifl_t *ifl, uint32_t num) {
  uint8_t k[4];
  be32(k, num);
  return ifvc_of(patricia_get(&ifl->ifl_ifvcs, 4, k));
}

struct ifvc *ifvc_get(ifl_t *ifl, uint32_t num) { return ifvc_find(ifl, num); }

struct ifvc *ifvc_getnext(ifl_t *ifl, uint32_t num) {
  uint8_t k[4];
  be32(k, num);
  return ifvc_of(patricia_getnext(&ifl->ifl_ifvcs, 4, k, false));
}

struct ifvc *ifvc_findnext(ifl_t *ifl, struct ifvc *vc) {
  return ifvc_of(patricia_find_next(&ifl->ifl_ifvcs, vc ? &vc->ifvc_node : nullptr));
}

void ifvc_walk(ifl_t *ifl, ifvc_walk_fn fn, void *arg) {
  struct ifvc *v = ifvc_findnext(ifl, nullptr);
  while (v != nullptr) {
    struct ifvc *next = ifvc_findnext(ifl, v);
    fn(arg, v);
    v = next;
  }
}

// ---- SNMP nodes ----

static void snmp_node_delete(struct patroot *root, struct patnode *node, uint32_t snmp_index) {
  // Index 0 means that no SNMP index was given, so there is no node to take out. A failed delete
  // is logged and the caller carries on.
  if (snmp_index == 0) return;
  if (root == nullptr || !patricia_delete(root, node))
    kern_log(LOG_ERR, "Failed to delete SNMP index %u from tree\n", snmp_index);
}

void snmp_patricia_ifd_node_delete(struct patnode *node, uint32_t snmp_index) {
  snmp_node_delete(ifd_snmp_patroot, node, snmp_index);
}

void snmp_patricia_ifl_node_delete(struct patnode *node, uint32_t snmp_index) {
  snmp_node_delete(ifl_snmp_patroot, node, snmp_index);
}

void snmp_ifl_delete(ifl_t *ifl) {
  snmp_patricia_ifl_node_delete(&ifl->ifl_snmp_node, ifl->ifl_snmp_index);
}

// ---- Routing-socket walks ----

ifd_t *ifd_rtcb_getnext_ifd(uint16_t index, unsigned namelen, const char *name) {
  struct rtcb *rtcb = current_rtcb;
  bool low_only = rts_rtcb_read_mode(rtcb) == 1;
  auto visible = [&](ifd_t *d) {
    return rts_rtcb_sync_op_ok(rtcb, ifd_is_private(d), IFOP_GETNEXT, d, RTCB_TYPE_IFD) != 0;
  };
  // An index, or no key whatever, walks the index table. A name alone walks the hierarchy order
  // instead, and continues after the named device.
  if (index != 0 || namelen == 0) {
    for (ifd_t *d = static_cast<ifd_t *>(ift_getnext(&ifdevtable, index, low_only)); d != nullptr;
         d = static_cast<ifd_t *>(ift_getnext(&ifdevtable, d->ifd_index, low_only)))
      if (visible(d)) return d;
    return nullptr;
  }
  for (ifd_t *d = ifd_getnext(name, namelen); d != nullptr; d = ifd_findnext(d)) {
    // The name walk does not go through the index table, so it has to apply the table's conditions
    // itself: the device has an index and, in the low-only mode, one not above the private limit.
    if (d->ifd_index == 0) continue;
    if (low_only && d->ifd_index > ifdevtable.ift_priv_last) continue;
    if (visible(d)) return d;
  }
  return nullptr;
}

ifl_t *ifl_rtcb_getnext_ifl(uint32_t ifl_index, uint16_t ifd_index, unsigned namelen,
                            const char *name, uint32_t unit, int by_index) {
  struct rtcb *rtcb = current_rtcb;
  // Backup read mode shows the reserved and private ranges; a private-only
  // mask would hide every unit from a backup socket, as these tables have
  // no reserved range.
  int mask = rts_rtcb_read_mode(rtcb) == 1 ? ITABLE_WALK_LOW : ITABLE_WALK_ALL;
  // Walks all units by index when a unit index is given, or when an index walk begins with no
  // device named. Otherwise the walk stays within one device and goes by unit number.
  if (ifl_index != 0 || (by_index && ifd_index == 0 && namelen == 0)) {
    uint32_t prev = ifl_index, idx;
    for (;;) {
      auto *l = static_cast<ifl_t *>(itable32_getnext(iftable[0], &prev, &idx, mask));
      if (l == nullptr) return nullptr;
      prev = idx;
      if (idx != l->ifl_index) continue;  // an alias entry
      if (rts_rtcb_sync_op_ok(rtcb, ifl_is_private(l), IFOP_GETNEXT, l, RTCB_TYPE_IFL)) return l;
    }
  }
  // A nonzero device index wins over a name; the name is used only when the index is 0.
  ifd_t *ifd = ifd_index != 0 || namelen == 0 ? ifd_lookup_index(ifd_index)
                                              : ifd_find(name, namelen);
  if (ifd == nullptr || !rts_rtcb_op_ok(rtcb, ifd_is_private(ifd), IFOP_GETNEXT)) return nullptr;
  for (ifl_t *l = ifl_getnext(ifd, unit); l != nullptr; l = ifl_findnext(ifd, l))
    if (rts_rtcb_sync_op_ok(rtcb, ifl_is_private(l), IFOP_GETNEXT, l, RTCB_TYPE_IFL)) return l;
  return nullptr;
}

}  // extern "C"
