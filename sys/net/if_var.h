#pragma once
// The records of the interface hierarchy: devices (ifd_t), logical units
// (ifl_t), address families (iff_t) and addresses (ifa_t), with the virtual
// circuits of units and the ATM paths of devices; the operation tables that
// device kinds and families fill in; index objects; generation numbers; and
// the layer's global tables. Device kinds embed ifd_t (and may embed ifl_t
// and iff_t) at the start of larger records of their own.
//
// Giant serialises every change; readers in the packet path read indexes
// and pointers without locks.

#include "libkern/itable.h"
#include "libkern/patricia.h"
#include "net/if_agg_var.h"
#include "net/if_ift.h"
#include "net/if_pfe_attrs.h"
#include "sys/cdefs.h"
#include "sys/malloc.h"
#include "sys/time.h"
#include "sys/types.h"

// Memory types: M_IFLOGICAL, M_IFFAMILY, M_IFDEVICE, M_IFSTAT, M_IFADDR,
// M_IFFCLASSSTAT, M_IFFRSTAT and M_IFLPOLSTAT (sys/malloc.h).

struct ifd;
struct ifl;
struct iff;
struct ifa;
struct ifvc;
struct ifvp;
struct mbuf;
struct rnh;
struct pic;
struct rts_ifstate;
struct sockaddr;
struct mnh_member;
struct bridge_domain;
struct ifdconfig_req;
struct iflconfig_req;
struct iffconfig_req;
struct ifd_devinfo_buf;
struct if_idx_obj;
struct if_pfe_ifd_context;
struct if_pfe_ifl_context;
struct if_pfe_iff_ctx;
struct if_pfe_ifvc_ctx;
struct ifd_pfe_ops;
struct rts_ifs_subs;
struct pppoe_ifl_ops;
struct pppoe_ifl;
struct dialer_ifl;
struct ppp_ifl;
struct sul_ifl_state;
struct ifc;
struct agg_ifd_ops;
struct demux_inetprefixes;
struct demux_inet6prefixes;

typedef struct ifd ifd_t;
typedef struct ifl ifl_t;
typedef struct iff iff_t;
typedef struct ifa ifa_t;

#define IFD_NAMELEN 60  // a name that fills all 60 bytes carries no NUL
#define IF_NAF 62       // family codes 0-61
#define IF_AF_INET 2
#define IF_AF_INET6 28

// Operation codes, the same at every level.
#define IFOP_ADD 1
#define IFOP_CHANGE 2
#define IFOP_DELETE 3
#define IFOP_GET 4
#define IFOP_GETNEXT 5
#define IFOP_CLEAR 6
#define IFOP_DEVUNIT 7  // unit operation handled by the device as a whole

// ifd_flags
#define IFDF_RUNNING 0x2
#define IFDF_NOTSIMPLEX 0x4
#define IFDF_HARDDOWN 0x8
#define IFDF_INTERNAL 0x100  // never supplies the primary address
#define IFDF_TXBLOCKED 0x200  // the device refuses output for now
#define IFDF_DOWN 0x1000
#define IFDF_DOWNMASK (IFDF_HARDDOWN | IFDF_DOWN)

// ifd_status / ifl_status
#define IFF_HARDDOWN 0x1
#define IFS_DOWNMASK 0xf  // down causes
#define IFDS_P2P 0x10
#define IFDS_NOMCAST 0x40
#define IFDS_PROMISC 0x100
#define IFDS_ALLMULTI 0x200
#define IFDS_IGNORE_DOWN1 0x400  // units ignore their own down bits 0x1 and 0x2
#define IFDS_IGNORE_DOWN2 0x800
#define IFLS_P2P 0x10       // also suppresses per-circuit statistics
#define IFLS_NOMCAST 0x40
#define IFLS_FILTER_CHANGED 0x4000
#define IFLS_SUBSET_IIF 0x4000000

// ifd_kflags / ifl_kflags
#define IFDK_PRIVATE 0x1
#define IFDK_DOWN 0x4
#define IFDK_OWN_802 0x8
#define IFDK_DEV_802 0x10  // an Ethernet device whose 802 filter follows its record (struct ether_ifd)
#define IFLK_PRIVATE 0x1
#define IFLK_DOWN 0x2
#define IFLK_TUNNEL 0x4  // allocated with a tunnel part behind it (struct tunnel_ifl)

