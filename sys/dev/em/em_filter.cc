// The PRO/1000's receive-address slots, multicast hash and VLAN filter
// tables, its LEDs, the statistics registers and their correction for
// frames taken under TBI compatibility, and adaptive inter-frame spacing.

#include "dev/em/if_em_hw.h"

namespace {

// Slots run from 0 to 14, and each takes two words of EM_RA, so slot i sits at word indexes 2i and
// 2i + 1.
constexpr uint32_t kRarEntries = 15;
constexpr uint32_t kTableWords = 128;
constexpr uint32_t RAH_AV = 0x80000000;
constexpr uint16_t ID_LED_DEFAULT = 0x8911;
constexpr uint32_t LED_MODE_MASK = 0x0F, LED_BYTE_MASK = 0xFF, LED_ON = 0xE, LED_OFF = 0xF;
constexpr uint32_t LEDCTL_LED0_IVRT = 0x40, LEDCTL_LED0_BLINK = 0x80;
constexpr uint16_t IGP_LED_CTRL_BIT = 0x20;
constexpr uint16_t IFS_MIN = 40, IFS_MAX = 80, IFS_STEP = 10, IFS_RATIO = 4;
constexpr uint32_t MIN_NUM_XMITS = 1000;

// A table word's read-modify-write; an odd word of the 82544 disturbs the
// word before it, which is written back.
void write_table_word(em_hw *hw, em_reg2 table, uint32_t index, uint32_t value) {
  if (hw->mac_type == em_82544 && (index & 1)) {
    // Read before the odd word goes out, because afterwards the register would give the disturbed
    // value instead of the one to put back.
    uint32_t before = em_read_reg_array(hw, table, index - 1);
    em_write_reg_array(hw, table, index, value);
    em_write_reg_array(hw, table, index - 1, before);
  } else {
    em_write_reg_array(hw, table, index, value);
  }
}

// An 82571 with laa_is_present set gets 14 slots instead of 15, so the loops that clear or fill
// slots stop before slot 14 and leave its contents alone.
uint32_t rar_slots(const em_hw *hw) {
  return hw->mac_type == em_82571 && hw->laa_is_present ? kRarEntries - 1 : kRarEntries;
}

// The new LEDCTL byte of one LED: the mode replaces the LED's whole byte.
uint32_t with_led_mode(uint32_t ledctl, int led, uint32_t mode) {
  // Each LED owns eight bits, LED 0 the lowest. For LED 2 the shift is 16, so mode 0xF turns
  // 0x00830000 into 0x000F0000: the blink bit goes along with the old mode.
  const int shift = 8 * led;
  return (ledctl & ~(LED_BYTE_MASK << shift)) | (mode << shift);
}

// Depends on the order of em_mac_type. MACs up to the 82544 drive the LED through CTRL, so
// em_setup_led and em_cleanup_led have no LEDCTL or PHY state to prepare or put back for them.
bool uses_software_pin(const em_hw *hw) { return hw->mac_type <= em_82544; }

// The LED through software pin 0 (high or low) as an output.
void led_pin(em_hw *hw, bool high) {
  // Direction and level go out in a single write, and the other CTRL bits are carried over from
  // the read.
  uint32_t ctrl = em_read_reg(hw, EM_CTRL) | EM_CTRL_SWDPIO0;
  ctrl = high ? ctrl | EM_CTRL_SWDPIN0 : ctrl & ~EM_CTRL_SWDPIN0;
  em_write_reg(hw, EM_CTRL, ctrl);
}

}  // namespace

// Packs the address with its first byte lowest: 00:11:22:33:44:55 gives 0x33221100 and 0x80005544.
// The high word carries the valid bit and is written second, so an empty slot becomes valid only
// after its low word is in place.
extern "C" void em_rar_set(struct em_hw *hw, const uint8_t *addr, uint32_t index) {
  uint32_t lo = addr[0] | addr[1] << 8 | addr[2] << 16 | static_cast<uint32_t>(addr[3]) << 24;
  uint32_t hi = addr[4] | addr[5] << 8 | RAH_AV;
  em_write_reg_array(hw, EM_RA, index << 1, lo);
  em_write_reg_array(hw, EM_RA, (index << 1) + 1, hi);
}

