// A running 8255x management port on the board's model: what init
// programs, frames out and in with their limits and the management-port
// tag, the command-unit ring, the tick's link handling, the graded
// watchdog, device changes and the multicast filter.
#include "fxp_rig.h"

#include "kmem_hooks.h"

#include "net/if_802filter.h"
#include "net/if_local.h"
#include "net/if_stats.h"
#include "sys/errno.h"
#include "sys/kernel.h"

using namespace fxp_rig;

extern "C" void __real_ifd_change(ifd_t *ifd, uint32_t bits);
extern "C" void __wrap_ifd_change(ifd_t *ifd, uint32_t bits) {
  changes.push_back({ifd, bits});
  __real_ifd_change(ifd, bits);
}

namespace {

class fxp_port : public Board {
 protected:
  void TearDown() override {
    Board::TearDown();
    rt_pfe_transit_host = 1;
  }
  // One or two ports, late-attached, fxp0 enabled and linked.
  void start(std::vector<plug> plugs = {{5, 0x1229, 8}}, bool up = true) {
    rt_pfe_transit_host = 0;
    attach(plugs);
    late();
    sc = port(5);
    ASSERT_NE(sc, nullptr) << out;
    m = model(5);
    memcpy(mac, sc->ec.ed_hwaddr + SDL_DATA, 6);
    if (up) bring_up(sc);
  }
  ifd_t *ifd() { return &sc->ec.ed_ifd; }
  void long_chain(uint8_t revision);
  int send(const bytes &f) { return fxp_devoutput(ifd(), packet(f)); }
  uint64_t counter(unsigned off) {
    uint64_t v;
    memcpy(&v, ifd()->ifd_stats + off, 8);
    return v;
  }
  uint32_t counter32(unsigned off) {
    uint32_t v;
    memcpy(&v, ifd()->ifd_stats + off, 4);
    return v;
  }

  // Whether a log line of this priority and text was written since the
  // last call.
  static bool logged(int pri, const std::string &text) {
    bool found = false;
    for (auto &[p, t] : kmem::log())
      if (p == pri && t == text) found = true;
    kmem::log().clear();
    return found;
  }

