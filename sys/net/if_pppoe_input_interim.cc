// interim: PPPoE discovery input is not built; its frames are counted
// and freed.

#include "net/if_ethersubr_ext.h"
#include "sys/cdefs.h"
#include "sys/mbuf.h"

uint32_t pppoe_control_interim_frames;

extern "C" __weak void pppoe_control_input(ifl_t *, struct mbuf *m) {
  pppoe_control_interim_frames++;
  m_freem(m);
}
