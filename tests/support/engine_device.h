#pragma once
// Devices a case builds by hand stand for devices of an engine driver: the
// case gives each the forwarding context a driver's device add allocates,
// whose device record the packet transport reads, and takes it away again.

#include "kernel_names.h"
#include "net/if_var.h"
#include "netpfe/if_pfe.h"
#include "sys/malloc.h"

namespace engine_device {

// The device's record, with a zeroed context made for it when it has none.
inline struct pfe_ifd *record(ifd_t *ifd) {
  if (ifd->ifd_pfe == nullptr)
    ifd->ifd_pfe = static_cast<struct if_pfe_ifd_context *>(
        kern_malloc(sizeof(struct if_pfe_ifd_context), M_DEVBUF, M_WAITOK | M_ZERO));
  return &ifd->ifd_pfe->dev_rec;
}

// A record on FPC slot `slot` whose link-layer input is `input`.
inline struct pfe_ifd *record(ifd_t *ifd, uint8_t slot, void (*input)(ifd_t *, struct mbuf *) = nullptr) {
  struct pfe_ifd *r = record(ifd);
  *r = {};
  r->pi_fpc_slot = slot;
  r->pi_input = input;
  return r;
}

// Takes the context away (the device then has no record).
inline void release(ifd_t *ifd) {
  if (ifd->ifd_pfe == nullptr) return;
  kern_free(ifd->ifd_pfe, M_DEVBUF);
  ifd->ifd_pfe = nullptr;
}

}  // namespace engine_device
