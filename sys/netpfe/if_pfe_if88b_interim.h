#pragma once
// What the forwarding-side frame calls of the interface-management
// senders and of the routines of later layers.
// interim: goes when the device, unit and family senders land in
// netpfe/if_pfe_ifmsg.h (same names and parameters) and the aggregate,
// container, services-channel, tunnel, multilink and PPPoE routines are
// written; the stand-ins are in if_pfe_if88b_interim.cc and in the
// directories of their layers.

#include "net/if_var.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct pfe_peer;
struct rts_ifs_subs;
struct rts_ifstate;
struct ifs_ident;
struct ifmedia_t;
struct sockaddr;

#define IFM_MSG_TYPE 3

__BEGIN_DECLS
// ---- interface-management senders ----
int if_msg_ifd_add(struct ifd *ifd, uint32_t flags, struct pfe_peer *peer);
int if_msg_ifd_remove_peer_slot(struct pfe_peer *peer, uint32_t ifd_index, uint32_t slot);
int if_msg_ifd_mup_resync(struct ifd *ifd, struct pfe_peer *peer);
int if_msg_ifd_mdown_resync(struct ifd *ifd, struct pfe_peer *peer);
int if_msg_ifd_config(struct ifd *ifd, uint32_t flags, const struct ifmedia_t *media, const struct sockaddr *addr,
                      struct pfe_peer *peer);
int if_msg_ifd_fconfig(struct ifd *ifd, uint32_t flags, struct pfe_peer *peer);
int if_msg_ifd_mconfig(struct ifd *ifd, struct pfe_peer *peer);
int if_msg_ifd_bconfig(struct ifd *ifd, uint32_t rcv_flags, uint32_t rcv_rate, uint32_t rcv_thresh,
                       uint32_t tx_flags, uint32_t tx_rate, uint32_t tx_thresh, struct pfe_peer *peer);
int if_msg_ifd_aconfig(struct ifd *ifd, const struct sockaddr *addr, struct pfe_peer *peer);
int if_msg_redirect_control(struct pfe_peer *peer);
int if_msg_ifd_filter_update(struct ifd *ifd, struct pfe_peer *peer);

void if_msg_ifl_add(struct ifl *ifl, struct pfe_peer *peer);
int if_msg_ifl_remove(uint32_t ifl_index, uint32_t slot, uint32_t pic, struct pfe_peer *peer);
int if_msg_ifl_addr_add(struct ifl *ifl, uint8_t value, const uint8_t *local, uint16_t local_plen,
                        const uint8_t *dest, uint16_t dest_plen, uint16_t flags, struct pfe_peer *peer);
int if_msg_ifl_addr_delete(uint32_t ifl_index, uint32_t slot, uint32_t pic, uint8_t value, const uint8_t *local,
                           uint16_t local_plen, const uint8_t *dest, uint16_t dest_plen, uint16_t flags,
                           struct pfe_peer *peer);
int if_msg_ifl_maddr_add(struct ifl *ifl, uint8_t family, uint8_t len, uint16_t value, const uint8_t *addr,
                         struct pfe_peer *peer);
int if_msg_ifl_config_flags(struct ifl *ifl, uint32_t flags, struct pfe_peer *peer);
int if_msg_ifl_config_encap(struct ifl *ifl, uint32_t mtu, uint16_t flags, uint8_t type, uint8_t encaps,
                            struct pfe_peer *peer);
int if_msg_ifl_family_add(struct iff *iff, struct pfe_peer *peer);
int if_msg_ifl_family_change(struct iff *iff, struct pfe_peer *peer);
int if_msg_ifl_family_delete(uint32_t ifl_index, uint32_t slot, uint32_t pic, struct pfe_peer *peer,
                             uint8_t family, uint16_t value);
int if_msg_ifl_alias_update(uint32_t old_index, uint32_t new_index, uint32_t slot, uint32_t pic, int subtype,
                            struct pfe_peer *peer);
int if_msg_ifl_demux_enable(struct ifl *ifl, struct pfe_peer *peer, int change_type, uint32_t change_bits);
int if_msg_ifl_st_ctl(struct ifl *ifl, struct pfe_peer *peer);
int if_msg_ifl_multipoint_add(uint32_t slot, uint32_t ifl_index, uint32_t value, struct pfe_peer *peer);
int if_ggsn_dot_local_ifl(struct ifl *ifl, struct pfe_peer *peer);
int if_msg_ifl_snmp_update(struct ifl *ifl, struct pfe_peer *peer);
int if_msg_ifl_filter_update(struct ifl *ifl, struct pfe_peer *peer);
int if_msg_ifl_filter_delete(const void *rec, struct pfe_peer *peer);
int if_msg_ifl_multipoint_update(void *peer, struct rts_ifs_subs *node, int op);
int if_msg_ifl_channel_update(void *peer, struct rts_ifs_subs *node, int op);
int if_msg_ifl_tunnel_token_update(void *peer, struct rts_ifs_subs *node, int op);
int if_msg_dlci_ioctl_update(void *peer, struct rts_ifs_subs *node, int op);

