// The PRO/1000's PHY: register access through MDIC or the bit-banged MDIO
// pins, identification and resets, the IGP initialisation script and DSP
// tuning, the M88 workarounds, low-power link-up, cable length, polarity,
// downshift and the PHY information report.

#include "dev/em/if_em_hw.h"

#include "machine/clock.h"

const uint16_t em_igp_cable_length_table[IGP01E1000_AGC_LENGTH_TABLE_SIZE] = {
    5,   5,   5,   5,   5,   5,   5,   5,   5,   5,   5,   5,   5,   5,   5,   5,   5,   10,  10,  10,  10,  10,
    10,  10,  20,  20,  20,  20,  20,  25,  25,  25,  25,  25,  25,  25,  30,  30,  30,  30,  40,  40,  40,  40,
    40,  40,  40,  40,  40,  50,  50,  50,  50,  50,  50,  50,  60,  60,  60,  60,  60,  60,  60,  60,  60,  70,
    70,  70,  70,  70,  70,  80,  80,  80,  80,  80,  80,  90,  90,  90,  90,  90,  90,  90,  90,  90,  100, 100,
    100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 110, 110, 110, 110, 110, 110, 110, 110, 110, 110,
    110, 110, 110, 110, 110, 110, 110, 110, 120, 120, 120, 120, 120, 120, 120, 120, 120, 120,
};

const uint16_t em_igp_2_cable_length_table[IGP02E1000_AGC_LENGTH_TABLE_SIZE] = {
    0,  0,   0,   0,   0,   0,   0,   0,   3,   5,   8,   11,  13,  16,  18,  21,  0,  0,  0,   3,   6,   10,  13,
    16, 19,  23,  26,  29,  32,  35,  38,  41,  6,   10,  14,  18,  22,  26,  30,  33, 37, 41,  44,  48,  51,  54,
    58, 61,  21,  26,  31,  35,  40,  44,  49,  53,  57,  61,  65,  68,  72,  75,  79, 82, 40,  45,  51,  56,  61,
    66, 70,  75,  79,  83,  87,  91,  94,  98,  101, 104, 60,  66,  72,  77,  82,  87, 92, 96,  100, 104, 108, 111,
    114, 117, 119, 121, 83, 89, 95, 100, 105, 109, 113, 116, 119, 122, 124, 104, 109, 114, 118, 121, 124,
};