// Puts the station address in slot 0 and zeroes the others up to rar_slots. Zeroing the high word
// drops the valid bit, so addresses left from earlier use stop matching.
extern "C" void em_init_rx_addrs(struct em_hw *hw) {
  em_rar_set(hw, hw->mac_addr, 0);
  for (uint32_t i = 1; i < rar_slots(hw); i++) {
    em_write_reg_array(hw, EM_RA, i << 1, 0);
    em_write_reg_array(hw, EM_RA, (i << 1) + 1, 0);
  }
}

// Takes 12 bits from the last two address bytes; mc_filter_type picks which ones. With addr[4] =
// 0x12 and addr[5] = 0x34, type 1 gives 0x682, type 2 gives 0xD04, type 3 gives 0x412 after the
// mask, and the default gives 0x341. The controller has to be set to the same type, or it looks up
// other bits than the ones set here.
extern "C" uint32_t em_hash_mc_addr(struct em_hw *hw, const uint8_t *addr) {
  uint32_t hash;
  switch (hw->mc_filter_type) {
    case 1: hash = (addr[4] >> 3) | (static_cast<uint32_t>(addr[5]) << 5); break;
    case 2: hash = (addr[4] >> 2) | (static_cast<uint32_t>(addr[5]) << 6); break;
    case 3: hash = addr[4] | (static_cast<uint32_t>(addr[5]) << 8); break;
    default: hash = (addr[4] >> 4) | (static_cast<uint32_t>(addr[5]) << 4); break;
  }
  return hash & 0xFFF;
}

// The upper seven bits of the hash choose one of 128 words and the lower five a bit in it: 0x563
// sets bit 3 of word 0x2B. The word is read first so that bits set for other addresses survive,
// and setting the same hash twice does no harm.
extern "C" void em_mta_set(struct em_hw *hw, uint32_t hash) {
  uint32_t reg = (hash >> 5) & 0x7F, bit = hash & 0x1F;
  write_table_word(hw, EM_MTA, reg, em_read_reg_array(hw, EM_MTA, reg) | (1u << bit));
}

// Replaces the whole multicast filter. Addresses take the exact-match slots from rar_used upward,
// and those left over go into the hash table, where different addresses can share a bit. With 15
// slots, rar_used 1 and 20 addresses, 14 get slots and 6 are hashed. A count of 0 just clears both
// tables.
extern "C" void em_mc_addr_list_update(struct em_hw *hw, const uint8_t *list, uint32_t count, uint32_t pad,
                                       uint32_t rar_used) {
  hw->num_mc_addrs = count;
  const uint32_t slots = rar_slots(hw);
  // Slots below rar_used belong to the caller, such as the station address in slot 0, and are not
  // touched.
  for (uint32_t i = rar_used; i < slots; i++) {
    em_write_reg_array(hw, EM_RA, i << 1, 0);
    em_write_reg_array(hw, EM_RA, (i << 1) + 1, 0);
  }
  for (uint32_t i = 0; i < kTableWords; i++) em_write_reg_array(hw, EM_MTA, i, 0);
  uint32_t next = rar_used;
  for (uint32_t i = 0; i < count; i++) {
    // An entry is six address bytes followed by pad bytes to skip: with a pad of 2, entry 3 starts
    // at byte 24.
    const uint8_t *addr = list + i * (6 + pad);
    if (next < slots) em_rar_set(hw, addr, next++);
    else em_mta_set(hw, em_hash_mc_addr(hw, addr));
  }
}

extern "C" void em_write_vfta(struct em_hw *hw, uint32_t offset, uint32_t value) {
  write_table_word(hw, EM_VFTA, offset, value);
}

