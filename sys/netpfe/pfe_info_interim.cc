// interim: the peer lookups by address move to the peer layer's own lookups
// The listener peer that serves an internal-network address: for an
// address of this chassis the peer with exactly that address (same chassis
// 1), for another chassis the peer with that chassis's component-1 address
// (same chassis 0); none when no listener peer has the address.

#include "netpfe/pfe_info.h"

#include "netpfe/pfe_peer.h"
#include "nettnp/tnp.h"
#include "sys/libkern.h"

extern "C" struct pfe_peer *pfe_peer_get_remote_peer(const uint8_t addr[4], int *same) {
  uint32_t a;
  memcpy(&a, addr, 4);
  const uint32_t chassis = (a >> 24) & 0x3f;
  const bool local = chassis == tnp_chassis_id;
  if (!local) a = (chassis << 24) | 1;
  struct pfe_peer **e = pfe_listener_find_by_address(a);
  if (e == nullptr) return nullptr;
  if (same != nullptr) *same = local ? 1 : 0;
  return *e;
}
