// The PRO/1000 controller at MAC level: which MAC a device is, how its
// registers are reached, how it is reset, which bus it sits on and the
// handshakes with its firmware and EEPROM loader.

#include "dev/em/if_em_hw.h"

#include "machine/clock.h"
#include "machine/cpufunc.h"
#include "machine/mmio.h"
#include "machine/pci_cfgreg.h"

namespace {

// The memory-write-invalidate enable bit of the PCI command register at offset 4.
constexpr uint16_t kPciCommandMwi = 0x10;
constexpr uint32_t kPciCommandReg = 0x04;
constexpr uint32_t kPcixCommandReg = 0xE6;
constexpr uint32_t kPcixStatusHighReg = 0xEA;

struct mac_row {
  uint16_t device_id;
  em_mac_type type;
};

// Device 0x1000 is classified by its revision (below).
constexpr mac_row kMacTable[] = {
    {0x1001, em_82543},       {0x1004, em_82543},       {0x1008, em_82544},       {0x1009, em_82544},
    {0x100C, em_82544},       {0x100D, em_82544},       {0x100E, em_82540},       {0x1015, em_82540},
    {0x1016, em_82540},       {0x1017, em_82540},       {0x101E, em_82540},       {0x100F, em_82545},
    {0x1011, em_82545},       {0x1026, em_82545_rev_3}, {0x1027, em_82545_rev_3}, {0x1028, em_82545_rev_3},
    {0x1010, em_82546},       {0x1012, em_82546},       {0x101D, em_82546},       {0x1079, em_82546_rev_3},
    {0x107A, em_82546_rev_3}, {0x107B, em_82546_rev_3}, {0x108A, em_82546_rev_3}, {0x1099, em_82546_rev_3},
    {0x1013, em_82541},       {0x1014, em_82541},       {0x1018, em_82541},       {0x1076, em_82541_rev_2},
    {0x1077, em_82541_rev_2}, {0x1078, em_82541_rev_2}, {0x107C, em_82541_rev_2}, {0x1019, em_82547},
    {0x101A, em_82547},       {0x1075, em_82547_rev_2}, {0x105E, em_82571},       {0x105F, em_82571},
    {0x1060, em_82571},       {0x107D, em_82572},       {0x107E, em_82572},       {0x107F, em_82572},
    {0x108B, em_82573},       {0x108C, em_82573},       {0x109A, em_82573},
};

// Serdes parts are known by device ID alone, and em_set_media_type checks this list before it
// looks at the MAC type or the status register.
constexpr uint16_t kSerdesDevices[] = {0x1028, 0x107B, 0x1060, 0x107F};

// Registers sit behind I/O ports or mapped memory, as mem_is_io says. The volatile access keeps
// the compiler from dropping reads made only for their side effect, such as those that clear
// counters or flush writes.
uint32_t window_read(const em_bus_access *b, uint32_t addr) {
  if (b->mem_is_io) return inl(static_cast<u_int>(addr));
#if defined(HALVERN_HOSTED)
  return board_mmio_read32(addr);
#else
  return *reinterpret_cast<volatile uint32_t *>(addr);
#endif
}

void window_write(const em_bus_access *b, uint32_t addr, uint32_t v) {
  if (b->mem_is_io) {
    outl(static_cast<u_int>(addr), v);
    return;
  }
#if defined(HALVERN_HOSTED)
  board_mmio_write32(addr, v);
#else
  *reinterpret_cast<volatile uint32_t *>(addr) = v;
#endif
}

bool is_82542(const em_hw *hw) { return hw->mac_type == em_82542_rev2_0 || hw->mac_type == em_82542_rev2_1; }
// Depends on bus_type, which em_get_bus_info fills in. Until that has run, the master enable and
// disable functions below return without touching the device.
bool is_pciex(const em_hw *hw) { return hw->bus_type == em_bus_type_pci_express; }

// Memory-write-invalidate is cleared around the 82542 rev 2.0's resets and
// restored only when the saved command word had it.
void restore_mwi(em_hw *hw) {
  if (hw->pci_cmd_word & kPciCommandMwi) em_pci_set_mwi(hw);
}

// The device reset, by the path the controller can take.
void issue_device_reset(em_hw *hw, uint32_t ctrl) {
  switch (hw->mac_type) {
    case em_82544:
    case em_82540:
    case em_82545:
    case em_82546:
    case em_82541:
    case em_82541_rev_2:
      // These cannot acknowledge the memory write that resets them.
      em_write_reg_io(hw, EM_CTRL, ctrl | EM_CTRL_RST);
      break;
    case em_82545_rev_3:
    case em_82546_rev_3:
      em_write_reg(hw, EM_CTRL_DUP, ctrl | EM_CTRL_RST);
      break;
    default:
      em_write_reg(hw, EM_CTRL, ctrl | EM_CTRL_RST);
      break;
  }
}

// Makes the controller load its settings from the EEPROM again. The short delay lets the device
// reset settle before the next register access, and the flush pushes the request out before the
// caller starts timing it.
void reload_eeprom(em_hw *hw) {
  DELAY(10);
  em_write_reg(hw, EM_CTRL_EXT, em_read_reg(hw, EM_CTRL_EXT) | EM_CTRL_EXT_EE_RST);
  em_write_flush(hw);
}

// What the reset waits for after the device reset, by MAC type.
int wait_after_reset(em_hw *hw) {
  switch (hw->mac_type) {
    case em_82542_rev2_0:
    case em_82542_rev2_1:
    case em_82543:
    case em_82544:
      reload_eeprom(hw);
      DELAY(2000);
      return EM_SUCCESS;
    case em_82541:
    case em_82541_rev_2:
    case em_82547:
    case em_82547_rev_2:
      DELAY(20000);
      return EM_SUCCESS;
    case em_82573:
      // When the NVM is not an onboard EEPROM, the reload has to be requested before there is a
      // completion to wait for.
      if (!em_is_onboard_nvm_eeprom(hw)) reload_eeprom(hw);
      return em_get_auto_rd_done(hw);
    case em_82571:
    case em_82572:
      return em_get_auto_rd_done(hw);
    default:
      DELAY(5000);
      return EM_SUCCESS;
  }
}

}  // namespace

