#pragma once
// Pipes: a pair of connected byte streams, each end with its own buffer in
// the pipe map and a direct-write map of a large writer's held pages.

#include "sys/cdefs.h"
#include "sys/fcntl.h"
#include "sys/mutex.h"
#include "sys/selinfo.h"
#include "sys/time.h"
#include "sys/types.h"

struct file;
struct fileops;
struct sigio;
struct vm_page;

#define PIPE_SIZE 16384      // buffer of a new pipe
#define BIG_PIPE_SIZE 65536  // largest buffer
#define SMALL_PIPE_SIZE 4096  // one page: the buffer when pipe memory is short
#define MINPIPESIZE (PIPE_SIZE / 3)  // a waiting writer is woken below this
// PIPE_BUF (sys/fcntl.h): a write of at most that is never split, and that much
// free space makes a pipe writable.
#define PIPE_MINDIRECT 8192  // smallest vector (and buffer) for a direct write
#define PIPENPAGES (BIG_PIPE_SIZE / 4096 + 1)

struct pipebuf {
  u_int cnt;     // bytes held
  u_int in;      // input index
  u_int out;     // output index
  u_int size;    // 0: no buffer
  caddr_t buffer;  // in the pipe map
};

// The writer's pages a reader copies from during a direct write.
struct pipemapping {
  u_int cnt;     // bytes still to be read
  u_int pos;     // offset of the data in the first page
  int npages;    // pages held
  struct vm_page *ms[PIPENPAGES];
};

// State flags.
#define PIPE_ASYNC 0x004
#define PIPE_WANTR 0x008
#define PIPE_WANTW 0x010
#define PIPE_WANT 0x020
#define PIPE_SEL 0x040
#define PIPE_EOF 0x080
#define PIPE_LOCKFL 0x100
#define PIPE_LWANT 0x200
#define PIPE_DIRECTW 0x400
#define PIPE_DIRECTOK 0x800

struct pipepair;

// One end; every field is guarded by the pair mutex.
struct pipe {
  struct pipebuf pipe_buffer;
  struct pipemapping pipe_map;
  struct selinfo pipe_sel;
  struct timespec pipe_atime, pipe_mtime, pipe_ctime;
  struct sigio *pipe_sigio;
  struct pipe *pipe_peer;
  struct pipepair *pipe_pair;
  u_int pipe_state;
  int pipe_busy;
  int pipe_present;
};

struct pipepair {
  struct pipe pp_rpipe;
  struct pipe pp_wpipe;
  struct mtx pp_mtx;  // "pipe mutex", recursive
};

extern const struct fileops pipeops;
extern int amountpipes, amountpipekva, pipefragretry, pipeallocfail, piperesizefail, piperesizeallowed;

__BEGIN_DECLS
int sys_pipe(struct thread *td, const uint32_t *args);
void pipeinit(void *);
__END_DECLS
