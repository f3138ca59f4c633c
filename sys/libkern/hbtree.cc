// Height-balanced tree over nodes embedded in caller records. Insertion and
// deletion rotate on the way down wherever the coming height change could
// unbalance a node, so the way back up only moves balance signs; the path is
// kept in a fixed stack. Plus links of nodes without a plus child thread to
// the in-order successor, which makes iteration stackless.

#include "libkern/hbtree.h"
#include "sys/systm.h"

namespace {

// Maintains an AVL tree in which the low bits of each minus link say which side is taller.
// Insertion and deletion compare their way down, reshape nodes that could not take the change, and
// push the nodes they pass on a path. Once the node is linked or removed, the path is popped to
// adjust signs until some node absorbs the change. The path's first entry then names the root,
// which rotations may have replaced.
const char kFile[] = "../../../../src/sys/libkern/hbtree";

[[noreturn]] void hbt_fail(const char *what, int line) {
  panic("Assertion %s (file %s, line %d) failed!", what, kFile, line);
}

// Nodes must be aligned to at least 4 bytes: two low bits of minus_link hold the sign and bit 0 of
// plus_link marks a thread.
constexpr uintptr_t kSignMask = 3;
constexpr uintptr_t kThread = 1;
// A height-balanced tree needs over nine million nodes to be taller than 32 levels.
constexpr int kDepth = 32;

using node = hbt_node;

inline unsigned inv(unsigned d) { return hbt_sign_inv(d); }

inline void set_sign(node *n, unsigned s) { n->minus_link = (n->minus_link & ~kSignMask) | s; }

node *descendent(const node *n, unsigned dir) {
  if (dir == HBT_MINUS) return reinterpret_cast<node *>(n->minus_link & ~kSignMask);
  if (dir == HBT_PLUS) return (n->plus_link & kThread) ? nullptr : reinterpret_cast<node *>(n->plus_link);
  hbt_fail("FALSE", 74);
}

// The minus side keeps its sign bits. The plus side loses any thread, so a caller that stores a
// null child there must thread the node afresh.
void set_descendent(node *n, unsigned dir, node *c) {
  if (dir == HBT_MINUS) {
    n->minus_link = reinterpret_cast<uintptr_t>(c) | (n->minus_link & kSignMask);
  } else if (dir == HBT_PLUS) {
    n->plus_link = reinterpret_cast<uintptr_t>(c);
  } else {
    hbt_fail("FALSE", 101);
  }
}

inline void set_thread(node *n, node *succ) { n->plus_link = reinterpret_cast<uintptr_t>(succ) | kThread; }
inline bool has_plus_child(const node *n) { return n->plus_link != 0 && (n->plus_link & kThread) == 0; }

// The side of `parent` that holds `child`.
unsigned side_of(const node *parent, const node *child) {
  if (descendent(parent, HBT_MINUS) == child) return HBT_MINUS;
  if (descendent(parent, HBT_PLUS) == child) return HBT_PLUS;
  hbt_fail("hbt_descendent(node, HBT_PLUS) == desc", 185);
}

void replace_child(node *parent, node *old, node *n) {
  if (parent != nullptr) set_descendent(parent, side_of(parent, old), n);
}

// The path of an insertion or deletion: a nothing sentinel at the bottom,
// pushes move towards the start of the array.
struct path {
  node *slot[kDepth + 1] = {};
  int top = kDepth;  // index of the top entry (the sentinel when empty)

