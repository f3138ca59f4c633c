// Fuzz target for three readers of outside bytes in TCP: ICMP control
// input with the quoted IP and TCP headers from the input, per-table MSS
// requests of socket option 512, and signed segments judged by the
// signature policy.
//
// Input: byte 0 the mode (mod 3) and byte 1 the connection's state and key;
// then, for control input, the command, the MTU (2 bytes) and the quoted
// bytes (as many as the quoted header's length says, plus eight, the
// rest zero); for an MSS request, its size (2 bytes) and its bytes; for a
// segment, its option length, then options and data. Each reader gets a
// buffer of exactly the size it may read, so that the sanitizers see any
// read past it.
//
// Whatever the bytes say, the policy answers 0 or 1, a segment with a
// digest under no key or no digest under a key is refused, no packet
// buffer is kept, and the connection is gone or in a valid state.
//
// Built with -DIDL_FUZZ=ON (clang) it is a libFuzzer target. Otherwise its
// main replays seeded random inputs, for ctest.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "../mbuf/mbuf_zones.h"
#include "fuzz_replay.h"
#include "inet_start.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_nexthop.h"
#include "netinet/in_pcb.h"
#include "netinet/in_proto.h"
#include "netinet/ip.h"
#include "netinet/ip_icmp.h"
#include "netinet/tcp.h"
#include "netinet/tcp_var.h"
#include "netkey/keydb.h"
#include "support/key_sa_fill.h"
#include "support/keychain_fill.h"
#include "sys/domain.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/ucred.h"
#include "vm/uma.h"

namespace {

const uint8_t *cur_data;
size_t cur_size;

[[noreturn]] void die(const char *what) {
  fprintf(stderr, "tcp_ctl_fuzz: %s; input:", what);
  for (size_t i = 0; i < cur_size; i++) fprintf(stderr, "%02x", cur_data[i]);
  fprintf(stderr, "\n");
  abort();
}

int64_t held() { return mbuf_buffers_in_use(); }

const uint8_t kSelf[4] = {10, 0, 0, 1}, kPeer[4] = {10, 1, 0, 9};
constexpr uint16_t kPort = 5000, kPeerPort = 179;
constexpr int kStates[] = {TCPS_SYN_SENT, TCPS_SYN_RECEIVED, TCPS_ESTABLISHED, TCPS_FIN_WAIT_1};

domain inet_dom;
protosw tcp_sw;
rnh_t unicast_nh;
ucred cred;
struct mtx cred_mtx;
struct secasvar *keys[3];  // none, MD5, a chain of HMAC-SHA-1, AES-CMAC or an unknown algorithm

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
  mtx_init(&cred_mtx, "cred", nullptr, MTX_DEF);
  cred.cr_mtxp = &cred_mtx;
  cred.cr_ref = 1;
  tcp_sw.pr_protocol = 6;
  tcp_sw.pr_domain = &inet_dom;
  unicast_nh.rnh_type = RNH_UNICAST;
  unicast_nh.rnh_output = sink_output;
  struct rtb *t = rt_table_get(AF_INET_CODE, 0);
  const uint8_t net[4] = {10, 1, 0, 0};
  if (rt_add(t, 16, net, 0, RTT_USER, 0, 0, &unicast_nh, nullptr) == nullptr) die("no route");
  struct keychain *c = kcfill::chain("fuzz", 30);
  const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  (void)kcfill::key(c, 1, 0, key, 16);
  (void)kcfill::key(c, 2, 100, key, 16);
  struct key_sa_tmpl t0 = {};
  t0.af = 2;
  t0.proto = 6;
  memcpy(t0.dst, kPeer, 4);
  strcpy(t0.rtb_name, "fuzz");  // found by no lookup: the harness hands it over
  struct sadb_akey k = {};
  k.sadb_key_bits = 128;
  memcpy(k.sadb_key_data, key, 16);
  t0.key_auth = &k;
  keys[0] = key_sa_install(&t0);
  struct sadb_akey name = {};
  name.sadb_key_bits = 32;
  memcpy(name.sadb_key_data, "fuzz", 4);
  t0.key_auth = &name;
  t0.kind = SADB_KIND_KEYCHAIN;
  keys[1] = key_sa_install(&t0);
  keys[2] = key_sa_install(&t0);
}

