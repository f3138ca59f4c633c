#pragma once
// What the forwarding-engine statistics layer keeps of one query for the
// routing socket: the requester's socket and request, the flags of the
// answer and the two counter pairs the engines returned.

#include "sys/cdefs.h"
#include "sys/types.h"

struct mbuf;
struct socket;

struct rt_pfestat_req {
  struct socket *rpr_so;   // NULL once the requester has gone
  struct mbuf *rpr_req;    // a copy of the request packet
  uint8_t rpr_flags;
  uint64_t rpr_bytes[2];
  uint64_t rpr_packets[2];
};
