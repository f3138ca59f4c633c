#pragma once
// The buffer object embedded in every vnode: its clean and dirty buffer
// lists and how its buffers are written, started and synced.
// interim: the vnode layer's records (sys/sys/vnode.h) define this record
// with the vnode; until they land it stands here on its own.

#include "sys/cdefs.h"
#include "sys/queue.h"
#include "sys/types.h"

struct buf;
struct bufobj;
struct mtx;
struct thread;
struct vm_object;
struct vnode;

// One list of a buffer object: in block order, a splay tree and a count.
struct bufv {
  tailq_head<struct buf> bv_hd;
  struct buf *bv_root;
  int32_t bv_cnt;
};

struct buf_ops {
  const char *bop_name;
  int (*bop_write)(struct buf *);
  void (*bop_strategy)(struct bufobj *, struct buf *);
  int (*bop_sync)(struct bufobj *, int waitfor, struct thread *);
};

struct bufobj {
  struct mtx *bo_mtx;        // guards the lists, the counters and b_vflags
  struct bufv bo_clean;
  struct bufv bo_dirty;
  int32_t bo_numoutput;      // writes in flight
  uint32_t bo_flag;          // BO_*
  struct buf_ops *bo_ops;
  int32_t bo_bsize;
  struct vm_object *bo_object;
  list_entry<bufobj> bo_synclist;  // on the syncer's wheel
  void *bo_private;
  struct vnode *bo_vnode;
};

#define BO_SYNCQUEUED 0x01  // on the syncer's wheel
#define BO_WWAIT 0x02       // a thread waits for bo_numoutput to reach 0
