// The PRO/1000 hardware layer's PHY, link, filter and management parts on
// the board's controller model: PHY access through MDIC and the MDIO pins
// with IGP paging, identification, cable length, low-power link-up, the
// flow-control defaults and resolution, fiber autonegotiation with its
// forced-link fallback, SmartSpeed, receive addresses and the multicast
// and VLAN tables, LEDs, statistics corrections, adaptive IFS, the
// management cookie and host interface, and initialisation end to end.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "board_dev.h"
#include "em_port.h"

namespace {

using em_fixture::Port;

// Packs a logged write the way the model records it: key in the upper 16 bits, value in the lower
// 16. Key 31 with value 0x1172 gives 0x001F1172. The key may be a plain register number or a full
// IGP address such as 0x20DC.
uint32_t phy_write_of(uint32_t key, uint16_t value) { return key << 16 | value; }
// Searches the whole log and ignores order and repeats. A test that cares about order must index
// or walk `phy_writes` itself, and one that cares about a single step must clear the log before
// it.
bool saw_write(const board_em *m, uint32_t key, uint16_t value) {
  for (uint32_t w : m->phy_writes)
    if (w == phy_write_of(key, value)) return true;
  return false;
}

// ---- PHY access ----

TEST(EmPhy, RegistersThroughMdicAndTheMdioPins) {
  // 82543: bit-banged; 82544 and later: MDIC.
  for (uint16_t device : {uint16_t{0x1001}, uint16_t{0x1008}, uint16_t{0x100E}}) {
    // The trace prints the device ID in decimal, so a failure on 0x100E shows up as 4110.
    SCOPED_TRACE(device);
    Port p({device});
    uint16_t v = 0;
    // The write is checked in the model's own array and then by reading it back, so a write path
    // and a read path that are wrong in the same way can't hide each other.
    ASSERT_EQ(em_write_phy_reg(&p.hw, PHY_AUTONEG_ADV, 0x0DE1), 0);
    EXPECT_EQ(p.model->phy[4], 0x0DE1);
    ASSERT_EQ(em_read_phy_reg(&p.hw, PHY_ID1, &v), 0);
    EXPECT_EQ(v, 0x0141);
    ASSERT_EQ(em_read_phy_reg(&p.hw, PHY_AUTONEG_ADV, &v), 0);
    EXPECT_EQ(v, 0x0DE1);
    // An MDIO register number has five bits, so 31 is the last valid one and 32 is the first that
    // must be refused instead of wrapping to register 0. The buffer isn't looked at after the
    // refusal.
    EXPECT_EQ(em_read_phy_reg_ex(&p.hw, 32, &v), EM_ERR_PARAM);
    EXPECT_EQ(em_write_phy_reg_ex(&p.hw, 32, 0), EM_ERR_PARAM);
  }
  Port p({0x100E});
  // The model flags an error on the MDIC access. It has to come back as a PHY error, and `v` is
  // left uninitialised because its content has no meaning then.
  p.model->mdic_error = true;
  uint16_t v;
  EXPECT_EQ(em_read_phy_reg(&p.hw, PHY_STATUS, &v), EM_ERR_PHY);
}

TEST(EmPhy, IgpPagesRegistersAbove15) {
  Port p({0x1013});
  // The PHY type is set by hand, here and in many tests below, because paging and register layout
  // depend on it and detection hasn't been run on this port.
  p.hw.phy_type = em_phy_igp;
  p.model->phy_paged[0x1172] = 0x1234;
  // Emptied so that entry 0 of the log belongs to the read below and not to anything done while
  // the port was set up.
  p.model->phy_writes.clear();
  uint16_t v = 0;
  ASSERT_EQ(em_read_phy_reg(&p.hw, 0x1172, &v), 0);
  EXPECT_EQ(v, 0x1234);
  ASSERT_FALSE(p.model->phy_writes.empty());
  // The page select in register 31 receives the full address 0x1172, not a page number with the
  // register bits stripped. Were it written after the access, the read would hit whichever page
  // was selected before.
  EXPECT_EQ(p.model->phy_writes[0], phy_write_of(31, 0x1172));  // the page first
  p.model->phy_writes.clear();
  ASSERT_EQ(em_read_phy_reg(&p.hw, PHY_STATUS, &v), 0);
  EXPECT_TRUE(p.model->phy_writes.empty());  // no page for registers 0-15
}

TEST(EmPhy, DetectionByMacType) {
  struct row {
    uint16_t device;
    int rc;
    uint32_t type;
  };
  // The M88 and both IGP generations are covered; 0x105E is the row that must be told apart as
  // `em_phy_igp_2`, since its cable codes sit in other registers and use another table.
  const row rows[] = {
      {0x1001, 0, em_phy_m88}, {0x1008, 0, em_phy_m88}, {0x100E, 0, em_phy_m88},   {0x1079, 0, em_phy_m88},
      {0x1013, 0, em_phy_igp}, {0x1075, 0, em_phy_igp}, {0x105E, 0, em_phy_igp_2}, {0x108B, 0, em_phy_m88},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.device);
    Port p({r.device});
    EXPECT_EQ(em_detect_gig_phy(&p.hw), r.rc);
    EXPECT_EQ(p.hw.phy_type, r.type);
  }
  {  // a PHY the MAC does not carry
    Port p({0x100E});
    // Registers 2 and 3 hold the two halves of the PHY identifier. Both are replaced, so the
    // 82540-class MAC finds a readable ID that isn't the one it expects, and detection must fail
    // instead of accepting it.
    p.model->phy[3] = 0x0380;
    p.model->phy[2] = 0x02A8;
    EXPECT_EQ(em_detect_gig_phy(&p.hw), EM_ERR_PHY);
  }
  {  // the revision nibble is kept apart
    // The low four bits of the identifier are the revision. With revision 5 the ID must still
    // equal the plain constant, otherwise each new stepping would look like an unknown PHY.
    Port p({0x100E, 0, 0, {{"phy.rev", "5"}}});
    ASSERT_EQ(em_detect_gig_phy(&p.hw), 0);
    EXPECT_EQ(p.hw.phy_id, M88E1011_I_PHY_ID);
    EXPECT_EQ(p.hw.phy_revision, 5u);
  }
  // A zeroed structure has PHY ID 0, which matches no known PHY. The error differs from the one
  // for a mismatch between MAC and PHY above.
  em_hw none = {};
  EXPECT_EQ(em_set_phy_type(&none), EM_ERR_PHY_TYPE);
}

// Four AGC codes, one per wire pair, are averaged and looked up in a table, and the result is
// reported as that length plus and minus 10 m. A sum below 200 drops the smallest code first.
TEST(EmPhy, IgpCableLengthFromTheAgcCodes) {
  struct row {
    uint16_t codes[4];
    int rc;
    uint16_t min, max;
  };
  // 4 × 50 = 200 averages over four (entry 50: 50 m); 49 + 50 + 50 + 50 = 199
  // drops the 49 and averages 50 over three; 10 + 60 + 70 + 59 = 199 drops
  // the 10 and averages 63 (60 m).
  const row rows[] = {
      {{50, 50, 50, 50}, 0, 40, 60},
      {{49, 50, 50, 50}, 0, 40, 60},
      {{10, 60, 70, 68}, 0, 40, 60},
      {{10, 60, 70, 59}, 0, 50, 70},
      {{1, 1, 1, 1}, 0, 0, 15},
      {{0, 50, 50, 50}, EM_ERR_PHY, 0, 0},
      {{127, 50, 50, 50}, EM_ERR_PHY, 0, 0},
  };
  for (const row &r : rows) {
    Port p({0x1013});
    p.hw.phy_type = em_phy_igp;
    const uint32_t regs[4] = {0x1172, 0x1272, 0x1472, 0x1872};
    // The code sits from bit 7 upward, so 50 is stored as 0x1900.
    for (int i = 0; i < 4; i++) p.model->phy_paged[regs[i]] = static_cast<uint16_t>(r.codes[i] << 7);
    // Start values no row expects, so a success that forgets to write a limit is caught.
    uint16_t lo = 0xFFFF, hi = 0xFFFF;
    EXPECT_EQ(em_get_cable_length(&p.hw, &lo, &hi), r.rc);
    // The limits in the failing rows are fillers and aren't compared.
    if (r.rc == 0) {
      EXPECT_EQ(lo, r.min);
      EXPECT_EQ(hi, r.max);
    }
  }
}