// iff_flags
#define IFFF_PREFERRED 0x1ull
#define IFFF_PRIMARY 0x80ull
#define IFFF_CLASS1 0x100ull
#define IFFF_CLASS2 0x2000ull
#define IFFF_RPF 0x4000ull
#define IFFF_KERNEL_ADDRS 0x1000000ull
#define IFFF_UNNUMBERED 0x20000000ull
#define IFFF_CLASSMASK (IFFF_CLASS1 | IFFF_CLASS2 | IFFF_RPF)
#define IFFU_DONOR 0x1  // iff_uflags
#define IFFU_ND6 0x2    // the record is a struct nd6_iff, attached to neighbour discovery

// ifa_flags
#define IFAF_BACKUP_ONLY 0x10
#define IFAF_CURRENT_PRIMARY 0x80  // the family's primary address
#define IN_HOST_PLEN 32

#define IFDP_UNKNOWN 0  // port type

// Sizes of the blocks that leave the kernel, on every target.
#define IFD_STATS_SIZE 140
#define IFD_STATS2_SIZE 48
#define IFD_STATS3_SIZE 24
#define IFMEDIA_SIZE 108
#define IFF_FILTER_SIZE_I386 64
#define IFF_CLASSSTAT_SIZE 4048
#define IFF_CLASSSTAT_PART 2016
#define IFF_RPFSTAT_SIZE 16
#define IFVC_STATS_SIZE 44

// Media description, copied whole into device messages. Daemons read it
// through the device message's media record, so every field the
// interface layer names sits where that record carries it: the words are
// its speed and MTU, the link type, slot, PIC and port type its own
// fields, the unidirectional mode the low byte of the half-word at 40.
// The bytes between belong to the media layer.
typedef struct ifmedia_t {
  uint32_t ifm_words[3];    // all-ones on .local.
  uint8_t ifm_byte0;
  uint8_t ifm_class;        // 3 Ethernet; 20 and 27 dialer classes
  uint8_t ifm_media_sel[3];
  uint8_t ifd_link;         // link-layer type
  uint8_t ifm_media_link[14];
  uint8_t ifm_fpc_slot;     // 255: not on a forwarding-engine card
  uint8_t ifm_media_slot;
  uint16_t ifm_pic;         // PIC on that card (0-3)
  uint16_t ifm_media_pic;
  uint16_t ifm_porttype;
  uint8_t ifm_unidir;       // 1 parent, 2 transmit-only, 3 receive-only
  uint8_t ifm_media_layer[67];
} ifmedia_t;
static_assert(sizeof(ifmedia_t) == IFMEDIA_SIZE);
#define IFM_FPC_NONE 255
#define ifd_porttype ifd_media.ifm_porttype

// The device operation table. NULL: not supported.
struct ifd_ops {
  int (*output)(ifd_t *ifd, struct mbuf *m);
  int (*ifdconfig)(ifd_t *ifd, int op, struct ifdconfig_req *req);
  int (*ifdpointchange)(ifd_t *ifd, struct ifdconfig_req *req);
  int (*mfilter)(ifd_t *ifd, void *arg);
  int (*stat)(ifd_t *ifd, int op, ifl_t *ifl, int kind, void *reply);
  int (*macstat)(ifd_t *ifd, int op, ifl_t *ifl, int kind, void *reply);
  int (*macdb)(ifd_t *ifd, int op, ifl_t *ifl, int kind, void *reply);
  int (*clearmacdb)(ifd_t *ifd, ifl_t *ifl, uint32_t w1, uint32_t w2, uint8_t kind, int devflag);
  int (*clearmacstats)(ifd_t *ifd, ifl_t *ifl, int devflag);
  int (*devinfo)(ifd_t *ifd, void *buf);
  void *slot11;  // per-unit channel operation of some device kinds
  int (*getrewrite)(ifl_t *ifl, void *buf, int flag);  // a unit's rewrite bytes
  void *slot13;  // output step of the internal transport
  void (*input)(ifd_t *ifd, struct mbuf *m);
  int (*iflconfig)(ifd_t *ifd, ifl_t *ifl, int op, struct iflconfig_req *req, ifl_t **out);
  int (*iflpointchange)(ifd_t *ifd, ifl_t *ifl, struct iflconfig_req *req);
  int (*pfe_iflconfig)(ifl_t *ifl, int op, struct iflconfig_req *req);
  int (*iflinfo)(ifl_t *ifl, void *buf);
  int (*iffconfig)(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                   uint32_t extra);
  int (*iffpointchange)(ifl_t *ifl, iff_t *iff, struct iffconfig_req *req);
  void *ifdupdate;
  void *iflupdate;
  // A family message's family information for op: its length with no
  // window; else appends to the window (kind 3: in append mode) and, given
  // the message's index objects, fills the entries whose slots it owns.
  int (*iffinfo)(int op, iff_t *iff, struct ifd_devinfo_buf *win, struct if_idx_obj *objs);
  void *slot24;  // device alarm and update hook
  int (*dlcistats)(ifl_t *ifl, int op, struct ifvc *vc, int kind);
  int (*dlciinfo)(void *, int kind, void *, ifl_t *ifl, uint32_t *vcnum, int op, void *req,
                  void *);
  void *slot27;  // engine update of a circuit
  void *slot28;  // engine update of a path
  void *atmvpconfig;
  int (*ifvpinfo)(ifd_t *ifd, struct ifvp **out, void *, void *req, int op, int kind,
                  uint8_t *outb, uint32_t *outw, void *);
  void (*mnh_member)(ifl_t *ifl, void *new_mnh, void *old_mnh);
};
static_assert(sizeof(struct ifd_ops) == 31 * sizeof(void *));

