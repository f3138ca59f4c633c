// The vnode operation vectors of NFS nodes.

#include "fs/fifofs/fifo.h"
#include "nfsclient/nfs.h"
#include "nfsclient/nfs_node.h"
#include "nfs/nfsproto.h"
#include "nfsclient/nfs_socket.h"
#include "nfsclient/nfsargs.h"
#include "nfsclient/nfsmount.h"
#include "nfsclient/nfsnode.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/signalvar.h"
#include "sys/systm.h"
#include "sys/sysctl.h"
#include "sys/time.h"
#include "sys/ucred.h"
#include "sys/uio.h"
#include "nfsclient/nfs_bio.h"
#include "nfsclient/nfs_dir.h"
#include "nfsclient/nfs_lock.h"
#include "sys/lockf.h"
#include "vm/vm_extern.h"
#include "vm/vm_object.h"
#include "sys/conf.h"
#include "sys/buf.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"

namespace {
int nfs_access(struct vop_access_args *ap);
int nfsspec_access(struct vop_access_args *ap);
int nfs_getattr(struct vop_getattr_args *ap);
int nfs_mkdir(struct vop_mkdir_args *ap);
int nfs_rmdir(struct vop_rmdir_args *ap);
int nfs_symlink(struct vop_symlink_args *ap);
int nfs_link(struct vop_link_args *ap);
int nfs_remove(struct vop_remove_args *ap);
int nfs_rename(struct vop_rename_args *ap);
int nfs_advlock(struct vop_advlock_args *ap);
int nfs_lookup(struct vop_lookup_args *ap);
int nfs_create(struct vop_create_args *ap);
int nfs_open(struct vop_open_args *ap);
int nfs_mknod(struct vop_mknod_args *ap);
int nfs_close(struct vop_close_args *ap);
int nfs_setattr(struct vop_setattr_args *ap);
int nfs_fsync(struct vop_fsync_args *ap);
int nfs_strategy(struct vop_strategy_args *ap);
int nfs_vop_write(struct vop_write_args *ap) { return nfs_write(ap); }
}  // namespace

// An operation this table does not name falls through to default_vnodeops. nfs_vop_write stands in
// the write slot because nfs_write comes from another header, while its neighbours that live in
// the unnamed namespace are declared just above so the table can take their addresses.
const struct vop_vector nfs_vnodeops = {
    .vop_default = &default_vnodeops,
    .vop_lookup = nfs_lookup,
    .vop_create = nfs_create,
    .vop_mknod = nfs_mknod,
    .vop_open = nfs_open,
    .vop_close = nfs_close,
    .vop_access = nfs_access,
    .vop_getattr = nfs_getattr,
    .vop_setattr = nfs_setattr,
    .vop_read = nfs_read,
    .vop_write = nfs_vop_write,
    .vop_fsync = nfs_fsync,
    .vop_remove = nfs_remove,
    .vop_link = nfs_link,
    .vop_rename = nfs_rename,
    .vop_mkdir = nfs_mkdir,
    .vop_rmdir = nfs_rmdir,
    .vop_symlink = nfs_symlink,
    .vop_readdir = nfs_readdir,
    .vop_readlink = nfs_readlink,
    .vop_inactive = nfs_inactive,
    .vop_reclaim = nfs_reclaim,
    .vop_strategy = nfs_strategy,
    .vop_print = nfs_print,
    .vop_advlock = nfs_advlock,
    .vop_getpages = nfs_getpages,
    .vop_putpages = nfs_putpages,
};

namespace {
int nfsfifo_read(struct vop_read_args *ap);
int nfsfifo_write(struct vop_write_args *ap);
int nfsfifo_close(struct vop_close_args *ap);
}  // namespace

// Operations not named here go to fifo_specops, which moves the data between local processes. The
// entries that are named keep the node's attributes, flushing and lifetime with NFS, and the read,
// write and close wrappers record times before they pass the call on.
const struct vop_vector nfs_fifoops = {
    .vop_default = &fifo_specops,
    .vop_close = nfsfifo_close,
    .vop_access = nfsspec_access,
    .vop_getattr = nfs_getattr,
    .vop_setattr = nfs_setattr,
    .vop_read = nfsfifo_read,
    .vop_write = nfsfifo_write,
    .vop_fsync = nfs_fsync,
    .vop_inactive = nfs_inactive,
    .vop_reclaim = nfs_reclaim,
    .vop_print = nfs_print,
};

int nfs_bwrite(struct buf *bp) { return nfs_writebp(bp, 1, curthread); }


// ---- the data calls ----------------------------------------------------------

namespace {

// The largest room a file handle can need in a request: one length word plus the longest version-3
// handle. call() adds it to each body size, so callers count just the bytes after the handle;
// nfs_link and nfs_renamerpc add it once more for their second handle.
constexpr int kFhRoom = NFSX_UNSIGNED + NFSX_V3FHMAX;
constexpr int NFS_MAXPATHLEN = 1024;
constexpr int NFSX_V3WRITEVERF = 8;

// One call of the client: the body built by `args` after the handle, sent
// with the signal mask set. 0 with the reply's cursor after the status, a
// transport error (no reply), or a version-3 status with NFSERR_RETERR set
// and the reply kept for the attributes that come with it.
template <typename Args>
int call(struct vnode *vp, int proc, int argsize, struct ucred *cred, struct thread *td, struct mbuf **mrep,
         struct nfsm_dcursor *d, Args args) {
  nfsstats.rpccnt[proc]++;
  // The request head and the handle go in first, then `args` appends the body at the same cursor.
  // Encoding order is wire order, so an `args` function has to build its fields in the sequence
  // the protocol gives them.
  struct mbuf *mreq = nfsm_reqhead(vp, static_cast<u_long>(proc), kFhRoom + argsize);
  struct nfsm_bcursor b = {mreq, mtod(mreq, uint8_t *)};
  int error = nfsm_fhtom_xx(vp, nfs_isv3(vp), &b);
  if (error == 0) error = args(&b);
  if (error != 0) {
    // Nothing was sent yet, so the half-built request is freed here. This is how a name that is
    // too long comes back as a plain errno, without NFSERR_RETERR and without a reply to free.
    m_freem(mreq);
    return error;
  }
  // The mask is swapped just for the time of the request and put back on success and failure
  // alike. The request chain belongs to nfs_request from that call on, since no later path here
  // frees it.
  struct __sigset oldset;
  nfs_set_sigmask(td, &oldset);
  error = nfs_request(vp, mreq, proc, td, cred, mrep, d);
  nfs_restore_sigmask(td, &oldset);
  return error;
}

// Writes a 64-bit value as two 32-bit words, high word first: 0x100002000 becomes the words 1 and
// 0x2000. `tl` needs room for 8 bytes.
void put_hyper(uint8_t *tl, uint64_t v) {
  txdr_put(tl, static_cast<uint32_t>(v >> 32));
  txdr_put(tl + 4, static_cast<uint32_t>(v));
}

// Splits a call's result into the server's status (bit cleared) and
// whether a reply is there to decode.
bool has_reply(int *error, int *status) {
  *status = 0;
  // Three outcomes: success gives true with status 0; a bare error gives false, and the caller
  // returns it with no reply to free; EACCES | NFSERR_RETERR gives true with error 0 and status
  // EACCES. After true the caller owns the reply and has to free it with m_freem on every path.
  if (*error == 0) return true;
  if (!(*error & NFSERR_RETERR)) return false;
  *status = *error & ~NFSERR_RETERR;
  *error = 0;
  return true;
}

}  // namespace

int nfs_readrpc(struct vnode *vp, struct uio *uiop, struct ucred *cred) {
  struct nfsmount *nmp = VFSTONFS(vp->v_mount);
  bool v3 = nfs_isv3(vp);
  // The sum is made in unsigned 64 bits, and a transfer that would end past the mount's largest
  // file size is refused before anything is sent.
  if (static_cast<uint64_t>(uiop->offset) + static_cast<uint64_t>(uiop->remaining) > nmp->nm_maxfilesize)
    return EFBIG;
  // Asks for the range in pieces of at most nm_rsize bytes. With an nm_rsize of 8192, a read of
  // 20000 bytes becomes requests for 8192, 8192 and 3616. Each round takes its offset from `uiop`,
  // so it relies on nfsm_mbuftouio moving the uio forward by what was copied.
  int tsiz = uiop->remaining;
  while (tsiz > 0) {
    int len = imin(tsiz, nmp->nm_rsize);
    uint64_t off = static_cast<uint64_t>(uiop->offset);
    struct mbuf *mrep = nullptr;
    struct nfsm_dcursor d = {};
    int error = call(vp, NFSPROC_READ, 3 * NFSX_UNSIGNED, cred, curthread, &mrep, &d, [&](nfsm_bcursor *b) {
      auto *tl = static_cast<uint8_t *>(nfsm_build_xx(3 * NFSX_UNSIGNED, b));
      if (v3) {
        put_hyper(tl, off);
        txdr_put(tl + 8, static_cast<uint32_t>(len));
      } else {
        // Version 2 has a 32-bit offset, the count, and a third word that is sent as zero.
        txdr_put(tl, static_cast<uint32_t>(off));
        txdr_put(tl + 4, static_cast<uint32_t>(len));
        txdr_put(tl + 8, 0);
      }
      return 0;
    });
    int status;
    if (!has_reply(&error, &status)) return error;
    struct vnode *v = vp;
    int retlen = 0;
    bool eof = false;
    if (v3) {
      int attrflag;
      error = nfsm_postop_attr_xx(&v, &attrflag, &d);
      // The attributes are decoded before the status is looked at, because a failed version-3
      // reply carries them too and they refresh the node. A decoding error takes precedence over
      // the server's status.
      if (error == 0 && status != 0) error = status;
      uint8_t *tl = nullptr;
      // Two words precede the data: a byte count, which is skipped because the data's own length
      // word is read below, and the end-of-file flag.
      if (error == 0 && (tl = static_cast<uint8_t *>(nfsm_dissect_xx(2 * NFSX_UNSIGNED, &d))) == nullptr)
        error = EBADRPC;
      if (error == 0) eof = fxdr_get(tl + 4) != 0;
    } else {
      error = nfsm_loadattr_xx(&v, nullptr, &d);
    }
    if (error == 0) error = nfsm_strsiz_xx(&retlen, nmp->nm_rsize, &d);
    if (error == 0) error = nfsm_mbuftouio(&d, uiop, retlen);
    m_freem(mrep);
    if (error != 0) return error;
    tsiz -= retlen;
    // The versions end differently. A version-3 reply of 4096 bytes to a request for 8192 without
    // the end-of-file flag leads to another request for the rest; an empty one stops the loop so
    // that it can't spin. Version 2 has no such flag, so there a short reply itself means the end
    // of the file.
    if (v3 ? eof || retlen == 0 : retlen < len) tsiz = 0;
  }
  return 0;
}

int nfs_readlinkrpc(struct vnode *vp, struct uio *uiop, struct ucred *cred) {
  bool v3 = nfs_isv3(vp);
  struct mbuf *mrep = nullptr;
  struct nfsm_dcursor d = {};
  int error = call(vp, NFSPROC_READLINK, 0, cred, curthread, &mrep, &d, [](nfsm_bcursor *) { return 0; });
  int status;
  if (!has_reply(&error, &status)) return error;
  struct vnode *v = vp;
  // A version-3 reply has attributes ahead of the path, even when the link could not be read. The
  // version-2 reply starts with the path, and its failures have already returned above as plain
  // errors.
  if (v3) {
    int attrflag;
    error = nfsm_postop_attr_xx(&v, &attrflag, &d);
  }
  if (error == 0) error = status;
  int len = 0;
  if (error == 0) error = nfsm_strsiz_xx(&len, NFS_MAXPATHLEN, &d);
  if (error == 0) {
    // Servers that answer with their whole buffer: the node's size holds.
    struct nfsnode *np = VTONFS(vp);
    // For example, an answer of exactly 1024 bytes for a node whose known size is 12 is cut to 12
    // bytes. A shorter answer is taken as it is.
    if (len == NFS_MAXPATHLEN && np->n_size > 0 && np->n_size < NFS_MAXPATHLEN)
      len = static_cast<int>(np->n_size);
    error = nfsm_mbuftouio(&d, uiop, len);
  }
  m_freem(mrep);
  return error;
}

