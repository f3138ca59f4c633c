// Fuzz target for what the internal network reads of a frame: the TNP
// header, reassembly across frames, control messages and hellos.
//
// Input: frames, each a big-endian 16-bit length and that many bytes from
// the Ethernet header on, received in order on the one internal unit of a
// hand-made hierarchy (this engine's address, its broadcast entry and one
// learnt neighbour); the software interrupt runs after each. Whatever they
// hold, every buffer is given back: once the fragment queues are emptied
// the mbufs in use return to their count before the input, and the
// sanitizers see every read beyond a packet.
//
// Built with -DIDL_FUZZ=ON (clang) it is a libFuzzer target. Otherwise its
// main replays built-in seeds and seeded mutations of each, for ctest.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_replay.h"
#include "kernel_names.h"
#include "mbuf/mbuf_zones.h"
#include "net/ifnet_fixture.h"
#include "net/if_ether.h"
#include "nettnp/tnp.h"
#include "sys/mbuf.h"

// The "net" software interrupt is asked for, never run: the target runs the
// TNP handler itself.
extern "C" void __wrap_swi_sched(void *, int) {}

namespace {

constexpr uint32_t kSelf = 4, kPeer = 0x11;
const uint8_t kPeerMac[6] = {2, 0, 0, 0, 0, 0x11};
const uint8_t kOwnMac[6] = {2, 0, 0, 0, 0, 1};

ifl_t *unit;
uint32_t frames_sent;
uint64_t delivered;

int count_output(ifd_t *, struct mbuf *m) {
  frames_sent++;
  m_freem(m);
  return 0;
}

void base_table() {
  tnp_neighbor_reset();
  tnp_local_addr = kSelf;
  const struct tnp_hello_entry self = {1500, 1, kSelf}, bcast = {1500, 1, TNP_ADDR_BROADCAST},
                               peer = {1500, 1, kPeer};
  (void)tnp_neighbor_add(&self, 0, kOwnMac, 0, unit, 1);
  (void)tnp_neighbor_add(&bcast, 0, tnp_broad_macaddr, 0, unit, 1);
  (void)tnp_neighbor_add(&peer, 3, kPeerMac, 1000, unit, 0);
}

void start() {
  static iftest::hierarchy *h;
  if (h != nullptr) return;
  mbuf_zones_start();
  h = new iftest::hierarchy();
  ifd_t *d = h->device("em0", 1);
  d->ifd_mtu = 1514;
  d->ifd_l2hdr_len = 14;
  d->ifd_ops.output = count_output;
  unit = h->unit(d, 0, 1);
  tnp_init();
}

void run(const uint8_t *data, size_t size) {
  start();
  base_table();
  uint32_t before = mbstat.ms_mbufs;
  uint64_t seen = tnpstat.tnps[TNPSTAT_IN][TNPS_UNICAST] + tnpstat.tnps[TNPSTAT_IN][TNPS_BROADCAST];
  for (size_t at = 0; at + 2 <= size;) {
    size_t len = static_cast<size_t>(data[at] << 8 | data[at + 1]);
    at += 2;
    if (len > size - at) len = size - at;
    struct mbuf *m = m_gethead(M_WAITOK, MT_DATA);
    m->m_pkthdr.rcvif = unit->ifl_index;
    if (len > 0 && m_append(m, static_cast<int>(len), data + at) != 1) abort();
    at += len;
    ether_input(m);
    tnpintr(nullptr);
  }
  delivered += tnpstat.tnps[TNPSTAT_IN][TNPS_UNICAST] + tnpstat.tnps[TNPSTAT_IN][TNPS_BROADCAST] - seen;
  tnp_neighbor_reset();  // empties the fragment queues
  if (mbstat.ms_mbufs != before) {
    fprintf(stderr, "tnp_input_fuzz: %u mbufs left behind\n", mbstat.ms_mbufs - before);
    abort();
  }
}

void put16(fuzz::Input &b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void put32(fuzz::Input &b, uint32_t v) {
  put16(b, v >> 16);
  put16(b, v & 0xffff);
}

// One frame of a TNP packet from the peer: version 3 header, payload.
void frame(fuzz::Input &b, int proto, uint8_t frag, uint32_t dst, const std::vector<uint8_t> &payload,
           uint16_t seq = 1) {
  fuzz::Input f(kOwnMac, kOwnMac + 6);
  f.insert(f.end(), kPeerMac, kPeerMac + 6);
  put16(f, ETHERTYPE_TNP);
  f.push_back(static_cast<uint8_t>(0x30 | proto));
  f.push_back(frag);
  put16(f, static_cast<uint32_t>(payload.size()));
  put16(f, seq);
  put16(f, 0);
  put32(f, dst);
  put32(f, kPeer);
  f.insert(f.end(), payload.begin(), payload.end());
  put16(b, static_cast<uint32_t>(f.size()));
  b.insert(b.end(), f.begin(), f.end());
}

std::vector<fuzz::Input> seeds() {
  std::vector<fuzz::Input> out;
  {
    fuzz::Input b;  // a hello with two entries, then an echo request
    std::vector<uint8_t> hello = {0x03, 0xe8, 0x0b, 0xb8, 0x05, 0xdc, 0, 1, 0, 0, 0, 0x11,
                                  0x05, 0xdc, 0, 1, 0, 0, 0, 0x12};
    frame(b, TNP_PROTO_HELLO, 0, TNP_ADDR_BROADCAST, hello);
    frame(b, TNP_PROTO_CONTROL, 0, kSelf, {0, 0, 0, 1, 'p', 'i', 'n', 'g'});
    out.push_back(b);
  }
  {
    fuzz::Input b;  // three pieces of one echo request
    frame(b, TNP_PROTO_CONTROL, 0x80, kSelf, {0, 0, 0, 1, 1, 2, 3, 4});
    frame(b, TNP_PROTO_CONTROL, 0x81, kSelf, std::vector<uint8_t>(40, 7));
    frame(b, TNP_PROTO_CONTROL, 0x02, kSelf, {9, 9});
    out.push_back(b);
  }
  {
    fuzz::Input b;  // a datagram and an RDP segment, both to this engine
    frame(b, TNP_PROTO_UDP, 0, kSelf, {4, 0, 4, 1, 0, 4, 0, 0});
    frame(b, TNP_PROTO_RDP, 0, kSelf, std::vector<uint8_t>(24, 0));
    frame(b, TNP_PROTO_TTP, 0, kSelf, std::vector<uint8_t>(60, 1));
    out.push_back(b);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  run(data, size);
  return 0;
}

#ifndef IDL_FUZZ
int main(int argc, char **argv) {
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 3000);
  std::vector<fuzz::Input> all = seeds();
  uint32_t x = fuzz::kSeed;
  fuzz::replay(all, rounds, x, run, [](const fuzz::Input &s, uint32_t &x) { return fuzz::mutate(s, x, 0, 256); });
  printf("tnp_input_fuzz: %zu seeds, %u mutations each, %llu packets taken in, %u frames sent\n", all.size(), rounds,
         static_cast<unsigned long long>(delivered), frames_sent);
  return delivered == 0 ? 1 : 0;
}
#endif