struct ifd {
  struct patnode ifd_node;  // in ifd_root, keyed by ifd_name through ifd_nodekey
  const char *ifd_nodekey;
  char ifd_name[IFD_NAMELEN];
  struct pic *ifd_pic;
  uint16_t ifd_index;  // 0 only for .local.; 0 again after detach
  uint16_t ifd_flags;
  uint32_t ifd_status;
  // Fields the device kinds keep and the capture taps read.
  uint8_t ifd_encap;
  uint8_t ifd_l2hdr_len;
  uint16_t ifd_kind;      // 80: integrated routing and bridging
  uint16_t ifd_hwcode;
  uint8_t ifd_atm_opts;
  uint8_t ifd_media_type;
  uint32_t ifd_mtu;
  ifl_t *ifd_default_ifl;
  uintptr_t ifd_kind_words[4];
  struct patroot ifd_ifls;  // units, key = unit number big-endian
  ifmedia_t ifd_media;
  uint8_t ifd_stats[IFD_STATS_SIZE];
  uint8_t ifd_stats2[IFD_STATS2_SIZE];
  struct ifc *ifc;  // channel context (netpfe/if_pfe_chansubr.h)
  struct sockaddr *ifd_addrs[3];
  uint16_t ifd_promisc_refs;
  struct patnode ifd_snmp_node;  // in ifd_snmp_patroot, key = ifd_snmp_index
  uint32_t ifd_snmp_index;
  uint8_t ifd_stats3[IFD_STATS3_SIZE];
  uint8_t ifd_lock[32];
  void *ifd_bpf;
  struct timeval ifd_change_time;  // uptime
  uint8_t *ifd_stats_base;         // "ifstat", NULL until first cleared
  uint32_t ifd_gennum;
  ifd_t *ifd_bundle;
  struct timeval ifd_flap_time;  // wall clock
  uint8_t ifd_level;
  ifd_t *ifd_controller;
  struct patroot ifd_children;     // devices this one controls, by name
  struct patnode ifd_ctlr_node;    // in the controller's ifd_children
  const char *ifd_ctlr_nodekey;
  struct ifd_ops ifd_ops;
  struct rts_ifstate *ifd_ifstate;
  uint8_t ifd_kflags;
  uint16_t ifd_flaps;
  void *ifd_owner;
  void *ifd_apply_info;  // firewall filters applied to the device
  uint16_t ifd_cos_max_sched;  // scheduler entries a policy of the device may carry
  uint16_t ifd_l3_fwd;         // non-zero: a forwarding engine forwards the device's packets at layer 3
  uint8_t ifd_pfe_num;         // forwarding engine of its FPC
  uint32_t ifd_output_drops;   // frames the link outputs refused
  uint64_t ifd_output_mcasts;  // group sends the link outputs handed to the device
  uint32_t ifd_q_maxbytes;     // packet-queue limits of a device that queues (0: none)
  uint32_t ifd_q_maxpkts;
  // Input counters of the link layer: frames counted as input errors,
  // frames no usable unit was found for, and frames of a protocol the
  // unit does not carry.
  uint32_t ifd_input_errors;
  uint32_t ifd_input_noifl;
  uint64_t ifd_input_noproto;
  struct ifd_pfe_attrs ifd_pfe_attr;  // what only the engines are told
  // The forwarding side's share of the device: its context, the link
  // layer's operations it asks, the lookup-enable byte, the channel
  // identifier and the container and shared-uplink records.
  struct if_pfe_ifd_context *ifd_pfe;
  const struct ifd_pfe_ops *ifd_pfe_ops;
  uint8_t ifd_lookup_enable;
  uint16_t ifd_chan_id;
  void *ifd_cont;
  void *ifd_sul;
  // Device options of the media record: 0x0001 keepalives, 0x0010 per-unit
  // scheduler, 0x0400 shared scheduler, 0x4000 hierarchical scheduler.
  uint16_t ifd_options;
  // Per-peer statistics of the platform layer: the residual block and
  // the array of per-peer blocks (netpfe/pfe_platform.h).
  struct if_pfe_ifstats *ifd_plat_resid;
  struct if_pfe_ifstats **ifd_plat_peers;
  // What the device configuration keeps of the link layer it installed:
  // the saved keepalive address (device memory), the keepalive reset
  // operation (its result adds to the change bits) and the multipoint
  // send, the circuit kind, the controller index of a channel, the
  // spanning-tree index (0: none) and the word the configuration keeps.
  struct sockaddr *ifd_ka_addr;
  int (*ifd_reset_ka)(ifd_t *ifd, uint32_t flags);
  int (*ifd_mpt_send)(ifl_t *ifl, uint32_t dlci, int op);
  uint8_t ifd_circuit_kind;
  uint16_t ifd_index_in_ctlr;
  uint16_t ifd_stp_index;
  uint32_t ifd_config_word;
  // The device's data for the unicast next hops of a unit that go to the
  // forwarding engines: the bytes and their count in *len, or NULL. bd is
  // the bridge domain an integrated routing and bridging unit forwards in,
  // or NULL. Device kinds that have such data install it; none does yet.
  const uint8_t *(*ifd_nh_data)(ifl_t *ifl, uint16_t *len, struct bridge_domain *bd);
  // Channels: non-zero values exempt the device from the media-up and the
  // media-down its controller carries down; the top bit of the
  // scheduler-capable byte makes per-unit schedulers legal on the device;
  // a non-zero full-range byte gives it the PIC's whole DLCI/VLAN range.
  uint32_t ifd_mup_exempt;
  uint32_t ifd_mdown_exempt;
  uint8_t ifd_sched_capable;
  uint8_t ifd_dlci_full_range;
  // Where a channel sits on a channelised PIC: the port number of a root
  // controller and the STS range of a SONET channel (counted from 1).
  uint16_t ifd_port;
  uint16_t ifd_sts_start;
  uint16_t ifd_sts_end;
  // Bundles: the kind's operations of a bundle device (NULL on any other
  // device), and of a member device its slot in the bundle's member-device
  // table and the bundle's number (ifd_bundle above; 16: none).
  const struct agg_ifd_ops *ifd_agg_ops;
  uint8_t ifd_bundle_slot;
  uint8_t ifd_bundle_num;
  // The operations of an ATM device (net/if_atm.h); NULL on others.
  const struct atm_ifd_ops *ifd_atm_ops;
  // Frames of a protocol the device's link layer does not carry.
  uint64_t ifd_noproto;
  // Ethernet: the VLAN tree of a tagged device (NULL while it has no VLAN
  // unit) and the driver's VLAN operations (NULL: the driver keeps no
  // VLAN channels) (net/if_vlan.h).
  struct vlan_node *ifd_vlan_tree;
  const struct ether_drv_vectors *ifd_ether_drv;
  // Frame relay (net/if_fr.h): the LMI state (NULL while keepalives are
  // off), the DLCI tree (NULL without DLCIs), the frame-relay flags
  // (FR_IFD_*) and the DLCI address length of its units (0 until the
  // first unit with a DLCI, then 2, 3 or 4).
  struct fr_ifd_state *ifd_fr_state;
  struct dlci_node *ifd_dlci_tree;
  uint32_t ifd_fr_flags;
  uint8_t ifd_dlci_len;
  // Multilink (net/if_mlsubr.h): the hooks and parameters of a bundle
  // device (NULL on other devices) and the multilink device flags (0x1
  // bundle ready, 0x2000 a looped line detected on a link device).
  struct ml_bundle_dev *ifd_ml_dev;
  uint32_t ifd_ml_devflags;
  // An FRF.16 bundle device's links, thresholds and hooks (net/if_mfr_mb.h).
  struct mfr_mb_dev *ifd_mfr_mb;
};

