// The kernel clock discipline: a phase- and frequency-locked loop fed with
// offsets by a time daemon, the leap-second machine and adjtime slewing.

#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/timetc.h"
#include "sys/timex.h"

int time_state = TIME_OK;
int time_status = STA_UNSYNC;
int time_tai;
int time_constant;
int time_maxerror = 500000;
int time_esterror = 500000;
int64_t time_adjtime;

namespace {
// 32.32 fixed point.
typedef int64_t l_fp;
constexpr l_fp lfp(int64_t v) { return static_cast<l_fp>(static_cast<uint64_t>(v) << 32); }
// The integer part, shifting toward zero.
inline int64_t lfp_int(l_fp x) { return x < 0 ? -((-x) >> 32) : x >> 32; }
// Right shift of the magnitude.
inline l_fp lfp_rshift(l_fp x, int n) { return x < 0 ? -((-x) >> n) : x >> n; }

int time_monitor;
int time_precision = 1;
long time_reftime;
l_fp time_offset;
l_fp time_freq;
l_fp time_adj;

constexpr long kMaxPhase = 500000000L;  // 0.5 s
constexpr long kMaxFreq = 500000L;      // 500 ppm
constexpr int kMaxTc = 10;
constexpr int kScalePpm = 65536 / 1000;
constexpr int kShiftPll = 4;
constexpr int kShiftFll = 2;
constexpr long kMinSec = 256;
constexpr long kMaxSec = 2048;

bool ntp_is_error() {
  return (time_status & (STA_UNSYNC | STA_CLOCKERR)) ||
         ((time_status & (STA_PPSFREQ | STA_PPSTIME)) && !(time_status & STA_PPSSIGNAL)) ||
         ((time_status & STA_PPSTIME) && (time_status & STA_PPSJITTER)) ||
         ((time_status & STA_PPSFREQ) && (time_status & (STA_PPSWANDER | STA_PPSERROR)));
}

void hardupdate(long offset) {
  if (!(time_status & STA_PLL)) return;
  if (!((time_status & STA_PPSTIME) && (time_status & STA_PPSSIGNAL))) {
    if (offset > kMaxPhase)
      time_monitor = kMaxPhase;
    else if (offset < -kMaxPhase)
      time_monitor = -kMaxPhase;
    else
      time_monitor = static_cast<int>(offset);
    time_offset = lfp(time_monitor);
  }
  if ((time_status & STA_PPSFREQ) && (time_status & STA_PPSSIGNAL)) {
    time_reftime = static_cast<long>(time_second);
    return;
  }
  if ((time_status & STA_FREQHOLD) || time_reftime == 0) time_reftime = static_cast<long>(time_second);
  long mtemp = static_cast<long>(time_second) - time_reftime;
  l_fp ftemp = lfp_rshift(lfp(time_monitor), 2 * (time_constant + kShiftPll + kShiftFll));
  time_freq += ftemp * mtemp;
  time_status &= ~STA_MODE;
  if (mtemp >= kMinSec && ((time_status & STA_FLL) || mtemp > kMaxSec)) {
    l_fp f = lfp((static_cast<int64_t>(time_monitor) << kShiftPll) / mtemp);
    time_freq += lfp_rshift(f, kShiftPll + kShiftFll);
    time_status |= STA_MODE;
  }
  time_reftime = static_cast<long>(time_second);
  if (lfp_int(time_freq) > kMaxFreq)
    time_freq = lfp(kMaxFreq);
  else if (lfp_int(time_freq) < -kMaxFreq)
    time_freq = lfp(-kMaxFreq);
}
}  // namespace

extern "C" void ntp_gettime1(struct kntptimeval *ntvp) {
  struct timespec ts;
  nanotime(&ts);
  ntvp->time.tv_sec = static_cast<int32_t>(ts.tv_sec);
  ntvp->time.tv_nsec = static_cast<int32_t>(ts.tv_nsec);
  ntvp->maxerror = time_maxerror;
  ntvp->esterror = time_esterror;
  ntvp->tai = time_tai;
  ntvp->time_state = ntp_is_error() ? TIME_ERROR : time_state;
}

