// Clustered reads and writes: runs of logical blocks that lie next to each
// other on the disk move in one transfer. A cluster is a pager buffer whose
// pages are the pages of its component buffers, so nothing is copied; its
// completion completes every component. Only page-backed buffers cluster.

#include "sys/bootparam.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/param.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/vnode.h"
#include "vm/pmap.h"
#include "vm/vm_object.h"
#include "vm/vm_page.h"
#include "vm/vm_pager.h"
#include "vfs_bio_internal.h"

MALLOC_DEFINE(M_SEGMENT, "cluster_save buffer", "cluster_save buffer");

extern int read_max, write_behind;

extern "C" void cluster_callback(struct buf *bp);

namespace {

int iosize_max(struct vnode *vp) { return static_cast<int>(vp->v_mount->mnt_iosize_max); }

// The physical block of lblkno and how many blocks follow it contiguously;
// an error (kept in *error when asked) or a hole reads as -1.
int64_t map_block(struct vnode *vp, int64_t lblkno, int *ncontig, int *error = nullptr) {
  int64_t blkno = -1;
  int run = 0;
  int e = VOP_BMAP(vp, lblkno, nullptr, &blkno, &run, nullptr);
  if (e != 0) blkno = -1;
  if (error != nullptr) *error = e;
  if (ncontig != nullptr) *ncontig = blkno == -1 ? 0 : run;
  return blkno;
}

// Whether any page of bp holds valid bits; its object's lock is taken here.
bool any_page_valid(struct buf *bp) {
  vm_object_t obj = bp->b_bufobj->bo_object;
  VM_OBJECT_LOCK(obj);
  bool valid = false;
  for (int j = 0; j < bp->b_npages && !valid; j++) valid = bp->b_pages[j]->valid != 0;
  VM_OBJECT_UNLOCK(obj);
  return valid;
}

// Busies a component's pages for the transfer and appends them to the
// cluster's; buffers smaller than a page share their page, which is
// appended once. The caller holds the object's lock.
void take_pages(struct buf *cl, struct buf *tbp) {
  vm_object_t obj = tbp->b_bufobj->bo_object;
  for (int j = 0; j < tbp->b_npages; j++) {
    vm_page_t m = tbp->b_pages[j];
    vm_page_io_start(m);
    vm_object_pip_add(obj, 1);
    if (cl->b_npages == 0 || cl->b_pages[cl->b_npages - 1] != m) cl->b_pages[cl->b_npages++] = m;
  }
}

// The pages a read must not overwrite: wholly valid ones are replaced by
// bogus_page. The caller holds the object's lock.
void bogus_valid_pages(struct buf *bp) {
  for (int j = 0; j < bp->b_npages; j++)
    if (bp->b_pages[j]->valid == VM_PAGE_BITS_ALL) bp->b_pages[j] = bogus_page;
}

// Maps the cluster's pages at its page-aligned address and fixes its size.
void map_cluster(struct buf *cl, const char *who) {
  if (cl->b_bufsize > cl->b_kvasize)
    panic("%s: b_bufsize(%ld) > b_kvasize(%d)\n", who, static_cast<long>(cl->b_bufsize), cl->b_kvasize);
  cl->b_kvasize = cl->b_bufsize;
  pmap_qenter(trunc_page(reinterpret_cast<vm_offset_t>(cl->b_data)), cl->b_pages, cl->b_npages);
}

// Common set-up of a fresh cluster buffer over first.
void cluster_init(struct buf *cl, struct buf *first, struct vnode *vp) {
  cl->b_data = cl->b_kvabase + (reinterpret_cast<vm_offset_t>(first->b_data) & PAGE_MASK);
  cl->b_iodone = cluster_callback;
  cl->b_blkno = first->b_blkno;
  cl->b_lblkno = first->b_lblkno;
  cl->b_offset = first->b_offset;
  pbgetvp(vp, cl);
  bufcluster::of(cl->b_cluster_head).init();
  cl->b_bcount = cl->b_bufsize = cl->b_npages = 0;
}

// Starts a read built by cluster_read: a cluster has busied its pages
// already; a single buffer busies them here.
void start_read(struct buf *bp) {
  if ((bp->b_flags & B_CLUSTER) == 0) vfs_busy_pages(bp, 0);
  bp->b_flags &= ~B_INVAL;
  bp->b_ioflags &= ~BIO_ERROR;
  if ((bp->b_flags & B_ASYNC) || bp->b_iodone != nullptr) buf_kernproc(bp);
  bstrategy(bp);
  count_block(true);
}

}  // namespace

