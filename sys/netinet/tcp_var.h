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
  int tqe_ticks;  // when it was queued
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
// Tells neighbour discovery that an IPv6 connection's peer answered.
void tcp_nud_hint(struct tcpcb *tp);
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
// The MTU a next hop's interface gives TCP's segment sizes, 0 when it has
// no interface. A local next hop delivers inside the system: when its
// interface names no MTU (the local units) it carries the largest IP
// packet, and no MTU counts beyond that (the loopback's has no limit).
uint32_t tcp_nh_mtu(const struct rnh *nh);
void tcp_msseval(struct tcpcb *tp);
// The segment size a send buffer of hiwat bytes leaves a connection whose
// segments are maxseg: smaller for a smaller buffer, but never below the
// smallest segment size accepted.
uint32_t tcp_sndbuf_maxseg(uint32_t maxseg, u_long hiwat);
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
// The slow timer's part (the registry lock held): after refusals for the
// system's limit, the queues that waited longer than tcp_reass_maxage give
// their segments back.
void tcp_reass_age(void);
// The entries one connection may queue: its limit, and at most a quarter
// of the system's.
int tcp_reass_share(void);
// The MAC length of the connection's key-chain key.
int tcp_keyauth_maclen(const struct tcpcb *tp);
void in6_pcbdetach(struct inpcb *inp);
__END_DECLS

// ---- resets, responses and time-wait ----
struct tcptw;
struct secasvar;
struct keychain_elem;

__BEGIN_DECLS
// Sends one control segment: into the given packet (consumed; the headers
// given lie in its first buffer), or built from the headers given as a
// template. tp may be none.
void tcp_respond(struct tcpcb *tp, void *ipgen, struct tcphdr *th, struct mbuf *m, uint32_t ack, uint32_t seq,
                 int flags);
// Answers a TCP packet the filters rejected with a reset; consumes it.
void tcp_sendreset(struct mbuf *m, int hlen);
// Enters TIME-WAIT; called with the PCB locked, returns with it released.
void tcp_twstart(struct tcpcb *tp);

// Neighbours: the SA of a segment's addresses and port, the references of
// the key database, and the signature option a response carries (its
// length, 0 for none, or -1 when no key is valid now; then its bytes).
struct secasvar *tcp_getkey_subr(int is_ipv6, const char *rtb_name, const void *src, const void *dst,
                                 uint16_t port_a, uint16_t port_b, int selector);
struct secasvar *key_dupsav(struct secasvar *sav);
void key_freesav(struct secasvar *sav);
int tcp_signature_len(struct secasvar *sa, struct keychain_elem **elem);
void tcp_signature_put(uint8_t *opt, struct secasvar *sa, struct keychain_elem *elem, struct mbuf *m, void *ip,
                       struct tcphdr *th, int tcplen, int dataoff);
__END_DECLS

// ---- timers ----
#define TCP_MAXRXTSHIFT 12
#define TCP_REXMTMAX_SEC 64  // no retransmit timeout is longer
#define TCP_PERSMIN_SEC 5
#define TCP_PERSMAX_SEC 60

__BEGIN_DECLS
extern int tcp_keepcnt, tcp_maxidle, tcp_totbackoff, always_keepalive;
extern const int tcp_backoff[TCP_MAXRXTSHIFT + 1];
extern const int tcp_syn_backoff[TCP_MAXRXTSHIFT + 1];

