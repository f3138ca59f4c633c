// platform: the forwarding-engine drivers' dialer operations. A driver
// that dials (the modem driver, a test's engine) installs the operation of
// each device it serves; a device no driver named has none.

#include "net/if_dialer.h"

#include "sys/errno.h"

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

int if_dialer_set_ops(const ifd_t *ifd, const struct if_dialer_ops *ops) {
  // The device's own entry first, so that it is replaced or cleared rather
  // than shadowed by a second one.
  for (auto &e : ops_table)
    if (e.ifd == ifd && ifd != nullptr) {
      e.ifd = ops != nullptr ? ifd : nullptr;
      e.ops = ops;
      return 0;
    }
  if (ops == nullptr) return 0;
  for (auto &e : ops_table)
    if (e.ifd == nullptr) {
      e.ifd = ifd;
      e.ops = ops;
      return 0;
    }
  // A device whose operation is not kept would dial through nothing.
  return ENOSPC;
}

void if_dialer_ops_reset(void) {
  for (auto &e : ops_table) e = {};
}

}  // extern "C"
