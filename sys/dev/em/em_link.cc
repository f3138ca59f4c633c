// The PRO/1000 link: flow-control defaults, copper set-up per PHY, forced
// speed and duplex, fiber and SERDES autonegotiation with the forced-link
// fallback, the periodic link check, pause resolution, speed and duplex,
// and SmartSpeed.

#include "dev/em/if_em_hw.h"

#include "machine/clock.h"

namespace {

// TXCW_ANE also serves as state: em_check_for_link clears it when it forces the link and later
// reads it back to tell a forced SERDES link from a negotiated one.
constexpr uint32_t TXCW_ANE = 0x80000000, TXCW_FD = 0x20, TXCW_PAUSE = 0x80, TXCW_ASM_DIR = 0x100;
constexpr uint32_t RXCW_C = 0x20000000, RXCW_SYNCH = 0x40000000, RXCW_IV = 0x08000000;
constexpr uint32_t TCTL_COLD_SHIFT = 12, COLLISION_DISTANCE = 0x40;
// 0xDD includes ICR_LSC (0x4), so restoring this mask turns link-change interrupts back on
// together with the others.
constexpr uint32_t IMS_ENABLE_MASK = 0xDD, ICR_LSC = 0x4;
constexpr uint32_t SCTL_DISABLE_SERDES_LOOPBACK = 0x0400;
constexpr uint16_t EEPROM_WORD0F_PAUSE_MASK = 0x3000, EEPROM_WORD0F_ASM_DIR = 0x2000;

// The link bit in the MII status register latches low, so the first read may report a loss that is
// already over. The second read gives the present state, and it is the value callers get. v is
// usable only when the return is 0.
int read_status_twice(em_hw *hw, uint16_t *v) {
  int rc = em_read_phy_reg(hw, PHY_STATUS, v);
  if (rc == 0) rc = em_read_phy_reg(hw, PHY_STATUS, v);
  return rc;
}

// em_smartspeed, copper_postconfig and em_get_speed_and_duplex test em_phy_igp alone, so this
// wider test cannot replace theirs.
bool is_igp(const em_hw *hw) { return hw->phy_type == em_phy_igp || hw->phy_type == em_phy_igp_2; }
// True only for the two MAC types that need em_polarity_reversal_workaround at a forced 10 Mb/s.
// Both em_phy_force_speed_duplex and em_check_for_link rely on it.
bool forced_10_without_autoneg(const em_hw *hw) {
  return (hw->mac_type == em_82543 || hw->mac_type == em_82544) && !hw->autoneg &&
         (hw->forced_speed_duplex == em_10_full || hw->forced_speed_duplex == em_10_half);
}

// Value of the SWDPIN1 bit that means light is present: set on fiber MACs after the 82544, clear
// on earlier ones. SERDES callers skip the comparison, since for them the 0 returned here carries
// no meaning.
uint32_t signal_of(const em_hw *hw) {
  return hw->media_type == em_media_type_fiber && hw->mac_type > em_82544 ? EM_CTRL_SWDPIN1 : 0;
}

// The advertisement registers are written before the restart bit, because the new negotiation
// sends what they hold at that moment. PHY_CTRL is read and modified so that its other bits
// survive.
int restart_autoneg(em_hw *hw) {
  int rc = em_phy_setup_autoneg(hw);
  if (rc != 0) return rc;
  uint16_t ctrl;
  if ((rc = em_read_phy_reg(hw, PHY_CTRL, &ctrl)) != 0) return rc;
  return em_write_phy_reg(hw, PHY_CTRL, static_cast<uint16_t>(ctrl | MII_CR_AUTO_NEG_EN | MII_CR_RESTART_AUTO_NEG));
}

// Speed and duplex are settled in the MAC before flow control, because em_config_fc_after_link_up
// takes the duplex from the MAC's status register. On MACs before the 82544, em_config_mac_to_phy
// sets the collision distance itself.
int copper_postconfig(em_hw *hw) {
  int rc;
  if (hw->mac_type >= em_82544) em_config_collision_dist(hw);
  else if ((rc = em_config_mac_to_phy(hw)) != 0) return rc;
  if ((rc = em_config_fc_after_link_up(hw)) != 0) return rc;
  if (hw->phy_type == em_phy_igp) return em_config_dsp_after_link_change(hw, 1);
  return EM_SUCCESS;
}

}  // namespace

// Replaces only the collision-distance field of TCTL: the old field is masked out, then 0x40 << 12
// = 0x40000 is put in. Without the mask, bits of an earlier distance would stay mixed into the new
// one.
extern "C" void em_config_collision_dist(struct em_hw *hw) {
  uint32_t tctl = em_read_reg(hw, EM_TCTL) & ~EM_TCTL_COLD;
  em_write_reg(hw, EM_TCTL, tctl | (COLLISION_DISTANCE << TCTL_COLD_SHIFT));
  em_write_flush(hw);
}

