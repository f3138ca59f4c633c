// Fuzz target for what the management-port controllers hand their drivers'
// receive side: frames of any length, CRC state and destination through
// the board's 8255x model, receive frame descriptors the controller could
// write with any status and count, receive units that run out of
// descriptors, cluster allocations failing, and frames with any 802.1Q tag
// through the ICH5 LAN controller to its two switch ports.
//
// Input: a list of operations, each an opcode byte and its arguments (see
// run_one). Checked: no crash or sanitizer report, each controller's
// receive list keeps all its nodes, and once the ports are stopped the
// packet and mbuf zones hold what they held before.
//
// Built with -DIDL_FUZZ=ON (clang) it is a libFuzzer target. Otherwise its
// main replays seeded random inputs, for ctest.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "board_fxp.h"
#include "em/em_dma.h"
#include "fuzz_fail.h"
#include "fuzz_replay.h"
#include "fuzz_script.h"
#include "inet_start.h"
#include "kernel_locks.h"
#include "mbuf/mbuf_zones.h"
#include "pci_test_bridge.h"
#include "pmap_fixture.h"
#include "dev/fxp/if_ich5_lan.h"
#include "machine/clock.h"
#include "net/if_dl.h"
#include "net/if_var_req.h"
#include "platform/qrv_re.h"
#include "sys/mbuf.h"
#include "sys/pcpu.h"
#include "sys/proc.h"

extern "C" void pci_cfgregopen_reset(void);
extern struct kobj_class fxp_driver, ich5_lan_driver, pseudo_fimbrel_driver;

