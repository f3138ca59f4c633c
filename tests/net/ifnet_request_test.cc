// Device, unit, family and address requests on a started layer with the
// "tst" device type: each Part's failure table as (operation, situation)
// -> result, held indexes, point changes, replication on a backup engine,
// generation numbers, the primary family and per-class counter blocks.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "if_tst.h"
#include "kernel_names.h"
#include "kmem_hooks.h"
#include "sys/errno.h"
#include "sys/mib.h"
#include "net/dfw.h"
#include "netinet/in_dfw.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include <vector>

// The unit changes the layer hands to replication.
std::vector<uint32_t> unit_changes;
// With the linker's wrap option, calls to rts_ifl_ifstate_change land in the __wrap_ function, and
// the __real_ name reaches the function it stands in front of.
extern "C" void __real_rts_ifl_ifstate_change(struct ifl *ifl, uint32_t bits);
extern "C" void __wrap_rts_ifl_ifstate_change(struct ifl *ifl, uint32_t bits) {
  // Recorded before the call goes on unchanged, so replication still happens and the vector holds
  // the bits in call order. The vector is global and SetUp does not empty it; a test that reads it
  // clears it first.
  unit_changes.push_back(bits);
  __real_rts_ifl_ifstate_change(ifl, bits);
}

// Route layer seen by the reverse-path hook (wrapped): a next hop is its own route.
namespace {
// The (operation, route) pairs in call order. SetUp leaves this list alone, so the test that
// counts its entries clears it itself.
std::vector<std::pair<int, void *>> rpf_calls;
}
// Handing back the same pointer lets a test use the address of any variable as a next hop and then
// look for that address among the recorded calls.
extern "C" void *__wrap_rt_nh_route(void *nh) { return nh; }
// Returns 0, which the caller takes as success, and never looks behind the route pointer. The
// pointer therefore need not refer to a real route.
extern "C" int __wrap_rt_rpf_info_update(int op, void *route, unsigned, int) {
  rpf_calls.push_back({op, route});
  return 0;
}

namespace {

class ifnet_request : public ::testing::Test {
 protected:
  void SetUp() override {
    tst::start();
    // The call list, the canned result and the log outlive a test. Without these resets,
    // tst::count() and logged() would also match what earlier tests left behind.
    tst::calls().clear();
    tst::result() = {};
    kmem::log().clear();
  }
  // Runs even when a failed ASSERT leaves the test early, so a refusing filter cannot leak into
  // the next test. Other globals, such as qrv_re_type, if_tst_read_mode and kernel_debug_flags,
  // are not reset here; a test that sets one puts it back.
  void TearDown() override { if_tst_refuse = nullptr; }
};

// True if the text occurs anywhere within a single log line; text split over two lines is not
// found.
bool logged(const std::string &text) {
  for (const auto &l : kmem::log())
    if (l.second.find(text) != std::string::npos) return true;
  return false;
}

// A filter in which a nonzero return means refusal. It refuses each type and operation it is asked
// about.
int refuse_all(struct rtcb *, int, int, void *, int) { return 1; }

// ---- Devices ----

int prefix_calls[2];
// Counts the call and then builds the device through the ordinary tst::add. Devices made under
// either prefix are thus alike, and both show up in the call list.
int add_dash(void *u, int op, unsigned n, const char *name, struct ifdconfig_req *r, ifd_t **o) {
  prefix_calls[1]++;
  return tst::add(u, op, n, name, r, o);
}

TEST_F(ifnet_request, TheLongestRegisteredPrefixBuildsTheDevice) {
  // Registration keeps the address of the entry, as the get below shows by returning &dash, so the
  // entry must stay in place until it is unregistered.
  static struct ifd_add_entry dash = [] {
    struct ifd_add_entry e{};
    strcpy(e.iae_name, "tst-");
    e.iae_add = add_dash;
    return e;
  }();
  ifd_add_register(&dash);
  ifd_t *d = tst::add_device("tst-1");
  // "tst-1" begins with both "tst-" and "tst", and the longer one wins. "tstx1" matches only
  // "tst", so the counter stays at 1 for the second device.
  EXPECT_EQ(prefix_calls[1], 1) << "tst- over tst";
  ifd_t *plain = tst::add_device("tstx1");
  EXPECT_EQ(prefix_calls[1], 1);
  // Two, because add_dash also ends in tst::add: one add came through the longer prefix and one
  // directly.
  EXPECT_EQ(tst::count("add 1"), 2);
  struct ifd_add_entry *e = nullptr;
  EXPECT_EQ(ifd_add_request(IFOP_GET, 5, "tst-9", &e), 0);
  EXPECT_EQ(e, &dash);
  // An empty name matches no entry for a get, yet it is a valid starting point for GETNEXT, which
  // goes on to an entry.
  EXPECT_EQ(ifd_add_request(IFOP_GET, 0, "", &e), ENOENT);
  EXPECT_EQ(ifd_add_request(IFOP_GETNEXT, 0, "", &e), 0);
  EXPECT_EQ(ifd_add_request(IFOP_ADD, 3, "tst", &e), EOPNOTSUPP);
  tst::remove_device(d);
  tst::remove_device(plain);
  ifd_add_unregister(&dash);
  // Death tests run the statement in a child process, so the registration list of this process is
  // unchanged afterwards.
  EXPECT_DEATH(ifd_add_unregister(&dash), "ifd_add_unregister not registered");
  EXPECT_DEATH(ifd_add_register(&tst::tst_entry), "ifd_add_register already registered");
  struct ifd_add_entry empty{};
  empty.iae_add = add_dash;
  EXPECT_DEATH(ifd_add_register(&empty), "ifd_add_register bad register");
}

TEST_F(ifnet_request, DeviceFailureTable) {
  ifd_t *busy = tst::add_device("tstbusy");
  tst::add_unit(busy, 0);
  ifd_t *bare = nullptr;
  {
    // A device of a driver without a configuration slot.
    auto *d = static_cast<tst::device *>(kern_malloc(sizeof(tst::device), M_IFDEVICE, M_WAITOK | M_ZERO));
    strcpy(d->ifd.ifd_name, "tstbare");
    // Attached directly, since a request would go through the driver. The allocation is zeroed and
    // no operation is filled in here, which is what the two "without ifdconfig" rows depend on.
    ASSERT_EQ(ifd_attach(&d->ifd), 0);
    bare = &d->ifd;
  }
  struct row {
    const char *what;
    int op;
    // Receives a request with an empty name and may adjust it or replace it as a whole.
    std::function<void(tst::dev_request &)> setup;
    int expect;
  } rows[] = {
      {"add without name", IFOP_ADD, [](tst::dev_request &) {}, EINVAL},
      {"add of an unknown type", IFOP_ADD, [](tst::dev_request &r) { r = tst::dev_request("zzz0"); }, EINVAL},
      {"add with a bad parent", IFOP_ADD,
       [](tst::dev_request &r) {
         r = tst::dev_request("tstkid");
         r.req.idr_parent = 4000;
       },
       EINVAL},
      {"add of a present device", IFOP_ADD, [](tst::dev_request &r) { r = tst::dev_request("tstbusy"); }, EEXIST},
      {"add of a present device's name with a free index", IFOP_ADD,
       [](tst::dev_request &r) { r = tst::dev_request("tstbusy", 3999); }, EEXIST},
      {"change of no device", IFOP_CHANGE, [](tst::dev_request &r) { r = tst::dev_request("tstnone"); }, ENOENT},
      {"change without ifdconfig", IFOP_CHANGE, [](tst::dev_request &r) { r = tst::dev_request("tstbare"); },
       EOPNOTSUPP},
      {"delete of .local.", IFOP_DELETE, [](tst::dev_request &) {}, EINVAL},
      {"delete with a unit", IFOP_DELETE, [](tst::dev_request &r) { r = tst::dev_request("tstbusy"); }, EBUSY},
      {"delete without ifdconfig", IFOP_DELETE, [](tst::dev_request &r) { r = tst::dev_request("tstbare"); },
       EOPNOTSUPP},
      {"get of no device", IFOP_GET, [](tst::dev_request &r) { r = tst::dev_request("tstnone"); }, ENOENT},
      {"get", IFOP_GET, [](tst::dev_request &r) { r = tst::dev_request("tstbusy"); }, 0},
      {"other op", IFOP_CLEAR, [](tst::dev_request &r) { r = tst::dev_request("tstbusy"); }, EINVAL},
  };
  for (auto &row : rows) {
    tst::dev_request r;
    row.setup(r);
    // A setup that assigns a new dev_request copies pointers which still refer to the members of
    // the temporary. They are aimed at this object's own media, message and name only after setup
    // has run; earlier they would be left dangling.
    r.req.idr_media = &r.media;
    r.req.idr_msg = &r.msg;
    if (!r.name.empty()) r.msg.name = reinterpret_cast<uint8_t *>(r.name.data());
    EXPECT_EQ(r.run(row.op), row.expect) << row.what;
  }
  EXPECT_NE(ifd_find("tstbusy", 7), nullptr) << "a refused delete leaves the device";
  EXPECT_NE(ifl_find(busy, 0), nullptr);

  {
    tst::bracket br(RTCB_TYPE_IFD, IFOP_GET);
    if_tst_refuse = refuse_all;
    tst::dev_request add("tstrefused"), get("tstbusy");
    // A refused device add reports ENOENT, just like the get. A refused address add is different
    // and reports EPERM, as the family and address table further down checks.
    EXPECT_EQ(add.run(IFOP_ADD), ENOENT);
    EXPECT_EQ(get.run(IFOP_GET), ENOENT) << "a device the socket may not see is absent";
    if_tst_refuse = nullptr;
  }

  // Taken down by hand, because a delete request for this device ends in EOPNOTSUPP. The free
  // relies on the ifd being the first member of tst::device, so that its address is the one
  // kern_malloc returned.
  ifd_detach(bare);
  kern_free(bare, M_IFDEVICE);
  tst::remove_device(busy);
}

TEST_F(ifnet_request, ADeletedIndexIsHeldUntilItsRecordIsFreed) {
  ifd_t *d = tst::add_device("tsthold", 12);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->ifd_index, 12);
  // A reader that has not seen the delete yet keeps the record.
  static const rts_ifstate_client_methods quiet = {
      nullptr, [](struct rts_ifcl **, uint64_t *) {}, [](struct rts_ifcl **) {}};
  // The table of client types is global and keeps its entries, so the type is registered only when
  // its slot is still empty.
  if (client_methods[IFSTATE_CLIENT_USER_DAEMON] == nullptr)
    rts_ifstate_client_type_register(IFSTATE_CLIENT_USER_DAEMON, &quiet);
  // The client lives in a control block, as a routing socket's does.
  static struct rtcb holder;
  // The block is static and would keep its contents if the test were repeated in one process, so
  // it is cleared before the client is opened in it.
  holder = {};
  auto **slot = reinterpret_cast<struct rts_ifcl **>(&holder.rtcb_client);
  ASSERT_EQ(rts_ifstate_client_open(slot, IFSTATE_CLIENT_USER_DAEMON, 1ull << 0, 0, 0, 0, "hold"), 0);
  tst::dev_request del("tsthold");
  ASSERT_EQ(del.run(IFOP_DELETE), 0);
  // The delete takes effect for lookups at once, while the number itself stays occupied: the add
  // that follows asks for 12 and gets ENOMEM, because the open client has not yet consumed the
  // delete.
  EXPECT_EQ(ifd_lookup_index(12), nullptr);
  tst::dev_request again("tsthold", 12);
  EXPECT_EQ(again.run(IFOP_ADD), ENOMEM);
  EXPECT_EQ(ifd_find("tsthold", 7), nullptr) << "the refused add leaves nothing";
  // Starting from 11, index 12 would be the very next answer if the held entry were visible.
  // Either no device or one with another index is acceptable, since other devices may exist.
  EXPECT_EQ(ifd_rtcb_getnext_ifd(11, 0, nullptr) == nullptr ||
                ifd_rtcb_getnext_ifd(11, 0, nullptr)->ifd_index != 12,
            true)
      << "walks skip the held index";
  // Closing the client drops the last reader of the delete. The record goes, and index 12 can be
  // given out again.
  rts_ifstate_client_close(*slot);
  ifd_t *back = nullptr;
  tst::dev_request third("tsthold", 12);
  EXPECT_EQ(third.run(IFOP_ADD, &back), 0);
  EXPECT_EQ(back->ifd_index, 12);
  tst::remove_device(back);
}