// Copies hw->fc into the MAC's receive and transmit pause enables. Both bits are set or cleared in
// every accepted mode, so nothing remains from an earlier link. An unresolved value such as
// em_fc_default gives EM_ERR_CONFIG and leaves the register untouched.
extern "C" int em_force_mac_fc(struct em_hw *hw) {
  uint32_t ctrl = em_read_reg(hw, EM_CTRL);
  switch (hw->fc) {
    case em_fc_none: ctrl &= ~(EM_CTRL_RFCE | EM_CTRL_TFCE); break;
    case em_fc_rx_pause: ctrl = (ctrl & ~EM_CTRL_TFCE) | EM_CTRL_RFCE; break;
    case em_fc_tx_pause: ctrl = (ctrl & ~EM_CTRL_RFCE) | EM_CTRL_TFCE; break;
    case em_fc_full: ctrl |= EM_CTRL_RFCE | EM_CTRL_TFCE; break;
    default: return EM_ERR_CONFIG;
  }
  // This MAC revision never gets transmit pause, even if negotiation has put it back into hw->fc
  // since em_setup_link removed it.
  if (hw->mac_type == em_82542_rev2_0) ctrl &= ~EM_CTRL_TFCE;
  em_write_reg(hw, EM_CTRL, ctrl);
  return EM_SUCCESS;
}

// Resolves the flow-control mode, brings up the link for the medium, then programs the pause
// registers. When the PHY reset is blocked it returns success without changing anything, so the
// existing link and hw->fc stay as they are.
extern "C" int em_setup_link(struct em_hw *hw) {
  if (em_check_phy_reset_block(hw) != 0) return EM_SUCCESS;
  uint16_t word0f = 0;
  bool read0f = false;
  if (hw->fc == em_fc_default) {
    if (hw->mac_type == em_82573) {
      hw->fc = em_fc_full;
    } else {
      if (em_read_eeprom(hw, EEPROM_INIT_CONTROL2_REG, 1, &word0f) < 0) return EM_ERR_EEPROM;
      read0f = true;
      // Example: word 0x2000 under the mask 0x3000 equals the ASM_DIR bit alone and gives transmit
      // pause; 0x1000 or 0x3000 gives full; 0x0000 gives none.
      if ((word0f & EEPROM_WORD0F_PAUSE_MASK) == 0) hw->fc = em_fc_none;
      else if ((word0f & EEPROM_WORD0F_PAUSE_MASK) == EEPROM_WORD0F_ASM_DIR) hw->fc = em_fc_tx_pause;
      else hw->fc = em_fc_full;
    }
  }
  // hw->fc is used as a bit mask here: removing one direction from em_fc_full leaves the other.
  if (hw->mac_type == em_82542_rev2_0) hw->fc &= ~em_fc_tx_pause;
  if (hw->mac_type < em_82543 && hw->report_tx_early) hw->fc &= ~em_fc_rx_pause;
  // Saved after the hardware limits are applied but before link set-up, which may overwrite hw->fc
  // with the negotiated result. em_config_fc_after_link_up needs the requested mode to resolve
  // each new link.
  hw->original_fc = hw->fc;

  if (hw->mac_type == em_82543) {
    // The word is fetched only if the default lookup above has not already read it. Its bits 4 to
    // 7 move up to bits 8 to 11 of CTRL_EXT: 0x00A0 becomes 0x0A00. This comes before link set-up.
    if (!read0f && em_read_eeprom(hw, EEPROM_INIT_CONTROL2_REG, 1, &word0f) < 0) return EM_ERR_EEPROM;
    em_write_reg(hw, EM_CTRL_EXT, static_cast<uint32_t>(word0f & 0xF0) << 4);
  }

  int rc = hw->media_type == em_media_type_copper ? em_setup_copper_link(hw) : em_setup_fiber_serdes_link(hw);

  // The pause registers are written even when link set-up failed; its result is held in rc and
  // returned at the end. They come after set-up because that may change hw->fc: a forced copper
  // link sets it to none, which selects the zero thresholds below.
  em_write_reg(hw, EM_FCAL, 0x00C28001);
  em_write_reg(hw, EM_FCAH, 0x0100);
  em_write_reg(hw, EM_FCT, 0x8808);
  em_write_reg(hw, EM_FCTTV, hw->fc_pause_time);
  if (!(hw->fc & em_fc_tx_pause)) {
    em_write_reg(hw, EM_FCRTL, 0);
    em_write_reg(hw, EM_FCRTH, 0);
  } else {
    // Bit 31 of the low threshold asks for an XON frame once the receive buffer has drained to
    // that level.
    em_write_reg(hw, EM_FCRTL, hw->fc_low_water | (hw->fc_send_xon ? 0x80000000u : 0));
    em_write_reg(hw, EM_FCRTH, hw->fc_high_water);
  }
  return rc;
}

