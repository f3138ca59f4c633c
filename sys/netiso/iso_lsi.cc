// The ISO family of label-switched units: a plain family record whose
// procedure table is empty (the unit takes no next-hop, address or output
// requests for ISO), one per unit, with the device's MTU or a smaller one
// asked for.

#include "netinet/in_pseudo.h"
#include "netiso/iso_link.h"
#include "netiso/iso_pseudo.h"
#include "net/if_family.h"
#include "net/if_tree.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/socket.h"

namespace {

constexpr uint32_t kMinMtu = 64;

uint32_t lsi_mtu(const ifl_t *ifl, uint32_t requested) {
  uint32_t dev = ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_mtu : 0;
  return requested != 0 && requested < dev ? requested : dev;
}

}  // namespace

const struct iff_procs iso_lsi_linkprocs = {};

int iso_lsi_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                      struct iff_filter *filter) {
  switch (op) {
    case IFOP_ADD:
      *out = nullptr;
      if (req->ifr_mtu >= 1 && req->ifr_mtu < kMinMtu) return EINVAL;
      if (iff_find(ifl, AF_ISO) != nullptr) return EISCONN;
      return in_pseudo::family_make(ifl, sizeof(iff_t), &iso_lsi_linkprocs, lsi_mtu(ifl, req->ifr_mtu), req, filter,
                                    AF_ISO, out);
    case IFOP_CHANGE:
      *out = iff;
      if (req->ifr_mtu >= 1 && req->ifr_mtu < kMinMtu) return EINVAL;
      return in_pseudo::family_store(iff, lsi_mtu(ifl, req->ifr_mtu), req, filter);
    case IFOP_DELETE:
      if (iff->iff_addrs != nullptr) {
        *out = iff;
        return EISCONN;
      }
      iff_detach(iff);
      iff_free_filter(iff);
      free(iff, M_IFFAMILY);
      *out = nullptr;
      return 0;
    default:
      if (out != nullptr) *out = nullptr;
      return EOPNOTSUPP;
  }
}
