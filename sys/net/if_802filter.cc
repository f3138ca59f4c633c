// The 802 address filter lists. A list is a bit trie over address prefixes
// in the order the receive filters see them: the group bit first, then the
// rest of the first byte from its top bit down, then every further byte
// from its top bit down. Internal nodes split at a prefix length and may
// carry the entry that ends exactly there; every other entry is a leaf. An
// entry below a node that carries one of its own is covered by it, and
// adding or removing it needs no change of the hardware filter.

#include "net/if_802filter.h"

#include "net/if_pred.h"
#include "netrtsock/qrv_caps.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/syslog.h"
#include "sys/systm.h"

// Node flags: which children are entries, and whether the node carries an
// entry of its own.
#define I802N_RIGHT_ENTRY 0x01
#define I802N_OWN 0x04
#define I802N_LEFT_ENTRY 0x10

struct i802_fnode {
  struct i802_fnode *in_parent;
  void *in_child[2];  // [0] left (bit clear), [1] right (bit set)
  uint8_t in_bits;    // split length: the node tests prefix bit in_bits
  uint8_t in_byte;
  uint8_t in_mask;
  uint8_t in_flags;
  struct i802_filter *in_own;
};

namespace {

constexpr uint8_t i802n_bits[8] = {0x80, 0x40, 0x20, 0x10, 0x08, 0x04, 0x02, 0x01};
constexpr uint8_t i802f_masks[8] = {0x00, 0x80, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC, 0xFE};
constexpr uint8_t i802f_masks_first_byte[8] = {0x00, 0x01, 0x81, 0xC1, 0xE1, 0xF1, 0xF9, 0xFD};
constexpr uint8_t kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr unsigned kMaxBits = 48;

i802_filter_list *list_of(void *list) { return static_cast<i802_filter_list *>(list); }

bool backup_engine() { return qrv_cap_p != nullptr && qrv_backup_replicated(); }

int mflags(int wait) { return (wait ? M_WAITOK : M_NOWAIT) | M_ZERO; }

// Byte index and mask of prefix bit `b`.
uint8_t bit_byte(unsigned b) { return static_cast<uint8_t>(b < 8 ? 0 : b / 8); }
uint8_t bit_mask(unsigned b) { return b < 8 ? i802n_bits[(b + 7) & 7] : i802n_bits[b & 7]; }
int test_bit(const uint8_t *mac, unsigned b) { return (mac[bit_byte(b)] & bit_mask(b)) != 0 ? 1 : 0; }

// The first byte in prefix order: the group bit on top.
uint8_t rotate_first(uint8_t x) { return static_cast<uint8_t>((x >> 1) | (x << 7)); }

// The first prefix bit where two addresses differ, at most `limit`.
unsigned common_length(const uint8_t *a, const uint8_t *b, unsigned limit) {
  for (unsigned i = 0; i < 6; i++) {
    uint8_t x = static_cast<uint8_t>(a[i] ^ b[i]);
    if (i == 0) x = rotate_first(x);
    if (x == 0) continue;
    const unsigned at = i * 8 + static_cast<unsigned>(__builtin_clz(x) - 24);
    return at < limit ? at : limit;
  }
  return limit;
}

void fill_entry(i802_filter *e, unsigned bits, const uint8_t *mac) {
  e->if8_bits = static_cast<uint8_t>(bits);
  if (bits < 8) {
    e->if8_bytes = 0;
    e->if8_mask = i802f_masks_first_byte[bits];
  } else {
    e->if8_bytes = static_cast<uint8_t>(bits / 8);
    e->if8_mask = i802f_masks[bits & 7];
  }
  memset(e->if8_addr, 0, sizeof e->if8_addr);
  memcpy(e->if8_addr, mac, e->if8_bytes);
  if (e->if8_bytes < 6) e->if8_addr[e->if8_bytes] = static_cast<uint8_t>(mac[e->if8_bytes] & e->if8_mask);
  e->if8_index = -1;
}

bool is_group(unsigned bits, const uint8_t *mac) { return bits != 0 && (mac[0] & 0x01) != 0; }

i802_filter *new_entry(unsigned bits, const uint8_t *mac, int wait) {
  auto *e = static_cast<i802_filter *>(malloc(sizeof(i802_filter), M_IFMADDR, mflags(wait)));
  if (e != nullptr) fill_entry(e, bits, mac);
  return e;
}

i802_fnode *new_node(unsigned bits, int wait) {
  auto *n = static_cast<i802_fnode *>(malloc(sizeof(i802_fnode), M_IFMADDR, mflags(wait)));
  if (n == nullptr) return nullptr;
  n->in_bits = static_cast<uint8_t>(bits);
  n->in_byte = bit_byte(bits);
  n->in_mask = bit_mask(bits);
  return n;
}

uint8_t entry_flag(int side) { return side ? I802N_RIGHT_ENTRY : I802N_LEFT_ENTRY; }
bool child_is_entry(const i802_fnode *n, int side) { return (n->in_flags & entry_flag(side)) != 0; }

// Puts a child (entry or node) into a node's slot, or at the top.
void set_child(i802_filter_list *l, i802_fnode *parent, int side, void *child, bool is_entry) {
  if (parent == nullptr) {
    l->i8l_root = static_cast<i802_fnode *>(child);
  } else {
    parent->in_child[side] = child;
    parent->in_flags = static_cast<uint8_t>(is_entry ? parent->in_flags | entry_flag(side)
                                                     : parent->in_flags & ~entry_flag(side));
  }
  if (child == nullptr) return;
  if (is_entry)
    static_cast<i802_filter *>(child)->if8_parent = parent;
  else
    static_cast<i802_fnode *>(child)->in_parent = parent;
}

void set_own(i802_fnode *n, i802_filter *e) {
  n->in_own = e;
  n->in_flags = static_cast<uint8_t>(e != nullptr ? n->in_flags | I802N_OWN : n->in_flags & ~I802N_OWN);
  if (e != nullptr) e->if8_parent = n;
}

int side_of(const i802_fnode *parent, const void *child) { return parent->in_child[1] == child ? 1 : 0; }

// Any entry at or below a node: all of them agree on the bits above its split.
const i802_filter *some_entry(const i802_fnode *n) {
  for (;;) {
    if (n->in_own != nullptr) return n->in_own;
    const int side = n->in_child[0] != nullptr ? 0 : 1;
    if (child_is_entry(n, side)) return static_cast<const i802_filter *>(n->in_child[side]);
    n = static_cast<const i802_fnode *>(n->in_child[side]);
  }
}

// Whether some node above the entry carries an entry of its own.
bool covered(const i802_filter *e) {
  const i802_fnode *n = e->if8_parent;
  if (n != nullptr && n->in_own == e) n = n->in_parent;
  for (; n != nullptr; n = n->in_parent)
    if (n->in_own != nullptr) return true;
  return false;
}

void count(i802_filter_list *l, const i802_filter *e, int by) {
  const unsigned bits = e->if8_bits;
  uint16_t *c = nullptr;
  if (bits == 0)
    c = nullptr;
  else if (is_group(bits, e->if8_addr))
    c = bits == kMaxBits ? &l->i8l_group : &l->i8l_group_prefix;
  else
    c = bits == kMaxBits ? &l->i8l_ucast : &l->i8l_ucast_prefix;
  if (c != nullptr) *c = static_cast<uint16_t>(*c + by);
  auto summary = [&](uint16_t bit, bool on) {
    l->i8l_summary = static_cast<uint16_t>(on ? l->i8l_summary | bit : l->i8l_summary & ~bit);
  };
  if (bits == 0) summary(I802FS_ALL, by > 0);
  if (bits == 1 && is_group(bits, e->if8_addr)) summary(I802FS_ALL_GROUP, by > 0);
  summary(I802FS_UCAST_PREFIX, l->i8l_ucast_prefix != 0);
}

// The entry of exactly this prefix.
i802_filter *find_exact(const i802_filter_list *l, unsigned bits, const uint8_t *mac) {
  const i802_fnode *n = l->i8l_root;
  while (n != nullptr) {
    if (n->in_bits >= bits) {
      i802_filter *own = n->in_own;
      return n->in_bits == bits && own != nullptr && common_length(own->if8_addr, mac, bits) == bits ? own : nullptr;
    }
    const int side = test_bit(mac, n->in_bits);
    if (n->in_child[side] == nullptr) return nullptr;
    if (child_is_entry(n, side)) {
      auto *e = static_cast<i802_filter *>(n->in_child[side]);
      return e->if8_bits == bits && common_length(e->if8_addr, mac, bits) == bits ? e : nullptr;
    }
    n = static_cast<const i802_fnode *>(n->in_child[side]);
  }
  return nullptr;
}

// Links a new entry of `bits` bits into the trie; false when a node could
// not be had.
bool link_entry(i802_filter_list *l, i802_filter *ne, int wait) {
  const unsigned bits = ne->if8_bits;
  const uint8_t *mac = ne->if8_addr;
  i802_fnode *parent = nullptr;
  int side = 0;
  void *x = l->i8l_root;
  bool x_entry = false;
  for (;;) {
    if (x == nullptr) {
      set_child(l, parent, side, ne, true);
      return true;
    }
    const uint8_t *other;
    unsigned split_at;  // where x's prefix ends (an entry) or splits (a node)
    if (x_entry) {
      other = static_cast<i802_filter *>(x)->if8_addr;
      split_at = static_cast<i802_filter *>(x)->if8_bits;
    } else {
      other = some_entry(static_cast<i802_fnode *>(x))->if8_addr;
      split_at = static_cast<i802_fnode *>(x)->in_bits;
    }
    const unsigned limit = bits < split_at ? bits : split_at;
    const unsigned c = common_length(other, mac, limit);
    if (!x_entry && c == split_at && bits > split_at) {
      // The new prefix runs on below this node.
      auto *n = static_cast<i802_fnode *>(x);
      parent = n;
      side = test_bit(mac, n->in_bits);
      x = n->in_child[side];
      x_entry = child_is_entry(n, side);
      continue;
    }
    if (!x_entry && c == split_at && bits == split_at) {
      set_own(static_cast<i802_fnode *>(x), ne);
      return true;
    }
    // A new node at the common length takes x's place.
    i802_fnode *n = new_node(c, wait);
    if (n == nullptr) return false;
    set_child(l, parent, side, n, false);
    if (c == bits) {
      set_own(n, ne);
      set_child(l, n, test_bit(other, c), x, x_entry);
    } else if (x_entry && c == split_at) {
      set_own(n, static_cast<i802_filter *>(x));
      set_child(l, n, test_bit(mac, c), ne, true);
    } else {
      set_child(l, n, test_bit(mac, c), ne, true);
      set_child(l, n, 1 - test_bit(mac, c), x, x_entry);
    }
    return true;
  }
}

// A node left with one child and no entry of its own, or with only its own
// entry, gives its place to what remains. The root stays: the broadcast
// entry and the device's address keep both of its sides.
void tidy(i802_filter_list *l, i802_fnode *n) {
  if (n->in_parent == nullptr) return;
  const int kids = (n->in_child[0] != nullptr) + (n->in_child[1] != nullptr);
  if (kids == 2 || (kids == 1 && n->in_own != nullptr)) return;
  i802_fnode *up = n->in_parent;
  const int up_side = up != nullptr ? side_of(up, n) : 0;
  if (kids == 1) {
    const int side = n->in_child[0] != nullptr ? 0 : 1;
    set_child(l, up, up_side, n->in_child[side], child_is_entry(n, side));
  } else {
    set_child(l, up, up_side, n->in_own, n->in_own != nullptr);
  }
  free(n, M_IFMADDR);
  tidy(l, up);
}

void unlink_entry(i802_filter_list *l, i802_filter *e) {
  i802_fnode *n = e->if8_parent;
  if (n == nullptr) {
    l->i8l_root = nullptr;
    return;
  }
  if (n->in_own == e)
    set_own(n, nullptr);
  else
    set_child(l, n, side_of(n, e), nullptr, false);
  tidy(l, n);
}

// Trie order: a node's own entry, then its left subtree, then its right.
int walk(i802_fnode *n, int (*fn)(void *, i802_filter *), void *arg) {
  if (n == nullptr) return 0;
  if (n->in_own != nullptr)
    if (int r = fn(arg, n->in_own); r != 0) return r;
  for (int side = 0; side < 2; side++) {
    if (n->in_child[side] == nullptr) continue;
    int r = child_is_entry(n, side) ? fn(arg, static_cast<i802_filter *>(n->in_child[side]))
                                    : walk(static_cast<i802_fnode *>(n->in_child[side]), fn, arg);
    if (r != 0) return r;
  }
  return 0;
}

}  // namespace

