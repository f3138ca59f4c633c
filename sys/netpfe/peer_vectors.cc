// The update vectors of the three peer classes: for each interface-state
// object type, the routine that turns a change into the class's messages.
// The routines belong to the layers that own the objects; a routine whose
// layer is not linked into this kernel is a weak reference that stays
// empty, and an empty slot means the class does not take that type.

#include "netpfe/pfe_handlers.h"
#include "netpfe/pfe_peer.h"

#define PEER_UPDATE_ROUTINE(name) \
  extern "C" int name(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner) __attribute__((weak));

PEER_UPDATE_ROUTINE(aggr_pfe_update)
PEER_UPDATE_ROUTINE(bd_pfe_update)
PEER_UPDATE_ROUTINE(bd_re_update)
PEER_UPDATE_ROUTINE(commit_proposal_re_update)
PEER_UPDATE_ROUTINE(cos_class_iflmap_pfe_update)
PEER_UPDATE_ROUTINE(cos_class_iflmap_re_update)
PEER_UPDATE_ROUTINE(cos_class_table_pfe_update)
PEER_UPDATE_ROUTINE(cos_class_table_re_update)
PEER_UPDATE_ROUTINE(cos_fabric_pfe_update)
PEER_UPDATE_ROUTINE(cos_fabric_re_update)
PEER_UPDATE_ROUTINE(cos_fragmap_iflmap_pfe_update)
PEER_UPDATE_ROUTINE(cos_fragmap_iflmap_re_update)
PEER_UPDATE_ROUTINE(cos_fragmap_table_pfe_update)
PEER_UPDATE_ROUTINE(cos_fragmap_table_re_update)
PEER_UPDATE_ROUTINE(cos_global_pfe_update)
PEER_UPDATE_ROUTINE(cos_global_re_update)
PEER_UPDATE_ROUTINE(cos_policer_pfe_update)
PEER_UPDATE_ROUTINE(cos_policer_re_update)
PEER_UPDATE_ROUTINE(cos_policy_pfe_update)
PEER_UPDATE_ROUTINE(cos_policy_re_update)
PEER_UPDATE_ROUTINE(cos_red_pfe_update)
PEER_UPDATE_ROUTINE(cos_red_re_update)
PEER_UPDATE_ROUTINE(cos_rewrt_iflmap_pfe_update)
PEER_UPDATE_ROUTINE(cos_rewrt_iflmap_re_update)
PEER_UPDATE_ROUTINE(cos_rewrt_table_pfe_update)
PEER_UPDATE_ROUTINE(cos_rewrt_table_re_update)
PEER_UPDATE_ROUTINE(cos_shaper_pfe_update)
PEER_UPDATE_ROUTINE(cos_shaper_re_update)
PEER_UPDATE_ROUTINE(cp_cfg_pfe_update)
PEER_UPDATE_ROUTINE(dfw_pfe_update)
PEER_UPDATE_ROUTINE(dfw_re_update)
PEER_UPDATE_ROUTINE(dulvo_cfg_pic_update)
PEER_UPDATE_ROUTINE(dulvo_l2tp_global_cfg_update)
PEER_UPDATE_ROUTINE(dulvo_l2tp_session_cfg_update)
PEER_UPDATE_ROUTINE(dulvo_l2tp_tunnel_cfg_update)
PEER_UPDATE_ROUTINE(dulvo_l2tp_tunnel_group_cfg_update)
PEER_UPDATE_ROUTINE(gencfg_pfe_update)
PEER_UPDATE_ROUTINE(gencfg_pic_update)
PEER_UPDATE_ROUTINE(gencfg_re_update)
PEER_UPDATE_ROUTINE(ifa_pfe_update)
PEER_UPDATE_ROUTINE(ifa_pic_update)
PEER_UPDATE_ROUTINE(ifa_re_update)
PEER_UPDATE_ROUTINE(ifbd_pfe_update)
PEER_UPDATE_ROUTINE(ifbd_re_update)
PEER_UPDATE_ROUTINE(ifd_pfe_update)
PEER_UPDATE_ROUTINE(ifd_pic_update)
PEER_UPDATE_ROUTINE(ifd_re_update)
PEER_UPDATE_ROUTINE(iff_pfe_update)
PEER_UPDATE_ROUTINE(iff_pic_update)
PEER_UPDATE_ROUTINE(iff_re_update)
PEER_UPDATE_ROUTINE(ifl_pfe_update)
PEER_UPDATE_ROUTINE(ifl_pic_update)
PEER_UPDATE_ROUTINE(ifl_re_update)
PEER_UPDATE_ROUTINE(ifvc_pfe_update)
PEER_UPDATE_ROUTINE(ifvc_re_update)
PEER_UPDATE_ROUTINE(ifvp_pfe_update)
PEER_UPDATE_ROUTINE(ifvp_re_update)
PEER_UPDATE_ROUTINE(ksdb_re_update)
PEER_UPDATE_ROUTINE(ksync_re_update)
PEER_UPDATE_ROUTINE(mesh_group_pfe_update)
PEER_UPDATE_ROUTINE(mesh_group_re_update)
PEER_UPDATE_ROUTINE(monitor_pfe_update)
PEER_UPDATE_ROUTINE(monitor_re_update)
PEER_UPDATE_ROUTINE(ntbl_re_update)
PEER_UPDATE_ROUTINE(pic_state_re_update)
PEER_UPDATE_ROUTINE(rnh_re_update)
PEER_UPDATE_ROUTINE(rt_class_pfe_update)
PEER_UPDATE_ROUTINE(rt_pfe_nh_update)
PEER_UPDATE_ROUTINE(rt_pfe_prefix_update)
PEER_UPDATE_ROUTINE(rt_re_update)
PEER_UPDATE_ROUTINE(rtb_pfe_update)
PEER_UPDATE_ROUTINE(rtb_re_update)
PEER_UPDATE_ROUTINE(rtcos_pfe_update)
PEER_UPDATE_ROUTINE(rtcos_re_update)
PEER_UPDATE_ROUTINE(sadb_pfe_update)
PEER_UPDATE_ROUTINE(sadb_re_update)
PEER_UPDATE_ROUTINE(sample_pfe_update)
PEER_UPDATE_ROUTINE(sample_re_update)
PEER_UPDATE_ROUTINE(stp_pfe_update)
PEER_UPDATE_ROUTINE(stp_re_update)
PEER_UPDATE_ROUTINE(sysconf_pfe_update)
PEER_UPDATE_ROUTINE(sysconf_re_update)
#undef PEER_UPDATE_ROUTINE

