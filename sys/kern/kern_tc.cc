// Timecounters, the ring of time hands and the lock-free time readers.

#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/timetc.h"

namespace {
// Counts its own calls, not time: two reads in a row differ by exactly one, so time still moves
// forward before real hardware registers.
uint32_t dummy_get_timecount(struct timecounter *) {
  static uint32_t now;
  return ++now;
}

// The quality of -1000000 lets a counter of quality 0 or more displace this one in tc_init. The
// full 32-bit mask and nominal 1 MHz give the arithmetic valid inputs from the start.
struct timecounter dummy_timecounter = {dummy_get_timecount, nullptr, ~0u, 1000000, "dummy", -1000000,
                                        nullptr, nullptr, {}};
}  // namespace

// One snapshot of the clock: the uptime at a known counter value, plus the factor that turns later
// counts into time. tc_windup fills the next hand in the ring and then publishes it through the
// timehands pointer, so readers normally work on a hand nobody writes. A hand is rewritten at the
// tenth windup after it was filled, and th_generation tells a reader that slow to retry.
struct timehands {
  struct timecounter *th_counter;
  int64_t th_adjustment;  // ns/s * 2^32
  // Length of one count in units of 2^-64 second, so a count delta times this is directly a
  // bintime fraction.
  uint64_t th_scale;
  // Counter value at the instant th_offset describes; both must move together.
  uint32_t th_offset_count;
  // Uptime, not wall time. The two fields below hold wall time at the same instant, with
  // boottimebin already added.
  struct bintime th_offset;
  struct timeval th_microtime;
  struct timespec th_nanotime;
  volatile uint32_t th_generation;  // 0 while being written
  struct timehands *th_next;
};

namespace {
// The ring of ten hands; the first starts with the dummy counter at an
// uptime of one second.
struct timehands ths[10] = {
    {&dummy_timecounter, 0, 0x10c6f7a0b5edULL, 0, {1, 0}, {0, 0}, {0, 0}, 1, &ths[1]},
    {nullptr, 0, 0, 0, {0, 0}, {0, 0}, {0, 0}, 0, &ths[2]},
    {nullptr, 0, 0, 0, {0, 0}, {0, 0}, {0, 0}, 0, &ths[3]},
    {nullptr, 0, 0, 0, {0, 0}, {0, 0}, {0, 0}, 0, &ths[4]},
    {nullptr, 0, 0, 0, {0, 0}, {0, 0}, {0, 0}, 0, &ths[5]},
    {nullptr, 0, 0, 0, {0, 0}, {0, 0}, {0, 0}, 0, &ths[6]},
    {nullptr, 0, 0, 0, {0, 0}, {0, 0}, {0, 0}, 0, &ths[7]},
    {nullptr, 0, 0, 0, {0, 0}, {0, 0}, {0, 0}, 0, &ths[8]},
    {nullptr, 0, 0, 0, {0, 0}, {0, 0}, {0, 0}, 0, &ths[9]},
    {nullptr, 0, 0, 0, {0, 0}, {0, 0}, {0, 0}, 0, &ths[0]},
};
}  // namespace

// The hand readers should use. tc_windup stores it after the hand's generation is valid again.
struct timehands *volatile timehands = &ths[0];

// The counter wanted from now on. The hands keep using their own th_counter until the next
// tc_windup notices the difference and switches.
struct timecounter *timecounter = &dummy_timecounter;
namespace {
// Head of the registration list, linked through tc_next. tc_init adds at the front, so the dummy
// stays last.
struct timecounter *timecounters = &dummy_timecounter;
}

// Wall time minus uptime. Setting the clock or a second adjusted by ntp_update_second changes this
// value and leaves uptime alone.
struct bintime boottimebin;
struct timeval boottime;
volatile time_t time_second = 1;
volatile time_t time_uptime = 1;
// Number of tc_ticktock calls per windup, computed in inittimecounter.
int tc_tick;
int timestepwarnings;
int tc_refresh_collisions;

