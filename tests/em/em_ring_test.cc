// Ring rules of the PRO/1000 on the board's controller model: the PCI-X
// 82544 descriptor split, the 82547 half-duplex FIFO workaround with its
// reset of an idle FIFO, and which damaged frames TBI compatibility keeps.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "board.h"
#include "dev/em/em_port_rules.h"
#include "dev/em/if_em_ring.h"
#include "sys/errno.h"
#include "em_port.h"

namespace {

using em_fixture::Port;

// A buffer longer than 4 bytes is split by where it ends, (address + length) mod 16. The rows set
// the bad endings 1, 9 and 12 beside the harmless 0, 8 and 13. A split always moves the last 4
// bytes to a second segment: 1000 bytes at 0x10004 become 996 there and 4 at 0x103E8.
TEST(EmRing, Pcix82544SplitsBuffersEndingInTheBadPhases) {
  struct row {
    uint64_t address;
    uint32_t length;
    uint32_t first;  // 0: not split
  };
  const row rows[] = {
      {0x10004, 1000, 996},  // (4 + 1000) mod 16 = 12
      {0x10000, 1000, 0},    // 8
      {0x10001, 3, 0},       // 4 bytes or fewer stay whole
      {0x10000, 17, 13},     // 1
      {0x10000, 16, 0},      // 0
      {0x10007, 6, 0},       // 13
      {0x10007, 5, 1},       // 12
      {0x10000, 9, 5},       // 9
      {0x10000, 8, 0},       // 8
      {0x10000, 12, 8},      // 12
      {0x10000, 13, 0},      // 13
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.length);
    em_desc_segment out[2] = {};
    uint32_t n = em_fill_descriptors(r.address, r.length, out);
    if (r.first == 0) {
      ASSERT_EQ(n, 1u);
      EXPECT_EQ(out[0].address, r.address);
      EXPECT_EQ(out[0].length, r.length);
    } else {
      // The count must hold before out[1] is read, so this check ends the test on failure instead
      // of comparing a segment that was never filled.
      ASSERT_EQ(n, 2u);
      EXPECT_EQ(out[0].address, r.address);
      EXPECT_EQ(out[0].length, r.first);
      EXPECT_EQ(out[1].address, r.address + r.first);
      EXPECT_EQ(out[1].length, 4u);
    }
  }
}

// A packet takes its length plus 16, rounded up to a multiple of 16, so 1514 bytes count as 1536.
// In half duplex it may go while that is less than 992 plus the room left before the end: at head
// 9000 the room is 1240 and it goes, at 9800 it is 440, 1432 in all, and it must wait or have the
// FIFO reset.
TEST(EmRing, Fifo82547HoldsAWrappingHalfDuplexPacketUntilItIsIdle) {
  Port p({0x1019});
  em_82547_fifo fifo = {10240, 0, 3840, 0, 0};
  em_82547_update_fifo_head(&fifo, 60);  // 60 + 16, up to 80
  EXPECT_EQ(fifo.head, 80u);
  // From 10200 the 80 bytes reach 10280, past the size of 10240, and the head comes round to 40.
  fifo.head = 10200;
  em_82547_update_fifo_head(&fifo, 60);
  EXPECT_EQ(fifo.head, 40u);  // wrapped

  struct row {
    int half;
    uint32_t head;
    bool busy;
    int wait;
    uint32_t head_after;
  };
  const row rows[] = {
      {0, 9800, true, 0, 9800},  // full duplex never waits
      {1, 0, true, 0, 0},        // room enough
      {1, 9000, true, 0, 9000},  // 1536 < 992 + 1240
      {1, 9800, true, 1, 9800},  // would wrap, the FIFO is busy: wait
      {1, 9800, false, 0, 0},    // would wrap, idle: reset and go
  };
  for (const row &r : rows) {
    fifo.head = r.head;
    // The tail decides whether the FIFO counts as busy: 5 leaves descriptors outstanding, 0 leaves
    // none.
    em_write_reg(&p.hw, EM_TDT, r.busy ? 5 : 0);
    // A known transmit control value is written for every row, because a reset has to put back
    // exactly what it found.
    em_write_reg(&p.hw, EM_TCTL, 0x000400FA);
    // The fifo structure is shared by all rows and its counter keeps running, so each row compares
    // against the count it started with.
    uint64_t resets = fifo.reset_cnt;
    EXPECT_EQ(em_82547_fifo_workaround(&p.hw, &fifo, r.half, 1514), r.wait);
    EXPECT_EQ(fifo.head, r.head_after);
    if (r.half && !r.busy) {
      EXPECT_EQ(fifo.reset_cnt, resets + 1);
      // A reset moves the FIFO's head, its tail and the saved copies of both to the start address
      // held in the structure, 3840; the software head goes to 0 with them.
      for (uint32_t reg : {EM_TDFT.off, EM_TDFH.off, EM_TDFTS, EM_TDFHS}) EXPECT_EQ(em_read_reg(&p.hw, reg), 3840u);
      EXPECT_EQ(em_read_reg(&p.hw, EM_TCTL), 0x000400FAu);  // restored
    } else {
      EXPECT_EQ(fifo.reset_cnt, resets);
    }
  }
}

