#pragma once
// What the routing socket's interface messages ask of the forwarding-engine
// interface core and drivers: a device's engine address, the services
// channel of a unit and the media layer's share of a device message.

#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct ifd;
struct ifl;
struct ifdev_msg;
struct mbuf;

#define IF_PFE_ADDR_KIND_TNP 38  // kind byte of an internal-network address

// The shared-uplink table is one of the media-layer tables
// (netpfe/if_pfe_media.h).
#include "netpfe/if_pfe_media.h"

__BEGIN_DECLS
// Length of the device's engine address, 0 when it has none.
uint32_t if_pfe_get_ifd_pfe_addrlen(const struct ifd *ifd);
// Fills buf (of the length above) with the address and *kind with its kind.
void if_pfe_get_ifd_pfe_addr(const struct ifd *ifd, const struct ifl *ifl, uint8_t *buf, uint8_t *kind);
// 1 with the unit's services channel when the services driver knows the
// unit, else 0.
int if_pfe_services_ifl_channel_get(uint32_t ifl_index, uint32_t *channel, uint32_t *word);
__END_DECLS

// ---- interface-management messages towards the engines ----
// Every sender builds one sub-message of major type 3 (the filter bindings:
// major 11) for one peer, or for every interested peer when none is given,
// and answers 0 (sent, or nothing to send), 12 (no message memory) or the
// send's result. Fields are big-endian on the wire; bytes a layout leaves
// unnamed are zero.

struct ifa;
struct iff;
struct pfe_peer;
struct rts_ifs_subs;
struct rts_ifstate;
struct sockaddr;
struct ifmedia_t;

#define IFM_MSG_TYPE 3
#define IFM_FW_MSG_TYPE 11

// Subtypes of the interface-management messages sent here.
enum ifm_subtype : uint16_t {
  IFM_IFD_ADD = 3,
  IFM_IFD_REMOVE = 4,
  IFM_IFD_MUP_RESYNC = 8,
  IFM_IFD_MDOWN_RESYNC = 9,
  IFM_IFD_CONFIG = 11,
  IFM_IFD_FCONFIG = 12,
  IFM_IFD_MCONFIG = 13,
  IFM_IFD_BCONFIG = 14,
  IFM_IFD_ACONFIG = 15,
  IFM_IFL_ADD = 23,
  IFM_IFL_REMOVE = 24,
  IFM_IFL_ADDR_ADD = 29,
  IFM_IFL_ADDR_DELETE = 30,
  IFM_IFL_MADDR_ADD = 31,
  IFM_IFL_CONFIG_FLAGS = 33,
  IFM_IFL_CONFIG_ENCAP = 34,
  IFM_IFL_FAMILY_ADD = 35,
  IFM_IFL_FAMILY_DELETE = 36,
  IFM_IFL_FAMILY_CHANGE = 37,
  IFM_REDIRECT_CONTROL = 58,
  IFM_IFL_MULTIPOINT_ADD = 80,
  IFM_IFL_MULTIPOINT_DELETE = 81,
  IFM_IFL_CHANNEL_ADD = 97,
  IFM_IFL_CHANNEL_DELETE = 98,
  IFM_ES_IFL_CHANNEL_ADD = 107,
  IFM_ES_IFL_CHANNEL_DELETE = 108,
  IFM_IFL_ST_CTL = 115,
  IFM_IFL_ALIAS_ADD = 129,
  IFM_IFL_ALIAS_DELETE = 130,
  IFM_IFL_DOT_LOCAL = 166,
  IFM_IFL_DEMUX_ADD = 175,
  IFM_IFL_DEMUX_DELETE = 176,
  IFM_IFL_TUNNEL_TOKEN_ADD = 188,
  IFM_IFL_TUNNEL_TOKEN_DELETE = 189,
  IFM_IFL_SNMP = 201,
};
#define IFM_FW_FILTER_BIND 18  // subtype of the filter-binding messages (major 11)