int nfs_writerpc(struct vnode *vp, struct uio *uiop, struct ucred *cred, int *iomode, int *must_commit) {
  // One vector is required because a short write is undone below by stepping uiop->vectors back,
  // which would be wrong once the copy had moved on to a next vector.
  if (uiop->vector_count != 1) panic("nfs: writerpc iovcnt > 1");
  struct nfsmount *nmp = VFSTONFS(vp->v_mount);
  struct nfsnode *np = VTONFS(vp);
  bool v3 = nfs_isv3(vp);
  *must_commit = 0;
  if (static_cast<uint64_t>(uiop->offset) + static_cast<uint64_t>(uiop->remaining) > nmp->nm_maxfilesize)
    return EFBIG;
  // `committed` ends as the weakest promise among the replies, so it starts at the strongest.
  // Version 2 replies name no level and leave it at FILESYNC, which tells the caller that no
  // commit is needed.
  int committed = NFSV3WRITE_FILESYNC;
  int tsiz = uiop->remaining;
  int error = 0;
  // Each round sends at most nm_wsize bytes and subtracts what the server took, which may be less
  // than was sent. The encoder consumes `uiop` while it builds the request, so the uio is already
  // past data the server has not yet confirmed.
  while (tsiz > 0) {
    int len = imin(tsiz, nmp->nm_wsize);
    uint64_t off = static_cast<uint64_t>(uiop->offset);
    struct mbuf *mrep = nullptr;
    struct nfsm_dcursor d = {};
    error = call(vp, NFSPROC_WRITE, 5 * NFSX_UNSIGNED + nfsm_rndup(len), cred, curthread, &mrep, &d,
                 [&](nfsm_bcursor *b) {
                   if (v3) {
                     // Version 3 sends the 64-bit offset, the count, the wanted stability level
                     // from *iomode and the length of the data that follows. The count and the
                     // data length are the same number here.
                     auto *tl = static_cast<uint8_t *>(nfsm_build_xx(5 * NFSX_UNSIGNED, b));
                     put_hyper(tl, off);
                     txdr_put(tl + 8, static_cast<uint32_t>(len));
                     txdr_put(tl + 12, static_cast<uint32_t>(*iomode));
                     txdr_put(tl + 16, static_cast<uint32_t>(len));
                   } else {
                     // Version 2 uses four words before the data. The room asked for above is
                     // sized for the five words of version 3, so it covers both forms.
                     auto *tl = static_cast<uint8_t *>(nfsm_build_xx(4 * NFSX_UNSIGNED, b));
                     txdr_put(tl, static_cast<uint32_t>(off));
                     txdr_put(tl + 4, static_cast<uint32_t>(off));
                     txdr_put(tl + 8, static_cast<uint32_t>(len));
                     txdr_put(tl + 12, static_cast<uint32_t>(len));
                   }
                   return nfsm_uiotombuf(uiop, b, len);
                 });
    int status;
    if (!has_reply(&error, &status)) break;
    struct vnode *v = vp;
    int wccflag = 0;
    if (v3) {
      wccflag = 1;  // ask whether the file was ours alone
      error = nfsm_wcc_data_xx(&v, &wccflag, &d);
      if (error == 0) error = status;
      uint8_t *tl = nullptr;
      if (error == 0 &&
          (tl = static_cast<uint8_t *>(nfsm_dissect_xx(2 * NFSX_UNSIGNED + NFSX_V3WRITEVERF, &d))) == nullptr)
        error = EBADRPC;
      if (error == 0) {
        int rlen = static_cast<int>(fxdr_get(tl));
        // A count of zero or less would make the loop run forever, and one above `len` would claim
        // bytes that were not sent; both end the write with EIO.
        if (rlen <= 0 || rlen > len) {
          error = EIO;
        } else if (rlen < len) {
          // The rest is sent again from where the server stopped.
          int backup = len - rlen;
          // If 8192 bytes were sent and 4096 taken, `backup` is 4096: base and offset go back by
          // it, the lengths grow by it, and `len` becomes 4096 so that `tsiz` falls just by what
          // was stored. The next round then starts at the first unstored byte.
          uiop->vectors->base = static_cast<char *>(uiop->vectors->base) - backup;
          uiop->vectors->len += static_cast<uint32_t>(backup);
          uiop->offset -= backup;
          uiop->remaining += backup;
          len = rlen;
        }
        if (error == 0) {
          int commit = static_cast<int>(fxdr_get(tl + 4));
          // Keeps the minimum of the levels seen. Replies of FILESYNC, UNSTABLE and DATASYNC in
          // that order leave UNSTABLE, since neither branch raises a level again.
          if (committed == NFSV3WRITE_FILESYNC)
            committed = commit;
          else if (committed == NFSV3WRITE_DATASYNC && commit == NFSV3WRITE_UNSTABLE)
            committed = commit;
          // The verifier changes when the server may have lost data it had not committed. The
          // first one seen on the mount is just stored; a different one later sets *must_commit,
          // so the caller knows earlier unstable writes can't be relied on, and replaces the
          // stored value for the next comparison.
          if (!(nmp->nm_state & NFSSTA_HASWRITEVERF)) {
            bcopy(tl + 8, nmp->nm_verf, NFSX_V3WRITEVERF);
            nmp->nm_state |= NFSSTA_HASWRITEVERF;
          } else if (bcmp(tl + 8, nmp->nm_verf, NFSX_V3WRITEVERF) != 0) {
            *must_commit = 1;
            bcopy(tl + 8, nmp->nm_verf, NFSX_V3WRITEVERF);
          }
        }
      }
    } else {
      error = nfsm_loadattr_xx(&v, nullptr, &d);
    }
    // Our own write leaves the cached data valid.
    if (error == 0 && wccflag) np->n_mtime = np->n_vattr.va_mtime;
    m_freem(mrep);
    if (error != 0) break;
    tsiz -= len;
  }
  // On an asynchronous mount the result is reported as stable whatever the server said, so the
  // caller does not keep the buffers for a later commit.
  if (vp->v_mount->mnt_flag & MF_ASYNC) committed = NFSV3WRITE_FILESYNC;
  *iomode = committed;
  // After a failure the uio may have been consumed beyond what was stored, so the remaining count
  // is set from `tsiz`. If 20000 bytes go out in pieces of 8192 and the second piece fails,
  // `remaining` becomes 11808.
  if (error != 0) uiop->remaining = tsiz;
  return error;
}

int nfs_commit(struct vnode *vp, uint64_t offset, int cnt, struct ucred *cred, struct thread *td) {
  struct nfsmount *nmp = VFSTONFS(vp->v_mount);
  // Without a stored verifier no version-3 write reply has been taken on this mount, so there is
  // nothing a commit could be checked against and the call succeeds at once.
  if (!(nmp->nm_state & NFSSTA_HASWRITEVERF)) return 0;
  struct mbuf *mrep = nullptr;
  struct nfsm_dcursor d = {};
  int error = call(vp, NFSPROC_COMMIT, 3 * NFSX_UNSIGNED, cred, td, &mrep, &d, [&](nfsm_bcursor *b) {
    auto *tl = static_cast<uint8_t *>(nfsm_build_xx(3 * NFSX_UNSIGNED, b));
    put_hyper(tl, offset);
    txdr_put(tl + 8, static_cast<uint32_t>(cnt));
    return 0;
  });
  int status;
  if (!has_reply(&error, &status)) return error;
  struct vnode *v = vp;
  int wccflag = 0;
  error = nfsm_wcc_data_xx(&v, &wccflag, &d);
  if (error == 0) error = status;
  if (error == 0) {
    auto *tl = static_cast<uint8_t *>(nfsm_dissect_xx(NFSX_V3WRITEVERF, &d));
    if (tl == nullptr) {
      error = EBADRPC;
    } else if (bcmp(nmp->nm_verf, tl, NFSX_V3WRITEVERF) != 0) {
      bcopy(tl, nmp->nm_verf, NFSX_V3WRITEVERF);
      error = NFSERR_STALEWRITEVERF;
    }
  }
  m_freem(mrep);
  return error;
}


// The mount's nm_rpcops points to a table of this kind, and nfs_flush_common commits through
// nr_commit, so shared buffer code does not need to know which protocol version serves the mount.
const struct nfs_rpcops nfs_rpcops = {
    .nr_readrpc = nfs_readrpc,
    .nr_writerpc = nfs_writerpc,
    .nr_writebp = nfs_writebp,
    .nr_readlinkrpc = nfs_readlinkrpc,
    .nr_invaldir = nfs_invaldir,
    .nr_commit = nfs_commit,
};

// ---- access and attributes -----------------------------------------------------

int nfsaccess_cache_timeout = 60;
SYSCTL_DECL(_vfs_nfs);
SYSCTL_INT(_vfs_nfs, OID_AUTO, access_cache_timeout, CTLFLAG_RW, &nfsaccess_cache_timeout, 0,
           "NFS ACCESS cache timeout");

namespace {

// Version-3 access bits.
constexpr uint32_t kAccRead = 0x01, kAccLookup = 0x02, kAccModify = 0x04, kAccExtend = 0x08, kAccDelete = 0x10,
                   kAccExecute = 0x20, kAccAll = 0x3f;

// Only regular files, directories and links are refused on a read-only mount. Writing to a device,
// FIFO or socket does not change the file system that holds its name.
bool writes_refused(struct vnode *vp, int mode) {
  return (mode & VWRITE) && (vp->v_mount->mnt_flag & MF_READ_ONLY) &&
         (vp->v_type == VREG || vp->v_type == VDIR || vp->v_type == VLNK);
}

}  // namespace

// Asks the server which of the `wmode` access bits the credential has and stores the answer in the
// node with the user id and the time. There is one slot per node, so an answer for a second user
// replaces the first. The attributes in the reply are loaded as well, which nfs_getattr makes use
// of.
int nfs3_access_otw(struct vnode *vp, int wmode, struct thread *td, struct ucred *cred) {
  struct mbuf *mrep = nullptr;
  struct nfsm_dcursor d = {};
  int error = call(vp, NFSPROC_ACCESS, NFSX_UNSIGNED, cred, td, &mrep, &d, [&](nfsm_bcursor *b) {
    txdr_put(nfsm_build_xx(NFSX_UNSIGNED, b), static_cast<uint32_t>(wmode));
    return 0;
  });
  int status;
  if (!has_reply(&error, &status)) return error;
  struct vnode *v = vp;
  int attrflag;
  error = nfsm_postop_attr_xx(&v, &attrflag, &d);
  if (error == 0) error = status;
  if (error == 0) {
    auto *tl = static_cast<uint8_t *>(nfsm_dissect_xx(NFSX_UNSIGNED, &d));
    if (tl == nullptr) {
      error = EBADRPC;
    } else {
      struct nfsnode *np = VTONFS(vp);
      // The three fields form one cache entry and are set together, only after the whole reply was
      // decoded. On a failure the former entry stays, and nfs_access clears its stamp itself.
      np->n_mode = fxdr_get(tl);
      np->n_modeuid = cred->cr_uid;
      np->n_modestamp = time_second;
    }
  }
  m_freem(mrep);
  return error;
}

// Fetches the attributes from the server without looking in the cache. nfsm_loadattr_xx fills
// `vap` and the node; a failed reply is freed without being decoded.
int nfs_getattrrpc(struct vnode *vp, struct vattr *vap, struct ucred *cred, struct thread *td) {
  struct mbuf *mrep = nullptr;
  struct nfsm_dcursor d = {};
  int error = call(vp, NFSPROC_GETATTR, 0, cred, td, &mrep, &d, [](nfsm_bcursor *) { return 0; });
  int status;
  if (!has_reply(&error, &status)) return error;
  error = status;
  struct vnode *v = vp;
  if (error == 0) error = nfsm_loadattr_xx(&v, vap, &d);
  m_freem(mrep);
  return error;
}

