// interim: the link layers' aggregate name tree is not built; a fixed table
// of bundle nodes by name stands in, with room for the bundles and links
// the kernel's daemons configure on one routing engine. Peer masks are
// kept but no peer sets them.
// The names of bundles and the member links waiting for or joined to them.

#include "net/if_agg_tree.h"

#include "net/if_var.h"
#include "sys/libkern.h"

namespace {

constexpr int kNodes = 128;
constexpr uint8_t kMemberFamilies[] = {45, 46, 52, 59};
agg_bnode nodes[kNodes];

bool same(const agg_bnode &n, const char *name, unsigned len) {
  return n.name[0] != '\0' && strlen(n.name) == len && memcmp(n.name, name, len) == 0;
}

agg_bnode *find(const char *name, unsigned len) {
  for (agg_bnode &n : nodes)
    if (same(n, name, len)) return &n;
  return nullptr;
}

agg_bnode *create(const char *name, unsigned len) {
  if (agg_bnode *n = find(name, len)) return n;
  if (len == 0 || len >= sizeof nodes[0].name) return nullptr;
  for (agg_bnode &n : nodes)
    if (n.name[0] == '\0') {
      memcpy(n.name, name, len);
      n.name[len] = '\0';
      return &n;
    }
  return nullptr;
}

}  // namespace

extern "C" {

struct agg_bnode *agg_get_bnode_from_name(const char *name) {
  return name != nullptr ? find(name, static_cast<unsigned>(strlen(name))) : nullptr;
}

int agg_ptree_create_bnode(const char *name) {
  return name != nullptr && create(name, static_cast<unsigned>(strlen(name))) != nullptr ? 1 : 0;
}

int agg_ptree_handle_link(const char *name, unsigned len, struct ifl *member, int op) {
  if (op == 3) {
    // The link's family goes: its entry under the bundle's name goes too.
    agg_bnode *n = find(name, len);
    if (n == nullptr) return 0;
    for (agg_bnode_link &l : n->links)
      if (l.ifl == member) l = {};
    return 1;
  }
  if (op != 1 || member == nullptr) return 0;
  agg_bnode *n = create(name, len);
  if (n == nullptr) return 0;
  // A link names one bundle: an entry under another name goes.
  for (agg_bnode &o : nodes)
    if (&o != n)
      for (agg_bnode_link &l : o.links)
        if (l.ifl == member) l = {};
  for (agg_bnode_link &l : n->links)
    if (l.ifl == member) return 1;
  for (agg_bnode_link &l : n->links)
    if (l.ifl == nullptr) {
      l = {member, 0, 0};
      return 1;
    }
  return 0;
}

void agg_ptree_mark_link_bundled(struct ifl *member, const char *name, unsigned len, int flag) {
  agg_bnode *n = find(name, len);
  if (n == nullptr) return;
  for (agg_bnode_link &l : n->links)
    if (l.ifl == member) l.linked = flag != 0 ? 1 : 0;
}

const char *agg_get_bundle_name(struct ifl *member, unsigned *len) {
  iff_t *f = member != nullptr ? member->ifl_iffs : nullptr;
  if (f == nullptr) return nullptr;
  for (uint8_t af : kMemberFamilies)
    if (f->iff_af == af) {
      *len = f->iff_agg.name_len < AGG_BUNDLE_NAMELEN ? f->iff_agg.name_len : AGG_BUNDLE_NAMELEN;
      return f->iff_agg.name;
    }
  return nullptr;
}

// The tree forgets a member unit that goes (its family's delete), and
// the suites start from an empty tree.
void agg_ptree_forget_link(struct ifl *member) {
  for (agg_bnode &n : nodes)
    for (agg_bnode_link &l : n.links)
      if (l.ifl == member) l = {};
}
void agg_ptree_interim_reset(void) {
  for (agg_bnode &n : nodes) n = {};
}

}  // extern "C"
