#pragma once
// Threads, processes and credentials.
// interim: the process code does not exist yet; a thread and a process carry
// only the fields the machine layer, the lock code and the system-call
// handlers built so far read, and a credential only its user ID. The
// process code replaces this header.

#include "sys/param.h"
#include "sys/types.h"
#include "machine/pmap.h"
#include "machine/proc.h"

struct ucred {
  uid_t cr_uid;  // effective user ID
};

struct pcb;
struct trapframe;
struct sysentvec;

// interim: the address-space record of the virtual-memory code; only its
// physical map is read here.
struct vmspace {
  struct pmap vm_pmap;
};

struct proc {
  pid_t p_pid;
  int32_t p_flag;
  struct vmspace *p_vmspace;
  struct sysentvec *p_sysent;  // system-call vector
  uint8_t p_pfsflags;          // debugger flags
  char p_comm[MAXCOMLEN + 1];
  struct mdproc p_md;
};

struct thread {
  struct ucred *td_ucred;
  int32_t td_retval[2];  // system-call results
  int td_pflags;         // private flags, touched only by the thread itself
  struct proc *td_proc;
  int32_t td_flags;
  int32_t td_critnest;       // critical-section nesting
  vm_offset_t td_kstack;     // kernel stack
  int td_kstack_pages;       // ... and its size in pages
  struct pcb *td_pcb;
  struct trapframe *td_frame;
  struct mdthread td_md;
};

#define TDP_DEADLKTREAT 0x00000040  // lock-order exceptions during user copies

#define P_SYSTEM 0x00200  // a kernel process

#define PF_FORK 0x04  // a forked child inherits single-stepping

// Fork flags.
#define RFPROC (1 << 4)  // a new process
#define RFMEM (1 << 5)   // share the address space

__BEGIN_DECLS
extern struct proc proc0;
extern struct thread thread0;

void proc_linkup(struct proc *p, struct thread *td);
void fork_exit(void (*callout)(void *, struct trapframe *), void *arg, struct trapframe *frame);
void fork_return(struct thread *td, struct trapframe *frame);

void critical_enter(void);
void critical_exit(void);
void spinlock_enter(void);
void spinlock_exit(void);

// Machine side of thread and process life.
void cpu_thread_setup(struct thread *td);
void cpu_fork(struct thread *td1, struct proc *p2, struct thread *td2, int flags);
void cpu_set_fork_handler(struct thread *td, void (*func)(void *, struct trapframe *), void *arg);
void cpu_thread_exit(struct thread *td);
void cpu_thread_swapin(struct thread *td);
void cpu_thread_swapout(struct thread *td);
void cpu_set_upcall(struct thread *td, struct thread *td0);
int cpu_set_user_tls(struct thread *td, uint32_t base);
bool is_physical_memory(vm_paddr_t addr);
__END_DECLS
