#pragma once
// TCP connections: the control block, the statistics record, the settings
// and the routines that make, tune and end a connection.

#include <cstddef>

#include "netinet/in.h"
#include "netinet/in_pcb.h"
#include "sys/callout.h"
#include "sys/cdefs.h"
#include "sys/queue.h"
#include "sys/types.h"

struct inpcb;
struct mbuf;
struct tcphdr;

// Connection states.
#define TCPS_CLOSED 0
#define TCPS_LISTEN 1
#define TCPS_SYN_SENT 2
#define TCPS_SYN_RECEIVED 3
#define TCPS_ESTABLISHED 4
#define TCPS_CLOSE_WAIT 5
#define TCPS_FIN_WAIT_1 6
#define TCPS_CLOSING 7
#define TCPS_LAST_ACK 8
#define TCPS_FIN_WAIT_2 9
#define TCPS_TIME_WAIT 10
#define TCP_NSTATES 11

// Flag bits of tcpcb::flags.
#define TCB_ACKNOW 0x1
#define TCB_DELACK 0x2
#define TCB_NODELAY 0x4
#define TCB_NOOPT 0x8
#define TCB_SENTFIN 0x10
#define TCB_REQ_SCALE 0x20
#define TCB_RCVD_SCALE 0x40
#define TCB_REQ_TSTMP 0x80
#define TCB_RCVD_TSTMP 0x100
#define TCB_SACK_PERMIT 0x200
#define TCB_NEEDSYN 0x400
#define TCB_NEEDFIN 0x800
#define TCB_NOPUSH 0x1000
#define TCB_MORETOCOME 0x10000
#define TCB_LASTIDLE 0x40000
#define TCB_RXWIN0SENT 0x80000
#define TCB_FASTRECOVERY 0x100000
#define TCB_WASFRECOVERY 0x200000
#define TCB_FORCEDATA 0x800000
#define TCB_MD5SIG 0x1000000
#define TCB_PMTUD 0x2000000
#define TCB_REXMT_BUMP 0x4000000
#define TCB_KEYAUTH 0x8000000
#define TCB_ACTIVE_OPEN 0x10000000

#define TCP_MAXWIN 65535
#define TCP_MAX_WINSHIFT 14
#define TCP_MAXWIN_SCALED 0x3FFFC000u  // TCP_MAXWIN << TCP_MAX_WINSHIFT
#define TCP_MINMSS_FLOOR 64            // no segment size goes below it
#define TCP_ISN_SECRET_LEN 32
#define TCPCB_EXPORT_LEN 344  // the head of the block the connection list copies out

// An out-of-order segment waiting in a connection's reassembly queue.
struct tseg_qent {
  list_entry<tseg_qent> tqe_link;
  int tqe_len;
  struct tcphdr *tqe_th;
  struct mbuf *tqe_m;
};
using tseg_queue = list<tseg_qent, &tseg_qent::tqe_link>;

struct sackblk {
  uint32_t start, end;
};
// A hole of the SACK scoreboard.
struct sackhole {
  uint32_t start, end, rxmit;
  tailq_entry<sackhole> scblink;
};

// Timer slots, in their order behind the block.
enum tcp_timer_slot { TT_REXMT, TT_PERSIST, TT_KEEP, TT_2MSL, TT_DELACK, TT_NTIMERS };

// One connection; the caller holds its PCB's lock. The fields up to
// adv_mss are the exported head, in its order.
struct tcpcb {
  list_head<tseg_qent> reass_queue;
  int reass_count;
  int dupacks;
  struct callout *rexmt_timer;
  struct callout *persist_timer;
  struct callout *keep_timer;
  struct callout *twomsl_timer;
  struct callout *delack_timer;
  struct inpcb *inpcb;
  int state;
  uint32_t flags;
  uint32_t snd_una, snd_max, snd_nxt, snd_up, snd_wl1, snd_wl2, iss, irs;
  uint32_t rcv_nxt, rcv_adv, rcv_wnd, rcv_up;
  uint32_t snd_wnd, snd_cwnd, snd_bwnd, snd_ssthresh, snd_bandwidth, snd_recover;
  uint32_t maxopd, mss_limit, peer_mss;
  uint32_t rcvtime, starttime, rtttime, rtseq, bw_rtttime, bw_rtseq;
  int rxtcur;
  uint32_t maxseg;
  int srtt, rttvar, rxtshift, rttmin, rttbest;
  uint32_t rttupdated;
  uint32_t max_sndwnd;
  int softerror;
  uint8_t oobflags, iobc, snd_scale, rcv_scale, request_r_scale, requested_s_scale;
  uint32_t ts_recent, ts_recent_age, last_ack_sent;
  uint32_t snd_cwnd_prev, snd_ssthresh_prev, snd_recover_prev;
  uint32_t badrxtwin;
  uint8_t snd_limited;
  uint32_t rcv_second, rcv_pps, rcv_byps;
  int sack_enable;
  int snd_numholes;
  tailq_head<sackhole> snd_holes;
  uint32_t snd_fack;
  int rcv_numsacks;
  struct sackblk sackblks[6];
  uint32_t sack_newdata;
  struct sackhole *sack_nexthole;
  int sack_bytes_rexmit;
  int rttlow;
  void *sig_sa;
  uint32_t arrival_ifl;
  uint8_t use_arrival_ifl;
  uint16_t adv_mss;
};

