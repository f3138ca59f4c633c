// Start-up of the interface layer on the host heap: the .local. device and
// the reserved local units with their channels, the tables start-up
// builds, local units of route tables, the one-second timer and the
// interface sysctls.

#include <gtest/gtest.h>

#include <string>

#include "if_tst.h"
#include "kernel_names.h"
#include "kmem_hooks.h"
#include "net/dfw_store.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/mib.h"
#include "sys/sysctl.h"

namespace {

class ifnet_init : public ::testing::Test {
 protected:
  void SetUp() override {
    tst::start();
  }
};

TEST_F(ifnet_init, TheLocalDeviceAndTheReservedLocalUnits) {
  ifd_t *l = ifd_find(".local.", 7);
  ASSERT_EQ(l, &ifd_local);
  EXPECT_EQ(l->ifd_index, 0);
  EXPECT_EQ(l->ifd_flags, 0x103);
  EXPECT_EQ(l->ifd_status, 0x10u);
  EXPECT_EQ(l->ifd_gennum, 1u);
  EXPECT_EQ(l->ifd_kflags, IFDK_PRIVATE);
  EXPECT_EQ(l->ifd_media.ifm_words[2], ~0u);
  EXPECT_EQ(l->ifd_media.ifd_link, 255);
  uint32_t w33;
  memcpy(&w33, l->ifd_stats + 32 * 4, 4);
  EXPECT_EQ(w33, 3u);
  EXPECT_EQ(ifd_lookup_index(0), l);
  EXPECT_NE(l->ifd_ifstate, nullptr) << "attached to replication";
  EXPECT_EQ(ifd_count, 0u) << "not counted";

  struct {
    uint32_t index, channel, gen;
  } units[] = {{0, 1, 1}, {1, 0, 2}, {2, 2, 2}};
  for (const auto &u : units) {
    SCOPED_TRACE(u.index);
    ifl_t *ifl = ifl_lookup_index(u.index);
    ASSERT_NE(ifl, nullptr);
    EXPECT_EQ(ifl->ifl_dev, l);
    EXPECT_EQ(ifl->ifl_subunit, u.index) << "unit number = table id";
    EXPECT_EQ(ifl->ifl_channel, u.channel);
    EXPECT_EQ(ifl->ifl_gennum, u.gen);
    EXPECT_EQ(ifl->ifl_status, 0x10u);
    EXPECT_EQ(ifl->ifl_media_word, ~0u);
    EXPECT_EQ(ifl_find(l, u.index), ifl);
    uint16_t ch = static_cast<uint16_t>(u.channel);
    auto *rec = static_cast<struct iflocal_ch *>(itable16_lookup(iflocal_ch_tbl, &ch));
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->ilc_ifl_index, u.index);
  }
  EXPECT_EQ(ifl_count, 2u) << "unit 0 is linked without an attach";
  EXPECT_EQ(bits_set_in_byte[0], 0);
  EXPECT_EQ(bits_set_in_byte[0xa5], 4);
  EXPECT_EQ(bits_set_in_byte[0xff], 8);
  EXPECT_NE(dfw_tables, nullptr) << "start-up builds the filter tables";
  for (unsigned af = 0; af < IF_NAF; af++) {
    ASSERT_NE(iftable[af], nullptr);
    ASSERT_NE(rt_table_if[af], nullptr);
  }
  EXPECT_NE(iftable_refs, nullptr);
  EXPECT_EQ(rnhtable_public_entry_start, 320u + 192u) << "reserved next hops for 10 families, 192 private";
  EXPECT_NE(rnhnoreftable, nullptr);
  EXPECT_NE(rnhconttable, nullptr);
  EXPECT_NE(rnh_cont_pend_table, nullptr);
  EXPECT_FALSE(tst::timeouts().empty()) << "the interface timer is running";
  EXPECT_EQ(tst::timeouts().back(), hz);
}

