#pragma once
// What the physical map keeps per physical page: the list of its managed
// mappings (pv entries).

#include "sys/types.h"
#include "sys/queue.h"

struct pmap;

// One managed mapping of a page: on the page's list and on its pmap's.
struct pv_entry {
  struct pmap *pv_pmap;            // the pmap holding the mapping
  vm_offset_t pv_va;               // the address mapped
  tailq_entry<pv_entry> pv_list;   // link on the page's list
  tailq_entry<pv_entry> pv_plist;  // link on the pmap's list
};
typedef struct pv_entry *pv_entry_t;
typedef tailq<pv_entry, &pv_entry::pv_list> pv_page_list;
typedef tailq<pv_entry, &pv_entry::pv_plist> pv_pmap_list;

struct md_page {
  int pv_list_count;
  pv_page_list pv_list;
};