// The accepted length lies between bounds that depend on the tag. Without the VP status it must
// exceed the minimum of 64 and may reach 1518 + 4 + 1 = 1523; with VP the tag is already off, so
// it must exceed 60 and may reach 1519. The last byte must also be 0x0F, CE must be the only
// masked error, and compatibility must be switched on.
TEST(EmRing, TbiCompatibilityKeepsOnlyCarrierExtendedCrcErrorsInTheWindow) {
  struct row {
    bool tbi;
    uint8_t status, errors;
    uint32_t length;
    uint8_t last;
    bool accept;
  };
  const row rows[] = {
      {true, 0, EM_RXD_ERR_CE, 65, 0x0F, true},
      {true, 0, EM_RXD_ERR_CE, 64, 0x0F, false},
      {true, 0, EM_RXD_ERR_CE, 1523, 0x0F, true},
      {true, 0, EM_RXD_ERR_CE, 1524, 0x0F, false},
      {true, EM_RXD_STAT_VP, EM_RXD_ERR_CE, 61, 0x0F, true},
      {true, EM_RXD_STAT_VP, EM_RXD_ERR_CE, 60, 0x0F, false},
      {true, EM_RXD_STAT_VP, EM_RXD_ERR_CE, 1519, 0x0F, true},
      {true, EM_RXD_STAT_VP, EM_RXD_ERR_CE, 1520, 0x0F, false},
      {true, 0, EM_RXD_ERR_CE | EM_RXD_ERR_SE, 100, 0x0F, false},
      {true, 0, EM_RXD_ERR_CE | 0x08, 100, 0x0F, true},  // outside the mask
      {true, 0, EM_RXD_ERR_CE, 100, 0x0E, false},
      {false, 0, EM_RXD_ERR_CE, 100, 0x0F, false},
  };
  for (const row &r : rows) {
    em_hw hw = {};
    hw.tbi_compatibility_on = r.tbi;
    hw.min_frame_size = 64;
    hw.max_frame_size = 1518;
    EXPECT_EQ(em_tbi_accept(&hw, r.status, r.errors, r.length, r.last) != 0, r.accept) << r.length;
  }
}

// The registers count in steps of 1.024 microseconds, so a delay is converted as (usecs * 1000 +
// 512) / 1024. 67108 gives 65535, the largest value the 16-bit field holds, and 67109 would give
// 65536, so it is refused. A refused value leaves both the register and the command word as they
// were.
TEST(EmRules, InterruptDelaysInRegisterUnits) {
  Port p({0x100E});
  em_hw *hw = &p.hw;
  struct row {
    uint32_t reg;
    int usecs;
    int rc;
    uint32_t value;  // the register afterwards (its upper half preset to 0xABCD)
    bool ide;
  };
  const row rows[] = {
      {EM_TIDV.off, 66, 0, 0xABCD0000 | 64, true},   // (66000 + 512) / 1024
      {EM_TIDV.off, 0, 0, 0xABCD0001, false},        // never 0: 1, and no IDE
      {EM_TIDV.off, 67108, 0, 0xABCDFFFF, true},
      {EM_TIDV.off, 67109, EINVAL, 0xABCD0000, true},
      {EM_TIDV.off, -1, EINVAL, 0xABCD0000, true},
      {EM_RDTR.off, 0, 0, 0x80000000 | 0xABCD0000, true},  // flush partial blocks
      {EM_RADV, 1000, 0, 0xABCD0000 | 977, true},
      {EM_TADV, 1, 0, 0xABCD0001, true},
  };
  for (const row &r : rows) {
    em_write_reg(hw, r.reg, 0xABCD0000);
    // The top bit is the IDE flag under test and starts out set, so a row expecting false shows
    // that a zero transmit delay cleared it.
    uint32_t cmd = 0x80000000 | 0x0A000000;
    EXPECT_EQ(em_set_int_delay(hw, r.reg, r.usecs, &cmd), r.rc);
    EXPECT_EQ(em_read_reg(hw, r.reg), r.value) << r.reg << " " << r.usecs;
    EXPECT_EQ((cmd & 0x80000000) != 0, r.ide);
  }
  // The register offset is translated for this MAC before the call. The rule that a zero transmit
  // delay is stored as 1 must therefore recognise the translated offset too, and the 1 is read
  // back at 0x0440.
  Port old({0x1000, 2});  // the 82542 keeps its delays elsewhere
  uint32_t cmd = 0;
  ASSERT_EQ(em_set_int_delay(&old.hw, em_reg_off(&old.hw, EM_TIDV), 0, &cmd), 0);
  EXPECT_EQ(em_read_reg(&old.hw, 0x0440), 1u);
}

