// A PRO/1000 port's interface callbacks and link supervision on the
// board's model: device change requests and their refusals, the multicast
// filter, link changes reported to the log and to ifd_change, the purge of
// the TNP neighbours of a link that stays down, and the watchdog.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "em_rig.h"
#include "inet_start.h"
#include "kmem_hooks.h"
#include "net/if_802filter.h"
#include "net/if_tree.h"
#include "net/if_var_req.h"
#include "nettnp/tnp.h"
#include "platform/qrv_prodinfo.h"
#include "platform/qrv_syscaps.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/socket.h"
#include "sys/syslog.h"

using namespace em_rig;

namespace {

std::vector<std::pair<const ifd_t *, uint32_t>> changes;
struct tnp_call {
  ifl_t *ifl;
  iff_t *iff;
  int op;
  int skip_local;
};
std::vector<tnp_call> tnp_calls;

}  // namespace

extern "C" void __real_ifd_change(ifd_t *ifd, uint32_t bits);
extern "C" void __wrap_ifd_change(ifd_t *ifd, uint32_t bits) {
  changes.push_back({ifd, bits});
  __real_ifd_change(ifd, bits);
}
extern "C" void __wrap_tnp_neighbor_ifrequest(struct ifl *ifl, struct iff *iff, int op) {
  tnp_calls.push_back({ifl, iff, op, tnp_skip_local_addr_delete});
}

