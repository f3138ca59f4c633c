// interim: the ATM layer does not yet give a deleted circuit its
// layer-2 identity (the management unit's VC information).

#include "net/if_atm.h"

extern "C" __weak void atm_fill_ifvc_del_ident(struct ifvc *, struct ifvc_l2_ident *) {}
