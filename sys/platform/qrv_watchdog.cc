// The board watchdogs. Each board family has its own timer hardware; the
// kernel sees one routine, dogreset, and a software countdown that the
// statistics clock runs beside the hardware. An NMI asks the board whether
// its watchdog fired, so that a hang ends in a panic that says so.

#include "platform/qrv_watchdog.h"

#include "dev/ipmi/ipmivars.h"
#include "dev/pci/pci_isab.h"
#include "dev/pci/pcivar.h"
#include "machine/cpufunc.h"
#include "machine/pci_cfgreg.h"
#include "platform/qrv_bootdev.h"
#include "platform/qrv_re.h"
#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/kclock.h"
#include "sys/kernel.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "vm/pmap.h"

// Routes every arm, pat and stop of the watchdog through the dogreset pointer, which
// qrv_dog_drvinit has the board's own init routine set before the first call. A time of 0 stops, a
// positive time arms, and a negative one reuses lastdogtime. Most board routines program the timer
// only when it is idle or the time changes, then pat it and reload wdog_countdown, so those two
// variables decide what the next call does. On an NMI, panic_on_watchdog_timeout asks the board
// routine for a verdict and then panics, returns, or accepts that the timeout was forgiven.
extern "C" int rebooting;

extern "C" {
// Until a board routine is installed, calls land in no_dogreset, which complains but still runs
// the software countdown. sysctl_watchdog also compares against this value to detect that no board
// is set up.
void (*dogreset)(int) = no_dogreset;
// Last non-zero time armed, in seconds. Stopping leaves it alone, so a later negative time can
// rearm with the same period.
int lastdogtime = 180;
// Set through the debug sysctl and read again in the NMI path: 2 hangs there too, 1 turns
// interrupts back on before the panic, and other non-zero values go straight to the panic.
int induce_watchdog_timeout;
}

namespace {

// What the watchdog sysctl reports. Unlike lastdogtime it becomes 0 when the sysctl stops the
// watchdog.
int stime = 180;

// --- The software countdown --------------------------------------------------

int stat_rate() { return stathz != 0 ? stathz : hz; }

// A negative time is a pat: the last armed time again.
int resolve(int t) { return t < 0 ? lastdogtime : t; }

// The countdown is in clock ticks, not seconds: 180 s at a rate of 128 gives 23040.
void countdown_set(int t) { wdog_countdown = t * stat_rate(); }

// The hardware needs programming when it is not running or the time changed.
bool needs_program(int t) { return wdog_countdown == 0 || t != lastdogtime; }

// --- Delay tables --------------------------------------------------------------

struct delay {
  // Zero seconds ends a table. The real entries before it must rise, because the search stops at
  // the first one that is large enough.
  int seconds;
  uint8_t code;
};
constexpr delay cpvdelay[] = {{5, 4}, {18, 5}, {73, 6}, {291, 7}, {0, 0}};
constexpr delay tekdelay[] = {{4, 0x4f}, {16, 0x5f}, {66, 0x6f}, {266, 0x7f}, {0, 0}};
constexpr delay forcedelay[] = {{4, 8}, {16, 0xa}, {64, 0xc}, {257, 0xe}, {0, 0}};
constexpr delay kon_wdog_duration[] = {{1, 0x30}, {4, 0x40}, {16, 0x50}, {65, 0x60}, {262, 0x70}, {0, 0}};

// The first entry whose seconds exceed t, else the last one.
template <size_t N>
constexpr uint8_t delay_code(const delay (&table)[N], int t) {
  size_t i = 0;
  for (; table[i].seconds != 0; i++)
    if (table[i].seconds > t) return table[i].code;
  return table[i - 1].code;
}
static_assert(delay_code(kon_wdog_duration, 300) == 0x70);
static_assert(delay_code(cpvdelay, 5) == 5);

// --- Board registers -------------------------------------------------------------

void port_set(u_int port, uint8_t bits) { outb(port, static_cast<uint8_t>(inb(port) | bits)); }
// Like port_set, this is a read-modify-write, so the other bits in the port keep their values.
void port_clear(u_int port, uint8_t bits) { outb(port, static_cast<uint8_t>(inb(port) & ~bits)); }

// Board logic behind an index/data port pair.
struct reg_pair {
  u_int index, data;
  // The index write selects the register that the data port then reaches, so the two accesses must
  // stay in this order with no other index write between them.
  void write(uint8_t reg, uint8_t v) const {
    outb(index, reg);
    outb(data, v);
  }
  uint8_t read(uint8_t reg) const {
    outb(index, reg);
    return inb(data);
  }
};
constexpr reg_pair kType1Regs = {0x5d, 0x5f};
constexpr reg_pair kType3Regs = {0x100, 0x101};

constexpr u_int kI8254Base = 0x240;
constexpr u_int kType1Pat = 0x5b;
constexpr u_int kDogCtl = 0x192, kDogStrobe = 0x196, kDogStat = 0x197;
constexpr u_int kPortB = 0x61;

// A hang for the hardware watchdog to end: a spin that only an NMI or the
// board's reset interrupts.
[[noreturn]] void hang() {
  for (;;) ia32_pause();
}

// --- Per-board state ---------------------------------------------------------------

uint8_t last_strobe;
// Lets only the first -2 force a full reprogramming; later ones are ordinary pats.
bool type3_panicked;
// Once set, re_type19_dogreset ignores every later call until qrv_watchdog_reset clears it.
bool type19_panicked;
// Zero means the TCO block has not been located yet. tco_find fills it in once, and tco_dogreset
// uses the zero to recognise its first hardware use.
u_int tco_iobase;
// Timeouts already forgiven, counted separately for boot and reboot so that one phase does not use
// up the other's allowance of two.
int tco_boot_timeouts, tco_reboot_timeouts;

}  // namespace

