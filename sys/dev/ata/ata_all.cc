// The ATA channel: attach, detach, reset and reinitialisation of a cable
// with its two device positions, identification of the devices found, the
// transfer-mode vocabulary, the channel interrupt and the layer's start-up.

#include "dev/ata/ata.h"

#include "i386/include/cpufunc.h"
#include "i386/include/mmio.h"
#include "i386/include/nexusvar.h"
#include "machine/clock.h"
#include "platform/qrv_bootdev.h"
#include "platform/qrv_re.h"
#include "sys/errno.h"
#include "sys/intr_config_hook.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/module.h"
#include "sys/param.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "vm/uma.h"

// Carries the parts of the ATA layer that the chip drivers share. Register access goes through a
// channel's r_io table, so the same code serves port and memory registers. ata_attach resets a
// channel, hooks its interrupt and has ata_identify create the children, unless start-up has
// postponed that to ata_boot_attach. From then on ata_interrupt completes the running request
// through the hw hooks, and ata_reinit resets the channel and sorts out which children and
// requests survive. The state and running fields are guarded by state_mtx, and resets are done
// while holding the channel's share of the controller.
MALLOC_DEFINE(M_ATA, "ata_generic", "ATA driver generic layer");

devclass_t ata_devclass;
int ata_dma = 1;
int atapi_dma = 1;
int ata_wc = 1;
// These are read from the loader's settings; the sysctls below show them read-only.
TUNABLE_INT("hw.ata.ata_dma", &ata_dma);
TUNABLE_INT("hw.ata.atapi_dma", &atapi_dma);
TUNABLE_INT("hw.ata.wc", &ata_wc);
int (*ata_raid_ioctl_func)(u_long cmd, caddr_t data);
uma_zone_t ata_request_zone, ata_composite_zone;

SYSCTL_NODE(_hw, OID_AUTO, ata, CTLFLAG_RD, 0, "ATA driver parameters");
SYSCTL_INT(_hw_ata, OID_AUTO, ata_dma, CTLFLAG_RD, &ata_dma, 0, "ATA disk DMA mode control");
SYSCTL_INT(_hw_ata, OID_AUTO, atapi_dma, CTLFLAG_RD, &atapi_dma, 0, "ATAPI device DMA mode control");
SYSCTL_INT(_hw_ata, OID_AUTO, wc, CTLFLAG_RD, &ata_wc, 0, "ATA disk write caching");

// --- Register access -------------------------------------------------------

namespace {
inline bool port_io(const ata_resource &r) { return rman_get_bustag(r.res) == I386_BUS_SPACE_IO; }
// The offset is in bytes from the start of the resource, for ports and memory alike.
inline uintptr_t where(const ata_resource &r) { return rman_get_bushandle(r.res) + static_cast<uintptr_t>(r.offset); }

// A register behind a memory window. A window the bus mapped is a device's
// (on the hosted board reached through its device-memory accessor by
// physical address); a block without a mapping is plain memory.
template <class T>
T mem_read(const ata_resource &r) {
#if defined(HALVERN_HOSTED)
  // The accessor handles aligned 32-bit words, so a narrower value is cut out of its word: a
  // 16-bit read at an address ending in 6 reads the word at 4 and shifts it right by 16. A value
  // must not straddle two words.
  if (rman_get_virtual(r.res) != nullptr) {
    uint64_t pa = rman_get_start(r.res) + (where(r) - reinterpret_cast<uintptr_t>(rman_get_virtual(r.res)));
    uint32_t word = board_mmio_read32(pa & ~3ull);
    return static_cast<T>(word >> (8 * (pa & 3)));
  }
#endif
  return *reinterpret_cast<volatile T *>(where(r));
}
template <class T>
void mem_write(const ata_resource &r, T v) {
#if defined(HALVERN_HOSTED)
  if (rman_get_virtual(r.res) != nullptr) {
    uint64_t pa = rman_get_start(r.res) + (where(r) - reinterpret_cast<uintptr_t>(rman_get_virtual(r.res)));
    uint32_t shift = static_cast<uint32_t>(8 * (pa & 3));
    uint32_t word = static_cast<uint32_t>(v);
    // A narrow write merges into the word read back: a byte at offset 1 gives shift 8 and mask
    // 0xff00, and the other three bytes are rewritten as read. Full words skip this, since
    // shifting 1u by 32 is undefined.
    if (sizeof(T) < 4) {
      uint32_t mask = ((1u << (8 * sizeof(T))) - 1) << shift;
      word = (board_mmio_read32(pa & ~3ull) & ~mask) | ((word << shift) & mask);
    }
    board_mmio_write32(pa & ~3ull, word);
    return;
  }
#endif
  *reinterpret_cast<volatile T *>(where(r)) = v;
}
}  // namespace

