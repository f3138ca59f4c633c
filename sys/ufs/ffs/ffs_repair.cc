// Repairs of a mounted volume on behalf of a checker running beside it: a
// write to one of the write-only vfs.ffs nodes below carries a command
// naming an open file of the volume, and the kernel makes the change the
// node stands for (an inode's counts, freed blocks and inodes, superblock
// flags and totals).

#include "sys/errno.h"
#include "sys/file.h"
#include "sys/libkern.h"
#include "sys/mount.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/vfs_syscalls.h"
#include "sys/vnode.h"
#include "ufs/ffs/ffs_softdep.h"
#include "ufs/ffs/fs.h"
#include "ufs/ufs/inode.h"

namespace {

// Compared for an exact match before the handle is looked up; a record with another version gets
// ERPCMISMATCH and changes nothing.
constexpr int32_t kCommandVersion = 0x19790518;

// The record each write carries.
struct fsck_cmd {
  int32_t version;
  int32_t handle;  // a descriptor of any open file on the volume
  // Its meaning depends on the node: an inode number, the first fragment of a run, flag bits, or a
  // signed change to one of the totals.
  int64_t value;
  // A signed change for the two inode counts, a run length for the freeing nodes, and for
  // kSetFlags only its sign matters.
  int64_t size;
  int64_t spare;
};
// Two 4-byte and three 8-byte fields, 8 + 24, leave no padding.
static_assert(sizeof(struct fsck_cmd) == 32);

// These must equal the numbers in the sysctl declarations at the end, because repair() switches on
// the node's oid_number.
enum : int {
  kAdjRefCnt = 1,
  kAdjBlkCnt,
  kFreeBlks,
  kFreeDirs,
  kFreeFiles,
  kSetFlags,
  kAdjNdir,
  kAdjNbfree,
  kAdjNifree,
  kAdjNffree,
  kAdjNumClusters,
};

// The product is taken in 64 bits. With 4 groups of 1000 inodes, 0 to 3999 pass.
bool inode_in_range(const struct fs *fs, int64_t ino) {
  return ino >= 0 && ino < int64_t(fs->fs_inospergroup) * fs->fs_ngroups;
}

// Adds cmd.size, which may be negative, to the link count or the block count of inode cmd.value.
// The inode stays exclusively locked from ffs_vget to vput.
int adjust_inode(struct mount *mp, const struct fsck_cmd &cmd, bool links) {
  struct fs *fs = VFSTOUFS(mp)->um_fs;
  if (!inode_in_range(fs, cmd.value)) return EINVAL;
  struct vnode *vp;
  if (int error = ffs_vget(mp, uint64_t(cmd.value), LK_EXCLUSIVE, &vp); error != 0) return error;
  struct inode *ip = VTOI(vp);
  if (links) {
    ip->i_nlink = int16_t(ip->i_nlink + cmd.size);
    // Both in-memory counts move by the same amount, which keeps any difference between them; the
    // dinode then gets the new i_nlink.
    ip->i_effnlink = int16_t(ip->i_effnlink + cmd.size);
    if (I_IS_UFS2(ip))
      ip->i_din.din2->di_nlink = ip->i_nlink;
    else
      ip->i_din.din1->di_nlink = ip->i_nlink;
    ip->i_flag |= IN_CHANGE;
    if (softdep_in_use(ip)) softdep_change_linkcnt(ip);
  } else {
    // A negative size works here by unsigned wraparound: adding uint64_t(-8) takes 8 away.
    if (I_IS_UFS2(ip))
      ip->i_din.din2->di_blocks += uint64_t(cmd.size);
    else
      ip->i_din.din1->di_blocks = int32_t(ip->i_din.din1->di_blocks + cmd.size);
    ip->i_flag |= IN_CHANGE;
  }
  vput(vp);
  return 0;
}

// The command is passed by value because the loop uses it up: value 10 with size 3 frees inodes
// 10, 11 and 12. Each number is checked just before its own free, so a run that leaves the range
// or hits an error keeps the frees already made. A size of zero or less frees nothing and returns
// 0.
int free_inodes(struct mount *mp, struct fsck_cmd cmd, int mode) {
  struct ufsmount *ump = VFSTOUFS(mp);
  struct fs *fs = ump->um_fs;
  int error = 0;
  for (; cmd.size > 0; cmd.size--, cmd.value++) {
    if (!inode_in_range(fs, cmd.value)) return EINVAL;
    if ((error = ffs_freefile(ump, fs, ump->um_devvp, uint32_t(cmd.value), mode)) != 0) break;
  }
  return error;
}

// Frees a run of fragments: the part of the first block from the start,
// then whole blocks.
int free_fragments(struct mount *mp, const struct fsck_cmd &cmd) {
  struct ufsmount *ump = VFSTOUFS(mp);
  struct fs *fs = ump->um_fs;
  if (cmd.value < 0 || cmd.size < 0 || cmd.value + cmd.size > fs->fs_nfrags) return EINVAL;
  int64_t blkno = cmd.value, count = cmd.size;
  // No piece crosses a block boundary. With 8 fragments per block, value 13 and size 20 free
  // 13-15, 16-23, 24-31 and then 32 alone.
  int64_t piece = fs->fs_fpb - fragnum(fs, blkno);
  while (count > 0) {
    if (piece > count) piece = count;
    // The command names no owning file, so the root inode's number is passed as the owner.
    ffs_blkfree(ump, fs, ump->um_devvp, blkno, long(piece) * fs->fs_fragsize, UFS_ROOTINO);
    blkno += piece;
    count -= piece;
    piece = fs->fs_fpb;
  }
  return 0;
}

// The inode and freeing cases return their helper's result directly; the superblock cases break
// out to the common end, which marks the superblock modified.
int repair(int node, struct mount *mp, const struct fsck_cmd &cmd) {
  struct fs *fs = VFSTOUFS(mp)->um_fs;
  struct csum_total &t = fs->fs_totals;
  switch (node) {
    case kAdjRefCnt:
      return adjust_inode(mp, cmd, true);
    case kAdjBlkCnt:
      return adjust_inode(mp, cmd, false);
    case kFreeDirs:
      return free_inodes(mp, cmd, IFDIR);
    case kFreeFiles:
      return free_inodes(mp, cmd, IFREG);
    case kFreeBlks:
      return free_fragments(mp, cmd);
    case kSetFlags:
      // Zero counts as clear. With flags 0x3 and value 0x6, a positive size gives 0x7, any other
      // gives 0x1.
      if (cmd.size > 0)
        fs->fs_flagword |= int32_t(cmd.value);
      else
        fs->fs_flagword &= ~int32_t(cmd.value);
      break;
    case kAdjNdir:
      t.sum_ndirs += cmd.value;
      break;
    case kAdjNbfree:
      t.sum_freeblks += cmd.value;
      break;
    case kAdjNifree:
      t.sum_freeinos += cmd.value;
      break;
    case kAdjNffree:
      t.sum_freefrags += cmd.value;
      break;
    case kAdjNumClusters:
      t.sum_freeclusters += cmd.value;
      break;
    default:
      return EINVAL;
  }
  // Marks the in-memory superblock as differing from the disk; ffs_sbupdate resets this when it
  // writes it.
  fs->fs_modified = 1;
  return 0;
}

}  // namespace

