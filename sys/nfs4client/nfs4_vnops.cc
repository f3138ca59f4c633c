// The vnode operations of version-4 files: the server's open state of a
// file (one context for reading, one for writing, OPEN at the first open
// of a kind and CLOSE at its last close), attributes from fattr4, names,
// and the data and directory calls the shared buffered I/O makes through
// the mount's operation table.

#include "nfs4client/nfs4_vnops.h"

#include "fs/fifofs/fifo.h"
#include "nfs/nfsproto.h"
#include "nfs4client/nfs4.h"
#include "nfs4client/nfs4_socket.h"
#include "nfs4client/nfs4_vfsops.h"
#include "nfsclient/nfs.h"
#include "nfsclient/nfs_bio.h"
#include "nfsclient/nfs_dir.h"
#include "nfsclient/nfs_node.h"
#include "nfsclient/nfs_socket.h"
#include "nfsclient/nfsargs.h"
#include "nfsclient/nfsmount.h"
#include "nfsclient/nfsnode.h"
#include "sys/buf.h"
#include "sys/bufobj.h"
#include "sys/dirent.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/tty.h"
#include "sys/ucred.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "vm/vm_extern.h"

namespace {

// Bit in the OPEN reply's flags: the server wants an OPEN_CONFIRM before the new state may be
// used. nfs4_openrpc tests it.
constexpr uint32_t OPEN4_RESULT_CONFIRM = 0x2;
// Bits of the ACCESS operation. nfs4_access turns the kernel's read, write and execute into these,
// and the server answers with those it grants.
constexpr uint32_t ACCESS4_READ = 0x01, ACCESS4_LOOKUP = 0x02, ACCESS4_MODIFY = 0x04, ACCESS4_EXTEND = 0x08,
                   ACCESS4_DELETE = 0x10, ACCESS4_EXECUTE = 0x20;
// 4 bytes for the flag and 8 for each of the two change values. REMOVE and LINK return one such
// block, RENAME returns two.
constexpr int kChangeInfo = 20;  // atomic flag, before and after
constexpr int DIRBLKSIZ = 512;   // no entry crosses one
constexpr int kDirHdr = 8;       // file number, record length, type, name length
constexpr int NFS_MAXNAMLEN = 255;

// Indexed by the type number on the wire. Callers mask the number with 7 so that the index stays
// inside the eight entries.
constexpr enum vtype nv3tov_type[8] = {VNON, VREG, VDIR, VBLK, VCHR, VLNK, VSOCK, VFIFO};
// Indexed by the same wire numbers, for directory entries. It covers 0 to 10; nfs4_readdir_entries
// checks that bound before it looks up.
constexpr uint8_t fty_to_dty[11] = {DT_UNKNOWN, DT_REG, DT_DIR, DT_BLK, DT_CHR, DT_LNK,
                                    DT_SOCK,    DT_FIFO, DT_UNKNOWN, DT_UNKNOWN, DT_UNKNOWN};

struct nfsmount *mnt(struct vnode *vp) { return VFSTONFS(vp->v_mount); }

// One compound for `vp`.
template <typename B, typename D>
int call(struct vnode *vp, const char *tag, struct thread *td, struct ucred *cred, B build, D dissect) {
  // `build` appends the operations and `dissect` reads their results. Both lambdas must name the
  // same operations in the same order, since the reply is one stream read from front to back. `vp`
  // supplies the mount here, while the file the server works on is whatever PUTFH the lambda
  // builds.
  return nfs4_compound_call(mnt(vp), vp, tag, td, cred, build, dissect);
}

bool same_handle(struct vnode *vp, const uint8_t *fh, uint32_t size) {
  struct nfsnode *np = VTONFS(vp);
  // The lengths are compared first, so bcmp never runs past the shorter handle.
  return static_cast<uint32_t>(np->n_fhsize) == size && bcmp(np->n_fhp, fh, size) == 0;
}

// The node was found or made as `name` in `dvp`. The parent is held for
// as long as the node names it (nfs_reclaim lets it go), so the record
// stays readable after the parent itself was reclaimed.
void set_name(struct nfsnode *np, struct vnode *dvp, const char *name, int len) {
  // The hold is taken only when the parent changes. Renaming within the same directory keeps the
  // one hold already there, so holds and releases stay balanced.
  if (np->n_dvp != dvp) {
    vhold(dvp);
    if (np->n_dvp != nullptr) vdrop(np->n_dvp);
    np->n_dvp = dvp;
  }
  // The old name is freed before the new one is copied, so `name` must not point at the node's own
  // n_name. The malloc may sleep.
  if (np->n_name != nullptr) free(np->n_name, M_NFSREQ);
  np->n_name = static_cast<char *>(malloc(static_cast<size_t>(len) + 1, M_NFSREQ, M_WAITOK));
  bcopy(name, np->n_name, static_cast<size_t>(len));
  np->n_name[len] = '\0';
  np->n_namelen = len;
}

// The node of the node's parent, none when no parent is known or the
// parent was reclaimed (it is held, but has no node any more).
struct nfsnode *parent_node(const struct nfsnode *np) {
  // The held vnode outlives its node, so v_data has to be tested on each use instead of
  // remembering the result.
  return np->n_dvp != nullptr ? static_cast<struct nfsnode *>(np->n_dvp->v_data) : nullptr;
}

// Whether the node can be opened again by its name in its parent.
bool parent_known(const struct nfsnode *np) { return parent_node(np) != nullptr && np->n_name != nullptr; }

// A call that changed the directory: its attributes are asked again.
void dir_changed(struct vnode *dvp) {
  struct nfsnode *dnp = VTONFS(dvp);
  // NMODIFIED marks what is cached of the directory as out of date, and the zero stamp makes the
  // cached attributes count as expired.
  dnp->n_flag |= NMODIFIED;
  dnp->n_attrstamp = 0;
}

// PUTFH sets the current file handle that the operations after it work on, so it opens the
// compounds built here. putfh_result is its counterpart on the reply side and expects no data
// after the status.
int putfh_and(struct nfs4_compound *cp, struct vnode *vp, struct nfsm_bcursor *b) {
  return nfsm_v4build_putfh_xx(cp, vp, b);
}
int putfh_result(struct nfs4_compound *cp, struct nfsm_dcursor *d) {
  return nfsm_v4dissect_simple_xx(cp, NFSV4OP_PUTFH, 0, d);
}

}  // namespace

// Turns a reply's attributes into the node's cached ones and settles the file size between server
// and local writes. The open, lookup, create, getattr and setattr paths all end here. With a
// non-null `vaper` the caller also gets a copy.
void nfs4_vnop_loadattrcache(struct vnode *vp, struct nfsv4_fattr *fap, struct vattr *vaper) {
  struct nfsnode *np = VTONFS(vp);
  struct nfsmount *nmp = mnt(vp);
  enum vtype vtyp = nv3tov_type[fap->fa4_type & 7];
  // Attributes are optional in a version-4 reply, so the valid bits decide. Without a mode the
  // file gets 0777, and without a device number 0.
  uint16_t mode = (fap->fa4_valid & FA4V_MODE) ? fap->fa4_mode : 0777;
  int32_t rdev = (fap->fa4_valid & FA4V_RDEV)
                     ? static_cast<int32_t>(fap->fa4_rdev_major << 8 | fap->fa4_rdev_minor)
                     : 0;
  struct utimespec mtime = {};
  if (fap->fa4_valid & FA4V_MTIME) {
    mtime.tv_sec = fap->fa4_mtime.sec;
    mtime.tv_nsec = fap->fa4_mtime.nsec;
  }
  // A fresh node, or one whose type changed, starts from zeroed attributes so that fields absent
  // from the reply hold nothing stale. Only here is n_mtime taken from the reply. On later loads
  // n_vattr gets the new time and n_mtime keeps the earlier one, which lets a change at the server
  // be told apart.
  if (vp->v_type != vtyp || np->n_mtime.tv_sec == 0) {
    bzero(&np->n_vattr, sizeof np->n_vattr);
    vp->v_type = vtyp;
    np->n_mtime = mtime;
  }
  struct vattr *vap = &np->n_vattr;
  vap->va_type = vtyp;
  vap->va_mode = mode & 07777;
  vap->va_rdev = rdev;
  vap->va_mtime = mtime;
  vap->va_fsid = static_cast<int32_t>(nmp->nm_fsid[0]);
  if (fap->fa4_valid & FA4V_NLINK) vap->va_nlink = static_cast<int16_t>(fap->fa4_nlink);
  if (fap->fa4_valid & FA4V_UID) vap->va_uid = fap->fa4_uid;
  if (fap->fa4_valid & FA4V_GID) vap->va_gid = fap->fa4_gid;
  vap->va_size = vap->va_bytes = fap->fa4_size;
  vap->va_blocksize = 512;
  if (fap->fa4_valid & FA4V_FILEID) vap->va_fileid = static_cast<int32_t>(nfs_v4fileid4_to_fileid(fap->fa4_fileid));
  if (fap->fa4_valid & FA4V_ATIME) {
    vap->va_atime.tv_sec = fap->fa4_atime.sec;
    vap->va_atime.tv_nsec = fap->fa4_atime.nsec;
  }
  if (fap->fa4_valid & FA4V_CTIME) {
    vap->va_ctime.tv_sec = fap->fa4_ctime.sec;
    vap->va_ctime.tv_nsec = fap->fa4_ctime.nsec;
  }
  vap->va_gen = 0;
  vap->va_flags = 0;
  vap->va_filerev = 0;
  // For a regular file with unsent writes the larger local size wins: with n_size 8192 and a
  // server size of 4096 the file stays 8192 long. Without NMODIFIED the server's 4096 is taken.
  // The pager is told in both cases so that mapped pages agree with n_size.
  if (vap->va_size != np->n_size) {
    if (vap->va_type == VREG) {
      // Local writes the server has not seen yet keep the larger size.
      if ((np->n_flag & NMODIFIED) && vap->va_size < np->n_size)
        vap->va_size = np->n_size;
      else
        np->n_size = vap->va_size;
      vnode_pager_setsize(vp, np->n_size);
    } else {
      np->n_size = vap->va_size;
    }
  }
  // The cache's age counts from this moment. Code that wants the attributes asked again sets the
  // stamp to 0.
  np->n_attrstamp = time_second;
  // Access and update times noted locally are laid over the caller's copy only; n_vattr keeps what
  // the server said.
  if (vaper != nullptr) {
    bcopy(vap, vaper, sizeof *vap);
    if (np->n_flag & NCHG) {
      if (np->n_flag & NACC) vaper->va_atime = np->n_atim;
      if (np->n_flag & NUPD) vaper->va_mtime = np->n_mtim;
    }
  }
}

