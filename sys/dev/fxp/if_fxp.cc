// A management port on an 8255x controller, the interface side: probe by
// the id table, the probe-time attach that brings the controller up
// without an interface device, the late attach that names the ports the
// board uses, output and delivery of received frames, device changes and
// the multicast filter, the once-a-second tick with link reporting, the
// graded watchdog, the control device /dev/fxpN and the diagnostic hooks.

#include "dev/fxp/if_fxpvar.h"
#include "dev/fxp/fxp_ifdconfig.h"

#include "dev/em/em_port_rules.h"
#include "dev/pci/pcireg.h"
#include "dev/pci/pcivar.h"
#include "machine/clock.h"
#include "net/bpf_tap.h"
#include "net/if_802filter.h"
#include "net/if_dev.h"
#include "net/if_ioctl.h"
#include "net/if_dl.h"
#include "net/if_stats.h"
#include "net/if_tree.h"
#include "net/if_var_req.h"
#include "net/if_vlan.h"
#include "net/netisr.h"
#include "netrtsock/qrv_caps.h"
#include "platform/qrv_re.h"
#include "platform/qrv_remac.h"
#include "sys/bus.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/hints.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/module.h"
#include "sys/rman.h"
#include "sys/sched.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/time.h"

// Runs one 8255x management port from bus match to removal. The probe-time attach brings up
// registers, interrupt and controller and links the softc onto the list scs; a later boot step
// walks that list, names the ports and starts their tick and watchdog. Output queues packets under
// the softc mutex and starts the transmitter, while received frames pass diagnostics, tap,
// software filter and tagging before going up the stack without the mutex. Device changes, filter
// changes and diagnostic modes update the softc and then reinitialise the controller. Routines
// ending in _body are entered with the mutex held, fxp_init, fxp_start and fxp_intr without it.
struct fxp_softc *scs;
int fxp_count;
// Zero makes fxp_shutdown leave the mbufs alone after a panic; any other value lets it stop the
// port the normal way even then.
int fxp_shutdown_free_mbufs_on_panic;

// The address the IPv6 link-local address of the system is formed from.
char ipv6_linklocal_hint[24];
SYSCTL_DECL(_net_inet6);
SYSCTL_STRING(_net_inet6, OID_AUTO, linklocal_hint, CTLFLAG_RW, ipv6_linklocal_hint, sizeof ipv6_linklocal_hint,
              "HW address on which the ipv6 link local should be based on");

namespace {

constexpr uint16_t kVendor = 0x8086;
constexpr int kMemBar = 0x10, kIoBar = 0x14;
constexpr uint32_t kQueueBytes = 1250000, kQueueBigPackets = 4166;
constexpr int kBigNmbufs = 16668;
// The bits of the old status that a change leaves alone. They are the exact complements of kMask
// and kMaskBackup in the shared header (~0xE6808F06 is 0x197F70F9), so a bit added to one mask
// must leave the other, or a change could no longer clear it.
constexpr uint32_t kKeep = 0x197F70F9, kKeepBackup = 0x197C70F0;
// Bits of the change mask given to ifd_change. One report may combine several: a link that comes
// up with a new speed gives 0x4000 | 0x4 | 0x2 = 0x4006.
constexpr uint32_t kChangeFlags = 0x2, kChangeMedia = 0x4, kChangeAddr = 0x8, kChangeSnmp = 0x2000,
                   kChangeLink = 0x4000;
constexpr uint16_t kMgmtTag = 45;
constexpr uint8_t kDiagAddress[6] = {0x02, 0x00, 0x00, 0x00, 0xFF, 0x01};
using namespace mgmt_ifd;

// Takes a softc pointer as well as an ifd pointer, as fxp_devoutput and fxp_watchdog pass it. That
// works only while ec is the first member of the softc and ed_ifd the first member of ec; nothing
// may be put in front of them.
fxp_softc *softc_of(void *p) { return static_cast<fxp_softc *>(p); }
ifd_t *ifd_of(fxp_softc *sc) { return &sc->ec.ed_ifd; }
// The address fxp_addr_filter treats as the port's own and leaves out of the list it gives the
// controller. fxp_ifdconfig therefore updates it together with ed_curaddr.
const uint8_t *hwaddr(fxp_softc *sc) { return sc->ec.ed_hwaddr + SDL_DATA; }

}  // namespace

// ---- Probe ----

const struct fxp_ident fxp_ident_table[] = {
    {0x1029, -1, "Intel 82559 PCI/CardBus Pro/100"},
    {0x1030, -1, "Intel 82559 Pro/100 Ethernet"},
    {0x1031, -1, "Intel 82801CAM (ICH3) Pro/100 VE Ethernet"},
    {0x1032, -1, "Intel 82801CAM (ICH3) Pro/100 VE Ethernet"},
    {0x1033, -1, "Intel 82801CAM (ICH3) Pro/100 VM Ethernet"},
    {0x1034, -1, "Intel 82801CAM (ICH3) Pro/100 VM Ethernet"},
    {0x1035, -1, "Intel 82801CAM (ICH3) Pro/100 Ethernet"},
    {0x1036, -1, "Intel 82801CAM (ICH3) Pro/100 Ethernet"},
    {0x1037, -1, "Intel 82801CAM (ICH3) Pro/100 Ethernet"},
    {0x1038, -1, "Intel 82801CAM (ICH3) Pro/100 VM Ethernet"},
    {0x1039, -1, "Intel 82801DB (ICH4) Pro/100 VE Ethernet"},
    {0x103a, -1, "Intel 82801DB (ICH4) Pro/100 Ethernet"},
    {0x103b, -1, "Intel 82801DB (ICH4) Pro/100 VM Ethernet"},
    {0x103c, -1, "Intel 82801DB (ICH4) Pro/100 Ethernet"},
    {0x103d, -1, "Intel 82801DB (ICH4) Pro/100 VE Ethernet"},
    {0x103e, -1, "Intel 82801DB (ICH4) Pro/100 VM Ethernet"},
    {0x1050, -1, "Intel 82801BA (D865) Pro/100 VE Ethernet"},
    {0x1059, -1, "Intel 82551QM Pro/100 M Mobile Connection"},
    {0x1064, -1, "Intel 82562EZ (ICH6)"},
    {0x1068, -1, "Intel 82801FBM (ICH6-M) Pro/100 VE Ethernet"},
    {0x1069, -1, "Intel 82562EM/EX/GX Pro/100 Ethernet"},
    {0x1092, -1, "Intel Pro/100 VE Network Connection"},
    {0x1209, -1, "Intel 82559ER Embedded 10/100 Ethernet"},
    {0x1229, 0x01, "Intel 82557 Pro/100 Ethernet"},
    {0x1229, 0x02, "Intel 82557 Pro/100 Ethernet"},
    {0x1229, 0x03, "Intel 82557 Pro/100 Ethernet"},
    {0x1229, 0x04, "Intel 82558 Pro/100 Ethernet"},
    {0x1229, 0x05, "Intel 82558 Pro/100 Ethernet"},
    {0x1229, 0x06, "Intel 82559 Pro/100 Ethernet"},
    {0x1229, 0x07, "Intel 82559 Pro/100 Ethernet"},
    {0x1229, 0x08, "Intel 82559 Pro/100 Ethernet"},
    {0x1229, 0x09, "Intel 82559ER Pro/100 Ethernet"},
    {0x1229, 0x0c, "Intel 82550 Pro/100 Ethernet"},
    {0x1229, 0x0d, "Intel 82550 Pro/100 Ethernet"},
    {0x1229, 0x0e, "Intel 82550 Pro/100 Ethernet"},
    {0x1229, 0x0f, "Intel 82551 Pro/100 Ethernet"},
    {0x1229, 0x10, "Intel 82551 Pro/100 Ethernet"},
    {0x1229, -1, "Intel 82557/8/9 Pro/100 Ethernet"},
    {0x2449, -1, "Intel 82801BA/CAM (ICH2/3) Pro/100 Ethernet"},
    {0x27dc, -1, "Intel 82801GB (ICH7) 10/100 Ethernet"},
    {0, -1, nullptr},
};

