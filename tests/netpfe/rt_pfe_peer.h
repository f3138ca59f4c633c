#pragma once
// The test peer as an engine that reads the route and next-hop messages:
// the peer records take what a case names, and what reached the peer
// since the last look comes back decoded by the peer's own reader.

#include "peer_ipc_fixture.h"

#include "peer/route_decode.h"

#include <algorithm>
#include <string>
#include <vector>

namespace tnpt {

class RtPeer : public PeerIpc {
 protected:
  static void take(struct pfe_peer *p, int type, int subtype) {
    p->peer_rcv_table[PFE_RCV_CODES + 41 * type + subtype] = PFE_RCV_ALWAYS;
  }
  std::vector<tnp_peer::rt_msg> got(struct pfe_peer *p) {
    EXPECT_EQ(peer_flush(p), 0);
    std::vector<bytes> all = received();
    std::vector<bytes> fresh(all.begin() + static_cast<long>(std::min(seen_, all.size())), all.end());
    seen_ = all.size();
    return tnp_peer::rt_decode_all(fresh);
  }
  static std::string faults(const tnp_peer::rt_msg &m) {
    std::string s;
    for (const std::string &f : m.faults) s += f + "; ";
    return s;
  }
  size_t seen_ = 0;
};

}  // namespace tnpt
