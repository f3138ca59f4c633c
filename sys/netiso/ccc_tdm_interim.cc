// interim: circuit cross-connect of TDM units is not built; their frames
// are counted and freed and their cross-connect family is refused.

#include "net/if_var.h"
#include "sys/cdefs.h"
#include "sys/errno.h"
#include "sys/mbuf.h"

uint32_t ccc_tdm_interim_frames;

extern "C" __weak int ccc_tdm_input(ifl_t *, struct mbuf *m, int) {
  ccc_tdm_interim_frames++;
  m_freem(m);
  return 0;
}

extern "C" __weak int ccc_tdm_iffconfig(ifl_t *, iff_t *, int, struct iffconfig_req *, iff_t **out, uint32_t) {
  if (out != nullptr) *out = nullptr;
  return EOPNOTSUPP;
}
