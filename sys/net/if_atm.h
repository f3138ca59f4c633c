#pragma once
// What the ATM layer keeps of a virtual path and of a deleted circuit's
// layer-2 identity, as interface messages and replication read them.

#include "net/if_var.h"

#define IFD_KIND_ATM 9

struct ifvp {
  ifd_t *ifvp_ifd;
  uint16_t ifvp_avpi;  // the virtual path identifier
  uint16_t ifvp_word;  // a path attribute daemons set
  struct rts_ifstate *ifvp_ifstate;
};

struct ifvc_l2_ident {
  uint32_t vc_word;
  uint8_t mode;
  uint8_t plain;
  uint32_t cap_word;
};

__BEGIN_DECLS
void atm_fill_ifvc_del_ident(struct ifvc *vc, struct ifvc_l2_ident *out);
__END_DECLS

__BEGIN_DECLS
// The circuit of a unit whose channel cookie this is, NULL when none.
struct ifvc *vpci_node_from_vpci_tree(ifl_t *ifl, uint32_t cookie);
__END_DECLS
