// Controllers of channelised ports. A channelised port is a tree of
// devices: a root controller for the physical port, intermediate
// controllers and the channels below them. The engines report media state
// for controllers only, so the reports are carried down to the channels
// here. A channel's own channel and controller index come from its root
// controller's record in the PIC context and go back in two phases: they
// stop being counted when the channel's replication record is detached,
// and their bits are cleared only when that record is freed, after every
// client has seen the deletion. Group numbers of per-unit-scheduled
// devices and a device's own scheduled channel follow the same path.
//
// Media reports arrive in the peer receive path, configuration in the
// routing-socket path; both run under Giant.

#include "netpfe/if_pfe_controller_op.h"

#include "net/if_dev.h"
#include "net/if_pic.h"
#include "net/if_pointchange.h"
#include "net/if_tree.h"
#include "netpfe/if_pfe.h"
#include "netpfe/if_pfe_chansubr.h"
#include "netpfe/if_pfe_config.h"
#include "netpfe/if_pfe_media.h"
#include "netpfe/pfe_peer.h"
#include "netpfe/pic_attrib.h"
#include "netpfe/pic_chan.h"
#include "netrtsock/rtsock.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/time.h"

int if_pfe_ctlr_trace_enabled;
SYSCTL_DECL(_net_pfe);
SYSCTL_INT(_net_pfe, OID_AUTO, if_pfe_ctlr_trace_enabled, CTLFLAG_RW, &if_pfe_ctlr_trace_enabled, 0,
           "trace the controller and channel operations");

namespace {

constexpr uint16_t kCtlrHeld = 0x4000;  // ifd_flags: reported down at this non-root controller
constexpr uint32_t kMediaDown = 0x1;    // ifd_status

bool is_controller(const ifd_t *ifd) { return ifd->ifd_media.ifd_link == IFD_LINK_CONTROLLER; }
bool media_down(const ifd_t *ifd) { return (ifd->ifd_status & kMediaDown) != 0; }
uint32_t fpc_of(const ifd_t *ifd) { return ifd->ifd_media.ifm_fpc_slot; }
uint32_t picnum_of(const ifd_t *ifd) { return ifd->ifd_media.ifm_pic; }
uint32_t generic_flags(const ifd_t *ifd) { return attrib_pic_get_generic_flags(fpc_of(ifd), picnum_of(ifd)); }

// The PIC record of the device's FPC slot and PIC number, which the
// interface layer gave the device when it attached it.
const struct pic *pic_of(const ifd_t *ifd) { return ifd->ifd_pic; }

const struct pic_vector *vector_of(const ifd_t *ifd) {
  const struct pic *p = pic_of(ifd);
  return p != nullptr ? pic_pfe_get_vectors(p->pic_id) : nullptr;
}

// The vector with its ifd_op, or NULL after the failure log.
const struct pic_vector *ifd_op_vector(const ifd_t *ifd, const char *fn) {
  const struct pic_vector *v = vector_of(ifd);
  if (v == nullptr || v->ifd_op == nullptr) {
    kern_log(LOG_ERR, "%s: fpc %d pic %d pic vectors=%p failed\n", fn, static_cast<int>(fpc_of(ifd)),
             static_cast<int>(picnum_of(ifd)), static_cast<const void *>(v));
    return nullptr;
  }
  return v;
}

void stamp(ifd_t *ifd) {
  struct timeval tv;
  getmicrouptime(&tv);
  tv.tv_sec += boottime.tv_sec;
  tv.tv_usec += boottime.tv_usec;
  if (tv.tv_usec >= 1000000) {
    tv.tv_sec++;
    tv.tv_usec -= 1000000;
  }
  ifd->ifd_change_time = tv;
}

void report(ifd_t *ifd, struct pfe_peer *peer) {
  stamp(ifd);
  peer_set_ifd_mstate_peer(ifd, peer, 0);
  ifd_change(ifd, 2);
}

int mup_one(void *arg, ifd_t *ifd) {
  if ((ifd->ifd_flags & kCtlrHeld) || (ifd->ifd_controller != nullptr && media_down(ifd->ifd_controller)) ||
      ifd->ifd_mup_exempt != 0)
    return 0;
  ifd->ifd_status &= ~kMediaDown;
  ifd->ifd_flags &= static_cast<uint16_t>(~IFDF_HARDDOWN);
  report(ifd, static_cast<struct pfe_peer *>(arg));
  return 0;
}

int mdown_one(void *arg, ifd_t *ifd) {
  if (media_down(ifd) || ifd->ifd_mdown_exempt != 0) return 0;
  ifd->ifd_status |= kMediaDown;
  ifd->ifd_flags |= IFDF_HARDDOWN;
  report(ifd, static_cast<struct pfe_peer *>(arg));
  return 0;
}

void aps_notify(ifd_t *ctlr) {
  if (!ifd_supports_aps_preserve_interface(ctlr)) return;
  // The APS group lives in the SONET media module, loaded apart.
  const struct if_pfe_sonet_apsg_apis *apis = if_pfe_drv_sonet_apsg_get_apis();
  if (apis == nullptr || apis->ctlr_down == nullptr) {
    kern_log(LOG_ERR, "%s: SONET APS group(%s) driver APIs missing!\n", "aps_notify", ctlr->ifd_name);
    return;
  }
  (void)apis->ctlr_down(ctlr, 0, 2);
}

struct iffdown_arg {
  int up;
};
int iffdown_one(void *arg, ifd_t *ifd) {
  if_pfe_handle_ifd_iffdown(ifd, static_cast<iffdown_arg *>(arg)->up);
  ifd_change(ifd, 2);
  return 0;
}

// Group numbers travel as sign-extended bytes.
uint32_t sext(uint8_t b) { return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(b))); }

