// Fuzz target for TCP input: segments from the input, as IPv4 input hands
// them on and then again as the IPv6 switch does, against a listener and
// against a connection of that family made afresh for every input in the
// state the input picks, under settings the input picks. Sequence and acknowledgement numbers are given relative to the
// connection, so that most segments land near its windows.
//
// Input: byte 0 settings (bit 0 drop_synfin, bits 1-2 blackhole, bit 3
// tcp_rst_syn_ack, bit 4 insecure_rst, bit 5 newreno, bit 6 rfc3042 off,
// bit 7 small-segment limit 2); byte 1 the connection's state (low nibble,
// modulo the eight states from SYN-SENT to FIN-WAIT-2), bit 4 unacknowledged data
// in its send buffer, bit 5 timestamps agreed, bit 6 its socket closed by
// the user, bit 7 a congestion window below the send window; then segments, each a 9-byte head and its bytes: flags, target
// (bit 0 the listener, bit 1 a bad checksum, bit 2 link broadcast, bit 3 a
// multicast source, bits 4-7 ticks to let pass first), sequence and
// acknowledgement offsets (16 bits each, signed, big-endian), the window
// (bit 7 the connection's own, else the byte as the high byte; its low 5
// bits are also the urgent pointer), option length
// (low 6 bits, at most 40; bit 6 states a data offset one word short, bit 7
// one word long) and data length; then the option and data bytes.
//
// Afterwards every buffer is back and the connection, once closed, leaves
// no PCB behind.
//
// Built with -DIDL_FUZZ=ON (clang) it is a libFuzzer target. Otherwise its
// main replays seeded random inputs, for ctest.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_fail.h"
#include "fuzz_replay.h"
#include "inet_start.h"
#include "machine/in_cksum.h"
#include "mbuf/mbuf_zones.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_nexthop.h"
#include "netinet/in.h"
#include "netinet/in_pcb.h"
#include "netinet/in_proto.h"
#include "netinet/ip.h"
#include "netinet/tcp.h"
#include "netinet/tcp_timewait.h"
#include "netinet/tcp_var.h"
#include "netinet6/ip6_var.h"
#include "sys/domain.h"
#include "sys/kernel.h"
#include "sys/mbuf.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/ucred.h"
#include "vm/uma_int.h"