  fxp_softc *sc = nullptr;
  board_fxp *m = nullptr;
  uint8_t mac[6];
};

TEST_F(fxp_port, InitConfiguresTheControllerAndStartsBothUnits) {
  start();
  EXPECT_EQ(m->configures, 1);
  EXPECT_EQ(m->ia_setups, 1);
  EXPECT_EQ(m->mc_setups, 1);
  EXPECT_EQ(memcmp(m->ia, mac, 6), 0);
  // The configure bytes of an 82559 that is not promiscuous.
  const uint8_t want[23] = {22,   0x08, 0x00, 0x00, 0x00, 0x00, 0x22, 0x03, 0x01, 0x00, 0x2E, 0x00,
                            0x60, 0x00, 0xF2, 0x48, 0x00, 0x40, 0xBB, 0x80, 0x3F, 0x05, 0x00};
  EXPECT_EQ(memcmp(m->config, want, 22), 0);
  EXPECT_EQ(m->ru_state, 1);
  EXPECT_EQ(m->cu_state, 1);  // suspended on the no-op
  EXPECT_TRUE(ifd()->ifd_flags & FXP_IFD_RUNNING);
  EXPECT_EQ(sc->tick_state, 4);  // the link came up, the first dump is asked for
  EXPECT_FALSE(ifd()->ifd_status & FXP_IFS_LINKDOWN);
  EXPECT_EQ(m->phy_writes[1], 0x8000u);  // reset at init
  EXPECT_EQ(m->phy_writes[2], 4u << 16 | 0x01E1);  // autonegotiation
  EXPECT_EQ(m->phy_writes[3], 0u << 16 | 0x1200);
}

TEST_F(fxp_port, FramesGoOutAndComeInWithTheirLengthLimits) {
  start();
  const bytes out60 = frame(60, m->ia);
  ASSERT_EQ(send(out60), 0);
  ASSERT_FALSE(m->tx_frames.empty());
  EXPECT_EQ(m->tx_frames.back(), out60);

  const struct {
    size_t len;
    bool crc;
    bool delivered;
  } rows[] = {{14, false, true}, {13, false, false}, {60, true, false}, {1514, false, true}, {2030, false, true},
              {2031, false, false}};
  for (const auto &r : rows) {
    SCOPED_TRACE(r.len);
    delivered.clear();
    const bytes f = frame(r.len, mac, static_cast<uint8_t>(r.len));
    ASSERT_TRUE(arrive(sc, 5, f, r.crc));
    ASSERT_EQ(delivered.size(), r.delivered ? 1u : 0u);
    if (r.delivered) {
      const size_t kept = std::min<size_t>(r.len, 2030);
      EXPECT_EQ(delivered[0].frame, bytes(f.begin(), f.begin() + static_cast<long>(kept)));
      EXPECT_TRUE(delivered[0].tagged);  // fxp0
    }
  }
  EXPECT_EQ(counter(IFSTAT_IPACKETS), 3u);
  EXPECT_EQ(counter(IFSTAT_IBYTES), 14u + 1514 + 2030);
  // Every node is back on the list.
  int n = 0;
  for (fxp_rx *rx = sc->rx_head; rx != nullptr; rx = rx->rx_next) n++;
  EXPECT_EQ(n, FXP_NRFABUFS);
}

TEST_F(fxp_port, OnlyFxp0TagsItsFramesAndTransitHostModeTurnsTheTagOff) {
  start({{5, 0x1229, 8}, {6, 0x1229, 8}});
  fxp_softc *other = port(6);
  bring_up(other);
  ASSERT_TRUE(arrive(sc, 5, frame(60, mac)));
  ASSERT_TRUE(arrive(other, 6, frame(60, other->ec.ed_hwaddr + SDL_DATA)));
  rt_pfe_transit_host = 1;
  ASSERT_TRUE(arrive(sc, 5, frame(60, mac)));
  rt_pfe_transit_host = 0;
  ASSERT_EQ(delivered.size(), 3u);
  EXPECT_TRUE(delivered[0].tagged);
  EXPECT_FALSE(delivered[1].tagged);
  EXPECT_FALSE(delivered[2].tagged);
}

TEST_F(fxp_port, AReceiveClusterShortageKeepsTheNodeOnTheList) {
  start();
  const int64_t before = uma_zone_in_use(zone_pack);
  mbuf_zones_fail_nth(1);
  ASSERT_TRUE(arrive(sc, 5, frame(60, mac)));
  mbuf_zones_fail_nth(0);
  EXPECT_TRUE(delivered.empty());
  EXPECT_EQ(counter32(FXP_STAT_IQDROPS), 1u);
  int n = 0;
  for (fxp_rx *rx = sc->rx_head; rx != nullptr; rx = rx->rx_next) n++;
  EXPECT_EQ(n, FXP_NRFABUFS);
  EXPECT_EQ(uma_zone_in_use(zone_pack), before);
  // The node at the tail takes the next frames again.
  for (int i = 0; i < FXP_NRFABUFS + 2; i++) ASSERT_TRUE(arrive(sc, 5, frame(60, mac))) << i;
  EXPECT_EQ(delivered.size(), static_cast<size_t>(FXP_NRFABUFS + 2));
}

TEST_F(fxp_port, TheRingKeepsOneBlockFreeAndCompletesEveryHundredTwentieth) {
  start();
  m->cu_stalled = true;  // blocks stay incomplete
  for (int i = 0; i < 300; i++) ASSERT_EQ(send(frame(60, m->ia, static_cast<uint8_t>(i))), 0) << i;
  EXPECT_EQ(sc->tx_queued, FXP_NTXCB - 1);
  EXPECT_EQ(sc->snd.ifq_npkts, 300 - (FXP_NTXCB - 2));  // the no-op of init holds one block
  // The 120th pending block asks for an interrupt and arms the watchdog.
  int asking = 0;
  for (int i = 0; i < FXP_NTXCB; i++)
    if (sc->fxp_desc_cbl[i].hdr.cb_command & FXP_CB_COMMAND_I) asking++;
  EXPECT_EQ(asking, 1);
  EXPECT_EQ(sc->fxp_desc_cbl[FXP_NTXCB - 1].hdr.cb_command & FXP_CB_COMMAND_S, 0);
  m->cu_stalled = false;
}

// An 82551's transmit blocks have the controller parse the frame but ask
// for no checksum, whatever the packet header's third word holds (a
// raw-interface send leaves its logical-unit index there).
TEST_F(fxp_port, TheExtendedBlockAsksForNoChecksum) {
  start({{5, 0x1229, 15}});
  for (uint32_t word3 : {0u, 2u, 4u, 6u, 0x20006u}) {
    struct mbuf *p = packet(frame(60, m->ia));
    ASSERT_NE(p, nullptr);
    p->m_pkthdr.pkt_word3 = word3;
    ASSERT_EQ(fxp_devoutput(ifd(), p), 0);
    const auto *raw = reinterpret_cast<const uint8_t *>(sc->tx_last->tx_cb);
    EXPECT_EQ(raw[FXP_TX_IPCB_HWPARSE], 1) << word3;
    EXPECT_EQ(raw[FXP_TX_IPCB_SCHEDULE], 0) << word3;
  }
}

// A chain of 33 buffers goes out whole: 32 segments are allowed, 31 on
// controllers with the extended blocks.
void fxp_port::long_chain(uint8_t revision) {
  start({{5, 0x1229, revision}});
  const bytes f = frame(33 * 20, m->ia);
  struct mbuf *head = nullptr, **tail = &head;
  for (int i = 0; i < 33; i++) {
    struct mbuf *p = i == 0 ? m_gethead(M_NOWAIT, MT_DATA) : m_getone(M_NOWAIT, MT_DATA);
    ASSERT_NE(p, nullptr);
    memcpy(mtod(p, uint8_t *), f.data() + 20 * i, 20);
    p->m_len = 20;
    *tail = p;
    tail = &p->m_next;
  }
  head->m_pkthdr.len = static_cast<int>(f.size());
  ASSERT_EQ(fxp_devoutput(ifd(), head), 0);
  ASSERT_FALSE(m->tx_frames.empty());
  EXPECT_EQ(m->tx_frames.back(), f);
}

TEST_F(fxp_port, ALongChainIsCompactedBeforeMapping) { long_chain(8); }
TEST_F(fxp_port, ALongChainIsCompactedBeforeMappingOnAnExtendedController) { long_chain(15); }

TEST_F(fxp_port, TheFirstOutputPastTheLimitIsQueuedTheNextDropped) {
  start({{5, 0x1229, 8}}, false);
  sc->snd.ifq_maxpkts = 2;
  EXPECT_EQ(send(frame(60, m->ia)), 0);
  EXPECT_EQ(send(frame(60, m->ia)), 0);
  EXPECT_FALSE(ifd()->ifd_flags & FXP_IFD_OACTIVE);
  EXPECT_EQ(send(frame(60, m->ia)), 0);
  EXPECT_TRUE(ifd()->ifd_flags & FXP_IFD_OACTIVE);
  EXPECT_EQ(send(frame(60, m->ia)), ENOBUFS);
  EXPECT_EQ(sc->snd.ifq_npkts, 3);
  EXPECT_EQ(sc->snd.ifq_drops, 1);
}

TEST_F(fxp_port, TheAcknowledgeByteOfAGoneControllerEndsTheInterrupt) {
  start();
  // A frame the command unit has finished, waiting for the interrupt that
  // reaps it.
  ASSERT_EQ(send(frame(60, m->ia)), 0);
  const int queued = sc->tx_queued;
  ASSERT_GT(queued, 0);
  const uint32_t rnr = sc->rnr;
  m->gone = true;
  fxp_intr(sc);  // all ones: no cause of ours, the loop ends at once
  m->gone = false;
  EXPECT_EQ(sc->tx_queued, queued);
  EXPECT_EQ(sc->rnr, rnr);
  // The same pending work is reaped once the controller answers again.
  m->ack = FXP_SCB_STATACK_CXTNO;
  fxp_intr(sc);
  EXPECT_LT(sc->tx_queued, queued);
}

// ---- Tick ----

TEST_F(fxp_port, FiveSecondsWithoutLinkRestartAutonegotiationOnce) {
  start({{5, 0x1229, 8}}, false);
  board_fxp_set_link(m, false);
  ASSERT_EQ(change(sc, 0), 0);
  EXPECT_EQ(sc->tick_state, 1);
  const size_t writes = m->phy_writes.size();
  for (int i = 0; i < 4; i++) {
    tick(sc);
    EXPECT_EQ(sc->tick_state, 1);
    EXPECT_EQ(rearm(sc), hz);
  }
  EXPECT_EQ(m->phy_writes.size(), writes);
  tick(sc);
  EXPECT_EQ(sc->tick_state, 2);
  ASSERT_EQ(m->phy_writes.size(), writes + 1);
  EXPECT_EQ(m->phy_writes.back(), 0x1200u);
  // Still down: state 2, looked at again twice a second.
  EXPECT_EQ(rearm(sc), hz / 2);
  tick(sc);
  EXPECT_EQ(m->phy_writes.size(), writes + 1);
  EXPECT_EQ(sc->tick_state, 2);
  // The link returns: reported up, and the statistics cycle begins.
  changes.clear();
  board_fxp_set_link(m, true);
  kmem::log().clear();
  tick(sc);
  EXPECT_EQ(sc->tick_state, 4);
  ASSERT_FALSE(changes.empty());
  EXPECT_EQ(changes.back().second & 0x4002u, 0x4002u);
  EXPECT_FALSE(ifd()->ifd_status & FXP_IFS_LINKDOWN);
  EXPECT_TRUE(logged(5, "fxp0: link UP 100Mb / full-duplex\n"));
}

TEST_F(fxp_port, LosingTheLinkFlushesTheQueueAndReportsIt) {
  start();
  for (int i = 0; i < 4 && sc->tick_state != 2; i++) tick(sc);  // 4 -> 3 -> 4 ... until a link check
  sc->tick_state = 2;
  m->cu_stalled = true;
  for (int i = 0; i < 3; i++) ASSERT_EQ(send(frame(60, m->ia)), 0);
  sc->need_mcsetup = 1;  // new frames stay queued
  ASSERT_EQ(send(frame(60, m->ia)), 0);
  EXPECT_EQ(sc->snd.ifq_npkts, 1);
  changes.clear();
  board_fxp_set_link(m, false);
  kmem::log().clear();
  tick(sc);
  EXPECT_EQ(sc->snd.ifq_npkts, 0);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].second, 0x4002u);
  EXPECT_TRUE(ifd()->ifd_status & FXP_IFS_LINKDOWN);
  EXPECT_TRUE(ifd()->ifd_flags & FXP_IFD_NOLINK);
  EXPECT_TRUE(logged(5, "fxp0: link DOWN 100Mb / full-duplex\n"));
  sc->need_mcsetup = 0;
  m->cu_stalled = false;
}

