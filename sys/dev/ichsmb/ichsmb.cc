// The ICH-family SMBus host controller: an interrupt-driven controller on
// the LPC bridge's SMBus function. Once attached it is the board's SMBus
// interface in place of the PIIX4 routines.

#include "dev/ichsmb/ichsmb.h"

#include "dev/pci/pcireg.h"
#include "dev/pci/pcivar.h"
#include "machine/clock.h"
#include "machine/cpufunc.h"
#include "platform/qrv_re.h"
#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/module.h"
#include "sys/mutex.h"
#include "sys/rman.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {
constexpr int kStatus = 0x00, kControl = 0x02, kCommand = 0x03, kAddress = 0x04, kData0 = 0x05, kData1 = 0x06,
              kBlock = 0x07;
constexpr uint8_t kStBusy = 0x01, kStIntr = 0x02, kStDevErr = 0x04, kStBusErr = 0x08, kStFailed = 0x10,
                  kStAlert = 0x20, kStByteDone = 0x80;
constexpr uint8_t kCmdQuick = 0x00, kCmdByte = 0x04, kCmdByteData = 0x08, kCmdWordData = 0x0c, kCmdBlock = 0x14;
constexpr uint8_t kStartIntr = 0x41;
constexpr int kAlertLogs = 5;

struct ichsmb_softc {
  device_t dev;
  uint16_t base;
  bool initialized;
  bool busy;       // a transfer waits for its interrupt
  int error;       // what the interrupt routine found
  uint8_t block[32];
  int block_len, block_index;
  bool block_write;
  int alerts;
  struct mtx mutex;
  smb_ctlr_stats stats;
  struct rman_resource *io, *irq;
  void *irq_handle;
  int io_rid, irq_rid;
} sc;

const char *name() { return sc.dev != nullptr ? device_get_nameunit(sc.dev) : "ichsmb0"; }
uint8_t rd(int reg) { return inb(sc.base + reg); }
void wr(int reg, uint8_t v) { outb(sc.base + reg, v); }

// Counts a protocol error in the statistics.
void ichsmb_dev_err(int error) {
  switch (error) {
    case SMB_EBUSERR: sc.stats.xmit_failures++; break;
    case SMB_ENOACK: sc.stats.ack_timeouts++; break;
    case SMB_ECOLLI: sc.stats.collisions++; break;
    case SMB_EABORT: sc.stats.target_timeouts++; break;
    case SMB_ETIMEOUT: sc.stats.busy_timeouts++; break;
    case SMB_EBUSY: sc.stats.busy_loops++; break;
    default: break;
  }
}

void done(int error) {
  sc.error = error;
  sc.busy = false;
  wakeup(&sc);
}
}  // namespace

extern "C" void ichsmb_device_intr(void *) {
  for (int loops = 0; loops < 16; loops++) {
    uint8_t st = rd(kStatus);
    uint8_t ours = st & (kStIntr | kStDevErr | kStBusErr | kStFailed | kStAlert | kStByteDone);
    if (ours == 0) return;
    wr(kStatus, ours);
    if (st & kStAlert) {
      if (sc.alerts < kAlertLogs) {
        device_printf(sc.dev, "SMBALERT# rec'd\n");
        if (++sc.alerts == kAlertLogs) device_printf(sc.dev, "not logging anymore\n");
      }
    }
    if (!sc.busy) {
      if (ours & ~kStAlert) kern_log(LOG_ERR, "%s: irq 0x%02x during 0x%x\n", name(), st, 0);
      continue;
    }
    if (st & kStBusErr) return done(SMB_ECOLLI);
    if (st & kStDevErr) return done(SMB_ENOACK);
    if (st & kStFailed) return done(SMB_EABORT);
    if (st & kStByteDone) {
      if (sc.block_write && sc.block_index < sc.block_len) wr(kBlock, sc.block[sc.block_index++]);
      else if (!sc.block_write && sc.block_index < sc.block_len) sc.block[sc.block_index++] = rd(kBlock);
      continue;
    }
    if (st & kStIntr) return done(0);
  }
  kern_log(LOG_ERR, "%s: interrupt loop, status=0x%02x\n", name(), rd(kStatus));
}

