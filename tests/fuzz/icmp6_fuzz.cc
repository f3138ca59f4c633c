// Fuzz target for ICMPv6 input: messages with options of every kind into
// icmp6_input, on a unit whose device is Ethernet-like, carrying an IPv6
// family in table 0.
//
// Input: byte 0 the settings (bits 0-1 the secure-ND mode, bit 2 the
// checksum is made right, bit 3 a link-local source, bit 4 a multicast
// destination, bit 5 hop limit 255), then messages, each as a 2-byte
// length and the ICMPv6 bytes, behind an IPv6 header the harness builds.
// Whatever they hold, every packet is consumed once: the mbufs in use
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
#include "libkern/itable.h"
#include "net/if_var.h"
#include "netinet6/icmp6.h"
#include "netinet6/in6.h"
#include "netinet6/ip6_var.h"
#include "netinet6/nd6_snd.h"
#include "sys/mbuf.h"

namespace {

fuzz::input_log input_log("icmp6_fuzz");
uint32_t total_runs, total_messages;
constexpr uint32_t kUnit = 78;
ifd_t dev;
ifl_t unit;
iff_t family;

[[noreturn]] void die(const char *what) { input_log.fail(what); }

void start() {
  static bool started;
  if (started) return;
  started = true;
  mbuf_zones_start();
  route_layer_start(true);
  inet_start();
  dev.ifd_media.ifm_class = 3;  // Ethernet
  unit.ifl_index = kUnit;
  unit.ifl_dev = &dev;
  uint32_t index = kUnit;
  if (itable32_insert(iftable[0], &unit, &index) != 0) die("no unit");
  family.iff_af = AF_INET6_CODE;
  family.iff_ifl = &unit;
  unit.ifl_iffs = &family;
  if (itable32_insert(iftable[AF_INET6_CODE], &family, &index) != 0) die("no family");
}

void run(const uint8_t *data, size_t size) {
  input_log.set(data, size);
  start();
  if (size < 1) return;
  total_runs++;
  nd6_secure_mode = (data[0] & 3) % 3;
  bool fix_sum = data[0] & 4;
  int64_t before = uma_zone_in_use(zone_mbuf);
  for (size_t at = 1; at + 2 <= size;) {
    size_t len = size_t(data[at]) << 8 | data[at + 1];
    at += 2;
    if (len > size - at) len = size - at;
    if (len > 2 * MCLSIZE - 40) break;
    std::vector<uint8_t> p(40, 0);
    p[0] = 0x60;
    p[4] = uint8_t(len >> 8);
    p[5] = uint8_t(len);
    p[6] = 58;
    p[7] = data[0] & 0x20 ? 255 : 64;
    p[8] = data[0] & 8 ? 0xfe : 0x20;
    p[9] = data[0] & 8 ? 0x80 : 0x01;
    p[23] = 2;
    p[24] = data[0] & 0x10 ? 0xff : 0x20;
    p[25] = data[0] & 0x10 ? 0x02 : 0x01;
    p[39] = 1;
    p.insert(p.end(), data + at, data + at + len);
    struct mbuf *m = m_devget(p.data(), int(p.size()), 0, kUnit, nullptr);
    if (m == nullptr) die("no mbuf");
    m->m_pkthdr.rcvif = kUnit;
    if (fix_sum && len >= 4) {
      uint8_t zero[2] = {};
      m_copyback(m, 42, 2, zero);
      uint16_t sum = in6_cksum(m, 58, 40, uint32_t(len));
      m_copyback(m, 42, 2, &sum);
    }
    int off = 40;
    int r = icmp6_input(&m, &off, 58);
    if (r != IP6_PROTO_DONE && r != IP6_PROTO_FAILED) die("an answer outside the contract");
    total_messages++;
    at += len;
  }
  if (uma_zone_in_use(zone_mbuf) != before) die("a packet was kept or freed twice");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  run(data, size);
  return 0;
}

#if !defined(IDL_FUZZ)
int main(int argc, char **argv) {
  // icmp6_fuzz [random inputs]
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 20000);
  uint32_t x = fuzz::kSeed;
  auto msg = [](fuzz::Input &s, std::vector<uint8_t> m) {
    s.push_back(uint8_t(m.size() >> 8));
    s.push_back(uint8_t(m.size()));
    s.insert(s.end(), m.begin(), m.end());
  };
  std::vector<uint8_t> target{0x20, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  std::vector<fuzz::Input> seeds;
  fuzz::Input s{0x24};
  msg(s, {128, 0, 0, 0, 0, 1, 0, 1, 'p', 'i', 'n', 'g'});
  seeds.push_back(s);
  s = {0x2c};
  std::vector<uint8_t> ns{135, 0, 0, 0, 0, 0, 0, 0};
  ns.insert(ns.end(), target.begin(), target.end());
  ns.insert(ns.end(), {1, 1, 2, 0, 0, 0, 0, 5, 11, 1, 0, 0, 0, 0, 0, 0});
  msg(s, ns);
  std::vector<uint8_t> na{136, 0, 0, 0, 0x60, 0, 0, 0};
  na.insert(na.end(), target.begin(), target.end());
  na.insert(na.end(), {2, 1, 2, 0, 0, 0, 0, 6});
  msg(s, na);
  seeds.push_back(s);
  s = {0x3d};
  msg(s, {134, 0, 0, 0, 32, 0, 0, 0, 0, 0, 0x75, 0x30, 0, 0, 3, 0xe8, 1, 1, 2, 0, 0, 0, 0, 7, 5, 1, 0, 0, 0, 0, 5, 0xdc});
  msg(s, {133, 0, 0, 0, 0, 0, 0, 0, 1, 1, 2, 0, 0, 0, 0, 8});
  seeds.push_back(s);
  s = {0x24};
  std::vector<uint8_t> err{2, 0, 0, 0, 0, 0, 5, 0, 0x60, 0, 0, 0, 0, 8, 17, 64};
  err.resize(16 + 32, 0x20);
  err.insert(err.end(), {0, 1, 0, 2, 0, 8, 0, 0});
  msg(s, err);
  std::vector<uint8_t> unreach = err;
  unreach[0] = 1;
  unreach[1] = 4;
  unreach[14] = 44;
  msg(s, unreach);
  seeds.push_back(s);
  for (uint32_t i = 0; i < rounds; i++) {
    fuzz::Input in = fuzz::mutate(seeds[i % seeds.size()], x, 1, 96);
    LLVMFuzzerTestOneInput(in.data(), in.size());
  }
  printf("icmp6_fuzz: %u inputs, %u messages\n", total_runs, total_messages);
  return 0;
}
#endif