// The first matching row wins and a revision of -1 matches any, so the rows for single revisions
// must stand before the wildcard row of the same device. Device 0x1229 revision 0x08 finds the
// 82559 row, while revision 0x0a has no row of its own and falls through to the 82557/8/9 one. The
// row with a null name ends the search.
extern "C" const struct fxp_ident *fxp_find_ident(uint16_t devid, int revid) {
  for (const fxp_ident *id = fxp_ident_table; id->name != nullptr; id++)
    if (id->devid == devid && (id->revid == -1 || id->revid == revid)) return id;
  return nullptr;
}

namespace {

int fxp_probe(device_t dev) {
  if (pci_get_vendor(dev) != kVendor) return ENXIO;
  const fxp_ident *id = fxp_find_ident(pci_get_device(dev), pci_get_revid(dev));
  if (id == nullptr) return ENXIO;
  device_set_desc(dev, id->name);
  // A probe result of zero or below is a match, and the bus gives the device to the driver with
  // the highest one, so another driver can still outbid this one.
  return -20;
}

// ---- Attach ----

// The register window's base as the register routines reach it: its port
// number, or (memory) its bus handle, or on the hosted board (where every
// access is a call into the board) its physical address.
uintptr_t window_base(struct rman_resource *r, bool io) {
#if defined(HALVERN_HOSTED)
  (void)io;
  return rman_get_start(r);
#else
  return io ? rman_get_start(r) : rman_get_bushandle(r);
#endif
}

// Tries one register space and falls back to the other: memory first, unless the prefer_iomap hint
// is set. The type and rid that worked are kept because fxp_release_resources must hand back the
// same pair, and csr_is_io decides whether fxp_ioctl allows register access.
bool map_registers(fxp_softc *sc) {
  int prefer_io = 0;
  (void)resource_int_value("fxp", device_get_unit(sc->dev), "prefer_iomap", &prefer_io);
  const struct {
    int type, rid;
  } order[2] = {{prefer_io ? SYS_RES_IOPORT : SYS_RES_MEMORY, prefer_io ? kIoBar : kMemBar},
                {prefer_io ? SYS_RES_MEMORY : SYS_RES_IOPORT, prefer_io ? kMemBar : kIoBar}};
  for (const auto &o : order) {
    // A copy, since bus_alloc_resource takes the rid by pointer and may write to it while the
    // table is const.
    int rid = o.rid;
    sc->mem = bus_alloc_resource(sc->dev, o.type, &rid, 0, ~0u, 1, RF_ACTIVE);
    if (sc->mem == nullptr) continue;
    sc->rtp = o.type;
    sc->rgd = rid;
    sc->csr_is_io = o.type == SYS_RES_IOPORT;
    sc->csr_base = window_base(sc->mem, sc->csr_is_io);
    if (bootverbose) device_printf(sc->dev, "using %s space register mapping\n", sc->csr_is_io ? "I/O" : "memory");
    return true;
  }
  return false;
}


}  // namespace

// Brings the controller up without creating an interface device. fxp_attach passes ich5 as 0; a
// nonzero value makes fxp_deliver hand frames to ich5_lan_deliver and fxp_addr_filter give the
// controller no addresses. On failure everything acquired so far is released here, so the caller
// has only to return the error.
extern "C" int fxp_attach_controller(device_t dev, int ich5) {
  auto *sc = static_cast<fxp_softc *>(device_get_softc(dev));
  sc->dev = dev;
  sc->ich5 = ich5;
  // Comes before the callout, which is bound to this mutex: fxp_tick then runs with it held and
  // must not lock it again.
  mtx_init(&sc->sc_mtx, device_get_nameunit(dev), "network driver", MTX_DEF);
  callout_init_mtx(&sc->stat_ch, &sc->sc_mtx, 0);
  (void)pci_enable_busmaster(dev);
  // Read after bus mastering is enabled, so that the value fxp_hw_attach receives includes that
  // change.
  const uint32_t command = pci_read_config(dev, PCIR_COMMAND, 2);
  int error = 0;
  if (!map_registers(sc)) {
    device_printf(dev, "could not map device registers\n");
    error = ENXIO;
    goto fail;
  }
  {
    // The extra braces end the scope of rid before the fail label, as C++ does not allow a goto to
    // jump past an initialised variable that is still in scope.
    int rid = 0;
    sc->irq = bus_alloc_resource(dev, SYS_RES_IRQ, &rid, 0, ~0u, 1, RF_SHAREABLE | RF_ACTIVE);
    if (sc->irq == nullptr) {
      device_printf(dev, "could not map interrupt\n");
      error = ENXIO;
      goto fail;
    }
  }
  error = fxp_hw_attach(sc, pci_get_device(dev), pci_get_revid(dev), command,
                        static_cast<int>(pci_read_config(dev, PCIR_CACHELNSZ, 1)));
  if (error != 0) goto fail;
  {
    uint16_t word;
    if (bootverbose) {
      device_printf(dev, "PCI IDs: %04x %04x %04x %04x %04x\n", pci_get_vendor(dev), pci_get_device(dev),
                    pci_get_subvendor(dev), pci_get_subdevice(dev), pci_get_revid(dev));
      fxp_read_eeprom(sc, &word, 10, 1);
      device_printf(dev, "Dynamic Standby mode is %s\n", (word & 0x02) ? "enabled" : "disabled");
    }
    // The low byte is the PHY address and the six bits above it the PHY type: a word of 0x4701
    // gives address 0x01 and type 0x47 & 0x3F = 0x07. The write that follows sets the reset bit of
    // the standard MII control register.
    fxp_read_eeprom(sc, &word, 6, 1);
    sc->phy_addr = word & 0xFF;
    sc->phy_type = (word >> 8) & 0x3F;
    fxp_phy_write(sc, 0, 0x8000);
  }
  error = bus_setup_intr(dev, sc->irq, INTR_TYPE_NET | INTR_MPSAFE, fxp_intr, sc, &sc->ih);
  if (error != 0) {
    // Keeps fxp_release_resources from tearing down a handler that was never installed.
    sc->ih = nullptr;
    device_printf(dev, "could not setup irq\n");
    goto fail;
  }
  ifd_of(sc)->ifd_owner = sc;
  ifd_of(sc)->ifd_flags = FXP_IFD_SETUP;
  // The port starts administratively down, and the watchdog ignores it until a device change
  // clears the bit.
  ifd_of(sc)->ifd_status = FXP_IFS_ADMINDOWN;
  ifd_of(sc)->ifd_media.ifm_fpc_slot = IFM_FPC_NONE;
  mtx_init(&sc->snd.ifq_mtx, "fxp_snd_q", nullptr, MTX_DEF);
  return 0;

fail:
  fxp_release_resources(sc);
  return error;
}

