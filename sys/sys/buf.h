#pragma once
// Buffers: the records of the buffer cache, their flag words, the free-list
// queues, the hooks through which file systems take part in buffer I/O, and
// the buffer-cache interface.

#include "sys/bio.h"
#include "sys/bufobj.h"
#include "sys/cdefs.h"
#include "sys/lockmgr.h"
#include "sys/queue.h"
#include "sys/types.h"

struct cdev;
struct buf;
struct bufobj;
struct mtx;
struct thread;
struct ucred;
struct vm_page;
struct vnode;
struct worklist;

#define BKVASIZE 16384           // nominal kernel-virtual space per buffer
#define BKVAMASK (BKVASIZE - 1)
#define MAXBSIZE 65536           // largest buffer getblk accepts
#define DFLTPHYS (64 * 1024)     // default largest raw transfer
#define MAXPHYS (128 * 1024)     // largest single transfer
#define DEV_BSHIFT 9
#define DEV_BSIZE (1 << DEV_BSHIFT)
#define btodb(bytes) ((int64_t)(bytes) >> DEV_BSHIFT)
#define dbtob(db) ((int64_t)(db) << DEV_BSHIFT)
#define NOOFFSET (-1LL)
#define PRIBIO 76                // sleep priority of buffer waits
#define BUF_MAXPAGES (MAXPHYS / 4096)

// The write-ordering layer's dependency records hung on a buffer.
using buf_deps = list_head<struct worklist>;

struct buf {
  struct bufobj *b_bufobj;
  int32_t b_bcount;
  void *b_caller;            // private word of the issuer of the I/O
  char *b_data;
  int32_t b_error;
  uint8_t b_iocmd;           // BIO_READ, BIO_WRITE
  uint8_t b_ioflags;         // BIO_ERROR
  int64_t b_iooffset;        // byte offset on the device
  int32_t b_resid;
  void (*b_iodone)(struct buf *);
  int64_t b_blkno;           // physical block, 512-byte units
  int64_t b_offset;          // byte offset in the file, or NOOFFSET
  tailq_entry<buf> b_bobufs; // on the clean or dirty list of b_bufobj
  struct buf *b_left;        // splay tree of that list
  struct buf *b_right;
  uint32_t b_vflags;         // BV_*: under the buffer object's lock
  tailq_entry<buf> b_freelist;
  uint16_t b_qindex;         // free-list queue, QUEUE_NONE while off them
  uint32_t b_flags;          // B_*
  uint8_t b_xflags;          // BX_*
  struct lockmgr_lock b_lock;
  int32_t b_bufsize;         // bytes of storage
  int32_t b_runningbufspace; // share of the in-flight write total
  char *b_kvabase;
  int32_t b_kvasize;
  int64_t b_lblkno;          // logical block: the lookup key
  struct vnode *b_vp;
  int32_t b_dirtyoff;
  int32_t b_dirtyend;
  struct ucred *b_rcred;
  struct ucred *b_wcred;
  char *b_saveaddr;
  int32_t b_reqpage;         // reserved for pagers
  // Clustered transfers: a cluster buffer's components, in block order, and
  // a component's link in that list (a buffer is only ever one of the two).
  tailq_head<struct buf> b_cluster_head;
  tailq_entry<buf> b_cluster;
  struct vm_page *b_pages[BUF_MAXPAGES];
  int32_t b_npages;
  buf_deps b_dep;
};

using bufqueue = tailq<buf, &buf::b_freelist>;
using bufvlist = tailq<buf, &buf::b_bobufs>;
using bufcluster = tailq<buf, &buf::b_cluster>;

// The buffers handed to a file system's block reallocation; the children
// array follows the record in the same allocation.
struct cluster_save {
  long bs_bcount;      // the three words are the file system's
  long bs_bufsize;
  void *bs_saveaddr;
  int32_t bs_nchildren;
  struct buf **bs_children;
};

// b_flags.
#define B_AGE 0x00000001
#define B_NEEDCOMMIT 0x00000002
#define B_ASYNC 0x00000004
#define B_DIRECT 0x00000008
#define B_DEFERRED 0x00000010
#define B_CACHE 0x00000020
#define B_VALIDSUSPWRT 0x00000040
#define B_DELWRI 0x00000080
#define B_PERSIST 0x00000100
#define B_PERSISTENT B_PERSIST
#define B_DONE 0x00000200
#define B_EINTR 0x00000400
#define B_INVAL 0x00002000
#define B_NOCACHE 0x00008000
#define B_MALLOC 0x00010000
#define B_CLUSTEROK 0x00020000
#define B_DIRTY 0x00200000
#define B_RELBUF 0x00400000
#define B_PAGING 0x04000000
#define B_RAM 0x10000000
#define B_VMIO 0x20000000
#define B_CLUSTER 0x40000000
#define B_REMFREE 0x80000000

