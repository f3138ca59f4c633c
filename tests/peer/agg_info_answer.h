#pragma once
// The test peer's answer to a bundle unit's get-info command (interface
// management, subtype 89): its share of the bundle's counters and of each
// member's, as an engine reports them, or a reply cut short on script.

#include <cstdint>
#include <utility>
#include <vector>

#include "peer/stats_answer.h"

namespace tnp_peer {

struct agg_info_script {
  size_t length = 1092;  // bytes of the reply; fewer make it short
  int short_index = -1;  // the engine whose reply has `length` (-1: every one)
  uint32_t header2 = 0;  // the bundle header's second word
  // The member entries in order: {ifl index, present word}.
  std::vector<std::pair<uint32_t, uint32_t>> members;
};
agg_info_script &agg_info_config();

// The reply to a command's payload (bundle unit index at 0, request id at
// 6): bundle counter i is base + i, member entry j's counter i is
// base + 100 (j + 1) + i.
bytes agg_info_answer(const stats_script &s, const bytes &payload);

}  // namespace tnp_peer
