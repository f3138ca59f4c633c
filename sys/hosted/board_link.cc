// The NIC models' scheduled link changes (board_link.h).

#include "board_link.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "board_dev.h"
#include "board_impl.h"

// Splits the setting at its commas and turns each item into an absolute board time and a link
// state, kept in the order written, not sorted; an empty value gives no events.
std::vector<std::pair<uint64_t, bool>> board_link_schedule(const char *setting, const char *value) {
  std::vector<std::pair<uint64_t, bool>> events;
  const std::string all = value;
  size_t pos = 0;
  while (pos < all.size()) {
    const size_t comma = all.find(',', pos);
    const std::string item = all.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    unsigned long long ms;
    char state[8];
    if (sscanf(item.c_str(), "%7[a-z]@%llu", state, &ms) != 2 || (strcmp(state, "up") && strcmp(state, "down")))
      board_fail("board: %s entry \"%s\" is not up@MS or down@MS", setting, item.c_str());
    // Each delay counts from now, not from the entry before: "down@250" parsed at 1000000000 ns
    // becomes {1250000000, false}.
    events.push_back({board_time_ns() + ms * 1000000ull, strcmp(state, "up") == 0});
    if (comma == std::string::npos) break;
    // After a trailing comma this equals the length and the loop ends; a doubled comma yields an
    // empty item, which fails the parse.
    pos = comma + 1;
  }
  return events;
}
