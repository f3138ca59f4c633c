// interim: the TDM driver is not built; the stand-ins record the calls
// that would change something.

#include "netpfe/if_pfe_cfg89c_interim.h"

#include "netpfe/if_pfe.h"
#include "netpfe/pfe_stat87b_interim.h"
#include "sys/errno.h"

extern "C" {

__weak int if_pfe_tdm_alloc(ifd_t *ifd) {
  if_pfe_hook_record("if_pfe_tdm_alloc", ifd, nullptr, 0, nullptr, 0, 0);
  return 0;
}
__weak int if_pfe_tdm_initialize_cookiedb(ifd_t *ifd) {
  if_pfe_hook_record("if_pfe_tdm_initialize_cookiedb", ifd, nullptr, 0, nullptr, 0, 0);
  return 0;
}
__weak int if_pfe_tdm_linfo(int, ifl_t *, struct ifd_devinfo_buf *) { return 0; }

}  // extern "C"
