// TCP's control segments and time-wait: the resets the packet filters
// order, as they reach IPv4 output; keepalive-style segments built from a
// connection's template, with its IP options and source route; entering
// TIME-WAIT, answering from it, expiring, recycling the oldest record when
// the zone is spent, and the reuse test of the port lookup.
#include <gtest/gtest.h>

#include <cstring>

#include "../mbuf/mbuf_zones.h"
#include "ip_bytes.h"
#include "netinet/in_pcb.h"
#include "netinet/ip.h"
#include "netinet/ip_var.h"
#include "netinet/tcp.h"
#include "netinet/tcp_seq.h"
#include "netinet/tcp_timewait.h"
#include "netinet/tcp_var.h"
#include "netinet/tcpip.h"
#include "sys/callout.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "tcp_conn.h"

using namespace tcpt;

namespace {

using ipt::cksum;
using ipt::put16;

// Writes v most significant byte first, one byte at a time, so p needs no alignment and the host's
// byte order plays no part: 0x01020304 lands as 1, 2, 3, 4.
void put32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// A received segment from kPeer:80 to kOwn:5000, as the filters see it.
struct arriving {
  // With the defaults the segment is a bare ACK of 40 bytes: no options, no data, and both
  // checksums right.
  uint8_t flags = TH_ACK;
  uint32_t seq = 0, ack = 0;
  size_t data = 0;
  Bytes ip_options, tcp_options;
  const uint8_t *src = kPeer, *dst = kOwn;
  // Spoils the TCP checksum alone; the IP header's stays right, so a drop can be laid to the TCP
  // sum.
  bool bad_sum = false;
  // 0 stands for "write the real offset", so an offset of 0 words can't be asked for.
  int off_words = 0;    // a data offset to write instead of the true one
  int ip_len_less = 0;  // bytes the IP length claims fewer than sent
};

// Lays the segment out front to back in a zeroed vector. Both checksum fields are still 0 when
// their sums are taken, and each sum is taken after the bytes it covers are in place, so a new
// field has to be written before the sum that covers it.
Bytes segment_bytes(const arriving &a) {
  const size_t hl = 20 + a.ip_options.size(), tl = 20 + a.tcp_options.size();
  Bytes b(hl + tl + a.data, 0);
  // Version 4 in the high half, the header length in words in the low one: 4 option bytes give hl
  // 24 and 0x46. Option lists therefore have to be padded to a multiple of 4.
  b[0] = static_cast<uint8_t>(0x40 | hl / 4);
  // Just the length field shrinks; the buffer keeps its size. With 8 less, a 40-byte packet claims
  // 32, which leaves 12 bytes for a TCP header that needs 20.
  put16(&b[2], static_cast<unsigned>(b.size() - a.ip_len_less));
  b[8] = 64;
  b[9] = 6;
  memcpy(&b[12], a.src, 4);
  memcpy(&b[16], a.dst, 4);
  std::copy(a.ip_options.begin(), a.ip_options.end(), b.begin() + 20);
  put16(&b[10], cksum(b.data(), hl));
  uint8_t *th = &b[hl];
  put16(th, 80);
  put16(th + 2, 5000);
  put32(th + 4, a.seq);
  put32(th + 8, a.ack);
  // The offset sits in the high four bits, in words: 8 option bytes make tl 28, so 7 and 0x70. A
  // forced 15 claims a 60-byte header in a 20-byte segment.
  th[12] = static_cast<uint8_t>((a.off_words != 0 ? a.off_words : static_cast<int>(tl / 4)) << 4);
  th[13] = a.flags;
  put16(th + 14, 4096);
  std::copy(a.tcp_options.begin(), a.tcp_options.end(), th + 20);
  for (size_t i = 0; i < a.data; i++) th[tl + i] = static_cast<uint8_t>(i);
  // Taken from what is really sent and not from the IP length field, so ip_len_less has no
  // influence on the TCP sum.
  const size_t tcplen = b.size() - hl;
  // The pseudo-header is 12 bytes: both addresses, a zero byte, the protocol and the TCP length.
  // The segment is copied behind it to be summed in one go.
  Bytes pseudo(12 + tcplen);
  memcpy(pseudo.data(), &b[12], 8);
  pseudo[9] = 6;
  put16(&pseudo[10], static_cast<unsigned>(tcplen));
  memcpy(pseudo.data() + 12, th, tcplen);
  // The XOR changes a bit in both bytes of the finished sum, so the stored value differs from the
  // right one whatever that was.
  put16(th + 16, cksum(pseudo.data(), pseudo.size()) ^ (a.bad_sum ? 0x0101 : 0));
  return b;
}

// The bytes in a packet whose first buffer holds `first` of them.
struct mbuf *packet(const Bytes &b, size_t first, uint32_t mflags = 0) {
  // The bytes past `first` go into one further buffer without a packet header. There is no loop
  // for more, so the remainder has to fit a single plain mbuf, and the head has to fit the first.
  struct mbuf *m = m_gethead(M_WAITOK, MT_DATA);
  m->m_flags |= mflags;
  // The packet header counts the whole chain, while m_len counts this buffer alone; the two differ
  // as soon as the packet is split.
  m->m_pkthdr.len = static_cast<int32_t>(b.size());
  // The default of 200 exceeds every segment in the table, so those rows get one buffer; a `first`
  // of 30 cuts a 40-byte packet ten bytes into its TCP header.
  const size_t head = first < b.size() ? first : b.size();
  memcpy(m->m_data, b.data(), head);
  m->m_len = static_cast<int32_t>(head);
  if (head < b.size()) {
    struct mbuf *n = m_getone(M_WAITOK, MT_DATA);
    memcpy(n->m_data, b.data() + head, b.size() - head);
    n->m_len = static_cast<int32_t>(b.size() - head);
    m->m_next = n;
  }
  return m;
}

using tcp_tw = tcp_test;

// Each row is built into bytes, handed to tcp_sendreset, and judged by what reaches IPv4 output
// and by the counters.
TEST_F(tcp_tw, FilterResetsAnswerWhatCanBeAnsweredAndCountTheRest) {
  const uint8_t bcast[4] = {255, 255, 255, 255}, group[4] = {224, 0, 0, 5};
  enum answer { NONE, RST, RST_ACK };
  struct row {
    const char *what;
    arriving a;
    size_t first = 200;  // bytes in the first buffer
    uint32_t mflags = 0;
    answer want;
    uint32_t seq = 0, ack = 0;
    // A member pointer to the statistic that has to read 1 afterwards. Null means that no drop
    // counter is looked at, not that none may move.
    uint32_t tcpstat::*counter = nullptr;
  };
  arriving ack1000;
  ack1000.ack = 1000;
  arriving syn5;
  syn5.flags = TH_SYN;
  syn5.seq = 5;
  // Takes the segment by value, edits the copy and returns it, so ack1000 and syn5 stay as they
  // are for the rows that follow.
  auto with = [](arriving a, auto f) {
    f(a);
    return a;
  };
  // The expected acknowledgement is the sequence number after everything received. The SYN at 5
  // takes one number, giving 6; ten bytes from 100 give 110; the SYN at 5 with three bytes gives 5
  // + 1 + 3 = 9. A segment with ACK is answered at its own acknowledgement, with no ACK in return.
  const row rows[] = {
      {"an ACK gets a reset at its acknowledgement", ack1000, 200, 0, RST, 1000, 0},
      {"a SYN gets a reset that acknowledges it", syn5, 200, 0, RST_ACK, 0, 6},
      {"data without ACK is acknowledged to its end", with(syn5, [](arriving &a) {
         a.flags = TH_PUSH;
         a.seq = 100;
         a.data = 10;
       }),
       200, 0, RST_ACK, 0, 110},
      {"SYN and data count both", with(syn5, [](arriving &a) { a.data = 3; }), 200, 0, RST_ACK, 0, 9},
      {"IP options are not answered with", with(ack1000, [](arriving &a) { a.ip_options = {1, 1, 1, 0}; }), 200, 0,
       RST, 1000, 0},
      {"TCP options are not answered with",
       with(ack1000, [](arriving &a) { a.tcp_options = {2, 4, 5, 0xb4, 1, 1, 1, 0}; }), 200, 0, RST, 1000, 0},
      {"headers across two buffers", ack1000, 30, 0, RST, 1000, 0},
      {"a bad checksum", with(ack1000, [](arriving &a) { a.bad_sum = true; }), 200, 0, NONE, 0, 0,
       &tcpstat::bad_checksum},
      {"a reset", with(ack1000, [](arriving &a) { a.flags = TH_RST | TH_ACK; }), 200, 0, NONE},
      {"to the broadcast address", with(ack1000, [&](arriving &a) { a.dst = bcast; }), 200, 0, NONE},
      {"to a group", with(ack1000, [&](arriving &a) { a.dst = group; }), 200, 0, NONE},
      {"from a group", with(ack1000, [&](arriving &a) { a.src = group; }), 200, 0, NONE},
      {"a link broadcast", ack1000, 200, 0x100, NONE},
      {"a data offset of 4 words", with(ack1000, [](arriving &a) { a.off_words = 4; }), 200, 0, NONE, 0, 0,
       &tcpstat::bad_offset},
      {"a data offset past the segment", with(ack1000, [](arriving &a) { a.off_words = 15; }), 200, 0, NONE, 0, 0,
       &tcpstat::bad_offset},
      {"an IP length short of a TCP header", with(ack1000, [](arriving &a) { a.ip_len_less = 8; }), 200, 0, NONE, 0,
       0, &tcpstat::short_segments},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    // Statistics and recorded segments are global to the test, so they are cleared per row;
    // otherwise the exact counts below would add up over the table.
    tcpstat = {};
    clear_sent();
    const Bytes b = segment_bytes(r.a);
    // The second argument is the IP header's length: 20, or 24 in the row with four option bytes.
    tcp_sendreset(packet(b, r.first, r.mflags), 20 + static_cast<int>(r.a.ip_options.size()));
    std::vector<segment> &out = sent();
    if (r.counter != nullptr) EXPECT_EQ(tcpstat.*r.counter, 1u);
    if (r.want == NONE) {
      EXPECT_TRUE(out.empty());
      EXPECT_EQ(tcpstat.resets_sent, 0u);
    } else {
      ASSERT_EQ(out.size(), 1u);
      const segment &s = out[0];
      EXPECT_EQ(s.flags, r.want == RST ? TH_RST : TH_RST | TH_ACK);
      EXPECT_EQ(s.seq, r.seq);
      EXPECT_EQ(s.ack, r.ack);
      // Addresses and ports come back swapped: the arriving segment went from kPeer:80 to
      // kOwn:5000.
      EXPECT_EQ(s.src.s_addr, addr(kOwn).s_addr);
      EXPECT_EQ(s.dst.s_addr, addr(kPeer).s_addr);
      EXPECT_EQ(s.sport, 5000);
      EXPECT_EQ(s.dport, 80);
      EXPECT_EQ(s.ip_hlen, 20);
      EXPECT_EQ(s.off, 20);
      // Two bare headers of 20 bytes, even when the arriving segment had options or data.
      EXPECT_EQ(s.ip_len, 40);
      EXPECT_EQ(s.data_len, 0u);
      EXPECT_EQ(s.win, 0);
      EXPECT_EQ(s.ttl, 64);
      EXPECT_EQ(s.ip_off, IP_DF);
      EXPECT_TRUE(s.ip_sum_ok);
      EXPECT_TRUE(s.tcp_sum_ok);
      EXPECT_EQ(tcpstat.resets_sent, 1u);
      EXPECT_EQ(tcpstat.control_sent, 1u);
    }
  }
}


// Enters TIME-WAIT as input does, under the registry and PCB locks.
struct tcptw *enter(struct tcpcb *tp) {
  // Fetched first, because after the call the record is reached through the PCB's proto_cb and tp
  // is not used again.
  struct inpcb *inp = tp->inpcb;
  mtx_lock(&tcbinfo.mtx);
  mtx_lock(&inp->mtx);
  tcp_twstart(tp);
  mtx_unlock(&tcbinfo.mtx);
  return (inp->version & PCBV_TIMEWAIT) ? static_cast<struct tcptw *>(inp->proto_cb) : nullptr;
}

// Finds the connection from kPeer:80 to kOwn:lport. It takes the registry lock itself, so it can't
// be called with tcbinfo.mtx held, and the guard has dropped the lock by the time the caller has
// the pointer.
struct inpcb *lookup(uint16_t lport) {
  mtx_guard g(&tcbinfo.mtx);
  return in_pcblookup_hash(&tcbinfo, addr(kPeer), htons(80), addr(kOwn), htons(lport), PCB_ANY_TABLE, 0);
}

TEST_F(tcp_tw, EnteringTimeWaitKeepsWhatAnswersAndTheReaperEndsItAfterTwoMsl) {
  struct tcpcb *tp = conn(TCPS_TIME_WAIT);
  struct inpcb *inp = tp->inpcb;
  struct socket *so = socket_of(tp);
  so->so_options = SO_REUSEADDR | SO_KEEPALIVE;
  // TCB_ACKNOW makes an ACK due on entry, so one segment is expected straight away; the timestamp
  // flag and ts_recent put the option on it.
  tp->flags |= TCB_ACKNOW | TCB_RCVD_TSTMP;
  tp->ts_recent = 0x01020304;
  tp->rcv_scale = 2;
  // The advertised edge lies 40000 bytes past rcv_nxt; the record has to carry that window on in
  // scaled form.
  tp->rcv_adv = tp->rcv_nxt + 40000;
  const int before = pcbs();
  // The clock doesn't move between here and entry, so this is also the timestamp value expected in
  // the ACK.
  const uint32_t entered = static_cast<uint32_t>(ticks);

  struct tcptw *tw = enter(tp);
  ASSERT_NE(tw, nullptr);
  // The PCB outlives the socket's detachment, which is why the count holds and the lookup below
  // still finds it.
  EXPECT_EQ(pcbs(), before);
  EXPECT_EQ(inp->socket, nullptr);
  EXPECT_EQ(so->so_pcb, nullptr);
  EXPECT_TRUE(so->so_state & SS_ISDISCONNECTED);
  EXPECT_EQ(tw->tw_so_options, SO_REUSEADDR | SO_KEEPALIVE);
  EXPECT_EQ(so->so_cred->cr_ref, 2u);  // the record holds them
  EXPECT_EQ(lookup(5000), inp);

  // The ACK that was due went out from the record.
  std::vector<segment> &out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].flags, TH_ACK);
  EXPECT_EQ(out[0].seq, 0x10101u);
  EXPECT_EQ(out[0].ack, 0x70001u);
  EXPECT_EQ(out[0].win, 10000);  // 40000 >> 2
  // Two no-operation bytes, then kind 8 with length 10, our clock, and the peer's ts_recent
  // 0x01020304 echoed as 1, 2, 3, 4: twelve bytes, a whole number of words.
  const Bytes ts = {1, 1, 8, 10, static_cast<uint8_t>(entered >> 24), static_cast<uint8_t>(entered >> 16),
                    static_cast<uint8_t>(entered >> 8), static_cast<uint8_t>(entered), 1, 2, 3, 4};
  EXPECT_EQ(out[0].options, ts);
  EXPECT_TRUE(out[0].tcp_sum_ok);
  EXPECT_EQ(tcpstat.acks_sent, 1u);

  // Twice the segment lifetime: 60 s, reaped at the slow timeout that
  // finds it expired.
  for (int half = 1; half < 120; half++) {
    advance(hz / 2);
    tcp_slowtimo();
  }
  EXPECT_EQ(lookup(5000), inp);
  advance(hz / 2);
  tcp_slowtimo();
  EXPECT_EQ(lookup(5000), nullptr);
  EXPECT_EQ(pcbs(), before - 1);
  EXPECT_EQ(tcpstat.conn_closed, 1u);
  // The record's hold on the credentials went with it; the reference that is left was there before
  // TIME-WAIT.
  EXPECT_EQ(so->so_cred->cr_ref, 1u);
}

