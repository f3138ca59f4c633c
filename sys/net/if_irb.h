#pragma once
// The IRB layer as the families use it: next hops registered under the
// layer-2 unit a neighbour was last heard on and under its hardware
// address, the layer-2 unit of a received frame, and the walk the layer
// runs when a layer-2 unit goes down or up.

#include "net/nh_index.h"
#include "sys/cdefs.h"
#include "sys/types.h"

#include <cstdint>

struct mbuf;
struct ifl;
struct rnh;
struct sockaddr;
struct ifbd;
struct ifd;
struct rtentry;
struct vpls_iff_aux;

// The tag of a frame that crossed a layer-2 unit of a bridge domain: the
// layer-2 unit's index, then (8-byte tags) the IRB unit's.
#define PACKET_TAG_IRB_DATA 32

__BEGIN_DECLS
extern int irb_kernel_debug;
// What the platform does for IRB frames: appends the rewrite information
// the forwarding engine needs to a frame sent on an IRB device (0, or an
// errno with the frame released).
struct irb_hw_vectors {
  int (*append_rewrite_info)(struct ifd *p, struct mbuf *m);
};
// The platform's vectors (copied); the next-hop and MAC tables are made
// here, once.
void irb_hw_vectors_register(const struct irb_hw_vectors *vectors);
// The platform's rewrite of a frame sent on an IRB device: its answer, or
// ENOENT with the frame released when no platform registered one.
[[nodiscard]] int irb_append_rewrite_info(struct ifd *p, struct mbuf *m);
// A next hop of the IRB unit heard on a layer-2 unit of its domain: 0, or
// ENOMEM / ENOENT (the unit has no VPLS family) leaving it untracked.
int irb_add_nhid_to_l2ifl(nh_idx_t index, uint32_t l2ifl, struct ifl *irbifl);
void irb_remove_nhid_from_l2ifl(nh_idx_t index, uint32_t l2ifl, struct ifl *irbifl);
void irb_remove_nhid_from_l2ifl_list(nh_idx_t index, uint32_t l2ifl, struct ifl *irbifl, int ignore_bd);
// A next hop resolved to a MAC address of the IRB unit's domain (remove:
// NULL takes the recorded address).
int irb_add_nhid_to_mac(nh_idx_t index, const uint8_t *mac, struct ifl *irbifl);
void irb_remove_nhid_from_mac(nh_idx_t index, const uint8_t *mac, struct ifl *irbifl);
void irb_l2_interface_change(struct rnh *nh);
uint32_t irb_get_l2idx_from_mbuf(struct mbuf *m);
// The units the tag names, or NULL.
struct ifl *irb_get_l2ifl_from_mbuf(const struct mbuf *m);
struct ifl *irb_get_l3ifl_from_mbuf(const struct mbuf *m);
// Gives the frame a tag naming the layer-2 unit (logged when none can be had).
void irb_set_l2ifl_in_mbuf(struct mbuf *m, uint32_t l2index);
// Names both units in the tag: 1, or 0 when no tag could be had.
int irb_store_underlying_ifl(struct ifl *l2ifl, struct mbuf *m, struct ifl *l3ifl);
// The unit a link-level address names as "device.unit", or NULL; its
// index (0: none); its name copied into buf (60 bytes), or NULL.
struct ifl *irb_get_l2ifl_from_sockaddr(const struct sockaddr *sdl);
uint32_t irb_get_l2idx_from_sockaddr(const struct sockaddr *sdl);
char *irb_get_l2name_from_sockaddr(const struct sockaddr *sdl, char *buf);
// The IRB unit's own 802 filter list.
void *irb_ifl_802_filters(struct ifl *ifl);  // also declared for the predicates
// A layer-2 unit of the IRB unit's bridge domain: 0, or an errno.
int irb_get_any_underlying_l2_ifl(struct ifl *ifl, uint32_t *index);
// The link header length of the IRB unit's frames (14, 18, 22; 0 for a
// tag count it cannot build).
int irb_get_ether_hdr_len(const struct ifl *ifl);
// The unit a packet sent on the unit leaves by, through at most two
// virtual Ethernet units (counted in *depth when given), or NULL.
struct ifl *irb_get_forwarding_ifl(struct ifl *ifl, int *depth);
// A layer-2 unit's binding went down or up: every next hop queued on it is
// handed to its family; with `flag`, those the family is done with leave.
void irb_process_l2ifl_state(struct ifbd *ifbd, int up, int flag);
// A binding that goes: the next hops queued on it leave its queue, and go
// when no address holds them either.
void irb_release_ifbd_nhids(struct ifbd *ifbd);
// The IRB unit of a binding's domain: 0, or ENOENT; the unit or NULL.
int irb_get_irb_ifl_from_ifbd(const struct ifbd *ifbd, struct ifl **ifl);
struct ifl *irb_getl3ifl_from_ifbd(const struct ifbd *ifbd);
// Whether any bridge domain the unit is bound to has an IRB unit.
bool irb_l2ifl_has_irb_ifl(const struct ifl *ifl);
// A VPLS MAC route was added (1), changed (2) or deleted (3): next hops
// behind the address on another layer-2 unit, or all on a delete, are
// handed to their families as down.
void irb_route_watcher(int op, const struct rtentry *rt);
// A VPLS unit's route changed (2) or went (3): every binding of the unit
// is handed to the families as down, its next hops kept.
void irb_mpls_route_watcher(int op, struct vpls_iff_aux *instance);
// The multicast next-hop head of an IRB unit's bridge domain (NULL and a
// log line without a domain), and a membership change of the unit
// reported to the domain's multicast next hops.
struct mnh_member;
struct mnh_member **irb_get_mnh_head(struct ifl *ifl);
void irb_report_membership_change(struct ifl *ifl, int what);
// Whether a next hop is registered under a layer-2 unit or a hardware
// address.
bool irb_nhid_on_l2ifl(nh_idx_t index, uint32_t l2ifl);
bool irb_nhid_on_mac(nh_idx_t index, const uint8_t *mac);
__END_DECLS
