// ISA DMA against the board's 8237A pair: what a transfer programs, the
// remaining count, terminal count, and bouncing of buffers the controllers
// cannot reach.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include "board.h"
#include "board_isa.h"
#include "console.h"
#include "pmap/pmap_fixture.h"
#include "isa/isavar.h"
#include "machine/memsize.h"
#include "vm/pmap.h"
#include "sys/errno.h"

namespace {

class IsaDma : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    k_ = new early_kernel({{"clock", "virtual"}}, {});
    getmemsize(physfree);
    isa_dma_model_reset();
    cursor_ = virtual_avail;
  }
  void TearDown() override { delete k_; }
  // Physical memory at pa, mapped into kernel space for the test.
  caddr_t low(uint32_t pa, u_int len = PAGE_SIZE) {
    vm_offset_t va = cursor_;
    for (uint32_t p = static_cast<uint32_t>(trunc_page(pa)); p < pa + len; p += PAGE_SIZE, cursor_ += PAGE_SIZE)
      pmap_kenter(cursor_, p);
    cursor_ += PAGE_SIZE;  // a hole after each buffer
    return reinterpret_cast<caddr_t>(va + (pa & PAGE_MASK));
  }
  vm_offset_t cursor_ = 0;
  static std::string quietly(const std::function<void()> &f) {
    console_capture cap;
    f();
    return cap.text();
  }
  early_kernel *k_ = nullptr;
};

TEST_F(IsaDma, StartProgramsModeAddressPageAndCount) {
  struct {
    int chan, flags;
    uint32_t pa;
    u_int nbytes;
    uint32_t address;  // as the controller holds it (words on 4-7)
    uint16_t count;
    uint8_t page, mode;
  } cases[] = {
      {1, ISADMA_WRITE, 0x43210, 0x100, 0x3210, 0xff, 0x04, 0x49},
      {5, ISADMA_READ, 0x40000, 0x200, 0x0000, 0xff, 0x04, 0x45},
      {2, ISADMA_READ | ISADMA_RAW, 0x51000, 0x10, 0x1000, 0x0f, 0x05, 0x56},
      {6, ISADMA_WRITE | ISADMA_RAW, 0x62400, 0x20, 0x1200, 0x0f, 0x06, 0x5a},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.chan);
    ASSERT_EQ(isa_dma_acquire(c.chan), 0);
    isa_dmastart(c.flags, low(c.pa, c.nbytes), c.nbytes, c.chan);
    board_dma_channel ch = board_dma_peek(c.chan);
    EXPECT_EQ(ch.base_address, c.address);
    EXPECT_EQ(ch.base_count, c.count);
    EXPECT_EQ(ch.page, c.page);
    EXPECT_EQ(ch.mode, c.mode);
    EXPECT_FALSE(ch.masked);
    EXPECT_EQ(isa_dmastatus(c.chan), static_cast<int>(c.nbytes));
  }
}

TEST_F(IsaDma, WordChannelCountsDownToTerminalCount) {
  ASSERT_EQ(isa_dma_acquire(5), 0);
  caddr_t buf = low(0x40000, 0x200);
  memset(buf, 0, 0x200);
  isa_dmastart(ISADMA_READ, buf, 0x200, 5);
  uint8_t data[0x200];
  for (int i = 0; i < 0x200; i++) data[i] = static_cast<uint8_t>(i * 7);
  EXPECT_EQ(board_dma_device_transfer(5, data, 0x100), 0x100u);
  EXPECT_EQ(isa_dmastatus(5), 0x100);  // twice the words left
  EXPECT_EQ(isa_dmatc(5), 0);
  EXPECT_EQ(board_dma_device_transfer(5, data + 0x100, 0x400), 0x100u);  // stops at terminal count
  EXPECT_NE(isa_dmatc(5), 0);
  EXPECT_TRUE(board_dma_peek(5).masked);
  EXPECT_EQ(memcmp(buf, data, 0x200), 0);
  isa_dmadone(ISADMA_READ, buf, 0x200, 5);
  EXPECT_EQ(quietly([] { EXPECT_EQ(isa_dmastatus(5), -2); }), "chan 5 not busy\n");
}

