#pragma once
// Patricia trie over byte-string keys: intrusive (callers embed a patnode in
// their record) and allocation-free. The key lies right after the node
// header, at the root's key offset, or the word there points to it.

#include "sys/types.h"

#define PATRICIA_MAXKEY 256  // bytes

struct patnode {
  uint16_t pn_length;  // key length code: (bytes - 1) << 8 | 0xff, 0 for none
  uint16_t pn_bit;     // bit this node tests as an internal node
  struct patnode *pn_left;
  struct patnode *pn_right;
  // The key (inline) or a word pointing to it (pr_keyptr) follows here.
  alignas(void *) uint8_t pn_key[0];
};

struct patroot {
  struct patnode *pr_top;
  uint16_t pr_keybytes;  // default key length in bytes
  uint8_t pr_keyoff;     // offset of the key from the end of the node header
  uint8_t pr_keyptr;     // the node holds a pointer to its key
};
static_assert(sizeof(struct patroot) == 2 * sizeof(void *));

__BEGIN_DECLS
struct patroot *patricia_root_init(struct patroot *root, int keyptr, uint16_t keybytes,
                                   uint8_t keyoff);
void patricia_root_delete(struct patroot *root);
void patricia_node_init_length(struct patnode *node, uint16_t keybytes);
bool patricia_node_in_tree(const struct patnode *node);
bool patricia_add(struct patroot *root, struct patnode *node);
bool patricia_delete(struct patroot *root, struct patnode *node);
struct patnode *patricia_get(struct patroot *root, uint16_t keybytes, const void *key);
struct patnode *patricia_getnext(struct patroot *root, uint16_t keybytes, const void *key,
                                 bool inclusive);
struct patnode *patricia_find_next(struct patroot *root, struct patnode *node);
struct patnode *patricia_find_prev(struct patroot *root, struct patnode *node);
struct patnode *patricia_subtree_match(struct patroot *root, uint16_t prefixbits,
                                       const void *prefix);
struct patnode *patricia_subtree_next(struct patroot *root, struct patnode *node,
                                      uint16_t prefixbits);
struct patnode *patricia_name_match(struct patroot *root, uint16_t namelen, const char *name);
__END_DECLS
