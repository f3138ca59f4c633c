#pragma once
// The configuration of forwarding-engine devices that every driver shares:
// the administrative down state carried over a port's channels, the saved
// keepalive address handed to the link layer, the device configuration
// change with its checks and the link-layer operations it installs, the
// device and unit deletes, and the small device predicates other layers
// ask.

#include "net/if_var.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct ifdconfig_req;
struct sockaddr;

// ifd_status bits of the down state and the configuration.
#define IFDS_ADMIN_DOWN 0x2
#define IFDS_TLV_CHANGED 0x4000
#define IFDS_APS_DISABLE 0x10000

// The link types the configuration tells apart.
#define IFD_LINK_CONTROLLER 38
#define IFD_LINK_MFR 39

// Keepalive flags of a media record's options (link_flags) and of a
// device's ifd_options; the scheduler flags beside them are IFD_OPT_*
// (netpfe/if_pfe_qcount.h).
#define IFM_KA_ON 0x0001
#define IFM_KA_0080 0x0080
#define IFM_KA_0100 0x0100

// Change bits of a device configuration change.
#define IFD_CFG_CHG_FLAGS 0x0002
#define IFD_CFG_CHG_MEDIA 0x0004
#define IFD_CFG_CHG_KA 0x0008
#define IFD_CFG_CHG_TLV 0x1000
#define IFD_CFG_CHG_KEPT 0x2000
#define IFD_CFG_CHG_REPORTED (IFD_CFG_CHG_KEPT | IFD_CFG_CHG_KA | IFD_CFG_CHG_MEDIA | IFD_CFG_CHG_FLAGS)

// A link layer's keepalive routine: (ifd, unit or NULL, keepalive data or NULL).
typedef void if_pfe_ka_func_t(ifd_t *ifd, ifl_t *ifl, void *ka_data);

__BEGIN_DECLS
// ---- down state and keepalives ----
void if_pfe_ifd_iffdown(ifd_t *ifd, int up);
void if_pfe_handle_ifd_iffdown(ifd_t *ifd, int up);
[[nodiscard]] int if_pfe_ka_onoff(ifd_t *ifd);
[[nodiscard]] int if_pfe_fr_ka_onoff(ifd_t *ifd);
[[nodiscard]] int if_pfe_set_ka_func(ifd_t *ifd, const struct sockaddr *sa, if_pfe_ka_func_t *fn, uint32_t min_len);
int if_pfe_ifd_change_callback(ifd_t *ifd, uint32_t change, uint32_t flags);
void if_pfe_ifd_change_post_callback(ifd_t *ifd, int arg);
// The first ':' of the ifd's name, or NULL.
const char *if_pfe_ifd_name_colon(const ifd_t *ifd);
// Whether the ifd belongs to a channelised port.
int if_pfe_ifd_is_channelised(const ifd_t *ifd);
// The keepalive reset of a device whose unit 0 is a multilink frame-relay
// LSRHA link, with the down bits 0x6 of flags, before its keepalives are
// turned off under APS disable: the change bits it returns, 0 when it
// does not apply.
int if_pfe_fr_lsrha_ka_reset(ifd_t *ifd, uint32_t flags);

// ---- configuration change and delete ----
[[nodiscard]] int if_pfe_ifdconfig_change(ifd_t *ifd, void *ignored, struct ifdconfig_req *req);
[[nodiscard]] int if_pfe_ifdconfig_delete(ifd_t *ifd);
int if_pfe_iflconfig_delete(ifl_t *ifl);
// The device delete's release of the forwarding context: its queue-counter
// blocks, link-services statistics, statistics records and media list.
void if_pfe_ifd_context_free(ifd_t *ifd);
int if_pfe_check_encap_legal(const ifd_t *ifd, uint8_t link, char *name, size_t namelen);
int if_pfe_ifd_mtu_invalid(const ifd_t *ifd, uint32_t mtu);
int if_pfe_pic_is_multistream(uint16_t porttype);
void if_pfe_ifdconfig_ngs_speed(ifd_t *ifd, const ifmedia_t *media);
[[nodiscard]] int if_pfe_ifh_setup(ifd_t *ifd, uint8_t *rec, uint16_t parent_index);
int if_pfe_if_hw_present(const ifd_t *ifd);
int if_pic_can_frag(const ifd_t *ifd);
int ifd_supports_aps_preserve_interface(const ifd_t *ifd);
int if_pfe_ifd_needs_ifl_update(const ifd_t *ifd);
int if_pfe_ifd_channel_number(const ifd_t *ifd);
__END_DECLS