namespace {
// Waits for the transfer the registers started; the protocol error.
int ichsmb_wait() {
  int error = 0;
  if (cold) {
    // Before the scheduler runs there is no sleeping: run the interrupt
    // routine in place.
    int i;
    for (i = 0; i < 4097 && sc.busy; i++) {
      ichsmb_device_intr(nullptr);
      if (sc.busy) DELAY(i < 2048 ? 10 : 50);
    }
    if (sc.busy) error = EWOULDBLOCK;
  } else {
    while (sc.busy && error == 0) error = msleep(&sc, &sc.mutex, PZERO, "ichsmb", hz / 4 > 0 ? hz / 4 : 1);
  }
  if (!sc.busy) return sc.error;
  sc.busy = false;
  if (error == EWOULDBLOCK) {
    printf("device timeout, status=0x%02x\n", rd(kStatus));
    return SMB_ETIMEOUT;
  }
  return SMB_EABORT;
}

int start(uint8_t code) {
  sc.busy = true;
  sc.error = 0;
  wr(kControl, static_cast<uint8_t>(code | kStartIntr));
  return ichsmb_wait();
}

void set_addr(uint8_t addr, bool read) { wr(kAddress, static_cast<uint8_t>(addr << 1 | (read ? 1 : 0))); }
}  // namespace

// The protocol operations.
extern "C" int ichsmb_quick(uint8_t addr, int read) {
  mtx_guard g(&sc.mutex);
  set_addr(addr, read != 0);
  return start(kCmdQuick);
}

extern "C" int ichsmb_sendb(uint8_t addr, uint8_t byte) {
  mtx_guard g(&sc.mutex);
  set_addr(addr, false);
  wr(kCommand, byte);
  wr(kData0, byte);
  return start(kCmdByte);
}

extern "C" int ichsmb_recvb(uint8_t addr, uint8_t *byte) {
  mtx_guard g(&sc.mutex);
  set_addr(addr, true);
  int e = start(kCmdByte);
  if (e == 0) *byte = rd(kData0);
  return e;
}

extern "C" int ichsmb_writeb(uint8_t addr, uint8_t cmd, uint8_t byte) {
  mtx_guard g(&sc.mutex);
  set_addr(addr, false);
  wr(kCommand, cmd);
  wr(kData0, byte);
  return start(kCmdByteData);
}

extern "C" int ichsmb_readb(uint8_t addr, uint8_t cmd, uint8_t *byte) {
  mtx_guard g(&sc.mutex);
  set_addr(addr, true);
  wr(kCommand, cmd);
  int e = start(kCmdByteData);
  if (e == 0) *byte = rd(kData0);
  return e;
}

extern "C" int ichsmb_writew(uint8_t addr, uint8_t cmd, uint16_t word) {
  mtx_guard g(&sc.mutex);
  set_addr(addr, false);
  wr(kCommand, cmd);
  wr(kData0, static_cast<uint8_t>(word));
  wr(kData1, static_cast<uint8_t>(word >> 8));
  return start(kCmdWordData);
}

extern "C" int ichsmb_readw(uint8_t addr, uint8_t cmd, uint16_t *word) {
  mtx_guard g(&sc.mutex);
  set_addr(addr, true);
  wr(kCommand, cmd);
  int e = start(kCmdWordData);
  if (e == 0) *word = static_cast<uint16_t>(rd(kData0) | rd(kData1) << 8);
  return e;
}

extern "C" int ichsmb_pcall(uint8_t addr, uint8_t cmd, uint16_t out, uint16_t *in) {
  mtx_guard g(&sc.mutex);
  set_addr(addr, false);
  wr(kCommand, cmd);
  wr(kData0, static_cast<uint8_t>(out));
  wr(kData1, static_cast<uint8_t>(out >> 8));
  int e = start(0x10);
  if (e == 0) *in = static_cast<uint16_t>(rd(kData0) | rd(kData1) << 8);
  return e;
}

extern "C" int ichsmb_bwrite(uint8_t addr, uint8_t cmd, uint8_t count, const uint8_t *buf) {
  if (count < 1 || count > 32) return SMB_EBUSERR;
  mtx_guard g(&sc.mutex);
  memcpy(sc.block, buf, count);
  sc.block_len = count, sc.block_index = 1, sc.block_write = true;
  set_addr(addr, false);
  wr(kCommand, cmd);
  wr(kData0, count);
  wr(kBlock, buf[0]);
  return start(kCmdBlock);
}

