// The derived system state and the host capability record, the
// multi-chassis slot, address and host-name helpers, and mastership with
// its keepalive timer on the callout wheel.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "board_fixture.h"
#include "ifnet_fixture.h"
#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/sysctl.h"

namespace {

// Writes an int as a kernel caller, with no thread and no interest in the old value. The result is
// the sysctl's errno, 0 on success.
int sysctl_set(const char *name, int v) {
  return kernel_sysctlbyname(nullptr, name, nullptr, nullptr, &v, sizeof v, nullptr, 0);
}

// The flags (1-based, as numbered) that are set.
std::vector<int> flags_set() {
  std::vector<int> v;
  // The capability flags are read as one run of 23 int32_t fields starting at sys_re. Adding,
  // removing or moving a field in that run shifts the numbers that the tests below compare
  // against. The result is in ascending order, so whole vectors can be compared.
  const int32_t *f = &qrv_cap_p->sys_re;
  for (int i = 0; i < 23; i++)
    if (f[i]) v.push_back(i + 1);
  return v;
}

// --- System state ---------------------------------------------------------------

TEST_F(Board, SystemStateOfAStandaloneChassis) {
  identify();
  EXPECT_EQ(flags_set(), (std::vector<int>{1, 12, 15, 17, 18})) << "before any change";
  tnp_master_re = 1;
  qrv_update_system_state();
  // Becoming master adds flags 3, 5, 19, 21 and 22 to the starting set and takes none away.
  EXPECT_EQ(flags_set(), (std::vector<int>{1, 3, 5, 12, 15, 17, 18, 19, 21, 22}));
  tnp_master_re = 0;
  // The sysctl's handler derives the state again by itself, so this write also picks up the
  // tnp_master_re assigned just before, and no explicit update is needed.
  ASSERT_EQ(sysctl_set("hw.re.failover", 3), 0);
  EXPECT_EQ(flags_set(), (std::vector<int>{1, 6, 9, 12, 18, 20}));
  ASSERT_EQ(sysctl_set("hw.re.multichassis", 1), 0);
  EXPECT_EQ(qrv_cap_p->has_replicas, 1);
  // A line-card chassis that is master.
  qrv_failover_state = qrv_multichassis_state = 0;
  // These are plain assignments that trigger nothing, hence the explicit update below. Compared
  // with the standalone master, flags 1, 3 and 12 give way to 2, 4 and 13, and 18 and 19 drop out.
  qrv_product_type = 7;
  qrv_router_max_lcc_slots = 4;
  tnp_chassis_id = 2;
  tnp_master_re = 1;
  qrv_update_system_state();
  EXPECT_EQ(flags_set(), (std::vector<int>{2, 4, 5, 13, 15, 17, 21, 22}));
}

TEST_F(Board, SystemStateInACluster) {
  identify();
  mcluster_init(0, 0, 6);
  mcluster_context.state = 2;
  tnp_master_re = 1;
  // The flags are set beforehand so that the later checks can tell a flag that was cleared from
  // one that was never touched.
  qrv_cap_p->sys_master = qrv_cap_p->sys_master_copy = qrv_cap_p->peer_master = qrv_cap_p->commit_master = 1;
  qrv_update_system_state();
  std::vector<int> f = flags_set();
  // Only the listed flags are checked here, in both directions; the others may have either value.
  for (int want : {4, 5, 9, 11, 17, 20}) EXPECT_NE(std::find(f.begin(), f.end(), want), f.end()) << want;
  for (int clear : {3, 6, 13, 19, 21, 22}) EXPECT_EQ(std::find(f.begin(), f.end(), clear), f.end()) << clear;
  int status = -1;
  size_t len = sizeof status;
  ASSERT_EQ(kernel_sysctlbyname(nullptr, "hw.re.mcluster_status", &status, &len, nullptr, 0, nullptr, 0), 0);
  EXPECT_EQ(status, 2);
  // A state the update doesn't know is logged and treated as not being master: the master and
  // replica flags checked below go to 0 and sys_backup to 1. Clearing the log first allows an
  // exact match on the single message.
  mcluster_context.state = 5;
  kmem::log().clear();
  qrv_update_system_state();
  EXPECT_EQ(logged(), "qrv_update_system_state_mcluster: Incorrect cluster state 5.\n");
  EXPECT_EQ(qrv_cap_p->sys_master, 0);
  EXPECT_EQ(qrv_cap_p->lcc_master, 0);
  EXPECT_EQ(qrv_cap_p->replica, 0);
  EXPECT_EQ(qrv_cap_p->sys_backup, 1);
}

TEST_F(Board, CapabilityRecordThroughItsSysctl) {
  identify();
  struct pavrin_capabilities rec = {};
  size_t len = sizeof rec;
  // Before a record has been written, the read fails with 87. The same read succeeds after the
  // write below.
  EXPECT_EQ(kernel_sysctlbyname(nullptr, "hw.re.pavrin_capabilities_update", &rec, &len, nullptr, 0, nullptr, 0), 87);
  rec.re_protocol_role = 2;
  rec.presence_mask = 0x3;
  rec.chassis[1].bytes[8] = 9;
  // The write succeeds even with a mode in it, but the value is dropped: reading back gives mode
  // 0, while the role, the mask and the chassis byte come back as written.
  rec.mode = 3;  // not the record's to change
  ASSERT_EQ(kernel_sysctlbyname(nullptr, "hw.re.pavrin_capabilities_update", nullptr, nullptr, &rec, sizeof rec,
                                nullptr, 0),
            0);
  struct pavrin_capabilities out = {};
  len = sizeof out;
  ASSERT_EQ(kernel_sysctlbyname(nullptr, "hw.re.pavrin_capabilities_update", &out, &len, nullptr, 0, nullptr, 0), 0);
  EXPECT_EQ(len, 112u);
  EXPECT_EQ(out.re_protocol_role, 2);
  EXPECT_EQ(out.presence_mask, 3u);
  EXPECT_EQ(out.chassis[1].bytes[8], 9);
  EXPECT_EQ(out.mode, 0u);
  EXPECT_EQ(pavrin_default_cap_update(nullptr), EINVAL);
}

TEST_F(Board, ProductPredicates) {
  identify();
  struct pred_case {
    int product, simulation, override_lcs, override_ports;
    int lcs, ports, has_lc, mtu;
  };
  // Products 21, 33 and 48 have 4 line cards of 10 ports, and product 5 gets the same under
  // simulation 1 but not under 2. Overrides of 3 and 7 replace the two counts, yet has_lc stays 0,
  // so that answer doesn't follow from the counts. The MTU depends on the product alone in these
  // rows.
  const pred_case kPreds[] = {
      {21, 0, 0, 0, 4, 10, 1, 9192}, {33, 0, 0, 0, 4, 10, 1, 9192}, {48, 0, 0, 0, 4, 10, 1, 9192},
      {5, 0, 0, 0, 0, 0, 0, 9192},   {5, 1, 0, 0, 4, 10, 1, 9192},  {5, 2, 0, 0, 0, 0, 0, 9192},
      {5, 0, 3, 7, 3, 7, 0, 9192},   {6, 0, 0, 0, 0, 0, 0, 4500},   {9, 0, 0, 0, 0, 0, 0, 4500},
  };
  for (const pred_case &c : kPreds) {
    qrv_product_type = c.product;
    qrv_tamwick_simulation = c.simulation;
    qrv_override_lcs_per_nic = c.override_lcs;
    qrv_override_ports_per_lc = c.override_ports;
    EXPECT_EQ(qrv_lcs_per_nic(), c.lcs) << c.product << "/" << c.simulation;
    EXPECT_EQ(qrv_ports_per_lc(), c.ports) << c.product << "/" << c.simulation;
    EXPECT_EQ(qrv_product_has_lc(), c.has_lc) << c.product << "/" << c.simulation;
    EXPECT_EQ(qrv_ifd_max_mtu_multi_stream(), c.mtu) << c.product;
  }
  // These globals are not tied to the row loop, so they are zeroed here to keep the last overrides
  // from reaching later tests.
  qrv_tamwick_simulation = qrv_override_lcs_per_nic = qrv_override_ports_per_lc = 0;
}

// The services-router server address (network order) and the server flag
// it goes with.
TEST_F(Board, ServicesRouterServer) {
  struct server_case {
    const char *what;
    int slot, psd, chassis, flag;
    bool cluster;
    uint32_t want;
    int kkcm;
  };
  // In the plain rows the second byte is the chassis and the last is 5 for slot 0 or 4 for slot 1:
  // 0x0a030005 is 10.3.0.5. The flag gives a 0x83 address without the chassis, and a protected
  // domain puts its id in the third byte, 0xbe000504 for domain 5. In a cluster the configured
  // primary address is returned as it stands.
  const server_case kServers[] = {
      {"RE0", 0, 0, 3, 0, false, 0x0a030005, 1},
      {"RE1", 1, 0, 3, 0, false, 0x0a030004, 0},
      {"RE0, flag", 0, 0, 3, 1, false, 0x83000005, 1},
      {"protected domain 5", 1, 5, 62, 0, false, 0xbe000504, 0},
      {"cluster", 1, 0, 3, 1, true, 0x0a0b0c0d, 0},
  };
  for (const server_case &c : kServers) {
    identify();
    qrv_re_slotid = c.slot;
    sctl_sd_psd_id = static_cast<uint8_t>(c.psd);
    tnp_chassis_id = static_cast<uint8_t>(c.chassis);
    if (c.cluster) {
      nmchassis_cluster_setup(0, 2, 6);
      mcluster_init(0, 2, 6);
      mcl_primary_nsr_ipv4addr = 0x0a0b0c0d;
    }
    EXPECT_EQ(ntohl(qrv_get_plev_server_ipv4addr(c.flag)), c.want) << c.what;
    // Outside a cluster the server is RE0; in one it is the cluster's master.
    qrv_cap_p->sys_master_copy = 0;
    // With sys_master_copy at 0, the RE0 rows still get the flag, since there the slot decides.
    // The cluster row gets it only in the second pass, once the copy is 1.
    qrv_setup_kkcm_server_cap();
    EXPECT_EQ(qrv_cap_p->kkcm_server, c.kkcm) << c.what;
    if (c.cluster) {
      qrv_cap_p->sys_master_copy = 1;
      qrv_setup_kkcm_server_cap();
      EXPECT_EQ(qrv_cap_p->kkcm_server, 1) << c.what;
    }
    // Both values are globals that would steer the address of the next row.
    sctl_sd_psd_id = 0;
    mcl_primary_nsr_ipv4addr = 0;
    TearDown();
  }
}

TEST_F(Board, ProtectedDomainVersions) {
  identify();
  int old = -1;
  size_t len = sizeof old;
  // The high half is the version and the low half the domain, so this stores version 7 for domain
  // 3. The old value returned is the previous version of the domain named in the new value: first
  // 0, then 7.
  int v = 7 << 16 | 3;
  ASSERT_EQ(kernel_sysctlbyname(nullptr, "hw.re.sd_psd_version", &old, &len, &v, sizeof v, nullptr, 0), 0);
  EXPECT_EQ(old, 0);
  v = 9 << 16 | 3;
  ASSERT_EQ(kernel_sysctlbyname(nullptr, "hw.re.sd_psd_version", &old, &len, &v, sizeof v, nullptr, 0), 0);
  EXPECT_EQ(old, 7);
  // Domain 13 is refused with ENOENT, and the version stored for domain 3 stays 9.
  v = 1 << 16 | 13;
  EXPECT_EQ(kernel_sysctlbyname(nullptr, "hw.re.sd_psd_version", &old, &len, &v, sizeof v, nullptr, 0), ENOENT);
  EXPECT_EQ(sctl_psd_versions[3], 9);
}

// --- Slots, addresses and names -----------------------------------------------------

TEST_F(Board, FpcSlotsAcrossTwoChassis) {
  identify();
  // Without a record: one chassis of 8.
  EXPECT_EQ(nmchassis_global_fpc_slot_to_local_fpc_slot(7), 7);
  EXPECT_EQ(nmchassis_global_fpc_slot_to_local_fpc_slot(8), -1);
  EXPECT_EQ(nmchassis_get_max_fpc_slot(), 8);
  nmchassis_cluster_setup(0, 0, 6);
  struct slot_case {
    int global, chassis_slot, local, id;
  };
  // With 6 slots per chassis, a global slot splits by division: 7 is 1 * 6 + 1, so chassis slot 1
  // and local slot 1. The chassis id is the chassis slot plus one. Slot 12 lies past the 2 * 6
  // slots and gives -1 throughout.
  const slot_case kSlots[] = {{0, 0, 0, 1}, {5, 0, 5, 1}, {6, 1, 0, 2}, {7, 1, 1, 2}, {11, 1, 5, 2}, {12, -1, -1, -1}};
  for (const slot_case &c : kSlots) {
    EXPECT_EQ(nmchassis_global_fpc_slot_to_chassis_slot(c.global), c.chassis_slot) << c.global;
    EXPECT_EQ(nmchassis_global_fpc_slot_to_local_fpc_slot(c.global), c.local) << c.global;
    EXPECT_EQ(nmchassis_global_fpc_slot_to_chassis_id(c.global), c.id) << c.global;
    int ch = 9, lo = 9;
    // This call returns 0 even for slot 12. A caller has to look for -1 in the two outputs, which
    // start at 9 here to show that they are written.
    EXPECT_EQ(nmchassis_global_fpc_slot_to_chassis_info(c.global, &ch, &lo), 0);
    EXPECT_EQ(ch, c.chassis_slot) << c.global;
    EXPECT_EQ(lo, c.local) << c.global;
  }
  EXPECT_EQ(nmchassis_local_fpc_slot_to_global_fpc_slot(1, 1), 7);
  // This engine sits in chassis slot 0, so global slots 0 to 5 are its own and 6 is the first of
  // the other chassis.
  EXPECT_EQ(nmchassis_is_local_fpc_slot(5), 1);
  EXPECT_EQ(nmchassis_is_local_fpc_slot(6), 0);
  // Bits 20 and up hold the second setup argument plus one: 0 gives 0x00100000 here, and the
  // role-change test below, which passes 2, expects 3 << 20.
  EXPECT_EQ(nmchassis_make_local_tnp_addr(5), 0x01100005u);
  EXPECT_EQ(nmchassis_make_primary_tnp_addr(1), 0x0f100001u);
}

TEST_F(Board, HostNames) {
  identify();
  struct name_case {
    int product, chassis, slot, psd, lcc;
    int want;
    const char *name;
  };
  // On product 7 the name carries the chassis id less one, so chassis 3 is lcc2, and with 4 slots
  // chassis 5 would be lcc4, which is out of range. Chassis 62 needs a non-zero protected domain.
  // Product 40 names the slot as an fpc, so slot 7 is fine there while product 5 refuses slot 2.
  const name_case kNames[] = {
      {5, 0, 1, 0, 0, 0, "re1"},
      {5, 0, 2, 0, 0, EINVAL, nullptr},
      {10, 16, 0, 0, 0, 0, "scc-re0"},
      {5, 62, 0, 5, 0, 0, "psd5-re0"},
      {5, 62, 0, 0, 0, EINVAL, nullptr},
      {7, 3, 1, 0, 4, 0, "lcc2-re1"},
      {7, 5, 1, 0, 4, EINVAL, nullptr},
      {40, 0, 7, 0, 0, 0, "fpc7"},
  };
  for (const name_case &c : kNames) {
    qrv_product_type = c.product;
    sctl_sd_psd_id = static_cast<uint8_t>(c.psd);
    qrv_router_max_lcc_slots = c.lcc;
    char buf[32] = {};
    EXPECT_EQ(pavrin_sys_hostname_form(buf, sizeof buf, c.chassis, c.slot), c.want) << c.product << "/" << c.chassis;
    if (c.name != nullptr) EXPECT_STREQ(buf, c.name);
  }
  char small[4];
  qrv_product_type = 10;
  // The name scc-re0 needs 8 bytes with its NUL. A short buffer gives ENOMEM rather than a cut-off
  // name.
  EXPECT_EQ(pavrin_sys_hostname_form(small, sizeof small, 16, 0), ENOMEM);
  EXPECT_EQ(pavrin_sys_hostname_form(nullptr, 8, 0, 0), EINVAL);
}

TEST_F(Board, InternalAddressesOfTnpNodes) {
  identify();
  uint8_t out[16];
  ASSERT_EQ(iri_ipaddr_from_tnp(0x3e000503, 2, out), 1);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{62, 62, 5, 3}));
  uint32_t second;
  memcpy(&second, out + 4, 4);
  EXPECT_EQ(ntohl(second), 0xbe000503u);
  // 28 is the kernel's number for IPv6, while inet_ntop below needs the host's own AF_INET6; the
  // two may differ.
  ASSERT_EQ(iri_ipaddr_from_tnp(0x3e000503, 28, out), 1);
  char text[64];
  EXPECT_STREQ(inet_ntop(AF_INET6, out, text, sizeof text), "fec0::a:3e:5:3");
  // For an ordinary chassis the third byte of the node address is dropped: 0x01000502 becomes
  // 10.1.0.2. A family other than IPv4 or IPv6, such as the 7 below, gives 0.
  ASSERT_EQ(iri_ipaddr_from_tnp(0x01000502, 2, out), 1);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{10, 1, 0, 2}));
  EXPECT_EQ(iri_ipaddr_from_tnp(0x01000502, 7, out), 0);
  EXPECT_TRUE(is_re_cin_addr(htonl(0xbe000010)));
  EXPECT_FALSE(is_re_cin_addr(htonl(0xbe000011)));
}

