// The Yukon management ports on the board's Yukon-2 model: where the
// controller is claimed, its one or two ports, the late attach, frames out
// and in through the rings and the status list with their length rules,
// link events, device changes, and the recovery of the data path when the
// status list or a frame goes wrong.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "board_yk.h"
#include "console.h"
#include "em/em_dma.h"
#include "inet_start.h"
#include "kernel_locks.h"
#include "pci_test_bridge.h"
#include "pmap_fixture.h"
#include "dev/fimbrel/vorline_mgmt.h"
#include "dev/yk/if_ykvar.h"
#include "machine/clock.h"
#include "mbuf/mbuf_zones.h"
#include "net/if_802filter.h"
#include "net/if_dl.h"
#include "net/if_stats.h"
#include "net/if_var_req.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/pcpu.h"
#include "sys/proc.h"

extern "C" void pci_cfgregopen_reset(void);
extern struct kobj_class ykc_driver, yk_driver;

namespace {

using bytes = std::vector<uint8_t>;

std::vector<std::pair<const ifd_t *, uint32_t>> changes;
std::vector<std::pair<const ifd_t *, bytes>> delivered;

void capture_input(ifd_t *ifd, struct mbuf *m) {
  bytes b(static_cast<size_t>(m->m_pkthdr.len));
  m_copydata(m, 0, m->m_pkthdr.len, b.data());
  delivered.push_back({ifd, b});
  m_freem(m);
}

bytes frame(size_t len, const uint8_t *dst, bool tagged = false) {
  bytes f(len < 18 ? 18 : len);
  memcpy(f.data(), dst, 6);
  const uint8_t src[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  memcpy(f.data() + 6, src, 6);
  f[12] = tagged ? 0x81 : 0x08, f[13] = 0x00;
  for (size_t i = 14; i < f.size(); i++) f[i] = static_cast<uint8_t>(i * 7);
  f.resize(len);
  return f;
}

struct mbuf *packet(const bytes &f) { return m_devget(f.data(), static_cast<int>(f.size()), 0, 0, nullptr); }

uint32_t stat32(const ifd_t *ifd, unsigned off) {
  uint32_t v;
  memcpy(&v, ifd->ifd_stats + off, 4);
  return v;
}
uint64_t stat64(const ifd_t *ifd, unsigned off) {
  uint64_t v;
  memcpy(&v, ifd->ifd_stats + off, 8);
  return v;
}

}  // namespace

extern "C" void __real_ifd_change(ifd_t *ifd, uint32_t bits);
extern "C" void __wrap_ifd_change(ifd_t *ifd, uint32_t bits) {
  changes.push_back({ifd, bits});
  __real_ifd_change(ifd, bits);
}

namespace {

class yk : public ::testing::Test {
 protected:
  void TearDown() override {
    if (bus_ != nullptr)
      for (device_t d = pci_find_bsf(bus_no_, slot_, 0); d != nullptr && device_is_attached(d); d = nullptr)
        (void)device_detach(d);
    pci_test_bridge::remove(bridge_);
    bridge_ = bus_ = nullptr;
    gsc_first = gsc_last = nullptr;
    vorline_set_fxp_mac_reset();
    pci_test_bridge::bus_number = 0;
    __pcpu.pc_curthread = nullptr;
    delete k_;
    k_ = nullptr;
  }

