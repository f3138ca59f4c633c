// The PIIX4-compatible SMBus host controller: a polled controller whose I/O
// registers the PCI configuration dword 0x90 places. It is the board's
// SMBus interface from start-up on unless an ICH controller attaches.

#include "dev/piixsmb/piix_smb.h"

#include "dev/pci/pcireg.h"
#include "dev/pci/pcivar.h"
#include "machine/clock.h"
#include "machine/cpufunc.h"
#include "machine/pci_cfgreg.h"
#include "platform/qrv_re.h"
#include "dev/smb/smb_dev.h"
#include "sys/bus.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/module.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {
// kStErrors also takes in bit 0x02, which count_host_err does not count but which has to be
// written back before the status can read 0.
constexpr int kStatus = 0, kControl = 2, kCommand = 3, kAddress = 4, kData0 = 5, kData1 = 6;
constexpr uint8_t kProtoByte = 0x04, kProtoByteData = 0x08, kProtoWordData = 0x0c, kStart = 0x40, kKill = 0x02;
constexpr uint8_t kStBusy = 0x01, kStDevErr = 0x04, kStCollision = 0x08, kStFailed = 0x10, kStErrors = 0x1e;
constexpr int kQuickPolls = 2048, kMaxPolls = 4096;

// State of the one controller, shared by the transfers, the switch and the PCI driver; a new
// attach replaces it whole. initialized gates transfers and statistics.
struct piix_softc {
  int bus, slot, func;  // where its configuration space answers
  uint16_t base;
  bool initialized;
  bool dev_err;         // a device error was counted during the transfer
  int unit;
  smb_ctlr_stats stats;
} sc;

uint32_t cfg_read(int reg, int width) { return pci_cfgregread(sc.bus, sc.slot, sc.func, reg, width); }
void cfg_write(int reg, uint32_t v, int width) { pci_cfgregwrite(sc.bus, sc.slot, sc.func, reg, v, width); }

uint8_t rd(int reg) { return inb(sc.base + reg); }
void wr(int reg, uint8_t v) { outb(sc.base + reg, v); }

// fresh holds only the error bits not yet counted in this wait. SMB_F_QUIET silences the log, not
// the counters.
void count_host_err(uint8_t fresh, int flags) {
  bool quiet = (flags & SMB_F_QUIET) != 0;
  uint8_t addr = rd(kAddress), cmd = rd(kCommand);
  if (fresh & kStDevErr) {
    sc.stats.ack_timeouts++;
    sc.dev_err = true;
    if (!quiet) kern_log(LOG_ERR, "SMB device error (bus_addr %#x, index %#x)\n", addr, cmd);
  }
  if (fresh & kStCollision) {
    sc.stats.collisions++;
    if (!quiet) kern_log(LOG_ERR, "SMB bus collision (bus_addr %#x, index %#x)\n", addr, cmd);
  }
  if (fresh & kStFailed) {
    sc.stats.xmit_failures++;
    if (!quiet) kern_log(LOG_ERR, "SMB failed transaction (bus_addr %#x, index %#x)\n", addr, cmd);
  }
}

void kill_busy(const char *msg, uint8_t st) {
  sc.stats.busy_timeouts++;
  wr(kControl, kKill);
  kern_log(LOG_ERR, msg, st);
}

// Waits until the controller is idle with no status left; false when it
// stays busy or its errors cannot be cleared.
bool piix_smb_ctlr_ready(bool after_start, int flags) {
  // Gives the controller time to show busy; an immediate read could still find the idle status 0
  // and pass for completion.
  if (after_start) DELAY(50);
  uint8_t seen = 0;
  for (int polls = 1;; polls++) {
    uint8_t st = rd(kStatus);
    if (st == 0) return true;
    if ((st & kStBusy) && static_cast<uint32_t>(polls) > sc.stats.busy_loops) sc.stats.busy_loops = polls;
    if (st & kStErrors) {
      // seen keeps a bit that stays set from being counted twice: with status 0x04 on two polls,
      // fresh is 0x04 and then 0. Writing the status back clears it, so the wait can return true
      // after an error; a device error reaches piix_xfer through sc.dev_err.
      count_host_err(static_cast<uint8_t>(st & ~seen & (kStDevErr | kStCollision | kStFailed)), flags);
      seen |= st;
      wr(kStatus, st);
      if (polls > kMaxPolls) {
        kill_busy("SMB cannot clear error status (%#x)\n", st);
        return false;
      }
    } else if (polls > kMaxPolls) {
      kill_busy("SMB busy timeout\n", st);
      return false;
    }
    // The first 2048 polls run without a pause; the next 2048 wait 50 microseconds each, about 102
    // ms together, before poll 4097 gives up.
    if (polls > kQuickPolls) DELAY(50);
  }
}

