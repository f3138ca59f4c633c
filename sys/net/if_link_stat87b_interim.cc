// interim: the link layers' answers to the interface replies of the
// forwarding engines are not built: the link-state and change routines
// record their calls.

#include "net/if_link_stat87b_interim.h"

#include "net/if_atm.h"
#include "net/if_tree.h"
#include "netpfe/pfe_stat87b_interim.h"

extern "C" {

__weak void mfr_bl_linkstate_ifd_change(struct ifd *ifd) {
  if_pfe_hook_record("mfr_bl_linkstate_ifd_change", ifd, nullptr, 0, nullptr, 0, 0);
}
__weak void mfr_bl_ifd_change(struct ifd *ifd, int op, uint32_t) {
  if_pfe_hook_record("mfr_bl_ifd_change", ifd, nullptr, static_cast<uint32_t>(op), nullptr, 0, 0);
}

}  // extern "C"