// A unit's tunnel tokens as the shared-uplink layer keeps them.
struct if_tunnel_token_rec {
  struct rts_ifs_subs tt_subs;  // its sub-structure node (kind 26)
  uint32_t tt_ifl_index;
  uint32_t tt_peer_ifl_index;
  uint8_t tt_nic_slot;  // the PIC-class slot the tokens go to
  uint16_t tt_rx_hi;
  uint32_t tt_rx_lo;
  uint16_t tt_tx_hi;
  uint32_t tt_tx_lo;
};

// Sub-structures queued on a unit's or a device's replication record.
struct if_multipoint_subs {  // kind 5
  struct rts_ifs_subs mp_subs;
  uint32_t mp_slot;
  uint32_t mp_ifl_index;
  uint32_t mp_value;  // what the device's multipoint method gave
  int mp_action;      // 1 add, 3 delete
  void *mp_circuit;   // the circuit whose request this is
  struct rts_ifs_subs **mp_pending;  // the circuit's pointer to this record
};
struct if_channel_subs {  // kind 11
  struct rts_ifs_subs ch_subs;
  uint32_t ch_ifl_index;
  uint32_t ch_channel;
  uint32_t ch_channel_index;  // unit the channel leads to, 0 none
  uint32_t ch_slot;
  uint32_t ch_ifd_index;
};
struct if_pass_thru_subs {  // kinds 8 and 24
  struct rts_ifs_subs pt_subs;
  uint8_t pt_kind;
  uint8_t pt_flag;
  struct ifd *pt_ifd;
  void *pt_data;
  uint16_t pt_number;
  uint8_t pt_value;
};
#define IF_SUBS_MULTIPOINT 5
#define IF_SUBS_PASS_THRU 8
#define IF_SUBS_CHANNEL 11
#define IF_SUBS_MEDIA_PASS_THRU 24
#define IF_SUBS_TUNNEL_TOKEN 26

// A unit's filter bindings, kept beyond the unit for their delete.
struct if_filter_bind_rec {
  uint32_t fb_ifl_index;
  uint16_t fb_ifd_index;
  uint8_t fb_slot;  // FPC slot and PIC of the unit's device
  uint8_t fb_pic;
};

__BEGIN_DECLS

// Devices.
int if_msg_ifd_add(struct ifd *ifd, uint32_t flags, struct pfe_peer *peer);
int if_msg_ifd_remove(uint32_t ifd_index);
int if_msg_ifd_remove_peer_slot(struct pfe_peer *peer, uint32_t ifd_index, uint32_t slot);
int if_msg_ifd_mup_resync(struct ifd *ifd, struct pfe_peer *peer);
int if_msg_ifd_mdown_resync(struct ifd *ifd, struct pfe_peer *peer);
// addr: {length, family, address bytes} (a link-level form on Ethernet-like
// links), or NULL.
int if_msg_ifd_config(struct ifd *ifd, uint32_t flags, const struct ifmedia_t *media, const struct sockaddr *addr,
                      struct pfe_peer *peer);
int if_msg_ifd_fconfig(struct ifd *ifd, uint32_t flags, struct pfe_peer *peer);
int if_msg_ifd_mconfig(struct ifd *ifd, struct pfe_peer *peer);
int if_msg_ifd_bconfig(struct ifd *ifd, uint32_t rcv_flags, uint32_t rcv_rate, uint32_t rcv_thresh,
                       uint32_t tx_flags, uint32_t tx_rate, uint32_t tx_thresh, struct pfe_peer *peer);
int if_msg_ifd_aconfig(struct ifd *ifd, const struct sockaddr *addr, struct pfe_peer *peer);
int if_msg_redirect_control(struct pfe_peer *peer);
int if_msg_ifd_filter_update(struct ifd *ifd, struct pfe_peer *peer);

// Whether a message about PIC (fpc, pic) may go to the peer.
int if_pfe_check_ok_to_send_msg(uint32_t fpc_slot, uint32_t pic_slot, struct pfe_peer *peer);

