// The listener processes as a kernel process runs them: they run under
// Giant unless the network is marked MP-safe, as the proxies and the open
// timeouts they share the pending lists and peer tables with do, and
// leave it while they sleep.
#include <gtest/gtest.h>

#include "kernel_threads.h"
#include "net/netisr.h"
#include "netpfe/pfe_peer.h"
#include "platform/qrv_syscaps.h"
#include "sys/mutex.h"

namespace {

class pfe_listen_process : public KernelThreads {
 protected:
  void SetUp() override {
    KernelThreads::SetUp();
    saved_caps_ = *qrv_cap_p;
    saved_mpsafe_ = debug_mpsafenet;
    // Neither master nor backup, and no permission yet: the listener waits
    // for one.
    qrv_cap_p->sys_master = 0;
    qrv_cap_p->sys_backup = 0;
  }
  void TearDown() override {
    debug_mpsafenet = saved_mpsafe_;
    *qrv_cap_p = saved_caps_;
    KernelThreads::TearDown();
  }
  struct qrv_kernel_caps saved_caps_ = {};
  int saved_mpsafe_ = 0;
};

TEST_F(pfe_listen_process, TheServicesListenerTakesGiantAndLeavesItAsleep) {
  struct row {
    const char *what;
    int mpsafe;
    bool waits_for_giant;
  };
  for (const row r : {row{"a network under Giant", 0, true}, row{"an MP-safe network", 1, false}}) {
    SCOPED_TRACE(r.what);
    debug_mpsafenet = r.mpsafe;
    mtx_lock(&Giant);
    kthread *k = spawn(100, [] { if_pic_listen(); });
    run_all();
    if (r.waits_for_giant) {
      EXPECT_NE(k->td.td_blocked, nullptr) << "it waits for the Giant the test holds";
      EXPECT_EQ(k->td.td_wchan, nullptr);
    } else {
      EXPECT_EQ(k->td.td_blocked, nullptr);
      EXPECT_STREQ(k->td.td_wmesg, "pic_noconn");
    }
    mtx_unlock(&Giant);
    run_all();
    EXPECT_EQ(k->td.td_blocked, nullptr);
    EXPECT_STREQ(k->td.td_wmesg, "pic_noconn") << "asleep for a permission to listen";
    EXPECT_TRUE(mtx_trylock(&Giant)) << "left while it sleeps";
    mtx_unlock(&Giant);
  }
}

}  // namespace
