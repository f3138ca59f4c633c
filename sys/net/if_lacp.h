#pragma once
// The slow protocols of Ethernet members and the IEEE 802.3ad machines of
// aggregated-Ethernet member links. A member's port record is its
// bundle's link-table entry (struct ae_child): the bundle keeps the
// member, its counters and its actor port values there, and this layer
// keeps the machines' state (struct lacp_port) beside them and a copy of
// it in the entry's state record (aec_lacp, laid out as the LACP state
// record the daemon and the engines read).

#include "sys/callout.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct ae_child;
struct ae_lacp_options;
struct ifd;
struct mbuf;
struct socket;

// The LACP layer's system values: its address (as text and as bytes), the
// system priority and the collector maximum delay of its collector TLV.
struct lacp_system_vars {
  uint8_t addr[6];
  uint32_t prio;
  uint16_t collector_max_delay;
  char addr_text[25];
};

// Actor and partner state bits.
#define LACP_STATE_ACTIVITY 0x01
#define LACP_STATE_TIMEOUT 0x02
#define LACP_STATE_AGGREGATION 0x04
#define LACP_STATE_SYNC 0x08
#define LACP_STATE_COLLECTING 0x10
#define LACP_STATE_DISTRIBUTING 0x20
#define LACP_STATE_DEFAULTED 0x40
#define LACP_STATE_EXPIRED 0x80

// Machine states.
constexpr uint16_t LACP_RX_INITIALIZE = 0;
constexpr uint16_t LACP_RX_PORT_DISABLED = 1;
constexpr uint16_t LACP_RX_EXPIRED = 2;
constexpr uint16_t LACP_RX_LACP_DISABLED = 3;
constexpr uint16_t LACP_RX_DEFAULTED = 4;
constexpr uint16_t LACP_RX_CURRENT = 5;
constexpr uint16_t LACP_MUX_DETACHED = 0;
constexpr uint16_t LACP_MUX_WAITING = 1;
constexpr uint16_t LACP_MUX_ATTACHED = 2;
constexpr uint16_t LACP_MUX_COLLECTING_DISTRIBUTING = 3;
constexpr uint16_t LACP_TX_NO_PERIODIC = 0;
constexpr uint16_t LACP_TX_FAST_PERIODIC = 1;
constexpr uint16_t LACP_TX_SLOW_PERIODIC = 2;
constexpr uint16_t LACP_TX_PERIODIC_TX = 3;
#define LACP_SELECTED 0
#define LACP_UNSELECTED 1

// Port statistics, in the entry's aec_lacp_counters.
enum { LACP_ST_LACPDU_RX, LACP_ST_MARKER_RX, LACP_ST_MARKER_RESP_RX, LACP_ST_UNKNOWN, LACP_ST_ILLEGAL,
       LACP_ST_LACPDU_TX, LACP_ST_MARKER_TX, LACP_ST_MARKER_RESP_TX, LACP_ST_RX_CHANGES, LACP_ST_MUX_CHANGES,
       LACP_ST_TX_CHANGES, LACP_ST_SELECT_CHANGES };

#define LACP_PDU_LEN 124
#define LACP_PDU_TAGGED_LEN 128
#define LACP_STATE_RECORD_LEN 72
#define SLOW_PROTOCOLS_TYPE 0x8809
#define LACP_MTAG 39
#define LACP_MFLAG 0x200

// The partner half of a port record (and of a LACPDU's TLVs).
struct lacp_peer {
  uint16_t sys_prio;
  uint8_t sys[6];
  uint16_t key;
  uint16_t port_prio;
  uint16_t port;
  uint8_t state;
};

// The machines' state of one member port.
struct lacp_port {
  struct ifd *bundle;
  // Actor values.
  uint16_t actor_admin_key;
  uint8_t actor_admin_state;
  uint16_t actor_port;
  uint16_t actor_port_prio;
  uint16_t actor_oper_key;
  uint8_t actor_oper_state;
  struct lacp_peer partner_admin;
  uint8_t ntt;
  struct lacp_peer partner;  // the partner's operational values
  uint32_t port_enabled;
  uint8_t begin;
  uint8_t lacp_enabled;
  uint8_t pdu_rcvd;
  uint8_t detached;
  uint32_t selected;
  char name[60];
  uint8_t debug;
  // Timers and their expiry flags.
  struct callout_handle current_while, periodic, wait_while;
  uint8_t cw_armed, periodic_armed, ww_armed;
  uint8_t cw_expired, periodic_expired, ww_expired;
  uint8_t first_expiry_skip;  // a backup's first current-while expiry after a switchover
  uint8_t timeout_to_long;    // this run's change of our timeout from short to long
  uint16_t rx_state, mux_state, periodic_state;
  uint32_t mismatches;
  uint32_t syncs;
};

__BEGIN_DECLS
extern struct lacp_system_vars lacp_system_vars;
extern int lacp_max_intr_pkts;
// Received LACPDUs waiting for the LACP software interrupt.
extern struct ifqueue lacp_intrq;

// ---- input and output ----
void i802_3_slow_recv_input(struct mbuf *m);
void i802_3ad_recv_lacp_pdu(struct mbuf *m);
void i802_3ad_recv_marker_pdu(struct mbuf *m);
void lacp_softintr(struct mbuf *m);
int lacp_proto_output(struct mbuf *m, struct socket *so);

// ---- ports ----
void lacp_initialize(void);
void lacp_init(struct ae_child *port);
void lacp_state_init(const char *member, struct ifd *bundle, struct ae_child *port);
void lacp_state_init_userspace(struct ae_child *port);
void lacp_cleanup(struct ae_child *port);
void lacp_process_aggr_event(struct ae_child *port, const struct ae_lacp_options *opts);
void lacp_process_port_event(struct ae_child *port);
void lacp_process_lacpdu_receive_event(struct ae_child *port, const uint8_t *pdu);
void lacp_state_machines_all(struct ae_child *port, const uint8_t *pdu);
// A state record of `len` bytes (at least LACP_STATE_RECORD_LEN, else
// it is refused and logged) replicated for a member, or computed by the
// daemon for a port.
void lacp_update_slave_state(struct ifd *member, const uint8_t *msg, size_t len);
void lacp_update_state_userspace(struct ifd *bundle, struct ae_child *port, const void *msg, size_t len);
void lacp_linkstate_ifd_change(struct ae_child *port);
// Parses and stores a system address text: 0, or EINVAL (the bytes kept).
int lacp_set_system_mac_text(const char *text);
__END_DECLS
