#pragma once
// What the route and next-hop layers ask of label switching about next
// hops.

#include "sys/cdefs.h"
#include "sys/types.h"

struct rnh;
struct iff;
struct mbuf;
struct rtb;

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
// The labelled next hop stacked on the IP next hop of a vt unit, built or
// found for the tag; and the release of a labelled next hop of a vt unit.
int tag_vt_nhrequest(struct rtb *rtb, struct rnh *ipnh, struct rnh **out, const uint8_t *tag);
void tag_vt_nhfree(struct rnh *nh);
// The label table of labelled next hops built on IP next hops: an entry
// by (tag, base index, sub-key), a new entry whose next hop the caller
// sets, its removal; the output of labelled next hops; the walk over the
// labelled next hops of a base (deleting their mappings when asked) and
// their resolution and time-out with the base.
void *tag_nhfind(const uint8_t *tag, uint32_t base_index, uint16_t subkey);
void *tag_nhinsert(const uint8_t *tag, uint32_t base_index, uint16_t subkey);
void tag_nhdelete(void *entry);
struct rnh *tag_entry_nh(void *entry);
void tag_entry_set_nh(void *entry, struct rnh *nh);
int tag_output(struct rnh *nh, struct mbuf *m, int flags);
void tag_rnh_walker(uint32_t base_index, void (*fn)(struct rnh *nh), int del);
// Every labelled next hop over a base takes the type and is announced.
void tag_rnh_set_type(uint32_t base_index, uint8_t type);
void tag_rnh_resolve(uint32_t base_index);
void tag_rnh_resolve_timeout(uint32_t base_index);
__END_DECLS