namespace {

constexpr uint32_t kPhyAddress = 1;
constexpr uint32_t MDIC_DATA_MASK = 0xFFFF, MDIC_REG_SHIFT = 16, MDIC_PHY_SHIFT = 21, MDIC_OP_WRITE = 0x04000000,
                   MDIC_OP_READ = 0x08000000, MDIC_READY = 0x10000000, MDIC_ERROR = 0x40000000;
constexpr uint32_t CTRL_MDIO = EM_CTRL_SWDPIN2, CTRL_MDC = EM_CTRL_SWDPIN3, CTRL_MDIO_DIR = EM_CTRL_SWDPIO2,
                   CTRL_MDC_DIR = EM_CTRL_SWDPIO3;
constexpr uint32_t CTRL_EXT_SDP4_DATA = 0x10, CTRL_EXT_SDP4_DIR = 0x100;

constexpr uint16_t IGP_PAGE_SELECT = 0x1F;
constexpr uint32_t IGP_ANALOG_REGS_PAGE = 0x2F5B;
constexpr uint32_t kDspAgcParams[4] = {0x1171, 0x1271, 0x1471, 0x1871};
constexpr uint32_t kIgpAgc[4] = {0x1172, 0x1272, 0x1472, 0x1872};
constexpr uint32_t kIgp2Agc[4] = {0x11B1, 0x12B1, 0x14B1, 0x18B1};
constexpr uint32_t IGP_DSP_FFE = 0x1F35;

struct phy_row {
  uint32_t id;
  em_mac_type first, last;
};
// The PHY each MAC type carries.
constexpr phy_row kExpectedPhy[] = {
    {M88E1000_E_PHY_ID, em_82543, em_82543},        {M88E1000_I_PHY_ID, em_82544, em_82544},
    {M88E1011_I_PHY_ID, em_82540, em_82546_rev_3},  {IGP01E1000_I_PHY_ID, em_82541, em_82572},
    {M88E1111_I_PHY_ID, em_82573, em_82573},
};

bool is_igp(const em_hw *hw) { return hw->phy_type == em_phy_igp || hw->phy_type == em_phy_igp_2; }

void mdio_write_ctrl(em_hw *hw, uint32_t ctrl) {
  em_write_reg(hw, EM_CTRL, ctrl);
  em_write_flush(hw);
  DELAY(10);
}

// Runs steps with the IGP analog registers opened, as the DSP procedures
// do: save 0x2F5B, 0x0003, PHY_CTRL 0x0140, the steps, PHY_CTRL 0x3300,
// restore.
template <typename F>
int with_analog_frame(em_hw *hw, F steps) {
  uint16_t saved;
  int rc;
  if ((rc = em_read_phy_reg(hw, IGP_ANALOG_REGS_PAGE, &saved)) != 0) return rc;
  if ((rc = em_write_phy_reg(hw, IGP_ANALOG_REGS_PAGE, 0x0003)) != 0) return rc;
  DELAY(20000);
  if ((rc = em_write_phy_reg(hw, PHY_CTRL, 0x0140)) != 0) return rc;
  if ((rc = steps()) != 0) return rc;
  if ((rc = em_write_phy_reg(hw, PHY_CTRL, 0x3300)) != 0) return rc;
  DELAY(20000);
  return em_write_phy_reg(hw, IGP_ANALOG_REGS_PAGE, saved);
}

int set_bits(em_hw *hw, uint32_t reg, uint16_t set, uint16_t clear) {
  uint16_t v;
  int rc = em_read_phy_reg(hw, reg, &v);
  if (rc != 0) return rc;
  return em_write_phy_reg(hw, reg, static_cast<uint16_t>((v & ~clear) | set));
}

int read_status_twice(em_hw *hw, uint16_t *v) {
  int rc = em_read_phy_reg(hw, PHY_STATUS, v);
  if (rc == 0) rc = em_read_phy_reg(hw, PHY_STATUS, v);
  return rc;
}

// SmartSpeed after a low-power change: on sets it, off clears it.
int apply_smart_speed(em_hw *hw) {
  if (hw->smart_speed == em_smart_speed_on) return set_bits(hw, IGP01E1000_PHY_PORT_CONFIG, IGP01E1000_PSCFR_SMART_SPEED, 0);
  if (hw->smart_speed == em_smart_speed_off) return set_bits(hw, IGP01E1000_PHY_PORT_CONFIG, 0, IGP01E1000_PSCFR_SMART_SPEED);
  return 0;
}

bool lplu_speeds(const em_hw *hw) {
  return hw->autoneg_advertised == AUTONEG_ADVERTISE_SPEED_DEFAULT || hw->autoneg_advertised == AUTONEG_ADVERTISE_10_ALL ||
         hw->autoneg_advertised == AUTONEG_ADVERTISE_10_100_ALL;
}

int lplu(em_hw *hw, uint32_t reg, uint16_t bit, bool active) {
  int rc;
  if (!active) {
    if ((rc = set_bits(hw, reg, 0, bit)) != 0) return rc;
    return apply_smart_speed(hw);
  }
  if (!lplu_speeds(hw)) return 0;
  if ((rc = set_bits(hw, reg, bit, 0)) != 0) return rc;
  return set_bits(hw, IGP01E1000_PHY_PORT_CONFIG, 0, IGP01E1000_PSCFR_SMART_SPEED);
}

}  // namespace

extern "C" void em_raise_mdi_clk(struct em_hw *hw, uint32_t *ctrl) {
  *ctrl |= CTRL_MDC;
  mdio_write_ctrl(hw, *ctrl);
}

extern "C" void em_lower_mdi_clk(struct em_hw *hw, uint32_t *ctrl) {
  *ctrl &= ~CTRL_MDC;
  mdio_write_ctrl(hw, *ctrl);
}

extern "C" void em_shift_out_mdi_bits(struct em_hw *hw, uint32_t data, uint16_t count) {
  uint32_t ctrl = em_read_reg(hw, EM_CTRL) | CTRL_MDIO_DIR | CTRL_MDC_DIR;
  for (uint32_t mask = 1u << (count - 1); mask != 0; mask >>= 1) {
    if (data & mask) ctrl |= CTRL_MDIO;
    else ctrl &= ~CTRL_MDIO;
    mdio_write_ctrl(hw, ctrl);
    em_raise_mdi_clk(hw, &ctrl);
    em_lower_mdi_clk(hw, &ctrl);
  }
}