TEST_F(IsaDma, BuffersCrossingTheControllerWindowBounce) {
  // 0x8f000-0x90fff crosses a 64 KB window but stays in one 128 KB window;
  // 0x9f000-0xa0fff crosses both.
  struct {
    uint32_t pa;
    u_int len;
    int chan, bounce;
  } cases[] = {
      {0x8f000, 0x2000, 1, 1}, {0x8f000, 0x2000, 5, 0}, {0x9f000, 0x2000, 5, 1},
      {0x80000, 0x10000, 1, 0}, {0x80000, 0x10001, 1, 1}, {0x300000, 0x1000, 3, 0},
  };
  for (auto &c : cases) EXPECT_EQ(isa_dmarangecheck(low(c.pa, c.len), c.len, c.chan), c.bounce) << std::hex << c.pa;

  ASSERT_EQ(isa_dma_init(1, 0x2000, M_WAITOK), 0);
  ASSERT_EQ(isa_dma_acquire(1), 0);
  caddr_t buf = low(0x8f000, 0x2000);
  for (int i = 0; i < 0x2000; i++) buf[i] = static_cast<char>(i);
  isa_dmastart(ISADMA_WRITE, buf, 0x2000, 1);
  board_dma_channel ch = board_dma_peek(1);
  uint32_t programmed = static_cast<uint32_t>(ch.page) << 16 | ch.base_address;
  EXPECT_NE(programmed, 0x8f000u);
  // The bounce buffer lies where the controller reaches, in one window.
  EXPECT_LT(programmed + 0x2000, 0x1000000u);
  EXPECT_EQ(programmed >> 16, (programmed + 0x1fff) >> 16);
  EXPECT_EQ(isa_dmastatus(1), 0x2000);
  isa_dmadone(ISADMA_WRITE, buf, 0x2000, 1);
  // The same buffer on a word channel goes out as it is.
  ASSERT_EQ(isa_dma_acquire(5), 0);
  isa_dmastart(ISADMA_WRITE, buf, 0x2000, 5);
  ch = board_dma_peek(5);
  EXPECT_EQ(static_cast<uint32_t>(ch.page) << 16 | ch.base_address << 1, 0x8f000u);

  // Without a bounce buffer (or too small a one) a refused buffer is fatal.
  ASSERT_EQ(isa_dma_acquire(3), 0);
  EXPECT_DEATH(
      {
        dup2(2, 1);  // the console is standard output
        isa_dmastart(ISADMA_WRITE, buf, 0x2000, 3);
      },
      "isa_dmastart: bad bounce buffer");
}

TEST_F(IsaDma, ChannelOwnershipErrors) {
  std::string out = quietly([] {
    EXPECT_EQ(isa_dmastatus(2), -1);
    EXPECT_EQ(isa_dma_acquire(2), 0);
    EXPECT_EQ(isa_dma_acquire(2), EBUSY);
    EXPECT_EQ(isa_dmastatus(2), -2);
    EXPECT_EQ(isa_dmastop(2), -2);
    isa_dmadone(0, nullptr, 0, 2);
    isa_dma_release(2);
    EXPECT_EQ(isa_dma_acquire(2), 0);
    EXPECT_EQ(isa_dmastop(7), -2);
  });
  EXPECT_EQ(out,
            "isa_dmastatus: channel 2 not active\n"
            "isa_dma_acquire: channel 2 already in use\n"
            "chan 2 not busy\n"
            "chan 2 not busy\n"
            "isa_dmadone: channel 2 not busy\n"
            "isa_dmastop: channel 7 not acquired\n"
            "chan 7 not busy\n");
}

TEST_F(IsaDma, CascadeModeUnmasksTheChannel) {
  isa_dmacascade(4);
  EXPECT_EQ(board_dma_peek(4).mode, 0xc0);
  EXPECT_FALSE(board_dma_peek(4).masked);
}

}  // namespace
