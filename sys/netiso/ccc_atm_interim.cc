// interim: circuit cross-connect of ATM units is not built; its frames are
// counted and freed.

#include "net/if_var.h"
#include "sys/cdefs.h"
#include "sys/mbuf.h"

uint32_t ccc_atm_interim_frames;

extern "C" __weak int ccc_atm_input(ifl_t *, struct mbuf *m) {
  ccc_atm_interim_frames++;
  m_freem(m);
  return 0;
}

// interim: the cross-connect family of ATM units is not built: its
// requests are refused.
#include "net/if_atm.h"
#include "sys/errno.h"
extern "C" {
__weak int ccc_atm_iffconfig(ifl_t *, iff_t *, int, struct iffconfig_req *, iff_t **, uint32_t) {
  return EPFNOSUPPORT;
}
}
