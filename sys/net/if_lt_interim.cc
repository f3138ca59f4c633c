// interim: logical tunnels are not built yet. The prefix names peer unit 0
// (no unit records its peer), the Ethernet header is the unit's own or the
// device's address behind the neighbour's, a unit's encapsulation is its
// own engine code, and a device change leaves the family as it is.

#include "net/if_lt.h"

#include "net/if_dl.h"
#include "net/if_ether.h"
#include "sys/cdefs.h"
#include "sys/libkern.h"

extern "C" __weak int lt_ifl_l2hdr_compute(ifl_t *ifl, struct rnh *, const uint8_t *hdr, int hdrlen, uint8_t *out) {
  const uint8_t prefix[LT_PREFIX_LEN] = {0, 0, 0x80, ifl != nullptr ? ifl->ifl_encap : uint8_t{0}};
  memcpy(out, prefix, sizeof prefix);
  if (hdr != nullptr && hdrlen > 0) memmove(out + LT_PREFIX_LEN, hdr, static_cast<size_t>(hdrlen));
  return LT_PREFIX_LEN + (hdr != nullptr && hdrlen > 0 ? hdrlen : 0);
}

extern "C" __weak int lt_ether_hdr_build(uint8_t *buf, ifl_t *ifl, const uint8_t *mac) {
  const uint8_t *own = ether_ifl_enaddr(ifl);
  unsigned alen = 0;
  if (own == nullptr && ifl != nullptr && ifl->ifl_dev != nullptr) own = sdl_addr_bytes(ifl->ifl_dev->ifd_addrs[0], &alen);
  memcpy(buf, mac, ETHER_ADDR_LEN);
  if (own != nullptr) memcpy(buf + ETHER_ADDR_LEN, own, ETHER_ADDR_LEN);
  else memset(buf + ETHER_ADDR_LEN, 0, ETHER_ADDR_LEN);
  buf[12] = buf[13] = 0;
  return ETHER_HDR_LEN;
}

extern "C" __weak int lt_iff_ifchange(iff_t *, uint32_t, uint32_t) { return 0; }

extern "C" __weak uint8_t lt_ifl_encaps_to_ucode_encaps(uint8_t encaps) { return encaps; }
