// Extended attributes of UFS2 files: the area of up to two blocks named by
// the inode's extended-attribute pointers, read and written as a byte
// stream through buffers -1 and -2, and the named records kept in it.
// Every change works on a copy of the whole area and writes it back in
// one piece; an open transaction keeps the copy across several changes.

#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/extattr.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vmmeter.h"
#include "sys/vnode.h"
#include "ufs/ffs/ffs_softdep.h"
#include "ufs/ufs/inode.h"

namespace {

// A record opens with its total length in four bytes, then one byte each for the namespace, the
// padding behind the value and the length of the name. The name starts at byte 7 and has no
// terminating zero.
constexpr int kRecordHeader = 7;

int area_limit(const struct fs *fs) { return 2 * fs->fs_blksize; }

// The padding that brings n up to a multiple of 8.
int pad8(int n) { return (8 - n % 8) % 8; }

// Copying the bytes keeps the load valid at any alignment. The length is in host byte order, just
// as ffs_setextattr stores it.
uint32_t load_u32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

// The length of the record that holds a name of namelen bytes and a value
// of valuelen bytes.
int record_length(int namelen, int valuelen) {
  // Header and name are padded together so that the value starts on a multiple of 8, and the value
  // is padded so that the next record does too. A 5-byte name with a 10-byte value gives 12 + 4 +
  // 10 + 6 = 32.
  int head = kRecordHeader + namelen;
  return head + pad8(head) + valuelen + pad8(valuelen);
}

// The on-disk area size, or -1 when it lies outside what an area can be.
int area_size(const struct inode *ip) {
  // The size comes from the disk, so it is checked before anyone sizes a buffer or picks a block
  // by it; callers turn the -1 into EIO.
  int32_t size = ip->i_din.din2->di_extsize;
  if (size < 0 || size > area_limit(ip->i_fs)) return -1;
  return size;
}

// The next record of an area scan, or null at the end: a record shorter
// than its header or running past the area ends the scan.
const uint8_t *next_record(const uint8_t *area, int len, int off, uint32_t *reclen) {
  // The fixed header must fit before its bytes are read. An empty area, with len 0, ends the scan
  // here.
  if (off + kRecordHeader > len) return nullptr;
  uint32_t rl = load_u32(area + off);
  // The lower bound also keeps a scan moving: a length of 0 would make the callers' loops stay on
  // the same record for good.
  if (rl < 8 || rl > uint32_t(len - off)) return nullptr;
  int n = area[off + 6];
  int head = kRecordHeader + n;
  // The name, its padding and the value's padding must fit in the record. This keeps the value
  // length that ffs_findextattr computes by subtraction from going below zero.
  if (uint32_t(head + pad8(head)) + area[off + 5] > rl) return nullptr;
  *reclen = rl;
  return area + off;
}

bool is_char_device(struct vnode *vp) { return vp->v_type == VCHR; }

// Records a failed change in the open transaction that has no error yet.
void note_error(struct inode *ip, int error) {
  // The first error is kept, and ffs_close_ea then refuses to commit. With no transaction open
  // there is nothing to mark, and the caller's own return value is enough.
  if (ip->i_ea_area != nullptr && ip->i_ea_error == 0) ip->i_ea_error = error;
}

}  // namespace

