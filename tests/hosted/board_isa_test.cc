// The board's ISA Plug and Play cards and option-ROM headers, driven through
// their ports and memory as the kernel would, without a kernel.
#include <gtest/gtest.h>

#include <cstring>

#include "board.h"
#include "board_isa.h"

extern "C" {
uint8_t board_inb(uint16_t port);
void board_outb(uint16_t port, uint8_t v);
}

namespace {

constexpr uint16_t kAddress = 0x279, kWrite = 0xa79, kRead = 0x203;

void load(std::vector<std::pair<std::string, std::string>> settings) {
  board_config cfg;
  cfg.memsize = 16u << 20;
  cfg.settings = std::move(settings);
  cfg.settings.emplace_back("clock", "virtual");
  board_load(cfg);
}

void write_reg(uint8_t reg, uint8_t v) {
  board_outb(kAddress, reg);
  board_outb(kWrite, v);
}

// The initiation key, optionally with one byte wrong.
void send_key(int wrong_at = -1) {
  board_outb(kAddress, 0);
  board_outb(kAddress, 0);
  uint8_t v = 0x6a;
  for (int i = 0; i < 32; i++) {
    board_outb(kAddress, i == wrong_at ? static_cast<uint8_t>(v ^ 1) : v);
    v = static_cast<uint8_t>((v >> 1) | (((v ^ (v >> 1)) << 7) & 0xff));
  }
}

// The 72 identifier bits of an isolation, as the pairs of reads give them.
std::vector<int> isolate() {
  board_outb(kAddress, 0x01);
  std::vector<int> bits;
  for (int i = 0; i < 72; i++) {
    uint8_t a = board_inb(kRead), b = board_inb(kRead);
    bits.push_back(a == 0x55 && b == 0xaa ? 1 : 0);
  }
  return bits;
}

TEST(board_pnp_cards, OnlyTheWholeKeyWakesTheCards) {
  load({{"isapnp.card.0", "CTL0042:1 79"}});
  ASSERT_EQ(board_pnp_cards(), 1);
  for (int wrong : {0, 17, 31}) {
    send_key(wrong);
    write_reg(0x02, 0x04);
    write_reg(0x03, 0);
    write_reg(0x00, kRead >> 2);
    EXPECT_TRUE(board_pnp_waiting_for_key()) << wrong;
    EXPECT_EQ(board_inb(kRead), 0xff) << "the read port is not decoded";
  }
  send_key();
  EXPECT_FALSE(board_pnp_waiting_for_key());
  write_reg(0x02, 0x04);
  write_reg(0x03, 0);
  write_reg(0x00, kRead >> 2);
  // Vendor 0x42008c0e, serial 1, then the checksum, low bit first.
  std::vector<int> bits = isolate();
  uint32_t vendor = 0, serial = 0;
  for (int i = 0; i < 32; i++) vendor |= static_cast<uint32_t>(bits[static_cast<size_t>(i)]) << i;
  for (int i = 0; i < 32; i++) serial |= static_cast<uint32_t>(bits[static_cast<size_t>(32 + i)]) << i;
  EXPECT_EQ(vendor, 0x42008c0eu);
  EXPECT_EQ(serial, 1u);
  write_reg(0x06, 1);
  EXPECT_EQ(board_pnp_csn(0), 1);
  // Resource data follows the identifier; past it the card gives end tags.
  board_outb(kAddress, 0x05);
  EXPECT_EQ(board_inb(kRead) & 1, 1);
  board_outb(kAddress, 0x04);
  EXPECT_EQ(board_inb(kRead), 0x79);
  EXPECT_EQ(board_inb(kRead), 0x79);
  write_reg(0x07, 2);
  write_reg(0x70, 5);
  EXPECT_EQ(board_pnp_reg(0, 2, 0x70), 5);
  write_reg(0x02, 0x02);
  EXPECT_TRUE(board_pnp_waiting_for_key());
}

TEST(board_pnp_cards, TheLosingCardSleepsUntilTheNextWake) {
  load({{"isapnp.card.0", "CTL0042:2 79"}, {"isapnp.card.1", "CTL0042:1 79"}});
  send_key();
  write_reg(0x02, 0x04);
  write_reg(0x03, 0);
  write_reg(0x00, kRead >> 2);
  (void)isolate();
  write_reg(0x06, 1);
  EXPECT_EQ(board_pnp_csn(1), 1) << "serial 1 has the first 1 bit";
  EXPECT_EQ(board_pnp_csn(0), 0);
  write_reg(0x03, 0);
  (void)isolate();
  write_reg(0x06, 2);
  EXPECT_EQ(board_pnp_csn(0), 2);
}

TEST(board_orm_images, HeadersLandInTheUpperMemoryArea) {
  load({{"rom.0", "0xc0000:0x40"}, {"rom.3", "0xf8000:0x41"}});
  auto *p = static_cast<uint8_t *>(board_phys(0xc0000, 3));
  EXPECT_EQ(p[0], 0x55);
  EXPECT_EQ(p[1], 0xaa);
  EXPECT_EQ(p[2], 0x40);
  EXPECT_EQ(static_cast<uint8_t *>(board_phys(0xf8000, 3))[2], 0x41);
  EXPECT_EXIT(load({{"rom.0", "0x90000:4"}}), testing::ExitedWithCode(BOARD_EXIT_ERROR), "not ADDRESS:LENGTH");
}

}  // namespace
