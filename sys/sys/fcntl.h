#pragma once
// Open flags, fcntl commands and the record-lock request.

#include "sys/types.h"

#define O_RDONLY 0x0000
#define O_WRONLY 0x0001
#define O_RDWR 0x0002
#define O_ACCMODE 0x0003
#define O_NONBLOCK 0x0004
#define O_APPEND 0x0008
#define O_SHLOCK 0x0010    // take a shared whole-file lock at open
#define O_EXLOCK 0x0020    // take an exclusive whole-file lock at open
#define O_ASYNC 0x0040
#define O_FSYNC 0x0080
#define O_NOFOLLOW 0x0100  // do not follow a symbolic link as last component
#define O_CREAT 0x0200
#define O_TRUNC 0x0400
#define O_EXCL 0x0800
#define O_DIRECT 0x10000

// The open flags a file keeps, in their mode form.
#define FMASK 0x100cf

// Open(2) flags to mode flags and back.
#define FFLAGS(oflags) ((oflags) + 1)
#define OFLAGS(fflags) ((fflags) - 1)

#define F_DUPFD 0
#define F_GETFD 1
#define F_SETFD 2
#define F_GETFL 3
#define F_SETFL 4
#define F_GETOWN 5
#define F_SETOWN 6
#define F_GETLK 7
#define F_SETLK 8
#define F_SETLKW 9

#define F_RDLCK 1
#define F_UNLCK 2
#define F_WRLCK 3

// Advisory-lock operation flags.
#define F_WAIT 0x010
#define F_FLOCK 0x020
#define F_POSIX 0x040

#define LOCK_SH 0x01
#define LOCK_EX 0x02
#define LOCK_NB 0x04
#define LOCK_UN 0x08

#ifndef SEEK_SET
#define SEEK_SET 0
#define SEEK_CUR 1
#define SEEK_END 2
#endif

// The record-lock request of F_GETLK, F_SETLK and F_SETLKW: 24 bytes.
struct flock {
  int64_t l_start;
  int64_t l_len;
  int32_t l_pid;
  int16_t l_type;
  int16_t l_whence;
};
static_assert(sizeof(struct flock) == 24);

#define _PC_LINK_MAX 1
#define _PC_NAME_MAX 4
#define _PC_PIPE_BUF 6
#define _PC_CHOWN_RESTRICTED 7
#define _PC_NO_TRUNC 8
#define _PC_ASYNC_IO 53
#define PIPE_BUF 512
