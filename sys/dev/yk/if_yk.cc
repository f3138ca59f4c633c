// The management ports on a Yukon controller: the controller driver
// "mykc" on the PCI bus (claimed only at bus 2, slot 2), one child "fxp"
// per port, the late attach that makes the ports interface devices, their
// output, device changes and multicast filter, the statistics timer, and
// the calls the common module makes into the driver.

#include "dev/yk/if_ykvar.h"

#include "dev/fimbrel/vorline_mgmt.h"
#include "dev/fxp/fxp_ifdconfig.h"
#include "dev/pci/pcireg.h"
#include "dev/pci/pcivar.h"
#include "net/bpf_tap.h"
#include "net/if_802filter.h"
#include "net/if_dev.h"
#include "net/if_dl.h"
#include "net/if_ioctl.h"
#include "net/if_stats.h"
#include "net/if_tree.h"
#include "net/if_vlan.h"
#include "net/netisr.h"
#include "net/if_var_req.h"
#include "netrtsock/qrv_caps.h"
#include "sys/bus.h"
#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbpool.h"
#include "sys/mbuf.h"
#include "sys/module.h"
#include "sys/rman.h"
#include "sys/systm.h"
#include "sys/time.h"

// Brings the ports up in two stages. Bus attach maps the controller, initialises the common module
// and creates the port children, which link themselves into the global list from gsc_first to
// gsc_last; a later SYSINIT walks that list and either attaches the interface devices or detaches
// the controllers. The first change request on an interface then starts the adapter through
// YkInit. Frames pass from a port's send queue to the controller's transmit routine. AdapterLock
// guards the controller and its ports and is taken before a queue's ifq_mtx.
MALLOC_DEFINE(M_YKMEM, "if_fxp", "Yukon management ports");

// Ports in attach order. yk_attach appends, unlink_port removes, and the statistics timer, the
// late attach and the address setter walk the list by next.
struct yk_softc *gsc_first, *gsc_last;