// Starts optical autonegotiation and waits for link, falling back to a forced link through
// em_check_for_link. Without a signal on fiber it returns success at once and leaves the link to
// later periodic checks.
extern "C" int em_setup_fiber_serdes_link(struct em_hw *hw) {
  if (hw->mac_type == em_82571 || hw->mac_type == em_82572)
    em_write_reg(hw, EM_SCTL, SCTL_DISABLE_SERDES_LOOPBACK);
  const uint32_t signal = signal_of(hw);
  int rc;
  if ((rc = em_adjust_serdes_amplitude(hw)) != 0) return rc;
  // The link reset bit is cleared only in this copy. The register itself is written after TXCW, so
  // the link leaves reset with the right code word already in place.
  uint32_t ctrl = em_read_reg(hw, EM_CTRL) & ~EM_CTRL_LRST;
  if ((rc = em_set_vco_speed(hw)) != 0) return rc;
  em_config_collision_dist(hw);

  uint32_t txcw;
  switch (hw->fc) {
    case em_fc_none: txcw = TXCW_ANE | TXCW_FD; break;
    // Receive-only pause cannot be advertised by itself, so it offers the same bits as full:
    // 0x800001A0. Transmit-only gives 0x80000120.
    case em_fc_rx_pause: txcw = TXCW_ANE | TXCW_FD | TXCW_PAUSE | TXCW_ASM_DIR; break;
    case em_fc_tx_pause: txcw = TXCW_ANE | TXCW_FD | TXCW_ASM_DIR; break;
    case em_fc_full: txcw = TXCW_ANE | TXCW_FD | TXCW_PAUSE | TXCW_ASM_DIR; break;
    default: return EM_ERR_CONFIG;
  }
  em_write_reg(hw, EM_TXCW, txcw);
  em_write_reg(hw, EM_CTRL, ctrl);
  em_write_flush(hw);
  // Kept so that em_check_for_link can drop TXCW_ANE to force the link and later restore the same
  // advertisement.
  hw->txcw = txcw;
  DELAY(1000);

  if (hw->media_type == em_media_type_internal_serdes || (em_read_reg(hw, EM_CTRL) & EM_CTRL_SWDPIN1) == signal) {
    int i = 0;
    // Up to 50 waits of 10 ms, about half a second in all.
    for (; i < 50; i++) {
      DELAY(10000);
      if (em_read_reg(hw, EM_STATUS) & EM_STATUS_LU) break;
    }
    if (i == 50) {
      // With autoneg_failed already set, em_check_for_link forces the link in this call instead of
      // only noting a first failure. The flag is cleared afterwards, even on error, so later
      // checks start with a fresh grace pass.
      hw->autoneg_failed = 1;
      rc = em_check_for_link(hw);
      hw->autoneg_failed = 0;
      if (rc != 0) return rc;
    }
  }
  return EM_SUCCESS;
}

extern "C" int em_copper_link_preconfig(struct em_hw *hw) {
  uint32_t ctrl = em_read_reg(hw, EM_CTRL);
  int rc;
  // Later MACs follow the PHY's speed and duplex, so the force bits are cleared. The 82543 and
  // earlier run with them set, and em_config_mac_to_phy must copy the PHY's result into CTRL after
  // link-up.
  if (hw->mac_type > em_82543) {
    ctrl = (ctrl | EM_CTRL_SLU) & ~(EM_CTRL_FRCSPD | EM_CTRL_FRCDPX);
    em_write_reg(hw, EM_CTRL, ctrl);
  } else {
    em_write_reg(hw, EM_CTRL, ctrl | EM_CTRL_FRCSPD | EM_CTRL_FRCDPX | EM_CTRL_SLU);
    if ((rc = em_phy_hw_reset(hw)) != 0) return rc;
  }
  if ((rc = em_detect_gig_phy(hw)) != 0) return rc;
  if ((rc = em_set_phy_mode(hw)) != 0) return rc;
  if (hw->mac_type == em_82545_rev_3 || hw->mac_type == em_82546_rev_3) {
    uint16_t v;
    if ((rc = em_read_phy_reg(hw, M88E1000_PHY_SPEC_CTRL, &v)) != 0) return rc;
    if ((rc = em_write_phy_reg(hw, M88E1000_PHY_SPEC_CTRL, static_cast<uint16_t>(v | 0x8))) != 0) return rc;
  }
  // Clearing this flag lets the IGP and M88 set-up functions run; both return at once while it is
  // set. The test depends on the declaration order of the MAC types.
  if (hw->mac_type <= em_82543 || (hw->mac_type >= em_82541 && hw->mac_type <= em_82547_rev_2))
    hw->phy_reset_disable = 0;
  return EM_SUCCESS;
}

