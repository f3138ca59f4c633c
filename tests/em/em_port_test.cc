// A PRO/1000 port's bring-up on the board's model: the controller's PCI
// identity, hardware initialisation with its flow-control watermarks and
// first link state, the interrupt masks and stopping the port.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "console.h"
#include "em_port.h"
#include "dev/em/if_emvar.h"
#include "board.h"
#include "machine/pci_cfgreg.h"
#include "platform/qrv_mcluster.h"
#include "platform/qrv_prodinfo.h"
#include "platform/qrv_re.h"
#include "platform/qrv_remac.h"
#include "nettnp/tnp.h"
#include "sys/callout.h"
#include "sys/errno.h"

using em_fixture::Port;
using em_fixture::port_spec;

namespace {

// The interface timer and the port tick take pool callouts, and a kernel
// without start-up parameters sizes no pool: it is sized before the first
// case of the program, whichever case makes the callout wheel.
struct callout_pool_sizing : ::testing::Environment {
  // A callout wheel that already exists or a pool size that is already set is left as it is, so
  // this only fills the gap where nothing has sized the pool.
  void SetUp() override {
    if (callwheel == nullptr && ncallout == 0) ncallout = 64;
  }
};
::testing::Environment *const pool_sizing = ::testing::AddGlobalTestEnvironment(new callout_pool_sizing);

// A port record over a plugged controller, as attach leaves it before the
// hardware is initialised.
struct Adapter {
  // The port is built first, so the controller is plugged in and its ids, MAC type and NVM
  // parameters are known before the record copies them. Hardware initialisation is left to each
  // test, which can still change the model or the record before it.
  explicit Adapter(const port_spec &s) : port(s) {
    a = std::make_unique<em_adapter>();
    memset(a.get(), 0, sizeof(em_adapter));
    // The bus access record is copied by value, and the copied em_hw would still point at the one
    // inside Port. Its back pointer is therefore turned to this record's own osdep, so that the
    // driver code and the em_hw share one copy.
    a->osdep = *port.hw.back;
    a->hw = port.hw;
    a->hw.back = &a->osdep;
    // Zeroed memory is not an initialised callout. The tests reach code that starts timers, and
    // one asks whether tx_fifo_timer is pending, so the three are set up here.
    callout_init(&a->timer, 1);
    callout_init(&a->tx_fifo_timer, 1);
    callout_init(&a->tnp_purge_timer, 1);
    em_hw_defaults(a.get());
  }
  // Declared before the record on purpose: members are built in this order and destroyed in
  // reverse, so the record goes away while the kernel and the board's model that Port owns still
  // exist.
  Port port;
  std::unique_ptr<em_adapter> a;
};

// The cases vary the command word and the controller. Of the three low command bits, memory access
// is 0x2 and bus mastering is 0x4; 0x1 lacks both and 0x3 lacks the second, and either gives the
// message. An unknown revision still gets its ids read and its command bits set, with the MAC type
// left undefined.
TEST(EmPort, IdentifyReadsTheFunctionAndRestoresTheCommandBits) {
  const struct {
    uint16_t device;
    uint8_t revision;
    uint16_t command;
    uint32_t mac;
    const char *message;
    uint32_t init_script;
  } cases[] = {
      {0x100E, 0, 0x7, em_82540, "", 0},
      {0x100E, 0, 0x1, em_82540, "em0: Memory Access and/or Bus Master bits were not set!\n", 0},
      {0x100E, 0, 0x3, em_82540, "em0: Memory Access and/or Bus Master bits were not set!\n", 0},
      {0x1013, 0, 0x7, em_82541, "", 1},
      {0x1019, 0, 0x7, em_82547, "", 1},
      {0x1000, 2, 0x7, em_82542_rev2_0, "", 0},
      {0x1000, 4, 0x7, em_undefined, "em0: Unknown MAC Type\n", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.device << " rev " << int(c.revision));
    Adapter ad({c.device, c.revision});
    // Offset 4 is the command word of the PCI header. It is overwritten after the port is built,
    // because the port was plugged in with 7 there.
    pci_cfgregwrite(0, em_fixture::kSlot, 0, 4, c.command, 2);
    // Port has already run the MAC type selection and the record copied its results. Both fields
    // are cleared so that the values checked below come from the identification itself.
    ad.a->hw.mac_type = em_undefined;
    ad.a->hw.phy_init_script = 0;
    console_capture cap;
    em_identify_hardware(ad.a.get());
    EXPECT_EQ(cap.text(), c.message);
    EXPECT_EQ(ad.a->hw.mac_type, c.mac);
    EXPECT_EQ(ad.a->hw.vendor_id, 0x8086);
    EXPECT_EQ(ad.a->hw.device_id, c.device);
    EXPECT_EQ(ad.a->hw.revision_id, c.revision);
    EXPECT_EQ(ad.a->hw.phy_init_script, c.init_script);
    // Bits 0x6 must be set in configuration space and also in the word kept in the em_hw, whatever
    // the case wrote before.
    EXPECT_EQ(pci_cfgregread(0, em_fixture::kSlot, 0, 4, 2) & 0x6, 0x6u);
    EXPECT_EQ(ad.a->hw.pci_cmd_word & 0x6, 0x6);
  }
}

// The high watermark is the receive share of the packet buffer less 2048 bytes, and the low one
// lies 1500 bytes under it. For the 82547 that is 30720 - 2048 = 28672 and 28672 - 1500 = 27172.
// The watermarks do not depend on the link, as the two 82540 cases show.
TEST(EmPort, HardwareInitSetsFlowControlAndReadsTheLink) {
  const struct {
    uint16_t device;
    bool link;
    uint16_t high_water;
  } cases[] = {
      {0x100E, true, 48 * 1024 - 2048},   // 82540: 48 of 64 KB for reception
      {0x100E, false, 48 * 1024 - 2048},
      {0x1019, true, 30 * 1024 - 2048},   // 82547: 30 of 40 KB
      {0x105E, true, 32 * 1024 - 2048},   // 82571
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.device << " link " << c.link);
    Adapter ad({c.device});
    ad.port.model->link_up = c.link;
    ad.port.model->speed = 1000;
    ad.port.model->full_duplex = true;
    em_adapter *a = ad.a.get();
    a->ec.ed_ifd.ifd_flags = EM_IFD_SETUP;
    // The status starts out opposite to the expected result: link-down is set when the link is up
    // and clear when it is down. The check at the end thus sees a real change in both directions,
    // while the administrative bit has to survive.
    a->ec.ed_ifd.ifd_status = c.link ? EM_IFD_LINKDOWN | EM_IFD_ADMINDOWN : EM_IFD_ADMINDOWN;
    console_capture cap;
    // The console is captured beforehand so that a failure here shows the driver's own message.
    // The test stops at this point on failure, since the fields below mean nothing after a failed
    // initialisation.
    ASSERT_EQ(em_hardware_init(a), 0) << cap.text();
    EXPECT_EQ(a->hw.fc_high_water, c.high_water);
    EXPECT_EQ(a->hw.fc_low_water, c.high_water - 1500);
    EXPECT_EQ(a->hw.fc_pause_time, 0x1000);
    EXPECT_EQ(a->hw.fc_send_xon, 1u);
    EXPECT_EQ(a->hw.fc, em_fc_full);
    EXPECT_EQ(a->hw_initialized, 1);
    EXPECT_EQ(a->link_active, c.link ? 1 : 0);
    EXPECT_EQ(a->link_speed, c.link ? 1000 : 0);
    // Full duplex is recorded as 2; half duplex is 1, and 0 goes with a link that is down.
    EXPECT_EQ(a->link_duplex, c.link ? 2 : 0);
    const uint16_t flags = a->ec.ed_ifd.ifd_flags;
    EXPECT_EQ(flags, EM_IFD_SETUP | EM_IFD_RUNNING | (c.link ? 0 : EM_IFD_NOLINK));
    EXPECT_EQ(a->ec.ed_ifd.ifd_status, EM_IFD_ADMINDOWN | (c.link ? 0 : EM_IFD_LINKDOWN));
  }
}