// One record answers all four rows in turn: responding doesn't use it up, and sequence and
// acknowledgement are read from it each time.
TEST_F(tcp_tw, TimestampsGoOnlyOnAPlainAck) {
  struct row {
    const char *what;
    int flags;
    uint32_t recent;
    bool timestamps;
  };
  const row rows[] = {
      {"a plain ACK", TH_ACK, 77, true},
      {"a FIN", TH_ACK | TH_FIN, 77, false},
      {"a reset", TH_RST, 77, false},
      {"no timestamps agreed", TH_ACK, 0, false},
  };
  struct tcptw *tw = enter(conn(TCPS_TIME_WAIT));
  ASSERT_NE(tw, nullptr);
  ASSERT_TRUE(sent().empty());  // no ACK was due
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    clear_sent();
    tcpstat = {};
    // A zero tw_recent stands for a connection that agreed no timestamps, so even a plain ACK goes
    // out without the option.
    tw->tw_recent = r.recent;
    EXPECT_EQ(tcp_twrespond(tw, r.flags), 0);
    std::vector<segment> &out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, r.flags);
    EXPECT_EQ(out[0].options.size(), r.timestamps ? 12u : 0u);
    // The last of the twelve option bytes is the low byte of the echoed value, and 77 fits in that
    // byte.
    if (r.timestamps) EXPECT_EQ(out[0].options[11], 77);
    EXPECT_EQ(out[0].seq, tw->tw_snd_nxt);
    EXPECT_EQ(out[0].ack, tw->tw_rcv_nxt);
    EXPECT_TRUE(out[0].tcp_sum_ok);
    EXPECT_TRUE(out[0].ip_sum_ok);
    EXPECT_EQ(out[0].ip_off, IP_DF);
    EXPECT_EQ(tcpstat.segs_sent, 1u);
    // Any response with the ACK flag, the FIN included, counts as an ACK; the bare reset counts as
    // a control segment.
    EXPECT_EQ((r.flags & TH_ACK) ? tcpstat.acks_sent : tcpstat.control_sent, 1u);
  }
}

