// The PRO/1000's non-volatile memory: Microwire and SPI EEPROMs bit-banged
// through EECD, the register interfaces EERD/EEWR, the 82573's flash with
// its shadow RAM, the checksum, the station address and the board's
// rewrite of an 82545GM image.

#include "dev/em/if_em_hw.h"

#include "machine/clock.h"
#include "sys/kenv.h"
#include "sys/systm.h"

const uint16_t qrv_serdes[64] = {
    0x0400, 0x0023, 0xFFFF, 0x0530, 0xFFFF, 0xFFFF, 0x000C, 0xFFFF,  //
    0xFFFF, 0xFFFF, 0x460B, 0x1028, 0x8086, 0x1028, 0x8086, 0x34E8,  //
    0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF,  //
    0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF,  //
    0xC30C, 0xFF63, 0x280C, 0x2102, 0x02C8, 0xFFFF, 0xFFFF, 0xFFFF,  //
    0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0x0602,  //
    0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF,  //
    0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0x2233,
};

namespace {

constexpr int kEerdPolls = 100000;
constexpr int kGrantPolls = 1000;
constexpr int kSpiReadyUsec = 5000;
constexpr int kMicrowireWritePolls = 200;
constexpr uint16_t kFlashWords = 2048;
constexpr uint32_t kFlopOpcodeMask = 0xFF00, kFlopFirmwareUpdate = 0xDB00;
constexpr uint32_t kHicrFirmwareReset = 0xC0;

bool has_flash(em_hw *hw) { return hw->mac_type == em_82573 && !em_is_onboard_nvm_eeprom(hw); }
bool is_spi(const em_hw *hw) { return hw->eeprom.type == em_eeprom_spi; }

// Word count of an SPI part from its size code.
uint16_t spi_words(uint32_t code) { return static_cast<uint16_t>(1u << (code + 6)); }

void spi_params(em_hw *hw, uint32_t eecd) {
  em_eeprom_info &e = hw->eeprom;
  e.type = em_eeprom_spi;
  e.opcode_bits = 8;
  e.delay_usec = 1;
  bool wide = (eecd & EM_EECD_ADDR_BITS) != 0;
  e.page_size = wide ? 32 : 8;
  e.address_bits = wide ? 16 : 8;
}

void microwire_params(em_hw *hw, bool big) {
  em_eeprom_info &e = hw->eeprom;
  e.type = em_eeprom_microwire;
  e.opcode_bits = 3;
  e.delay_usec = 50;
  e.word_size = big ? 256 : 64;
  e.address_bits = big ? 8 : 6;
}

// The opcode with the A8 bit for byte addresses beyond 8 address bits.
uint16_t spi_opcode(em_hw *hw, uint16_t opcode, uint16_t offset) {
  if (hw->eeprom.address_bits == 8 && offset >= 128) opcode |= EEPROM_A8_OPCODE_SPI;
  return opcode;
}

bool bounds_ok(em_hw *hw, uint16_t offset, uint16_t words) {
  const uint16_t size = hw->eeprom.word_size;
  return words != 0 && offset < size && words <= size - offset;
}

uint16_t sum_words(const uint16_t *w, int n) {
  uint16_t sum = 0;
  for (int i = 0; i < n; i++) sum = static_cast<uint16_t>(sum + w[i]);
  return sum;
}

int read_checksum_area(em_hw *hw, uint16_t *words, int n) {
  return em_read_eeprom(hw, 0, static_cast<uint16_t>(n), words) < 0 ? EM_ERR_EEPROM : EM_SUCCESS;
}

// 82573 flash: the firmware checksum fix-up of words 0x10 and 0x23.
int fix_firmware_checksum(em_hw *hw) {
  uint16_t w10, w23;
  if (em_read_eeprom(hw, 0x10, 1, &w10) < 0 || em_read_eeprom(hw, 0x23, 1, &w23) < 0) return EM_ERR_EEPROM;
  if ((w10 & 0x10) || (w23 & 0x8000)) return EM_SUCCESS;
  w23 |= 0x8000;
  if (em_write_eeprom(hw, 0x23, 1, &w23) < 0) return EM_ERR_EEPROM;
  return em_update_eeprom_checksum(hw);
}

int poll_eecd_flupd_clear(em_hw *hw) {
  for (int i = 0; i < kEerdPolls; i++) {
    if (!(em_read_reg(hw, EM_EECD) & EM_EECD_FLUPD)) return EM_SUCCESS;
    DELAY(5);
  }
  return EM_ERR_EEPROM;
}

}  // namespace

