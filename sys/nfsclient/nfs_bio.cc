// Buffered I/O of NFS files: reads with read-ahead, writes that keep each
// buffer's dirty bytes exact, unstable writes waiting for their commit, and
// the I/O daemons that take asynchronous buffers off a mount's queue.

#include "nfsclient/nfs_bio.h"

#include "nfs4client/nfs4_vnops.h"

#include "nfs/nfsproto.h"
#include "nfsclient/nfs.h"
#include "nfsclient/nfs_dir.h"
#include "nfsclient/nfs_node.h"
#include "nfsclient/nfs_socket.h"
#include "nfsclient/nfs_vfsops.h"
#include "nfsclient/nfsargs.h"
#include "nfsclient/nfsmount.h"
#include "nfsclient/nfsnode.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/kenv.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/kthread.h"
#include "sys/lockmgr.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/signalvar.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "sys/vmmeter.h"
#include "vm/pmap.h"
#include "vm/vm_extern.h"
#include "vm/vm_object.h"
#include "vm/vm_page.h"
#include "vm/vm_pageout.h"
#include "vm/vm_pager.h"

// Moves file data between callers, the buffer cache and the mount's RPC table. nfs_bioread and
// nfs_write find blocks through nfs_getcacheblk and fill or flush them through nfs_doio, run
// either by the caller or, once nfs_asyncio has queued the buffer on the mount, by a daemon in
// nfssvc_iod. Direct transfers and the pager's entries bypass the cache and call the RPCs over
// descriptors instead. The node's n_size and NMODIFIED and each buffer's dirty range tie the
// cached paths together. An unstable write leaves B_NEEDCOMMIT on its buffer, and a later pass
// through nfs_doio commits it.
MALLOC_DEFINE(M_NFSDIRECTIO, "NFS DirectIO", "NFS Direct IO async write state");

// The process asleep in a slot, or null when that daemon is busy, starting or absent. The entry's
// address is also the channel it sleeps on, and nfs_asyncio claims a sleeper by clearing the
// entry, so a second buffer can't claim the same one.
struct proc *nfs_iodwant[NFS_MAXASYNCDAEMON];
// The mount a slot serves. A non-null entry is matched by one count in that mount's nm_bufqiods;
// code that changes one must change the other, or nfs_asyncio would queue buffers for a mount that
// no daemon serves.
struct nfsmount *nfs_iodmount[NFS_MAXASYNCDAEMON];
// Nonzero while a slot is taken, from just before its process is created until the daemon exits.
int nfs_asyncdaemon[NFS_MAXASYNCDAEMON];
// Running daemons, counted under nfsiod_mtx. The queue limits scale with it: writers sleep at
// twice this number of queued buffers and are woken when the queue has drained to this number.
int nfs_numasync;
// Daemons in slots below this one sleep without a time limit; those at or above it exit after
// nfs_iodmaxidle seconds without work.
int nfs_iodmin = 4;
int nfs_iodmax = 20;
int nfs_iodmaxidle = 120;
int nfs_defect;
int nfs_directio_enable;
// When zero, nfs_getpages refuses regular files whose node has NNONCACHE set, while nfs_putpages
// just logs them and still writes.
int nfs_directio_allow_mmap = 1;

namespace {

constexpr int PWAIT = 104;  // sleep priority of an idle daemon
constexpr int NFS_MAXPATHLEN = 1024;

int is_v3(struct nfsmount *nmp) { return (nmp->nm_flag & NFSMNT_NFSV3) != 0; }

// A version-3 mount learns the server's limits before its first transfer.
void need_fsinfo(struct vnode *vp, struct nfsmount *nmp, struct ucred *cred, struct thread *td) {
  // The result is dropped on purpose: while NFSSTA_GOTFSINFO stays unset, the next transfer asks
  // again.
  if (is_v3(nmp) && !(nmp->nm_state & NFSSTA_GOTFSINFO)) (void)nfs_fsinfo(nmp, vp, cred, td);
}

// The error for a null buffer. It falls back to EINTR when no signal is found, so that a failed
// buffer lookup can't be returned as success.
int sigerr_or_eintr(struct nfsmount *nmp, struct thread *td) {
  int error = nfs_sigintr(nmp, nullptr, td);
  return error != 0 ? error : EINTR;
}

// The read/size lock: exclusive, recursive, failing when it had to sleep.
int rslock(struct nfsnode *np, struct thread *td) {
  // LK_SLEEPFAIL makes a lock that had to be waited for come back as ENOLCK and not held. Callers
  // then start over, because n_size may have changed during the sleep and sizes worked out before
  // it are stale.
  return lockmgr(&np->n_rslock, LK_EXCLUSIVE | LK_CANRECURSE | LK_SLEEPFAIL, nullptr, td);
}
void rsunlock(struct nfsnode *np, struct thread *td) { (void)lockmgr(&np->n_rslock, LK_RELEASE, nullptr, td); }

// Hands a read-ahead buffer to a daemon, or gives it back invalid.
bool start_readahead(struct nfsmount *nmp, struct buf *rabp, struct ucred *cred, struct thread *td) {
  // A buffer that is cached or holds delayed writes needs no read, and reading over dirty bytes
  // would lose them.
  if (rabp->b_flags & (B_DELWRI | B_CACHE)) {
    brelse(rabp);
    return true;
  }
  rabp->b_flags |= B_ASYNC;
  rabp->b_iocmd = BIO_READ;
  vfs_busy_pages(rabp, 0);
  if (nfs_asyncio(nmp, rabp, cred, td) != 0) {
    // No daemon took the buffer. Its contents were not read, so it is marked invalid before
    // release; otherwise a later lookup could take it for file data. The false result tells the
    // caller to stop reading ahead.
    rabp->b_flags |= B_INVAL;
    rabp->b_ioflags |= BIO_ERROR;
    vfs_unbusy_pages(rabp);
    brelse(rabp);
    return false;
  }
  return true;
}

// Reads a buffer now; the buffer stays locked for the caller.
int read_now(struct vnode *vp, struct buf *bp, struct ucred *cred, struct thread *td) {
  // Without B_ASYNC, bufdone in nfs_doio leaves the buffer locked, so the caller must release it
  // on success and on failure alike.
  bp->b_flags &= ~B_ASYNC;
  bp->b_iocmd = BIO_READ;
  vfs_busy_pages(bp, 0);
  return nfs_doio(vp, bp, cred, td);
}

}  // namespace

// Finds or creates the buffer of block bn. Null comes back just on interruptible mounts, once
// nfs_sigintr reports a signal, so callers turn null into an interrupt error.
struct buf *nfs_getcacheblk(struct vnode *vp, int64_t bn, int size, struct thread *td) {
  struct nfsmount *nmp = VFSTONFS(vp->v_mount);
  struct buf *bp;
  if (nmp->nm_flag & NFSMNT_INT) {
    struct __sigset oldset;
    nfs_set_sigmask(td, &oldset);
    bp = getblk(vp, bn, size, PCATCH, 0, 0);
    nfs_restore_sigmask(td, &oldset);
    // After the first interruptible wait fails, the later ones don't catch signals but time out
    // after two seconds. A signal that nfs_sigintr doesn't count thus can't make this loop spin.
    while (bp == nullptr) {
      if (nfs_sigintr(nmp, nullptr, td) != 0) return nullptr;
      bp = getblk(vp, bn, size, 0, 2 * hz, 0);
    }
  } else {
    bp = getblk(vp, bn, size, 0, 0, 0);
  }
  if (bp != nullptr && vp->v_type == VREG) {
    int biosize = static_cast<int>(vp->v_mount->mnt_stat.f_iosize);
    // Converts a file block number to DEV_BSIZE units, from which nfs_doio computes the byte
    // offset. With 8192-byte blocks and 512-byte units, block 3 gets 3 * 16 = 48, and 48 * 512 =
    // 24576 is its place in the file.
    bp->b_blkno = bn * (biosize / DEV_BSIZE);
  }
  return bp;
}

