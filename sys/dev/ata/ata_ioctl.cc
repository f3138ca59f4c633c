// /dev/ata, which lists, attaches, detaches and reinitialises channels and
// reaches the board's programmable logic where it shares channel 1; and
// the ioctls of ATA devices: IDENTIFY data, transfer modes and raw
// commands.

#include "dev/ata/ata_ioctl.h"

#include "dev/ata/ata.h"
#include "dev/ata/ata_disk.h"
#include "platform/qrv_re.h"
#include "platform/qrv_re_ops.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/param.h"
#include "sys/systm.h"

namespace {
constexpr int kGidOperator = 5;
// Null while no node exists, which makes a repeated create or destroy do nothing.
struct cdev *ata_node;

// One past the highest channel unit in use (the class's table may be
// larger).
int max_channel() {
  // Scans down from the top, past empty slots: with channels 0 and 2 in a table of 4 the result is
  // 3, and with no channel it is 0.
  for (int unit = devclass_get_maxunit(ata_devclass) - 1; unit >= 0; unit--)
    if (devclass_get_device(ata_devclass, unit) != nullptr) return unit + 1;
  return 0;
}

// Turns a unit number from the user into its channel. The range is checked before the lookup, and
// devp is written only when a device exists.
struct ata_channel *channel_record(int unit, device_t *devp) {
  if (unit < 0 || unit >= devclass_get_maxunit(ata_devclass)) return nullptr;
  device_t dev = devclass_get_device(ata_devclass, unit);
  if (dev == nullptr) return nullptr;
  *devp = dev;
  return static_cast<struct ata_channel *>(device_get_softc(dev));
}

// Both slots are cleared first, so an absent device shows as an empty name. Slot 0 is the master
// and slot 1 the slave; children that are not attached are skipped.
int list_devices(device_t dev, struct ata_ioc_devices *d) {
  memset(d->name, 0, sizeof d->name);
  memset(d->params, 0, sizeof d->params);
  device_t *children;
  int n;
  if (device_get_children(dev, &children, &n) != 0) return ENODEV;
  for (int i = 0; i < n; i++) {
    if (children[i] == nullptr || !device_is_attached(children[i])) continue;
    auto *atadev = static_cast<struct ata_device *>(device_get_softc(children[i]));
    if (atadev == nullptr) continue;
    int slot = atadev->unit == ATA_SLAVE ? 1 : 0;
    snprintf(d->name[slot], sizeof d->name[slot], "%s%d", device_get_name(children[i]),
             device_get_unit(children[i]));
    memcpy(d->params[slot], &atadev->param, sizeof d->params[slot]);
  }
  // The array from device_get_children belongs to the caller.
  free(children, M_TEMP);
  return 0;
}

int cpld_access(struct ata_cpld_access *a, bool write) {
  if (!re_has(RE_F_ATA_BOARD)) return ENOTTY;
  device_t dev;
  struct ata_channel *ch = channel_record(a->channel, &dev);
  if (ch == nullptr) return ENXIO;
  int (*routine)(struct cpld_req *) = write ? fimbrel_cpld_write32 : fimbrel_cpld_read32;
  if (routine == nullptr) return ENOTTY;
  struct cpld_req req = {a->reg, a->value};
  int error;
  {
    // No ATA transaction may start while the logic is addressed over the
    // same bus.
    mtx_guard g(&ch->state_mtx);
    error = routine(&req);
  }
  if (!write) a->value = req.data;
  // Threads sleeping on the channel are woken once the lock has been released.
  wakeup(ch);
  return error;
}

struct cdevsw ata_cdevsw = [] {
  struct cdevsw c = {};
  c.d_version = D_VERSION;
  // D_NEEDGIANT makes the kernel hold the Giant lock around ata_ioctl.
  c.d_flags = D_NEEDGIANT;
  c.d_name = "ata";
  c.d_ioctl = ata_ioctl;
  return c;
}();

// The largest transfer a raw command may ask for on the device's channel.
uint32_t largest_transfer(device_t dev) {
  // Without a DMA engine the limit is 64 KB, the same as the default set by ata_dmainit.
  auto *ch = static_cast<struct ata_channel *>(device_get_softc(device_get_parent(dev)));
  return ch->dma != nullptr ? ch->dma->max_iosize : 65536;
}

// Runs one user command through a kernel buffer: data is copied in for writes, the request is
// queued, its registers or sense data go back into ioc, and data is copied out for reads. A count
// of 0 is valid and uses no buffer.
int raw_request(device_t dev, struct ata_ioc_request *ioc) {
  // Negative counts are refused before the cast, which would turn them into huge sizes.
  if (ioc->count < 0 || static_cast<uint32_t>(ioc->count) > largest_transfer(dev)) return EINVAL;
  caddr_t buf = nullptr;
  if (ioc->count > 0) {
    buf = static_cast<caddr_t>(malloc(static_cast<size_t>(ioc->count), M_ATA, M_NOWAIT));
    if (buf == nullptr) return ENOMEM;
  }
  struct ata_request *request = ata_alloc_request();
  if (request == nullptr) {
    free(buf, M_ATA);
    return ENOMEM;
  }
  auto *udata = reinterpret_cast<void *>(static_cast<uintptr_t>(ioc->data));
  if ((ioc->flags & ATA_CMD_WRITE) && ioc->count > 0) {
    if (int error = copyin(udata, buf, static_cast<size_t>(ioc->count))) {
      free(buf, M_ATA);
      ata_free_request(request);
      return error;
    }
  }
  request->dev = dev;
  if (ioc->flags & ATA_CMD_ATAPI) {
    // This assignment has to precede the |= lines further down, which add their flags to it.
    request->flags = ATA_R_ATAPI;
    memcpy(request->u.atapi.ccb, ioc->u.atapi.ccb, 16);
  } else {
    request->u.ata.command = ioc->u.ata.command;
    request->u.ata.feature = ioc->u.ata.feature;
    request->u.ata.lba = ioc->u.ata.lba;
    request->u.ata.count = ioc->u.ata.count;
  }
  request->timeout = ioc->timeout;
  request->data = buf;
  request->bytecount = static_cast<uint32_t>(ioc->count);
  request->transfersize = request->bytecount;
  if (ioc->flags & ATA_CMD_CONTROL) request->flags |= ATA_R_CONTROL;
  if (ioc->flags & ATA_CMD_READ) request->flags |= ATA_R_READ;
  if (ioc->flags & ATA_CMD_WRITE) request->flags |= ATA_R_WRITE;
  // The results are read straight after this call, so the code depends on the request being
  // finished when it returns.
  ata_queue_request(request);
  if (request->flags & ATA_R_ATAPI) {
    memcpy(ioc->u.atapi.sense, request->u.atapi.sense, sizeof ioc->u.atapi.sense);
  } else {
    ioc->u.ata.command = request->u.ata.command;
    // The user's record has one byte for the feature, so the upper bits are dropped.
    ioc->u.ata.feature = static_cast<uint8_t>(request->u.ata.feature);
    ioc->u.ata.lba = request->u.ata.lba;
    ioc->u.ata.count = request->u.ata.count;
  }
  // The device's result travels in ioc->error, while the return value covers failures of this
  // routine itself; a caller has to look at both.
  ioc->error = request->result;
  int error = 0;
  if ((ioc->flags & ATA_CMD_READ) && ioc->count > 0) error = copyout(buf, udata, static_cast<size_t>(ioc->count));
  free(buf, M_ATA);
  ata_free_request(request);
  return error;
}
}  // namespace