int nfs_setattrrpc(struct vnode *vp, struct vattr *vap, struct ucred *cred, struct thread *td) {
  bool v3 = nfs_isv3(vp);
  struct nfsnode *np = VTONFS(vp);
  struct mbuf *mrep = nullptr;
  struct nfsm_dcursor d = {};
  int error = call(vp, NFSPROC_SETATTR, 20 * NFSX_UNSIGNED, cred, td, &mrep, &d, [&](nfsm_bcursor *b) {
    // Version 3 sends just the attributes that are set, followed by a false word.
    if (v3) {
      nfsm_v3attrbuild_xx(vap, 1, b);
      nfsm_setword(nfsm_build_xx(NFSX_UNSIGNED, b), nfs_false);  // no guard on the change time
      return 0;
    }
    // The old settable-attribute record: every field or "no value".
    auto *sp = static_cast<uint8_t *>(nfsm_build_xx(8 * NFSX_UNSIGNED, b));
    // Version 2 has no "is set" flags. A field that is to stay unchanged travels as a word of all
    // ones, so every word of the record has to be written.
    auto put_or_none = [&](uint8_t *p, bool set, uint32_t v) {
      if (set)
        txdr_put(p, v);
      else
        nfsm_setword(p, nfs_xdrneg1);
    };
    bool mode_set = vap->va_mode != static_cast<uint16_t>(VA_NOVALUE);
    // A FIFO travels as a character device.
    enum vtype type = vp->v_type == VFIFO ? VCHR : vp->v_type;
    // Version 2 carries the file type inside the mode word. The table is indexed by the vnode
    // type: a regular file set to mode 0644 gives 0100000 | 0644 = 0100644. The bound check on the
    // next line gives no type bits for a type past the table.
    static const uint32_t kTypeBits[] = {0, 0100000, 0040000, 0060000, 0020000, 0120000, 0140000, 0010000, 0};
    uint32_t tbits = static_cast<size_t>(type) < sizeof kTypeBits / sizeof kTypeBits[0] ? kTypeBits[type] : 0;
    put_or_none(sp, mode_set, tbits | vap->va_mode);
    put_or_none(sp + 4, vap->va_uid != static_cast<uint32_t>(VA_NOVALUE), vap->va_uid);
    put_or_none(sp + 8, vap->va_gid != static_cast<uint32_t>(VA_NOVALUE), vap->va_gid);
    txdr_put(sp + 12, static_cast<uint32_t>(vap->va_size));
    const struct utimespec *times[] = {&vap->va_atime, &vap->va_mtime};
    for (int i = 0; i < 2; i++) {
      txdr_put(sp + 16 + 8 * i, static_cast<uint32_t>(times[i]->tv_sec));
      // The record holds microseconds: 1500000 nanoseconds go out as 1500. An unset nanosecond
      // field has to be caught before the division, or it would no longer read as "no value".
      txdr_put(sp + 20 + 8 * i,
               times[i]->tv_nsec == VA_NOVALUE ? 0xffffffffu : static_cast<uint32_t>(times[i]->tv_nsec / 1000));
    }
    return 0;
  });
  int status;
  if (!has_reply(&error, &status)) return error;
  struct vnode *v = vp;
  if (v3) {
    // Changed mode or ownership may change what the server allows, so the entry stored by
    // nfs3_access_otw is expired. This happens for a reply with an error status too.
    np->n_modestamp = 0;  // the access cache goes with the change
    int wccflag = 0;
    error = nfsm_wcc_data_xx(&v, &wccflag, &d);
    if (error == 0) error = status;
  } else {
    error = status;
    if (error == 0) error = nfsm_loadattr_xx(&v, nullptr, &d);
  }
  m_freem(mrep);
  return error;
}

namespace {

// Decides from the owner, group and mode bits on this host, without asking the server for access.
// It serves FIFOs of both versions and is the first step of the version-2 check in nfs_access.
int nfsspec_access(struct vop_access_args *ap) {
  struct vnode *vp = ap->a_vp;
  if (writes_refused(vp, ap->a_mode)) return EROFS;
  struct vattr va;
  int error = VOP_GETATTR(vp, &va, ap->a_cred, ap->a_td);
  if (error != 0) return error;
  return vaccess(vp->v_type, va.va_mode, va.va_uid, va.va_gid, ap->a_mode, ap->a_cred, nullptr);
}

// Servers that map root to an unprivileged user answer a read for it
// only when one is tried.
int root_read_probe(struct vnode *vp, struct ucred *cred) {
  // Makes the smallest read that fits the type: one byte of a file, one block of a directory, or
  // the link's path. The data is thrown away and just the error counts.
  switch (vp->v_type) {
    case VREG: {
      char byte;
      struct iovec iov = {&byte, 1};
      struct uio u = {&iov, 1, 0, 1, SEG_SYS, DIR_READ, curthread};
      return nfs_readrpc(vp, &u, cred);
    }
    case VDIR: {
      auto *bp = static_cast<uint8_t *>(malloc(NFS_DIRBLKSIZ, M_TEMP, M_WAITOK));
      struct iovec iov = {bp, NFS_DIRBLKSIZ};
      struct uio u = {&iov, 1, 0, NFS_DIRBLKSIZ, SEG_SYS, DIR_READ, curthread};
      int error = nfs_readdirrpc(vp, &u, cred);
      free(bp, M_TEMP);
      return error;
    }
    case VLNK: {
      char buf[NFS_MAXPATHLEN];
      struct iovec iov = {buf, sizeof buf};
      struct uio u = {&iov, 1, 0, sizeof buf, SEG_SYS, DIR_READ, curthread};
      return nfs_readlinkrpc(vp, &u, cred);
    }
    default:
      return EACCES;
  }
}

int nfs_access(struct vop_access_args *ap) {
  struct vnode *vp = ap->a_vp;
  int mode = ap->a_mode;
  if (writes_refused(vp, mode)) return EROFS;
  if (nfs_isv3(vp)) {
    // Translates the wanted mode into version-3 bits. Writing a directory means changing, adding
    // and deleting entries, 0x04 | 0x08 | 0x10 = 0x1c; reading and writing a file asks for 0x01 |
    // 0x04 | 0x08 = 0x0d.
    uint32_t asked = 0;
    if (mode & VREAD) asked |= kAccRead;
    if (vp->v_type == VDIR) {
      if (mode & VWRITE) asked |= kAccModify | kAccExtend | kAccDelete;
      if (mode & VEXEC) asked |= kAccLookup;
    } else {
      if (mode & VWRITE) asked |= kAccModify | kAccExtend;
      if (mode & VEXEC) asked |= kAccExecute;
    }
    // With caching on, every bit is asked for at once, so that one reply can answer later checks
    // for other modes. With it off, only the needed bits are sent.
    uint32_t wmode = nfsaccess_cache_timeout > 0 ? kAccAll : asked;
    struct nfsnode *np = VTONFS(vp);
    // A hit needs a fresh entry, the same user and every asked bit granted. With a timeout of 60
    // and a stamp of 1000, the entry serves while the clock is below 1060. Missing bits count as a
    // miss and not as a refusal, so a denial is confirmed by the server.
    if (np->n_modestamp + nfsaccess_cache_timeout > time_second && ap->a_cred->cr_uid == np->n_modeuid &&
        (np->n_mode & asked) == asked) {
      nfsstats.accesscache_hits++;
      return 0;
    }
    nfsstats.accesscache_misses++;
    int error = nfs3_access_otw(vp, static_cast<int>(wmode), ap->a_td, ap->a_cred);
    // The call succeeded but may have granted less: an answer of 0x21 to a request for 0x0d leaves
    // 0x01 after the mask, which is not 0x0d, so the result is EACCES.
    if (error == 0 && (np->n_mode & asked) != asked) error = EACCES;
    // A refusal is asked again next time.
    if (error != 0) np->n_modestamp = 0;
    return error;
  }
  // Version 2 has no access call, so the mode bits decide. They let root read although the server
  // may not, hence the real read for user 0. An empty file is skipped, as there is nothing to read
  // from it.
  int error = nfsspec_access(ap);
  if (error == 0 && ap->a_cred->cr_uid == 0 && (mode & VREAD) && VTONFS(vp)->n_size > 0)
    error = root_read_probe(vp, ap->a_cred);
  return error;
}

int nfs_getattr(struct vop_getattr_args *ap) {
  struct vnode *vp = ap->a_vp;
  struct nfsnode *np = VTONFS(vp);
  // Locally recorded FIFO times are marked as a change before the cache is consulted.
  if (np->n_flag & (NACC | NUPD)) np->n_flag |= NCHG;
  if (nfs_getattrcache(vp, ap->a_vap) == 0) return 0;
  if (nfs_isv3(vp) && nfsaccess_cache_timeout > 0) {
    // ACCESS brings the attributes too, and answers later checks.
    nfsstats.accesscache_misses++;
    (void)nfs3_access_otw(vp, static_cast<int>(kAccAll), ap->a_td, ap->a_cred);
    if (nfs_getattrcache(vp, ap->a_vap) == 0) return 0;
  }
  return nfs_getattrrpc(vp, ap->a_vap, ap->a_cred, ap->a_td);
}

}  // namespace

// ---- names ---------------------------------------------------------------------

namespace {

constexpr int NFS_MAXNAMLEN = 255;

// A directory-changing call leaves the directory to be checked again.
void mark_changed(struct vnode *dvp, int wccflag) {
  // Sets NMODIFIED, so that cached directory contents are checked again, and drops the cached
  // attributes unless the reply brought new ones. Callers leave `wccflag` at 0 for version 2,
  // whose replies bring no directory attributes, so there the next look goes to the server.
  struct nfsnode *dnp = VTONFS(dvp);
  dnp->n_flag |= NMODIFIED;
  if (!wccflag) dnp->n_attrstamp = 0;
}

// Handles are opaque, so two names mean the same object here when length and bytes agree. Lookups
// use this to notice that a name leads back to the directory itself, which must not be locked a
// second time.
bool same_handle(struct vnode *vp, const uint8_t *fh, int size) {
  struct nfsnode *np = VTONFS(vp);
  return np->n_fhsize == size && bcmp(np->n_fhp, fh, static_cast<size_t>(size)) == 0;
}

// The old settable-attribute record of a new object of `type_bits`.
// `size` is the size word: "no value" unless given.
void put_v2_sattr(struct nfsm_bcursor *b, uint32_t type_bits, const struct vattr *vap, uint32_t size = 0xffffffffu) {
  // The eight words are mode with type bits, user, group, size, access time and modification time.
  // User and group are left to the server. nfs_create passes 0 as the size for an empty file, and
  // nfs_mknodrpc puts the device number in that word.
  auto *sp = static_cast<uint8_t *>(nfsm_build_xx(8 * NFSX_UNSIGNED, b));
  txdr_put(sp, type_bits | vap->va_mode);
  for (int i = 1; i < 3; i++) nfsm_setword(sp + 4 * i, nfs_xdrneg1);
  txdr_put(sp + 12, size);
  const struct utimespec *times[] = {&vap->va_atime, &vap->va_mtime};
  for (int i = 0; i < 2; i++) {
    txdr_put(sp + 16 + 8 * i, static_cast<uint32_t>(times[i]->tv_sec));
    txdr_put(sp + 20 + 8 * i,
             times[i]->tv_nsec == VA_NOVALUE ? 0xffffffffu : static_cast<uint32_t>(times[i]->tv_nsec / 1000));
  }
}

}  // namespace

int nfs_lookitup(struct vnode *dvp, const char *name, int len, struct ucred *cred, struct thread *td,
                 struct nfsnode **npp) {
  // Looks a name up on the server past the name cache, in three ways. A null `npp` only tests
  // whether the name exists. A null *npp returns a new referenced node. A node in *npp stays and
  // is given the handle and attributes the server returns now, as is done after hiding an open
  // file.
  bool v3 = nfs_isv3(dvp);
  struct mbuf *mrep = nullptr;
  struct nfsm_dcursor d = {};
  int error = call(dvp, NFSPROC_LOOKUP, NFSX_UNSIGNED + nfsm_rndup(len), cred, td, &mrep, &d,
                   [&](nfsm_bcursor *b) { return nfsm_strtom_xx(name, len, NFS_MAXNAMLEN, b); });
  int status;
  if (!has_reply(&error, &status)) return error;
  error = status;
  if (error != 0 || npp == nullptr) {
    m_freem(mrep);
    return error;
  }
  uint8_t *fh;
  int fhlen;
  struct vnode *newvp = nullptr;
  bool made = false;
  error = nfsm_getfh_xx(&fh, &fhlen, v3, &d);
  if (error == 0) {
    if (*npp != nullptr) {
      // The node keeps its vnode and takes the handle the server gives now.
      struct nfsnode *np = *npp;
      // Rule for handle storage: up to NFS_MAXFHSIZE bytes live in n_fh inside the node, longer
      // ones in an allocation that n_fhp owns. When the new length falls on the other side of the
      // limit, the storage is switched before the bytes are copied.
      if (np->n_fhsize > NFS_MAXFHSIZE && fhlen <= NFS_MAXFHSIZE) {
        free(np->n_fhp, M_NFSBIGFH);
        np->n_fhp = np->n_fh;
      } else if (np->n_fhsize <= NFS_MAXFHSIZE && fhlen > NFS_MAXFHSIZE) {
        np->n_fhp = static_cast<uint8_t *>(malloc(static_cast<size_t>(fhlen), M_NFSBIGFH, M_WAITOK));
      }
      bcopy(fh, np->n_fhp, static_cast<size_t>(fhlen));
      np->n_fhsize = static_cast<int16_t>(fhlen);
      newvp = NFSTOV(np);
    } else if (same_handle(dvp, fh, fhlen)) {
      // The name leads to the directory itself, whose lock the caller has. Only a reference is
      // added, because getting the node through nfs_nget would lock it again. `made` records that
      // a failure below has to give the reference back.
      vref(dvp);
      newvp = dvp;
      made = true;
    } else {
      struct nfsnode *np;
      error = nfs_nget(dvp->v_mount, fh, fhlen, &np);
      if (error == 0) {
        newvp = NFSTOV(np);
        made = true;
      }
    }
  }
  if (error == 0) {
    if (v3) {
      int attrflag;
      error = nfsm_postop_attr_xx(&newvp, &attrflag, &d);
      // A node made just now is of no use without attributes, since its type would be unknown, so
      // the name is treated as missing. A node the caller passed in already has some.
      if (error == 0 && !attrflag && *npp == nullptr) error = ENOENT;
    } else {
      error = nfsm_loadattr_xx(&newvp, nullptr, &d);
    }
  }
  m_freem(mrep);
  if (error == 0) {
    if (*npp == nullptr) *npp = VTONFS(newvp);
  } else if (made) {
    // Undoes just what this call acquired: the directory gets its extra reference dropped and
    // keeps its lock, a new node is unlocked and released. A node passed in by the caller is left
    // alone.
    if (newvp == dvp)
      vrele(newvp);
    else
      vput(newvp);
  }
  return error;
}

