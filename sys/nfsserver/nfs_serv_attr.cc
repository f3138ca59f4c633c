// SETATTR and the file-system reports: FSSTAT (version 2 STATFS), FSINFO
// and PATHCONF.

#include "nfsserver/nfs_srv.h"

#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/mbuf.h"
#include "sys/mount.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"

namespace {

// Status for a guarded version 3 SETATTR whose guard time differs from the file's change time.
constexpr int kNotSync = 10002;
constexpr uint32_t kAllOnes = 0xffffffffu;

// Version 2 sattr: 8 words, all ones where the client sets nothing.
void v2_sattr(const uint8_t *p, struct vattr *va) {
  auto w = [p](int i) { return fxdr_get(p + i * NFSX_UNSIGNED); };
  // Only the low 16 bits decide, so 0x0000ffff from a client with a 16-bit mode means unset just
  // as 0xffffffff does. The mask drops file type bits: 0100644 becomes 0644.
  if ((w(0) & 0xffff) != 0xffff) va->va_mode = static_cast<uint16_t>(w(0) & 07777);
  if (w(1) != kAllOnes) va->va_uid = w(1);
  if (w(2) != kAllOnes) va->va_gid = w(2);
  // Zero is a real size and truncates the file; only all ones leaves it alone.
  if (w(3) != kAllOnes) va->va_size = w(3);
  if (w(4) != kAllOnes) {
    va->va_atime.tv_sec = static_cast<int32_t>(w(4));
    va->va_atime.tv_nsec = 0;
  }
  if (w(6) != kAllOnes) {
    va->va_mtime.tv_sec = static_cast<int32_t>(w(6));
    // Microseconds become nanoseconds: 250000 gives 250000000. A fraction of all ones counts as
    // zero.
    va->va_mtime.tv_nsec = w(7) == kAllOnes ? 0 : static_cast<int32_t>(w(7) * 1000);
  }
}

// Leaves *mrq unset and returns EBADRPC, so there is no reply to send. nd_mreq is cleared because
// the chain it pointed to is freed.
int drop_call(struct nfsrv_request *nd) {
  m_freem(nd->nd_mreq);
  nd->nd_mreq = nullptr;
  return EBADRPC;
}

// The handle of the call, as a locked vnode; a failure is answered with
// the status and, for version 3, absent post-operation attributes.
struct vnode *handle_vnode(struct nfsrv_request *nd, struct nfsrv_socket *slp, struct mbuf **mrq, int *rdonly) {
  // A null return means that *mrq already holds the reply, so the caller has only to return 0.
  // Otherwise the caller owns the lock and the reference and must vput.
  union nfsrv_fharea fh;
  struct vnode *vp = nullptr;
  int error = nfsm_srvmtofh_xx(&fh, nd, &nd->nd_dc);
  if (error == 0) error = nfsrv_fhtovp(&fh.fh, 1, &vp, nd->nd_cr, slp, nd->nd_nam, rdonly, 1);
  if (error != 0) {
    struct nfsm_bcursor b;
    *mrq = nfsrv_reply(nd, NFSX_UNSIGNED, error, &b);
    if (error != EBADRPC && (nd->nd_flag & ND_NFSV3) != 0) nfsm_srvpostopattr(nd, 1, nullptr, &b);
    return nullptr;
  }
  return vp;
}

// The statistics of the handle's file system and the attributes of its
// node; false when the handle's failure is answered.
bool statfs_of(struct nfsrv_request *nd, struct nfsrv_socket *slp, struct thread *td, struct mbuf **mrq,
               struct statfs *sf, int *error, struct vattr *at, int *getret) {
  // Two results are kept apart: *error becomes the status of the reply, while *getret only decides
  // whether attributes go with it. Neither is set when false is returned.
  int rdonly = 0;
  struct vnode *vp = handle_vnode(nd, slp, mrq, &rdonly);
  if (vp == nullptr) return false;
  nfsrv_giant_enter();
  *error = __vfs_statfs(vp->v_mount, sf, td);
  *getret = VOP_GETATTR(vp, at, nd->nd_cr, td);
  // Both calls above need vp, the first for its mount, so it is released last. Callers have no
  // vnode to clean up.
  vput(vp);
  nfsrv_giant_leave();
  return true;
}

}  // namespace

