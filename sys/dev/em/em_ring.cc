// Ring rules of the PRO/1000 that hold for any port: how a PCI-X 82544
// must split a buffer, when the 82547's transmit FIFO lets a half-duplex
// packet go, and which damaged frames TBI compatibility keeps.

#include "dev/em/if_em_ring.h"

namespace {

uint32_t fifo_length(uint32_t len) { return (len + EM_FIFO_HDR + 15) & ~15u; }

}  // namespace

extern "C" uint32_t em_fill_descriptors(uint64_t address, uint32_t length, struct em_desc_segment out[2]) {
  // A buffer whose end falls in these 16-byte phases hangs the PCI-X 82544;
  // its last 4 bytes go in a descriptor of their own.
  const uint32_t terminator = ((static_cast<uint32_t>(address) & 0x7) + (length & 0xF)) & 0xF;
  const bool safe = terminator == 0 || (terminator > 4 && terminator < 9) || terminator > 12;
  if (length <= 4 || safe) {
    out[0] = {address, length};
    return 1;
  }
  out[0] = {address, length - 4};
  out[1] = {address + length - 4, 4};
  return 2;
}

extern "C" void em_82547_update_fifo_head(struct em_82547_fifo *fifo, uint32_t len) {
  fifo->head += fifo_length(len);
  if (fifo->head >= fifo->size) fifo->head -= fifo->size;
}

extern "C" int em_82547_tx_fifo_reset(struct em_hw *hw, struct em_82547_fifo *fifo) {
  const bool idle = em_read_reg(hw, EM_TDT) == em_read_reg(hw, EM_TDH) &&
                    em_read_reg(hw, EM_TDFT) == em_read_reg(hw, EM_TDFH) &&
                    em_read_reg(hw, EM_TDFTS) == em_read_reg(hw, EM_TDFHS) && em_read_reg(hw, EM_TDFPC) == 0;
  if (!idle) return 0;
  uint32_t tctl = em_read_reg(hw, EM_TCTL);
  em_write_reg(hw, EM_TCTL, tctl & ~EM_TCTL_EN);
  em_write_reg(hw, EM_TDFT, fifo->head_addr);
  em_write_reg(hw, EM_TDFH, fifo->head_addr);
  em_write_reg(hw, EM_TDFTS, fifo->head_addr);
  em_write_reg(hw, EM_TDFHS, fifo->head_addr);
  em_write_reg(hw, EM_TCTL, tctl);
  em_write_flush(hw);
  fifo->head = 0;
  fifo->reset_cnt++;
  return 1;
}

extern "C" int em_82547_fifo_workaround(struct em_hw *hw, struct em_82547_fifo *fifo, int half_duplex, uint32_t len) {
  if (!half_duplex) return 0;
  if (fifo_length(len) < EM_82547_PKT_THRESH + (fifo->size - fifo->head)) return 0;
  return em_82547_tx_fifo_reset(hw, fifo) ? 0 : 1;
}

extern "C" int em_tbi_accept(const struct em_hw *hw, uint8_t status, uint8_t errors, uint32_t length, uint8_t last_byte) {
  if (!hw->tbi_compatibility_on) return 0;
  if ((errors & EM_RXD_ERR_FRAME_ERR_MASK) != EM_RXD_ERR_CE || last_byte != EM_CARRIER_EXTENSION) return 0;
  if (status & EM_RXD_STAT_VP) return length > hw->min_frame_size - 4 && length <= hw->max_frame_size + 1;
  return length > hw->min_frame_size && length <= hw->max_frame_size + 5;
}
