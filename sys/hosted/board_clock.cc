// The board clock and the chips that count it: the 8254 at 0x40-0x43
// (counter 0 raises IRQ 0 once per period, counter 2 is gated through
// system control port B at 0x61), the CMOS clock at 0x70/0x71 and the
// time-stamp counter. Port B also carries the NMI status bits; 0x461 (EISA
// NMI status) reads as absent.

#include <sys/prctl.h>
#include <time.h>
#include <x86intrin.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "board.h"
#include "board_dev.h"
#include "board_frameport.h"

void board_pic_reset();
bool board_pic_inb(uint16_t port, uint8_t *v);
bool board_pic_outb(uint16_t port, uint8_t v);
bool board_cyrix_inb(uint16_t port, uint8_t *v);
bool board_cyrix_outb(uint16_t port, uint8_t v);

extern "C" uint8_t board_cmos_read(int reg);  // board_bios.cc

namespace {
constexpr uint64_t kPitHz = 1193182;
constexpr uint64_t kNs = 1000000000;

// Board time.
bool virtual_time;
uint64_t vtime_ns;        // virtual clock
uint64_t vstep_ns = 1000;  // its step per read and per window
uint64_t host_start_ns;
uint64_t tsc_hz = 1000000000;

// A CPU that only waits on the clock. A delay loop latches counter 0 and
// reads the count, over and over, with no other port access between; a
// hung CPU pauses with no port access at all. After a few such rounds each
// further one moves virtual time on by a longer step, so a wait of seconds
// costs the host a fraction of the rounds. A latch round's step stays far
// below a counter period (the count would seem not to move) and small
// beside what a delay may overrun (up to two rounds: the one that ends it
// and the first of the next); neither kind of round passes a timer
// deadline, so no timer interrupt comes late.
//
// A loop on the CMOS clock's status takes longer steps than a latch round,
// each shorter than the clock's update cycle (a loop waiting for the update
// to begin still sees it) and than a quarter of counter 0's period (a loop
// that counts the periods against the calendar sees each).
constexpr unsigned kWaitRounds = 16;            // rounds before the longer steps
constexpr uint64_t kLatchRoundNs = 5000;        // added to a latch round
constexpr uint64_t kStatusRoundNs = 150000;     // added to a status round
constexpr uint64_t kPauseRoundMaxNs = 1000000;  // the longest pause round
unsigned pause_rounds;
uint64_t latch_seen, pause_seen;  // the port counts at the last latch / pause

uint64_t mono_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * kNs + static_cast<uint64_t>(ts.tv_nsec);
}

// Host time, read from the host's time-stamp counter and set against its
// monotonic clock once a window of kHostWindowNs rather than at every read:
// the clock's rate is the counter's, measured over all the time since the
// first read (kHostCalibrateNs at least; until then each read asks the
// host). At the end of each window the clock meets the host's again: one
// behind moves on to it, one ahead keeps its time and runs slower through
// the next window until the host catches up, so it never goes back. A
// counter that jumps (a host that moved the board to another machine)
// starts the measurement again. The clock is the CPU's: only the thread
// that runs the kernel reads it.
constexpr uint64_t kHostWindowNs = 1000000;
constexpr uint64_t kHostCalibrateNs = 2000000;
constexpr uint64_t kHostJumpNs = 10000000;  // a gap this wide is a jump
struct host_clock {
  uint64_t cal_tsc, cal_ns;    // where the measurement of the rate began
  uint64_t base_tsc, base_ns;  // the window's start
  uint64_t ticks;              // the window's length in counter ticks, 0 while the rate is measured
  uint64_t mult;               // nanoseconds per tick through the window, in 32.32
  uint64_t last;               // the latest time read
};
host_clock hclock;

uint64_t ticks_to_ns(uint64_t ticks, uint64_t mult) {
  return static_cast<uint64_t>((static_cast<unsigned __int128>(ticks) * mult) >> 32);
}

