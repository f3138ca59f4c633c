// interim: the engine drivers' dialer operations are not built. The dialer
// operation of a device is what a test names; no device has one otherwise.

#include "net/if_dialer.h"

namespace {

constexpr int kEntries = 16;
struct {
  const ifd_t *ifd;
  const struct if_dialer_ops *ops;
} ops_table[kEntries];

}  // namespace

extern "C" {

const struct if_dialer_ops *if_dialer_ops_of(const ifd_t *ifd) {
  for (auto &e : ops_table)
    if (ifd != nullptr && e.ifd == ifd) return e.ops;
  return nullptr;
}

void dialer_interim_set_ops(const ifd_t *ifd, const struct if_dialer_ops *ops) {
  // The device's own entry first, so that it is replaced or cleared rather
  // than shadowed by a second one.
  for (auto &e : ops_table)
    if (e.ifd == ifd && ifd != nullptr) {
      e.ifd = ops != nullptr ? ifd : nullptr;
      e.ops = ops;
      return;
    }
  if (ops == nullptr) return;
  for (auto &e : ops_table)
    if (e.ifd == nullptr) {
      e.ifd = ifd;
      e.ops = ops;
      return;
    }
}

void dialer_interim_reset(void) {
  for (auto &e : ops_table) e = {};
}

}  // extern "C"
