// interim: the dialer layer is not built. The dialer operation of a
// device and the subordinate of a dialer unit are what a test names; no
// device has either otherwise.

#include "net/if_dialer.h"

namespace {

constexpr int kEntries = 16;
struct {
  const ifd_t *ifd;
  const struct if_dialer_ops *ops;
} ops_table[kEntries];
struct {
  const ifl_t *dialer;
  ifd_t *sub;
  ifl_t *sub_ifl;
} subordinates[kEntries];

}  // namespace

extern "C" {

struct ifd *if_dl_get_subordinate(struct ifl *dialer, struct ifl **out) {
  *out = nullptr;
  for (auto &s : subordinates)
    if (dialer != nullptr && s.dialer == dialer) {
      *out = s.sub_ifl;
      return s.sub;
    }
  return nullptr;
}

const struct if_dialer_ops *if_dialer_ops_of(const ifd_t *ifd) {
  for (auto &e : ops_table)
    if (ifd != nullptr && e.ifd == ifd) return e.ops;
  return nullptr;
}

void dialer_interim_set_ops(const ifd_t *ifd, const struct if_dialer_ops *ops) {
  for (auto &e : ops_table)
    if (e.ifd == ifd || e.ifd == nullptr) {
      e.ifd = ops != nullptr ? ifd : nullptr;
      e.ops = ops;
      return;
    }
}

void dialer_interim_set_subordinate(const ifl_t *dialer, ifd_t *sub, ifl_t *sub_ifl) {
  for (auto &s : subordinates)
    if (s.dialer == dialer || s.dialer == nullptr) {
      s.dialer = sub != nullptr ? dialer : nullptr;
      s.sub = sub;
      s.sub_ifl = sub_ifl;
      return;
    }
}

// interim: dialer bundles keep no reset state; the call only returns.
void dialer_ml_set_reset_state(struct ifl *, int) {}

void dialer_interim_reset(void) {
  for (auto &e : ops_table) e = {};
  for (auto &s : subordinates) s = {};
}

}  // extern "C"