struct ifl {
  struct patnode ifl_node;  // in ifd_ifls
  uint8_t ifl_nodekey[4];   // unit number big-endian
  uint32_t ifl_subunit;
  uint32_t ifl_index;        // slot in table 0 of iftable
  uint32_t ifl_alias_index;  // second index in table 0, 0 when none
  uint32_t ifl_attr_e;
  uint32_t ifl_status;
  uint32_t ifl_media_word;
  // Fields the capture taps read.
  uint8_t ifl_subtype;
  uint8_t ifl_encap;
  struct sockaddr *ifl_addr;
  ifd_t *ifl_dev;
  iff_t *ifl_iffs;  // ascending family code
  uint8_t *ifl_stats;
  uint8_t *ifl_stats_base;
  uint8_t *ifl_stats2;
  uint8_t *ifl_stats3;
  uintptr_t ifl_stats_word;
  uint8_t *ifl_stats2_base;
  void *ifl_bpf;
  struct timeval ifl_change_time;  // uptime
  struct timeval ifl_flap_time;    // wall clock
  struct patnode ifl_snmp_node;  // in ifl_snmp_patroot, key = ifl_snmp_index
  uint32_t ifl_snmp_index;
  uint32_t ifl_attr_a;
  uint32_t ifl_gennum;
  struct patroot ifl_ifvcs;  // circuits, key = circuit number big-endian
  uint64_t ifl_options;
  uint8_t ifl_lrid;
  uint8_t ifl_byte_d;
  uint16_t ifl_subset_iif;
  struct rts_ifstate *ifl_ifstate;
  uint8_t ifl_kflags;
  uint32_t ifl_channel;  // channel of a .local. unit
  uint16_t ifl_flaps;
  uint16_t ifl_attr_f;
  void *ifl_802_filters;
  void *ifl_redundancy;
  uint8_t *ifl_polstats;
  uint8_t *ifl_polstats_base;
  void *ifl_tunnel_token;
  void *ifl_apply_info;
  struct mnh_member *ifl_mnh_head;  // multicast next hops that use the unit
  uint16_t ifl_mcast_users[2];      // all-multicast users: [1] IPv6, [0] the other families
  struct ifl_pfe_attrs ifl_pfe_attr;  // what only the engines are told
  // The forwarding side's share of the unit: its context, the GSP byte of
  // tunnel units, the 2-byte circuit identifier, the services channel and
  // the driver's identifier of its rewrite.
  struct if_pfe_ifl_context *ifl_pfe;
  uint8_t ifl_gsp;
  uint16_t ifl_circuit_id;
  uint32_t ifl_svc_channel;
  uint16_t ifl_drv_id;
  // The hardware token while the unit carries layer-3 families (0 in a new
  // unit, all-ones once released; net/if_ethersubr.h).
  uint32_t ifl_hw_token;
  // ---- configuration TLVs ----
  // What the forwarding side's unit configuration sets or reaches: the
  // services option word of a services unit, the PPPoE operations of a
  // PPPoE unit and the shared-uplink state of a shared-uplink unit.
  uint32_t ifl_svc_options;
  uint32_t ifl_svc_redirect;  // the redirect word of a services unit (0: none)
  const struct pppoe_ifl_ops *ifl_pppoe_ops;
  struct sul_ifl_state *ifl_sul;
  // The platform layer's share: the data pointer (the per-peer statistics
  // array, or the unit's MAC filter on products that filter) and the
  // residual statistics block.
  void *ifl_platform_data;
  struct if_pfe_ifstats *ifl_plat_resid;
  // Bundles: the bandwidth in bits per second (a member's: its device's
  // speed; a bundle unit's: the sum of its counted members while up) and
  // the bundle-unit part.
  uint64_t ifl_bandwidth;
  struct agg_ifl_part ifl_agg;
  // A demultiplexing unit's share: the underlying unit's index and change
  // stamp when they were last taken, the MTU and the byte taken from it,
  // and its own copies of the IPv4 and IPv6 prefix sets (device memory,
  // released by the link layer at the unit's delete).
  uint32_t ifl_demux_uindex;
  uint32_t ifl_demux_ugen;
  uint32_t ifl_demux_mtu;
  uint8_t ifl_demux_ubyte;
  struct demux_inetprefixes *ifl_demux_inet;
  struct demux_inet6prefixes *ifl_demux_inet6;
  // What a sub-device's unit keeps of its link: MTU, the configured MTU,
  // the link type and the speed in bits per second.
  uint32_t ifl_mtu;
  uint32_t ifl_cfg_mtu;
  uint8_t ifl_link_type;
  uint64_t ifl_speed;
  // An ATM unit's own circuit: the VC header the device expects in front
  // of its frames and the circuit's cookie (VPI in bits 16-27, VCI below).
  uint8_t ifl_atm_vchdr[4];
  uint32_t ifl_atm_cookie;
  // Of an ATM unit: its VCs counted up, and its cell-mode bits.
  uint16_t ifl_atm_upvcs;
  uint8_t ifl_atm_cellmode;
  // Of an ATM unit's configuration: the cookie of its own VC, its kind
  // (ATM_KIND_*), the device's VC header length when it was made, the
  // cell bundle size and timeout of cell-relay units, the protocol byte,
  // the two attributes of the request and the driver's own area.
  uint32_t ifl_atm_rxcookie;
  uint8_t ifl_atm_kind;
  uint8_t ifl_atm_hwlen;
  uint8_t ifl_atm_bundle;
  uint16_t ifl_atm_bundle_to;
  uint8_t ifl_atm_proto;
  uint8_t ifl_atm_attr8;
  uint32_t ifl_atm_attr32;
  uint8_t *ifl_atm_devarea;
  // Set only on a unit made with an LLC2 option block behind it, whatever
  // later requests do to its LLC2 flag.
  uint8_t ifl_llc2_block;
  // The PPP and Cisco HDLC record of a serial unit (net/if_spppsubr.h).
  struct ppp_ifl *ifl_ppp;
  // The PPPoE part of a PPPoE session unit (net/if_pppoe_var.h), NULL on
  // other units.
  struct pppoe_ifl *ifl_pppoe;
  // The dialer part of a dialer unit (net/if_dialer.h), NULL on other units.
  struct dialer_ifl *ifl_dialer;
  // An Ethernet unit's storm-control block (M_IFL_ST_CTL, NULL when the
  // platform has none) and the token a backup engine replicates for it.
  uint8_t *ifl_storm_ctl;
  uint16_t ifl_rep_token;
  // A frame-relay unit's inverse ARP counters (net/if_fr.h, FR_ARP_*).
  uint32_t ifl_fr_arp_stats[12];
  // A frame-relay unit's own DLCI address word (first octet in the low
  // byte; 0 without one) and its length, the count of its active DLCIs,
  // its multilink flags (FR_LF_*) and, on PPP-over-frame-relay units, the
  // word that holds the DLCI-down bit.
  uint32_t ifl_fr_hdlci;
  uint8_t ifl_fr_dlci_len;
  uint16_t ifl_fr_nactive;
  uint8_t ifl_fr_lflags;
  uint8_t ifl_fr_state;
  uint64_t ifl_fr_noproto;  // frames of a payload the unit does not carry
  // Multilink (net/if_mlsubr.h). Of a member link: its link id (-1 once
  // released), its link next-hop index, the bundle it is bound to (bundles
  // of multilink-bundle devices only) and the bundle unit index and
  // generation it was bound with on the master. Of a bundle unit: its
  // multilink part, NULL on other units.
  int16_t ifl_ml_link_id;
  uint32_t ifl_ml_nh_index;
  ifl_t *ifl_ml_bundle;
  uint32_t ifl_ml_failover[2];
  struct ml_bundle *ifl_ml;
  struct ml_link *ifl_ml_member;  // the unit's multilink member record, released at detach
  // Of an FRF.16 link unit: its link integrity protocol (net/if_mfr_bl.h).
  struct mfr_bl_link *ifl_mfr;
};

