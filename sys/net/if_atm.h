#pragma once
// What the ATM layer keeps of a virtual path and of a deleted circuit's
// layer-2 identity, as interface messages and replication read them.

#include "net/if_var.h"

#define IFD_KIND_ATM 9

struct if_pfe_ifvp_ctx;

struct ifvp {
  ifd_t *ifvp_ifd;
  uint16_t ifvp_avpi;  // the virtual path identifier
  uint16_t ifvp_word;  // a path attribute daemons set
  struct rts_ifstate *ifvp_ifstate;
  struct if_pfe_ifvp_ctx *ifvp_pfe_stats;  // the engines' statistics of the path, freed with it
};

struct ifvc_l2_ident {
  uint32_t vc_word;  // the channel cookie
  uint8_t mode;      // cell-relay units: 4, 3 or 1 by cell mode 1, 4 or other; else 0
  uint8_t plain;     // 1 when the device opened the VC (or it is the unit's disabled VC)
  uint32_t kind;     // 2 on ports with per-VC queues, whose engines delete the circuit; else 1
};

__BEGIN_DECLS
void atm_fill_ifvc_del_ident(struct ifvc *vc, struct ifvc_l2_ident *out);
__END_DECLS

// ---- circuits and device operations of the ATM layer ----

struct rnh;
struct mbuf;
struct ifqueue;
struct vpci_node;
struct atmvp;

// What an ATM device does for the families on its units. Slots marked
// optional may be NULL.
struct atm_ifd_ops {
  // The length of the VC header the device expects in front of a frame.
  int (*hdr_len)(ifd_t *ifd);
  // Whether all four bytes of the VC header word are used.
  int (*hdr_full)(ifd_t *ifd, ifl_t *ifl, int);
  // Kind 1 adds the device's own overhead to *len; kind 2 writes the
  // device's share of an encapsulation at place and sets *len to its length.
  int (*encap_build)(ifd_t *ifd, ifl_t *ifl, int, uint8_t *place, int kind, int *len);
  int (*encap61_ok)(ifl_t *ifl);
  int (*capable)(ifd_t *ifd, int capability);
  // optional: a circuit's next hop added (op 6) or deleted (op 7).
  int (*vc_notify)(ifl_t *ifl, ifd_t *ifd, int, const void *cookie, int, int, int op);
  // Writes the 2-byte identifier of the circuit with that cookie.
  int (*vc_id)(ifd_t *ifd, int, int, const void *cookie, int, uint8_t *out);
  // optional: a replicated identifier word applied on a backup engine.
  int (*vc_replicated)(ifl_t *ifl, uint32_t word, struct ifvc *vc);
  // optional: the device's circuit actions (ATM_VPCI_*): the VPCI in host
  // order, the 4-byte channel cookie in and out, the VC parameters or NULL
  // and the node or NULL. 0 done, EADDRINUSE already there, ATM_VPCI_NOTOPEN
  // accepted without opening; anything else is an error. Without it the
  // device has no hardware circuits.
  int (*vpci_action)(ifl_t *ifl, ifd_t *ifd, uint32_t vpci, uint8_t *cookie, const uint8_t *vinfo,
                     struct vpci_node *vn, int action);
  // optional: maps a cookie (what 4) to its tree key; without it the key
  // is the cookie read big-endian.
  int (*key_from)(ifd_t *ifd, int, int, const void *src, int what, void *dst);
  // optional: bytes of device header in front of PPP, Ethernet-over-ATM and
  // PPPoE frames (0 without it).
  int (*frame_hdr_len)(ifd_t *ifd);
  // optional: non-zero when the VC may carry traffic (always without it).
  int (*vc_usable)(ifd_t *ifd, int, struct vpci_node *vn);
  // optional: header operations (ATM_HDR_*) on a packet for the VC.
  int (*hdr_op)(ifd_t *ifd, ifl_t *ifl, struct vpci_node *vn, struct mbuf *m, int what, int *len);
  // optional: the port type byte (0 without it).
  int (*port_type)(ifd_t *ifd);
  // optional: the cell bundle size (what 0) and timeout (what 1) of the
  // port, 0 when it has none.
  int (*cell_bundle)(ifd_t *ifd, int what);
  // optional: a unit's down bit changed (down non-zero: now down).
  void (*ifl_down)(ifd_t *ifd, ifl_t *ifl, int down);
  // optional: adds (op 1), deletes (2) or changes (3) the management unit.
  int (*f4ilmi_ifl)(ifd_t *ifd, ifl_t *ifl, int op, struct iflconfig_req *req, ifl_t **out);
  // optional: stores the channel cookie a backup engine was given.
  void (*cookie_store)(ifd_t *ifd, ifl_t *ifl, uint32_t cookie);
  // optional: releases a VC index in the device.
  void (*clear_vcindex)(ifd_t *ifd, uint32_t index);
  // optional: sends the OAM loopback cell a socket asked for (the request
  // record as the socket sent it).
  int (*oam_request)(ifd_t *ifd, const uint8_t *request, struct vpci_node *vn);
  // optional: the device's 64-bit value of a class-of-service queue of the
  // VC's (0 without it).
  uint64_t (*cos_value)(ifd_t *ifd, struct vpci_node *vn, int queue);
  // optional: non-zero when the unit's PPP options apply to its VC (never
  // without it).
  int (*ppp_ok)(ifl_t *ifl);
  // optional: the device's part of a path get (op 4 or 6) or get-next (5)
  // of a caller outside the kernel: 0, or the error the request answers.
  int (*vp_request)(ifd_t *ifd, int op, struct atmvp *vp, int flag);
};

