// The byte-level master of the board's PCF8584 I2C controller. The kernel
// reaches the controller only through the hooks of the board's I2C module:
// two registers (S0 data, S1 control and status), a reset, a bus-group
// multiplexer and the pause between status polls. Every wait polls S1 a
// bounded number of times; failures are logged with the transfer's
// direction and counted.

#include "dev/iicbus/iicbus.h"

#include "machine/clock.h"
#include "sys/errno.h"
#include "sys/syslog.h"
#include "sys/systm.h"

extern "C" {
void (*iic_hw_init_vect)(void);
uint8_t (*iic_hw_read_vect)(int reg);
void (*iic_hw_write_vect)(int reg, uint8_t value);
void (*iic_hw_group_select_vect)(int group);
uint32_t iic_hw_delay_usec;
uint8_t current_group;
uint32_t iic_busy_timeouts, iic_busy_loops, iic_bytes_read, iic_bytes_written, iic_target_ack_timeouts,
    iic_target_timeouts, iic_xmit_failures;
uint32_t iic_busy;
}

namespace {

constexpr int S0 = 0, S1 = 1;
constexpr uint8_t kStart = 0xC5, kStop = 0xC3, kNoAck = 0x40, kClear = 0x45;
constexpr uint8_t kBusFree = 0x01, kLastNack = 0x08, kPending = 0x80;
constexpr int kPolls = 20;
constexpr char kWr[] = "PCF8584(WR):", kRd[] = "PCF8584(RD):";

uint8_t s1() { return iic_hw_read_vect(S1); }

// Polls S1 until (S1 & mask) is nonzero (want 1) or zero (want 0).
int pcf8584_wait(uint8_t mask, int want) {
  if (iic_hw_read_vect == nullptr) return 0;
  for (int n = 1; n <= kPolls; n++) {
    bool set = (s1() & mask) != 0;
    if (static_cast<uint32_t>(n) > iic_busy_loops) iic_busy_loops = static_cast<uint32_t>(n);
    if (set == (want != 0)) return 0;
    if (iic_hw_delay_usec != 0) DELAY(static_cast<int>(iic_hw_delay_usec));
  }
  return EBUSY;
}

void pcf8584_clr_busy() {
  if (iic_hw_init_vect != nullptr) iic_hw_init_vect();
  DELAY(2);
  if (iic_hw_write_vect == nullptr) return;
  iic_hw_write_vect(S1, kClear);
  DELAY(120);
  if (iic_hw_init_vect != nullptr) iic_hw_init_vect();
  DELAY(2);
}

void detail(const char *prefix, int group, int device) {
  kern_log(LOG_ERR, "%s (i2c_s1=0x%02x, group=%#x, device=%#x)\n", prefix, s1(), group, device);
}

int bus_free_at_start(const char *prefix, int group, int device) {
  for (int tries = 0;; tries++) {
    if (pcf8584_wait(kBusFree, 1) == 0) return 0;
    if (tries == 3) break;
    kern_log(LOG_WARNING, "%s busy at start, attempting to clear\n", prefix);
    detail(prefix, group, device);
    pcf8584_clr_busy();
  }
  iic_busy_timeouts++;
  kern_log(LOG_ERR, "%s busy timeout at start\n", prefix);
  detail(prefix, group, device);
  return EBUSY;
}

void stop_and_wait_free(const char *prefix, int group, int device) {
  iic_hw_write_vect(S1, kStop);
  if (pcf8584_wait(kBusFree, 1) != 0) {
    kern_log(LOG_ERR, "%s busy timeout at end\n", prefix);
    detail(prefix, group, device);
    iic_busy_timeouts++;
  }
}

}  // namespace

extern "C" int iicbus_write(int group, int device, int length, uint8_t *data) {
  if (iic_hw_read_vect == nullptr || iic_hw_write_vect == nullptr) return ENOENT;
  if (iic_hw_group_select_vect != nullptr) {
    iic_hw_group_select_vect(group);
    current_group = static_cast<uint8_t>(group);
    DELAY(100);
  }
  if (int e = bus_free_at_start(kWr, group, device); e != 0) return e;
  iic_hw_write_vect(S0, static_cast<uint8_t>(device << 1));
  iic_hw_write_vect(S1, kStart);
  for (int sent = 0;; sent++) {
    if (pcf8584_wait(kPending, 0) != 0) {
      kern_log(LOG_ERR, "%s transmit failure on byte %d\n", kWr, sent);
      detail(kWr, group, device);
      iic_hw_write_vect(S1, kStop);
      iic_xmit_failures++;
      return EIO;
    }
    if (pcf8584_wait(kLastNack, 0) != 0) {
      kern_log(LOG_ERR, "%s target ack failure on byte %d\n", kWr, sent);
      detail(kWr, group, device);
      iic_hw_write_vect(S1, kStop);
      iic_target_ack_timeouts++;
      return EIO;
    }
    if (sent == length) break;
    iic_hw_write_vect(S0, data[sent]);
  }
  stop_and_wait_free(kWr, group, device);
  iic_bytes_written++;
  return 0;
}

