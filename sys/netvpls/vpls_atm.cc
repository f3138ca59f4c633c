// VPLS frames of ATM units are bridged by the forwarding engines only: the
// software path releases them.

#include "net/if_var.h"
#include "sys/mbuf.h"

extern "C" int vpls_atm_input(ifl_t *, struct mbuf *m) {
  m_freem(m);
  return 0;
}
