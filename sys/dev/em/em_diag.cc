// A PRO/1000 port's diagnostic modes: internal loopback through the PHY at
// 1000 Mb/s full duplex (mode 1) and the promiscuous external mode (mode
// 2), as the shared diagnostic framework asks for them.

#include "dev/em/if_emvar.h"

#include "machine/clock.h"
#include "platform/qrv_prodinfo.h"

namespace {

constexpr uint32_t kLoopbackFlag = 0x1;
constexpr uint16_t kPhyCtrlReset1000Full = 0x9140, kPhyCtrl1000Full = 0x8140, kPhyCtrlLoopback = 0x4140;
constexpr uint16_t kPhyLoopbackBit = 0x4000;
constexpr uint32_t kCtrlLinkUp = 0x40, kCtrlInvertLoss = 0x80;
constexpr uint32_t kRctlLoopbackMode = 0xC0;
constexpr uint32_t kM88SpecCtrl = 16, kM88PageSelect = 29, kM88PageData = 30;

int is_mode(void *port, int mode) { return em_is_mode(static_cast<em_adapter *>(port), mode); }

void set_mode(void *port, int mode, int on) {
  auto *a = static_cast<em_adapter *>(port);
  ifd_t *ifd = &a->ec.ed_ifd;
  if (mode == 1) {
    if (on) {
      a->diag_flags |= kLoopbackFlag;
      em_set_loopback(a);
    } else {
      a->diag_flags &= ~kLoopbackFlag;
      em_disable_loopback(a);
    }
  } else if (mode == 2) {
    if (on) {
      ifd->ifd_status |= EM_IFD_PROMISC;
      em_set_promisc(a);
    } else {
      ifd->ifd_status &= ~EM_IFD_PROMISC;
      em_disable_promisc(a);
    }
  }
}

void start(void *port) { em_start_locked(&static_cast<em_adapter *>(port)->ec.ed_ifd); }

}  // namespace

const struct fxp_diag_ops em_diag_callbacks = {is_mode, set_mode, start};

extern "C" int em_is_mode(const struct em_adapter *adapter, int mode) {
  const bool loopback = (adapter->diag_flags & kLoopbackFlag) != 0;
  const bool promisc = (adapter->ec.ed_ifd.ifd_status & EM_IFD_PROMISC) != 0;
  switch (mode) {
    case 1: return loopback;
    case 2: return promisc;
    case 3: return loopback || (!qrv_brimwold_simulation && promisc);
    default: return 0;
  }
}

extern "C" void em_set_loopback(struct em_adapter *adapter) {
  em_hw *hw = &adapter->hw;
  const bool m88 = hw->phy_type == em_phy_m88;
  hw->autoneg = 0;
  if (m88) {
    (void)em_write_phy_reg(hw, kM88SpecCtrl, 0x0808);
    (void)em_write_phy_reg(hw, PHY_CTRL, kPhyCtrlReset1000Full);
    (void)em_write_phy_reg(hw, PHY_CTRL, kPhyCtrl1000Full);
  }
  (void)em_write_phy_reg(hw, PHY_CTRL, kPhyCtrlLoopback);
  uint32_t ctrl = em_read_reg(hw, EM_CTRL);
  ctrl &= ~EM_CTRL_SPD_SEL;
  ctrl |= EM_CTRL_FRCSPD | EM_CTRL_FRCDPX | EM_CTRL_SPD_1000 | EM_CTRL_FD;
  if (hw->media_type != em_media_type_copper || !m88) {
    if (!(em_read_reg(hw, EM_STATUS) & EM_STATUS_FD)) ctrl |= kCtrlLinkUp | kCtrlInvertLoss;
  } else {
    ctrl |= kCtrlInvertLoss;
  }
  em_write_reg(hw, EM_CTRL, ctrl);
  if (m88) {
    (void)em_write_phy_reg(hw, kM88PageSelect, 0x1F);
    (void)em_write_phy_reg(hw, kM88PageData, 0x8FFC);
    (void)em_write_phy_reg(hw, kM88PageSelect, 0x1F);
    (void)em_write_phy_reg(hw, kM88PageData, 0x8FF0);
  }
  DELAY(500);
}

extern "C" void em_disable_loopback(struct em_adapter *adapter) {
  em_hw *hw = &adapter->hw;
  em_write_reg(hw, EM_RCTL, em_read_reg(hw, EM_RCTL) & ~kRctlLoopbackMode);
  hw->autoneg = 1;
  uint16_t phy_ctrl = 0;
  if (em_read_phy_reg(hw, PHY_CTRL, &phy_ctrl) == 0 && (phy_ctrl & kPhyLoopbackBit)) {
    (void)em_write_phy_reg(hw, PHY_CTRL, static_cast<uint16_t>(phy_ctrl & ~kPhyLoopbackBit));
    (void)em_phy_reset(hw);
  }
  em_stop(adapter);
  DELAY(5000);
  em_init_locked(adapter);
}