extern "C" int ichsmb_bread(uint8_t addr, uint8_t cmd, uint8_t *count, uint8_t *buf) {
  if (*count < 1 || *count > 32) return SMB_EBUSERR;
  mtx_guard g(&sc.mutex);
  sc.block_len = *count, sc.block_index = 0, sc.block_write = false;
  set_addr(addr, true);
  wr(kCommand, cmd);
  int e = start(kCmdBlock);
  if (e == 0) {
    memcpy(buf, sc.block, static_cast<size_t>(sc.block_index));
    *count = static_cast<uint8_t>(sc.block_index);
  }
  return e;
}

// --- The controller interface ----------------------------------------------------

namespace {
int ich_xfer(uint8_t addr, uint8_t cmd, int flags, int count, uint8_t *buf, bool read) {
  const char *fn = read ? "ichsmb_ctlr_read:" : "ichsmb_ctlr_write:";
  if (!sc.initialized) {
    if ((flags & SMB_F_QUIET) == 0)
      kern_log(LOG_ERR, read ? "%s read requested when controller not initialized\n"
                             : "%s write requested when controller not initialized\n",
               fn);
    return ENXIO;
  }
  if (count <= 0) return 0;
  if ((flags & SMB_F_FIXED) && count > 2) {
    if ((flags & SMB_F_QUIET) == 0) kern_log(LOG_ERR, "%s \"send command\" with > 2 bytes of data illegal\n", fn);
    return 1;
  }
  if (flags & SMB_F_FIXED) {
    int e;
    if (count == 2) {
      uint16_t w = static_cast<uint16_t>(buf[0] | buf[1] << 8);
      e = read ? ichsmb_readw(addr, cmd, &w) : ichsmb_writew(addr, cmd, w);
      if (e == 0 && read) buf[0] = static_cast<uint8_t>(w), buf[1] = static_cast<uint8_t>(w >> 8);
    } else {
      e = read ? ichsmb_readb(addr, cmd, buf) : ichsmb_writeb(addr, cmd, buf[0]);
    }
    if (e != 0) {
      ichsmb_dev_err(e);
      return e;
    }
    (read ? sc.stats.bytes_read : sc.stats.bytes_written) += count;
    return 0;
  }
  for (int i = 0; i < count; i++) {
    int e;
    if (flags & SMB_F_BYTE)
      e = read ? ichsmb_recvb(addr, &buf[i]) : ichsmb_sendb(addr, buf[i]);
    else
      e = read ? ichsmb_readb(addr, static_cast<uint8_t>(cmd + i), &buf[i])
               : ichsmb_writeb(addr, static_cast<uint8_t>(cmd + i), buf[i]);
    if (e != 0) {
      ichsmb_dev_err(e);
      return e;
    }
    (read ? sc.stats.bytes_read : sc.stats.bytes_written)++;
  }
  return 0;
}
}  // namespace

extern "C" int ichsmb_ctlr_read(uint8_t addr, uint8_t cmd, int flags, int count, uint8_t *buf) {
  return ich_xfer(addr, cmd, flags, count, buf, true);
}

extern "C" int ichsmb_ctlr_write(uint8_t addr, uint8_t cmd, int flags, int count, uint8_t *buf) {
  return ich_xfer(addr, cmd, flags, count, buf, false);
}

extern "C" int ichsmb_ctlr_get_stats(struct smb_ctlr_stats *stats) {
  if (!sc.initialized) return EIO;
  *stats = sc.stats;
  return 0;
}

extern "C" int ichsmb_callback(int request) { return request == 1 || request == 2 ? 0 : EBUSY; }

namespace {
// The controller is up: it becomes the board's SMBus.
void ichsmb_up() {
  wr(kStatus, 0xff);
  if (!mtx_initialized(&sc.mutex)) mtx_init(&sc.mutex, "ichsmb", nullptr, MTX_DEF);
  smb_ctlr_read = ichsmb_ctlr_read;
  smb_ctlr_write = ichsmb_ctlr_write;
  smb_ctlr_get_stats = ichsmb_ctlr_get_stats;
  sc.initialized = true;
  set_re_name();
  smb_drvinit();
}
}  // namespace

extern "C" int ichsmb_attach_io(uint16_t base) {
  sc = {};
  sc.base = base;
  ichsmb_up();
  return 0;
}

extern "C" void ichsmb_reset(void) {
  if (mtx_initialized(&sc.mutex)) mtx_destroy(&sc.mutex);
  sc = {};
}

// --- The PCI driver ----------------------------------------------------------------

