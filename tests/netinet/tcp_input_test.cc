// TCP input over the started family: crafted IPv4 segments fed to
// tcp_input against PCBs of the TCP registry whose connections the cases
// put in the states they need. What input asks of its neighbours is caught
// by wraps: the segments output is asked for (with the connection's send
// state at the call), the resets and ACKs it answers with, the calls of
// the SYN cache and the time-wait handler, the round-trip samples and the
// console. Counters are read by their position in the exported statistics
// record.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "inet_start.h"
#include "libkern/itable.h"
#include "kmem_hooks.h"
#include "machine/in_cksum.h"
#include "net/if_var.h"
#include "net/nh_index.h"
#include "net/route.h"
#include "net/route_table.h"
#include "netinet/in.h"
#include "netinet/in_pcb.h"
#include "netinet/in_proto.h"
#include "netinet/ip.h"
#include "netinet/ip_var.h"
#include "netinet/udp_var.h"
#include "netinet/tcp.h"
#include "netinet/tcp_seq.h"
#include "netinet/tcp_var.h"
#include "netinet6/ip6_var.h"
#include "sys/callout.h"
#include "sys/domain.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/mbuf.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/ucred.h"

namespace {

// One call of tcp_output, with the send state it found.
struct output_call {
  tcpcb *tp;
  // Copied at the call because input moves these fields again once output returns: a fast
  // retransmit shows snd_cwnd at one segment here, while the connection afterwards holds the
  // threshold plus three segments.
  uint32_t snd_nxt, snd_cwnd, flags;
};
// One answer of tcp_respond.
struct reply {
  // Null when the answer belongs to no connection, as for a closed port.
  tcpcb *tp;
  // Set when tcp_respond was given an mbuf; the wrap takes this as the sign that the received
  // packet itself is turned round rather than a template sent.
  bool reused_packet;
  uint32_t ack, seq;
  int flags;
  uint32_t dst;        // the address it goes to, network order
  uint16_t dst_port;   // network order
  bool v6;             // the header answered is IPv6
  uint8_t dst6[16];    // then the address it goes to
};
// The key is held by value so that a case can still read it after tcp_input has returned.
struct syncache_call {
  std::string what;
  tcp_connkey key;
};

// The wraps fill these records while tcp_input runs and SetUp empties them. A case that counts
// entries over several segments has to clear them itself between steps.
std::vector<output_call> outputs;
std::vector<reply> replies;
std::vector<syncache_call> syncache_calls;
std::vector<int> rtt_samples;
std::vector<tcpcb *> timewaits;
std::string console;
// What output does beyond being recorded (a case's model of sending).
std::function<void(tcpcb *)> on_output;
// A time-wait PCB and what its handler does: close it for a new SYN (the
// segment is looked up again) or take the segment.
inpcb *tw_pcb;
bool tw_closes;
struct tw_call {
  int flags, tlen;
};
std::vector<tw_call> tw_calls;
// Zero makes both the add and the expand wrap report that nothing was done; any other value makes
// add swallow the segment and expand hand out `expanded`.
int syncache_answer;
socket *expanded;  // the socket syncache_expand hands back

}  // namespace

extern "C" {
// Under the linker's wrap naming, calls of tcp_output end up here and no segment is built. Nothing
// advances snd_nxt or starts a timer unless on_output does it, so the cases that need outstanding
// data set it up with unacked().
int __wrap_tcp_output(tcpcb *tp) {
  // Recorded before on_output runs, so the entry holds the state input prepared and not what the
  // sending model made of it.
  outputs.push_back({tp, tp->snd_nxt, tp->snd_cwnd, tp->flags});
  if (on_output) on_output(tp);
  return 0;
}
// Stands in for the sender of resets and bare ACKs. It works out where the answer would go from
// the header it is given and takes over the mbuf, if there is one.
void __wrap_tcp_respond(tcpcb *tp, void *ipgen, tcphdr *th, mbuf *m, uint32_t ack, uint32_t seq, int flags) {
  // The IPv4 view serves for both families at first: the version sits in the upper half of the
  // first byte of either header, and the rest is read only once the family is known.
  auto *ip = static_cast<struct ip *>(ipgen);
  // A reused packet is answered to its source; a template goes to its destination.
  uint16_t port = m != nullptr ? th->th_sport : th->th_dport;
  reply r{tp, m != nullptr, ack, seq, flags, 0, port, (ip->ip_vhl >> 4) == 6, {}};
  // An IPv6 header has its source address at byte 8 and its destination at byte 24; a reused
  // packet is answered to the source, a template goes to the destination.
  if (r.v6)
    memcpy(r.dst6, static_cast<uint8_t *>(ipgen) + (m != nullptr ? 8 : 24), 16);
  else
    r.dst = m != nullptr ? ip->ip_src.s_addr : ip->ip_dst.s_addr;
  replies.push_back(r);
  // Freed last, since ipgen and th may point into this very packet and the record above is read
  // from them.
  if (m != nullptr) m_freem(m);
}
// With answer 0 the mbuf stays with the caller. With 1 the segment counts as taken: the mbuf is
// freed here and *sop is cleared, so the caller has no socket to go on with.
int __wrap_syncache_add(tcp_connkey *key, tcpopt *, tcphdr *, socket **sop, mbuf *m, int, int) {
  syncache_calls.push_back({"add", *key});
  if (syncache_answer == 0) return 0;
  m_freem(m);
  *sop = nullptr;
  return 1;
}
// Unlike add, this wrap leaves the mbuf alone even on success, because the segment that completes
// a handshake is processed further on the socket handed back.
int __wrap_syncache_expand(tcp_connkey *key, tcphdr *, socket **sop, mbuf *) {
  syncache_calls.push_back({"expand", *key});
  if (syncache_answer == 0) return 0;
  *sop = expanded;
  return 1;
}
// Recording is all that happens here and in the next wrap; a case checks that the call was made,
// and with which key.
void __wrap_syncache_chkrst(tcp_connkey *key, tcphdr *) { syncache_calls.push_back({"chkrst", *key}); }
void __wrap_syncache_badack(tcp_connkey *key) { syncache_calls.push_back({"badack", *key}); }
void __real_tcp_xmit_timer(tcpcb *tp, int rtt);
// Samples are noted and then passed to the real routine, so the round-trip estimate and the
// timeout derived from it still develop as they would without the wrap.
void __wrap_tcp_xmit_timer(tcpcb *tp, int rtt) {
  rtt_samples.push_back(rtt);
  __real_tcp_xmit_timer(tp, rtt);
}
// Plays the time-wait handler for the one PCB in tw_pcb, which a case must set before sending. A
// return of 1 leaves the mbuf to the caller, which repeats its lookup; on 0 the segment has been
// consumed.
int __wrap_tcp_timewait(tcptw *, tcpopt *, tcphdr *th, mbuf *m, int tlen) {
  tw_calls.push_back({th->th_flags, tlen});
  // The PCB arrives locked, so both paths must release it; detaching comes after the release.
  mtx_unlock(&tw_pcb->mtx);
  if (tw_closes) {
    in_pcbdetach(tw_pcb);
    return 1;
  }
  m_freem(m);
  return 0;
}
// Entering time-wait is modelled as closing the connection. alive() therefore turns false just as
// for a plain close, and the two are told apart by whether `timewaits` grew. Cases use the entries
// for their number, not to reach the control block.
void __wrap_tcp_twstart(tcpcb *tp) {
  timewaits.push_back(tp);
  (void)tcp_close(tp);
}
// Collects console text in `console`. A message of more than 511 characters would be cut there,
// while the return value stays the full length vsnprintf computed.
int __wrap_halvern_printf(const char *fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  console += buf;
  return n;
}
}

namespace {

// The result goes straight into header and socket address fields, so it is in network order; no
// htonl is to be applied to it.
in_addr ip4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  uint8_t k[4] = {a, b, c, d};
  return in_addr{in_addr_from_bytes(k)};
}

const in_addr kSelf = ip4(10, 0, 0, 1), kPeer = ip4(10, 1, 0, 9);
constexpr uint16_t kSelfPort = 5000, kPeerPort = 4000;
// The port of the PCB made last: segments go there unless they say.
uint16_t cur_port = kSelfPort;
// A SYN uses up one sequence number, so our first data byte is 1001 and the peer's is 5001. Most
// expectations below are written as offsets from these two.
constexpr uint32_t kIss = 1000, kIrs = 5000;
// Bytes per segment; conn() puts it into maxseg, so a congestion window of 10 * kMss means ten
// segments.
constexpr uint32_t kMss = 1000;

// Counters by their word in the exported record.
uint32_t stat(int word) { return reinterpret_cast<const uint32_t *>(&tcpstat)[word]; }

// A segment from the peer, as IPv4 input hands it on.
struct seg {
  // The defaults form a bare ACK that fits a fresh conn() exactly: sequence 5001 equals rcv_nxt
  // and acknowledgement 1001 equals snd_una. A case changes only what it is about.
  in_addr src = kPeer, dst = kSelf;
  // cur_port is read when the object is made. A segment created before pcb() or conn() keeps the
  // older port, and one meant for an earlier PCB needs to().
  uint16_t sport = kPeerPort, dport = cur_port;
  uint32_t seq = kIrs + 1, ack = kIss + 1;
  int flags = TH_ACK;
  uint16_t win = 65535;
  uint16_t urp = 0;
  std::vector<uint8_t> options;
  std::string data;
  uint8_t ttl = 64;
  int ip_options = 0;  // bytes of IP options (NOPs)
  // Counted in 32-bit words like the header field: 4 states 16 bytes, less than the smallest TCP
  // header, and 15 states 60 bytes. Zero means the true offset.
  int offset_words = 0;  // a data offset to state instead of the right one
  bool bad_sum = false;
  int long_by = 0;  // bytes the IP length states beyond the packet
  // Or-ed into the mbuf's flags after building; this is how a segment is marked as received by
  // link broadcast without any change to its bytes.
  uint32_t mflags = 0;

  // The setters return the object itself, so calls chain on a temporary. The result has to be sent
  // or copied within the same statement, since the reference dies with the temporary.
  seg &f(int v) { flags = v; return *this; }
  seg &s(uint32_t v) { seq = v; return *this; }
  seg &a(uint32_t v) { ack = v; return *this; }
  seg &d(std::string v) { data = std::move(v); return *this; }
  seg &w(uint16_t v) { win = v; return *this; }
  seg &to(uint16_t port) { dport = port; return *this; }
  // The timestamps option, padded.
  seg &ts(uint32_t val, uint32_t ecr) {
    // Two NOPs followed by kind 8 and length 10 put the value at byte 4 and the echo at byte 8.
    // The twelve bytes need no further padding and make the TCP header 32 bytes long.
    uint8_t o[12] = {1, 1, 8, 10};
    uint32_t v = htonl(val), e = htonl(ecr);
    memcpy(o + 4, &v, 4);
    memcpy(o + 8, &e, 4);
    options.insert(options.end(), o, o + 12);
    return *this;
  }
  seg &opt(std::initializer_list<uint8_t> o) {
    // The data offset counts whole words, so NOPs fill up the last one: {3, 3, 7} becomes the four
    // bytes 3, 3, 7, 1.
    options.insert(options.end(), o);
    while (options.size() % 4) options.push_back(1);
    return *this;
  }

  // Lays the whole packet out in one flat array, copies it into an mbuf and patches length and
  // checksum there. The caller owns the mbuf until it passes it to tcp_input or frees it.
  mbuf *build() const {
    int hlen = 20 + ip_options;
    int thlen = 20 + static_cast<int>(options.size());
    int total = hlen + thlen + static_cast<int>(data.size());
    // The array starts zeroed, so the TCP checksum field is zero while the sum is taken, as the
    // checksum rule requires. The IP header checksum is left at zero.
    std::vector<uint8_t> b(static_cast<size_t>(total));
    auto *ip = reinterpret_cast<struct ip *>(b.data());
    // The low half holds the header length in words: 20 bytes give 0x45, and 28 bytes with eight
    // of options give 0x47.
    ip->ip_vhl = static_cast<uint8_t>(0x40 | (hlen / 4));
    ip->ip_len = htons(static_cast<uint16_t>(total));
    ip->ip_ttl = ttl;
    ip->ip_p = 6;
    ip->ip_src = src;
    ip->ip_dst = dst;
    memset(b.data() + 20, 1, static_cast<size_t>(ip_options));
    auto *th = reinterpret_cast<tcphdr *>(b.data() + hlen);
    th->th_sport = htons(sport);
    th->th_dport = htons(dport);
    th->th_seq = htonl(seq);
    th->th_ack = htonl(ack);
    // The offset occupies the upper four bits, so a 20-byte header is stored as 0x50. The field
    // cannot express more than 60 bytes, which limits `options` to 40.
    th->th_off = static_cast<uint8_t>((offset_words != 0 ? offset_words : thlen / 4) << 4);
    th->th_flags = static_cast<uint8_t>(flags);
    th->th_win = htons(win);
    th->th_urp = htons(urp);
    memcpy(b.data() + hlen + 20, options.data(), options.size());
    memcpy(b.data() + hlen + thlen, data.data(), data.size());
    mbuf *m = m_devget(b.data(), total, 0, 0, nullptr);
    uint32_t tlen = static_cast<uint32_t>(total - hlen);
    // Bytes 2 and 3 of the IP header hold the total length. Only the stated value grows; the mbuf
    // keeps its true size, and the TCP checksum is still taken over the true length.
    if (long_by != 0) {
      uint16_t stated = htons(static_cast<uint16_t>(total + long_by));
      m_copyback(m, 2, 2, &stated);
    }
    // The pseudo header, added up as 16-bit words in network order: both addresses, the protocol
    // and the TCP length. For five bytes of data and no options that length is 25.
    uint32_t pseudo = (src.s_addr >> 16) + (src.s_addr & 0xffff) + (dst.s_addr >> 16) + (dst.s_addr & 0xffff) +
                      htons(6) + htons(static_cast<uint16_t>(tlen));
    // Starts at the TCP header and covers header, options and data. Every other defect a case
    // plants is already in place, so such a segment still passes the checksum and fails for the
    // reason under test.
    uint16_t sum = in_checksum(m, static_cast<int>(tlen), hlen, pseudo);
    // Flipping a fixed set of bits gives a value that differs from the right one whatever that
    // was.
    if (bad_sum) sum ^= 0x5a5a;
    // The checksum field lies 16 bytes into the TCP header, behind any IP options.
    m_copyback(m, hlen + 16, 2, reinterpret_cast<const uint8_t *>(&sum));
    m->m_flags |= mflags;
    return m;
  }
  void send() const {
    mbuf *m = build();
    // The offset tells input where the TCP header begins. tcp_input takes the mbuf over, so
    // nothing is freed here.
    tcp_input(m, 20 + ip_options);
  }
};