// ---- open state ---------------------------------------------------------------

// Write opens have an owner of their own: under one owner the server
// merges a file's read and write opens into one state, and the first of
// the two CLOSEs would end both.
struct nfs4_lowner nfs4_writelowner = {0, 0, 1};

namespace {

// Second step of an open the server wants confirmed. It uses the handle from the OPEN's own GETFH,
// because for a file opened by a bare name no vnode exists yet and `vp` may be the directory.
int nfs4_open_confirm(struct vnode *vp, struct nfs4_fctx *fcp, struct nfs4_oparg_getfh *gfh, struct ucred *cred,
                      struct thread *td) {
  return call(
      vp, "nfs4_open_confirm()", td, cred,
      [&](nfs4_compound *cp, nfsm_bcursor *b) {
        int e = nfsm_v4build_putfh_nv_xx(cp, gfh, b);
        return e != 0 ? e : nfsm_v4build_open_confirm_xx(cp, fcp, b);
      },
      [&](nfs4_compound *cp, nfsm_dcursor *d) {
        int e = putfh_result(cp, d);
        return e != 0 ? e : nfsm_v4dissect_open_confirm_xx(cp, fcp, d);
      });
}

}  // namespace

// Sends SETATTR and reads the attributes back in the same compound, so the cache is current
// without another call. It also closes the write open that nfs4_setattr may have made just for a
// size change.
int nfs4_setattrrpc(struct vnode *vp, struct vattr *vap, struct ucred *cred, struct thread *td) {
  struct nfsnode *np = VTONFS(vp);
  nfsstats.rpccnt[NFSPROC_SETATTR]++;
  // A size change is done under the file's write open state. Other attributes need no state and
  // pass null.
  struct nfs4_fctx *fcp = vap->va_size != static_cast<uint64_t>(VA_NOVALUE) ? &np->n_wfc : nullptr;
  struct nfs4_oparg_getattr ga = {};
  ga.bm = &nfsv4_getattrbm;
  int error = call(
      vp, "nfs4_setattrrpc", td, cred,
      [&](nfs4_compound *cp, nfsm_bcursor *b) {
        int e = putfh_and(cp, vp, b);
        if (e == 0) e = nfsm_v4build_setattr_xx(cp, vap, fcp, b);
        return e != 0 ? e : nfsm_v4build_getattr_xx(cp, &ga, b);
      },
      [&](nfs4_compound *cp, nfsm_dcursor *d) {
        int e = putfh_result(cp, d);
        if (e == 0) e = nfsm_v4dissect_setattr_xx(cp, d);
        return e != 0 ? e : nfsm_v4dissect_getattr_xx(cp, &ga, d);
      });
  if (error == 0) nfs4_vnop_loadattrcache(vp, &ga.fa, nullptr);
  // NTRUNCATE says the write open was borrowed for this call. It is given back whether or not
  // SETATTR worked, otherwise the count would stay one too high and the real last close would send
  // no CLOSE. The result of that CLOSE is dropped in favour of SETATTR's.
  if (np->n_flag & NTRUNCATE) {
    (void)nfs4_closerpc(vp, cred, td, FWRITE);
    np->n_flag &= ~NTRUNCATE;
  }
  return error;
}

int nfs4_openrpc(struct vnode *dvp, struct vnode **vpp, const char *name, int namelen, int flags, struct vattr *vap,
                 struct ucred *cred, struct thread *td) {
  // Two ways in. With *vpp set, the open is for that known file and its own context is used. With
  // *vpp null (a create), the node is unknown until the reply, so the state is gathered in `xfc`
  // and moved into the node afterwards.
  struct vnode *vp = *vpp;
  struct nfsnode *np = vp != nullptr ? VTONFS(vp) : nullptr;
  struct nfs4_fctx xfc = {};
  // FWRITE alone decides the context: an open for reading and writing counts as a write open and
  // leaves n_rfc untouched. nfs4_closerpc must choose in the same way.
  struct nfs4_fctx *fcp = np == nullptr ? &xfc : (flags & FWRITE) ? &np->n_wfc : &np->n_rfc;
  // The state is already held, so this open only adds to the count. No request goes out, and
  // O_TRUNC in `flags` has no effect on this path.
  if (fcp->refcnt > 0) {
    fcp->refcnt++;
    return 0;
  }
  fcp->lop = (flags & FWRITE) ? &nfs4_writelowner : &nfs4_masterlowner;
  fcp->np = np;
  struct nfs4_oparg_open op = {};
  op.fflags = flags;
  op.vap = vap;
  op.ctype = 0;  // CLAIM_NULL
  op.name = name;
  op.namelen = namelen;
  op.fcp = fcp;
  struct nfs4_oparg_getattr ga = {};
  ga.bm = &nfsv4_getattrbm;
  struct nfs4_oparg_getfh gfh = {};
  // The compound starts from the directory in either case, as OPEN names the file within it. This
  // vnode only tells the call layer whom the request concerns.
  struct vnode *callvp = vp != nullptr ? vp : dvp;
  int error = call(
      callvp, "nfs4_openrpc()", td, cred,
      [&](nfs4_compound *cp, nfsm_bcursor *b) {
        // After OPEN the current handle is the opened file, so GETATTR and GETFH describe the file
        // and not the directory.
        int e = putfh_and(cp, dvp, b);
        if (e == 0) e = nfsm_v4build_open_xx(cp, &op, b);
        if (e == 0) e = nfsm_v4build_getattr_xx(cp, &ga, b);
        return e != 0 ? e : nfsm_v4build_getfh_xx(cp, &gfh, b);
      },
      [&](nfs4_compound *cp, nfsm_dcursor *d) {
        int e = putfh_result(cp, d);
        if (e == 0) e = nfsm_v4dissect_open_xx(cp, &op, d);
        if (e == 0) e = nfsm_v4dissect_getattr_xx(cp, &ga, d);
        return e != 0 ? e : nfsm_v4dissect_getfh_xx(cp, &gfh, d);
      });
  if (error != 0) return error;
  // Must come before the first use of the state, hence before the truncating SETATTR below.
  if (op.rflags & OPEN4_RESULT_CONFIRM) {
    if ((error = nfs4_open_confirm(callvp, fcp, &gfh, cred, td)) != 0) return error;
  }
  if (vp != nullptr) {
    if (flags & O_TRUNC) {
      // The size the server gives with the open is the file's now; the
      // node's may be older, or hold bytes not yet written.
      const bool server_bytes = (ga.fa.fa4_valid & FA4V_SIZE) && ga.fa.fa4_size != 0;
      // A file empty both here and at the server needs no SETATTR. If the node says 0 but the
      // server reports 300 bytes, the truncation is still sent.
      if (np->n_size != 0 || server_bytes) {
        struct vattr va;
        vattr_null(&va);
        va.va_size = 0;
        error = nfs4_setattrrpc(vp, &va, cred, td);
      }
    }
    // Each open that reached the server expires the attributes, so the next getattr sees changes
    // other clients made. This also holds when the truncation failed.
    np->n_attrstamp = 0;
    if (error != 0) return error;
  } else {
    // The handle from the reply finds the node or makes it.
    if ((error = nfs_nget(dvp->v_mount, gfh.fh_val, static_cast<int>(gfh.fh_len), &np)) != 0) return error;
    vp = NFSTOV(np);
    set_name(np, dvp, name, namelen);
    // The state gathered in `xfc` moves into the node. Its back pointer was null, as no node
    // existed at the time, and is set now.
    struct nfs4_fctx *slot = (flags & FWRITE) ? &np->n_wfc : &np->n_rfc;
    *slot = xfc;
    slot->np = np;
    fcp = slot;
    nfs4_vnop_loadattrcache(vp, &ga.fa, nullptr);
    *vpp = vp;
  }
  // Counted last: any failure above leaves the count at 0, so the next open sends a fresh OPEN.
  fcp->refcnt++;
  return 0;
}