  void push(node *n) {
    if (top == 0) panic("hbtree: path deeper than %d", kDepth);
    slot[--top] = n;
  }
  node *pop() { return top == kDepth ? nullptr : slot[top++]; }
  node *peek() const { return slot[top]; }
  bool pushed() const { return top < kDepth; }
  // pop leaves the slots filled, so this still gives the root after unwinding. If nothing was ever
  // pushed it is null, which is how deleting the sole node empties the tree.
  node *first() const { return slot[kDepth - 1]; }
};

// Turns n down towards side a and lifts its other child q. The signs describe the tree before the
// coming height change, so q is left leaning to a.
void rotate_single(node *n, node *parent, unsigned a) {
  node *q = descendent(n, inv(a));
  node *b = descendent(q, a);
  set_descendent(n, inv(a), b);
  set_descendent(q, a, n);
  set_sign(n, inv(hbt_sign(q)));
  set_sign(q, a);
  // q had no minus child to hand over, so n's successor is now q itself.
  if (a == HBT_MINUS && !has_plus_child(n)) set_thread(n, q);
  replace_child(parent, n, q);
}

// Lifts the grandchild r above n and q and shares its children out between them; a node left
// without a plus child threads to r.
void rotate_double(node *n, node *parent, unsigned a) {
  node *q = descendent(n, inv(a));
  node *r = descendent(q, a);
  node *ra = descendent(r, a), *ri = descendent(r, inv(a));
  unsigned qsign = hbt_sign(q), rsign = hbt_sign(r);
  set_descendent(n, inv(a), ra);
  set_descendent(q, a, ri);
  set_descendent(r, a, n);
  set_descendent(r, inv(a), q);
  if (a == HBT_MINUS && !has_plus_child(n)) set_thread(n, r);
  if (a == HBT_PLUS && !has_plus_child(q)) set_thread(q, r);
  set_sign(n, descendent(n, a) != nullptr ? a : HBT_EQUAL);
  set_sign(r, qsign);
  // When q and r had the same sign, q's outer child is one level taller than what r gave it. The
  // null test covers a q that has become a leaf.
  set_sign(q, (qsign == rsign && descendent(q, inv(a)) != nullptr) ? inv(a) : HBT_EQUAL);
  replace_child(parent, n, r);
}

// State of a single insertion. During the descent the path's top is the parent of the node being
// looked at.
struct inserter {
  node *nn;
  hbt_compare_t compare;
  path p;
  node *succ = nullptr;  // last node at which the walk went minus

  static unsigned dir_of(int k) { return k < 0 ? HBT_MINUS : HBT_PLUS; }

  // Links the new node at x's side `dir`; the walk ends there.
  node *link_at(node *x, unsigned dir) {
    set_descendent(x, dir, nn);
    return nn;
  }

  // x leans dir and its dir child c is balanced; x's parent is the path top.
  // Returns nothing for an equal node, the new node once it is linked, or
  // the node at which the walk continues.
  node *balance(node *x, node *c, unsigned dir) {
    unsigned iv = inv(dir);
    int k = compare(nn, c);
    if (k == 0) return nullptr;
    node *parent = p.peek();
    if (dir_of(k) == dir) {
      // With x's light side 1 high and c 2 high, the turn leaves x even and c leaning to x. Growth
      // on c's other side then evens c out, and the subtree stays 3 high.
      rotate_single(x, parent, iv);
      p.push(c);
      if (dir == HBT_MINUS) succ = c;
      node *next = descendent(c, dir);
      return next != nullptr ? next : link_at(c, dir);
    }
    node *g = descendent(c, iv);
    if (g == nullptr) {
      link_at(c, iv);
      // The rotation has already restored the height, and the null entry stops signal_increase at
      // once. If x was the root, first() finds this entry and run() makes nn the root.
      p.push(nullptr);
      rotate_double(x, parent, iv);
      return nn;
    }
    // A leaning g, or a rotation below it, absorbs the growth, so x and c can stay as they are.
    if (hbt_sign(g) != HBT_EQUAL) {
      p.push(x);
      p.push(c);
      if (k < 0) succ = c;
      return g;
    }
    p.push(g);
    // Lifting an even g leaves x and c each leaning outward, so whichever takes nn on its inner
    // side can absorb the growth.
    rotate_double(x, parent, iv);
    int k2 = compare(nn, g);
    if (k2 == 0) return nullptr;
    node *w;
    unsigned wdir;
    if (dir_of(k2) == iv) {
      w = x;
      wdir = dir;
    } else {
      w = c;
      wdir = iv;
    }
    if (k2 < 0)
      succ = g;
    else
      succ = dir == HBT_MINUS ? x : c;
    p.push(w);
    node *next = descendent(w, wdir);
    return next != nullptr ? next : link_at(w, wdir);
  }

