// interim: the per-table TCP segment sizes are not built; a table's delete
// has no segment sizes to drop. The definition is weak so that TCP
// replaces it.

#include "netinet/ip_var.h"
#include "sys/cdefs.h"

extern "C" {
__weak void tcpmss_rtb_aux_delete(struct rtb *) {}
}
