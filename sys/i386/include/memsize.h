#pragma once
// Sizing physical memory: what the BIOS reports and the lists of usable
// and dumpable physical ranges.

#include "sys/types.h"

#define PHYSMAP_SIZE 16       // words: 8 {start, end} pairs
#define PHYS_AVAIL_SIZE 10    // words: 4 pairs and a terminating pair
#define MSGBUF_BYTES 0x8000u  // the message buffer, at the top of the last range

__BEGIN_DECLS
extern u_int basemem;          // conventional memory, KiB
extern uint32_t Maxmem;        // highest page number + 1 in use
extern int physmem;            // pages in phys_avail
extern uint32_t phys_avail[PHYS_AVAIL_SIZE];
extern uint32_t dump_avail[PHYS_AVAIL_SIZE];
extern vm_paddr_t avail_end;   // the message buffer
extern int panic_on_nmi;

void getmemsize(vm_paddr_t first);

// The steps of getmemsize, for its callers and tests.
// The BIOS memory map and the settings that trim it: fills physmap (pairs,
// end exclusive), returns the index of the last pair in use, sets basemem
// and Maxmem.
int memsize_physmap(uint32_t physmap[PHYSMAP_SIZE]);
// Builds phys_avail and dump_avail from the map: pages from 0x400000 up
// to first and of the dcons range are only dumped; the others are kept
// when page_ok says so. Sets physmem, Maxmem and avail_end.
void memsize_avail(uint32_t physmap[PHYSMAP_SIZE], int physmap_idx, vm_paddr_t first,
                   bool (*page_ok)(vm_paddr_t pa));
// The memory test of one page: writes and reads back four patterns in
// its first word through rd/wr and puts the word back.
bool memsize_page_test(uint32_t (*rd)(void *word), void (*wr)(void *word, uint32_t v), void *word);
__END_DECLS