extern "C" struct buf *cluster_rbuild(struct vnode *vp, uint64_t filesize, int64_t lbn, int64_t blkno, long size,
                                      int run, struct buf *fbp) {
  auto usize = static_cast<uint64_t>(size);
  while (run > 0 && usize * static_cast<uint64_t>(lbn + run) > filesize) --run;

  struct buf *tbp;
  if (fbp != nullptr) {
    tbp = fbp;
    tbp->b_iocmd = BIO_READ;
  } else {
    tbp = getblk(vp, lbn, static_cast<int>(size), 0, 0, 0);
    if (tbp->b_flags & B_CACHE) return tbp;
    tbp->b_flags |= B_ASYNC | B_RAM;
    tbp->b_iocmd = BIO_READ;
  }
  tbp->b_blkno = blkno;
  if ((tbp->b_flags & B_MALLOC) || (tbp->b_flags & B_VMIO) == 0 || run <= 1) return tbp;
  struct buf *bp = trypbuf(&cluster_pbuf_freecnt);
  if (bp == nullptr) return tbp;

  cluster_init(bp, tbp, vp);
  bp->b_flags = B_ASYNC | B_CLUSTER | B_VMIO;
  bp->b_iocmd = BIO_READ;
  vm_object_t obj = tbp->b_bufobj->bo_object;
  int64_t expected = blkno;
  for (int i = 0; i < run; i++, expected += size / DEV_BSIZE) {
    if (i != 0) {
      if (static_cast<int64_t>(bp->b_npages) * PAGE_SIZE + static_cast<int64_t>(round_page(size)) > iosize_max(vp))
        break;
      tbp = getblk(vp, lbn + i, static_cast<int>(size), 0, 0, GETBLK_NOWAIT);
      if (tbp == nullptr) break;
      VI_LOCK(vp);
      bool unfit = (tbp->b_vflags & BV_BKGRDINPROG) || (tbp->b_flags & (B_CACHE | B_VMIO)) != B_VMIO;
      VI_UNLOCK(vp);
      if (unfit || any_page_valid(tbp)) {
        bqrelse(tbp);
        break;
      }
      if ((fbp != nullptr && i == 1) || i == run - 1) tbp->b_flags |= B_RAM;
      tbp->b_flags |= B_ASYNC;
      tbp->b_iocmd = BIO_READ;
      if (tbp->b_blkno == tbp->b_lblkno) {
        tbp->b_blkno = expected;
      } else if (tbp->b_blkno != expected) {
        brelse(tbp);
        break;
      }
    }
    buf_kernproc(tbp);
    bufcluster::of(bp->b_cluster_head).insert_tail(tbp);
    VM_OBJECT_LOCK(obj);
    mtx_lock(&vm_page_queue_mtx);
    take_pages(bp, tbp);
    bogus_valid_pages(tbp);
    mtx_unlock(&vm_page_queue_mtx);
    VM_OBJECT_UNLOCK(obj);
    if (tbp->b_bcount != size)
      printf("warning: tbp->b_bcount wrong %ld vs %ld\n", static_cast<long>(tbp->b_bcount), size);
    if (tbp->b_bufsize != size)
      printf("warning: tbp->b_bufsize wrong %ld vs %ld\n", static_cast<long>(tbp->b_bufsize), size);
    bp->b_bcount += static_cast<int32_t>(size);
    bp->b_bufsize += static_cast<int32_t>(size);
  }
  VM_OBJECT_LOCK(obj);
  bogus_valid_pages(bp);
  VM_OBJECT_UNLOCK(obj);
  map_cluster(bp, "cluster_rbuild");
  return bp;
}