// Serves both a failed attach and detach, so each step tests whether its resource was ever
// obtained and clears the pointer afterwards. The order matters: fxp_release runs while the
// registers are still mapped, the handler goes before its interrupt, and the mutexes go last. The
// caller must not hold either mutex.
extern "C" void fxp_release_resources(struct fxp_softc *sc) {
  fxp_release(sc);
  if (sc->ih != nullptr) (void)bus_teardown_intr(sc->dev, sc->irq, sc->ih);
  sc->ih = nullptr;
  if (sc->irq != nullptr) (void)bus_release_resource(sc->dev, SYS_RES_IRQ, 0, sc->irq);
  sc->irq = nullptr;
  if (sc->mem != nullptr) (void)bus_release_resource(sc->dev, sc->rtp, sc->rgd, sc->mem);
  sc->mem = nullptr;
  if (mtx_initialized(&sc->snd.ifq_mtx)) mtx_destroy(&sc->snd.ifq_mtx);
  if (mtx_initialized(&sc->sc_mtx)) mtx_destroy(&sc->sc_mtx);
}

namespace {

int fxp_attach(device_t dev) {
  // On an error the softc has been released and is not on the list, so nothing needs undoing here.
  if (int error = fxp_attach_controller(dev, 0); error != 0) return error;
  auto *sc = static_cast<fxp_softc *>(device_get_softc(dev));
  ifd_t *ifd = ifd_of(sc);
  ifd->ifd_ops.output = fxp_devoutput;
  ifd->ifd_ops.ifdconfig = fxp_ifdconfig;
  ifd->ifd_ops.mfilter = fxp_mfilter;
  fxp_queue_limits(&sc->snd, kQueueBytes, kQueueBigPackets, kBigNmbufs);
  // Speed 0 with duplex 0 stands for automatic; fxp_link_check replaces them with what the PHY
  // reports.
  set_media(&ifd->ifd_media, 0, 0, 0);
  const int unit = device_get_unit(dev);
  // Units 0 to 2 get fixed numbers: unit 1 takes index 2 and generation 3. fxp_late_attach sets
  // the index again from the unit the board assigns, which may differ from the bus unit used here.
  if (unit >= 0 && unit <= 2) {
    ifd->ifd_index = static_cast<uint16_t>(unit + 1);
    ifd->ifd_gennum = static_cast<uint32_t>(unit + 2);
  }
  // Pushing at the head leaves the list newest first, which is why fxp_late_attaches reverses it
  // before numbering ports in sequence.
  sc->next = scs;
  scs = sc;
  fxp_count++;
  return 0;
}

// ---- Late attach ----

void late_attach_locked(fxp_softc *sc, int unit) { fxp_late_attach(sc, unit); }

}  // namespace

// Gives the port its name, address and interface device, then starts the timers. If ether_ifattach
// fails, the tick, watchdog and control device are never set up and late_attached stays 0, which
// tells fxp_detach to skip them.
extern "C" void fxp_late_attach(struct fxp_softc *sc, int unit) {
  ifd_t *ifd = ifd_of(sc);
  mtx_lock(&sc->sc_mtx);
  memset(ifd->ifd_name, 0, sizeof ifd->ifd_name);
  snprintf(ifd->ifd_name, sizeof ifd->ifd_name, "fxp%d", unit);
  uint8_t *lladdr = sc->ec.ed_hwaddr + SDL_DATA;
  memset(lladdr, 0, 6);
  // Unit 0 always uses the address in its EEPROM, and so do the other units unless the board
  // supplies one. Each EEPROM word holds two address bytes, low byte first: a word of 0x0200 gives
  // the bytes 00 02.
  if (unit == 0 || !re_has(RE_F_MAC_FROM_RE)) {
    uint16_t words[3];
    fxp_read_eeprom(sc, words, 0, 3);
    for (int i = 0; i < 3; i++) {
      lladdr[2 * i] = static_cast<uint8_t>(words[i]);
      lladdr[2 * i + 1] = static_cast<uint8_t>(words[i] >> 8);
    }
  } else if (qrv_form_re_mac_addr(ifd->ifd_name, lladdr) == 0) {
    printf("%s: Unable to form MAC address !\n", ifd->ifd_name);
    memset(lladdr, 0, 6);
  }
  memcpy(sc->ec.ed_curaddr + SDL_DATA, lladdr, 6);
  // %6D is the kernel's hex dump, unknown to the compiler's format check.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
  printf("%s: Ethernet address %6D", ifd->ifd_name, lladdr, ":");
  printf("\n");
  // Only the first port seeds the hint. Six bytes with colons take 17 characters and the
  // terminator, which fits the 24-byte buffer.
  if (unit == 0) snprintf(ipv6_linklocal_hint, sizeof ipv6_linklocal_hint, "%6D", lladdr, ":");
#pragma GCC diagnostic pop
  if (unit >= 0 && unit <= 2) ifd->ifd_index = static_cast<uint16_t>(unit + 1);
  // 1500 bytes of payload and the 14-byte Ethernet header; media_acceptable allows the same
  // figure.
  ifd->ifd_mtu = 1514;
  if (ether_ifattach(ifd) != 0) {
    printf("%s: cannot attach the interface device\n", ifd->ifd_name);
    mtx_unlock(&sc->sc_mtx);
    return;
  }
  sc->timer_rec.ift_watchdog = fxp_watchdog;
  sc->timer_rec.ift_ifd_index = ifd->ifd_index;
  iftimer_add(&sc->timer_rec);
  // In state 0 fxp_tick does nothing but rearm itself, so the callout can run before the port is
  // brought up.
  sc->tick_state = 0;
  (void)callout_reset(&sc->stat_ch, hz, fxp_tick, sc);
  // The diagnostics share the port's own mutex and send queue, so test frames and normal packets
  // are serialised by the same lock.
  sc->diag.mtx = &sc->sc_mtx;
  sc->diag.snd = &sc->snd;
  memcpy(sc->diag.dst, kDiagAddress, sizeof kDiagAddress);
  mtx_unlock(&sc->sc_mtx);
  sc->cdev = make_dev(&fxp_cdevsw, unit, 0, 0, 0640, "%s%d", "fxp", unit);
  // fxp_ioctl finds the softc through this pointer and answers ENXIO while it is null.
  if (sc->cdev != nullptr) sc->cdev->si_drv1 = sc;
  sc->late_attached = 1;
}

