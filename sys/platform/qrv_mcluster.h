#pragma once
// Multi-chassis helpers: the cluster set-up and context, the translation
// between global and chassis-local FPC slots, TNP address forms, the
// routing engine's host name and the internal IP addresses of TNP nodes.

#include "platform/qrv_syscaps.h"

#include <cstddef>

struct rtentry;

struct mcluster_context {
  uint8_t cluster_id;  // 0: no cluster
  uint8_t node_id;
  uint8_t state;       // 0 none, 1 master, 2 backup
  uint8_t word_a;
  uint8_t node_count;
  uint8_t fpc_slots;
  uint8_t node_state[2];
  uint32_t presence;
  uint8_t word_b;
} __attribute__((packed));
static_assert(sizeof(struct mcluster_context) == 13);

__BEGIN_DECLS
extern struct mcluster_context mcluster_context;
extern char qrv_hostname[256];
extern char qrv_re_to_pfe_ifd_name[60], qrv_re_to_ore_ifd_name[60];

void nmchassis_cluster_setup(int node, int cluster, int slots);
void mcluster_init(int node, int cluster, int slots);
void qrv_map_nmchassis_cap_to_mcluster_context(void);
int pavrin_mcluster_cap_update(const struct pavrin_capabilities *rec);
// The cluster's virtual server neighbour after a change of role, on the
// boards with one internal device (fxp1) and on those with separate
// devices towards the engines and the other routing engine.
int vorline_mcluster_update_virtual_tnp(int master);
int tormsa_mcluster_update_virtual_tnp(int master);

int nmchassis_local_fpc_slot_to_global_fpc_slot(int slot, int chassis);
int nmchassis_global_fpc_slot_to_chassis_info(int slot, int *chassis, int *local);
int nmchassis_global_fpc_slot_to_local_fpc_slot(int slot);
int nmchassis_global_fpc_slot_to_chassis_slot(int slot);
int nmchassis_global_fpc_slot_to_chassis_id(int slot);
int nmchassis_cluster_is_enabled(void);
int nmchassis_get_max_fpc_slot(void);
int nmchassis_get_max_chassis_id(void);
int nmchassis_get_local_chassis_id(void);
int nmchassis_get_cluster_id(void);
int nmchassis_get_re_protocol_mode(void);
int nmchassis_is_re_protocol_master(void);
int nmchassis_is_re_protocol_backup(void);
uint64_t nmchassis_get_chassis_presence_mask(void);
int nmchassis_get_local_chassis_slot_number(void);
int nmchassis_is_local_fpc_slot(int slot);
uint32_t nmchassis_make_chassis_tnp_addr(uint32_t chassis, uint32_t node);
uint32_t nmchassis_make_local_tnp_addr(uint32_t node);
uint32_t nmchassis_make_primary_tnp_addr(uint32_t node);

int pavrin_sys_hostname_form(char *buf, size_t size, int chassis, int slot);
int qrv_sethostname(int chassis, int slot);
int iri_ipaddr_from_tnp(uint32_t tnp, int family, void *out);
int is_re_cin_addr(uint32_t addr_n);
// Whether a route is a host route of the blade chassis's management
// module: a local route over the IPv4 family of internal unit 32766 whose
// destination is no engine's internal address.
bool rt_is_amm_entry(const struct rtentry *rt);
// The management module's address (network order) from the first such
// route of the private table "__quorval_private1__": 0, EINVAL without an
// output or outside a protected system domain, ENOENT when no route is one.
int re_type19_get_amm_inet_addr(uint32_t *addr_n);
__END_DECLS