// The connection's retransmit timeout in ticks, before back-off.
int tcp_rexmtval(const struct tcpcb *tp);
// One keep-alive probe, sent now: the sequence number just below the
// window, which the peer answers with an acknowledgement. PCB locked.
void tcp_keepalive_send(struct tcpcb *tp);
// A keep-alive probe sent at once on a connected TCP socket, for a layer
// that must know whether the peer is still there: 0 with *mark, which
// tcp_heard_since compares; EOPNOTSUPP for another socket, ENOTCONN when it
// has no connection.
int tcp_probe_now(struct socket *so, uint32_t *mark);
// Whether a segment of the peer arrived since the probe that gave mark.
int tcp_heard_since(struct socket *so, uint32_t mark);
// The callout handlers; the argument is the control block.
void tcp_timer_rexmt(void *xtp);
void tcp_timer_persist(void *xtp);
void tcp_timer_keep(void *xtp);
void tcp_timer_2msl(void *xtp);
void tcp_timer_delack(void *xtp);
void tcp_slowtimo(void);
// Time-wait expiry, under the registry lock: (re)schedules a record,
// unlinks one, and reaps the expired ones (with reuse: closes the oldest
// whatever its expiry and hands it back).
void tcp_timer_2msl_reset(struct tcptw *tw, int timeo);
void tcp_timer_2msl_stop(struct tcptw *tw);
struct tcptw *tcp_timer_2msl_tw(int reuse);
// Arms the persist timer; the retransmit timer must not be pending.
void tcp_setpersist(struct tcpcb *tp);
__END_DECLS

// ---- output and user requests ----
struct sackhole;
struct socket;
struct thread;

__BEGIN_DECLS
// The flags a segment carries in each state.
extern const uint8_t tcp_outflags[TCP_NSTATES];
// Restart windows in segments (towards others and towards directly
// connected destinations) and the priority bump of retransmissions.
extern int ss_fltsz, ss_fltsz_local, ss_bump_retrans;
// Buffer sizes reserved at attach.
extern int tcp_sendspace, tcp_recvspace;

// 1 when the foreign address lies on a directly connected route of the
// connection's table.
int tcp_directly_connected(struct tcpcb *tp);
// The bytes IPsec adds to the connection's segments.
int ipsec_hdrsiz_tcp(struct tcpcb *tp);
int tcp_attach(struct socket *so);
int tcp_connect(struct tcpcb *tp, struct sockaddr *nam, struct thread *td);
int tcp6_connect(struct tcpcb *tp, struct sockaddr *nam, struct thread *td);
struct tcpcb *tcp_disconnect(struct tcpcb *tp);
struct tcpcb *tcp_usrclosed(struct tcpcb *tp);

// Neighbours output and the requests call.
int tcp_mssopt(struct tcpcb *tp);
void tcp_mss(struct tcpcb *tp, int offer);
void *tcp_getkey(struct tcpcb *tp, const void *laddr, const void *faddr, uint16_t lport, uint16_t fport,
                 int selector);
// The key-chain element a signed segment uses now, with its key id; none
// when the connection's key has no element valid now.
void *tcp_keyauth_elem(struct tcpcb *tp, uint8_t *keyid);
void tcp_compute_digest(struct mbuf *m, void *ip, struct tcphdr *th, int tcplen, int dataoff, uint8_t *out,
                        void *sa, void *elem);
void tcp_sack_adjust(struct tcpcb *tp);
struct sackhole *tcp_sack_output(struct tcpcb *tp, int *sack_bytes_rexmt);
__END_DECLS

// ---- options, round-trip timing, segment size, time-wait input ----
// Bits of tcpopt::to_flags: what the option walk saw.
#define TOF_TS 0x1
#define TOF_MSS 0x10
#define TOF_SCALE 0x20
#define TOF_SIGNATURE 0x40
#define TOF_SACKPERM 0x100
#define TOF_AUTH 0x200
#define TCP_OPT_DIGEST_MAX 28  // digest bytes an option record holds

// The options of one received segment, host order; filled by tcp_dooptions
// on a record the caller zeroed.
struct tcpopt {
  uint32_t to_flags;
  uint32_t to_tsval;
  uint32_t to_tsecr;  // 0 when the echo lies in the future
  uint16_t to_mss;
  uint8_t to_requested_s_scale;
  uint8_t to_nsacks;
  const uint8_t *to_sacks;  // the first block, inside the segment, network order
  uint8_t to_digest[TCP_OPT_DIGEST_MAX];
  uint8_t to_digest_len;  // of the authentication option
  uint8_t to_keyid;
};

struct tcptw;
struct socket;