TEST_F(tcp_tw, ASpentZoneRecyclesTheOldestRecordOrClosesTheConnection) {
  struct tcptw *oldest = enter(conn(TCPS_TIME_WAIT, 5001));
  // Ten ticks between the two entries give the records different ages, so which one is the oldest
  // is not in doubt.
  advance(10);
  struct tcptw *younger = enter(conn(TCPS_TIME_WAIT, 5002));
  ASSERT_NE(oldest, nullptr);
  ASSERT_NE(younger, nullptr);

  // Long before either expires, a third connection takes the oldest record.
  mbuf_zones_fail_nth(1, tcptw_zone);
  struct tcpcb *third = conn(TCPS_TIME_WAIT, 5003);
  struct inpcb *inp = third->inpcb;
  // The same pointer comes back: the record is taken over in place, so from here on `oldest`
  // belongs to port 5003 and port 5001's connection is gone.
  EXPECT_EQ(enter(third), oldest);
  EXPECT_EQ(oldest->tw_inpcb, inp);
  EXPECT_EQ(lookup(5001), nullptr);
  ASSERT_NE(lookup(5002), nullptr);
  EXPECT_EQ(lookup(5002)->proto_cb, younger);
  EXPECT_EQ(tcpstat.conn_closed, 1u);

  // With no record at all to take, the connection just closes.
  mtx_lock(&tcbinfo.mtx);
  // Ports 5002 and 5003 hold the two records still in use, the second being the recycled one;
  // closing both leaves nothing to take over.
  for (uint16_t port : {5002, 5003}) {
    // The lookup is written out because the helper would take tcbinfo.mtx, which this loop already
    // holds.
    struct inpcb *p = in_pcblookup_hash(&tcbinfo, addr(kPeer), htons(80), addr(kOwn), htons(port), PCB_ANY_TABLE, 0);
    mtx_lock(&p->mtx);
    (void)tcp_twclose(static_cast<struct tcptw *>(p->proto_cb), 0);
  }
  mtx_unlock(&tcbinfo.mtx);
  mbuf_zones_fail_nth(1, tcptw_zone);
  // Counted before conn() makes its PCB, so an unchanged count means the new one was made and
  // closed again.
  const int before = pcbs();
  EXPECT_EQ(enter(conn(TCPS_TIME_WAIT, 5004)), nullptr);
  EXPECT_EQ(pcbs(), before);  // made and gone
  EXPECT_EQ(lookup(5004), nullptr);
}