// --- Mastership -----------------------------------------------------------------------

// The internal network's family code (the host's socket header, not the
// kernel's, is in scope here).
constexpr uint8_t kAfTnp = 38;

// A node on two internal units with TNP families, local address node 5.
class Mastership : public Board {
 protected:
  void SetUp() override {
    identify();
    static std::vector<char> wheel_block = [] {
      // The callout count must be set before the sizing call, because that call, given base 0,
      // returns the number of bytes the wheel needs. The block is static, so memory that the
      // kernel's global wheel pointers refer to survives from one test to the next.
      ncallout = 64;
      std::vector<char> b(kern_timeout_callwheel_alloc(0) + 64);
      return b;
    }();
    // The second pass lays the wheel out in the real block, and the init that follows empties it.
    // Doing this for each test drops timers left by the one before.
    kern_timeout_callwheel_alloc(reinterpret_cast<uintptr_t>(wheel_block.data()));
    kern_timeout_callwheel_init();
    qrv_product_type = 1;
    // fxp1.0's TNP family has flag bit 0 clear (a neighbour one hop away),
    // fxp2.0's has it set.
    for (int i = 0; i < 2; i++) {
      units[i] = h.unit(h.device(i == 0 ? "fxp1" : "fxp2", static_cast<uint16_t>(i + 1)), 0, static_cast<uint32_t>(i + 1));
      h.family(units[i], kAfTnp)->iff_flags = static_cast<uint64_t>(i);
    }
    tnp_local_addr = 5;
    const uint8_t hw[6] = {0, 1, 2, 3, 4, 5};
    // Both units get a local neighbour at this node's own address. The server address is later
    // placed on units that have one, so without this step taking mastership would add no
    // neighbours.
    for (ifl_t *u : units) {
      tnp_hello_entry d = {1500, 0, tnp_local_addr};
      ASSERT_NE(tnp_neighbor_add(&d, 0, hw, 0, u, 1), nullptr);
    }
  }
  // Clock ticks pass; the callouts due run.
  static void ticks_pass(int n) {
    while (n-- > 0) {
      // Time moves one tick per softclock call, so the wheel visits its buckets in turn and a
      // callout runs on the very tick it is due.
      ticks++;
      softclock(nullptr);
    }
  }
  // The return to user space does the deferred work.
  static void return_to_user() {
    // The timer handlers only raise these flags; the work itself waits for this step. A test must
    // call it after ticks_pass before it looks for a change of mastership.
    if (qrv_timo_master_refresh) mastership_refresh_work(nullptr);
    if (qrv_timo_master_relinquish) mastership_relinquish_work(qrv_timo_master_relinquish_reason);
  }
  iftest::hierarchy h;
  ifl_t *units[2] = {};
};