// What key_from reads (what 5 and 7 take the received frame's first
// buffer as source).
#define ATM_KEY_COOKIE 4   // a cookie's tree key
#define ATM_KEY_RXCOOKIE 5 // the channel cookie of a received frame
#define ATM_KEY_MGMT 7     // non-zero for OAM cells and ILMI frames
// Header operations.
#define ATM_HDR_SOCKET 5   // prepares a received packet for an ATM socket

// Capabilities of atm_capable.
#define ATM_CAP_VP_OAM 1      // VP-level OAM
#define ATM_CAP_VC_NH 2       // the device handles per-circuit next hops itself
#define ATM_CAP_EOA_LLC 0x20  // the device inserts the bridged LLC header
#define ATM_CAP_COS 16        // class-of-service queues per VC

#define ATM_CAP_HARDDOWN 2     // new units wait hard-down for their VC
#define ATM_CAP_EPD 4          // early packet discard per VC

// Kinds of ATM units.
#define ATM_KIND_PLAIN 0
#define ATM_KIND_CRVP 1     // VP cross-connect
#define ATM_KIND_CRVC 2     // cell-relay VC
#define ATM_KIND_TRUNK04 3  // trunk of kind 0x0400
#define ATM_KIND_CRPORT 4   // port cross-connect
#define ATM_KIND_TRUNK10 5  // trunk of kind 0x1000
#define ATM_KIND_VLANVCI 6  // VLAN-VCI cross-connect

#define ATM_DEVAREA_LEN 108
#define IFL_ADDI_ATM_CHAN 0  // the replicated channel cookie of a unit
#define ATM_KEY_REGISTER 14  // key_from: registers a cell-relay unit's cookie

// Actions of vpci_action.
#define ATM_VPCI_ADD 1
#define ATM_VPCI_DELETE 2
#define ATM_VPCI_CHANGE 3
#define ATM_VPCI_INDEX 5
#define ATM_CRPORT_ADD 8
#define ATM_CRPORT_DELETE 9
#define ATM_CRVPI_ADD 10
#define ATM_CRVPI_DELETE 11
#define ATM_VLANVCI_ADD 19
#define ATM_VLANVCI_DELETE 20
#define ATM_VPCI_NOTOPEN 9999

#define ATM_VC_PARAMS_LEN 152  // the circuit parameters a link address carries

// Fields of the VC parameters (host order).
#define ATM_VINFO_FLAGS 0
#define ATM_VINFO_FLAGS2 2
#define ATM_VINFO_SHAPING 12
#define ATM_VINFO_EPD 16   // early-packet-discard threshold
#define ATM_VINFO_EPD2 20  // the second discard word
#define ATM_VINFO_PEAK 24
#define ATM_VINFO_SUSTAIN 28
#define ATM_VINFO_BURST 32
#define ATM_VINFO_FURTHER 36
#define ATM_VINFO_CLASS 41
#define ATM_VINFO_OAM_PERIOD 44
#define ATM_VINFO_OAM_UP 46
#define ATM_VINFO_OAM_DOWN 47
#define ATM_VINFO_PPP_KA 48  // keepalive values of a PPP unit's VC
#define ATM_VINFO_COS_QUEUES 52
#define ATM_VINFO_VCIS 148  // the VLAN-VCI range: first and last VCI

#define ATM_VF_INATMARP 0x0001
#define ATM_VF_PASSIVE 0x0004
#define ATM_VF_COS 0x0020
#define ATM_VF_PPP_20 0x0040  // the unit's PPP option 0x20
#define ATM_VF_PPP_40 0x0080  // the unit's PPP option 0x40
#define ATM_VF_PPP_KA 0x0100  // keepalive values at ATM_VINFO_PPP_KA
#define ATM_VF_PPP_NOKA 0x0200
#define ATM_VF_TRUNK_0400 0x0400
#define ATM_VF_TRUNKVC 0x0800
#define ATM_VF_TRUNK_1000 0x1000
#define ATM_VF_CELL10 0x4000
#define ATM_VF_COS8 0x8000

