// interim: circuit messages are not built yet, so a dump lists no circuit.

#include "netrtsock/rts_ifdump.h"
#include "netrtsock/rts_dump.h"

extern "C" __weak int sysctl_dumpifvc(struct rts_dump_ctx *ctx, struct ifvc *) { return ctx->rd_stop; }
