#pragma once
// Ethernet OAM: the queues of link-fault-management PDUs and of
// connectivity-fault-management frames on their way to the OAM daemons,
// the daemons' sends, and the flood key a flooded frame carries to the
// forwarding engine.

#include "sys/cdefs.h"
#include "sys/types.h"

struct ifl;
struct mbuf;
struct ifqueue;
struct socket;

// Raw-interface protocols of the two daemons.
#define ETHOAM_LFM_PROTO 8
#define ETHOAM_CFM_PROTO 9

#define ETHOAM_INTRQ_MAXPKTS 500
#define ETHOAM_INTRQ_MAXLEN 65000
// What a received CFM frame carries in front of it: the link-header length
// in host order and two zero bytes.
#define ETHOAM_CFM_PREFIX_LEN 4

// Packet tags of the sends: the LFM and CFM output marks, the flood key
// for the engine.
#define ETHOAM_TAG_LFM_OUT 37
#define ETHOAM_TAG_CFM_OUT 38
#define ETHER_TAG_FLOOD_KEY 40
#define ETHER_FLOOD_KEY_LEN 12
// The flood request's kinds and the type a CFM flood request must have.
#define ETHER_FLOOD_KIND_ID 1
#define ETHER_FLOOD_TYPE_CFM 7
#define ETHER_FLOOD_NO_BD 0xffff

// Packet flags: a flooded frame, a locally made link-control frame.
#define M_FLOOD_KEY 0x80
#define M_LINKCTL 0x200

// Counters, in their reported order.
struct ethoamstat {
  uint32_t lfm_rcvd;
  uint32_t lfm_delivered;
  uint32_t lfm_drops;
  uint32_t lfm_out_req;
  uint32_t lfm_sent;
  uint32_t lfm_out_err;
  uint32_t cfm_rcvd;
  uint32_t cfm_delivered;
  uint32_t cfm_drops;
  uint32_t cfm_out_req;
  uint32_t cfm_sent;
  uint32_t cfm_out_err;
  uint32_t cfm_flood;
  uint32_t cfm_flood_err;
};
static_assert(sizeof(struct ethoamstat) == 14 * 4);

__BEGIN_DECLS
extern struct ifqueue ethoam_lfm_intrq, ethoam_cfm_intrq;
extern struct ethoamstat ethoamstat;
extern int ethoam_max_intr_pkts;

void ethoam_init(void *unused);
// Network software interrupts 24 and 25: drain their queues.
void ethoam_lfm_softintr(struct mbuf *unused);
void ethoam_cfm_softintr(struct mbuf *unused);

// Puts the input prefix in front of a received CFM frame whose link header
// is hlen bytes: 0 (queue it), or ENOBUFS with the packet gone.
[[nodiscard]] int ethoam_cfm_recv_input(struct mbuf **mp, int hlen);
// Hand a queued PDU to its daemon (or drop it when its unit went).
void ethoam_lfm_recv_pdu(struct mbuf *m);
void ethoam_cfm_recv_pdu(struct mbuf *m);

// The daemons' sends; the packet is always consumed.
int ethoam_lfm_proto_output(struct mbuf *m, struct socket *so);
int ethoam_cfm_proto_output(struct mbuf *m, struct socket *so);

bool etheroam_cfm_needs_flooding(const struct mbuf *m);
// Turns the daemon's flood request (tag 41) into the flood key (tag 40):
// 0 or an errno; the packet stays with the caller.
[[nodiscard]] int etheroam_cfm_prepare_flood_request(struct mbuf *m, struct ifl *ifl);
// The 12-byte key of a flood in bridge domain bd with identifier id (19
// bits): 0, or ENOENT when the unit has no routing instance to name.
[[nodiscard]] int ethoam_cfm_build_flood_key(struct ifl *ifl, uint16_t bd, uint32_t id, uint8_t *key);

// Shared with layer-2 DHCP: whether the chassis floods by identifier, the
// bridge domain a packet names, and the flood key attached as tag 40.
bool ether_flood_product_ok(void);
uint16_t ether_flood_bd_index(struct mbuf *m);
[[nodiscard]] int ether_flood_attach_key(struct mbuf *m, const uint8_t *key);
// Fills a flood key: the local unit's index, the identifier (up to 19
// bits) and the bridge domain.
void ether_flood_key(uint8_t *key, uint32_t local_ifl, uint32_t id, uint16_t bd);
__END_DECLS
