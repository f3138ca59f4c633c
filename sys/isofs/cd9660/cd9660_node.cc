// ISO 9660 node attributes: what a directory record (and its extended
// attribute record, when the mount asks for them) says of a file's type,
// permissions, owner and times, and the two date forms of the medium.

#include "isofs/cd9660/cd9660_node.h"

#include "isofs/cd9660/cd9660_bio.h"
#include "isofs/cd9660/cd9660_lookup.h"
#include "isofs/cd9660/cd9660_rrip.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/pcpu.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "vm/vm_extern.h"

namespace {

// Fills in a node from a directory record and hands it out as a locked vnode. cd9660_vget_internal
// asks the vnode hash first; on a miss it hashes a new vnode and has cd9660_readnode find the
// record, either from the caller or from the block and offset packed in the node number.
// cd9660_loadnode then sets extent, size and start block and leaves the rest to the Rock Ridge
// scan or to the default attribute and time stamp functions. Those reach the volume through the
// node, so i_mnt must be set before they run.
constexpr uint16_t kModeDir = 0040000;
constexpr uint16_t kModeReg = 0100000;

// Extended attribute record fields.
constexpr int kEaOwner = 0;
constexpr int kEaGroup = 4;
constexpr int kEaPerm = 8;
constexpr int kEaCreation = 10;
constexpr int kEaModification = 27;
constexpr int kEaEffective = 61;
constexpr int kEaVersion = 180;

// The extended attribute record of a node's file, read when the mount asks
// for them and the caller gave none; released by the caller.
struct buf *read_extattr(const uint8_t *isodir, const cd9660_node *ip) {
  const cd9660_volume *imp = ip->i_mnt;
  // A recorded length of zero means the file has no such record. A failed read also gives null, so
  // the caller falls back to the plain defaults and the load goes on.
  if ((imp->im_flags & CD9660_EXTATT) == 0 || isodir[ISO_DR_EXTATTR] == 0) return nullptr;
  struct buf *bp;
  // The record lies right before the data: at the extent itself.
  if (cd9660_lblkread(imp, iso_le32(isodir + ISO_DR_EXTENT), &bp) != 0) return nullptr;
  return bp;
}

// The offsets above hold for version 1 only; any other version is turned into null, which the
// callers treat as no record.
const uint8_t *usable_extattr(const uint8_t *ext) {
  return ext != nullptr && ext[kEaVersion] == 1 ? ext : nullptr;
}

// Permission bits an extended attribute record grants: each clear bit
// grants its right.
constexpr struct {
  int byte;
  uint8_t bit;
  uint16_t mode;
} kEaPermissions[] = {
    {kEaPerm, 0x40, 0001}, {kEaPerm, 0x10, 0004},     {kEaPerm, 0x04, 0010},
    {kEaPerm, 0x01, 0040}, {kEaPerm + 1, 0x40, 0100}, {kEaPerm + 1, 0x10, 0400},
};

}  // namespace

int cd9660_tstamp_conv7(const uint8_t *pi, struct timespec *pu, enum cd9660_kind ftype) {
  int y = pi[0] + 1900;
  int m = pi[1], d = pi[2], hour = pi[3], minute = pi[4], sec = pi[5];
  // The result 0 lets cd9660_deftstamp try another stamp in place of this one.
  if (y < 1970) {
    pu->tv_sec = 0;
    pu->tv_nsec = 0;
    return 0;
  }
  // Days since 1 January 1970. Each division drops its remainder, so the terms cannot be
  // regrouped. 1 March 2000 gives 14680 - 3501 - 15 + 91 + 1 - 239 = 11017.
  int days = 367 * (y - 1960) - 7 * (y + (m + 9) / 12) / 4 -
             3 * ((y + (m + 9) / 12 - 1) / 100 + 1) / 4 + 275 * m / 9 + d - 239;
  int64_t crtime = ((int64_t(days) * 24 + hour) * 60 + minute) * 60 + sec;
  if (ftype != CD9660_FT_HSIERRA) {
    // Signed offset from GMT in quarter hours, -12 to +13 hours: 4 is one hour east, so 3600
    // seconds come off. A value out of range is ignored and the time taken as GMT. High Sierra
    // dates are six bytes long and have no offset to read.
    int tz = static_cast<int8_t>(pi[6]);
    if (tz >= -48 && tz <= 52) crtime -= tz * 15 * 60;
  }
  pu->tv_sec = crtime;
  pu->tv_nsec = 0;
  return 1;
}

