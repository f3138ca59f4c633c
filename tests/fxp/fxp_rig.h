/*
 * Gives each test a fresh kernel and a PCI bus of its own, plugs the listed controllers into it
 * and records what their ports hand up. A test calls attach() first and late() second: the first
 * builds the kernel and enumerates the bus, the second sets this_re and swaps capture_input into
 * the softcs that attached late. After that arrive() feeds a frame to a model and runs the
 * interrupt handler, and the result lands in delivered. Much of the state is global to the kernel,
 * so TearDown has to put it back for the next test.
 */
#pragma once
// A board with 8255x controllers on a PCI bus of its own, enumerated with
// the management-port driver, and the late attach that names the ports:
// the controllers' models, their softcs, the frames ports deliver, and the
// changes they report.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "board_fxp.h"
#include "console.h"
#include "em/em_dma.h"
#include "inet_start.h"
#include "kernel_locks.h"
#include "pci_test_bridge.h"
#include "pmap_fixture.h"
#include "dev/fxp/if_fxpvar.h"
#include "machine/clock.h"
#include "net/if_dl.h"
#include "net/if_tree.h"
#include "net/if_var_req.h"
#include "platform/qrv_re.h"
#include "platform/qrv_remac.h"
#include "mbuf/mbuf_zones.h"
#include "sys/mbuf.h"
#include "sys/pcpu.h"
#include "sys/proc.h"

extern "C" void pci_cfgregopen_reset(void);
extern "C" void hints_test_reset(void);
extern int hintmode;
extern struct kobj_class fxp_driver;

namespace fxp_rig {

using bytes = std::vector<uint8_t>;

// One function 0 at the given slot. Each extra pair gets the slot as a prefix: key "x" in slot 5
// becomes the setting "fxp.0:5.0.x".
struct plug {
  int slot;
  uint16_t device;
  uint8_t revision = 8;
  std::vector<std::pair<std::string, std::string>> extra = {};  // fxp.* settings of the function
};

// What a port delivered: the frame and whether it carried the
// management-port tag.
struct delivery {
  bytes frame;
  bool tagged;
};
// Shared by all tests of the program; SetUp empties it, and a test that checks in stages clears it
// itself.
inline std::vector<delivery> delivered;
inline std::vector<std::pair<const ifd_t *, uint32_t>> changes;

// Takes over the mbuf as a real input routine would: the bytes are copied out of the chain first,
// then the chain is freed.
inline void capture_input(ifd_t *, struct mbuf *m) {
  bytes b(static_cast<size_t>(m->m_pkthdr.len));
  m_copydata(m, 0, m->m_pkthdr.len, b.data());
  delivered.push_back({b, m_tag_locate(m, 0, 45, nullptr) != nullptr});
  m_freem(m);
}

// The buffer starts with at least 14 bytes so that the header writes stay inside it, and the last
// resize cuts a shorter frame to size: len 10 yields the first 10 header bytes. The payload
// depends on seed, so frames with different seeds can be told apart; byte 14 with seed 1 is 14 * 7
// + 1 = 99.
inline bytes frame(size_t len, const uint8_t *dst, uint8_t seed = 0) {
  bytes f(std::max<size_t>(len, 14));
  memcpy(f.data(), dst, 6);
  const uint8_t src[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  memcpy(f.data() + 6, src, 6);
  f[12] = 0x08, f[13] = 0x00;
  for (size_t i = 14; i < len; i++) f[i] = static_cast<uint8_t>(i * 7 + seed);
  f.resize(len);
  return f;
}

inline struct mbuf *packet(const bytes &f) { return m_devget(f.data(), static_cast<int>(f.size()), 0, 0, nullptr); }

class Board : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_re_ = this_re;
    delivered.clear();
    changes.clear();
  }
  void TearDown() override {
    // Devices detach while their bus and kernel still exist; the bridge goes next and the kernel
    // object after it.
    for (int slot : slots_)
      if (device_t d = at(slot); d != nullptr && device_is_attached(d)) (void)device_detach(d);
    pci_test_bridge::remove(bridge_);
    bridge_ = bus_ = nullptr;
    slots_.clear();
    // this_re may point at board_ and curthread at td_, both members of this fixture, so neither
    // pointer may outlive it.
    this_re = saved_re_;
    scs = nullptr;
    fxp_count = 0;
    __pcpu.pc_curthread = nullptr;
    delete k_;
    k_ = nullptr;
    hintmode = 1;
    hints_test_reset();
  }

