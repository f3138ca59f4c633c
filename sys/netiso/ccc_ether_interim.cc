// interim: circuit and translational cross-connect of Ethernet units are
// not built; their frames are counted and freed.

#include "net/if_ethersubr_ext.h"
#include "net/if_queue.h"
#include "sys/cdefs.h"
#include "sys/mbuf.h"

uint32_t ccc_ether_interim_frames, tcc_ether_interim_frames;

extern "C" __weak int ccc_ether_input(ifl_t *, struct mbuf *m) {
  ccc_ether_interim_frames++;
  m_freem(m);
  return 0;
}

extern "C" __weak int tcc_ether_input(ifl_t *, struct mbuf *m) {
  tcc_ether_interim_frames++;
  m_freem(m);
  return 0;
}