int ffs_extread(struct vnode *vp, struct uio *uio, int ioflag) {
  struct inode *ip = VTOI(vp);
  struct fs *fs = ip->i_fs;
  if (uio->remaining == 0) return 0;
  if (uio->offset < 0) return EINVAL;
  int extsize = area_size(ip);
  if (extsize < 0) return EIO;
  int64_t orig_resid = uio->remaining;
  int error = 0;
  struct buf *bp = nullptr;
  // A buffer that still carries dependencies is kept cached whatever the flags ask; B_RELBUF is
  // set only when the dependency list is empty.
  auto release = [&](struct buf *b) {
    if ((ioflag & (IOF_VMIO | IOF_DIRECT)) && b->b_dep.lh_first == nullptr) {
      b->b_flags |= B_RELBUF;
      brelse(b);
    } else {
      bqrelse(b);
    }
  };
  while (uio->remaining > 0) {
    int64_t bytesinfile = extsize - uio->offset;
    // Reading at or past the end is not an error: the loop stops and uio->remaining tells the
    // caller how much was not filled.
    if (bytesinfile <= 0) break;
    int64_t lbn = lblkno(fs, uio->offset);
    int64_t nextlbn = lbn + 1;
    int size = ffs_blksize(fs, uint64_t(extsize), lbn);
    int blkoffset = int(blkoff(fs, uio->offset));
    int64_t xfersize = fs->fs_blksize - blkoffset;
    // One pass copies up to the nearest of three ends: the block, the request or the area.
    if (uio->remaining < xfersize) xfersize = uio->remaining;
    if (bytesinfile < xfersize) xfersize = bytesinfile;
    // Area block 0 is buffer -1 and block 1 is buffer -2, hence -1 - lbn. The block after this one
    // is read ahead only if the area reaches into it.
    if (lblktosize(fs, nextlbn) >= extsize) {
      error = bread(vp, -1 - lbn, size, nullptr, &bp);
    } else {
      int64_t ahead = -1 - nextlbn;
      int nextsize = ffs_blksize(fs, uint64_t(extsize), nextlbn);
      error = breadn(vp, -1 - lbn, size, &ahead, &nextsize, 1, nullptr, &bp);
    }
    if (error != 0) {
      // A failed read still hands back a buffer. It is released here and bp cleared, so that the
      // release after the loop does not touch it again.
      brelse(bp);
      bp = nullptr;
      break;
    }
    if (ioflag & IOF_DIRECT) bp->b_flags |= B_DIRECT;
    size -= bp->b_resid;
    if (size < xfersize) {
      // This exit and the one on a failed copy leave bp set; the release after the loop takes care
      // of it.
      if (size == 0) break;
      xfersize = size;
    }
    error = uiomove(bp->b_data + blkoffset, int(xfersize), uio);
    if (error != 0) break;
    release(bp);
    bp = nullptr;
  }
  if (bp != nullptr) release(bp);
  // A read that failed after moving some bytes still counts as an access.
  if ((error == 0 || uio->remaining != orig_resid) && (vp->v_mount->mnt_flag & MF_NO_ATIME) == 0)
    ip->i_flag |= IN_ACCESS;
  return error;
}