int nfs4_closerpc(struct vnode *vp, struct ucred *cred, struct thread *td, int flags) {
  // Pairs with nfs4_openrpc. The flags must select the same context as the open did.
  struct nfsnode *np = VTONFS(vp);
  struct nfs4_fctx *fcp = (flags & FWRITE) ? &np->n_wfc : &np->n_rfc;
  // A close without its open (a create's read close, say) has no state.
  if (fcp->refcnt <= 0) return 0;
  // Only the drop from 1 to 0 sends CLOSE. After three opens of a kind, the first two closes
  // return here. The count has dropped even if the CLOSE then fails.
  if (--fcp->refcnt > 0) return 0;
  return call(
      vp, "nfs4_closerpc()", td, cred,
      [&](nfs4_compound *cp, nfsm_bcursor *b) {
        int e = putfh_and(cp, vp, b);
        return e != 0 ? e : nfsm_v4build_close_xx(cp, fcp, b);
      },
      [&](nfs4_compound *cp, nfsm_dcursor *d) {
        int e = putfh_result(cp, d);
        return e != 0 ? e : nfsm_v4dissect_close_xx(cp, fcp, d);
      });
}

namespace {

int nfs4_open(struct vop_open_args *ap) {
  struct vnode *vp = ap->a_vp;
  struct nfsnode *np = VTONFS(vp);
  // Directories and symbolic links have no open state at the server, so there is nothing to send.
  if (vp->v_type == VDIR || vp->v_type == VLNK) return 0;
  if (vp->v_type != VREG) return EACCES;
  int error = 0;
  // nfs4_create has already opened the file with its OPEN and counted it. The first open after
  // that takes over this count instead of adding one.
  if (np->n_flag & NCREATED) {
    np->n_flag &= ~NCREATED;
  } else {
    // A file reached otherwise than by name has nothing to open by.
    if (!parent_known(np)) return ESTALE;
    // An open of a context that is open already sends nothing, and so
    // empties nothing.
    const bool sent = ((ap->a_mode & FWRITE) ? np->n_wfc : np->n_rfc).refcnt == 0;
    // The node's recorded parent and name stand in for a path, since OPEN works by name. Whether a
    // request will go out was worked out beforehand because this call changes the count.
    error = nfs4_openrpc(np->n_dvp, &vp, np->n_name, np->n_namelen, ap->a_mode, nullptr, ap->a_cred, ap->a_td);
    // The open system call empties the file again once it holds the
    // descriptor; the server's copy is empty already.
    if (error == 0 && sent && (ap->a_mode & O_TRUNC) && ap->a_fdidx >= 0) np->n_flag |= NTRUNCOPEN;
  }
  // Nothing of the open remains to be undone when this is reached with an error from nfs4_openrpc,
  // as the count was not raised.
  if (error != 0) return error;
  np->ra_expect_lbn = 0;
  return vnode_create_vobject_off(vp, np->n_size, ap->a_td);
}

int nfs4_close(struct vop_close_args *ap) {
  struct vnode *vp = ap->a_vp;
  struct nfsnode *np = VTONFS(vp);
  if (vp->v_type != VREG) return 0;
  // The hint for nfs4_setattr is good only between an open and the truncation right behind it. A
  // close ends that span.
  np->n_flag &= ~NTRUNCOPEN;
  // Dirty data goes out before CLOSE, because the writes use the state that CLOSE ends. A failed
  // write is not lost with the ignored result: it is picked up below through NWRITEERR.
  if (np->n_flag & NMODIFIED) {
    (void)nfs_vinvalbuf(vp, V_SAVE, ap->a_td, 1);
    np->n_attrstamp = 0;
  }
  int error = nfs4_closerpc(vp, ap->a_cred, ap->a_td, ap->a_fflag);
  // A delayed write error is handed to one closer and then forgotten. If CLOSE itself failed, its
  // error is returned and the flag stays for a later close.
  if (error == 0 && (np->n_flag & NWRITEERR)) {
    np->n_flag &= ~NWRITEERR;
    error = np->n_error;
  }
  return error;
}

int nfs4_access(struct vop_access_args *ap) {
  struct vnode *vp = ap->a_vp;
  int mode = ap->a_mode;
  // Files, directories and links refuse writing on a read-only mount. Devices, sockets and fifos
  // pass, since writing to them does not change the file system.
  if ((mode & VWRITE) && (vp->v_mount->mnt_flag & MF_READ_ONLY) &&
      (vp->v_type == VREG || vp->v_type == VDIR || vp->v_type == VLNK))
    return EROFS;
  // The decision is the server's: the mode bits in the cache are not consulted. For a directory,
  // reading and writing ask for 0x01 | 0x04 | 0x08 | 0x10 = 0x1d.
  struct nfs4_oparg_access acc = {};
  if (mode & VREAD) acc.mode |= ACCESS4_READ;
  if (vp->v_type == VDIR) {
    if (mode & VWRITE) acc.mode |= ACCESS4_MODIFY | ACCESS4_EXTEND | ACCESS4_DELETE;
    if (mode & VEXEC) acc.mode |= ACCESS4_LOOKUP;
  } else {
    if (mode & VWRITE) acc.mode |= ACCESS4_MODIFY | ACCESS4_EXTEND;
    if (mode & VEXEC) acc.mode |= ACCESS4_EXECUTE;
  }
  int error = call(
      vp, "nfs4_access()", ap->a_td, ap->a_cred,
      [&](nfs4_compound *cp, nfsm_bcursor *b) {
        int e = putfh_and(cp, vp, b);
        return e != 0 ? e : nfsm_v4build_access_xx(cp, &acc, b);
      },
      [&](nfs4_compound *cp, nfsm_dcursor *d) {
        int e = putfh_result(cp, d);
        return e != 0 ? e : nfsm_v4dissect_access_xx(cp, &acc, d);
      });
  if (error != 0) return error;
  // Every bit asked for must be granted. If 0x1d was asked and 0x0d came back, DELETE is absent
  // and the answer is EACCES.
  return (acc.rmode & acc.mode) == acc.mode ? 0 : EACCES;
}

int nfs4_getattr(struct vop_getattr_args *ap) {
  struct vnode *vp = ap->a_vp;
  struct nfsnode *np = VTONFS(vp);
  // Set before the cache is tried, so that pending local access or update times are reported.
  // nfs4_vnop_loadattrcache looks at NCHG when it fills the caller's copy.
  if (np->n_flag & (NACC | NUPD)) np->n_flag |= NCHG;
  if (nfs_getattrcache(vp, ap->a_vap) == 0) return 0;
  nfsstats.rpccnt[NFSPROC_GETATTR]++;
  struct nfs4_oparg_getattr ga = {};
  ga.bm = &nfsv4_getattrbm;
  int error = call(
      vp, "nfs4_getattr()", ap->a_td, ap->a_cred,
      [&](nfs4_compound *cp, nfsm_bcursor *b) {
        int e = putfh_and(cp, vp, b);
        return e != 0 ? e : nfsm_v4build_getattr_xx(cp, &ga, b);
      },
      [&](nfs4_compound *cp, nfsm_dcursor *d) {
        int e = putfh_result(cp, d);
        return e != 0 ? e : nfsm_v4dissect_getattr_xx(cp, &ga, d);
      });
  if (error == 0) nfs4_vnop_loadattrcache(vp, &ga.fa, ap->a_vap);
  return error;
}

// Works in three steps: local size and buffers first, then write state if the size changes, then
// the SETATTR. If a later step fails, the old size is put back.
int nfs4_setattr(struct vop_setattr_args *ap) {
  struct vnode *vp = ap->a_vp;
  struct nfsnode *np = VTONFS(vp);
  struct vattr *vap = ap->a_vap;
  struct thread *td = ap->a_td;
  bool rdonly = (vp->v_mount->mnt_flag & MF_READ_ONLY) != 0;
  // VA_NOVALUE cut to 32 bits, as the owner, group and flags fields are that wide. The comparisons
  // need the field's own width or an unset field would look set; the mode needs the 16-bit form
  // for the same reason.
  constexpr uint32_t kNone = static_cast<uint32_t>(VA_NOVALUE);
  const bool sizing = vap->va_size != static_cast<uint64_t>(VA_NOVALUE);
  const bool others = vap->va_uid != kNone || vap->va_gid != kNone || vap->va_atime.tv_sec != VA_NOVALUE ||
                      vap->va_mtime.tv_sec != VA_NOVALUE || vap->va_mode != static_cast<uint16_t>(VA_NOVALUE);
  // The emptying that follows an open with truncation: the open has
  // emptied the server's copy, so only the local state changes.
  const bool emptied = (np->n_flag & NTRUNCOPEN) && sizing && vap->va_size == 0 && !others &&
                       vp->v_type == VREG && np->n_size == 0;
  // The hint is used up by the first setattr after the open, whatever that call asks for.
  // `emptied` had to be worked out before this line and before n_size changes below.
  np->n_flag &= ~NTRUNCOPEN;
  if (vap->va_flags != kNone) return EOPNOTSUPP;
  if (others && rdonly) return EROFS;
  uint64_t tsize = 0;
  int error;
  if (sizing) {
    switch (vp->v_type) {
      case VDIR:
        return EISDIR;
      case VCHR:
      case VBLK:
      case VSOCK:
      case VFIFO:
        // A size means nothing for these types. A request for the size alone succeeds without a
        // call; otherwise the size is struck out and the rest goes on.
        if (vap->va_mtime.tv_sec == VA_NOVALUE && vap->va_atime.tv_sec == VA_NOVALUE &&
            vap->va_mode == static_cast<uint16_t>(VA_NOVALUE) && vap->va_uid == kNone && vap->va_gid == kNone)
          return 0;
        vap->va_size = static_cast<uint64_t>(VA_NOVALUE);
        break;
      default:
        if (rdonly) return EROFS;
        // Kept for the way back if the server refuses the change.
        tsize = np->n_size;
        if ((error = nfs_meta_setsize(vp, ap->a_cred, td, vap->va_size)) != 0) return error;
        // Dirty buffers are thrown away when the file is cut to 0, as none of their bytes survive.
        // For any other size they are written first.
        if (np->n_flag & NMODIFIED) {
          error = nfs_vinvalbuf(vp, vap->va_size == 0 ? 0 : V_SAVE, td, 1);
          if (error != 0) {
            // The buffers could not be cleared, so the pager gets its old size again before the
            // error is returned.
            vnode_pager_setsize(vp, tsize);
            return error;
          }
        }
        np->n_vattr.va_size = np->n_size = vap->va_size;
    }
  } else if ((vap->va_mtime.tv_sec != VA_NOVALUE || vap->va_atime.tv_sec != VA_NOVALUE) &&
             (np->n_flag & NMODIFIED) && vp->v_type == VREG) {
    // Pending writes go out before new times are set, since a write reaching the server later
    // would move the modification time again. Only an interrupted wait stops the request.
    error = nfs_vinvalbuf(vp, V_SAVE, td, 1);
    if (error == EINTR) return error;
  }
  // The local size and buffers have been dealt with above, so the second emptying of the same open
  // ends here without a request.
  if (emptied) return 0;
  // Asked again instead of using `sizing`, because the size may have been struck out for a device,
  // socket or fifo.
  const bool resized = vap->va_size != static_cast<uint64_t>(VA_NOVALUE);
  error = 0;
  if (resized && np->n_wfc.refcnt == 0) {
    // A size change needs write state: a write open just for it.
    if (!parent_known(np))
      error = ESTALE;
    else
      error = nfs4_openrpc(np->n_dvp, &vp, np->n_name, np->n_namelen, FWRITE, nullptr, ap->a_cred, td);
    // Hands the duty of closing this borrowed open to nfs4_setattrrpc.
    if (error == 0) np->n_flag |= NTRUNCATE;
  }
  if (error == 0) error = nfs4_setattrrpc(vp, vap, ap->a_cred, td);
  // The server kept the old size, or was never asked, so node, cached attributes and pager return
  // to it. For a file of 5000 bytes whose cut to 100 fails, all three say 5000 again.
  if (error != 0 && resized) {
    np->n_size = np->n_vattr.va_size = tsize;
    vnode_pager_setsize(vp, np->n_size);
  }
  return error;
}

}  // namespace

