// RDP over TNP: connections of sequenced-packet sockets, one record per
// segment and one sequence number per segment, a window counted in
// segments, acknowledgement of the last in-order segment only (no EACK is
// ever sent), retransmission of the oldest unacknowledged record on the
// 200 ms protocol tick, and keepalives on their own 500 ms and 100 ms
// timers.

#include "nettnp/rdp.h"

#include "net/netisr.h"
#include "nettnp/tnp.h"
#include "nettnp/tnp_usrreq.h"
#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/param.h"
#include "sys/protosw.h"
#include "sys/reboot.h"
#include "sys/socket.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/ucred.h"

// Carries sequenced records for sockets between a send buffer and TNP packets, with one control
// block of state per connection. A record sent by the user is appended to so_snd, and rdp_output
// sends copies of it as the window allows; the original stays queued until an acknowledgement
// drops it. Records sit in so_snd in sequence order, the first one being number rc_snd_una, and
// sending, retransmission and acknowledgement all count from that. Incoming packets are checked,
// parsed into an rdp_seg, matched to a control block and handed to the handler for its state.
// Closing normally passes through Close-Wait, where the protocol tick detaches the block later.
// rdp_init must run before the fast keepalive list is used.
MALLOC_DEFINE(M_RDPCONN, "rdpconn", "RDP connection blocks");

uint64_t rdpstat[RDPS_NSTATS];
// The socket that last switched RDP_OPT_REPLICATION on. It is cleared when that socket switches
// the option off or is detached, so it does not outlive the socket's protocol state.
struct socket *replication_sock;
// Non-zero lets rdp_timer_fired drop an Open connection whose oldest record stays unacknowledged;
// at zero the retries go on without limit.
int rdp_close_on_timeout;
int rdp_trace;

namespace {

using fast_list = list<struct rdp_conn, &rdp_conn::rc_fast>;
// Connections with a keepalive interval below the default, walked by the 100 ms timer.
// rc_on_fastlist mirrors membership and must change together with the links.
list_head<struct rdp_conn> rdp_fastlist;
struct callout rdp_hpri_callout, rdp_hpri_fast_callout;
time_t rdp_retransmit_logged;  // uptime second of the last retransmission-error line

fast_list &fastlist() { return fast_list::of(rdp_fastlist); }

struct rdphdr *rdp_hdr(struct mbuf *m) { return mtod(m, struct rdphdr *); }
struct socket *rdp_socket(const struct rdp_conn *rc) { return rc->rc_tcb->tcb_socket; }

// May be called for a block already on the list: both the socket option and the change to Open add
// it, and a second insertion would corrupt the links.
void fastlist_add(struct rdp_conn *rc) {
  if (rc->rc_on_fastlist) return;
  fastlist().insert_head(rc);
  rc->rc_on_fastlist = true;
}

void fastlist_remove(struct rdp_conn *rc) {
  if (!rc->rc_on_fastlist) return;
  fast_list::remove(rc);
  rc->rc_on_fastlist = false;
}

bool system_quiet(void) { return rebooting && !bootverbose; }

// The fields every segment carries, in host order before conversion.
void rdp_fill(struct rdphdr *rh, uint16_t sport, uint16_t dport, uint32_t seq, uint32_t ack, int dlen) {
  // Ports are kept in network byte order everywhere, so they are copied as they are; only the
  // numbers are converted.
  rh->rh_sport = sport;
  rh->rh_dport = dport;
  rh->rh_seq = htonl(seq);
  rh->rh_ack = htonl(ack);
  rh->rh_dlen = htons(static_cast<uint16_t>(dlen));
}

// Takes just the microsecond part of the clock, so the result lies between 0 and 999999.
uint32_t initial_sequence(void) {
  struct timeval tv;
  microtime(&tv);
  return static_cast<uint32_t>(tv.tv_usec);
}

}  // namespace

// ---- connection blocks --------------------------------------------------------

struct rdp_conn *rdp_conn_alloc(void) {
  // Does not sleep, so the result can be NULL. The zeroing matters: rdp_open reads a zero
  // keepalive value as "not set", and rc_on_fastlist must start out false.
  return static_cast<struct rdp_conn *>(malloc(sizeof(struct rdp_conn), M_RDPCONN, M_NOWAIT | M_ZERO));
}

void rdp_conn_free(struct rdp_conn *rc) {
  // Unlink before the memory goes, or the next 100 ms scan would walk through a freed block.
  fastlist_remove(rc);
  free(rc, M_RDPCONN);
}

// Copies the ports the control block has at this moment; bind, connect, listen and
// rdp_new_connection copy them again once they are settled.
void rdp_conn_init(struct rdp_conn *rc, struct tcb *tp) {
  rc->rc_tcb = tp;
  rc->rc_state = RDP_STATE_CLOSED;
  rc->rc_lport = tp->tcb_laddr.stnp_port;
  rc->rc_fport = tp->tcb_faddr.stnp_port;
}

const char *rdp_state_name(int state) {
  static constexpr const char *names[] = {"Closed", "Listen", "Syn-Sent", "Syn-Rcvd", "Open", "Close-Wait"};
  // States are numbered from RDP_STATE_CLOSED upwards with Closed as 1, hence the index of state -
  // 1. The range test keeps other values out of the array.
  return state >= RDP_STATE_CLOSED && state <= RDP_STATE_CLOSEWAIT ? names[state - 1] : "Unknown";
}

// Returns 0 and leaves buf untouched without a connection. Otherwise buf needs at least 11 bytes,
// for "Close-Wait" and its terminator.
int rdp_conn_sprintf_state(const struct rdp_conn *rc, char *buf) {
  if (rc == nullptr) return 0;
  strcpy(buf, rdp_state_name(rc->rc_state));
  return 1;
}

// Ties the side effects of a state to entering it: membership of the fast list and the Close-Wait
// delay. Code that writes rc_state directly has to see to these itself.
void rdp_conn_set_state(struct rdp_conn *rc, int state) {
  switch (state) {
    case RDP_STATE_OPEN:
      if (rc->rc_ka_interval < RDP_DEFAULT_KA_INTERVAL) fastlist_add(rc);
      break;
    case RDP_STATE_CLOSEWAIT:
      // Five protocol ticks: rdp_fasttimo counts 5, 4, 3, 2, 1 and fires on the fifth, about a
      // second later, when the block is detached.
      rc->rc_timer = 5;
      fastlist_remove(rc);
      break;
    case RDP_STATE_CLOSED:
      fastlist_remove(rc);
      break;
  }
  rc->rc_state = static_cast<uint8_t>(state);
}

// Starts the Close-Wait delay without freeing anything, so callers may still use rc afterwards.
// Fast-list membership is left alone: the scan skips a block that is not Open, and rdp_conn_free
// unlinks it.
void rdp_conn_destroy(struct rdp_conn *rc) {
  rc->rc_state = RDP_STATE_CLOSEWAIT;
  rc->rc_timer = 5;
  soisdisconnected(rdp_socket(rc));
}

// ---- building and sending segments ------------------------------------------

