// Fuzz target for IPv4 input: packets of any bytes through ip_recv_input
// with direct dispatch, on a unit of the default table, to a local
// address, a forwarded next hop, one that forwards in software, a reject
// route and a route without next hop, some with the deliver-locally and
// engine-transit tags, some only checked, some split over two buffers.
//
// Input: records of a control byte (bits 0-2 the destination, bit 3 seal
// the header checksum, bit 4 tag 33, bit 5 tag 45, bit 6 check only, bit 7
// split the packet), a length byte and that many packet bytes (fewer at
// the end of the input).
//
// Afterwards no buffer or fragment queue is held, the queues are empty and
// every next hop is back at the references its route holds.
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
#include "netinet/ip_recv.h"
#include "netinet/ip_var.h"
#include "sys/mbuf.h"
#include "vm/uma_int.h"

namespace {

fuzz::input_log input_log("ip_input_fuzz");

[[noreturn]] void die(const char *what) { input_log.fail(what); }

int64_t held() { return uma_zone_in_use(zone_mbuf) + uma_zone_in_use(zone_clust) + uma_zone_in_use(ipq_zone); }

constexpr uint32_t kUnit = 9001;
ifl_t unit;
iff_t fam;

int sink_output(rnh_t *, struct mbuf *m, int) {
  m_freem(m);
  return 0;
}

// The destinations: 198.51.100.1 local, .2 forwarded, .3 in software,
// .4 rejected, .5 without next hop; others take the default route.
struct dest {
  uint8_t host;
  rnh_t *nh;
  uint32_t refs;
} dests[5];

rnh_t *sink(uint8_t flags) {
  rnh_t *nh = rnh_alloc2(sizeof(struct rnh), 0, 1);
  if (nh == nullptr) die("no next hop");
  nh->rnh_output = sink_output;
  nh->rnh_type = RNH_UNICAST;
  nh->rnh_flags = flags;
  return nh;
}

void set_up() {
  mbuf_zones_start();
  inet_start();
  unit.ifl_index = kUnit;
  fam.iff_af = 2;
  fam.iff_ifl = &unit;
  uint32_t index = kUnit;
  if (itable32_insert(iftable[IF_AF_INET], &fam, &index) != 0) die("no family");
  struct rtb *t = rt_table_get(2, 0);
  rnh_t *nhs[5] = {rt_table_perm_nh(t, RNH_LOCAL), sink(0), sink(0x01), rt_table_perm_nh(t, RNH_REJECT),
                   nullptr};
  for (uint8_t i = 0; i < 5; i++) {
    const uint8_t dst[4] = {198, 51, 100, static_cast<uint8_t>(i + 1)};
    if (rt_add(t, 32, dst, 0, RTT_USER, 0, 0, nhs[i], nullptr) == nullptr) die("no route");
    dests[i] = {static_cast<uint8_t>(i + 1), nhs[i], nhs[i] != nullptr ? nhs[i]->rnh_refcnt : 0};
  }
  netisr_direct = 1;
  netisrs[NETISR_IP].ni_flags |= NETISR_MPSAFE;
}

struct mbuf *chain(const std::vector<uint8_t> &p, bool split) {
  struct mbuf *m = fuzz::received_chain(p, split, kUnit);
  if (m == nullptr) die("no buffer");
  return m;
}

void tag(struct mbuf *m, int type) {
  struct m_tag *t = m_tag_alloc(0, type, 0, M_NOWAIT);
  if (t == nullptr) die("no tag");
  t->mt_next = m->m_pkthdr.tags;
  m->m_pkthdr.tags = t;
}

void run(const uint8_t *data, size_t size) {
  input_log.set(data, size);
  int64_t before = held();
  for (size_t at = 0; at + 2 <= size;) {
    uint8_t ctl = data[at];
    size_t len = data[at + 1];
    at += 2;
    if (len > size - at) len = size - at;
    std::vector<uint8_t> p(data + at, data + at + len);
    at += len;
    if (p.size() >= 20) {
      const uint8_t dst[4] = {198, 51, 100, static_cast<uint8_t>(1 + ctl % 8)};
      memcpy(&p[16], dst, 4);
    }
    if ((ctl & 0x08) && !p.empty()) fuzz::seal_ip_header(p);
    struct mbuf *m = chain(p, ctl & 0x80);
    if (ctl & 0x10) tag(m, IP_TAG_DELIVER_LOCALLY);
    if (ctl & 0x20) tag(m, IP_TAG_PFE_TRANSIT);
    if (ctl & 0x40) {
      uint8_t key[IP_KEY_LEN];
      rnh_t *nh = nullptr;
      uint32_t opts = 0;
      ip_recv_input_work(m, 1, key, &nh, &opts);
    } else {
      ip_recv_input(m);
    }
    // What the host sends itself (an ICMP error to a local source) waits on
    // the net queue for the network interrupt.
    while (struct mbuf *q = ifq_dequeue(&splnet_Q)) ipintr(q);
    if (splnet_Q.ifq_npkts + option_Q.ifq_npkts + splfwd_Q.ifq_npkts + mismatch_Q.ifq_npkts != 0)
      die("a packet left on a queue under direct dispatch");
    for (const dest &d : dests)
      if (d.nh != nullptr && d.nh->rnh_refcnt != d.refs) die("a next-hop reference left over");
  }
  ip_drain();
  if (held() != before) die("buffers or fragment queues left over");
}

}  // namespace

// No software-interrupt threads here: what would be scheduled is run by
// the harness.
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
  // ip_input_fuzz [random inputs]
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 20000);
  uint32_t x = fuzz::kSeed;
  for (uint32_t i = 0; i < rounds; i++) {
    std::vector<uint8_t> s;
    for (uint32_t n = 1 + fuzz::next(x) % 6; n > 0; n--) {
      uint8_t ctl = static_cast<uint8_t>(fuzz::next(x));
      if (fuzz::next(x) % 4 != 0) ctl |= 0x08;  // mostly sound checksums
      size_t len = fuzz::next(x) % 4 == 0 ? fuzz::next(x) % 256 : 20 + fuzz::next(x) % 60;
      std::vector<uint8_t> p(len);
      for (auto &b : p) b = static_cast<uint8_t>(fuzz::next(x));
      if (len >= 20 && fuzz::next(x) % 4 != 0) {
        // A plausible header: version 4, a small header length, its
        // total length, sometimes a fragment.
        p[0] = static_cast<uint8_t>(0x45 + (fuzz::next(x) % 3 == 0 ? fuzz::next(x) % 4 : 0));
        p[2] = static_cast<uint8_t>(len >> 8);
        p[3] = static_cast<uint8_t>(len);
        if (fuzz::next(x) % 3 != 0) p[6] = p[7] = 0;
        if (p[8] == 0 && fuzz::next(x) % 2) p[8] = 64;
      }
      s.push_back(ctl);
      s.push_back(static_cast<uint8_t>(len));
      s.insert(s.end(), p.begin(), p.end());
    }
    LLVMFuzzerTestOneInput(s.data(), s.size());
  }
  printf("ip_input_fuzz: %u inputs, %u packets: %u delivered, %u bad checksums, %u transit refused\n", rounds,
         ipstat.ips_total, ipstat.ips_delivered, ipstat.ips_badsum, ipstat.ips_pfetransit);
  return 0;
}
#endif
