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

__BEGIN_DECLS
int irb_add_nhid_to_l2ifl(nh_idx_t index, uint32_t l2ifl, struct ifl *ifl);
void irb_remove_nhid_from_l2ifl(nh_idx_t index, uint32_t l2ifl, struct ifl *ifl);
int irb_add_nhid_to_mac(struct ifl *ifl, nh_idx_t index, const uint8_t *mac);
void irb_remove_nhid_from_mac(struct ifl *ifl, nh_idx_t index, const uint8_t *mac);
void irb_l2_interface_change(struct rnh *nh);
uint32_t irb_get_l2idx_from_mbuf(struct mbuf *m);
// A layer-2 unit went down or up: every next hop registered under it is
// handed to its family.
void irb_l2ifl_state_change(uint32_t l2ifl, int up);
// Whether a next hop is registered under a layer-2 unit or a hardware
// address.
bool irb_nhid_on_l2ifl(nh_idx_t index, uint32_t l2ifl);
bool irb_nhid_on_mac(nh_idx_t index, const uint8_t *mac);
__END_DECLS