// Zeroes the VLAN table, except that on an 82573 the VLAN named in the management cookie keeps its
// bit, so the firmware's traffic on it still passes. VLAN 100 leaves 0x10 in word 3. Other VLANs
// have to be entered again afterwards.
extern "C" void em_clear_vfta(struct em_hw *hw) {
  // kTableWords is one past the last index, so with no VLAN to keep, no word matches and the whole
  // table becomes zero.
  uint32_t keep_word = kTableWords, keep_bit = 0;
  if (hw->mac_type == em_82573) {
    const em_host_mng_dhcp_cookie *cookie = reinterpret_cast<const em_host_mng_dhcp_cookie *>(hw->mng_cookie);
    if (cookie->vlan_id != 0) {
      keep_word = (cookie->vlan_id >> 5) & 0x7F;
      keep_bit = 1u << (cookie->vlan_id & 0x1F);
    }
  }
  for (uint32_t i = 0; i < kTableWords; i++) em_write_vfta(hw, i, i == keep_word ? keep_bit : 0);
}

// Works out the two LEDCTL values that em_led_off (mode1) and em_led_on (mode2) write on later
// copper parts. All three saved values start as the current register, so they are usable even when
// the EEPROM read fails and an error is returned.
extern "C" int em_id_led_init(struct em_hw *hw) {
  if (hw->mac_type < em_82540) return EM_SUCCESS;
  uint32_t ledctl = em_read_reg(hw, EM_LEDCTL);
  hw->ledctl_default = hw->ledctl_mode1 = hw->ledctl_mode2 = ledctl;
  uint16_t word;
  if (em_read_eeprom(hw, EEPROM_ID_LED_SETTINGS, 1, &word) < 0) return EM_ERR_EEPROM;
  // All zeros or all ones is taken as an unprogrammed word. The default 0x8911 reads from the
  // lowest nibble up: LEDs 0 and 1 keep their setting, LED 2 is off in both modes, and LED 3 is
  // off in mode1 and on in mode2.
  if (word == 0x0000 || word == 0xFFFF) word = ID_LED_DEFAULT;
  // Per code: the mode of "on" (1) and "off" (2), 0 keeping the default.
  constexpr uint8_t kModes[10][2] = {{0, 0}, {0, 0}, {0, LED_ON}, {0, LED_OFF}, {LED_ON, 0},
                                     {LED_ON, LED_ON}, {LED_ON, LED_OFF}, {LED_OFF, 0}, {LED_OFF, LED_ON}, {LED_OFF, LED_OFF}};
  for (int led = 0; led < 4; led++) {
    unsigned code = (word >> (4 * led)) & 0xF;
    // Codes above 9 have no row in kModes, so such an LED keeps its present setting.
    if (code > 9) continue;
    if (kModes[code][0]) hw->ledctl_mode1 = with_led_mode(hw->ledctl_mode1, led, kModes[code][0]);
    if (kModes[code][1]) hw->ledctl_mode2 = with_led_mode(hw->ledctl_mode2, led, kModes[code][1]);
  }
  return EM_SUCCESS;
}

// Call before em_led_on or em_led_off, and pair with em_cleanup_led. On the 82541 and 82547
// families a PHY bit is cleared first, and a PHY error returns before LEDCTL is touched.
extern "C" int em_setup_led(struct em_hw *hw) {
  if (uses_software_pin(hw)) return EM_SUCCESS;
  if (hw->mac_type >= em_82541 && hw->mac_type <= em_82547_rev_2) {
    uint16_t v;
    int rc = em_read_phy_reg(hw, IGP01E1000_GMII_FIFO, &v);
    if (rc == 0) rc = em_write_phy_reg(hw, IGP01E1000_GMII_FIFO, static_cast<uint16_t>(v & ~IGP_LED_CTRL_BIT));
    if (rc != 0) return rc;
    // Saved with the control bit as it was read, so that em_cleanup_led can write the original
    // value back.
    hw->phy_spd_default = v;
  }
  if (hw->media_type == em_media_type_copper) {
    em_write_reg(hw, EM_LEDCTL, hw->ledctl_mode1);
  } else {
    // Non-copper parts save the register again here, replacing the value from em_id_led_init, and
    // LED 0 is left in the off mode with blinking and inversion cleared. The LED is then switched
    // through the software pin.
    uint32_t ledctl = em_read_reg(hw, EM_LEDCTL);
    hw->ledctl_default = ledctl;
    ledctl &= ~(LEDCTL_LED0_IVRT | LEDCTL_LED0_BLINK | LED_MODE_MASK);
    em_write_reg(hw, EM_LEDCTL, ledctl | LED_OFF);
  }
  return EM_SUCCESS;
}

