#pragma once
// What the device configuration calls of the forwarding side that other
// parts of it build: the TDM driver.
// interim: those parts are not built; the stand-ins of
// if_pfe_cfg89c_interim.cc record the calls that change something
// (if_pfe_hook_record).

#include "net/if_var.h"
#include "net/if_var_req.h"
#include "netpfe/if_pfe_media_list.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct if_pfe_ifd_context;
struct ifvc;

__BEGIN_DECLS
int if_pfe_tdm_alloc(ifd_t *ifd);
int if_pfe_tdm_initialize_cookiedb(ifd_t *ifd);
int if_pfe_tdm_linfo(int op, ifl_t *ifl, struct ifd_devinfo_buf *info);
__END_DECLS
