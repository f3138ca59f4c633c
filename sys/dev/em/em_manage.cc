// The host side of the management firmware that shares an 82571-82573
// port: the DHCP cookie and transmit filtering, DHCP information written
// through the host interface, and the pass-through decision.

#include "dev/em/if_em_hw.h"

#include "machine/clock.h"
#include "sys/libkern.h"

namespace {

constexpr uint32_t HICR_EN = 0x1, HICR_C = 0x2;
constexpr uint32_t FWSM_MODE_SHIFT = 1, MNG_IAMT_MODE = 3, MNG_PASS_THRU_MODE = 2;
constexpr uint32_t FACTPS_MNGCG = 0x20000000;
constexpr uint32_t MNG_DHCP_COOKIE_SIGNATURE = 0x544D4149;
constexpr uint8_t MNG_DHCP_COOKIE_STATUS_PARSING = 0x1;
constexpr uint8_t MNG_DHCP_COMMAND = 0x40;
constexpr uint16_t MNG_DHCP_COOKIE_LENGTH = 16, MNG_CMD_HEADER_LENGTH = 8;
constexpr uint16_t HOST_IF_MAX_SIZE = 1784;

uint32_t fw_mode(em_hw *hw) { return (em_read_reg(hw, EM_FWSM) & EM_FWSM_MODE_MASK) >> FWSM_MODE_SHIFT; }

}  // namespace

extern "C" int em_check_mng_mode(struct em_hw *hw) { return fw_mode(hw) == MNG_IAMT_MODE; }

extern "C" int em_mng_enable_host_if(struct em_hw *hw) {
  if (!(em_read_reg(hw, EM_HICR) & HICR_EN)) return EM_ERR_HOST_INTERFACE_COMMAND;
  for (int i = 0; i < 10; i++) {
    if (!(em_read_reg(hw, EM_HICR) & HICR_C)) return EM_SUCCESS;
    DELAY(1000);
  }
  return EM_ERR_HOST_INTERFACE_COMMAND;
}

extern "C" int em_host_if_read_cookie(struct em_hw *hw, uint8_t *buffer) {
  for (uint32_t i = 0; i < MNG_DHCP_COOKIE_LENGTH / 4; i++) {
    uint32_t w = em_read_reg(hw, EM_MNG_COOKIE + 4 * i);
    for (int b = 0; b < 4; b++) buffer[4 * i + b] = static_cast<uint8_t>(w >> (8 * b));
  }
  return EM_SUCCESS;
}

extern "C" uint8_t em_calculate_mng_checksum(const uint8_t *buffer, uint32_t length) {
  if (buffer == nullptr || length == 0) return 0;
  uint8_t sum = 0;
  for (uint32_t i = 0; i < length; i++) sum = static_cast<uint8_t>(sum + buffer[i]);
  return static_cast<uint8_t>(0 - sum);
}

extern "C" int em_enable_tx_pkt_filtering(struct em_hw *hw) {
  hw->tx_pkt_filtering = 0;
  if (!em_check_mng_mode(hw) || em_mng_enable_host_if(hw) != EM_SUCCESS) return 0;
  hw->tx_pkt_filtering = 1;
  auto *cookie = reinterpret_cast<em_host_mng_dhcp_cookie *>(hw->mng_cookie);
  (void)em_host_if_read_cookie(hw, hw->mng_cookie);
  uint8_t stored = cookie->checksum;
  cookie->checksum = 0;
  if (cookie->signature == MNG_DHCP_COOKIE_SIGNATURE &&
      stored == em_calculate_mng_checksum(hw->mng_cookie, MNG_DHCP_COOKIE_LENGTH) &&
      !(cookie->status & MNG_DHCP_COOKIE_STATUS_PARSING))
    hw->tx_pkt_filtering = 0;
  return static_cast<int>(hw->tx_pkt_filtering);
}

extern "C" int em_mng_host_if_write(struct em_hw *hw, const uint8_t *buffer, uint16_t length, uint16_t offset,
                                    uint8_t *sum) {
  if (length == 0 || offset + length > HOST_IF_MAX_SIZE) return EM_ERR_PARAM;
  uint32_t word_index = offset >> 2;
  uint16_t prefix = offset & 0x3;
  uint16_t done = 0;
  if (prefix != 0) {
    // Keep the word's earlier bytes.
    uint32_t w = em_read_reg(hw, EM_HOST_IF + 4 * word_index);
    for (uint16_t b = prefix; b < 4 && done < length; b++, done++) {
      w = (w & ~(0xFFu << (8 * b))) | static_cast<uint32_t>(buffer[done]) << (8 * b);
      *sum = static_cast<uint8_t>(*sum + buffer[done]);
    }
    em_write_reg(hw, EM_HOST_IF + 4 * word_index++, w);
  }
  while (done < length) {
    uint32_t w = 0;
    for (int b = 0; b < 4; b++) {
      uint8_t byte = done < length ? buffer[done++] : 0;  // a partial last word is padded with zeros
      w |= static_cast<uint32_t>(byte) << (8 * b);
      *sum = static_cast<uint8_t>(*sum + byte);
    }
    em_write_reg(hw, EM_HOST_IF + 4 * word_index++, w);
  }
  return EM_SUCCESS;
}

extern "C" int em_mng_write_cmd_header(struct em_hw *hw, struct em_host_mng_command_header *hdr) {
  const uint8_t data_sum = hdr->checksum;
  hdr->checksum = 0;
  const uint8_t *bytes = reinterpret_cast<const uint8_t *>(hdr);
  uint8_t sum = data_sum;
  for (uint32_t i = 0; i < sizeof *hdr; i++) sum = static_cast<uint8_t>(sum + bytes[i]);
  hdr->checksum = static_cast<uint8_t>(0 - sum);
  for (uint32_t i = 0; i < sizeof *hdr / 4; i++) {
    uint32_t w;
    memcpy(&w, bytes + 4 * i, 4);
    em_write_reg(hw, EM_HOST_IF + 4 * i, w);
  }
  return EM_SUCCESS;
}

extern "C" int em_mng_write_commit(struct em_hw *hw) {
  em_write_reg(hw, EM_HICR, em_read_reg(hw, EM_HICR) | HICR_C);
  return EM_SUCCESS;
}

extern "C" int em_mng_write_dhcp_info(struct em_hw *hw, const uint8_t *buffer, uint16_t length) {
  struct em_host_mng_command_header hdr = {};
  hdr.command_id = MNG_DHCP_COMMAND;
  hdr.command_length = length;
  int rc;
  if ((rc = em_mng_enable_host_if(hw)) != EM_SUCCESS) return rc;
  if ((rc = em_mng_host_if_write(hw, buffer, length, MNG_CMD_HEADER_LENGTH, &hdr.checksum)) != EM_SUCCESS) return rc;
  if ((rc = em_mng_write_cmd_header(hw, &hdr)) != EM_SUCCESS) return rc;
  return em_mng_write_commit(hw);
}

extern "C" int em_enable_mng_pass_thru(struct em_hw *hw) {
  if (!hw->asf_firmware_present) return 0;
  uint32_t manc = em_read_reg(hw, EM_MANC);
  if (!(manc & EM_MANC_RCV_TCO_EN) || !(manc & EM_MANC_EN_MNG2HOST)) return 0;
  if (em_arc_subsystem_valid(hw))
    return fw_mode(hw) == MNG_PASS_THRU_MODE && (em_read_reg(hw, EM_FACTPS) & FACTPS_MNGCG);
  return (manc & EM_MANC_SMBUS_EN) && !(manc & EM_MANC_ASF_EN);
}