uint64_t host_sync(uint64_t tsc) {
  host_clock &c = hclock;
  uint64_t m = mono_ns();
  if (c.cal_ns == 0 || tsc < c.cal_tsc || m < c.cal_ns) {
    c = {tsc, m, 0, 0, 0, 0, std::max(c.last, m)};
    return c.last;
  }
  uint64_t at = c.last;  // where the clock stands at this counter value
  if (c.ticks != 0) at = std::max(at, c.base_ns + ticks_to_ns(tsc - c.base_tsc, c.mult));
  uint64_t span_ns = m - c.cal_ns, span_ticks = tsc - c.cal_tsc;
  if ((c.ticks != 0 && (at > m + kHostJumpNs || m > at + kHostJumpNs)) || span_ticks == 0) {
    c = {tsc, m, 0, 0, 0, 0, std::max(at, m)};
    return c.last;
  }
  if (span_ns < kHostCalibrateNs) {
    c.last = std::max(c.last, m);
    return c.last;
  }
  uint64_t rate = static_cast<uint64_t>((static_cast<unsigned __int128>(span_ns) << 32) / span_ticks);
  if (rate == 0) rate = 1;
  c.ticks = std::max<uint64_t>(1, static_cast<uint64_t>((static_cast<unsigned __int128>(kHostWindowNs) << 32) / rate));
  uint64_t ahead = std::min(at > m ? at - m : 0, kHostWindowNs / 2);
  c.mult = static_cast<uint64_t>((static_cast<unsigned __int128>(kHostWindowNs - ahead) << 32) / c.ticks);
  c.base_tsc = tsc;
  c.base_ns = std::max(at, m);
  c.last = c.base_ns;
  return c.last;
}

uint64_t host_ns() {
  host_clock &c = hclock;
  uint64_t tsc = __rdtsc();
  uint64_t d = tsc - c.base_tsc;
  if (tsc < c.base_tsc || d >= c.ticks) return host_sync(tsc);
  uint64_t v = c.base_ns + ticks_to_ns(d, c.mult);
  if (v > c.last) c.last = v;
  return c.last;
}
uint64_t now_ns() { return virtual_time ? vtime_ns : host_ns() - host_start_ns; }
// A read of a clock chip: virtual time moves on by one step. A port access
// reads the clock once; `at` is that reading when the access has taken it
// already (host time only: in virtual time the step decides).
uint64_t read_ns() {
  if (virtual_time) return vtime_ns += vstep_ns;
  return now_ns();
}
uint64_t read_ns(uint64_t at) {
  if (virtual_time) return vtime_ns += vstep_ns;
  return at;
}
// Conversions between nanoseconds and 8254 ticks, exact to the tick (ticks
// round down, nanoseconds up). They run at every counter access, so they
// split off the whole seconds (or periods) and divide by constants in 64
// bits, where the compiler multiplies, rather than dividing 128-bit
// products through the runtime.
uint64_t pit_ticks(uint64_t ns) { return ns / kNs * kPitHz + ns % kNs * kPitHz / kNs; }
uint64_t pit_ns(uint64_t ticks) { return ticks / kPitHz * kNs + (ticks % kPitHz * kNs + kPitHz - 1) / kPitHz; }

// One 8254 counter.
struct pit_counter {
  uint8_t mode = 0;       // 0-5
  uint8_t access = 3;     // 1 low, 2 high, 3 low then high
  bool write_high = false, read_high = false;
  uint16_t write_low = 0;
  uint32_t reload = 0x10000;
  bool running = false;
  uint64_t start = 0;     // PIT tick the count was loaded (or gated on)
  bool latched = false;
  uint16_t latch = 0;
  uint64_t irq_ticks = 0; // counter 0: periods already signalled