extern "C" uint16_t em_shift_in_mdi_bits(struct em_hw *hw) {
  uint32_t ctrl = em_read_reg(hw, EM_CTRL) & ~(CTRL_MDIO_DIR | CTRL_MDIO);
  mdio_write_ctrl(hw, ctrl);
  // The turnaround cycle.
  em_raise_mdi_clk(hw, &ctrl);
  em_lower_mdi_clk(hw, &ctrl);
  uint16_t data = 0;
  for (int i = 0; i < 16; i++) {
    data = static_cast<uint16_t>(data << 1);
    em_raise_mdi_clk(hw, &ctrl);
    ctrl = em_read_reg(hw, EM_CTRL);
    if (ctrl & CTRL_MDIO) data |= 1;
    em_lower_mdi_clk(hw, &ctrl);
  }
  em_raise_mdi_clk(hw, &ctrl);
  em_lower_mdi_clk(hw, &ctrl);
  return data;
}

extern "C" int em_read_phy_reg_ex(struct em_hw *hw, uint32_t reg, uint16_t *data) {
  if (reg > MAX_PHY_REG_ADDRESS) return EM_ERR_PARAM;
  if (hw->mac_type > em_82543) {
    em_write_reg(hw, EM_MDIC, (reg << MDIC_REG_SHIFT) | (kPhyAddress << MDIC_PHY_SHIFT) | MDIC_OP_READ);
    uint32_t mdic = 0;
    for (int i = 0; i < 64; i++) {
      DELAY(50);
      mdic = em_read_reg(hw, EM_MDIC);
      if (mdic & MDIC_READY) break;
    }
    if (!(mdic & MDIC_READY) || (mdic & MDIC_ERROR)) return EM_ERR_PHY;
    *data = static_cast<uint16_t>(mdic & MDIC_DATA_MASK);
    return EM_SUCCESS;
  }
  em_shift_out_mdi_bits(hw, PHY_PREAMBLE, PHY_PREAMBLE_SIZE);
  uint32_t frame = reg | (kPhyAddress << 5) | (PHY_OP_READ << 10) | (PHY_SOF << 12);
  em_shift_out_mdi_bits(hw, frame, 14);
  *data = em_shift_in_mdi_bits(hw);
  return EM_SUCCESS;
}

extern "C" int em_write_phy_reg_ex(struct em_hw *hw, uint32_t reg, uint16_t data) {
  if (reg > MAX_PHY_REG_ADDRESS) return EM_ERR_PARAM;
  if (hw->mac_type > em_82543) {
    em_write_reg(hw, EM_MDIC, data | (reg << MDIC_REG_SHIFT) | (kPhyAddress << MDIC_PHY_SHIFT) | MDIC_OP_WRITE);
    for (int i = 0; i < 640; i++) {
      DELAY(5);
      if (em_read_reg(hw, EM_MDIC) & MDIC_READY) return EM_SUCCESS;
    }
    return EM_ERR_PHY;
  }
  em_shift_out_mdi_bits(hw, PHY_PREAMBLE, PHY_PREAMBLE_SIZE);
  uint32_t frame = (PHY_TURNAROUND << 16) | (reg << 18) | (kPhyAddress << 23) | (PHY_OP_WRITE << 28) | (PHY_SOF << 30) | data;
  em_shift_out_mdi_bits(hw, frame, 32);
  return EM_SUCCESS;
}

extern "C" int em_read_phy_reg(struct em_hw *hw, uint32_t reg, uint16_t *data) {
  if (is_igp(hw) && reg > MAX_PHY_MULTI_PAGE_REG) {
    int rc = em_write_phy_reg_ex(hw, IGP_PAGE_SELECT, static_cast<uint16_t>(reg));
    if (rc != 0) return rc;
  }
  return em_read_phy_reg_ex(hw, reg & MAX_PHY_REG_ADDRESS, data);
}

extern "C" int em_write_phy_reg(struct em_hw *hw, uint32_t reg, uint16_t data) {
  if (is_igp(hw) && reg > MAX_PHY_MULTI_PAGE_REG) {
    int rc = em_write_phy_reg_ex(hw, IGP_PAGE_SELECT, static_cast<uint16_t>(reg));
    if (rc != 0) return rc;
  }
  return em_write_phy_reg_ex(hw, reg & MAX_PHY_REG_ADDRESS, data);
}

