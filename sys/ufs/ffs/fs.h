#pragma once
// The on-disk layout of a UFS file system: the superblock, the group
// summaries and the cylinder-group block, for both variants (UFS1 with
// 32-bit block pointers, UFS2 with 64-bit ones), and the arithmetic every
// other UFS module does on fragment, block and inode numbers. All integers
// are little-endian, the host order on both targets.

#include <cstddef>
#include <cstdint>

#include "sys/param.h"
#include "sys/types.h"

// Where a superblock may lie, in the order they are tried.
inline constexpr int64_t SBLOCK_UFS2 = 65536;
inline constexpr int64_t SBLOCK_UFS1 = 8192;
inline constexpr int64_t SBLOCK_FLOPPY = 0;
inline constexpr int64_t SBLOCK_PIGGY = 262144;
inline constexpr int64_t SBLOCKSEARCH[] = {SBLOCK_UFS2, SBLOCK_UFS1, SBLOCK_FLOPPY, SBLOCK_PIGGY, -1};
inline constexpr int SBLOCKSIZE = 8192;
inline constexpr int SBLOCK_STRUCT = 1376;  // the superblock proper
inline constexpr int FS_MINBSIZE = 1376;
inline constexpr int FS_MAXBSIZE = 65536;
inline constexpr int MAXFRAG = 8;
inline constexpr int UFS_NDADDR = 12;  // direct block pointers
inline constexpr int UFS_NIADDR = 3;   // indirect block pointers
inline constexpr int UFS_NXADDR = 2;   // extended-attribute block pointers
inline constexpr int FSMAXSNAP = 20;
// A snapshot's block pointers below a block's worth of fragments are marks:
// the volume's block needs no copy, or was a snapshot's own block.
inline constexpr int64_t SNAPBLK_NOCOPY = 1;
inline constexpr int64_t SNAPBLK_SNAP = 2;
inline constexpr int MAXMNTLEN = 468;
inline constexpr int MAXVOLLEN = 32;
inline constexpr int DEV_BSHIFT_UFS = 9;  // sectors of the device

inline constexpr int32_t FS_UFS1_MAGIC = 0x011954;
inline constexpr int32_t FS_UFS2_MAGIC = 0x19540119;
inline constexpr int32_t CG_MAGIC = 0x090255;

// fs_flagword.
inline constexpr int32_t SBF_UNCLEAN = 0x01;
inline constexpr int32_t SBF_SOFTDEP = 0x02;
inline constexpr int32_t SBF_NEEDSCHECK = 0x04;
inline constexpr int32_t SBF_INDEXDIRS = 0x08;
inline constexpr int32_t SBF_ACLS = 0x10;
inline constexpr int32_t SBF_MULTILABEL = 0x20;
inline constexpr int32_t SBF_FLAGSMOVED = 0x80;

inline constexpr int FS_ALLOC_TIME = 0;
inline constexpr int FS_ALLOC_SPACE = 1;
inline constexpr int FS_UFS1_44INODEFMT = 2;  // fs_v1_inodeformat of the newer UFS1 inode format

// One group's summary, in the summary area and in the group block.
struct csum {
  int32_t sum_ndirs;
  int32_t sum_freeblks;
  int32_t sum_freeinos;
  int32_t sum_freefrags;
};
static_assert(sizeof(csum) == 16);

// The file-system totals kept in the superblock.
struct csum_total {
  int64_t sum_ndirs;
  int64_t sum_freeblks;
  int64_t sum_freeinos;
  int64_t sum_freefrags;
  int64_t sum_freeclusters;
  int64_t sum_spare[3];
};
static_assert(sizeof(csum_total) == 64);

