// Support shared by the NFS server's procedures: file handles and their
// vnodes under the export's rules, the access check, attribute records,
// and the statuses put on the wire for an error.

#include "nfsserver/nfs_srv.h"

#include <initializer_list>

#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"

namespace {

// Version 3 statuses beyond the errno range.
constexpr int kBadHandle = 10001, kNotSync = 10002, kBadCookie = 10003, kNotSupp = 10004, kTooSmall = 10005,
              kServerFault = 10006, kBadType = 10007;

// Errors a version 2 reply carries as they are; every other one is EIO.
bool v2_passes(int err) {
  // ETXTBSY, which the access check can return for a write, is not listed and so reaches a version
  // 2 client as EIO.
  switch (err) {
    case EPERM: case ENOENT: case ENXIO: case EACCES: case EEXIST: case ENODEV: case ENOTDIR: case EISDIR:
    case EFBIG: case ENOSPC: case EROFS: case ENAMETOOLONG: case ENOTEMPTY: case EDQUOT: case ESTALE:
      return true;
    default:
      return false;
  }
}

// The statuses one version 3 procedure may return, and the one sent in place of an error that is
// not among them.
struct v3_list {
  int deflt;
  std::initializer_list<int> allowed;
};

// Shared by the four rows that create a directory entry. The last of them adds kBadType, which
// keeps the row ascending because 10007 is larger than the entries before it.
#define V3_CREATE 5, 13, 17, 20, 28, 30, 63, 69, 70, kBadHandle, kNotSupp, kServerFault
// Indexed by version 3 procedure number, so the rows follow the order of nfsrv3_procs and stop
// short of the no-op. An entry added out of order could be missed, because the search gives up at
// the first larger one.
const v3_list kV3Errs[NFSPROC_NOOP] = {
    {0, {}},
    {5, {5, 70, kBadHandle, kServerFault}},
    {5, {1, 5, 13, 22, 28, 30, 69, 70, kBadHandle, kNotSync, kServerFault}},
    {5, {2, 5, 13, 20, 63, 70, kBadHandle, kServerFault}},
    {5, {5, 70, kBadHandle, kServerFault}},
    {5, {5, 13, 22, 70, kBadHandle, kNotSupp, kServerFault}},
    {5, {5, 6, 13, 22, 70, kBadHandle, kServerFault}},
    {5, {5, 13, 22, 27, 28, 30, 69, 70, kBadHandle, kServerFault}},
    {5, {V3_CREATE}},
    {5, {V3_CREATE}},
    {5, {V3_CREATE}},
    {5, {V3_CREATE, kBadType}},
    {5, {2, 5, 13, 20, 30, 63, 70, kBadHandle, kServerFault}},
    {5, {2, 5, 13, 17, 20, 22, 30, 63, 66, 70, kBadHandle, kNotSupp, kServerFault}},
    {5, {2, 5, 13, 17, 18, 20, 21, 22, 28, 30, 31, 63, 66, 69, 70, kBadHandle, kNotSupp, kServerFault}},
    {5, {5, 13, 17, 18, 20, 22, 28, 30, 31, 63, 69, 70, kBadHandle, kNotSupp, kServerFault}},
    {5, {5, 13, 20, 70, kBadHandle, kBadCookie, kTooSmall, kServerFault}},
    {5, {5, 13, 20, 70, kBadHandle, kBadCookie, kNotSupp, kTooSmall, kServerFault}},
    {5, {5, 70, kBadHandle, kServerFault}},
    {70, {70, kBadHandle, kServerFault}},
    {70, {70, kBadHandle, kServerFault}},
    {5, {5, 70, kBadHandle, kServerFault}},
};
#undef V3_CREATE

}  // namespace

// Turns a kernel error into the status on the wire. ENOTDIR (20) from a version 3 READ passes 5, 6
// and 13, stops at 22 and becomes the default, 5. Version 2 uses one list for its procedures.
int nfsrv_errmap(const struct nfsrv_request *nd, int err) {
  if (nd->nd_flag & ND_NFSV3) {
    // The no-op has no row. It carries a status chosen while the call was parsed, which goes out
    // as its low 16 bits.
    if (nd->nd_procnum >= NFSPROC_NOOP) return err & 0xffff;
    const v3_list &l = kV3Errs[nd->nd_procnum];
    // The lists are ascending: the search stops at the first larger entry.
    for (int e : l.allowed) {
      if (e == err) return err;
      if (e > err) break;
    }
    return l.deflt;
  }
  return err > 0 && err <= 92 && v2_passes(err) ? err : EIO;
}

