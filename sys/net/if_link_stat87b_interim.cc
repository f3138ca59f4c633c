// interim: the link layers' answers to the interface replies of the
// forwarding engines are not built: ATM paths are the ones registered
// here, and the
// link-state and change routines record their calls.

#include "net/if_link_stat87b_interim.h"

#include "net/if_atm.h"
#include "net/if_tree.h"
#include "netpfe/pfe_stat87b_interim.h"

namespace {
constexpr int kPaths = 16;
struct ifvp *paths[kPaths];
}  // namespace

extern "C" {

__weak struct ifvp *atmvp_get(struct ifd *ifd, uint16_t vpi) {
  for (struct ifvp *vp : paths)
    if (vp != nullptr && vp->ifvp_ifd == ifd && vp->ifvp_avpi == vpi) return vp;
  return nullptr;
}
__weak void atmvp_stat87b_add(struct ifvp *vp) {
  for (struct ifvp *&slot : paths)
    if (slot == nullptr) {
      slot = vp;
      return;
    }
}
__weak void atmvp_stat87b_reset(void) {
  for (struct ifvp *&slot : paths) slot = nullptr;
}
__weak void mfr_bl_linkstate_ifd_change(struct ifd *ifd) {
  if_pfe_hook_record("mfr_bl_linkstate_ifd_change", ifd, nullptr, 0, nullptr, 0, 0);
}
__weak void mfr_bl_ifd_change(struct ifd *ifd, int op, uint32_t) {
  if_pfe_hook_record("mfr_bl_ifd_change", ifd, nullptr, static_cast<uint32_t>(op), nullptr, 0, 0);
}
__weak bool sul_non_ifd_owner_msg_bcast(const struct ifd *) { return false; }

}  // extern "C"