peer_update_fn *const pfe_peer_update_vector[PEER_UPDATE_VECTOR_SLOTS] = {
    ifd_pfe_update,  // 0 ifd
    ifl_pfe_update,  // 1 ifl
    iff_pfe_update,  // 2 iff
    ifa_pfe_update,  // 3 ifa
    rtb_pfe_update,  // 4 rtb
    rt_pfe_prefix_update,  // 5 rt
    rt_pfe_nh_update,  // 6 rnh
    dfw_pfe_update,  // 7 dfw
    rt_class_pfe_update,  // 8 ntbl
    cos_fabric_pfe_update,  // 9 CoS fabric
    cos_policy_pfe_update,  // 10 CoS policy
    cos_red_pfe_update,  // 11 CoS RED
    cos_rewrt_table_pfe_update,  // 12 CoS rewrite table
    cos_rewrt_iflmap_pfe_update,  // 13 CoS rewrite ifl map
    cos_class_table_pfe_update,  // 14 CoS class table
    cos_class_iflmap_pfe_update,  // 15 CoS class ifl map
    cos_policer_pfe_update,  // 16 CoS policer
    cos_shaper_pfe_update,  // 17 CoS shaper
    sample_pfe_update,  // 18 sample
    monitor_pfe_update,  // 19 monitor
    rtcos_pfe_update,  // 20 rtcos
    sysconf_pfe_update,  // 21 sysconf
    ifvp_pfe_update,  // 22 ifvp
    sadb_pfe_update,  // 23 sadb
    ifvc_pfe_update,  // 24 ifvc
    nullptr,  // 25
    nullptr,  // 26
    commit_proposal_pfe_update,  // 27 commit proposal
    nullptr,  // 28 services-card configuration
    cos_global_pfe_update,  // 29 CoS global
    nullptr,  // 30 L2TP tunnel
    nullptr,  // 31 L2TP session
    nullptr,  // 32 L2TP tunnel group
    nullptr,  // 33 CP configuration
    nullptr,  // 34 pic
    ksync_pfe_update,  // 35 ksync
    nullptr,  // 36 L2TP global
    cos_fragmap_table_pfe_update,  // 37 CoS fragmentation map
    cos_fragmap_iflmap_pfe_update,  // 38 CoS fragmentation ifl map
    gencfg_pfe_update,  // 39 gencfg
    nullptr,  // 40 aggr configuration
    stp_pfe_update,  // 41 stp
    nullptr,  // 42
    nullptr,  // 43
    mesh_group_pfe_update,  // 44 mesh group
    nullptr,  // 45
    bd_pfe_update,  // 46 bd
    ifbd_pfe_update,  // 47 ifbd
    nullptr,  // 48 ksdb
    nullptr,  // 49
};

