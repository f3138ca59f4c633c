#pragma once
// Prefix tree over bit-length prefixes, with several instances per prefix,
// for loadable modules. Intrusive: callers embed a radix_leaf in their
// records; only the internal branching nodes are allocated (M_RNODE).
// Callers serialise every call.

#include "sys/malloc.h"
#include "sys/types.h"

MALLOC_DECLARE(M_RNODE);

// rxn_flags
#define RXN_ATTACHED 0x01     // an attached chain ends here (prefix length rxn_bit)
#define RXN_LEFT_CHAIN 0x02   // rxn_left is a leaf chain
#define RXN_LEFT_ATTACH 0x04  // rxn_left is the attached chain: no left subtree
#define RXN_RIGHT_CHAIN 0x08  // rxn_right is a leaf chain
#define RXN_RIGHT_ATTACH 0x10 // rxn_right is the attached chain: no right subtree
#define RXN_ATTACH_SLOT 0x20  // the node has room for an attached chain
// The bits from RXN_PLACE_SHIFT up hold the node's place in the node chunk
// it lies in, plus one; 0 for a node allocated on its own.
#define RXN_PLACE_SHIFT 6

struct radix_inode;
struct radix_chunk;

struct radix_leaf {
  uint16_t rl_len;       // prefix length in bits
  uint16_t rl_instance;  // the leaves of one prefix chain in increasing instance order
  struct radix_leaf *rl_next;
  struct radix_inode *rl_parent;  // node holding the chain, NULL for a lone top chain
  // The prefix bits (inline, at the root's key offset) or a word pointing to
  // them follow here.
  alignas(void *) uint8_t rl_key[0];
};

struct radix_inode {
  struct radix_inode *rxn_parent;
  void *rxn_left;   // node, or leaf chain per rxn_flags; key bit 0
  void *rxn_right;  // key bit 1
  uint16_t rxn_bit;  // the bit tested; attached prefixes have this length
  uint16_t rxn_flags;
  struct radix_leaf *rxn_attached;  // only in nodes with RXN_ATTACH_SLOT
};

struct radix_root {
  void *rx_top;  // leaf chain when rx_nodes is 0, else the top node; NULL when empty
  uint16_t rx_keyptr;
  uint16_t rx_keyoff;
  uint32_t rx_leaves;
  uint32_t rx_nodes;
  uint32_t rx_attached;
  struct radix_inode *rx_spare;
  struct radix_inode *rx_spare_attach;
  // Chunk that takes new nodes when the chunks of their neighbours are full.
  struct radix_chunk *rx_chunk;
  uint32_t rx_laid_out;  // nodes when the tree was last copied into place
};

__BEGIN_DECLS
struct radix_root *radix_init_root(struct radix_root *root, int keyptr, uint16_t keyoff);
int radix_mem_alloc(struct radix_root *root, int flags);
void radix_mem_free(struct radix_root *root);
// For roots allocated by radix_init_root; panics when leaves remain.
void radix_delete_root(struct radix_root *root);
void radix_node_init(struct radix_leaf *leaf, uint16_t len, uint16_t instance);
int radix_add(struct radix_root *root, struct radix_leaf *leaf);
void radix_delete(struct radix_root *root, struct radix_leaf *leaf);
struct radix_leaf *radix_get(struct radix_root *root, uint16_t len, const void *key);
struct radix_leaf *radix_get_instance(struct radix_root *root, uint16_t len, const void *key,
                                      uint16_t instance);
struct radix_leaf *radix_lookup(struct radix_root *root, const void *key);
struct radix_leaf *radix_match(struct radix_root *root, uint16_t len, const void *key);
struct radix_leaf *radix_match_instance(struct radix_root *root, uint16_t len, const void *key,
                                        uint16_t instance);
struct radix_leaf *radix_find_parent(struct radix_root *root, struct radix_leaf *leaf);
struct radix_leaf *radix_find_parent_instance(struct radix_root *root, struct radix_leaf *leaf,
                                              uint16_t instance);
struct radix_leaf *radix_find_next(struct radix_root *root, struct radix_leaf *leaf);
struct radix_leaf *radix_find_prev(struct radix_root *root, struct radix_leaf *leaf);
struct radix_leaf *radix_find_next_instance(struct radix_root *root, struct radix_leaf *leaf);
struct radix_leaf *radix_find_prev_instance(struct radix_root *root, struct radix_leaf *leaf);
struct radix_leaf *radix_getnext(struct radix_root *root, uint16_t len, const void *key);
struct radix_leaf *radix_getnext_instance(struct radix_root *root, uint16_t len, const void *key,
                                          uint16_t instance);
struct radix_leaf *radix_subtree_match(struct radix_root *root, uint16_t len, const void *key);
struct radix_leaf *radix_subtree_first(struct radix_root *root, struct radix_leaf *leaf);
struct radix_leaf *radix_subtree_next(struct radix_root *root, struct radix_leaf *leaf,
                                      uint16_t len);
struct radix_leaf *radix_subtree_prune(struct radix_root *root, struct radix_leaf *leaf,
                                       uint16_t len);
__END_DECLS