TEST_F(tcp_tw, APortPairIsReusableOnceBothSequenceClocksPassedIt) {
  // At 100 ticks a second the initial send sequence moves 10485 a tick and
  // the peer's is assumed to move 2500.
  struct row {
    // snd_ahead and rcv_ahead say how far the record's next sequence numbers lie past the initial
    // ones, ours and the peer's.
    uint32_t elapsed, iss, snd_ahead, rcv_ahead;
    int want;
  };
  // After one tick our clock is at iss + 10485, past 10484, and the peer's at irs + 2500, past
  // 2499, so the pair is reusable; both have to be past. In the wrap row the clock reaches 10469
  // and the record stands at 9984, so the comparison has to be by signed difference.
  const row rows[] = {
      {0, 1000, 1, 1, 0},
      {1, 1000, 10484, 2499, 1},
      {1, 1000, 10485, 2499, 0},  // equal is not past
      {1, 1000, 10484, 2500, 0},
      {100, 1000, 1048499, 249999, 1},
      {100, 1000, 1048500, 0, 0},
      {1, 0xfffffff0u, 10000, 2000, 1},  // across the wrap
      {1, 1000, 0x80000000u, 0, 0},      // far ahead reads as behind: not reusable
  };
  // The figures in the table hold for this tick rate alone.
  ASSERT_EQ(hz, 100);
  for (const row &r : rows) {
    tcptw tw{};
    tw.tw_starttime = static_cast<uint32_t>(ticks) - r.elapsed;
    tw.tw_iss = r.iss;
    tw.tw_snd_nxt = r.iss + r.snd_ahead;
    tw.tw_irs = 500;
    tw.tw_rcv_nxt = 500 + r.rcv_ahead;
    EXPECT_EQ(tcp_twrecycleable(&tw), r.want) << r.elapsed << " " << r.snd_ahead << " " << r.rcv_ahead;
  }

  // The port lookup closes a record it may reuse.
  struct tcptw *tw = enter(conn(TCPS_TIME_WAIT, 5010));
  ASSERT_NE(tw, nullptr);
  // Ages the record by ten ticks without moving the clock: our sequence clock gains 104850 and the
  // peer's 25000.
  tw->tw_starttime -= 10;
  mtx_lock(&tcbinfo.mtx);
  // Null is the answer wanted: the lookup closes the record on its way and finds no other holder
  // of the port. The registry lock has to be held around it.
  EXPECT_EQ(in_pcblookup_local(&tcbinfo, addr(kOwn), htons(5010), PCB_ANY_TABLE, 0, 1), nullptr);
  mtx_unlock(&tcbinfo.mtx);
  EXPECT_EQ(lookup(5010), nullptr);
  EXPECT_EQ(tcpstat.conn_closed, 1u);
}