TEST(EmPhy, Igp2AndM88CableLength) {
  {
    Port p({0x105E});
    // Detection is run here instead of setting the type by hand, so the test also covers that this
    // MAC ends up on the second-generation IGP path.
    ASSERT_EQ(em_detect_gig_phy(&p.hw), 0);
    // Codes 8, 50, 61, 79 give 3, 31, 75, 104; without the smallest and
    // the largest entry the rest averages (31 + 75) / 2.
    const uint32_t regs[4] = {0x11B1, 0x12B1, 0x14B1, 0x18B1};
    const uint16_t codes[4] = {8, 50, 61, 79};
    // On this PHY the code starts at bit 9, not bit 7: 50 is stored as 0x6400.
    for (int i = 0; i < 4; i++) p.model->phy_paged[regs[i]] = static_cast<uint16_t>(codes[i] << 9);
    uint16_t lo, hi;
    ASSERT_EQ(em_get_cable_length(&p.hw, &lo, &hi), 0);
    const uint16_t e1 = em_igp_2_cable_length_table[50], e2 = em_igp_2_cable_length_table[61];
    // (31 + 75) / 2 = 53, so the limits are 38 and 68; the margin is 15 m here against 10 m on the
    // first IGP.
    EXPECT_EQ(lo, (e1 + e2) / 2 - 15);
    EXPECT_EQ(hi, (e1 + e2) / 2 + 15);
    // One code of 113 is refused although the other three are still valid. The check must come
    // before the table lookup, or the code would be used as an index.
    p.model->phy_paged[regs[2]] = 113 << 9;
    EXPECT_EQ(em_get_cable_length(&p.hw, &lo, &hi), EM_ERR_PHY);
  }
  struct row {
    uint16_t cls;
    int rc;
    uint16_t min, max;
  };
  // The M88 reports a class instead of a length. Classes 0 to 4 are ranges, and 5 is the first
  // value that must be refused.
  const row rows[] = {{0, 0, 0, 50}, {2, 0, 80, 110}, {4, 0, 140, 170}, {5, EM_ERR_PHY, 0, 0}};
  for (const row &r : rows) {
    Port p({0x100E});
    p.hw.phy_type = em_phy_m88;
    // The class sits from bit 7 of register 17, so class 2 is 0x0100 and must give 80 to 110 m.
    p.model->phy[17] = static_cast<uint16_t>(r.cls << 7);
    uint16_t lo, hi;
    EXPECT_EQ(em_get_cable_length(&p.hw, &lo, &hi), r.rc);
    if (r.rc == 0) {
      EXPECT_EQ(lo, r.min);
      EXPECT_EQ(hi, r.max);
    }
  }
}

TEST(EmPhy, LowPowerLinkUpNeedsTheLowSpeedsAdvertised) {
  struct row {
    uint16_t device;
    uint16_t advertised;
    bool active;
    uint32_t reg;
    uint16_t bit;
    bool set;
  };
  // The bit is set when 10 or 100 Mb/s is among the advertised speeds; 0x20 stands for 1000 full
  // alone, so that row changes nothing. The 0x1075 row shows that the later MACs keep the bit in
  // another register (20, bit 0x10) than the 82541 (25, bit 0x4).
  const row rows[] = {
      {0x1013, 0x2F, true, 25, 0x4, true},   {0x1013, 0x20, true, 25, 0x4, false},
      {0x1013, 0x0F, true, 25, 0x4, true},   {0x1075, 0x03, true, 20, 0x10, true},
      {0x1013, 0x2F, false, 25, 0x4, false},
  };
  for (const row &r : rows) {
    Port p({r.device});
    p.hw.phy_type = em_phy_igp;
    p.hw.autoneg_advertised = r.advertised;
    // SmartSpeed starts switched on, so the last check can tell that it was turned off and not
    // merely off all along.
    p.model->phy_paged[16] = 0x0080;  // SmartSpeed on
    p.model->phy_writes.clear();
    // A request that doesn't apply still returns 0; the caller learns nothing from the return
    // value, which is why the rows look at the registers.
    ASSERT_EQ(em_set_d3_lplu_state(&p.hw, r.active), 0);
    EXPECT_EQ((p.model->phy_paged[r.reg] & r.bit) != 0, r.set);
    if (r.active && !r.set) EXPECT_TRUE(p.model->phy_writes.empty());  // nothing changes
    if (r.set) EXPECT_EQ(p.model->phy_paged[16] & 0x80, 0);             // SmartSpeed off
  }
}

TEST(EmPhy, InitScriptAndFuseCorrection) {
  Port p({0x1019});  // 82547
  p.hw.phy_type = em_phy_igp;
  // Without this flag the script isn't requested.
  p.hw.phy_init_script = 1;
  p.model->phy_paged[0x20D0] = 0x1F50;  // coarse 0x50 > 0x40, fine 0xF00
  em_phy_init_script(&p.hw);
  EXPECT_TRUE(saw_write(p.model, 0x1F71, 0xBD21));
  EXPECT_TRUE(saw_write(p.model, 0x2010, 0x0008));
  // The fuse word is taken apart and rebuilt: coarse 0x50 is above 0x40 and goes down to 0x40,
  // fine 0xF00 goes down to 0xE80, and the top bits 0x1000 pass through, giving 0x1EC0.
  EXPECT_TRUE(saw_write(p.model, 0x20DC, 0x1000 | 0x0E80 | 0x0040));
  EXPECT_TRUE(saw_write(p.model, 0x20DE, 0x0002));
  Port q({0x1075});  // 82547 rev 2: one write, no fuses
  q.hw.phy_type = em_phy_igp;
  q.hw.phy_init_script = 1;
  em_phy_init_script(&q.hw);
  EXPECT_TRUE(saw_write(q.model, 0x1F73, 0x0099));
  // This write belongs to the fuse correction checked on the first port, so its absence shows that
  // the second port skipped that path.
  EXPECT_FALSE(saw_write(q.model, 0x20DE, 0x0002));
}

TEST(EmPhy, DspTuningFollowsTheLinkAndCable) {
  const uint32_t params[4] = {0x1171, 0x1271, 0x1471, 0x1871};
  {  // a long cable: the AGC parameters lose bits 14-15, and get 0x8000 back at link down
    Port p({0x1076});
    p.hw.phy_type = em_phy_igp;
    p.hw.dsp_config_state = em_dsp_config_enabled;
    p.model->link_up = true;
    // Bits 14 and 15 are both set, with a pattern below them: clearing them leaves 0x0123, and
    // setting bit 15 later gives 0x8123. Any change to the other bits would show.
    for (uint32_t r : params) p.model->phy_paged[r] = 0xC123;
    for (uint32_t r : {0x1172u, 0x1272u, 0x1472u, 0x1872u}) p.model->phy_paged[r] = 70 << 7;  // 80 m
    // The second argument says that the link came up. The state moves from enabled to activated,
    // and that is what lets the later link-down call know there is something to undo.
    ASSERT_EQ(em_config_dsp_after_link_change(&p.hw, 1), 0);
    EXPECT_EQ(p.hw.dsp_config_state, em_dsp_config_activated);
    for (uint32_t r : params) EXPECT_EQ(p.model->phy_paged[r], 0x0123);
    p.model->link_up = false;
    // Cleared so that the writes looked for below must come from the link-down call.
    p.model->phy_writes.clear();
    ASSERT_EQ(em_config_dsp_after_link_change(&p.hw, 0), 0);
    EXPECT_EQ(p.hw.dsp_config_state, em_dsp_config_enabled);
    for (uint32_t r : params) EXPECT_EQ(p.model->phy_paged[r], 0x8123);
    EXPECT_TRUE(saw_write(p.model, 0x2F5B, 0x0003));
    // Register 0 is the MII control register: 0x0140 forces 1000 full while the DSP values are put
    // back, and 0x3300 enables and restarts autonegotiation. If the second write were lost, the
    // PHY would stay forced.
    EXPECT_TRUE(saw_write(p.model, 0, 0x0140));
    EXPECT_TRUE(saw_write(p.model, 0, 0x3300));
  }
  {  // a short cable with idle errors: the FFE setting, undone at link down
    Port p({0x1076});
    p.hw.phy_type = em_phy_igp;
    // `dsp_config_state` isn't set in this block, so just the FFE part is exercised.
    p.hw.ffe_config_state = em_ffe_config_enabled;
    p.model->link_up = true;
    for (uint32_t r : {0x1172u, 0x1272u, 0x1472u, 0x1872u}) p.model->phy_paged[r] = 20 << 7;  // 10 m
    p.model->phy_paged[10] = 0x0003;  // three idle errors a sample
    ASSERT_EQ(em_config_dsp_after_link_change(&p.hw, 1), 0);
    EXPECT_EQ(p.hw.ffe_config_state, em_ffe_config_active);
    EXPECT_EQ(p.model->phy_paged[0x1F35], 0x0069);
    // The model's link is still up here; the function goes by its argument.
    ASSERT_EQ(em_config_dsp_after_link_change(&p.hw, 0), 0);
    EXPECT_EQ(p.hw.ffe_config_state, em_ffe_config_enabled);
    // Link down writes the fixed default 0x002A; the test doesn't expect the register's earlier
    // content back.
    EXPECT_EQ(p.model->phy_paged[0x1F35], 0x002A);
  }
  {  // without idle errors the FFE stays as it is
    Port p({0x1076});
    p.hw.phy_type = em_phy_igp;
    p.hw.ffe_config_state = em_ffe_config_enabled;
    // The same short cable as above, but register 10 isn't given any idle errors. Cable length
    // alone must not switch the FFE setting.
    p.model->link_up = true;
    for (uint32_t r : {0x1172u, 0x1272u, 0x1472u, 0x1872u}) p.model->phy_paged[r] = 20 << 7;
    ASSERT_EQ(em_config_dsp_after_link_change(&p.hw, 1), 0);
    EXPECT_EQ(p.hw.ffe_config_state, em_ffe_config_enabled);
  }
}