extern "C" {

void i802_filter_update_substruct(struct i802_filter *from, struct i802_filter *to) {
  to->if8_state = from->if8_state;
  from->if8_state = nullptr;
}

void i802_filter_set_subs_update(void *list, i802_subs_update_t *fn) { list_of(list)->i8l_subs_update = fn; }

int i802_filter_init(void *list, const uint8_t *mac, int wait) {
  static constexpr uint8_t kNone[6] = {};
  if (mac == nullptr) mac = kNone;
  if (mac[0] & 0x01) return EINVAL;
  i802_filter_list *l = list_of(list);
  *l = {};
  i802_fnode *root = new_node(0, wait);
  i802_filter *bcast = new_entry(kMaxBits, kBroadcast, wait);
  i802_filter *dev = new_entry(kMaxBits, mac, wait);
  if (root == nullptr || bcast == nullptr || dev == nullptr) {
    if (root != nullptr) free(root, M_IFMADDR);
    if (bcast != nullptr) free(bcast, M_IFMADDR);
    if (dev != nullptr) free(dev, M_IFMADDR);
    return ENOMEM;
  }
  bcast->if8_flags = I802FF_BCAST;
  dev->if8_flags = I802FF_DEVICE;
  l->i8l_root = root;
  set_child(l, root, 1, bcast, true);
  set_child(l, root, 0, dev, true);
  l->i8l_subs_update = i802_filter_update_substruct;
  l->i8l_ucast = 1;
  l->i8l_group = 1;
  l->i8l_device = 1;
  return 0;
}

int i802_filter_add(void *list, uint16_t bits_in, const uint8_t *mac, int kinds, int wait, bool *changed,
                    void **entry, void *replicated) {
  i802_filter_list *l = list_of(list);
  const unsigned bits = bits_in > kMaxBits ? kMaxBits : bits_in;
  const auto marks = static_cast<uint8_t>(kinds & I802FF_MARKS);
  *changed = false;
  *entry = nullptr;
  if ((marks & I802FF_DEVICE) && (bits == 0 || (mac[0] & 0x01))) return EINVAL;
  if (l->i8l_root == nullptr) return EADDRNOTAVAIL;
  auto *slot_wanted = static_cast<int16_t *>(replicated);
  const bool replica = backup_engine() && slot_wanted != nullptr;

  if (i802_filter *e = find_exact(l, bits, mac); e != nullptr) {
    if (replica) *slot_wanted = e->if8_index == *slot_wanted ? 1 : 0;
    if (marks != 0) {
      if (e->if8_flags & marks) return EEXIST;
      e->if8_flags |= marks;
      if (marks & I802FF_DEVICE) l->i8l_device++;
    } else if (!replica) {
      e->if8_refs++;
    }
    return 0;
  }

  i802_filter *e = new_entry(bits, mac, wait);
  if (e == nullptr) return ENOMEM;
  e->if8_refs = marks != 0 || replica ? 0 : 1;
  e->if8_flags = static_cast<uint8_t>(kinds & ~I802FF_REPLICATED);
  if (is_group(bits, mac)) e->if8_flags |= I802FF_MCAST;
  if (replica) {
    e->if8_flags |= I802FF_REPLICATED;
    *slot_wanted = 0;
  }
  if (!link_entry(l, e, wait)) {
    free(e, M_IFMADDR);
    return ENOMEM;
  }
  count(l, e, 1);
  if (marks & I802FF_DEVICE) l->i8l_device++;
  *changed = !covered(e);
  *entry = e;
  return 0;
}

int i802_filter_remove(void *list, uint16_t bits_in, const uint8_t *mac, int kinds, bool *changed, uint32_t *slot,
                       void **entry) {
  i802_filter_list *l = list_of(list);
  const unsigned bits = bits_in > kMaxBits ? kMaxBits : bits_in;
  const auto marks = static_cast<uint8_t>(kinds & I802FF_MARKS);
  *changed = false;
  *entry = nullptr;
  if (l->i8l_root == nullptr) panic("i802_filter_remove no root");
  const bool force = marks == I802FF_MARKS;
  // A forced removal carries the device mark with the others: it stops the
  // system only when the entry it removes is the last device address.
  if ((marks & I802FF_DEVICE) && !force && l->i8l_device == 1)
    panic("i802_filter_remove removing device address");
  i802_filter *e = find_exact(l, bits, mac);
  if (e == nullptr) return ENOENT;
  // The slot is told even while the entry stays: the engines count it.
  *slot = static_cast<uint32_t>(static_cast<int32_t>(e->if8_index));
  if (!force) {
    if (marks != 0) {
      if ((e->if8_flags & marks) != marks) return ENOENT;
      e->if8_flags = static_cast<uint8_t>(e->if8_flags & ~marks);
      if (marks & I802FF_DEVICE) l->i8l_device--;
    } else if (e->if8_refs != 0) {
      e->if8_refs--;
    }
    if (e->if8_refs != 0 || (e->if8_flags & I802FF_MARKS) != 0) return 0;
    if (backup_engine() && !(e->if8_flags & I802FF_REPLICATED)) return 0;
  }
  if (e->if8_flags & I802FF_BCAST) panic("i802_filter_remove removing broadcast");
  if (force && (e->if8_flags & I802FF_DEVICE)) {
    if (l->i8l_device == 1) panic("i802_filter_remove removing device address");
    l->i8l_device--;
  }
  *entry = e->if8_state;
  count(l, e, -1);
  *changed = !covered(e);
  unlink_entry(l, e);
  free(e, M_IFMADDR);
  return 0;
}

void i802_filter_free(void *list) {
  i802_filter_list *l = list_of(list);
  i802_fnode *root = l->i8l_root;
  if (root == nullptr) return;
  // Every entry goes but the broadcast entry and the last device address.
  for (;;) {
    struct pick {
      i802_filter_list *l;
      i802_filter *victim;
    } p = {l, nullptr};
    (void)walk(l->i8l_root, [](void *arg, i802_filter *e) {
      auto *p = static_cast<pick *>(arg);
      if (e->if8_flags & I802FF_BCAST) return 0;
      if ((e->if8_flags & I802FF_DEVICE) && p->l->i8l_device == 1) return 0;
      p->victim = e;
      return 1;
    }, &p);
    if (p.victim == nullptr) break;
    if (p.victim->if8_flags & I802FF_DEVICE) l->i8l_device--;
    count(l, p.victim, -1);
    unlink_entry(l, p.victim);
    free(p.victim, M_IFMADDR);
  }
  root = l->i8l_root;
  if (root == nullptr || root->in_child[0] == nullptr || root->in_child[1] == nullptr || root->in_own != nullptr)
    panic("i802_filter_free no root!");
  if (!child_is_entry(root, 0) || !child_is_entry(root, 1)) panic("i802_filter_free botch");
  free(root->in_child[0], M_IFMADDR);
  free(root->in_child[1], M_IFMADDR);
  free(root, M_IFMADDR);
  *l = {};
}

void i802_filter_copy(void *list, struct i802_filter *entry, struct i802_filter *dst) {
  *dst = *entry;
  dst->if8_state = nullptr;
  if (entry->if8_state != nullptr && list_of(list)->i8l_subs_update != nullptr)
    list_of(list)->i8l_subs_update(entry, dst);
}

struct i802_filter *i802_filter_lookup(void *list, uint16_t bits, const uint8_t *mac) {
  const i802_filter_list *l = list_of(list);
  return l == nullptr ? nullptr : find_exact(l, bits > kMaxBits ? kMaxBits : bits, mac);
}

int i802_filter_walk(void *list, int (*fn)(void *arg, struct i802_filter *entry), void *arg) {
  return list == nullptr ? 0 : walk(list_of(list)->i8l_root, fn, arg);
}

uint32_t i802_filter_entries(void *list) {
  uint32_t n = 0;
  (void)i802_filter_walk(list, [](void *arg, i802_filter *) {
    ++*static_cast<uint32_t *>(arg);
    return 0;
  }, &n);
  return n;
}

// ---- MAC filter objects of units ----

void *i802_mac_filter_alloc(void) { return malloc(sizeof(i802_filter_list), M_IFLOGICAL, M_WAITOK | M_ZERO); }

void i802_mac_filter_free(void *filter) {
  if (filter == nullptr) return;
  i802_filter_free(filter);
  free(filter, M_IFLOGICAL);
}

int i802_mac_filter_walk(void *filter, int (*fn)(void *arg, const uint8_t *addr, int16_t *index), void *arg) {
  struct call {
    int (*fn)(void *, const uint8_t *, int16_t *);
    void *arg;
  } c = {fn, arg};
  return i802_filter_walk(filter, [](void *a, i802_filter *e) {
    auto *c = static_cast<call *>(a);
    return c->fn(c->arg, e->if8_addr, &e->if8_index);
  }, &c);
}

}  // extern "C"