// Node flags.
#define ATM_VN_CLOSED 0x0001
#define ATM_VN_UP 0x0002
#define ATM_VN_INATMARP 0x0004
#define ATM_VN_ILMI 0x0008
#define ATM_VN_OAM 0x0010
#define ATM_VN_SHAPED 0x0020
#define ATM_VN_PASSIVE 0x0080
#define ATM_VN_COS 0x0800
#define ATM_VN_TRUNK 0x1000
#define ATM_VN_DISABLED 0x2000  // the unit's VC is disabled
#define ATM_VN_COS8 0x4000

#define ATM_F4_CHAN 0x4
#define ATM_ILMI_UNIT 32767
#define ATM_VN_LEAF 255  // bit of a node that is only a leaf

// Device mode bits.
#define ATM_MODE_VP 0x02
#define ATM_MODE_VCSTATS 0x20
#define ATM_MODE_OWNNODES 0x40  // the device keeps the nodes of its cross-connects
#define ATM_MODE_RESHAPE 0x80  // shaping may be reconfigured

// The ATM device record. The device's ifd_kind_words[0] points at it; its
// first byte is the mode, which the interface layer reads too.
struct aifd {
  uint8_t aifd_mode;
  uint8_t aifd_oam;     // 0x1: OAM on VCs
  uint8_t aifd_trunkvc;
  struct vpci_node *aifd_tree;
  uint32_t aifd_availbw;
  uint64_t aifd_subscrbw;
  uint32_t aifd_unknown_vc;  // frames for unknown VCs
  uint8_t aifd_hdrlen;       // device header in front of received frames, with the channel prefix
  uint16_t aifd_subchan;     // non-zero: management frames name their VC by the cookie's upper half
  struct patroot aifd_vptree;  // the virtual paths by VPI, set up by the first
  uint8_t aifd_vptree_ready;
};
static_assert(__builtin_offsetof(struct aifd, aifd_mode) == 0);

// Inverse ATMARP counters of a VC, in the order they are reported.
#define ATM_ARPST_ANSWERED 0
#define ATM_ARPST_REPLIES 1
#define ATM_ARPST_OFF 2
#define ATM_ARPST_BADOP 3
#define ATM_ARPST_NOINET 4
#define ATM_ARPST_SHORT 5
#define ATM_ARPST_BADTYPE 6
#define ATM_ARPST_BADPLEN 7
#define ATM_ARPST_SPARE 8
#define ATM_ARPST_NOREPLY 9
#define ATM_ARPST_REPLY_TIME 10
#define ATM_ARPST_RX_TIME 11
#define ATM_ARPST_N 12

// A circuit as the ATM layer keeps it. The interface layer's record comes
// first; the device tree is keyed by the channel cookie.
struct vpci_node {
  struct ifvc vn_vc;
  uint8_t vn_cookie[4];  // the channel cookie, as the device gave it
  uint8_t bit;
  uint16_t refcnt;
  struct vpci_node *left;
  struct vpci_node *right;
  uint32_t dn_key;
  uint16_t vn_flags;
  uint32_t v_sustain;
  uint32_t vn_index;
  uint8_t vn_chan_flag;
  uint8_t *vn_params;     // the VC parameters (ATM_VC_PARAMS_LEN bytes), NULL when none
  uint16_t vn_paramlen;   // how many of them the request carried
  struct rnh *vn_nh;      // the point-to-point family's next hop on it
  struct rnh *vn_nh6;     // and that of the point-to-point IPv6 family
  uint64_t vn_obytes;
  uint32_t vn_opackets;
  struct vpci_node *vn_vpnext;  // in its path's VC list
  struct atm_oam *oam;          // OAM state, NULL while the VC runs none
  uint32_t vn_oamstats[14];     // ATM_OAMST_* pairs: count, time of the last
  uint32_t vn_downsince;        // when OAM last marked it down (tenths)
  uint32_t vn_downtime;         // accumulated time down (tenths)
  uint32_t vn_arpstats[ATM_ARPST_N];  // inverse ATMARP counters (ATM_ARPST_*)
  struct atm_pend_op *vn_pend;        // its open waiting for the device, NULL when none
  // The device's statistics of the VC, each NULL until the device keeps
  // it (allocated from M_RNODE, released with the node): two per-queue
  // arrays of ATM_VC_QSTATS_LEN bytes a queue, two of ATM_VC_QDSTATS_LEN
  // and a block of ATM_VC_DSTATS_LEN.
  uint8_t *vn_qstats[2];
  uint8_t *vn_qdstats[2];
  uint8_t *vn_dstats;
};
#define ATM_VC_QSTATS_LEN 32   // four 64-bit counters
#define ATM_VC_QDSTATS_LEN 48  // six 64-bit counters
#define ATM_VC_DSTATS_LEN 64   // six 64-bit and four 32-bit counters at 48

