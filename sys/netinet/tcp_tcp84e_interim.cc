// interim: the per-table MSS store is not built: no table has an MSS. The
// definitions are weak so that each layer replaces its own.

#include "netinet/tcp_var.h"

#include "sys/cdefs.h"

extern "C" {
__weak uint16_t tcpmss_get_mss_value(int, const char *, const void *, uint16_t, int) { return 0; }
}