TEST(EmPhy, PolarityDownshiftAndInformation) {
  struct row {
    uint16_t device;
    uint32_t type;
    uint16_t status17, pcs, health19;
    uint16_t polarity;
    uint32_t downshift;
  };
  // On the IGP the source of the polarity depends on the speed. With 0xC000 in register 17 (1000
  // Mb/s) it is read from 0xB4 and bit 0x0002 is ignored, as the fourth row shows; with 0x4002 the
  // same bit counts. Downshift comes from bit 5 of register 17 on the M88 and from bit 15 of
  // register 19 on the IGP.
  const row rows[] = {
      {0x100E, em_phy_m88, 0x0002, 0, 0, 1, 0},      {0x100E, em_phy_m88, 0x0020, 0, 0, 0, 1},
      {0x1013, em_phy_igp, 0xC000, 0x0008, 0, 1, 0}, {0x1013, em_phy_igp, 0xC002, 0, 0x8000, 0, 1},
      {0x1013, em_phy_igp, 0x4002, 0, 0, 1, 0},
  };
  for (const row &r : rows) {
    Port p({r.device});
    p.hw.phy_type = r.type;
    if (r.type == em_phy_m88) {
      p.model->phy[17] = r.status17;
    } else {
      p.model->phy_paged[17] = r.status17;
      p.model->phy_paged[0xB4] = r.pcs;
      p.model->phy_paged[19] = r.health19;
    }
    // 9 is neither of the two valid answers, so an output left unwritten fails the comparison.
    uint16_t pol = 9;
    ASSERT_EQ(em_check_polarity(&p.hw, &pol), 0);
    EXPECT_EQ(pol, r.polarity);
    // Unlike the polarity, the downshift result is stored in the `hw` structure and the return
    // value carries errors only.
    ASSERT_EQ(em_check_downshift(&p.hw), 0);
    EXPECT_EQ(p.hw.speed_downgraded, r.downshift);
  }
  Port p({0x100E});
  p.hw.phy_type = em_phy_m88;
  p.hw.media_type = em_media_type_copper;
  // Left uninitialised on purpose of the next checks: the function must fill in its "unknown"
  // values, such as 255 for the cable length, even when it fails for lack of a link.
  em_phy_info info;
  EXPECT_EQ(em_phy_get_info(&p.hw, &info), EM_ERR_CONFIG);  // no link
  EXPECT_EQ(info.cable_length, 255u);
  p.model->link_up = true;
  p.model->phy[16] = 0x0082;
  // 1000 Mb/s, crossed pairs and cable class 2 in one status word. The structure reports the class
  // itself, 2, and not the 80 to 110 m that `em_get_cable_length` makes of it.
  p.model->phy[17] = 0x8000 | 0x0040 | (2 << 7);
  // Bits 13 and 12 are the local and remote receiver status of the 1000BASE-T status register.
  p.model->phy_paged[10] = 0x3000;
  ASSERT_EQ(em_phy_get_info(&p.hw, &info), 0);
  EXPECT_EQ(info.extended_10bt_distance, 1u);
  EXPECT_EQ(info.polarity_correction, 1u);
  EXPECT_EQ(info.mdix_mode, 1u);
  EXPECT_EQ(info.cable_length, 2u);
  EXPECT_EQ(info.local_rx, 1u);
  EXPECT_EQ(info.remote_rx, 1u);
  // The link is still up, so this refusal comes from the media type alone.
  p.hw.media_type = em_media_type_fiber;
  EXPECT_EQ(em_phy_get_info(&p.hw, &info), EM_ERR_CONFIG);
}

TEST(EmPhy, ResetsAndBoardSpecificSettings) {
  {  // 82543: pin 4 of CTRL_EXT; 82544: CTRL's PHY reset
    Port p({0x1001});
    ASSERT_EQ(em_phy_hw_reset(&p.hw), 0);
    EXPECT_EQ(p.model->phy_hw_resets, 1);
    Port q({0x1008});
    ASSERT_EQ(em_phy_hw_reset(&q.hw), 0);
    EXPECT_EQ(q.model->phy_hw_resets, 1);
    // The reset bit must be released again; left set, it would hold the PHY in reset.
    EXPECT_FALSE(em_read_reg(&q.hw, EM_CTRL) & EM_CTRL_PHY_RST);
  }
  {  // the firmware blocks PHY resets
    // Bit 18 of MANC is the firmware's block. Both resets then report success without resetting
    // anything, and link setup returns 0 too, so a caller can't take 0 as proof that the PHY was
    // reset.
    Port p({0x105E, 0, 0, {{"manc", "0x40000"}}});
    ASSERT_EQ(em_phy_hw_reset(&p.hw), 0);
    ASSERT_EQ(em_phy_reset(&p.hw), 0);
    EXPECT_EQ(p.model->phy_hw_resets, 0);
    EXPECT_EQ(em_setup_link(&p.hw), 0);
  }
  {  // software reset; the 82541 rev 2 takes the hardware one
    Port p({0x100E});
    p.hw.phy_type = em_phy_m88;
    ASSERT_EQ(em_phy_reset(&p.hw), 0);
    EXPECT_EQ(p.model->phy_sw_resets, 1);
    Port q({0x1076});
    q.hw.phy_type = em_phy_igp;
    ASSERT_EQ(em_phy_reset(&q.hw), 0);
    EXPECT_EQ(q.model->phy_hw_resets, 1);
  }
  {  // PHY class word of an 82545 rev 3; SERDES amplitude of an 82546 rev 3
    Port p({0x1026});
    p.hw.media_type = em_media_type_copper;
    // Starts as 1 to show that setting the PHY mode clears it, which allows the next PHY reset to
    // go ahead.
    p.hw.phy_reset_disable = 1;
    // The EEPROM word selects the setting but isn't copied: 0x8001 here leads to 0x8104 in page
    // 0x0B.
    p.model->words[7] = 0x8001;
    ASSERT_EQ(em_set_phy_mode(&p.hw), 0);
    EXPECT_EQ(p.model->m88_pages[0x000B], 0x8104);
    EXPECT_EQ(p.hw.phy_reset_disable, 0u);
    Port q({0x107B});
    em_set_media_type(&q.hw);
    ASSERT_EQ(q.hw.media_type, em_media_type_internal_serdes);
    q.model->words[6] = 0x0009;
    ASSERT_EQ(em_adjust_serdes_amplitude(&q.hw), 0);
    EXPECT_EQ(q.model->phy[26], 0x0009);
  }
  {  // VCO speed from the 82571 on, with register 29 restored
    Port p({0x108B});
    p.hw.phy_type = em_phy_m88;
    // Register 29 selects the page seen through register 30. It starts as 3, which is neither page
    // 5 nor page 4 used below, so a missing restore is visible.
    p.model->phy[29] = 0x0003;
    p.model->m88_pages[5] = 0x0100;
    ASSERT_EQ(em_set_vco_speed(&p.hw), 0);
    // Bit 8 of page 5 is cleared and bit 11 of page 4 is set.
    EXPECT_EQ(p.model->m88_pages[5], 0);
    EXPECT_EQ(p.model->m88_pages[4], 0x0800);
    EXPECT_EQ(p.model->phy[29], 0x0003);
  }
}