struct mbuf *rdp_addhdr(struct mbuf *m, int flags) {
  // A SYN carries extra fields and so has the longer header. The flags given here decide the
  // layout, so RDP_SYN cannot be added to the segment afterwards.
  const int hlen = (flags & RDP_SYN) ? RDP_SYN_HDR_LEN : RDP_HDR_LEN;
  if (m == nullptr) {
    m = m_gethead(M_NOWAIT, MT_HEADER);
    if (m == nullptr) return nullptr;
    m_align(m, hlen);
    m->m_len = m->m_pkthdr.len = hlen;
  } else if (!(m->m_flags & M_PKTHDR)) {
    // Data without a packet header gets a fresh mbuf in front. If none can be had the data is
    // freed here, so the caller must not touch m after a NULL return.
    struct mbuf *h = m_gethead(M_NOWAIT, MT_HEADER);
    if (h == nullptr) {
      m_freem(m);
      return nullptr;
    }
    m_align(h, hlen);
    h->m_len = hlen;
    h->m_next = m;
    h->m_pkthdr.len = hlen + static_cast<int>(m_length(m, nullptr));
    m = h;
  } else {
    m = tnp_m_prepend(m, hlen);
    if (m == nullptr) return nullptr;
  }
  // Clears whatever the buffer held before, so that fields the callers do not fill in start as
  // zero.
  memset(mtod(m, void *), 0, hlen);
  struct rdphdr *rh = rdp_hdr(m);
  rh->rh_flags = static_cast<uint8_t>(flags | RDP_VERSION);
  // The length is counted in 16-bit units: the 24-byte SYN header is written as 12.
  rh->rh_hlen = static_cast<uint8_t>(hlen / 2);
  return m;
}

// Addresses the segment from the control block and passes it to TNP. Only data uses up a sequence
// number and arms the retransmission timer; a control segment leaves rc_snd_nxt as it was.
int rdp_send(struct rdp_conn *rc, struct mbuf *m, uint32_t seq, uint32_t ack, int dlen) {
  struct tcb *tp = rc->rc_tcb;
  rdp_fill(rdp_hdr(m), tp->tcb_laddr.stnp_port, tp->tcb_faddr.stnp_port, seq, ack, dlen);
  if (dlen != 0) {
    // Counted before the output call, so a record whose output fails still counts as sent. It
    // remains in so_snd, and the timer armed here sends it again.
    rc->rc_snd_nxt++;
    rc->rc_timer = 2;
  }
  rdpstat[RDPS_SNDTOTAL]++;
  return tnp_output_internal(m, tp->tcb_faddr.stnp_addr, 0, TNP_PROTO_RDP, nullptr, tp, 0);
}

namespace {

// A segment without data of the given flags.
int rdp_send_ctl(struct rdp_conn *rc, int flags, uint32_t seq, uint32_t ack) {
  struct mbuf *m = rdp_addhdr(nullptr, flags);
  if (m == nullptr) return ENOBUFS;
  return rdp_send(rc, m, seq, ack, 0);
}

}  // namespace

int rdp_send_syn(struct rdp_conn *rc, uint32_t seq, uint32_t ack, int with_ack) {
  struct mbuf *m = rdp_addhdr(nullptr, RDP_SYN | (with_ack ? RDP_ACK : 0));
  if (m == nullptr) return ENOBUFS;
  struct rdphdr *rh = rdp_hdr(m);
  // Tells the peer how many segments this side takes at once and how large they may be; the peer's
  // own SYN supplies the matching limits for sending.
  rh->rh_maxout = htons(rc->rc_rcv_max);
  rh->rh_maxseg = htons(rc->rc_rbuf_max);
  rh->rh_options = htons(RDP_SYN_OPTIONS);
  // rdp_send arms the timer only for data, so a SYN has to do it here to be repeated when no
  // answer comes.
  rc->rc_timer = 2;
  return rdp_send(rc, m, seq, ack, 0);
}

int rdp_send_ack(struct rdp_conn *rc, uint32_t seq, uint32_t ack) {
  rdpstat[RDPS_ACKSENT]++;
  return rdp_send_ctl(rc, RDP_ACK, seq, ack);
}

int rdp_send_keepalive(struct rdp_conn *rc, uint32_t seq, uint32_t ack) {
  rdpstat[RDPS_KASENT]++;
  return rdp_send_ctl(rc, RDP_ACK | RDP_KEEPALIVE, seq, ack);
}

int rdp_send_rst(struct rdp_conn *rc, uint32_t seq, uint32_t ack, int with_ack) {
  return rdp_send_ctl(rc, RDP_RST | (with_ack ? RDP_ACK : 0), seq, ack);
}

int rdp_send_nul(struct rdp_conn *rc, uint32_t seq, uint32_t ack, int with_ack) {
  return rdp_send_ctl(rc, RDP_NUL | (with_ack ? RDP_ACK : 0), seq, ack);
}

// ---- opening and closing ------------------------------------------------------

int rdp_open(struct rdp_conn *rc, int maxout, int maxseg, int passive) {
  // The SYN itself takes the number iss, so the first data record goes out as iss + 1. rc_snd_una
  // stays at iss until the SYN is acknowledged.
  const uint32_t iss = initial_sequence();
  rc->rc_snd_iss = rc->rc_snd_una = iss;
  rc->rc_snd_nxt = iss + 1;
  // The send window is provisional: rdp_take_syn replaces it with the limit in the peer's SYN.
  rc->rc_snd_max = rc->rc_rcv_max = static_cast<uint16_t>(maxout);
  rc->rc_rbuf_max = static_cast<uint16_t>(maxseg);
  // Zero means that neither the socket option nor a listener has supplied a value, so earlier
  // settings survive the open.
  if (rc->rc_ka_timeout == 0) rc->rc_ka_timeout = RDP_DEFAULT_KA_TIMEOUT;
  if (rc->rc_ka_interval == 0) rc->rc_ka_interval = RDP_DEFAULT_KA_INTERVAL;
  if (passive) {
    rdp_conn_set_state(rc, RDP_STATE_LISTEN);
    return 0;
  }
  // Armed before the SYN is built, so that a failed mbuf allocation is made good by the timer.
  rc->rc_timer = 2;
  rdp_conn_set_state(rc, RDP_STATE_SYNSENT);
  soisconnecting(rdp_socket(rc));
  return rdp_send_syn(rc, rc->rc_snd_iss, 0, 0);
}

// Sends a reset if the peer may know of the connection, then enters Close-Wait. Closed and Listen
// go there without sending anything. A block already in Close-Wait is left alone, so repeated
// closes do not restart its delay.
void rdp_close(struct rdp_conn *rc) {
  switch (rc->rc_state) {
    case RDP_STATE_SYNSENT:
    case RDP_STATE_SYNRCVD:
      (void)rdp_send_rst(rc, rc->rc_snd_nxt, 0, 0);
      break;
    case RDP_STATE_OPEN:
      (void)rdp_send_rst(rc, rc->rc_snd_nxt, rc->rc_rcv_cur, 0);
      break;
    case RDP_STATE_CLOSEWAIT:
      return;
  }
  rdp_conn_destroy(rc);
}

// ---- data ---------------------------------------------------------------------

namespace {

// The n-th record of a send buffer, or NULL.
struct mbuf *sb_record(struct sockbuf *sb, uint32_t n) {
  // Walks the record chain from the oldest, so the cost grows with the number of records in
  // flight.
  struct mbuf *r = sb->sb_mb;
  while (r != nullptr && n-- > 0) r = r->m_nextpkt;
  return r;
}

// A copy of a record behind a data header, or NULL.
struct mbuf *rdp_record_segment(struct mbuf *rec, int *len) {
  *len = static_cast<int>(m_length(rec, nullptr));
  // The header goes onto a copy because the original must stay in the send buffer for
  // retransmission.
  struct mbuf *copy = m_copym(rec, 0, M_COPYALL, M_NOWAIT);
  if (copy == nullptr) return nullptr;
  return rdp_addhdr(copy, RDP_ACK);
}

// Drops n acknowledged records and lets waiting writers go on. The caller must already have
// advanced rc_snd_una by n, since rdp_output uses it to work out which record comes next.
void rdp_sbdrop(struct tcb *tp, uint32_t n) {
  struct socket *so = tp->tcb_socket;
  for (uint32_t i = 0; i < n && so->so_snd.sb_mb != nullptr; i++) sbdroprecord(&so->so_snd);
  if (n == 0) return;
  sowwakeup(so);
  (void)rdp_output(tp);
}

}  // namespace