// Flipping one bit of the NVM's checksum word makes the sum over the words wrong by one. The
// change is made after the port is built, so identification and parameter setup have already
// succeeded and the error arises in the initialisation itself. The port must then be neither
// marked initialised nor running.
TEST(EmPort, HardwareInitFailsOnABadChecksum) {
  {
    Adapter ad({0x100E});
    ad.port.model->words[0x3F] ^= 1;
    console_capture cap;
    EXPECT_EQ(em_hardware_init(ad.a.get()), EIO);
    EXPECT_EQ(cap.text(), "em0: The EEPROM Checksum Is Not Valid\n");
    EXPECT_EQ(ad.a->hw_initialized, 0);
    EXPECT_EQ(ad.a->ec.ed_ifd.ifd_flags & EM_IFD_RUNNING, 0);
  }
}

// Disabling clears the whole mask except on device 0x1000 revision 2, where bit 0x08 stays
// enabled. Revision 3 of the same device clears it too, so the choice hangs on the revision and
// not on the device id.
TEST(EmPort, InterruptMasksAndStop) {
  const struct {
    uint16_t device;
    uint8_t revision;
    uint32_t left_enabled;
  } cases[] = {{0x100E, 0, 0}, {0x1000, 2, 0x08}, {0x1000, 3, 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.device << " rev " << int(c.revision));
    Adapter ad({c.device, c.revision});
    em_adapter *a = ad.a.get();
    em_enable_intr(a);
    // The mask is read straight from the model's register array, which is indexed by 32-bit words;
    // hence the byte offset divided by four.
    EXPECT_EQ(ad.port.model->regs[EM_IMS / 4], EM_IMS_ENABLE_MASK);
    em_disable_intr(a);
    EXPECT_EQ(ad.port.model->regs[EM_IMS / 4], c.left_enabled);
  }
  Adapter ad({0x100E});
  em_adapter *a = ad.a.get();
  ad.port.model->link_up = true;
  ASSERT_EQ(em_hardware_init(a), 0);
  em_enable_intr(a);
  // Stale flags are added on top of the running state so that stopping has something to clear: of
  // these flags only the setup bit may remain. The promiscuous bit in the status must be kept,
  // with link-down added beside it.
  a->ec.ed_ifd.ifd_flags |= EM_IFD_SETUP | EM_IFD_OACTIVE | EM_IFD_NOLINK;
  a->ec.ed_ifd.ifd_status = EM_IFD_PROMISC;
  // The three counters stand for different ways of resetting the controller. Their sum is taken
  // after initialisation, so the check asks for exactly one further reset by whichever way the
  // driver picks.
  const int resets = ad.port.model->resets_io + ad.port.model->resets_ctrl + ad.port.model->resets_dup;
  em_stop(a);
  EXPECT_EQ(ad.port.model->regs[EM_IMS / 4], 0u);
  EXPECT_EQ(ad.port.model->resets_io + ad.port.model->resets_ctrl + ad.port.model->resets_dup, resets + 1);
  EXPECT_EQ(a->ec.ed_ifd.ifd_flags, EM_IFD_SETUP);
  EXPECT_EQ(a->ec.ed_ifd.ifd_status, EM_IFD_PROMISC | EM_IFD_LINKDOWN);
}