extern "C" void cluster_callback(struct buf *bp) {
  int error = (bp->b_ioflags & BIO_ERROR) ? bp->b_error : 0;
  pmap_qremove(trunc_page(reinterpret_cast<vm_offset_t>(bp->b_data)), bp->b_npages);
  auto &parts = bufcluster::of(bp->b_cluster_head);
  parts.foreach_safe([error](struct buf *tbp) {
    if (error != 0) {
      tbp->b_ioflags |= BIO_ERROR;
      tbp->b_error = error;
    } else {
      tbp->b_dirtyoff = tbp->b_dirtyend = 0;
      tbp->b_flags &= ~B_INVAL;
      tbp->b_ioflags &= ~BIO_ERROR;
      // The releases while the cluster was built dropped the request to
      // free a direct buffer after its I/O.
      if (tbp->b_flags & B_DIRECT) tbp->b_flags |= B_RELBUF;
    }
    bufdone(tbp);
  });
  pbrelvp(bp);
  relpbuf(bp, &cluster_pbuf_freecnt);
}

extern "C" int cluster_read(struct vnode *vp, uint64_t filesize, int64_t lblkno, long size, struct ucred *,
                            long totread, int seqcount, struct buf **bpp) {
  int racluster = iosize_max(vp) / static_cast<int>(size);
  unsigned maxra_u = min(static_cast<u_int>(seqcount), static_cast<u_int>(read_max));
  maxra_u = min(maxra_u, static_cast<u_int>(nbuf / 8));
  int64_t maxra = maxra_u;
  auto usize = static_cast<uint64_t>(size);
  if (static_cast<uint64_t>(lblkno + maxra + 1) * usize > filesize)
    maxra = static_cast<int64_t>(filesize / usize) - lblkno;

  struct buf *bp = getblk(vp, lblkno, static_cast<int>(size), 0, 0, 0);
  *bpp = bp;
  struct buf *reqbp = bp;
  int64_t origblkno = lblkno;
  int error = 0;

  if (bp->b_flags & B_CACHE) {
    if (seqcount == 0 || (bp->b_flags & B_RAM) == 0) return 0;
    // The reader reached the read-ahead mark: find the end of the cached
    // run and read on from there, marking where the next read-ahead is due.
    bp->b_flags &= ~B_RAM;
    VI_LOCK(vp);
    int64_t i;
    for (i = 1; i < maxra; i++) {
      struct buf *rbp = gbincore(&vp->v_bufobj, lblkno + i);
      if (rbp == nullptr || (rbp->b_flags & B_INVAL)) break;
      if ((i % racluster) == racluster - 1 || i == maxra - 1) {
        if (buf_lock(rbp, LK_EXCLUSIVE | LK_NOWAIT, nullptr) == 0) {
          rbp->b_flags |= B_RAM;
          buf_unlock(rbp);
        }
      }
    }
    VI_UNLOCK(vp);
    if (i >= maxra) return 0;
    lblkno += i;
    reqbp = bp = nullptr;
  } else {
    auto firstread = static_cast<uint64_t>(bp->b_offset);
    auto toread = static_cast<uint64_t>(totread);
    if (toread > filesize - firstread) toread = filesize - firstread;
    auto nblks = static_cast<int64_t>(howmany(toread, usize));
    if (nblks > racluster) nblks = racluster;
    int ncontig = 0;
    int64_t blkno = nblks > 1 ? map_block(vp, lblkno, &ncontig) : -1;
    if (ncontig > 0) {
      ncontig = static_cast<int>(MIN(static_cast<int64_t>(ncontig) + 1, nblks));
      if (ncontig < nblks) nblks = ncontig;
      bp = cluster_rbuild(vp, filesize, lblkno, blkno, size, static_cast<int>(nblks), bp);
      lblkno += bp->b_bufsize / size;
    } else {
      bp->b_flags |= B_RAM;
      bp->b_iocmd = BIO_READ;
      lblkno += 1;
    }
  }
  if (bp != nullptr) start_read(bp);

  while (lblkno < origblkno + maxra) {
    int ncontig;
    int64_t blkno = map_block(vp, lblkno, &ncontig, &error);
    if (blkno == -1) break;
    struct buf *rbp;
    if (ncontig > 0) {
      rbp = cluster_rbuild(vp, filesize, lblkno, blkno, size, imin(ncontig + 1, racluster), nullptr);
      lblkno += rbp->b_bufsize / size;
    } else {
      rbp = getblk(vp, lblkno, static_cast<int>(size), 0, 0, 0);
      lblkno += 1;
      if ((rbp->b_flags & B_DELWRI) == 0) {
        rbp->b_flags |= B_ASYNC | B_RAM;
        rbp->b_iocmd = BIO_READ;
        rbp->b_blkno = blkno;
      }
    }
    if (rbp->b_flags & B_DELWRI) {
      bqrelse(rbp);
      continue;
    }
    if (rbp->b_flags & B_CACHE) {
      rbp->b_flags &= ~B_ASYNC;
      bqrelse(rbp);
      continue;
    }
    start_read(rbp);
  }
  if (reqbp != nullptr) return bufwait(reqbp);
  return error;
}

