// Selective acknowledgements on both sides of a connection. The receiver
// keeps up to six blocks of out-of-order data to report in its ACKs; the
// sender keeps a scoreboard of holes, the ranges the peer still lacks,
// built from the blocks of incoming ACKs, and picks from it what to resend
// during recovery. Holes come from one zone bounded per connection and for
// all connections together; when a bound refuses a hole the scoreboard
// covers less, but snd_fack stays right.

#include "netinet/tcp_var.h"

#include "netinet/tcp.h"
#include "netinet/tcp_seq.h"
#include "sys/kernel.h"
#include "sys/callout.h"
#include "sys/endian.h"
#include "sys/libkern.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "vm/uma.h"

int tcp_do_sack = 1;
TUNABLE_INT("net.inet.tcp.sack.enable", &tcp_do_sack);
int tcp_sack_maxholes = 128;
int tcp_sack_globalmaxholes = 65536;
int tcp_sack_globalholes;

namespace {

using hole_queue = tailq<sackhole, &sackhole::scblink>;

// tcp_update_sack_list stores up to this many entries in sackblks, so that array must be at least
// as long.
constexpr int kReportBlocks = 6;
constexpr int kOptionBlocks = 4;  // what 40 option bytes can carry

hole_queue &holes(struct tcpcb *tp) { return hole_queue::of(tp->snd_holes); }

// The order is modulo 2^32: of 0xfffffff0 and 0x10 the greater is 0x10, because the signed
// difference is -32.
uint32_t seq_max(uint32_t a, uint32_t b) { return SEQ_GT(a, b) ? a : b; }
uint32_t seq_min(uint32_t a, uint32_t b) { return SEQ_LT(a, b) ? a : b; }

// Bytes of the hole already resent. With start 1000, end 3000 and rxmit 1500 this is 500, and
// resending goes on at 1500.
int rexmit_of(const struct sackhole *h) { return seq_diff(h->rxmit, h->start); }
bool resent_whole(const struct sackhole *h) { return SEQ_GEQ(h->rxmit, h->end); }

// The first hole from h on that is not resent whole.
struct sackhole *unsent_from(struct sackhole *h) {
  while (h != nullptr && resent_whole(h)) h = hole_queue::next(h);
  return h;
}

// The copy is there because a block in the option bytes need not be aligned for a 32-bit load.
uint32_t get32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, sizeof v);
  return ntohl(v);
}

// Step 1 of the update: the cumulative ACK (while holes exist) and the
// option's usable blocks; returns how many.
int gather_blocks(struct tcpcb *tp, const struct tcpopt *to, uint32_t ack, struct sackblk *out) {
  int n = 0;
  // Treating the newly acknowledged range as one more block lets the sweep remove or shorten the
  // holes below ack without separate code. The caller's array needs a slot for it besides the four
  // from the option.
  if (SEQ_LT(tp->snd_una, ack) && !holes(tp).empty()) out[n++] = {tp->snd_una, ack};
  int given = to->to_nsacks < kOptionBlocks ? to->to_nsacks : kOptionBlocks;
  for (int i = 0; i < given; i++) {
    struct sackblk b = {get32(to->to_sacks + 8 * i), get32(to->to_sacks + 8 * i + 4)};
    // Only blocks strictly above both snd_una and ack and within what was sent may pass. Duplicate
    // reports of older data and ranges beyond snd_max are dropped here, so later steps can rely on
    // these bounds.
    if (SEQ_GT(b.end, b.start) && SEQ_GT(b.start, tp->snd_una) && SEQ_GT(b.start, ack) &&
        SEQ_LT(b.start, tp->snd_max) && SEQ_GT(b.end, tp->snd_una) && SEQ_LEQ(b.end, tp->snd_max))
      out[n++] = b;
  }
  return n;
}

// Step 2: ascending by end; at most five blocks, so insertion.
void sort_by_end(struct sackblk *b, int n) {
  for (int i = 1; i < n; i++)
    for (int j = i; j > 0 && SEQ_LT(b[j].end, b[j - 1].end); j--) {
      struct sackblk t = b[j];
      b[j] = b[j - 1];
      b[j - 1] = t;
    }
}

