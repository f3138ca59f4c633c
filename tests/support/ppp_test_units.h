#pragma once
// PPP state for units a test makes by hand (ppp_test_units.cc).

#include "net/if_var.h"
#include "sys/cdefs.h"

struct ppp_ifl;

__BEGIN_DECLS
// Gives a unit a PPP record of its own when it has none (NULL without
// memory); its removal, with the user-space PPP state the record holds.
struct ppp_ifl *ppp_test_attach(ifl_t *ifl);
void ppp_test_detach(ifl_t *ifl);
__END_DECLS
