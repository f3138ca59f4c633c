// The board's 16550 at 0x3f8, the console line. Its transmitter writes to
// standard output; its receiver takes the bytes a test queued first
// (board_uart.h), then the line's far end: the descriptor the board was
// given (the halvern program gives its standard input; a board given none
// has an ended line). The far end is read one byte ahead, so the
// line-status register tells the truth: data-ready is set only while a byte
// is really there. Once the far end has ended the line stays idle, as a
// line with nothing at its far end does: no received bytes, no errors, the
// modem-status inputs as the carrier control says.
// A processor that then does nothing but poll the idle receiver (no other
// port touched, so no interrupt taken either) waits for a byte that cannot
// come: the board stops, as a halt with interrupts off does.

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>

#include "board.h"
#include "board_dev.h"
#include "board_uart.h"

extern "C" const char *panicstr __asm__("panicstr");

namespace {

constexpr uint16_t kCom1 = 0x3f8;
// Registers (offsets from the base).
constexpr uint16_t kData = 0, kIer = 1, kIir = 2, kLcr = 3, kMcr = 4, kLsr = 5, kMsr = 6, kScratch = 7;
constexpr uint8_t kLcrDlab = 0x80;
constexpr uint8_t kLsrRxReady = 0x01, kLsrTxIdle = 0x60;  // holding register and shifter empty
constexpr uint8_t kIirNone = 0x01;
constexpr uint8_t kMsrCts = 0x10, kMsrDsr = 0x20, kMsrDcd = 0x80;

struct received {
  unsigned char c;
  uint8_t errors;
};

std::mutex lock;  // the queued test input
std::deque<received> queued;
std::atomic<bool> carrier{true};

// The line's far end, the byte read ahead from it, and whether it has
// ended.
int far_end = -1;
struct {
  bool have;
  unsigned char c;
  bool ended;
} host_in;

// Polls of the ended, idle receiver with no other port access between
// them; this many of them can only be a wait that never ends.
constexpr uint32_t kHopelessPolls = 1u << 20;
uint32_t idle_polls;
uint64_t idle_polls_seen;  // board_port_accesses at the last of them

void note_idle_poll() {
  idle_polls = board_port_accesses == idle_polls_seen + 1 ? idle_polls + 1 : 1;
  idle_polls_seen = board_port_accesses;
  if (idle_polls < kHopelessPolls) return;
  fprintf(stderr, "board: console input has ended and the kernel waits only for it; stopping\n");
  board_exit(panicstr != nullptr ? BOARD_EXIT_PANIC : BOARD_EXIT_HALT);
}

// The programmed registers.
struct {
  uint8_t ier, lcr, mcr, scratch, dll, dlm;
  unsigned char last;  // the receive buffer keeps its byte once read
} regs;

// Reads one byte of the far end ahead when one is there without waiting.
// An end is final: a far end that ended is not looked at again (a kernel
// waiting on it polls the receiver without a host call per poll).
void read_ahead() {
  if (host_in.have || host_in.ended) return;
  if (far_end < 0) {
    host_in.ended = true;
    return;
  }
  struct pollfd p = {far_end, POLLIN, 0};
  if (poll(&p, 1, 0) != 1) return;
  if (p.revents & POLLNVAL) {
    host_in.ended = true;
    return;
  }
  unsigned char c;
  ssize_t n = read(far_end, &c, 1);
  if (n == 1) {
    host_in.have = true;
    host_in.c = c;
  } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    host_in.ended = true;
  }
}

// The next received byte with its line-status errors; take removes it.
bool next(received *r, bool take) {
  {
    std::lock_guard<std::mutex> g(lock);
    if (!queued.empty()) {
      *r = queued.front();
      if (take) queued.pop_front();
      return true;
    }
  }
  read_ahead();
  if (!host_in.have) {
    if (host_in.ended) note_idle_poll();
    return false;
  }
  *r = {host_in.c, 0};
  if (take) host_in.have = false;
  return true;
}

uint8_t uart_in(uint16_t reg) {
  const bool dlab = (regs.lcr & kLcrDlab) != 0;
  received r;
  switch (reg) {
    case kData:
      if (dlab) return regs.dll;
      if (next(&r, true)) regs.last = r.c;
      return regs.last;
    case kIer:
      return dlab ? regs.dlm : regs.ier;
    case kIir:
      return kIirNone;
    case kLcr:
      return regs.lcr;
    case kMcr:
      return regs.mcr;
    case kLsr:
      return next(&r, false) ? kLsrTxIdle | kLsrRxReady | r.errors : kLsrTxIdle;
    case kMsr:
      return static_cast<uint8_t>(kMsrCts | kMsrDsr | (carrier ? kMsrDcd : 0));
    case kScratch:
      return regs.scratch;
  }
  return 0xff;
}

void uart_out(uint16_t reg, uint8_t v) {
  const bool dlab = (regs.lcr & kLcrDlab) != 0;
  switch (reg) {
    case kData:
      if (dlab) {
        regs.dll = v;
      } else {
        ssize_t n = write(1, &v, 1);
        (void)n;
      }
      break;
    case kIer:
      (dlab ? regs.dlm : regs.ier) = v;
      break;
    case kLcr:
      regs.lcr = v;
      break;
    case kMcr:
      regs.mcr = v & 0x1f;
      break;
    case kScratch:
      regs.scratch = v;
      break;
    default:
      break;
  }
}

uint32_t model_in(uint16_t port, int) { return uart_in(static_cast<uint16_t>(port - kCom1)); }
void model_out(uint16_t port, int, uint32_t v) { uart_out(static_cast<uint16_t>(port - kCom1), static_cast<uint8_t>(v)); }

// Power-on: the registers clear; a byte read ahead and queued test input
// stay.
void reset() {
  regs = {};
  idle_polls = 0;
}

const board_port_model uart_model = {kCom1, kCom1 + 7, model_in, model_out};

struct registrar {
  registrar() {
    board_port_register(&uart_model);
    board_power_on_register(reset);
  }
} registered;

}  // namespace

void board_uart_queue_input(const std::string &bytes, uint8_t line_errors) {
  std::lock_guard<std::mutex> g(lock);
  for (char c : bytes) queued.push_back({static_cast<unsigned char>(c), line_errors});
}

void board_uart_set_input(int fd) {
  far_end = fd;
  host_in = {};
}

void board_uart_clear_input() {
  std::lock_guard<std::mutex> g(lock);
  queued.clear();
}

void board_uart_set_carrier(bool on) { carrier = on; }

uint8_t board_uart_modem_control() { return regs.mcr; }