// --- Generic routines ------------------------------------------------------------------

extern "C" void soft_dogreset(int t) {
  if (t == 0) {
    // Returns before lastdogtime is touched, so the previous period survives a stop.
    wdog_countdown = 0;
    return;
  }
  t = resolve(t);
  lastdogtime = t;
  countdown_set(t);
}

extern "C" void no_dogreset(int t) {
  printf("dog: ERROR - reset of uninitialized watchdog\n");
  soft_dogreset(t);
}

// --- The software-only router: a spare 8254 --------------------------------------------

extern "C" void tavvel_dog_drvinit(void) {
  // Probes for the chip by programming counter 1 for low-then-high byte access in mode 2, then
  // reading its status back. The low six bits of the status repeat the control word, so 0x74 must
  // come back as 0x34; the mask drops the output and null-count bits, which vary. Any other answer
  // selects the software countdown alone.
  outb(kI8254Base + 7, 0x74);
  outb(kI8254Base + 5, 0x01);
  outb(kI8254Base + 5, 0xf4);
  outb(kI8254Base + 7, 0xe4);  // read back counter 1's status
  dogreset = (inb(kI8254Base + 5) & 0x3f) == 0x34 ? i8254_dogreset : soft_dogreset;
}

extern "C" void i8254_dogreset(int t) {
  // Cleared before the counter is reloaded and set to 0x30 only once both bytes are in. For a time
  // of 0 it simply stays cleared.
  outb(kI8254Base + 3, 0);
  if (t == 0) {
    wdog_countdown = 0;
    return;
  }
  t = resolve(t);
  lastdogtime = t;
  // For 180 s this is 3800, or 0x0ed8, written as 0xd8 and then 0x0e because control word 0xb4
  // selects counter 2 with the low byte first.
  uint32_t count = 20u * static_cast<uint32_t>(t) + 200;
  outb(kI8254Base + 7, 0xb4);
  outb(kI8254Base + 6, static_cast<uint8_t>(count));
  outb(kI8254Base + 6, static_cast<uint8_t>(count >> 8));
  outb(kI8254Base + 3, 0x30);
  countdown_set(t);
}

// --- Type 1 ------------------------------------------------------------------------------

