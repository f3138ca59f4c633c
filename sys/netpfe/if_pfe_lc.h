#pragma once
// The line-card driver: one "lc-" pseudo device per line card, with the
// fixed unit 32769 whose family 50 is the card's bridging instance and owns
// the next hop that stands for the card.

#include "net/if_dev.h"
#include "net/if_var.h"
#include "netpfe/if_pfe.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct ifdconfig_req;
struct iflconfig_req;
struct iffconfig_req;
struct module;
struct pfe_peer;
struct rnh;
struct rtb;

#define IF_PFE_LC_PORTTYPE 87
#define IF_PFE_LC_UNIT 32769
#define IF_PFE_LC_FAMILY 50
#define IF_PFE_LC_REWRITE_LEN 8
#define IF_PFE_LC_DEV_SUBTYPE 57
#define IF_PFE_LC_DEV_LEN 24

// What family information of a line-card family reports.
struct if_pfe_lc_iffinfo_rec {
  uint32_t kind;   // 5
  uint32_t type;   // 2
  uint32_t index;  // the family's next hop
};

__BEGIN_DECLS
extern struct ifd_add_entry ifd_add_if_pfe_lc;
extern const struct iff_procs lc_family_procs;

int if_pfe_lc_modevent(struct module *mod, int event, void *data);
void if_pfe_lc_attach(void);
int if_pfe_lc_ifd_add(void *tmpl, int unused, unsigned namelen, const char *name, struct ifdconfig_req *req,
                      ifd_t **out);
int if_pfe_lc_ifdconfig(ifd_t *ifd, int op, struct ifdconfig_req *req);
int if_pfe_lc_iflconfig(ifd_t *ifd, ifl_t *ifl, int op, struct iflconfig_req *req, ifl_t **out);
int if_pfe_lc_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out, uint32_t unused);
int if_pfe_lc_iffinfo(int kind, iff_t *iff, void *unused, struct if_pfe_lc_iffinfo_rec *out);
// The device's 8 rewrite bytes (NULL without a context); *len becomes 8.
const uint8_t *if_pfe_lc_getrewrite(ifl_t *ifl, uint32_t *len);
int if_pfe_lc_pfe_update(ifd_t *ifd, struct pfe_peer *peer, int op);
int lc_nhrequest(struct rtb *rtb, iff_t *iff, int type, uint8_t flags, uint8_t nh_byte, const void *gateway,
                 uint32_t index, uint32_t ifl_index, uint8_t tag_flag, void *req, const uint8_t *tag,
                 struct rnh **out);
uint32_t lc_instance_for_ifl(ifl_t *ifl);
// The next hop a line-card family owns, or NULL.
struct rnh *if_pfe_lc_family_nh(const iff_t *iff);
__END_DECLS