// Filter settings of a family; the same record travels in family requests.
struct iff_filter {
  uint32_t iffl_mask;  // presence bits
  uint8_t iffl_u8;
  uint16_t iffl_u16[25];
  uint8_t *iffl_blob;
  uint32_t iffl_bloblen;
};
static_assert(sizeof(void *) != 4 || sizeof(struct iff_filter) == IFF_FILTER_SIZE_I386);
#define IFF_FILTER_INPUT 0    // index of u16 #1: the input filter
#define IFF_FILTER_OUTPUT 1   // index of u16 #2: the output filter
#define IFF_FILTER_DIALER 22  // index of u16 #23 in iffl_u16

// Operation table of an (address family, link type) pair. An empty slot
// means not supported: callers test a slot before calling it. The first
// eleven slots are every family's; the link slots after them are filled
// only by the Ethernet-like tables, for address resolution.
struct rtentry;
struct rtb;
struct iff_procs {
  // A gateway under a resolve next hop (or one with another label tag).
  int (*nhresolve)(struct rtb *rtb, struct rnh *resolve, uint16_t plen, const void *gateway,
                   struct rnh **out, const uint8_t *tag);
  // The next hop a route through the family with this gateway must use.
  int (*nhrequest)(struct rtb *rtb, iff_t *iff, int type, uint8_t flags, uint8_t nh_byte,
                   const void *gateway, uint32_t index, uint32_t ifl_index, uint8_t tag_flag,
                   void *req, const uint8_t *tag, struct rnh **out);
  // A host route binding a neighbour to a link address (ops 1-3), with
  // the next-hop type and flags the request names.
  int (*rtrequest)(struct rtb *rtb, int op, uint16_t plen, const void *prefix, uint8_t rt_type,
                   uint32_t ifl_index, uint8_t nh_type, uint8_t nh_flags, const void *lladdr,
                   struct rtentry **out);
  int (*moutput)(iff_t *iff, struct mbuf *m, struct rnh *nh);
  int (*ifarequest)(iff_t *iff, int op, uint16_t len1, void *p1, uint16_t len2, void *p2,
                    uint16_t len3, void *p3, uint16_t len4, void *p4, uint16_t len5, void *p5,
                    uint16_t plen, uint16_t flags, ifa_t **out);
  // Called when the last reference to one of the link's next hops went.
  void (*nhfree)(struct rnh *nh);
  // The cached link header (op 0), the link address (op 2) or a
  // replication record (op 3): its length, 0 when there is none.
  int (*getrewrite)(struct rnh *nh, int op, void **out);
  // A multicast group joined (op 1) or left (op 3).
  int (*mfilter)(iff_t *iff, int op, uint16_t plen, const void *group);
  // The device under the family changed (device flag 4 MTU, 8 address).
  int (*ifchange)(iff_t *iff, uint32_t ifd_change, uint32_t ifl_change);
  int (*stats)(iff_t *iff, int op, void *reply);
  void *spare;
  // Link slots.
  int (*output)(struct rnh *nh, struct mbuf *m, int flags);
  int (*arpoutput)(iff_t *iff, struct mbuf *m, int hdrlen, const void *dst);
  int (*setrewrite)(iff_t *iff, struct rnh *nh, const void *lladdr, ifd_t *ifd);
  void (*setlocal)(struct rnh *nh, const void *lladdr);
  int (*arpoffset)(iff_t *iff);
  int (*driver_nh)(int op, struct rnh *nh);
  const uint8_t *(*getenaddr)(iff_t *iff);
  int (*getl2len)(iff_t *iff);
};

