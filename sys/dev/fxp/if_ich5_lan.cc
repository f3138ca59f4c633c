// The ICH5 LAN controller wired to port 9 of the DX switch, and the two
// switch ports it carries (management, VLAN 3, and high availability,
// VLAN 4), each an interface device "fxp" of its own. The controller is
// the 8255x engine in a variant: it receives promiscuously, runs at
// 100 Mb/s full duplex towards the switch and is no interface itself;
// every frame between it and the switch carries the private tag of its
// port, and each port filters its own frames in software.

#include "dev/fxp/if_ich5_lan.h"

#include "dev/fimbrel/fimbrel.h"
#include "dev/fimbrel/vorline_mgmt.h"
#include "dev/pci/pcivar.h"
#include "machine/clock.h"
#include "net/if_802filter.h"
#include "net/if_dev.h"
#include "net/if_dl.h"
#include "net/if_ioctl.h"
#include "net/if_stats.h"
#include "net/if_tree.h"
#include "net/if_var_req.h"
#include "net/netisr.h"
#include "netrtsock/qrv_caps.h"
#include "platform/qrv_re.h"
#include "platform/qrv_remac.h"
#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/module.h"
#include "sys/systm.h"

struct fxp_softc *g_scs;
int ich5_lan_count;
int ich5_lan_shutdown_free_mbufs_on_panic;

namespace {

constexpr uint16_t kVendor = 0x8086, kDevice = 0x1051;
constexpr uint32_t kQueueBytes = 2500000, kQueueBigPackets = 8333;
constexpr int kBigNmbufs = 33336;
constexpr uint32_t kPortQueueBytes = 1250000, kPortQueueBigPackets = 4166;
constexpr int kPortBigNmbufs = 16668;
constexpr uint32_t kMask = 0xE6808F06, kMaskBackup = 0xE6838F0F;
constexpr uint32_t kChangeFlags = 0x2, kLinkChange = 0x4002;
constexpr uint16_t kTpid = 0x8100;
constexpr int kVlanBase = 3, kHeader = 14, kTagged = 18;
constexpr uint64_t k100Mb = 100000000ull;
constexpr unsigned kMediaSpeed = 0, kMediaDuplex = 14;

ifd_t *ifd_of(fxp_softc *sc) { return &sc->ec.ed_ifd; }
ifd_t *ifd_of(pseudo_fimbrel_softc *ps) { return &ps->ec.ed_ifd; }

void set_media(ifd_t *ifd, uint64_t speed, uint8_t duplex) {
  auto *b = reinterpret_cast<uint8_t *>(&ifd->ifd_media);
  memcpy(b + kMediaSpeed, &speed, 8);
  b[kMediaDuplex] = duplex;
}

}  // namespace

const struct fxp_ident ich5_lan_ident_table[] = {
    {kDevice, -1, "Intel 82562ET (ICH5/ICH5R) Pro/100 VE Ethernet"},
    {0, -1, nullptr},
};

// ---- Diagnostic callbacks: the variant never enters a mode ----

extern "C" int is_ich5_lan_mode(void *, int) { return 0; }
extern "C" void set_ich5_lan_mode(void *, int, int) {}
extern "C" void ich5_lan_diag_start(void *port) { fxp_start_body(static_cast<fxp_softc *>(port)); }
const struct fxp_diag_ops ich5_lan_diag_callbacks = {is_ich5_lan_mode, set_ich5_lan_mode, ich5_lan_diag_start};

// ---- The private tag ----

extern "C" struct mbuf *ich5_lan_add_private_vlan_tag(struct mbuf *m, int index) {
  if (m->m_len < kHeader && (m = m_pullup(m, kHeader)) == nullptr) return nullptr;
  uint8_t header[kHeader];
  memcpy(header, mtod(m, uint8_t *), kHeader);
  m = m_prepend_room(m, 4, M_NOWAIT);
  if (m == nullptr) return nullptr;
  if (m->m_len < kTagged && (m = m_pullup(m, kTagged)) == nullptr) return nullptr;
  uint8_t *p = mtod(m, uint8_t *);
  memcpy(p, header, 12);
  const uint16_t vid = static_cast<uint16_t>(index + kVlanBase);
  p[12] = kTpid >> 8, p[13] = kTpid & 0xFF;
  p[14] = static_cast<uint8_t>(vid >> 8), p[15] = static_cast<uint8_t>(vid);
  p[16] = header[12], p[17] = header[13];
  return m;
}

