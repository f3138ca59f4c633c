#pragma once
// platform: the tunnel PIC driver's maker of "lt-" devices, loaded apart
// from the kernel (see if_pfe_lt_pic.cc).

#include "net/if_var.h"
#include "net/if_var_req.h"
#include "sys/cdefs.h"

struct module;

__BEGIN_DECLS
// Device add, change and delete of an "lt-" device, as the devices of
// tunnel PICs take them.
int if_pfe_lt_ifdconf(void *unused, int op, unsigned namelen, const char *name, struct ifdconfig_req *req,
                      ifd_t **out);
void if_pfe_lt_attach(void);
int if_pfe_lt_modevent(struct module *mod, int event, void *arg);
__END_DECLS
