// Fuzz target for IPv6 input: packets and fragment trains from the input
// through ip6_recv_input and the three drains, on a unit with an IPv6
// family in table 0 (ff02::1 delivers to the router, the default route
// rejects).
//
// Input: byte 0 the settings (bit 0 hop limit 0 rejected, bit 1 type-0
// routing headers allowed, bit 2 the packets carry the deliver-locally tag,
// bits 4-7 the nesting limit), then packets, each as a 2-byte length, a
// byte that cuts it into two buffers, and its bytes. Whatever they hold,
// every packet is consumed once (the mbufs in use return to their count)
// and every next-hop reference a packet took is given back.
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
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_nexthop.h"
#include "netinet6/in6.h"
#include "netinet6/ip6_recv.h"
#include "netinet6/ip6_var.h"
#include "sys/mbuf.h"

namespace {

fuzz::input_log input_log("ip6_input_fuzz");
uint32_t total_runs, total_packets;
constexpr uint32_t kUnit = 77;
ifd_t dev;
ifl_t unit;
iff_t family;
struct rtb *table;

[[noreturn]] void die(const char *what) { input_log.fail(what); }

void start() {
  static bool started;
  if (started) return;
  started = true;
  mbuf_zones_start();
  route_layer_start(true);
  inet_start();
  table = rt_table_get(AF_INET6_CODE, 0);
  if (table == nullptr) die("no table 0");
  unit.ifl_index = kUnit;
  unit.ifl_dev = &dev;
  uint32_t index = kUnit;
  if (itable32_insert(iftable[0], &unit, &index) != 0) die("no unit");
  family.iff_af = AF_INET6_CODE;
  family.iff_ifl = &unit;
  unit.ifl_iffs = &family;
  if (itable32_insert(iftable[AF_INET6_CODE], &family, &index) != 0) die("no family");
}

uint64_t refs() {
  uint64_t n = 0;
  for (int type : {RNH_MCAST_LINK, RNH_REJECT, RNH_LOCAL, RNH_RECEIVE, RNH_MDISCARD, RNH_DISCARD})
    if (rnh_t *nh = rt_table_perm_nh(table, type)) n += nh->rnh_refcnt;
  return n;
}

struct mbuf *piece(const uint8_t *p, size_t len, bool head) {
  struct mbuf *m = head ? m_gethead(M_WAITOK, MT_DATA) : m_getone(M_WAITOK, MT_DATA);
  if (len > MHDRLEN) m_addclust(m, M_WAITOK);
  memcpy(m->m_data, p, len);
  m->m_len = int32_t(len);
  return m;
}

void drain() {
  while (ip6intr_Q.ifq_head != nullptr) ip6intr(nullptr);
  swi_ip6opt(nullptr);
  swi_ip6mismatch(nullptr);
}

void run(const uint8_t *data, size_t size) {
  input_log.set(data, size);
  start();
  if (size < 1) return;
  total_runs++;
  ip6_hlim_zero_reject = data[0] & 1;
  ip6_rthdr0_allowed = (data[0] >> 1) & 1;
  bool local = data[0] & 4;
  ip6_hdrnestlimit = data[0] >> 4;
  int64_t before = uma_zone_in_use(zone_mbuf);
  uint64_t held = refs();
  for (size_t at = 1; at + 3 <= size;) {
    size_t len = size_t(data[at]) << 8 | data[at + 1];
    size_t cut = data[at + 2];
    at += 3;
    if (len > size - at) len = size - at;
    if (len == 0 || len > 2 * MCLSIZE) break;
    if (cut > len) cut = len;
    if (cut > MCLSIZE || len - cut > MCLSIZE) break;
    struct mbuf *m = piece(data + at, cut, true);
    if (len > cut) m->m_next = piece(data + at + cut, len - cut, false);
    m->m_pkthdr.len = int32_t(len);
    m->m_pkthdr.rcvif = kUnit;
    if (local) {
      struct m_tag *t = m_tag_alloc(0, IP6_TAG_DELIVER_LOCALLY, 0, M_WAITOK);
      t->mt_next = m->m_pkthdr.tags;
      m->m_pkthdr.tags = t;
    }
    ip6_recv_input(m);
    total_packets++;
    at += len;
  }
  drain();
  // Fragments still waiting for their datagram go with the low-memory drain.
  frag6_drain();
  if (uma_zone_in_use(zone_mbuf) != before) die("a packet was kept or freed twice");
  if (refs() != held) die("a next-hop reference was not given back");
}

}  // namespace

extern "C" {
void __wrap_swi_sched(void *, int) {}
void __wrap_netisr_schedule(int) {}
void __wrap_netisr_rate_exceeded(int) {}
int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  run(data, size);
  return 0;
}
}

#if !defined(IDL_FUZZ)
int main(int argc, char **argv) {
  // ip6_input_fuzz [random inputs]
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 20000);
  uint32_t x = fuzz::kSeed;
  // One packet to ff02::1 (or 2001::1) with its chain of headers.
  auto packet = [](fuzz::Input &s, uint8_t nxt, std::vector<uint8_t> body, bool multicast, uint8_t cut) {
    std::vector<uint8_t> p(40, 0);
    p[0] = 0x60;
    p[4] = uint8_t(body.size() >> 8);
    p[5] = uint8_t(body.size());
    p[6] = nxt;
    p[7] = 64;
    p[8] = 0x20;
    p[23] = 2;
    p[24] = multicast ? 0xff : 0x20;
    p[25] = multicast ? 0x02 : 0x01;
    p[39] = 1;
    p.insert(p.end(), body.begin(), body.end());
    s.push_back(uint8_t(p.size() >> 8));
    s.push_back(uint8_t(p.size()));
    s.push_back(cut);
    s.insert(s.end(), p.begin(), p.end());
  };
  auto frag = [](uint16_t off, bool more) {
    std::vector<uint8_t> f{17, 0, uint8_t(off >> 8), uint8_t((off & 0xf8) | (more ? 1 : 0)), 0, 0, 0, 9};
    f.resize(8 + 16, 0x5a);
    return f;
  };
  std::vector<fuzz::Input> seeds;
  fuzz::Input s{0x51};
  packet(s, 17, std::vector<uint8_t>(8, 1), true, 44);
  seeds.push_back(s);
  s = {0x51};
  packet(s, 0, {60, 0, 1, 4, 0, 0, 0, 0, 17, 0, 0xc5, 4, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}, true, 48);
  seeds.push_back(s);
  s = {0x53};
  packet(s, 43, {17, 2, 0, 1, 0, 0, 0, 0, 0x20, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9, 1, 2, 3, 4, 5, 6, 7, 8},
         true, 60);
  seeds.push_back(s);
  s = {0x51};
  packet(s, 44, frag(16, false), true, 40);
  packet(s, 44, frag(0, true), true, 50);
  seeds.push_back(s);
  s = {0x05};
  packet(s, 60, {17, 0, 0xc2, 4, 0, 1, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}, false, 20);
  seeds.push_back(s);
  for (uint32_t i = 0; i < rounds; i++) {
    fuzz::Input in = fuzz::mutate(seeds[i % seeds.size()], x, 1, 96);
    LLVMFuzzerTestOneInput(in.data(), in.size());
  }
  printf("ip6_input_fuzz: %u inputs, %u packets\n", total_runs, total_packets);
  return 0;
}
#endif
