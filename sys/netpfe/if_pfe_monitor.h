#pragma once
// The monitoring-card driver: "mo-" devices on the forwarding side, whose
// every unit is the card's control unit; devices of two services card
// types go to the services driver.

#include "net/if_dev.h"
#include "net/if_var.h"
#include "netpfe/if_pfe.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct ifdconfig_req;
struct iflconfig_req;
struct module;
struct pfe_peer;

#define IF_PFE_MONITOR_PORTTYPE 38
#define IF_PFE_MONITOR_MEDIA_TYPE 19
#define IF_PFE_MONITOR_LINK_TYPE 34

__BEGIN_DECLS
extern const struct if_pfe_driver if_pfe_monitor_driver;
extern struct ifd_add_entry ifd_add_if_pfe_monitor;

int if_pfe_monitor_modevent(struct module *mod, int event, void *data);
void if_pfe_monitor_attach(void);
int if_pfe_monitor_ifd_add(void *tmpl, int unused, unsigned namelen, const char *name, struct ifdconfig_req *req,
                           ifd_t **out);
int if_pfe_monitor_ifdstat_ipc(ifd_t *ifd, void *msg, int index);
int if_pfe_monitor_iflstat_ipc(ifd_t *ifd, ifl_t *ifl, void *msg, int index);
int if_pfe_monitor_iflconfig(ifl_t *ifl, int op, struct iflconfig_req *req);
int if_pfe_monitor_ifl_update(ifl_t *ifl, int op, struct pfe_peer *peer);
int if_pfe_monitor_stat(ifd_t *ifd, int level, ifl_t *ifl, int type, void *out);
int if_pfe_monitor_ifdstat(ifd_t *ifd, int level, int type, void *out);
// The family-information slot of monitoring devices: IPv4 families name
// their next hop.
int if_pfe_monitor_iffinfo(int op, iff_t *iff, struct ifd_devinfo_buf *win, struct if_idx_obj *out);
__END_DECLS