// Destinations in the shared page. tc_refresh_shared_times does nothing while ku_generationp is
// null, and skips a part whose own pointer is null.
struct ku_timecounter *ku_timecounterp;
struct utimeval *ku_boottimep;
struct ku_timehands *ku_timehandp;
volatile uint32_t *ku_generationp;

namespace {
// Call counts per reader, exported by the sysctls at the end. Nested calls count too: one nanotime
// also raises nbintime and nbinuptime.
u_int nbinuptime, nnanouptime, nmicrouptime, nbintime, nnanotime, nmicrotime;
u_int ngetbinuptime, ngetnanouptime, ngetmicrouptime, ngetbintime, ngetnanotime, ngetmicrotime;
u_int nsetclock;

// Counts since the hand's offset. Masking makes one wrap harmless: with mask 0xffffff, offset
// 0xfffff0 and a reading of 0x10, the result is 0x20. A second wrap would go unnoticed, hence the
// hz check in tc_init.
uint32_t tc_delta(struct timehands *th) {
  struct timecounter *tc = th->th_counter;
  return (tc->tc_get_timecount(tc) - th->th_offset_count) & tc->tc_counter_mask;
}

inline uint32_t gen_load(struct timehands *th) { return __atomic_load_n(&th->th_generation, __ATOMIC_ACQUIRE); }
}  // namespace


// Runs `read` on the current timehands until it saw one generation whole:
// a windup in between (or a generation of 0, one being rewritten) starts
// it again. Readers take no lock.
template <class F>
inline void th_read(F read) {
  struct timehands *th;
  uint32_t gen;
  do {
    // Loaded again on each pass, so a retry moves on to the newest hand.
    th = timehands;
    gen = gen_load(th);
    // May run several times and on a half-written hand, so the callback must do no more than
    // overwrite its outputs from scratch.
    read(th);
  } while (gen == 0 || gen != gen_load(th));
}

extern "C" void binuptime(struct bintime *bt) {
  nbinuptime++;
  th_read([&](struct timehands *th) {
    *bt = th->th_offset;
    // The product has to fit 64 bits, which holds while the delta stands for less than about one
    // second; regular windups keep it that small.
    bintime_addx(bt, th->th_scale * tc_delta(th));
  });
}

extern "C" void nanouptime(struct timespec *ts) {
  nnanouptime++;
  struct bintime bt;
  binuptime(&bt);
  bintime2timespec(&bt, ts);
}

extern "C" void microuptime(struct timeval *tv) {
  nmicrouptime++;
  struct bintime bt;
  binuptime(&bt);
  bintime2timeval(&bt, tv);
}

extern "C" void bintime(struct bintime *bt) {
  nbintime++;
  binuptime(bt);
  bintime_add(bt, &boottimebin);
}

extern "C" void nanotime(struct timespec *ts) {
  nnanotime++;
  struct bintime bt;
  bintime(&bt);
  bintime2timespec(&bt, ts);
}

extern "C" void microtime(struct timeval *tv) {
  nmicrotime++;
  struct bintime bt;
  bintime(&bt);
  bintime2timeval(&bt, tv);
}

// The get variants skip the hardware read and return the time of the last windup. They are
// cheaper, but can lag by a full windup interval.
extern "C" void getbinuptime(struct bintime *bt) {
  ngetbinuptime++;
  th_read([&](struct timehands *th) {
    *bt = th->th_offset;
  });
}

extern "C" void getnanouptime(struct timespec *ts) {
  ngetnanouptime++;
  th_read([&](struct timehands *th) {
    bintime2timespec(&th->th_offset, ts);
  });
}

extern "C" void getmicrouptime(struct timeval *tv) {
  ngetmicrouptime++;
  th_read([&](struct timehands *th) {
    bintime2timeval(&th->th_offset, tv);
  });
}

