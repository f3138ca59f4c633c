// interim: the IPv6 layer has no services family yet. An IPv6 family on a
// services unit is a plain family record with the request's flags and
// filters and the unit's MTU, without next hops or addresses.

#include "net/if_family.h"
#include "net/if_services.h"
#include "sys/cdefs.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/socket.h"

extern "C" __weak int in6_services_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                                             struct iff_filter *filter) {
  *out = nullptr;
  switch (op) {
    case IFOP_ADD: {
      if (req == nullptr) return EINVAL;
      auto *f = static_cast<iff_t *>(malloc(sizeof(iff_t), M_IFFAMILY, M_NOWAIT | M_ZERO));
      if (f == nullptr) return ENOMEM;
      f->iff_af = AF_INET6;
      f->iff_ifl = ifl;
      f->iff_mtu = ifl->ifl_mtu;
      f->iff_rtb_id = req->ifr_rtb_id;
      f->iff_flags = static_cast<uint64_t>(req->ifr_flags[1]) << 32 | req->ifr_flags[0];
      bool changed = false;
      int e = filter != nullptr ? iff_copy_filter(f, filter, &changed) : 0;
      if (e == 0) e = iff_attach(ifl, f);
      if (e != 0) {
        iff_free_filter(f);
        free(f, M_IFFAMILY);
        return e;
      }
      *out = f;
      return 0;
    }
    case IFOP_CHANGE:
      *out = iff;
      return 0;
    case IFOP_DELETE:
      iff_detach(iff);
      iff_free_filter(iff);
      free(iff, M_IFFAMILY);
      return 0;
    default: return EOPNOTSUPP;
  }
}
