#pragma once
// The swap pager and its devices: what the rest of the VM system, swap
// administration and swap-backed memory disks ask of them.

#include "sys/blist.h"
#include "sys/cdefs.h"
#include "sys/mutex.h"
#include "sys/queue.h"
#include "sys/uio.h"
#include "vm/vm.h"

struct buf;
struct thread;
struct vmspace;
struct vnode;
struct swdev;

typedef void sw_strategy_t(struct buf *bp, struct swdev *sp);
typedef void sw_close_t(struct thread *td, struct swdev *sp);

// One swap device: its range [sw_first, sw_end) of the swap block space,
// whose blocks are pages, and the bitmap of its blocks. Fields other than
// the list link and sw_used are set when the device is added.
struct swdev {
  int sw_flags;
  int sw_nblks;  // pages
  int sw_used;   // pages allocated; under sw_dev_mtx
  uint32_t sw_dev;
  struct vnode *sw_vp;
  void *sw_id;  // the disk's consumer or the file's vnode; null once a disk has gone
  void *sw_gone;  // the consumer of a disk that has gone, closed at removal
  char *sw_path;  // the path it was added by, which names it once its node has gone
  int32_t sw_first;
  int32_t sw_end;
  blist_t sw_blist;  // block numbers relative to sw_first
  tailq_entry<swdev> sw_list;
  sw_strategy_t *sw_strategy;
  sw_close_t *sw_close;
};
#define SW_CLOSING 0x04
#define SWAPDEV_NODEV 0xFFFFFFFFu  // device number of a vnode-backed device

#define SWAP_META_PAGES 32  // pages of one metadata record
#define SWAP_META_MASK (SWAP_META_PAGES - 1)
#define NSWAP_LOWAT 128
#define NSWAP_HIWAT 512

// Modes of swp_pager_meta_ctl.
#define SWM_FREE 0x02  // free the block
#define SWM_POP 0x04   // take the block out without freeing it

using swdev_list = tailq<swdev, &swdev::sw_list>;

__BEGIN_DECLS
extern int swap_pager_full;         // 2: an allocation failed or there is no device
extern int swap_pager_almost_full;  // free swap went below the low-water mark
extern int swap_pager_avail;        // free blocks over the devices not closing
extern int nswapdev, cur_swap_used, peak_swap_used, dmmax;
extern struct mtx sw_dev_mtx;
extern struct mtx swhash_mtx;
extern int nsw_rcount, nsw_wcount_sync, nsw_wcount_async, nsw_wcount_async_max, nsw_cluster_max;
extern int swap_async_max;

void swap_pager_swap_init(void);
int swap_pager_zone_ready(void);  // whether the metadata zone exists
long vmspace_swap_count(struct vmspace *vm);  // swap pages an address space holds
void swap_pager_freespace(vm_object_t object, vm_pindex_t start, vm_size_t size);
int swap_pager_reserve(vm_object_t object, vm_pindex_t start, vm_size_t size);
void swap_pager_copy(vm_object_t srcobject, vm_object_t dstobject, vm_pindex_t offset, int destroysource);
boolean_t swap_pager_isswapped(vm_object_t object, struct swdev *sp);
void swap_pager_status(int *total, int *used);

// For the devices and their removal.
int64_t swp_pager_meta_ctl(vm_object_t object, vm_pindex_t index, int flags);
void swp_pager_meta_build(vm_object_t object, vm_pindex_t index, int64_t blk);
void swp_sizecheck(void);
// Registers a device of `nblks` 512-byte blocks.
void swaponsomething(struct vnode *vp, void *id, uint64_t nblks, sw_strategy_t *strategy, sw_close_t *close,
                     uint32_t dev);
// Adding and removing a device by path, for swapon and swapoff.
int kern_swapon(struct thread *td, const char *path, enum uio_seg seg);
int kern_swapoff(struct thread *td, const char *path, enum uio_seg seg);
// Adds a regular file of `nblks` 512-byte blocks of a network file system.
int swaponvp(struct thread *td, struct vnode *vp, uint64_t nblks);
// Forces every page stored on the device back into memory.
void swap_pager_swapoff(struct swdev *sp);
__END_DECLS

// The device list, in order of addition; under sw_dev_mtx.
extern swdev_list swtailq;
extern "C" struct swdev *swdevhd;  // where the next allocation starts; under sw_dev_mtx