// Puts back what em_setup_led changed, the PHY register first. If that write fails, LEDCTL keeps
// its identification setting and the error goes to the caller.
extern "C" int em_cleanup_led(struct em_hw *hw) {
  if (uses_software_pin(hw)) return EM_SUCCESS;
  if (hw->mac_type >= em_82541 && hw->mac_type <= em_82547_rev_2) {
    int rc = em_write_phy_reg(hw, IGP01E1000_GMII_FIFO, hw->phy_spd_default);
    if (rc != 0) return rc;
  }
  em_write_reg(hw, EM_LEDCTL, hw->ledctl_default);
  return EM_SUCCESS;
}

// The pin level that lights the LED depends on the part: high up to the 82543 and on a non-copper
// 82544, low on a copper 82544 and on later non-copper parts. Later copper parts use the mode2
// value from em_id_led_init.
extern "C" int em_led_on(struct em_hw *hw) {
  const bool copper = hw->media_type == em_media_type_copper;
  if (hw->mac_type <= em_82543) led_pin(hw, true);
  else if (hw->mac_type == em_82544) led_pin(hw, !copper);
  else if (!copper) led_pin(hw, false);
  else em_write_reg(hw, EM_LEDCTL, hw->ledctl_mode2);
  return EM_SUCCESS;
}

// Mirrors em_led_on with every pin level reversed and mode1 in place of mode2, so the two have to
// be changed together.
extern "C" int em_led_off(struct em_hw *hw) {
  const bool copper = hw->media_type == em_media_type_copper;
  if (hw->mac_type <= em_82543) led_pin(hw, false);
  else if (hw->mac_type == em_82544) led_pin(hw, copper);
  else if (!copper) led_pin(hw, true);
  else em_write_reg(hw, EM_LEDCTL, hw->ledctl_mode1);
  return EM_SUCCESS;
}

// Reading a statistics register clears it, so the values are thrown away. Registers that came with
// later MACs are left out of the first sweep and read only after the check for their generation.
extern "C" void em_clear_hw_cntrs(struct em_hw *hw) {
  // Counters every MAC has, and those from the 82543, 82540 and 82571 on.
  constexpr uint32_t kFrom82543[] = {0x4004, 0x400C, 0x4034, 0x403C, 0x40F8, 0x40FC};
  constexpr uint32_t kFrom82540[] = {0x40B4, 0x40B8, 0x40BC};
  // Offsets in the range that hold no counter.
  constexpr uint32_t kNoCounter[] = {0x4024, 0x402C, 0x4044, 0x4084, 0x4098, 0x409C};
  for (uint32_t off = 0x4000; off <= 0x40F4; off += 4) {
    bool skip = false;
    for (uint32_t o : kFrom82543) skip |= o == off;
    for (uint32_t o : kFrom82540) skip |= o == off;
    for (uint32_t o : kNoCounter) skip |= o == off;
    if (!skip) (void)em_read_reg(hw, off);
  }
  if (hw->mac_type < em_82543) return;
  for (uint32_t off : kFrom82543) (void)em_read_reg(hw, off);
  if (hw->mac_type < em_82540) return;
  for (uint32_t off : kFrom82540) (void)em_read_reg(hw, off);
  if (hw->mac_type < em_82571) return;
  for (uint32_t off = 0x4100; off <= 0x4124; off += 4) (void)em_read_reg(hw, off);
}

