#pragma once
// FRF.16 bundle links: the link integrity protocol every link unit runs
// with the far end of its line (adding the link to the bundle, hellos,
// removal, round-trip delay and looped-line detection), and what it needs
// of the link unit and of the bundle device.

#include "net/if_var.h"
#include "sys/callout.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct mbuf;
struct ifqueue;
struct iflconfig_req;
struct iffconfig_req;

enum {
  MFRLIP_ADD_SENT = 1,
  MFRLIP_ACK_RX,
  MFRLIP_ADD_RX,
  MFRLIP_UP,
  MFRLIP_IDLE_PENDING,
  MFRLIP_IDLE,
  MFRLIP_DOWN,
  MFRLIP_DOWN_IDLE,
  MFRLIP_NSTATES
};

enum {
  MFRLIP_EV_ADD_LINK_VALID = 1,
  MFRLIP_EV_ADD_LINK_INVALID,
  MFRLIP_EV_ADD_LINK_ACK,
  MFRLIP_EV_ADD_LINK_REJ,
  MFRLIP_EV_HELLO,
  MFRLIP_EV_HELLO_ACK,
  MFRLIP_EV_REMOVE_LINK,
  MFRLIP_EV_REMOVE_LINK_ACK,
  MFRLIP_EV_T_HELLO_EXP,
  MFRLIP_EV_T_ACK_EXP_RETRY,
  MFRLIP_EV_T_ACK_EXP_NO_RETRY,
  MFRLIP_EV_PH_DEACTIVATE,
  MFRLIP_EV_PH_ACTIVATE,
  MFRLIP_EV_PH_DATA,
  MFRLIP_EV_BL_ACTIVATE,
  MFRLIP_EV_BL_DEACTIVATE,
  MFRLIP_EV_BL_DATA,
  MFRLIP_NEVENTS
};

enum {
  MFRLIP_MSG_ADD_LINK = 1,
  MFRLIP_MSG_ADD_LINK_ACK,
  MFRLIP_MSG_ADD_LINK_REJ,
  MFRLIP_MSG_HELLO,
  MFRLIP_MSG_HELLO_ACK,
  MFRLIP_MSG_REMOVE_LINK,
  MFRLIP_MSG_REMOVE_LINK_ACK,
};

// Information elements.
#define MFRLIP_IE_BUNDLE_ID 1
#define MFRLIP_IE_LINK_ID 2
#define MFRLIP_IE_MAGIC 3
#define MFRLIP_IE_TIMESTAMP 5
#define MFRLIP_IE_VENDOR 6
#define MFRLIP_IE_CAUSE 7

#define MFRLIP_ID_LEN 50
#define MFRLIP_TS_LEN 17
#define MFRLIP_DELAY_NONE 0xFFFFFFu
#define MFRLIP_RXTIME_TAG 48  // packet tag: the receive time, two 32-bit words

// Timer flags and link flags.
#define MFRLIP_T_HELLO 0x1
#define MFRLIP_T_ACK 0x2
#define MFRLIP_T_RESTART 0x4
#define MFR_BL_JOINED 0x2
#define MFR_BL_UP 0x4

#define MFR_IFD_READY 0x1      // ifd_ml_devflags of a bundle device
#define MFR_IFD_LOOPED 0x2000  // ifd_ml_devflags of a link device

// Counters, in this order.
enum {
  MFRLIP_C_ADD_TX, MFRLIP_C_ADD_RX, MFRLIP_C_ACK_TX, MFRLIP_C_ACK_RX, MFRLIP_C_REJ_TX, MFRLIP_C_REJ_RX,
  MFRLIP_C_HELLO_TX, MFRLIP_C_HELLO_RX, MFRLIP_C_HACK_TX, MFRLIP_C_HACK_RX, MFRLIP_C_REM_TX, MFRLIP_C_REMACK_TX,
  MFRLIP_C_REM_RX, MFRLIP_C_REMACK_RX, MFRLIP_NCOUNTERS
};

struct mfrlip_cause {
  uint8_t code;
  char text[64];
};

// The protocol state of an FRF.16 link unit.
struct mfr_bl_link {
  const char *bundle_name;  // the 17-byte bundle name record; NULL without an FRF.16 family
  ifd_t *bundle_dev;        // while joined
  uint32_t last_ifd_flags;
  uint32_t t_hello, t_ack;  // seconds
  uint32_t state;
  uint8_t retry, n;
  uint8_t vendor_present;
  uint8_t vendor_oui[3];
  uint8_t vendor_subtype;
  uint8_t vendor_data[50];
  uint8_t vendor_len;
  char rx_bid[MFRLIP_ID_LEN], rx_lid[MFRLIP_ID_LEN], own_bid[MFRLIP_ID_LEN], own_lid[MFRLIP_ID_LEN];
  uint32_t delay;  // tenths of a millisecond
  uint32_t magic_tx, magic_rx;
  uint8_t loops, rx_cause;
  uint8_t ts_len;
  uint8_t ts[MFRLIP_TS_LEN];
  uint32_t rx_info;  // bit n: an element of type n was accepted from this message
  uint8_t tflags;
  uint8_t bl_lflags;
  uint32_t counters[MFRLIP_NCOUNTERS];
  struct callout_handle timer;
  bool timer_armed;
  int16_t slot;
  uint8_t *addr_copy;  // the family request's link-level address
};