TEST_F(fxp_port, TheStatisticsCycleAddsErrorsAndCollisions) {
  start();
  m->stats[8] = 3;   // collisions
  m->stats[3] = 2;   // underruns
  m->stats[10] = 1;  // CRC
  m->stats[13] = 4;  // overrun
  sc->tick_state = 3;
  tick(sc);
  EXPECT_EQ(sc->tick_state, 4);
  EXPECT_EQ(rearm(sc), 5 * hz);
  tick(sc);
  EXPECT_EQ(counter32(FXP_STAT_COLLISIONS), 3u);
  EXPECT_EQ(counter32(FXP_STAT_OERRORS), 2u);
  EXPECT_EQ(counter32(FXP_STAT_IERRORS), 5u);
  EXPECT_EQ(rearm(sc), hz);
  EXPECT_EQ(m->stats[8], 0u);  // the dump reset the controller's counters
}

TEST_F(fxp_port, AnUnknownTickStatePanics) {
  start();
  sc->tick_state = 7;
  EXPECT_DEATH(tick(sc), "if_fxp: unknown state");
}

// ---- Watchdog ----

TEST_F(fxp_port, TheWatchdogRecoversInThreeGrades) {
  start();
  // (B): nothing pending.
  {
    fxp_txeof(sc);
    ASSERT_EQ(sc->tx_queued, 0);
    kmem::log().clear();
    fxp_watchdog(ifd());
    EXPECT_TRUE(logged(6, "fxp0: device timeout, recovered (B)\n"));
  }
  // (A): the first pending block completed, its interrupt not seen.
  {
    ASSERT_EQ(send(frame(60, m->ia)), 0);
    ASSERT_GT(sc->tx_queued, 0);
    kmem::log().clear();
    fxp_watchdog(ifd());
    EXPECT_TRUE(logged(6, "fxp0: device timeout, recovered (A)\n"));
    EXPECT_EQ(counter(IFSTAT_OPACKETS), 1u);
  }
  // Plain: a block that never completes re-initialises the controller.
  {
    m->cu_stalled = true;
    ASSERT_EQ(send(frame(60, m->ia)), 0);
    const int configures = m->configures;
    m->cu_stalled = false;
    // Only the stalled block's status tells; make it incomplete again.
    sc->tx_first->tx_cb->hdr.cb_status = 0;
    kmem::log().clear();
    fxp_watchdog(ifd());
    EXPECT_TRUE(logged(6, "fxp0: device timeout\n"));
    EXPECT_EQ(counter32(FXP_STAT_OERRORS), 1u);
    EXPECT_EQ(m->configures, configures + 1);
  }
  // A disabled port is left alone.
  ifd()->ifd_status |= FXP_IFS_ADMINDOWN;
  kmem::log().clear();
  fxp_watchdog(ifd());
  EXPECT_TRUE(kmem::log().empty());
  ifd()->ifd_status &= ~FXP_IFS_ADMINDOWN;
}