extern "C" void fxp_each_mapped_unit(const struct re_port_map_entry *map, struct device *dev,
                                     void (*fn)(void *arg, int port, int unit), void *arg) {
  // Describes this one controller by its PCI position and bus unit, so that the board's map and
  // not the attach order decides which unit it becomes.
  const em_port_location where = {pci_get_bus(dev), pci_get_slot(dev), pci_get_function(dev), device_get_unit(dev)};
  em_board_units(map, &where, 1, fn, arg);
}

// Reverses the list in place by moving one softc at a time to the front of a new list. Ports
// attached as A, B, C are linked C, B, A and come back as A, B, C, to be numbered 0, 1, 2. The old
// head is no longer the head afterwards, so the caller must store the result.
extern "C" struct fxp_softc *fxp_attach_order(struct fxp_softc *list) {
  fxp_softc *rev = nullptr;
  while (fxp_softc *sc = list) {
    list = sc->next;
    sc->next = rev;
    rev = sc;
  }
  return rev;
}

// With a board map each port takes the unit the map gives it; without one the ports are numbered
// in attach order. Giant is taken only when the network stack is not running free of it.
extern "C" void fxp_late_attaches(void *) {
  const bool giant = !debug_mpsafenet;
  if (giant) mtx_lock(&Giant);
  const re_port_map_entry *map = this_re != nullptr ? this_re->port_map[QRV_MAC_FXP] : nullptr;
  if (map == nullptr) {
    scs = fxp_attach_order(scs);
    int unit = 0;
    for (fxp_softc *sc = scs; sc != nullptr; sc = sc->next) late_attach_locked(sc, unit++);
  } else {
    for (fxp_softc *sc = scs; sc != nullptr; sc = sc->next)
      fxp_each_mapped_unit(map, sc->dev, [](void *arg, int, int unit) { late_attach_locked(static_cast<fxp_softc *>(arg), unit); }, sc);
  }
  if (giant) mtx_unlock(&Giant);
}

SYSINIT(fxpdev_sys_init, SI_SUB_LATE_ATTACH, SI_ORDER_ANY, fxp_late_attaches, nullptr);

// Sets both limits of a send queue, in bytes and in packets. With the figures fxp_attach passes, a
// system with 8000 mbufs gets 8000 / 4 = 2000 packets, one with 16667 gets 4166, and larger ones
// stay at 4166, so a queue never claims more than about a quarter of the mbufs.
extern "C" void fxp_queue_limits(struct ifqueue *q, uint32_t bytes, uint32_t big_packets, int big_nmbufs) {
  q->ifq_maxlen = bytes;
  q->ifq_maxpkts = nmbufs >= big_nmbufs ? big_packets : static_cast<uint32_t>(nmbufs / 4);
}

// ---- Output and delivery ----

extern "C" int fxp_queue_packet(struct fxp_softc *sc, struct mbuf *m) {
  ifd_t *ifd = ifd_of(sc);
  ifqueue *q = &sc->snd;
  // The first packet to meet a full queue is still appended and sets OACTIVE; later ones are
  // dropped while the flag is set and the queue still full. The packet is consumed either way, so
  // the caller must not touch it after ENOBUFS.
  if (ifq_full(q)) {
    if (ifd->ifd_flags & FXP_IFD_OACTIVE) {
      {
        mtx_guard qg(&q->ifq_mtx);
        q->ifq_drops++;
      }
      m_freem(m);
      return ENOBUFS;
    }
    ifd->ifd_flags = static_cast<uint16_t>(ifd->ifd_flags | FXP_IFD_OACTIVE);
  }
  ifq_append(q, m);
  // A controller not yet started has no command unit to resume: the
  // packet waits for init.
  if (sc->tick_state != 1 && (ifd->ifd_flags & FXP_IFD_RUNNING)) fxp_start_body(sc);
  return 0;
}

// The stack's output entry. The packet is consumed on every path, including EBUSY, which keeps
// normal traffic off the port while a loopback or diagnostic mode is on.
extern "C" int fxp_devoutput(ifd_t *ifd, struct mbuf *m) {
  fxp_softc *sc = softc_of(ifd);
  mtx_guard g(&sc->sc_mtx);
  if (is_fxp_mode(sc, 3)) {
    m_freem(m);
    return EBUSY;
  }
  return fxp_queue_packet(sc, m);
}

namespace {

struct dst_match {
  const uint8_t *dst;
  bool found;
};

// Compares the entry's whole bytes first, then the leftover bits of the next byte through its
// mask. An entry of 20 bits with two whole bytes 01:00, then 0x50 under mask 0xF0, matches an
// address starting 01:00:5e, since 0x5e & 0xF0 is 0x50. The test whole < 6 keeps the index inside
// the address.
int match_entry(void *arg, struct i802_filter *e) {
  auto *d = static_cast<dst_match *>(arg);
  const int whole = e->if8_bytes;
  if (memcmp(e->if8_addr, d->dst, static_cast<size_t>(whole)) != 0) return 0;
  if (e->if8_bits % 8 != 0 && whole < 6 && (d->dst[whole] & e->if8_mask) != e->if8_addr[whole]) return 0;
  d->found = true;
  return 1;
}

}  // namespace

// A null filter wants nothing, so a port that filters in software without a list drops every frame
// that reaches this check.
extern "C" bool fxp_filter_wants(void *filter, const uint8_t *dst) {
  if (filter == nullptr) return false;
  dst_match d = {dst, false};
  (void)i802_filter_walk(filter, match_entry, &d);
  return d.found;
}

// Returns true while the frame still belongs to the caller, tagged or not, and false once it has
// been freed and counted as an input drop. Only the interface with index 1 tags its frames, and a
// frame that already carries the tag is not given a second one.
extern "C" bool fxp_mgmt_tag(ifd_t *ifd, struct mbuf *m) {
  if (ifd->ifd_index != 1 || rt_pfe_transit_host || m_tag_locate(m, 0, kMgmtTag, nullptr) != nullptr) return true;
  // The caller holds the softc mutex, so the allocation must not sleep.
  struct m_tag *t = m_tag_alloc(0, kMgmtTag, 0, M_NOWAIT);
  if (t == nullptr) {
    fxp_stat_add32(ifd->ifd_stats, FXP_STAT_IQDROPS, 1);
    m_freem(m);
    return false;
  }
  t->mt_next = m->m_pkthdr.tags;
  m->m_pkthdr.tags = t;
  return true;
}