// Resets and configures an IGP PHY: power states, crossover, then the master/slave role for
// gigabit. The reset comes first so that it does not undo the settings written after it.
extern "C" int em_copper_link_igp_setup(struct em_hw *hw) {
  if (hw->phy_reset_disable) return EM_SUCCESS;
  int rc;
  if ((rc = em_phy_reset(hw)) != 0) return rc;
  DELAY(15000);
  em_set_activity_led(hw);
  if ((rc = em_set_d3_lplu_state(hw, 0)) != 0) return rc;
  if ((rc = em_set_d0_lplu_state(hw, 0)) != 0) return rc;

  uint16_t v;
  if ((rc = em_read_phy_reg(hw, IGP01E1000_PHY_PORT_CTRL, &v)) != 0) return rc;
  // These two MACs run with the DSP adjustments disabled and with a fixed crossover, whatever mdix
  // asked for; mdix is overwritten to match.
  if (hw->mac_type == em_82541 || hw->mac_type == em_82547) {
    hw->dsp_config_state = em_dsp_config_disabled;
    v &= ~(IGP01E1000_PSCR_AUTO_MDIX | IGP01E1000_PSCR_FORCE_MDI_MDIX);
    hw->mdix = 1;
  } else {
    hw->dsp_config_state = em_dsp_config_enabled;
    v &= ~IGP01E1000_PSCR_AUTO_MDIX;
    if (hw->mdix == 1) v &= ~IGP01E1000_PSCR_FORCE_MDI_MDIX;
    else if (hw->mdix == 2) v |= IGP01E1000_PSCR_FORCE_MDI_MDIX;
    else v |= IGP01E1000_PSCR_AUTO_MDIX;
  }
  if ((rc = em_write_phy_reg(hw, IGP01E1000_PHY_PORT_CTRL, v)) != 0) return rc;

  // What follows concerns negotiation only, so a forced link ends here.
  if (!hw->autoneg) return EM_SUCCESS;
  if (hw->ffe_config_state == em_ffe_config_active) hw->ffe_config_state = em_ffe_config_enabled;
  if (hw->dsp_config_state == em_dsp_config_activated) hw->dsp_config_state = em_dsp_config_enabled;
  uint16_t gctl;
  // With gigabit as the sole speed on offer, a SmartSpeed downshift would have no lower speed to
  // go to. It is turned off, and the master/slave role is left to negotiation.
  if (hw->autoneg_advertised == ADVERTISE_1000_FULL) {
    if ((rc = em_read_phy_reg(hw, IGP01E1000_PHY_PORT_CONFIG, &v)) != 0) return rc;
    if ((rc = em_write_phy_reg(hw, IGP01E1000_PHY_PORT_CONFIG, static_cast<uint16_t>(v & ~IGP01E1000_PSCFR_SMART_SPEED))) != 0)
      return rc;
    if ((rc = em_read_phy_reg(hw, PHY_1000T_CTRL, &gctl)) != 0) return rc;
    if ((rc = em_write_phy_reg(hw, PHY_1000T_CTRL, static_cast<uint16_t>(gctl & ~CR_1000T_MS_ENABLE))) != 0) return rc;
  }
  if ((rc = em_read_phy_reg(hw, PHY_1000T_CTRL, &gctl)) != 0) return rc;
  hw->original_master_slave = !(gctl & CR_1000T_MS_ENABLE) ? em_ms_auto
                              : (gctl & CR_1000T_MS_VALUE) ? em_ms_force_master
                                                           : em_ms_force_slave;
  // A master_slave value outside these three leaves the role bits as they were read.
  switch (hw->master_slave) {
    case em_ms_force_master: gctl |= CR_1000T_MS_ENABLE | CR_1000T_MS_VALUE; break;
    case em_ms_force_slave: gctl = static_cast<uint16_t>((gctl | CR_1000T_MS_ENABLE) & ~CR_1000T_MS_VALUE); break;
    case em_ms_auto: gctl &= ~CR_1000T_MS_ENABLE; break;
    default: break;
  }
  return em_write_phy_reg(hw, PHY_1000T_CTRL, gctl);
}

// Configures an M88 PHY's crossover, polarity and, below revision 4, its extended control
// register. Errors return before the closing reset, so settings already written may not yet be in
// effect.
extern "C" int em_copper_link_mgp_setup(struct em_hw *hw) {
  if (hw->phy_reset_disable) return EM_SUCCESS;
  uint16_t v;
  int rc;
  if ((rc = em_read_phy_reg(hw, M88E1000_PHY_SPEC_CTRL, &v)) != 0) return rc;
  v |= M88E1000_PSCR_ASSERT_CRS_ON_TX;
  v &= ~M88E1000_PSCR_AUTO_X_MODE;
  switch (hw->mdix) {
    case 1: break;
    case 2: v |= 0x20; break;
    case 3: v |= 0x40; break;
    default: v |= M88E1000_PSCR_AUTO_X_MODE; break;
  }
  v &= ~M88E1000_PSCR_POLARITY_REVERSAL;
  if (hw->disable_polarity_correction) v |= M88E1000_PSCR_POLARITY_REVERSAL;
  if ((rc = em_write_phy_reg(hw, M88E1000_PHY_SPEC_CTRL, v)) != 0) return rc;
  if (hw->phy_revision < 4) {
    if ((rc = em_read_phy_reg(hw, M88E1000_EXT_PHY_SPEC_CTRL, &v)) != 0) return rc;
    // Clears the field 0x0F00 before setting the new bits: 0x0C60 becomes 0x0170.
    v = static_cast<uint16_t>((v & ~0x0F00) | 0x0100 | 0x0070);
    if ((rc = em_write_phy_reg(hw, M88E1000_EXT_PHY_SPEC_CTRL, v)) != 0) return rc;
  }
  // The settings take effect on a software reset.
  return em_phy_reset(hw);
}

extern "C" int em_copper_link_autoneg(struct em_hw *hw) {
  // Unsupported speed bits are dropped, and an empty result becomes the default set, so the PHY is
  // never asked to negotiate with nothing to offer.
  hw->autoneg_advertised &= AUTONEG_ADVERTISE_SPEED_DEFAULT;
  if (hw->autoneg_advertised == 0) hw->autoneg_advertised = AUTONEG_ADVERTISE_SPEED_DEFAULT;
  int rc;
  if ((rc = restart_autoneg(hw)) != 0) return rc;
  if (hw->wait_autoneg_complete && (rc = em_wait_autoneg(hw)) != 0) return rc;
  // Makes the next em_check_for_link query the PHY; with the flag at 0 a copper check returns
  // without looking.
  hw->get_link_status = 1;
  return EM_SUCCESS;
}

extern "C" int em_copper_link_postconfig(struct em_hw *hw) { return copper_postconfig(hw); }

