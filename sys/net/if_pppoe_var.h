#pragma once
// PPPoE session units: the session block the session service fills, the
// unit's PPPoE part with its idle-timer fields, the discovery queue and
// the session input, discovery channel and idle timer.

#include "net/if_queue.h"
#include "net/if_var.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct mbuf;
struct socket;

#define PPPOE_LINK_TYPE 41
#define PPPOE_ENCAP 63
#define PPPOE_UENCAP_ATM_LLC 61    // underlying unit: PPPoE over ATM with LLC/SNAP
#define PPPOE_UENCAP_ETHER 62      // underlying unit: PPPoE over Ethernet
#define PPPOE_ETHERTYPE_DISC 0x8863
#define PPPOE_ETHERTYPE_SESS 0x8864
#define PPPOE_HDRLEN 6
#define PPPOE_RAW_PROTO 1          // raw-interface protocol of the discovery process
#define PPPOE_CTL_HDR_MAX 40       // room for the underlying header of a discovery frame

// Activity bits of a listed unit.
#define PPPOE_ACT_ENGINE 0x1
#define PPPOE_ACT_KERNEL 0x2
#define PPPOE_ACT_IDLE_REPORTED 0x4
// Activity report types.
#define PPPOE_REPORT_ACTIVE 3
#define PPPOE_REPORT_IDLE 4

// The session block; the session service writes it.
struct pppoe_session {
  uint16_t ps_id;            // host order
  uint32_t ps_idle_timeout;  // seconds, 0: none
  uint8_t ps_mode;
  char ps_udev[IFD_NAMELEN];    // underlying device name, ps_udev_len octets
  uint16_t ps_udev_len;
  uint32_t ps_uunit;
  uint32_t ps_word;          // reported back in the down event
  uint8_t ps_peer[6];
  uint8_t ps_len_off;        // cached rewrite: offset of the length field
  uint8_t ps_rw_len;         // cached rewrite length
  uint32_t ps_established;
  uint32_t ps_ppp_active;
  uint8_t ps_stats[32];      // 64-bit input/output bytes and packets (IFSTAT_*)
  uint16_t ps_max_payload;   // 0: none
};

struct pppoe_ifl {
  struct pppoe_session *pi_sess;
  const struct pppoe_vectors *pi_vectors;
  // Idle timer.
  uint64_t pi_last_total;
  uint32_t pi_krecv;
  uint8_t pi_bits;
  uint16_t pi_idle_secs;
  uint8_t pi_on_list;
  uint32_t pi_last_check;
  ifl_t *pi_next, *pi_prev;
  uint8_t *pi_addr;  // the unit's link-level address (18 octets, M_SOCKET)
  uint32_t pi_flags; // PPPOE_SRC_MAC
};

__BEGIN_DECLS
extern struct ifqueue pppoe_intrq;
extern int pppoeqmaxlen;
extern int pppoe_max_intr_pkts;
extern uint32_t pppoe_total_node_count;
extern uint32_t pppoe_next_index;
extern uint32_t pppoe_timer_count;
extern int pppoe_timer_running;

void pppoe_init(void *);
void pppoe_control_input(ifl_t *ifl, struct mbuf *m);
void pppoeintr(struct mbuf *);
int pppoe_proto_output(struct mbuf *m, struct socket *so);
int pppoe_input(ifd_t *ifd, struct mbuf *m);

void pppoe_add_to_list(uint32_t index);
void pppoe_remove_from_list(uint32_t index);
ifl_t *pppoe_find_ifl_in_list(uint32_t index);
int pppoe_link_state_handler(int type, int bits, uint32_t index);
void pppoe_idle_timeout_handler(void *);
void pppoe_check_stats(ifl_t *ifl);
bool pppoe_stats_changed(ifl_t *ifl);

// The header a discovery frame needs on the underlying unit: *len in is
// the buffer's room, out what was written (0: none).
[[nodiscard]] int pppoe_setrewrite_control(ifl_t *uifl, uint8_t *buf, int *len);
__END_DECLS
// The underlying device (by the session's device name) and unit (by
// number) of a session unit; either is NULL when missing.
void pppoe_uintf_find(ifl_t *ifl, ifd_t **ifd, ifl_t **uifl);
