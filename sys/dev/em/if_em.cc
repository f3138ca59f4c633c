// A PRO/1000 port's bring-up and take-down: the controller's identity, the
// hardware defaults, hardware initialisation with flow control and the
// first look at the link, interrupt masks and stopping the port.

#include "dev/em/if_emvar.h"

#include "dev/em/em_port_rules.h"
#include "net/if_dl.h"
#include "platform/qrv_re.h"
#include "platform/qrv_remac.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/systm.h"

// Head of the doubly linked list of ports, kept by em_adapter_link and em_adapter_unlink and
// walked by em_each_board_port.
struct em_adapter *em_adapter_list;

// Loader tunables: descriptors per ring and the interrupt delays (us) the
// ports start with.
int em_txd = 256, em_rxd = 256;
int em_tx_int_delay_dflt = 66, em_rx_int_delay_dflt = 0, em_tx_abs_int_delay_dflt = 66,
    em_rx_abs_int_delay_dflt = 66;
TUNABLE_INT("hw.em.txd", &em_txd);
TUNABLE_INT("hw.em.rxd", &em_rxd);
TUNABLE_INT("hw.em.tx_int_delay", &em_tx_int_delay_dflt);
TUNABLE_INT("hw.em.rx_int_delay", &em_rx_int_delay_dflt);
TUNABLE_INT("hw.em.tx_abs_int_delay", &em_tx_abs_int_delay_dflt);
TUNABLE_INT("hw.em.rx_abs_int_delay", &em_rx_abs_int_delay_dflt);

namespace {

constexpr uint32_t kPciCommand = 0x04, kPciVendor = 0x00, kPciDevice = 0x02, kPciRevision = 0x08,
                   kPciSubVendor = 0x2C, kPciSubDevice = 0x2E;
constexpr uint16_t kCommandMemory = 0x2, kCommandBusMaster = 0x4;
constexpr uint16_t kPauseTime = 0x1000;

// The value starts at 0, so a read that stores nothing yields 0 and not stack contents.
uint16_t cfg16(em_hw *hw, uint32_t reg) {
  uint16_t v = 0;
  em_read_pci_cfg(hw, reg, &v);
  return v;
}

}  // namespace

// Reads the controller's PCI identity and derives its MAC type. This comes before the other set-up
// steps, because register offsets, descriptor limits and the packet-buffer split all depend on
// mac_type.
extern "C" void em_identify_hardware(struct em_adapter *adapter) {
  em_hw *hw = &adapter->hw;
  hw->pci_cmd_word = cfg16(hw, kPciCommand);
  // The bits are the memory-space and bus-master enables of the command
  // register (bits 1 and 2).
  if ((hw->pci_cmd_word & kCommandMemory) == 0 || (hw->pci_cmd_word & kCommandBusMaster) == 0) {
    printf("em%d: Memory Access and/or Bus Master bits were not set!\n", adapter->unit);
    // Both bits are added to the saved command word before it is written back, so the copy in the
    // context matches what was written and the other command bits are kept.
    hw->pci_cmd_word = static_cast<uint16_t>(hw->pci_cmd_word | kCommandMemory | kCommandBusMaster);
    em_write_pci_cfg(hw, kPciCommand, &hw->pci_cmd_word);
  }
  hw->vendor_id = cfg16(hw, kPciVendor);
  hw->device_id = cfg16(hw, kPciDevice);
  // Configuration reads are 16 bits wide; the revision is the low byte, and the high byte belongs
  // to the class code.
  hw->revision_id = static_cast<uint8_t>(cfg16(hw, kPciRevision) & 0xFF);
  hw->subsystem_vendor_id = cfg16(hw, kPciSubVendor);
  hw->subsystem_id = cfg16(hw, kPciSubDevice);
  if (em_set_mac_type(hw) != EM_SUCCESS) printf("em%d: Unknown MAC Type\n", adapter->unit);
  switch (hw->mac_type) {
    case em_82541:
    case em_82541_rev_2:
    case em_82547:
    case em_82547_rev_2:
      hw->phy_init_script = 1;
      break;
    default:
      break;
  }
}