// Prepares the MAC and PHY, starts negotiation or forces the speed, then looks briefly for link. A
// missing link is not an error: after negotiation, em_check_for_link does the remaining MAC set-up
// when link appears.
extern "C" int em_setup_copper_link(struct em_hw *hw) {
  int rc;
  if ((rc = em_copper_link_preconfig(hw)) != 0) return rc;
  if (is_igp(hw)) {
    if ((rc = em_copper_link_igp_setup(hw)) != 0) return rc;
  } else if (hw->phy_type == em_phy_m88) {
    if ((rc = em_copper_link_mgp_setup(hw)) != 0) return rc;
  }
  if (hw->autoneg) rc = em_copper_link_autoneg(hw);
  else rc = em_phy_force_speed_duplex(hw);
  if (rc != 0) return rc;
  for (int i = 0; i < 10; i++) {
    uint16_t status;
    if ((rc = read_status_twice(hw, &status)) != 0) return rc;
    if (status & MII_SR_LINK_STATUS) return em_copper_link_postconfig(hw);
    DELAY(10);
  }
  return EM_SUCCESS;
}

// Translates autoneg_advertised and hw->fc into the two PHY advertisement registers. Nothing is
// sent until negotiation is restarted, and an unresolved hw->fc returns an error before either
// register is written.
extern "C" int em_phy_setup_autoneg(struct em_hw *hw) {
  uint16_t adv, gctl;
  int rc;
  if ((rc = em_read_phy_reg(hw, PHY_AUTONEG_ADV, &adv)) != 0) return rc;
  if ((rc = em_read_phy_reg(hw, PHY_1000T_CTRL, &gctl)) != 0) return rc;
  // Old speed bits are removed first; otherwise a speed withdrawn from autoneg_advertised would
  // still be offered.
  adv &= ~0x01E0;
  gctl &= ~0x0300;
  const uint16_t a = hw->autoneg_advertised;
  if (a & ADVERTISE_10_HALF) adv |= NWAY_AR_10T_HD_CAPS;
  if (a & ADVERTISE_10_FULL) adv |= NWAY_AR_10T_FD_CAPS;
  if (a & ADVERTISE_100_HALF) adv |= NWAY_AR_100TX_HD_CAPS;
  if (a & ADVERTISE_100_FULL) adv |= NWAY_AR_100TX_FD_CAPS;
  if (a & ADVERTISE_1000_FULL) gctl |= CR_1000T_FD_CAPS;
  switch (hw->fc) {
    case em_fc_none: adv &= ~(NWAY_AR_ASM_DIR | NWAY_AR_PAUSE); break;
    case em_fc_rx_pause:
    case em_fc_full: adv |= NWAY_AR_ASM_DIR | NWAY_AR_PAUSE; break;
    case em_fc_tx_pause: adv = static_cast<uint16_t>((adv | NWAY_AR_ASM_DIR) & ~NWAY_AR_PAUSE); break;
    default: return EM_ERR_CONFIG;
  }
  if ((rc = em_write_phy_reg(hw, PHY_AUTONEG_ADV, adv)) != 0) return rc;
  return em_write_phy_reg(hw, PHY_1000T_CTRL, gctl);
}

// Polls 45 times at 100 ms, about 4.5 s. Running out of time also returns success, so a zero
// return does not prove that negotiation finished.
extern "C" int em_wait_autoneg(struct em_hw *hw) {
  for (int i = 0; i < 45; i++) {
    uint16_t status;
    int rc = read_status_twice(hw, &status);
    if (rc != 0) return rc;
    if (status & MII_SR_AUTONEG_COMPLETE) return EM_SUCCESS;
    DELAY(100000);
  }
  return EM_SUCCESS;
}

