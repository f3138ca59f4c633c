// interim: the bridging layer is not built yet; bridge domains live in a
// small table that tests fill, and the domain walks read it.

#include "netvpls/vpls_bd_interim.h"

#include "net/nh_mcast.h"
#include "net/route.h"
#include "sys/errno.h"

namespace {
struct bridge_domain domains[BD_INTERIM_MAX];
unsigned ndomains;

bool has_member(const bridge_domain &bd, uint32_t index) {
  for (uint32_t i = 0; i < bd.bd_nmembers; i++)
    if (bd.bd_members[i] == index) return true;
  return false;
}
}  // namespace

int bd_interim_add(const struct bridge_domain *bd) {
  if (bd_lookup_index(bd->bd_index) != nullptr) return EEXIST;
  if (ndomains == BD_INTERIM_MAX || bd->bd_nmembers > BD_INTERIM_MEMBERS) return ENOSPC;
  domains[ndomains++] = *bd;
  return 0;
}

void bd_interim_clear(void) { ndomains = 0; }

struct bridge_domain *bd_lookup_index(uint16_t index) {
  for (unsigned i = 0; i < ndomains; i++)
    if (domains[i].bd_index == index) return &domains[i];
  return nullptr;
}

uint16_t irb_ifl_get_table(const ifl_t *ifl) {
  for (unsigned i = 0; i < ndomains; i++)
    if (domains[i].bd_irb == ifl) return domains[i].bd_table_id;
  return 0xffff;
}

struct bridge_domain *irb_ifl_get_bd(const ifl_t *ifl) {
  for (unsigned i = 0; i < ndomains; i++)
    if (domains[i].bd_irb == ifl) return &domains[i];
  return nullptr;
}

uint32_t vpls_rtb_flags(const struct rtb *rtb) {
  for (unsigned i = 0; i < ndomains; i++)
    if (domains[i].bd_table_id == rtb->rtb_id) return domains[i].bd_vpls_flags;
  return 0;
}

// Every member of every domain the unit belongs to.
__weak void vpls_ifbd_auxtree_walk(struct ifl *ifl, void (*fn)(struct ifl *, void *), void *arg) {
  for (unsigned i = 0; i < ndomains; i++) {
    if (!has_member(domains[i], ifl->ifl_index)) continue;
    for (uint32_t j = 0; j < domains[i].bd_nmembers; j++)
      if (ifl_t *m = ifl_lookup_index(domains[i].bd_members[j])) fn(m, arg);
  }
}

int bd_walk_all_members(uint16_t index, int (*fn)(uint32_t, void *), void *arg) {
  struct bridge_domain *bd = bd_lookup_index(index);
  for (uint32_t i = 0; bd != nullptr && i < bd->bd_nmembers; i++)
    if (int r = fn(bd->bd_members[i], arg)) return r;
  return 0;
}

int vpls_iff_get_interface_nh(uint32_t, uint32_t *, struct rnh **out) {
  *out = nullptr;
  return ENOENT;
}