// Rings of the board's model in board memory, programmed through the
// hardware layer's registers as the driver will.
class EmModelRings : public ::testing::Test {
 protected:
  // The areas must not overlap: each ring takes 8 * 16 = 128 bytes, the transmit buffers start at
  // 0x1010000 and the receive buffers at 0x1018000, ending at 0x101C000. All of it lies inside the
  // 0x20000 bytes that SetUp clears.
  static constexpr uint64_t kTxRing = 0x1000000, kRxRing = 0x1001000, kBuffers = 0x1010000;
  static constexpr uint32_t kDescs = 8;

  void SetUp() override {
    port_ = new Port({0x100E});
    hw_ = &port_->hw;
    memset(board_phys(kTxRing, 0x20000), 0, 0x20000);
    em_write_reg(hw_, EM_TDBAL, static_cast<uint32_t>(kTxRing));
    em_write_reg(hw_, EM_TDBAH, 0);
    em_write_reg(hw_, EM_TDLEN, kDescs * 16);
    em_write_reg(hw_, EM_TDH, 0);
    em_write_reg(hw_, EM_TDT, 0);
    em_write_reg(hw_, EM_TCTL, 0x000400FA);
    for (uint32_t i = 0; i < kDescs; i++) rx(i)->buffer_addr = rx_buffer(i);
    em_write_reg(hw_, EM_RDBAL, static_cast<uint32_t>(kRxRing));
    em_write_reg(hw_, EM_RDLEN, kDescs * 16);
    em_write_reg(hw_, EM_RDH, 0);
    // The head equal to the tail means that no descriptor is free, so the tail stays one behind
    // and the controller owns seven of the eight.
    em_write_reg(hw_, EM_RDT, kDescs - 1);
    // With only the receiver and broadcast enabled, unicast and multicast frames are refused until
    // a test programs an address or a hash bit.
    em_write_reg(hw_, EM_RCTL, EM_RCTL_EN | EM_RCTL_BAM);
  }
  void TearDown() override { delete port_; }

  em_tx_desc *tx(uint32_t i) { return static_cast<em_tx_desc *>(board_phys(kTxRing + 16 * i, 16)); }
  em_rx_desc *rx(uint32_t i) { return static_cast<em_rx_desc *>(board_phys(kRxRing + 16 * i, 16)); }
  uint64_t tx_buffer(uint32_t i) { return kBuffers + 0x1000 * i; }
  uint64_t rx_buffer(uint32_t i) { return kBuffers + 0x8000 + 0x800 * i; }
  // This only fills memory; the controller acts on the descriptor once the test moves EM_TDT past
  // it. The length shares a word with the command bits, and writing the upper word also clears a
  // DD status left from earlier use.
  void queue_tx(uint32_t i, const std::vector<uint8_t> &bytes, uint32_t cmd, uint16_t special = 0) {
    memcpy(board_phys(tx_buffer(i), bytes.size()), bytes.data(), bytes.size());
    tx(i)->buffer_addr = tx_buffer(i);
    tx(i)->lower = cmd | static_cast<uint32_t>(bytes.size());
    tx(i)->upper = static_cast<uint32_t>(special) << 16;
  }
  // The step of 7 repeats only after 256 bytes, so lost or shifted bytes show up in a comparison,
  // and different first values tell frames apart.
  static std::vector<uint8_t> frame(size_t len, uint8_t first) {
    std::vector<uint8_t> f(len);
    for (size_t i = 0; i < len; i++) f[i] = static_cast<uint8_t>(first + i * 7);
    return f;
  }

