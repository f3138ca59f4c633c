/*
 * Collects the releases that the linker's wrap option diverts here in one list shared by both
 * entry points, and runs them when a test asks. Null arguments are dropped on entry, so each
 * queued entry has something to release.
 */
#include "delay_unref_support.h"

#include <vector>

#include "lib/libifstate/rtsock_ifstate.h"
#include "netrtsock/rtsock_ifstate_nh.h"
#include "kernel_names.h"
#include "sys/malloc.h"

namespace {
// A waiting release: a next hop with its completion, or a completion node.
struct release {
  rnh_t *nh;
  void (*done)(rnh_t *);
  rts_ifs_subs *node;
};
std::vector<release> &waiting() {
  static std::vector<release> w;
  return w;
}
}  // namespace

extern "C" void __wrap_rnh_unrecorded_unref(rnh_t *member, void (*done)(rnh_t *)) {
  if (member != nullptr) waiting().push_back({member, done, nullptr});
}

extern "C" void __wrap_rts_unrecorded_subs(rts_ifs_subs *node) {
  if (node != nullptr) waiting().push_back({nullptr, nullptr, node});
}

void rts_delay_unref_ack_all() {
  while (!waiting().empty()) {
    // The batch is moved out first, because a release may queue more while the loop runs; the
    // outer loop takes those in another pass.
    auto w = std::move(waiting());
    waiting().clear();
    for (const release &r : w) {
      if (r.node != nullptr) {
        if (r.node->done != nullptr) r.node->done(r.node, IFS_MSG_DEL, 1);
        if (r.node->free_when_done) kern_free(r.node, M_IFSTATE);
      } else if (r.done != nullptr) {
        r.done(r.nh);
      } else {
        rnh_unhold(r.nh);
      }
    }
  }
}

unsigned rts_delay_unref_pending() { return static_cast<unsigned>(waiting().size()); }
