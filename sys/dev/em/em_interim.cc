// interim: a bundle member does not yet put the slow-protocols group into
// its port's address filter, no other device kind stands in for a port
// that a daemon adds and replicates, and a kernel on the host's heap has no
// memory a controller reaches by DMA. Until then an "em" device added by a
// daemon on a board without PRO/1000 controllers stands for the frame port
// of its number: frames go out as they are and arrive by the port's line;
// the Ethernet layer attaches the device and finds the unit of each frame.
// No media, statistics or multicast filters. A name a driver attached is
// refused by the interface layer before this is asked.

#include "dev/em/if_em.h"

#include "machine/intr_machdep.h"
#include "net/if_802filter.h"
#include "net/if_dev.h"
#include "net/if_dl.h"
#include "net/if_ether.h"
#include "net/if_ethersubr.h"
#include "net/if_tree.h"
#include "net/if_unit.h"
#include "net/if_var.h"
#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "sys/systm.h"

struct em_port_ops em_port;

namespace {

constexpr size_t kFrameMax = 9216;

struct em_softc {
  struct ether_ifd ec;  // first: the Ethernet device record
  int unit;
  void *ih;
  uint8_t *buf;  // one frame, for receive and send
};

em_softc *sc_of(ifd_t *ifd) { return reinterpret_cast<em_softc *>(ifd); }

void em_free(em_softc *sc) {
  if (sc->ih != nullptr) (void)intr_remove_handler(sc->ih);
  if (sc->buf != nullptr) free(sc->buf, M_DEVBUF);
  i802_mac_filter_free(sc->ec.ed_802_filters);
  free(sc, M_IFDEVICE);
}

void em_intr(void *arg) {
  auto *sc = static_cast<em_softc *>(arg);
  while (size_t n = em_port.recv(sc->unit, sc->buf, kFrameMax)) {
    struct mbuf *m = m_devget(sc->buf, static_cast<int>(n), 0, 0, nullptr);
    if (m != nullptr) (void)ether_input(&sc->ec.ed_ifd, m);
  }
}

int em_output(ifd_t *ifd, struct mbuf *m) {
  em_softc *sc = sc_of(ifd);
  int len = m->m_pkthdr.len;
  if (len > static_cast<int>(kFrameMax)) {
    m_freem(m);
    return EMSGSIZE;
  }
  m_copydata(m, 0, len, sc->buf);
  m_freem(m);
  return em_port.send(sc->unit, sc->buf, static_cast<size_t>(len));
}

int em_ifdconfig(ifd_t *ifd, int op, struct ifdconfig_req *req) {
  if (op == IFOP_DELETE) {
    ifd_detach(ifd);
    em_free(sc_of(ifd));
    return 0;
  }
  ifd->ifd_status = req->idr_status;
  ifd->ifd_snmp_index = req->idr_snmp_index;
  return 0;
}

// The NIC number of a device name "em<N>", -1 when it is not one.
int unit_of(unsigned namelen, const char *name) {
  if (namelen < 3 || namelen > 4 || name[0] != 'e' || name[1] != 'm') return -1;
  int n = 0;
  for (unsigned i = 2; i < namelen; i++) {
    if (name[i] < '0' || name[i] > '9') return -1;
    n = n * 10 + (name[i] - '0');
  }
  return n;
}

int em_add(void *, int, unsigned namelen, const char *name, struct ifdconfig_req *req, ifd_t **out) {
  int unit = unit_of(namelen, name);
  if (unit < 0 || em_port.present == nullptr || !em_port.present(unit)) return ENXIO;
  auto *sc = static_cast<em_softc *>(malloc(sizeof(em_softc), M_IFDEVICE, M_NOWAIT | M_ZERO));
  if (sc == nullptr) return ENOMEM;
  sc->buf = static_cast<uint8_t *>(malloc(kFrameMax, M_DEVBUF, M_NOWAIT));
  if (sc->buf == nullptr) {
    em_free(sc);
    return ENOMEM;
  }
  sc->unit = unit;
  memcpy(sc->ec.ed_ifd.ifd_name, name, namelen);
  sc->ec.ed_ifd.ifd_index = req->idr_index;
  sc->ec.ed_ifd.ifd_status = req->idr_status;
  sc->ec.ed_ifd.ifd_snmp_index = req->idr_snmp_index;
  if (req->idr_media != nullptr) sc->ec.ed_ifd.ifd_media = *req->idr_media;
  em_port.mac(unit, sc->ec.ed_hwaddr + SDL_DATA);
  sc->ec.ed_ifd.ifd_ops.output = em_output;
  sc->ec.ed_ifd.ifd_ops.ifdconfig = em_ifdconfig;
  sc->ec.ed_ifd.ifd_ops.iffinfo = ether_iffinfo;
  if (int e = ether_ifattach(&sc->ec.ed_ifd); e != 0) {
    em_free(sc);
    return e;
  }
  if (intr_add_handler(sc->ec.ed_ifd.ifd_name, em_port.irq(unit), em_intr, sc, INTR_TYPE_NET, &sc->ih) != 0) {
    ifd_detach(&sc->ec.ed_ifd);
    em_free(sc);
    return ENXIO;
  }
  *out = &sc->ec.ed_ifd;
  return 0;
}

struct ifd_add_entry em_entry = {.iae_node = {}, .iae_name = "em", .iae_add = em_add};

void em_register(void *) { ifd_add_register(&em_entry); }

}  // namespace

SYSINIT(em_register, SI_SUB_CONFIGURE, SI_ORDER_ANY, em_register, nullptr);