__BEGIN_DECLS
extern int tcp_do_rfc3390;
void tcp_dooptions(struct tcpopt *to, uint8_t *cp, int cnt, int is_syn);
void tcp_xmit_timer(struct tcpcb *tp, int rtt);
void tcp_newreno_partial_ack(struct tcpcb *tp, struct tcphdr *th);
void tcp_pulloutofband(struct socket *so, struct tcphdr *th, struct mbuf *m, int off);
// 1: the record was closed for a new SYN, look the segment up again;
// 0: consumed. Entered with the PCB locked; returns with it released.
int tcp_timewait(struct tcptw *tw, struct tcpopt *to, struct tcphdr *th, struct mbuf *m, int tlen);

// Neighbours the options and the SYN cache call.
int tcp_twrespond(struct tcptw *tw, int flags);
int tcp_auth_ok(struct mbuf *m, void *ip, struct tcphdr *th, struct tcpopt *to, int tlen, int off, uint32_t tflags,
                uint32_t optflags, void *sa);
uint16_t tcpmss_get_mss_value(int af, const char *rtbname, const void *addr, uint16_t port, int lrid);
// The connection flag a signing key asks for: TCB_KEYAUTH for a key chain,
// else TCB_MD5SIG.
uint32_t tcp_sa_sigflags(const void *sa);
__END_DECLS

// ---- SYN cache ----
#define TCP_CONNKEY_ANY_TABLE 0xffff

// A connection as input sees it in a segment: the SYN cache's key.
// Ports and addresses in network order; an IPv4 address fills the last
// four address bytes.
struct tcp_connkey {
  uint8_t isipv6;
  uint16_t fport;
  uint16_t lport;
  uint8_t faddr[16];
  uint8_t laddr[16];
  uint16_t rtb_id;  // TCP_CONNKEY_ANY_TABLE: any table
};

__BEGIN_DECLS
extern int tcp_syncookies;

// 0: drop the SYN; 1: consumed, and *sop is cleared.
int syncache_add(struct tcp_connkey *key, struct tcpopt *to, struct tcphdr *th, struct socket **sop,
                 struct mbuf *m, int tlen, int hlen);
// 0: no entry or a wrong ACK (answer with a reset); 1: *sop holds the new
// connection, or none when none could be made (the packet is gone then).
int syncache_expand(struct tcp_connkey *key, struct tcphdr *th, struct socket **sop, struct mbuf *m);
void syncache_chkrst(struct tcp_connkey *key, struct tcphdr *th);
void syncache_badack(struct tcp_connkey *key);
// th: the TCP header quoted by an ICMP error, network order.
void syncache_unreach(struct tcp_connkey *key, struct tcphdr *th);
void syncache_timer(void *slot);
__END_DECLS

// ---- input ----
__BEGIN_DECLS
extern int log_in_vain, blackhole, drop_synfin, tcp_delack_enabled, tcp_do_rfc1323_paws, tcp_do_newreno,
    tcp_insecure_rst, tcp_rst_syn_ack, tcp_do_rfc3042;

// The route-table id a received segment is looked up in.
uint16_t tcp_packet_table_id(const struct mbuf *m);

// Routines of the reassembly queue and the SACK scoreboard that input calls.
int tcp_reass(struct tcpcb *tp, struct tcphdr *th, int *tlenp, struct mbuf *m);
void tcp_sack_doack(struct tcpcb *tp, struct tcpopt *to, uint32_t ack);
void tcp_sack_partialack(struct tcpcb *tp, struct tcphdr *th);
void tcp_update_sack_list(struct tcpcb *tp, uint32_t start, uint32_t end);
__END_DECLS

// ---- reassembly, SACK scoreboard and per-table segment sizes ----
struct patroot;
struct rtb;
struct tcpmss_rtb_aux;
struct tcpmss_info;