TEST_F(ifnet_init, LocalUnitsOfRouteTablesTakeAndReleaseChannels) {
  struct iflconfig_req req{};
  req.ilr_subunit = 40;
  req.ilr_lrid = 3;
  ifl_t *u = nullptr;
  ASSERT_EQ(local_iflconfig(&ifd_local, nullptr, IFOP_ADD, &req, &u, 77), 0);
  EXPECT_EQ(u->ifl_channel, 77u);
  EXPECT_EQ(u->ifl_lrid, 3);
  EXPECT_EQ(u->ifl_status, 0x10u);
  uint16_t ch = 77;
  ASSERT_NE(itable16_lookup(iflocal_ch_tbl, &ch), nullptr);
  EXPECT_EQ(local_iflconfig(&ifd_local, u, IFOP_CHANGE, &req, &u, 0), EOPNOTSUPP);

  // A taken channel leaves the unit without one.
  struct iflconfig_req req2{};
  req2.ilr_subunit = 41;
  ifl_t *v = nullptr;
  ASSERT_EQ(local_iflconfig(&ifd_local, nullptr, IFOP_ADD, &req2, &v, 77), 0);
  EXPECT_EQ(v->ifl_channel, 0u);

  ASSERT_EQ(local_iflconfig(&ifd_local, u, IFOP_DELETE, &req, nullptr, 0), 0);
  EXPECT_EQ(itable16_lookup(iflocal_ch_tbl, &ch), nullptr) << "detach releases the channel";
  ASSERT_EQ(local_iflconfig(&ifd_local, v, IFOP_DELETE, &req2, nullptr, 0), 0);

  // Attach failures free the unit and are logged.
  struct iflconfig_req taken{};
  taken.ilr_subunit = 42;
  taken.ilr_index = 1;  // .local..1 holds it
  ifl_t *w = nullptr;
  kmem::log().clear();
  EXPECT_EQ(local_iflconfig(&ifd_local, nullptr, IFOP_ADD, &taken, &w, 90), EEXIST);
  bool logged = false;
  for (const auto &l : kmem::log()) logged |= l.second.find("local_iflconfig: error in attaching ifl 42") != std::string::npos;
  EXPECT_TRUE(logged);
  EXPECT_EQ(ifl_find(&ifd_local, 42), nullptr);
}

int watchdog_calls;
ifd_t *watchdog_dev;
void watchdog(ifd_t *ifd) {
  watchdog_calls++;
  watchdog_dev = ifd;
}

TEST_F(ifnet_init, TheTimerCountsDownAndSkipsDetachedDevices) {
  ifd_t *d = tst::add_device("tsttimer");
  struct iftimer a{nullptr, watchdog, d->ifd_index, 1};
  struct iftimer b{nullptr, watchdog, 4000, 1};  // no such device
  struct iftimer c{nullptr, watchdog, d->ifd_index, 2};
  iftimer_add(&a);
  iftimer_add(&b);
  iftimer_add(&c);
  size_t before = tst::timeouts().size();
  watchdog_calls = 0;
  if_slowtimo(nullptr);
  EXPECT_EQ(watchdog_calls, 1);
  EXPECT_EQ(watchdog_dev, d);
  EXPECT_EQ(a.ift_countdown, 0);
  EXPECT_EQ(b.ift_countdown, 0) << "counted down, but its device is gone";
  EXPECT_EQ(c.ift_countdown, 1);
  EXPECT_EQ(tst::timeouts().size(), before + 1);
  if_slowtimo(nullptr);
  EXPECT_EQ(watchdog_calls, 2) << "c fires; a stays idle";
  if_slowtimo(nullptr);
  EXPECT_EQ(watchdog_calls, 2);
  iftimer_remove(&b);
  iftimer_remove(&a);
  iftimer_remove(&c);
  EXPECT_EQ(c.ift_link, nullptr);
  EXPECT_DEATH(iftimer_remove(&c), "iftimer_remove not on list");
  tst::remove_device(d);
}

