// Two booted hosted kernels whose aggregated-Ethernet bundles face each
// other over two links. Each board's PRO/1000 ports em0 and em1 sit on its
// frame ports 0 and 1, Unix datagram sockets; the test process is the two
// cables between them: it carries every frame from one board's port to the
// other board's port of the same number, and can pull the second cable
// (frames both ways are lost) and plug it back in. Both kernels run their
// own IEEE 802.3ad machines on the host clock (the daemon's hand-off is
// switched off), with system addresses and keys of their own.
//
// Each kernel's init program runs one row: it configures the bundle ae0
// with its unit, brings up the ports em0 and em1 and gives each the member
// family naming ae0.0, which puts the bundle's slow-protocols group into
// the port's receive filter; it waits until both ports collect and
// distribute and the bundle is up; then until the second port leaves that
// state while the first keeps the bundle up; then until the second port is
// back. The test pulls the cable once both kernels saw the bundle up and
// plugs it back once both defaulted the lost port's partner. tshark decodes
// what crossed the second cable. The second case joins the boards by two
// veth pairs in a network namespace of the test's instead, each port a
// packet socket on a veth end: the Linux kernel carries the frames, and
// pulling the cable is taking one end down.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "boot_in_process.h"
#include "idl/ifopt_idl.h"
#include "idl/ifopt_lacp_idl.h"
#include "idl/rts_idl.h"
#include "if_tst.h"
#include "imgact_hosted.h"
#include "lacp_cables.h"
#include "net/if_ether_ae.h"
#include "net/if_802filter.h"
#include "net/if_dev.h"
#include "net/if_ethersubr.h"
#include "net/if_lacp.h"
#include "net/if_pred.h"
#include "net/if_unit.h"
#include "netpfe/if_pfe.h"
#include "netpfe/if_pfe_ae.h"
#include "sys/kenv.h"
#include "sys/kernel.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/sysent.h"
#include "sys/systm.h"
#include "usys.h"