__BEGIN_DECLS
extern const char *const mfrlip_st_tbl[MFRLIP_NSTATES];
extern const char *const mfrlip_ev_tbl[MFRLIP_NEVENTS];
extern const char *const mfrlip_msg_str_table[8];

// The protocol state of a link unit, made on first use with the defaults
// (T_HELLO 10 s, T_ACK 4 s, N 2), NULL without memory.
struct mfr_bl_link *mfr_bl_link_of(ifl_t *ifl);
void mfr_bl_link_release(ifl_t *ifl);

[[nodiscard]] int mfrlip_tx_packet(ifl_t *ifl, int type, const struct mfrlip_cause *cause);
void mfrlip_input(ifd_t *ifd, struct mbuf *m);
int mfrlip_parse_packet(ifl_t *ifl, struct mbuf **m);
void mfrlip_rx_add_link(ifl_t *ifl);
int mfrlip_check_same_magic(ifd_t *bundle, uint32_t magic);
int mfrlip_check_bid_lid(void);

void mfrlip_ev_add_link_valid(ifl_t *ifl);
void mfrlip_ev_add_link_invalid(ifl_t *ifl, const struct mfrlip_cause *cause);
void mfrlip_ev_add_link_ack(ifl_t *ifl);
void mfrlip_ev_add_link_rej(ifl_t *ifl);
void mfrlip_ev_hello(ifl_t *ifl);
void mfrlip_ev_hello_ack(ifl_t *ifl, const struct timeval *rx);
void mfrlip_ev_remove_link(ifl_t *ifl);
void mfrlip_ev_remove_link_ack(ifl_t *ifl);
void mfrlip_ev_t_hello_exp(ifl_t *ifl);
void mfrlip_ev_t_ack_exp_retry(ifl_t *ifl);
void mfrlip_ev_t_ack_exp_retry_over(ifl_t *ifl);
void mfrlip_ev_phy_deact(ifl_t *ifl);
void mfrlip_ev_phy_act(ifl_t *ifl);
void mfrlip_ev_bl_act(ifl_t *ifl);
void mfrlip_ev_bl_deact(ifl_t *ifl, int force);

void mfrlip_start(ifl_t *ifl);
void mfrlip_timeout(void *ifl);
void mfrlip_stop_timers(ifl_t *ifl);
void mfrlip_is_up(ifl_t *ifl);
void mfrlip_is_down(ifl_t *ifl);
void mfrlip_replicated_up_down(ifl_t *ifl, uint32_t flags);
void mfrlip_print_event_state(ifl_t *ifl, int event, int old_state);

// The link units and bundle devices the protocol works with
// (net/if_mfr_link.cc, net/if_mfr_mb.cc).
ifd_t *mfr_mb_find_bundle(ifl_t *ifl);
int mfr_mb_report_link_delay(ifd_t *bundle, uint32_t ifl_index, uint32_t delay);
int mfr_mb_check_bid(ifd_t *bundle, char *bid);
int mfr_mb_interop(ifd_t *bundle);
void mfr_mb_set_magic(ifd_t *bundle, uint32_t magic);
int mfr_bl_link_op(ifl_t *ifl, int op);
int mfr_bl_linkstate_op(ifl_t *ifl, int op);
void mfr_bl_set_lip_params(ifd_t *bundle, ifl_t *ifl);

// Link units: requests, device state changes, received frames and the
// control-frame queue's software interrupt.
int mfr_bl_iflconfig(ifd_t *ifd, ifl_t *ifl, int op, struct iflconfig_req *req, ifl_t **out);
int mfr_bl_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out, uint32_t extra);
void mfr_bl_ifd_change(ifd_t *ifd, int value, uint32_t oflags);
void mfr_bl_linkstate_ifd_change(ifd_t *ifd);
void mfr_bl_linkstate_child_ifd_change(ifd_t *parent, ifd_t *ifd);
int mfr_bl_input(ifd_t *ifd, struct mbuf *m);
void mfr_bl_input_op(ifd_t *ifd, struct mbuf *m);  // as the device's input operation
void mfr_softintr(struct mbuf *unused);
void mfr_bl_init_q(void);
extern struct ifqueue mfr_q;
extern const struct iff_procs mfr_bl_procs;

// Magic numbers: the low 12 bits of each are its slot in a ring of 4096.
void mfr_bl_mn_init(void);
uint32_t mfr_bl_gen_new_mn(void);
void mfr_bl_mn_aging_handler(void *unused);
uint32_t mfr_bl_get_mn(void);
// Appends the newest magic and its index to an update for the backup
// engine at index; the new index, or 0 outside such an update.
uint32_t mfr_bl_get_mn_info(struct ifd_devinfo_buf *info, uint32_t index);
bool mfr_bl_magic_issued(uint32_t magic);
void mfr_bl_mn_reset(void);  // for tests: the table is set up again at next use
__END_DECLS