  Port *port_ = nullptr;
  em_hw *hw_ = nullptr;
};

TEST_F(EmModelRings, TransmitGathersBuffersAndInsertsTheDescriptorsTag) {
  std::vector<uint8_t> a = frame(14, 1), b = frame(50, 9), c = frame(60, 3);
  // Without EOP the frame continues in the next descriptor, so 14 and 50 bytes leave as one frame
  // of 64.
  queue_tx(0, a, EM_TXD_CMD_IFCS | EM_TXD_CMD_RS);
  queue_tx(1, b, EM_TXD_CMD_IFCS | EM_TXD_CMD_RS | EM_TXD_CMD_EOP);
  queue_tx(2, c, EM_TXD_CMD_IFCS | EM_TXD_CMD_RS | EM_TXD_CMD_EOP | EM_TXD_CMD_VLE, 0x0123);
  em_write_reg(hw_, EM_IMS, 0x1);
  // One tail write hands over all three descriptors, which must therefore be complete before it.
  em_write_reg(hw_, EM_TDT, 3);
  board_em *m = port_->model;
  ASSERT_EQ(m->tx_frames.size(), 2u);
  std::vector<uint8_t> ab = a;
  ab.insert(ab.end(), b.begin(), b.end());
  EXPECT_EQ(m->tx_frames[0], ab);
  std::vector<uint8_t> tagged = c;
  // The tag is the type 0x8100 followed by the descriptor's special value 0x0123, high byte first,
  // and it goes in after the two 6-byte addresses.
  const uint8_t q[4] = {0x81, 0x00, 0x01, 0x23};
  tagged.insert(tagged.begin() + 12, q, q + 4);
  EXPECT_EQ(m->tx_frames[1], tagged);
  for (uint32_t i = 0; i < 3; i++) EXPECT_EQ(tx(i)->upper & EM_TXD_STAT_DD, EM_TXD_STAT_DD);
  EXPECT_EQ(em_read_reg(hw_, 0x4080), 2u);  // good packets sent, cleared by reading
  EXPECT_EQ(em_read_reg(hw_, 0x4080), 0u);
  EXPECT_EQ(em_read_reg(hw_, EM_TDH), 3u);
  EXPECT_EQ(em_read_reg(hw_, EM_ICR) & 0x1, 0x1u);
  // A stopped transmitter takes nothing.
  em_write_reg(hw_, EM_TCTL, 0);
  queue_tx(3, a, EM_TXD_CMD_EOP);
  em_write_reg(hw_, EM_TDT, 4);
  EXPECT_EQ(m->tx_frames.size(), 2u);
  EXPECT_EQ(em_read_reg(hw_, EM_TDH), 3u);
}