struct iff {
  iff_t *iff_next;
  ifl_t *iff_ifl;
  ifa_t *iff_addrs;
  ifa_t *iff_primary;
  const struct iff_procs *iff_procs;
  struct iff_filter iff_filter;
  uint32_t iff_local;  // all-ones on .local. families
  uint32_t iff_gennum;
  uint64_t iff_flags;
  uint8_t iff_af;
  uint8_t iff_uflags;
  uint16_t iff_rtb_id;
  uint32_t iff_mtu;
  uint32_t iff_change_word;  // the third word of a family change
  struct rts_ifstate *iff_ifstate;
  uint8_t *iff_classstat;  // "iffclassstat": two 2016-byte blocks and one of 16
  void *iff_rstat[2];      // "iffrstat"
  void *iff_data;          // freed at detach ("iffamily")
  struct iff_pfe_attrs iff_pfe_attr;  // what only the engines are told
  struct agg_iff_part iff_agg;        // aggregate-member families only
  struct rnh *iff_own_nh;  // the family's own next hop, kept by its link handler; NULL when none
  struct uppp_opaque **iff_uppp_opaque;  // the user-space PPP daemon's stored records
  uint32_t iff_cfg_mtu;  // the configured MTU of a bundle's family that the bundle may lower; 0: iff_mtu
  struct if_pfe_iff_ctx *iff_pfe_stats;  // the engines' statistics of the family, freed with it
};

