#pragma once
// The board's ISA DMA controllers (an 8237A pair with page registers) and
// the test device that moves bytes on a channel.

#include <cstddef>
#include <cstdint>

struct board_dma_channel {
  uint32_t base_address;  // as programmed (words for channels 4-7)
  uint16_t base_count;    // as programmed (count - 1)
  uint16_t current_count;
  uint8_t page;
  uint8_t mode;
  bool masked;
};
board_dma_channel board_dma_peek(int chan);

// The test device: moves up to len bytes on the channel, from data into
// memory when the channel is programmed for a transfer into memory, else
// from memory into data. Stops at terminal count (which sets the status
// bit and masks the channel unless it auto-initialises) or when the channel
// is masked. Returns the bytes moved.
size_t board_dma_device_transfer(int chan, uint8_t *data, size_t len);

// The MP floating pointer and configuration table. At power-on, setting
// mptable=default<N> writes a floating pointer naming default configuration
// N, mptable=full a table naming the board's APIC models (processor
// lapic_id, the I/O APICs of setting ioapics, buses 0 PCI and 1 ISA, the
// ISA and PCI slot interrupt wiring); mptable_at=ebda puts the pointer at
// 0x9fc10 (in the EBDA) instead of 0xf2000. Tests write their own tables with
// board_mptable_install: the pointer at fps_pa, the table (when
// default_config is 0) right after it, with correct checksums.
void board_mptable_install(uint64_t fps_pa, uint8_t default_config, const uint8_t *entries, size_t len,
                           uint16_t count, uint8_t features2 = 0);

// ISA Plug and Play cards on ports 0x279 (address), 0xA79 (write data) and
// the read port the kernel sets, plugged by settings
//   isapnp.card.<n>="VENDOR:SERIAL RESOURCE-HEX [checksum=bad] [stall=N]"
// (n 0-15, isolated in the order of their identifiers): VENDOR is the id as
// the card stores it (0x-hex) or its seven-character text (CTL0042), SERIAL
// the serial number in hex, RESOURCE-HEX the resource data as hex digits.
// checksum=bad makes the identifier's checksum wrong; stall=N makes the
// card stop reporting resource data (its ready bit stays clear) after N
// bytes. Past its data a card reports end tags.
int board_pnp_cards();
// A card's select number, and a register of one of its logical devices as
// the kernel last wrote it.
int board_pnp_csn(int card);
uint8_t board_pnp_reg(int card, int ldn, int reg);
// True when every card is back in the wait-for-key state.
bool board_pnp_waiting_for_key();

// Expansion ROM headers in the upper memory area, written at power-on by
// settings rom.<n>="ADDRESS:LENGTH" (n 0-31): the signature 0x55 0xAA and
// the length byte (in 512-byte units) at ADDRESS, between 0xA0000 and
// 0xFFFFF.
