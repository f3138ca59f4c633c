// platform: the engine drivers that make st, vp, vt and ut devices are
// loaded apart from the kernel; this board makes them in their place. An "st-",
// "vp-", "vt-" or "ut-" device is made as a tunnel PIC's devices are (its
// engine record and cookie database) with the unit, family and information
// operations of its kind; its link type is that of its units, and a ut
// device takes the media class its units' rewrite asks for.

#include "netpfe/if_pfe_pseudo_pic.h"

#include "net/if_dev.h"
#include "net/if_dsc.h"
#include "net/if_services.h"
#include "net/if_tunnel.h"
#include "net/if_ut.h"
#include "net/if_vt.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/module.h"
#include "sys/systm.h"

namespace {

constexpr uint8_t kStLink = 46, kVpLink = 45;

int vt_ifl_info(ifl_t *ifl, void *buf) {
  return vpn_tun_iflinfo(IFOP_GET, ifl, static_cast<struct ifd_devinfo_buf *>(buf));
}
int ut_ifl_info(ifl_t *ifl, void *buf) { return ut_iflinfo(IFOP_GET, ifl, static_cast<struct ifd_devinfo_buf *>(buf)); }

int st_ifdconfig(ifd_t *ifd, int op, struct ifdconfig_req *req);
int vp_ifdconfig(ifd_t *ifd, int op, struct ifdconfig_req *req);
int vt_ifdconfig(ifd_t *ifd, int op, struct ifdconfig_req *req);
int ut_ifdconfig(ifd_t *ifd, int op, struct ifdconfig_req *req);

const struct tunnel_dev_kind kKinds[] = {
    {kStLink, 0, 1, st_ifdconfig, st_iflconfig, st_iffconfig, nullptr, nullptr},
    {kVpLink, 0, 1, vp_ifdconfig, vp_iflconfig, vp_iffconfig, nullptr, nullptr},
    {VT_LINK_TYPE, 0, 1, vt_ifdconfig, vpn_tun_iflconfig, vpn_tun_iffconfig, vpn_tun_iffinfo, vt_ifl_info},
    {UT_LINK_TYPE, 0, 1, ut_ifdconfig, ut_iflconfig, nullptr, nullptr, ut_ifl_info},
};
enum { kSt, kVp, kVt, kUt };

int conf(int k, ifd_t *ifd, int op, unsigned namelen, const char *name, struct ifdconfig_req *req, ifd_t **out) {
  int e = tunnel_ifdconf(&kKinds[k], ifd, op, namelen, name, req, out);
  if (e == 0 && op == IFOP_ADD) {
    ifd_t *d = *out;
    if (k == kVt) d->ifd_ops.input = vpn_tun_iflinput;
    if (k == kUt) d->ifd_media.ifm_class = UT_MEDIA_CLASS;
  }
  return e;
}

int st_ifdconf(void *, int op, unsigned n, const char *name, struct ifdconfig_req *req, ifd_t **out) {
  return conf(kSt, op != IFOP_ADD && out != nullptr ? *out : nullptr, op, n, name, req, out);
}
int vp_ifdconf(void *, int op, unsigned n, const char *name, struct ifdconfig_req *req, ifd_t **out) {
  return conf(kVp, op != IFOP_ADD && out != nullptr ? *out : nullptr, op, n, name, req, out);
}
int vt_ifdconf(void *, int op, unsigned n, const char *name, struct ifdconfig_req *req, ifd_t **out) {
  return conf(kVt, op != IFOP_ADD && out != nullptr ? *out : nullptr, op, n, name, req, out);
}
int ut_ifdconf(void *, int op, unsigned n, const char *name, struct ifdconfig_req *req, ifd_t **out) {
  return conf(kUt, op != IFOP_ADD && out != nullptr ? *out : nullptr, op, n, name, req, out);
}

int st_ifdconfig(ifd_t *ifd, int op, struct ifdconfig_req *req) { return conf(kSt, ifd, op, 0, "", req, &ifd); }
int vp_ifdconfig(ifd_t *ifd, int op, struct ifdconfig_req *req) { return conf(kVp, ifd, op, 0, "", req, &ifd); }
int vt_ifdconfig(ifd_t *ifd, int op, struct ifdconfig_req *req) { return conf(kVt, ifd, op, 0, "", req, &ifd); }
int ut_ifdconfig(ifd_t *ifd, int op, struct ifdconfig_req *req) { return conf(kUt, ifd, op, 0, "", req, &ifd); }

struct ifd_add_entry entries[] = {
    {{}, "st-", st_ifdconf},
    {{}, "vp-", vp_ifdconf},
    {{}, "vt-", vt_ifdconf},
    {{}, "ut-", ut_ifdconf},
};

}  // namespace

extern "C" {

int if_pfe_pseudo_ifdconf(const char *prefix, int op, unsigned namelen, const char *name, struct ifdconfig_req *req,
                          ifd_t **out) {
  for (const struct ifd_add_entry &e : entries)
    if (strcmp(e.iae_name, prefix) == 0) return e.iae_add(nullptr, op, namelen, name, req, out);
  return ENXIO;
}

void if_pfe_pseudo_attach(void) {
  for (struct ifd_add_entry &e : entries) ifd_add_register(&e);
}

int if_pfe_pseudo_modevent(struct module *, int event, void *) {
  return pseudo_modevent("if_pfe_pseudo", event, if_pfe_pseudo_attach);
}

}  // extern "C"

namespace {
moduledata_t if_pfe_pseudo_mod = {"if_pfe_pseudo", if_pfe_pseudo_modevent, nullptr};
}  // namespace
// The load step registers the device kinds, so it runs just after the
// interface layer's start-up has made the kinds' tree.
DECLARE_MODULE(if_pfe_pseudo, if_pfe_pseudo_mod, SI_SUB_CONFIGURE, SI_ORDER_SECOND);
