/*
 * Defines what the driver and the PRO/1000 hardware layer share: the controller context em_hw, the
 * register offsets and bits, and the functions that work on them. Classification comes first,
 * because em_reg_off uses mac_type to choose between two register layouts. Callers then put their
 * wishes, such as flow control, advertised speeds and frame size, into the context and run
 * em_init_hw. After that the link functions report speed and duplex through pointers. Results
 * travel as return codes, and most state stays in em_hw between calls.
 */
#pragma once
// The PRO/1000 hardware layer: the controller context, its register map and
// the MAC-level and non-volatile-memory sequences. Functions return 0 or a
// negative code (EM_ERR_*); callers hold the port mutex.

#include "sys/cdefs.h"
#include "sys/types.h"

#include <cstdint>

// A forward declaration is enough, as the layer's structures hold just a pointer to it.
struct device;

// Error codes of the hardware layer.
inline constexpr int EM_SUCCESS = 0;
// Failures are negative, so callers can test for a result below 0, as em_hardware_init does.
inline constexpr int EM_ERR_EEPROM = -1;
inline constexpr int EM_ERR_PHY = -2;
inline constexpr int EM_ERR_CONFIG = -3;
inline constexpr int EM_ERR_PARAM = -4;
inline constexpr int EM_ERR_MAC_TYPE = -5;
inline constexpr int EM_ERR_PHY_TYPE = -6;
inline constexpr int EM_ERR_RESET = -9;
inline constexpr int EM_ERR_MASTER_REQUESTS_PENDING = -10;
inline constexpr int EM_ERR_HOST_INTERFACE_COMMAND = -11;
// Positive, unlike the errors above: a test for a result below 0 does not catch it.
inline constexpr int EM_BLK_PHY_RESET = 12;

// The order matters: rules say "from the 82543 on" and the like.
enum em_mac_type : uint32_t {
  // Zero, so a cleared context counts as unclassified. It also sorts below em_82543, which makes
  // em_reg_off choose the 82542 offsets until the type is set.
  em_undefined = 0,
  em_82542_rev2_0,
  em_82542_rev2_1,
  em_82543,
  em_82544,
  // Placed after the 82544 although its number is lower: a test for em_82540 or later leaves the
  // 82544 out, as the absolute-delay and ITR writes need.
  em_82540,
  em_82545,
  em_82545_rev_3,
  em_82546,
  em_82546_rev_3,
  em_82541,
  em_82541_rev_2,
  em_82547,
  em_82547_rev_2,
  // From here on the parts sit on PCI Express; em_initialize_transmit_unit uses this boundary to
  // set EM_TCTL_MULR.
  em_82571,
  em_82572,
  em_82573,
};

// Copper is 0 and therefore what a cleared context says. Serdes is a value of its own, so a test
// for fiber does not include it.
enum em_media_type : uint32_t { em_media_type_copper = 0, em_media_type_fiber, em_media_type_internal_serdes };
// Undefined is 0xFF because 0 is a real PHY type; a cleared phy_type reads as M88, not as unknown.
enum em_phy_type : uint32_t { em_phy_m88 = 0, em_phy_igp, em_phy_igp_2, em_phy_undefined = 0xFF };
// The first four values work as two bits, 1 for receiving pause frames and 2 for sending them, so
// full is 3. The default value, 0xFF, lies outside that scheme and must be resolved before the
// bits are used.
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
// Zero marks a context whose memory type has not been worked out yet.
enum em_eeprom_type : uint32_t { em_eeprom_uninitialized = 0, em_eeprom_spi, em_eeprom_microwire, em_eeprom_flash };
enum em_ms_type : uint32_t { em_ms_hw_default = 0, em_ms_force_master, em_ms_force_slave, em_ms_auto };

// Describes the controller's non-volatile memory for the access functions: its kind, its size, and
// how many opcode and address bits a serial command has. em_init_eeprom_params is the function for
// filling it in.
struct em_eeprom_info {
  uint32_t type;
  uint16_t word_size;
  uint16_t opcode_bits;
  uint16_t address_bits;
  uint16_t delay_usec;
  uint16_t page_size;
  // Nonzero selects the EERD register for reads in place of clocking bits through EECD; use_eewr
  // does the same for writes.
  uint32_t use_eerd;
  uint32_t use_eewr;
};

