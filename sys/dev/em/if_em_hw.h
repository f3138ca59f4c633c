#pragma once
// The PRO/1000 hardware layer: the controller context, its register map and
// the MAC-level and non-volatile-memory sequences. Functions return 0 or a
// negative code (EM_ERR_*); callers hold the port mutex.

#include "sys/cdefs.h"
#include "sys/types.h"

#include <cstdint>

struct device;

// Error codes of the hardware layer.
inline constexpr int EM_SUCCESS = 0;
inline constexpr int EM_ERR_EEPROM = -1;
inline constexpr int EM_ERR_PHY = -2;
inline constexpr int EM_ERR_CONFIG = -3;
inline constexpr int EM_ERR_PARAM = -4;
inline constexpr int EM_ERR_MAC_TYPE = -5;
inline constexpr int EM_ERR_PHY_TYPE = -6;
inline constexpr int EM_ERR_RESET = -9;
inline constexpr int EM_ERR_MASTER_REQUESTS_PENDING = -10;
inline constexpr int EM_ERR_HOST_INTERFACE_COMMAND = -11;
inline constexpr int EM_BLK_PHY_RESET = 12;

// The order matters: rules say "from the 82543 on" and the like.
enum em_mac_type : uint32_t {
  em_undefined = 0,
  em_82542_rev2_0,
  em_82542_rev2_1,
  em_82543,
  em_82544,
  em_82540,
  em_82545,
  em_82545_rev_3,
  em_82546,
  em_82546_rev_3,
  em_82541,
  em_82541_rev_2,
  em_82547,
  em_82547_rev_2,
  em_82571,
  em_82572,
  em_82573,
};

enum em_media_type : uint32_t { em_media_type_copper = 0, em_media_type_fiber, em_media_type_internal_serdes };
enum em_phy_type : uint32_t { em_phy_m88 = 0, em_phy_igp, em_phy_igp_2, em_phy_undefined = 0xFF };
enum em_fc_type : uint32_t { em_fc_none = 0, em_fc_rx_pause, em_fc_tx_pause, em_fc_full, em_fc_default = 0xFF };
enum em_bus_type : uint32_t { em_bus_type_unknown = 0, em_bus_type_pci, em_bus_type_pcix, em_bus_type_pci_express };
enum em_bus_speed : uint32_t {
  em_bus_speed_unknown = 0,
  em_bus_speed_33,
  em_bus_speed_66,
  em_bus_speed_100,
  em_bus_speed_120,
  em_bus_speed_133,
  em_bus_speed_2500,
  em_bus_speed_reserved,
};
enum em_bus_width : uint32_t {
  em_bus_width_unknown = 0,
  em_bus_width_32,
  em_bus_width_64,
  em_bus_width_pciex_1,
  em_bus_width_pciex_2,
  em_bus_width_pciex_4,
};
enum em_eeprom_type : uint32_t { em_eeprom_uninitialized = 0, em_eeprom_spi, em_eeprom_microwire, em_eeprom_flash };
enum em_ms_type : uint32_t { em_ms_hw_default = 0, em_ms_force_master, em_ms_force_slave, em_ms_auto };

struct em_eeprom_info {
  uint32_t type;
  uint16_t word_size;
  uint16_t opcode_bits;
  uint16_t address_bits;
  uint16_t delay_usec;
  uint16_t page_size;
  uint32_t use_eerd;
  uint32_t use_eewr;
};

// How the layer reaches one controller: the memory window (a physical
// address on the hosted board, a mapped address on the machine), the I/O
// window's first port (0: none), and the function for configuration access.
struct em_bus_access {
  uintptr_t mem_handle;
  uint32_t io_handle;
  bool mem_is_io;  // the register window itself is in I/O space
  struct device *dev;
  int pci_bus, pci_slot, pci_func;
};

