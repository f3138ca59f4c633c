#pragma once
// What the PPP, user-space PPP and multilink layers offer the routing
// socket's family and address messages. Info producers append at
// idb_data + idb_len of the window, advance idb_len and set idb_kind; a
// NULL window asks for the length they would append.

#include "net/if_var.h"
#include "net/if_var_req.h"

#define IFL_CALL_CONTROL_LEN 65
#define IFL_ENCAP_CALL_CONTROL 28  // units of this encapsulation keep their own block

__BEGIN_DECLS
bool is_ppp_ifl(ifl_t *ifl);
// The call-control block kept in a unit's PPP state, or NULL.
const uint8_t *ppp_ifl_call_control(ifl_t *ifl);
// The call-control block a unit keeps itself, or NULL.
const uint8_t *ifl_call_control(ifl_t *ifl);
bool uppp_iff_info_present(ifl_t *ifl);
// Element 147 of a family information reply (kind 3 only).
int uppp_iff_info(int op, iff_t *iff, struct ifd_devinfo_buf *win);
bool is_ml_link_ifl(ifl_t *ifl);
// Whether PPP is changing an interface address itself (routes changed
// then are not replicated).
int ppp_addr_change_context(void);
// The index objects of a member link's member family: its link id and,
// once bound with a link next hop, the next hop's index and its bundle's
// index and generation; no bytes are appended.
int ml_iffinfo(iff_t *iff, struct ifd_devinfo_buf *win, struct if_idx_obj *objs);
__END_DECLS

// ---- encapsulation statistics of the PPP record ----
// The statistics area of a unit's PPP record: PPP_ENCAP_STATS_WORDS 32-bit
// counters, NULL without a record.
#define PPP_ENCAP_STATS_WORDS 6
__BEGIN_DECLS
uint32_t *ppp_ifl_encap_stats(ifl_t *ifl);
__END_DECLS