// Entered with the softc mutex held and returns with it held, but lets it go around the input
// call, because the stack may send a reply at once through fxp_devoutput, which takes the same
// mutex. Callers must therefore reread any softc state they depend on afterwards.
extern "C" void fxp_deliver(struct fxp_softc *sc, struct mbuf *m) {
  ifd_t *ifd = ifd_of(sc);
  if (sc->ich5) {
    ich5_lan_deliver(sc, m);
    return;
  }
  if (fxp_diag_recv(sc, &sc->diag, &fxp_diag_callbacks, m)) return;
  // The tap comes before the software filter, so a capture also shows frames that the port then
  // discards.
  if (ifd->ifd_bpf != nullptr) bpf_ifdmtap(ifd, m, BPF_DIR_IN);
  if (sc->sw_filter && !fxp_filter_wants(sc->ec.ed_802_filters, mtod(m, const uint8_t *))) {
    m_freem(m);
    return;
  }
  if (!fxp_mgmt_tag(ifd, m)) return;
  mtx_unlock(&sc->sc_mtx);
  if (ifd->ifd_ops.input != nullptr)
    ifd->ifd_ops.input(ifd, m);
  else
    m_freem(m);
  mtx_lock(&sc->sc_mtx);
}

// ---- Tick ----

namespace {

// Adds the boot time to the uptime, which gives the change time as time of day.
void set_link_change_time(ifd_t *ifd) {
  struct timeval now;
  getmicrouptime(&now);
  timevaladd(&now, &boottime);
  ifd->ifd_change_time = now;
}

// Reports a change with the softc mutex let go (the listeners may call
// back into the driver).
void report_change(fxp_softc *sc, uint32_t mask) {
  mtx_unlock(&sc->sc_mtx);
  ifd_change(ifd_of(sc), mask);
  mtx_lock(&sc->sc_mtx);
}

}  // namespace

// Compares the PHY with the recorded media and link state, stores any difference and returns
// whether the link is up. The mutex must be held; with report set it is dropped and retaken while
// listeners run, so the caller's view of the softc may be out of date on return.
extern "C" bool fxp_link_check(struct fxp_softc *sc, bool report) {
  ifd_t *ifd = ifd_of(sc);
  const int bmsr = fxp_phy_read(sc, 1), aux = fxp_phy_read(sc, 16), bmcr = fxp_phy_read(sc, 0);
  const uint64_t speed = (aux & 0x2) ? 100000000ull : 10000000ull;
  // The media record uses 2 for full duplex and 1 for half, leaving 0 for automatic. An aux value
  // of 3 thus means 100 Mb/s full duplex.
  const uint8_t duplex = (aux & 0x1) ? 2 : 1;
  const bool autoneg = (bmcr & 0x1000) != 0;
  const bool link = (bmsr & 0x4) != 0;
  uint32_t mask = 0;
  const uint16_t word = media_word(&ifd->ifd_media);
  if (speed != media_speed(&ifd->ifd_media) || duplex != media_bytes(&ifd->ifd_media)[kMediaDuplex] ||
      autoneg != ((word & kMediaAuto) != 0)) {
    set_media(&ifd->ifd_media, speed, duplex,
              static_cast<uint16_t>(autoneg ? (word | kMediaAuto) : (word & ~kMediaAuto)));
    mask |= kChangeMedia;
  }
  // NOLINK remembers the last state seen, so only a transition sets the change bits; a link that
  // stays up or down is not reported again.
  if ((ifd->ifd_flags & FXP_IFD_NOLINK) && link) {
    ifd->ifd_flags = static_cast<uint16_t>(ifd->ifd_flags & ~FXP_IFD_NOLINK);
    ifd->ifd_status &= ~FXP_IFS_LINKDOWN;
    mask |= kChangeLink | kChangeFlags;
  } else if (!(ifd->ifd_flags & FXP_IFD_NOLINK) && !link) {
    ifd->ifd_flags = static_cast<uint16_t>(ifd->ifd_flags | FXP_IFD_NOLINK);
    ifd->ifd_status |= FXP_IFS_LINKDOWN;
    mask |= kChangeLink | kChangeFlags;
    // Packets still waiting when the link drops are discarded and not sent late when it returns.
    ifqflush(&sc->snd);
  }
  if (mask != 0) {
    set_link_change_time(ifd);
    fxp_phylog(sc, mask);
    if (report) report_change(sc, mask);
  }
  return link;
}

namespace {

void collect_stats(fxp_softc *sc) {
  ifd_t *ifd = ifd_of(sc);
  // Must come before the dump is read, so that the processor sees what the controller wrote by
  // DMA.
  bus_dmamap_sync(sc->fxp_stag, sc->fxp_smap, DMA_SYNC_POST_READ);
  uint64_t ipackets;
  memcpy(&ipackets, ifd->ifd_stats + IFSTAT_IPACKETS, 8);
  // The idle counter grows by one for each collection in which the input count did not rise.
  // fxp_tick uses it to decide when to load the filter again.
  if (static_cast<uint32_t>(ipackets) > sc->last_ipackets)
    sc->rx_idle_secs = 0;
  else
    sc->rx_idle_secs++;
  sc->last_ipackets = static_cast<uint32_t>(ipackets);
  const fxp_stats *s = sc->fxp_stats;
  // Frames are counted one by one as they pass; of the dump only the
  // error counts are added.
  if (s->rx_good != 0) sc->rx_idle_secs = 0;
  fxp_stat_add32(ifd->ifd_stats, FXP_STAT_COLLISIONS, s->tx_total_collisions);
  fxp_stat_add32(ifd->ifd_stats, FXP_STAT_OERRORS, s->tx_underruns);
  fxp_stat_add32(ifd->ifd_stats, FXP_STAT_IERRORS,
                 s->rx_crc_errors + s->rx_alignment_errors + s->rx_rnr_errors + s->rx_overrun_errors);
}

// While the link is down the tick looks again twice a second.
int link_down_interval() { return hz / 2 > 0 ? hz / 2 : 1; }

}  // namespace

extern "C" void fxp_phylog(struct fxp_softc *sc, uint32_t mask) {
  ifd_t *ifd = ifd_of(sc);
  constexpr int kDropped[] = {0, 1, 4, 5, 6};
  for (int reg : kDropped) (void)fxp_phy_read(sc, reg);
  const int aux = fxp_phy_read(sc, 16);
  // A link that comes up at full speed is logged as "fxp0: link UP 100Mb / full-duplex". Speed and
  // duplex come from a fresh PHY read, the UP or DOWN word from the recorded flag.
  kern_log(LOG_NOTICE, "%s: %s%s%s %dMb / %s-duplex\n", ifd->ifd_name, (mask & kChangeLink) ? "link " : "",
           (mask & kChangeMedia) ? "media " : "", (ifd->ifd_flags & FXP_IFD_NOLINK) ? "DOWN" : "UP",
           (aux & 0x2) ? 100 : 10, (aux & 0x1) ? "full" : "half");
}

