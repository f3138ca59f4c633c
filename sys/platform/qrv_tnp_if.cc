// The interface side of the internal network's neighbours, as the
// mastership and cluster code needs it: neighbours are kept per logical
// unit, a unit takes part only with a TNP family configured, and a
// neighbour learnt on a device carries the device's hardware address.

#include "platform/qrv_tnp_if.h"

#include "net/if_dl.h"
#include "net/if_tree.h"
#include "net/if_var.h"
#include "sys/libkern.h"
#include "sys/socket.h"

extern "C" int qrv_tnp_ifl_family(void *ifl, uint32_t *flags) {
  if (ifl == nullptr) return 0;
  iff_t *f = iff_find(static_cast<ifl_t *>(ifl), AF_TNP);
  if (f == nullptr) return 0;
  *flags = static_cast<uint32_t>(f->iff_flags);
  return 1;
}

extern "C" const char *qrv_tnp_ifl_name(void *ifl) {
  const auto *l = static_cast<const ifl_t *>(ifl);
  return l != nullptr && l->ifl_dev != nullptr ? l->ifl_dev->ifd_name : "?";
}

extern "C" int qrv_tnp_ifl_unit(void *ifl) {
  const auto *l = static_cast<const ifl_t *>(ifl);
  return l != nullptr ? static_cast<int>(l->ifl_subunit) : 0;
}

extern "C" struct ifl *qrv_tnp_find_unit(const char *name, uint32_t unit) {
  ifd_t *ifd = ifd_find(name, static_cast<unsigned>(strlen(name)));
  return ifd != nullptr ? ifl_find(ifd, unit) : nullptr;
}

extern "C" void qrv_tnp_ifl_hwaddr(const struct ifl *ifl, uint8_t hw[6]) {
  memset(hw, 0, 6);
  const ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
  unsigned alen = 0;
  const uint8_t *addr = ifd != nullptr ? sdl_addr_bytes(ifd->ifd_addrs[0], &alen) : nullptr;
  if (addr != nullptr && alen >= 6) memcpy(hw, addr, 6);
}
