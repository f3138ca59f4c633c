#pragma once
// A link partner's scheduled changes, as the NIC models' "link" settings
// give them: "up@MS,down@MS,..." (milliseconds of board time from now).

#include <cstdint>
#include <utility>
#include <vector>

// The changes in order, (board time in ns, up); a malformed entry stops the
// board with a message naming the setting.
std::vector<std::pair<uint64_t, bool>> board_link_schedule(const char *setting, const char *value);