// Corrects the counters for one frame the hardware counted as a CRC error but the driver accepted.
// frame_len includes the extension byte, so it must be at least 1.
extern "C" void em_tbi_adjust_stats(struct em_hw *hw, struct em_hw_stats *stats, uint32_t frame_len,
                                    const uint8_t *mac_addr) {
  frame_len--;  // the carrier-extension byte
  stats->crcerrs--;
  stats->gprc++;
  uint32_t carry_bit = 0x80000000 & stats->gorcl;
  stats->gorcl += frame_len;
  if (carry_bit && !(stats->gorcl & 0x80000000)) stats->gorch++;
  if (mac_addr[0] == 0xFF && mac_addr[1] == 0xFF) stats->bprc++;
  else if (mac_addr[0] & 0x01) stats->mprc++;
  // A frame that fits exactly without the extra byte was counted as oversize with it; the test on
  // roc keeps the counter from going below zero.
  if (frame_len == hw->max_frame_size && stats->roc > 0) stats->roc--;
  struct bin {
    uint32_t len;
    uint64_t *own, *next;
  };
  const bin bins[] = {{64, &stats->prc64, &stats->prc127},     {127, &stats->prc127, &stats->prc255},
                      {255, &stats->prc255, &stats->prc511},   {511, &stats->prc511, &stats->prc1023},
                      {1023, &stats->prc1023, &stats->prc1522}};
  // The extra byte matters only at the upper edge of a size bin. A frame passed in as 65 bytes is
  // really 64, so it moves from prc127 to prc64; one passed in as 101 stays in its bin and matches
  // no row.
  for (const bin &b : bins)
    if (frame_len == b.len) {
      (*b.own)++;
      (*b.next)--;
    }
  if (frame_len == 1522) stats->prc1522++;
}

// Returns spacing to zero and leaves IFS mode. With ifs_params_forced set, the limits, step, ratio
// and current value stay as the caller chose them, though the register is still zeroed.
extern "C" void em_reset_adaptive(struct em_hw *hw) {
  if (!hw->adaptive_ifs) return;
  if (!hw->ifs_params_forced) {
    hw->current_ifs_val = 0;
    hw->ifs_min_val = IFS_MIN;
    hw->ifs_max_val = IFS_MAX;
    hw->ifs_step_size = IFS_STEP;
    hw->ifs_ratio = IFS_RATIO;
  }
  hw->in_ifs_mode = 0;
  em_write_reg(hw, EM_AIT, 0);
}

// Expects collision_delta and tx_packet_delta to cover the same interval. With a ratio of 4, 1500
// packets need at least 376 collisions (1504 > 1500) to raise the spacing. It falls back to zero
// only when collisions are below the ratio and traffic is at most 1000 packets; in between, the
// present value holds.
extern "C" void em_update_adaptive(struct em_hw *hw) {
  if (!hw->adaptive_ifs) return;
  if (hw->collision_delta * hw->ifs_ratio > hw->tx_packet_delta) {
    if (hw->tx_packet_delta > MIN_NUM_XMITS) {
      hw->in_ifs_mode = 1;
      // With the default limits, successive calls give 40, 50, 60, 70 and 80, after which the
      // register is no longer rewritten.
      if (hw->current_ifs_val < hw->ifs_max_val) {
        hw->current_ifs_val = hw->current_ifs_val == 0 ? hw->ifs_min_val
                                                       : static_cast<uint16_t>(hw->current_ifs_val + hw->ifs_step_size);
        em_write_reg(hw, EM_AIT, hw->current_ifs_val);
      }
    }
  } else if (hw->in_ifs_mode && hw->tx_packet_delta <= MIN_NUM_XMITS) {
    hw->current_ifs_val = 0;
    hw->in_ifs_mode = 0;
    em_write_reg(hw, EM_AIT, 0);
  }
}

