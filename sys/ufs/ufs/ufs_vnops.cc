// The vnode operations of UFS files on a read-only volume: block mapping
// through the direct and indirect pointers, reading through the buffer
// cache, directory searches and listings, symbolic links, attributes; every
// change is refused while writing is not built.

#include "fs/devfs/devfs.h"
#include "fs/fifofs/fifo.h"
#include "sys/buf.h"
#include "sys/dirent.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/libkern.h"
#include "sys/lockf.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "platform/qrv_hddstat.h"
#include "ufs/ufs/inode.h"
#include "vm/vm_extern.h"


namespace {

constexpr int kIoflagSeqShift = 16;
constexpr int kLinkMax = 32767;
constexpr int kFwrite = 0x0002;  // the open mode's write bit

bool old_format(const struct inode *ip) { return ip->i_fs->fs_maxshortlink <= 0; }

}  // namespace

int ffs_blkatoff(struct vnode *vp, int64_t offset, char **res, struct buf **bpp) {
  struct inode *ip = VTOI(vp);
  struct fs *fs = ip->i_fs;
  int64_t lbn = lblkno(fs, offset);
  struct buf *bp;
  int error = bread(vp, lbn, ffs_blksize(fs, ip->i_size, lbn), nullptr, &bp);
  if (error != 0) {
    brelse(bp);
    *bpp = nullptr;
    return error;
  }
  if (res != nullptr) *res = bp->b_data + blkoff(fs, offset);
  *bpp = bp;
  return 0;
}

