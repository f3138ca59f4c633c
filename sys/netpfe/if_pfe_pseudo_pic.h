#pragma once
// platform: the engine drivers' makers of "st-", "vp-", "vt-" and "ut-"
// devices, loaded apart from the kernel (see if_pfe_pseudo_pic.cc).

#include "net/if_var.h"
#include "net/if_var_req.h"
#include "sys/cdefs.h"

struct module;

__BEGIN_DECLS
// Device add, change and delete of a device of the kind of `prefix`
// ("st-", "vp-", "vt-" or "ut-"); ENXIO for another prefix.
int if_pfe_pseudo_ifdconf(const char *prefix, int op, unsigned namelen, const char *name, struct ifdconfig_req *req,
                          ifd_t **out);
void if_pfe_pseudo_attach(void);
int if_pfe_pseudo_modevent(struct module *mod, int event, void *arg);
__END_DECLS