// Reads a register by resource and offset, without a channel. A width other than 1 or 2 is taken
// as 4.
uint32_t ata_res_read(struct rman_resource *res, int offset, int width) {
  const ata_resource r = {res, offset};
  if (port_io(r))
    return width == 1 ? inb(static_cast<u_int>(where(r))) : width == 2 ? inw(static_cast<u_int>(where(r)))
                                                                         : inl(static_cast<u_int>(where(r)));
  return width == 1 ? mem_read<uint8_t>(r) : width == 2 ? mem_read<uint16_t>(r) : mem_read<uint32_t>(r);
}
void ata_res_write(struct rman_resource *res, int offset, int width, uint32_t v) {
  const ata_resource r = {res, offset};
  if (port_io(r)) {
    if (width == 1)
      outb(static_cast<u_int>(where(r)), static_cast<uint8_t>(v));
    else if (width == 2)
      outw(static_cast<u_int>(where(r)), static_cast<uint16_t>(v));
    else
      outl(static_cast<u_int>(where(r)), v);
  } else if (width == 1) {
    mem_write<uint8_t>(r, static_cast<uint8_t>(v));
  } else if (width == 2) {
    mem_write<uint16_t>(r, static_cast<uint16_t>(v));
  } else {
    mem_write<uint32_t>(r, v);
  }
}

uint8_t ATA_IDX_INB(struct ata_channel *ch, int idx) {
  const ata_resource &r = ch->r_io[idx];
  // A register the channel does not have reads as all ones, in the wider forms below too, so
  // callers need no check of their own.
  if (r.res == nullptr) return 0xff;
  return port_io(r) ? inb(static_cast<u_int>(where(r))) : mem_read<uint8_t>(r);
}
uint16_t ATA_IDX_INW(struct ata_channel *ch, int idx) {
  const ata_resource &r = ch->r_io[idx];
  if (r.res == nullptr) return 0xffff;
  return port_io(r) ? inw(static_cast<u_int>(where(r))) : mem_read<uint16_t>(r);
}
uint32_t ATA_IDX_INL(struct ata_channel *ch, int idx) {
  const ata_resource &r = ch->r_io[idx];
  if (r.res == nullptr) return 0xffffffff;
  return port_io(r) ? inl(static_cast<u_int>(where(r))) : mem_read<uint32_t>(r);
}
void ATA_IDX_OUTB(struct ata_channel *ch, int idx, uint8_t v) {
  const ata_resource &r = ch->r_io[idx];
  // A write to a register the channel does not have is dropped.
  if (r.res == nullptr) return;
  if (port_io(r))
    outb(static_cast<u_int>(where(r)), v);
  else
    mem_write<uint8_t>(r, v);
}
void ATA_IDX_OUTW(struct ata_channel *ch, int idx, uint16_t v) {
  const ata_resource &r = ch->r_io[idx];
  if (r.res == nullptr) return;
  if (port_io(r))
    outw(static_cast<u_int>(where(r)), v);
  else
    mem_write<uint16_t>(r, v);
}
void ATA_IDX_OUTL(struct ata_channel *ch, int idx, uint32_t v) {
  const ata_resource &r = ch->r_io[idx];
  if (r.res == nullptr) return;
  if (port_io(r))
    outl(static_cast<u_int>(where(r)), v);
  else
    mem_write<uint32_t>(r, v);
}
// Reads count 16-bit units, not bytes, from the same register. The copy through memcpy lets the
// buffer have any alignment.
void ATA_IDX_INSW_STRM(struct ata_channel *ch, int idx, void *buf, int count) {
  auto *p = static_cast<uint8_t *>(buf);
  for (int i = 0; i < count; i++) {
    uint16_t w = ATA_IDX_INW(ch, idx);
    memcpy(p + 2 * i, &w, 2);
  }
}
void ATA_IDX_INSL_STRM(struct ata_channel *ch, int idx, void *buf, int count) {
  auto *p = static_cast<uint8_t *>(buf);
  for (int i = 0; i < count; i++) {
    uint32_t l = ATA_IDX_INL(ch, idx);
    memcpy(p + 4 * i, &l, 4);
  }
}
void ATA_IDX_OUTSW_STRM(struct ata_channel *ch, int idx, const void *buf, int count) {
  auto *p = static_cast<const uint8_t *>(buf);
  for (int i = 0; i < count; i++) {
    uint16_t w;
    // Copying into a local first allows an unaligned source buffer.
    memcpy(&w, p + 2 * i, 2);
    ATA_IDX_OUTW(ch, idx, w);
  }
}
void ATA_IDX_OUTSL_STRM(struct ata_channel *ch, int idx, const void *buf, int count) {
  auto *p = static_cast<const uint8_t *>(buf);
  for (int i = 0; i < count; i++) {
    uint32_t l;
    memcpy(&l, p + 4 * i, 4);
    ATA_IDX_OUTL(ch, idx, l);
  }
}

// Gives the read-side names the same locations as their write-side partners. The feature, count,
// command and control entries must be filled in before this runs.
void ata_default_registers(device_t dev) {
  auto *ch = static_cast<struct ata_channel *>(device_get_softc(dev));
  ch->r_io[ATA_ERROR] = ch->r_io[ATA_FEATURE];
  ch->r_io[ATA_IREASON] = ch->r_io[ATA_COUNT];
  ch->r_io[ATA_STATUS] = ch->r_io[ATA_COMMAND];
  ch->r_io[ATA_ALTSTAT] = ch->r_io[ATA_CONTROL];
}