// A segment from the peer over IPv6, as the IPv6 switch hands it on:
// optionally behind a destination-options header.
constexpr uint8_t kSelf6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
// Reads 2001:db8:1::9; the console case at the end of the file spells this address out.
constexpr uint8_t kPeer6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
struct seg6 {
  uint8_t src[16], dst[16];
  uint16_t sport = kPeerPort, dport = cur_port;
  // As in `seg`, the defaults match a fresh conn(), so an unchanged object is a bare ACK with
  // nothing new in it.
  uint32_t seq = kIrs + 1, ack = kIss + 1;
  int flags = TH_ACK;
  std::string data;
  bool dest_opts = false;
  bool bad_sum = false;
  // Shortens the packet and leaves what remains of the TCP header zeroed: a cut of 4 keeps 16
  // bytes.
  int cut = 0;  // bytes of the TCP header left out
  uint8_t hlim = 64;
  seg6() {
    memcpy(src, kPeer6, 16);
    memcpy(dst, kSelf6, 16);
  }
  seg6 &f(int v) { flags = v; return *this; }
  seg6 &s(uint32_t v) { seq = v; return *this; }
  seg6 &a(uint32_t v) { ack = v; return *this; }
  seg6 &d(std::string v) { data = std::move(v); return *this; }
  seg6 &from(const uint8_t a6[16]) { memcpy(src, a6, 16); return *this; }
  seg6 &to(const uint8_t a6[16]) { memcpy(dst, a6, 16); return *this; }
  // Where the TCP header starts: 40 bytes in, or 48 behind the eight-byte destination-options
  // header.
  int off() const { return 40 + (dest_opts ? 8 : 0); }

  mbuf *build() const {
    int tcplen = 20 + static_cast<int>(data.size()) - cut;
    int total = off() + tcplen;
    std::vector<uint8_t> b(static_cast<size_t>(total));
    b[0] = 0x60;
    // The payload length counts all that follows the fixed 40 bytes, extension header included: 20
    // for a bare segment, 28 for one behind destination options.
    b[4] = static_cast<uint8_t>((total - 40) >> 8);
    b[5] = static_cast<uint8_t>(total - 40);
    b[6] = dest_opts ? 60 : 6;
    b[7] = hlim;
    memcpy(&b[8], src, 16);
    memcpy(&b[24], dst, 16);
    // A stated header length of 0 means eight bytes in all. Two bytes of next header and length,
    // two of PadN type and length and four of zeros fill it exactly.
    if (dest_opts) {
      b[40] = 6;  // next header TCP, length 0, a PadN of four
      b[42] = 1;
      b[43] = 4;
    }
    // A cut header gets no fields and no checksum. With a cut of 4 the packet ends at byte 16 of
    // the TCP header, just where the checksum would begin.
    if (cut == 0) {
      auto *th = reinterpret_cast<tcphdr *>(b.data() + off());
      th->th_sport = htons(sport);
      th->th_dport = htons(dport);
      th->th_seq = htonl(seq);
      th->th_ack = htonl(ack);
      th->th_off = 5 << 4;
      th->th_flags = static_cast<uint8_t>(flags);
      th->th_win = htons(65535);
      memcpy(b.data() + off() + 20, data.data(), data.size());
    }
    mbuf *m = m_devget(b.data(), total, 0, 0, nullptr);
    if (cut == 0) {
      // in6_cksum adds the pseudo header by itself, so unlike in seg::build none is summed up by
      // hand.
      uint16_t sum = in6_cksum(m, 6, static_cast<uint32_t>(off()), static_cast<uint32_t>(tcplen));
      if (bad_sum) sum ^= 0x5a5a;
      m_copyback(m, off() + 16, 2, reinterpret_cast<const uint8_t *>(&sum));
    }
    return m;
  }
  // The switch row's answer: 257 taken, 258 dropped.
  int send() const {
    mbuf *m = build();
    // tcp6_input takes the offset by pointer, so it needs a variable of its own.
    int offset = off();
    return tcp6_input(&m, &offset, 6);
  }
};

// A host route by default only: the prefix length can be given, and the suite uses 16 to cover the
// whole network of the peer.
rtentry_t *host_route(rtb *t, in_addr a, rnh_t *nh, uint16_t plen = 32) {
  return rt_add(t, plen, &a.s_addr, 0, RTT_USER, 0, 0, nh, nullptr);
}

domain inet_dom = [] {
  domain d{};
  d.dom_family = AF_INET;
  return d;
}();
// Sockets of pcb6() use this row too. What makes a connection IPv6 here is the version flags on
// its PCB, not the domain of its protocol entry.
protosw tcp_sw = [] {
  protosw p{};
  p.pr_protocol = 6;
  p.pr_domain = &inet_dom;
  return p;
}();
// The next hop of the peer's network. Only its type is set, so it leads to no interface family.
rnh_t unicast_nh = [] {
  rnh_t nh{};
  nh.rnh_type = RNH_UNICAST;
  return nh;
}();

// Settings a case changes, restored after it.
struct settings {
  // Points at the global itself, so that one loop can put every saved value back.
  int *var;
  int saved;
};

// Shared ground of all suites here. Recorders, sockets and settings start afresh for each case,
// while the started stack, its routes and its statistics live on through the process. Counters
// must therefore be compared as differences and never as absolute values.
class tcp_input_base : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The suite names below are aliases of this class, so the function runs once for each of them.
    // The flag makes sure the stack is started and the routes are added only the first time.
    static bool started;
    if (started) return;
    started = true;
    // Timeouts are products of hz, so with zero they would all shrink to nothing; it gets a value
    // before the stack starts.
    if (hz == 0) hz = 100;
    inet_start();
    if (maxsockets < 4096) maxsockets = 4096;
    // Checked first because a mutex must not be initialised twice, and the start above may have
    // done it already.
    if (!mtx_initialized(&accept_mtx)) mtx_init(&accept_mtx, "accept", nullptr, MTX_DEF);
    if (!mtx_initialized(&so_global_mtx)) mtx_init(&so_global_mtx, "so_glabel", nullptr, MTX_DEF);
    rtb *t = rt_table_get(2, 0);
    ASSERT_NE(t, nullptr);
    ASSERT_NE(host_route(t, kSelf, rt_table_perm_nh(t, RNH_LOCAL)), nullptr);
    ASSERT_NE(host_route(t, ip4(10, 1, 0, 0), &unicast_nh, 16), nullptr);
  }
  void SetUp() override {
    outputs.clear();
    replies.clear();
    syncache_calls.clear();
    rtt_samples.clear();
    timewaits.clear();
    console.clear();
    kmem::log().clear();
    on_output = nullptr;
    tw_calls.clear();
    tw_closes = false;
    syncache_answer = 0;
    expanded = nullptr;
    // A known clock that the cases move by hand, so times come out exact: a segment timed at ticks
    // - 7 gives a sample of 7.
    ticks = 100000;
    // Ports restart at 5000 for each case, which is why literal ports in expected texts hold
    // whatever ran before.
    next_port = cur_port = kSelfPort;
    // These are saved, not reset: a case starts with the values of the running stack. A setting
    // outside this list has to be pushed onto `saved` by the case that changes it.
    for (int *v : {&log_in_vain, &blackhole, &drop_synfin, &tcp_do_newreno, &tcp_insecure_rst, &tcp_rst_syn_ack,
                   &tcp_do_rfc3042, &tcp_delack_enabled, &tcp_minmssoverload, &tcp_do_rfc1323_paws})
      saved.push_back({v, *v});
  }
  void TearDown() override {
    // Put back before the connections are closed, so closing runs under the usual settings.
    for (settings &s : saved) *s.var = s.saved;
    // Two passes, connections first and buffers second: closing may still use the socket buffers
    // and their mutexes, so these have to last until the final PCB is gone.
    for (socket &so : sockets) {
      auto *p = static_cast<inpcb *>(so.so_pcb);
      // Null means the case itself already saw its connection closed.
      if (p == nullptr) continue;
      // Must be asked before intotcpcb: the proto_cb of a time-wait PCB points at a record of
      // another kind, and tcp_close would treat it as a control block.
      if (p->version & PCBV_TIMEWAIT)
        in_pcbdetach(p);
      else if (tcpcb *tp = intotcpcb(p))
        (void)tcp_close(tp);
      else
        in_pcbdetach(p);
    }
    for (socket &so : sockets) {
      sbflush(&so.so_rcv);
      sbflush(&so.so_snd);
      mtx_destroy(&so.so_rcv.sb_mtx);
      mtx_destroy(&so.so_snd.sb_mtx);
    }
  }

  // A PCB of the TCP registry bound to our address and a port of its own,
  // with its control block; connected to the peer unless `listening`.
  tcpcb *pcb(bool listening = false, uint32_t options = 0, bool same_port = false) {
    // The first PCB of a case gets 5000, the next 5001 and so on, and cur_port follows so that new
    // segments aim at it. same_port shares the previous port instead; the bind then depends on
    // SO_REUSEPORT for both sockets.
    uint16_t lport = cur_port = same_port ? cur_port : next_port++;
    socket &so = sockets.emplace_back();
    so.so_type = SOCK_STREAM;
    so.so_options = options;
    so.so_cred = &cred;
    so.so_lrid = SO_LRID_NONE;
    so.so_proto = &tcp_sw;
    so.so_count = 1;
    // Room for 65536 bytes, one more than the window conn() advertises, so the buffer limits
    // nothing until a case lowers sb_hiwat.
    so.so_rcv.sb_hiwat = so.so_snd.sb_hiwat = 65536;
    so.so_rcv.sb_mbmax = so.so_snd.sb_mbmax = 8 * 65536;
    mtx_init(&so.so_rcv.sb_mtx, "so_rcv", nullptr, MTX_DEF);
    mtx_init(&so.so_snd.sb_mtx, "so_snd", nullptr, MTX_DEF);
    // Allocation hangs the PCB on so_pcb, which the next line picks up.
    EXPECT_EQ(in_pcballoc(&so, &tcbinfo, "tcpinp"), 0);
    auto *inp = static_cast<inpcb *>(so.so_pcb);
    inp->version |= PCBV_IPV4;
    sockaddr_in sin{};
    sin.sin_len = 16;
    sin.sin_family = AF_INET;
    sin.sin_port = htons(lport);
    sin.sin_addr = kSelf;
    // The bind must come before the foreign end is filled in, since that is the order a real
    // socket goes through and it files the PCB under its local port.
    EXPECT_EQ(in_pcbbind(inp, reinterpret_cast<sockaddr *>(&sin), &cred), 0);
    if (listening) {
      so.so_options |= SO_ACCEPTCONN;
      so.so_qlimit = 5;
    } else {
      // The peer's end is written in directly in place of a connect call. The PCB was filed
      // without it, so it has to be rehashed or a lookup by both addresses and ports would miss
      // it.
      inp->foreign_addr.ipa_v4 = kPeer;
      inp->foreign_port = htons(kPeerPort);
      in_pcbrehash(inp);
    }
    tcpcb *tp = tcp_newtcpcb(inp);
    EXPECT_NE(tp, nullptr);
    return tp;
  }

  // An IPv6 PCB of the TCP registry at our address and a port of its
  // own, with its control block; connected to the peer unless `listening`
  // (then bound to the unspecified address).
  tcpcb *pcb6(bool listening = false) {
    // The IPv6 twin of pcb(), with neither the options nor the shared port.
    uint16_t lport = cur_port = next_port++;
    socket &so = sockets.emplace_back();
    so.so_type = SOCK_STREAM;
    so.so_cred = &cred;
    so.so_lrid = SO_LRID_NONE;
    so.so_proto = &tcp_sw;
    so.so_count = 1;
    so.so_rcv.sb_hiwat = so.so_snd.sb_hiwat = 65536;
    so.so_rcv.sb_mbmax = so.so_snd.sb_mbmax = 8 * 65536;
    mtx_init(&so.so_rcv.sb_mtx, "so_rcv", nullptr, MTX_DEF);
    mtx_init(&so.so_snd.sb_mtx, "so_snd", nullptr, MTX_DEF);
    EXPECT_EQ(in_pcballoc(&so, &tcbinfo, "tcpinp"), 0);
    auto *inp = static_cast<inpcb *>(so.so_pcb);
    inp->version |= PCBV_IPV6 | PCBV_IPV6_PROTO;
    // No bind is made here. Port and addresses are written first and in_pcbinshash files the PCB
    // once, so all of them must be in place before that call.
    inp->local_port = htons(lport);
    if (listening) {
      // The local address stays all zero for a listener, so it accepts segments to any address of
      // ours.
      so.so_options |= SO_ACCEPTCONN;
      so.so_qlimit = 5;
    } else {
      memcpy(&inp->local_addr, kSelf6, 16);
      memcpy(&inp->foreign_addr, kPeer6, 16);
      inp->foreign_port = htons(kPeerPort);
    }
    EXPECT_EQ(in_pcbinshash(inp), 0);
    tcpcb *tp = tcp_newtcpcb(inp);
    EXPECT_NE(tp, nullptr);
    return tp;
  }

  // A connection in `state` with everything sent acknowledged: our next
  // byte kIss + 1, the peer's kIrs + 1, both windows 65535, segment size
  // kMss.
  tcpcb *conn(int state = TCPS_ESTABLISHED, bool v6 = false) {
    // Builds on a new PCB each time, so a loop may call it for every row; cur_port then points at
    // the latest one.
    tcpcb *tp = v6 ? pcb6() : pcb();
    // The state is set outright with no handshake behind it. A case in SYN-SENT has to move
    // snd_una back to kIss itself, because the lines below count our SYN as acknowledged.
    tp->state = state;
    // Without these requests neither scaling nor timestamps are in play, so window values are
    // plain bytes and segments may come without options.
    tp->flags &= ~(TCB_REQ_SCALE | TCB_REQ_TSTMP);
    // Recovery here is NewReno's; the SACK scoreboard has its own tests.
    tp->sack_enable = 0;
    tp->iss = kIss;
    // All four are equal when nothing is outstanding; an ACK above 1001 would thus acknowledge
    // data that was never sent.
    tp->snd_una = tp->snd_nxt = tp->snd_max = tp->snd_up = kIss + 1;
    tp->irs = kIrs;
    tp->rcv_nxt = tp->rcv_up = kIrs + 1;
    // The right edge of the window already offered. Cases that want a smaller window have to pull
    // this back as well as shrink the buffer.
    tp->rcv_adv = tp->rcv_nxt + 65535;
    tp->rcv_wnd = 65535;
    tp->snd_wnd = 65535;
    // Sequence and acknowledgement of the segment that last set the send window. They equal the
    // defaults of `seg`, so a default segment moves the window only if it offers a larger one.
    tp->snd_wl1 = kIrs + 1;
    tp->snd_wl2 = kIss + 1;
    tp->last_ack_sent = tp->rcv_nxt;
    tp->maxseg = kMss;
    // Ten segments lie below the 65535-byte send window. Cases about the ACK fast path raise this
    // to 2 * 65535 first.
    tp->snd_cwnd = 10 * kMss;
    // As high as it goes, so the connection is in slow start and each ACK of new data opens the
    // window by a segment until something lowers the threshold.
    tp->snd_ssthresh = TCP_MAXWIN_SCALED;
    if (state >= TCPS_ESTABLISHED) tp->inpcb->socket->so_state |= SS_ISCONNECTED;
    return tp;
  }

  // `n` bytes sent and not yet acknowledged, held in the send buffer.
  static void unacked(tcpcb *tp, uint32_t n) {
    // Counts from the current snd_una and adds to what the buffer holds, so it is meant for a
    // connection with nothing outstanding.
    std::vector<uint8_t> bytes(n, 'x');
    sbappendstream(&tp->inpcb->socket->so_snd, m_devget(bytes.data(), static_cast<int>(n), 0, 0, nullptr));
    tp->snd_nxt = tp->snd_max = tp->snd_una + n;
    // Real sending would have started this timer. Duplicate ACKs are only counted while it runs,
    // so the recovery cases depend on it.
    callout_reset(tp->rexmt_timer, tp->rxtcur, tcp_timer_rexmt, tp);
  }

  // Whether the connection still has its PCB.
  bool alive(const inpcb *p) const {
    // Compares pointers without following p, so it can be asked about a PCB that has already been
    // freed.
    for (const socket &so : sockets)
      if (so.so_pcb == p) return true;
    return false;
  }
  static std::string received(const tcpcb *tp) {
    const sockbuf &sb = tp->inpcb->socket->so_rcv;
    std::string out;
    // Follows the chain without removing anything, so repeated calls return all data since the
    // start of the case, not just the newest.
    for (const mbuf *m = sb.sb_mb; m != nullptr; m = m->m_next) out.append(mtod(m, const char *), m->m_len);
    return out;
  }

  ucred cred{};
  // A deque because its elements stay where they are when more are added; each PCB keeps a pointer
  // to its socket.
  std::deque<socket> sockets;
  uint16_t next_port = kSelfPort;
  std::vector<settings> saved;
};