extern "C" uint32_t em_read_reg(struct em_hw *hw, uint32_t off) {
  return window_read(hw->back, static_cast<uint32_t>(hw->back->mem_handle) + off);
}

extern "C" void em_write_reg(struct em_hw *hw, uint32_t off, uint32_t v) {
  window_write(hw->back, static_cast<uint32_t>(hw->back->mem_handle) + off, v);
}

// Posted memory writes may linger in a bridge. A read from the same device forces them out, so a
// delay that follows starts after the write has arrived.
extern "C" void em_write_flush(struct em_hw *hw) { (void)em_read_reg(hw, EM_STATUS); }

// Two ports form an index and data pair: the offset goes to the first, and the value passes
// through the second, four bytes on. Nothing else may use the pair between the two steps, or the
// data access lands on another register.
extern "C" uint32_t em_read_reg_io(struct em_hw *hw, uint32_t offset) {
  u_int port = hw->back->io_handle + hw->io_base;
  outl(port, offset);
  return inl(port + 4);
}

extern "C" void em_write_reg_io(struct em_hw *hw, uint32_t offset, uint32_t value) {
  u_int port = hw->back->io_handle + hw->io_base;
  outl(port, offset);
  outl(port + 4, value);
}

extern "C" void em_read_pci_cfg(struct em_hw *hw, uint32_t reg, uint16_t *value) {
  const em_bus_access *b = hw->back;
  *value = static_cast<uint16_t>(pci_cfgregread(b->pci_bus, b->pci_slot, b->pci_func, static_cast<int>(reg), 2));
}

extern "C" void em_write_pci_cfg(struct em_hw *hw, uint32_t reg, uint16_t *value) {
  const em_bus_access *b = hw->back;
  pci_cfgregwrite(b->pci_bus, b->pci_slot, b->pci_func, static_cast<int>(reg), *value, 2);
}

// Builds the command word from the saved pci_cmd_word instead of reading the device, so all 16
// bits are written. A command bit changed since the word was saved goes back to its saved state.
extern "C" void em_pci_set_mwi(struct em_hw *hw) {
  uint16_t v = static_cast<uint16_t>(hw->pci_cmd_word | kPciCommandMwi);
  em_write_pci_cfg(hw, kPciCommandReg, &v);
}