struct fs {
  int32_t fs_kept0[2];
  int32_t fs_sbfrag;
  int32_t fs_cgfrag;
  int32_t fs_inofrag;
  int32_t fs_datafrag;
  int32_t fs_v1_cgstagger;
  int32_t fs_v1_cgmask;
  int32_t fs_v1_time;
  int32_t fs_v1_size;
  int32_t fs_v1_dsize;
  int32_t fs_ngroups;
  int32_t fs_blksize;
  int32_t fs_fragsize;
  int32_t fs_fpb;
  int32_t fs_reservepct;
  int32_t fs_kept64[2];
  int32_t fs_blkmask;
  int32_t fs_fragmask;
  int32_t fs_blkshift;
  int32_t fs_fragszshift;
  int32_t fs_maxclusterblks;
  int32_t fs_maxblkspergroup;
  int32_t fs_fpbshift;
  int32_t fs_fragtosector;
  int32_t fs_sbused;
  int32_t fs_kept108[2];
  int32_t fs_ptrsperblk;
  int32_t fs_inosperblk;
  int32_t fs_kept124;
  int32_t fs_allocpref;
  int32_t fs_kept132[3];
  int32_t fs_ident[2];
  int32_t fs_v1_sumaddr;
  int32_t fs_sumsize;
  int32_t fs_cgblksize;
  int32_t fs_kept164[5];
  int32_t fs_inospergroup;
  int32_t fs_fragspergroup;
  struct csum fs_v1_totals;
  uint8_t fs_modified;
  uint8_t fs_cleanflag;
  uint8_t fs_readonly;
  int8_t fs_v1_flags;
  uint8_t fs_mountpath[MAXMNTLEN];
  uint8_t fs_volumename[MAXVOLLEN];
  uint64_t fs_kept712;
  int32_t fs_kept720;
  int32_t fs_kept724;
  uint32_t fs_memwords[28];  // memory only: see the mount record
  uint32_t fs_dirsinrow;
  uint32_t fs_sumarray;
  uint32_t fs_maxclusterpergroup;
  uint32_t fs_activegroups;
  int32_t fs_kept856;
  int32_t fs_maxiosize;
  int64_t fs_kept864[17];
  int64_t fs_sblockloc;
  struct csum_total fs_totals;
  int64_t fs_wtime;
  int64_t fs_nfrags;
  int64_t fs_ndatafrags;
  int64_t fs_sumaddr;
  int64_t fs_pendingsectors;
  int32_t fs_pendinginos;
  int32_t fs_snapinos[FSMAXSNAP];
  int32_t fs_avgfilesz;
  int32_t fs_avgfilesperdir;
  int32_t fs_savedcgblksize;
  int32_t fs_kept1208[26];
  int32_t fs_flagword;
  int32_t fs_clustersumlen;
  int32_t fs_maxshortlink;
  int32_t fs_v1_inodeformat;
  uint64_t fs_maxfilebytes;
  int64_t fs_blkmask64;
  int64_t fs_fragmask64;
  int32_t fs_kept1352;
  int32_t fs_kept1356[2];
  int32_t fs_kept1364[2];
  int32_t fs_magicnum;
};
static_assert(sizeof(fs) == SBLOCK_STRUCT);
static_assert(offsetof(fs, fs_ngroups) == 44 && offsetof(fs, fs_sbused) == 104 && offsetof(fs, fs_sumsize) == 156);
static_assert(offsetof(fs, fs_v1_totals) == 192 && offsetof(fs, fs_cleanflag) == 209 && offsetof(fs, fs_v1_flags) == 211);
static_assert(offsetof(fs, fs_volumename) == 680 && offsetof(fs, fs_dirsinrow) == 840 && offsetof(fs, fs_maxiosize) == 860);
static_assert(offsetof(fs, fs_sblockloc) == 1000 && offsetof(fs, fs_totals) == 1008 && offsetof(fs, fs_wtime) == 1072);
static_assert(offsetof(fs, fs_pendinginos) == 1112 && offsetof(fs, fs_avgfilesz) == 1196);
static_assert(offsetof(fs, fs_flagword) == 1312 && offsetof(fs, fs_maxfilebytes) == 1328);
static_assert(offsetof(fs, fs_magicnum) == 1372);