namespace {

constexpr int kMemBar = 0x10;
// Limits of the send queue, in bytes and packets. The packet limit is nmbufs / 4 below kBigNmbufs
// and stays at 41666 from there on: 166667 / 4 also gives 41666, so there is no jump at the
// threshold.
constexpr uint32_t kQueueBytes = 12500000, kQueueBigPackets = 41666;
constexpr int kBigNmbufs = 166668;
// Status bits that survive a flag change in qrv_yk_ifdconfig. kKeepBackup is kKeep without the
// bits 0x00030009, so a wide change also replaces those unless the request sets them.
constexpr uint32_t kKeep = 0x197F70F9, kKeepBackup = 0x197C70F0;
// Bits of the change word that qrv_yk_ifdconfig gathers under the lock and reports after releasing
// it.
constexpr uint32_t kChangeFlags = 0x2, kChangeMedia = 0x4, kChangeAddr = 0x8, kChangeSnmp = 0x2000;
constexpr uint32_t kIrqModInit = 0x0140;  // the interrupt-moderation timer
constexpr unsigned kStatIerrors = 40, kStatOerrors = 48, kStatCollisions = 52;
// The three receive counters are summed into one input error figure.
constexpr uint32_t kCntCollisions = 0x230, kCntTxErrors = 0x258, kCntRxErrors[3] = {0x120, 0x198, 0x1b0};

// A zero vendor ends the table. A row with both subsystem ids zero matches on vendor and device
// alone.
struct probe_row {
  uint16_t vendor, device, subvendor, subdevice;
  char desc[128];
};

constexpr probe_row kProbeTable[] = {
    {0x11ab, 0x4320, 0, 0, "Generic Marvell Yukon 88E8001/8003/8010 based Ethernet Controller Ver. 8.14.9.3"},
    {0x11ab, 0x4340, 0, 0, "Generic Marvell Yukon 88E8021 based Ethernet Controller Ver. 8.14.9.3"},
    {0x11ab, 0x4344, 0, 0, "Generic Marvell Yukon 88E8021 based Ethernet Controller Ver. 8.14.9.3"},
    {0x11ab, 0x4341, 0, 0, "Generic Marvell Yukon 88E8022 based Ethernet Controller Ver. 8.14.9.3"},
    {0x11ab, 0x4345, 0, 0, "Generic Marvell Yukon 88E8022 based Ethernet Controller Ver. 8.14.9.3"},
    {0x11ab, 0x4342, 0, 0, "Generic Marvell Yukon 88E8061 based Ethernet Controller Ver. 8.14.9.3"},
    {0x11ab, 0x4346, 0, 0, "Generic Marvell Yukon 88E8061 based Ethernet Controller Ver. 8.14.9.3"},
    {0x11ab, 0x4343, 0, 0, "Generic Marvell Yukon 88E8062 based Ethernet Controller Ver. 8.14.9.3"},
    {0x11ab, 0x4347, 0, 0, "Generic Marvell Yukon 88E8062 based Ethernet Controller Ver. 8.14.9.3"},
    {0x11ab, 0x4350, 0, 0, "Generic Marvell Yukon 88E8035 based Ethernet Controller Ver. 8.14.9.3"},
    {0x11ab, 0x4351, 0, 0, "Generic Marvell Yukon 88E8036 based Ethernet Controller Ver. 8.14.9.3"},
    {0x11ab, 0x4352, 0, 0, "Generic Marvell Yukon 88E8038 based Ethernet Controller Ver. 8.14.9.3"},
    {0x11ab, 0x4353, 0, 0, "Generic Marvell Yukon 88E8039 PCI-E Fast Ethernet Controller Ver. 8.14.9.3"},
    {0x11ab, 0x4356, 0, 0, "Generic Marvell Yukon 88EC033 based Ethernet Controller Ver. 8.14.9.3"},
    {0x11ab, 0x4360, 0, 0, "Generic Marvell Yukon 88E8052 based Ethernet Controller Ver. 8.14.9.3"},
    {0x11ab, 0x4361, 0, 0, "Generic Marvell Yukon 88E8050 based Ethernet Controller Ver. 8.14.9.3"},
    {0x11ab, 0x4362, 0, 0, "Generic Marvell Yukon 88E8053 based Ethernet Controller Ver. 8.14.9.3"},
    {0x11ab, 0x4363, 0, 0, "Generic Marvell Yukon 88E8055 PCI-E Gigabit Ethernet Controller Ver. 8.14.9.3"},
    {0x11ab, 0x4364, 0, 0, "Generic Marvell Yukon 88E8056 based Ethernet Controller Ver. 8.14.9.3"},
    {0x11ab, 0x4366, 0, 0, "Generic Marvell Yukon 88EC036 PCI-E Ethernet Controller Ver. 8.14.9.3"},
    {0x11ab, 0x4367, 0, 0, "Generic Marvell Yukon 88EC032 based Ethernet Controller Ver. 8.14.9.3"},
    {0x11ab, 0x4368, 0, 0, "Generic Marvell Yukon 88EC034 based Ethernet Controller Ver. 8.14.9.3"},
    {0x11ab, 0x4369, 0, 0, "Generic Marvell Yukon 88EC042 based Ethernet Controller Ver. 8.14.9.3"},
    {0x11ab, 0x436a, 0, 0, "Marvell Yukon 88E8058 PCI-E Gigabit Ethernet Controller Ver. 8.14.9.3"},
    {0x1148, 0x4320, 0, 0, "Generic SysKonnect SK-98xx V2.0 Gigabit Ethernet Adapter Ver. 8.14.9.3"},
    {0x1148, 0x9000, 0, 0, "Generic SysKonnect SK-9Sxx 10/100/1000Base-T Server Adapter Ver. 8.14.9.3"},
    {0x1148, 0x9e00, 0, 0, "Generic SysKonnect SK-9Exx 10/100/1000Base-T Adapter Ver. 8.14.9.3"},
    {0, 0, 0, 0, ""},
};
// 27 adapters and the terminating row; the probe loop has no other bound than that row.
static_assert(sizeof kProbeTable / sizeof kProbeTable[0] == 28);

using namespace mgmt_ifd;

yk_softc *softc_of(ifd_t *ifd) { return static_cast<yk_softc *>(ifd->ifd_owner); }
ifd_t *ifd_of(yk_softc *sc) { return &sc->ec.ed_ifd; }
yk_ioc_t io_of(yk_softc *sc) { return sc->ac->IoBase; }


// Holds the pending statistics call-out. stats_running keeps the late attach from starting a
// second one, since the handler re-arms itself.
struct callout_handle stats_handle;
bool stats_running;

// ---- Controller ----

int ykc_probe(device_t dev) {
  // The softc is cleared on each probe, so nothing a caller wants kept may be stored in it before
  // this point.
  auto *ykc = static_cast<ykc_softc *>(device_get_softc(dev));
  memset(ykc, 0, sizeof *ykc);
  ykc->unit = device_get_unit(dev);
  const uint16_t vendor = pci_get_vendor(dev), device = pci_get_device(dev);
  for (const probe_row *r = kProbeTable; r->vendor != 0; r++) {
    if (r->vendor != vendor || r->device != device) continue;
    // Checked when a row names a subsystem; the rows above leave both ids zero, so vendor and
    // device decide.
    if ((r->subvendor != 0 || r->subdevice != 0) &&
        (r->subvendor != pci_get_subvendor(dev) || r->subdevice != pci_get_subdevice(dev)))
      continue;
    device_set_desc(dev, r->desc);
    // A negative result is a valid bid in bus probing, and one nearer to zero from another driver
    // wins over it. A listed chip at another position is refused, although its description has
    // been set by then.
    if (pci_get_bus(dev) == 2 && pci_get_slot(dev) == 2) return -10;
    return ENXIO;
  }
  return ENXIO;
}

// Gives the base that the register accessors and the common module take as IoBase: the start of
// the resource in a hosted build, its bus handle otherwise.
uintptr_t window_base(struct rman_resource *r) {
#if defined(HALVERN_HOSTED)
  return rman_get_start(r);
#else
  return rman_get_bushandle(r);
#endif
}

// Makes a tag for memory below 4 GB. The size serves as the limit of the whole mapping and of a
// single segment. On failure *tag becomes null, which is how destroy_tags knows to pass over it.
int make_tag(bus_dma_tag_t parent, bus_size_t align, bus_size_t size, int nsegs, bus_dma_tag_t *tag) {
  const int e = bus_dma_tag_create(parent, align, 0, BUS_SPACE_MAXADDR_32BIT, BUS_SPACE_MAXADDR, nullptr, nullptr, size,
                                   nsegs, size, 0, nullptr, nullptr, tag);
  if (e != 0) {
    *tag = nullptr;
    printf("%s: Could not allocate DMA tag\n", "fxp");
  }
  return e;
}

void destroy_tags(sk_ac *ac) {
  // The three tags derived from ParentTag go before it. Each pointer is cleared, so a second call
  // does nothing.
  for (bus_dma_tag_t *t : {&ac->LeTag, &ac->JumboTag, &ac->PktTag, &ac->ParentTag})
    if (*t != nullptr) {
      (void)bus_dma_tag_destroy(*t);
      *t = nullptr;
    }
}

// Deletes the port children, which runs yk_detach for the attached ones. Call it without
// AdapterLock, because yk_detach takes that lock itself.
void delete_ports(ykc_softc *ykc) {
  for (int i = 0; i < SK_MAX_MACS; i++) {
    device_t child = ykc->port_dev[i];
    if (child == nullptr) continue;
    // The index block has to be fetched while the child still exists; it was allocated by
    // ykc_attach and is freed here.
    void *ivars = device_get_ivars(child);
    (void)device_delete_child(ykc->dev, child);
    free(ivars, M_YKMEM);
    // yk_detach clears the port pointers too, but a child that never attached has no detach run,
    // so they are cleared here for both cases.
    ykc->port_dev[i] = nullptr;
    ykc->ports[i] = nullptr;
    ykc->ac.PortSc[i] = nullptr;
  }
}

// Works on a partly set-up controller: a resource never obtained is null and is skipped, and both
// pointers are null afterwards. No register may be touched once the memory resource is gone.
void release_bus(ykc_softc *ykc) {
  if (ykc->irq != nullptr && bus_release_resource(ykc->dev, SYS_RES_IRQ, 0, ykc->irq) != 0)
    printf("%s: could not release interrupt resource\n", "fxp");
  ykc->irq = nullptr;
  if (ykc->mem != nullptr && bus_release_resource(ykc->dev, SYS_RES_MEMORY, ykc->mem_rid, ykc->mem) != 0)
    printf("%s: could not release bus resource\n", "fxp");
  ykc->mem = nullptr;
}

bool is_yukon2(uint8_t chip) {
  return chip == YK_CHIP_XL || chip == YK_CHIP_EC_U || chip == YK_CHIP_EC || chip == YK_CHIP_FE;
}

// Sets the controller up in stages and notes in done the last one completed. A failure jumps to a
// label at the end that undoes the completed stages, roughly in reverse. Resources and tags need
// no stage of their own, as their release routines skip null pointers.
int ykc_attach(device_t dev) {
  auto *ykc = static_cast<ykc_softc *>(device_get_softc(dev));
  sk_ac *ac = &ykc->ac;
  ykc->unit = device_get_unit(dev);
  ykc->dev = dev;
  ac->Ctl = ykc;
  int error = ENXIO;
  enum { kBus, kKit, kTags, kMem, kPool, kPorts, kDrv } done = kBus;
  pci_write_config(dev, PCIR_COMMAND,
                   pci_read_config(dev, PCIR_COMMAND, 2) | PCIM_CMD_BUSMASTEREN | PCIM_CMD_MEMEN | PCIM_CMD_PORTEN, 2);
  // The command register is read back, since a device may not accept the memory enable bit.
  // Nothing is allocated yet, so a plain return is enough.
  if (!(pci_read_config(dev, PCIR_COMMAND, 2) & PCIM_CMD_MEMEN)) {
    printf("%s: could not enable memory mapping\n", "fxp");
    return ENXIO;
  }
  {
    int rid = kMemBar;
    ykc->mem = bus_alloc_resource(dev, SYS_RES_MEMORY, &rid, 0, ~0u, 1, RF_ACTIVE);
    if (ykc->mem == nullptr) {
      printf("%s: could not map memory\n", "fxp");
      goto fail;
    }
    // The allocation may alter rid, so the value it leaves is kept for the release.
    ykc->mem_rid = rid;
    ac->IoBase = window_base(ykc->mem);
    rid = 0;
    ykc->irq = bus_alloc_resource(dev, SYS_RES_IRQ, &rid, 0, ~0u, 1, RF_SHAREABLE | RF_ACTIVE);
    if (ykc->irq == nullptr) {
      printf("%s: could not obtain interrupt\n", "fxp");
      goto fail;
    }
  }
  // Level 0 runs through the five modules before level 1 starts, so each module's second step can
  // rely on the first step of the others. ac->Family is still null here; SkDrvEvent allows for
  // that.
  for (int level = 0; level < 2; level++) {
    const yk_ioc_t io = ac->IoBase;
    if (SkGeInit(ac, io, level) != 0 || SkEventInit(ac, io, level) != 0 || SkAddrInit(ac, io, level) != 0 ||
        SkRlmtInit(ac, io, level) != 0 || SkTimerInit(ac, io, level) != 0) {
      printf("%s: Common module init %d failed\n", "fxp", level);
      goto fail;
    }
  }
  done = kKit;
  SkGeYellowLED(ac, ac->IoBase, 1);
  // The chip id is looked at after the module initialisation, and the method table chosen below
  // serves just the four chips is_yukon2 accepts.
  if (!is_yukon2(ac->kit.ChipId)) {
    printf("Chip id not supported\n");
    goto fail;
  }
  ac->Family = &SkGeYukon2;
  // The parent allows 0x8000 bytes. Packet mappings may be split over YK_PKT_MAX_SEGS segments,
  // while the other two children need one contiguous segment, aligned to 8 and to 4096 bytes. The
  // || chain stops at the first failure and leaves the later tags untouched.
  if (make_tag(nullptr, 64, 0x8000, 1, &ac->ParentTag) != 0 ||
      make_tag(ac->ParentTag, 1, 0x3000, YK_PKT_MAX_SEGS, &ac->PktTag) != 0 ||
      make_tag(ac->ParentTag, 8, 0x4000, 1, &ac->JumboTag) != 0 ||
      make_tag(ac->ParentTag, 4096, 0x4000, 1, &ac->LeTag) != 0)
    goto fail;
  done = kTags;
  ac->NumPorts = ac->kit.MacsFound;
  // True for exactly two ports. Each port then acts as a network of its own; otherwise a single
  // child stands for the controller and output follows ActivePort.
  ac->DualNet = ac->NumPorts == 2;
  // Must exist before the children attach, because yk_attach locks it.
  mtx_init(&ac->AdapterLock, "interrupt service routine", nullptr, MTX_DEF);
  if (ac->Family->BoardInitMem(ac) != 0) goto fail;
  done = kMem;
  // 512 pages of 0x4000 bytes make 8 MiB for one network, 1024 make 16 MiB for two.
  if (mbp_create(&ac->JumboPool, "fxp jumbo buffers", ac->JumboTag, ac->DualNet ? 1024 : 512, 0x4000, 0x4000) != 0) {
    ac->JumboPool = nullptr;
    printf("%s: could not init jumbo buffers\n", "fxp");
    goto fail;
  }
  done = kPool;
  for (int i = 0; i < (ac->DualNet ? 2 : 1); i++) {
    const char *name = i == 0 ? "A" : "B";
    device_t child = device_add_child(dev, "fxp", -1);
    if (child == nullptr) {
      printf("failed to add child for port %s\n", name);
      goto fail_ports;
    }
    // The child learns its port number from this block, which yk_attach reads through the instance
    // variables. If the allocation fails the child is deleted at once, because delete_ports finds
    // children through port_dev and this one is not entered there yet.
    auto *index = static_cast<int *>(malloc(sizeof(int), M_YKMEM, M_NOWAIT));
    if (index == nullptr) {
      printf("failed to allocate memory for ivars of port %s\n", name);
      (void)device_delete_child(dev, child);
      goto fail_ports;
    }
    *index = i;
    device_set_ivars(child, index);
    ykc->port_dev[i] = child;
  }
  done = kPorts;
  // Called without AdapterLock, which every yk_attach takes for itself.
  if (bus_generic_attach(dev) != 0) {
    printf("failed to attach port(s)\n");
    goto fail_ports;
  }
  // bus_generic_attach can report success although a child failed. yk_attach fills ports[i], so an
  // empty slot reveals the failure.
  for (int i = 0; i < (ac->DualNet ? 2 : 1); i++)
    if (ykc->ports[i] == nullptr) {
      printf("failed to attach port(s)\n");
      goto fail_ports;
    }
  error = ac->Family->SkGeDrvInit(ykc);
  if (error != 0) goto fail_ports;
  done = kDrv;
  // Set last: detach and shutdown return at once while YKC_ATTACHED is clear, so they never act on
  // a half-built controller.
  ykc->flags |= YKC_ATTACHED | YKC_INTR_HOOKED;
  return 0;

// Reached once the pool exists; it removes the children and falls through to the common unwinding.
fail_ports:
  if (error == 0) error = ENXIO;
  delete_ports(ykc);
fail:
  // The pool was made from JumboTag and so goes before the tags. A failure in BoardInitMem arrives
  // with done at kTags: the lock is destroyed, but BoardFreeMem is not called.
  if (done >= kPool) {
    mbp_destroy(ac->JumboPool);
    ac->JumboPool = nullptr;
  }
  if (done >= kMem) ac->Family->BoardFreeMem(ac);
  if (done >= kTags) {
    if (mtx_initialized(&ac->AdapterLock)) mtx_destroy(&ac->AdapterLock);
  }
  destroy_tags(ac);
  // Writes to the controller, so it has to precede release_bus.
  if (done >= kKit) SkGeYellowLED(ac, ac->IoBase, 0);
  release_bus(ykc);
  return error;
}

// Removes a port from the global list; one that is not on it is ignored. Taking out the tail moves
// gsc_last back to its predecessor, and taking out the sole port leaves both ends null.
void unlink_port(yk_softc *sc) {
  yk_softc *prev = nullptr;
  for (yk_softc *p = gsc_first; p != nullptr; prev = p, p = p->next) {
    if (p != sc) continue;
    if (prev != nullptr)
      prev->next = p->next;
    else
      gsc_first = p->next;
    if (gsc_last == p) gsc_last = prev;
    p->next = nullptr;
    return;
  }
}

int ykc_detach(device_t dev) {
  auto *ykc = static_cast<ykc_softc *>(device_get_softc(dev));
  sk_ac *ac = &ykc->ac;
  if (!(ykc->flags & YKC_ATTACHED)) return 0;
  const yk_ioc_t io = ac->IoBase;
  const uint8_t chip = ac->kit.ChipId;
  if (chip == YK_CHIP_XL || chip == YK_CHIP_EC || chip == YK_CHIP_FE) {
    sk_write32(io, YK_B0_IMSK, YK_IMSK_Y2);
    sk_write32(io, YK_B0_HWE_IMSK, YK_HWE_IMSK_Y2);
  } else {
    sk_write32(io, YK_B0_IMSK, 0);
  }
  {
    // The lock covers the stop alone and is dropped before delete_ports, since yk_detach takes it
    // again.
    mtx_guard g(&ac->AdapterLock);
    ac->Family->SkGeStop(ykc);
  }
  if (device_is_alive(dev)) delete_ports(ykc);
  ac->Family->SkGeDrvUnInit(ykc);
  ykc->flags &= ~YKC_INTR_HOOKED;
  if (ac->JumboPool != nullptr) {
    u_int used = 0, card = 0, nfree = 0;
    mbp_count(ac->JumboPool, &used, &card, &nfree);
    // Buffers still in use or on the card point into the pool, so it cannot go yet. YKC_ATTACHED
    // stays set and the mappings, the memory, the tags and the lock are kept.
    if (used + card != 0) return EBUSY;
    mbp_destroy(ac->JumboPool);
    ac->JumboPool = nullptr;
  }
  // The LED and the module shutdown write registers, so both come before release_bus gives up the
  // window.
  SkGeYellowLED(ac, io, 0);
  SkGeDeInit(ac, io);
  release_bus(ykc);
  ac->Family->BoardFreeMem(ac);
  destroy_tags(ac);
  mtx_destroy(&ac->AdapterLock);
  ykc->flags &= ~YKC_ATTACHED;
  return 0;
}

int ykc_shutdown(device_t dev) {
  auto *ykc = static_cast<ykc_softc *>(device_get_softc(dev));
  sk_ac *ac = &ykc->ac;
  if (!(ykc->flags & YKC_ATTACHED)) return 0;
  mtx_guard g(&ac->AdapterLock);
  ac->Family->SkGeStop(ykc);
  for (yk_softc *sc : {ykc->primary, ac->DualNet ? ykc->ports[1] : nullptr})
    if (sc != nullptr) ifd_of(sc)->ifd_flags &= static_cast<uint16_t>(~0x0212);
  return 0;
}

// ---- Ports ----

int yk_probe(device_t dev) {
  device_set_desc(dev, "Yukon management port");
  return 0;
}

// Ties the port to its controller and links it into the global list. No interface device is made
// here: qrv_yk_late_attaches does that later from the list. AdapterLock is held throughout.
int yk_attach(device_t dev) {
  auto *sc = static_cast<yk_softc *>(device_get_softc(dev));
  auto *ykc = static_cast<ykc_softc *>(device_get_softc(device_get_parent(dev)));
  sk_ac *ac = &ykc->ac;
  mtx_guard g(&ac->AdapterLock);
  sc->dev = dev;
  sc->unit = static_cast<uint8_t>(device_get_unit(dev));
  sc->owner = ykc;
  // Port 0 is A and port 1 is B. The same number indexes ports, PortSc, Mc and the module's own
  // port records.
  sc->index = *static_cast<int *>(device_get_ivars(dev));
  sc->ac = ac;
  // ykc_attach takes a filled slot as proof that this attach ran.
  ykc->ports[sc->index] = sc;
  ac->PortSc[sc->index] = sc;
  if (!ac->DualNet) ykc->primary = sc;
  ifd_t *ifd = ifd_of(sc);
  ifd->ifd_owner = sc;
  snprintf(ifd->ifd_name, sizeof ifd->ifd_name, "%s%d", device_get_name(dev), device_get_unit(dev));
  // Zero speed and zero duplex with the auto bit mean that nothing is forced.
  sc->cfg_speed = 0;
  sc->cfg_duplex = 0;
  sc->cfg_media = kMediaAuto;
  sc->cfg_mode = 3;
  // Both the hardware and the current address start as the one the module found for this port.
  memcpy(sc->ec.ed_hwaddr + SDL_DATA, ac->kit.Port[sc->index].CurrentAddr, 6);
  memcpy(sc->ec.ed_curaddr + SDL_DATA, ac->kit.Port[sc->index].CurrentAddr, 6);
  sc->next = nullptr;
  if (gsc_last != nullptr)
    gsc_last->next = sc;
  else
    gsc_first = sc;
  gsc_last = sc;
  return 0;
}

int yk_detach(device_t dev) {
  auto *sc = static_cast<yk_softc *>(device_get_softc(dev));
  ifd_t *ifd = ifd_of(sc);
  {
    mtx_guard g(&sc->ac->AdapterLock);
    if (device_is_attached(dev)) {
      // The mask covers the three flag bits 0x200, 0x010 and 0x002; the cast brings the widened
      // result back to the 16-bit field.
      ifd->ifd_flags = static_cast<uint16_t>(ifd->ifd_flags & ~0x0212);
      ifd->ifd_status &= ~YK_IFS_LINKDOWN;
      ether_ifdetach(ifd);
    }
  }
  // Undoes what the late attach did after ether_ifattach succeeded. The flag is clear for a port
  // that never got that far, and there is then no timer record or interface device to remove.
  if (sc->late_attached) {
    iftimer_remove(&sc->timer_rec);
    ifd_detach(ifd);
    i802_mac_filter_free(sc->ec.ed_802_filters);
    sc->ec.ed_802_filters = nullptr;
    sc->late_attached = 0;
  }
  // Tested apart from late_attached: the queue lock is made by qrv_yk_setup_interface, so it also
  // exists when ether_ifattach failed afterwards. The queue is emptied before its lock is
  // destroyed.
  if (mtx_initialized(&sc->snd.ifq_mtx)) {
    ifqflush(&sc->snd);
    mtx_destroy(&sc->snd.ifq_mtx);
  }
  // The pointer may be null, which the kernel's free accepts. The record is then zeroed so no
  // stale address or count remains.
  free(sc->ac->Mc[sc->index].addr, M_YKMEM);
  sc->ac->Mc[sc->index] = {};
  if (sc->owner != nullptr) {
    sc->owner->ports[sc->index] = nullptr;
    if (sc->owner->primary == sc) sc->owner->primary = nullptr;
  }
  sc->ac->PortSc[sc->index] = nullptr;
  unlink_port(sc);
  return bus_generic_detach(dev);
}

// ---- Interface set-up ----

void qrv_yk_setup_interface(yk_softc *sc) {
  ifd_t *ifd = ifd_of(sc);
  ifd->ifd_status |= YK_IFS_LINKDOWN | YK_IFS_ADMINDOWN;
  ifd->ifd_flags = static_cast<uint16_t>(ifd->ifd_flags | YK_IFD_SETUP | YK_IFD_NOLINK);
  ifd->ifd_ops.ifdconfig = qrv_yk_ifdconfig;
  ifd->ifd_ops.mfilter = qrv_yk_mfilter;
  ifd->ifd_ops.output = qrv_yk_devoutput;
  sc->snd.ifq_maxlen = kQueueBytes;
  sc->snd.ifq_maxpkts = nmbufs >= kBigNmbufs ? kQueueBigPackets : static_cast<uint32_t>(nmbufs / 4);
  ifd->ifd_media.ifm_fpc_slot = IFM_FPC_NONE;
  set_media(&ifd->ifd_media, 0, 0, 0);
  mtx_init(&sc->snd.ifq_mtx, "yk_snd_q", nullptr, MTX_DEF);
  // Units 0 to 2 get the fixed indexes 1 to 3; a higher unit keeps the value already in the field.
  if (sc->unit <= 2) ifd->ifd_index = static_cast<uint16_t>(sc->unit + 1);
  // 1500 bytes of payload and the 14-byte Ethernet header.
  ifd->ifd_mtu = 1514;
}

// The promiscuous set-up of one port: the module is told only of a change.
void promisc_port(sk_ac *ac, int port, uint32_t mode) {
  if (ac->PromState[port] == mode) return;
  ac->PromState[port] = mode;
  (void)SkAddrPromiscuousChange(ac, ac->IoBase, port, mode);
}

}  // namespace