  // A sign plus the opposite side is HBT_EQUAL modulo 4: the node has evened out at its old height
  // and the climb ends. A node already leaning to the grown side means the descent missed a
  // rotation.
  void signal_increase() {
    node *d = nn;
    for (;;) {
      node *n = p.pop();
      if (n == nullptr) return;
      unsigned side = side_of(n, d);
      if (hbt_sign(n) == side) hbt_fail("sign != dir", 471);
      unsigned s = (hbt_sign(n) + side) & 3u;
      set_sign(n, s);
      if (s == HBT_EQUAL) return;
      d = n;
    }
  }

  int run(node **rootp) {
    node *root = *rootp;
    node *x = root;
    for (;;) {
      int k = compare(nn, x);
      if (k == 0) return equal(rootp);
      unsigned dir = dir_of(k);
      if (k < 0) succ = x;
      node *c = descendent(x, dir);
      if (c == nullptr) {
        link_at(x, dir);
        p.push(x);
        break;
      }
      // x is already taller on this side and an even c would pass growth up to it, so x is dealt
      // with first.
      if (hbt_sign(x) == dir && hbt_sign(c) == HBT_EQUAL) {
        node *r = balance(x, c, dir);
        if (r == nullptr) return equal(rootp);
        if (r == nn) break;
        x = r;
        continue;
      }
      p.push(x);
      x = c;
    }
    node *first = p.first();
    signal_increase();
    *rootp = first != nullptr ? first : nn;
    // A node lifted by a double rotation already has a plus child. The largest node gets 0.
    if (!has_plus_child(nn)) nn->plus_link = succ != nullptr ? reinterpret_cast<uintptr_t>(succ) | kThread : 0;
    return 1;
  }

  // Rotations made before the equal node was met leave a balanced tree, but perhaps a new top, so
  // the root is stored although nothing was inserted.
  int equal(node **rootp) {
    if (p.pushed()) *rootp = p.first();
    return 0;
  }
};

struct deleter {
  hbt_compare_t compare;
  path p;

  // x leans away from dir and its dir side is about to lose height; x's
  // parent is the path top.
  void balance(node *x, unsigned dir) {
    unsigned iv = inv(dir);
    for (;;) {
      node *s = descendent(x, iv);
      node *parent = p.peek();
      // With x's shrinking side 2 high and an even s 3 high, one turn leaves x even. When that
      // side drops to 1, x leans the other way and keeps its height.
      if (hbt_sign(s) != dir) {
        rotate_single(x, parent, dir);
        p.push(s);
        p.push(x);
        return;
      }
      node *g = descendent(s, dir);
      if (g == nullptr) hbt_fail("gchild", 1104);
      if (hbt_sign(g) != iv) {
        rotate_double(x, parent, dir);
        p.push(g);
        p.push(x);
        return;
      }
      // A double turn now would give x a subtree two levels lower than its other side, so s is
      // reshaped first and the loop looks at x's new child.
      rebalance_subtree(s, x, dir);
    }
  }

  // Reshapes the subtree under n (a child of top) so that the rotation of
  // top that follows sees the signs it expects.
  static void rebalance_subtree(node *n, node *top, unsigned t) {
    path q;
    q.push(top);
    node *c = descendent(n, t);
    // Follows the zigzag of grandchildren that lean back, each of which would cause that two-level
    // gap if lifted. The rotations then run from its lowest node up.
    for (;;) {
      node *cc = c != nullptr ? descendent(c, inv(t)) : nullptr;
      if (cc == nullptr || hbt_sign(cc) != t) break;
      q.push(n);
      n = c;
      c = cc;
      t = inv(t);
    }
    node *parent;
    do {
      unsigned u = inv(t);
      parent = q.pop();
      node *d = descendent(n, t);
      if (d != nullptr && hbt_sign(d) == u)
        rotate_double(n, parent, u);
      else
        rotate_single(n, parent, u);
      n = parent;
      t = u;
    } while (parent != top);
  }

  // The largest node under d's minus side threads to d, so it must be pointed at r, which takes
  // d's place.
  static void predecessor_update(node *d, node *r) {
    node *m = descendent(d, HBT_MINUS);
    if (m == nullptr) return;
    while (has_plus_child(m)) m = descendent(m, HBT_PLUS);
    set_thread(m, r);
  }

