// interim: no forwarding-engine peers exist yet, so there is no pending
// work to push; the calls are only recorded. The peer layer replaces this
// file.
#include "netpfe/peer_sync.h"

uint32_t peer_update_synchronous_calls;
int peer_update_synchronous_last;

extern "C" void peer_update_synchronous(int flag) {
  peer_update_synchronous_calls++;
  peer_update_synchronous_last = flag;
}
