// platform: the tunnel PIC driver that makes logical tunnel devices is
// loaded apart from the kernel; this board makes them in its place. An "lt-"
// device is made as a tunnel PIC's devices are (its engine record and
// cookie database), then becomes a logical tunnel device with the lt unit,
// family and input operations; it offers the most MAC offsets an
// allocation instance may have and takes its base MAC from no address of
// its own (the base is zero).

#include "netpfe/if_pfe_lt_pic.h"

#include "net/if_dev.h"
#include "net/if_dsc.h"
#include "net/if_lt.h"
#include "net/if_tree.h"
#include "net/if_tunnel.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/module.h"
#include "sys/systm.h"

namespace {

int lt_ifl_info(ifl_t *ifl, void *buf) {
  return lt_iflinfo(IFOP_GET, ifl, static_cast<struct ifd_devinfo_buf *>(buf));
}

int lt_dev_ifdconfig(ifd_t *ifd, int op, struct ifdconfig_req *req);

const struct tunnel_dev_kind lt_dev_kind = {LT_IFD_LINK_TYPE, 0, 1, lt_dev_ifdconfig, lt_iflconfig, lt_iffconfig,
                                            lt_iffinfo, lt_ifl_info};
struct ifd_add_entry ifd_lt_add = {{}, "lt-", if_pfe_lt_ifdconf};

int lt_dev_ifdconfig(ifd_t *ifd, int op, struct ifdconfig_req *req) {
  ifd_t *d = ifd;
  return if_pfe_lt_ifdconf(nullptr, op, 0, "", req, &d);
}

}  // namespace

extern "C" {

int if_pfe_lt_ifdconf(void *, int op, unsigned namelen, const char *name, struct ifdconfig_req *req, ifd_t **out) {
  ifd_t *ifd = op != IFOP_ADD && out != nullptr ? *out : nullptr;
  // The lt state goes only with a device that the delete will take.
  if (op == IFOP_DELETE && ifd != nullptr && ifd->ifd_porttype != 0 && ifl_findnext(ifd, nullptr) == nullptr)
    lt_ifd_detach(ifd);
  int e = tunnel_ifdconf(&lt_dev_kind, ifd, op, namelen, name, req, out);
  if (e != 0 || op != IFOP_ADD) return e;
  if (int a = lt_ifd_attach(*out, LT_MAX_MACS); a != 0) {
    ifd_t *made = *out;
    (void)tunnel_ifdconf(&lt_dev_kind, made, IFOP_DELETE, 0, "", nullptr, out);
    return a;
  }
  return 0;
}

void if_pfe_lt_attach(void) { ifd_add_register(&ifd_lt_add); }

int if_pfe_lt_modevent(struct module *, int event, void *) {
  return pseudo_modevent("if_pfe_lt", event, if_pfe_lt_attach);
}

}  // extern "C"

namespace {
moduledata_t if_pfe_lt_mod = {"if_pfe_lt", if_pfe_lt_modevent, nullptr};
}  // namespace
// The load step registers the device kind, so it runs just after the
// interface layer's start-up has made the kinds' tree.
DECLARE_MODULE(if_pfe_lt, if_pfe_lt_mod, SI_SUB_CONFIGURE, SI_ORDER_SECOND);