// ---- file handles ----------------------------------------------------------

int nfs_ispublicfh(const struct fhandle *fhp) {
  // The public handle is recognised by its bytes being zero, the pattern nfsm_srvmtofh_xx stores
  // for a version 3 handle of length 0.
  auto *p = reinterpret_cast<const uint8_t *>(fhp);
  for (size_t i = 0; i < sizeof *fhp; i++)
    if (p[i] != 0) return 0;
  return 1;
}

// Reads a file handle argument into fhp. Version 2 sends a fixed number of bytes with no length in
// front; version 3 sends a length first.
int nfsm_srvmtofh_xx(union nfsrv_fharea *fhp, const struct nfsrv_request *nd, struct nfsm_dcursor *d) {
  int len = NFSX_V2FH;
  if (nd->nd_flag & ND_NFSV3) {
    void *tl = nfsm_dissect_xx_nonblock(NFSX_UNSIGNED, d);
    if (tl == nullptr) return EBADRPC;
    uint32_t l = fxdr_get(tl);
    // Allowing just these two lengths also bounds the copy below to the handle area.
    if (l != 0 && l != NFSX_V3FH) return EBADRPC;
    len = static_cast<int>(l);
    if (len == 0) {
      bzero(fhp->bytes, NFSX_V3FH);
      return 0;
    }
  }
  void *p = nfsm_dissect_xx_nonblock(len, d);
  if (p == nullptr) return EBADRPC;
  bcopy(p, fhp->bytes, len);
  return 0;
}

// Writes a handle in the form nfsm_srvmtofh_xx reads: version 3 has the length word in front,
// version 2 does not.
void nfsm_srvfhtom_xx(const union nfsrv_fharea *fhp, int v3, struct nfsm_bcursor *b) {
  if (v3) {
    auto *p = static_cast<uint8_t *>(nfsm_build_xx(NFSX_UNSIGNED + NFSX_V3FH, b));
    txdr_put(p, NFSX_V3FH);
    bcopy(fhp->bytes, p + NFSX_UNSIGNED, NFSX_V3FH);
  } else {
    bcopy(fhp->bytes, nfsm_build_xx(NFSX_V2FH, b), NFSX_V2FH);
  }
}

// The optional handle of a version 3 reply: a 1 for "present", the length, then the bytes.
void nfsm_srvpostop_fh_xx(const struct fhandle *fhp, struct nfsm_bcursor *b) {
  auto *p = static_cast<uint8_t *>(nfsm_build_xx(2 * NFSX_UNSIGNED + NFSX_V3FH, b));
  txdr_put(p, 1);
  txdr_put(p + NFSX_UNSIGNED, NFSX_V3FH);
  bcopy(fhp, p + 2 * NFSX_UNSIGNED, NFSX_V3FH);
}