namespace {

fuzz::input_log input_log("mgmt_rx_fuzz");

[[noreturn]] void die(const char *what) { input_log.fail(what); }

constexpr int kFxpSlot = 5, kIchSlot = 6;

struct rig {
  fxp_softc *fxp, *ich;
  board_fxp *fxp_model, *ich_model;
};

uint64_t delivered;
void drop_input(ifd_t *, struct mbuf *m) {
  delivered++;
  m_freem(m);
}

fxp_softc *softc_at(int slot) { return static_cast<fxp_softc *>(device_get_softc(pci_find_bsf(0, slot, 0))); }

rig *the_rig() {
  static rig *r = [] {
    static early_kernel k(
        {{"clock", "virtual"},
         {"pci.dev.0", "0:5.0 8086:1229 020000 pin=A cfg=8:8 mem=0x10:mem:0x1000 io=0x14:0x0:64 cmd=7"},
         {"pci.dev.1", "0:6.0 8086:1051 020000 pin=A cfg=8:2 mem=0x10:mem:0x1000 io=0x14:0x0:64 cmd=7"}},
        {});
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
    device_t bridge, bus;
    pci_test_bridge::make(&bridge, &bus, &fxp_driver);
    (void)devclass_add_driver(devclass_find("pci"), &ich5_lan_driver);
    (void)devclass_add_driver(devclass_create("ich"), &pseudo_fimbrel_driver);
    (void)DEVICE_ATTACH(bus);
    static re_data board = {};
    this_re = &board;
    rt_pfe_transit_host = 0;
    fxp_late_attaches(nullptr);
    auto *out = new rig{softc_at(kFxpSlot), softc_at(kIchSlot), board_fxp_at(0, kFxpSlot, 0),
                        board_fxp_at(0, kIchSlot, 0)};
    ich5_lan_late_attach(out->ich);
    out->fxp->ec.ed_ifd.ifd_ops.input = drop_input;
    for (pseudo_fimbrel_softc *ps : out->ich->ports) ps->ec.ed_ifd.ifd_ops.input = drop_input;
    return out;
  }();
  return r;
}

using fuzz::reader;
using fuzz::frame;

int list_length(const fxp_softc *sc) {
  int n = 0;
  for (const fxp_rx *rx = sc->rx_head; rx != nullptr && n <= FXP_NRFABUFS; rx = rx->rx_next) n++;
  return n;
}

// The descriptor at the controller's next receive address, written as the
// controller could: any status and count, the frame-received cause raised.
void write_descriptor(board_fxp *m, uint16_t status, uint16_t count) {
  if (m->ru_state != 1) return;
  auto *d = static_cast<uint8_t *>(board_fxp_dma(m->ru_next, 16));
  if (d == nullptr) return;
  d[0] = static_cast<uint8_t>(status), d[1] = static_cast<uint8_t>(status >> 8 | 0x80);
  d[12] = static_cast<uint8_t>(count), d[13] = static_cast<uint8_t>(count >> 8);
  m->ack |= 0x40;
}

void run_one(rig &r, reader in) {
  const uint8_t *own = r.fxp->ec.ed_hwaddr + SDL_DATA;
  static const uint8_t bcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, other[6] = {0x02, 0x77, 0, 0, 0, 1};
  while (in.n > 0) {
    switch (in.byte() % 7) {
      case 0: {  // a frame to the 8255x: length, CRC, destination, fill
        const uint16_t len = static_cast<uint16_t>(in.word() % 2100);
        const uint8_t flags = in.byte(), fill = in.byte();
        const uint8_t *dst = flags % 3 == 0 ? own : flags % 3 == 1 ? bcast : other;
        std::vector<uint8_t> f = frame(len, dst, fill);
        (void)board_fxp_receive(r.fxp_model, f.data(), f.size(), (flags & 0x80) != 0);
        break;
      }
      case 1: {  // a descriptor as it stands
        const uint16_t status = in.word(), count = in.word();
        write_descriptor(r.fxp_model, status, count);
        break;
      }
      case 2: fxp_intr(r.fxp); break;
      case 3: {  // a frame to the ICH5 with any tag: id, length, destination
        const uint16_t vid = in.word();
        const uint16_t len = static_cast<uint16_t>(in.word() % 1600);
        const uint8_t pick = in.byte();
        pseudo_fimbrel_softc *ps = r.ich->ports[pick & 1];
        const uint8_t *dst = pick & 2 ? ps->ec.ed_hwaddr + SDL_DATA : bcast;
        std::vector<uint8_t> f = frame(len, dst, pick);
        if (!(pick & 4) && f.size() >= 12) {
          const uint8_t tag[4] = {0x81, 0x00, static_cast<uint8_t>(vid >> 8), static_cast<uint8_t>(vid)};
          f.insert(f.begin() + 12, tag, tag + 4);
        }
        (void)board_fxp_receive(r.ich_model, f.data(), f.size());
        break;
      }
      case 4: fxp_intr(r.ich); break;
      case 5: mbuf_zones_fail_nth(1 + in.byte() % 3, zone_pack); break;
      case 6: {  // the receive unit runs dry, or a descriptor with the CRC bit
        const uint8_t what = in.byte();
        if (what & 1)
          r.fxp_model->ru_state = 2, r.fxp_model->ack |= 0x10;
        else
          write_descriptor(r.fxp_model, 0x0800, static_cast<uint16_t>(what) << 3);
        break;
      }
    }
  }
  fxp_intr(r.fxp);
  fxp_intr(r.ich);
  mbuf_zones_fail_nth(0);
}

void reinit(fxp_softc *sc) {
  mtx_lock(&sc->sc_mtx);
  fxp_init_body(sc);
  mtx_unlock(&sc->sc_mtx);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  input_log.set(data, size);
  rig &r = *the_rig();
  const int64_t packs = uma_zone_in_use(zone_pack), mbufs = uma_zone_in_use(zone_mbuf);
  reinit(r.fxp);
  reinit(r.ich);
  run_one(r, {data, size});
  if (list_length(r.fxp) != FXP_NRFABUFS || list_length(r.ich) != FXP_NRFABUFS)
    die("a receive list lost a node");
  for (fxp_softc *sc : {r.fxp, r.ich}) {
    mtx_lock(&sc->sc_mtx);
    fxp_stop(sc);
    mtx_unlock(&sc->sc_mtx);
  }
  if (uma_zone_in_use(zone_pack) != packs) die("packet buffers leaked");
  if (uma_zone_in_use(zone_mbuf) != mbufs) die("mbufs leaked");
  return 0;
}

#ifndef IDL_FUZZ
int main(int argc, char **argv) {
  // mgmt_rx_fuzz [random inputs]
  const uint32_t rounds = fuzz::run_random_scripts(
      argc, argv, 200, 7, [](std::vector<uint8_t> &s, uint8_t op, uint32_t r, auto &next) {
    switch (op) {
      case 0:
      case 1:
      case 3:
        for (int b = 0; b < 4; b++) s.push_back(static_cast<uint8_t>(r >> (8 * b)));
        if (op == 3) s.push_back(static_cast<uint8_t>(next()));
        break;
      case 5:
      case 6: s.push_back(static_cast<uint8_t>(r)); break;
      default: break;
    }
  });
  printf("mgmt_rx_fuzz: %u random inputs, %llu frames delivered\n", rounds, static_cast<unsigned long long>(delivered));
  return 0;
}
#endif
