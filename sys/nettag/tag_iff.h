#pragma once
// The MPLS family's configuration on the units of a link: what differs
// from link to link is the operation table, the MTU rule and what a link
// does after an add and before a delete.

#include "net/if_var.h"
#include "net/if_var_req.h"
#include "sys/cdefs.h"

struct tag_link {
  const struct iff_procs *tl_procs;
  // The family MTU for a request (iff NULL on add): 0, or the refusal.
  int (*tl_mtu)(ifl_t *ifl, iff_t *iff, const struct iffconfig_req *req, uint32_t flags0, uint32_t *mtu);
  int (*tl_added)(ifl_t *ifl, iff_t *iff);  // NULL: nothing
  void (*tl_removing)(iff_t *iff);          // NULL: nothing
};

__BEGIN_DECLS
extern const struct iff_procs tag_etherprocs, tag_lsi_procs, tag_vt_procs, tag_ipsec_procs, tag_services_procs;
// Ops 1 add, 2 change, 3 delete; others EOPNOTSUPP.
int tag_link_iffconfig(const struct tag_link *link, ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req,
                       iff_t **out, struct iff_filter *filter);
__END_DECLS