  uint16_t value(uint64_t t) const {
    if (!running) return static_cast<uint16_t>(reload);
    uint64_t el = t - start;
    if (mode == 0) return static_cast<uint16_t>(reload - (el % 0x10000) + 0x10000);  // counts through 0
    uint32_t r = reload;
    uint64_t v = r - (el % r);
    if (mode == 3) v = (r - (2 * el) % r);  // counts by two, twice per period
    return static_cast<uint16_t>(v);
  }
  bool output(uint64_t t) const {
    if (!running) return mode != 0;
    uint64_t el = t - start;
    if (mode == 0) return el >= reload;
    if (mode == 3) return (el % reload) < (reload + 1) / 2;
    return true;
  }
  void load(uint32_t v, uint64_t t) {
    reload = v == 0 ? 0x10000 : v;
    running = true;
    start = t;
    irq_ticks = 0;
  }
};

pit_counter pit[3];
uint8_t port_b;        // 0x61: gate (bit 0), speaker (bit 1), parity/check disables (bits 2, 3)
bool parity_error, channel_check, nmi_pending;

// A latch command: the counter's count at board time `ns` holds until read.
void pit_latch(int sel, uint64_t ns) {
  pit_counter &c = pit[sel];
  c.latched = true;
  c.latch = c.value(pit_ticks(ns));
  c.read_high = false;
}

// A control word other than a latch command.
void pit_write_mode(uint8_t v) {
  int sel = v >> 6;
  if (sel == 3) return;  // read-back is not modelled
  pit_counter &c = pit[sel];
  uint8_t acc = (v >> 4) & 3;
  c.access = acc;
  c.mode = (v >> 1) & 7;
  if (c.mode > 5) c.mode &= 3;
  c.write_high = c.read_high = false;
  c.running = false;
}

// A byte of a count: the last one loads it at the board's present time.
void pit_write_data(int n, uint8_t v) {
  pit_counter &c = pit[n];
  uint32_t val;
  if (c.access == 1) {
    val = v;
  } else if (c.access == 2) {
    val = static_cast<uint32_t>(v) << 8;
  } else if (!c.write_high) {
    c.write_low = v;
    c.write_high = true;
    return;
  } else {
    c.write_high = false;
    val = c.write_low | (static_cast<uint32_t>(v) << 8);
  }
  c.load(val, pit_ticks(now_ns()));
  // Counter 2 counts only while its gate is open.
  if (n == 2 && !(port_b & 1)) c.running = false;
}

uint8_t pit_read_data(int n, uint64_t t) {
  pit_counter &c = pit[n];
  uint16_t v = c.latched ? c.latch : c.value(t);
  uint8_t out;
  if (c.access == 1) {
    out = static_cast<uint8_t>(v);
    c.latched = false;
  } else if (c.access == 2) {
    out = static_cast<uint8_t>(v >> 8);
    c.latched = false;
  } else if (!c.read_high) {
    out = static_cast<uint8_t>(v);
    c.read_high = true;
  } else {
    out = static_cast<uint8_t>(v >> 8);
    c.read_high = false;
    c.latched = false;
  }
  return out;
}

// The next counter-0 period end in nanoseconds, or 0 when it does not run.
uint64_t pit_deadline_ns() {
  pit_counter &c = pit[0];
  if (!c.running || (c.mode != 2 && c.mode != 3)) return 0;
  return pit_ns(c.start + (c.irq_ticks + 1) * c.reload);
}

uint64_t next_deadline_ns();

// In host time a waiting CPU would keep a host core busy for the whole
// wait (a boot calibrates its clocks for seconds). There, past the first
// rounds, a wait gives the core back for a while:
// - a wait that has lasted kHostSpinNs, for a sixteenth of its length so
//   far each further round: it ends at most a sixteenth late;
// - a delay as long as the two before it (within a sixteenth), as the
//   TSC's calibration and drivers' polling loops repeat them, until seven
//   eighths of that length have passed; the rest spins, so such a delay
//   still ends as closely as a spinning one (a host that wakes the board
//   late makes it longer, as a host that takes the CPU away does).
// Other waits spin. A loop that counts counter 0's periods against the
// CMOS clock pauses as a wait on the calendar does: its rounds stay far
// below a period, so the host must wake the board most of a period late to
// hide one (a host that takes the CPU away from a spinning board hides it
// as well). No pause lasts beyond kHostRoundMaxNs, the next timer
// interrupt or a quarter of counter 0's period (a loop that counts its
// periods sees each), and none ends a wait early.
constexpr uint64_t kHostSpinNs = 2000000;
constexpr uint64_t kIdleLookNs = 1000000;  // an idle CPU with no timer looks again
constexpr uint64_t kHostRoundMaxNs = 1000000;

