// The board's PC Card sockets driven through the bridge's configuration
// space, socket block and I/O ports as a driver would, without a kernel:
// card detect and its interrupt, the supply and its faults, the cards'
// memory and UARTs behind the windows, the CardBus card on the secondary
// bus, and the ISA controller's identification.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "board.h"
#include "board_cbb.h"
#include "board_dev.h"
#include "board_pci.h"

extern "C" {
uint8_t board_inb(uint16_t port);
void board_outb(uint16_t port, uint8_t v);
uint32_t board_mmio_read32(uint64_t pa);
void board_mmio_write32(uint64_t pa, uint32_t value);
uint32_t board_mmio_read(uint64_t pa, int width);
void board_mmio_write(uint64_t pa, int width, uint32_t value);
uint32_t board_inl(uint16_t port);
void board_outl(uint16_t port, uint32_t v);
}

namespace {

constexpr uint32_t kSock = 0xf0000000;  // the socket block, as its base register says
constexpr uint32_t EVENT = kSock, MASK = kSock + 4, STATE = kSock + 8, FORCE = kSock + 0xC, CONTROL = kSock + 0x10;
constexpr uint32_t EXCA = kSock + 0x800;
constexpr int kBus = 0, kSlot = 5;

void load(std::vector<std::pair<std::string, std::string>> extra) {
  board_config cfg;
  cfg.memsize = 16u << 20;
  cfg.settings = {{"clock", "virtual"},
                  {"pci.link.0x61", "11"},
                  {"pci.dev.0", "0:5.0 104c:ac1c 060700 pin=A mem=0x10:mem:4096 cfgw=0x10:0xf0000000 cmd=6"}};
  cfg.settings.insert(cfg.settings.end(), extra.begin(), extra.end());
  board_load(cfg);
}

void advance_ms(int ms) {
  const uint64_t to = board_time_ns() + static_cast<uint64_t>(ms) * 1000000;
  while (board_time_ns() < to) board_time_pause();
}

board_cbb_state state() {
  board_cbb_state s{};
  EXPECT_TRUE(board_cbb_state_of(kBus, kSlot, 0, &s));
  return s;
}

uint8_t exca(int reg) { return static_cast<uint8_t>(board_mmio_read(EXCA + reg, 1)); }
void exca_put(int reg, uint8_t v) { board_mmio_write(EXCA + reg, 1, v); }

// The supply switched as the bridge driver does, waited for.
void power(uint32_t control) {
  board_mmio_write32(CONTROL, control);
  advance_ms(10);
}

TEST(board_cbb, CardDetectInterruptsAndPresentState) {
  load({{"cbb.0:5.0.card", "pc16"}, {"cbb.0:5.0.volts", "35"}, {"cbb.0:5.0.events", "out@50,in@80"}});
  EXPECT_EQ(board_mmio_read32(STATE), 0x30000000u | 0x3u << 10 | 0x10u);
  EXPECT_EQ(exca(0x00), 0x83);
  board_mmio_write32(MASK, 0x06);
  EXPECT_FALSE(state().intx);
  advance_ms(60);  // pulled
  EXPECT_EQ(board_mmio_read32(STATE) & 0x06, 0x06u);
  EXPECT_EQ(board_mmio_read32(EVENT) & 0x06, 0x06u);
  EXPECT_TRUE(state().intx);
  board_mmio_write32(EVENT, 0x06);  // a 1 clears
  EXPECT_FALSE(state().intx);
  advance_ms(30);  // put back
  EXPECT_EQ(board_mmio_read32(STATE) & 0x16, 0x10u);
  EXPECT_TRUE(state().intx);
  // A masked event does not interrupt.
  board_mmio_write32(EVENT, 0x06);
  board_mmio_write32(MASK, 0);
  board_cbb_insert(kBus, kSlot, 0, board_cbb_card::cardbus);
  EXPECT_FALSE(state().intx);
  EXPECT_EQ(board_mmio_read32(STATE) & 0x30, 0x20u);
  board_mmio_write32(FORCE, 0x4000);
  EXPECT_EQ(state().interrogations, 1);
}

TEST(board_cbb, TheSupplyCompletesAfterTheBoardTimeOrFaults) {
  struct row {
    const char *fault;
    bool cycles, bad;
  };
  for (const row &r : {row{nullptr, true, false}, row{"nocycle", false, false}, row{"badvcc", true, true}}) {
    SCOPED_TRACE(r.fault != nullptr ? r.fault : "none");
    std::vector<std::pair<std::string, std::string>> s = {{"cbb.0:5.0.card", "cardbus"}, {"cbb.0:5.0.power_ms", "8"}};
    if (r.fault != nullptr) s.emplace_back("cbb.0:5.0.fault", r.fault);
    load(s);
    board_mmio_write32(CONTROL, 0x22);
    advance_ms(4);
    EXPECT_EQ(board_mmio_read32(EVENT) & 0x08, 0u) << "not before its time";
    advance_ms(6);
    EXPECT_EQ((board_mmio_read32(EVENT) & 0x08) != 0, r.cycles);
    EXPECT_EQ((board_mmio_read32(STATE) & 0x200) != 0, r.bad);
    EXPECT_EQ(board_mmio_read32(CONTROL), 0x22u);
    // The same value again is no change.
    board_mmio_write32(EVENT, 0x08);
    board_mmio_write32(CONTROL, 0x22);
    advance_ms(10);
    EXPECT_EQ(board_mmio_read32(EVENT) & 0x08, 0u);
  }
}

TEST(board_cbb, SixteenBitCardMemoryAndItsUart) {
  load({{"cbb.0:5.0.card", "pc16"}});
  power(0x22);
  exca_put(0x03, 0x40);  // out of reset
  EXPECT_EQ(exca(0x01) & 0x20, 0x20) << "ready";
  // Window 0: attribute memory from card address 0 at 0xf8000000.
  const uint32_t sys = 0xf8000000;
  exca_put(0x10, (sys >> 12) & 0xff), exca_put(0x11, (sys >> 20) & 0x0f);
  exca_put(0x12, (sys >> 12) & 0xff), exca_put(0x13, ((sys >> 20) & 0x0f) | 0x80);
  const uint32_t off = (0u - (sys >> 12)) & 0x3fff;
  exca_put(0x14, off & 0xff), exca_put(0x15, static_cast<uint8_t>((off >> 8) | 0x40));
  exca_put(0x40, sys >> 24);
  exca_put(0x06, 0x21);
  // The CIS on the even addresses, as the kernel's mapping of the window
  // sees it.
  std::vector<uint8_t> cis;
  for (int i = 0; i < 8; i++) cis.push_back(*board_cbb_card_memory(sys + 2 * i));
  EXPECT_EQ(cis, (std::vector<uint8_t>{0x01, 0x02, 0x00, 0xFF, 0x15, 0x12, 0x04, 0x01}));
  // I/O window 0 at 0x300-0x307: the UART answers once configured.
  exca_put(0x08, 0x00), exca_put(0x09, 0x03), exca_put(0x0A, 0x07), exca_put(0x0B, 0x03);
  exca_put(0x06, 0x61);
  board_outb(0x307, 0x5a);
  EXPECT_EQ(board_inb(0x307), 0xff) << "not yet configured";
  *board_cbb_card_memory(sys + 0x400) = 0x41;  // configuration index 1
  board_outb(0x307, 0x5a);
  EXPECT_EQ(board_inb(0x307), 0x5a);
  for (char c : std::string("AT\r")) board_outb(0x300, static_cast<uint8_t>(c));
  EXPECT_EQ(board_cbb_uart_output(kBus, kSlot, 0), "AT\r");
  // Pulled, the UART is gone.
  board_cbb_remove(kBus, kSlot, 0);
  EXPECT_EQ(board_inb(0x307), 0xff);
}

TEST(board_cbb, CardBusCardOnTheSecondaryBus) {
  load({{"cbb.0:5.0.card", "cardbus"}});
  board_pci_cfg_set(kBus, kSlot, 0, 0x19, 1, 2);
  board_pci_cfg_set(kBus, kSlot, 0, 0x3E, 2, 0x0040);  // in reset
  power(0x33);
  EXPECT_EQ(board_pci_cfg(2, 0, 0, 0, 4), 0xffffffffu) << "held in reset";
  board_pci_cfg_set(kBus, kSlot, 0, 0x3E, 2, 0);
  EXPECT_EQ(board_pci_cfg(2, 0, 0, 0, 4), 0x0103115Du);
  EXPECT_EQ(board_pci_cfg(2, 0, 0, 0x28, 4), 0x80u);
  EXPECT_EQ(board_pci_cfg(2, 0, 0, 0x80, 1), 0x13);  // LINKTARGET
  EXPECT_EQ(board_pci_cfg(2, 1, 0, 0, 4), 0xffffffffu);
  // Through configuration mechanism 1: the base register sizes as 16 ports.
  auto conf = [](int reg) { return 0x80000000u | 2u << 16 | static_cast<uint32_t>(reg); };
  auto conf_out = [&](int reg, uint32_t v) { board_outl(0xcf8, conf(reg)), board_outl(0xcfc, v); };
  conf_out(0x10, 0xffffffff);
  board_outl(0xcf8, conf(0x10));
  EXPECT_EQ(board_inl(0xcfc), 0xfffffff1u);
  conf_out(0x10, 0x2000);
  conf_out(0x04, 0x1);
  board_outb(0x2000, 'x');
  EXPECT_EQ(board_cbb_uart_output(kBus, kSlot, 0), "x");
  power(0);
  EXPECT_EQ(board_pci_cfg(2, 0, 0, 0, 4), 0xffffffffu) << "off";
}

TEST(board_cbb, IsaControllerIdentification) {
  struct row {
    const char *chip;
    uint8_t ident, vendor;
  };
  for (const row &r : {row{"i82365", 0x82, 0x00}, row{"df", 0x84, 0x00}, row{"ricoh", 0x82, 0xB2}}) {
    SCOPED_TRACE(r.chip);
    load({{"pcic", r.chip}});
    board_outb(0x3E0, 0x00);
    EXPECT_EQ(board_inb(0x3E1), r.ident);
    board_outb(0x3E0, 0x3A);
    EXPECT_EQ(board_inb(0x3E1), r.vendor);
    board_outb(0x3E0, 0x40);  // socket 1
    EXPECT_EQ(board_inb(0x3E1), 0xff);
  }
  load({});
  board_outb(0x3E0, 0x00);
  EXPECT_EQ(board_inb(0x3E1), 0xff) << "no controller";
}

}  // namespace