namespace {

// A running port whose device is in the interface tree with unit 0 and a
// TNP family on it.
// The interface layer starts before the port arms its timers.
struct InetStarted {
  InetStarted() { inet_start(); }
};

struct Running : InetStarted, Rig {
  explicit Running(const em_fixture::port_spec &s = {0x100E}) : Rig(s) {
    strcpy(a->ec.ed_ifd.ifd_name, "em0");
    ifd_add(&a->ec.ed_ifd);
    unit.ifl_subunit = 0;
    ifl_add(&a->ec.ed_ifd, &unit);
    tnp.iff_af = AF_TNP;
    tnp.iff_ifl = &unit;
    unit.ifl_iffs = &tnp;
    a->hw_initialized = 1;
    changes.clear();
    tnp_calls.clear();
    kmem::log().clear();
  }
  ~Running() {
    ifl_remove(&unit);
    ifd_remove(&a->ec.ed_ifd);
    qrv_brimwold_simulation = 0;
    qrv_cap_p->replica = 0;
    tnp_chassis_id = 0;
  }
  // A change request carrying flags (and what else the row sets).
  int change(uint32_t flags, const std::function<void(ifdconfig_req &)> &more = {}, int op = IFOP_CHANGE) {
    ifdconfig_req req = {};
    req.idr_status = flags;
    if (more) more(req);
    return em_ifdconfig(ifd(), op, &req);
  }
  // The link goes down or comes back, with its interrupt.
  void link(bool up) {
    port.model->link_up = up;
    em_write_reg(&a->hw, EM_ICS, 0x4);
    em_intr(a.get());
  }
  ifl_t unit = {};
  iff_t tnp = {};
};

TEST(EmCallbacks, ChangeRequestsAreRefusedInTheOrderOfTheChecks) {
  uint8_t sdl[32] = {};
  auto address = [&](uint8_t len, uint8_t family, uint8_t alen, const uint8_t *mac) {
    memset(sdl, 0, sizeof sdl);
    sdl[0] = len, sdl[1] = family, sdl[SDL_NLEN] = 3, sdl[SDL_ALEN] = alen;
    memcpy(sdl + SDL_DATA, "em0", 3);
    memcpy(sdl + SDL_DATA + 3, mac, 6);
    return reinterpret_cast<struct sockaddr *>(sdl);
  };
  ifmedia_t media = {};
  auto medium = [&](uint64_t speed, uint32_t mtu, uint8_t third, uint8_t fifth, uint8_t sixth) {
    media = {};
    uint8_t *b = em_media_bytes(&media);
    memcpy(b + EM_MEDIA_SPEED, &speed, 8);
    memcpy(b + EM_MEDIA_MTU, &mtu, 4);
    b[EM_MEDIA_BYTES + 2] = third, b[EM_MEDIA_BYTES + 4] = fifth, b[EM_MEDIA_BYTES + 5] = sixth;
    b[EM_MEDIA_WORD] = 0x34, b[EM_MEDIA_WORD + 1] = 0x12;
    return &media;
  };
  const uint8_t other[6] = {0x02, 0, 0, 0, 0, 1};
  const struct {
    const char *what;
    std::function<void(Running &)> set;
    int op;
    uint32_t flags;
    std::function<void(ifdconfig_req &)> req;
    int rc;
  } rows[] = {
      {"not initialised, before the op is looked at", [](Running &p) { p.a->hw_initialized = 0; }, IFOP_ADD, 0, {},
       EINVAL},
      {"in a diagnostic mode", [](Running &p) { p.a->diag_flags = 1; }, IFOP_DELETE, 0, {}, EINVAL},
      {"in the external test mode", [](Running &p) { p.ifd()->ifd_status |= EM_IFD_PROMISC; }, IFOP_CHANGE, 0, {},
       EINVAL},
      {"add", {}, IFOP_ADD, 0, {}, EOPNOTSUPP},
      {"delete", {}, IFOP_DELETE, 0, {}, EOPNOTSUPP},
      {"an option record, before the flags", {}, IFOP_CHANGE, EM_IFD_PROMISC,
       [](ifdconfig_req &r) { r.idr_unused = &r; }, ENOTTY},
      {"promiscuous", {}, IFOP_CHANGE, EM_IFD_PROMISC, {}, EINVAL},
      {"all multicast", {}, IFOP_CHANGE, EM_IFD_ALLMULTI, {}, EINVAL},
      {"promiscuous in the simulation", [](Running &) { qrv_brimwold_simulation = 1; }, IFOP_CHANGE,
       EM_IFD_PROMISC | EM_IFD_ADMINDOWN, {}, 0},
      {"another station address", {}, IFOP_CHANGE, 0,
       [&](ifdconfig_req &r) { r.idr_addr1 = address(21, 18, 6, other); }, EINVAL},
      {"an address too short for its name", {}, IFOP_CHANGE, 0, {}, 0},
      {"a gigabit medium", {}, IFOP_CHANGE, 0,
       [&](ifdconfig_req &r) { r.idr_media = medium(1000000000ull, 1514, 2, 3, 42); }, 0},
      {"a 100 Mb/s medium", {}, IFOP_CHANGE, 0,
       [&](ifdconfig_req &r) { r.idr_media = medium(100000000ull, 0, 0, 0, 0); }, EINVAL},
      {"a 1500-byte MTU", {}, IFOP_CHANGE, 0, [&](ifdconfig_req &r) { r.idr_media = medium(0, 1500, 0, 0, 0); },
       EINVAL},
      {"link selection 3", {}, IFOP_CHANGE, 0, [&](ifdconfig_req &r) { r.idr_media = medium(0, 0, 0, 0, 3); },
       EINVAL},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    Running p;
    if (r.set) r.set(p);
    std::function<void(ifdconfig_req &)> req = r.req;
    if (std::string(r.what) == "an address too short for its name") {
      req = [&](ifdconfig_req &q) { q.idr_addr1 = address(18, 18, 6, p.mac); };
      EXPECT_EQ(p.change(0, req), EINVAL);
      req = [&](ifdconfig_req &q) { q.idr_addr1 = address(21, 18, 6, p.mac); };
    }
    const uint32_t before = p.ifd()->ifd_status;
    EXPECT_EQ(p.change(r.flags, req, r.op), r.rc);
    if (r.rc != 0) {
      EXPECT_EQ(p.ifd()->ifd_status, before);
      EXPECT_TRUE(changes.empty());
    } else {
      uint64_t speed;
      memcpy(&speed, em_media_bytes(&p.ifd()->ifd_media) + EM_MEDIA_SPEED, 8);
      EXPECT_EQ(speed, 1000000000ull);
      EXPECT_EQ(em_media_bytes(&p.ifd()->ifd_media)[EM_MEDIA_BYTES + 2], 2);
      if (r.req) EXPECT_EQ(em_media_bytes(&p.ifd()->ifd_media)[EM_MEDIA_WORD], 0x34);
    }
  }
}

TEST(EmCallbacks, RequestedFlagsAreMaskedByTheDeviceKind) {
  constexpr uint32_t kAllButTestModes = 0xFFFFFFFF & ~(EM_IFD_ADMINDOWN | EM_IFD_PROMISC | EM_IFD_ALLMULTI);
  const struct {
    bool private_device, backup;
    uint32_t old_flags, requested, want;
  } rows[] = {
      {false, false, 0, 0xFFFFFCFD, 0xE6808C04},
      {true, true, 0, 0xFFFFFCFD, 0xE6808C04},
      {false, true, 0, 0xFFFFFCFD, 0xE6838C0D},
      // Every other bit kept (a promiscuous device would be in the
      // external test mode, where no change is taken).
      {false, false, kAllButTestModes, 0, 0x197F70F9 & ~EM_IFD_ADMINDOWN},
      {false, true, kAllButTestModes, 0, 0x197C70F0},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << r.requested << " " << r.old_flags);
    Running p;
    p.ifd()->ifd_kflags = r.private_device ? IFDK_PRIVATE : 0;
    qrv_cap_p->replica = r.backup;
    p.ifd()->ifd_status = r.old_flags;
    ASSERT_EQ(p.change(r.requested), 0);
    EXPECT_EQ(p.ifd()->ifd_status, r.want);
    EXPECT_EQ(p.unit.ifl_status, r.want & ~1u);
  }
}