// Sends queued records until the window or the buffer runs out. Does nothing outside Open, so
// records cannot leave before the handshake is done.
int rdp_output(struct tcb *tp) {
  struct rdp_conn *rc = tp->tcb_ppcb;
  if (rc->rc_state != RDP_STATE_OPEN) return 0;
  // n is the number of segments in flight and also the index of the first unsent record. With
  // rc_snd_una 100, rc_snd_nxt 103 and a window of 4, record 3 is sent as 103 and the loop ends at
  // n = 4. The unsigned difference also holds when the sequence numbers wrap.
  for (uint32_t n = rc->rc_snd_nxt - rc->rc_snd_una; n < rc->rc_snd_max; n++) {
    struct mbuf *rec = sb_record(&tp->tcb_socket->so_snd, n);
    if (rec == nullptr) return 0;
    int len;
    struct mbuf *m = rdp_record_segment(rec, &len);
    if (m == nullptr) return ENOBUFS;
    int error = rdp_send(rc, m, rc->rc_snd_nxt, rc->rc_rcv_cur, len);
    if (error != 0) return error;
  }
  return 0;
}

// Sends the oldest record again under its old number but with the current acknowledgement. It
// avoids rdp_send, which would take a new sequence number for the data.
int rdp_retransmit(struct tcb *tp) {
  struct rdp_conn *rc = tp->tcb_ppcb;
  struct mbuf *rec = tp->tcb_socket->so_snd.sb_mb;
  if (rec == nullptr) {
    // Nothing is waiting for an acknowledgement, so the timer stops; the next data segment arms it
    // again.
    rc->rc_timer = 0;
    return 0;
  }
  int len;
  struct mbuf *m = rdp_record_segment(rec, &len);
  if (m == nullptr) return ENOBUFS;
  rdp_fill(rdp_hdr(m), tp->tcb_laddr.stnp_port, tp->tcb_faddr.stnp_port, rc->rc_snd_una, rc->rc_rcv_cur, len);
  // At 1 the timer fires on the very next tick, so the record is repeated every 200 ms until an
  // acknowledgement changes things.
  rc->rc_timer = 1;
  rc->rc_retrans++;
  rdpstat[RDPS_RETRANSMIT]++;
  if (rdp_trace)
    printf("rdp_retransmit: addr %d port %d seq %d ack %d len %d\n", static_cast<int>(tp->tcb_faddr.stnp_addr),
           ntohs(tp->tcb_faddr.stnp_port), static_cast<int>(rc->rc_snd_una), static_cast<int>(rc->rc_rcv_cur), len);
  int error = tnp_output_internal(m, tp->tcb_faddr.stnp_addr, 0, TNP_PROTO_RDP, nullptr, tp, 0);
  if (error == 0) rdpstat[RDPS_SNDTOTAL]++;
  return error;
}

// Returns -1 without a connection, 1 when the buffer holds at least a window of records, else 0.
// Records not yet sent count too: with rc_snd_max 8, eight queued records give 1 even if none has
// left.
int rdp_sb_winfull(struct socket *so) {
  if (so == nullptr || sotcb(so) == nullptr || sotcb(so)->tcb_ppcb == nullptr) return -1;
  uint32_t records = 0;
  for (struct mbuf *r = so->so_snd.sb_mb; r != nullptr; r = r->m_nextpkt) records++;
  return records >= sotcb(so)->tcb_ppcb->rc_snd_max ? 1 : 0;
}

// Expects the header as it is on the wire, in network order. Sequence numbers are printed signed,
// so those from 2^31 up show as negative.
void rdp_print(const char *tag, const struct rdphdr *rh) {
  printf("\n%s: port %d -> port %d \n", tag, ntohs(rh->rh_sport), ntohs(rh->rh_dport));
  printf("%s: seq %d, ack %d\n", tag, static_cast<int>(ntohl(rh->rh_seq)), static_cast<int>(ntohl(rh->rh_ack)));
  printf("%s: length %d, flags ", tag, ntohs(rh->rh_dlen));
  static constexpr struct {
    uint8_t bit;
    const char *name;
  } flags[] = {{RDP_SYN, "SYN "}, {RDP_ACK, "ACK "}, {RDP_EACK, "EACK "}, {RDP_RST, "RST "}, {RDP_NUL, "NULL "}};
  for (const auto &f : flags)
    if (rh->rh_flags & f.bit) printf("%s", f.name);
  printf("\n");
}

// ---- receive ------------------------------------------------------------------

