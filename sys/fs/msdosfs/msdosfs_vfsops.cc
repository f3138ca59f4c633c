// FAT volumes: the boot sector and its parameter block, the FAT type, the
// FAT32 FSInfo sector, the in-use map built at mount, the clean bit while
// mounted for writing, the mount options, and the volume operations.

#include "fs/devfs/devfs.h"
#include "fs/msdosfs/denode.h"
#include "geom/geom.h"
#include "geom/geom_vfs.h"
#include "sys/buf.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/iconv.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/namei.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "vm/vm_extern.h"

// Turns the boot sector of a FAT device into an msdosfs_volume and serves mount, update, sync and
// unmount from it. msdosfs_mount looks up the device; for a new mount, mountmsdosfs opens it and
// msdosfs_read_volume builds the volume through parse_boot_sector, then update_mp applies the
// options. The volume hangs off mp->mnt_data, where the other operations fetch it, so that pointer
// must be set before update_mp or msdosfs_root runs. Block positions are in DEV_BSIZE units
// whatever the sector size. The device reference and the open consumer last until msdosfs_unmount.
MALLOC_DECLARE(M_MSDOSFSMNT);
MALLOC_DEFINE(M_MSDOSFSFAT, "MSDOSFS FAT", "MSDOSFS file allocation table");