TEST(EmPhy, PolarityReversalWorkaroundTogglesTheTransmitter) {
  Port p({0x1008});
  p.hw.phy_type = em_phy_m88;
  p.model->link_up = true;
  ASSERT_EQ(em_polarity_reversal_workaround(&p.hw), 0);
  // Register 30 under page 0x19: off (0xFFFF), then 0xFFF0, 0xFF00, on (0).
  std::vector<uint16_t> seen;
  // The log is flat, so the page must be followed along the way: a write to register 30 means the
  // transmitter control only if the last write to register 29 was 0x19.
  uint16_t page = 0;
  for (uint32_t w : p.model->phy_writes) {
    if ((w >> 16) == 29) page = static_cast<uint16_t>(w);
    if ((w >> 16) == 30 && page == 0x19) seen.push_back(static_cast<uint16_t>(w));
  }
  // Comparing the whole vector fixes the order and the number of steps. A sequence that didn't end
  // in 0 would leave the transmitter off.
  EXPECT_EQ(seen, (std::vector<uint16_t>{0xFFFF, 0xFFF0, 0xFF00, 0x0000}));
  EXPECT_EQ(p.model->phy[29], 0);
}

// ---- Link ----

TEST(EmLink, FlowControlDefaultFromTheEeprom) {
  struct row {
    uint16_t device;
    uint16_t word0f;
    uint32_t fc_in, fc_out;
  };
  // Bits 12 and 13 of word 0x0F pick the default: 0x2000 transmit pause, 0x3000 full, 0 none. An
  // explicit request ignores the word, and 0x108B gets full even with a word of 0. The 0x1000 row
  // at revision 2 loses transmit pause, so full becomes receive pause.
  const row rows[] = {
      {0x100E, 0x2000, em_fc_default, em_fc_tx_pause}, {0x100E, 0x0000, em_fc_default, em_fc_none},
      {0x100E, 0x3000, em_fc_default, em_fc_full},     {0x100E, 0x2000, em_fc_full, em_fc_full},
      {0x108B, 0x0000, em_fc_default, em_fc_full},     {0x1000, 0x3000, em_fc_full, em_fc_rx_pause},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.device);
    Port p({r.device, static_cast<uint8_t>(r.device == 0x1000 ? 2 : 0)});
    p.model->words[0x0F] = r.word0f;
    p.hw.fc = r.fc_in;
    p.hw.media_type = r.device == 0x1000 ? em_media_type_fiber : em_media_type_copper;
    p.hw.autoneg = 1;
    p.hw.autoneg_advertised = 0x2F;
    (void)em_setup_link(&p.hw);
    // `original_fc` is the setting before resolution with the partner; `fc` may be lowered later,
    // so it would be the wrong field to check.
    EXPECT_EQ(p.hw.original_fc, r.fc_out);
    // The pause frame's EtherType 0x8808 and the low part of its multicast address
    // 01:80:C2:00:00:01, first byte lowest.
    EXPECT_EQ(em_read_reg(&p.hw, EM_FCT), 0x8808u);
    EXPECT_EQ(em_read_reg(&p.hw, EM_FCAL), 0x00C28001u);
  }
}

TEST(EmLink, PauseResolutionAfterAutonegotiation) {
  struct row {
    uint16_t adv, lp;
    uint32_t requested;
    bool full_duplex;
    uint32_t result;
    uint32_t ctrl_bits;
  };
  // 0x0400 is PAUSE and 0x0800 is ASM_DIR, in our word and the partner's. Both with PAUSE give
  // full or receive pause, depending on the request. ASM_DIR alone on our side gives transmit
  // pause, on the partner's side receive pause. Rows two and three differ in duplex alone: half
  // duplex ends with none. The last row has no pause bits at all, yet a request for full still
  // ends as receive pause.
  const row rows[] = {
      {0x0C00, 0x0400, em_fc_full, true, em_fc_full, EM_CTRL_RFCE | EM_CTRL_TFCE},
      {0x0C00, 0x0400, em_fc_rx_pause, true, em_fc_rx_pause, EM_CTRL_RFCE},
      {0x0C00, 0x0400, em_fc_rx_pause, false, em_fc_none, 0},
      {0x0800, 0x0C00, em_fc_tx_pause, true, em_fc_tx_pause, EM_CTRL_TFCE},
      {0x0C00, 0x0800, em_fc_full, true, em_fc_rx_pause, EM_CTRL_RFCE},
      {0x0000, 0x0000, em_fc_none, true, em_fc_none, 0},
      {0x0000, 0x0000, em_fc_full, true, em_fc_rx_pause, EM_CTRL_RFCE},
  };
  for (const row &r : rows) {
    Port p({0x100E});
    p.hw.phy_type = em_phy_m88;
    p.hw.autoneg = 1;
    // The request is read from `original_fc`; `fc` is the output. Resolving from `fc` would let
    // each new link narrow the setting further.
    p.hw.original_fc = r.requested;
    p.model->phy[4] = r.adv;
    p.model->lp_ability = r.lp;
    p.model->link_up = true;
    p.model->full_duplex = r.full_duplex;
    ASSERT_EQ(em_config_fc_after_link_up(&p.hw), 0);
    EXPECT_EQ(p.hw.fc, r.result);
    EXPECT_EQ(em_read_reg(&p.hw, EM_CTRL) & (EM_CTRL_RFCE | EM_CTRL_TFCE), r.ctrl_bits);
  }
}

TEST(EmLink, FiberWithoutSignalDoesNotWaitAndAMutePartnerGetsAForcedLink) {
  Port p({0x100F, 0, 0, {{"status", "0x20"}}});  // 82545 fiber: the signal is software pin 1
  em_set_media_type(&p.hw);
  ASSERT_EQ(p.hw.media_type, em_media_type_fiber);
  p.hw.fc = em_fc_full;
  uint64_t t0 = board_time_ns();
  ASSERT_EQ(em_setup_fiber_serdes_link(&p.hw), 0);
  EXPECT_LT(board_time_ns() - t0, 100000000u);  // no 500 ms of polling
  // Bit 31 enables autonegotiation, 0x20 is full duplex and 0x180 are the two pause bits. Without
  // a signal the word is written but the link isn't forced.
  EXPECT_EQ(em_read_reg(&p.hw, EM_TXCW), 0x800001A0u);
  EXPECT_FALSE(em_read_reg(&p.hw, EM_CTRL) & EM_CTRL_SLU);

  // With a signal and a partner that sends no /C/ sets: the first check
  // only notes it, the second forces the link.
  p.model->regs[0] |= EM_CTRL_SWDPIN1;
  ASSERT_EQ(em_check_for_link(&p.hw), 0);
  EXPECT_EQ(p.hw.autoneg_failed, 1u);
  EXPECT_FALSE(em_read_reg(&p.hw, EM_CTRL) & EM_CTRL_SLU);
  ASSERT_EQ(em_check_for_link(&p.hw), 0);
  // The same abilities with bit 31 gone: negotiation is off and the link is forced to full duplex.
  // Forcing on the first check would cut off a partner that is merely slow, so one check passes in
  // between.
  EXPECT_EQ(em_read_reg(&p.hw, EM_TXCW), 0x000001A0u);
  EXPECT_EQ(em_read_reg(&p.hw, EM_CTRL) & (EM_CTRL_SLU | EM_CTRL_FD), EM_CTRL_SLU | EM_CTRL_FD);
  // /C/ sets arrive: negotiation again.
  p.model->rx_config = true;
  ASSERT_EQ(em_check_for_link(&p.hw), 0);
  EXPECT_EQ(em_read_reg(&p.hw, EM_TXCW), 0x800001A0u);
  EXPECT_FALSE(em_read_reg(&p.hw, EM_CTRL) & EM_CTRL_SLU);
  // Set-up with a signal waits for the link, then forces it.
  p.model->rx_config = false;
  // Cleared so that the fallback below comes from the set-up's own wait and not from the earlier
  // checks.
  p.hw.autoneg_failed = 0;
  t0 = board_time_ns();
  ASSERT_EQ(em_setup_fiber_serdes_link(&p.hw), 0);
  EXPECT_GE(board_time_ns() - t0, 500000000u);
  EXPECT_TRUE(em_read_reg(&p.hw, EM_CTRL) & EM_CTRL_SLU);
  // The flag is back to 0 once the link has been forced, so a later check starts its two-step
  // count anew.
  EXPECT_EQ(p.hw.autoneg_failed, 0u);

  // The signal is removed again, so each row returns without the half second of polling.
  p.model->regs[0] &= ~EM_CTRL_SWDPIN1;
  struct row {
    uint32_t fc, txcw;
    int rc;
  };
  // The MAC has no way to advertise receive pause alone, so it shares the word of full. 7 is no
  // flow-control setting and must be refused; its word isn't compared.
  const row rows[] = {{em_fc_none, 0x80000020, 0}, {em_fc_rx_pause, 0x800001A0, 0}, {em_fc_tx_pause, 0x80000120, 0},
                      {em_fc_full, 0x800001A0, 0}, {7, 0, EM_ERR_CONFIG}};
  for (const row &r : rows) {
    p.hw.fc = r.fc;
    EXPECT_EQ(em_setup_fiber_serdes_link(&p.hw), r.rc);
    if (r.rc == 0) EXPECT_EQ(em_read_reg(&p.hw, EM_TXCW), r.txcw);
  }
}

