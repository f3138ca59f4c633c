#pragma once
// Channels of channelised forwarding-engine devices: the device's channel
// context (ifc) with its index bit string, the per-unit scheduler with its
// channel groups, the limits read from PIC and port attributes, the
// channel-index allocators, the scheduler checks and changes, the rewrite
// cookie of a unit's channel, and the DLCI and VLAN channel requests that
// carry each unit's channel through the replication queue to the engines.

#include "lib/libifstate/rtsock_ifstate.h"
#include "net/if_var.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct pfe_peer;
struct rts_ifs_subs;
struct dlci_node;

// ifc flags.
#define IFC_USES_INDEXES 0x8000  // ifc_bitstr holds the device's channel indexes
#define IFC_ZERO_AT_ZERO 0x4000  // DLCI/VLAN 0 uses index 0 without a bit
#define IFC_CREATOR_4 0x2000     // the creator's flag 4
#define IFC_CREATOR_1 0x1000     // the creator's flag 1

// Creator's flags of if_pfe_alloc_ifc.
#define IFC_ALLOC_FLAG1 0x1
#define IFC_ALLOC_INDEXES 0x2
#define IFC_ALLOC_FLAG4 0x4

// Scheduling flags of a device (ifd_options).
#define IFD_SCHED_PER_UNIT 0x0010
#define IFD_SCHED_SHARED 0x0400
#define IFD_SCHED_HIER 0x4000
#define IFD_SCHED_QUEUED (IFD_SCHED_PER_UNIT | IFD_SCHED_SHARED | IFD_SCHED_HIER)

// The group table of a scheduler never has more entries than a device's
// replication record keeps group numbers for.
#define IFC_SCHED_GROUPS_MAX 50
#define IFC_GRP_NONE 0xff

// Channel ops of if_pfe_chan_map and if_pfe_chan_op.
#define IFC_CHAN_ADD 1
#define IFC_CHAN_DEL 2
#define IFC_CHAN_SOFT_DEL 255

// One channel group of a scheduler.
struct ifc_sched_group {
  uint8_t grp_num;   // unique on the root controller, IFC_GRP_NONE when none
  uint16_t members;  // units holding a channel of the group
};

// The per-unit scheduler of a device.
struct ifc_sched {
  uint16_t sched_count;       // channels taken through if_pfe_chan_op
  uint8_t *sched_bitstr;      // if_pfe_max_chan + 1 bits
  struct ifc_sched_group *sched_groups;
  uint16_t sched_ngroups;     // entries of sched_groups
  uint16_t sched_chan_count;  // units holding a channel on second-generation PICs
  uint8_t *sched_aux;         // the second bit string of the PICs that keep one
};

// The channel context of a device.
struct ifc {
  uint16_t ifc_reserved;  // indexes the link layer keeps from DLCIs/VLANs
  uint16_t ifc_count;     // indexes in use
  uint8_t *ifc_bitstr;    // if_pfe_max_chan bits, with IFC_USES_INDEXES
  uint16_t ifc_flags;
  void (*ifc_callback)(void);  // the creator's; kept only
  struct ifc_sched *ifc_sched;
};

// A DLCI/VLAN channel request of a link layer: the Q.922 address word
// (first octet in the most significant byte), the node's channel-index
// word and the node.
struct if_dlci_req {
  uint32_t dr_q922;
  uint32_t *dr_chan_index;
  struct dlci_node *dr_node;
};

// DLCI/VLAN request ops and the commands sent for them.
#define IF_DLCI_ADD 1
#define IF_DLCI_DELETE 2
#define IF_DLCI_GET_CHAN 3
#define IF_DLCI_CHANGE 4

// The pending request that carries a DLCI/VLAN change to every peer
// (sub-structure kind IF_SUBS_DLCI on the device's record).
#define IF_SUBS_DLCI 2
#define IF_SUBS_DLCI0_DELETE 12
struct if_dlci_pending {
  struct rts_ifs_subs dp_subs;
  uint16_t dp_ifd_index;
  uint32_t dp_ifl_index;
  uint32_t dp_ifl_channel;
  uint16_t dp_state;
  uint16_t dp_dlci;
  uint32_t dp_l1index;
  uint32_t dp_chan_index;
  uint8_t dp_fpc_slot;
  uint8_t dp_cmd;
  uint8_t dp_flags;  // IF_DLCI_PENDING_QUEUED
};
#define IF_DLCI_PENDING_QUEUED 0x1

