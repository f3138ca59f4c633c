#pragma once
// The forwarding-side frame of interfaces that live on the forwarding
// engines: the device and unit contexts and the driver table, the
// TLV-statistics buffers, the addressing routines of the interface
// message senders, the update-vector slots of devices, units, families,
// addresses, paths, circuits and the system configuration, the unit's
// link address, device ioctl messages, link information, start-up and
// disconnect.

#include "net/if_var.h"
#include "netpfe/if_pfe_qstats.h"
#include "netpfe/if_pfe_ttp.h"
#include "sys/cdefs.h"
#include "sys/malloc.h"
#include "sys/types.h"

struct ifs_ident;
struct ifvc;
struct ifvp;
struct pfe_peer;
struct pfestat_req;
struct rts_ifstate;

MALLOC_DECLARE(M_TLV_STAT);

// Bits of ifd_flags the forwarding side reads: present on the engine, and
// the media down.
#define IFDF_PRESENT 0x1
#define IFDF_MEDIA_DOWN 0x8
// ifd_status bits of the forwarding side.
#define IFDS_DOWN 0x1
#define IFDS_LINK_UP 0x1000
#define IFDS_ADD_FLAG8 0x00800000
#define IFDS_ETHOAM 0x04000000
#define IFDS_PFE_MASK 0xE6808F06u  // the state flags the engines are sent
#define IFDS_PFE_MASK_OAM 0xE6808F0Eu
// ifl_status bit that keeps a unit off the multipoint kinds.
#define IFLS_NO_MULTIPOINT 0x10

// Bits of a context's trace flags.
#define IF_PFE_TRACE_DEBUG 0x1
#define IF_PFE_TRACE_CREATE 0x2

// Peer classes as bits of a peer-class mask.
#define IF_PFE_CLASS_MASK_PFE 0x1
#define IF_PFE_CLASS_MASK_PIC 0x4

// A driver's three operations.
struct if_pfe_driver {
  int (*ifdconfig_tlv)(uint32_t type, ifd_t *ifd, const void *raw, const void *item);
  int (*ifdstat_ipc)(ifd_t *ifd, void *reply, int index);
  int (*iflstat_ipc)(ifd_t *ifd, ifl_t *ifl, void *reply, int index);
};

// The device's option record, laid out as the option-record item of the
// routing-socket messages.
struct if_pfe_ctx_options {
  uint32_t bucket[6];
  uint8_t red_opts[8];
  uint32_t trace_flags;
  uint32_t option_word;
};
static_assert(sizeof(struct if_pfe_ctx_options) == 40);

// The forwarding-side context of a device.
struct if_pfe_ifd_context {
  const struct if_pfe_driver *driver;
  void *drv_state;
  void *drv_state2;
  void *media;  // per-port media record
  uint32_t tlv_stat_size;
  struct if_pfe_ctx_options opts;
  uint16_t sched_cookie;
  uint8_t sched_chan[2];  // big-endian; the top 10 bits hold the channel
  uint8_t cookie_len;
  struct if_pfe_counters stats;        // as the engines last reported them
  struct if_pfe_counters saved_stats;  // the same layout, with its own blocks
  struct if_pfe_counters *tmp_counters;  // filled by the round in progress
  struct if_pfe_counters *remote_counters;
  int (*misc_handler)(ifd_t *ifd, void *arg);
  void *per_peer_counters;
  // What the statistics requests keep of the device.
  uint8_t lsi_stats;   // keeps label-switched-interface counters
  uint16_t queues;     // egress queues
  uint32_t qflags;     // IF_PFE_QF_*
  uint32_t stat_attr;  // seeds the flag word of a statistics round
  uint32_t stats_stamp;  // when the published counters were taken, tenths of a second
  uint32_t hold_word;    // a down controller parent holds a bulk media up while 0
  uint64_t negotiated_media;
  struct pfestat_req *stats_req;  // pending traffic-statistics request
  struct pfestat_req *macstats_req;
  struct if_pfe_ifstats *stats_inprog;
  struct if_pfe_ifstats *stats_resid;
  void (*stats_callback)(ifd_t *ifd);
  void (*health[2])(ifd_t *ifd, uint32_t status);  // [1]: link code 39
  // The forwarding-engine record the packet transport reads: the TTP
  // parameters, FPC and PIC slots, output device, unit map, link-header
  // adjustment, cookie and input routines (if_pfe_ifd_get).
  struct pfe_ifd dev_rec;
};

