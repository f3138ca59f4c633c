#pragma once
// Timecounters: free-running counters of known frequency that the time
// readers scale into a binary time, and the page of time values that user
// processes read without a system call.

#include <cstddef>

#include "sys/cdefs.h"
#include "sys/time.h"
#include "sys/types.h"

struct timecounter;
typedef uint32_t timecounter_get_t(struct timecounter *);
typedef void timecounter_pps_t(struct timecounter *);

struct timecounter {
  timecounter_get_t *tc_get_timecount;
  timecounter_pps_t *tc_poll_pps;  // called at each update for the outgoing counter
  uint32_t tc_counter_mask;
  uint64_t tc_frequency;
  const char *tc_name;
  int tc_quality;  // higher is better; negative: never chosen by itself
  void *tc_priv;
  struct timecounter *tc_next;
  char tc_name_copy[16];  // set on selection, so the shared page carries the name
};

// The shared time page: fixed-width mirrors of the counter record and the
// time hands as a 32-bit user process sees them, little-endian.
struct __packed ku_timecounter {
  uint32_t get_timecount;
  uint32_t poll_pps;
  uint32_t counter_mask;
  uint64_t frequency;
  uint32_t name;
  int32_t quality;
  uint32_t priv;
  uint32_t next;
  char name_copy[16];
};
struct __packed ku_bintime {
  int32_t sec;
  uint64_t frac;
};
struct __packed ku_timehands {
  uint32_t counter;
  int64_t adjustment;
  uint64_t scale;
  uint32_t offset_count;
  struct ku_bintime offset;
  struct utimeval microtime;
  struct utimespec nanotime;
  uint32_t generation;
  uint32_t next;
};
static_assert(sizeof(struct ku_timecounter) == 52 && sizeof(struct ku_timehands) == 60);
// Offsets in the page, which starts the counter record at 4 and the hands at 64.
static_assert(offsetof(struct ku_timecounter, poll_pps) == 8 - 4 && offsetof(struct ku_timecounter, counter_mask) == 12 - 4 &&
              offsetof(struct ku_timecounter, frequency) == 16 - 4 && offsetof(struct ku_timecounter, name) == 24 - 4 &&
              offsetof(struct ku_timecounter, quality) == 28 - 4 && offsetof(struct ku_timecounter, priv) == 32 - 4 &&
              offsetof(struct ku_timecounter, next) == 36 - 4 && offsetof(struct ku_timecounter, name_copy) == 40 - 4);
static_assert(offsetof(struct ku_timehands, adjustment) == 68 - 64 && offsetof(struct ku_timehands, scale) == 76 - 64 &&
              offsetof(struct ku_timehands, offset_count) == 84 - 64 && offsetof(struct ku_timehands, offset) == 88 - 64 &&
              offsetof(struct ku_timehands, microtime) == 100 - 64 && offsetof(struct ku_timehands, nanotime) == 108 - 64 &&
              offsetof(struct ku_timehands, generation) == 116 - 64 && offsetof(struct ku_timehands, next) == 120 - 64);

#define KU_TIME_MAGIC 0x1234
#define KU_TIME_VERSION 1
#define KU_TIME_OFF_COUNTER 0x04
#define KU_TIME_OFF_BOOTTIME 0x38
#define KU_TIME_OFF_HANDS 0x40
#define KU_TIME_OFF_GENERATION 0x7c
#define KU_TIME_USER_ADDRESS 0xbfbff000u

// PPS state kept by a driver that timestamps pulses.
struct pps_fetch_timespec {
  int32_t tv_sec;
  int32_t tv_nsec;
};
struct pps_kparams {
  int32_t api_version;
  int32_t mode;
  struct pps_fetch_timespec assert_off_tu;
  struct pps_fetch_timespec clear_off_tu;
  int32_t pad[2];
};
struct pps_info {
  uint32_t assert_sequence;
  uint32_t clear_sequence;
  struct pps_fetch_timespec assert_tu;
  struct pps_fetch_timespec clear_tu;
  int32_t current_mode;
  int32_t pad[2];
};
struct pps_fetch_args {
  int32_t tsformat;
  struct pps_info pps_info_buf;
  struct pps_fetch_timespec timeout;
};
static_assert(sizeof(struct pps_kparams) == 32 && sizeof(struct pps_info) == 36);
static_assert(sizeof(struct pps_fetch_args) == 48);

#define PPS_CAPTUREASSERT 0x01
#define PPS_CAPTURECLEAR 0x02
#define PPS_OFFSETASSERT 0x10
#define PPS_OFFSETCLEAR 0x20
#define PPS_TSFMT_TSPEC 0x1000
#define PPS_API_VERS_1 1

#define PPS_IOC_CREATE 0x20003101u
#define PPS_IOC_DESTROY 0x20003102u
#define PPS_IOC_SETPARAMS 0x80203103u
#define PPS_IOC_GETPARAMS 0x40203104u
#define PPS_IOC_GETCAP 0x40043105u
#define PPS_IOC_FETCH 0xc0303106u
#define PPS_IOC_KCBIND 0x800c3107u

struct timehands;
struct pps_state {
  struct timehands *capth;
  uint32_t capgen;
  uint32_t capcount;
  struct pps_kparams ppsparam;
  struct pps_info ppsinfo;
  int ppscap;
  struct timecounter *ppstc;
  uint32_t ppscount[3];
};

__BEGIN_DECLS
extern struct timecounter *timecounter;
extern int tc_tick;
extern int timestepwarnings;
extern int tc_refresh_collisions;

// Where the shared page lies; refreshes are skipped until these are set.
extern struct ku_timecounter *ku_timecounterp;
extern struct utimeval *ku_boottimep;
extern struct ku_timehands *ku_timehandp;
extern volatile uint32_t *ku_generationp;

void tc_init(struct timecounter *tc);
uint64_t tc_getfrequency(void);
void tc_setclock(struct timespec *ts);
void tc_ticktock(void);
void inittimecounter(void *dummy);
void tc_refresh_shared_times(struct timecounter *tc, struct timeval *bt, struct timehands *th);

void pps_init(struct pps_state *pps);
void pps_capture(struct pps_state *pps);
void pps_event(struct pps_state *pps, int event);
int pps_ioctl(u_long cmd, void *data, struct pps_state *pps);

// The clock discipline's once-a-second step.
void ntp_update_second(int64_t *adjustment, time_t *newsec);
__END_DECLS
