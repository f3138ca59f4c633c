#pragma once
// The kernel debugger interface: back-end selection, entry, the debugger's
// current thread, fault recovery and stack traces.

#include "machine/setjmp.h"
#include "sys/cdefs.h"
#include "sys/linker_set.h"
#include "sys/types.h"

struct thread;
struct trapframe;
struct pcb;
struct sbuf;

typedef int dbbe_init_f(void);
typedef void dbbe_trace_f(void);
typedef int dbbe_trap_f(int type, int code);

struct kdb_dbbe {
  const char *dbbe_name;
  dbbe_init_f *dbbe_init;
  dbbe_trace_f *dbbe_trace;
  dbbe_trap_f *dbbe_trap;
  int dbbe_active;  // 0 available, -1 unavailable
};

#define KDB_BACKEND(name, init, trace, trap)                   \
  static struct kdb_dbbe name##_dbbe = {#name, init, trace, trap, 0}; \
  DATA_SET(kdb_dbbe_set, name##_dbbe)

SET_DECLARE(kdb_dbbe_set, struct kdb_dbbe);

// Fault recovery inside the debugger: a context saved by setjmp to go
// back to.
struct kdb_jmpbuf {
  struct _jmp_buf buf;
};

#define KDB_STACK_DEPTH 18
struct stack {
  int depth;
  vm_offset_t pcs[KDB_STACK_DEPTH];
};

// The console break sequence: carriage return, '~', control-B.
#define KDB_REQ_DEBUGGER 1

__BEGIN_DECLS
extern int kdb_active;  // nested debugger entries; 0 outside the debugger
extern struct kdb_dbbe *kdb_dbbe;
extern struct trapframe *kdb_frame;
extern struct pcb *kdb_pcb;
extern struct thread *kdb_thread;
extern struct pcb *kdb_thrctx;
extern void (*plev_kdb_callback)(int entering);
extern int just_left_kernel_debugger;

void kdb_init(void);
int kdb_dbbe_select(const char *name);
void kdb_enter(const char *why);
int kdb_trap(int type, int code, struct trapframe *tf);
void kdb_backtrace(void);
int kdb_alt_break(int key, int *state);
struct kdb_jmpbuf *kdb_jmpbuf(struct kdb_jmpbuf *buf);
void kdb_reenter(void);
struct pcb *kdb_thr_ctx(struct thread *td);
struct thread *kdb_thr_first(void);
struct thread *kdb_thr_next(struct thread *td);
struct thread *kdb_thr_from_pid(pid_t pid);
struct thread *kdb_thr_lookup(int32_t tid);
int kdb_thr_select(struct thread *td);

struct stack *stack_create(void);
void stack_destroy(struct stack *st);
void stack_zero(struct stack *st);
void stack_copy(const struct stack *src, struct stack *dst);
int stack_put(struct stack *st, vm_offset_t pc);
void stack_symbol(vm_offset_t pc, const char **name, long *offset);
void stack_print(const struct stack *st);
void stack_sbuf_print(struct sbuf *sb, const struct stack *st);
__END_DECLS