namespace {

// The port a tagged frame names: -1 when it carries no tag of ours.
int tag_index(const uint8_t *p, int len) {
  if (len < kTagged || (p[12] << 8 | p[13]) != kTpid) return -1;
  const int index = ((p[14] << 8 | p[15]) & 0xFFF) - kVlanBase;
  return index == 0 || index == 1 ? index : -1;
}

}  // namespace

extern "C" struct pseudo_fimbrel_softc *ich5_lan_strip_private_vlan_tag(struct fxp_softc *sc, struct mbuf *m) {
  const int index = m->m_len >= kTagged ? tag_index(mtod(m, uint8_t *), m->m_len) : -1;
  pseudo_fimbrel_softc *ps = index >= 0 ? sc->ports[index] : nullptr;
  if (ps == nullptr) {
    m_freem(m);
    return nullptr;
  }
  uint8_t *p = mtod(m, uint8_t *);
  memmove(p + 4, p, 12);
  m_adj(m, 4);
  return ps;
}

extern "C" int ich5_lan_port_index(const struct mbuf *m) {
  return m->m_len >= kTagged ? tag_index(mtod(m, const uint8_t *), m->m_len) : -1;
}

extern "C" void ich5_lan_count_tx(struct fxp_softc *sc, int index, int len, bool ok) {
  pseudo_fimbrel_softc *ps = index >= 0 ? sc->ports[index] : nullptr;
  if (ps == nullptr) return;
  ifd_t *ifd = ifd_of(ps);
  if (!ok) {
    fxp_stat_add32(ifd->ifd_stats, FXP_STAT_OERRORS, 1);
    return;
  }
  fxp_stat_add64(ifd->ifd_stats, IFSTAT_OPACKETS, 1);
  fxp_stat_add64(ifd->ifd_stats, IFSTAT_OBYTES, static_cast<uint64_t>(len));
}

// ---- Receive ----

extern "C" void ich5_lan_deliver(struct fxp_softc *sc, struct mbuf *m) {
  if (fxp_diag_recv(sc, &sc->diag, &ich5_lan_diag_callbacks, m)) return;
  pseudo_fimbrel_softc *ps = ich5_lan_strip_private_vlan_tag(sc, m);
  if (ps == nullptr) return;
  ifd_t *ifd = ifd_of(ps);
  if (ps->marks.sw_filter && !fxp_filter_wants(ps->ec.ed_802_filters, mtod(m, const uint8_t *))) {
    m_freem(m);
    return;
  }
  // The port with device index 1 tags its frames as fxp0 does on the 8255x.
  if (!fxp_mgmt_tag(ifd, m)) return;
  // Bytes are counted beside packets, as the port's output counts them.
  fxp_stat_add64(ifd->ifd_stats, IFSTAT_IPACKETS, 1);
  fxp_stat_add64(ifd->ifd_stats, IFSTAT_IBYTES, static_cast<uint64_t>(m->m_pkthdr.len));
  mtx_unlock(&sc->sc_mtx);
  if (ifd->ifd_ops.input != nullptr)
    ifd->ifd_ops.input(ifd, m);
  else
    m_freem(m);
  mtx_lock(&sc->sc_mtx);
}

// ---- Controller tick ----

extern "C" void ich5_lan_tick(void *arg) {
  auto *sc = static_cast<fxp_softc *>(arg);
  int next = hz;
  switch (sc->tick_state) {
    case 0:
    case 3:
    case 4: break;
    case 1:
      if (!(fxp_phy_read(sc, 1) & 0x4)) {
        if (++sc->link_wait < 5) break;
        fxp_phy_write(sc, 0, 0x1200);
      }
      sc->tick_state = 2;
      [[fallthrough]];
    case 2:
      if (!fxp_link_check(sc, false)) {
        next = hz / 2 > 0 ? hz / 2 : 1;
        break;
      }
      if (sc->rx_idle_secs > 60) sc->rx_idle_secs = 0;
      sc->tick_state = 3;
      break;
    default: panic("if_fxp_dunsel: unknown state");
  }
  (void)callout_reset(&sc->stat_ch, next, ich5_lan_tick, sc);
}

extern "C" void ich5_lan_init(void *arg) { fxp_init(arg); }
extern "C" void ich5_lan_wait(struct fxp_softc *sc) { fxp_scb_wait(sc); }

// ---- Ports ----

