// The board's 16550-family UARTs (board_uart.h). Every register is modelled:
// the receive FIFO (one byte deep without a FIFO) with the line-status
// errors of each byte, the transmitter (a byte leaves at once, so the
// transmitter is always empty again after a write), interrupt
// identification in the chip's priority order, loopback, the modem lines and
// their delta bits, the divisor latch and the enhanced-feature register of the
// ST16650A and TI16754. The interrupt line is gated by OUT2, as on the PC.
//
// The console line (unit 0) reads its far end one byte ahead, so the
// line-status register tells the truth: data-ready is set only while a byte
// is really there. Once the far end has ended the line stays idle, as a
// line with nothing at its far end does. A processor that then does nothing
// but poll the idle receiver (no other port touched, so no interrupt taken
// either) waits for a byte that cannot come: the board stops, as a halt with
// interrupts off does.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>

#include "board.h"
#include "board_dev.h"
#include "board_impl.h"
#include "board_uart.h"

extern "C" const char *panicstr __asm__("panicstr");

namespace {

constexpr uint16_t kBase[BOARD_UARTS] = {0x3f8, 0x3e8, 0x2f8, 0x2e8};
constexpr int kIrq[BOARD_UARTS] = {4, 5, 3, 7};

// Registers (offsets from the base).
constexpr uint16_t kData = 0, kIer = 1, kIir = 2, kLcr = 3, kMcr = 4, kLsr = 5, kMsr = 6, kScratch = 7;
constexpr uint8_t kLcrDlab = 0x80, kLcrEfr = 0xbf;
constexpr uint8_t kLsrRxReady = 0x01, kLsrOverrun = 0x02, kLsrErrors = 0x1e, kLsrTxIdle = 0x60,
                  kLsrFifoError = 0x80;
constexpr uint8_t kIerRx = 0x01, kIerTx = 0x02, kIerLine = 0x04, kIerModem = 0x08;
constexpr uint8_t kIirNone = 0x01, kIirModem = 0x00, kIirTx = 0x02, kIirRx = 0x04, kIirLine = 0x06,
                  kIirTimeout = 0x0c, kIirFifo = 0xc0;
constexpr uint8_t kFcrEnable = 0x01, kFcrRxReset = 0x02;
constexpr uint8_t kMcrDtr = 0x01, kMcrRts = 0x02, kMcrOut1 = 0x04, kMcrOut2 = 0x08, kMcrLoop = 0x10,
                  kMcrPrescale = 0x80;
constexpr uint8_t kMsrCts = 0x10, kMsrDsr = 0x20, kMsrRi = 0x40, kMsrDcd = 0x80;
constexpr uint8_t kEfrEnhanced = 0x10;
constexpr unsigned kPollsForKey = 3;  // status reads with nothing sent: a wait for a key

struct received {
  unsigned char c;
  uint8_t errors;
};

enum class far_kind { none, console, fd, tcp, pty };

struct uart {
  board_uart_type type = board_uart_type::u16550a;
  unsigned fifo_size = 16;  // bytes the receive FIFO holds when enabled
  // The programmed registers.
  uint8_t ier = 0, lcr = 0, mcr = 0, scratch = 0, dll = 0, dlm = 0, fcr = 0, efr = 0;
  unsigned char last = 0;      // the receive buffer keeps its byte once read
  bool overrun = false;        // until the line status is read
  bool tx_pending = false;     // transmitter-ready interrupt not yet identified
  uint8_t msr_delta = 0;       // delta bits 0x0f of the modem status
  uint8_t msr_inputs = kMsrCts | kMsrDsr | kMsrDcd;  // the inputs as last seen
  bool line = false;           // the interrupt line as last set
  unsigned latch_writes = 0;
  unsigned polls_since_tx = kPollsForKey;  // line-status reads since the last byte sent
  std::deque<received> rx;     // the receive FIFO
  // Far end.
  far_kind kind = far_kind::none;
  int fd = -1;                 // read and written (unit 0 reads only)
  int listener = -1;           // tcp: the listening socket
  bool obeys_rts = false;
  bool carrier = true;
  bool ended = false;          // the far end has ended
  bool have_ahead = false;     // console: one byte read ahead
  unsigned char ahead = 0;
  std::deque<received> queued;  // test input, received first
  std::string tx;               // sent, not yet taken by the far end
};

std::mutex lock;  // the queued test input
// Before the first power-on too: unit 0 is the console line.
uart ports[BOARD_UARTS] = {[] {
  uart u;
  u.kind = far_kind::console;
  return u;
}()};

// Polls of the idle console receiver with no access to another device and
// no byte sent between them (the console routines program the line around
// each poll) can only be a wait for a key: a timed wait reads a clock chip
// between its polls. Once the far end has ended, this many of them are a
// wait that never ends.
constexpr uint32_t kHopelessPolls = 1u << 16;
// While the far end is still there, past this many the board sleeps on it
// between polls, as a processor halted until the key's interrupt would,
// rather than spinning a host core at a prompt.
constexpr uint32_t kWaitingPolls = 1u << 10;
constexpr int kWaitingSleepMs = 20;
uint32_t idle_polls;
uint64_t idle_polls_seen;    // board_port_accesses at the last of them
uint64_t console_accesses;   // accesses of the console line's ports
uint64_t console_seen;       // console_accesses at the last of them

bool has_fifo(const uart &u) {
  return u.type == board_uart_type::u16550a || u.type == board_uart_type::st16650a ||
         u.type == board_uart_type::ti16754 || u.type == board_uart_type::broken_txrdy;
}
bool has_efr(const uart &u) { return u.type == board_uart_type::st16650a || u.type == board_uart_type::ti16754; }
bool fifo_on(const uart &u) { return has_fifo(u) && (u.fcr & kFcrEnable); }
size_t rx_capacity(const uart &u) { return fifo_on(u) ? u.fifo_size : 1; }

// Receive trigger level of the FIFO control image.
size_t trigger(const uart &u) {
  static constexpr size_t kLevels[4] = {1, 4, 8, 14};
  size_t t = kLevels[u.fcr >> 6];
  return t < u.fifo_size ? t : u.fifo_size;
}

uint8_t modem_inputs(const uart &u) {
  if (u.mcr & kMcrLoop) {
    uint8_t m = 0;
    if (u.mcr & kMcrRts) m |= kMsrCts;
    if (u.mcr & kMcrDtr) m |= kMsrDsr;
    if (u.mcr & kMcrOut1) m |= kMsrRi;
    if (u.mcr & kMcrOut2) m |= kMsrDcd;
    return m;
  }
  return static_cast<uint8_t>(kMsrCts | kMsrDsr | (u.carrier ? kMsrDcd : 0));
}

// Sets the delta bits for inputs that changed since last seen.
void sample_modem(uart &u) {
  uint8_t now = modem_inputs(u);
  uint8_t changed = now ^ u.msr_inputs;
  if (changed & kMsrCts) u.msr_delta |= 0x01;
  if (changed & kMsrDsr) u.msr_delta |= 0x02;
  if ((changed & kMsrRi) && !(now & kMsrRi)) u.msr_delta |= 0x04;  // trailing edge
  if (changed & kMsrDcd) u.msr_delta |= 0x08;
  u.msr_inputs = now;
}

bool line_status_pending(const uart &u) {
  return u.overrun || (!u.rx.empty() && (u.rx.front().errors & kLsrErrors) != 0);
}

// The pending source the chip identifies first.
bool console_next(uart &u, received *r, bool take);

uint8_t identify(uart &u) {
  received r;
  if (u.kind == far_kind::console && u.rx.empty() && console_next(u, &r, false)) {
    if ((u.ier & kIerLine) && (r.errors & kLsrErrors)) return kIirLine;
    if (u.ier & kIerRx) return kIirRx;
  }
  if ((u.ier & kIerLine) && line_status_pending(u)) return kIirLine;
  if ((u.ier & kIerRx) && !u.rx.empty()) return !fifo_on(u) || u.rx.size() >= trigger(u) ? kIirRx : kIirTimeout;
  if ((u.ier & kIerTx) && u.tx_pending) return kIirTx;
  if ((u.ier & kIerModem) && (u.msr_delta & 0x0f)) return kIirModem;
  return kIirNone;
}

void set_line(uart &u, int unit) {
  bool want = (u.mcr & kMcrOut2) && identify(u) != kIirNone;
  if (want == u.line) return;
  u.line = want;
  board_irq_set(kIrq[unit], want);
}

void receive(uart &u, unsigned char c, uint8_t errors) {
  if (u.rx.size() >= rx_capacity(u)) {
    u.overrun = true;
    return;
  }
  u.rx.push_back({c, errors});
}

// tcp: takes a waiting peer when none is connected.
void accept_peer(uart &u) {
  if (u.kind != far_kind::tcp || u.fd >= 0 || u.listener < 0) return;
  int s = accept4(u.listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (s >= 0) u.fd = s, u.ended = false;
}

// The far end has a byte without waiting: reads it into c. An end is
// final until the far end changes (a kernel waiting on an ended line polls
// the receiver without a host call per poll).
bool far_read(uart &u, unsigned char *c) {
  accept_peer(u);
  if (u.ended) return false;
  if (u.fd < 0) {
    u.ended = u.kind != far_kind::tcp;
    return false;
  }
  struct pollfd p = {u.fd, POLLIN, 0};
  if (poll(&p, 1, 0) != 1) return false;
  if (p.revents & POLLNVAL) {
    u.ended = true;
    return false;
  }
  ssize_t n = read(u.fd, c, 1);
  if (n == 1) return true;
  if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    if (u.kind == far_kind::tcp) {
      close(u.fd);
      u.fd = -1;  // the next peer may come
    } else {
      u.ended = true;
    }
  }
  return false;
}

void flush_tx(uart &u, bool wait);

void note_idle_poll(const uart &u) {
  bool only_the_line = board_port_accesses - idle_polls_seen == console_accesses - console_seen;
  idle_polls = only_the_line ? idle_polls + 1 : 1;
  idle_polls_seen = board_port_accesses;
  console_seen = console_accesses;
  if (u.ended) {
    if (idle_polls < kHopelessPolls) return;
    fprintf(stderr, "board: console input has ended and the kernel waits only for it; stopping\n");
    board_exit(panicstr != nullptr ? BOARD_EXIT_PANIC : BOARD_EXIT_HALT);
  }
  if (idle_polls < kWaitingPolls || u.fd < 0) return;
  struct pollfd p = {u.fd, POLLIN, 0};
  (void)poll(&p, 1, kWaitingSleepMs);
}

// Fills the receive FIFO from the test queue, then from the far end.
void fill(uart &u) {
  if (u.mcr & kMcrLoop) return;
  while (u.rx.size() < rx_capacity(u)) {
    {
      std::lock_guard<std::mutex> g(lock);
      if (!u.queued.empty()) {
        received r = u.queued.front();
        u.queued.pop_front();
            u.rx.push_back({r.c, static_cast<uint8_t>(r.errors & ~kLsrOverrun)});
        continue;
      }
    }
    if (u.obeys_rts && !(u.mcr & kMcrRts)) return;
    if (u.have_ahead) {
      u.rx.push_back({u.ahead, 0});
      u.have_ahead = false;
      continue;
    }
    // A driver looking for the answer has sent what it will send: the far
    // end gets it first (a peer that waits for it would otherwise wait for
    // ever, and the driver with it).
    flush_tx(u, false);
    unsigned char c;
    if (!far_read(u, &c)) return;
    u.rx.push_back({c, 0});
  }
}

// The console line holds no FIFO of its own: its next byte is the first
// queued one or the one read ahead of the far end. Someone at the console
// types when the kernel waits for a key: when the line is polled with its
// interrupts off and nothing is being sent, or when the terminal is open
// (its transmitter interrupt on). A queued byte with line errors (a BREAK,
// a framing error) is an event of the line and arrives at any time.
bool console_gate_open(const uart &u) {
  return (u.ier & kIerTx) || (u.ier == 0 && u.polls_since_tx >= kPollsForKey);
}

// The console's next byte, taken when asked; false when none has arrived.
bool console_next(uart &u, received *r, bool take) {
  if (!u.rx.empty()) {  // loopback
    *r = u.rx.front();
    if (take) u.rx.pop_front();
    return true;
  }
  if (u.mcr & kMcrLoop) return false;
  const bool open = console_gate_open(u);
  {
    std::lock_guard<std::mutex> g(lock);
    if (!u.queued.empty() && (open || (u.queued.front().errors & kLsrErrors))) {
      *r = u.queued.front();
      if (take) u.queued.pop_front();
      return true;
    }
    if (!u.queued.empty()) return false;
  }
  if (!open) return false;
  if (!u.have_ahead) {
    unsigned char c;
    if (!far_read(u, &c)) return false;
    u.ahead = c, u.have_ahead = true;
  }
  *r = {u.ahead, 0};
  if (take) u.have_ahead = false;
  return true;
}

// Bytes sent to a descriptor far end are written in runs, as many as the far
// end takes without waiting; the rest wait in the line, up to a limit past
// which the line waits for the far end (a peer that reads nothing stops it).
constexpr size_t kTxRun = 4096, kTxHeld = 1 << 20;

void flush_tx(uart &u, bool wait) {
  while (!u.tx.empty() && u.fd >= 0) {
    ssize_t n = write(u.fd, u.tx.data(), u.tx.size());
    if (n > 0) {
      u.tx.erase(0, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN && wait) {
      struct pollfd p = {u.fd, POLLOUT, 0};
      (void)poll(&p, 1, 100);
      continue;
    }
    if (n < 0 && errno != EAGAIN) u.tx.clear();  // the far end is gone
    return;
  }
}

void transmit(uart &u, uint8_t v) {
  if (u.mcr & kMcrLoop) {
    receive(u, v, 0);
  } else if (u.kind == far_kind::console) {
    ssize_t n = write(1, &v, 1);
    (void)n;
    idle_polls = 0;  // the kernel is talking, not only waiting
  } else if (u.fd >= 0) {
    u.tx.push_back(static_cast<char>(v));
    if (u.tx.size() >= kTxRun) flush_tx(u, u.tx.size() >= kTxHeld);
  }
  u.tx_pending = true;  // the byte left at once
  u.polls_since_tx = 0;
}

uint8_t line_status(uart &u) {
  uint8_t lsr = kLsrTxIdle;
  received r;
  if (u.kind == far_kind::console) {
    if (console_next(u, &r, false)) lsr |= kLsrRxReady | (r.errors & kLsrErrors);
  } else {
    fill(u);
    if (!u.rx.empty()) lsr |= kLsrRxReady | (u.rx.front().errors & kLsrErrors);
  }
  if (u.overrun) lsr |= kLsrOverrun;
  if (fifo_on(u))
    for (const received &r : u.rx)
      if (r.errors & kLsrErrors) lsr |= kLsrFifoError;
  u.overrun = false;
  return lsr;
}

uint8_t uart_in(uart &u, uint16_t reg) {
  if (u.type == board_uart_type::absent) return 0xff;
  const bool dlab = (u.lcr & kLcrDlab) != 0;
  switch (reg) {
    case kData:
      if (dlab) return u.dll;
      if (u.kind == far_kind::console) {
        received r;
        if (console_next(u, &r, true)) u.last = r.c, idle_polls = 0;
        return u.last;
      }
      fill(u);
      if (!u.rx.empty()) {
        u.last = u.rx.front().c;
        u.rx.pop_front();
        fill(u);
      }
      return u.last;
    case kIer:
      return dlab ? u.dlm : u.ier;
    case kIir: {
      if (has_efr(u) && u.lcr == kLcrEfr) return u.efr;
      if (u.kind != far_kind::console) fill(u);
      uint8_t id = identify(u);
      if (id == kIirTx && u.type != board_uart_type::broken_txrdy) u.tx_pending = false;
      return static_cast<uint8_t>(id | (fifo_on(u) ? kIirFifo : 0));
    }
    case kLcr:
      return u.lcr;
    case kMcr:
      return u.mcr;
    case kLsr: {
      if (u.polls_since_tx < kPollsForKey) u.polls_since_tx++;
      uint8_t lsr = line_status(u);
      if (!(lsr & kLsrRxReady) && u.kind == far_kind::console) note_idle_poll(u);
      return lsr;
    }
    case kMsr: {
      sample_modem(u);
      uint8_t m = static_cast<uint8_t>(u.msr_inputs | u.msr_delta);
      u.msr_delta = 0;
      return m;
    }
    case kScratch:
      return u.type == board_uart_type::u8250 ? 0xff : u.scratch;
  }
  return 0xff;
}

void uart_out(uart &u, uint16_t reg, uint8_t v) {
  if (u.type == board_uart_type::absent) return;
  const bool dlab = (u.lcr & kLcrDlab) != 0;
  switch (reg) {
    case kData:
      if (dlab) {
        u.dll = v, u.latch_writes++;
      } else {
        transmit(u, v);
      }
      break;
    case kIer:
      if (dlab) {
        u.dlm = v, u.latch_writes++;
      } else {
        // Enabling the transmitter interrupt with the transmitter empty
        // raises it at once.
        if ((v & kIerTx) && !(u.ier & kIerTx)) u.tx_pending = true;
        u.ier = v & 0x0f;
      }
      break;
    case kIir:
      if (has_efr(u) && u.lcr == kLcrEfr) {
        u.efr = v;
        break;
      }
      if (!has_fifo(u)) break;
      if ((v & kFcrEnable) != (u.fcr & kFcrEnable) || (v & kFcrRxReset)) u.rx.clear();
      u.fcr = v & 0xc9;
      break;
    case kLcr:
      u.lcr = v;
      break;
    case kMcr: {
      uint8_t keep = u.type == board_uart_type::ti16754 && (u.efr & kEfrEnhanced) ? 0x9f : 0x1f;
      u.mcr = v & keep;
      sample_modem(u);
      break;
    }
    case kScratch:
      u.scratch = v;
      break;
    default:
      break;
  }
}

int unit_of(uint16_t port) {
  for (int i = 0; i < BOARD_UARTS; i++)
    if (port >= kBase[i] && port <= kBase[i] + 7) return i;
  return 0;
}

uint32_t model_in(uint16_t port, int) {
  int unit = unit_of(port);
  if (unit == 0) console_accesses++;
  uart &u = ports[unit];
  uint8_t v = uart_in(u, static_cast<uint16_t>(port - kBase[unit]));
  set_line(u, unit);
  return v;
}

void model_out(uint16_t port, int, uint32_t v) {
  int unit = unit_of(port);
  if (unit == 0) console_accesses++;
  uart &u = ports[unit];
  uart_out(u, static_cast<uint16_t>(port - kBase[unit]), static_cast<uint8_t>(v));
  set_line(u, unit);
}

// Far ends are looked at only while the driver waits for receive
// interrupts, and not at every window: reads cost a system call each.
constexpr uint64_t kPollNs = 20000;
uint64_t last_poll_ns;

void poll_check(uint64_t now) {
  if (now - last_poll_ns < kPollNs && now >= last_poll_ns) return;
  last_poll_ns = now;
  board_uart_poll();
}

void close_far_end(uart &u) {
  if (u.kind != far_kind::console && u.kind != far_kind::none && u.fd >= 0) close(u.fd);
  if (u.listener >= 0) close(u.listener);
  u.fd = u.listener = -1;
  u.kind = far_kind::none;
}

board_uart_type type_named(const char *name) {
  struct {
    const char *name;
    board_uart_type type;
  } static constexpr kTypes[] = {
      {"8250", board_uart_type::u8250},       {"16450", board_uart_type::u16450},
      {"16550A", board_uart_type::u16550a},   {"ST16650A", board_uart_type::st16650a},
      {"TI16754", board_uart_type::ti16754},  {"broken_txrdy", board_uart_type::broken_txrdy},
      {"absent", board_uart_type::absent},
  };
  for (const auto &t : kTypes)
    if (strcmp(t.name, name) == 0) return t.type;
  board_fail("halvern: unknown uart type %s", name);
}

unsigned default_fifo(board_uart_type t) {
  switch (t) {
    case board_uart_type::st16650a: return 32;
    case board_uart_type::ti16754: return 64;
    case board_uart_type::u16550a:
    case board_uart_type::broken_txrdy: return 16;
    default: return 1;
  }
}

// A far end named by a setting.
void open_far_end(int unit, uart &u, const char *spec) {
  if (strcmp(spec, "none") == 0) {
    u.type = board_uart_type::absent;
    return;
  }
  if (strcmp(spec, "stdio") == 0) {
    if (unit == 0) return;  // the console line already is
    u.kind = far_kind::fd;
    u.fd = dup(0);
    // Output goes to standard output through a second descriptor.
    int out = dup(1);
    if (u.fd < 0 || out < 0) board_fail("halvern: uart.%d=stdio: %s", unit, strerror(errno));
    close(out);
    return;
  }
  u.obeys_rts = true;
  if (strcmp(spec, "pty") == 0) {
    int m = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (m < 0 || grantpt(m) != 0 || unlockpt(m) != 0) board_fail("halvern: uart.%d=pty: %s", unit, strerror(errno));
    fprintf(stderr, "board: uart.%d on %s\n", unit, ptsname(m));
    u.kind = far_kind::pty;
    u.fd = m;
    return;
  }
  unsigned a, b, c, d, port;
  if (sscanf(spec, "tcp:%u.%u.%u.%u:%u", &a, &b, &c, &d, &port) == 5 && a == 127 && port < 65536) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    (void)setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    sin.sin_addr.s_addr = htonl((a << 24) | (b << 16) | (c << 8) | d);
    if (s < 0 || bind(s, reinterpret_cast<struct sockaddr *>(&sin), sizeof sin) != 0 || listen(s, 1) != 0)
      board_fail("halvern: uart.%d=%s: %s", unit, spec, strerror(errno));
    u.kind = far_kind::tcp;
    u.listener = s;
    return;
  }
  board_fail("halvern: uart.%d=%s: not stdio, pty, none or tcp:127.x.x.x:PORT", unit, spec);
}

// Power-on: the registers clear; unit 0's far end, a byte read ahead of it
// and queued test input stay; the other units take their settings.
void reset() {
  idle_polls = 0;
  last_poll_ns = 0;
  for (int unit = 0; unit < BOARD_UARTS; unit++) {
    uart &u = ports[unit];
    if (u.line) board_irq_set(kIrq[unit], false);
    uart fresh;
    fresh.queued = std::move(u.queued);
    fresh.carrier = u.carrier;
    fresh.type = board_uart_type::u16550a;
    if (unit == 0) {
      fresh.kind = far_kind::console;
      fresh.fd = u.kind == far_kind::console ? u.fd : -1;
      fresh.have_ahead = u.have_ahead, fresh.ahead = u.ahead;
    } else {
      close_far_end(u);
    }
    u = std::move(fresh);
    char name[32];
    snprintf(name, sizeof name, "uart.%d", unit);
    if (const char *spec = board_setting(name)) open_far_end(unit, u, spec);
    snprintf(name, sizeof name, "uart.%d.type", unit);
    if (const char *t = board_setting(name)) u.type = type_named(t);
    u.fifo_size = default_fifo(u.type);
    snprintf(name, sizeof name, "uart.%d.fifo", unit);
    if (uint64_t f = board_setting_u64(name, 0)) u.fifo_size = static_cast<unsigned>(f);
    u.msr_inputs = modem_inputs(u);
  }
}

const board_port_model uart_models[BOARD_UARTS] = {
    {kBase[0], kBase[0] + 7, model_in, model_out},
    {kBase[1], kBase[1] + 7, model_in, model_out},
    {kBase[2], kBase[2] + 7, model_in, model_out},
    {kBase[3], kBase[3] + 7, model_in, model_out},
};

struct registrar {
  registrar() {
    for (const board_port_model &m : uart_models) board_port_register(&m);
    board_power_on_register(reset);
    board_timer_register(poll_check);
  }
} registered;

uart &port_of(int unit) { return ports[unit >= 0 && unit < BOARD_UARTS ? unit : 0]; }

}  // namespace

