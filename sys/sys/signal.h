#pragma once
// Signal numbers and the signal records user space sees (i386 layout on
// every target). Tests include this after the host's headers, whose numbers
// differ: the kernel's replace them.

#include "sys/types.h"

#undef SIGHUP
#define SIGHUP 1
#undef SIGINT
#define SIGINT 2
#undef SIGQUIT
#define SIGQUIT 3
#undef SIGILL
#define SIGILL 4
#undef SIGTRAP
#define SIGTRAP 5
#undef SIGABRT
#define SIGABRT 6
#undef SIGEMT
#define SIGEMT 7
#undef SIGFPE
#define SIGFPE 8
#undef SIGKILL
#define SIGKILL 9
#undef SIGBUS
#define SIGBUS 10
#undef SIGSEGV
#define SIGSEGV 11
#undef SIGSYS
#define SIGSYS 12
#undef SIGPIPE
#define SIGPIPE 13
#undef SIGALRM
#define SIGALRM 14
#undef SIGTERM
#define SIGTERM 15
#undef SIGURG
#define SIGURG 16
#undef SIGSTOP
#define SIGSTOP 17
#undef SIGTSTP
#define SIGTSTP 18
#undef SIGCONT
#define SIGCONT 19
#undef SIGCHLD
#define SIGCHLD 20
#undef SIGTTIN
#define SIGTTIN 21
#undef SIGTTOU
#define SIGTTOU 22
#undef SIGIO
#define SIGIO 23
#undef SIGXCPU
#define SIGXCPU 24
#undef SIGXFSZ
#define SIGXFSZ 25
#undef SIGVTALRM
#define SIGVTALRM 26
#undef SIGPROF
#define SIGPROF 27
#undef SIGWINCH
#define SIGWINCH 28
#undef SIGINFO
#define SIGINFO 29
#undef SIGUSR1
#define SIGUSR1 30
#undef SIGUSR2
#define SIGUSR2 31
#undef _SIG_MAXSIG
#define _SIG_MAXSIG 128

// A signal set: 128 bits.
struct __sigset {
  uint32_t __bits[4];
};
static_assert(sizeof(struct __sigset) == 16);
// Host sources have the C library's own sigset_t; layouts that leave the
// kernel name struct __sigset.
#if !defined(HALVERN_HOST_CXX)
typedef struct __sigset sigset_t;
#endif

// Signal information handed to handlers installed with SA_SIGINFO. (The
// host's headers name these fields by macros.)
#undef si_pid
#undef si_uid
#undef si_status
#undef si_addr
#undef si_value
#undef si_band
struct __siginfo {
  int32_t si_signo;
  int32_t si_errno;
  int32_t si_code;
  int32_t si_pid;
  uint32_t si_uid;
  int32_t si_status;
  uint32_t si_addr;   // user address
  int32_t si_value;
  int32_t si_band;
  int32_t __spare__[7];
};
static_assert(sizeof(struct __siginfo) == 64);

// An alternate signal stack, as user space sees it.
struct __sigaltstack {
  uint32_t ss_sp;  // user address
  uint32_t ss_size;
  int32_t ss_flags;
};
static_assert(sizeof(struct __sigaltstack) == 12);

#undef SS_ONSTACK
#undef SS_DISABLE
#define SS_ONSTACK 0x0001   // on the alternate stack
#define SS_DISABLE 0x0004   // no alternate stack

#define SIGISMEMBER(set, sig) (((set).__bits[((sig) - 1) >> 5] & (1u << (((sig) - 1) & 31))) != 0)
#define SIGADDSET(set, sig) ((set).__bits[((sig) - 1) >> 5] |= (1u << (((sig) - 1) & 31)))
#define SIGDELSET(set, sig) ((set).__bits[((sig) - 1) >> 5] &= ~(1u << (((sig) - 1) & 31)))
