#pragma once
// RDP: the reliable, record-preserving transport of the TNP family, reached
// through sequenced-packet sockets.

#include "sys/cdefs.h"
#include "sys/queue.h"

#include <cstdint>

struct mbuf;
struct pr_usrreqs;
struct socket;
struct sockopt;
struct tcb;

// Header flags; the low two bits carry the version.
#define RDP_SYN 0x80
#define RDP_ACK 0x40
#define RDP_EACK 0x20
#define RDP_RST 0x10
#define RDP_NUL 0x08
#define RDP_KEEPALIVE 0x04
#define RDP_VERSION 2

#define RDP_HDR_LEN 20
#define RDP_SYN_HDR_LEN 24
#define RDP_SYN_OPTIONS 3      // option word of our SYNs
#define RDP_OPT_KEEPALIVE 0x2  // the sender takes part in keepalives

// The header on the wire; multi-byte fields big-endian. Packed: it follows
// the TNP header, which follows a 14-byte Ethernet header.
struct __attribute__((packed)) rdphdr {
  uint8_t rh_flags;
  uint8_t rh_hlen;  // in 16-bit words
  uint16_t rh_sport;
  uint16_t rh_dport;
  uint16_t rh_dlen;
  uint32_t rh_seq;
  uint32_t rh_ack;
  uint16_t rh_sum;
  uint16_t rh_maxout;  // SYN: outstanding-segment limit; else 0
  // SYN only.
  uint16_t rh_maxseg;
  uint16_t rh_options;
};
static_assert(sizeof(struct rdphdr) == RDP_SYN_HDR_LEN);

enum rdp_state : uint8_t {
  RDP_STATE_CLOSED = 1,
  RDP_STATE_LISTEN = 2,
  RDP_STATE_SYNSENT = 3,
  RDP_STATE_SYNRCVD = 4,
  RDP_STATE_OPEN = 5,
  RDP_STATE_CLOSEWAIT = 6,
};

// Socket options of sequenced-packet sockets.
#define RDP_OPT_REPLICATION 1
#define RDP_OPT_KA_INTERVAL 2  // milliseconds
#define RDP_OPT_KA_TIMEOUT 3   // milliseconds

#define RDP_DEFAULT_MAXOUT 16
#define RDP_DEFAULT_MAXSEG 1500
#define RDP_DEFAULT_KA_TIMEOUT 50   // 100 ms units
#define RDP_DEFAULT_KA_INTERVAL 10  // 100 ms units

struct rdp_conn {
  struct tcb *rc_tcb;
  list_entry<struct rdp_conn> rc_fast;  // on rdp_fastlist
  bool rc_on_fastlist;
  uint8_t rc_state;
  uint16_t rc_lport, rc_fport;  // network byte order
  uint16_t rc_peer_options;
  uint32_t rc_snd_nxt, rc_snd_una, rc_snd_iss;
  uint16_t rc_snd_max;
  uint32_t rc_progress;
  uint32_t rc_rcv_cur, rc_rcv_irs;
  uint16_t rc_rcv_max;
  uint16_t rc_peer_maxseg;
  uint16_t rc_rbuf_max;
  uint16_t rc_retrans;
  uint16_t rc_timer;  // 200 ms ticks; 0 stopped
  uint16_t rc_idle;   // 100 ms units
  uint16_t rc_ka_timeout, rc_ka_interval;
  uint8_t rc_ooo;
};

// rdpstat slots
enum {
  RDPS_RCVTOTAL = 0,
  RDPS_BADSUM = 1,
  RDPS_OUTOFWINDOW = 2,
  RDPS_NOCONN = 3,
  RDPS_ACKED = 4,
  RDPS_RCVFULL = 5,
  RDPS_SNDTOTAL = 6,
  RDPS_RETRANSMIT = 7,
  RDPS_ACKSENT = 9,
  RDPS_CONNECTS = 10,
  RDPS_RSTOPEN = 11,
  RDPS_KARCVD = 12,
  RDPS_KASENT = 13,
  RDPS_NSTATS = 14,
};

__BEGIN_DECLS
extern uint64_t rdpstat[RDPS_NSTATS];
extern struct socket *replication_sock;
extern int rdp_close_on_timeout, rdp_trace;
extern struct pr_usrreqs rdp_usrreqs;

void rdp_init(void);
void rdp_fasttimo(void);
void rdp_slowtimo(void);
// The keepalive timers: every 500 ms, and every 100 ms for the fast list.
void rdp_hpri_timo(void *arg);
void rdp_hpri_fast_timo(void *arg);
int rdp_ctloutput(struct socket *so, struct sockopt *sopt);
void tnp_rdp_input(struct mbuf *m);

struct rdp_conn *rdp_conn_alloc(void);
void rdp_conn_free(struct rdp_conn *rc);
void rdp_conn_init(struct rdp_conn *rc, struct tcb *tp);
void rdp_conn_set_state(struct rdp_conn *rc, int state);
void rdp_conn_destroy(struct rdp_conn *rc);
int rdp_conn_sprintf_state(const struct rdp_conn *rc, char *buf);
[[nodiscard]] int rdp_open(struct rdp_conn *rc, int maxout, int maxseg, int passive);
void rdp_close(struct rdp_conn *rc);
int rdp_output(struct tcb *tp);
int rdp_retransmit(struct tcb *tp);
int rdp_send(struct rdp_conn *rc, struct mbuf *m, uint32_t seq, uint32_t ack, int dlen);
struct mbuf *rdp_addhdr(struct mbuf *m, int flags);
int rdp_send_syn(struct rdp_conn *rc, uint32_t seq, uint32_t ack, int with_ack);
int rdp_send_ack(struct rdp_conn *rc, uint32_t seq, uint32_t ack);
int rdp_send_keepalive(struct rdp_conn *rc, uint32_t seq, uint32_t ack);
int rdp_send_rst(struct rdp_conn *rc, uint32_t seq, uint32_t ack, int with_ack);
int rdp_send_nul(struct rdp_conn *rc, uint32_t seq, uint32_t ack, int with_ack);
int rdp_sb_winfull(struct socket *so);
void rdp_print(const char *tag, const struct rdphdr *rh);
const char *rdp_state_name(int state);
__END_DECLS