// ---- acceptance ---------------------------------------------------------------

using tcp_input_accept = tcp_input_base;

TEST_F(tcp_input_accept, SegmentsToAClosedPortAreCheckedCountedAndAnswered) {
  enum answer { none, rst, rst_ack };
  struct row {
    const char *what;
    seg s;
    // The three settings a row runs under, written to the globals before its segment is sent.
    int drop_synfin, blackhole, log;
    int word;  // the counter that counts it, -1 none
    answer ans;
    uint32_t seq, ack;
    const char *line;
  };
  // Nothing is bound in this case, so port 5000 is closed. The SYN at 77 takes one number and is
  // answered with ACK 78; with three bytes of data behind it the answer is 77 + 1 + 3 = 81.
  seg syn = seg().f(TH_SYN).s(77).a(0);
  seg ack = seg().f(TH_ACK).s(77).a(4242);
  seg bad = syn;
  bad.bad_sum = true;
  // A stated header of 16 bytes is too small, and 60 bytes is more than the 20-byte segment has.
  // Both segments carry a right checksum, so it is the offset check that rejects them.
  seg short_off = ack;
  short_off.offset_words = 4;
  seg long_off = ack;
  long_off.offset_words = 15;
  seg synfin = seg().f(TH_SYN | TH_FIN).s(77).a(0);
  seg rst_seg = seg().f(TH_RST | TH_ACK).s(77).a(9);
  seg bcast = syn;
  bcast.mflags = 0x100;
  seg mcast_src = syn;
  mcast_src.src = ip4(224, 0, 0, 1);
  seg bcast_dst = ack;
  bcast_dst.dst = ip4(255, 255, 255, 255);
  seg data = seg().f(TH_ACK | TH_PUSH).s(77).a(4242).d("hello");
  seg syn_data = seg().f(TH_SYN).s(77).a(0).d("abc");
  seg overlong = ack;
  overlong.long_by = 10;
  // The texts end in the flags as hexadecimal: 0x02 for a SYN, 0x10 for an ACK.
  const char *syn_line = "Connection attempt to TCP 10.0.0.1:5000 from 10.1.0.9:4000 flags:0x02\n";
  const char *ack_line = "Connection attempt to TCP 10.0.0.1:5000 from 10.1.0.9:4000 flags:0x10\n";
  // The SYN|FIN that is dropped runs with log_in_vain at 2 and still expects no line, so the drop
  // must come before the logging. Where SYN|FIN is let through, only the SYN counts in the answer:
  // 78, not 79.
  row rows[] = {
      {"a SYN gets RST|ACK past it", syn, 0, 0, 0, -1, rst_ack, 0, 78, nullptr},
      {"a SYN with data", syn_data, 0, 0, 0, -1, rst_ack, 0, 81, nullptr},
      {"an ACK gets a RST at its ACK", ack, 0, 0, 0, -1, rst, 4242, 0, nullptr},
      {"data gets a RST at its ACK", data, 0, 0, 0, -1, rst, 4242, 0, nullptr},
      {"a bad checksum", bad, 0, 0, 0, 30, none, 0, 0, nullptr},
      {"data offset 4", short_off, 0, 0, 0, 31, none, 0, 0, nullptr},
      {"data offset past the segment", long_off, 0, 0, 0, 31, none, 0, 0, nullptr},
      {"an IP length past the packet", overlong, 0, 0, 0, 33, none, 0, 0, nullptr},
      {"SYN|FIN kept without drop_synfin", synfin, 0, 0, 0, -1, rst_ack, 0, 78, nullptr},
      {"SYN|FIN with drop_synfin", synfin, 1, 0, 2, -1, none, 0, 0, nullptr},
      {"blackhole 1 swallows a SYN", syn, 0, 1, 0, -1, none, 0, 0, nullptr},
      {"blackhole 1 answers an ACK", ack, 0, 1, 0, -1, rst, 4242, 0, nullptr},
      {"blackhole 2 swallows an ACK", ack, 0, 2, 0, -1, none, 0, 0, nullptr},
      {"a RST is never answered", rst_seg, 0, 0, 0, -1, none, 0, 0, nullptr},
      {"a link broadcast", bcast, 0, 0, 0, 90, none, 0, 0, nullptr},
      {"a multicast source", mcast_src, 0, 0, 0, 90, none, 0, 0, nullptr},
      {"to 255.255.255.255", bcast_dst, 0, 0, 0, 90, none, 0, 0, nullptr},
      {"log_in_vain 1 logs a SYN", syn, 0, 0, 1, -1, rst_ack, 0, 78, syn_line},
      {"log_in_vain 1 skips an ACK", ack, 0, 0, 1, -1, rst, 4242, 0, nullptr},
      {"log_in_vain 2 logs an ACK", ack, 0, 0, 2, -1, rst, 4242, 0, ack_line},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    drop_synfin = r.drop_synfin;
    blackhole = r.blackhole;
    log_in_vain = r.log;
    replies.clear();
    kmem::log().clear();
    // Word 27 is expected to rise for every row, including segments that are rejected straight
    // away.
    uint32_t received = stat(27), counted = r.word >= 0 ? stat(r.word) : 0;
    r.s.send();
    EXPECT_EQ(stat(27), received + 1);
    if (r.word >= 0) EXPECT_EQ(stat(r.word), counted + 1);
    if (r.ans == none) {
      EXPECT_TRUE(replies.empty());
    } else {
      ASSERT_EQ(replies.size(), 1u);
      EXPECT_TRUE(replies[0].reused_packet);
      // No connection was found, so the answer is sent without a control block.
      EXPECT_EQ(replies[0].tp, nullptr);
      EXPECT_EQ(replies[0].flags, r.ans == rst ? TH_RST : TH_RST | TH_ACK);
      EXPECT_EQ(replies[0].seq, r.seq);
      EXPECT_EQ(replies[0].ack, r.ack);
      EXPECT_EQ(replies[0].dst, kPeer.s_addr);
      EXPECT_EQ(replies[0].dst_port, htons(kPeerPort));
    }
    bool logged = false;
    // The log may hold lines of other origin, so only those with this prefix are judged, and a row
    // that names no line must have none.
    for (auto &[pri, text] : kmem::log())
      if (text.starts_with("Connection attempt to TCP")) {
        logged = true;
        EXPECT_EQ(pri, 6);
        if (r.line != nullptr) EXPECT_EQ(text, r.line);
      }
    EXPECT_EQ(logged, r.line != nullptr);
  }
}

TEST_F(tcp_input_accept, ASegmentWithoutAReceivingUnitIsLookedUpInAnyTable) {
  // tcp_packet_table_id only reads the packet, so the mbuf is still ours to free.
  mbuf *m = seg().build();
  EXPECT_EQ(tcp_packet_table_id(m), PCB_ANY_TABLE);
  m_freem(m);
  // A connection pinned to another table is still found.
  tcpcb *tp = conn();
  tp->inpcb->table_index = 7;
  seg().d("abc").send();
  EXPECT_EQ(tp->rcv_nxt, kIrs + 4);
  EXPECT_EQ(received(tp), "abc");
}

// A unit with an IPv4 family in the default table, and a next hop of it
// that routed packets carry by index.
class tcp_input_unit : public tcp_input_base {
 protected:
  static constexpr uint32_t kUnit = 41;
  static void SetUpTestSuite() {
    // The base part has to come first: it starts the stack and provides the table the route below
    // goes into.
    tcp_input_base::SetUpTestSuite();
    static bool made;
    if (made) return;
    made = true;
    // Created only if the start has not already done so; replacing it would lose the entries it
    // holds.
    if (iftable[IF_AF_INET] == nullptr) iftable[IF_AF_INET] = itable32_create(0, 64);
    family.iff_af = AF_INET_CODE;
    family.iff_rtb_id = 0;
    uint32_t unit = kUnit;
    ASSERT_EQ(itable32_insert(iftable[IF_AF_INET], &family, &unit), 0);
    // nhid_alloc_idx stores in nh_index the number that packets later carry in m_pkthdr.nh_idx;
    // the family pointer is how that number leads back to a table.
    nh = rnh_alloc2(sizeof(struct rnh), 0, 0);
    ASSERT_NE(nh, nullptr);
    nh->rnh_type = RNH_UNICAST;
    nh->rnh_iff = &family;
    ASSERT_EQ(nhid_alloc_idx(nh, &nh_index, NHID_RANGE_PRIVATE), 0);
    // 10.3.0/24 is a subnet of the unit.
    const uint8_t net[4] = {10, 3, 0, 0};
    ASSERT_NE(rt_add(rt_table_get(2, 0), 24, net, 0, 7, kUnit, 0, nh, nullptr), nullptr);
  }
  // Static because iftable and the next hop keep pointing at it after a single case, and even the
  // whole suite, has ended.
  static inline iff_t family{};
  static inline rnh_t *nh;
  static inline nh_idx_t nh_index;
};

