// The vnode operations of ISO 9660 files: listing, reading with read-ahead,
// block mapping onto the device, Rock Ridge symbolic links, attributes, and
// the refusal of every change to a read-only medium.

#include "isofs/cd9660/cd9660_bio.h"
#include "isofs/cd9660/cd9660_lookup.h"
#include "isofs/cd9660/cd9660_node.h"
#include "isofs/cd9660/cd9660_rrip.h"
#include "isofs/cd9660/iso.h"
#include "fs/devfs/devfs.h"
#include "fs/fifofs/fifo.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/pcpu.h"
#include "sys/systm.h"
#include "sys/lockf.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "vm/vm_extern.h"

// Serves the operations on files of a mounted volume through two vectors, one for ordinary vnodes
// and one for FIFOs. They work from the cd9660_node in v_data and the volume behind its i_mnt.
// File data lies in one run from iso_start, so cd9660_read asks the buffer cache for logical
// blocks, and cd9660_bmap and cd9660_strategy find the device blocks by an addition and a shift.
// Link text comes from the directory record instead, through read_link_target, which readlink and
// getattr share. cd9660_reclaim ends a node's life.
MALLOC_DECLARE(M_ISOFSNODE);


namespace {

constexpr u_long FIOGETLBA = 0x40046679;  // the file's first block on the medium
// The upper bits of the I/O flags carry the caller's count of sequential reads, which steers the
// read-ahead.
constexpr int kIoflagSeqShift = 16;
constexpr int kNameMax = 255;
constexpr int kPathMax = 1024;

// Gives null once cd9660_reclaim has run.
cd9660_node *VTOI(struct vnode *vp) { return static_cast<cd9660_node *>(vp->v_data); }

bool is_device(struct vnode *vp) { return vp->v_type == VCHR || vp->v_type == VBLK; }

// ---- listing ---------------------------------------------------------------------

int cd9660_readdir(struct vop_readdir_args *ap) {
  cd9660_node *dp = VTOI(ap->a_vp);
  int eof = 1;
  // Cookies are handed on only if the caller also wants their count, so the walk never gets an
  // array without a place for its length.
  int error = cd9660_readdir_walk(dp, ap->a_uio, &eof, ap->a_ncookies != nullptr ? ap->a_cookies : nullptr,
                                  ap->a_ncookies);
  if (ap->a_eofflag != nullptr) *ap->a_eofflag = eof;
  return error;
}

// ---- reading ---------------------------------------------------------------------

int cd9660_read(struct vop_read_args *ap) {
  struct vnode *vp = ap->a_vp;
  struct uio *uio = ap->a_uio;
  if (is_device(vp)) return EOPNOTSUPP;
  if (uio->remaining == 0) return 0;
  if (uio->offset < 0) return EINVAL;
  cd9660_node *ip = VTOI(vp);
  cd9660_volume *imp = ip->i_mnt;
  const int bsize = imp->logical_block_size;
  const int seqcount = ap->a_ioflag >> kIoflagSeqShift;
  const int64_t size = static_cast<int64_t>(ip->i_size);
  bool clustered = (vp->v_mount->mnt_flag & MF_NO_CLUSTER_READ) == 0;
  int error = 0, n;
  // Each pass handles at most one block. With 2048-byte blocks, offset 5000 gives block 2, on =
  // 904 and at most 1144 bytes; later passes start at a block boundary.
  do {
    int64_t lbn = uio->offset >> imp->im_bshift;
    int on = static_cast<int>(uio->offset & imp->im_bmask);
    n = imin(bsize - on, uio->remaining);
    int64_t diff = size - uio->offset;
    // At or past the end of the file a read succeeds with nothing copied.
    if (diff <= 0) return 0;
    if (diff < n) n = static_cast<int>(diff);
    int64_t rablock = lbn + 1;
    // Read-ahead is worthwhile only if the next block begins before the end of the file. With 4096
    // bytes in 2048-byte blocks, block 1 has no successor.
    bool more = (rablock << imp->im_bshift) < size;
    struct buf *bp;
    if (clustered && more) {
      error = cluster_read(vp, static_cast<uint64_t>(size), lbn, bsize, nullptr, uio->remaining, seqcount, &bp);
    } else if (!clustered && seqcount > 1 && more) {
      // Without clustering, a sequential reader gets one block ahead, started without waiting for
      // it.
      int rasize = bsize;
      error = breadn(vp, lbn, bsize, &rablock, &rasize, 1, nullptr, &bp);
    } else {
      error = bread(vp, lbn, bsize, nullptr, &bp);
    }
    n = imin(n, bsize - bp->b_resid);
    // The buffer is held even after a failed read, so it must be released before the error is
    // returned.
    if (error != 0) {
      brelse(bp);
      return error;
    }
    error = uiomove(bp->b_data + on, n, uio);
    brelse(bp);
  } while (error == 0 && uio->remaining > 0 && n != 0);
  return error;
}

int cd9660_bmap(struct vop_bmap_args *ap) {
  cd9660_node *ip = VTOI(ap->a_vp);
  cd9660_volume *imp = ip->i_mnt;
  int bshift = imp->im_bshift;
  if (ap->a_bop != nullptr) *ap->a_bop = &imp->im_devvp->v_bufobj;
  // A caller may want only the device's buffer object. Otherwise the block is mapped: with
  // 2048-byte blocks and 512-byte device blocks, iso_start 100 and file block 3 give 103 << 2 =
  // 412.
  if (ap->a_bnp == nullptr) return 0;
  *ap->a_bnp = (ip->iso_start + ap->a_bn) << (bshift - DEV_BSHIFT);
  // File data is contiguous: the run goes to the end of the file, at most
  // 64 KiB at a time.
  if (ap->a_runp != nullptr) {
    // Counts the whole blocks after the requested one: 10240 bytes in 2048-byte blocks make 5, so
    // block 1 leaves 3. A partial last block is not counted.
    int64_t run = static_cast<int64_t>(ip->i_size >> bshift) - (ap->a_bn + 1);
    if (run <= 0) {
      *ap->a_runp = 0;
    } else {
      // The requested block is part of the 64 KiB, hence the - 1: 2048-byte blocks allow 31 more.
      int64_t cap = (65536 >> bshift) - 1;
      *ap->a_runp = static_cast<int>(run < cap ? run : cap);
    }
  }
  if (ap->a_runb != nullptr) *ap->a_runb = 0;
  return 0;
}

int cd9660_strategy(struct vop_strategy_args *ap) {
  struct vnode *vp = ap->a_vp;
  struct buf *bp = ap->a_bp;
  if (is_device(vp)) panic("cd9660_strategy: spec");
  cd9660_node *ip = VTOI(vp);
  cd9660_volume *imp = ip->i_mnt;
  // Equal numbers mean the buffer still carries its file block and needs the same mapping as in
  // cd9660_bmap. One that is already translated keeps its address.
  if (bp->b_blkno == bp->b_lblkno)
    bp->b_blkno = (ip->iso_start + bp->b_lblkno) << (imp->im_bshift - DEV_BSHIFT);
  bp->b_iooffset = dbtob(bp->b_blkno);
  // The request goes straight to the device's buffer object, which takes b_iooffset as a byte
  // position.
  imp->im_bo->bo_ops->bop_strategy(imp->im_bo, bp);
  return 0;
}

// ---- symbolic links --------------------------------------------------------------

// The link target of a Rock Ridge node into buf (RRIP_LINK_MAX bytes).
int read_link_target(cd9660_node *ip, char *buf, uint16_t *len) {
  cd9660_volume *imp = ip->i_mnt;
  if (imp->iso_ftype != CD9660_FT_RRIP) return EINVAL;
  struct buf *bp;
  // A node's number is the byte position of its directory record. With 2048-byte blocks, 43100
  // means block 21, offset 92.
  if (cd9660_lblkread(imp, ip->i_number >> imp->im_bshift, &bp) != 0) return EINVAL;
  int off = static_cast<int>(ip->i_number & imp->im_bmask);
  const uint8_t *dirp = reinterpret_cast<const uint8_t *>(bp->b_data) + off;
  int error = 0;
  // Only one block was read, so a record reaching past its end must be refused before the entries
  // in it are parsed.
  if (off + dirp[ISO_DR_LENGTH] > imp->logical_block_size)
    error = EINVAL;
  else if (cd9660_rrip_getsymname(dirp, buf, len, imp) == 0)
    error = EINVAL;
  cd9660_brelse(bp, false);
  return error;
}

int cd9660_readlink(struct vop_readlink_args *ap) {
  cd9660_node *ip = VTOI(ap->a_vp);
  struct uio *uio = ap->a_uio;
  uint16_t len = 0;
  // A kernel caller's buffer takes the text directly.
  if (uio->space == SEG_SYS && uio->vector_count == 1 && uio->vectors[0].len >= RRIP_LINK_MAX) {
    int error = read_link_target(ip, static_cast<char *>(uio->vectors[0].base), &len);
    if (error != 0) return error;
    uio->remaining -= len;
    uio->offset += len;
    uio->vectors[0].base = static_cast<char *>(uio->vectors[0].base) + len;
    uio->vectors[0].len -= len;
    return 0;
  }
  char *buf = static_cast<char *>(malloc(RRIP_LINK_MAX, M_TEMP, M_WAITOK));
  int error = read_link_target(ip, buf, &len);
  // uiomove copies no more than the caller has room for, so a longer target is cut short without
  // an error.
  if (error == 0) error = uiomove(buf, len, uio);
  free(buf, M_TEMP);
  return error;
}

// ---- attributes and access -------------------------------------------------------

struct utimespec user_time(const struct timespec &t) {
  return {static_cast<int32_t>(t.tv_sec), static_cast<int32_t>(t.tv_nsec)};
}

int cd9660_getattr(struct vop_getattr_args *ap) {
  struct vnode *vp = ap->a_vp;
  struct vattr *vap = ap->a_vap;
  cd9660_node *ip = VTOI(vp);
  vap->va_fsid = dev2udev(ip->i_mnt->im_dev);
  vap->va_fileid = static_cast<int32_t>(ip->i_number);
  vap->va_mode = ip->inode_mode;
  vap->va_nlink = ip->inode_links;
  vap->va_uid = ip->inode_uid;
  vap->va_gid = ip->inode_gid;
  vap->va_atime = user_time(ip->inode_atime);
  vap->va_mtime = user_time(ip->inode_mtime);
  vap->va_ctime = user_time(ip->inode_ctime);
  vap->va_rdev = static_cast<int32_t>(ip->inode_dev);
  vap->va_size = ip->i_size;
  // The target of a Rock Ridge link lies in its directory record, so the file size can be 0. The
  // length of the text is reported instead; if it cannot be read, the size stays 0.
  if (ip->i_size == 0 && vp->v_type == VLNK) {
    char *buf = static_cast<char *>(malloc(RRIP_LINK_MAX, M_TEMP, M_WAITOK));
    uint16_t len = 0;
    if (read_link_target(ip, buf, &len) == 0) vap->va_size = len;
    free(buf, M_TEMP);
  }
  vap->va_flags = 0;
  vap->va_gen = 1;
  vap->va_blocksize = ip->i_mnt->logical_block_size;
  vap->va_bytes = ip->i_size;
  vap->va_type = vp->v_type;
  vap->va_filerev = 0;
  return 0;
}

int cd9660_access(struct vop_access_args *ap) {
  struct vnode *vp = ap->a_vp;
  cd9660_node *ip = VTOI(vp);
  if (is_device(vp)) return EOPNOTSUPP;
  // FIFOs are not refused here, since writing to one does not touch the medium; the permission
  // check below decides.
  if ((ap->a_mode & VWRITE) && (vp->v_type == VDIR || vp->v_type == VLNK || vp->v_type == VREG))
    return EROFS;
  return vaccess(vp->v_type, ip->inode_mode, ip->inode_uid, ip->inode_gid, ap->a_mode,
                 ap->a_cred, nullptr);
}

// The casts bring VA_NOVALUE to the width of the field; without them the comparison could miss an
// unset value.
bool given(uint32_t v) { return v != static_cast<uint32_t>(VA_NOVALUE); }
bool given_time(const struct utimespec &t) { return t.tv_sec != VA_NOVALUE; }

int cd9660_setattr(struct vop_setattr_args *ap) {
  struct vattr *vap = ap->a_vap;
  if (given(vap->va_flags) || given(vap->va_uid) || given(vap->va_gid) ||
      given_time(vap->va_atime) || given_time(vap->va_mtime) ||
      vap->va_mode != static_cast<uint16_t>(VA_NOVALUE))
    return EROFS;
  if (vap->va_size != static_cast<uint64_t>(VA_NOVALUE)) {
    switch (ap->a_vp->v_type) {
      case VDIR:
        return EISDIR;
      case VLNK:
      case VREG:
        return EROFS;
      default:
        // A size change on a FIFO or device is accepted and ignored, as there is no file data on
        // the medium to cut.
        return 0;
    }
  }
  return 0;
}

int cd9660_open(struct vop_open_args *ap) {
  // Files are paged through a VM object, which must exist before the file is mapped; cd9660_fhtovp
  // does the same for vnodes reached without an open.
  cd9660_create_vobject(ap->a_vp, VTOI(ap->a_vp));
  return 0;
}

int cd9660_ioctl(struct vop_ioctl_args *ap) {
  if (is_device(ap->a_vp)) return EOPNOTSUPP;
  if (ap->a_command != FIOGETLBA) return ENOTTY;
  *static_cast<int32_t *>(ap->a_data) = static_cast<int32_t>(VTOI(ap->a_vp)->iso_start);
  return 0;
}

int cd9660_pathconf(struct vop_pathconf_args *ap) {
  int v;
  switch (ap->a_name) {
    case 1:  // _PC_LINK_MAX
      v = 1;
      break;
    case 4:  // _PC_NAME_MAX
      // The long limit holds for Rock Ridge alone; a Joliet volume also reports 37.
      v = VTOI(ap->a_vp)->i_mnt->iso_ftype == CD9660_FT_RRIP ? kNameMax : 37;
      break;
    case 5:  // _PC_PATH_MAX
      v = kPathMax;
      break;
    case _PC_PIPE_BUF:
      v = PIPE_BUF;
      break;
    case 7:  // _PC_CHOWN_RESTRICTED
    case 8:  // _PC_NO_TRUNC
      v = 1;
      break;
    default:
      return EINVAL;
  }
  *ap->a_retval = v;
  return 0;
}

int cd9660_advlock(struct vop_advlock_args *ap) {
  cd9660_node *ip = VTOI(ap->a_vp);
  // Locks live in the node in memory, so they work on a read-only medium. The size serves ranges
  // given relative to the end of the file.
  return lf_advlock(ap, &ip->i_lockf, ip->i_size);
}

// ---- the end of a node -----------------------------------------------------------

int cd9660_inactive(struct vop_inactive_args *ap) {
  struct vnode *vp = ap->a_vp;
  if (prtactive && vrefcnt(vp) != 0) vn_printf(vp, "%s\n", "cd9660_inactive: pushing active");
  cd9660_node *ip = VTOI(vp);
  // A node whose record no longer describes a file is not kept.
  if (ip == nullptr || ip->inode_mode == 0) vrecycle(vp, ap->a_td);
  return 0;
}

int cd9660_reclaim(struct vop_reclaim_args *ap) {
  struct vnode *vp = ap->a_vp;
  if (prtactive && vrefcnt(vp) != 0) vn_printf(vp, "%s\n", "cd9660_reclaim: pushing active");
  // The VM object and the hash entry go first, so that neither paging nor a lookup by number can
  // reach the node once it is freed.
  vnode_destroy_vobject(vp);
  vfs_hash_remove(vp);
  cd9660_node *ip = VTOI(vp);
  // This is the node's own reference on the device, apart from the one the mount holds until
  // cd9660_unmount.
  if (ip != nullptr && ip->i_mnt != nullptr) vrele(ip->i_mnt->im_devvp);
  free(ip, M_ISOFSNODE);
  vp->v_data = nullptr;
  return 0;
}

}  // namespace