int ffs_extwrite(struct vnode *vp, struct uio *uio, int ioflag, struct ucred *cred) {
  struct inode *ip = VTOI(vp);
  struct fs *fs = ip->i_fs;
  struct ufs2_dinode *dp = ip->i_din.din2;
  if (area_size(ip) < 0) return EIO;
  if (ioflag & IOF_APPEND) uio->offset = dp->di_extsize;
  // The whole request is checked before the first block is touched, so a write that would pass the
  // two-block limit changes nothing.
  if (uio->offset < 0 || uint64_t(uio->offset) + uint64_t(uint32_t(uio->remaining)) > uint64_t(area_limit(fs)))
    return EFBIG;
  int64_t resid = uio->remaining;
  int osize = dp->di_extsize;
  int flags = IO_EXT_UFS;
  if ((ioflag & IOF_SYNC) && (vp->v_mount->mnt_flag & MF_ASYNC) == 0) flags |= BA_SYNC;
  int error = 0;
  while (uio->remaining > 0) {
    int64_t lbn = lblkno(fs, uio->offset);
    int blkoffset = int(blkoff(fs, uio->offset));
    int64_t xfersize = fs->fs_blksize - blkoffset;
    if (uio->remaining < xfersize) xfersize = uio->remaining;
    // A partial write needs the rest of the block valid, which BA_CLRBUF asks for. The flag is
    // cleared again for a full block because flags lives on from one pass to the next.
    if (xfersize < fs->fs_blksize)
      flags |= BA_CLRBUF;
    else
      flags &= ~BA_CLRBUF;
    struct buf *bp;
    if ((error = UFS_BALLOC(vp, uio->offset, int(xfersize), cred, flags, &bp)) != 0) break;
    // A full-block write did not ask for a cleared buffer. If its contents are not valid they are
    // zeroed here, so that a copy failing midway leaves zeros and not stale memory in the block.
    if ((bp->b_flags & B_CACHE) == 0 && fs->fs_blksize == xfersize) vfs_bio_clrbuf(bp);
    if (ioflag & IOF_DIRECT) bp->b_flags |= B_DIRECT;
    // The size grows before the copy because ffs_blksize on the next line works from it; with the
    // old size it could give too short a block.
    if (uio->offset + xfersize > dp->di_extsize) dp->di_extsize = int32_t(uio->offset + xfersize);
    int64_t size = ffs_blksize(fs, uint64_t(dp->di_extsize), lbn) - bp->b_resid;
    if (size < xfersize) xfersize = size;
    error = uiomove(bp->b_data + blkoffset, int(xfersize), uio);
    if ((ioflag & (IOF_VMIO | IOF_DIRECT)) && bp->b_dep.lh_first == nullptr) bp->b_flags |= B_RELBUF;
    // The buffer is handed off in one of these branches even if the copy failed, as this is also
    // what releases it. The error is looked at only afterwards.
    if (ioflag & IOF_SYNC) {
      (void)bwrite(bp);
    } else if (cnt.v_free_count + cnt.v_cache_count < cnt.v_free_severe || buf_dirty_count_severe() ||
               xfersize + blkoffset == fs->fs_blksize || (ioflag & (IOF_ASYNC | IOF_DIRECT))) {
      bawrite(bp);
    } else {
      bdwrite(bp);
    }
    // A pass that moved nothing must end the loop, since uio->remaining would never fall.
    if (error != 0 || xfersize == 0) break;
    ip->i_flag |= IN_CHANGE | IN_UPDATE;
  }
  // A write by anyone but the superuser drops the set-id bits.
  if (resid > uio->remaining && cred != nullptr && suser_cred(cred, SUSER_ALLOWJAIL) != 0) {
    ip->i_mode &= uint16_t(~(ISUID | ISGID));
    dp->di_mode = ip->i_mode;
  }
  if (error != 0) {
    if (ioflag & IOF_UNIT) {
      (void)ffs_truncate(vp, osize, IO_EXT_UFS | (ioflag & IOF_SYNC), cred, uio->td);
      uio->offset -= resid - uio->remaining;
      uio->remaining = int32_t(resid);
    }
  } else if (resid > uio->remaining && (ioflag & IOF_SYNC)) {
    // The data went out synchronously, but the new size and pointers are still only in memory; the
    // inode has to follow for the write to last.
    error = ffs_update(vp, 1);
  }
  return error;
}

int ffs_findextattr(const uint8_t *area, int len, int attrnamespace, const char *name, const uint8_t **recp,
                    const uint8_t **valuep) {
  int nlen = int(strlen(name));
  uint32_t rl = 0;
  // The scan steps by the stored record length. Namespace and name length are compared before the
  // bytes, so a name that is a mere prefix of another does not match.
  for (int off = 0; const uint8_t *rec = next_record(area, len, off, &rl); off += int(rl)) {
    if (rec[4] != attrnamespace || rec[6] != nlen || memcmp(rec + kRecordHeader, name, size_t(nlen)) != 0)
      continue;
    int head = kRecordHeader + nlen;
    if (recp != nullptr) *recp = rec;
    if (valuep != nullptr) *valuep = rec + head + pad8(head);
    // The value length is not stored but is what remains of the record: 32 bytes with a 5-byte
    // name and 6 bytes of padding give 32 - 12 - 4 - 6 = 10. An empty value gives 0, so only a
    // negative result means not found.
    return int(rl) - head - pad8(head) - rec[5];
  }
  return -1;
}

