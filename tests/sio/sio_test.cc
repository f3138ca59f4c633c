// One case per process (as ctest runs them): the machine's buses attach once per process.
// The serial driver against the board's UART models: what the probe and the
// identification make of each chip and hint flag, the divisor's limits, the
// interrupt routine's receive path (break sequence, line BREAK, overflow,
// a dead UART), the FIFO drain of open, and the low-level console's choice
// of port, priority and latch. The console line (unit 0) carries the
// kernel's output; the port under test is unit 1 at 0x3e8, IRQ 5.
#include "bus_fixture.h"

#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "board_uart.h"
#include "support/kernel_threads.h"
#include "support/kmem_hooks.h"
#include "dev/sio/siovar.h"
#include "gdb/gdb_dbgport.h"
#include "sys/cons.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/kdb.h"
#include "sys/qorvsys.h"
#include "sys/conf.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/tty.h"


extern "C" uint8_t board_inb(uint16_t port);
extern "C" void board_outb(uint16_t port, uint8_t v);

// The debugger's entries, recorded instead of taken.
extern struct gdb_dbgport sio_gdb_dbgport;
int sio_test_socketpair(int sv[2]);
std::vector<std::string> kdb_entries;
extern "C" void __wrap_kdb_enter(const char *why) { kdb_entries.push_back(why); }
// The log (the hooked kernel keeps it), as text.
std::string logged() {
  std::string text;
  for (auto &[pri, line] : kmem::log()) text += "<" + std::to_string(pri) + ">" + line;
  return text;
}

