#pragma once
// What the forwarding-engine test peer answers to the kernel's interface
// statistics commands: device (3/5), unit (3/25), circuit (3/82), the
// unit's egress and ingress queue sets (3/127, 3/165), the DSL lines
// (3/150, 3/159), tunnel information (3/64) and circuit-emulation counters
// (3/187), built with the peer's own encoder from the script's counters.

#include "peer/stats_answer.h"

#include <cstdint>
#include <vector>

namespace tnp_peer {

// The queues a unit's queue-set answer reports.
struct ifm_stats_script {
  uint16_t queues = 0;
};
ifm_stats_script &ifm_stats_config();

// The reply payloads of one interface-management command, none for a
// command the engine does not answer. Counter i of a reply is base + i;
// queue q's first counter is base + q.
std::vector<bytes> ifm_stats_answer(const stats_script &s, uint16_t subtype, const bytes &payload);

}  // namespace tnp_peer
