// interim: VPLS static MAC routes are not built: a static route is a
// counted token; the lt information reply is empty, and the lt VPLS link
// table has no operations.

#include "netvpls/vpls_lt.h"

#include "sys/errno.h"
#include "sys/libkern.h"

struct vpls_lt_interim_state vpls_lt_interim;
const struct iff_procs vpls_lt_procs = {};

namespace {
char route_token;
}

extern "C" {

int vpls_update_static_smac(const uint8_t *req, unsigned len, int op, uint32_t nh_index, void **route) {
  if (req == nullptr || len < VPLS_LT_REQ_LEN || route == nullptr) return EINVAL;
  memcpy(vpls_lt_interim.vl_last_req, req, VPLS_LT_REQ_LEN);
  vpls_lt_interim.vl_last_op = op;
  vpls_lt_interim.vl_last_nh = nh_index;
  if (op == 1) {
    vpls_lt_interim.vl_routes++;
    *route = &route_token;
    return 0;
  }
  if (op == 3 && *route != nullptr) {
    vpls_lt_interim.vl_routes--;
    *route = nullptr;
    return 0;
  }
  return EINVAL;
}

int vpls_lt_iffinfo(int, iff_t *, struct ifd_devinfo_buf *, struct if_idx_obj *) { return 0; }

}  // extern "C"
