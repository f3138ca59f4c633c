// interim: the VPLS layer keeps no auxiliary counters yet; every family's are zero.

#include "netvpls/vpls_aux.h"

#include "sys/libkern.h"

__attribute__((weak)) void vpls_iff_aux_stats_get(struct iff *, uint8_t *out) { memset(out, 0, 12); }