// Finds the vnode behind a handle and applies the export's rules for the client at nam. On success
// *vpp is referenced, *rdonlyp is set and cred may have been rewritten in place; on failure
// *rdonlyp is left as it was. The caller holds nfsd_mtx, which is dropped meanwhile.
int nfsrv_fhtovp(struct fhandle *fhp, int lockflag, struct vnode **vpp, struct ucred *cred,
                 struct nfsrv_socket *, struct sockaddr *nam, int *rdonlyp, int pubflag) {
  *vpp = nullptr;
  if (nfs_ispublicfh(fhp)) {
    // The public handle is accepted where the caller permits it and one has been published; the
    // published handle then takes its place.
    if (!pubflag || !nfs_pub.np_valid) return ESTALE;
    fhp = &nfs_pub.np_handle;
  }
  struct mount *mp = vfs_getvfs(&fhp->fh_fsid);
  if (mp == nullptr) return ESTALE;
  // Giant comes before nfsd_mtx in the lock order, as in nfssvc, which may already hold Giant when
  // it takes nfsd_mtx. The mutex is therefore given up first.
  mtx_unlock(&nfsd_mtx);
  mtx_lock(&Giant);
  int exflags = 0;
  struct ucred *credanon = nullptr;
  // The export check runs before the lookup, so a client outside the export gets no vnode.
  int error = VFS_CHECKEXP(mp, nam, &exflags, &credanon);
  if (error == 0) error = VFS_FHTOVP(mp, &fhp->fh_fid, vpp);
  if (error == 0) {
    // Root, and with MF_EXPORTANON whoever calls, continues with the anonymous uid and groups.
    // Later access checks made with cred see that identity and not uid 0, unless the anonymous
    // credential itself has uid 0.
    if (cred->cr_uid == 0 || (exflags & MF_EXPORTANON) != 0) {
      cred->cr_uid = credanon->cr_uid;
      int i = 0;
      for (; i < credanon->cr_ngroups && i < XU_NGROUPS; i++) cred->cr_groups[i] = credanon->cr_groups[i];
      cred->cr_ngroups = static_cast<short>(i);
    }
    *rdonlyp = (exflags & MF_EXRDONLY) != 0;
    // VFS_FHTOVP returns the vnode locked. Without lockflag the lock is released and the reference
    // stays.
    if (!lockflag) VOP_UNLOCK(*vpp, 0, curthread);
  }
  mtx_unlock(&Giant);
  mtx_lock(&nfsd_mtx);
  return error;
}

// Opens a write on the handle's file system, waiting while writes are suspended there. A null
// result means the file system was not found. The result goes to nfsrv_finishwrite, which ignores
// null, so callers need no test of their own.
struct mount *nfsrv_startwrite(const struct fhandle *fhp) {
  struct mount *mp = vfs_getvfs(&fhp->fh_fsid);
  // When the public handle's own file system id matches no mount, the mount of the published
  // handle is used.
  if (mp == nullptr && nfs_ispublicfh(fhp) && nfs_pub.np_valid) mp = nfs_pub.np_mount;
  if (mp == nullptr) return nullptr;
  nfsrv_giant_enter();
  (void)vn_start_write(nullptr, &mp, WS_WAIT);
  nfsrv_giant_leave();
  return mp;
}

void nfsrv_finishwrite(struct mount *mp) {
  if (mp == nullptr) return;
  nfsrv_giant_enter();
  vn_finished_write(mp);
  nfsrv_giant_leave();
}

// ---- access ---------------------------------------------------------------

int nfsrv_access_withgiant(struct vnode *vp, int flags, struct ucred *cred, int rdonly, struct thread *td,
                           int override) {
  mtx_assert(&Giant, MA_OWNED);
  if (flags & VWRITE) {
    // Writing a regular file, directory or symlink changes the file system itself, so a read-only
    // export or mount refuses it. Devices, sockets and fifos pass, because data written to them
    // does not land there.
    if (rdonly || (vp->v_mount->mnt_flag & MF_READ_ONLY) != 0) {
      switch (vp->v_type) {
        case VREG:
        case VDIR:
        case VLNK:
          return EROFS;
        default:
          break;
      }
    }
    // The text of a program being run must not change under it.
    if (vp->v_vflag & VV_TEXT) return ETXTBSY;
  }
  struct vattr va;
  // The attributes supply va_uid for the owner rule below, which lifts EACCES and no other error.
  int error = VOP_GETATTR(vp, &va, cred, td);
  if (error != 0) return error;
  error = VOP_ACCESS(vp, flags, cred, td);
  // An owner may read and write a file it already has open, whatever its
  // mode says now.
  if (override && error == EACCES && cred->cr_uid == va.va_uid) error = 0;
  return error;
}

// The same check for callers that hold nfsd_mtx, which is exchanged for Giant meanwhile. State
// guarded by nfsd_mtx may have changed when this returns.
int nfsrv_access(struct vnode *vp, int flags, struct ucred *cred, int rdonly, struct thread *td, int override) {
  mtx_unlock(&nfsd_mtx);
  mtx_lock(&Giant);
  int error = nfsrv_access_withgiant(vp, flags, cred, rdonly, td, override);
  mtx_unlock(&Giant);
  mtx_lock(&nfsd_mtx);
  return error;
}

