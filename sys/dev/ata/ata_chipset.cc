// Chip code shared by the controllers: the cable checks, the timing-table
// index of a mode, the ATAPI test, and the generic controller's mode
// setting.

#include "dev/ata/ata.h"

#include "sys/errno.h"
#include "sys/systm.h"

bool ata_atapi(device_t dev) {
  auto *ch = static_cast<struct ata_channel *>(device_get_softc(device_get_parent(dev)));
  auto *atadev = static_cast<struct ata_device *>(device_get_softc(dev));
  return (atadev->unit == ATA_MASTER && (ch->devices & ATA_ATAPI_MASTER)) ||
         (atadev->unit == ATA_SLAVE && (ch->devices & ATA_ATAPI_SLAVE));
}

void ata_print_cable(device_t dev, const char *who) {
  device_printf(dev, "DMA limited to UDMA33, %s found non-ATA66 cable\n", who);
}

int ata_check_80pin(device_t dev, int mode) {
  auto *atadev = static_cast<struct ata_device *>(device_get_softc(dev));
  if (mode > ATA_UDMA2 && !(atadev->param.w[93] & ATA_CABLE_ID)) {
    ata_print_cable(dev, "device");
    mode = ATA_UDMA2;
  }
  return mode;
}

int ata_mode2idx(int mode) {
  if ((mode & ATA_DMA_MASK) == ATA_UDMA0) return (mode & ATA_MODE_MASK) + 8;
  if ((mode & ATA_DMA_MASK) == ATA_WDMA0) return (mode & ATA_MODE_MASK) + 5;
  return (mode & ATA_MODE_MASK) - ATA_PIO0;
}

void ata_generic_setmode(device_t dev, int mode) {
  auto *atadev = static_cast<struct ata_device *>(device_get_softc(dev));
  mode = ata_limit_mode(atadev, mode, ATA_UDMA2);
  mode = ata_check_80pin(dev, mode);
  if (ata_controlcmd(dev, ATA_SETFEATURES, ATA_SF_SETXFER, 0, static_cast<uint16_t>(mode)) == 0) atadev->mode = mode;
}

namespace {
// The controller-wide serialisation of chips whose channels cannot run at
// once, kept as the controller's instance variables.
struct ata_serialize {
  struct mtx locked_mtx;
  int locked_ch;
  device_t restart;  // the channel to start when the owner lets go
};
}  // namespace

int ata_serialize(device_t dev, int flags) {
  device_t ctlr = device_get_parent(dev);
  auto *ch = static_cast<struct ata_channel *>(device_get_softc(dev));
  auto *serial = static_cast<struct ata_serialize *>(device_get_ivars(ctlr));
  if (serial == nullptr) {
    serial = static_cast<struct ata_serialize *>(malloc(sizeof(struct ata_serialize), M_ATA, M_NOWAIT | M_ZERO));
    if (serial == nullptr) return ch->unit;  // nothing to serialise against yet
    mtx_init(&serial->locked_mtx, "ATA serialize lock", nullptr, MTX_DEF);
    serial->locked_ch = -1;
    device_set_ivars(ctlr, serial);
  }
  mtx_lock(&serial->locked_mtx);
  int res;
  switch (flags) {
    case ATA_LF_LOCK:
      if (serial->locked_ch == -1) serial->locked_ch = ch->unit;
      if (serial->locked_ch != ch->unit) serial->restart = dev;
      break;
    case ATA_LF_UNLOCK:
      if (serial->locked_ch == ch->unit) {
        serial->locked_ch = -1;
        if (device_t waiting = serial->restart; waiting != nullptr) {
          serial->restart = nullptr;
          mtx_unlock(&serial->locked_mtx);
          ata_start(waiting);
          return -1;
        }
      }
      break;
    case ATA_LF_WHICH:
      break;
  }
  res = serial->locked_ch;
  mtx_unlock(&serial->locked_mtx);
  return res;
}

void ata_serialize_free(device_t ctlr) {
  auto *serial = static_cast<struct ata_serialize *>(device_get_ivars(ctlr));
  if (serial == nullptr) return;
  mtx_destroy(&serial->locked_mtx);
  free(serial, M_ATA);
  device_set_ivars(ctlr, nullptr);
}
