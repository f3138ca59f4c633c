// interim: the ATM layer keeps no VC nodes of its own: a unit's circuit
// is found among its circuits by its number, which stands for the
// driver's channel cookie.

#include "net/if_atm.h"
#include "net/if_tree.h"

extern "C" __weak struct ifvc *vpci_node_from_vpci_tree(ifl_t *ifl, uint32_t cookie) {
  if (ifl == nullptr) return nullptr;
  for (struct ifvc *vc = ifvc_findnext(ifl, nullptr); vc != nullptr; vc = ifvc_findnext(ifl, vc))
    if (vc->ifvc_num == cookie) return vc;
  return nullptr;
}