// ---- Device changes ----

ifmedia_t media(uint64_t speed, uint8_t duplex, uint16_t word = 0, uint32_t mtu = 0) {
  ifmedia_t r = {};
  auto *b = reinterpret_cast<uint8_t *>(&r);
  memcpy(b, &speed, 8);
  memcpy(b + 8, &mtu, 4);
  b[14] = duplex;
  memcpy(b + 19, &word, 2);
  return r;
}

TEST_F(fxp_port, DeviceChangesCheckTheirRequest) {
  start();
  ifdconfig_req r = {};
  EXPECT_EQ(fxp_ifdconfig(ifd(), IFOP_ADD, &r), EOPNOTSUPP);
  int dummy;
  r.idr_unused = &dummy;
  EXPECT_EQ(fxp_ifdconfig(ifd(), IFOP_CHANGE, &r), ENOTTY);
  const struct {
    uint64_t speed;
    uint8_t duplex;
    uint32_t mtu;
    int error;
  } rows[] = {
      {10000000, 0, 0, EINVAL},  {0, 1, 0, EINVAL},          {1000000000, 2, 0, EINVAL}, {100000000, 3, 0, EINVAL},
      {100000000, 2, 1500, EINVAL}, {0, 0, 0, 0},             {100000000, 2, 1514, 0},   {10000000, 1, 0, 0},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(testing::Message() << row.speed << "/" << int(row.duplex));
    ifmedia_t md = media(row.speed, row.duplex, 0, row.mtu);
    EXPECT_EQ(change(sc, 0, &md), row.error);
  }
  // A link-level address record must be exactly its name plus 18 bytes.
  uint8_t sdl[32] = {};
  sdl[1] = 18, sdl[9] = 4, sdl[10] = 6;
  memcpy(sdl + 12, "fxp0", 4);
  const uint8_t addr[6] = {0x02, 0x55, 0x00, 0x00, 0x00, 0x01};
  memcpy(sdl + 16, addr, 6);
  sdl[0] = 23;  // one byte too long
  EXPECT_EQ(change(sc, 0, nullptr, reinterpret_cast<struct sockaddr *>(sdl)), EINVAL);
  sdl[0] = 22;
  changes.clear();
  EXPECT_EQ(change(sc, 0, nullptr, reinterpret_cast<struct sockaddr *>(sdl)), 0);
  EXPECT_EQ(memcmp(m->ia, addr, 6), 0);  // the controller took the new address
  ASSERT_FALSE(changes.empty());
  EXPECT_TRUE(changes[0].second & 0x8);
  // A diagnostic mode refuses every change.
  sc->loopback_mode = 1;
  EXPECT_EQ(change(sc, 0), EINVAL);
  sc->loopback_mode = 0;
}