// ---- The module's calls into the driver ----

extern "C" uint64_t SkOsGetTime(struct sk_ac *) {
  struct timeval tv;
  microtime(&tv);
  return static_cast<uint64_t>(tv.tv_sec) * static_cast<uint64_t>(hz) +
         static_cast<uint64_t>(tv.tv_usec) * static_cast<uint64_t>(hz) / 1000000u;
}

extern "C" int SkDrvEvent(struct sk_ac *ac, yk_ioc_t io, uint32_t event, union sk_ev_para param) {
  // The common module may raise events while ykc_attach is still initialising it, before Family is
  // set. Such an event is answered with 0.
  return ac->Family != nullptr ? ac->Family->SkGeDrvEvent(ac, io, event, param) : 0;
}

// Pairs a record from the free list with a fresh mbuf cluster. An empty list, a size above
// YK_RX_BUF_SIZE or a lack of clusters all give null. The record leaves the list only after the
// cluster is in hand, so a failure loses neither.
extern "C" struct sk_rlmt_mbuf *SkDrvAllocRlmtMbuf(struct sk_ac *ac, yk_ioc_t, unsigned size) {
  sk_rlmt_mbuf *r = ac->RlmtFree;
  struct mbuf *m = r != nullptr && size <= YK_RX_BUF_SIZE ? m_getclust(M_NOWAIT, MT_DATA, M_PKTHDR) : nullptr;
  if (m == nullptr) {
    printf("%s: out of rlmt mbufs\n", "fxp");
    return nullptr;
  }
  ac->RlmtFree = r->next_buf;
  r->next_buf = nullptr;
  r->frame = m;
  r->data = mtod(m, uint8_t *);
  // The whole buffer is offered, whatever smaller size was asked for.
  r->size = YK_RX_BUF_SIZE;
  r->length = 0;
  r->port_index = 0;
  r->Time = 0;
  return r;
}

