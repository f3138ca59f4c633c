// What the interface predicates need of their neighbours.
// interim: the dialer layer is not built yet: no unit has a dialer pool.
// It replaces its weak definition here.

#include "net/if_pred.h"

extern "C" {
__weak bool ifl_has_dialer_pool(const ifl_t *) { return false; }
}