// ---- attributes -------------------------------------------------------------

namespace {

// Both tables are indexed by vnode type; nfsm_srvfattr first turns a type beyond VBAD into VBAD.
constexpr uint32_t nfsv3_type[VBAD + 1] = {0, 1, 2, 3, 4, 5, 6, 7, 0};
constexpr uint32_t nfsv2_type[VBAD + 1] = {0, 1, 2, 3, 4, 5, 0, 4, 0};

// -1 stands for a time that is not set and goes out as all ones, where a division would give 0.
// 1500000 ns becomes 1500 us.
uint32_t v2_usec(int32_t nsec) { return nsec == -1 ? 0xffffffffu : static_cast<uint32_t>(nsec / 1000); }

}  // namespace

// Writes an attribute record at fp in the layout of the call's version. The caller must have
// reserved the room: 21 words (84 bytes) for version 3, 17 words (68 bytes) for version 2.
void nfsm_srvfattr(const struct nfsrv_request *nd, const struct vattr *vap, uint8_t *fp) {
  int t = vap->va_type <= VBAD ? vap->va_type : VBAD;
  auto put = [&fp](uint32_t v) {
    txdr_put(fp, v);
    fp += NFSX_UNSIGNED;
  };
  auto put64 = [&put](uint64_t v) {
    put(static_cast<uint32_t>(v >> 32));
    put(static_cast<uint32_t>(v));
  };
  if (nd->nd_flag & ND_NFSV3) {
    put(nfsv3_type[t]);
    put(vap->va_mode & 07777);
    put(static_cast<uint32_t>(vap->va_nlink));
    put(vap->va_uid);
    put(vap->va_gid);
    put64(vap->va_size);
    put64(vap->va_bytes);
    put(static_cast<uint32_t>(umajor(static_cast<uint32_t>(vap->va_rdev))));
    put(static_cast<uint32_t>(uminor(static_cast<uint32_t>(vap->va_rdev))));
    // The file system id and file id are sent as 64 bits with a zero upper half.
    put(0);
    put(static_cast<uint32_t>(vap->va_fsid));
    put(0);
    put(static_cast<uint32_t>(vap->va_fileid));
    for (const struct utimespec *ts : {&vap->va_atime, &vap->va_mtime, &vap->va_ctime}) {
      put(static_cast<uint32_t>(ts->tv_sec));
      put(static_cast<uint32_t>(ts->tv_nsec));
    }
    return;
  }
  // Version 2 has no fifo type, so a fifo is sent as a character device whose device number is all
  // ones.
  bool fifo = vap->va_type == VFIFO;
  put(nfsv2_type[t]);
  // The version 2 mode word carries the file type bits as well, so they are added from vttoif_tab.
  put(static_cast<uint32_t>(vap->va_mode | vttoif_tab[fifo ? VCHR : t]));
  put(static_cast<uint32_t>(vap->va_nlink));
  put(vap->va_uid);
  put(vap->va_gid);
  put(static_cast<uint32_t>(vap->va_size));
  put(static_cast<uint32_t>(vap->va_blocksize));
  put(fifo ? 0xffffffffu : static_cast<uint32_t>(vap->va_rdev));
  // Version 2 counts in units of 512 bytes: 8192 bytes in use are sent as 16.
  put(static_cast<uint32_t>(vap->va_bytes / 512));
  put(static_cast<uint32_t>(vap->va_fsid));
  put(static_cast<uint32_t>(vap->va_fileid));
  for (const struct utimespec *ts : {&vap->va_atime, &vap->va_mtime, &vap->va_ctime}) {
    put(static_cast<uint32_t>(ts->tv_sec));
    put(v2_usec(ts->tv_nsec));
  }
}

// Optional attributes of a version 3 reply: a 1 and the record, or a lone 0 if after_ret says they
// could not be fetched, in which case *after is not read.
void nfsm_srvpostopattr(const struct nfsrv_request *nd, int after_ret, const struct vattr *after,
                        struct nfsm_bcursor *b) {
  if (after_ret != 0) {
    txdr_put(nfsm_build_xx(NFSX_UNSIGNED, b), 0);
    return;
  }
  auto *p = static_cast<uint8_t *>(nfsm_build_xx(NFSX_UNSIGNED + NFSX_V3FATTR, b));
  txdr_put(p, 1);
  nfsm_srvfattr(nd, after, p + NFSX_UNSIGNED);
}