TEST_F(fxp_port, ForcedMediaProgramTheTable) {
  start();
  const struct {
    uint64_t speed;
    uint8_t duplex;
    uint16_t anar, bmcr;
  } rows[] = {{10000000, 1, 0x0021, 0x0000},
              {10000000, 2, 0x0040, 0x0100},
              {100000000, 1, 0x0080, 0x2000},
              {100000000, 2, 0x0100, 0x2100},
              {0, 0, 0x01E1, 0x1200}};
  for (const auto &r : rows) {
    SCOPED_TRACE(testing::Message() << r.speed << "/" << int(r.duplex));
    ifmedia_t md = media(r.speed, r.duplex);
    m->phy_writes.clear();
    ASSERT_EQ(change(sc, 0, &md), 0);
    // Reset, then register 4, then register 0.
    ASSERT_GE(m->phy_writes.size(), 3u);
    EXPECT_EQ(m->phy_writes[m->phy_writes.size() - 2], 4u << 16 | r.anar);
    EXPECT_EQ(m->phy_writes.back(), r.bmcr);
    EXPECT_EQ(sc->tick_state, r.speed != 0 ? 2 : 1);
  }
}

TEST_F(fxp_port, DisablingStopsTheControllerAndANeverInitialisedPortIsSetUpOnce) {
  start({{5, 0x1229, 8}}, false);
  EXPECT_EQ(change(sc, FXP_IFS_ADMINDOWN), 0);
  EXPECT_TRUE(sc->initialized);  // its PHY was set up
  EXPECT_FALSE(ifd()->ifd_flags & FXP_IFD_RUNNING);
  EXPECT_EQ(change(sc, 0), 0);
  EXPECT_TRUE(ifd()->ifd_flags & FXP_IFD_RUNNING);
  EXPECT_EQ(change(sc, FXP_IFS_ADMINDOWN), 0);
  EXPECT_FALSE(ifd()->ifd_flags & FXP_IFD_RUNNING);
}