struct em_hw {
  uint8_t *hw_addr;
  struct em_bus_access *back;
  uint32_t mac_type;
  uint32_t phy_type;
  uint32_t phy_init_script;
  uint32_t media_type;
  uint32_t fc;
  uint32_t bus_speed;
  uint32_t bus_width;
  uint32_t bus_type;
  struct em_eeprom_info eeprom;
  uint32_t master_slave;
  uint32_t original_master_slave;
  uint32_t ffe_config_state;
  uint32_t asf_firmware_present;
  uint32_t eeprom_semaphore_present;
  uint32_t io_base;
  uint32_t phy_id;
  uint32_t phy_revision;
  uint32_t original_fc;
  uint32_t txcw;
  uint32_t autoneg_failed;
  uint32_t max_frame_size;
  uint32_t min_frame_size;
  uint32_t mc_filter_type;
  uint32_t num_mc_addrs;
  uint32_t collision_delta;
  uint32_t tx_packet_delta;
  uint32_t ledctl_default;
  uint32_t ledctl_mode1;
  uint32_t ledctl_mode2;
  uint32_t tx_pkt_filtering;
  uint8_t mng_cookie[16];
  uint16_t phy_spd_default;
  uint16_t autoneg_advertised;
  uint16_t pci_cmd_word;
  uint16_t fc_high_water;
  uint16_t fc_low_water;
  uint16_t fc_pause_time;
  uint16_t current_ifs_val;
  uint16_t ifs_min_val;
  uint16_t ifs_max_val;
  uint16_t ifs_step_size;
  uint16_t ifs_ratio;
  uint16_t device_id;
  uint16_t vendor_id;
  uint16_t subsystem_id;
  uint16_t subsystem_vendor_id;
  uint8_t revision_id;
  uint8_t autoneg;
  uint8_t mdix;
  uint8_t forced_speed_duplex;
  uint8_t wait_autoneg_complete;
  uint8_t dma_fairness;
  uint8_t mac_addr[6];
  uint8_t perm_mac_addr[6];
  uint32_t disable_polarity_correction;
  uint32_t speed_downgraded;
  uint32_t smart_speed;
  uint32_t dsp_config_state;
  uint32_t get_link_status;
  uint32_t serdes_link_down;
  uint32_t tbi_compatibility_en;
  uint32_t tbi_compatibility_on;
  uint32_t laa_is_present;
  uint32_t phy_reset_disable;
  uint32_t fc_send_xon;
  uint32_t fc_strict_ieee;
  uint32_t report_tx_early;
  uint32_t adaptive_ifs;
  uint32_t ifs_params_forced;
  uint32_t in_ifs_mode;
};

// A register with a second offset on the 82542.
struct em_reg2 {
  uint32_t off;
  uint32_t off_82542;
};

// Registers (offsets in the memory window).
inline constexpr uint32_t EM_CTRL = 0x0000, EM_CTRL_DUP = 0x0004, EM_STATUS = 0x0008, EM_EECD = 0x0010,
                          EM_EERD = 0x0014, EM_CTRL_EXT = 0x0018, EM_MDIC = 0x0020, EM_SCTL = 0x0024,
                          EM_FCAL = 0x0028, EM_FCAH = 0x002C, EM_FCT = 0x0030, EM_VET = 0x0038, EM_ICR = 0x00C0,
                          EM_ITR = 0x00C4, EM_ICS = 0x00C8, EM_IMS = 0x00D0, EM_IMC = 0x00D8, EM_RCTL = 0x0100,
                          EM_FCTTV = 0x0170, EM_TXCW = 0x0178, EM_RXCW = 0x0180, EM_TCTL = 0x0400,
                          EM_TIPG = 0x0410, EM_AIT = 0x0458, EM_LEDCTL = 0x0E00, EM_EXTCNF_CTRL = 0x0F00,
                          EM_PBA = 0x1000, EM_EEMNGCTL = 0x1010, EM_EEWR = 0x102C, EM_FLOP = 0x103C,
                          EM_RADV = 0x282C, EM_TDFHS = 0x3420, EM_TDFTS = 0x3428, EM_TDFPC = 0x3430,
                          EM_TXDCTL = 0x3828, EM_TADV = 0x382C, EM_TXDCTL1 = 0x3928, EM_MANC = 0x5820,
                          EM_GCR = 0x5B00, EM_FACTPS = 0x5B30, EM_SWSM = 0x5B50, EM_FWSM = 0x5B54,
                          EM_HOST_IF = 0x8800, EM_MNG_COOKIE = 0x8EF0, EM_HICR = 0x8F00;
