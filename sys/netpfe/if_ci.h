#pragma once
// Container devices ("ci"): pseudo devices on the forwarding engines that
// bundle SONET member links running PPP or Cisco HDLC under one unit, and
// tell the engines which members are active and at what weight. The SA
// bundle driver (netpfe/if_sa.h) is built on the same device, unit and
// member-family routines, with its own kind record.

#include "net/if_var.h"
#include "net/if_var_req.h"
#include "netpfe/if_pfe.h"
#include "netpfe/if_pfe_agg.h"
#include "sys/cdefs.h"

struct pfe_peer;
struct ifd_add_entry;

#define CI_PORTTYPE 108
#define CONT_IFT 250      // interface type, and the link-level address type of a member family
#define CONT_FAMILY 59    // the container-link family
#define CONT_TLV_OPTION 218
#define AGG_TLV_CONFIG 70
#define CONT_BUNDLE_REC_LEN 15  // bundle unit name, its length, one more byte
#define CONT_TLV_STAT_SIZE 10428

// Container activation messages (interface management).
#define IF_MSG_CONT_IFD_ACTIVATE 178
#define IF_MSG_CONT_IFD_DEACTIVATE 179
#define IF_MSG_CONT_IFL_ACTIVATE 180
#define IF_MSG_CONT_IFL_DEACTIVATE 181
#define IF_MSG_CONT_NH_WEIGHTS 182
#define CONT_ACTIVATE_LEN 8
#define CONT_WEIGHTS_LEN 136
#define CONT_WEIGHT_ACTIVE 10
#define CONT_WEIGHT_STANDBY 100
#define CONT_IFD_STANDBY 0x10000u  // a member device that only stands by

// What tells a container from an SA bundle where their routines are one.
struct cont_kind {
  const char *add_name;  // the add routine, first in its log lines
  const char *source;    // named by its assertions
  uint8_t max_pic;
  uint16_t porttype;
  uint8_t link_type;
  uint8_t if_type;
  uint32_t mtu;
  uint8_t sdl_type;     // of a member family's link-level address
  uint8_t family;       // code of a member family
  bool sa;              // the SA bundle's differences
  const struct agg_ifd_ops *agg_ops;
  const struct if_pfe_driver *driver;
  int (*ifdconfig)(ifd_t *ifd, int op, struct ifdconfig_req *req);
  int (*iflconfig)(ifd_t *ifd, ifl_t *ifl, int op, struct iflconfig_req *req, ifl_t **out);
  int (*devinfo)(ifd_t *ifd, void *info);
  void *ifdupdate;
  void (*mnh_attach)(ifl_t *ifl, void *new_mnh, void *old_mnh);
  const struct iff_procs *procs;
};

__BEGIN_DECLS
extern const struct agg_ifd_ops ci_agg_ifd_ops;
extern const struct if_pfe_driver if_pfe_ci_driver;
extern struct ifd_add_entry ifd_ci_add;
extern const struct iff_procs cont_procs;
extern const struct cont_kind ci_kind;

int if_ci_modevent(void *module, int event, void *arg);
int ci_initialize(void);
[[nodiscard]] int ci_ifd_add(void *unused, int op, unsigned namelen, const char *name, struct ifdconfig_req *req,
                             ifd_t **out);
int cont_ifdconfig(ifd_t *ifd, int op, struct ifdconfig_req *req);
int cont_ifdconfig_change(ifd_t *ifd, int op, struct ifdconfig_req *req);
int cont_iflconfig(ifd_t *ifd, ifl_t *ifl, int op, struct iflconfig_req *req, ifl_t **out);
int cont_iffconfig(ifl_t *member, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out, uint32_t filter);
void cont_linkstate_ifl_change(ifl_t *member);
int if_pfe_cont_ifdconfig_tlv(uint32_t type, ifd_t *ifd, const void *raw, const void *item);
int if_pfe_cont_devinfo(ifd_t *ifd, void *info);
int if_pfe_cont_ifd_activate_op(ifd_t *member, struct pfe_peer *peer);
int if_pfe_cont_ifl_activate_op(ifl_t *member, struct pfe_peer *peer);
int if_pfe_cont_ciff_change(iff_t *iff, struct pfe_peer *peer);
int if_pfe_cont_send_nexthop_weights(ifd_t *member, struct pfe_peer *peer);

// ---- the routines a container and an SA bundle share ----
// The module event of a driver that cannot be unloaded.
int cont_kind_modevent(const char *module, int event, void *arg);
[[nodiscard]] int cont_kind_ifd_add(const struct cont_kind *k, unsigned namelen, const char *name,
                                    struct ifdconfig_req *req, ifd_t **out);
int cont_kind_ifdconfig(const struct cont_kind *k, ifd_t *ifd, int op, struct ifdconfig_req *req);
int cont_kind_ifdconfig_change(const struct cont_kind *k, ifd_t *ifd, struct ifdconfig_req *req);
int cont_kind_iflconfig(const struct cont_kind *k, ifd_t *ifd, ifl_t *ifl, int op, struct iflconfig_req *req,
                        ifl_t **out);
int cont_kind_iffconfig(const struct cont_kind *k, ifl_t *member, iff_t *iff, int op, struct iffconfig_req *req,
                        iff_t **out);
// The aggregate configuration (70) and, for containers, the option byte (218).
int cont_kind_ifdconfig_tlv(const struct cont_kind *k, uint32_t type, ifd_t *ifd, const void *raw,
                            const void *item);
int cont_kind_devinfo(const struct cont_kind *k, ifd_t *ifd, void *info);
__END_DECLS