namespace {
struct ich_id {
  uint32_t id;
  const char *desc;
};
constexpr ich_id kIds[] = {
    {0x24138086, "Intel 82801AA (ICH) SMBus controller"},  {0x24238086, "Intel 82801AB (ICH0) SMBus controller"},
    {0x24438086, "Intel 82801BA (ICH2) SMBus controller"}, {0x24838086, "Intel 82801CA (ICH3) SMBus controller"},
    {0x24c38086, "Intel 82801DC (ICH4) SMBus controller"}, {0x24d38086, "Intel 82801EB (ICH5) SMBus controller"},
    {0x25a48086, "Intel 6300ESB (ICH) SMBus controller"},  {0x266a8086, "Intel 82801FB (ICH6) SMBus controller"},
};

int ichsmb_pci_probe(device_t dev) {
  for (const ich_id &i : kIds)
    if (pci_get_devid(dev) == i.id) {
      device_set_desc(dev, i.desc);
      return -20;
    }
  if (pci_get_class(dev) == 0x0c && pci_get_subclass(dev) == 0x05 && pci_get_progif(dev) == 0) {
    device_set_desc(dev, "SMBus controller");
    return -20;
  }
  return ENXIO;
}

void release(device_t dev) {
  if (sc.irq_handle != nullptr) bus_teardown_intr(dev, sc.irq, sc.irq_handle);
  if (sc.irq != nullptr) bus_release_resource(dev, SYS_RES_IRQ, sc.irq_rid, sc.irq);
  if (sc.io != nullptr) bus_release_resource(dev, SYS_RES_IOPORT, sc.io_rid, sc.io);
  sc.irq_handle = nullptr, sc.irq = sc.io = nullptr;
}

int fail(device_t dev, const char *msg) {
  kern_log(LOG_ERR, msg, device_get_nameunit(dev));
  release(dev);
  return ENXIO;
}

int ichsmb_pci_attach(device_t dev) {
  if (device_get_unit(dev) != 0) {
    kern_log(LOG_ERR, "%s: Bad unit number\n", device_get_nameunit(dev));
    return ENXIO;
  }
  sc = {};
  sc.dev = dev;
  sc.io_rid = 0x20;
  sc.io = bus_alloc_resource(dev, SYS_RES_IOPORT, &sc.io_rid, 0, ~0u, 16, RF_ACTIVE);
  if (sc.io == nullptr) sc.io = bus_alloc_resource(dev, SYS_RES_IOPORT, &sc.io_rid, 0, ~0u, 32, RF_ACTIVE);
  if (sc.io == nullptr) return fail(dev, "%s: can't map I/O\n");
  sc.base = static_cast<uint16_t>(rman_get_start(sc.io));
  sc.irq_rid = 0;
  sc.irq = bus_alloc_resource(dev, SYS_RES_IRQ, &sc.irq_rid, 0, ~0u, 1, RF_ACTIVE | RF_SHAREABLE);
  if (sc.irq == nullptr) return fail(dev, "%s: can't get IRQ\n");
  if (bus_setup_intr(dev, sc.irq, INTR_TYPE_MISC, ichsmb_device_intr, nullptr, &sc.irq_handle) != 0)
    return fail(dev, "%s: can't setup irq\n");
  pci_write_config(dev, PCIR_COMMAND, pci_read_config(dev, PCIR_COMMAND, 2) | 1, 2);
  if ((pci_read_config(dev, PCIR_COMMAND, 2) & 1) == 0) return fail(dev, "%s: can't enable memory map\n");
  pci_write_config(dev, 0x40, pci_read_config(dev, 0x40, 1) | 1, 1);
  ichsmb_up();
  return 0;
}

int ichsmb_pci_detach(device_t dev) {
  if (mtx_initialized(&sc.mutex)) mtx_destroy(&sc.mutex);
  release(dev);
  sc.initialized = false;
  return 0;
}

const struct kobj_method_entry ichsmb_pci_methods[] = {
    KOBJMETHOD(device_probe, ichsmb_pci_probe),
    KOBJMETHOD(device_attach, ichsmb_pci_attach),
    KOBJMETHOD(device_detach, ichsmb_pci_detach),
    KOBJMETHOD_END,
};

devclass_t ichsmb_devclass;
}  // namespace

DEFINE_CLASS_0(ichsmb, ichsmb_pci_driver, ichsmb_pci_methods, 1);
DRIVER_MODULE(ichsmb, pci, ichsmb_pci_driver, ichsmb_devclass, nullptr, nullptr);