// Ports are put in at the head, which gives z, y, x. They are then taken out from the middle, the
// head and finally as the sole entry, so each way of mending next, prev and the list head is used.
// The records live on the stack, so the list has to be empty again at the end.
TEST(EmPort, AdapterListIsNewestFirst) {
  em_adapter x = {}, y = {}, z = {};
  em_adapter_list = nullptr;
  em_adapter_link(&x);
  em_adapter_link(&y);
  em_adapter_link(&z);
  EXPECT_EQ(em_adapter_list, &z);
  EXPECT_EQ(z.next, &y);
  EXPECT_EQ(y.next, &x);
  em_adapter_unlink(&y);
  EXPECT_EQ(z.next, &x);
  EXPECT_EQ(x.prev, &z);
  em_adapter_unlink(&z);
  EXPECT_EQ(em_adapter_list, &x);
  EXPECT_EQ(x.prev, nullptr);
  em_adapter_unlink(&x);
  EXPECT_EQ(em_adapter_list, nullptr);
}

// The rings of a port in board memory, as the ring allocation leaves them.
constexpr uint32_t kTxRing = 0x1000000, kRxRing = 0x1001000, kBuffers = 0x1010000;

// Gives the record both views of each ring: the physical address the controller is told and the
// pointer the driver writes through. A descriptor takes 16 bytes and the rings start 4096 bytes
// apart, so 256 descriptors fill the gap exactly and a larger count would run into the receive
// ring. The cleared 0x20000 bytes also cover the packet buffers at kBuffers.
void give_rings(em_adapter *a, uint16_t descs) {
  memset(board_phys(kTxRing, 0x20000), 0, 0x20000);
  a->txdma.dma_paddr = kTxRing;
  a->rxdma.dma_paddr = kRxRing;
  a->tx_desc_base = static_cast<em_tx_desc *>(board_phys(kTxRing, 16u * descs));
  a->rx_desc_base = static_cast<em_rx_desc *>(board_phys(kRxRing, 16u * descs));
  a->num_tx_desc = a->num_rx_desc = descs;
  a->num_tx_desc_avail = descs;
}

