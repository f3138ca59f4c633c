// platform: the link-services multilink module's record of its devices
// (see if_ml_platform.h): the member fields and multilink parts of the
// devices it serves, in a small table here.

#include "net/if_ml_platform.h"

#include "sys/errno.h"
#include "sys/syslog.h"

namespace {

constexpr int kDevices = 64;

struct ml_dev {
  ifd_t *ifd;
  struct ml_member_fields mfr, mlp;
  struct ml_bundle_part bundle;
};
ml_dev devices[kDevices];

// A device's record; with `make`, a new one when it has none, or NULL and a
// log line when every record is taken.
ml_dev *dev_of(ifd_t *ifd, bool make) {
  if (ifd == nullptr) return nullptr;
  ml_dev *free_one = nullptr;
  for (ml_dev &d : devices) {
    if (d.ifd == ifd) return &d;
    if (d.ifd == nullptr && free_one == nullptr) free_one = &d;
  }
  if (!make) return nullptr;
  if (free_one == nullptr) {
    kern_log(LOG_ERR, "%s: no room for the multilink record of %s (%d devices)\n", "ml_ifd_record", ifd->ifd_name,
             kDevices);
    return nullptr;
  }
  *free_one = {};
  free_one->ifd = ifd;
  return free_one;
}

bool member_encap(int encap) { return encap == ML_ENCAP_MFR || encap == ML_ENCAP_MLPPP; }

}  // namespace

extern "C" {

struct ml_member_fields *ml_ifd_member_fields(ifd_t *ifd, int encap) {
  if (!member_encap(encap)) return nullptr;
  ml_dev *d = dev_of(ifd, true);
  if (d == nullptr) return nullptr;
  return encap == ML_ENCAP_MFR ? &d->mfr : &d->mlp;
}

const struct ml_member_fields *ml_ifd_member_fields_find(ifd_t *ifd, int encap) {
  if (!member_encap(encap)) return nullptr;
  const ml_dev *d = dev_of(ifd, false);
  if (d == nullptr) return nullptr;
  return encap == ML_ENCAP_MFR ? &d->mfr : &d->mlp;
}

int ml_ifd_record_make(ifd_t *ifd) {
  if (ifd == nullptr) return EINVAL;
  return dev_of(ifd, true) != nullptr ? 0 : ENOSPC;
}

struct ml_bundle_part *ml_ifd_bundle_part(ifd_t *ifd) {
  ml_dev *d = dev_of(ifd, true);
  return d != nullptr ? &d->bundle : nullptr;
}

void ml_ifd_forget(ifd_t *ifd) {
  if (ml_dev *d = dev_of(ifd, false); d != nullptr) *d = {};
}

}  // extern "C"
