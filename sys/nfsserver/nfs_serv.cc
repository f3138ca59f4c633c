// The NFS server's procedures, one per version 3 number; version 2 calls
// arrive mapped to these numbers.

#include "nfsserver/nfs_srv.h"

#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/mount.h"
#include "sys/libkern.h"
#include "sys/namei.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "vm/uma.h"

// ACCESS mask bits.
#define NFSV3ACCESS_READ 0x01
// Together with MODIFY, EXTEND and DELETE, this bit is meaningful to nfsrv3_access according to
// the vnode's type: LOOKUP is tested on directories, EXECUTE on everything else.
#define NFSV3ACCESS_LOOKUP 0x02
#define NFSV3ACCESS_MODIFY 0x04
#define NFSV3ACCESS_EXTEND 0x08
#define NFSV3ACCESS_DELETE 0x10
#define NFSV3ACCESS_EXECUTE 0x20

namespace {

// Used both for the size given to nfsrv_reply and for the nfsm_build_xx that follows, so the two
// agree for either version.
int fattr_size(const struct nfsrv_request *nd) { return nd->nd_flag & ND_NFSV3 ? NFSX_V3FATTR : NFSX_V2FATTR; }

// The call's arguments ran out: it is dropped without a reply.
int drop(struct nfsrv_request *nd) {
  // Clearing nd_mreq after the free keeps a stale pointer out of the request. *mrq is left unset,
  // and the EBADRPC return tells the caller so.
  m_freem(nd->nd_mreq);
  nd->nd_mreq = nullptr;
  return EBADRPC;
}

// A reply of the error, and for version 3 the absent post-operation
// attributes.
int handle_error(struct nfsrv_request *nd, int error, struct mbuf **mrq) {
  struct nfsm_bcursor b;
  *mrq = nfsrv_reply(nd, NFSX_UNSIGNED, error, &b);
  // The 1 stands for a failed GETATTR, which is why no attributes are needed. A call that could
  // not be decoded gets no body.
  if (error != EBADRPC && (nd->nd_flag & ND_NFSV3) != 0) nfsm_srvpostopattr(nd, 1, nullptr, &b);
  return 0;
}

// Entered and left with nfsd_mtx held. It is exchanged for Giant around the vnode calls, since
// they may sleep and a thread must not sleep holding an ordinary mutex. vput gives up the caller's
// lock and reference, so vp must not be used afterwards.
int getattr_locked(struct vnode *vp, struct vattr *va, struct nfsrv_request *nd, struct thread *td) {
  mtx_unlock(&nfsd_mtx);
  mtx_lock(&Giant);
  int error = VOP_GETATTR(vp, va, nd->nd_cr, td);
  vput(vp);
  mtx_unlock(&Giant);
  mtx_lock(&nfsd_mtx);
  return error;
}

}  // namespace

int nfsrv_null(struct nfsrv_request *nd, struct nfsrv_socket *, struct thread *, struct mbuf **mrq) {
  struct nfsm_bcursor b;
  *mrq = nfsrv_reply(nd, 0, NFSERR_RETVOID, &b);
  return NFSERR_RETVOID;
}

int nfsrv_noop(struct nfsrv_request *nd, struct nfsrv_socket *, struct thread *, struct mbuf **mrq) {
  // A status already set in nd_repstat wins; only without one is the procedure reported as
  // unavailable.
  struct nfsm_bcursor b;
  *mrq = nfsrv_reply(nd, 0, nd->nd_repstat != 0 ? nd->nd_repstat : EPROCUNAVAIL, &b);
  return 0;
}

int nfsrv_getattr(struct nfsrv_request *nd, struct nfsrv_socket *slp, struct thread *td, struct mbuf **mrq) {
  union nfsrv_fharea fh;
  struct nfsm_bcursor b;
  int error = nfsm_srvmtofh_xx(&fh, nd, &nd->nd_dc);
  struct vnode *vp = nullptr;
  int rdonly = 0;
  if (error == 0) error = nfsrv_fhtovp(&fh.fh, 1, &vp, nd->nd_cr, slp, nd->nd_nam, &rdonly, 1);
  if (error != 0) {
    *mrq = nfsrv_reply(nd, 0, error, &b);
    return 0;
  }
  struct vattr va;
  // The vnode is gone after this call; the reply is built from the copy in va alone.
  error = getattr_locked(vp, &va, nd, td);
  *mrq = nfsrv_reply(nd, fattr_size(nd), error, &b);
  if (error == 0) nfsm_srvfattr(nd, &va, static_cast<uint8_t *>(nfsm_build_xx(fattr_size(nd), &b)));
  return 0;
}

