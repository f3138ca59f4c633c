// The hosted board's I/O ports. The 16550 at 0x3f8 is the console line: its
// transmitter writes to standard output and its receiver reads standard
// input, after the bytes a test queued (board_uart.h). The interrupt and clock chips answer their own ports
// (board_dev.h).

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>

#include "board.h"
#include "board_dev.h"
#include "board_uart.h"

namespace {
constexpr uint16_t kCom1 = 0x3f8;

std::mutex queued_lock;
std::deque<unsigned char> queued;
// Line-status error bits (0x04 parity, 0x08 framing, 0x10 break) of the
// queued bytes, one entry per byte; and the carrier a test set.
std::deque<uint8_t> queued_errors;
std::atomic<bool> carrier{true};

bool queued_take(unsigned char *c, uint8_t *errors = nullptr) {
  std::lock_guard<std::mutex> g(queued_lock);
  if (queued.empty()) return false;
  if (errors != nullptr) *errors = queued_errors.front();
  if (c != nullptr) {
    *c = queued.front();
    queued.pop_front();
    queued_errors.pop_front();
  }
  return true;
}

uint8_t uart_read(uint16_t reg) {
  switch (reg) {
    case 5: {  // line status: transmitter always empty, receiver when input waits
      uint8_t lsr = 0x60;
      uint8_t errors = 0;
      if (queued_take(nullptr, &errors)) return lsr | 0x01 | errors;
      struct pollfd p = {0, POLLIN, 0};
      if (poll(&p, 1, 0) == 1 && (p.revents & POLLIN)) lsr |= 0x01;
      return lsr;
    }
    case 0: {
      unsigned char c = 0;
      if (queued_take(&c)) return c;
      if (read(0, &c, 1) != 1) return 0;
      return c;
    }
    case 6:  // modem status: carrier detect as the test set it, data set ready, clear to send
      return carrier ? 0xb0 : 0x30;
    default:
      return 0;
  }
}

void uart_write(uint16_t reg, uint8_t v) {
  if (reg == 0) {
    ssize_t r = write(1, &v, 1);
    (void)r;
  }
}

constexpr int kMaxModels = 32;
const board_port_model *models[kMaxModels];
int nmodels;

const board_port_model *model_of(uint16_t port) {
  for (int i = 0; i < nmodels; i++)
    if (port >= models[i]->first && port <= models[i]->last) return models[i];
  return nullptr;
}

uint32_t model_in(uint16_t port, int width, uint32_t none) {
  const board_port_model *m = model_of(port);
  return m != nullptr && m->in != nullptr ? m->in(port, width) : none;
}

bool model_out(uint16_t port, int width, uint32_t v) {
  const board_port_model *m = model_of(port);
  if (m == nullptr) return false;
  if (m->out != nullptr) m->out(port, width, v);
  return true;
}
}  // namespace

void board_uart_queue_input(const std::string &bytes, uint8_t line_errors) {
  std::lock_guard<std::mutex> g(queued_lock);
  queued.insert(queued.end(), bytes.begin(), bytes.end());
  queued_errors.insert(queued_errors.end(), bytes.size(), line_errors);
}

void board_uart_clear_input() {
  std::lock_guard<std::mutex> g(queued_lock);
  queued.clear();
  queued_errors.clear();
}

void board_uart_set_carrier(bool on) { carrier = on; }

void board_port_register(const board_port_model *model) {
  if (nmodels == kMaxModels) __builtin_trap();  // raise kMaxModels
  models[nmodels++] = model;
}

extern "C" {
uint8_t board_inb(uint16_t port) {
  uint8_t v;
  if (board_dev_inb(port, &v)) return v;
  if (port >= kCom1 && port < kCom1 + 8) return uart_read(port - kCom1);
  return static_cast<uint8_t>(model_in(port, 1, 0xff));
}
uint16_t board_inw(uint16_t port) { return static_cast<uint16_t>(model_in(port, 2, 0xffff)); }
uint32_t board_inl(uint16_t port) { return model_in(port, 4, 0xffffffff); }
void board_outb(uint16_t port, uint8_t v) {
  if (board_dev_outb(port, v)) return;
  if (port >= kCom1 && port < kCom1 + 8) {
    uart_write(port - kCom1, v);
    return;
  }
  model_out(port, 1, v);
}
void board_outw(uint16_t port, uint16_t v) { model_out(port, 2, v); }
void board_outl(uint16_t port, uint32_t v) { model_out(port, 4, v); }
}