extern "C" int em_is_onboard_nvm_eeprom(struct em_hw *hw) {
  if (hw->mac_type != em_82573) return 1;
  return (em_read_reg(hw, EM_EECD) & EM_EECD_NVM_TYPE) != EM_EECD_NVM_TYPE;
}

extern "C" int em_init_eeprom_params(struct em_hw *hw) {
  em_eeprom_info &e = hw->eeprom;
  uint32_t eecd = em_read_reg(hw, EM_EECD);
  e.use_eerd = e.use_eewr = 0;
  switch (hw->mac_type) {
    case em_82542_rev2_0:
    case em_82542_rev2_1:
    case em_82543:
    case em_82544:
      microwire_params(hw, false);
      return EM_SUCCESS;
    case em_82540:
    case em_82545:
    case em_82545_rev_3:
    case em_82546:
    case em_82546_rev_3:
      microwire_params(hw, (eecd & EM_EECD_SIZE) != 0);
      return EM_SUCCESS;
    case em_82541:
    case em_82541_rev_2:
    case em_82547:
    case em_82547_rev_2:
      if (!(eecd & EM_EECD_TYPE)) {
        microwire_params(hw, (eecd & EM_EECD_ADDR_BITS) != 0);
        return EM_SUCCESS;
      }
      spi_params(hw, eecd);
      break;
    case em_82571:
    case em_82572:
      spi_params(hw, eecd);
      break;
    case em_82573:
      spi_params(hw, eecd);
      e.use_eerd = e.use_eewr = 1;
      if (!em_is_onboard_nvm_eeprom(hw)) {
        e.type = em_eeprom_flash;
        e.word_size = kFlashWords;
        em_write_reg(hw, EM_EECD, eecd & ~EM_EECD_AUPDEN);
        return EM_SUCCESS;
      }
      break;
    default:
      return EM_SUCCESS;
  }
  // SPI sizing.
  uint32_t code;
  if (hw->mac_type >= em_82571) {
    code = (eecd & EM_EECD_SIZE_EX_MASK) >> EM_EECD_SIZE_EX_SHIFT;
  } else {
    e.word_size = 64;
    uint16_t cfg;
    if (em_read_eeprom(hw, EEPROM_CFG, 1, &cfg) < 0) return EM_ERR_EEPROM;
    code = (cfg >> 10) & 0x7;
    if (code != 0) code++;
  }
  e.word_size = spi_words(code);
  return EM_SUCCESS;
}

extern "C" void em_raise_ee_clk(struct em_hw *hw, uint32_t *eecd) {
  *eecd |= EM_EECD_SK;
  em_write_reg(hw, EM_EECD, *eecd);
  em_write_flush(hw);
  DELAY(hw->eeprom.delay_usec);
}

extern "C" void em_lower_ee_clk(struct em_hw *hw, uint32_t *eecd) {
  *eecd &= ~EM_EECD_SK;
  em_write_reg(hw, EM_EECD, *eecd);
  em_write_flush(hw);
  DELAY(hw->eeprom.delay_usec);
}

extern "C" void em_shift_out_ee_bits(struct em_hw *hw, uint16_t data, uint16_t count) {
  uint32_t eecd = em_read_reg(hw, EM_EECD);
  if (is_spi(hw)) eecd |= EM_EECD_DO;
  else eecd &= ~EM_EECD_DO;
  for (uint32_t mask = 1u << (count - 1); mask != 0; mask >>= 1) {
    eecd &= ~EM_EECD_DI;
    if (data & mask) eecd |= EM_EECD_DI;
    em_write_reg(hw, EM_EECD, eecd);
    em_write_flush(hw);
    DELAY(hw->eeprom.delay_usec);
    em_raise_ee_clk(hw, &eecd);
    em_lower_ee_clk(hw, &eecd);
  }
  eecd &= ~EM_EECD_DI;
  em_write_reg(hw, EM_EECD, eecd);
}

