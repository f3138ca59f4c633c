#pragma once
// What the dialer and modem code offers the forwarding side: the dialer
// operation a device carries (on a sub-device it names the dialer unit
// that dials through it, on a dialer device it sets the unit's channel to
// a sub-device), and the device a dialer unit dials.
// The operations come from the forwarding-engine drivers, outside the
// kernel: if_dialer_engine_ops.cc keeps what each driver installs.

#include "net/if_var.h"
#include "sys/callout.h"
#include "sys/cdefs.h"

// Dialer filter record: the state octet and the idle counter (seconds,
// host order) behind it.
#define DFLT_CONNECT_PFE 0x01
#define DFLT_CONNECT_KERNEL 0x02
#define DFLT_IDLE 0x04
#define DFLT_INET 0x08
#define DFLT_INET6 0x10
#define DFLT_TAG 0x20
#define DFLT_MONITORED 0x38
#define DFLT_IDLE_PERIOD 5  // seconds between idle-timer runs
// Call state bits.
#define DIALER_CONNECTING 0x01
#define DIALER_DISCONNECTING 0x02
// Link events and their callers.
#define DIALER_EV_CONNECT 1
#define DIALER_EV_DISCONNECT 2
#define DIALER_CALLER_PFE 1
#define DIALER_CALLER_KERNEL 2
#define DIALER_ML_TIMER 0x01
// The engine message asking a dialer device to drop its call.
#define DIALER_MSG_DISCONNECT 17
// The link kinds (ifd_media.ifd_link) of dialer devices and multilink
// dialers; the engines' port type of a dialer device is 68.
#define DIALER_IFD_TYPE 27
#define DIALER_ML_IFD_TYPE 20

// The dialer part of a dialer unit.
struct dialer_ifl {
  char dl_sub_name[IFD_NAMELEN];  // the subordinate device
  uint8_t dl_sub_configured;
  uint32_t dl_idle_timeout;       // seconds, 0: none
  uint8_t dl_dial_cfg;            // the engine driver's dialing configuration is present
  uint8_t dl_connected;           // PPP was started on a call
  uint8_t dl_call_state;          // DIALER_CONNECTING, DIALER_DISCONNECTING
  struct callout_handle dl_ppp_to;
  uint8_t dl_filter[5];           // dflt_get_filter_info
  uint16_t dl_redial_delay;       // seconds between dial-out rounds
  uint32_t dl_ml_set;             // a multilink dialer's members are monitored (1) or not (0)
  uint8_t dl_ml_timer;            // DIALER_ML_TIMER: a multilink dialer's negotiation timer is armed
  uint8_t dl_sub_up;              // a call is up through the subordinate
};

// A dialer's full unit name ("dl0.3") and, in its last byte, the name's
// length (0: no dialer configured).
#define IF_DIALER_NAME_MAX 71
struct if_dialer_name {
  char name[IF_DIALER_NAME_MAX];
  uint8_t len;
};
static_assert(sizeof(struct if_dialer_name) == 72);

struct if_dialer_ops {
  // A sub-device's dialer: fills the record.
  void (*name)(ifd_t *sub, struct if_dialer_name *rec);
  // A dialer device's channel set: its unit to dial through the
  // sub-device's unit (up) or no longer.
  int (*chan_set)(ifd_t *dialer, ifl_t *dialer_ifl, ifd_t *sub, ifl_t *sub_ifl, int up);
  // A dialer device's message to its engine about a unit (code
  // DIALER_MSG_DISCONNECT); 0 or an errno.
  int (*msg)(ifd_t *dialer, ifl_t *dialer_ifl, int code);
};

__BEGIN_DECLS
// The device a dialer unit dials (the one its dialing configuration names)
// with its unit 0 in *out; NULL, logged, when either is missing.
struct ifd *if_dl_get_subordinate(struct ifl *dialer, struct ifl **out);
// Whether a call is up through a dialer unit's subordinate: from the
// moment the call connects and PPP is started on it until PPP is stopped.
int if_dl_subordinate_up(struct ifl *dialer);
// The dialer operation of a device, NULL when it has none.
const struct if_dialer_ops *if_dialer_ops_of(const ifd_t *ifd);

// A dialer bundle's first member arrives (1) or its last leaves (2).
void dialer_ml_set_reset_state(struct ifl *bundle, int op);
// A multilink dialer's negotiation timer: armed while no link is present
// (options: the two PPP option octets), and cancelled, with the call
// dropped when no link came, once the bundle's negotiation ends.
void dialer_check_set_multilink_timeout(struct ifl *ifl, const uint8_t *options);
void dialer_check_reset_multilink_timeout(struct ifl *ifl);

extern int dialer_ppp_timeout;
uint8_t *dflt_get_filter_info(ifl_t *ifl);
// 2 when no family of the unit has a dialer filter, else 1 while a call is
// wanted and 0 otherwise.
int dflt_get_interesting_info(ifl_t *ifl);
void dflt_process_interesting_pkt_trigger(void *ifl, int af);
int dflt_link_state_handler(int event, int caller, uint32_t index);
void dflt_add_to_list(uint32_t index);
void dflt_remove_from_list(uint32_t index);
bool dflt_find_ifl_in_list(uint32_t index);
void dflt_idle_timeout_handler(void *);
uint32_t dflt_get_time_to_disconnect(ifl_t *ifl);
void dialer_start_ppp(ifl_t *ifl);
void dialer_stop_ppp(ifl_t *ifl);
void dialer_ppp_timeout_handler(void *index);
bool is_ifl_dialer(const ifl_t *ifl);
bool is_dialer_multilink(const ifd_t *ifd);
bool is_dialer_connecting(const ifl_t *ifl);
bool is_dialer_disconnecting(const ifl_t *ifl);
bool is_dialer_transitioning(const ifl_t *ifl);
bool is_dialer_connected(ifl_t *ifl);
// A dialer unit whose call is being set up or torn down.
bool dialer_ifl_in_call_change(const ifl_t *ifl);
// A dialer unit whose call is not settled up: connecting, disconnecting
// or not connected. The daemon may not put such a unit or its families
// hard down.
bool dialer_ifl_call_unsettled(ifl_t *ifl);

// A driver installs (or, with none, withdraws) a device's dialer
// operation: 0, or ENOSPC when every entry is taken (nothing installed);
// the reset forgets every one.
int if_dialer_set_ops(const ifd_t *ifd, const struct if_dialer_ops *ops);
void if_dialer_ops_reset(void);
__END_DECLS