// A wait on a clock: its rounds so far and the board times of the first
// and the latest.
struct clock_wait {
  unsigned rounds;
  uint64_t since, last;
};
clock_wait delay_wait, status_wait;
uint64_t delay_len[2];  // the lengths of the last two delays of many rounds

void host_pause(uint64_t ns) {
  static thread_local bool slack_set;
  if (!slack_set) {
    // The host's default timer slack would lengthen each pause.
    (void)prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
    slack_set = true;
  }
  struct timespec ts = {static_cast<time_t>(ns / kNs), static_cast<long>(ns % kNs)};
  (void)nanosleep(&ts, nullptr);
}

// One more round of wait w; in host time it may pause, until `spin_from`
// of the wait's length has passed (0: no such point); in virtual time it
// moves the clock on by `step`. Returns the board's time after the round.
uint64_t wait_round(clock_wait &w, uint64_t spin_from, uint64_t step) {
  uint64_t n = now_ns();
  if (w.rounds < kWaitRounds) {
    if (w.rounds++ == 0) w.since = n;
    w.last = n;
    return n;
  }
  w.last = n;
  uint64_t next = next_deadline_ns();
  if (virtual_time) {
    if (step > kLatchRoundNs && pit[0].running && step > pit_ns(pit[0].reload) / 4)
      step = std::max(kLatchRoundNs, pit_ns(pit[0].reload) / 4);
    uint64_t to = n + step;
    if (next > n && next < to) to = next;
    vtime_ns = to;
    return to;
  }
  uint64_t waited = n - w.since, ns = 0;
  if (waited >= kHostSpinNs)
    ns = waited / 16;
  else if (spin_from > waited)
    ns = spin_from - waited;
  if (ns > kHostRoundMaxNs) ns = kHostRoundMaxNs;
  if (next > n && next - n < ns) ns = next - n;
  // A reader of counter 0 must see each of its periods.
  if (pit[0].running && ns > pit_ns(pit[0].reload) / 4) ns = pit_ns(pit[0].reload) / 4;
  if (ns == 0) return n;
  host_pause(ns);
  return now_ns();
}

// A delay ended: its length is kept when it lasted many rounds.
void end_delay() {
  if (delay_wait.rounds >= kWaitRounds) {
    delay_len[1] = delay_len[0];
    delay_len[0] = delay_wait.last - delay_wait.since;
  }
  delay_wait.rounds = 0;
}

// Seven eighths of the length the last two delays agree on, or 0.
uint64_t delay_spin_from() {
  uint64_t a = delay_len[0], b = delay_len[1];
  if (a == 0 || b == 0 || (a > b ? a - b : b - a) > a / 16) return 0;
  return a - a / 8;
}

// A latch of counter 0: a round of a delay loop when the last latch's two
// reads were the only port accesses since. Returns the board's time after
// it.
uint64_t note_latch() {
  // The previous round was the latch and the two reads of its count.
  bool round = board_port_accesses == latch_seen + 3;
  latch_seen = board_port_accesses;
  if (!round) {
    end_delay();
    return now_ns();
  }
  return wait_round(delay_wait, delay_spin_from(), kLatchRoundNs);
}

// A read of the CMOS clock's status register A: a round of a loop waiting
// for an update of the calendar when few port accesses came since the last.
constexpr uint64_t kStatusRoundAccesses = 16;
uint64_t status_seen;

