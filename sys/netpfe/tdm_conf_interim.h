#pragma once
// The configuration table a TDM device's driver installs: its ninth
// operation is called when the device's unit is added, its tenth when the
// unit goes.
// interim: no TDM driver is built, so none hangs its table on a device;
// a driver (or a test) registers it here by device.

#include "net/if_var.h"
#include "sys/cdefs.h"

struct tdm_conf {
  void *tc_ops[8];
  int (*tc_unit_add)(ifd_t *ifd, ifl_t *ifl);
  void (*tc_unit_delete)(ifd_t *ifd, ifl_t *ifl);
};

__BEGIN_DECLS
// The table of a device, or NULL.
const struct tdm_conf *if_pfe_tdm_conf(const ifd_t *ifd);
// Installs (or, with NULL, removes) the table of a device: 0 or ENOSPC.
int if_pfe_tdm_conf_set(const ifd_t *ifd, const struct tdm_conf *conf);
__END_DECLS