extern "C" void em_hw_defaults(struct em_adapter *adapter) {
  em_hw *hw = &adapter->hw;
  hw->autoneg = 1;
  hw->wait_autoneg_complete = 0;
  // The default 0x2F is every speed and duplex except 1000 half (0x10).
  hw->autoneg_advertised = AUTONEG_ADVERTISE_SPEED_DEFAULT;
  // This is the permission alone; em_tbi_accept looks at tbi_compatibility_on, a separate flag.
  hw->tbi_compatibility_en = 1;
  adapter->rx_buffer_len = 2048;
  hw->phy_init_script = 1;
  hw->phy_reset_disable = 0;
  hw->master_slave = em_ms_hw_default;
  // 1518 is 14 bytes of header, 1500 of payload and 4 of CRC; the minimum of 64 counts the CRC
  // too.
  hw->max_frame_size = 1518;
  hw->min_frame_size = 64;
  hw->report_tx_early = 1;
}

// Checks the loader's ring sizes against this port's MAC, so mac_type must be known. The tunables
// keep their values, and each port judges them for itself: a refused count becomes 256 with a
// message.
extern "C" void em_descriptor_counts(struct em_adapter *adapter) {
  const int tx = em_descriptor_count(em_txd, adapter->hw.mac_type);
  if (tx != em_txd) printf("em%d: Using %d TX descriptors instead of %d!\n", adapter->unit, tx, em_txd);
  const int rx = em_descriptor_count(em_rxd, adapter->hw.mac_type);
  if (rx != em_rxd) printf("em%d: Using %d RX descriptors instead of %d!\n", adapter->unit, rx, em_rxd);
  adapter->num_tx_desc = static_cast<uint16_t>(tx);
  adapter->num_rx_desc = static_cast<uint16_t>(rx);
}

// Records each delay with its register offset but writes no register; the transmit and receive
// unit set-up does that later. RDTR and TIDV sit elsewhere on the 82542, so mac_type has to be set
// first.
extern "C" void em_int_delay_defaults(struct em_adapter *adapter) {
  em_hw *hw = &adapter->hw;
  const struct {
    em_int_delay_info *info;
    uint32_t offset;
    int usecs;
  } delays[] = {
      {&adapter->rx_int_delay, em_reg_off(hw, EM_RDTR), em_rx_int_delay_dflt},
      {&adapter->tx_int_delay, em_reg_off(hw, EM_TIDV), em_tx_int_delay_dflt},
      {&adapter->rx_abs_int_delay, EM_RADV, em_rx_abs_int_delay_dflt},
      {&adapter->tx_abs_int_delay, EM_TADV, em_tx_abs_int_delay_dflt},
  };
  for (const auto &d : delays) {
    d.info->adapter = adapter;
    d.info->offset = static_cast<int>(d.offset);
    // The registers take the value in their own units as it stands.
    d.info->value = d.usecs;
  }
}

// Divides the packet buffer between receive and transmit for the current max_frame_size.
// em_hardware_init reads PBA back to work out the flow-control watermarks, so the split has to be
// written before it runs.
extern "C" void em_split_packet_buffer(struct em_adapter *adapter) {
  em_hw *hw = &adapter->hw;
  const em_pba_split split = em_packet_buffer_split(hw->mac_type, hw->max_frame_size);
  // Other MACs get no FIFO figures: their split has a FIFO size of 0.
  if (hw->mac_type == em_82547 || hw->mac_type == em_82547_rev_2) {
    adapter->tx_fifo.head = 0;
    adapter->tx_fifo.head_addr = split.fifo_head_addr;
    adapter->tx_fifo.size = split.fifo_size;
  }
  em_write_reg(hw, EM_PBA, split.pba);
  // An address set through the interface layer survives the reset.
  memcpy(hw->mac_addr, adapter->ec.ed_hwaddr + SDL_DATA, 6);
}