// Returns the board's time after it.
uint64_t note_status_read() {
  bool round = board_port_accesses - status_seen <= kStatusRoundAccesses;
  status_seen = board_port_accesses;
  if (!round) {
    status_wait.rounds = 0;
    return now_ns();
  }
  return wait_round(status_wait, 0, kStatusRoundNs);
}

// --- CMOS clock -------------------------------------------------------
uint8_t cmos[128];
uint8_t rtc_index;
int64_t rtc_base;        // calendar seconds at board time 0
bool rtc_halted;         // B bit 7: the calendar bytes hold still
uint64_t rtc_periodic_ticks;

uint8_t bcd(int v) { return static_cast<uint8_t>(((v / 10) << 4) | (v % 10)); }
int unbcd(uint8_t v) { return (v >> 4) * 10 + (v & 0xf); }

void rtc_store_time(int64_t secs) {
  time_t t = static_cast<time_t>(secs);
  struct tm tm;
  gmtime_r(&t, &tm);
  cmos[0] = bcd(tm.tm_sec);
  cmos[2] = bcd(tm.tm_min);
  cmos[4] = bcd(tm.tm_hour);
  cmos[6] = static_cast<uint8_t>(tm.tm_wday + 1);
  cmos[7] = bcd(tm.tm_mday);
  cmos[8] = bcd(tm.tm_mon + 1);
  cmos[9] = bcd(tm.tm_year % 100);
}

int64_t rtc_written_time() {
  struct tm tm = {};
  tm.tm_sec = unbcd(cmos[0]);
  tm.tm_min = unbcd(cmos[2]);
  tm.tm_hour = unbcd(cmos[4]);
  tm.tm_mday = unbcd(cmos[7]);
  tm.tm_mon = unbcd(cmos[8]) - 1;
  int y = unbcd(cmos[9]);
  tm.tm_year = y < 70 ? y + 100 : y;
  return static_cast<int64_t>(timegm(&tm));
}

// The calendar second the clock bytes show (INT64_MIN: to be stored
// afresh), so that a read within the same second formats nothing.
int64_t rtc_shown = INT64_MIN;

void rtc_refresh(uint64_t ns) {
  if (rtc_halted) return;
  int64_t secs = rtc_base + static_cast<int64_t>(ns / kNs);
  if (secs == rtc_shown) return;
  rtc_store_time(secs);
  rtc_shown = secs;
}

uint8_t rtc_read(uint64_t ns) {
  uint8_t r = rtc_index & 0x7f;
  rtc_refresh(ns);
  switch (r) {
    case 0x0a: {
      uint8_t a = cmos[0x0a] & 0x7f;
      // The update cycle takes the last 244 microseconds of each second.
      if (!rtc_halted && ns % kNs >= kNs - 244000) a |= 0x80;
      return a;
    }
    case 0x0c: {
      uint8_t c = cmos[0x0c];
      cmos[0x0c] = 0;
      return c;
    }
    default:
      return cmos[r];
  }
}

void cmos_save();

void rtc_write(uint8_t v) {
  uint8_t r = rtc_index & 0x7f;
  switch (r) {
    case 0x0b: {
      uint64_t ns = now_ns();
      if ((v & 0x80) && !rtc_halted) {
        rtc_refresh(ns);
        rtc_halted = true;
      } else if (!(v & 0x80) && rtc_halted) {
        rtc_halted = false;
        rtc_shown = INT64_MIN;
        rtc_base = rtc_written_time() - static_cast<int64_t>(ns / kNs);
      }
      cmos[0x0b] = v;
      break;
    }
    case 0x0c:
    case 0x0d:
      break;  // read-only
    default:
      cmos[r] = v;
      if (r <= 9) rtc_shown = INT64_MIN;  // a calendar byte written: the next read shows the clock again
      cmos_save();
  }
}

