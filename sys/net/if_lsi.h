#pragma once
// The label-switched device "lsi": each of its units stands for one
// (logical router, label) pair, and a packet received with that label on
// top of its stack is received on the unit. Also the lsi capability of
// core-facing MPLS families and the input of layer-2 frames that the
// virtual-tunnel units share.

#include "net/if_var.h"
#include "net/if_var_req.h"
#include "sys/cdefs.h"

#define LSI_IFD_INDEX 4
#define LSI_LINK_TYPE 17  // the link type of its units
#define LSI_MTU 1496
#define LSI_LABEL_MIN 16
#define LSI_LABEL_MAX 2047
#define LSI_KEYLEN 5
#define IFFF_LSI_CAPABLE 0x10000000ull  // a core-facing MPLS family whose hardware looks lsi labels up
#define LSI_OP_DELETE_ALL 7

struct module;
struct mbuf;
struct mnh;

// What the platform registers: whether a unit's hardware can do lsi
// lookups, and the allocation of lsi statistics for a device.
struct lsi_hw_vec {
  int (*lhv_capable)(ifl_t *ifl);
  int (*lhv_stats_alloc)(ifd_t *ifd);
};

__BEGIN_DECLS
extern ifd_t lsi_device;
extern int if_dump_lsi;

int lsi_initialize(void);
int lsi_attach(void);
int if_lsi_modevent(struct module *mod, int event, void *arg);
ifd_t *get_lsi_ifd(void);
void lsi_hw_vectors_register(const struct lsi_hw_vec *vec);
int lsi_capable_ifl(ifl_t *ifl);
int ifd_lsi_stats_alloc(ifd_t *ifd);

// The unit of (logical router, label), NULL when none.
ifl_t *lsi_unit_find(uint8_t lrid, uint32_t label);
uint32_t lsi_unit_label(const ifl_t *ifl);

// MPLS input of the lsi label range: the packet starts with its top label
// stack entry. Always consumes it.
void lsi_input(struct mbuf *m);
void lsi_iflinput(ifd_t *ifd, struct mbuf *m);
// Layer-2 input of a pseudo-unit (lsi and vt): VPLS OAM, VPLS, then the
// Ethernet input for what the unit absorbs; anything else is dropped and
// counted on the device.
void pseudo_l2_input(ifd_t *ifd, struct mbuf *m);

[[nodiscard]] int lsi_ifdconfig(ifd_t *ifd, int op, struct ifdconfig_req *req);
[[nodiscard]] int lsi_iflconfig(ifd_t *ifd, ifl_t *ifl, int op, struct iflconfig_req *req, ifl_t **out);
[[nodiscard]] int lsi_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                                uint32_t extra);
int lsi_iffinfo(int op, iff_t *iff, struct ifd_devinfo_buf *win, struct if_idx_obj *objs);
int lsi_iffpointchange(ifl_t *ifl, iff_t *iff, struct iffconfig_req *req);
// The family entries the lsi and vt units report alike: {5, 2, own next
// hop} for IPv4 and IPv6, the VPLS mode and values for VPLS, and in append
// mode the VPLS layer's own.
int pseudo_iffinfo(int op, iff_t *iff, struct ifd_devinfo_buf *win, struct if_idx_obj *objs);

void lsi_mnh_attach(ifl_t *ifl, struct mnh *mnh, struct mnh *old);
void lsi_mnh_cleanup(ifl_t *ifl);
void lsi_report_membership_change(ifl_t *ifl, int change);

void lsi_capable_iff(int event, iff_t *iff);
bool core_facing_iff(const iff_t *iff);
__END_DECLS
