#pragma once
// The forwarding-side platform layer: the limits, switches and hooks fixed
// once per product type at start-up, the per-peer statistics storage the
// hooks allocate, the reply and save callbacks that fill and fold it, the
// MAC multicast-filter index hooks, and a few product queries.

#include "sys/cdefs.h"
#include "sys/types.h"

struct ifd;
struct ifl;
struct ifvc;
struct ipc_msg_hdr;
struct pfe_peer;
struct pfestat_req;
struct bit_vector;
struct if_pfe_ifstats;
struct platform_vectors_t;

// Statistics block of a circuit: counters 0-3 (input bytes, output bytes,
// input packets, output packets), then fields this layer leaves alone.
struct if_pfe_ifvcstats {
  uint64_t vs_counter[4];
  uint32_t vs_other[3];
};

// Three words registered once: highest FPC slot count, per-FPC count, flags.
struct platform_attributes_t {
  uint32_t pa_max_fpc_slots;
  uint32_t pa_per_fpc;
  uint32_t pa_flags;  // bit 0 PPPoE rewrite handling, bit 2 VPLS input
};
#define PLATFORM_ATTR_PPPOE_REWRITE 0x1
#define PLATFORM_ATTR_VPLS_INPUT 0x4

typedef struct pfe_peer *(*rt_pfe_nh_home_peer_t)(uint32_t type, uint32_t slot);
typedef int (*mfilter_index_handle_t)(struct ifd *ifd, struct ifl *ifl);

__BEGIN_DECLS
extern int platform_supports_agg_nh;
extern uint32_t (*list_idx_to_unique_idx)(uint32_t index);
extern uint32_t (*sys_platform_max_pfe_per_lcc)(void);
extern rt_pfe_nh_home_peer_t rt_pfe_nh_home_peer;
extern uint32_t (*if_stats_slot_to_index)(uint32_t slot);
extern uint32_t stats_peer_type;
extern uint32_t nstats_peers;
extern int platform_has_mcast_ext;
extern int ae_max_links;
extern mfilter_index_handle_t mfilter_index_add_handle, mfilter_index_remove_handle;
extern struct bit_vector *mfilter_idx_bmap;
extern struct platform_attributes_t platform_attributes;

extern void (*if_pfe_ifd_stats_reply_callback)(struct ifd *ifd, struct pfe_peer *peer, struct ipc_msg_hdr *msg,
                                               struct pfestat_req *req);
extern void (*if_pfe_ifl_stats_reply_callback)(struct ifl *ifl, struct pfe_peer *peer, const uint8_t *record,
                                               struct pfestat_req *req);
extern void (*if_pfe_agg_link_ifl_stats_reply_callback)(struct ifl *ifl, struct pfe_peer *peer,
                                                        const uint8_t *record);
extern void (*if_pfe_ifvc_stats_reply_callback)(struct ifvc *vc, struct pfe_peer *peer, struct ipc_msg_hdr *msg);
extern void (*if_pfe_ifd_stats_save_callback)(struct pfe_peer *peer, struct ifd *ifd);

// Limits of the services driver.
extern uint32_t services_max_subunits, services_max_service_sets, services_max_service_sets_per_pic,
    services_max_channels, services_max_ifls, services_output_alias_bit;
extern int (*if_pfe_services_tunnel_channel_op_callback)(int op, uint32_t *channel);
int if_pfe_services_channel_op(int op, uint32_t *channel);
int if_pfe_services_tunnel_channel_op(int op, uint32_t *channel);

// Start-up: fixes every setting above from the product type.
int ifinit_platform(void);
int platform_info_register(const struct platform_attributes_t *attrs, const struct platform_vectors_t *vectors);