namespace {

constexpr uint16_t kPort1 = 0x3e8;

class Sio : public BusMachine {
 protected:
  console_capture *cap_ = nullptr;
  // The machine with the console on unit 0 and unit 1 as the hints say,
  // its ISA children probed and attached.
  void boot(std::vector<std::pair<std::string, std::string>> settings, const std::string &flags1,
            std::vector<std::string> more = {}) {
    std::vector<std::string> env = {"hint.sio.0.at=isa", "hint.sio.0.port=0x3F8", "hint.sio.0.flags=0x10",
                                    "hint.sio.0.irq=4",  "hint.sio.1.at=isa",     "hint.sio.1.port=0x3E8",
                                    "hint.sio.1.irq=5"};
    if (!flags1.empty()) env.push_back("hint.sio.1.flags=" + flags1);
    env.insert(env.end(), more.begin(), more.end());
    machine(std::move(settings), env);
    // The software interrupts' threads are kernel processes.
    kernel_threads_start();
    // There is no IDT: the test runs the interrupt routine itself.
    disable_intr();
    cap_ = new console_capture;
    add("isa", &isahint_driver);
    add("isa", &sio_isa_driver);
    (void)configure();
    isa_probe_children(find("isa", 0));
  }
  std::string out() { return cap_->text(); }
  void TearDown() override {
    // Failures went to the captured line too.
    std::string text = cap_ != nullptr ? out() : "";
    delete cap_;
    if (HasFailure()) fprintf(stderr, "%s", text.c_str());
    BusMachine::TearDown();
  }
  // Runs the interrupt routine as the line asks for it.
  static void interrupt(struct sio_port *com) {
    board_uart_poll();
    siointr(com);
  }
  static int ring_bytes(struct sio_port *com) { return static_cast<int>(com->iptr - com->ibuf); }
};

TEST_F(Sio, EachChipAndFlagGivesItsTypeLine) {
  struct {
    const char *chip;  // the board's uart.1.type
    const char *flags;
    const char *line;  // sio1's type line; nullptr: the port is not found
  } cases[] = {
      {"16550A", "", "sio1: type 16550A\n"},
      {"8250", "", "sio1: type 8250 or not responding\n"},
      {"16450", "", "sio1: type 16450\n"},
      {"16550A", "0x02", "sio1: type 16550A fifo disabled\n"},
      {"ST16650A", "0x20000", "sio1: type ST16650A\n"},
      {"TI16754", "0x200000", "sio1: type TI16754\n"},
      {"16550A", "0x40000000", "sio1: type 16550A lookalike with 64 bytes FIFO\n"},
      {"16550A", "0x80000", "sio1: type 16550A with a buggy IIR_TXRDY implementation\n"},
      {"absent", "", nullptr},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(std::string(c.chip) + " " + c.flags);
    EXPECT_EXIT(
        {
          boot({{"uart.1.type", c.chip}}, c.flags);
          std::string o = out();
          bool ok = c.line != nullptr ? o.find(c.line) != std::string::npos && sio_port_of(1) != nullptr
                                      : o.find("sio1: type") == std::string::npos && sio_port_of(1) == nullptr;
          if (!ok) fprintf(stderr, "%s", o.c_str());
          _exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
  }
}

TEST_F(Sio, TheConsoleUnitIsNamedAndReservedPortsRefused) {
  boot({}, "0x40");
  std::string o = out();
  EXPECT_NE(o.find("sio0: type 16550A, console\n"), std::string::npos) << o;
  EXPECT_NE(o.find("sio1: reserved for low-level i/o\n"), std::string::npos) << o;
  EXPECT_EQ(sio_port_of(1), nullptr);
}

// A port that fails loopback is refused and, verbosely, its failing test
// slots are named; a port at the console's base always probes.
TEST_F(Sio, ARemovedPortFailsItsSlotsUnlessItIsTheConsole) {
  for (bool console : {false, true}) {
    SCOPED_TRACE(console);
    EXPECT_EXIT(
        {
          boot({{"uart.1.type", "absent"}}, "", {});
          bootverbose = 1;
          if (console) siocniobase = kPort1;
          device_t dev = find("sio", 1);
          ASSERT_NE(dev, nullptr);
          int error = sioprobe(dev, 0, 0, 0);
          std::string o = out();
          if (console) {
            EXPECT_EQ(error, 0);
          } else {
            EXPECT_EQ(error, ENXIO);
            EXPECT_NE(o.find("sio1: probe failed test(s): 0 1 2 4 6 7 9\n"), std::string::npos) << o;
          }
          _exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        testing::ExitedWithCode(0), "");
  }
}

TEST(SioDivisor, RoundsAndRefusesWhatIsOffByMoreThanThreePercent) {
  struct {
    u_long rclk;
    speed_t speed;
    u_int divisor;
  } cases[] = {
      {1843200, 9600, 12},
      {1843200, 115200, 1},
      {1843200, 50, 2304},
      {1843200, 0, 0},
      {1000000, 115200, 0},     // 62500 bit/s: 45.7 % off
      {1000000, 9600, 0},       // 8928 bit/s: 7.0 % off
      {1000000, 2400, 26},      // 2403 bit/s: 0.1 % off
      {1843200, 1, 0},          // the divisor would not fit in 16 bits
      {1843200, 0x20000000, 0}, // beyond any clock
      {24000000, 115200, 13},   // 115384 bit/s: 0.16 % off
  };
  for (auto &c : cases) EXPECT_EQ(siodivisor(c.rclk, c.speed), c.divisor) << c.rclk << " " << c.speed;
}

// The console sequence CR ~ ^B and a line BREAK on the console unit: what
// enters the debugger, what the terminal still gets, and what holds it back.
TEST_F(Sio, BreakOnTheConsoleReachesTheDebuggerWhenNothingHoldsItBack) {
  boot({}, "");
  struct sio_port *com = sio_port_of(1);
  ASSERT_NE(com, nullptr);
  comconsole = 1;  // the port under test is the console now
  static int hook_result;
  struct {
    const char *name;
    std::string bytes;
    uint8_t errors;
    int to_debugger, fips, hook;
    std::vector<std::string> entered;
    int ring;  // bytes the terminal gets
    int pending;
  } cases[] = {
      {"sequence", "\r~\x02", 0, 0, 0, -1, {"Break sequence on console"}, 2, 0},
      {"sequence with bytes between", "\rx~\x02", 0, 0, 0, -1, {}, 4, 0},
      {"sequence after a byte", "a\r~\x02", 0, 0, 0, -1, {"Break sequence on console"}, 3, 0},
      {"line break, not asked", "z", 0x10, 0, 0, -1, {}, 1, 0},
      {"line break, asked", "z", 0x10, 1, 0, -1, {"Line break on console"}, 0, 0},
      {"FIPS", "\r~\x02", 0, 1, 1, -1, {}, 2, 0},
      {"FIPS, line break", "z", 0x10, 1, 1, -1, {}, 0, 0},
      {"deferred", "\r~\x02", 0, 0, 0, 1, {}, 2, 1},
      {"hook lets it through", "\r~\x02", 0, 0, 0, 0, {"Break sequence on console"}, 2, 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    kdb_entries.clear();
    breakpending = 0;
    com->iptr = com->ibuf;
    com->alt_brk_state = 0;
    break_to_debugger = c.to_debugger;
    fips_level = c.fips;
    hook_result = c.hook;
    rtl_intercept_break = c.hook < 0 ? nullptr : +[] { return hook_result; };
    board_uart_queue_input(1, c.bytes, c.errors);
    for (size_t i = 0; i < c.bytes.size(); i++) interrupt(com);
    EXPECT_EQ(kdb_entries, c.entered);
    EXPECT_EQ(ring_bytes(com), c.ring);
    EXPECT_EQ(breakpending, c.pending);
  }
  // The deferred break is offered again after each interrupt until the
  // layer lets it go.
  breakpending = 1;
  hook_result = 1;
  handle_deferred_break();
  EXPECT_EQ(breakpending, 1);
  rtl_intercept_break = nullptr;
  fips_level = 0;
  comconsole = 0;
}

// Bytes past the ring are counted, reported at the next report time once,
// singular for one; a UART whose line status reads 0xff twice ends the
// routine without touching the ring.
TEST_F(Sio, OverflowsAreReportedAndADeadUartStopsTheRoutine) {
  boot({}, "");
  struct sio_port *com = sio_port_of(1);
  ASSERT_NE(com, nullptr);
  ASSERT_EQ(com->ibufsize, 128);
  for (int extra : {1, 3}) {
    SCOPED_TRACE(extra);
    com->iptr = com->ibuf;
    com->delta_error_counts[CE_INTERRUPT_BUF_OVERFLOW] = 0;
    board_uart_queue_input(1, std::string(128 + static_cast<size_t>(extra), 'q'));
    for (int i = 0; i < 128 + extra; i++) interrupt(com);
    EXPECT_EQ(ring_bytes(com), 128);
    EXPECT_EQ(com->delta_error_counts[CE_INTERRUPT_BUF_OVERFLOW], static_cast<u_int>(extra));
  }
  // Reports come once a second while a port is open.
  ASSERT_EQ(com->tp->t_open(com->tp, nullptr), 0);
  kmem::log().clear();
  for (u_long &total : com->error_counts) total = 0;  // the open reported the counts above
  com->delta_error_counts[CE_INTERRUPT_BUF_OVERFLOW] = 1;
  com->delta_error_counts[CE_OVERRUN] = 2;
  for (int i = 0; i < hz + 1; i++) comwakeup(nullptr);
  std::string log = logged();
  EXPECT_NE(log.find("<3>sio1: 1 more interrupt-level buffer overflow (total 1)\n"), std::string::npos) << log;
  EXPECT_NE(log.find("<3>sio1: 2 more silo overflows (total 2)\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("sio1: 1 more interrupt-level buffer overflow", log.find("(total 1)") + 1), std::string::npos);
  com->tp->t_close(com->tp);

  com->iptr = com->ibuf;
  board_uart_queue_input(1, "abc");
  board_uart_set_type(1, board_uart_type::absent);
  u_int before = sio_invalid_lsr;
  siointr(com);
  EXPECT_EQ(sio_invalid_lsr, before + 1);
  EXPECT_EQ(ring_bytes(com), 0);
  EXPECT_NE(logged().find("<3>sio: Received unexpected 0xFF in line status reg\n"), std::string::npos) << logged();
}

// Open drains the FIFO; one that keeps receiving for 500 rounds fails it.
TEST_F(Sio, OpenFailsOnAFifoThatKeepsReceiving) {
  boot({}, "");
  struct sio_port *com = sio_port_of(1);
  ASSERT_NE(com, nullptr);
  ASSERT_TRUE(com->hasfifo);
  board_uart_queue_input(1, std::string(20000, 'n'));
  EXPECT_EQ(com->tp->t_open(com->tp, nullptr), EIO);
  board_uart_clear_input();
  board_uart_queue_input(1, std::string(40, 'n'));
  EXPECT_EQ(com->tp->t_open(com->tp, nullptr), 0);
  EXPECT_EQ(board_uart_interrupt_enable(1), IER_ERXRDY | IER_ERLS | IER_EMSC | IER_ETXRDY);
  com->tp->t_close(com->tp);
  EXPECT_EQ(board_uart_interrupt_enable(1), 0) << "closed, not the console";
}

// The console probe: which unit becomes console or debug port at which
// priority, from the hint flags and the boot flags; the latch is written
// once by the probe and not again by the console routines.
TEST_F(Sio, ConsoleProbeChoosesByFlags) {
  struct {
    const char *flags;
    uint32_t howto;
    int pri;
    const char *name;
    u_int gdb;
  } cases[] = {
      {"0x10", 0, CN_NORMAL, "ttyd1", 0},       {"0x30", 0, CN_REMOTE, "ttyd1", 0},
      {"0x10", 0x1000, CN_REMOTE, "ttyd1", 0},  {"0x90", 0, CN_NORMAL, "ttyd1", kPort1},
      {"0x50", 0, CN_DEAD, "", 0},              {"0x80", 0, CN_DEAD, "", kPort1},
      {"0x00", 0, CN_DEAD, "", 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.flags);
    EXPECT_EXIT(
        {
          machine({}, {"hint.sio.1.at=isa", "hint.sio.1.port=0x3E8", std::string("hint.sio.1.flags=") + c.flags});
          boothowto = c.howto;
          struct consdev cd = sio_consdev;
          cd.cn_name[0] = '\0';  // the binary's own console probe named it
          siocniobase = siogdbiobase = 0;
          cd.cn_probe(&cd);
          EXPECT_EQ(cd.cn_pri, c.pri);
          EXPECT_STREQ(cd.cn_name, c.name);
          EXPECT_EQ(siogdbiobase, c.gdb);
          EXPECT_EQ(sio_gdb_dbgport.gdb_probe(), c.gdb != 0 ? 0 : -1);
          // A console or debug port is left open at the console speed, its
          // latch written once; the console routines leave a right latch alone.
          bool used = strcmp(c.flags, "0x00") != 0;
          EXPECT_EQ(board_uart_modem_control(1) & (MCR_DTR | MCR_RTS), used ? MCR_DTR | MCR_RTS : 0);
          unsigned latch = board_uart_latch_writes(1);
          EXPECT_EQ(latch, used ? 2u : 0u);
          if (c.pri != CN_DEAD) {
            cd.cn_putc(&cd, 'x');
            (void)cd.cn_checkc(&cd);
            EXPECT_EQ(board_uart_latch_writes(1), latch);
          }
          _exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        testing::ExitedWithCode(0), "");
  }
}

}  // namespace

namespace {

// An open terminal over a socket pair: output leaves in FIFO bursts at each
// transmitter interrupt and reaches the far end byte-equal; input comes up
// through the software interrupt; with RTS flow control RTS drops when the
// ring is three quarters full and returns once it is drained.
TEST_F(Sio, TheTerminalCarriesBothWaysAndHoldsTheFarEndWithRts) {
  boot({}, "");
  struct sio_port *com = sio_port_of(1);
  ASSERT_NE(com, nullptr);
  struct tty *tp = com->tp;
  int sv[2];
  ASSERT_EQ(sio_test_socketpair(sv), 0);
  board_uart_set_far_end(1, sv[0]);
  ASSERT_EQ(ttyopen(tp->t_dev, FREAD | FWRITE | O_NONBLOCK, 0, curthread), 0);
  struct termios t = tp->t_termios;
  t.c_lflag &= ~(ICANON | ECHO | ISIG | IEXTEN);
  t.c_iflag &= ~(ICRNL | IXON | IXOFF);
  t.c_oflag &= ~OPOST;
  t.c_cflag |= CRTS_IFLOW;
  tp->t_termios = t;
  ASSERT_EQ(tp->t_param(tp, &t), 0);
  ttyldoptim(tp);

  // Output: 4 KiB through the output queue.
  std::string sent;
  for (int i = 0; i < 4096; i++) sent += static_cast<char>(i * 7 + 3);
  std::string got;
  size_t queued = 0;
  for (int round = 0; round < 10000 && got.size() < sent.size(); round++) {
    if (queued < sent.size() && tp->t_outq.c_cc < 512) {
      int n = static_cast<int>(std::min<size_t>(512, sent.size() - queued));
      queued += static_cast<size_t>(n - b_to_q(sent.data() + queued, n, &tp->t_outq));
    }
    tp->t_oproc(tp);
    interrupt(com);
    siopoll(nullptr);
    char buf[512];
    ssize_t n;
    while ((n = read(sv[1], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, sent);

  // Input: RTS stays up below three quarters of the ring, drops at it.
  ASSERT_TRUE(board_uart_modem_control(1) & MCR_RTS);
  std::string in(3 * com->ibufsize / 4, 'r');
  ASSERT_EQ(write(sv[1], in.data(), in.size()), static_cast<ssize_t>(in.size()));
  for (int i = 0; i < 200 && ring_bytes(com) < static_cast<int>(in.size()); i++) interrupt(com);
  EXPECT_EQ(ring_bytes(com), static_cast<int>(in.size()));
  EXPECT_FALSE(board_uart_modem_control(1) & MCR_RTS) << "at the high-water mark";
  siopoll(nullptr);
  EXPECT_EQ(ring_bytes(com), 0);
  EXPECT_TRUE(board_uart_modem_control(1) & MCR_RTS) << "drained";
  EXPECT_EQ(tp->t_rawq.c_cc, static_cast<int>(in.size()));
  board_uart_set_far_end(1, -1);
  close(sv[0]), close(sv[1]);
}

// Both nodes of the port: "ttyd1" and its call-out twin "cuad1". Over the
// call-out node a mebibyte goes out and another comes in, each byte-equal,
// the far end a socket pair.
TEST_F(Sio, TheCallOutNodeCarriesAMebibyteEachWay) {
  boot({}, "");
  struct sio_port *com = sio_port_of(1);
  ASSERT_NE(com, nullptr);
  struct tty *tp = com->tp;
  EXPECT_STREQ(devtoname(tp->t_dev), "ttyd1");
  struct cdev *cua = nullptr;
  for (struct cdev *d = tp->t_dev->si_devsw->d_devs.lh_first; d != nullptr; d = d->si_list.le_next)
    if (d->si_tty == tp && strcmp(devtoname(d), "cuad1") == 0) cua = d;
  ASSERT_NE(cua, nullptr) << "no call-out node";
  int sv[2];
  ASSERT_EQ(sio_test_socketpair(sv), 0);
  board_uart_set_far_end(1, sv[0]);
  ASSERT_EQ(ttyopen(cua, FREAD | FWRITE | O_NONBLOCK, 0, curthread), 0);
  struct termios t = tp->t_termios;
  t.c_lflag &= ~(ICANON | ECHO | ISIG | IEXTEN);
  t.c_iflag &= ~(ICRNL | IXON | IXOFF | ISTRIP | INPCK | IGNBRK | BRKINT | PARMRK | IMAXBEL);
  t.c_oflag &= ~OPOST;
  tp->t_termios = t;
  ASSERT_EQ(tp->t_param(tp, &t), 0);
  ttyldoptim(tp);

  constexpr size_t kBytes = 1 << 20;
  std::string pattern(kBytes, 0);
  for (size_t i = 0; i < kBytes; i++) pattern[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  // Out: the output queue kept topped up, a transmitter interrupt per round.
  std::string got;
  size_t queued = 0;
  for (int round = 0; round < 200000 && got.size() < kBytes; round++) {
    if (queued < kBytes && tp->t_outq.c_cc < 1024) {
      int n = static_cast<int>(std::min<size_t>(1024, kBytes - queued));
      queued += static_cast<size_t>(n - b_to_q(pattern.data() + queued, n, &tp->t_outq));
    }
    tp->t_oproc(tp);
    interrupt(com);
    siopoll(nullptr);
    char buf[4096];
    ssize_t n;
    while ((n = read(sv[1], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  }
  ASSERT_EQ(got.size(), kBytes);
  EXPECT_TRUE(got == pattern) << "the bytes out differ";

  // In: the far end keeps less than half the ring ahead of the reader, as
  // a peer at line rate would (the board's receiver takes whatever the far
  // end holds in one interrupt; a real line brings a FIFO's worth).
  std::string in;
  size_t written = 0;
  const size_t ahead = static_cast<size_t>(com->ibufsize) / 2;
  for (int round = 0; round < 400000 && in.size() < kBytes; round++) {
    if (written < kBytes && written - in.size() < ahead) {
      ssize_t n = write(sv[1], pattern.data() + written, std::min(ahead, kBytes - written));
      if (n > 0) written += static_cast<size_t>(n);
    }
    interrupt(com);
    siopoll(nullptr);
    char buf[4096];
    int n;
    while ((n = q_to_b(&tp->t_rawq, buf, sizeof buf)) > 0) in.append(buf, static_cast<size_t>(n));
  }
  ASSERT_EQ(in.size(), kBytes);
  EXPECT_EQ(com->delta_error_counts[CE_INTERRUPT_BUF_OVERFLOW], 0u);
  EXPECT_TRUE(in == pattern) << "the bytes in differ";

  board_uart_set_far_end(1, -1);
  close(sv[0]), close(sv[1]);
}

// machdep.conspeed sets the console's speeds: its initial and locked
// settings, and an open console line's own.
TEST_F(Sio, TheConsoleSpeedFollowsItsSysctl) {
  boot({}, "");
  struct sio_port *com = sio_port_of(0);
  ASSERT_NE(com, nullptr);
  ASSERT_EQ(comconsole, 0);
  struct tty *tp = com->tp;
  int speed = 0;
  size_t len = sizeof speed;
  ASSERT_EQ(kernel_sysctlbyname(curthread, "machdep.conspeed", &speed, &len, nullptr, 0, nullptr, 0), 0);
  EXPECT_EQ(speed, comdefaultrate);
  int saved = comdefaultrate;
  speed = 19200;
  ASSERT_EQ(kernel_sysctlbyname(curthread, "machdep.conspeed", nullptr, nullptr, &speed, sizeof speed, nullptr, 0), 0);
  EXPECT_EQ(comdefaultrate, 19200);
  EXPECT_EQ(tp->t_init_in.c_ispeed, 19200u);
  EXPECT_EQ(tp->t_lock_out.c_ospeed, 19200u);
  ASSERT_EQ(ttyopen(tp->t_dev, FREAD | FWRITE | O_NONBLOCK, 0, curthread), 0);
  EXPECT_EQ(tp->t_termios.c_ospeed, 19200u) << "opened at the new speed";
  speed = 38400;
  ASSERT_EQ(kernel_sysctlbyname(curthread, "machdep.conspeed", nullptr, nullptr, &speed, sizeof speed, nullptr, 0), 0);
  EXPECT_EQ(tp->t_termios.c_ispeed, 38400u) << "an open console line changes at once";
  EXPECT_EQ(tp->t_termios.c_ospeed, 38400u);
  // The divisor the UART holds: 115200 / 38400.
  EXPECT_EQ(board_uart_divisor(0), 3u);
  speed = saved;
  (void)kernel_sysctlbyname(curthread, "machdep.conspeed", nullptr, nullptr, &speed, sizeof speed, nullptr, 0);
}

}  // namespace

namespace {

// The console's polled reader and the interrupt routine share the port:
// bytes the routine took while the console's terminal was closed, bytes
// still in the ring and bytes still in the UART all reach the reader, in
// order, and none twice.
TEST_F(Sio, ThePolledConsoleReaderGetsWhatTheInterruptTook) {
  boot({}, "0x10");
  struct sio_port *com = sio_port_of(1);
  ASSERT_NE(com, nullptr);
  ASSERT_NE(com->cookie, nullptr) << "the port has its interrupt";
  int saved_console = comconsole, saved_unit = siocnunit;
  u_int saved_base = siocniobase;
  comconsole = siocnunit = 1;
  siocniobase = kPort1;
  struct consdev cd = sio_consdev;
  cd.cn_unit = 1;
  board_uart_queue_input(1, "ab");
  interrupt(com);
  interrupt(com);
  siopoll(nullptr);  // the terminal is closed: kept for the reader
  EXPECT_EQ(ring_bytes(com), 0);
  board_uart_queue_input(1, "c");
  interrupt(com);  // in the ring, not yet handed up
  EXPECT_EQ(ring_bytes(com), 1);
  board_uart_queue_input(1, "d");  // still in the UART
  std::string got;
  for (int c; (c = cd.cn_checkc(&cd)) != -1;) got += static_cast<char>(c);
  EXPECT_EQ(got, "abcd");
  EXPECT_EQ(ring_bytes(com), 0);
  board_uart_queue_input(1, "e");
  interrupt(com);
  EXPECT_EQ(cd.cn_getc(&cd), 'e');
  siopoll(nullptr);  // nothing left to hand up, nothing counted twice
  EXPECT_EQ(cd.cn_checkc(&cd), -1);
  comconsole = saved_console;
  siocnunit = saved_unit;
  siocniobase = saved_base;
}

}  // namespace