TEST(EmLink, CopperSetupAdvertisesAndResolves) {
  Port p({0x100E});
  p.hw.autoneg = 1;
  p.hw.autoneg_advertised = 0x3F;  // 1000 half is never advertised
  p.hw.fc = em_fc_full;
  // Both fields are set because set-up advertises from `fc`, while resolution after link-up starts
  // from `original_fc`.
  p.hw.original_fc = em_fc_full;
  p.hw.media_type = em_media_type_copper;
  p.model->link_up = true;
  ASSERT_EQ(em_setup_copper_link(&p.hw), 0);
  EXPECT_EQ(p.hw.autoneg_advertised, 0x2F);
  // 0x01E0 covers 10 and 100 Mb/s in both duplex modes and 0x0C00 both pause bits.
  EXPECT_EQ(p.model->phy[4] & 0x0DE0, 0x0DE0);
  // In register 9 bit 0x0200 is 1000 full and 0x0100 is 1000 half; the latter was requested and
  // must stay clear.
  EXPECT_EQ(p.model->phy[9] & 0x0300, 0x0200);
  EXPECT_EQ(p.model->phy[16] & 0x0860, 0x0860);  // CRS on transmit, automatic MDI-X
  EXPECT_EQ(p.hw.fc, em_fc_full);
  EXPECT_EQ(em_read_reg(&p.hw, EM_TCTL) & EM_TCTL_COLD, 0x40u << 12);
  uint16_t speed, duplex;
  ASSERT_EQ(em_get_speed_and_duplex(&p.hw, &speed, &duplex), 0);
  EXPECT_EQ(speed, SPEED_1000);
  EXPECT_EQ(duplex, FULL_DUPLEX);
}

TEST(EmLink, ForcedSpeedAndDuplex) {
  struct row {
    uint8_t forced;
    uint32_t ctrl_fd, ctrl_spd;
    uint16_t mii_fd, mii_100;
  };
  const row rows[] = {{em_10_half, 0, 0, 0, 0},
                      {em_10_full, EM_CTRL_FD, 0, MII_CR_FULL_DUPLEX, 0},
                      {em_100_half, 0, EM_CTRL_SPD_100, 0, MII_CR_SPEED_100},
                      {em_100_full, EM_CTRL_FD, EM_CTRL_SPD_100, MII_CR_FULL_DUPLEX, MII_CR_SPEED_100}};
  for (const row &r : rows) {
    Port p({0x100E});
    p.hw.phy_type = em_phy_m88;
    p.hw.forced_speed_duplex = r.forced;
    // Set to full so the change to none is visible: without negotiation there is no partner
    // ability to resolve pause with.
    p.hw.fc = em_fc_full;
    ASSERT_EQ(em_phy_force_speed_duplex(&p.hw), 0);
    uint32_t ctrl = em_read_reg(&p.hw, EM_CTRL);
    EXPECT_EQ(p.hw.fc, em_fc_none);
    EXPECT_EQ(ctrl & (EM_CTRL_FRCSPD | EM_CTRL_FRCDPX), EM_CTRL_FRCSPD | EM_CTRL_FRCDPX);
    EXPECT_EQ(ctrl & EM_CTRL_FD, r.ctrl_fd);
    EXPECT_EQ(ctrl & EM_CTRL_SPD_SEL, r.ctrl_spd);
    // The mask includes the autonegotiation bit but the expected value doesn't, so this also
    // checks that negotiation is off.
    EXPECT_EQ(p.model->phy[0] & (MII_CR_FULL_DUPLEX | MII_CR_SPEED_100 | MII_CR_AUTO_NEG_EN), r.mii_fd | r.mii_100);
    EXPECT_EQ(p.model->phy[16] & 0x0860, 0x0800);  // MDI forced, CRS on transmit
  }
}

TEST(EmLink, SmartSpeedDropsAndRestoresTheManualMasterSlave) {
  Port p({0x1013});
  p.hw.phy_type = em_phy_igp;
  p.hw.autoneg = 1;
  p.hw.autoneg_advertised = 0x2F;
  p.hw.fc = em_fc_full;
  p.model->phy[9] = CR_1000T_MS_ENABLE | CR_1000T_FD_CAPS;
  p.model->ms_fault = true;
  int counter = 0;
  // The caller owns the counter and passes it back on each call. The first faulty call drops the
  // manual setting, restarts negotiation (0x1200) and starts the count.
  em_smartspeed(&p.hw, &counter);
  EXPECT_EQ(counter, 1);
  EXPECT_EQ(p.model->phy[9] & CR_1000T_MS_ENABLE, 0);
  EXPECT_EQ(p.model->phy[0] & 0x1200, 0x1200);
  em_smartspeed(&p.hw, &counter);
  em_smartspeed(&p.hw, &counter);
  EXPECT_EQ(counter, 3);
  EXPECT_EQ(p.model->phy[9] & CR_1000T_MS_ENABLE, 0);
  em_smartspeed(&p.hw, &counter);  // three seconds on: the bit is back
  EXPECT_EQ(counter, 4);
  EXPECT_EQ(p.model->phy[9] & CR_1000T_MS_ENABLE, CR_1000T_MS_ENABLE);
  // From 4, eleven calls reach 15 and the twelfth wraps to 0, from where a lasting fault starts
  // the cycle again.
  for (int i = 0; i < 12; i++) em_smartspeed(&p.hw, &counter);
  EXPECT_EQ(counter, 0);  // wrapped after 15
  // Without a fault nothing happens.
  p.model->ms_fault = false;
  em_smartspeed(&p.hw, &counter);
  EXPECT_EQ(counter, 0);
}

TEST(EmLink, PartnerLinkChangesAtBoardTimes) {
  // The times in the link script are milliseconds of board time, while `DELAY` takes microseconds:
  // 150000 lands in the down window between 100 and 200, and a further 100000 passes the return at
  // 200.
  Port p({0x100E, 0, 0, {{"link", "up@0,down@100,up@200"}}});
  p.hw.phy_type = em_phy_m88;
  p.hw.media_type = em_media_type_copper;
  p.hw.autoneg = 1;
  EXPECT_TRUE(em_read_reg(&p.hw, EM_STATUS) & EM_STATUS_LU);
  (void)em_read_reg(&p.hw, EM_ICR);
  DELAY(150000);
  EXPECT_FALSE(em_read_reg(&p.hw, EM_STATUS) & EM_STATUS_LU);
  EXPECT_EQ(em_read_reg(&p.hw, EM_ICR) & 0x4, 0x4u);  // link status change
  // Set by hand, since no interrupt handler runs here to note the link change.
  p.hw.get_link_status = 1;
  ASSERT_EQ(em_check_for_link(&p.hw), 0);
  EXPECT_EQ(p.hw.get_link_status, 1u);  // still down: the check stays pending
  DELAY(100000);
  ASSERT_EQ(em_check_for_link(&p.hw), 0);
  EXPECT_EQ(p.hw.get_link_status, 0u);
  EXPECT_TRUE(em_read_reg(&p.hw, EM_STATUS) & EM_STATUS_LU);
}