void ata_udelay(int interval) { DELAY(interval); }

// --- Channel life cycle ----------------------------------------------------

namespace {
// Set from module load during boot until ata_boot_attach has run. While it is set, ata_attach
// leaves identification to that function.
struct intr_config_hook *ata_delayed_attach;

// Waits for the channel's share of the controller.
void take_share(device_t dev, struct ata_channel *ch, const char *wmesg) {
  while (ATA_LOCKING(dev, ATA_LF_LOCK) != ch->unit) (void)tsleep(&wmesg, PRIBIO, wmesg, 1);
}

void intr_handler(void *data) { (void)ata_interrupt(data); }

// The device records a channel made outlive their children when the bus
// deletes the channel's children before detaching it; the channel frees
// them itself.
void forget_record(struct ata_channel *ch, void *atadev) {
  // Clearing the slot before the free keeps ata_detach, which sweeps the same array, from freeing
  // the record twice.
  for (auto &m : ch->made)
    if (m == atadev) m = nullptr;
  free(atadev, M_ATA);
}

// Deletes a child and the device record the channel made for it.
void delete_child(device_t dev, device_t child) {
  // Fetched first, because the child can no longer be asked once it is deleted.
  void *atadev = device_get_softc(child);
  (void)device_delete_child(dev, child);
  forget_record(static_cast<struct ata_channel *>(device_get_softc(dev)), atadev);
}

// The boot position of a disk number, or -1 past the board's table.
int boot_position(int disk) {
  // Besides numbers outside 0 to 3, a board without a description also has no position.
  if (disk < 0 || disk > 3 || this_re == nullptr) return -1;
  return static_cast<int>(this_re->disk_bootdev[disk]);
}
}  // namespace

void ata_delete_children(device_t dev) {
  device_t *children;
  int nchildren;
  if (device_get_children(dev, &children, &nchildren) != 0) return;
  for (int i = 0; i < nchildren; i++)
    if (children[i] != nullptr) delete_child(dev, children[i]);
  free(children, M_TEMP);
}

// Names the one channel whose interrupt, locks and queue may already exist when it attaches;
// attach, detach and reinit treat it differently.
bool ata_cpld_channel(device_t dev) {
  return this_re != nullptr && re_has(RE_F_ATA_BOARD) && device_get_unit(dev) == 1;
}

int ata_probe(device_t) { return 0; }

int ata_attach(device_t dev) {
  auto *ch = static_cast<struct ata_channel *>(device_get_softc(dev));
  // On this channel an interrupt that is already present means the locks and queue are live as
  // well and must not be initialised again. On any other channel it means the channel is attached
  // already.
  bool sharing = ata_cpld_channel(dev) && ch->r_irq != nullptr;
  if (!sharing && ch->r_irq != nullptr) return EEXIST;
  ch->dev = dev;
  ch->state = ATA_IDLE;
  if (sharing) {
    ch->flags |= ATA_NO_SLAVE;
  } else {
    // The locks come before the interrupt, because ata_interrupt takes state_mtx at once.
    mtx_init(&ch->state_mtx, "ATA state lock", nullptr, MTX_DEF);
    mtx_init(&ch->queue_mtx, "ATA queue lock", nullptr, MTX_DEF);
    ata_queue_of(ch).init();
    ch->freezepoint = nullptr;
    ch->running = nullptr;
  }
  take_share(dev, ch, "ataatch");
  // A shared channel is already in use, so the state lock keeps its interrupt handler out during
  // the reset. A fresh channel has no handler yet.
  if (sharing) mtx_lock(&ch->state_mtx);
  ATA_RESET(dev);
  if (sharing) mtx_unlock(&ch->state_mtx);
  (void)ATA_LOCKING(dev, ATA_LF_UNLOCK);
  if (!sharing) {
    int rid = 0;
    ch->r_irq = bus_alloc_resource(dev, SYS_RES_IRQ, &rid, 0, ~0u, 1, RF_SHAREABLE | RF_ACTIVE);
    if (ch->r_irq == nullptr) {
      device_printf(dev, "unable to allocate interrupt\n");
      // The locks made above are destroyed again, so that another attach can initialise them.
      mtx_destroy(&ch->state_mtx);
      mtx_destroy(&ch->queue_mtx);
      return ENXIO;
    }
    if (int error = bus_setup_intr(dev, ch->r_irq, INTR_TYPE_BIO | INTR_ENTROPY | INTR_MPSAFE, intr_handler, ch,
                                   &ch->ih)) {
      device_printf(dev, "unable to setup interrupt\n");
      // The failed attach keeps nothing: the interrupt goes back and the
      // next attach starts afresh.
      (void)bus_release_resource(dev, SYS_RES_IRQ, rid, ch->r_irq);
      ch->r_irq = nullptr;
      mtx_destroy(&ch->state_mtx);
      mtx_destroy(&ch->queue_mtx);
      return error;
    }
  }
  // With the hook pending, ata_boot_attach identifies this channel later; otherwise it happens
  // now.
  if (ata_delayed_attach == nullptr) (void)ata_identify(dev);
  return 0;
}

