// CLNP receive and forward of a 64-octet data PDU (header checks, route
// lookup in the unit's table, the CLNP queue, the lifetime step and a
// fresh checksum) beside a baseline that looks the same destination up
// and calls the same next hop.
#include <cstring>
#include <vector>

#include "bench_support.h"
#include "inet_start.h"
#include "libkern/itable.h"
#include "mbuf/mbuf_zones.h"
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

extern "C" {
// With the linker's --wrap option, calls to netisr_schedule land in this empty stub, so queuing a
// packet starts no handler. The kernel row drains the queue itself by calling clnlintr.
void __wrap_netisr_schedule(int) {}
void __wrap_netisr_rate_exceeded(int) {}
}

namespace {

uint64_t left;
// A packet flagged as forwarded goes through clnp_forward first. When that returns false the
// packet is neither counted nor freed here; otherwise this function owns it and frees it.
int forward_output(rnh_t *nh, struct mbuf *m, int flags) {
  if ((flags & ISO_NH_FORWARDED) && !clnp_forward(nh, m)) return 0;
  left++;
  m_freem(m);
  return 0;
}
int call_output(rnh_t *, struct mbuf *m, int) {
  left++;
  m_freem(m);
  return 0;
}

struct world {
  struct rtb *rtb = nullptr;
  rnh_t *fwd = nullptr, *plain = nullptr;
  iff_t fam{};
  std::vector<uint8_t> pdu;
  world() {
    mbuf_zones_start();
    inet_start();
    net_add_domain(&isodomain);
    rt_table_req r{};
    r.rtr_af = AF_ISO;
    r.rtr_id = 41;
    r.rtr_name = "iso41";
    r.rtr_namelen = sizeof "iso41";
    r.rtr_def_nh_type = RNH_REJECT;
    (void)rt_table_request(1, &r, &rtb, nullptr);
    // Unit 7 is the receiving interface given to m_devget in both rows. Its family record names
    // table 41, which is how a packet from that unit reaches the route added below.
    uint32_t unit = 7;
    fam.iff_af = AF_ISO;
    fam.iff_rtb_id = 41;
    (void)itable32_insert(iftable[AF_ISO], &fam, &unit);
    fwd = rnh_alloc2(sizeof(rnh_t), 0, 0);
    fwd->rnh_type = RNH_UNICAST;
    fwd->rnh_output = forward_output;
    rnh_attach(fwd);
    // The 24-bit prefix is these three octets, and the PDU's destination, 49 00 05 01 and on,
    // starts with them, so the lookup ends at fwd.
    const uint8_t prefix[3] = {0x49, 0x00, 0x05};
    (void)rt_add(rtb, 24, prefix, 0, 1, 0, 0, fwd, nullptr);
    pdu = {ISO8473_CLNP, 0, 1, 30, CLNP_DT | CNF_ERR_OK, 0, 0, 0, 0, 9, 0x49, 0, 5, 1, 2, 3, 4, 5, 6,
           9, 0x49, 0, 5, 9, 9, 9, 9, 9, 9};
    // The header length must be taken before the resize: the list above holds 29 octets, while the
    // padded PDU holds 64. Octet 6 then carries the low byte of the total length.
    pdu[1] = static_cast<uint8_t>(pdu.size());
    pdu.resize(64, 0x5a);
    pdu[6] = 64;
    struct mbuf *m = m_devget(pdu.data(), 64, 0, 7, nullptr);
    // The generator works on an mbuf, so the template is copied into one, given its checksum over
    // the 29 header octets, and copied back for later use.
    iso_gen_csum(m, CLNP_CKSUM, pdu[1]);
    m_copydata(m, 0, 64, pdu.data());
    m_freem(m);
  }
};

world &w() {
  static world x;
  return x;
}

void BM_forward_kernel(benchmark::State &state) {
  world &x = w();
  for (auto _ : state) {
    // Forwarding changes the lifetime and the checksum, so each pass starts from a fresh copy of
    // the template. The first call receives the packet and the second runs the queue through to
    // forward_output.
    clnp_recv_input(m_devget(x.pdu.data(), 64, 0, 7, nullptr));
    clnlintr(nullptr);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_forward_baseline(benchmark::State &state) {
  world &x = w();
  for (auto _ : state) {
    struct mbuf *m = m_devget(x.pdu.data(), 64, 0, 7, nullptr);
    uint8_t key[CLNP_KEY_LEN] = {};
    // The destination's length octet is at offset 9 and its nine octets start at 10. The rest of
    // the key stays zero.
    memcpy(key + CLNP_KEY_DST, mtod(m, uint8_t *) + 10, 9);
    rnh_t *nh = rtb_rt_lookup(x.rtb, key, nullptr);
    (void)call_output(nh, m, 1);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

}  // namespace

BENCHMARK(BM_forward_kernel)->Name("clnp_forward_64/kernel")->UseRealTime();
BENCHMARK(BM_forward_baseline)->Name("clnp_forward_64/lookup_and_call")->UseRealTime();