// ---- names -----------------------------------------------------------------------

int nfs4_lookitup(struct vnode *dvp, const char *name, int len, struct ucred *cred, struct thread *td,
                  struct nfsnode **npp) {
  // `npp` selects the use. Null only asks whether the name exists, a pointer to a node gives that
  // node a fresh handle and attributes, and a pointer to null returns the node found.
  nfsstats.rpccnt[NFSPROC_LOOKUP]++;
  struct nfs4_oparg_getfh gfh = {};
  struct nfs4_oparg_getattr ga = {};
  ga.bm = &nfsv4_getattrbm;
  int error = call(
      dvp, "nfs4_lookitup()", td, cred,
      [&](nfs4_compound *cp, nfsm_bcursor *b) {
        int e = putfh_and(cp, dvp, b);
        if (e == 0) e = nfsm_v4build_lookup_xx(cp, name, len, nullptr, b);
        if (e == 0) e = nfsm_v4build_getfh_xx(cp, &gfh, b);
        return e != 0 ? e : nfsm_v4build_getattr_xx(cp, &ga, b);
      },
      [&](nfs4_compound *cp, nfsm_dcursor *d) {
        int e = putfh_result(cp, d);
        if (e == 0) e = nfsm_v4dissect_simple_xx(cp, NFSV4OP_LOOKUP, 0, d);
        if (e == 0) e = nfsm_v4dissect_getfh_xx(cp, &gfh, d);
        return e != 0 ? e : nfsm_v4dissect_getattr_xx(cp, &ga, d);
      });
  if (error != 0 || npp == nullptr) return error;
  struct vnode *newvp;
  if (*npp != nullptr) {
    // The node keeps its vnode and takes the handle the server gives now.
    struct nfsnode *np = *npp;
    int fhlen = static_cast<int>(gfh.fh_len);
    // Small handles live inside the node in n_fh, larger ones in memory of their own. When the new
    // handle crosses the limit, storage changes before the copy: down to n_fh with the old block
    // freed, or up to a new block.
    if (np->n_fhsize > NFS_MAXFHSIZE && fhlen <= NFS_MAXFHSIZE) {
      free(np->n_fhp, M_NFSBIGFH);
      np->n_fhp = np->n_fh;
    } else if (np->n_fhsize <= NFS_MAXFHSIZE && fhlen > NFS_MAXFHSIZE) {
      np->n_fhp = static_cast<uint8_t *>(malloc(static_cast<size_t>(fhlen), M_NFSBIGFH, M_WAITOK));
    }
    bcopy(gfh.fh_val, np->n_fhp, gfh.fh_len);
    np->n_fhsize = static_cast<int16_t>(fhlen);
    newvp = NFSTOV(np);
  } else if (same_handle(dvp, gfh.fh_val, gfh.fh_len)) {
    // The name led back to the directory itself, which the caller already has. An extra reference
    // makes the result the caller's own to release.
    vref(dvp);
    newvp = dvp;
  } else {
    struct nfsnode *np;
    if ((error = nfs_nget(dvp->v_mount, gfh.fh_val, static_cast<int>(gfh.fh_len), &np)) != 0) return error;
    newvp = NFSTOV(np);
  }
  // A directory must not be recorded as its own parent; it would hold itself.
  if (newvp != dvp) set_name(VTONFS(newvp), dvp, name, len);
  nfs4_vnop_loadattrcache(newvp, &ga.fa, nullptr);
  if (*npp == nullptr) *npp = VTONFS(newvp);
  return 0;
}

namespace {

int nfs4_lookup(struct vop_lookup_args *ap) {
  struct componentname *cnp = ap->a_cnp;
  struct vnode *dvp = ap->a_dvp;
  struct thread *td = cnp->cn_thread;
  const bool last = (cnp->cn_flags & CN_IS_LAST) != 0;
  const int op = static_cast<int>(cnp->cn_nameiop);
  int error;
  // The shared cache code answered, with success or failure in `error`, and no request is needed.
  if (nfs_lookup_cached(ap, &error)) return error;
  nfsstats.rpccnt[NFSPROC_LOOKUP]++;
  // "." and ".." have no LOOKUP by name in version 4. ".." uses LOOKUPP, and "." uses no operation
  // at all, so the GETATTR and GETFH that follow describe the directory.
  const bool dot = cnp->cn_namelen == 1 && cnp->cn_nameptr[0] == '.';
  const bool dotdot = (cnp->cn_flags & CN_IS_DOTDOT) != 0;
  struct nfs4_oparg_getattr dga = {}, ga = {};
  dga.bm = ga.bm = &nfsv4_getattrbm;
  struct nfs4_oparg_getfh gfh = {};
  error = call(
      dvp, "nfs4_lookup()", td, cnp->cn_cred,
      [&](nfs4_compound *cp, nfsm_bcursor *b) {
        int e = putfh_and(cp, dvp, b);
        // Taken before the lookup step moves the current handle away from the directory. `dga`
        // thus belongs to the directory and `ga` to what was found.
        if (e == 0) e = nfsm_v4build_getattr_xx(cp, &dga, b);
        if (e == 0 && dotdot)
          e = nfsm_v4build_simple_xx(cp, NFSV4OP_LOOKUPP, b);
        else if (e == 0 && !dot)
          e = nfsm_v4build_lookup_xx(cp, cnp->cn_nameptr, cnp->cn_namelen, nullptr, b);
        if (e == 0) e = nfsm_v4build_getattr_xx(cp, &ga, b);
        return e != 0 ? e : nfsm_v4build_getfh_xx(cp, &gfh, b);
      },
      [&](nfs4_compound *cp, nfsm_dcursor *d) {
        int e = putfh_result(cp, d);
        if (e == 0) e = nfsm_v4dissect_getattr_xx(cp, &dga, d);
        // The same choice as in the build step. If the two differed, the rest of the reply would
        // be read at the wrong place.
        if (e == 0 && dotdot)
          e = nfsm_v4dissect_simple_xx(cp, NFSV4OP_LOOKUPP, 0, d);
        else if (e == 0 && !dot)
          e = nfsm_v4dissect_simple_xx(cp, NFSV4OP_LOOKUP, 0, d);
        if (e == 0) e = nfsm_v4dissect_getattr_xx(cp, &ga, d);
        return e != 0 ? e : nfsm_v4dissect_getfh_xx(cp, &gfh, d);
      });
  struct vnode *newvp = nullptr;
  if (error == 0) {
    nfs4_vnop_loadattrcache(dvp, &dga.fa, nullptr);
    struct nfsnode *np;
    const int fhlen = static_cast<int>(gfh.fh_len);
    // The target of a rename gets its node and name here. A name that resolves to the directory
    // itself cannot be renamed, hence EISDIR.
    if (op == RENAME && last) {
      if (same_handle(dvp, gfh.fh_val, gfh.fh_len)) {
        error = EISDIR;
      } else if ((error = nfs_nget(dvp->v_mount, gfh.fh_val, fhlen, &np)) == 0) {
        newvp = NFSTOV(np);
        set_name(np, dvp, cnp->cn_nameptr, cnp->cn_namelen);
        nfs4_vnop_loadattrcache(newvp, &ga.fa, nullptr);
      }
    } else if (dotdot) {
      // The parent is found without the child's lock held.
      (void)VOP_UNLOCK(dvp, 0, td);
      // Locks are taken from parent to child. Waiting for the parent with the child locked could
      // deadlock against a lookup coming down the tree. No name is recorded for the result, since
      // ".." is not the name the parent goes by.
      error = nfs_nget(dvp->v_mount, gfh.fh_val, fhlen, &np);
      (void)vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY, td);
      if (error == 0) {
        newvp = NFSTOV(np);
        nfs4_vnop_loadattrcache(newvp, &ga.fa, nullptr);
      }
    } else if (same_handle(dvp, gfh.fh_val, gfh.fh_len)) {
      // Reached for ".": the same vnode with one more reference, and no name recorded.
      vref(dvp);
      newvp = dvp;
    } else if ((error = nfs_nget(dvp->v_mount, gfh.fh_val, fhlen, &np)) == 0) {
      newvp = NFSTOV(np);
      set_name(np, dvp, cnp->cn_nameptr, cnp->cn_namelen);
      nfs4_vnop_loadattrcache(newvp, &ga.fa, nullptr);
    }
  }
  // Failure goes through the shared ending as well, with a null vnode, so that it can settle what
  // a missing name means for the operation at hand.
  return nfs_lookup_finish(ap, newvp, error);
}