// Writes out (with V_SAVE) and discards the node's buffers. NMODIFIED is cleared just when that
// succeeds, so a failed or interrupted flush still leaves the node known as modified.
int nfs_vinvalbuf(struct vnode *vp, int flags, struct thread *td, int intrflg) {
  if (vp->v_iflag & VI_DOOMED) return 0;
  struct nfsmount *nmp = VFSTONFS(vp->v_mount);
  struct nfsnode *np = VTONFS(vp);
  // Callers may pass intrflg as 1 without looking at the mount; it has no effect unless the mount
  // is interruptible.
  if (!(nmp->nm_flag & NFSMNT_INT)) intrflg = 0;
  int slpflag = intrflg ? PCATCH : 0;
  int slptimeo = 0;
  // The buffers are invalidated under an exclusive vnode lock; the caller's
  // lock is given back as it was.
  int old_lock = VOP_ISLOCKED(vp, td);
  // A shared lock is upgraded and a missing one taken, and the same test on old_lock below undoes
  // exactly that. Each way out of the loop must reach that code, hence the breaks instead of
  // returns.
  if (old_lock == LK_SHARED)
    (void)vn_lock(vp, LK_UPGRADE | LK_RETRY, td);
  else if (old_lock == 0)
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
  int error;
  while ((error = vinvalbuf(vp, flags, td, slpflag, slptimeo)) != 0) {
    if (intrflg) {
      int sigerr = nfs_sigintr(nmp, nullptr, td);
      if (sigerr != 0) {
        error = sigerr;
        break;
      }
    }
    // Only a wait is tried again: an error of the buffers' own writes would
    // come back for ever.
    if (error != EINTR && error != ERESTART && error != EWOULDBLOCK && error != EAGAIN) break;
    // Later attempts wait without catching signals but with a two-second limit, and nfs_sigintr is
    // asked after each one, as in nfs_getcacheblk.
    slpflag = 0;
    slptimeo = 2 * hz;
  }
  if (error == 0) np->n_flag &= ~NMODIFIED;
  if (old_lock == LK_SHARED)
    (void)vn_lock(vp, LK_DOWNGRADE | LK_RETRY, td);
  else if (old_lock == 0)
    (void)VOP_UNLOCK(vp, 0, td);
  return error;
}

// Reads through the cache in two stages: first the cached data is checked against the server's
// modification time, then the loop copies out one buffer per turn. It ends on an error, when the
// request is filled, or when a turn yields no bytes.
int nfs_bioread(struct vnode *vp, struct uio *uio, int ioflag, struct ucred *cred) {
  struct nfsnode *np = VTONFS(vp);
  struct thread *td = uio->td;
  struct nfsmount *nmp = VFSTONFS(vp->v_mount);
  if (uio->remaining == 0) return 0;
  if (uio->offset < 0) return EINVAL;
  need_fsinfo(vp, nmp, cred, td);
  // The sum is made in unsigned 64-bit arithmetic, which can't overflow once the offset is known
  // not to be negative. Directories are exempt, since their offsets are positions in a listing.
  if (vp->v_type != VDIR &&
      static_cast<uint64_t>(uio->offset) + static_cast<uint64_t>(uio->remaining) > nmp->nm_maxfilesize)
    return EFBIG;
  // Direct reads go straight into the caller's buffer.
  if (nfs_directio_enable && (ioflag & IOF_DIRECT) && vp->v_type == VREG) return nmp->nm_rpcops->nr_readrpc(vp, uio, cred);
  int biosize = static_cast<int>(vp->v_mount->mnt_stat.f_iosize);
  // The sequential-access hint sits in the upper bits of ioflag. It is scaled by biosize over
  // BKVASIZE: with blocks half that size, a hint of 8 becomes 4. The 64-bit product keeps a large
  // hint from overflowing.
  int seqcount = static_cast<int>(static_cast<int64_t>(ioflag >> IOF_SEQSHIFT) * biosize / BKVASIZE);
  struct vattr vattr;
  int error;
  // With changes of our own pending, a new modification time is expected, so a regular file keeps
  // its buffers and simply adopts the time. Without them, a different time means someone else
  // changed the file, and the buffers are dropped.
  if (np->n_flag & NMODIFIED) {
    if (vp->v_type != VREG) {
      if (vp->v_type != VDIR) panic("nfs: bioread, not dir");
      nmp->nm_rpcops->nr_invaldir(vp);
      if ((error = nfs_vinvalbuf(vp, V_SAVE, td, 1)) != 0) return error;
    }
    // Clearing the stamp makes the cached attributes count as expired, so VOP_GETATTR asks the
    // server.
    np->n_attrstamp = 0;
    if ((error = VOP_GETATTR(vp, &vattr, cred, td)) != 0) return error;
    np->n_mtime = vattr.va_mtime;
  } else {
    if ((error = VOP_GETATTR(vp, &vattr, cred, td)) != 0) return error;
    if ((np->n_flag & NSIZECHANGED) || np->n_mtime.tv_sec != vattr.va_mtime.tv_sec ||
        np->n_mtime.tv_nsec != vattr.va_mtime.tv_nsec) {
      if (vp->v_type == VDIR) nmp->nm_rpcops->nr_invaldir(vp);
      // V_SAVE writes dirty buffers out before they are discarded. The new time is recorded after
      // that succeeds, so a failed flush is tried again by the next read.
      if ((error = nfs_vinvalbuf(vp, V_SAVE, td, 1)) != 0) return error;
      np->n_mtime = vattr.va_mtime;
      np->n_flag &= ~NSIZECHANGED;
    }
  }
  int n = 0;
  do {
    struct buf *bp = nullptr;
    int on = 0;
    switch (vp->v_type) {
      case VREG: {
        nfsstats.biocache_reads++;
        int64_t lbn = uio->offset / biosize;
        // The mask works as a remainder because biosize is a power of two: offset 10000 with
        // 8192-byte blocks gives lbn 1 and on 1808.
        on = static_cast<int>(uio->offset & (biosize - 1));
        if (nmp->nm_readahead > 0 && static_cast<uint64_t>(lbn) == np->ra_expect_lbn) {
          // Read-ahead stops at the mount's limit, at the sequential hint or at the end of the
          // file, whichever comes first. Blocks already in the cache are passed over, and the
          // first buffer that no daemon takes ends it.
          for (int nra = 0; nra < nmp->nm_readahead && nra < seqcount &&
                            static_cast<uint64_t>(lbn + 1 + nra) * biosize < np->n_size;
               nra++) {
            int64_t rabn = lbn + 1 + nra;
            if (incore(&vp->v_bufobj, rabn) != nullptr) continue;
            struct buf *rabp = nfs_getcacheblk(vp, rabn, biosize, td);
            if (rabp == nullptr) return sigerr_or_eintr(nmp, td);
            if (!start_readahead(nmp, rabp, cred, td)) break;
          }
          np->ra_expect_lbn = static_cast<uint64_t>(lbn + 1);
        }
        int bcount;
        bool locked;
      again:
        // The buffer covers just the part of the block inside the file. With n_size 10000 and
        // 8192-byte blocks, block 0 gets 8192, block 1 gets 10000 - 8192 = 1808, and block 2 gets
        // 0, which ends the read.
        bcount = biosize;
        if (static_cast<uint64_t>(lbn) * biosize >= np->n_size)
          bcount = 0;
        else if (static_cast<uint64_t>(lbn + 1) * biosize > np->n_size)
          bcount = static_cast<int>(np->n_size - static_cast<uint64_t>(lbn) * biosize);
        locked = false;
        // A short size is correct just as long as n_size stands still. The lock keeps an appending
        // writer from growing the file between this computation and the lookup, which could
        // otherwise cut that writer's buffer back to the old size.
        if (bcount != biosize) {
          switch (rslock(np, td)) {
            case ENOLCK:
              goto again;
            case EIO:
              return EIO;
            case EINTR:
            case ERESTART:
              return EINTR;
            default:
              locked = true;
          }
        }
        bp = nfs_getcacheblk(vp, lbn, bcount, td);
        if (locked) rsunlock(np, td);
        if (bp == nullptr) return sigerr_or_eintr(nmp, td);
        if (!(bp->b_flags & B_CACHE)) {
          if ((error = read_now(vp, bp, cred, td)) != 0) {
            brelse(bp);
            return error;
          }
        }
        // Where the offset lies at or beyond the valid bytes n is 0, which the loop takes as the
        // end of the file.
        n = on < bcount ? imin(bcount - on, static_cast<int>(uio->remaining)) : 0;
        break;
      }
      case VLNK:
        nfsstats.biocache_readlinks++;
        bp = nfs_getcacheblk(vp, 0, NFS_MAXPATHLEN, td);
        if (bp == nullptr) return sigerr_or_eintr(nmp, td);
        if (!(bp->b_flags & B_CACHE)) {
          if ((error = read_now(vp, bp, cred, td)) != 0) {
            bp->b_ioflags |= BIO_ERROR;
            brelse(bp);
            return error;
          }
        }
        // b_resid is the part of the buffer the server left unfilled, so the difference is the
        // length of the link's text.
        n = imin(static_cast<int>(uio->remaining), NFS_MAXPATHLEN - bp->b_resid);
        on = 0;
        break;
      case VDIR: {
        nfsstats.biocache_readdirs++;
        // n_direofoffset is the directory's end once it is known, and 0 until then. A read at or
        // past it needs no call to the server.
        if (np->n_direofoffset != 0 && static_cast<uint64_t>(uio->offset) >= np->n_direofoffset) return 0;
        int64_t lbn = uio->offset / NFS_DIRBLKSIZ;
        on = static_cast<int>(uio->offset & (NFS_DIRBLKSIZ - 1));
        bp = nfs_getcacheblk(vp, lbn, NFS_DIRBLKSIZ, td);
        if (bp == nullptr) return sigerr_or_eintr(nmp, td);
        if (!(bp->b_flags & B_CACHE)) {
          error = read_now(vp, bp, cred, td);
          if (error != 0) brelse(bp);
          // The cookie for this block is missing or no longer accepted. Each block's cookie comes
          // from reading the one before it, so all blocks are dropped and read again in order;
          // another bad cookie on the way starts this over.
          while (error == NFSERR_BAD_COOKIE) {
            nmp->nm_rpcops->nr_invaldir(vp);
            error = nfs_vinvalbuf(vp, 0, td, 1);
            // Rebuild the cookies from the directory's start up to this block.
            for (int64_t i = 0; i <= lbn && error == 0; i++) {
              if (np->n_direofoffset != 0 && static_cast<uint64_t>(i) * NFS_DIRBLKSIZ >= np->n_direofoffset)
                return 0;
              bp = nfs_getcacheblk(vp, i, NFS_DIRBLKSIZ, td);
              if (bp == nullptr) return sigerr_or_eintr(nmp, td);
              if (!(bp->b_flags & B_CACHE)) {
                error = read_now(vp, bp, cred, td);
                // An invalid buffer read without error is the directory's end.
                if (error == 0 && (bp->b_flags & B_INVAL)) break;
              }
              // Earlier blocks are read just for their cookies and released at once. The wanted
              // block, i == lbn, stays locked for the copy below; on an error nothing stays held.
              if (error != 0 || i < lbn) {
                brelse(bp);
                bp = nullptr;
              }
            }
          }
          if (error != 0) return error;
        }
        // One block of read-ahead is enough for a directory, and it is skipped when this block was
        // the end or the next one would start at or past the known end. Failure to start it
        // doesn't fail the read.
        if (nmp->nm_readahead > 0 && !(bp->b_flags & B_INVAL) &&
            (np->n_direofoffset == 0 ||
             static_cast<uint64_t>(lbn + 1) * NFS_DIRBLKSIZ < np->n_direofoffset) &&
            incore(&vp->v_bufobj, lbn + 1) == nullptr) {
          struct buf *rabp = nfs_getcacheblk(vp, lbn + 1, NFS_DIRBLKSIZ, td);
          if (rabp != nullptr) (void)start_readahead(nmp, rabp, cred, td);
        }
        // The server may fill less than the buffer, so the unfilled tail is taken off along with
        // the bytes before the offset. An offset inside the tail gives a negative count, which
        // becomes 0 and ends the loop.
        n = imin(static_cast<int>(uio->remaining), NFS_DIRBLKSIZ - bp->b_resid - on);
        if (n < 0) n = 0;
        // Bytes past the directory's end are not handed out: at offset 1024 with the end at 1536,
        // n is cut to 512.
        if (np->n_direofoffset != 0 &&
            static_cast<uint64_t>(n) > np->n_direofoffset - static_cast<uint64_t>(uio->offset))
          n = static_cast<int>(np->n_direofoffset - static_cast<uint64_t>(uio->offset));
        break;
      }
      default:
        printf(" nfs_bioread: type %x unexpected\n", vp->v_type);
        bp = nullptr;
        break;
    }
    if (n > 0) error = uiomove(bp->b_data + on, n, uio);
    if (bp != nullptr) brelse(bp);
    // A link fits in one buffer, so a single turn is enough; without this the same text would be
    // copied again into the remaining space.
    if (vp->v_type == VLNK) n = 0;
  } while (error == 0 && uio->remaining > 0 && n > 0);
  return error;
}