// The debugger's bit-name string of b_flags.
#define PRINT_BUF_FLAGS                                                                       \
  "\20\40remfree\37cluster\36vmio\35ram\34b27\33paging\32b25\31b24\30b23\27relbuf\26dirty" \
  "\25b20\24b19\23b18\22clusterok\21malloc\20nocache\17b14\16inval\15b12\14b11\13eintr"   \
  "\12done\11persist\10delwri\7validsuspwrt\6cache\5deferred\4direct\3async\2needcommit\1age"

// b_xflags.
#define BX_VNDIRTY 0x01
#define BX_VNCLEAN 0x02
#define BV_BKGRDWRITE 0x10
#define BX_BKGRDMARKER 0x20
#define BX_ALTDATA 0x40

// b_vflags.
#define BV_VISITED 0x01
#define BV_BKGRDINPROG 0x02
#define BV_BKGRDWAIT 0x04

// Free-list queues.
#define QUEUE_NONE 0
#define QUEUE_CLEAN 1
#define QUEUE_DIRTY 2
#define QUEUE_EMPTYKVA 3
#define QUEUE_EMPTY 4
#define BUFFER_QUEUES 5

// needsbuffer bits.
#define NEED_ANY 0x01
#define NEED_DIRTYFLUSH 0x02
#define NEED_BUFSPACE 0x08

// Invalidation flags of bufobj_invalbuf and vinvalbuf.
#define INVAL_SAVE 0x0001         // write dirty buffers first
#define INVAL_ALT_ONLY 0x0002     // only buffers of alternate data
#define INVAL_NORMAL_ONLY 0x0004  // only buffers of normal data

// getblk flags.
#define GETBLK_NOWAIT 0x0001
#define GETBLK_NOCREATE 0x0002

// The hooks of a file system's write-ordering layer; empty slots are skipped.
struct bio_ops {
  void (*io_start)(struct buf *);
  void (*io_complete)(struct buf *);
  void (*io_deallocate)(struct buf *);
  int (*io_countdeps)(struct buf *, int);
};

__BEGIN_DECLS
extern struct bio_ops bioops;
extern struct buf *buf;          // the nbuf buffers
extern struct buf *swbuf;        // the nswbuf physical-I/O buffers
extern int nswbuf;
extern struct vm_page *bogus_page;
extern const char *buf_wmesg;
extern tailq_head<struct buf> bufqueues[BUFFER_QUEUES];
extern struct mtx bqlock, rbreqlock, nblock, bdlock, bdonelock;
extern int needsbuffer;
extern int bd_request;
extern struct proc *bufdaemonproc;

// Sizes and limits.
extern int bufspace, maxbufspace, hibufspace, lobufspace;
extern int bufmallocspace, maxbufmallocspace;
extern int runningbufspace, lorunningspace, hirunningspace, runningbufreq;
extern int numdirtybuffers, lodirtybuffers, hidirtybuffers, dirtybufthresh;
extern int numfreebuffers, lofreebuffers, hifreebuffers;
extern int vmiodirenable;
extern int bufreusecnt, buffreekvacnt, bufdefragcnt, getnewbufcalls, getnewbufrestarts;
extern int dirtybufferflushes, altbufferflushes, recursiveflushes, flushwithdeps;

// The buffer lock.
int buf_lock(struct buf *bp, u_int request, struct mtx *interlock);
int buf_timelock(struct buf *bp, u_int request, struct mtx *interlock, const char *wmesg, int catch_flags,
                 int timo);
void buf_unlock(struct buf *bp);
int buf_refcnt(struct buf *bp);
int buf_lockwaiters(struct buf *bp);
void buf_kernproc(struct buf *bp);
int buf_islocked(struct buf *bp);

// Wake-ups shared by the buffer cache.
void bufspacewakeup(void);
void bufcountwakeup(void);
void numdirtywakeup(int level);
void bd_wakeup(int dirtybuflevel);
void bd_speedup(void);