int nfsrv_setattr(struct nfsrv_request *nd, struct nfsrv_socket *slp, struct thread *td, struct mbuf **mrq) {
  const bool v3 = (nd->nd_flag & ND_NFSV3) != 0;
  struct nfsm_dcursor *d = &nd->nd_dc;
  union nfsrv_fharea fh;
  struct nfsm_bcursor b;
  int error = nfsm_srvmtofh_xx(&fh, nd, d);
  if (error != 0) {
    *mrq = nfsrv_reply(nd, 0, error, &b);
    return 0;
  }
  // From here on, both ways out, the normal end and the dropped label, must hand mp to
  // nfsrv_finishwrite.
  struct mount *mp = nfsrv_startwrite(&fh.fh);
  struct vattr va, preat;
  vattr_null(&va);
  // Nonzero means absent: unless a GETATTR below succeeds, the reply carries no attributes and the
  // unset structures are not read.
  int preat_ret = 1, postat_ret = 1;
  struct vnode *vp = nullptr;
  bool guard = false;
  struct utimespec guardtime = {};
  if (mp == nullptr) {
    error = ESTALE;
  } else {
    if (v3) {
      // All arguments are taken before the handle is turned into a vnode, so a jump to dropped has
      // no vnode to release.
      if (nfsm_srvsattr_xx(&va, d) != 0) goto dropped;
      void *tl = nfsm_dissect_xx_nonblock(NFSX_UNSIGNED, d);
      if (tl == nullptr) goto dropped;
      // The two words of the guard time follow only when this flag is nonzero.
      guard = fxdr_get(tl) != 0;
      if (guard) {
        auto *t = static_cast<uint8_t *>(nfsm_dissect_xx_nonblock(2 * NFSX_UNSIGNED, d));
        if (t == nullptr) goto dropped;
        guardtime.tv_sec = static_cast<int32_t>(fxdr_get(t));
        guardtime.tv_nsec = static_cast<int32_t>(fxdr_get(t + NFSX_UNSIGNED));
      }
    } else {
      auto *p = static_cast<uint8_t *>(nfsm_dissect_xx_nonblock(8 * NFSX_UNSIGNED, d));
      if (p == nullptr) goto dropped;
      v2_sattr(p, &va);
    }
    int rdonly = 0;
    error = nfsrv_fhtovp(&fh.fh, 1, &vp, nd->nd_cr, slp, nd->nd_nam, &rdonly, 1);
    if (error == 0) {
      nfsrv_giant_enter();
      if (v3) {
        // Fetched under the same vnode lock as the change itself, so the guard is compared with
        // the state that VOP_SETATTR will alter. A guard of 100 s 5 ns against a change time of
        // 100 s 6 ns gives kNotSync, and nothing is changed.
        preat_ret = VOP_GETATTR(vp, &preat, nd->nd_cr, td);
        if (preat_ret == 0 && guard &&
            (guardtime.tv_sec != preat.va_ctime.tv_sec || guardtime.tv_nsec != preat.va_ctime.tv_nsec))
          error = kNotSync;
        if (preat_ret != 0) error = preat_ret;
      }
      if (error == 0) {
        // Setting a size alters the file's data, so it needs write access and is refused for
        // directories. Other changes are tested here only for a read-only export or mount; the
        // credential goes on to VOP_SETATTR.
        if (va.va_size != static_cast<uint64_t>(VA_NOVALUE)) {
          if (vp->v_type == VDIR)
            error = EISDIR;
          else
            error = nfsrv_access_withgiant(vp, VWRITE, nd->nd_cr, rdonly, td, 0);
        } else if (rdonly || (vp->v_mount->mnt_flag & MF_READ_ONLY) != 0) {
          error = EROFS;
        }
      }
      if (error == 0) {
        error = VOP_SETATTR(vp, &va, nd->nd_cr, td);
        // Replaces the requested values in va with the resulting ones. It runs even when
        // VOP_SETATTR failed, so that version 3 can report the state afterwards; the first error
        // is the one kept.
        postat_ret = VOP_GETATTR(vp, &va, nd->nd_cr, td);
        if (error == 0) error = postat_ret;
      }
      vput(vp);
      nfsrv_giant_leave();
    }
  }
  *mrq = nfsrv_reply(nd, v3 ? 2 * NFSX_UNSIGNED + 6 * NFSX_UNSIGNED + NFSX_V3FATTR : NFSX_V2FATTR, error, &b);
  // Version 3 sends the before and after data with errors too, while version 2 sends attributes
  // only on success.
  if (v3) {
    nfsm_srvwcc(nd, preat_ret, &preat, postat_ret, &va, &b);
  } else if (error == 0) {
    nfsm_srvfattr(nd, &va, static_cast<uint8_t *>(nfsm_build_xx(NFSX_V2FATTR, &b)));
  }
  nfsrv_finishwrite(mp);
  return 0;

// Ends the write begun above before the request is freed; no reply is built.
dropped:
  nfsrv_finishwrite(mp);
  return drop_call(nd);
}

