// The 1-Wire identification chips on a GPIO line. The line is open-drain:
// the kernel drives it low by making it an output at level 0 and lets it go
// by making it an input, and every slot is timed by busy-waiting, so that
// no lock or masked interrupt stretches a slot. The DS2432 routines wait on
// the uptime clock, the DS2502 routines with DELAY, as each chip's
// sequences were tuned. The DS2502's contents are read once and kept.

#include "dev/onewire/onewire.h"

#include "dev/onewire/ds2432_seq.h"
#include "machine/clock.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/time.h"

namespace {

constexpr uint8_t kReadRom = 0x33, kSkipRom = 0xCC, kReadMem = 0xF0;
constexpr int kDriven = 0, kReleased = 1;

// The line of one family of routines and the direction it was left in.
struct ow_line {
  struct gpio_pin pin;
  int dir;
};
ow_line ds2432_line, ds2502_line;

uint8_t gpio_rom[DS2502_ROM_LEN], gpio_mem[DS2502_MEM_LEN];
bool gpio_cache_valid;
uint16_t crc_table[256];

void line_init(ow_line &l, const struct gpio_pin *pin) {
  l.pin = *pin;
  l.dir = kDriven;
  (void)gpio_select_io(&l.pin, 0);
}
void line_config(ow_line &l, int dir) {
  if (dir == l.dir) return;
  (void)gpio_select_io(&l.pin, dir);
  l.dir = dir;
}
// 1 releases the line; 0 drives it low.
void line_set(ow_line &l, int v) {
  if (v) {
    line_config(l, kReleased);
    return;
  }
  line_config(l, kDriven);
  (void)gpio_set_level(&l.pin, 0);
}
int line_get(ow_line &l) {
  line_config(l, kReleased);
  int v = 0;
  (void)gpio_get_level(&l.pin, &v);
  return v != 0;
}

// --- DS2432 slots (uptime clock) -------------------------------------------------------

void set_bit32(int v) { line_set(ds2432_line, v); }
int get_bit32() { return line_get(ds2432_line); }

void write_bit32(int b) {
  set_bit32(0);
  micro_delay(b ? 1 : 60);
  set_bit32(1);
  micro_delay(b ? 64 : 10);
}
int read_bit32() {
  set_bit32(0);
  micro_delay(1);
  set_bit32(1);
  micro_delay(14);
  int v = get_bit32();
  set_bit32(1);
  micro_delay(55);
  return v;
}

void write_address32(int offset) {
  ds2432_write_byte(static_cast<uint8_t>(offset));
  ds2432_write_byte(static_cast<uint8_t>(offset >> 8));
}

// The DS2432's line as a transport of its sequences.
int gpio_reset32(const void *) { return ds2432_ow_reset(); }
int gpio_write32(const void *, uint8_t b) {
  ds2432_write_byte(b);
  return 0;
}
int gpio_read32(const void *, uint8_t *b) {
  *b = ds2432_read_byte();
  return 0;
}
constexpr ow_ops kGpioOps = {gpio_reset32, gpio_write32, gpio_read32, nullptr};

// --- DS2502 slots (DELAY) ----------------------------------------------------------------

void set_bit02(int v) { line_set(ds2502_line, v); }
int get_bit02() { return line_get(ds2502_line); }

// Samples every 10 us until the line reads value or n us have passed.
void wait_ow_val(int value, int n) {
  while (n > 0) {
    if (get_bit02() == value) return;
    int step = n > 10 ? 10 : n;
    DELAY(step);
    n -= step;
  }
}

void write_zero02() {
  set_bit02(0);
  DELAY(85);
  set_bit02(1);
}
void write_one02() {
  set_bit02(0);
  DELAY(1);
  set_bit02(1);
  DELAY(85);
}
void write_byte02(uint8_t v) {
  for (int i = 0; i < 8; i++) {
    if ((v >> i) & 1)
      write_one02();
    else
      write_zero02();
    DELAY(5);
  }
  DELAY(85);
}
uint8_t read_byte02() {
  uint8_t v = 0;
  for (int i = 0; i < 8; i++) {
    set_bit02(0);
    DELAY(1);
    set_bit02(1);
    DELAY(4);
    v = static_cast<uint8_t>(v | get_bit02() << i);
    DELAY(85);
  }
  return v;
}

void read_contents02(uint8_t *rom, uint8_t *mem) {
  set_bit02(0);
  DELAY(480);
  set_bit02(1);
  wait_ow_val(1, 5);
  wait_ow_val(0, 60);  // the presence pulse, not required
  DELAY(240);
  write_byte02(kReadRom);
  for (int i = 0; i < DS2502_ROM_LEN; i++) rom[i] = read_byte02();
  write_byte02(kReadMem);
  write_byte02(0x00);
  write_byte02(0x00);
  (void)read_byte02();  // the chip's CRC of the command
  for (int i = 0; i < DS2502_MEM_LEN; i++) mem[i] = read_byte02();
  (void)read_byte02();
}

}  // namespace