int ifl_802_filter_update(ifd_t *ifd, ifl_t *ifl, int op, uint16_t bits, const uint8_t *mac, const char *who) {
  if (ifd == nullptr || ifl == nullptr) return 0;
  // Units that keep a list of their own, IRB units and Ethernet devices,
  // whose list follows their record, have one.
  constexpr uint16_t kPortIrb = 80;
  if (!(ifd->ifd_kflags & (IFDK_OWN_802 | IFDK_DEV_802)) && ifd->ifd_porttype != kPortIrb) return 0;
  void *list = ifd_i802_filter_list(ifd, ifl);
  if (list == nullptr) return 0;
  bool changed = false;
  uint32_t index = 0;
  void *entry = nullptr;
  int err = op == 1 ? i802_filter_add(list, bits, mac, 0, 1, &changed, &entry, nullptr)
                    : i802_filter_remove(list, bits, mac, 0, &changed, &index, &entry);
  if (err != 0 || !changed || ifd->ifd_ops.mfilter == nullptr) return err;
  struct ifd_mfilter_req req = {op, bits, {}, index, ifl, 0};
  memcpy(req.ifmf_addr, mac, 6);
  err = ifd->ifd_ops.mfilter(ifd, &req);
  if (err == 0 || op != 1) return err;
  if (who != nullptr) {
    // %6D is the kernel's hex dump, unknown to the compiler's format check.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
    kern_log(LOG_ERR, "%s: %s ifd_mfilter failed for mac %6D error (%d)\n", who, ifd->ifd_name, mac, ":", err);
#pragma GCC diagnostic pop
  }
  (void)i802_filter_remove(list, bits, mac, 0, &changed, &index, &entry);
  return err;
}
