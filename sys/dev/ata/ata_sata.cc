// Serial ATA links behind a taskfile-compatible channel: the phy reset
// over the control register, waiting for a connection, hot-plug events
// handed to the thread taskqueue, and the SATA transfer modes.

#include "dev/ata/ata.h"

#include "machine/clock.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/systm.h"

namespace {
// Brings a serial link up by writing a reset and then an idle value to the control register and
// polling the status register until a device shows. Later phy changes are found in the error
// register by ata_sata_phy_check_events and become a heap-allocated task, which ata_sata_phy_event
// runs and frees on the thread taskqueue. Start-up and hot-plug judge the link by the same
// connected() test. The reset and event paths need the channel's control, status and error slots
// filled in first.
constexpr uint32_t kConnectedGen1 = 0x113, kConnectedGen2 = 0x123;
constexpr uint32_t kComReset = 0x001, kIdleNoPowerStates = 0x300;
constexpr uint32_t kPhyChanged = 0x10000;
enum { kAttach = 1, kDetach = 2 };

struct ata_connect_task {
  struct task task;
  device_t dev;
  int action;
};

// The low 12 bits must match in full: 0x123 passes, while 0x023 counts as not connected.
bool connected(uint32_t status) {
  uint32_t s = status & 0xfff;
  return s == kConnectedGen1 || s == kConnectedGen2;
}

// Writes the control register and waits for its low nibble to read back.
bool control(struct ata_channel *ch, uint32_t value) {
  for (int tries = 0; tries < 10; tries++) {
    ATA_IDX_OUTL(ch, ATA_SCONTROL, value);
    DELAY(100);
    // The value is written again on each try, so one that did not stick gets ten chances, about 1
    // ms in all.
    if ((ATA_IDX_INL(ch, ATA_SCONTROL) & 0x0f) == (value & 0x0f)) return true;
  }
  return false;
}

void ata_sata_phy_event(void *context, int) {
  auto *tp = static_cast<struct ata_connect_task *>(context);
  auto *ch = static_cast<struct ata_channel *>(device_get_softc(tp->dev));
  mtx_lock(&Giant);
  if (tp->action == kAttach) {
    if (bootverbose) device_printf(tp->dev, "CONNECTED\n");
    ATA_RESET(tp->dev);
    (void)ata_identify(tp->dev);
  } else if (tp->action == kDetach) {
    ata_delete_children(tp->dev);
    {
      mtx_guard g(&ch->state_mtx);
      ch->state = ATA_IDLE;
    }
    if (bootverbose) device_printf(tp->dev, "DISCONNECTED\n");
  }
  mtx_unlock(&Giant);
  free(tp, M_ATA);
}
}  // namespace

int ata_sata_connect(struct ata_channel *ch) {
  uint32_t status = 0;
  int tries;
  // Polls every 10 ms for at most 100 rounds, about one second; tries reaches 100 only when no
  // round saw a link.
  for (tries = 0; tries < 100; tries++) {
    status = ATA_IDX_INL(ch, ATA_SSTATUS);
    if (connected(status)) break;
    DELAY(10000);
  }
  if (tries == 100) {
    if (bootverbose) device_printf(ch->dev, "SATA connect status=%08x\n", status);
    return 0;
  }
  if (bootverbose) device_printf(ch->dev, "SATA connect time=%dms\n", tries * 10);
  // Writing the bits back clears them, so changes raised while the link came up are not later
  // taken for a hot-plug event.
  ATA_IDX_OUTL(ch, ATA_SERROR, ATA_IDX_INL(ch, ATA_SERROR));
  return 1;
}

void ata_sata_phy_enable(struct ata_channel *ch) { (void)ata_sata_phy_reset(ch->dev); }

int ata_sata_phy_reset(device_t dev) {
  auto *ch = static_cast<struct ata_channel *>(device_get_softc(dev));
  // With the low nibble already zero no reset is issued; the link is only waited for.
  if ((ATA_IDX_INL(ch, ATA_SCONTROL) & 0x0f) == 0) return ata_sata_connect(ch);
  for (int attempt = 0; attempt < 10; attempt++) {
    (void)control(ch, kComReset);
    DELAY(5000);
    if (control(ch, kIdleNoPowerStates)) return ata_sata_connect(ch);
  }
  return 0;
}

void ata_sata_phy_check_events(device_t dev) {
  auto *ch = static_cast<struct ata_channel *>(device_get_softc(dev));
  uint32_t error = ATA_IDX_INL(ch, ATA_SERROR);
  ATA_IDX_OUTL(ch, ATA_SERROR, error);
  if (!(error & kPhyChanged)) return;
  // The direction comes from the link as it stands now, not from the error bits.
  ata_sata_queue_event(dev, connected(ATA_IDX_INL(ch, ATA_SSTATUS)));
}

void ata_sata_queue_event(device_t dev, bool attach) {
  // This can be reached from a channel's interrupt status hook, so the allocation must not sleep.
  auto *tp = static_cast<struct ata_connect_task *>(malloc(sizeof(struct ata_connect_task), M_ATA, M_NOWAIT | M_ZERO));
  if (tp == nullptr) return;  // the event is lost
  tp->dev = dev;
  tp->action = attach ? kAttach : kDetach;
  if (bootverbose) device_printf(dev, attach ? "CONNECT requested\n" : "DISCONNECT requested\n");
  TASK_INIT(&tp->task, 0, ata_sata_phy_event, tp);
  (void)taskqueue_enqueue(taskqueue_thread, &tp->task);
}

void ata_sata_setmode(device_t dev, int mode) {
  auto *atadev = static_cast<struct ata_device *>(device_get_softc(dev));
  auto *ch = static_cast<struct ata_channel *>(device_get_softc(device_get_parent(dev)));
  uint16_t caps = atadev->param.w[76];
  if (caps == 0 || caps == 0xffff) {
    // A parallel device behind a bridge.
    mode = ata_limit_mode(atadev, mode, ATA_UDMA5);
    if (ata_controlcmd(dev, ATA_SETFEATURES, ATA_SF_SETXFER, 0, static_cast<uint16_t>(mode)) == 0) atadev->mode = mode;
    return;
  }
  mode = ata_limit_mode(atadev, mode, ATA_UDMA6);
  (void)ata_controlcmd(dev, ATA_SETFEATURES, ATA_SF_SETXFER, 0, static_cast<uint16_t>(mode));
  bool gen2 = ch->r_io[ATA_SSTATUS].res != nullptr && (ATA_IDX_INL(ch, ATA_SSTATUS) & 0xfff) == kConnectedGen2;
  // The mode recorded is the link's speed, whatever transfer mode was sent to the device.
  atadev->mode = gen2 ? ATA_SA300 : ATA_SA150;
}
