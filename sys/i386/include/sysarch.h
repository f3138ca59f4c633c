#pragma once
// Per-process machine extensions: a private LDT.

#include "sys/types.h"
#include "machine/segments.h"

struct thread;
struct mdproc;
struct mdproc;

struct proc_ldt {
  caddr_t ldt_base;        // the descriptors
  int ldt_len;             // number of descriptors
  int ldt_refcnt;          // processes sharing it
  union descriptor ldt_sd; // its GDT descriptor
};

__BEGIN_DECLS
void set_user_ldt(struct mdproc *mdp);
__END_DECLS

// sysarch operations.
#define I386_GET_LDT 0
#define I386_SET_LDT 1
#define I386_GET_IOPERM 3
#define I386_SET_IOPERM 4
#define I386_VM86 6
#define I386_GET_FSBASE 7
#define I386_SET_FSBASE 8
#define I386_GET_GSBASE 9
#define I386_SET_GSBASE 10

struct thread;
struct mdproc;
struct sysarch_args;
__BEGIN_DECLS
int sysarch(struct thread *td, struct sysarch_args *uap);
struct proc_ldt *user_ldt_alloc(struct mdproc *mdp, int len);
void user_ldt_free(struct thread *td);
extern int ldt_warnings;
__END_DECLS

// Arguments of the I/O permission operations.
struct i386_ioperm_args {
  uint32_t start;
  uint32_t length;
  uint32_t enable;
};
static_assert(sizeof(struct i386_ioperm_args) == 12);

struct thread;
__BEGIN_DECLS
int i386_extend_pcb(struct thread *td);
int i386_set_ioperm(struct thread *td, struct i386_ioperm_args *ua);
int i386_get_ioperm(struct thread *td, struct i386_ioperm_args *ua);
__END_DECLS