// Step 4: data above snd_fack. Returns the index of the highest block the
// sweep still has to apply (-1: none).
int extend_fack(struct tcpcb *tp, const struct sackblk *b, int cur) {
  // The highest block starts beyond everything reported so far, so the gap becomes a hole at the
  // tail. With snd_fack 1000 and a block 3000-4000, the hole is 1000-3000 and snd_fack becomes
  // 4000. That block overlaps no hole, so the sweep starts with the one below it.
  if (SEQ_LT(tp->snd_fack, b[cur].start)) {
    if (tcp_sackhole_insert(tp, tp->snd_fack, b[cur].start, nullptr) != nullptr) {
      tp->snd_fack = b[cur].end;
      return cur - 1;
    }
    while (cur >= 0 && SEQ_LT(tp->snd_fack, b[cur].start)) cur--;
    // Without a hole for the gap, snd_fack may not jump over it. It advances only through a lower
    // block that starts at or below it, and the skipped blocks touch no hole.
    if (cur >= 0 && SEQ_GT(b[cur].end, tp->snd_fack)) tp->snd_fack = b[cur].end;
  } else if (SEQ_LT(tp->snd_fack, b[cur].end)) {
    tp->snd_fack = b[cur].end;
  }
  return cur;
}

// Step 5 for one overlapping (block, hole) pair; false when the hole went.
bool apply_block(struct tcpcb *tp, const struct sackblk &b, struct sackhole *h) {
  // The hole's share leaves the connection's total before its bounds change and is added back at
  // the end from the new bounds. A removed hole adds nothing back.
  tp->sack_bytes_rexmit -= rexmit_of(h);
  if (SEQ_LEQ(b.start, h->start)) {
    if (SEQ_GEQ(b.end, h->end)) {
      tcp_sackhole_remove(tp, h);
      return false;
    }
    h->start = b.end;
    h->rxmit = seq_max(h->rxmit, h->start);
  } else if (SEQ_GEQ(b.end, h->end)) {
    h->end = b.start;
    h->rxmit = seq_min(h->rxmit, h->end);
  } else {
    // The block lies inside the hole and splits it. For hole 1000-5000 with rxmit 4000 and block
    // 2000-3000, the tail is 3000-5000 with rxmit 4000 and the front 1000-2000 with rxmit 2000, so
    // the resent count falls from 3000 to 2000. If no hole can be had, the old one stays whole.
    struct sackhole *tail = tcp_sackhole_insert(tp, b.end, h->end, h);
    if (tail != nullptr) {
      if (SEQ_GT(h->rxmit, tail->rxmit)) {
        tail->rxmit = h->rxmit;
        tp->sack_bytes_rexmit += rexmit_of(tail);
      }
      h->end = b.start;
      h->rxmit = seq_min(h->rxmit, h->end);
    }
  }
  tp->sack_bytes_rexmit += rexmit_of(h);
  return true;
}

}  // namespace

// ---- receiver's report ----

void tcp_update_sack_list(struct tcpcb *tp, uint32_t start, uint32_t end) {
  // The block with the newest segment goes first and absorbs those it overlaps or touches:
  // 4000-5000 arriving beside 5000-6000 and 3000-4000 gives 3000-6000. The others keep their order
  // behind it.
  struct sackblk head = {start, end}, kept[kReportBlocks];
  int nkept = 0;
  for (int i = 0; i < tp->rcv_numsacks; i++) {
    struct sackblk b = tp->sackblks[i];
    if (SEQ_GEQ(b.start, b.end) || SEQ_LEQ(b.start, tp->rcv_nxt)) continue;
    if (SEQ_LEQ(b.start, head.end) && SEQ_GEQ(b.end, head.start)) {
      head.start = seq_min(head.start, b.start);
      head.end = seq_max(head.end, b.end);
    } else {
      kept[nkept++] = b;
    }
  }
  int n = 0;
  // A range that rcv_nxt has reached is covered by the cumulative ACK and is not reported. When
  // six others remain, the last in the list gives way to the new one.
  if (SEQ_GT(head.start, tp->rcv_nxt)) {
    tp->sackblks[n++] = head;
    if (nkept >= kReportBlocks) nkept--;
  }
  for (int i = 0; i < nkept; i++) tp->sackblks[n++] = kept[i];
  tp->rcv_numsacks = n;
}