int nfsrv3_access(struct nfsrv_request *nd, struct nfsrv_socket *slp, struct thread *td, struct mbuf **mrq) {
  if ((nd->nd_flag & ND_NFSV3) == 0) panic("nfsrv3_access: v3 proc called on a v2 connection");
  union nfsrv_fharea fh;
  int error = nfsm_srvmtofh_xx(&fh, nd, &nd->nd_dc);
  if (error != 0) return handle_error(nd, error, mrq);
  void *tl = nfsm_dissect_xx_nonblock(NFSX_UNSIGNED, &nd->nd_dc);
  if (tl == nullptr) return drop(nd);
  uint32_t mask = fxdr_get(tl);
  struct vnode *vp = nullptr;
  int rdonly = 0;
  error = nfsrv_fhtovp(&fh.fh, 1, &vp, nd->nd_cr, slp, nd->nd_nam, &rdonly, 1);
  if (error != 0) return handle_error(nd, error, mrq);

  mtx_unlock(&nfsd_mtx);
  mtx_lock(&Giant);
  struct ucred *cred = nd->nd_cr;
  // A refused permission is not an error: its bits leave the mask and the status stays 0. For a
  // regular file, a request of 0x0d (read, modify, extend) with writing refused is answered with
  // 0x01.
  if ((mask & NFSV3ACCESS_READ) != 0 && nfsrv_access_withgiant(vp, VREAD, cred, rdonly, td, 0) != 0)
    mask &= ~NFSV3ACCESS_READ;
  // One VWRITE check settles all of these bits together: 0x1c for a directory, 0x0c for other
  // types.
  uint32_t writes = vp->v_type == VDIR ? NFSV3ACCESS_MODIFY | NFSV3ACCESS_EXTEND | NFSV3ACCESS_DELETE
                                       : NFSV3ACCESS_MODIFY | NFSV3ACCESS_EXTEND;
  if ((mask & writes) != 0 && nfsrv_access_withgiant(vp, VWRITE, cred, rdonly, td, 0) != 0) mask &= ~writes;
  uint32_t exec = vp->v_type == VDIR ? NFSV3ACCESS_LOOKUP : NFSV3ACCESS_EXECUTE;
  if ((mask & exec) != 0 && nfsrv_access_withgiant(vp, VEXEC, cred, rdonly, td, 0) != 0) mask &= ~exec;
  struct vattr va;
  // Must come before vput, while the vnode is still locked. A failure only makes the reply's
  // attributes absent; the mask is still sent.
  int getret = VOP_GETATTR(vp, &va, cred, td);
  vput(vp);
  mtx_unlock(&Giant);
  mtx_lock(&nfsd_mtx);

  struct nfsm_bcursor b;
  *mrq = nfsrv_reply(nd, NFSX_UNSIGNED + NFSX_V3FATTR + NFSX_UNSIGNED, 0, &b);
  nfsm_srvpostopattr(nd, getret, &va, &b);
  txdr_put(nfsm_build_xx(NFSX_UNSIGNED, &b), mask);
  return 0;
}

