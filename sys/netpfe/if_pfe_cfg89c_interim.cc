// interim: the controller operations and channels, the
// schedulers, the media lists, the TDM driver and the
// dialer sub-devices are not built. No scheduler is legal and no
// scheduler change is made; the other stand-ins answer what a test
// scripts and record the calls that would change something.

#include "netpfe/if_pfe_cfg89c_interim.h"

#include "netpfe/if_pfe.h"
#include "netpfe/pfe_stat87b_interim.h"
#include "sys/errno.h"

extern "C" {

struct if_pfe_cfg89c_script if_pfe_cfg89c_script;

__weak int if_pfe_ctlr_ifd_iffdown(ifd_t *ctlr, int up) {
  if_pfe_hook_record("if_pfe_ctlr_ifd_iffdown", ctlr, nullptr, static_cast<uint32_t>(up), nullptr, 0, 0);
  return 0;
}
__weak int if_pfe_get_sched_grp_num(ifd_t *, uint32_t, uint8_t *grp) {
  *grp = if_pfe_cfg89c_script.sched_grp;
  return 0;
}
__weak void if_pfe_queued_ifl_rep_info(uint32_t *chan, uint8_t *grp) {
  *chan = 0;
  *grp = if_pfe_cfg89c_script.rep_grp;
}
__weak int if_pfe_check_scheduler_legal(ifd_t *) { return 0; }
__weak int if_pfe_check_shared_scheduler_legal(ifd_t *) { return 0; }
__weak int if_pfe_check_hier_scheduler_legal(ifd_t *) { return 0; }
__weak int if_pfe_change_scheduler(ifd_t *ifd, uint16_t flags, int value) {
  if_pfe_hook_record("if_pfe_change_scheduler", ifd, nullptr, static_cast<uint32_t>(flags) << 8 | (value & 0xff),
                     nullptr, 0, 0);
  return if_pfe_cfg89c_script.sched_result;
}
__weak int if_pfe_ctlr_ifd_chan_add(ifd_t *, uint16_t *bindex, uint16_t *index_in_ctlr) {
  if (if_pfe_cfg89c_script.chan_result != 0) return if_pfe_cfg89c_script.chan_result;
  *bindex = if_pfe_cfg89c_script.next_chan;
  *index_in_ctlr = static_cast<uint16_t>(if_pfe_cfg89c_script.next_chan + 1);
  return 0;
}
__weak int if_pfe_free_ifc(ifd_t *ifd) {
  if_pfe_hook_record("if_pfe_free_ifc", ifd, nullptr, 0, nullptr, 0, 0);
  ifd->ifc = nullptr;
  return 0;
}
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
__weak int subifd_iflconfig(ifd_t *, ifl_t *, int, struct iflconfig_req *, ifl_t **) { return EOPNOTSUPP; }

}  // extern "C"