// ---- the sub-structure deliveries of a peer ----
uint32_t peer_ifs_flags_get(struct pfe_peer *peer, struct rts_ifstate *ifs);

// ---- the system-configuration senders of the route layer ----
int rt_msg_discard_sample(struct pfe_peer *peer);
int rt_msg_set_transit_knob(struct pfe_peer *peer);

// ---- routines of later layers the slots call ----
int rt_pfe_agg_join(struct ifl *ifl, struct pfe_peer *peer);
int rt_pfe_agg_add(struct iff *iff, struct pfe_peer *peer);
int rt_pfe_agg_remove(struct ifs_ident *rec, struct pfe_peer *peer);
int rt_pfe_pifl_update_del(struct ifs_ident *rec, struct pfe_peer *peer);
int if_pfe_cont_ifl_activate_op(struct ifl *ifl, struct pfe_peer *peer);
int if_pfe_cont_ifd_activate_op(struct ifd *ifd, struct pfe_peer *peer);
int if_pfe_cont_ciff_change(struct iff *iff, struct pfe_peer *peer);
int if_pfe_services_ialias_channel_pfe_update_pfe(uint32_t ifl_index, uint8_t ifl_type, struct pfe_peer *peer,
                                                  int op);
int if_pfe_services_ialias_channel_pfe_update_substruct(void *peer, struct rts_ifs_subs *node, int op);
int if_pfe_services_oalias_channel_pfe_update_pfe(struct ifl *ifl, struct pfe_peer *peer);
int if_pfe_services_oalias_channel_pfe_update_substruct(void *peer, struct rts_ifs_subs *node, int op);
int if_pfe_services_ifl_is_interesting(uint8_t ifl_type);
int if_pfe_services_channel_op(int op, uint32_t *channel);
int if_pfe_tun_encap_update(struct pfe_peer *peer, int op, struct ifs_ident *hdr, struct ifl *ifl);
int if_pfe_tun_ifl_get_addr(struct ifl *ifl, uint8_t *len, uint8_t *buf);
int if_is_tunnel_ifl(const struct ifl *ifl);
int if_tunnel_set_gsp_cookie(struct ifl *ifl, uint8_t *buf);
int pppoe_setrewrite(struct ifl *ifl, uint8_t *buf, uint8_t *len);
struct ifl *pppoe_uintf_find(struct ifl *ifl);
// The logical-tunnel peer of a unit of encapsulation 48, NULL when none.
struct ifl *lt_peer_ifl(struct ifl *ifl);
// Whether the device has LLC2 users.
int check_llc2_ifd(struct ifd *ifd);
// Link information the link layers add.
struct ifd_devinfo_buf;
int ml_iflinfo(int op, struct ifl *ifl, struct ifd_devinfo_buf *info, unsigned len, int flag);
const uint8_t *ppp_ifl_stats_record(struct ifl *ifl);
int is_llc2_ifl(struct ifl *ifl);
int if_llc2_options_info(struct ifl *ifl, struct ifd_devinfo_buf *info);
int uppp_ifl_info(int op, struct ifl *ifl, struct ifd_devinfo_buf *info);
int uppp_ifl_ppp_options_info(struct ifl *ifl, struct ifd_devinfo_buf *info);
int ipsec_iflinfo(int op, struct ifl *ifl, struct ifd_devinfo_buf *info);
int if_pfe_scheduled_dlci_info(struct ifl *ifl, struct ifd_devinfo_buf *info);
// Which sub-structures a deleted unit had (IFL_PART_* bits).
uint32_t rts_ifl_snap_parts(const void *snap);
__END_DECLS

// Sub-structures a unit may have had.
#define IFL_PART_TUNNEL 0x001
#define IFL_PART_MULTIPOINT 0x002
#define IFL_PART_CHANNEL 0x004
#define IFL_PART_FILTER 0x008
#define IFL_PART_EMAC_FILTER 0x010
#define IFL_PART_TUNNEL_TOKEN 0x020
#define IFL_PART_AGGREGATE 0x040
#define IFL_PART_MULTILINK 0x080
#define IFL_PART_LINK_SERVICES 0x100