TEST_F(tcp_tw, AProbeCarriesThePcbsOptionsAndFollowsItsSourceRoute) {
  const uint8_t hop[4] = {10, 84, 1, 1};
  struct row {
    const char *what;
    Bytes options;
    uint16_t first;  // offset of the route's next address, 0 for none
    const uint8_t *dst;
    Bytes sent_options;
  };
  // Record route: type 7, length 7, pointer 4 to the first free slot, four empty bytes, and a
  // no-operation byte that pads the list to 8.
  const Bytes rr = {7, 7, 4, 0, 0, 0, 0, 1};
  // Type 131 is loose source routing. Its one address starts at offset 3, the value the row gives
  // as `first`.
  const Bytes lsrr = {131, 7, 4, 10, 84, 1, 1, 1};
  const Bytes lsrr_sent = {131, 7, 4, 10, 84, 1, 9, 1};  // the final destination takes the hop's place
  const row rows[] = {
      {"no options", {}, 0, kPeer, {}},
      {"record route", rr, 0, kPeer, rr},
      {"loose source route", lsrr, 3, hop, lsrr_sent},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    clear_sent();
    struct tcpcb *tp = conn(TCPS_ESTABLISHED, 5020);
    struct inpcb *inp = tp->inpcb;
    // Time to live and type of service get values of their own, so the checks below show that they
    // were taken from the PCB.
    inp->ttl = 33;
    inp->tos = 0x20;
    if (!r.options.empty()) {
      const struct ip_optrec rec = {static_cast<uint16_t>(r.options.size()), r.first};
      inp->ip_options = ip_saveoptions(&rec, r.options.data(), nullptr, M_WAITOK, 0);
    }
    // With a null mbuf passed to tcp_respond the segment is built from this template, which stays
    // the test's to free.
    struct mbuf *t = tcpip_maketemplate(inp);
    ASSERT_NE(t, nullptr);
    uint8_t *h = mtod(t, uint8_t *);
    // snd_una - 1 is a sequence number the peer has already acknowledged, which is what makes a
    // keepalive draw an answer. The flags argument of 0 goes out as a plain ACK.
    tcp_respond(tp, h, reinterpret_cast<struct tcphdr *>(h + TCPIP_TEMPLATE_TCP_OFF), nullptr, tp->rcv_nxt,
                tp->snd_una - 1, 0);
    m_freem(t);
    std::vector<segment> &out = sent();
    ASSERT_EQ(out.size(), 1u);
    const segment &s = out[0];
    EXPECT_EQ(s.ip_hlen, 20 + r.options.size());
    EXPECT_EQ(s.ip_options, r.sent_options);
    EXPECT_EQ(s.dst.s_addr, addr(r.dst).s_addr);
    EXPECT_EQ(s.sport, 5020);  // the TCP header right behind the options
    EXPECT_EQ(s.dport, 80);
    EXPECT_EQ(s.flags, TH_ACK);
    EXPECT_EQ(s.seq, 0x10000u);
    EXPECT_EQ(s.ack, 0x70001u);
    EXPECT_EQ(s.win, 65535);  // the free receive space, at most the unscaled largest
    EXPECT_EQ(s.ttl, 33);
    EXPECT_EQ(s.tos, 0x20);
    EXPECT_EQ(s.data_len, 0u);
    EXPECT_TRUE(s.ip_sum_ok);
    EXPECT_TRUE(s.tcp_sum_ok);
    (void)tcp_close(tp);
  }
}