extern "C" int em_phy_force_speed_duplex(struct em_hw *hw) {
  // No pause ability is exchanged on a forced link, so pause is switched off.
  // em_config_fc_after_link_up later writes this value to the MAC.
  hw->fc = em_fc_none;
  uint32_t ctrl = em_read_reg(hw, EM_CTRL);
  ctrl = (ctrl | EM_CTRL_FRCSPD | EM_CTRL_FRCDPX) & ~(EM_CTRL_SPD_SEL | EM_CTRL_ASDE);
  uint16_t mii;
  int rc;
  if ((rc = em_read_phy_reg(hw, PHY_CTRL, &mii)) != 0) return rc;
  mii &= ~MII_CR_AUTO_NEG_EN;
  // CTRL and the PHY must be given the same mode, so each choice changes both copies. Any value
  // other than the two 100 Mb/s modes runs at 10 Mb/s, which is both speed fields left clear.
  const uint8_t f = hw->forced_speed_duplex;
  if (f == em_10_full || f == em_100_full) {
    ctrl |= EM_CTRL_FD;
    mii |= MII_CR_FULL_DUPLEX;
  } else {
    ctrl &= ~EM_CTRL_FD;
    mii &= ~MII_CR_FULL_DUPLEX;
  }
  if (f == em_100_full || f == em_100_half) {
    ctrl |= EM_CTRL_SPD_100;
    mii = static_cast<uint16_t>((mii | MII_CR_SPEED_100) & ~MII_CR_SPEED_1000);
  } else {
    mii &= ~(MII_CR_SPEED_100 | MII_CR_SPEED_1000);
  }
  em_config_collision_dist(hw);
  em_write_reg(hw, EM_CTRL, ctrl);
  uint16_t v;
  if (hw->phy_type == em_phy_m88) {
    // Automatic crossover relies on negotiation, so it is turned off. The reset bit added to mii
    // makes the M88 PHY apply the new settings.
    if ((rc = em_read_phy_reg(hw, M88E1000_PHY_SPEC_CTRL, &v)) != 0) return rc;
    if ((rc = em_write_phy_reg(hw, M88E1000_PHY_SPEC_CTRL, static_cast<uint16_t>(v & ~M88E1000_PSCR_AUTO_X_MODE))) != 0)
      return rc;
    mii |= MII_CR_RESET;
  } else if (is_igp(hw)) {
    if ((rc = em_read_phy_reg(hw, IGP01E1000_PHY_PORT_CTRL, &v)) != 0) return rc;
    v &= ~(IGP01E1000_PSCR_AUTO_MDIX | IGP01E1000_PSCR_FORCE_MDI_MDIX);
    if ((rc = em_write_phy_reg(hw, IGP01E1000_PHY_PORT_CTRL, v)) != 0) return rc;
  }
  if ((rc = em_write_phy_reg(hw, PHY_CTRL, mii)) != 0) return rc;
  DELAY(1);

  if (hw->wait_autoneg_complete) {
    // One call polls for up to 20 × 100 ms = 2 s. An M88 PHY without link gets a DSP reset and a
    // second round, so this may block for about 4 s; a link still down afterwards is not reported
    // as an error.
    auto poll_link = [&](bool *up) {
      *up = false;
      for (int i = 0; i < 20; i++) {
        uint16_t status;
        int r = read_status_twice(hw, &status);
        if (r != 0) return r;
        if (status & MII_SR_LINK_STATUS) {
          *up = true;
          return 0;
        }
        DELAY(100000);
      }
      return 0;
    };
    bool up;
    if ((rc = poll_link(&up)) != 0) return rc;
    if (!up && hw->phy_type == em_phy_m88) {
      if ((rc = em_phy_reset_dsp(hw)) != 0) return rc;
      if ((rc = poll_link(&up)) != 0) return rc;
    }
  }
  // The M88 PHY was reset above, so the settings that em_copper_link_mgp_setup made in these two
  // registers are applied again.
  if (hw->phy_type == em_phy_m88) {
    if ((rc = em_read_phy_reg(hw, M88E1000_EXT_PHY_SPEC_CTRL, &v)) != 0) return rc;
    if ((rc = em_write_phy_reg(hw, M88E1000_EXT_PHY_SPEC_CTRL, static_cast<uint16_t>(v | 0x0070))) != 0) return rc;
    if ((rc = em_read_phy_reg(hw, M88E1000_PHY_SPEC_CTRL, &v)) != 0) return rc;
    if ((rc = em_write_phy_reg(hw, M88E1000_PHY_SPEC_CTRL, static_cast<uint16_t>(v | M88E1000_PSCR_ASSERT_CRS_ON_TX))) != 0)
      return rc;
    if (forced_10_without_autoneg(hw) && (rc = em_polarity_reversal_workaround(hw)) != 0) return rc;
  }
  return EM_SUCCESS;
}

extern "C" int em_config_mac_to_phy(struct em_hw *hw) {
  if (hw->mac_type >= em_82544) return EM_SUCCESS;
  uint32_t ctrl = em_read_reg(hw, EM_CTRL);
  // The speed field is cleared first, so a PHY status matching neither test below means 10 Mb/s.
  // Example: 0xA000 gives full duplex at 1000, 0x4000 half duplex at 100.
  ctrl = (ctrl | EM_CTRL_FRCSPD | EM_CTRL_FRCDPX) & ~(EM_CTRL_SPD_SEL | EM_CTRL_ILOS);
  uint16_t v;
  int rc;
  if ((rc = em_read_phy_reg(hw, M88E1000_PHY_SPEC_STATUS, &v)) != 0) return rc;
  if (v & 0x2000) ctrl |= EM_CTRL_FD;
  else ctrl &= ~EM_CTRL_FD;
  em_config_collision_dist(hw);
  if ((v & 0xC000) == 0x8000) ctrl |= EM_CTRL_SPD_1000;
  else if ((v & 0xC000) == 0x4000) ctrl |= EM_CTRL_SPD_100;
  em_write_reg(hw, EM_CTRL, ctrl);
  return EM_SUCCESS;
}

// Picks the pause mode once link is up and writes it to the MAC. Forced links use hw->fc
// unchanged; a negotiated optical link is left alone, and copper waits until negotiation is
// complete. Otherwise both sides' PAUSE and ASM_DIR bits decide.
extern "C" int em_config_fc_after_link_up(struct em_hw *hw) {
  const bool optical = hw->media_type != em_media_type_copper;
  if ((optical && hw->autoneg_failed) || (!optical && !hw->autoneg)) return em_force_mac_fc(hw);
  if (optical) return EM_SUCCESS;
  uint16_t status;
  int rc;
  if ((rc = read_status_twice(hw, &status)) != 0) return rc;
  if (!(status & MII_SR_AUTONEG_COMPLETE)) return EM_SUCCESS;
  uint16_t a, p;
  if ((rc = em_read_phy_reg(hw, PHY_AUTONEG_ADV, &a)) != 0) return rc;
  if ((rc = em_read_phy_reg(hw, PHY_LP_ABILITY, &p)) != 0) return rc;
  const bool a_pause = a & NWAY_AR_PAUSE, a_asm = a & NWAY_AR_ASM_DIR;
  const bool p_pause = p & NWAY_LPAR_PAUSE, p_asm = p & NWAY_LPAR_ASM_DIR;
  if (a_pause && p_pause) {
    // A receive-only request advertises the same bits as full, so the original request has to tell
    // the two apart.
    hw->fc = hw->original_fc == em_fc_full ? em_fc_full : em_fc_rx_pause;
  } else if (!a_pause && a_asm && p_pause && p_asm) {
    hw->fc = em_fc_tx_pause;
  } else if (a_pause && a_asm && !p_pause && p_asm) {
    // Here the partner can send pause frames but will not obey them, so only reception is enabled.
    hw->fc = em_fc_rx_pause;
  } else if (hw->original_fc == em_fc_none || hw->original_fc == em_fc_tx_pause || hw->fc_strict_ieee) {
    hw->fc = em_fc_none;
  } else {
    hw->fc = em_fc_rx_pause;
  }
  uint16_t speed, duplex;
  if ((rc = em_get_speed_and_duplex(hw, &speed, &duplex)) != 0) return rc;
  // Pause frames work only in full duplex, so half duplex overrides whatever was negotiated.
  if (duplex == HALF_DUPLEX) hw->fc = em_fc_none;
  return em_force_mac_fc(hw);
}

