// The PC's clock hardware: counter 0 of the i8254 drives the clock
// interrupt and serves as a timecounter, counter 2 the speaker; the CMOS
// clock holds the calendar; the time-stamp counter is the better
// timecounter where it works. DELAY busy-waits on counter 0.

#include <array>

#include "sys/param.h"
#include "isa/isavar.h"
#include "sys/module.h"
#include "sys/bus.h"
#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/interrupt.h"
#include "sys/kclock.h"
#include "sys/kdb.h"
#include "sys/kernel.h"
#include "sys/mutex.h"
#include "sys/power.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/timetc.h"

#include "ddb/ddb.h"
#include "machine/clock.h"
#include "machine/cpufunc.h"
#include "machine/cpuregs.h"
#include "machine/frame.h"
#include "machine/intr_machdep.h"
#include "machine/md_var.h"

namespace {
// i8254 ports and commands.
constexpr u_int kTimerCntr0 = 0x40, kTimerCntr2 = 0x42, kTimerMode = 0x43;
// The low-then-high setting means a count is always two writes to the counter's port; a missing or
// extra one would leave the following bytes paired wrongly.
constexpr uint8_t kModeCounter0Rate = 0x34;  // counter 0, low then high byte, rate generator
constexpr uint8_t kLatchCounter0 = 0x00;
// 0xb6 selects counter 2, low then high byte, as a square wave. kSelCounter2 is the select field
// alone, which acquire_timer2 forces into the mode byte it is given.
constexpr uint8_t kSelCounter2 = 0x80, kModeCounter2Square = 0xb6;
constexpr u_int kPortB = 0x61;
// Bit 0 gates counter 2 and bit 1 passes its output to the speaker, so a tone needs both.
constexpr uint8_t kSpeakerBits = 0x03;

// CMOS clock registers.
constexpr u_int kRtcIndex = 0x70, kRtcData = 0x71, kIoDelayPort = 0x84;
constexpr int kRtcSec = 0x00, kRtcMin = 0x02, kRtcHrs = 0x04, kRtcWday = 0x06, kRtcDay = 0x07,
              kRtcMonth = 0x08, kRtcYear = 0x09, kRtcStatusA = 0x0a, kRtcStatusB = 0x0b,
              kRtcIntr = 0x0c, kRtcStatusD = 0x0d;
constexpr uint8_t kRtcaUip = 0x80, kRtcbHalt = 0x80, kRtcb24Hr = 0x02, kRtcdPwr = 0x80;
// The low nibble picks the periodic rate as 32768 >> (nibble - 1): 9 gives 32768 >> 8 = 128 Hz, 6
// gives 32768 >> 5 = 1024 Hz.
constexpr uint8_t kRtcaRate128 = 0x29, kRtcaRate1024 = 0x26;

// February has 28 days here; inittodr and resettodr add the leap day themselves.
constexpr int daysinmonth[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
// 2069-12-31 23:59:59: the last second of the clock's century (25 leap years).
constexpr int64_t kRtcLastSecond = (100 * 365 + 25) * int64_t{86400} - 1;

// BCD bytes 0x00-0x99 to their value; nibbles above 9 read as 0.
constexpr std::array<uint8_t, 154> make_bcd2bin() {
  std::array<uint8_t, 154> t{};
  // 154 entries reach index 153, which is 0x99, the largest valid BCD byte. For example 0x59 gives
  // 5 * 10 + 9 = 59, while 0x5a has a nibble above 9 and gives 0.
  for (int i = 0; i < 154; i++) {
    int hi = i >> 4, lo = i & 0xf;
    t[i] = static_cast<uint8_t>(hi <= 9 && lo <= 9 ? hi * 10 + lo : 0);
  }
  return t;
}
constexpr std::array<uint8_t, 154> bcd2bin_data = make_bcd2bin();
constexpr std::array<uint8_t, 100> make_bin2bcd() {
  std::array<uint8_t, 100> t{};
  for (int i = 0; i < 100; i++) t[i] = static_cast<uint8_t>(((i / 10) << 4) | (i % 10));
  return t;
}
constexpr std::array<uint8_t, 100> bin2bcd_data = make_bin2bcd();
// Calendar bytes outside the table are taken as 0.
int bcd2bin(int b) { return b >= 0 && b < 154 ? bcd2bin_data[b] : 0; }
// v must not be negative, since the remainder would then be a negative index; 100 and above wrap
// to the last two digits, so 2069 gives 0x69.
uint8_t bin2bcd(int v) { return bin2bcd_data[v % 100]; }

// Together these extend the short hardware counter to 32 bits: the offset sums the finished
// periods and lastcount is the previous reading, used to notice a wrap. Both change only under
// clock_lock.
uint32_t i8254_offset, i8254_lastcount;
// Set when i8254_get_timecount has already added the current period to the offset, so that clkintr
// does not add it a second time.
int i8254_ticked;
struct intsrc *i8254_intsrc;
// Asks the interrupt controller whether the clock line is waiting; null until cpu_initclocks finds
// the source, and it stays null when the local APIC timer drives the clock.
int (*i8254_pending)(struct intsrc *);
uint8_t timer2_state;  // 0 released, 2 acquired
constexpr uint8_t kReleased = 0, kAcquired = 2;

uint32_t i8254_get_timecount(struct timecounter *tc);
uint32_t i8254_simple_get_timecount(struct timecounter *tc);
uint32_t tsc_get_timecount(struct timecounter *tc);
}  // namespace

u_int timer_freq = TIMER_FREQ;
// The real count is what the chip is loaded with and may be 0x10000; timer0_max_count is the value
// used in arithmetic and is then 0xffff. A real count of 0 matches no computed count, so it forces
// the next set_timer_freq to program the chip.
u_int timer0_real_max_count;
u_int timer0_max_count;
struct mtx clock_lock;
int using_lapic_timer;
int tsc_present;
uint64_t tsc_freq;
int beeping;
uint8_t rtc_statusa = kRtcaRate128, rtc_statusb = kRtcb24Hr;
// DELAY goes through this pointer, so another delay routine can be installed without changing its
// callers.
void (*do_delay_ptr)(int) = DO_DELAY;

struct timecounter i8254_timecounter = {i8254_get_timecount, nullptr, ~0u, TIMER_FREQ, "i8254", 0, nullptr,
                                        nullptr, {}};
// The quality of 800 makes the TSC preferred over the i8254, which has 0. The frequency stays 0
// until init_TSC_tc registers the counter, and the sysctl handler takes 0 to mean unavailable.
struct timecounter tsc_timecounter = {tsc_get_timecount, nullptr, ~0u, 0, "TSC", 800, nullptr, nullptr, {}};


namespace {
// Called at the start of the routines that may be the first to need the lock, so none of them
// depends on a fixed start-up order; repeated calls do nothing.
void clock_lock_init() {
  if (!mtx_initialized(&clock_lock)) mtx_init(&clock_lock, "clk", nullptr, MTX_SPIN | MTX_NOWITNESS);
}

// Records the input frequency and loads the divisor nearest to the wanted interrupt rate. Half the
// rate is added before dividing in order to round: 1193182 Hz at 100 interrupts a second gives
// (1193182 + 50) / 100 = 11932.
void set_timer_freq(u_int freq, int intr_freq) {
  clock_lock_init();
  i8254_timecounter.tc_frequency = freq;
  mtx_lock_spin(&clock_lock);
  timer_freq = freq;
  // Without an interrupt rate the counter free-runs with its longest period.
  u_int new_count = using_lapic_timer || intr_freq <= 0
                        ? 0x10000
                        : (freq + static_cast<u_int>(intr_freq) / 2) / static_cast<u_int>(intr_freq);
  // An unchanged divisor is not written again, because loading it would restart the running period
  // and disturb the time derived from it.
  if (new_count != timer0_real_max_count) {
    timer0_real_max_count = new_count;
    timer0_max_count = new_count == 0x10000 ? 0xffff : new_count;
    outb(kTimerMode, kModeCounter0Rate);
    // For 0x10000 both bytes are 0, which the i8254 takes as its full period of 65536.
    outb(kTimerCntr0, static_cast<uint8_t>(new_count));
    outb(kTimerCntr0, static_cast<uint8_t>(new_count >> 8));
  }
  mtx_unlock_spin(&clock_lock);
}

// The latch command freezes a copy of the count, so the two byte reads belong to the same moment.
// The lock keeps another access from slipping in between and upsetting the byte order.
u_int getit() {
  clock_lock_init();
  mtx_lock_spin(&clock_lock);
  outb(kTimerMode, kLatchCounter0);
  u_int low = inb(kTimerCntr0);
  u_int high = inb(kTimerCntr0);
  mtx_unlock_spin(&clock_lock);
  return (high << 8) | low;
}

// The value read is of no interest; the bus cycle itself gives the CMOS clock time between
// accesses.
void rtc_io_delay() { (void)inb(kIoDelayPort); }

// Seconds of the CMOS clock changed: the counts counter 0 went down over
// one whole second, or the default when the clock does not tick.
u_int calibrate_clocks() {
  if (bootverbose) printf("Calibrating clock(s) ... ");
  u_int tot_count = 0;
  do {
    if (!(rtcin(kRtcStatusD) & kRtcdPwr)) break;
    // One budget of loop passes is shared by all the waits below, so a clock that has stopped ends
    // in the default frequency and not in a hang.
    int timeout = 100000000;
    // Start at the beginning of a second.
    for (;;) {
      if (!(rtcin(kRtcStatusA) & kRtcaUip)) break;
      if (--timeout == 0) break;
    }
    if (timeout == 0) break;
    int sec = rtcin(kRtcSec);
    for (;;) {
      // The seconds byte is looked at only while no update is in progress, as it may be
      // inconsistent during one.
      if (!(rtcin(kRtcStatusA) & kRtcaUip) && rtcin(kRtcSec) != sec) break;
      if (--timeout == 0) break;
    }
    if (timeout == 0) break;
    u_int prev_count = getit();
    if (prev_count == 0 || prev_count > timer0_max_count) break;
    sec = rtcin(kRtcSec);
    bool done = false;
    for (;;) {
      if (!(rtcin(kRtcStatusA) & kRtcaUip) && rtcin(kRtcSec) != sec) {
        done = true;
        break;
      }
      u_int count = getit();
      if (count == 0 || count > timer0_max_count) break;
      // The counter runs down, so a larger reading means it reloaded. With a maximum of 11932,
      // going from 100 to 11900 adds 100 - (11900 - 11932) = 132. Only one reload can be
      // recognised, so readings must come more often than once a period.
      if (count > prev_count)
        tot_count += prev_count - (count - timer0_max_count);
      else
        tot_count += prev_count - count;
      prev_count = count;
      if (--timeout == 0) break;
    }
    if (!done) break;
    if (bootverbose) printf("i8254 clock: %u Hz\n", tot_count);
    return tot_count;
  } while (false);
  if (bootverbose) printf("failed, using default i8254 clock of %u Hz\n", timer_freq);
  return timer_freq;
}
}  // namespace

// Converts microseconds to counter 0 counts, rounding up so that a wait is not cut short; 1 us
// gives (39099 + 32767) >> 15 = 2 counts.
extern "C" u_int delay_counts(int n) {
  if (n <= 0) return 0;
  // Below 256 us: 39099 / 32768 counts per microsecond, without a division.
  if (n < 256) return static_cast<u_int>((static_cast<u_int>(n) * 39099u + 32767u) >> 15);
  // The product needs 64 bits: 5000 us at 1193182 Hz is 5965910000, which rounds up to 5966
  // counts.
  return static_cast<u_int>((static_cast<uint64_t>(n) * timer_freq + 999999u) / 1000000u);
}

extern "C" void DO_DELAY(int n) {
  // A zero maximum means the counter has not been programmed yet, so a delay this early sets it up
  // first.
  if (timer0_max_count == 0) set_timer_freq(timer_freq, hz);
  // getit takes clock_lock, which the code stopped by the debugger may hold. With the debugger
  // active the loop therefore counts each port read as one count and steps a pretended counter
  // down from 1.
  int prev_tick = kdb_active ? 1 : static_cast<int>(getit());
  int ticks_left = static_cast<int>(delay_counts(n));
  while (ticks_left > 0) {
    int tick;
    if (kdb_active) {
      (void)inb(kIoDelayPort);
      tick = prev_tick - 1;
      if (tick <= 0) tick = static_cast<int>(timer0_max_count);
    } else {
      tick = static_cast<int>(getit());
    }
    int delta = prev_tick - tick;
    prev_tick = tick;
    // A negative difference means the counter reloaded, so one period is added. What is still
    // negative counts as no progress, so ticks_left cannot grow.
    if (delta < 0) {
      delta += static_cast<int>(timer0_max_count);
      if (delta < 0) delta = 0;
    }
    ticks_left -= delta;
  }
}

extern "C" void DELAY(int n) { do_delay_ptr(n); }

// The clock interrupt.
extern "C" void clkintr(void *arg) {
  auto *tf = static_cast<struct trapframe *>(arg);
  // Only this timecounter relies on the software offset; with the simple i8254 routine or the TSC
  // in use there is nothing to advance here.
  if (timecounter != nullptr && timecounter->tc_get_timecount == i8254_get_timecount) {
    mtx_lock_spin(&clock_lock);
    if (i8254_ticked) {
      i8254_ticked = 0;
    } else {
      // Nobody has counted this period yet, so it is added now, and lastcount restarts at 0 to
      // keep the next reading from looking like another wrap.
      i8254_offset += timer0_max_count;
      i8254_lastcount = 0;
    }
    clkintr_pending = 0;
    mtx_unlock_spin(&clock_lock);
  }
  if (!using_lapic_timer) {
    struct clockframe cf = {};
    // Without a trap frame hardclock gets an all-zero clock frame.
    if (tf != nullptr) cf = {static_cast<uint32_t>(tf->tf_eip), static_cast<uint32_t>(tf->tf_cs),
                             static_cast<uint32_t>(tf->tf_eflags)};
    hardclock(&cf);
  }
}

// Claims counter 2 for a single user and returns -1 while it is taken. Only the low six bits of
// the mode are used: 0xb6 & 0x3f = 0x36, and with the select bits it is 0xb6 again.
extern "C" int acquire_timer2(int mode) {
  if (timer2_state != kReleased) return -1;
  timer2_state = kAcquired;
  // The mode byte names counter 2 whatever the caller passed.
  outb(kTimerMode, static_cast<uint8_t>(kSelCounter2 | (mode & 0x3f)));
  return 0;
}

// Fails with -1 unless the counter is held, and otherwise puts it back into the square-wave mode
// that the speaker uses.
extern "C" int release_timer2(void) {
  if (timer2_state != kAcquired) return -1;
  timer2_state = kReleased;
  outb(kTimerMode, kModeCounter2Square);
  return 0;
}

// Timeout callback set by sysbeep: it silences the speaker before giving up counter 2, then clears
// beeping so that the next call starts a new tone.
extern "C" void sysbeepstop(void *) {
  outb(kPortB, static_cast<uint8_t>(inb(kPortB) & ~kSpeakerBits));
  (void)release_timer2();
  beeping = 0;
}

// pitch is the 16-bit divisor loaded into counter 2, not a frequency, so larger values sound
// lower; period is passed to timeout as it is.
extern "C" int sysbeep(int pitch, int period) {
  clock_lock_init();
  // A failed claim is accepted while a beep is running, because then the beeper itself holds the
  // counter. The new pitch replaces the old one, and the tone still ends at the time first
  // scheduled.
  if (acquire_timer2(kModeCounter2Square) != 0 && !beeping) return -1;
  mtx_lock_spin(&clock_lock);
  outb(kTimerCntr2, static_cast<uint8_t>(pitch));
  outb(kTimerCntr2, static_cast<uint8_t>(pitch >> 8));
  mtx_unlock_spin(&clock_lock);
  if (!beeping) {
    outb(kPortB, static_cast<uint8_t>(inb(kPortB) | kSpeakerBits));
    beeping = period;
    timeout(sysbeepstop, nullptr, period);
  }
  return 0;
}

// Selecting a register and reading it are two port accesses, so the lock spans both; otherwise
// another caller could change the index in between.
extern "C" int rtcin(int reg) {
  clock_lock_init();
  mtx_lock_spin(&clock_lock);
  rtc_io_delay();
  outb(kRtcIndex, static_cast<uint8_t>(reg));
  rtc_io_delay();
  int val = inb(kRtcData);
  rtc_io_delay();
  mtx_unlock_spin(&clock_lock);
  return val;
}

extern "C" void writertc(int reg, u_char val) {
  clock_lock_init();
  mtx_lock_spin(&clock_lock);
  rtc_io_delay();
  outb(kRtcIndex, static_cast<uint8_t>(reg));
  rtc_io_delay();
  outb(kRtcData, val);
  rtc_io_delay();
  mtx_unlock_spin(&clock_lock);
}

// Start-up order matters: counter 0 must be running before it is measured against the CMOS clock,
// and before init_TSC, whose DELAY calls depend on it.
extern "C" void startrtclock(void) {
  clock_lock_init();
  writertc(kRtcStatusA, rtc_statusa);
  writertc(kRtcStatusB, kRtcb24Hr);
  u_int freq = timer_freq;
  set_timer_freq(freq, hz);
  u_int measured = calibrate_clocks();
  // The measured value is only compared and reported; timer_freq keeps its default in both cases.
  u_int delta = measured > freq ? measured - freq : freq - measured;
  if (delta < freq / 100) {
    if (bootverbose) printf("CLK_USE_I8254_CALIBRATION not specified - using default frequency\n");
  } else if (bootverbose) {
    printf("%d Hz differs from default of %d Hz by more than 1%%\n", measured, freq);
  }
  // Reprogram even when the count did not change.
  timer0_real_max_count = 0;
  set_timer_freq(timer_freq, hz);
  tc_init(&i8254_timecounter);
  init_TSC();
}

// Two hundred waits of 5 ms: a second in all, as one wait took before.
constexpr int kTscSamples = 200, kTscSampleDivisor = 200;

extern "C" void init_TSC(void) {
  tsc_present = (cpu_feature & 0x10) != 0;
  if (!tsc_present) return;
  if (bootverbose) printf("Calibrating TSC clock ... ");
  // The shortest of several short waits: a wait can only come out long
  // (a CPU taken away for longer than the timer's period makes DELAY miss
  // whole periods of the counter), never short.
  uint64_t shortest = UINT64_MAX;
  for (int i = 0; i < kTscSamples; i++) {
    const uint64_t start = rdtsc();
    DELAY(1000000 / kTscSampleDivisor);
    const uint64_t took = rdtsc() - start;
    if (took < shortest) shortest = took;
  }
  // Scales a 5 ms sample to a second: 10000000 cycles * 200 = 2000000000 Hz.
  tsc_freq = shortest * kTscSampleDivisor;
  if (bootverbose) printf("TSC clock: %ju Hz\n", static_cast<uintmax_t>(tsc_freq));
}

extern "C" void init_TSC_tc(void) {
  if (power_pm_get_type() == 0) {  // APM: the TSC stops in its idle
    // A negative quality leaves the TSC registered below, so it can still be selected by hand, but
    // keeps it from being picked automatically.
    tsc_timecounter.tc_quality = -1000;
    if (bootverbose) printf("TSC timecounter disabled: APM enabled.\n");
  }
  if (tsc_present && tsc_freq != 0 && !tsc_is_broken) {
    tsc_timecounter.tc_frequency = tsc_freq;
    tc_init(&tsc_timecounter);
  }
}

extern "C" void cpu_initclocks(void) {
  clock_lock_init();
  // This must be settled first, since set_timer_freq and clkintr both act on it.
  using_lapic_timer = lapic_setup_clock();
  if (!using_lapic_timer) {
    intr_add_handler("clk", 0, clkintr, nullptr, INTR_TYPE_CLK | INTR_FAST, nullptr);
    i8254_intsrc = intr_lookup_source(0);
    i8254_pending = i8254_intsrc != nullptr ? i8254_intsrc->is_pic->pic_source_pending : nullptr;
  } else {
    // With no clock interrupt to count periods, the offset scheme cannot work. The bare 16-bit
    // count is used instead, with a matching mask, and set_timer_freq then selects the full 65536
    // period.
    i8254_timecounter.tc_get_timecount = i8254_simple_get_timecount;
    i8254_timecounter.tc_counter_mask = 0xffff;
    set_timer_freq(timer_freq, hz);
  }
  writertc(kRtcStatusA, rtc_statusa);
  writertc(kRtcStatusB, kRtcb24Hr);
  init_TSC_tc();
}

extern "C" void cpu_startprofclock(void) {
  if (using_lapic_timer) return;
  // The rate is kept in rtc_statusa as well as written, so that rtc_restore brings back the one in
  // force.
  rtc_statusa = kRtcaRate1024;
  writertc(kRtcStatusA, rtc_statusa);
}

extern "C" void cpu_stopprofclock(void) {
  if (using_lapic_timer) return;
  rtc_statusa = kRtcaRate128;
  writertc(kRtcStatusA, rtc_statusa);
}

namespace {
// Returns a rising count: the part of the current period already run plus the finished periods. It
// must also be right when the counter has wrapped but clkintr has not yet run.
uint32_t i8254_get_timecount(struct timecounter *) {
  // Read before taking the lock, because a spin lock turns interrupts off and would hide the
  // caller's state.
  bool intr_on = (read_eflags() & PSL_I) != 0;
  mtx_lock_spin(&clock_lock);
  outb(kTimerMode, kLatchCounter0);
  u_int low = inb(kTimerCntr0);
  u_int high = inb(kTimerCntr0);
  uint32_t count = timer0_max_count - ((high << 8) | low);
  bool line_pending = i8254_pending != nullptr && i8254_pending(i8254_intsrc);
  // A count below the last one proves a wrap. Otherwise a pending line is trusted only soon after
  // a reload, as a large count may have been latched just before it; callers with interrupts off
  // may be later, so half a period is allowed. With a maximum of 11932, a count of 5 after 11900
  // adds 11932 to the offset.
  if (count < i8254_lastcount ||
      (!i8254_ticked && (clkintr_pending || (line_pending && (count <= 19 || (!intr_on && count < timer0_max_count / 2)))))) {
    i8254_ticked = 1;
    i8254_offset += timer0_max_count;
  }
  i8254_lastcount = count;
  count += i8254_offset;
  mtx_unlock_spin(&clock_lock);
  return count;
}

// Subtracting turns the down-counter into a rising one; the timecounter's 16-bit mask takes care
// of the wrap.
uint32_t i8254_simple_get_timecount(struct timecounter *) { return timer0_max_count - getit(); }

// The low 32 bits suffice, as the timecounter mask is 32 bits wide and differences are taken
// modulo that; at 2 GHz they wrap about every 2.1 seconds.
uint32_t tsc_get_timecount(struct timecounter *) { return static_cast<uint32_t>(rdtsc()); }
}  // namespace

// A nonzero base is set first, so the system has some time even if the CMOS clock turns out to be
// unusable.
extern "C" void inittodr(time_t base) {
  if (base != 0) {
    struct timespec ts = {base, 0};
    tc_setclock(&ts);
  }
  do {
    if (!(rtcin(kRtcStatusD) & kRtcdPwr)) break;
    while (rtcin(kRtcStatusA) & kRtcaUip) {
    }
    // Two digits are read as 1970 to 2069: 70 gives 1970, and 69 gives 1969, which becomes 2069.
    int year = bcd2bin(rtcin(kRtcYear)) + 1900;
    if (year <= 1969) {
      year += 100;
      if (year <= 1969) break;
    }
    int month = bcd2bin(rtcin(kRtcMonth));
    int64_t days = 0;
    for (int m = 0; m < month - 1 && m < 12; m++) days += daysinmonth[m];
    // Dividing by 4 is a sufficient leap test here, since 2000 is the only century year in range
    // and is a leap year. For 1 March 1972 the days are 31 + 28 + 1, then 0 for the day of the
    // month, plus 2 * 365: 790.
    if (month > 2 && year % 4 == 0) days++;
    days += bcd2bin(rtcin(kRtcDay)) - 1;
    for (int y = 1970; y < year; y++) days += y % 4 == 0 ? 366 : 365;
    int64_t sec = ((days * 24 + bcd2bin(rtcin(kRtcHrs))) * 60 + bcd2bin(rtcin(kRtcMin))) * 60 +
                  bcd2bin(rtcin(kRtcSec));
    // Turns the stored time into UTC; adjkerntz counts only when the CMOS clock keeps local time.
    // resettodr subtracts the same sum.
    sec += static_cast<int64_t>(tz_minuteswest) * 60 + (wall_cmos_clock ? adjkerntz : 0);
    int64_t diff = sec - static_cast<int64_t>(time_second);
    // The CMOS clock has whole seconds only, so a difference of one second is no reason to step
    // the time.
    if (diff > 1 || diff < -1) {
      struct timespec ts = {static_cast<time_t>(sec), 0};
      tc_setclock(&ts);
    }
    return;
  } while (false);
  printf("Invalid time in real time clock.\n");
  printf("Check and reset the date immediately!\n");
}

extern "C" void resettodr(void) {
  if (disable_rtc_set) return;
  int64_t tm = static_cast<int64_t>(time_second) -
               (static_cast<int64_t>(tz_minuteswest) * 60 + (wall_cmos_clock ? adjkerntz : 0));
  // The clock holds 1970 to 2069 (inittodr's reading of its two-digit
  // year); an offset that moves the time outside is held at the edge.
  if (tm < 0) tm = 0;
  if (tm > kRtcLastSecond) tm = kRtcLastSecond;
  // Updates are halted while the fields are written one by one, so the clock cannot carry from one
  // into another halfway; the last status B write starts it again.
  writertc(kRtcStatusB, kRtcbHalt | kRtcb24Hr);
  writertc(kRtcSec, bin2bcd(static_cast<int>(tm % 60)));
  tm /= 60;
  writertc(kRtcMin, bin2bcd(static_cast<int>(tm % 60)));
  tm /= 60;
  writertc(kRtcHrs, bin2bcd(static_cast<int>(tm % 24)));
  tm /= 24;
  // tm is now days since 1970-01-01, a Thursday.
  writertc(kRtcWday, static_cast<u_char>((tm + 4) % 7 + 1));
  int y;
  for (y = 1970;; y++) {
    int len = y % 4 == 0 ? 366 : 365;
    if (tm < len) break;
    tm -= len;
  }
  writertc(kRtcYear, bin2bcd(y % 100));
  int m;
  for (m = 0;; m++) {
    // m counts from 0, so 1 is February. Day 59 of a leap year leaves 28 after January, which is
    // below 29, and is written as month 2, day 29.
    int ml = daysinmonth[m] + (m == 1 && y % 4 == 0 ? 1 : 0);
    if (tm < ml) break;
    tm -= ml;
  }
  writertc(kRtcMonth, bin2bcd(m + 1));
  writertc(kRtcDay, bin2bcd(static_cast<int>(tm) + 1));
  writertc(kRtcStatusB, rtc_statusb);
  (void)rtcin(kRtcIntr);
}

// Reloads the divisor last programmed, without the unchanged-count test in set_timer_freq, which
// would skip the write although the chip has lost its state.
extern "C" void i8254_restore(void) {
  mtx_lock_spin(&clock_lock);
  outb(kTimerMode, kModeCounter0Rate);
  outb(kTimerCntr0, static_cast<uint8_t>(timer0_real_max_count));
  outb(kTimerCntr0, static_cast<uint8_t>(timer0_real_max_count >> 8));
  mtx_unlock_spin(&clock_lock);
}

extern "C" void rtc_restore(void) {
  writertc(kRtcStatusB, kRtcb24Hr);
  writertc(kRtcStatusA, rtc_statusa);
  writertc(kRtcStatusB, rtc_statusb);
  (void)rtcin(kRtcIntr);
}

extern "C" void timer_restore(void) {
  i8254_restore();
  rtc_restore();
}

// Debugger "rtc": the raw calendar bytes and status registers.
extern "C" void db_show_rtc(intptr_t, bool, intptr_t, const char *) {
  // Reading the interrupt register also clears its pending flags, so showing C changes the clock's
  // state.
  db_printf("%02x/%02x/%02x %02x:%02x:%02x, A = %02x, B = %02x, C = %02x\n", rtcin(kRtcYear), rtcin(kRtcMonth),
            rtcin(kRtcDay), rtcin(kRtcHrs), rtcin(kRtcMin), rtcin(kRtcSec), rtcin(kRtcStatusA),
            rtcin(kRtcStatusB), rtcin(kRtcIntr));
}

namespace {
int sysctl_machdep_i8254_freq(SYSCTL_HANDLER_ARGS) {
  u_int freq = timer_freq;
  int error = sysctl_handle_int(oidp, &freq, 0, req);
  // Nothing is reprogrammed on a plain read, as newptr is then null.
  if (error == 0 && req->newptr != nullptr) set_timer_freq(freq, hz);
  return error;
}

int sysctl_machdep_tsc_freq(SYSCTL_HANDLER_ARGS) {
  if (tsc_timecounter.tc_frequency == 0) return EOPNOTSUPP;
  u_int freq = static_cast<u_int>(tsc_freq);
  int error = sysctl_handle_int(oidp, &freq, 0, req);
  if (error == 0 && req->newptr != nullptr) {
    // The sysctl carries 32 bits, so the upper half is kept: 5000000000 Hz reads as 705032704, and
    // writing that back leaves the frequency unchanged.
    tsc_freq = (tsc_freq & ~0xffffffffull) | freq;
    tsc_timecounter.tc_frequency = tsc_freq;
  }
  return error;
}
}  // namespace
SYSCTL_PROC(_machdep, OID_AUTO, i8254_freq, CTLTYPE_INT | CTLFLAG_RW, nullptr, sizeof(u_int),
            sysctl_machdep_i8254_freq, "IU", "");
SYSCTL_PROC(_machdep, OID_AUTO, tsc_freq, CTLTYPE_INT | CTLFLAG_RW, nullptr, sizeof(u_int),
            sysctl_machdep_tsc_freq, "IU", "");

// The PnP node of the timer and the real-time clock: claimed quietly, so that nothing else
// takes it.
namespace {
// The entry with id 0 ends the table.
struct isa_pnp_id attimer_ids[] = {
    {0x0001d041, "AT timer"},
    {0x000bd041, "AT realtime clock"},
    {0, nullptr},
};

int attimer_probe(device_t dev) { return isa_pnp_probe_quiet(dev, attimer_ids); }

int attimer_attach(device_t dev) {
  return 0;
}

const struct kobj_method_entry attimer_methods[] = {
    KOBJMETHOD(device_probe, attimer_probe),
    KOBJMETHOD(device_attach, attimer_attach),
    KOBJMETHOD(device_detach, bus_generic_detach),
    KOBJMETHOD(device_shutdown, bus_generic_shutdown),
    KOBJMETHOD(device_suspend, bus_generic_suspend),
    KOBJMETHOD(device_resume, bus_generic_resume),
    KOBJMETHOD_END,
};

devclass_t attimer_devclass;
}  // namespace

extern "C" {
DEFINE_CLASS_0(attimer, attimer_driver, attimer_methods, 1);
}
DRIVER_MODULE(attimer, isa, attimer_driver, attimer_devclass, nullptr, nullptr);
DRIVER_MODULE(attimer, acpi, attimer_driver, attimer_devclass, nullptr, nullptr);

DB_SHOW_COMMAND_RECORD(rtc, db_show_rtc);
