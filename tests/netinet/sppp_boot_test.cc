// Two booted kernels facing each other across a Cisco HDLC serial line.
// Each board's NIC 0 is one end of a Unix datagram pair whose other end is
// an engine stand-in in this test (tests/peer): the kernel configures its
// internal unit and TNP address, a serial device that lives on that engine
// (its frames leave as TTP link-layer output, the engine's link-layer
// input reaches the device's Cisco HDLC input) and its unit, with
// keepalives once a second on the host clock. The engines join their
// serial ports with the serial wire. Once both ends have heard each other
// the test cuts the line: each kernel declares its link down at the fourth
// keepalive it sent without hearing from the other.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "if_tst.h"
#include "imgact_hosted.h"
#include "net/if_ift.h"
#include "net/if_spppsubr.h"
#include "net/if_tree.h"
#include "netinet/ip_icmp.h"
#include "netinet/ip_var.h"
#include "net/route.h"
#include "netpfe/if_pfe_ttp.h"
#include "../support/engine_device.h"
#include "nettnp/tnp.h"
#include "platform/qrv_syscaps.h"
#include "ppp_channel.h"
#include "boot_pair.h"
#include "ip6_datagrams.h"
#include "sys/kenv.h"
#include "sys/kernel.h"
#include "sys/proc.h"
#include "sys/sysent.h"
#include "sys/systm.h"
#include "usys.h"