int ata_detach(device_t dev) {
  auto *ch = static_cast<struct ata_channel *>(device_get_softc(dev));
  // A channel without an interrupt was never fully attached, or has been detached already.
  if (ch == nullptr || ch->r_irq == nullptr) return ENXIO;
  bool sharing = ata_cpld_channel(dev);
  if (!sharing) {
    mtx_guard g(&ch->state_mtx);
    // Stalls the queue before the children go away.
    ch->state |= ATA_STALL_QUEUE;
  }
  ata_delete_children(dev);
  // What is still in the array belongs to children the bus deleted earlier; delete_child has
  // cleared the entries it dealt with.
  for (auto &m : ch->made)
    if (m != nullptr) forget_record(ch, m);
  // A shared channel keeps its interrupt and locks, which its other user still needs.
  if (!sharing) {
    (void)bus_teardown_intr(dev, ch->r_irq, ch->ih);
    (void)bus_release_resource(dev, SYS_RES_IRQ, rman_get_rid(ch->r_irq), ch->r_irq);
    ch->r_irq = nullptr;
    mtx_destroy(&ch->state_mtx);
    mtx_destroy(&ch->queue_mtx);
  }
  return 0;
}


// Resets the channel and asks the attached children whether they are still there. Those that are
// gone are deleted; the request that was running is failed if its device went, and queued again
// otherwise.
int ata_reinit(device_t dev) {
  auto *ch = static_cast<struct ata_channel *>(device_get_softc(dev));
  if (ch == nullptr || ch->r_irq == nullptr) return ENXIO;
  if (bootverbose) device_printf(dev, "reiniting channel ..\n");
  take_share(dev, ch, "atarini");
  struct ata_request *request;
  {
    mtx_guard g(&ch->state_mtx);
    // Taking the request out under the lock means that an interrupt arriving now finds nothing to
    // complete. Its timeout is stopped for the same reason.
    if ((request = ch->running) != nullptr) callout_stop(&request->callout);
    ch->running = nullptr;
    ch->state |= ATA_STALL_QUEUE;
  }
  bool sharing = ata_cpld_channel(dev);
  if (sharing) mtx_lock(&ch->state_mtx);
  ATA_RESET(dev);
  if (sharing) mtx_unlock(&ch->state_mtx);

  // Giant covers the walk and the deletions, which change the device tree.
  mtx_lock(&Giant);
  device_t *children;
  int nchildren;
  if (device_get_children(dev, &children, &nchildren) == 0) {
    // Goes from the last child to the first.
    for (int i = nchildren - 1; i >= 0; i--) {
      if (children[i] == nullptr || !device_is_attached(children[i])) continue;
      // Zero means the device is still present. Any other answer leads to its removal below.
      if (ATA_REINIT(children[i]) == 0) continue;
      if (request != nullptr && request->dev == children[i]) {
        request->result = ENXIO;
        device_printf(request->dev, "FAILURE - device detached\n");
        // A request marked as timed out is being completed elsewhere, so finishing it here as well
        // would complete it twice.
        if (!(request->flags & ATA_R_TIMEOUT))
          ata_finish(request);
        else
          request->dev = nullptr;  // its completion must not reach the deleted device
        // Already dealt with, so the requeue step further down must skip it.
        request = nullptr;
      }
      int pos = boot_position(ad_position(children[i]));
      // A disk that has gone must no longer be offered as a boot device.
      if (pos >= 0) pavrin_remove_from_bootmask(pos);
      delete_child(dev, children[i]);
    }
    free(children, M_TEMP);
  }
  mtx_unlock(&Giant);

  // The device survived, so its interrupted request is run again from the start.
  if (request != nullptr && !(request->flags & ATA_R_TIMEOUT)) {
    device_printf(request->dev, "WARNING - %s requeued due to channel reset", ata_cmd2str(request));
    // The LBA belongs to the ATA form of the union; for a packet or control request it would print
    // unrelated bytes.
    if (!(request->flags & (ATA_R_ATAPI | ATA_R_CONTROL)))
      printf(" LBA=%ju", static_cast<uintmax_t>(request->u.ata.lba));
    printf("\n");
    request->flags |= ATA_R_REQUEUE;
    ata_queue_request(request);
  }
  {
    mtx_guard g(&ch->state_mtx);
    // Ends the stall set above. It has to happen before ata_start, so that the queue can move
    // again.
    ch->state = ATA_IDLE;
  }
  (void)ATA_LOCKING(dev, ATA_LF_UNLOCK);
  if (bootverbose) device_printf(dev, "reinit done ..\n");
  ata_start(dev);
  return 0;
}

