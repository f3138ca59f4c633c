// A PRO/1000 port on the PCI bus: probe by the id table, the probe-time
// attach that brings the controller up without an interface device, the
// late attach that names the ports the board uses and attaches them as
// Ethernet devices, detach and shutdown.

#include "dev/em/if_emvar.h"

#include "dev/em/em_port_rules.h"
#include "dev/pci/pcivar.h"
#include "net/if_802filter.h"
#include "net/if_dev.h"
#include "net/if_dl.h"
#include "sys/bus.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/module.h"
#include "sys/rman.h"
#include "sys/systm.h"

namespace {

// Brings a port up in two stages and takes it down again. em_attach identifies the chip, claims
// its bus resources, allocates the descriptor rings and starts the hardware, but leaves the port
// marked link-down and admin-down. em_late_attaches, run through SYSINIT, then has em_late_attach
// register the port as an Ethernet device, initialise it and create its control device. The
// late_attached flag joins the two stages: em_intr ignores interrupts until it is set, and
// em_detach undoes the late stage only when it is set. em_detach destroys the port mutex last,
// because the steps before it still depend on it.
constexpr int kMemBar = 0x10, kLastBar = 0x28;
constexpr uint8_t kMediaDeviceByte = 255;
constexpr uint32_t kLinkChange = 0x4002;
constexpr int kShutdownPriority = 20000;
constexpr uint8_t kDiagAddress[6] = {0x02, 0x00, 0x00, 0x00, 0xFF, 0x01};

int em_probe(device_t dev) {
  if (pci_get_vendor(dev) != EM_VENDOR_ID) return ENXIO;
  const int index = em_vendor_lookup(pci_get_vendor(dev), pci_get_device(dev), pci_get_subvendor(dev),
                                     pci_get_subdevice(dev));
  if (index < 0) return ENXIO;
  char desc[80];
  snprintf(desc, sizeof desc, "%s %s", em_strings[index], em_driver_version);
  // The text is built on the stack, so the bus has to take its own copy of it.
  device_set_desc_copy(dev, desc);
  // A negative probe result is still a match, but a driver that returns a value nearer zero wins
  // the device.
  return -20;
}

// The register window's address as the hardware layer reaches it: the
// window's bus handle, or on the hosted board (where every access is a
// call into the board) its physical address.
uintptr_t window_handle(struct rman_resource *r) {
#if defined(HALVERN_HOSTED)
  return rman_get_start(r);
#else
  return rman_get_bushandle(r);
#endif
}

}  // namespace

// Claims memory, then I/O ports, then the interrupt. On failure it leaves what it already holds in
// the adapter; em_attach then calls em_free_pci_resources, which skips the null fields.
extern "C" int em_allocate_pci_resources(struct em_adapter *adapter) {
  device_t dev = adapter->dev;
  int rid = kMemBar;
  adapter->res_memory = bus_alloc_resource(dev, SYS_RES_MEMORY, &rid, 0, ~0u, 1, RF_ACTIVE);
  if (adapter->res_memory == nullptr) {
    printf("em%d: Unable to allocate bus resource: memory\n", adapter->unit);
    return ENXIO;
  }
  adapter->osdep.mem_handle = window_handle(adapter->res_memory);
  adapter->hw.hw_addr = reinterpret_cast<uint8_t *>(adapter->osdep.mem_handle);
  // Chips from the 82544 on also get an I/O window, whose register is not at a fixed place. The
  // walk looks for bit 0, which marks an I/O register. With a 64-bit memory register at 0x10 it
  // steps to 0x18, and if that reads 0xE001 it stops there. This needs mac_type, so
  // em_identify_hardware must have run.
  if (adapter->hw.mac_type >= em_82544) {
    int bar = kMemBar;
    while (bar < kLastBar) {
      const uint32_t v = pci_read_config(dev, bar, 4);
      if (v & 1) break;
      bar += (v & 0x6) == 0x4 ? 8 : 4;  // a 64-bit memory register takes two
    }
    // The test is >= because a 64-bit register at 0x24 would step to 0x2C, past the end rather
    // than onto it.
    if (bar >= kLastBar) {
      printf("em%d: Unable to locate IO BAR\n", adapter->unit);
      return ENXIO;
    }
    // Kept because em_free_pci_resources must release the window under the same resource id.
    adapter->io_rid = bar;
    adapter->res_ioport = bus_alloc_resource(dev, SYS_RES_IOPORT, &adapter->io_rid, 0, ~0u, 1, RF_ACTIVE);
    if (adapter->res_ioport == nullptr) {
      printf("em%d: Unable to allocate bus resource: ioport\n", adapter->unit);
      return ENXIO;
    }
    adapter->hw.io_base = 0;
    adapter->osdep.io_handle = static_cast<uint32_t>(rman_get_bushandle(adapter->res_ioport));
  }
  rid = 0;
  adapter->res_interrupt = bus_alloc_resource(dev, SYS_RES_IRQ, &rid, 0, ~0u, 1, RF_SHAREABLE | RF_ACTIVE);
  if (adapter->res_interrupt == nullptr) {
    printf("em%d: Unable to allocate bus resource: interrupt\n", adapter->unit);
    return ENXIO;
  }
  // The handler can run from here on, before the rings exist. em_intr returns early while
  // late_attached is 0, which covers that time. INTR_MPSAFE means the handler does its own
  // locking.
  if (bus_setup_intr(dev, adapter->res_interrupt, INTR_TYPE_NET | INTR_MPSAFE, em_intr, adapter,
                     &adapter->int_handler_tag) != 0) {
    // A null tag tells em_free_pci_resources that there is no handler to tear down.
    adapter->int_handler_tag = nullptr;
    printf("em%d: Error registering interrupt handler!\n", adapter->unit);
    return ENXIO;
  }
  return 0;
}