// Rows differ in media, delay, frame size and buffer length. A transmit delay of 0 drops the top
// bit of the descriptor command, 0x8A000000 against 0x0A000000. Compared with the 2048-byte row,
// 4096-byte buffers add 0x02030000 to the receive control word and 16384-byte ones add 0x02010000.
TEST(EmPort, TransmitAndReceiveUnitsTakeTheirRingsAndSettings) {
  const struct {
    uint16_t device;
    uint8_t revision;
    uint32_t media;
    int tx_delay;
    uint32_t tipg, tctl, txd_cmd;
    bool tbi_on;
    uint32_t mtu, buffer_len, rctl;
  } cases[] = {
      {0x100E, 0, em_media_type_copper, 66, 0x00602008, 0x000400FA, 0x8A000000, false, 1514, 2048, 0x00008022},
      {0x100E, 0, em_media_type_fiber, 0, 0x00602009, 0x000400FA, 0x0A000000, true, 1500, 2048, 0x00008006},
      {0x1000, 2, em_media_type_fiber, 66, 0x00A0080A, 0x000400FA, 0x8A000000, false, 1514, 4096, 0x02038022},
      {0x105E, 0, em_media_type_copper, 66, 0x00602008, 0x100400FA, 0x8A000000, false, 1514, 16384, 0x02018022},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.device << " rev " << int(c.revision));
    Adapter ad({c.device, c.revision});
    em_adapter *a = ad.a.get();
    em_hw *hw = &a->hw;
    give_rings(a, 256);
    hw->media_type = c.media;
    hw->tbi_compatibility_on = c.tbi_on;
    a->tx_int_delay.value = c.tx_delay;
    a->tx_abs_int_delay.value = 66;
    a->rx_int_delay.value = 0;
    a->rx_abs_int_delay.value = 66;
    a->rx_buffer_len = c.buffer_len;
    a->ec.ed_ifd.ifd_mtu = c.mtu;
    em_initialize_transmit_unit(a);
    em_initialize_receive_unit(a);
    // The absolute delay timers and the interrupt throttle are programmed from the 82540 onwards.
    // For the 82542 row the model's registers are read directly and must still be zero.
    const bool has_abs = hw->mac_type >= em_82540;
    EXPECT_EQ(em_read_reg(hw, EM_TDBAL), kTxRing);
    EXPECT_EQ(em_read_reg(hw, EM_TDLEN), 256u * 16);
    EXPECT_EQ(em_read_reg(hw, EM_TIPG), c.tipg);
    EXPECT_EQ(em_read_reg(hw, EM_TCTL), c.tctl);
    EXPECT_EQ(em_read_reg(hw, EM_TIDV), static_cast<uint32_t>(c.tx_delay));
    EXPECT_EQ(ad.port.model->regs[EM_TADV / 4], has_abs ? 66u : 0u);
    EXPECT_EQ(a->txd_cmd, c.txd_cmd);
    // The receive delay is 0 in each case, so what remains is the top bit, which is set apart from
    // the delay value.
    EXPECT_EQ(em_read_reg(hw, EM_RDTR), 0x80000000u);
    EXPECT_EQ(ad.port.model->regs[EM_RADV / 4], has_abs ? 66u : 0u);
    EXPECT_EQ(ad.port.model->regs[EM_ITR / 4], has_abs ? 488u : 0u);
    EXPECT_EQ(em_read_reg(hw, EM_RDBAL), kRxRing);
    EXPECT_EQ(em_read_reg(hw, EM_RDLEN), 256u * 16);
    // The tail is left on the last descriptor, 256 - 1, because equal head and tail would tell the
    // controller that it has no receive buffers.
    EXPECT_EQ(em_read_reg(hw, EM_RDT), 255u);
    EXPECT_EQ(em_read_reg(hw, EM_RCTL), c.rctl);
    em_enable_vlans(a);
    // 0x8100 is the Ethernet type of an 802.1Q tag, which the controller compares with when tag
    // handling is switched on.
    EXPECT_EQ(em_read_reg(hw, EM_VET), 0x8100u);
    EXPECT_EQ(em_read_reg(hw, EM_CTRL) & EM_CTRL_VME, EM_CTRL_VME);
  }
}

