/*
 * Fixes the byte layout of the 128-byte UFS1 and 256-byte UFS2 inode records, with assertions that
 * stop the build if a field moves. The UFS1 record keeps times and block pointers in 32 bits, the
 * UFS2 one in 64, so code handling both must first pick the variant, as the DIP_* helpers of
 * inode.h do. Mode bits and flags have the same values in both.
 */
#pragma once
// The on-disk inodes of both UFS variants, the mode bits and the file flags.

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t UFS_ROOTINO = 2;   // the root directory
inline constexpr uint32_t UFS_WINO = 1;      // the inode number of whiteout entries
inline constexpr int UFS1_MAXSYMLINKLEN = 60;  // 12 direct and 3 indirect 32-bit pointers
// The same 15 pointers at 64 bits each: 15 * 8 = 120.
inline constexpr int UFS2_MAXSYMLINKLEN = 120;

// Mode: type and permission bits.
inline constexpr uint16_t IFMT = 0170000;
// The types are values, not independent bits: IFBLK (0060000) contains the bits of IFDIR and
// IFCHR. Mask with IFMT and compare for equality. Divided by 4096 they give directory entry types,
// so IFWHT becomes 14, DT_WHT_UFS.
inline constexpr uint16_t IFIFO = 0010000;
inline constexpr uint16_t IFCHR = 0020000;
inline constexpr uint16_t IFDIR = 0040000;
inline constexpr uint16_t IFBLK = 0060000;
inline constexpr uint16_t IFREG = 0100000;
inline constexpr uint16_t IFLNK = 0120000;
inline constexpr uint16_t IFSOCK = 0140000;
inline constexpr uint16_t IFWHT = 0160000;
inline constexpr uint16_t ISUID = 04000;
inline constexpr uint16_t ISGID = 02000;
inline constexpr uint16_t ISVTX = 01000;

// File flags.
inline constexpr uint32_t FF_USER_NODUMP = 0x00000001;
inline constexpr uint32_t FF_USER_IMMUTABLE = 0x00000002;
inline constexpr uint32_t FF_USER_APPEND = 0x00000004;
inline constexpr uint32_t FF_USER_OPAQUE = 0x00000008;
inline constexpr uint32_t FF_USER_NOUNLINK = 0x00000010;
// A mask over the low 16 bits, not a flag; the FF_SYS_* flags and FF_UNTRUSTED_IMMUTABLE lie above
// it.
inline constexpr uint32_t FF_USER_SETTABLE = 0x0000ffff;
inline constexpr uint32_t FF_SYS_ARCHIVED = 0x00010000;
inline constexpr uint32_t FF_SYS_IMMUTABLE = 0x00020000;
inline constexpr uint32_t FF_SYS_APPEND = 0x00040000;
inline constexpr uint32_t FF_SYS_NOUNLINK = 0x00100000;
inline constexpr uint32_t FF_SYS_SNAPSHOT = 0x00200000;
inline constexpr uint32_t FF_UNTRUSTED_IMMUTABLE = 0x10000000;

struct ufs1_dinode {
  uint16_t di_mode;
  int16_t di_nlink;
  uint16_t di_kept4[2];
  uint64_t di_size;
  int32_t di_atime;
  int32_t di_atimensec;
  int32_t di_mtime;
  int32_t di_mtimensec;
  int32_t di_ctime;
  int32_t di_ctimensec;
  int32_t di_db[12];
  int32_t di_ib[3];
  uint32_t di_flags;
  int32_t di_blocks;
  int32_t di_gen;
  uint32_t di_uid;
  uint32_t di_gid;
  // Fills bytes 120 to 127, bringing the record to 128.
  int32_t di_kept120[2];
};
static_assert(sizeof(ufs1_dinode) == 128);
static_assert(offsetof(ufs1_dinode, di_db) == 40 && offsetof(ufs1_dinode, di_flags) == 100 &&
              offsetof(ufs1_dinode, di_uid) == 112);

struct ufs2_dinode {
  uint16_t di_mode;
  int16_t di_nlink;
  uint32_t di_uid;
  uint32_t di_gid;
  uint32_t di_blksize;
  uint64_t di_size;
  uint64_t di_blocks;
  int64_t di_atime;
  int64_t di_mtime;
  int64_t di_ctime;
  int64_t di_birthtime;
  // The nanoseconds start with mtime, whereas the seconds above start with atime.
  int32_t di_mtimensec;
  int32_t di_atimensec;
  int32_t di_ctimensec;
  int32_t di_birthnsec;
  int32_t di_gen;
  uint32_t di_kernflags;
  uint32_t di_flags;
  int32_t di_extsize;
  int64_t di_extb[2];
  int64_t di_db[12];
  int64_t di_ib[3];
  int64_t di_kept232[3];
};
static_assert(sizeof(ufs2_dinode) == 256);
static_assert(offsetof(ufs2_dinode, di_size) == 16 && offsetof(ufs2_dinode, di_gen) == 80 &&
              offsetof(ufs2_dinode, di_extb) == 96 && offsetof(ufs2_dinode, di_db) == 112 &&
              offsetof(ufs2_dinode, di_ib) == 208);
