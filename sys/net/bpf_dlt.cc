// Link types of capture taps, as tables by media type and encapsulation.
// A reader's decoder picks its dissector from the link type alone, so the
// value must follow the device's framing exactly.

#include "net/bpf_dlt.h"

#include "libkern/itable.h"
#include "sys/errno.h"
#include "sys/libkern.h"

namespace {

template <size_t N>
constexpr bool in(uint8_t v, const uint8_t (&set)[N]) {
  for (uint8_t s : set)
    if (s == v) return true;
  return false;
}

// Encapsulations framed as the same link type across several tables.
constexpr uint8_t kEncapPpp[] = {5, 10, 28, 48, 49, 50, 65, 66, 67};

constexpr int kMediaNoTap = BPF_NO_DLT;
// Link type by media type where the media type alone decides; 0x100 marks a
// media type decided by the encapsulation or other fields.
constexpr int kByField = 0x100;
constexpr int kMediaDlt[] = {
    kMediaNoTap, 0,   0,           178,         10,  kMediaNoTap, kByField, kByField,  // 0-7
    8,           kByField, kMediaNoTap, 0,   0,   0,           0,        kByField,   // 8-15
    132,         133, kMediaNoTap, 164,         kByField, 136, 136,      136,        // 16-23
    0,           kMediaNoTap, 167, kByField, kByField, kMediaNoTap, 183,   200,      // 24-31
    kMediaNoTap, 178, 178,         kMediaNoTap,                                      // 32-35
};

constexpr uint16_t kAtmCells[] = {549, 551, 552, 553, 554, 555, 608, 661, 1550, 1551, 1555, 1567, 1568};

int media_dlt(const ifd_t *ifd, const ifl_t *ifl) {
  uint8_t media = ifd->ifd_media_type;
  if (media >= sizeof kMediaDlt / sizeof kMediaDlt[0]) return BPF_NO_DLT;
  int dlt = kMediaDlt[media];
  if (dlt != kByField) return dlt;
  uint8_t encap = ifd->ifd_encap;
  bool unit16 = ifl != nullptr && ifl->ifl_subtype == 16;
  switch (media) {
    case 6:
      if (encap == 0 || encap == 4) return 179;
      if (in(encap, kEncapPpp)) return 180;
      if (encap == 6) return 181;
      if (encap == 17) return 130;
      if (encap == 18) return 131;
      return BPF_NO_DLT;
    case 7: return encap == 0 || encap == 4 ? 179 : BPF_NO_DLT;
    case 9: return (ifd->ifd_atm_opts & 0x08) ? 135 : 137;
    case 15:
      if (encap != 19) return BPF_NO_DLT;
      return unit16 ? 131 : 130;
    case 20:
      if (encap == 40) {
        if (ifl == nullptr) return BPF_NO_DLT;
        return unit16 ? 131 : 130;
      }
      return encap == 39 ? 134 : BPF_NO_DLT;
    case 27:
      if (encap == 0 || encap == 4) return 179;
      if (encap == 6) return 181;
      if (encap == 40) return 130;
      return BPF_NO_DLT;
    case 28: return ifd->ifd_hwcode == 1596 ? 194 : 174;
    default: return BPF_NO_DLT;
  }
}

}  // namespace

uint32_t bpf_hdrlen(uint32_t l2len) { return ((l2len + 63) & ~3u) - l2len; }

int bpf_attach_dlt(const ifd_t *ifd, const ifl_t *ifl) { return media_dlt(ifd, ifl); }

uint32_t bpf_getdlt(const ifd_t *ifd, const ifl_t *ifl) {
  if (ifd->ifd_media_type == 9) {
    for (uint16_t code : kAtmCells)
      if (ifd->ifd_hwcode == code) return 135;
    return 137;
  }
  int dlt = media_dlt(ifd, ifl);
  return dlt == BPF_NO_DLT ? 0 : static_cast<uint32_t>(dlt);
}

uint32_t bpf_encap_change_dlt(uint8_t encap, uint32_t dlt) {
  if (encap == 4) return 179;
  if (in(encap, kEncapPpp)) return 180;
  if (encap == 6) return 181;
  return dlt;
}

int bpf_attach_adjust_dlt(const ifd_t *ifd, const ifl_t *ifl, uint32_t *dlt) {
  uint8_t encap = ifd->ifd_encap;
  switch (encap) {
    case 17: *dlt = ifl != nullptr && ifl->ifl_subtype == 16 ? 131 : 130; return 0;
    case 18: *dlt = 131; return 0;
    case 20:
    case 31:
      if (ifl == nullptr || iftable[1] == nullptr || itable32_lookup(iftable[1], &ifl->ifl_index) == nullptr)
        return EOPNOTSUPP;
      *dlt = 178;
      return 0;
    case 39: *dlt = 134; return 0;
    case 44: {
      if (ifl == nullptr) return EOPNOTSUPP;
      constexpr uint8_t kPpp[] = {10, 11, 12, 70};
      constexpr uint8_t kEther[] = {13, 14, 27, 39, 49, 50, 57};
      if (in(ifl->ifl_encap, kPpp)) *dlt = 180;
      else if (in(ifl->ifl_encap, kEther)) *dlt = 178;
      return 0;
    }
    case 56: {
      if (ifl == nullptr) {
        *dlt = 167;
        return 0;
      }
      // The unit's underlying interface: the controlling device when there
      // is one, else the unit's own device.
      const ifd_t *under = ifl->ifl_dev;
      if (under != nullptr && under->ifd_controller != nullptr) under = under->ifd_controller;
      if (under == nullptr) return 0;
      const char *n = under->ifd_name;
      if (strncmp(n, "at", 2) == 0) *dlt = 168;
      else if (strncmp(n, "fe", 2) == 0 || strncmp(n, "xe", 2) == 0 || strncmp(n, "ge", 2) == 0) *dlt = 167;
      return 0;
    }
    default: *dlt = bpf_encap_change_dlt(encap, *dlt); return 0;
  }
}