extern "C" int em_phy_hw_reset(struct em_hw *hw) {
  if (em_check_phy_reset_block(hw) != 0) return EM_SUCCESS;
  if (hw->mac_type > em_82543) {
    uint32_t ctrl = em_read_reg(hw, EM_CTRL);
    em_write_reg(hw, EM_CTRL, ctrl | EM_CTRL_PHY_RST);
    em_write_flush(hw);
    if (hw->mac_type < em_82571) {
      DELAY(10000);
      em_write_reg(hw, EM_CTRL, ctrl);
    } else {
      em_write_reg(hw, EM_CTRL, ctrl);
      DELAY(10000);
    }
    em_write_flush(hw);
  } else {
    uint32_t ext = em_read_reg(hw, EM_CTRL_EXT) | CTRL_EXT_SDP4_DIR;
    em_write_reg(hw, EM_CTRL_EXT, ext & ~CTRL_EXT_SDP4_DATA);
    em_write_flush(hw);
    DELAY(10000);
    em_write_reg(hw, EM_CTRL_EXT, ext | CTRL_EXT_SDP4_DATA);
    em_write_flush(hw);
  }
  DELAY(150);
  if (hw->mac_type == em_82541 || hw->mac_type == em_82547) em_set_activity_led(hw);
  return em_get_phy_cfg_done(hw);
}

extern "C" int em_phy_reset(struct em_hw *hw) {
  if (em_check_phy_reset_block(hw) != 0) return EM_SUCCESS;
  int rc;
  if (hw->mac_type == em_82541_rev_2 || hw->mac_type == em_82571 || hw->mac_type == em_82572) {
    if ((rc = em_phy_hw_reset(hw)) != 0) return rc;
  } else {
    if ((rc = set_bits(hw, PHY_CTRL, MII_CR_RESET, 0)) != 0) return rc;
    DELAY(1);
  }
  if (is_igp(hw)) em_phy_init_script(hw);
  return EM_SUCCESS;
}

extern "C" int em_set_phy_type(struct em_hw *hw) {
  if (hw->mac_type == em_undefined) return EM_ERR_PHY_TYPE;
  switch (hw->phy_id) {
    case M88E1000_E_PHY_ID:
    case M88E1000_I_PHY_ID:
    case M88E1011_I_PHY_ID:
    case M88E1111_I_PHY_ID:
      hw->phy_type = em_phy_m88;
      return EM_SUCCESS;
    case IGP01E1000_I_PHY_ID:
      if (hw->mac_type >= em_82541 && hw->mac_type <= em_82547_rev_2) {
        hw->phy_type = em_phy_igp;
        return EM_SUCCESS;
      }
      break;
    default:
      break;
  }
  hw->phy_type = em_phy_undefined;
  return EM_ERR_PHY_TYPE;
}

extern "C" int em_detect_gig_phy(struct em_hw *hw) {
  if (hw->mac_type == em_82571 || hw->mac_type == em_82572) {
    hw->phy_id = IGP01E1000_I_PHY_ID;
    hw->phy_type = em_phy_igp_2;
    return EM_SUCCESS;
  }
  uint16_t hi, lo;
  int rc;
  if ((rc = em_read_phy_reg(hw, PHY_ID1, &hi)) != 0) return rc;
  DELAY(20);
  if ((rc = em_read_phy_reg(hw, PHY_ID2, &lo)) != 0) return rc;
  hw->phy_id = (static_cast<uint32_t>(hi) << 16) | (lo & PHY_REVISION_MASK);
  hw->phy_revision = lo & ~PHY_REVISION_MASK & 0xFFFF;
  for (const phy_row &r : kExpectedPhy)
    if (hw->mac_type >= r.first && hw->mac_type <= r.last) {
      if (hw->phy_id != r.id) return EM_ERR_PHY;
      return em_set_phy_type(hw) == EM_SUCCESS ? EM_SUCCESS : EM_ERR_PHY;
    }
  return EM_ERR_CONFIG;
}