// Starts the reply once a procedure has finished with its arguments. The request chain is freed
// here, so pointers dissected from it are dead afterwards and needed values must have been copied
// out. b is left at the point where the body goes.
struct mbuf *nfsrv_reply(struct nfsrv_request *nd, int siz, int err, struct nfsm_bcursor *b) {
  m_freem(nd->nd_mreq);
  nd->nd_mreq = nullptr;
  return nfs_rephead(siz, nd, err, &b->mb, &b->bpos);
}

// Cuts len bytes off the end of a chain and zeroes the last nul bytes of what remains, as padding.
// With buffers of 100 and 50 bytes and a len of 60, 90 bytes are to stay: the first buffer is
// shortened to 90 and the second is freed.
void nfsm_adj(struct mbuf *mp, int len, int nul) {
  struct mbuf *m = mp;
  int count = 0;
  for (;;) {
    count += m->m_len;
    if (m->m_next == nullptr) break;
    m = m->m_next;
  }
  // When the last buffer is longer than the cut, shortening it is enough and the chain keeps its
  // buffers.
  if (m->m_len > len) {
    m->m_len -= len;
    if (nul > 0) bzero(mtod(m, uint8_t *) + m->m_len - nul, nul);
    return;
  }
  count -= len;
  if (count < 0) count = 0;
  for (m = mp; m != nullptr; m = m->m_next) {
    if (m->m_len >= count) {
      m->m_len = count;
      if (nul > 0) bzero(mtod(m, uint8_t *) + m->m_len - nul, nul);
      break;
    }
    count -= m->m_len;
  }
  if (m != nullptr && m->m_next != nullptr) {
    m_freem(m->m_next);
    m->m_next = nullptr;
  }
}

// The before and after attributes of a version 3 reply to a change. The old size, mtime and ctime
// let the client tell whether its cached copy was current until this call. The seven words are a
// flag, two for the size and two for each time.
void nfsm_srvwcc(const struct nfsrv_request *nd, int before_ret, const struct vattr *before, int after_ret,
                 const struct vattr *after, struct nfsm_bcursor *b) {
  if (before_ret != 0) {
    txdr_put(nfsm_build_xx(NFSX_UNSIGNED, b), 0);
  } else {
    auto *p = static_cast<uint8_t *>(nfsm_build_xx(7 * NFSX_UNSIGNED, b));
    txdr_put(p, 1);
    txdr_put(p + 4, static_cast<uint32_t>(before->va_size >> 32));
    txdr_put(p + 8, static_cast<uint32_t>(before->va_size));
    txdr_put(p + 12, static_cast<uint32_t>(before->va_mtime.tv_sec));
    txdr_put(p + 16, static_cast<uint32_t>(before->va_mtime.tv_nsec));
    txdr_put(p + 20, static_cast<uint32_t>(before->va_ctime.tv_sec));
    txdr_put(p + 24, static_cast<uint32_t>(before->va_ctime.tv_nsec));
  }
  nfsm_srvpostopattr(nd, after_ret, after, b);
}

// ---- argument decoding ------------------------------------------------------

namespace {
// How a version 3 sattr3 sets a time.
constexpr uint32_t kTimeToServer = 1, kTimeToClient = 2;
}  // namespace

// Reads the length of a counted string, which must lie in 1..m. The value is taken as signed, so
// 0xffffffff becomes -1 and fails together with 0. *s is set on success alone.
int nfsm_srvstrsiz_xx(int *s, int m, struct nfsm_dcursor *d) {
  void *tl = nfsm_dissect_xx_nonblock(NFSX_UNSIGNED, d);
  if (tl == nullptr) return EBADRPC;
  auto len = static_cast<int32_t>(fxdr_get(tl));
  if (len > m || len <= 0) return EBADRPC;
  *s = len;
  return 0;
}

