#pragma once
// The PRO/1000's descriptor formats and the ring rules that do not depend
// on a port's buffers: the PCI-X 82544 descriptor split, the 82547
// half-duplex transmit-FIFO workaround and the TBI acceptance of frames
// that end in a carrier-extension symbol.

#include "dev/em/if_em_hw.h"

#include <cstdint>

// Descriptors (hardware formats, little-endian).
struct em_tx_desc {
  uint64_t buffer_addr;
  uint32_t lower;  // length (0-15), checksum offset (16-23), command (24-31)
  uint32_t upper;  // status (0-7), checksum start (8-15), special (16-31)
};
static_assert(sizeof(em_tx_desc) == 16);

struct em_rx_desc {
  uint64_t buffer_addr;
  uint16_t length;
  uint16_t csum;
  uint8_t status;
  uint8_t errors;
  uint16_t special;
};
static_assert(sizeof(em_rx_desc) == 16);

inline constexpr uint32_t EM_TXD_CMD_EOP = 0x01000000, EM_TXD_CMD_IFCS = 0x02000000, EM_TXD_CMD_RS = 0x08000000,
                          EM_TXD_CMD_VLE = 0x40000000, EM_TXD_CMD_IDE = 0x80000000, EM_TXD_STAT_DD = 0x01;
inline constexpr uint8_t EM_RXD_STAT_DD = 0x01, EM_RXD_STAT_EOP = 0x02, EM_RXD_STAT_VP = 0x08;
inline constexpr uint8_t EM_RXD_ERR_CE = 0x01, EM_RXD_ERR_SE = 0x02, EM_RXD_ERR_SEQ = 0x04, EM_RXD_ERR_CXE = 0x10,
                         EM_RXD_ERR_RXE = 0x80, EM_RXD_ERR_FRAME_ERR_MASK = 0x97;
inline constexpr uint8_t EM_CARRIER_EXTENSION = 0x0F;

// One buffer of a descriptor.
struct em_desc_segment {
  uint64_t address;
  uint32_t length;
};

// The 82547's transmit FIFO as the driver tracks it.
struct em_82547_fifo {
  uint32_t size;       // bytes
  uint32_t head;       // software head, bytes
  uint32_t head_addr;  // the FIFO's start as its registers count it
  uint64_t reset_cnt;  // FIFO resets
  uint64_t wrk_around; // packets held back
};

inline constexpr uint32_t EM_FIFO_HDR = 16, EM_82547_PKT_THRESH = 992;

__BEGIN_DECLS
// The descriptors one segment takes on a PCI-X 82544 (1 or 2, into out).
uint32_t em_fill_descriptors(uint64_t address, uint32_t length, struct em_desc_segment out[2]);
// Whether a packet of len bytes must wait for the FIFO to drain (1) or may
// go (0); in half duplex a packet that would wrap the FIFO first tries a
// reset of an idle FIFO.
int em_82547_fifo_workaround(struct em_hw *hw, struct em_82547_fifo *fifo, int half_duplex, uint32_t len);
void em_82547_update_fifo_head(struct em_82547_fifo *fifo, uint32_t len);
// Resets an idle transmit FIFO to its start; 1 when it was idle and reset.
int em_82547_tx_fifo_reset(struct em_hw *hw, struct em_82547_fifo *fifo);
// Whether a frame received with errors is taken under TBI compatibility:
// exactly a CRC error, a carrier-extension last byte and a length (the
// whole frame so far) inside the window.
int em_tbi_accept(const struct em_hw *hw, uint8_t status, uint8_t errors, uint32_t length, uint8_t last_byte);
__END_DECLS