extern "C" void em_phy_init_script(struct em_hw *hw) {
  if (!hw->phy_init_script) return;
  struct reg_value {
    uint32_t reg;
    uint16_t value;
  };
  constexpr reg_value kFirstSteppings[] = {
      {0x1F95, 0x0001}, {0x1F71, 0xBD21}, {0x1F79, 0x0018}, {0x1F30, 0x1600}, {0x1F31, 0x0014},
      {0x1F32, 0x161C}, {0x1F94, 0x0003}, {0x1F96, 0x003F}, {0x2010, 0x0008},
  };
  DELAY(20000);
  uint16_t saved = 0;
  (void)em_read_phy_reg(hw, IGP_ANALOG_REGS_PAGE, &saved);
  (void)em_write_phy_reg(hw, IGP_ANALOG_REGS_PAGE, 0x0003);
  DELAY(20000);
  (void)em_write_phy_reg(hw, PHY_CTRL, 0x0140);
  DELAY(5000);
  if (hw->mac_type == em_82541 || hw->mac_type == em_82547) {
    for (const reg_value &rv : kFirstSteppings) (void)em_write_phy_reg(hw, rv.reg, rv.value);
  } else if (hw->mac_type == em_82541_rev_2 || hw->mac_type == em_82547_rev_2) {
    (void)em_write_phy_reg(hw, 0x1F73, 0x0099);
  }
  (void)em_write_phy_reg(hw, PHY_CTRL, 0x3300);
  DELAY(20000);
  (void)em_write_phy_reg(hw, IGP_ANALOG_REGS_PAGE, saved);

  if (hw->mac_type != em_82547) return;
  uint16_t fused;
  if (em_read_phy_reg(hw, IGP01E1000_ANALOG_SPARE_FUSE_STATUS, &fused) != 0 || (fused & IGP01E1000_ANALOG_SPARE_FUSE_ENABLED))
    return;
  if (em_read_phy_reg(hw, IGP01E1000_ANALOG_FUSE_STATUS, &fused) != 0) return;
  uint16_t fine = fused & 0x0F80, coarse = fused & 0x0070;
  if (coarse > 0x40) {
    coarse = static_cast<uint16_t>(coarse - 0x10);
    fine = static_cast<uint16_t>(fine - 0x80);
  } else if (coarse == 0x40) {
    fine = static_cast<uint16_t>(fine - 0x500);
  }
  (void)em_write_phy_reg(hw, IGP01E1000_ANALOG_FUSE_CONTROL, static_cast<uint16_t>((fused & 0xF000) | fine | coarse));
  (void)em_write_phy_reg(hw, IGP01E1000_ANALOG_FUSE_BYPASS, 0x0002);
}

extern "C" int em_config_dsp_after_link_change(struct em_hw *hw, int link_up) {
  if (hw->phy_type != em_phy_igp) return EM_SUCCESS;
  int rc;
  if (link_up) {
    uint16_t speed, duplex;
    if ((rc = em_get_speed_and_duplex(hw, &speed, &duplex)) != 0) return rc;
    if (speed != SPEED_1000) return EM_SUCCESS;
    uint16_t min_length, max_length;
    if ((rc = em_get_cable_length(hw, &min_length, &max_length)) != 0) return rc;
    if (hw->dsp_config_state == em_dsp_config_enabled && min_length >= 50) {
      for (uint32_t reg : kDspAgcParams)
        if ((rc = set_bits(hw, reg, 0, 0xC000)) != 0) return rc;
      hw->dsp_config_state = em_dsp_config_activated;
    }
    if (hw->ffe_config_state == em_ffe_config_enabled && min_length < 50) {
      uint16_t idle;
      if ((rc = em_read_phy_reg(hw, PHY_1000T_STATUS, &idle)) != 0) return rc;
      uint32_t sum = 0;
      for (int ms = 0; ms < 100; ms++) {
        DELAY(1000);
        if ((rc = em_read_phy_reg(hw, PHY_1000T_STATUS, &idle)) != 0) return rc;
        sum += idle & 0xFF;
        if (sum > 5) {
          if ((rc = em_write_phy_reg(hw, IGP_DSP_FFE, 0x0069)) != 0) return rc;
          hw->ffe_config_state = em_ffe_config_active;
          break;
        }
        if (sum == 0 && ms >= 19) break;  // 20 ms until an error has been seen
      }
    }
    return EM_SUCCESS;
  }
  if (hw->dsp_config_state == em_dsp_config_activated) {
    rc = with_analog_frame(hw, [&] {
      for (uint32_t reg : kDspAgcParams) {
        uint16_t v;
        int r = em_read_phy_reg(hw, reg, &v);
        if (r == 0) r = em_write_phy_reg(hw, reg, static_cast<uint16_t>((v & 0x3FFF) | 0x8000));
        if (r != 0) return r;
      }
      return 0;
    });
    if (rc != 0) return rc;
    hw->dsp_config_state = em_dsp_config_enabled;
  }
  if (hw->ffe_config_state == em_ffe_config_active) {
    rc = with_analog_frame(hw, [&] { return em_write_phy_reg(hw, IGP_DSP_FFE, 0x002A); });
    if (rc != 0) return rc;
    hw->ffe_config_state = em_ffe_config_enabled;
  }
  return EM_SUCCESS;
}