TEST_F(ifnet_request, APointChangeNeverReachesIfdconfig) {
  ifd_t *d = tst::add_device("tstpoint");
  tst::dev_request pc("tstpoint");
  pc.req.idr_change = IFD_CHANGE_POINT;
  (void)pc.run(IFOP_CHANGE);
  EXPECT_EQ(tst::count("ifdconfig 2"), 0);
  // With no point change operation the request fails with EOPNOTSUPP and a log line. It does not
  // fall back to ifdconfig, so the count of "ifdconfig 2" stays at 0.
  d->ifd_ops.ifdpointchange = nullptr;
  EXPECT_EQ(pc.run(IFOP_CHANGE), EOPNOTSUPP);
  EXPECT_TRUE(logged("ifd_request: IFD pointchange not supported on tstpoint"));
  EXPECT_EQ(tst::count("ifdconfig 2"), 0);
  // A change without IFD_CHANGE_POINT is the contrast: it does go to ifdconfig, exactly once.
  tst::dev_request full("tstpoint");
  full.req.idr_status = 0x10;
  EXPECT_EQ(full.run(IFOP_CHANGE), 0);
  EXPECT_EQ(tst::count("ifdconfig 2"), 1);
  tst::remove_device(d);
}

TEST_F(ifnet_request, SnmpIndexesFindDevicesAndRefuseClashes) {
  tst::dev_request a("tstsnmpa");
  a.req.idr_snmp_index = 7001;
  ifd_t *da = nullptr;
  ASSERT_EQ(a.run(IFOP_ADD, &da), 0);
  ifd_t *other = tst::add_device("tstsnmpo");

  tst::dev_request byidx;
  byidx.req.idr_snmp_index = 7001;
  ifd_t *got = nullptr;
  EXPECT_EQ(byidx.run(IFOP_GET, &got), 0);
  EXPECT_EQ(got, da);
  // The two keys disagree on purpose. The device index names one device and 7001 belongs to
  // another, and the device index decides.
  tst::dev_request withindex("", other->ifd_index);
  withindex.req.idr_snmp_index = 7001;
  EXPECT_EQ(withindex.run(IFOP_GET, &got), 0);
  EXPECT_EQ(got, other) << "the SNMP index is used only with device index 0";

  tst::dev_request clash("tstsnmpb");
  clash.req.idr_snmp_index = 7001;
  ifd_t *db = nullptr;
  // An error here does not mean that nothing was created. The add returns EEXIST and still hands
  // back an attached device, which the caller has to remove.
  EXPECT_EQ(clash.run(IFOP_ADD, &db), EEXIST);
  EXPECT_TRUE(logged("SNMP Index 7001 was already added on a different ifd/ifl"));
  ASSERT_NE(db, nullptr) << "the device stays in place";
  // 7001 belongs to the first device. Clearing the field keeps the removal of this one from acting
  // on an index it does not own.
  db->ifd_snmp_index = 0;
  tst::remove_device(db);
  tst::remove_device(da);
  tst::remove_device(other);
  tst::dev_request gone;
  gone.req.idr_snmp_index = 7001;
  EXPECT_EQ(gone.run(IFOP_GET), ENOENT);
}

