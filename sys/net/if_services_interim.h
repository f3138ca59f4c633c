#pragma once
// What the forwarding-side services and monitoring drivers install of the
// interface layer's services support: the unit and family configuration
// of services and monitoring devices.
// interim: service sets and the services channel operations are not
// built; if_services_interim.cc makes and removes units the plain way,
// refuses families, and records each call.

#include "net/if_var.h"
#include "sys/cdefs.h"

struct iflconfig_req;
struct iffconfig_req;

__BEGIN_DECLS
int services_iflconfig(ifd_t *ifd, ifl_t *ifl, int op, struct iflconfig_req *req, ifl_t **out);
int services_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out, uint32_t extra);
int monitor_iflconfig(ifd_t *ifd, ifl_t *ifl, int op, struct iflconfig_req *req, ifl_t **out);
int monitor_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out, uint32_t extra);

// The calls the stand-ins were handed, "name op", for tests.
#define SERVICES_INTERIM_CALLS 32
extern const char *services_interim_calls[SERVICES_INTERIM_CALLS];
extern int services_interim_ops[SERVICES_INTERIM_CALLS];
extern int services_interim_ncalls;
__END_DECLS