TEST_F(Mastership, MasterWithoutKeepaliveRelinquishesAtTheNextReturn) {
  update_slave_peer_gres_status(1);
  // A value of 1 takes mastership without a keepalive period, so a single tick is enough to raise
  // the relinquish flag below.
  ASSERT_EQ(sysctl_set("hw.re.mastership", 1), 0);
  EXPECT_EQ(tnp_master_re, 1);
  EXPECT_EQ(qrv_cap_p->re_master, 1);
  EXPECT_EQ(tnp_addr_chassis_server, 1u);
  const tnp_neighbor *n0 = tnp_neighbor_lookup(1, units[0]), *n1 = tnp_neighbor_lookup(1, units[1]);
  ASSERT_NE(n0, nullptr) << "the server address on both units";
  ASSERT_NE(n1, nullptr);
  EXPECT_EQ(n0->nbr_hopcount, 1) << "flag bit 0 clear";
  EXPECT_EQ(n1->nbr_hopcount, 0);
  EXPECT_EQ(is_slave_peer_gres_ready, 0) << "peers cleaned up for a master";
  ticks_pass(1);
  EXPECT_EQ(qrv_timo_master_relinquish, 1);
  EXPECT_EQ(tnp_master_re, 1) << "the timer only sets the flag";
  kmem::log().clear();
  return_to_user();
  EXPECT_EQ(tnp_master_re, 0);
  EXPECT_EQ(qrv_cap_p->re_master, 0);
  EXPECT_NE(logged().find("mastership: routing engine 0 relinquishing as master: keepalive timer expired\n"),
            std::string::npos)
      << logged();
  // A null unit searches all units, so this one lookup covers both fxp1.0 and fxp2.0.
  EXPECT_EQ(tnp_neighbor_lookup(1, nullptr), nullptr) << "no longer the server";
}