// A driver's rewrite bytes of a PIC unit.
struct if_pfe_driver_config {
  uint8_t len;
  const uint8_t *bytes;
};

// The queue-statistics set of a unit.
struct if_pfe_ifl_qstats {
  struct if_pfe_q_counter_block *egress, *egress_saved;
  struct if_pfe_q_counter_block *ingress, *ingress_saved;
  uint32_t flags;  // the word the last reply carried
  // What members that carried a redundant bundle's unit had counted.
  struct if_pfe_q_counter_block *residual;
};

// The forwarding-side context of a unit.
#define IF_PFE_IFL_OPTS 9  // options 8, 11, 12, 13, 14, 15, 16, 17, 18
struct if_pfe_ifl_context {
  uint16_t opts[IF_PFE_IFL_OPTS];
  uint32_t tlv_stat_size;
  struct if_pfe_ifl_qstats *qstats;  // only a unit with queue statistics has one
  const struct if_pfe_driver_config *driver_config;
  void *further;
  // What the statistics requests keep of the unit.
  struct pfestat_req *stats_req;  // pending statistics request
  struct if_pfe_ifstats *stats_inprog;
  struct if_pfe_ifstats *stats_resid;
  uint8_t l2pol;  // a family polices layer-2 traffic: bit 0 input, bit 1 output
};

// The key and answer of a device's circuit lookup.
struct if_pfe_circuit_key {
  uint32_t key;
  uint32_t ident;  // out; preset to all ones
  const uint8_t *data;
};

// What the forwarding side asks of the link layer that made a device.
struct ifd_pfe_ops {
  uint8_t (*cookie_len)(ifd_t *ifd);
  // Channel of a unit (code 3, key: the unit's circuit key) or of a
  // circuit (code 2, key: the circuit): 0 with *chan set, or an errno.
  int (*chan_lookup)(ifd_t *ifd, int code, const void *key, uint16_t *chan);
  int (*circuit_lookup)(ifl_t *ifl, int code, int flag, struct if_pfe_circuit_key *key);
  int (*link_state)(ifd_t *ifd, struct pfe_peer *peer, int up, int flag);
  // Device ioctl; code 3 finds the channel of a DLCI.
  int (*ioctl)(ifd_t *ifd, int code, uint32_t arg, uint32_t *out);
  // What the engines are told of the circuit with this channel cookie on
  // a multipoint unit.
  uint32_t (*multipoint)(ifl_t *ifl, uint32_t cookie);
};

// The update-vector slot form: (peer, op 1 add / 2 change / 3 delete,
// the record's identity, the owner's slot that holds the record).
typedef int if_pfe_update_slot_t(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner);

// A device ioctl request as link layers hand it over.
#define IF_PFE_IOCTL_BODY 264
struct if_pfe_ioctl_rec {
  uint32_t ifd_index;
  uint8_t fpc_slot;
  uint8_t pic;
  uint8_t kind;
  uint8_t body[IF_PFE_IOCTL_BODY];  // the payload's bytes 8 on
};
#define IFM_IFD_IOCTL 10
#define IF_PFE_IOCTL_LEN 272
#define IF_PFE_IOCTL_PPP 35

__BEGIN_DECLS
// Driver table dispatch: EINVAL without the ifd, its context, the table
// or the operation.
int if_pfe_driver_ifdconfig_tlv(uint32_t type, ifd_t *ifd, const void *raw, const void *item);
int if_pfe_driver_ifdstat_ipc(ifd_t *ifd, void *reply, int index);
int if_pfe_driver_iflstat_ipc(ifd_t *ifd, ifl_t *ifl, void *reply, int index);

// Contexts and TLV-statistics buffers.
int if_pfe_ifl_add(ifl_t *ifl);
// The forwarding-side context of a device or unit, made on first use when
// it has none yet; NULL only for no object or no memory.
struct if_pfe_ifd_context *if_pfe_ifd_context_get(ifd_t *ifd);
struct if_pfe_ifl_context *if_pfe_ifl_context_get(ifl_t *ifl);
void *if_pfe_alloc_tlv_stat(ifd_t *ifd);
void *if_pfe_alloc_l_tlv_stat(ifl_t *ifl);
void if_pfe_free_tlv_stat(void *block);
void if_pfe_free_l_tlv_stat(void *block);
void if_pfe_check_tlv_buffer_overflow(const char *name, const struct if_pfe_ifd_context *ctx, int len);
void if_pfe_check_ifl_tlv_buffer_overflow(const char *name, const struct if_pfe_ifl_context *ctx, int len);
// Whether a context asks for the debug trace.
int if_pfe_ifd_trace(const ifd_t *ifd);
// A driver's device add: the device record takes the device's FPC and PIC
// slots from its media record and its input routine from its operations.
// The media change of a device configuration calls it again.
void if_pfe_ifd_record_fill(ifd_t *ifd);

