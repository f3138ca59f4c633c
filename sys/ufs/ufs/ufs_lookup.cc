// Directories: the lookup a path walk calls on a name-cache miss, with the
// room a new name would take, the checks of directory entries, and the
// insertion, removal and rewrite of entries at the place the lookup left.

#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "ufs/ffs/ffs_softdep.h"
#include "ufs/ufs/inode.h"
#include "vm/vm_extern.h"

namespace {

// Scans a directory's entries for one name and edits the entries at the place found. ufs_lookup
// walks the blocks through pass and leaves the position, the room and the neighbour distance in
// the directory's inode (i_diroffset, i_dircount, i_dirreclen, i_dirend). ufs_direnter,
// ufs_dirremove and ufs_dirrewrite act on those fields without searching again, so a lookup in the
// same directory between the two steps would send the change to the wrong entry. Records stay
// within one DIRBLKSIZ chunk, and free space is kept as slack in the record lengths. ufs_dirempty
// and ufs_checkpath read entries on their own for rmdir and rename.
int dirchk = 0;  // check every entry passed in full

// Such a volume keeps the name length in the type byte (see ufs_makedirentry), so entries there
// carry no file type and no whiteouts.
bool old_format(const struct inode *ip) { return ip->i_fs->fs_maxshortlink <= 0; }

// Rounds up to a whole chunk: with 512-byte chunks 0 stays 0, 1 gives 512 and 513 gives 1024.
int32_t round_chunk(int64_t off) { return int32_t((off + DIRBLKSIZ - 1) & ~int64_t(DIRBLKSIZ - 1)); }

}  // namespace

SYSCTL_INT(_debug, OID_AUTO, dircheck, CTLFLAG_RW, &dirchk, 0, "");

struct ufs_lookup_stats ufs_lookup_stats;

// Every block of a directory holds chunks: a hole is a damaged directory,
// and a search ends there instead of walking a size that a damaged inode
// may have made enormous.
int ufs_dir_block_present(struct inode *dp, int64_t off) {
  int64_t blkno;
  if (int error = ufs_bmaparray(dp->i_vnode, lblkno(dp->i_fs, off), &blkno, nullptr, nullptr, nullptr); error != 0)
    return error;
  // ufs_bmaparray reports a hole as sector -1 with a zero return, so a hole has to be told apart
  // from an error here.
  if (blkno != -1) return 0;
  ufs_dirbad(dp, off, "hole in directory");
  return EIO;
}


// Comes back only on a read-only mount; a writable one panics, before damage can spread to disk.
// Callers must therefore have a way to go on after the call.
void ufs_dirbad(struct inode *ip, int64_t offset, const char *how) {
  struct mount *mp = ip->i_vnode->v_mount;
  if ((mp->mnt_flag & MF_READ_ONLY) == 0)
    panic("ufs_dirbad: %s: bad dir ino %lu at offset %ld: %s", mp->mnt_stat.f_mntonname, u_long(ip->i_number),
          long(offset), how);
  printf("%s: bad dir ino %lu at offset %ld: %s\n", mp->mnt_stat.f_mntonname, u_long(ip->i_number), long(offset),
         how);
}

// Returns 1 for a bad entry and 0 for a good one. The offset is needed because a record's
// permitted length depends on where in its chunk it starts.
int ufs_dirbadentry(struct vnode *dp, const struct direct *ep, int entryoffsetinblock) {
  int namlen = direct_namlen(ep, old_format(VTOI(dp)));
  int room = DIRBLKSIZ - (entryoffsetinblock & (DIRBLKSIZ - 1));
  // A record is a multiple of 4 bytes, ends within its chunk and is long enough for its own name.
  // With 512-byte chunks, an entry at offset 500 may have at most 12 bytes.
  if ((ep->d_reclen & 3) != 0 || ep->d_reclen > room || ep->d_reclen < direct_minsize(namlen)) {
    printf("First bad\n");
    return 1;
  }
  // The name of an unused entry is left over from earlier use, so just its record length is
  // checked.
  if (ep->d_ino == 0) return 0;
  for (int i = 0; i < namlen; ++i)
    if (ep->d_name[i] == '\0') {
      printf("Second bad\n");
      return 1;
    }
  return ep->d_name[namlen] != '\0' ? 1 : 0;
}

