// Fuzz target for the options of received IPv4 packets: option bytes from
// the input behind a 20-byte header, to a transit next hop or to one of the
// router's own addresses, under the option, source-route and router-alert
// settings the input picks; then the same bytes reversed for a reply.
//
// Input: byte 0 the settings (bits 0-1 option processing, bit 2 forward
// source routes, bit 3 accept them, bit 4 addressed to the router, bit 5
// the protocol's router-alert switch, bit 6 a TTL of 1), byte 1 the option
// length (rounded up to a word, at most 40), then the option bytes.
//
// Whatever the options say, the packet ends in exactly one place (sent on,
// taken up to the host, or answered and freed), a packet sent on has a good
// header checksum and its header and total lengths unchanged, and no buffer
// is left behind.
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
#include "kernel_locks.h"
#include "mbuf/mbuf_zones.h"
#include "net/if_var.h"
#include "net/route.h"
#include "net/rt_nexthop.h"
#include "netinet/in_nhlocal.h"
#include "netinet/ip.h"
#include "netinet/ip_var.h"
#include "sys/mbuf.h"
#include "vm/uma_int.h"

namespace {

fuzz::input_log input_log("ip_options_fuzz");
int sent_on, taken_up;
uint32_t total_sent, total_up, total_runs;
std::vector<uint8_t> header;  // of the packet sent on

[[noreturn]] void die(const char *what) { input_log.fail(what); }

int64_t held() { return uma_zone_in_use(zone_mbuf) + uma_zone_in_use(zone_clust); }

int sink(rnh_t *, struct mbuf *m, int) {
  sent_on++;
  header.resize(static_cast<size_t>(m->m_pkthdr.len));
  m_copydata(m, 0, m->m_pkthdr.len, header.data());
  m_freem(m);
  return 0;
}

constexpr uint8_t kOwn[4] = {192, 0, 2, 1}, kNet[4] = {198, 51, 100, 0}, kDst[4] = {198, 51, 100, 9};
iff_t family;
rnh_t *own, transit;

bool good_checksum(const std::vector<uint8_t> &p, size_t hlen) {
  uint32_t sum = 0;
  for (size_t i = 0; i < hlen; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return sum == 0xffff;
}

void run(const uint8_t *data, size_t size) {
  input_log.set(data, size);
  if (size < 2) return;
  int64_t before = held();
  uint8_t settings = data[0];
  size_t optlen = std::min<size_t>((data[1] % 41 + 3) & ~size_t{3}, 40);
  size_t hlen = 20 + optlen, total = hlen + 8;
  std::vector<uint8_t> p(total, 0);
  p[0] = static_cast<uint8_t>(0x40 | hlen / 4);
  p[2] = static_cast<uint8_t>(total >> 8);
  p[3] = static_cast<uint8_t>(total);
  p[8] = (settings & 0x40) ? 1 : 64;
  p[9] = 17;
  const uint8_t src[4] = {203, 0, 113, 4};
  memcpy(&p[12], src, 4);
  memcpy(&p[16], (settings & 0x10) ? kOwn : kDst, 4);
  for (size_t i = 0; i < optlen && 2 + i < size; i++) p[20 + i] = data[2 + i];
  uint32_t sum = 0;
  for (size_t i = 0; i < hlen; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  p[10] = static_cast<uint8_t>(~sum >> 8);
  p[11] = static_cast<uint8_t>(~sum);

  struct mbuf *m = m_gethead(M_NOWAIT, MT_DATA);
  if (m == nullptr) die("no buffer for the input");
  m->m_len = 0;
  m->m_pkthdr.len = 0;
  if (m_append(m, static_cast<int>(total), p.data()) == 0) die("no buffer for the input");
  ip_doopts = settings & 3;
  ip_dosourceroute = (settings >> 2) & 1;
  ip_acceptsourceroute = (settings >> 3) & 1;
  ip_recv_all[17] = (settings >> 5) & 1;
  sent_on = taken_up = 0;
  ip_dooptions((settings & 0x10) ? own : &transit, m, 1);
  ip_recv_all[17] = 0;
  if (sent_on + taken_up > 1) die("the packet went to two places");
  total_sent += static_cast<uint32_t>(sent_on);
  total_up += static_cast<uint32_t>(taken_up);
  total_runs++;
  if (sent_on == 1) {
    if (header.size() != total || (header[0] & 0xf) * 4u != hlen) die("lengths changed");
    if (!good_checksum(header, hlen)) die("bad header checksum");
  }
  if (held() != before) die("buffers left over");

  std::vector<uint8_t> o(p.begin() + 20, p.begin() + static_cast<long>(hlen));
  struct ip_optrec rec = {static_cast<uint16_t>(o.size()), 0};
  (void)ip_invertoptions(&rec, o.data());
  if (rec.ior_first != 0 && rec.ior_first + 4u > o.size()) die("first hop outside the options");
}

}  // namespace

extern "C" int __wrap_ip_input(rnh_t *, struct mbuf *m, int) {
  taken_up++;
  m_freem(m);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool once = [] {
    mbuf_zones_start();
    inet_start();
    static_locks_start();
    struct rtb *t = rt_table_get(2, 0);
    family.iff_af = 2;
    if (in_nhlocal(kOwn, &family, &own) != 0) die("no local address");
    transit.rnh_type = RNH_UNICAST;
    transit.rnh_output = sink;
    if (rt_add(t, 24, kNet, 0, 7, 0, 0, &transit, nullptr) == nullptr) die("no route");
    return true;
  }();
  (void)once;
  run(data, size);
  return 0;
}

#if !defined(IDL_FUZZ)
int main(int argc, char **argv) {
  // ip_options_fuzz [random inputs]
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 20000);
  uint32_t x = fuzz::kSeed;
  // Well-formed options of every kind, then mutated.
  const std::vector<fuzz::Input> seeds = {
      {0x05, 8, 131, 7, 4, 198, 51, 100, 7, 0},
      {0x1d, 8, 137, 7, 4, 192, 0, 2, 1, 0},
      {0x01, 8, 7, 7, 4, 0, 0, 0, 0, 0},
      {0x01, 12, 68, 12, 5, 0x01, 0, 0, 0, 0, 0, 0, 0, 0},
      {0x11, 20, 68, 20, 5, 0x03, 192, 0, 2, 1, 0, 0, 0, 0, 203, 0, 113, 9, 0, 0, 0, 0},
      {0x21, 4, 148, 4, 0, 0},
      {0x41, 4, 1, 1, 1, 0},
  };
  for (uint32_t i = 0; i < rounds; i++) {
    fuzz::Input s = fuzz::mutate(seeds[i % seeds.size()], x);
    LLVMFuzzerTestOneInput(s.data(), s.size());
  }
  printf("ip_options_fuzz: %u inputs, %u sent on, %u taken up, %u answered or dropped\n", total_runs, total_sent,
         total_up, total_runs - total_sent - total_up);
  return 0;
}
#endif