  // A Yukon at bus:slot with the model's settings; the bus attaches.
  void attach(int bus, int slot, const std::vector<std::pair<std::string, std::string>> &extra = {},
              bool enabled = true) {
    bus_no_ = bus, slot_ = slot;
    char dev[160];
    snprintf(dev, sizeof dev, "%d:%d.0 11ab:4362 020000 pin=A mem=0x10:mem:0x4000 cmd=6", bus, slot);
    std::vector<std::pair<std::string, std::string>> s = {{"clock", "virtual"}, {"pci.dev.0", dev}};
    for (auto &[k, v] : extra) s.push_back({"yk." + std::to_string(bus) + ":" + std::to_string(slot) + ".0." + k, v});
    changes.clear();
    delivered.clear();
    k_ = new early_kernel(s, enabled ? std::vector<std::string>{"enable_management_port=1"} : std::vector<std::string>{});
    kernel_locks_start();
    startrtclock();
    td_.td_proc = &p_;
    __pcpu.pc_curthread = &td_;
    pci_cfgregopen_reset();
    ASSERT_EQ(pci_cfgregopen(), 1);
    inet_start();
    em_dma::use();
    pci_test_bridge::bus_number = bus;
    pci_test_bridge::make(&bridge_, &bus_, &ykc_driver);
    if (devclass_find_driver(devclass_create("mykc"), "fxp") == nullptr)
      ASSERT_EQ(devclass_add_driver(devclass_find("mykc"), &yk_driver), 0);
    console_capture cap;
    (void)DEVICE_ATTACH(bus_);
    out = cap.text();
  }
  ykc_softc *controller() {
    device_t d = pci_find_bsf(bus_no_, slot_, 0);
    return d != nullptr && device_get_driver(d) == &ykc_driver && device_is_attached(d)
               ? static_cast<ykc_softc *>(device_get_softc(d))
               : nullptr;
  }
  board_yk *model() { return board_yk_at(bus_no_, slot_, 0); }
  // Late attach, then every port enabled and its link events run.
  void start(int ports = 1, std::vector<std::pair<std::string, std::string>> extra = {}) {
    if (ports == 2) extra.push_back({"ports", "2"});
    attach(2, 2, extra);
    ykc = controller();
    ASSERT_NE(ykc, nullptr) << out;
    qrv_yk_late_attaches(nullptr);
    for (yk_softc *sc = gsc_first; sc != nullptr; sc = sc->next) {
      ASSERT_TRUE(sc->late_attached);
      sc->ec.ed_ifd.ifd_ops.input = capture_input;
      ASSERT_EQ(change(sc, 0), 0);
    }
    m = model();
    interrupt();
  }
  static int change(yk_softc *sc, uint32_t status, ifmedia_t *media = nullptr) {
    ifdconfig_req r = {};
    r.idr_status = status;
    r.idr_media = media;
    return qrv_yk_ifdconfig(&sc->ec.ed_ifd, IFOP_CHANGE, &r);
  }
  void interrupt() { Yk2IntServiceRoutine(ykc); }
  bool arrive(int port, const bytes &f) {
    const bool taken = board_yk_receive(m, port, f.data(), f.size());
    interrupt();
    return taken;
  }
  yk_softc *port(int i) { return ykc->ports[i]; }
  const uint8_t *own(int i) { return port(i)->ec.ed_hwaddr + SDL_DATA; }