namespace {

// Stops the port and starts it again as the controller's tick says.
void pseudo_fimbrel_init(pseudo_fimbrel_softc *ps) {
  ifd_t *ifd = ifd_of(ps);
  fxp_softc *sc = ps->owner;
  ifd->ifd_flags = static_cast<uint16_t>(ifd->ifd_flags & ~(FXP_IFD_RUNNING | FXP_IFD_NOLINK | FXP_IFD_OACTIVE));
  ifd->ifd_status &= ~FXP_IFS_LINKDOWN;
  ps->timer_rec.ift_countdown = 0;
  ifd->ifd_flags = static_cast<uint16_t>(ifd->ifd_flags | FXP_IFD_RUNNING);
  if (sc->tick_state != 0) {
    sc->tick_state = 2;
  } else {
    sc->tick_state = 1;
    ifd->ifd_status |= FXP_IFS_LINKDOWN;
    ifd->ifd_flags = static_cast<uint16_t>(ifd->ifd_flags | FXP_IFD_NOLINK);
  }
  ps->initialized = 1;
}

}  // namespace

extern "C" int fxp_to_pseudo_fimbrel_command(struct pseudo_fimbrel_softc *ps, int cmd,
                                             struct fimbrel_link_status *st) {
  if (!g_fimbrel_driver_inited) return 1;
  fimbrel_ich5_cmd_handler(ps->index, cmd, st);
  return 0;
}

extern "C" void pseudo_fimbrel_tick(void *arg) {
  auto *ps = static_cast<pseudo_fimbrel_softc *>(arg);
  ifd_t *ifd = ifd_of(ps);
  fimbrel_link_status st = {};
  uint32_t change = 0;
  if (fxp_to_pseudo_fimbrel_command(ps, FIMBREL_CMD_LINK, &st) == 0) {
    const bool marked_down = (ifd->ifd_status & FXP_IFS_LINKDOWN) != 0;
    if (st.link == 1 && marked_down) {
      ifd->ifd_status &= ~FXP_IFS_LINKDOWN;
      ifd->ifd_flags = static_cast<uint16_t>(ifd->ifd_flags & ~FXP_IFD_NOLINK);
      change = kLinkChange;
    } else if (st.link != 1 && !marked_down) {
      ifd->ifd_status |= FXP_IFS_LINKDOWN;
      ifd->ifd_flags = static_cast<uint16_t>(ifd->ifd_flags | FXP_IFD_NOLINK);
      change = kLinkChange;
    }
    if (change != 0) set_media(ifd, st.speed, st.duplex ? 2 : 1);
  }
  (void)callout_reset(&ps->tick, hz, pseudo_fimbrel_tick, ps);
  if (change != 0) {
    mtx_unlock(&ps->mtx);
    ifd_change(ifd, change);
    mtx_lock(&ps->mtx);
  }
}

extern "C" int pseudo_fimbrel_devoutput(ifd_t *ifd, struct mbuf *m) {
  auto *ps = static_cast<pseudo_fimbrel_softc *>(ifd->ifd_owner);
  fxp_softc *sc = ps->owner;
  mtx_guard pg(&ps->mtx);
  if (ps->loopback_mode || ps->diag_mode) {
    m_freem(m);
    return EBUSY;
  }
  mtx_guard g(&sc->sc_mtx);
  // The tag goes on as the frame is queued, so that whichever path hands
  // it to the controller sends it to this port.
  m = ich5_lan_add_private_vlan_tag(m, ps->index);
  if (m == nullptr) {
    fxp_stat_add32(ifd->ifd_stats, FXP_STAT_OERRORS, 1);
    return ENOBUFS;
  }
  return fxp_queue_packet(sc, m);
}

extern "C" int pseudo_fimbrel_ifdconfig(ifd_t *ifd, int op, struct ifdconfig_req *req) {
  auto *ps = static_cast<pseudo_fimbrel_softc *>(ifd->ifd_owner);
  if (op != IFOP_CHANGE) return EOPNOTSUPP;
  uint32_t change = 0;
  {
    mtx_guard g(&ps->mtx);
    set_media(ifd, k100Mb, 2);
    const bool wide = !(ifd->ifd_kflags & IFDK_PRIVATE) && qrv_backup_replicated();
    const uint32_t mask = wide ? kMaskBackup : kMask;
    const uint32_t flags = req->idr_status & mask;
    if ((ifd->ifd_status & mask) != flags) {
      // The disable bit follows the request.
      if (flags & FXP_IFS_ADMINDOWN)
        ifd->ifd_status |= FXP_IFS_ADMINDOWN;
      else
        ifd->ifd_status &= ~FXP_IFS_ADMINDOWN;
      ifd->ifd_status &= ~FXP_IFS_LINKDOWN;
      change = kChangeFlags;
    }
  }
  if (change != 0) ifd_change(ifd, change);
  return 0;
}