// The 4 FCS bytes count in the descriptor lengths: 3000 + 4 = 3004 is 2048 in the first buffer and
// 956 in the second, of which 952 belong to the frame. Only the last descriptor carries EOP.
TEST_F(EmModelRings, ReceiveSpreadsFramesOverBuffersWithTheirFcs) {
  board_em *m = port_->model;
  std::vector<uint8_t> big = frame(3000, 5);
  memset(big.data(), 0xFF, 6);  // broadcast
  ASSERT_TRUE(board_em_receive(m, big.data(), big.size()));
  EXPECT_EQ(rx(0)->length, 2048);
  EXPECT_EQ(rx(0)->status, EM_RXD_STAT_DD);
  EXPECT_EQ(rx(1)->length, 3004 - 2048);
  EXPECT_EQ(rx(1)->status, EM_RXD_STAT_DD | EM_RXD_STAT_EOP);
  std::vector<uint8_t> got(static_cast<const uint8_t *>(board_phys(rx_buffer(0), 2048)),
                           static_cast<const uint8_t *>(board_phys(rx_buffer(0), 2048)) + 2048);
  const uint8_t *second = static_cast<const uint8_t *>(board_phys(rx_buffer(1), 956));
  got.insert(got.end(), second, second + 952);
  EXPECT_EQ(got, big);
  EXPECT_EQ(em_read_reg(hw_, EM_RDH), 2u);
  EXPECT_EQ(em_read_reg(hw_, EM_ICR) & 0x80, 0x80u);

  // Filters: a unicast frame for another station is refused, one for slot 0 taken.
  std::vector<uint8_t> uni = frame(60, 1);
  const uint8_t station[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  memcpy(uni.data(), station, 6);
  EXPECT_FALSE(board_em_receive(m, uni.data(), uni.size()));
  memcpy(hw_->mac_addr, station, 6);
  em_init_rx_addrs(hw_);
  EXPECT_TRUE(board_em_receive(m, uni.data(), uni.size(), EM_RXD_ERR_CE));
  // Descriptor 2 follows directly on the two used by the large frame, so the refused unicast frame
  // consumed none. The error given with the frame reaches the descriptor unchanged.
  EXPECT_EQ(rx(2)->errors, EM_RXD_ERR_CE);
  // A multicast frame passes through its hash bit.
  std::vector<uint8_t> mc = frame(60, 1);
  const uint8_t group[6] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x09};
  memcpy(mc.data(), group, 6);
  EXPECT_FALSE(board_em_receive(m, mc.data(), mc.size()));
  // Nothing but the hash bit changes between the refusal above and the acceptance below.
  em_mta_set(hw_, em_hash_mc_addr(hw_, group));
  EXPECT_TRUE(board_em_receive(m, mc.data(), mc.size()));

  // The ring fills up: RDH reaches RDT, the next frame is a missed packet.
  while (em_read_reg(hw_, EM_RDH) != em_read_reg(hw_, EM_RDT))
    ASSERT_TRUE(board_em_receive(m, big.data(), 100));
  EXPECT_FALSE(board_em_receive(m, big.data(), 100));
  // The count of 1 also shows that frames refused by the filters are not counted as missed.
  EXPECT_EQ(em_read_reg(hw_, 0x4010), 1u);
  EXPECT_TRUE(em_read_reg(hw_, EM_ICR) & 0x40);
}

