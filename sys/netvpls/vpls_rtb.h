#pragma once
// The VPLS fields of a routing instance's route table that the instance's
// configuration objects use: its VPLS flags, its mesh groups by name and
// by id, the largest mesh-group id, its default bridge domain and the count
// of objects (mesh groups, bridge domains) that keep the table.

#include "libkern/patricia.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct rtb;
struct itable16;

#define VRTB_F_TOKENS 0x1    // token-keyed forwarding
#define VRTB_F_BD 0x2        // bridge-domain instance
#define VRTB_F_ALL_CES 0x4   // the all-CE group's flag
#define VRTB_F_SNOOP 0x8

struct vpls_rtb {
  uint32_t vrtb_flags;
  struct patroot vrtb_mg_tree;
  struct itable16 *vrtb_mg_table;
  uint16_t vrtb_max_mg_index;
  uint16_t vrtb_default_bd;
  uint32_t vrtb_nobjects;  // dependent objects: mesh groups and bridge domains
};

__BEGIN_DECLS
// The VPLS fields of a route table, made (zeroed, no default domain) when
// `create` is set and they do not exist yet; NULL otherwise.
struct vpls_rtb *vpls_rtb_of(const struct rtb *rtb, int create);
// Drops a route table's VPLS fields (its mesh groups must be gone).
void vpls_rtb_forget(const struct rtb *rtb);
__END_DECLS