// The DLCI ioctl message (interface management, subtype 10).
#define IF_DLCI_IOCTL_LEN 272

__BEGIN_DECLS
// ---- bit strings, counted from bit 0 of byte 0 ----
[[nodiscard]] int if_pfe_get_bindex(uint8_t *bitstr, int len, int *out);
[[nodiscard]] int if_pfe_set_bindex(uint8_t *bitstr, int t_maxchan, int index);
[[nodiscard]] int if_pfe_del_bindex(uint8_t *bitstr, int len, int index, int clear);
int if_pfe_get_set_bits_count(const uint8_t *bitstr, int bits);

// ---- limits ----
// The largest DLCI/VLAN number the device takes.
uint32_t if_pfe_max_dlci_vlan_range(const ifd_t *ifd);
// The group numbers the root record of the device's root controller can
// hold: the 16-bit words of its channel bit string, at most the PIC's
// channel groups.
unsigned if_pfe_chan_group_limit(const ifd_t *ifd);

// ---- the channel context ----
[[nodiscard]] int if_pfe_alloc_ifc(ifd_t *ifd, int flags, void (*callback)(void));
int if_pfe_free_ifc(ifd_t *ifd);
int if_pfe_ifl_queued(const ifd_t *ifd);

// ---- schedulers ----
[[nodiscard]] int if_pfe_add_scheduler(ifd_t *ifd);
void if_pfe_del_scheduler(ifd_t *ifd);
int if_pfe_check_scheduler_legal(ifd_t *ifd);
int if_pfe_check_shared_scheduler_legal(ifd_t *ifd);
int if_pfe_check_hier_scheduler_legal(ifd_t *ifd);
[[nodiscard]] int if_pfe_change_scheduler(ifd_t *ifd, uint16_t flags, int value);
[[nodiscard]] int if_pfe_scheduler_op(ifd_t *ifd, int op, uint8_t force, int *chan);

// ---- channels of units ----
[[nodiscard]] int if_pfe_chan_map(ifd_t *ifd, int op, uint32_t number, uint32_t *index, uint8_t *bitstr,
                                  int len);
[[nodiscard]] int if_pfe_chan_op(ifd_t *ifd, int op, uint32_t *bindex);
uint16_t if_pfe_get_global_index(ifd_t *ifd, uint32_t bindex);
uint32_t if_get_dlcivlan_l1index(ifl_t *ifl);
int if_pfe_need_cookie_fr(ifl_t *ifl);
// The unit's channel in the top 10 bits of a word in network byte order,
// with 0x180000 below it when flag is set.
uint32_t if_pfe_getrewrite(ifl_t *ifl, int flag);
[[nodiscard]] int if_pfe_ctlr_ifd_chan_add(ifd_t *ifd, uint16_t *bindex, uint16_t *index_in_ctlr);

// ---- DLCI and VLAN channel requests ----
[[nodiscard]] int if_msg_dlci_ioctl(ifl_t *ifl, int op, void *ignored, struct if_dlci_req *req);
void if_msg_dlci_ioctl_op_done(struct rts_ifs_subs *node, int op, int ifd_deleted);
int if_msg_dlci_ioctl_update(void *peer, struct rts_ifs_subs *node, int op);
int if_msg_send_dlci_ioctl(ifd_t *ifd, struct pfe_peer *peer, struct dlci_node *node, int op);
int if_msg_dlci_map_ifdupdate(ifd_t *ifd, struct pfe_peer *peer, int op);
int if_pfe_chan_ifd_ifl_pfe_update(ifl_t *ifl, int op, struct pfe_peer *peer);
void if_pfe_dlci_index(const struct if_dlci_req *req, uint16_t *dlci, uint32_t *q922, uint32_t **chan_index);
uint8_t if_pfe_remap_cmd(ifd_t *ifd, int op);
int if_pfe_need_qifl_ipc(uint8_t cmd);
__END_DECLS