extern "C" uint16_t em_shift_in_ee_bits(struct em_hw *hw, uint16_t count) {
  uint32_t eecd = em_read_reg(hw, EM_EECD) & ~(EM_EECD_DO | EM_EECD_DI);
  uint16_t data = 0;
  for (uint16_t i = 0; i < count; i++) {
    data = static_cast<uint16_t>(data << 1);
    em_raise_ee_clk(hw, &eecd);
    eecd = em_read_reg(hw, EM_EECD) & ~EM_EECD_DI;
    if (eecd & EM_EECD_DO) data |= 1;
    em_lower_ee_clk(hw, &eecd);
  }
  return data;
}

extern "C" int em_acquire_eeprom(struct em_hw *hw) {
  if (em_get_hw_eeprom_semaphore(hw) != EM_SUCCESS) return EM_ERR_EEPROM;
  uint32_t eecd = em_read_reg(hw, EM_EECD);
  if (hw->mac_type >= em_82540 && hw->mac_type != em_82573) {
    eecd |= EM_EECD_REQ;
    em_write_reg(hw, EM_EECD, eecd);
    int i = 0;
    for (eecd = em_read_reg(hw, EM_EECD); i < kGrantPolls && !(eecd & EM_EECD_GNT); i++) {
      DELAY(5);
      eecd = em_read_reg(hw, EM_EECD);
    }
    if (!(eecd & EM_EECD_GNT)) {
      em_write_reg(hw, EM_EECD, eecd & ~EM_EECD_REQ);
      em_put_hw_eeprom_semaphore(hw);
      return EM_ERR_EEPROM;
    }
  }
  if (hw->eeprom.type == em_eeprom_microwire) {
    eecd &= ~(EM_EECD_DI | EM_EECD_SK);
    em_write_reg(hw, EM_EECD, eecd);
    em_write_reg(hw, EM_EECD, eecd | EM_EECD_CS);
  } else if (is_spi(hw)) {
    em_write_reg(hw, EM_EECD, eecd & ~(EM_EECD_CS | EM_EECD_SK));
    DELAY(1);
  }
  return EM_SUCCESS;
}

extern "C" void em_standby_eeprom(struct em_hw *hw) {
  uint32_t eecd = em_read_reg(hw, EM_EECD);
  const int d = hw->eeprom.delay_usec;
  auto put = [&](uint32_t v) {
    eecd = v;
    em_write_reg(hw, EM_EECD, eecd);
    em_write_flush(hw);
    DELAY(d);
  };
  if (hw->eeprom.type == em_eeprom_microwire) {
    put(eecd & ~(EM_EECD_CS | EM_EECD_SK));
    put(eecd | EM_EECD_SK);
    put(eecd | EM_EECD_CS);
    put(eecd & ~EM_EECD_SK);
  } else if (is_spi(hw)) {
    put(eecd | EM_EECD_CS);
    put(eecd & ~EM_EECD_CS);
  }
}

extern "C" void em_release_eeprom(struct em_hw *hw) {
  uint32_t eecd = em_read_reg(hw, EM_EECD);
  if (is_spi(hw)) {
    eecd = (eecd | EM_EECD_CS) & ~EM_EECD_SK;
    em_write_reg(hw, EM_EECD, eecd);
    DELAY(hw->eeprom.delay_usec);
  } else if (hw->eeprom.type == em_eeprom_microwire) {
    eecd &= ~(EM_EECD_CS | EM_EECD_DI);
    em_write_reg(hw, EM_EECD, eecd);
    em_raise_ee_clk(hw, &eecd);
    em_lower_ee_clk(hw, &eecd);
  }
  if (hw->mac_type >= em_82540) em_write_reg(hw, EM_EECD, em_read_reg(hw, EM_EECD) & ~EM_EECD_REQ);
  em_put_hw_eeprom_semaphore(hw);
}