// A VC whose open the device has not confirmed, on the pending queue.
struct atm_pend_op {
  struct vpci_node *next;
  struct vpci_node **prevp;  // NULL while off the queue
  uint32_t expiry;           // tenths of a second
  uint8_t retries;
};

// The loopback parameters of a VC's OAM.
struct atm_vci_oam {
  uint8_t seq;     // of the last request sent, 1..255
  uint8_t state;   // ATM_LOOP_*
  uint8_t answers;
  uint8_t misses;
  uint8_t upcnt;
  uint8_t downcnt;
};
#define ATM_LOOP_OUTSTANDING 0x01
#define ATM_LOOP_ANSWERED 2
#define ATM_LOOP_DOWN 3

// A VC's OAM block, linked into one of the sorted OAM lists.
struct atm_oam {
  struct atm_vci_oam *vci_oam;
  struct vpci_node *prev, *next;
  uint32_t expiry;
  uint8_t on_q;
  uint8_t state;
  uint16_t period;
};
#define OAM_Q_NONE 255
#define OAM_Q_LOOP 1
#define OAM_Q_RDI 2
#define OAM_Q_AIS 3
// OAM states of a VC.
#define OAM_ST_IDLE 0
#define OAM_ST_LOOP 1
#define OAM_ST_AIS 2
#define OAM_ST_RDI 3
#define OAM_ST_CCC_RDI 4
#define OAM_ST_CCC_AIS 5
// Counters of vn_oamstats (each a count and the time of the last event).
#define ATM_OAMST_LOOP_TX 0
#define ATM_OAMST_LOOP_RX 1
#define ATM_OAMST_AIS_TX 2
#define ATM_OAMST_AIS_RX 3
#define ATM_OAMST_RDI_TX 4
#define ATM_OAMST_RDI_RX 5
#define ATM_OAMST_OTHER_RX 6
// Cells atm_send_oamcell sends.
#define ATM_OAM_AIS 0
#define ATM_OAM_RDI 1
#define ATM_OAM_LOOPBACK 8
// Causes of marking a VC up or down.
#define ATM_CAUSE_AIS 0
#define ATM_CAUSE_RDI 1
#define ATM_CAUSE_LOOP 8
#define ATM_CAUSE_VP 16
#define ATM_CAUSE_APS 32
#define ATM_CAUSE_OAM_OFF 255
#define ATM_KEY_OAMPREFIX 13  // key_from: completes a cell's channel prefix
#define ATM_HDR_TX 3          // hdr_op: writes the transmit header, *len its length
#define ATM_HDR_RXCUT 4       // hdr_op: cuts the receive header
#define ATM_MODE_CRC10 0x10   // cells carry the payload's CRC-10 bytes

// A virtual path of a device. The key follows the tree node directly.
struct atmvp {
  struct patnode avp_node;
  uint16_t avp_vpi;  // host order
  struct ifvp avp_ifvp;
  uint16_t avp_flags;
  uint32_t vcicnt;
  uint32_t f4present;
  struct vpci_node *vcn;  // the F4 OAM VC
  uint8_t *avp_oam;       // period (16-bit), up count, down count
  uint8_t *avp_shaping;   // ATMVP_SHAPING_LEN bytes
  uint8_t *avp_stats[4];
  ifd_t *avp_ifd;
  struct vpci_node *avpi_vcilist;  // newest first
  // On a backup engine, what the master replicated of the F4 VC of a path
  // whose F4 VC cannot be created yet (no management unit); NULL otherwise.
  struct atmvp_repl *avp_repl;
};
struct atmvp_repl {
  uint32_t chan;       // the channel handle
  uint32_t cookie;
  uint32_t cookie_ok;  // the master's cookie is valid
  uint32_t oam_state;  // the master's OAM state
  uint16_t up;         // the master's up flag
};
// The replication entries of a path's F4 VC ({kind, id, value}).
#define ATMVP_ADDI_KIND 6
#define ATMVP_ADDI_CHAN 0
#define ATMVP_ADDI_COOKIE_OK 1
#define ATMVP_ADDI_COOKIE 2
#define ATMVP_ADDI_OAM_STATE 3
#define ATMVP_UP 0x0001
#define ATMVP_OAM 0x0002
#define ATMVP_SHAPED 0x0004
#define ATMVP_PASSIVE 0x0010
#define ATMVP_NOF4 0x0020  // also removes the ILMI VC of VPI 0
#define ATMVP_NOF4B 0x0040
#define ATMVP_NOF4DEV 0x0080
#define ATMVP_DEVICE 4096  // the device-level record
#define ATMVP_SHAPING_LEN 20
#define ATMVP_OAM_LEN 4
#define ATM_F4_VCI 4
#define ATM_SEND_MPT_ADD 6
#define ATM_SEND_MPT_DELETE 7