// Checks the record, turns its handle into a vnode and so into a mount, and runs the repair
// between vn_start_write and vn_finished_write.
int sysctl_ffs_fsck(SYSCTL_HANDLER_ARGS) {
  if (req->newptr == nullptr) return EINVAL;  // the nodes are only written
  if (req->newlen > sizeof(struct fsck_cmd)) return EBADRPC;
  struct fsck_cmd cmd = {};
  if (int error = SYSCTL_IN(req, &cmd, sizeof cmd); error != 0) return error;
  if (cmd.version != kCommandVersion) return ERPCMISMATCH;
  struct thread *td = req->td != nullptr ? req->td : curthread;
  struct file *fp;
  // On success this holds a reference on the file, so every later path has to reach the fdrop
  // below.
  if (int error = getvnode(td->td_proc->p_fd, cmd.handle, &fp); error != 0) return error;
  struct vnode *vp = fp->f_vp;
  struct mount *mp = nullptr;
  // Waits while writes to the volume are suspended, so that a repair cannot alter it during a
  // snapshot's final pass. It also fills in mp from the vnode.
  int error = vn_start_write(vp, &mp, WS_WAIT);
  if (error == 0) {
    // The descriptor may belong to any filesystem, and repair() reads the mount's private data as
    // a ufsmount, so the type is tested first.
    if (mp == nullptr || strncmp(mp->mnt_stat.f_fstypename, "ufs", MFSNAMELEN) != 0)
      error = EINVAL;
    else if (mp->mnt_flag & MF_READ_ONLY)
      error = EROFS;
    else
      error = repair(oidp->oid_number, mp, cmd);
    // Pairs with a successful vn_start_write only, hence its place inside the branch.
    vn_finished_write(mp);
  }
  (void)fdrop(fp, td);
  return error;
}

// The first node is the command's leaf; the others are nodes whose writes
// go to the same handler.
SYSCTL_DECL(_vfs_ffs);
SYSCTL_PROC(_vfs_ffs, 1, adjrefcnt, CTLTYPE_STRUCT | CTLFLAG_WR, nullptr, 0, sysctl_ffs_fsck, "S,fsck",
            "Adjust Inode Reference Count");
SYSCTL_NODE(_vfs_ffs, 2, adjblkcnt, CTLFLAG_WR, sysctl_ffs_fsck, "Adjust Inode Used Blocks Count");
SYSCTL_NODE(_vfs_ffs, 3, freeblks, CTLFLAG_WR, sysctl_ffs_fsck, "Free Range of Blocks");
// The declared number arrives as oid_number: a write here comes in as 4, which repair() handles as
// kFreeDirs.
SYSCTL_NODE(_vfs_ffs, 4, freedirs, CTLFLAG_WR, sysctl_ffs_fsck, "Free Range of Directory Inodes");
SYSCTL_NODE(_vfs_ffs, 5, freefiles, CTLFLAG_WR, sysctl_ffs_fsck, "Free Range of File Inodes");
SYSCTL_NODE(_vfs_ffs, 6, setflags, CTLFLAG_WR, sysctl_ffs_fsck, "Change Filesystem Flags");
SYSCTL_NODE(_vfs_ffs, 7, adjndir, CTLFLAG_WR, sysctl_ffs_fsck, "Adjust number of directories");
SYSCTL_NODE(_vfs_ffs, 8, adjnbfree, CTLFLAG_WR, sysctl_ffs_fsck, "Adjust number of free blocks");
SYSCTL_NODE(_vfs_ffs, 9, adjnifree, CTLFLAG_WR, sysctl_ffs_fsck, "Adjust number of free inodes");
SYSCTL_NODE(_vfs_ffs, 10, adjnffree, CTLFLAG_WR, sysctl_ffs_fsck, "Adjust number of free frags");
SYSCTL_NODE(_vfs_ffs, 11, adjnumclusters, CTLFLAG_WR, sysctl_ffs_fsck,
            "Adjust number of free clusters");
