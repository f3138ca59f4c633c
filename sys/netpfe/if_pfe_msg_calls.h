#pragma once
// What the engine interface messages call of the route-update module and
// the VPLS family table.

#include "sys/cdefs.h"
#include "sys/types.h"

struct ifd;
struct iff;
struct pfe_peer;
struct rts_ifstate;

__BEGIN_DECLS
int rt_msg_discard_sample(struct pfe_peer *peer);
int rt_msg_set_transit_knob(struct pfe_peer *peer);

// The VPLS fields of a family message: bytes 40-43, 52-53, 112-113 and 124.
void vpls_iff_msg_attr_add(const struct iff *iff, uint32_t *a40, uint16_t *a52, uint16_t *a112, uint8_t *a124);
// Writes bytes 108-111 (token) and 116-117 (mesh group) of the message.
void vpls_msg_token_add(uint8_t *msg, const struct iff *iff);
void vpls_msg_mesh_group_index_add(uint8_t *msg, const struct iff *iff);
// The bridge-domain binding of a VPLS family: -1 not bound, 0 bound with
// its domain's index in *index, 1 bound without a domain record.
int vpls_iff_ifbd_index(uint32_t ifl_index, uint16_t *index);
__END_DECLS