// A local neighbour on a unit without a TNP family cannot carry the server
// address: the refusal names the unit by device and number.
TEST_F(Mastership, AServerAddressNeedsATnpFamilyOnTheLocalUnit) {
  ifl_t *bare = h.unit(h.device("fxp3", 3), 7, 3);
  // Moving the local address to 9 leaves the bare unit as the one with a local neighbour there;
  // the neighbours from SetUp are at 5.
  tnp_local_addr = 9;
  const uint8_t hw[6] = {0, 1, 2, 3, 4, 9};
  tnp_hello_entry d = {1500, 0, tnp_local_addr};
  ASSERT_NE(tnp_neighbor_add(&d, 0, hw, 0, bare, 1), nullptr);
  kmem::log().clear();
  EXPECT_EQ(set_server_tnp_address(1), 0);
  EXPECT_NE(logged().find("tnp family not configured for ifl fxp3.7\n"), std::string::npos) << logged();
  EXPECT_EQ(tnp_neighbor_lookup(1, bare), nullptr);
}

TEST_F(Mastership, KeepaliveHoldsMastership) {
  ASSERT_EQ(sysctl_set("hw.re.mastership", 10), 0);
  EXPECT_EQ(tnp_master_re, 1);
  // A value above 1 is a period in seconds. The second write comes 9 s after the first, so at 18 s
  // the first period would be over but the second has run just 9 s. One more second and a tick
  // passes its end.
  ticks_pass(9 * hz);
  EXPECT_EQ(qrv_timo_master_relinquish, 0);
  ASSERT_EQ(sysctl_set("hw.re.mastership", 10), 0) << "a keepalive on a master re-arms";
  ticks_pass(9 * hz);
  EXPECT_EQ(qrv_timo_master_relinquish, 0);
  ticks_pass(hz + 1);
  EXPECT_EQ(qrv_timo_master_relinquish, 1);
  return_to_user();
  EXPECT_EQ(tnp_master_re, 0);
}