namespace {

int nfs_mkdir(struct vop_mkdir_args *ap) {
  struct vnode *dvp = ap->a_dvp;
  struct componentname *cnp = ap->a_cnp;
  struct vattr *vap = ap->a_vap;
  bool v3 = nfs_isv3(dvp);
  struct vattr dattr;
  // The fetched attributes are not used further; a directory that can't be examined ends the call
  // before anything is sent.
  int error = VOP_GETATTR(dvp, &dattr, cnp->cn_cred, cnp->cn_thread);
  if (error != 0) return error;
  int len = cnp->cn_namelen;
  struct mbuf *mrep = nullptr;
  struct nfsm_dcursor d = {};
  error = call(dvp, NFSPROC_MKDIR, NFSX_UNSIGNED + nfsm_rndup(len) + 20 * NFSX_UNSIGNED, cnp->cn_cred,
               cnp->cn_thread, &mrep, &d, [&](nfsm_bcursor *b) {
                 int e = nfsm_strtom_xx(cnp->cn_nameptr, len, NFS_MAXNAMLEN, b);
                 if (e != 0) return e;
                 if (v3)
                   nfsm_v3attrbuild_xx(vap, 0, b);
                 else
                   put_v2_sattr(b, 0040000, vap);
                 return 0;
               });
  int status;
  if (!has_reply(&error, &status)) return error;
  struct vnode *newvp = nullptr;
  int gotvp = 0, wccflag = 0;
  // A successful reply holds the new handle and then the directory's change data, so the decoding
  // order is fixed. A version-3 failure carries only the change data. `gotvp` stays 0 if the
  // server sent no handle or attributes that could be used.
  if (status == 0) error = nfsm_mtofh_xx(dvp, &newvp, v3, &gotvp, &d);
  if (error == 0 && v3) error = nfsm_wcc_data_xx(&dvp, &wccflag, &d);
  if (error == 0) error = status;
  m_freem(mrep);
  mark_changed(dvp, wccflag);
  // A retransmitted call's EEXIST, or a reply without the new handle: the
  // name tells.
  if (error == EEXIST || (error == 0 && !gotvp)) {
    if (newvp != nullptr) {
      vput(newvp);
      newvp = nullptr;
    }
    struct nfsnode *np = nullptr;
    // The answer depends on what now has the name: a directory counts as the one made here, and
    // anything else gives EEXIST.
    error = nfs_lookitup(dvp, cnp->cn_nameptr, len, cnp->cn_cred, cnp->cn_thread, &np);
    if (error == 0) {
      newvp = NFSTOV(np);
      if (newvp->v_type != VDIR) error = EEXIST;
    }
  }
  if (error != 0) {
    if (newvp != nullptr) vput(newvp);
    return error;
  }
  *ap->a_vpp = newvp;
  return 0;
}

int nfs_rmdir(struct vop_rmdir_args *ap) {
  struct vnode *dvp = ap->a_dvp, *vp = ap->a_vp;
  struct componentname *cnp = ap->a_cnp;
  // Directory and target are the same vnode when the name is "."; that is refused before a request
  // is built.
  if (dvp == vp) return EINVAL;
  bool v3 = nfs_isv3(dvp);
  int len = cnp->cn_namelen;
  struct mbuf *mrep = nullptr;
  struct nfsm_dcursor d = {};
  int error = call(dvp, NFSPROC_RMDIR, NFSX_UNSIGNED + nfsm_rndup(len), cnp->cn_cred, cnp->cn_thread, &mrep, &d,
                   [&](nfsm_bcursor *b) { return nfsm_strtom_xx(cnp->cn_nameptr, len, NFS_MAXNAMLEN, b); });
  int status;
  if (!has_reply(&error, &status)) return error;
  int wccflag = 0;
  if (v3) error = nfsm_wcc_data_xx(&dvp, &wccflag, &d);
  if (error == 0) error = status;
  m_freem(mrep);
  mark_changed(dvp, wccflag);
  // Both purges are needed: the first removes names cached in the parent, the second those cached
  // for the removed directory, which would otherwise still lead to a node the server no longer
  // has.
  cache_purge(dvp);
  cache_purge(vp);
  // A retransmitted call finds the directory gone already.
  return error == ENOENT ? 0 : error;
}

int nfs_symlink(struct vop_symlink_args *ap) {
  struct vnode *dvp = ap->a_dvp;
  struct componentname *cnp = ap->a_cnp;
  struct vattr *vap = ap->a_vap;
  bool v3 = nfs_isv3(dvp);
  int len = cnp->cn_namelen;
  int slen = static_cast<int>(strlen(ap->a_target));
  struct mbuf *mrep = nullptr;
  struct nfsm_dcursor d = {};
  int error = call(dvp, NFSPROC_SYMLINK, 2 * NFSX_UNSIGNED + nfsm_rndup(len) + nfsm_rndup(slen) + 20 * NFSX_UNSIGNED,
                   cnp->cn_cred, cnp->cn_thread, &mrep, &d, [&](nfsm_bcursor *b) {
                     // The two versions order the fields differently: version 3 sends name,
                     // attributes, target, and version 2 sends name, target, attributes. The two
                     // attribute steps therefore stand on either side of the target.
                     int e = nfsm_strtom_xx(cnp->cn_nameptr, len, NFS_MAXNAMLEN, b);
                     if (e != 0) return e;
                     if (v3) nfsm_v3attrbuild_xx(vap, 0, b);
                     e = nfsm_strtom_xx(ap->a_target, slen, NFS_MAXPATHLEN, b);
                     if (e != 0) return e;
                     if (!v3) put_v2_sattr(b, 0120000, vap);
                     return 0;
                   });
  int status;
  if (!has_reply(&error, &status)) return error;
  struct vnode *newvp = nullptr;
  int gotvp = 0, wccflag = 0;
  if (v3) {
    if (status == 0) error = nfsm_mtofh_xx(dvp, &newvp, v3, &gotvp, &d);
    if (error == 0) error = nfsm_wcc_data_xx(&dvp, &wccflag, &d);
  }
  if (error == 0) error = status;
  m_freem(mrep);
  // A retransmitted call finds the link made.
  if (error == EEXIST) error = 0;
  // A version-2 reply has no handle, and neither has a version-3 reply that said EEXIST, so the
  // node is found by its name. The result is returned only if that lookup succeeds.
  if (error == 0 && newvp == nullptr) {
    struct nfsnode *np = nullptr;
    error = nfs_lookitup(dvp, cnp->cn_nameptr, len, cnp->cn_cred, cnp->cn_thread, &np);
    if (error == 0) newvp = NFSTOV(np);
  }
  mark_changed(dvp, wccflag);
  if (error != 0) {
    if (newvp != nullptr) vput(newvp);
    return error;
  }
  *ap->a_vpp = newvp;
  return 0;
}

int nfs_link(struct vop_link_args *ap) {
  struct vnode *vp = ap->a_vp, *tdvp = ap->a_tdvp;
  struct componentname *cnp = ap->a_cnp;
  // A handle has meaning only to the server that issued it, so both vnodes have to be on the same
  // mount.
  if (vp->v_mount != tdvp->v_mount) return EXDEV;
  // The server's attributes of the file are to count its pending writes.
  (void)VOP_FSYNC(vp, MNT_WAIT, cnp->cn_thread);
  bool v3 = nfs_isv3(vp);
  int len = cnp->cn_namelen;
  struct mbuf *mrep = nullptr;
  struct nfsm_dcursor d = {};
  int error = call(vp, NFSPROC_LINK, kFhRoom + NFSX_UNSIGNED + nfsm_rndup(len), cnp->cn_cred, cnp->cn_thread, &mrep,
                   &d, [&](nfsm_bcursor *b) {
                     // call() has already put in the handle of the file; the directory's handle
                     // and the new name follow it.
                     int e = nfsm_fhtom_xx(tdvp, v3, b);
                     return e != 0 ? e : nfsm_strtom_xx(cnp->cn_nameptr, len, NFS_MAXNAMLEN, b);
                   });
  int status;
  if (!has_reply(&error, &status)) return error;
  int attrflag = 0, wccflag = 0;
  if (v3) {
    struct vnode *v = vp;
    error = nfsm_postop_attr_xx(&v, &attrflag, &d);
    if (error == 0) error = nfsm_wcc_data_xx(&tdvp, &wccflag, &d);
  }
  if (error == 0) error = status;
  m_freem(mrep);
  mark_changed(tdvp, wccflag);
  // The link count of the file has changed. Without new attributes in the reply, which is the case
  // for version 2, the cached ones are dropped so that the next request fetches the new count.
  if (!attrflag) VTONFS(vp)->n_attrstamp = 0;
  return error == EEXIST ? 0 : error;
}

}  // namespace

// Returns the server's status unchanged, ENOENT included. nfs_remove_common is the one that turns
// a missing name into success.
int nfs_removerpc(struct vnode *dvp, const char *name, int namelen, struct ucred *cred, struct thread *td) {
  bool v3 = nfs_isv3(dvp);
  struct mbuf *mrep = nullptr;
  struct nfsm_dcursor d = {};
  int error = call(dvp, NFSPROC_REMOVE, NFSX_UNSIGNED + nfsm_rndup(namelen), cred, td, &mrep, &d,
                   [&](nfsm_bcursor *b) { return nfsm_strtom_xx(name, namelen, NFS_MAXNAMLEN, b); });
  int status;
  if (!has_reply(&error, &status)) return error;
  int wccflag = 0;
  if (v3) error = nfsm_wcc_data_xx(&dvp, &wccflag, &d);
  if (error == 0) error = status;
  m_freem(mrep);
  mark_changed(dvp, wccflag);
  return error;
}

int nfs_renamerpc(struct vnode *fdvp, const char *fnameptr, int fnamelen, struct vnode *tdvp, const char *tnameptr,
                  int tnamelen, struct ucred *cred, struct thread *td) {
  bool v3 = nfs_isv3(fdvp);
  struct mbuf *mrep = nullptr;
  struct nfsm_dcursor d = {};
  int error = call(fdvp, NFSPROC_RENAME, 2 * NFSX_UNSIGNED + nfsm_rndup(fnamelen) + kFhRoom + nfsm_rndup(tnamelen),
                   cred, td, &mrep, &d, [&](nfsm_bcursor *b) {
                     // On the wire the order is source directory (added by call()), source name,
                     // target directory, target name.
                     int e = nfsm_strtom_xx(fnameptr, fnamelen, NFS_MAXNAMLEN, b);
                     if (e == 0) e = nfsm_fhtom_xx(tdvp, v3, b);
                     if (e == 0) e = nfsm_strtom_xx(tnameptr, tnamelen, NFS_MAXNAMLEN, b);
                     return e;
                   });
  int status;
  if (!has_reply(&error, &status)) return error;
  int fwccflag = 0, twccflag = 0;
  if (v3) {
    // The reply has change data for the source directory first and the target second, also when
    // the rename failed. Each directory is then marked with its own flag, so one of them can keep
    // its attributes while the other loses them.
    error = nfsm_wcc_data_xx(&fdvp, &fwccflag, &d);
    if (error == 0) error = nfsm_wcc_data_xx(&tdvp, &twccflag, &d);
  }
  if (error == 0) error = status;
  m_freem(mrep);
  mark_changed(fdvp, fwccflag);
  mark_changed(tdvp, twccflag);
  return error;
}

