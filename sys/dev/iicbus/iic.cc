// /dev/iic: user access to devices on the PCF8584 I2C bus. Each opening
// process keeps a record of the bus group and device it addresses and how
// the register offset is sent; a transfer holds the bus for its length.
// The board's I2C module creates the device once it filled the
// controller's hooks.

#include "dev/iicbus/iic.h"

#include "dev/iicbus/iic_openers.h"
#include "dev/iicbus/iicbus.h"
#include "sys/conf.h"
#include "sys/kernel.h"
#include "sys/uio.h"

extern "C" {
iic_vector_t *iic_ds2502_vect;
iic_vector_t *iic_ds2432_vect;
struct cdev *iic_dev;
}

namespace {

using table_t = iic_opener_table<iic_softc, IIC_OPENERS, IIC_BUFSIZE>;
table_t *iic_sc_head;

constexpr int kBusWait = 2;  // seconds a blocked opener waits per attempt

struct proc *caller_proc() {
  struct thread *td = curthread;
  return td != nullptr ? td->td_proc : nullptr;
}

// The register offset a transfer starts with: the one-shot offset (used
// up), none, or the low byte of the file offset. False when none is sent.
bool offset_byte(iic_softc *sc, const struct uio *uio, uint8_t *off) {
  if (sc->flags & IIC_F_ONESHOT) {
    sc->flags &= ~IIC_F_ONESHOT;
    *off = sc->offset;
    return true;
  }
  if (sc->flags & IIC_F_NOOFFSET) return false;
  *off = static_cast<uint8_t>(uio->offset);
  return true;
}

int iic_rw(struct uio *uio, bool is_read) {
  iic_softc *sc = iic_get_scp(caller_proc());
  if (sc == nullptr) return EINVAL;
  if (int e = iic_request_bus(sc); e != 0) return e;
  uint8_t *buf = iic_sc_head->buf;
  uint8_t off;
  bool with_off = offset_byte(sc, uio, &off);
  int e;
  if (is_read) {
    int n = uio->remaining < IIC_BUFSIZE ? uio->remaining : IIC_BUFSIZE;
    e = with_off ? iicbus_write(sc->group, sc->addr, 1, &off) : 0;
    if (e == 0) e = iicbus_read(sc->group, sc->addr, n, buf);
    if (e == 0) e = uiomove(buf, n, uio);
  } else {
    // The offset byte and at most 511 data bytes fill the buffer.
    int n = uio->remaining < IIC_BUFSIZE - 1 ? uio->remaining : IIC_BUFSIZE - 1;
    uint8_t *d = with_off ? buf + 1 : buf;
    buf[0] = off;
    e = uiomove(d, n, uio);
    if (e == 0) e = iicbus_write(sc->group, sc->addr, n + (with_off ? 1 : 0), buf);
  }
  (void)iic_release_bus(sc);
  return e;
}

void set_flag(iic_softc *sc, uint32_t flag, bool on) { sc->flags = on ? sc->flags | flag : sc->flags & ~flag; }

}  // namespace

struct cdevsw iic_cdevsw = {D_VERSION, D_NEEDGIANT, "iic", iic_open, nullptr, iic_close, iic_read, iic_write,
                            iic_ioctl};

extern "C" {

int iic_attach(void) {
  iic_ctlr_init();
  iic_busy = 0;
  table_t::destroy(&iic_sc_head);
  if (iic_dev != nullptr) destroy_dev(iic_dev);
  iic_dev = make_dev(&iic_cdevsw, 0, UID_ROOT, GID_WHEEL, 0600, "iic");
  return 0;
}

int iic_open(struct cdev *, int, int, struct thread *td) {
  if (int e = table_t::create(&iic_sc_head); e != 0) return e;
  return iic_sc_head->claim(iic_opener_caller(td), true) != nullptr ? 0 : EAGAIN;
}

int iic_close(struct cdev *, int, int, struct thread *) {
  table_t::destroy(&iic_sc_head);
  return 0;
}

struct iic_softc *iic_get_scp(struct proc *p) {
  if (iic_sc_head == nullptr || p == nullptr) return nullptr;
  return iic_sc_head->find(p->p_pid);
}

int iic_request_bus(struct iic_softc *sc) { return iic_opener_request_bus(sc, &iic_busy, "iicreq", kBusWait * hz); }
int iic_release_bus(struct iic_softc *sc) { return iic_opener_release_bus(sc, &iic_busy); }

int iic_read(struct cdev *, struct uio *uio, int) { return iic_rw(uio, true); }
int iic_write(struct cdev *, struct uio *uio, int) { return iic_rw(uio, false); }

int iic_ioctl(struct cdev *dev, u_long cmd, caddr_t data, int flag, struct thread *td) {
  iic_softc *sc = iic_get_scp(td != nullptr ? td->td_proc : caller_proc());
  if (sc == nullptr) return EINVAL;
  auto word = [data] { return *reinterpret_cast<int32_t *>(data); };
  const uint8_t byte = *reinterpret_cast<uint8_t *>(data);
  switch (cmd) {
    case IIC_SET_NONBLOCK: set_flag(sc, IIC_F_NONBLOCK, word() != 0); return 0;
    case IIC_SET_ADDR: sc->addr = byte; return 0;
    case IIC_SET_NOOFFSET: set_flag(sc, IIC_F_NOOFFSET, word() != 0); return 0;
    case IIC_SET_OFFSET:
      sc->offset = static_cast<uint8_t>(word());
      set_flag(sc, IIC_F_ONESHOT, true);
      return 0;
    case IIC_GET_STATS: {
      struct iic_stats_rec rec = {};
      iic_get_stats(rec.counters);
      rec.openers = iic_sc_head->live();
      uintptr_t to = *reinterpret_cast<uint32_t *>(data);
      return copyout(&rec, reinterpret_cast<void *>(to), sizeof rec);
    }
    case IIC_SET_GROUP: sc->group = byte; return 0;
    case IIC_READ_DS2502_MEM:
    case IIC_READ_DS2502_ROM: return iic_ds2502_vect != nullptr ? iic_ds2502_vect(dev, cmd, data, flag, td) : 0;
    case IIC_READ_DS2432_ROM: return iic_ds2432_vect != nullptr ? iic_ds2432_vect(dev, cmd, data, flag, td) : 0;
    default: return ENODEV;
  }
}

void iic_dev_reset(void) {
  if (iic_dev != nullptr) destroy_dev(iic_dev);
  iic_dev = nullptr;
  table_t::destroy(&iic_sc_head);
  iic_ds2502_vect = nullptr;
  iic_ds2432_vect = nullptr;
}

}  // extern "C"
