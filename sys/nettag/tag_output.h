#pragma once
// MPLS output: the senders of labelled next hops, the label step they
// share with the label chains, fragmentation through tagfragQ and the
// link headers of each link kind.

#include "sys/cdefs.h"
#include "sys/types.h"

// Output flags, passed down the whole output path.
#define TAGO_FORWARD 0x01   // forwarded from the label queues
#define TAGO_LOCAL 0x02     // originated here: TTLs are neither tested nor decremented
#define TAGO_FRAGMENT 0x08  // a fragment made earlier: no MTU step
#define TAGO_RAW 0x10       // a raw label list replaces the next hop's record
#define TAGO_INNER 0x20     // the payload carries labels already: no S on the first pushed label
#define TAGO_ENCODED 0x40   // the labels are on the packet: only the link header is added

struct rnh;
struct iff;
struct ifl;
struct mbuf;

__BEGIN_DECLS
// Every sender consumes the packet; on error it has been freed.
int tag_output_common(struct rnh *rnh, const uint8_t *list, struct mbuf *m, int flags);
int tag_send(struct rnh *rnh, struct mbuf *m, int flags, const uint8_t *list);
// The label step: the packet with its labels (NULL: consumed, counted);
// *op the operation applied, *delta the change of the header length.
struct mbuf *tag_generic_output(struct rnh *rnh, const uint8_t *list, struct mbuf *m, int flags, int *op);
struct mbuf *tag_generic_encode_packet(struct rnh *rnh, struct iff *iff, const uint8_t *list, struct mbuf *m,
                                       int flags, int *op, const uint8_t *l3hdr, uint32_t mtu, int check_mtu,
                                       int *delta);
struct mbuf *tag_attach_labels(struct rnh *rnh, uint32_t mtu, struct mbuf *m, int flags, int *op, int check_mtu,
                               const uint8_t *l3hdr, int *delta);
struct mbuf *tag_attach_raw_labels(struct rnh *rnh, const uint8_t *list, struct mbuf *m, int flags, int *op);
// The MTU a labelled next hop sends within, for `labels` labels.
uint32_t tag_nh_mtu(struct rnh *rnh, int labels);
// Fragments an IP packet for `mtu` and queues the pieces on tagfragQ with
// the next hop's index; a DF packet gets ICMP fragmentation needed.
void tag_fragment(struct mbuf *m, struct rnh *rnh, uint32_t mtu, const uint8_t *l3hdr);
int tag_send_add_media_encaps(struct rnh *rnh, struct mbuf *m, int flags, int op);
// The PPP header of a unit for IP (ip non-zero) or MPLS: up to 4 bytes.
int tag_sppp_get_ppp_header(const struct ifl *ifl, uint8_t *hdr, int *len, int ip);
// The layer-3 offset tag of a label chain (packet tag 50): its value,
// attached with `value` when the packet has none; NULL without memory.
#define TAG_MTAG_L3_OFFSET 50
uint32_t *tag_l3_offset_mtag(struct mbuf *m, int create, uint32_t value);
// The loopback unit's IPv4 output filter for a locally sent unlabelled
// packet: 0 to go on, else the packet is gone (taken or refused).
int tag_loopback_filter(struct mbuf *m);
// Label chains over composite next hops: the chain's send, one member's
// labels and the largest packet the chain carries unlabelled.
int tag_send_nh_chain(struct rnh *comp, struct mbuf *m, int flags);
struct mbuf *tag_nh_chain_output(struct rnh *member, struct mbuf *m, int flags, int *op, const uint8_t *l3hdr);
int tag_nh_chain_get_mtu(struct rnh *comp, uint32_t *mtu);
// Neighbours of IRB units: whether the base leaves by an IRB device, and
// the layer-2 unit a neighbour next hop (of ARP or neighbour discovery,
// told apart by the base's family) records, or 0; and its setting.
bool tag_nh_on_irb(struct rnh *base);
uint32_t tag_nh_l2ifl(struct rnh *nh, struct rnh *base);
void tag_nh_set_l2ifl(struct rnh *nh, struct rnh *base, uint32_t l2ifl);
// The ATM and frame-relay senders.
int tag_atm_output(struct rnh *rnh, struct mbuf *m, int flags);
int tag_atm_raw_output(struct rnh *rnh, const uint8_t *list, struct mbuf *m, int flags);
int tag_frame_output(struct rnh *rnh, struct mbuf *m, int flags);
int tag_frame_raw_output(struct rnh *rnh, const uint8_t *list, struct mbuf *m, int flags);
__END_DECLS