// pci_cmd_word itself is left unchanged, which is how restore_mwi can later tell whether the bit
// was set to begin with.
extern "C" void em_pci_clear_mwi(struct em_hw *hw) {
  uint16_t v = static_cast<uint16_t>(hw->pci_cmd_word & ~kPciCommandMwi);
  em_write_pci_cfg(hw, kPciCommandReg, &v);
}

// Must succeed before the other functions here are used, since nearly all of them branch on
// mac_type. An unknown device, or a 0x1000 with a revision other than 2 or 3, returns
// EM_ERR_MAC_TYPE with the type left undefined.
extern "C" int em_set_mac_type(struct em_hw *hw) {
  hw->mac_type = em_undefined;
  if (hw->device_id == 0x1000) {
    if (hw->revision_id == 2) hw->mac_type = em_82542_rev2_0;
    else if (hw->revision_id == 3) hw->mac_type = em_82542_rev2_1;
  } else {
    for (const mac_row &r : kMacTable)
      if (r.device_id == hw->device_id) hw->mac_type = r.type;
  }
  if (hw->mac_type == em_undefined) return EM_ERR_MAC_TYPE;
  // These range tests, like others in the driver, rest on the order of em_mac_type; a new type has
  // to be placed with that in mind.
  hw->asf_firmware_present = hw->mac_type >= em_82541;
  hw->eeprom_semaphore_present = hw->mac_type >= em_82571;
  return EM_SUCCESS;
}

// Tests run from the most certain to the general: device ID, then MAC type, and the TBI status bit
// last. TBI compatibility can stay enabled only on an 82543 that turns out to be copper.
extern "C" void em_set_media_type(struct em_hw *hw) {
  if (hw->mac_type != em_82543) hw->tbi_compatibility_en = 0;
  for (uint16_t id : kSerdesDevices)
    if (hw->device_id == id) {
      hw->media_type = em_media_type_internal_serdes;
      return;
    }
  if (is_82542(hw)) {
    hw->media_type = em_media_type_fiber;
  } else if (hw->mac_type == em_82573) {
    // Decided without reading the status register, so the TBI mode bit is not consulted for this
    // MAC.
    hw->media_type = em_media_type_copper;
  } else if (em_read_reg(hw, EM_STATUS) & EM_STATUS_TBIMODE) {
    hw->media_type = em_media_type_fiber;
    hw->tbi_compatibility_en = 0;
  } else {
    hw->media_type = em_media_type_copper;
  }
}

// Quiets the device before resetting it: bus mastering, interrupts, receiver and transmitter go
// off first, and 10 ms lets transfers under way finish. Receive and transmit have to be set up
// again afterwards, as em_init_hw does only part of that work.
extern "C" int em_reset_hw(struct em_hw *hw) {
  if (hw->mac_type == em_82542_rev2_0) em_pci_clear_mwi(hw);
  if (is_pciex(hw)) (void)em_disable_pciex_master(hw);  // pending requests do not stop the reset

  em_write_reg(hw, EM_IMC, 0xFFFFFFFF);
  em_write_reg(hw, EM_RCTL, 0);
  em_write_reg(hw, EM_TCTL, EM_TCTL_PSP);
  em_write_flush(hw);
  hw->tbi_compatibility_on = 0;
  DELAY(10000);

  // Read before the PHY reset bit is set, so the device reset that follows does not write that bit
  // a second time.
  uint32_t ctrl = em_read_reg(hw, EM_CTRL);
  if (hw->mac_type == em_82541 || hw->mac_type == em_82547) {
    em_write_reg(hw, EM_CTRL, ctrl | EM_CTRL_PHY_RST);
    DELAY(5000);
  }
  if (hw->mac_type == em_82573) {
    // Asks for ownership of the interface shared with the firmware and reads back to see whether
    // the bit held. After ten tries 2 ms apart, the reset goes ahead regardless.
    for (int i = 0; i < 10; i++) {
      em_write_reg(hw, EM_EXTCNF_CTRL, em_read_reg(hw, EM_EXTCNF_CTRL) | EM_EXTCNF_CTRL_SWFLAG);
      if (em_read_reg(hw, EM_EXTCNF_CTRL) & EM_EXTCNF_CTRL_SWFLAG) break;
      DELAY(2000);
    }
  }
  issue_device_reset(hw, ctrl);

  int rc = wait_after_reset(hw);
  if (rc != EM_SUCCESS) return rc;

  if (hw->mac_type >= em_82540 && hw->mac_type <= em_82547_rev_2)
    em_write_reg(hw, EM_MANC, em_read_reg(hw, EM_MANC) & ~EM_MANC_ARP_EN);
  if (hw->mac_type == em_82541 || hw->mac_type == em_82547) {
    em_phy_init_script(hw);
    em_set_activity_led(hw);
  }

  // The device reset returns registers to their defaults, so interrupts are masked again. Reading
  // ICR then clears causes that built up meanwhile, and they cannot fire once interrupts are
  // enabled.
  em_write_reg(hw, EM_IMC, 0xFFFFFFFF);
  (void)em_read_reg(hw, EM_ICR);
  if (hw->mac_type == em_82542_rev2_0) restore_mwi(hw);
  return EM_SUCCESS;
}

