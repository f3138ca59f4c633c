#pragma once
// Height-balanced search tree with nodes embedded in the caller's records.
// The tree is right-threaded (a node without a plus child links to its
// in-order successor) and rebalances top-down, so neither parent pointers
// nor a walk back up with rotations are needed. Exported for modules.

#include "sys/cdefs.h"
#include "sys/types.h"

// Balance signs, also used as directions (arithmetic modulo 4).
#define HBT_EQUAL 0u
#define HBT_PLUS 1u
#define HBT_MINUS 3u

struct hbt_node {
  uintptr_t minus_link;  // minus child; the two low bits hold the sign
  uintptr_t plus_link;   // plus child, or with bit 0 set a thread to the successor
};

// Node against node (insert, delete) and key against node (lookups).
typedef int (*hbt_compare_t)(const struct hbt_node *a, const struct hbt_node *b);
typedef int (*hbt_key_compare_t)(const void *key, const struct hbt_node *node);

__BEGIN_DECLS
int hbt_insert(struct hbt_node **root, struct hbt_node *node, hbt_compare_t compare);
void hbt_delete(struct hbt_node **root, struct hbt_node *node, hbt_compare_t compare);
struct hbt_node *hbt_lookup(struct hbt_node *root, const void *key, hbt_key_compare_t compare);
struct hbt_node *hbt_getnext(struct hbt_node *root, const void *key, hbt_key_compare_t compare);
struct hbt_node *hbt_getnext_or_equal(struct hbt_node *root, const void *key, hbt_key_compare_t compare);
struct hbt_node *hbt_iterate_next(struct hbt_node *root, struct hbt_node *node);
struct hbt_node *hbt_max_element(struct hbt_node *root);
int hbt_validate(struct hbt_node *node);
__END_DECLS

static inline unsigned hbt_sign(const struct hbt_node *n) { return n->minus_link & 3u; }
static inline unsigned hbt_sign_inv(unsigned s) { return (4u - s) & 3u; }