extern "C" void re_type1_dog_drvinit(void) { dogreset = re_type1_dogreset; }

extern "C" void re_type1_dogreset(int t) {
  if (t == 0) {
    kType1Regs.write(3, 0);
    wdog_countdown = 0;
    return;
  }
  t = resolve(t);
  // At 180 s the table gives 7 (the 291 s entry), so 0x1f is written. An unchanged time on a
  // running countdown skips this and only pats.
  if (needs_program(t)) kType1Regs.write(3, static_cast<uint8_t>(delay_code(cpvdelay, t) | 0x18));
  lastdogtime = t;
  outb(kType1Pat, 0);
  countdown_set(t);
}

// --- Type 2 family (2, 5, 10) -------------------------------------------------------------

extern "C" void re_type2_dog_drvinit(void) {
  outb(kDogCtl, 0);
  outb(kDogCtl, 1);
  dogreset = re_type2_dogreset;
}

extern "C" void re_type2_dogreset(int t) {
  // The stop value 0x7f leaves bit 7 clear, whereas every arming strobe has it set.
  if (t == 0) {
    port_clear(kDogCtl, 0x04);
    outb(kDogStrobe, 0x7f);
    port_clear(kDogStat, 0x02);
    port_set(kDogCtl, 0x04);
    wdog_countdown = 0;
    return;
  }
  t = resolve(t);
  if (needs_program(t)) {
    // Kept across calls because a plain pat skips this block yet must write the same code again.
    // For 180 s it is 0x7f | 0x80 = 0xff.
    last_strobe = static_cast<uint8_t>(delay_code(tekdelay, t) | 0x80);
    port_clear(kDogCtl, 0x04);
    port_set(kDogStat, 0x02);
  }
  lastdogtime = t;
  outb(kDogStrobe, last_strobe);
  countdown_set(t);
}

// --- Type 3 family (3, 4) ---------------------------------------------------------------------

extern "C" void re_type3_dog_drvinit(void) {
  kType3Regs.write(4, 0xff);
  dogreset = re_type3_dogreset;
}

extern "C" void re_type3_dogreset(int t) {
  if (t == 0) {
    kType3Regs.write(6, 0xcf);
    kType3Regs.write(5, 0xff);
    wdog_countdown = 0;
    return;
  }
  // The first pat at panic programs the hardware afresh.
  bool force = t == -2 && !type3_panicked;
  // Recorded before resolve turns -2 into the last armed time, after which a panic pat could not
  // be told from an ordinary one.
  if (t == -2) type3_panicked = true;
  t = resolve(t);
  if (force || needs_program(t)) {
    kType3Regs.write(6, 0xcf);
    kType3Regs.write(5, 0xff);
    kType3Regs.write(4, 0xff);
    // For 180 s the code is 0x0e, giving 0x3e. It is written last, after the same two writes that
    // stop the timer and the write to register 4.
    kType3Regs.write(6, static_cast<uint8_t>(delay_code(forcedelay, t) | 0x30));
  }
  lastdogtime = t;
  kType3Regs.write(5, 0xff);
  countdown_set(t);
}

// --- Kontron family (11, 12, 15, 16) ------------------------------------------------------------

extern "C" void re_type11_dog_drvinit(void) { dogreset = re_type11_dogreset; }

// Has no needs_program check: every call, pats included, rewrites the strobe between clearing and
// setting bit 2 of the control port. For 180 s the strobe is 0x70 | 0x80 = 0xf0; for 0 it is 0,
// with bit 7 clear.
extern "C" void re_type11_dogreset(int t) {
  uint8_t strobe = 0;
  if (t != 0) {
    t = resolve(t);
    lastdogtime = t;
    strobe = static_cast<uint8_t>(delay_code(kon_wdog_duration, t) | 0x80);
  }
  port_clear(kDogCtl, 0x04);
  outb(kDogStrobe, strobe);
  port_set(kDogCtl, 0x04);
  if (t == 0)
    wdog_countdown = 0;
  else
    countdown_set(t);
}