// Going by eight bits per LED, LED 1's mode nibble is replaced with 3, while 7 is ORed into LED
// 3's byte without clearing what was there.
extern "C" void em_set_activity_led(struct em_hw *hw) {
  em_write_reg(hw, EM_LEDCTL, (em_read_reg(hw, EM_LEDCTL) & 0xFFFFF0FF) | 0x0300 | 0x07000000);
}

// Brings a reset controller to a working state. An EEPROM error in em_id_led_init ends it at once,
// whereas a link setup error is kept in rc and returned after the remaining steps, so a port
// without link is still fully configured.
extern "C" int em_init_hw(struct em_hw *hw) {
  int rc = em_id_led_init(hw);
  if (rc != EM_SUCCESS) return rc;
  em_set_media_type(hw);
  if (hw->mac_type < em_82545_rev_3) em_write_reg(hw, EM_VET, 0);
  em_clear_vfta(hw);

  // The 82542 rev 2.0 has its receive addresses written while the receiver is held in reset and
  // memory-write-invalidate is off. The second block releases the receiver before restoring the
  // bit, so em_init_rx_addrs has to stay between the two.
  if (hw->mac_type == em_82542_rev2_0) {
    em_pci_clear_mwi(hw);
    em_write_reg(hw, EM_RCTL, EM_RCTL_RST);
    em_write_flush(hw);
    DELAY(5000);
  }
  em_init_rx_addrs(hw);
  if (hw->mac_type == em_82542_rev2_0) {
    em_write_reg(hw, EM_RCTL, 0);
    em_write_flush(hw);
    DELAY(1000);
    restore_mwi(hw);
  }
  for (uint32_t i = 0; i < 128; i++) em_write_reg_array(hw, EM_MTA, i, 0);
  if (hw->dma_fairness && hw->mac_type <= em_82543)
    em_write_reg(hw, EM_CTRL, em_read_reg(hw, EM_CTRL) | EM_CTRL_PRIOR);
  if (hw->bus_type == em_bus_type_pcix && hw->mac_type != em_82545_rev_3 && hw->mac_type != em_82546_rev_3)
    em_limit_pcix_mmrbc(hw);

  rc = em_setup_link(hw);

  if (hw->mac_type > em_82544) {
    // Bits 16 to 23 are replaced, with bit 24 set as well, and the other thresholds kept. From the
    // 82571 on, bit 22 is added, which gives 0x01410000, the same value the second queue gets
    // below.
    uint32_t txdctl = (em_read_reg(hw, EM_TXDCTL) & 0xFF00FFFF) | 0x01010000;
    if (hw->mac_type >= em_82571) txdctl |= 0x00400000;
    em_write_reg(hw, EM_TXDCTL, txdctl);
  }
  if (hw->mac_type == em_82573) (void)em_enable_tx_pkt_filtering(hw);
  if (hw->mac_type == em_82571 || hw->mac_type == em_82572)
    em_write_reg(hw, EM_TXDCTL1, (em_read_reg(hw, EM_TXDCTL1) & 0xFF00FFFF) | 0x01410000);
  if (hw->mac_type == em_82573) em_write_reg(hw, EM_GCR, em_read_reg(hw, EM_GCR) | EM_GCR_L1_ACT_WITHOUT_L0S_RX);
  em_clear_hw_cntrs(hw);
  return rc;
}

