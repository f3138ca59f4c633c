#pragma once
// The kernel clock discipline: status and mode bits and the records of the
// ntp_adjtime and ntp_gettime calls (32-bit words).

#include "sys/cdefs.h"
#include "sys/time.h"
#include "sys/types.h"

// The host C library of the hosted board has its own copies of these;
// where it comes first its values stand (the same ones for those tests use).
#ifndef MOD_OFFSET
#define MOD_OFFSET 0x0001
#define MOD_FREQUENCY 0x0002
#define MOD_MAXERROR 0x0004
#define MOD_ESTERROR 0x0008
#define MOD_STATUS 0x0010
#define MOD_TIMECONST 0x0020
#define MOD_TAI 0x0080
#define MOD_MICRO 0x1000
#define MOD_NANO 0x2000
#define MOD_CLKB 0x4000
#define MOD_CLKA 0x8000
#endif

#ifndef STA_PLL
#define STA_PLL 0x0001
#define STA_PPSFREQ 0x0002
#define STA_PPSTIME 0x0004
#define STA_FLL 0x0008
#define STA_INS 0x0010
#define STA_DEL 0x0020
#define STA_UNSYNC 0x0040
#define STA_FREQHOLD 0x0080
#define STA_PPSSIGNAL 0x0100
#define STA_PPSJITTER 0x0200
#define STA_PPSWANDER 0x0400
#define STA_PPSERROR 0x0800
#define STA_CLOCKERR 0x1000
#define STA_NANO 0x2000
#define STA_MODE 0x4000
#define STA_CLK 0x8000
#define STA_RONLY 0xff00
#endif

#ifndef TIME_OK
#define TIME_OK 0
#define TIME_INS 1
#define TIME_DEL 2
#define TIME_OOP 3
#define TIME_WAIT 4
#define TIME_ERROR 5
#endif

struct ktimex {
  int32_t modes;
  int32_t offset;
  int32_t freq;  // ppm * 65536
  int32_t maxerror;
  int32_t esterror;
  int32_t status;
  int32_t constant;
  int32_t precision;
  int32_t tolerance;
  int32_t ppsfreq;
  int32_t jitter;
  int32_t shift;
  int32_t stabil;
  int32_t jitcnt;
  int32_t calcnt;
  int32_t errcnt;
  int32_t stbcnt;
};
static_assert(sizeof(struct ktimex) == 68);

struct kntptimeval {
  struct utimespec time;
  int32_t maxerror;
  int32_t esterror;
  int32_t tai;
  int32_t time_state;
};
static_assert(sizeof(struct kntptimeval) == 24);

struct thread;

__BEGIN_DECLS
extern int time_state;
extern int time_status;
extern int time_tai;
extern int time_constant;
extern int time_maxerror;
extern int time_esterror;
extern int64_t time_adjtime;  // microseconds still to slew

void ntp_gettime1(struct kntptimeval *ntvp);
// The user forms copy their record in and out; the results are the call's.
int kern_ntp_adjtime(struct thread *td, struct ktimex *ntv, int *retval);
int kern_adjtime(struct thread *td, struct timeval *delta, struct timeval *olddelta);
int sys_ntp_gettime(struct thread *td, const uint32_t *args);
int sys_ntp_adjtime(struct thread *td, const uint32_t *args);
int sys_adjtime(struct thread *td, const uint32_t *args);
__END_DECLS