extern "C" {

uint8_t ds2432_calc_crc8(const uint8_t *data, int len) {
  uint8_t crc = 0;
  for (int i = 0; i < len; i++) {
    crc ^= data[i];
    for (int b = 0; b < 8; b++) crc = static_cast<uint8_t>(crc & 1 ? (crc >> 1) ^ 0x8C : crc >> 1);
  }
  return crc;
}

uint16_t ds2432_calc_crc16(const uint8_t *data, int len) {
  uint16_t crc = 0;
  for (int i = 0; i < len; i++) {
    crc ^= data[i];
    for (int b = 0; b < 8; b++) crc = static_cast<uint16_t>(crc & 1 ? (crc >> 1) ^ 0xA001 : crc >> 1);
  }
  return crc;
}

void micro_delay(int usec) {
  struct timespec start, now;
  nanouptime(&start);
  int64_t want = static_cast<int64_t>(usec) * 1000;
  do {
    nanouptime(&now);
  } while ((now.tv_sec - start.tv_sec) * 1000000000LL + (now.tv_nsec - start.tv_nsec) < want);
}

void ds2432_init_gpio_pin(const struct gpio_pin *pin) { line_init(ds2432_line, pin); }

int ds2432_ow_reset(void) {
  set_bit32(0);
  micro_delay(480);
  set_bit32(1);
  micro_delay(70);
  int v = get_bit32();
  set_bit32(1);
  micro_delay(410);
  return v == 0 ? 0 : -1;
}

void ds2432_write_byte(uint8_t v) {
  for (int i = 0; i < 8; i++) write_bit32((v >> i) & 1);
}

uint8_t ds2432_read_byte(void) {
  uint8_t v = 0;
  for (int i = 0; i < 8; i++) v = static_cast<uint8_t>(v | read_bit32() << i);
  return v;
}

int ds2432_write_scratchpad(int offset, const uint8_t *data) {
  if (offset > 0x90) {
    kern_log(LOG_ERR, "%s: Offset(0x%x) is outside range\n", "ds2432_write_scratchpad", offset);
    return -1;
  }
  return ds2432_seq_write_scratchpad(kGpioOps, offset, data, "ds2432_write_scratchpad", true);
}

int ds2432_read_scratchpad(uint8_t *data, int *address) {
  return ds2432_seq_read_scratchpad(kGpioOps, data, address, "ds2432_read_scratchpad");
}

int gpio_ds2432_read_serial(const struct gpio_pin *pin, struct ds2432_serial_req *req) {
  ds2432_init_gpio_pin(pin);
  return ds2432_seq_read_rom(kGpioOps, req->rom, "gpio_ds2432_read_serial", "Device DS2432 is not present \n");
}

int gpio_ds2432_read_mem(const struct gpio_pin *pin, int page, uint8_t *buf) {
  if (page < 0 || page > 3) return EINVAL;
  ds2432_init_gpio_pin(pin);
  set_bit32(1);
  if (ds2432_ow_reset() != 0) {
    kern_log(LOG_ERR, "%s: DS2432 isn't present\n", "gpio_ds2432_read_page_mem");
    return ENXIO;
  }
  ds2432_write_byte(kSkipRom);
  ds2432_write_byte(kReadMem);
  // Page n starts at byte 32 * n.
  write_address32(32 * page);
  for (int i = 0; i < 32; i++) buf[i] = ds2432_read_byte();
  return 0;
}

void init_crc_table(uint16_t poly, int bits) {
  for (int i = 0; i < 256; i++) {
    uint32_t v = static_cast<uint32_t>(i) << (bits - 8);
    for (int b = 0; b < 8; b++) {
      bool carry = v & (1u << (bits - 1));
      v <<= 1;
      if (carry) v ^= poly;
    }
    crc_table[i] = static_cast<uint16_t>(v);
  }
}

// The check value of a 32-byte page over bytes 29 down to 0.
uint16_t ds2502_gen_crc(const uint8_t *page) {
  uint16_t crc = 0;
  for (int i = 29; i >= 0; i--) crc = static_cast<uint16_t>(((crc << 8) | page[i]) ^ crc_table[(crc >> 8) & 0xFF]);
  return crc;
}

int ds2502_ow_crc(const uint8_t *rom) { return ds2432_calc_crc8(rom, 7) == rom[7]; }

int ds2502_get_rom_contents(const struct gpio_pin *pin, uint8_t *rom, uint8_t *mem) {
  for (int attempt = 0; attempt < 2; attempt++) {
    line_init(ds2502_line, pin);
    read_contents02(rom, mem);
    init_crc_table(0x8005, 16);
    bool good = ds2502_ow_crc(rom) != 0;
    for (int p = 0; p < 4 && good; p++) {
      const uint8_t *page = mem + 32 * p;
      good = ds2502_gen_crc(page) == static_cast<uint16_t>(page[30] | page[31] << 8);
    }
    if (good) return 0;
  }
  return -1;
}

int gpio_ds2502_get_contents(const struct gpio_pin *pin, uint8_t *rom, uint8_t *mem) {
  if (!gpio_cache_valid) {
    if (ds2502_get_rom_contents(pin, gpio_rom, gpio_mem) != 0) {
      kern_log(LOG_ERR, "Unable to read ds2502 error - %d\n", 1);
      return 1;
    }
    gpio_cache_valid = true;
  }
  if (rom != nullptr) memcpy(rom, gpio_rom, DS2502_ROM_LEN);
  if (mem != nullptr) memcpy(mem, gpio_mem, DS2502_MEM_LEN);
  return 0;
}

int gpio_ds2502_read_save_contents(const struct gpio_pin *pin) {
  line_init(ds2502_line, pin);
  read_contents02(gpio_rom, gpio_mem);
  return 0;
}

void onewire_gpio_reset(void) {
  gpio_cache_valid = false;
  memset(gpio_rom, 0, sizeof gpio_rom);
  memset(gpio_mem, 0, sizeof gpio_mem);
}

}  // extern "C"