TEST_F(Mastership, RefusedWrites) {
  EXPECT_EQ(sysctl_set("hw.re.mastership", -1), EINVAL);
  EXPECT_EQ(tnp_master_re, -1) << "still not known";
  const char *saved = panicstr;
  // A non-null panicstr means the kernel is panicking, and then even a valid value is refused. The
  // old pointer is restored at once, since the rest of the test needs a working kernel.
  panicstr = "test";
  EXPECT_EQ(sysctl_set("hw.re.mastership", 1), EPERM);
  panicstr = saved;
  EXPECT_EQ(tnp_master_re, -1);
  // Without an internal address only some products may just record it.
  tnp_local_addr = 0;
  qrv_product_type = 4;
  EXPECT_EQ(sysctl_set("hw.re.mastership", 1), EINVAL);
  qrv_product_type = 1;
  EXPECT_EQ(sysctl_set("hw.re.mastership", 1), 0);
  EXPECT_EQ(tnp_master_re, 1);
}

TEST_F(Mastership, BackupAndFpcStates) {
  ASSERT_EQ(sysctl_set("hw.re.mastership", 5), 0);
  pfe_peer *fe = peer_records::add(1, 3, PFE_PEER_CLASS_PFE);
  ASSERT_NE(fe, nullptr);
  // Giving up mastership by writing 2 marks the PFE peer for closing and records why. The record
  // is added while this engine is master, so the marks can only come from this change.
  ASSERT_EQ(sysctl_set("hw.re.mastership", 2), 0);
  EXPECT_EQ(tnp_master_re, 2);
  EXPECT_EQ(fe->peer_close_mark, 1) << "peers marked for closing";
  EXPECT_EQ(fe->peer_close_reason, PFE_CLOSE_TO_SLAVE);
  peer_records::reset();
  ASSERT_EQ(sysctl_set("hw.re.mastership", 1), 0);
  ASSERT_EQ(sysctl_set("hw.re.mastership", 0), 0);
  EXPECT_EQ(tnp_master_re, 0);
}

