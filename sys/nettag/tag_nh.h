#pragma once
// What the route and next-hop layers ask of label switching about next
// hops.

#include "sys/cdefs.h"
#include "sys/types.h"

struct rnh;
struct iff;

__BEGIN_DECLS
// The next hop a labelled next hop names by its IP next-hop index, when it
// has a valid label area and is not detached; else NULL.
struct rnh *tag_ipnhfind(struct rnh *rnh);
// Whether a next hop has a valid label whose operation leads from a
// provider edge to a customer edge.
int tag_valid_pe_ce_op(const struct rnh *rnh);
// Detaches the labelled next hops built on a next hop (by its index).
void tag_rnh_detach(uint32_t index);
// Detaches and deletes the labelled next hops bound to a family.
void tag_iff_nhdelete(struct iff *iff);
__END_DECLS