int ffs_rdextattr(uint8_t **areap, struct vnode *vp, struct thread *td, int extra) {
  struct inode *ip = VTOI(vp);
  int size = area_size(ip);
  if (size < 0) return EIO;
  // The extra bytes lie behind the area and are not filled. On success the buffer belongs to the
  // caller, who frees it with M_TEMP; on failure *areap is left alone.
  auto *area = static_cast<uint8_t *>(malloc(size_t(size + extra), M_TEMP, M_WAITOK));
  struct iovec iov = {area, uint32_t(size)};
  struct uio uio = {&iov, 1, 0, size, SEG_SYS, DIR_READ, td};
  if (int error = ffs_extread(vp, &uio, IO_EXT_UFS); error != 0) {
    free(area, M_TEMP);
    return error;
  }
  *areap = area;
  return 0;
}

int ffs_open_ea(struct vnode *vp, struct ucred *, struct thread *td) {
  struct inode *ip = VTOI(vp);
  // A non-null i_ea_area is what marks a transaction as open, and an inode has room for one only.
  if (ip->i_ea_area != nullptr) return EBUSY;
  int size = area_size(ip);
  if (size < 0) return EIO;
  uint8_t *area;
  if (int error = ffs_rdextattr(&area, vp, td, 0); error != 0) return error;
  ip->i_ea_area = area;
  ip->i_ea_len = size;
  ip->i_ea_error = 0;
  return 0;
}

int ffs_close_ea(struct vnode *vp, int commit, struct ucred *cred, struct thread *td) {
  struct inode *ip = VTOI(vp);
  if (ip->i_ea_area == nullptr) return EINVAL;
  // An error noted by an earlier change blocks the commit and is returned, even when the caller
  // asked for no commit.
  int error = ip->i_ea_error;
  if (commit && error == 0) {
    if (cred == nullptr) cred = vp->v_mount->mnt_cred;
    // The area can only be released whole, so a shorter one is truncated to nothing and written
    // afresh. One of equal or greater length is written over the old. An empty area needs the
    // truncation alone.
    if (ip->i_ea_len < ip->i_din.din2->di_extsize) error = ffs_truncate(vp, 0, IO_EXT_UFS, cred, td);
    if (error == 0 && ip->i_ea_len > 0) {
      struct iovec iov = {ip->i_ea_area, uint32_t(ip->i_ea_len)};
      struct uio uio = {&iov, 1, 0, ip->i_ea_len, SEG_SYS, DIR_WRITE, td};
      error = ffs_extwrite(vp, &uio, IO_EXT_UFS | IOF_SYNC, cred);
    }
  }
  // The copy is freed and the transaction closed whatever came of the commit; a failed one cannot
  // be tried again from here.
  free(ip->i_ea_area, M_TEMP);
  ip->i_ea_area = nullptr;
  ip->i_ea_len = 0;
  ip->i_ea_error = 0;
  return error;
}

int ffs_openextattr(struct vop_openextattr_args *ap) {
  if (is_char_device(ap->a_vp)) return EOPNOTSUPP;
  return ffs_open_ea(ap->a_vp, ap->a_cred, ap->a_td);
}

namespace {

// Reads the area in for one call when no transaction holds it open;
// *standalone then says the call closes it again.
int area_for_call(struct vnode *vp, struct ucred *cred, struct thread *td, bool *standalone) {
  *standalone = VTOI(vp)->i_ea_area == nullptr;
  return *standalone ? ffs_open_ea(vp, cred, td) : 0;
}

}  // namespace

int ffs_closeextattr(struct vop_closeextattr_args *ap) {
  if (is_char_device(ap->a_vp)) return EOPNOTSUPP;
  return ffs_close_ea(ap->a_vp, ap->a_commit, ap->a_cred, ap->a_td);
}

