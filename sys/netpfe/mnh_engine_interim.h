#pragma once
// interim: the aggregate drivers are not built yet; tests set what they
// would report.

#include "sys/cdefs.h"
#include "sys/types.h"

__BEGIN_DECLS
// Member links of an aggregate unit, by unit index (NULL: none aggregate).
extern uint32_t (*pfe_agg_child_links_hook)(uint32_t ifl_index);
__END_DECLS
