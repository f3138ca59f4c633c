// interim: the CFM input is not built; it takes every frame, counts and
// frees it.

#include "net/if_ethersubr_ext.h"
#include "net/if_queue.h"
#include "sys/cdefs.h"
#include "sys/mbuf.h"

uint32_t ethoam_cfm_interim_frames;
__weak struct ifqueue ethoam_cfm_intrq;

extern "C" __weak int ethoam_cfm_recv_input(struct mbuf **mp, int) {
  ethoam_cfm_interim_frames++;
  m_freem(*mp);
  *mp = nullptr;
  return 1;
}
