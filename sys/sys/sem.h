#pragma once
// System V semaphore sets: the set record, the operation record, the
// limits and the calls.

#include "sys/cdefs.h"
#include "sys/ipc.h"

#define SEM_ALLOC 0x200  // mode bit: the slot holds a set
#define SEM_UNDO 0x1000  // sembuf flag: undo at exit

// sys___semctl commands beyond the common ones.
#define GETNCNT 3
#define GETPID 4
#define GETVAL 5
#define GETALL 6
#define GETZCNT 7
#define SETVAL 8
#define SETALL 9
#define SEM_STAT 10

// The set record as user space sees it: 56 bytes, i386 layout.
struct semid_ds {
  struct ipc_perm sem_perm;
  uint32_t sem_base;  // kernel handle, opaque
  uint16_t sem_nsems;
  uint16_t sem_pad;
  int32_t sem_otime;
  int32_t sem_pad1;
  int32_t sem_ctime;
  int32_t sem_pad2[5];
};
static_assert(sizeof(struct semid_ds) == 56);

// A slot as the kernel keeps it (and kern.ipc.sema exports it): 60 bytes.
struct semid_kernel {
  struct semid_ds u;
  uint32_t reserved;  // always 0
};
static_assert(sizeof(struct semid_kernel) == 60);

struct sembuf {
  uint16_t sem_num;
  int16_t sem_op;  // < 0 take, 0 wait for zero, > 0 give
  int16_t sem_flg;  // IPC_NOWAIT, SEM_UNDO
};
static_assert(sizeof(struct sembuf) == 6);

struct seminfo {
  int semmap;  // entries in the semaphore map (not used otherwise)
  int semmni;  // set slots
  int semmns;  // semaphores in the system
  int semmnu;  // undo records
  int semmsl;  // semaphores per set
  int semopm;  // operations per sys_semop
  int semume;  // undo entries per process
  int semusz;  // undo record size, bytes
  int semvmx;  // largest value
  int semaem;  // largest undo adjustment
};
extern struct seminfo seminfo;

struct proc;

__BEGIN_DECLS
int sys_semsys(struct thread *td, void *args);
int sys___semctl(struct thread *td, void *args);
int sys_semget(struct thread *td, void *args);
int sys_semop(struct thread *td, void *args);
void seminit(void);
[[nodiscard]] int semunload(void);
int sysvsem_modload(struct module *mod, int what, void *arg);
void semexit_myhook(void *arg, struct proc *p);
__END_DECLS