// Without SMB_F_FIXED each byte is a transaction of its own: count 3 from cmd 0x10 uses 0x10, 0x11
// and 0x12, and cmd wraps after 0xff. When a later transaction fails, the bytes already moved stay
// moved and counted.
int piix_xfer(uint8_t addr, uint8_t cmd, int flags, int count, uint8_t *buf, bool read) {
  if (!sc.initialized) {
    if ((flags & SMB_F_QUIET) == 0)
      kern_log(LOG_ERR, read ? "%s read requested when controller not initialized\n"
                             : "%s write requested when controller not initialized\n",
               read ? "piix_smb_ctlr_read:" : "piix_smb_ctlr_write:");
    return ENXIO;
  }
  if (count <= 0) return 0;
  uint8_t proto = kProtoByteData;
  int step = 1;
  if (flags & SMB_F_FIXED) {
    if (count > 2) {
      if ((flags & SMB_F_QUIET) == 0)
        kern_log(LOG_ERR, "%s \"send command\" with > 2 bytes of data illegal\n",
                 read ? "piix_smb_ctlr_read:" : "piix_smb_ctlr_write:");
      return 1;
    }
    // With step equal to count the loop runs once, so one or two bytes travel in a single
    // transaction.
    proto = count == 1 ? kProtoByteData : kProtoWordData;
    step = count;
  } else if (flags & SMB_F_BYTE) {
    proto = kProtoByte;
  }
  for (int i = 0; i < count; i += step) {
    if (!piix_smb_ctlr_ready(false, flags)) return EIO;
    if (proto != kProtoByte) wr(kCommand, cmd);
    // The address sits above the read bit: 0x50 gives 0xa1 for a read and 0xa0 for a write.
    wr(kAddress, static_cast<uint8_t>(addr << 1 | (read ? 1 : 0)));
    if (!read) {
      wr(kData0, buf[i]);
      if (step == 2) wr(kData1, buf[i + 1]);
    }
    // Reset after the idle wait, which may itself count a leftover device error; that one must not
    // fail the transaction about to start.
    sc.dev_err = false;
    wr(kControl, static_cast<uint8_t>(proto | kStart));
    if (!piix_smb_ctlr_ready(true, flags) || sc.dev_err) return EIO;
    if (read) {
      buf[i] = rd(kData0);
      if (step == 2) buf[i + 1] = rd(kData1);
      sc.stats.bytes_read += step;
    } else {
      sc.stats.bytes_written += step;
    }
    if ((flags & SMB_F_FIXED) == 0) cmd++;
  }
  return 0;
}
}  // namespace

extern "C" int piix_smb_ctlr_read(uint8_t addr, uint8_t cmd, int flags, int count, uint8_t *buf) {
  return piix_xfer(addr, cmd, flags, count, buf, true);
}

extern "C" int piix_smb_ctlr_write(uint8_t addr, uint8_t cmd, int flags, int count, uint8_t *buf) {
  return piix_xfer(addr, cmd, flags, count, buf, false);
}

extern "C" int piix_smb_ctlr_get_stats(struct smb_ctlr_stats *stats) {
  if (!sc.initialized) return EIO;
  *stats = sc.stats;
  return 0;
}

// The board's bit-banged I2C shares the wires while the controller is off.
extern "C" void cfg_smb_interface(int on) {
  if (!re_has(RE_F_SMB_SWITCH)) return;
  sc.initialized = on != 0;
  // Bits 16 to 23 of this dword are the byte at 0xd2, which attach_at sets to smb_param. The mask
  // keeps bits 0 to 7 and 12 to 15 and clears the rest.
  uint32_t v = cfg_read(0xd0, 4);
  cfg_write(0xd0, (v & 0xf0ff) | static_cast<uint32_t>(on ? 3 : 2) << 16, 4);
}

