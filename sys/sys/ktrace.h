#pragma once
// Kernel tracing: the record types, the facility bits a process is traced
// for, the layouts of a trace file's records, and the recording points the
// rest of the kernel calls.

#include "sys/cdefs.h"
#include "sys/signal.h"
#include "sys/types.h"

// Record types; facility bit n is 1 << type.
#define KTR_SYSCALL 1
#define KTR_SYSRET 2
#define KTR_NAMEI 3
#define KTR_GENIO 4
#define KTR_PSIG 5
#define KTR_CSW 6
#define KTR_USER 7
#define KTR_DROP 0x8000  // set in the type of the first record after a drop

#define KTRFAC_SYSCALL (1 << KTR_SYSCALL)
#define KTRFAC_SYSRET (1 << KTR_SYSRET)
#define KTRFAC_NAMEI (1 << KTR_NAMEI)
#define KTRFAC_GENIO (1 << KTR_GENIO)
#define KTRFAC_PSIG (1 << KTR_PSIG)
#define KTRFAC_CSW (1 << KTR_CSW)
#define KTRFAC_USER (1 << KTR_USER)
#define KTRFAC_MASK 0x00ffffff       // the facility bits of a process's trace flags
#define KTRFAC_DROP 0x20000000       // records were dropped since the last one written
#define KTRFAC_INHERIT 0x40000000    // a forked child is traced the same way
#define KTRFAC_ROOT 0x80000000u      // tracing was set by user 0

// Operations of the ktrace call; KTRFLAG_DESCEND also applies the
// operation to every descendant.
#define KTROP_SET 0
#define KTROP_CLEAR 1
#define KTROP_CLEARFILE 2
#define KTROP(o) ((o) & 3)
#define KTRFLAG_DESCEND 4

#define KTR_USER_MAXLEN 2048  // largest user record

// ---- the trace file: each record is a header and `ktr_len` more bytes ----

struct ktr_header {
  int32_t ktr_len;   // bytes after the header
  int16_t ktr_type;  // KTR_*, with KTR_DROP
  uint16_t ktr_pad;
  int32_t ktr_pid;
  char ktr_comm[20];  // command name, NUL-terminated
  int32_t ktr_sec, ktr_usec;  // wall-clock time of the event
  int32_t ktr_tid;
};
static_assert(sizeof(struct ktr_header) == 44);

struct ktr_syscall {
  int16_t ktr_code;
  int16_t ktr_narg;  // the arguments follow, 4 bytes each
};
struct ktr_sysret {
  int16_t ktr_code;
  int16_t ktr_eosys;  // reserved, 0
  int32_t ktr_error;
  int32_t ktr_retval;
};
struct ktr_genio {
  int32_t ktr_fd;
  int32_t ktr_rw;  // 0 read, 1 write; the data follow
};
struct ktr_psig {
  int32_t signo;
  uint32_t action;  // the handler's user address
  int32_t code;
  struct __sigset mask;
};
struct ktr_csw {
  int32_t out;   // 1 switching out, 0 back in
  int32_t user;  // 1 when the switch happened in user context
};
static_assert(sizeof(struct ktr_syscall) == 4 && sizeof(struct ktr_sysret) == 12 && sizeof(struct ktr_genio) == 8 &&
              sizeof(struct ktr_psig) == 28 && sizeof(struct ktr_csw) == 8);

enum uio_seg : uint32_t;
struct proc;
struct thread;
struct ucred;
struct uio;
struct vnode;

__BEGIN_DECLS
extern u_int ktr_requestpool;  // requests in the pool
extern u_int ktr_geniosize;    // largest generic-I/O payload

// Recording points: called when the current thread passes the trace check.
void ktrsyscall(int code, int narg, const int32_t args[]);
void ktrsysret(int code, int error, int32_t retval);
void ktrnamei(const char *path);
// Takes ownership of uio (an M_IOV copy) and always frees it.
void ktrgenio(int fd, int rw, struct uio *uio, int error);
// A transfer's side of the generic-I/O trace: a copy of its request when
// the process traces I/O and the thread is not already tracing (null
// otherwise), then the record of the `done` bytes moved (the trace takes
// the copy; a null copy records nothing).
struct uio *ktrgenio_copy(struct thread *td, struct uio *uio);
void ktrgenio_done(int fd, int rw, struct uio *copy, int32_t done, int error);
void ktrpsig(int sig, uint32_t action, const struct __sigset *mask, int code);
void ktrcsw(int out, int user);

// Non-zero when p's tracing was set by user 0.
int ktrace_isroot(struct proc *p);
// Fork: the child's trace state from the parent's inherit bit (child and
// parent locked). Exit and set-id exec: the process stops tracing; the
// vnode and credential handed out go through ktrace_release.
void ktrace_fork(struct proc *parent, struct proc *child);
void ktrace_detach(struct proc *p, struct vnode **vpp, struct ucred **credp);
void ktrace_release(struct vnode *vp, struct ucred *cred);

int kern_ktrace(struct thread *td, const char *fname, enum uio_seg seg, int ops, int facs, int pid);
int sys_ktrace(struct thread *td, const uint32_t *args);
int sys_utrace(struct thread *td, const uint32_t *args);
__END_DECLS
