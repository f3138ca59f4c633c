// interim: multilink PPP over ATM bundles are not built; frames for a
// unit's bundle are counted and freed.

#include "net/if_var.h"
#include "sys/cdefs.h"
#include "sys/mbuf.h"

uint32_t mlppp_atm_interim_frames;

extern "C" __weak int mlppp_atm_bl_input(ifl_t *, struct mbuf *m) {
  mlppp_atm_interim_frames++;
  m_freem(m);
  return 0;
}