// A path request as decoded from the routing socket.
struct atmvp_req {
  uint16_t vpi;
  uint16_t flags;
  uint8_t shaping[ATMVP_SHAPING_LEN];
  uint8_t oam[ATMVP_OAM_LEN];
};

__BEGIN_DECLS
int atm_hdr_len(ifd_t *ifd);
int atm_hdr_full(ifd_t *ifd, ifl_t *ifl, int);
int atm_encap_build(ifd_t *ifd, ifl_t *ifl, int, uint8_t *place, int kind, int *len);
int atm_encap61_ok(ifl_t *ifl);
int atm_capable(ifd_t *ifd, int capability);
int atm_vc_id(ifd_t *ifd, int, int, const void *cookie, int, uint8_t *out);

// The ATM device record of a device, NULL when it has none.
struct aifd *atm_aifd(ifd_t *ifd);
// The cookie's 4 bytes read big-endian.
uint32_t atm_cookie_word(const uint8_t *cookie);

// Creates a VC of the unit for the VPCI (host order) with the parameters
// (vinfolen bytes, the rest zero; NULL for none). cookie (4 bytes) takes
// the channel cookie the device chose. 0 and the VC in *out; when the unit
// holds the VC already, its previous reference count and the VC; else an
// errno and NULL.
[[nodiscard]] int atm_vpci_add(ifl_t *ifl, struct ifvc **out, uint32_t vpci, uint8_t *cookie,
                               const uint8_t *vinfo, uint16_t vinfolen);
// Drops one reference to the VC of that channel cookie.
void atm_vpci_delete(ifl_t *ifl, uint32_t cookie);
// The unit owning the device's VC of that channel cookie, and its node.
ifl_t *atm_vpci_find(ifd_t *ifd, uint32_t cookie, uint32_t *vcnum, struct vpci_node **out, int want_node);
[[nodiscard]] int atm_vpci_info_change(ifl_t *ifl, uint32_t cookie, uint32_t vpci, const uint8_t *vinfo,
                                       uint16_t vinfolen);
// The node of the unit's VC of that cookie; it must exist.
struct ifvc *vpci_node_from_vpci_tree(ifl_t *ifl, uint32_t cookie);
// The node of a circuit the ATM layer made, NULL for any other.
struct vpci_node *atm_vcnode_of(struct ifvc *vc);
void atm_copy_vci_info(const uint8_t *nvinfo, uint8_t *ovinfo);
// The unit's VC of the VC index the device gives for the VPCI, or NULL.
struct ifvc *atm_get_vcinode(ifl_t *ifl, uint32_t vpci);
// For devices that keep their own nodes: enters a node the driver built
// into the device's tree (EADDRINUSE when the cookie is taken), and takes
// it out again (NULL when absent).
[[nodiscard]] int atm_add_vci_to_ifd(ifl_t *ifl, struct vpci_node *vn, uint32_t vpci, const uint8_t *cookie);
struct vpci_node *atm_delete_vci_from_ifd(ifl_t *ifl, uint32_t cookie);
// Cross-connects (the actions ATM_CR* and ATM_VLANVCI_*): the device
// opens the port, path or VLAN-VCI range; a device that keeps its own
// nodes (ATM_MODE_OWNNODES, and always for VLAN-VCI) enters the node in
// its tree during the add action (the node and any parameters it gives,
// ATM_VC_PARAMS_LEN bytes, from M_RNODE), which the add gives its
// parameters, bandwidth and unit; other devices' port and path
// cross-connects have no node, and their delete releases the VC index
// once the engines have seen the unit go. 0 or an errno. A delete on a
// down device or unit leaves the device alone unless the unit's VC is
// disabled.
[[nodiscard]] int atm_crport_add(ifl_t *ifl, uint8_t *cookie);
int atm_crport_delete(ifl_t *ifl, uint32_t cookie);
[[nodiscard]] int atm_crvpi_add(ifl_t *ifl, struct ifvc **out, uint32_t vpci, uint8_t *cookie, const uint8_t *vinfo,
                                uint16_t vinfolen);
int atm_crvpi_delete(ifl_t *ifl, uint32_t vpci, uint32_t cookie);
[[nodiscard]] int atm_vlan_vci_ccc_ifl_add(ifl_t *ifl, struct ifvc **out, uint32_t vpci, uint8_t *cookie,
                                           const uint8_t *vinfo, uint16_t vinfolen);