// ---- per-peer statistics storage ----
uint32_t if_pfe_platform_nstats_peer_count(void);
[[nodiscard]] int if_pfe_peer_ifstats_alloc(uint32_t count, struct if_pfe_ifstats ***out);
void if_pfe_peer_ifstats_free(uint32_t count, struct if_pfe_ifstats ***slot);
[[nodiscard]] int if_pfe_peer_ifvcstats_alloc(uint32_t count, struct if_pfe_ifvcstats ***out);
void if_pfe_peer_ifvcstats_free(uint32_t count, struct if_pfe_ifvcstats ***slot);
[[nodiscard]] int if_pfe_peer_counters_alloc(struct ifd *ifd, uint16_t queues, uint32_t count);
void if_pfe_peer_counters_free(struct ifd *ifd, uint32_t count);

// ---- configuration hooks: op 1 allocates, op 3 releases ----
int if_pfe_platform_spec_ifd_config(struct ifd *ifd, int op);
int if_pfe_platform_spec_ifl_config(struct ifd *ifd, struct ifl *ifl, int op);
int if_pfe_platform_spec_aggr_ifl_config(struct ifd *ifd, struct ifl *ifl, int op);
int if_pfe_brimwold_spec_ifl_config(struct ifd *ifd, struct ifl *ifl, int op);
int if_pfe_platform_spec_ifvc_config(struct ifvc *vc, int op);

// ---- reply and save callbacks ----
void if_pfe_ifd_stats_platform_reply(struct ifd *ifd, struct pfe_peer *peer, struct ipc_msg_hdr *msg,
                                     struct pfestat_req *req);
void if_pfe_ifl_stats_platform_reply(struct ifl *ifl, struct pfe_peer *peer, const uint8_t *record,
                                     struct pfestat_req *req);
void if_pfe_agg_link_ifl_stats_platform_reply(struct ifl *ifl, struct pfe_peer *peer, const uint8_t *record);
void if_pfe_ifvc_stats_platform_reply(struct ifvc *vc, struct pfe_peer *peer, struct ipc_msg_hdr *msg);
void if_pfe_ifd_stats_platform_save(struct pfe_peer *peer, struct ifd *ifd);
void ifl_stats_platform_save(struct pfe_peer *peer, struct ifl *ifl);
void ifvc_stats_platform_save(struct pfe_peer *peer, struct ifvc *vc);
void if_pfe_aggr_ifd_stats_save_callback(struct pfe_peer *peer, struct ifd *ifd);
void if_pfe_aggr_ifl_store_residual_stats(struct pfe_peer *peer, struct ifl *ifl);

// ---- home peers and index mappers ----
uint32_t if_stats_slot_to_index_convertor(uint32_t slot);
struct pfe_peer *rt_pfe_nh_home_peer_mrvn(uint32_t type, uint32_t slot);
struct pfe_peer *rt_pfe_nh_home_peer_dervil(uint32_t type, uint32_t slot);
struct pfe_peer *rt_pfe_nh_home_peer_fendrel(uint32_t type, uint32_t slot);
uint32_t list_idx_to_unique_idx_default(uint32_t index);
uint32_t list_idx_to_unique_idx_soltane(uint32_t index);
uint32_t sys_platform_max_pfe_per_lcc_soltane(void);

// ---- MAC filter index hooks ----
int if_pfe_add_mac_mfilter_index(struct ifd *ifd, struct ifl *ifl);
int if_pfe_remove_mac_mfilter_index(struct ifd *ifd, struct ifl *ifl);

// ---- queries ----
int if_pfe_platform_supports_implicit_vlan(void);
int if_pfe_platform_supports_storm_control(void);
int if_pfe_nh_agg_nh_supported(struct ifl *ifl);
// 1 when the device is one the forwarding engines serve (the test every
// configuration hook and the address queries share); exclude_107 also
// leaves out port type 107.
int if_pfe_platform_is_pfe_ifd(const struct ifd *ifd, int exclude_107);

// What the aggregate core keeps of a bundle unit's per-peer statistics.
struct if_pfe_ifstats ***if_pfe_aggr_get_stats_addr(struct ifl *ifl);
struct if_pfe_ifstats *if_pfe_aggr_get_residual_src(struct ifl *ifl, struct pfe_peer *peer);
__END_DECLS