namespace {

int ufs_bmap(struct vop_bmap_args *ap) {
  struct inode *ip = VTOI(ap->a_vp);
  if (ap->a_bop != nullptr) *ap->a_bop = &ip->i_ump->um_devvp->v_bufobj;
  if (ap->a_bnp == nullptr) return 0;
  return ufs_bmaparray(ap->a_vp, ap->a_bn, ap->a_bnp, nullptr, ap->a_runp, ap->a_runb);
}

int ufs_strategy(struct vop_strategy_args *ap) {
  struct vnode *vp = ap->a_vp;
  struct buf *bp = ap->a_bp;
  struct inode *ip = VTOI(vp);
  if (bp->b_blkno == bp->b_lblkno) {
    int64_t blkno;
    int error = ufs_bmaparray(vp, bp->b_lblkno, &blkno, bp, nullptr, nullptr);
    bp->b_blkno = blkno;
    if (error != 0) {
      bp->b_error = error;
      bp->b_ioflags |= BIO_ERROR;
      bufdone(bp);
      return 0;
    }
    if (blkno == -1) vfs_bio_clrbuf(bp);
  }
  if (bp->b_blkno == -1) {
    bufdone(bp);
    return 0;
  }
  bp->b_iooffset = dbtob(bp->b_blkno);
  struct bufobj *bo = &ip->i_ump->um_devvp->v_bufobj;
  bo->bo_ops->bop_strategy(bo, bp);
  return 0;
}

constexpr int kIoExt = 0x0400, kIoVmio = 0x0020, kIoDirect = 0x0100;

// Releases a buffer after a read: at once when the pages keep the data.
void release_read(struct buf *bp, int ioflag) {
  if ((ioflag & (kIoVmio | kIoDirect)) && bp->b_dep.lh_first == nullptr) {
    bp->b_flags |= B_RELBUF;
    brelse(bp);
  } else {
    bqrelse(bp);
  }
}

int ffs_read(struct vop_read_args *ap) {
  struct vnode *vp = ap->a_vp;
  struct uio *uio = ap->a_uio;
  struct inode *ip = VTOI(vp);
  struct fs *fs = ip->i_fs;
  int ioflag = ap->a_ioflag;
  if (ioflag & kIoExt) panic("ffs_read+IO_EXT");
  int seqcount = ioflag >> kIoflagSeqShift;
  if (vp->v_type != VREG && vp->v_type != VDIR && vp->v_type != VLNK) return EOPNOTSUPP;
  if (uio->remaining == 0) return 0;
  if (uio->offset < 0) return EINVAL;
  if (uint64_t(uio->offset) < ip->i_size && uint64_t(uio->offset) >= fs->fs_maxfilebytes) return EOVERFLOW;
  if (qrv_sctl_hddstat != 0) {
    struct thread *td = curthread;
    vp->v_hdd_lastpid = td != nullptr && td->td_proc != nullptr ? uint32_t(td->td_proc->p_pid) : 0;
  }
  int error = 0;
  int64_t orig_resid = uio->remaining;
  struct buf *bp = nullptr;
  while (uio->remaining > 0) {
    int64_t bytesinfile = int64_t(ip->i_size) - uio->offset;
    if (bytesinfile <= 0) break;
    int64_t lbn = lblkno(fs, uio->offset);
    int64_t nextlbn = lbn + 1;
    int size = ffs_blksize(fs, ip->i_size, lbn);
    int blkoffset = int(blkoff(fs, uio->offset));
    int64_t xfersize = fs->fs_blksize - blkoffset;
    if (uio->remaining < xfersize) xfersize = uio->remaining;
    if (bytesinfile < xfersize) xfersize = bytesinfile;
    if (lblktosize(fs, nextlbn) >= int64_t(ip->i_size)) {
      error = bread(vp, lbn, size, nullptr, &bp);
    } else if ((vp->v_mount->mnt_flag & MF_NO_CLUSTER_READ) == 0) {
      error = cluster_read(vp, ip->i_size, lbn, size, nullptr, blkoffset + uio->remaining, seqcount, &bp);
    } else if (seqcount > 1) {
      int nextsize = ffs_blksize(fs, ip->i_size, nextlbn);
      error = breadn(vp, lbn, size, &nextlbn, &nextsize, 1, nullptr, &bp);
    } else {
      error = bread(vp, lbn, size, nullptr, &bp);
    }
    if (error != 0) {
      brelse(bp);
      bp = nullptr;
      break;
    }
    if (ioflag & kIoDirect) bp->b_flags |= B_DIRECT;
    size -= bp->b_resid;
    if (size < xfersize) {
      if (size == 0) break;
      xfersize = size;
    }
    error = uiomove(bp->b_data + blkoffset, int(xfersize), uio);
    if (error != 0) break;
    release_read(bp, ioflag);
    bp = nullptr;
  }
  if (bp != nullptr) release_read(bp, ioflag);
  if ((error == 0 || uio->remaining != orig_resid) && (vp->v_mount->mnt_flag & MF_NO_ATIME) == 0)
    ip->i_flag |= IN_ACCESS;
  return error;
}

int ufs_readdir(struct vop_readdir_args *ap) {
  struct vnode *vp = ap->a_vp;
  struct uio *uio = ap->a_uio;
  struct inode *ip = VTOI(vp);
  bool want_cookies = ap->a_ncookies != nullptr;
  if (want_cookies) {
    *ap->a_ncookies = 0;
    *ap->a_cookies = nullptr;
    uio->offset &= ~int64_t(DIRBLKSIZ - 1);
  }
  if (uio->offset < 0) return EINVAL;
  // Whole chunks only.
  int64_t count = uio->remaining - (uio->offset + uio->remaining) % DIRBLKSIZ;
  if (count <= 0) return EINVAL;
  if (want_cookies && (uio->space != SEG_SYS || uio->vector_count != 1))
    panic("ufs_readdir: unexpected uio from NFS server");
  bool oldfmt = old_format(ip);
  int64_t start = uio->offset, off = start;
  int error = 0;
  char chunk[DIRBLKSIZ];
  const char *ubase = want_cookies ? static_cast<const char *>(uio->vectors[0].base) : nullptr;
  while (error == 0 && off < int64_t(ip->i_size) && count >= DIRBLKSIZ) {
    if (blkoff(ip->i_fs, off) == 0 || off == start) {
      if ((error = ufs_dir_block_present(ip, off)) != 0) break;
    }
    struct buf *bp;
    char *p;
    if ((error = ffs_blkatoff(vp, off, &p, &bp)) != 0) break;
    int inchunk = int(off & (DIRBLKSIZ - 1));
    int n = DIRBLKSIZ - inchunk;
    memcpy(chunk, p, size_t(n));
    brelse(bp);
    for (int at = 0; at < n;) {
      auto *ep = reinterpret_cast<struct direct *>(chunk + at);
      if (oldfmt && ep->d_reclen == 0) return EIO;
      // A damaged entry is not handed out: from it on the chunk is one
      // unused record, so that every record a reader walks lies inside
      // what it was given.
      if (ep->d_reclen == 0 || ep->d_reclen > n - at || ufs_dirbadentry(vp, ep, inchunk + at)) {
        ufs_dirbad(ip, off + at, "mangled entry");
        ep->d_ino = 0;
        ep->d_reclen = uint16_t(n - at);
        ep->d_type = 0;
        ep->d_namlen = 0;
        break;
      }
      if (oldfmt) {
        uint8_t t = ep->d_type;
        ep->d_type = ep->d_namlen;
        ep->d_namlen = t;
      }
      at += ep->d_reclen;
    }
    if ((error = uiomove(chunk, n, uio)) != 0) break;
    off += n;
    count -= n;
  }
  if (error == 0 && want_cookies) {
    // The offset just after each entry handed out.
    int64_t used = off - start;
    int ncookies = 0;
    for (int64_t at = 0; at < used;) {
      const auto *ep = reinterpret_cast<const struct direct *>(ubase + at);
      if (ep->d_reclen == 0) break;
      at += ep->d_reclen;
      ++ncookies;
    }
    auto *cookies = static_cast<uint32_t *>(malloc(sizeof(uint32_t) * size_t(ncookies > 0 ? ncookies : 1), M_TEMP,
                                                   M_WAITOK));
    int i = 0;
    for (int64_t at = 0; at < used && i < ncookies;) {
      const auto *ep = reinterpret_cast<const struct direct *>(ubase + at);
      at += ep->d_reclen;
      cookies[i++] = uint32_t(start + at);
    }
    *ap->a_cookies = cookies;
    *ap->a_ncookies = ncookies;
  }
  if (ap->a_eofflag != nullptr) *ap->a_eofflag = off >= int64_t(ip->i_size);
  return error;
}

bool short_link(const struct inode *ip) {
  int maxlen = ip->i_fs->fs_maxshortlink;
  return int64_t(ip->i_size) < maxlen || (maxlen <= 0 && DIP_BLOCKS(ip) == 0);
}

int ufs_readlink(struct vop_readlink_args *ap) {
  struct vnode *vp = ap->a_vp;
  struct inode *ip = VTOI(vp);
  if (short_link(ip)) {
    int maxlen = I_IS_UFS2(ip) ? UFS2_MAXSYMLINKLEN : UFS1_MAXSYMLINKLEN;
    int len = int(ip->i_size < uint64_t(maxlen) ? ip->i_size : uint64_t(maxlen));
    const char *text = I_IS_UFS2(ip) ? reinterpret_cast<const char *>(ip->i_din.din2.di_db)
                                     : reinterpret_cast<const char *>(ip->i_din.din1.di_db);
    return uiomove(const_cast<char *>(text), len, ap->a_uio);
  }
  struct vop_read_args ra = {};
  ra.a_vp = vp;
  ra.a_uio = ap->a_uio;
  ra.a_ioflag = 0;
  ra.a_cred = ap->a_cred;
  return ffs_read(&ra);
}

struct utimespec ts(int64_t sec, int32_t nsec) { return {int32_t(sec), nsec}; }

constexpr uint32_t kImmutable = FF_USER_IMMUTABLE | FF_SYS_IMMUTABLE;
constexpr uint32_t kAppend = FF_USER_APPEND | FF_SYS_APPEND;
constexpr uint32_t kSysLocking = 0x00160000;  // system no-unlink, immutable, append

// Folds pending access, change and update marks into the times. A
// read-only volume keeps the times it has.
void ufs_itimes(struct vnode *vp) {
  struct inode *ip = VTOI(vp);
  if ((ip->i_flag & (IN_ACCESS | IN_CHANGE | IN_UPDATE)) == 0) return;
  ip->i_flag |= (vp->v_type == VCHR || vp->v_type == VBLK) ? IN_LAZYMOD : IN_MODIFIED;
  if ((vp->v_mount->mnt_flag & MF_READ_ONLY) == 0) {
    struct timespec now;
    vfs_timestamp(&now);
    if (I_IS_UFS2(ip)) {
      ufs2_dinode &d = ip->i_din.din2;
      if (ip->i_flag & IN_ACCESS) d.di_atime = now.tv_sec, d.di_atimensec = int32_t(now.tv_nsec);
      if (ip->i_flag & IN_UPDATE) d.di_mtime = now.tv_sec, d.di_mtimensec = int32_t(now.tv_nsec), ip->i_modrev++;
      if (ip->i_flag & IN_CHANGE) d.di_ctime = now.tv_sec, d.di_ctimensec = int32_t(now.tv_nsec);
    } else {
      ufs1_dinode &d = ip->i_din.din1;
      if (ip->i_flag & IN_ACCESS) d.di_atime = int32_t(now.tv_sec), d.di_atimensec = int32_t(now.tv_nsec);
      if (ip->i_flag & IN_UPDATE)
        d.di_mtime = int32_t(now.tv_sec), d.di_mtimensec = int32_t(now.tv_nsec), ip->i_modrev++;
      if (ip->i_flag & IN_CHANGE) d.di_ctime = int32_t(now.tv_sec), d.di_ctimensec = int32_t(now.tv_nsec);
    }
  }
  ip->i_flag &= ~(IN_ACCESS | IN_CHANGE | IN_UPDATE);
}

int ufs_getattr(struct vop_getattr_args *ap) {
  struct vnode *vp = ap->a_vp;
  struct vattr *vap = ap->a_vap;
  struct inode *ip = VTOI(vp);
  ufs_itimes(vp);
  vap->va_fsid = dev2udev(ip->i_ump->um_dev);
  vap->va_fileid = int32_t(ip->i_number);
  vap->va_mode = ip->i_mode & ~IFMT;
  vap->va_nlink = ip->i_nlink;
  vap->va_uid = ip->i_uid;
  vap->va_gid = ip->i_gid;
  if (I_IS_UFS2(ip)) {
    const ufs2_dinode &d = ip->i_din.din2;
    vap->va_rdev = int32_t(d.di_db[0]);
    vap->va_atime = ts(d.di_atime, d.di_atimensec);
    vap->va_mtime = ts(d.di_mtime, d.di_mtimensec);
    vap->va_ctime = ts(d.di_ctime, d.di_ctimensec);
    vap->va_birthtime = ts(d.di_birthtime, d.di_birthnsec);
    vap->va_bytes = d.di_blocks * DEV_BSIZE;
  } else {
    const ufs1_dinode &d = ip->i_din.din1;
    vap->va_rdev = d.di_db[0];
    vap->va_atime = ts(d.di_atime, d.di_atimensec);
    vap->va_mtime = ts(d.di_mtime, d.di_mtimensec);
    vap->va_ctime = ts(d.di_ctime, d.di_ctimensec);
    vap->va_birthtime = {0, 0};
    vap->va_bytes = uint64_t(uint32_t(d.di_blocks)) * DEV_BSIZE;
  }
  vap->va_size = ip->i_size;
  vap->va_flags = ip->i_flags;
  vap->va_gen = uint32_t(ip->i_gen);
  vap->va_blocksize = int32_t(vp->v_mount->mnt_stat.f_iosize);
  vap->va_type = IFTOVT(ip->i_mode);
  vap->va_filerev = ip->i_modrev;
  return 0;
}

}  // namespace