inline constexpr em_reg2 EM_FCRTL{0x2160, 0x0168}, EM_FCRTH{0x2168, 0x0160}, EM_RDBAL{0x2800, 0x0110},
    EM_RDBAH{0x2804, 0x0114}, EM_RDLEN{0x2808, 0x0118}, EM_RDH{0x2810, 0x0120}, EM_RDT{0x2818, 0x0128},
    EM_RDTR{0x2820, 0x0108}, EM_TDFH{0x3410, 0x8010}, EM_TDFT{0x3418, 0x8018}, EM_TDBAL{0x3800, 0x0420},
    EM_TDBAH{0x3804, 0x0424}, EM_TDLEN{0x3808, 0x0428}, EM_TDH{0x3810, 0x0430}, EM_TDT{0x3818, 0x0438},
    EM_TIDV{0x3820, 0x0440}, EM_MTA{0x5200, 0x0200}, EM_RA{0x5400, 0x0040}, EM_VFTA{0x5600, 0x0600};

// CTRL
inline constexpr uint32_t EM_CTRL_FD = 0x1, EM_CTRL_PRIOR = 0x4, EM_CTRL_GIO_MASTER_DISABLE = 0x4,
                          EM_CTRL_LRST = 0x8, EM_CTRL_ASDE = 0x20, EM_CTRL_SLU = 0x40, EM_CTRL_ILOS = 0x80,
                          EM_CTRL_SPD_SEL = 0x300, EM_CTRL_SPD_100 = 0x100, EM_CTRL_SPD_1000 = 0x200,
                          EM_CTRL_FRCSPD = 0x800, EM_CTRL_FRCDPX = 0x1000, EM_CTRL_SWDPIN0 = 0x40000,
                          EM_CTRL_SWDPIN1 = 0x80000, EM_CTRL_SWDPIN2 = 0x100000, EM_CTRL_SWDPIN3 = 0x200000,
                          EM_CTRL_SWDPIO0 = 0x400000, EM_CTRL_SWDPIO2 = 0x1000000, EM_CTRL_SWDPIO3 = 0x2000000,
                          EM_CTRL_RST = 0x4000000, EM_CTRL_RFCE = 0x8000000, EM_CTRL_TFCE = 0x10000000,
                          EM_CTRL_VME = 0x40000000, EM_CTRL_PHY_RST = 0x80000000;
// STATUS
inline constexpr uint32_t EM_STATUS_FD = 0x1, EM_STATUS_LU = 0x2, EM_STATUS_FUNC_1 = 0x4, EM_STATUS_TXOFF = 0x10,
                          EM_STATUS_TBIMODE = 0x20, EM_STATUS_SPEED_100 = 0x40, EM_STATUS_SPEED_1000 = 0x80,
                          EM_STATUS_PCI66 = 0x800, EM_STATUS_BUS64 = 0x1000, EM_STATUS_PCIX_MODE = 0x2000,
                          EM_STATUS_PCIX_SPEED = 0xC000, EM_STATUS_GIO_MASTER_ENABLE = 0x80000;
