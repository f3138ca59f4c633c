#pragma once
// Address maps: ordered, non-overlapping entries in a list and a splay tree
// that carries free-space summaries.

#include "sys/mutex.h"
#include "sys/sx.h"
#include "vm/vm.h"

struct vm_map_entry {
  vm_map_entry *prev, *next;  // address order; the map's header closes the circle
  vm_map_entry *left, *right;
  vm_offset_t start, end;
  vm_size_t avail_ssize;
  vm_size_t adj_free;  // free space after end, up to the next entry
  vm_size_t max_free;  // largest adj_free in this subtree
  union {
    vm_object_t vm_object;
    vm_map_t sub_map;
  } object;
  uint64_t offset;
  uint32_t eflags;
  uint8_t protection, max_protection;
  vm_inherit_t inheritance;
  int32_t wired_count;
  uint64_t lastr;
};

struct vm_map {
  struct vm_map_entry header;  // start and end are the map's bounds
  struct sx lock;              // "user map"
  struct mtx system_mtx;       // "system map"
  int32_t nentries;
  vm_size_t map_size;
  vm_size_t reserved_size;
  uint32_t timestamp;
  uint8_t needs_wakeup;
  uint8_t system_map;
  uint8_t map_flags;
  vm_map_entry_t root;
  struct pmap *pmap;
};

#define vm_map_min(map) ((map)->header.start)
#define vm_map_max(map) ((map)->header.end)

__BEGIN_DECLS
extern vm_map_t kernel_map;
extern vm_map_t kmem_map;

void _vm_map_init(vm_map_t map, vm_offset_t min, vm_offset_t max);
vm_map_entry_t vm_map_entry_splay(vm_offset_t address, vm_map_entry_t root);
void vm_map_entry_link(vm_map_t map, vm_map_entry_t after, vm_map_entry_t entry);
void vm_map_entry_unlink(vm_map_t map, vm_map_entry_t entry);
void vm_map_entry_resize_free(vm_map_t map, vm_map_entry_t entry);
bool vm_map_lookup_entry(vm_map_t map, vm_offset_t address, vm_map_entry_t *entry);
int vm_map_findspace(vm_map_t map, vm_offset_t start, vm_size_t length, vm_offset_t *addr);
__END_DECLS