socket so;

tcpcb *connection(uint8_t how) {
  so = {};
  so.so_type = SOCK_STREAM;
  so.so_cred = &cred;
  so.so_lrid = SO_LRID_NONE;
  so.so_proto = &tcp_sw;
  so.so_count = 1;
  so.so_state = SS_ISCONNECTED;
  so.so_rcv.sb_hiwat = so.so_snd.sb_hiwat = 16384;
  mtx_init(&so.so_rcv.sb_mtx, "so_rcv", nullptr, MTX_DEF);
  mtx_init(&so.so_snd.sb_mtx, "so_snd", nullptr, MTX_DEF);
  if (in_pcballoc(&so, &tcbinfo, "tcpinp") != 0) die("no PCB");
  auto *inp = static_cast<inpcb *>(so.so_pcb);
  inp->version |= PCBV_IPV4;
  memcpy(&inp->local_addr.ipa_v4, kSelf, 4);
  inp->local_port = htons(kPort);
  memcpy(&inp->foreign_addr.ipa_v4, kPeer, 4);
  inp->foreign_port = htons(kPeerPort);
  if (in_pcbinshash(inp) != 0) die("no hash");
  tcpcb *tp = tcp_newtcpcb(inp);
  if (tp == nullptr) die("no control block");
  tp->state = kStates[how % 4];
  tp->snd_una = 1000;
  tp->snd_nxt = tp->snd_max = 2000;
  tp->maxseg = 536;
  return tp;
}

void close_connection() {
  mtx_lock(&tcbinfo.mtx);
  if (auto *inp = static_cast<inpcb *>(so.so_pcb)) {
    mtx_lock(&inp->mtx);
    (void)tcp_close(intotcpcb(inp));
  }
  mtx_unlock(&tcbinfo.mtx);
  mtx_destroy(&so.so_rcv.sb_mtx);
  mtx_destroy(&so.so_snd.sb_mtx);
}

void control_input(const uint8_t *p, size_t n) {
  if (n < 3) return;
  const int cmd = p[0] % 32;
  const uint16_t mtu = static_cast<uint16_t>(p[1] << 8 | p[2]);
  p += 3;
  n -= 3;
  // ICMP input hands over the quoted header and eight bytes behind it.
  const size_t hlen = n > 0 ? (p[0] & 0xf) * 4u : 20;
  const size_t len = (hlen < 20 ? 20 : hlen) + 8;
  auto *q = static_cast<uint8_t *>(calloc(1, len));
  memcpy(q, p, n < len ? n : len);
  q[0] = static_cast<uint8_t>((q[0] & 0x0f) | 0x40);
  if ((q[0] & 0xf) < 5) q[0] = 0x45;
  struct sockaddr_in sin = {};
  sin.sin_len = sizeof sin;
  sin.sin_family = AF_INET;
  memcpy(&sin.sin_addr, n > 20 ? q + 16 : kPeer, 4);
  struct icmp_ctlparam param = {reinterpret_cast<struct ip *>(q), rt_table_get(AF_INET_CODE, 0), mtu};
  // Bit 4 of the quoted header's first byte drops the parameters; an
  // input that quotes nothing keeps them.
  const bool no_param = n > 0 && (p[0] & 0x10);
  tcp_ctlinput(cmd, reinterpret_cast<struct sockaddr *>(&sin), no_param ? nullptr : &param);
  free(q);
}