namespace {

// Where the search stands.
struct search {
  struct inode *dp;
  // Owned by the search: the destructor releases it on an early return, and whoever releases it
  // sooner must set it to null.
  struct buf *bp = nullptr;
  char *base = nullptr;  // the block's first byte
  int64_t offset = 0;
  // The slot for a new name.
  enum { NONE, COMPACT, FOUND } slotstatus = FOUND;
  // slotoffset is -1 until some free space is seen in the chunk. slotfreespace adds up slack
  // spread over several entries, and slotsize is the length of the whole region that holds it.
  int32_t slotoffset = -1, slotsize = 0, slotfreespace = 0, slotneeded = 0;
  // prevoff is the start of the entry before the current one; enduseful is the end of the last
  // entry in use, from which the directory may be cut.
  int32_t prevoff = 0, enduseful = 0;

  ~search() {
    if (bp != nullptr) brelse(bp);
  }
  // The block holding `offset`, read when the offset starts one.
  int read_block() {
    if (bp != nullptr) brelse(bp);
    // Cleared before the steps that can fail, or the destructor would release the old buffer a
    // second time.
    bp = nullptr;
    if (int error = ufs_dir_block_present(dp, offset); error != 0) return error;
    if (int error = ffs_blkatoff(dp->i_vnode, offset, &base, &bp); error != 0) return error;
    // ffs_blkatoff points at the byte for offset, while entry() counts from the block's start. The
    // two differ when a search begins in the middle of a block.
    base -= blkoff(dp->i_fs, offset);
    return 0;
  }
  struct direct *entry() { return reinterpret_cast<struct direct *>(base + blkoff(dp->i_fs, offset)); }
};

// One pass from s.offset to endsearch; true when the name was found.
// Whiteouts found end the search as not found.
int pass(search &s, struct componentname *cnp, int64_t endsearch, bool *found, bool *whiteout) {
  struct inode *dp = s.dp;
  bool oldfmt = old_format(dp);
  while (s.offset < endsearch) {
    // The second test covers a search that starts inside a block, where no block boundary has been
    // crossed yet.
    if (blkoff(dp->i_fs, s.offset) == 0 || s.bp == nullptr) {
      if (int error = s.read_block(); error != 0) return error;
    }
    int inblock = int(blkoff(dp->i_fs, s.offset));
    // Entries cannot cross a chunk, so slack gathered in the last one is of no use in this one. A
    // slot already settled on is kept.
    if (s.slotstatus == search::NONE && (s.offset & (DIRBLKSIZ - 1)) == 0) {
      s.slotoffset = -1;
      s.slotfreespace = 0;
    }
    struct direct *ep = s.entry();
    int room = DIRBLKSIZ - (inblock & (DIRBLKSIZ - 1));
    // A zero length would keep the loop in place, and one beyond the chunk would lead into
    // unrelated bytes. As no length here can be believed, the scan resumes at the next chunk: with
    // 512-byte chunks, offset 600 skips 424 bytes to 1024.
    if (ep->d_reclen == 0 || ep->d_reclen > room || (dirchk && ufs_dirbadentry(dp->i_vnode, ep, inblock))) {
      ufs_dirbad(dp, s.offset, "mangled entry");
      s.offset += room;
      continue;
    }
    int namlen = direct_namlen(ep, oldfmt);
    if (s.slotstatus != search::FOUND) {
      int size = ep->d_reclen;
      // An entry in use gives up what its name does not need: a 40-byte record whose name needs 12
      // has 28 free. An unused one gives its whole record.
      if (ep->d_ino != 0) size -= direct_minsize(namlen);
      if (size > 0) {
        // One entry with enough room ends the slot search, even after a region to be compacted was
        // noted.
        if (size >= s.slotneeded) {
          s.slotstatus = search::FOUND;
          s.slotoffset = int32_t(s.offset);
          s.slotsize = ep->d_reclen;
        } else if (s.slotstatus == search::NONE) {
          s.slotfreespace += size;
          if (s.slotoffset == -1) s.slotoffset = int32_t(s.offset);
          // Several entries together have the room. If 24 bytes are needed and two entries have 12
          // and 16 free, the sum of 28 is enough, and the slot runs from the first of them to the
          // end of this one.
          if (s.slotfreespace >= s.slotneeded) {
            s.slotstatus = search::COMPACT;
            s.slotsize = int32_t(s.offset + ep->d_reclen - s.slotoffset);
          }
        }
      }
    }
    if (ep->d_ino != 0 && namlen == cnp->cn_namelen && ep->d_name[0] == cnp->cn_nameptr[0] &&
        memcmp(ep->d_name, cnp->cn_nameptr, size_t(namlen)) == 0) {
      if (!oldfmt && ep->d_type == DT_WHT_UFS) {
        // The whiteout's own record becomes the slot, so a new entry of the same name takes its
        // place.
        s.slotstatus = search::FOUND;
        s.slotoffset = int32_t(s.offset);
        s.slotsize = ep->d_reclen;
        dp->i_dirreclen = ep->d_reclen;
        // The search stops here: what follows is not known to be unused,
        // so the insertion must not cut the directory short.
        s.enduseful = int32_t(dp->i_size);
        cnp->cn_flags |= CN_IS_WHITEOUT;
        *whiteout = true;
        return 0;
      }
      // The offset stays on the entry and the block stays held; ufs_lookup works from both. The
      // record length is what ufs_dirremove later adds to the entry before.
      dp->i_dirino = ep->d_ino;
      dp->i_dirreclen = ep->d_reclen;
      *found = true;
      return 0;
    }
    // Moved on only when the entry did not match, so at a match it still names the preceding
    // entry.
    s.prevoff = int32_t(s.offset);
    s.offset += ep->d_reclen;
    if (ep->d_ino != 0) s.enduseful = int32_t(s.offset);
  }
  return 0;
}

}  // namespace

