#pragma once
// SA bundles ("as"): pseudo devices on the forwarding engines that bundle
// SONET member links running PPP or Cisco HDLC into one link whose next
// hops balance over the members. The device, unit and member-family
// routines are the container driver's (netpfe/if_ci.h) with this kind.

#include "netpfe/if_ci.h"

struct pfe_peer;

#define SA_PORTTYPE 30
#define SA_FAMILY 46
#define SA_IFT 155

__BEGIN_DECLS
extern const struct agg_ifd_ops sa_agg_ifd_ops;
extern const struct if_pfe_driver if_pfe_sa_driver;
extern struct ifd_add_entry ifd_sa_add;
extern const struct iff_procs sa_procs;
extern const struct cont_kind sa_kind;

int if_sa_modevent(void *module, int event, void *arg);
int sa_initialize(void);
[[nodiscard]] int sa_ifd_add(void *unused, int op, unsigned namelen, const char *name, struct ifdconfig_req *req,
                             ifd_t **out);
int sa_ifdconfig(ifd_t *ifd, int op, struct ifdconfig_req *req);
int sa_ifdconfig_change(ifd_t *ifd, int op, struct ifdconfig_req *req);
int sa_iflconfig(ifd_t *ifd, ifl_t *ifl, int op, struct iflconfig_req *req, ifl_t **out);
int sa_iffconfig(ifl_t *member, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out, uint32_t filter);
void sa_linkstate_ifl_change(ifl_t *member);
// Keeps the aggregate next hops in step with a member unit's own state.
void agg_ifl_nh_change(ifl_t *member);
int if_pfe_sa_ifdconfig_tlv(uint32_t type, ifd_t *ifd, const void *raw, const void *item);
int if_pfe_sa_devinfo(ifd_t *ifd, void *info);
int if_pfe_sa_ifdupdate(ifd_t *ifd, struct pfe_peer *peer, int op);
__END_DECLS