namespace {

constexpr int32_t kRunCisco = 218, kEnd = 219, kRunPpp = 220, kRunCisco6 = 224, kRunPpp6 = 226;  // the frame-relay line test has 221, 223 and 225, the ATM one 227-228
constexpr int kAllDone = 47;
constexpr uint32_t kTnpUnit = 64, kSerialUnit = 90;
constexpr uint16_t kSerialDev = 60;
constexpr uint32_t kEngine = 0x10;  // the engine of slot 0 on each board's segment
constexpr int kWaitSeconds = 30;

// ---- the kernel side ----

int sleeper;
ifd_t serial_dev;

void result(const char *name, long v) { fprintf(stderr, "RESULT %s %ld\n", name, v); }

void nap() { (void)tsleep(&sleeper, PZERO, "spppwait", hz / 20 > 0 ? hz / 20 : 1); }

// The serial device on the engine of slot 0, of a link kind, and its unit.
ifl_t *serial_unit(uint8_t link) {
  qrv_cap_p->master_copy = 1;
  qrv_cap_p->not_lcc_master = 1;
  qrv_cap_p->peer_master = 1;
  result("tnp", tst::configure_tnp_unit("em0", kTnpUnit, TNP_NODE_RE0));
  snprintf(serial_dev.ifd_name, IFD_NAMELEN, "se-0/0/0");
  serial_dev.ifd_index = kSerialDev;
  serial_dev.ifd_mtu = 1500;
  serial_dev.ifd_media.ifd_link = link;
  if (link == SPPP_LINK_PPP) serial_dev.ifd_encap = PPP_ENCAP_PPP;
  serial_dev.ifd_ops.output = if_pfe_ttp_output;
  result("device", ift_insert(&ifdevtable, &serial_dev, kSerialDev));
  ifd_add(&serial_dev);
  // What the engine's device configuration would give it: its slot, and the
  // input of its link kind for what the engine hands up.
  (void)engine_device::record(&serial_dev, 0, link == SPPP_LINK_PPP ? sppp_input : ciscohdlc_input);
  // No engine announced itself: the transport's fallback address is the engine's.
  ttp_output_addr = kEngine;
  iflconfig_req r{};
  r.ilr_index = kSerialUnit;
  ifl_t *unit = nullptr;
  result("unit", sppp_iflconfig(&serial_dev, nullptr, IFOP_ADD, &r, &unit));
  if (unit == nullptr) return nullptr;
  struct sppp_ka_values ka = {1, 0, 0};
  sppp_ka_config(&serial_dev, unit, &ka);
  return unit;
}

int run_cisco(struct thread *, void *) {
  ifl_t *unit = serial_unit(SPPP_LINK_CISCO);
  if (unit == nullptr) return 0;
  struct ppp_ifl *pp = ppp_ifl_of(unit);
  const int limit = kWaitSeconds * 20;
  int waited = 0;
  for (; waited < limit && pp->pp_ka_rcvd < 3; waited++) nap();
  result("heard", pp->pp_ka_rcvd >= 3);
  // Each keepalive heard resets the count of those sent since.
  uint32_t rcvd = pp->pp_ka_rcvd, sent_then = pp->pp_ka_sent;
  for (waited = 0; waited < limit && !(serial_dev.ifd_status & SPPP_LINKDOWN); waited++) {
    if (pp->pp_ka_rcvd != rcvd) {
      rcvd = pp->pp_ka_rcvd;
      sent_then = pp->pp_ka_sent;
    }
    nap();
  }
  result("down", (serial_dev.ifd_status & SPPP_LINKDOWN) != 0);
  result("sent_unheard", static_cast<long>(pp->pp_ka_sent - sent_then));
  result("missed", pp->pp_missed);
  return 0;
}

// Both ends with an IPv6 family: once each hears the other's keepalives,
// three datagrams each way, from 2001:db8:60::<end + 1> to the other end.
int run_cisco6(struct thread *, void *) {
  char which[8] = {};
  (void)getenv_string("spppboot.end", which, sizeof which);
  const unsigned i = which[0] == '1' ? 1 : 0;
  ifl_t *unit = serial_unit(SPPP_LINK_CISCO);
  if (unit == nullptr) return 0;
  iffconfig_req fr{};
  fr.ifr_af = IF_AF_INET6;
  iff_t *family = nullptr;
  result("family", sppp_iffconfig(unit, nullptr, IFOP_ADD, &fr, &family, 0));
  if (family == nullptr) return 0;
  struct ppp_ifl *pp = ppp_ifl_of(unit);
  const int limit = kWaitSeconds * 20;
  int waited = 0;
  for (; waited < limit && pp->pp_ka_rcvd < 2; waited++) nap();
  result("heard", pp->pp_ka_rcvd >= 2);
  uint8_t src[16], dst[16];
  ip6_datagrams::address(0x60, i + 1, src);
  ip6_datagrams::address(0x60, 2 - i, dst);
  int sent = 0;
  for (unsigned seq = 1; seq <= 3; seq++) sent += ip6_datagrams::send(family, src, dst, 100 + 100 * i, seq) == 0;
  result("sent6", sent);
  for (waited = 0; waited < limit && ip6_datagrams::got().count < 3; waited++) nap();
  const ip6_datagrams::received got = ip6_datagrams::got();
  result("got6", got.count);
  result("rcvif6", got.last_rcvif);
  result("len6", got.last_len);
  result("src6", got.last_src[15] | got.last_src[5] << 8);
  result("dst6", got.last_dst[15] | got.last_dst[5] << 8);
  // The other end may still be waiting for the last of ours.
  for (int t = 0; t < 20; t++) nap();
  return 0;
}

// ---- a PPP end: the test daemon beside the kernel ----

std::unique_ptr<test_pppd::daemon> ppp_daemon;
iff_t *ppp_family;
const uint32_t kAddr[2] = {0x0a090901, 0x0a090902};  // host order
const char *const kName[2] = {"east", "west"};
const char *const kSecret[2] = {"east-secret", "west-secret"};

// An ICMP echo request from `src` to `dst` (host order), through IPv4 output.
int send_echo(uint32_t src, uint32_t dst, uint16_t seq) {
  uint8_t p[84] = {0x45, 0, 0, sizeof p, 0, 0, 0, 0, 64, 1};
  for (int i = 0; i < 4; i++) {
    p[12 + i] = static_cast<uint8_t>(src >> (24 - 8 * i));
    p[16 + i] = static_cast<uint8_t>(dst >> (24 - 8 * i));
  }
  p[20] = 8;
  p[24] = 0x42;
  p[26] = static_cast<uint8_t>(seq >> 8);
  p[27] = static_cast<uint8_t>(seq);
  uint32_t sum = 0;
  for (size_t i = 20; i < sizeof p; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  p[22] = static_cast<uint8_t>(~sum >> 8);
  p[23] = static_cast<uint8_t>(~sum);
  struct mbuf *m = m_devget(p, sizeof p, 0, 0, nullptr);
  return m != nullptr ? ip_output(m, rt_table_get(AF_INET, 0), nullptr, 0, nullptr) : ENOBUFS;
}

// Pumps the daemon for `ticks` naps, its restart timer once a second.
void serve_daemon(int ticks) {
  for (int t = 0; t < ticks; t++) {
    ppp_daemon->pump();
    if (t % 20 == 19) ppp_daemon->restart();
    nap();
  }
}

int run_ppp(struct thread *, void *) {
  char which[8] = {};
  (void)getenv_string("spppboot.end", which, sizeof which);
  const int i = which[0] == '1' ? 1 : 0;
  ifl_t *unit = serial_unit(SPPP_LINK_PPP);
  if (unit == nullptr) return 0;
  result("options", test_pppd::credentials(unit, kName[i], kSecret[i]));
  iffconfig_req fr{};
  fr.ifr_af = AF_INET;
  result("family", sppp_iffconfig(unit, nullptr, IFOP_ADD, &fr, &ppp_family, 0));
  test_pppd::config c;
  c.magic = i == 0 ? 0x1a2b3c4d : 0x5e6f7081;
  c.local = kAddr[i];
  c.require = i == 0 ? test_pppd::auth::pap : test_pppd::auth::chap;
  c.name = kName[i];
  c.secret = kSecret[i];
  c.peer_name = kName[1 - i];
  c.peer_secret = kSecret[1 - i];
  ppp_daemon = std::make_unique<test_pppd::daemon>(c, test_pppd::unit_channel(&serial_dev, unit, &ppp_family));
  ppp_daemon->start();
  const int limit = kWaitSeconds * 20;
  int waited = 0;
  for (; waited < limit && !(ppp_daemon->ipcp_opened() && ppp_family->iff_addrs != nullptr); waited += 20)
    serve_daemon(20);
  struct ppp_ifl *pp = ppp_ifl_of(unit);
  result("ipcp", ppp_daemon->ipcp_opened() && ppp_family->iff_addrs != nullptr);
  result("authenticated", ppp_daemon->authenticated());
  result("lcp_state", pp->pp_lcp_state);
  // Three pings each way, answered by the other kernel's ICMP.
  const uint32_t replies = icmpstat.icps_inhist[0];
  int sent = 0;
  for (uint16_t seq = 1; seq <= 3; seq++) sent += send_echo(kAddr[i], kAddr[1 - i], seq) == 0;
  serve_daemon(40);
  result("pings_sent", sent);
  result("ping_replies", static_cast<long>(icmpstat.icps_inhist[0] - replies));
  // Keepalives run in the kernels: echoes answered there, none reach the
  // daemon. Each end serves until it has answered two of the other's
  // echoes and had two of its own answered, so that the other end's count
  // holds too before either goes on.
  for (waited = 0; waited < limit && !(pp->pp_echo_replies >= 2 && uppp_proto_stats[UPPP_ST_ECHO_REPLY_IN] >= 2);
       waited += 20)
    serve_daemon(20);
  result("echo_replies_sent", pp->pp_echo_replies >= 2);
  result("echoes_at_daemon", ppp_daemon->stats().echo_in);
  if (i == 1) return 0;  // the second kernel stops here
  uint32_t answered = uppp_proto_stats[UPPP_ST_ECHO_REPLY_IN], sent_then = pp->pp_ka_sent;
  for (waited = 0; waited < limit && !(serial_dev.ifd_status & SPPP_LINKDOWN); waited++) {
    if (uppp_proto_stats[UPPP_ST_ECHO_REPLY_IN] != answered) {
      answered = uppp_proto_stats[UPPP_ST_ECHO_REPLY_IN];
      sent_then = pp->pp_ka_sent;
    }
    ppp_daemon->pump();
    nap();
  }
  result("down", (serial_dev.ifd_status & SPPP_LINKDOWN) != 0);
  result("sent_unanswered", static_cast<long>(pp->pp_ka_sent - sent_then));
  result("missed", pp->pp_missed);
  return 0;
}

// Each kernel with the test daemon opening IPCP and IPV6CP: three IPv6
// datagrams each way, from 2001:db8:62::<end + 1> to the other end.
iff_t *ppp_family6;
int run_ppp6(struct thread *, void *) {
  char which[8] = {};
  (void)getenv_string("spppboot.end", which, sizeof which);
  const unsigned i = which[0] == '1' ? 1 : 0;
  ifl_t *unit = serial_unit(SPPP_LINK_PPP);
  if (unit == nullptr) return 0;
  result("options", test_pppd::credentials(unit, kName[i], kSecret[i]));
  iffconfig_req fr{};
  fr.ifr_af = AF_INET;
  result("family", sppp_iffconfig(unit, nullptr, IFOP_ADD, &fr, &ppp_family, 0));
  fr.ifr_af = IF_AF_INET6;
  result("family6", sppp_iffconfig(unit, nullptr, IFOP_ADD, &fr, &ppp_family6, 0));
  if (ppp_family6 == nullptr) return 0;
  test_pppd::config c;
  c.magic = i == 0 ? 0x1a2b3c4d : 0x5e6f7081;
  c.local = kAddr[i];
  c.require = test_pppd::auth::pap;
  c.name = kName[i];
  c.secret = kSecret[i];
  c.peer_name = kName[1 - i];
  c.peer_secret = kSecret[1 - i];
  c.ipv6_id = 0x0200000000000001ull + i;
  ppp_daemon = std::make_unique<test_pppd::daemon>(
      c, test_pppd::unit_channel(&serial_dev, unit, &ppp_family, &ppp_family6));
  ppp_daemon->start();
  const int limit = kWaitSeconds * 20;
  for (int waited = 0; waited < limit && !ppp_daemon->ipv6cp_opened(); waited += 20) serve_daemon(20);
  // The other end may open a little later: a second more.
  serve_daemon(20);
  result("ipv6cp", ppp_daemon->ipv6cp_opened());
  result("peer_id", static_cast<long>(ppp_daemon->peer_ipv6_id() & 0xff));
  result("record_errors", ppp_daemon->stats().record_errors);
  uint8_t src[16], dst[16];
  ip6_datagrams::address(0x62, i + 1, src);
  ip6_datagrams::address(0x62, 2 - i, dst);
  int sent = 0;
  for (unsigned seq = 1; seq <= 3; seq++) sent += ip6_datagrams::send(ppp_family6, src, dst, 100 + 100 * i, seq) == 0;
  result("sent6", sent);
  for (int waited = 0; waited < limit && ip6_datagrams::got().count < 3; waited++) {
    ppp_daemon->pump();
    nap();
  }
  const ip6_datagrams::received got = ip6_datagrams::got();
  result("got6", got.count);
  result("rcvif6", got.last_rcvif);
  result("len6", got.last_len);
  result("src6", got.last_src[15] | got.last_src[5] << 8);
  result("dst6", got.last_dst[15] | got.last_dst[5] << 8);
  serve_daemon(20);
  return 0;
}

int end_run(struct thread *, void *) {
  fflush(stderr);
  _exit(kAllDone);
}

void cisco_node_main() {
  usys::call(kRunCisco, {});
  usys::call(kEnd, {});
}
void cisco6_node_main() {
  usys::call(kRunCisco6, {});
  usys::call(kEnd, {});
}
void ppp6_node_main() {
  usys::call(kRunPpp6, {});
  usys::call(kEnd, {});
}
void ppp_node_main() {
  usys::call(kRunPpp, {});
  usys::call(kEnd, {});
}

void install(void *) {
  hosted_program_register("cisconode", cisco_node_main);
  hosted_program_register("pppnode", ppp_node_main);
  hosted_program_register("cisco6node", cisco6_node_main);
  hosted_program_register("ppp6node", ppp6_node_main);
  sysent[kRunCisco] = {0, run_cisco, 0};
  sysent[kRunPpp] = {0, run_ppp, 0};
  sysent[kRunCisco6] = {0, run_cisco6, 0};
  sysent[kRunPpp6] = {0, run_ppp6, 0};
  sysent[kEnd] = {0 | SYF_MPSAFE, end_run, 0};
}
SYSINIT(sppp_boot_programs, SI_SUB_EXEC, SI_ORDER_ANY, install, nullptr);

// ---- the test side ----

extern "C" void __real_raw_if_input(struct mbuf *m, int proto);
// What goes up the raw-interface sockets of protocol 4 reaches the daemon.
extern "C" void __wrap_raw_if_input(struct mbuf *m, int proto) {
  if (!test_pppd::deliver_raw(ppp_daemon.get(), m, proto)) __real_raw_if_input(m, proto);
}

using boot_pair::line_run;

// Two kernels booted with the init program, their engines and the line.
bool boot_line(const char *program, uint64_t cut_after, uint32_t linktype, line_run *out) {
  boot_pair::pair_spec spec;
  spec.program = program;
  spec.end_variable = "spppboot.end";
  spec.name = "sppp_boot";
  spec.wait_seconds = kWaitSeconds;
  spec.line.dev_index = kSerialDev;
  spec.line.unit_index = kSerialUnit;
  spec.line.engine_addr = kEngine;
  spec.line.kernel_addr = TNP_NODE_RE0;
  spec.line.cut_after = cut_after;
  spec.line.linktype = linktype;
  return boot_pair::boot(spec, out);
}

// tshark's fields of the capture, and its expert lines at warning level
// and above; the capture goes.
std::pair<std::string, std::string> decode(const std::string &cap, const std::string &fields) {
  std::string f, expert;
  if (FILE *p = popen(("tshark -r " + cap + " -T fields " + fields + " 2>/dev/null").c_str(), "r")) {
    char line[256];
    while (fgets(line, sizeof line, p) != nullptr) f += line;
    pclose(p);
  }
  if (FILE *p = popen(("tshark -q -z expert,warn -r " + cap + " 2>/dev/null").c_str(), "r")) {
    char line[256];
    while (fgets(line, sizeof line, p) != nullptr) expert += line;
    pclose(p);
  }
  unlink(cap.c_str());
  return {f, expert};
}
bool have_tshark() { return system("command -v tshark >/dev/null 2>&1") == 0; }
size_t count(const std::string &s, const std::string &what) {
  size_t n = 0;
  for (size_t at = 0; (at = s.find(what, at)) != std::string::npos; at++) n++;
  return n;
}

TEST(sppp_boot, TwoKernelsKeepACiscoHdlcLineUpAndEachDeclaresItDownAtTheFourthUnansweredKeepalive) {
  line_run run;
  if (!boot_line("cisconode", 6, 104, &run)) GTEST_SKIP() << "xorriso is missing (scripts/setup installs it)";
  ASSERT_TRUE(run.o.bound);
  EXPECT_TRUE(run.o.cut) << "the line carried " << run.o.to_line[0] << " and " << run.o.to_line[1];
  for (int i = 0; i < 2; i++) {
    const testboot::run &r = run.r[i];
    SCOPED_TRACE(i == 0 ? "first kernel" : "second kernel");
    ASSERT_EQ(r.exit_code, kAllDone) << r.console;
    for (const char *step : {"tnp", "device", "unit"}) EXPECT_EQ(r.result(step), 0) << step << ": " << r.console;
    EXPECT_EQ(r.result("heard"), 1) << r.console;
    EXPECT_EQ(r.result("down"), 1) << r.console;
    // The kernel's loop polls: it may notice the last keepalive heard only
    // after its own next one went out, so it counts 3 or 4 sent since; the
    // rule itself (down at the fourth) is checked on the test clock in
    // sppp.ASilentPeerIsDeclaredDownAtTheFourthRunOnce.
    EXPECT_GE(r.result("sent_unheard"), 3) << r.console;
    EXPECT_LE(r.result("sent_unheard"), 4) << r.console;
    EXPECT_EQ(r.result("missed"), 0xffff);
    EXPECT_EQ(count(r.console, "se-0/0/0.0 down: no keepalive."), 1u) << r.console;
  }
  if (!have_tshark()) {
    unlink(run.capture.c_str());
    GTEST_SKIP() << "tshark is not installed: the line's capture is not decoded";
  }
  const auto [fields, expert] = decode(run.capture, "-e chdlc.protocol -e slarp.ptype");
  EXPECT_GE(count(fields, "0x8035\t2\n"), 12u) << "SLARP keepalives both ways: " << fields;
  EXPECT_EQ(expert.find_first_not_of(" \t\n"), std::string::npos) << expert;
}

TEST(sppp_boot, TwoKernelsCarryIpv6AcrossACiscoHdlcLine) {
  line_run run;
  if (!boot_line("cisco6node", 0, 104, &run)) GTEST_SKIP() << "xorriso is missing (scripts/setup installs it)";
  ASSERT_TRUE(run.o.bound);
  for (int i = 0; i < 2; i++) {
    const testboot::run &r = run.r[i];
    SCOPED_TRACE(i == 0 ? "first kernel" : "second kernel");
    ASSERT_EQ(r.exit_code, kAllDone) << r.console;
    for (const char *step : {"tnp", "device", "unit", "family"}) EXPECT_EQ(r.result(step), 0) << step << ": " << r.console;
    EXPECT_EQ(r.result("heard"), 1) << r.console;
    EXPECT_EQ(r.result("sent6"), 3) << r.console;
    EXPECT_EQ(r.result("got6"), 3) << r.console;
    EXPECT_EQ(r.result("rcvif6"), kSerialUnit);
    EXPECT_EQ(r.result("len6"), 200 - 100 * i) << "the other end's datagrams";
    EXPECT_EQ(r.result("src6"), 0x6000 + 2 - i);
    EXPECT_EQ(r.result("dst6"), 0x6000 + 1 + i);
  }
  if (!have_tshark()) {
    unlink(run.capture.c_str());
    GTEST_SKIP() << "tshark is not installed: the line's capture is not decoded";
  }
  const auto [fields, expert] =
      decode(run.capture, "-Y ipv6 -e chdlc.address -e chdlc.protocol -e ipv6.src -e ipv6.dst -e ipv6.plen");
  EXPECT_EQ(count(fields, "0x0f\t0x86dd\t2001:db8:60::1\t2001:db8:60::2\t60\n"), 3u) << fields;
  EXPECT_EQ(count(fields, "0x0f\t0x86dd\t2001:db8:60::2\t2001:db8:60::1\t160\n"), 3u) << fields;
  EXPECT_EQ(expert.find_first_not_of(" \t\n"), std::string::npos) << expert;
}

// Each kernel with the test PPP daemon: LCP, PAP one way and CHAP the
// other, IPCP; pings answered by the other kernel's ICMP; echoes answered
// in the kernels. Then the second kernel stops, and the first declares its
// link down at the fourth echo request without a reply.
TEST(sppp_boot, TwoKernelsWithTheDaemonOpenPppCarryPingsAndTheSurvivorGoesDownAtTheFourthUnansweredEcho) {
  line_run run;
  if (!boot_line("pppnode", 0, 9, &run)) GTEST_SKIP() << "xorriso is missing (scripts/setup installs it)";
  ASSERT_TRUE(run.o.bound);
  for (int i = 0; i < 2; i++) {
    const testboot::run &r = run.r[i];
    SCOPED_TRACE(i == 0 ? "first kernel" : "second kernel");
    ASSERT_EQ(r.exit_code, kAllDone) << r.console;
    for (const char *step : {"tnp", "device", "unit", "options", "family"})
      EXPECT_EQ(r.result(step), 0) << step << ": " << r.console;
    EXPECT_EQ(r.result("ipcp"), 1) << r.console;
    EXPECT_EQ(r.result("authenticated"), 1) << r.console;
    EXPECT_EQ(r.result("lcp_state"), 5);
    EXPECT_EQ(r.result("pings_sent"), 3) << r.console;
    EXPECT_EQ(r.result("ping_replies"), 3) << r.console;
    EXPECT_EQ(r.result("echo_replies_sent"), 1) << r.console;
    EXPECT_EQ(r.result("echoes_at_daemon"), 0);
  }
  const testboot::run &survivor = run.r[0];
  EXPECT_EQ(survivor.result("down"), 1) << survivor.console;
  EXPECT_EQ(survivor.result("sent_unanswered"), 4) << survivor.console;
  EXPECT_EQ(survivor.result("missed"), 0xffff);
  EXPECT_EQ(count(survivor.console, "se-0/0/0.0 down: no keepalive."), 1u) << survivor.console;
  if (!have_tshark()) {
    unlink(run.capture.c_str());
    GTEST_SKIP() << "tshark is not installed: the line's capture is not decoded";
  }
  const auto [fields, expert] = decode(run.capture, "-e frame.protocols -e icmp.type");
  for (const char *proto : {"ppp:lcp\t", "ppp:pap\t", "ppp:chap\t", "ppp:ipcp\t"})
    EXPECT_NE(fields.find(proto), std::string::npos) << proto << "\n" << fields;
  EXPECT_EQ(count(fields, "ppp:ip:icmp:data\t8\n"), 6u) << fields;
  EXPECT_EQ(count(fields, "ppp:ip:icmp:data\t0\n"), 6u) << fields;
  EXPECT_EQ(expert.find_first_not_of(" \t\n"), std::string::npos) << expert;
}

TEST(sppp_boot, TwoKernelsWithTheDaemonOpenIpv6cpAndCarryIpv6AcrossPpp) {
  line_run run;
  if (!boot_line("ppp6node", 0, 9, &run)) GTEST_SKIP() << "xorriso is missing (scripts/setup installs it)";
  ASSERT_TRUE(run.o.bound);
  for (int i = 0; i < 2; i++) {
    const testboot::run &r = run.r[i];
    SCOPED_TRACE(i == 0 ? "first kernel" : "second kernel");
    ASSERT_EQ(r.exit_code, kAllDone) << r.console;
    for (const char *step : {"tnp", "device", "unit", "options", "family", "family6", "record_errors"})
      EXPECT_EQ(r.result(step), 0) << step << ": " << r.console;
    EXPECT_EQ(r.result("ipv6cp"), 1) << r.console;
    EXPECT_EQ(r.result("peer_id"), 2 - i);
    EXPECT_EQ(r.result("sent6"), 3) << r.console;
    EXPECT_EQ(r.result("got6"), 3) << r.console;
    EXPECT_EQ(r.result("rcvif6"), kSerialUnit);
    EXPECT_EQ(r.result("len6"), 200 - 100 * i) << "the other end's datagrams";
    EXPECT_EQ(r.result("src6"), 0x6200 + 2 - i);
    EXPECT_EQ(r.result("dst6"), 0x6200 + 1 + i);
  }
  if (!have_tshark()) {
    unlink(run.capture.c_str());
    GTEST_SKIP() << "tshark is not installed: the line's capture is not decoded";
  }
  const auto [fields, expert] =
      decode(run.capture, "-e ppp.protocol -e ipv6.src -e ipv6.dst -e ipv6.plen");
  EXPECT_GE(count(fields, "0x8057\t\t\t\n"), 4u) << "IPV6CP both ways: " << fields;
  EXPECT_EQ(count(fields, "0x0057\t2001:db8:62::1\t2001:db8:62::2\t60\n"), 3u) << fields;
  EXPECT_EQ(count(fields, "0x0057\t2001:db8:62::2\t2001:db8:62::1\t160\n"), 3u) << fields;
  EXPECT_EQ(expert.find_first_not_of(" \t\n"), std::string::npos) << expert;
}

}  // namespace
