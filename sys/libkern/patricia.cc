// Patricia trie: the ordered and by-name lookup structure of devices, units,
// table names and many other records. Every node is at once a leaf (its own
// key) and an internal node testing one key bit; a link to a node whose bit
// is not greater than the holder's points back up and ends a descent. The
// first node added keeps bit 0 and stays a pure leaf.
//
// Bits are named by codes that increase in key order: the byte index in the
// high byte and the complement of the bit's mask in the low byte.

#include "libkern/patricia.h"

#include <array>

#include "sys/libkern.h"
#include "sys/malloc.h"

namespace {

constexpr std::array<uint8_t, 256> make_hi_bit_table() {
  std::array<uint8_t, 256> t{};
  for (int v = 1; v < 256; v++) {
    uint8_t m = 0x80;
    while ((v & m) == 0) m >>= 1;
    t[v] = m;
  }
  return t;
}

// Highest set bit of each byte value as a mask (0 for 0).
constexpr std::array<uint8_t, 256> bit_hi_bit_table = make_hi_bit_table();
// Prefix length within a byte to the code of the first bit past it.
constexpr uint8_t patricia_bit_masks[8] = {0x7f, 0xbf, 0xdf, 0xef, 0xf7, 0xfb, 0xfd, 0xfe};

int length_code(unsigned bytes) { return bytes == 0 ? 0 : static_cast<int>((bytes - 1) << 8 | 0xff); }

unsigned code_bytes(int code) { return code == 0 ? 0 : (static_cast<unsigned>(code) >> 8) + 1; }

// Bit code of the first bit past a prefix of n bits (-1 for none).
int prefix_code(unsigned n) {
  if (n & 7) return static_cast<int>((n >> 3) << 8 | patricia_bit_masks[n & 7]);
  return static_cast<int>((n >> 3) * 256) - 1;
}

bool bit_set(const uint8_t *key, int code) {
  return (key[code >> 8] & ~code & 0xff) != 0;
}

const uint8_t *key_of(const patroot *r, const patnode *n) {
  const uint8_t *p = n->pn_key;
  if (r->pr_keyptr) {
    const uint8_t *k;
    memcpy(&k, p, sizeof k);
    return k + r->pr_keyoff;
  }
  return p + r->pr_keyoff;
}

int node_length(const patroot *r, const patnode *n) {
  return n->pn_length != 0 ? n->pn_length : length_code(r->pr_keybytes);
}

// Code of the first bit where a and b differ within `bytes`, or -1.
int first_difference(const uint8_t *a, const uint8_t *b, unsigned bytes) {
  for (unsigned i = 0; i < bytes; i++)
    if (a[i] != b[i]) return static_cast<int>(i << 8 | (bit_hi_bit_table[a[i] ^ b[i]] ^ 0xff));
  return -1;
}

patnode **link_for(patnode *x, const uint8_t *key, int len) {
  return x->pn_bit < len && bit_set(key, x->pn_bit) ? &x->pn_right : &x->pn_left;
}

struct descent {
  patnode *leaf = nullptr;
  patnode *last_left = nullptr;   // last node where the descent went left
  patnode *last_right = nullptr;  // last node where it went right
};

// Follows the key's bits below len down to the leaf where the descent ends.
descent descend(const patroot *r, const uint8_t *key, int len) {
  descent d;
  patnode *x = r->pr_top;
  if (x == nullptr || x->pn_bit == 0) {
    d.leaf = x;
    return d;
  }
  for (;;) {
    patnode **l = link_for(x, key, len);
    (l == &x->pn_right ? d.last_right : d.last_left) = x;
    patnode *next = *l;
    if (next->pn_bit <= x->pn_bit) {
      d.leaf = next;
      return d;
    }
    x = next;
  }
}

// Leftmost (rightmost) node of the subtree that x heads, x being reached by
// a link from a node testing parent_bit (0 from the root).
patnode *edge_below(int parent_bit, patnode *x, bool right) {
  if (x->pn_bit <= parent_bit) return x;
  for (;;) {
    patnode *next = right ? x->pn_right : x->pn_left;
    if (next->pn_bit <= x->pn_bit) return next;
    x = next;
  }
}

patnode *tree_edge(const patroot *r, bool right) {
  return r->pr_top == nullptr ? nullptr : edge_below(0, r->pr_top, right);
}

// Walk from the top along the key while the next node tests a bit below
// `bit`: the link where a node testing `bit` would go, and the last node
// on the way where the walk went left.
struct branch {
  patnode **link;
  patnode *subtree;
  int parent_bit;
  patnode *last_left;
};

branch branch_at(patroot *r, const uint8_t *key, int len, int bit) {
  branch b{&r->pr_top, r->pr_top, 0, nullptr};
  while (b.subtree->pn_bit > b.parent_bit && b.subtree->pn_bit < bit) {
    patnode *x = b.subtree;
    b.parent_bit = x->pn_bit;
    b.link = link_for(x, key, len);
    if (b.link == &x->pn_left) b.last_left = x;
    b.subtree = *b.link;
  }
  return b;
}

// The node after everything below the last left turn: the leftmost node of
// its right subtree.
patnode *successor_of(patnode *last_left) {
  if (last_left == nullptr) return nullptr;
  return edge_below(last_left->pn_bit, last_left->pn_right, false);
}

patnode *predecessor_of(patnode *last_right) {
  if (last_right == nullptr) return nullptr;
  return edge_below(last_right->pn_bit, last_right->pn_left, true);
}

}  // namespace