// Takes a chain linked by next_buf and frees the frames still attached. Records are pushed one at
// a time on the free list, so a chain A, B ends with B at the head.
extern "C" void SkDrvFreeRlmtMbuf(struct sk_ac *ac, yk_ioc_t, struct sk_rlmt_mbuf *r) {
  while (r != nullptr) {
    // Saved first, because the record is wiped and relinked below.
    sk_rlmt_mbuf *next = r->next_buf;
    if (r->frame != nullptr) m_freem(r->frame);
    *r = {};
    r->next_buf = ac->RlmtFree;
    ac->RlmtFree = r;
    r = next;
  }
}

// Wraps an mbuf without copying. On an empty free list it returns null and the mbuf stays with the
// caller; otherwise the record holds it and SkDrvFreeRlmtMbuf will free it.
extern "C" struct sk_rlmt_mbuf *SkDrvGetRlmtMbuf(struct sk_ac *ac, struct mbuf *m, int port) {
  sk_rlmt_mbuf *r = ac->RlmtFree;
  if (r == nullptr) return nullptr;
  ac->RlmtFree = r->next_buf;
  r->next_buf = nullptr;
  r->frame = m;
  r->data = mtod(m, uint8_t *);
  r->size = static_cast<unsigned>(m->m_len);
  // Data beyond the first mbuf is not reachable through data, so the smaller length counts: an
  // m_len of 2048 with a packet of 64 bytes gives 64.
  r->length = static_cast<unsigned>(m->m_len < m->m_pkthdr.len ? m->m_len : m->m_pkthdr.len);
  r->port_index = port;
  r->Time = 0;
  return r;
}