peer_update_fn *const re_peer_update_vector[PEER_UPDATE_VECTOR_SLOTS] = {
    ifd_re_update,  // 0 ifd
    ifl_re_update,  // 1 ifl
    iff_re_update,  // 2 iff
    ifa_re_update,  // 3 ifa
    rtb_re_update,  // 4 rtb
    rt_re_update,  // 5 rt
    rnh_re_update,  // 6 rnh
    dfw_re_update,  // 7 dfw
    ntbl_re_update,  // 8 ntbl
    cos_fabric_re_update,  // 9 CoS fabric
    cos_policy_re_update,  // 10 CoS policy
    cos_red_re_update,  // 11 CoS RED
    cos_rewrt_table_re_update,  // 12 CoS rewrite table
    cos_rewrt_iflmap_re_update,  // 13 CoS rewrite ifl map
    cos_class_table_re_update,  // 14 CoS class table
    cos_class_iflmap_re_update,  // 15 CoS class ifl map
    cos_policer_re_update,  // 16 CoS policer
    cos_shaper_re_update,  // 17 CoS shaper
    sample_re_update,  // 18 sample
    monitor_re_update,  // 19 monitor
    rtcos_re_update,  // 20 rtcos
    sysconf_re_update,  // 21 sysconf
    ifvp_re_update,  // 22 ifvp
    sadb_re_update,  // 23 sadb
    ifvc_re_update,  // 24 ifvc
    nullptr,  // 25
    nullptr,  // 26
    commit_proposal_re_update,  // 27 commit proposal
    nullptr,  // 28 services-card configuration
    cos_global_re_update,  // 29 CoS global
    nullptr,  // 30 L2TP tunnel
    nullptr,  // 31 L2TP session
    nullptr,  // 32 L2TP tunnel group
    nullptr,  // 33 CP configuration
    pic_state_re_update,  // 34 pic
    ksync_re_update,  // 35 ksync
    nullptr,  // 36 L2TP global
    cos_fragmap_table_re_update,  // 37 CoS fragmentation map
    cos_fragmap_iflmap_re_update,  // 38 CoS fragmentation ifl map
    gencfg_re_update,  // 39 gencfg
    nullptr,  // 40 aggr configuration
    stp_re_update,  // 41 stp
    nullptr,  // 42
    nullptr,  // 43
    mesh_group_re_update,  // 44 mesh group
    nullptr,  // 45
    bd_re_update,  // 46 bd
    ifbd_re_update,  // 47 ifbd
    ksdb_re_update,  // 48 ksdb
    nullptr,  // 49
};

peer_update_fn *const pic_peer_update_vector[PEER_UPDATE_VECTOR_SLOTS] = {
    ifd_pic_update,  // 0 ifd
    ifl_pic_update,  // 1 ifl
    iff_pic_update,  // 2 iff
    ifa_pic_update,  // 3 ifa
    rtb_pfe_update,  // 4 rtb
    rt_pfe_prefix_update,  // 5 rt
    rt_pfe_nh_update,  // 6 rnh
    dfw_pfe_update,  // 7 dfw
    nullptr,  // 8 ntbl
    nullptr,  // 9 CoS fabric
    cos_policy_pfe_update,  // 10 CoS policy
    cos_red_pfe_update,  // 11 CoS RED
    cos_rewrt_table_pfe_update,  // 12 CoS rewrite table
    cos_rewrt_iflmap_pfe_update,  // 13 CoS rewrite ifl map
    cos_class_table_pfe_update,  // 14 CoS class table
    cos_class_iflmap_pfe_update,  // 15 CoS class ifl map
    nullptr,  // 16 CoS policer
    nullptr,  // 17 CoS shaper
    nullptr,  // 18 sample
    monitor_pfe_update,  // 19 monitor
    nullptr,  // 20 rtcos
    nullptr,  // 21 sysconf
    nullptr,  // 22 ifvp
    nullptr,  // 23 sadb
    nullptr,  // 24 ifvc
    nullptr,  // 25
    nullptr,  // 26
    commit_proposal_pic_update,  // 27 commit proposal
    dulvo_cfg_pic_update,  // 28 services-card configuration
    cos_global_pfe_update,  // 29 CoS global
    dulvo_l2tp_tunnel_cfg_update,  // 30 L2TP tunnel
    dulvo_l2tp_session_cfg_update,  // 31 L2TP session
    dulvo_l2tp_tunnel_group_cfg_update,  // 32 L2TP tunnel group
    cp_cfg_pfe_update,  // 33 CP configuration
    nullptr,  // 34 pic
    nullptr,  // 35 ksync
    dulvo_l2tp_global_cfg_update,  // 36 L2TP global
    cos_fragmap_table_pfe_update,  // 37 CoS fragmentation map
    cos_fragmap_iflmap_pfe_update,  // 38 CoS fragmentation ifl map
    gencfg_pic_update,  // 39 gencfg
    aggr_pfe_update,  // 40 aggr configuration
    stp_pfe_update,  // 41 stp
    nullptr,  // 42
    nullptr,  // 43
    nullptr,  // 44 mesh group
    nullptr,  // 45
    nullptr,  // 46 bd
    nullptr,  // 47 ifbd
    nullptr,  // 48 ksdb
    nullptr,  // 49
};