// The bytes the firmware keeps its settings in survive a power cycle in
// the board file cmos.file (all 128 bytes; the clock registers are set
// afresh at power-on); cmos.0xNN=value presets one byte.
void cmos_save() {
  const char *f = board_setting("cmos.file");
  if (f == nullptr) return;
  FILE *fp = fopen(f, "wb");
  if (fp == nullptr) return;
  fwrite(cmos, 1, sizeof cmos, fp);
  fclose(fp);
}

void cmos_load() {
  const char *f = board_setting("cmos.file");
  if (f != nullptr) {
    uint8_t saved[128];
    FILE *fp = fopen(f, "rb");
    if (fp != nullptr) {
      if (fread(saved, 1, sizeof saved, fp) == sizeof saved) memcpy(cmos + 0x0e, saved + 0x0e, sizeof saved - 0x0e);
      fclose(fp);
    }
  }
  for (int r = 0x0e; r < 0x80; r++) {
    char name[16];
    snprintf(name, sizeof name, "cmos.0x%02x", r);
    if (board_setting(name) != nullptr) cmos[r] = static_cast<uint8_t>(board_setting_u64(name, 0));
  }
}

void rtc_reset() {
  memset(cmos, 0, sizeof cmos);
  cmos[0x0a] = 0x26;
  cmos[0x0b] = 0x02;
  cmos[0x0d] = board_setting_u64("rtc_battery", 1) ? 0x80 : 0x00;
  cmos[0x0e] = static_cast<uint8_t>(board_setting_u64("cmos_diag", 0));
  // The extended-memory bytes are the firmware's (its memory services'
  // settings decide them).
  cmos[0x17] = board_cmos_read(0x17);
  cmos[0x18] = board_cmos_read(0x18);
  cmos_load();
  const char *t = board_setting("rtc_time");
  rtc_base = t != nullptr ? static_cast<int64_t>(board_setting_u64("rtc_time", 0)) : static_cast<int64_t>(time(nullptr));
  rtc_index = 0;
  rtc_halted = false;
  rtc_shown = INT64_MIN;
  rtc_periodic_ticks = 0;
  rtc_refresh(0);
}

// The periodic rate of status A as a period in nanoseconds (0: off).
uint64_t rtc_period_ns() {
  int rs = cmos[0x0a] & 0x0f;
  if (rs == 0) return 0;
  uint64_t hz = rs < 3 ? (256u >> (rs - 1)) : (32768u >> (rs - 1));
  return kNs / hz;
}

uint64_t rtc_deadline_ns() {
  if (!(cmos[0x0b] & 0x40)) return 0;
  uint64_t p = rtc_period_ns();
  return p == 0 ? 0 : (rtc_periodic_ticks + 1) * p;
}

constexpr int kMaxTimers = 16;
void (*model_timers[kMaxTimers])(uint64_t);
int nmodel_timers;

void raise_due(uint64_t ns) {
  for (int i = 0; i < nmodel_timers; i++) model_timers[i](ns);
  for (;;) {
    uint64_t d = pit_deadline_ns();
    if (d == 0 || d > ns) break;
    pit[0].irq_ticks++;
    board_irq_pulse(0);
  }
  for (;;) {
    uint64_t d = rtc_deadline_ns();
    if (d == 0 || d > ns) break;
    rtc_periodic_ticks++;
    cmos[0x0c] |= 0xc0;
    board_irq_pulse(8);
  }
  // While the periodic interrupt is off its phase follows the clock, so
  // enabling it starts a fresh period.
  uint64_t p = rtc_period_ns();
  if (!(cmos[0x0b] & 0x40) && p != 0) rtc_periodic_ticks = ns / p;
}
}  // namespace

void board_fpu_reset();
void board_apic_reset();

