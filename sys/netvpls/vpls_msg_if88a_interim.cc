// interim: the VPLS fields of a family message towards the engines: no
// VPLS family has instance attributes yet, and the per-family table keeps
// no bridge-domain binding.

#include "netpfe/if_pfe_msg_if88a_interim.h"

extern "C" {

__attribute__((weak)) void vpls_iff_msg_attr_add(const struct iff *, uint32_t *a40, uint16_t *a52, uint16_t *a112,
                                                 uint8_t *a124) {
  *a40 = 0;
  *a52 = 0;
  *a112 = 0;
  *a124 = 0;
}

__attribute__((weak)) int vpls_iff_ifbd_index(uint32_t, uint16_t *) { return -1; }

}  // extern "C"
