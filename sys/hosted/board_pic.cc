// The 8259A pair (master at 0x20, slave at 0xa0 on master input 2) and the
// edge/level control register at 0x4d0/0x4d1.
//
// Each controller keeps its request, in-service and mask registers, the
// initialisation sequence and the priority order. Edge-triggered inputs
// latch a rising request; level-triggered ones (ELCR bit set) follow the
// line. Priority is fully nested: a request is taken only when no input of
// equal or higher priority is in service.

#include <cstdint>
#include <cstdlib>

#include "board.h"
#include "board_dev.h"

namespace {
struct i8259 {
  uint8_t irr = 0, isr = 0, imr = 0xff;
  uint8_t lines = 0;       // current level of each input
  uint8_t level = 0;       // ELCR: level-triggered inputs
  uint8_t vector_base = 0;
  uint8_t lowest = 7;      // lowest-priority input
  int init_step = 0;       // 0 ready, 2-4 expecting ICW2-ICW4
  bool need_icw4 = false;
  bool read_isr = false;
  bool initialised = false;

  int priority(int input) const { return (input - lowest - 1 + 8) & 7; }  // 0 = highest
  // The best requesting input that may interrupt now, or -1.
  int best(uint8_t extra_requests = 0) const {
    uint8_t req = static_cast<uint8_t>((irr | extra_requests) & ~imr);
    int best_in = -1;
    for (int i = 0; i < 8; i++)
      if ((req & (1u << i)) && (best_in < 0 || priority(i) < priority(best_in))) best_in = i;
    if (best_in < 0) return -1;
    for (int i = 0; i < 8; i++)
      if ((isr & (1u << i)) && priority(i) <= priority(best_in)) return -1;
    return best_in;
  }
  void set_line(int input, bool on) {
    uint8_t bit = static_cast<uint8_t>(1u << input);
    bool was = lines & bit;
    lines = on ? (lines | bit) : (lines & ~bit);
    if (level & bit) {
      irr = on ? (irr | bit) : (irr & ~bit);
    } else if (on && !was) {
      irr |= bit;
    }
  }
  void eoi_nonspecific() {
    int best_in = -1;
    for (int i = 0; i < 8; i++)
      if ((isr & (1u << i)) && (best_in < 0 || priority(i) < priority(best_in))) best_in = i;
    if (best_in >= 0) isr &= static_cast<uint8_t>(~(1u << best_in));
  }
  void write_cmd(uint8_t v) {
    if (v & 0x10) {  // ICW1
      init_step = 2;
      need_icw4 = v & 0x01;
      imr = 0;
      isr = 0;
      irr = static_cast<uint8_t>(irr & level & lines);
      lowest = 7;
      read_isr = false;
      return;
    }
    if (v & 0x08) {  // OCW3
      if ((v & 0x02) != 0) read_isr = (v & 0x01) != 0;
      return;
    }
    switch (v & 0xe0) {  // OCW2
      case 0x20: eoi_nonspecific(); break;
      case 0x60: isr &= static_cast<uint8_t>(~(1u << (v & 7))); break;
      case 0xc0: lowest = v & 7; break;
      case 0xe0: isr &= static_cast<uint8_t>(~(1u << (v & 7))); lowest = v & 7; break;
      default: break;
    }
  }
  void write_data(uint8_t v) {
    switch (init_step) {
      case 2: vector_base = v & 0xf8; init_step = 3; return;
      case 3: init_step = need_icw4 ? 4 : 0; initialised = !need_icw4; return;
      case 4: init_step = 0; initialised = true; return;
      default: imr = v; return;
    }
  }
  uint8_t read_cmd() const { return read_isr ? isr : irr; }
};

i8259 pic[2];
uint16_t elcr;
bool elcr_present;

void apply_elcr() {
  pic[0].level = static_cast<uint8_t>(elcr);
  pic[1].level = static_cast<uint8_t>(elcr >> 8);
}

// The slave's request on master input 2 follows the slave's INTR output.
void cascade() { pic[0].set_line(2, pic[1].best() >= 0); }
}  // namespace

void board_pic_reset() {
  pic[0] = i8259{};
  pic[1] = i8259{};
  const char *e = board_setting("elcr");
  elcr_present = e != nullptr;
  elcr = elcr_present ? static_cast<uint16_t>(board_setting_u64("elcr", 0)) : 0;
  apply_elcr();
}

bool board_pic_inb(uint16_t port, uint8_t *v) {
  switch (port) {
    case 0x20: *v = pic[0].read_cmd(); return true;
    case 0x21: *v = pic[0].imr; return true;
    case 0xa0: *v = pic[1].read_cmd(); return true;
    case 0xa1: *v = pic[1].imr; return true;
    case 0x4d0: *v = elcr_present ? static_cast<uint8_t>(elcr) : 0xff; return true;
    case 0x4d1: *v = elcr_present ? static_cast<uint8_t>(elcr >> 8) : 0xff; return true;
    default: return false;
  }
}

bool board_pic_outb(uint16_t port, uint8_t v) {
  switch (port) {
    case 0x20: pic[0].write_cmd(v); break;
    case 0x21: pic[0].write_data(v); break;
    case 0xa0: pic[1].write_cmd(v); break;
    case 0xa1: pic[1].write_data(v); break;
    case 0x4d0:
      if (elcr_present) elcr = static_cast<uint16_t>((elcr & 0xff00) | v);
      break;
    case 0x4d1:
      if (elcr_present) elcr = static_cast<uint16_t>((elcr & 0x00ff) | (v << 8));
      break;
    default: return false;
  }
  apply_elcr();
  cascade();
  return true;
}

void board_irq_set(int irq, bool asserted) {
  if (irq < 0 || irq > 15) abort();
  pic[irq >> 3].set_line(irq & 7, asserted);
  cascade();
}

bool board_pic_intr() {
  cascade();
  return pic[0].initialised && pic[0].best() >= 0;
}

int board_pic_acknowledge() {
  cascade();
  i8259 &m = pic[0];
  int in = m.best();
  if (in < 0) return m.vector_base + 7;  // the request went away: spurious
  m.isr |= static_cast<uint8_t>(1u << in);
  if (!(m.level & (1u << in))) m.irr &= static_cast<uint8_t>(~(1u << in));
  if (in != 2) return m.vector_base + in;
  i8259 &s = pic[1];
  int sin = s.best();
  if (sin < 0) return s.vector_base + 7;
  s.isr |= static_cast<uint8_t>(1u << sin);
  if (!(s.level & (1u << sin))) s.irr &= static_cast<uint8_t>(~(1u << sin));
  cascade();
  return s.vector_base + sin;
}

board_pic_state board_pic_peek(int unit) {
  const i8259 &p = pic[unit & 1];
  return {p.irr, p.isr, p.imr, p.vector_base, p.initialised};
}