namespace {

// A received segment, its header fields in host order.
struct rdp_seg {
  // Copied whole from the header, version bits included, so it is tested with masks and not
  // compared for equality.
  uint8_t flags;
  uint16_t sport, dport;  // network byte order
  uint16_t dlen;
  uint32_t seq, ack;
  uint16_t maxout, maxseg, options;  // SYN only
  uint32_t src, dst;                 // TNP addresses
};

// The peer's SYN takes one sequence number, so setting rc_rcv_cur to it makes seq + 1 the first
// data accepted in order.
void rdp_take_syn(struct rdp_conn *rc, const rdp_seg &seg) {
  rc->rc_rcv_cur = rc->rc_rcv_irs = seg.seq;
  rc->rc_snd_max = seg.maxout;
  rc->rc_peer_maxseg = seg.maxseg;
  rc->rc_peer_options = seg.options;
}

// The sequence windows of Syn-Rcvd and Open. The bounds are shifted by 2M
// together wherever one of them would wrap, which keeps the comparison
// exact across the 32-bit boundary.
bool rdp_rcv_seq_is_valid(const struct rdp_conn *rc, uint32_t seq) {
  const uint32_t m = rc->rc_rcv_max;
  // Unsigned overflow is well defined, so a sum smaller than its operand shows that the bound
  // passed 2^32; wraps_down does the same below zero.
  auto wraps_up = [m](uint32_t v) { return v + m + 1 < v; };
  auto wraps_down = [m](uint32_t v) { return v - m - 1 > v; };
  // Both ends are exclusive here: with rc_rcv_irs 100 and m = 4, numbers 101 to 107 pass.
  if (rc->rc_state == RDP_STATE_SYNRCVD) {
    uint32_t s = seq, irs = rc->rc_rcv_irs;
    if (wraps_up(s) || wraps_up(irs)) {
      s += 2 * m;
      irs += 2 * m;
    }
    return irs < s && s < irs + 2 * m;
  }
  uint32_t s = seq, cur = rc->rc_rcv_cur;
  // With cur = 0xFFFFFFFE, seq = 1 and m = 4, both are moved up by 8 to 6 and 9, and 9 lies within
  // 7 to 11. Without a wrap, cur = 100 accepts 101 to 105.
  if (wraps_up(s) || wraps_up(cur) || wraps_down(s) || wraps_down(cur)) {
    s += 2 * m;
    cur += 2 * m;
  }
  return cur < s && s <= cur + m + 1;
}

// Delivers the data of a segment starting at its RDP header; takes the
// packet on success.
int rdp_conn_receive(struct rdp_conn *rc, struct mbuf *&m, const rdp_seg &seg) {
  struct socket *so = rdp_socket(rc);
  if (so == nullptr) return ENOTSOCK;
  // tnp_rdp_input has already removed the TNP header, so cutting this much leaves the data at the
  // front.
  m_adj(m, RDP_HDR_LEN);
  // The record is the data the header announces, whatever follows it.
  if (m->m_pkthdr.len > seg.dlen) m_adj(m, seg.dlen - m->m_pkthdr.len);
  const long len = m->m_pkthdr.len;
  // A record that would exactly fill the buffer is refused as well. Since rc_rcv_cur has not moved
  // and no acknowledgement goes out, the peer keeps the record and sends it again; m still belongs
  // to the caller.
  if (sbspace(&so->so_rcv) <= len) return ENOBUFS;
  sbappendrecord(&so->so_rcv, m);
  // The socket buffer owns the packet now; NULL keeps tnp_rdp_input from freeing it.
  m = nullptr;
  // Must come before the acknowledgement, which reports this value.
  rc->rc_rcv_cur = seg.seq;
  (void)rdp_send_ack(rc, rc->rc_snd_nxt, rc->rc_rcv_cur);
  sorwakeup(so);
  return 0;
}

// Passing through Closed makes rdp_close skip its reset, so a caller that wants one sends it
// first. The error is stored before the socket is marked disconnected, so a woken thread finds it.
// An so_error of 0 leaves the stored error unchanged.
void rdp_fail(struct rdp_conn *rc, int so_error) {
  rdp_conn_set_state(rc, RDP_STATE_CLOSED);
  if (so_error != 0) rdp_socket(rc)->so_error = static_cast<uint16_t>(so_error);
  rdp_close(rc);
}

// With a SYN of 500 acknowledged, rc_snd_una becomes 501, equal to rc_snd_nxt, so nothing is
// outstanding. Clearing the timer ends the SYN retries, and the state is set before soisconnected
// wakes threads that may send at once.
void rdp_established(struct rdp_conn *rc, const rdp_seg &seg) {
  rc->rc_snd_una = seg.ack + 1;
  rc->rc_timer = 0;
  rdp_conn_set_state(rc, RDP_STATE_OPEN);
  soisconnected(rdp_socket(rc));
}

void rdp_receive_closed(struct rdp_conn *rc, const rdp_seg &seg, struct mbuf *&) {
  // A reset is never answered with a reset, or two ends without a connection could keep resetting
  // each other.
  if (seg.flags & RDP_RST) return;
  // The reset uses the number the peer expects next if the segment acknowledged something;
  // otherwise it starts at 0 and acknowledges the segment instead.
  if (seg.flags & (RDP_ACK | RDP_NUL))
    (void)rdp_send_rst(rc, seg.ack + 1, 0, 0);
  else
    (void)rdp_send_rst(rc, 0, seg.seq, 1);
}

// Turns the block it is given into a half-open connection. rdp_pcblookup therefore creates a
// separate block in Listen for a SYN and passes that one here, so the listening socket stays as it
// is.
void rdp_receive_listen(struct rdp_conn *rc, const rdp_seg &seg, struct mbuf *&) {
  if (seg.flags & RDP_RST) return;
  if (!(seg.flags & RDP_SYN)) return;
  rdp_take_syn(rc, seg);
  rdp_conn_set_state(rc, RDP_STATE_SYNRCVD);
  soisconnecting(rdp_socket(rc));
  (void)rdp_send_syn(rc, rc->rc_snd_iss, rc->rc_rcv_cur, 1);
}

void rdp_receive_syn_sent(struct rdp_conn *rc, const rdp_seg &seg, struct mbuf *&) {
  const bool ack = seg.flags & RDP_ACK;
  if (seg.flags & RDP_RST) {
    // Only a reset that acknowledges something counts as the answer to our SYN; one without ACK is
    // ignored.
    if (ack) rdp_fail(rc, ECONNREFUSED);
    return;
  }
  if (seg.flags & RDP_SYN) {
    rdp_take_syn(rc, seg);
    // SYN with ACK completes the handshake. A SYN alone means that both ends opened at once: it is
    // answered with SYN and ACK, and the state stays Syn-Sent until the peer's acknowledgement
    // comes.
    if (ack) {
      rdp_established(rc, seg);
      (void)rdp_send_ack(rc, rc->rc_snd_nxt, rc->rc_rcv_cur);
      rdpstat[RDPS_CONNECTS]++;
    } else {
      (void)rdp_send_syn(rc, rc->rc_snd_iss, rc->rc_rcv_cur, 1);
    }
    return;
  }
  if (ack) {
    // An acknowledgement without SYN does not fit this state. The peer is reset if it acknowledged
    // something other than our SYN, and the attempt ends either way.
    if (seg.ack != rc->rc_snd_iss) (void)rdp_send_rst(rc, seg.ack + 1, 0, 0);
    rdp_fail(rc, ECONNABORTED);
  }
}

void rdp_receive_syn_rcvd(struct rdp_conn *rc, const rdp_seg &seg, struct mbuf *&m) {
  if (seg.flags & RDP_RST) {
    rdp_fail(rc, ECONNREFUSED);
    return;
  }
  // A number outside the window gets a plain ACK that restates what has been received, and the
  // half-open connection lives on.
  if (!rdp_rcv_seq_is_valid(rc, seg.seq)) {
    (void)rdp_send_ack(rc, rc->rc_snd_nxt, rc->rc_rcv_cur);
    return;
  }
  if (seg.flags & (RDP_SYN | RDP_EACK)) {
    (void)rdp_send_rst(rc, seg.ack + 1, 0, 0);
    return;
  }
  if (seg.flags & RDP_ACK) {
    // Our SYN is the only thing sent so far, so only its own number is a proper acknowledgement.
    // Data in this segment is not delivered or acknowledged, so the peer will send it again.
    if (seg.ack == rc->rc_snd_iss) {
      rdp_established(rc, seg);
      rdpstat[RDPS_CONNECTS]++;
    } else {
      (void)rdp_send_rst(rc, seg.ack + 1, 0, 0);
      rdp_fail(rc, 0);
    }
    return;
  }
  // Reached only without ACK: the data may be queued, but the connection stays half open until the
  // SYN is acknowledged.
  if (seg.dlen != 0 && rdp_conn_receive(rc, m, seg) != 0) rdpstat[RDPS_RCVFULL]++;
}

void rdp_receive_open(struct rdp_conn *rc, const rdp_seg &seg, struct mbuf *&m) {
  struct tcb *tp = rc->rc_tcb;
  if (seg.flags & RDP_RST) {
    rdpstat[RDPS_RSTOPEN]++;
    rdp_conn_destroy(rc);
    return;
  }
  // Catches repeats of records already received, whose acknowledgement may have been lost.
  // Answering with the current ACK lets the peer drop them and move on.
  if (!rdp_rcv_seq_is_valid(rc, seg.seq)) {
    rdpstat[RDPS_OUTOFWINDOW]++;
    (void)rdp_send_ack(rc, rc->rc_snd_nxt, rc->rc_rcv_cur);
    return;
  }
  // A NUL takes a sequence number although it carries no data, so rc_rcv_cur must advance or the
  // next record would look out of order.
  if ((seg.flags & RDP_NUL) && seg.seq == rc->rc_rcv_cur + 1) {
    rc->rc_idle = 0;
    rc->rc_rcv_cur = seg.seq;
    (void)rdp_send_ack(rc, rc->rc_snd_nxt, rc->rc_rcv_cur);
    return;
  }
  if (seg.flags & RDP_SYN) {
    (void)rdp_send_rst(rc, seg.ack + 1, 0, 0);
    soisdisconnected(tp->tcb_socket);
    kern_log(LOG_ERR, "rdp_receive_open(): lost connection\n");
    rdp_fail(rc, 0);
    return;
  }
  // Any segment that gets this far shows the peer is alive and restarts the keepalive clock.
  rc->rc_idle = 0;
  // Only the oldest outstanding segment up to the newest sent can be
  // acknowledged; the distances keep the test exact across the wrap.
  if ((seg.flags & RDP_ACK) && seg.ack - rc->rc_snd_una < rc->rc_snd_nxt - rc->rc_snd_una) {
    // One acknowledgement covers everything up to its number: with rc_snd_una 10 and ack 12, three
    // records are dropped and rc_snd_una becomes 13.
    const uint32_t n = seg.ack - rc->rc_snd_una + 1;
    rc->rc_snd_una = seg.ack + 1;
    // Frees the records and fills the reopened window. The rdp_retransmit after it stops the timer
    // if the buffer is now empty, or else repeats the new oldest record.
    rdp_sbdrop(tp, n);
    (void)rdp_retransmit(tp);
    rdpstat[RDPS_ACKED]++;
  }
  // Answered with a plain ACK, which is not a keepalive itself, so the two ends do not answer each
  // other forever. Keepalives carry rc_snd_nxt, the number after the last data, which passes the
  // window test.
  if (seg.flags & RDP_KEEPALIVE) {
    (void)rdp_send_ack(rc, rc->rc_snd_nxt, rc->rc_rcv_cur);
    rdpstat[RDPS_KARCVD]++;
    return;
  }
  if (seg.dlen == 0) return;
  // Only the next record in order is taken. Later ones inside the window are dropped, as nothing
  // here holds them for reassembly.
  if (seg.seq == rc->rc_rcv_cur + 1) {
    if (rdp_conn_receive(rc, m, seg) == 0)
      rc->rc_ooo = 0;
    else
      rdpstat[RDPS_RCVFULL]++;
    return;
  }
  // Sixteen such drops pass in silence; the seventeenth sends an ACK to tell the peer where to
  // resume, and counting starts over.
  if (++rc->rc_ooo > 16) {
    (void)rdp_send_ack(rc, rc->rc_snd_nxt, rc->rc_rcv_cur);
    rc->rc_ooo = 0;
  }
}

// Late segments are swallowed, resets included; only the timer or a detach ends this state.
void rdp_receive_close_wait(struct rdp_conn *, const rdp_seg &, struct mbuf *&) {}

using rdp_handler = void (*)(struct rdp_conn *, const rdp_seg &, struct mbuf *&);
// Indexed by state - 1, so the order must follow the state numbers. The packet is passed by
// reference: a handler that keeps it sets it to NULL.
constexpr rdp_handler rdp_state_handlers[] = {
    rdp_receive_closed,   // Closed
    rdp_receive_listen,   // Listen
    rdp_receive_syn_sent, // Syn-Sent
    rdp_receive_syn_rcvd, // Syn-Rcvd
    rdp_receive_open,     // Open
    rdp_receive_close_wait,
};

// A listener's new connection for a SYN: a socket of its own whose
// connection starts in Listen with the listener's limits.
struct tcb *rdp_new_connection(struct tcb *head, const rdp_seg &seg) {
  // A status of 0 keeps the new socket out of accept's reach until soisconnected reports the
  // finished handshake.
  struct socket *so = sonewconn(head->tcb_socket, 0);
  if (so == nullptr) return nullptr;
  struct tcb *tp = sotcb(so);
  if (tp == nullptr || tp->tcb_ppcb == nullptr) {
    (void)soabort(so);
    return nullptr;
  }
  // The local address comes from the segment, the port from the listener. With the peer's address
  // filled in too, later segments match this block and not the listener.
  tp->tcb_laddr = sockaddr_tnp{sizeof(struct sockaddr_tnp), AF_TNP, head->tcb_laddr.stnp_port, seg.dst};
  tp->tcb_faddr = sockaddr_tnp{sizeof(struct sockaddr_tnp), AF_TNP, seg.sport, seg.src};
  struct rdp_conn *rc = tp->tcb_ppcb, *lc = head->tcb_ppcb;
  rc->rc_lport = tp->tcb_laddr.stnp_port;
  rc->rc_fport = tp->tcb_faddr.stnp_port;
  // Copied before rdp_open, which would put defaults in place of zeros.
  rc->rc_ka_timeout = lc->rc_ka_timeout;
  rc->rc_ka_interval = lc->rc_ka_interval;
  (void)rdp_open(rc, lc->rc_rcv_max, lc->rc_rbuf_max, 1);
  // The same SYN goes on to rdp_receive_listen, which stores the peer's options and arms the
  // timer.
  rc->rc_timer = rc->rc_idle = rc->rc_peer_options = 0;
  return tp;
}

struct tcb *rdp_pcblookup(const rdp_seg &seg) {
  // No node has address 0: it is what an unconnected block holds as its
  // peer. A segment from it would find a listener as if it were its
  // connection (and a SYN would turn the listener into a half-open one,
  // which its retries then take away), or leave a new connection that
  // looks like a listener to later lookups.
  if (seg.src == TNP_ADDR_NONE) return nullptr;
  struct tcb *tp = tnp_tcblookup(seg.dport, seg.src, seg.sport, TNP_PROTO_RDP, 0);
  // A repeated SYN finds its existing connection in the first lookup, so no second socket is made.
  // Any other segment without a connection ends here.
  if (tp != nullptr || !(seg.flags & RDP_SYN)) return tp;
  struct tcb *head = tnp_tcblookup(seg.dport, seg.src, seg.sport, TNP_PROTO_RDP, 1);
  if (head == nullptr || !(head->tcb_socket->so_options & SO_ACCEPTCONN) || head->tcb_ppcb == nullptr)
    return nullptr;
  return rdp_new_connection(head, seg);
}

// The answer to a segment for a port without connection: every segment but
// a reset gets RST+ACK.
void rdp_receive_undefined(const rdp_seg &seg) {
  if (seg.flags & RDP_RST) return;
  struct mbuf *m = rdp_addhdr(nullptr, RDP_RST | RDP_ACK);
  if (m == nullptr) return;
  // The answer goes back the way the segment came, so the ports change places. There is no
  // connection to take a sequence number from, so 0 is used.
  rdp_fill(rdp_hdr(m), seg.dport, seg.sport, 0, seg.ack + 1, 0);
  (void)tnp_output_internal(m, seg.src, seg.dst, TNP_PROTO_RDP, nullptr, nullptr, 0);
}

// Copies the values out, so they stay usable after the packet has been trimmed or its buffers have
// moved.
rdp_seg rdp_parse(const struct tnp_hdr *th, const struct rdphdr *rh) {
  rdp_seg seg{};
  seg.flags = rh->rh_flags;
  seg.sport = rh->rh_sport;
  seg.dport = rh->rh_dport;
  seg.dlen = ntohs(rh->rh_dlen);
  seg.seq = ntohl(rh->rh_seq);
  seg.ack = ntohl(rh->rh_ack);
  seg.maxout = ntohs(rh->rh_maxout);
  // The longer header is pulled up only for a SYN, so these fields are read only then and stay
  // zero otherwise.
  if (seg.flags & RDP_SYN) {
    seg.maxseg = ntohs(rh->rh_maxseg);
    seg.options = ntohs(rh->rh_options);
  }
  seg.src = tnp_hdr_src(th);
  seg.dst = tnp_hdr_dst(th);
  return seg;
}

}  // namespace

