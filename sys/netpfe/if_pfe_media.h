#pragma once
// The media-layer tables: seven registration points through which loadable
// link-layer modules hand their operations to the forwarding side, and the
// lookup of a PIC's per-type context.

#include "sys/cdefs.h"
#include "sys/types.h"

struct ifd;
struct ifl;
struct ifdev_msg;
struct mbuf;
struct pfe_peer;
struct pic;
struct rts_ifs_subs;
struct rts_ifstate;
struct ifs_ident;

// A sub-structure updater of a table: (peer, sub-structure) → errno, in the
// form the replication layer calls back.
typedef int if_pfe_subs_updater_t(void *peer, struct rts_ifs_subs *node, int op);

// Multilink (`ml_drv_apis`). Slots the kernel does not read stay opaque.
struct ifdconfig_req;
struct if_pfe_ml_apis {
  // 0: device add of link-services members, in the add-entry form.
  int (*ifd_add)(void *unused, int op, unsigned namelen, const char *name, struct ifdconfig_req *req,
                 struct ifd **out);
  void *ifd_iflconfig;  // 1: installed on bundle devices as their unit configuration
  void *ifd_iffconfig;  // 2: installed as their family configuration
  void *ifd_stat;       // 3: installed as their statistics operation
  void *bundle_data;    // 4: kept in a bundle's multilink part
  void *bundle_op;      // 5: kept there too
  void *ifl_info;       // 6: installed as the unit information operation
  int (*config_request)(struct ifd *ifd, int a, int code, const void *buf, int b);  // 7
  if_pfe_subs_updater_t *ml_update;  // 8: sub-structure 6 of a unit
  void (*setup_pifd_param)(struct ifd *bundle, struct ifd *member);  // 9
  void (*bundle_state)(struct ifd *bundle, int idle);                // 10
  uint8_t (*ifl_ml_byte)(struct ifl *ifl);  // 11: the byte of an ML unit's link address
  int (*ifl_config)(struct ifl *ifl, const void *addr, int op, uint8_t *out, int extra);  // 12
  void *dlci_root;    // 13: kept in a bundle's multilink part
  void *bundle_flags; // 14: kept there too
  void (*iff_notice)(struct ifl *ifl, int op);  // 15
  int (*ifd_change)(struct ifd *ifd, const void *config, int value, int extra);  // 16
  if_pfe_subs_updater_t *ls_update;  // 17: sub-structure 7 of a unit
  void *mfr_data;     // 18: kept in a frame-relay bundle device
  void *mfr_stp_op;   // 19: kept there too
};
static_assert(sizeof(struct if_pfe_ml_apis) == 20 * sizeof(void *));

// Ethernet (`ether_drv_apis`).
struct if_pfe_ether_apis {
  uint16_t (*ifd_maclist_size)(struct ifd *ifd, uint32_t *count);
  void (*ifd_maclist_fill)(struct ifd *ifd, void *info);
  if_pfe_subs_updater_t *emac_filter_update;  // sub-structure 17 of a deleted unit
  int (*ifl_accept_source_mac)(struct ifd *ifd, struct ifl *ifl, uint32_t *value);
  int32_t *(*ifd_llc2_count)(struct ifd *ifd, int create);
};

// Dialer (`dl_drv_apis`).
struct if_pfe_dl_apis {
  void *slot0_5[6];
  int (*ifl_dialer_tlv)(struct ifd *ifd, struct ifl *ifl, const void *tlv);
};

// ATM (`atm_drv_apis`); called without a check.
struct if_pfe_atm_apis {
  void *slot0;
  int (*ifvp_delete)(struct pfe_peer *peer, struct ifs_ident *hdr);
  int (*ifvc_delete)(struct pfe_peer *peer, const void *del_record);
};

// Shared uplink (`sul_drv_apis`).
struct if_pfe_sul_apis {
  int (*tt_add)(struct ifl *ifl);
  int (*tt_delete)(struct ifl *ifl);
  // Nonzero when the device carries a shared-uplink attribute.
  int (*ifd_has_attr)(const struct ifd *ifd);
  // Appends the device's shared-uplink infos to a device message: 0 or an errno.
  int (*ifd_msg)(struct ifd *ifd, struct ifdev_msg *msg, struct mbuf **list);
  void (*ifl_info)(int op, struct ifl *ifl, void *info);
  void (*peer_link_state)(void *peer_if, int updown);
};

// SONET APS group (`sonet_apsg_drv_apis`).
struct if_pfe_sonet_apsg_apis {
  void *slot0;
  int (*ctlr_down)(struct ifd *ctlr, int arg, int why);
};

// Controller (`controller_drv_apis`): registered and returned only.
struct if_pfe_controller_apis;

__BEGIN_DECLS
const struct if_pfe_ml_apis *if_pfe_drv_ml_set_apis(const struct if_pfe_ml_apis *apis);
const struct if_pfe_ml_apis *if_pfe_drv_ml_get_apis(void);
const struct if_pfe_ether_apis *if_pfe_drv_ether_set_apis(const struct if_pfe_ether_apis *apis);
const struct if_pfe_ether_apis *if_pfe_drv_ether_get_apis(void);
const struct if_pfe_dl_apis *if_pfe_drv_dl_set_apis(const struct if_pfe_dl_apis *apis);
const struct if_pfe_dl_apis *if_pfe_drv_dl_get_apis(void);
const struct if_pfe_atm_apis *if_pfe_drv_atm_set_apis(const struct if_pfe_atm_apis *apis);
const struct if_pfe_atm_apis *if_pfe_drv_atm_get_apis(void);
const struct if_pfe_sul_apis *if_pfe_drv_sul_set_apis(const struct if_pfe_sul_apis *apis);
const struct if_pfe_sul_apis *if_pfe_drv_sul_get_apis(void);
const struct if_pfe_sonet_apsg_apis *if_pfe_drv_sonet_apsg_set_apis(const struct if_pfe_sonet_apsg_apis *apis);
const struct if_pfe_sonet_apsg_apis *if_pfe_drv_sonet_apsg_get_apis(void);
const struct if_pfe_controller_apis *if_pfe_drv_controller_set_apis(const struct if_pfe_controller_apis *apis);
const struct if_pfe_controller_apis *if_pfe_drv_controller_get_apis(void);

// The PIC's context of a type: the first entry of its table whose id is
// the low 16 bits of type_id, before the first entry without a context.
void *if_pfe_get_pic_context(const struct pic *pic, uint32_t type_id);
// The value of a media option with its argument from the first media of
// the device's list that takes the option: its answer, ENOENT when no
// media takes it, 0 (nothing stored) without a list
// (netpfe/if_pfe_media_list.cc).
int if_pfe_media_get_config_opt_value(const void *media, int option, int arg, uint32_t *value);
__END_DECLS
