#pragma once
// Mapping files, devices and anonymous memory into an address map, and the
// limits of user mappings.

#include "sys/cdefs.h"
#include "sys/types.h"
#include "vm/vm.h"
#include "vm/pmap.h"

struct cdev;
struct thread;
struct vnode;
struct vm_map;

// User mapping flags (mmap).
#define MAP_SHARED 0x0001
#define MAP_PRIVATE 0x0002
#define MAP_FIXED 0x0010
#define MAP_STACK 0x0400
#define MAP_NOSYNC 0x0800
#define MAP_ANON 0x1000
#define MAP_NOCORE 0x20000
#define MAP_FORCECORE 0x40000
#define MAP_PHYS_CONTIG 0x80000
#define MAP_RESERVATION 0x100000

// mincore's vector bytes.
#define MINCORE_INCORE 0x1
#define MINCORE_REFERENCED 0x2
#define MINCORE_MODIFIED 0x4
#define MINCORE_REFERENCED_OTHER 0x8
#define MINCORE_MODIFIED_OTHER 0x10

__BEGIN_DECLS
extern uint32_t vm_max_mmap_addr;  // no user mapping ends above it
extern int max_proc_mmap;          // map entries per sharer of an address space; 0: no limit
// A real-time layer's veto of mmap by process id; non-zero refuses.
extern int (*rtl_mmap_check)(pid_t pid);

int vm_mmap(struct vm_map *map, vm_offset_t *addr, vm_size_t size, vm_prot_t prot, vm_prot_t maxprot, int flags,
            int handle_type, void *handle, uint64_t foff);
int vm_mmap_vnode(struct thread *td, vm_size_t size, vm_prot_t prot, vm_prot_t *maxprotp, int *flagsp,
                  struct vnode *vp, uint64_t foff, vm_object_t *objp);
int vm_mmap_cdev(struct thread *td, vm_size_t size, vm_prot_t prot, vm_prot_t *maxprotp, int *flagsp,
                 struct cdev *dev, uint64_t foff, vm_object_t *objp);
__END_DECLS