TEST_F(tcp_input_unit, TheTableIdComesFromTheNextHopsFamily) {
  mbuf *m = seg().build();
  m->m_pkthdr.rcvif = kUnit;
  // A receiving unit alone is not enough. The table is found from the packet's next hop index
  // through that hop's family to iff_rtb_id, here 0.
  EXPECT_EQ(tcp_packet_table_id(m), PCB_ANY_TABLE);  // no next hop
  m->m_pkthdr.nh_idx = nh_index;
  EXPECT_EQ(tcp_packet_table_id(m), 0);
  m_freem(m);
  // A connection pinned to another table is not found from table 0.
  tcpcb *tp = conn();
  // Index 7 stands for some table other than 0. The same pinned connection was found when the
  // table was unknown; with table 0 known the lookup misses it and the segment is treated as one
  // for a closed port.
  tp->inpcb->table_index = 7;
  mbuf *in = seg().d("abc").build();
  in->m_pkthdr.rcvif = kUnit;
  in->m_pkthdr.nh_idx = nh_index;
  tcp_input(in, 20);
  EXPECT_EQ(tp->rcv_nxt, kIrs + 1);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].tp, nullptr);
  EXPECT_EQ(replies[0].flags, TH_RST);
}

TEST_F(tcp_input_unit, ARestrictedPcbTakesOnlySourcesOfTheReceivingUnit) {
  // ip_iif_restrict is not among the settings SetUp saves, so it is added here for TearDown to
  // restore.
  saved.push_back({&ip_iif_restrict, ip_iif_restrict});
  ip_iif_restrict = 1;
  tcpcb *tp = conn();
  inpcb *inp = tp->inpcb;
  // The case sets both the global setting and this flag on the PCB.
  inp->flags |= PCBF_IFL_RESTRICT;
  uint32_t bad = ipstat.ips_badrcvif;
  mbuf *far = seg().d("abc").build();  // 10.1.0.9 is not on the unit
  far->m_pkthdr.rcvif = kUnit;
  tcp_input(far, 20);
  // The segment vanishes with nothing but this IP counter to show for it: no data is taken and no
  // reset is sent.
  EXPECT_EQ(ipstat.ips_badrcvif, bad + 1);
  EXPECT_EQ(tp->rcv_nxt, kIrs + 1);
  EXPECT_TRUE(replies.empty());

  inp->foreign_addr.ipa_v4 = ip4(10, 3, 0, 9);
  in_pcbrehash(inp);
  seg near;
  near.src = ip4(10, 3, 0, 9);
  near.d("abc");
  mbuf *m = near.build();
  m->m_pkthdr.rcvif = kUnit;
  tcp_input(m, 20);
  EXPECT_EQ(ipstat.ips_badrcvif, bad + 1);
  EXPECT_EQ(received(tp), "abc");
}

TEST_F(tcp_input_accept, TheMinimumTtlDropsSilentlyAndIpOptionsGoBeforeTheData) {
  tcpcb *tp = conn();
  // The limit is inclusive: a TTL of 9 is dropped, 10 passes. The drop is silent, with neither a
  // reset nor an ACK.
  tp->inpcb->min_ttl = 10;
  seg low = seg().d("lost");
  low.ttl = 9;
  low.send();
  EXPECT_EQ(tp->rcv_nxt, kIrs + 1);
  EXPECT_TRUE(replies.empty());
  EXPECT_TRUE(outputs.empty());
  seg ok = seg().d("kept");
  ok.ttl = 10;
  // Eight NOPs put the TCP header at byte 28. Receiving exactly \"kept\" and moving rcv_nxt by
  // four shows that the options were left out of the data.
  ok.ip_options = 8;
  ok.send();
  EXPECT_EQ(tp->rcv_nxt, kIrs + 5);
  EXPECT_EQ(received(tp), "kept");
}

TEST_F(tcp_input_accept, ASignedSegmentFindsNoKeyAndIsDropped) {
  tcpcb *tp = conn();
  uint32_t drops = stat(92);
  seg s = seg().d("abc");
  // Kind 19 with length 18 is the TCP MD5 signature option; the two NOPs at the end bring its 18
  // bytes to 20.
  s.options.assign(20, 0);
  s.options[0] = 19;
  s.options[1] = 18;
  s.options[18] = 1;
  s.options[19] = 1;
  s.send();
  EXPECT_EQ(stat(92), drops + 1);
  EXPECT_EQ(tp->rcv_nxt, kIrs + 1);
  // No reset either: the segment is counted and dropped as if it had never arrived.
  EXPECT_TRUE(replies.empty());
}

TEST_F(tcp_input_accept, AConnectionWithoutAControlBlockIsAnsweredWithAReset) {
  tcpcb *tp = conn();
  inpcb *inp = tp->inpcb;
  // Takes the control block away but leaves the PCB filed, so the lookup succeeds and input then
  // finds nothing behind it.
  tcp_discardcb(tp);
  seg().a(4242).send();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].flags, TH_RST);
  EXPECT_EQ(replies[0].seq, 4242u);
  in_pcbdetach(inp);
}

using tcp_input_timewait = tcp_input_base;

TEST_F(tcp_input_timewait, ATimeWaitRecordTakesItsSegmentsOrIsClosedForANewSyn) {
  // The listener and the connection share a port, so both are made with SO_REUSEPORT. The listener
  // comes first, and the later PCB is the more exact match for segments from the peer.
  tcpcb *l = pcb(true, SO_REUSEPORT);
  l->state = TCPS_LISTEN;
  tcpcb *tp = pcb(false, SO_REUSEPORT, true);
  inpcb *inp = tw_pcb = tp->inpcb;
  tcp_discardcb(tp);
  // Takes the place of the time-wait record. The wrapped handler never looks into it; it only has
  // to be there and outlast the PCB, hence static.
  static uint16_t record;
  inp->proto_cb = &record;
  inp->version |= PCBV_TIMEWAIT;
  seg().d("late").send();
  ASSERT_EQ(tw_calls.size(), 1u);
  EXPECT_EQ(tw_calls[0].flags, TH_ACK);
  EXPECT_EQ(tw_calls[0].tlen, 4);
  EXPECT_TRUE(syncache_calls.empty());
  // The table lock must be free again whether the handler took the segment or had the lookup
  // repeated.
  EXPECT_FALSE(mtx_owned(&tcbinfo.mtx));
  // A SYN that closes the record reaches the listener of the port.
  tw_closes = true;
  // The handler detaches the PCB and returns 1. The second lookup then finds no connection for
  // this peer, only the listener, and the SYN goes to the SYN cache.
  seg().f(TH_SYN).s(kIrs + 100000).a(0).send();
  ASSERT_EQ(tw_calls.size(), 2u);
  ASSERT_EQ(syncache_calls.size(), 1u);
  EXPECT_EQ(syncache_calls[0].what, "add");
  EXPECT_FALSE(mtx_owned(&tcbinfo.mtx));
  EXPECT_TRUE(replies.empty());
}

using tcp_input_listen = tcp_input_base;

TEST_F(tcp_input_listen, SynsGoToTheSynCacheUnlessTheirAddressesAreBad) {
  tcpcb *l = pcb(true);
  l->state = TCPS_LISTEN;
  struct row {
    const char *what;
    seg s;
    bool handed;
  };
  seg good = seg().f(TH_SYN).s(77).a(0);
  seg self = good;
  // Source address and port equal the destination, which would have the listener talk to itself.
  self.src = kSelf;
  self.sport = kSelfPort;
  seg mcast = good;
  mcast.src = ip4(224, 0, 0, 1);
  seg bcast_src = good;
  bcast_src.src = ip4(255, 255, 255, 255);
  seg link_bcast = good;
  link_bcast.mflags = 0x100;
  row rows[] = {{"a SYN", good, true},
                {"a SYN to itself", self, false},
                {"a SYN from a group", mcast, false},
                {"a SYN from the broadcast address", bcast_src, false},
                {"a SYN received as link broadcast", link_bcast, false}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    syncache_calls.clear();
    uint32_t bad = stat(90);
    r.s.send();
    // Each SYN refused for its addresses adds one to word 90 and gets no answer, not even a reset.
    EXPECT_EQ(stat(90), bad + (r.handed ? 0 : 1));
    ASSERT_EQ(syncache_calls.size(), r.handed ? 1u : 0u);
    EXPECT_TRUE(replies.empty());
    if (r.handed) {
      const tcp_connkey &k = syncache_calls[0].key;
      EXPECT_EQ(syncache_calls[0].what, "add");
      EXPECT_EQ(k.fport, htons(kPeerPort));
      EXPECT_EQ(k.lport, htons(kSelfPort));
      // The key has 16 bytes per address; an IPv4 address sits in the last four.
      EXPECT_EQ(memcmp(&k.faddr[12], &kPeer, 4), 0);
      EXPECT_EQ(memcmp(&k.laddr[12], &kSelf, 4), 0);
      EXPECT_EQ(k.isipv6, 0);
      EXPECT_EQ(k.rtb_id, TCP_CONNKEY_ANY_TABLE);
    }
  }
  // A full queue of completed connections takes no SYN, uncounted.
  l->inpcb->socket->so_qlen = 6;
  syncache_calls.clear();
  uint32_t bad = stat(90);
  // The queue stands at 6 against the limit of 5 set by pcb(). The SYN is dropped before the SYN
  // cache hears of it, and word 90 stays as it was because nothing is wrong with its addresses.
  good.send();
  EXPECT_TRUE(syncache_calls.empty());
  EXPECT_EQ(stat(90), bad);
}

TEST_F(tcp_input_listen, AcksResetsAndSynAcksForAListener) {
  tcpcb *l = pcb(true);
  l->state = TCPS_LISTEN;
  uint32_t bad = stat(60);
  // syncache_answer is 0, so expand reports no matching entry. The ACK is then counted as bad and
  // answered with a reset whose sequence is the segment's own ACK, 4242.
  seg().f(TH_ACK).s(77).a(4242).send();  // no entry
  ASSERT_EQ(syncache_calls.size(), 1u);
  EXPECT_EQ(syncache_calls[0].what, "expand");
  EXPECT_EQ(stat(60), bad + 1);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].flags, TH_RST);
  EXPECT_EQ(replies[0].seq, 4242u);

  syncache_calls.clear();
  replies.clear();
  // A reset is passed to the SYN cache, which may hold an entry for it, and is never answered.
  seg().f(TH_RST).s(77).a(0).send();
  ASSERT_EQ(syncache_calls.size(), 1u);
  EXPECT_EQ(syncache_calls[0].what, "chkrst");
  EXPECT_TRUE(replies.empty());

  syncache_calls.clear();
  // A listener has sent no SYN, so a SYN|ACK cannot belong to it: the cache is told, the segment
  // counts as bad and the sender gets a reset.
  seg().f(TH_SYN | TH_ACK).s(77).a(4242).send();
  ASSERT_EQ(syncache_calls.size(), 1u);
  EXPECT_EQ(syncache_calls[0].what, "badack");
  EXPECT_EQ(stat(60), bad + 2);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].flags, TH_RST);

  syncache_calls.clear();
  replies.clear();
  seg().f(TH_FIN).s(77).a(0).send();  // neither SYN nor ACK
  EXPECT_TRUE(syncache_calls.empty());
  EXPECT_TRUE(replies.empty());
}

TEST_F(tcp_input_listen, TheHandshakesAckGoesOnWithTheNewConnection) {
  tcpcb *l = pcb(true);
  l->state = TCPS_LISTEN;
  // The connection the SYN cache made: SYN-RECEIVED, its SYN-ACK sent.
  tcpcb *tp = pcb();
  // Only what the SYN cache would know is filled in. snd_nxt and snd_max stay as tcp_newtcpcb left
  // them, so their values of 1001 below must come from input.
  tp->state = TCPS_SYN_RECEIVED;
  tp->iss = kIss;
  tp->snd_una = kIss;
  tp->irs = kIrs;
  tp->rcv_nxt = tp->rcv_adv = kIrs + 1;
  expanded = tp->inpcb->socket;
  syncache_answer = 1;
  uint32_t established = stat(2);
  // Making the second PCB moved cur_port to 5001, so the listener's port is named by hand. The
  // segment reaches the new connection through `expanded` and not through the lookup.
  seg().to(kSelfPort).f(TH_ACK).s(kIrs + 1).a(kIss + 1).w(4000).send();
  EXPECT_EQ(tp->snd_max, kIss + 1);
  EXPECT_EQ(tp->snd_nxt, kIss + 1);
  EXPECT_EQ(tp->snd_una, kIss + 1);
  EXPECT_EQ(tp->last_ack_sent, kIrs + 1);
  // The window of 4000 is taken from the completing ACK itself.
  EXPECT_EQ(tp->snd_wnd, 4000u);
  EXPECT_EQ(tp->state, TCPS_ESTABLISHED);
  EXPECT_EQ(stat(2), established + 1);
  EXPECT_TRUE(replies.empty());
}

