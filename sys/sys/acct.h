#pragma once
// Process accounting: the record an exiting process appends to the
// accounting file, the compressed-time encoding of its fields, and the
// calls that switch accounting and write the records.

#include <cstddef>

#include "sys/cdefs.h"
#include "sys/types.h"

// Accounting flags of a process (low byte of p_acflag).
#define AFORK 0x01  // forked without exec
#define ACORE 0x08  // dumped core
#define AXSIG 0x10  // killed by a signal

#define ACCT_NODEV 0xffffffffu  // no controlling terminal

// One record of the accounting file (little-endian on disk; this kernel
// runs only little-endian).
struct acct {
  char ac_comm[16];   // command name, NUL-padded, not terminated at 16
  uint16_t ac_utime;  // user time, compressed
  uint16_t ac_stime;  // system time, compressed
  uint16_t ac_etime;  // elapsed time, compressed
  uint16_t ac_pad0;
  uint32_t ac_btime;  // start, seconds since the epoch
  uint32_t ac_uid;    // real uid
  uint32_t ac_gid;    // real gid
  uint16_t ac_mem;    // average memory use
  uint16_t ac_io;     // block I/O count, compressed
  uint32_t ac_tty;    // controlling terminal, or ACCT_NODEV
  uint8_t ac_flag;    // accounting flags
  uint8_t ac_pad1[3];
};
static_assert(sizeof(struct acct) == 48);
static_assert(offsetof(struct acct, ac_utime) == 16 && offsetof(struct acct, ac_btime) == 24 &&
              offsetof(struct acct, ac_mem) == 36 && offsetof(struct acct, ac_tty) == 40 &&
              offsetof(struct acct, ac_flag) == 44);

// The accounting thread's state word.
#define ACCT_RUNNING 0x1
#define ACCT_EXITREQ 0x2

struct thread;
struct vnode;
enum uio_seg : uint32_t;

__BEGIN_DECLS
// A time (or count, with us 0) in 1/64 s as a 13-bit mantissa and a base-8
// exponent in the top 3 bits.
uint16_t encode_comp_t(uint32_t s, uint32_t us);
// Appends the exiting process's record: 0, or the write's error.
int acct_process(struct thread *td);
// acct(path or null), system call 51.
int sys_acct(struct thread *td, const uint32_t *args);
// The same with the path in kernel or user space.
int kern_acct(struct thread *td, const char *path, enum uio_seg seg);
// The lock and the watcher's state, for start-up and tests.
void acct_init(void *);
extern int acct_state;
extern int acct_suspended;
extern int acct_chkfreq;
extern struct vnode *acct_vp;
__END_DECLS