TEST(EmCallbacks, UpDownAndSnmpChangesAreReported) {
  Running p;
  // Attach leaves the device administratively down and stopped.
  p.ifd()->ifd_status = EM_IFD_ADMINDOWN;
  mtx_lock(&p.a->mtx);
  em_stop(p.a.get());
  mtx_unlock(&p.a->mtx);
  ASSERT_EQ(p.change(0), 0);  // up
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].second, 0x4002u);
  EXPECT_EQ(p.ifd()->ifd_flags & EM_IFD_RUNNING, EM_IFD_RUNNING);
  changes.clear();
  ASSERT_EQ(p.change(EM_IFD_ADMINDOWN), 0);  // down
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].second, 0x4002u);
  EXPECT_EQ(p.ifd()->ifd_flags & EM_IFD_RUNNING, 0);
  changes.clear();
  ASSERT_EQ(p.change(EM_IFD_ADMINDOWN, [](ifdconfig_req &r) { r.idr_snmp_index = 77; }), 0);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].second, 0x2000u);
  EXPECT_EQ(p.ifd()->ifd_snmp_index, 77u);
  changes.clear();
  ASSERT_EQ(p.change(EM_IFD_ADMINDOWN, [](ifdconfig_req &r) { r.idr_snmp_index = 77; }), 0);
  EXPECT_TRUE(changes.empty());
}

TEST(EmCallbacks, ALinkThatStaysDownPurgesTheTnpNeighbours) {
  for (bool returns : {false, true}) {
    SCOPED_TRACE(returns ? "the link returns first" : "the link stays down");
    Running p;
    tnp_chassis_id = 1;
    p.link(false);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].second, 0x4002u);
    ASSERT_FALSE(kmem::log().empty());
    EXPECT_EQ(kmem::log().back(), std::make_pair(LOG_NOTICE, std::string("em0: Link is Down\n")));
    EXPECT_EQ(p.ifd()->ifd_flags & EM_IFD_NOLINK, EM_IFD_NOLINK);
    EXPECT_EQ(p.ifd()->ifd_status & EM_IFD_LINKDOWN, EM_IFD_LINKDOWN);
    ASSERT_TRUE(callout_pending(&p.a->tnp_purge_timer));
    EXPECT_EQ(p.a->tnp_purge_timer.c_time - ticks, hz / 100);
    if (returns) {
      p.link(true);
      EXPECT_EQ(kmem::log().back(), std::make_pair(LOG_NOTICE, std::string("em0: Link is up 1000 Mbps Full Duplex\n")));
    }
    (void)callout_stop(&p.a->tnp_purge_timer);
    em_tnp_neighbor_delete(p.a.get());  // the timer's time has come
    if (returns) {
      EXPECT_TRUE(tnp_calls.empty());
    } else {
      ASSERT_EQ(tnp_calls.size(), 1u);
      EXPECT_EQ(tnp_calls[0].ifl, &p.unit);
      EXPECT_EQ(tnp_calls[0].iff, &p.tnp);
      EXPECT_EQ(tnp_calls[0].op, IFOP_DELETE);
      EXPECT_EQ(tnp_calls[0].skip_local, 1);
      EXPECT_EQ(tnp_skip_local_addr_delete, 0);
      EXPECT_EQ(kmem::log().back(), std::make_pair(LOG_NOTICE, std::string("em0: deleting TNP neighbors\n")));
    }
  }
}

