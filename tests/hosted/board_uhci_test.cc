// The board's UHCI model driven through its ports and a schedule written
// into board memory as a driver would, without a kernel: registers and
// ports, control transfers to a scripted device, depth- and breadth-first
// queues, short packets, NAK, stalls, time-outs, babble and the host
// errors that halt it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "board.h"
#include "board_dev.h"
#include "board_uhci.h"

extern "C" {
uint16_t board_inw(uint16_t port);
void board_outw(uint16_t port, uint16_t v);
void board_outl(uint16_t port, uint32_t v);
}

namespace {

constexpr uint16_t kIo = 0xc000;
constexpr uint16_t CMD = kIo, STS = kIo + 2, FRNUM = kIo + 6, FLBASE = kIo + 8, PORTSC1 = kIo + 0x10,
                   PORTSC2 = kIo + 0x12;
constexpr uint32_t kFrameList = 0x100000, kQh = 0x101000, kTds = 0x101100, kBuf = 0x102000;
constexpr uint32_t T = 1, QH = 2, VF = 4;
constexpr uint32_t ACTIVE = 0x00800000, IOC = 0x01000000, SPD = 0x20000000, STALLED = 0x00400000,
                   BABBLE = 0x00100000, NAK = 0x00080000, CRCTO = 0x00040000, ERR3 = 3u << 27;
constexpr uint8_t SETUP = 0x2d, IN = 0x69, OUT = 0xe1;

void load(std::vector<std::pair<std::string, std::string>> extra) {
  board_config cfg;
  cfg.memsize = 16u << 20;
  cfg.settings = {{"clock", "virtual"}, {"pci.dev.0", "0:7.0 8086:7020 0c0300 pin=D io=0x20:0xc000:32 cmd=5"}};
  cfg.settings.insert(cfg.settings.end(), extra.begin(), extra.end());
  board_load(cfg);
}

uint32_t &mem32(uint32_t pa) { return board_phys32(pa); }
uint8_t *mem(uint32_t pa, size_t n) { return static_cast<uint8_t *>(board_phys(pa, n)); }

void advance_ms(int ms) {
  const uint64_t to = board_time_ns() + static_cast<uint64_t>(ms) * 1000000;
  while (board_time_ns() < to) board_time_pause();
  (void)board_inw(STS);  // the model catches up on a look at its registers
}

uint32_t token(uint8_t pid, int addr, int ep, int toggle, int len) {
  return static_cast<uint32_t>((len - 1) & 0x7ff) << 21 | static_cast<uint32_t>(toggle) << 19 |
         static_cast<uint32_t>(ep) << 15 | static_cast<uint32_t>(addr) << 8 | pid;
}

struct td_spec {
  uint8_t pid;
  int len;
  int toggle;
  uint32_t extra = 0;  // IOC, SPD
  std::vector<uint8_t> out = {};
  int addr = 0, ep = 0;
};

// A queue of TDs (depth first when vf) hung from every frame's entry;
// TD i's buffer is kBuf + 64 * i.
void schedule(const std::vector<td_spec> &tds, bool vf = true) {
  for (int i = 0; i < 1024; i++) mem32(kFrameList + 4u * i) = kQh | QH;
  mem32(kQh) = T;
  mem32(kQh + 4) = tds.empty() ? T : kTds;
  for (size_t i = 0; i < tds.size(); i++) {
    const uint32_t at = kTds + 32u * static_cast<uint32_t>(i);
    const bool last = i + 1 == tds.size();
    mem32(at) = last ? T : (at + 32) | (vf ? VF : 0);
    mem32(at + 4) = ACTIVE | ERR3 | tds[i].extra;
    mem32(at + 8) = token(tds[i].pid, tds[i].addr, tds[i].ep, tds[i].toggle, tds[i].len);
    mem32(at + 12) = kBuf + 64u * static_cast<uint32_t>(i);
    if (!tds[i].out.empty()) memcpy(mem(kBuf + 64u * static_cast<uint32_t>(i), tds[i].out.size()), tds[i].out.data(), tds[i].out.size());
  }
}
uint32_t td_status(int i) { return mem32(kTds + 32u * static_cast<uint32_t>(i) + 4); }
int td_actlen(int i) { return static_cast<int>((td_status(i) + 1) & 0x7ff); }
uint32_t element() { return mem32(kQh + 4) & ~0xeu; }  // the pointer and its terminate bit

// A controller reset (ports too), then the frame list and run.
void start() {
  board_outw(CMD, 2);  // HCRESET
  board_outl(FLBASE, kFrameList);
  board_outw(FRNUM, 0);
  board_outw(CMD, 1);
}

// Resets port 1 and enables it, as the root hub does.
void enable_port1() {
  board_outw(PORTSC1, 0x0200);
  board_outw(PORTSC1, 0);
  board_outw(PORTSC1, 0x0004 | 0x000a);
}

const std::vector<uint8_t> kGetDeviceDesc = {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 18, 0};

TEST(board_uhci, RegistersRunHaltAndCountFrames) {
  load({{"usb.0:7.0-1", "dev"}});
  EXPECT_EQ(board_inw(STS) & 0x20, 0x20) << "halted after reset";
  // A device on port 1: connected, its change bit, the idle J state.
  EXPECT_EQ(board_inw(PORTSC1), 0x0093);
  EXPECT_EQ(board_inw(PORTSC2), 0x0080) << "an empty port";
  board_outw(PORTSC1, 0x0002);
  EXPECT_EQ(board_inw(PORTSC1), 0x0091) << "the change bit is written one to clear";
  board_outw(PORTSC2, 0x0004);
  EXPECT_EQ(board_inw(PORTSC2) & 0x0004, 0) << "an empty port is not enabled";
  enable_port1();
  EXPECT_EQ(board_inw(PORTSC1) & 0x0004, 0x0004);

  schedule({});
  start();
  EXPECT_EQ(board_inw(STS) & 0x20, 0);
  advance_ms(10);
  const uint16_t frames = board_inw(FRNUM);
  EXPECT_GE(frames, 10);
  EXPECT_LE(frames, 11);
  board_outw(CMD, 0);
  EXPECT_EQ(board_inw(STS) & 0x20, 0x20);
  advance_ms(5);
  EXPECT_EQ(board_inw(FRNUM), frames) << "a halted controller walks no frames";
}

// GET_DESCRIPTOR of the device descriptor at address 0: SETUP, two INs of
// the endpoint's 8 bytes and a short one of 2, the OUT status stage.
TEST(board_uhci, ControlTransferDepthFirstInOneFrame) {
  // Every link routed to IRQ 10 (the slave's input 2).
  load({{"usb.0:7.0-1", "dev vendor=0x1234 product=0x5678"}, {"pci.link.0x60", "10"}, {"pci.link.0x61", "10"},
        {"pci.link.0x62", "10"}, {"pci.link.0x63", "10"}});
  auto irq10 = [] { return (board_pic_peek(1).irr & 0x04) != 0; };
  schedule({{SETUP, 8, 0, 0, kGetDeviceDesc}, {IN, 8, 1}, {IN, 8, 0}, {IN, 8, 1, SPD}, {OUT, 0, 1, IOC}});
  start();
  enable_port1();
  advance_ms(1);
  advance_ms(1);
  // The short third IN with short-packet detection stops the queue there.
  for (int i = 0; i < 4; i++) EXPECT_EQ(td_status(i) & ACTIVE, 0u) << i;
  EXPECT_EQ(td_actlen(0), 8);
  EXPECT_EQ(td_actlen(1), 8);
  EXPECT_EQ(td_actlen(3), 2);
  EXPECT_EQ(element(), kTds + 3 * 32) << "the queue stays at the short packet";
  EXPECT_EQ(td_status(4) & ACTIVE, ACTIVE);
  EXPECT_EQ(board_inw(STS) & 1, 1) << "a short packet under detection is an interrupt cause";
  EXPECT_FALSE(irq10()) << "short-packet interrupts are not enabled";
  board_outw(STS, 1);
  const uint8_t *d = mem(kBuf + 64, 8);
  EXPECT_EQ(std::vector<uint8_t>(d, d + 8), (std::vector<uint8_t>{18, 1, 0x10, 0x01, 0, 0, 0, 8}));
  const uint8_t *v = mem(kBuf + 128, 2);
  EXPECT_EQ(v[0], 0x34);
  EXPECT_EQ(v[1], 0x12);

  // The driver moves the queue on to the status stage: it completes with
  // an interrupt.
  mem32(kQh + 4) = kTds + 4 * 32;
  EXPECT_EQ(board_inw(STS) & 1, 0);
  board_outw(kIo + 4, 0x0004);  // interrupt on completion
  advance_ms(2);
  EXPECT_TRUE(irq10()) << "the completion raised the function's pin";
  EXPECT_EQ(td_status(4) & ACTIVE, 0u);
  EXPECT_EQ(td_actlen(4), 0);
  EXPECT_EQ(board_inw(STS) & 1, 1);
  board_outw(STS, 1);
  EXPECT_EQ(board_inw(STS) & 1, 0);
}

TEST(board_uhci, BreadthFirstQueuesRunOneDescriptorAFrame) {
  load({{"usb.0:7.0-1", "dev"}});
  schedule({{SETUP, 8, 0, 0, kGetDeviceDesc}, {IN, 8, 1}, {IN, 8, 0}}, false);
  start();
  enable_port1();
  advance_ms(1);
  int done = 0;
  for (int i = 0; i < 3; i++) done += (td_status(i) & ACTIVE) == 0;
  EXPECT_EQ(done, 1);
  advance_ms(3);
  for (int i = 0; i < 3; i++) EXPECT_EQ(td_status(i) & ACTIVE, 0u) << i;
  EXPECT_EQ(element(), T);
}

// What the device answers decides the written-back status: a NAK leaves
// the descriptor active and the queue where it is; a stall, three
// time-outs or babble end it stalled, with the error bit and the error
// interrupt.
TEST(board_uhci, NakStallTimeoutAndBabble) {
  struct row {
    const char *what;
    std::vector<td_spec> tds;
    int td;               // the descriptor looked at
    uint32_t status_bit;  // set in it afterwards
    bool active;
  } rows[] = {
      {"an unknown descriptor type stalls", {{SETUP, 8, 0, 0, {0x80, 0x06, 0x00, 0x0f, 0, 0, 8, 0}}, {IN, 8, 1}}, 1, STALLED, false},
      {"no device at the address times out", {{SETUP, 8, 0, 0, kGetDeviceDesc, 9}}, 0, CRCTO | STALLED, false},
      {"more than the descriptor asked for is babble", {{SETUP, 8, 0, 0, kGetDeviceDesc}, {IN, 4, 1}}, 1, BABBLE | STALLED,
       false},
      {"an interrupt endpoint without data NAKs",
       {{SETUP, 8, 0, 0, {0x00, 0x09, 0x01, 0x00, 0, 0, 0, 0}}, {IN, 0, 1}, {IN, 8, 0, 0, {}, 0, 1}}, 2, NAK, true},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    load({{"usb.0:7.0-1", "dev"}});
    schedule(r.tds);
    start();
    enable_port1();
    advance_ms(5);
    EXPECT_EQ(td_status(r.td) & r.status_bit, r.status_bit) << std::hex << td_status(r.td);
    EXPECT_EQ((td_status(r.td) & ACTIVE) != 0, r.active);
    EXPECT_EQ(element(), kTds + 32u * static_cast<uint32_t>(r.td)) << "the queue stops there";
    EXPECT_EQ((board_inw(STS) & 2) != 0, !r.active) << "the error interrupt status";
  }
}

TEST(board_uhci, HostErrorsHalt) {
  struct row {
    const char *what;
    std::vector<std::pair<std::string, std::string>> settings;
    uint32_t flbase;
    uint16_t status;
  } rows[] = {
      {"a frame list outside memory", {}, 0xff000000, 0x0008},
      {"a host system error after 3 ms", {{"uhci.0:7.0.fault", "hse@3"}}, kFrameList, 0x0008},
      {"a process error after 3 ms", {{"uhci.0:7.0.fault", "process@3"}}, kFrameList, 0x0010},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    load(r.settings);
    schedule({});
    board_outw(CMD, 2);
    board_outl(FLBASE, r.flbase);
    board_outw(CMD, 1);
    advance_ms(5);
    EXPECT_EQ(board_inw(STS) & (r.status | 0x20), r.status | 0x20);
    EXPECT_EQ(board_inw(CMD) & 1, 0) << "run is cleared";
    board_outw(STS, r.status);
    EXPECT_EQ(board_inw(STS) & r.status, 0);
  }
}

// A device unplugged and plugged again by the port's times: the connect
// and enable changes, and the device back in its default state.
TEST(board_uhci, PortsFollowUnplugAndReplug) {
  load({{"usb.0:7.0-2", "dev"}, {"usb.0:7.0-2.at", "unplug@100,plug@200"}});
  board_outw(PORTSC2, 0x0002);
  board_outw(PORTSC2, 0x0004);
  EXPECT_EQ(board_inw(PORTSC2) & 0x000f, 0x0005);
  while (board_time_ns() < 150000000) board_time_pause();
  EXPECT_EQ(board_inw(PORTSC2) & 0x000f, 0x000a) << "gone: both changes, not connected or enabled";
  board_outw(PORTSC2, 0x000a);
  while (board_time_ns() < 250000000) board_time_pause();
  EXPECT_EQ(board_inw(PORTSC2) & 0x000f, 0x0003);
}

}  // namespace
