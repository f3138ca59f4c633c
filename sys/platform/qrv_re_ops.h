#pragma once
// The per-model operations of the routing-engine boards: the defaults of
// boards without a feature and each board family's implementation.

#include "platform/qrv_re.h"
#include "platform/qrv_remac.h"

__BEGIN_DECLS
extern int qrv_reboot_reason;
// The line that connects the type-17/18 boards' logic to the IDE ports.
void dunsel_access_cpld(int on);
// Start-up PCI set-up of the kelmar boards: the slot tables follow the
// devices found; 0 or a failure code.
int re_type13_get_pci_dev_info(void);
int re_reconfig_pxh(void);
extern int temperature;

// CMOS access: read, plain read-modify-write, and the type-2 writer that
// keeps the BIOS checksum in bytes 0x7d/0x7e.
uint8_t re_cmos_in(uint8_t reg);
void re_cmos_out(uint8_t reg, uint8_t mask, uint8_t value);
void re_type3_cmos_out(uint8_t reg, uint8_t mask, uint8_t value);
void re_type2_cmos_out(uint8_t reg, uint8_t mask, uint8_t value);

// Defaults.
void unsupported_init_re_serialid(void);
int unsupported_scb_restart(void);
void unsupported_set_reboot_reason(void);
void unsupported_set_bootdevs(uint8_t);
uint8_t unsupported_get_bootdevs(void);
void unsupported_set_nextboot(uint8_t);
uint8_t unsupported_get_nextboot(void);
int unsupported_set_boot_success(int);
uint8_t unsupported_determine_currbootdev(uint8_t *);
void unsupported_dog_drvinit(void);
int unsupported_panic_on_wdog_timeout(int *);
void unsupported_gpio_init(void);
int unsupported_mmopen(void **, void **);
int unsupported_mmclose(void **);
void unsupported_enable_fpga_int15(void *, int);
void unsupported_write_cmos_reboot_reason(int);
int unsupported_set_group(int);
int unsupported_smb_error_recovery(const struct smb_request *, uint8_t, int, uint8_t *, int);

// Chassis actions of the platform system call.
int qrv_scb_restart(struct thread *td);
int qrv_cfeb_nmi(struct thread *td);

// The programmable logic of the type-17/18 boards.
int dunsel_fimbrel_cpld_read32(struct cpld_req *req);
int dunsel_fimbrel_cpld_write32(struct cpld_req *req);
extern int (*fimbrel_cpld_read32)(struct cpld_req *);
extern int (*fimbrel_cpld_write32)(struct cpld_req *);

void qrv_set_re_model(void *);
__END_DECLS

// The family operations the descriptors are made of.
namespace qrv_ops {
#define QRV_BOOT_FAMILY(f)                                 \
  void f##_set_bootdevs(uint8_t mask);                     \
  uint8_t f##_get_bootdevs(void);                          \
  void f##_set_nextboot(uint8_t dev);                      \
  uint8_t f##_get_nextboot(void);                          \
  int f##_set_boot_success(int how);                       \
  uint8_t f##_determine_currbootdev(uint8_t *mask);
QRV_BOOT_FAMILY(re_type2)
QRV_BOOT_FAMILY(re_type3)
QRV_BOOT_FAMILY(re_type4)
QRV_BOOT_FAMILY(re_type7)
QRV_BOOT_FAMILY(re_type8)
QRV_BOOT_FAMILY(re_type11)
QRV_BOOT_FAMILY(re_type13)
QRV_BOOT_FAMILY(re_dunsel)
QRV_BOOT_FAMILY(re)
#undef QRV_BOOT_FAMILY
int re_type1_set_boot_success(int how);

int re_type1_scb_restart(void);
int re_type2_scb_restart(void);
int re_type3_scb_restart(void);

void re_type3_set_reboot_reason(void);
void re_type7_set_reboot_reason(void);
void re_type8_set_reboot_reason(void);
void re_type11_set_reboot_reason(void);
void re_type19_set_reboot_reason(void);

void re_type11_write_cmos_reboot_reason(int code);
void re_type19_write_cmos_reboot_reason(int code);

int re_type4_tcc_get(void);
void re_type4_tcc_set(int v);
int re_type11_tcc_get(void);
void re_type11_tcc_set(int v);
int re_type5_ext_mem_test_get(void);
void re_type5_ext_mem_test_set(int v);
int re_type11_ext_mem_test_get(void);
void re_type11_ext_mem_test_set(int v);

int re_type13_reconfig(void);
int re_dunsel_set_ravek_bootlist(void);

int re_type2_mmopen(void **lockmap, void **winmap);
int re_type2_mmclose(void **lockmap);
int re_type3_mmopen(void **lockmap, void **winmap);
int re_type3_mmclose(void **lockmap);
int re_type4_mmopen(void **lockmap, void **winmap);
int re_type4_mmclose(void **lockmap);
int re_type13_mmopen(void **lockmap, void **winmap);
int re_type13_mmclose(void **lockmap);
void re_dunsel_gpio_init(void);
}  // namespace qrv_ops
