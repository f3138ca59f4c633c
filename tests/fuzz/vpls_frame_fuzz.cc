// Fuzz target for frames of the VPLS software path and the output control
// of VPLS sockets.
//
// Byte 0: bit 7 picks the control form, the rest is a control buffer for
// parse_vpls_control: it answers 0 or EMSGSIZE and reads only the buffer.
// Otherwise bits 0-4 are the platform's flags (forward, flood, no
// learning), bit 5 receives on the second unit, bit 6 gives the second
// unit one VLAN tag; the rest is the frame, received on a unit of an
// instance with three units and drained from the queue. Every frame is
// consumed once (the allocator sees every leak and double free), learned
// counts equal their lists and removing the units leaves nothing learned.
//
// Built with -DIDL_FUZZ=ON (clang) it is a libFuzzer target. Otherwise its
// main replays seeded random inputs, for ctest.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bridge_domains.h"
#include "fuzz_replay.h"
#include "vpls_fuzz_units.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "libkern/itable.h"
#include "mbuf/mbuf_zones.h"
#include "net/if_queue.h"
#include "net/if_var.h"
#include "net/if_vlan.h"
#include "net/route.h"
#include "net/route_table.h"
#include "netpfe/pfe_platform.h"
#include "netrtsock/qrv_caps.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "netrtsock/rtsock_mesh.h"
#include "netvpls/vpls_iff.h"
#include "netvpls/vpls_learn.h"
#include "netvpls/vpls_recv.h"
#include "netvpls/vpls_rtb.h"
#include "netvpls/vpls_usrreq.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/socket.h"

// The queue is drained here, not by a software interrupt.
extern "C" void __wrap_netisr_schedule(int) {}

namespace {

constexpr uint16_t kInstance = 79;
constexpr uint32_t kUnits[] = {910, 911, 912};
uint64_t frames, controls;

void fail(const char *what) {
  fprintf(stderr, "vpls_frame_fuzz: %s\n", what);
  abort();
}

int swallow(ifd_t *, struct mbuf *m) {
  m_freem(m);
  return 0;
}

using vpls_fuzz::unit;
unit units[3];

void setup() {
  mbuf_zones_start();
  rts_ifstate_init(RTS_IFSTATE_NUM_TYPES, RTS_IFSTATE_NUM_CLIENT_TYPES);
  rts_mesh_group_ifstate_init(nullptr);
  vpls_core_init(nullptr);
}

void run_control(const uint8_t *data, size_t size) {
  std::vector<uint8_t> buf(data, data + size);  // exactly the bytes given
  struct vpls_output_ctl c;
  const int e = parse_vpls_control(buf.data(), static_cast<uint32_t>(buf.size()), &c);
  if (e != 0 && e != EMSGSIZE) fail("a control parse answered other than 0 or EMSGSIZE");
  controls++;
}

void run_frame(const uint8_t *data, size_t size) {
  qrv_cap_p->replica = 0;
  struct rtb *table = bdt::make_table(kInstance);
  if (table == nullptr) fail("instance add");
  for (unsigned i = 0; i < 3; i++) {
    unit &u = units[i];
    char name[16];
    snprintf(name, sizeof name, "ge-0/1/%u", i);
    if (!vpls_fuzz::add(u, name, static_cast<uint16_t>(20 + i), kUnits[i], kInstance)) fail("unit add");
    u.dev.ifd_ops.output = swallow;
    if (i == 1 && (data[0] & 0x40)) {
      u.vlan[0] = ETHER_VLAN_ADDR_MINLEN;
      u.vlan[ETHER_VLAN_SPEC_OFF + 1] = 7;
      u.vlan[ETHER_VLAN_SPEC_OFF + 15] = 1;
      u.ifl.ifl_addr = reinterpret_cast<struct sockaddr *>(u.vlan);
    }
  }
  platform_attributes.pa_flags = data[0] & 0x1c;
  struct mbuf *m = m_devget(data + 1, static_cast<int>(size - 1), 0, kUnits[(data[0] & 0x20) ? 1 : 0], nullptr);
  if (m != nullptr) {
    vpls_recv_input(m);
    frames++;
  }
  vpls_intr(nullptr);
  while (struct mbuf *left = ifq_dequeue(&vpls_intrq)) m_freem(left);
  for (uint32_t index : kUnits) {
    const struct vpls_iff_aux *a = vpls_iff_aux_table(index);
    uint32_t len = 0;
    for (const struct learn_l2addr *e = a->viff_learnt; e != nullptr; e = e->la_next) len++;
    if (len != a->viff_num_learnt) fail("a learned count other than the list's length");
  }
  for (unit &u : units)
    if (!vpls_fuzz::remove(u)) fail("record delete");
  if (get_vpls_rtb_aux(kInstance)->vaux_num_learnt != 0) fail("a learned entry outlived its unit");
  if (num_vpls_aging_timers != 0) fail("an aging timer without a query");
  platform_attributes.pa_flags = 0;
  if (bdt::delete_table(kInstance) != 0) fail("instance delete");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool once = [] {
    setup();
    return true;
  }();
  (void)once;
  if (size == 0) return 0;
  if (data[0] & 0x80) run_control(data + 1, size - 1);
  else run_frame(data, size);
  return 0;
}

#if !defined(IDL_FUZZ)
int main(int argc, char **argv) {
  // vpls_frame_fuzz [random inputs]
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 2000);
  uint32_t x = fuzz::kSeed;
  auto eth = [](uint8_t head, std::vector<uint8_t> tail) {
    fuzz::Input f = {head, 0x02, 0, 0, 0, 0, 0x0b, 0x02, 0, 0, 0, 0, 0x0a};
    f.insert(f.end(), tail.begin(), tail.end());
    f.resize(61, 0);
    return f;
  };
  std::vector<fuzz::Input> seeds = {
      eth(0x10, {0x08, 0x06}),
      eth(0x30, {0x81, 0x00, 0, 7, 0x08, 0x00, 0x45, 0, 0, 28, 0, 0, 0, 0, 1, 2, 0, 0, 10, 0, 0, 1, 224, 0, 0, 22}),
      eth(0x50, {0x81, 0x00, 0, 7, 0x81, 0x00, 0, 9, 0x08, 0x00}),
      eth(0x18, {0x88, 0x50}),
      eth(0x14, {0x08, 0x00, 0x45}),
      {0x80, 36, 0, 0, 0, 0, 0, 0, 0, 21, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 1, 1, 5, 0},
      {0x80, 30, 0, 0, 0, 0, 0, 0, 0, 21, 0, 0, 0},
      {0x80, 12, 0, 0, 0, 1, 0, 0, 0, 9, 0, 0, 0, 40, 0, 0, 0},
  };
  fuzz::replay(seeds, rounds / static_cast<uint32_t>(seeds.size()), x,
               [](const uint8_t *d, size_t n) { (void)LLVMFuzzerTestOneInput(d, n); },
               [](const fuzz::Input &s, uint32_t &r) { return fuzz::mutate(s, r, 0, 96); });
  printf("vpls_frame_fuzz: %u inputs, %llu frames, %llu control buffers\n", rounds,
         static_cast<unsigned long long>(frames), static_cast<unsigned long long>(controls));
  return 0;
}
#endif