extern "C" int em_spi_eeprom_ready(struct em_hw *hw) {
  for (int waited = 0; waited < kSpiReadyUsec; waited += 5) {
    em_shift_out_ee_bits(hw, EEPROM_RDSR_OPCODE_SPI, hw->eeprom.opcode_bits);
    uint8_t status = static_cast<uint8_t>(em_shift_in_ee_bits(hw, 8));
    if (!(status & 0x1)) return EM_SUCCESS;
    DELAY(5);
    em_standby_eeprom(hw);
  }
  return EM_ERR_EEPROM;
}

extern "C" int em_poll_eerd_eewr_done(struct em_hw *hw, int eerd) {
  for (int i = 0; i < kEerdPolls; i++) {
    if (em_read_reg(hw, eerd ? EM_EERD : EM_EEWR) & EM_EERW_DONE) return EM_SUCCESS;
    DELAY(5);
  }
  return EM_ERR_EEPROM;
}

extern "C" int em_read_eeprom_eerd(struct em_hw *hw, uint16_t offset, uint16_t words, uint16_t *data) {
  for (uint16_t i = 0; i < words; i++) {
    em_write_reg(hw, EM_EERD, (static_cast<uint32_t>(offset + i) << EM_EERW_ADDR_SHIFT) | EM_EERW_START);
    if (em_poll_eerd_eewr_done(hw, 1) != EM_SUCCESS) return EM_ERR_EEPROM;
    data[i] = static_cast<uint16_t>(em_read_reg(hw, EM_EERD) >> EM_EERW_DATA_SHIFT);
  }
  return EM_SUCCESS;
}

extern "C" int em_write_eeprom_eewr(struct em_hw *hw, uint16_t offset, uint16_t words, uint16_t *data) {
  for (uint16_t i = 0; i < words; i++) {
    uint32_t reg = (static_cast<uint32_t>(data[i]) << EM_EERW_DATA_SHIFT) |
                   (static_cast<uint32_t>(offset + i) << EM_EERW_ADDR_SHIFT) | EM_EERW_START;
    if (em_poll_eerd_eewr_done(hw, 0) != EM_SUCCESS) return EM_ERR_EEPROM;
    em_write_reg(hw, EM_EEWR, reg);
    if (em_poll_eerd_eewr_done(hw, 0) != EM_SUCCESS) return EM_ERR_EEPROM;
  }
  return EM_SUCCESS;
}

extern "C" int em_read_eeprom(struct em_hw *hw, uint16_t offset, uint16_t words, uint16_t *data) {
  if (!bounds_ok(hw, offset, words)) return EM_ERR_EEPROM;
  const bool flash = has_flash(hw);
  if (!flash && em_acquire_eeprom(hw) != EM_SUCCESS) return EM_ERR_EEPROM;
  if (hw->eeprom.use_eerd) {
    int rc = em_read_eeprom_eerd(hw, offset, words, data);
    if (!flash) em_release_eeprom(hw);
    return rc;
  }
  if (is_spi(hw)) {
    if (em_spi_eeprom_ready(hw) != EM_SUCCESS) {
      em_release_eeprom(hw);
      return EM_ERR_EEPROM;
    }
    em_standby_eeprom(hw);
    em_shift_out_ee_bits(hw, spi_opcode(hw, EEPROM_READ_OPCODE_SPI, offset), hw->eeprom.opcode_bits);
    em_shift_out_ee_bits(hw, static_cast<uint16_t>(offset * 2), hw->eeprom.address_bits);
    for (uint16_t i = 0; i < words; i++) {
      uint16_t w = em_shift_in_ee_bits(hw, 16);
      data[i] = static_cast<uint16_t>((w >> 8) | (w << 8));  // the low byte comes first
    }
  } else if (hw->eeprom.type == em_eeprom_microwire) {
    for (uint16_t i = 0; i < words; i++) {
      em_shift_out_ee_bits(hw, EEPROM_READ_OPCODE_MICROWIRE, hw->eeprom.opcode_bits);
      em_shift_out_ee_bits(hw, static_cast<uint16_t>(offset + i), hw->eeprom.address_bits);
      data[i] = em_shift_in_ee_bits(hw, 16);
      em_standby_eeprom(hw);
    }
  }
  em_release_eeprom(hw);
  return EM_SUCCESS;
}