// Waits for the running request to end, looking again every tenth of a second, and then claims the
// channel. There is no limit on the wait.
int ata_suspend(device_t dev) {
  auto *ch = static_cast<struct ata_channel *>(device_get_softc(dev));
  if (ch == nullptr) return ENXIO;
  for (;;) {
    mtx_lock(&ch->state_mtx);
    if (ch->state == ATA_IDLE) {
      // Marking the idle channel active with no request running keeps new ones from starting until
      // ata_resume.
      ch->state = ATA_ACTIVE;
      mtx_unlock(&ch->state_mtx);
      break;
    }
    mtx_unlock(&ch->state_mtx);
    (void)tsleep(ch, PRIBIO, "atasusp", hz / 10);
  }
  (void)ATA_LOCKING(dev, ATA_LF_UNLOCK);
  return 0;
}

int ata_resume(device_t dev) {
  // ata_reinit sets the state back to idle, which undoes the claim made by ata_suspend.
  int error = ata_reinit(dev);
  ata_start(dev);
  return error;
}

// Returns 1 when the interrupt completed a request and 0 when it was foreign, unexpected or just
// one step of a longer transfer.
int ata_interrupt(void *data) {
  auto *ch = static_cast<struct ata_channel *>(data);
  mtx_lock(&ch->state_mtx);
  struct ata_request *request = ch->running;
  // The status hook is asked before the request is tested, so a controller that acknowledges its
  // interrupt there does so even with nothing running.
  if ((ch->hw.status != nullptr && !ch->hw.status(ch->dev)) || request == nullptr) {
    mtx_unlock(&ch->state_mtx);
    return 0;
  }
  if (ch->state == ATA_IDLE) {
    device_printf(request->dev, "interrupt on idle channel ignored\n");
    mtx_unlock(&ch->state_mtx);
    return 0;
  }
  // Zero means the request expects further interrupts, so it stays the running one.
  if (ch->hw.end_transaction(request) == 0) {
    mtx_unlock(&ch->state_mtx);
    return 0;
  }
  ch->running = nullptr;
  // If ATA_STALL_QUEUE has been added to the state, the comparison fails and the stall survives.
  if (ch->state == ATA_ACTIVE) ch->state = ATA_IDLE;
  mtx_unlock(&ch->state_mtx);
  (void)ATA_LOCKING(ch->dev, ATA_LF_UNLOCK);
  // Called after the lock and the controller share are released, so completion work can start the
  // next request.
  ata_finish(request);
  return 1;
}

// --- Identification --------------------------------------------------------

namespace {
// The record becomes the child's softc, through which the rest of the layer finds it. On failure
// the caller still owns the record.
device_t ata_add_child(device_t parent, struct ata_device *atadev, int unit) {
  device_t child = device_add_child(parent, nullptr, unit);
  if (child == nullptr) return nullptr;
  device_set_softc(child, atadev);
  device_quiet(child);
  atadev->dev = child;
  // Cautious starting values: single sectors and PIO, until the device has been identified.
  atadev->max_iosize = DEV_BSIZE;
  atadev->mode = ATA_PIO_MAX;
  return child;
}

// The allocation does not sleep, so a null result has to be handled.
struct ata_device *new_device(int position) {
  auto *d = static_cast<struct ata_device *>(malloc(sizeof(struct ata_device), M_ATA, M_NOWAIT | M_ZERO));
  if (d != nullptr) d->unit = position;
  return d;
}
}  // namespace

int ata_identify(device_t dev) {
  auto *ch = static_cast<struct ata_channel *>(device_get_softc(dev));
  struct ata_device *master = nullptr, *slave = nullptr;
  // The device bits were left by the last reset and decide which positions get a record.
  if (ch->devices & (ATA_ATA_MASTER | ATA_ATAPI_MASTER)) {
    if ((master = new_device(ATA_MASTER)) == nullptr) {
      device_printf(dev, "out of memory\n");
      return ENOMEM;
    }
  }
  if (ch->devices & (ATA_ATA_SLAVE | ATA_ATAPI_SLAVE)) {
    if ((slave = new_device(ATA_SLAVE)) == nullptr) {
      free(master, M_ATA);
      device_printf(dev, "out of memory\n");
      return ENOMEM;
    }
  }
  // The children are added master first; the slave is identified first.
  int base = 2 * device_get_unit(dev);
  // Disks get fixed unit numbers by position: on channel 1 the master is 2 and the slave 3,
  // whether or not the other exists.
  struct {
    struct ata_device *d;
    int ata_bit, unit;
    device_t child;
  } order[] = {{master, ATA_ATA_MASTER, base, nullptr}, {slave, ATA_ATA_SLAVE, base + 1, nullptr}};
  for (auto &o : order) {
    if (o.d == nullptr) continue;
    // Packet devices pass -1, which lets the bus choose the number.
    int unit = (ch->devices & o.ata_bit) ? o.unit : -1;
    if ((o.child = ata_add_child(dev, o.d, unit)) == nullptr) {
      free(o.d, M_ATA);
      continue;
    }
    // Remembered by position so that ata_detach can free the record even if the bus has deleted
    // the child.
    ch->made[o.d->unit == ATA_SLAVE ? 1 : 0] = o.d;
  }
  for (int i = 1; i >= 0; i--)
    if (order[i].child != nullptr && ata_getparam(order[i].d, 1) != 0) delete_child(dev, order[i].child);
  (void)bus_generic_probe(dev);
  (void)bus_generic_attach(dev);
  return 0;
}