using tcp_input_small = tcp_input_base;

TEST_F(tcp_input_small, TooManySmallSegmentsInOneSecondDropTheConnection) {
  tcpcb *tp = conn();
  inpcb *inp = tp->inpcb;
  socket *so = inp->socket;
  // With the default 0 the check never runs.
  for (int i = 0; i < 20; i++) seg().s(kIrs + 1 + static_cast<uint32_t>(i)).d("x").send();
  EXPECT_TRUE(alive(inp));
  // With a limit of 3, the segment that opens the second and two more pass; the next one ends the
  // connection.
  tcp_minmssoverload = 3;
  uint32_t drops = stat(5), seq = tp->rcv_nxt;
  seg().s(seq++).d("x").send();  // opens the second, counted from the next tick
  ticks++;
  for (int i = 0; i < 2; i++) seg().s(seq++).d("x").send();
  EXPECT_TRUE(alive(inp));
  seg().s(seq).d("x").send();
  EXPECT_FALSE(alive(inp));
  EXPECT_EQ(stat(5), drops + 1);
  // The error stays readable on the socket, which the fixture owns, after PCB and control block
  // are gone.
  EXPECT_EQ(so->so_error, ECONNRESET);
  // The average of 21 bytes is 20 of TCP header and one of data.
  EXPECT_EQ(console, "too many small tcp packets from 10.1.0.9:4000, av. 21byte/packet, dropping connection\n");
}

TEST_F(tcp_input_small, ANewSecondStartsTheCountAgain) {
  tcpcb *tp = conn();
  tcp_minmssoverload = 3;
  uint32_t seq = tp->rcv_nxt;
  // Each round sends three small segments, which stays within the limit, and then lets a full
  // second go by. Nine in a row would not survive if the count carried over.
  for (int round = 0; round < 3; round++) {
    seg().s(seq++).d("x").send();
    ticks++;
    for (int i = 0; i < 2; i++) seg().s(seq++).d("x").send();
    ticks += hz;
  }
  EXPECT_TRUE(alive(tp->inpcb));
  EXPECT_EQ(tp->rcv_nxt, seq);
}

// ---- prediction and synchronisation ------------------------------------------

using tcp_input_predict = tcp_input_base;

TEST_F(tcp_input_predict, APureAckTakesTheFastPath) {
  tcpcb *tp = conn();
  // Lifts the congestion window above the 65535-byte send window; with conn()'s ten segments the
  // ACK would not qualify for prediction.
  tp->snd_cwnd = 2 * 65535;
  unacked(tp, 3000);
  uint32_t hits = stat(50), acked = stat(47);
  // Times the segment that starts at 1001 as sent 7 ticks ago. The ACK of 2001 covers it, so
  // exactly one sample of 7 is taken.
  tp->rtttime = static_cast<uint32_t>(ticks - 7);
  tp->rtseq = kIss + 1;
  seg().a(kIss + 1 + 1000).send();
  EXPECT_EQ(stat(50), hits + 1);
  EXPECT_EQ(stat(47), acked + 1000);
  EXPECT_EQ(tp->snd_una, kIss + 1001);
  EXPECT_EQ(tp->snd_wl2, kIss + 1001);
  // 1000 of the 3000 bytes leave the buffer. With 2000 still outstanding, the retransmit timer has
  // to keep running and output is asked to go on.
  EXPECT_EQ(tp->inpcb->socket->so_snd.sb_cc, 2000u);
  EXPECT_TRUE(callout_active(tp->rexmt_timer));
  ASSERT_EQ(rtt_samples, std::vector<int>{7});
  ASSERT_EQ(outputs.size(), 1u);  // data is left to send
  // Now everything is acknowledged: the timer stops, the buffer is empty and output is not called
  // again.
  seg().a(kIss + 1 + 3000).send();
  EXPECT_FALSE(callout_active(tp->rexmt_timer));
  EXPECT_EQ(tp->inpcb->socket->so_snd.sb_cc, 0u);
  EXPECT_EQ(outputs.size(), 1u);
  EXPECT_EQ(stat(50), hits + 2);
}

TEST_F(tcp_input_predict, AStaleTimestampEchoCountsAsTheLongestTimeout) {
  tcpcb *tp = conn();
  tp->snd_cwnd = 2 * 65535;
  tp->flags |= TCB_REQ_TSTMP | TCB_RCVD_TSTMP;
  unacked(tp, 2000);
  // An echo a billion ticks old cannot be a real round trip, so it is held to 64 * hz.
  seg().a(kIss + 1001).ts(1, static_cast<uint32_t>(ticks) - 1000000000u).send();
  seg().a(kIss + 2001).ts(2, static_cast<uint32_t>(ticks) - 9).send();
  // Both samples are one more than the measured time: 9 ticks become 10, and the limit becomes 64
  // * hz + 1. rttlow keeps the bare 9.
  EXPECT_EQ(rtt_samples, (std::vector<int>{64 * hz + 1, 10}));
  EXPECT_EQ(tp->rttlow, 9);
}

TEST_F(tcp_input_predict, InOrderDataTakesTheFastPathAndDelaysItsAck) {
  tcpcb *tp = conn();
  uint32_t hits = stat(51), bytes = stat(29);
  seg().f(TH_ACK | TH_PUSH).d("hello").send();
  EXPECT_EQ(stat(51), hits + 1);
  EXPECT_EQ(stat(29), bytes + 5);
  EXPECT_EQ(tp->rcv_nxt, kIrs + 6);
  // The urgent mark is drawn along with rcv_nxt so that it never falls behind the data.
  EXPECT_EQ(tp->rcv_up, kIrs + 6);
  EXPECT_EQ(received(tp), "hello");
  EXPECT_TRUE(outputs.empty());
  // The delay is expressed by the running timer alone; TCB_DELACK stays clear.
  EXPECT_TRUE(callout_active(tp->delack_timer));
  EXPECT_FALSE(tp->flags & TCB_DELACK);
  // With the timer already running the next one is acknowledged at once.
  seg().s(kIrs + 6).d("world").send();
  EXPECT_EQ(received(tp), "helloworld");
  ASSERT_EQ(outputs.size(), 1u);
  // One ACK held back is enough: the second segment sets TCB_ACKNOW and calls output, which covers
  // both.
  EXPECT_TRUE(outputs[0].flags & TCB_ACKNOW);
}

TEST_F(tcp_input_predict, ThreeDuplicatesKeepAnAckOffTheFastPath) {
  tcpcb *tp = conn();
  unacked(tp, 2000);
  // Set by hand to look like the end of a recovery. The ACK then has to take the slow path, since
  // only that one brings the window down: to the threshold of 5000, then up by 1000.
  tp->dupacks = 3;
  tp->snd_cwnd = 2 * 65535;
  tp->snd_ssthresh = 5 * kMss;
  uint32_t hits = stat(50);
  seg().a(kIss + 1001).send();
  EXPECT_EQ(stat(50), hits);
  EXPECT_EQ(tp->snd_una, kIss + 1001);
  EXPECT_EQ(tp->dupacks, 0);
  EXPECT_EQ(tp->snd_cwnd, 6 * kMss);  // deflated to the threshold, then opened
}

using tcp_input_synsent = tcp_input_base;

TEST_F(tcp_input_synsent, ASynAckCompletesTheHandshake) {
  tcpcb *tp = conn(TCPS_SYN_SENT);
  // Our SYN at 1000 is still unacknowledged and the next byte would be 1001.
  tp->snd_una = kIss;
  tp->snd_nxt = tp->snd_max = kIss + 1;
  tp->flags |= TCB_REQ_SCALE | TCB_REQ_TSTMP;
  tp->request_r_scale = 3;
  // The receive side knows nothing before the peer's SYN, so the 5001 expected below can only come
  // from this segment.
  tp->rcv_adv = tp->rcv_nxt = 0;
  uint32_t est = stat(2);
  seg().f(TH_SYN | TH_ACK).s(kIrs).a(kIss + 1).w(3000).opt({3, 3, 7}).ts(555, 0).send();
  EXPECT_EQ(tp->state, TCPS_ESTABLISHED);
  EXPECT_EQ(stat(2), est + 1);
  EXPECT_EQ(tp->irs, kIrs);
  EXPECT_EQ(tp->rcv_nxt, kIrs + 1);
  EXPECT_EQ(tp->snd_una, kIss + 1);
  // The peer's shift of 7 applies to the windows it sends, our own request of 3 to those we send.
  // Both take effect only because TCB_REQ_SCALE was set and the SYN carried the option.
  EXPECT_EQ(tp->snd_scale, 7);
  EXPECT_EQ(tp->rcv_scale, 3);
  EXPECT_EQ(tp->snd_wnd, 3000u);  // a SYN's window is not scaled
  EXPECT_TRUE(tp->flags & TCB_RCVD_TSTMP);
  EXPECT_EQ(tp->ts_recent, 555u);
  EXPECT_TRUE(tp->inpcb->socket->so_state & SS_ISCONNECTED);
  EXPECT_TRUE(callout_active(tp->keep_timer));
  ASSERT_FALSE(outputs.empty());
  EXPECT_TRUE(outputs.back().flags & TCB_ACKNOW);
}

TEST_F(tcp_input_synsent, BadAcksResetsAndASimultaneousOpen) {
  {
    tcpcb *tp = conn(TCPS_SYN_SENT);
    tp->snd_una = kIss;
    // Only an ACK of exactly 1001 is acceptable here. 1000 does not cover our SYN and 1002 covers
    // something never sent; each gets a reset that takes its sequence from the wrong ACK, and the
    // connection stays in SYN-SENT.
    seg().f(TH_SYN | TH_ACK).s(kIrs).a(kIss).send();  // ACK <= iss
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].flags, TH_RST);
    EXPECT_EQ(replies[0].seq, kIss);
    EXPECT_EQ(tp->state, TCPS_SYN_SENT);
    replies.clear();
    seg().f(TH_SYN | TH_ACK).s(kIrs).a(kIss + 2).send();  // ACK > snd_max
    EXPECT_EQ(replies.size(), 1u);
    // The ACK is right but there is no SYN with it, so the segment is dropped without an answer
    // and the count of replies stays at one.
    seg().f(TH_ACK).s(kIrs).a(kIss + 1).send();  // no SYN
    EXPECT_EQ(tp->state, TCPS_SYN_SENT);
    EXPECT_EQ(replies.size(), 1u);
    seg().f(TH_RST).s(kIrs).a(0).send();  // a RST without ACK is ignored
    EXPECT_EQ(tp->state, TCPS_SYN_SENT);
    inpcb *inp = tp->inpcb;
    socket *so = inp->socket;
    // A reset counts only together with an acceptable ACK, which shows that the peer has seen our
    // SYN. It then means the connection was refused.
    seg().f(TH_RST | TH_ACK).s(0).a(kIss + 1).send();
    EXPECT_FALSE(alive(inp));
    EXPECT_EQ(so->so_error, ECONNREFUSED);
    EXPECT_EQ(replies.size(), 1u);
  }
  // A new connection on the next port, since the first was closed by the reset.
  tcpcb *tp = conn(TCPS_SYN_SENT);
  tp->snd_una = kIss;
  // Both sides sent a SYN at once: without an ACK the state goes to SYN-RECEIVED and our answer is
  // asked for immediately.
  seg().f(TH_SYN).s(kIrs).a(0).send();
  EXPECT_EQ(tp->state, TCPS_SYN_RECEIVED);
  EXPECT_EQ(tp->rcv_nxt, kIrs + 1);
  EXPECT_FALSE(callout_active(tp->rexmt_timer));
  ASSERT_FALSE(outputs.empty());
  EXPECT_TRUE(outputs.back().flags & TCB_ACKNOW);
}

TEST_F(tcp_input_synsent, DataOnASynBeyondTheWindowIsCut) {
  tcpcb *tp = conn(TCPS_SYN_SENT);
  tp->snd_una = kIss;
  // The buffer limit makes a window of four bytes, so four of the eight are cut and counted.
  tp->inpcb->socket->so_rcv.sb_hiwat = 4;
  tp->rcv_adv = tp->rcv_nxt = 0;
  uint32_t segs = stat(40), bytes = stat(41);
  seg().f(TH_SYN | TH_ACK | TH_FIN).s(kIrs).a(kIss + 1).d("abcdefgh").send();
  EXPECT_EQ(stat(40), segs + 1);
  EXPECT_EQ(stat(41), bytes + 4);
  EXPECT_EQ(received(tp), "abcd");
  // The FIN lay beyond the window: it is not taken.
  EXPECT_EQ(tp->state, TCPS_ESTABLISHED);
  // The SYN and four bytes of data: 5000 + 1 + 4.
  EXPECT_EQ(tp->rcv_nxt, kIrs + 5);
}

// ---- resets, PAWS and trimming -------------------------------------------

using tcp_input_reset = tcp_input_base;