// Sent descriptors come back to the driver by their done bits; the
// watchdog stops on an empty ring and restarts while packets are out.
TEST(EmPort, ReclaimCountsSentDescriptorsAndSetsTheWatchdog) {
  Adapter ad({0x100E});
  em_adapter *a = ad.a.get();
  em_hw *hw = &a->hw;
  constexpr uint16_t kDescs = 16;
  give_rings(a, kDescs);
  // The records are zeroed, so reclaiming a descriptor finds no packet attached to it.
  em_buffer buffers[kDescs] = {};
  a->tx_buffer_area = buffers;
  em_initialize_transmit_unit(a);
  // A minimum-size frame without its checksum: broadcast destination, a locally administered
  // source and the IPv4 type.
  uint8_t bytes[60] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0, 0, 1, 0x08, 0x00};
  // Fills descriptors and moves the driver's counters as sending would, but leaves the tail
  // register alone. The controller learns of the packets when the test writes EM_TDT, which lets
  // the test decide how many have gone out. Clearing the upper word matters once the ring wraps,
  // because a reused descriptor would otherwise still carry its old done bit.
  auto queue = [&](uint32_t n) {  // n one-descriptor packets
    for (uint32_t k = 0; k < n; k++) {
      uint32_t i = a->next_avail_tx_desc;
      memcpy(board_phys(kBuffers + 0x100 * i, sizeof bytes), bytes, sizeof bytes);
      a->tx_desc_base[i].buffer_addr = kBuffers + 0x100 * i;
      a->tx_desc_base[i].lower = a->txd_cmd | EM_TXD_CMD_EOP | sizeof bytes;
      a->tx_desc_base[i].upper = 0;
      a->next_avail_tx_desc = (i + 1) % kDescs;
      a->num_tx_desc_avail--;
    }
  };
  // Fourteen out: the controller has sent nothing yet.
  a->ec.ed_ifd.ifd_flags = EM_IFD_OACTIVE;
  // 16 - 14 leaves 2 free descriptors, exactly an eighth of the ring. The limit has to be exceeded
  // before the output-active flag is cleared, so the flag stays.
  queue(14);
  a->timer_rec.ift_countdown = 5;
  em_clean_transmit_interrupts(a);
  EXPECT_EQ(a->num_tx_desc_avail, 2);
  EXPECT_EQ(a->ec.ed_ifd.ifd_flags, EM_IFD_OACTIVE);  // not more than an eighth free
  // The controller sends ten.
  em_write_reg(hw, EM_TDT, 10);
  // Descriptors 0 to 9 are now done, so 2 + 10 = 12 are free and the oldest one in use is 10. Four
  // packets are still out, which is why the countdown goes from 1 back to 5 rather than to 0.
  a->timer_rec.ift_countdown = 1;
  em_clean_transmit_interrupts(a);
  EXPECT_EQ(a->num_tx_desc_avail, 12);
  EXPECT_EQ(a->oldest_used_tx_desc, 10u);
  EXPECT_EQ(a->ec.ed_ifd.ifd_flags, 0);
  EXPECT_EQ(a->timer_rec.ift_countdown, 5);
  // Six more wrap the ring; then everything goes out.
  queue(6);
  // The next free index went from 14 to (14 + 6) % 16 = 4. Reclaiming has to follow the wrap from
  // 10 through 15 to 3, which ends with the oldest index at 4 and the whole ring free.
  em_write_reg(hw, EM_TDT, a->next_avail_tx_desc);
  EXPECT_EQ(ad.port.model->tx_frames.size() > 0, true);
  em_clean_transmit_interrupts(a);
  EXPECT_EQ(a->num_tx_desc_avail, kDescs);
  EXPECT_EQ(a->oldest_used_tx_desc, 4u);
  EXPECT_EQ(a->timer_rec.ift_countdown, 0);
  // Nothing out: nothing to do.
  a->timer_rec.ift_countdown = 3;
  // With the ring already entirely free the countdown is not touched, so it keeps the 3 and is not
  // set to 0.
  em_clean_transmit_interrupts(a);
  EXPECT_EQ(a->timer_rec.ift_countdown, 3);
}

