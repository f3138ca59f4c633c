// /dev/smb: register-level SMBus access for user programs. Each opening
// process keeps a record of the device it addresses, its bus group and its
// transfer flags; a transfer holds the bus for its whole length, selects the
// group, and a failed transfer gets one recovery attempt through the
// board's hook before it is reported.

#include "dev/smb/smb_dev.h"

#include "dev/iicbus/iic.h"
#include "dev/iicbus/iic_openers.h"
#include "dev/smbus/smb_ctlr.h"
#include "platform/qrv_re.h"
#include "sys/conf.h"
#include "sys/syslog.h"
#include "sys/uio.h"

extern "C" {
smb_vector_t *smb_ds2432_vect;
struct cdev *smb_dev;
uint32_t smb_busy;
}

namespace {

using table_t = iic_opener_table<smb_softc, SMB_OPENERS, SMB_BUFSIZE>;
table_t *smb_sc_head;

constexpr int kBusWait = 2;  // seconds a blocked opener waits per attempt

// The 36-byte record of IIC_GET_STATS.
struct smb_stats_rec {
  struct smb_ctlr_stats ctlr;
  uint32_t openers;
};
static_assert(sizeof(smb_stats_rec) == 36);

struct proc *caller_proc() {
  struct thread *td = curthread;
  return td != nullptr ? td->td_proc : nullptr;
}

bool quiet(const smb_softc *sc) { return (sc->flags & SMB_F_QUIET_REC) != 0; }

int transfer(smb_softc *sc, uint8_t off, int n, bool is_read) {
  uint8_t *buf = smb_sc_head->buf;
  int e = is_read ? smb_ctlr_read(sc->addr, off, sc->flags, n, buf) : smb_ctlr_write(sc->addr, off, sc->flags, n, buf);
  if (e != 0 && smb_hw_error_recovery_vector != nullptr) {
    const struct smb_request req = {sc->addr, sc->flags};
    e = smb_hw_error_recovery_vector(&req, off, n, buf, is_read);
    if (e == 0 && !quiet(sc))
      kern_log(LOG_INFO, is_read ? "Successfully completed SMB read after bus recovery\n"
                                 : "Successfully completed SMB write after bus recovery\n");
  }
  if (e != 0 && !quiet(sc))
    kern_log(LOG_ERR,
             is_read ? "SMB read failed addr 0x%x, off 0x%x, group 0x%x, flags 0x%x, len 0x%x\n"
                     : "SMB write failed addr 0x%x, off 0x%x, group 0x%x, flags 0x%x, len 0x%x\n",
             sc->addr, off, sc->group, sc->flags, n);
  return e;
}

// One read or write: the record's device at its one-shot offset or the low
// byte of the file offset.
int smb_rw(struct uio *uio, bool is_read) {
  smb_softc *sc = smb_get_scp(caller_proc());
  if (sc == nullptr) return EINVAL;
  if (int e = smb_request_bus(sc); e != 0) return e;
  int e = 0;
  if (smb_hw_group_select_vector != nullptr && sc->group != SMB_NO_GROUP) e = smb_hw_group_select_vector(sc->group);
  if (e == 0) {
    uint8_t off = (sc->flags & SMB_F_ONESHOT) ? sc->offset : static_cast<uint8_t>(uio->offset);
    int n = uio->remaining < SMB_BUFSIZE ? uio->remaining : SMB_BUFSIZE;
    if (!is_read) e = uiomove(smb_sc_head->buf, n, uio);
    if (e == 0) e = transfer(sc, off, n, is_read);
    if (e == 0 && is_read) e = uiomove(smb_sc_head->buf, n, uio);
  }
  sc->flags = static_cast<uint8_t>(sc->flags & ~SMB_F_ONESHOT);
  (void)smb_release_bus(sc);
  return e;
}

void set_flag(smb_softc *sc, uint8_t flag, bool on) {
  sc->flags = static_cast<uint8_t>(on ? sc->flags | flag : sc->flags & ~flag);
}

}  // namespace

struct cdevsw smb_cdevsw = {D_VERSION, D_NEEDGIANT, "smb", smb_open, nullptr, smb_close, smb_read, smb_write,
                            smb_ioctl};

extern "C" {

// Called by each host controller once it attached; the first creates the
// device.
void smb_drvinit(void) {
  if (smb_dev != nullptr) return;
  smb_dev = make_dev(&smb_cdevsw, 0, UID_ROOT, GID_WHEEL, 0600, "smb");
}

int smb_open(struct cdev *, int, int, struct thread *td) {
  if (int e = table_t::create(&smb_sc_head); e != 0) return e;
  smb_softc *sc = smb_sc_head->claim(iic_opener_caller(td), true);
  if (sc == nullptr) return EAGAIN;
  sc->group = SMB_NO_GROUP;
  return 0;
}

int smb_close(struct cdev *, int, int, struct thread *) {
  table_t::destroy(&smb_sc_head);
  return 0;
}

struct smb_softc *smb_get_scp(struct proc *p) {
  if (smb_sc_head == nullptr || p == nullptr) return nullptr;
  return smb_sc_head->find(p->p_pid);
}

int smb_request_bus(struct smb_softc *sc) { return iic_opener_request_bus(sc, &smb_busy, "smbreq", kBusWait * hz); }
int smb_release_bus(struct smb_softc *sc) { return iic_opener_release_bus(sc, &smb_busy); }

int smb_read(struct cdev *, struct uio *uio, int) { return smb_rw(uio, true); }
int smb_write(struct cdev *, struct uio *uio, int) { return smb_rw(uio, false); }

int smb_ioctl(struct cdev *dev, u_long cmd, caddr_t data, int flag, struct thread *td) {
  smb_softc *sc = smb_get_scp(td != nullptr ? td->td_proc : caller_proc());
  if (sc == nullptr) return EINVAL;
  // The argument is as long as the command says: a byte or a word.
  auto word = [data] { return *reinterpret_cast<int32_t *>(data); };
  const uint8_t byte = *reinterpret_cast<uint8_t *>(data);
  switch (cmd) {
    case IIC_SET_NONBLOCK: set_flag(sc, IIC_OPENER_NONBLOCK, word() != 0); return 0;
    case IIC_SET_ADDR: sc->addr = byte; return 0;
    case IIC_SET_NOOFFSET: set_flag(sc, SMB_F_BYTE, word() != 0); return 0;
    case IIC_SET_OFFSET:
      sc->offset = static_cast<uint8_t>(word());
      set_flag(sc, SMB_F_ONESHOT, true);
      return 0;
    case IIC_SET_GROUP: sc->group = byte; return 0;
    case SMB_SET_QUIET: set_flag(sc, SMB_F_QUIET_REC, byte != 0); return 0;
    case IIC_GET_STATS: {
      smb_stats_rec rec = {};
      if (int e = smb_ctlr_get_stats(&rec.ctlr); e != 0) return e;
      rec.openers = smb_sc_head->live();
      uintptr_t to = *reinterpret_cast<uint32_t *>(data);
      return copyout(&rec, reinterpret_cast<void *>(to), sizeof rec);
    }
    case IIC_READ_DS2432_ROM: return smb_ds2432_vect != nullptr ? smb_ds2432_vect(dev, cmd, data, flag, td) : 0;
    default: return ENODEV;
  }
}

void smb_dev_reset(void) {
  if (smb_dev != nullptr) destroy_dev(smb_dev);
  smb_dev = nullptr;
  table_t::destroy(&smb_sc_head);
  smb_busy = 0;
  smb_ds2432_vect = nullptr;
}

}  // extern "C"