// An object other than a regular file: CREATE.
int nfs4_createrpc(struct vnode *dvp, struct vnode **vpp, struct componentname *cnp, uint32_t type,
                   struct vattr *vap, const char *linktext) {
  nfsstats.rpccnt[NFSPROC_CREATE]++;
  struct nfs4_oparg_create c = {};
  c.type = type;
  c.linktext = linktext;
  c.vap = vap;
  c.name = cnp->cn_nameptr;
  c.namelen = cnp->cn_namelen;
  struct nfs4_changeinfo ci = {};
  struct nfs4_oparg_getattr ga = {};
  ga.bm = &nfsv4_getattrbm;
  struct nfs4_oparg_getfh gfh = {};
  int error = call(
      dvp, "nfs4_createrpc()", cnp->cn_thread, cnp->cn_cred,
      [&](nfs4_compound *cp, nfsm_bcursor *b) {
        // CREATE makes the new object the current handle, so the GETATTR and GETFH after it
        // describe the object and not the directory.
        int e = putfh_and(cp, dvp, b);
        if (e == 0) e = nfsm_v4build_create_xx(cp, &c, b);
        if (e == 0) e = nfsm_v4build_getattr_xx(cp, &ga, b);
        return e != 0 ? e : nfsm_v4build_getfh_xx(cp, &gfh, b);
      },
      [&](nfs4_compound *cp, nfsm_dcursor *d) {
        int e = putfh_result(cp, d);
        if (e == 0) e = nfsm_v4dissect_create_xx(cp, &ci, d);
        if (e == 0) e = nfsm_v4dissect_getattr_xx(cp, &ga, d);
        return e != 0 ? e : nfsm_v4dissect_getfh_xx(cp, &gfh, d);
      });
  // Done before the error is looked at: the object may have been made although a later operation
  // or the reply failed.
  dir_changed(dvp);
  if (error != 0) return error;
  struct nfsnode *np;
  if ((error = nfs_nget(dvp->v_mount, gfh.fh_val, static_cast<int>(gfh.fh_len), &np)) != 0) return error;
  struct vnode *vp = NFSTOV(np);
  // The name is recorded so that the node can later be found again through its parent.
  set_name(np, dvp, cnp->cn_nameptr, cnp->cn_namelen);
  nfs4_vnop_loadattrcache(vp, &ga.fa, nullptr);
  if (cnp->cn_flags & CN_MAKE_ENTRY) cache_enter(dvp, vp, cnp);
  *vpp = vp;
  return 0;
}

// A regular file is made by OPEN with the create flag, which creates and opens in one step.
// nfs4_open then takes over that open instead of sending another.
int nfs4_create(struct vop_create_args *ap) {
  struct vnode *dvp = ap->a_dvp;
  struct componentname *cnp = ap->a_cnp;
  struct vattr *vap = ap->a_vap;
  struct vattr dattr;
  int error = VOP_GETATTR(dvp, &dattr, cnp->cn_cred, cnp->cn_thread);
  if (error != 0) return error;
  // With FWRITE in the flags the state lands in the write context, even if the caller goes on to
  // read only.
  int flags = FREAD | FWRITE | O_CREAT;
  // Exclusive creation is passed on to the server, which alone can tell whether another client
  // made the name first.
  if (vap->va_vaflags & VA_EXCLUSIVE) flags |= O_EXCL;
  struct vnode *vp = nullptr;
  error = nfs4_openrpc(dvp, &vp, cnp->cn_nameptr, cnp->cn_namelen, flags, vap, cnp->cn_cred, cnp->cn_thread);
  dir_changed(dvp);
  if (error != 0) return error;
  // Tells the next nfs4_open that the count is already taken. Without it that open would be
  // counted twice.
  VTONFS(vp)->n_flag |= NCREATED;
  if (cnp->cn_flags & CN_MAKE_ENTRY) cache_enter(dvp, vp, cnp);
  *ap->a_vpp = vp;
  return 0;
}

// Types without a case of their own, VNON among them, become NF4REG, which nfs4_mknod refuses.
uint32_t nfs_type_of(enum vtype t) {
  switch (t) {
    case VBLK:
      return NF4BLK;
    case VCHR:
      return NF4CHR;
    case VSOCK:
      return NF4SOCK;
    case VFIFO:
      return NF4FIFO;
    case VDIR:
      return NF4DIR;
    case VLNK:
      return NF4LNK;
    default:
      return NF4REG;
  }
}

int nfs4_mknod(struct vop_mknod_args *ap) {
  uint32_t type = nfs_type_of(ap->a_vap->va_type);
  // Regular files are made by OPEN, directories and links by their own
  // operations.
  if (type == NF4REG || type == NF4DIR || type == NF4LNK) return EINVAL;
  return nfs4_createrpc(ap->a_dvp, ap->a_vpp, ap->a_cnp, type, ap->a_vap, nullptr);
}

int nfs4_mkdir(struct vop_mkdir_args *ap) {
  return nfs4_createrpc(ap->a_dvp, ap->a_vpp, ap->a_cnp, NF4DIR, ap->a_vap, nullptr);
}

int nfs4_symlink(struct vop_symlink_args *ap) {
  // Counted here as a symlink and once more as a create in nfs4_createrpc.
  nfsstats.rpccnt[NFSPROC_SYMLINK]++;
  // The only caller that passes link text.
  return nfs4_createrpc(ap->a_dvp, ap->a_vpp, ap->a_cnp, NF4LNK, ap->a_vap, ap->a_target);
}

}  // namespace

// Removes files and directories alike, as version 4 has one REMOVE for both. nfs4_rmdir relies on
// this.
int nfs4_removerpc(struct vnode *dvp, const char *name, int namelen, struct ucred *cred, struct thread *td) {
  nfsstats.rpccnt[NFSPROC_REMOVE]++;
  int error = call(
      dvp, "nfs4_removerpc()", td, cred,
      [&](nfs4_compound *cp, nfsm_bcursor *b) {
        int e = putfh_and(cp, dvp, b);
        return e != 0 ? e : nfsm_v4build_remove_xx(cp, name, namelen, b);
      },
      [&](nfs4_compound *cp, nfsm_dcursor *d) {
        int e = putfh_result(cp, d);
        // The change values in the reply are skipped; dir_changed below has the attributes fetched
        // again instead.
        return e != 0 ? e : nfsm_v4dissect_simple_xx(cp, NFSV4OP_REMOVE, kChangeInfo, d);
      });
  // Runs after a failure too, because a lost reply does not prove that the name is still there.
  dir_changed(dvp);
  return error;
}

int nfs4_renamerpc(struct vnode *fdvp, const char *fnameptr, int fnamelen, struct vnode *tdvp, const char *tnameptr,
                   int tnamelen, struct ucred *cred, struct thread *td) {
  nfsstats.rpccnt[NFSPROC_RENAME]++;
  int error = call(
      fdvp, "nfs4_renamerpc()", td, cred,
      [&](nfs4_compound *cp, nfsm_bcursor *b) {
        int e = putfh_and(cp, fdvp, b);
        // RENAME takes two directories: the saved handle is the source, the current one the
        // target. So the source is put and saved first, and the second PUTFH then replaces the
        // current handle.
        if (e == 0) e = nfsm_v4build_simple_xx(cp, NFSV4OP_SAVEFH, b);
        if (e == 0) e = putfh_and(cp, tdvp, b);
        return e != 0 ? e : nfsm_v4build_rename_xx(cp, fnameptr, fnamelen, tnameptr, tnamelen, b);
      },
      [&](nfs4_compound *cp, nfsm_dcursor *d) {
        int e = putfh_result(cp, d);
        if (e == 0) e = nfsm_v4dissect_simple_xx(cp, NFSV4OP_SAVEFH, 0, d);
        if (e == 0) e = putfh_result(cp, d);
        // One change block for each directory, 40 bytes in all, even when source and target are
        // the same.
        return e != 0 ? e : nfsm_v4dissect_simple_xx(cp, NFSV4OP_RENAME, 2 * kChangeInfo, d);
      });
  if (error == 0) {
    dir_changed(fdvp);
    dir_changed(tdvp);
  }
  return error;
}

