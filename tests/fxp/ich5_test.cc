// The ICH5 LAN controller behind the board's DX switch: its two ports as
// interfaces, the private VLAN tags between controller and switch, output
// of both ports through the one controller, the ports' links as the switch
// reports them, their changes and the set-address hook.
#include "fxp_rig.h"

#include "board_dx.h"
#include "dev/fimbrel/fimbrel.h"
#include "dev/fimbrel/vorline_mgmt.h"
#include "dev/fxp/if_ich5_lan.h"
#include "dunsel_board.h"
#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/sysctl.h"

extern struct kobj_class ich5_lan_driver, pseudo_fimbrel_driver;

using namespace fxp_rig;

namespace {

constexpr int kSlot = 5;

// One controller in kSlot with two ports on top. Port 0 belongs to switch port 2 and private VLAN
// 3, port 1 to switch port 3 and VLAN 4; the tests rely on these pairs throughout.
class fxp_ich5 : public Board {
 protected:
  void TearDown() override {
    // The base goes first, so the controller detaches before the switch driver and the board under
    // it are reset.
    Board::TearDown();
    fimbrel_reset();
    vorline_set_fxp_mac_reset();
    dunsel_board::down();
    // start() and the disabled case both read g_scs to learn whether ports were made, so a pointer
    // left from an earlier test would mislead them.
    g_scs = nullptr;
    ich5_lan_count = 0;
    rt_pfe_transit_host = 1;
  }
  // The controller and its switch on a board of the family whose logic
  // reaches the switch; the switch started, the ports late-attached.
  void start(bool enabled = true) {
    rt_pfe_transit_host = 0;
    // attach() hands driver_ to the bus and calls before_bus, so both must be set ahead of it.
    driver_ = &ich5_lan_driver;
    before_bus = [] {
      // The driver stays registered in the "ich" class from one test to the next; the lookup keeps
      // a later start() from adding it twice.
      if (devclass_find_driver(devclass_create("ich"), "fxp") == nullptr)
        ASSERT_EQ(devclass_add_driver(devclass_find("ich"), &pseudo_fimbrel_driver), 0);
    };
    std::vector<std::pair<std::string, std::string>> board = dunsel_board::settings();
    if (enabled) board.push_back({"env.enable_management_port", "1"});
    attach({{kSlot, 0x1051, 2}}, board, [] {
      if (!eventhandler_lists_initted) eventhandler_init(nullptr);
    });
    ASSERT_NE(at(kSlot), nullptr);
    ASSERT_EQ(device_get_driver(at(kSlot)), &ich5_lan_driver) << out;
    sc = static_cast<fxp_softc *>(device_get_softc(at(kSlot)));
    dunsel_board::up();
    dx = board_dx_get();
    ASSERT_NE(dx, nullptr);
    m = model(kSlot);
    // The switch driver starts after the board's switch is up and before the late attach, which
    // makes the ports.
    if (enabled) ASSERT_EQ(fimbrel_init(), 0);
    console_capture cap;
    ich5_lan_late_attaches(nullptr);
    late_out = cap.text();
    // With the management port disabled there are no ports to hook, so this returns before
    // sc->ports is walked.
    if (g_scs == nullptr) return;
    for (pseudo_fimbrel_softc *ps : sc->ports)
      if (ps != nullptr && ps->late_attached) ps->ec.ed_ifd.ifd_ops.input = capture_input;
  }
  pseudo_fimbrel_softc *port_of(int i) { return sc->ports[i]; }
  ifd_t *ifd_of(int i) { return &sc->ports[i]->ec.ed_ifd; }
  const uint8_t *mac_of(int i) { return sc->ports[i]->ec.ed_hwaddr + SDL_DATA; }
  void port_tick(int i) {
    mtx_lock(&port_of(i)->mtx);
    pseudo_fimbrel_tick(port_of(i));
    mtx_unlock(&port_of(i)->mtx);
  }
  // Puts the four tag bytes after the two addresses, at offset 12, so f needs at least 12 bytes.
  // VLAN 3 gives 81 00 00 03, and a 60-byte frame grows to 64.
  static bytes tagged(const bytes &f, uint16_t vid) {
    bytes t(f.begin(), f.begin() + 12);
    const uint8_t tag[4] = {0x81, 0x00, static_cast<uint8_t>(vid >> 8), static_cast<uint8_t>(vid)};
    t.insert(t.end(), tag, tag + 4);
    t.insert(t.end(), f.begin() + 12, f.end());
    return t;
  }
  // off is a byte offset into the statistics block; memcpy reads the 64-bit value without assuming
  // its alignment.
  uint64_t counter(int i, unsigned off) {
    uint64_t v;
    memcpy(&v, ifd_of(i)->ifd_stats + off, 8);
    return v;
  }