namespace {

// The hidden name of a removed open file goes at its last deactivation.
int nfs_removeit(struct sillyrename *sp) {
  // The directory is being destroyed: nothing to remove it from.
  if (sp->s_dvp->v_type == VBAD) return 0;
  // Runs without a thread and with the credential saved when the file was hidden, because the last
  // close may come from another process than the one that removed the file.
  return nfs_removerpc(sp->s_dvp, sp->s_name, static_cast<int>(sp->s_namlen), sp->s_cred, nullptr);
}

// Source and target directory are the same, so the file stays where it was and just its name
// changes.
int nfs_renameit(struct vnode *sdvp, struct componentname *scnp, struct sillyrename *sp) {
  return nfs_renamerpc(sdvp, scnp->cn_nameptr, scnp->cn_namelen, sdvp, sp->s_name, static_cast<int>(sp->s_namlen),
                       scnp->cn_cred, scnp->cn_thread);
}

// A counter from the clock, then the process id as a 16-bit number: the
// first name no lookup finds.
int nfs_silly_name(struct vnode *dvp, struct sillyrename *sp, struct thread *td) {
  static unsigned counter;
  // The counter is shared by all mounts and seeded from the clock at first use, so that names left
  // from an earlier run are unlikely to be met.
  if (counter == 0) counter = static_cast<unsigned>(ticks);
  int pid = td != nullptr && td->td_proc != nullptr ? static_cast<int16_t>(td->td_proc->p_pid) : 0;
  for (;;) {
    // With counter 0x1a2b and process 1234 the name is ".nfs.00001a2b.04d24.4". snprintf returns
    // the length it wanted, so a result that did not fit is reduced to the length really stored.
    // The counter moves on before the test, so each try has a new name.
    sp->s_namlen = snprintf(sp->s_name, sizeof sp->s_name, ".nfs.%08x.%04x4.4", counter, pid);
    if (sp->s_namlen >= static_cast<long>(sizeof sp->s_name)) sp->s_namlen = sizeof sp->s_name - 1;
    counter++;
    // Any failure of the lookup counts as a free name.
    if (nfs_lookitup(dvp, sp->s_name, static_cast<int>(sp->s_namlen), sp->s_cred, td, nullptr) != 0) return 0;
  }
}

// Declared ahead of its definition because of a cycle: nfs_sillyrename passes the table on, and
// the table contains nfs_sillyrename.
extern const struct nfs_nameops nfs_v3names;

int nfs_sillyrename(struct vnode *dvp, struct vnode *vp, struct componentname *cnp) {
  return nfs_sillyrename_common(dvp, vp, cnp, &nfs_v3names);
}

}  // namespace

int nfs_sillyrename_common(struct vnode *dvp, struct vnode *vp, struct componentname *cnp,
                           const struct nfs_nameops *ops) {
  // Hides a file that is removed while still open: it gets an unused name in its directory and is
  // deleted at the last deactivation. The record keeps its own references to the directory and the
  // credential, since both are needed long after this call has returned.
  cache_purge(dvp);
  if (vp->v_type == VDIR) panic("nfs: sillyrename dir");
  auto *sp = static_cast<struct sillyrename *>(malloc(sizeof(struct sillyrename), M_NFSREQ, M_WAITOK));
  sp->s_cred = crhold(cnp->cn_cred);
  sp->s_dvp = dvp;
  sp->s_removeit = ops->removeit;
  vref(dvp);
  struct thread *td = cnp->cn_thread;
  int error = ops->silly_name(dvp, sp, td);
  if (error == 0) error = ops->renameit(dvp, cnp, sp);
  if (error == 0) {
    struct nfsnode *np = VTONFS(vp);
    // Passing the file's own node makes nfs_lookitup refresh its handle in place, as a server may
    // give the file another handle under its new name.
    error = ops->lookitup(dvp, sp->s_name, static_cast<int>(sp->s_namlen), sp->s_cred, td, &np);
  }
  if (error != 0) {
    // On failure the record was not attached to the node, so its references are released here.
    // Once it is attached below, it lives until the node is deactivated.
    vrele(sp->s_dvp);
    crfree(sp->s_cred);
    free(sp, M_NFSREQ);
    return error;
  }
  VTONFS(vp)->n_sillyrename = sp;
  return 0;
}

int nfs_remove_common(struct vop_remove_args *ap, const struct nfs_nameops *ops) {
  struct vnode *vp = ap->a_vp, *dvp = ap->a_dvp;
  struct componentname *cnp = ap->a_cnp;
  struct nfsnode *np = VTONFS(vp);
  if (cnp->cn_nameptr == nullptr || cnp->cn_namelen == 0) panic("%s_remove: no name", ops->prefix);
  if (vrefcnt(vp) < 1) panic("%s_remove: bad v_usecount", ops->prefix);
  // Directories go through rmdir, and nfs_sillyrename_common panics on one, so they are turned
  // away first.
  if (vp->v_type == VDIR) return EPERM;
  int error = 0;
  struct vattr vattr;
  // The name is really removed if nobody else uses the file, or if it is already hidden and other
  // links remain. Another user of a file not yet hidden leads to the hiding rename. The last case,
  // a hidden file in use with no other link, sends no remove and returns 0.
  if (vrefcnt(vp) == 1 ||
      (np->n_sillyrename != nullptr && VOP_GETATTR(vp, &vattr, cnp->cn_cred, cnp->cn_thread) == 0 &&
       vattr.va_nlink > 1)) {
    cache_purge(vp);
    // The data is not written: the name goes.
    error = nfs_vinvalbuf(vp, 0, cnp->cn_thread, 1);
    // Only an interrupted or failed invalidation stops the removal; other errors from it are
    // replaced by the result of the request.
    if (error != EINTR && error != EIO)
      error = ops->removerpc(dvp, cnp->cn_nameptr, cnp->cn_namelen, cnp->cn_cred, cnp->cn_thread);
    // A retransmitted call finds the name gone.
    if (error == ENOENT) error = 0;
  } else if (np->n_sillyrename == nullptr) {
    error = ops->sillyrename(dvp, vp, cnp);
  }
  // The link count may have changed on the server, so cached attributes are dropped whatever
  // happened above.
  np->n_attrstamp = 0;
  return error;
}

int nfs_rename_common(struct vop_rename_args *ap, const struct nfs_nameops *ops) {
  struct vnode *fvp = ap->a_fvp, *tvp = ap->a_tvp, *fdvp = ap->a_fdvp, *tdvp = ap->a_tdvp;
  struct componentname *tcnp = ap->a_tcnp, *fcnp = ap->a_fcnp;
  if (tcnp->cn_nameptr == nullptr || fcnp->cn_nameptr == nullptr) panic("%s_rename: no name", ops->prefix);
  int error = 0;
  // All four vnodes arrive with references that this function has to give back, so errors leave
  // through `out` and not by a plain return. Handles can't be used across mounts, hence EXDEV.
  if (fvp->v_mount != tdvp->v_mount || (tvp != nullptr && fvp->v_mount != tvp->v_mount)) {
    error = EXDEV;
    goto out;
  }
  if (fvp == tvp) {
    printf("%s_rename: fvp == tvp (can't happen)\n", ops->prefix);
    error = 0;
    goto out;
  }
  // The source comes in unlocked and is locked just for the flush. The lock is released before the
  // rename request is sent.
  if ((error = vn_lock(fvp, LK_EXCLUSIVE, fcnp->cn_thread)) != 0) goto out;
  // What is written before the rename is not lost by it, nor a failure
  // to write it silently.
  error = VOP_FSYNC(fvp, MNT_WAIT, fcnp->cn_thread);
  (void)VOP_UNLOCK(fvp, 0, fcnp->cn_thread);
  if (error == 0 && tvp != nullptr) error = VOP_FSYNC(tvp, MNT_WAIT, tcnp->cn_thread);
  if (error != 0) goto out;
  // A target still open elsewhere is hidden instead of lost.
  if (tvp != nullptr && vrefcnt(tvp) > 1 && VTONFS(tvp)->n_sillyrename == nullptr && tvp->v_type != VDIR &&
      ops->sillyrename(tdvp, tvp, tcnp) == 0) {
    // The target now lives under its hidden name, so its reference and lock are given up and the
    // pointer is cleared; without that, `out` would release it a second time. If hiding fails, the
    // rename goes ahead over the visible target.
    vput(tvp);
    tvp = nullptr;
  }
  error = ops->renamerpc(fdvp, fcnp->cn_nameptr, fcnp->cn_namelen, tdvp, tcnp->cn_nameptr, tcnp->cn_namelen,
                        tcnp->cn_cred, tcnp->cn_thread);
  // Moving a directory makes cached names, such as its "..", point to the wrong place, so the
  // parents' entries are dropped. This is done whatever the server answered.
  if (fvp->v_type == VDIR) {
    if (tvp != nullptr && tvp->v_type == VDIR) cache_purge(tdvp);
    cache_purge(fdvp);
  }
out:
  // When the target directory is also the target there is one lock but two references. The first
  // is dropped without unlocking, and the vput of `tvp` below takes both the lock and the other
  // reference. The source vnodes are not locked, so vrele is enough.
  if (tdvp == tvp)
    vrele(tdvp);
  else
    vput(tdvp);
  if (tvp != nullptr) vput(tvp);
  vrele(fdvp);
  vrele(fvp);
  // A retransmitted call finds the rename done.
  return error == ENOENT ? 0 : error;
}

namespace {

// The values are positional, so their order has to follow the fields of nfs_nameops. The shared
// remove, rename and hiding code reaches the protocol only through this table.
const struct nfs_nameops nfs_v3names = {"nfs", nfs_sillyrename, nfs_removerpc, nfs_renamerpc,
                                       nfs_removeit, nfs_renameit, nfs_silly_name, nfs_lookitup};

int nfs_remove(struct vop_remove_args *ap) { return nfs_remove_common(ap, &nfs_v3names); }

int nfs_rename(struct vop_rename_args *ap) { return nfs_rename_common(ap, &nfs_v3names); }

// Locks kept on this host, or handed to the lock daemon.
int nfs_advlock(struct vop_advlock_args *ap) {
  struct vnode *vp = ap->a_vp;
  if (VFSTONFS(vp->v_mount)->nm_flag & NFSMNT_NOLOCKD) {
    struct nfsnode *np = VTONFS(vp);
    return lf_advlock(ap, &np->n_lockf, np->n_size);
  }
  return nfs_dolock(ap);
}

}  // namespace

namespace {

void lookup_keep_name(struct componentname *cnp) {
  // Asks the path lookup to keep the name buffer, because the create, remove or rename that
  // follows reads the last component again.
  if (cnp->cn_nameiop != LOOKUP && (cnp->cn_flags & CN_IS_LAST)) cnp->cn_flags |= CN_SAVE_NAME;
}

void lookup_release(struct vnode *dvp, struct vnode *vp) {
  // The directory itself was only referenced, so just the reference goes; another vnode came back
  // locked and needs unlocking too.
  if (vp == dvp)
    vrele(vp);
  else
    vput(vp);
}

}  // namespace

bool nfs_lookup_cached(struct vop_lookup_args *ap, int *error) {
  struct componentname *cnp = ap->a_cnp;
  struct vnode *dvp = ap->a_dvp;
  struct vnode **vpp = ap->a_vpp;
  struct thread *td = cnp->cn_thread;
  // True means the lookup is finished, with its result in *error and *ap->a_vpp; false means the
  // server has to be asked. Errors are tested in order: a removal on a read-only mount, a start
  // that is no directory, then search permission, which is checked on cache hits as well.
  const bool last = (cnp->cn_flags & CN_IS_LAST) != 0;
  const int op = static_cast<int>(cnp->cn_nameiop);
  *vpp = nullptr;
  *error = 0;
  if (last && (dvp->v_mount->mnt_flag & MF_READ_ONLY) && (op == DELETE || op == RENAME)) *error = EROFS;
  else if (dvp->v_type != VDIR) *error = ENOTDIR;
  else *error = VOP_ACCESS(dvp, VEXEC, cnp->cn_cred, td);
  if (*error != 0) return true;

  // A name the cache knows is checked against the server's change time;
  // a negative entry is not trusted.
  if (cache_lookup(dvp, vpp, cnp) == -1) {
    struct vnode *newvp = *vpp;
    struct vattr va;
    // n_ctime is the change time that nfs_lookup_finish noted when the name was entered. If the
    // file has changed since, the name may belong to something else, so its entries are purged,
    // the vnode is released and the server decides.
    if (VOP_GETATTR(newvp, &va, cnp->cn_cred, td) == 0 && va.va_ctime.tv_sec == VTONFS(newvp)->n_ctime) {
      nfsstats.lookupcache_hits++;
      lookup_keep_name(cnp);
      return true;
    }
    cache_purge(newvp);
    lookup_release(dvp, newvp);
    *vpp = nullptr;
  }
  nfsstats.lookupcache_misses++;
  return false;
}