// The block as the zone hands it out: the connection, then its timers.
struct tcpcb_mem {
  struct tcpcb tcb;
  struct callout timers[TT_NTIMERS];
};

static inline struct tcpcb *intotcpcb(const struct inpcb *inp) { return static_cast<struct tcpcb *>(inp->proto_cb); }

// The statistics record, exported whole and counted by position.
struct tcpstat {
  uint32_t conn_attempts, conn_accepts, conn_established, conn_drops, embryonic_drops, small_segment_drops,
      conn_closed, segs_timed, rtt_updates, delayed_acks, rexmt_drops, rexmt_timeouts, persist_timeouts,
      keep_timeouts, keep_probes, keep_drops;
  uint32_t segs_sent, data_segs_sent, data_bytes_sent, rexmt_segs, rexmt_bytes, rexmt_spurious, acks_sent,
      window_probes_sent, urgent_sent, window_updates_sent, control_sent;
  uint32_t segs_received, data_segs_received, data_bytes_received, bad_checksum, bad_offset,
      reass_overflow_drops, short_segments, dup_segs, dup_bytes, partdup_segs, partdup_bytes, ooo_segs,
      ooo_bytes, after_window_segs, after_window_bytes, after_close_segs, window_probes_received, dup_acks,
      ack_too_much, ack_segs, acked_bytes, window_updates_received, paws_drops, fast_path_acks, fast_path_data;
  uint32_t unused52;
  uint32_t route_rtt_stored, route_rttvar_stored, route_ssthresh_stored, route_rtt_used, route_rttvar_used,
      route_ssthresh_used, persist_drops, bad_syns, mtu_resends, listen_queue_drops, bad_resets;
  uint32_t sc_added, sc_rexmits, sc_dupsyn, sc_send_fail, sc_completed, sc_bucket_overflow, sc_cache_overflow,
      sc_reset, sc_stale, sc_aborted, sc_bad_ack, sc_unreach, sc_memory_drops;
  uint32_t unused77;
  uint32_t sc_cookie_completed;
  uint32_t unused79, unused80;
  uint32_t sack_episodes, sack_rexmit_segs, sack_rexmit_bytes, sack_options_received, sack_options_sent,
      sack_hole_limit;
  uint32_t reset_acks, syn_acks, resets_sent, bad_address_drops, ctlinput_no_match, auth_drops, auth_no_key,
      filter_rejects;
};
static_assert(sizeof(struct tcpstat) == 380);
static_assert(offsetof(struct tcpstat, fast_path_data) == 204);
static_assert(offsetof(struct tcpstat, route_rtt_stored) == 212);
static_assert(offsetof(struct tcpstat, sc_added) == 256);
static_assert(offsetof(struct tcpstat, sc_cookie_completed) == 312);
static_assert(offsetof(struct tcpstat, sack_episodes) == 324);
static_assert(offsetof(struct tcpstat, filter_rejects) == 376);

__BEGIN_DECLS
extern struct tcpstat tcpstat;
extern int tcp_mssdflt, tcp_v6mssdflt, tcp_minmss, tcp_minmssoverload, tcp_rttdflt, tcp_do_rfc1323,
    tcp_send_mssdflt, tcp_tcbhashsize, do_tcpdrain, icmp_may_rst, tcp_isn_reseed_interval;
extern int tcp_inflight_enable, tcp_inflight_debug, tcp_inflight_rttthresh, tcp_inflight_min, tcp_inflight_max,
    tcp_inflight_stab, tcp_source_quench, path_mtu_discovery;
// Timer constants in ticks, set at start-up from the clock rate.
extern int tcp_delacktime, tcp_keepinit, tcp_keepidle, tcp_keepintvl, tcp_maxpersistidle, tcp_msl,
    tcp_rexmit_min, tcp_rexmit_slop;
extern int tcp_do_sack;
extern int tcp_reass_qsize;
extern struct uma_zone *tcpcb_zone, *tcptw_zone, *sack_hole_zone;
// The ISN offset and its value at the last tick (registry lock).
extern uint32_t isn_offset, isn_offset_old;
// The output hook of the platform, or none.
extern int (*tcp_platform_dependent)(struct tcpcb *tp, struct mbuf *m);

void tcp_init(void);
void tcp_fini(void *arg, int howto);
void tcpip_fillheaders(struct inpcb *inp, void *ip_ptr, void *tcp_ptr);
struct mbuf *tcpip_maketemplate(struct inpcb *inp);
struct tcpcb *tcp_newtcpcb(struct inpcb *inp);
struct tcpcb *tcp_drop(struct tcpcb *tp, int error);
void tcp_discardcb(struct tcpcb *tp);
struct tcpcb *tcp_close(struct tcpcb *tp);
void tcp_drain(void);
struct inpcb *tcp_notify(struct inpcb *inp, int error);
struct inpcb *tcp_drop_syn_sent(struct inpcb *inp, int error);
struct inpcb *tcp_mtudisc(struct inpcb *inp, int error);
void tcp_pcbinherit(const struct inpcb *listener, struct inpcb *inp);
uint32_t tcp_new_isn(struct tcpcb *tp);
void tcp_isn_tick(void *arg);
void tcp_set_maxseg(struct tcpcb *tp, int no_peer_offer);
void tcp_msseval(struct tcpcb *tp);
void tcp_xmit_bandwidth_limit(struct tcpcb *tp, uint32_t ack_seq);
// The connection's route table (the arrival-unit rule applied).
struct rtb *tcp_rtb(const struct tcpcb *tp);