extern "C" int piix_smb_error_recovery(const struct smb_request *req, uint8_t cmd, int count, uint8_t *data,
                                       int is_read) {
  if (!re_has(RE_F_SMB_SWITCH)) return 0;
  if ((req->flags & SMB_F_QUIET) == 0) kern_log(LOG_WARNING, "Attempting SMB bus recovery\n");
  // at24c32_tristate has to run while the controller is off, since both use the same wires. The
  // request is then repeated once, and that result is returned.
  cfg_smb_interface(0);
  DELAY(100);
  at24c32_tristate();
  cfg_smb_interface(1);
  return is_read ? piix_smb_ctlr_read(req->addr, cmd, req->flags, count, data)
                 : piix_smb_ctlr_write(req->addr, cmd, req->flags, count, data);
}

// --- The PCI driver -----------------------------------------------------------------

namespace {
int piix_smb_probe(device_t dev) {
  switch (pci_get_devid(dev)) {
    case 0x71138086:
      device_set_desc(dev, "Intel 82371AB SMB controller");
      return 0;
    case 0x02201166:
      device_set_desc(dev, "Intel 82371AB Compatible SMB controller");
      return 0;
    default:
      return ENXIO;
  }
}

// Attaches the controller whose configuration space answers at bus:slot.func.
int attach_at(int bus, int slot, int func, int unit) {
  // The location must be in sc before the first cfg_read, which finds the device through it.
  // Clearing the record also zeroes the statistics.
  sc = {};
  sc.bus = bus, sc.slot = slot, sc.func = func;
  sc.unit = unit;
  // These boards answer the controller's configuration at function 0.
  if (re_has(RE_F_PIIX_ATTACH) && sc.func == 2) sc.func = 0;
  // The low four bits are dropped: 0x0581 gives port 0x0580. With no base set, attach still
  // returns 0 but initialized stays false, so transfers answer ENXIO.
  uint32_t base = cfg_read(0x90, 4) & 0xfff0;
  if (base <= 15) return 0;
  sc.base = static_cast<uint16_t>(base);
  cfg_write(PCIR_COMMAND, 1, 2);
  DELAY(10);
  uint16_t cmd = static_cast<uint16_t>(cfg_read(PCIR_COMMAND, 2));
  uint8_t conf = 0;
  if (cmd & 1) {
    cfg_write(0xd2, this_re->smb_param, 1);
    DELAY(100);
    conf = static_cast<uint8_t>(cfg_read(0xd2, 1));
    // One bit in common with smb_param is enough to pass. The failure path below also returns 0,
    // leaving the device attached with transfers refused.
    if (conf & this_re->smb_param) {
      sc.initialized = true;
      set_re_name();
      smb_drvinit();
      smb_hw_error_recovery_vector = this_re->smb_error_recovery;
      return 0;
    }
  }
  printf("smb%d: controller initialization failed\npci cmd reg = 0x%04x, SMB host conf = 0x%02x\n", sc.unit, cmd,
         conf);
  return 0;
}

int piix_smb_attach(device_t dev) {
  return attach_at(pci_get_bus(dev), pci_get_slot(dev), pci_get_function(dev), device_get_unit(dev));
}

int piix_smb_detach(device_t) {
  if (sc.initialized) {
    cfg_write(0xd0, 0, 4);
    cfg_write(PCIR_COMMAND, 0, 4);
    sc.initialized = false;
    // /dev/smb goes with the controller; the next attach makes it again.
    if (smb_dev != nullptr) destroy_dev(smb_dev);
    smb_dev = nullptr;
  }
  return 0;
}

const struct kobj_method_entry piix_smb_methods[] = {
    KOBJMETHOD(device_probe, piix_smb_probe),
    KOBJMETHOD(device_attach, piix_smb_attach),
    KOBJMETHOD(device_detach, piix_smb_detach),
    KOBJMETHOD_END,
};

devclass_t piix_smb_devclass;
}  // namespace

// The softc size is a token 1 because the driver keeps its state in sc, not in per-device storage.
DEFINE_CLASS_0(piix_smb, piix_smb_driver, piix_smb_methods, 1);
DRIVER_MODULE(piix_smb, pci, piix_smb_driver, piix_smb_devclass, nullptr, nullptr);

// Forgets the controller (tests attach boards one after another).
extern "C" void piix_smb_reset(void) { sc = {}; }
extern "C" int piix_smb_attach_bsf(int bus, int slot, int func) { return attach_at(bus, slot, func, 0); }