// --- IDENTIFY strings and modes ---------------------------------------------

void bswap(int8_t *buf, int len) {
  auto *p = reinterpret_cast<uint8_t *>(buf);
  for (int i = 0; i + 1 < len; i += 2) {
    uint8_t t = p[i];
    p[i] = p[i + 1];
    p[i + 1] = t;
  }
}

// Turns NULs and underscores into blanks, then trailing blanks into NULs. A field that is full to
// its last byte ends up without a terminator.
void btrim(int8_t *buf, int len) {
  for (int i = 0; i < len; i++)
    if (buf[i] == 0 || buf[i] == '_') buf[i] = ' ';
  for (int i = len - 1; i >= 0 && buf[i] == ' '; i--) buf[i] = 0;
}

// The eight characters "  AB  CD" come out as "AB CD" and a NUL. The destination needs room for
// len bytes, and a result that fills them is not terminated.
void bpack(int8_t *src, int8_t *dst, int len) {
  int j = 0;
  bool in_run = false;
  for (int i = 0; i < len; i++) {
    if (src[i] == ' ') {
      // A run of blanks keeps its first; one at the start goes.
      if (!in_run && i != 0) dst[j++] = ' ';
      in_run = true;
      continue;
    }
    in_run = false;
    dst[j++] = src[i];
  }
  if (j < len) dst[j] = 0;
}

namespace {
bool printable(uint8_t c) { return c >= 0x20 && c <= 0x7e; }
// These makers' models arrive in reading order, so swapping would scramble them. The test has to
// see the raw bytes.
bool unswapped_model(const char *m) {
  return !strncmp(m, "FX", 2) || !strncmp(m, "NEC", 3) || !strncmp(m, "Pioneer", 7) || !strncmp(m, "SHARP", 5);
}
void clean(int8_t *field, int len, bool swap) {
  if (swap) bswap(field, len);
  btrim(field, len);
  // Sized for the longest field, the model; len must not exceed 40.
  int8_t packed[40];
  bpack(field, packed, len);
  memcpy(field, packed, static_cast<size_t>(len));
}
}  // namespace

int ata_clean_params(struct ata_params *ap) {
  auto *m = reinterpret_cast<uint8_t *>(ap->model());
  // Without a printable character in either of the first two bytes there is no usable
  // identification. Both are looked at because the pair may still be swapped.
  if (!printable(m[0]) && !printable(m[1])) return ENXIO;
  // Decided once, before the model is altered, and then applied to all three strings.
  bool swap = !unswapped_model(ap->model());
  clean(reinterpret_cast<int8_t *>(ap->model()), 40, swap);
  clean(reinterpret_cast<int8_t *>(ap->revision()), 8, swap);
  clean(reinterpret_cast<int8_t *>(ap->serial()), 20, swap);
  return 0;
}

namespace {
// The two CFA values identify memory cards that behave as disks, so they are excluded even if the
// ATAPI bit is set.
bool atapi_config(uint16_t config) {
  return (config & ATA_PROTO_ATAPI) && config != ATA_CFA_MAGIC1 && config != ATA_CFA_MAGIC2;
}
}  // namespace

// Returns an upper bound, not a final mode; ata_limit_mode narrows such a value to what the device
// supports. A packet device must offer UDMA2 or better and must not signal data requests by
// interrupt, while a disk may also qualify through multiword DMA.
int ata_first_mode(struct ata_channel *ch, const struct ata_params *ap) {
  if (atapi_config(ap->config())) {
    if (atapi_dma && ch->dma != nullptr && (ap->config() & ATA_DRQ_MASK) != ATA_DRQ_INTR &&
        ata_umode(ap) >= ATA_UDMA2)
      return ATA_DMA_MAX;
    return ATA_PIO_MAX;
  }
  if (ata_dma && ch->dma != nullptr && (ata_umode(ap) > 0 || ata_wmode(ap) > 0)) return ATA_DMA_MAX;
  return ATA_PIO_MAX;
}