// --- The chipset's TCO timer (7, 8, 9, 13, 14, 17, 18) ----------------------------------------------

namespace {

constexpr u_int kTcoFromPmBase = 0x60;
constexpr u_int kTcoRld = 0, kTcoTmr = 1, kTco1Sts = 4, kTco1CntHi = 9, kTco2Tmr = 0x12;
constexpr uint8_t kTcoHalt = 0x08, kTcoTimeout = 0x08, kTcoNmiNow = 0x01;
constexpr uint8_t kSmiTco = 0x20;  // TCO_EN, in the byte 0x2f below the TCO block

uint32_t bridge_read(int reg, int width) { return pci_read_config(bios_dev, reg, width); }
void bridge_write(int reg, uint32_t v, int width) { pci_write_config(bios_dev, reg, v, width); }

// With the block at 0x460 this is port 0x431, the second byte of the SMI enable register.
u_int smi_port(u_int base) { return base - 0x2f; }

void check_smi(u_int base) {
  if ((inb(smi_port(base)) & kSmiTco) == 0) printf("BIOS bug: SMI generation not enabled on TCO events\n");
}

void no_reboot_stuck() {
  printf("Unable to enable second stage watchdog in ICHx\n");
  printf("NO_REBOOT bit boot strapped at PWRKOK\n");
}

// The no-reboot bit of the ICH LPC bridge.
void check_no_reboot_ich() {
  constexpr int kGenSts = 0xd4;
  constexpr uint8_t kNoReboot = 0x02;
  uint8_t v = static_cast<uint8_t>(bridge_read(kGenSts, 1));
  if ((v & kNoReboot) == 0) return;
  printf("BIOS bug: Second stage watchdog reset disabled\n");
  bridge_write(kGenSts, static_cast<uint8_t>(v & ~kNoReboot), 1);
  if (bridge_read(kGenSts, 1) & kNoReboot) no_reboot_stuck();
}

// The no-reboot bit of the later chipsets, in the memory-mapped chipset
// configuration space.
void check_no_reboot_rcba() {
  constexpr int kRcba = 0xf0;
  constexpr uint32_t kRcbaMask = 0xffffc000, kRcbaSize = 0x4000, kGcs = 0x3410;
  constexpr uint8_t kNoReboot = 0x20;
  // The mask drops the low 14 bits, which are not part of the address, leaving the base of the 16
  // KB window that is mapped below.
  vm_paddr_t pa = bridge_read(kRcba, 4) & kRcbaMask;
  auto *cs = static_cast<volatile uint8_t *>(pmap_mapdev(pa, kRcbaSize));
  if (cs == nullptr) {
    printf("BIOS bug: Could not map Config Space to verify second stage watchdog enabling\n");
    return;
  }
  uint8_t v = cs[kGcs];
  if (v & kNoReboot) {
    printf("%s.%d, BIOS bug: Second stage watchdog reset disabled, 0x%08x\n", "re_type13_dogreset", __LINE__, v);
    cs[kGcs] = static_cast<uint8_t>(v & ~kNoReboot);
    // The pointer is volatile, so this really reads the device again and shows whether the clear
    // took effect.
    if (cs[kGcs] & kNoReboot) no_reboot_stuck();
  }
  pmap_unmapdev(reinterpret_cast<vm_offset_t>(cs), kRcbaSize);
}

void tco_find(bool rcba) {
  if (tco_iobase != 0) return;
  // Bit 0 of the base register only marks it as I/O space, so it is masked off: 0x401 gives 0x400,
  // and the TCO block is at 0x460. Later calls return early, so the BIOS checks and their messages
  // run once.
  tco_iobase = (bridge_read(0x40, 4) & ~1u) + kTcoFromPmBase;
  check_smi(tco_iobase);
  if (rcba)
    check_no_reboot_rcba();
  else
    check_no_reboot_ich();
}

// Converts seconds to timer ticks of 0.6 s and adds 4. Times are clamped to 3..38 first, so 3
// gives 9 and 180 gives 4 + 63 = 67. The hardware period therefore stays near 40 s at most, even
// when the software countdown is much longer.
int tco_strobe(int t) {
  if (t < 3) t = 3;
  if (t > 38) t = 38;
  return 4 + t * 10 / 6;
}

void tco_dogreset(int t, bool rcba) {
  // Without the bridge device there is no way to find the timer, so only the countdown runs until
  // a later call finds the bridge present.
  if (bios_dev == nullptr) {
    soft_dogreset(t);
    return;
  }
  // The first use after the bridge turned up takes over from the software
  // countdown: the chipset timer is still halted, so it is programmed even
  // when the time is unchanged.
  bool first = tco_iobase == 0;
  // Has to follow the test of tco_iobase above, because it sets that variable.
  tco_find(rcba);
  u_int base = tco_iobase;
  if (t == 0) {
    port_set(base + kTco1CntHi, kTcoHalt);
    wdog_countdown = 0;
    return;
  }
  t = resolve(t);
  if (first || needs_program(t)) {
    int strobe = tco_strobe(t);
    if (rcba)
      outw(base + kTco2Tmr, static_cast<uint16_t>(strobe > 0x3ff ? 0x3ff : strobe));
    else
      outb(base + kTcoTmr, static_cast<uint8_t>(strobe > 63 ? 63 : strobe));
    // Releases the halt only after the new period is written. The reload further down then starts
    // the count from that period, so it must come after this block.
    port_clear(base + kTco1CntHi, kTcoHalt);
  }
  lastdogtime = t;
  if (rcba) outb(base + kTcoTmr, 0);
  outb(base + kTcoRld, 1);
  countdown_set(t);
}

}  // namespace