// Pass-through sub-structures queued on a device's replication record.
int if_msg_set_pass_thru(struct ifd *ifd, void *data, uint8_t value, uint16_t number);
int if_msg_media_set_pass_thru(struct ifd *ifd, void *data, uint8_t value, uint16_t number);
int if_msg_pass_thru_subs_request(uint8_t kind, struct ifd *ifd, void *data, uint8_t value, uint16_t number);

// Units, families and addresses.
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
// The wire code of a kernel address family.
uint16_t if_msg_family_code(uint8_t af);
int if_msg_ifl_alias_update(uint32_t old_index, uint32_t new_index, uint32_t slot, uint32_t pic, int subtype,
                            struct pfe_peer *peer);
int if_msg_ifl_demux_enable(struct ifl *ifl, struct pfe_peer *peer, int change_type, uint32_t change_bits);
int if_msg_ifl_demux_enable_peer_send(struct ifl *ifl, struct pfe_peer *peer, uint8_t bits);
int if_msg_ifl_demux_enable6_peer_send(struct ifl *ifl, struct pfe_peer *peer, uint8_t bits);
int if_msg_ifl_st_ctl(struct ifl *ifl, struct pfe_peer *peer);
int if_msg_ifl_multipoint_add(uint32_t slot, uint32_t ifl_index, uint32_t value, struct pfe_peer *peer);
int if_msg_ifl_multipoint_delete(uint32_t slot, uint32_t ifl_index, uint32_t value, struct pfe_peer *peer);
int if_msg_ifl_channel_add(struct ifl *ifl, uint32_t channel, const uint32_t *channel_index, struct pfe_peer *peer);
int if_msg_ifl_channel_delete(uint32_t ifl_index, uint32_t channel, uint32_t channel_index, struct pfe_peer *peer,
                              uint32_t slot, uint32_t ifd_index);
int if_msg_es_ifl_channel_add(struct ifl *ifl, uint16_t channel, struct ifl *encap_ifl, struct pfe_peer *peer);
int if_msg_es_ifl_channel_delete(uint32_t ifl_index, uint16_t channel, struct pfe_peer *peer, uint32_t slot);
int if_ggsn_dot_local_ifl(struct ifl *ifl, struct pfe_peer *peer);
int if_msg_ifl_tunnel_token_add(const struct if_tunnel_token_rec *rec, struct pfe_peer *peer);
int if_msg_ifl_tunnel_token_delete(const struct if_tunnel_token_rec *rec, struct pfe_peer *peer);
int if_msg_ifl_snmp_update(struct ifl *ifl, struct pfe_peer *peer);
int if_msg_ifl_filter_update(struct ifl *ifl, struct pfe_peer *peer);
int if_msg_ifl_filter_delete(const struct if_filter_bind_rec *rec, struct pfe_peer *peer);

// A driver's request that the circuit of a multipoint unit with this
// channel cookie be announced to (action 1) or withdrawn from (action 3)
// the engines: queued on the unit's replication record for every peer.
int if_msg_ifl_multipoint_request(struct ifl *ifl, uint32_t cookie, int action);
// Queues a circuit's multipoint record for the unit's peers, making it on
// the circuit's first request (*pending NULL) with the allocation flags
// given; done runs once every peer has read it.
int if_pfe_mpt_queue(struct ifl *ifl, struct rts_ifs_subs **pending, void *circuit,
                     void (*done)(struct rts_ifs_subs *node, int op, int final), int mflags, uint32_t slot,
                     uint32_t value, int action);
// Completions of a circuit's multipoint record: the circuit's next request
// makes a new one.
void vpci_mpt_update_all_done(struct rts_ifs_subs *node, int op, int final);
void dlci_mpt_update_all_done(struct rts_ifs_subs *node, int op, int final);

// Sub-structure handlers, called with the peer as context.
int if_msg_ifl_multipoint_update(void *peer, struct rts_ifs_subs *node, int op);
int if_msg_ifl_channel_update(void *peer, struct rts_ifs_subs *node, int op);
int if_msg_ifl_tunnel_token_update(void *peer, struct rts_ifs_subs *node, int op);
__END_DECLS
