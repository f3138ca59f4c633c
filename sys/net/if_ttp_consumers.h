#pragma once
// What TTP hands to the link layers and tunnels, and a record of what the
// stand-ins of the packets' consumers were given.

#include "net/if_var.h"
#include "sys/cdefs.h"

#include <cstdint>

struct mbuf;

// One call of a consumer stand-in: its name, the packet's receiving
// interface, length and first bytes, and the protocol it was given.
struct ttp_consumer_call {
  const char *who;
  uint32_t rcvif;
  int len;
  int proto;
  uint64_t tags;  // bit t: the packet carried a tag of type t (below 64)
  uint8_t head[64];
};
#define TTP_CONSUMER_CALLS 32

__BEGIN_DECLS
extern struct ttp_consumer_call ttp_consumer_calls[TTP_CONSUMER_CALLS];
extern unsigned ttp_consumer_ncalls;
void ttp_consumer_record(const char *who, const struct mbuf *m, int proto);
void ttp_consumer_reset(void);

// Link layers.
struct mbuf *ether_set_vlan_user_prior(ifl_t *ifl, struct mbuf *m);
// Tunnels: link input of GRE devices (net/if_gresubr.cc: 0 or the errno of
// a dropped packet; consumed) and the logical-tunnel queues.
int gre_l2input(ifl_t *ifl, struct mbuf *m);
extern int lt_output_queue, lt_output_restricted_queue;
// The logical-tunnel output queue of a device.
int ttp_lt_output_queue(const ifd_t *ifd);
// Counts a received packet in a logical interface's input counters.
void ttp_consumer_count_ifl_input(ifl_t *ifl, const struct mbuf *m);
__END_DECLS
