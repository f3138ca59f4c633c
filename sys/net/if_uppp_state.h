#pragma once
// The state records the user-space PPP daemon writes into unit and family
// requests (element 147): how each is applied, the stored copies of the
// LCP, authentication and NCP records, and the replies that hand them back.

#include "idl/ifppp_idl.h"
#include "idl/rts_idl.h"
#include "net/if_var.h"
#include "net/if_var_req.h"

#define UPPP_IFL_SLOTS 2   // slot 1 LCP state, slot 2 authentication state
#define UPPP_IFF_SLOTS 12  // slots 8-12: NCP states

// Record types of element 147.
#define UPPP_LCP_STATE 1
#define UPPP_AUTH_STATE 2
#define UPPP_IFL_FLAGS 3
#define UPPP_IFL_CONFIG 4
#define UPPP_MAGIC 5
#define UPPP_ML_STATE 6
#define UPPP_NCP_STATE 8
#define UPPP_TCC_IPCP_STATE 9
#define UPPP_TCC_IPV6CP_STATE 10
#define UPPP_TCC_OSINLCP_STATE 11
#define UPPP_TCC_TAGCP_STATE 12
#define UPPP_IFF_FLAGS 13
#define UPPP_IFF_ADD_IFA 14
#define UPPP_IFF_DELETE_IFA 15
#define UPPP_IFF_NCP_COMP 16

// Change-mask bits the handlers report.
#define UPPP_CHANGE_STATE 0x1
#define UPPP_CHANGE_IFF_FLAGS 0x2
#define UPPP_CHANGE_LCP 0x10

#define UPPP_IFL_FLAG_MASK 0x2600001u  // hard down, both compressions, loopback
#define UPPP_IFL_HARDDOWN 0x1u
#define UPPP_IFFF_HARDDOWN 0x4ull
#define UPPP_IFFF_OWN_MTU 0x800ull      // MTU not taken from PPP
#define UPPP_IFFF_PPP_ADDR 0x1000000ull // address assigned by PPP
#define UPPP_AF_TCC 47
#define UPPP_IFL_REQ_OPAQUE 0x10        // unit request: the opaque records changed

#define PPP_IPCP 0x8021
#define PPP_OSINLCP 0x8023
#define PPP_IPV6CP 0x8057
#define PPP_MPLSCP 0x8281

// A stored record: type, stored length, the record as received with its
// data reference pointed at the bytes after it.
struct uppp_opaque {
  uint16_t type;
  uint16_t len;
  union {
    struct uppp_lcp_state lcp;
    struct uppp_ncp_state ncp;
    struct uppp_auth_state auth;
  } u;
};

__BEGIN_DECLS
// The opaque tables: store (0, EINVAL or ENOMEM), clear, free.
[[nodiscard]] int uppp_opaque_set_tlv(struct uppp_opaque ***table, unsigned slots, uint16_t type, const void *rec,
                                      uint32_t len);
void uppp_opaque_clear_tlv(struct uppp_opaque **table, unsigned slots, uint16_t type);
void uppp_opaque_free(struct uppp_opaque ***table, unsigned slots);
// A family's table.
struct uppp_opaque ***uppp_iff_opaque(iff_t *iff);

// Unit records.
[[nodiscard]] int uppp_ifl_add_handle_tlvs(ifl_t *ifl, struct iflconfig_req *req);
[[nodiscard]] int uppp_ifl_change(ifl_t *ifl, struct iflconfig_req *req, uint32_t *change);
[[nodiscard]] int uppp_ifl_pointchange_tlv(ifl_t *ifl, const struct rts_msg_info *item, uint32_t *change);
[[nodiscard]] int uppp_ifl_change_tlvs(ifl_t *ifl, const struct if_uppp_tlv *tlv, uint32_t *change);
void uppp_ifl_cleanup(ifl_t *ifl);
// Family records.
[[nodiscard]] int uppp_iff_pointchange_tlv(ifl_t *ifl, iff_t *iff, const struct rts_msg_info *item, uint32_t *change);
[[nodiscard]] int uppp_iff_change_tlvs(ifl_t *ifl, iff_t *iff, const struct if_uppp_tlv *tlv, uint32_t *change);
void uppp_iff_change_tcc_ncp(ifl_t *ifl, iff_t *iff, uint32_t kept_bits);
// Every element of type 147 to the unit (iff NULL) or family handler.
[[nodiscard]] int uppp_change_tlvs(ifl_t *ifl, iff_t *iff, uint32_t count, struct rts_msg_info *const *items,
                                   uint32_t *change);

// Replies of kind 3.
int uppp_ifl_info(int op, ifl_t *ifl, struct ifd_devinfo_buf *info);
int uppp_iff_info(int op, iff_t *iff, struct ifd_devinfo_buf *info);
bool uppp_iff_info_present(ifl_t *ifl);

bool uppp_iff_is_ncp_present(const iff_t *iff);
uint8_t uppp_ncp_get_state(ifl_t *ifl, const iff_t *iff, uint16_t protocol);
void uppp_ncp_set_state(ifl_t *ifl, const iff_t *iff, uint8_t state, uint16_t protocol);
// The NCP bits of a TCC family (0x8 IPv4, 0x20 IPv6, 0x10 ISO, 0x4 MPLS).
uint32_t uppp_tcc_bits(const iff_t *iff);
__END_DECLS
