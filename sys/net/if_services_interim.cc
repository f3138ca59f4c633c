// interim: the services layer (service sets, the services channel
// operations its unit and family handlers call) is not built. Units of
// services and monitoring devices are made and removed the plain way;
// families are refused; every call is recorded.

#include "net/if_services_interim.h"

#include "libkern/patricia.h"
#include "net/if_unit.h"
#include "net/if_var_req.h"
#include "sys/errno.h"
#include "sys/malloc.h"

const char *services_interim_calls[SERVICES_INTERIM_CALLS];
int services_interim_ops[SERVICES_INTERIM_CALLS];
int services_interim_ncalls;

namespace {

void note(const char *what, int op) {
  if (services_interim_ncalls >= SERVICES_INTERIM_CALLS) return;
  services_interim_calls[services_interim_ncalls] = what;
  services_interim_ops[services_interim_ncalls++] = op;
}

int unit_config(ifd_t *ifd, ifl_t *ifl, int op, struct iflconfig_req *req, ifl_t **out) {
  return ifl_plain_config(ifd, ifl, op, req, out);
}

}  // namespace

extern "C" {

int services_iflconfig(ifd_t *ifd, ifl_t *ifl, int op, struct iflconfig_req *req, ifl_t **out) {
  note("services_iflconfig", op);
  return unit_config(ifd, ifl, op, req, out);
}

int services_iffconfig(ifl_t *, iff_t *, int op, struct iffconfig_req *, iff_t **, uint32_t) {
  note("services_iffconfig", op);
  return EOPNOTSUPP;
}

int monitor_iflconfig(ifd_t *ifd, ifl_t *ifl, int op, struct iflconfig_req *req, ifl_t **out) {
  note("monitor_iflconfig", op);
  return unit_config(ifd, ifl, op, req, out);
}

int monitor_iffconfig(ifl_t *, iff_t *, int op, struct iffconfig_req *, iff_t **, uint32_t) {
  note("monitor_iffconfig", op);
  return EOPNOTSUPP;
}

}  // extern "C"