  static void node_replace(node *parent, node *d, node *sp, node *r, unsigned side) {
    replace_child(parent, d, r);
    // With r directly under d the edit goes into d's links, and the copy at the end carries it to
    // r.
    if (sp == r) sp = d;
    if (hbt_sign(r) != HBT_EQUAL) {
      // r has no child on the side the search followed, so a leaning r has a single leaf child,
      // which moves into its place.
      node *child = descendent(r, hbt_sign(r));
      set_descendent(sp, side, child);
      if (side == HBT_MINUS) set_thread(child, sp == d ? r : sp);
    } else {
      // r replaces the d it threads to; aiming the thread at r lets sp inherit the right
      // successor.
      if (r->plus_link == (reinterpret_cast<uintptr_t>(d) | kThread)) set_thread(r, r);
      if (side == HBT_PLUS)
        sp->plus_link = (r->plus_link & kThread) && r->plus_link != kThread ? r->plus_link : 0;
      else
        set_descendent(sp, HBT_MINUS, nullptr);
    }
    r->minus_link = d->minus_link;
    r->plus_link = d->plus_link;
  }

  // A node that leaned to the shrunken side evens out and is one level lower, so the climb goes
  // on. One that was even now leans the other way, keeps its height and ends it.
  void signal_decrease(unsigned side) {
    node *n = p.pop();
    if (n == nullptr) return;
    if (hbt_sign(n) == inv(side)) hbt_fail("sign != hbt_sign_inv(dir)", 495);
    unsigned s = (hbt_sign(n) - side) & 3u;
    set_sign(n, s);
    while (s == HBT_EQUAL) {
      node *up = p.pop();
      if (up == nullptr) return;
      side = side_of(up, n);
      if (hbt_sign(up) == inv(side)) hbt_fail("sign != invdir", 513);
      s = (hbt_sign(up) - side) & 3u;
      set_sign(up, s);
      n = up;
    }
  }

  // d must be in the tree and no other node may compare equal to it; a breach panics.
  void run(node **rootp, node *d) {
    node *x = *rootp;
    while (x != d) {
      if (x == nullptr) hbt_fail("desc", 1233);
      int k = compare(d, x);
      if (k == 0) hbt_fail("res", 1224);
      unsigned dir = k < 0 ? HBT_MINUS : HBT_PLUS;
      node *c = descendent(x, dir);
      if (c == nullptr) hbt_fail("desc", 1233);
      // c can lose height only if it leans or is a childless d; an even c with children keeps its
      // height.
      bool leaf_d = c == d && descendent(d, HBT_MINUS) == nullptr && !has_plus_child(d);
      if (hbt_sign(x) == inv(dir) && (hbt_sign(c) != HBT_EQUAL || leaf_d))
        balance(x, dir);
      else
        p.push(x);
      x = c;
    }
    node *parent = p.peek();
    if (descendent(d, HBT_MINUS) == nullptr && !has_plus_child(d)) {
      if (parent != nullptr) {
        // A plus leaf hands its thread to the parent, whose successor is now the leaf's.
        unsigned side = side_of(parent, d);
        if (side == HBT_PLUS)
          parent->plus_link = d->plus_link == 0 || d->plus_link == kThread ? 0 : d->plus_link;
        else
          set_descendent(parent, HBT_MINUS, nullptr);
        signal_decrease(side);
      }
    } else {
      // The replacement comes from the taller side, or the minus side when even, and is d's
      // neighbour in order.
      unsigned g = hbt_sign(d) == HBT_EQUAL ? HBT_MINUS : hbt_sign(d);
      unsigned o = inv(g);
      // d holds a place on the path until r is known; its slot then gets r, so the sign updates
      // and first() meet r.
      p.push(d);
      int dslot = p.top;
      node *r = descendent(d, g);
      for (node *e; (e = descendent(r, o)) != nullptr; r = e) {
        if (hbt_sign(r) == g)
          balance(r, o);
        else
          p.push(r);
      }
      if (g == HBT_PLUS) predecessor_update(d, r);
      p.slot[dslot] = r;
      node *sp = p.peek();
      unsigned side = sp == r ? g : o;
      node_replace(parent, d, sp, r, side);
      signal_decrease(side);
    }
    *rootp = p.first();
    // Cleared links let the node be inserted again.
    d->minus_link = 0;
    d->plus_link = 0;
  }
};

node *leftmost(node *n) {
  if (n == nullptr) return nullptr;
  for (node *m; (m = descendent(n, HBT_MINUS)) != nullptr;) n = m;
  return n;
}

// The walk shared by the lookups: the equal node (or nothing) and the last
// node at which the walk went minus.
node *walk(node *n, const void *key, hbt_key_compare_t compare, node **above) {
  *above = nullptr;
  while (n != nullptr) {
    int k = compare(key, n);
    if (k == 0) return n;
    if (k < 0) {
      *above = n;
      n = descendent(n, HBT_MINUS);
    } else {
      n = descendent(n, HBT_PLUS);
    }
  }
  return nullptr;
}

}  // namespace