// Resets the controller, checks its EEPROM, initialises it and records the first link state. A
// failure returns EIO before hw_initialized and the running flag are set, so this call leaves both
// as they were.
extern "C" int em_hardware_init(struct em_adapter *adapter) {
  em_hw *hw = &adapter->hw;
  ifd_t *ifd = &adapter->ec.ed_ifd;
  (void)em_reset_hw(hw);
  // The software's FIFO position restarts at 0 along with the reset hardware.
  adapter->tx_fifo.head = 0;
  if (em_validate_eeprom_checksum(hw) < 0) {
    printf("em%d: The EEPROM Checksum Is Not Valid\n", adapter->unit);
    return EIO;
  }
  if (em_read_part_num(hw, &adapter->part_num) < 0) {
    printf("em%d: EEPROM read error while reading part number\n", adapter->unit);
    return EIO;
  }
  // The watermarks and the other flow-control wishes go into the context ahead of em_init_hw, so
  // that they are in place when it runs.
  em_fc_watermarks(em_read_reg(hw, EM_PBA), hw->max_frame_size, &hw->fc_high_water, &hw->fc_low_water);
  hw->fc_pause_time = kPauseTime;
  hw->fc_send_xon = 1;
  hw->fc = em_fc_full;
  if (em_init_hw(hw) < 0) {
    printf("em%d: Hardware Initialization Failed", adapter->unit);
    return EIO;
  }
  (void)em_check_for_link(hw);
  // The status register decides the link state, not the result of the check above. The state is
  // kept twice, in the adapter for the driver and in the interface flags for the network stack,
  // and both must change together.
  if (em_read_reg(hw, EM_STATUS) & EM_STATUS_LU) {
    adapter->link_active = 1;
    ifd->ifd_flags = static_cast<uint16_t>(ifd->ifd_flags & ~EM_IFD_NOLINK);
    ifd->ifd_status &= ~EM_IFD_LINKDOWN;
    (void)em_get_speed_and_duplex(hw, &adapter->link_speed, &adapter->link_duplex);
  } else {
    adapter->link_active = 0;
    ifd->ifd_flags = static_cast<uint16_t>(ifd->ifd_flags | EM_IFD_NOLINK);
    ifd->ifd_status |= EM_IFD_LINKDOWN;
    adapter->link_speed = 0;
    // Zero is neither half (1) nor full (2), so em_82547_move_tail_locked does not hold packets
    // back while the link is down.
    adapter->link_duplex = 0;
  }
  adapter->hw_initialized = 1;
  ifd->ifd_flags = static_cast<uint16_t>(ifd->ifd_flags | EM_IFD_RUNNING);
  return 0;
}

extern "C" void em_enable_intr(struct em_adapter *adapter) {
  // Ones written to IMS enable causes and zeros change nothing, so this adds to what is already
  // enabled.
  em_write_reg(&adapter->hw, EM_IMS, EM_IMS_ENABLE_MASK);
}

extern "C" void em_disable_intr(struct em_adapter *adapter) {
  // The 82542 rev 2.0 keeps its receive-sequence-error cause enabled.
  const uint32_t mask = adapter->hw.mac_type == em_82542_rev2_0 ? 0xFFFFFFF7u : 0xFFFFFFFFu;
  // Ones written to IMC disable causes; the mask 0xFFFFFFF7 leaves bit 3 as it was.
  em_write_reg(&adapter->hw, EM_IMC, mask);
}

// Takes the port down in an order that matters: interrupts off, controller reset, timers stopped,
// and then the rings freed. Freeing earlier could leave the controller using released memory.
extern "C" void em_stop(struct em_adapter *adapter) {
  ifd_t *ifd = &adapter->ec.ed_ifd;
  em_disable_intr(adapter);
  (void)em_reset_hw(&adapter->hw);
  (void)callout_stop(&adapter->timer);
  (void)callout_stop(&adapter->tx_fifo_timer);
  // The FIFO timer's handler reads the transmit ring, which is why it is stopped before this.
  em_free_transmit_structures(adapter);
  em_free_receive_structures(adapter);
  ifd->ifd_status |= EM_IFD_LINKDOWN;
  ifd->ifd_flags = static_cast<uint16_t>(ifd->ifd_flags & ~(EM_IFD_RUNNING | EM_IFD_NOLINK | EM_IFD_OACTIVE));
}