int ffs_getextattr(struct vop_getextattr_args *ap) {
  struct vnode *vp = ap->a_vp;
  struct inode *ip = VTOI(vp);
  if (is_char_device(vp)) return EOPNOTSUPP;
  if (int error = extattr_check_cred(vp, ap->a_attrnamespace, ap->a_cred, ap->a_td, VREAD); error != 0)
    return error;
  bool standalone;
  if (int error = area_for_call(vp, ap->a_cred, ap->a_td, &standalone); error != 0) return error;
  const uint8_t *value;
  // value points into the transaction's area, so the area may be closed only after the copy out.
  int ealen = ffs_findextattr(ip->i_ea_area, ip->i_ea_len, ap->a_attrnamespace, ap->a_name, nullptr, &value);
  int error = 0;
  if (ealen < 0) {
    error = ENOATTR;
  } else if (ap->a_size != nullptr) {
    *ap->a_size = size_t(ealen);
  } else if (ap->a_uio != nullptr) {
    error = uiomove(const_cast<uint8_t *>(value), ealen, ap->a_uio);
  }
  // A read has nothing to write back, so the area it opened is closed without a commit.
  if (standalone) (void)ffs_close_ea(vp, 0, ap->a_cred, ap->a_td);
  return error;
}

namespace {

// Puts a changed copy in place of the transaction's area: a stand-alone
// change is written at once, else it waits for the commit.
int install_area(struct vnode *vp, uint8_t *area, int len, bool standalone, struct ucred *cred,
                 struct thread *td) {
  struct inode *ip = VTOI(vp);
  // The inode takes over the new copy here; the caller must not use or free it afterwards.
  free(ip->i_ea_area, M_TEMP);
  ip->i_ea_area = area;
  ip->i_ea_len = len;
  return standalone ? ffs_close_ea(vp, 1, cred, td) : 0;
}

// Gives up a change that could not be made.
int fail_change(struct vnode *vp, uint8_t *area, int error, bool standalone, struct ucred *cred, struct thread *td) {
  free(area, M_TEMP);
  if (standalone)
    (void)ffs_close_ea(vp, 0, cred, td);
  else
    note_error(VTOI(vp), error);
  // Inside a transaction the area itself is untouched, but the noted error makes the later commit
  // write nothing at all.
  return error;
}

}  // namespace

int ffs_setextattr(struct vop_setextattr_args *ap) {
  struct vnode *vp = ap->a_vp;
  struct inode *ip = VTOI(vp);
  struct fs *fs = ip->i_fs;
  if (is_char_device(vp)) return EOPNOTSUPP;
  if (ap->a_name[0] == '\0') return EINVAL;
  if (ap->a_uio == nullptr) return EOPNOTSUPP;
  if (int error = extattr_check_cred(vp, ap->a_attrnamespace, ap->a_cred, ap->a_td, VWRITE); error != 0) {
    // A refused change spoils an open transaction, so that a commit does not store only part of a
    // set of changes.
    note_error(ip, error);
    return error;
  }
  int nlen = int(strlen(ap->a_name));
  if (nlen > 255) return EINVAL;  // the record keeps the name's length in one byte
  bool standalone;
  if (int error = area_for_call(vp, ap->a_cred, ap->a_td, &standalone); error != 0) return error;
  int vlen = ap->a_uio->remaining;
  int newlen = record_length(nlen, vlen);
  int len = ip->i_ea_len;
  // Room for the old area plus the whole new record covers both cases below, replacing and
  // appending.
  auto *area = static_cast<uint8_t *>(malloc(size_t(len + newlen), M_TEMP, M_WAITOK));
  memcpy(area, ip->i_ea_area, size_t(len));
  const uint8_t *old;
  int off = len;
  // The search runs on the copy, so old gives an offset that is valid there. The old length is
  // read before the new header overwrites it.
  if (ffs_findextattr(area, len, ap->a_attrnamespace, ap->a_name, &old, nullptr) >= 0) {
    // Replaced in place: the records after it move to fit the new length.
    off = int(old - area);
    int oldlen = int(load_u32(old));
    // With len 96, a 32-byte record at offset 32 and a new length of 48, the 32 bytes at 64 move
    // to 80 and len becomes 112. The ranges may overlap, which memcpy would not allow.
    memmove(area + off + newlen, area + off + oldlen, size_t(len - off - oldlen));
    len += newlen - oldlen;
  } else {
    len += newlen;
  }
  // Only the final length counts, so in a nearly full area a value can still be replaced by one no
  // longer than itself.
  if (len > area_limit(fs)) return fail_change(vp, area, ENOSPC, standalone, ap->a_cred, ap->a_td);
  uint8_t *rec = area + off;
  uint32_t rl = uint32_t(newlen);
  memcpy(rec, &rl, sizeof rl);
  rec[4] = uint8_t(ap->a_attrnamespace);
  rec[5] = uint8_t(pad8(vlen));
  rec[6] = uint8_t(nlen);
  memcpy(rec + kRecordHeader, ap->a_name, size_t(nlen));
  int head = kRecordHeader + nlen;
  // The allocation is not zeroed, so both runs of padding are cleared; otherwise leftover kernel
  // memory would be written to disk.
  memset(rec + head, 0, size_t(pad8(head)));
  uint8_t *value = rec + head + pad8(head);
  if (int error = uiomove(value, vlen, ap->a_uio); error != 0)
    return fail_change(vp, area, error, standalone, ap->a_cred, ap->a_td);
  memset(value + vlen, 0, size_t(pad8(vlen)));
  return install_area(vp, area, len, standalone, ap->a_cred, ap->a_td);
}