TEST(EmLink, MdiSettingIsValidatedWithoutAutonegotiation) {
  em_hw hw = {};
  hw.mdix = 0;
  // A zeroed structure has autonegotiation off, and `mdix` 0 asks for automatic crossover, which
  // needs it. The call reports the error and also changes the setting to 1, so a second call would
  // pass.
  EXPECT_EQ(em_validate_mdi_setting(&hw), EM_ERR_CONFIG);
  EXPECT_EQ(hw.mdix, 1);
  hw.mdix = 2;
  EXPECT_EQ(em_validate_mdi_setting(&hw), 0);
  hw.autoneg = 1;
  hw.mdix = 3;
  EXPECT_EQ(em_validate_mdi_setting(&hw), 0);
}

// ---- Filters, LEDs, statistics ----

TEST(EmFilter, MulticastListFillsSlotsThenTheHash) {
  struct row {
    uint32_t count;
    int exact;
  };
  for (const row &r : {row{127, 14}, row{128, 14}, row{5, 5}, row{0, 0}}) {
    SCOPED_TRACE(r.count);
    Port p({0x100E});
    std::vector<uint8_t> list;
    for (uint32_t i = 0; i < r.count; i++) {
      // Byte 4 carries the index and keeps the addresses distinct for counts up to 256; the last
      // byte wraps (40 * 7 = 280 becomes 24) and just spreads the hashes.
      const uint8_t a[6] = {0x01, 0x00, 0x5E, 0x00, static_cast<uint8_t>(i), static_cast<uint8_t>(i * 7)};
      list.insert(list.end(), a, a + 6);
    }
    // The last argument says that one receive-address slot is taken. Slot 0 holds the station
    // address and mustn't be overwritten, which leaves slots 1 to 14.
    em_mc_addr_list_update(&p.hw, list.data(), r.count, 0, 1);
    int valid = 0;
    // Each slot is a pair of words; bit 31 of the second marks the entry valid.
    for (uint32_t slot = 1; slot < 15; slot++)
      if (em_read_reg_array(&p.hw, EM_RA, 2 * slot + 1) & 0x80000000) valid++;
    EXPECT_EQ(valid, r.exact);
    int bits = 0;
    for (uint32_t i = 0; i < 128; i++) bits += __builtin_popcount(em_read_reg_array(&p.hw, EM_MTA, i));
    // One flag per bit of the 128 * 32 table. Two addresses with the same hash set one bit, so
    // counting addresses instead of distinct hashes would expect too many.
    std::vector<bool> hashes(4096);
    for (uint32_t i = static_cast<uint32_t>(r.exact); i < r.count; i++) hashes[em_hash_mc_addr(&p.hw, &list[6 * i])] = true;
    int want = 0;
    for (bool h : hashes) want += h;
    EXPECT_EQ(bits, want);
    EXPECT_EQ(p.hw.num_mc_addrs, r.count);
  }
}

TEST(EmFilter, HashTypesAndThe82544OddWord) {
  const uint8_t addr[6] = {0x01, 0x00, 0x5E, 0x00, 0xAB, 0xCD};
  struct row {
    uint32_t type, hash;
  };
  // The type picks which 12 bits of the last two bytes are used. With 0xAB and 0xCD, type 0 gives
  // 0xAB >> 4 | 0xCD << 4 = 0xCDA; type 1 gives 0x15 | 0x19A0 = 0x19B5, cut to 0x9B5. Types 2 and
  // 3 shift by two and by none.
  for (const row &r : {row{0, 0xCDA}, row{1, 0x9B5}, row{2, 0x36A}, row{3, 0xDAB}}) {
    em_hw hw = {};
    hw.mc_filter_type = r.type;
    EXPECT_EQ(em_hash_mc_addr(&hw, addr), r.hash);
  }
  Port p({0x1008});  // 82544
  // A pattern in the even word before the one about to change. Hash 5 << 5 | 3 = 163 means word 5,
  // bit 3, and word 4 must keep its pattern through that.
  em_write_reg_array(&p.hw, EM_MTA, 4, 0x11111111);
  em_mta_set(&p.hw, 5 << 5 | 3);
  EXPECT_EQ(em_read_reg_array(&p.hw, EM_MTA, 5), 0x8u);
  EXPECT_EQ(em_read_reg_array(&p.hw, EM_MTA, 4), 0x11111111u);
  uint8_t station[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  memcpy(p.hw.mac_addr, station, 6);
  // Index 5 is the second word of slot 2. It is filled with a stale value to show that
  // initialisation empties the slots after the station address.
  em_write_reg_array(&p.hw, EM_RA, 5, 0xFFFF);
  em_init_rx_addrs(&p.hw);
  EXPECT_EQ(em_read_reg_array(&p.hw, EM_RA, 0), 0x33221100u);
  // The address is packed with its first byte lowest: bytes 4 and 5 become 0x5544, and bit 31
  // marks the slot valid.
  EXPECT_EQ(em_read_reg_array(&p.hw, EM_RA, 1), 0x80005544u);
  EXPECT_EQ(em_read_reg_array(&p.hw, EM_RA, 5), 0u);
}

TEST(EmFilter, VlanTableKeepsTheManagementVlanOn82573) {
  Port p({0x108B});
  // Filled with ones so that each word the clearing misses shows up.
  for (uint32_t i = 0; i < 128; i++) em_write_reg_array(&p.hw, EM_VFTA, i, 0xFFFFFFFF);
  auto *cookie = reinterpret_cast<em_host_mng_dhcp_cookie *>(p.hw.mng_cookie);
  // VLAN 100 = 3 * 32 + 4, so bit 4 of word 3 must survive; losing it would cut the management
  // firmware off from its VLAN.
  cookie->vlan_id = 100;
  em_clear_vfta(&p.hw);
  for (uint32_t i = 0; i < 128; i++) EXPECT_EQ(em_read_reg_array(&p.hw, EM_VFTA, i), i == 3 ? 1u << 4 : 0u) << i;
}

TEST(EmFilter, LedConfigurationFromTheEepromWord) {
  struct row {
    uint16_t word;
    uint32_t mode1, mode2;
  };
  // LEDCTL starts as 0x00068F02 (the model's power-on value).
  const row rows[] = {
      {0xFFFF, 0x0F0F8F02, 0x0E0F8F02},  // as 0x8911: LED 2 off/off, LED 3 off/on
      {0x0000, 0x0F0F8F02, 0x0E0F8F02},
      {0x0654, 0x000E0E0E, 0x000F0E02},  // LED 0 code 4, LED 1 code 5, LED 2 code 6
      {0x0023, 0x00068F02, 0x00060E0F},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.word);
    Port p({0x100E});
    p.model->words[4] = r.word;
    ASSERT_EQ(em_id_led_init(&p.hw), 0);
    EXPECT_EQ(p.hw.ledctl_default, 0x00068F02u);
    EXPECT_EQ(p.hw.ledctl_mode1, r.mode1);
    EXPECT_EQ(p.hw.ledctl_mode2, r.mode2);
  }
  // The 82544 isn't set up this way: the call succeeds and leaves the modes at 0.
  Port old({0x1008});
  EXPECT_EQ(em_id_led_init(&old.hw), 0);
  EXPECT_EQ(old.hw.ledctl_mode1, 0u);
}