extern "C" void re_type7_dog_drvinit(void) { dogreset = re_type7_dogreset; }
extern "C" void re_dunsel_dog_drvinit(void) { dogreset = re_dunsel_dogreset; }
extern "C" void re_type13_dog_drvinit(void) { dogreset = re_type13_dogreset; }
extern "C" void re_type7_dogreset(int t) { tco_dogreset(t, false); }
extern "C" void re_dunsel_dogreset(int t) { tco_dogreset(t, false); }
extern "C" void re_type13_dogreset(int t) { tco_dogreset(t, true); }

// --- Type 19: the blade's BMC timer ---------------------------------------------------------------------

namespace {
struct ipmi_softc *ipmi_unit0() {
  devclass_t dc = devclass_find("ipmi");
  device_t dev = dc != nullptr ? devclass_get_device(dc, 0) : nullptr;
  return dev != nullptr ? static_cast<struct ipmi_softc *>(device_get_softc(dev)) : nullptr;
}

// One synchronous request; 0 when it ran and the BMC accepted it.
int ipmi_call(struct ipmi_softc *sc, uint8_t cmd, const uint8_t *data, int len, uint8_t *reply, int replylen) {
  struct ipmi_request *req =
      ipmi_alloc_request(nullptr, 0, IPMI_ADDR(IPMI_APP_REQUEST, 0), cmd, static_cast<size_t>(len),
                         static_cast<size_t>(replylen));
  // Input is copied into the request, and the reply is copied out only as far as both the caller's
  // buffer and the actual reply reach. A short reply leaves the remaining caller bytes untouched,
  // so callers should preset them.
  for (int i = 0; i < len; i++) req->ir_request[i] = data[i];
  int error = ipmi_submit_driver_request(sc, req, 0);
  if (error == EWOULDBLOCK) return error;  // the worker frees what it still holds
  if (error == 0 && req->ir_compcode != 0) error = EIO;
  for (int i = 0; error == 0 && i < replylen && i < req->ir_replylen; i++) reply[i] = req->ir_reply[i];
  ipmi_free_request(req);
  return error;
}
}  // namespace

extern "C" void re_type19_dog_drvinit(void) { dogreset = re_type19_dogreset; }