extern "C" int pseudo_fimbrel_mfilter(ifd_t *ifd, void *) {
  auto *ps = static_cast<pseudo_fimbrel_softc *>(ifd->ifd_owner);
  fxp_softc *sc = ps->owner;
  const uint16_t old_bits = ifd->ifd_flags & (FXP_IFD_ALLMULTI | FXP_IFD_PROMISC);
  const int old_multi = ps->marks.multi_addr;
  (void)fxp_filter_marks(ifd, ps->ec.ed_802_filters, ps->ec.ed_hwaddr + SDL_DATA, FXP_MAXMCAST, &ps->marks, nullptr);
  ps->marks.sw_filter = 1;
  if ((ifd->ifd_flags & (FXP_IFD_ALLMULTI | FXP_IFD_PROMISC)) != old_bits || ps->marks.multi_addr != old_multi) {
    if (sc->initialized) fxp_init(sc);
  } else if (sc->initialized) {
    mtx_guard g(&sc->sc_mtx);
    fxp_mc_setup(sc);
  }
  return 0;
}

extern "C" int qrv_set_fimbrel_fxp_mac_addr(struct vorline_fxp_mac rec) {
  if (g_scs == nullptr) return ENXIO;
  for (fxp_softc *sc = g_scs; sc != nullptr; sc = sc->next)
    for (pseudo_fimbrel_softc *ps : sc->ports) {
      if (ps == nullptr || ifd_of(ps)->ifd_index != rec.ifd_index) continue;
      memcpy(ps->ec.ed_hwaddr + SDL_DATA, rec.mac, 6);
      memcpy(ps->ec.ed_curaddr + SDL_DATA, rec.mac, 6);
      bool changed = false;
      void *entry = nullptr;
      return i802_filter_add(ps->ec.ed_802_filters, 48, rec.mac, I802FF_DEVICE, 0, &changed, &entry, nullptr);
    }
  return 0;
}