// The 82547 in half duplex: packets go to the controller while the FIFO
// can take them; one that would wrap waits for an idle FIFO's reset.
TEST(EmPort, Fifo82547TailMovesPacketByPacket) {
  // The FIFO use of a packet is its length plus 16, rounded up to a multiple of 16: 500 becomes
  // 528 and 1000 becomes 1024. The head starts at 10240 - 528 - 16 = 9696, so the first packet
  // leaves just 16 bytes before the end.
  Adapter ad({0x1019});
  em_adapter *a = ad.a.get();
  em_hw *hw = &a->hw;
  give_rings(a, 16);
  em_initialize_transmit_unit(a);
  em_write_reg(hw, EM_TCTL, 0);  // the transmitter holds what it gets
  a->tx_fifo.size = 10240;
  a->tx_fifo.head_addr = 3840;
  a->tx_fifo.head = 10240 - 528 - 16;
  // 1 is half duplex, the mode in which the FIFO has to be watched.
  a->link_duplex = 1;
  // Three descriptors make two packets: the first stands alone, while the second lacks the
  // end-of-packet bit and runs on into the third. The tail may therefore stop at 1 or 3 but not at
  // 2.
  for (uint32_t i = 0; i < 3; i++) {
    a->tx_desc_base[i].buffer_addr = kBuffers;
    a->tx_desc_base[i].lower = a->txd_cmd | (i == 1 ? 0u : EM_TXD_CMD_EOP) | 500;
  }
  a->next_avail_tx_desc = 3;
  em_82547_move_tail_locked(a);
  // The first (500 bytes, 528 in the FIFO) fits; the second packet's 1000
  // bytes would wrap the FIFO while the transmitter is busy.
  EXPECT_EQ(em_read_reg(hw, EM_TDT), 1u);
  EXPECT_EQ(a->tx_fifo.head, 10240u - 16);
  // The held-back packet is counted once and the timer is started to try again later; no reset has
  // happened yet because the transmitter was not idle.
  EXPECT_EQ(a->tx_fifo.wrk_around, 1u);
  EXPECT_EQ(a->tx_fifo.reset_cnt, 0u);
  EXPECT_TRUE(callout_pending(&a->tx_fifo_timer));
  (void)callout_stop(&a->tx_fifo_timer);
  // Idle (head and tail pointers equal): the FIFO is reset and it goes.
  em_write_reg(hw, EM_TDH, 1);
  // The entry point used next takes the port's lock itself, whereas the variant called above
  // expects its caller to deal with locking. The record's mutex has not been initialised until
  // now.
  mtx_init(&a->mtx, "em0", "network driver", MTX_DEF);
  em_82547_move_tail(a);
  EXPECT_EQ(em_read_reg(hw, EM_TDT), 3u);
  EXPECT_EQ(a->tx_fifo.reset_cnt, 1u);
  // The reset puts the head back to 0 and the waiting packet then advances it by its 1024 bytes.
  EXPECT_EQ(a->tx_fifo.head, 1024u);
  mtx_destroy(&a->mtx);
}

// A count must lie within the MAC's limits and be a multiple of 8, which makes the ring a multiple
// of 128 bytes. 100 fails on the multiple, 72 is too small where 80 is accepted, and 4104 is too
// large where 4096 is accepted. The 82543 refuses 512 although the 82544 takes it. Each ring is
// judged by itself, so a bad transmit count leaves a good receive count of 248 alone.
TEST(EmPort, DescriptorTunablesFallBackTo256WithTheMessage) {
  const struct {
    uint16_t device;
    int txd, rxd;
    uint16_t tx, rx;
    const char *message;
  } cases[] = {
      {0x100E, 256, 256, 256, 256, ""},
      {0x100E, 4096, 80, 4096, 80, ""},
      {0x100E, 100, 256, 256, 256, "em0: Using 256 TX descriptors instead of 100!\n"},
      {0x100E, 72, 4104, 256, 256,
       "em0: Using 256 TX descriptors instead of 72!\nem0: Using 256 RX descriptors instead of 4104!\n"},
      {0x1001, 512, 248, 256, 248, "em0: Using 256 TX descriptors instead of 512!\n"},  // 82543
      {0x1008, 512, 512, 512, 512, ""},                                                  // 82544
  };
  // The tunables are globals shared with the other tests, so they are put back after the loop. The
  // checks inside it do not end the test on failure, so the restoring lines are still reached.
  const int saved_tx = em_txd, saved_rx = em_rxd;
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.device << std::dec << " " << c.txd << "/" << c.rxd);
    Adapter ad({c.device});
    em_txd = c.txd;
    em_rxd = c.rxd;
    console_capture cap;
    em_descriptor_counts(ad.a.get());
    EXPECT_EQ(cap.text(), c.message);
    EXPECT_EQ(ad.a->num_tx_desc, c.tx);
    EXPECT_EQ(ad.a->num_rx_desc, c.rx);
  }
  em_txd = saved_tx;
  em_rxd = saved_rx;
}

