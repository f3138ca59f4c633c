#pragma once
// The buffer object: the buffers and the VM object of one vnode (or of any
// other owner of cached blocks), and the operations that write, start and
// sync them. Every vnode embeds one; the buffer cache keeps its lists.

#include "sys/cdefs.h"
#include "sys/queue.h"
#include "sys/types.h"

struct buf;
struct bufobj;
struct mtx;
struct thread;
struct vm_object;
struct vnode;

// One list of a buffer object. Buffers are linked through their b_bobufs
// tail-queue link; bv_root is the root of the splay tree over the same
// buffers, keyed by logical block.
struct bufv {
  tailq_head<struct buf> bv_hd;
  struct buf *bv_root;
  int32_t bv_cnt;
};

typedef int b_write_t(struct buf *bp);
typedef void b_strategy_t(struct bufobj *bo, struct buf *bp);
typedef int b_sync_t(struct bufobj *bo, int waitfor, struct thread *td);

struct buf_ops {
  const char *bop_name;
  b_write_t *bop_write;
  b_strategy_t *bop_strategy;
  b_sync_t *bop_sync;
};

struct bufobj {
  struct mtx *bo_mtx;         // guards the lists, the counters and b_vflags
  // Guarded by bo_mtx:
  struct bufv bo_clean;       // clean buffers
  struct bufv bo_dirty;       // delayed-write buffers
  int32_t bo_numoutput;       // writes started and not yet completed
  uint32_t bo_flag;           // BO_*
  struct buf_ops *bo_ops;
  int32_t bo_bsize;           // block size: b_offset = block number * bo_bsize
  struct vm_object *bo_object;
  list_entry<struct bufobj> bo_synclist;  // on the syncer's wheel
  void *bo_private;
  struct vnode *bo_vnode;
};

#define BO_SYNCQUEUED 0x1  // on the syncer's wheel
#define BO_WWAIT 0x2      // a thread waits for bo_numoutput to reach 0

extern struct buf_ops buf_ops_bio;

#define BO_MTX(bo) ((bo)->bo_mtx)
#define BO_LOCK(bo) mtx_lock(BO_MTX(bo))
#define BO_UNLOCK(bo) mtx_unlock(BO_MTX(bo))