int ufs_untrusted_immutable_check(uint32_t flags, struct thread *td, struct ucred *cred) {
  if (td == nullptr || cred == nullptr) return 1;
  struct proc *p = td->td_proc;
  if ((flags & FF_UNTRUSTED_IMMUTABLE) == 0) return 0;
  if (securelevel_gt(cred, 0) == 0 && suser_cred(cred, 0) == 0) return 0;
  if (p == nullptr) return 1;
  PROC_LOCK(p);
  bool trusted = p->p_textvp != nullptr && (p->p_textvp->v_vflag & VV_VERIFIED) != 0;
  PROC_UNLOCK(p);
  return trusted ? 0 : 1;
}

int ufs_vinit(struct mount *mp, const struct vop_vector *fifoops, struct vnode **vpp) {
  struct vnode *vp = *vpp;
  struct inode *ip = VTOI(vp);
  vp->v_type = IFTOVT(ip->i_mode);
  if (vp->v_type == VFIFO) vp->v_op = fifoops;
  if (ip->i_number == UFS_ROOTINO) vp->v_vflag |= VV_ROOT;
  ip->i_modrev = init_va_filerev();
  (void)mp;
  return 0;
}

namespace {

int ufs_access(struct vop_access_args *ap) {
  struct vnode *vp = ap->a_vp;
  struct inode *ip = VTOI(vp);
  if (ap->a_mode & VWRITE) {
    if ((vp->v_mount->mnt_flag & MF_READ_ONLY) && (vp->v_type == VDIR || vp->v_type == VLNK || vp->v_type == VREG))
      return EROFS;
    if ((ip->i_flags & (kImmutable | FF_SYS_SNAPSHOT)) ||
        ufs_untrusted_immutable_check(ip->i_flags, curthread, ap->a_cred))
      return EPERM;
  }
  // interim: ACLs are not kept (SBF_ACLS volumes decide by the mode bits).
  return vaccess(vp->v_type, ip->i_mode & ~IFMT, ip->i_uid, ip->i_gid, ap->a_mode, ap->a_cred, nullptr);
}

bool given(uint32_t v) { return v != static_cast<uint32_t>(VA_NOVALUE); }
bool given_time(const struct utimespec &t) { return t.tv_sec != VA_NOVALUE; }

// The attribute changes, in their order; every change a read-only volume
// cannot take is refused with EROFS where its step says so.
int ufs_setattr(struct vop_setattr_args *ap) {
  struct vnode *vp = ap->a_vp;
  struct vattr *vap = ap->a_vap;
  struct inode *ip = VTOI(vp);
  bool ronly = (vp->v_mount->mnt_flag & MF_READ_ONLY) != 0;
  if (vap->va_type != VNON || vap->va_nlink != int16_t(VA_NOVALUE) || vap->va_fsid != VA_NOVALUE ||
      vap->va_fileid != VA_NOVALUE || vap->va_blocksize != VA_NOVALUE || vap->va_rdev != VA_NOVALUE ||
      vap->va_bytes != uint64_t(VA_NOVALUE) || vap->va_gen != uint32_t(VA_NOVALUE))
    return EINVAL;
  if (vap->va_vaflags & VA_MARK_ATIME_ONLY) {
    ip->i_flag |= IN_ACCESS;
    return 0;
  }
  // interim: the changes themselves need the inode update, which is not
  // built; a volume mounts read-only only, so each step ends at EROFS.
  if (given(vap->va_flags)) return EROFS;
  bool locked = (ip->i_flags & (kImmutable | kAppend)) ||
                ufs_untrusted_immutable_check(ip->i_flags, curthread, ap->a_cred);
  if (given(vap->va_uid) || given(vap->va_gid)) return locked ? EPERM : EROFS;
  if (vap->va_size != uint64_t(VA_NOVALUE)) {
    if (locked) return EPERM;
    switch (vp->v_type) {
      case VDIR:
        return EISDIR;
      case VLNK:
      case VREG:
        if (ronly) return EROFS;
        return (ip->i_flags & FF_SYS_SNAPSHOT) ? EPERM : EROFS;
      default:
        return 0;
    }
  }
  if (given_time(vap->va_atime) || given_time(vap->va_mtime) || given_time(vap->va_birthtime))
    return locked ? EPERM : EROFS;
  if (vap->va_mode != uint16_t(VA_NOVALUE)) return locked ? EPERM : EROFS;
  return 0;
}

int ufs_open(struct vop_open_args *ap) {
  struct vnode *vp = ap->a_vp;
  if (vp->v_type == VCHR || vp->v_type == VBLK) return EOPNOTSUPP;
  struct inode *ip = VTOI(vp);
  if ((ip->i_flags & kAppend) && (ap->a_mode & (kFwrite | O_APPEND)) == kFwrite) return EPERM;
  (void)vnode_create_vobject(vp, ip->i_size, ap->a_td);
  return 0;
}

int ufs_close(struct vop_close_args *ap) {
  struct vnode *vp = ap->a_vp;
  VI_LOCK(vp);
  if (vrefcnt(vp) > 1) ufs_itimes(vp);
  VI_UNLOCK(vp);
  return 0;
}

int ufs_print(struct vop_print_args *ap) {
  struct vnode *vp = ap->a_vp;
  struct inode *ip = VTOI(vp);
  printf("\tino %lu, on dev %s", u_long(ip->i_number), devtoname(ip->i_ump->um_dev));
  if (vp->v_type == VFIFO) fifo_printinfo(vp);
  printf("\n");
  return 0;
}

// pathconf names and the answers for this file system.
struct pathconf_row {
  int name;
  int value;  // kIoSize, kBlockSize, kAcls and kAclMax are filled per file
};
constexpr int kIoSize = -100, kBlockSize = -101, kAcls = -102, kAclMax = -103;
constexpr pathconf_row kPathconf[] = {
    {1, kLinkMax}, {4, UFS_MAXNAMLEN}, {5, 1024},  {18, 1024},       {6, 512},   {7, 1},     {8, 1},
    {10, kBlockSize}, {12, 64},      {14, kIoSize}, {16, kIoSize},   {15, -1},   {17, 4096}, {54, 0},
    {55, 0},        {63, 0},         {59, kAcls},  {60, kAclMax},
};

int ufs_pathconf(struct vop_pathconf_args *ap) {
  struct vnode *vp = ap->a_vp;
  // interim: no volume keeps ACLs yet (the mount's ACL flag is never set).
  bool acls = false;
  for (const auto &row : kPathconf) {
    if (row.name != ap->a_name) continue;
    switch (row.value) {
      case kIoSize:
        *ap->a_retval = int(vp->v_mount->mnt_stat.f_iosize);
        break;
      case kBlockSize:
        *ap->a_retval = VTOI(vp)->i_fs->fs_blksize;
        break;
      case kAcls:
        *ap->a_retval = acls ? 1 : 0;
        break;
      case kAclMax:
        *ap->a_retval = acls ? 32 : 3;
        break;
      default:
        *ap->a_retval = row.value;
    }
    return 0;
  }
  return EINVAL;
}

// interim: POSIX.1e ACLs are not built; every ACL request is refused and
// the mode bits decide access.
int ufs_getacl(struct vop_getacl_args *) { return EOPNOTSUPP; }
int ufs_setacl(struct vop_setacl_args *) { return EOPNOTSUPP; }
int ufs_aclcheck(struct vop_aclcheck_args *) { return EOPNOTSUPP; }

int ufs_advlock(struct vop_advlock_args *ap) {
  struct inode *ip = VTOI(ap->a_vp);
  return lf_advlock(ap, &ip->i_lockf, ip->i_size);
}

int ufs_inactive(struct vop_inactive_args *ap) {
  struct vnode *vp = ap->a_vp;
  struct inode *ip = VTOI(vp);
  if (ip == nullptr || ip->i_mode == 0) vrecycle(vp, ap->a_td);
  return 0;
}

int ufs_reclaim(struct vop_reclaim_args *ap) {
  struct vnode *vp = ap->a_vp;
  vnode_destroy_vobject(vp);
  vfs_hash_remove(vp);
  struct inode *ip = VTOI(vp);
  if (ip != nullptr) {
    if (ip->i_ump != nullptr) vrele(ip->i_ump->um_devvp);
    ffs_ifree(ip->i_ump, ip);
  }
  vp->v_data = nullptr;
  return 0;
}

}  // namespace