TEST_F(Mastership, ChassisRegistersOfProduct15) {
  // With master_after at -1 the simulated chassis never grants mastership, so the wait ends in
  // EBUSY. Bit 0 of register 0x60 is the request, and it has to be taken back or the chassis could
  // grant it later.
  identify(with_smbus({{"re.profile", "5"}, {"chassis.logic", "1"}, {"chassis.master_after", "-1"}}));
  attach_smbus();
  qrv_product_type = 15;
  cold = 1;
  kmem::log().clear();
  EXPECT_EQ(chsmb_become_master(), EBUSY);
  EXPECT_NE(logged().find("mastership: timeout becoming master mstr_conf=1\n"), std::string::npos) << logged();
  EXPECT_EQ(board_smb_reg(0x58, 0x60) & 1, 0) << "the request is withdrawn";
  EXPECT_EQ(board_smb_reg(0x58, 0x64), 21);
  identify(with_smbus({{"re.profile", "5"}, {"chassis.logic", "1"}, {"chassis.master_after", "3"}}));
  attach_smbus();
  EXPECT_EQ(chsmb_become_master(), 0);
  // The register is 8 bits wide, so 300 is held at 255. Plain truncation would store 44, a far
  // shorter interval.
  chsmb_update_master_alive_interval(300);
  EXPECT_EQ(board_smb_reg(0x58, 0x64), 255);
}