// The IEEE CRC-32 bit by bit, apart from the library the model calls.
uint32_t reference_fcs(const std::vector<uint8_t> &bytes) {
  uint32_t crc = 0xFFFFFFFF;
  for (uint8_t b : bytes) {
    crc ^= b;
    // The term 0u - (crc & 1) is all ones when the low bit is set and zero otherwise, so the
    // polynomial is applied without a branch.
    for (int i = 0; i < 8; i++) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

// Where a frame's last bytes and its FCS fall against the 2,048-byte
// buffers: all in one buffer, the FCS cut after each of its bytes, and the
// same after a VLAN tag is taken off. The buffers read in order give the
// frame as it stands without its tag, then the FCS of those bytes.
TEST_F(EmModelRings, TheFcsFollowsTheFrameAcrossBufferEdgesWithOrWithoutItsTag) {
  // The first length follows from the frame without its tag plus 4 FCS bytes. Untagged 2045 gives
  // 2049, so one FCS byte spills into the second buffer; tagged 2048 gives 2044 + 4 = 2048 and
  // just fits.
  struct row {
    size_t wire_len;
    bool tagged;
    size_t first_len;  // bytes in the first buffer; the rest go in the second
  } rows[] = {
      {18, true, 18},      {2044, false, 2048}, {2045, false, 2048}, {2046, false, 2048},
      {2047, false, 2048}, {2048, true, 2048},  {2049, true, 2048},  {2050, true, 2048},
      {2051, true, 2048},  {1514, false, 1518}, {1518, true, 1518},
  };
  board_em *m = port_->model;
  em_write_reg(hw_, EM_CTRL, EM_CTRL_VME);
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message() << r.wire_len << (r.tagged ? " tagged" : ""));
    // Old status bits would look like a used buffer, and the 0xEE filling reveals any byte written
    // beyond the frame. Rewinding the head then makes each row start at descriptor 0.
    for (uint32_t i = 0; i < kDescs; i++) {
      rx(i)->status = 0;
      memset(board_phys(rx_buffer(i), 0x800), 0xEE, 0x800);
    }
    em_write_reg(hw_, EM_RDH, 0);
    em_write_reg(hw_, EM_RDT, kDescs - 1);
    std::vector<uint8_t> f = frame(r.wire_len, 3);
    memset(f.data(), 0xFF, 6);
    f[12] = r.tagged ? 0x81 : 0x08, f[13] = 0x00, f[14] = 0x20, f[15] = 0x07;
    std::vector<uint8_t> want = f;
    // The tag goes before the FCS is computed, because the expected FCS covers the stripped frame
    // and not the bytes on the wire. It is stored low byte first.
    if (r.tagged) want.erase(want.begin() + 12, want.begin() + 16);
    const uint32_t fcs = reference_fcs(want);
    for (int i = 0; i < 4; i++) want.push_back(static_cast<uint8_t>(fcs >> (8 * i)));
    ASSERT_TRUE(board_em_receive(m, f.data(), f.size()));
    const size_t second_len = want.size() - r.first_len;
    EXPECT_EQ(rx(0)->length, r.first_len);
    std::vector<uint8_t> got(static_cast<const uint8_t *>(board_phys(rx_buffer(0), r.first_len)),
                             static_cast<const uint8_t *>(board_phys(rx_buffer(0), r.first_len)) + r.first_len);
    if (second_len != 0) {
      EXPECT_EQ(rx(0)->status & EM_RXD_STAT_EOP, 0);
      EXPECT_EQ(rx(1)->length, second_len);
      EXPECT_EQ(rx(1)->status & EM_RXD_STAT_EOP, EM_RXD_STAT_EOP);
      const uint8_t *second = static_cast<const uint8_t *>(board_phys(rx_buffer(1), second_len));
      got.insert(got.end(), second, second + second_len);
    } else {
      EXPECT_EQ(rx(0)->status & EM_RXD_STAT_EOP, EM_RXD_STAT_EOP);
      EXPECT_EQ(rx(1)->status, 0) << "a second buffer was used";
    }
    EXPECT_EQ(got, want);
    const int last = second_len != 0 ? 1 : 0;
    EXPECT_EQ((rx(last)->status & EM_RXD_STAT_VP) != 0, r.tagged);
    if (r.tagged) EXPECT_EQ(rx(last)->special, 0x2007);
    const size_t end = second_len != 0 ? second_len : r.first_len;
    // A completely filled buffer has no byte of its own left to look at, so the check applies only
    // when the frame ends short of 2048.
    if (end < 0x800)
      EXPECT_EQ(*static_cast<const uint8_t *>(board_phys(rx_buffer(last) + end, 1)), 0xEE) << "written past the frame";
  }
}

TEST_F(EmModelRings, VlanModeStripsTheTagAndPhyLoopbackReturnsSentFrames) {
  board_em *m = port_->model;
  em_write_reg(hw_, EM_CTRL, EM_CTRL_VME);
  std::vector<uint8_t> tagged = frame(64, 2);
  memset(tagged.data(), 0xFF, 6);
  tagged[12] = 0x81, tagged[13] = 0x00, tagged[14] = 0x00, tagged[15] = 0x64;
  ASSERT_TRUE(board_em_receive(m, tagged.data(), tagged.size()));
  // The tag's 4 bytes come off and the FCS adds 4, so the length equals that on the wire.
  EXPECT_EQ(rx(0)->length, 64 - 4 + 4);
  EXPECT_EQ(rx(0)->status & EM_RXD_STAT_VP, EM_RXD_STAT_VP);
  EXPECT_EQ(rx(0)->special, 0x0064);

  uint16_t ctrl;
  ASSERT_EQ(em_read_phy_reg(hw_, PHY_CTRL, &ctrl), 0);
  // Only the loopback bit is added to the value just read, which leaves the PHY's other control
  // bits alone.
  ASSERT_EQ(em_write_phy_reg(hw_, PHY_CTRL, static_cast<uint16_t>(ctrl | 0x4000)), 0);
  em_write_reg(hw_, EM_CTRL, 0);
  std::vector<uint8_t> out = frame(60, 4);
  memset(out.data(), 0xFF, 6);
  queue_tx(0, out, EM_TXD_CMD_IFCS | EM_TXD_CMD_RS | EM_TXD_CMD_EOP);
  em_write_reg(hw_, EM_TDT, 1);
  // The received tagged frame already used descriptor 0, so the returned frame lands in descriptor
  // 1, with 60 + 4 bytes.
  EXPECT_EQ(rx(1)->length, 64);
  EXPECT_EQ(memcmp(board_phys(rx_buffer(1), 60), out.data(), 60), 0);
}

}  // namespace