// Fills in the bus fields that em_reset_hw, em_init_hw and the master functions branch on. The
// 82542 and the PCI Express parts are settled by MAC type; the rest are read from the status
// register.
extern "C" void em_get_bus_info(struct em_hw *hw) {
  switch (hw->mac_type) {
    case em_82542_rev2_0:
    case em_82542_rev2_1:
      hw->bus_type = em_bus_type_unknown;
      hw->bus_speed = em_bus_speed_unknown;
      hw->bus_width = em_bus_width_unknown;
      return;
    case em_82571:
      hw->bus_type = em_bus_type_pci_express;
      hw->bus_speed = em_bus_speed_2500;
      hw->bus_width = em_bus_width_pciex_4;
      return;
    case em_82572:
    case em_82573:
      hw->bus_type = em_bus_type_pci_express;
      hw->bus_speed = em_bus_speed_2500;
      hw->bus_width = em_bus_width_pciex_1;
      return;
    default:
      break;
  }
  uint32_t status = em_read_reg(hw, EM_STATUS);
  hw->bus_type = (status & EM_STATUS_PCIX_MODE) ? em_bus_type_pcix : em_bus_type_pci;
  // For this device the speed follows from the bus type alone: 66 on PCI and 120 on PCI-X. The
  // speed bits in the status register are not used.
  if (hw->device_id == 0x101D) {
    hw->bus_speed = hw->bus_type == em_bus_type_pci ? em_bus_speed_66 : em_bus_speed_120;
  } else if (hw->bus_type == em_bus_type_pci) {
    hw->bus_speed = (status & EM_STATUS_PCI66) ? em_bus_speed_66 : em_bus_speed_33;
  } else {
    switch (status & EM_STATUS_PCIX_SPEED) {
      case 0x0000: hw->bus_speed = em_bus_speed_66; break;
      case 0x4000: hw->bus_speed = em_bus_speed_100; break;
      case 0x8000: hw->bus_speed = em_bus_speed_133; break;
      default: hw->bus_speed = em_bus_speed_reserved; break;
    }
  }
  hw->bus_width = (status & EM_STATUS_BUS64) ? em_bus_width_64 : em_bus_width_32;
}

extern "C" void em_set_pci_express_master_disable(struct em_hw *hw) {
  if (!is_pciex(hw)) return;
  em_write_reg(hw, EM_CTRL, em_read_reg(hw, EM_CTRL) | EM_CTRL_GIO_MASTER_DISABLE);
}

extern "C" void em_enable_pciex_master(struct em_hw *hw) {
  if (!is_pciex(hw)) return;
  em_write_reg(hw, EM_CTRL, em_read_reg(hw, EM_CTRL) & ~EM_CTRL_GIO_MASTER_DISABLE);
}

// Sets the disable bit, then polls until the device reports its master off, for at most 800 tries
// of 100 microseconds, or 80 ms. On a timeout the bit stays set; em_enable_pciex_master clears it.
extern "C" int em_disable_pciex_master(struct em_hw *hw) {
  if (!is_pciex(hw)) return EM_SUCCESS;
  em_set_pci_express_master_disable(hw);
  for (int i = 0; i < 800; i++) {
    if (!(em_read_reg(hw, EM_STATUS) & EM_STATUS_GIO_MASTER_ENABLE)) return EM_SUCCESS;
    DELAY(100);
  }
  return EM_ERR_MASTER_REQUESTS_PENDING;
}

// Waits for the settings to finish loading from the EEPROM after a reset. MACs before the 82571
// get a fixed 5 ms, and later ones are polled for about 10 ms before EM_ERR_RESET.
extern "C" int em_get_auto_rd_done(struct em_hw *hw) {
  if (hw->mac_type < em_82571) {
    DELAY(5000);
    return EM_SUCCESS;
  }
  int i = 0;
  for (; i < 10; i++) {
    if (em_read_reg(hw, EM_EECD) & EM_EECD_AUTO_RD) break;
    DELAY(1000);
  }
  // i reaches 10 only if no poll saw the bit, since the break leaves it lower.
  if (i == 10) return EM_ERR_RESET;
  // The 82573 needs a further 25 ms once the load is reported done, so that PHY setup is not
  // disturbed by early access.
  if (hw->mac_type == em_82573) DELAY(25000);
  return EM_SUCCESS;
}

