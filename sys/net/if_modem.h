#pragma once
// Dial modem devices: a serial port's modem driven with AT commands, its
// calls placed from a dial-string list or answered on the daemon's word,
// and PPP carried over the line in HDLC-like framing.

#include "net/if_queue.h"
#include "net/if_var.h"
#include "sys/callout.h"
#include "sys/cdefs.h"
#include "sys/mutex.h"

struct mbuf;

#define MODEM_PORT_TYPE 98
#define MODEM_MAX_DIAL_STRINGS 15
#define MODEM_DIAL_STRING_MAX 63
#define MODEM_FRAME_MAX 1506   // address, control, protocol, information and FCS
#define MODEM_TXBUF_SIZE 3014  // one frame, every byte escaped, with its flags
// Awaited responses.
#define MODEM_EXPECT_IDENT 0x01
#define MODEM_EXPECT_INIT 0x02
#define MODEM_EXPECT_INCOMING 0x04
#define MODEM_EXPECT_DIALOUT 0x08
#define MODEM_EXPECT_HANGUP 0x10
// Call states and directions.
#define MODEM_CALL_IDLE 0
#define MODEM_CALL_DIALING 1
#define MODEM_CALL_CONNECTED 2
#define MODEM_DIR_OUT 1
#define MODEM_DIR_IN 2
// Reports to the daemon and its commands.
#define MODEM_ASYNC_OPAQUE_TYPE 10
#define MODEM_MSG_DIALOUT_FAILED 123
#define MODEM_MSG_INCOMING_CALL 124
#define MODEM_CMD_ANSWER 2
#define MODEM_CMD_DIAL_STRINGS 3
#define MODEM_ANSWER_REJECT 3
// Call states that devices with their own call control report.
#define MODEM_CALL_UP 16
#define MODEM_CALL_OP32 32
#define MODEM_CALL_OP48 48
#define MODEM_CALL_DOWN 64
#define MODEM_PARM_INIT_STRING 101
#define MODEM_PARM_USE_MODE 104
// Receive state word.
#define MODEM_RX_ESCAPE 0x80000000u
#define MODEM_RX_DISCARD 0x40000000u

// What the port offers the modem: a write that may take fewer bytes than
// offered and says how many it took.
struct modem_port_ops {
  int (*write)(ifd_t *ifd, const uint8_t *buf, uint32_t len, uint32_t *accepted);
  const uint16_t *attached;  // ports of the type attached, kept by the port's driver
};

struct modem_call {
  uint32_t state;
  char dial_string[64];
  uint32_t speed;
  time_t connect_time;
  char ident[100];
  char failure[32];
  uint8_t init_result;  // 1 "OK", 2 "ERROR"
  uint8_t direction;
};

// The modem configuration of a device.
struct modem_cfg {
  char init_string[256];
  uint8_t use_mode;
  char dialer_name[72];  // "dl0.3"
  uint8_t dialer_configured;
  uint8_t direction;  // MODEM_DIR_OUT: dials out
};

struct modem_softc {
  ifd_t *ifd;
  uint32_t port;
  void *port_handle;
  const struct modem_port_ops *ops;
  void *tx_ih;     // "umd tx softintr" on the serial-line interrupt thread
  struct mtx mtx;  // "network driver": every write to the port
  struct ifqueue outq;
  uint8_t txbuf[MODEM_TXBUF_SIZE];
  uint16_t tx_left, tx_accepted, tx_off;
  uint32_t rx_state;
  uint8_t rx_buf[MODEM_FRAME_MAX + 1];  // a compressed protocol grows the frame by one
  uint16_t rx_count;
  uint16_t rx_fcs;
  uint8_t expect;
  uint8_t opened;
  struct modem_cfg cfg;
  char applied_init[256];
  uint8_t ndial;
  char *dial[MODEM_MAX_DIAL_STRINGS];
  uint8_t next_dial;
  uint16_t redial_delay;
  struct callout_handle poll_to, dialout_to, dialin_to;
  void (*callback)(struct modem_softc *sc, int event, const void *data, uint32_t len, void *arg);
  void *callback_arg;
  struct modem_call call;
  uint32_t carrier_events;
};

typedef void (*modem_input_hook_t)(struct mbuf *m, uint64_t ibytes, uint64_t ipackets);
typedef void (*modem_tx_hook_t)(void *arg);

__BEGIN_DECLS
extern struct ifqueue modem_intrq;
extern int modem_max_intr_pkts;
extern int modem_use_mode;
extern int pending_modem_use_mode;
extern int modem_call_direction;
extern uint64_t modem_ibytes, modem_ipackets;
extern uint32_t modem_hookless_drops;  // packets for the input hook while none is attached

extern const uint16_t fcstab[256];
uint16_t modem_fcs16(uint16_t fcs, const uint8_t *p, uint32_t len);

// Port side.
int modem_ifd_add(uint32_t port_type, uint32_t port, void *handle, const struct modem_port_ops *ops);
void modem_ifd_delete(ifd_t *ifd);
void modem_input(ifd_t *ifd, const uint8_t *bytes, uint32_t count);
void modem_tx_done(ifd_t *ifd);
int modem_call_connect(ifd_t *ifd, int carrier);
struct modem_softc *modem_softc_of(const ifd_t *ifd);

// Network side.
uint32_t modem_ppp_output_framing(struct mbuf *m, uint8_t *out);
int modem_output(ifd_t *ifd, struct mbuf *m);
int modem_output_select(ifd_t *ifd, struct mbuf *m);
void modem_receive_rtch(struct mbuf *m);
void attach_modem_input_handler(modem_input_hook_t hook);
void attach_modemkhandler(modem_tx_hook_t hook);
void modem_tx_driver(void *arg);
void modem_softintr(struct mbuf *);

// Control side.
void modem_rts_async_opaque_handler(const uint8_t *msg, uint32_t len);
int modem_update_parm(ifd_t *ifd, const struct modem_cfg *cfg, int kind);
int modem_expect_response(struct modem_softc *sc, const uint8_t *bytes, uint32_t count);
void modem_process_dialout(void *ifd);
void modem_dialout_err_handler(void *ifd);
void modem_dialin_err_handler(void *ifd);
void modem_call_disconnect(struct modem_softc *sc, int reset_auto_answer);
void modem_reset_interface_redial_delay(struct modem_softc *sc, int floor);
int if_modem_get_dialer(ifd_t *ifd, ifl_t **unit);
// A call-state event of a device with its own call control, from a
// forwarding engine (caller 1).
int modem_call_state_handler(int op, int caller, uint32_t index);
__END_DECLS