int cd9660_tstamp_conv17(const uint8_t *pi, struct timespec *pu) {
  auto digits = [pi](int at, int n) {
    int v = 0;
    for (int i = 0; i < n; i++) v = v * 10 + (pi[at + i] - '0');
    return v;
  };
  // The ASCII digits are packed into the seven-byte form so that one routine does the arithmetic:
  // "1999" becomes 99. The hundredths of a second at 14 and 15 are dropped, and byte 16 is already
  // a binary zone offset.
  uint8_t buf[7];
  buf[0] = static_cast<uint8_t>(digits(0, 4) - 1900);  // only 1900..2155 survive
  buf[1] = static_cast<uint8_t>(digits(4, 2));
  buf[2] = static_cast<uint8_t>(digits(6, 2));
  buf[3] = static_cast<uint8_t>(digits(8, 2));
  buf[4] = static_cast<uint8_t>(digits(10, 2));
  buf[5] = static_cast<uint8_t>(digits(12, 2));
  buf[6] = pi[16];
  return cd9660_tstamp_conv7(buf, pu, CD9660_FT_9660);
}

void cd9660_defattr(const uint8_t *isodir, cd9660_node *ip, const uint8_t *ext,
                    enum cd9660_kind ftype) {
  int flags = isodir[ftype == CD9660_FT_HSIERRA ? HS_DR_FLAGS : ISO_DR_FLAGS];
  // This assigns the whole mode, so the permission bits must be ORed in after it.
  ip->inode_mode = (flags & ISO_FLAG_DIR) != 0 ? kModeDir : kModeReg;
  ip->inode_links = 1;
  struct buf *bp = nullptr;
  // bp stays null when the caller passed ext, so the release at the end concerns only a buffer
  // read here; the caller keeps its own.
  if (ext == nullptr && (bp = read_extattr(isodir, ip)) != nullptr)
    ext = reinterpret_cast<const uint8_t *>(bp->b_data);
  if ((ext = usable_extattr(ext)) != nullptr) {
    // No row grants write. Permission bytes 0x50 and 0x00 withhold both rights of others and give
    // 0550.
    for (const auto &p : kEaPermissions)
      if ((ext[p.byte] & p.bit) == 0) ip->inode_mode |= p.mode;
    ip->inode_uid = iso_le16(ext + kEaOwner);
    ip->inode_gid = iso_le16(ext + kEaGroup);
  } else {
    ip->inode_mode |= 0555;
    ip->inode_uid = 0;
    ip->inode_gid = 0;
  }
  cd9660_brelse(bp, false);
}

void cd9660_deftstamp(const uint8_t *isodir, cd9660_node *ip, const uint8_t *ext,
                      enum cd9660_kind ftype) {
  struct buf *bp = nullptr;
  if (ext == nullptr && (bp = read_extattr(isodir, ip)) != nullptr)
    ext = reinterpret_cast<const uint8_t *>(bp->b_data);
  if ((ext = usable_extattr(ext)) != nullptr && ftype != CD9660_FT_HSIERRA) {
    // The order matters, as each stamp falls back on one settled before it: access time on the
    // creation date, change time on access time, modification time on change time.
    if (!cd9660_tstamp_conv17(ext + kEaEffective, &ip->inode_atime))
      cd9660_tstamp_conv17(ext + kEaCreation, &ip->inode_atime);
    if (!cd9660_tstamp_conv17(ext + kEaCreation, &ip->inode_ctime))
      ip->inode_ctime = ip->inode_atime;
    if (!cd9660_tstamp_conv17(ext + kEaModification, &ip->inode_mtime))
      ip->inode_mtime = ip->inode_ctime;
  } else {
    // The directory record has a single date, which serves for all three times.
    cd9660_tstamp_conv7(isodir + ISO_DR_DATE, &ip->inode_ctime, ftype);
    ip->inode_atime = ip->inode_ctime;
    ip->inode_mtime = ip->inode_ctime;
  }
  cd9660_brelse(bp, false);
}

void cd9660_loadnode(cd9660_node *ip, const uint8_t *isodir) {
  cd9660_volume *imp = ip->i_mnt;
  ip->iso_extent = iso_le32(isodir + ISO_DR_EXTENT);
  ip->i_size = iso_le32(isodir + ISO_DR_SIZE);
  // Extended attribute blocks come before the data: extent 100 with one such block starts the data
  // at 101.
  ip->iso_start = ip->iso_extent + isodir[ISO_DR_EXTATTR];
  if (imp->iso_ftype == CD9660_FT_RRIP) {
    // The scan itself falls back on the two default functions below when the record has no usable
    // "PX" or "TF".
    cd9660_rrip_analyze(isodir, ip, imp);
    return;
  }
  // Read once here and shared by both calls; with a null ext each of them would read the block for
  // itself.
  struct buf *bp = read_extattr(isodir, ip);
  const uint8_t *ext = bp != nullptr ? reinterpret_cast<const uint8_t *>(bp->b_data) : nullptr;
  cd9660_defattr(isodir, ip, ext, CD9660_FT_9660);
  cd9660_deftstamp(isodir, ip, ext, CD9660_FT_9660);
  cd9660_brelse(bp, false);
}