extern "C" int em_write_eeprom_spi(struct em_hw *hw, uint16_t offset, uint16_t words, uint16_t *data) {
  uint16_t done = 0;
  while (done < words) {
    if (em_spi_eeprom_ready(hw) != EM_SUCCESS) return EM_ERR_EEPROM;
    em_standby_eeprom(hw);
    em_shift_out_ee_bits(hw, EEPROM_WREN_OPCODE_SPI, hw->eeprom.opcode_bits);
    em_standby_eeprom(hw);
    uint16_t at = static_cast<uint16_t>(offset + done);
    em_shift_out_ee_bits(hw, spi_opcode(hw, EEPROM_WRITE_OPCODE_SPI, at), hw->eeprom.opcode_bits);
    em_shift_out_ee_bits(hw, static_cast<uint16_t>(at * 2), hw->eeprom.address_bits);
    // A burst ends at a page boundary or with the last word.
    while (done < words) {
      uint16_t w = data[done];
      em_shift_out_ee_bits(hw, static_cast<uint16_t>((w >> 8) | (w << 8)), 16);
      done++;
      if ((((offset + done) * 2) % hw->eeprom.page_size) == 0) break;
    }
    em_standby_eeprom(hw);
  }
  return EM_SUCCESS;
}

extern "C" int em_write_eeprom_microwire(struct em_hw *hw, uint16_t offset, uint16_t words, uint16_t *data) {
  const em_eeprom_info &e = hw->eeprom;
  auto command = [&](uint16_t opcode) {
    em_shift_out_ee_bits(hw, opcode, static_cast<uint16_t>(e.opcode_bits + 2));
    em_shift_out_ee_bits(hw, 0, static_cast<uint16_t>(e.address_bits - 2));
  };
  command(EEPROM_EWEN_OPCODE_MICROWIRE);
  em_standby_eeprom(hw);
  for (uint16_t i = 0; i < words; i++) {
    em_shift_out_ee_bits(hw, EEPROM_WRITE_OPCODE_MICROWIRE, e.opcode_bits);
    em_shift_out_ee_bits(hw, static_cast<uint16_t>(offset + i), e.address_bits);
    em_shift_out_ee_bits(hw, data[i], 16);
    em_standby_eeprom(hw);
    int polls = 0;
    for (; polls < kMicrowireWritePolls; polls++) {
      if (em_read_reg(hw, EM_EECD) & EM_EECD_DO) break;
      DELAY(50);
    }
    if (polls == kMicrowireWritePolls) return EM_ERR_EEPROM;
    em_standby_eeprom(hw);
  }
  command(EEPROM_EWDS_OPCODE_MICROWIRE);
  return EM_SUCCESS;
}

extern "C" int em_write_eeprom(struct em_hw *hw, uint16_t offset, uint16_t words, uint16_t *data) {
  if (!bounds_ok(hw, offset, words)) return EM_ERR_EEPROM;
  if (hw->eeprom.use_eewr) return em_write_eeprom_eewr(hw, offset, words, data);
  if (em_acquire_eeprom(hw) != EM_SUCCESS) return EM_ERR_EEPROM;
  int rc;
  if (hw->eeprom.type == em_eeprom_microwire) {
    rc = em_write_eeprom_microwire(hw, offset, words, data);
  } else {
    rc = em_write_eeprom_spi(hw, offset, words, data);
    DELAY(10000);
  }
  em_release_eeprom(hw);
  return rc;
}