// Like nfsm_srvstrsiz_xx, but a name that is too long gives ENAMETOOLONG, an error the client can
// be told about, and not a malformed call.
int nfsm_srvnamesiz_xx(int *s, int m, struct nfsm_dcursor *d) {
  void *tl = nfsm_dissect_xx_nonblock(NFSX_UNSIGNED, d);
  if (tl == nullptr) return EBADRPC;
  auto len = static_cast<int32_t>(fxdr_get(tl));
  if (len > m) return ENAMETOOLONG;
  if (len <= 0) return EBADRPC;
  *s = len;
  return 0;
}

// Reads a version 3 sattr3, where a field is a flag word followed by its value if the flag asks
// for one. Fields that are not given leave *a untouched, so the caller presets it. After EBADRPC
// *a may be partly filled.
int nfsm_srvsattr_xx(struct vattr *a, struct nfsm_dcursor *d) {
  auto word = [d](uint32_t *v) {
    void *tl = nfsm_dissect_xx_nonblock(NFSX_UNSIGNED, d);
    if (tl == nullptr) return false;
    *v = fxdr_get(tl);
    return true;
  };
  uint32_t set, v, v2;
  if (!word(&set)) return EBADRPC;
  if (set == 1) {
    if (!word(&v)) return EBADRPC;
    a->va_mode = static_cast<uint16_t>(v & 07777);
  }
  if (!word(&set)) return EBADRPC;
  if (set == 1) {
    if (!word(&v)) return EBADRPC;
    a->va_uid = v;
  }
  if (!word(&set)) return EBADRPC;
  if (set == 1) {
    if (!word(&v)) return EBADRPC;
    a->va_gid = v;
  }
  if (!word(&set)) return EBADRPC;
  if (set == 1) {
    if (!word(&v) || !word(&v2)) return EBADRPC;
    // The high word comes first: 1 followed by 0 is 4294967296.
    a->va_size = uint64_t{v} << 32 | v2;
  }
  bool atime_given = false;
  for (struct utimespec *t : {&a->va_atime, &a->va_mtime}) {
    if (!word(&set)) return EBADRPC;
    const bool is_atime = t == &a->va_atime;
    if (set == kTimeToServer) {
      struct timespec now;
      getnanotime(&now);
      t->tv_sec = static_cast<int32_t>(now.tv_sec);
      t->tv_nsec = static_cast<int32_t>(now.tv_nsec);
      // VA_UTIMES_NULL means "touched now" and must not remain if the client supplied either time.
      // A client atime is remembered in atime_given and keeps a server mtime from setting the
      // flag; a client mtime clears what a server atime had set.
      if (is_atime || !atime_given) a->va_vaflags |= VA_UTIMES_NULL;
    } else if (set == kTimeToClient) {
      if (!word(&v) || !word(&v2)) return EBADRPC;
      t->tv_sec = static_cast<int32_t>(v);
      t->tv_nsec = static_cast<int32_t>(v2);
      if (is_atime)
        atime_given = true;
      else
        a->va_vaflags &= ~VA_UTIMES_NULL;
    }
  }
  return 0;
}

// ---- replies built in clusters ---------------------------------------------

uint8_t *nfsm_clget_xx(struct nfsm_bcursor *b, struct mbuf **mp, uint8_t **bp, uint8_t **be, int droplock) {
  // With room left in the current buffer the position is returned unchanged, so callers can ask
  // before each item they write.
  if (*bp >= *be) {
    // The first time round *mp is still the buffer b stands in, and its length has to take in what
    // was written from b->bpos up to *bp.
    if (*mp == b->mb) (*mp)->m_len += static_cast<int>(*bp - b->bpos);
    // droplock is for callers that hold nfsd_mtx, because waiting for a cluster may sleep.
    if (droplock) mtx_unlock(&nfsd_mtx);
    struct mbuf *n = m_getclust(M_WAITOK, MT_DATA, 0);
    if (droplock) mtx_lock(&nfsd_mtx);
    // The new cluster counts as full from the start, so the caller has to trim the last one to
    // what it really wrote.
    n->m_len = MCLSIZE;
    (*mp)->m_next = n;
    *mp = n;
    *bp = mtod(n, uint8_t *);
    *be = *bp + n->m_len;
  }
  return *bp;
}
