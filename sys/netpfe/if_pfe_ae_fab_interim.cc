// interim: the fabric's remote-chassis message to the forwarding engines
// is not built; the stand-in records the request (if_pfe_hook_record,
// subtype 174, the 8-byte value as payload) and succeeds.

#include "netpfe/if_pfe_ae.h"
#include "netpfe/pfe_stat87b_interim.h"
#include "sys/cdefs.h"

extern "C" __weak int if_msg_fab_remote_chas_chg_request(ifd_t *ifd) {
  if_pfe_hook_record("if_msg_fab_remote_chas_chg_request", ifd, nullptr, 0, aeifd_of(ifd)->ae_remote_chassis, 8, 174);
  return 0;
}