// Returns 1 once linked and 0 if an equal node exists. Both links of the node must be 0
// beforehand, as hbt_delete leaves them.
extern "C" int hbt_insert(struct hbt_node **root, struct hbt_node *node, hbt_compare_t compare) {
  if (*root == nullptr) {
    *root = node;
    return 1;
  }
  inserter ins{node, compare};
  return ins.run(root);
}

extern "C" void hbt_delete(struct hbt_node **root, struct hbt_node *node, hbt_compare_t compare) {
  deleter del{compare};
  del.run(root, node);
}

extern "C" struct hbt_node *hbt_lookup(struct hbt_node *root, const void *key, hbt_key_compare_t compare) {
  node *above;
  return walk(root, key, compare, &above);
}

// The key need not be present: with nodes 10, 20 and 30, both 20 and 25 give 30. Without a plus
// child to descend into, the answer is the last node where the walk went minus.
extern "C" struct hbt_node *hbt_getnext(struct hbt_node *root, const void *key, hbt_key_compare_t compare) {
  node *above;
  node *eq = walk(root, key, compare, &above);
  if (eq != nullptr && has_plus_child(eq)) return leftmost(descendent(eq, HBT_PLUS));
  return above;
}

extern "C" struct hbt_node *hbt_getnext_or_equal(struct hbt_node *root, const void *key,
                                                 hbt_key_compare_t compare) {
  node *above;
  node *eq = walk(root, key, compare, &above);
  return eq != nullptr ? eq : above;
}

// A null n starts at the smallest node, the one case that uses root.
extern "C" struct hbt_node *hbt_iterate_next(struct hbt_node *root, struct hbt_node *n) {
  if (n == nullptr) return leftmost(root);
  if ((n->plus_link & ~kThread) == 0) return nullptr;
  if (n->plus_link & kThread) return reinterpret_cast<node *>(n->plus_link & ~kThread);
  return leftmost(descendent(n, HBT_PLUS));
}

extern "C" struct hbt_node *hbt_max_element(struct hbt_node *root) {
  if (root == nullptr) return nullptr;
  while (has_plus_child(root)) root = descendent(root, HBT_PLUS);
  return root;
}

// Returns the height, 0 for an empty tree, and panics where a sign disagrees: heights 2 on the
// minus side and 1 on the plus side demand HBT_MINUS and give 3. Key order and threads are not
// checked.
extern "C" int hbt_validate(struct hbt_node *n) {
  if (n == nullptr) return 0;
  node *m = descendent(n, HBT_MINUS), *pl = descendent(n, HBT_PLUS);
  int hm = hbt_validate(m), hp = hbt_validate(pl);
  if (m == nullptr && pl == nullptr) {
    if (hbt_sign(n) != HBT_EQUAL) hbt_fail("hbt_sign(node) == HBT_EQUAL", 957);
  } else if (hm == hp + 1) {
    if (hbt_sign(n) != HBT_MINUS) hbt_fail("hbt_sign(node) == HBT_MINUS", 980);
  } else if (hp == hm + 1) {
    if (hbt_sign(n) != HBT_PLUS) hbt_fail("hbt_sign(node) == HBT_PLUS", 976);
  } else if (hm == hp) {
    if (hbt_sign(n) != HBT_EQUAL) hbt_fail("hbt_sign(node) == HBT_EQUAL", 984);
  } else {
    hbt_fail("FALSE", 988);
  }
  return 1 + (hm > hp ? hm : hp);
}