namespace {

// Boot-sector fields (offsets from the sector's start).
constexpr int kBsBytesPerSec = 11, kBsSecPerClust = 13, kBsResSectors = 14, kBsFATs = 16, kBsRootDirEnts = 17,
              kBsSectors = 19, kBsMedia = 21, kBsFATsecs = 22, kBsSecPerTrack = 24, kBsHeads = 26,
              kBsHiddenSecs = 28, kBsHugeSectors = 32, kBsBigFATsecs = 36, kBsExtFlags = 40, kBsFSVers = 42,
              kBsRootClust = 44, kBsFSInfo = 48;
constexpr int kBootSectorRead = 2048;
// With this bit set, the low four bits of the same field number the one FAT copy in use; with it
// clear they are ignored and MSDOSFS_ALLFATS is set instead.
constexpr uint32_t kExtFlagNoMirror = 0x80;
constexpr uint32_t kExtFlagActiveFat = 0x0f;
constexpr uint32_t kFat12MaxCluster = 4084;
// Three sectors hold a whole number of 12-bit entries: 3 * 512 bytes is 1024 entries, so no entry
// straddles two FAT blocks.
constexpr uint32_t kFat12BlockSectors = 3;
constexpr uint32_t kFatBlockSize = 4096;
constexpr int kMaxPathLen = 1024;
constexpr int kMaxCsLen = 64;

const char *msdosfs_opts[] = {"from", "export", "uid", "gid", "mask", "dirmask", "shortname", "longname", "win95",
                              "kiconv", "cs_win", "cs_dos", "cs_local", nullptr};

// Tests presence alone: the null output pointers mean that an option's value is not looked at.
bool has_opt(mount_option_list *opts, const char *name) { return vfs_getopt(opts, name, nullptr, nullptr) == 0; }

// Clearing the lowest set bit leaves zero just for a power of two: 8 & 7 is 0, but 12 & 11 is 8.
// Zero would pass that test, so it is excluded first.
bool power_of_2(uint32_t x) { return x != 0 && (x & (x - 1)) == 0; }

// Reads up to byte 1023, so the caller must supply at least 1024 bytes, even where a sector is
// 512.
bool fsinfo_signed(const uint8_t *p) {
  static constexpr uint8_t kTail[4] = {0, 0, 0x55, 0xaa};
  return bcmp(p, "RRaA", 4) == 0 && bcmp(p + 484, "rrAa", 4) == 0 && bcmp(p + 508, kTail, 4) == 0 &&
         bcmp(p + 1020, kTail, 4) == 0;
}

// The boot-sector checks and the geometry of the volume (steps 3-14).
int parse_boot_sector(msdosfs_volume *pmp, const uint8_t *bs) {
  pmp->pm_BytesPerSec = getushort(bs + kBsBytesPerSec);
  // A smaller sector would make pm_BlkPerSec 0, and the file-number check below divides by the
  // directory entries in a sector.
  if (pmp->pm_BytesPerSec < DEV_BSIZE) return EINVAL;
  uint32_t secperclust = bs[kBsSecPerClust];
  pmp->pm_ResSectors = getushort(bs + kBsResSectors);
  pmp->pm_FATs = bs[kBsFATs];
  pmp->pm_RootDirEnts = getushort(bs + kBsRootDirEnts);
  pmp->pm_Sectors = getushort(bs + kBsSectors);
  pmp->pm_FATsecs = getushort(bs + kBsFATsecs);
  pmp->pm_SecPerTrack = getushort(bs + kBsSecPerTrack);
  pmp->pm_Heads = getushort(bs + kBsHeads);
  pmp->pm_Media = bs[kBsMedia];
  pmp->pm_BlkPerSec = pmp->pm_BytesPerSec / DEV_BSIZE;

  if (secperclust == 0 || pmp->pm_Heads == 0 || pmp->pm_SecPerTrack == 0 || pmp->pm_SecPerTrack > 63)
    return EINVAL;
  // A zero 16-bit sector count means that the 32-bit field holds the real one; otherwise the short
  // count is used.
  if (pmp->pm_Sectors == 0) {
    pmp->pm_HiddenSects = getulong(bs + kBsHiddenSecs);
    pmp->pm_HugeSectors = getulong(bs + kBsHugeSectors);
  } else {
    pmp->pm_HiddenSects = getushort(bs + kBsHiddenSecs);
    pmp->pm_HugeSectors = pmp->pm_Sectors;
  }
  // With 512-byte sectors there are 16 entries in each, so the limit is 0xffffffff / 16 + 1 =
  // 268435456 sectors.
  if (pmp->pm_HugeSectors > 0xffffffffu / (pmp->pm_BytesPerSec / sizeof(struct direntry)) + 1) {
    // File numbers (a block times its entries) must fit 32 bits.
    printf("mountmsdosfs(): disk too big, sorry\n");
    return EINVAL;
  }
  // No fixed root directory marks FAT32. The FAT12 or FAT16 choice has to wait until the number of
  // clusters is known.
  if (pmp->pm_RootDirEnts == 0) {
    if (pmp->pm_Sectors != 0 || pmp->pm_FATsecs != 0 || getushort(bs + kBsFSVers) != 0) {
      printf("mountmsdosfs(): bad FAT32 filesystem\n");
      return EINVAL;
    }
    pmp->pm_fatmask = FAT32_MASK;
    // An entry's byte offset in the FAT is cluster * pm_fatmult / pm_fatdiv: 4/1 for FAT32, 2/1
    // for FAT16 and 3/2 for FAT12, where cluster 5 starts at byte 7.
    pmp->pm_fatmult = 4;
    pmp->pm_fatdiv = 1;
    pmp->pm_FATsecs = getulong(bs + kBsBigFATsecs);
    uint32_t extflags = getushort(bs + kBsExtFlags);
    if (extflags & kExtFlagNoMirror)
      pmp->pm_curfat = extflags & kExtFlagActiveFat;
    else
      pmp->pm_flags |= MSDOSFS_ALLFATS;
  } else {
    pmp->pm_flags |= MSDOSFS_ALLFATS;
  }
  // Masks and shifts built from the cluster size work just for powers of two. The other two tests
  // refuse a volume with no sectors or no FAT.
  if (!power_of_2(secperclust) || !power_of_2(pmp->pm_BytesPerSec) || pmp->pm_HugeSectors == 0 ||
      pmp->pm_FATsecs == 0)
    return EINVAL;
  // The active copy must be one of the copies.
  if (pmp->pm_curfat >= pmp->pm_FATs) return EINVAL;

  // 64-bit products: a corrupt volume must not wrap them.
  uint64_t huge = uint64_t(pmp->pm_HugeSectors) * pmp->pm_BlkPerSec;
  uint64_t hidden = uint64_t(pmp->pm_HiddenSects) * pmp->pm_BlkPerSec;
  uint64_t fatsecs = uint64_t(pmp->pm_FATsecs) * pmp->pm_BlkPerSec;
  if (huge > 0xffffffffu || fatsecs > 0xffffffffu) return EINVAL;
  pmp->pm_HugeSectors = uint32_t(huge);
  pmp->pm_HiddenSects = uint32_t(hidden);
  pmp->pm_FATsecs = uint32_t(fatsecs);
  // Both factors are powers of two, so a product of 256 or more leaves zero in the low 8 bits: 64
  // sectors of 8 blocks is 512, stored as 0, which the blkpercl test below refuses. The largest
  // cluster accepted is 128 blocks.
  uint8_t blkpercl = static_cast<uint8_t>(secperclust * pmp->pm_BlkPerSec);  // held in 8 bits

  // Example of the layout with 512-byte sectors: 1 reserved, 2 FATs of 9, 224 root entries and
  // 2880 sectors give FATs at block 1, the root at 1 + 18 = 19 with 14 blocks, and data from block
  // 33.
  uint64_t fatblk = uint64_t(pmp->pm_ResSectors) * pmp->pm_BlkPerSec;
  uint64_t fatsend = fatblk + uint64_t(pmp->pm_FATs) * pmp->pm_FATsecs;
  uint64_t firstcluster;
  if (FAT32(pmp)) {
    // On FAT32 this field holds the root's first cluster number, not a block; on FAT12 and FAT16
    // it is the block where the fixed root starts.
    pmp->pm_rootdirblk = getulong(bs + kBsRootClust);
    firstcluster = fatsend;
    pmp->pm_fsinfo = getushort(bs + kBsFSInfo) * pmp->pm_BlkPerSec;
  } else {
    pmp->pm_rootdirblk = uint32_t(fatsend);
    pmp->pm_rootdirsize = (uint32_t(pmp->pm_RootDirEnts) * sizeof(struct direntry) + DEV_BSIZE - 1) / DEV_BSIZE;
    firstcluster = fatsend + pmp->pm_rootdirsize;
  }
  // The data must start inside the volume, and a cluster have a block.
  if (fatsend > huge || firstcluster >= huge || blkpercl == 0) return EINVAL;
  pmp->pm_fatblk = uint32_t(fatblk);
  pmp->pm_firstcluster = uint32_t(firstcluster);
  // Data clusters are numbered from 2, so n of them end at n + 1. In the example, (2880 - 33) / 1
  // + 1 = 2848 is the last valid cluster number.
  pmp->pm_maxcluster = (pmp->pm_HugeSectors - pmp->pm_firstcluster) / blkpercl + 1;
  pmp->pm_fatsize = pmp->pm_FATsecs * DEV_BSIZE;

  if (!FAT32(pmp)) {
    if (pmp->pm_maxcluster <= kFat12MaxCluster) {
      pmp->pm_fatmask = FAT12_MASK;
      pmp->pm_fatmult = 3;
      pmp->pm_fatdiv = 2;
    } else {
      pmp->pm_fatmask = FAT16_MASK;
      pmp->pm_fatmult = 2;
      pmp->pm_fatdiv = 1;
    }
  }
  // How many entries one FAT copy can hold. Nine 512-byte sectors of FAT12 give 4608 / 3 * 2 =
  // 3072.
  uint32_t capacity = uint32_t(uint64_t(pmp->pm_fatsize) / pmp->pm_fatmult * pmp->pm_fatdiv);
  if (pmp->pm_maxcluster >= capacity) {
    printf("Warning: number of clusters (%ld) exceeds FAT capacity (%ld)\n", static_cast<long>(pmp->pm_maxcluster + 1),
           static_cast<long>(capacity));
    // Clusters without a FAT entry can't be tracked, so the surplus is cut off and the mount goes
    // on.
    pmp->pm_maxcluster = capacity - 1;
  }
  if (pmp->pm_maxcluster < CLUST_FIRST) return EINVAL;
  pmp->pm_fatblocksize = FAT12(pmp) ? kFat12BlockSectors * pmp->pm_BytesPerSec : kFatBlockSize;
  pmp->pm_fatblocksec = pmp->pm_fatblocksize / DEV_BSIZE;
  pmp->pm_bnshift = DEV_BSHIFT;
  pmp->pm_bpcluster = uint32_t(blkpercl) * DEV_BSIZE;
  pmp->pm_crbomask = pmp->pm_bpcluster - 1;
  pmp->pm_cnshift = uint32_t(__builtin_ctz(pmp->pm_bpcluster));
  if ((1u << pmp->pm_cnshift) != pmp->pm_bpcluster) return EINVAL;
  // The FAT32 root is an ordinary cluster chain, so its first cluster must be a data cluster that
  // the volume has.
  if (FAT32(pmp) && (pmp->pm_rootdirblk < CLUST_FIRST || pmp->pm_rootdirblk > pmp->pm_maxcluster)) return EINVAL;
  return 0;
}


}  // namespace