void mss_request(const uint8_t *p, size_t n) {
  if (n < 2) return;
  size_t size = (p[0] << 8 | p[1]) % 300;
  p += 2;
  n -= 2;
  auto *req = static_cast<uint8_t *>(malloc(size > 0 ? size : 1));
  memset(req, 0, size);
  memcpy(req, p, n < size ? n : size);
  struct sockopt s = {SOPT_SET, 6, 512, req, static_cast<u_int>(size), nullptr};
  int error = tcp_ctloutput(&so, &s);
  if (size < 24 || size > 232) {
    if (error != EMSGSIZE) die("a request of a bad size was taken");
  }
  free(req);
}

void signed_segment(uint8_t how, const uint8_t *p, size_t n) {
  if (n < 1) return;
  size_t optlen = (p[0] % 11) * 4;
  p++;
  n--;
  if (optlen > n) optlen = n & ~size_t{3};
  const size_t dlen = n - optlen;
  std::vector<uint8_t> seg(40 + optlen + dlen, 0);
  seg[0] = 0x45;
  seg[9] = 6;
  memcpy(&seg[12], kPeer, 4);
  memcpy(&seg[16], kSelf, 4);
  seg[20 + 12] = static_cast<uint8_t>((20 + optlen) / 4 << 4);
  memcpy(&seg[40], p, optlen + dlen);
  // The header in one buffer, the data in a second of exactly its size.
  struct mbuf *m = m_gethead(M_NOWAIT, MT_DATA);
  if (m == nullptr) die("no packet buffer");
  m->m_len = static_cast<int>(40 + optlen);
  memcpy(mtod(m, uint8_t *), seg.data(), 40 + optlen);
  if (dlen > 0) {
    m->m_next = m_devget(seg.data() + 40 + optlen, static_cast<int>(dlen), 0, 0, nullptr);
    if (m->m_next == nullptr) die("no packet buffer");
  }
  m->m_pkthdr.len = static_cast<int>(seg.size());
  auto *th = reinterpret_cast<struct tcphdr *>(mtod(m, uint8_t *) + 20);
  struct tcpopt to = {};
  tcp_dooptions(&to, reinterpret_cast<uint8_t *>(th + 1), static_cast<int>(optlen), (how & 0x40) != 0);
  // The SA under which the connection signs: none, MD5 or a chain.
  const int which = (how >> 2) % 4;
  struct secasvar *sa = which == 0 ? nullptr : keys[which - 1];
  if (which == 3) sa->alg_auth = static_cast<uint8_t>((how & 0x80) ? 5 : 9);
  if (which == 2) sa->alg_auth = SADB_AALG_SHA1HMAC;
  const uint32_t tflags = sa == nullptr ? 0 : tcp_sa_sigflags(sa);
  time_second = (how & 0x20) ? 50 : 200;
  int ok = tcp_auth_ok(m, mtod(m, void *), th, &to, static_cast<int>(seg.size() - 20), static_cast<int>(40 + optlen),
                       tflags, to.to_flags, sa);
  if (ok != 0 && ok != 1) die("a verdict other than 0 or 1");
  const bool md5 = (tflags & TCB_MD5SIG) || (to.to_flags & TOF_SIGNATURE);
  const bool expected = tflags & (md5 ? TCB_MD5SIG : TCB_KEYAUTH);
  const bool present = to.to_flags & (md5 ? TOF_SIGNATURE : TOF_AUTH);
  if (ok && expected != present) die("a segment accepted against the policy");
  if (ok && which == 3 && (how & 0x80)) die("a segment accepted under an algorithm with no MAC");
  m_freem(m);
}

