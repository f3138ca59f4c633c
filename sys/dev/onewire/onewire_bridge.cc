// The 1-Wire identification chips behind an I2C-to-1-Wire bridge of the
// DS2482 command set, on the PCF8584 I2C bus or on the SMBus. Every 1-Wire
// step is a bridge command (reset, write byte, read byte) followed by a
// poll of the bridge's status until it is no longer busy; a DS2502's
// contents are read once and kept, a DS2432's ROM on every request. The
// ioctl vectors hold their device's bus for the whole chip sequence.

#include "dev/onewire/onewire.h"

#include "dev/iicbus/iic.h"
#include "dev/iicbus/iicbus.h"
#include "dev/onewire/ds2432_seq.h"
#include "dev/smb/smb_dev.h"
#include "dev/smbus/smb_ctlr.h"
#include "machine/clock.h"
#include "platform/qrv_prodinfo.h"
#include "platform/qrv_syscaps.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/syslog.h"
#include "sys/systm.h"

extern "C" {
ds2502_error_t *ds2502_error_vect;
ds2432_read_t *iic_ds2432_read_vec, *smb_ds2432_read_vec;
ds2432_write_t *iic_ds2432_write_vec, *smb_ds2432_write_vec;
}

namespace {

constexpr uint8_t kSetPointer = 0xE1, kStatusReg = 0xF0, kDataReg = 0xE1, kOwReset = 0xB4, kOwRead = 0x96,
                  kOwWrite = 0xA5;
constexpr uint8_t kBusy = 0x01, kPresence = 0x02;
constexpr uint8_t kReadRom = 0x33, kReadMem = 0xF0;
constexpr int kBusyReads = 3;
constexpr int kDs2502Group = 1, kDs2502Bridge = 0x18;

// One bridge and how its steps are done and reported.
struct bridge {
  int addr, group;
  // cmd -1: the data byte alone.
  int (*write)(const bridge &b, int cmd, uint8_t data);
  int (*read)(const bridge &b, uint8_t *v);
  void (*busy_wait)(void);
  int still_busy;  // the poll's result when the bridge never came free
  void (*say)(const char *fmt, const char *fn);
  // The messages of this chip family, each with one %s for the function.
  const char *busy_msg, *busy_after_read_msg, *busy_after_reset_msg, *no_presence_msg;
  ds2432_read_t *xread;
  ds2432_write_t *xwrite;
};

// The bridge's status once the busy bit is clear: 0, still_busy, or a
// negative transport code.
int bridge_busy(const bridge &b, uint8_t *status) {
  if (int e = b.write(b, kSetPointer, kStatusReg); e != 0) return e;
  for (int i = 0; i < kBusyReads; i++) {
    uint8_t st = 0;
    if (int e = b.read(b, &st); e != 0) return e;
    if (!(st & kBusy)) {
      *status = st;
      return 0;
    }
    if (i < kBusyReads - 1) b.busy_wait();
  }
  return b.still_busy;
}

// Polls; a bridge that stays busy is reported with msg and gives -1.
int bridge_wait(const bridge &b, uint8_t *status, const char *msg, const char *fn) {
  int r = bridge_busy(b, status);
  if (r < 0 && r != b.still_busy) return r;
  if (r != 0) {
    b.say(msg, fn);
    return -1;
  }
  return 0;
}

int bridge_reset(const bridge &b, const char *fn) {
  if (int e = b.write(b, -1, kOwReset); e != 0) return e;
  uint8_t st = 0;
  if (int e = bridge_wait(b, &st, b.busy_after_reset_msg, fn); e != 0) return e;
  if (st & kPresence) return 0;
  b.say(b.no_presence_msg, fn);
  return -1;
}

int bridge_read_byte(const bridge &b, uint8_t *v, const char *fn) {
  uint8_t st;
  if (int e = bridge_wait(b, &st, b.busy_msg, fn); e != 0) return e;
  if (int e = b.write(b, -1, kOwRead); e != 0) return e;
  if (int e = bridge_wait(b, &st, b.busy_after_read_msg, fn); e != 0) return e;
  if (int e = b.write(b, kSetPointer, kDataReg); e != 0) return e;
  return b.read(b, v);
}

int bridge_write_byte(const bridge &b, uint8_t v, const char *fn) {
  uint8_t st;
  if (int e = bridge_wait(b, &st, b.busy_msg, fn); e != 0) return e;
  return b.write(b, kOwWrite, v);
}

// --- The DS2502 behind the PCF8584's bridge -----------------------------------------------

int ds2502_xwrite(const bridge &b, int cmd, uint8_t data) {
  uint8_t buf[2] = {static_cast<uint8_t>(cmd), data};
  int e = cmd < 0 ? iicbus_write(b.group, b.addr, 1, &buf[1]) : iicbus_write(b.group, b.addr, 2, buf);
  return -e;
}
int ds2502_xread(const bridge &b, uint8_t *v) { return -iicbus_read(b.group, b.addr, 1, v); }
void ds2502_sleep() { (void)tsleep(&iic_busy, 75, "iicreq", hz / 20); }
void ds2502_say(const char *fmt, const char *fn) {
  if (ds2502_error_vect != nullptr) ds2502_error_vect(fmt, fn);
}

const bridge kDs2502 = {kDs2502Bridge,
                        kDs2502Group,
                        ds2502_xwrite,
                        ds2502_xread,
                        ds2502_sleep,
                        1,
                        ds2502_say,
                        "DS2502: %s : device busy\n",
                        "DS2502: %s : device busy after read command\n",
                        "DS2502: %s : device busy after reset\n",
                        "DS2502: %s : presence pulse detection failed\n",
                        nullptr,
                        nullptr};

uint8_t iic_rom[DS2502_ROM_LEN], iic_mem[DS2502_MEM_LEN];
bool iic_cache_valid;

bool ds2502_product() {
  return qrv_product_type == 20 || qrv_product_type == 21 || qrv_product_type == 33 || qrv_product_type == 48;
}

// A bridge sequence's failure reaches an ioctl caller as EIO: its codes
// are -1 and negated bus codes, neither of them an errno, and a negative
// ioctl result would read as a restart.
int caller_error(int r) { return r < 0 ? EIO : r; }

struct proc *proc_of(struct thread *td) {
  if (td == nullptr) td = curthread;
  return td != nullptr ? td->td_proc : nullptr;
}

// --- The DS2432 behind either bridge -----------------------------------------------------

int ds2432_xwrite(const bridge &b, int cmd, uint8_t data) {
  return b.xwrite != nullptr ? b.xwrite(b.addr, b.group, cmd, &data, 1) : -ENXIO;
}
int ds2432_xread(const bridge &b, uint8_t *v) { return b.xread != nullptr ? b.xread(b.addr, b.group, -1, v) : -ENXIO; }
void ds2432_pause() { DELAY(50); }
void ds2432_say(const char *fmt, const char *fn) { kern_log(LOG_ERR, fmt, fn); }

bridge ds2432_bridge(int addr, int group, int transport) {
  return {addr,
          group,
          ds2432_xwrite,
          ds2432_xread,
          ds2432_pause,
          -1,
          ds2432_say,
          "%s : device busy\n",
          "%s : device busy after read command\n",
          "%s : device busy after reset\n",
          "%s : presence pulse detection failed\n",
          transport == 0 ? iic_ds2432_read_vec : smb_ds2432_read_vec,
          transport == 0 ? iic_ds2432_write_vec : smb_ds2432_write_vec};
}

// The bridge as a transport of the DS2432 sequences.
int seq_reset(const void *ctx) { return bridge_reset(*static_cast<const bridge *>(ctx), "iic_smb_ds2432_reset"); }
int seq_write(const void *ctx, uint8_t b) {
  return bridge_write_byte(*static_cast<const bridge *>(ctx), b, "iic_smb_ds2432_write_byte");
}
int seq_read(const void *ctx, uint8_t *b) {
  return bridge_read_byte(*static_cast<const bridge *>(ctx), b, "iic_smb_ds2432_read_byte");
}
ow_ops seq_ops(const bridge &b) { return {seq_reset, seq_write, seq_read, &b}; }

// Selects an SMBus group when the board has a selector and the group is
// one.
int smb_group(int group, const char *fn, bool with_group_msg) {
  if (smb_hw_group_select_vector == nullptr || group == SMB_NO_GROUP) return 0;
  int e = smb_hw_group_select_vector(group);
  if (e == 0) return 0;
  if (with_group_msg)
    kern_log(LOG_ERR, "%s: Unable to set group (%d), error: %d\n", fn, group, e);
  else
    kern_log(LOG_ERR, "%s: Unable to set group %d\n", fn, e);
  return -e;
}

// The ROM read of an access vector, on the request record's bridge.
int access_rom(caddr_t data, int transport) {
  auto *req = reinterpret_cast<struct ds2432_serial_req *>(data);
  return iic_smb_ds2432_read_rom(static_cast<int>(req->addr), static_cast<int>(req->group), transport, req->rom);
}

}  // namespace