// Only the 82571 and 82572 are polled, for up to 40 ms; the other MACs wait a flat 10 ms and
// cannot fail here.
extern "C" int em_get_phy_cfg_done(struct em_hw *hw) {
  if (hw->mac_type != em_82571 && hw->mac_type != em_82572) {
    DELAY(10000);
    return EM_SUCCESS;
  }
  for (int i = 0; i < 40; i++) {
    if (em_read_reg(hw, EM_EEMNGCTL) & EM_EEMNGCTL_CFG_DONE) return EM_SUCCESS;
    DELAY(1000);
  }
  return EM_ERR_RESET;
}

// Requests the EEPROM from the firmware by setting a bit that stays set only when the request is
// granted, hence the read back. The number of tries grows with the EEPROM: a word_size of 64
// allows 65, about 3 ms. On success the caller must release it with em_put_hw_eeprom_semaphore.
extern "C" int em_get_hw_eeprom_semaphore(struct em_hw *hw) {
  if (!hw->eeprom_semaphore_present) return EM_SUCCESS;
  for (int i = 0; i <= hw->eeprom.word_size; i++) {
    em_write_reg(hw, EM_SWSM, em_read_reg(hw, EM_SWSM) | EM_SWSM_SWESMBI);
    if (em_read_reg(hw, EM_SWSM) & EM_SWSM_SWESMBI) return EM_SUCCESS;
    DELAY(50);
  }
  // Withdraws the request, so that it is not granted later to a caller that has already given up.
  em_put_hw_eeprom_semaphore(hw);
  return EM_ERR_EEPROM;
}

extern "C" void em_put_hw_eeprom_semaphore(struct em_hw *hw) {
  if (!hw->eeprom_semaphore_present) return;
  em_write_reg(hw, EM_SWSM, em_read_reg(hw, EM_SWSM) & ~EM_SWSM_SWESMBI);
}

// Returns EM_BLK_PHY_RESET while the management firmware forbids a PHY reset. MACs before the
// 82571 are never blocked, and their register is not read.
extern "C" int em_check_phy_reset_block(struct em_hw *hw) {
  if (hw->mac_type < em_82571) return EM_SUCCESS;
  return (em_read_reg(hw, EM_MANC) & EM_MANC_BLK_PHY_RST_ON_IDE) ? EM_BLK_PHY_RESET : EM_SUCCESS;
}

// A nonzero firmware mode means that the management processor is running; other MACs answer 0
// without a register read.
extern "C" int em_arc_subsystem_valid(struct em_hw *hw) {
  if (hw->mac_type < em_82571 || hw->mac_type > em_82573) return 0;
  return (em_read_reg(hw, EM_FWSM) & EM_FWSM_MODE_MASK) != 0;
}

// Lowers the PCI-X maximum read byte count to what the status allows.
extern "C" void em_limit_pcix_mmrbc(struct em_hw *hw) {
  uint16_t cmd, stat;
  em_read_pci_cfg(hw, kPcixCommandReg, &cmd);
  em_read_pci_cfg(hw, kPcixStatusHighReg, &stat);
  // Both fields hold a two-bit code in which 0 means 512 bytes and each step doubles it, so they
  // compare directly once shifted down.
  uint16_t cmd_mmrbc = (cmd >> 2) & 0x3;
  uint16_t stat_mmrbc = (stat >> 5) & 0x3;
  if (stat_mmrbc == 3) stat_mmrbc = 2;  // 4 KB reads are treated as 2 KB
  // Only ever lowers the setting. A command word of 0x000E asks for 4 KB (code 3); with a status
  // code of 3 taken as 2, it is rewritten as 0x000A, and the other command bits stay.
  if (cmd_mmrbc > stat_mmrbc) {
    cmd = static_cast<uint16_t>((cmd & ~(0x3u << 2)) | (stat_mmrbc << 2));
    em_write_pci_cfg(hw, kPcixCommandReg, &cmd);
  }
}
