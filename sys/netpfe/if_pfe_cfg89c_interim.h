#pragma once
// What the device configuration calls of the forwarding side that other
// parts of it build: the controller's down state, channels
// and scheduler group numbers, the scheduler checks and changes, the
// media lists, the TDM driver and the dialer sub-devices.
// interim: those parts are not built; the stand-ins of
// if_pfe_cfg89c_interim.cc answer that no scheduler is legal, give channels
// from a counter, and record the calls that change something
// (if_pfe_hook_record).

#include "net/if_var.h"
#include "net/if_var_req.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct if_pfe_ifd_context;
struct ifvc;

__BEGIN_DECLS
int if_pfe_ctlr_ifd_iffdown(ifd_t *ctlr, int up);
int if_pfe_get_sched_grp_num(ifd_t *ifd, uint32_t chan, uint8_t *grp);
void if_pfe_queued_ifl_rep_info(uint32_t *chan, uint8_t *grp);
int if_pfe_check_scheduler_legal(ifd_t *ifd);
int if_pfe_check_shared_scheduler_legal(ifd_t *ifd);
int if_pfe_check_hier_scheduler_legal(ifd_t *ifd);
int if_pfe_change_scheduler(ifd_t *ifd, uint16_t flags, int value);
int if_pfe_ctlr_ifd_chan_add(ifd_t *ifd, uint16_t *bindex, uint16_t *index_in_ctlr);
int if_pfe_free_ifc(ifd_t *ifd);
int if_pfe_media_svcs_avail(const void *list, int media_id);
void if_pfe_media_free(void *list);
int if_pfe_tdm_alloc(ifd_t *ifd);
int if_pfe_tdm_initialize_cookiedb(ifd_t *ifd);
int if_pfe_tdm_linfo(int op, ifl_t *ifl, struct ifd_devinfo_buf *info);
int subifd_iflconfig(ifd_t *ifd, ifl_t *ifl, int op, struct iflconfig_req *req, ifl_t **out);

// interim: what a test makes the stand-ins answer.
struct if_pfe_cfg89c_script {
  int sched_result;    // if_pfe_change_scheduler
  uint8_t sched_grp;   // if_pfe_get_sched_grp_num
  uint8_t rep_grp;     // if_pfe_queued_ifl_rep_info
  int chan_result;     // if_pfe_ctlr_ifd_chan_add
  uint16_t next_chan;  // the channel it hands out
  int svcs_avail;      // if_pfe_media_svcs_avail
};
extern struct if_pfe_cfg89c_script if_pfe_cfg89c_script;
__END_DECLS