int ata_ioctl(struct cdev *, u_long cmd, caddr_t data, int, struct thread *) {
  switch (cmd) {
    case ATA_IOC_GET_MAX_CHANNEL:
      *reinterpret_cast<int32_t *>(data) = max_channel();
      return 0;
    case ATA_IOC_REINIT:
    case ATA_IOC_ATTACH:
    case ATA_IOC_DETACH:
    case ATA_IOC_DEVICES: {
      device_t dev;
      // The four commands read the unit from the start of data. This works for ATA_IOC_DEVICES
      // because channel is the first field of its record.
      struct ata_channel *ch = channel_record(*reinterpret_cast<int32_t *>(data), &dev);
      if (ch == nullptr) return ENXIO;
      if (cmd == ATA_IOC_REINIT) {
        int error = ata_reinit(dev);
        // Called whatever ata_reinit returned; the caller still gets that error.
        ata_start(dev);
        return error;
      }
      if (cmd == ATA_IOC_ATTACH) return ata_attach(dev);
      if (cmd == ATA_IOC_DETACH) return ata_detach(dev);
      return list_devices(dev, reinterpret_cast<struct ata_ioc_devices *>(data));
    }
    case ATA_IOC_CPLD_READ:
    case ATA_IOC_CPLD_WRITE:
      return cpld_access(reinterpret_cast<struct ata_cpld_access *>(data), cmd == ATA_IOC_CPLD_WRITE);
    default:
      // Commands not handled above go to the RAID hook when one is set.
      if (ata_raid_ioctl_func != nullptr) return ata_raid_ioctl_func(cmd, data);
      return ENOTTY;
  }
}

void ata_cdev_create(void) {
  if (ata_node == nullptr) ata_node = make_dev(&ata_cdevsw, 0, UID_ROOT, kGidOperator, 0600, "ata");
}

void ata_cdev_destroy(void) {
  if (ata_node != nullptr) destroy_dev(ata_node);
  ata_node = nullptr;
}

int ata_device_ioctl(device_t dev, u_long cmd, caddr_t data) {
  auto *atadev = static_cast<struct ata_device *>(device_get_softc(dev));
  switch (cmd) {
    case ATA_IOC_REQUEST:
      return raw_request(dev, reinterpret_cast<struct ata_ioc_request *>(data));
    case ATA_IOC_GET_PARAMS:
      if (int error = ata_getparam(atadev, 0)) return error;
      memcpy(data, &atadev->param, sizeof atadev->param);
      return 0;
    case ATA_IOC_GET_MODE:
      *reinterpret_cast<int32_t *>(data) = atadev->mode;
      return 0;
    case ATA_IOC_SET_MODE:
      // The wanted mode is stored first and ATA_SETMODE may lower it: behind a 40-wire cable
      // ata_intel_new_setmode turns UDMA5 into UDMA2. The ioctl returns 0 either way, so the
      // lowered mode shows only through ATA_IOC_GET_MODE.
      atadev->mode = *reinterpret_cast<int32_t *>(data);
      ATA_SETMODE(device_get_parent(dev), dev);
      return 0;
    default:
      return ENOTTY;
  }
}