  fxp_softc *sc = nullptr;
  board_fxp *m = nullptr;
  board_dx *dx = nullptr;
};

TEST_F(fxp_ich5, TheControllerCarriesTwoPortsAndFacesTheSwitchAt100Full) {
  start();
  EXPECT_STREQ(device_get_desc(at(kSlot)), "Intel 82562ET (ICH5/ICH5R) Pro/100 VE Ethernet");
  ASSERT_NE(port_of(0), nullptr);
  ASSERT_NE(port_of(1), nullptr);
  EXPECT_STREQ(ifd_of(0)->ifd_name, "fxp0");
  EXPECT_STREQ(ifd_of(1)->ifd_name, "fxp1");
  EXPECT_EQ(ifd_of(0)->ifd_index, 1);
  EXPECT_EQ(ifd_of(1)->ifd_index, 2);
  EXPECT_NE(ifd_find("fxp0", 4), nullptr);
  EXPECT_NE(ifd_find("fxp1", 4), nullptr);
  EXPECT_EQ(sc->ec.ed_ifd.ifd_index, 0);  // the controller is no interface
  EXPECT_EQ(ifd_find("ich0", 4), nullptr);
  EXPECT_EQ(m->config[15] & 1, 1);        // it receives everything
  bool forced4 = false, forced0 = false;
  // A recorded write holds the PHY register in the upper half and the value in the lower. Register
  // 4 advertises 100 full only, and 0x2100 in register 0 selects 100 Mbit/s full duplex with
  // autonegotiation off. Other writes may surround these two, hence the search.
  for (uint32_t w : m->phy_writes) forced4 |= w == (4u << 16 | 0x0100), forced0 |= w == 0x2100u;
  EXPECT_TRUE(forced4);
  EXPECT_TRUE(forced0);
  EXPECT_EQ(sc->snd.ifq_maxlen, 2500000u);
}

TEST_F(fxp_ich5, WithTheManagementPortDisabledNoPortIsMade) {
  start(false);
  EXPECT_EQ(ifd_find("fxp0", 4), nullptr);
  EXPECT_EQ(g_scs, nullptr);
}

TEST_F(fxp_ich5, TheSwitchPortsTagReachesItsPortUntagged) {
  start();
  const bytes a = frame(60, mac_of(0), 1), b = frame(60, mac_of(1), 2);
  // The switch model adds the private tag on the way to the controller; the test hands it the bare
  // frame and expects the same bytes back from the port.
  ASSERT_TRUE(board_dx_receive(2, a.data(), a.size()));
  fxp_intr(sc);
  ASSERT_TRUE(board_dx_receive(3, b.data(), b.size()));
  fxp_intr(sc);
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(delivered[0].frame, a);
  EXPECT_TRUE(delivered[0].tagged);  // port A carries the management-port tag
  EXPECT_EQ(delivered[1].frame, b);
  EXPECT_FALSE(delivered[1].tagged);
  EXPECT_EQ(counter(0, IFSTAT_IPACKETS), 1u);
  EXPECT_EQ(counter(1, IFSTAT_IPACKETS), 1u);
  // VLAN 5, an untagged frame and a frame to another address go nowhere.
  delivered.clear();
  // Each frame breaks one condition: v5 has the right address on a foreign VLAN, plain has the
  // right address but no tag, and stranger has port 0's tag but a foreign address.
  const bytes v5 = tagged(frame(60, mac_of(0)), 5), plain = frame(60, mac_of(0));
  const uint8_t other[6] = {0x02, 0x99, 0, 0, 0, 1};
  const bytes stranger = tagged(frame(60, other), 3);
  for (const bytes *f : {&v5, &plain, &stranger}) {
    // These bypass the switch and go straight into the controller. The model must accept them, so
    // that the empty result shows the driver dropping them.
    ASSERT_TRUE(board_fxp_receive(m, f->data(), f->size()));
    fxp_intr(sc);
  }
  EXPECT_TRUE(delivered.empty());
}

TEST_F(fxp_ich5, InterleavedOutputKeepsEachPortsTag) {
  start();
  const uint8_t bcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  // The frames wait in the controller's queue, then one path sends them all.
  sc->need_mcsetup = 1;
  const bytes a1 = frame(60, bcast, 1), b1 = frame(70, bcast, 2), a2 = frame(80, bcast, 3);
  ASSERT_EQ(pseudo_fimbrel_devoutput(ifd_of(0), packet(a1)), 0);
  ASSERT_EQ(pseudo_fimbrel_devoutput(ifd_of(1), packet(b1)), 0);
  ASSERT_EQ(pseudo_fimbrel_devoutput(ifd_of(0), packet(a2)), 0);
  // While need_mcsetup is set, output only queues. Three waiting packets show that both ports
  // share the controller's queue and that nothing has left it yet.
  EXPECT_EQ(sc->snd.ifq_npkts, 3);
  sc->need_mcsetup = 0;
  fxp_start(sc);
  ASSERT_GE(m->tx_frames.size(), 3u);
  // Only the last three frames are compared, since the controller may have sent others earlier.
  const size_t n = m->tx_frames.size();
  EXPECT_EQ(m->tx_frames[n - 3], tagged(a1, 3));
  EXPECT_EQ(m->tx_frames[n - 2], tagged(b1, 4));
  EXPECT_EQ(m->tx_frames[n - 1], tagged(a2, 3));
  // Behind the switch the tags are gone again: each switch port puts out its own frames, in the
  // order they were queued.
  ASSERT_EQ(dx->out[2].size(), 2u);
  ASSERT_EQ(dx->out[3].size(), 1u);
  EXPECT_EQ(dx->out[2][0], a1);
  EXPECT_EQ(dx->out[2][1], a2);
  EXPECT_EQ(dx->out[3][0], b1);
  EXPECT_EQ(counter(0, IFSTAT_OPACKETS), 2u);
  EXPECT_EQ(counter(1, IFSTAT_OPACKETS), 1u);
  EXPECT_EQ(counter(1, IFSTAT_OBYTES), 74u);  // the tagged length
}

TEST_F(fxp_ich5, APortsLinkFollowsTheSwitch) {
  start();
  // This first tick settles the link as up, so that the first row, link down, is a change to
  // report.
  port_tick(0);
  EXPECT_FALSE(ifd_of(0)->ifd_status & FXP_IFS_LINKDOWN);
  const struct {
    bool link;
    uint16_t r17;
    uint64_t speed;
    uint8_t duplex;
  } rows[] = {{false, 0x6000, 100000000, 2}, {true, 0x0000, 10000000, 1}, {false, 0x6000, 100000000, 2}};
  // Each row flips the link left by the one before, so each tick must report exactly once. Speed
  // and duplex follow r17 as well: 0x6000 reads as 100 Mbit/s full, 0 as 10 Mbit/s half.
  for (const auto &r : rows) {
    SCOPED_TRACE(r.link);
    changes.clear();
    dx->link[2] = r.link;
    dx->phy17[2] = r.r17;
    port_tick(0);
    EXPECT_EQ((ifd_of(0)->ifd_status & FXP_IFS_LINKDOWN) == 0, r.link);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].second, 0x4002u);
    uint64_t speed;
    // The media block starts with the 64-bit speed; the duplex value is its byte 14.
    memcpy(&speed, &ifd_of(0)->ifd_media, 8);
    EXPECT_EQ(speed, r.speed);
    EXPECT_EQ(reinterpret_cast<uint8_t *>(&ifd_of(0)->ifd_media)[14], r.duplex);
  }
  // No change, no report; an unstarted switch leaves the port as it is.
  changes.clear();
  port_tick(0);
  EXPECT_TRUE(changes.empty());
  // With this cleared the tick must not consult the switch: the model's link is raised below, yet
  // the port stays down as the last row left it.
  g_fimbrel_driver_inited = 0;
  dx->link[2] = true;
  port_tick(0);
  EXPECT_TRUE(changes.empty());
  EXPECT_TRUE(ifd_of(0)->ifd_status & FXP_IFS_LINKDOWN);
  // Port B's link is its own.
  EXPECT_FALSE(ifd_of(1)->ifd_status & FXP_IFS_LINKDOWN);
}

