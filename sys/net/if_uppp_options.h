#pragma once
// The configured PPP options a unit keeps for the user-space PPP daemon:
// restart timers, terminate-request suppression, fast route add, the
// loopback clear timer, the PAP and CHAP parameters and the destination
// profile of its IPv4 address; and the way the passwords among them are
// hidden from routing sockets that may not change the configuration.

#include "idl/ifppp_idl.h"
#include "idl/rts_idl.h"
#include "net/if_var.h"
#include "net/if_var_req.h"

#define UPPP_ACCESS_PROFILE_LEN 65  // 64 characters and the terminator
#define UPPP_NAME_LEN 256           // names and passwords: 255 and the terminator
#define UPPP_DESTPROF_NAME_LEN 64
#define UPPP_DESTPROF_LEN 65        // the name, then the flags byte
#define UPPP_DESTPROF_POOL 0x1      // flags byte: the profile names an address pool
#define UPPP_ENCAP_BUNDLE 28        // multilink PPP bundle units
#define UPPP_DEVKIND_NO_TERM 17     // device kind whose units keep no-terminate-request

#define UPPP_OPT_RESTART_TIMERS 1
#define UPPP_OPT_NO_TERM_REQUEST 2
#define UPPP_OPT_FAST_ROUTE_ADD 3
#define UPPP_OPT_PAP 4
#define UPPP_OPT_COMMON 5

#define UPPP_INFO_CHAP_OPTIONS 143  // routing-socket information elements
#define UPPP_INFO_STATE 147
#define UPPP_INFO_PPP_OPTIONS 185

struct uppp_restart_block {
  uint16_t lcp_restart_timer;
  uint16_t ncp_restart_timer;
};
static_assert(sizeof(struct uppp_restart_block) == 4);

struct uppp_chap_block {
  char access_profile[UPPP_ACCESS_PROFILE_LEN];
  char local_name[UPPP_NAME_LEN];
  uint8_t passive;
  char default_password[UPPP_NAME_LEN];
};
static_assert(sizeof(struct uppp_chap_block) == 578);

struct uppp_pap_block {
  char access_profile[UPPP_ACCESS_PROFILE_LEN];
  char local_name[UPPP_NAME_LEN];
  char local_password[UPPP_NAME_LEN];
  uint8_t passive;
  char default_password[UPPP_NAME_LEN];
};
static_assert(sizeof(struct uppp_pap_block) == 834);

struct uppp_dest_profile {
  char name[UPPP_DESTPROF_NAME_LEN];
  uint8_t flags;
};
static_assert(sizeof(struct uppp_dest_profile) == UPPP_DESTPROF_LEN);

// What a multilink PPP bundle unit keeps of user-space PPP in itself (in
// its multilink part): restart timers, fast-route-add byte, destination
// profile, NCP states and header-compression parameters.
struct uppp_bundle_part {
  struct uppp_restart_block restart;
  uint8_t has_restart;
  uint8_t fast_route_add;
  struct uppp_dest_profile *destprof;
  uint8_t ncp_state[4];  // IPCP, IPV6CP, OSINLCP, MPLSCP
  uint16_t comp[6];      // header-compression parameters
};

__BEGIN_DECLS
// A bundle unit (encapsulation 28) and a PPP unit that is not one.
bool uppp_ifl_is_bundle(const ifl_t *ifl);
bool uppp_ifl_is_ppp_unit(ifl_t *ifl);
// A PPP unit that is a member of its multilink bundle (PP_BUNDLED).
bool uppp_ifl_is_bundle_member(ifl_t *ifl);
// The bundle part of a bundle unit, made on first use (NULL without
// memory or for another unit); its release, with the destination profile,
// goes with the unit's multilink part.
struct uppp_bundle_part *uppp_bundle_part_of(ifl_t *ifl);
void uppp_bundle_part_free(struct uppp_bundle_part *part);

// Element 185 and element 143 of a unit configuration: 0 or an errno.
[[nodiscard]] int uppp_ifl_ppp_options_tlv(ifl_t *ifl, const struct if_ppp_options *options);
[[nodiscard]] int uppp_handle_chap_options(ifl_t *ifl, const struct if_ppp_chap_options_msg *options);
// Writes elements 185 and 143 into a unit information reply of kind 3.
int uppp_ifl_ppp_options_info(ifl_t *ifl, struct ifd_devinfo_buf *info);
int uppp_ifl_conf_ppp_options_info(ifl_t *ifl, struct ifd_devinfo_buf *info);
int uppp_ifl_chap_info(ifl_t *ifl, struct ifd_devinfo_buf *info);

// The destination profile of an IPv4 address request.
[[nodiscard]] int uppp_add_dest_profile(ifl_t *ifl, iff_t *iff, const void *profile, uint16_t len);
void uppp_del_dest_profile(ifl_t *ifl);
// The unit's stored profile (the bundle's own for a bundle unit), NULL when none.
const struct uppp_dest_profile *uppp_dest_profile_of(ifl_t *ifl);

[[nodiscard]] int uppp_ifl_alloc_common_options(ifl_t *ifl);
[[nodiscard]] int uppp_ifl_alloc_restart_timers(ifl_t *ifl);
[[nodiscard]] int uppp_ifl_alloc_pap(ifl_t *ifl);
[[nodiscard]] int uppp_ifl_alloc_chap(ifl_t *ifl);
void uppp_ifl_free_common_options(ifl_t *ifl);
void uppp_ifl_free_restart_timers(ifl_t *ifl);
void uppp_ifl_free_pap(ifl_t *ifl);
void uppp_ifl_free_chap(ifl_t *ifl);
// Releases every block the unit keeps for the daemon: the common options,
// restart timers, PAP and CHAP blocks and the destination profile.
void uppp_ifl_free_options(ifl_t *ifl);

// Secrets of an information element: the PAP and CHAP passwords it
// carries. uppp_info_hide_secrets points each at zeroes of its length
// (saving the originals in *saved, at most UPPP_SECRETS_MAX) and returns
// how many it hid, or -1 (nothing hidden) when one cannot be: longer than
// UPPP_SECRET_ZEROES or beyond `room`; uppp_info_restore_secrets puts
// them back.
#define UPPP_SECRETS_MAX 64
#define UPPP_SECRET_ZEROES 1024
struct uppp_secret_save {
  uint8_t **slot;
  uint8_t *value;
};
int uppp_info_hide_secrets(struct rts_msg_info *info, struct uppp_secret_save *saved, int room);
void uppp_info_restore_secrets(struct uppp_secret_save *saved, int n);
__END_DECLS
