// interim: the media lists and the TDM driver are not built; the stand-ins answer what a test
// scripts and record the calls that would change something.

#include "netpfe/if_pfe_cfg89c_interim.h"

#include "netpfe/if_pfe.h"
#include "netpfe/pfe_stat87b_interim.h"
#include "sys/errno.h"

extern "C" {

struct if_pfe_cfg89c_script if_pfe_cfg89c_script;

__weak int if_pfe_media_svcs_avail(const void *list, int) { return list != nullptr && if_pfe_cfg89c_script.svcs_avail; }
__weak void if_pfe_media_free(void *list) {
  if_pfe_hook_record("if_pfe_media_free", nullptr, nullptr, list != nullptr, nullptr, 0, 0);
}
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
