#pragma once
// Processes, threads, sessions and credentials.
// interim: only the fields that the code so far reads; the process code
// replaces these records with the full ones.

#include "sys/callout.h"
#include "sys/cdefs.h"
#include "sys/mutex.h"
#include "sys/time.h"
#include "sys/types.h"

struct tty;
struct vnode;

struct ucred {
  uid_t cr_uid;  // effective user ID
};

struct session {
  int s_count;            // references
  struct mtx s_mtx;
  struct vnode *s_ttyvp;  // the controlling terminal's vnode
  struct tty *s_ttyp;     // the controlling terminal
};

struct proc {
  struct mtx p_mtx;
  int p_flag;
  pid_t p_pid;
  struct session *p_session;  // the session of the process group
  char p_comm[20];            // command name
  struct {
    uint32_t pr_base;         // user address of the profiling buffer
    uint32_t pr_size;         // its size in bytes
    uint32_t pr_off;          // lowest profiled program counter
    uint32_t pr_scale;        // 16.16 factor from text offset to buffer offset
  } p_prof;                   // profil(2) parameters
  // Clock accounting and interval timers.
  int p_sflag;                     // PS_* flags, under the scheduler lock
  int p_nice;
  struct kitimerval p_realtimer;    // value: absolute uptime of the next expiry
  struct callout p_itcallout;      // fires the real timer
  struct kitimerval p_timer[3];     // virtual and profiling: remaining values
  uint64_t p_uticks, p_sticks, p_iticks;
  int p_profthreads;               // threads inside profiling updates
};

struct thread {
  struct ucred *td_ucred;
  int32_t td_retval[2];  // system-call results
  struct proc *td_proc;
  int td_pflags;         // private flags, touched only by the thread itself
  int32_t td_tid;        // thread id
  uint32_t td_profil_addr;  // owed profiling charge: address and ticks
  int td_profil_ticks;
  int td_flags;          // TDF_* flags, under the scheduler lock
  int td_priority;
  int td_intr_nesting_level;
  uint64_t td_sticks;    // statistics ticks in the kernel
  int td_state;          // TDS_*
  int td_inhibitors;     // TDI_* reasons it cannot run
  struct thread *td_runq_next;
};

#define TDS_INACTIVE 0
#define TDS_INHIBITED 1
#define TDS_CAN_RUN 2
#define TDS_RUNQ 3
#define TDS_RUNNING 4
#define TDI_IWAIT 0x0010  // an interrupt thread waiting for an interrupt

#define TDP_DEADLKTREAT 0x00000040  // lock-order exceptions during user copies

#define TDP_ITHREAD 0x00000400      // an interrupt thread
#define TDF_ASTPENDING 0x00000800   // work before the return to user mode

#define P_CONTROLT 0x00002  // has a controlling terminal
#define P_NOLOAD 0x00008    // not counted in the load average
#define P_PROFIL 0x00020    // profiled
#define P_STOPPROF 0x00040  // profiling is being turned off
#define P_WEXIT 0x02000     // exiting
#define P_SA 0x08000        // upcall mode

#define PS_ALRMPEND 0x00020  // virtual timer expired
#define PS_PROFPEND 0x00040  // profiling timer expired

#define TDP_OWEUPC 0x00000200    // owes a profiling charge

#define PROC_LOCK(p) mtx_lock(&(p)->p_mtx)
#define PROC_UNLOCK(p) mtx_unlock(&(p)->p_mtx)
#define SESS_LOCK(s) mtx_lock(&(s)->s_mtx)
#define SESS_UNLOCK(s) mtx_unlock(&(s)->s_mtx)
#define SESSHOLD(s) ((s)->s_count++)

__BEGIN_DECLS
void sessrele(struct session *s);
// 0 when the thread acts as the superuser, else EPERM.
int suser(struct thread *td);
// Posts a signal to a process; called with the process lock held. Host
// sources see the C library's psignal.
#if !defined(HALVERN_HOST_CXX)
void psignal(struct proc *p, int sig) __kname(psignal);
#endif
__END_DECLS
