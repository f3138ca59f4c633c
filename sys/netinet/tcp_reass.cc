// TCP segment reassembly: out-of-order data of a connection waits in its
// queue, sorted by sequence number, until the gap before it fills; then the
// in-order run goes to the socket. Entries come from one zone bounded for
// all connections together, and each connection has its own bound (at most
// a quarter of the system's), so that a peer cannot hold clusters by
// sending beyond a hole. The segment that fills the gap is always taken, so
// a full queue can still drain. When the system's bound is reached, the
// connection that holds the most gives its last segments back to one that
// holds fewer; and once segments are refused for the system's bound,
// queues that have waited long give theirs back.

#include "netinet/tcp_var.h"

#include "netinet/in_pcb.h"
#include "netinet/tcp.h"
#include "netinet/tcp_seq.h"
#include "sys/kenv.h"
#include "sys/kernel.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "vm/uma.h"

int tcp_reass_maxseg;
int tcp_reass_qsize;
int tcp_reass_maxqlen = 48;
int tcp_reass_overflows;
int tcp_reass_maxage = 10;
int tcp_reass_aged;
int tcp_reass_given;
uma_zone_t tcp_reass_zone;

namespace {

constexpr int kSegmentsPerCluster = 16;
// No connection takes more than this part of the system's allowance, so
// that a few idle ones cannot starve every other.
constexpr int kShareOfSystem = 4;

// Refusals for the system's limit since the slow timer last looked.
int refused_for_system;

uint32_t seq_of(const struct tseg_qent *q) { return q->tqe_th->th_seq; }

// Returns an entry whose packet is gone (delivered or freed) to the zone.
void release(struct tcpcb *tp, struct tseg_qent *q) {
  uma_zfree(tcp_reass_zone, q);
  tp->reass_count--;
  tcp_reass_qsize--;
}

void discard(struct tcpcb *tp, struct tseg_qent *q) {
  tseg_queue::remove(q);
  m_freem(q->tqe_m);
  release(tp, q);
}

// The system's allowance is full and tp needs an entry: the connection
// that holds the most segments, when that is more than tp would hold with
// one more, gives back its last one (the furthest beyond its hole, the
// newest its peer sent). Without this, peers that refresh their queues
// now and then keep the whole allowance below its age limit and every
// other connection's segments after a loss are refused. True when room
// was made. A connection whose lock is taken elsewhere is passed over.
bool make_room(struct tcpcb *tp) {
  if (tcbinfo.list_head == nullptr) return false;
  struct tcpcb *most = nullptr;
  inpcb_list::of(*tcbinfo.list_head).foreach_safe([&](struct inpcb *inp) {
    if (inp->version & PCBV_TIMEWAIT) return;
    struct tcpcb *other = intotcpcb(inp);
    if (other == nullptr || other == tp) return;
    if (other->reass_count > (most != nullptr ? most->reass_count : tp->reass_count + 1)) most = other;
  });
  if (most == nullptr || !mtx_trylock(&most->inpcb->mtx)) return false;
  struct tseg_qent *last = nullptr;
  tseg_queue::of(most->reass_queue).foreach_safe([&](struct tseg_qent *q) { last = q; });
  if (last != nullptr) {
    discard(most, last);
    tcp_clean_sackreport(most);
    tcp_reass_given++;
    tcpstat.reass_overflow_drops++;
  }
  mtx_unlock(&most->inpcb->mtx);
  return last != nullptr;
}

bool over_limits(struct tcpcb *tp) {
  const int share = tcp_reass_share();
  if (tcp_reass_qsize + 1 >= tcp_reass_maxseg && !(tp->reass_count < share && make_room(tp))) {
    refused_for_system++;
    return true;
  }
  return tp->reass_count >= share;
}

// Step 4: the queued entry the new one goes after (none: the head). Cuts
// what the predecessor already holds from the new segment's front; false
// when nothing of the segment is new.
bool trim_front(struct tseg_qent *p, struct tcphdr *th, int *tlenp, struct mbuf *m) {
  if (p == nullptr) return true;
  int i = seq_diff(seq_of(p) + static_cast<uint32_t>(p->tqe_len), th->th_seq);
  if (i <= 0) return true;
  if (i >= *tlenp) return false;
  m_adj(m, i);
  *tlenp -= i;
  th->th_seq += static_cast<uint32_t>(i);
  return true;
}

// Step 5: trims or removes the entries from q on that the new segment,
// ending at `end`, overlaps.
void trim_following(struct tcpcb *tp, struct tseg_qent *q, uint32_t end) {
  while (q != nullptr) {
    int i = seq_diff(end, seq_of(q));
    if (i <= 0) break;
    if (i < q->tqe_len) {
      q->tqe_th->th_seq += static_cast<uint32_t>(i);
      q->tqe_len -= i;
      m_adj(q->tqe_m, i);
      break;
    }
    struct tseg_qent *next = tseg_queue::next(q);
    discard(tp, q);
    q = next;
  }
}

// Step 7: hands the run that starts at rcv_nxt to the socket.
int present(struct tcpcb *tp) {
  if (tp->state < TCPS_ESTABLISHED) return 0;
  tseg_queue &queue = tseg_queue::of(tp->reass_queue);
  struct tseg_qent *q = queue.first();
  if (q == nullptr || seq_of(q) != tp->rcv_nxt) return 0;
  struct socket *so = tp->inpcb->socket;
  struct sockbuf *sb = &so->so_rcv;
  int fin = 0;
  SOCKBUF_LOCK(sb);
  do {
    tp->rcv_nxt += static_cast<uint32_t>(q->tqe_len);
    fin = q->tqe_th->th_flags & TH_FIN;
    struct tseg_qent *next = tseg_queue::next(q);
    tseg_queue::remove(q);
    if (sb->sb_state & SS_CANTRCVMORE)
      m_freem(q->tqe_m);
    else
      sbappendstream_locked(sb, q->tqe_m);
    release(tp, q);
    q = next;
  } while (q != nullptr && seq_of(q) == tp->rcv_nxt);
  tcp_nud_hint(tp);
  sorwakeup_locked(so);
  return fin != 0 ? 1 : 0;
}

}  // namespace

