#pragma once
// The board's ATA channels: the legacy primary (0x1f0-0x1f7, 0x3f6, IRQ 14)
// and secondary (0x170-0x177, 0x376, IRQ 15) taskfiles, each with a master
// and a slave position that an ATA disk or an ATAPI direct-access drive can
// be plugged into. A disk's medium is a host file or host memory.
//
// Settings: "ata.<channel>.<position>=<host file>" plugs an ATA disk on
// that file at power-on, its capacity the file's size in sectors (48-bit
// above 2^28 sectors); "ata.<channel>.<position>.model=<text>" names it.
// A PCI function of class 01 01 plugged by the PCI settings (board_pci.h)
// is the channels' IDE function: its base register 4 window, while it
// decodes I/O, is the bus-master block of both channels, which keep their
// legacy ports and interrupts unless its programming interface puts a
// channel in native mode (bit 0 primary, bit 2 secondary): then that
// channel's taskfile is the window of base register 2c, its control
// register the third port of base register 2c + 1, and its interrupt the
// function's pin.
//
// Faults a test can set on a drive: status BUSY for a number of reads after
// each command or reset, an error for the next commands, a command that
// never finishes (no interrupt), a removed drive (reads 0xff), an ATAPI
// byte count announced larger than the host asked for, and sense keys for
// the next ATAPI commands.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct board_ata_drive {
  bool atapi = false;
  std::string model = "HALVERN HD1000", revision = "1.00", serial = "HV0001";
  uint64_t sectors = 4096;      // capacity in 512-byte sectors, or ATAPI blocks
  uint32_t block_size = 512;    // ATAPI block size
  std::string file;             // backing host file; empty: memory
  bool lba48 = false;
  int udma = 5, wdma = 2, pio = 4;  // highest modes (-1: none)
  bool cable80 = true;
  bool apm = false, wcache = true, lookahead = true, flush = true;
  int multi = 16;               // sectors per interrupt (IDENTIFY word 47)
  uint16_t version = 0x007e;    // IDENTIFY word 80
  uint16_t cylinders = 0, heads = 16, spt = 63;  // cylinders 0: from the capacity
  bool geometry_valid = true;   // words 54-58
  uint16_t sata = 0;            // IDENTIFY word 76
  uint16_t config = 0;          // IDENTIFY word 0 (0: 0x0040 ATA, 0x8080 ATAPI direct access)
  std::vector<uint16_t> identify;  // when set, the whole IDENTIFY block as given

  // Faults.
  int busy_reads = 0;           // status reads that show BUSY after a command or reset
  int fail_commands = 0;        // the next commands end with ERROR and fail_error
  uint8_t fail_error = 0x04;    // error register of a failing command
  uint8_t fail_only = 0;        // when set, only this command fails
  int hang_commands = 0;        // the next commands never finish
  int hang_packets = 0;         // ATAPI: the next packets are taken and never answered
  bool removed = false;         // every register reads 0xff
  int announce_extra = 0;       // bytes an ATAPI data phase (in or out) announces beyond its data
  std::vector<uint8_t> sense_keys;  // ATAPI: keys for the next commands (0: none)
};

// Plugs a drive into channel 0-1, position 0 (master) or 1 (slave).
void board_ata_plug(int channel, int position, const board_ata_drive &drive);
void board_ata_unplug(int channel, int position);
// The plugged drive, to change faults at run time; null when empty.
board_ata_drive *board_ata_drive_at(int channel, int position);
// The medium's bytes (memory-backed drives).
std::vector<uint8_t> &board_ata_medium(int channel, int position);
// What the drives were told: "c0d1 0xec", "c0d0 0x20 lba=8 count=1",
// "c0d0 packet 0x28", and "c0 reset" for each reset pulse.
std::vector<std::string> &board_ata_log();
// Removes every drive.
void board_ata_reset_all();
// Where a finished phase raises its interrupt: by default the channel's IRQ
// line; tests take it themselves.
extern std::function<void(int channel)> board_ata_irq_hook;
// The bus-master registers (SFF-8038i) of the channels at 0xc000 (channel
// 0) and 0xc008 (channel 1), decoded while turned on. A DMA command waits
// for the engine's start; the descriptor table and the buffers it names are
// reached through board_ata_dma_memory (pa, length), null when unmapped;
// without it, in board memory.
void board_ata_bus_master(bool on);
extern std::function<void *(uint32_t pa, uint32_t length)> board_ata_dma_memory;
// True while a channel has a drive plugged (the board's programmable logic
// leaves the secondary's ports to it then).
bool board_ata_owns(int channel);