// EECD
inline constexpr uint32_t EM_EECD_SK = 0x1, EM_EECD_CS = 0x2, EM_EECD_DI = 0x4, EM_EECD_DO = 0x8,
                          EM_EECD_REQ = 0x40, EM_EECD_GNT = 0x80, EM_EECD_SIZE = 0x200, EM_EECD_AUTO_RD = 0x200,
                          EM_EECD_ADDR_BITS = 0x400, EM_EECD_TYPE = 0x2000, EM_EECD_SIZE_EX_MASK = 0x7800,
                          EM_EECD_SIZE_EX_SHIFT = 11, EM_EECD_NVM_TYPE = 0x18000, EM_EECD_FLUPD = 0x80000,
                          EM_EECD_AUPDEN = 0x100000;
inline constexpr uint32_t EM_CTRL_EXT_EE_RST = 0x2000;
inline constexpr uint32_t EM_RCTL_RST = 0x1, EM_RCTL_EN = 0x2, EM_RCTL_SBP = 0x4, EM_RCTL_UPE = 0x8,
                          EM_RCTL_MPE = 0x10, EM_RCTL_LPE = 0x20, EM_RCTL_MO = 0x3000, EM_RCTL_BAM = 0x8000;
inline constexpr uint32_t EM_TCTL_EN = 0x2, EM_TCTL_PSP = 0x8, EM_TCTL_CT = 0xF0, EM_TCTL_COLD = 0x3FF000,
                          EM_TCTL_MULR = 0x10000000;
inline constexpr uint32_t EM_MANC_SMBUS_EN = 0x1, EM_MANC_ASF_EN = 0x2, EM_MANC_ARP_EN = 0x2000,
                          EM_MANC_RCV_TCO_EN = 0x20000, EM_MANC_BLK_PHY_RST_ON_IDE = 0x40000,
                          EM_MANC_EN_MNG2HOST = 0x100000;
inline constexpr uint32_t EM_EXTCNF_CTRL_SWFLAG = 0x20, EM_EEMNGCTL_CFG_DONE = 0x40000, EM_SWSM_SWESMBI = 0x2,
                          EM_FWSM_MODE_MASK = 0xE, EM_GCR_L1_ACT_WITHOUT_L0S_RX = 0x08000000;
inline constexpr uint32_t EM_EERW_START = 0x1, EM_EERW_DONE = 0x2, EM_EERW_ADDR_SHIFT = 2, EM_EERW_DATA_SHIFT = 16;

// EEPROM words and serial opcodes.
inline constexpr uint16_t EEPROM_CHECKSUM_REG = 0x3F, EEPROM_SUM = 0xBABA, EEPROM_INIT_CONTROL2_REG = 0x0F,
                          EEPROM_CFG = 0x12, EEPROM_PBA_BYTE_1 = 0x08;
inline constexpr uint16_t EEPROM_READ_OPCODE_MICROWIRE = 0x6, EEPROM_WRITE_OPCODE_MICROWIRE = 0x5,
                          EEPROM_EWEN_OPCODE_MICROWIRE = 0x13, EEPROM_EWDS_OPCODE_MICROWIRE = 0x10,
                          EEPROM_READ_OPCODE_SPI = 0x03, EEPROM_WRITE_OPCODE_SPI = 0x02,
                          EEPROM_WREN_OPCODE_SPI = 0x06, EEPROM_RDSR_OPCODE_SPI = 0x05, EEPROM_A8_OPCODE_SPI = 0x08;

// The board's 82545GM image that qrv_write_eeprom writes (words 0-63).
extern const uint16_t qrv_serdes[64];

__BEGIN_DECLS
// Register access.
uint32_t em_read_reg(struct em_hw *hw, uint32_t off);
void em_write_reg(struct em_hw *hw, uint32_t off, uint32_t v);
void em_write_flush(struct em_hw *hw);
uint32_t em_read_reg_io(struct em_hw *hw, uint32_t offset);
void em_write_reg_io(struct em_hw *hw, uint32_t offset, uint32_t value);
void em_read_pci_cfg(struct em_hw *hw, uint32_t reg, uint16_t *value);
void em_write_pci_cfg(struct em_hw *hw, uint32_t reg, uint16_t *value);
void em_pci_set_mwi(struct em_hw *hw);
void em_pci_clear_mwi(struct em_hw *hw);