extern "C" int em_phy_reset_dsp(struct em_hw *hw) {
  int rc;
  if ((rc = em_write_phy_reg(hw, M88E1000_PHY_PAGE_SELECT, 0x001D)) != 0) return rc;
  if ((rc = em_write_phy_reg(hw, M88E1000_PHY_GEN_CONTROL, 0x00C1)) != 0) return rc;
  return em_write_phy_reg(hw, M88E1000_PHY_GEN_CONTROL, 0x0000);
}

extern "C" int em_polarity_reversal_workaround(struct em_hw *hw) {
  int rc;
  uint16_t status;
  auto page = [&](uint16_t sel, uint16_t data) {
    int r = em_write_phy_reg(hw, M88E1000_PHY_PAGE_SELECT, sel);
    return r != 0 ? r : em_write_phy_reg(hw, M88E1000_PHY_GEN_CONTROL, data);
  };
  if ((rc = page(0x0019, 0xFFFF)) != 0) return rc;
  if ((rc = em_write_phy_reg(hw, M88E1000_PHY_PAGE_SELECT, 0x0000)) != 0) return rc;
  for (int i = 0; i < 20; i++) {
    if ((rc = read_status_twice(hw, &status)) != 0) return rc;
    if ((status & ~MII_SR_LINK_STATUS) == 0) break;
    DELAY(100000);
  }
  DELAY(1000000);
  if ((rc = em_write_phy_reg(hw, M88E1000_PHY_PAGE_SELECT, 0x0019)) != 0) return rc;
  constexpr uint16_t kSteps[] = {0xFFF0, 0xFF00};
  for (uint16_t v : kSteps) {
    DELAY(50000);
    if ((rc = em_write_phy_reg(hw, M88E1000_PHY_GEN_CONTROL, v)) != 0) return rc;
  }
  DELAY(50000);
  if ((rc = page(0x0019, 0x0000)) != 0) return rc;
  if ((rc = em_write_phy_reg(hw, M88E1000_PHY_PAGE_SELECT, 0x0000)) != 0) return rc;
  for (int i = 0; i < 20; i++) {
    if ((rc = read_status_twice(hw, &status)) != 0) return rc;
    if (status & MII_SR_LINK_STATUS) break;
    DELAY(100000);
  }
  return EM_SUCCESS;
}

extern "C" int em_set_d3_lplu_state(struct em_hw *hw, int active) {
  if (!is_igp(hw)) return EM_SUCCESS;
  if (hw->mac_type == em_82541_rev_2 || hw->mac_type == em_82547_rev_2)
    return lplu(hw, IGP01E1000_GMII_FIFO, IGP01E1000_GMII_FLEX_SPD, active != 0);
  return lplu(hw, IGP02E1000_PHY_POWER_MGMT, IGP02E1000_PM_D3_LPLU, active != 0);
}

extern "C" int em_set_d0_lplu_state(struct em_hw *hw, int active) {
  if (hw->mac_type < em_82571) return EM_SUCCESS;
  return lplu(hw, IGP02E1000_PHY_POWER_MGMT, IGP02E1000_PM_D0_LPLU, active != 0);
}

extern "C" int em_set_vco_speed(struct em_hw *hw) {
  if (hw->mac_type < em_82571) return EM_SUCCESS;
  uint16_t saved;
  int rc;
  if ((rc = em_read_phy_reg(hw, M88E1000_PHY_PAGE_SELECT, &saved)) != 0) return rc;
  if ((rc = em_write_phy_reg(hw, M88E1000_PHY_PAGE_SELECT, 0x0005)) != 0) return rc;
  if ((rc = set_bits(hw, M88E1000_PHY_GEN_CONTROL, 0, 0x0100)) != 0) return rc;
  if ((rc = em_write_phy_reg(hw, M88E1000_PHY_PAGE_SELECT, 0x0004)) != 0) return rc;
  if ((rc = set_bits(hw, M88E1000_PHY_GEN_CONTROL, 0x0800, 0)) != 0) return rc;
  return em_write_phy_reg(hw, M88E1000_PHY_PAGE_SELECT, saved);
}