extern "C" void getbintime(struct bintime *bt) {
  ngetbintime++;
  th_read([&](struct timehands *th) {
    *bt = th->th_offset;
  });
  bintime_add(bt, &boottimebin);
}

extern "C" void getnanotime(struct timespec *ts) {
  ngetnanotime++;
  // Copies the wall time cached by tc_windup, so neither boottimebin nor a conversion is needed
  // here.
  th_read([&](struct timehands *th) {
    *ts = th->th_nanotime;
  });
}

extern "C" void getmicrotime(struct timeval *tv) {
  ngetmicrotime++;
  th_read([&](struct timehands *th) {
    *tv = th->th_microtime;
  });
}

namespace {
// Only records the choice; the hands change over in the next tc_windup. The name copy is what
// tc_refresh_shared_times later places in the shared page.
void tc_select(struct timecounter *tc) {
  (void)tc->tc_get_timecount(tc);
  (void)tc->tc_get_timecount(tc);
  timecounter = tc;
  strlcpy(tc->tc_name_copy, tc->tc_name, sizeof(tc->tc_name_copy));
}

// A kernel address as the shared page carries it: the hosted kernel is
// linked where every address fits 32 bits.
uint32_t ptr32(const void *p) {
  auto a = reinterpret_cast<uintptr_t>(p);
  KASSERT(a <= UINT32_MAX, ("shared page: kernel address %p above 4 GiB", p));
  return static_cast<uint32_t>(a);
}
}  // namespace

// Registers a counter and makes it current if it beats the present one. The mask must be nonzero
// because it is a divisor. The structure stays on the list, so it must outlive this call.
extern "C" void tc_init(struct timecounter *tc) {
  // Wraps per second, then ten percent margin. A 16-bit counter at 1193182 Hz gives 1193182 /
  // 65535 = 18, then 18 * 11 / 10 = 19, so hz must be at least 19.
  uint32_t u = static_cast<uint32_t>(tc->tc_frequency / tc->tc_counter_mask);
  u = u * 11 / 10;
  if (static_cast<uint32_t>(hz) < u) {
    if (tc->tc_quality >= 0) {
      // A counter that wraps too fast for hz is demoted below zero, which bars automatic
      // selection; it is still listed and can be chosen by name through sysctl.
      tc->tc_quality = -2000;
      if (bootverbose) {
        printf("Timecounter \"%s\" frequency %ju Hz", tc->tc_name, static_cast<uintmax_t>(tc->tc_frequency));
        printf(" -- Insufficient hz, needs at least %u\n", u);
      }
    } else if (bootverbose) {
      printf("Timecounter \"%s\" frequency %ju Hz quality %d\n", tc->tc_name,
             static_cast<uintmax_t>(tc->tc_frequency), tc->tc_quality);
    }
  } else if (tc->tc_quality >= 0 || bootverbose) {
    printf("Timecounter \"%s\" frequency %ju Hz quality %d\n", tc->tc_name,
           static_cast<uintmax_t>(tc->tc_frequency), tc->tc_quality);
  }
  tc->tc_next = timecounters;
  timecounters = tc;
  if (tc->tc_quality < 0) return;
  if (tc->tc_quality < timecounter->tc_quality) return;
  // With equal quality the higher frequency wins, and a full tie goes to the newcomer.
  if (tc->tc_quality == timecounter->tc_quality && tc->tc_frequency < timecounter->tc_frequency) return;
  tc_select(tc);
}

// Reports the counter the current hand uses, which can differ from a fresh selection until the
// next windup.
extern "C" uint64_t tc_getfrequency(void) { return timehands->th_counter->tc_frequency; }

