#pragma once
// The loopback device "lo0": its units carry the loopback families of
// IPv4, ISO, IPv6 and the family-independent family, and each such family
// is its route table's loopback family.

#include "net/if_var.h"
#include "net/if_var_req.h"
#include "sys/cdefs.h"
#include "sys/mutex.h"

#define LOOP_IFD_INDEX 6
#define IF_AF_ANY 51  // the family-independent family, on unit 0 only

struct module;

__BEGIN_DECLS
extern ifd_t loop_device;
extern struct mtx lo_mtx;
extern const struct iff_procs any_loop_procs;
extern const struct iff_procs in_loop_procs;
extern const struct iff_procs iso_loop_procs;
extern const struct iff_procs in6_loop_procs;

int loop_attach(void);
int if_loop_modevent(struct module *mod, int event, void *arg);
[[nodiscard]] int loop_ifdconfig(ifd_t *ifd, int op, struct ifdconfig_req *req);
// Unit requests; ops other than add, change and delete are answered 0.
[[nodiscard]] int loop_iflconfig(ifd_t *ifd, ifl_t *ifl, int op, struct iflconfig_req *req, ifl_t **out);
[[nodiscard]] int loop_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                                 uint32_t extra);
__END_DECLS
