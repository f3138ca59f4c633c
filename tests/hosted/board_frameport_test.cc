// The board's frame ports: whole frames both ways on a Unix datagram pair,
// the interrupt line raised while frames wait and lowered when the last is
// taken, and the kernel driver's view through its port operations.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "board_dev.h"
#include "board_frameport.h"
#include "dev/em/if_em.h"

namespace {

constexpr int kUnit = 1, kIrq = 11;
const uint8_t kMac[6] = {0x02, 0, 0, 0, 1, 1};

struct port_pair {
  int far = -1;
  port_pair() {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, sv), 0);
    EXPECT_TRUE(board_frameport_attach(kUnit, sv[0], kMac, kIrq));
    far = sv[1];
  }
  ~port_pair() {
    board_frameport_detach(kUnit);
    close(far);
  }
};

bool line_up() { return (board_pic_peek(1).irr & (1u << (kIrq - 8))) != 0; }

TEST(BoardFrameport, FramesArriveWholeWithTheLineUpWhileTheyWait) {
  port_pair p;
  // The line is an edge the slave controller latches; its request bit
  // shows that it was raised.
  std::vector<uint8_t> a(60, 0xaa), b(1514, 0xbb);
  ASSERT_EQ(write(p.far, a.data(), a.size()), 60);
  ASSERT_EQ(write(p.far, b.data(), b.size()), 1514);
  board_frameports_poll();
  EXPECT_TRUE(line_up());
  std::vector<uint8_t> buf(2000);
  ASSERT_EQ(board_frameport_recv(kUnit, buf.data(), buf.size()), 60u);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 60), a);
  ASSERT_EQ(board_frameport_recv(kUnit, buf.data(), buf.size()), 1514u);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 1514), b);
  EXPECT_EQ(board_frameport_recv(kUnit, buf.data(), buf.size()), 0u);
  // A frame longer than the buffer is cut to it.
  ASSERT_EQ(write(p.far, b.data(), b.size()), 1514);
  EXPECT_EQ(board_frameport_recv(kUnit, buf.data(), 100), 100u);
  EXPECT_EQ(board_frameport_recv(kUnit, buf.data(), buf.size()), 0u);
}

TEST(BoardFrameport, TheDriverSendsAndReadsThroughItsPortOperations) {
  port_pair p;
  board_frameports_install();
  ASSERT_TRUE(em_port.present(kUnit));
  EXPECT_FALSE(em_port.present(0));
  EXPECT_FALSE(em_port.present(BOARD_FRAMEPORTS));
  uint8_t mac[6];
  em_port.mac(kUnit, mac);
  EXPECT_EQ(std::vector<uint8_t>(mac, mac + 6), std::vector<uint8_t>(kMac, kMac + 6));
  EXPECT_EQ(em_port.irq(kUnit), kIrq);
  std::vector<uint8_t> f(64, 0x5a);
  ASSERT_EQ(em_port.send(kUnit, f.data(), f.size()), 0);
  std::vector<uint8_t> got(100);
  ASSERT_EQ(read(p.far, got.data(), got.size()), 64);
  EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 64), f);
  EXPECT_EQ(em_port.send(0, f.data(), f.size()), ENXIO) << "no port";
  ASSERT_EQ(write(p.far, f.data(), 20), 20);
  EXPECT_EQ(em_port.recv(kUnit, got.data(), got.size()), 20u) << "read on demand, without a poll first";
}

TEST(BoardFrameport, AFullPortDropsAndCounts) {
  port_pair p;
  uint8_t f[16] = {};
  int sent = 0;
  // More than the port keeps, in rounds the socket's buffer can hold.
  for (int round = 0; round < 6; round++) {
    for (int i = 0; i < 100; i++)
      if (write(p.far, f, sizeof f) == sizeof f) sent++;
    board_frameports_poll();
  }
  uint8_t buf[32];
  int got = 0;
  while (board_frameport_recv(kUnit, buf, sizeof buf) != 0) got++;
  EXPECT_EQ(static_cast<uint64_t>(got) + board_frameport_drops(kUnit), static_cast<uint64_t>(sent));
  EXPECT_EQ(got, 512);
  EXPECT_EQ(board_frameport_drops(kUnit), static_cast<uint64_t>(sent - 512));
}

TEST(BoardFrameport, SettingsNameTheDescriptor) {
  EXPECT_LT(board_frameport_open("nothing:at-all"), 0);
  EXPECT_LT(board_frameport_open("dgram:only-one-path"), 0);
  std::string dir = testing::TempDir();
  int a = board_frameport_open("dgram:" + dir + "/fp_a," + dir + "/fp_b");
  int b = board_frameport_open("dgram:" + dir + "/fp_b," + dir + "/fp_a");
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  ASSERT_TRUE(board_frameport_attach(0, a, kMac, 10));
  ASSERT_TRUE(board_frameport_attach(2, b, kMac, 12));
  EXPECT_FALSE(board_frameport_attach(2, b, kMac, 12)) << "attached already";
  uint8_t f[40] = {1, 2, 3};
  ASSERT_EQ(board_frameport_send(0, f, sizeof f), 0);
  uint8_t got[64];
  EXPECT_EQ(board_frameport_recv(2, got, sizeof got), sizeof f);
  EXPECT_EQ(got[2], 3);
  board_frameport_detach(0);
  board_frameport_detach(2);
}

}  // namespace
