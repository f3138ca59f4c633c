#pragma once
// The system-state record every subsystem reads to know what this routing
// engine currently is, the host capability record user space writes for
// multi-chassis clusters, and the small product predicates.

#include "sys/cdefs.h"

#include <cstdint>

struct qrv_kernel_caps {
  int32_t sys_re;
  int32_t multichassis;
  int32_t sys_master;
  int32_t lcc_master;
  int32_t re_master;
  int32_t gres_backup;
  int32_t lcc_master_mc;
  int32_t sys_master_mc;
  int32_t replica;
  int32_t reserved_cap;
  int32_t has_replicas;
  int32_t sys_re_copy;
  int32_t not_sys_re;
  int32_t lcc_backup;
  int32_t not_gres_backup;
  int32_t lcc_master_mc_copy;
  int32_t master_copy;
  int32_t not_lcc_master;
  int32_t sys_master_copy;
  int32_t sys_backup;
  int32_t peer_master;
  int32_t commit_master;
  int32_t kkcm_server;
};
static_assert(sizeof(struct qrv_kernel_caps) == 23 * 4);

struct pavrin_chassis_entry {
  uint8_t bytes[12];  // byte 8: the chassis's state
};

// The host capability record, as user space exchanges it.
struct pavrin_capabilities {
  uint32_t mode;  // 3: multi-chassis cluster
  uint32_t sub_mode;
  uint8_t cluster_id;
  uint8_t pad0[3];
  uint32_t fpc_slots_per_chassis;
  uint32_t total_fpc_slots;
  struct pavrin_chassis_entry chassis[4];
  uint32_t flags;
  uint8_t re_protocol_role;  // 1 master, 2 backup
  uint8_t pad1[3];
  uint64_t presence_mask;
  uint32_t first_chassis_id;
  uint32_t chassis_count;
  uint32_t local_chassis_id;
  uint32_t word_a;
  uint32_t word_b;
  uint8_t reserved[8];
} __attribute__((packed));
static_assert(sizeof(struct pavrin_capabilities) == 112);

__BEGIN_DECLS
extern struct qrv_kernel_caps *const qrv_cap_p;
extern struct pavrin_capabilities pavrin_capabilities;
extern struct pavrin_capabilities *pavrin_cap_p;
extern int (*pavrin_caps_update)(const struct pavrin_capabilities *rec);
extern int qrv_failover_state, qrv_failover_error, qrv_multichassis_state;
extern int32_t sctl_psd_versions[33];
extern int sctl_sd_mode, sctl_sd_root_domain_id, sctl_rsd_version, sctl_my_sd_version;
extern uint8_t sctl_sd_psd_id;
extern int sctl_sd_psd_cplane_bw_percent;
extern int qrv_override_lcs_per_nic, qrv_override_ports_per_lc;
extern uint32_t mcl_primary_nsr_ipv4addr;

void qrv_update_system_state(void);
void qrv_update_system_state_default(void);
void qrv_update_system_state_mcluster(void);
int qrv_is_chassis_scc(void);
int qrv_is_chassis_lcc(void);
int qrv_lcs_per_nic(void);
int qrv_ports_per_lc(void);
int qrv_product_has_lc(void);
int qrv_ifd_max_mtu_multi_stream(void);
void qrv_setup_kkcm_server_cap(void);
uint32_t qrv_get_plev_server_ipv4addr(int flag);
void pavrin_default_capabilities_setup(void);
int pavrin_default_cap_update(const struct pavrin_capabilities *rec);
// The protected-system-domain id names a domain (1..30).
int qrv_in_psd(void);
// Back to the state of a fresh boot (tests boot many boards in one process).
void qrv_syscaps_reset(void);
__END_DECLS