void tnp_rdp_input(struct mbuf *m) {
  const int thlen = tnp_hdr_len_of(mtod(m, const struct tnp_hdr *)->th_vp);
  // The whole header, and the data it announces, must be in the packet: a
  // SYN's header is 24 bytes.
  const int payload = m->m_pkthdr.len - thlen;
  // m_pullup frees the packet when it fails, so only the length failure leaves something to free.
  if (payload < RDP_HDR_LEN || (m = m_pullup(m, thlen + RDP_HDR_LEN)) == nullptr) {
    if (m != nullptr) m_freem(m);
    tnpstat.tnps[TNPSTAT_IN][TNPS_RDP_SHORT]++;
    return;
  }
  const auto *rh = reinterpret_cast<const struct rdphdr *>(mtod(m, uint8_t *) + thlen);
  const int hlen = (rh->rh_flags & RDP_SYN) ? RDP_SYN_HDR_LEN : RDP_HDR_LEN;
  if (payload < hlen || payload < RDP_HDR_LEN + ntohs(rh->rh_dlen) ||
      (m = m_pullup(m, thlen + hlen)) == nullptr) {
    if (m != nullptr) m_freem(m);
    tnpstat.tnps[TNPSTAT_IN][TNPS_RDP_SHORT]++;
    return;
  }
  // The second m_pullup may have moved the header to another buffer, so the old pointer cannot be
  // used.
  rh = reinterpret_cast<const struct rdphdr *>(mtod(m, uint8_t *) + thlen);
  const rdp_seg seg = rdp_parse(mtod(m, const struct tnp_hdr *), rh);
  rdpstat[RDPS_RCVTOTAL]++;
  // A checksum of zero means the sender supplied none. The test covers the TNP header as well, so
  // it has to precede the m_adj below.
  if (rh->rh_sum != 0 && tnp_checksum(m) != 0) {
    rdpstat[RDPS_BADSUM]++;
    m_freem(m);
    return;
  }
  struct tcb *tp = rdp_pcblookup(seg);
  if (tp == nullptr || tp->tcb_ppcb == nullptr) {
    rdpstat[RDPS_NOCONN]++;
    rdp_receive_undefined(seg);
    m_freem(m);
    return;
  }
  m_adj(m, thlen);
  struct rdp_conn *rc = tp->tcb_ppcb;
  // Any state outside Listen to Close-Wait is handled as Closed, which keeps the table index in
  // range.
  const int state = rc->rc_state >= RDP_STATE_LISTEN && rc->rc_state <= RDP_STATE_CLOSEWAIT
                        ? static_cast<int>(rc->rc_state)
                        : static_cast<int>(RDP_STATE_CLOSED);
  rdp_state_handlers[state - 1](rc, seg, m);
  if (m != nullptr) m_freem(m);
}