// The refresh the return to user space runs for a master of product 15.
TEST_F(Mastership, ChassisRefreshOfProduct15) {
  identify(with_smbus({{"re.profile", "5"}, {"chassis.logic", "1"}}));
  attach_smbus();
  // 0x15 is 0x01 for the request, 0x04 for the slot and 0x10 for the master bit.
  board_smb_reg_set(0x58, 0x60, 0x15);  // requested, slot 1, master
  board_smb_reg_set(0x58, 0x10, 0x08);  // the other engine is there
  EXPECT_EQ(chsmb_refresh_mastership(), 0);
  EXPECT_EQ(board_smb_reg(0x58, 0x62), 1) << "still alive";
  EXPECT_EQ(qrv_ore_present, 1);
  // The request stands but the master bit is gone, which is how a loss shows. The alive register
  // is zeroed first so that a stray write of 1 would be seen. Losing mastership is not an access
  // failure, so the refresh still returns 0.
  board_smb_reg_set(0x58, 0x60, 0x05);
  board_smb_reg_set(0x58, 0x62, 0);
  board_smb_reg_set(0x58, 0x10, 0);
  kmem::log().clear();
  EXPECT_EQ(chsmb_refresh_mastership(), 0);
  EXPECT_EQ(board_smb_reg(0x58, 0x62), 0);
  EXPECT_EQ(board_smb_reg(0x58, 0x60), 0x04) << "the request withdrawn, the slot kept";
  EXPECT_EQ(qrv_ore_present, 0);
  EXPECT_NE(logged().find("Mastership lost 0x5"), std::string::npos) << logged();
  EXPECT_NE(logged().find("Setting slotID 1, master_regs 0x4\n"), std::string::npos) << logged();
  // Without the chassis logic every refresh fails; the fifth in a row says so.
  identify(with_smbus({{"re.profile", "5"}}));
  attach_smbus();
  // The sixth round shows that the message appears once, at the fifth failure, and is not repeated
  // while the failures go on.
  for (int i = 1; i <= 6; i++) {
    kmem::log().clear();
    EXPECT_NE(chsmb_refresh_mastership(), 0) << i;
    EXPECT_EQ(logged().find("Failed too many times to access the mastership registers\n") != std::string::npos, i == 5)
        << i;
  }
}

// The software-only chassis answers as its own server on lo0.32768.
TEST_F(Mastership, SoftwareChassisServesOnTheLoopbackUnit) {
  EXPECT_EQ(sysctl_set("hw.re.vorline_tnp", 1), ENOENT) << "no lo0.32768 yet";
  EXPECT_EQ(tnp_master_re, -1);
  ifl_t *lo = h.unit(h.device("lo0", 3), 32768, 3);
  tnp_chassis_id = 2;
  // The chassis id is the top byte and the node is 1, so chassis 2 gives 0x02000001.
  const uint32_t server = 0x02000001;
  ASSERT_EQ(sysctl_set("hw.re.vorline_tnp", 1), 0);
  EXPECT_EQ(tnp_addr_chassis_server, server);
  EXPECT_EQ(tnp_local_addr, server);
  EXPECT_EQ(tnp_master_re, 1);
  const tnp_neighbor *n = tnp_neighbor_lookup(server, lo);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->nbr_mtu, 1500);
  EXPECT_EQ(n->nbr_hopcount, 0);
  EXPECT_EQ(n->nbr_local, 0);
  EXPECT_EQ(std::vector<uint8_t>(n->nbr_lnkhdr.ether_dhost, n->nbr_lnkhdr.ether_dhost + 6), std::vector<uint8_t>(6, 0));
  ASSERT_EQ(sysctl_set("hw.re.vorline_tnp", 7), 0) << "a second write adds no second neighbour";
  int v = 0;
  size_t len = sizeof v;
  ASSERT_EQ(kernel_sysctlbyname(nullptr, "hw.re.vorline_tnp", &v, &len, nullptr, 0, nullptr, 0), 0);
  EXPECT_EQ(v, 7);
  tnp_master_re = 0;
  ASSERT_EQ(sysctl_set("hw.re.vorline_tnp", 0), 0);
  // One removal leaves nothing at the address. Had the write of 7 added a second neighbour, this
  // lookup could still find it.
  EXPECT_EQ(tnp_neighbor_lookup(server, lo), nullptr);
  EXPECT_EQ(tnp_local_addr, 0u);
  EXPECT_EQ(tnp_master_re, 1) << "every write names this engine master";
  // A clustered engine only records the value.
  nmchassis_cluster_setup(0, 2, 6);
  // Mastership is cleared first, so the 1 seen at the end comes from this write.
  tnp_master_re = 0;
  ASSERT_EQ(sysctl_set("hw.re.vorline_tnp", 1), 0);
  EXPECT_EQ(tnp_neighbor_lookup(server, lo), nullptr);
  EXPECT_EQ(tnp_local_addr, 0u);
  EXPECT_EQ(tnp_master_re, 1);
}