// Periodic link check. Copper does work only while get_link_status is set and finishes the MAC
// set-up on the first pass that sees link. Fiber and SERDES move between negotiated and forced
// link according to light, link-up and received code words.
extern "C" int em_check_for_link(struct em_hw *hw) {
  uint32_t ctrl = em_read_reg(hw, EM_CTRL);
  uint32_t status = em_read_reg(hw, EM_STATUS);
  uint32_t rxcw = 0;
  const bool optical = hw->media_type != em_media_type_copper;
  const uint32_t signal = signal_of(hw);
  if (optical) {
    rxcw = em_read_reg(hw, EM_RXCW);
    if (hw->media_type == em_media_type_fiber && (status & EM_STATUS_LU)) hw->get_link_status = 0;
  }
  int rc;
  if (hw->media_type == em_media_type_copper && hw->get_link_status) {
    uint16_t phy_status;
    if ((rc = read_status_twice(hw, &phy_status)) != 0) return rc;
    // get_link_status stays set here, so the next check queries the PHY again.
    if (!(phy_status & MII_SR_LINK_STATUS)) {
      (void)em_config_dsp_after_link_change(hw, 0);
      return EM_SUCCESS;
    }
    hw->get_link_status = 0;
    (void)em_check_downshift(hw);
    if (forced_10_without_autoneg(hw)) {
      // The workaround disturbs the link, so interrupts are masked around it. Reading ICR clears
      // the pending causes, and all but the link change are raised again: 0x84 is posted as 0x80.
      // Interrupts are enabled again before a failure in rc is returned.
      em_write_reg(hw, EM_IMC, 0xFFFFFFFF);
      rc = em_polarity_reversal_workaround(hw);
      uint32_t icr = em_read_reg(hw, EM_ICR);
      em_write_reg(hw, EM_ICS, icr & ~ICR_LSC);
      em_write_reg(hw, EM_IMS, IMS_ENABLE_MASK);
      if (rc != 0) return rc;
    }
    // Link is up and get_link_status is already 0 at this point, so on a forced link this error
    // code does not mean link down.
    if (!hw->autoneg) return EM_ERR_CONFIG;
    (void)em_config_dsp_after_link_change(hw, 1);
    if (hw->mac_type >= em_82544) em_config_collision_dist(hw);
    else if ((rc = em_config_mac_to_phy(hw)) != 0) return rc;
    if ((rc = em_config_fc_after_link_up(hw)) != 0) return rc;
    if (hw->tbi_compatibility_en) {
      uint16_t speed, duplex;
      (void)em_get_speed_and_duplex(hw, &speed, &duplex);
      // At 1000 Mb/s the MAC must also store frames it considers bad, so that the compatibility
      // handling can see them. speed is assigned before any PHY read that can fail, so the ignored
      // result above cannot leave it unset.
      uint32_t rctl = em_read_reg(hw, EM_RCTL);
      if (speed == SPEED_1000) {
        hw->tbi_compatibility_on = 1;
        rctl |= EM_RCTL_SBP;
      } else {
        hw->tbi_compatibility_on = 0;
        rctl &= ~EM_RCTL_SBP;
      }
      em_write_reg(hw, EM_RCTL, rctl);
    }
    return EM_SUCCESS;
  }
  if (!optical) return EM_SUCCESS;

  const bool signal_present = hw->media_type == em_media_type_internal_serdes || (ctrl & EM_CTRL_SWDPIN1) == signal;
  if (signal_present && !(status & EM_STATUS_LU) && !(rxcw & RXCW_C)) {
    // The first pass without link or code words only sets the flag, giving negotiation one more
    // interval. The next such pass forces the link.
    if (!hw->autoneg_failed) {
      hw->autoneg_failed = 1;
      return EM_SUCCESS;
    }
    em_write_reg(hw, EM_TXCW, hw->txcw & ~TXCW_ANE);
    em_write_reg(hw, EM_CTRL, ctrl | EM_CTRL_SLU | EM_CTRL_FD);
    // autoneg_failed is set on this path, so the call writes hw->fc straight to the MAC.
    if ((rc = em_config_fc_after_link_up(hw)) != 0) return rc;
  } else if ((ctrl & EM_CTRL_SLU) && (rxcw & RXCW_C)) {
    // The partner is sending negotiation words while our link is forced, so the saved code word is
    // restored and the forced link-up bit dropped.
    em_write_reg(hw, EM_TXCW, hw->txcw);
    em_write_reg(hw, EM_CTRL, ctrl & ~EM_CTRL_SLU);
    hw->serdes_link_down = 0;
  }
  if (hw->media_type != em_media_type_internal_serdes) return EM_SUCCESS;
  // Without negotiation, SERDES link is judged by receiver synchronisation; with it, by the
  // link-up bit. If synchronisation is present but the first RXCW read showed RXCW_IV,
  // serdes_link_down keeps its previous value.
  if (!(em_read_reg(hw, EM_TXCW) & TXCW_ANE)) {
    DELAY(10);
    uint32_t synch = em_read_reg(hw, EM_RXCW);
    if (synch & RXCW_SYNCH) {
      if (!(rxcw & RXCW_IV)) hw->serdes_link_down = 0;
    } else {
      hw->serdes_link_down = 1;
    }
  } else {
    hw->serdes_link_down = !(em_read_reg(hw, EM_STATUS) & EM_STATUS_LU);
  }
  return EM_SUCCESS;
}