namespace {
// Moves the clock forward by one hand: copies the current one, folds in the elapsed counts,
// applies second adjustments, switches counters if asked, recomputes the scale and publishes. It
// has to run often enough that the counter wraps at most once in between.
void tc_windup() {
  struct timehands *th = timehands->th_next;
  // Saved before zeroing, so the final generation differs from the one a late reader of this hand
  // may hold.
  uint32_t ogen = th->th_generation;
  __atomic_store_n(&th->th_generation, 0, __ATOMIC_RELEASE);
  struct timehands *tho = timehands;
  th->th_counter = tho->th_counter;
  th->th_adjustment = tho->th_adjustment;
  th->th_scale = tho->th_scale;
  th->th_offset_count = tho->th_offset_count;
  th->th_offset = tho->th_offset;
  th->th_microtime = tho->th_microtime;
  th->th_nanotime = tho->th_nanotime;

  uint32_t delta = tc_delta(th);
  uint32_t ncount = 0;
  // The new counter is read right next to the old one, so its starting count matches the instant
  // the old counter's delta just measured.
  if (th->th_counter != timecounter) ncount = timecounter->tc_get_timecount(timecounter);
  th->th_offset_count = (th->th_offset_count + delta) & th->th_counter->tc_counter_mask;
  bintime_addx(&th->th_offset, th->th_scale * delta);

  if (tho->th_counter->tc_poll_pps != nullptr) tho->th_counter->tc_poll_pps(tho->th_counter);

  struct bintime bt = th->th_offset;
  bintime_add(&bt, &boottimebin);
  // Whole wall-clock seconds passed since the last windup, normally 0 or 1. After a backward step
  // it is negative and the loop does not run.
  int64_t i = static_cast<int64_t>(bt.sec) - static_cast<int64_t>(tho->th_microtime.tv_sec);
  // A large forward step, such as setting the clock by years, would otherwise call
  // ntp_update_second once per skipped second.
  if (i > 200) i = 2;
  bool boot_changed = false;
  for (; i > 0; i--) {
    time_t t = bt.sec;
    ntp_update_second(&th->th_adjustment, &t);
    if (t != bt.sec) {
      // A second inserted or removed by ntp_update_second goes into the boot time, so uptime stays
      // continuous.
      boottimebin.sec += static_cast<int32_t>(t - bt.sec);
      bt.sec = static_cast<int32_t>(t);
      boot_changed = true;
    }
  }
  if (boot_changed) bintime2timeval(&boottimebin, &boottime);

  bintime2timeval(&bt, &th->th_microtime);
  bintime2timespec(&bt, &th->th_nanotime);

  bool counter_changed = false;
  // Done after the delta was accounted for with the old counter; from here the offset count
  // belongs to the new one.
  if (th->th_counter != timecounter) {
    th->th_counter = timecounter;
    th->th_offset_count = ncount;
    counter_changed = true;
  }

  // Computes 2^64 / frequency as 2^63 / frequency doubled, since 2^64 does not fit. The adjustment
  // needs a factor of 2^31 / 10^9, about 2.14748, and 2199 / 1024 is about 2.14746. Dividing by
  // 1024 first leaves headroom for the product. Negative adjustments work through unsigned
  // wraparound. At 1 MHz with no adjustment the scale is 18446744073708.
  uint64_t scale = 1ULL << 63;
  scale += static_cast<uint64_t>((th->th_adjustment / 1024) * 2199);
  scale /= th->th_counter->tc_frequency;
  th->th_scale = scale * 2;

  // Zero is reserved for a hand being written, so a wrapping generation skips it.
  if (++ogen == 0) ogen = 1;
  __atomic_store_n(&th->th_generation, ogen, __ATOMIC_RELEASE);

  time_second = th->th_microtime.tv_sec;
  time_uptime = th->th_offset.sec;
  timehands = th;
  tc_refresh_shared_times(counter_changed ? th->th_counter : nullptr, boot_changed ? &boottime : nullptr, th);
}
}  // namespace

