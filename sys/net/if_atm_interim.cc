// interim: the ATM layer is not built: a deleted circuit keeps no
// layer-2 identity.

#include "net/if_atm.h"

extern "C" __weak void atm_fill_ifvc_del_ident(struct ifvc *, struct ifvc_l2_ident *) {}
