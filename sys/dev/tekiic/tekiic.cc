// /dev/tekiic: reads and writes of the board's ID EEPROMs for user
// programs. Each opening process keeps a record of the EEPROM device it
// addresses and, when it asked for one, a fixed EEPROM address; transfers
// hold the device's bus for their whole length. On boards whose EEPROM
// lines are the SMBus host's wires the host is switched off around each
// transfer and the lines are released afterwards.

#include "dev/tekiic/tekiic.h"

#include "dev/iicbus/iic.h"
#include "dev/iicbus/iic_openers.h"
#include "dev/piixsmb/piix_smb.h"
#include "dev/tekiic/at24c32.h"
#include "platform/qrv_re.h"
#include "sys/conf.h"
#include "sys/kernel.h"
#include "sys/syslog.h"
#include "sys/uio.h"

extern "C" {
// Gives each process its own settings for EEPROM transfers over one shared bus. An open claims a
// record in the opener table, ioctls store the device, address and flags in it, and reads and
// writes look it up again by process to run the transfer. The table's single buffer carries the
// data of all openers, so it is touched only while the bus is held. Closing the device drops the
// whole table.
struct cdev *tekiic_dev;
uint32_t tekiic_busy;
}

namespace {

using table_t = iic_opener_table<tekiic_softc, TEKIIC_OPENERS, TEKIIC_BUFSIZE>;
table_t *tekiic_sc_head;
bool tekiic_started;

constexpr int kBusTicks = 100;

struct proc *caller_proc() {
  struct thread *td = curthread;
  return td != nullptr ? td->td_proc : nullptr;
}

// The SMBus host is off while the master drives the shared wires.
void smb_off() {
  if (re_has(RE_F_SMB_SWITCH)) cfg_smb_interface(0);
}
// The lines go high before the host is switched on, so that it does not find its wires held low by
// the master.
void smb_back_on() {
  if (!re_has(RE_F_SMB_SWITCH)) return;
  at24c32_tristate();
  cfg_smb_interface(1);
}

int tekiic_rw(struct uio *uio, bool is_read) {
  tekiic_softc *sc = tekiic_get_scp(caller_proc());
  if (sc == nullptr) return EINVAL;
  smb_off();
  int e = tekiic_request_bus(sc);
  if (e == 0) {
    // The mask applies to the file offset alone: offset 0x12345 addresses 0x2345. With the flag
    // set the record's address is used as it is, and repeated transfers start at the same place.
    int addr = static_cast<int>((sc->flags & TEKIIC_F_IOCTL_ADDR) ? sc->addr : uio->offset & 0xffff);
    // One call moves at most 4096 bytes; a request for 10000 is cut short there and the rest stays
    // counted in the uio.
    int n = uio->remaining < TEKIIC_MAXXFER ? uio->remaining : TEKIIC_MAXXFER;
    uint8_t *buf = tekiic_sc_head->buf;
    int flags = static_cast<int>(sc->flags);
    if (is_read) {
      // The EEPROM is read in full before anything is copied out, so a failed read hands the
      // caller no data.
      e = at24c32_read(sc->dev, addr, flags, n, buf);
      if (e == 0) e = uiomove(buf, n, uio);
    } else {
      // The user's data is fetched first, so a bad user buffer fails before the EEPROM is written.
      e = uiomove(buf, n, uio);
      if (e == 0) e = at24c32_write(sc->dev, addr, flags, n, buf);
    }
    (void)tekiic_release_bus(sc);
  }
  smb_back_on();
  return e;
}

void set_flag(tekiic_softc *sc, uint32_t flag, bool on) { sc->flags = on ? sc->flags | flag : sc->flags & ~flag; }

}  // namespace

struct cdevsw tekiic_cdevsw = {D_VERSION, D_NEEDGIANT, "tekiic", tekiic_open, nullptr, tekiic_close, tekiic_read,
                               tekiic_write, tekiic_ioctl};