TEST_F(ifnet_request, DeviceGenerationNumbersOnMasterAndBackup) {
  // The counter holds the next number to give out, so the first device gets exactly this value and
  // the second gets one more.
  uint32_t next = ifd_generation;
  ifd_t *a = tst::add_device("tstgena");
  ifd_t *b = tst::add_device("tstgenb");
  EXPECT_GE(a->ifd_gennum, static_cast<uint32_t>(IF_GEN_PUBLIC_FIRST));
  EXPECT_EQ(a->ifd_gennum, next);
  EXPECT_EQ(b->ifd_gennum, next + 1);

  // A private device (a replicating engine, off the cards, an ordinary
  // port type and name) counts from the private counter.
  qrv_re_type = 1;
  // Read after the engine type was switched, directly before the add, so the new device must get
  // exactly this number.
  uint32_t pnext = ifd_priv_generation;
  ifd_t *p = tst::add_device("tstgenp");
  EXPECT_TRUE(ifd_is_private(p));
  EXPECT_EQ(p->ifd_gennum, pnext);
  EXPECT_GE(p->ifd_index, 64);
  EXPECT_LE(p->ifd_index, 126) << "private devices take private indexes";
  // Back to no replication before the backup part, so that the devices added there are public and
  // use the public counter.
  qrv_re_type = 0;

  {
    tst::backup_scope backup;
    // The master's number, raising the counter.
    tst::bracket br(RTCB_TYPE_IFD, IFOP_ADD);
    tst::dev_request r("tstgenr");
    r.req.idr_gennum = 50000;
    ifd_t *rd = nullptr;
    ASSERT_EQ(r.run(IFOP_ADD, &rd), 0);
    EXPECT_EQ(rd->ifd_gennum, 50000u);
    // The counter is raised to the master's number itself, 50000, and not to one past it.
    EXPECT_EQ(ifd_generation, 50000u);
    EXPECT_EQ(br.cb.rtcb_addi, nullptr) << "the record is cleared after the request";

    // No replicated number: attached all the same, with 128, logged only
    // under the debug flag.
    kernel_debug_flags = 0x4;
    tst::dev_request m("tstgenm");
    ifd_t *md = nullptr;
    ASSERT_EQ(m.run(IFOP_ADD, &md), 0);
    EXPECT_EQ(md->ifd_gennum, static_cast<uint32_t>(IF_GEN_MISSING));
    EXPECT_TRUE(logged("ifd_check_gen_num: No replicated generation number for ifd index"));
    kernel_debug_flags = 0;
    tst::remove_device(rd);
    tst::remove_device(md);
  }
  tst::remove_device(a);
  tst::remove_device(b);
  tst::remove_device(p);
}

TEST_F(ifnet_request, ChangesCountFlapsOfTheDerivedDownBit) {
  ifd_t *d = tst::add_device("tstflap");
  uint16_t flaps = d->ifd_flaps;
  // Only the status bit is set here. The derived IFDK_DOWN follows in ifd_change with bit 0x2, and
  // the flap is counted when the derived bit moves: one for the first call, none for the second,
  // which finds it already set.
  d->ifd_status |= IFF_HARDDOWN;
  ifd_change(d, 0x2);
  EXPECT_EQ(d->ifd_flaps, flaps + 1);
  EXPECT_TRUE(d->ifd_kflags & IFDK_DOWN);
  ifd_change(d, 0x2);
  EXPECT_EQ(d->ifd_flaps, flaps + 1) << "no new flap without a change";
  // The cause is gone, but a change of 0x1 alone does not recompute the derived bit, so no second
  // flap is counted although the status now differs.
  d->ifd_status &= ~IFF_HARDDOWN;
  ifd_change(d, 0x1);
  EXPECT_EQ(d->ifd_flaps, flaps + 1) << "only the link-state bit recomputes";
  tst::remove_device(d);
}

// ---- Units ----

int reports;
// The running total is kept across tests. Tests set it to zero after registering the listener, so
// that only the calls they provoke are counted.
int count_report(void *, int, void *, uint32_t) { return ++reports; }

TEST_F(ifnet_request, UnitFailureTable) {
  ifd_t *d = tst::add_device("tstul");
  ifl_t *u = tst::add_unit(d, 4);
  // The family is what makes the later delete of unit 4 fail with EBUSY; without it the unit would
  // simply go.
  tst::add_family(u, 2);
  struct row {
    const char *what;
    int op;
    std::string dev;
    uint32_t unit;
    uint32_t index;
    int expect;
  } rows[] = {
      {"add without device", IFOP_ADD, "", 9, 0, EINVAL},
      {"add of a present unit number, whatever index", IFOP_ADD, "tstul", 4, 777, EEXIST},
      {"add on no device", IFOP_ADD, "tstnone", 1, 0, ENOENT},
      {"delete of no unit", IFOP_DELETE, "tstul", 5, 0, ENOENT},
      {"delete with a family", IFOP_DELETE, "tstul", 4, 0, EBUSY},
      {"change of no unit", IFOP_CHANGE, "tstul", 5, 0, ENOENT},
      {"get", IFOP_GET, "tstul", 4, 0, 0},
      {"other op", IFOP_CLEAR, "tstul", 4, 0, EINVAL},
  };
  for (const auto &row : rows) {
    tst::unit_request r(row.dev, row.unit, row.index);
    EXPECT_EQ(r.run(row.op), row.expect) << row.what;
  }
  tst::unit_request local(".local.", 0);
  EXPECT_EQ(local.run(IFOP_DELETE), EINVAL) << "a unit of index 0";
  tst::unit_request dev(".local.", 0);
  EXPECT_EQ(dev.run(IFOP_DEVUNIT), EOPNOTSUPP) << ".local. has no iflconfig";
  // The device has only unit 4. IFOP_DEVUNIT succeeds for unit 0 all the same and reaches the
  // driver's iflconfig once, so it does not need an existing unit.
  tst::unit_request devunit("tstul", 0);
  EXPECT_EQ(devunit.run(IFOP_DEVUNIT), 0);
  EXPECT_EQ(tst::count("iflconfig 7"), 1);
  tst::remove_device(d);
}