void run(const uint8_t *data, size_t size) {
  cur_data = data;
  cur_size = size;
  if (size < 2) return;
  int64_t before = held();
  const uint8_t how = data[1];
  (void)connection(how);
  switch (data[0] % 3) {
    case 0:
      icmp_may_rst = how & 1;
      control_input(data + 2, size - 2);
      break;
    case 1:
      mss_request(data + 2, size - 2);
      break;
    default:
      signed_segment(how, data + 2, size - 2);
  }
  if (auto *inp = static_cast<inpcb *>(so.so_pcb)) {
    tcpcb *t = intotcpcb(inp);
    if (t->state < TCPS_CLOSED || t->state >= TCP_NSTATES) die("a state out of range");
  }
  close_connection();
  if (held() != before) die("packet buffers kept");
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
  // tcp_ctl_fuzz [random inputs]
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 6000);
  uint32_t x = fuzz::kSeed;
  for (uint32_t i = 0; i < rounds; i++) {
    const uint8_t mode = static_cast<uint8_t>(fuzz::next(x) % 3);
    std::vector<uint8_t> in = {mode, static_cast<uint8_t>(fuzz::next(x))};
    if (mode == 0) {
      static constexpr uint8_t kCmds[] = {PRC_MSGSIZE, PRC_UNREACH_PORT, PRC_HOSTDEAD, PRC_QUENCH, 21, 18, 7, 14};
      in.push_back(fuzz::next(x) % 4 ? kCmds[fuzz::next(x) % 8] : static_cast<uint8_t>(fuzz::next(x)));
      const uint16_t mtu = fuzz::next(x) % 2 ? static_cast<uint16_t>(200 + fuzz::next(x) % 1400) : 0;
      in.push_back(static_cast<uint8_t>(mtu >> 8));
      in.push_back(static_cast<uint8_t>(mtu));
      // A quoted header of one of our segments, mostly.
      uint8_t q[28] = {0x45, 0, 0, 40, 0, 0, 0, 0, 64, 6, 0, 0};
      memcpy(q + 12, kSelf, 4);
      memcpy(q + 16, kPeer, 4);
      q[20] = kPort >> 8, q[21] = kPort & 0xff, q[22] = 0, q[23] = kPeerPort;
      const uint32_t seq = htonl(fuzz::next(x) % 2 ? 1000 + fuzz::next(x) % 1200 : fuzz::next(x));
      memcpy(q + 24, &seq, 4);
      in.insert(in.end(), q, q + 28);
    } else if (mode == 1) {
      const uint16_t size = static_cast<uint16_t>(fuzz::next(x) % 4 ? 24 + fuzz::next(x) % 40 : fuzz::next(x) % 300);
      in.push_back(static_cast<uint8_t>(size >> 8));
      in.push_back(static_cast<uint8_t>(size));
      std::vector<uint8_t> req(size);
      for (auto &b : req) b = static_cast<uint8_t>(fuzz::next(x) % 3 ? 0 : fuzz::next(x));
      if (size > 22) {
        req[20] = static_cast<uint8_t>(1 + fuzz::next(x) % 2);
        req[22] = static_cast<uint8_t>(fuzz::next(x) % 2 ? size - 24 : fuzz::next(x));
      }
      in.insert(in.end(), req.begin(), req.end());
    } else {
      static const std::vector<uint8_t> kOpts[] = {
          {1, 1, 19, 18, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9},
          {1, 101, 15, 1, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7},
          {1, 101, 19, 2, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7},
          {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2},
          {1, 101, 3, 1}};
      std::vector<uint8_t> opts = kOpts[fuzz::next(x) % 5];
      if (fuzz::next(x) % 3 == 0) {
        const std::vector<uint8_t> &more = kOpts[fuzz::next(x) % 5];
        opts.insert(opts.end(), more.begin(), more.end());
      }
      while (opts.size() % 4) opts.push_back(0);
      if (opts.size() > 40) opts.resize(40);
      in.push_back(static_cast<uint8_t>(opts.size() / 4));
      in.insert(in.end(), opts.begin(), opts.end());
      const size_t dlen = fuzz::next(x) % 64;
      for (size_t d = 0; d < dlen; d++) in.push_back(static_cast<uint8_t>(fuzz::next(x)));
    }
    (void)LLVMFuzzerTestOneInput(in.data(), in.size());
    std::vector<uint8_t> m = fuzz::mutate(in, x, 2, 64);
    (void)LLVMFuzzerTestOneInput(m.data(), m.size());
  }
  return 0;
}
#endif