void board_uart_poll() {
  for (int unit = 0; unit < BOARD_UARTS; unit++) {
    uart &u = ports[unit];
    if (u.type == board_uart_type::absent) continue;
    // Only a driver waiting for received data needs the far end read now.
    // The console line's far end is someone at the console: what it sends
    // waits for the terminal to be open (the driver then also waits for
    // its transmitter) or for the kernel to poll the line at a prompt.
    bool waits = (u.ier & (kIerRx | kIerLine)) && (u.mcr & kMcrOut2);
    if (waits && u.kind != far_kind::console) fill(u);
    flush_tx(u, false);
    sample_modem(u);
    set_line(u, unit);
  }
}

void board_uart_queue_input(int unit, const std::string &bytes, uint8_t line_errors) {
  std::lock_guard<std::mutex> g(lock);
  for (char c : bytes) port_of(unit).queued.push_back({static_cast<unsigned char>(c), line_errors});
}

void board_uart_queue_input(const std::string &bytes, uint8_t line_errors) {
  board_uart_queue_input(0, bytes, line_errors);
}

void board_uart_set_input(int fd) {
  uart &u = ports[0];
  u.kind = far_kind::console;
  u.fd = fd;
  u.ended = false;
  u.have_ahead = false;
  // Bytes taken from the old far end into the receiver are its, not the
  // new one's.
  u.rx.clear();
}