int cd9660_readnode(cd9660_volume *imp, uint32_t ino, bool relocated, const uint8_t *isodir,
                    cd9660_node *ip) {
  struct buf *bp = nullptr;
  if (isodir == nullptr) {
    // A node number is the byte address of its record on the volume. With 2048-byte blocks, 36898
    // is block 18, offset 34.
    int lbn = static_cast<int>(ino >> imp->im_bshift);
    int off = static_cast<int>(ino & imp->im_bmask);
    if (lbn >= imp->volume_space_size) {
      printf("fhtovp: lbn exceed volume space %d\n", lbn);
      return ESTALE;
    }
    // The fixed part has to fit before the block is read and the length byte looked at; the full
    // length is checked afterwards.
    if (off + ISO_DR_MIN > imp->logical_block_size) {
      printf("fhtovp: crosses block boundary %d\n", off + ISO_DR_MIN);
      return ESTALE;
    }
    if (int error = cd9660_lblkread(imp, lbn, &bp); error != 0) {
      printf("fhtovp: bread error %d\n", error);
      return error;
    }
    isodir = reinterpret_cast<const uint8_t *>(bp->b_data) + off;
    int reclen = isodir[ISO_DR_LENGTH];
    if (off + reclen > imp->logical_block_size) {
      cd9660_brelse(bp, false);
      printf("fhtovp: directory crosses block boundary %d[off=%d/len=%d]\n", off + reclen, off,
             reclen);
      return ESTALE;
    }
  }
  ip->i_mnt = imp;
  ip->i_number = ino;
  if (relocated) {
    // The attributes are those of the directory's own "." record.
    ip->iso_start = ino >> imp->im_bshift;
    // bp is about to be reused for the "." block, so the first buffer goes now. At this point the
    // node knows only its volume, number and start block; cd9660_loadnode sets the start again
    // from the "." record.
    cd9660_brelse(bp, false);
    const uint8_t *dot;
    if (int error = cd9660_blkatoff(ip, 0, &dot, &bp); error != 0) return error;
    isodir = dot;
  }
  cd9660_loadnode(ip, isodir);
  cd9660_brelse(bp, false);
  return 0;
}

// ---- nodes as vnodes -----------------------------------------------------------

MALLOC_DEFINE(M_ISOFSNODE, "ISOFS node", "ISOFS vnode private part");

void cd9660_create_vobject(struct vnode *vp, cd9660_node *ip) {
  (void)vnode_create_vobject_off(vp, ip->i_size, curthread);
}

int cd9660_vget_internal(struct mount *mp, uint32_t ino, int flags, struct vnode **vpp,
                         bool relocated, const uint8_t *isodir) {
  struct thread *td = curthread;
  int error = vfs_hash_get(mp, ino, flags, td, vpp, nullptr, nullptr);
  if (error != 0 || *vpp != nullptr) return error;

  auto *imp = static_cast<cd9660_volume *>(mp->mnt_data);
  struct vnode *vp;
  if ((error = getnewvnode("isofs", mp, &cd9660_vnodeops, &vp)) != 0) {
    *vpp = nullptr;
    return error;
  }
  auto *ip = static_cast<cd9660_node *>(malloc(sizeof(cd9660_node), M_ISOFSNODE, M_WAITOK | M_ZERO));
  vp->v_data = ip;
  ip->i_vnode = vp;
  ip->i_number = ino;

  struct vnode *other;
  // The allocations above may sleep, and another thread may have hashed the same number meanwhile.
  // In that case other is its vnode, and the caller gets that one.
  error = vfs_hash_insert(vp, ino, flags, td, &other, nullptr, nullptr);
  if (error != 0 || other != nullptr) {
    *vpp = other;
    return error;
  }
  ip->i_mnt = imp;
  // Taken only after the insert has succeeded, so a vnode that lost the race holds no reference on
  // the device.
  vref(imp->im_devvp);  // dropped at reclaim
  if ((error = cd9660_readnode(imp, ino, relocated, isodir, ip)) != 0) {
    vput(vp);
    *vpp = nullptr;
    return error;
  }
  vp->v_type = IFTOVT(ip->inode_mode);
  // Only a Rock Ridge mode can say fifo; the defaults know directories and regular files.
  if (vp->v_type == VFIFO) vp->v_op = &cd9660_fifoops;
  // The root is recognised by its extent, so this has to follow cd9660_readnode, which loads it.
  if (ip->iso_extent == imp->root_extent) vp->v_vflag |= VV_ROOT;
  *vpp = vp;
  return 0;
}