namespace {

int nfs4_removeit(struct sillyrename *sp) {
  // The directory's vnode is dead and has no node to take a handle from, so the removal is dropped
  // without an error.
  if (sp->s_dvp->v_type == VBAD) return 0;
  return nfs4_removerpc(sp->s_dvp, sp->s_name, static_cast<int>(sp->s_namlen), sp->s_cred, nullptr);
}

int nfs4_renameit(struct vnode *sdvp, struct componentname *scnp, struct sillyrename *sp) {
  // The hidden name stays in the same directory, which is why `sdvp` is both source and target.
  return nfs4_renamerpc(sdvp, scnp->cn_nameptr, scnp->cn_namelen, sdvp, sp->s_name, static_cast<int>(sp->s_namlen),
                        scnp->cn_cred, scnp->cn_thread);
}

// The process id after a letter that moves on while the name is taken.
int nfs4_silly_name(struct vnode *dvp, struct sillyrename *sp, struct thread *td) {
  int pid = td != nullptr && td->td_proc != nullptr ? static_cast<int16_t>(td->td_proc->p_pid) : 0;
  // For process 1234, which is 0x04d2, the first name tried is ".nfsA04d24.4".
  sp->s_namlen = snprintf(sp->s_name, sizeof sp->s_name, ".nfsA%04x4.4", pid);
  while (nfs4_lookitup(dvp, sp->s_name, static_cast<int>(sp->s_namlen), sp->s_cred, td, nullptr) == 0) {
    // Index 4 is the letter after ".nfs". It runs through the character codes from 'A' to 'z',
    // signs between 'Z' and 'a' included, which makes 58 names before giving up.
    sp->s_name[4]++;
    if (sp->s_name[4] > 'z') return EINVAL;
  }
  return 0;
}

// Declared ahead because nfs4_sillyrename needs the table's address and the table needs that
// function.
extern const struct nfs_nameops nfs4_names;

int nfs4_sillyrename(struct vnode *dvp, struct vnode *vp, struct componentname *cnp) {
  return nfs_sillyrename_common(dvp, vp, cnp, &nfs4_names);
}

// What the shared name code needs from this version. The values are matched by position, so their
// order must follow the structure's.
const struct nfs_nameops nfs4_names = {"nfs4", nfs4_sillyrename, nfs4_removerpc, nfs4_renamerpc,
                                      nfs4_removeit, nfs4_renameit, nfs4_silly_name, nfs4_lookitup};

int nfs4_remove(struct vop_remove_args *ap) { return nfs_remove_common(ap, &nfs4_names); }

int nfs4_rmdir(struct vop_rmdir_args *ap) {
  struct vnode *dvp = ap->a_dvp, *vp = ap->a_vp;
  struct componentname *cnp = ap->a_cnp;
  // Removing "." is refused before anything is sent.
  if (dvp == vp) return EINVAL;
  int error = nfs4_removerpc(dvp, cnp->cn_nameptr, cnp->cn_namelen, cnp->cn_cred, cnp->cn_thread);
  if (error == 0) {
    dir_changed(dvp);
    // Both caches are emptied: the parent's still maps the name, and the removed directory's may
    // map names below it.
    cache_purge(dvp);
    cache_purge(vp);
  }
  return error;
}

int nfs4_rename(struct vop_rename_args *ap) { return nfs_rename_common(ap, &nfs4_names); }

int nfs4_link(struct vop_link_args *ap) {
  struct vnode *vp = ap->a_vp, *tdvp = ap->a_tdvp;
  struct componentname *cnp = ap->a_cnp;
  // A hard link cannot join two file systems, and one compound goes to one mount's server.
  if (vp->v_mount != tdvp->v_mount) return EXDEV;
  (void)VOP_FSYNC(vp, MNT_WAIT, cnp->cn_thread);
  nfsstats.rpccnt[NFSPROC_LINK]++;
  int error = call(
      vp, "nfs4_link()", cnp->cn_thread, cnp->cn_cred,
      [&](nfs4_compound *cp, nfsm_bcursor *b) {
        // The file is the saved handle and the directory the current one, which is how LINK tells
        // them apart.
        int e = putfh_and(cp, vp, b);
        if (e == 0) e = nfsm_v4build_simple_xx(cp, NFSV4OP_SAVEFH, b);
        if (e == 0) e = putfh_and(cp, tdvp, b);
        return e != 0 ? e : nfsm_v4build_link_xx(cp, cnp->cn_nameptr, cnp->cn_namelen, b);
      },
      [&](nfs4_compound *cp, nfsm_dcursor *d) {
        int e = putfh_result(cp, d);
        if (e == 0) e = nfsm_v4dissect_simple_xx(cp, NFSV4OP_SAVEFH, 0, d);
        if (e == 0) e = putfh_result(cp, d);
        return e != 0 ? e : nfsm_v4dissect_simple_xx(cp, NFSV4OP_LINK, kChangeInfo, d);
      });
  if (error == 0) {
    dir_changed(tdvp);
    // The link count has changed at the server, so the file's attributes are expired along with
    // the directory's.
    VTONFS(vp)->n_attrstamp = 0;
  }
  return error;
}

int nfs4_print(struct vop_print_args *ap) { return nfs_print(ap); }

// Advisory locks are refused on these mounts; no lock request is sent.
int nfs4_advlock(struct vop_advlock_args *) { return EPERM; }

}  // namespace

// ---- data ----------------------------------------------------------------------

int nfs4_readrpc(struct vnode *vp, struct uio *uiop, struct ucred *cred) {
  struct nfsnode *np = VTONFS(vp);
  struct nfsmount *nmp = mnt(vp);
  // Checked once for the whole transfer, before the first request, so an oversized read moves no
  // bytes.
  if (static_cast<uint64_t>(uiop->offset) + static_cast<uint64_t>(uiop->remaining) > nmp->nm_maxfilesize)
    return EFBIG;
  // A file opened for reading and writing has only the write context, so reads fall back to it
  // when no read open is held.
  struct nfs4_fctx *fcp = np->n_rfc.refcnt > 0 ? &np->n_rfc : &np->n_wfc;
  int error = 0;
  // One READ for each piece of at most nm_rsize. With an nm_rsize of 8192, a read of 20000 bytes
  // asks for 8192, 8192 and 3616. The loop counts on the reply step to advance `uiop`.
  while (uiop->remaining > 0) {
    nfsstats.rpccnt[NFSPROC_READ]++;
    struct nfs4_oparg_read r = {};
    r.off = static_cast<uint64_t>(uiop->offset);
    r.maxcnt = static_cast<uint32_t>(imin(uiop->remaining, nmp->nm_rsize));
    r.uiop = uiop;
    r.fcp = fcp;
    error = call(
        vp, "nfs4_readrpc()", curthread, cred,
        [&](nfs4_compound *cp, nfsm_bcursor *b) {
          int e = putfh_and(cp, vp, b);
          return e != 0 ? e : nfsm_v4build_read_xx(cp, &r, b);
        },
        [&](nfs4_compound *cp, nfsm_dcursor *d) {
          int e = putfh_result(cp, d);
          return e != 0 ? e : nfsm_v4dissect_read_xx(cp, &r, d);
        });
    // End of file or an empty reply ends the loop with success and leaves `remaining` above 0,
    // which shows the caller how much was not filled.
    if (error != 0 || r.eof || r.retlen == 0) break;
  }
  return error;
}

int nfs4_readlinkrpc(struct vnode *vp, struct uio *uiop, struct ucred *cred) {
  nfsstats.rpccnt[NFSPROC_READLINK]++;
  return call(
      vp, "nfs4_readlinkrpc()", curthread, cred,
      [&](nfs4_compound *cp, nfsm_bcursor *b) {
        int e = putfh_and(cp, vp, b);
        return e != 0 ? e : nfsm_v4build_simple_xx(cp, NFSV4OP_READLINK, b);
      },
      [&](nfs4_compound *cp, nfsm_dcursor *d) {
        int e = putfh_result(cp, d);
        return e != 0 ? e : nfsm_v4dissect_readlink_xx(cp, uiop, d);
      });
}

// Moves a one-segment transfer by n bytes (back when negative).
void nfs4_uio_move(struct uio *uiop, int n) {
  // Base and offset go one way, length and remaining the other, so the four always describe the
  // same span. With n = -100 the last 100 bytes are due again.
  uiop->vectors->base = static_cast<uint8_t *>(uiop->vectors->base) + n;
  uiop->vectors->len = static_cast<uint32_t>(static_cast<int64_t>(uiop->vectors->len) - n);
  uiop->offset += n;
  uiop->remaining -= n;
}