// ---- timers -------------------------------------------------------------------

namespace {

// Every RDP control block; the callback may detach the one it is given.
template <class F>
void rdp_foreach(F f) {
  tcb_list::of(tcblist).foreach_safe([&](struct tcb *tp) {
    if (tp->tcb_proto == TNP_PROTO_RDP && tp->tcb_ppcb != nullptr) f(tp, tp->tcb_ppcb);
  });
}

// Needs the peer's agreement from its SYN as well as SO_KEEPALIVE here; lacking either, the
// connection is neither probed nor timed out for silence.
bool rdp_keepalive_participant(const struct rdp_conn *rc) {
  return rc->rc_state == RDP_STATE_OPEN && (rc->rc_peer_options & RDP_OPT_KEEPALIVE) &&
         (rdp_socket(rc)->so_options & SO_KEEPALIVE);
}

// Unlike rdp_close this sends no reset: the peer has stopped answering. The error is set first, so
// that threads woken by soisdisconnected see it.
void rdp_drop(struct rdp_conn *rc, int so_error) {
  struct socket *so = rdp_socket(rc);
  so->so_error = static_cast<uint16_t>(so_error);
  rdp_conn_set_state(rc, RDP_STATE_CLOSEWAIT);
  soisdisconnected(so);
}

// The keepalive timeout rule of both keepalive scans.
bool rdp_keepalive_expired(struct rdp_conn *rc) {
  // Both counts are in units of 100 ms, and the idle time must exceed the limit: with a timeout of
  // 50, the connection is dropped at 51 or more.
  if (rc->rc_idle <= rc->rc_ka_timeout || tnp_debug_mode) return false;
  struct tcb *tp = rc->rc_tcb;
  rdp_drop(rc, EHOSTDOWN);
  kern_log(LOG_ERR, "rdp keepalive expired, connection dropped - src 0x%08x:%d dest 0x%08x:%d\n",
           tp->tcb_laddr.stnp_addr, ntohs(tp->tcb_laddr.stnp_port), tp->tcb_faddr.stnp_addr,
           ntohs(tp->tcb_faddr.stnp_port));
  return true;
}

// Sending does not reset rc_idle, so once the interval is reached a keepalive goes out on every
// tick until a segment arrives. With an interval of 3 and a step of 1, ticks 3, 4, 5 and so on
// each send one.
void rdp_keepalive_tick(struct rdp_conn *rc, uint16_t step) {
  rc->rc_idle = static_cast<uint16_t>(rc->rc_idle + step);
  if (rc->rc_idle >= rc->rc_ka_interval) (void)rdp_send_keepalive(rc, rc->rc_snd_nxt, rc->rc_rcv_cur);
}

}  // namespace

void rdp_hpri_timo(void *) {
  rdp_foreach([](struct tcb *, struct rdp_conn *rc) {
    // Shorter intervals belong to the fast scan; taking them here as well would count their idle
    // time twice. The step of 5 is half a second in 100 ms units.
    if (rc->rc_ka_interval >= RDP_DEFAULT_KA_INTERVAL && rdp_keepalive_participant(rc)) rdp_keepalive_tick(rc, 5);
  });
  callout_reset(&rdp_hpri_callout, hz / 2, rdp_hpri_timo, nullptr);
}

void rdp_hpri_fast_timo(void *) {
  // The safe walk is needed because an expired connection leaves this list during the scan.
  fastlist().foreach_safe([](struct rdp_conn *rc) {
    if (!rdp_keepalive_participant(rc)) return;
    rdp_keepalive_tick(rc, 1);
    (void)rdp_keepalive_expired(rc);
  });
  // A callout fires once, so each run has to schedule the next.
  callout_reset(&rdp_hpri_fast_callout, hz / 10, rdp_hpri_fast_timo, nullptr);
}