bool replicating(const struct ifd_devinfo_buf *info) {
  return info != nullptr && info->idb_kind == IFINFO_APPEND && peer_re_process();
}

uint8_t *chanstr_of(ifd_t *root, const char *fn) {
  uint8_t *s = nullptr;
  if (pic_pfe_pic_context_op(root, PIC_CTX_CHANSTR, nullptr, &s) != 0 || s == nullptr) {
    kern_log(LOG_ERR, "%s can't find chanstr for pic %d on fpc %d\n", fn, static_cast<int>(picnum_of(root)),
             static_cast<int>(fpc_of(root)));
    return nullptr;
  }
  return s;
}

// A group number given back at last: its word becomes free.
void free_group_word(uint8_t *s, unsigned n) {
  uint16_t w;
  memcpy(&w, s + 2 * n, 2);
  if (w != 0xffff) return;
  w = 0;
  memcpy(s + 2 * n, &w, 2);
}

unsigned groups_kept(const ifd_t *ifd) {
  int n = if_pfe_max_channel_groups(ifd);
  if (n > IF_CTLR_GROUPS) n = IF_CTLR_GROUPS;
  return n > 0 ? static_cast<unsigned>(n) : 0;
}

}  // namespace

extern "C" {

ifd_t *if_pfe_get_root_ctlr(ifd_t *ifd) {
  if (ifd == nullptr) return nullptr;
  for (ifd_t *d = ifd; d != nullptr; d = d->ifd_controller)
    if (d->ifd_level == 0) return d;
  panic("%s(): No root controller", "if_pfe_get_root_ctlr");
}

// ---- media and iff-down ----

void if_pfe_ctlr_mup(ifd_t *ctlr, struct pfe_peer *peer) {
  if (!is_controller(ctlr)) return;
  (void)ifd_ifh_walk(ctlr, mup_one, peer);
}

void if_pfe_ctlr_mdown(ifd_t *ctlr, struct pfe_peer *peer) {
  ifd_t *parent = ctlr->ifd_controller;
  if (parent != nullptr && is_controller(parent)) ctlr->ifd_flags |= kCtlrHeld;
  aps_notify(ctlr);
  if (!is_controller(ctlr)) return;
  // Under a parent that is down already, the parent's walk covered this
  // controller's channels.
  if (ctlr->ifd_level == 0 || (parent != nullptr && !media_down(parent))) (void)ifd_ifh_walk(ctlr, mdown_one, peer);
}

int if_pfe_ctlr_ifd_iffdown(ifd_t *ctlr, int up) {
  if_pfe_handle_ifd_iffdown(ctlr, up);
  iffdown_arg a = {up};
  (void)ifd_ifh_walk(ctlr, iffdown_one, &a);
  aps_notify(ctlr);
  return 0;
}

// ---- the two phases ----

int if_pfe_ctlr_chan_invalidate(ifd_t *ifd, int32_t *bindex, uint16_t *index_in_ctlr, uint16_t *root_index) {
  static const char kFn[] = "if_pfe_ctlr_chan_invalidate";
  const struct pic_vector *v = ifd_op_vector(ifd, kFn);
  if (v == nullptr) return EINVAL;
  if (ifd->ifd_options & IFD_SCHED_PER_UNIT)
    (void)if_pfe_change_scheduler(ifd, static_cast<uint16_t>(ifd->ifd_options & ~IFD_SCHED_PER_UNIT), 1);
  if (if_pfe_ctlr_trace_enabled) kern_log(LOG_INFO, "%s ifd(%s) bindex(chan)=%d\n", kFn, ifd->ifd_name, ifd->ifd_chan_id);
  int chan = ifd->ifd_chan_id, idx = ifd->ifd_index_in_ctlr;
  (void)v->ifd_op(ifd, PIC_IFD_OP_INVALID_CHANNEL, nullptr, &chan);
  (void)v->ifd_op(ifd, PIC_IFD_OP_INVALID_IFD, nullptr, &idx);
  *bindex = ifd->ifd_chan_id;
  *index_in_ctlr = ifd->ifd_index_in_ctlr;
  ifd_t *root = if_pfe_get_root_ctlr(ifd);
  *root_index = root != nullptr ? root->ifd_index : 0;
  return 0;
}

void if_pfe_ctlr_sched_chans_invalidate(ifd_t *ifd, uint8_t *groups) {
  static const char kFn[] = "if_pfe_ctlr_sched_chans_invalidate";
  if (groups == nullptr || (generic_flags(ifd) & PIC_GFLAG_NO_GROUPS)) return;
  if (if_pfe_ctlr_trace_enabled) kern_log(LOG_INFO, "%s ifd=%s\n", kFn, ifd->ifd_name);
  const unsigned n = groups_kept(ifd);
  memset(groups, IFC_GRP_NONE, n);
  const struct ifc_sched *s = ifd->ifc != nullptr ? ifd->ifc->ifc_sched : nullptr;
  if (!(ifd->ifd_options & IFD_SCHED_PER_UNIT) || s == nullptr) return;
  const int per = if_pfe_channel_per_group(ifd);
  int total = 0;
  for (unsigned i = 0; i < n && i < s->sched_ngroups; i++) {
    const struct ifc_sched_group &g = s->sched_groups[i];
    if (g.grp_num == IFC_GRP_NONE) continue;
    if (g.members != 0) {
      int in_use = 0;
      (void)pic_pfe_pic_context_op(ifd, PIC_CTX_CHANS_IN_USE, nullptr, &in_use);
      if (in_use >= per) {
        in_use -= per;
        (void)pic_pfe_pic_context_op(ifd, PIC_CTX_SET_CHANS_IN_USE, &in_use, nullptr);
      }
      total += g.members;
    }
    groups[i] = g.grp_num;
  }
  if (total > 1) kern_log(LOG_DEBUG, "%s: ifc total group count %d > 1 for ifd=%s\n", kFn, total, ifd->ifd_name);
}

int if_pfe_ctlr_chan_clear_bit(ifd_t *root, int32_t bindex, uint16_t index_in_ctlr) {
  static const char kFn[] = "if_pfe_ctlr_chan_clear_bit";
  const struct pic_vector *v = ifd_op_vector(root, kFn);
  if (v == nullptr) return EINVAL;
  const struct pic *p = pic_of(root);
  const int channels = p != nullptr ? if_pfe_max_channels(p) : 0;
  if (index_in_ctlr > if_pfe_maxifd(root) || bindex > channels) {
    kern_log(LOG_ERR, "%s: %s ifd idx=%d chan %d out of range.\n", kFn, root->ifd_name, index_in_ctlr,
             static_cast<int>(bindex));
    return EINVAL;
  }
  if (if_pfe_ctlr_trace_enabled)
    kern_log(LOG_INFO, "%s bindex=%d index_in_ctlr=%d\n", kFn, static_cast<int>(bindex), index_in_ctlr);
  int chan = bindex, idx = index_in_ctlr;
  (void)v->ifd_op(root, PIC_IFD_OP_FREE_CHANNEL, nullptr, &chan);
  (void)v->ifd_op(root, PIC_IFD_OP_FREE_IFD, nullptr, &idx);
  return 0;
}

int if_pfe_ctlr_sched_chans_clear(ifd_t *root, const uint8_t *groups) {
  static const char kFn[] = "if_pfe_ctlr_sched_chans_clear";
  if (root == nullptr || groups == nullptr) return ENOENT;
  if (generic_flags(root) & PIC_GFLAG_NO_GROUPS) return 0;
  uint8_t *s = chanstr_of(root, kFn);
  if (s == nullptr) return ENOENT;
  const unsigned n = groups_kept(root), words = if_pfe_chan_group_limit(root);
  for (unsigned i = 0; i < n; i++)
    if (groups[i] < 0x80 && groups[i] < words) free_group_word(s, groups[i]);
  return 0;
}

void if_pfe_ctlr_release_detach(ifd_t *ifd, struct if_ctlr_chan_release *out) {
  memset(out, 0, sizeof(*out));
  memset(out->groups, IFC_GRP_NONE, sizeof(out->groups));
  out->bindex = -1;
  // A channel on no PIC took nothing from one.
  if (ifd->ifd_controller == nullptr || is_controller(ifd) || pic_of(ifd) == nullptr) return;
  if (if_pfe_ctlr_chan_invalidate(ifd, &out->bindex, &out->index_in_ctlr, &out->root_index) != 0) out->bindex = -1;
  if_pfe_ctlr_sched_chans_invalidate(ifd, out->groups);
}

void if_pfe_ctlr_release_free(const struct if_ctlr_chan_release *rel) {
  if (rel == nullptr || rel->bindex == -1) return;
  ifd_t *root = ifd_lookup_index(rel->root_index);
  if (root == nullptr) return;
  (void)if_pfe_ctlr_chan_clear_bit(root, rel->bindex, rel->index_in_ctlr);
  (void)if_pfe_ctlr_sched_chans_clear(root, rel->groups);
}

// ---- replication ----

int if_pfe_scheduled_dlci_info(ifl_t *ifl, struct ifd_devinfo_buf *info) {
  if (!replicating(info)) return 0;
  ifd_t *ifd = ifl->ifl_dev;
  if (ifd == nullptr || !if_pfe_ifl_queued(ifd) || ifd->ifc == nullptr) return 0;
  uint8_t grp = IFC_GRP_NONE;
  (void)if_pfe_get_sched_grp_num(ifd, ifl->ifl_channel, &grp);
  const struct if_idx_obj objs[2] = {{4, 0, ifl->ifl_channel}, {4, 1, sext(grp)}};
  return if_info_obj_index_idl(info, objs, 2);
}

int if_pfe_ctlr_rep_info(ifd_t *ifd, struct ifd_devinfo_buf *info) {
  if (!replicating(info)) return 0;
  if (ifd->ifd_controller == nullptr || is_controller(ifd) || !if_pfe_ifl_queued(ifd) || ifd->ifc == nullptr)
    return 0;
  uint8_t grp = IFC_GRP_NONE;
  (void)if_pfe_get_sched_grp_num(ifd, 0, &grp);
  const struct if_idx_obj obj = {8, 0, sext(grp)};
  return if_info_obj_index_idl(info, &obj, 1);
}

int if_pfe_get_sched_grp_num(ifd_t *ifd, uint32_t chan, uint8_t *grp) {
  *grp = IFC_GRP_NONE;
  const struct ifc_sched *s = ifd->ifc != nullptr ? ifd->ifc->ifc_sched : nullptr;
  if (!if_pfe_ifl_queued(ifd) || s == nullptr) return EINVAL;
  if (generic_flags(ifd) & PIC_GFLAG_NO_GROUPS) return 0;
  if (int e = if_pfe_del_bindex(s->sched_bitstr, if_pfe_max_chan(ifd) + 1, static_cast<int>(chan), 0); e != 0)
    return e;
  const int per = if_pfe_channel_per_group(ifd);
  const uint32_t gi = chan / static_cast<uint32_t>(per > 0 ? per : 1);
  if (gi >= s->sched_ngroups || s->sched_groups[gi].grp_num == IFC_GRP_NONE) return ENOENT;
  *grp = s->sched_groups[gi].grp_num;
  return 0;
}

void if_pfe_queued_ifl_rep_info(uint32_t *chan, uint8_t *grp) {
  *chan = 0;
  *grp = IFC_GRP_NONE;
  struct rtcb *rp = current_rtcb;
  if (!if_re_is_backup() || rp == nullptr) return;
  const auto *addi = rp->rtcb_addi_valid ? static_cast<const struct if_idx_obj *>(rp->rtcb_addi) : nullptr;
  switch (rp->rtcb_type) {
    case RTCB_TYPE_IFL:
      *chan = addi != nullptr ? addi[0].io_value : 0;
      *grp = addi != nullptr ? static_cast<uint8_t>(addi[1].io_value) : 0;
      return;
    case RTCB_TYPE_IFD:
      *grp = addi != nullptr ? static_cast<uint8_t>(addi[0].io_value) : 0;
      return;
    default:
      panic("%s: Unknown rtcb_type=%d\n", "if_pfe_queued_ifl_rep_info", rp->rtcb_type);
  }
}

// ---- the device's own scheduled channel ----

int if_pfe_ctlr_sched_dlci0_delete(ifd_t *ifd) {
  static const char kFn[] = "if_pfe_ctlr_sched_dlci0_delete";
  ifd_t *root = ifd->ifd_level == 0 || ifd->ifd_controller != nullptr ? if_pfe_get_root_ctlr(ifd) : nullptr;
  if (root == nullptr) {
    kern_log(LOG_ERR, "%s: Can't find root ifd for ifd=%s\n", kFn, ifd->ifd_name);
    return ENOENT;
  }
  uint32_t chan = 0;
  (void)if_pfe_chan_op(ifd, IFC_CHAN_SOFT_DEL, &chan);
  struct ifc_sched *s = ifd->ifc != nullptr ? ifd->ifc->ifc_sched : nullptr;
  const uint8_t grp = s != nullptr && s->sched_ngroups > 0 ? s->sched_groups[0].grp_num : IFC_GRP_NONE;
  auto *r = static_cast<struct if_ctlr_dlci0_req *>(malloc(sizeof(struct if_ctlr_dlci0_req), M_IFSTATE, M_NOWAIT | M_ZERO));
  if (r == nullptr) return ENOMEM;
  r->dz_subs.kind = IF_SUBS_DLCI0_DELETE;
  r->dz_subs.free_when_done = 1;
  r->dz_subs.owner = ifd->ifd_ifstate;
  r->dz_subs.done = if_pfe_ctlr_dlci0_op_done;
  r->dz_root_index = root->ifd_index;
  r->dz_grp_num = grp;
  if (s != nullptr && s->sched_ngroups > 0) s->sched_groups[0].grp_num = IFC_GRP_NONE;
  if (ifd->ifd_ifstate == nullptr) {
    // No client to wait for.
    if_pfe_ctlr_dlci0_op_done(&r->dz_subs, IFS_MSG_DEL, 0);
    free(r, M_IFSTATE);
    return 0;
  }
  ifd_change(ifd, 16);
  (void)rts_ifstate_substruct_request(ifd->ifd_ifstate, &r->dz_subs, IFS_MSG_DEL);
  return 0;
}

void if_pfe_ctlr_dlci0_op_done(struct rts_ifs_subs *node, int, int) {
  static const char kFn[] = "if_pfe_ctlr_dlci0_op_done";
  const auto *r = reinterpret_cast<const struct if_ctlr_dlci0_req *>(node);
  ifd_t *root = ifd_lookup_index(r->dz_root_index);
  if (root == nullptr) {
    kern_log(LOG_INFO, "%s: ifdevtable lookup failed idx=%d\n", kFn, r->dz_root_index);
    return;
  }
  if (r->dz_grp_num == IFC_GRP_NONE) return;
  uint8_t *s = chanstr_of(root, kFn);
  if (s != nullptr && r->dz_grp_num < if_pfe_chan_group_limit(root)) free_group_word(s, r->dz_grp_num);
}

int if_pfe_ctlr_dlci0_dummy_delete(void *peer, struct rts_ifs_subs *, int) {
  peer_set_ack_required(static_cast<struct pfe_peer *>(peer));
  return 0;
}

// ---- requests ----

int if_pfe_media_get_link_options(ifd_t *ifd, uint32_t *value) {
  struct option {
    int opt, arg;
    bool root_only;
  };
  static constexpr option kOptions[] = {{73, 102, true}, {51, 102, false}, {26, 104, false}};
  const void *media = ifd->ifd_pfe != nullptr ? ifd->ifd_pfe->media : nullptr;
  // Without a list the option lookup answers 0 and stores nothing.
  if (media == nullptr) return ENOENT;
  for (const option &o : kOptions) {
    if (o.root_only && ifd->ifd_level != 0) continue;
    uint32_t v = 0;
    if (if_pfe_media_get_config_opt_value(media, o.opt, o.arg, &v) != 0) continue;
    *value = v;
    if (ifd->ifd_pfe != nullptr && (ifd->ifd_pfe->opts.trace_flags & IF_PFE_TRACE_CREATE))
      kern_log(LOG_DEBUG, "%s: ifd %s, type %d, tx_fcs32 %d \n", "if_pfe_media_get_link_options", ifd->ifd_name,
               ifd->ifd_porttype, static_cast<int>(v));
    return 0;
  }
  return ENOENT;
}

int if_msg_input_if_ioctl_request(ifd_t *ifd, uint8_t code, const void *record) {
  if (ifd->ifd_ifstate == nullptr) return ENOENT;
  auto *r = static_cast<struct if_input_if_req *>(malloc(sizeof(struct if_input_if_req), M_IFSTATE, M_NOWAIT | M_ZERO));
  if (r == nullptr) return ENOMEM;
  r->ii_subs.kind = IF_SUBS_INPUT_IF;
  r->ii_subs.free_when_done = 1;
  r->ii_subs.owner = ifd->ifd_ifstate;
  r->ii_fpc_slot = static_cast<uint8_t>(fpc_of(ifd));
  r->ii_pic = static_cast<uint8_t>(picnum_of(ifd));
  r->ii_porttype = ifd->ifd_porttype;
  r->ii_ifd_index = ifd->ifd_index;
  r->ii_code = code;
  if (record != nullptr) memcpy(r->ii_record, record, IF_INPUT_IF_RECORD);
  ifd_change(ifd, 16);
  (void)rts_ifstate_substruct_request(ifd->ifd_ifstate, &r->ii_subs, IFS_MSG_ADD);
  return 0;
}

}  // extern "C"