#define UFS_VNODEOPS                       \
  .vop_default = &default_vnodeops,        \
  .vop_lookup = vfs_cache_lookup,          \
  .vop_cachedlookup = ufs_lookup,          \
  .vop_open = ufs_open,                    \
  .vop_close = ufs_close,                  \
  .vop_access = ufs_access,                \
  .vop_getattr = ufs_getattr,              \
  .vop_setattr = ufs_setattr,              \
  .vop_read = ffs_read,                    \
  .vop_readdir = ufs_readdir,              \
  .vop_readlink = ufs_readlink,            \
  .vop_inactive = ufs_inactive,            \
  .vop_reclaim = ufs_reclaim,              \
  .vop_bmap = ufs_bmap,                    \
  .vop_strategy = ufs_strategy,            \
  .vop_print = ufs_print,                  \
  .vop_pathconf = ufs_pathconf,            \
  .vop_advlock = ufs_advlock,              \
  .vop_getacl = ufs_getacl,                \
  .vop_setacl = ufs_setacl,                \
  .vop_aclcheck = ufs_aclcheck

const struct vop_vector ffs_vnodeops1 = {UFS_VNODEOPS};
const struct vop_vector ffs_vnodeops2 = {UFS_VNODEOPS};

const struct vop_vector ffs_fifoops1 = {
    .vop_default = &fifo_specops,
    .vop_access = ufs_access,
    .vop_getattr = ufs_getattr,
    .vop_setattr = ufs_setattr,
    .vop_inactive = ufs_inactive,
    .vop_reclaim = ufs_reclaim,
    .vop_print = ufs_print,
    .vop_getacl = ufs_getacl,
    .vop_setacl = ufs_setacl,
    .vop_aclcheck = ufs_aclcheck,
};
const struct vop_vector ffs_fifoops2 = ffs_fifoops1;
