// Fuzz target for CLNP input: whatever a link hands over, from its NLPID
// on, received on a unit whose ISO table holds a local address, a
// forwarding route and the default reject route (unit 7), on a second unit
// of the same table (unit 9), on the .local. unit of the default table
// (unit 0) or on a unit without an ISO family (unit 12); then the CLNP
// queue drained. Reassembly keeps its state from one input to the next.
//
// Input: byte 0 picks the unit (low 2 bits); the rest is the PDU.
//
// Every packet is consumed once: after a drain of reassembly no buffer is
// left, and ASan sees no second release.
//
// Built with -DIDL_FUZZ=ON (clang) it is a libFuzzer target. Otherwise its
// main replays seeded random inputs, for ctest.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_replay.h"
#include "inet_start.h"
#include "libkern/itable.h"
#include "mbuf/mbuf_zones.h"
#include "net/if_queue.h"
#include "net/if_var.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_nexthop.h"
#include "netiso/clnp.h"
#include "netiso/clnp_recv.h"
#include "netiso/iso_chksum.h"
#include "netiso/iso_var.h"
#include "sys/domain.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "vm/uma_int.h"

extern "C" {
void __wrap_netisr_schedule(int) {}
void __wrap_netisr_rate_exceeded(int) {}
}

namespace {

unsigned forwarded, dropped_at_output, inputs;
int64_t baseline;

int forward_output(rnh_t *nh, struct mbuf *m, int flags) {
  if ((flags & ISO_NH_FORWARDED) && !clnp_forward(nh, m)) {
    dropped_at_output++;
    return 0;
  }
  forwarded++;
  m_freem(m);
  return 0;
}

const uint8_t kUs[9] = {0x49, 0x00, 0x01, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x01};
const uint8_t kThere[3] = {0x49, 0x00, 0x05};

void build() {
  net_add_domain(&isodomain);
  rt_table_req r{};
  r.rtr_af = AF_ISO;
  r.rtr_id = 41;
  r.rtr_name = "iso41";
  r.rtr_namelen = sizeof "iso41";
  r.rtr_def_nh_type = RNH_REJECT;
  struct rtb *rtb = nullptr;
  if (rt_table_request(1, &r, &rtb, nullptr) != 0) abort();
  static iff_t fam[2];
  for (uint32_t i = 0; i < 2; i++) {
    uint32_t unit = i == 0 ? 7 : 9;
    fam[i].iff_af = AF_ISO;
    fam[i].iff_rtb_id = 41;
    if (itable32_insert(iftable[AF_ISO], &fam[i], &unit) != 0) abort();
  }
  if (iso_nhlocal(rtb, kUs, 72, &fam[0]) == nullptr) abort();
  rnh_t *nh = rnh_alloc2(sizeof(rnh_t), 0, 0);
  nh->rnh_type = RNH_UNICAST;
  nh->rnh_output = forward_output;
  nh->rnh_rtb_id = 41;
  rnh_attach(nh);
  if (rt_add(rtb, 24, kThere, 0, 1, 0, 0, nh, nullptr) == nullptr) abort();
  // The default table's own address, so that its reports have a source.
  const uint8_t zero_us[9] = {0x49, 0x00, 0x00, 1, 1, 1, 1, 1, 1};
  if (iso_nhlocal(iso_rtb_get(0), zero_us, 72, nullptr) == nullptr) abort();
  if (rt_add(iso_rtb_get(0), 24, kThere, 0, 1, 0, 0, nh, nullptr) == nullptr) abort();
}

void drain() {
  while (clnlintr_Q.ifq_npkts != 0) clnlintr(nullptr);
}

void run(const uint8_t *data, size_t size) {
  if (size < 1 || size > 9217) return;
  const uint32_t rcvif[4] = {7, 9, 0, 12};
  struct mbuf *m = m_devget(data + 1, static_cast<int>(size - 1), 0, rcvif[data[0] & 3], nullptr);
  if (m != nullptr) clnp_recv_input(m);
  drain();
  if (++inputs % 16 != 0) return;
  clnp_drain();
  int64_t now = mbuf_buffers_in_use();
  if (now != baseline) {
    fprintf(stderr, "clnp_input_fuzz: a packet was not consumed\n");
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool once = [] {
    mbuf_zones_start();
    inet_start();
    build();
    baseline = mbuf_buffers_in_use();
    return true;
  }();
  (void)once;
  run(data, size);
  return 0;
}

#if !defined(IDL_FUZZ)
namespace {

// A checksummed PDU on unit `unit`: type octet, lifetime, destination and
// source, the segmentation part when SP is set, options and data.
fuzz::Input pdu(uint8_t unit, uint8_t type, uint8_t ttl, const std::vector<uint8_t> &dst,
                const std::vector<uint8_t> &opts = {}, int data = 8, uint16_t off = 0, int total = -1) {
  std::vector<uint8_t> p = {ISO8473_CLNP, 0, 1, ttl, type, 0, 0, 0, 0};
  const std::vector<uint8_t> src = {0x49, 0x00, 0x05, 9, 9, 9, 9, 9, 9};
  p.push_back(static_cast<uint8_t>(dst.size()));
  p.insert(p.end(), dst.begin(), dst.end());
  p.push_back(static_cast<uint8_t>(src.size()));
  p.insert(p.end(), src.begin(), src.end());
  size_t seg = p.size();
  if (type & CNF_SEG_OK) p.insert(p.end(), 6, 0);
  p.insert(p.end(), opts.begin(), opts.end());
  p[1] = static_cast<uint8_t>(p.size());
  for (int i = 0; i < data; i++) p.push_back(static_cast<uint8_t>(i));
  p[5] = static_cast<uint8_t>(p.size() >> 8);
  p[6] = static_cast<uint8_t>(p.size());
  if (type & CNF_SEG_OK) {
    int t = total >= 0 ? total : static_cast<int>(p.size());
    uint8_t part[6] = {0x12, 0x34, static_cast<uint8_t>(off >> 8), static_cast<uint8_t>(off),
                       static_cast<uint8_t>(t >> 8), static_cast<uint8_t>(t)};
    memcpy(p.data() + seg, part, 6);
  }
  struct mbuf *m = m_devget(p.data(), static_cast<int>(p.size()), 0, 0, nullptr);
  iso_gen_csum(m, CLNP_CKSUM, p[1]);
  m_copydata(m, 0, static_cast<int>(p.size()), p.data());
  m_freem(m);
  p.insert(p.begin(), unit);
  return p;
}

}  // namespace

int main(int argc, char **argv) {
  // clnp_input_fuzz [random inputs]
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 20000);
  uint32_t x = fuzz::kSeed;
  (void)LLVMFuzzerTestOneInput(nullptr, 0);  // start-up before the seeds are made
  const std::vector<uint8_t> us(kUs, kUs + 9), there = {0x49, 0x00, 0x05, 1, 2, 3, 4, 5, 6},
                             nowhere = {0x39, 0, 7, 7, 7, 7, 7, 7, 7};
  std::vector<fuzz::Input> seeds;
  for (uint8_t unit : {0, 1, 2, 3}) {
    seeds.push_back(pdu(unit, CLNP_DT | CNF_ERR_OK, 30, there));
    seeds.push_back(pdu(unit, CLNP_DT | CNF_ERR_OK, 30, us));
  }
  seeds.push_back(pdu(0, CLNP_EC | CNF_ERR_OK | CNF_SEG_OK, 30, us));
  seeds.push_back(pdu(0, CLNP_RAW | CNF_SEG_OK, 30, us));
  seeds.push_back(pdu(0, CLNP_ER, 30, us, {0xc1, 2, 0x81, 0}));
  seeds.push_back(pdu(0, CLNP_DT | CNF_ERR_OK, 1, there));
  seeds.push_back(pdu(0, CLNP_DT | CNF_ERR_OK, 30, nowhere));
  seeds.push_back(pdu(0, CLNP_DT | CNF_ERR_OK, 30, there, {0xc5, 2, 0x40, 0}));
  seeds.push_back(pdu(0, CLNP_DT | CNF_ERR_OK, 30, there, {0xc3, 1, 0x80, 0xcc, 0, 0xcc, 0}));
  // Two segments of one PDU to us, second first.
  seeds.push_back(pdu(0, CLNP_RAW | CNF_SEG_OK, 30, us, {}, 8, 8, 51));
  seeds.push_back(pdu(0, CLNP_RAW | CNF_SEG_OK | CNF_MORE_SEGS, 30, us, {}, 8, 0, 51));
  fuzz::replay(seeds, rounds / static_cast<uint32_t>(seeds.size()), x,
               [](const uint8_t *d, size_t n) { (void)LLVMFuzzerTestOneInput(d, n); },
               [](const fuzz::Input &s, uint32_t &r) { return fuzz::mutate(s, r); });
  printf("clnp_input_fuzz: %u inputs, %u forwarded, %u dropped at output\n", rounds, forwarded,
         dropped_at_output);
  return 0;
}
#endif
