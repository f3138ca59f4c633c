#pragma once
// The 8255x controller's registers, command blocks, receive frame
// descriptors and statistics dump as the controller reads and writes them
// (little-endian, in the command-list and receive-cluster memory).

#include <cstdint>

// Control and status registers, byte offsets.
inline constexpr uint32_t FXP_CSR_SCB_RUSCUS = 0, FXP_CSR_SCB_STATACK = 1, FXP_CSR_SCB_COMMAND = 2,
                          FXP_CSR_SCB_INTRCNTL = 3, FXP_CSR_SCB_GENERAL = 4, FXP_CSR_PORT = 8,
                          FXP_CSR_EEPROMCONTROL = 14, FXP_CSR_MDICONTROL = 16, FXP_CSR_FLOWCONTROL = 25;

// Interrupt status/acknowledge bits.
inline constexpr uint8_t FXP_SCB_STATACK_RNR = 0x10, FXP_SCB_STATACK_CNA = 0x20, FXP_SCB_STATACK_FR = 0x40,
                         FXP_SCB_STATACK_CXTNO = 0x80;
inline constexpr uint8_t FXP_SCB_CUS_ACTIVE = 2;  // status bits 6-7
inline constexpr uint8_t FXP_SCB_INTR_DISABLE = 1;

// Commands of the command byte.
inline constexpr uint8_t FXP_SCB_COMMAND_RU_START = 0x01, FXP_SCB_COMMAND_RU_BASE = 0x06,
                         FXP_SCB_COMMAND_CU_START = 0x10, FXP_SCB_COMMAND_CU_RESUME = 0x20,
                         FXP_SCB_COMMAND_CU_DUMP_ADR = 0x40, FXP_SCB_COMMAND_CU_BASE = 0x60,
                         FXP_SCB_COMMAND_CU_DUMPRESET = 0x70;
inline constexpr uint32_t FXP_PORT_SELECTIVE_RESET = 2;

// EEPROM control bits.
inline constexpr uint16_t FXP_EEPROM_EESK = 0x1, FXP_EEPROM_EECS = 0x2, FXP_EEPROM_EEDI = 0x4,
                          FXP_EEPROM_EEDO = 0x8;
inline constexpr uint32_t FXP_EEPROM_OPC_ERASE = 4, FXP_EEPROM_OPC_WRITE = 5, FXP_EEPROM_OPC_READ = 6;

// MDI control.
inline constexpr uint32_t FXP_MDI_WRITE = 0x04000000, FXP_MDI_READ = 0x08000000, FXP_MDI_READY = 0x10000000;

// Command block header: status, command, link.
inline constexpr uint16_t FXP_CB_STATUS_C = 0x8000, FXP_CB_STATUS_OK = 0x2000;
inline constexpr uint16_t FXP_CB_COMMAND_NOP = 0x0, FXP_CB_COMMAND_IAS = 0x1, FXP_CB_COMMAND_CONFIG = 0x2,
                          FXP_CB_COMMAND_MCAS = 0x3, FXP_CB_COMMAND_XMIT = 0x4, FXP_CB_COMMAND_IPCBXMIT = 0x9,
                          FXP_CB_COMMAND_SF = 0x8, FXP_CB_COMMAND_I = 0x2000, FXP_CB_COMMAND_S = 0x4000,
                          FXP_CB_COMMAND_EL = 0x8000;

struct fxp_cb_hdr {
  uint16_t cb_status;
  uint16_t cb_command;
  uint32_t link_addr;
};
static_assert(sizeof(struct fxp_cb_hdr) == 8);

// A transmit block: header, the buffer-descriptor array's address, byte
// count, threshold, descriptor count, then the descriptors (from byte 24
// with the IP-parse fields of the extended form).
struct fxp_tbd {
  uint32_t tb_addr;
  uint32_t tb_size;
};
static_assert(sizeof(struct fxp_tbd) == 8);

inline constexpr int FXP_NTXSEG = 32;
struct fxp_cb_tx {
  struct fxp_cb_hdr hdr;
  uint32_t tbd_array_addr;
  uint16_t byte_count;
  uint8_t tx_threshold;
  uint8_t tbd_number;
  // bytes 16-23: the first two descriptors, or the IP-parse fields
  // (byte 18 the schedule, byte 19 hardware parsing) of the extended form
  struct fxp_tbd tbd[FXP_NTXSEG];
};
static_assert(sizeof(struct fxp_cb_tx) == 272);
inline constexpr unsigned FXP_TX_IPCB_SCHEDULE = 18, FXP_TX_IPCB_HWPARSE = 19;
inline constexpr uint8_t FXP_IPCB_IP_CHECKSUM_ENABLE = 0x20, FXP_IPCB_TCP_PACKET = 0x40;

// The multicast set-up block.
inline constexpr int FXP_MAXMCAST = 80;
struct fxp_cb_mcs {
  struct fxp_cb_hdr hdr;
  uint16_t mc_cnt;
  uint8_t mc_addr[FXP_MAXMCAST][6];
  uint8_t pad[2];
};
static_assert(sizeof(struct fxp_cb_mcs) == 492);

// Individual-address and configure blocks share transmit block 0.
struct fxp_cb_ias {
  struct fxp_cb_hdr hdr;
  uint8_t macaddr[6];
};
struct fxp_cb_config {
  struct fxp_cb_hdr hdr;
  uint8_t byte[24];
};

// Receive frame descriptor at the start of a receive cluster (after two
// bytes of alignment); 32 bytes with the extended receive format.
inline constexpr uint16_t FXP_RFA_STATUS_C = 0x8000, FXP_RFA_STATUS_CRC = 0x0800;
inline constexpr uint16_t FXP_RFA_CONTROL_EL = 0x8000;
struct fxp_rfa {
  uint16_t rfa_status;
  uint16_t rfa_control;
  uint8_t link_addr[4];
  uint8_t rbd_addr[4];
  uint16_t actual_size;
  uint16_t size;
};
static_assert(sizeof(struct fxp_rfa) == 16);
inline constexpr int FXP_RFAX_LEN = 32, FXP_RFA_LEN = 16;

// The statistics dump (68 bytes): the words used.
struct fxp_stats {
  uint32_t tx_good;
  uint32_t tx_maxcols, tx_latecols;
  uint32_t tx_underruns;
  uint32_t tx_lostcrs, tx_deffered, tx_single_collisions, tx_multiple_collisions;
  uint32_t tx_total_collisions;
  uint32_t rx_good;
  uint32_t rx_crc_errors, rx_alignment_errors, rx_rnr_errors, rx_overrun_errors;
  uint32_t rx_cdt_errors, rx_shortframes;
  uint32_t completion_status;
};
static_assert(sizeof(struct fxp_stats) == 68);

// The control device's commands (group 'z') beyond the shared diagnostic
// ones, and their register-access argument as the i386 tools pass it.
struct fxp_reg_access {
  uint32_t offset;
  uint32_t value;
};
static_assert(sizeof(struct fxp_reg_access) == 8);
inline constexpr unsigned long FXP_IOC_CFG_READ = 0xC0087A01, FXP_IOC_CFG_WRITE = 0x80087A02,
                               FXP_IOC_REG_READ = 0xC0087A03, FXP_IOC_REG_WRITE = 0x80087A04,
                               FXP_IOC_DIAG_OFF = 0x20007A09;