  std::string out;
  ykc_softc *ykc = nullptr;
  board_yk *m = nullptr;
  device_t bridge_ = nullptr, bus_ = nullptr;
  int bus_no_ = 0, slot_ = 0;
  early_kernel *k_ = nullptr;
  struct proc p_ = {};
  struct thread td_ = {};
};

// ---- Where the controller is claimed, and its ports ----

// Each case boots a kernel of its own.
struct placement {
  int bus, slot;
  bool claimed;
};
void PrintTo(const placement &p, std::ostream *os) { *os << p.bus << ":" << p.slot; }
class yk_placement : public yk, public ::testing::WithParamInterface<placement> {};

TEST_P(yk_placement, OnlyBusTwoSlotTwoIsClaimed) {
  attach(GetParam().bus, GetParam().slot);
  EXPECT_EQ(controller() != nullptr, GetParam().claimed) << out;
}
INSTANTIATE_TEST_SUITE_P(Where, yk_placement,
                         ::testing::Values(placement{2, 2, true}, placement{2, 3, false}, placement{0, 2, false}),
                         [](const ::testing::TestParamInfo<placement> &i) {
                           return "Bus" + std::to_string(i.param.bus) + "Slot" + std::to_string(i.param.slot);
                         });

class yk_ports : public yk, public ::testing::WithParamInterface<int> {};

TEST_P(yk_ports, OneChildPerPortAndDualNetWithTwo) {
  const int ports = GetParam();
  attach(2, 2, {{"ports", std::to_string(ports)}});
  ykc_softc *c = controller();
  ASSERT_NE(c, nullptr) << out;
  EXPECT_EQ(c->ac.NumPorts, ports);
  EXPECT_EQ(c->ac.DualNet, ports == 2);
  EXPECT_NE(c->ports[0], nullptr);
  EXPECT_EQ(c->ports[1] != nullptr, ports == 2);
  EXPECT_EQ(c->primary != nullptr, ports == 1);
  EXPECT_STREQ(c->ports[0]->ec.ed_ifd.ifd_name, "fxp0");
  if (ports == 2) EXPECT_STREQ(c->ports[1]->ec.ed_ifd.ifd_name, "fxp1");
  EXPECT_TRUE(board_yk_at(2, 2, 0)->yellow_led);
}
INSTANTIATE_TEST_SUITE_P(Count, yk_ports, ::testing::Values(1, 2));

TEST_F(yk, AChipOutsideTheYukonTwoFamilyIsRefused) {
  attach(2, 2, {{"chip", "181"}});
  EXPECT_EQ(controller(), nullptr);
  EXPECT_NE(out.find("Chip id not supported\n"), std::string::npos) << out;
  EXPECT_FALSE(board_yk_at(2, 2, 0)->yellow_led);
}

TEST_F(yk, DisabledManagementPortRemovesEverything) {
  attach(2, 2, {}, false);
  ASSERT_NE(controller(), nullptr) << out;
  qrv_yk_late_attaches(nullptr);
  EXPECT_EQ(gsc_first, nullptr);
  EXPECT_EQ(controller(), nullptr);
}

// ---- The data path ----

TEST_F(yk, FramesGoOutAndComeInThroughTheRings) {
  start();
  yk_softc *sc = port(0);
  ifd_t *ifd = &sc->ec.ed_ifd;
  EXPECT_TRUE(ifd->ifd_flags & YK_IFD_RUNNING);
  EXPECT_FALSE(ifd->ifd_status & YK_IFS_LINKDOWN) << "the single net's link comes up on its device";
  EXPECT_EQ(ykc->ac.RxLe[0].bufs, YK_RX_MAX_BUFS);
  const uint8_t peer[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  for (int i = 0; i < 200; i++) {
    ASSERT_EQ(qrv_yk_devoutput(ifd, packet(frame(100 + i, peer))), 0);
    if (i % 50 == 49) interrupt();
  }
  interrupt();
  ASSERT_EQ(m->port[0].tx_count, 200u);
  EXPECT_EQ(m->port[0].tx_frames.back(), frame(299, peer));
  EXPECT_EQ(stat64(ifd, IFSTAT_OPACKETS), 200u);
  EXPECT_EQ(ykc->ac.TxLe[0].working.count, 0) << "every transmission completed";
  for (int i = 0; i < 300; i++) ASSERT_TRUE(arrive(0, frame(64 + i, own(0)))) << i;
  ASSERT_EQ(delivered.size(), 300u);
  EXPECT_EQ(delivered.back().second, frame(363, own(0)));
  EXPECT_EQ(stat64(ifd, IFSTAT_IPACKETS), 300u);
  EXPECT_EQ(ykc->ac.RxLe[0].bufs, YK_RX_MAX_BUFS);
}

TEST_F(yk, ReceivedLengthsAreChecked) {
  start();
  const struct {
    size_t len;
    bool tagged, delivered;
  } cases[] = {{59, false, false}, {60, false, true},   {1514, false, true},
               {1515, false, false}, {1518, true, true}, {1519, true, false}};
  for (const auto &c : cases) {
    delivered.clear();
    const uint32_t errors = stat32(&port(0)->ec.ed_ifd, 40);
    ASSERT_TRUE(arrive(0, frame(c.len, own(0), c.tagged)));
    EXPECT_EQ(delivered.size(), c.delivered ? 1u : 0u) << c.len << (c.tagged ? " tagged" : "");
    EXPECT_EQ(stat32(&port(0)->ec.ed_ifd, 40), errors + (c.delivered ? 0 : 1)) << c.len;
  }
  EXPECT_EQ(ykc->ac.Recoveries, 0u);
}

// Every second special interrupt arms a check of received IP headers for
// the next pass over the status list: a frame whose header checksum fails
// it is dropped without counting as an input error, before the length
// rules are looked at (a short, long or split frame with a bad header is
// no input error and asks for no recovery); a sound one passes.
TEST_F(yk, TheArmedSyncCheckDropsABadIpHeaderUncounted) {
  start(2);
  auto arm = [&] {
    // Port 1's link changes: a special interrupt each time.
    for (int i = 0; i < 2 && ykc->ac.SyncCheck == 0; i++) {
      board_yk_set_link(m, 1, !m->port[1].link_up);
      interrupt();
    }
    return ykc->ac.SyncCheck == 1;
  };
  // A frame with a 20-byte IPv4 header whose checksum holds or not.
  auto ip_frame = [&](size_t len, bool sound) {
    bytes f = frame(len, own(0));
    f[14] = 0x45;
    f[24] = f[25] = 0;
    uint32_t sum = 0;
    for (int i = 14; i < 34; i += 2) sum += static_cast<uint32_t>(f[i] << 8 | f[i + 1]);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    const uint16_t check = static_cast<uint16_t>(~sum ^ (sound ? 0 : 1));
    f[24] = static_cast<uint8_t>(check >> 8), f[25] = static_cast<uint8_t>(check);
    return f;
  };
  const struct {
    size_t len;
    bool sound, delivered;
  } cases[] = {{80, false, false}, {40, false, false}, {1600, false, false}, {2100, false, false}, {80, true, true}};
  const uint32_t errors = stat32(&port(0)->ec.ed_ifd, 40);
  for (const auto &c : cases) {
    delivered.clear();
    ASSERT_TRUE(arm()) << c.len;
    ASSERT_TRUE(arrive(0, ip_frame(c.len, c.sound))) << c.len;
    EXPECT_EQ(delivered.size(), c.delivered ? 1u : 0u) << c.len;
    EXPECT_EQ(stat32(&port(0)->ec.ed_ifd, 40), errors) << c.len;
    EXPECT_EQ(ykc->ac.Recoveries, 0u) << c.len;
  }
}

TEST_F(yk, AFrameOverTwoBuffersIsDroppedAndRecovers) {
  start();
  ASSERT_TRUE(arrive(0, frame(2100, own(0))));
  EXPECT_TRUE(delivered.empty());
  EXPECT_EQ(ykc->ac.Recoveries, 1u);
  EXPECT_EQ(ykc->ac.RxLe[0].bufs, YK_RX_MAX_BUFS);
  ASSERT_TRUE(arrive(0, frame(80, own(0))));
  EXPECT_EQ(delivered.size(), 1u) << "the port receives again after the recovery";
}

TEST_F(yk, AnUnknownStatusOpcodeRecoversEveryPort) {
  start(2);
  const uint8_t bad[8] = {0, 0, 0, 0, 0, 0, 0, 0x7E};
  board_yk_post_status(m, bad);
  interrupt();
  EXPECT_EQ(ykc->ac.InvalidStatus, 1u);
  EXPECT_EQ(ykc->ac.Recoveries, 1u);
  for (int p = 0; p < 2; p++) {
    EXPECT_EQ(ykc->ac.RxLe[p].bufs, YK_RX_MAX_BUFS) << p;
    EXPECT_TRUE(m->port[p].rx.active) << p;
    ASSERT_TRUE(arrive(p, frame(80, own(p))));
  }
  EXPECT_EQ(delivered.size(), 2u);
}

TEST_F(yk, AFullReceiveRingTakesNoMoreBuffers) {
  start();
  ASSERT_EQ(ykc->ac.RxLe[0].bufs, YK_RX_MAX_BUFS);
  const uint32_t put = m->port[0].rx.put;
  FillRxLeTable(&ykc->ac, 0);
  EXPECT_EQ(ykc->ac.RxLe[0].bufs, YK_RX_MAX_BUFS);
  EXPECT_EQ(m->port[0].rx.put, put);
}

TEST_F(yk, OutputToADisabledPortIsRefusedWithoutALeak) {
  start();
  ifd_t *ifd = &port(0)->ec.ed_ifd;
  ASSERT_EQ(change(port(0), YK_IFS_ADMINDOWN), 0);
  const int64_t mbufs = uma_zone_in_use(zone_mbuf);
  const uint8_t peer[6] = {0x02, 0, 0, 0, 0, 9};
  EXPECT_EQ(qrv_yk_devoutput(ifd, packet(frame(100, peer))), ENXIO);
  EXPECT_EQ(uma_zone_in_use(zone_mbuf), mbufs);
  EXPECT_EQ(m->port[0].tx_count, 0u);
}

// ---- Links and device changes ----

TEST_F(yk, DualNetLinkEventsReportOnTheirDevice) {
  start(2);
  ifd_t *b = &port(1)->ec.ed_ifd;
  changes.clear();
  board_yk_set_link(m, 1, false);
  interrupt();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].first, b);
  EXPECT_EQ(changes[0].second, 0x4002u);
  EXPECT_TRUE(b->ifd_status & YK_IFS_LINKDOWN);
  EXPECT_FALSE(port(0)->ec.ed_ifd.ifd_status & YK_IFS_LINKDOWN);
  changes.clear();
  m->port[1].speed = 100;
  board_yk_set_link(m, 1, true);
  interrupt();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].second, 0x4006u) << "the speed changed";
  EXPECT_FALSE(b->ifd_status & YK_IFS_LINKDOWN);
  uint64_t speed;
  memcpy(&speed, &b->ifd_media, 8);
  EXPECT_EQ(speed, 100000000ull);
}