namespace {

int pseudo_fimbrel_probe(device_t) { return -10; }

int pseudo_fimbrel_attach(device_t dev) {
  auto *ps = static_cast<pseudo_fimbrel_softc *>(device_get_softc(dev));
  ps->dev = dev;
  ps->unit = device_get_unit(dev);
  ps->owner = static_cast<fxp_softc *>(device_get_softc(device_get_parent(dev)));
  ps->index = *static_cast<int *>(device_get_ivars(dev));
  ps->owner->ports[ps->index] = ps;
  mtx_init(&ps->mtx, device_get_nameunit(dev), "network driver", MTX_DEF);
  callout_init_mtx(&ps->tick, &ps->mtx, 0);
  {
    mtx_guard g(&ps->mtx);
    pseudo_fimbrel_init(ps);
  }
  ifd_t *ifd = ifd_of(ps);
  ifd->ifd_owner = ps;
  ifd->ifd_flags = FXP_IFD_SETUP | FXP_IFD_RUNNING;
  ifd->ifd_status = FXP_IFS_ADMINDOWN;
  ifd->ifd_ops.output = pseudo_fimbrel_devoutput;
  ifd->ifd_ops.ifdconfig = pseudo_fimbrel_ifdconfig;
  ifd->ifd_ops.mfilter = pseudo_fimbrel_mfilter;
  fxp_queue_limits(&ps->snd, kPortQueueBytes, kPortQueueBigPackets, kPortBigNmbufs);
  ifd->ifd_media.ifm_fpc_slot = IFM_FPC_NONE;
  set_media(ifd, 0, 0);
  mtx_init(&ps->snd.ifq_mtx, "dx_snd_q", nullptr, MTX_DEF);
  if (ps->unit >= 0 && ps->unit <= 2) {
    ifd->ifd_index = static_cast<uint16_t>(ps->unit + 1);
    ifd->ifd_gennum = static_cast<uint32_t>(ps->unit + 2);
  }
  snprintf(ifd->ifd_name, sizeof ifd->ifd_name, "fxp%d", ps->unit);
  ps->marks.sw_filter = 1;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
  if (ps->unit == 0)
    snprintf(ipv6_linklocal_hint, sizeof ipv6_linklocal_hint, "%6D", ps->ec.ed_hwaddr + SDL_DATA, ":");
#pragma GCC diagnostic pop
  return 0;
}

int pseudo_fimbrel_detach(device_t dev) {
  auto *ps = static_cast<pseudo_fimbrel_softc *>(device_get_softc(dev));
  ifd_t *ifd = ifd_of(ps);
  (void)callout_drain(&ps->tick);
  ifd->ifd_flags = static_cast<uint16_t>(ifd->ifd_flags & ~(FXP_IFD_RUNNING | FXP_IFD_NOLINK | FXP_IFD_OACTIVE));
  ifd->ifd_status &= ~FXP_IFS_LINKDOWN;
  if (ps->late_attached) {
    iftimer_remove(&ps->timer_rec);
    ether_ifdetach(ifd);
    ifd_detach(ifd);
    i802_mac_filter_free(ps->ec.ed_802_filters);
    ps->ec.ed_802_filters = nullptr;
    ps->late_attached = 0;
  }
  (void)bus_generic_detach(dev);
  if (ps->owner != nullptr) ps->owner->ports[ps->index] = nullptr;
  if (mtx_initialized(&ps->snd.ifq_mtx)) mtx_destroy(&ps->snd.ifq_mtx);
  mtx_destroy(&ps->mtx);
  return 0;
}

// ---- Controller ----

int ich5_lan_probe(device_t dev) {
  if (pci_get_vendor(dev) != kVendor) return ENXIO;
  for (const fxp_ident *id = ich5_lan_ident_table; id->name != nullptr; id++)
    if (id->devid == pci_get_device(dev)) {
      device_set_desc(dev, id->name);
      return -20;
    }
  return ENXIO;
}

void delete_ports(fxp_softc *sc) {
  for (int i = 0; i < 2; i++) {
    device_t child = sc->port_dev[i];
    if (child == nullptr) continue;
    void *ivars = device_get_ivars(child);
    (void)device_delete_child(sc->dev, child);
    free(ivars, M_DEVBUF);
    sc->port_dev[i] = nullptr;
    sc->ports[i] = nullptr;
  }
}

int ich5_lan_attach(device_t dev) {
  if (int error = fxp_attach_controller(dev, 1); error != 0) return error;
  auto *sc = static_cast<fxp_softc *>(device_get_softc(dev));
  sc->tick_fn = ich5_lan_tick;
  ifd_t *ifd = ifd_of(sc);
  // Not an interface: the name only heads the controller's messages.
  snprintf(ifd->ifd_name, sizeof ifd->ifd_name, "%s", device_get_nameunit(dev));
  fxp_queue_limits(&sc->snd, kQueueBytes, kQueueBigPackets, kBigNmbufs);
  set_media(ifd, k100Mb, 2);
  const char *names[2] = {"A", "B"};
  for (int i = 0; i < 2; i++) {
    device_t child = device_add_child(dev, "fxp", -1);
    if (child == nullptr) {
      device_printf(dev, "failed to add child for port %s\n", names[i]);
      delete_ports(sc);
      fxp_release_resources(sc);
      return ENXIO;
    }
    auto *index = static_cast<int *>(malloc(sizeof(int), M_DEVBUF, M_NOWAIT));
    if (index == nullptr) {
      device_printf(dev, "failed to allocate memory for ivars of port %s\n", names[i]);
      (void)device_delete_child(dev, child);
      delete_ports(sc);
      fxp_release_resources(sc);
      return ENXIO;
    }
    *index = i;
    device_set_ivars(child, index);
    sc->port_dev[i] = child;
  }
  for (device_t child : sc->port_dev) (void)device_probe_and_attach(child);
  sc->next = g_scs;
  g_scs = sc;
  ich5_lan_count++;
  return 0;
}

void unlink_controller(fxp_softc *sc) {
  for (fxp_softc **p = &g_scs; *p != nullptr; p = &(*p)->next)
    if (*p == sc) {
      *p = sc->next;
      return;
    }
}

int ich5_lan_detach(device_t dev) {
  auto *sc = static_cast<fxp_softc *>(device_get_softc(dev));
  if (!device_is_attached(dev)) return 0;
  {
    mtx_guard g(&sc->sc_mtx);
    sc->suspended = 1;
    fxp_csr_write_1(sc, FXP_CSR_SCB_INTRCNTL, FXP_SCB_INTR_DISABLE);
    fxp_stop(sc);
  }
  (void)callout_drain(&sc->stat_ch);
  if (device_is_alive(dev)) delete_ports(sc);
  ifqflush(&sc->snd);
  fxp_release_resources(sc);
  unlink_controller(sc);
  ich5_lan_count--;
  return 0;
}

int ich5_lan_shutdown(device_t dev) {
  if (!vorline_mgmt_port_driver_enabled()) return 0;
  return fxp_shutdown(dev);
}

}  // namespace

