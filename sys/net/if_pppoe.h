#pragma once
// What the PPPoE layer offers the IPv4 family of a PPPoE unit: the header
// length of the session's encapsulation, the IPv4 MTU rule, and the
// session header template with and without the underlying device's
// current source MAC.

#include "net/if_var.h"

#define PPPOE_TEMPLATE_MAX 40
#define PPPOE_ETHER_HDRLEN 22  // Ethernet, PPPoE and PPP protocol bytes
#define PPPOE_MAX_MTU 1492
#define PPPOE_MTU_CONFIGURED 0x800  // family request flag: the MTU is configured
#define PPPOE_SRC_MAC 0x1           // unit state: the template takes the current source MAC

__BEGIN_DECLS
int pppoe_getrewrite_len(ifl_t *ifl);
[[nodiscard]] int pppoe_check_inet_mtu(ifl_t *ifl, uint32_t *mtu, int hdrlen, uint32_t flags);
[[nodiscard]] int pppoe_setrewrite_with_src_mac(ifl_t *ifl, const uint8_t *tmpl, uint8_t *out);
// The unit's PPPoE state flags (PPPOE_SRC_MAC).
uint32_t pppoe_ifl_flags(const ifl_t *ifl);
__END_DECLS
// Writes the template (up to PPPOE_TEMPLATE_MAX bytes) and its length
// into tmpl[0] and tmpl + 1. The forwarding side's three-argument form
// (netpfe/if_pfe_if88b_interim.h) is another routine of the same name.
[[nodiscard]] int pppoe_setrewrite(ifl_t *ifl, uint8_t *tmpl, const uint8_t *proto, int protolen, int flag);

// interim: the PPPoE layer is not built; the stand-in of
// if_pppoe_interim.cc keeps for each unit given a session here its
// underlying unit, the access concentrator's MAC, the source MAC, the
// VLAN tag, the session id and the MRU, and builds the RFC 2516 session
// header from them.
struct pppoe_interim_session {
  ifl_t *ps_under;          // the underlying Ethernet unit, NULL: missing
  uint8_t ps_encap;         // 0 Ethernet, 1 Ethernet over ATM, other: unsupported
  uint8_t ps_vc_hdrlen;     // VC header length over Ethernet over ATM
  uint8_t ps_ac_mac[6];
  uint8_t ps_src_mac[6];    // the underlying device's MAC, zero: none
  uint16_t ps_vlan;         // 0: no VLAN tag
  uint16_t ps_session;      // 0: no session up
  uint32_t ps_mru;
  uint32_t ps_flags;        // PPPOE_SRC_MAC
  bool ps_card_inserts_src; // the card puts in the source MAC itself
};
__BEGIN_DECLS
struct pppoe_interim_session *pppoe_interim_session_of(ifl_t *ifl, bool make);
void pppoe_interim_forget(ifl_t *ifl);
__END_DECLS