TEST_F(yk, MediaChangesNeedAnAutonegotiationChange) {
  start();
  yk_softc *sc = port(0);
  auto media = [](uint64_t speed, uint8_t duplex, uint16_t word) {
    ifmedia_t r = {};
    auto *b = reinterpret_cast<uint8_t *>(&r);
    memcpy(b, &speed, 8);
    b[14] = duplex;
    memcpy(b + 19, &word, 2);
    return r;
  };
  const uint64_t speed_before = sc->cfg_speed;
  ifmedia_t only_speed = media(100000000, 2, 0x4);
  EXPECT_EQ(change(sc, 0, &only_speed), 0);
  EXPECT_EQ(sc->cfg_speed, speed_before) << "autonegotiation as configured: nothing changes";
  ifmedia_t half_set = media(100000000, 0, 0);
  EXPECT_EQ(change(sc, 0, &half_set), EINVAL);
  ifmedia_t forced = media(100000000, 1, 0);
  EXPECT_EQ(change(sc, 0, &forced), 0);
  EXPECT_EQ(sc->cfg_speed, 100000000ull);
  EXPECT_EQ(m->port[0].control & 0x3C, 0x10u) << "forced 100 Mb/s half duplex";
  ifmedia_t too_fast = media(10000000000ull, 2, 0x4);
  EXPECT_EQ(change(sc, 0, &too_fast), EINVAL);
}

