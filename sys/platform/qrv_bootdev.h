#pragma once
// The routing engine's boot devices: the boards' device tables, the names
// of the boot settings, the current boot device and the root it implies,
// and what a failed disk does to the boot list.

#include "platform/qrv_re.h"

#include <cstddef>

__BEGIN_DECLS
extern const struct pavrin_bootdev pavrin_std_bootdevs[], pavrin_legacy_chassis_bootdevs[],
    pavrin_re_type4_legacy_chassis_bootdevs[], pavrin_re_type4_bootdevs[], pavrin_vorline_bootdevs[],
    pavrin_re_type11_bootdevs[], pavrin_kelmar_bootdevs[], pavrin_dunsel_bootdevs[], pavrin_re_type19_bootdevs[];
extern const struct pavrin_bootdev *pavrin_bootdevs;
extern const char *const qrv_boot_devices[6];

extern char currbootdev[64];
extern int currbootdev_num;
extern int qrv_re_bdevstatus;
extern int hard_disk_only_config;
extern int qrv_re_bootsuccess;
extern int reboot_on_diskfail;
extern int failover_on_diskfail;
extern int qrv_switchover_on_failure;

int pavrin_num_bootdevs(void);
const char *pavrin_bootnum_to_str(int bootnum);
const char *pavrin_bootmask_to_str(uint32_t mask);
const struct pavrin_bootdev *pavrin_bootname_to_ent(const char *name, int len);
uint8_t pavrin_bootstr_to_mask(const char *s);
void qrv_set_bootdevs(uint8_t mask);
int pavrin_is_in_bootmask(int dev);
void pavrin_set_nextboot(char *name, size_t size);
void pavrin_nextboot_current(void);
void pavrin_determine_currbootdev(int);
// Writes the root-mount string of the current boot device into buf
// (size bytes); non-zero when there is one.
int pavrin_set_rootdev_to_bootdev(char *buf, size_t size);
void pavrin_remove_from_bootmask(int dev);
int pavrin_get_router_model(void);
void pavrin_bootdev_reset(void);
int platform_cookie_read(uint8_t addr, uint8_t cmd, int flags, int count, uint8_t *buf);
__END_DECLS