extern "C" void re_type19_dogreset(int t) {
  // After a panic has stopped the timer, nothing may arm it again.
  if (type19_panicked) return;
  struct ipmi_softc *sc = ipmi_unit0();
  if (sc == nullptr) {
    printf("re_type19_dogreset: IPMI not ready\n");
    return;
  }
  if (t == -2) {
    t = 0;
    // Set before the request is sent, so there is only one attempt to stop the timer, whether or
    // not it succeeds.
    type19_panicked = true;
  } else if (t < 0) {
    t = lastdogtime;
  }
  uint8_t set[6] = {0x04, 0, 0, 0, 0, 0};
  if (t > 0) {
    lastdogtime = t;
    // The BMC counts in tenths of a second, low byte first: 180 s is 1800, or 0x0708, sent as 0x08
    // and 0x07.
    uint32_t count = static_cast<uint32_t>(t) * 10;
    // In IPMI terms: operating system timer, left running while it is set; hard reset on expiry
    // with an NMI as the pre-timeout interrupt; that interrupt 4 s before expiry.
    set[0] = 0x44, set[1] = 0x21, set[2] = 0x04, set[3] = 0x00;
    set[4] = static_cast<uint8_t>(count), set[5] = static_cast<uint8_t>(count >> 8);
  }
  if (ipmi_call(sc, IPMI_SET_WDOG, set, sizeof set, nullptr, 0) != 0) {
    printf("re_type19_dogreset: Failed to set watchdog\n");
    return;
  }
  // Setting the timer only loads it; this second request starts or restarts the count, so it is
  // sent only when arming.
  if (t > 0 && ipmi_call(sc, IPMI_RESET_WDOG, nullptr, 0, nullptr, 0) != 0)
    printf("re_type19_dogreset: Failed to reset watchdog\n");
}

// --- NMI classification ----------------------------------------------------------------------------------

extern "C" int re_type2_panic_on_wdog_timeout(int *count) {
  if ((inb(kDogStat) & 0x01) == 0 || (inb(kPortB) & 0x80) == 0) ++*count;
  return 0;
}

// Leaves the count untouched, so panic_on_watchdog_timeout returns 0 for these boards.
extern "C" int re_type5_panic_on_wdog_timeout(int *) {
  (void)inb(kDogStat);
  return 0;
}

extern "C" int re_type3_panic_on_wdog_timeout(int *count) {
  if (kType3Regs.read(4) & 0x02) ++*count;
  return 0;
}

extern "C" int re_type11_panic_on_wdog_timeout(int *count) {
  if (inb(kDogStat) & 0x01) ++*count;
  return 0;
}

extern "C" int re_tco_panic_on_wdog_timeout(int *count) {
  // The NMI can arrive before any tco_dogreset has located the block, so the base is worked out
  // here without storing it.
  u_int base = tco_iobase;
  if (base == 0)
    base = (qrv_re_type == 17 || qrv_re_type == 18) ? (pci_cfgregread(0, 31, 0, 0x40, 4) & ~1u) + kTcoFromPmBase
                                                   : 0x460;
  uint8_t cnt = inb(base + kTco1CntHi);
  // These status bits clear when written as 1, so writing the value back acknowledges the NMI; the
  // timeout bit is cleared the same way below.
  if (cnt & kTcoNmiNow) outb(base + kTco1CntHi, cnt);
  uint8_t sts = inb(base + kTco1Sts);
  if ((sts & kTcoTimeout) == 0) panic("Bogus NMI from BIOS SMI handler: wdog timeout not set\n");
  outb(base + kTco1Sts, kTcoTimeout);
  ++*count;
  int &forgiven = rebooting ? tco_reboot_timeouts : tco_boot_timeouts;
  // During boot or reboot the first two timeouts in each phase are forgiven: the timer is patted,
  // the SMI enable restored if it was lost, and 1 returned so the caller skips the panic. A third
  // one goes through as a real timeout.
  if ((rebooting || !qrv_re_bootsuccess) && forgiven < 2) {
    forgiven++;
    dogreset(-1);
    if ((inb(smi_port(base)) & kSmiTco) == 0) port_set(smi_port(base), kSmiTco);
    printf("Ignoring watchdog timeout during boot/reboot\n");
    *count = 0;
    return 1;
  }
  return 0;
}

