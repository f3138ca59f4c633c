#pragma once
// interim: the "lt-" devices that an engine driver will make (see
// if_pfe_lt_interim.cc).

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
