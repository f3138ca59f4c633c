// Fuzz target for UDP, IGMP and raw IP input: packets of any bytes
// through ip_recv_input with direct dispatch, to the router's own address
// on a unit of the default table, while UDP sockets (a wildcard one, one
// bound to the address that reads the headers too) and raw sockets (every
// protocol, IGMP, protocol 89) are bound.
//
// Input: records of a control byte (bits 0-1 the protocol: 17, 2, 89 or
// the packet's own; bit 3 seal the header checksum; bit 4 seal the UDP
// checksum; bit 5 a destination port of a socket; bit 7 split the
// packet), a length byte and that many packet bytes (fewer at the end of
// the input).
//
// Afterwards, with the sockets' receive buffers flushed, no buffer is
// held and every queue is empty.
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
#include "ip_fuzz_packet.h"
#include "inet_start.h"
#include "libkern/itable.h"
#include "mbuf/mbuf_zones.h"
#include "net/if_var.h"
#include "net/netisr.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_nexthop.h"
#include "netinet/in_pcb.h"
#include "netinet/ip_recv.h"
#include "netinet/ip_var.h"
#include "netinet/udp_var.h"
#include "sys/mbuf.h"
#include "sys/protosw.h"
#include "sys/resourcevar.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/ucred.h"
#include "vm/uma_int.h"

extern "C" uma_zone_t socket_zone;

namespace {

fuzz::input_log input_log("udp_input_fuzz");

[[noreturn]] void die(const char *what) { input_log.fail(what); }

int64_t held() { return uma_zone_in_use(zone_mbuf) + uma_zone_in_use(zone_clust) + uma_zone_in_use(ipq_zone); }

constexpr uint32_t kUnit = 9002;
constexpr uint8_t kOwn[4] = {198, 51, 100, 1};
ifl_t unit;
iff_t fam;
struct mtx cred_mtx;
struct uidinfo uid_info;
struct ucred cred;
std::vector<struct socket *> sockets;
uint32_t records;  // datagrams the sockets received

int sink_output(rnh_t *, struct mbuf *m, int) {
  m_freem(m);
  return 0;
}

struct socket *open_socket(int type, int proto) {
  struct socket *so = nullptr;
  if (socreate(AF_INET, &so, type, proto, &cred, nullptr) != 0) die("no socket");
  sockets.push_back(so);
  return so;
}

void bind_to(struct socket *so, const uint8_t *a, uint16_t port) {
  struct sockaddr_in s{};
  s.sin_len = sizeof s;
  s.sin_family = AF_INET;
  s.sin_port = htons(port);
  if (a != nullptr) memcpy(&s.sin_addr, a, 4);
  if (so->so_proto->pr_usrreqs->pru_bind(so, reinterpret_cast<struct sockaddr *>(&s), nullptr) != 0) die("no bind");
}

void set_up() {
  mbuf_zones_start();
  inet_start();
  if (socket_zone == nullptr)
    socket_zone = uma_zcreate("socket", sizeof(struct socket), nullptr, nullptr, nullptr, nullptr, UMA_ALIGN_PTR, 0);
  if (maxsockets < 64) maxsockets = 64;
  if (!mtx_initialized(&accept_mtx)) mtx_init(&accept_mtx, "accept", nullptr, MTX_DEF);
  if (!mtx_initialized(&so_global_mtx)) mtx_init(&so_global_mtx, "so_glabel", nullptr, MTX_DEF);
  mtx_init(&cred_mtx, "cred", nullptr, MTX_DEF);
  uid_info.ui_ref = 1;
  uid_info.ui_mtxp = &cred_mtx;
  cred.cr_ref = 1;
  cred.cr_mtxp = &cred_mtx;
  cred.cr_uidinfo = &uid_info;
  unit.ifl_index = kUnit;
  fam.iff_af = 2;
  fam.iff_ifl = &unit;
  uint32_t index = kUnit;
  if (itable32_insert(iftable[IF_AF_INET], &fam, &index) != 0) die("no family");
  struct rtb *t = rt_table_get(2, 0);
  if (rt_add(t, 32, kOwn, 0, RTT_USER, 0, 0, rt_table_perm_nh(t, RNH_LOCAL), nullptr) == nullptr) die("no route");
  // Replies and errors leave through a sink.
  rnh_t *out = rnh_alloc2(sizeof(struct rnh), 0, 1);
  if (out == nullptr) die("no next hop");
  out->rnh_output = sink_output;
  out->rnh_type = RNH_UNICAST;
  const uint8_t any[4] = {0, 0, 0, 0};
  if (rt_add(t, 1, any, 0, RTT_USER, 0, 0, out, nullptr) == nullptr) die("no route");
  const uint8_t upper[4] = {128, 0, 0, 0};
  if (rt_add(t, 1, upper, 0, RTT_USER, 0, 0, out, nullptr) == nullptr) die("no route");
  bind_to(open_socket(SOCK_DGRAM, 17), nullptr, 5000);
  struct socket *hdrs = open_socket(SOCK_DGRAM, 17);
  bind_to(hdrs, kOwn, 5001);
  static_cast<struct inpcb *>(hdrs->so_pcb)->flags |= PCBF_UDP_HEADERS;
  open_socket(SOCK_RAW, 0);
  open_socket(SOCK_RAW, 2);
  open_socket(SOCK_RAW, 89);
  netisr_direct = 1;
  netisrs[NETISR_IP].ni_flags |= NETISR_MPSAFE;
}

uint16_t sum16(const uint8_t *p, size_t n, uint32_t sum) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (n & 1) sum += static_cast<uint32_t>(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

void seal_udp(std::vector<uint8_t> &p) {
  size_t hlen = (p[0] & 0xfu) * 4u;
  if (hlen < 20 || hlen + 8 > p.size()) return;
  uint8_t *uh = &p[hlen];
  size_t ulen = static_cast<size_t>(uh[4] << 8 | uh[5]);
  if (ulen < 8 || hlen + ulen > p.size()) return;
  uh[6] = uh[7] = 0;
  uint32_t pseudo = static_cast<uint32_t>(17 + ulen);
  for (int i = 12; i < 20; i += 2) pseudo += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  uint16_t s = sum16(uh, ulen, pseudo);
  uh[6] = static_cast<uint8_t>(s >> 8);
  uh[7] = static_cast<uint8_t>(s);
}

struct mbuf *chain(const std::vector<uint8_t> &p, bool split) {
  struct mbuf *m = fuzz::received_chain(p, split, kUnit);
  if (m == nullptr) die("no buffer");
  return m;
}

void run(const uint8_t *data, size_t size) {
  input_log.set(data, size);
  int64_t before = held();
  constexpr uint8_t kProtos[3] = {17, 2, 89};
  for (size_t at = 0; at + 2 <= size;) {
    uint8_t ctl = data[at];
    size_t len = data[at + 1];
    at += 2;
    if (len > size - at) len = size - at;
    std::vector<uint8_t> p(data + at, data + at + len);
    at += len;
    if (p.size() >= 20) {
      memcpy(&p[16], kOwn, 4);
      if ((ctl & 3) != 3) p[9] = kProtos[ctl & 3];
      size_t hlen = (p[0] & 0xfu) * 4u;
      if ((ctl & 0x20) && hlen >= 20 && hlen + 4 <= p.size()) {
        p[hlen + 2] = 0x13;
        p[hlen + 3] = static_cast<uint8_t>(0x88 + (ctl >> 6 & 1));
      }
      if (ctl & 0x10) seal_udp(p);
    }
    if ((ctl & 0x08) && !p.empty()) fuzz::seal_ip_header(p);
    ip_recv_input(chain(p, ctl & 0x80));
    while (struct mbuf *q = ifq_dequeue(&splnet_Q)) ipintr(q);
    if (splnet_Q.ifq_npkts + option_Q.ifq_npkts + splfwd_Q.ifq_npkts + mismatch_Q.ifq_npkts != 0)
      die("a packet left on a queue under direct dispatch");
  }
  for (struct socket *so : sockets) {
    SOCKBUF_LOCK(&so->so_rcv);
    for (struct mbuf *r = so->so_rcv.sb_mb; r != nullptr; r = r->m_nextpkt) records++;
    sbflush_locked(&so->so_rcv);
    SOCKBUF_UNLOCK(&so->so_rcv);
  }
  ip_drain();
  if (held() != before) die("buffers left over");
}

}  // namespace

extern "C" void __wrap_swi_sched(void *, int) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool once = [] {
    set_up();
    return true;
  }();
  (void)once;
  run(data, size);
  return 0;
}

