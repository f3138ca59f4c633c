#pragma once
// The routing-engine board: its descriptor, the board type that selects it
// and what identification records about the board.

#include "sys/cdefs.h"
#include "sys/types.h"

#include <cstddef>
#include <cstdint>

// One boot device of a board: the name user space uses, its bit in the
// BIOS boot mask, the number the BIOS uses for "next boot" and the disk the
// root file system is on when the board boots from it (an index into
// qrv_boot_devices, 0 none). A table ends with a null name and boot -1.
struct pavrin_bootdev {
  const char *name;
  uint32_t mask;
  int32_t bootnum;
  uint32_t rootidx;
};

// The request of the SMBus recovery operation: who was addressed and how.
struct smb_request {
  uint8_t addr;
  uint8_t flags;
};

// A request of the programmable-logic accessors of the type-17/18 boards.
struct cpld_req {
  uint32_t addr;
  uint32_t data;
};

// Feature bits, as byte index and mask into re_data::flags.
enum re_feature : uint16_t {
  RE_F_HD_ONLY = 0x0004,         // disks take part in the hard-disk-only configuration
  RE_F_EXT_MEM_TEST = 0x0008,    // hw.re.extended_mem_test exists
  RE_F_TCC = 0x0010,             // hw.re.thermal_control_circuit exists
  RE_F_HOSTTEMP = 0x0020,        // machdep.hosttemp exists
  RE_F_NEXTBOOT_CURR = 0x0040,   // a reset makes the current boot device the next one
  RE_F_CHASSIS_SMB = 0x0080,     // the chassis has an SMBus expander
  RE_F_CARDBUS_INTR = 0x0102,
  RE_F_SIO_SWITCH = 0x0108,
  RE_F_MEMWIN_IOCTL = 0x0110,
  RE_F_SMB_SWITCH = 0x0120,      // EEPROM access switches the SMBus interface first
  RE_F_PCCARD_LEDS = 0x0140,
  RE_F_IIC_DEV = 0x0180,
  RE_F_ATA_MODE = 0x0201,
  RE_F_CF_EVENTS = 0x0204,
  RE_F_DISKFAIL_MASK = 0x0208,   // a failed disk leaves the boot mask
  RE_F_MAC_FROM_RE = 0x0210,
  RE_F_PIIX_ATTACH = 0x0220,     // the PIIX4 SMBus controller may attach
  RE_F_UHCI_ESB = 0x0240,
  RE_F_TNP_SERVER = 0x0301,      // the chassis server TNP address is managed
  RE_F_ROOT_BOOTDEV = 0x0308,    // the root file system follows the boot device
  RE_F_ATA_BOARD = 0x0310,
};

struct re_port_map_entry;

// The descriptor of one board type; constant except for the PCI slot
// tables, which start-up adjusts.
struct re_data {
  uint8_t flags[4];
  uint8_t def_bootmask;
  uint8_t bootdev_bit[11];     // by boot-device number; 255 = cannot boot from it
  uint32_t disk_bootdev[4];    // boot-device number of disk units 0..3
  uint16_t assembly_id;        // 0: read from the board's ID EEPROM
  uint16_t smb_param;          // the PIIX4 host configuration value
  const char *model;           // board maker string

  void (*init_re_serialid)(void);
  int (*scb_restart)(void);
  void (*set_reboot_reason)(void);
  void (*set_bootdevs)(uint8_t mask);
  uint8_t (*get_bootdevs)(void);
  void (*set_nextboot)(uint8_t dev);
  uint8_t (*get_nextboot)(void);
  int (*set_boot_success)(int how);
  uint8_t (*determine_currbootdev)(uint8_t *mask);
  void (*dog_drvinit)(void);
  int (*panic_on_wdog_timeout)(int *count);
  void (*gpio_init)(void);
  int (*mmopen)(void **lockmap, void **winmap);
  int (*mmclose)(void **lockmap);
  void (*enable_fpga_int15)(void *ctx, int enable);
  void (*write_cmos_reboot_reason)(int code);
  int (*set_group)(int group);
  int (*smb_error_recovery)(const struct smb_request *req, uint8_t cmd, int count, uint8_t *data, int is_read);

  struct re_port_map_entry *port_map[6];  // fxp, bcm, em, bce, bge, ixgbe
  void (*set_etherinfo)(int loc, int type, int cplane, int dual);
  const void *at24c32_regs;
  const void *i2c_ops;
  const struct pavrin_bootdev *default_bootdevs;
  uint32_t bios_base, bios_size;      // size minus one
  uint32_t uflash_base, uflash_size;  // size minus one
  uint8_t *pci_slot_tbl;       // {bus, device}..., bus 255 ends
  uint8_t *pcie_slot_tbl;      // {bus, unused, logical slot}..., bus 255 ends
  int (*tcc_get)(void);
  void (*tcc_set)(int v);
  int (*ext_mem_test_get)(void);
  void (*ext_mem_test_set)(int v);
  int (*reconfig)(void);
  uint8_t pccard_opt, disk_opt, apic_opt;
};

constexpr int QRV_RE_DATA_SLOTS = 44;
constexpr int QRV_RE_STRLEN = 64;

__BEGIN_DECLS
extern int qrv_re_type;
extern const struct re_data *qrv_re_data[QRV_RE_DATA_SLOTS];
extern const struct re_data *this_re;
extern char re_name[QRV_RE_STRLEN], re_model[QRV_RE_STRLEN], re_biosversion[QRV_RE_STRLEN],
    re_biosdate[QRV_RE_STRLEN], re_biosid[QRV_RE_STRLEN];
extern int qrv_re_drovik_blade;
extern int cpv5000_altroot;
extern const char alt_root_str[];
extern uint8_t pollix_data[8];
extern uint32_t drovik_slot_data[9];
extern char BBD_error_msg[200];

// Identification at start-up, and the pieces of it that others call.
void qrv_set_re_type(void);
void platform_set_re_type(void);
void select_re_name(uint32_t assembly_id);
void qrv_set_re_name(const char *name);
void set_re_name(void);
// Releases the board's bit-banged I2C lines.
void at24c32_tristate(void);
void qrv_parse_oem_info(void);
void platform_parse_oem_info(void);
uint8_t qrv_biosinfo_get(int kind);
void qrv_biosinfo_set(int kind, uint8_t mask, uint8_t value);
// The blade-bay text after "$BD": 1 valid (into pollix_data), 0 empty,
// -1 invalid with BBD_error_msg set.
int drovik_parse_bbd_string(const char *s);
int drovik_get_bbd_data(void);
void qrv_re_reset(void);
// The port maps as power-on leaves them (tests).
void qrv_re_port_maps_reset(void);

// Whether the selected board has a feature bit.
static inline int re_has(enum re_feature f) {
  return this_re != nullptr && (this_re->flags[f >> 8] & (f & 0xff)) != 0;
}
__END_DECLS

#if defined(__cplusplus)
constexpr bool re_has_in(const re_data *re, re_feature f) { return (re->flags[f >> 8] & (f & 0xff)) != 0; }
#endif