TEST_F(ifnet_request, DeletingAUnitWithAFamilyFreesItsStatisticsFirst) {
  ifd_t *d = tst::add_device("tstustat");
  ifl_t *u = tst::add_unit(d, 1);
  tst::add_family(u, 2);
  u->ifl_stats2 = static_cast<uint8_t *>(kern_malloc(140, M_IFSTAT, M_WAITOK | M_ZERO));
  u->ifl_stats_base = static_cast<uint8_t *>(kern_malloc(140, M_IFSTAT, M_WAITOK | M_ZERO));
  // Taken after both blocks were allocated, so a drop of two means that exactly these were freed.
  int64_t before = kmem::blocks(M_IFSTAT);
  tst::unit_request del("tstustat", 1);
  EXPECT_EQ(del.run(IFOP_DELETE), EBUSY);
  EXPECT_EQ(kmem::blocks(M_IFSTAT), before - 2);
  // The refused delete is not free of effects: the unit lives on without its statistics. The
  // pointer must be null by then, or a later delete would free the same block again.
  EXPECT_EQ(u->ifl_stats2, nullptr);
  EXPECT_EQ(ifl_find(d, 1), u);
  tst::remove_device(d);
}

TEST_F(ifnet_request, UnitsFoundBySnmpIndexAlone) {
  ifd_t *d = tst::add_device("tstusnmp");
  tst::unit_request add("tstusnmp", 3);
  add.req.ilr_snmp_index = 9100;
  ifl_t *u = nullptr;
  ASSERT_EQ(add.run(IFOP_ADD, &u), 0);
  // No device name and unit 0, so the SNMP index is the only key. The same request without it
  // finds nothing.
  tst::unit_request get("", 0);
  get.req.ilr_snmp_index = 9100;
  ifl_t *got = nullptr;
  EXPECT_EQ(get.run(IFOP_GET, &got), 0);
  EXPECT_EQ(got, u);
  tst::unit_request nosession("", 0);
  EXPECT_EQ(nosession.run(IFOP_GET), ENOENT) << "no SNMP index and no session";
  tst::remove_device(d);
}

TEST_F(ifnet_request, DeviceStatus0x800ClearsAUnitsDownBitsWithoutAReport) {
  ifd_t *d = tst::add_device("tstign");
  ifl_t *u = tst::add_unit(d, 1);
  d->ifd_status |= IFDS_IGNORE_DOWN2;
  u->ifl_status |= IFF_HARDDOWN | 0x2;
  // A first argument of 0 adds the listener and 1 removes it, and either call returns 1 here. The
  // removal at the end matters, because the listener list outlives the test.
  ASSERT_EQ(rts_iflregister(0, count_report, nullptr), 1);
  reports = 0;
  ifl_change(u, 0x1);
  EXPECT_EQ(u->ifl_status & 0x3, 0u);
  EXPECT_EQ(reports, 0);
  // Bit 0x4 lies outside the two bits the device status suppresses, so this change does reach the
  // listener.
  u->ifl_status |= 0x4;
  ifl_change(u, 0x1);
  EXPECT_EQ(reports, 1) << "other down causes are reported";
  ASSERT_EQ(rts_iflregister(1, count_report, nullptr), 1);
  tst::remove_device(d);
}

TEST_F(ifnet_request, KernelChangesOfAUnitAreReportedWithoutFlapsOrClearing) {
  ifd_t *d = tst::add_device("tstkern");
  ifl_t *u = tst::add_unit(d, 1);
  // Under this device status ifl_change would clear the unit's down bit and keep quiet. Setting it
  // shows that ifl_kern_change takes neither of those steps.
  d->ifd_status |= IFDS_IGNORE_DOWN2;
  u->ifl_status |= IFF_HARDDOWN;
  uint16_t flaps = u->ifl_flaps;
  ASSERT_EQ(rts_iflregister(0, count_report, nullptr), 1);
  reports = 0;
  unit_changes.clear();
  ifl_kern_change(u, 0x1);
  EXPECT_EQ(u->ifl_flaps, flaps) << "a kernel change counts no flap";
  EXPECT_TRUE(u->ifl_status & IFF_HARDDOWN) << "and clears no down bit";
  EXPECT_EQ(reports, 1);
  EXPECT_EQ(unit_changes, std::vector<uint32_t>{0x1});
  // With no bits set, neither the listener nor replication hears of the call; both counts stay at
  // 1.
  ifl_kern_change(u, 0);
  EXPECT_EQ(reports, 1) << "no bits, no report";
  EXPECT_EQ(unit_changes.size(), 1u);
  ASSERT_EQ(rts_iflregister(1, count_report, nullptr), 1);
  tst::remove_device(d);
}

TEST_F(ifnet_request, ABackupCopiesTheMastersFlapsOfPublicUnits) {
  ifd_t *d = tst::add_device("tstbflap");
  ifl_t *u = tst::add_unit(d, 1);
  {
    tst::backup_scope backup;
    tst::bracket br(RTCB_TYPE_IFL, IFOP_CHANGE);
    tst::unit_request ch("tstbflap", 1);
    // Carries the unit's present generation number, as a change replicated from the master would.
    ch.req.ilr_gennum = u->ifl_gennum;
    ch.req.ilr_flap_time[0] = 4242;
    ch.msg.flaps = 9;
    ch.msg.flags = IFF_HARDDOWN;
    // Emptied just before the request, so the add of the unit cannot be mistaken for the change
    // looked for below.
    unit_changes.clear();
    ASSERT_EQ(ch.run(IFOP_CHANGE), 0);
    EXPECT_EQ(u->ifl_flaps, 9);
    EXPECT_EQ(u->ifl_flap_time.tv_sec, 4242);
    EXPECT_TRUE(u->ifl_kflags & IFLK_DOWN);
    bool changed = false;
    // The request may announce several changes. It is enough that one of them is exactly 1, so the
    // vector is searched and not compared as a whole.
    for (uint32_t bits : unit_changes) changed |= bits == 1;
    EXPECT_TRUE(changed) << "a new flap count is announced as an up/down change";

    // A backup does not count flaps of public units itself...
    u->ifl_status &= ~IFF_HARDDOWN;
    ifl_change(u, 0x1);
    EXPECT_EQ(u->ifl_flaps, 9);
    // ...but a private unit counts its own.
    u->ifl_kflags |= IFLK_PRIVATE;
    // The status is the same as in the call before; only the private mark is new, and the count
    // goes from 9 to 10.
    ifl_change(u, 0x1);
    EXPECT_EQ(u->ifl_flaps, 10);
  }
  tst::remove_device(d);
}

TEST_F(ifnet_request, UnitGenerationNumbersAndAliases) {
  ifd_t *d = tst::add_device("tstugen");
  uint32_t next = ifl_generation;
  ifl_t *u = tst::add_unit(d, 1);
  EXPECT_EQ(u->ifl_gennum, next);
  EXPECT_GE(u->ifl_index, 64u) << "public units above the private range";

  // The second argument is the highest alias allowed. A repeated call for a unit that has an alias
  // succeeds and leaves the alias as it is.
  ASSERT_EQ(ifl_alias_alloc(u, 16382), 0);
  uint32_t alias = u->ifl_alias_index;
  EXPECT_EQ(ifl_lookup_index(alias), u) << "found under either index";
  EXPECT_EQ(ifl_alias_alloc(u, 16382), 0);
  EXPECT_EQ(u->ifl_alias_index, alias) << "a unit keeps its alias";
  ifl_alias_free(u);
  ifl_t *v = tst::add_unit(d, 2);
  // With a limit of 1 no usable alias is found. The call fails with ENOSPC and the unit keeps 0,
  // which stands for no alias.
  EXPECT_EQ(ifl_alias_alloc(v, 1), ENOSPC) << "an alias above the limit";
  EXPECT_EQ(v->ifl_alias_index, 0u);
  EXPECT_TRUE(logged("out of range for ifl"));
  tst::remove_device(d);
}