// Writes through the cache. Checks and locking come first, then the loop takes one block per turn:
// size the buffer, read it if parts are missing, copy the bytes in, widen the dirty range, and
// start or delay the write.
int nfs_write(struct vop_write_args *ap) {
  struct uio *uio = ap->a_uio;
  struct thread *td = uio->td;
  struct vnode *vp = ap->a_vp;
  struct nfsnode *np = VTONFS(vp);
  struct ucred *cred = ap->a_cred;
  int ioflag = ap->a_ioflag;
  struct nfsmount *nmp = VFSTONFS(vp->v_mount);
  if (vp->v_type != VREG) return EIO;
  // An earlier asynchronous write failed after its caller had returned. nfs_doio left the error on
  // the node, and it is reported once here, before new bytes are accepted.
  if (np->n_flag & NWRITEERR) {
    np->n_flag &= ~NWRITEERR;
    return np->n_error;
  }
  need_fsinfo(vp, nmp, cred, td);
  int error;
  bool haverslock;
flush_and_restart:
  haverslock = false;
  if ((ioflag & (IOF_APPEND | IOF_SYNC)) && (np->n_flag & NMODIFIED)) {
    np->n_attrstamp = 0;
    if ((error = nfs_vinvalbuf(vp, V_SAVE, td, 1)) != 0) return error;
  }
restart:
  if (ioflag & IOF_APPEND) {
    np->n_attrstamp = 0;
    struct vattr vattr;
    if ((error = VOP_GETATTR(vp, &vattr, cred, td)) != 0) return error;
    // The append position is taken from n_size after the attributes are refreshed. When the lock
    // below had to be waited for, control returns to this point, since another writer may have
    // moved the end meanwhile.
    uio->offset = static_cast<int64_t>(np->n_size);
  }
  if (uio->offset < 0) return EINVAL;
  if (static_cast<uint64_t>(uio->offset) + static_cast<uint64_t>(uio->remaining) > nmp->nm_maxfilesize)
    return EFBIG;
  if (uio->remaining == 0) return 0;
  if (nfs_directio_enable && (ioflag & IOF_DIRECT) && vp->v_type == VREG)
    return nfs_directio_write(vp, uio, cred, ioflag);
  // A write that grows the file holds the lock to its end, so that n_size and the size of the last
  // buffer change together as seen by readers and other writers. Each exit from here on must
  // release it.
  if ((ioflag & IOF_APPEND) ||
      static_cast<uint64_t>(uio->offset) + static_cast<uint64_t>(uio->remaining) > np->n_size) {
    switch (rslock(np, td)) {
      case ENOLCK:
        goto restart;
      case EIO:
        return EIO;
      case EINTR:
      case ERESTART:
        return EINTR;
      default:
        haverslock = true;
    }
  }
  struct proc *p = td != nullptr ? td->td_proc : nullptr;
  if (p != nullptr) {
    PROC_LOCK(p);
    uint64_t lim = lim_cur(p, RLIMIT_FSIZE);
    // The whole request is refused when any part of it passes the process's file-size limit;
    // nothing is written up to the limit first.
    if (static_cast<uint64_t>(uio->offset) + static_cast<uint64_t>(uio->remaining) > lim) {
      psignal(p, SIGXFSZ);
      PROC_UNLOCK(p);
      if (haverslock) rsunlock(np, td);
      return EFBIG;
    }
    PROC_UNLOCK(p);
  }
  int biosize = static_cast<int>(vp->v_mount->mnt_stat.f_iosize);
  if (!(ioflag & IOF_SYNC)) {
    bool needrestart = false;
    // A request larger than nm_wcommitsize would pin too much uncommitted data, so it is made
    // synchronous. A caller that asked not to block gets EAGAIN instead.
    if (nmp->nm_wcommitsize < uio->remaining) {
      if (ioflag & IOF_NDELAY) {
        if (haverslock) rsunlock(np, td);
        return EAGAIN;
      }
      ioflag |= IOF_SYNC;
      if (np->n_flag & NMODIFIED) needrestart = true;
    } else if (np->n_flag & NMODIFIED) {
      int wouldcommit = 0;
      BO_LOCK(&vp->v_bufobj);
      for (struct buf *bp : iterate(bufvlist::of(vp->v_bufobj.bo_dirty.bv_hd)))
        if (bp->b_flags & B_NEEDCOMMIT) wouldcommit += bp->b_bcount;
      BO_UNLOCK(&vp->v_bufobj);
      if (wouldcommit + uio->remaining > nmp->nm_wcommitsize) needrestart = true;
    }
    if (needrestart) {
      if (haverslock) rsunlock(np, td);
      goto flush_and_restart;
    }
  }
  int n = 0;
  error = 0;
  do {
    nfsstats.biocache_writes++;
    int64_t lbn = uio->offset / biosize;
    int on = static_cast<int>(uio->offset & (biosize - 1));
    // The bytes for this block: up to its end or the end of the request. Writing 10000 bytes at
    // offset 8000 with 8192-byte blocks takes 192 bytes first, then 8192, then 1616.
    n = imin(biosize - on, static_cast<int>(uio->remaining));
    struct buf *bp;
    int bcount;
  again:
    // The buffer is looked up at its old size, on, and then grown to on + n. Asking for the larger
    // size at once would make a cached buffer look incomplete and cause a read of bytes the server
    // doesn't have.
    if (static_cast<uint64_t>(uio->offset) == np->n_size && n != 0) {
      // Appending: the block's valid bytes are kept as they are.
      bp = nfs_getcacheblk(vp, lbn, on, td);
      if (bp != nullptr) {
        // Growing a buffer can clear B_CACHE. The old bytes are still valid and the new ones are
        // about to be filled, so the flag is put back as it was.
        uint32_t save = bp->b_flags & B_CACHE;
        np->n_size = static_cast<uint64_t>(uio->offset) + static_cast<uint64_t>(n);
        np->n_flag |= NMODIFIED;
        vnode_pager_setsize(vp, np->n_size);
        bcount = on + n;
        (void)allocbuf(bp, bcount);
        bp->b_flags |= save;
      }
    } else {
      bcount = on + n;
      // The buffer must reach the file's end or the block's end, not just the end of this write.
      // With n_size 10000, writing 100 bytes at offset 8192 still takes a 1808-byte buffer; a
      // smaller one would cut off valid bytes.
      if (static_cast<uint64_t>(lbn) * biosize + static_cast<uint64_t>(bcount) < np->n_size) {
        if (static_cast<uint64_t>(lbn + 1) * biosize < np->n_size)
          bcount = biosize;
        else
          bcount = static_cast<int>(np->n_size - static_cast<uint64_t>(lbn) * biosize);
      }
      bp = nfs_getcacheblk(vp, lbn, bcount, td);
      if (static_cast<uint64_t>(uio->offset) + static_cast<uint64_t>(n) > np->n_size) {
        np->n_size = static_cast<uint64_t>(uio->offset) + static_cast<uint64_t>(n);
        np->n_flag |= NMODIFIED;
        vnode_pager_setsize(vp, np->n_size);
      }
    }
    if (bp == nullptr) {
      error = sigerr_or_eintr(nmp, td);
      break;
    }
    // All the buffer's bytes are about to be replaced, so they count as cached and the read from
    // the server is skipped.
    if (on == 0 && n == bcount) {
      bp->b_flags |= B_CACHE;
      bp->b_flags &= ~B_INVAL;
      bp->b_ioflags &= ~BIO_ERROR;
    }
    if (!(bp->b_flags & B_CACHE)) {
      if ((error = read_now(vp, bp, cred, td)) != 0) {
        brelse(bp);
        break;
      }
    }
    // The first writer's credentials stay with the buffer, held by a reference, because a daemon
    // may send it long after this call has returned.
    if (bp->b_wcred == nullptr) bp->b_wcred = crhold(cred);
    np->n_flag |= NMODIFIED;
    // The dirty range may not reach past the buffer's size, or bytes outside it would be sent. An
    // end of 3000 in a buffer of 1808 becomes 1808, and a range left empty by this is reset to
    // zero.
    if (bp->b_dirtyend > bcount) {
      printf("NFS append race @%lx:%d\n", static_cast<long>(bp->b_blkno * DEV_BSIZE), bp->b_dirtyend - bcount);
      bp->b_dirtyend = bcount;
    }
    if (bp->b_dirtyoff >= bp->b_dirtyend) bp->b_dirtyoff = bp->b_dirtyend = 0;
    // Bytes apart from the dirty ones are never merged with them: the
    // dirty region goes to the server first.
    if (bp->b_dirtyend > 0 && (on > bp->b_dirtyend || on + n < bp->b_dirtyoff)) {
      if (bwrite(bp) == EINTR) {
        error = EINTR;
        break;
      }
      // The buffer was given up by bwrite, so it is looked up again and sized afresh from the
      // present n_size.
      goto again;
    }
    error = uiomove(bp->b_data + on, n, uio);
    // The bytes differ from what an earlier unstable write sent, so a commit alone no longer
    // suffices: the buffer must be written again.
    bp->b_flags &= ~(B_NEEDCOMMIT | B_CLUSTEROK);
    if (error != 0) {
      bp->b_ioflags |= BIO_ERROR;
      brelse(bp);
      break;
    }
    if (bp->b_dirtyend > 0) {
      // The range grows to cover both parts: 100 to 200 dirty and a write of 150 to 300 give 100
      // to 300.
      bp->b_dirtyoff = imin(on, bp->b_dirtyoff);
      bp->b_dirtyend = imax(on + n, bp->b_dirtyend);
    } else {
      bp->b_dirtyoff = on;
      bp->b_dirtyend = on + n;
    }
    // The bytes copied in are valid in the buffer's pages, and the pending write is tracked by the
    // buffer's dirty range rather than by the pages.
    vfs_bio_set_validclean(bp, on, n);
    if (ioflag & IOF_SYNC) {
      if (ioflag & IOF_INVAL) bp->b_flags |= B_NOCACHE;
      if ((error = bwrite(bp)) != 0) break;
    } else if (n + on == biosize) {
      bp->b_flags |= B_ASYNC;
      (void)nmp->nm_rpcops->nr_writebp(bp, 0, nullptr);
    } else {
      bdwrite(bp);
    }
  } while (uio->remaining > 0 && n > 0);
  if (haverslock) rsunlock(np, td);
  return error;
}