// Returns 0 with a vnode, ENOENT, or EJUSTRETURN when the name is missing but the caller may make
// it. Before the last two kinds of use, creation and removal, the inode fields describe where the
// change goes.
int ufs_lookup(struct vop_cachedlookup_args *ap) {
  struct vnode *vdp = ap->a_dvp;
  struct componentname *cnp = ap->a_cnp;
  struct thread *td = cnp->cn_thread;
  struct ucred *cred = cnp->cn_cred;
  struct inode *dp = VTOI(vdp);
  uint32_t flags = cnp->cn_flags;
  uint32_t nameiop = cnp->cn_nameiop;
  bool last = (flags & CN_IS_LAST) != 0;
  *ap->a_vpp = nullptr;

  search s;
  s.dp = dp;
  // Only an operation that may add the last component looks for room; for the others the slot
  // state stays FOUND and the slot code in pass is skipped.
  if ((nameiop == CREATE || nameiop == RENAME) && last) {
    s.slotstatus = search::NONE;
    s.slotneeded = direct_minsize(cnp->cn_namelen);
  }
  int64_t endsearch = round_chunk(int64_t(dp->i_size));
  int numdirpasses = 1;
  // A plain lookup resumes at the chunk of the last hit and wraps around. With size 2048 and a
  // cached offset of 1024, the first pass covers 1024 to 2048 and the second 0 to 1024.
  if (nameiop == LOOKUP && dp->i_dircache > 0 && dp->i_dircache < int64_t(dp->i_size)) {
    s.offset = dp->i_dircache;
    numdirpasses = 2;
    ufs_lookup_stats.mid_directory++;
  }
  int64_t start = s.offset;
  bool found = false, whiteout = false;
  for (int passno = 0; passno < numdirpasses && !found && !whiteout; ++passno) {
    int64_t end = passno == 0 ? endsearch : start;
    if (passno == 1) {
      s.offset = 0;
      if (s.bp != nullptr) brelse(s.bp);
      s.bp = nullptr;
    }
    if (int error = pass(s, cnp, end, &found, &whiteout); error != 0) return error;
    if (found && passno == 1) ufs_lookup_stats.second_pass++;
  }

  if (!found) {
    bool delete_whiteout = nameiop == DELETE && (flags & CN_DO_WHITEOUT) && (flags & CN_IS_WHITEOUT);
    // A directory without links is already removed, so it gets no new names and the answer falls
    // through to ENOENT.
    if ((nameiop == CREATE || nameiop == RENAME || delete_whiteout) && last && dp->i_nlink != 0) {
      if (int error = VOP_ACCESS(vdp, VWRITE, cred, td); error != 0) return error;
      if (s.slotstatus == search::NONE) {
        // No room anywhere: the name goes in a new chunk at the end, and a count of 0 is how
        // ufs_direnter knows to allocate it.
        dp->i_diroffset = round_chunk(int64_t(dp->i_size));
        dp->i_dircount = 0;
        s.enduseful = dp->i_diroffset;
      } else if (nameiop == DELETE) {
        dp->i_diroffset = s.slotoffset;
        dp->i_dircount = (dp->i_diroffset & (DIRBLKSIZ - 1)) == 0 ? 0 : dp->i_diroffset - s.prevoff;
      } else {
        dp->i_diroffset = s.slotoffset;
        dp->i_dircount = s.slotsize;
        // The slot may lie beyond the last entry in use; without this the truncation in
        // ufs_direnter could cut off the name just entered.
        if (s.enduseful < s.slotoffset + s.slotsize) s.enduseful = s.slotoffset + s.slotsize;
      }
      dp->i_dirend = round_chunk(s.enduseful);
      cnp->cn_flags |= CN_SAVE_NAME;
      return EJUSTRETURN;
    }
    // Remembers that the name is absent. Not for a creation, which is about to make it present.
    if ((flags & CN_MAKE_ENTRY) && nameiop != CREATE) cache_enter(vdp, nullptr, cnp);
    return ENOENT;
  }

  // Found.
  int namlen = cnp->cn_namelen;
  // The entry extends past the recorded size. When ufs_dirbad returns, the size is raised to take
  // in at least this entry.
  if (s.offset + direct_minsize(namlen) > int64_t(dp->i_size)) {
    ufs_dirbad(dp, s.offset, "i_size too small");
    dp->i_size = uint64_t(s.offset + direct_minsize(namlen));
    dp->i_flag |= IN_CHANGE | IN_UPDATE;
  }
  brelse(s.bp);
  s.bp = nullptr;
  if (nameiop == LOOKUP && last) dp->i_dircache = int32_t(s.offset & ~int64_t(DIRBLKSIZ - 1));
  dp->i_diroffset = int32_t(s.offset);
  // Copied because the ".." case below gives up the directory's lock, and another lookup could
  // then change i_dirino.
  uint32_t ino = dp->i_dirino;
  struct vnode *tdp;
  int error;

  if (nameiop == DELETE && last) {
    if ((error = VOP_ACCESS(vdp, VWRITE, cred, td)) != 0) return error;
    // The distance back to the preceding entry, or 0 for the first in a chunk, which has none to
    // merge into. An entry at 1060 after one at 1036 gives 24.
    dp->i_dircount = (dp->i_diroffset & (DIRBLKSIZ - 1)) == 0 ? 0 : dp->i_diroffset - s.prevoff;
    // The name is the directory itself, already locked, so it takes a further reference instead of
    // a second lock.
    if (dp->i_number == ino) {
      vref(vdp);
      *ap->a_vpp = vdp;
      return 0;
    }
    if ((error = ffs_vget(vdp->v_mount, ino, LK_EXCLUSIVE, &tdp)) != 0) return error;
    // In a sticky directory the caller needs administrative rights over the directory or over the
    // file; either is enough.
    if ((dp->i_mode & ISVTX) && VOP_ACCESS(vdp, VADMIN, cred, td) != 0 && VOP_ACCESS(tdp, VADMIN, cred, td) != 0) {
      vput(tdp);
      return EPERM;
    }
    *ap->a_vpp = tdp;
    return 0;
  }
  if (nameiop == RENAME && last) {
    if ((error = VOP_ACCESS(vdp, VWRITE, cred, td)) != 0) return error;
    if (dp->i_number == ino) return EISDIR;
    if ((error = ffs_vget(vdp->v_mount, ino, LK_EXCLUSIVE, &tdp)) != 0) return error;
    *ap->a_vpp = tdp;
    cnp->cn_flags |= CN_SAVE_NAME;
    return 0;
  }
  // Locks are taken from parent to child. Waiting for the parent with the child locked could
  // deadlock with a walk coming down, so the child is unlocked first and locked again after, also
  // when the fetch failed.
  if (flags & CN_IS_DOTDOT) {
    (void)VOP_UNLOCK(vdp, 0, td);
    error = ffs_vget(vdp->v_mount, ino, LK_EXCLUSIVE, &tdp);
    (void)vn_lock(vdp, LK_EXCLUSIVE | LK_RETRY, td);
    if (error != 0) return error;
  } else if (dp->i_number == ino) {
    vref(vdp);
    tdp = vdp;
  } else if ((error = ffs_vget(vdp->v_mount, ino, LK_EXCLUSIVE, &tdp)) != 0) {
    return error;
  }
  *ap->a_vpp = tdp;
  if (flags & CN_MAKE_ENTRY) cache_enter(vdp, tdp, cnp);
  return 0;
}

