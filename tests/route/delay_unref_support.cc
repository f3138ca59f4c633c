#include "delay_unref_support.h"

#include <utility>
#include <vector>

namespace {
std::vector<std::pair<rnh_t *, void (*)(rnh_t *)>> &waiting() {
  static std::vector<std::pair<rnh_t *, void (*)(rnh_t *)>> w;
  return w;
}
}  // namespace

extern "C" void __wrap_rnh_unrecorded_unref(rnh_t *member, void (*done)(rnh_t *)) {
  if (member != nullptr) waiting().emplace_back(member, done);
}

void rts_delay_unref_ack_all() {
  while (!waiting().empty()) {
    auto w = std::move(waiting());
    waiting().clear();
    for (auto [nh, done] : w) {
      if (done != nullptr)
        done(nh);
      else
        rnh_unhold(nh);
    }
  }
}

unsigned rts_delay_unref_pending() { return static_cast<unsigned>(waiting().size()); }