struct ifa {
  ifa_t *ifa_next;
  ifa_t *ifa_subnet;  // first address of those sharing this one's destination next hop
  iff_t *ifa_iff;
  void *ifa_nh[4];  // next hops, reported as index-object slots 0-3
  uint16_t ifa_plen;
  uint16_t ifa_flags;
  uint32_t ifa_gennum;
  uint16_t ifa_rtb_id;
  struct rts_ifstate *ifa_ifstate;
};

// Virtual circuit of a unit; the link layer that creates it owns it.
struct ifvc {
  struct patnode ifvc_node;  // in ifl_ifvcs
  uint8_t ifvc_nodekey[4];   // circuit number big-endian
  ifl_t *ifvc_ifl;           // NULL once removed
  uint32_t ifvc_num;
  uint32_t ifvc_vcdlci;
  uint8_t *ifvc_stats[9];    // [0] and [1]: cleared-statistics pair
  uint32_t ifvc_status;      // 0x2 up
  uint8_t ifvc_state;        // bit 0: down
  uint16_t ifvc_flaps;
  // What the link layer keeps for messages and replication.
  uint32_t ifvc_flags;
  uint32_t ifvc_ip_dst;      // IP destination bound to the circuit
  uint32_t ifvc_words[3];
  struct ifvp *ifvc_vp;      // the ATM path of the circuit, NULL when none
  struct rts_ifstate *ifvc_attached[2];  // records the circuit depends on
  struct rts_ifstate *ifvc_ifstate;
  struct rts_ifs_subs *ifvc_mpt;  // multipoint record still owed to the engines
  // Per-peer statistics of the platform layer (netpfe/pfe_platform.h).
  struct if_pfe_ifvcstats *ifvc_plat_resid;
  struct if_pfe_ifvcstats **ifvc_plat_peers;
  struct if_pfe_ifvc_ctx *ifvc_pfe_stats;  // the engines' statistics of the circuit, freed with it
};
#define IFVC_UP 0x2

