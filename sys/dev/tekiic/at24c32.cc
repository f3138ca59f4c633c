// The ID EEPROMs' I2C master, driven bit by bit: the CPU sets the data and
// clock lines through board ports and samples the data line for
// acknowledges and read bits. Two board variants carry the lines: the
// teknor boards' logic port 0x193, and the Force boards' register behind an
// index/data pair. On boards whose lines are shared with the SMBus host,
// the lines are released and the host switched back on whenever the master
// waits.

#include "dev/tekiic/at24c32.h"

#include "dev/piixsmb/piix_smb.h"
#include "machine/clock.h"
#include "machine/cpufunc.h"
#include "platform/qrv_re.h"
#include "sys/errno.h"
#include "sys/syslog.h"
#include "sys/systm.h"

extern "C" {
const struct at24c32_regs at24c32_regs_teknor = {0, 0x193, 0, 0, 0, 1};
const struct at24c32_regs at24c32_regs_force3 = {0x0C50, 0x0C51, 0x12, 3, 1, 2};
const struct at24c32_regs at24c32_regs_force4 = {0x0100, 0x0101, 0x0B, 2, 0, 1};
uint32_t tekiic_trace;
}

namespace {

// What at24c32_init took from the board descriptor.
struct at24c32_regs lines;
const struct at24c32_io_primitives *io;
int data_shadow = 1;

constexpr int kWritePri = 75, kWriteTicks = 5;
constexpr int kPageMax = 4;
// PC Card slot LEDs, behind the Force boards' pair.
constexpr uint16_t kLedIndex = 0x100, kLedData = 0x101;
constexpr uint8_t kLedReg = 0x03, kLedSetupReg = 0x0D, kLedSetup = 0xB6;

void trace(int pri, const char *fmt, int a = 0, int b = 0, int c = 0, long d = 0) {
  if (tekiic_trace) kern_log(pri, fmt, a, b, c, d);
}

// --- The line primitives ---------------------------------------------------------------

uint8_t port_read(const at24c32_regs &r) {
  if (r.index_port != 0) outb(r.index_port, r.reg);
  return inb(r.data_port);
}
void port_update(const at24c32_regs &r, uint8_t set, uint8_t clear) {
  uint8_t v = port_read(r);
  outb(r.data_port, static_cast<uint8_t>((v & ~clear) | set));
}
uint8_t bit(int n) { return static_cast<uint8_t>(1u << n); }

void put_data_on(const at24c32_regs &r, int v) {
  data_shadow = v != 0;
  port_update(r, data_shadow ? bit(r.data_out) : 0, data_shadow ? 0 : bit(r.data_out));
  DELAY(1);
}
void put_clock_on(const at24c32_regs &r, int v) {
  uint8_t set = static_cast<uint8_t>((v ? bit(r.clock) : 0) | (data_shadow ? bit(r.data_out) : 0));
  uint8_t clear = static_cast<uint8_t>((v ? 0 : bit(r.clock)) | (data_shadow ? 0 : bit(r.data_out)));
  port_update(r, set, clear);
  DELAY(1);
}
int get_data_on(const at24c32_regs &r) { return (port_read(r) >> r.data_in) & 1; }

void teknor_put_data(int v) { put_data_on(at24c32_regs_teknor, v); }
void teknor_put_clock(int v) { put_clock_on(at24c32_regs_teknor, v); }
int teknor_get_data() { return get_data_on(at24c32_regs_teknor); }
void force_put_data(int v) { put_data_on(lines, v); }
void force_put_clock(int v) { put_clock_on(lines, v); }
int force_get_data() { return get_data_on(lines); }

void data(int v) { io->put_data(v); }
void clock(int v) { io->put_clock(v); }
int sample() { return io->get_data(); }

// The host shares the lines: release them and let the host run while the
// master waits.
void shared_lines_release() {
  if (!re_has(RE_F_SMB_SWITCH)) return;
  at24c32_tristate();
  cfg_smb_interface(1);
}
void shared_lines_take() {
  if (re_has(RE_F_SMB_SWITCH)) cfg_smb_interface(0);
}

// The first chunk of a transfer at addr: at most four bytes, ending on a
// four-byte boundary so that no chunk crosses the chip's write page.
int chunk(int addr, long left) {
  int room = kPageMax - (addr & (kPageMax - 1));
  return left < room ? static_cast<int>(left) : room;
}

}  // namespace

