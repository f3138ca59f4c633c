// interim: the device down state over a port's channels and the
// demultiplexing driver are not built. A device taken down or up changes
// only its own administrative down flag (none of its channels, link layers,
// keepalives or bundle hear of it); demultiplexing options are accepted and
// kept nowhere. Their Parts replace these weak definitions.

#include "netpfe/if_pfe_tlv.h"

extern "C" {
__weak void if_pfe_ifd_iffdown(ifd_t *ifd, int up) {
  if (up)
    ifd->ifd_status &= ~0x2u;
  else
    ifd->ifd_status |= 0x2u;
}
__weak int if_pfe_demux_options_proc(ifd_t *, ifl_t *, const void *) { return 0; }
}