// Works from any partly finished allocation and can be called again, since each field is tested
// and then cleared. The handler goes before the interrupt resource it was set up on.
extern "C" void em_free_pci_resources(struct em_adapter *adapter) {
  device_t dev = adapter->dev;
  if (adapter->int_handler_tag != nullptr) {
    (void)bus_teardown_intr(dev, adapter->res_interrupt, adapter->int_handler_tag);
    adapter->int_handler_tag = nullptr;
  }
  if (adapter->res_interrupt != nullptr) {
    (void)bus_release_resource(dev, SYS_RES_IRQ, 0, adapter->res_interrupt);
    adapter->res_interrupt = nullptr;
  }
  if (adapter->res_memory != nullptr) {
    (void)bus_release_resource(dev, SYS_RES_MEMORY, kMemBar, adapter->res_memory);
    adapter->res_memory = nullptr;
  }
  if (adapter->res_ioport != nullptr) {
    (void)bus_release_resource(dev, SYS_RES_IOPORT, adapter->io_rid, adapter->res_ioport);
    adapter->res_ioport = nullptr;
  }
}

extern "C" void em_setup_interface(device_t dev, struct em_adapter *adapter) {
  ifd_t *ifd = &adapter->ec.ed_ifd;
  memset(ifd->ifd_name, 0, sizeof ifd->ifd_name);
  snprintf(ifd->ifd_name, sizeof ifd->ifd_name, "em%d", device_get_unit(dev));
  // The port starts down on both counts. em_ifdconfig brings the controller up when a request
  // clears the admin-down bit.
  ifd->ifd_status = EM_IFD_LINKDOWN | EM_IFD_ADMINDOWN;
  ifd->ifd_mtu = 1500;
  ifd->ifd_ops.output = em_devoutput;
  ifd->ifd_owner = adapter;
  ifd->ifd_flags = static_cast<uint16_t>(ifd->ifd_flags | EM_IFD_SETUP);
  em_install_callbacks(adapter);
  uint8_t *media = em_media_bytes(&ifd->ifd_media);
  memset(media + EM_MEDIA_SPEED, 0, 8);
  media[EM_MEDIA_BYTES + 2] = 0;
  memset(media + EM_MEDIA_WORD, 0, 2);
  ifd->ifd_media.ifm_fpc_slot = kMediaDeviceByte;
  // Units 0 and 1 get the fixed interface indexes 8 and 9; higher units keep what the record
  // already holds.
  if (adapter->unit < 2) ifd->ifd_index = static_cast<uint16_t>(adapter->unit + 8);
  em_setup_send_queue(adapter);
}