TEST_F(tcp_tw, TheWindowOfAResponseIsTheFreeReceiveSpaceScaled) {
  struct row {
    uint32_t hiwat, cc, mbmax, mbcnt;
    uint8_t scale;
    uint16_t win;
  };
  // Free space is the lower of hiwat - cc and mbmax - mbcnt, and never below 0; it is capped at
  // 65535 << scale and then shifted. So 65536 >> 2 is 16384, 65536 - 60000 is 5536, and 2^20 >> 3
  // would be 131072 and is cut to 65535.
  const row rows[] = {
      {65536, 0, 1 << 20, 0, 2, 16384},
      {65536, 60000, 1 << 20, 0, 0, 5536},
      {65536, 0, 4096, 0, 0, 4096},    // the storage limit is the lower
      {65536, 0, 4096, 8192, 0, 0},    // storage over its limit
      {65536, 70000, 1 << 20, 0, 0, 0},  // bytes over the mark
      {1u << 20, 0, 1u << 22, 0, 3, 65535},  // capped at 65535 << 3
      {1u << 20, 0, 1u << 22, 0, 5, 32768},  // under 65535 << 5
  };
  for (const row &r : rows) {
    clear_sent();
    struct tcpcb *tp = conn(TCPS_ESTABLISHED, 5030);
    struct socket *so = socket_of(tp);
    so->so_rcv.sb_hiwat = r.hiwat;
    so->so_rcv.sb_cc = r.cc;
    so->so_rcv.sb_mbmax = r.mbmax;
    so->so_rcv.sb_mbcnt = r.mbcnt;
    tp->rcv_scale = r.scale;
    struct mbuf *t = tcpip_maketemplate(tp->inpcb);
    uint8_t *h = mtod(t, uint8_t *);
    tcp_respond(tp, h, reinterpret_cast<struct tcphdr *>(h + TCPIP_TEMPLATE_TCP_OFF), nullptr, 0, 0, 0);
    m_freem(t);
    // The counts were set by hand with no data behind them, so they go back to 0 before tcp_close
    // has to deal with the socket.
    so->so_rcv.sb_cc = 0;
    so->so_rcv.sb_mbcnt = 0;
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].win, r.win) << r.hiwat << " " << r.cc << " " << r.mbmax << " " << r.mbcnt;
    (void)tcp_close(tp);
  }
}