int nfs_lookup_finish(struct vop_lookup_args *ap, struct vnode *newvp, int error) {
  struct componentname *cnp = ap->a_cnp;
  struct vnode *dvp = ap->a_dvp;
  const bool last = (cnp->cn_flags & CN_IS_LAST) != 0;
  const int op = static_cast<int>(cnp->cn_nameiop);
  if (error != 0) {
    // Takes over `newvp`: on an error it is released, on success it goes to the caller.
    if (newvp != nullptr) lookup_release(dvp, newvp);
    // A name to be made: the caller may make it.
    if ((op == CREATE || op == RENAME) && last && error == ENOENT)
      error = (dvp->v_mount->mnt_flag & MF_READ_ONLY) ? EROFS : EJUSTRETURN;
    lookup_keep_name(cnp);
    return error;
  }
  lookup_keep_name(cnp);
  // A name about to be deleted or renamed away is not entered, as it would be wrong a moment
  // later. For the others the change time is noted before the entry is made, because
  // nfs_lookup_cached compares against it.
  if ((cnp->cn_flags & CN_MAKE_ENTRY) && !(op == DELETE && last) && !(op == RENAME && last)) {
    struct nfsnode *np = VTONFS(newvp);
    np->n_ctime = np->n_vattr.va_ctime.tv_sec;
    cache_enter(dvp, newvp, cnp);
  }
  *ap->a_vpp = newvp;
  return 0;
}

namespace {

int nfs_lookup(struct vop_lookup_args *ap) {
  struct componentname *cnp = ap->a_cnp;
  struct vnode *dvp = ap->a_dvp;
  struct thread *td = cnp->cn_thread;
  const bool last = (cnp->cn_flags & CN_IS_LAST) != 0;
  const int op = static_cast<int>(cnp->cn_nameiop);
  bool v3 = nfs_isv3(dvp);
  int error;
  if (nfs_lookup_cached(ap, &error)) return error;
  int len = cnp->cn_namelen;
  struct mbuf *mrep = nullptr;
  struct nfsm_dcursor d = {};
  error = call(dvp, NFSPROC_LOOKUP, NFSX_UNSIGNED + nfsm_rndup(len), cnp->cn_cred, td, &mrep, &d,
               [&](nfsm_bcursor *b) { return nfsm_strtom_xx(cnp->cn_nameptr, len, NFS_MAXNAMLEN, b); });
  int status = 0;
  struct vnode *newvp = nullptr;
  // Without a reply the whole block is skipped, and the transport error goes to nfs_lookup_finish
  // with a null vnode. With one, the block's single m_freem releases it on success and failure.
  if (has_reply(&error, &status)) {
    if (status != 0) {
      error = status;
      if (v3) {
        struct vnode *v = dvp;
        int attrflag;
        (void)nfsm_postop_attr_xx(&v, &attrflag, &d);
      }
    }
    uint8_t *fh = nullptr;
    int fhsize = 0;
    if (error == 0) error = nfsm_getfh_xx(&fh, &fhsize, v3, &d);
    if (error == 0) {
      struct nfsnode *np;
      // A rename whose last component leads to the directory itself is refused, since a directory
      // can't be moved onto or out of itself.
      if (op == RENAME && last && same_handle(dvp, fh, fhsize)) {
        error = EISDIR;
      } else if (cnp->cn_flags & CN_IS_DOTDOT) {
        // The parent is found without the child's lock held.
        (void)VOP_UNLOCK(dvp, 0, td);
        error = nfs_nget(dvp->v_mount, fh, fhsize, &np);
        (void)vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY, td);
        if (error == 0) newvp = NFSTOV(np);
      } else if (same_handle(dvp, fh, fhsize)) {
        vref(dvp);
        newvp = dvp;
      } else if ((error = nfs_nget(dvp->v_mount, fh, fhsize, &np)) == 0) {
        newvp = NFSTOV(np);
      }
    }
    if (error == 0) {
      if (v3) {
        int attrflag;
        // A version-3 reply has the object's attributes first, then the directory's. If either
        // can't be decoded, `newvp` is still set and nfs_lookup_finish releases it.
        error = nfsm_postop_attr_xx(&newvp, &attrflag, &d);
        struct vnode *v = dvp;
        if (error == 0) error = nfsm_postop_attr_xx(&v, &attrflag, &d);
      } else {
        error = nfsm_loadattr_xx(&newvp, nullptr, &d);
      }
    }
    m_freem(mrep);
  }
  return nfs_lookup_finish(ap, newvp, error);
}

// The verifier words of exclusive creates.
uint32_t create_verf;

// Devices, FIFOs and sockets (version 2 makes them with CREATE).
int nfs_mknodrpc(struct vnode *dvp, struct vnode **vpp, struct componentname *cnp, struct vattr *vap) {
  uint32_t rdev;
  bool device = vap->va_type == VCHR || vap->va_type == VBLK;
  if (device)
    rdev = static_cast<uint32_t>(vap->va_rdev);
  else if (vap->va_type == VFIFO || vap->va_type == VSOCK)
    rdev = 0xffffffffu;
  else
    return EOPNOTSUPP;
  struct thread *td = cnp->cn_thread;
  struct vattr dattr;
  int error = VOP_GETATTR(dvp, &dattr, cnp->cn_cred, td);
  if (error != 0) return error;
  bool v3 = nfs_isv3(dvp);
  int len = cnp->cn_namelen;
  struct mbuf *mrep = nullptr;
  struct nfsm_dcursor d = {};
  error = call(dvp, NFSPROC_MKNOD, NFSX_UNSIGNED + nfsm_rndup(len) + 22 * NFSX_UNSIGNED, cnp->cn_cred, td, &mrep, &d,
               [&](nfsm_bcursor *b) {
                 int e = nfsm_strtom_xx(cnp->cn_nameptr, len, NFS_MAXNAMLEN, b);
                 if (e != 0) return e;
                 if (v3) {
                   // The object's type in the version-3 numbering.
                   uint32_t type = vap->va_type == VBLK ? 3 : vap->va_type == VCHR ? 4 : vap->va_type == VSOCK ? 6 : 7;
                   txdr_put(nfsm_build_xx(NFSX_UNSIGNED, b), type);
                   nfsm_v3attrbuild_xx(vap, 0, b);
                   if (device) {
                     auto *tl = static_cast<uint8_t *>(nfsm_build_xx(2 * NFSX_UNSIGNED, b));
                     txdr_put(tl, static_cast<uint32_t>(umajor(rdev)));
                     txdr_put(tl + 4, static_cast<uint32_t>(uminor(rdev)));
                   }
                 } else {
                   // Version 2 has no FIFO type, so a FIFO is sent as a character device. The size
                   // word tells them apart: a real device has its number there, a FIFO 0xffffffff.
                   uint32_t bits = vap->va_type == VBLK ? 0060000 : vap->va_type == VSOCK ? 0140000 : 0020000;
                   put_v2_sattr(b, bits, vap, rdev);
                 }
                 return 0;
               });
  int status;
  if (!has_reply(&error, &status)) return error;
  struct vnode *newvp = nullptr;
  int gotvp = 0, wccflag = 0;
  if (status == 0) error = nfsm_mtofh_xx(dvp, &newvp, v3, &gotvp, &d);
  if (error == 0 && v3) error = nfsm_wcc_data_xx(&dvp, &wccflag, &d);
  if (error == 0) error = status;
  m_freem(mrep);
  // The object exists but its handle did not come back, so it is found by its name, and an
  // incomplete vnode is released first.
  if (error == 0 && !gotvp) {
    if (newvp != nullptr) vput(newvp);
    newvp = nullptr;
    struct nfsnode *np = nullptr;
    error = nfs_lookitup(dvp, cnp->cn_nameptr, len, cnp->cn_cred, td, &np);
    if (error == 0) newvp = NFSTOV(np);
  }
  mark_changed(dvp, wccflag);
  if (error != 0) {
    if (newvp != nullptr) vput(newvp);
    return error;
  }
  if (cnp->cn_flags & CN_MAKE_ENTRY) cache_enter(dvp, newvp, cnp);
  *vpp = newvp;
  return 0;
}

int nfs_mknod(struct vop_mknod_args *ap) { return nfs_mknodrpc(ap->a_dvp, ap->a_vpp, ap->a_cnp, ap->a_vap); }

int nfs_create(struct vop_create_args *ap) {
  struct vnode *dvp = ap->a_dvp;
  struct componentname *cnp = ap->a_cnp;
  struct vattr *vap = ap->a_vap;
  struct thread *td = cnp->cn_thread;
  if (vap->va_type == VSOCK) return nfs_mknodrpc(dvp, ap->a_vpp, cnp, vap);
  struct vattr dattr;
  int error = VOP_GETATTR(dvp, &dattr, cnp->cn_cred, td);
  if (error != 0) return error;
  bool v3 = nfs_isv3(dvp);
  bool exclusive = v3 && (vap->va_vaflags & VA_EXCLUSIVE);
  int len = cnp->cn_namelen;
  struct vnode *newvp = nullptr;
  int wccflag = 0;
  // Runs once, or twice when the server refuses exclusive creates. `exclusive` is cleared before
  // the second round, so a third can't happen.
  for (;;) {
    struct mbuf *mrep = nullptr;
    struct nfsm_dcursor d = {};
    error = call(dvp, NFSPROC_CREATE, NFSX_UNSIGNED + nfsm_rndup(len) + 20 * NFSX_UNSIGNED, cnp->cn_cred, td, &mrep,
                 &d, [&](nfsm_bcursor *b) {
                   int e = nfsm_strtom_xx(cnp->cn_nameptr, len, NFS_MAXNAMLEN, b);
                   if (e != 0) return e;
                   if (exclusive) {
                     auto *tl = static_cast<uint8_t *>(nfsm_build_xx(3 * NFSX_UNSIGNED, b));
                     txdr_put(tl, 2);  // EXCLUSIVE
                     // The server compares these eight bytes only for equality, to recognise a
                     // repeated request, so they go out in host byte order. With a counter of 7
                     // the words are 7 and 8, and the next create sends 8 and 9.
                     uint32_t verf[2] = {create_verf, create_verf + 1};
                     memcpy(tl + 4, verf, sizeof verf);
                     create_verf++;
                   } else if (v3) {
                     txdr_put(nfsm_build_xx(NFSX_UNSIGNED, b), 0);  // UNCHECKED
                     nfsm_v3attrbuild_xx(vap, 0, b);
                   } else {
                     put_v2_sattr(b, vap->va_type == VFIFO ? 0020000 : 0100000, vap, 0);
                   }
                   return 0;
                 });
    int status;
    if (!has_reply(&error, &status)) return error;
    int gotvp = 0;
    if (status == 0) error = nfsm_mtofh_xx(dvp, &newvp, v3, &gotvp, &d);
    if (error == 0 && v3) error = nfsm_wcc_data_xx(&dvp, &wccflag, &d);
    if (error == 0) error = status;
    m_freem(mrep);
    // A server without exclusive creates is asked the plain way.
    if (exclusive && error == NFSERR_NOTSUPP) {
      if (newvp != nullptr) vput(newvp);
      newvp = nullptr;
      exclusive = false;
      continue;
    }
    if (error == 0 && !gotvp) {
      if (newvp != nullptr) vput(newvp);
      newvp = nullptr;
      struct nfsnode *np = nullptr;
      error = nfs_lookitup(dvp, cnp->cn_nameptr, len, cnp->cn_cred, td, &np);
      if (error == 0) newvp = NFSTOV(np);
    }
    break;
  }
  // The server may keep the verifier in the times: both are set now.
  if (error == 0 && exclusive) {
    // An exclusive create carries the verifier in place of the attributes, so mode, owner and
    // times reach the server only through this second request. Times the caller did not give
    // become the current time, and an unset access time follows the modification time.
    if (vap->va_mtime.tv_sec == VA_NOVALUE) {
      struct timespec now;
      vfs_timestamp(&now);
      vap->va_mtime.tv_sec = static_cast<decltype(vap->va_mtime.tv_sec)>(now.tv_sec);
      vap->va_mtime.tv_nsec = static_cast<decltype(vap->va_mtime.tv_nsec)>(now.tv_nsec);
    }
    if (vap->va_atime.tv_sec == VA_NOVALUE) vap->va_atime = vap->va_mtime;
    error = nfs_setattrrpc(newvp, vap, cnp->cn_cred, td);
  }
  mark_changed(dvp, wccflag);
  if (error != 0) {
    // This also covers a failed nfs_setattrrpc: the vnode is released and the caller gets the
    // error, although the name has been made on the server.
    if (newvp != nullptr) vput(newvp);
    return error;
  }
  if (cnp->cn_flags & CN_MAKE_ENTRY) cache_enter(dvp, newvp, cnp);
  *ap->a_vpp = newvp;
  return 0;
}

}  // namespace

