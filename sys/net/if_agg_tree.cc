// The bundle tree of the aggregate link families: a PATRICIA tree of
// bundle nodes keyed by the bundle's name, each with the member links
// that name the bundle in the first agg_max_links of its slots. The
// forwarding-engine aggregate code keeps the peers' join state in the
// nodes and slots.

#include "net/if_agg_tree.h"

#include "net/if_agg_var.h"
#include "net/if_var.h"
#include "netpfe/if_pfe_agg.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/systm.h"

namespace {

// The family codes whose records carry a bundle name, as agg_get_bundle_name tests them.
constexpr uint8_t kMemberFamilies[] = {45, 46, 52, 59};
constexpr int kOpAdd = 1, kOpDelete = 3;

struct patroot agg_ptree_root;
bool agg_ptree_initialized;

// The key length of a name: a name shorter than the key carries its NUL.
uint16_t key_length(size_t len) {
  // Counting the NUL keeps one key from being the prefix of another: "ae0.1" gets length 6 and
  // differs from "ae0.10" at its sixth byte. A 13-character name fills the key and goes without.
  return static_cast<uint16_t>(len < AGG_PTREE_KEYLEN ? len + 1 : len);
}

// A name the tree can key on: 1 to 13 characters.
bool usable(const char *name, size_t *len) {
  if (name == nullptr) return false;
  *len = strnlen(name, AGG_PTREE_KEYLEN + 1);
  // The scan reads up to 14 bytes, so a 14-character name is seen as too long and refused, not cut
  // to a 13-byte key.
  return *len != 0 && *len <= AGG_PTREE_KEYLEN;
}

// Bounds adding only. Delete, mark and adjust walk the whole array, so they also reach entries
// beyond a lower agg_max_links.
int slots() { return agg_max_links < AGG_MAX_SLOTS ? agg_max_links : AGG_MAX_SLOTS; }

// Valid because the patnode is the first member of agg_bnode.
agg_bnode *node_of(struct patnode *n) { return reinterpret_cast<agg_bnode *>(n); }

agg_bnode *lookup(const char *name) {
  size_t len = 0;
  if (!usable(name, &len) || !agg_ptree_initialized) return nullptr;
  char key[AGG_PTREE_KEYLEN + 1] = {};
  memcpy(key, name, len);
  struct patnode *n = patricia_get(&agg_ptree_root, key_length(len), key);
  return n != nullptr ? node_of(n) : nullptr;
}

// The name of `len` bytes (not always terminated) as a string.
struct name_buf {
  char text[AGG_PTREE_KEYLEN + 2] = {};
  name_buf(const char *name, unsigned len) {
    if (name == nullptr) return;
    // Keeps up to 14 bytes, one more than a key holds, so an overlong name still fails usable()
    // and cannot match another bundle's 13-character name.
    const unsigned n = len < sizeof text - 1 ? len : static_cast<unsigned>(sizeof text - 1);
    memcpy(text, name, n);
  }
};

}  // namespace

static_assert(offsetof(struct agg_bnode, name) == sizeof(struct patnode), "the key follows the node header");