// ---- Families and addresses ----

TEST_F(ifnet_request, FamilyAndAddressFailureTable) {
  ifd_t *d = tst::add_device("tstff");
  ifl_t *u = tst::add_unit(d, 0);
  iff_t *f = tst::add_family(u, 2);
  iff_t *bare = tst::add_family(u, 5);
  // Without its procedures the family has no ifarequest. Adding an address then gives EOPNOTSUPP,
  // while a get gives ENOENT.
  bare->iff_procs = nullptr;

  struct row {
    const char *what;
    std::function<int()> run;
    int expect;
  } rows[] = {
      {"family code 62", [] { return tst::family_request("tstff", 0, 62).run(IFOP_ADD); }, EINVAL},
      {"family present", [] { return tst::family_request("tstff", 0, 2).run(IFOP_ADD); }, EEXIST},
      {"family on no unit", [] { return tst::family_request("tstff", 8, 2).run(IFOP_ADD); }, ENOENT},
      {"family table missing", [] { return tst::family_request("tstff", 0, 6, 5).run(IFOP_ADD); }, ENOENT},
      {"delete of no family", [] { return tst::family_request("tstff", 0, 7).run(IFOP_DELETE); }, ENOENT},
      {"get", [] { return tst::family_request("tstff", 0, 2).run(IFOP_GET); }, 0},
      {"other op", [] { return tst::family_request("tstff", 0, 2).run(IFOP_CLEAR); }, EINVAL},
      {"address family 0", [] { return tst::addr_request("tstff", 0, 0).run(IFOP_ADD); }, EINVAL},
      {"address family 62", [] { return tst::addr_request("tstff", 0, 62).run(IFOP_ADD); }, EINVAL},
      {"address without family", [] { return tst::addr_request("tstff", 0, 9).run(IFOP_ADD); }, EAFNOSUPPORT},
      {"address without ifarequest", [] { return tst::addr_request("tstff", 0, 5).run(IFOP_ADD); }, EOPNOTSUPP},
      {"address get without ifarequest", [] { return tst::addr_request("tstff", 0, 5).run(IFOP_GET); }, ENOENT},
  };
  // Each lambda builds its request only when it is called here, so the rows run in table order on
  // the same device.
  for (const auto &row : rows) EXPECT_EQ(row.run(), row.expect) << row.what;

  tst::addr_request a("tstff", 0, 2);
  ifa_t *ifa = nullptr;
  ASSERT_EQ(a.run(IFOP_ADD, &ifa), 0);
  EXPECT_EQ(tst::family_request("tstff", 0, 2).run(IFOP_DELETE), EBUSY) << "a family with addresses";
  f->iff_flags |= IFFF_KERNEL_ADDRS;
  EXPECT_EQ(tst::addr_request("tstff", 0, 2).run(IFOP_ADD), EOPNOTSUPP) << "kernel-managed on the master";
  // The flag blocks the add but not the get, which finds the address added above.
  EXPECT_EQ(tst::addr_request("tstff", 0, 2).run(IFOP_GET), 0);
  // Cleared so that the EOPNOTSUPP of kernel-managed addresses cannot hide the EPERM expected from
  // the filter below.
  f->iff_flags &= ~IFFF_KERNEL_ADDRS;

  // Refuses addresses only. Device, unit and family must stay visible, or the request would fail
  // before it came to the address.
  if_tst_refuse = [](struct rtcb *, int, int op, void *, int type) { return type == RTCB_TYPE_IFA ? 1 : 0; };
  {
    tst::bracket br(RTCB_TYPE_IFA, IFOP_ADD);
    EXPECT_EQ(tst::addr_request("tstff", 0, 2).run(IFOP_ADD), EPERM) << "an add refused by the socket's filter";
    EXPECT_EQ(tst::addr_request("tstff", 0, 2).run(IFOP_DELETE), ENOENT);
  }
  if_tst_refuse = nullptr;
  // Restored so that the device is removed with this family in the state in which it was added.
  bare->iff_procs = &tst::tst_family_procs;
  tst::remove_device(d);
}

TEST_F(ifnet_request, FamilyAndAddressGenerationNumbers) {
  ifd_t *d = tst::add_device("tstfgen");
  ifl_t *u = tst::add_unit(d, 0);
  // Both counters are read before either add, since each holds the number its next entry will
  // receive.
  uint32_t fnext = iff_generation, anext = ifa_generation;
  iff_t *f = tst::add_family(u, 2);
  EXPECT_EQ(f->iff_gennum, fnext);
  ifa_t *a = nullptr;
  ASSERT_EQ(tst::addr_request("tstfgen", 0, 2).run(IFOP_ADD, &a), 0);
  EXPECT_EQ(a->ifa_gennum, anext);
  EXPECT_EQ(a->ifa_rtb_id, f->iff_rtb_id);
  {
    tst::backup_scope backup;
    tst::bracket br(RTCB_TYPE_IFA, IFOP_ADD);
    tst::addr_request r("tstfgen", 0, 2);
    r.req.iar_gennum = 60000;
    r.req.iar_flags = IFAF_BACKUP_ONLY;
    ifa_t *b = nullptr;
    ASSERT_EQ(r.run(IFOP_ADD, &b), 0);
    EXPECT_EQ(b->ifa_gennum, 60000u);
    EXPECT_GE(ifa_generation, 60000u);
    EXPECT_EQ(b->ifa_flags, IFAF_BACKUP_ONLY) << "flag 0x10 is kept on a backup";
  }
  // The backup scope has ended, so the same flag now passes through a master.
  tst::addr_request m("tstfgen", 0, 2);
  m.req.iar_flags = IFAF_BACKUP_ONLY;
  ifa_t *c = nullptr;
  ASSERT_EQ(m.run(IFOP_ADD, &c), 0);
  EXPECT_EQ(c->ifa_flags, 0) << "the master clears flag 0x10";
  tst::remove_device(d);
}