TEST(EmFilter, LedControlsByMacAndMedia) {
  struct row {
    uint16_t device;
    uint32_t media;
    bool on_high, off_high;
  };
  // The pin's polarity depends on MAC and media: high lights the LED on 82543 and 82544 fiber,
  // while on 82544 copper and 82540 fiber low does.
  const row rows[] = {{0x1001, em_media_type_fiber, true, false},
                      {0x1008, em_media_type_fiber, true, false},
                      {0x1008, em_media_type_copper, false, true},
                      {0x100E, em_media_type_fiber, false, true}};
  for (const row &r : rows) {
    Port p({r.device});
    p.hw.media_type = r.media;
    ASSERT_EQ(em_led_on(&p.hw), 0);
    EXPECT_EQ((em_read_reg(&p.hw, EM_CTRL) & EM_CTRL_SWDPIN0) != 0, r.on_high);
    // The pin must also be switched to output, or its level would have no effect.
    EXPECT_TRUE(em_read_reg(&p.hw, EM_CTRL) & EM_CTRL_SWDPIO0);
    ASSERT_EQ(em_led_off(&p.hw), 0);
    EXPECT_EQ((em_read_reg(&p.hw, EM_CTRL) & EM_CTRL_SWDPIN0) != 0, r.off_high);
  }
  Port p({0x100E});
  p.hw.media_type = em_media_type_copper;
  // Three distinct values trace which field reaches LEDCTL: set-up uses mode 1, on uses mode 2,
  // and clean-up puts the default back.
  p.hw.ledctl_mode1 = 0x11, p.hw.ledctl_mode2 = 0x22, p.hw.ledctl_default = 0x33;
  ASSERT_EQ(em_setup_led(&p.hw), 0);
  EXPECT_EQ(em_read_reg(&p.hw, EM_LEDCTL), 0x11u);
  ASSERT_EQ(em_led_on(&p.hw), 0);
  EXPECT_EQ(em_read_reg(&p.hw, EM_LEDCTL), 0x22u);
  ASSERT_EQ(em_cleanup_led(&p.hw), 0);
  EXPECT_EQ(em_read_reg(&p.hw, EM_LEDCTL), 0x33u);
}

TEST(EmFilter, TbiCorrectionOfTheStatistics) {
  struct row {
    uint32_t len;
    uint8_t first[2];
    uint64_t roc_before, roc_after;
  };
  // The frame length counts one extra byte that the statistics must not, so 1519 is booked as
  // 1518. That equals the maximum size, so one oversize count is taken back, but only if there is
  // one: the first row must stay at 0 and not wrap.
  const row rows[] = {{1519, {0x00, 0x11}, 0, 0}, {1519, {0x00, 0x11}, 2, 1}, {65, {0xFF, 0xFF}, 0, 0},
                      {128, {0x01, 0x00}, 0, 0},  {1523, {0x00, 0x00}, 0, 0}};
  for (const row &r : rows) {
    em_hw hw = {};
    hw.max_frame_size = 1518;
    em_hw_stats st = {};
    st.crcerrs = 5;
    st.roc = r.roc_before;
    // Close to the 32-bit limit, so the longer frames carry into `gorch`: 0xFFFFFF00 + 1518 passes
    // 0xFFFFFFFF, while + 64 doesn't.
    st.gorcl = 0xFFFFFF00;
    st.prc127 = st.prc255 = st.prc1522 = 3;
    const uint8_t mac[6] = {r.first[0], r.first[1], 0, 0, 0, 0};
    em_tbi_adjust_stats(&hw, &st, r.len, mac);
    EXPECT_EQ(st.crcerrs, 4u);
    EXPECT_EQ(st.gprc, 1u);
    EXPECT_EQ(st.roc, r.roc_after);
    EXPECT_EQ(st.gorcl, 0xFFFFFF00ull + r.len - 1);
    EXPECT_EQ(st.gorch, 0xFFFFFF00ull + r.len - 1 > 0xFFFFFFFF ? 1u : 0u);
    EXPECT_EQ(st.bprc, r.first[0] == 0xFF ? 1u : 0u);
    EXPECT_EQ(st.mprc, r.first[0] == 0x01 ? 1u : 0u);
    if (r.len == 65) {
      // 65 becomes 64 and moves from the 65-127 bucket to the 64 one: `prc127` falls from 3 to 2.
      // Likewise 128 becomes 127 and moves down one bucket below.
      EXPECT_EQ(st.prc64, 1u);
      EXPECT_EQ(st.prc127, 2u);
    }
    if (r.len == 128) {
      EXPECT_EQ(st.prc127, 4u);
      EXPECT_EQ(st.prc255, 2u);
    }
    if (r.len == 1523) EXPECT_EQ(st.prc1522, 4u);
  }
}

TEST(EmFilter, AdaptiveIfs) {
  Port p({0x100E});
  p.hw.adaptive_ifs = 1;
  em_reset_adaptive(&p.hw);
  EXPECT_EQ(p.hw.ifs_min_val, 40);
  // Many collisions over more than 1000 packets. The spacing starts at the minimum, 40, and grows
  // by 10 with each update.
  p.hw.collision_delta = 300;
  p.hw.tx_packet_delta = 1001;
  em_update_adaptive(&p.hw);
  EXPECT_EQ(em_read_reg(&p.hw, EM_AIT), 40u);
  em_update_adaptive(&p.hw);
  EXPECT_EQ(em_read_reg(&p.hw, EM_AIT), 50u);
  // From 50, three updates reach 80 and the other two must leave it there.
  for (int i = 0; i < 5; i++) em_update_adaptive(&p.hw);
  EXPECT_EQ(p.hw.current_ifs_val, 80);  // the largest value stops it
  // With the collisions gone, one update drops the spacing straight to 0 and leaves the mode,
  // instead of stepping down.
  p.hw.collision_delta = 0;
  p.hw.tx_packet_delta = 1000;
  em_update_adaptive(&p.hw);
  EXPECT_EQ(em_read_reg(&p.hw, EM_AIT), 0u);
  EXPECT_EQ(p.hw.in_ifs_mode, 0u);
}

TEST(EmFilter, ClearingCountersReadsEachMacsRegisters) {
  Port p({0x100E});
  // The model stores registers as 32-bit words, hence the byte offset divided by 4. A read clears
  // a counter, so a 7 left over proves that the register wasn't read.
  p.model->regs[0x4004 / 4] = 7;
  p.model->regs[0x40B4 / 4] = 7;
  p.model->regs[0x4100 / 4] = 7;
  em_clear_hw_cntrs(&p.hw);
  EXPECT_EQ(p.model->regs[0x4004 / 4], 0u);
  EXPECT_EQ(p.model->regs[0x40B4 / 4], 0u);
  EXPECT_EQ(p.model->regs[0x4100 / 4], 7u);  // only from the 82571 on
}

TEST(EmFilter, StatisticsAccumulateFromTheClearOnReadRegisters) {
  struct row {
    uint16_t device;
    const char *status;
    bool symbol_errors_read;
    bool late_counters;
  };
  // The two 0x100F rows are fiber and differ in status bit 0x2, link up: without link the symbol
  // errors aren't read. The 82542 at revision 2 lacks the alignment error counter among others, so
  // it stays at 0.
  const row rows[] = {{0x100E, "0", true, true}, {0x100F, "0x20", false, true}, {0x100F, "0x22", true, true},
                      {0x1000, "0x0", false, false}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.device);
    Port p({r.device, static_cast<uint8_t>(r.device == 0x1000 ? 2 : 0), 0, {{"status", r.status}}});
    em_set_media_type(&p.hw);
    em_hw_stats st = {};
    st.gprc = 10;
    // The registers are reloaded for each pass because reading cleared them. The totals must add
    // up across passes: 10 + 5 + 5 = 20.
    for (int pass = 0; pass < 2; pass++) {
      p.model->regs[0x4074 / 4] = 5;   // good packets received
      p.model->regs[0x4008 / 4] = 3;   // symbol errors
      p.model->regs[0x4004 / 4] = 2;   // alignment errors
      p.model->regs[0x40B4 / 4] = 9;   // management packets: not accumulated
      em_accumulate_hw_stats(&p.hw, &st);
    }
    EXPECT_EQ(st.gprc, 20u);
    EXPECT_EQ(p.model->regs[0x4074 / 4], 0u);
    EXPECT_EQ(st.symerrs, r.symbol_errors_read ? 6u : 0u);
    EXPECT_EQ(st.algnerrc, r.late_counters ? 4u : 0u);
    EXPECT_EQ(st.mgprc, 0u);
    EXPECT_EQ(p.model->regs[0x40B4 / 4], 9u);
  }
}

// ---- Management firmware ----