// ---- Late attach ----

extern "C" void qrv_yk_stats_update(void *) {
  for (yk_softc *sc = gsc_first; sc != nullptr; sc = sc->next) {
    ifd_t *ifd = ifd_of(sc);
    // A port without an interface device, or one that is administratively down, is passed over and
    // its counters are not reset.
    if (!sc->late_attached || (ifd->ifd_status & YK_IFS_ADMINDOWN)) continue;
    sk_ac *ac = sc->ac;
    mtx_guard g(&ac->AdapterLock);
    uint32_t v = 0;
    if (SkGmMacStatistic(ac, io_of(sc), sc->index, kCntCollisions, &v) == 0) yk_stat_add32(ifd, kStatCollisions, v);
    if (SkGmMacStatistic(ac, io_of(sc), sc->index, kCntTxErrors, &v) == 0) yk_stat_add32(ifd, kStatOerrors, v);
    uint32_t errors = 0;
    for (uint32_t reg : kCntRxErrors)
      if (SkGmMacStatistic(ac, io_of(sc), sc->index, reg, &v) == 0) errors += v;
    yk_stat_add32(ifd, kStatIerrors, errors);
    (void)SkGmResetCounter(ac, io_of(sc), sc->index);
  }
  // The call-out fires once, so it is armed again after each pass, hz ticks ahead.
  stats_handle = timeout(qrv_yk_stats_update, nullptr, hz);
}

