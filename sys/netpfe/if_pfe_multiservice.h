#pragma once
// The device-level handlers that services and monitoring devices share:
// the configuration slot and the configuration kinds applied to the
// device's multiservice options, the device-information report, the device
// update towards a peer and the bundle messages that carry the options to
// the service card.

#include "idl/ifopt_ms_idl.h"
#include "idl/ifppp_idl.h"
#include "net/if_var.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct ifdconfig_req;
struct mbuf;
struct pfe_peer;

// The options area the creating driver places inside the device's own
// allocation: the options, then the redundancy options (of which only the
// first byte is ever set).
struct if_pfe_multiservice_area {
  struct if_pfe_multiservice_options ms;
  struct if_pfe_redundancy_options red;
};

// The card's status of a services device: the alarm bits (only the low 7
// ever change) and the health status.
struct if_pfe_services_pic_status {
  uint32_t alarms;
  uint32_t health;
};

// Configuration kinds of the multiservice options.
#define IF_PFE_MS_KIND_OPCODES 91
#define IF_PFE_MS_KIND_PASSWORD 92
#define IF_PFE_MS_KIND_OPTIONS 93
#define IF_PFE_MS_KIND_CONTROL_IFL 94
#define IF_PFE_MS_KIND_REDUNDANCY 138
#define IF_PFE_MS_KIND_HEALTH 142
#define IF_PFE_MS_PASSWORD_MAX 132

// Bundle messages (interface management, subtype 10) and their kinds.
#define IF_PFE_MS_BUNDLE_SUBTYPE 10
#define IF_PFE_MS_BUNDLE_LEN 212
#define IF_PFE_MS_BUNDLE_OPTIONS 0x1
#define IF_PFE_MS_BUNDLE_CONTROL_IFL 0x2
#define IF_PFE_MS_BUNDLE_OPTION_BYTES 0x4

// Sizes of the info records of the device-information report, as daemons
// read them.
#define IF_PFE_MS_OPTIONS_LEN 200
#define IF_PFE_MS_REDUNDANCY_LEN 196

__BEGIN_DECLS
int if_pfe_multiservice_ifdconfig(ifd_t *ifd, int op, struct ifdconfig_req *req);
int if_pfe_multiservice_ifdconfig_tlv(uint32_t kind, ifd_t *ifd, const void *tlv, const void *info);
int if_pfe_multiservice_devinfo(ifd_t *ifd, void *request);
int if_pfe_multiservice_ifdupdate(ifd_t *ifd, struct pfe_peer *peer);
int if_pfe_multiservice_sendmsg_bundle(ifd_t *ifd, struct if_pfe_multiservice_options *options, uint32_t kinds,
                                       struct pfe_peer *peer);

// The options area and the card status of a device, NULL when it has none.
struct if_pfe_multiservice_area *if_pfe_multiservice_area_of(const ifd_t *ifd);
struct if_pfe_services_pic_status *if_pfe_services_pic_status_of(const ifd_t *ifd);

// The card password of kind 93 is a secret: the text (IF_PFE_MS_PASSWORD_MAX
// bytes) an information element carries, NULL for another element. The
// encoders hide it from readers that may not change the configuration
// (rts_secrets.h).
uint8_t *if_pfe_multiservice_info_password(struct rts_msg_info *info);
// The family information of services and monitoring units: a family of
// the given code with a next hop of its own names it in the first index
// object {5, 2, next-hop index}; nothing for a delete. Always 0.
int if_pfe_multiservice_iffinfo(int op, iff_t *iff, struct if_idx_obj *out, uint8_t af);
__END_DECLS
