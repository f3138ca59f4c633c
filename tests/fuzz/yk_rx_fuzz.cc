// Fuzz target for what a Yukon-2 controller hands its driver: status-list
// elements of any opcode, port, length and status word among those the
// board's model writes for real frames of any length and destination on
// either port, link changes, transmissions, and cluster allocations failing
// while the receive rings are refilled.
//
// Input: a list of operations, each an opcode byte and its arguments (see
// run_one). Checked: no crash or sanitizer report, each receive ring's
// count of buffers matches its queue, and once the adapter is stopped the
// packet and mbuf zones hold what they held before.
//
// Built with -DIDL_FUZZ=ON (clang) it is a libFuzzer target. Otherwise its
// main replays seeded random inputs, for ctest.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "board_yk.h"
#include "em/em_dma.h"
#include "fuzz_fail.h"
#include "fuzz_replay.h"
#include "fuzz_script.h"
#include "inet_start.h"
#include "kernel_locks.h"
#include "mbuf/mbuf_zones.h"
#include "pci_test_bridge.h"
#include "pmap_fixture.h"
#include "dev/yk/if_ykvar.h"
#include "machine/clock.h"
#include "net/if_dl.h"
#include "net/if_ioctl.h"
#include "net/if_var_req.h"
#include "sys/mbuf.h"
#include "sys/pcpu.h"
#include "sys/proc.h"

extern "C" void pci_cfgregopen_reset(void);
extern struct kobj_class ykc_driver, yk_driver;

namespace {

fuzz::input_log input_log("yk_rx_fuzz");

[[noreturn]] void die(const char *what) { input_log.fail(what); }

uint64_t delivered;
void drop_input(ifd_t *, struct mbuf *m) {
  delivered++;
  m_freem(m);
}

struct rig {
  ykc_softc *ykc;
  board_yk *model;
};

rig *the_rig() {
  static rig *r = [] {
    static early_kernel k({{"clock", "virtual"},
                           {"pci.dev.0", "2:2.0 11ab:4362 020000 pin=A mem=0x10:mem:0x4000 cmd=6"},
                           {"yk.2:2.0.ports", "2"}},
                          {"enable_management_port=1"});
    kernel_locks_start();
    startrtclock();
    static struct proc p = {};
    static struct thread td = {};
    td.td_proc = &p;
    __pcpu.pc_curthread = &td;
    pci_cfgregopen_reset();
    (void)pci_cfgregopen();
    mbuf_zones_start();
    inet_start();
    em_dma::use();
    pci_test_bridge::bus_number = 2;
    device_t bridge, bus;
    pci_test_bridge::make(&bridge, &bus, &ykc_driver);
    (void)devclass_add_driver(devclass_create("mykc"), &yk_driver);
    (void)DEVICE_ATTACH(bus);
    qrv_yk_late_attaches(nullptr);
    auto *ykc = static_cast<ykc_softc *>(device_get_softc(pci_find_bsf(2, 2, 0)));
    for (yk_softc *sc : ykc->ports) {
      sc->ec.ed_ifd.ifd_ops.input = drop_input;
      ifdconfig_req req = {};
      (void)qrv_yk_ifdconfig(&sc->ec.ed_ifd, IFOP_CHANGE, &req);
    }
    return new rig{ykc, board_yk_at(2, 2, 0)};
  }();
  return r;
}

using fuzz::reader;
using fuzz::frame;

void run_one(rig &r, reader in) {
  static const uint8_t bcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  while (in.n > 0) {
    switch (in.byte() % 6) {
      case 0: {  // a frame on a port: length, destination, fill
        const uint16_t len = static_cast<uint16_t>(in.word() % 4200);
        const uint8_t pick = in.byte(), fill = in.byte();
        const int port = pick & 1;
        const uint8_t *own = r.ykc->ports[port]->ec.ed_hwaddr + SDL_DATA;
        const uint8_t *dst = pick & 2 ? own : pick & 4 ? SK_MODULE_MC_ADDR : bcast;
        std::vector<uint8_t> f = frame(len, dst, fill);
        (void)board_yk_receive(r.model, port, f.data(), f.size(), (pick & 0x80) != 0);
        break;
      }
      case 1: {  // a status element as it stands
        uint8_t e[8];
        for (uint8_t &b : e) b = in.byte();
        board_yk_post_status(r.model, e);
        break;
      }
      case 2: Yk2IntServiceRoutine(r.ykc); break;
      case 3: mbuf_zones_fail_nth(1 + in.byte() % 3, zone_pack); break;
      case 4: {
        const uint8_t what = in.byte();
        board_yk_set_link(r.model, what & 1, (what & 2) != 0);
        break;
      }
      case 5: {  // a frame out of a port
        const uint16_t len = static_cast<uint16_t>(60 + in.word() % 1500);
        const uint8_t port = in.byte() & 1;
        std::vector<uint8_t> f = frame(len, bcast, 0x5A);
        struct mbuf *m = m_devget(f.data(), len, 0, 0, nullptr);
        if (m != nullptr) (void)qrv_yk_devoutput(&r.ykc->ports[port]->ec.ed_ifd, m);
        break;
      }
    }
  }
  Yk2IntServiceRoutine(r.ykc);
  mbuf_zones_fail_nth(0);
}

void stop(rig &r) {
  mtx_guard g(&r.ykc->ac.AdapterLock);
  SkGeStop(r.ykc);
}

void start(rig &r) {
  mtx_guard g(&r.ykc->ac.AdapterLock);
  (void)SkGeStart(r.ykc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  input_log.set(data, size);
  rig &r = *the_rig();
  stop(r);
  for (yk_softc *sc : r.ykc->ports) ifqflush(&sc->snd);
  const int64_t packs = uma_zone_in_use(zone_pack), mbufs = uma_zone_in_use(zone_mbuf);
  start(r);
  run_one(r, {data, size});
  for (int p = 0; p < 2; p++)
    if (r.ykc->ac.RxLe[p].bufs != r.ykc->ac.RxLe[p].working.count) die("a receive ring lost count of its buffers");
  stop(r);
  for (yk_softc *sc : r.ykc->ports) ifqflush(&sc->snd);
  if (uma_zone_in_use(zone_pack) != packs) die("packet buffers leaked");
  if (uma_zone_in_use(zone_mbuf) != mbufs) die("mbufs leaked");
  return 0;
}

#ifndef IDL_FUZZ
int main(int argc, char **argv) {
  // yk_rx_fuzz [random inputs]
  const uint32_t rounds = fuzz::run_random_scripts(
      argc, argv, 200, 6, [](std::vector<uint8_t> &s, uint8_t op, uint32_t r, auto &next) {
    switch (op) {
      case 0:
        for (int b = 0; b < 4; b++) s.push_back(static_cast<uint8_t>(r >> (8 * b)));
        break;
      case 1: {
        // Mostly the opcodes the status unit writes, sometimes any byte.
        static const uint8_t ops_seen[] = {0x60, 0x61, 0x64, 0x68};
        for (int b = 0; b < 7; b++) s.push_back(static_cast<uint8_t>(next()));
        s.push_back(r % 5 == 0 ? static_cast<uint8_t>(r >> 8) : ops_seen[r % 4]);
        break;
      }
      case 3:
      case 4: s.push_back(static_cast<uint8_t>(r)); break;
      case 5:
        for (int b = 0; b < 3; b++) s.push_back(static_cast<uint8_t>(r >> (8 * b)));
        break;
      default: break;
    }
  });
  printf("yk_rx_fuzz: %u random inputs, %llu frames delivered\n", rounds, static_cast<unsigned long long>(delivered));
  return 0;
}
#endif