TEST_F(ifnet_request, ThePrimaryFamilyAndItsPromotion) {
  // Code 3 has no route table: the static slot holds its primary.
  constexpr uint8_t af = 3;
  ifd_t *d = tst::add_device("tstprim");
  ifl_t *p2p = tst::add_unit(d, 1, 0, IFLS_P2P | IFLS_NOMCAST);  // score 1
  ifl_t *best = tst::add_unit(d, 2);                                // score 1 + 3 + 2 = 6
  ifl_t *top = tst::add_unit(d, 0);                                 // with 0x1: 7 + 3 + 2 + 1 = 13
  // The families are added in order of rising score, 1, 6 and 13, so each one takes over from the
  // last. The one that loses the slot also loses IFFF_PRIMARY.
  iff_t *low = tst::add_family(p2p, af);
  EXPECT_EQ(static_ifprimary[af], low);
  EXPECT_EQ(static_ifpr_scores[af], 1);
  EXPECT_TRUE(low->iff_flags & IFFF_PRIMARY);
  iff_t *mid = tst::add_family(best, af);
  EXPECT_EQ(static_ifprimary[af], mid);
  EXPECT_FALSE(low->iff_flags & IFFF_PRIMARY);
  iff_t *high = tst::add_family(top, af, IFFF_PREFERRED);
  EXPECT_EQ(static_ifprimary[af], high);
  EXPECT_EQ(static_ifpr_scores[af], 13);

  // Deleting the primary promotes the best of the rest.
  ASSERT_EQ(tst::family_request("tstprim", 0, af).run(IFOP_DELETE), 0);
  EXPECT_EQ(static_ifprimary[af], mid);
  EXPECT_EQ(static_ifpr_scores[af], 6);
  EXPECT_TRUE(mid->iff_flags & IFFF_PRIMARY);
  ASSERT_EQ(tst::family_request("tstprim", 2, af).run(IFOP_DELETE), 0);
  EXPECT_EQ(static_ifprimary[af], low);
  ASSERT_EQ(tst::family_request("tstprim", 1, af).run(IFOP_DELETE), 0);
  EXPECT_EQ(static_ifprimary[af], nullptr);
  EXPECT_EQ(static_ifpr_scores[af], 0);

  // A demoted primary searches in index order; the first family scoring
  // 13 wins and ends the search.
  iff_t *x = tst::add_family(top, af, IFFF_PREFERRED);
  // Two more units 0 with the preferred flag, so that three families score 13. The devices are
  // added in this order to give the index search a known first candidate.
  ifd_t *db = tst::add_device("tstprimb");
  ifd_t *dc = tst::add_device("tstprimc");
  iff_t *b13 = tst::add_family(tst::add_unit(db, 0), af, IFFF_PREFERRED);
  iff_t *c13 = tst::add_family(tst::add_unit(dc, 0), af, IFFF_PREFERRED);
  EXPECT_EQ(static_ifprimary[af], x) << "an equal score does not take over";
  // The request carries no flags, so the change drops IFFF_PREFERRED and the score falls from 13
  // to 1 + 3 + 2 = 6. The search then meets the family on the second device first and stops there.
  tst::family_request demote("tstprim", 0, af);
  ASSERT_EQ(demote.run(IFOP_CHANGE), 0);
  EXPECT_EQ(static_ifprimary[af], b13);
  EXPECT_TRUE(b13->iff_flags & IFFF_PRIMARY);
  EXPECT_FALSE(c13->iff_flags & IFFF_PRIMARY);
  EXPECT_FALSE(x->iff_flags & IFFF_PRIMARY);
  // The removal takes the primary away with its device. The family on the third device wins with
  // 13 against 6, and once that is gone too, the demoted one is all that remains.
  tst::remove_device(db);
  EXPECT_EQ(static_ifprimary[af], c13);
  tst::remove_device(dc);
  EXPECT_EQ(static_ifprimary[af], x) << "score 6 of the demoted family";
  tst::remove_device(d);
  EXPECT_EQ(static_ifprimary[af], nullptr);
}

TEST_F(ifnet_request, TheLocalDeviceNeverSuppliesThePrimary) {
  constexpr uint8_t af = 4;
  ifl_t *l0 = ifl_find(&ifd_local, 0);
  ASSERT_NE(l0, nullptr);
  struct iffconfig_req req{};
  req.ifr_af = af;
  iff_t *f = nullptr;
  ASSERT_EQ(local_iffconfig(l0, nullptr, IFOP_ADD, &req, &f, 0), 0);
  EXPECT_EQ(f->iff_local, ~0u);
  // Called by hand to offer the family for the empty slot. Its score of 0 cannot win, so the slot
  // stays null.
  iff_primarycheck(IFOP_ADD, f);
  EXPECT_EQ(static_ifprimary[af], nullptr);
  EXPECT_EQ(iff_primary_score(IFOP_ADD, f), 0u);
  EXPECT_EQ(local_iflconfig(&ifd_local, l0, IFOP_DELETE, nullptr, nullptr, 0), EISCONN)
      << "a local unit with a family";
  // The local device is shared by the whole process, so the family is taken off again before the
  // test ends.
  ASSERT_EQ(local_iffconfig(l0, f, IFOP_DELETE, &req, &f, 0), 0);
}

// Local families and addresses are announced to their own listeners.
std::vector<std::string> heard;
// All four listeners share this function and are told apart by the label passed as arg. Each call
// leaves an entry such as "local family 1", the label followed by the operation.
int hear(void *arg, int op, void *, uint32_t) {
  heard.push_back(std::string(static_cast<const char *>(arg)) + " " + std::to_string(op));
  return 0;
}

TEST_F(ifnet_request, LocalFamiliesAndAddressesHaveTheirOwnListeners) {
  // Writable arrays, because the listener argument is a plain void pointer and would not accept a
  // const string.
  static char fam[] = "family", lfam[] = "local family", addr[] = "address", laddr[] = "local address";
  ASSERT_EQ(rts_iffregister(0, hear, fam), 1);
  ASSERT_EQ(rts_ifflocalregister(0, hear, lfam), 1);
  ASSERT_EQ(rts_ifaregister(0, hear, addr), 1);
  ASSERT_EQ(rts_ifalocalregister(0, hear, laddr), 1);
  // Emptied after the registrations, so the list compared below holds only what the local family
  // and address cause.
  heard.clear();
  ifl_t *l0 = ifl_find(&ifd_local, 0);
  ASSERT_NE(l0, nullptr);
  struct iffconfig_req req{};
  req.ifr_af = 6;
  uint32_t next = iff_generation;
  iff_t *f = nullptr;
  ASSERT_EQ(local_iffconfig(l0, nullptr, IFOP_ADD, &req, &f, 0), 0);
  EXPECT_EQ(f->iff_gennum, next) << "the next public family number";
  uint32_t idx = 0;
  EXPECT_EQ(itable32_lookup(iftable[6], &idx), f);

  // A local address changes through the local-address listeners only.
  ifa_t a{};
  a.ifa_iff = f;
  uint32_t anext = ifa_generation;
  ifal_attached(&a);
  EXPECT_EQ(a.ifa_gennum, anext);
  // Linked by hand, so that the family counts as having an address and the detach below has a
  // reason to stop.
  f->iff_addrs = &a;
  ifa_changed(&a);
  ifa_changed_secondary(&a);
  EXPECT_DEATH(iffl_detach(f), "iffl_detach\\(\\): addresses still configured on family");
  ifal_detaching(&a);
  // The address must be unlinked before the delete, or the delete would run into the same fatal
  // check as the death test.
  f->iff_addrs = nullptr;
  ASSERT_EQ(local_iffconfig(l0, f, IFOP_DELETE, &req, &f, 0), 0);
  EXPECT_EQ(itable32_lookup(iftable[6], &idx), nullptr);
  // 1 is add, 2 is change and 3 is delete. Both change functions report 2, and the listeners
  // labelled "family" and "address" hear nothing at all.
  EXPECT_EQ(heard, (std::vector<std::string>{"local family 1", "local address 1", "local address 2",
                                             "local address 2", "local address 3", "local family 3"}));

  iff_t loose{};
  loose.iff_af = 6;
  EXPECT_EQ(iffl_attach(&loose, 77), ENOENT) << "no local unit of table 77";
  ASSERT_EQ(rts_iffregister(1, hear, fam), 1);
  ASSERT_EQ(rts_ifflocalregister(1, hear, lfam), 1);
  ASSERT_EQ(rts_ifaregister(1, hear, addr), 1);
  ASSERT_EQ(rts_ifalocalregister(1, hear, laddr), 1);
}