TEST_F(yk, PromiscuousAndMulticastReachTheMac) {
  start();
  yk_softc *sc = port(0);
  ASSERT_EQ(change(sc, YK_IFS_PROMISC), 0);
  EXPECT_EQ(m->port[0].rx_mode, 1u);
  ASSERT_EQ(change(sc, YK_IFS_ALLMULTI), 0);
  EXPECT_EQ(m->port[0].rx_mode, 2u);
  ASSERT_EQ(change(sc, 0), 0);
  EXPECT_EQ(m->port[0].rx_mode, 0u);
  const uint8_t group[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x09};
  bool changed = false;
  void *entry = nullptr;
  ASSERT_EQ(i802_filter_add(sc->ec.ed_802_filters, 48, group, 0, 0, &changed, &entry, nullptr), 0);
  (void)qrv_yk_mfilter(&sc->ec.ed_ifd, nullptr);
  EXPECT_EQ(ykc->ac.kit.Port[0].McCount, 1);
  EXPECT_TRUE(m->port[0].hash >> board_yk_hash_bit(group) & 1);
  EXPECT_TRUE(arrive(0, frame(80, group)));
  EXPECT_EQ(delivered.size(), 1u);
}

TEST_F(yk, TheAddressHookFindsThePortByIndex) {
  start(2);
  vorline_fxp_mac rec = {2, {0x02, 0x99, 0, 0, 0, 1}};
  EXPECT_EQ(qrv_set_yukon_fxp_mac_addr(rec), 0);
  EXPECT_EQ(memcmp(own(1), rec.mac, 6), 0);
  EXPECT_EQ(memcmp(m->port[1].station, rec.mac, 6), 0);
  EXPECT_NE(memcmp(m->port[0].station, rec.mac, 6), 0);
  ASSERT_TRUE(arrive(1, frame(80, rec.mac)));
  EXPECT_EQ(delivered.size(), 1u) << "the port answers to its new address";
  rec.ifd_index = 9;
  EXPECT_EQ(qrv_set_yukon_fxp_mac_addr(rec), 0) << "no port has that index";
}

TEST_F(yk, TheStatisticsTimerAddsTheMacErrorCounters) {
  start();
  ifd_t *ifd = &port(0)->ec.ed_ifd;
  const struct {
    uint32_t reg, value;
  } counters[] = {{0x230, 3}, {0x258, 5}, {0x120, 7}, {0x198, 11}, {0x1b0, 13}};
  for (const auto &c : counters) m->port[0].counters[(c.reg - 0x100) / 4] = c.value;
  qrv_yk_stats_update(nullptr);
  EXPECT_EQ(stat32(ifd, 52), 3u);
  EXPECT_EQ(stat32(ifd, 48), 5u);
  EXPECT_EQ(stat32(ifd, 40), 7u + 11 + 13);
  for (const auto &c : counters) EXPECT_EQ(m->port[0].counters[(c.reg - 0x100) / 4], 0u) << "counters restart";
  qrv_yk_stats_update(nullptr);
  EXPECT_EQ(stat32(ifd, 40), 31u);
}