// A change of the cluster role moves the virtual server neighbour: on the
// boards with one internal device onto fxp1.0, elsewhere onto the units
// towards the engines (one hop less) and towards the other engine.
TEST_F(Mastership, ClusterRoleChangeMovesTheVirtualServerNeighbour) {
  struct lladdr {
    uint8_t b[32];
  } fxp1_addr = {};
  const uint8_t mac[6] = {0x00, 0x90, 0x69, 0x0a, 0x0b, 0x0c};
  // A link-level address laid out by hand: a 12-byte header, then the name, then the MAC. Byte 0
  // is the total length, 22, byte 1 the link family, and bytes 9 and 10 the lengths of name and
  // MAC. The MAC starts at 16, which is 12 plus the 4 letters of fxp1.
  fxp1_addr.b[0] = 12 + 4 + 6;
  fxp1_addr.b[1] = 18;
  fxp1_addr.b[9] = 4;
  fxp1_addr.b[10] = 6;
  memcpy(fxp1_addr.b + 12, "fxp1", 4);
  memcpy(fxp1_addr.b + 16, mac, 6);
  units[0]->ifl_dev->ifd_addrs[0] = reinterpret_cast<struct sockaddr *>(&fxp1_addr);
  nmchassis_cluster_setup(0, 2, 6);
  mcluster_init(0, 2, 6);
  const uint32_t primary = 3u << 20 | 0x0f000001;
  struct role_case {
    const char *what;
    int re_type;
    const char *to_pfe, *to_ore;
  };
  // The second row gives fxp2 to the engines and fxp1 to the other engine, the reverse of the unit
  // order, so the hop counts below must follow the configured names.
  for (const role_case &c : {role_case{"one internal device", 8, "", ""}, role_case{"two devices", 4, "fxp2", "fxp1"}}) {
    SCOPED_TRACE(c.what);
    qrv_re_type = c.re_type;
    strlcpy(qrv_re_to_pfe_ifd_name, c.to_pfe, sizeof qrv_re_to_pfe_ifd_name);
    strlcpy(qrv_re_to_ore_ifd_name, c.to_ore, sizeof qrv_re_to_ore_ifd_name);
    // A local neighbour at the primary address: the master takes its place.
    const tnp_hello_entry d = {1500, 0, primary};
    const uint8_t zero[6] = {};
    ASSERT_NE(tnp_neighbor_add(&d, 0, zero, 0, units[1], 1), nullptr);
    // Starting from the current record leaves the role as the only change, so what follows is due
    // to the role alone.
    struct pavrin_capabilities rec = *pavrin_cap_p;
    rec.re_protocol_role = 1;
    ASSERT_EQ(pavrin_mcluster_cap_update(&rec), 0);
    EXPECT_EQ(tnp_addr_chassis_server, primary);
    const tnp_neighbor *on1 = tnp_neighbor_lookup(primary, units[0]), *on2 = tnp_neighbor_lookup(primary, units[1]);
    ASSERT_NE(on1, nullptr);
    EXPECT_EQ(on1->nbr_local, 0);
    EXPECT_EQ(std::vector<uint8_t>(on1->nbr_lnkhdr.ether_dhost, on1->nbr_lnkhdr.ether_dhost + 6),
              std::vector<uint8_t>(mac, mac + 6));
    if (c.re_type == 8) {
      EXPECT_EQ(on2, nullptr) << "the local neighbour is gone";
      EXPECT_EQ(on1->nbr_hopcount, 0);
    } else {
      ASSERT_NE(on2, nullptr);
      EXPECT_EQ(on2->nbr_local, 0) << "the local neighbour is replaced";
      EXPECT_EQ(on2->nbr_hopcount, 0) << "towards the engines";
      EXPECT_EQ(on1->nbr_hopcount, 1) << "towards the other engine";
    }
    rec.re_protocol_role = 2;
    ASSERT_EQ(pavrin_mcluster_cap_update(&rec), 0);
    // Leaving the master role puts the node's own address back as the server and removes the
    // primary address from all units. That also clears the ground for the next row.
    EXPECT_EQ(tnp_addr_chassis_server, tnp_local_addr);
    EXPECT_EQ(tnp_neighbor_lookup(primary, nullptr), nullptr);
  }
  // The device still points at a local variable of this test, so the pointer must be cleared
  // before the function returns.
  units[0]->ifl_dev->ifd_addrs[0] = nullptr;
  // No device here is called em9, so the update that looks up the port by name fails with -1. The
  // other variant returns 0 in the same state.
  strlcpy(qrv_re_to_pfe_ifd_name, "em9", sizeof qrv_re_to_pfe_ifd_name);
  EXPECT_EQ(tormsa_mcluster_update_virtual_tnp(1), -1);
  EXPECT_EQ(vorline_mcluster_update_virtual_tnp(1), 0);
}

}  // namespace