// Addressing of the interface message senders.
int if_pfe_msg_ifd_present(const ifd_t *ifd);
uint32_t get_peer_index_by_pic_type(const ifd_t *ifd);
uint8_t get_peer_class_mask(const ifd_t *ifd, const struct pfe_peer *peer);
// Whether a port type is served by PIC-class peers.
int if_pfe_porttype_is_pic(uint16_t porttype);

// Update-vector slots.
int ifd_pfe_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner);
int ifl_pfe_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner);
int iff_pfe_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner);
int ifa_pfe_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner);
int sysconf_pfe_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner);
int ifvp_pfe_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner);
int ifvc_pfe_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner);
void ifl_pfe_resync_multipoint_ifl(ifl_t *ifl, struct pfe_peer *peer);

// The system-configuration senders, by change bit.
typedef int pfe_sysconf_fn(struct pfe_peer *peer);
#define PFE_SYSCONF_ENTRIES 6
extern pfe_sysconf_fn *const pfe_sysconf_vector[PFE_SYSCONF_ENTRIES];

// Devices towards a peer.
int ifd_pfe_update_ifstate(struct pfe_peer *peer, int op, struct ifs_ident *hdr, struct rts_ifstate *ifs);
int if_pfe_ifd_mstate_update(ifd_t *ifd, struct pfe_peer *peer, uint32_t owner_type, uint32_t owner_index);
int ethoam_enabled(const ifd_t *ifd);
int if_pfe_ifd_update_cos(ifd_t *ifd, struct pfe_peer *peer);
int if_pfe_send_ifd_delete_subs(struct pfe_peer *peer, struct ifs_ident *hdr);

// The unit's link address, encapsulation, flags and SNMP index.
#define IFL_ADDR_CHG_FLAGS 0x01
#define IFL_ADDR_CHG_LLADDR 0x02
#define IFL_ADDR_CHG_ENCAP 0x08
#define IFL_ADDR_CHG_SNMP 0x20
void if_pfe_ifl_addr_add(ifl_t *ifl, uint32_t mask, struct pfe_peer *peer, uint8_t force);
int if_pfe_ifl_st_ctl_change(ifl_t *ifl, struct pfe_peer *peer);

// The 10-bit DLCI of a two-octet Q.922 address (first octet in the high
// byte): the upper six bits of the first octet, then the upper four of the
// second.
uint32_t if_pfe_q922_dlci(uint32_t q922);
// A frame-relay unit's DLCI announced to (op 1) or withdrawn from (op 2)
// the engines as a multipoint record: 0.
int if_pfe_mpt_send_msg(ifl_t *ifl, uint32_t dlci, int op);

// Link information of a unit: the length it adds (no record), the TLV
// form's length, or 0 for the encoded form.
struct ifd_devinfo_buf;
int if_pfe_linfo(int op, ifl_t *ifl, struct ifd_devinfo_buf *info);
int if_pfe_dlci_chan_linfo(int op, ifl_t *ifl, struct ifd_devinfo_buf *info);

// Device ioctl messages. if_msg_ifd_ioctl_send builds, turns big-endian
// and sends one of kind `kind` whose bytes from 8 on are `body` in host
// order: 0, ENOMEM or the send's result.
int if_msg_ifd_ioctl_send(struct pfe_peer *peer, uint32_t ifd_index, uint8_t kind, const uint8_t *body);
int if_msg_input_if_ioctl_update(struct pfe_peer *peer, const struct if_pfe_ioctl_rec *rec);
int if_msg_ifd_ppp_ioctl_update(ifl_t *ifl, struct pfe_peer *peer);
uint8_t *ifl_get_pfe_peers(ifl_t *ifl, struct pfe_peer **mask, int *count, int flag);

// Start-up and disconnect.
void if_pfe_init(void);
void if_pfe_ifd_remove(ifd_t *ifd, int forced);
void if_pfe_disconnect_all(void);
int if_pfe_disconnect_walker(void *arg, ifd_t *ifd);
int if_pfe_disconnect_fpc(void *slot, ifd_t *ifd);
__END_DECLS