extern "C" void em_name_port(struct em_adapter *adapter, int unit) {
  ifd_t *ifd = &adapter->ec.ed_ifd;
  em_hw *hw = &adapter->hw;
  memset(ifd->ifd_name, 0, sizeof ifd->ifd_name);
  snprintf(ifd->ifd_name, sizeof ifd->ifd_name, "em%d", unit);
  uint8_t *lladdr = adapter->ec.ed_hwaddr + SDL_DATA;
  // Here the address is formed from the interface name, so the name has to be written first.
  // Without this feature ed_hwaddr must already hold the address on entry.
  if (re_has(RE_F_MAC_FROM_RE)) {
    memset(hw->mac_addr, 0, sizeof hw->mac_addr);
    if (qrv_form_re_mac_addr(ifd->ifd_name, hw->mac_addr) == 0)
      printf("%s: Unable to form MAC address !\n", ifd->ifd_name);
    memcpy(lladdr, hw->mac_addr, 6);
  }
  memcpy(adapter->ec.ed_curaddr + SDL_DATA, lladdr, 6);
  // %6D is the kernel's hex dump, unknown to the compiler's format check.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
  printf("%s: bus=%u, device=%u, func=%u, Ethernet address %6D", ifd->ifd_name,
         static_cast<unsigned>(adapter->osdep.pci_bus), static_cast<unsigned>(adapter->osdep.pci_slot),
         static_cast<unsigned>(adapter->osdep.pci_func), lladdr, ":");
#pragma GCC diagnostic pop
  printf("\n");
}

// Passes one port at a time to em_board_units, so the callback's port index is always 0 and is
// ignored; the adapter travels in the call structure. A port that no map entry matches is not
// attached.
extern "C" void em_each_board_port(void (*attach)(struct em_adapter *adapter, int unit)) {
  const re_port_map_entry *map = this_re != nullptr ? this_re->port_map[2] : nullptr;
  struct call {
    void (*attach)(em_adapter *, int);
    em_adapter *adapter;
  };
  // The next pointer is read after attach returns, so attach must not unlink the adapter: that
  // clears the pointer and would end the walk early.
  for (em_adapter *a = em_adapter_list; a != nullptr; a = a->next) {
    const em_port_location where = {static_cast<uint8_t>(a->osdep.pci_bus), static_cast<uint8_t>(a->osdep.pci_slot),
                                    static_cast<uint8_t>(a->osdep.pci_func), a->unit};
    // This lives on the stack, so em_board_units must be done with it when it returns.
    call c = {attach, a};
    em_board_units(map, &where, 1, [](void *arg, int, int unit) {
      auto *cc = static_cast<call *>(arg);
      cc->attach(cc->adapter, unit);
    }, &c);
  }
}

// Adds at the head, so a walk meets the most recently linked port first. The adapter must not be
// in the list already.
extern "C" void em_adapter_link(struct em_adapter *adapter) {
  adapter->prev = nullptr;
  adapter->next = em_adapter_list;
  if (em_adapter_list != nullptr) em_adapter_list->prev = adapter;
  em_adapter_list = adapter;
}

extern "C" void em_adapter_unlink(struct em_adapter *adapter) {
  if (adapter->prev != nullptr)
    adapter->prev->next = adapter->next;
  else if (em_adapter_list == adapter)
    em_adapter_list = adapter->next;
  if (adapter->next != nullptr) adapter->next->prev = adapter->prev;
  // Cleared links make a second unlink leave the list alone.
  adapter->next = adapter->prev = nullptr;
}
