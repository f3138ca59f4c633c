#pragma once
// What the multilink layer offers the families of bundle units and of
// their member links: the bundles' send operations, the family MTU of a
// bundle, the member links' registration in their bundle (link-id bit
// string, member tree, static bundling, failover parameters of a
// replicated request) and the start and stop of frame-relay members.

#include "net/if_var.h"

struct mbuf;

#define ML_DATA_LEN 17          // a bundle's multilink data: its unit name, the name's length in byte 15
#define ML_DATA_NAMELEN 15
#define ML_LINK_NONE 0xffff     // member link id when none
#define ML_KIND_PPP_BUNDLE 15   // device kind of multilink-PPP bundles
#define ML_KIND_FR_BUNDLE 16    // device kind of multilink frame-relay bundles
#define ML_FAMILY_MEMBER 43     // member family of multilink PPP links
#define ML_FAMILY_FR_MEMBER 44  // member family of multilink frame-relay links
#define ML_IFF_MTU_LIMITED 0x2000000ull
#define ML_ENCAP_NO_STATIC 55

// What a member link keeps of its bundle, beside its link id
// (ifl_ml_link_id) on the unit and, on PPP links, the bundled and up bits of
// pp_lflags.
struct ml_link {
  bool ml_has_bundle;
  uint8_t ml_bundle[ML_DATA_LEN];
  uint32_t ml_failover_nh;      // the link's failover next-hop id
  uint32_t ml_bundle_params[2]; // the bundle's failover parameters
  uint16_t ml_failover_word;    // frame-relay members
};

// A member's link id in the 16-bit form the bit-string operations take.
inline uint16_t ml_member_link_id(const ifl_t *ifl) {
  return ifl->ifl_ml_link_id < 0 ? ML_LINK_NONE : static_cast<uint16_t>(ifl->ifl_ml_link_id);
}
inline void ml_member_set_link_id(ifl_t *ifl, uint16_t id) {
  ifl->ifl_ml_link_id = id == ML_LINK_NONE ? int16_t{-1} : static_cast<int16_t>(id);
}

__BEGIN_DECLS
// The member record of a unit, made on first use; NULL without memory.
struct ml_link *ml_link_of(ifl_t *ifl);
// Releases the member record; the unit's detach does it.
void ml_link_forget(ifl_t *ifl);

bool is_mfr_bundle_ifl(const ifl_t *ifl);
bool ml_debug(uint32_t bit);
// The send operations of a bundle device: the packet goes to the output
// the bundle layer installed for the bundle's kind; ENXIO, counted as an
// output drop, without one. The packet is always consumed.
int ml_ppp_send(iff_t *iff, struct mbuf *m, int flags, int flags2);
int mlfr_send(iff_t *iff, struct mbuf *m, int flags, int flags2);
void ml_set_family_mtu(iff_t *iff, ifl_t *bundle, uint32_t mtu, uint32_t flags);

[[nodiscard]] int ml_iff_link_bitstring_op(const uint8_t *bundle, uint8_t bundle_byte, uint32_t ifl_index, int op,
                                           uint16_t *link_id, int flag);
int ml_handle_bundle_ifl_patricia_op(const uint8_t *bundle, ifl_t *ifl, int op);
int ml_handle_static_bundling(ifl_t *bundle, ifl_t *member, int op, int flag);
bool ml_ifd_supports_static_bundling(const ifd_t *ifd);
void ml_handle_delete_from_link(ifl_t *ifl);
void ml_handle_link_nh_changes(ifl_t *ifl);
// The member leaves the pending record of the bundle it names.
void ml_pending_bundle_remove(ifl_t *ifl);
// A frame-relay member joins (1) or leaves (3) the bundle it names.
int mlfr_link_op(ifl_t *ifl, int op);
// A PPP member joins (1) or leaves (3) the bundle it names: ENXIO without
// a name, ENOENT without that unit, EINVAL when it is no multilink PPP
// bundle, else what the bundle said.
int uppp_link_op(ifl_t *ifl, int op);
// A PPP member is brought up (0) or down (1) in its bundle.
void uppp_linkstate_op(ifl_t *ifl, int down);

void ml_get_link_failover_params_from_rtcb(uint32_t *state, uint16_t *word);
void ml_get_bundle_failover_params_from_rtcb(uint32_t params[2]);
bool is_ml_link_failover_params_in_rtcb_valid(void);

// The user-space PPP layer's share of a family.
[[nodiscard]] int uppp_iff_add_handle_tlvs(ifl_t *ifl, iff_t *iff, struct iffconfig_req *req);
[[nodiscard]] int uppp_iff_change(ifl_t *ifl, iff_t *iff, struct iffconfig_req *req, bool *changed);
void uppp_iff_cleanup(iff_t *iff);
[[nodiscard]] int uppp_add_dest_profile(ifl_t *ifl, iff_t *iff, const void *profile, uint16_t len);
void uppp_del_dest_profile(ifl_t *ifl);
__END_DECLS