// Lookups go through the name cache first and reach cd9660_lookup only on a miss. Operations not
// listed fall to the default vector.
const struct vop_vector cd9660_vnodeops = {
    .vop_default = &default_vnodeops,
    .vop_lookup = vfs_cache_lookup,
    .vop_cachedlookup = cd9660_lookup,
    .vop_open = cd9660_open,
    .vop_access = cd9660_access,
    .vop_getattr = cd9660_getattr,
    .vop_setattr = cd9660_setattr,
    .vop_read = cd9660_read,
    .vop_ioctl = cd9660_ioctl,
    .vop_readdir = cd9660_readdir,
    .vop_readlink = cd9660_readlink,
    .vop_inactive = cd9660_inactive,
    .vop_reclaim = cd9660_reclaim,
    .vop_bmap = cd9660_bmap,
    .vop_strategy = cd9660_strategy,
    .vop_pathconf = cd9660_pathconf,
    .vop_advlock = cd9660_advlock,
};

// A FIFO on the medium: its own attribute operations over the FIFO vector.
const struct vop_vector cd9660_fifoops = {
    .vop_default = &fifo_specops,
    .vop_access = cd9660_access,
    .vop_getattr = cd9660_getattr,
    .vop_setattr = cd9660_setattr,
    .vop_inactive = cd9660_inactive,
    .vop_reclaim = cd9660_reclaim,
};
