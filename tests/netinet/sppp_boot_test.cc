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

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "boot_in_process.h"
#include "if_tst.h"
#include "imgact_hosted.h"
#include "net/if_ift.h"
#include "net/if_spppsubr.h"
#include "net/if_tree.h"
#include "netpfe/if_pfe_ttp.h"
#include "nettnp/tnp.h"
#include "platform/qrv_syscaps.h"
#include "serial_engines.h"
#include "sys/kenv.h"
#include "sys/kernel.h"
#include "sys/proc.h"
#include "sys/sysent.h"
#include "sys/systm.h"
#include "usys.h"

namespace {

constexpr int32_t kRun = 218, kEnd = 219;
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

int run_end(struct thread *, void *) {
  qrv_cap_p->master_copy = 1;
  qrv_cap_p->not_lcc_master = 1;
  qrv_cap_p->peer_master = 1;
  result("tnp", tst::configure_tnp_unit("em0", kTnpUnit, TNP_NODE_RE0));
  snprintf(serial_dev.ifd_name, IFD_NAMELEN, "se-0/0/0");
  serial_dev.ifd_index = kSerialDev;
  serial_dev.ifd_mtu = 1500;
  serial_dev.ifd_media.ifd_link = SPPP_LINK_CISCO;
  serial_dev.ifd_ops.output = if_pfe_ttp_output;
  result("device", ift_insert(&ifdevtable, &serial_dev, kSerialDev));
  ifd_add(&serial_dev);
  // What the engine's device configuration would give it: its slot, and the
  // Cisco HDLC input for what the engine hands up.
  struct pfe_ifd rec{};
  rec.pi_fpc_slot = 0;
  rec.pi_input = ciscohdlc_input;
  pfe_test_ifd_set(&serial_dev, &rec);
  pfe_test_ttp_type(2, 1);  // forwarding engines are in use, the one of slot 0 ready
  pfe_test_ttp_peer(2, 0, kEngine);
  iflconfig_req r{};
  r.ilr_index = kSerialUnit;
  ifl_t *unit = nullptr;
  result("unit", sppp_iflconfig(&serial_dev, nullptr, IFOP_ADD, &r, &unit));
  if (unit == nullptr) return 0;
  struct sppp_ka_values ka = {1, 0, 0};
  sppp_ka_config(&serial_dev, unit, &ka);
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

int end_run(struct thread *, void *) {
  fflush(stderr);
  _exit(kAllDone);
}

void serial_node_main() {
  usys::call(kRun, {});
  usys::call(kEnd, {});
}

void install(void *) {
  hosted_program_register("serialnode", serial_node_main);
  sysent[kRun] = {0, run_end, 0};
  sysent[kEnd] = {0 | SYF_MPSAFE, end_run, 0};
}
SYSINIT(sppp_boot_programs, SI_SUB_EXEC, SI_ORDER_ANY, install, nullptr);

// ---- the test side ----

TEST(sppp_boot, TwoKernelsKeepACiscoHdlcLineUpAndEachDeclaresItDownAtTheFourthUnansweredKeepalive) {
  const std::string root = testboot::root_image({{"sbin/init", "#hosted serialnode\\n"}});
  if (root.empty()) GTEST_SKIP() << "xorriso is missing (scripts/setup installs it)";
  // Runs of this test elsewhere on the machine must not share the sockets.
  const std::string dir = testing::TempDir(), pid = std::to_string(getpid());
  serial_engines::setup s;
  for (int i = 0; i < 2; i++) {
    s.own[i] = dir + "/sppp_engine" + std::to_string(i) + "." + pid;
    s.kernel[i] = dir + "/sppp_kernel" + std::to_string(i) + "." + pid;
  }
  s.engine_addr = kEngine;
  s.kernel_addr = TNP_NODE_RE0;
  s.dev_index = kSerialDev;
  s.unit_index = kSerialUnit;
  s.cut_after = 6;
  s.capture = dir + "/sppp_boot." + pid + ".pcap";
  s.linktype = 104;  // Cisco HDLC
  std::atomic<bool> stop{false};
  serial_engines::outcome o;
  std::thread engines([&] { o = serial_engines::run(s, stop, 3 * kWaitSeconds * 1000); });
  testboot::started k[2];
  for (int i = 0; i < 2; i++) {
    char mac[32];
    snprintf(mac, sizeof mac, "02:00:00:00:0%d:01", i);
    k[i] = testboot::start(root, {}, "", {}, 32u << 20,
                           {{"frameport.0", "dgram:" + s.kernel[i] + "," + s.own[i]}, {"frameport.0.mac", mac}}, 0,
                           true);
  }
  testboot::run r[2];
  for (int i = 0; i < 2; i++) r[i] = testboot::collect(k[i]);
  stop = true;
  engines.join();
  testboot::remove_image(root);
  ASSERT_TRUE(o.bound);
  EXPECT_TRUE(o.cut) << "the line carried " << o.to_line[0] << " and " << o.to_line[1];
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE(i == 0 ? "first kernel" : "second kernel");
    ASSERT_EQ(r[i].exit_code, kAllDone) << r[i].console;
    EXPECT_EQ(r[i].result("tnp"), 0) << r[i].console;
    EXPECT_EQ(r[i].result("device"), 0);
    EXPECT_EQ(r[i].result("unit"), 0) << r[i].console;
    EXPECT_EQ(r[i].result("heard"), 1) << r[i].console;
    EXPECT_EQ(r[i].result("down"), 1) << r[i].console;
    EXPECT_EQ(r[i].result("sent_unheard"), 4) << r[i].console;
    EXPECT_EQ(r[i].result("missed"), 0xffff);
    EXPECT_NE(r[i].console.find("se-0/0/0.0 down: no keepalive."), std::string::npos) << r[i].console;
  }
  if (system("command -v tshark >/dev/null 2>&1") != 0) {
    unlink(s.capture.c_str());
    GTEST_SKIP() << "tshark is not installed: the line's capture is not decoded";
  }
  std::string fields;
  if (FILE *p = popen(("tshark -r " + s.capture + " -T fields -e chdlc.protocol -e slarp.ptype 2>/dev/null").c_str(),
                      "r")) {
    char line[256];
    while (fgets(line, sizeof line, p) != nullptr) fields += line;
    pclose(p);
  }
  std::string expert;
  if (FILE *p = popen(("tshark -q -z expert,warn -r " + s.capture + " 2>/dev/null").c_str(), "r")) {
    char line[256];
    while (fgets(line, sizeof line, p) != nullptr) expert += line;
    pclose(p);
  }
  unlink(s.capture.c_str());
  size_t keepalives = 0;
  for (size_t at = 0; (at = fields.find("0x8035\t2\n", at)) != std::string::npos; at++) keepalives++;
  EXPECT_GE(keepalives, 12u) << "SLARP keepalives both ways: " << fields;
  EXPECT_EQ(expert.find_first_not_of(" \t\n"), std::string::npos) << expert;
}

}  // namespace