int atm_vlan_vci_ccc_ifl_delete(ifl_t *ifl, uint32_t vpci, uint32_t cookie);
// Sends the change action again for every shaped VC of the device.
void atm_vpci_reconfigure_shaping(ifd_t *ifd);
void atm_incr_local_output_stats(ifl_t *ifl, uint32_t cookie, uint32_t bytes, uint32_t packets);
void atm_set_ifvc_state(ifd_t *ifd, uint16_t vpi, struct ifvc *vc);
// The device's input: every received AAL5 frame and management cell. 0
// when passed on or dropped as undeliverable, ENETDOWN for unknown VCs
// and down units, EPROTONOSUPPORT for encapsulations without input,
// ENOBUFS for a full queue; the packet is consumed in every case.
int atm_input(ifd_t *ifd, struct mbuf *m);
void atm_intr(struct mbuf *);
// Drains a queue of management cells (at most max + 1 per pass, then the
// software interrupt isr is marked over its share): each cell of a known
// VC on a unit that takes them goes to deliver with the VC's cookie.
void atm_mgmt_drain(struct ifqueue *q, int isr, int max,
                    void (*deliver)(ifd_t *ifd, ifl_t *ifl, struct vpci_node *vn, struct mbuf *m, uint32_t cookie));
// Time since boot in tenths of a second.
unsigned atm_timestamp(void);
extern struct ifqueue atm_ilmi_q, atm_oam_q;
extern int atm_max_intr_pkts, atmoam_max_intr_pkts;
// Sets up the ILMI and OAM queues once.
void atm_queues_init(void);

// Of ATM sockets: a management frame for the sockets of that VPCI; and
// inverse ATMARP on a routed VC.
void atm_usr_response(ifd_t *ifd, struct mbuf *m, uint32_t vpci, int);
int atm_arp(struct mbuf *m, ifl_t *ifl, struct vpci_node *vn, int, uint32_t ifl_index);

// Unit and family configuration of ATM devices.
struct iflconfig_req;
struct iffconfig_req;
struct ifd_devinfo_buf;
[[nodiscard]] int atm_iflconfig(ifd_t *ifd, ifl_t *ifl, int op, struct iflconfig_req *req, ifl_t **out);
[[nodiscard]] int atm_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                                uint32_t extra);
int atm_iffinfo(iff_t *iff, int op, struct ifd_devinfo_buf *reply);
[[nodiscard]] int atm_config_action(ifl_t *ifl, struct ifvc **out, uint32_t vpci, uint8_t *cookie,
                                    const uint8_t *vinfo, uint16_t vinfolen, int action);
void atm_ifl_update_sdl_epd(ifl_t *ifl);
// The families of ATM units that other layers carry.
int iso_atm_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out, uint32_t extra);
int in6_atm_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out, uint32_t extra);
int tag_atm_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out, uint32_t extra);
int ccc_atm_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out, uint32_t extra);
int vpls_atm_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out, uint32_t extra);
int vpls_iff_get_tlvs(iff_t *iff, struct ifd_devinfo_buf *reply);

// Virtual paths.
[[nodiscard]] int atm_vpconfig(ifd_t *ifd, int op, const struct atmvp_req *req, struct atmvp **out);
[[nodiscard]] int atmvp_request(ifd_t *ifd, int op, uint16_t vpi, int flag, struct atmvp **out);
// The device's path information operation (ifd_ops.ifvpinfo).
int atm_vpinfo(ifd_t *ifd, struct ifvp **vpp, void *msg, void *req, int op, int kind, uint8_t *outb,
               uint32_t *outw, void *chain);
struct atmvp *atmvp_find(ifd_t *ifd, uint16_t vpi);
// The path's record as messages read it, or NULL.
struct ifvp *atmvp_get(ifd_t *ifd, uint16_t vpi);
struct atmvp *atmvp_getnext(ifd_t *ifd, uint16_t vpi);
struct atmvp *atmvp_findnext(ifd_t *ifd, struct atmvp *vp);
void atmvp_walk(ifd_t *ifd, void (*fn)(struct atmvp *vp, void *arg), void *arg);
struct vpci_node *atmvp_findvci(ifd_t *ifd, uint32_t vpci);
int atmvp_add_vc(ifd_t *ifd, struct vpci_node *vn);
int atmvp_delete_vc(ifd_t *ifd, struct vpci_node *vn);
int atm_add_f4_vci(ifd_t *ifd, ifl_t *ifl, struct atmvp *vp);
int atm_delete_f4_vci(ifd_t *ifd, ifl_t *ifl, struct atmvp *vp);
int atm_change_f4_vci(ifd_t *ifd, ifl_t *ifl, struct atmvp *vp);
void atm_handle_vp_state_change(struct atmvp *vp, struct aifd *a, ifl_t *ifl, const struct atmvp_req *req);
struct atmvp *atmvp_of(struct ifvp *vp);
// 1 when the path's F4 VC is on the loopback list, else 0.
int atm_oamf4_loopback_effective(const struct atmvp *vp);
// The management unit (32767): the ILMI VC of its link address and the
// F4 VCs of the paths. The device installs atm_f4ilmi_ifl_action as its
// f4ilmi_ifl operation.
int atm_f4ilmi_ifl_action(ifd_t *ifd, ifl_t *ifl, int op, struct iflconfig_req *req, ifl_t **out);
// 0 done or nothing to do, 1 no usable address (or, deleting, no VC), else
// the error.