extern "C" int em_commit_shadow_ram(struct em_hw *hw) {
  if (hw->mac_type != em_82573) return EM_SUCCESS;
  uint32_t flop = em_read_reg(hw, EM_FLOP);
  if (poll_eecd_flupd_clear(hw) != EM_SUCCESS) return EM_ERR_EEPROM;
  if ((flop & kFlopOpcodeMask) == kFlopFirmwareUpdate) em_write_reg(hw, EM_HICR, kHicrFirmwareReset);
  em_write_reg(hw, EM_EECD, em_read_reg(hw, EM_EECD) | EM_EECD_FLUPD);
  return poll_eecd_flupd_clear(hw);
}

extern "C" int em_update_eeprom_checksum(struct em_hw *hw) {
  uint16_t words[EEPROM_CHECKSUM_REG];
  if (read_checksum_area(hw, words, EEPROM_CHECKSUM_REG) < 0) return EM_ERR_EEPROM;
  uint16_t checksum = static_cast<uint16_t>(EEPROM_SUM - sum_words(words, EEPROM_CHECKSUM_REG));
  if (em_write_eeprom(hw, EEPROM_CHECKSUM_REG, 1, &checksum) < 0) return EM_ERR_EEPROM;
  if (hw->eeprom.type == em_eeprom_flash) return em_commit_shadow_ram(hw);
  return EM_SUCCESS;
}

extern "C" int qrv_write_eeprom(struct em_hw *hw) {
  if (!testenv("em.eeprom.write")) return EM_SUCCESS;
  if (hw->device_id != 0x1026 && hw->device_id != 0x1028) return EM_SUCCESS;
  uint16_t image[EEPROM_CHECKSUM_REG];
  for (int i = 0; i < EEPROM_CHECKSUM_REG; i++) image[i] = qrv_serdes[i];
  if (em_write_eeprom(hw, 0, EEPROM_CHECKSUM_REG, image) < 0) return EM_ERR_EEPROM;
  if (em_update_eeprom_checksum(hw) < 0) return EM_ERR_EEPROM;
  printf("\nem: Written eeprom data\n");
  return EM_SUCCESS;
}

extern "C" int em_validate_eeprom_checksum(struct em_hw *hw) {
  if (has_flash(hw) && fix_firmware_checksum(hw) < 0) return EM_ERR_EEPROM;
  if (qrv_write_eeprom(hw) < 0) return EM_ERR_EEPROM;
  uint16_t words[EEPROM_CHECKSUM_REG + 1];
  if (read_checksum_area(hw, words, EEPROM_CHECKSUM_REG + 1) < 0) return EM_ERR_EEPROM;
  return sum_words(words, EEPROM_CHECKSUM_REG + 1) == EEPROM_SUM ? EM_SUCCESS : EM_ERR_EEPROM;
}

extern "C" int em_read_part_num(struct em_hw *hw, uint32_t *part_num) {
  uint16_t w[2];
  if (em_read_eeprom(hw, EEPROM_PBA_BYTE_1, 2, w) < 0) return EM_ERR_EEPROM;
  *part_num = (static_cast<uint32_t>(w[0]) << 16) | w[1];
  return EM_SUCCESS;
}

extern "C" int em_read_mac_addr(struct em_hw *hw) {
  for (uint16_t i = 0; i < 3; i++) {
    uint16_t w;
    if (em_read_eeprom(hw, i, 1, &w) < 0) return EM_ERR_EEPROM;
    hw->perm_mac_addr[2 * i] = static_cast<uint8_t>(w & 0xFF);
    hw->perm_mac_addr[2 * i + 1] = static_cast<uint8_t>(w >> 8);
  }
  if ((hw->mac_type == em_82546 || hw->mac_type == em_82546_rev_3 || hw->mac_type == em_82571) &&
      (em_read_reg(hw, EM_STATUS) & EM_STATUS_FUNC_1))
    hw->perm_mac_addr[5] ^= 0x01;
  for (int i = 0; i < 6; i++) hw->mac_addr[i] = hw->perm_mac_addr[i];
  return EM_SUCCESS;
}
