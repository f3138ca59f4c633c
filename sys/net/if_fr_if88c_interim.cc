// interim: the frame-relay layer is not built and keeps no DLCI trees:
// no unit has a DLCI node.

#include "net/if_fr.h"

extern "C" __weak struct dlci_node *dlci_node_from_dlci_tree(ifl_t *, uint32_t) { return nullptr; }