// Steps wall time by moving the boot time: at uptime 100 s, a request for 1000 s gives a boot time
// of 900 s. Uptime is untouched.
extern "C" void tc_setclock(struct timespec *ts) {
  nsetclock++;
  struct bintime up, bt, old;
  binuptime(&up);
  timespec2bintime(ts, &bt);
  bintime_sub(&bt, &up);
  // The wall time before the step, kept for the log message.
  old = up;
  bintime_add(&old, &boottimebin);
  boottimebin = bt;
  bintime2timeval(&bt, &boottime);
  tc_refresh_shared_times(nullptr, &boottime, nullptr);
  // Refreshes the cached wall times in the hand at once; otherwise getnanotime and getmicrotime
  // would return the old time until the next regular windup.
  tc_windup();
  if (timestepwarnings) {
    struct timespec from;
    bintime2timespec(&old, &from);
    kern_log(LOG_INFO, "Time stepped from %jd.%09ld to %jd.%09ld\n", static_cast<intmax_t>(from.tv_sec),
             static_cast<long>(from.tv_nsec), static_cast<intmax_t>(ts->tv_sec), static_cast<long>(ts->tv_nsec));
  }
}

extern "C" void tc_ticktock(void) {
  static int count;
  if (++count < tc_tick) return;
  count = 0;
  tc_windup();
}

extern "C" void inittimecounter(void *) {
  // Aims at about one windup per millisecond when hz is higher. With hz 2500, tc_tick is 3 and the
  // period prints as 1.200 msec; with hz 100 it is 1 and 10.000 msec.
  if (hz > 1000)
    tc_tick = (hz + 500) / 1000;
  else
    tc_tick = 1;
  int p = (tc_tick * 1000000) / hz;
  printf("Timecounters tick every %d.%03u msec\n", p / 1000, static_cast<u_int>(p % 1000));
  (void)timecounter->tc_get_timecount(timecounter);
  (void)timecounter->tc_get_timecount(timecounter);
  tc_windup();
}
SYSINIT(timecounter, SI_SUB_CLOCKS, SI_ORDER_SECOND, inittimecounter, nullptr);

// Copies the parts whose argument is not null into the shared page and leaves the others as they
// were. The page has its own generation, with 0 meaning an update is in progress.
extern "C" void tc_refresh_shared_times(struct timecounter *tc, struct timeval *bt, struct timehands *th) {
  if (ku_generationp == nullptr) return;
  // One atomic step marks the page busy and fetches the old generation. Getting 0 back means
  // another update is already under way, so this call counts a collision and copies nothing.
  uint32_t gen = __atomic_exchange_n(ku_generationp, 0u, __ATOMIC_ACQ_REL);
  if (gen == 0) {
    tc_refresh_collisions++;
    return;
  }
  if (tc != nullptr && ku_timecounterp != nullptr) {
    struct ku_timecounter k = {};
    k.get_timecount = ptr32(reinterpret_cast<const void *>(tc->tc_get_timecount));
    // The hook is optional; a null pointer is carried as 0.
    k.poll_pps = ptr32(reinterpret_cast<const void *>(tc->tc_poll_pps));
    k.counter_mask = tc->tc_counter_mask;
    k.frequency = tc->tc_frequency;
    k.name = ptr32(tc->tc_name);
    k.quality = tc->tc_quality;
    k.priv = ptr32(tc->tc_priv);
    k.next = ptr32(tc->tc_next);
    memcpy(k.name_copy, tc->tc_name_copy, sizeof(k.name_copy));
    memcpy(ku_timecounterp, &k, sizeof(k));
  }
  if (bt != nullptr && ku_boottimep != nullptr) {
    struct utimeval u = {static_cast<int32_t>(bt->tv_sec), static_cast<int32_t>(bt->tv_usec)};
    memcpy(ku_boottimep, &u, sizeof(u));
  }
  if (th != nullptr && ku_timehandp != nullptr) {
    struct ku_timehands k = {};
    k.counter = ptr32(th->th_counter);
    k.adjustment = th->th_adjustment;
    k.scale = th->th_scale;
    k.offset_count = th->th_offset_count;
    k.offset.sec = th->th_offset.sec;
    k.offset.frac = th->th_offset.frac;
    k.microtime = {static_cast<int32_t>(th->th_microtime.tv_sec), static_cast<int32_t>(th->th_microtime.tv_usec)};
    k.nanotime = {static_cast<int32_t>(th->th_nanotime.tv_sec), static_cast<int32_t>(th->th_nanotime.tv_nsec)};
    // tc_windup calls here after restoring the hand's generation, so the copy carries the new
    // value, not 0.
    k.generation = th->th_generation;
    k.next = ptr32(th->th_next);
    memcpy(ku_timehandp, &k, sizeof(k));
  }
  if (++gen == 0) gen = 1;
  // Release order makes the copied data visible before the page is marked whole again.
  __atomic_store_n(ku_generationp, gen, __ATOMIC_RELEASE);
}