// Finds the port by interface index and gives it a new address in the port record, the controller
// and the device filter. It returns ENXIO when there are no ports, 0 when no index matches, and
// the result of the filter insertion otherwise.
extern "C" int qrv_set_yukon_fxp_mac_addr(struct vorline_fxp_mac rec) {
  if (gsc_first == nullptr) return ENXIO;
  for (yk_softc *sc = gsc_first; sc != nullptr; sc = sc->next) {
    if (ifd_of(sc)->ifd_index != rec.ifd_index) continue;
    memcpy(sc->ec.ed_hwaddr + SDL_DATA, rec.mac, 6);
    memcpy(sc->ec.ed_curaddr + SDL_DATA, rec.mac, 6);
    {
      mtx_guard g(&sc->ac->AdapterLock);
      (void)SkAddrOverride(sc->ac, io_of(sc), sc->index, rec.mac, 1);
      (void)SkAddrOverride(sc->ac, io_of(sc), sc->index, rec.mac, 0);
    }
    bool changed = false;
    void *entry = nullptr;
    // 48 is the full length of the address in bits, so the filter matches it exactly.
    return i802_filter_add(sc->ec.ed_802_filters, 48, rec.mac, I802FF_DEVICE, 0, &changed, &entry, nullptr);
  }
  return 0;
}

// Runs once at the late-attach stage of start-up and does nothing if no port attached.
extern "C" void qrv_yk_late_attaches(void *) {
  if (gsc_first == nullptr) return;
  // With debug_mpsafenet off the network code runs under Giant, so it is held over the whole
  // attach.
  const bool giant = !debug_mpsafenet;
  if (giant) mtx_lock(&Giant);
  if (!vorline_mgmt_port_driver_enabled()) {
    // Every port goes, and with them the controllers.
    device_t controllers[8];
    int n = 0;
    // Controllers are collected before any is detached, because detaching unlinks and deletes the
    // very ports this loop walks. The seen test keeps a controller with two ports from being
    // entered twice; the array takes eight.
    for (yk_softc *sc = gsc_first; sc != nullptr; sc = sc->next) {
      device_t c = device_get_parent(sc->dev);
      bool seen = false;
      for (int i = 0; i < n; i++) seen = seen || controllers[i] == c;
      if (!seen && n < 8) controllers[n++] = c;
    }
    for (int i = 0; i < n; i++) (void)device_detach(controllers[i]);
    gsc_first = gsc_last = nullptr;
  } else {
    vorline_register_set_fxp_mac_driver_fn(qrv_set_yukon_fxp_mac_addr);
    for (yk_softc *sc = gsc_first; sc != nullptr; sc = sc->next) {
      // The methods and the queue lock must be in place before ether_ifattach makes the port
      // visible to the network code.
      qrv_yk_setup_interface(sc);
      ifd_t *ifd = ifd_of(sc);
      if (ether_ifattach(ifd) != 0) {
        printf("%s: cannot attach the interface device\n", ifd->ifd_name);
        // One failing port does not stop the others. Its late_attached stays 0, so the timer
        // ignores it and yk_detach skips the matching clean-up.
        continue;
      }
      sc->late_attached = 1;
      sc->timer_rec.ift_watchdog = YkWatchdog;
      // Read after the attach, when the interface index is settled.
      sc->timer_rec.ift_ifd_index = ifd->ifd_index;
      iftimer_add(&sc->timer_rec);
    }
    if (!stats_running) {
      stats_running = true;
      stats_handle = timeout(qrv_yk_stats_update, nullptr, hz);
    }
  }
  if (giant) mtx_unlock(&Giant);
}

SYSINIT(yk_fxpdev, SI_SUB_LATE_ATTACH, SI_ORDER_ANY, qrv_yk_late_attaches, nullptr);

// The interface timer's watchdog: the controller watches itself.
extern "C" void YkWatchdog(ifd_t *) {}

// ---- Output ----

extern "C" void SkGeOutput(struct yk_softc *sc) {
  sk_ac *ac = sc->ac;
  const bool held = mtx_owned(&ac->AdapterLock);
  if (!held) mtx_lock(&ac->AdapterLock);
  ifd_t *ifd = ifd_of(sc);
  // With two networks a port sends on its own MAC; otherwise output follows the port the module
  // currently holds active.
  const int port = ac->DualNet ? sc->index : ac->kit.ActivePort;
  ifqueue *q = &sc->snd;
  // Frames stay queued while the port's transmit slot holds anything but the real XmitFrame
  // routine.
  if (port < ac->NumPorts && ac->XmitFrame[port] == XmitFrame) {
    for (;;) {
      struct mbuf *m = ifq_dequeue(q);
      if (m == nullptr) break;
      // Read now for the byte count, as the mbuf may already be freed when the hand-over returns.
      const int len = m->m_pkthdr.len;
      // Tapped before the hand-over: once on the ring the frame may be
      // completed and freed at any time.
      if (ifd->ifd_bpf != nullptr) bpf_ifdmtap(ifd, m, 0);
      const int r = ac->XmitFrame[port](ac, port, m, 0);
      // Zero means the ring had no room. The frame returns to the head of the queue so the order
      // is kept, and YK_IFD_OACTIVE marks output as blocked.
      if (r == 0) {
        mtx_guard qg(&q->ifq_mtx);
        ifq_prepend_locked(q, m);
        ifd->ifd_flags = static_cast<uint16_t>(ifd->ifd_flags | YK_IFD_OACTIVE);
        break;
      }
      // A negative result counts as an output error. The frame is neither requeued nor touched
      // again, and the loop goes on to the next one.
      if (r < 0) {
        yk_stat_add32(ifd, kStatOerrors, 1);
        continue;
      }
      yk_stat_add64(ifd, IFSTAT_OPACKETS, 1);
      yk_stat_add64(ifd, IFSTAT_OBYTES, static_cast<uint64_t>(len));
    }
  }
  if (!held) mtx_unlock(&ac->AdapterLock);
}

