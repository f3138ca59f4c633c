#pragma once
// interim: the bridging layer (bridge domains, their VPLS tables and their
// IRB units) is not built yet. A small table of bridge domains, filled by
// tests, answers what the route layer asks of it.

#include "net/if_var.h"
#include "sys/cdefs.h"
#include "sys/types.h"

#define BD_INTERIM_MAX 8
#define BD_INTERIM_MEMBERS 16
#define VPLS_RTB_SNOOPING 0x08  // bit 3 of a VPLS table's flags word

struct bridge_domain {
  uint16_t bd_index;
  uint16_t bd_table_id;  // the VPLS and IPv4 bridge tables of the domain
  uint32_t bd_vpls_flags;
  ifl_t *bd_irb;
  uint32_t bd_nmembers;
  uint32_t bd_members[BD_INTERIM_MEMBERS];
};

struct rtb;

__BEGIN_DECLS
// Adds a domain; EEXIST for a known index, ENOSPC when the table is full.
int bd_interim_add(const struct bridge_domain *bd);
void bd_interim_clear(void);

struct bridge_domain *bd_lookup_index(uint16_t index);
// The table id of an IRB unit's bridge domain, 0xffff without one.
uint16_t irb_ifl_get_table(const ifl_t *ifl);
// The bridge domain of an IRB unit, or NULL.
struct bridge_domain *irb_ifl_get_bd(const ifl_t *ifl);
// The flags word of a VPLS table.
uint32_t vpls_rtb_flags(const struct rtb *rtb);
// Calls fn for each member unit of the domain until it returns non-zero;
// that value, or 0.
int bd_walk_all_members(uint16_t index, int (*fn)(uint32_t ifl_index, void *arg), void *arg);
// The VPLS interface next hop of a unit: 0, or ENOENT (the table makes none).
int vpls_iff_get_interface_nh(uint32_t ifl_index, uint32_t *id, struct rnh **out);
__END_DECLS