// The storage belongs to the test's vector, so releasing the mbuf must not free it.
void no_free(void *, void *) {}

TEST_F(tcp_tw, ASegmentInReadOnlyStorageIsAnsweredFromACopy) {
  arriving a;
  a.ack = 1000;
  Bytes b = segment_bytes(a);
  const Bytes original = b;
  struct mbuf *m = m_gethead(M_WAITOK, MT_DATA);
  // The mbuf points straight at b's bytes and is marked read-only; b has to outlive it, and any
  // write in place would show in b.
  m_extadd(m, b.data(), static_cast<u_int>(b.size()), no_free, nullptr, M_RDONLY, EXT_DRIVER);
  m->m_len = m->m_pkthdr.len = static_cast<int32_t>(b.size());
  tcp_sendreset(m, 20);
  std::vector<segment> &out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].flags, TH_RST);
  EXPECT_EQ(out[0].seq, 1000u);
  EXPECT_EQ(b, original);  // the storage was not written
}

TEST_F(tcp_tw, WithoutBuffersNothingIsSentAndNothingLeaks) {
  // The n-th packet-buffer allocation fails.
  struct row {
    const char *what;
    // Which allocation fails, counted from 1; 0 lets all succeed.
    int fail;
    size_t segments;
  };
  // The template is the first buffer the keepalive timer asks for and the segment the second, so
  // failing either one leaves nothing to send.
  const row keepalive[] = {
      {"no template", 1, 0},
      {"no segment", 2, 0},
      {"both there", 0, 1},
  };
  for (const row &r : keepalive) {
    SCOPED_TRACE(r.what);
    clear_sent();
    tcpstat = {};
    struct tcpcb *tp = conn(TCPS_ESTABLISHED, 5040);
    // Sets the last receipt a full idle period back, so the timer finds the connection due for a
    // probe.
    tp->rcvtime = static_cast<uint32_t>(ticks - tcp_keepidle);
    tcp_slowtimo();
    // Armed after conn(), so that buffers used in making the connection don't count towards the
    // failing one.
    mbuf_zones_fail_nth(r.fail, zone_mbuf);
    callout_reset(tp->keep_timer, 1, tcp_timer_keep, tp);
    advance(1);
    // Disarmed before the checks, so that a failure still waiting can't hit an allocation of the
    // next row.
    mbuf_zones_fail_nth(0);
    EXPECT_EQ(sent().size(), r.segments);
    // The probe is counted even when no buffer was there to send it.
    EXPECT_EQ(tcpstat.keep_probes, 1u);
    EXPECT_TRUE(callout_pending(tp->keep_timer));  // the next probe stays due
    (void)tcp_close(tp);
  }
  // From TIME-WAIT the shortage is reported.
  struct tcptw *tw = enter(conn(TCPS_TIME_WAIT, 5041));
  ASSERT_NE(tw, nullptr);
  mbuf_zones_fail_nth(1, zone_mbuf);
  EXPECT_EQ(tcp_twrespond(tw, TH_ACK), ENOBUFS);
  mbuf_zones_fail_nth(0);
  EXPECT_EQ(tcpstat.segs_sent, 0u);
}

}  // namespace