extern "C" int kern_ntp_adjtime(struct thread *td, struct ktimex *ntv, int *retval) {
  mtx_guard g(&Giant);
  int modes = ntv->modes;
  if (modes != 0) {
    int error = suser(td);
    if (error != 0) return error;
  }
  if (modes & MOD_MAXERROR) time_maxerror = ntv->maxerror;
  if (modes & MOD_ESTERROR) time_esterror = ntv->esterror;
  if (modes & MOD_STATUS) {
    if ((time_status & STA_PLL) && !(ntv->status & STA_PLL)) {
      time_state = TIME_OK;
      time_status = STA_UNSYNC;
    }
    time_status &= STA_RONLY;
    time_status |= ntv->status & ~STA_RONLY;
  }
  if (modes & MOD_TIMECONST) {
    if (ntv->constant < 0)
      time_constant = 0;
    else if (ntv->constant > kMaxTc)
      time_constant = kMaxTc;
    else
      time_constant = ntv->constant;
  }
  if (modes & MOD_TAI) {
    if (ntv->constant > 0) time_tai = ntv->constant;
  }
  if (modes & MOD_NANO) time_status |= STA_NANO;
  if (modes & MOD_MICRO) time_status &= ~STA_NANO;
  if (modes & MOD_CLKB) time_status |= STA_CLK;
  if (modes & MOD_CLKA) time_status &= ~STA_CLK;
  if (modes & MOD_FREQUENCY) {
    int64_t f = (static_cast<int64_t>(ntv->freq) * 1000) >> 16;
    if (f > kMaxFreq)
      time_freq = lfp(kMaxFreq);
    else if (f < -kMaxFreq)
      time_freq = lfp(-kMaxFreq);
    else
      time_freq = static_cast<int64_t>(ntv->freq) * 1000 * 65536;
  }
  if (modes & MOD_OFFSET) {
    if (time_status & STA_NANO)
      hardupdate(ntv->offset);
    else
      hardupdate(static_cast<long>(ntv->offset) * 1000);
  }
  if (time_status & STA_NANO)
    ntv->offset = static_cast<int32_t>(lfp_int(time_offset));
  else
    ntv->offset = static_cast<int32_t>(lfp_int(time_offset) / 1000);
  ntv->freq = static_cast<int32_t>(lfp_int((time_freq / 1000) << 16));
  ntv->maxerror = time_maxerror;
  ntv->esterror = time_esterror;
  ntv->status = time_status;
  ntv->constant = time_constant;
  ntv->precision = (time_status & STA_NANO) ? time_precision : time_precision / 1000;
  ntv->tolerance = kMaxFreq * kScalePpm;
  *retval = ntp_is_error() ? TIME_ERROR : time_state;
  return 0;
}

extern "C" void ntp_update_second(int64_t *adjustment, time_t *newsec) {
  time_maxerror += kMaxFreq / 1000;
  switch (time_state) {
    case TIME_OK:
      if (time_status & STA_INS)
        time_state = TIME_INS;
      else if (time_status & STA_DEL)
        time_state = TIME_DEL;
      break;
    case TIME_INS:
      if (!(time_status & STA_INS)) {
        time_state = TIME_OK;
      } else if ((*newsec) % 86400 == 0) {
        (*newsec)--;
        time_state = TIME_OOP;
        time_tai++;
      }
      break;
    case TIME_DEL:
      if (!(time_status & STA_DEL)) {
        time_state = TIME_OK;
      } else if (((*newsec) + 1) % 86400 == 0) {
        (*newsec)++;
        time_tai--;
        time_state = TIME_WAIT;
      }
      break;
    case TIME_OOP:
      time_state = TIME_WAIT;
      break;
    case TIME_WAIT:
      if (!(time_status & (STA_INS | STA_DEL))) time_state = TIME_OK;
      break;
  }
  l_fp ftemp = lfp_rshift(time_offset, kShiftPll + time_constant);
  time_offset -= ftemp;
  time_adj = ftemp + time_freq;
  if (time_adjtime != 0) {
    int64_t rate;
    if (time_adjtime > 1000000)
      rate = 5000;
    else if (time_adjtime < -1000000)
      rate = -5000;
    else if (time_adjtime > 500)
      rate = 500;
    else if (time_adjtime < -500)
      rate = -500;
    else
      rate = time_adjtime;
    time_adjtime -= rate;
    time_adj += lfp(rate * 1000);
  }
  *adjustment = time_adj;
}