namespace {
// The INTA cycle of the CPU's interrupt windows: the clock moves on, due
// timer interrupts are raised, and the controller names the vector.
int pic_intr_ack() {
  board_time_window();
  return board_pic_intr() ? board_pic_acknowledge() : -1;
}
constexpr int kMaxPowerOn = 32;
void (*power_on[kMaxPowerOn])();
int npower_on;
}  // namespace

void board_devices_reset() {
  board_intr_ack = pic_intr_ack;
  board_halt_idle = board_time_idle;
  board_pic_reset();
  board_fpu_reset();
  board_apic_reset();
  virtual_time = false;
  if (const char *c = board_setting("clock")) virtual_time = strcmp(c, "virtual") == 0;
  vtime_ns = 0;
  vstep_ns = board_setting_u64("clock_step_ns", 1000);
  pause_rounds = 0;
  delay_wait = status_wait = {};
  delay_len[0] = delay_len[1] = 0;
  latch_seen = pause_seen = status_seen = 0;
  host_start_ns = host_ns();
  tsc_hz = board_setting_u64("tsc_freq", 1000000000);
  for (auto &c : pit) c = pit_counter{};
  port_b = 0;
  parity_error = board_setting_u64("nmi_parity", 0) != 0;
  channel_check = board_setting_u64("nmi_iochk", 0) != 0;
  nmi_pending = parity_error || channel_check;
  rtc_reset();
  for (int i = 0; i < npower_on; i++) power_on[i]();
}

void board_timer_register(void (*check)(uint64_t)) {
  if (nmodel_timers == kMaxTimers) __builtin_trap();  // raise kMaxTimers
  model_timers[nmodel_timers++] = check;
}

void board_power_on_register(void (*hook)()) {
  if (npower_on == kMaxPowerOn) __builtin_trap();  // raise kMaxPowerOn
  power_on[npower_on++] = hook;
}

// The board's own chips, decoded by one switch: the 8259A pair and ELCR,
// the Cyrix configuration registers, then the clock chips.
bool board_dev_inb(uint16_t port, uint8_t *v) {
  switch (port) {
    case 0x20:
    case 0x21:
    case 0xa0:
    case 0xa1:
    case 0x4d0:
    case 0x4d1: return board_pic_inb(port, v);
    case 0x22:
    case 0x23: return board_cyrix_inb(port, v);
    case 0x40:
    case 0x41:
    case 0x42: {
      // A latched count is read without the clock (virtual time still
      // steps, as at every read of a clock chip).
      uint64_t ns = pit[port - 0x40].latched ? read_ns(uint64_t{0}) : read_ns();
      *v = pit_read_data(port - 0x40, pit_ticks(ns));
      return true;
    }
    case 0x43: *v = 0xff; return true;
    case 0x61: {
      uint64_t t = pit_ticks(read_ns());
      uint8_t b = port_b & 0x0f;
      if (pit[2].output(t)) b |= 0x20;
      if ((t / 18) & 1) b |= 0x10;  // refresh toggle, about 15 microseconds
      if (parity_error) b |= 0x80;
      if (channel_check) b |= 0x40;
      *v = b;
      return true;
    }
    case 0x461: *v = 0xff; return true;
    case 0x70: *v = rtc_index; return true;
    case 0x71:
      *v = rtc_read((rtc_index & 0x7f) == 0x0a ? read_ns(note_status_read()) : read_ns());
      return true;
    case 0x84: *v = 0xff; return true;  // an unused port: a short delay
    default: return false;
  }
}