TEST(EmPort, InterruptDelayRecordsNameTheirRegisters) {
  for (uint16_t device : {0x100E, 0x1000}) {
    // The cast is needed because the revision is chosen at run time, and brace initialisation
    // rejects a narrowing conversion from int.
    Adapter ad({device, static_cast<uint8_t>(device == 0x1000 ? 2 : 0)});
    em_adapter *a = ad.a.get();
    em_int_delay_defaults(a);
    const bool old = device == 0x1000;
    // The 82542 keeps the two plain delay registers at other offsets than the later MACs, and the
    // record must hold the offset for the MAC in hand. The absolute timers have one offset for
    // both.
    EXPECT_EQ(a->rx_int_delay.offset, old ? 0x0108 : 0x2820);
    EXPECT_EQ(a->tx_int_delay.offset, old ? 0x0440 : 0x3820);
    EXPECT_EQ(a->rx_abs_int_delay.offset, 0x282C);
    EXPECT_EQ(a->tx_abs_int_delay.offset, 0x382C);
    EXPECT_EQ(a->tx_int_delay.value, 66);
    EXPECT_EQ(a->rx_int_delay.value, 0);
    EXPECT_EQ(a->rx_abs_int_delay.value, 66);
    // The record points back to its port, so code that is handed just the record can find the
    // adapter.
    EXPECT_EQ(a->tx_abs_int_delay.adapter, a);
  }
}

// The register holds the receive share in KB. On the 82547 the rest of its 40 KB becomes the
// transmit FIFO: 40 - 30 = 10 KB or 10240 bytes, and 40 - 22 = 18 KB or 18432 bytes with large
// frames. Its start is given in 8-byte units, so 30 * 1024 / 8 = 3840 and 22 * 1024 / 8 = 2816.
TEST(EmPort, PacketBufferSplitAndTheAddressToProgram) {
  const struct {
    uint16_t device;
    uint32_t max_frame;
    uint32_t pba, fifo_size, fifo_head_addr;
  } cases[] = {
      {0x100E, 1518, 48, 0, 0},          {0x100E, 9018, 40, 0, 0},
      {0x1019, 1518, 30, 10240, 3840},   {0x1019, 9018, 22, 18432, 2816},
      {0x105E, 9018, 32, 0, 0},          {0x108B, 1518, 12, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.device << std::dec << " " << c.max_frame);
    Adapter ad({c.device});
    em_adapter *a = ad.a.get();
    a->hw.max_frame_size = c.max_frame;
    // A marker value: splitting the buffer must reset the FIFO head on the 82547 and leave it
    // untouched on the other controllers.
    a->tx_fifo.head = 777;
    const uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    // The link address sits 12 bytes into ed_hwaddr. It is set here and not in the em_hw, so
    // finding it in mac_addr afterwards shows that it was copied across.
    memcpy(a->ec.ed_hwaddr + 12, mac, 6);
    em_split_packet_buffer(a);
    EXPECT_EQ(em_read_reg(&a->hw, EM_PBA), c.pba);
    EXPECT_EQ(a->tx_fifo.size, c.fifo_size);
    EXPECT_EQ(a->tx_fifo.head_addr, c.fifo_head_addr);
    EXPECT_EQ(a->tx_fifo.head, c.fifo_size != 0 ? 0u : 777u);
    EXPECT_EQ(memcmp(a->hw.mac_addr, mac, 6), 0);
  }
}

