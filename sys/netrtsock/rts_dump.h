#pragma once
// The dump context of the routing socket's sysctl dumps, shared by the
// table, route, next-hop and interface walkers, and the encoder that turns
// each message of a dump into its IDR bytes.

#include "sys/cdefs.h"
#include "sys/types.h"

struct rts_msg;
struct sysctl_req;

struct rts_dump_ctx {
  uint8_t rd_family;    // address family of the tables and routes dumped
  uint8_t rd_reqinfo;   // next-hop dump: the request-info byte filtered on
  uint64_t rd_mask;     // selection bits
  uint32_t rd_table;    // table id, or the next-hop adder
  uint32_t rd_counter;  // messages output so far
  int32_t rd_stop;      // first nonzero result of the output routine
  uint32_t rd_tmemsize;
  uint8_t *rd_tmem;     // scratch memory each message is encoded into
  struct sysctl_req *rd_req;
};

__BEGIN_DECLS
// Encodes the message in IDR form into the context's scratch memory,
// growing it when the dump copies data out; the encoded length, or 0 when
// the memory cannot grow.
uint32_t sysctl_rts_msg_encode_idl(struct rts_msg *msg, struct rts_dump_ctx *ctx);
// Grows the scratch memory to at least len bytes, doubling from 256: 0, or
// ENOBUFS, also recorded as the dump's stop code.
int sysctl_grow_tmem(struct rts_dump_ctx *ctx, uint32_t len);
// Frees the scratch memory.
void sysctl_free_tmem(struct rts_dump_ctx *ctx);
__END_DECLS