extern "C" {

void tekiic_drvinit(void *) {
  if (tekiic_started || !re_has(RE_F_IIC_DEV)) return;
  tekiic_started = true;
  if (bootverbose) printf("Installed I2C driver\n");
  tekiic_dev = make_dev(&tekiic_cdevsw, 0, UID_ROOT, GID_WHEEL, 0600, "tekiic");
  // Init must come before the reset, which returns at once while no line primitives are chosen.
  at24c32_init();
  at24c32_reset();
}
SYSINIT(tekiic_drvinit, SI_SUB_DRIVERS, SI_ORDER_ANY, tekiic_drvinit, nullptr);

// A record of a live process, the caller's own included, is never taken
// over.
int tekiic_open(struct cdev *, int, int, struct thread *td) {
  if (int e = table_t::create(&tekiic_sc_head); e != 0) return e;
  return tekiic_sc_head->claim(iic_opener_caller(td), false) != nullptr ? 0 : EAGAIN;
}

// The switch does not ask for D_TRACKCLOSE, so the kernel calls this on the last close, when no
// opener needs a record any more.
int tekiic_close(struct cdev *, int, int, struct thread *) {
  table_t::destroy(&tekiic_sc_head);
  return 0;
}

// Records go by process ID: threads of a process share one, while a forked child using the
// inherited descriptor has none of its own and gets EINVAL from reads, writes and ioctls.
struct tekiic_softc *tekiic_get_scp(struct proc *p) {
  if (tekiic_sc_head == nullptr || p == nullptr) return nullptr;
  return tekiic_sc_head->find(p->p_pid);
}

// Both bus functions pass the same busy word, so openers exclude each other even when they address
// different EEPROM devices.
int tekiic_request_bus(struct tekiic_softc *sc) {
  return iic_opener_request_bus(sc, &tekiic_busy, "tekiicreq", kBusTicks);
}
int tekiic_release_bus(struct tekiic_softc *sc) { return iic_opener_release_bus(sc, &tekiic_busy); }

int tekiic_read(struct cdev *, struct uio *uio, int) { return tekiic_rw(uio, true); }
int tekiic_write(struct cdev *, struct uio *uio, int) { return tekiic_rw(uio, false); }

int tekiic_ioctl(struct cdev *, u_long cmd, caddr_t data, int, struct thread *td) {
  tekiic_softc *sc = tekiic_get_scp(td != nullptr ? td->td_proc : caller_proc());
  if (sc == nullptr) return EINVAL;
  auto word = [data] { return *reinterpret_cast<int32_t *>(data); };
  switch (cmd) {
    case TEKIIC_GET_SLOT_LEDS:
      if (!re_has(RE_F_PCCARD_LEDS)) return ENXIO;
      *reinterpret_cast<uint8_t *>(data) = force4_pcmcia_slot_led_get();
      return 0;
    case IIC_SET_ADDR: {
      // The argument is a single unsigned byte, so only the upper bound needs a check: 7 is
      // accepted, 8 refused.
      int dev = *reinterpret_cast<uint8_t *>(data);
      if (dev > TEKIIC_MAXDEV) {
        kern_log(LOG_ERR, "tekiic: ID EEPROM device %d out of range (%d..%d)", dev, 0, TEKIIC_MAXDEV);
        return EINVAL;
      }
      sc->dev = dev;
      return 0;
    }
    case IIC_SET_NONBLOCK: set_flag(sc, IIC_OPENER_NONBLOCK, word() != 0); return 0;
    case IIC_SET_NOOFFSET: set_flag(sc, TEKIIC_F_IOCTL_ADDR, word() != 0); return 0;
    // Storing an address does not put it to use: transfers follow the file offset until
    // IIC_SET_NOOFFSET sets the flag.
    case IIC_SET_OFFSET: {
      int addr = word();
      if (addr < 0 || addr > TEKIIC_MAXADDR) {
        kern_log(LOG_ERR, "tekiic: ID EEPROM address %d out of range (%d..%d)", addr, 0, TEKIIC_MAXADDR);
        return EINVAL;
      }
      sc->addr = addr;
      return 0;
    }
    // Tracing is one switch for the whole driver, not a setting of the caller's record.
    case TEKIIC_SET_TRACE: tekiic_trace = word() != 0; return 0;
    case TEKIIC_RESET: at24c32_reset(); return 0;
    case TEKIIC_SET_SLOT_LED: {
      auto *led = reinterpret_cast<struct tekiic_slot_led *>(data);
      if (!re_has(RE_F_PCCARD_LEDS) || led->slot > 1) return ENXIO;
      // The masked value is stored back in the argument too: a state of 6 becomes 2.
      led->state &= 3;
      force4_pcmcia_slot_led_set(static_cast<int>(led->slot), static_cast<int>(led->state));
      return 0;
    }
    default: return ENODEV;
  }
}

// Clearing the started flag lets tekiic_drvinit run again; until it does, EEPROM reads and writes
// have no primitives and give ENXIO.
void tekiic_reset(void) {
  if (tekiic_dev != nullptr) destroy_dev(tekiic_dev);
  tekiic_dev = nullptr;
  table_t::destroy(&tekiic_sc_head);
  tekiic_busy = 0;
  tekiic_started = false;
  at24c32_forget();
}

}  // extern "C"