// PPS support for drivers.

extern "C" void pps_init(struct pps_state *pps) {
  pps->ppscap |= PPS_TSFMT_TSPEC;
  if (pps->ppscap & PPS_CAPTUREASSERT) pps->ppscap |= PPS_OFFSETASSERT;
  if (pps->ppscap & PPS_CAPTURECLEAR) pps->ppscap |= PPS_OFFSETCLEAR;
}

// First half of a pulse: takes the raw count with little delay and leaves the conversion to
// pps_event. If the hand was rewritten meanwhile, capgen becomes 0 and pps_event drops the sample.
extern "C" void pps_capture(struct pps_state *pps) {
  struct timehands *th = timehands;
  pps->capgen = gen_load(th);
  pps->capth = th;
  pps->capcount = th->th_counter->tc_get_timecount(th->th_counter);
  if (pps->capgen != gen_load(th)) pps->capgen = 0;
}

// Second half: turns the captured count into wall time using the hand it was captured with. Any
// event other than PPS_CAPTUREASSERT is handled as the clear edge.
extern "C" void pps_event(struct pps_state *pps, int event) {
  if (pps->capgen == 0 || pps->capgen != gen_load(pps->capth)) return;
  struct pps_fetch_timespec *tsp, *osp;
  uint32_t *pseq;
  int foff;
  uint32_t *pcount;
  if (event == PPS_CAPTUREASSERT) {
    tsp = &pps->ppsinfo.assert_tu;
    osp = &pps->ppsparam.assert_off_tu;
    foff = pps->ppsparam.mode & PPS_OFFSETASSERT;
    pcount = &pps->ppscount[0];
    pseq = &pps->ppsinfo.assert_sequence;
  } else {
    tsp = &pps->ppsinfo.clear_tu;
    osp = &pps->ppsparam.clear_off_tu;
    foff = pps->ppsparam.mode & PPS_OFFSETCLEAR;
    pcount = &pps->ppscount[1];
    pseq = &pps->ppsinfo.clear_sequence;
  }
  struct timehands *th = pps->capth;
  // Counts from different counters cannot be compared, so the first event after a change just
  // stores the new baseline and yields no timestamp.
  if (pps->ppstc != th->th_counter) {
    pps->ppstc = th->th_counter;
    *pcount = pps->capcount;
    pps->ppscount[2] = pps->capcount;
    return;
  }
  uint32_t tcount = (pps->capcount - th->th_offset_count) & th->th_counter->tc_counter_mask;
  struct bintime bt = th->th_offset;
  bintime_addx(&bt, th->th_scale * tcount);
  bintime_add(&bt, &boottimebin);
  struct timespec ts;
  bintime2timespec(&bt, &ts);
  // Checked again before anything is published: if the hand was reused during the conversion, the
  // sequence number and timestamp keep their previous values.
  if (pps->capgen != gen_load(th)) return;
  *pcount = pps->capcount;
  (*pseq)++;
  tsp->tv_sec = static_cast<int32_t>(ts.tv_sec);
  tsp->tv_nsec = static_cast<int32_t>(ts.tv_nsec);
  if (foff) {
    tsp->tv_sec += osp->tv_sec;
    tsp->tv_nsec += osp->tv_nsec;
    // Brings nanoseconds back into range: 200 with an offset of -500 gives -300, which becomes
    // 999999700 and one second less. A single correction suffices only for offsets under one
    // second.
    if (tsp->tv_nsec < 0) {
      tsp->tv_nsec += 1000000000;
      tsp->tv_sec -= 1;
    } else if (tsp->tv_nsec >= 1000000000) {
      tsp->tv_nsec -= 1000000000;
      tsp->tv_sec += 1;
    }
  }
}