// ---- direct writes, which bypass the cache ----------------------------------

namespace {

// Moves a descriptor on by n bytes of its current segment.
void uio_advance(struct uio *uio, int n) {
  // Moves base, length, offset and residual together, so the descriptor stays consistent if the
  // write stops between chunks. The step to the next segment needs vector_count above 1, so it
  // doesn't run past the last one.
  uio->vectors->base = static_cast<char *>(uio->vectors->base) + n;
  uio->vectors->len -= static_cast<uint32_t>(n);
  uio->offset += n;
  uio->remaining -= n;
  if (uio->vectors->len == 0 && uio->vector_count > 1) {
    uio->vectors++;
    uio->vector_count--;
  }
}

// The next chunk: the residual, at most the write size and the current
// segment.
int direct_chunk(struct nfsmount *nmp, struct uio *uio) {
  // For example, 100000 bytes left, a write size of 32768 and a segment of 20000 give 20000. A
  // chunk thus doesn't cross segments, and one iovec describes it.
  int n = imin(static_cast<int>(uio->remaining), nmp->nm_wsize);
  return imin(n, static_cast<int>(uio->vectors->len));
}

// A queued direct write: its descriptor over a copy of the caller's bytes.
struct direct_write {
  struct uio uio;
  struct iovec iov;
  void *data;  // the copy, as allocated (the descriptor moves on over it)
};

void direct_write_free(struct direct_write *dw) {
  free(dw->data, M_NFSDIRECTIO);
  free(dw, M_NFSDIRECTIO);
}

}  // namespace

// Synchronous requests go out chunk by chunk in the caller's thread. Others are copied and queued
// for the daemons, and a chunk that can't be queued sends the rest of the request down the
// synchronous path.
int nfs_directio_write(struct vnode *vp, struct uio *uiop, struct ucred *cred, int ioflag) {
  struct nfsmount *nmp = VFSTONFS(vp->v_mount);
  struct thread *td = uiop->td;
  int error;
  if (ioflag & IOF_SYNC) {
  do_sync:
    while (uiop->remaining > 0) {
      int size = direct_chunk(nmp, uiop);
      struct iovec iov = {uiop->vectors->base, static_cast<uint32_t>(size)};
      struct uio uio = {};
      uio.vectors = &iov;
      uio.vector_count = 1;
      uio.offset = uiop->offset;
      uio.remaining = size;
      uio.space = uiop->space;
      uio.rw = DIR_WRITE;
      uio.td = td;
      int iomode = NFSV3WRITE_FILESYNC, must_commit = 0;
      error = nmp->nm_rpcops->nr_writerpc(vp, &uio, cred, &iomode, &must_commit);
      if (error != 0) return error;
      // The caller's descriptor moves after the chunk has been written, so on an error it still
      // stands at the chunk that failed.
      uio_advance(uiop, size);
    }
    return 0;
  }
  while (uiop->remaining > 0) {
    int size = direct_chunk(nmp, uiop);
    // Each queued chunk holds a physical-I/O buffer until nfs_doio_directwrite returns it. Their
    // supply is counted in nfs_pbuf_freecnt, so getpbuf can wait here.
    struct buf *bp = getpbuf(&nfs_pbuf_freecnt);
    auto *dw = static_cast<struct direct_write *>(malloc(sizeof(struct direct_write), M_NFSDIRECTIO, M_WAITOK | M_ZERO));
    dw->data = malloc(static_cast<size_t>(size), M_NFSDIRECTIO, M_WAITOK);
    dw->iov = {dw->data, static_cast<uint32_t>(size)};
    dw->uio.vectors = &dw->iov;
    dw->uio.vector_count = 1;
    dw->uio.offset = uiop->offset;
    dw->uio.remaining = size;
    dw->uio.space = SEG_SYS;
    dw->uio.rw = DIR_WRITE;
    // The bytes must be fetched while the caller's address space is current, because a daemon has
    // no access to it.
    if (uiop->space == SEG_USER) {
      error = copyin(uiop->vectors->base, dw->data, static_cast<size_t>(size));
    } else {
      bcopy(uiop->vectors->base, dw->data, static_cast<size_t>(size));
      error = 0;
    }
    if (error == 0) {
      bp->b_flags |= B_DIRECT;
      bp->b_iocmd = BIO_WRITE;
      bp->b_wcred = cred != nullptr ? crhold(cred) : nullptr;
      bp->b_caller = dw;
      bp->b_vp = vp;
      // The hold keeps the vnode from being freed while the chunk is queued; the daemon drops it
      // when done.
      vhold(vp);
      // The credentials are already on the buffer, so none are passed. On success the buffer and
      // its chunk belong to the daemon and must not be touched here.
      error = nfs_asyncio(nmp, bp, nullptr, td);
      if (error != 0) {
        vdrop(vp);
        bp->b_vp = nullptr;
        if (bp->b_wcred != nullptr) crfree(bp->b_wcred);
        bp->b_wcred = nullptr;
        bp->b_flags &= ~B_DIRECT;
        bp->b_caller = nullptr;
      }
    }
    if (error != 0) {
      // Undone: an interrupt ends the write, anything else finishes it here.
      direct_write_free(dw);
      relpbuf(bp, &nfs_pbuf_freecnt);
      if (error == EINTR) return error;
      // uiop has not been moved past this chunk, so the synchronous loop begins with the same
      // bytes and none are skipped or sent twice.
      goto do_sync;
    }
    uio_advance(uiop, size);
  }
  return 0;
}

