#pragma once
// The aggregate family of the link layers as the bundle core uses it: the
// name tree of bundles with the member links that name them (joined or
// waiting), and the bundle name a member unit's family holds.

#include "libkern/patricia.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct ifl;

// A bundle's node, keyed by its name: one slot per member link that names
// it, each with the object the link was bundled with and a state word
// (the forwarding-engine peers that took the link's join).
struct agg_bnode_link {
  struct ifl *ifl;
  uint8_t linked;      // the object: 1 once joined
  uint64_t peer_mask;  // state word
};
struct agg_bnode {
  struct patnode node;
  char name[16];        // the key: device name, dot, unit; with its NUL below 13 characters
  uint64_t joined_mask;  // state word: the peers the bundle joined
  struct agg_bnode_link links[16];
};

// Bytes of a bundle name the tree keys on.
#define AGG_PTREE_KEYLEN 13

__BEGIN_DECLS
void agg_ptree_init_root(void);
struct agg_bnode *agg_get_bnode_from_name(const char *name);
// Results 1 success, 0 failure.
int agg_ptree_bundle(const char *name, int op);
int agg_ptree_link(const char *name, struct ifl *member, int op);
int agg_ptree_create_bnode(const char *name);
// Op 1 enters the link under the bundle's name (created when missing), op 3
// takes it out; the name is `len` bytes.
int agg_ptree_handle_link(const char *name, unsigned len, struct ifl *member, int op);
void agg_ptree_mark_link_bundled(struct ifl *member, const char *name, unsigned len, int flag);
// Clears the state bit of peer slot `slot` in every node and link slot.
void agg_ptree_adjust_state(int slot);
// The bundle name of the unit's aggregate-member family (45, 46, 52, 59), or NULL.
const char *agg_get_bundle_name(struct ifl *member, unsigned *len);
// Removes and frees every node (the test suites start from an empty tree).
void agg_ptree_flush(void);
__END_DECLS
