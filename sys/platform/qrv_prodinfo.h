#pragma once
// The chassis product this routing engine sits in and its limits, found
// at start-up from the chassis EEPROM (or the environment on simulations
// and the software-only router).

#include "sys/cdefs.h"

#include <cstdint>

__BEGIN_DECLS
extern int qrv_product_type;
extern char product_model[64];
extern int qrv_product_series;
extern int qrv_chassis_max_fpc_slots, qrv_router_max_fpc_slots, qrv_router_max_pfe_per_fpc,
    qrv_router_max_lcc_slots;
extern int qrv_product_simulation, qrv_brimwold_simulation, qrv_tamwick_simulation, qrv_tamwick_l2_rel,
    qrv_orvelle_hsl2_mode, qrv_wendrax_simulation;
extern int qrv_re_slotid;
extern int qrv_ore_present;
extern int qrv_re_drovik_ore_present;
extern int route_private_rnh;

void qrv_set_prodinfo(void *);
void platform_set_prodinfo(void);
int qrv_product_tavvel_or_simulation(void);
int is_plev(void);
int qrv_get_chassis_id_from_boot_arg(uint8_t *cid);
int qrv_moravin_get_chassis_id(void);
void qrv_cbs_print_multichassis_error(int flag, int number);
int qrv_get_chassis_id_from_cb(void);
int cb_mrvn_chassis_type(void);
int qrv_orvelle_get_chassis_id(void);
int qrv_fabric_get_sfc_cfg(void);
int qrv_pembrask_chassis(void);
int scs_chassis_type(void);
int smb_dual_re_get_re_id(void);
void smb_dual_re_set_default(void);
void smb_dual_re_set_online_default(void);
void initialize_psd_globals(void);
void qrv_set_re_misc_properties(void *);
void platform_set_re_misc_properties(void);
// The model name of a product number ("unknown" for numbers without one).
const char *qrv_product_model_name(int product);
void qrv_prodinfo_reset(void);
__END_DECLS