int ata_getparam(struct ata_device *atadev, int init) {
  device_t parent = device_get_parent(atadev->dev);
  auto *ch = static_cast<struct ata_channel *>(device_get_softc(parent));
  uint8_t command;
  bool master = atadev->unit == ATA_MASTER;
  // The position's device bit selects the command. A position where the reset found nothing fails
  // without touching the bus.
  if (ch->devices & (master ? ATA_ATAPI_MASTER : ATA_ATAPI_SLAVE))
    command = ATA_ATAPI_IDENTIFY;
  else if (ch->devices & (master ? ATA_ATA_MASTER : ATA_ATA_SLAVE))
    command = ATA_ATA_IDENTIFY;
  else
    return ENXIO;

  int error = 0;
  // Makes up to two attempts with a new request for each, since the request's own retry count is
  // 0.
  for (int retry = 0; retry < 2; retry++) {
    struct ata_request *request = ata_alloc_request();
    if (request == nullptr) return ENOMEM;
    request->dev = atadev->dev;
    request->timeout = 1;
    request->retries = 0;
    request->u.ata.command = command;
    request->flags = ATA_R_READ | ATA_R_AT_HEAD | ATA_R_DIRECT | ATA_R_QUIET;
    request->data = reinterpret_cast<caddr_t>(&atadev->param);
    request->bytecount = sizeof(struct ata_params);
    request->donecount = 0;
    request->transfersize = DEV_BSIZE;
    ata_queue_request(request);
    error = request->result;
    // A request carrying ATA_R_DANGER2 is not freed here.
    if (!(request->flags & ATA_R_DANGER2)) ata_free_request(request);
    if (error == 0) break;
  }
  if (ata_clean_params(&atadev->param) != 0) return error != 0 ? error : ENXIO;
  struct ata_params *ap = &atadev->param;
  if (bootverbose)
    printf("ata%d-%s: pio=%s wdma=%s udma=%s cable=%s wire\n", device_get_unit(parent), master ? "master" : "slave",
           ata_mode2str(ata_pmode(ap)), ata_mode2str(ata_wmode(ap)), ata_mode2str(ata_umode(ap)),
           (ap->w[93] & ATA_CABLE_ID) ? "80" : "40");
  if (init) {
    char buffer[64];
    // The precisions bound the reads, because a full field has no terminator. At most 40 + 1 + 8
    // characters are written, which fits the buffer.
    snprintf(buffer, sizeof buffer, "%.40s/%.8s", ap->model(), ap->revision());
    device_set_desc_copy(atadev->dev, buffer);
    // A caller passing init as 0 keeps the mode already in use, as well as the description.
    atadev->mode = ata_first_mode(ch, ap);
  }
  return 0;
}

const char *ata_mode2str(int mode) {
  switch (mode) {
    // The value ata_wmode and ata_umode return when the device has no such mode.
    case -1: return "UNSUPPORTED";
    case ATA_PIO0: return "PIO0";
    case ATA_PIO1: return "PIO1";
    case ATA_PIO2: return "PIO2";
    case ATA_PIO3: return "PIO3";
    case ATA_PIO4: return "PIO4";
    case ATA_WDMA0: return "WDMA0";
    case ATA_WDMA1: return "WDMA1";
    case ATA_WDMA2: return "WDMA2";
    case ATA_UDMA0: return "UDMA16";
    case ATA_UDMA1: return "UDMA25";
    case ATA_UDMA2: return "UDMA33";
    case ATA_UDMA3: return "UDMA40";
    case ATA_UDMA4: return "UDMA66";
    case ATA_UDMA5: return "UDMA100";
    case ATA_UDMA6: return "UDMA133";
    case ATA_SA150: return "SATA150";
    case ATA_SA300: return "SATA300";
    case ATA_USB: return "USB";
    case ATA_USB1: return "USB1";
    case ATA_USB2: return "USB2";
    default: return (mode & ATA_DMA_MASK) ? "BIOSDMA" : "BIOSPIO";
  }
}

int ata_pmode(const struct ata_params *ap) {
  // Word 64 counts only if word 53 says that words 64 to 70 are valid.
  if (ap->w[53] & ATA_FLAG_64_70) {
    if (ap->w[64] & 0x2) return ATA_PIO4;
    if (ap->w[64] & 0x1) return ATA_PIO3;
  }
  // Without word 64 the multiword DMA modes serve as a guide to the PIO speed: WDMA2 implies PIO4,
  // WDMA1 PIO3 and WDMA0 PIO2.
  if (ap->w[63] & 0x4) return ATA_PIO4;
  if (ap->w[63] & 0x2) return ATA_PIO3;
  if (ap->w[63] & 0x1) return ATA_PIO2;
  // The oldest form is a number in the high byte: 0x0200 gives PIO2. The value 3 falls through to
  // PIO0, so there is always a result.
  int old = (ap->w[51] >> 8) & 0x3;
  if (old == 2) return ATA_PIO2;
  if (old == 1) return ATA_PIO1;
  return ATA_PIO0;
}

// Tests the fastest mode first, as a device sets a bit for each mode it supports.
int ata_wmode(const struct ata_params *ap) {
  if (ap->w[63] & 0x4) return ATA_WDMA2;
  if (ap->w[63] & 0x2) return ATA_WDMA1;
  if (ap->w[63] & 0x1) return ATA_WDMA0;
  return -1;
}

int ata_umode(const struct ata_params *ap) {
  if (ap->w[53] & ATA_FLAG_88) {
    // The highest set bit wins: 0x003f gives bit 5, UDMA5. Bits above 6 are ignored.
    for (int bit = 6; bit >= 0; bit--)
      if (ap->w[88] & (1u << bit)) return ATA_UDMA0 + bit;
  }
  return -1;
}