extern "C" {

void agg_ptree_init_root(void) {
  // A second initialization would empty the root and lose the nodes already in it.
  if (agg_ptree_initialized) return;
  patricia_root_init(&agg_ptree_root, 0, AGG_PTREE_KEYLEN, 0);
  agg_ptree_initialized = true;
}

struct agg_bnode *agg_get_bnode_from_name(const char *name) { return lookup(name); }

int agg_ptree_bundle(const char *name, int op) {
  if (name == nullptr) return 0;
  if (op == kOpAdd) {
    if (lookup(name) != nullptr) return 1;
    size_t len = 0;
    if (!usable(name, &len)) return 0;
    agg_ptree_init_root();
    // The zeroed memory supplies the name's NUL and the empty link slots.
    auto *n = static_cast<agg_bnode *>(malloc(sizeof(agg_bnode), M_IFFAMILY, M_NOWAIT | M_ZERO));
    if (n == nullptr) return 0;
    memcpy(n->name, name, len);
    patricia_node_init_length(&n->node, key_length(len));
    if (!patricia_add(&agg_ptree_root, &n->node)) panic("Insert agg_new_bnode failed");
    return 1;
  }
  if (op == kOpDelete) {
    agg_bnode *n = lookup(name);
    // Deleting an absent bundle counts as success, as does adding one that exists.
    if (n == nullptr) return 1;
    if (!patricia_delete(&agg_ptree_root, &n->node)) panic("agg_ptree_bundle");
    free(n, M_IFFAMILY);
    return 1;
  }
  panic("agg_ptree_bundle");
}

int agg_ptree_link(const char *name, struct ifl *member, int op) {
  agg_bnode *n = lookup(name);
  if (n == nullptr) return 0;
  if (op == kOpAdd) {
    // All slots are searched for the member before a free one is taken. With slot 0 free and the
    // member in slot 1, a single pass would enter it twice.
    for (int i = 0; i < slots(); i++)
      if (n->links[i].ifl == member) return 1;
    for (int i = 0; i < slots(); i++)
      if (n->links[i].ifl == nullptr) {
        n->links[i] = {member, 0, 0};
        return 1;
      }
    return 0;
  }
  if (op == kOpDelete) {
    // The node stays in the tree even when its last link goes.
    for (agg_bnode_link &l : n->links)
      if (l.ifl == member) l = {};
    return 1;
  }
  panic("agg_ptree_link");
}

int agg_ptree_create_bnode(const char *name) {
  agg_ptree_init_root();
  return agg_ptree_bundle(name, kOpAdd);
}

int agg_ptree_handle_link(const char *name, unsigned len, struct ifl *member, int op) {
  const name_buf b(name, len);
  if (op == kOpAdd) {
    agg_ptree_init_root();
    // The node must exist before the link can be entered; it remains if the link then finds no
    // free slot.
    if (int r = agg_ptree_bundle(b.text, kOpAdd); r != 1) return r;
    return agg_ptree_link(b.text, member, kOpAdd);
  }
  if (op == kOpDelete) return agg_ptree_link(b.text, member, kOpDelete);
  panic("agg_ptree_handle_link");
}

void agg_ptree_mark_link_bundled(struct ifl *member, const char *name, unsigned len, int flag) {
  const name_buf b(name, len);
  agg_bnode *n = lookup(b.text);
  if (n == nullptr) return;
  for (agg_bnode_link &l : n->links)
    if (l.ifl == member) l.linked = flag != 0 ? 1 : 0;
}

void agg_ptree_adjust_state(int slot) {
  // The masks have 64 bits, so a slot outside 0 to 63 has no bit to shift to.
  if (!agg_ptree_initialized || slot < 0 || slot >= 64) return;
  const uint64_t bit = 1ull << slot;
  for (struct patnode *p = patricia_find_next(&agg_ptree_root, nullptr); p != nullptr;
       p = patricia_find_next(&agg_ptree_root, p)) {
    agg_bnode *n = node_of(p);
    n->joined_mask &= ~bit;
    for (agg_bnode_link &l : n->links) l.peer_mask &= ~bit;
  }
}

const char *agg_get_bundle_name(struct ifl *member, unsigned *len) {
  iff_t *f = member != nullptr ? member->ifl_iffs : nullptr;
  if (f == nullptr) return nullptr;
  for (uint8_t af : kMemberFamilies)
    if (f->iff_af == af) {
      *len = f->iff_agg.name_len < AGG_BUNDLE_NAMELEN ? f->iff_agg.name_len : AGG_BUNDLE_NAMELEN;
      // The name has no NUL when it fills all 13 bytes, so callers must go by *len, which is set
      // only when a name is returned.
      return f->iff_agg.name;
    }
  return nullptr;
}

void agg_ptree_flush(void) {
  if (!agg_ptree_initialized) return;
  // Starts from the first node each time, since the one just freed cannot lead to the next.
  while (struct patnode *p = patricia_find_next(&agg_ptree_root, nullptr)) {
    if (!patricia_delete(&agg_ptree_root, p)) panic("agg_ptree_bundle");
    free(node_of(p), M_IFFAMILY);
  }
}

}  // extern "C"
