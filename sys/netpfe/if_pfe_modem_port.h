#pragma once
// platform: the modem ports' engine driver, loaded apart from the kernel,
// which makes their devices (see if_pfe_modem_port.cc).

#include "net/if_var.h"
#include "net/if_var_req.h"
#include "sys/cdefs.h"

struct module;

__BEGIN_DECLS
// Registers the "umd" and "wl" device kinds; a second call does nothing.
void if_pfe_modem_attach(void);
// Stores the USB modem port type's naming record (unless one is stored)
// and registers the USB modem glue.
void if_pfe_modem_enable_usb(void);
int if_pfe_modem_modevent(struct module *mod, int event, void *arg);
__END_DECLS