// Neighbours the control blocks call.
int tcp_output(struct tcpcb *tp);
void tcp_timer_init(void);
void syncache_init(void);
void tcp_reass_init(void);
void tcp_freekey(struct tcpcb *tp);
void tcp_free_sackholes(struct tcpcb *tp);
void tcp_clean_sackreport(struct tcpcb *tp);
int tcp_parse_mtag(struct tcpcb *tp, struct mbuf *m);
void tcp_reass_free(struct tseg_qent *q);
// The MAC length of the connection's key-chain key.
int tcp_keyauth_maclen(const struct tcpcb *tp);
void in6_pcbdetach(struct inpcb *inp);
__END_DECLS

// ---- input ----
struct socket;
struct tcptw;

// Options of a received segment, as the option parser fills them.
#define TOF_TS 0x1
#define TOF_MSS 0x10
#define TOF_SCALE 0x20
#define TOF_SIGNATURE 0x40
#define TOF_SACKPERM 0x100
#define TOF_AUTH 0x200
#define TCP_OPT_DIGEST_MAX 28
struct tcpopt {
  uint32_t to_flags;
  uint32_t to_tsval;
  uint32_t to_tsecr;  // 0 when the echo lies in the future
  uint16_t to_mss;
  uint8_t to_requested_s_scale;
  uint8_t to_nsacks;
  uint8_t *to_sacks;  // the first block, in the segment, network order
  uint8_t to_digest[TCP_OPT_DIGEST_MAX];
  uint8_t to_digestlen;
  uint8_t to_keyid;
};

// The key of a half-open connection: both ends, in network order, and the
// route table the segment arrived in (PCB_ANY_TABLE: any).
struct tcp_conn_key {
  uint8_t inc_isipv6;
  uint16_t inc_fport;
  uint16_t inc_lport;
  uint8_t inc_faddr[16];  // IPv4 in the last four bytes
  uint8_t inc_laddr[16];
  uint16_t inc_rtb_id;
};

__BEGIN_DECLS
extern int log_in_vain, blackhole, drop_synfin, tcp_delack_enabled, tcp_do_rfc1323_paws,
    tcp_do_newreno, tcp_insecure_rst, tcp_rst_syn_ack, tcp_do_rfc3042;
extern int tcp_maxidle;

// The route-table id a received segment is looked up in.
uint16_t tcp_packet_table_id(const struct mbuf *m);

// Routines of the other TCP units that input calls.
void tcp_respond(struct tcpcb *tp, void *ipgen, struct tcphdr *th, struct mbuf *m, uint32_t ack, uint32_t seq,
                 int flags);
void tcp_twstart(struct tcpcb *tp);
void tcp_dooptions(struct tcpopt *to, uint8_t *cp, int cnt, int is_syn);
void tcp_xmit_timer(struct tcpcb *tp, int rtt);
void tcp_mss(struct tcpcb *tp, int offer);
void tcp_newreno_partial_ack(struct tcpcb *tp, struct tcphdr *th);
void tcp_pulloutofband(struct socket *so, struct tcphdr *th, struct mbuf *m, int off);
int tcp_timewait(struct tcptw *tw, struct tcpopt *to, struct tcphdr *th, struct mbuf *m, int tlen);
int tcp_reass(struct tcpcb *tp, struct tcphdr *th, int *tlenp, struct mbuf *m);
int tcp_auth_ok(struct mbuf *m, void *ip, struct tcphdr *th, struct tcpopt *to, int tcplen, int off,
                uint32_t tflags, uint32_t optflags, void *sa);
void tcp_sack_doack(struct tcpcb *tp, struct tcpopt *to, uint32_t ack);
void tcp_sack_partialack(struct tcpcb *tp, struct tcphdr *th);
void tcp_update_sack_list(struct tcpcb *tp, uint32_t start, uint32_t end);
int syncache_add(struct tcp_conn_key *key, struct tcpopt *to, struct tcphdr *th, struct socket **sop, struct mbuf *m,
                 int tlen, int drop_hdrlen);
int syncache_expand(struct tcp_conn_key *key, struct tcphdr *th, struct socket **sop, struct mbuf *m);
void syncache_chkrst(struct tcp_conn_key *key, struct tcphdr *th);
void syncache_badack(struct tcp_conn_key *key);
void tcp_timer_rexmt(void *arg);
void tcp_timer_keep(void *arg);
void tcp_timer_2msl(void *arg);
void tcp_timer_delack(void *arg);
__END_DECLS