int nfsrv_statfs(struct nfsrv_request *nd, struct nfsrv_socket *slp, struct thread *td, struct mbuf **mrq) {
  const bool v3 = (nd->nd_flag & ND_NFSV3) != 0;
  struct statfs sf;
  struct vattr at;
  int error, getret;
  // On false the reply is already in *mrq, and sf, error, at and getret must not be read.
  if (!statfs_of(nd, slp, td, mrq, &sf, &error, &at, &getret)) return 0;
  struct nfsm_bcursor b;
  *mrq = nfsrv_reply(nd, v3 ? NFSX_UNSIGNED + NFSX_V3FATTR + 13 * NFSX_UNSIGNED : 5 * NFSX_UNSIGNED, error, &b);
  // Goes out before the error test, since version 3 carries the attributes on failure as well.
  if (v3) nfsm_srvpostopattr(nd, getret, &at, &b);
  if (error != 0) return 0;
  // The available count can fall below zero once ordinary users' share is used up. Sent unsigned,
  // -10 would look like an enormous amount of free space, so it becomes 0.
  const int64_t bavail = sf.f_bavail < 0 ? 0 : sf.f_bavail;
  if (v3) {
    auto *p = static_cast<uint8_t *>(nfsm_build_xx(13 * NFSX_UNSIGNED, &b));
    // Writes the high word first and moves p on by two words: 0x100000002 goes out as 1, then 2.
    // The order of the calls is therefore the order in the reply; six of them fill 12 words, and
    // the last word is put separately.
    auto put64 = [&p](uint64_t v) {
      txdr_put(p, static_cast<uint32_t>(v >> 32));
      txdr_put(p + NFSX_UNSIGNED, static_cast<uint32_t>(v));
      p += 2 * NFSX_UNSIGNED;
    };
    // Version 3 counts space in bytes: 1000 blocks of 4096 are sent as 4096000. Version 2 below
    // sends the block size and plain block counts.
    put64(sf.f_blocks * sf.f_bsize);
    put64(sf.f_bfree * sf.f_bsize);
    put64(static_cast<uint64_t>(bavail) * sf.f_bsize);
    put64(static_cast<uint32_t>(sf.f_files));
    put64(static_cast<uint32_t>(sf.f_ffree));
    put64(static_cast<uint32_t>(sf.f_ffree));
    txdr_put(p, 0);
  } else {
    auto *p = static_cast<uint8_t *>(nfsm_build_xx(5 * NFSX_UNSIGNED, &b));
    txdr_put(p, NFS_V2MAXDATA * 2);
    txdr_put(p + 4, static_cast<uint32_t>(sf.f_bsize));
    txdr_put(p + 8, static_cast<uint32_t>(sf.f_blocks));
    txdr_put(p + 12, static_cast<uint32_t>(sf.f_bfree));
    txdr_put(p + 16, static_cast<uint32_t>(bavail));
  }
  return 0;
}

