// A PRO/1000 port's transmit and receive units: pointing them at their
// rings, VLAN mode, the 82547's half-duplex tail moves and the reclaim of
// sent descriptors.

#include "dev/em/if_emvar.h"

#include "machine/bus_dma.h"
#include "net/if_stats.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/systm.h"

namespace {

constexpr uint32_t kTipg82542 = 0x00A0080A, kTipgFiber = 0x00602009, kTipgCopper = 0x00602008;
constexpr uint32_t kTctl = 0x000400FA;  // enable, pad short packets, collision threshold 15, distance 0x40
constexpr uint32_t kRdtrFlushPartial = 0x80000000;
// 488 units of 256 ns are about 125 us between interrupts, which gives the 8,000 a second.
constexpr uint32_t kItr = 488;  // at most about 8,000 interrupts a second, in 256-ns units
constexpr uint16_t kWatchdogSeconds = 5;

// The three larger sizes also carry EM_RCTL_LPE (0x20), so a port with such buffers accepts long
// frames whatever its MTU. An unlisted length gets the 2048-byte setting.
uint32_t rx_buffer_size_bits(uint32_t len) {
  switch (len) {
    case 4096: return 0x02030020;
    case 8192: return 0x02020020;
    case 16384: return 0x02010020;
    default: return 0;  // 2048
  }
}

}  // namespace

extern "C" void em_initialize_transmit_unit(struct em_adapter *adapter) {
  em_hw *hw = &adapter->hw;
  em_write_reg(hw, EM_TDBAL, adapter->txdma.dma_paddr);
  // The upper half of the address is fixed at zero, so the ring must lie below 4 GB.
  em_write_reg(hw, EM_TDBAH, 0);
  em_write_reg(hw, EM_TDLEN, adapter->num_tx_desc * static_cast<uint32_t>(sizeof(em_tx_desc)));
  em_write_reg(hw, EM_TDH, 0);
  // Head equal to tail means an empty ring: nothing is sent until the tail moves.
  em_write_reg(hw, EM_TDT, 0);
  uint32_t tipg;
  if (hw->mac_type == em_82542_rev2_0 || hw->mac_type == em_82542_rev2_1)
    tipg = kTipg82542;
  else
    tipg = hw->media_type == em_media_type_fiber ? kTipgFiber : kTipgCopper;
  em_write_reg(hw, EM_TIPG, tipg);
  em_write_reg(hw, EM_TIDV, static_cast<uint32_t>(adapter->tx_int_delay.value));
  if (hw->mac_type >= em_82540) em_write_reg(hw, EM_TADV, static_cast<uint32_t>(adapter->tx_abs_int_delay.value));
  uint32_t tctl = kTctl;
  if (hw->mac_type >= em_82571) tctl |= EM_TCTL_MULR;
  // Transmission is enabled after the ring registers are set, so the MAC cannot fetch descriptors
  // from a stale base.
  em_write_reg(hw, EM_TCTL, tctl);
  // RS makes the MAC write the done bit back into a descriptor. em_clean_transmit_interrupts waits
  // for that bit, and without it no descriptor would be reclaimed.
  adapter->txd_cmd = EM_TXD_CMD_IFCS | EM_TXD_CMD_RS;
  if (adapter->tx_int_delay.value > 0) adapter->txd_cmd |= EM_TXD_CMD_IDE;
}

extern "C" void em_initialize_receive_unit(struct em_adapter *adapter) {
  em_hw *hw = &adapter->hw;
  // The receiver is off while its ring registers change; the last write of this function turns it
  // on again.
  em_write_reg(hw, EM_RCTL, 0);
  em_write_reg(hw, EM_RDTR, static_cast<uint32_t>(adapter->rx_int_delay.value) | kRdtrFlushPartial);
  if (hw->mac_type >= em_82540) {
    em_write_reg(hw, EM_RADV, static_cast<uint32_t>(adapter->rx_abs_int_delay.value));
    em_write_reg(hw, EM_ITR, kItr);
  }
  em_write_reg(hw, EM_RDBAL, adapter->rxdma.dma_paddr);
  em_write_reg(hw, EM_RDBAH, 0);
  em_write_reg(hw, EM_RDLEN, adapter->num_rx_desc * static_cast<uint32_t>(sizeof(em_rx_desc)));
  em_write_reg(hw, EM_RDH, 0);
  // The tail stops one short of a full lap (255 for 256 descriptors), because a tail equal to the
  // head would read as a ring with no free buffers.
  em_write_reg(hw, EM_RDT, adapter->num_rx_desc - 1u);
  // The filter type lands in the two EM_RCTL_MO bits (0x3000), so it must be 0 to 3.
  uint32_t rctl = EM_RCTL_EN | EM_RCTL_BAM | (hw->mc_filter_type << 12);
  // Storing bad packets lets frames with a CRC error reach the driver, where em_tbi_accept can
  // decide to keep them.
  if (hw->tbi_compatibility_on) rctl |= EM_RCTL_SBP;
  rctl |= rx_buffer_size_bits(adapter->rx_buffer_len);
  if (adapter->ec.ed_ifd.ifd_mtu > 1500) rctl |= EM_RCTL_LPE;
  em_write_reg(hw, EM_RCTL, rctl);
}