namespace {

// Ties a register offset to the 64-bit total it feeds, through a pointer to member, so one loop
// can serve all the counters.
struct stat_row {
  uint32_t offset;
  uint64_t em_hw_stats::*counter;
  bool from_82543;
};
// The counters a port accumulates; the symbol and sequence errors, which
// count only with a signal, are read apart.
constexpr stat_row kStats[] = {
    {0x4000, &em_hw_stats::crcerrs, false}, {0x4004, &em_hw_stats::algnerrc, true},
    {0x400C, &em_hw_stats::rxerrc, true},   {0x4010, &em_hw_stats::mpc, false},
    {0x4014, &em_hw_stats::scc, false},     {0x4018, &em_hw_stats::ecol, false},
    {0x401C, &em_hw_stats::mcc, false},     {0x4020, &em_hw_stats::latecol, false},
    {0x4028, &em_hw_stats::colc, false},    {0x4030, &em_hw_stats::dc, false},
    {0x4034, &em_hw_stats::tncrs, true},    {0x403C, &em_hw_stats::cexterr, true},
    {0x4040, &em_hw_stats::rlec, false},    {0x4048, &em_hw_stats::xonrxc, false},
    {0x404C, &em_hw_stats::xontxc, false},  {0x4050, &em_hw_stats::xoffrxc, false},
    {0x4054, &em_hw_stats::xofftxc, false}, {0x4058, &em_hw_stats::fcruc, false},
    {0x405C, &em_hw_stats::prc64, false},   {0x4060, &em_hw_stats::prc127, false},
    {0x4064, &em_hw_stats::prc255, false},  {0x4068, &em_hw_stats::prc511, false},
    {0x406C, &em_hw_stats::prc1023, false}, {0x4070, &em_hw_stats::prc1522, false},
    {0x4074, &em_hw_stats::gprc, false},    {0x4078, &em_hw_stats::bprc, false},
    {0x407C, &em_hw_stats::mprc, false},    {0x4080, &em_hw_stats::gptc, false},
    {0x4088, &em_hw_stats::gorcl, false},   {0x408C, &em_hw_stats::gorch, false},
    {0x4090, &em_hw_stats::gotcl, false},   {0x4094, &em_hw_stats::gotch, false},
    {0x40A0, &em_hw_stats::rnbc, false},    {0x40A4, &em_hw_stats::ruc, false},
    {0x40A8, &em_hw_stats::rfc, false},     {0x40AC, &em_hw_stats::roc, false},
    {0x40B0, &em_hw_stats::rjc, false},     {0x40C0, &em_hw_stats::torl, false},
    {0x40C4, &em_hw_stats::torh, false},    {0x40C8, &em_hw_stats::totl, false},
    {0x40CC, &em_hw_stats::toth, false},    {0x40D0, &em_hw_stats::tpr, false},
    {0x40D4, &em_hw_stats::tpt, false},     {0x40D8, &em_hw_stats::ptc64, false},
    {0x40DC, &em_hw_stats::ptc127, false},  {0x40E0, &em_hw_stats::ptc255, false},
    {0x40E4, &em_hw_stats::ptc511, false},  {0x40E8, &em_hw_stats::ptc1023, false},
    {0x40EC, &em_hw_stats::ptc1522, false}, {0x40F0, &em_hw_stats::mptc, false},
    {0x40F4, &em_hw_stats::bptc, false},    {0x40F8, &em_hw_stats::tsctc, true},
    {0x40FC, &em_hw_stats::tsctfc, true},
};

}  // namespace

// Adds what has been counted since the last read to the running totals. Because reading clears the
// registers, any other reader, em_clear_hw_cntrs included, takes its counts away from these
// totals.
extern "C" void em_accumulate_hw_stats(struct em_hw *hw, struct em_hw_stats *stats) {
  if (hw->media_type == em_media_type_copper || (em_read_reg(hw, EM_STATUS) & EM_STATUS_LU)) {
    stats->symerrs += em_read_reg(hw, 0x4008);
    stats->sec += em_read_reg(hw, 0x4038);
  }
  // Rows marked from_82543 are skipped on the 82542. The low and high halves of the octet counts,
  // such as gorcl and gorch, are read low half first and summed separately.
  for (const stat_row &r : kStats)
    if (!r.from_82543 || hw->mac_type >= em_82543) stats->*r.counter += em_read_reg(hw, r.offset);
}