int atm_ilmivc_add(ifd_t *ifd, ifl_t *ifl);
int atm_ilmivc_delete(ifd_t *ifd, ifl_t *ifl);
// The VC information operation of circuit messages (the device's
// dlciinfo): ops 1 and 2 apply replicated flags, op 3 is refused; without
// a reply it turns a VPCI into the device's VC index, with one it fills
// the reply.
int atm_vcinfo(void *reply, int reqopt, void *msg, ifl_t *ifl, uint32_t *vcnum, int op, void *req, void *chain);
// Replicated VC flags applied on a backup engine (0 on the master).
int atm_vcconfig(ifl_t *ifl, struct vpci_node *vn, int op, uint16_t flags);
// VC opens the device has not confirmed: queued by the driver, retried
// every 5 s, given up at the third expiry.
[[nodiscard]] int atm_add_to_pending_op_queue(struct vpci_node *vn);
void atm_rem_from_pending_op_queue(struct vpci_node *vn);
void atm_pending_ops_timer(void *unused);
int atm_pending_open_retry(struct vpci_node *vn);
struct atm_pend_q {
  struct vpci_node *first;
  struct vpci_node **lastp;
};
extern struct atm_pend_q pend_op_q_head;
extern uint32_t pending_op_queue_size, pending_op_queue_high_water_mark, pending_op_queue_retry_count,
    pending_op_queue_retry_giveup, pend_op_timer_expiry;
// Releases a VC index in the device once every replication client has
// seen the unit's change (at once for a unit without ifstate record).
void atm_delayed_clear_vcindex(ifl_t *ifl, uint32_t index);
#define ATM_RETRY_CRVP 13
#define ATM_RETRY_CRPORT 14
#define ATM_RETRY_VC 15
#define ATM_RETRY_VLANVCI 21
#define RTCB_TYPE_IFVC 27
#define ATM_ADDI_OAM_STATE 7
// OAM (F4 on VCI 4 of a path, F5 on every VC).
void atm_oaminit(void);
[[nodiscard]] int if_oam_init(struct aifd *a, struct vpci_node *vn, uint32_t vpci, const uint8_t *vinfo, int mode);
void if_oam_free(struct vpci_node *vn);
// Releases a VC node (allocated from type): its loopback block, and its
// OAM block when it is on the loopback list; unless oamonly, then its OAM
// block from any list, its parameters, its pending open and the node.
struct malloc_type;
void if_free_vpci_node(struct vpci_node *vn, struct aifd *a, struct malloc_type *type, int oamonly);
void atm_addvc_to_oamlist(struct vpci_node *vn, int list, uint32_t delta);
void atm_addvc_to_oamlist_ccc(struct vpci_node *vn, int list, uint32_t expiry);
void atm_loop_vc_reinsert(struct vpci_node *vn);
void atm_oamexpire_timer(void *unused);
int atm_send_oamcell(struct vpci_node *vn, int type);
void atm_oam_intr(struct mbuf *);
void atm_recv_oam(struct aifd *a, ifl_t *ifl, struct mbuf *m, uint32_t cookie, struct vpci_node *vn);
void atm_oam_vc_up(struct aifd *a, struct vpci_node *vn, struct atmvp *vp, int cause);
void atm_oam_vc_down(struct aifd *a, struct vpci_node *vn, int cause, int keep_loop);
void atm_oamf5_up(struct aifd *a, struct vpci_node *vn, int cause);
void atm_oamf5_down(struct aifd *a, struct vpci_node *vn, int cause, int keep_loop);
// Marks a path up (the cause names why); restart starts loopback again on
// its VCs.
void atm_oamf4_up(ifd_t *ifd, struct vpci_node *vn, struct atmvp *vp, int cause, int restart);
void atm_oamf4_down(struct aifd *a, struct vpci_node *vn, int cause, int keep_loop);
int get_vpi_status(struct vpci_node *vn);
void atm_handle_vc_loop_up(struct vpci_node *vn, ifl_t *ifl, struct aifd *a);
void atm_handle_vc_loop_down(struct vpci_node *vn, ifl_t *ifl, struct aifd *a);
void atm_handle_vc_ais_active_state(struct vpci_node *vn, ifl_t *ifl, struct aifd *a);
void atm_handle_vc_ais_inactive_state(struct vpci_node *vn, ifl_t *ifl, struct aifd *a);
void atm_handle_vc_rdi_active_state(struct vpci_node *vn, ifl_t *ifl, struct aifd *a);
void atm_handle_vc_rdi_inactive_state(struct vpci_node *vn, ifl_t *ifl, struct aifd *a);
void if_atm_ccc_oam_handler(ifl_t *ifl, struct vpci_node *vn);
void if_atm_oam_func(int kind, struct vpci_node *vn);
void atm_oam_handle_disable(struct aifd *a, int, int, struct vpci_node *vn);
void atm_oam_shutdown(void);
// Kind 1 with the loopback list starts loopback; kind 2 takes the VC off
// the AIS or RDI list.
void if_atm_oam_action(struct vpci_node *vn, int list, int kind);
// Sends the cell a socket built: header and payload from offset 44 of the
// request record.
[[nodiscard]] int if_oam_output(struct aifd *a, struct vpci_node *vn, const uint8_t *request);
// Applies the OAM state replicated from the master routing engine.
void atm_handle_oam_state_chg(struct aifd *a, ifl_t *ifl, struct vpci_node *vn, int mstate, int mup);
// The cause's text as logged, "" for an unknown one.
const char *atm_oam_print_str(int cause, int vc_up);
extern uint32_t atm_oam_expire_time;
extern int atm_oaminit_done, atm_oam_rx_process_disable;

