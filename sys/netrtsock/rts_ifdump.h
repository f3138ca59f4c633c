#pragma once
// interim: the sysctl dump context shared with the route-table walkers is
// not built; this holds what the interface walkers read, and its output
// operation takes the built message list and encodes it itself.

#include "sys/cdefs.h"
#include "sys/types.h"

struct mbuf;

struct rts_ifdump_ctx {
  uint64_t mask;  // bit 0 devices, 1 units, 2 families, 3 addresses, 4-5 index-less objects, 18 circuits
  uint32_t seq;   // the last sequence number handed out
  int stop;       // nonzero ends the walk
  void *cookie;
  int (*output)(void *cookie, struct mbuf *msg);
};

#define RTS_DUMP_CIRCUITS (1ull << 18)