extern "C" int pps_ioctl(u_long cmd, void *data, struct pps_state *pps) {
  // Compares the low 32 bits, so upper bits in a wider u_long do not matter.
  switch (static_cast<uint32_t>(cmd)) {
    case PPS_IOC_CREATE:
    case PPS_IOC_DESTROY:
      return 0;
    case PPS_IOC_SETPARAMS: {
      auto *app = static_cast<struct pps_kparams *>(data);
      // Modes beyond the driver's capabilities are refused before the stored parameters change.
      if (app->mode & ~pps->ppscap) return EINVAL;
      pps->ppsparam = *app;
      return 0;
    }
    case PPS_IOC_GETPARAMS: {
      auto *app = static_cast<struct pps_kparams *>(data);
      *app = pps->ppsparam;
      app->api_version = PPS_API_VERS_1;
      return 0;
    }
    case PPS_IOC_GETCAP:
      *static_cast<int32_t *>(data) = pps->ppscap;
      return 0;
    case PPS_IOC_FETCH: {
      auto *fapi = static_cast<struct pps_fetch_args *>(data);
      if (fapi->tsformat != 0 && fapi->tsformat != PPS_TSFMT_TSPEC) return EINVAL;
      // Only a zero timeout is accepted, so a fetch never waits and returns the latest recorded
      // events.
      if (fapi->timeout.tv_sec != 0 || fapi->timeout.tv_nsec != 0) return EOPNOTSUPP;
      pps->ppsinfo.current_mode = pps->ppsparam.mode;
      fapi->pps_info_buf = pps->ppsinfo;
      return 0;
    }
    case PPS_IOC_KCBIND:
      return EOPNOTSUPP;
    default:
      return -3;
  }
}

// Sysctl nodes.

namespace {
int sysctl_kern_boottime(SYSCTL_HANDLER_ARGS) {
  // Prevents preemption between reading the seconds and the microseconds.
  critical_enter();
  struct utimeval u = {static_cast<int32_t>(boottime.tv_sec), static_cast<int32_t>(boottime.tv_usec)};
  critical_exit();
  return SYSCTL_OUT(req, &u, sizeof(u));
}

int sysctl_kern_timecounter_hardware(SYSCTL_HANDLER_ARGS) {
  char newname[32];
  strlcpy(newname, timecounter->tc_name, sizeof(newname));
  int error = sysctl_handle_string(oidp, &newname[0], sizeof(newname), req);
  // A plain read, a failed copy or the name already in use ends here without a switch.
  if (error != 0 || req->newptr == nullptr || strcmp(newname, timecounter->tc_name) == 0) return error;
  // Searches by name and ignores quality, so an administrator can pick a counter that tc_init
  // would not.
  for (struct timecounter *tc = timecounters; tc != nullptr; tc = tc->tc_next) {
    if (strcmp(newname, tc->tc_name) != 0) continue;
    tc_select(tc);
    return 0;
  }
  return EINVAL;
}

int sysctl_kern_timecounter_choice(SYSCTL_HANDLER_ARGS) {
  char buf[32];
  const char *spc = "";
  int error = 0;
  for (struct timecounter *tc = timecounters; error == 0 && tc != nullptr; tc = tc->tc_next) {
    int n = snprintf(buf, sizeof(buf), "%s%s(%d)", spc, tc->tc_name, tc->tc_quality);
    // snprintf returns the length it wanted, not what it stored. A 40-character entry is cut to 31
    // here, so no bytes past the buffer's text are sent.
    if (n > static_cast<int>(sizeof(buf)) - 1) n = sizeof(buf) - 1;
    error = SYSCTL_OUT(req, buf, static_cast<size_t>(n));
    spc = " ";
  }
  return error;
}
}  // namespace