namespace {

void rdp_timer_fired(struct tcb *tp, struct rdp_conn *rc) {
  switch (rc->rc_state) {
    case RDP_STATE_SYNSENT:
    case RDP_STATE_SYNRCVD:
      // The test uses the value before the increment, so eleven SYNs are repeated and the twelfth
      // expiry gives up. With the timer set to 2 each time, that is nearly five seconds.
      if (rc->rc_retrans++ > 10) {
        rdp_socket(rc)->so_error = ECONNREFUSED;
        rdp_conn_set_state(rc, RDP_STATE_CLOSED);
        soisdisconnected(tp->tcb_socket);
        // Comes last because the block may be gone afterwards. There is no Close-Wait delay on
        // this path.
        tcb_detach(tp);
      } else if (rc->rc_state == RDP_STATE_SYNSENT) {
        (void)rdp_send_syn(rc, rc->rc_snd_iss, 0, 0);
      } else {
        (void)rdp_send_syn(rc, rc->rc_snd_iss, rc->rc_rcv_cur, 1);
      }
      break;
    case RDP_STATE_OPEN: {
      // rc_retrans counts tries since the last progress: when rc_snd_una has moved since the
      // previous expiry, the count starts again.
      if (rc->rc_snd_una != rc->rc_progress) {
        rc->rc_progress = rc->rc_snd_una;
        rc->rc_retrans = 0;
      }
      if (rdp_close_on_timeout && !tnp_debug_mode && rc->rc_retrans > 20) {
        rdp_drop(rc, EHOSTDOWN);
        kern_log(LOG_ERR, "rdp retransmit limit exceeded, connection dropped\n");
        break;
      }
      int error = rdp_retransmit(tp);
      // Limits the log: after a line at second 100, the next can come at 102 at the earliest. The
      // limit is shared by all connections.
      if (error != 0 && time_uptime > rdp_retransmit_logged + 1 && !system_quiet()) {
        rdp_retransmit_logged = time_uptime;
        kern_log(LOG_ERR, "rdp retransmit error: %s (%d) src 0x%08x:%d dest 0x%08x:%d\n", strerror(error), error,
                 tp->tcb_laddr.stnp_addr, ntohs(tp->tcb_laddr.stnp_port), tp->tcb_faddr.stnp_addr,
                 ntohs(tp->tcb_faddr.stnp_port));
      }
      break;
    }
    case RDP_STATE_CLOSEWAIT:
      // The Close-Wait delay is over and the block is released.
      tcb_detach(tp);
      break;
  }
}

}  // namespace

// Zero means stopped, and a value of n fires on the n-th tick. The timer is left at 1 when it
// fires, so unless the handler sets it the next tick fires again, which is how failed allocations
// get retried.
void rdp_fasttimo(void) {
  rdp_foreach([](struct tcb *tp, struct rdp_conn *rc) {
    if (rc->rc_timer == 0) return;
    if (rc->rc_timer > 1) {
      rc->rc_timer--;
      return;
    }
    rdp_timer_fired(tp, rc);
  });
}

// Drops silent connections of both keepalive scans. One already dropped by the fast scan is no
// longer Open and is passed over.
void rdp_slowtimo(void) {
  rdp_foreach([](struct tcb *, struct rdp_conn *rc) {
    if (rdp_keepalive_participant(rc)) (void)rdp_keepalive_expired(rc);
  });
}

void rdp_init(void) {
  // The list head must be ready before the callouts are started, since the fast one walks it.
  fastlist().init();
  callout_init(&rdp_hpri_callout, debug_mpsafenet != 0);
  callout_init(&rdp_hpri_fast_callout, debug_mpsafenet != 0);
  callout_reset(&rdp_hpri_callout, hz / 2, rdp_hpri_timo, nullptr);
  callout_reset(&rdp_hpri_fast_callout, hz / 10, rdp_hpri_fast_timo, nullptr);
}

// ---- socket options -------------------------------------------------------------

int rdp_ctloutput(struct socket *so, struct sockopt *sopt) {
  struct tcb *tp = sotcb(so);
  if (tp == nullptr) return ECONNRESET;
  struct rdp_conn *rc = tp->tcb_ppcb;
  if (rc == nullptr) return EINVAL;
  if (sopt->sopt_dir == SOPT_GET) {
    int v;
    switch (sopt->sopt_name) {
      case RDP_OPT_REPLICATION:
        v = (tp->tcb_flags & TCB_REPLICATION) ? 1 : 0;
        break;
      case RDP_OPT_KA_INTERVAL:
        // Values are kept in units of 100 ms and passed to the user in milliseconds: 30 reads back
        // as 3000.
        v = rc->rc_ka_interval * 100;
        break;
      case RDP_OPT_KA_TIMEOUT:
        v = rc->rc_ka_timeout * 100;
        break;
      default:
        return ENOPROTOOPT;
    }
    return sooptcopyout(sopt, &v, sizeof v);
  }
  if (sopt->sopt_dir != SOPT_SET) return 0;
  int v;
  switch (sopt->sopt_name) {
    case RDP_OPT_REPLICATION:
    case RDP_OPT_KA_INTERVAL:
    case RDP_OPT_KA_TIMEOUT:
      break;
    default:
      return ENOPROTOOPT;
  }
  // Done after the name check, so an unknown option gives ENOPROTOOPT whatever its buffer holds.
  int error = sooptcopyin(sopt, &v, sizeof v, sizeof v);
  if (error != 0) return error;
  if (sopt->sopt_name == RDP_OPT_REPLICATION) {
    if (v != 0) {
      tp->tcb_flags |= TCB_REPLICATION;
      // A second socket is logged but still takes over as the registered one.
      if (replication_sock != nullptr && replication_sock != so)
        kern_log(LOG_ERR, "%s: replication socket already registered\n", "rdp_ctloutput");
      replication_sock = so;
    } else {
      tp->tcb_flags &= ~uint32_t{TCB_REPLICATION};
      if (replication_sock == so) replication_sock = nullptr;
    }
    return 0;
  }
  // Only positive whole multiples of 100 ms are accepted: 300 becomes 3 units, 250 is refused.
  if (v <= 0 || v % 100 != 0) return EINVAL;
  if (rc->rc_state == RDP_STATE_OPEN || rc->rc_state == RDP_STATE_CLOSEWAIT) return EOPNOTSUPP;
  // Clamped to the 16-bit field, so anything above 6553500 ms is stored as that maximum.
  const auto units = static_cast<uint16_t>(v / 100 > 0xFFFF ? 0xFFFF : v / 100);
  if (sopt->sopt_name == RDP_OPT_KA_TIMEOUT) {
    rc->rc_ka_timeout = units;
    return 0;
  }
  rc->rc_ka_interval = units;
  // A block may join the list before it is Open; the scan ignores it until then.
  if (units < RDP_DEFAULT_KA_INTERVAL)
    fastlist_add(rc);
  else
    fastlist_remove(rc);
  return 0;
}

// ---- user requests ----------------------------------------------------------------

