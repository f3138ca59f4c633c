// interim: the PPP layer's bundle input is not built: a frame handed to a
// PPP bundle is counted and dropped.

#include "net/if_ml_interim.h"

#include "sys/mbuf.h"

extern "C" {
unsigned sppp_agg_input_calls;

__weak void sppp_agg_input(ifd_t *, struct mbuf *m) {
  sppp_agg_input_calls++;
  m_freem(m);
}
}