TEST_F(tcp_input_reset, InWindowResetsUnderTheTwoSettings) {
  struct row {
    int insecure, rst_syn_ack;
    uint32_t off;  // sequence past rcv_nxt
    bool resets, challenged;
  };
  // A reset at exactly rcv_nxt closes under either setting. One byte further it is ignored and
  // counted, obeyed with tcp_insecure_rst, or challenged with tcp_rst_syn_ack. At 70000 it lies
  // beyond the 65535-byte window and is dropped without entering word 63.
  row rows[] = {
      {0, 0, 1, false, false}, {1, 0, 1, true, false},  {0, 1, 1, false, true},
      {0, 0, 0, true, false},  {0, 1, 0, true, false},  {0, 0, 70000, false, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message() << "insecure " << r.insecure << " rst_syn_ack " << r.rst_syn_ack << " +"
                                    << r.off);
    tcp_insecure_rst = r.insecure;
    tcp_rst_syn_ack = r.rst_syn_ack;
    replies.clear();
    tcpcb *tp = conn();
    // Kept aside because a reset that is obeyed frees the control block, and tp must not be used
    // after that.
    inpcb *inp = tp->inpcb;
    socket *so = inp->socket;
    uint32_t ignored = stat(63), challenges = stat(87), resets = stat(3);
    seg().f(TH_RST).s(kIrs + 1 + r.off).a(0).send();
    EXPECT_EQ(alive(inp), !r.resets);
    EXPECT_EQ(stat(3), resets + (r.resets ? 1 : 0));
    if (r.resets) EXPECT_EQ(so->so_error, ECONNRESET);
    EXPECT_EQ(stat(63), ignored + (!r.resets && !r.challenged && r.off < 65535 ? 1 : 0));
    EXPECT_EQ(stat(87), challenges + (r.challenged ? 1 : 0));
    ASSERT_EQ(replies.size(), r.challenged ? 1u : 0u);
    if (r.challenged) {
      // The challenge is built from the connection and not from the packet received: it states
      // 5001 as the next byte expected and 1001 as our own sequence, and goes to the connection's
      // peer.
      EXPECT_FALSE(replies[0].reused_packet);
      EXPECT_EQ(replies[0].flags, TH_ACK);
      EXPECT_EQ(replies[0].ack, kIrs + 1);
      EXPECT_EQ(replies[0].seq, kIss + 1);
      EXPECT_EQ(replies[0].dst, kPeer.s_addr);
      EXPECT_EQ(replies[0].dst_port, htons(kPeerPort));
    }
    if (alive(inp)) {
      (void)tcp_close(tp);
    }
  }
}

TEST_F(tcp_input_reset, AResetByStateAndASynInTheWindow) {
  struct row {
    int state;
    int error;
  };
  // In CLOSING and LAST-ACK both sides have already finished, so the reset closes the connection
  // without an error and word 3 does not move.
  row rows[] = {{TCPS_SYN_RECEIVED, ECONNREFUSED}, {TCPS_CLOSE_WAIT, ECONNRESET}, {TCPS_FIN_WAIT_1, ECONNRESET},
                {TCPS_FIN_WAIT_2, ECONNRESET},     {TCPS_CLOSING, 0},             {TCPS_LAST_ACK, 0}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.state);
    tcpcb *tp = conn(r.state);
    inpcb *inp = tp->inpcb;
    socket *so = inp->socket;
    uint32_t resets = stat(3);
    seg().f(TH_RST).s(kIrs + 1).a(0).send();
    EXPECT_FALSE(alive(inp));
    EXPECT_EQ(so->so_error, r.error);
    EXPECT_EQ(stat(3), resets + (r.error != 0 ? 1 : 0));
  }
  EXPECT_TRUE(replies.empty());

  tcpcb *tp = conn();
  socket *so = tp->inpcb->socket;
  tcp_rst_syn_ack = 1;
  uint32_t challenges = stat(88);
  // Sequence 5010 lies nine bytes into the window. With the setting on, a SYN there is only
  // challenged; with it off, the same segment ends the connection.
  seg().f(TH_SYN).s(kIrs + 10).a(0).send();
  EXPECT_EQ(stat(88), challenges + 1);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].flags, TH_ACK);
  EXPECT_TRUE(alive(tp->inpcb));
  tcp_rst_syn_ack = 0;
  inpcb *inp = tp->inpcb;
  seg().f(TH_SYN).s(kIrs + 10).a(0).send();
  EXPECT_FALSE(alive(inp));
  EXPECT_EQ(so->so_error, ECONNRESET);
}

using tcp_input_paws = tcp_input_base;

TEST_F(tcp_input_paws, AnOldTimestampIsADuplicateUnlessTsRecentIsStale) {
  tcpcb *tp = conn();
  tp->flags |= TCB_REQ_TSTMP | TCB_RCVD_TSTMP;
  // The newest timestamp seen is 1000, recorded just now, so a segment with 999 is older by one
  // and taken for a duplicate.
  tp->ts_recent = 1000;
  tp->ts_recent_age = static_cast<uint32_t>(ticks);
  uint32_t paws = stat(49), dups = stat(34);
  // A bare ACK that is too old gets no answer; only old data is acknowledged, so that two sides
  // cannot go on answering each other's ACKs.
  seg().ts(999, 0).send();  // no data: dropped without an ACK
  EXPECT_EQ(stat(49), paws + 1);
  EXPECT_EQ(stat(34), dups + 1);
  EXPECT_TRUE(outputs.empty());
  uint32_t dup_bytes = stat(35);
  seg().ts(999, 0).d("abc").send();  // data: acknowledged
  EXPECT_EQ(stat(49), paws + 2);
  EXPECT_EQ(stat(35), dup_bytes + 3);
  EXPECT_EQ(received(tp), "");
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_TRUE(outputs[0].flags & TCB_ACKNOW);
  // Exactly 24 days of idleness still judges; one tick more does not.
  ticks = static_cast<int>(tp->ts_recent_age) + 24 * 86400 * hz;
  // The idle time is now exactly 24 days in ticks, 207,360,000 at an hz of 100, and 999 is still
  // judged against 1000.
  seg().ts(999, 0).d("abc").send();
  EXPECT_EQ(stat(49), paws + 3);
  ticks++;
  seg().ts(999, 0).d("abc").send();
  EXPECT_EQ(stat(49), paws + 3);
  EXPECT_EQ(received(tp), "abc");
  // Once the stored value is too old to judge by, the new one replaces it even though it is
  // smaller.
  EXPECT_EQ(tp->ts_recent, 999u);
  EXPECT_EQ(tp->ts_recent_age, static_cast<uint32_t>(ticks));
}

using tcp_input_trim = tcp_input_base;

TEST_F(tcp_input_trim, DuplicatesAndDataBeyondTheWindowAreCutAndCounted) {
  tcpcb *tp = conn();
  // Ten bytes count as received already, 5001 to 5010. The 13 bytes sent from 5001 thus hold ten
  // old ones, which are cut from the front, and three new ones.
  tp->rcv_nxt = kIrs + 11;
  tp->last_ack_sent = tp->rcv_nxt;
  uint32_t part = stat(36), part_bytes = stat(37), dup = stat(34), dup_bytes = stat(35);
  seg().s(kIrs + 1).d("0123456789abc").send();  // 10 old bytes, 3 new
  EXPECT_EQ(stat(36), part + 1);
  EXPECT_EQ(stat(37), part_bytes + 10);
  EXPECT_EQ(received(tp), "abc");
  // Nothing in this segment is new. It is still acknowledged, because the peer may have missed the
  // earlier ACK.
  seg().s(kIrs + 1).d("0123").send();  // all old: acknowledged at once
  EXPECT_EQ(stat(34), dup + 1);
  EXPECT_EQ(stat(35), dup_bytes + 4);
  ASSERT_FALSE(outputs.empty());
  EXPECT_TRUE(outputs.back().flags & TCB_ACKNOW);
  EXPECT_EQ(received(tp), "abc");

  // A window of 4 bytes: the rest of a segment is cut.
  tp->inpcb->socket->so_rcv.sb_hiwat = tp->inpcb->socket->so_rcv.sb_cc + 4;
  // The edge offered before has to be pulled back too, or the old window would still hold. With
  // four bytes open, seven sent leave three to cut.
  tp->rcv_adv = tp->rcv_nxt;
  uint32_t beyond = stat(40), beyond_bytes = stat(41);
  seg().s(tp->rcv_nxt).f(TH_ACK | TH_FIN).d("defghij").send();
  EXPECT_EQ(stat(40), beyond + 1);
  EXPECT_EQ(stat(41), beyond_bytes + 3);
  EXPECT_EQ(received(tp), "abcdefg");
  EXPECT_EQ(tp->state, TCPS_ESTABLISHED);  // the FIN went with the cut bytes
}

TEST_F(tcp_input_trim, AZeroWindowProbeIsAcknowledgedAndCounted) {
  tcpcb *tp = conn();
  sockbuf &sb = tp->inpcb->socket->so_rcv;
  sb.sb_hiwat = 0;
  // Buffer and offered edge together make the window zero, so not a byte can be taken.
  tp->rcv_adv = tp->rcv_nxt;
  uint32_t probes = stat(43);
  // One byte at exactly rcv_nxt is how a peer asks whether the window has opened. The byte is
  // refused, but the ACK carries the current window back.
  seg().d("z").send();
  EXPECT_EQ(stat(43), probes + 1);
  EXPECT_EQ(received(tp), "");
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_TRUE(outputs[0].flags & TCB_ACKNOW);
  // Past rcv_nxt it is no probe, only acknowledged.
  seg().s(kIrs + 2).d("z").send();
  EXPECT_EQ(stat(43), probes + 1);
  EXPECT_EQ(outputs.size(), 2u);
}

TEST_F(tcp_input_trim, DataAfterTheUserClosedResetsAndCloses) {
  tcpcb *tp = conn(TCPS_FIN_WAIT_1);
  inpcb *inp = tp->inpcb;
  // Says that no descriptor refers to the socket any more, so nobody could ever read the data that
  // arrives.
  inp->socket->so_state |= SS_NOFDREF;
  uint32_t after = stat(42);
  seg().a(kIss + 1).d("late").send();
  EXPECT_EQ(stat(42), after + 1);
  EXPECT_FALSE(alive(inp));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].flags, TH_RST);
  // The reset takes its sequence from the ACK of the segment, and the connection is closed at
  // once.
  EXPECT_EQ(replies[0].seq, kIss + 1);
}

// ---- acknowledgements and congestion control ---------------------------------

using tcp_input_ack = tcp_input_base;

TEST_F(tcp_input_ack, TheThirdDuplicateRetransmitsAndInflatesTheWindow) {
  tcpcb *tp = conn();
  // With limited transmit off the first two duplicates must send nothing, so any output seen
  // belongs to the third.
  tcp_do_rfc3042 = 0;
  unacked(tp, 8 * kMss);
  uint32_t dups = stat(44);
  // An ACK that repeats snd_una with no data and an unchanged window, while data is outstanding,
  // is a duplicate.
  for (int i = 0; i < 2; i++) seg().a(kIss + 1).send();
  EXPECT_EQ(tp->dupacks, 2);
  EXPECT_TRUE(outputs.empty());
  seg().a(kIss + 1).send();
  EXPECT_EQ(stat(44), dups + 3);
  ASSERT_EQ(outputs.size(), 1u);
  // For this one call snd_nxt goes back to the oldest unacknowledged byte and the window shrinks
  // to a segment, so that just this segment goes out. Both are set anew afterwards.
  EXPECT_EQ(outputs[0].snd_nxt, kIss + 1);  // the first unacknowledged segment again
  EXPECT_EQ(outputs[0].snd_cwnd, kMss);
  EXPECT_EQ(tp->snd_ssthresh, 5 * kMss);  // min(65535, 10 segments) / 2
  // 5000 for the threshold and 1000 for each of the three segments the duplicates show to have
  // left the network, 8000 in all; snd_nxt is back at 9001.
  EXPECT_EQ(tp->snd_cwnd, tp->snd_ssthresh + 3 * kMss);
  EXPECT_EQ(tp->snd_nxt, kIss + 1 + 8 * kMss);
  EXPECT_EQ(tp->snd_recover, tp->snd_max);
  EXPECT_TRUE(tp->flags & TCB_FASTRECOVERY);
  // Input stops the timer before it retransmits, and the wrapped output does not start it again.
  // The case has to do that itself or the next duplicate would not count.
  EXPECT_FALSE(callout_active(tp->rexmt_timer));
  // Each later duplicate adds a segment.
  callout_reset(tp->rexmt_timer, tp->rxtcur, tcp_timer_rexmt, tp);
  seg().a(kIss + 1).send();
  EXPECT_EQ(tp->snd_cwnd, tp->snd_ssthresh + 4 * kMss);
  EXPECT_EQ(outputs.size(), 2u);
  // The ACK of new data deflates the window.
  seg().a(kIss + 1 + 8 * kMss).send();
  EXPECT_EQ(tp->dupacks, 0);
  // From 9000 the window falls to the threshold of 5000 and then opens by one segment. The NewReno
  // case below ends with another value for a full ACK.
  EXPECT_EQ(tp->snd_cwnd, 6 * kMss);
}