extern "C" void em_enable_vlans(struct em_adapter *adapter) {
  em_write_reg(&adapter->hw, EM_VET, 0x8100);
  em_write_reg(&adapter->hw, EM_CTRL, em_read_reg(&adapter->hw, EM_CTRL) | EM_CTRL_VME);
}

// Hands queued packets to the MAC one at a time, walking from the hardware tail to the software
// tail and summing lengths up to each end-of-packet descriptor. The caller holds the port mutex.
extern "C" void em_82547_move_tail_locked(struct em_adapter *adapter) {
  em_hw *hw = &adapter->hw;
  uint32_t hw_tdt = em_read_reg(hw, EM_TDT);
  const uint32_t sw_tdt = adapter->next_avail_tx_desc;
  uint32_t length = 0;
  const int half_duplex = adapter->link_duplex == 1;
  while (hw_tdt != sw_tdt) {
    const em_tx_desc *d = &adapter->tx_desc_base[hw_tdt];
    length += d->lower & 0xFFFF;
    const bool eop = (d->lower & EM_TXD_CMD_EOP) != 0;
    if (++hw_tdt == adapter->num_tx_desc) hw_tdt = 0;
    if (!eop) continue;
    if (em_82547_fifo_workaround(hw, &adapter->tx_fifo, half_duplex, length)) {
      adapter->tx_fifo.wrk_around++;
      (void)callout_reset(&adapter->tx_fifo_timer, 1, em_82547_move_tail, adapter);
      // TDT still points at the start of the held packet, so the timer's next call finds it again
      // and adds up its length afresh.
      break;
    }
    em_write_reg(hw, EM_TDT, hw_tdt);
    em_82547_update_fifo_head(&adapter->tx_fifo, length);
    length = 0;
  }
}

extern "C" void em_82547_move_tail(void *arg) {
  auto *adapter = static_cast<em_adapter *>(arg);
  mtx_lock(&adapter->mtx);
  em_82547_move_tail_locked(adapter);
  mtx_unlock(&adapter->mtx);
}

extern "C" void em_clean_transmit_interrupts(struct em_adapter *adapter) {
  if (adapter->num_tx_desc_avail == adapter->num_tx_desc) return;
  ifd_t *ifd = &adapter->ec.ed_ifd;
  uint32_t i = adapter->oldest_used_tx_desc;
  uint16_t avail = adapter->num_tx_desc_avail;
  bool reclaimed = false;
  // The count check ends the walk after a full lap, when the index alone could not tell a full
  // ring from an empty one.
  while (avail < adapter->num_tx_desc && (adapter->tx_desc_base[i].upper & EM_TXD_STAT_DD)) {
    // A done bit left behind would make this slot look sent as soon as it is used again.
    adapter->tx_desc_base[i].upper = 0;
    em_buffer *b = &adapter->tx_buffer_area[i];
    if (b->m_head != nullptr) {
      auto tag = static_cast<bus_dma_tag_t>(adapter->txtag);
      auto map = static_cast<bus_dmamap_t>(b->map);
      bus_dmamap_sync(tag, map, DMA_SYNC_POST_WRITE);
      bus_dmamap_unload(tag, map);
      m_freem(b->m_head);
      b->m_head = nullptr;
      uint64_t sent;
      // The counter is copied out and back with memcpy, so its place in ifd_stats need not be
      // aligned for 64 bits.
      memcpy(&sent, ifd->ifd_stats + IFSTAT_OPACKETS, sizeof sent);
      sent++;
      memcpy(ifd->ifd_stats + IFSTAT_OPACKETS, &sent, sizeof sent);
    }
    if (++i == adapter->num_tx_desc) i = 0;
    avail++;
    reclaimed = true;
  }
  adapter->oldest_used_tx_desc = i;
  adapter->num_tx_desc_avail = avail;
  // With 256 descriptors, sending resumes once more than 32 are free. An empty ring disarms the
  // watchdog and progress restarts it; without progress the countdown is left to run out.
  if (avail > adapter->num_tx_desc / 8) {
    ifd->ifd_flags = static_cast<uint16_t>(ifd->ifd_flags & ~EM_IFD_OACTIVE);
    if (avail == adapter->num_tx_desc)
      adapter->timer_rec.ift_countdown = 0;
    else if (reclaimed)
      adapter->timer_rec.ift_countdown = kWatchdogSeconds;
  }
}
