// Ring rules of the PRO/1000 on the board's controller model: the PCI-X
// 82544 descriptor split, the 82547 half-duplex FIFO workaround with its
// reset of an idle FIFO, and which damaged frames TBI compatibility keeps.
#include <gtest/gtest.h>

#include "dev/em/if_em_ring.h"
#include "em_port.h"

namespace {

using em_fixture::Port;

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
      ASSERT_EQ(n, 2u);
      EXPECT_EQ(out[0].address, r.address);
      EXPECT_EQ(out[0].length, r.first);
      EXPECT_EQ(out[1].address, r.address + r.first);
      EXPECT_EQ(out[1].length, 4u);
    }
  }
}

TEST(EmRing, Fifo82547HoldsAWrappingHalfDuplexPacketUntilItIsIdle) {
  Port p({0x1019});
  em_82547_fifo fifo = {10240, 0, 3840, 0, 0};
  em_82547_update_fifo_head(&fifo, 60);  // 60 + 16, up to 80
  EXPECT_EQ(fifo.head, 80u);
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
    em_write_reg(&p.hw, EM_TDT, r.busy ? 5 : 0);
    em_write_reg(&p.hw, EM_TCTL, 0x000400FA);
    uint64_t resets = fifo.reset_cnt;
    EXPECT_EQ(em_82547_fifo_workaround(&p.hw, &fifo, r.half, 1514), r.wait);
    EXPECT_EQ(fifo.head, r.head_after);
    if (r.half && !r.busy) {
      EXPECT_EQ(fifo.reset_cnt, resets + 1);
      for (uint32_t reg : {EM_TDFT.off, EM_TDFH.off, EM_TDFTS, EM_TDFHS}) EXPECT_EQ(em_read_reg(&p.hw, reg), 3840u);
      EXPECT_EQ(em_read_reg(&p.hw, EM_TCTL), 0x000400FAu);  // restored
    } else {
      EXPECT_EQ(fifo.reset_cnt, resets);
    }
  }
}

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

}  // namespace
