#pragma once
// The sysctl dump walkers of the interface hierarchy: each device with its
// units, their families, addresses and circuits, as encoded messages.

#include "sys/cdefs.h"
#include "sys/types.h"

struct ifd;
struct ifl;
struct ifvc;
struct rts_dump_ctx;

// Selection bits of the dump context's mask.
#define RTS_DUMP_IFD (1ull << 0)
#define RTS_DUMP_IFL (1ull << 1)
#define RTS_DUMP_IFF (1ull << 2)
#define RTS_DUMP_IFA (1ull << 3)
#define RTS_DUMP_NOIDX_IFF (1ull << 4)  // objects without an index, and their families
#define RTS_DUMP_NOIDX_IFA (1ull << 5)  // objects without an index, and their addresses
#define RTS_DUMP_IFVC (1ull << 18)
#define RTS_IFD_DUMP_FLAGS 0x618eu
#define RTS_IFL_DUMP_FLAGS 0x7bu

__BEGIN_DECLS
// Each returns the context's stop code (0 to go on).
int sysctl_dumpifd(struct rts_dump_ctx *ctx, struct ifd *ifd);
int sysctl_dumpifl(struct rts_dump_ctx *ctx, struct ifl *ifl);
int sysctl_dumpifvc(struct rts_dump_ctx *ctx, struct ifvc *vc);
__END_DECLS