extern "C" {

struct patroot *patricia_root_init(struct patroot *root, int keyptr, uint16_t keybytes,
                                   uint8_t keyoff) {
  if (keybytes > PATRICIA_MAXKEY) return nullptr;
  if (root == nullptr) {
    root = static_cast<patroot *>(malloc(sizeof(patroot), M_TEMP, M_NOWAIT | M_ZERO));
    if (root == nullptr) return nullptr;
  }
  root->pr_top = nullptr;
  root->pr_keybytes = keybytes;
  root->pr_keyoff = keyoff;
  root->pr_keyptr = keyptr ? 1 : 0;
  return root;
}

void patricia_root_delete(struct patroot *root) {
  if (root != nullptr) free(root, M_TEMP);
}

void patricia_node_init_length(struct patnode *node, uint16_t keybytes) {
  if (keybytes > PATRICIA_MAXKEY) keybytes = PATRICIA_MAXKEY;
  node->pn_length = static_cast<uint16_t>(length_code(keybytes));
  node->pn_bit = 0;
  node->pn_left = node->pn_right = nullptr;
}

bool patricia_node_in_tree(const struct patnode *node) {
  return node->pn_bit != 0 || node->pn_left != nullptr || node->pn_right != nullptr;
}

bool patricia_add(struct patroot *root, struct patnode *node) {
  if (node->pn_length == 0) node->pn_length = static_cast<uint16_t>(length_code(root->pr_keybytes));
  if (root->pr_top == nullptr) {
    node->pn_bit = 0;
    node->pn_left = node->pn_right = node;
    root->pr_top = node;
    return true;
  }
  const uint8_t *key = key_of(root, node);
  int len = node->pn_length;
  patnode *leaf = descend(root, key, len).leaf;
  unsigned shorter = code_bytes(len);
  if (code_bytes(leaf->pn_length) < shorter) shorter = code_bytes(leaf->pn_length);
  int bit = first_difference(key, key_of(root, leaf), shorter);
  if (bit < 0) return false;  // equal, or one is a prefix of the other
  branch b = branch_at(root, key, len, bit);
  node->pn_bit = static_cast<uint16_t>(bit);
  if (bit_set(key, bit)) {
    node->pn_right = node;
    node->pn_left = b.subtree;
  } else {
    node->pn_left = node;
    node->pn_right = b.subtree;
  }
  *b.link = node;
  return true;
}

bool patricia_delete(struct patroot *root, struct patnode *node) {
  patnode *x = root->pr_top;
  if (x == nullptr) return false;
  if (x->pn_bit == 0) {
    if (x != node) return false;
    root->pr_top = nullptr;
  } else {
    const uint8_t *key = key_of(root, node);
    int len = node_length(root, node);
    patnode **link = &root->pr_top;       // leads to x
    patnode **node_link = x == node ? link : nullptr;  // leads to node as internal node
    patnode **leaf_link;
    for (;;) {
      leaf_link = link_for(x, key, len);
      patnode *next = *leaf_link;
      if (next->pn_bit <= x->pn_bit) break;
      link = leaf_link;
      x = next;
      if (x == node) node_link = link;
    }
    if (*leaf_link != node) return false;
    // x, the parent of the leaf position, leaves its internal place.
    patnode *parent = x;
    *link = leaf_link == &parent->pn_left ? parent->pn_right : parent->pn_left;
    if (parent != node) {
      if (node_link != nullptr) {
        parent->pn_bit = node->pn_bit;
        parent->pn_left = node->pn_left;
        parent->pn_right = node->pn_right;
        *node_link = parent;
      } else {
        // The node was the pure leaf: the parent becomes it.
        parent->pn_bit = 0;
        parent->pn_left = parent->pn_right = parent;
      }
    }
  }
  node->pn_bit = 0;
  node->pn_left = node->pn_right = nullptr;
  return true;
}

struct patnode *patricia_get(struct patroot *root, uint16_t keybytes, const void *key) {
  if (keybytes == 0) keybytes = root->pr_keybytes;
  int len = length_code(keybytes);
  auto *k = static_cast<const uint8_t *>(key);
  patnode *leaf = descend(root, k, len).leaf;
  if (leaf == nullptr || node_length(root, leaf) != len) return nullptr;
  return memcmp(key_of(root, leaf), k, keybytes) == 0 ? leaf : nullptr;
}

struct patnode *patricia_getnext(struct patroot *root, uint16_t keybytes, const void *key,
                                 bool inclusive) {
  if (keybytes == 0) keybytes = root->pr_keybytes;
  int len = length_code(keybytes);
  auto *k = static_cast<const uint8_t *>(key);
  patnode *leaf = descend(root, k, len).leaf;
  if (leaf == nullptr) return nullptr;
  unsigned leaf_bytes = code_bytes(node_length(root, leaf));
  unsigned shorter = keybytes < leaf_bytes ? keybytes : leaf_bytes;
  int bit = first_difference(k, key_of(root, leaf), shorter);
  if (bit >= 0) {
    branch b = branch_at(root, k, len, bit);
    if (!bit_set(k, bit)) return edge_below(b.parent_bit, b.subtree, false);
    return successor_of(b.last_left);
  }
  if (keybytes < leaf_bytes || (keybytes == leaf_bytes && inclusive)) return leaf;
  return patricia_find_next(root, leaf);
}

struct patnode *patricia_find_next(struct patroot *root, struct patnode *node) {
  if (node == nullptr) return tree_edge(root, false);
  if (root->pr_top == nullptr) return nullptr;
  return successor_of(descend(root, key_of(root, node), node_length(root, node)).last_left);
}

struct patnode *patricia_find_prev(struct patroot *root, struct patnode *node) {
  if (node == nullptr) return tree_edge(root, true);
  if (root->pr_top == nullptr) return nullptr;
  return predecessor_of(descend(root, key_of(root, node), node_length(root, node)).last_right);
}

struct patnode *patricia_subtree_match(struct patroot *root, uint16_t prefixbits,
                                       const void *prefix) {
  auto *p = static_cast<const uint8_t *>(prefix);
  int code = prefix_code(prefixbits);
  patnode *leaf = descend(root, p, code).leaf;
  if (leaf == nullptr || node_length(root, leaf) < code) return nullptr;
  const uint8_t *k = key_of(root, leaf);
  unsigned whole = prefixbits >> 3;
  if (memcmp(k, p, whole) != 0) return nullptr;
  if (prefixbits & 7) {
    uint8_t mask = static_cast<uint8_t>(0xff00 >> (prefixbits & 7));
    if ((k[whole] ^ p[whole]) & mask) return nullptr;
  }
  return leaf;
}

struct patnode *patricia_subtree_next(struct patroot *root, struct patnode *node,
                                      uint16_t prefixbits) {
  patnode *next = patricia_find_next(root, node);
  if (next == nullptr) return nullptr;
  int code = prefix_code(prefixbits);
  int a = node_length(root, node), b = node_length(root, next);
  if (b < code) return nullptr;
  unsigned shorter = code_bytes(a < b ? a : b);
  int bit = first_difference(key_of(root, node), key_of(root, next), shorter);
  return bit < 0 || bit >= code ? next : nullptr;
}

struct patnode *patricia_name_match(struct patroot *root, uint16_t namelen, const char *name) {
  auto *n = reinterpret_cast<const uint8_t *>(name);
  unsigned len = namelen;
  if (len > 0 && n[len - 1] == '\0') len--;
  if (len == 0 || root->pr_top == nullptr) return nullptr;
  if (len > PATRICIA_MAXKEY) len = PATRICIA_MAXKEY;
  for (;;) {
    descent d = descend(root, n, length_code(len));
    const uint8_t *k = key_of(root, d.leaf);
    unsigned stored = code_bytes(node_length(root, d.leaf));
    if (stored > 0 && k[stored - 1] == '\0') stored--;
    if (stored <= len && memcmp(k, n, stored) == 0) return d.leaf;
    if (d.last_right == nullptr || len <= 1) return nullptr;
    len--;
  }
}

}  // extern "C"
