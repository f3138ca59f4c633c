// Fuzz target for UDP input over IPv6: datagrams behind an IPv6 header and
// optional destination options into udp6_input, with one socket bound to
// port 7 (headers kept or cut) beside the unbound ports that are answered
// with ICMPv6 errors.
//
// Input: byte 0 the settings (bit 0 the checksum is made right, bit 1 a
// multicast destination, bit 2 an 8-byte destination-options header in
// front, bit 3 the socket keeps the IPv6 and UDP headers, bit 4 the
// packet carries the link-broadcast mark), then datagrams, each as a
// 2-byte length and the UDP bytes. Whatever they hold, every packet is
// consumed once: once the socket's buffer is flushed, the mbufs in use
// return to their count.
//
// Built with -DIDL_FUZZ=ON (clang) it is a libFuzzer target. Otherwise its
// main replays seeded random inputs, for ctest.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "../mbuf/mbuf_zones.h"
#include "../route/route_start.h"
#include "fuzz_fail.h"
#include "fuzz_replay.h"
#include "inet_start.h"
#include "netinet/in_pcb.h"
#include "netinet/udp_var.h"
#include "netinet6/in6.h"
#include "netinet6/in6_pcb.h"
#include "netinet6/ip6_var.h"
#include "netinet6/udp6_var.h"
#include "sys/domain.h"
#include "sys/endian.h"
#include "sys/mbuf.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/ucred.h"

namespace {

fuzz::input_log input_log("udp6_input_fuzz");
uint32_t total_runs, total_datagrams;
domain dom6;
protosw sw6;
socket so;
ucred cred;
inpcb *pcb;

[[noreturn]] void die(const char *what) { input_log.fail(what); }

void start() {
  static bool started;
  if (started) return;
  started = true;
  mbuf_zones_start();
  route_layer_start(true);
  inet_start();
  if (!mtx_initialized(&accept_mtx)) mtx_init(&accept_mtx, "accept", nullptr, MTX_DEF);
  if (!mtx_initialized(&so_global_mtx)) mtx_init(&so_global_mtx, "so_glabel", nullptr, MTX_DEF);
  dom6.dom_family = AF_INET6;
  sw6.pr_protocol = 17;
  sw6.pr_domain = &dom6;
  so.so_type = SOCK_DGRAM;
  so.so_cred = &cred;
  so.so_lrid = SO_LRID_NONE;
  so.so_proto = &sw6;
  so.so_count = 1;
  so.so_rcv.sb_hiwat = 65536;
  so.so_rcv.sb_mbmax = 262144;
  mtx_init(SOCK_MTX(&so), "so_rcv", nullptr, MTX_DEF);
  if (in_pcballoc(&so, &udbinfo, "udp6inp") != 0) die("no block");
  pcb = static_cast<inpcb *>(so.so_pcb);
  pcb->version = PCBV_IPV6_PROTO | PCBV_IPV6;
  in6p(pcb)->hlim = -1;
  in6p(pcb)->cksum = -1;
  sockaddr_in6 sin6{};
  sin6.sin6_len = sizeof sin6;
  sin6.sin6_family = AF_INET6_CODE;
  sin6.sin6_port = htons(7);
  mtx_lock(&udbinfo.mtx);
  int error = in6_pcbbind(pcb, reinterpret_cast<sockaddr *>(&sin6), &cred);
  mtx_unlock(&udbinfo.mtx);
  if (error != 0) die("no bind");
}

void run(const uint8_t *data, size_t size) {
  input_log.set(data, size);
  start();
  if (size < 1) return;
  total_runs++;
  const uint8_t s = data[0];
  if (s & 8)
    pcb->flags |= PCBF_UDP_HEADERS;
  else
    pcb->flags &= ~uint32_t{PCBF_UDP_HEADERS};
  int64_t before = uma_zone_in_use(zone_mbuf);
  for (size_t at = 1; at + 2 <= size;) {
    size_t len = size_t(data[at]) << 8 | data[at + 1];
    at += 2;
    if (len > size - at) len = size - at;
    if (len > 2 * MCLSIZE - 48) break;
    const int ext = s & 4 ? 8 : 0;
    std::vector<uint8_t> p(40 + ext, 0);
    p[0] = 0x60;
    p[4] = uint8_t((len + ext) >> 8);
    p[5] = uint8_t(len + ext);
    p[6] = ext ? 60 : 17;
    p[7] = 64;
    p[8] = 0x20;
    p[9] = 0x01;
    p[23] = 2;
    p[24] = s & 2 ? 0xff : 0x20;
    p[25] = s & 2 ? 0x02 : 0x01;
    p[39] = 1;
    if (ext) p[40] = 17;
    p.insert(p.end(), data + at, data + at + len);
    struct mbuf *m = m_devget(p.data(), int(p.size()), 0, 0, nullptr);
    if (m == nullptr) die("no mbuf");
    if (s & 0x10) m->m_flags |= IP6_M_MCAST;
    const int off = 40 + ext;
    if ((s & 1) && len >= 8) {
      uint8_t zero[2] = {};
      m_copyback(m, off + 6, 2, zero);
      uint16_t sum = in6_cksum(m, 17, uint32_t(off), uint32_t(len));
      m_copyback(m, off + 6, 2, &sum);
    }
    int o = off;
    int r = udp6_input(&m, &o, 17);
    if (r != IP6_PROTO_DONE && r != IP6_PROTO_FAILED) die("an answer outside the contract");
    total_datagrams++;
    at += len;
  }
  sbflush(&so.so_rcv);
  if (uma_zone_in_use(zone_mbuf) != before) die("a packet was kept or freed twice");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  run(data, size);
  return 0;
}

#if !defined(IDL_FUZZ)
int main(int argc, char **argv) {
  // udp6_input_fuzz [random inputs]
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 20000);
  uint32_t x = fuzz::kSeed;
  auto msg = [](fuzz::Input &s, std::vector<uint8_t> m) {
    s.push_back(uint8_t(m.size() >> 8));
    s.push_back(uint8_t(m.size()));
    s.insert(s.end(), m.begin(), m.end());
  };
  std::vector<fuzz::Input> seeds;
  fuzz::Input s{0x01};
  msg(s, {0x0f, 0xa0, 0, 7, 0, 12, 0, 0, 'p', 'i', 'n', 'g'});
  msg(s, {0x0f, 0xa0, 0, 9, 0, 10, 0, 0, 'x', 'y'});
  seeds.push_back(s);
  s = {0x0d};
  msg(s, {0x0f, 0xa0, 0, 7, 0, 9, 0, 0, 1});
  seeds.push_back(s);
  s = {0x13};
  msg(s, {0x0f, 0xa0, 0, 7, 0, 8, 0, 0});
  msg(s, {0x0f, 0xa0, 0, 8, 0, 8, 0, 0});
  seeds.push_back(s);
  for (uint32_t i = 0; i < rounds; i++) {
    fuzz::Input in = fuzz::mutate(seeds[i % seeds.size()], x, 1, 64);
    LLVMFuzzerTestOneInput(in.data(), in.size());
  }
  printf("udp6_input_fuzz: %u inputs, %u datagrams\n", total_runs, total_datagrams);
  return 0;
}
#endif