int nfs_print(struct vop_print_args *ap) {
  struct vnode *vp = ap->a_vp;
  struct nfsnode *np = VTONFS(vp);
  printf("\tfileid %ld fsid 0x%x", static_cast<long>(np->n_vattr.va_fileid), np->n_vattr.va_fsid);
  if (vp->v_type == VFIFO) fifo_printinfo(vp);
  printf("\n");
  return 0;
}

namespace {

// Close-to-open consistency: every open asks the server for the
// attributes and drops the cached data when the file changed there.
int nfs_open(struct vop_open_args *ap) {
  struct vnode *vp = ap->a_vp;
  struct nfsnode *np = VTONFS(vp);
  if (vp->v_type != VREG && vp->v_type != VDIR && vp->v_type != VLNK) return EOPNOTSUPP;
  struct vattr va;
  int error;
  if (np->n_flag & NMODIFIED) {
    // Our own changes are written first and the attributes fetched after, with the cached ones
    // expired. The modification time stored here then already includes our writes, and the next
    // open does not take them for someone else's.
    error = nfs_vinvalbuf(vp, V_SAVE, ap->a_td, 1);
    if (error == EINTR || error == EIO) return error;
    np->n_attrstamp = 0;
    if (vp->v_type == VDIR) np->n_direofoffset = 0;
    if ((error = VOP_GETATTR(vp, &va, ap->a_cred, ap->a_td)) != 0) return error;
    np->n_mtime = va.va_mtime;
  } else {
    np->n_attrstamp = 0;
    if ((error = VOP_GETATTR(vp, &va, ap->a_cred, ap->a_td)) != 0) return error;
    if (np->n_mtime.tv_sec != va.va_mtime.tv_sec || np->n_mtime.tv_nsec != va.va_mtime.tv_nsec) {
      // The remembered end of the directory belongs to the old contents, so it is reset before the
      // stale data goes.
      if (vp->v_type == VDIR) np->n_direofoffset = 0;
      error = nfs_vinvalbuf(vp, V_SAVE, ap->a_td, 1);
      if (error == EINTR || error == EIO) return error;
      np->n_mtime = va.va_mtime;
    }
  }
  // The first direct open of a file drops what the cache holds of it.
  if (nfs_directio_enable && (ap->a_mode & O_DIRECT) && vp->v_type == VREG) {
    // NNONCACHE is set by the first direct open and cleared by nfs_close when the count returns to
    // zero. The count goes up only after the flush succeeded, so a failed open leaves nothing to
    // undo.
    if (np->n_directio_opens == 0) {
      if ((error = nfs_vinvalbuf(vp, V_SAVE, ap->a_td, 1)) != 0) return error;
      np->n_flag |= NNONCACHE;
    }
    np->n_directio_opens++;
  }
  np->ra_expect_lbn = 0;
  return vnode_create_vobject_off(vp, va.va_size, ap->a_td);
}

}  // namespace

// ---- data and buffers --------------------------------------------------------

int nfsv3_commit_on_close;
SYSCTL_DECL(_vfs_nfs);
SYSCTL_INT(_vfs_nfs, OID_AUTO, nfsv3_commit_on_close, CTLFLAG_RW, &nfsv3_commit_on_close, 0,
           "write+commit on close, else only write");
int nfs_clean_pages_on_close = 1;
SYSCTL_INT(_vfs_nfs, OID_AUTO, clean_pages_on_close, CTLFLAG_RW, &nfs_clean_pages_on_close, 0,
           "NFS clean dirty pages on close");

int nfs_writebp(struct buf *bp, int force, struct thread *td) {
  // Requires a locked buffer and gives it up on every path: at once for an invalid one, after the
  // wait for a synchronous write, and at completion for an asynchronous one.
  if (buf_islocked(bp) == 0) panic("bwrite: buffer is not locked???");
  if (bp->b_flags & B_INVAL) {
    brelse(bp);
    return 0;
  }
  // The flags are saved because B_DELWRI is cleared by bundirty, and because an asynchronous
  // buffer may be finished and reused as soon as bstrategy returns. Below that call they are read
  // from this copy.
  uint32_t oldflags = bp->b_flags;
  bp->b_flags |= B_CACHE;
  bundirty(bp);
  bp->b_flags &= ~B_DONE;
  bp->b_ioflags &= ~BIO_ERROR;
  bp->b_iocmd = BIO_WRITE;
  // The write is counted before it starts, since its completion takes the count down again and
  // nfs_flush_common waits for the count to reach zero.
  bufobj_wref(bp->b_bufobj);
  if (curthread != nullptr && curthread->td_proc != nullptr) curthread->td_proc->p_stats->p_ru.ru_oublock++;
  vfs_busy_pages(bp, 1);
  buf_kernproc(bp);
  bp->b_iooffset = bp->b_blkno * DEV_BSIZE;
  bstrategy(bp);
  if ((oldflags & B_ASYNC) == 0) {
    int rtval = bufwait(bp);
    if (oldflags & B_DELWRI) reassignbuf(bp);
    brelse(bp);
    return rtval;
  }
  return 0;
}

int nfs_flush(struct vnode *vp, int waitfor, struct thread *td, int commit) {
  return nfs_flush_common(vp, waitfor, td, commit, false);
}

int nfs_flush_common(struct vnode *vp, int waitfor, struct thread *td, int commit, bool v4) {
  struct nfsnode *np = VTONFS(vp);
  struct nfsmount *nmp = VFSTONFS(vp->v_mount);
  struct bufobj *bo = &vp->v_bufobj;
  int slpflag = (nmp->nm_flag & NFSMNT_INT) ? PCATCH : 0;
  int slptimeo = 0;
  int error = 0;
  bool passone = true;
  // Works in two passes. The first commits what waits for a commit and starts writes on the
  // buffers it can lock at once; the second repeats both and, for MNT_WAIT, also waits for locked
  // buffers and for the output to finish. Version 2 has no COMMIT, so that part is switched off.
  if (!nfs_isv3(vp)) commit = 0;
again:
  if (commit) {
    // Gather the buffers that only wait for a commit and commit their
    // range in one call when one credential covers them all.
    constexpr int kNfsCommitBvecs = 20;
    struct buf *bvec_on_stack[kNfsCommitBvecs];
    struct buf **bvec = bvec_on_stack;
    int bvecsize = kNfsCommitBvecs, bvecpos = 0;
    BO_LOCK(bo);
    int count = 0;
    for (struct buf *bp : iterate(bufvlist::of(bo->bo_dirty.bv_hd)))
      if (lockcount(&bp->b_lock) == 0 && (bp->b_flags & (B_DELWRI | B_NEEDCOMMIT)) == (B_DELWRI | B_NEEDCOMMIT))
        count++;
    if (count > kNfsCommitBvecs) {
      // The lock is dropped for the allocation, so the list may be different afterwards. The count
      // is only a size estimate, and the gathering loop checks `bvecsize` itself. If there is no
      // memory, the 20 slots on the stack are used and further buffers wait for a later pass.
      BO_UNLOCK(bo);
      auto *big = static_cast<struct buf **>(malloc(static_cast<size_t>(count) * sizeof(struct buf *), M_TEMP,
                                                     M_NOWAIT));
      if (big != nullptr) {
        bvec = big;
        bvecsize = count;
      }
      BO_LOCK(bo);
    }
    struct ucred *wcred = nullptr;
    bool wcred_set = false;
    uint64_t off = ~0ull, endoff = 0;
    for (struct buf *bp : iterate(bufvlist::of(bo->bo_dirty.bv_hd))) {
      if (bvecpos >= bvecsize) break;
      if ((bp->b_flags & (B_DELWRI | B_NEEDCOMMIT)) != (B_DELWRI | B_NEEDCOMMIT)) continue;
      // Sleeping is not allowed with the list locked, so a buffer in use is skipped.
      if (buf_lock(bp, LK_EXCLUSIVE | LK_NOWAIT, nullptr) != 0) continue;
      bremfree(bp);
      vfs_busy_pages(bp, 1);
      // `wcred` stays set only while each gathered buffer has the same credential. Once one
      // differs it becomes null and stays so, and each buffer is then committed by itself under
      // its own credential.
      if (!wcred_set) {
        wcred = bp->b_wcred;
        wcred_set = true;
      } else if (wcred != nullptr && wcred != bp->b_wcred) {
        wcred = nullptr;
      }
      bvec[bvecpos++] = bp;
      // Widens one range over the gathered buffers. Dirty data at 8192 to 16384 and at 32768 to
      // 36864 gives off 8192 and endoff 36864, a commit of 28672 bytes; the gap in between does no
      // harm.
      uint64_t toff = static_cast<uint64_t>(bp->b_blkno) * DEV_BSIZE + static_cast<uint64_t>(bp->b_dirtyoff);
      if (toff < off) off = toff;
      toff += static_cast<uint64_t>(bp->b_dirtyend - bp->b_dirtyoff);
      if (toff > endoff) endoff = toff;
    }
    BO_UNLOCK(bo);
    if (bvecpos > 0) {
      int retv = 0;
      if (wcred != nullptr) {
        uint64_t size = endoff - off;
        retv = nmp->nm_rpcops->nr_commit(vp, off, static_cast<int>(size), wcred, td);
      } else {
        for (int i = 0; i < bvecpos && retv == 0; i++) {
          struct buf *bp = bvec[i];
          uint64_t o = static_cast<uint64_t>(bp->b_blkno) * DEV_BSIZE + static_cast<uint64_t>(bp->b_dirtyoff);
          retv = nmp->nm_rpcops->nr_commit(vp, o, bp->b_dirtyend - bp->b_dirtyoff, bp->b_wcred, td);
        }
      }
      if (retv == NFSERR_STALEWRITEVERF) nfs_clearcommit(vp->v_mount);
      for (int i = 0; i < bvecpos; i++) {
        struct buf *bp = bvec[i];
        // The waiting mark is taken off in both outcomes. After a failed commit the buffer is
        // still dirty, so without the mark the write loop sends its data again.
        bp->b_flags &= ~(B_NEEDCOMMIT | B_CLUSTEROK);
        if (retv != 0) {
          // Still a delayed write: it is written again.
          vfs_unbusy_pages(bp);
          brelse(bp);
        } else {
          // The data is stable, so the buffer is finished as if a write had just ended. The output
          // count is raised because bufdone lowers it, and B_ASYNC makes bufdone release the
          // buffer.
          bufobj_wref(bo);
          bp->b_flags |= B_ASYNC;
          bundirty(bp);
          bp->b_flags &= ~B_DONE;
          bp->b_ioflags &= ~BIO_ERROR;
          bp->b_dirtyoff = bp->b_dirtyend = 0;
          bp->b_iocmd = BIO_WRITE;
          bufdone(bp);
        }
      }
    }
    if (bvec != bvec_on_stack) free(bvec, M_TEMP);
  }
  // Write the dirty buffers; those that only wait for a commit are left
  // to the commit pass.
loop:
  BO_LOCK(bo);
  for (struct buf *bp : iterate(bufvlist::of(bo->bo_dirty.bv_hd))) {
    // The first pass passes over locked buffers, and so does a flush that does not wait. Otherwise
    // the list lock is released and the thread sleeps for the buffer.
    if (buf_lock(bp, LK_EXCLUSIVE | LK_NOWAIT, nullptr) != 0) {
      if (waitfor != MNT_WAIT || passone) continue;
      BO_UNLOCK(bo);
      error = buf_timelock(bp, LK_EXCLUSIVE | LK_SLEEPFAIL, nullptr, "nfsfsync", slpflag, slptimeo);
      // Granted without a sleep, the buffer came free meanwhile: a race, not
      // an inconsistent lock to stop on (version 4 as the others).
      if (error == 0) {
        buf_unlock(bp);
        goto loop;
      }
      // LK_SLEEPFAIL reports ENOLCK after a sleep instead of granting the lock, because the buffer
      // may have left the list meanwhile. The scan starts over.
      if (error == ENOLCK) {
        error = 0;
        goto loop;
      }
      if (nfs_sigintr(nmp, nullptr, td) != 0) return EINTR;
      // A signal that does not end the call would wake each further sleep at once, so catching is
      // switched off and the sleeps get a limit of two seconds, after which the signal check runs
      // again.
      if (slpflag == PCATCH) {
        slpflag = 0;
        slptimeo = 2 * hz;
      }
      error = 0;
      goto loop;
    }
    if ((bp->b_flags & B_DELWRI) == 0) panic(v4 ? "nfs4_fsync: not dirty" : "nfs_fsync: not dirty");
    // Buffers that wait for a commit are left alone in the first pass, and in both when the caller
    // wants no commit. In a committing second pass, one that is still here could not be committed
    // and is written again.
    if ((passone || !commit) && (bp->b_flags & B_NEEDCOMMIT)) {
      buf_unlock(bp);
      continue;
    }
    BO_UNLOCK(bo);
    bremfree(bp);
    bp->b_flags |= B_ASYNC;
    (void)bwrite(bp);
    if (!v4 && nfs_sigintr(nmp, nullptr, td) != 0) return EINTR;
    // The list was unlocked for the write, so its links can't be trusted and the scan begins at
    // the head. It ends because each written buffer leaves the dirty list.
    goto loop;
  }
  BO_UNLOCK(bo);
  if (passone) {
    passone = false;
    goto again;
  }
  if (waitfor == MNT_WAIT) {
    // The wait sleeps on the object's lock, which it takes held and hands
    // back held.
    BO_LOCK(bo);
    while (bo->bo_numoutput > 0) {
      error = bufobj_wwait(bo, slpflag, slptimeo);
      if (error != 0) {
        BO_UNLOCK(bo);
        error = nfs_sigintr(nmp, nullptr, td);
        if (error != 0) return error;
        if (slpflag == PCATCH) {
          slpflag = 0;
          slptimeo = 2 * hz;
        }
        BO_LOCK(bo);
      }
    }
    bool dirty = bo->bo_dirty.bv_cnt != 0;
    BO_UNLOCK(bo);
    // Writes that finished during the wait may have left buffers dirty again, for instance needing
    // a commit, so a committing flush goes round once more.
    if (dirty && commit) goto loop;
  }
  // Errors of asynchronous writes are kept in the node, as no caller was waiting for them. The
  // flag is cleared when the error is handed out, so it is reported once.
  if (np->n_flag & NWRITEERR) {
    error = np->n_error;
    np->n_flag &= ~NWRITEERR;
  }
  // The node counts as unmodified only when nothing is dirty and the data was committed. Without a
  // commit the flag stays, so a later fsync or open still does the work.
  if (!v4 && commit && bo->bo_dirty.bv_cnt == 0) np->n_flag &= ~NMODIFIED;
  return error;
}

