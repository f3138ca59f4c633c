// interim: VPLS input of Ethernet units is not built; it takes every frame,
// counts and frees it.

#include "net/if_ethersubr_ext.h"
#include "sys/cdefs.h"
#include "sys/mbuf.h"

uint32_t vpls_ether_interim_frames;

extern "C" __weak int vpls_ether_input(ifl_t *, struct mbuf **m, bool) {
  vpls_ether_interim_frames++;
  m_freem(*m);
  *m = nullptr;
  return 0;
}
