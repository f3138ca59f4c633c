// platform: the engine driver of modem ports is loaded apart from the
// kernel; this board makes their devices in its place. A "umd" or "wl"
// device is made here as a plain device of the request's name, index and
// status, whose output is the modem's and whose dialer operation names the
// dialer unit of the modem's configuration; deleting it detaches and frees
// it. Loading it also does what the component that enables USB modems
// does: it stores the naming record of the USB modem port type and
// registers the modem glue with the serial-port driver.

#include "netpfe/if_pfe_modem_port.h"

#include "net/if_dev.h"
#include "net/if_dsc.h"
#include "net/if_dialer.h"
#include "net/if_modem.h"
#include "net/if_umodem.h"
#include "netpfe/pic_attrib.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/systm.h"

namespace {

// The modem's dialer binding as the dialer layer reads a sub-device's.
void modem_dialer_name(ifd_t *ifd, struct if_dialer_name *rec) {
  *rec = {};
  const struct modem_softc *sc = modem_softc_of(ifd);
  if (sc == nullptr || !sc->cfg.dialer_configured) return;
  const size_t n = strlcpy(rec->name, sc->cfg.dialer_name, sizeof rec->name);
  rec->len = n < sizeof rec->name ? static_cast<uint8_t>(n) : 0;
}
const struct if_dialer_ops kModemDialerOps = {modem_dialer_name, nullptr, nullptr};

int modem_dev_ifdconfig(ifd_t *ifd, int op, struct ifdconfig_req *req) {
  if (op == IFOP_DELETE) {
    if_dialer_set_ops(ifd, nullptr);
    ifd_detach(ifd);
    free(ifd, M_DEVBUF);
    return 0;
  }
  ifd->ifd_status = req->idr_status;
  ifd->ifd_snmp_index = req->idr_snmp_index;
  return 0;
}

int modem_dev_add(void *, int op, unsigned namelen, const char *name, struct ifdconfig_req *req, ifd_t **out) {
  if (op != IFOP_ADD || req == nullptr || out == nullptr || namelen == 0 || namelen >= IFD_NAMELEN) return EINVAL;
  auto *ifd = static_cast<ifd_t *>(malloc(sizeof(ifd_t), M_DEVBUF, M_NOWAIT | M_ZERO));
  if (ifd == nullptr) return ENOMEM;
  memcpy(ifd->ifd_name, name, namelen);
  ifd->ifd_index = req->idr_index;
  ifd->ifd_status = req->idr_status;
  ifd->ifd_snmp_index = req->idr_snmp_index;
  if (req->idr_media != nullptr) ifd->ifd_media = *req->idr_media;
  ifd->ifd_ops.ifdconfig = modem_dev_ifdconfig;
  ifd->ifd_ops.output = modem_output_select;
  if (int e = ifd_attach(ifd); e != 0) {
    free(ifd, M_DEVBUF);
    return e;
  }
  if (int e = if_dialer_set_ops(ifd, &kModemDialerOps); e != 0) {
    ifd_detach(ifd);
    free(ifd, M_DEVBUF);
    return e;
  }
  *out = ifd;
  return 0;
}

struct ifd_add_entry entries[] = {
    {{}, "umd", modem_dev_add},
    {{}, "wl", modem_dev_add},
};
bool attached;

// USB modem ports: two at most, at the speed their modems connect at.
const struct port_attr_modem kUsbModemPorts = {2, 57600, "umd", "USB modem"};

}  // namespace

extern "C" {

void if_pfe_modem_attach(void) {
  if (attached) return;
  attached = true;
  for (struct ifd_add_entry &e : entries) ifd_add_register(&e);
}

void if_pfe_modem_enable_usb(void) {
  uint16_t len;
  void *value;
  if (attrib_port_get(0, MODEM_PORT_TYPE, ATTRIB_PORT_MODEM, &len, &value) != 0)
    (void)attrib_port_store(0, MODEM_PORT_TYPE, ATTRIB_PORT_MODEM, sizeof kUsbModemPorts, &kUsbModemPorts);
  if_register_umodem_methods();
}

int if_pfe_modem_modevent(struct module *, int event, void *) {
  return pseudo_modevent("if_pfe_modem", event, [] {
    if_pfe_modem_attach();
    if_pfe_modem_enable_usb();
  });
}

}  // extern "C"

namespace {
moduledata_t if_pfe_modem_mod = {"if_pfe_modem", if_pfe_modem_modevent, nullptr};
}  // namespace
// The load step registers the device kinds, so it runs just after the
// interface layer's start-up has made the kinds' tree.
DECLARE_MODULE(if_pfe_modem, if_pfe_modem_mod, SI_SUB_CONFIGURE, SI_ORDER_SECOND);
