#pragma once
// The aggregate family of the link layers as the bundle core uses it: the
// name tree of bundles with the member links that name them (joined or
// waiting), and the bundle name a member unit's family holds.

#include "sys/cdefs.h"
#include "sys/types.h"

struct ifl;

// A bundle's node: one entry per member link that names it.
struct agg_bnode_link {
  struct ifl *ifl;
  uint8_t linked;      // 1 once joined
  uint64_t peer_mask;  // peers that took the join
};
struct agg_bnode {
  char name[16];  // device name, dot, unit
  struct agg_bnode_link links[16];
  uint64_t joined_mask;
};

__BEGIN_DECLS
struct agg_bnode *agg_get_bnode_from_name(const char *name);
// 1 when created (or present).
int agg_ptree_create_bnode(const char *name);
// 1 once the link is entered under the bundle's name (op 1), or once it
// is out of it (op 3, the node must exist).
int agg_ptree_handle_link(const char *name, unsigned len, struct ifl *member, int op);
void agg_ptree_mark_link_bundled(struct ifl *member, const char *name, unsigned len, int flag);
// The bundle name of the unit's aggregate-member family (45, 46, 52, 59), or NULL.
const char *agg_get_bundle_name(struct ifl *member, unsigned *len);
__END_DECLS

__BEGIN_DECLS
// interim: the tree's own removal of a member unit and its reset, until the
// link layer's tree replaces the stand-in.
void agg_ptree_forget_link(struct ifl *member);
void agg_ptree_interim_reset(void);
__END_DECLS