// ---- ATM sockets ----

struct socket;
struct domain;
struct protosw;
struct pr_usrreqs;

// What a socket sends: one request record (host order).
#define ATM_REQ_LEN 0
#define ATM_REQ_CMD 2
#define ATM_REQ_UNIT 4
#define ATM_REQ_VPCI 8
#define ATM_REQ_TAG 16
#define ATM_REQ_NAME 20
#define ATM_REQ_NAMELEN 40
#define ATM_REQ_PAYLEN 42
#define ATM_REQ_PAYLOAD 44
#define ATM_REQ_NAME_MAX 20
#define ATM_CMD_LOOPBACK 1
#define ATM_CMD_ILMI 4
#define ATM_CMD_NOP 7
#define ATM_ILMI_VPCI 16  // VPI 0, VCI 16
#define ATM_VPCI_CHECK_RATES 23

// The control block of an ATM socket, on atmsocb_list in creation order.
struct atmsocb {
  struct atmsocb *next;
  struct atmsocb **prevp;
  struct socket *so;
  uint32_t tag;   // of the socket's last request
  int32_t pid;    // of the creator
  uint32_t vpci;  // of the socket's last request
};
extern struct atmsocb *atmsocb_list;
extern struct domain atmdomain;
extern struct protosw atmsw[];
extern struct pr_usrreqs atm_usrreqs;
extern u_long atm_sendspace, atm_recvspace;

// A reference-counted map of 32-bit keys, on the VC tree's algorithm.
struct atm_map_node {
  uint8_t bit;
  uint16_t refcnt;
  struct atm_map_node *left;
  struct atm_map_node *right;
  uint32_t dn_key;
  uint32_t value;
};

void atms_init(void);
// Performs one request of the socket; the packet is always consumed.
int atm_output(struct mbuf *m, struct socket *so);
int atm_send_ilmimsg(ifd_t *ifd, struct mbuf *req, const uint8_t *request, struct vpci_node *vn);
int atmarp_reply(iff_t *iff, ifl_t *ifl, struct vpci_node *vn, struct mbuf *m, int snum_len, int ssub_len);
// 0 added; the previous reference count; ERANGE at 255 references;
// EADDRINUSE when the key maps to another value; ENOMEM.
int atm_map_insert(struct atm_map_node **root, uint32_t key, uint32_t value);
void atm_map_delete(struct atm_map_node **root, uint32_t key);
uint32_t atm_map_find(struct atm_map_node *root, uint32_t key);
// The cell header word (without HEC) of a unit's VC.
uint32_t atm_get_hdr(const ifl_t *ifl, const uint8_t *vinfo, uint32_t vpi, uint32_t vci, uint32_t pti, uint32_t clp);
int atm_check_rates(ifd_t *ifd, const uint8_t *rates);

// Logs every node of the device named by atm_walk_ifd.
void atm_vpci_walk(void);
extern ifd_t *atm_walk_ifd;
__END_DECLS