// Index object: a small fact about an object exchanged with daemons.
struct if_idx_obj {
  uint32_t io_kind;
  uint32_t io_slot;
  uint32_t io_value;
};
static_assert(sizeof(struct if_idx_obj) == 12);

// Replication record sizes and the generation slots in them.
#define IFD_ADDI_OBJS 5
#define IFL_ADDI_OBJS 31
#define IFF_ADDI_OBJS 22
#define IFA_ADDI_OBJS 9
#define IFVC_ADDI_OBJS 1
#define IFVP_ADDI_OBJS 4
#define IFD_ADDI_GEN_HI 3
#define IFD_ADDI_GEN_LO 4
#define IFL_ADDI_GEN_HI 23
#define IFL_ADDI_GEN_LO 24
#define IFL_ADDI_ALIAS 28
#define IFF_ADDI_GEN_HI 12
#define IFF_ADDI_GEN_LO 13
#define IFA_ADDI_GEN_HI 7
#define IFA_ADDI_GEN_LO 8
// Control-block types (and index-object kinds) of the four levels.
#define RTCB_TYPE_IFD 5
#define RTCB_TYPE_IFL 6
#define RTCB_TYPE_IFF 7
#define RTCB_TYPE_IFA 8
#define IF_IDX_INFO_TYPE 104

#define IF_GEN_PUBLIC_FIRST 129
#define IF_GEN_MISSING 128  // a backup's number for a missing replicated one

// Report reasons.
#define IFD_REPORT_REASON 0x618e
#define IFL_REPORT_REASON 0x347b

__BEGIN_DECLS
// Hands a frame to its device's output; without a device or output the
// frame is freed and ENETDOWN returned.
int ifd_output(ifd_t *ifd, struct mbuf *m);

// Global tables.
extern struct patroot ifd_root;     // all devices by name
extern struct patroot ifd_addroot;  // device types by name prefix
extern struct ift ifdevtable;       // devices by index
extern struct itable32 *iftable[IF_NAF];
extern struct itable32 *iftable_refs;
extern struct itable32 *rt_table_if[IF_NAF];
extern struct patroot *ifd_snmp_patroot;
extern struct patroot *ifl_snmp_patroot;
extern ifd_t ifd_local;
extern ifd_t *lodev;  // the loopback device, NULL until it attaches
extern uint32_t ifd_count, ifl_count;
extern iff_t *static_ifprimary[IF_NAF];
extern uint8_t static_ifpr_scores[IF_NAF];

// Generation counters: public from 129, private from 1.
extern uint32_t ifd_generation, ifl_generation, iff_generation, ifa_generation;
extern uint32_t ifd_priv_generation, ifl_priv_generation, iff_priv_generation,
    ifa_priv_generation;

// Whether this routing engine receives replicated state from a master.
bool if_re_is_backup(void);
__END_DECLS

// Derived down state of a device and of a unit.
static inline bool ifd_is_down_state(const ifd_t *ifd) {
  return (ifd->ifd_status & IFS_DOWNMASK) != 0 || (ifd->ifd_flags & IFDF_DOWNMASK) != 0;
}
static inline bool ifl_is_down_state(const ifl_t *ifl) {
  return (ifl->ifl_status & IFS_DOWNMASK) != 0;
}
// The usability test of the link outputs: 0 when the device may send for
// the unit; else ENOBUFS (55) for a device that refuses output, ENETDOWN
// (50) for a down device or unit, and the drop is counted on the device.
static inline int ifd_output_refusal(ifd_t *ifd, const ifl_t *ifl) {
  bool blocked = (ifd->ifd_flags & IFDF_TXBLOCKED) != 0;
  if (!blocked && !ifd_is_down_state(ifd) && (ifl == NULL || (ifl->ifl_status & 0x3) == 0)) return 0;
  ifd->ifd_output_drops++;
  return blocked ? 55 : 50;
}
static inline bool ifd_is_private(const ifd_t *ifd) { return ifd->ifd_kflags & IFDK_PRIVATE; }
static inline bool ifl_is_private(const ifl_t *ifl) { return ifl->ifl_kflags & IFLK_PRIVATE; }
static inline ifl_t *ifl_lookup_index(uint32_t index) {
  return iftable[0] != NULL ? (ifl_t *)itable32_lookup(iftable[0], &index) : NULL;
}
static inline ifd_t *ifd_lookup_index(unsigned index) {
  return (ifd_t *)ift_lookup(&ifdevtable, index);
}
