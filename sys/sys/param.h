#pragma once
// Machine and system parameters. Target-dependent addresses are named here
// and nowhere else.

#include "sys/types.h"

// Address-checked builds keep deeper kernel stacks. GCC says a build is
// address checked with a macro, clang with a feature test: test code that
// clang builds must see the layout of the kernel that GCC builds.
#if defined(__SANITIZE_ADDRESS__)
#define HALVERN_ADDRESS_CHECKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HALVERN_ADDRESS_CHECKS 1
#endif
#endif

#undef PAGE_SHIFT
#define PAGE_SHIFT 12
#undef PAGE_SIZE
#define PAGE_SIZE (1u << PAGE_SHIFT)
#undef PAGE_MASK
#define PAGE_MASK (PAGE_SIZE - 1)
#undef PDRSHIFT
#define PDRSHIFT 22
#undef NBPDR
#define NBPDR (1u << PDRSHIFT)   // bytes mapped by one directory entry
#define PDRMASK (NBPDR - 1)
#define NPTEPG (PAGE_SIZE / 4)   // entries of an i386 page-table page
#define NPDEPG (PAGE_SIZE / 4)

#if defined(HALVERN_HOSTED)
#define KERNBASE 0x40000000u
#define PTDPTDI 255u             // recursive directory slot
#define VM_MAX_KERNEL_ADDRESS 0x7fc00000u
#define UPTMAP_ADDRESS 0x3f800000u
#if defined(HALVERN_ADDRESS_CHECKS)
#define KSTACK_PAGES 32
#else
#define KSTACK_PAGES 16
#endif
#else
#define KERNBASE 0xc0000000u
#define PTDPTDI 767u
#define VM_MAX_KERNEL_ADDRESS 0xfffff000u
#define KSTACK_PAGES 3
#endif
#define KPTDI (KERNBASE >> PDRSHIFT)  // first kernel directory slot
#define PTMAP_ADDRESS ((uintptr_t)PTDPTDI << PDRSHIFT)
#define NKPT 30                       // kernel page-table pages built at entry

#undef MAXPATHLEN
#define MAXPATHLEN 1024
#undef MAXCOMLEN
#define MAXCOMLEN 19
#undef MAXHOSTNAMELEN
#define MAXHOSTNAMELEN 256
#define MAXCPU 1

#undef MIN
#define MIN(a, b) (((a) < (b)) ? (a) : (b))
#undef MAX
#define MAX(a, b) (((a) > (b)) ? (a) : (b))
#undef howmany
#define howmany(x, y) (((x) + ((y) - 1)) / (y))
#undef roundup
#define roundup(x, y) ((((x) + ((y) - 1)) / (y)) * (y))
#undef rounddown
#define rounddown(x, y) (((x) / (y)) * (y))
#undef roundup2
#define roundup2(x, y) (((x) + ((y) - 1)) & (~((y) - 1)))
#undef rounddown2
#define rounddown2(x, y) ((x) & (~((y) - 1)))
#undef powerof2
#define powerof2(x) ((((x) - 1) & (x)) == 0)
#undef trunc_page
#define trunc_page(x) ((x) & ~(uintptr_t)PAGE_MASK)
#undef round_page
#define round_page(x) (((x) + PAGE_MASK) & ~(uintptr_t)PAGE_MASK)
#undef atop
#define atop(x) ((x) >> PAGE_SHIFT)
#undef ptoa
#define ptoa(x) ((x) << PAGE_SHIFT)

#undef setbit
#define setbit(a, i) (((unsigned char *)(a))[(i) / NBBY] |= 1 << ((i) % NBBY))
#undef clrbit
#define clrbit(a, i) (((unsigned char *)(a))[(i) / NBBY] &= ~(1 << ((i) % NBBY)))
#undef isset
#define isset(a, i) (((const unsigned char *)(a))[(i) / NBBY] & (1 << ((i) % NBBY)))
#undef isclr
#define isclr(a, i) ((((const unsigned char *)(a))[(i) / NBBY] & (1 << ((i) % NBBY))) == 0)