// A per-table segment-size request, the value of the socket option; host
// byte order. A scope-1 request is 24 bytes; a scope-2 one is 24 + namelen
// bytes, at most TCPMSS_REQ_MAX.
#define TCPMSS_OP_ADD 1
#define TCPMSS_OP_DELETE 2
#define TCPMSS_OP_CHANGE 3
#define TCPMSS_SCOPE_CONN 1
#define TCPMSS_SCOPE_TABLE 2
#define TCPMSS_REQ_MIN 24
#define TCPMSS_REQ_MAX 232
struct tcpmss_req {
  uint8_t addr[16];  // an IPv4 peer in the first 4 bytes, the rest zero
  uint16_t mss;
  uint16_t op;
  uint16_t scope;
  uint8_t namelen;
  char name[TCPMSS_REQ_MAX - 23];  // namelen characters and a NUL
};
static_assert(offsetof(struct tcpmss_req, name) == 23);
static_assert(sizeof(struct tcpmss_req) == TCPMSS_REQ_MAX);

__BEGIN_DECLS
extern int tcp_reass_maxseg, tcp_reass_maxqlen, tcp_reass_overflows;
// Seconds a queue may wait for its hole while others are refused for the
// system's limit; then the slow timer gives its segments back.
extern int tcp_reass_maxage, tcp_reass_aged;
// Segments the connection holding the most gave back to one that needed
// room while the system's allowance was full.
extern int tcp_reass_given;
extern struct uma_zone *tcp_reass_zone;
extern int tcp_sack_maxholes, tcp_sack_globalmaxholes, tcp_sack_globalholes;
extern struct patroot *tcpmss_rtb_aux_root;

// The scoreboard's holes: made (none when a limit or the zone refuses),
// linked after a hole or at the tail, unlinked and returned.
struct sackhole *tcp_sackhole_alloc(struct tcpcb *tp, uint32_t start, uint32_t end);
void tcp_sackhole_free(struct tcpcb *tp, struct sackhole *hole);
struct sackhole *tcp_sackhole_insert(struct tcpcb *tp, uint32_t start, uint32_t end, struct sackhole *after);
void tcp_sackhole_remove(struct tcpcb *tp, struct sackhole *hole);
// The next hole to resend found by a full scan of the scoreboard.
struct sackhole *tcp_sack_output_debug(struct tcpcb *tp, int *sack_bytes_rexmt);

// Applies a request of the socket option to the connection and the store;
// reads no more than the request's 24 + namelen bytes.
int tcpmss_set_mssinfo(struct tcpcb *tp, const struct tcpmss_req *req);
struct patroot *tcpmss_rtb_aux_init(void);
int tcpmss_init_rtb_aux_node(struct tcpmss_rtb_aux **out, int lrid, uint16_t lport, int af, const char *name);
struct tcpmss_rtb_aux *tcpmss_find_rtb_aux_node(int lrid, uint16_t lport, int af, const char *name);
int tcpmss_init_mssinfo_node(struct tcpmss_info **out, const struct tcpmss_req *req);
struct tcpmss_info *tcpmss_find_mssinfo_node(struct patroot *tree, const uint8_t *addr);
int tcpmss_delete_mssinfo_node(struct patroot *tree, struct tcpmss_info *node);
__END_DECLS

// ---- authentication digests, socket options, statistics and control input ----
struct qrv_ratelimit;

#define TCP_INFO_LEN 236    // the connection-information record
#define XTCPCB_LEN 688      // one record of the connection list
#define TCP_DROP_REQ_LEN 256  // two socket-address records of a drop request

__BEGIN_DECLS
// The limiter of the signature policy's log lines.
extern struct qrv_ratelimit tcp_auth_log_limit;
// 1 when the received digest or MAC is right for the SA (a key-chain SA
// when keychain is set), 0 otherwise.
int tcp_digest_ok(struct mbuf *m, void *ip, struct tcphdr *th, int tcplen, int dataoff, struct tcpopt *to,
                  struct secasvar *sa, int keychain);

// Clears the connection-information record and fills it.
void tcp_fill_info(const struct tcpcb *tp, uint8_t info[TCP_INFO_LEN]);
__END_DECLS
