// The board's console line as the driver sees it through its ports: queued
// bytes with their line errors, the far end read ahead, an ended input
// that leaves the line idle (and stops the board when nothing else can
// happen), and the registers that only hold what was written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "board.h"
#include "board_uart.h"
#include "support/board_input.h"

extern "C" uint8_t board_inb(uint16_t port);
extern "C" void board_outb(uint16_t port, uint8_t v);

namespace {

constexpr uint16_t kData = 0x3f8, kIer = 0x3f9, kLcr = 0x3fb, kMcr = 0x3fc, kLsr = 0x3fd, kMsr = 0x3fe,
                   kScratch = 0x3ff;
constexpr uint8_t kRxReady = 0x01, kTxIdle = 0x60;
constexpr uint16_t kPortB = 0x61;  // system control port B, another device

// What the receiver gives until it is idle: each byte with its line status.
std::vector<std::pair<int, int>> receive_all() {
  std::vector<std::pair<int, int>> got;
  for (uint8_t lsr; ((lsr = board_inb(kLsr)) & kRxReady) && got.size() < 100;)
    got.push_back({board_inb(kData), lsr});
  return got;
}

TEST(BoardUart, QueuedBytesThenTheFarEndThenAnIdleLine) {
  board_input in("xy");
  board_uart_clear_input();
  board_uart_queue_input("ab", 0x04);
  board_uart_queue_input("c", 0x18);
  const std::vector<std::pair<int, int>> want = {{'a', kTxIdle | kRxReady | 0x04},
                                                 {'b', kTxIdle | kRxReady | 0x04},
                                                 {'c', kTxIdle | kRxReady | 0x18},
                                                 {'x', kTxIdle | kRxReady},
                                                 {'y', kTxIdle | kRxReady}};
  EXPECT_EQ(receive_all(), want);
  // Ended: no more bytes however often it is asked, and the buffer keeps
  // the last one.
  for (int i = 0; i < 1000; i++) ASSERT_EQ(board_inb(kLsr), kTxIdle) << i;
  EXPECT_EQ(board_inb(kData), 'y');
  // A test's bytes are heard after the end, and a new far end too.
  board_uart_queue_input("q");
  board_input again("z");
  const std::vector<std::pair<int, int>> more = {{'q', kTxIdle | kRxReady}, {'z', kTxIdle | kRxReady}};
  EXPECT_EQ(receive_all(), more);
}

// The host's standard input is not the line: a console probe in a test
// process (every test binary chooses a console first) takes nothing from
// it, and a byte read ahead of one far end is not heard from the next.
TEST(BoardUart, ReadsOnlyTheFarEndItWasGiven) {
  int host[2];
  ASSERT_EQ(pipe(host), 0);
  ASSERT_EQ(write(host[1], "host", 4), 4);
  const int saved = dup(0);
  dup2(host[0], 0);
  board_uart_set_input(-1);
  EXPECT_EQ(board_inb(kLsr), kTxIdle) << "a line without a far end has ended";
  EXPECT_TRUE(receive_all().empty());
  char left[8] = {};
  EXPECT_EQ(read(0, left, sizeof left), 4);
  EXPECT_STREQ(left, "host") << "the host's standard input kept every byte";
  dup2(saved, 0);
  close(saved), close(host[0]), close(host[1]);

  {
    board_input first("hx");
    EXPECT_EQ(board_inb(kLsr), kTxIdle | kRxReady);  // 'h' read ahead
  }
  board_input second("yz");
  const std::vector<std::pair<int, int>> want = {{'y', kTxIdle | kRxReady}, {'z', kTxIdle | kRxReady}};
  EXPECT_EQ(receive_all(), want);
}

// The registers a case programs, put back as it found them when it ends:
// the console's gate for the next case's bytes depends on them.
class saved_registers {
 public:
  saved_registers() : lcr_(board_inb(kLcr)), mcr_(board_inb(kMcr)), scratch_(board_inb(kScratch)) {
    board_outb(kLcr, lcr_ | kDlab);
    dll_ = board_inb(kData), dlm_ = board_inb(kIer);
    board_outb(kLcr, lcr_ & ~kDlab);
    ier_ = board_inb(kIer);
    board_outb(kLcr, lcr_);
  }
  ~saved_registers() {
    board_outb(kLcr, lcr_ | kDlab);
    board_outb(kData, dll_), board_outb(kIer, dlm_);
    board_outb(kLcr, lcr_ & ~kDlab);
    board_outb(kIer, ier_);
    board_outb(kLcr, lcr_);
    board_outb(kMcr, mcr_);
    board_outb(kScratch, scratch_);
    board_uart_set_carrier(true);
  }

 private:
  static constexpr uint8_t kDlab = 0x80;
  uint8_t lcr_, mcr_, scratch_, dll_ = 0, dlm_ = 0, ier_ = 0;
};

TEST(BoardUart, RegistersHoldWhatTheDriverWrote) {
  saved_registers saved;
  board_outb(kLcr, 0x83);  // divisor latch open
  board_outb(kData, 0x0c);
  board_outb(kIer, 0x00);
  EXPECT_EQ(board_inb(kData), 0x0c);
  EXPECT_EQ(board_inb(kIer), 0x00);
  board_outb(kLcr, 0x1b);
  EXPECT_EQ(board_inb(kLcr), 0x1b);
  board_outb(kIer, 0x05);
  EXPECT_EQ(board_inb(kIer), 0x05) << "the interrupt-enable register, not the latch";
  board_outb(kScratch, 0x5a);
  EXPECT_EQ(board_inb(kScratch), 0x5a);
  struct {
    uint8_t mcr;
    bool carrier;
    uint8_t msr;
  } cases[] = {{0x0b, true, 0xb0}, {0x08, false, 0x38}, {0x03, true, 0xb8}};  // with the carrier's delta bit
  for (auto &c : cases) {
    board_outb(kMcr, c.mcr);
    board_uart_set_carrier(c.carrier);
    EXPECT_EQ(board_inb(kMcr), c.mcr);
    EXPECT_EQ(board_uart_modem_control(), c.mcr);
    EXPECT_EQ(board_inb(kMsr), c.msr);
  }
}

// Polling an ended line with no other device touched can only wait
// forever: the board stops. Another device's port between the polls keeps
// it going; the line's own registers (the console routines program them
// around each poll) do not.
TEST(BoardUart, WaitingOnlyForAnEndedLineStopsTheBoard) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        board_input in("");
        board_uart_clear_input();
        for (int i = 0; i < (1 << 21); i++) {
          (void)board_inb(kLsr);
          (void)board_inb(kPortB);
        }
        fprintf(stderr, "still running\n");
        for (;;) {
          (void)board_inb(kLsr);
          (void)board_inb(kScratch);
        }
      },
      testing::ExitedWithCode(BOARD_EXIT_HALT), "still running\n.*console input has ended");
}

}  // namespace