namespace {

// Can be called at any failure point: em_dma_free does nothing for a ring whose tag is null, and
// em_dma_malloc leaves the tag null when it fails.
void free_rings(em_adapter *a) {
  em_dma_free(a, &a->rxdma);
  em_dma_free(a, &a->txdma);
  a->rx_desc_base = nullptr;
  a->tx_desc_base = nullptr;
}

int em_attach(device_t dev) {
  auto *a = static_cast<em_adapter *>(device_get_softc(dev));
  if (a == nullptr) {
    printf("em: adapter structure allocation failed\n");
    return ENOMEM;
  }
  a->dev = a->osdep.dev = dev;
  a->unit = static_cast<uint8_t>(device_get_unit(dev));
  mtx_init(&a->mtx, device_get_nameunit(dev), "network driver", MTX_DEF);
  em_add_device_sysctls(a);
  // The argument 1 marks the callouts as taking their own locks; em_local_timer locks the port
  // mutex itself.
  callout_init(&a->timer, 1);
  callout_init(&a->tx_fifo_timer, 1);
  callout_init(&a->tnp_purge_timer, 1);
  a->osdep.pci_bus = pci_get_bus(dev);
  a->osdep.pci_slot = pci_get_slot(dev);
  a->osdep.pci_func = pci_get_function(dev);
  a->hw.back = &a->osdep;
  // Must come before the resource allocation and the delay sysctls, as both choose by mac_type.
  em_identify_hardware(a);
  em_int_delay_defaults(a);
  em_add_int_delay_sysctls(a);
  em_descriptor_counts(a);
  em_hw_defaults(a);
  int error = 0;
  if (em_allocate_pci_resources(a) != 0) {
    printf("em%d: Allocation of PCI resources failed\n", a->unit);
    error = ENXIO;
    goto fail;
  }
  (void)em_init_eeprom_params(&a->hw);
  // Rounds the ring up to a multiple of 128 bytes, the alignment em_dma_malloc asks for: 4000
  // bytes become 4096, and 4096 stays 4096.
  if (em_dma_malloc(a, (a->num_tx_desc * sizeof(em_tx_desc) + 127) & ~size_t{127}, &a->txdma, DMA_NOWAIT) != 0) {
    printf("em%d: Unable to allocate tx_desc memory\n", a->unit);
    error = ENOMEM;
    goto fail;
  }
  a->tx_desc_base = static_cast<em_tx_desc *>(a->txdma.dma_vaddr);
  if (em_dma_malloc(a, (a->num_rx_desc * sizeof(em_rx_desc) + 127) & ~size_t{127}, &a->rxdma, DMA_NOWAIT) != 0) {
    printf("em%d: Unable to allocate rx_desc memory\n", a->unit);
    error = ENOMEM;
    goto fail;
  }
  a->rx_desc_base = static_cast<em_rx_desc *>(a->rxdma.dma_vaddr);
  if (em_hardware_init(a) != 0) {
    printf("em%d: Unable to initialize the hardware\n", a->unit);
    error = EIO;
    goto fail;
  }
  if (em_read_mac_addr(&a->hw) < 0) {
    printf("em%d: EEPROM read error while reading mac address\n", a->unit);
    error = EIO;
    goto fail;
  }
  // Stops the attach before an unusable station address is copied into the interface record.
  if (!em_is_valid_ether_addr(a->hw.mac_addr)) {
    printf("em%d: Invalid mac address\n", a->unit);
    error = EIO;
    goto fail;
  }
  // The address sits at SDL_DATA with no name before it, which is where address_is_ours compares.
  memcpy(a->ec.ed_hwaddr + SDL_DATA, a->hw.mac_addr, 6);
  em_setup_interface(dev, a);
  em_clear_hw_cntrs(&a->hw);
  em_update_stats_counters(a);
  a->hw.get_link_status = 1;
  (void)em_check_for_link(&a->hw);
  if (bootverbose) {
    if (a->link_active)
      printf("em%d:  Speed:%d Mbps  Duplex:%s\n", a->unit, a->link_speed, a->link_duplex == 2 ? "Full" : "Half");
    else
      printf("em%d:  Speed:N/A  Duplex:N/A\n", a->unit);
  }
  em_get_bus_info(&a->hw);
  // Makes em_encap pass each transmit segment through em_fill_descriptors, which may split it.
  if (a->hw.bus_type == em_bus_type_pcix && a->hw.mac_type == em_82544) a->pcix_82544 = 1;
  // Linked after the last step that can fail, so the failure path has nothing to unlink.
  em_adapter_link(a);
  return 0;

fail:
  free_rings(a);
  em_free_pci_resources(a);
  mtx_destroy(&a->mtx);
  return error;
}

void em_shutdown_event(void *dev, int) { (void)device_shutdown(static_cast<device_t>(dev)); }

// Stops the controller under the mutex first, then removes what can still call into the driver,
// and frees the memory and the mutex at the end.
int em_detach(device_t dev) {
  auto *a = static_cast<em_adapter *>(device_get_softc(dev));
  ifd_t *ifd = &a->ec.ed_ifd;
  mtx_lock(&a->mtx);
  a->in_detach = 1;
  em_stop(a);
  (void)em_phy_hw_reset(&a->hw);
  mtx_unlock(&a->mtx);
  // What late attach registered points at the record: it goes first.
  (void)callout_stop(&a->tnp_purge_timer);
  if (a->late_attached) {
    iftimer_remove(&a->timer_rec);
    EVENTHANDLER_DEREGISTER(shutdown_post_sync, a->shutdown_tag);
    a->shutdown_tag = nullptr;
    if (a->cdev != nullptr) {
      destroy_dev(a->cdev);
      a->cdev = nullptr;
    }
  }
  ether_ifdetach(ifd);
  if (a->late_attached) {
    ifd_detach(ifd);
    i802_mac_filter_free(a->ec.ed_802_filters);
    a->ec.ed_802_filters = nullptr;
    a->late_attached = 0;
  }
  em_free_pci_resources(a);
  (void)bus_generic_detach(dev);
  em_dma_free(a, &a->txdma);
  em_adapter_unlink(a);
  em_dma_free(a, &a->rxdma);
  ifd->ifd_flags = static_cast<uint16_t>(ifd->ifd_flags & ~EM_IFD_RUNNING);
  // The queue mutex is made by em_setup_send_queue, so it is tested before it is destroyed.
  if (mtx_initialized(&a->snd.ifq_mtx)) mtx_destroy(&a->snd.ifq_mtx);
  mtx_destroy(&a->mtx);
  return 0;
}

int em_shutdown(device_t dev) {
  auto *a = static_cast<em_adapter *>(device_get_softc(dev));
  mtx_lock(&a->mtx);
  em_stop(a);
  mtx_unlock(&a->mtx);
  return 0;
}

}  // namespace