// Returns a volume that the caller must release with msdosfs_free_volume, or an error with *pmpp
// null. The caller opens the device first and closes it itself.
int msdosfs_read_volume(struct vnode *devvp, msdosfs_volume **pmpp) {
  *pmpp = nullptr;
  struct buf *bp = nullptr;
  msdosfs_volume *pmp = nullptr;
  int error;
  if ((error = bread(devvp, 0, kBootSectorRead, nullptr, &bp)) != 0) goto error_exit;
  bp->b_flags |= B_AGE;
  // Zeroing matters: the parser sets just the fields its FAT type needs, and msdosfs_free_volume
  // tells a missing in-use map by its null pointer.
  pmp = static_cast<msdosfs_volume *>(malloc(sizeof(msdosfs_volume), M_MSDOSFSMNT, M_WAITOK | M_ZERO));
  pmp->pm_bo = &devvp->v_bufobj;
  pmp->pm_devvp = devvp;
  if ((error = parse_boot_sector(pmp, reinterpret_cast<const uint8_t *>(bp->b_data))) != 0) goto error_exit;
  brelse(bp);
  bp = nullptr;

  if (pmp->pm_fsinfo != 0) {
    // At least 1024 bytes, as fsinfo_signed needs: 1 or 2 blocks per sector give 1024, 4 give 2048
    // and 8 give 4096, a whole number of sectors each time.
    int size = 1024 << (pmp->pm_BlkPerSec >> 2);
    if ((error = bread(devvp, pmp->pm_fsinfo, size, nullptr, &bp)) != 0) goto error_exit;
    const uint8_t *fp = reinterpret_cast<const uint8_t *>(bp->b_data);
    if (fsinfo_signed(fp)) {
      pmp->pm_nxtfree = getulong(fp + 492);
      // All ones means that the next free cluster is not known, so the search starts at the first
      // data cluster.
      if (pmp->pm_nxtfree == 0xffffffffu) pmp->pm_nxtfree = CLUST_FIRST;
    } else {
      // Without the signatures the sector is treated as absent, and the mount goes on with no hint
      // from it.
      pmp->pm_fsinfo = 0;
    }
    brelse(bp);
    bp = nullptr;
    if (pmp->pm_fsinfo != 0 && pmp->pm_nxtfree > pmp->pm_maxcluster) {
      printf("Next free cluster in FSInfo (%lu) exceeds maxcluster (%lu)\n", static_cast<u_long>(pmp->pm_nxtfree),
             static_cast<u_long>(pmp->pm_maxcluster));
      error = EINVAL;
      goto error_exit;
    }
  }

  // One bit for each cluster number from 0 to pm_maxcluster, rounded up to words: a maximum of 31
  // needs one word, 32 needs two.
  pmp->pm_inusemap = static_cast<uint32_t *>(
      malloc(size_t((pmp->pm_maxcluster + 32) / 32) * sizeof(uint32_t), M_MSDOSFSFAT, M_WAITOK));
  if ((error = fillinusemap(pmp)) != 0) goto error_exit;
  *pmpp = pmp;
  return 0;

// Reached with or without a buffer and a volume; each is released if it was obtained.
error_exit:
  if (bp != nullptr) brelse(bp);
  if (pmp != nullptr) msdosfs_free_volume(pmp);
  return error;
}