// The cylinder-group block's header; the maps follow at the offsets it names.
struct cg {
  int32_t cg_kept0;
  int32_t cg_magicnum;
  int32_t cg_v1_time;
  int32_t cg_index;
  int16_t cg_v1_ncyl;
  int16_t cg_v1_ninodes;
  int32_t cg_nfrags;
  struct csum cg_sum;
  int32_t cg_blkrotor;
  int32_t cg_fragrotor;
  int32_t cg_irotor;
  int32_t cg_fragruns[MAXFRAG];
  int32_t cg_kept84;
  int32_t cg_kept88;
  uint32_t cg_inomapoff;
  uint32_t cg_fragmapoff;
  uint32_t cg_mapsend;
  uint32_t cg_clustercountoff;
  uint32_t cg_clustermapoff;
  uint32_t cg_clustermapblks;
  uint32_t cg_ninodes;
  uint32_t cg_initedinos;
  int32_t cg_kept124[3];
  int64_t cg_wtime;
  int64_t cg_kept144[3];
};
static_assert(sizeof(cg) == 168);
static_assert(offsetof(cg, cg_fragruns) == 52 && offsetof(cg, cg_inomapoff) == 92 && offsetof(cg, cg_wtime) == 136);

inline bool fs_is_ufs2(const struct fs *fs) { return fs->fs_magicnum == FS_UFS2_MAGIC; }
inline int fs_inode_size(const struct fs *fs) { return fs_is_ufs2(fs) ? 256 : 128; }

// ---- the arithmetic of addresses ------------------------------------------------

// First fragment of group g, and where its metadata starts (UFS1 staggers it).
inline int64_t cgbase(const struct fs *fs, int64_t g) { return g * fs->fs_fragspergroup; }
inline int64_t cgstart(const struct fs *fs, int64_t g) {
  if (fs_is_ufs2(fs)) return cgbase(fs, g);
  return cgbase(fs, g) + int64_t(fs->fs_v1_cgstagger) * (g & ~int64_t(fs->fs_v1_cgmask));
}
inline int64_t cgtod(const struct fs *fs, int64_t g) { return cgstart(fs, g) + fs->fs_cgfrag; }
inline int64_t cgimin(const struct fs *fs, int64_t g) { return cgstart(fs, g) + fs->fs_inofrag; }
inline int64_t cgsblock(const struct fs *fs, int64_t g) { return cgstart(fs, g) + fs->fs_sbfrag; }
inline int64_t cgdmin(const struct fs *fs, int64_t g) { return cgstart(fs, g) + fs->fs_datafrag; }
inline int64_t dtog(const struct fs *fs, int64_t frag) { return frag / fs->fs_fragspergroup; }
inline int64_t dtogd(const struct fs *fs, int64_t frag) { return frag % fs->fs_fragspergroup; }
inline int64_t fsbtodb(const struct fs *fs, int64_t frag) { return frag << fs->fs_fragtosector; }
inline int64_t dbtofsb(const struct fs *fs, int64_t sector) { return sector >> fs->fs_fragtosector; }

// Inode number to group, to the fragment of its block and to its slot there.
inline int64_t ino_to_cg(const struct fs *fs, uint32_t ino) { return ino / uint32_t(fs->fs_inospergroup); }
inline int64_t ino_to_fsba(const struct fs *fs, uint32_t ino) {
  uint32_t ipg = uint32_t(fs->fs_inospergroup);
  return cgimin(fs, ino / ipg) + int64_t((ino % ipg) / uint32_t(fs->fs_inosperblk)) * fs->fs_fpb;
}
inline int ino_to_fsbo(const struct fs *fs, uint32_t ino) { return int(ino % uint32_t(fs->fs_inosperblk)); }