TEST_F(ifnet_request, ClassBlocksFollowTheFlagsPartByPart) {
  ifd_t *d = tst::add_device("tstclass");
  ifl_t *u = tst::add_unit(d, 0);
  iff_t *f = tst::add_family(u, 2, IFFF_CLASS1 | IFFF_CLASS2);
  iff_t *out = nullptr;
  // The 64-bit flags travel as two 32-bit words, low word first. The request states the complete
  // set, so a class flag left out is turned off.
  auto change = [&](uint64_t flags) {
    tst::family_request r("tstclass", 0, 2);
    r.req.ifr_flags[0] = static_cast<uint32_t>(flags);
    r.req.ifr_flags[1] = static_cast<uint32_t>(flags >> 32);
    ASSERT_EQ(r.run(IFOP_CHANGE, &out), 0);
  };
  ASSERT_NE(f->iff_classstat, nullptr) << "a new family with class flags gets its block";
  // A nonzero pattern makes a cleared part distinguishable from one that was left alone.
  memset(f->iff_classstat, 0x5a, IFF_CLASSSTAT_SIZE);
  change(IFFF_CLASS1 | IFFF_RPF);  // 0x2000 off, 0x100 stays, 0x4000 on
  // The block is kept through the next change as well, so this pointer stays usable until
  // change(0) frees it.
  const uint8_t *b = f->iff_classstat;
  EXPECT_EQ(b[0], 0x5a);
  EXPECT_EQ(b[IFF_CLASSSTAT_PART - 1], 0x5a);
  EXPECT_EQ(b[IFF_CLASSSTAT_PART], 0);
  EXPECT_EQ(b[2 * IFF_CLASSSTAT_PART - 1], 0);
  EXPECT_EQ(b[2 * IFF_CLASSSTAT_PART], 0x5a) << "a part turned on is left as it is";
  change(IFFF_CLASS1);  // 0x4000 off
  EXPECT_EQ(b[2 * IFF_CLASSSTAT_PART], 0);
  EXPECT_EQ(b[IFF_CLASSSTAT_SIZE - 1], 0);
  EXPECT_EQ(b[0], 0x5a);
  change(0);
  EXPECT_EQ(f->iff_classstat, nullptr) << "freed with the last class flag";
  tst::remove_device(d);
}

TEST_F(ifnet_request, ReversePathHooksRunPerRoutedAddress) {
  ifd_t *d = tst::add_device("tstrpf");
  ifl_t *u = tst::add_unit(d, 0);
  iff_t *f = tst::add_family(u, 2);
  ifa_t *a = nullptr, *b = nullptr;
  ASSERT_EQ(tst::addr_request("tstrpf", 0, 2).run(IFOP_ADD, &a), 0);
  ASSERT_EQ(tst::addr_request("tstrpf", 0, 2).run(IFOP_ADD, &b), 0);
  // Only the address of this variable matters; its value is never set or read.
  int route;
  a->ifa_nh[0] = &route;  // b has no routed first next hop
  rpf_calls.clear();
  tst::family_request on("tstrpf", 0, 2);
  // Turning the flag on calls the hook once with the route of the first address. The second
  // address has no next hop and is passed over, hence one entry and not two.
  on.req.ifr_flags[0] = static_cast<uint32_t>(IFFF_RPF);
  ASSERT_EQ(on.run(IFOP_CHANGE), 0);
  ASSERT_EQ(rpf_calls.size(), 1u);
  EXPECT_EQ(rpf_calls[0], (std::pair<int, void *>{IFOP_ADD, &route}));
  // A request without flags turns the reverse-path flag off, which adds a second entry, this time
  // a delete.
  tst::family_request off("tstrpf", 0, 2);
  ASSERT_EQ(off.run(IFOP_CHANGE), 0);
  ASSERT_EQ(rpf_calls.size(), 2u);
  EXPECT_EQ(rpf_calls[1].first, IFOP_DELETE);
  // The next hop is a local variable, so it is taken out before the removal of the device tears
  // the address down.
  a->ifa_nh[0] = nullptr;
  (void)f;
  tst::remove_device(d);
}

TEST_F(ifnet_request, FilterSettingsCopyOnlyPresentFields) {
  ifd_t *d = tst::add_device("tstfilt");
  ifl_t *u = tst::add_unit(d, 0);
  iff_t *f = tst::add_family(u, 2);
  struct iff_filter s{};
  s.iffl_mask = 0x2 | 0x10000000;  // u16 #1 and #25
  s.iffl_u16[0] = 11;
  s.iffl_u16[1] = 22;  // not present: ignored
  s.iffl_u16[24] = 33;
  uint8_t blob[3] = {1, 2, 3};
  bool changed = false;
  ASSERT_EQ(iff_copy_filter(f, &s, &changed), 0);
  EXPECT_TRUE(changed);
  EXPECT_EQ(f->iff_filter.iffl_u16[0], 11);
  EXPECT_EQ(f->iff_filter.iffl_u16[1], 0);
  EXPECT_EQ(f->iff_filter.iffl_u16[24], 33);
  // The variable still holds true from the first call, so the function has to write false itself
  // and not merely leave it untouched.
  ASSERT_EQ(iff_copy_filter(f, &s, &changed), 0);
  EXPECT_FALSE(changed) << "the same values change nothing";
  s.iffl_mask = 0x8000000;
  s.iffl_blob = blob;
  s.iffl_bloblen = 3;
  ASSERT_EQ(iff_copy_filter(f, &s, &changed), 0);
  EXPECT_TRUE(changed);
  ASSERT_NE(f->iff_filter.iffl_blob, blob) << "the family keeps its own copy";
  EXPECT_EQ(f->iff_filter.iffl_blob[2], 3);
  // The changed byte makes the blob differ from the family's copy, which forces a new allocation,
  // and that one is made to fail.
  blob[2] = 4;
  kmem::fail_nowait(true);
  EXPECT_EQ(iff_copy_filter(f, &s, &changed), ENOMEM);
  // Switched off before the device is removed, so that later allocations succeed again.
  kmem::fail_nowait(false);
  EXPECT_EQ(f->iff_filter.iffl_blob[2], 3) << "a failed copy keeps the old blob";
  tst::remove_device(d);
}

TEST_F(ifnet_request, ABackupTakesTheMastersAlias) {
  ifd_t *d = tst::add_device("tstbalias");
  ifl_t *u = tst::add_unit(d, 1);
  ifl_t *other = tst::add_unit(d, 2);
  tst::backup_scope backup;
  tst::bracket br(RTCB_TYPE_IFL, IFOP_CHANGE);
  struct if_idx_obj rec[IFL_ADDI_OBJS] = {};
  br.cb.rtcb_addi = rec;
  br.cb.rtcb_addi_valid = 1;
  struct row {
    uint32_t alias, limit;
    int expect;
    uint32_t stored;
  } rows[] = {
      {9000, 16382, 0, 9000},                // inserted under the master's number
      {9000, 16382, 0, 9000},                // already its alias
      {0, 16382, 0, 0},                      // the old alias goes; 0 is logged, nothing stored
      {9001, 16382, 0, 9001},
      {other->ifl_index, 16382, EEXIST, 0},  // the old alias goes first, the new one is taken
      {12000, 10000, ENOSPC, 0},             // above the limit: removed again
      {20000, 30000, EINVAL, 0},             // beyond the table: the insertion's error
  };
  for (const auto &r : rows) {
    // Only this record changes between calls. The unit is carried over from row to row, so the
    // order of the table matters: each row starts with the alias the last one stored.
    rec[IFL_ADDI_ALIAS] = {RTCB_TYPE_IFL, IFL_ADDI_ALIAS, r.alias};
    EXPECT_EQ(ifl_alias_alloc(u, r.limit), r.expect) << r.alias;
    EXPECT_EQ(u->ifl_alias_index, r.stored) << r.alias;
  }
  EXPECT_TRUE(logged("ifl_alias_alloc(") && logged("Unexpected index 0"));
  uint32_t a = 12000;
  // 12000 was inserted and then found to be above the limit of 10000. The empty lookup shows that
  // the entry was taken out again and not only forgotten by the unit.
  EXPECT_EQ(itable32_lookup(iftable[0], &a), nullptr);
  EXPECT_EQ(ifl_lookup_index(other->ifl_index), other);
  // The array is destroyed before the bracket, in reverse order of declaration, so the control
  // block must stop pointing at it first.
  br.cb.rtcb_addi = nullptr;
}