namespace {

constexpr int32_t kRun = 210, kEnd = 211;
constexpr int kAllDone = 45;
constexpr int kWaitSecondsMax = 20;
constexpr uint16_t kBundleIndex = 300;
constexpr uint16_t kKeys[2] = {10, 20};

// A device of each kind the engine drivers' modules register.
const char *const kEngineKindDevices[] = {"es-0/0/0", "demux0", "mo-0/0/0", "rlsq0", "ci0",
                                          "rsp0",     "gi-0/0/0", "cp-0/0/0", "ap-0/0/0", "as0", "lc-0/0/0"};

void result(const char *name, long v) { fprintf(stderr, "RESULT %s %ld\n", name, v); }

int node() {
  char which[8] = {};
  (void)getenv_string("aetest.node", which, sizeof which);
  return which[0] == '1' ? 1 : 0;
}

int sleeper;

// The member family's link-level record: type 0xA1, the bundle's name and
// its length, the protection state, then the LACP port, priority and key.
std::vector<uint8_t> member_record(const char *bundle, uint16_t port, uint16_t prio, uint16_t key) {
  std::vector<uint8_t> r(100, 0);
  r[0] = 100;
  r[1] = 18;
  r[8] = 0xA1;
  r[10] = 88;
  const size_t n = strlen(bundle);
  memcpy(&r[12], bundle, n);
  r[25] = static_cast<uint8_t>(n);
  r[26] = 1;
  memcpy(&r[28], &port, 2);
  memcpy(&r[30], &prio, 2);
  memcpy(&r[32], &key, 2);
  return r;
}

ifd_t *bundle_dev, *members[2];

// Each board's ports have LACP priorities of their own.
constexpr uint16_t port_prio(int board, int port) { return static_cast<uint16_t>(0x80 + 16 * board + port); }

int configure(int self) {
  int e;
  const uint8_t mac[6] = {0x02, 0x00, 0x00, 0x00, 0xae, static_cast<uint8_t>(self)};
  uint8_t sdl[18] = {18, 18, 0, 0, 0, 0, 0, 0, 6, 0, 6, 0};
  memcpy(sdl + 12, mac, 6);
  {
    tst::bracket b(RTCB_TYPE_IFD, IFOP_ADD);
    tst::dev_request r("ae0", kBundleIndex);
    r.media.ifm_porttype = AE_PORTTYPE_AE;
    r.req.idr_addr1 = reinterpret_cast<struct sockaddr *>(sdl);
    if ((e = r.run(IFOP_ADD, &bundle_dev)) != 0) return 100 + e;
  }
  {
    // The bundle's unit through the interface layer's unit request, with
    // the forwarding side's unit records.
    tst::bracket b(RTCB_TYPE_IFL, IFOP_ADD);
    if ((e = tst::unit_request("ae0", 0, 70).run(IFOP_ADD)) != 0) return 200 + e;
  }
  aeifd_of(bundle_dev)->aeifd_lacp.options.mode = AE_LACP_ACTIVE;
  aeifd_of(bundle_dev)->aeifd_lacp.options.periodic = 2;
  for (int i = 0; i < 2; i++) {
    const std::string name = "em" + std::to_string(i);
    // The board's PRO/1000 ports are there from boot: the daemon only
    // brings them up.
    if ((e = tst::add_or_bring_up(name, static_cast<uint16_t>(kBundleIndex + 1 + i), &members[i])) != 0) return 300 + e;
    if (members[i] == nullptr || members[i]->ifd_ops.mfilter == nullptr) return 350;
    {
      tst::bracket b(RTCB_TYPE_IFL, IFOP_ADD);
      if ((e = tst::unit_request(name, 0, 71u + static_cast<uint32_t>(i)).run(IFOP_ADD)) != 0) return 400 + e;
    }
    tst::bracket b(RTCB_TYPE_IFF, IFOP_ADD);
    std::vector<uint8_t> rec = member_record("ae0.0", static_cast<uint16_t>(i + 1), port_prio(self, i), kKeys[self]);
    tst::family_request f(name, 0, IF_AF_AE);
    f.req.ifr_addr = reinterpret_cast<struct sockaddr *>(rec.data());
    if ((e = f.run(IFOP_ADD)) != 0) return 500 + e;
  }
  return 0;
}

const struct ae_child *port_of(int i) { return ae_child_of(bundle_dev, members[i]); }
bool collecting(int i) {
  const struct ae_child *c = port_of(i);
  const uint8_t both = LACP_STATE_COLLECTING | LACP_STATE_DISTRIBUTING;
  return c != nullptr && c->aec_mux_state == AE_MUX_COLLECTING_DISTRIBUTING &&
         (c->aec_port.actor_oper_state & both) == both;
}
bool bundle_up() { return !(bundle_dev->ifd_status & IFDS_DOWN); }

// Sleeps a tick at a time until `done` holds: the milliseconds it took,
// or -1 when it did not within the limit.
template <typename F>
long wait_for(F done) {
  for (int waited = 0; waited < kWaitSecondsMax * hz; waited++) {
    if (done()) return waited * 1000L / hz;
    (void)tsleep(&sleeper, PZERO, "aewait", 1);
  }
  return -1;
}

int run_node(struct thread *td, void *) {
  const int self = node();
  int in_kernel = 0;
  result("userspace_off", kernel_sysctlbyname(td, "net.link.ether.lacp.enable_userspace", nullptr, nullptr,
                                              &in_kernel, sizeof in_kernel, nullptr, 0));
  char sys[] = "02:00:00:00:5a:0N";
  sys[sizeof sys - 2] = static_cast<char>('0' + self);
  result("system_mac", kernel_sysctlbyname(td, "net.link.ether.lacp.system_mac_address", nullptr, nullptr, sys,
                                           sizeof sys, nullptr, 0));
  result("ae_kind", ifd_add_find(3, "ae0") != nullptr);
  // The other engine drivers' kinds join the same tree from their modules.
  for (const char *dev : kEngineKindDevices)
    result((std::string("kind_") + dev).c_str(), ifd_add_find(static_cast<unsigned>(strlen(dev)), dev) != nullptr);
  result("configure", configure(self));
  {
    const ifl_t *u = bundle_dev != nullptr ? ifl_find(bundle_dev, 0) : nullptr;
    result("unit_records", u != nullptr && u->ifl_pfe != nullptr && u->ifl_agg.stats != nullptr);
  }
  if (bundle_dev == nullptr || members[0] == nullptr || members[1] == nullptr) {
    td->td_retval[0] = 0;
    return 0;
  }
  for (int i = 0; i < 2; i++) {
    int found = 0;
    (void)i802_filter_walk(ifd_i802_filter_list(members[i], nullptr),
                           [](void *arg, struct i802_filter *f) {
                             if (memcmp(f->if8_addr, marker_macaddr, 6) == 0) *static_cast<int *>(arg) = 1;
                             return 0;
                           },
                           &found);
    result(("slow_group" + std::to_string(i)).c_str(), found);
  }
  // A PRO/1000 port keeps no Ethernet driver state for its bundle: its
  // LACP priority is its member family's.
  for (int i = 0; i < 2; i++) {
    const std::string n = std::to_string(i);
    result(("drv_state" + n).c_str(), ether_ifd_drv_state(members[i]) != nullptr);
    result(("actor_prio" + n).c_str(), port_of(i)->aec_actor_port_prio);
  }
  result("down_before", bundle_up() ? 0 : 1);
  result("bundle_up", wait_for([] { return collecting(0) && collecting(1) && bundle_up(); }));
  result("selected_up", aeifd_of(bundle_dev)->ae_selected);
  for (int i = 0; i < 2; i++) {
    const struct lacp_port &p = port_of(i)->aec_port;
    const std::string n = std::to_string(i);
    result(("partner_key" + n).c_str(), p.partner.key);
    result(("partner_port" + n).c_str(), p.partner.port);
    result(("partner_sys" + n).c_str(), p.partner.sys[5]);
    result(("partner_prio" + n).c_str(), p.partner.port_prio);
  }
  // The partner's PDUs stop: at the short timeout the port's partner
  // expires and it stops collecting, still selected; at the next one it is
  // defaulted and unselected.
  result("link_lost", wait_for([] { return !collecting(1); }));
  result("expired", port_of(1)->aec_port.rx_state == LACP_RX_EXPIRED ? 1 : 0);
  result("defaulted", wait_for([] { return port_of(1)->aec_port.rx_state == LACP_RX_DEFAULTED; }));
  result("other_kept", collecting(0) ? 1 : 0);
  result("up_while_lost", bundle_up() ? 1 : 0);
  result("selected_lost", aeifd_of(bundle_dev)->ae_selected);
  result("regained", wait_for([] { return collecting(0) && collecting(1) && bundle_up(); }));
  result("selected_again", aeifd_of(bundle_dev)->ae_selected);
  // The bundle's STP option goes into its members' driver states; the
  // PRO/1000 members have none, so no change of theirs is reported.
  {
    const struct timeval t[2] = {members[0]->ifd_change_time, members[1]->ifd_change_time};
    struct iftlv_opcode stp[] = {{110, 1}};
    struct rts_msg_info opts = {};
    opts.type = AE_TLV_OPTIONS;
    opts.u.if_opcode.ops = stp;
    opts.u.if_opcode.ops_count = 1;
    result("stp_option", if_pfe_ae_ifdconfig_tlv(AE_TLV_OPTIONS, bundle_dev, nullptr, &opts));
    result("stp_stored", static_cast<const uint8_t *>(bundle_dev->ifd_pfe->drv_state)[4]);
    int same = 1;
    for (int i = 0; i < 2; i++)
      if (members[i]->ifd_change_time.tv_sec != t[i].tv_sec || members[i]->ifd_change_time.tv_usec != t[i].tv_usec)
        same = 0;
    result("stp_members_unchanged", same);
  }
  // The other kernel may still wait for the PDUs that bring it back.
  (void)tsleep(&sleeper, PZERO, "aelinger", 3 * hz);
  // Then the bundle runs without LACP: its members, with no driver state
  // to mark, stay in it while their links are up.
  {
    struct rts_msg_info off = {};
    off.type = AE_TLV_LACP;
    off.u.lacp_aggr_options.mode = AE_LACP_OFF;
    off.u.lacp_aggr_options.periodic = 2;
    result("lacp_off", if_pfe_ae_ifdconfig_tlv(AE_TLV_LACP, bundle_dev, nullptr, &off));
    result("lacp_off_mode", aeifd_of(bundle_dev)->aeifd_lacp.options.mode);
    (void)tsleep(&sleeper, PZERO, "aeoff", hz / 2);
    result("up_lacp_off", bundle_up() ? 1 : 0);
  }
  td->td_retval[0] = 0;
  return 0;
}

int end_run(struct thread *, void *) {
  fflush(stderr);
  _exit(kAllDone);
}

void ae_node_main() {
  usys::call(kRun, {});
  usys::call(kEnd, {});
}

void install(void *) {
  hosted_program_register("aenode", ae_node_main);
  sysent[kRun] = {0, run_node, 0};
  sysent[kEnd] = {0 | SYF_MPSAFE, end_run, 0};
}
SYSINIT(lacp_boot_programs, SI_SUB_EXEC, SI_ORDER_ANY, install, nullptr);

// ---- the test process ----

testboot::run parse(const std::string &console, int status) {
  testboot::run r;
  r.console = console;
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  size_t at = 0;
  while ((at = r.console.find("RESULT ", at)) != std::string::npos) {
    size_t sp = r.console.find(' ', at + 7), nl = r.console.find('\n', at);
    r.results[r.console.substr(at + 7, sp - at - 7)] = atoi(r.console.substr(sp + 1, nl - sp - 1).c_str());
    at = nl;
  }
  return r;
}

bool said(const std::string &console, const char *name) {
  return console.find(std::string("RESULT ") + name + " ") != std::string::npos;
}

std::string run_tshark(const std::string &cap, const std::string &args) {
  std::string out;
  if (FILE *p = popen(("tshark -r " + cap + " " + args + " 2>&1").c_str(), "r")) {
    char line[512];
    while (fgets(line, sizeof line, p) != nullptr) out += line;
    pclose(p);
  }
  return out;
}

// The packets an interface of this process's namespace received.
uint64_t rx_packets(const std::string &ifname) {
  uint64_t n = 0;
  if (FILE *f = fopen("/proc/net/dev", "r")) {
    char line[512];
    while (fgets(line, sizeof line, f) != nullptr) {
      const char *c = strchr(line, ':');
      std::string name(line, c != nullptr ? static_cast<size_t>(c - line) : 0);
      name.erase(0, name.find_first_not_of(' '));
      if (c != nullptr && name == ifname) {
        unsigned long long bytes = 0, packets = 0;
        if (sscanf(c + 1, "%llu %llu", &bytes, &packets) == 2) n = packets;
      }
    }
    fclose(f);
  }
  return n;
}

// Moves this process into a network namespace of its own with the veth
// pairs ae0i-ae1i (board 0's port i faces board 1's), IPv6 off so that
// Linux adds no frames of its own; "" on success, else why not.
std::string veth_cables() {
  if (geteuid() != 0) return "root, to make a network namespace and veth pairs";
  if (system("ip -V > /dev/null 2>&1") != 0) return "the ip command (iproute2)";
  if (unshare(CLONE_NEWNET) != 0) return std::string("a network namespace of the test's (") + strerror(errno) + ")";
  // A kernel without IPv6 adds nothing either, so a failure here is fine.
  (void)system("sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1 > /dev/null 2>&1");
  for (const char *i : {"0", "1"}) {
    const std::string a = std::string("ae0") + i, b = std::string("ae1") + i;
    if (system(("ip link add " + a + " type veth peer name " + b + " > /dev/null 2>&1").c_str()) != 0)
      return "a veth pair (the veth driver)";
    if (system(("ip link set " + a + " up && ip link set " + b + " up").c_str()) != 0) return "veth ends up";
  }
  return "";
}

enum class wiring { unix_datagrams, veth_pairs };

void bundle_case(wiring w) {
  const bool veth = w == wiring::veth_pairs;
  const std::string root = testboot::root_image({{"sbin/init", "#hosted aenode\\n"}});
  if (root.empty()) GTEST_SKIP() << "xorriso is missing (scripts/setup installs it)";
  const std::string dir = testing::TempDir(), pid = std::to_string(getpid());
  // own[k][i]: the path board k's port i binds; cable[k][i]: the cable's
  // end it sends to.
  std::string own[2][2], cable[2][2];
  int ends[2][2];
  for (int k = 0; k < 2; k++)
    for (int i = 0; i < 2; i++) {
      const std::string tag = std::to_string(k) + std::to_string(i) + "." + pid;
      own[k][i] = dir + "/ae_port" + tag;
      cable[k][i] = dir + "/ae_cable" + tag;
    }
  if (!veth) {
    const std::string opened = aecable::open_ends(cable, ends);
    ASSERT_EQ(opened, "");
  }
  const std::string cap = dir + "/ae_cable1." + pid + ".pcap";
  auto port = [&](int k, int i) {
    return veth ? "packet:ae" + std::to_string(k) + std::to_string(i) : "dgram:" + own[k][i] + "," + cable[k][i];
  };
  pid_t pids[2];
  int consoles[2];
  for (int k = 0; k < 2; k++) {
    const std::string mac = k == 0 ? "02:00:00:00:0a:0" : "02:00:00:00:0b:0";
    testboot::started b = testboot::start(root, {"aetest.node=" + std::to_string(k)}, "", {}, 32u << 20,
                                          testboot::pro1000_ports(2, {{"frameport.0", port(k, 0)},
                                                                      {"frameport.0.mac", mac + "0"},
                                                                      {"frameport.1", port(k, 1)},
                                                                      {"frameport.1.mac", mac + "1"}}),
                                          0, true);
    ASSERT_GE(b.pid, 0);
    pids[k] = b.pid;
    consoles[k] = b.console;
  }
  // The cable comes out once both saw the bundle up, and goes back in once
  // both saw the link go.
  const aecable::outcome o = aecable::run(
      pids, consoles, own, veth ? nullptr : ends, veth ? "" : cap, 4 * kWaitSecondsMax,
      [](const std::string &c0, const std::string &c1) { return said(c0, "bundle_up") && said(c1, "bundle_up"); },
      [](const std::string &c0, const std::string &c1) { return said(c0, "defaulted") && said(c1, "defaulted"); },
      [veth](bool in) {
        if (veth) (void)system(in ? "ip link set ae01 up" : "ip link set ae01 down");
      });
  testboot::run r[2];
  for (int k = 0; k < 2; k++) r[k] = parse(o.console[k], o.status[k]);
  testboot::remove_image(root);
  for (int k = 0; !veth && k < 2; k++)
    for (int i = 0; i < 2; i++) {
      close(ends[k][i]);
      unlink(cable[k][i].c_str());
      unlink(own[k][i].c_str());
    }
  for (int k = 0; k < 2; k++) {
    SCOPED_TRACE(k == 0 ? "board 0" : "board 1");
    const testboot::run &x = r[k];
    ASSERT_EQ(x.exit_code, kAllDone) << x.console;
    EXPECT_EQ(x.result("userspace_off"), 0) << x.console;
    EXPECT_EQ(x.result("system_mac"), 0) << x.console;
    EXPECT_EQ(x.result("ae_kind"), 1) << "the start-up registers the bundle kind";
    for (const char *dev : kEngineKindDevices)
      EXPECT_EQ(x.result((std::string("kind_") + dev).c_str()), 1) << "the start-up registers the kind of " << dev;
    ASSERT_EQ(x.result("configure"), 0) << x.console;
    EXPECT_EQ(x.result("unit_records"), 1) << "the bundle unit has its forwarding-side records";
    EXPECT_EQ(x.result("slow_group0"), 1) << "the bundle's slow-protocols group is in each port's filter";
    EXPECT_EQ(x.result("slow_group1"), 1);
    for (int i = 0; i < 2; i++) {
      const std::string n = std::to_string(i);
      EXPECT_EQ(x.result(("drv_state" + n).c_str()), 0) << "em" << i << " has no driver state of its own";
      EXPECT_EQ(x.result(("actor_prio" + n).c_str()), port_prio(k, i)) << "em" << i << "'s priority is its family's";
    }
    EXPECT_EQ(x.result("down_before"), 1) << "no port collects before any PDU was heard";
    // Fast periodic PDUs, the two-second aggregation wait and one answer.
    EXPECT_GE(x.result("bundle_up"), 0) << x.console;
    EXPECT_EQ(x.result("selected_up"), 2);
    for (const char *port : {"0", "1"}) {
      EXPECT_EQ(x.result((std::string("partner_key") + port).c_str()), kKeys[1 - k]) << port;
      EXPECT_EQ(x.result((std::string("partner_port") + port).c_str()), port[0] == '0' ? 1 : 2) << port;
      EXPECT_EQ(x.result((std::string("partner_sys") + port).c_str()), 1 - k) << port;
      EXPECT_EQ(x.result((std::string("partner_prio") + port).c_str()), port_prio(1 - k, port[0] - '0')) << port;
    }
    // The pulled cable: the short timeout expires its partner; the other
    // link keeps the bundle up.
    EXPECT_GE(x.result("link_lost"), 0) << x.console;
    EXPECT_EQ(x.result("expired"), 1);
    EXPECT_GE(x.result("defaulted"), 0) << x.console;
    EXPECT_EQ(x.result("other_kept"), 1);
    EXPECT_EQ(x.result("up_while_lost"), 1);
    EXPECT_EQ(x.result("selected_lost"), 1);
    EXPECT_GE(x.result("regained"), 0) << x.console;
    EXPECT_EQ(x.result("selected_again"), 2);
    // The bundle's settings meet members without driver state.
    EXPECT_EQ(x.result("stp_option"), 0) << x.console;
    EXPECT_EQ(x.result("stp_stored"), 1);
    EXPECT_EQ(x.result("stp_members_unchanged"), 1) << "no member change is reported for a state it lacks";
    EXPECT_EQ(x.result("lacp_off"), 0) << x.console;
    EXPECT_EQ(x.result("lacp_off_mode"), AE_LACP_OFF);
    EXPECT_EQ(x.result("up_lacp_off"), 1) << "the members stay in the bundle without LACP";
  }
  EXPECT_TRUE(o.pulled && o.plugged);
  if (veth) {
    // Linux carried the frames; the Unix-datagram case decodes them.
    EXPECT_GT(rx_packets("ae10"), 8u);
    EXPECT_GT(rx_packets("ae01"), 8u);
    return;
  }
  EXPECT_GT(o.lost, 0u) << "both ends kept sending into the pulled cable";
  EXPECT_GT(o.carried[0], 8u);
  if (system("command -v tshark >/dev/null 2>&1") != 0) {
    unlink(cap.c_str());
    GTEST_SKIP() << "tshark is not installed: the cable's capture is not decoded";
  }
  // What crossed the second cable, as tshark reads it: LACPDUs from both
  // systems with their keys and ports, and among them ports in sync that
  // collect and distribute.
  const std::string fields = run_tshark(
      cap, "-Y lacp -T fields -e lacp.actor.sysid -e lacp.actor.key -e lacp.actor.port -e lacp.actor.state "
           "-e lacp.partner.key");
  const std::string expert = run_tshark(cap, "-q -z expert,warn");
  unlink(cap.c_str());
  EXPECT_NE(fields.find("02:00:00:00:5a:00\t10\t2\t"), std::string::npos) << fields.substr(0, 400);
  EXPECT_NE(fields.find("02:00:00:00:5a:01\t20\t2\t"), std::string::npos) << fields.substr(0, 400);
  EXPECT_NE(fields.find("0x3f\t20"), std::string::npos) << "active, short, aggregating, in sync, collecting, distributing: "
                                                        << fields.substr(0, 400);
  EXPECT_NE(fields.find("0x3f\t10"), std::string::npos) << fields.substr(0, 400);
  EXPECT_EQ(expert.find("Malformed"), std::string::npos) << expert;
}

TEST(lacp_boot, TwoKernelsBringABundleUpLoseALinkAndRegainIt) { bundle_case(wiring::unix_datagrams); }

TEST(lacp_boot, OverTwoVethPairs) {
  const std::string missing = veth_cables();
  if (!missing.empty()) GTEST_SKIP() << "the veth cables need " << missing;
  bundle_case(wiring::veth_pairs);
}

}  // namespace