// The daemon's end of a queued direct write: sends the chunk as stable data, then undoes what
// nfs_directio_write set up. The fields are cleared before relpbuf, since the buffer goes back to
// a shared pool.
void nfs_doio_directwrite(struct buf *bp) {
  auto *dw = static_cast<struct direct_write *>(bp->b_caller);
  struct vnode *vp = bp->b_vp;
  struct nfsmount *nmp = VFSTONFS(vp->v_mount);
  int iomode = NFSV3WRITE_FILESYNC, must_commit = 0;
  (void)nmp->nm_rpcops->nr_writerpc(vp, &dw->uio, bp->b_wcred, &iomode, &must_commit);
  direct_write_free(dw);
  if (bp->b_wcred != nullptr) crfree(bp->b_wcred);
  bp->b_wcred = nullptr;
  bp->b_flags &= ~B_DIRECT;
  bp->b_caller = nullptr;
  bp->b_vp = nullptr;
  vdrop(vp);
  relpbuf(bp, &nfs_pbuf_freecnt);
}

// Queues a buffer for a daemon. Zero means the buffer now belongs to the daemon; on an error it
// was not queued and the caller still owns it, to do the I/O itself or give it up.
int nfs_asyncio(struct nfsmount *nmp, struct buf *bp, struct ucred *cred, struct thread *td) {
  // Commits are short: the caller does them itself when this mount
  // already keeps half the daemons busy.
  if (bp->b_iocmd == BIO_WRITE && (bp->b_flags & B_NEEDCOMMIT) && nmp->nm_bufqiods > nfs_numasync / 2)
    return EIO;
  int slpflag = (nmp->nm_flag & NFSMNT_INT) ? PCATCH : 0;
  int slptimeo = 0;
again:
  bool gotiod = false;
  for (int iod = 0; iod < nfs_numasync || iod < NFS_MAXASYNCDAEMON; iod++) {
    // A sleeper is taken off the idle list and tied to the mount before it is woken, so when it
    // runs it finds its work and no other caller can claim it.
    if (nfs_iodwant[iod] != nullptr) {
      gotiod = true;
      nfs_iodwant[iod] = nullptr;
      nfs_iodmount[iod] = nmp;
      nmp->nm_bufqiods++;
      wakeup(&nfs_iodwant[iod]);
      break;
    }
  }
  // The page-out daemon never starts one: creating a process takes memory
  // that only its own writes can free. Its buffer goes to the mount's busy
  // daemons, or it does the write itself.
  if (!gotiod && !curproc_is_pageproc()) {
    int iod = nfs_nfsiodnew();
    if (iod != -1) {
      gotiod = true;
      nfs_iodmount[iod] = nmp;
      nmp->nm_bufqiods++;
    }
  }
  // No daemon was idle and none could be started, but one already serving this mount will reach
  // the buffer in time. With none at all the caller must do the work.
  if (!gotiod && nmp->nm_bufqiods > 0) gotiod = true;
  if (!gotiod) return EIO;
  // Bounds the queue. With 4 daemons a caller sleeps at 8 queued buffers, and nfssvc_iod wakes the
  // waiters once 4 or fewer are left; the gap avoids a wakeup for each buffer.
  while (nmp->nm_bufqlen >= 2 * nfs_numasync) {
    nmp->nm_bufqwant = 1;
    int error = nfs_msleep(td, &nmp->nm_bufq, nullptr, slpflag | PRIBIO, "nfsaio", slptimeo);
    if (error != 0) {
      int sigerr = nfs_sigintr(nmp, nullptr, td);
      if (sigerr != 0) return sigerr;
      if (slpflag == PCATCH) {
        slpflag = 0;
        slptimeo = 2 * hz;
      }
    }
    // During the sleep the last daemon may have left this mount. A buffer queued now could wait
    // for ever, so a daemon is sought again.
    if (nmp->nm_bufqiods == 0) goto again;
  }
  // The daemon has no user credentials of its own. The buffer takes a reference to the caller's
  // unless it already carries some.
  if (bp->b_iocmd == BIO_READ) {
    if (bp->b_rcred == nullptr && cred != nullptr) bp->b_rcred = crhold(cred);
  } else {
    if (bp->b_wcred == nullptr && cred != nullptr) bp->b_wcred = crhold(cred);
  }
  if (bp->b_flags & B_REMFREE) bremfreef(bp);
  // Gives the buffer's lock to the kernel at large, since a daemon and not this thread will
  // release it. It must come before the insertion, after which a daemon may take the buffer.
  buf_kernproc(bp);
  bufqueue::of(nmp->nm_bufq).insert_tail(bp);
  nmp->nm_bufqlen++;
  return 0;
}