int nfs4_writerpc(struct vnode *vp, struct uio *uiop, struct ucred *cred, int *iomode, int *must_commit) {
  struct nfsnode *np = VTONFS(vp);
  struct nfsmount *nmp = mnt(vp);
  // nfs4_uio_move adjusts only the first segment, so taking back unsent bytes works only with a
  // single one.
  if (uiop->vector_count > 1) panic("nfs: writerpc iovcnt > 1");
  *must_commit = 0;
  // Starts at the strongest level and can only sink as replies come in, so the caller learns the
  // weakest promise made for any part.
  int committed = NFSV3WRITE_FILESYNC;
  if (static_cast<uint64_t>(uiop->offset) + static_cast<uint64_t>(uiop->remaining) > nmp->nm_maxfilesize)
    return EFBIG;
  int error = 0;
  while (uiop->remaining > 0) {
    nfsstats.rpccnt[NFSPROC_WRITE]++;
    int len = imin(uiop->remaining, nmp->nm_wsize);
    struct nfs4_oparg_write w = {};
    w.off = static_cast<uint64_t>(uiop->offset);
    w.stable = static_cast<uint32_t>(*iomode);
    w.cnt = static_cast<uint32_t>(len);
    w.uiop = uiop;
    w.fcp = &np->n_wfc;
    const int64_t start = uiop->offset;
    error = call(
        vp, "nfs4_writerpc()", curthread, cred,
        [&](nfs4_compound *cp, nfsm_bcursor *b) {
          int e = putfh_and(cp, vp, b);
          return e != 0 ? e : nfsm_v4build_write_xx(cp, &w, b);
        },
        [&](nfs4_compound *cp, nfsm_dcursor *d) {
          int e = putfh_result(cp, d);
          return e != 0 ? e : nfsm_v4dissect_write_xx(cp, &w, d);
        });
    // The request took the bytes from the transfer: what the server did
    // not take goes back to it.
    const int sent = static_cast<int>(uiop->offset - start);
    // No progress without an error would repeat the same request forever.
    if (error == 0 && w.retlen == 0) error = EIO;
    // A server cannot have taken more than it was given; such a count would push the transfer past
    // the data.
    if (error == 0 && w.retlen > static_cast<uint32_t>(len)) error = EBADRPC;
    if (error != 0) {
      // On failure the whole piece returns to the transfer, while pieces accepted earlier stay
      // accounted for.
      nfs4_uio_move(uiop, -sent);
      break;
    }
    // A short write goes on from where the server stopped. With 8192 sent and 4096 taken, the
    // transfer moves back by 4096 and the next request begins there.
    if (w.retlen < static_cast<uint32_t>(len)) nfs4_uio_move(uiop, -(sent - static_cast<int>(w.retlen)));
    int level = static_cast<int>(w.committed);
    // Replies of FILESYNC, DATASYNC and UNSTABLE give UNSTABLE in the end, and a later FILESYNC
    // does not raise it again.
    if (committed == NFSV3WRITE_FILESYNC)
      committed = level;
    else if (committed == NFSV3WRITE_DATASYNC && level == NFSV3WRITE_UNSTABLE)
      committed = level;
    // The verifier is kept per mount and stays the same while the server runs. A different one
    // means the server restarted and may have lost data it had not yet put on disk, so the caller
    // is told through must_commit.
    if (!(nmp->nm_state & NFSSTA_HASWRITEVERF)) {
      bcopy(w.wverf, nmp->nm_verf, NFSX_V4VERF);
      nmp->nm_state |= NFSSTA_HASWRITEVERF;
    } else if (bcmp(w.wverf, nmp->nm_verf, NFSX_V4VERF) != 0) {
      *must_commit = 1;
      bcopy(w.wverf, nmp->nm_verf, NFSX_V4VERF);
    }
    // Follows the file's cached time after our own write, so that this write is not taken for a
    // change made by somebody else.
    np->n_mtime = np->n_vattr.va_mtime;
  }
  *iomode = committed;
  return error;
}

int nfs4_commit(struct vnode *vp, uint64_t offset, int cnt, struct ucred *cred, struct thread *td) {
  struct nfsmount *nmp = mnt(vp);
  // Without a verifier no write has been answered on this mount, so there is nothing to commit.
  if (!(nmp->nm_state & NFSSTA_HASWRITEVERF)) return 0;
  nfsstats.rpccnt[NFSPROC_COMMIT]++;
  uint8_t verf[NFSX_V4VERF] = {};
  int error = call(
      vp, "nfs4_commit()", td, cred,
      [&](nfs4_compound *cp, nfsm_bcursor *b) {
        int e = putfh_and(cp, vp, b);
        return e != 0 ? e : nfsm_v4build_commit_xx(cp, offset, static_cast<uint32_t>(cnt), b);
      },
      [&](nfs4_compound *cp, nfsm_dcursor *d) {
        int e = putfh_result(cp, d);
        return e != 0 ? e : nfsm_v4dissect_commit_xx(cp, verf, d);
      });
  // The server restarted since the writes, and uncommitted data may be gone. The new verifier is
  // remembered, and the error tells the caller that the data has to be written again.
  if (error == 0 && bcmp(verf, nmp->nm_verf, NFSX_V4VERF) != 0) {
    bcopy(verf, nmp->nm_verf, NFSX_V4VERF);
    error = NFSERR_STALEWRITEVERF;
  }
  return error;
}

void nfs4_invaldir(struct vnode *vp) {
  struct nfsnode *np = VTONFS(vp);
  // The known end, the server's verifier and the list of cookies belong together. All three are
  // dropped, so the next listing begins at the start of the directory.
  np->n_direofoffset = 0;
  np->n_cookieverf = 0;
  if (np->n_cookies != nullptr) np->n_cookies->ncb_count = 0;
}

int nfs4_writebp(struct buf *bp, int force, struct thread *td) { return nfs_writebp(bp, force, td); }

int nfs4_flush(struct vnode *vp, int waitfor, struct thread *td, int commit) {
  return nfs_flush_common(vp, waitfor, td, commit, true);
}

namespace {

int nfs4_bwrite(struct buf *bp) { return nfs4_writebp(bp, 1, curthread); }

}  // namespace

// Filled by position: the order must match the structure's.
const struct nfs_rpcops nfs4_rpcops = {
    nfs4_readrpc, nfs4_writerpc, nfs4_writebp, nfs4_readlinkrpc, nfs4_invaldir, nfs4_commit,
};

// The strategy and sync of plain buffers join at the type's start-up.
struct buf_ops buf_ops_nfs4 = {"buf_ops_nfs4", nfs4_bwrite, nullptr, nullptr};

// ---- directories --------------------------------------------------------------------

namespace {

uint8_t *dir_at(struct uio *uiop) { return static_cast<uint8_t *>(uiop->vectors->base); }

void grow_last(struct nfs4_dirfill *f, int n) {
  uint16_t reclen;
  // The record length sits at byte 4 of an entry, after the 4-byte file number. It is copied out
  // and back instead of being accessed through a cast pointer.
  memcpy(&reclen, f->last + 4, 2);
  reclen = static_cast<uint16_t>(reclen + n);
  memcpy(f->last + 4, &reclen, 2);
}

// One entry of `reclen` bytes stored: the current block fills.
void stored(struct nfs4_dirfill *f, struct uio *uiop, uint8_t *dp, int reclen) {
  f->last = dp;
  nfs4_uio_move(uiop, reclen);
  f->blksiz += reclen;
  // A full block wraps to 0, so blksiz always tells how many bytes of the current block are used,
  // from 0 to 511.
  if (f->blksiz == DIRBLKSIZ) f->blksiz = 0;
}

}  // namespace

int nfs4_readdir_entries(struct nfsm_dcursor *d, struct uio *uiop, struct nfs4_dirfill *f, uint8_t *verf,
                         bool *eof) {
  // Reads one READDIR result and turns its entries into directory records in the caller's buffer.
  // `f` lives across several replies, so a block begun by one reply is carried on by the next.
  // These 16 bytes are operation, status and the 8-byte verifier.
  auto *tl = static_cast<uint8_t *>(nfsm_dissect_xx_nonblock(16, d));
  if (tl == nullptr || fxdr_get(tl) != NFSV4OP_READDIR || fxdr_get(tl + 4) != 0) return EBADRPC;
  memcpy(verf, tl + 8, NFSX_V4VERF);
  if ((tl = static_cast<uint8_t *>(nfsm_dissect_xx_nonblock(4, d))) == nullptr) return EBADRPC;
  // The list is chained: a flag before each entry says whether one follows.
  bool more = fxdr_get(tl) != 0;
  f->entries = 0;
  while (more && f->bigenough) {
    if ((tl = static_cast<uint8_t *>(nfsm_dissect_xx_nonblock(12, d))) == nullptr) return EBADRPC;
    uint64_t cookie = uint64_t{fxdr_get(tl)} << 32 | fxdr_get(tl + 4);
    uint32_t len = fxdr_get(tl + 8);
    if (len == 0 || len > NFS_MAXNAMLEN) return EBADRPC;
    int namlen = static_cast<int>(len);
    // Room for the terminating zero, even when the name fills its words.
    int tlen = nfsm_rndup(namlen);
    // A name "abc" takes 4 bytes with its zero and gives a record of 12. "abcd" fills its word,
    // gets 4 more bytes and gives 16.
    if (tlen == namlen) tlen += 4;
    const int reclen = tlen + kDirHdr;
    // With 504 bytes used, 8 are left. A 12-byte record does not fit, so the previous one grows by
    // 8 and the new one opens the next block. The longest record is 264 bytes, so an empty block
    // takes any entry.
    int left = DIRBLKSIZ - f->blksiz;
    if (reclen > left && f->last != nullptr) {
      // An entry never crosses a block: the previous one fills it.
      grow_last(f, left);
      nfs4_uio_move(uiop, left);
      f->blksiz = 0;
    }
    // The space given is a whole number of blocks and records keep inside them, so this happens
    // only at a block's start with no space left.
    if (reclen > uiop->remaining) {
      // The entry is left for the next block, which starts at the cookie
      // of the last entry stored.
      f->bigenough = false;
      break;
    }
    uint8_t *dp = dir_at(uiop);
    // The name is copied straight to its place in the record. The header in front of it is written
    // later, because file number and type come after the name in the reply.
    struct iovec iov = {dp + kDirHdr, static_cast<uint32_t>(namlen)};
    struct uio name = {&iov, 1, 0, namlen, SEG_SYS, DIR_READ, nullptr};
    int error = nfsm_mbuftouio(d, &name, namlen);
    if (error != 0) return EBADRPC;
    // Clears the 1 to 4 bytes behind the name, which ends it and keeps old buffer contents from
    // reaching the reader.
    bzero(dp + kDirHdr + namlen, static_cast<size_t>(tlen - namlen));
    struct nfsv4_fattr fa = {};
    if ((error = nfsm_v4dissect_attrs_xx(&fa, d)) != 0) return error;
    // Without a usable file number the cookie stands in for it, so the entry does not show a 0.
    uint32_t fileno = (fa.fa4_valid & FA4V_FILEID) && fa.fa4_fileid != 0 ? nfs_v4fileid4_to_fileid(fa.fa4_fileid)
                                                                         : nfs_v4fileid4_to_fileid(cookie);
    uint16_t rl = static_cast<uint16_t>(reclen);
    memcpy(dp, &fileno, 4);
    memcpy(dp + 4, &rl, 2);
    // The bound protects the 11-entry table from a type number out of range.
    dp[6] = (fa.fa4_valid & FA4V_TYPE) && fa.fa4_type <= 10 ? fty_to_dty[fa.fa4_type] : DT_UNKNOWN;
    dp[7] = static_cast<uint8_t>(namlen);
    stored(f, uiop, dp, reclen);
    // Moves on only after the entry is stored, so it is always the place to resume from.
    f->cookie = cookie;
    f->entries++;
    if ((tl = static_cast<uint8_t *>(nfsm_dissect_xx_nonblock(4, d))) == nullptr) return EBADRPC;
    more = fxdr_get(tl) != 0;
  }
  *eof = false;
  // The end flag follows the last entry and can be read only when the whole list was. If the
  // buffer filled up first, the end is reported as not reached.
  if (f->bigenough) {
    if ((tl = static_cast<uint8_t *>(nfsm_dissect_xx_nonblock(4, d))) == nullptr) return EBADRPC;
    *eof = fxdr_get(tl) != 0;
  }
  return 0;
}