// A small state machine that runs with the softc mutex held and rearms itself at the end: 0 idles,
// 1 waits for the link, 2 checks it, 3 asks for a statistics dump and 4 collects the dump. States
// 1 and 2 fall through when they succeed, so one tick can go from waiting for the link to
// requesting a dump.
extern "C" void fxp_tick(void *arg) {
  auto *sc = static_cast<fxp_softc *>(arg);
  int next = hz;
  switch (sc->tick_state) {
    case 0: break;
    case 1:
      if (!(fxp_phy_read(sc, 1) & 0x4)) {
        // The first four ticks without a link just wait. The fifth writes 0x1200, the enable and
        // restart autonegotiation bits of the MII control register, and goes on to the link check.
        if (++sc->link_wait < 5) break;
        fxp_phy_write(sc, 0, 0x1200);
      }
      sc->tick_state = 2;
      [[fallthrough]];
    case 2:
      if (!fxp_link_check(sc, true)) {
        next = link_down_interval();
        break;
      }
      // After more than 60 collections in a row without input the receive filter is loaded again.
      // fxp_mfilter notices that the mutex is already held here.
      if (sc->rx_idle_secs > 60) {
        sc->rx_idle_secs = 0;
        (void)fxp_mfilter(ifd_of(sc), nullptr);
      }
      sc->tick_state = 3;
      [[fallthrough]];
    case 3:
      // fxp_stats_request chooses the next state, and the five-second wait gives the controller
      // time to write the dump.
      sc->tick_state = fxp_stats_request(sc);
      next = 5 * hz;
      break;
    case 4:
      collect_stats(sc);
      // Goes back to the link check when the running second is a multiple of ten and otherwise
      // asks for another dump: second 120 leads to state 2, second 121 to state 3.
      sc->tick_state = (lbolt / hz) % 10 == 0 ? 2 : 3;
      break;
    default: panic("if_fxp: unknown state");
  }
  (void)callout_reset(&sc->stat_ch, next, fxp_tick, sc);
}

// ---- Watchdog ----

extern "C" void fxp_watchdog(ifd_t *ifd) {
  // Tries the mildest remedy first: reap finished work, restart an idle transmitter, and only then
  // reinitialise. A port in a test mode, without link or administratively down is left alone,
  // since a stalled queue is expected there.
  fxp_softc *sc = softc_of(ifd);
  mtx_lock(&sc->sc_mtx);
  if (is_fxp_mode(sc, 3) || (ifd->ifd_status & (FXP_IFS_LINKDOWN | FXP_IFS_ADMINDOWN))) {
    mtx_unlock(&sc->sc_mtx);
    return;
  }
  ifqueue *q = &sc->snd;
  // Lets output resume only when the queue is below both its byte and its packet limit.
  if (static_cast<uint32_t>(q->ifq_len) < q->ifq_maxlen && q->ifq_npkts < q->ifq_maxpkts)
    ifd->ifd_flags = static_cast<uint16_t>(ifd->ifd_flags & ~FXP_IFD_OACTIVE);
  bus_dmamap_sync(sc->cbl_tag, sc->cbl_map, DMA_SYNC_POST_READ);
  // The controller has finished the oldest command but it was never reaped, so running the
  // interrupt handler by hand is enough. The mutex is dropped first because the handler is entered
  // without it.
  if (sc->tx_queued > 0 && (sc->tx_first->tx_cb->hdr.cb_status & FXP_CB_STATUS_C)) {
    kern_log(LOG_INFO, "%s: device timeout, recovered (A)\n", ifd->ifd_name);
    mtx_unlock(&sc->sc_mtx);
    fxp_intr(sc);
    return;
  }
  // Nothing is outstanding at the controller, so restarting output is enough.
  if (sc->tx_queued == 0) {
    kern_log(LOG_INFO, "%s: device timeout, recovered (B)\n", ifd->ifd_name);
    mtx_unlock(&sc->sc_mtx);
    fxp_start(sc);
    return;
  }
  kern_log(LOG_INFO, "%s: device timeout\n", ifd->ifd_name);
  fxp_stat_add32(ifd->ifd_stats, FXP_STAT_OERRORS, 1);
  fxp_init_body(sc);
  mtx_unlock(&sc->sc_mtx);
}

// ---- Device changes and the multicast filter ----

extern "C" int fxp_ifdconfig(ifd_t *ifd, int op, struct ifdconfig_req *req) {
  // Applies a checked request in steps, collecting in change what listeners must hear and in
  // reinit whether the controller has to be set up again, so that several changes cost one
  // initialisation.
  fxp_softc *sc = softc_of(ifd);
  if (is_fxp_mode(sc, 3)) return EINVAL;
  change_request c;
  if (int e = begin_change(&sc->ec, op, req, false, "fxp_ifdconfig", &c); e != 0) return e;
  const auto [wide, mask, flags, newaddr] = c;

  uint32_t change = 0;
  bool reinit = false;
  mtx_lock(&sc->sc_mtx);
  if (req->idr_media != nullptr) {
    const uint64_t speed = media_speed(req->idr_media);
    const uint8_t duplex = media_bytes(req->idr_media)[kMediaDuplex];
    if (speed != sc->cfg_speed || duplex != sc->cfg_duplex) {
      // Speed and duplex must both be automatic or both be fixed: 0 with 0 passes, 100000000 with
      // 0 is refused.
      if ((speed == 0) != (duplex == 0)) {
        mtx_unlock(&sc->sc_mtx);
        return EINVAL;
      }
      sc->cfg_speed = speed;
      sc->cfg_duplex = duplex;
      sc->cfg_media = media_word(req->idr_media);
      set_media(&ifd->ifd_media, speed, duplex, sc->cfg_media);
      // Parks the tick in its idle state, so that it does not judge the link by the old settings
      // before the reinitialisation.
      sc->tick_state = 0;
      reinit = true;
    }
  }
  if ((ifd->ifd_status & mask) != flags) {
    // Marks the settable bits that differ, so only a real change of the promiscuous or
    // all-multicast bit forces a reinitialisation.
    const uint32_t diff = (ifd->ifd_status & mask) ^ flags;
    if (diff & (FXP_IFS_PROMISC | FXP_IFS_ALLMULTI)) reinit = true;
    if ((ifd->ifd_status & FXP_IFS_ADMINDOWN) && !(flags & FXP_IFS_ADMINDOWN)) {
      reinit = true;
      sc->tick_state = 0;
    }
    // Inside the mask the request decides; outside it the old bits survive, so LINKDOWN and other
    // driver state are lost only if the mask covers them.
    ifd->ifd_status = flags | (ifd->ifd_status & 0x1FFFFFFF & (wide ? kKeepBackup : kKeep));
    if (ifl_t *first = ifl_findnext(ifd, nullptr)) first->ifl_status = ifd->ifd_status & ~1u;
    change |= kChangeFlags;
  }
  if (newaddr != nullptr) {
    memcpy(sc->ec.ed_curaddr + SDL_DATA, newaddr, 6);
    memcpy(sc->ec.ed_hwaddr + SDL_DATA, newaddr, 6);
    change |= kChangeAddr;
    reinit = true;
  }
  // An index of 0 means the request does not name one.
  if (req->idr_snmp_index != 0 && req->idr_snmp_index != ifd->ifd_snmp_index) {
    ifd->ifd_snmp_index = req->idr_snmp_index;
    change |= kChangeSnmp;
  }
  // A port never initialised goes through fxp_init even if it is to stay down; the check after it
  // stops the port again if it is running.
  if (!sc->initialized && (ifd->ifd_status & FXP_IFS_ADMINDOWN)) reinit = true;
  if (reinit) {
    mtx_unlock(&sc->sc_mtx);
    fxp_init(sc);
    mtx_lock(&sc->sc_mtx);
  }
  if ((ifd->ifd_status & FXP_IFS_ADMINDOWN) && (ifd->ifd_flags & FXP_IFD_RUNNING)) fxp_stop(sc);
  mtx_unlock(&sc->sc_mtx);
  // Sent after the mutex is released. Listeners get the whole mask, while the Ethernet layer is
  // told only of an address change.
  if (change != 0) ifd_change(ifd, change);
  if (change & kChangeAddr) ether_ifchange(ifd, static_cast<int>(kChangeAddr));
  return 0;
}

