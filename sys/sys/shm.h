#pragma once
// System V shared memory: the segment records, the limits, the calls and
// the fork and exit hooks of address spaces that hold attachments.

#include "sys/cdefs.h"
#include "sys/ipc.h"

#define SHM_RDONLY 0x1000  // attach read-only
#define SHM_RND 0x2000     // round the attach address down
#define SHMLBA 4096        // attach addresses are multiples of this
#define SHM_STAT 13        // status by slot index
#define SHM_INFO 14        // usage summary

// Segment state bits of the mode.
#define SHMSEG_FREE 0x0200
#define SHMSEG_REMOVED 0x0400  // key dropped, destroyed at the last detach; also: being created
#define SHMSEG_ALLOCATED 0x0800
#define SHMSEG_WANTED 0x1000   // a sys_shmget caller waits for the slot

// The segment record as user space sees it: 48 bytes, i386 layout.
struct shmid_ds {
  struct ipc_perm shm_perm;
  int32_t shm_segsz;
  int32_t shm_lpid;  // last attacher
  int32_t shm_cpid;  // creator
  int16_t shm_nattch;
  int16_t shm_pad;
  int32_t shm_atime;
  int32_t shm_dtime;
  int32_t shm_ctime;
  uint32_t shm_internal;  // the memory object, opaque
};
static_assert(sizeof(struct shmid_ds) == 48);

// A slot as the kernel keeps it (and kern.ipc.shmsegs exports it): 52 bytes.
struct shmid_kernel {
  struct shmid_ds u;
  uint32_t reserved;  // always 0
};
static_assert(sizeof(struct shmid_kernel) == 52);

// The old control call's status record: 44 bytes.
struct oshmid_ds {
  struct ipc_perm shm_perm;
  int32_t shm_segsz;
  uint16_t shm_cpid;
  uint16_t shm_lpid;
  int16_t shm_nattch;
  int16_t shm_pad;
  int32_t shm_atime;
  int32_t shm_dtime;
  int32_t shm_ctime;
  uint32_t shm_handle;
};
static_assert(sizeof(struct oshmid_ds) == 44);

// The usage summary of SHM_INFO: 24 bytes.
struct shm_info {
  int32_t used_ids;
  uint32_t shm_tot, shm_rss, shm_swp, swap_attempts, swap_successes;
};
static_assert(sizeof(struct shm_info) == 24);

// Limits, returned whole by IPC_INFO: 20 bytes.
struct shminfo {
  int32_t shmmax;  // largest segment, bytes
  int32_t shmmin;  // smallest segment, bytes
  int32_t shmmni;  // segment slots
  int32_t shmseg;  // attachments per address space
  int32_t shmall;  // pages of all segments
};
static_assert(sizeof(struct shminfo) == 20);
extern struct shminfo shminfo;
extern int shm_use_phys, shm_allow_removed;

struct proc;
struct vmspace;

__BEGIN_DECLS
int sys_shmsys(struct thread *td, void *args);
int sys_shmat(struct thread *td, void *args);
int sys_shmctl(struct thread *td, void *args);
int sys_shmdt(struct thread *td, void *args);
int sys_shmget(struct thread *td, void *args);
void shminit(void);
[[nodiscard]] int shmunload(void);
int sysvshm_modload(struct module *mod, int what, void *arg);
// Called by the virtual-memory layer; they do nothing while the module is unloaded.
void shmfork(struct proc *p1, struct proc *p2);
void shmexit(struct vmspace *vm);
extern void (*shmfork_hook)(struct proc *p1, struct proc *p2);
extern void (*shmexit_hook)(struct vmspace *vm);
__END_DECLS
