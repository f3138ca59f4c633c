// PIM register decapsulation units: the input of the Register packets the
// decapsulation routes of a unit deliver.

#include "netinet/if_pimd.h"

#include "net/if_pimsubr.h"
#include "sys/errno.h"
#include "sys/mbuf.h"

extern "C" int pimd_nhinput_v4(rnh_t *nh, struct mbuf *m) {
  ifl_t *ifl = if_tunnel_nh_owner(nh);
  if (ifl == nullptr) {
    m_freem(m);
    return ENOPROTOOPT;
  }
  return pim_register_input(ifl, m);
}