// Queues one frame and starts output. The mbuf belongs to this routine from the call on: each
// error path frees it, so the caller must not.
extern "C" int qrv_yk_devoutput(ifd_t *ifd, struct mbuf *m) {
  yk_softc *sc = softc_of(ifd);
  if ((ifd->ifd_flags & YK_IFD_RUNNING) && (ifd->ifd_status & YK_IFS_ADMINDOWN)) {
    m_freem(m);
    return ENXIO;
  }
  // A chain longer than the transmit path maps goes out as one copy.
  int pieces = 0;
  for (struct mbuf *n = m; n != nullptr; n = n->m_next) pieces++;
  if (pieces > YK_TX_MAX_SEGS / 2) {
    struct mbuf *d = m_defrag(m, M_NOWAIT);
    // When m_defrag fails the original chain is still there and has to be freed here.
    if (d == nullptr) {
      m_freem(m);
      yk_stat_add32(ifd, kStatOerrors, 1);
      return ENOBUFS;
    }
    m = d;
  }
  ifqueue *q = &sc->snd;
  {
    mtx_guard qg(&q->ifq_mtx);
    // The first frame to find the queue full is still appended and sets YK_IFD_OACTIVE; a frame
    // that finds it full with the flag already set is dropped. The queue can thus pass its limit
    // by a frame.
    if (ifq_full(q)) {
      if (ifd->ifd_flags & YK_IFD_OACTIVE) {
        q->ifq_drops++;
        m_freem(m);
        return ENOBUFS;
      }
      ifd->ifd_flags = static_cast<uint16_t>(ifd->ifd_flags | YK_IFD_OACTIVE);
    }
    ifq_append_locked(q, m);
  }
  // Called after ifq_mtx is released: SkGeOutput takes AdapterLock first and ifq_mtx inside it,
  // and holding the queue lock here would reverse that order.
  SkGeOutput(sc);
  return 0;
}

// ---- Port initialisation ----

extern "C" void YkInit(struct yk_softc *sc) {
  sk_ac *ac = sc->ac;
  ykc_softc *ykc = sc->owner;
  mtx_guard g(&ac->AdapterLock);
  ifd_t *ifd = ifd_of(sc);
  if (ac->DualNet) {
    // SkGeStart works on the whole controller. If either port is running already, this one is just
    // marked as running too, without a second start.
    for (yk_softc *p : ykc->ports)
      if (p != nullptr && (ifd_of(p)->ifd_flags & YK_IFD_RUNNING)) {
        ifd->ifd_flags = static_cast<uint16_t>(ifd->ifd_flags | YK_IFD_RUNNING);
        sc->initialized = 1;
        return;
      }
  }
  static constexpr int kWords[5] = {8, 5, 4, 1, 1};
  for (auto &words : ac->StartupWords) memcpy(words, kWords, sizeof kWords);
  const uint8_t *mine = sc->ec.ed_curaddr + SDL_DATA;
  // The port's address may have been changed since the module read its own. It is then set before
  // the start and noted as pending.
  if (memcmp(mine, ac->kit.Port[sc->index].CurrentAddr, 6) != 0) {
    (void)SkAddrOverride(ac, ac->IoBase, sc->index, mine, 0);
    ac->PendingAddrOverride = true;
  }
  // A failed start leaves the port neither running nor initialised: the next change retries.
  if (ac->Family->SkGeStart(ykc) != 0) {
    printf("%s: the adapter did not start\n", ifd->ifd_name);
    return;
  }
  // The register takes a period: an IntModRate of 5000 gives 125000000 / 5000 = 25000. A rate
  // below 1 leaves it alone, which also keeps zero out of the division.
  if (ac->IntModRate >= 1) sk_write32(ac->IoBase, kIrqModInit, 125000000u / static_cast<uint32_t>(ac->IntModRate));
  ifd->ifd_flags = static_cast<uint16_t>(ifd->ifd_flags | YK_IFD_RUNNING);
  sc->initialized = 1;
}

extern "C" void qrv_yk_media_to_kit(struct yk_softc *sc) {
  sk_kit_port &p = sc->ac->kit.Port[sc->index];
  // The module counts in units of a million: 100000000 becomes 100, and 0 for automatic stays 0.
  p.CfgSpeed = static_cast<int>(sc->cfg_speed / 1000000u);
  p.CfgDuplex = sc->cfg_duplex;
}

// ---- Device changes ----

