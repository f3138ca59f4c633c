// The raw CIS of the card in a socket, as the read-only device
// "pccard%u.cis": open walks the CIS once into a copy, reads return it.

#include "dev/pccard/pccard_cis.h"

#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/systm.h"
#include "sys/uio.h"

// A walk's copy of the tuples: each as code, length and body; the end
// tuple as its code alone; a null tuple as its code alone too, since the
// walk gives it no length.
struct cis_buffer {
  uint32_t len;
  uint8_t buffer[2040];
};

namespace {

int pccard_open(struct cdev *dev, int, int, struct thread *);
int pccard_close(struct cdev *dev, int, int, struct thread *);
int pccard_read(struct cdev *dev, struct uio *uio, int);
int pccard_ioctl(struct cdev *, u_long, caddr_t, int, struct thread *) { return ENOTTY; }


int pccard_open(struct cdev *dev, int, int, struct thread *) {
  auto *sc = static_cast<pccard_softc *>(dev->si_drv1);
  if (sc->cis_open) return EBUSY;
  device_t *kids = nullptr;
  int cnt = 0;
  int err = device_get_children(sc->dev, &kids, &cnt);
  if (err != 0) return err;
  if (cnt == 0) {
    free(kids, M_TEMP);
    sc->cis_open = 1;
    sc->cis = nullptr;
    return 0;
  }
  device_t child = kids[0];
  free(kids, M_TEMP);
  sc->cis = static_cast<cis_buffer *>(malloc(sizeof(cis_buffer), M_TEMP, M_ZERO | M_WAITOK));
  err = pccard_scan_cis(sc->dev, child, pccard_build_cis, sc->cis);
  if (err != 0) {
    free(sc->cis, M_TEMP);
    sc->cis = nullptr;
    // The walk's 1 (the copy filled up) would read as EPERM, its -1 (no
    // window for the CIS) is no errno at all: each gets one that says it.
    return err == 1 ? ENOSPC : ENXIO;
  }
  sc->cis_open = 1;
  return 0;
}

int pccard_close(struct cdev *dev, int, int, struct thread *) {
  auto *sc = static_cast<pccard_softc *>(dev->si_drv1);
  free(sc->cis, M_TEMP);
  sc->cis = nullptr;
  sc->cis_open = 0;
  return 0;
}

int pccard_read(struct cdev *dev, struct uio *uio, int) {
  auto *sc = static_cast<pccard_softc *>(dev->si_drv1);
  if (sc->cis == nullptr) return 0;
  return pccard_cis_copyout(sc->cis, uio);
}

}  // namespace

struct cdevsw pccard_cdevsw = {
    D_VERSION, D_NEEDGIANT, "pccard", pccard_open, nullptr, pccard_close, pccard_read, nullptr, pccard_ioctl,
};

extern "C" {

int pccard_build_cis(const pccard_tuple *tuple, void *argp) {
  auto *cis = static_cast<cis_buffer *>(argp);
  const uint32_t room = sizeof cis->buffer;
  // A null tuple has no length byte on the card either, so it is copied as its code alone.
  if (tuple->code == CISTPL_END || tuple->code == CISTPL_NULL) {
    if (cis->len + 1 > room) return ENOSPC;
    cis->buffer[cis->len++] = static_cast<uint8_t>(tuple->code);
    return 0;
  }
  if (cis->len + 2 + static_cast<uint32_t>(tuple->length) > room) return ENOSPC;
  cis->buffer[cis->len++] = static_cast<uint8_t>(tuple->code);
  cis->buffer[cis->len++] = static_cast<uint8_t>(tuple->length);
  for (int i = 0; i < tuple->length; i++) cis->buffer[cis->len++] = pccard_tuple_read_1(tuple, i);
  return 0;
}

int pccard_cis_copyout(struct cis_buffer *cis, struct uio *uio) {
  if (uio->offset < 0 || uio->offset >= static_cast<int64_t>(cis->len)) return 0;
  const uint32_t off = static_cast<uint32_t>(uio->offset);
  uint32_t n = cis->len - off;
  if (static_cast<uint32_t>(uio->remaining) < n) n = static_cast<uint32_t>(uio->remaining);
  return uiomove(cis->buffer + off, static_cast<int>(n), uio);
}

int pccard_device_create(pccard_softc *sc) {
  const int unit = device_get_unit(sc->dev);
  sc->cisdev = make_dev(&pccard_cdevsw, unit << 16, UID_ROOT, GID_WHEEL, 0666, "pccard%u.cis", unit);
  sc->cisdev->si_drv1 = sc;
  return 0;
}

int pccard_device_destroy(pccard_softc *sc) {
  if (sc->cisdev != nullptr) destroy_dev(sc->cisdev);
  sc->cisdev = nullptr;
  return 0;
}

}  // extern "C"
