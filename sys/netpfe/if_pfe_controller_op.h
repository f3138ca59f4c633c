#pragma once
// Controllers of channelised ports: media reports of the engines carried
// from a controller to the channels below it, the two-phase release of a
// channel's channel, controller index and group numbers, the index objects
// that replicate those choices to a backup routing engine, the release of
// a device's own scheduled channel and the input-interface request.

#include "lib/libifstate/rtsock_ifstate.h"
#include "net/if_var.h"
#include "net/if_var_req.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct pfe_peer;

// What a channel's replication record keeps between its detach and its
// free.
#define IF_CTLR_GROUPS 50
struct if_ctlr_chan_release {
  uint16_t root_index;
  int32_t bindex;  // -1: the first phase failed
  uint16_t index_in_ctlr;
  uint8_t groups[IF_CTLR_GROUPS];  // 0xff: none
};

// The release of a device's own scheduled channel (sub-structure 12).
struct if_ctlr_dlci0_req {
  struct rts_ifs_subs dz_subs;
  uint16_t dz_root_index;
  uint8_t dz_grp_num;
};

// The input-interface request (sub-structure 21).
#define IF_SUBS_INPUT_IF 21
#define IF_INPUT_IF_RECORD 264
struct if_input_if_req {
  struct rts_ifs_subs ii_subs;
  uint8_t ii_fpc_slot;
  uint8_t ii_pic;
  uint16_t ii_porttype;
  uint16_t ii_ifd_index;
  uint8_t ii_code;
  uint8_t ii_record[IF_INPUT_IF_RECORD];
};

__BEGIN_DECLS
extern int if_pfe_ctlr_trace_enabled;  // net.pfe.if_pfe_ctlr_trace_enabled

ifd_t *if_pfe_get_root_ctlr(ifd_t *ifd);

// ---- media and iff-down of controllers ----
void if_pfe_ctlr_mup(ifd_t *ctlr, struct pfe_peer *peer);
void if_pfe_ctlr_mdown(ifd_t *ctlr, struct pfe_peer *peer);
int if_pfe_ctlr_ifd_iffdown(ifd_t *ctlr, int up);

// ---- the two phases of a channel's release ----
// At the detach of the channel's replication record: counts drop, bits
// stay.
[[nodiscard]] int if_pfe_ctlr_chan_invalidate(ifd_t *ifd, int32_t *bindex, uint16_t *index_in_ctlr,
                                              uint16_t *root_index);
void if_pfe_ctlr_sched_chans_invalidate(ifd_t *ifd, uint8_t *groups);
// At its free, with the root controller: the bits are cleared.
[[nodiscard]] int if_pfe_ctlr_chan_clear_bit(ifd_t *root, int32_t bindex, uint16_t index_in_ctlr);
[[nodiscard]] int if_pfe_ctlr_sched_chans_clear(ifd_t *root, const uint8_t *groups);
// Both phases over the record of ifd_ifstate (netrtsock/rts_if_ifstate.cc).
void if_pfe_ctlr_release_detach(ifd_t *ifd, struct if_ctlr_chan_release *out);
void if_pfe_ctlr_release_free(const struct if_ctlr_chan_release *rel);

// ---- replication of the choices ----
int if_pfe_scheduled_dlci_info(ifl_t *ifl, struct ifd_devinfo_buf *info);
int if_pfe_ctlr_rep_info(ifd_t *ifd, struct ifd_devinfo_buf *info);
int if_pfe_get_sched_grp_num(ifd_t *ifd, uint32_t chan, uint8_t *grp);
void if_pfe_queued_ifl_rep_info(uint32_t *chan, uint8_t *grp);

// ---- the device's own scheduled channel ----
int if_pfe_ctlr_sched_dlci0_delete(ifd_t *ifd);
void if_pfe_ctlr_dlci0_op_done(struct rts_ifs_subs *node, int op, int ifd_deleted);
int if_pfe_ctlr_dlci0_dummy_delete(void *peer, struct rts_ifs_subs *node, int op);

// ---- requests ----
int if_pfe_media_get_link_options(ifd_t *ifd, uint32_t *value);
[[nodiscard]] int if_msg_input_if_ioctl_request(ifd_t *ifd, uint8_t code, const void *record);
__END_DECLS