// How the layer reaches one controller: the memory window (a physical
// address on the hosted board, a mapped address on the machine), the I/O
// window's first port (0: none), and the function for configuration access.
struct em_bus_access {
  // Wide enough for either kind of address; which kind it holds depends on the board.
  uintptr_t mem_handle;
  uint32_t io_handle;
  bool mem_is_io;  // the register window itself is in I/O space
  struct device *dev;
  int pci_bus, pci_slot, pci_func;
};

// The state of one controller. Its fields mix wishes set by the driver (autoneg, fc, frame sizes),
// facts read from the device (IDs, mac_type) and running state of the link code, so a field's
// writer should be found before its meaning is relied on.
struct em_hw {
  uint8_t *hw_addr;
  // Points to the structure that says how to reach this controller.
  struct em_bus_access *back;
  // An em_mac_type value. Register offsets depend on it, so changing it on a live port would
  // redirect register accesses.
  uint32_t mac_type;
  uint32_t phy_type;
  uint32_t phy_init_script;
  uint32_t media_type;
  // An em_fc_type value; em_hardware_init asks for full flow control before every initialisation.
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
  // Counts the Ethernet header and the CRC: 1518 for an MTU of 1500. The packet-buffer split, the
  // watermarks and em_tbi_accept all work from it.
  uint32_t max_frame_size;
  uint32_t min_frame_size;
  // Shifted left by 12 into the receive control register, so values above 3 would spill into other
  // bits.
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
  // The PCI command word as em_identify_hardware last read or wrote it.
  uint16_t pci_cmd_word;
  // Both watermarks come from em_fc_watermarks, which works from the receive share in PBA; a new
  // split needs new watermarks.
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
  // The station address in use, refreshed from the interface layer by em_split_packet_buffer.
  uint8_t mac_addr[6];
  uint8_t perm_mac_addr[6];
  uint32_t disable_polarity_correction;
  uint32_t speed_downgraded;
  uint32_t smart_speed;
  uint32_t dsp_config_state;
  uint32_t get_link_status;
  uint32_t serdes_link_down;
  // The driver's permission for TBI compatibility. The next field says whether it is in force, and
  // that is the one the receive path tests.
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
  // Offset from the 82543 on. Being a type of its own, em_reg2 selects the overloads at the end of
  // this header, so an address pair cannot be passed as a plain offset by mistake.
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
// The ring, filter and FIFO registers that moved after the 82542. MTA, RA and VFTA are the bases
// of arrays of 32-bit words, meant for the array accessors below.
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
// UPE and MPE open the filter to all unicast and all multicast frames, BAM accepts broadcasts, and
// MO is a two-bit field, not a flag.
inline constexpr uint32_t EM_RCTL_RST = 0x1, EM_RCTL_EN = 0x2, EM_RCTL_SBP = 0x4, EM_RCTL_UPE = 0x8,
                          EM_RCTL_MPE = 0x10, EM_RCTL_LPE = 0x20, EM_RCTL_MO = 0x3000, EM_RCTL_BAM = 0x8000;
// CT and COLD are field masks. A threshold of 15 shifted by 4 gives 0xF0, and a distance of 0x40
// shifted by 12 gives 0x40000; both appear in the transmit unit's control value.
inline constexpr uint32_t EM_TCTL_EN = 0x2, EM_TCTL_PSP = 0x8, EM_TCTL_CT = 0xF0, EM_TCTL_COLD = 0x3FF000,
                          EM_TCTL_MULR = 0x10000000;
inline constexpr uint32_t EM_MANC_SMBUS_EN = 0x1, EM_MANC_ASF_EN = 0x2, EM_MANC_ARP_EN = 0x2000,
                          EM_MANC_RCV_TCO_EN = 0x20000, EM_MANC_BLK_PHY_RST_ON_IDE = 0x40000,
                          EM_MANC_EN_MNG2HOST = 0x100000;
inline constexpr uint32_t EM_EXTCNF_CTRL_SWFLAG = 0x20, EM_EEMNGCTL_CFG_DONE = 0x40000, EM_SWSM_SWESMBI = 0x2,
                          EM_FWSM_MODE_MASK = 0xE, EM_GCR_L1_ACT_WITHOUT_L0S_RX = 0x08000000;
// One register carries the whole request. Reading word 0x3F means writing (0x3F << 2) | 1 = 0xFD
// and waiting for the done bit, after which the data is in the upper 16 bits.
inline constexpr uint32_t EM_EERW_START = 0x1, EM_EERW_DONE = 0x2, EM_EERW_ADDR_SHIFT = 2, EM_EERW_DATA_SHIFT = 16;

// EEPROM words and serial opcodes.
inline constexpr uint16_t EEPROM_CHECKSUM_REG = 0x3F, EEPROM_SUM = 0xBABA, EEPROM_INIT_CONTROL2_REG = 0x0F,
                          EEPROM_CFG = 0x12, EEPROM_PBA_BYTE_1 = 0x08;
// The Microwire opcodes include the start bit: 0x6 is binary 110, start and read. The A8 bit is
// combined with an SPI read or write opcode on small parts that have just 8 address bits, where it
// supplies the ninth.
inline constexpr uint16_t EEPROM_READ_OPCODE_MICROWIRE = 0x6, EEPROM_WRITE_OPCODE_MICROWIRE = 0x5,
                          EEPROM_EWEN_OPCODE_MICROWIRE = 0x13, EEPROM_EWDS_OPCODE_MICROWIRE = 0x10,
                          EEPROM_READ_OPCODE_SPI = 0x03, EEPROM_WRITE_OPCODE_SPI = 0x02,
                          EEPROM_WREN_OPCODE_SPI = 0x06, EEPROM_RDSR_OPCODE_SPI = 0x05, EEPROM_A8_OPCODE_SPI = 0x08;

// The board's 82545GM image that qrv_write_eeprom writes (words 0-63).
extern const uint16_t qrv_serdes[64];

// EEPROM words read by the link and LED code.
inline constexpr uint16_t EEPROM_ID_LED_SETTINGS = 0x04, EEPROM_SERDES_AMPLITUDE = 0x06,
                          EEPROM_PHY_CLASS_WORD = 0x07;

// PHY registers and bits (MII, M88, IGP; IGP addresses above 15 carry their page).
inline constexpr uint32_t PHY_CTRL = 0x00, PHY_STATUS = 0x01, PHY_ID1 = 0x02, PHY_ID2 = 0x03, PHY_AUTONEG_ADV = 0x04,
                          PHY_LP_ABILITY = 0x05, PHY_AUTONEG_EXP = 0x06, PHY_1000T_CTRL = 0x09,
                          PHY_1000T_STATUS = 0x0A;
// An MDIO frame has five bits for the register, hence 0x1F. On IGP PHYs an address above 0x0F
// needs its page selected first: 0x20D0 is register 0x10 of its page.
inline constexpr uint32_t MAX_PHY_REG_ADDRESS = 0x1F, MAX_PHY_MULTI_PAGE_REG = 0x0F;
// The two speed bits are read together: 0x0040 alone is 1000 Mb/s, 0x2000 alone is 100, and
// neither is 10. The reset bit clears itself when the PHY has finished.
inline constexpr uint16_t MII_CR_SPEED_1000 = 0x0040, MII_CR_FULL_DUPLEX = 0x0100, MII_CR_RESTART_AUTO_NEG = 0x0200,
                          MII_CR_AUTO_NEG_EN = 0x1000, MII_CR_SPEED_100 = 0x2000, MII_CR_RESET = 0x8000;
// Link status latches low, so the first read after a drop reports the drop even if the link is
// back. A second read gives the present state.
inline constexpr uint16_t MII_SR_LINK_STATUS = 0x0004, MII_SR_AUTONEG_COMPLETE = 0x0020;
// PAUSE and ASM_DIR are judged together with the partner's bits. If both ends offer PAUSE, pause
// frames may go both ways; ASM_DIR alone, answered by a partner with both bits, allows sending
// them but not obeying them.
inline constexpr uint16_t NWAY_AR_10T_HD_CAPS = 0x0020, NWAY_AR_10T_FD_CAPS = 0x0040, NWAY_AR_100TX_HD_CAPS = 0x0080,
                          NWAY_AR_100TX_FD_CAPS = 0x0100, NWAY_AR_PAUSE = 0x0400, NWAY_AR_ASM_DIR = 0x0800;
inline constexpr uint16_t NWAY_LPAR_10T_FD_CAPS = 0x0040, NWAY_LPAR_100TX_FD_CAPS = 0x0100, NWAY_LPAR_PAUSE = 0x0400,
                          NWAY_LPAR_ASM_DIR = 0x0800, NWAY_ER_LP_NWAY_CAPS = 0x0001;
// The master/slave value has an effect only with the enable bit set; otherwise the PHYs settle the
// roles between themselves.
inline constexpr uint16_t CR_1000T_HD_CAPS = 0x0100, CR_1000T_FD_CAPS = 0x0200, CR_1000T_MS_VALUE = 0x0800,
                          CR_1000T_MS_ENABLE = 0x1000, SR_1000T_MS_CONFIG_FAULT = 0x8000;
inline constexpr uint32_t M88E1000_PHY_SPEC_CTRL = 0x10, M88E1000_PHY_SPEC_STATUS = 0x11,
                          M88E1000_EXT_PHY_SPEC_CTRL = 0x14, M88E1000_PHY_EXT_CTRL = 0x1A,
                          M88E1000_PHY_PAGE_SELECT = 0x1D, M88E1000_PHY_GEN_CONTROL = 0x1E;
inline constexpr uint16_t M88E1000_PSCR_POLARITY_REVERSAL = 0x0002, M88E1000_PSCR_AUTO_X_MODE = 0x0060,
                          M88E1000_PSCR_ASSERT_CRS_ON_TX = 0x0800;
inline constexpr uint32_t IGP01E1000_PHY_PORT_CONFIG = 0x10, IGP01E1000_PHY_PORT_STATUS = 0x11,
                          IGP01E1000_PHY_PORT_CTRL = 0x12, IGP01E1000_PHY_LINK_HEALTH = 0x13,
                          IGP01E1000_GMII_FIFO = 0x14, IGP02E1000_PHY_POWER_MGMT = 0x19,
                          IGP01E1000_PHY_PCS_INIT_REG = 0x00B4, IGP01E1000_ANALOG_SPARE_FUSE_STATUS = 0x20D1,
                          IGP01E1000_ANALOG_FUSE_STATUS = 0x20D0, IGP01E1000_ANALOG_FUSE_CONTROL = 0x20DC,
                          IGP01E1000_ANALOG_FUSE_BYPASS = 0x20DE;
// The 1000 Mb/s code fills the whole speed mask, so the masked value must be compared for
// equality: 0x8000 is nonzero under the mask but is not 1000 Mb/s.
inline constexpr uint16_t IGP01E1000_PSCFR_SMART_SPEED = 0x0080, IGP01E1000_PSCR_AUTO_MDIX = 0x1000,
                          IGP01E1000_PSCR_FORCE_MDI_MDIX = 0x2000, IGP01E1000_PSSR_SPEED_MASK = 0xC000,
                          IGP01E1000_PSSR_SPEED_1000MBPS = 0xC000, IGP01E1000_PHY_POLARITY_MASK = 0x0078,
                          IGP01E1000_GMII_FLEX_SPD = 0x0010, IGP02E1000_PM_D0_LPLU = 0x0002,
                          IGP02E1000_PM_D3_LPLU = 0x0004, IGP01E1000_ANALOG_SPARE_FUSE_ENABLED = 0x0100;
// The low four bits of an ID are the revision, so the mask goes on before the comparison:
// 0x01410C52 becomes 0x01410C50, revision 2.
inline constexpr uint32_t M88E1000_E_PHY_ID = 0x01410C50, M88E1000_I_PHY_ID = 0x01410C30,
                          M88E1011_I_PHY_ID = 0x01410C20, IGP01E1000_I_PHY_ID = 0x02A80380,
                          M88E1111_I_PHY_ID = 0x01410CC0, PHY_REVISION_MASK = 0xFFFFFFF0;
// Bit-banged MDIO frames.
inline constexpr uint32_t PHY_PREAMBLE = 0xFFFFFFFF, PHY_SOF = 0x1, PHY_OP_READ = 0x2, PHY_OP_WRITE = 0x1,
                          PHY_TURNAROUND = 0x2;
// The number of one bits sent ahead of a management frame, matching the width of PHY_PREAMBLE.
inline constexpr uint16_t PHY_PREAMBLE_SIZE = 32;

// The tables hold exactly this many entries, so the largest valid indexes are 127 and 112.
inline constexpr int IGP01E1000_AGC_LENGTH_TABLE_SIZE = 128, IGP02E1000_AGC_LENGTH_TABLE_SIZE = 113;
extern const uint16_t em_igp_cable_length_table[IGP01E1000_AGC_LENGTH_TABLE_SIZE];
extern const uint16_t em_igp_2_cable_length_table[IGP02E1000_AGC_LENGTH_TABLE_SIZE];

// Advertised speeds, forced speed and duplex, speed and duplex reports.
inline constexpr uint16_t ADVERTISE_10_HALF = 0x01, ADVERTISE_10_FULL = 0x02, ADVERTISE_100_HALF = 0x04,
                          ADVERTISE_100_FULL = 0x08, ADVERTISE_1000_HALF = 0x10, ADVERTISE_1000_FULL = 0x20,
                          AUTONEG_ADVERTISE_SPEED_DEFAULT = 0x2F, AUTONEG_ADVERTISE_10_ALL = 0x03,
                          AUTONEG_ADVERTISE_10_100_ALL = 0x0F;
// Gigabit is missing because 1000BASE-T depends on auto-negotiation and cannot be forced this way.
enum em_speed_duplex : uint8_t { em_10_half = 0, em_10_full, em_100_half, em_100_full };
// Duplex starts at 1, which leaves 0 free to mean no link. The 82547 tail code compares
// link_duplex with 1, so these values must not be renumbered.
inline constexpr uint16_t SPEED_10 = 10, SPEED_100 = 100, SPEED_1000 = 1000, HALF_DUPLEX = 1, FULL_DUPLEX = 2;
enum em_smart_speed : uint32_t { em_smart_speed_default = 0, em_smart_speed_on, em_smart_speed_off };
enum em_dsp_config : uint32_t { em_dsp_config_disabled = 0, em_dsp_config_enabled, em_dsp_config_activated };
enum em_ffe_config : uint32_t { em_ffe_config_disabled = 0, em_ffe_config_enabled, em_ffe_config_active };
// SmartSpeed's counter: the master/slave bit comes back at 3, the count wraps after 15.
inline constexpr int EM_SMARTSPEED_DOWNSHIFT = 3, EM_SMARTSPEED_MAX = 15;

// What em_phy_get_info reports; 255 is undefined.
struct em_phy_info {
  uint32_t cable_length;
  uint32_t extended_10bt_distance;
  uint32_t cable_polarity;
  uint32_t downshift;
  uint32_t polarity_correction;
  uint32_t mdix_mode;
  uint32_t local_rx;
  uint32_t remote_rx;
};

// The statistics the driver accumulates, in register order.
struct em_hw_stats {
  // The counters are 64 bits wide because reading clears the hardware registers: the totals live
  // here alone and must outlast many 32-bit wraps. Octet counts are kept as separate low and high
  // halves, such as gorcl and gorch.
  uint64_t crcerrs, algnerrc, symerrs, rxerrc, mpc, scc, ecol, mcc, latecol, colc, dc, tncrs, sec, cexterr, rlec,
      xonrxc, xontxc, xoffrxc, xofftxc, fcruc, prc64, prc127, prc255, prc511, prc1023, prc1522, gprc, bprc, mprc,
      gptc, gorcl, gorch, gotcl, gotch, rnbc, ruc, rfc, roc, rjc, mgprc, mgpdc, mgptc, torl, torh, totl, toth, tpr,
      tpt, ptc64, ptc127, ptc255, ptc511, ptc1023, ptc1522, mptc, bptc, tsctc, tsctfc;
};

// The management firmware's DHCP cookie and the host-interface command
// header (hardware formats).
struct em_host_mng_dhcp_cookie {
  // The field order is the firmware's, so it cannot be rearranged. The structure has the same 16
  // bytes as mng_cookie in em_hw.
  uint32_t signature;
  uint8_t status;
  uint8_t reserved0;
  uint16_t vlan_id;
  uint32_t reserved1;
  uint16_t reserved2;
  uint8_t reserved3;
  uint8_t checksum;
};
// 4 + 1 + 1 + 2 + 4 + 2 + 1 + 1 is 16, so the fields fit without padding; a changed field that
// breaks the layout stops the build here.
static_assert(sizeof(em_host_mng_dhcp_cookie) == 16);
struct em_host_mng_command_header {
  uint8_t command_id;
  uint8_t checksum;
  uint16_t reserved1;
  uint16_t reserved2;
  // This 16-bit field sits at offset 6, which completes the eight bytes checked below.
  uint16_t command_length;
};
static_assert(sizeof(em_host_mng_command_header) == 8);

// C linkage allows a single function of each name, which is why the em_reg2 overloads of
// em_read_reg and em_write_reg stand after the closing macro.
__BEGIN_DECLS
// Register access.
uint32_t em_read_reg(struct em_hw *hw, uint32_t off);
void em_write_reg(struct em_hw *hw, uint32_t off, uint32_t v);
// PCI writes may be posted on their way to the device. em_82547_tx_fifo_reset ends with this call
// so that its register writes are pushed out before it returns.
void em_write_flush(struct em_hw *hw);
uint32_t em_read_reg_io(struct em_hw *hw, uint32_t offset);
void em_write_reg_io(struct em_hw *hw, uint32_t offset, uint32_t value);
// Configuration space is accessed 16 bits at a time, so a 32-bit register takes two calls. The
// write function also takes its value by pointer.
void em_read_pci_cfg(struct em_hw *hw, uint32_t reg, uint16_t *value);
void em_write_pci_cfg(struct em_hw *hw, uint32_t reg, uint16_t *value);
void em_pci_set_mwi(struct em_hw *hw);
void em_pci_clear_mwi(struct em_hw *hw);

// MAC classification, reset and bus.
int em_set_mac_type(struct em_hw *hw);
void em_set_media_type(struct em_hw *hw);
// Used both when bringing a port up and when stopping it. Callers must put back software state
// that mirrors the hardware, as em_hardware_init does with the FIFO head.
int em_reset_hw(struct em_hw *hw);
void em_get_bus_info(struct em_hw *hw);
void em_set_pci_express_master_disable(struct em_hw *hw);
void em_enable_pciex_master(struct em_hw *hw);
int em_disable_pciex_master(struct em_hw *hw);
int em_get_auto_rd_done(struct em_hw *hw);
int em_get_phy_cfg_done(struct em_hw *hw);
// A semaphore that was obtained has to be given back with em_put_hw_eeprom_semaphore on every
// path, errors included.
int em_get_hw_eeprom_semaphore(struct em_hw *hw);
void em_put_hw_eeprom_semaphore(struct em_hw *hw);
int em_check_phy_reset_block(struct em_hw *hw);
int em_arc_subsystem_valid(struct em_hw *hw);
// The PCI-X maximum read byte count bounded by the status (initialisation).
void em_limit_pcix_mmrbc(struct em_hw *hw);

// Non-volatile memory.
int em_init_eeprom_params(struct em_hw *hw);
// Offset and count are in 16-bit words, not bytes, so data must have room for that many uint16_t
// values.
int em_read_eeprom(struct em_hw *hw, uint16_t offset, uint16_t words, uint16_t *data);
int em_write_eeprom(struct em_hw *hw, uint16_t offset, uint16_t words, uint16_t *data);
int em_read_eeprom_eerd(struct em_hw *hw, uint16_t offset, uint16_t words, uint16_t *data);
int em_write_eeprom_eewr(struct em_hw *hw, uint16_t offset, uint16_t words, uint16_t *data);
int em_poll_eerd_eewr_done(struct em_hw *hw, int eerd);
int em_write_eeprom_spi(struct em_hw *hw, uint16_t offset, uint16_t words, uint16_t *data);
int em_write_eeprom_microwire(struct em_hw *hw, uint16_t offset, uint16_t words, uint16_t *data);
int em_spi_eeprom_ready(struct em_hw *hw);
// Pairs with em_release_eeprom; an error path that skips the release would leave the memory
// claimed.
int em_acquire_eeprom(struct em_hw *hw);
void em_standby_eeprom(struct em_hw *hw);
void em_release_eeprom(struct em_hw *hw);
void em_raise_ee_clk(struct em_hw *hw, uint32_t *eecd);
void em_lower_ee_clk(struct em_hw *hw, uint32_t *eecd);
void em_shift_out_ee_bits(struct em_hw *hw, uint16_t data, uint16_t count);
uint16_t em_shift_in_ee_bits(struct em_hw *hw, uint16_t count);
int em_is_onboard_nvm_eeprom(struct em_hw *hw);
// Words 0 to 0x3F must add up to 0xBABA, with carries out of 16 bits dropped. If the first 63
// words sum to 0xBA00, the last one has to be 0x00BA. em_hardware_init refuses the port on a
// negative result.
int em_validate_eeprom_checksum(struct em_hw *hw);
// Changing any of the first 63 words breaks the sum, so this belongs after such a write.
int em_update_eeprom_checksum(struct em_hw *hw);
int em_commit_shadow_ram(struct em_hw *hw);
int em_read_part_num(struct em_hw *hw, uint32_t *part_num);
int em_read_mac_addr(struct em_hw *hw);
int qrv_write_eeprom(struct em_hw *hw);

// Initialisation and the activity LED of the 82541/82547.
int em_init_hw(struct em_hw *hw);
void em_set_activity_led(struct em_hw *hw);

// PHY access and PHY procedures.
int em_read_phy_reg(struct em_hw *hw, uint32_t reg, uint16_t *data);
int em_write_phy_reg(struct em_hw *hw, uint32_t reg, uint16_t data);
int em_read_phy_reg_ex(struct em_hw *hw, uint32_t reg, uint16_t *data);
int em_write_phy_reg_ex(struct em_hw *hw, uint32_t reg, uint16_t data);
void em_raise_mdi_clk(struct em_hw *hw, uint32_t *ctrl);
void em_lower_mdi_clk(struct em_hw *hw, uint32_t *ctrl);
void em_shift_out_mdi_bits(struct em_hw *hw, uint32_t data, uint16_t count);
uint16_t em_shift_in_mdi_bits(struct em_hw *hw);
int em_phy_hw_reset(struct em_hw *hw);
int em_phy_reset(struct em_hw *hw);
int em_detect_gig_phy(struct em_hw *hw);
int em_set_phy_type(struct em_hw *hw);
void em_phy_init_script(struct em_hw *hw);
int em_phy_reset_dsp(struct em_hw *hw);
int em_config_dsp_after_link_change(struct em_hw *hw, int link_up);
int em_polarity_reversal_workaround(struct em_hw *hw);
int em_set_d3_lplu_state(struct em_hw *hw, int active);
int em_set_d0_lplu_state(struct em_hw *hw, int active);
int em_set_vco_speed(struct em_hw *hw);
int em_set_phy_mode(struct em_hw *hw);
int em_adjust_serdes_amplitude(struct em_hw *hw);
int em_get_cable_length(struct em_hw *hw, uint16_t *min_length, uint16_t *max_length);
int em_check_polarity(struct em_hw *hw, uint16_t *polarity);
int em_check_downshift(struct em_hw *hw);
int em_phy_get_info(struct em_hw *hw, struct em_phy_info *info);
int em_phy_igp_get_info(struct em_hw *hw, struct em_phy_info *info);
int em_phy_m88_get_info(struct em_hw *hw, struct em_phy_info *info);

// Link set-up and supervision.
int em_setup_link(struct em_hw *hw);
int em_setup_fiber_serdes_link(struct em_hw *hw);
int em_setup_copper_link(struct em_hw *hw);
int em_copper_link_preconfig(struct em_hw *hw);
int em_copper_link_igp_setup(struct em_hw *hw);
int em_copper_link_mgp_setup(struct em_hw *hw);
int em_copper_link_autoneg(struct em_hw *hw);
int em_copper_link_postconfig(struct em_hw *hw);
int em_phy_setup_autoneg(struct em_hw *hw);
int em_phy_force_speed_duplex(struct em_hw *hw);
int em_wait_autoneg(struct em_hw *hw);
void em_config_collision_dist(struct em_hw *hw);
int em_config_mac_to_phy(struct em_hw *hw);
int em_force_mac_fc(struct em_hw *hw);
int em_config_fc_after_link_up(struct em_hw *hw);
// em_hardware_init calls this before reading the link bit of the status register and ignores the
// result, leaving that bit to decide.
int em_check_for_link(struct em_hw *hw);
// Both results come back through the pointers, in the SPEED_ and DUPLEX values above.
// em_hardware_init asks only when the link is up and stores zeros itself otherwise.
int em_get_speed_and_duplex(struct em_hw *hw, uint16_t *speed, uint16_t *duplex);
int em_validate_mdi_setting(struct em_hw *hw);
// One second of SmartSpeed on a port whose link is down (counter: the port's).
void em_smartspeed(struct em_hw *hw, int *counter);

// Address filters, LEDs, statistics, adaptive IFS.
void em_init_rx_addrs(struct em_hw *hw);
void em_mc_addr_list_update(struct em_hw *hw, const uint8_t *list, uint32_t count, uint32_t pad, uint32_t rar_used);
uint32_t em_hash_mc_addr(struct em_hw *hw, const uint8_t *addr);
void em_mta_set(struct em_hw *hw, uint32_t hash);
void em_rar_set(struct em_hw *hw, const uint8_t *addr, uint32_t index);
void em_write_vfta(struct em_hw *hw, uint32_t offset, uint32_t value);
void em_clear_vfta(struct em_hw *hw);
int em_id_led_init(struct em_hw *hw);
int em_setup_led(struct em_hw *hw);
int em_cleanup_led(struct em_hw *hw);
int em_led_on(struct em_hw *hw);
int em_led_off(struct em_hw *hw);
void em_clear_hw_cntrs(struct em_hw *hw);
// Adds the statistics registers (cleared by reading) to the counters; the
// symbol and sequence errors only on copper or with the link up.
void em_accumulate_hw_stats(struct em_hw *hw, struct em_hw_stats *stats);
void em_tbi_adjust_stats(struct em_hw *hw, struct em_hw_stats *stats, uint32_t frame_len, const uint8_t *mac_addr);
void em_reset_adaptive(struct em_hw *hw);
void em_update_adaptive(struct em_hw *hw);

// Management firmware.
int em_check_mng_mode(struct em_hw *hw);
int em_mng_enable_host_if(struct em_hw *hw);
int em_host_if_read_cookie(struct em_hw *hw, uint8_t *buffer);
int em_mng_host_if_write(struct em_hw *hw, const uint8_t *buffer, uint16_t length, uint16_t offset, uint8_t *sum);
int em_mng_write_cmd_header(struct em_hw *hw, struct em_host_mng_command_header *hdr);
int em_mng_write_commit(struct em_hw *hw);
int em_mng_write_dhcp_info(struct em_hw *hw, const uint8_t *buffer, uint16_t length);
uint8_t em_calculate_mng_checksum(const uint8_t *buffer, uint32_t length);
int em_enable_tx_pkt_filtering(struct em_hw *hw);
int em_enable_mng_pass_thru(struct em_hw *hw);
__END_DECLS

// The 82542 takes the second offset.
inline uint32_t em_reg_off(const struct em_hw *hw, em_reg2 r) {
  // The receive tail, for example, is at 0x2818 from the 82543 on and at 0x0128 on an 82542.
  return hw->mac_type >= em_82543 ? r.off : r.off_82542;
}
// The pair is resolved on every access, so no offset needs to be kept from before the MAC type was
// known.
inline uint32_t em_read_reg(struct em_hw *hw, em_reg2 r) { return em_read_reg(hw, em_reg_off(hw, r)); }
inline void em_write_reg(struct em_hw *hw, em_reg2 r, uint32_t v) { em_write_reg(hw, em_reg_off(hw, r), v); }
// Entry `i` of a register array (MTA, RA, VFTA words).
inline uint32_t em_read_reg_array(struct em_hw *hw, em_reg2 r, uint32_t i) {
  // Entries are four bytes apart: entry 3 of the multicast table is at 0x5200 + 12 = 0x520C, or
  // 0x020C on an 82542. The index is not checked, so the caller must keep it inside the array.
  return em_read_reg(hw, em_reg_off(hw, r) + 4 * i);
}
inline void em_write_reg_array(struct em_hw *hw, em_reg2 r, uint32_t i, uint32_t v) {
  // The same addressing as the read above, but an index past the end would overwrite whatever
  // register follows the array.
  em_write_reg(hw, em_reg_off(hw, r) + 4 * i, v);
}
