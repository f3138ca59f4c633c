// interim: shared uplinks are not built; no unit has a partner.

#include "net/if_pred.h"

extern "C" __weak const ifl_t *sul_ifl_first_partner(const ifl_t *) { return nullptr; }