namespace {
void ntp_init(void *) {
  time_offset = 0;
  time_freq = 0;
}
}  // namespace
SYSINIT(ntpclocks, SI_SUB_CLOCKS, SI_ORDER_MIDDLE, ntp_init, nullptr);

extern "C" int kern_adjtime(struct thread *td, struct timeval *delta, struct timeval *olddelta) {
  int error = suser(td);
  if (error != 0) return error;
  mtx_guard g(&Giant);
  if (olddelta != nullptr) {
    int64_t s = time_adjtime / 1000000, u = time_adjtime % 1000000;
    if (u < 0) {
      u += 1000000;
      s -= 1;
    }
    olddelta->tv_sec = static_cast<time_t>(s);
    olddelta->tv_usec = static_cast<suseconds_t>(u);
  }
  if (delta != nullptr) time_adjtime = static_cast<int64_t>(delta->tv_sec) * 1000000 + delta->tv_usec;
  return 0;
}

// The system calls: the arguments are the caller's 32-bit words.

extern "C" int sys_ntp_gettime(struct thread *, const uint32_t *args) {
  struct kntptimeval ntv;
  {
    mtx_guard g(&Giant);
    ntp_gettime1(&ntv);
  }
  return copyout(&ntv, reinterpret_cast<void *>(static_cast<uintptr_t>(args[0])), sizeof(ntv));
}

extern "C" int sys_ntp_adjtime(struct thread *td, const uint32_t *args) {
  void *uaddr = reinterpret_cast<void *>(static_cast<uintptr_t>(args[0]));
  struct ktimex ntv;
  int error = copyin(uaddr, &ntv, sizeof(ntv));
  if (error != 0) return error;
  int ret = 0;
  error = kern_ntp_adjtime(td, &ntv, &ret);
  if (error != 0) return error;
  error = copyout(&ntv, uaddr, sizeof(ntv));
  if (error == 0) td->td_retval[0] = ret;
  return error;
}

extern "C" int sys_adjtime(struct thread *td, const uint32_t *args) {
  struct utimeval u;
  struct timeval delta, olddelta;
  int error;
  if (args[0] != 0) {
    error = copyin(reinterpret_cast<void *>(static_cast<uintptr_t>(args[0])), &u, sizeof(u));
    if (error != 0) return error;
    delta.tv_sec = u.tv_sec;
    delta.tv_usec = u.tv_usec;
  }
  error = kern_adjtime(td, args[0] != 0 ? &delta : nullptr, args[1] != 0 ? &olddelta : nullptr);
  if (error == 0 && args[1] != 0) {
    u.tv_sec = static_cast<int32_t>(olddelta.tv_sec);
    u.tv_usec = static_cast<int32_t>(olddelta.tv_usec);
    error = copyout(&u, reinterpret_cast<void *>(static_cast<uintptr_t>(args[1])), sizeof(u));
  }
  return error;
}

namespace {
int ntp_sysctl(SYSCTL_HANDLER_ARGS) {
  struct kntptimeval ntv;
  ntp_gettime1(&ntv);
  return sysctl_handle_opaque(oidp, &ntv, sizeof(ntv), req);
}
}  // namespace

SYSCTL_NODE(_kern, OID_AUTO, ntp_pll, CTLFLAG_RW, nullptr, "");
SYSCTL_PROC(_kern_ntp_pll, OID_AUTO, gettime, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0, ntp_sysctl, "S,ntptimeval",
            "");
