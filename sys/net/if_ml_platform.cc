// platform: the link-services multilink module's record of its devices
// (see if_ml_platform.h): the member fields and multilink parts of the
// devices it serves, in a small table here.

#include "net/if_ml_platform.h"


namespace {

constexpr int kDevices = 64;

struct ml_dev {
  ifd_t *ifd;
  struct ml_member_fields mfr, mlp;
  struct ml_bundle_part bundle;
};
ml_dev devices[kDevices];

ml_dev *dev_of(ifd_t *ifd, bool make) {
  ml_dev *free_one = nullptr;
  for (ml_dev &d : devices) {
    if (d.ifd == ifd) return &d;
    if (d.ifd == nullptr && free_one == nullptr) free_one = &d;
  }
  if (!make || free_one == nullptr) return nullptr;
  *free_one = {};
  free_one->ifd = ifd;
  return free_one;
}

}  // namespace

extern "C" {

struct ml_member_fields *ml_ifd_member_fields(ifd_t *ifd, int encap) {
  if (ifd == nullptr || (encap != ML_ENCAP_MFR && encap != ML_ENCAP_MLPPP)) return nullptr;
  ml_dev *d = dev_of(ifd, true);
  if (d == nullptr) return nullptr;
  return encap == ML_ENCAP_MFR ? &d->mfr : &d->mlp;
}

struct ml_bundle_part *ml_ifd_bundle_part(ifd_t *ifd) {
  ml_dev *d = dev_of(ifd, true);
  return d != nullptr ? &d->bundle : nullptr;
}

void ml_ifd_forget(ifd_t *ifd) {
  if (ml_dev *d = dev_of(ifd, false); d != nullptr) *d = {};
}

}  // extern "C"
