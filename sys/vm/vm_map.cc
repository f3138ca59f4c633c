// Address maps: the entry tree with its free-space summaries, lookups and
// first-fit searches for free space.

#include "sys/param.h"
#include "sys/systm.h"
#include "vm/vm_map.h"

namespace {

vm_size_t max_free_of(vm_map_entry_t e) { return e == nullptr ? 0 : e->max_free; }

void recompute(vm_map_entry_t e) {
  vm_size_t m = e->adj_free, l = max_free_of(e->left), r = max_free_of(e->right);
  if (l > m) m = l;
  if (r > m) m = r;
  e->max_free = m;
}

}  // namespace

extern "C" void _vm_map_init(vm_map_t map, vm_offset_t min, vm_offset_t max) {
  map->header.next = map->header.prev = &map->header;
  map->header.start = min;
  map->header.end = max;
  map->needs_wakeup = 0;
  map->system_map = 0;
  map->map_flags = 0;
  map->root = nullptr;
  map->timestamp = 0;
  map->nentries = 0;
  map->map_size = 0;
  map->reserved_size = 0;
}

// Top-down splay: below an entry's start goes left, at or past its end goes
// right, inside stops. Summaries are recomputed on the way back up.
extern "C" vm_map_entry_t vm_map_entry_splay(vm_offset_t addr, vm_map_entry_t root) {
  if (root == nullptr) return nullptr;
  vm_map_entry_t llist = nullptr, rlist = nullptr, y;
  for (;;) {
    if (addr < root->start) {
      y = root->left;
      if (y == nullptr) break;
      if (addr < y->start && y->left != nullptr) {  // rotate right
        root->left = y->right;
        y->right = root;
        recompute(root);
        root = y->left;
        y->left = rlist;
        rlist = y;
      } else {
        root->left = rlist;
        rlist = root;
        root = y;
      }
    } else if (addr >= root->end) {
      y = root->right;
      if (y == nullptr) break;
      if (addr >= y->end && y->right != nullptr) {  // rotate left
        root->right = y->left;
        y->left = root;
        recompute(root);
        root = y->right;
        y->right = llist;
        llist = y;
      } else {
        root->right = llist;
        llist = root;
        root = y;
      }
    } else {
      break;
    }
  }
  // Reassemble: the set-aside nodes are linked through the child pointer
  // that no longer points into the tree.
  vm_map_entry_t ltree = root->left, rtree = root->right;
  while (llist != nullptr) {
    y = llist->right;
    llist->right = ltree;
    recompute(llist);
    ltree = llist;
    llist = y;
  }
  while (rlist != nullptr) {
    y = rlist->left;
    rlist->left = rtree;
    recompute(rlist);
    rtree = rlist;
    rlist = y;
  }
  root->left = ltree;
  root->right = rtree;
  recompute(root);
  return root;
}

extern "C" void vm_map_entry_link(vm_map_t map, vm_map_entry_t after, vm_map_entry_t entry) {
  map->nentries++;
  entry->prev = after;
  entry->next = after->next;
  entry->next->prev = entry;
  after->next = entry;
  if (after != &map->header) {
    if (after != map->root) vm_map_entry_splay(after->start, map->root);
    entry->right = after->right;
    entry->left = after;
    after->right = nullptr;
    after->adj_free = entry->start - after->end;
    recompute(after);
  } else {
    entry->right = map->root;
    entry->left = nullptr;
  }
  entry->adj_free = (entry->next == &map->header ? map->header.end : entry->next->start) - entry->end;
  recompute(entry);
  map->root = entry;
}

extern "C" void vm_map_entry_unlink(vm_map_t map, vm_map_entry_t entry) {
  if (entry != map->root) vm_map_entry_splay(entry->start, map->root);
  vm_map_entry_t root;
  if (entry->left == nullptr) {
    root = entry->right;
  } else {
    root = vm_map_entry_splay(entry->start, entry->left);
    root->right = entry->right;
    root->adj_free = (entry->next == &map->header ? map->header.end : entry->next->start) - root->end;
    recompute(root);
  }
  map->root = root;
  entry->prev->next = entry->next;
  entry->next->prev = entry->prev;
  map->nentries--;
}

// After an entry's end (or its successor's start) changed.
extern "C" void vm_map_entry_resize_free(vm_map_t map, vm_map_entry_t entry) {
  if (entry != map->root) map->root = vm_map_entry_splay(entry->start, map->root);
  entry->adj_free = (entry->next == &map->header ? map->header.end : entry->next->start) - entry->end;
  recompute(entry);
}

extern "C" bool vm_map_lookup_entry(vm_map_t map, vm_offset_t address, vm_map_entry_t *entry) {
  vm_map_entry_t cur = vm_map_entry_splay(address, map->root);
  if (cur == nullptr) {
    *entry = &map->header;
    return false;
  }
  map->root = cur;
  if (address >= cur->start) {
    *entry = cur;
    return address < cur->end;
  }
  *entry = cur->prev;
  return false;
}

extern "C" int vm_map_findspace(vm_map_t map, vm_offset_t start, vm_size_t length, vm_offset_t *addr) {
  if (start < map->header.start) start = map->header.start;
  if (start + length < start || start + length > map->header.end) return 1;
  if (map->root == nullptr) {
    *addr = start;
    return 0;
  }
  vm_map_entry_t entry = map->root = vm_map_entry_splay(start, map->root);
  if (start + length <= entry->start) {
    *addr = start;
    return 0;
  }
  vm_offset_t st = start > entry->end ? start : entry->end;
  if (length <= entry->end + entry->adj_free - st) {
    *addr = st;
    return 0;
  }
  entry = entry->right;
  if (entry == nullptr || entry->max_free < length) return 1;
  for (;;) {
    if (entry == nullptr) panic("vm_map_findspace: max_free corrupt");
    if (entry->left != nullptr && entry->left->max_free >= length) {
      entry = entry->left;
    } else if (entry->adj_free >= length) {
      *addr = entry->end;
      return 0;
    } else {
      entry = entry->right;
    }
  }
}