SYSCTL_PROC(_kern, OID_AUTO, boottime, CTLTYPE_STRUCT | CTLFLAG_RD, nullptr, 0, sysctl_kern_boottime, "S,timeval",
            "System boottime");
SYSCTL_NODE(_kern, OID_AUTO, timecounter, CTLFLAG_RW, nullptr, "");
// Nonzero makes tc_setclock log each step with the old and new time.
SYSCTL_INT(_kern_timecounter, OID_AUTO, stepwarnings, CTLFLAG_RW, &timestepwarnings, 0, "");
SYSCTL_UINT(_kern_timecounter, OID_AUTO, nbinuptime, CTLFLAG_RD, &nbinuptime, 0, "");
SYSCTL_UINT(_kern_timecounter, OID_AUTO, nnanouptime, CTLFLAG_RD, &nnanouptime, 0, "");
SYSCTL_UINT(_kern_timecounter, OID_AUTO, nmicrouptime, CTLFLAG_RD, &nmicrouptime, 0, "");
SYSCTL_UINT(_kern_timecounter, OID_AUTO, nbintime, CTLFLAG_RD, &nbintime, 0, "");
SYSCTL_UINT(_kern_timecounter, OID_AUTO, nnanotime, CTLFLAG_RD, &nnanotime, 0, "");
SYSCTL_UINT(_kern_timecounter, OID_AUTO, nmicrotime, CTLFLAG_RD, &nmicrotime, 0, "");
SYSCTL_UINT(_kern_timecounter, OID_AUTO, ngetbinuptime, CTLFLAG_RD, &ngetbinuptime, 0, "");
SYSCTL_UINT(_kern_timecounter, OID_AUTO, ngetnanouptime, CTLFLAG_RD, &ngetnanouptime, 0, "");
SYSCTL_UINT(_kern_timecounter, OID_AUTO, ngetmicrouptime, CTLFLAG_RD, &ngetmicrouptime, 0, "");
SYSCTL_UINT(_kern_timecounter, OID_AUTO, ngetbintime, CTLFLAG_RD, &ngetbintime, 0, "");
SYSCTL_UINT(_kern_timecounter, OID_AUTO, ngetnanotime, CTLFLAG_RD, &ngetnanotime, 0, "");
SYSCTL_UINT(_kern_timecounter, OID_AUTO, ngetmicrotime, CTLFLAG_RD, &ngetmicrotime, 0, "");
SYSCTL_UINT(_kern_timecounter, OID_AUTO, nsetclock, CTLFLAG_RD, &nsetclock, 0, "");
SYSCTL_PROC(_kern_timecounter, OID_AUTO, hardware, CTLTYPE_STRING | CTLFLAG_RW, nullptr, 0,
            sysctl_kern_timecounter_hardware, "A", "");
SYSCTL_PROC(_kern_timecounter, OID_AUTO, choice, CTLTYPE_STRING | CTLFLAG_RD, nullptr, 0,
            sysctl_kern_timecounter_choice, "A", "");
SYSCTL_INT(_kern_timecounter, OID_AUTO, tick, CTLFLAG_RD, &tc_tick, 0, "");
SYSCTL_INT(_kern_timecounter, OID_AUTO, tc_refresh_collisions, CTLFLAG_RD, &tc_refresh_collisions, 0, "");
