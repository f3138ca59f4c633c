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
#include "sys/proc.h"
#include "sys/signalvar.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/buf.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"

// interim: of the file operations only deactivation and reclamation are
// built; every other operation takes the default.
const struct vop_vector nfs_vnodeops = {
    .vop_default = &default_vnodeops,
    .vop_inactive = nfs_inactive,
    .vop_reclaim = nfs_reclaim,
};

// interim: the node's own close, access, getattr, setattr, read, write,
// fsync and print are not built yet; a FIFO node takes the FIFO operations
// for them.
const struct vop_vector nfs_fifoops = {
    .vop_default = &fifo_specops,
    .vop_inactive = nfs_inactive,
    .vop_reclaim = nfs_reclaim,
};

// interim: writes a buffer as a local file system does; the commit
// bookkeeping of unstable writes is not built.
int nfs_bwrite(struct buf *bp) { return bufwrite(bp); }


// ---- the data calls ----------------------------------------------------------

namespace {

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
  struct mbuf *mreq = nfsm_reqhead(vp, static_cast<u_long>(proc), kFhRoom + argsize);
  struct nfsm_bcursor b = {mreq, mtod(mreq, uint8_t *)};
  int error = nfsm_fhtom_xx(vp, nfs_isv3(vp), &b);
  if (error == 0) error = args(&b);
  if (error != 0) {
    m_freem(mreq);
    return error;
  }
  struct __sigset oldset;
  nfs_set_sigmask(td, &oldset);
  error = nfs_request(vp, mreq, proc, td, cred, mrep, d);
  nfs_restore_sigmask(td, &oldset);
  return error;
}

void put_hyper(uint8_t *tl, uint64_t v) {
  txdr_put(tl, static_cast<uint32_t>(v >> 32));
  txdr_put(tl + 4, static_cast<uint32_t>(v));
}

// Splits a call's result into the server's status (bit cleared) and
// whether a reply is there to decode.
bool has_reply(int *error, int *status) {
  *status = 0;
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
  if (static_cast<uint64_t>(uiop->offset) + static_cast<uint64_t>(uiop->remaining) > nmp->nm_maxfilesize)
    return EFBIG;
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
      if (error == 0 && status != 0) error = status;
      uint8_t *tl = nullptr;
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
    if (len == NFS_MAXPATHLEN && np->n_size > 0 && np->n_size < NFS_MAXPATHLEN)
      len = static_cast<int>(np->n_size);
    error = nfsm_mbuftouio(&d, uiop, len);
  }
  m_freem(mrep);
  return error;
}

int nfs_writerpc(struct vnode *vp, struct uio *uiop, struct ucred *cred, int *iomode, int *must_commit) {
  if (uiop->vector_count != 1) panic("nfs: writerpc iovcnt > 1");
  struct nfsmount *nmp = VFSTONFS(vp->v_mount);
  struct nfsnode *np = VTONFS(vp);
  bool v3 = nfs_isv3(vp);
  *must_commit = 0;
  if (static_cast<uint64_t>(uiop->offset) + static_cast<uint64_t>(uiop->remaining) > nmp->nm_maxfilesize)
    return EFBIG;
  int committed = NFSV3WRITE_FILESYNC;
  int tsiz = uiop->remaining;
  int error = 0;
  while (tsiz > 0) {
    int len = imin(tsiz, nmp->nm_wsize);
    uint64_t off = static_cast<uint64_t>(uiop->offset);
    struct mbuf *mrep = nullptr;
    struct nfsm_dcursor d = {};
    error = call(vp, NFSPROC_WRITE, 5 * NFSX_UNSIGNED + nfsm_rndup(len), cred, curthread, &mrep, &d,
                 [&](nfsm_bcursor *b) {
                   if (v3) {
                     auto *tl = static_cast<uint8_t *>(nfsm_build_xx(5 * NFSX_UNSIGNED, b));
                     put_hyper(tl, off);
                     txdr_put(tl + 8, static_cast<uint32_t>(len));
                     txdr_put(tl + 12, static_cast<uint32_t>(*iomode));
                     txdr_put(tl + 16, static_cast<uint32_t>(len));
                   } else {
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
        if (rlen <= 0 || rlen > len) {
          error = EIO;
        } else if (rlen < len) {
          // The rest is sent again from where the server stopped.
          int backup = len - rlen;
          uiop->vectors->base = static_cast<char *>(uiop->vectors->base) - backup;
          uiop->vectors->len += static_cast<uint32_t>(backup);
          uiop->offset -= backup;
          uiop->remaining += backup;
          len = rlen;
        }
        if (error == 0) {
          int commit = static_cast<int>(fxdr_get(tl + 4));
          if (committed == NFSV3WRITE_FILESYNC)
            committed = commit;
          else if (committed == NFSV3WRITE_DATASYNC && commit == NFSV3WRITE_UNSTABLE)
            committed = commit;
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
  if (vp->v_mount->mnt_flag & MF_ASYNC) committed = NFSV3WRITE_FILESYNC;
  *iomode = committed;
  if (error != 0) uiop->remaining = tsiz;
  return error;
}

int nfs_commit(struct vnode *vp, uint64_t offset, int cnt, struct ucred *cred, struct thread *td) {
  struct nfsmount *nmp = VFSTONFS(vp->v_mount);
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

// interim: the buffer write of buffered I/O (with its commit bookkeeping)
// is not built; a buffer is written as a local file system writes it.
namespace {
int interim_writebp(struct buf *bp, int, struct thread *) { return bufwrite(bp); }
}  // namespace

const struct nfs_rpcops nfs_rpcops = {
    .nr_readrpc = nfs_readrpc,
    .nr_writerpc = nfs_writerpc,
    .nr_writebp = interim_writebp,
    .nr_readlinkrpc = nfs_readlinkrpc,
    .nr_invaldir = nfs_invaldir,
    .nr_commit = nfs_commit,
};
