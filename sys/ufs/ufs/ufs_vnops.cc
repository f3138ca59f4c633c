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
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "ufs/ufs/inode.h"
#include "vm/vm_extern.h"

MALLOC_DECLARE(M_FFSNODE);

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

int ffs_read(struct vop_read_args *ap) {
  struct vnode *vp = ap->a_vp;
  struct uio *uio = ap->a_uio;
  struct inode *ip = VTOI(vp);
  struct fs *fs = ip->i_fs;
  if (vp->v_type != VREG && vp->v_type != VDIR && vp->v_type != VLNK) return EOPNOTSUPP;
  if (uio->offset < 0) return EINVAL;
  if (uint64_t(uio->offset) > fs->fs_maxfilebytes) return EOVERFLOW;
  int error = 0;
  while (uio->remaining > 0 && error == 0) {
    int64_t bytesinfile = int64_t(ip->i_size) - uio->offset;
    if (bytesinfile <= 0) break;
    int64_t lbn = lblkno(fs, uio->offset);
    int size = ffs_blksize(fs, ip->i_size, lbn);
    int on = int(blkoff(fs, uio->offset));
    int64_t n = fs->fs_blksize - on;
    if (n > uio->remaining) n = uio->remaining;
    if (n > bytesinfile) n = bytesinfile;
    struct buf *bp;
    if (lblktosize(fs, lbn + 1) >= int64_t(ip->i_size) || (vp->v_mount->mnt_flag & MF_NO_CLUSTER_READ))
      error = bread(vp, lbn, size, nullptr, &bp);
    else
      error = cluster_read(vp, ip->i_size, lbn, size, nullptr, uio->remaining, ap->a_ioflag >> kIoflagSeqShift,
                           &bp);
    if (error != 0) {
      brelse(bp);
      break;
    }
    int xfer = int(n < size - bp->b_resid - on ? n : size - bp->b_resid - on);
    if (xfer <= 0) {
      brelse(bp);
      break;
    }
    error = uiomove(bp->b_data + on, xfer, uio);
    bqrelse(bp);
  }
  return error;
}