// The reassembly code calls this after discarding queued segments, so that ACKs stop reporting
// data that is no longer held.
void tcp_clean_sackreport(struct tcpcb *tp) {
  tp->rcv_numsacks = 0;
  for (struct sackblk &b : tp->sackblks) b = {0, 0};
}

// ---- sender's scoreboard ----

struct sackhole *tcp_sackhole_alloc(struct tcpcb *tp, uint32_t start, uint32_t end) {
  // Lowering a limit at run time frees nothing; it only refuses new holes until enough have gone.
  if (tp->snd_numholes >= tcp_sack_maxholes || tcp_sack_globalholes >= tcp_sack_globalmaxholes) {
    tcpstat.sack_hole_limit++;
    return nullptr;
  }
  auto *h = static_cast<struct sackhole *>(uma_zalloc(sack_hole_zone, M_NOWAIT));
  if (h == nullptr) return nullptr;
  h->start = start;
  h->end = end;
  h->rxmit = start;
  tp->snd_numholes++;
  tcp_sack_globalholes++;
  return h;
}

void tcp_sackhole_free(struct tcpcb *tp, struct sackhole *h) {
  uma_zfree(sack_hole_zone, h);
  tp->snd_numholes--;
  tcp_sack_globalholes--;
}

// The caller picks the place that keeps the list ascending and free of overlap; a null `after`
// means the tail.
struct sackhole *tcp_sackhole_insert(struct tcpcb *tp, uint32_t start, uint32_t end, struct sackhole *after) {
  struct sackhole *h = tcp_sackhole_alloc(tp, start, end);
  if (h == nullptr) return nullptr;
  if (after != nullptr)
    holes(tp).insert_after(after, h);
  else
    holes(tp).insert_tail(h);
  if (tp->sack_nexthole == nullptr) tp->sack_nexthole = h;
  return h;
}

void tcp_sackhole_remove(struct tcpcb *tp, struct sackhole *h) {
  // The hint must move on before the hole is unlinked and freed, as its link is read here. The
  // resent-byte total is left to the caller.
  if (tp->sack_nexthole == h) tp->sack_nexthole = hole_queue::next(h);
  holes(tp).remove(h);
  tcp_sackhole_free(tp, h);
}

void tcp_sack_doack(struct tcpcb *tp, struct tcpopt *to, uint32_t ack) {
  struct sackblk blocks[kOptionBlocks + 1];
  int n = gather_blocks(tp, to, ack, blocks);
  if (n == 0) return;
  sort_by_end(blocks, n);
  // With no holes left, snd_fack may be out of date, so it restarts from the cumulative ACK.
  if (holes(tp).empty()) tp->snd_fack = seq_max(tp->snd_una, ack);

  int cur = extend_fack(tp, blocks, n - 1);
  struct sackhole *h = holes(tp).last();
  // Blocks and holes are both walked from the highest down, and each turn moves past one or the
  // other.
  while (cur >= 0 && h != nullptr) {
    const struct sackblk &b = blocks[cur];
    if (SEQ_GEQ(b.start, h->end)) {
      cur--;
      continue;
    }
    if (SEQ_LEQ(b.end, h->start)) {
      h = hole_queue::prev(h);
      continue;
    }
    // Taken first, because apply_block may free h.
    struct sackhole *before = hole_queue::prev(h);
    if (!apply_block(tp, b, h)) {
      h = before;
      continue;
    }
    // A block that reaches down to the hole's start may also cover lower holes, so it is kept and
    // the hole changes. Otherwise the block is used up, and lower blocks may still cut the same
    // hole.
    if (SEQ_LEQ(b.start, h->start))
      h = before;
    else
      cur--;
  }
}

void tcp_sack_partialack(struct tcpcb *tp, struct tcphdr *th) {
  callout_stop(tp->rexmt_timer);
  tp->rtttime = 0;
  // snd_una must still be the value from before this ACK. With maxseg 1000, an ACK covering 2500
  // bytes allows two segments, one covering 2000 only one.
  uint32_t segs = th->th_ack - tp->snd_una > 2 * tp->maxseg ? 2 : 1;
  uint32_t cwnd = (tp->snd_nxt - tp->sack_newdata) + static_cast<uint32_t>(tp->sack_bytes_rexmit) +
                  segs * tp->maxseg;
  tp->snd_cwnd = cwnd < tp->snd_ssthresh ? cwnd : tp->snd_ssthresh;
  tp->flags |= TCB_ACKNOW;
  (void)tcp_output(tp);
}