// Writing.

namespace {

bool page_busy(struct buf *tbp) {
  for (int j = 0; j < tbp->b_npages; j++)
    if (tbp->b_pages[j]->flags & PG_BUSY) return true;
  return false;
}

// Locks the dirty buffer of lblkno for writing without waiting, or returns
// null; the vnode interlock is taken and dropped here.
struct buf *lock_dirty(struct vnode *vp, int64_t lblkno) {
  VI_LOCK(vp);
  struct buf *tbp = gbincore(&vp->v_bufobj, lblkno);
  if (tbp == nullptr || (tbp->b_vflags & BV_BKGRDINPROG)) {
    VI_UNLOCK(vp);
    return nullptr;
  }
  if (buf_lock(tbp, LK_EXCLUSIVE | LK_NOWAIT | LK_INTERLOCK, VI_MTX(vp)) != 0) return nullptr;
  return tbp;
}

}  // namespace

extern "C" int cluster_wbuild(struct vnode *vp, int size, int64_t start_lbn, int len) {
  int totalwritten = 0;
  int dbsize = btodb(size);
  while (len > 0) {
    struct buf *tbp = lock_dirty(vp, start_lbn);
    if (tbp == nullptr) {
      ++start_lbn;
      --len;
      continue;
    }
    if ((tbp->b_flags & (B_DELWRI | B_INVAL)) != B_DELWRI) {
      buf_unlock(tbp);
      ++start_lbn;
      --len;
      continue;
    }
    bremfree(tbp);
    tbp->b_flags &= ~B_DONE;

    struct buf *bp = nullptr;
    if ((tbp->b_flags & (B_VMIO | B_MALLOC | B_CLUSTEROK)) == (B_VMIO | B_CLUSTEROK) &&
        tbp->b_bcount == tbp->b_bufsize && tbp->b_bcount == size && len != 1)
      bp = getpbuf(&cluster_pbuf_freecnt);
    if (bp == nullptr) {
      totalwritten += tbp->b_bufsize;
      bawrite(tbp);
      ++start_lbn;
      --len;
      continue;
    }

    if (tbp->b_wcred != nullptr) bp->b_wcred = crhold(tbp->b_wcred);
    cluster_init(bp, tbp, vp);
    bp->b_flags |= B_CLUSTER | (tbp->b_flags & (B_VMIO | B_NEEDCOMMIT));
    int i;
    for (i = 0; i < len; ++i, ++start_lbn) {
      if (i != 0) {
        tbp = lock_dirty(vp, start_lbn);
        if (tbp == nullptr) break;
        constexpr uint32_t kMatch = B_VMIO | B_NEEDCOMMIT;
        if ((tbp->b_flags & (B_CLUSTEROK | B_INVAL | B_DELWRI)) != (B_DELWRI | B_CLUSTEROK) ||
            (tbp->b_flags & kMatch) != (bp->b_flags & kMatch) || tbp->b_wcred != bp->b_wcred ||
            tbp->b_bcount != size || tbp->b_blkno != bp->b_blkno + static_cast<int64_t>(dbsize) * i ||
            bp->b_npages + tbp->b_npages > iosize_max(vp) / static_cast<int>(PAGE_SIZE)) {
          buf_unlock(tbp);
          break;
        }
        bremfree(tbp);
        tbp->b_flags &= ~B_DONE;
      }
      if (tbp->b_flags & B_VMIO) {
        vm_object_t obj = tbp->b_bufobj->bo_object;
        VM_OBJECT_LOCK(obj);
        if (i != 0 && page_busy(tbp)) {
          VM_OBJECT_UNLOCK(obj);
          bqrelse(tbp);
          break;
        }
        mtx_lock(&vm_page_queue_mtx);
        take_pages(bp, tbp);
        mtx_unlock(&vm_page_queue_mtx);
        VM_OBJECT_UNLOCK(obj);
      }
      bp->b_bcount += size;
      bp->b_bufsize += size;
      bundirty(tbp);
      tbp->b_flags &= ~B_DONE;
      tbp->b_ioflags &= ~BIO_ERROR;
      tbp->b_flags |= B_ASYNC;
      tbp->b_iocmd = BIO_WRITE;
      reassignbuf(tbp);
      bufobj_wref(tbp->b_bufobj);
      buf_kernproc(tbp);
      bufcluster::of(bp->b_cluster_head).insert_tail(tbp);
    }
    map_cluster(bp, "cluster_wbuild");
    totalwritten += bp->b_bufsize;
    bp->b_dirtyoff = 0;
    bp->b_dirtyend = bp->b_bufsize;
    bawrite(bp);
    len -= i;
  }
  return totalwritten;
}

