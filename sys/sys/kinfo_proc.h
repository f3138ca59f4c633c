#pragma once
// The process export record of kern.proc (user-visible, i386 layout on
// every target) and the shared argument records of processes.

#include <cstddef>
#include <cstdint>

#include "sys/cdefs.h"
#include "sys/resource.h"
#include "sys/signal.h"
#include "sys/types.h"

struct proc;
struct thread;
struct sysctl_req;

// The argument strings of a process (NUL-separated), shared by reference.
struct pargs {
  uint32_t ar_ref;     // under pargs_ref_lock
  uint32_t ar_length;  // bytes of ar_args
  unsigned char ar_args[1];
};
// The header the limit counts: a record for n bytes takes n + 12.
#define PARGS_HEADER 12u

#define KINFO_PROC_SIZE 768

// Status codes (ki_stat).
#define SIDL 1
#define SRUN 2
#define SSLEEP 3
#define SSTOP 4
#define SZOMB 5
#define SWAIT 6
#define SLOCK 7

// Added to the exported process flags of a jailed process (never stored).
#define P_JAILED 0x1000000

// Export flags (ki_kiflag).
#define KI_CTTY 0x1     // the session has a terminal vnode
#define KI_SLEADER 0x2  // the process leads its session
#define KI_LOCKBLOCK 0x4  // the thread is blocked on a lock

struct kinfo_proc {
  uint32_t ki_structsize;   // 768
  uint32_t ki_layout;       // 0
  uint32_t ki_args;         // kernel addresses (kernel space lies below 4 GiB on both targets)
  uint32_t ki_paddr;
  uint32_t ki_spare0;
  uint32_t ki_tracep;
  uint32_t ki_textvp;
  uint32_t ki_fd;
  uint32_t ki_vmspace;
  uint32_t ki_wchan;
  int32_t ki_pid;
  int32_t ki_ppid;
  int32_t ki_pgid;
  int32_t ki_tpgid;
  int32_t ki_sid;
  int32_t ki_tsid;
  int16_t ki_jobc;
  int16_t ki_spare1;
  uint32_t ki_tdev;
  struct __sigset ki_siglist;
  struct __sigset ki_sigmask;
  struct __sigset ki_sigignore;
  struct __sigset ki_sigcatch;
  uint32_t ki_uid;
  uint32_t ki_ruid;
  uint32_t ki_svuid;
  uint32_t ki_rgid;
  uint32_t ki_svgid;
  int16_t ki_ngroups;
  int16_t ki_spare2;
  uint32_t ki_groups[16];
  uint32_t ki_size;         // bytes
  int32_t ki_rssize;        // pages
  int32_t ki_swrss;
  int32_t ki_tsize;
  int32_t ki_dsize;
  int32_t ki_ssize;
  uint16_t ki_xstat;
  uint16_t ki_acflag;
  uint32_t ki_pctcpu;
  uint32_t ki_estcpu;
  uint32_t ki_slptime;
  uint32_t ki_swtime;
  uint32_t ki_spare3;
  uint64_t ki_runtime;      // microseconds
  struct utimeval ki_start;
  struct utimeval ki_childtime;
  int32_t ki_flag;
  int32_t ki_kiflag;
  int32_t ki_traceflag;
  char ki_stat;
  int8_t ki_nice;
  char ki_lock;
  char ki_spare4;
  uint8_t ki_oncpu;
  uint8_t ki_lastcpu;
  char ki_ocomm[17];
  char ki_wmesg[9];
  char ki_login[18];
  char ki_lockname[9];
  char ki_comm[20];
  char ki_emul[17];
  char ki_spare5[108];
  int32_t ki_jid;
  int32_t ki_numthreads;
  int32_t ki_tid;
  uint8_t ki_pri_class;
  uint8_t ki_pri_level;
  uint8_t ki_pri_native;
  uint8_t ki_pri_user;
  struct rusage ki_rusage;
  struct rusage ki_rusage_ch;
  uint32_t ki_pcb;
  uint32_t ki_kstack;
  char ki_spare6[76];
  int32_t ki_rtflags;
  int32_t ki_sflag;
  int32_t ki_tdflags;
};
static_assert(sizeof(struct kinfo_proc) == KINFO_PROC_SIZE);
static_assert(offsetof(struct kinfo_proc, ki_pid) == 40 && offsetof(struct kinfo_proc, ki_tdev) == 68);
static_assert(offsetof(struct kinfo_proc, ki_siglist) == 72 && offsetof(struct kinfo_proc, ki_uid) == 136);
static_assert(offsetof(struct kinfo_proc, ki_groups) == 160 && offsetof(struct kinfo_proc, ki_size) == 224);
static_assert(offsetof(struct kinfo_proc, ki_xstat) == 248 && offsetof(struct kinfo_proc, ki_runtime) == 272);
static_assert(offsetof(struct kinfo_proc, ki_flag) == 296 && offsetof(struct kinfo_proc, ki_stat) == 308);
static_assert(offsetof(struct kinfo_proc, ki_ocomm) == 314 && offsetof(struct kinfo_proc, ki_wmesg) == 331);
static_assert(offsetof(struct kinfo_proc, ki_login) == 340 && offsetof(struct kinfo_proc, ki_lockname) == 358);
static_assert(offsetof(struct kinfo_proc, ki_comm) == 367 && offsetof(struct kinfo_proc, ki_emul) == 387);
static_assert(offsetof(struct kinfo_proc, ki_jid) == 512 && offsetof(struct kinfo_proc, ki_pri_class) == 524);
static_assert(offsetof(struct kinfo_proc, ki_rusage) == 528 && offsetof(struct kinfo_proc, ki_rusage_ch) == 600);
static_assert(offsetof(struct kinfo_proc, ki_pcb) == 672 && offsetof(struct kinfo_proc, ki_rtflags) == 756);

// kern.proc node numbers; with KERN_PROC_INC_THREAD a record per thread.
#define KERN_PROC 14
#define KERN_PROC_ALL 0
#define KERN_PROC_PID 1
#define KERN_PROC_PGRP 2
#define KERN_PROC_SESSION 3
#define KERN_PROC_TTY 4
#define KERN_PROC_UID 5
#define KERN_PROC_RUID 6
#define KERN_PROC_ARGS 7
#define KERN_PROC_PROC 8
#define KERN_PROC_SV_NAME 9
#define KERN_PROC_RGID 10
#define KERN_PROC_GID 11
#define KERN_PROC_PATHNAME 12
#define KERN_PROC_INC_THREAD 0x10

// sysctl_out_proc flags.
#define KERN_PROC_NOTHREADS 0x4
#define KERN_PROC_ZOMBMASK 0x3

__BEGIN_DECLS
struct pargs *pargs_alloc(uint32_t len);
void pargs_free(struct pargs *pa);
void pargs_hold(struct pargs *pa);
void pargs_drop(struct pargs *pa);

void fill_kinfo_proc_only(struct proc *p, struct kinfo_proc *kp);
void fill_kinfo_thread(struct thread *td, struct kinfo_proc *kp);
void fill_kinfo_proc(struct proc *p, struct kinfo_proc *kp);
int sysctl_out_proc(struct proc *p, struct sysctl_req *req, int flags);
__END_DECLS