namespace {

// The fixed part of an entry with a name of up to 3 bytes: what the empty
// test and the ancestry walk read of each entry.
constexpr int kMinDirSize = 12;

int read_dir_bytes(struct inode *ip, void *buf, int len, int64_t off, struct ucred *cred, int *resid) {
  return vn_rdwr(DIR_READ, ip->i_vnode, buf, len, off, SEG_SYS, IOF_NODELOCKED, cred, nullptr,
                 resid, nullptr);
}

// The fixed part of n entries from off, each read into an entry of its own
// (zeroed past what was read): the read's error; *whole says whether all
// of it was there.
int read_entry_heads(struct inode *ip, struct direct *dps, int n, int64_t off, struct ucred *cred, bool *whole) {
  char buf[2 * kMinDirSize];
  KASSERT(n * kMinDirSize <= int(sizeof(buf)), ("read_entry_heads: %d entries", n));
  int resid = 0;
  *whole = false;
  int error = read_dir_bytes(ip, buf, n * kMinDirSize, off, cred, &resid);
  if (error != 0) return error;
  *whole = resid == 0;
  // Heads are taken 12 bytes apart, so the second is a real entry only where the first record is
  // 12 bytes long, as "." is.
  for (int i = 0; i < n; i++) {
    memset(&dps[i], 0, sizeof(dps[i]));
    memcpy(&dps[i], buf + i * kMinDirSize, kMinDirSize);
  }
  return 0;
}

}  // namespace