namespace {

// State for take_addr. With out null the walk only counts the addresses; count never exceeds max.
struct addr_walk {
  const uint8_t *own;
  bool allmulti;
  uint8_t (*out)[6];
  int max, count;
};

// Lists the addresses the controller must be given, skipping broadcast and the port's own address.
// With all-multicast on, the walk ends at the first group address (lowest bit of the first byte
// set), since the receiver takes those anyway.
int take_addr(void *arg, struct i802_filter *e) {
  auto *w = static_cast<addr_walk *>(arg);
  if (e->if8_flags & I802FF_BCAST) return 0;
  if (memcmp(e->if8_addr, w->own, 6) == 0) return 0;
  if (w->allmulti && (e->if8_addr[0] & 1)) return 1;
  if (w->count == w->max) return 1;
  if (w->out != nullptr) memcpy(w->out[w->count], e->if8_addr, 6);
  w->count++;
  return 0;
}

}  // namespace

// Turns the filter list into receiver marks and an address list, and returns the number of
// addresses written. It also rewrites the ALLMULTI and PROMISC flags of the interface, which
// fxp_mfilter compares before and after.
extern "C" int fxp_filter_marks(ifd_t *ifd, void *filter, const uint8_t *own, int max, struct fxp_filter_marks *mk,
                                uint8_t (*out)[6]) {
  auto *list = static_cast<i802_filter_list *>(filter);
  *mk = {};
  ifd->ifd_flags = static_cast<uint16_t>(ifd->ifd_flags & ~(FXP_IFD_ALLMULTI | FXP_IFD_PROMISC));
  const uint16_t summary = list != nullptr ? list->i8l_summary : 0;
  // A promiscuous receiver passes every frame, so software has to drop those no entry wants,
  // unless the entries already cover everything.
  auto promisc = [&] {
    ifd->ifd_flags = static_cast<uint16_t>(ifd->ifd_flags | FXP_IFD_PROMISC);
    mk->promisc_active = 1;
    if (!(summary & I802FS_ALL) && !((summary & I802FS_ALL_GROUP) && (summary & I802FS_UCAST_PREFIX)))
      mk->sw_filter = 1;
  };
  auto allmulti = [&] {
    ifd->ifd_flags = static_cast<uint16_t>(ifd->ifd_flags | FXP_IFD_ALLMULTI);
    mk->allmulti_active = 1;
    if (!(summary & (I802FS_ALL | I802FS_ALL_GROUP))) mk->sw_filter = 1;
  };
  if ((ifd->ifd_status & FXP_IFS_PROMISC) || ifd->ifd_promisc_refs != 0)
    promisc();
  else if (ifd->ifd_status & FXP_IFS_ALLMULTI)
    allmulti();
  if (list == nullptr) return 0;
  const int unicast = list->i8l_ucast + list->i8l_ucast_prefix, multicast = list->i8l_group + list->i8l_group_prefix;
  // One entry is taken off for the port's own address, which is never listed. With max 3, one
  // unicast and four group entries give 4 and overflow into all-multicast; with two unicast
  // entries the overflow must go promiscuous, as all-multicast would miss the second one.
  if (unicast + multicast - 1 > max) {
    if (unicast > 1)
      promisc();
    else
      allmulti();
    return 0;
  }
  if (unicast > 1 && !mk->promisc_active) mk->multi_addr = 1;
  addr_walk w = {own, mk->allmulti_active != 0, out, max, 0};
  (void)i802_filter_walk(list, take_addr, &w);
  return w.count;
}

extern "C" int fxp_addr_filter(struct fxp_softc *sc, int max) {
  struct fxp_filter_marks mk;
  // The ICH5 controller has no filter of its own: its list stays empty.
  const int count = fxp_filter_marks(ifd_of(sc), sc->ich5 ? nullptr : sc->ec.ed_802_filters, hwaddr(sc), max, &mk,
                                     sc->mcsp->mc_addr);
  sc->multi_addr = mk.multi_addr;
  sc->promisc_active = mk.promisc_active;
  sc->allmulti_active = mk.allmulti_active;
  sc->sw_filter = mk.sw_filter;
  // The controller's count is in bytes, not addresses: three addresses give 18.
  sc->mcsp->mc_cnt = static_cast<uint16_t>(6 * count);
  return count;
}

// Can be called with or without the softc mutex and leaves it as it found it. A changed receive
// mode needs a full initialisation because the configure block carries it; otherwise loading the
// new address list is enough and traffic is disturbed less.
extern "C" int fxp_mfilter(ifd_t *ifd, void *) {
  fxp_softc *sc = softc_of(ifd);
  const bool held = mtx_owned(&sc->sc_mtx);
  if (!held) mtx_lock(&sc->sc_mtx);
  const uint16_t old_bits = ifd->ifd_flags & (FXP_IFD_ALLMULTI | FXP_IFD_PROMISC);
  const int old_multi = sc->multi_addr;
  (void)fxp_addr_filter(sc, FXP_MAXMCAST);
  // A controller never initialised takes the list at its first init.
  if ((ifd->ifd_flags & (FXP_IFD_ALLMULTI | FXP_IFD_PROMISC)) != old_bits || sc->multi_addr != old_multi) {
    if (sc->initialized) fxp_init_body(sc);
  } else if (sc->initialized) {
    fxp_mc_setup(sc);
  }
  if (!held) mtx_unlock(&sc->sc_mtx);
  return 0;
}

// ---- Diagnostic callbacks ----

extern "C" int is_fxp_mode(void *port, int type) {
  // Type 1 asks for loopback, 2 for diagnostic mode and 3 for either; the output, watchdog and
  // configuration paths use 3 to stay out of a running test.
  fxp_softc *sc = softc_of(port);
  switch (type) {
    case 1: return sc->loopback_mode;
    case 2: return sc->diag_mode;
    case 3: return sc->loopback_mode || sc->diag_mode;
    default: return 0;
  }
}

extern "C" void set_fxp_mode(void *port, int type, int on) {
  fxp_softc *sc = softc_of(port);
  ifd_t *ifd = ifd_of(sc);
  if (type == 1) {
    sc->loopback_mode = on != 0;
  } else if (type == 2) {
    // Diagnostic mode borrows the administrative promiscuous bit, so leaving the mode clears that
    // bit even if it was set before.
    if (on)
      ifd->ifd_status |= FXP_IFS_PROMISC;
    else
      ifd->ifd_status &= ~FXP_IFS_PROMISC;
    sc->diag_mode = on != 0;
  } else {
    return;
  }
  // The configure block carries the modes: a running port takes them now,
  // so that a test sent next finds its loopback or promiscuous receiver.
  if (ifd->ifd_flags & FXP_IFD_RUNNING) fxp_init_body(sc);
}

