#pragma once
// Descriptor tables: the per-process map from descriptors to open files,
// its two-form lock, and the operations fork, exec and exit call.

#include "sys/cdefs.h"
#include "sys/mutex.h"
#include "sys/queue.h"
#include "sys/types.h"

struct file;
struct kqueue;
struct proc;
struct stat;
struct thread;
struct vnode;

#define NDFILE 20        // descriptors held in the record itself
#define NDSLOTTYPE uint32_t
#define NDENTRIES 32     // descriptors per bitmap word

#define FD_CLOEXEC 1     // descriptor flag: close on exec

// The record and its built-in storage are one allocation (struct filedesc0).
struct filedesc {
  struct file **fd_ofiles;       // slot i: the file of descriptor i, or null
  char *fd_fileflags;            // per-descriptor FD_CLOEXEC
  struct vnode *fd_curdir;       // referenced
  struct vnode *fd_rootdir;      // referenced, or null
  struct vnode *fd_jaildir;      // referenced, or null
  int32_t fd_tablesize;          // NDFILE at creation, then a multiple of 32
  NDSLOTTYPE *fd_usedmap;        // bit i: descriptor i allocated
  int32_t fd_highest;            // highest allocated descriptor, -1 when none
  int32_t fd_lowfree;            // no descriptor below it is free
  uint16_t fd_umask;
  uint16_t fd_sharers;           // processes using the table
  uint16_t fd_holds;             // under fdesc_mtx
  struct mtx fd_mutex;           // "filedesc structure": the lock state below
  int32_t fd_lockstate;          // 0 free, 1 short form, 2 sleepable form
  int32_t fd_lockwaiters;
  slist_head<struct kqueue> fd_kqueues;  // queues created through this table
  int32_t fd_leaderholds;        // closes and dup-overs in progress (leader-shared)
  int32_t fd_leaderwakeup;       // fdfree waits for fd_leaderholds
};

struct filedesc0 {
  struct filedesc fd_fd;
  struct file *fd_dfiles[NDFILE];
  char fd_dfileflags[NDFILE];
  NDSLOTTYPE fd_dmap[1];
};

// One per process leader using a table shared between leaders.
struct filedesc_to_leader {
  int32_t fdl_refs;
  int32_t fdl_busy;        // closef walks using this leader
  int32_t fdl_sleeping;    // fdfree waits for fdl_busy
  struct proc *fdl_leader;
  struct filedesc_to_leader *fdl_prev, *fdl_next;  // the table's ring
};

extern struct mtx fdesc_mtx;  // every process's p_fd and every fd_holds

__BEGIN_DECLS
void fdtable_lock(struct filedesc *fdp);
void fdtable_unlock(struct filedesc *fdp);
void fdtable_lock_fast(struct filedesc *fdp);
void fdtable_unlock_fast(struct filedesc *fdp);

int fd_first_free(struct filedesc *fdp, int low, int size);
int fd_last_used(struct filedesc *fdp, int low, int size);
int fdisused(struct filedesc *fdp, int fd);
void fdused(struct filedesc *fdp, int fd);
void fdunused(struct filedesc *fdp, int fd);
void fdgrowtable(struct filedesc *fdp, int nfd);
[[nodiscard]] int fdalloc(struct thread *td, int minfd, int *result);
int fdavail(struct thread *td, int n);
struct filedesc *fdinit(struct filedesc *fdp);
struct filedesc *fdcopy(struct filedesc *fdp);
struct filedesc *fdshare(struct filedesc *fdp);
void fdunshare(struct proc *p, struct thread *td);
void fdfree(struct thread *td);
struct filedesc *fdhold(struct proc *p);
void fddrop(struct filedesc *fdp);
void setugidsafety(struct thread *td);
void fdcloseexec(struct thread *td);
[[nodiscard]] int fdcheckstd(struct thread *td);
void mountcheckdirs(struct vnode *olddp, struct vnode *newdp);
struct filedesc_to_leader *filedesc_to_leader_alloc(struct filedesc_to_leader *old, struct filedesc *fdp,
                                                    struct proc *leader);
// The descriptor limit of the thread's process: the smaller of
// RLIMIT_NOFILE and kern.maxfilesperproc, compared unsigned.
u_int fd_limit(struct thread *td);

// Duplication forms of do_dup.
#define DUP_LOWEST 0
#define DUP_EXACT 1
[[nodiscard]] int do_dup(struct thread *td, int form, int old, int new_fd, int32_t *retval);
[[nodiscard]] int kern_close(struct thread *td, int fd);
[[nodiscard]] int kern_fcntl(struct thread *td, int fd, int cmd, intptr_t arg);
[[nodiscard]] int kern_fstat(struct thread *td, int fd, struct stat *sbp);
// Makes /dev/fd/0-2 and their aliases stdin, stdout and stderr.
void fildesc_drvinit(void *);
[[nodiscard]] int dupfdopen(struct thread *td, struct filedesc *fdp, int indx, int dfd, int mode, int error);
__END_DECLS