// MAC classification, reset and bus.
int em_set_mac_type(struct em_hw *hw);
void em_set_media_type(struct em_hw *hw);
int em_reset_hw(struct em_hw *hw);
void em_get_bus_info(struct em_hw *hw);
void em_set_pci_express_master_disable(struct em_hw *hw);
void em_enable_pciex_master(struct em_hw *hw);
int em_disable_pciex_master(struct em_hw *hw);
int em_get_auto_rd_done(struct em_hw *hw);
int em_get_phy_cfg_done(struct em_hw *hw);
int em_get_hw_eeprom_semaphore(struct em_hw *hw);
void em_put_hw_eeprom_semaphore(struct em_hw *hw);
int em_check_phy_reset_block(struct em_hw *hw);
int em_arc_subsystem_valid(struct em_hw *hw);
// The PCI-X maximum read byte count bounded by the status (initialisation).
void em_limit_pcix_mmrbc(struct em_hw *hw);

// Non-volatile memory.
int em_init_eeprom_params(struct em_hw *hw);
int em_read_eeprom(struct em_hw *hw, uint16_t offset, uint16_t words, uint16_t *data);
int em_write_eeprom(struct em_hw *hw, uint16_t offset, uint16_t words, uint16_t *data);
int em_read_eeprom_eerd(struct em_hw *hw, uint16_t offset, uint16_t words, uint16_t *data);
int em_write_eeprom_eewr(struct em_hw *hw, uint16_t offset, uint16_t words, uint16_t *data);
int em_poll_eerd_eewr_done(struct em_hw *hw, int eerd);
int em_write_eeprom_spi(struct em_hw *hw, uint16_t offset, uint16_t words, uint16_t *data);
int em_write_eeprom_microwire(struct em_hw *hw, uint16_t offset, uint16_t words, uint16_t *data);
int em_spi_eeprom_ready(struct em_hw *hw);
int em_acquire_eeprom(struct em_hw *hw);
void em_standby_eeprom(struct em_hw *hw);
void em_release_eeprom(struct em_hw *hw);
void em_raise_ee_clk(struct em_hw *hw, uint32_t *eecd);
void em_lower_ee_clk(struct em_hw *hw, uint32_t *eecd);
void em_shift_out_ee_bits(struct em_hw *hw, uint16_t data, uint16_t count);
uint16_t em_shift_in_ee_bits(struct em_hw *hw, uint16_t count);
int em_is_onboard_nvm_eeprom(struct em_hw *hw);
int em_validate_eeprom_checksum(struct em_hw *hw);
int em_update_eeprom_checksum(struct em_hw *hw);
int em_commit_shadow_ram(struct em_hw *hw);
int em_read_part_num(struct em_hw *hw, uint32_t *part_num);
int em_read_mac_addr(struct em_hw *hw);
int qrv_write_eeprom(struct em_hw *hw);
__END_DECLS

// The 82542 takes the second offset.
inline uint32_t em_reg_off(const struct em_hw *hw, em_reg2 r) {
  return hw->mac_type >= em_82543 ? r.off : r.off_82542;
}
inline uint32_t em_read_reg(struct em_hw *hw, em_reg2 r) { return em_read_reg(hw, em_reg_off(hw, r)); }
inline void em_write_reg(struct em_hw *hw, em_reg2 r, uint32_t v) { em_write_reg(hw, em_reg_off(hw, r), v); }
// Entry `i` of a register array (MTA, RA, VFTA words).
inline uint32_t em_read_reg_array(struct em_hw *hw, em_reg2 r, uint32_t i) {
  return em_read_reg(hw, em_reg_off(hw, r) + 4 * i);
}
inline void em_write_reg_array(struct em_hw *hw, em_reg2 r, uint32_t i, uint32_t v) {
  em_write_reg(hw, em_reg_off(hw, r) + 4 * i, v);
}