struct sackhole *tcp_sack_output_debug(struct tcpcb *tp, int *sack_bytes_rexmt) {
  *sack_bytes_rexmt = 0;
  for (struct sackhole *h : iterate(holes(tp))) {
    if (!resent_whole(h) && SEQ_LT(h->rxmit, tp->snd_una)) continue;
    *sack_bytes_rexmt += rexmit_of(h);
    if (!resent_whole(h)) return h;
  }
  return nullptr;
}

struct sackhole *tcp_sack_output(struct tcpcb *tp, int *sack_bytes_rexmt) {
  int scanned_bytes;
  struct sackhole *scanned = tcp_sack_output_debug(tp, &scanned_bytes);

  struct sackhole *cached = tp->sack_nexthole;
  if (cached != nullptr && resent_whole(cached)) {
    // If nothing is left to resend, the hint stays on the finished hole, and a later call walks on
    // from there to holes appended since.
    cached = unsent_from(hole_queue::next(cached));
    if (cached != nullptr) tp->sack_nexthole = cached;
  }

  if (cached != scanned)
    kern_log(LOG_ERR, "%s: Computed sack hole not the same as cached value\n", "tcp_sack_output");
  if (scanned_bytes != tp->sack_bytes_rexmit)
    kern_log(LOG_ERR, "%s: Computed sack_bytes_retransmitted (%d) not the same as cached value (%d)\n",
             "tcp_sack_output", scanned_bytes, tp->sack_bytes_rexmit);
  *sack_bytes_rexmt = scanned_bytes;
  // The result comes from the full walk; the cached hint and total are only compared with it, and
  // a difference is logged.
  return scanned;
}

// Moves snd_nxt over data the peer already has. With holes 1000-2000 and 3000-4000 and snd_fack
// 5000, 2500 becomes 3000, 4500 becomes 5000, and 1500 stays.
void tcp_sack_adjust(struct tcpcb *tp) {
  struct sackhole *p = holes(tp).first();
  if (p == nullptr || SEQ_GEQ(tp->snd_nxt, tp->snd_fack)) return;
  for (struct sackhole *next; (next = hole_queue::next(p)) != nullptr; p = next) {
    if (SEQ_LT(tp->snd_nxt, p->end)) return;
    if (SEQ_LT(tp->snd_nxt, next->start)) {
      tp->snd_nxt = next->start;
      return;
    }
  }
  if (SEQ_GEQ(tp->snd_nxt, p->end)) tp->snd_nxt = tp->snd_fack;
}

void tcp_free_sackholes(struct tcpcb *tp) {
  struct sackhole *h;
  while ((h = holes(tp).first()) != nullptr) tcp_sackhole_remove(tp, h);
  // Removing holes does not touch this total, so it is cleared here.
  tp->sack_bytes_rexmit = 0;
}

SYSCTL_DECL(_net_inet_tcp);
SYSCTL_NODE(_net_inet_tcp, OID_AUTO, sack, CTLFLAG_RW, nullptr, "selective acknowledgements");
SYSCTL_DECL(_net_inet_tcp_sack);
SYSCTL_INT(_net_inet_tcp_sack, OID_AUTO, enable, CTLFLAG_RW, &tcp_do_sack, 0, "offer and use SACK");
SYSCTL_INT(_net_inet_tcp_sack, OID_AUTO, maxholes, CTLFLAG_RW, &tcp_sack_maxholes, 0,
           "holes one connection may hold");
SYSCTL_INT(_net_inet_tcp_sack, OID_AUTO, globalmaxholes, CTLFLAG_RW, &tcp_sack_globalmaxholes, 0,
           "holes all connections may hold");
SYSCTL_INT(_net_inet_tcp_sack, OID_AUTO, globalholes, CTLFLAG_RD, &tcp_sack_globalholes, 0, "holes held now");