int nfsrv_lookup(struct nfsrv_request *nd, struct nfsrv_socket *slp, struct thread *td, struct mbuf **mrq) {
  const bool v3 = (nd->nd_flag & ND_NFSV3) != 0;
  union nfsrv_fharea fh;
  struct nfsm_bcursor b;
  if (nfsm_srvmtofh_xx(&fh, nd, &nd->nd_dc) != 0) {
    *mrq = nfsrv_reply(nd, 0, EBADRPC, &b);
    return 0;
  }
  const int pubflag = nfs_ispublicfh(&fh.fh);
  void *tl = nfsm_dissect_xx_nonblock(NFSX_UNSIGNED, &nd->nd_dc);
  // A missing length word counts as length 0, so it is refused below together with an empty name.
  // Lengths past the signed range are malformed too, while a merely overlong name gets
  // ENAMETOOLONG.
  uint32_t len = tl != nullptr ? fxdr_get(tl) : 0;
  if (len == 0 || len > 0x7fffffffu) {
    *mrq = nfsrv_reply(nd, 0, EBADRPC, &b);
    return 0;
  }
  if (len > NFS_MAXNAMLEN) return handle_error(nd, ENAMETOOLONG, mrq);

  struct nameidata ndi = {};
  ndi.ni_cnd.cn_nameiop = LOOKUP;
  // The leaf comes back locked, and SAVESTART keeps ni_startdir referenced and the path buffer
  // allocated; the success path below releases all three.
  ndi.ni_cnd.cn_flags = CN_LOCK_LEAF | SAVESTART;
  ndi.ni_cnd.cn_cred = nd->nd_cr;
  struct vnode *dirp = nullptr;
  struct vattr dirattr;
  // Stays nonzero unless nfs_namei fetches the directory's attributes, so an unfilled dirattr is
  // not encoded.
  int dirattr_ret = 1;
  int error = nfs_namei(&ndi, &fh.fh, static_cast<int>(len), slp, nd->nd_nam, &nd->nd_dc, &dirp, v3, &dirattr,
                        &dirattr_ret, td, pubflag);
  struct vattr va;
  mtx_unlock(&nfsd_mtx);
  mtx_lock(&Giant);
  if (error == 0 && pubflag && ndi.ni_vp->v_type == VDIR && nfs_pub.np_index != nullptr) {
    // A directory of the public export stands for its index file when
    // there is one.
    struct nameidata ind = ndi;
    // The second lookup gets its own buffer, because the one in ndi is still to be freed by
    // NDFREE.
    char *name = static_cast<char *>(uma_zalloc(namei_zone, M_WAITOK));
    strlcpy(name, nfs_pub.np_index, MAXPATHLEN);
    // The length includes the terminating null: a 10-character name gives 11.
    ind.ni_pathlen = static_cast<uint32_t>(strlen(name)) + 1;
    ind.ni_cnd.cn_pnbuf = ind.ni_cnd.cn_nameptr = name;
    ind.ni_startdir = ndi.ni_vp;
    // The lookup starts from a reference of its own; the one in ndi.ni_vp stays for the code
    // below, whichever way the lookup ends.
    vref(ind.ni_startdir);
    (void)VOP_UNLOCK(ndi.ni_vp, 0, td);
    int ierror = lookup(&ind);
    if (ind.ni_cnd.cn_flags & CN_GIANT_HELD) vfs_unlock_giant(true);
    uma_zfree(namei_zone, name);
    // ierror is kept apart from error, so a missing index file leaves the directory itself as the
    // answer, locked again for the steps below.
    if (ierror == 0) {
      if (dirp != nullptr) vrele(dirp);
      // The directory takes the place of dirp and is released with it below, and the locked index
      // file becomes the leaf.
      dirp = ndi.ni_vp;
      vrele(ndi.ni_startdir);
      ndi.ni_startdir = ind.ni_startdir;
      ndi.ni_vp = ind.ni_vp;
    } else {
      (void)vn_lock(ndi.ni_vp, LK_EXCLUSIVE | LK_RETRY, td);
    }
  }
  if (error == 0) {
    struct vnode *vp = ndi.ni_vp;
    // A public path may not leave the public export.
    if (pubflag && vp->v_mount != nfs_pub.np_mount) error = EPERM;
    if (error == 0) {
      // fh still holds the directory's handle. Without clearing, its bytes could remain behind a
      // shorter file id and make the new handle differ for the same file.
      bzero(&fh, sizeof fh);
      fh.fh.fh_fsid = vp->v_mount->mnt_stat.f_fsid;
      error = VFS_VPTOFH(vp->v_mount, vp, &fh.fh.fh_fid);
    }
    if (error == 0) error = VOP_GETATTR(vp, &va, nd->nd_cr, td);
    // Reached after EPERM or a failed VFS_VPTOFH as well, so that the leaf, the start directory
    // and the buffer are released on those paths too.
    vput(vp);
    vrele(ndi.ni_startdir);
    NDFREE(&ndi, ND_ONLY_BUFFER);
  }
  if (dirp != nullptr) vrele(dirp);
  mtx_unlock(&Giant);
  mtx_lock(&nfsd_mtx);

  const int fhlen = v3 ? NFSX_UNSIGNED + NFSX_V3FH : NFSX_V2FH;
  *mrq = nfsrv_reply(nd, fhlen + fattr_size(nd) + 2 * NFSX_UNSIGNED + NFSX_V3FATTR, error, &b);
  if (error != 0) {
    // A failed version 3 lookup still reports the directory's attributes, if they were obtained.
    if (v3) nfsm_srvpostopattr(nd, dirattr_ret, &dirattr, &b);
    return 0;
  }
  nfsm_srvfhtom_xx(&fh, v3, &b);
  if (v3) {
    // The order is fixed by the protocol: handle, then the object's attributes, then the
    // directory's.
    nfsm_srvpostopattr(nd, 0, &va, &b);
    nfsm_srvpostopattr(nd, dirattr_ret, &dirattr, &b);
  } else {
    nfsm_srvfattr(nd, &va, static_cast<uint8_t *>(nfsm_build_xx(NFSX_V2FATTR, &b)));
  }
  return 0;
}