namespace {

// A completed cluster (start, len) is pushed as the write_behind tunable says.
void write_behind_push(struct vnode *vp, int lblocksize, int64_t start, int len) {
  switch (write_behind) {
    case 1:
      cluster_wbuild(vp, lblocksize, start, len);
      break;
    case 2:
      if (start >= len) cluster_wbuild(vp, lblocksize, start - len, len);
      break;
    default:
      break;
  }
}

void map_if_unmapped(struct buf *bp) {
  if (bp->b_blkno == bp->b_lblkno) bp->b_blkno = map_block(bp->b_vp, bp->b_lblkno, nullptr);
}

}  // namespace

namespace {

// The buffers of the cluster being gathered and last, for the file
// system's block reallocation.
struct cluster_save *cluster_collectbufs(struct vnode *vp, struct buf *last_bp) {
  int len = static_cast<int>(vp->v_lastw - vp->v_cstart + 1);
  auto *buflist = static_cast<struct cluster_save *>(
      malloc(sizeof(struct cluster_save) + sizeof(struct buf *) * static_cast<size_t>(len + 1), M_SEGMENT, M_WAITOK));
  buflist->bs_nchildren = 0;
  buflist->bs_children = reinterpret_cast<struct buf **>(buflist + 1);
  for (int i = 0; i < len; i++) {
    struct buf *bp;
    (void)bread(vp, vp->v_cstart + i, last_bp->b_bcount, nullptr, &bp);
    buflist->bs_children[i] = bp;
    map_if_unmapped(bp);
  }
  buflist->bs_children[len] = last_bp;
  map_if_unmapped(last_bp);
  buflist->bs_nchildren = len + 1;
  return buflist;
}

}  // namespace