TEST_F(yk, DriverEventsOfTheModule) {
  start();
  sk_ac *ac = &ykc->ac;
  auto queue = [&](uint32_t event, void *ptr = nullptr) {
    sk_ev_para p = {};
    if (ptr != nullptr)
      p.ptr = ptr;
    else
      p.u32[0] = 0;
    SkEventQueue(ac, SK_CLASS_DRV, event, p);
    mtx_guard g(&ac->AdapterLock);
    (void)SkEventDispatcher(ac, ac->IoBase);
  };
  // A port reset restarts the rings from their first element, full, and
  // frames still come in.
  ASSERT_TRUE(arrive(0, frame(70, own(0))));
  ASSERT_EQ(m->port[0].rx.get, 1u);
  queue(SK_EV_PORT_RESET);
  EXPECT_EQ(m->port[0].rx.get, 0u);
  EXPECT_EQ(m->port[0].rx.put, static_cast<uint32_t>(YK_RX_MAX_BUFS));
  EXPECT_EQ(ac->RxLe[0].bufs, YK_RX_MAX_BUFS);
  EXPECT_EQ(ac->Recoveries, 0u);
  ASSERT_TRUE(arrive(0, frame(70, own(0))));
  EXPECT_EQ(delivered.size(), 2u);
  // The module's own frame goes out on its port and its buffer comes back.
  sk_rlmt_mbuf *r = SkDrvAllocRlmtMbuf(ac, ac->IoBase, 64);
  ASSERT_NE(r, nullptr);
  const bytes f = frame(64, SK_MODULE_MC_ADDR);
  memcpy(r->data, f.data(), f.size());
  r->length = static_cast<unsigned>(f.size());
  sk_rlmt_mbuf *free_before = ac->RlmtFree;
  queue(SK_EV_RLMT_SEND, r);
  interrupt();
  ASSERT_EQ(m->port[0].tx_count, 1u);
  EXPECT_EQ(m->port[0].tx_frames.back(), f);
  EXPECT_EQ(ac->RlmtFree, r) << "the buffer is back at the head of the free list";
  EXPECT_EQ(r->next_buf, free_before);
  // Event 100 recovers every port; events without an action change nothing.
  queue(SK_EV_RECOVER);
  EXPECT_EQ(ac->Recoveries, 1u);
  for (uint32_t nothing : {0u, 10u, 57u, 99u}) queue(nothing);
  EXPECT_EQ(ac->Recoveries, 1u);
  EXPECT_EQ(m->mask, YK_IMSK_Y2);
  queue(SK_EV_MASK_OFF);
  EXPECT_EQ(m->mask, 0u);
}

TEST_F(yk, FramesForTheModuleGoToItNotToTheStack) {
  start();
  sk_rlmt_mbuf *free_before = ykc->ac.RlmtFree;
  for (const uint8_t *dst : {SK_MODULE_MC_ADDR, SK_BRIDGE_ADDR}) ASSERT_TRUE(arrive(0, frame(64, dst)));
  EXPECT_TRUE(delivered.empty());
  EXPECT_EQ(ykc->ac.kit.Port[0].RxFrames, 2u);
  EXPECT_EQ(ykc->ac.RlmtFree, free_before) << "the module released both";
}

TEST_F(yk, ALongChainGoesOutAsOneCopy) {
  start();
  const uint8_t peer[6] = {0x02, 0, 0, 0, 0, 7};
  const bytes whole = frame(60 + 20 * 20, peer);
  struct mbuf *chain = m_devget(whole.data(), 60, 0, 0, nullptr);
  // Linked by hand: m_cat would copy such small pieces into the first.
  struct mbuf *tail = chain;
  for (int i = 0; i < 20; i++) {
    struct mbuf *piece = m_devget(whole.data() + 60 + 20 * i, 20, 0, 0, nullptr);
    piece->m_flags &= ~M_PKTHDR;
    tail->m_next = piece;
    tail = piece;
    chain->m_pkthdr.len += 20;
  }
  ASSERT_EQ(qrv_yk_devoutput(&port(0)->ec.ed_ifd, chain), 0);
  interrupt();
  ASSERT_EQ(m->port[0].tx_count, 1u) << "a chain of 21 buffers would need more than 16 elements";
  EXPECT_EQ(m->port[0].tx_frames.back(), whole);
  EXPECT_EQ(port(0)->snd.ifq_npkts, 0u);
}

}  // namespace