int ffs_deleteextattr(struct vop_deleteextattr_args *ap) {
  struct vnode *vp = ap->a_vp;
  struct inode *ip = VTOI(vp);
  if (is_char_device(vp)) return EOPNOTSUPP;
  if (ap->a_name[0] == '\0') return EINVAL;
  if (int error = extattr_check_cred(vp, ap->a_attrnamespace, ap->a_cred, ap->a_td, VWRITE); error != 0) {
    note_error(ip, error);
    return error;
  }
  bool standalone;
  if (int error = area_for_call(vp, ap->a_cred, ap->a_td, &standalone); error != 0) return error;
  int len = ip->i_ea_len;
  // An empty area still gets one byte, which avoids a request for zero bytes.
  auto *area = static_cast<uint8_t *>(malloc(size_t(len > 0 ? len : 1), M_TEMP, M_WAITOK));
  memcpy(area, ip->i_ea_area, size_t(len));
  const uint8_t *old;
  // A missing name is reported but not noted in the transaction, whose other changes can still be
  // committed.
  if (ffs_findextattr(area, len, ap->a_attrnamespace, ap->a_name, &old, nullptr) < 0) {
    free(area, M_TEMP);
    if (standalone) (void)ffs_close_ea(vp, 0, ap->a_cred, ap->a_td);
    return ENOATTR;
  }
  int off = int(old - area);
  int oldlen = int(load_u32(old));
  memmove(area + off, area + off + oldlen, size_t(len - off - oldlen));
  // Removing the only record leaves len at 0; a commit then truncates the area and writes nothing.
  len -= oldlen;
  return install_area(vp, area, len, standalone, ap->a_cred, ap->a_td);
}

int ffs_listextattr(struct vop_listextattr_args *ap) {
  struct vnode *vp = ap->a_vp;
  struct inode *ip = VTOI(vp);
  if (is_char_device(vp)) return EOPNOTSUPP;
  if (int error = extattr_check_cred(vp, ap->a_attrnamespace, ap->a_cred, ap->a_td, VREAD); error != 0)
    return error;
  bool standalone;
  if (int error = area_for_call(vp, ap->a_cred, ap->a_td, &standalone); error != 0) return error;
  if (ap->a_size != nullptr) *ap->a_size = 0;
  int error = 0;
  uint32_t rl = 0;
  // When both a_size and a_uio are given, only the size is filled in.
  for (int off = 0; const uint8_t *rec = next_record(ip->i_ea_area, ip->i_ea_len, off, &rl); off += int(rl)) {
    if (rec[4] != ap->a_attrnamespace) continue;
    if (ap->a_size != nullptr) {
      *ap->a_size += size_t(rec[6]) + 1;
    } else if (ap->a_uio != nullptr) {
      // Each entry goes out as a length byte and then the name. The record holds them side by side
      // from byte 6, so one copy does both.
      if ((error = uiomove(const_cast<uint8_t *>(rec + 6), rec[6] + 1, ap->a_uio)) != 0) break;
    }
  }
  if (standalone) (void)ffs_close_ea(vp, 0, ap->a_cred, ap->a_td);
  return error;
}