extern "C" void cluster_write(struct buf *bp, uint64_t filesize, int seqcount) {
  struct vnode *vp = bp->b_vp;
  int async, lblocksize;
  if (vp->v_type == VREG) {
    async = vp->v_mount->mnt_flag & MF_ASYNC;
    lblocksize = static_cast<int>(vp->v_mount->mnt_stat.f_iosize);
  } else {
    async = 0;
    lblocksize = bp->b_bufsize;
  }
  int64_t lbn = bp->b_lblkno;
  if (lbn == 0) vp->v_lasta = vp->v_clen = vp->v_cstart = vp->v_lastw = 0;
  bool ends_file = static_cast<uint64_t>(bp->b_offset + lblocksize) == filesize;

  // The buffer leaves our hands with its write: the state it leaves behind
  // is recorded first, with the block mapped as bdwrite would map it.
  auto last_write = [&] {
    if (vp->v_type != VCHR) map_if_unmapped(bp);
    vp->v_lastw = lbn;
    vp->v_lasta = bp->b_blkno;
  };

  if (vp->v_clen != 0 && lbn == vp->v_lastw + 1 && bp->b_blkno == vp->v_lasta + btodb(lblocksize)) {
    last_write();
    if (lbn == vp->v_cstart + vp->v_clen) {
      // The cluster is complete.
      bdwrite(bp);
      if (seqcount > 1) write_behind_push(vp, lblocksize, vp->v_cstart, vp->v_clen + 1);
      vp->v_clen = 0;
      vp->v_cstart = lbn + 1;
    } else if (buf_page_shortage_severe()) {
      bawrite(bp);
    } else {
      bdwrite(bp);
    }
    return;
  }

  // A new cluster may start here.
  int maxclen = iosize_max(vp) / lblocksize - 1;
  if (vp->v_clen != 0) {
    int cursize = static_cast<int>(vp->v_lastw - vp->v_cstart + 1);
    if (lbn == vp->v_lastw + 1 && ends_file && cursize < vp->v_clen) {
      // The file grows block by block: ask the file system to place the
      // gathered run contiguously.
      struct cluster_save *buflist = cluster_collectbufs(vp, bp);
      int n = buflist->bs_nchildren;
      if (VOP_REALLOCBLKS(vp, buflist) == 0) {
        last_write();
        for (int i = 0; i < n; i++) bdwrite(buflist->bs_children[i]);
        free(buflist, M_SEGMENT);
        return;
      }
      for (int i = 0; i < n - 1; i++) brelse(buflist->bs_children[i]);
      free(buflist, M_SEGMENT);
      if (seqcount > 1) write_behind_push(vp, lblocksize, vp->v_cstart, cursize);
    } else if (async == 0 && seqcount > 0) {
      write_behind_push(vp, lblocksize, vp->v_cstart, cursize);
    }
  }
  if (vp->v_type == VREG && !ends_file && bp->b_blkno == bp->b_lblkno) {
    int run = 0;
    int error = VOP_BMAP(vp, lbn, nullptr, &bp->b_blkno, &run, nullptr);
    if (error != 0 || bp->b_blkno == -1) {
      vp->v_clen = 0;
      vp->v_cstart = lbn + 1;
      last_write();
      bawrite(bp);
      return;
    }
    maxclen = run;
  }
  vp->v_clen = maxclen;
  last_write();
  if (async == 0 && maxclen == 0) {
    vp->v_cstart = lbn + 1;
    bawrite(bp);
  } else {
    vp->v_cstart = lbn;
    bdwrite(bp);
  }
}
