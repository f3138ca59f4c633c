#pragma once
// Routing-engine mastership: the transitions the chassis daemon asks for
// through hw.re.mastership, the keepalive that keeps a master master, the
// server TNP address a master answers to, and the chassis mastership
// registers of the products that have them.

#include "sys/cdefs.h"

#include <cstdint>

struct tnp_neighbor;

__BEGIN_DECLS
extern int qrv_timo_master_refresh;            // refresh work is due
extern int qrv_timo_master_relinquish;         // relinquish work is due
extern int qrv_timo_master_relinquish_reason;  // and why
extern int qrv_reboot_on_disk_failure;         // 0 nothing, 1 reboot, 2 halt
extern int refresh_timeout, mastership_keepalive, mastership_debug, mastership_chg_pending;
extern int (*set_tnp_server_virt_address)(uint32_t addr, struct tnp_neighbor *local, int before);
extern void (*plev_switchover_callback)(int master);

void mastership_init(void *);
void mastership_relinquish(int reason);
void mastership_relinquish_work(int reason);
void mastership_refresh(void *);
void mastership_refresh_work(void *);
void boot_mastership_relinquish(void);
void boot_mastership_relinquish_handler(void *arg, int howto);
void do_global_chassis_switchover_cleanup(void);
int set_server_tnp_address(uint32_t addr);
void set_server_tnp_address_from_state(void);
int sc_set_tnp_virt_addr(uint32_t addr, struct tnp_neighbor *local, int before);
void sc_remove_server_virt_tnp_nbrs(uint32_t addr);
const char *rlnq_str(int reason);
int transition_to_master(int old);
int transition_to_backup(int old);
int transition_to_fpc(int old);

// The chassis mastership registers (SMBus chassis logic).
void chsmb_init_mastership(void);
int chsmb_is_nre_present(void);
void chsmb_relinquish_master(void);
int chsmb_become_master(void);
int chsmb_refresh_mastership(void);
void chsmb_update_master_alive_interval(int seconds);

void qrv_mastership_reset(void);
__END_DECLS