// Frees memory and nothing else. Conversion handles, the consumer and the device reference must
// have been dealt with by the caller.
void msdosfs_free_volume(msdosfs_volume *pmp) {
  if (pmp->pm_inusemap != nullptr) free(pmp->pm_inusemap, M_MSDOSFSFAT);
  free(pmp, M_MSDOSFSMNT);
}

namespace {

// Takes the device locked and unlocks it on success and failure alike. The caller's reference
// passes to the mount on success; on failure the caller must drop it.
int mountmsdosfs(struct vnode *devvp, struct mount *mp, struct thread *td) {
  bool ronly = has_opt(mp->mnt_optnew, "ro") || (mp->mnt_flag & MF_READ_ONLY) != 0;
  struct cdev *dev = devvp->v_rdev;
  struct g_consumer *cp = nullptr;
  // The last argument asks for write access, so a read-only mount opens the device without it.
  int error = g_vfs_topology_call([&] { return g_vfs_open(devvp, &cp, "msdos", ronly ? 0 : 1); });
  (void)VOP_UNLOCK(devvp, 0, td);
  if (error != 0) return error;

  msdosfs_volume *pmp;
  if ((error = msdosfs_read_volume(devvp, &pmp)) != 0) {
    g_vfs_close_giant(cp, td);
    mp->mnt_data = nullptr;
    return error;
  }
  pmp->pm_mountp = mp;
  pmp->pm_cp = cp;
  if (mp->mnt_flag & MF_SYNCHRONOUS) pmp->pm_flags |= MSDOSFS_WAITONFAT;
  if (ronly) {
    pmp->pm_flags |= MSDOSFS_RONLY;
  } else if ((error = markvoldirty(pmp, 1)) != 0) {
    g_vfs_close_giant(cp, td);
    msdosfs_free_volume(pmp);
    mp->mnt_data = nullptr;
    return error;
  } else {
    pmp->pm_fmod = 1;
  }
  // Published after the last step that can fail, so the error paths above leave no pointer to a
  // freed volume.
  mp->mnt_data = pmp;
  mp->mnt_stat.f_fsid.val[0] = dev2udev(dev);
  mp->mnt_stat.f_fsid.val[1] = mp->mnt_vfc->vfc_typenum;
  MNT_ILOCK(mp);
  mp->mnt_flag |= MF_LOCAL;
  MNT_IUNLOCK(mp);
  return 0;
}

// Two handles for each on-disk character set, one per direction: the second call of a pair swaps
// the names of the first.
void open_conversions(msdosfs_volume *pmp, const char *cs_win, const char *cs_dos, const char *cs_local) {
  msdosfs_iconv->open(cs_win, cs_local, &pmp->pm_u2w);
  msdosfs_iconv->open(cs_local, cs_win, &pmp->pm_w2u);
  msdosfs_iconv->open(cs_dos, cs_local, &pmp->pm_u2d);
  msdosfs_iconv->open(cs_local, cs_dos, &pmp->pm_d2u);
}

int msdosfs_root(struct mount *mp, int flags, struct vnode **vpp, struct thread *td);

int update_mp(struct mount *mp, struct thread *td) {
  msdosfs_volume *pmp = VFSTOMSDOSFS(mp);
  mount_option_list *opts = mp->mnt_optnew;
  int error;
  if (has_opt(opts, "kiconv")) {
    if (msdosfs_iconv != nullptr) {
      char *cs_win = vfs_getopts(opts, "cs_win", &error);
      if (error != 0) return error;
      char *cs_local = vfs_getopts(opts, "cs_local", &error);
      if (error != 0) return error;
      char *cs_dos = vfs_getopts(opts, "cs_dos", &error);
      if (error != 0) return error;
      open_conversions(pmp, cs_win, cs_dos, cs_local);
    } else {
      pmp->pm_u2w = pmp->pm_w2u = pmp->pm_u2d = pmp->pm_d2u = nullptr;
    }
  }
  int v;
  if (vfs_scanopt(opts, "gid", "%d", &v) == 1) pmp->pm_gid = static_cast<gid_t>(v);
  if (vfs_scanopt(opts, "uid", "%d", &v) == 1) pmp->pm_uid = static_cast<uid_t>(v);
  if (vfs_scanopt(opts, "mask", "%d", &v) == 1) pmp->pm_mask = static_cast<uint16_t>(v & 07777);
  if (vfs_scanopt(opts, "dirmask", "%d", &v) == 1) pmp->pm_dirmask = static_cast<uint16_t>(v & 07777);
  // An absent option clears its bit, so an update that reaches this point must name again the
  // options it wants to keep.
  auto follow = [&](const char *name, u_int bit) {
    if (has_opt(opts, name))
      pmp->pm_flags |= bit;
    else
      pmp->pm_flags &= ~bit;
  };
  follow("shortname", MSDOSFS_SHORTNAME);
  follow("longname", MSDOSFS_LONGNAME);
  follow("kiconv", MSDOSFS_KICONV);
  // The flag has the opposite sense of the option: leaving out "win95" sets MSDOSFS_NOWIN95.
  if (has_opt(opts, "win95"))
    pmp->pm_flags &= ~MSDOSFS_NOWIN95;
  else
    pmp->pm_flags |= MSDOSFS_NOWIN95;

  // Settles which names are used. Without win95 short names are forced. With it and no explicit
  // choice, FAT32 takes long names, while a FAT12 or FAT16 volume is judged by whether findwin95
  // finds anything in its root directory.
  if (pmp->pm_flags & MSDOSFS_NOWIN95) {
    pmp->pm_flags |= MSDOSFS_SHORTNAME;
  } else if ((pmp->pm_flags & (MSDOSFS_SHORTNAME | MSDOSFS_LONGNAME)) == 0) {
    if (FAT32(pmp)) {
      pmp->pm_flags |= MSDOSFS_LONGNAME;
    } else {
      struct vnode *rootvp;
      if ((error = msdosfs_root(mp, LK_EXCLUSIVE, &rootvp, td)) != 0) return error;
      pmp->pm_flags |= findwin95(VTODE(rootvp)) ? MSDOSFS_LONGNAME : MSDOSFS_SHORTNAME;
      vput(rootvp);
    }
  }
  return 0;
}

int msdosfs_unmount(struct mount *mp, int mntflags, struct thread *td);
int msdosfs_sync(struct mount *mp, int waitfor, struct thread *td);

// Read-write to read-only and back on an update.
int change_write_access(struct mount *mp, msdosfs_volume *pmp, struct thread *td) {
  mount_option_list *opts = mp->mnt_optnew;
  bool want_ro = has_opt(opts, "ro");
  int error;
  if ((pmp->pm_flags & MSDOSFS_RONLY) == 0 && want_ro) {
    // Dirty data and files open for writing are dealt with while the consumer still has write
    // access, which is given up last.
    if ((error = VFS_SYNC(mp, MNT_WAIT, td)) != 0) return error;
    int flags = FLUSH_WRITE_CLOSE | ((mp->mnt_flag & MF_FORCE) ? FLUSH_FORCE : 0);
    if ((error = vflush(mp, 0, flags, td)) != 0) return error;
    if ((error = g_vfs_topology_call([&] { return g_access(pmp->pm_cp, 0, -1, 0); })) != 0) return error;
  } else if ((pmp->pm_flags & MSDOSFS_RONLY) && !want_ro) {
    struct vnode *devvp = pmp->pm_devvp;
    // Having mounted the volume read-only gives an ordinary user no right to write, so the
    // device's own permissions are asked.
    if (suser(td) != 0) {
      (void)vn_lock(devvp, LK_EXCLUSIVE | LK_RETRY, td);
      error = VOP_ACCESS(devvp, VREAD | VWRITE, td->td_ucred, td);
      (void)VOP_UNLOCK(devvp, 0, td);
      if (error != 0) return error;
    }
    if ((error = g_vfs_topology_call([&] { return g_access(pmp->pm_cp, 0, 1, 0); })) != 0) return error;
    pmp->pm_flags &= ~MSDOSFS_RONLY;  // the clean bit is written on a writable volume
    if ((error = markvoldirty(pmp, 1)) != 0) {
      pmp->pm_flags |= MSDOSFS_RONLY;
      return error;
    }
  }
  MNT_ILOCK(mp);
  // The volume and the mount each keep a read-only mark; both are set from the same choice here so
  // that they agree.
  if (want_ro) {
    pmp->pm_flags |= MSDOSFS_RONLY;
    mp->mnt_flag |= MF_READ_ONLY;
  } else {
    pmp->pm_flags &= ~MSDOSFS_RONLY;
    mp->mnt_flag &= ~MF_READ_ONLY;
  }
  MNT_IUNLOCK(mp);
  return 0;
}

int msdosfs_mount(struct mount *mp, struct thread *td) {
  mount_option_list *opts = mp->mnt_optnew;
  if (vfs_filteropt(opts, msdosfs_opts) != 0) return EINVAL;
  int error;
  if (mp->mnt_flag & MF_UPDATE) {
    msdosfs_volume *pmp = VFSTOMSDOSFS(mp);
    void *exp;
    int len;
    // A nonzero first word makes this purely an export request: it returns at once and leaves
    // access mode and options as they were.
    if (vfs_getopt(opts, "export", &exp, &len) == 0 && len == static_cast<int>(sizeof(struct export_args)) &&
        *static_cast<uint32_t *>(exp) != 0)
      return vfs_export(mp, static_cast<struct export_args *>(exp));
    if ((error = change_write_access(mp, pmp, td)) != 0) return error;
    // Without "from" the update ends after the change of access, and update_mp does not run.
    if (!has_opt(opts, "from")) return 0;
  }

  char *from = vfs_getopts(opts, "from", &error);
  if (error != 0 || from == nullptr) return EINVAL;
  struct nameidata nd;
  NDINIT(&nd, LOOKUP, CN_FOLLOW | CN_LOCK_LEAF, SEG_SYS, from, td);
  if ((error = namei(&nd)) != 0) return error;
  NDFREE(&nd, ND_ONLY_BUFFER);
  struct vnode *devvp = nd.ni_vp;
  if (!vn_isdisk(devvp, &error)) {
    vput(devvp);
    return error;
  }
  if (suser(td) != 0) {
    int accmode = VREAD;
    // Write permission on the device is needed just when the mount will be writable.
    if ((mp->mnt_flag & MF_READ_ONLY) == 0 && !has_opt(opts, "ro")) accmode |= VWRITE;
    if ((error = VOP_ACCESS(devvp, accmode, td->td_ucred, td)) != 0) {
      vput(devvp);
      return error;
    }
  }
  if ((mp->mnt_flag & MF_UPDATE) == 0) {
    error = mountmsdosfs(devvp, mp, td);  // unlocks the device
  } else {
    (void)VOP_UNLOCK(devvp, 0, td);
    // An update can't move a mount to another device. If the device matches, the lookup's extra
    // reference goes here; if not, it goes on the shared error path below.
    error = devvp != VFSTOMSDOSFS(mp)->pm_devvp ? EINVAL : 0;
    if (error == 0) vrele(devvp);  // the mount holds it already
  }
  if (error != 0) {
    vrele(devvp);
    return error;
  }
  if ((error = update_mp(mp, td)) != 0) {
    // A new mount is complete by now, so it is undone by a forced unmount, which also closes the
    // consumer and drops the device reference. A failed update leaves the volume mounted.
    if ((mp->mnt_flag & MF_UPDATE) == 0) (void)msdosfs_unmount(mp, MF_FORCE, td);
    return error;
  }
  vfs_mountedfrom(mp, from);
  return 0;
}

// The older call: its argument record becomes an option list.
int msdosfs_cmount(struct mntarg *ma, void *data, int flags, struct thread *) {
  if (data == nullptr) return EINVAL;
  struct msdosfs_args args;
  if (int error = copyin(data, &args, sizeof(args)); error != 0) return error;
  // The record carries user addresses as 32-bit numbers, which are widened before use as pointers.
  auto user = [](uint32_t uaddr) { return reinterpret_cast<const void *>(uintptr_t(uaddr)); };
  ma = mount_argsu(ma, "from", user(args.fspec), kMaxPathLen);
  ma = mount_arg(ma, "export", &args.export_, sizeof(args.export_));
  ma = mount_argf(ma, "uid", "%d", static_cast<int>(args.uid));
  ma = mount_argf(ma, "gid", "%d", static_cast<int>(args.gid));
  ma = mount_argf(ma, "mask", "%d", args.mask);
  ma = mount_argf(ma, "dirmask", "%d", args.dirmask);
  // mount_argb drops the "no" when its flag is set.
  ma = mount_argb(ma, args.flags & MSDOSFS_SHORTNAME, "noshortname");
  ma = mount_argb(ma, args.flags & MSDOSFS_LONGNAME, "nolongname");
  // The flag is negative, so it is inverted: MSDOSFS_NOWIN95 set passes "nowin95", clear passes
  // "win95".
  ma = mount_argb(ma, !(args.flags & MSDOSFS_NOWIN95), "nowin95");
  ma = mount_argb(ma, args.flags & MSDOSFS_KICONV, "nokiconv");
  if (args.cs_win != 0) ma = mount_argsu(ma, "cs_win", user(args.cs_win), kMaxCsLen);
  if (args.cs_dos != 0) ma = mount_argsu(ma, "cs_dos", user(args.cs_dos), kMaxCsLen);
  if (args.cs_local != 0) ma = mount_argsu(ma, "cs_local", user(args.cs_local), kMaxCsLen);
  return kernel_mount(ma, static_cast<uint32_t>(flags));
}

// Order matters: vnodes are flushed first, the clean mark is written while the device is still
// open for writing, and the volume is freed after its consumer and device reference are gone.
int msdosfs_unmount(struct mount *mp, int mntflags, struct thread *td) {
  int error = vflush(mp, 0, (mntflags & MF_FORCE) ? FLUSH_FORCE : 0, td);
  if (error != 0) return error;
  msdosfs_volume *pmp = VFSTOMSDOSFS(mp);
  if ((pmp->pm_flags & MSDOSFS_KICONV) && msdosfs_iconv != nullptr) {
    void *handles[] = {pmp->pm_w2u, pmp->pm_u2w, pmp->pm_d2u, pmp->pm_u2d};
    for (void *h : handles)
      if (h != nullptr) msdosfs_iconv->close(h);
  }
  if ((pmp->pm_flags & MSDOSFS_RONLY) == 0) {
    error = markvoldirty(pmp, 0);
    // A forced unmount carries on past a failed write of the mark, but still returns that error at
    // the end.
    if (error != 0 && (mntflags & MF_FORCE) == 0) return error;
  }
  struct vnode *devvp = pmp->pm_devvp;
  g_vfs_close_giant(pmp->pm_cp, td);
  vrele(devvp);
  msdosfs_free_volume(pmp);
  mp->mnt_data = nullptr;
  MNT_ILOCK(mp);
  mp->mnt_flag &= ~MF_LOCAL;
  MNT_IUNLOCK(mp);
  return error;
}

int msdosfs_root(struct mount *mp, int, struct vnode **vpp, struct thread *) {
  msdosfs_node *ndep;
  int error = deget(VFSTOMSDOSFS(mp), MSDOSFSROOT, MSDOSFSROOT_OFS, &ndep);
  if (error != 0) return error;
  *vpp = DETOV(ndep);
  return 0;
}

// Blocks are clusters here, and f_blocks counts the cluster numbers from 0 to pm_maxcluster. On
// FAT32 f_files is 0, as there is no fixed root size.
int msdosfs_statfs(struct mount *mp, struct statfs *sbp, struct thread *) {
  msdosfs_volume *pmp = VFSTOMSDOSFS(mp);
  sbp->f_bsize = pmp->pm_bpcluster;
  sbp->f_iosize = pmp->pm_bpcluster;
  sbp->f_blocks = uint64_t(pmp->pm_maxcluster) + 1;
  sbp->f_bfree = pmp->pm_freeclustercount;
  sbp->f_bavail = pmp->pm_freeclustercount;
  sbp->f_files = pmp->pm_RootDirEnts;
  sbp->f_ffree = 0;
  return 0;
}

// Marks for times or attributes that changed in memory; a node with one of them needs a sync even
// when it has no dirty buffers.
constexpr u_long kTimeMarks = DN_ACCESS | DN_CREATE | DN_UPDATE | DN_MODIFIED;

// Walks the mount's vnodes, then syncs the device vnode. An error doesn't stop the walk: the last
// one seen is returned.
int msdosfs_sync(struct mount *mp, int waitfor, struct thread *td) {
  msdosfs_volume *pmp = VFSTOMSDOSFS(mp);
  if (pmp->pm_fmod != 0 && (pmp->pm_flags & MSDOSFS_RONLY)) panic("msdosfs_sync: rofs mod");
  int allerror = 0;
  struct vnode *vp, *mvp;
  MNT_ILOCK(mp);
loop:
  MNT_VNODE_FOREACH(vp, mp, mvp) {
    VI_LOCK(vp);
    if (vp->v_type == VNON || (vp->v_iflag & VI_DOOMED)) {
      VI_UNLOCK(vp);
      continue;
    }
    msdosfs_node *dep = VTODE(vp);
    if ((dep->de_flag & kTimeMarks) == 0 && (vp->v_bufobj.bo_dirty.bv_cnt == 0 || waitfor == MNT_LAZY)) {
      VI_UNLOCK(vp);
      continue;
    }
    MNT_IUNLOCK(mp);
    // Takes over the vnode interlock held since VI_LOCK. The mount interlock is dropped first
    // because vget and the fsync may sleep. With LK_NOWAIT a vnode locked by someone else is
    // skipped.
    int error = vget(vp, LK_EXCLUSIVE | LK_NOWAIT | LK_INTERLOCK, td);
    if (error != 0) {
      MNT_ILOCK(mp);
      // The vnode went away while the interlock was dropped, so the walk gives up its marker and
      // starts again.
      if (error == ENOENT) {
        MNT_VNODE_FOREACH_ABORT_ILOCKED(mp, mvp);
        goto loop;
      }
      continue;
    }
    if ((error = VOP_FSYNC(vp, waitfor, td)) != 0) allerror = error;
    (void)VOP_UNLOCK(vp, 0, td);
    vrele(vp);
    MNT_ILOCK(mp);
  }
  MNT_IUNLOCK(mp);
  // FAT and directory blocks are buffered on the device vnode, so they go out after the files. A
  // lazy sync leaves them.
  if (waitfor != MNT_LAZY) {
    struct vnode *devvp = pmp->pm_devvp;
    (void)vn_lock(devvp, LK_EXCLUSIVE | LK_RETRY, td);
    if (int error = VOP_FSYNC(devvp, waitfor, td); error != 0) allerror = error;
    (void)VOP_UNLOCK(devvp, 0, td);
  }
  return allerror;
}

// A handle is the place of the file's directory entry, the same pair that deget looks nodes up by.
// It is copied out with memcpy, so the caller's record needs no particular alignment.
int msdosfs_fhtovp(struct mount *mp, struct fid *fhp, struct vnode **vpp) {
  msdosfs_fid defh;
  memcpy(&defh, fhp, sizeof(defh));
  msdosfs_node *dep;
  int error = deget(VFSTOMSDOSFS(mp), defh.mf_dirclust, defh.mf_diroff, &dep);
  if (error != 0) {
    *vpp = nullptr;
    return error;
  }
  *vpp = DETOV(dep);
  (void)vnode_create_vobject(*vpp, dep->de_FileSize, curthread);
  return 0;
}

int msdosfs_vptofh(struct vnode *vp, struct fid *fhp) {
  msdosfs_node *dep = VTODE(vp);
  msdosfs_fid defh = {sizeof(msdosfs_fid), 0, dep->de_dirclust, dep->de_diroffset};
  memcpy(fhp, &defh, sizeof(defh));
  return 0;
}

struct vfsops msdosfs_vfsops = {
    .vfs_mount = msdosfs_mount,
    .vfs_cmount = msdosfs_cmount,
    .vfs_unmount = msdosfs_unmount,
    .vfs_root = msdosfs_root,
    .vfs_statfs = msdosfs_statfs,
    .vfs_sync = msdosfs_sync,
    .vfs_fhtovp = msdosfs_fhtovp,
    .vfs_vptofh = msdosfs_vptofh,
};

}  // namespace

// The type number of -1 asks for one to be assigned at registration; mountmsdosfs later puts it
// into the file system id.
struct vfsconf msdosfs_vfsconf = {
    .vfc_version = VFS_VERSION,
    .vfc_name = "msdosfs",
    .vfc_vfsops = &msdosfs_vfsops,
    .vfc_typenum = -1,
    .vfc_flags = 0,
};

namespace {
moduledata_t msdosfs_mod = {"msdosfs", vfs_modevent, &msdosfs_vfsconf};
}  // namespace
DECLARE_MODULE(msdosfs, msdosfs_mod, SI_SUB_VFS, SI_ORDER_MIDDLE);
