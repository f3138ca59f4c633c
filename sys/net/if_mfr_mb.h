#pragma once
// FRF.16 bundle devices: the table of member links of a bundle device, the
// minimum-links rule that raises and lowers the bundle, the hooks that tell
// the forwarding engine, the bundle speed, the peer bundle id the link
// integrity protocol checks against, the links' differential delay and the
// two-octet FRF.16 header the bundle's LMI travels in over its links.

#include "net/if_var.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct mbuf;

#define MFR_MB_LINKS 8
#define MFR_MB_BID_LEN 50
#define MFR_MB_MIN_ALL 8  // minimum links: all configured links

// Link record flags.
#define MFR_LR_ACTIVE 0x1
#define MFR_LR_ADDED 0x2
#define MFR_LR_RED 0x4

// Bundle hook ops and link hook ops.
#define MFR_BOP_DELETE 2
#define MFR_BOP_UP 3
#define MFR_BOP_DOWN 4
#define MFR_LOP_ADD 8
#define MFR_LOP_DELETE 9
#define MFR_LOP_UP 10
#define MFR_LOP_DOWN 11
#define MFR_LOP_ENABLE 14
#define MFR_LOP_DISABLE 15

#define MFR_IFD_RED_DISABLED 0x400  // ifd_flags of a link device taken out for red delay
#define MFR_CLASS_PAIR 79           // device class of a pair container
// The protocol tag of a frame the bundle device sends: 0 LMI, else data.
#define MFR_PKT_PROTO(m) ((m)->m_pkthdr.pkt_word5)

struct mfr_mb_link {
  uint32_t ifl_index;  // 0: free
  uint16_t delay;      // one-way, tenths of a millisecond
  uint16_t diff;
  uint8_t slot;
  uint8_t up;
  uint8_t flags;  // MFR_LR_*
  uint8_t below_red;
  uint32_t red_time;
  int16_t reset_count;
  uint16_t max_diff;
  uint16_t hello_tx, hello_rx, hack_tx, hack_rx;
  uint8_t over_red, over_yellow;
  uint8_t add_tx, add_rx, ack_tx, ack_rx, rej_tx, rej_rx;
  uint8_t rem_tx, remack_tx, rem_rx, remack_rx;
};

// What the forwarding-engine bundle layer installs on a bundle device; the
// per-unit hooks left NULL are the device's multilink bundle hooks
// (ifd_ml_dev: bundle_op, link_msg, link_notify) when it has them.
struct mfr_mb_hooks {
  int (*output)(ifd_t *bundle, struct mbuf *m);
  void (*set_magic)(ifd_t *bundle, uint32_t magic);
  int (*unit_state)(ifd_t *bundle, ifl_t *first);
  int (*bundle_op)(ifl_t *unit, int op);
  int (*link_op)(ifl_t *unit, int op, int slot);
  int (*stats_op)(ifl_t *unit, int slot, int op);
};

struct mfr_mb_dev {
  uint16_t yellow, red;  // milliseconds
  uint8_t min_links;
  uint8_t red_action;  // 1: the link integrity protocol takes the link out
  uint8_t t_hello, t_ack, n;
  uint8_t interop;
  struct mfr_mb_hooks hooks;
  struct mfr_mb_link links[MFR_MB_LINKS];
  uint8_t some_up;
  uint8_t bid_learnt;
  char bid[MFR_MB_BID_LEN];
  uint16_t lmi_seq;
  ifd_t *children[2];  // of a pair container
  ifd_t *active;       // the child that sends, on a pair container
};

__BEGIN_DECLS
// The bundle part of a bundle device, made on first use with T_HELLO 10 s,
// T_ACK 4 s, N 2 and red 8 ms; NULL without memory or device.
struct mfr_mb_dev *mfr_mb_dev_of(ifd_t *bundle);
void mfr_mb_dev_release(ifd_t *bundle);

ifd_t *mfr_mb_find_bundle(ifl_t *ifl);
int mfr_mb_check_bid(ifd_t *bundle, char *bid);
int mfr_mb_interop(ifd_t *bundle);
void mfr_mb_set_magic(ifd_t *bundle, uint32_t magic);
int mfr_mb_link_op(ifd_t *bundle, ifl_t *ifl, int op);
int mfr_mb_link_state_op(ifd_t *bundle, uint32_t ifl_index, int op);
int mfr_mb_get_lindex(ifd_t *bundle, uint32_t ifl_index, int *slot);
int mfr_mb_lid_add(ifd_t *bundle, uint32_t ifl_index, int slot);
int mfr_mb_lid_delete(ifd_t *bundle, int slot);
int mfr_mb_min_links_up(ifd_t *bundle);
void mfr_mb_up(ifd_t *ifd, uint16_t bits);
void mfr_mb_down(ifd_t *ifd, uint16_t bits);
void mfr_mb_up_child(ifd_t *ifd, uint16_t bits);
void mfr_mb_down_child(ifd_t *ifd, uint16_t bits);
int mfr_mb_ifdconfig_change(ifd_t *bundle, uint8_t min_links, uint16_t red, uint16_t flags);
int mfr_mb_ifdconfig_delete(ifd_t *bundle);
void mfr_mb_bundle_state_op(ifd_t *bundle, int state);
void mfr_mb_sympathetic_change(ifd_t *bundle, int up);
void mfr_mb_send_pfe_link_msg(ifd_t *bundle, int op);
void mfr_mb_update_bandwidth(ifd_t *bundle);
int mfr_mb_input(ifd_t *ifd, struct mbuf *m);
int mfr_pfe_bundle_op(ifd_t *bundle, int op);
int mfr_pfe_link_op(ifd_t *bundle, int op, int slot);
int mfr_stats_on_link_op(ifd_t *bundle, int slot, int op);
int mfr_fill_link_iftlv_obj(int kind, ifl_t *ifl, uint8_t *out, int unit_form);
// 1 when the first len characters of a device name hold a ':' (the name
// of a multilink frame-relay bundle), else 0.
int is_mfr_ifd(const char *name, unsigned len);
struct mbuf *mfr_update_keepalive(struct mbuf *m);
void mfr_set_rcvidx(struct mbuf *list, uint32_t index);

// Differential delay and LMI framing.
int mfr_mb_report_link_delay(ifd_t *bundle, uint32_t ifl_index, uint32_t delay);
void mfr_mb_check_diff_delay(ifd_t *bundle);
void mfr_mb_lmi_input(ifd_t *link, struct mbuf *m);
int mfr_mb_lmi_output(ifd_t *bundle, struct mbuf **mp, ifd_t **out);
int mfr_mb_output(ifd_t *bundle, struct mbuf **mp, ifd_t **out);
// The output a bundle device gets with its bundle part: LMI frames leave on
// a link device behind their FRF.16 header, other frames take the output
// the device had (hooks.output).
int mfr_mb_ifd_output(ifd_t *bundle, struct mbuf *m);
void mfr_dump_pkt(int pri, struct mbuf *m, const char *title);
extern struct mfr_mb_link *bad_plink_in_test;
__END_DECLS