// Offsets and sizes, from the superblock's masks and shifts.
inline int64_t blkoff(const struct fs *fs, int64_t off) { return off & fs->fs_blkmask64; }
inline int64_t fragoff(const struct fs *fs, int64_t off) { return off & fs->fs_fragmask64; }
inline int64_t lblkno(const struct fs *fs, int64_t off) { return off >> fs->fs_blkshift; }
inline int64_t lblktosize(const struct fs *fs, int64_t lbn) { return lbn << fs->fs_blkshift; }
inline int64_t numfrags(const struct fs *fs, int64_t bytes) { return bytes >> fs->fs_fragszshift; }
inline int64_t fragroundup(const struct fs *fs, int64_t bytes) {
  return (bytes + fs->fs_fragmask64) & int64_t(fs->fs_fragmask);
}
inline int64_t blkroundup(const struct fs *fs, int64_t bytes) {
  return (bytes + fs->fs_blkmask64) & int64_t(fs->fs_blkmask);
}
inline int64_t blkstofrags(const struct fs *fs, int64_t blks) { return blks << fs->fs_fpbshift; }
inline int64_t fragstoblks(const struct fs *fs, int64_t frags) { return frags >> fs->fs_fpbshift; }
inline int64_t blknum(const struct fs *fs, int64_t frag) { return frag & ~int64_t(fs->fs_fpb - 1); }
inline int fragnum(const struct fs *fs, int64_t frag) { return int(frag & (fs->fs_fpb - 1)); }

// Size of logical block lbn of a file of the given size: a whole block past
// the direct blocks or below the end, else the fragment-rounded tail.
inline int ffs_blksize(const struct fs *fs, uint64_t size, int64_t lbn) {
  if (lbn >= UFS_NDADDR || uint64_t(lbn + 1) << fs->fs_blkshift <= size) return fs->fs_blksize;
  return int(fragroundup(fs, blkoff(fs, int64_t(size))));
}

// The group block's maps.
inline uint8_t *cg_inosused(struct cg *cgp) { return reinterpret_cast<uint8_t *>(cgp) + cgp->cg_inomapoff; }
inline uint8_t *cg_blksfree(struct cg *cgp) { return reinterpret_cast<uint8_t *>(cgp) + cgp->cg_fragmapoff; }
inline uint8_t *cg_clustersfree(struct cg *cgp) { return reinterpret_cast<uint8_t *>(cgp) + cgp->cg_clustermapoff; }
inline int32_t *cg_clustersum(struct cg *cgp) {
  return reinterpret_cast<int32_t *>(reinterpret_cast<uint8_t *>(cgp) + cgp->cg_clustercountoff);
}

// Whether a group block read for group cg may be used: its magic number and
// index, its map offsets with their lengths inside the block and past the
// header, its counts within the superblock's, and its rotors inside the
// group. A group that fails is treated as one without a magic number.
[[nodiscard]] bool ffs_cg_usable(const struct fs *fs, const struct cg *cgp, int64_t cg);

// A block's fragments in a free-fragment map: all set, set them, clear them.
// Any fs_fpb but 1, 2, 4 and 8 is a broken superblock and panics.
bool ffs_isblock(const struct fs *fs, const uint8_t *map, int64_t blkno);
void ffs_setblock(const struct fs *fs, uint8_t *map, int64_t blkno);
void ffs_clrblock(const struct fs *fs, uint8_t *map, int64_t blkno);

// ---- the superblock ------------------------------------------------------------

// Whether a superblock read at byte offset `loc` is one to use.
[[nodiscard]] bool ffs_sbvalid(const struct fs *fs, int64_t loc);
// The memory-side conversion after reading (UFS1's 32-bit fields, the legacy
// flag byte, defaults of the placement hints). The UFS1 disk value of
// fs_maxfilebytes is returned in *saved_maxfilebytes.
void ffs_oldfscompat_read(struct fs *fs, int64_t loc, uint64_t *saved_maxfilebytes, bool bigcgs);
// The reverse, on the copy that goes to disk.
void ffs_oldfscompat_write(struct fs *fs, uint64_t saved_maxfilebytes, bool bigcgs);
// The layout values after the conversions: 0, or EINVAL when they contradict
// each other or the size of the superblock buffer.
[[nodiscard]] int ffs_sbcheck_layout(const struct fs *fs);
// Where the superblock is written back: fs_sblockloc, or the standard offset
// of its variant when that is where it must go. True when it moves.
bool ffs_sblockloc_corrected(const struct fs *fs, int64_t *loc);