bool board_dev_outb(uint16_t port, uint8_t v) {
  switch (port) {
    case 0x20:
    case 0x21:
    case 0xa0:
    case 0xa1:
    case 0x4d0:
    case 0x4d1: return board_pic_outb(port, v);
    case 0x22:
    case 0x23: return board_cyrix_outb(port, v);
    case 0x40:
    case 0x41:
    case 0x42: pit_write_data(port - 0x40, v); return true;
    case 0x43:
      if ((v & 0xf0) == 0x00)
        pit_latch(0, note_latch());  // counter 0: perhaps a round of a delay loop
      else if ((v & 0x30) == 0x00 && (v >> 6) != 3)
        pit_latch(v >> 6, now_ns());
      else
        pit_write_mode(v);
      return true;
    case 0x61: {
      bool gate_was = port_b & 1;
      port_b = v & 0x0f;
      if (v & 0x04) parity_error = false;
      if (v & 0x08) channel_check = false;
      pit_counter &c2 = pit[2];
      if ((port_b & 1) && !gate_was && c2.reload != 0) c2.load(c2.reload == 0x10000 ? 0 : c2.reload, pit_ticks(now_ns()));
      if (!(port_b & 1)) c2.running = false;
      return true;
    }
    case 0x70: rtc_index = v; return true;
    case 0x71: rtc_write(v); return true;
    default: return false;
  }
}

bool board_nmi_take() {
  bool p = nmi_pending;
  nmi_pending = false;
  return p;
}

uint64_t board_time_ns() { return now_ns(); }

void board_time_window() {
  if (virtual_time) vtime_ns += vstep_ns;
  raise_due(now_ns());
}

void board_time_poll() { raise_due(now_ns()); }

namespace {
// The next timer interrupt of the 8254 or the CMOS clock, 0 when none runs.
uint64_t next_deadline_ns() {
  uint64_t next = 0;
  for (uint64_t d : {pit_deadline_ns(), rtc_deadline_ns()})
    if (d != 0 && (next == 0 || d < next)) next = d;
  return next;
}
}  // namespace

void board_time_pause() {
  if (virtual_time) {
    if (board_port_accesses != pause_seen) {
      pause_seen = board_port_accesses;
      pause_rounds = 0;
    }
    uint64_t to = vtime_ns + vstep_ns;
    if (pause_rounds < kWaitRounds) {
      pause_rounds++;
    } else {
      uint64_t next = next_deadline_ns();
      to = vtime_ns + kPauseRoundMaxNs;
      if (next > vtime_ns && next < to) to = next;
      if (to < vtime_ns + vstep_ns) to = vtime_ns + vstep_ns;
    }
    vtime_ns = to;
  }
  raise_due(now_ns());
}

// The halted CPU waits for the next timer deadline and for the board's
// devices at once: a frame or a reply that lands on a host descriptor wakes
// it (board_cpu_wake) and its interrupt is raised at the next window. In
// virtual time the clock jumps to the deadline unless input arrived since
// the last halt, which is then taken first at the present time: the jump
// never passes an arrival the board has already seen.
void board_time_idle() {
  static thread_local bool slack_set;
  if (!slack_set) {
    // The host's default timer slack would lengthen each wait.
    (void)prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
    slack_set = true;
  }
  uint64_t next = next_deadline_ns();
  uint64_t n = now_ns();
  if (virtual_time) {
    static uint64_t arrivals_seen;
    uint64_t a = board_frameport_arrivals();
    if (a != arrivals_seen)
      arrivals_seen = a;
    else if (next == 0)
      (void)board_cpu_wait(kIdleLookNs);  // only a host device can wake the CPU
    else if (next > n)
      vtime_ns = next;
  } else if (next == 0) {
    // No timer runs: only a host device can wake the CPU; look again soon.
    (void)board_cpu_wait(kIdleLookNs);
  } else if (next > n) {
    (void)board_cpu_wait(next - n);
  }
  raise_due(now_ns());
}

uint64_t board_tsc() {
  // A delay timed against the TSC ends here: the next latch starts a wait.
  end_delay();
  uint64_t ns = read_ns();
  return static_cast<uint64_t>((static_cast<unsigned __int128>(ns) * tsc_hz) / kNs);
}

uint8_t board_cmos_byte(int reg) { return cmos[reg & 0x7f]; }
void board_cmos_set(int reg, uint8_t v) {
  cmos[reg & 0x7f] = v;
  if ((reg & 0x7f) <= 9) rtc_shown = INT64_MIN;
}