int ufs_readdir(struct vop_readdir_args *ap) {
  struct vnode *vp = ap->a_vp;
  struct uio *uio = ap->a_uio;
  struct inode *ip = VTOI(vp);
  if (ap->a_ncookies != nullptr) {
    *ap->a_ncookies = 0;
    *ap->a_cookies = nullptr;
  }
  // Whole chunks only.
  if (uio->offset < 0 || (uio->offset & (DIRBLKSIZ - 1)) != 0) return EINVAL;
  int64_t want = uio->remaining & ~int64_t(DIRBLKSIZ - 1);
  if (want <= 0) return EINVAL;
  bool oldfmt = old_format(ip);
  int error = 0;
  int64_t off = uio->offset;
  char chunk[DIRBLKSIZ];
  while (error == 0 && off < int64_t(ip->i_size) && uio->remaining >= DIRBLKSIZ) {
    struct buf *bp;
    char *p;
    if (blkoff(ip->i_fs, off) == 0 && (error = ufs_dir_block_present(ip, off)) != 0) break;
    if ((error = ffs_blkatoff(vp, off, &p, &bp)) != 0) break;
    memcpy(chunk, p, DIRBLKSIZ);
    brelse(bp);
    // A mangled chunk is not handed out.
    for (int at = 0; at < DIRBLKSIZ;) {
      auto *ep = reinterpret_cast<struct direct *>(chunk + at);
      if (ep->d_reclen == 0 || ufs_dirbadentry(vp, ep, at)) {
        ufs_dirbad(ip, off + at, "mangled entry");
        // The rest of the chunk becomes one unused record.
        ep->d_ino = 0;
        ep->d_reclen = uint16_t(DIRBLKSIZ - at);
        ep->d_namlen = 0;
        ep->d_type = 0;
        break;
      }
      if (oldfmt) {
        uint8_t t = ep->d_type;
        ep->d_type = ep->d_namlen;
        ep->d_namlen = t;
      }
      at += ep->d_reclen;
    }
    if ((error = uiomove(chunk, DIRBLKSIZ, uio)) != 0) break;
    off += DIRBLKSIZ;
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

int ufs_getattr(struct vop_getattr_args *ap) {
  struct vnode *vp = ap->a_vp;
  struct vattr *vap = ap->a_vap;
  struct inode *ip = VTOI(vp);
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
  vap->va_blocksize = vp->v_type == VBLK || vp->v_type == VCHR ? 512 * 128 : ip->i_fs->fs_blksize;
  vap->va_type = IFTOVT(ip->i_mode);
  vap->va_filerev = 0;
  return 0;
}

int ufs_access(struct vop_access_args *ap) {
  struct vnode *vp = ap->a_vp;
  struct inode *ip = VTOI(vp);
  if ((ap->a_mode & VWRITE) && (vp->v_type == VDIR || vp->v_type == VLNK || vp->v_type == VREG)) return EROFS;
  if ((ap->a_mode & VWRITE) && (ip->i_flags & (FF_USER_IMMUTABLE | FF_SYS_IMMUTABLE))) return EPERM;
  return vaccess(vp->v_type, ip->i_mode & ~IFMT, ip->i_uid, ip->i_gid, ap->a_mode, ap->a_cred, nullptr);
}

int ufs_setattr(struct vop_setattr_args *) {
  return EROFS;  // interim: attribute changes wait for the writing half
}

int ufs_open(struct vop_open_args *ap) {
  struct inode *ip = VTOI(ap->a_vp);
  if ((ip->i_flags & (FF_USER_APPEND | FF_SYS_APPEND)) && (ap->a_mode & (kFwrite | O_APPEND)) == kFwrite)
    return EPERM;
  (void)vnode_create_vobject(ap->a_vp, ip->i_size, ap->a_td);
  return 0;
}

int ufs_pathconf(struct vop_pathconf_args *ap) {
  switch (ap->a_name) {
    case 1:  // _PC_LINK_MAX
      *ap->a_retval = kLinkMax;
      return 0;
    case 4:  // _PC_NAME_MAX
      *ap->a_retval = UFS_MAXNAMLEN;
      return 0;
    case 5:  // _PC_PATH_MAX
      *ap->a_retval = 1024;
      return 0;
    case _PC_PIPE_BUF:
      *ap->a_retval = PIPE_BUF;
      return 0;
    case 7:  // _PC_CHOWN_RESTRICTED
    case 8:  // _PC_NO_TRUNC
      *ap->a_retval = 1;
      return 0;
    default:
      return EINVAL;
  }
}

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
  if (ip != nullptr && ip->i_ump != nullptr) vrele(ip->i_ump->um_devvp);
  free(ip, M_FFSNODE);
  vp->v_data = nullptr;
  return 0;
}

}  // namespace

#define UFS_VNODEOPS                       \
  .vop_default = &default_vnodeops,        \
  .vop_lookup = vfs_cache_lookup,          \
  .vop_cachedlookup = ufs_lookup,          \
  .vop_open = ufs_open,                    \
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
  .vop_pathconf = ufs_pathconf,            \
  .vop_advlock = ufs_advlock

const struct vop_vector ffs_vnodeops1 = {UFS_VNODEOPS};
const struct vop_vector ffs_vnodeops2 = {UFS_VNODEOPS};

const struct vop_vector ffs_fifoops1 = {
    .vop_default = &fifo_specops,
    .vop_access = ufs_access,
    .vop_getattr = ufs_getattr,
    .vop_setattr = ufs_setattr,
    .vop_inactive = ufs_inactive,
    .vop_reclaim = ufs_reclaim,
};
const struct vop_vector ffs_fifoops2 = ffs_fifoops1;