TEST_F(fxp_port, PromiscuousModeReconfiguresAndGroupsReachTheController) {
  start();
  ASSERT_EQ(change(sc, FXP_IFS_PROMISC), 0);
  EXPECT_EQ(m->config[15] & 1, 1);
  EXPECT_EQ(m->config[6] & 0x80, 0x80);
  ASSERT_EQ(change(sc, 0), 0);
  EXPECT_EQ(m->config[15] & 1, 0);
  const uint8_t group[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x05};
  bool changed;
  void *entry;
  ASSERT_EQ(i802_filter_add(sc->ec.ed_802_filters, 48, group, I802FF_MCAST, 0, &changed, &entry, nullptr), 0);
  const int setups = m->mc_setups;
  ASSERT_EQ(fxp_mfilter(ifd(), nullptr), 0);
  // Blocks were pending: a no-op waits for them, and its interrupt runs
  // the set-up.
  EXPECT_EQ(sc->need_mcsetup, 1);
  fxp_intr(sc);
  EXPECT_EQ(sc->need_mcsetup, 0);
  EXPECT_EQ(m->mc_setups, setups + 1);
  ASSERT_EQ(m->multicast.size(), 1u);
  EXPECT_EQ(memcmp(m->multicast[0].data(), group, 6), 0);
}

}  // namespace