// Returns 1 when empty. A failed or short read or a zero record length gives 0, so a directory
// that cannot be checked is not removed.
int ufs_dirempty(struct inode *ip, uint32_t parentino, struct ucred *cred) {
  bool oldfmt = old_format(ip);
  for (int64_t off = 0; off < int64_t(ip->i_size);) {
    struct direct entry;
    const struct direct *dp = &entry;
    bool whole;
    if (read_entry_heads(ip, &entry, 1, off, cred, &whole) != 0 || !whole || dp->d_reclen == 0) return 0;
    off += dp->d_reclen;
    if (dp->d_ino == 0 || dp->d_ino == UFS_WINO) continue;
    int namlen = direct_namlen(dp, oldfmt);
    // What may remain is "." naming this directory and ".." naming the given parent; either one
    // with another inode number counts as content.
    if (namlen > 2 || dp->d_name[0] != '.') return 0;
    if (namlen == 1 && dp->d_ino == ip->i_number) continue;
    if (namlen == 2 && dp->d_name[1] == '.' && dp->d_ino == parentino) continue;
    return 0;
  }
  return 1;
}

// Refuses to move a directory below itself by following ".." up from the target. Moving a into
// a/b/c reads b from c, then a from b, and gives EINVAL; reaching the root first gives 0.
int ufs_checkpath(struct inode *source, struct inode *target, struct ucred *cred) {
  if (target->i_number == source->i_number) return EEXIST;
  if (target->i_number == UFS_ROOTINO) return 0;
  struct vnode *vp = target->i_vnode;
  struct mount *mp = vp->v_mount;
  bool oldfmt = old_format(target);
  int error = 0;
  // The walk holds its own reference to each directory it passes.
  vref(vp);
  for (;;) {
    if (vp->v_type != VDIR) {
      error = ENOTDIR;
      break;
    }
    struct direct heads[2];
    const struct direct *dotdot = &heads[1];
    bool whole;
    if ((error = read_entry_heads(VTOI(vp), heads, 2, 0, cred, &whole)) != 0) break;
    if (!whole || direct_namlen(dotdot, oldfmt) != 2 || dotdot->d_name[0] != '.' || dotdot->d_name[1] != '.') {
      error = ENOTDIR;
      break;
    }
    if (dotdot->d_ino == source->i_number) {
      error = EINVAL;
      break;
    }
    if (dotdot->d_ino == UFS_ROOTINO) break;
    uint32_t parent = dotdot->d_ino;
    // The target was locked by the caller and must stay so, hence only the walk's reference is
    // dropped. The directories above it were locked by ffs_vget and are unlocked too.
    if (vp == target->i_vnode)
      vrele(vp);
    else
      vput(vp);
    vp = nullptr;
    if ((error = ffs_vget(mp, parent, LK_EXCLUSIVE, &vp)) != 0) {
      vp = nullptr;
      break;
    }
  }
  if (error == ENOTDIR) printf("checkpath: .. not a directory\n");
  if (vp != nullptr) {
    if (vp == target->i_vnode)
      vrele(vp);
    else
      vput(vp);
  }
  return error;
}