// Performs the I/O of one buffer and finishes it with bufdone on each path. td is null when a
// daemon calls. Errors of a read stay on the buffer; errors of a write either keep it dirty for
// another attempt or are recorded on the node.
int nfs_doio(struct vnode *vp, struct buf *bp, struct ucred *cr, struct thread *td) {
  struct nfsnode *np = VTONFS(vp);
  struct nfsmount *nmp = VFSTONFS(vp->v_mount);
  struct iovec io;
  struct uio uio = {};
  uio.vectors = &io;
  uio.vector_count = 1;
  uio.space = SEG_SYS;
  uio.td = td;
  bp->b_flags &= ~B_INVAL;
  bp->b_ioflags &= ~BIO_ERROR;
  int error = 0;
  int must_commit = 0;
  if (bp->b_iocmd == BIO_READ) {
    io.len = static_cast<uint32_t>(bp->b_bcount);
    uio.remaining = bp->b_bcount;
    io.base = bp->b_data;
    uio.rw = DIR_READ;
    switch (vp->v_type) {
      case VREG:
        uio.offset = bp->b_blkno * DEV_BSIZE;
        nfsstats.read_bios++;
        error = nmp->nm_rpcops->nr_readrpc(vp, &uio, cr);
        if (error == 0 && uio.remaining > 0) {
          // A hole or the server's end of file: the rest reads as zeros.
          int nread = bp->b_bcount - uio.remaining;
          bzero(bp->b_data + nread, static_cast<size_t>(uio.remaining));
          uio.remaining = 0;
        }
        // A running program whose file changed on the server could mix old and new pages, so the
        // process is killed. Daemons pass no thread, so read-ahead by them doesn't trigger this.
        if (td != nullptr && td->td_proc != nullptr && (vp->v_vflag & VV_TEXT) &&
            (np->n_mtime.tv_sec != np->n_vattr.va_mtime.tv_sec ||
             np->n_mtime.tv_nsec != np->n_vattr.va_mtime.tv_nsec)) {
          PROC_LOCK(td->td_proc);
          killproc(td->td_proc, "text file modification");
          PROC_UNLOCK(td->td_proc);
        }
        break;
      case VLNK:
        uio.offset = 0;
        nfsstats.readlink_bios++;
        error = nmp->nm_rpcops->nr_readlinkrpc(vp, &uio, cr);
        break;
      case VDIR:
        nfsstats.readdir_bios++;
        uio.offset = bp->b_lblkno * NFS_DIRBLKSIZ;
        // A server without READDIRPLUS gets READDIR for the rest of the
        // mount's life.
        if (nmp->nm_flag & NFSMNT_NFSV4) {
          error = nfs4_readdirrpc(vp, &uio, cr);
        } else if (nmp->nm_flag & NFSMNT_RDIRPLUS) {
          error = nfs_readdirplusrpc(vp, &uio, cr);
          if (error == NFSERR_NOTSUPP) nmp->nm_flag &= ~NFSMNT_RDIRPLUS;
        }
        // The flags are tested again rather than in an else, so that when READDIRPLUS has just
        // been refused the same buffer is filled by READDIR at once.
        if ((nmp->nm_flag & (NFSMNT_RDIRPLUS | NFSMNT_NFSV4)) == 0) error = nfs_readdirrpc(vp, &uio, cr);
        // Nothing was stored, so the block lies at the directory's end. B_INVAL without an error
        // is how nfs_bioread learns this, and it keeps the empty block from being cached.
        if (error == 0 && uio.remaining == bp->b_bcount) bp->b_flags |= B_INVAL;
        break;
      default:
        printf("nfs_doio:  type %x unexpected\n", vp->v_type);
        break;
    }
    if (error != 0) {
      bp->b_ioflags |= BIO_ERROR;
      bp->b_error = error;
    }
  } else {
    // The data was already sent unstable, so a commit of the dirty range may be all that is left.
    // If the commit fails, control falls through and the bytes, still in the buffer, are written
    // again.
    if ((bp->b_flags & B_NEEDCOMMIT) && bp->b_dirtyend > bp->b_dirtyoff) {
      uint64_t off = static_cast<uint64_t>(bp->b_blkno) * DEV_BSIZE + static_cast<uint64_t>(bp->b_dirtyoff);
      int retv = nmp->nm_rpcops->nr_commit(vp, off, bp->b_dirtyend - bp->b_dirtyoff, bp->b_wcred, td);
      if (retv == 0) {
        bp->b_dirtyoff = bp->b_dirtyend = 0;
        bp->b_flags &= ~(B_NEEDCOMMIT | B_CLUSTEROK);
        bp->b_resid = 0;
        bufdone(bp);
        return 0;
      }
      if (retv == NFSERR_STALEWRITEVERF) nfs_clearcommit(vp->v_mount);
    }
    // Bytes beyond the end of the file are never written.
    uint64_t boff = static_cast<uint64_t>(bp->b_blkno) * DEV_BSIZE;
    // The file may have been truncated since the bytes were written. For a block at 8192 and
    // n_size 10000, dirtyend is cut to 1808; for a block wholly beyond the end it becomes 0 and
    // nothing is sent.
    if (boff + static_cast<uint64_t>(bp->b_dirtyend) > np->n_size)
      bp->b_dirtyend = np->n_size > boff ? static_cast<int>(np->n_size - boff) : 0;
    if (bp->b_dirtyend > bp->b_dirtyoff) {
      io.len = static_cast<uint32_t>(bp->b_dirtyend - bp->b_dirtyoff);
      uio.remaining = static_cast<int32_t>(io.len);
      uio.offset = static_cast<int64_t>(boff) + bp->b_dirtyoff;
      io.base = bp->b_data + bp->b_dirtyoff;
      uio.rw = DIR_WRITE;
      nfsstats.write_bios++;
      // Unstable is chosen when B_ASYNC is set and the other three are clear. A synchronous write,
      // a rewrite after a failed commit, a buffer not to be cached or a cluster must be on stable
      // storage when the call returns.
      int iomode = (bp->b_flags & (B_ASYNC | B_NEEDCOMMIT | B_NOCACHE | B_CLUSTER)) == B_ASYNC
                       ? NFSV3WRITE_UNSTABLE
                       : NFSV3WRITE_FILESYNC;
      error = nmp->nm_rpcops->nr_writerpc(vp, &uio, cr, &iomode, &must_commit);
      // The server may store the data more firmly than asked and says so in iomode, in which case
      // no commit is due. B_CLUSTEROK is set just when the dirty range spans the whole buffer.
      if (error == 0 && iomode == NFSV3WRITE_UNSTABLE) {
        bp->b_flags |= B_NEEDCOMMIT;
        if (bp->b_dirtyoff == 0 && bp->b_dirtyend == bp->b_bcount) bp->b_flags |= B_CLUSTEROK;
      } else {
        bp->b_flags &= ~(B_NEEDCOMMIT | B_CLUSTEROK);
      }
      if (error == EINTR || error == EIO || error == ETIMEDOUT || (error == 0 && (bp->b_flags & B_NEEDCOMMIT))) {
        // Kept for a later attempt, or until its commit.
        bp->b_flags &= ~(B_INVAL | B_NOCACHE);
        if (!(bp->b_flags & B_PAGING)) {
          bdirty(bp);
          bp->b_flags &= ~B_DONE;
        } else if (error != 0) {
          // A pager's buffer is not kept here: its pages go back to the
          // pager, which must see the failure to keep them dirty.
          bp->b_ioflags |= BIO_ERROR;
          bp->b_error = error;
        }
        // A synchronous caller has to learn that the write didn't happen although the buffer stays
        // dirty; B_EINTR tells it.
        if (error != 0 && !(bp->b_flags & B_ASYNC)) bp->b_flags |= B_EINTR;
      } else {
        // Trying again wouldn't help with these errors, so the dirty range is dropped and the
        // error kept on the node, where the next nfs_write returns it.
        if (error != 0) {
          bp->b_ioflags |= BIO_ERROR;
          bp->b_error = np->n_error = error;
          np->n_flag |= NWRITEERR;
        }
        bp->b_dirtyoff = bp->b_dirtyend = 0;
      }
    } else {
      bp->b_resid = 0;
      bufdone(bp);
      return 0;
    }
  }
  bp->b_resid = uio.remaining;
  // The server's write verifier changed, so it may have lost data that was sent unstable earlier;
  // the mount's buffers awaiting a commit must be written again.
  if (must_commit) nfs_clearcommit(vp->v_mount);
  bufdone(bp);
  return error;
}

// Changes the file's size on this side. Growing just moves the end; shrinking also discards the
// buffers past it and trims the one the new end falls in.
int nfs_meta_setsize(struct vnode *vp, struct ucred *cred, struct thread *td, uint64_t nsize) {
  struct nfsnode *np = VTONFS(vp);
  uint64_t tsize = np->n_size;
  int biosize = static_cast<int>(vp->v_mount->mnt_stat.f_iosize);
  np->n_size = nsize;
  if (nsize >= tsize) {
    vnode_pager_setsize(vp, nsize);
    return 0;
  }
  int error = vtruncbuf(vp, cred, td, static_cast<int64_t>(nsize), biosize);
  // The new last block. For nsize 10000 and 8192-byte blocks that is block 1 with 1808 bytes, and
  // getting the buffer at this size cuts it.
  int64_t lbn = static_cast<int64_t>(nsize / static_cast<uint64_t>(biosize));
  int bufsize = static_cast<int>(nsize & static_cast<uint64_t>(biosize - 1));
  struct buf *bp = nfs_getcacheblk(vp, lbn, bufsize, td);
  if (bp == nullptr) return EINTR;
  // A dirty range past the new size would make nfs_doio address bytes the buffer no longer has, so
  // both ends are pulled back to it.
  if (bp->b_dirtyoff > bp->b_bcount) bp->b_dirtyoff = bp->b_bcount;
  if (bp->b_dirtyend > bp->b_bcount) bp->b_dirtyend = bp->b_bcount;
  bp->b_flags |= B_RELBUF;
  brelse(bp);
  vnode_pager_setsize(vp, nsize);
  return error;
}

// ---- the pager's entries ----------------------------------------------------

namespace {

uint64_t page_offset(vm_page_t m) { return static_cast<uint64_t>(m->pindex) << PAGE_SHIFT; }

// Frees every page of the run but the one the fault waits for.
void free_unwanted(vm_object_t object, vm_page_t *m, int npages, int keep) {
  // Pages are freed with the object lock taken first and the page-queue lock inside it, the order
  // used in nfs_getpages too.
  VM_OBJECT_LOCK(object);
  mtx_lock(&vm_page_queue_mtx);
  for (int i = 0; i < npages; i++)
    if (i != keep) vm_page_free(m[i]);
  mtx_unlock(&vm_page_queue_mtx);
  VM_OBJECT_UNLOCK(object);
}

// A one-segment descriptor over a physical-I/O buffer's window.
void window_uio(struct uio *uio, struct iovec *iov, void *base, int len, uint64_t off, enum uio_rw rw,
                struct thread *td) {
  iov->base = base;
  iov->len = static_cast<uint32_t>(len);
  *uio = {};
  uio->vectors = iov;
  uio->vector_count = 1;
  uio->offset = static_cast<int64_t>(off);
  uio->remaining = len;
  uio->space = SEG_SYS;
  uio->rw = rw;
  uio->td = td;
}

}  // namespace