extern "C" {

// --- DS2502 over the I2C bridge ------------------------------------------------------------

int ds2502_busy(uint8_t *status) { return bridge_busy(kDs2502, status); }
int ds2502_reset(void) { return bridge_reset(kDs2502, "ds2502_reset"); }
int ds2502_read_byte(uint8_t *data) { return bridge_read_byte(kDs2502, data, "ds2502_read_byte"); }
int ds2502_write_byte(uint8_t value) { return bridge_write_byte(kDs2502, value, "ds2502_write_byte"); }

int ds2502_read_contents(uint8_t *rom, uint8_t *mem) {
  constexpr const char *fn = "ds2502_read_contents";
  if (rom == nullptr || mem == nullptr) {
    ds2502_say("DS2502: %s : Invalid arguments\n", fn);
    return -1;
  }
  if (int e = ds2502_reset(); e != 0) return e;
  if (int e = ds2502_write_byte(kReadRom); e != 0) return e;
  for (int i = 0; i < DS2502_ROM_LEN; i++)
    if (int e = ds2502_read_byte(&rom[i]); e != 0) return e;
  const uint8_t cmd[3] = {kReadMem, 0x00, 0x00};
  for (uint8_t c : cmd)
    if (int e = ds2502_write_byte(c); e != 0) return e;
  uint8_t got = 0;
  if (int e = ds2502_read_byte(&got); e != 0) return e;
  uint8_t want = ds2432_calc_crc8(cmd, 3);
  if (got != want) {
    if (ds2502_error_vect != nullptr)
      ds2502_error_vect("DS2502: %s : CRC mismatch expected 0x%x, got 0x%x\n", fn, want, got);
    return -1;
  }
  for (int i = 0; i < DS2502_MEM_LEN; i++)
    if (int e = ds2502_read_byte(&mem[i]); e != 0) return e;
  uint8_t tail;
  return ds2502_read_byte(&tail);
}

int iic_ds2502_read_contents(struct thread *td) {
  if (!ds2502_product() || iic_cache_valid || !qrv_cap_p->re_master) return 0;
  struct iic_softc *sc = iic_get_scp(proc_of(td));
  if (sc == nullptr) return EINVAL;
  if (int e = iic_request_bus(sc); e != 0) return e;
  int r = ds2502_read_contents(iic_rom, iic_mem);
  (void)iic_release_bus(sc);
  if (r != 0) {
    kern_log(LOG_ERR, "Unable to read ds2502 error - %d\n", -r);
    return caller_error(r);  // the code logged above is no errno
  }
  iic_cache_valid = true;
  return 0;
}

int iic_ds2502_read_vector(struct cdev *, u_long cmd, caddr_t data, int, struct thread *td) {
  const uint8_t *from;
  size_t len;
  if (cmd == IIC_READ_DS2502_MEM)
    from = iic_mem, len = DS2502_MEM_LEN;
  else if (cmd == IIC_READ_DS2502_ROM)
    from = iic_rom, len = DS2502_ROM_LEN;
  else
    return ENODEV;
  if (int e = iic_ds2502_read_contents(td); e != 0) return e;
  // A board that reads no chip (another product, a backup) has nothing to
  // give: the caller's buffer stays as it was.
  if (!iic_cache_valid) return 0;
  uintptr_t to = *reinterpret_cast<uint32_t *>(data);
  return copyout(from, reinterpret_cast<void *>(to), len);
}

void iic_ds2502_platform_init(void *) {
  if (qrv_product_type == 20) iic_ds2502_vect = iic_ds2502_read_vector;
}
SYSINIT(iic_ds2502_platform_init, SI_SUB_CONFIGURE, SI_ORDER_ANY, iic_ds2502_platform_init, nullptr);

// --- DS2432 transports ----------------------------------------------------------------------

int iic_ds2432_read(int addr, int group, int, uint8_t *buf) {
  int e = iicbus_read(group, addr, 1, buf);
  if (e == 0) return 0;
  kern_log(LOG_ERR, "%s: Read failed (%d)\n", "iic_ds2432_read", e);
  return -e;
}

int iic_ds2432_write(int addr, int group, int cmd, uint8_t *data, int) {
  uint8_t buf[2] = {static_cast<uint8_t>(cmd), data[0]};
  int e = cmd < 0 ? iicbus_write(group, addr, 1, data) : iicbus_write(group, addr, 2, buf);
  if (e == 0) return 0;
  kern_log(LOG_ERR, "%s: Write failed (%d)\n", "iic_ds2432_write", e);
  return -e;
}

int smb_ds2432_read(int addr, int group, int cmd, uint8_t *buf) {
  constexpr const char *fn = "smb_ds2432_read";
  if (int e = smb_group(group, fn, false); e != 0) return e;
  int e = smb_ctlr_read(static_cast<uint8_t>(addr), static_cast<uint8_t>(cmd), cmd < 0 ? SMB_F_BYTE : 0, 1, buf);
  if (e == 0) return 0;
  kern_log(LOG_ERR, "%s: Read failed %d\n", fn, e);
  return -e;
}

int smb_ds2432_write(int addr, int group, int cmd, uint8_t *data, int len) {
  constexpr const char *fn = "smb_ds2432_write";
  if (int e = smb_group(group, fn, true); e != 0) return e;
  int e = smb_ctlr_write(static_cast<uint8_t>(addr), static_cast<uint8_t>(cmd), cmd < 0 ? SMB_F_BYTE : 0, len, data);
  if (e == 0) return 0;
  kern_log(LOG_ERR, "%s: Write failed (%d)\n", fn, e);
  return -e;
}

// --- DS2432 bridge sequences -------------------------------------------------------------------

int iic_smb_ds2432_busy(int addr, int group, int transport, uint8_t *status) {
  return bridge_busy(ds2432_bridge(addr, group, transport), status);
}
int iic_smb_ds2432_reset(int addr, int group, int transport) {
  bridge b = ds2432_bridge(addr, group, transport);
  return seq_reset(&b);
}
int iic_smb_ds2432_read_byte(int addr, int group, int transport, uint8_t *data) {
  bridge b = ds2432_bridge(addr, group, transport);
  return seq_read(&b, data);
}
int iic_smb_ds2432_write_byte(int addr, int group, int transport, uint8_t value) {
  bridge b = ds2432_bridge(addr, group, transport);
  return seq_write(&b, value);
}
int iic_smb_ds2432_write_addr(int addr, int group, int transport, int offset) {
  bridge b = ds2432_bridge(addr, group, transport);
  if (int e = seq_write(&b, static_cast<uint8_t>(offset)); e != 0) return e;
  return seq_write(&b, static_cast<uint8_t>(offset >> 8));
}
int iic_smb_ds2432_read_address(int addr, int group, int transport, int *address) {
  bridge b = ds2432_bridge(addr, group, transport);
  uint8_t v[3];
  for (uint8_t &x : v)
    if (int e = seq_read(&b, &x); e != 0) return e;
  *address = v[0] | v[1] << 8 | v[2] << 16;
  return 0;
}
uint8_t iic_smb_ds2432_calc_crc8(const uint8_t *data, int len) { return ds2432_calc_crc8(data, len); }
uint16_t iic_smb_ds2432_calc_crc16(const uint8_t *data, int len) { return ds2432_calc_crc16(data, len); }

int iic_smb_ds2432_read_scratchpad(int addr, int group, int transport, uint8_t *data, int *address) {
  bridge b = ds2432_bridge(addr, group, transport);
  return ds2432_seq_read_scratchpad(seq_ops(b), data, address, "iic_smb_ds2432_read_scratchpad");
}

int iic_smb_ds2432_write_scratchpad(int addr, int group, int transport, int offset, const uint8_t *data) {
  constexpr const char *fn = "iic_smb_ds2432_write_scratchpad";
  if (offset > 0x90) {
    kern_log(LOG_ERR, "%s : Offset(0x%x) is outside range\n", fn, offset);
    return EINVAL;
  }
  bridge b = ds2432_bridge(addr, group, transport);
  return ds2432_seq_write_scratchpad(seq_ops(b), offset, data, fn, false);
}

int iic_smb_ds2432_read_rom(int addr, int group, int transport, uint8_t *rom) {
  bridge b = ds2432_bridge(addr, group, transport);
  return ds2432_seq_read_rom(seq_ops(b), rom, "iic_smb_ds2432_read_rom", "Device DS2432 is not present\n");
}

// --- DS2432 access vectors -------------------------------------------------------------------

int iic_ds2432_access_vector(struct cdev *, u_long cmd, caddr_t data, int, struct thread *td) {
  struct iic_softc *sc = iic_get_scp(proc_of(td));
  if (sc == nullptr) return EINVAL;
  if (int e = iic_request_bus(sc); e != 0) {
    kern_log(LOG_ERR, "%s: Unable to get the device (%d)\n", "iic_ds2432_access_vector", e);
    return e;  // as the bus gave it: a negated errno would read as a restart
  }
  int r = cmd == IIC_READ_DS2432_ROM ? access_rom(data, 0) : 0;
  (void)iic_release_bus(sc);
  return caller_error(r);
}

int smb_ds2432_access_vector(struct cdev *, u_long cmd, caddr_t data, int, struct thread *td) {
  struct smb_softc *sc = smb_get_scp(proc_of(td));
  if (sc == nullptr) return EINVAL;
  if (int e = smb_request_bus(sc); e != 0) {
    kern_log(LOG_ERR, "%s: Unable to get the device (%d)\n", "smb_ds2432_access_vector", e);
    return e;  // as the bus gave it: a negated errno would read as a restart
  }
  int r = cmd == IIC_READ_DS2432_ROM ? access_rom(data, 1) : 0;
  (void)smb_release_bus(sc);
  return caller_error(r);
}

void iic_ds2432_platform_init(void *) {
  iic_ds2432_vect = iic_ds2432_access_vector;
  iic_ds2432_read_vec = iic_ds2432_read;
  iic_ds2432_write_vec = iic_ds2432_write;
}
SYSINIT(iic_ds2432_platform_init, SI_SUB_CONFIGURE, SI_ORDER_ANY, iic_ds2432_platform_init, nullptr);

void smb_ds2432_platform_init(void *) {
  smb_ds2432_vect = smb_ds2432_access_vector;
  smb_ds2432_read_vec = smb_ds2432_read;
  smb_ds2432_write_vec = smb_ds2432_write;
}
SYSINIT(smb_ds2432_platform_init, SI_SUB_CONFIGURE, SI_ORDER_ANY, smb_ds2432_platform_init, nullptr);

void onewire_bridge_reset(void) {
  iic_cache_valid = false;
  memset(iic_rom, 0, sizeof iic_rom);
  memset(iic_mem, 0, sizeof iic_mem);
  ds2502_error_vect = nullptr;
  iic_ds2432_read_vec = smb_ds2432_read_vec = nullptr;
  iic_ds2432_write_vec = smb_ds2432_write_vec = nullptr;
}

}  // extern "C"