extern "C" void ich5_lan_late_attach(struct fxp_softc *sc) {
  {
    mtx_guard g(&sc->sc_mtx);
    sc->tick_state = 0;
    (void)callout_reset(&sc->stat_ch, hz, ich5_lan_tick, sc);
    fxp_init_body(sc);
  }
  for (pseudo_fimbrel_softc *ps : sc->ports) {
    if (ps == nullptr) continue;
    ifd_t *ifd = ifd_of(ps);
    ifd->ifd_mtu = 1514;
    if (ether_ifattach(ifd) != 0) {
      printf("%s: cannot attach the interface device\n", ifd->ifd_name);
      continue;
    }
    ps->timer_rec.ift_ifd_index = ifd->ifd_index;
    iftimer_add(&ps->timer_rec);
    ps->late_attached = 1;
    mtx_guard g(&ps->mtx);
    (void)callout_reset(&ps->tick, hz, pseudo_fimbrel_tick, ps);
  }
}

extern "C" void ich5_lan_late_attaches(void *) {
  if (g_scs == nullptr) return;
  const bool giant = !debug_mpsafenet;
  if (giant) mtx_lock(&Giant);
  const re_port_map_entry *map = this_re != nullptr ? this_re->port_map[QRV_MAC_FXP] : nullptr;
  if (map == nullptr) {
    g_scs = fxp_attach_order(g_scs);
    if (!vorline_mgmt_port_driver_enabled()) {
      while (g_scs != nullptr) (void)device_detach(g_scs->dev);
    } else {
      vorline_register_set_fxp_mac_driver_fn(qrv_set_fimbrel_fxp_mac_addr);
      for (fxp_softc *sc = g_scs; sc != nullptr; sc = sc->next) ich5_lan_late_attach(sc);
    }
  } else {
    for (fxp_softc *sc = g_scs; sc != nullptr; sc = sc->next) {
      // The map's units are the 8255x driver's: a controller that any
      // present entry names is started once.
      bool named = false;
      fxp_each_mapped_unit(map, sc->dev, [](void *arg, int, int) { *static_cast<bool *>(arg) = true; }, &named);
      if (named) ich5_lan_late_attach(sc);
    }
  }
  if (giant) mtx_unlock(&Giant);
}

SYSINIT(fxpdev_sys_init, SI_SUB_LATE_ATTACH, SI_ORDER_ANY, ich5_lan_late_attaches, nullptr);

namespace {

const kobj_method_entry ich5_lan_methods[] = {
    KOBJMETHOD(device_probe, ich5_lan_probe),       KOBJMETHOD(device_attach, ich5_lan_attach),
    KOBJMETHOD(device_detach, ich5_lan_detach),     KOBJMETHOD(device_shutdown, ich5_lan_shutdown),
    KOBJMETHOD(device_suspend, fxp_suspend),        KOBJMETHOD(device_resume, fxp_resume),
    KOBJMETHOD_END,
};

const kobj_method_entry pseudo_fimbrel_methods[] = {
    KOBJMETHOD(device_probe, pseudo_fimbrel_probe),
    KOBJMETHOD(device_attach, pseudo_fimbrel_attach),
    KOBJMETHOD(device_detach, pseudo_fimbrel_detach),
    KOBJMETHOD_END,
};

devclass_t ich5_lan_devclass, pseudo_fimbrel_devclass;

}  // namespace

DEFINE_CLASS_0(ich, ich5_lan_driver, ich5_lan_methods, sizeof(struct fxp_softc));
DRIVER_MODULE(ich, pci, ich5_lan_driver, ich5_lan_devclass, nullptr, nullptr);
DEFINE_CLASS_0(fxp, pseudo_fimbrel_driver, pseudo_fimbrel_methods, sizeof(struct pseudo_fimbrel_softc));
DRIVER_MODULE(fxp, ich, pseudo_fimbrel_driver, pseudo_fimbrel_devclass, nullptr, nullptr);