TEST(EmManage, CookieDecidesTransmitFiltering) {
  struct row {
    uint32_t signature;
    uint8_t status;
    bool good_checksum;
    uint32_t fwsm, hicr;
    int filtering;
  };
  // A valid cookie decides by its status. A wrong checksum or signature turns filtering on even
  // with status 0, so a cookie that can't be believed errs towards filtering. With the host
  // interface disabled (`hicr` 0) filtering stays off whatever the cookie says.
  const row rows[] = {
      {0x544D4149, 0, true, 0x6, 1, 0}, {0x544D4149, 1, true, 0x6, 1, 1}, {0x544D4149, 0, false, 0x6, 1, 1},
      {0x12345678, 0, true, 0x6, 1, 1}, {0x544D4149, 0, true, 0x4, 1, 0}, {0x544D4149, 1, true, 0x6, 0, 0},
  };
  for (const row &r : rows) {
    Port p({0x108B, 0, 0, {{"fwsm", std::to_string(r.fwsm)}}});
    em_host_mng_dhcp_cookie c = {};
    c.signature = r.signature;
    c.status = r.status;
    c.vlan_id = 7;
    // Computed last, with the checksum field still 0, because the sum runs over the whole
    // structure. Setting a field after this would break it.
    c.checksum = em_calculate_mng_checksum(reinterpret_cast<uint8_t *>(&c), sizeof c);
    if (!r.good_checksum) c.checksum ^= 1;
    uint32_t words[4];
    // The cookie must fill the four words exactly, since the loop below copies 16 bytes into the
    // model.
    memcpy(words, &c, sizeof c);
    for (int i = 0; i < 4; i++) p.model->regs[(EM_MNG_COOKIE + 4 * i) / 4] = words[i];
    p.model->regs[EM_HICR / 4] = r.hicr;
    EXPECT_EQ(em_enable_tx_pkt_filtering(&p.hw), r.filtering);
    EXPECT_EQ(p.hw.tx_pkt_filtering, static_cast<uint32_t>(r.filtering));
  }
}

TEST(EmManage, DhcpWriteThroughTheHostInterface) {
  Port p({0x108B});
  // Bit 0 of HICR says that the interface is enabled, and bit 1 that a command is pending.
  p.model->regs[EM_HICR / 4] = 1;
  std::vector<uint8_t> data(1777, 0x5A);
  EXPECT_EQ(em_mng_write_dhcp_info(&p.hw, data.data(), 1777), EM_ERR_PARAM);
  // 1776 bytes is the largest payload accepted; one more is refused above.
  EXPECT_EQ(em_mng_write_dhcp_info(&p.hw, data.data(), 1776), 0);
  EXPECT_TRUE(p.model->regs[EM_HICR / 4] & 0x2);
  data.assign(5, 0);
  for (int i = 0; i < 5; i++) data[i] = static_cast<uint8_t>(i + 1);
  // The previous write left the pending bit set and the model doesn't clear it, so without this
  // reset the next write would find the interface busy.
  p.model->regs[EM_HICR / 4] = 1;
  ASSERT_EQ(em_mng_write_dhcp_info(&p.hw, data.data(), 5), 0);
  uint8_t bytes[16];
  for (int i = 0; i < 4; i++) {
    uint32_t w = p.model->regs[(EM_HOST_IF + 4 * i) / 4];
    memcpy(bytes + 4 * i, &w, 4);
  }
  EXPECT_EQ(bytes[0], 0x40);
  // The payload length is stored in bytes 6 and 7, low byte first, and leaves out the padding.
  EXPECT_EQ(bytes[6] | bytes[7] << 8, 5);
  uint8_t sum = 0;
  // 13 = 8 header bytes + 5 of payload. The checksum byte makes them add up to 0 modulo 256.
  for (int i = 0; i < 13; i++) sum = static_cast<uint8_t>(sum + bytes[i]);
  EXPECT_EQ(sum, 0);
  EXPECT_EQ(memcmp(bytes + 8, data.data(), 5), 0);
  EXPECT_EQ(bytes[13] | bytes[14] | bytes[15], 0);  // padded
  // A busy or disabled interface.
  p.model->regs[EM_HICR / 4] = 3;
  // Enabled but with a command still pending: a new one mustn't overwrite the buffer the firmware
  // is reading.
  EXPECT_EQ(em_mng_write_dhcp_info(&p.hw, data.data(), 5), EM_ERR_HOST_INTERFACE_COMMAND);
  p.model->regs[EM_HICR / 4] = 0;
  EXPECT_EQ(em_mng_enable_host_if(&p.hw), EM_ERR_HOST_INTERFACE_COMMAND);
}

TEST(EmManage, PassThrough) {
  struct row {
    uint16_t device;
    const char *manc, *fwsm;
    uint32_t factps;
    int want;
  };
  // Neighbouring rows differ in one input. In MANC, 0x1 is SMBus, 0x2 is ASF and 0x20000 is
  // receive TCO. On 0x105E the answer comes from the firmware mode, which must be 0x4, together
  // with bit 29 of FACTPS; either one missing gives 0.
  const row rows[] = {
      {0x1010, "0x120001", "0", 0, 0},         // no management firmware
      {0x1013, "0x120001", "0", 0, 1},         // SMBus without ASF
      {0x1013, "0x120003", "0", 0, 0},         // ASF
      {0x1013, "0x100001", "0", 0, 0},         // no receive TCO
      {0x105E, "0x120000", "0x4", 0x20000000, 1},
      {0x105E, "0x120000", "0x4", 0, 0},
      {0x105E, "0x120000", "0x6", 0x20000000, 0},
  };
  for (const row &r : rows) {
    Port p({r.device, 0, 0, {{"manc", r.manc}, {"fwsm", r.fwsm}}});
    p.model->regs[EM_FACTPS / 4] = r.factps;
    EXPECT_EQ(em_enable_mng_pass_thru(&p.hw), r.want) << r.device << " " << r.manc;
  }
}

// ---- Initialisation ----

TEST(EmInit, ResetAndInitialiseEachMac) {
  struct row {
    uint16_t device;
    uint8_t revision;
    const char *status;
    uint32_t media;
    uint32_t txdctl;  // bits 16-23 after initialisation (0: not touched)
  };
  // Media follows the status word on 0x1000 (0x20 means fiber) but the device ID on 0x1060. In
  // TXDCTL the later MACs have bit 22 on top of the write-back threshold of 1, hence 0x41 instead
  // of 0x01.
  const row rows[] = {
      {0x1000, 3, "0x20", em_media_type_fiber, 0},  {0x1001, 0, "0", em_media_type_copper, 0},
      {0x1008, 0, "0", em_media_type_copper, 0},    {0x100E, 0, "0", em_media_type_copper, 0x01},
      {0x1026, 0, "0", em_media_type_copper, 0x01}, {0x1079, 0, "0x2000", em_media_type_copper, 0x01},
      {0x1013, 0, "0", em_media_type_copper, 0x01}, {0x1019, 0, "0", em_media_type_copper, 0x01},
      {0x105E, 0, "0", em_media_type_copper, 0x41}, {0x1060, 0, "0", em_media_type_internal_serdes, 0x41},
      {0x108B, 0, "0", em_media_type_copper, 0x41},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.device);
    Port p({r.device, r.revision, 0, {{"status", r.status}, {"mac", "00:0e:0c:01:02:03"}}});
    p.model->link_up = true;
    p.hw.fc = em_fc_full;
    p.hw.autoneg = 1;
    p.hw.autoneg_advertised = 0x2F;
    p.hw.phy_init_script = 1;
    p.hw.max_frame_size = 1518;
    // The order matters: the address is read from the EEPROM after the reset and the checksum
    // test, and initialisation then copies it from `hw` into receive-address slot 0. With the read
    // left out, the slot checks below would fail.
    ASSERT_EQ(em_reset_hw(&p.hw), 0);
    ASSERT_EQ(em_validate_eeprom_checksum(&p.hw), 0);
    ASSERT_EQ(em_read_mac_addr(&p.hw), 0);
    EXPECT_EQ(em_init_hw(&p.hw), 0);
    EXPECT_EQ(p.hw.media_type, r.media);
    // 00:0e:0c:01 with the first byte lowest; the next word holds 02:03 and the valid bit.
    EXPECT_EQ(em_read_reg_array(&p.hw, EM_RA, 0), 0x010C0E00u);
    EXPECT_EQ(em_read_reg_array(&p.hw, EM_RA, 1), 0x80000302u);
    EXPECT_EQ(em_read_reg(&p.hw, EM_TXDCTL) & 0x00FF0000, r.txdctl << 16);
    if (r.device == 0x108B) EXPECT_TRUE(em_read_reg(&p.hw, EM_GCR) & EM_GCR_L1_ACT_WITHOUT_L0S_RX);
    // This MAC has a second transmit queue, which needs the same setting as the first.
    if (r.device == 0x105E) EXPECT_EQ(em_read_reg(&p.hw, EM_TXDCTL1) & 0x00FF0000, 0x00410000u);
  }
}

}  // namespace