// Fills a run of pages with one direct read. The page at reqpage is returned to the fault handler
// still busy; the others must be freed or released here on each path, or later users of them would
// wait for ever.
int nfs_getpages(struct vop_getpages_args *ap) {
  struct vnode *vp = ap->a_vp;
  vm_page_t *pages = ap->a_m;
  const int count = ap->a_count, reqpage = ap->a_reqpage;
  // Rounds up, so a last page filled in part is included: with 4096-byte pages, a count of 5000
  // makes 2 pages.
  const int npages = static_cast<int>((static_cast<unsigned>(count) + PAGE_SIZE - 1) / PAGE_SIZE);
  struct thread *td = curthread;
  struct ucred *cred = td->td_ucred;
  struct nfsmount *nmp = VFSTONFS(vp->v_mount);
  struct nfsnode *np = VTONFS(vp);
  vm_object_t object = vp->v_object;
  if (object == nullptr) {
    printf("nfs_getpages: called with non-merged cache vnode??\n");
    return PAGER_ERROR;
  }
  if (nfs_directio_allow_mmap == 0 && (np->n_flag & NNONCACHE) && vp->v_type == VREG) {
    printf("nfs_getpages: called on non-cacheable vnode??\n");
    return PAGER_ERROR;
  }
  need_fsinfo(vp, nmp, cred, td);
  // A page that already holds valid bytes (only the file's last one can):
  // the fault zeroes the rest.
  VM_OBJECT_LOCK(object);
  const bool valid = pages[reqpage]->valid != 0;
  VM_OBJECT_UNLOCK(object);
  if (valid) {
    free_unwanted(object, pages, npages, reqpage);
    return PAGER_OK;
  }
  struct buf *bp = getpbuf(&nfs_pbuf_freecnt);
  // The buffer is borrowed for its kernel address range alone. The pages are mapped there for the
  // call and must be unmapped before relpbuf, or the next user would write into them.
  const auto kva = reinterpret_cast<vm_offset_t>(bp->b_data);
  pmap_qenter(kva, pages, npages);
  cnt.v_vnodein++;
  cnt.v_vnodepgsin += static_cast<uint32_t>(npages);
  struct iovec iov;
  struct uio uio;
  window_uio(&uio, &iov, bp->b_data, count, page_offset(pages[0]), DIR_READ, td);
  int error = nmp->nm_rpcops->nr_readrpc(vp, &uio, cred);
  pmap_qremove(kva, npages);
  relpbuf(bp, &nfs_pbuf_freecnt);
  // With some bytes read before the error, the pages they cover are still used; just a wholly
  // failed read is refused.
  if (error != 0 && uio.remaining == count) {
    printf("nfs_getpages: error %d\n", error);
    free_unwanted(object, pages, npages, reqpage);
    return PAGER_ERROR;
  }
  // Pages wholly read are valid and clean, one read in part is valid up to
  // where the bytes end, the others stay invalid.
  const int size = count - uio.remaining;
  VM_OBJECT_LOCK(object);
  mtx_lock(&vm_page_queue_mtx);
  for (int i = 0, toff = 0; i < npages; i++, toff += static_cast<int>(PAGE_SIZE)) {
    vm_page_t m = pages[i];
    const int nextoff = toff + static_cast<int>(PAGE_SIZE);
    // Example with 4096-byte pages: 8192 asked and 3000 left make size 5192. Page 0 is complete
    // and becomes valid, page 1 is valid for 5192 - 4096 = 1096 bytes.
    if (nextoff <= size) {
      m->valid = VM_PAGE_BITS_ALL;
      m->dirty = 0;
      pmap_clear_modify(m);
    } else if (size > toff) {
      vm_page_set_validclean(m, 0, size - toff);
    }
    if (i == reqpage) continue;
    if (error != 0) {
      vm_page_free(m);
      continue;
    }
    // The neighbours weren't asked for by the fault, so without waiters they go to the inactive
    // queue, where they can be reclaimed early. vm_page_wakeup then ends their busy state.
    if (m->flags & PG_WAITERS)
      vm_page_activate(m);
    else
      vm_page_deactivate(m);
    vm_page_wakeup(m);
  }
  mtx_unlock(&vm_page_queue_mtx);
  VM_OBJECT_UNLOCK(object);
  return PAGER_OK;
}

// Writes a run of pages with one RPC and reports on each page in rtvals. The return value is the
// first page's result.
int nfs_putpages(struct vop_putpages_args *ap) {
  struct vnode *vp = ap->a_vp;
  vm_page_t *pages = ap->a_m;
  int count = ap->a_count;
  int *rtvals = ap->a_rtvals;
  const int npages = count / static_cast<int>(PAGE_SIZE);
  struct thread *td = curthread;
  struct ucred *cred = td->td_ucred;
  struct nfsmount *nmp = VFSTONFS(vp->v_mount);
  struct nfsnode *np = VTONFS(vp);
  need_fsinfo(vp, nmp, cred, td);
  if (nfs_directio_allow_mmap == 0 && (np->n_flag & NNONCACHE) && vp->v_type == VREG)
    printf("nfs_putpages: called on noncache-able vnode??\n");
  // Starting from PAGER_AGAIN means that pages not reached, because of an error, a short write or
  // the file's end, stay dirty for a later attempt.
  for (int i = 0; i < npages; i++) rtvals[i] = PAGER_AGAIN;
  // Pages beyond the end of the file are never written: the file does not
  // grow from its pages.
  const uint64_t offset = page_offset(pages[0]);
  // For pages at 8192 with a count of 8192 and n_size 10000, 1808 bytes are written; when the
  // first page already lies past the end, no call is made.
  if (offset + static_cast<uint64_t>(count) > np->n_size)
    count = np->n_size > offset ? static_cast<int>(np->n_size - offset) : 0;
  struct buf *bp = getpbuf(&nfs_pbuf_freecnt);
  const auto kva = reinterpret_cast<vm_offset_t>(bp->b_data);
  pmap_qenter(kva, pages, npages);
  cnt.v_vnodeout++;
  cnt.v_vnodepgsout += static_cast<uint32_t>(count / static_cast<int>(PAGE_SIZE));
  struct iovec iov;
  struct uio uio;
  window_uio(&uio, &iov, bp->b_data, count, offset, DIR_WRITE, td);
  int iomode = (ap->a_sync & PAGER_PUT_SYNC) ? NFSV3WRITE_FILESYNC : NFSV3WRITE_UNSTABLE;
  int must_commit = 0;
  int error = count > 0 ? nmp->nm_rpcops->nr_writerpc(vp, &uio, cred, &iomode, &must_commit) : 0;
  pmap_qremove(kva, npages);
  relpbuf(bp, &nfs_pbuf_freecnt);
  if (error == 0) {
    const int written = count - uio.remaining;
    // Rounded up so that the page holding the file's end counts as written: 1808 bytes make 1
    // page.
    const int nwritten = static_cast<int>((static_cast<unsigned>(written) + PAGE_SIZE - 1) / PAGE_SIZE);
    for (int i = 0; i < nwritten && i < npages; i++) {
      rtvals[i] = PAGER_OK;
      pages[i]->dirty = 0;
    }
    if (must_commit) nfs_clearcommit(vp->v_mount);
  }
  return rtvals[0];
}

// ---- the I/O daemons ---------------------------------------------------------

namespace {

// The daemons' exits are counted down under this lock; nfs_uninit waits
// on nfs_numasync.
struct mtx nfsiod_mtx;
bool nfsiod_mtx_ready;
// Sets the mutex up on first use, so code that may be first to need it must call this rather than
// name the mutex.
struct mtx *iod_lock() {
  if (!nfsiod_mtx_ready) {
    mtx_init(&nfsiod_mtx, "nfsiod", nullptr, MTX_DEF);
    nfsiod_mtx_ready = true;
  }
  return &nfsiod_mtx;
}

// The slot number travels in the pointer argument itself, so nothing needs to be allocated or
// freed for it.
void nfssvc_iod_main(void *arg) { kthread_exit(nfssvc_iod(static_cast<int>(reinterpret_cast<intptr_t>(arg)))); }

}  // namespace

