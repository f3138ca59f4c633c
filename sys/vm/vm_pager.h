#pragma once
// The pager interface: the operations of each object type's pager, their
// result codes, and the pool of pager buffers shared by the pagers and raw
// device I/O.

#include "sys/cdefs.h"
#include "vm/vm.h"
#include "vm/pmap.h"
#include "vm/vm_object.h"

struct buf;
struct bufobj;
struct vnode;

// A pager's operations, in the order of the table below. Empty optional
// slots are null.
struct pagerops {
  void (*pgo_init)(void);
  vm_object_t (*pgo_alloc)(void *handle, uint64_t size, vm_prot_t prot, uint64_t offset);
  void (*pgo_dealloc)(vm_object_t object);
  int (*pgo_getpages)(vm_object_t object, vm_page_t *pages, int count, int reqpage);
  void (*pgo_putpages)(vm_object_t object, vm_page_t *pages, int count, int flags, int *rtvals);
  boolean_t (*pgo_haspage)(vm_object_t object, vm_pindex_t pindex, int *before, int *after);
  void (*pgo_pageunswapped)(vm_page_t m);
};

// Results of getpages, and per page of putpages.
#define PAGER_OK 0
#define PAGER_BAD 1
#define PAGER_FAIL 2
#define PAGER_PEND 3
#define PAGER_ERROR 4
#define PAGER_AGAIN 5

// Flags of putpages.
#define PAGER_PUT_SYNC 0x1
#define PAGER_PUT_INVAL 0x2
#define PAGER_IGNORE_CLEAN_SCAN 0x4  // a page joins a cluster without its scan mark
#define PAGER_CLUSTER_OK 0x8

#define PAGER_OBJT_COUNT 6  // object types with a table entry
#define PBUF_WINDOW (128 * 1024)  // each pager buffer's own address range

__BEGIN_DECLS
extern struct pagerops defaultpagerops, swappagerops, vnodepagerops, devicepagerops, physpagerops,
    deadpagerops;
extern struct pagerops *pagertab[PAGER_OBJT_COUNT];

extern int nswbuf;
extern struct buf *swbuf;
extern vm_offset_t swapbkva;
extern int cluster_pbuf_freecnt, vnode_pbuf_freecnt;
extern struct mtx pbuf_mtx;

void vm_pager_init(void);
void vm_pager_bufferinit(void);
vm_object_t vm_pager_allocate(int type, void *handle, uint64_t size, vm_prot_t prot, uint64_t offset);
void vm_pager_deallocate(vm_object_t object);

struct buf *getpbuf(int *pfreecnt);
struct buf *trypbuf(int *pfreecnt);
void relpbuf(struct buf *bp, int *pfreecnt);
// A pager buffer's I/O target: a vnode (and its buffer object) or a
// buffer object, marked as paging I/O.
void pbgetvp(struct vnode *vp, struct buf *bp);
void pbgetbo(struct bufobj *bo, struct buf *bp);
void pbrelvp(struct buf *bp);
void pbrelbo(struct buf *bp);
__END_DECLS

// Dispatch to the pager of an object's type; the object is locked.
inline int vm_pager_get_pages(vm_object_t object, vm_page_t *m, int count, int reqpage) {
  return pagertab[object->type]->pgo_getpages(object, m, count, reqpage);
}
inline void vm_pager_put_pages(vm_object_t object, vm_page_t *m, int count, int flags, int *rtvals) {
  pagertab[object->type]->pgo_putpages(object, m, count, flags, rtvals);
}
inline bool vm_pager_has_page(vm_object_t object, vm_pindex_t offset, int *before, int *after) {
  return pagertab[object->type]->pgo_haspage(object, offset, before, after);
}
inline void vm_pager_page_unswapped(vm_page_t m) {
  if (pagertab[m->object->type]->pgo_pageunswapped != nullptr) pagertab[m->object->type]->pgo_pageunswapped(m);
}

// A pager's list of its objects, searched by handle.
using pager_object_list = tailq<vm_object, &vm_object::pager_link>;
vm_object_t vm_pager_object_lookup(pager_object_list *list, void *handle);
// The object of a handle on a pager's list: a new one of `size` pages
// appended under `mtx`, or the existing one with one more reference and
// grown (never shrunk) to `size`. The caller serialises creation.
vm_object_t vm_pager_named_object(pager_object_list *list, struct mtx *mtx, int type, void *handle,
                                  vm_pindex_t size);
