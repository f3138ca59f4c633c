// Fuzz target for the slow protocols' readers of outside bytes: frames
// handed to the slow-protocol input of an aggregated-Ethernet member (LACP
// through its queue to the daemon or the kernel's machines, markers
// answered, the rest counted), and the LACP state records the daemon sends.
//
// Input: byte 0 picks the setting (bit 0: the daemon runs LACP, bit 1: the
// member device is single-tagged, bit 2: the bundle runs without LACP, bit 3:
// the bytes are a state record, not a frame); the rest is the frame (or the
// record) in a host allocation of its exact size.
//
// Every frame is consumed once (no buffer is left once the queue has been
// served), a frame moves at most one of the member's receive counters, a
// well-formed LACPDU on a bundle running LACP moves the LACPDU counter, and
// no more marker answers leave than markers came.
//
// Built with -DIDL_FUZZ=ON (clang) it is a libFuzzer target. Otherwise its
// main replays seeded random inputs, for ctest.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "../net/ifnet_fixture.h"
#include "fuzz_replay.h"
#include "inet_start.h"
#include "mbuf/mbuf_zones.h"
#include "net/if_ether.h"
#include "net/if_lacp.h"
#include "net/if_var.h"
#include "netpfe/if_pfe_ae.h"
#include "sys/mbuf.h"
#include "vm/uma_int.h"

// No software-interrupt thread runs here.
extern "C" void __wrap_netisr_schedule(int) {}

namespace {

[[noreturn]] void die(const char *what) {
  fprintf(stderr, "slow_protocols_fuzz: %s\n", what);
  abort();
}

iftest::hierarchy *h;
aeifd_t *ae;
ifd_t *member;
ifl_t *unit;
struct ae_child *port;

// What the member sends is only counted.
uint32_t sent_frames;
int output(ifd_t *, struct mbuf *m) {
  sent_frames++;
  m_freem(m);
  return 0;
}

void start() {
  if (h != nullptr) return;
  mbuf_zones_start();
  inet_start();
  h = new iftest::hierarchy();
  ae = new aeifd_t();
  strcpy(ae->ifd.ifd_name, "ae0");
  ae->ifd.ifd_ops.ifdconfig = ae_ifdconfig;
  ae->aeifd_lacp.options.mode = AE_LACP_ACTIVE;
  ae->aeifd_lacp.options.periodic = 2;
  member = h->device("ge-0/0/0", 61, 0);
  member->ifd_ops.output = output;
  member->ifd_bundle = &ae->ifd;
  unit = h->unit(member, 0, 610);
  port = &ae->ae_links[0];
  port->aec_ifd = member;
  port->aec_units = 1;
  port->aec_actor_port = 1;
  port->aec_actor_key = 1;
}

uint32_t received() {
  uint32_t n = 0;
  for (int i : {LACP_ST_LACPDU_RX, LACP_ST_MARKER_RX, LACP_ST_UNKNOWN, LACP_ST_ILLEGAL}) n += port->aec_lacp_counters[i];
  return n;
}

void frame(uint8_t setting, const uint8_t *data, size_t size) {
  if (size == 0 || size > MHDRLEN) return;
  const int64_t before = uma_zone_in_use(zone_mbuf);
  const uint32_t rx = received(), lacpdus = port->aec_lacp_counters[LACP_ST_LACPDU_RX];
  const uint32_t markers = port->aec_lacp_counters[LACP_ST_MARKER_RX];
  const uint32_t answers = port->aec_lacp_counters[LACP_ST_MARKER_RESP_TX];
  auto buf = std::make_unique<uint8_t[]>(size);
  memcpy(buf.get(), data, size);
  member->ifd_l2hdr_len = (setting & 2) ? ETHER_VLAN_HDR_LEN : ETHER_HDR_LEN;
  struct mbuf *m = m_devget(buf.get(), static_cast<int>(size), 0, unit->ifl_index, nullptr);
  if (m == nullptr) return;
  i802_3_slow_recv_input(m);
  lacp_softintr(nullptr);
  if (uma_zone_in_use(zone_mbuf) != before) die("a frame was not consumed");
  if (received() - rx > 1) die("one frame moved two counters");
  if (port->aec_lacp_counters[LACP_ST_MARKER_RESP_TX] - answers > port->aec_lacp_counters[LACP_ST_MARKER_RX] - markers)
    die("a marker answer without a marker");
  const bool well_formed = size == LACP_PDU_LEN && !(setting & 2) && buf[14] == 1 &&
                           !(buf[12] == 0x81 && buf[13] == 0x00);
  if (well_formed && !(setting & 4) && port->aec_lacp_counters[LACP_ST_LACPDU_RX] != lacpdus + 1)
    die("a well-formed LACPDU was not counted");
}

void record(const uint8_t *data, size_t size) {
  auto buf = std::make_unique<uint8_t[]>(size == 0 ? 1 : size);
  memcpy(buf.get(), data, size);
  lacp_update_state_userspace(&ae->ifd, port, buf.get(), size);
}

void run(const uint8_t *data, size_t size) {
  start();
  if (size < 1) return;
  const uint8_t setting = data[0];
  lacp_in_userspace = (setting & 1) ? 1 : 0;
  ae->aeifd_lacp.options.mode = (setting & 4) ? AE_LACP_OFF : AE_LACP_ACTIVE;
  if (port->aec_port.bundle == nullptr) lacp_state_init(member->ifd_name, &ae->ifd, port);
  if (setting & 8)
    record(data + 1, size - 1);
  else
    frame(setting, data + 1, size - 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  run(data, size);
  return 0;
}

#if !defined(IDL_FUZZ)
int main(int argc, char **argv) {
  // slow_protocols_fuzz [random inputs]
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 4000);
  uint32_t x = fuzz::kSeed;
  std::vector<fuzz::Input> seeds;
  // First a frame too short for a subtype, before anything was queued.
  seeds.push_back({0x32, 0x03});
  // A LACPDU, a marker, an OAM PDU and a state record, plainly and tagged.
  for (uint8_t setting : {0, 1, 2, 4}) {
    for (uint8_t subtype : {1, 2, 3}) {
      const bool vlan = setting & 2;
      fuzz::Input f(1 + (vlan ? LACP_PDU_TAGGED_LEN : LACP_PDU_LEN), 0);
      f[0] = setting;
      uint8_t *e = f.data() + 1;
      e[0] = 0x01, e[1] = 0x80, e[2] = 0xC2, e[5] = 0x02;
      size_t at = 12;
      if (vlan) {
        e[12] = 0x81, e[14] = 0x00, e[15] = 10;
        at = 16;
      }
      e[at] = 0x88, e[at + 1] = 0x09;
      uint8_t *p = e + at + 2;
      p[0] = subtype, p[1] = 1, p[2] = 1, p[3] = subtype == 2 ? 16 : 20;
      p[4 + 12] = 0x05;  // actor port 5
      p[4 + 14] = 0x3D;
      seeds.push_back(f);
    }
  }
  fuzz::Input rec(1 + LACP_STATE_RECORD_LEN, 0);
  rec[0] = 8;
  rec[1 + 6] = 3;
  rec[1 + 61] = 0x3D;
  seeds.push_back(rec);
  fuzz::replay(seeds, rounds / static_cast<uint32_t>(seeds.size()), x,
               [](const uint8_t *d, size_t n) { (void)LLVMFuzzerTestOneInput(d, n); },
               [](const fuzz::Input &s, uint32_t &r) { return fuzz::mutate(s, r); });
  printf("slow_protocols_fuzz: %u inputs\n", rounds);
  return 0;
}
#endif
