#pragma once
// i386 page-table and page-directory entry bits (no PAE: 32-bit entries).

#include <cstdint>

typedef uint32_t pt_entry_t;
typedef uint32_t pd_entry_t;

#define PG_V 0x001u             // present
#define PG_RW 0x002u            // writable
#define PG_U 0x004u             // user
#define PG_NC_PWT 0x008u        // write-through
#define PG_NC_PCD 0x010u        // cache disabled
#define PG_A 0x020u             // accessed
#define PG_M 0x040u             // modified (dirty)
#define PG_PS 0x080u            // 4 MB page (directory entry)
#define PG_G 0x100u             // global
#define PG_FRAME 0xfffff000u
#define PG_PS_FRAME 0xffc00000u