namespace {

// Returns NULL for a missing, short or foreign address. Callers that allow a missing one have to
// test nam themselves.
const struct sockaddr_tnp *rdp_addr(const struct sockaddr *nam) {
  if (nam == nullptr || nam->sa_len < sizeof(struct sockaddr_tnp) || nam->sa_family != AF_TNP) return nullptr;
  return reinterpret_cast<const struct sockaddr_tnp *>(nam);
}

int rdp_usr_abort(struct socket *so) {
  soisdisconnected(so);
  struct tcb *tp = sotcb(so);
  if (tp == nullptr) return EINVAL;
  // The reset needs the addresses in the control block, so it goes out before the detach.
  rdp_close(tp->tcb_ppcb);
  tcb_detach(tp);
  return 0;
}

int rdp_usr_accept(struct socket *so, struct sockaddr **nam) {
  struct tcb *tp = sotcb(so);
  if (tp == nullptr) return EINVAL;
  *nam = tcb_getaddr(&tp->tcb_faddr);
  return 0;
}

int rdp_usr_attach(struct socket *so, int, struct thread *) {
  if (sotcb(so) != nullptr) return EINVAL;
  // Only sockets created with the credentials of user 0 may use this protocol.
  if (so->so_cred == nullptr || so->so_cred->cr_uid != 0) return EACCES;
  return tcb_attach(so, TNP_PROTO_RDP);
}

int rdp_usr_bind(struct socket *so, struct sockaddr *nam, struct thread *) {
  struct tcb *tp = sotcb(so);
  if (tp == nullptr) return EINVAL;
  const struct sockaddr_tnp *a = rdp_addr(nam);
  // A missing address is allowed and handed to tcb_bind as NULL; a malformed one is not.
  if (nam != nullptr && a == nullptr) return EINVAL;
  int error = tcb_bind(tp, a);
  if (error == 0) tp->tcb_ppcb->rc_lport = tp->tcb_laddr.stnp_port;
  return error;
}

int rdp_usr_connect(struct socket *so, struct sockaddr *nam, struct thread *) {
  struct tcb *tp = sotcb(so);
  if (tp == nullptr) return EINVAL;
  if (so->so_state & SS_ISCONNECTED) return EISCONN;
  const struct sockaddr_tnp *a = rdp_addr(nam);
  if (a == nullptr) return EINVAL;
  (void)tcb_connect(tp, a);
  struct rdp_conn *rc = tp->tcb_ppcb;
  rc->rc_lport = tp->tcb_laddr.stnp_port;
  rc->rc_fport = tp->tcb_faddr.stnp_port;
  // Returns once the SYN is sent; soisconnected or an error on the socket reports the outcome
  // later.
  return rdp_open(rc, RDP_DEFAULT_MAXOUT, RDP_DEFAULT_MAXSEG, 0);
}

int rdp_usr_control(struct socket *, u_long, void *, struct ifnet *, struct thread *) { return EOPNOTSUPP; }

int rdp_usr_detach(struct socket *so) {
  struct tcb *tp = sotcb(so);
  if (tp == nullptr) return EINVAL;
  if (tp->tcb_flags & TCB_REPLICATION) {
    if (replication_sock == so) replication_sock = nullptr;
    // Runs while the control block still exists and before the connection is closed.
    if (tp->tcb_destructor != nullptr) tp->tcb_destructor(tp->tcb_destructor_arg);
  }
  rdp_close(tp->tcb_ppcb);
  tcb_detach(tp);
  return 0;
}

int rdp_usr_disconnect(struct socket *so) {
  struct tcb *tp = sotcb(so);
  int error = 0;
  if (tp != nullptr) {
    if (tp->tcb_faddr.stnp_addr == 0) {
      error = ENOTCONN;
    } else {
      // The reset has to leave before tcb_disconnect, while the peer's address is still in the
      // block.
      rdp_close(tp->tcb_ppcb);
      (void)tcb_disconnect(tp);
      tp->tcb_laddr = sockaddr_tnp{};
    }
  }
  // Done even without a control block or a peer, so the socket ends up disconnected whatever is
  // returned.
  soisdisconnected(so);
  so->so_state &= ~SS_ISCONNECTED;
  return error;
}

int rdp_usr_listen(struct socket *so, struct thread *) {
  struct tcb *tp = sotcb(so);
  if (tp == nullptr) return EINVAL;
  if (tp->tcb_laddr.stnp_port == 0) {
    int error = tcb_bind(tp, nullptr);
    if (error != 0) return error;
  }
  tp->tcb_ppcb->rc_lport = tp->tcb_laddr.stnp_port;
  // The passive open sets the limits that new connections copy, so it comes before solisten_proto,
  // which lets rdp_pcblookup accept this socket as a listener.
  int error = rdp_open(tp->tcb_ppcb, RDP_DEFAULT_MAXOUT, RDP_DEFAULT_MAXSEG, 1);
  if (error != 0) return error;
  SOCK_LOCK(so);
  solisten_proto(so);
  SOCK_UNLOCK(so);
  return 0;
}

int rdp_usr_peeraddr(struct socket *so, struct sockaddr **nam) {
  struct tcb *tp = sotcb(so);
  if (tp == nullptr) return EINVAL;
  *nam = tcb_getaddr(&tp->tcb_faddr);
  return 0;
}

int rdp_usr_sockaddr(struct socket *so, struct sockaddr **nam) {
  struct tcb *tp = sotcb(so);
  if (tp == nullptr) return EINVAL;
  *nam = tcb_getaddr(&tp->tcb_laddr);
  return 0;
}

// Takes over both chains: each path frees m or queues it in the send buffer, and control data is
// always discarded.
int rdp_usr_send(struct socket *so, int, struct mbuf *m, struct sockaddr *, struct mbuf *control, struct thread *) {
  if (control != nullptr) m_freem(control);
  // Only a record with nothing in it is dropped: data behind an empty first buffer is sent.
  if (m->m_len == 0 && m->m_next == nullptr) {
    m_freem(m);
    return 0;
  }
  if (!(so->so_state & SS_ISCONNECTED)) {
    m_freem(m);
    if (!system_quiet()) kern_log(LOG_ERR, "rdp_usr_send(): can't send on disconnected socket\n");
    return ENOTCONN;
  }
  struct tcb *tp = sotcb(so);
  if (tp == nullptr) {
    m_freem(m);
    return EINVAL;
  }
  // The whole chain becomes one record and later one segment. If the window is full it waits here,
  // and the caller still gets 0.
  sbappendrecord(&so->so_snd, m);
  (void)rdp_output(tp);
  return 0;
}

int rdp_usr_sense(struct socket *, struct stat *) { return EOPNOTSUPP; }

// There is no half-closed state: the whole connection is reset and enters Close-Wait, without
// waiting for unacknowledged records.
int rdp_usr_shutdown(struct socket *so) {
  socantsendmore(so);
  struct tcb *tp = sotcb(so);
  if (tp == nullptr) return EINVAL;
  rdp_close(tp->tcb_ppcb);
  return 0;
}

}  // namespace

// The socket layer enters the protocol here. Since pru_rcvd is not supported, reading from the
// socket sends nothing to the peer, and a record refused for lack of space arrives with the peer's
// next retransmission.
struct pr_usrreqs rdp_usrreqs = {
    .pru_abort = rdp_usr_abort,
    .pru_accept = rdp_usr_accept,
    .pru_attach = rdp_usr_attach,
    .pru_bind = rdp_usr_bind,
    .pru_connect = rdp_usr_connect,
    .pru_connect2 = pru_connect2_notsupp,
    .pru_control = rdp_usr_control,
    .pru_detach = rdp_usr_detach,
    .pru_disconnect = rdp_usr_disconnect,
    .pru_listen = rdp_usr_listen,
    .pru_peeraddr = rdp_usr_peeraddr,
    .pru_rcvd = pru_rcvd_notsupp,
    .pru_rcvoob = pru_rcvoob_notsupp,
    .pru_send = rdp_usr_send,
    .pru_sense = rdp_usr_sense,
    .pru_shutdown = rdp_usr_shutdown,
    .pru_sockaddr = rdp_usr_sockaddr,
    .pru_sosend = sosend,
    .pru_soreceive = soreceive,
    .pru_sopoll = sopoll,
    .pru_sosetlabel = pru_sosetlabel_null,
};