extern "C" int em_set_phy_mode(struct em_hw *hw) {
  if (hw->mac_type != em_82545_rev_3 || hw->media_type != em_media_type_copper) return EM_SUCCESS;
  uint16_t word;
  if (em_read_eeprom(hw, EEPROM_PHY_CLASS_WORD, 1, &word) < 0) return EM_ERR_EEPROM;
  if (word == 0xFFFF || !(word & 0x8000)) return EM_SUCCESS;
  int rc;
  if ((rc = em_write_phy_reg(hw, M88E1000_PHY_PAGE_SELECT, 0x000B)) != 0) return rc;
  if ((rc = em_write_phy_reg(hw, M88E1000_PHY_GEN_CONTROL, 0x8104)) != 0) return rc;
  hw->phy_reset_disable = 0;
  return EM_SUCCESS;
}

extern "C" int em_adjust_serdes_amplitude(struct em_hw *hw) {
  if (hw->media_type != em_media_type_internal_serdes) return EM_SUCCESS;
  if (hw->mac_type != em_82545_rev_3 && hw->mac_type != em_82546_rev_3) return EM_SUCCESS;
  uint16_t word;
  if (em_read_eeprom(hw, EEPROM_SERDES_AMPLITUDE, 1, &word) < 0) return EM_ERR_EEPROM;
  if (word == 0xFFFF) return EM_SUCCESS;
  return em_write_phy_reg(hw, M88E1000_PHY_EXT_CTRL, static_cast<uint16_t>(word & 0xF));
}

extern "C" int em_get_cable_length(struct em_hw *hw, uint16_t *min_length, uint16_t *max_length) {
  *min_length = *max_length = 0;
  uint16_t v;
  int rc;
  if (hw->phy_type == em_phy_m88) {
    if ((rc = em_read_phy_reg(hw, M88E1000_PHY_SPEC_STATUS, &v)) != 0) return rc;
    constexpr uint16_t kRanges[5][2] = {{0, 50}, {50, 80}, {80, 110}, {110, 140}, {140, 170}};
    unsigned cls = (v >> 7) & 0x7;
    if (cls > 4) return EM_ERR_PHY;
    *min_length = kRanges[cls][0];
    *max_length = kRanges[cls][1];
    return EM_SUCCESS;
  }
  if (hw->phy_type == em_phy_igp) {
    unsigned sum = 0, smallest = IGP01E1000_AGC_LENGTH_TABLE_SIZE;
    for (uint32_t reg : kIgpAgc) {
      if ((rc = em_read_phy_reg(hw, reg, &v)) != 0) return rc;
      unsigned code = v >> 7;
      if (code == 0 || code >= IGP01E1000_AGC_LENGTH_TABLE_SIZE - 1) return EM_ERR_PHY;
      sum += code;
      if (code < smallest) smallest = code;
    }
    unsigned avg = sum >= 200 ? sum / 4 : (sum - smallest) / 3;
    unsigned len = em_igp_cable_length_table[avg];
    *min_length = static_cast<uint16_t>(len > 10 ? len - 10 : 0);
    *max_length = static_cast<uint16_t>(len + 10);
    return EM_SUCCESS;
  }
  if (hw->phy_type == em_phy_igp_2) {
    unsigned sum = 0;
    uint16_t min_entry = em_igp_2_cable_length_table[IGP02E1000_AGC_LENGTH_TABLE_SIZE - 1], max_entry = em_igp_2_cable_length_table[0];
    for (uint32_t reg : kIgp2Agc) {
      if ((rc = em_read_phy_reg(hw, reg, &v)) != 0) return rc;
      unsigned code = v >> 9;
      if (code >= IGP02E1000_AGC_LENGTH_TABLE_SIZE) return EM_ERR_PHY;
      uint16_t entry = em_igp_2_cable_length_table[code];
      sum += entry;
      if (entry < min_entry) min_entry = entry;
      if (entry > max_entry) max_entry = entry;
    }
    sum -= min_entry + max_entry;
    unsigned half = sum / 2;
    *min_length = static_cast<uint16_t>(sum < 30 ? 0 : half - 15);
    *max_length = static_cast<uint16_t>(half + 15);
    return EM_SUCCESS;
  }
  return EM_ERR_PHY_TYPE;
}