  // Keys of board are routed by prefix: "hint.a" goes to the kernel environment under its full
  // name, "env.a" goes there as "a", and other keys stay board settings. before runs once the
  // locks, clock and PCI configuration access are up, but ahead of inet_start().
  void attach(const std::vector<plug> &plugs, const std::vector<std::pair<std::string, std::string>> &board = {},
              const std::function<void()> &before = {}) {
    std::vector<std::pair<std::string, std::string>> s = {{"clock", "virtual"}};
    for (size_t i = 0; i < plugs.size(); i++) {
      const plug &p = plugs[i];
      char dev[200];
      snprintf(dev, sizeof dev, "0:%d.0 8086:%04x 020000 pin=A cfg=8:%u mem=0x10:mem:0x1000 io=0x14:0x0:64 cmd=7",
               p.slot, p.device, p.revision);
      s.push_back({"pci.dev." + std::to_string(i), dev});
      for (auto &[k, v] : p.extra) s.push_back({"fxp.0:" + std::to_string(p.slot) + ".0." + k, v});
      slots_.push_back(p.slot);
    }
    std::vector<std::string> env;
    for (auto &[k, v] : board)
      if (k.rfind("hint.", 0) == 0)
        env.push_back(k + "=" + v);
      else if (k.rfind("env.", 0) == 0)
        env.push_back(k.substr(4) + "=" + v);
      else
        s.push_back({k, v});
    delete k_;
    k_ = new early_kernel(s, env);
    kernel_locks_start();
    startrtclock();
    td_.td_proc = &p_;
    __pcpu.pc_curthread = &td_;
    pci_cfgregopen_reset();
    ASSERT_EQ(pci_cfgregopen(), 1);
    if (!env.empty() && env[0].rfind("hint.", 0) == 0) {
      hintmode = 2;
      hints_test_reset();
    }
    if (before) before();
    inet_start();
    em_dma::use();
    pci_test_bridge::make(&bridge_, &bus_, driver_);
    // The bus device exists here but has not attached its children, so a driver registered now
    // still takes part in probing.
    if (before_bus) before_bus();
    console_capture cap;
    (void)DEVICE_ATTACH(bus_);
    out = cap.text();
  }
  // Late attach on a board descriptor with the given management-port map
  // (null: none) and internal-address flag.
  void late(re_port_map_entry *map = nullptr, bool formed = false) {
    board_.port_map[QRV_MAC_FXP] = map;
    // The flag constant holds a byte index above bit 8 and a mask below it: 0x0304 would mean mask
    // 0x04 in byte 3. The assignment replaces the whole byte.
    board_.flags[RE_F_MAC_FROM_RE >> 8] = formed ? (RE_F_MAC_FROM_RE & 0xff) : 0;
    this_re = &board_;
    console_capture cap;
    fxp_late_attaches(nullptr);
    late_out = cap.text();
    for (fxp_softc *sc = scs; sc != nullptr; sc = sc->next)
      if (sc->late_attached) sc->ec.ed_ifd.ifd_ops.input = capture_input;
  }
  static device_t at(int slot) { return pci_find_bsf(0, slot, 0); }
  // Null for an empty slot and for a device claimed by another driver, so the softc is cast only
  // when its type is known.
  static fxp_softc *port(int slot) {
    device_t d = at(slot);
    return d != nullptr && device_get_driver(d) == &fxp_driver ? static_cast<fxp_softc *>(device_get_softc(d))
                                                                : nullptr;
  }
  static board_fxp *model(int slot) { return board_fxp_at(0, slot, 0); }

  // An ifdconfig change with the given flags word and media (null: none).
  static int change(fxp_softc *sc, uint32_t status, ifmedia_t *media = nullptr, struct sockaddr *addr = nullptr) {
    ifdconfig_req r = {};
    r.idr_status = status;
    r.idr_media = media;
    r.idr_addr1 = addr;
    return fxp_ifdconfig(&sc->ec.ed_ifd, IFOP_CHANGE, &r);
  }
  // Enables the port (init) and runs the tick until the statistics cycle.
  static void bring_up(fxp_softc *sc) {
    ASSERT_EQ(change(sc, 0), 0);
    // At most three ticks, so a port that never reaches state 3 ends the loop instead of hanging
    // the test.
    for (int i = 0; i < 3 && sc->tick_state < 3; i++) tick(sc);
  }
  static void tick(fxp_softc *sc) {
    mtx_lock(&sc->sc_mtx);
    fxp_tick(sc);
    mtx_unlock(&sc->sc_mtx);
  }
  // The ticks until the tick runs again.
  static int rearm(fxp_softc *sc) { return sc->stat_ch.c_time - ticks; }
  // slot must be the one sc sits in. The handler runs even when the model refuses the frame; the
  // result tells only whether the model took it.
  static bool arrive(fxp_softc *sc, int slot, const bytes &f, bool crc = false) {
    const bool taken = board_fxp_receive(model(slot), f.data(), f.size(), crc);
    fxp_intr(sc);
    return taken;
  }

  std::string out, late_out;
  kobj_class *driver_ = &fxp_driver;  // the driver the bus knows
  std::function<void()> before_bus;   // runs before the bus attaches
  device_t bridge_ = nullptr, bus_ = nullptr;
  early_kernel *k_ = nullptr;
  re_data board_ = {};

 private:
  const re_data *saved_re_ = nullptr;
  struct proc p_ = {};
  struct thread td_ = {};
  std::vector<int> slots_;
};

}  // namespace fxp_rig
