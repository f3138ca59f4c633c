#pragma once
// The record of one mounted FAT volume, its flags, the argument record of
// the older mount call and the file handle of a FAT file.

#include "sys/mount.h"
#include "sys/types.h"

struct bufobj;
struct g_consumer;
struct vnode;

// Flags of a volume (and, the low ones, of the older mount call).
#define MSDOSFS_SHORTNAME 0x1      // short names only
#define MSDOSFS_LONGNAME 0x2       // long (Windows 95) names
#define MSDOSFS_NOWIN95 0x4        // no long names and no access dates
#define MSDOSFS_KICONV 0x10        // names through the character conversion service
#define MSDOSFS_ALLFATS 0x20000000u   // every FAT change reaches all copies
#define MSDOSFS_WAITONFAT 0x40000000u // FAT and FSInfo blocks are written synchronously
#define MSDOSFS_RONLY 0x80000000u     // mounted read-only

struct msdosfs_volume {
  struct mount *pm_mountp;
  struct g_consumer *pm_cp;
  struct bufobj *pm_bo;
  uid_t pm_uid;             // owner of every file
  gid_t pm_gid;             // group of every file
  uint16_t pm_mask;         // permission mask of files
  uint16_t pm_dirmask;      // permission mask of directories
  struct vnode *pm_devvp;
  // From the boot sector:
  uint16_t pm_BytesPerSec;
  uint16_t pm_ResSectors;
  uint8_t pm_FATs;
  uint16_t pm_RootDirEnts;  // 0 on FAT32
  uint16_t pm_Sectors;      // the 16-bit total
  uint8_t pm_Media;
  uint16_t pm_SecPerTrack;
  uint16_t pm_Heads;
  uint32_t pm_HiddenSects;  // in blocks
  // Derived; every block number is a 512-byte block of the volume:
  uint32_t pm_HugeSectors;  // the volume's size in blocks
  uint32_t pm_BlkPerSec;
  uint32_t pm_FATsecs;      // blocks of one FAT copy
  uint32_t pm_fatblk;       // first block of the first FAT copy
  uint32_t pm_rootdirblk;   // FAT12/16: first root block; FAT32: the root's first cluster
  uint32_t pm_rootdirsize;  // FAT12/16: root blocks
  uint32_t pm_firstcluster; // block of cluster 2
  uint32_t pm_maxcluster;
  uint32_t pm_freeclustercount;
  uint32_t pm_cnshift;      // log2 of the bytes per cluster
  uint32_t pm_crbomask;     // bytes per cluster - 1
  uint32_t pm_bnshift;      // 9
  uint32_t pm_bpcluster;
  uint32_t pm_fmod;         // a FAT block was written
  uint32_t pm_fatblocksize; // bytes of the unit the FAT is read in
  uint32_t pm_fatblocksec;  // the same in blocks
  uint32_t pm_fatsize;      // bytes of one FAT copy
  uint32_t pm_fatmask;      // 0xfff, 0xffff or 0x0fffffff: the FAT type
  uint32_t pm_fsinfo;       // block of the FSInfo sector, 0 when unused
  uint32_t pm_nxtfree;      // next-free hint of FSInfo
  u_int pm_fatmult;         // byte offset of entry n is n * mult / div
  u_int pm_fatdiv;
  u_int pm_curfat;          // the copy in use when FAT32 mirroring is off
  uint32_t *pm_inusemap;    // one bit per cluster, set = in use
  u_int pm_flags;
  void *pm_u2w;             // local to UCS-2
  void *pm_w2u;             // UCS-2 to local
  void *pm_u2d;             // local to DOS
  void *pm_d2u;             // DOS to local
};

#define FAT12_MASK 0x00000fffu
#define FAT16_MASK 0x0000ffffu
#define FAT32_MASK 0x0fffffffu

inline bool FAT12(const msdosfs_volume *pmp) { return pmp->pm_fatmask == FAT12_MASK; }
inline bool FAT16(const msdosfs_volume *pmp) { return pmp->pm_fatmask == FAT16_MASK; }
inline bool FAT32(const msdosfs_volume *pmp) { return pmp->pm_fatmask == FAT32_MASK; }

// The block of a data cluster.
inline uint32_t cntobn(const msdosfs_volume *pmp, uint32_t cn) {
  return ((cn - 2) << (pmp->pm_cnshift - pmp->pm_bnshift)) + pmp->pm_firstcluster;
}
// Bytes to whole clusters, rounded up.
inline uint32_t de_clcount(const msdosfs_volume *pmp, uint64_t size) {
  return static_cast<uint32_t>((size + pmp->pm_crbomask) >> pmp->pm_cnshift);
}
inline uint32_t de_cluster(const msdosfs_volume *pmp, uint64_t off) {
  return static_cast<uint32_t>(off >> pmp->pm_cnshift);
}

inline msdosfs_volume *VFSTOMSDOSFS(struct mount *mp) { return static_cast<msdosfs_volume *>(mp->mnt_data); }

// The argument record of the older mount call (i386 layout).
struct msdosfs_args {
  uint32_t fspec;            // user address of the device path
  struct export_args export_;
  uint32_t uid;
  uint32_t gid;
  uint16_t mask;
  uint16_t pad1;
  uint32_t flags;
  uint32_t unused1;
  uint8_t unused2[256];
  uint32_t cs_win;           // user addresses of the character-set names
  uint32_t cs_dos;
  uint32_t cs_local;
  uint16_t dirmask;
  uint16_t pad2;
};
static_assert(sizeof(struct msdosfs_args) == 404);
static_assert(offsetof(struct msdosfs_args, uid) == 112);
static_assert(offsetof(struct msdosfs_args, cs_win) == 388);

// The file handle: the place of the file's directory entry.
struct msdosfs_fid {
  uint16_t mf_len;
  uint16_t mf_pad;
  uint32_t mf_dirclust;
  uint32_t mf_diroff;
};
static_assert(sizeof(struct msdosfs_fid) == 12);

extern struct vfsconf msdosfs_vfsconf;

// The volume record of the FAT volume on a device: its boot sector checked,
// FSInfo read and the in-use map built; 0 or an error number.
[[nodiscard]] int msdosfs_read_volume(struct vnode *devvp, msdosfs_volume **pmpp);
void msdosfs_free_volume(msdosfs_volume *pmp);