extern "C" int em_check_polarity(struct em_hw *hw, uint16_t *polarity) {
  uint16_t v;
  int rc;
  if (hw->phy_type == em_phy_m88) {
    if ((rc = em_read_phy_reg(hw, M88E1000_PHY_SPEC_STATUS, &v)) != 0) return rc;
    *polarity = (v >> 1) & 1;
    return EM_SUCCESS;
  }
  if ((rc = em_read_phy_reg(hw, IGP01E1000_PHY_PORT_STATUS, &v)) != 0) return rc;
  if ((v & IGP01E1000_PSSR_SPEED_MASK) == IGP01E1000_PSSR_SPEED_1000MBPS) {
    uint16_t pcs;
    if ((rc = em_read_phy_reg(hw, IGP01E1000_PHY_PCS_INIT_REG, &pcs)) != 0) return rc;
    *polarity = (pcs & IGP01E1000_PHY_POLARITY_MASK) ? 1 : 0;
  } else {
    *polarity = (v >> 1) & 1;
  }
  return EM_SUCCESS;
}

extern "C" int em_check_downshift(struct em_hw *hw) {
  uint16_t v;
  int rc;
  if (is_igp(hw)) {
    if ((rc = em_read_phy_reg(hw, IGP01E1000_PHY_LINK_HEALTH, &v)) != 0) return rc;
    hw->speed_downgraded = (v & 0x8000) ? 1 : 0;
  } else if (hw->phy_type == em_phy_m88) {
    if ((rc = em_read_phy_reg(hw, M88E1000_PHY_SPEC_STATUS, &v)) != 0) return rc;
    hw->speed_downgraded = (v & 0x20) ? 1 : 0;
  }
  return EM_SUCCESS;
}

extern "C" int em_phy_igp_get_info(struct em_hw *hw, struct em_phy_info *info) {
  uint16_t v, polarity;
  int rc;
  info->downshift = hw->speed_downgraded;
  info->extended_10bt_distance = 0;
  info->polarity_correction = 0;
  if ((rc = em_check_polarity(hw, &polarity)) != 0) return rc;
  info->cable_polarity = polarity;
  if ((rc = em_read_phy_reg(hw, IGP01E1000_PHY_PORT_STATUS, &v)) != 0) return rc;
  info->mdix_mode = (v >> 11) & 1;
  if ((v & IGP01E1000_PSSR_SPEED_MASK) == IGP01E1000_PSSR_SPEED_1000MBPS) {
    if ((rc = em_read_phy_reg(hw, PHY_1000T_STATUS, &v)) != 0) return rc;
    info->local_rx = (v >> 13) & 1;
    info->remote_rx = (v >> 12) & 1;
    uint16_t lo, hi;
    if ((rc = em_get_cable_length(hw, &lo, &hi)) != 0) return rc;
    unsigned avg = (lo + hi) / 2;
    info->cable_length = avg <= 50 ? 0 : avg <= 80 ? 1 : avg <= 110 ? 2 : avg <= 140 ? 3 : 4;
  }
  return EM_SUCCESS;
}

extern "C" int em_phy_m88_get_info(struct em_hw *hw, struct em_phy_info *info) {
  uint16_t v, polarity;
  int rc;
  info->downshift = hw->speed_downgraded;
  if ((rc = em_read_phy_reg(hw, M88E1000_PHY_SPEC_CTRL, &v)) != 0) return rc;
  info->extended_10bt_distance = (v >> 7) & 1;
  info->polarity_correction = (v >> 1) & 1;
  if ((rc = em_check_polarity(hw, &polarity)) != 0) return rc;
  info->cable_polarity = polarity;
  if ((rc = em_read_phy_reg(hw, M88E1000_PHY_SPEC_STATUS, &v)) != 0) return rc;
  info->mdix_mode = (v >> 6) & 1;
  if ((v & 0xC000) == 0x8000) {
    info->cable_length = (v >> 7) & 0x7;
    if ((rc = em_read_phy_reg(hw, PHY_1000T_STATUS, &v)) != 0) return rc;
    info->local_rx = (v >> 13) & 1;
    info->remote_rx = (v >> 12) & 1;
  }
  return EM_SUCCESS;
}

extern "C" int em_phy_get_info(struct em_hw *hw, struct em_phy_info *info) {
  info->cable_length = info->extended_10bt_distance = info->cable_polarity = info->downshift = 255;
  info->polarity_correction = info->mdix_mode = info->local_rx = info->remote_rx = 255;
  if (hw->media_type != em_media_type_copper) return EM_ERR_CONFIG;
  uint16_t status;
  int rc;
  if ((rc = read_status_twice(hw, &status)) != 0) return rc;
  if (!(status & MII_SR_LINK_STATUS)) return EM_ERR_CONFIG;
  return is_igp(hw) ? em_phy_igp_get_info(hw, info) : em_phy_m88_get_info(hw, info);
}
