#pragma once
// The 96-byte file status record of fstat.
// interim: the layout the file-system code will own; the descriptor code
// only fills records of objects without a vnode and copies them out.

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

#define S_IFIFO 0010000