void board_uart_set_far_end(int unit, int fd) {
  if (unit == 0) return board_uart_set_input(fd);
  uart &u = port_of(unit);
  u.kind = far_kind::none;
  u.fd = -1;
  if (fd < 0) return;
  u.kind = far_kind::fd;
  u.fd = fd;
  u.ended = false;
  u.obeys_rts = true;
}

void board_uart_set_type(int unit, board_uart_type type, unsigned fifo) {
  uart &u = port_of(unit);
  u.type = type;
  u.fifo_size = fifo != 0 ? fifo : default_fifo(type);
}

void board_uart_clear_input() {
  std::lock_guard<std::mutex> g(lock);
  for (uart &u : ports) u.queued.clear();
}

void board_uart_set_carrier(int unit, bool on) { port_of(unit).carrier = on; }
void board_uart_set_carrier(bool on) { board_uart_set_carrier(0, on); }
uint8_t board_uart_modem_control(int unit) { return port_of(unit).mcr; }
uint8_t board_uart_modem_control() { return board_uart_modem_control(0); }
uint8_t board_uart_interrupt_enable(int unit) { return port_of(unit).ier; }
unsigned board_uart_latch_writes(int unit) { return port_of(unit).latch_writes; }
unsigned board_uart_divisor(int unit) { return static_cast<unsigned>(port_of(unit).dlm << 8 | port_of(unit).dll); }