// Sizing, limits and the flushing daemon.
uintptr_t kern_vfs_bio_buffer_alloc(uintptr_t v, long physpages);
void bufinit(void);
void bdirty(struct buf *bp);
void bundirty(struct buf *bp);
void bwillwrite(void);
int buf_dirty_count_severe(void);
int flushbufqueues(int flushdeps);
void buf_daemon(void);

// Lookup, allocation and release.
struct buf *geteblk(int size);
struct buf *getnewbuf(int slpflag, int slptimeo, int size, int maxsize);
void bfreekva(struct buf *bp);
void brelse(struct buf *bp);
void bqrelse(struct buf *bp);
void bremfree(struct buf *bp);
void bremfreef(struct buf *bp);
void bremfreel(struct buf *bp);
struct buf *incore(struct bufobj *bo, int64_t blkno);
struct buf *getblk(struct vnode *vp, int64_t blkno, int size, int slpflag, int slptimeo, int flags);
int inmem(struct vnode *vp, int64_t blkno);

// I/O and completion.
int bwrite(struct buf *bp);
int bufwrite(struct buf *bp);
int bread(struct vnode *vp, int64_t blkno, int size, struct ucred *cred, struct buf **bpp);
int breadn(struct vnode *vp, int64_t blkno, int size, int64_t *rablkno, int *rabsize, int cnt,
          struct ucred *cred, struct buf **bpp);
// A read of block lblkno with read-ahead of the blocks after it, up to the
// file's size, for a reader that moved seqcount times sequentially.
int cluster_read(struct vnode *vp, uint64_t filesize, int64_t lblkno, long size, struct ucred *cred,
                 long totread, int seqcount, struct buf **bpp);
// Writes or delays the locked dirty buffer bp, gathering sequential writes
// into clusters.
void cluster_write(struct buf *bp, uint64_t filesize, int seqcount);
void bdwrite(struct buf *bp);
int vfs_bio_awrite(struct buf *bp);
void bawrite(struct buf *bp);
void bstrategy(struct buf *bp);
void bufdone(struct buf *bp);
int bufwait(struct buf *bp);
void bdone(struct buf *bp);
void bwait(struct buf *bp, int pri, const char *wmesg);
void dev_strategy(struct cdev *dev, struct buf *bp);
void runningbufwakeup(struct buf *bp);
void waitrunningbufspace(void);
void bufobj_wref(struct bufobj *bo);
void bufobj_wrefl(struct bufobj *bo);
void bufobj_wdrop(struct bufobj *bo);
int bufobj_wwait(struct bufobj *bo, int slpflag, int timeo);

// Buffer storage.
int allocbuf(struct buf *bp, int size);
void vfs_bio_clrbuf(struct buf *bp);
void vfs_busy_pages(struct buf *bp, int clear_modify);
void vfs_unbusy_pages(struct buf *bp);
void vfs_setdirty(struct buf *bp);
void vfs_clean_pages(struct buf *bp);
void vfs_page_set_valid(struct buf *bp, int64_t off, int pageno, struct vm_page *m);
void vfs_bio_set_validclean(struct buf *bp, int base, int size);
int cluster_wbuild(struct vnode *vp, int size, int64_t start_lbn, int len);
void vm_hold_load_pages(struct buf *bp, vm_offset_t from, vm_offset_t to);
void vm_hold_free_pages(struct buf *bp, vm_offset_t from, vm_offset_t to);
int vmapbuf(struct buf *bp);
void vunmapbuf(struct buf *bp);

// The lists of a buffer object.
struct buf *gbincore(struct bufobj *bo, int64_t lblkno);
void buf_vlist_add(struct buf *bp, struct bufobj *bo, uint8_t xflags);
void buf_vlist_remove(struct buf *bp);
void reassignbuf(struct buf *bp);
int bufobj_invalbuf(struct bufobj *bo, int flags, struct thread *td, int slpflag, int slptimeo);
int vtruncbuf(struct vnode *vp, struct ucred *cred, struct thread *td, int64_t length, int blksize);

// The syncer's wheel.
void vn_syncer_add_to_worklist(struct bufobj *bo, int delay);
void syncer_worklist_remove(struct bufobj *bo);
__END_DECLS

__BEGIN_DECLS
void bgetbo(struct bufobj *bo, struct buf *bp);
void bgetvp(struct vnode *vp, struct buf *bp);
void brelvp(struct buf *bp);
void vfs_vmio_release(struct buf *bp);
__END_DECLS