extern "C" int iicbus_read(int group, int device, int length, uint8_t *buf) {
  if (length == 0) return 0;
  if (iic_hw_read_vect == nullptr || iic_hw_write_vect == nullptr) return ENOENT;
  if (iic_hw_group_select_vect != nullptr) iic_hw_group_select_vect(group);
  if (int e = bus_free_at_start(kRd, group, device); e != 0) return e;
  iic_hw_write_vect(S0, static_cast<uint8_t>(device << 1 | 1));
  iic_hw_write_vect(S1, kStart);
  int stored = 0;
  // The first S0 read after the address only starts the first byte.
  bool dummy = true;
  for (;;) {
    if (pcf8584_wait(kPending, 0) != 0) {
      kern_log(LOG_ERR, "%s target timeout\n", kRd);
      detail(kRd, group, device);
      iic_target_timeouts++;
      return EIO;
    }
    if (pcf8584_wait(kLastNack, 0) != 0) {
      kern_log(LOG_ERR, "%s target ack timeout\n", kRd);
      detail(kRd, group, device);
      iic_hw_write_vect(S1, kStop);
      (void)iic_hw_read_vect(S0);
      iic_target_ack_timeouts++;
      return EIO;
    }
    if (length == 1 || (!dummy && length - stored <= 2)) break;
    uint8_t v = iic_hw_read_vect(S0);
    if (dummy)
      dummy = false;
    else
      buf[stored++] = v, iic_bytes_read++;
  }
  iic_hw_write_vect(S1, kNoAck);
  uint8_t v = iic_hw_read_vect(S0);
  if (!dummy) buf[stored++] = v, iic_bytes_read++;
  if (pcf8584_wait(kPending, 0) != 0) {
    kern_log(LOG_ERR, "%s ack failure on 2nd last byte\n", kRd);
    detail(kRd, group, device);
    iic_target_ack_timeouts++;
    return EIO;
  }
  iic_hw_write_vect(S1, kStop);
  buf[stored++] = iic_hw_read_vect(S0);
  iic_bytes_read++;
  if (pcf8584_wait(kBusFree, 1) != 0) {
    kern_log(LOG_ERR, "%s busy timeout at end\n", kRd);
    detail(kRd, group, device);
    iic_busy_timeouts++;
  }
  return 0;
}

extern "C" int iic_sys_request_bus(void) {
  if (iic_busy) return EAGAIN;
  iic_busy = 1;
  return 0;
}

extern "C" int iic_sys_release_bus(void) {
  if (!iic_busy) return EACCES;
  iic_busy = 0;
  wakeup_one(&iic_busy);
  return 0;
}

extern "C" int iic_sys_read(int group, int address, int offset, int length, uint8_t *buf) {
  if (int e = iic_sys_request_bus(); e != 0) return e;
  uint8_t off = static_cast<uint8_t>(offset);
  int e = iicbus_write(group, address, 1, &off);
  if (e == 0) e = iicbus_read(group, address, length < IIC_BUFSIZE ? length : IIC_BUFSIZE, buf);
  (void)iic_sys_release_bus();
  return e;
}

extern "C" int iic_sys_write(int group, int address, int offset, int length, uint8_t *buf) {
  if (int e = iic_sys_request_bus(); e != 0) return e;
  buf[0] = static_cast<uint8_t>(offset);
  int n = length + 1 < IIC_BUFSIZE ? length + 1 : IIC_BUFSIZE;
  int e = iicbus_write(group, address, n, buf);
  (void)iic_sys_release_bus();
  return e;
}

extern "C" void iic_ctlr_init(void) {
  if (iic_hw_init_vect != nullptr) iic_hw_init_vect();
}

extern "C" void iic_get_stats(uint32_t *out) {
  const uint32_t v[7] = {iic_busy_timeouts, iic_busy_loops, iic_bytes_read, iic_bytes_written,
                         iic_target_ack_timeouts, iic_target_timeouts, iic_xmit_failures};
  for (int i = 0; i < 7; i++) out[i] = v[i];
}

extern "C" void iicbus_reset(void) {
  iic_hw_init_vect = nullptr;
  iic_hw_read_vect = nullptr;
  iic_hw_write_vect = nullptr;
  iic_hw_group_select_vect = nullptr;
  iic_hw_delay_usec = 0;
  current_group = 0;
  iic_busy_timeouts = iic_busy_loops = iic_bytes_read = iic_bytes_written = iic_target_ack_timeouts =
      iic_target_timeouts = iic_xmit_failures = 0;
  iic_busy = 0;
}