extern "C" void fxp_diag_start(void *port) { fxp_start_body(softc_of(port)); }

const struct fxp_diag_ops fxp_diag_callbacks = {is_fxp_mode, set_fxp_mode, fxp_diag_start};

// ---- Control device ----

namespace {

// Holds the softc mutex throughout, so register access and diagnostics cannot overlap an
// initialisation or a tick.
int fxp_ioctl(struct cdev *dev, u_long cmd, caddr_t data, int, struct thread *) {
  if (dev == nullptr || dev->si_drv1 == nullptr) return ENXIO;
  fxp_softc *sc = softc_of(dev->si_drv1);
  mtx_guard g(&sc->sc_mtx);
  if (!sc->initialized) return ENXIO;
  auto *r = reinterpret_cast<fxp_reg_access *>(data);
  switch (cmd) {
    case FXP_IOC_CFG_READ:
    case FXP_IOC_CFG_WRITE:
      // Only aligned 32-bit words of the 256-byte configuration space are allowed: 252 is the last
      // valid offset, 254 and 256 are refused.
      if (r->offset >= 256 || r->offset % 4 != 0) return EINVAL;
      if (sc->dev == nullptr) return ENXIO;
      if (cmd == FXP_IOC_CFG_READ)
        r->value = pci_read_config(sc->dev, static_cast<int>(r->offset), 4);
      else
        pci_write_config(sc->dev, static_cast<int>(r->offset), r->value, 4);
      return 0;
    case FXP_IOC_REG_READ:
    case FXP_IOC_REG_WRITE:
      // Offsets 4 to 36 in steps of four are allowed, so the first register word cannot be reached
      // from here. A port mapped through I/O space gets ENXIO.
      if (r->offset < 4 || r->offset > 36 || r->offset % 4 != 0) return EINVAL;
      if (sc->mem == nullptr || sc->csr_is_io) return ENXIO;
      if (cmd == FXP_IOC_REG_READ)
        r->value = fxp_csr_read_4(sc, r->offset);
      else
        fxp_csr_write_4(sc, r->offset, r->value);
      return 0;
    case FXP_IOC_DIAG_OFF:
      sc->loopback_mode = 0;
      ifd_of(sc)->ifd_status &= ~FXP_IFS_PROMISC;
      sc->diag_mode = 0;
      // One initialisation covers both modes, which is why they are cleared directly and not
      // through set_fxp_mode, which would initialise for each.
      fxp_init_body(sc);
      return 0;
    default: {
      const int e = fxp_diag_ioctl(sc, &sc->diag, &fxp_diag_callbacks, cmd, data);
      return e == ENOTTY ? EOPNOTSUPP : e;
    }
  }
}

}  // namespace

struct cdevsw fxp_cdevsw = {
    .d_version = D_VERSION,
    .d_name = "fxp",
    .d_ioctl = fxp_ioctl,
};

// ---- Detach, shutdown, suspend and resume ----

namespace {

// Walks the links themselves and not the nodes, so removing the head needs no special case. A
// softc that is not on the list changes nothing.
void unlink_softc(fxp_softc *sc) {
  for (fxp_softc **p = &scs; *p != nullptr; p = &(*p)->next)
    if (*p == sc) {
      *p = sc->next;
      return;
    }
}

int fxp_detach(device_t dev) {
  auto *sc = static_cast<fxp_softc *>(device_get_softc(dev));
  {
    // This scope must end before callout_drain: the tick needs the same mutex, so waiting for it
    // with the mutex held would never finish.
    mtx_guard g(&sc->sc_mtx);
    sc->suspended = 1;
    fxp_csr_write_1(sc, FXP_CSR_SCB_INTRCNTL, FXP_SCB_INTR_DISABLE);
    fxp_stop(sc);
  }
  (void)callout_drain(&sc->stat_ch);
  if (sc->late_attached) {
    iftimer_remove(&sc->timer_rec);
    if (sc->cdev != nullptr) destroy_dev(sc->cdev);
    sc->cdev = nullptr;
  }
  ether_ifdetach(ifd_of(sc));
  if (sc->late_attached) {
    ifd_detach(ifd_of(sc));
    i802_mac_filter_free(sc->ec.ed_802_filters);
    sc->ec.ed_802_filters = nullptr;
    sc->late_attached = 0;
  }
  // Must come before fxp_release_resources, which destroys the queue's mutex.
  ifqflush(&sc->snd);
  fxp_release_resources(sc);
  unlink_softc(sc);
  fxp_count--;
  return 0;
}

}  // namespace

extern "C" int fxp_shutdown(device_t dev) {
  auto *sc = static_cast<fxp_softc *>(device_get_softc(dev));
  mtx_guard g(&sc->sc_mtx);
  // After a panic the port is stopped without freeing its mbufs, unless the knob asks for it; an
  // orderly shutdown always frees them.
  if (panicstr != nullptr && fxp_shutdown_free_mbufs_on_panic == 0)
    fxp_stop_nofree(sc);
  else
    fxp_stop(sc);
  return 0;
}

extern "C" int fxp_suspend(device_t dev) {
  auto *sc = static_cast<fxp_softc *>(device_get_softc(dev));
  mtx_guard g(&sc->sc_mtx);
  fxp_stop(sc);
  sc->suspended = 1;
  return 0;
}

extern "C" int fxp_resume(device_t dev) {
  auto *sc = static_cast<fxp_softc *>(device_get_softc(dev));
  mtx_guard g(&sc->sc_mtx);
  fxp_csr_write_4(sc, FXP_CSR_PORT, FXP_PORT_SELECTIVE_RESET);
  // Gives the controller 10 microseconds to settle after the reset before anything else touches
  // it.
  DELAY(10);
  if (ifd_of(sc)->ifd_status & FXP_IFS_LINKDOWN) fxp_init_body(sc);
  sc->suspended = 0;
  return 0;
}

namespace {

const kobj_method_entry fxp_methods[] = {
    KOBJMETHOD(device_probe, fxp_probe),     KOBJMETHOD(device_attach, fxp_attach),
    KOBJMETHOD(device_detach, fxp_detach),   KOBJMETHOD(device_shutdown, fxp_shutdown),
    KOBJMETHOD(device_suspend, fxp_suspend), KOBJMETHOD(device_resume, fxp_resume),
    KOBJMETHOD_END,
};

devclass_t fxp_devclass;

}  // namespace

// The bus allocates the softc in this size and zeroes it; the null tests in fxp_release_resources
// and the late_attached test in fxp_detach depend on that.
DEFINE_CLASS_0(fxp, fxp_driver, fxp_methods, sizeof(struct fxp_softc));
DRIVER_MODULE(fxp, pci, fxp_driver, fxp_devclass, nullptr, nullptr);
DRIVER_MODULE(fxp, cardbus, fxp_driver, fxp_devclass, nullptr, nullptr);