#if !defined(IDL_FUZZ)
int main(int argc, char **argv) {
  // udp_input_fuzz [random inputs]
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 10000);
  uint32_t x = fuzz::kSeed;
  for (uint32_t i = 0; i < rounds; i++) {
    std::vector<uint8_t> s;
    for (uint32_t n = 1 + fuzz::next(x) % 4; n > 0; n--) {
      uint8_t ctl = static_cast<uint8_t>(fuzz::next(x));
      if (fuzz::next(x) % 4 != 0) ctl |= 0x08;
      if (fuzz::next(x) % 2) ctl |= 0x10;
      size_t len = fuzz::next(x) % 4 == 0 ? fuzz::next(x) % 256 : 28 + fuzz::next(x) % 60;
      std::vector<uint8_t> p(len);
      for (auto &b : p) b = static_cast<uint8_t>(fuzz::next(x));
      if (len >= 28 && fuzz::next(x) % 4 != 0) {
        // A plausible header and UDP length.
        p[0] = 0x45;
        p[2] = static_cast<uint8_t>(len >> 8);
        p[3] = static_cast<uint8_t>(len);
        p[6] = p[7] = 0;
        p[8] = 64;
        size_t ulen = fuzz::next(x) % 3 == 0 ? fuzz::next(x) % 300 : len - 20;
        p[24] = static_cast<uint8_t>(ulen >> 8);
        p[25] = static_cast<uint8_t>(ulen);
      }
      s.push_back(ctl);
      s.push_back(static_cast<uint8_t>(len));
      s.insert(s.end(), p.begin(), p.end());
    }
    LLVMFuzzerTestOneInput(s.data(), s.size());
  }
  printf("udp_input_fuzz: %u inputs: %u UDP datagrams, %u bad sums, %u without socket, %u unknown protocol, "
         "%u received by sockets\n",
         rounds, udpstat.udps_ipackets, udpstat.udps_badsum, udpstat.udps_noport, ipstat.ips_noproto, records);
  return 0;
}
#endif
