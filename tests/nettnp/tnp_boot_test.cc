// Two booted hosted kernels on one internal Ethernet segment: each board's
// NIC 0 is one end of a pair of Unix datagram sockets, and the two kernels
// run side by side on the host clock. Init configures the internal device
// em0, its unit, the TNP family and this engine's TNP address (routing
// engine 0 on one board, 1 on the other) through the interface layer's
// requests, then waits until the other engine's hellos have marked it in
// the presence bitmap (an engine's own bit is never set by hellos).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "boot_in_process.h"
#include "if_tst.h"
#include "imgact_hosted.h"
#include "nettnp/tnp.h"
#include "sys/kenv.h"
#include "sys/kernel.h"
#include "sys/proc.h"
#include "sys/socket.h"
#include "sys/sysctl.h"
#include "sys/sysent.h"
#include "sys/systm.h"
#include "usys.h"

namespace {

constexpr int32_t kRun = 218, kEnd = 219;
constexpr int kAllDone = 44;
constexpr int kWaitTicksMax = 10;  // seconds, in units of hz
constexpr uint32_t kUnitIndex = 64;  // above the reserved local units

void result(const char *name, long v) { fprintf(stderr, "RESULT %s %ld\n", name, v); }

int sleeper;

int configure(const char *dev, uint32_t addr) {
  int e;
  {
    tst::bracket b(RTCB_TYPE_IFD, IFOP_ADD);
    if ((e = tst::dev_request(dev, 1).run(IFOP_ADD)) != 0) return 100 + e;
  }
  {
    tst::bracket b(RTCB_TYPE_IFL, IFOP_ADD);
    if ((e = tst::unit_request(dev, 0, kUnitIndex).run(IFOP_ADD)) != 0) return 200 + e;
  }
  {
    tst::bracket b(RTCB_TYPE_IFF, IFOP_ADD);
    if ((e = tst::family_request(dev, 0, AF_TNP).run(IFOP_ADD)) != 0) return 300 + e;
  }
  tst::bracket b(RTCB_TYPE_IFA, IFOP_ADD);
  tst::addr_request a(dev, 0, AF_TNP, 32);
  uint32_t net = __builtin_bswap32(addr);
  a.req.iar_items[1] = {32, &net};
  if ((e = a.run(IFOP_ADD)) != 0) return 400 + e;
  return 0;
}

int run_node(struct thread *td, void *) {
  char which[8] = {};
  (void)getenv_string("tnptest.node", which, sizeof which);
  const int node = which[0] == '1' ? 1 : 0;
  const uint32_t self = node == 0 ? TNP_NODE_RE0 : TNP_NODE_RE1, peer = node == 0 ? TNP_NODE_RE1 : TNP_NODE_RE0;
  result("configure", configure("em0", self));
  // The other engine's bit: routing engine 0 of chassis 0 is bit 0, engine 1 bit 16.
  const uint32_t other = node == 0 ? 1u << 16 : 1u << 0;
  int waited = 0;
  for (; waited < kWaitTicksMax * hz && (tnp_re_presence_bitmap & other) == 0; waited++)
    (void)tsleep(&sleeper, PZERO, "tnpwait", 1);
  result("waited_ms", waited * 1000L / hz);
  result("peer_known", tnp_neighbor_lookup(peer, nullptr) != nullptr);
  uint32_t bitmap = 0;
  size_t len = sizeof bitmap;
  (void)kernel_sysctlbyname(td, "net.tnp.re_presence_bitmap", &bitmap, &len, nullptr, 0, nullptr, 0);
  result("presence", static_cast<long>(bitmap));
  // The other engine may still be waiting for our next hellos.
  (void)tsleep(&sleeper, PZERO, "tnplinger", 3 * hz);
  td->td_retval[0] = 0;
  return 0;
}

int end_run(struct thread *, void *) {
  fflush(stderr);
  _exit(kAllDone);
}

void tnp_node_main() {
  usys::call(kRun, {});
  usys::call(kEnd, {});
}

void install(void *) {
  hosted_program_register("tnpnode", tnp_node_main);
  sysent[kRun] = {0, run_node, 0};
  sysent[kEnd] = {0 | SYF_MPSAFE, end_run, 0};
}
SYSINIT(tnp_boot_programs, SI_SUB_EXEC, SI_ORDER_ANY, install, nullptr);

TEST(TnpBoot, TwoKernelsOnOneSegmentBecomeNeighbours) {
  const std::string root = testboot::root_image({{"sbin/init", "#hosted tnpnode\\n"}});
  if (root.empty()) GTEST_SKIP() << "xorriso is missing (scripts/setup installs it)";
  const std::string dir = testing::TempDir();
  const std::string a = dir + "/tnp_seg_a", b = dir + "/tnp_seg_b";
  testboot::started k0 = testboot::start(root, {"tnptest.node=0"}, "", {}, 32u << 20,
                                         {{"frameport.0", "dgram:" + a + "," + b}}, 0, true);
  testboot::started k1 = testboot::start(root, {"tnptest.node=1"}, "", {}, 32u << 20,
                                         {{"frameport.0", "dgram:" + b + "," + a},
                                          {"frameport.0.mac", "02:00:00:00:01:01"}},
                                         0, true);
  const testboot::run r0 = testboot::collect(k0), r1 = testboot::collect(k1);
  testboot::remove_image(root);
  for (const testboot::run *r : {&r0, &r1}) {
    SCOPED_TRACE(r == &r0 ? "routing engine 0" : "routing engine 1");
    const int other = r == &r0 ? 1 << 16 : 1 << 0;
    ASSERT_EQ(r->exit_code, kAllDone) << r->console;
    EXPECT_EQ(r->result("configure"), 0) << r->console;
    EXPECT_EQ(r->result("peer_known"), 1) << r->console;
    EXPECT_EQ(r->result("presence"), other) << "each marks the other: " << r->console;
    // Hellos go once a second and the second one marks presence; the other
    // kernel may start up to a second later.
    EXPECT_LE(r->result("waited_ms"), 3000) << r->console;
    EXPECT_NE(r->console.find(r == &r0 ? "TNPv3: adding neighbor 0x00000005 to interface em0."
                                       : "TNPv3: adding neighbor 0x00000004 to interface em0."),
              std::string::npos)
        << r->console;
  }
}

}  // namespace
