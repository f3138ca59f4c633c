// The interface context the filter interpreter reads, taken from the
// logical unit a packet came in on and from its device.

#include "net/dfw.h"
#include "net/if_var.h"
#include "net/if_var_calls.h"

extern "C" bool dfw_ifcontext_of_ifl(const struct ifl *ifl, struct dfw_ifcontext *ctx) {
  if (ifl == nullptr || ifl->ifl_dev == nullptr) return false;
  const ifd_t *ifd = ifl->ifl_dev;
  ctx->dic_ifl = const_cast<struct ifl *>(ifl);
  ctx->dic_rate = ifl->ifl_options;  // the unit's bandwidth
  ctx->dic_shaping_rate = rts_cos_get_shaping_rate_for_ifl(ifl->ifl_index);
  ctx->dic_devtype = ifd->ifd_media.ifm_porttype;
  ctx->dic_pfe = ifd->ifd_media.ifm_fpc_slot;
  return true;
}
