// The 8237A DMA controller pair of the PC with its page registers, and a
// device that moves bytes through physical memory on a programmed channel.

#include <cstring>

#include "board.h"
#include "board_dev.h"
#include "board_isa.h"

namespace {

// Models eight DMA channels as two four-channel controllers that the kernel programs through port
// handlers and a test device then drives. Port writes fill each channel's base and current
// registers, mode, mask and page. board_dma_device_transfer turns those into physical addresses
// and copies bytes until the buffer, the count or the mask ends the run. All state sits in ctl,
// where channel n is ctl[n / 4].ch[n % 4], and power-on masks every channel before anything is
// programmed.
struct dma_chan {
  uint16_t base_addr, cur_addr;
  uint16_t base_count, cur_count;
  uint8_t page;
  uint8_t mode;
  bool masked;
};

struct controller {
  dma_chan ch[4];
  // Shared by the four channels and toggled by reads as well as writes, so a 16-bit access that
  // starts out of step swaps its halves unless register 0x0c clears it first.
  bool flipflop;  // false: the next byte is the low one
  uint8_t status;  // bits 0-3 terminal count, 4-7 requests
};

controller ctl[2];

constexpr uint8_t kPagePort[8] = {0x87, 0x83, 0x81, 0x82, 0x8f, 0x8b, 0x89, 0x8a};

void reset() {
  for (auto &c : ctl) {
    c = {};
    // Clearing the structure leaves masked false, so the mask has to be set afterwards; otherwise
    // an unprogrammed channel could move data.
    for (auto &ch : c.ch) ch.masked = true;
  }
}

// Register index of a port of controller n: 0-7 channel registers, 8 and up
// the control registers in the order of the first controller.
int reg_of(int n, uint16_t port) { return n == 0 ? port : (port - 0xc0) / 2; }

uint8_t take_byte(controller &c, uint16_t v) {
  uint8_t b = c.flipflop ? static_cast<uint8_t>(v >> 8) : static_cast<uint8_t>(v);
  c.flipflop = !c.flipflop;
  return b;
}
void put_byte(controller &c, uint16_t &dst, uint8_t v) {
  dst = c.flipflop ? static_cast<uint16_t>((dst & 0x00ff) | (v << 8)) : static_cast<uint16_t>((dst & 0xff00) | v);
  c.flipflop = !c.flipflop;
}

uint8_t ctl_in(int n, uint16_t port) {
  controller &c = ctl[n];
  int r = reg_of(n, port);
  if (r < 8) {
    dma_chan &ch = c.ch[r / 2];
    return take_byte(c, (r & 1) ? ch.cur_count : ch.cur_addr);
  }
  if (r == 8) {  // status: reading clears the terminal-count bits
    uint8_t s = c.status;
    c.status &= 0xf0;
    return s;
  }
  return 0xff;
}

void ctl_out(int n, uint16_t port, uint8_t v) {
  controller &c = ctl[n];
  int r = reg_of(n, port);
  if (r < 8) {
    dma_chan &ch = c.ch[r / 2];
    if (r & 1) {
      put_byte(c, ch.base_count, v);
      // The current value follows after each half, so a new count or address takes effect without
      // waiting for the second byte.
      ch.cur_count = ch.base_count;
    } else {
      put_byte(c, ch.base_addr, v);
      ch.cur_addr = ch.base_addr;
    }
    return;
  }
  switch (r) {
    // Bits 0-1 pick the channel and bit 2 the new mask: 0x06 masks channel 2, 0x02 unmasks it.
    case 0x0a: c.ch[v & 3].masked = (v & 4) != 0; break;
    case 0x0b: c.ch[v & 3].mode = v; break;
    case 0x0c: c.flipflop = false; break;
    case 0x0d: reset(); break;  // master clear (both, as a simplification of one)
    case 0x0f:
      for (int i = 0; i < 4; i++) c.ch[i].masked = (v >> i) & 1;
      break;
    default: break;
  }
}

uint32_t dma1_in(uint16_t port, int) { return ctl_in(0, port); }
void dma1_out(uint16_t port, int, uint32_t v) { ctl_out(0, port, static_cast<uint8_t>(v)); }
uint32_t dma2_in(uint16_t port, int) { return ctl_in(1, port); }
void dma2_out(uint16_t port, int, uint32_t v) { ctl_out(1, port, static_cast<uint8_t>(v)); }

dma_chan *chan_of_page_port(uint16_t port) {
  // The table index is the channel number across both controllers: port 0x8b is entry 5, so
  // controller 1, channel 1.
  for (int i = 0; i < 8; i++)
    if (kPagePort[i] == port) return &ctl[i / 4].ch[i % 4];
  return nullptr;
}
uint32_t page_in(uint16_t port, int) {
  dma_chan *ch = chan_of_page_port(port);
  return ch != nullptr ? ch->page : 0xff;
}
void page_out(uint16_t port, int, uint32_t v) {
  if (dma_chan *ch = chan_of_page_port(port)) ch->page = static_cast<uint8_t>(v);
}

const board_port_model dma1_model = {0x00, 0x0f, dma1_in, dma1_out};
// Registers of the second controller are two ports apart, so port 0xd4 becomes (0xd4 - 0xc0) / 2 =
// 0x0a, the single-mask register.
const board_port_model dma2_model = {0xc0, 0xdf, dma2_in, dma2_out};
const board_port_model page_model = {0x81, 0x8f, page_in, page_out};

struct registrar {
  registrar() {
    board_port_register(&dma1_model);
    board_port_register(&dma2_model);
    board_port_register(&page_model);
    board_power_on_register(reset);
  }
} registered;

}  // namespace

board_dma_channel board_dma_peek(int chan) {
  const dma_chan &ch = ctl[chan / 4].ch[chan % 4];
  return {ch.base_addr, ch.base_count, ch.cur_count, ch.page, ch.mode, ch.masked};
}

size_t board_dma_device_transfer(int chan, uint8_t *data, size_t len) {
  controller &c = ctl[chan / 4];
  dma_chan &ch = c.ch[chan % 4];
  bool words = chan >= 4;
  bool into_memory = (ch.mode & 0x0c) == 0x04;
  size_t unit = words ? 2 : 1;
  size_t moved = 0;
  // A word channel moves only whole pairs: with len 5 it stops after 4 bytes.
  while (!ch.masked && moved + unit <= len) {
    // 16-bit channels address words: page bit 0 is not used.
    uint64_t pa = words ? (static_cast<uint64_t>(ch.page & 0xfe) << 16) | (static_cast<uint64_t>(ch.cur_addr) << 1)
                        : (static_cast<uint64_t>(ch.page) << 16) | ch.cur_addr;
    auto *mem = static_cast<uint8_t *>(board_phys(pa, unit));
    if (into_memory)
      memcpy(mem, data + moved, unit);
    else
      memcpy(data + moved, mem, unit);
    moved += unit;
    // The 16-bit address wraps without carrying into the page, so a transfer passing 0xffff
    // continues at the start of the same page.
    ch.cur_addr = static_cast<uint16_t>((ch.mode & 0x20) ? ch.cur_addr - 1 : ch.cur_addr + 1);
    // The test sees the count before the decrement, so a programmed count of 3 moves four units
    // and a count of 0 moves one.
    if (ch.cur_count-- == 0) {  // terminal count
      c.status |= static_cast<uint8_t>(1u << (chan % 4));
      if (ch.mode & 0x10) {
        ch.cur_addr = ch.base_addr;
        ch.cur_count = ch.base_count;
      } else {
        ch.masked = true;
      }
    }
  }
  return moved;
}