// ---- changing directories ------------------------------------------------------

void ufs_makedirentry(struct inode *ip, struct componentname *cnp, struct direct *newdirp) {
  // d_reclen is left unset: it depends on the room found, and ufs_direnter fills it in.
  newdirp->d_ino = ip->i_number;
  memcpy(newdirp->d_name, cnp->cn_nameptr, size_t(cnp->cn_namelen));
  newdirp->d_name[cnp->cn_namelen] = '\0';
  if (old_format(ip)) {
    newdirp->d_type = uint8_t(cnp->cn_namelen);
    newdirp->d_namlen = 0;
  } else {
    // The top four mode bits are the entry type: a directory's octal 040755 shifted by 12 gives 4.
    newdirp->d_type = uint8_t(ip->i_mode >> 12);
    newdirp->d_namlen = uint8_t(cnp->cn_namelen);
  }
}

namespace {

bool async_mount(struct vnode *vp) { return (vp->v_mount->mnt_flag & MF_ASYNC) != 0; }

}  // namespace

// With i_dircount 0 it adds a chunk at i_diroffset; otherwise it packs the region of i_dircount
// bytes there and puts the entry in the space gained. A non-null tvp is unlocked around the sync
// or truncation and locked again before the return.
int ufs_direnter(struct vnode *dvp, struct vnode *tvp, struct direct *dirp, struct componentname *cnp,
                 struct buf *newdirbp) {
  struct thread *td = curthread;
  struct inode *dp = VTOI(dvp);
  bool oldfmt = old_format(dp);
  int newentrysize = direct_minsize(direct_namlen(dirp, oldfmt));
  bool softdep = softdep_in_use(dp);
  if (dp->i_dircount == 0) {
    // A new chunk at the end.
    if (dp->i_diroffset & (DIRBLKSIZ - 1)) panic("ufs_direnter: newblk");
    int flags = BA_CLRBUF | (async_mount(dvp) || softdep ? 0 : BA_SYNC);
    struct buf *bp;
    int error = UFS_BALLOC(dvp, dp->i_diroffset, DIRBLKSIZ, cnp->cn_cred, flags, &bp);
    if (error != 0) {
      if (softdep && newdirbp != nullptr) (void)bwrite(newdirbp);
      return error;
    }
    ufs_set_size(dp, uint64_t(dp->i_diroffset) + DIRBLKSIZ);
    dp->i_flag |= IN_CHANGE | IN_UPDATE;
    vnode_pager_setsize(dvp, dp->i_size);
    // The only entry of a chunk owns all of it, so that scans step from it straight to the next
    // chunk.
    dirp->d_reclen = DIRBLKSIZ;
    int64_t blkoffset = blkoff(dp->i_fs, dp->i_diroffset);
    memcpy(bp->b_data + blkoffset, dirp, size_t(newentrysize));
    if (softdep) {
      // The rest of the buffer is empty chunks, as it reaches the disk.
      for (int64_t off = blkoffset + DIRBLKSIZ; off < bp->b_bcount; off += DIRBLKSIZ)
        reinterpret_cast<struct direct *>(bp->b_data + off)->d_reclen = DIRBLKSIZ;
      if (softdep_setup_directory_add(bp, dp, dp->i_diroffset, dirp->d_ino, newdirbp, 1) == 0) {
        bdwrite(bp);
        return ffs_update(dvp, 0);
      }
      // A block past the direct ones: written, and the directory with it.
      error = bwrite(bp);
      if (tvp != nullptr) (void)VOP_UNLOCK(tvp, 0, td);
      int serror = VOP_FSYNC(dvp, MNT_WAIT, td);
      if (tvp != nullptr) (void)vn_lock(tvp, LK_EXCLUSIVE | LK_RETRY, td);
      return error != 0 ? error : serror;
    }
    if (async_mount(dvp)) {
      bdwrite(bp);
      return ffs_update(dvp, 0);
    }
    error = bwrite(bp);
    // The inode is written even if the block write failed; the block's error is the one reported
    // first.
    int uerror = ffs_update(dvp, 1);
    return error != 0 ? error : uerror;
  }

  // Room made inside a chunk.
  if (uint64_t(dp->i_diroffset) + uint64_t(dp->i_dircount) > dp->i_size)
    ufs_set_size(dp, uint64_t(dp->i_diroffset) + uint64_t(dp->i_dircount));
  char *dirbuf;
  struct buf *bp;
  int error = ffs_blkatoff(dvp, dp->i_diroffset, &dirbuf, &bp);
  if (error != 0) return error;
  // The entries of the region move down to follow each other; the slack
  // of each adds to the free space at the end.
  auto *ep = reinterpret_cast<struct direct *>(dirbuf);
  int dsize = ep->d_ino != 0 ? direct_minsize(direct_namlen(ep, oldfmt)) : 0;
  int spacefree = ep->d_reclen - dsize;
  // Take two entries in use, records of 24 and 28 bytes needing 12 and 16. The second moves to
  // offset 12, the free space adds up to 12 + 12 = 24, and the new entry goes at 28 and ends at
  // 52, where the region did.
  for (int loc = ep->d_reclen; loc < dp->i_dircount;) {
    auto *nep = reinterpret_cast<struct direct *>(dirbuf + loc);
    ep->d_reclen = uint16_t(dsize);
    ep = reinterpret_cast<struct direct *>(reinterpret_cast<char *>(ep) + dsize);
    loc += nep->d_reclen;  // read before the move may overwrite it
    if (nep->d_ino == 0) {
      spacefree += nep->d_reclen;
      dsize = 0;
      continue;
    }
    dsize = direct_minsize(direct_namlen(nep, oldfmt));
    spacefree += nep->d_reclen - dsize;
    // Pending soft updates know the entry by its position, so the move goes through them instead
    // of a plain copy.
    if (softdep)
      softdep_change_directoryentry_offset(dp, dirbuf, reinterpret_cast<char *>(nep), reinterpret_cast<char *>(ep),
                                           dsize);
    else
      memmove(ep, nep, size_t(dsize));
  }
  int namlen = direct_namlen(dirp, oldfmt);
  // An unused last entry, or a whiteout of the same name, is overwritten and its own bytes count
  // as room. Otherwise that entry is cut to its needed size and the new one follows it.
  if (ep->d_ino == 0 || (ep->d_ino == UFS_WINO && direct_namlen(ep, oldfmt) == namlen &&
                         memcmp(ep->d_name, dirp->d_name, size_t(namlen)) == 0)) {
    if (spacefree + dsize < newentrysize) panic("ufs_direnter: compact1");
    dirp->d_reclen = uint16_t(spacefree + dsize);
  } else {
    if (spacefree < newentrysize) panic("ufs_direnter: compact2");
    dirp->d_reclen = uint16_t(spacefree);
    ep->d_reclen = uint16_t(dsize);
    ep = reinterpret_cast<struct direct *>(reinterpret_cast<char *>(ep) + dsize);
  }
  memcpy(ep, dirp, size_t(newentrysize));
  if (softdep) {
    (void)softdep_setup_directory_add(bp, dp, dp->i_diroffset + (reinterpret_cast<char *>(ep) - dirbuf), dirp->d_ino,
                                      newdirbp, 0);
    bdwrite(bp);
    error = 0;
  } else if (async_mount(dvp)) {
    bdwrite(bp);
    error = 0;
  } else {
    error = bwrite(bp);
  }
  dp->i_flag |= IN_CHANGE | IN_UPDATE;
  // The directory ends where its last entry in use does.
  if (error == 0 && dp->i_dirend != 0 && uint64_t(dp->i_dirend) < dp->i_size) {
    if (tvp != nullptr) (void)VOP_UNLOCK(tvp, 0, td);
    error = ffs_truncate(dvp, dp->i_dirend, IO_NORMAL_UFS | IO_SYNC_UFS, cnp->cn_cred, td);
    if (tvp != nullptr) (void)vn_lock(tvp, LK_EXCLUSIVE | LK_RETRY, td);
  }
  return error;
}

