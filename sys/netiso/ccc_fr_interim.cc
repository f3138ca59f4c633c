// interim: circuit and translational cross-connect of frame-relay units
// are not built; their frames are counted and freed.

#include "net/if_fr.h"
#include "sys/cdefs.h"
#include "sys/mbuf.h"

uint32_t ccc_fr_interim_frames;

extern "C" __weak int ccc_fr_input(ifl_t *, struct mbuf *m) {
  ccc_fr_interim_frames++;
  m_freem(m);
  return 0;
}