int tcp_reass_share(void) {
  int share = tcp_reass_maxseg / kShareOfSystem;
  if (share < 1) share = 1;
  return tcp_reass_maxqlen < share ? tcp_reass_maxqlen : share;
}

void tcp_reass_age(void) {
  if (refused_for_system == 0) return;
  refused_for_system = 0;
  if (tcbinfo.list_head == nullptr || tcp_reass_maxage <= 0) return;
  const long limit = long(tcp_reass_maxage) * hz;
  inpcb_list::of(*tcbinfo.list_head).foreach_safe([&](struct inpcb *inp) {
    if (inp->version & PCBV_TIMEWAIT) return;
    mtx_guard pg(&inp->mtx);
    struct tcpcb *tp = intotcpcb(inp);
    if (tp == nullptr || tp->reass_count == 0) return;
    tseg_queue &queue = tseg_queue::of(tp->reass_queue);
    int oldest = ticks;
    queue.foreach_safe([&](struct tseg_qent *q) {
      if (q->tqe_ticks - oldest < 0) oldest = q->tqe_ticks;
    });
    if (long(ticks - oldest) <= limit) return;
    queue.foreach_safe([&](struct tseg_qent *q) { discard(tp, q); });
    tcp_clean_sackreport(tp);
    tcp_reass_aged++;
  });
}

