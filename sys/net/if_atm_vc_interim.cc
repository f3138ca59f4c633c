// interim: the ATM layer's device operations for the IPv4 families
// answer through the device's own table; a device without one (no driver
// module gives it one yet) has a 4-byte VC header, adds nothing and
// supports no optional operation.

#include "net/if_atm.h"

#include "net/if_link_stat87b_interim.h"
#include "net/if_stats.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"

namespace {

constexpr int kDefaultHdrLen = 4;
constexpr uint8_t kEncapEoa = 41;
constexpr uint8_t kBridgedLlc[10] = {0xaa, 0xaa, 0x03, 0x00, 0x80, 0xc2, 0x00, 0x07, 0x00, 0x00};

const struct atm_ifd_ops *ops_of(const ifd_t *ifd) { return ifd != nullptr ? ifd->ifd_atm_ops : nullptr; }

}  // namespace

extern "C" {

__weak int atm_hdr_len(ifd_t *ifd) {
  const struct atm_ifd_ops *o = ops_of(ifd);
  return o != nullptr && o->hdr_len != nullptr ? o->hdr_len(ifd) : kDefaultHdrLen;
}

__weak int atm_hdr_full(ifd_t *ifd, ifl_t *ifl, int x) {
  const struct atm_ifd_ops *o = ops_of(ifd);
  return o != nullptr && o->hdr_full != nullptr ? o->hdr_full(ifd, ifl, x) : 1;
}

__weak int atm_encap_build(ifd_t *ifd, ifl_t *ifl, int x, uint8_t *place, int kind, int *len) {
  const struct atm_ifd_ops *o = ops_of(ifd);
  if (o != nullptr && o->encap_build != nullptr) return o->encap_build(ifd, ifl, x, place, kind, len);
  // A device of its own writes the bridged LLC header of Ethernet over
  // ATM, unless it inserts it itself.
  if (kind != 2 || len == nullptr) return 0;
  *len = 0;
  if (ifl != nullptr && ifl->ifl_encap == kEncapEoa && !atm_capable(ifd, ATM_CAP_EOA_LLC)) {
    memcpy(place, kBridgedLlc, sizeof kBridgedLlc);
    *len = sizeof kBridgedLlc;
  }
  return 0;
}

__weak int atm_encap61_ok(ifl_t *ifl) {
  const struct atm_ifd_ops *o = ops_of(ifl != nullptr ? ifl->ifl_dev : nullptr);
  return o != nullptr && o->encap61_ok != nullptr ? o->encap61_ok(ifl) : 0;
}

__weak int atm_capable(ifd_t *ifd, int capability) {
  const struct atm_ifd_ops *o = ops_of(ifd);
  return o != nullptr && o->capable != nullptr ? o->capable(ifd, capability) : 0;
}

__weak int atm_vc_id(ifd_t *ifd, int a, int b, const void *cookie, int c, uint8_t *out) {
  const struct atm_ifd_ops *o = ops_of(ifd);
  if (o != nullptr && o->vc_id != nullptr) return o->vc_id(ifd, a, b, cookie, c, out);
  // Without a device answer the VCI stands for the identifier.
  const auto *k = static_cast<const uint8_t *>(cookie);
  out[0] = k[2];
  out[1] = k[3];
  return 0;
}

}  // extern "C"