// The board's unit names the port; a board that forms internal addresses
// gives its internal port the formed one and any other an all-zero address.
TEST(EmPort, NamingFollowsTheBoardAndFormsInternalAddresses) {
  const re_data *saved_re = this_re;
  const int saved_slot = qrv_re_slotid, saved_chassis = tnp_chassis_id;
  static re_data formed = {};
  // The flag constant carries its place in two parts: the high part picks the byte of the flags
  // array and the low eight bits are the mask within it.
  formed.flags[RE_F_MAC_FROM_RE >> 8] = RE_F_MAC_FROM_RE & 0xff;
  strcpy(qrv_re_to_pfe_ifd_name, "em1");
  qrv_re_to_ore_ifd_name[0] = 0;
  qrv_re_slotid = 1;
  tnp_chassis_id = 0;
  const struct {
    const re_data *board;
    int unit;
    const char *line;
  } cases[] = {
      {nullptr, 3, "em3: bus=0, device=5, func=0, Ethernet address 00:1b:21:00:00:01\n"},
      {&formed, 1, "em1: bus=0, device=5, func=0, Ethernet address 02:01:00:00:00:05\n"},
      {&formed, 0, "em0: Unable to form MAC address !\nem0: bus=0, device=5, func=0, Ethernet address 00:00:00:00:00:00\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.unit);
    Adapter ad({0x100E});
    em_adapter *a = ad.a.get();
    // The board is switched after the port is built, so it bears on the naming step alone.
    this_re = c.board;
    const uint8_t own[6] = {0x00, 0x1b, 0x21, 0x00, 0x00, 0x01};
    memcpy(a->ec.ed_hwaddr + 12, own, 6);
    memcpy(a->hw.mac_addr, own, 6);
    console_capture cap;
    em_name_port(a, c.unit);
    EXPECT_EQ(cap.text(), c.line);
    EXPECT_EQ(std::string(a->ec.ed_ifd.ifd_name), "em" + std::to_string(c.unit));
    // The current address must follow the hardware address in each case, including the all-zero
    // one.
    EXPECT_EQ(memcmp(a->ec.ed_curaddr + 12, a->ec.ed_hwaddr + 12, 6), 0);
  }
  this_re = saved_re;
  qrv_re_slotid = saved_slot;
  tnp_chassis_id = saved_chassis;
  qrv_re_to_pfe_ifd_name[0] = 0;
}

// Kept outside the test so that the callback, a lambda without captures, can record its calls
// here.
std::vector<std::pair<int, int>> board_calls;  // (controller unit, board unit)

// Without a board, or with a board that has no map, each port is called with its own unit in list
// order, newest first. With a map, ports are matched by bus, slot and function and get the unit
// from the entry; the entry marked not present leaves controller 1 out. The 0xFF entry ends the
// table.
TEST(EmPort, TheBoardsPortMapChoosesThePortsAndTheirUnits) {
  em_adapter ports[3] = {};
  em_adapter_list = nullptr;
  for (int i = 0; i < 3; i++) {
    ports[i].unit = static_cast<uint8_t>(i);
    ports[i].osdep.pci_bus = 0;
    // The slots 7, 8 and 9 are what the map entries below refer to.
    ports[i].osdep.pci_slot = 7 + i;
    ports[i].osdep.pci_func = 0;
    em_adapter_link(&ports[i]);
  }
  static re_port_map_entry two_of_three[] = {
      {0, 1, {0, 9}, 0, 4},  // controller 2
      {1, 1, {0, 7}, 0, 5},  // controller 0
      {2, 0, {0, 8}, 0, 6},  // controller 1, not present
      {0xFF, 0, {0, 0}, 0, 0},
  };
  static re_data mapped = {};
  mapped.port_map[2] = two_of_three;
  static re_data unmapped = {};
  const re_data *saved = this_re;
  const struct {
    const re_data *board;
    std::vector<std::pair<int, int>> calls;
  } cases[] = {
      {nullptr, {{2, 2}, {1, 1}, {0, 0}}},
      {&unmapped, {{2, 2}, {1, 1}, {0, 0}}},
      {&mapped, {{2, 4}, {0, 5}}},
  };
  for (const auto &c : cases) {
    this_re = c.board;
    board_calls.clear();
    em_each_board_port([](em_adapter *a, int unit) { board_calls.push_back({a->unit, unit}); });
    EXPECT_EQ(board_calls, c.calls);
  }
  // The ports live on this test's stack, so the global list is emptied along with restoring the
  // board, and no later test can walk into them.
  this_re = saved;
  em_adapter_list = nullptr;
}

}  // namespace
