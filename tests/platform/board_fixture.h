#pragma once
// A router board at the point where machine start-up identifies it: the
// hosted board with a board profile and chassis settings, the kernel's
// early memory and environment, and every platform record as a fresh boot
// leaves it.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "board_platform.h"
#include "console.h"
#include "kmem_hooks.h"
#include "pmap_fixture.h"
#include "dev/ichsmb/ichsmb.h"
#include "dev/piixsmb/piix_smb.h"
#include "netpfe/pfe_peer.h"
#include "../netpfe/peer_records.h"
#include "nettnp/tnp.h"
#include "platform/qrv_bootdev.h"
#include "platform/qrv_chsmb.h"
#include "platform/qrv_mastership.h"
#include "platform/qrv_mcluster.h"
#include "platform/qrv_prodinfo.h"
#include "platform/qrv_re.h"
#include "platform/qrv_re_ops.h"
#include "platform/qrv_syscaps.h"
#include "machine/clock.h"
#include "machine/pci_cfgreg.h"
#include "sys/eventhandler.h"
#include "sys/reboot.h"
#include "sys/systm.h"


using settings_t = std::vector<std::pair<std::string, std::string>>;

// The SMBus host: the PIIX4 at 0:7.3 with its registers at 0x1000, or the
// ICH model's registers at 0x1020.
inline settings_t with_smbus(settings_t s, const char *host = "piix") {
  s.push_back({"smb.host", host});
  s.push_back({"pci.dev.0", "0:7.3 8086:7113 0c0500 cfg=0x90:0x01 cfg=0x91:0x10"});
  return s;
}

class Board : public ::testing::Test {
 protected:
  // Identifies the board as machine start-up does.
  void identify(const settings_t &settings = {}, const std::vector<std::string> &env = {}, uint32_t howto = 0) {
    delete k_;
    reset_platform();
    k_ = new early_kernel(settings, env, howto);
    // The fresh board's timer is unprogrammed: DELAY programs it again.
    timer0_max_count = timer0_real_max_count = 0;
    bootverbose = (howto & RB_VERBOSE) != 0;
    kmem::log().clear();
    // Product identification registers shutdown handlers.
    if (!eventhandler_lists_initted) eventhandler_init(nullptr);
    qrv_set_re_type();
  }
  // And attaches the SMBus host that with_smbus plugged in.
  static void attach_smbus() {
    ASSERT_NE(pci_cfgregopen(), 0);
    ASSERT_EQ(piix_smb_attach_bsf(0, 7, 3), 0);
  }
  void TearDown() override {
    bootverbose = 0;
    delete k_;
    k_ = nullptr;
  }
  static void reset_platform() {
    qrv_re_reset();
    qrv_prodinfo_reset();
    qrv_syscaps_reset();
    qrv_mastership_reset();
    pavrin_bootdev_reset();
    tnp_reset();
    peer_records::reset();
    chsmb_reset_cache();
    piix_smb_reset();
    ichsmb_reset();
    smb_ctlr_read = piix_smb_ctlr_read;
    smb_ctlr_write = piix_smb_ctlr_write;
    smb_ctlr_get_stats = piix_smb_ctlr_get_stats;
    smb_hw_group_select_vector = nullptr;
    smb_hw_error_recovery_vector = nullptr;
    mcluster_init(15, 15, 0);
    qrv_reboot_reason = 0;
  }
  // Log lines kept by the hooked kern_log, as one text.
  static std::string logged() {
    std::string all;
    for (auto &l : kmem::log()) all += l.second;
    return all;
  }
  early_kernel *k_ = nullptr;
};