TEST_F(tcp_input_ack, TheSlowStartThresholdIsNeverBelowTwoSegmentsAndNeedsTheTimer) {
  tcpcb *tp = conn();
  tcp_do_rfc3042 = 0;
  unacked(tp, 3 * kMss);
  // Half of 3000 would be 1500, less than two segments, so the threshold is held at 2000; three
  // duplicates on top make 5000.
  tp->snd_cwnd = 3 * kMss;
  for (int i = 0; i < 3; i++) seg().a(kIss + 1).send();
  EXPECT_EQ(tp->snd_ssthresh, 2 * kMss);
  EXPECT_EQ(tp->snd_cwnd, 5 * kMss);
  // Without a running retransmit timer duplicates count nothing.
  tcpcb *idle = conn();
  // conn() made a new PCB and cur_port follows it, so this reaches the idle connection, where
  // nothing is outstanding and no timer runs.
  seg().a(kIss + 1).send();
  EXPECT_EQ(idle->dupacks, 0);
}

TEST_F(tcp_input_ack, LimitedTransmitSendsOneNewSegmentPerDuplicate) {
  tcpcb *tp = conn();
  unacked(tp, 4 * kMss);
  // Four segments in flight fill the window, so anything sent on a duplicate must come from a
  // window raised for that one call. The case leaves tcp_do_rfc3042 as it is and needs it on.
  tp->snd_cwnd = 4 * kMss;
  // Output sends one segment whenever the window allows.
  on_output = [](tcpcb *t) {
    if (t->snd_nxt - t->snd_una + kMss <= t->snd_cwnd) {
      t->snd_nxt += kMss;
      // snd_max only moves forward: the fast retransmit lowers snd_nxt to resend old data, and
      // that must not lower the highest byte sent.
      if (SEQ_GT(t->snd_nxt, t->snd_max)) t->snd_max = t->snd_nxt;
    }
  };
  seg().a(kIss + 1).send();
  ASSERT_EQ(outputs.size(), 1u);
  // 4000 in flight and one segment more allow one new segment. Afterwards the window is back at
  // 4000 while snd_limited remembers the segment.
  EXPECT_EQ(outputs[0].snd_cwnd, 5 * kMss);
  EXPECT_EQ(tp->snd_limited, 1);
  EXPECT_EQ(tp->snd_cwnd, 4 * kMss);
  seg().a(kIss + 1).send();
  ASSERT_EQ(outputs.size(), 2u);
  EXPECT_EQ(outputs[1].snd_cwnd, 6 * kMss);  // five in flight and one more
  EXPECT_EQ(tp->snd_limited, 2);
  EXPECT_EQ(tp->snd_max, kIss + 1 + 6 * kMss);
  // The third enters recovery with the two limited segments counted out.
  seg().a(kIss + 1).send();
  EXPECT_EQ(tp->snd_ssthresh, 2 * kMss);
  // Two of the three duplicates were already answered with a new segment, so only one adds to the
  // threshold: 2000 + 1000.
  EXPECT_EQ(tp->snd_cwnd, 2 * kMss + kMss * (3 - 2));
}

TEST_F(tcp_input_ack, NewRenoPartialAcksStayInRecovery) {
  tcpcb *tp = conn();
  tcp_do_newreno = 1;
  tcp_do_rfc3042 = 0;
  unacked(tp, 8 * kMss);
  // Enters recovery with a threshold of 5000, a window of 8000 and snd_recover at 9001, the end of
  // the outstanding data.
  for (int i = 0; i < 3; i++) seg().a(kIss + 1).send();
  ASSERT_TRUE(tp->flags & TCB_FASTRECOVERY);
  uint32_t recover = tp->snd_recover;
  outputs.clear();
  // 3001 is new but below snd_recover, so another segment of the same flight is missing. It is
  // resent at once, without waiting for three more duplicates.
  seg().a(kIss + 1 + 2 * kMss).send();  // partial; the window update sends too
  ASSERT_EQ(outputs.size(), 2u);
  EXPECT_EQ(outputs[0].snd_nxt, kIss + 1 + 2 * kMss);
  // For the resend the window is one segment plus the 2000 bytes just acknowledged.
  EXPECT_EQ(outputs[0].snd_cwnd, 2 * kMss + kMss);
  EXPECT_TRUE(tp->flags & TCB_FASTRECOVERY);
  EXPECT_EQ(tp->snd_una, kIss + 1 + 2 * kMss);
  EXPECT_EQ(tp->snd_cwnd, 8 * kMss - 2 * kMss + kMss);  // deflated by what was acknowledged
  // The full ACK leaves recovery with the threshold as the window.
  seg().a(recover).send();
  EXPECT_FALSE(tp->flags & TCB_FASTRECOVERY);
  // Nothing is outstanding, so the window is a single segment; the threshold of 5000 is only an
  // upper bound.
  EXPECT_EQ(tp->snd_cwnd, kMss);  // snd_max - ack + maxseg
  // Three more duplicates not past snd_recover do not enter recovery again.
  unacked(tp, 4 * kMss);
  // Puts the end of the last recovery at the end of the new data. Duplicates at or below it may
  // stem from the resends of that recovery, so they are not counted towards a new one.
  tp->snd_recover = tp->snd_max;
  for (int i = 0; i < 3; i++) seg().a(tp->snd_una).send();
  EXPECT_FALSE(tp->flags & TCB_FASTRECOVERY);
  EXPECT_EQ(tp->dupacks, 0);
}

TEST_F(tcp_input_ack, ASpuriousRetransmissionIsUndone) {
  tcpcb *tp = conn();
  unacked(tp, 2 * kMss);
  tp->snd_nxt = tp->snd_una;  // the timeout went back
  // Exactly one timeout has happened, and its ACK arrives 50 ticks before badrxtwin runs out: too
  // early to answer the resend, so the first sending must have got through.
  tp->rxtshift = 1;
  tp->badrxtwin = static_cast<uint32_t>(ticks + 50);
  tp->snd_cwnd_prev = 9 * kMss;
  tp->snd_ssthresh_prev = 7 * kMss;
  tp->snd_recover_prev = 77;
  tp->snd_cwnd = kMss;
  tp->snd_ssthresh = 2 * kMss;
  tp->flags |= TCB_WASFRECOVERY;
  uint32_t undone = stat(21);
  seg().a(kIss + 1 + kMss).send();
  EXPECT_EQ(stat(21), undone + 1);
  EXPECT_EQ(tp->snd_ssthresh, 7 * kMss);
  // The saved 9000 lies above the saved threshold of 7000, so the same ACK then opens the window
  // slowly: 1000 * 1000 / 9000 is 111, giving 9111.
  EXPECT_EQ(tp->snd_cwnd, 9 * kMss + kMss * kMss / (9 * kMss));
  EXPECT_TRUE(tp->flags & TCB_FASTRECOVERY);
  // snd_nxt returns to the highest byte sent, so nothing more is sent twice.
  EXPECT_EQ(tp->snd_nxt, kIss + 1 + 2 * kMss);
  EXPECT_EQ(tp->badrxtwin, 0u);
  // Past its window a retransmission stands.
  tp->rxtshift = 1;
  // The deadline is reached, so the ACK may well answer the resend. The reduced window stays and
  // grows in the usual way, from 1000 to 2000.
  tp->badrxtwin = static_cast<uint32_t>(ticks);
  tp->snd_cwnd = kMss;
  seg().a(kIss + 1 + 2 * kMss).send();
  EXPECT_EQ(stat(21), undone + 1);
  EXPECT_EQ(tp->snd_cwnd, 2 * kMss);
}

TEST_F(tcp_input_ack, AcksBeyondWhatWasSentAndWindowUpdates) {
  tcpcb *tp = conn();
  uint32_t much = stat(45);
  // 1100 is above snd_max at 1001. The segment is dropped and answered with an ACK that states our
  // real position.
  seg().a(kIss + 100).send();
  EXPECT_EQ(stat(45), much + 1);
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_TRUE(outputs[0].flags & TCB_ACKNOW);
  uint32_t updates = stat(48);
  tp->snd_wnd = 1000;
  // Sequence and ACK equal those of the last update, so the window moves only because 2000 is
  // larger than 1000.
  seg().w(2000).send();
  EXPECT_EQ(stat(48), updates + 1);
  EXPECT_EQ(tp->snd_wnd, 2000u);
  EXPECT_EQ(tp->max_sndwnd, 2000u);
  EXPECT_EQ(outputs.size(), 2u);
  // An older segment does not move the window back.
  seg().s(kIrs).w(10).send();
  // Sequence 5000 is before snd_wl1 at 5001, so the window of 10 is old news and would wrongly
  // close the sender down.
  EXPECT_EQ(tp->snd_wnd, 2000u);
}

TEST_F(tcp_input_ack, OurFinAcknowledgedInEachClosingState) {
  struct row {
    int state;
    int next;  // -1: closed, -2: time-wait
  };
  row rows[] = {{TCPS_FIN_WAIT_1, TCPS_FIN_WAIT_2}, {TCPS_CLOSING, -2}, {TCPS_LAST_ACK, -1}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.state);
    tcpcb *tp = conn(r.state);
    inpcb *inp = tp->inpcb;
    unacked(tp, 100);
    // The FIN takes a sequence number but no buffer space: 100 bytes end at 1101 and the FIN makes
    // it 1102. An ACK of 1102 must take 100 bytes from the buffer, not 101.
    tp->snd_nxt = ++tp->snd_max;  // and the FIN
    tp->flags |= TCB_SENTFIN;
    outputs.clear();
    timewaits.clear();
    seg().a(tp->snd_max).send();
    if (r.next >= 0) {
      ASSERT_TRUE(alive(inp));
      EXPECT_EQ(tp->state, r.next);
      EXPECT_EQ(tp->inpcb->socket->so_snd.sb_cc, 0u);
    } else {
      EXPECT_FALSE(alive(inp));
      // time-wait and a plain close both remove the PCB, so only the record of the wrap tells them
      // apart.
      EXPECT_EQ(timewaits.size(), r.next == -2 ? 1u : 0u);
    }
    if (r.state == TCPS_LAST_ACK) EXPECT_TRUE(outputs.empty());
    EXPECT_TRUE(replies.empty());
  }
}

TEST_F(tcp_input_ack, ThePeersFinMovesTheStateOn) {
  struct row {
    int state, next;
  };
  row rows[] = {{TCPS_ESTABLISHED, TCPS_CLOSE_WAIT}, {TCPS_FIN_WAIT_1, TCPS_CLOSING}, {TCPS_FIN_WAIT_2, -2}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.state);
    tcpcb *tp = conn(r.state);
    if (r.state == TCPS_FIN_WAIT_1) {
      // The segment acknowledges 1001 and so leaves our FIN open. Had it covered the FIN, the way
      // would lead over FIN-WAIT-2 to time-wait and not to CLOSING.
      tp->snd_max = tp->snd_nxt = kIss + 2;  // our FIN not yet acknowledged
    }
    inpcb *inp = tp->inpcb;
    socket *so = inp->socket;
    outputs.clear();
    timewaits.clear();
    seg().f(TH_ACK | TH_FIN).d("bye").send();
    // Read through `so`, which stays valid where the row ends in time-wait and the control block
    // is gone.
    EXPECT_TRUE(so->so_rcv.sb_state & SS_CANTRCVMORE);
    if (r.next >= 0) {
      ASSERT_TRUE(alive(inp));
      EXPECT_EQ(tp->state, r.next);
      // Three bytes of data and one number for the FIN: 5001 + 3 + 1 = 5005.
      EXPECT_EQ(tp->rcv_nxt, kIrs + 1 + 3 + 1);
      EXPECT_EQ(received(tp), "bye");
      ASSERT_FALSE(outputs.empty());
      EXPECT_TRUE(outputs.back().flags & TCB_ACKNOW);
    } else {
      EXPECT_EQ(timewaits.size(), 1u);
      EXPECT_FALSE(alive(inp));
    }
  }
}

TEST_F(tcp_input_ack, OutOfOrderDataIsAcknowledgedAtOnce) {
  tcpcb *tp = conn();
  // Leaves a gap from 5001 to 5099. The immediate ACK repeats 5001, which is what lets the sender
  // count duplicates.
  seg().s(kIrs + 100).d("later").send();
  EXPECT_EQ(tp->rcv_nxt, kIrs + 1);
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_TRUE(outputs[0].flags & TCB_ACKNOW);
}

using tcp_input_urgent = tcp_input_base;

TEST_F(tcp_input_urgent, TheUrgentByteIsPulledOutAndTheMarkSet) {
  tcpcb *tp = conn();
  seg s = seg().f(TH_ACK | TH_URG).d("abcXdef");
  // The pointer names the byte after the urgent one: 4 makes the fourth byte, the X, urgent. The
  // mark then stands at 3, the number of ordinary bytes before it.
  s.urp = 4;
  s.send();
  socket *so = tp->inpcb->socket;
  EXPECT_EQ(tp->rcv_up, kIrs + 1 + 4);
  EXPECT_EQ(so->so_oobmark, 3u);
  EXPECT_EQ(tp->iobc, 'X');
  EXPECT_TRUE(tp->oobflags & 0x1);
  EXPECT_EQ(received(tp), "abcdef");
  // All seven bytes count in the sequence even though only six remain in the buffer.
  EXPECT_EQ(tp->rcv_nxt, kIrs + 8);
}