namespace {

fuzz::input_log input_log("tcp_input_fuzz");

[[noreturn]] void die(const char *what) { input_log.fail(what); }

int64_t held() { return mbuf_buffers_in_use(); }

const uint8_t kSelf[4] = {10, 0, 0, 1}, kPeer[4] = {10, 1, 0, 9}, kGroup[4] = {224, 0, 0, 1};
const uint8_t kSelf6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
              kPeer6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9},
              kGroup6[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
bool g_v6;  // the family of this pass
constexpr uint16_t kListenPort = 80, kConnPort = 5000, kPeerPort = 4000;
constexpr uint32_t kIss = 1000, kIrs = 5000;
constexpr int kStates[] = {TCPS_SYN_SENT,   TCPS_SYN_RECEIVED, TCPS_ESTABLISHED, TCPS_CLOSE_WAIT,
                           TCPS_FIN_WAIT_1, TCPS_CLOSING,      TCPS_LAST_ACK,    TCPS_FIN_WAIT_2};

domain inet_dom;
protosw tcp_sw;
rnh_t unicast_nh;
ucred cred;
struct mtx cred_mtx;

void init_socket(socket *so) {
  so->so_type = SOCK_STREAM;
  so->so_cred = &cred;
  so->so_lrid = SO_LRID_NONE;
  so->so_proto = &tcp_sw;
  so->so_count = 1;
  so->so_rcv.sb_hiwat = so->so_snd.sb_hiwat = 16384;
  so->so_rcv.sb_mbmax = so->so_snd.sb_mbmax = 8 * 16384;
  mtx_init(&so->so_rcv.sb_mtx, "so_rcv", nullptr, MTX_DEF);
  mtx_init(&so->so_snd.sb_mtx, "so_snd", nullptr, MTX_DEF);
}

void fini_socket(socket *so) {
  sbflush(&so->so_rcv);
  sbflush(&so->so_snd);
  mtx_destroy(&so->so_rcv.sb_mtx);
  mtx_destroy(&so->so_snd.sb_mtx);
}

// An IPv6 PCB at our address (none for a listener) and the port.
inpcb *bound_pcb6(socket *so, uint16_t port, bool listener) {
  if (in_pcballoc(so, &tcbinfo, "tcpinp") != 0) die("no PCB");
  auto *inp = static_cast<inpcb *>(so->so_pcb);
  inp->version |= PCBV_IPV6 | PCBV_IPV6_PROTO;
  inp->local_port = htons(port);
  if (!listener) memcpy(&inp->local_addr, kSelf6, 16);
  if (in_pcbinshash(inp) != 0) die("no hash");
  return inp;
}

inpcb *bound_pcb(socket *so, uint16_t port) {
  if (g_v6) return bound_pcb6(so, port, false);
  if (in_pcballoc(so, &tcbinfo, "tcpinp") != 0) die("no PCB");
  auto *inp = static_cast<inpcb *>(so->so_pcb);
  inp->version |= PCBV_IPV4;
  sockaddr_in sin{};
  sin.sin_len = 16;
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  memcpy(&sin.sin_addr, kSelf, 4);
  if (in_pcbbind(inp, reinterpret_cast<sockaddr *>(&sin), &cred) != 0) die("no bind");
  return inp;
}

socket listener, listener6;

// What TCP sends in answer leaves here; only the input is under test.
int sink_output(rnh_t *, struct mbuf *m, int) {
  m_freem(m);
  return 0;
}

void setup() {
  if (hz == 0) hz = 100;
  mbuf_zones_start();
  inet_start();
  if (maxsockets < 4096) maxsockets = 4096;
  if (!mtx_initialized(&accept_mtx)) mtx_init(&accept_mtx, "accept", nullptr, MTX_DEF);
  if (!mtx_initialized(&so_global_mtx)) mtx_init(&so_global_mtx, "so_glabel", nullptr, MTX_DEF);
  inet_dom.dom_family = AF_INET;
  // Time-wait records hold the socket's credentials.
  mtx_init(&cred_mtx, "cred", nullptr, MTX_DEF);
  cred.cr_mtxp = &cred_mtx;
  cred.cr_ref = 1;
  tcp_sw.pr_protocol = 6;
  tcp_sw.pr_domain = &inet_dom;
  unicast_nh.rnh_type = RNH_UNICAST;
  unicast_nh.rnh_output = sink_output;
  struct rtb *t = rt_table_get(AF_INET_CODE, 0);
  const uint8_t net[4] = {10, 1, 0, 0};
  if (rt_add(t, 32, kSelf, 0, RTT_USER, 0, 0, rt_table_perm_nh(t, RNH_LOCAL), nullptr) == nullptr ||
      rt_add(t, 16, net, 0, RTT_USER, 0, 0, &unicast_nh, nullptr) == nullptr)
    die("no routes");
  init_socket(&listener);
  listener.so_options |= SO_ACCEPTCONN;
  listener.so_qlimit = 5;
  inpcb *inp = bound_pcb(&listener, kListenPort);
  tcpcb *tp = tcp_newtcpcb(inp);
  if (tp == nullptr) die("no listener");
  tp->state = TCPS_LISTEN;
  init_socket(&listener6);
  listener6.so_options |= SO_ACCEPTCONN;
  listener6.so_qlimit = 5;
  tp = tcp_newtcpcb(bound_pcb6(&listener6, kListenPort, true));
  if (tp == nullptr) die("no IPv6 listener");
  tp->state = TCPS_LISTEN;
  struct mbuf *warm = m_getclust(M_NOWAIT, MT_HEADER, M_PKTHDR);
  if (warm == nullptr) die("no packet buffer");
  m_freem(warm);
}

tcpcb *connection(socket *so, uint8_t how) {
  init_socket(so);
  inpcb *inp = bound_pcb(so, kConnPort);
  if (g_v6)
    memcpy(&inp->foreign_addr, kPeer6, 16);
  else
    memcpy(&inp->foreign_addr.ipa_v4, kPeer, 4);
  inp->foreign_port = htons(kPeerPort);
  in_pcbrehash(inp);
  tcpcb *tp = tcp_newtcpcb(inp);
  if (tp == nullptr) die("no control block");
  tp->state = kStates[(how & 0xf) % 8];
  tp->iss = kIss;
  tp->snd_una = tp->snd_nxt = tp->snd_max = tp->snd_up = kIss + 1;
  tp->irs = kIrs;
  tp->rcv_nxt = tp->rcv_up = kIrs + 1;
  tp->rcv_adv = tp->rcv_nxt + 16384;
  tp->snd_wnd = 16384;
  tp->snd_wl1 = tp->rcv_nxt;
  tp->snd_wl2 = tp->snd_una;
  tp->last_ack_sent = tp->rcv_nxt;
  tp->maxseg = 536;
  tp->snd_cwnd = (how & 0x80) ? 4 * 536 : 64 * 536;
  if (tp->state == TCPS_SYN_SENT) tp->snd_una = kIss;
  if (how & 0x10) {
    static uint8_t bytes[3000];
    sbappendstream(&so->so_snd, m_devget(bytes, sizeof bytes, 0, 0, nullptr));
    tp->snd_nxt = tp->snd_max = tp->snd_una + sizeof bytes;
    callout_reset(tp->rexmt_timer, tp->rxtcur, tcp_timer_rexmt, tp);
  }
  if (how & 0x20) {
    tp->flags |= TCB_RCVD_TSTMP;
    tp->ts_recent = 7000;
    tp->ts_recent_age = static_cast<uint32_t>(ticks);
  }
  if (how & 0x40) so->so_state |= SS_NOFDREF;
  if (tp->state >= TCPS_ESTABLISHED) so->so_state |= SS_ISCONNECTED;
  return tp;
}

uint32_t be16(const uint8_t *p) { return static_cast<uint32_t>(p[0] << 8 | p[1]); }

// One segment from the input; returns the bytes it took, 0 at the end.
size_t segment(const uint8_t *p, size_t left, socket *so) {
  constexpr size_t kHead = 9;
  if (left < kHead) return 0;
  int flags = p[0], target = p[1];
  auto seq_off = static_cast<int16_t>(be16(p + 2)), ack_off = static_cast<int16_t>(be16(p + 4));
  size_t optlen = (p[7] & 0x3f) & ~3u;
  if (optlen > 40) optlen = 40;
  size_t datalen = p[8];
  if (kHead + optlen + datalen > left) return 0;
  ticks += (target >> 4) * 7;

  // Relative to the connection while it lives; to its last numbers after.
  uint32_t rcv_nxt = kIrs + 1, snd_una = kIss + 1;
  tcpcb *tp = so->so_pcb != nullptr ? intotcpcb(static_cast<inpcb *>(so->so_pcb)) : nullptr;
  if (tp != nullptr) {
    rcv_nxt = tp->rcv_nxt;
    snd_una = tp->snd_una;
  }
  const size_t iphlen = g_v6 ? 40 : 20;
  size_t thlen = 20 + optlen, total = iphlen + thlen + datalen;
  std::vector<uint8_t> b(total, 0);
  if (g_v6) {
    b[0] = 0x60;
    b[4] = static_cast<uint8_t>((total - 40) >> 8);
    b[5] = static_cast<uint8_t>(total - 40);
    b[6] = 6;
    b[7] = 64;
    memcpy(&b[8], (target & 8) ? kGroup6 : kPeer6, 16);
    memcpy(&b[24], kSelf6, 16);
  } else {
    b[0] = 0x45;
    b[2] = static_cast<uint8_t>(total >> 8);
    b[3] = static_cast<uint8_t>(total);
    b[8] = 64;
    b[9] = 6;
    memcpy(&b[12], (target & 8) ? kGroup : kPeer, 4);
    memcpy(&b[16], kSelf, 4);
  }
  uint8_t *th = &b[iphlen];
  uint16_t sport = htons(kPeerPort), dport = htons((target & 1) ? kListenPort : kConnPort);
  memcpy(th, &sport, 2);
  memcpy(th + 2, &dport, 2);
  uint32_t seq = htonl(rcv_nxt + static_cast<uint32_t>(static_cast<int32_t>(seq_off)));
  uint32_t ack = htonl(snd_una + static_cast<uint32_t>(static_cast<int32_t>(ack_off)));
  memcpy(th + 4, &seq, 4);
  memcpy(th + 8, &ack, 4);
  int words = static_cast<int>(thlen / 4);
  if (p[7] & 0x40) words--;
  if (p[7] & 0x80) words++;
  th[12] = static_cast<uint8_t>((words & 0xf) << 4);
  th[13] = static_cast<uint8_t>(flags);
  uint16_t win = htons(static_cast<uint16_t>((p[6] & 0x80) ? 16384 : p[6] << 8));
  memcpy(th + 14, &win, 2);
  th[19] = p[6] & 0x1f;  // the urgent pointer, near the data
  memcpy(th + 20, p + kHead, optlen);
  memcpy(th + thlen, p + kHead + optlen, datalen);
  struct mbuf *m = m_devget(b.data(), static_cast<int>(total), 0, 0, nullptr);
  if (m == nullptr) die("no buffer for the input");
  if (g_v6) {
    uint16_t sum6 = in6_cksum(m, 6, 40, static_cast<uint32_t>(thlen + datalen));
    if (target & 2) sum6 ^= 1;
    m_copyback(m, 40 + 16, 2, &sum6);
    if (target & 4) m->m_flags |= 0x100;
    int off = 40;
    (void)tcp6_input(&m, &off, 6);
    return kHead + optlen + datalen;
  }
  struct in_addr src, dst;
  memcpy(&src, &b[12], 4);
  memcpy(&dst, &b[16], 4);
  uint32_t tlen = static_cast<uint32_t>(thlen + datalen);
  uint32_t pseudo = (src.s_addr >> 16) + (src.s_addr & 0xffff) + (dst.s_addr >> 16) + (dst.s_addr & 0xffff) +
                    htons(6) + htons(static_cast<uint16_t>(tlen));
  uint16_t sum = in_checksum(m, static_cast<int>(tlen), 20, pseudo);
  if (target & 2) sum ^= 1;
  m_copyback(m, 20 + 16, 2, &sum);
  if (target & 4) m->m_flags |= 0x100;
  tcp_input(m, 20);
  return kHead + optlen + datalen;
}

void run_family(const uint8_t *data, size_t size);

// Every input is tried over IPv4, then over IPv6.
void run(const uint8_t *data, size_t size) {
  for (bool v6 : {false, true}) {
    g_v6 = v6;
    run_family(data, size);
  }
}

void run_family(const uint8_t *data, size_t size) {
  input_log.set(data, size);
  if (size < 2) return;
  uint8_t set = data[0], how = data[1];
  drop_synfin = set & 1;
  blackhole = (set >> 1) & 3;
  tcp_rst_syn_ack = (set >> 3) & 1;
  tcp_insecure_rst = (set >> 4) & 1;
  tcp_do_newreno = (set >> 5) & 1;
  tcp_do_rfc3042 = !((set >> 6) & 1);
  tcp_minmssoverload = (set & 0x80) ? 2 : 0;

  int64_t before = held();
  uint32_t pcbs = tcbinfo.count;
  auto *so = new socket{};
  (void)connection(so, how);
  size_t at = 2;
  for (int n = 0; n < 16; n++) {
    size_t used = segment(data + at, size - at, so);
    if (used == 0) break;
    at += used;
  }
  if (so->so_pcb != nullptr) {
    auto *inp = static_cast<inpcb *>(so->so_pcb);
    if (tcpcb *tp = intotcpcb(inp))
      (void)tcp_close(tp);
    else
      in_pcbdetach(inp);
  }
  // A connection the segments closed may wait in time-wait; that ends here.
  mtx_lock(&tcbinfo.mtx);
  inpcb_list::of(tcb).foreach_safe([](inpcb *inp) {
    if (!(inp->version & PCBV_TIMEWAIT)) return;
    mtx_lock(&inp->mtx);
    (void)tcp_twclose(static_cast<tcptw *>(inp->proto_cb), 0);
  });
  mtx_unlock(&tcbinfo.mtx);
  fini_socket(so);
  delete so;
  if (tcbinfo.count != pcbs) die("a PCB left over");
  if (held() != before) die("buffers left over");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool once = [] {
    setup();
    return true;
  }();
  (void)once;
  run(data, size);
  return 0;
}

#if !defined(IDL_FUZZ)
int main(int argc, char **argv) {
  // tcp_input_fuzz [random inputs]
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 6000);
  uint32_t x = fuzz::kSeed;
  static constexpr uint8_t kFlags[] = {TH_ACK,          TH_ACK | TH_PUSH, TH_SYN,           TH_SYN | TH_ACK,
                                       TH_RST,          TH_RST | TH_ACK,  TH_FIN | TH_ACK,  TH_ACK | TH_URG,
                                       TH_SYN | TH_FIN, 0};
  for (uint32_t i = 0; i < rounds; i++) {
    std::vector<uint8_t> in = {static_cast<uint8_t>(fuzz::next(x)), static_cast<uint8_t>(fuzz::next(x))};
    int segs = 1 + static_cast<int>(fuzz::next(x) % 6);
    for (int s = 0; s < segs; s++) {
      uint8_t flags = fuzz::next(x) % 8 ? kFlags[fuzz::next(x) % 10] : static_cast<uint8_t>(fuzz::next(x));
      uint8_t target = static_cast<uint8_t>(fuzz::next(x) % 4 ? (fuzz::next(x) & 0xf1) : fuzz::next(x));
      // Mostly small offsets around the connection's numbers.
      auto rel = [&] {
        uint32_t r = fuzz::next(x);
        if (r % 3 == 0) return uint16_t{0};
        return static_cast<uint16_t>(r % 4 ? (r >> 8) % 64 - 16 : r >> 16);
      };
      uint16_t so = rel(), ao = rel();
      std::vector<uint8_t> opts;
      if (fuzz::next(x) % 3 == 0) {
        static const std::vector<uint8_t> kOpts[] = {{2, 4, 5, 180},        {3, 3, 20, 1},  {1, 1, 4, 2},
                                                      {1, 1, 5, 10, 0, 0, 0, 1, 0, 0, 0, 9, 1, 1},
                                                      {8, 10, 0, 0, 27, 88, 0, 0, 0, 0}, {19, 18}, {101, 2}};
        int k = 1 + static_cast<int>(fuzz::next(x) % 3);
        for (int j = 0; j < k; j++) {
          const auto &o = kOpts[fuzz::next(x) % 7];
          opts.insert(opts.end(), o.begin(), o.end());
        }
        if (fuzz::next(x) % 5 == 0) opts.push_back(static_cast<uint8_t>(fuzz::next(x)));
        while (opts.size() % 4) opts.push_back(0);
        if (opts.size() > 40) opts.resize(40);
      }
      size_t dlen = fuzz::next(x) % 3 ? fuzz::next(x) % 24 : fuzz::next(x) % 256;
      uint8_t optbyte = static_cast<uint8_t>(opts.size());
      if (fuzz::next(x) % 16 == 0) optbyte |= fuzz::next(x) % 2 ? 0x40 : 0x80;
      in.insert(in.end(), {flags, target, static_cast<uint8_t>(so >> 8), static_cast<uint8_t>(so),
                           static_cast<uint8_t>(ao >> 8), static_cast<uint8_t>(ao), static_cast<uint8_t>(fuzz::next(x)),
                           optbyte, static_cast<uint8_t>(dlen)});
      in.insert(in.end(), opts.begin(), opts.end());
      for (size_t d = 0; d < dlen; d++) in.push_back(static_cast<uint8_t>(fuzz::next(x)));
    }
    (void)LLVMFuzzerTestOneInput(in.data(), in.size());
    std::vector<uint8_t> m = fuzz::mutate(in, x, 2, 64);
    (void)LLVMFuzzerTestOneInput(m.data(), m.size());
  }
  return 0;
}
#endif