int write_string(const char *name, const std::string &v) {
  return kernel_sysctlbyname(nullptr, name, nullptr, nullptr, v.c_str(), v.size() + 1, nullptr, 0);
}
int write_int(const char *name, int v) {
  return kernel_sysctlbyname(nullptr, name, nullptr, nullptr, &v, sizeof v, nullptr, 0);
}
int read_int(const char *name) {
  int v = -1;
  size_t len = sizeof v;
  EXPECT_EQ(kernel_sysctlbyname(nullptr, name, &v, &len, nullptr, 0, nullptr, 0), 0) << name;
  return v;
}

TEST_F(ifnet_init, ResetHardDownByName) {
  ifd_t *d = tst::add_device("tsthard");
  d->ifd_status |= IFF_HARDDOWN;
  d->ifd_flags |= IFDF_HARDDOWN;
  ifd_change(d, 0x2);
  uint16_t flaps = d->ifd_flaps;
  EXPECT_EQ(write_string("net.ifd_reset_harddown", ""), 0);
  EXPECT_TRUE(d->ifd_status & IFF_HARDDOWN) << "an empty name changes nothing";
  EXPECT_EQ(write_string("net.ifd_reset_harddown", std::string(61, 'x')), EINVAL);
  EXPECT_EQ(write_string("net.ifd_reset_harddown", "tstnothere"), EINVAL);
  EXPECT_EQ(write_string("net.ifd_reset_harddown", "tsthard"), 0);
  EXPECT_FALSE(d->ifd_status & IFF_HARDDOWN);
  EXPECT_FALSE(d->ifd_flags & IFDF_HARDDOWN);
  EXPECT_EQ(d->ifd_flaps, flaps + 1) << "the link-state change is counted";
  char buf[64] = {};
  size_t len = sizeof buf;
  ASSERT_EQ(kernel_sysctlbyname(nullptr, "net.ifd_reset_harddown", buf, &len, nullptr, 0, nullptr, 0), 0);
  EXPECT_STREQ(buf, "tsthard");
  tst::remove_device(d);
}

TEST_F(ifnet_init, TransitRoutingEngineIsStoredAsABit) {
  tst::sysconf_changes().clear();
  auto changes = [] { return static_cast<int>(tst::sysconf_changes().size()); };
  EXPECT_EQ(read_int("net.transit_re"), 1);
  ASSERT_EQ(write_int("net.transit_re", 0), 0);
  EXPECT_EQ(changes(), 1);
  ASSERT_EQ(write_int("net.transit_re", 7), 0);
  EXPECT_EQ(read_int("net.transit_re"), 1);
  EXPECT_EQ(changes(), 2);
  ASSERT_EQ(write_int("net.transit_re", 1), 0);
  EXPECT_EQ(changes(), 2) << "an unchanged value records nothing";
  EXPECT_EQ(tst::sysconf_changes().back(), 4);
  EXPECT_EQ(read_int("net.if_pfe_ae_use_agg_nh"), 1);
  ASSERT_EQ(write_int("net.kernel_debug_flags", 4), 0);
  EXPECT_EQ(kernel_debug_flags, 4u);
  ASSERT_EQ(write_int("net.kernel_debug_flags", 0), 0);
}

TEST_F(ifnet_init, InterfaceDataNodeTakesExactlyTwoNameComponents) {
  int mib[8];
  size_t olen = sizeof mib, got = 0;
  int q[2] = {0, 3};  // name to number
  const char name[] = "net.link.generic.ifdata";
  ASSERT_EQ(kernel_sysctl(nullptr, q, 2, mib, &olen, name, sizeof name - 1, &got, 0), 0);
  u_int n = static_cast<u_int>(got / sizeof(int));
  ASSERT_EQ(n, 4u);
  for (u_int extra : {0u, 1u, 2u, 3u}) {
    int full[12];
    memcpy(full, mib, n * sizeof(int));
    for (u_int i = 0; i < extra; i++) full[n + i] = 1;
    char out[16];
    size_t outlen = sizeof out;
    int e = kernel_sysctl(nullptr, full, n + extra, out, &outlen, nullptr, 0, nullptr, 0);
    EXPECT_EQ(e, extra == 2 ? 0 : EINVAL) << extra;
  }
}

}  // namespace