int nfs_read(struct vop_read_args *ap) {
  struct vnode *vp = ap->a_vp;
  switch (vp->v_type) {
    case VREG:
      return nfs_bioread(vp, ap->a_uio, ap->a_ioflag, ap->a_cred);
    case VDIR:
      return EISDIR;
    default:
      return EOPNOTSUPP;
  }
}

int nfs_readlink(struct vop_readlink_args *ap) {
  if (ap->a_vp->v_type != VLNK) return EINVAL;
  return nfs_bioread(ap->a_vp, ap->a_uio, 0, ap->a_cred);
}

int nfs_readdir_common(struct vop_readdir_args *ap, bool whole_seconds) {
  struct vnode *vp = ap->a_vp;
  struct nfsnode *np = VTONFS(vp);
  struct uio *uio = ap->a_uio;
  if (vp->v_type != VDIR) return EPERM;
  // A read at or past the known end of an unchanged directory is answered without a request:
  // returning 0 with nothing moved is how the end is told. The modification time has to match, by
  // seconds alone if `whole_seconds` is set, or the directory is read again.
  if (np->n_direofoffset > 0 && static_cast<uint64_t>(uio->offset) >= np->n_direofoffset &&
      (np->n_flag & NMODIFIED) == 0) {
    struct vattr vattr;
    if (VOP_GETATTR(vp, &vattr, ap->a_cred, uio->td) == 0 && np->n_mtime.tv_sec == vattr.va_mtime.tv_sec &&
        (whole_seconds || np->n_mtime.tv_nsec == vattr.va_mtime.tv_nsec)) {
      nfsstats.direofcache_hits++;
      return 0;
    }
  }
  int tresid = uio->remaining;
  int error = nfs_bioread(vp, uio, 0, ap->a_cred);
  if (error == 0 && uio->remaining == tresid) nfsstats.direofcache_misses++;
  return error;
}

int nfs_readdir(struct vop_readdir_args *ap) { return nfs_readdir_common(ap, false); }

namespace {

int nfs_strategy(struct vop_strategy_args *ap) {
  struct buf *bp = ap->a_bp;
  // An asynchronous buffer is done on nobody's behalf, so it gets no thread. It is offered to
  // nfs_asyncio first and handled here if that declines; a synchronous one goes straight to
  // nfs_doio. The return is 0 either way.
  struct thread *td = (bp->b_flags & B_ASYNC) ? nullptr : curthread;
  struct ucred *cr = bp->b_iocmd == BIO_READ ? bp->b_rcred : bp->b_wcred;
  if (cr == nullptr) cr = curthread->td_ucred;
  if ((bp->b_flags & B_ASYNC) == 0 || nfs_asyncio(VFSTONFS(ap->a_vp->v_mount), bp, nullptr, td) != 0)
    (void)nfs_doio(ap->a_vp, bp, cr, td);
  return 0;
}

int nfs_fsync(struct vop_fsync_args *ap) { return nfs_flush(ap->a_vp, ap->a_waitfor, ap->a_td, 1); }

int nfs_close(struct vop_close_args *ap) {
  struct vnode *vp = ap->a_vp;
  struct nfsnode *np = VTONFS(vp);
  int error = 0;
  if (vp->v_type == VREG) {
    // Pages changed through a mapping reach the server at close too.
    if (nfs_clean_pages_on_close && vp->v_object != nullptr) {
      // This comes before the NMODIFIED test so that data from mapped pages is included in the
      // flush below.
      VM_OBJECT_LOCK(vp->v_object);
      vm_object_page_clean(vp->v_object, 0, 0, 0);
      VM_OBJECT_UNLOCK(vp->v_object);
    }
    if (np->n_flag & NMODIFIED) {
      // Version 3 writes the data and keeps it cached, with a commit only if nfsv3_commit_on_close
      // is set. Version 2 writes it and drops the buffers.
      if (nfs_isv3(vp))
        error = nfs_flush(vp, MNT_WAIT, ap->a_td, nfsv3_commit_on_close != 0);
      else
        error = nfs_vinvalbuf(vp, V_SAVE, ap->a_td, 1);
    }
    np->n_attrstamp = 0;
    if (np->n_flag & NWRITEERR) {
      np->n_flag &= ~NWRITEERR;
      error = np->n_error;
    }
    // The counterpart of the count in nfs_open: the last direct close lets the file be cached
    // again.
    if (nfs_directio_enable && (ap->a_fflag & O_DIRECT) && np->n_directio_opens > 0 &&
        --np->n_directio_opens == 0)
      np->n_flag &= ~NNONCACHE;
  }
  return error;
}

int nfs_setattr(struct vop_setattr_args *ap) {
  struct vnode *vp = ap->a_vp;
  struct nfsnode *np = VTONFS(vp);
  struct vattr *vap = ap->a_vap;
  struct thread *td = ap->a_td;
  bool rdonly = (vp->v_mount->mnt_flag & MF_READ_ONLY) != 0;
  constexpr uint32_t kNone = static_cast<uint32_t>(VA_NOVALUE);
  if (vap->va_flags != kNone) return EOPNOTSUPP;
  // Size is left out of this test, because setting the size of a device or FIFO is ignored even on
  // a read-only mount. Regular files have their own check below.
  if ((vap->va_uid != kNone || vap->va_gid != kNone || vap->va_atime.tv_sec != VA_NOVALUE ||
       vap->va_mtime.tv_sec != VA_NOVALUE || vap->va_mode != static_cast<uint16_t>(VA_NOVALUE)) &&
      rdonly)
    return EROFS;
  uint64_t tsize = 0;
  int error;
  if (vap->va_size != static_cast<uint64_t>(VA_NOVALUE)) {
    switch (vp->v_type) {
      case VDIR:
        return EISDIR;
      case VCHR:
      case VBLK:
      case VSOCK:
      case VFIFO:
        // A size means nothing for these types. If it was the only change asked for, the call
        // succeeds without a request; otherwise it is taken out and the rest is sent.
        if (vap->va_mtime.tv_sec == VA_NOVALUE && vap->va_atime.tv_sec == VA_NOVALUE &&
            vap->va_mode == static_cast<uint16_t>(VA_NOVALUE) && vap->va_uid == kNone && vap->va_gid == kNone)
          return 0;
        vap->va_size = static_cast<uint64_t>(VA_NOVALUE);
        break;
      default:
        if (rdonly) return EROFS;
        // The old size is kept so that it can be restored if the server refuses. Cached data is
        // written first, except when the new size is 0, where it would be cut off anyway and is
        // discarded.
        tsize = np->n_size;
        if ((error = nfs_meta_setsize(vp, ap->a_cred, td, vap->va_size)) != 0) return error;
        if (np->n_flag & NMODIFIED) {
          error = nfs_vinvalbuf(vp, vap->va_size == 0 ? 0 : V_SAVE, td, 1);
          if (error != 0) {
            vnode_pager_setsize(vp, np->n_size);
            return error;
          }
        }
        np->n_vattr.va_size = np->n_size = vap->va_size;
    }
  } else if ((vap->va_mtime.tv_sec != VA_NOVALUE || vap->va_atime.tv_sec != VA_NOVALUE) &&
             (np->n_flag & NMODIFIED) && vp->v_type == VREG) {
    // Pending writes go out before new times are set, because a write arriving later would make
    // the server overwrite them.
    error = nfs_vinvalbuf(vp, V_SAVE, td, 1);
    if (error == EINTR || error == EIO) return error;
  }
  error = nfs_setattrrpc(vp, vap, ap->a_cred, td);
  // The size was changed locally before the server agreed, so a failure puts back both the node's
  // size and the pager's. Special files don't come here, as their size was set to "no value"
  // above.
  if (error != 0 && vap->va_size != static_cast<uint64_t>(VA_NOVALUE)) {
    np->n_size = np->n_vattr.va_size = tsize;
    vnode_pager_setsize(vp, np->n_size);
  }
  return error;
}

}  // namespace

// ---- FIFOs: their times are kept here and pushed to the server at the
// last close -----------------------------------------------------------------

namespace {

struct utimespec now_utimespec() {
  struct timespec ts;
  getnanotime(&ts);
  struct utimespec u = {};
  u.tv_sec = ts.tv_sec;
  u.tv_nsec = ts.tv_nsec;
  return u;
}

int nfsfifo_read(struct vop_read_args *ap) {
  struct nfsnode *np = VTONFS(ap->a_vp);
  // NACC marks the access time as newer than the server's. It stays local until nfsfifo_close
  // sends it, and nfs_getattr turns the mark into NCHG.
  np->n_flag |= NACC;
  np->n_atim = now_utimespec();
  return fifo_specops.vop_read(ap);
}

int nfsfifo_write(struct vop_write_args *ap) {
  struct nfsnode *np = VTONFS(ap->a_vp);
  np->n_flag |= NUPD;
  np->n_mtim = now_utimespec();
  return fifo_specops.vop_write(ap);
}

int nfsfifo_close(struct vop_close_args *ap) {
  struct vnode *vp = ap->a_vp;
  struct nfsnode *np = VTONFS(vp);
  if (np->n_flag & (NACC | NUPD)) {
    const struct utimespec now = now_utimespec();
    if (np->n_flag & NACC) np->n_atim = now;
    if (np->n_flag & NUPD) np->n_mtim = now;
    np->n_flag |= NCHG;
    // The times go to the server only with the last reference and on a writable mount. VATTR_NULL
    // sets every field to "no value", so just the marked times are changed. A failure is ignored
    // and the FIFO is closed regardless.
    if (vrefcnt(vp) == 1 && (vp->v_mount->mnt_flag & MF_READ_ONLY) == 0) {
      struct vattr va;
      VATTR_NULL(&va);
      if (np->n_flag & NACC) va.va_atime = np->n_atim;
      if (np->n_flag & NUPD) va.va_mtime = np->n_mtim;
      (void)VOP_SETATTR(vp, &va, ap->a_cred, ap->a_td);
    }
  }
  return fifo_specops.vop_close(ap);
}

}  // namespace