extern "C" int qrv_yk_ifdconfig(ifd_t *ifd, int op, struct ifdconfig_req *req) {
  yk_softc *sc = softc_of(ifd);
  sk_ac *ac = sc->ac;
  change_request c;
  if (int e = begin_change(&sc->ec, op, req, true, "qrv_yk_ifdconfig", &c); e != 0) return e;
  const auto [wide, mask, flags, newaddr] = c;
  uint32_t change = 0;
  bool init = false;
  {
    mtx_guard g(&ac->AdapterLock);
    if (req->idr_media != nullptr) {
      const uint64_t speed = media_speed(req->idr_media);
      const uint8_t duplex = media_bytes(req->idr_media)[kMediaDuplex];
      const uint16_t word = media_word(req->idr_media);
      const bool auto_differs = ((word ^ sc->cfg_media) & kMediaAuto) != 0;
      if (auto_differs && (speed != sc->cfg_speed || duplex != sc->cfg_duplex)) {
        // Speed and duplex are forced together or not at all: a speed with a zero duplex is
        // refused, before anything has been stored.
        if ((speed == 0) != (duplex == 0)) return EINVAL;
        sc->cfg_speed = speed;
        sc->cfg_duplex = duplex;
        sc->cfg_media = word;
        set_media(&ifd->ifd_media, speed, duplex, word);
        qrv_yk_media_to_kit(sc);
        // On a running adapter the port is initialised again and re-enabled to take up the values.
        // Otherwise they wait in the module's record for the next start.
        if (sc->owner->flags & YKC_RUNNING) {
          (void)SkGeInitPort(ac, ac->IoBase, sc->index);
          SkMacRxTxEnable(ac, ac->IoBase, sc->index);
        }
        change |= kChangeMedia;
      }
    }
    // Compares just the bits the request covers; the others do not count as a change.
    if ((ifd->ifd_status & mask) != flags) {
      const uint32_t diff = (ifd->ifd_status & mask) ^ flags;
      ifd->ifd_status = flags | (ifd->ifd_status & 0x1FFFFFFF & (wide ? kKeepBackup : kKeep));
      if (ifl_t *first = ifl_findnext(ifd, nullptr)) first->ifl_status = ifd->ifd_status & ~1u;
      if (diff & (YK_IFS_PROMISC | YK_IFS_ALLMULTI)) {
        // Promiscuous gives 1, all-multicast 2 and both together 3.
        const uint32_t mode = ((flags & YK_IFS_PROMISC) ? 0x1u : 0) | ((flags & YK_IFS_ALLMULTI) ? 0x2u : 0);
        // Without two networks any port of the controller may become the active one, so the mode
        // is set on them all.
        if (ac->DualNet)
          promisc_port(ac, sc->index, mode);
        else
          for (int p = 0; p < ac->NumPorts; p++) promisc_port(ac, p, mode);
      }
      change |= kChangeFlags;
    }
    if (newaddr != nullptr) {
      memcpy(sc->ec.ed_curaddr + SDL_DATA, newaddr, 6);
      memcpy(sc->ec.ed_hwaddr + SDL_DATA, newaddr, 6);
      (void)SkAddrOverride(ac, ac->IoBase, sc->index, newaddr, 0);
      change |= kChangeAddr;
    }
    // Zero means that the request carries no SNMP index.
    if (req->idr_snmp_index != 0 && req->idr_snmp_index != ifd->ifd_snmp_index) {
      ifd->ifd_snmp_index = req->idr_snmp_index;
      change |= kChangeSnmp;
    }
    init = !sc->initialized;
  }
  // YkInit and the change notices run after the lock is released; YkInit takes it again itself. It
  // comes before the notices, so listeners see the port after the attempt to start it.
  if (init) YkInit(sc);
  if (change != 0) ifd_change(ifd, change);
  if (change & kChangeAddr) ether_ifchange(ifd, static_cast<int>(kChangeAddr));
  return 0;
}

// ---- Multicast filter ----

namespace {

// State of a walk over the filters. With a null out the matches are only counted, up to max.
struct group_walk {
  uint8_t (*out)[6];
  int max, count;
};

int take_group(void *arg, struct i802_filter *e) {
  auto *w = static_cast<group_walk *>(arg);
  // The lowest bit of the first byte marks a group address: 01:00:5e:00:00:01 passes,
  // 00:11:22:33:44:55 does not. Broadcast carries the bit too and is left out by its flag.
  if (!(e->if8_addr[0] & 1) || (e->if8_flags & I802FF_BCAST)) return 0;
  // Tested before storing, so no more than max addresses are written.
  if (w->count == w->max) return 1;
  if (w->out != nullptr) memcpy(w->out[w->count], e->if8_addr, 6);
  w->count++;
  return 0;
}

}  // namespace

// Rebuilds the port's group list from the filters and loads it into the module. The caller holds
// AdapterLock and must follow with SkAddrMcUpdate, as qrv_yk_mfilter does.
extern "C" void qrv_yk_addr_filter(struct yk_softc *sc) {
  sk_ac *ac = sc->ac;
  ifd_t *ifd = ifd_of(sc);
  ifd->ifd_flags = static_cast<uint16_t>(ifd->ifd_flags & ~(YK_IFD_ALLMULTI | YK_IFD_PROMISC));
  sk_mc_list &mc = ac->Mc[sc->index];
  // The first pass counts, to size the array; a second one copies.
  group_walk count = {nullptr, 1 << 16, 0};
  if (sc->ec.ed_802_filters != nullptr) (void)i802_filter_walk(sc->ec.ed_802_filters, take_group, &count);
  free(mc.addr, M_YKMEM);
  mc.addr = nullptr;
  mc.count = 0;
  if (count.count > 0) {
    // AdapterLock is held, so the allocation must not sleep. If it fails the count stays 0, and
    // the module's list is cleared below with no groups added.
    mc.addr = static_cast<uint8_t(*)[6]>(malloc(6u * static_cast<unsigned>(count.count), M_YKMEM, M_NOWAIT | M_ZERO));
    if (mc.addr != nullptr) {
      // Bounded by the count from the first pass, which is also the size of the array.
      group_walk fill = {mc.addr, count.count, 0};
      (void)i802_filter_walk(sc->ec.ed_802_filters, take_group, &fill);
      mc.count = fill.count;
    }
  }
  (void)SkAddrMcClear(ac, ac->IoBase, sc->index, 0);
  for (int i = 0; i < mc.count; i++) (void)SkAddrMcAdd(ac, ac->IoBase, sc->index, mc.addr[i], 0);
}

extern "C" int qrv_yk_mfilter(ifd_t *ifd, void *) {
  yk_softc *sc = softc_of(ifd);
  mtx_guard g(&sc->ac->AdapterLock);
  qrv_yk_addr_filter(sc);
  (void)SkAddrMcUpdate(sc->ac, io_of(sc), sc->index);
  return 0;
}

namespace {

// The controller is a PCI device and at the same time the bus of its ports, hence the two bus
// methods beside the device ones.
const kobj_method_entry ykc_methods[] = {
    KOBJMETHOD(device_probe, ykc_probe),
    KOBJMETHOD(device_attach, ykc_attach),
    KOBJMETHOD(device_detach, ykc_detach),
    KOBJMETHOD(device_shutdown, ykc_shutdown),
    KOBJMETHOD(bus_print_child, bus_generic_print_child),
    KOBJMETHOD(bus_driver_added, bus_generic_driver_added),
    KOBJMETHOD_END,
};

const kobj_method_entry yk_methods[] = {
    KOBJMETHOD(device_probe, yk_probe),
    KOBJMETHOD(device_attach, yk_attach),
    KOBJMETHOD(device_detach, yk_detach),
    KOBJMETHOD_END,
};

devclass_t ykc_devclass, yk_devclass;

}  // namespace

DEFINE_CLASS_0(mykc, ykc_driver, ykc_methods, sizeof(struct ykc_softc));
DRIVER_MODULE(mykc, pci, ykc_driver, ykc_devclass, nullptr, nullptr);
// The name has to match the one ykc_attach gives to device_add_child, and the parent below is
// mykc, so these children are the devices it serves.
DEFINE_CLASS_0(fxp, yk_driver, yk_methods, sizeof(struct yk_softc));
DRIVER_MODULE(fxp, mykc, yk_driver, yk_devclass, nullptr, nullptr);
