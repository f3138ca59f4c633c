// interim: the VLAN auto-configuration queue is not built; its frames are
// counted and freed.

#include "net/if_ethersubr_ext.h"
#include "sys/cdefs.h"
#include "sys/mbuf.h"

uint32_t autoconf_interim_frames;

extern "C" __weak int autoconf_input(ifd_t *, ifl_t *, struct mbuf *m) {
  autoconf_interim_frames++;
  m_freem(m);
  return 0;
}
