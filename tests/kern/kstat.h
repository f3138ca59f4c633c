#pragma once
// The kernel's 96-byte status record as tests see it: the host C library
// has a struct stat of its own, so kernel routines that fill one are called
// through kstat_of.

#include <cstdint>

struct kstat {
  uint32_t st_dev, st_ino;
  uint16_t st_mode, st_nlink;
  uint32_t st_uid, st_gid, st_rdev;
  int32_t st_atime_sec, st_atime_nsec, st_mtime_sec, st_mtime_nsec, st_ctime_sec, st_ctime_nsec;
  int64_t st_size, st_blocks;
  uint32_t st_blksize, st_flags, st_gen;
  int32_t st_lspare, st_birthtime_sec, st_birthtime_nsec;
  uint32_t st_spare[2];
};
static_assert(sizeof(kstat) == 96);

struct stat;
inline struct stat *kstat_of(kstat *sb) { return reinterpret_cast<struct stat *>(sb); }