// Lowers a mode to what both chip and device allow; a maxmode of 0 means no chip limit. It relies
// on the modes being numbered PIO, then WDMA, then UDMA: if UDMA5 is asked of a device with
// nothing better than WDMA2, the first test fails and the second yields WDMA2.
int ata_limit_mode(struct ata_device *atadev, int mode, int maxmode) {
  if (maxmode && mode > maxmode) mode = maxmode;
  if (mode >= ATA_UDMA0 && ata_umode(&atadev->param) > 0) return min(mode, ata_umode(&atadev->param));
  if (mode >= ATA_WDMA0 && ata_wmode(&atadev->param) > 0) return min(mode, ata_wmode(&atadev->param));
  if (mode > ata_pmode(&atadev->param)) return min(mode, ata_pmode(&atadev->param));
  return mode;
}

// --- Defaults of the "ata" interface ------------------------------------------

namespace {
// Without a controller lock, answering with the channel's own unit makes take_share succeed at the
// first try.
int ata_null_locking(device_t dev, int) {
  auto *ch = static_cast<struct ata_channel *>(device_get_softc(dev));
  return ch->unit;
}
void ata_null_setmode(device_t, device_t dev) {
  auto *atadev = static_cast<struct ata_device *>(device_get_softc(dev));
  // A controller that offers no mode setting is held to PIO.
  atadev->mode = ata_limit_mode(atadev, atadev->mode, ATA_PIO_MAX);
}
void ata_default_reset(device_t dev) { ata_generic_reset(dev); }
}  // namespace

KOBJ_METHOD_DEFINE(ata_locking, static_cast<ata_locking_t *>(ata_null_locking));
KOBJ_METHOD_DEFINE(ata_setmode, static_cast<ata_setmode_t *>(ata_null_setmode));
KOBJ_METHOD_DEFINE(ata_reset, static_cast<ata_reset_t *>(ata_default_reset));
// A child without a reinit method reports an error, which ata_reinit treats as a device that has
// gone.
KOBJ_METHOD_DEFINE(ata_reinit, kobj_error_method);

// --- Start-up ------------------------------------------------------------------

namespace {
void ata_boot_attach() {
  mtx_lock(&Giant);
  // Walks the unit numbers, which may have gaps, hence the checks for a missing device or softc.
  for (int unit = 0; unit < devclass_get_maxunit(ata_devclass); unit++) {
    device_t dev = devclass_get_device(ata_devclass, unit);
    if (dev != nullptr && device_get_softc(dev) != nullptr) (void)ata_identify(dev);
  }
  if (ata_delayed_attach != nullptr) {
    // Releasing the hook lets start-up proceed, so it comes after the disks have been found. With
    // the pointer cleared, channels attached later identify their devices at once.
    config_intrhook_disestablish(ata_delayed_attach);
    free(ata_delayed_attach, M_TEMP);
    ata_delayed_attach = nullptr;
  }
  mtx_unlock(&Giant);
}
void ata_boot_attach_hook(void *) { ata_boot_attach(); }
}  // namespace


namespace {
int ata_module_event_handler(module_t, int what, void *) {
  if (what == MOD_LOAD) {
    ata_cdev_create();
    // During boot interrupts do not work yet, and identification depends on them, so it waits for
    // a hook that runs once they do.
    if (cold) {
      ata_delayed_attach = static_cast<struct intr_config_hook *>(
          malloc(sizeof(struct intr_config_hook), M_TEMP, M_NOWAIT | M_ZERO));
      if (ata_delayed_attach == nullptr) {
        printf("ata: malloc of delayed attach hook failed\n");
        return EIO;
      }
      ata_delayed_attach->ich_func = ata_boot_attach_hook;
      if (config_intrhook_establish(ata_delayed_attach) != 0) {
        printf("ata: config_intrhook_establish failed\n");
        free(ata_delayed_attach, M_TEMP);
        // If the hook cannot be registered, clearing the pointer makes ata_attach identify devices
        // directly.
        ata_delayed_attach = nullptr;
      }
    }
    return 0;
  }
  if (what == MOD_UNLOAD) {
    ata_cdev_destroy();
    return 0;
  }
  return EOPNOTSUPP;
}

moduledata_t ata_moduledata = {"ata", ata_module_event_handler, nullptr};
}  // namespace

void ata_init(void) {
  // A second call must not replace zones that are already in use.
  if (ata_request_zone != nullptr) return;
  ata_request_zone = uma_zcreate("ata_request", sizeof(struct ata_request), nullptr, nullptr, nullptr, nullptr, 0, 0);
  ata_composite_zone =
      uma_zcreate("ata_composite", sizeof(struct ata_composite), nullptr, nullptr, nullptr, nullptr, 0, 0);
}

DECLARE_MODULE(ata, ata_moduledata, SI_SUB_DRIVERS, SI_ORDER_MIDDLE);
MODULE_VERSION(ata, 1);
// Runs before the module's own start at SI_ORDER_MIDDLE, so the zones exist before a request is
// allocated.
SYSINIT(atadev, SI_SUB_DRIVERS, SI_ORDER_SECOND, ata_init, nullptr);

void ata_uninit(void) {
  uma_zdestroy(ata_composite_zone);
  uma_zdestroy(ata_request_zone);
  // Lets a later ata_init create the zones afresh.
  ata_composite_zone = ata_request_zone = nullptr;
}