TEST(EmCallbacks, TheWatchdogReArmsWhilePausedAndElseResetsThePort) {
  const struct {
    const char *what;
    uint32_t status_bits;
    uint32_t device_flags;
    bool reset;
  } rows[] = {
      {"paused by flow control", 0x10, 0, false},
      {"link down", 0, EM_IFD_LINKDOWN, false},
      {"administratively down", 0, EM_IFD_ADMINDOWN, false},
      {"in the external test mode", 0, EM_IFD_PROMISC, false},
      {"stuck", 0, 0, true},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    Running p;
    p.port.model->status_bits |= r.status_bits;
    p.ifd()->ifd_status = r.device_flags;
    p.a->timer_rec.ift_countdown = 0;
    console_capture cap;
    em_watchdog(p.ifd());
    EXPECT_EQ(p.a->timer_rec.ift_countdown, r.status_bits ? 5 : 0);
    EXPECT_EQ(p.a->watchdog_events, r.reset ? 1u : 0u);
    uint32_t oerrors;
    memcpy(&oerrors, p.ifd()->ifd_stats + 48, sizeof oerrors);
    EXPECT_EQ(oerrors, r.reset ? 1u : 0u);  // counted on the device at once
    EXPECT_EQ(cap.text(), r.reset ? "em0: watchdog timeout -- resetting\n" : "");
    EXPECT_EQ(p.ifd()->ifd_flags & EM_IFD_RUNNING, EM_IFD_RUNNING);
  }
}

// SmartSpeed works on a link that will not come up; a port whose link is
// up keeps its master/slave setting whatever register 10 says.
TEST(EmCallbacks, TheLocalTimerRunsSmartSpeedOnlyWhileTheLinkIsDown) {
  for (bool up : {true, false}) {
    SCOPED_TRACE(up ? "link up" : "link down");
    Running p({0x1013});
    ASSERT_EQ(p.a->hw.phy_type, em_phy_igp);
    mtx_lock(&p.a->mtx);
    p.port.model->link_up = up;
    p.a->link_active = up;
    p.a->hw.autoneg = 1;
    p.a->hw.autoneg_advertised = 0x2F;
    p.a->smartspeed = 0;
    p.port.model->phy[9] = CR_1000T_MS_ENABLE | CR_1000T_FD_CAPS;
    p.port.model->ms_fault = true;
    mtx_unlock(&p.a->mtx);
    em_local_timer(p.a.get());
    EXPECT_EQ(p.port.model->phy[9] & CR_1000T_MS_ENABLE, up ? CR_1000T_MS_ENABLE : 0);
    EXPECT_EQ(p.a->smartspeed, up ? 0u : 1u);
  }
}

TEST(EmCallbacks, From128MulticastAddressesThePortTakesEveryGroup) {
  for (uint32_t n : {127u, 128u, 129u}) {
    SCOPED_TRACE(n);
    Running p;
    std::vector<uint8_t> list(256);
    ASSERT_EQ(i802_filter_init(list.data(), p.mac, 1), 0);
    for (uint32_t i = 0; i < n; i++) {
      const uint8_t group[6] = {0x01, 0x00, 0x5E, 0x00, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
      bool changed = false;
      void *entry = nullptr;
      ASSERT_EQ(i802_filter_add(list.data(), 48, group, I802FF_MCAST, 1, &changed, &entry, nullptr), 0);
    }
    p.a->ec.ed_802_filters = list.data();
    EXPECT_EQ(em_mfilter(p.ifd(), nullptr), 0);
    EXPECT_EQ((em_read_reg(&p.a->hw, EM_RCTL) & EM_RCTL_MPE) != 0, n >= 128);
    EXPECT_EQ(em_read_reg(&p.a->hw, EM_IMS), EM_IMS_ENABLE_MASK);
    p.a->ec.ed_802_filters = nullptr;
    i802_filter_free(list.data());
  }
}

}  // namespace