int nfsrv_fsinfo(struct nfsrv_request *nd, struct nfsrv_socket *slp, struct thread *td, struct mbuf **mrq) {
  // Version 2 has no such procedure, so arriving here without the version 3 flag is a kernel error
  // and not a client's.
  if ((nd->nd_flag & ND_NFSV3) == 0) panic("nfsrv_fsinfo: v3 proc called on a v2 connection");
  struct statfs sf;
  struct vattr at;
  int error, getret;
  if (!statfs_of(nd, slp, td, mrq, &sf, &error, &at, &getret)) return 0;
  // Without the statistics there is no block size to give a largest file
  // size from: the statistics call's error is the answer.
  struct nfsm_bcursor b;
  *mrq = nfsrv_reply(nd, NFSX_UNSIGNED + NFSX_V3FATTR + 12 * NFSX_UNSIGNED, error, &b);
  nfsm_srvpostopattr(nd, getret, &at, &b);
  if (error != 0) return 0;
  // A request with nd_nam2 set gets the datagram limit; the same figure then serves for reads,
  // writes and directory reads.
  const uint32_t pref = nd->nd_nam2 != nullptr ? NFS_MAXDGRAMDATA : NFS_MAXDATA;
  // The largest offset within 2^31 blocks. With 512-byte blocks it is 2^40 - 1, sent as the words
  // 0xff and 0xffffffff. The 64-bit constant keeps the shift and the product from being done in 32
  // bits.
  const uint64_t maxfsize = (uint64_t{1} << 31) * sf.f_bsize - 1;
  auto *p = static_cast<uint8_t *>(nfsm_build_xx(12 * NFSX_UNSIGNED, &b));
  const uint32_t words[12] = {pref, pref, 512, pref, pref, 512, pref, static_cast<uint32_t>(maxfsize >> 32),
                              static_cast<uint32_t>(maxfsize), 0, 1, 0x1b};
  for (int i = 0; i < 12; i++) txdr_put(p + i * NFSX_UNSIGNED, words[i]);
  return 0;
}

int nfsrv_pathconf(struct nfsrv_request *nd, struct nfsrv_socket *slp, struct thread *td, struct mbuf **mrq) {
  if ((nd->nd_flag & ND_NFSV3) == 0) panic("nfsrv_pathconf: v3 proc called on a v2 connection");
  int rdonly = 0;
  struct vnode *vp = handle_vnode(nd, slp, mrq, &rdonly);
  if (vp == nullptr) return 0;
  int linkmax = 0, namemax = 0, chownres = 0, notrunc = 0;
  struct vattr at;
  nfsrv_giant_enter();
  // The first query that fails ends the chain and gives the reply its status. The attributes are
  // fetched regardless, as a version 3 failure carries them too.
  int error = VOP_PATHCONF(vp, _PC_LINK_MAX, &linkmax);
  if (error == 0) error = VOP_PATHCONF(vp, _PC_NAME_MAX, &namemax);
  if (error == 0) error = VOP_PATHCONF(vp, _PC_CHOWN_RESTRICTED, &chownres);
  if (error == 0) error = VOP_PATHCONF(vp, _PC_NO_TRUNC, &notrunc);
  int getret = VOP_GETATTR(vp, &at, nd->nd_cr, td);
  vput(vp);
  nfsrv_giant_leave();
  struct nfsm_bcursor b;
  *mrq = nfsrv_reply(nd, NFSX_UNSIGNED + NFSX_V3FATTR + 6 * NFSX_UNSIGNED, error, &b);
  nfsm_srvpostopattr(nd, getret, &at, &b);
  if (error != 0) return 0;
  auto *p = static_cast<uint8_t *>(nfsm_build_xx(6 * NFSX_UNSIGNED, &b));
  // The reply's order differs from that of the queries: truncation comes before the chown
  // restriction. Both are reduced to 0 or 1, as the protocol's booleans require.
  const uint32_t words[6] = {static_cast<uint32_t>(linkmax), static_cast<uint32_t>(namemax),
                             notrunc != 0 ? 1u : 0u, chownres != 0 ? 1u : 0u, 0, 1};
  for (int i = 0; i < 6; i++) txdr_put(p + i * NFSX_UNSIGNED, words[i]);
  return 0;
}