// Takes the result from the MAC status register, except on MACs before the 82543, which always
// report 1000 full.
extern "C" int em_get_speed_and_duplex(struct em_hw *hw, uint16_t *speed, uint16_t *duplex) {
  if (hw->mac_type < em_82543) {
    *speed = SPEED_1000;
    *duplex = FULL_DUPLEX;
    return EM_SUCCESS;
  }
  uint32_t status = em_read_reg(hw, EM_STATUS);
  *speed = (status & EM_STATUS_SPEED_1000) ? SPEED_1000 : (status & EM_STATUS_SPEED_100) ? SPEED_100 : SPEED_10;
  *duplex = (status & EM_STATUS_FD) ? FULL_DUPLEX : HALF_DUPLEX;
  // After a downshift the reported full duplex is checked against the partner's abilities. At 100
  // Mb/s with a partner that does not offer 100 full, the answer becomes half, which also turns
  // pause off in em_config_fc_after_link_up.
  if (hw->phy_type == em_phy_igp && hw->speed_downgraded && *duplex == FULL_DUPLEX) {
    uint16_t exp, lp;
    int rc;
    if ((rc = em_read_phy_reg(hw, PHY_AUTONEG_EXP, &exp)) != 0) return rc;
    if (!(exp & NWAY_ER_LP_NWAY_CAPS)) {
      *duplex = HALF_DUPLEX;
    } else {
      if ((rc = em_read_phy_reg(hw, PHY_LP_ABILITY, &lp)) != 0) return rc;
      if ((*speed == SPEED_100 && !(lp & NWAY_LPAR_100TX_FD_CAPS)) || (*speed == SPEED_10 && !(lp & NWAY_LPAR_10T_FD_CAPS)))
        *duplex = HALF_DUPLEX;
    }
  }
  return EM_SUCCESS;
}

// Automatic crossover (0 or 3) needs negotiation. The setting is corrected to 1 although an error
// is returned, so a repeated call succeeds.
extern "C" int em_validate_mdi_setting(struct em_hw *hw) {
  if (!hw->autoneg && (hw->mdix == 0 || hw->mdix == 3)) {
    hw->mdix = 1;
    return EM_ERR_CONFIG;
  }
  return EM_SUCCESS;
}

// Works around a gigabit master/slave fault. The caller keeps counter between calls: 0 means idle,
// and other values count calls since the manual role was dropped.
extern "C" void em_smartspeed(struct em_hw *hw, int *counter) {
  if (!(hw->phy_type == em_phy_igp && hw->autoneg && (hw->autoneg_advertised & ADVERTISE_1000_FULL))) return;
  uint16_t st1, st2, gctl;
  if (*counter == 0) {
    if (em_read_phy_reg(hw, PHY_1000T_STATUS, &st1) != 0) return;
    if (!(st1 & SR_1000T_MS_CONFIG_FAULT)) return;
    // The fault bit latches, so only a fault seen in two successive reads counts as current.
    if (em_read_phy_reg(hw, PHY_1000T_STATUS, &st2) != 0) return;
    if (!(st2 & SR_1000T_MS_CONFIG_FAULT)) return;
    if (em_read_phy_reg(hw, PHY_1000T_CTRL, &gctl) != 0) return;
    // Counting begins only if a manual role was set and could be removed; otherwise counter stays
    // 0 and the fault is tested again next time.
    if (gctl & CR_1000T_MS_ENABLE) {
      (void)em_write_phy_reg(hw, PHY_1000T_CTRL, static_cast<uint16_t>(gctl & ~CR_1000T_MS_ENABLE));
      *counter = 1;
      (void)restart_autoneg(hw);
    }
    return;
  }
  // Dropping the manual role has not ended the sequence by this count, so it is enabled again and
  // negotiation restarted. Counting then continues past EM_SMARTSPEED_MAX and returns to 0, which
  // lets the whole sequence repeat.
  if (*counter == EM_SMARTSPEED_DOWNSHIFT) {
    if (em_read_phy_reg(hw, PHY_1000T_CTRL, &gctl) != 0) return;
    (void)em_write_phy_reg(hw, PHY_1000T_CTRL, static_cast<uint16_t>(gctl | CR_1000T_MS_ENABLE));
    (void)restart_autoneg(hw);
  }
  if (++*counter > EM_SMARTSPEED_MAX) *counter = 0;
}
