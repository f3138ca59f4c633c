#pragma once
// The virtual-memory system's services to the rest of the kernel: page
// faults and wiring, access checks, user wiring, kernel stacks, fork and
// wait glue, the swapper and the start-up steps.

#include "sys/cdefs.h"
#include "sys/types.h"
#include "vm/vm.h"
#include "vm/pmap.h"

struct thread;
struct proc;
struct kva_md_info;
struct vnode;

// Fault flags.
#define FAULT_NORMAL 0x0
#define FAULT_CHANGE_WIRING 0x1  // system wiring or unwiring
#define FAULT_USER_WIRE 0x2      // user wiring
#define FAULT_WIRE_MASK (FAULT_CHANGE_WIRING | FAULT_USER_WIRE)
#define FAULT_DIRTY 0x8          // the caller will write the page

#define KSTACK_MAX_PAGES 32

__BEGIN_DECLS
// The vnode pager's generic page reads and writes through a vnode's
// operations; they return a pager result.
int vnode_pager_generic_getpages(struct vnode *vp, vm_page_t *m, int bytecount, int reqpage);
void vnode_pager_setsize(struct vnode *vp, uint64_t nsize);
int vnode_pager_generic_putpages(struct vnode *vp, vm_page_t *m, int bytecount, int flags, int *rtvals);
// The VM object of a vnode: made at open (size 0: the file's size) and
// ended at reclaim.
int vnode_create_vobject_off(struct vnode *vp, uint64_t size, struct thread *td);
int vnode_create_vobject(struct vnode *vp, uint64_t size, struct thread *td);
void vnode_destroy_vobject(struct vnode *vp);
vm_object_t vnode_pager_alloc(void *handle, uint64_t size, vm_prot_t prot, uint64_t offset);
// The vnode behind an object chain, locked shared and referenced, or null.
struct vnode *vnode_pager_lock(vm_object_t first_object);
int64_t vnode_pager_addr(struct vnode *vp, int64_t address, int *run);
int vnode_pager_input_smlfs(vm_object_t object, vm_page_t m);
int vnode_pager_input_old(vm_object_t object, vm_page_t m);
extern int nfs_mount_type;

// Page faults and wiring.
int vm_fault(vm_map_t map, vm_offset_t vaddr, vm_prot_t fault_type, int fault_flags);
int vm_fault_wire(vm_map_t map, vm_offset_t start, vm_offset_t end, boolean_t user_wire, boolean_t fictitious);
void vm_fault_unwire(vm_map_t map, vm_offset_t start, vm_offset_t end, boolean_t fictitious);
void vm_fault_copy_entry(vm_map_t dst_map, vm_map_t src_map, vm_map_entry_t dst_entry, vm_map_entry_t src_entry);
int vm_fault_quick(caddr_t v, int prot);

// Access checks and user wiring.
extern int (*platform_useracc)(void *addr, int len, int rw);
int kernacc(void *addr, int len, int rw);
int useracc(void *addr, int len, int rw);
int vslock(void *addr, size_t len);
void vsunlock(void *addr, size_t len);

// Kernel stacks.
void vm_thread_new(struct thread *td, int pages);
void vm_thread_dispose(struct thread *td);
void vm_thread_new_altkstack(struct thread *td, int pages);
void vm_thread_dispose_altkstack(struct thread *td);
void vm_thread_swapout(struct thread *td);
void vm_thread_swapin(struct thread *td);

// Fork, wait and the swapper.
void vm_forkproc(struct thread *td, struct proc *p2, struct thread *td2, int flags);
void vm_waitproc(struct proc *p);
void faultin(struct proc *p);
void kick_proc0(void);
void scheduler(void *dummy) __dead2;
extern int proc0_rescan;

// Start-up.
void vm_mem_init(void *dummy);
void vm_init_limits(void *proc);
void vm_ksubmap_init(struct kva_md_info *kmi);
__END_DECLS
