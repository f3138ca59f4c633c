#pragma once
// The forwarding side of tunnel devices (GRE, IP-IP, PIM and multicast
// tunnels) on tunnel PICs: the check of a device's descriptor before the
// tunnel layer creates it, its forwarding context, unit configuration with
// queue counters, the tunnel-information request and its reply, device
// statistics, the per-peer channel of a tunnel unit, the unit address the
// frame sends and the rewrite header of output packets.

#include "net/if_var.h"
#include "netpfe/pfe_peer.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct iflconfig_req;
struct ifs_ident;
struct mbuf;
struct pfestat_req;

#define IF_PFE_TUN_PORTTYPE 13
#define IFM_TUN_GET_INFO 64
#define IF_PFE_TUN_INFO_REQ_LEN 12
#define IF_PFE_TUN_INFO_REPLY_LEN 12
#define IF_PFE_TUN_STAT_TLV_STATUS 38
#define IF_PFE_TUN_ADDR_MAX 40
#define IF_PFE_TUN_TLV_STAT_SIZE 10428
// Media types: devices whose packets get the rewrite header, IPsec tunnels.
#define IF_PFE_TUN_MEDIA_REWRITE 24
#define IF_PFE_TUN_MEDIA_IPSEC 18

// The descriptor's port and channel: the word after its PIC number and
// the byte after its FPC slot.
#define IF_PFE_TUN_MEDIA_PORT(m) ((m)->ifm_media_pic)
#define IF_PFE_TUN_MEDIA_CHANNEL(m) ((m)->ifm_media_slot)

// Event counters of the driver, in this order.
enum if_pfe_tun_event {
  TUN_EV_VALIDATE_ADD,
  TUN_EV_VALIDATE_DELETE,
  TUN_EV_VALIDATE_CHANGE,
  TUN_EV_VALIDATE_OTHER,
  TUN_EV_CTX_CREATED,
  TUN_EV_CTX_REMOVED,
  TUN_EV_DOWN_CHANGE,
  TUN_EV_DONE_OTHER,
  TUN_EV_NO_MEDIA,
  TUN_EV_BAD_PORTTYPE,
  TUN_EV_BAD_FPC,
  TUN_EV_BAD_PIC,
  TUN_EV_NOT_TUNNEL_PIC,
  TUN_EV_CHANNEL,
  TUN_EV_SPARE_NOMEM,
  TUN_EV_NO_SPARE,
  TUN_EV_CTX_NOMEM,
  TUN_EV_UNUSED17,
  TUN_EV_UNUSED18,
  TUN_EV_UNUSED19,
  TUN_EV_REMOVE_NO_CTX,
  TUN_EV_UNUSED21,
  TUN_EV_CHANGE_NO_CTX,
  TUN_EV_UNUSED23,
  TUN_EV_LAST_VALIDATE_OP,
  TUN_EV_LAST_DONE_OP,
  TUN_EV_COUNT
};

// The per-peer channel state of a tunnel unit, kept on its replication
// record: the encapsulating unit each peer was told of, by listener slot,
// and the slots that were told.
struct if_pfe_tun_ident {
  uint32_t channel;                  // the tunnel's channel word
  uint32_t encap[PFE_MAX_PEERS];     // by listener slot
  uint64_t peer_mask;                // bit per listener slot
  uint8_t channel_wanted;
  uint8_t fpc_slot;
  struct {
    uint8_t tunnel_present;
    uint32_t ifl_index;
  } del;  // what a delete needs once the unit is gone
};

// A request to the miscellaneous handler: request 1 asks how many bytes
// the device's output packets lead with (4 on rewrite devices).
struct if_pfe_tun_misc_req {
  uint32_t request;
  uint32_t out;
};

__BEGIN_DECLS
extern uint32_t if_pfe_tun_errors[TUN_EV_COUNT];
extern const struct if_pfe_driver if_pfe_tun_driver;

int if_pfe_tun_ifd_start(int op, const ifmedia_t *media);
void if_pfe_tun_ifd_done(int op, ifd_t *ifd, uint32_t change);
int if_pfe_tun_ifdstat_ipc(ifd_t *ifd, void *msg, int index);
int if_msg_tun_get_info(ifd_t *ifd, struct pfestat_req *req);
int if_pfe_tun_stat(ifd_t *ifd, int level, ifl_t *ifl, int type, void *out);
int if_pfe_tun_ifdstat(ifd_t *ifd, int level, int type, void *out);
int if_pfe_tun_iflconfig(ifl_t *ifl, int op, struct iflconfig_req *req);
int if_pfe_tun_encap_update(struct pfe_peer *peer, int op, struct ifs_ident *hdr, struct ifl *ifl);
int if_pfe_tunnel_resync_encaps_channel(ifl_t *ifl, struct pfe_peer *peer);
int if_pfe_tun_ifl_get_addr(struct ifl *ifl, uint8_t *len, uint8_t *buf);
[[nodiscard]] int if_pfe_tun_append_rewrite_info(struct mbuf **mp, ifd_t *ifd);
int if_pfe_tun_misc_handler(ifd_t *ifd, void *arg);
// The tunnel status word of a device, NULL without forwarding context.
uint32_t *if_pfe_tun_status(const ifd_t *ifd);
// The two queue-counter arrays of a unit, NULL before its configuration.
struct if_pfe_q_counter_block **if_pfe_tun_ifl_qcounters(const ifl_t *ifl);
__END_DECLS