extern "C" {

const struct at24c32_io_primitives teknor_io_primitives = {teknor_put_data, teknor_put_clock, teknor_get_data};
const struct at24c32_io_primitives force_io_primitives = {force_put_data, force_put_clock, force_get_data};

void at24c32_init(void) {
  if (this_re->at24c32_regs != nullptr) lines = *static_cast<const struct at24c32_regs *>(this_re->at24c32_regs);
  io = static_cast<const struct at24c32_io_primitives *>(this_re->i2c_ops);
  data_shadow = 1;
  if (re_has(RE_F_PCCARD_LEDS)) {
    outb(kLedIndex, kLedSetupReg);
    outb(kLedData, kLedSetup);
    force4_pcmcia_slot_led_set(0, 0);
    force4_pcmcia_slot_led_set(1, 0);
  }
}

void at24c32_send_start(void) {
  trace(LOG_DEBUG, "tekiic: In at24c32_send_start\n");
  data(1), clock(1), data(0), clock(0);
}

void at24c32_send_stop(void) {
  trace(LOG_DEBUG, "tekiic: In at24c32_send_stop\n");
  data(0), clock(1), data(1), clock(0);
}

int at24c32_put_byte(uint8_t b) {
  trace(LOG_DEBUG, "tekiic: In at24c32_put_byte data=0x%x\n", b);
  for (int i = 7; i >= 0; i--) data((b >> i) & 1), clock(1), clock(0);
  data(1), clock(1);
  int ack = sample();
  clock(0);
  trace(LOG_DEBUG, "tekiic: at24c32_put_byte returned ack=%d\n", ack);
  return ack;
}

uint8_t at24c32_get_byte(int ack) {
  trace(LOG_DEBUG, "tekiic: In at23c32_get_byte with_ack=%d\n", ack);
  uint8_t v = 0;
  for (int i = 0; i < 8; i++) {
    data(1), clock(1);
    v = static_cast<uint8_t>(v << 1 | sample());
    clock(0);
  }
  data(ack ? 0 : 1), clock(1), clock(0);
  if (ack) data(1);
  trace(LOG_DEBUG, "tekiic: at24c32_get_byte returned data=0x%x\n", v);
  return v;
}

int at24c32_send_start_control(int dev, int read) {
  at24c32_send_start();
  return at24c32_put_byte(static_cast<uint8_t>(0xA0 | (dev & 7) << 1 | (read ? 1 : 0)));
}

// Device 0 takes a two-byte address, high byte first; the others one.
int at24c32_send_start_control_addr(int dev, int read, int addr) {
  int nack = at24c32_send_start_control(dev, read);
  if (dev == 0) nack |= at24c32_put_byte(static_cast<uint8_t>(addr >> 8));
  nack |= at24c32_put_byte(static_cast<uint8_t>(addr));
  return nack;
}

int at24c32_page_write(int dev, int addr, const uint8_t *d, int n) {
  trace(LOG_INFO, "tekiic: In at24c32_page_write: addr=0x%x, count=%d\n", addr, n);
  if (n > kPageMax) return EINVAL;
  int nack = at24c32_send_start_control_addr(dev, 0, addr);
  for (int i = 0; i < n; i++) nack |= at24c32_put_byte(d[i]);
  at24c32_send_stop();
  return nack ? EIO : 0;
}

int at24c32_seqn_read(int dev, int addr, uint8_t *buf, int n) {
  trace(LOG_INFO, "tekiic: In at23c32_seqn_read: addr=0x%x, count=%d\n", addr, n);
  int nack = at24c32_send_start_control_addr(dev, 0, addr);
  nack |= at24c32_send_start_control(dev, 1);
  if (nack) {
    at24c32_send_stop();
    return EIO;
  }
  for (int i = 0; i < n; i++) buf[i] = at24c32_get_byte(i < n - 1);
  at24c32_send_stop();
  return 0;
}

int at24c32_write(int dev, int addr, int flags, long n, const uint8_t *d) {
  trace(LOG_INFO, "tekiic: In at24c32_write dev=%d offset=%d flag=%d nbytes=%ld\n", dev, addr, flags, n);
  if (io == nullptr) return ENXIO;
  while (n > 0) {
    int len = chunk(addr, n);
    if (int e = at24c32_page_write(dev, addr, d, len); e != 0) return e;
    // The chip's write cycle.
    shared_lines_release();
    (void)tsleep(&tekiic_trace, kWritePri, "at24c32_write", kWriteTicks);
    shared_lines_take();
    addr += len, d += len, n -= len;
  }
  return 0;
}

int at24c32_read(int dev, int addr, int flags, long n, uint8_t *buf) {
  trace(LOG_INFO, "tekiic: In at24c32_read dev=%d offset=%d flag=%d nbytes=%ld \n", dev, addr, flags, n);
  if (io == nullptr) return ENXIO;
  while (n > 0) {
    int len = n > kPageMax ? kPageMax : static_cast<int>(n);
    if (int e = at24c32_seqn_read(dev, addr, buf, len); e != 0) return e;
    addr += len, buf += len, n -= len;
  }
  return 0;
}

// Clocks a target that still holds the data line through the rest of its
// byte.
void at24c32_reset(void) {
  trace(LOG_INFO, "tekiic: In at24c32_reset\n");
  if (io == nullptr) return;
  clock(0);
  for (int i = 0; i < 9; i++) {
    clock(1);
    int free = sample();
    clock(0);
    if (free) return;
  }
  data(1);
}

void at24c32_tristate(void) {
  if (io == nullptr) return;
  data(1), clock(1);
}

uint8_t force4_pcmcia_slot_led_get(void) {
  outb(kLedIndex, kLedReg);
  return inb(kLedData);
}

void force4_pcmcia_slot_led_set(int slot, int state) {
  if (!re_has(RE_F_PCCARD_LEDS) || slot < 0 || slot > 2) return;
  int shift = 4 * slot;
  uint8_t v = force4_pcmcia_slot_led_get();
  v = static_cast<uint8_t>((v & ~(3 << shift)) | (state & 3) << shift | 4 << shift);
  outb(kLedIndex, kLedReg);
  outb(kLedData, v);
}

void at24c32_forget(void) {
  lines = {};
  io = nullptr;
  data_shadow = 1;
  tekiic_trace = 0;
}

}  // extern "C"
