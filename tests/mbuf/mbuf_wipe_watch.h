#pragma once
// Packet buffers as they reach their zones, in a binary linked with
// -Wl,--wrap=uma_zfree_arg: every freed mbuf's own data area and every
// freed cluster is searched for the secrets being watched, and the mbufs
// marked M_WIPE are checked to be zero.

#include <cstdint>
#include <string>
#include <vector>

namespace mbt {

struct wipe_report {
  int marked = 0;         // freed mbufs marked M_WIPE
  int marked_shared = 0;  // of those, holders of a cluster still referenced elsewhere
  int marked_dirty = 0;   // marked mbufs (or their packet cluster) not zero
  int leaks = 0;          // freed items that held a watched secret
  std::vector<std::string> where;  // what leaked: the zone and the offset
};

// Watches for any of `secrets` (each at least 4 bytes) from now on.
void wipe_watch_start(const std::vector<std::vector<uint8_t>> &secrets);
// What was freed since the start; the watch ends.
wipe_report wipe_watch_stop();
// The windows of `len` bytes of a secret, as secrets to watch: a piece of
// it copied on its own is found too.
std::vector<std::vector<uint8_t>> wipe_windows(const std::vector<uint8_t> &secret, size_t len);

}  // namespace mbt