namespace {

// A snapshot whose last name went stops being one of the volume's.
void drop_snapshot(struct inode *ip) {
  // Tests the effective count, which drops at once, while under soft updates the stored count is
  // still waiting. A whiteout's removal has no inode, hence the null test.
  if (ip != nullptr && (ip->i_flags & FF_SYS_SNAPSHOT) && ip->i_effnlink == 0) ffs_snapgone(ip);
}

}  // namespace

int ufs_dirremove(struct vnode *dvp, struct inode *ip, int flags, int isrmdir) {
  struct inode *dp = VTOI(dvp);
  char *p;
  struct buf *bp;
  int error;
  bool whiteout = (flags & CN_DO_WHITEOUT) != 0;
  if (whiteout) {
    // The entry stays, as a whiteout.
    if ((error = ffs_blkatoff(dvp, dp->i_diroffset, &p, &bp)) != 0) return error;
    auto *ep = reinterpret_cast<struct direct *>(p);
    ep->d_ino = UFS_WINO;
    ep->d_type = DT_WHT_UFS;
  } else {
    // Going back by i_dircount lands on the preceding entry, or on the entry itself when it is the
    // first. If a 24-byte record precedes a 20-byte one, it grows to 44 and scans step over the
    // removed name.
    if ((error = ffs_blkatoff(dvp, dp->i_diroffset - dp->i_dircount, &p, &bp)) != 0) return error;
    auto *ep = reinterpret_cast<struct direct *>(p);
    // The first entry of a chunk is marked unused; any other gives its room
    // to the one before it.
    if (dp->i_dircount == 0)
      ep->d_ino = 0;
    else
      ep->d_reclen = uint16_t(ep->d_reclen + dp->i_dirreclen);
  }
  if (softdep_in_use(dp)) {
    // The stored count drops once the block without the name is on disk.
    if (ip != nullptr) {
      ip->i_effnlink--;
      softdep_change_linkcnt(ip);
      softdep_setup_remove(bp, dp, ip, isrmdir);
    }
    // When soft updates are behind, the block is written at once instead of adding to the delayed
    // writes.
    if (softdep_slowdown(dvp)) {
      error = bwrite(bp);
    } else {
      bdwrite(bp);
      error = 0;
    }
    dp->i_flag |= IN_CHANGE | IN_UPDATE;
    drop_snapshot(ip);
    return error;
  }
  if (ip != nullptr) {
    ip->i_effnlink--;
    ip->i_nlink--;
    ip->i_flag |= IN_CHANGE;
  }
  // Only a merge into the preceding entry on an asynchronous mount is delayed; whiteouts and
  // cleared first entries are written at once.
  if (!whiteout && async_mount(dvp) && dp->i_dircount != 0) {
    bdwrite(bp);
    error = 0;
  } else {
    error = bwrite(bp);
  }
  dp->i_flag |= IN_CHANGE | IN_UPDATE;
  drop_snapshot(ip);
  return error;
}

