#pragma once
// File status as user programs see it: the current 96-byte record, the
// older 64-byte record and the wide 96-byte record, the mode bits, and the
// conversions from the current record to the two others.

#include <cstddef>

#include "sys/types.h"

struct stat {
  uint32_t st_dev;
  uint32_t st_ino;
  uint16_t st_mode;
  uint16_t st_nlink;
  uint32_t st_uid;
  uint32_t st_gid;
  uint32_t st_rdev;
  int32_t st_atime_sec, st_atime_nsec;
  int32_t st_mtime_sec, st_mtime_nsec;
  int32_t st_ctime_sec, st_ctime_nsec;
  int64_t st_size;
  int64_t st_blocks;
  uint32_t st_blksize;
  uint32_t st_flags;
  uint32_t st_gen;
  int32_t st_lspare;
  int32_t st_birthtime_sec, st_birthtime_nsec;
  uint32_t st_spare[2];
};
static_assert(sizeof(struct stat) == 96);
static_assert(offsetof(struct stat, st_size) == 48);
static_assert(offsetof(struct stat, st_birthtime_sec) == 80);

// The older record of ostat and olstat.
struct ostat {
  uint16_t st_dev;
  uint16_t st_pad0;
  uint32_t st_ino;
  uint16_t st_mode;
  uint16_t st_nlink;
  uint16_t st_uid;
  uint16_t st_gid;
  uint16_t st_rdev;
  uint16_t st_pad1;
  int32_t st_size;
  int32_t st_atime_sec, st_atime_nsec;
  int32_t st_mtime_sec, st_mtime_nsec;
  int32_t st_ctime_sec, st_ctime_nsec;
  int32_t st_blksize;
  int32_t st_blocks;
  uint32_t st_flags;
  uint32_t st_gen;
};
static_assert(sizeof(struct ostat) == 64);
static_assert(offsetof(struct ostat, st_size) == 20);
static_assert(offsetof(struct ostat, st_blksize) == 48);

// The wide record of nstat and nlstat.
struct nstat {
  uint32_t st_dev;
  uint32_t st_ino;
  uint32_t st_mode;
  uint32_t st_nlink;
  uint32_t st_uid;
  uint32_t st_gid;
  uint32_t st_rdev;
  int32_t st_atime_sec, st_atime_nsec;
  int32_t st_mtime_sec, st_mtime_nsec;
  int32_t st_ctime_sec, st_ctime_nsec;
  int64_t st_size;
  int64_t st_blocks;
  uint32_t st_blksize;
  uint32_t st_flags;
  uint32_t st_gen;
  int32_t st_birthtime_sec, st_birthtime_nsec;
  uint32_t st_spare[2];
} __attribute__((packed, aligned(4)));
static_assert(sizeof(struct nstat) == 96);
static_assert(offsetof(struct nstat, st_size) == 52);
static_assert(offsetof(struct nstat, st_blksize) == 68);
static_assert(offsetof(struct nstat, st_birthtime_sec) == 80);

// Mode bits.
#define S_IFMT 0170000
#define S_IFIFO 0010000
#define S_IFCHR 0020000
#define S_IFDIR 0040000
#define S_IFBLK 0060000
#define S_IFREG 0100000
#define S_IFLNK 0120000
#define S_IFSOCK 0140000
#define S_IFWHT 0160000
#define S_ISUID 0004000
#define S_ISGID 0002000
#define S_ISTXT 0001000
#define ALLPERMS 0007777  // every permission bit, set-id and sticky included
#define ACCESSPERMS 0000777
#define DEFFILEMODE 0000666

void cvtstat(const struct stat *st, struct ostat *ost);
void cvtnstat(const struct stat *sb, struct nstat *nsb);