extern "C" void em_diags(struct em_adapter *adapter) {
  if (!(adapter->ec.ed_ifd.ifd_status & EM_IFD_LINKDOWN)) ifd_change(&adapter->ec.ed_ifd, kLinkChange);
}

// Runs once per port. The mutex is released before em_init, which takes it itself. If
// ether_ifattach fails, late_attached stays 0, so interrupts stay ignored and em_detach skips the
// late teardown.
extern "C" void em_late_attach(struct em_adapter *adapter, int unit) {
  if (adapter == nullptr) return;
  ifd_t *ifd = &adapter->ec.ed_ifd;
  mtx_lock(&adapter->mtx);
  em_name_port(adapter, unit);
  // Replaces the 1500 set at attach before em_init fills the receive ring. em_get_buf shifts
  // buffers by two bytes only for an MTU of 1500 or less, so the shift is off from here.
  ifd->ifd_mtu = 1514;
  if (ether_ifattach(ifd) != 0) {
    printf("%s: cannot attach the interface device\n", ifd->ifd_name);
    mtx_unlock(&adapter->mtx);
    return;
  }
  // em_start_locked loads this timer's countdown after each packet it hands to the ring;
  // em_watchdog is the function called when it runs out.
  adapter->timer_rec.ift_watchdog = em_watchdog;
  adapter->timer_rec.ift_ifd_index = ifd->ifd_index;
  iftimer_add(&adapter->timer_rec);
  adapter->shutdown_tag = EVENTHANDLER_REGISTER(shutdown_post_sync, em_shutdown_event, adapter->dev, kShutdownPriority);
  mtx_unlock(&adapter->mtx);
  em_init(adapter);
  em_diags(adapter);
  memcpy(adapter->diag.dst, kDiagAddress, sizeof kDiagAddress);
  // The diagnostics work on the port's own mutex and send queue, not on copies.
  adapter->diag.mtx = &adapter->mtx;
  adapter->diag.snd = &adapter->snd;
  adapter->cdev = em_make_control_device(adapter);
  // Set last, as it opens em_intr to real work and tells em_detach that there is a late stage to
  // undo.
  adapter->late_attached = 1;
}

extern "C" void em_late_attaches(void *) { em_each_board_port(em_late_attach); }

SYSINIT(emdev_sys_init, SI_SUB_LATE_ATTACH, SI_ORDER_ANY, em_late_attaches, nullptr);

namespace {

const kobj_method_entry em_methods[] = {
    KOBJMETHOD(device_probe, em_probe),
    KOBJMETHOD(device_attach, em_attach),
    KOBJMETHOD(device_detach, em_detach),
    KOBJMETHOD(device_shutdown, em_shutdown),
    KOBJMETHOD_END,
};

devclass_t em_devclass;

}  // namespace

// The bus allocates one em_adapter per device as its softc, which device_get_softc returns in the
// methods above.
DEFINE_CLASS_0(em, em_driver, em_methods, sizeof(struct em_adapter));
DRIVER_MODULE(em, pci, em_driver, em_devclass, nullptr, nullptr);
