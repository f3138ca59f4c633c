#pragma once
// Ethernet logical units and the VLAN tree of a tagged device: unit add,
// change and delete, the bit-indexed tree that maps the 32-bit VLAN key of
// a frame to its unit, the driver's VLAN channels, and the propagation of
// device changes to every unit.

#include "net/if_ether.h"
#include "net/if_var.h"
#include "sys/cdefs.h"

#include <cstdint>

struct iflconfig_req;

// The VLAN fields inside a unit's link address: big-endian 16-bit fields
// from byte 12 of the record on.
#define ETHER_VLAN_SPEC_OFF 12
#define ETHER_VLAN_SPEC_LEN 16
#define ETHER_VLAN_ADDR_MINLEN (ETHER_VLAN_SPEC_OFF + ETHER_VLAN_SPEC_LEN)
#define ETHER_VLAN_MAXID 4094
#define ETHER_VLAN_NOINNER 4095  // the inner id of a single-tagged unit
#define ETHER_VLAN_MAXTAGS 2
#define ETHER_CONTROL_UNIT 32767  // frames that no VLAN identifies

// The VLAN fields in host order.
struct vlan_spec {
  uint16_t vs_vid;     // the (outer) VLAN id
  uint16_t vs_inner;   // 4095 with one tag
  uint16_t vs_native;  // 0: none
  uint16_t vs_tpid;    // outer tag protocol identifier
  uint16_t vs_tpid2;   // inner one
  uint16_t vs_ntags;   // 0, 1 or 2
};

#define VLAN_NODE_STATS_LEN IFD_STATS_SIZE  // the layout of an untagged unit's block
#define VLAN_NODE_KIND 5
#define VLAN_BIT_NONE 255  // the node no search tests

// A node of the VLAN tree. The unit's statistics pointer refers to the
// node itself, so the counters come first.
struct vlan_node {
  uint8_t vn_stats[VLAN_NODE_STATS_LEN];
  uint32_t vn_kind;  // VLAN_NODE_KIND once in the tree
  uint8_t vn_bit;    // the key bit tested here, 0-31, or VLAN_BIT_NONE
  struct vlan_node *vn_left;
  struct vlan_node *vn_right;
  uint32_t vn_vid;   // the key
  uint32_t vn_chan;  // the driver's VLAN channel
  struct sockaddr *vn_addr;  // the unit's address record (M_RNODE)
  ifl_t *vn_ifl;
  struct ether_vlan_rec vn_rec;  // the tagging in host order, for output
};

// The argument of a driver VLAN operation.
struct ether_vlan_arg {
  uint32_t va_key;
  uint32_t *va_chan;
  struct vlan_node *va_node;
};

#define ETHER_DRV_VLAN_ADD 1
#define ETHER_DRV_VLAN_DELETE 2
#define ETHER_DRV_NOTIFY 32
#define ETHER_DRV_REPLICATED_CHANS 0x8000  // ed_flags: VLAN channels come from replication

// The Ethernet driver's vectors of a device.
struct ether_drv_vectors {
  int (*ed_op)(ifl_t *ifl, int op, int zero, void *arg);
  uint16_t ed_flags;
};

// Walk state shared by every full walk of a VLAN tree: only one walk runs
// at a time in the whole system.
#define VN_STACK_DEPTH 31
extern struct vlan_node *vn_stack[VN_STACK_DEPTH];
extern int vn_top;
extern uint32_t vn_state;

// The slot of a unit request's additional information that carries the
// VLAN channel on a backup routing engine.
#define IFL_ADDI_VLAN_CHAN 0

__BEGIN_DECLS
// The logical-unit configuration operation of Ethernet devices: op 1 add,
// 2 change, 3 delete; 0 or an errno.
[[nodiscard]] int ether_iflconfig(ifd_t *ifd, ifl_t *ifl, int op, struct iflconfig_req *req, ifl_t **out);
[[nodiscard]] int ether_vid_add(ifl_t *ifl, const struct sockaddr *spec, struct iflconfig_req *req);
void ether_vid_delete(ifl_t *ifl, const struct sockaddr *spec);
// Moves a VLAN unit to the VLAN fields of a new link address: a new key
// gets a node of its own before the old one goes; the same key with other
// tagging keeps its node, which takes the new record. 0 or the add's errno.
[[nodiscard]] int ether_vid_change(ifl_t *ifl, const struct sockaddr *spec, struct iflconfig_req *req);
// The tagging of VLAN fields in host order, as output uses it.
void ether_vlan_rec_of(const struct vlan_spec *spec, struct ether_vlan_rec *rec);
// The 16-bit channel of the node whose key the address's VLAN fields give,
// 0xFFFF when there is none.
uint16_t ether_vid_find(ifd_t *ifd, const struct sockaddr *spec);
// Calls cb(ifd, node, a, b, 1) for every node that has a unit; the first
// non-zero result ends the walk and is returned.
typedef int ether_vlan_resync_cb(ifd_t *ifd, struct vlan_node *node, uint16_t a, void *b, int one);
int ether_vlan_resync(ifd_t *ifd, uint16_t a, void *b, ether_vlan_resync_cb *cb);
void ether_ifchange(ifd_t *ifd, int what);
void ether_do_ifchange(ifd_t *ifd, ifl_t *ifl, int what, int flags);
void ether_set_vlan_chan_from_info(struct vlan_node *node, const void *info);

// The tree's search: the only candidate node for the key (compare it in
// full), or NULL on an empty tree.
struct vlan_node *ether_vlan_search(const struct vlan_node *root, uint32_t key);
// The node that holds exactly this key, or NULL.
struct vlan_node *ether_vlan_lookup(const ifd_t *ifd, uint32_t key);
// The tree key of a unit's VLAN fields, and the VLAN fields of a link
// address (false when the record is too short to hold them).
uint32_t ether_vlan_key(const struct vlan_spec *spec);
bool ether_vlan_spec_of(const struct sockaddr *addr, struct vlan_spec *out);
// The number of VLAN tags of a unit (0 when it has no VLAN record).
int ether_ifl_vlan_tags(const ifl_t *ifl);
__END_DECLS