TEST_F(ifnet_request, WalksOfDevicesAndFamilies) {
  ifd_t *a = tst::add_device("tstwa");
  qrv_re_type = 1;
  ifd_t *p = tst::add_device("tstwp");  // private
  qrv_re_type = 0;
  ifl_t *u = tst::add_unit(a, 0);
  for (uint8_t af : {2, 28, 37}) tst::add_family(u, af);

  tst::bracket br(RTCB_TYPE_IFD, IFOP_GETNEXT);
  std::vector<ifd_t *> all, low;
  // Each step passes the index of the last device found and gets the next higher one; 0 starts the
  // walk and null ends it.
  for (ifd_t *d = ifd_rtcb_getnext_ifd(0, 0, nullptr); d; d = ifd_rtcb_getnext_ifd(d->ifd_index, 0, nullptr))
    all.push_back(d);
  if_tst_read_mode = 1;
  for (ifd_t *d = ifd_rtcb_getnext_ifd(0, 0, nullptr); d; d = ifd_rtcb_getnext_ifd(d->ifd_index, 0, nullptr))
    low.push_back(d);
  if_tst_read_mode = 0;
  EXPECT_EQ(std::count(all.begin(), all.end(), a), 1);
  EXPECT_EQ(std::count(all.begin(), all.end(), p), 1);
  EXPECT_EQ(low, std::vector<ifd_t *>{p}) << "backup read mode sees the private range only";
  EXPECT_EQ(ifd_rtcb_getnext_ifd(0, 5, "tstwa"), ifd_findnext(a)) << "by name, after the named device";

  std::vector<int> codes;
  iff_t *f = nullptr;
  // The code in the request is the last family seen: 0 gives 2, 2 gives 28, 28 gives 37, and after
  // 37 the request fails and ends the loop.
  for (tst::family_request r("tstwa", 0, 0); r.run(IFOP_GETNEXT, &f) == 0;) {
    codes.push_back(f->iff_af);
    r = tst::family_request("tstwa", 0, f->iff_af);
  }
  EXPECT_EQ(codes, (std::vector<int>{2, 28, 37}));
  tst::remove_device(a);
  tst::remove_device(p);
}

TEST_F(ifnet_request, PrivacyOfDevicesAndUnits) {
  struct row {
    const char *what;
    uint32_t re_type, chassis;
    uint8_t slot;
    uint16_t porttype;
    const char *name;
    bool priv;
  } rows[] = {
      {"no replication", 0, 0, 255, 0, "x0", false},
      {"replicating engine, off the cards", 1, 0, 255, 0, "x0", true},
      {"chassis id alone", 0, 5, 255, 0, "x0", true},
      {"on a card", 1, 0, 3, 0, "x0", false},
      {"port type 37", 1, 0, 255, 37, "x0", false},
      {"port type 116", 1, 0, 255, 116, "x0", false},
      {"port type 105", 1, 0, 255, 105, "x0", true},
      {"lo0", 1, 0, 255, 0, "lo0", false},
      {"tap", 1, 0, 255, 0, "tap", false},
      {"tap0", 1, 0, 255, 0, "tap0", true},
  };
  for (const auto &r : rows) {
    ifd_t d{};
    strcpy(d.ifd_name, r.name);
    d.ifd_media.ifm_fpc_slot = r.slot;
    d.ifd_media.ifm_porttype = r.porttype;
    // Must not be 0, since units of the index-0 device are public whatever the device flags say,
    // as the check at the end shows.
    d.ifd_index = 5;
    qrv_re_type = r.re_type;
    tnp_chassis_id = r.chassis;
    EXPECT_EQ(ifd_check_if_private(&d), r.priv) << r.what;
    // The stack device was never attached, so the flag that the unit check goes by is set by hand
    // from the expected result.
    d.ifd_kflags = r.priv ? IFDK_PRIVATE : 0;
    ifl_t l{};
    EXPECT_EQ(ifl_check_if_private(&l, &d), r.priv && r.porttype != 37) << r.what;
  }
  qrv_re_type = 0;
  tnp_chassis_id = 0;
  ifd_t local{};
  local.ifd_kflags = IFDK_PRIVATE;
  ifl_t l{};
  EXPECT_FALSE(ifl_check_if_private(&l, &local)) << "units of the index-0 device are public";
}

TEST_F(ifnet_request, FamiliesThatBorrowOrNeedNoTable) {
  // A non-null dummy that is never followed; it lets the first row show that the function itself
  // writes null.
  struct rtb *t = reinterpret_cast<struct rtb *>(1);
  struct {
    unsigned af;
    uint32_t id;
    bool ok;
  } rows[] = {{54, 9, true}, {38, 1, true}, {38, 2, false}, {40, 3, false}, {47, 3, false}, {2, 5, false}};
  // The table number counts as well as the family: 38 is accepted with table 1 and refused with
  // table 2.
  for (const auto &r : rows) {
    EXPECT_EQ(iff_request_check_other_rtb(r.af, r.id, &t), r.ok) << r.af << "/" << r.id;
    EXPECT_EQ(t, nullptr) << "no table exists to hand back";
  }
}

TEST_F(ifnet_request, FiltersSeeTheUnitAPacketCameInOn) {
  ifd_t *d = tst::add_device("tstdfw");
  // Port type, card slot and the unit's options value come back in the context as device type 37,
  // forwarding engine number 3 and rate 1000000.
  d->ifd_media.ifm_porttype = 37;
  d->ifd_media.ifm_fpc_slot = 3;
  ifl_t *u = tst::add_unit(d, 6);
  u->ifl_options = 1000000;
  struct dfw_ifcontext ctx{};
  ASSERT_TRUE(dfw_ifcontext_of_ifl(u, &ctx));
  EXPECT_EQ(ctx.dic_ifl, u);
  EXPECT_EQ(ctx.dic_rate, 1000000u);
  EXPECT_EQ(ctx.dic_shaping_rate, 0u);
  EXPECT_EQ(ctx.dic_devtype, 37);
  EXPECT_EQ(ctx.dic_pfe, 3);
  EXPECT_FALSE(dfw_ifcontext_of_ifl(nullptr, &ctx));

  char name[40];
  // The unit exists and has an index, yet the lookup fails until an IPv4 family is added. After
  // that the name is the device name, a dot and the unit number.
  EXPECT_FALSE(in_dfw_ifl_name(u->ifl_index, name, sizeof name)) << "no IPv4 family yet";
  tst::add_family(u, IF_AF_INET);
  ASSERT_TRUE(in_dfw_ifl_name(u->ifl_index, name, sizeof name));
  EXPECT_STREQ(name, "tstdfw.6");
  tst::remove_device(d);
}

}  // namespace