TEST_F(fxp_ich5, ThePortsDisableBitFollowsTheRequest) {
  start();
  ifdconfig_req r = {};
  EXPECT_EQ(pseudo_fimbrel_ifdconfig(ifd_of(0), IFOP_ADD, &r), EOPNOTSUPP);
  const struct {
    uint32_t request;
    bool disabled_after;
  } rows[] = {{0, false}, {FXP_IFS_ADMINDOWN, true}, {FXP_IFS_ADMINDOWN | 0x4, true}, {0x4, false}};
  // The port keeps its state between rows. The last request, 0x4, follows a row that disabled the
  // port, so it shows that leaving the bit out enables the port again.
  for (const auto &row : rows) {
    SCOPED_TRACE(row.request);
    r.idr_status = row.request;
    ASSERT_EQ(pseudo_fimbrel_ifdconfig(ifd_of(0), IFOP_CHANGE, &r), 0);
    EXPECT_EQ((ifd_of(0)->ifd_status & FXP_IFS_ADMINDOWN) != 0, row.disabled_after);
  }
}

TEST_F(fxp_ich5, TheSetAddressHookFindsThePortByIndex) {
  start();
  qrv_re_type = 17;
  // The leading 2 is the interface index, not the port number: index 2 is fxp1, which is ports[1].
  vorline_fxp_mac rec = {2, {0x02, 0x44, 0x00, 0x00, 0x00, 0x07}};
  ASSERT_EQ(kernel_sysctlbyname(nullptr, "hw.re.vorline_fxp_macaddr", nullptr, nullptr, &rec, sizeof rec, nullptr, 0),
            0);
  EXPECT_EQ(memcmp(mac_of(1), rec.mac, 6), 0);
  EXPECT_EQ(memcmp(port_of(1)->ec.ed_curaddr + SDL_DATA, rec.mac, 6), 0);
  // The port now takes frames to that address.
  const bytes f = frame(60, rec.mac);
  // Frames to the new address pass the port's address check only if the hook changed the address
  // the input path compares.
  ASSERT_TRUE(board_dx_receive(3, f.data(), f.size()));
  fxp_intr(sc);
  ASSERT_EQ(delivered.size(), 1u);
  // An index no port has: 0, nothing changes.
  uint8_t before[6];
  memcpy(before, mac_of(0), 6);
  // An unknown index returns 0 just as success does, so only the comparison of the address shows
  // that nothing was written.
  EXPECT_EQ(qrv_set_fimbrel_fxp_mac_addr({9, {0x02, 1, 2, 3, 4, 5}}), 0);
  EXPECT_EQ(memcmp(mac_of(0), before, 6), 0);
  qrv_re_type = 0;
}

}  // namespace