int nfs4_readdirrpc(struct vnode *vp, struct uio *uiop, struct ucred *cred) {
  if (uiop->vector_count != 1 || (uiop->offset & (DIRBLKSIZ - 1)) || (uiop->remaining & (DIRBLKSIZ - 1)))
    panic("nfs readdirrpc bad uio");
  struct nfsnode *dnp = VTONFS(vp);
  struct nfsmount *nmp = mnt(vp);
  // A block's offset has no meaning to the server; the node remembers which cookie belongs to it.
  // An offset with no cookie on record cannot be resumed, and the caller gets NFSERR_BAD_COOKIE.
  uint64_t *cookiep = nfs_getcookie(dnp, uiop->offset, 0);
  if (cookiep == nullptr) return NFSERR_BAD_COOKIE;
  struct nfs4_dirfill f = {};
  f.cookie = *cookiep;
  f.bigenough = true;
  // "." and "..", which the server does not list.
  while (f.cookie == 0 || f.cookie == 1) {
    // Cookies 0 and 1 are local steps: 0 becomes 1 and stores ".", 1 becomes 2 and stores "..",
    // and the loop ends with 24 bytes used.
    f.cookie++;
    if (uiop->remaining < 12) {
      f.bigenough = false;
      break;
    }
    uint8_t *dp = dir_at(uiop);
    uint32_t fileno;
    if (f.cookie == 1)
      fileno = static_cast<uint32_t>(dnp->n_vattr.va_fileid);
    else
      fileno = parent_node(dnp) != nullptr ? static_cast<uint32_t>(parent_node(dnp)->n_vattr.va_fileid) : 2;
    uint16_t rl = 12;
    memcpy(dp, &fileno, 4);
    memcpy(dp + 4, &rl, 2);
    dp[6] = DT_DIR;
    // The stepped cookie is also the name's length: 1 for "." and 2 for "..".
    dp[7] = static_cast<uint8_t>(f.cookie);
    memcpy(dp + 8, "..\0\0", 4);
    // Turns ".." into "." by clearing its second character.
    if (f.cookie == 1) dp[9] = '\0';
    stored(&f, uiop, dp, 12);
  }
  // The two local entries are done. The server is asked from its own beginning, which is cookie 0
  // again.
  if (f.cookie == 2) f.cookie = 0;
  int error = 0;
  bool eof = false;
  // Requests go on until the buffer is full or the directory ends; each one resumes at the last
  // stored cookie.
  while (f.bigenough && !eof) {
    nfsstats.rpccnt[NFSPROC_READDIR]++;
    struct nfs4_oparg_readdir rd = {};
    rd.cookie = f.cookie;
    // A cookie is valid only with the verifier it came with. A listing from the start has none yet
    // and sends zeros.
    if (f.cookie != 0) memcpy(rd.verf, &dnp->n_cookieverf, NFSX_V4VERF);
    rd.cnt = static_cast<uint32_t>(nmp->nm_readdirsize);
    rd.bm = &nfsv4_readdirbm;
    error = call(
        vp, "nfs4_readdirrpc()", curthread, cred,
        [&](nfs4_compound *cp, nfsm_bcursor *b) {
          int e = putfh_and(cp, vp, b);
          return e != 0 ? e : nfsm_v4build_readdir_xx(cp, &rd, b);
        },
        [&](nfs4_compound *cp, nfsm_dcursor *d) {
          int e = putfh_result(cp, d);
          uint8_t verf[NFSX_V4VERF];
          if (e == 0) e = nfs4_readdir_entries(d, uiop, &f, verf, &eof);
          // Kept only once the whole reply was read well; the next request sends it back.
          if (e == 0) memcpy(&dnp->n_cookieverf, verf, NFSX_V4VERF);
          return e;
        });
    if (error != 0) break;
    // A reply that lists nothing and does not end the directory would be
    // asked again forever.
    if (f.bigenough && !eof && f.entries == 0) error = EBADRPC;
    if (error != 0) break;
  }
  if (error != 0) return error;
  // Reached with a partly filled block when the directory ends there. After only "." and "..", 24
  // bytes are used, so ".." grows by 488 from 12 to 500 and the block is complete.
  if (f.blksiz > 0) {
    int left = DIRBLKSIZ - f.blksiz;
    grow_last(&f, left);
    nfs4_uio_move(uiop, left);
  }
  if (f.bigenough) {
    // The whole directory fitted: this offset is its end, and no cookie is needed for it.
    dnp->n_direofoffset = static_cast<uint64_t>(uiop->offset);
  } else {
    if (uiop->remaining > 0) printf("EEK! readdirrpc resid > 0\n");
    // Files the resume point under the offset of the next block, where the lookup at the top of
    // this function finds it on the next call.
    cookiep = nfs_getcookie(dnp, uiop->offset, 1);
    *cookiep = f.cookie;
  }
  return 0;
}

namespace {

int nfs4_read(struct vop_read_args *ap) { return nfs_read(ap); }

int nfs4_readlink(struct vop_readlink_args *ap) { return nfs_readlink(ap); }

// The end-of-directory shortcut trusts a modification time equal to the
// second.
int nfs4_readdir(struct vop_readdir_args *ap) { return nfs_readdir_common(ap, true); }

int nfs4_strategy(struct vop_strategy_args *ap) {
  struct buf *bp = ap->a_bp;
  // Asynchronous work is not tied to the calling thread, so none is passed on.
  struct thread *td = (bp->b_flags & B_ASYNC) ? nullptr : curthread;
  struct ucred *cr = bp->b_iocmd == BIO_READ ? bp->b_rcred : bp->b_wcred;
  // A buffer without credentials of its own uses those of the running thread.
  if (cr == nullptr) cr = curthread->td_ucred;
  // A result of 0 means the request was taken over and will finish later. Otherwise the transfer
  // is done right here, even for an asynchronous buffer.
  if ((bp->b_flags & B_ASYNC) && nfs_asyncio(mnt(ap->a_vp), bp, nullptr, td) == 0) return 0;
  return nfs_doio(ap->a_vp, bp, cr, td);
}

int nfs4_fsync(struct vop_fsync_args *ap) { return nfs4_flush(ap->a_vp, ap->a_waitfor, ap->a_td, 1); }

int nfs4_vop_write(struct vop_write_args *ap) { return nfs_write(ap); }

}  // namespace

// Operations not named here fall to the default vector. Reading, writing, paging and the end of a
// vnode's life use the shared code, which reaches the server through nfs4_rpcops.
const struct vop_vector nfs4_vnodeops = {
    .vop_default = &default_vnodeops,
    .vop_lookup = nfs4_lookup,
    .vop_create = nfs4_create,
    .vop_mknod = nfs4_mknod,
    .vop_open = nfs4_open,
    .vop_close = nfs4_close,
    .vop_access = nfs4_access,
    .vop_getattr = nfs4_getattr,
    .vop_setattr = nfs4_setattr,
    .vop_read = nfs4_read,
    .vop_write = nfs4_vop_write,
    .vop_fsync = nfs4_fsync,
    .vop_remove = nfs4_remove,
    .vop_link = nfs4_link,
    .vop_rename = nfs4_rename,
    .vop_mkdir = nfs4_mkdir,
    .vop_rmdir = nfs4_rmdir,
    .vop_symlink = nfs4_symlink,
    .vop_readdir = nfs4_readdir,
    .vop_readlink = nfs4_readlink,
    .vop_inactive = nfs_inactive,
    .vop_reclaim = nfs_reclaim,
    .vop_strategy = nfs4_strategy,
    .vop_print = nfs4_print,
    .vop_advlock = nfs4_advlock,
    .vop_getpages = nfs_getpages,
    .vop_putpages = nfs_putpages,
};