// A daemon's life: sleep until a mount is assigned, drain that mount's queue, sleep again. It
// exits when its slot is at or above nfs_iodmax, when it has idled too long or on a signal. The
// limit is looked at once there is no work left.
int nfssvc_iod(int myiod) {
  int error = 0;
  struct proc *me = curthread->td_proc;
  for (;;) {
    struct nfsmount *nmp = nfs_iodmount[myiod];
    while ((nmp == nullptr || nmp->nm_bufq.tqh_first == nullptr) && error == 0) {
      if (myiod >= nfs_iodmax) goto finish;
      // The daemon leaves the mount's count before it shows itself as idle, so nfs_asyncio doesn't
      // rely on it for this queue without waking it.
      if (nmp != nullptr) nmp->nm_bufqiods--;
      nfs_iodwant[myiod] = me;
      nfs_iodmount[myiod] = nullptr;
      // A time of 0 means no limit. With the defaults, slots 0 to 3 sleep until woken and slot 4
      // and above give up after 120 seconds.
      int timo = myiod < nfs_iodmin ? 0 : nfs_iodmaxidle * hz;
      error = tsleep(&nfs_iodwant[myiod], PWAIT | PCATCH, "-", timo);
      nmp = nfs_iodmount[myiod];
      if (error != 0) {
        // Work handed over at the very moment of the time-out is still
        // done: the mount's queue is looked at once more.
        nfs_iodwant[myiod] = nullptr;
        if (nmp != nullptr && nmp->nm_bufq.tqh_first != nullptr) error = 0;
      }
    }
    if (error != 0) break;
    struct buf *bp;
    while ((bp = nmp->nm_bufq.tqh_first) != nullptr) {
      bufqueue::of(nmp->nm_bufq).remove(bp);
      // The length drops when a buffer is taken and not when its I/O ends, so the limit covers
      // waiting buffers and not those in progress.
      nmp->nm_bufqlen--;
      if (nmp->nm_bufqwant && nmp->nm_bufqlen <= nfs_numasync) {
        nmp->nm_bufqwant = 0;
        wakeup(&nmp->nm_bufq);
      }
      if (bp->b_flags & B_DIRECT)
        nfs_doio_directwrite(bp);
      else if (bp->b_iocmd == BIO_READ)
        (void)nfs_doio(bp->b_vp, bp, bp->b_rcred, nullptr);
      else
        (void)nfs_doio(bp->b_vp, bp, bp->b_wcred, nullptr);
      // With defecting on, daemons spread over the mounts.
      if (nfs_defect && nmp->nm_bufqiods > 1) {
        // The daemon takes itself off the mount, and the outer loop then finds no mount and goes
        // idle. It does so just when another daemon still serves the queue, so no queued buffer is
        // stranded.
        nfs_iodmount[myiod] = nullptr;
        nmp->nm_bufqiods--;
        break;
      }
    }
  }
finish:
  nfs_asyncdaemon[myiod] = 0;
  // Still set when the daemon leaves through the nfs_iodmax test or a late assignment without
  // work; the mount's count has to be given back then.
  if (nfs_iodmount[myiod] != nullptr) nfs_iodmount[myiod]->nm_bufqiods--;
  nfs_iodwant[myiod] = nullptr;
  nfs_iodmount[myiod] = nullptr;
  mtx_lock(iod_lock());
  nfs_numasync--;
  // Wakes nfs_iod_waitall when the last daemon goes.
  if (nfs_numasync == 0) wakeup(&nfs_numasync);
  mtx_unlock(iod_lock());
  // Running out of idle time is a normal end, so EWOULDBLOCK counts as success.
  return (error == 0 || error == EWOULDBLOCK) ? 0 : 1;
}

// Starts a daemon in the lowest free slot and returns its number, or -1 at the limit or when no
// process can be made. It assigns no mount; nfs_asyncio does that.
int nfs_nfsiodnew(void) {
  if (nfs_numasync >= nfs_iodmax) return -1;
  int newiod = -1;
  for (int i = 0; i < nfs_iodmax; i++)
    if (nfs_asyncdaemon[i] == 0) {
      // The slot is taken before the process is created, since creation may sleep and another
      // caller could pick the same slot meanwhile. A failure gives it back.
      nfs_asyncdaemon[i]++;
      newiod = i;
      break;
    }
  if (newiod == -1) return -1;
  struct proc *p = nullptr;
  if (kthread_create(nfssvc_iod_main, reinterpret_cast<void *>(static_cast<intptr_t>(newiod)), &p, RFHIGHPID, 0,
                     "nfsiod %d", newiod) != 0) {
    nfs_asyncdaemon[newiod] = 0;
    return -1;
  }
  mtx_lock(iod_lock());
  nfs_numasync++;
  mtx_unlock(iod_lock());
  return newiod;
}

// Waits until all daemons are gone. nfs_iodmax must have been lowered to 0 before: a woken daemon
// exits just when its slot is at or above the limit, and would otherwise go back to sleep.
void nfs_iod_waitall(void) {
  mtx_lock(iod_lock());
  for (int i = 0; i < NFS_MAXASYNCDAEMON; i++)
    if (nfs_iodwant[i] != nullptr) wakeup(&nfs_iodwant[i]);
  while (nfs_numasync > 0) msleep(&nfs_numasync, &nfsiod_mtx, PWAIT, "ioddie", hz);
  mtx_unlock(&nfsiod_mtx);
}

namespace {

// Starts the first daemons at boot. When nfs_iodmin exceeds nfs_iodmax, nfs_nfsiodnew fails at the
// limit and the loop ends there.
void nfsiod_setup(void *) {
  (void)getenv_int("vfs.nfs.iodmin", &nfs_iodmin);
  if (nfs_iodmin > NFS_MAXASYNCDAEMON) nfs_iodmin = NFS_MAXASYNCDAEMON;
  for (int i = 0; i < nfs_iodmin; i++)
    if (nfs_nfsiodnew() < 0) break;
}
SYSINIT(nfsiod, SI_SUB_KTHREAD_NFSIOD, SI_ORDER_ANY, nfsiod_setup, nullptr);

}  // namespace

// The sysctls carry unsigned values: one past INT_MAX arrives negative here
// and is no count of daemons.
int nfs_iodmin_set(int newmin) {
  if (newmin < 0 || newmin > nfs_iodmax) return EINVAL;
  nfs_iodmin = newmin;
  // Raising the minimum starts the missing daemons at once. Lowering it stops none directly; those
  // now above it exit by their idle limit after their next sleep begins.
  for (int i = nfs_numasync; i < nfs_iodmin; i++)
    if (nfs_nfsiodnew() < 0) break;
  return 0;
}

int nfs_iodmax_set(int newmax) {
  if (newmax < 0 || newmax > NFS_MAXASYNCDAEMON) return EINVAL;
  int old = nfs_iodmax;
  // The limit is stored before the wakeups, because a woken daemon compares its slot with it to
  // decide whether to exit.
  nfs_iodmax = newmax;
  // Idle daemons numbered at or above the new limit are woken to exit;
  // busy ones exit after their current buffer.
  for (int iod = newmax; iod < old && iod < NFS_MAXASYNCDAEMON; iod++)
    if (nfs_asyncdaemon[iod] && nfs_iodwant[iod] != nullptr) wakeup(&nfs_iodwant[iod]);
  return 0;
}

namespace {

int sysctl_iodmin(SYSCTL_HANDLER_ARGS) {
  // The new value lands in a local copy, so one that the setter refuses doesn't reach the real
  // limit. A null newptr means the sysctl was just read.
  int newmin = nfs_iodmin;
  int error = sysctl_handle_int(oidp, &newmin, 0, req);
  if (error != 0 || req->newptr == nullptr) return error;
  return nfs_iodmin_set(newmin);
}

int sysctl_iodmax(SYSCTL_HANDLER_ARGS) {
  int newmax = nfs_iodmax;
  int error = sysctl_handle_int(oidp, &newmax, 0, req);
  if (error != 0 || req->newptr == nullptr) return error;
  return nfs_iodmax_set(newmax);
}

}  // namespace

SYSCTL_DECL(_vfs_nfs);
// The two limits go through handlers because a change must start or wake daemons; the variables
// below are plain integers, read afresh where they are used.
SYSCTL_PROC(_vfs_nfs, OID_AUTO, iodmin, CTLTYPE_UINT | CTLFLAG_RW, nullptr, sizeof(nfs_iodmin), sysctl_iodmin,
            "IU", "");
SYSCTL_PROC(_vfs_nfs, OID_AUTO, iodmax, CTLTYPE_UINT | CTLFLAG_RW, nullptr, sizeof(nfs_iodmax), sysctl_iodmax,
            "IU", "");
SYSCTL_INT(_vfs_nfs, OID_AUTO, iodmaxidle, CTLFLAG_RW, &nfs_iodmaxidle, 0, "");
SYSCTL_INT(_vfs_nfs, OID_AUTO, defect, CTLFLAG_RW, &nfs_defect, 0, "");
SYSCTL_INT(_vfs_nfs, OID_AUTO, nfs_directio_enable, CTLFLAG_RW, &nfs_directio_enable, 0, "Enable NFS directio");
SYSCTL_INT(_vfs_nfs, OID_AUTO, nfs_directio_allow_mmap, CTLFLAG_RW, &nfs_directio_allow_mmap, 0,
           "Enable mmaped IO on file with O_DIRECT opens");