extern "C" int re_type19_panic_on_wdog_timeout(int *count) {
  struct ipmi_softc *sc = ipmi_unit0();
  uint8_t flags = 0;
  // Flag 0x08 is the BMC's watchdog pre-timeout flag, matching the NMI action set when arming. A
  // failed request or an empty reply leaves flags at 0 and is not counted.
  if (sc != nullptr && ipmi_call(sc, IPMI_GET_MSG_FLAGS, nullptr, 0, &flags, 1) == 0 && (flags & 0x08)) ++*count;
  return 0;
}

// --- Start-up and the NMI entry ------------------------------------------------------------------------------

extern "C" void qrv_dog_drvinit(void) {
  // Must run first, since it installs the routine called next. Single-user boots then stop the
  // watchdog; others arm it for lastdogtime, 180 s at start.
  this_re->dog_drvinit();
  dogreset((boothowto & RB_SINGLE) ? 0 : -1);
}

extern "C" int panic_on_watchdog_timeout(void) {
  int count = 0;
  int handled = this_re->panic_on_wdog_timeout(&count);
  // A non-zero answer means the board has dealt with the timeout, so it is passed up ahead of the
  // count. A count of 0 means the NMI was not the watchdog's.
  if (handled != 0) return handled;
  if (count == 0) return 0;
  if (induce_watchdog_timeout) {
    printf("\nwdog NMI\n");
    if (induce_watchdog_timeout == 2) hang();
    if (induce_watchdog_timeout == 1) enable_intr();
  }
  panic("Hardware watchdog timeout NMI");
}

// Resets only the software state and touches no hardware. The zero countdown and TCO base make the
// next arming program the timer afresh and look for the block again.
extern "C" void qrv_watchdog_reset(void) {
  dogreset = no_dogreset;
  lastdogtime = 180;
  stime = 180;
  induce_watchdog_timeout = 0;
  wdog_countdown = 0;
  last_strobe = 0;
  type3_panicked = type19_panicked = false;
  tco_iobase = 0;
  tco_boot_timeouts = tco_reboot_timeouts = 0;
}

// --- Sysctls ---------------------------------------------------------------------------------------------------

namespace {
int sysctl_watchdog(SYSCTL_HANDLER_ARGS) {
  (void)arg1, (void)arg2;
  int v = stime;
  int error = sysctl_handle_int(oidp, &v, 0, req);
  // A plain read ends here, having reported stime; only a write goes on to the hardware.
  if (error != 0 || req->newptr == nullptr) return error;
  if (dogreset == nullptr || dogreset == no_dogreset) return ENXIO;
  dogreset(v);
  // For -1 and -2 the period actually in force is stored, so a later read shows seconds and not
  // the request code.
  stime = (v == -1 || v == -2) ? lastdogtime : v;
  return 0;
}

int sysctl_induce(SYSCTL_HANDLER_ARGS) {
  (void)arg1, (void)arg2;
  int v = induce_watchdog_timeout;
  int error = sysctl_handle_int(oidp, &v, 0, req);
  if (error != 0 || req->newptr == nullptr) return error;
  induce_watchdog_timeout = v;
  // A non-zero write does not return: the watchdog is armed for 15 s first, then interrupts go off
  // and the CPU spins until the NMI or reset. The flag is stored beforehand because the NMI path
  // reads it. Writing 0 only clears the flag.
  if (v != 0) {
    dogreset(15);
    disable_intr();
    hang();
  }
  return 0;
}
}  // namespace

SYSCTL_PROC(_machdep, OID_AUTO, watchdog, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_watchdog, "I", "");
SYSCTL_PROC(_debug, OID_AUTO, induce_watchdog_timeout, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_induce, "I",
            "Simulate a kernel hang for generating h/w watchdog timeout");