void tcp_reass_init(void) {
  tcp_reass_maxseg = nmbclusters / kSegmentsPerCluster;
  (void)getenv_int("net.inet.tcp.reass.maxsegments", &tcp_reass_maxseg);
  tcp_reass_zone = uma_zcreate("tcpreass", sizeof(struct tseg_qent), nullptr, nullptr, nullptr, nullptr,
                               UMA_ALIGN_PTR, 0);
  uma_zone_set_max(tcp_reass_zone, tcp_reass_maxseg);
}

void tcp_reass_free(struct tseg_qent *q) {
  m_freem(q->tqe_m);
  uma_zfree(tcp_reass_zone, q);
  tcp_reass_qsize--;
}

int tcp_reass(struct tcpcb *tp, struct tcphdr *th, int *tlenp, struct mbuf *m) {
  if (th == nullptr) return present(tp);

  if (th->th_seq != tp->rcv_nxt && over_limits(tp)) {
    tcp_reass_overflows++;
    tcpstat.reass_overflow_drops++;
    m_freem(m);
    *tlenp = 0;
    return 0;
  }
  auto *te = static_cast<struct tseg_qent *>(uma_zalloc(tcp_reass_zone, M_NOWAIT));
  if (te == nullptr) {
    tcpstat.reass_overflow_drops++;
    m_freem(m);
    *tlenp = 0;
    return 0;
  }
  tp->reass_count++;
  tcp_reass_qsize++;

  tseg_queue &queue = tseg_queue::of(tp->reass_queue);
  struct tseg_qent *p = nullptr, *q = queue.first();
  while (q != nullptr && !SEQ_GT(seq_of(q), th->th_seq)) {
    p = q;
    q = tseg_queue::next(q);
  }
  if (!trim_front(p, th, tlenp, m)) {
    tcpstat.dup_segs++;
    tcpstat.dup_bytes += static_cast<uint32_t>(*tlenp);
    m_freem(m);
    release(tp, te);
    return present(tp);
  }

  tcpstat.ooo_segs++;
  tcpstat.ooo_bytes += static_cast<uint32_t>(*tlenp);
  trim_following(tp, q, th->th_seq + static_cast<uint32_t>(*tlenp));

  te->tqe_len = *tlenp;
  te->tqe_th = th;
  te->tqe_m = m;
  te->tqe_ticks = ticks;
  if (p == nullptr)
    queue.insert_head(te);
  else
    tseg_queue::insert_after(p, te);
  return present(tp);
}

SYSCTL_DECL(_net_inet_tcp);
SYSCTL_NODE(_net_inet_tcp, OID_AUTO, reass, CTLFLAG_RW, nullptr, "out-of-order segments");
SYSCTL_DECL(_net_inet_tcp_reass);
SYSCTL_INT(_net_inet_tcp_reass, OID_AUTO, maxsegments, CTLFLAG_RD, &tcp_reass_maxseg, 0,
           "entries all queues may hold");
SYSCTL_INT(_net_inet_tcp_reass, OID_AUTO, cursegments, CTLFLAG_RD, &tcp_reass_qsize, 0,
           "entries queued now");
SYSCTL_INT(_net_inet_tcp_reass, OID_AUTO, maxqlen, CTLFLAG_RW, &tcp_reass_maxqlen, 0,
           "entries one connection may hold");
SYSCTL_INT(_net_inet_tcp_reass, OID_AUTO, maxage, CTLFLAG_RW, &tcp_reass_maxage, 0,
           "seconds a queue keeps its segments while others are refused (0: for ever)");
SYSCTL_INT(_net_inet_tcp_reass, OID_AUTO, aged, CTLFLAG_RD, &tcp_reass_aged, 0, "queues that gave their segments back");
SYSCTL_INT(_net_inet_tcp_reass, OID_AUTO, given, CTLFLAG_RD, &tcp_reass_given, 0,
           "segments the largest queue gave back to a connection that needed room");
SYSCTL_INT(_net_inet_tcp_reass, OID_AUTO, overflows, CTLFLAG_RD, &tcp_reass_overflows, 0,
           "segments refused by the limits");