// Points an existing entry at another inode, keeping its name and record length. oip is the inode
// that loses the name; in a rename this can also be the old parent, through the moved directory's
// "..".
int ufs_dirrewrite(struct inode *dp, struct inode *oip, uint32_t newinum, int newtype, int isrmdir) {
  struct vnode *vdp = dp->i_vnode;
  char *p;
  struct buf *bp;
  if (int error = ffs_blkatoff(vdp, dp->i_diroffset, &p, &bp); error != 0) return error;
  auto *ep = reinterpret_cast<struct direct *>(p);
  ep->d_ino = newinum;
  // In the old format this byte is the name length and must stay as it is.
  if (!old_format(dp)) ep->d_type = uint8_t(newtype);
  oip->i_effnlink--;
  int error = 0;
  if (softdep_in_use(dp)) {
    // i_nlink is left alone on this path; soft updates lower it later, and only the effective
    // count has changed.
    softdep_change_linkcnt(oip);
    softdep_setup_directory_change(bp, dp, oip, newinum, isrmdir);
    bdwrite(bp);
    dp->i_flag |= IN_CHANGE | IN_UPDATE;
    drop_snapshot(oip);
    return 0;
  }
  oip->i_nlink--;
  oip->i_flag |= IN_CHANGE;
  if (async_mount(vdp))
    bdwrite(bp);
  else
    error = bwrite(bp);
  dp->i_flag |= IN_CHANGE | IN_UPDATE;
  drop_snapshot(oip);
  return error;
}