TEST_F(tcp_input_urgent, AnUrgentPointerPastTheBufferLimitIsIgnored) {
  tcpcb *tp = conn();
  // sb_max is no int, so it does not fit the list of saved settings and is put back by hand right
  // after the segment.
  u_long saved_max = sb_max;
  sb_max = 100;
  seg s = seg().f(TH_ACK | TH_URG).d("abcdef");
  // Beyond the limit of 100 the pointer is discarded, and the data is delivered whole with no mark
  // set.
  s.urp = 200;
  s.send();
  sb_max = saved_max;
  socket *so = tp->inpcb->socket;
  EXPECT_EQ(so->so_oobmark, 0u);
  EXPECT_FALSE(tp->oobflags & 0x1);
  EXPECT_EQ(received(tp), "abcdef");
}


// ---- reassembly and SACK through input ----------------------------------------------

using tcp_reass_input = tcp_input_base;

// A SACK option of the given {start, end} blocks, after two NOPs.
std::vector<uint8_t> sack_option(std::initializer_list<std::pair<uint32_t, uint32_t>> blocks) {
  // Kind 5 with a length of 2 + 8 per block; one block makes 10 bytes, and the NOPs bring it to
  // 12. Forty bytes of options leave room for four blocks at most.
  std::vector<uint8_t> o = {1, 1, 5, static_cast<uint8_t>(2 + 8 * blocks.size())};
  // Each edge is written highest byte first, as it goes over the wire.
  for (auto [start, end] : blocks)
    for (uint32_t v : {start, end})
      for (int shift = 24; shift >= 0; shift -= 8) o.push_back(static_cast<uint8_t>(v >> shift));
  return o;
}

TEST_F(tcp_reass_input, OutOfOrderDataWaitsIsReportedAndArrivesInOrderWithItsFin) {
  tcpcb *tp = conn();
  // conn() switches SACK off, so it is turned on here and marked as agreed with the peer.
  tp->sack_enable = 1;
  tp->flags |= TCB_SACK_PERMIT;
  const uint32_t ooo = stat(38);
  // Ten bytes from 5011 leave the gap 5001 to 5010; the next segment, from 5031, leaves a second
  // gap. Neither can be delivered yet.
  seg().s(kIrs + 11).d("klmnopqrst").send();
  seg().s(kIrs + 31).f(TH_ACK | TH_FIN).d("EFGH").send();
  EXPECT_EQ(received(tp), "");
  EXPECT_EQ(tp->reass_count, 2);
  EXPECT_EQ(stat(38), ooo + 2);
  ASSERT_FALSE(outputs.empty());
  EXPECT_TRUE(outputs.back().flags & TCB_ACKNOW) << "out-of-order data is acknowledged at once";
  // The block of the latest segment comes first. Its end, 5035, is the end of the data: the queued
  // FIN is not part of the block.
  ASSERT_EQ(tp->rcv_numsacks, 2);
  EXPECT_EQ(tp->sackblks[0].start, kIrs + 31);
  EXPECT_EQ(tp->sackblks[0].end, kIrs + 35);
  EXPECT_EQ(tp->sackblks[1].start, kIrs + 11);
  EXPECT_EQ(tp->sackblks[1].end, kIrs + 21);

  // Fills the first gap. Twenty bytes are delivered and rcv_nxt moves to 5021, so that block need
  // not be reported any longer.
  seg().d("0123456789").send();
  EXPECT_EQ(received(tp), "0123456789klmnopqrst");
  EXPECT_EQ(tp->rcv_nxt, kIrs + 21);
  ASSERT_EQ(tp->rcv_numsacks, 1);
  EXPECT_EQ(tp->sackblks[0].start, kIrs + 31);

  // Fills 5021 to 5030 and so joins the queued EFGH and its FIN, which is acted on only now: 5035
  // and one more make 5036.
  seg().s(kIrs + 21).d("uvwxyzABCD").send();
  EXPECT_EQ(received(tp), "0123456789klmnopqrstuvwxyzABCDEFGH");
  EXPECT_EQ(tp->rcv_nxt, kIrs + 36) << "the queued FIN counted";
  EXPECT_EQ(tp->state, TCPS_CLOSE_WAIT);
  EXPECT_EQ(tp->rcv_numsacks, 0);
  EXPECT_EQ(tp->reass_count, 0);
}

using tcp_sack_input = tcp_input_base;

TEST_F(tcp_sack_input, DuplicateAcksWithBlocksBuildTheScoreboardAndStartRecovery) {
  tcpcb *tp = conn();
  tp->sack_enable = 1;
  tp->flags |= TCB_SACK_PERMIT;
  unacked(tp, 5 * kMss);
  const uint32_t una = kIss + 1, episodes = stat(81), options = stat(84);
  // The peer holds the third segment, then also the fourth and fifth; the first two are missing.
  // The hole stays at 1001 to 3001 while snd_fack rises to 4001, 5001 and 6001.
  const uint32_t ends[] = {3, 4, 5};
  for (uint32_t e : ends) {
    seg s = seg().a(una);
    s.options = sack_option({{una + 2 * kMss, una + e * kMss}});
    s.send();
    ASSERT_EQ(tp->snd_numholes, 1);
    EXPECT_EQ(tp->snd_holes.tqh_first->start, una);
    EXPECT_EQ(tp->snd_holes.tqh_first->end, una + 2 * kMss);
    EXPECT_EQ(tp->snd_fack, una + e * kMss);
  }
  EXPECT_EQ(stat(84), options + 3);
  EXPECT_EQ(tp->dupacks, 3);
  EXPECT_TRUE(tp->flags & TCB_FASTRECOVERY);
  EXPECT_EQ(stat(81), episodes + 1);
  EXPECT_EQ(tp->sack_newdata, tp->snd_nxt);

  // A partial ACK into the hole shrinks it; the one that covers it ends
  // the scoreboard.
  seg partial = seg().a(una + kMss);
  partial.options = sack_option({{una + 2 * kMss, una + 5 * kMss}});
  partial.send();
  ASSERT_EQ(tp->snd_numholes, 1);
  EXPECT_EQ(tp->snd_holes.tqh_first->start, una + kMss);
  EXPECT_EQ(tp->snd_una, una + kMss);
  seg().a(una + 5 * kMss).send();
  EXPECT_EQ(tp->snd_numholes, 0);
  EXPECT_EQ(tp->snd_una, una + 5 * kMss);
}

// ---- IPv6 ------------------------------------------------------------------------

using tcp_input_ipv6 = tcp_input_base;

TEST_F(tcp_input_ipv6, SegmentsToAClosedPortAreCheckedCountedAndAnswered) {
  enum answer { none, rst, rst_ack };
  struct row {
    const char *what;
    seg6 s;
    int result;  // of the switch row
    int word;    // the counter that counts it, -1 none
    answer ans;
    uint32_t seq, ack;
  };
  const uint8_t unspecified[16] = {};
  const uint8_t group[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  seg6 syn = seg6().f(TH_SYN).s(77).a(0);
  seg6 ack = seg6().f(TH_ACK).s(77).a(4242);
  seg6 opts = syn;
  opts.dest_opts = true;
  seg6 bad = syn;
  bad.bad_sum = true;
  seg6 shorter = syn;
  shorter.cut = 4;
  // A segment that TCP rejects for its checksum or addresses still returns 257: TCP has taken it
  // and disposed of it, and the switch has nothing left to do.
  row rows[] = {
      {"a SYN gets RST|ACK past it", syn, 257, -1, rst_ack, 0, 78},
      {"an ACK gets a RST at its ACK", ack, 257, -1, rst, 4242, 0},
      {"behind a destination-options header", opts, 257, -1, rst_ack, 0, 78},
      {"a bad checksum", bad, 257, 30, none, 0, 0},
      {"an unspecified source", seg6(syn).from(unspecified), 257, 90, none, 0, 0},
      {"an ACK to a group", seg6(ack).to(group), 257, 90, none, 0, 0},
      {"a SYN from a group", seg6(syn).from(group), 257, 90, none, 0, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    // The counters are compared over each row, but replies pile up and have to be cleared.
    replies.clear();
    uint32_t received = stat(27), counted = r.word >= 0 ? stat(r.word) : 0;
    EXPECT_EQ(r.s.send(), r.result);
    EXPECT_EQ(stat(27), received + 1);
    if (r.word >= 0) EXPECT_EQ(stat(r.word), counted + 1);
    if (r.ans == none) {
      EXPECT_TRUE(replies.empty());
      continue;
    }
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_TRUE(replies[0].reused_packet);
    EXPECT_TRUE(replies[0].v6);
    EXPECT_EQ(replies[0].flags, r.ans == rst ? TH_RST : TH_RST | TH_ACK);
    EXPECT_EQ(replies[0].seq, r.seq);
    EXPECT_EQ(replies[0].ack, r.ack);
    // The answer goes back to the segment's source, all 16 bytes of it.
    EXPECT_EQ(memcmp(replies[0].dst6, r.s.src, 16), 0);
    EXPECT_EQ(replies[0].dst_port, htons(kPeerPort));
  }
  // A TCP header that does not fit is the switch's drop, not TCP's.
  uint32_t received = stat(27), tooshort = ip6stat.ip6s_tooshort;
  // Sixteen bytes do not hold a TCP header. IPv6 counts this itself, and TCP's own count of
  // received segments does not move.
  EXPECT_EQ(shorter.send(), IP6_PROTO_FAILED);
  EXPECT_EQ(stat(27), received);
  EXPECT_EQ(ip6stat.ip6s_tooshort, tooshort + 1);
}

TEST_F(tcp_input_ipv6, AConnectionTakesItsDataFromBehindExtensionHeaders) {
  tcpcb *tp = conn(TCPS_ESTABLISHED, true);
  seg6 s = seg6().d("abc");
  s.dest_opts = true;
  EXPECT_EQ(s.send(), IP6_PROTO_DONE);
  // Three bytes taken, so the eight bytes of destination options did not get into the data.
  EXPECT_EQ(tp->rcv_nxt, kIrs + 4);
  EXPECT_EQ(received(tp), "abc");
  EXPECT_TRUE(replies.empty());
  // The same ports from another address find no connection.
  uint8_t other[16];
  memcpy(other, kPeer6, 16);
  // Only the last byte of the address differs, so the lookup has to compare the whole address to
  // tell the two apart.
  other[15] = 10;
  seg6().from(other).d("x").send();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].flags, TH_RST);
  EXPECT_EQ(received(tp), "abc");
}

TEST_F(tcp_input_ipv6, TheMinimumTtlJudgesTheHopLimit) {
  tcpcb *tp = conn(TCPS_ESTABLISHED, true);
  // One above the default hop limit of 64, so the first segment falls below the limit and the
  // second, with 65, just meets it.
  tp->inpcb->min_ttl = 65;
  seg6 low = seg6().d("lost");
  EXPECT_EQ(low.send(), IP6_PROTO_DONE);
  EXPECT_EQ(tp->rcv_nxt, kIrs + 1);
  EXPECT_TRUE(replies.empty());
  seg6 ok = seg6().d("kept");
  ok.hlim = 65;
  ok.send();
  EXPECT_EQ(tp->rcv_nxt, kIrs + 5);
  EXPECT_EQ(received(tp), "kept");
}

TEST_F(tcp_input_ipv6, TooManySmallSegmentsNameThePeersIpv6Address) {
  tcpcb *tp = conn(TCPS_ESTABLISHED, true);
  inpcb *inp = tp->inpcb;
  tcp_minmssoverload = 3;
  uint32_t seq = tp->rcv_nxt;
  seg6().s(seq++).d("x").send();
  ticks++;
  // After the segment that opened the second, the third of these is the one that goes over the
  // limit.
  for (int i = 0; i < 3; i++) seg6().s(seq++).d("x").send();
  EXPECT_FALSE(alive(inp));
  // The address is printed with four digits in each group and its run of zero groups shortened.
  EXPECT_EQ(console, "too many small tcp packets from 2001:0db8:0001::0009:" + std::to_string(kPeerPort) +
                         ", av. 21byte/packet, dropping connection\n");
}

TEST_F(tcp_input_ipv6, SynsForAListenerGoToTheSynCacheWithSixteenByteAddresses) {
  tcpcb *l = pcb6(true);
  l->state = TCPS_LISTEN;
  ASSERT_EQ(seg6().f(TH_SYN).s(77).a(0).send(), IP6_PROTO_DONE);
  ASSERT_EQ(syncache_calls.size(), 1u);
  const tcp_connkey &k = syncache_calls[0].key;
  EXPECT_EQ(syncache_calls[0].what, "add");
  EXPECT_EQ(k.isipv6, 1);
  EXPECT_EQ(memcmp(k.faddr, kPeer6, 16), 0);
  // The listener is bound to no address, so the local one in the key must come from the segment's
  // destination.
  EXPECT_EQ(memcmp(k.laddr, kSelf6, 16), 0);
  EXPECT_EQ(k.fport, htons(kPeerPort));
  EXPECT_EQ(k.lport, htons(cur_port));
  // A SYN to itself is a bad address.
  syncache_calls.clear();
  uint32_t bad = stat(90);
  seg6 self = seg6().f(TH_SYN).s(77).a(0).from(kSelf6);
  // Both the address and the port have to match our own; the port is that of the listener just
  // made.
  self.sport = cur_port;
  self.send();
  EXPECT_TRUE(syncache_calls.empty());
  EXPECT_EQ(stat(90), bad + 1);
}

}  // namespace
