// A RAM-parity NMI on a machine whose memory controller found a multi-bit
// error: the trap code panics with the controller's report, or kills the
// process when told not to panic.
#include <gtest/gtest.h>

#include <string>

#include "board.h"
#include "capture.h"
#include "machine/clock.h"
#include "machine/mem_ecc.h"
#include "machine/pci_cfgreg.h"
#include "machine/trap.h"
#include "sys/signal.h"
#include "sys/systm.h"
#include "user_space.h"

extern "C" {
extern int trapsignal_last_sig;
extern int trapsignal_count;
extern int panic_on_nmi;
void pci_cfgregopen_reset(void);
}

namespace {

class EccNmi : public ::testing::Test {
 protected:
  user_space us;
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The same memory, now with a parity error latched and an 82845 whose
    // status names a multi-bit error at 0x24680.
    board_config cfg;
    cfg.memsize = 32u << 20;
    // An old PCI BIOS: no routing table to look for.
    cfg.settings = {{"nmi_parity", "1"}, {"pcibios.version", "0x0200"}, {"clock", "virtual"},
                    {"pci.host", "0x8086:0x1a30"},
                    {"pci.host.regs", "0x7c:4:0x00200000,0xc8:2:0x0002,0x80:4:0x2468"}};
    board_load(cfg);
    startrtclock();  // the mechanism probe waits on the timer
    pci_cfgregopen_reset();
    ASSERT_EQ(pci_cfgregopen(), 1);
    uint8_t bus;
    ecc_mbe_check = nullptr;
    ASSERT_NE(legacy_pcib_is_host_bridge(0, 0, 0, 0x1a308086, 6, 0, &bus), nullptr);
    ASSERT_EQ(ecc_mbe_check, intel82845_check);
    capture::clear();
    trapsignal_count = 0, trapsignal_last_sig = 0;
  }
  struct trapframe user_nmi() {
    struct trapframe tf = {};
    tf.tf_trapno = T_NMI;
    tf.tf_eip = 0x08048000;
    tf.tf_cs = UCSEL;
    tf.tf_ss = tf.tf_ds = tf.tf_es = tf.tf_fs = UDSEL;
    tf.tf_esp = static_cast<int32_t>(0xbfbfe000);
    tf.tf_eflags = static_cast<int32_t>(PSL_RESERVED | PSL_I);
    return tf;
  }
};

TEST_F(EccNmi, PanicsWithTheControllersReport) {
  panic_on_nmi = 1;
  struct trapframe tf = user_nmi();
  EXPECT_DEATH(trap(&tf), "panic: \nECC: MBE detected at address 0x24680 memory\n");
}

TEST_F(EccNmi, KillsTheProcessWhenNotPanicking) {
  panic_on_nmi = 0;
  int before = qrv_re_eccmbecount;
  struct trapframe tf = user_nmi();
  trap(&tf);
  panic_on_nmi = 1;
  EXPECT_EQ(trapsignal_count, 1);
  EXPECT_EQ(trapsignal_last_sig, SIGKILL);
  EXPECT_EQ(qrv_re_eccmbecount, before + 1);
  EXPECT_EQ(qrv_re_eccmbe_nmi, 0) << "the trap code took the report";
  bool logged = false;
  for (auto &l : capture::log()) logged |= l.second == "\nECC: MBE detected at address 0x24680 memory\n";
  EXPECT_TRUE(logged);
}

}  // namespace
