// The 8255x controller engine: register access in either window, the
// serial EEPROM, the PHY through the MDI register, the command unit with
// its ring of 256 transmit blocks and the multicast set-up, the receive
// unit's list of clusters, the interrupt handler, and the start, stop and
// initialisation sequences. Everything runs under the softc mutex.

#include "dev/fxp/if_fxpvar.h"

#include "machine/clock.h"
#include "machine/cpufunc.h"
#include "machine/mmio.h"
#include "net/bpf_tap.h"
#include "net/if_dl.h"
#include "net/if_stats.h"
#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/systm.h"

namespace {

// The two bytes skipped in a 2048-byte cluster give 2046. With a descriptor length that is a
// multiple of four, the data then starts two bytes past a four-byte boundary, so what follows a
// 14-byte Ethernet header is aligned.
constexpr int kRfaBufLen = 2046;  // descriptor and data, two bytes into the cluster
// Largest single DMA segment. Receive buffers share the tag built with it, so kRfaBufLen has to
// stay at or below this.
constexpr uint32_t kMaxTxLen = 2048;
// fxp_start_body stops at 255 queued blocks, so fxp_mc_setup can still append its no-op as the
// 256th without running into tx_first.
constexpr int kTxReserve = 1;  // one block stays free for the multicast set-up's no-op
// fxp_encap sets the interrupt bit when 119 blocks are already queued, that is on the 120th.
constexpr int kIntrEvery = 120;  // the block that asks for a completion interrupt
constexpr uint16_t kWatchdogTx = 5, kWatchdogMc = 2;
constexpr uint8_t kTxThreshold = 0xC0;
constexpr uint16_t kChecksumBlankEeprom = 0xBABA;

// ---- Register access ----

uint32_t csr_in(const fxp_softc *sc, uint32_t off, int width) {
  // The same offsets serve both windows: csr_base is an I/O port number when csr_is_io is set and
  // a memory address otherwise.
  const uintptr_t a = sc->csr_base + off;
  if (sc->csr_is_io) {
    const u_int port = static_cast<u_int>(a);
    return width == 1 ? inb(port) : width == 2 ? inw(port) : inl(port);
  }
#if defined(HALVERN_HOSTED)
  return board_mmio_read(a, width);
#else
  // The volatile access of exactly the requested width keeps the compiler from merging, dropping
  // or widening register reads, some of which are polled in loops.
  if (width == 1) return *reinterpret_cast<volatile uint8_t *>(a);
  if (width == 2) return *reinterpret_cast<volatile uint16_t *>(a);
  return *reinterpret_cast<volatile uint32_t *>(a);
#endif
}

void csr_out(const fxp_softc *sc, uint32_t off, int width, uint32_t v) {
  const uintptr_t a = sc->csr_base + off;
  if (sc->csr_is_io) {
    const u_int port = static_cast<u_int>(a);
    if (width == 1)
      outb(port, static_cast<uint8_t>(v));
    else if (width == 2)
      outw(port, static_cast<uint16_t>(v));
    else
      outl(port, v);
    return;
  }
#if defined(HALVERN_HOSTED)
  board_mmio_write(a, width, v);
#else
  if (width == 1)
    *reinterpret_cast<volatile uint8_t *>(a) = static_cast<uint8_t>(v);
  else if (width == 2)
    *reinterpret_cast<volatile uint16_t *>(a) = static_cast<uint16_t>(v);
  else
    *reinterpret_cast<volatile uint32_t *>(a) = v;
#endif
}

void selective_reset(fxp_softc *sc) {
  // The 10 microseconds let the reset take effect before the next register access.
  fxp_csr_write_4(sc, FXP_CSR_PORT, FXP_PORT_SELECTIVE_RESET);
  DELAY(10);
}

// Goes from the start of the cluster, not from m_data, because fxp_add_rfabuf has moved m_data
// past the descriptor to the frame data.
fxp_rfa *rfa_of(const fxp_rx *rxp) { return reinterpret_cast<fxp_rfa *>(rxp->rx_mbuf->m_ext.ext_buf + 2); }

// Where a transmit block's buffer descriptors sit: behind the header, or
// behind the IP-parse fields on controllers with the extended form.
fxp_tbd *tbd_of(const fxp_softc *sc, fxp_cb_tx *cb) { return &cb->tbd[(sc->flags & FXP_FLAG_EXT_RFA) ? 1 : 0]; }
// Byte form of tbd_of, for the bus address given to the controller. A descriptor is 8 bytes, so
// index 1 behind the 16-byte start is 16 + 8 = 24; the two functions must change together.
uint32_t tbd_offset(const fxp_softc *sc) { return (sc->flags & FXP_FLAG_EXT_RFA) ? 24 : 16; }

// The ring, and the configure and address commands that borrow its first block, share one map, so
// one sync covers them.
void sync_cbl(fxp_softc *sc, int op) { bus_dmamap_sync(sc->cbl_tag, sc->cbl_map, op); }

// ---- EEPROM ----

void ee_out(fxp_softc *sc, uint16_t v) {
  // Holds each level on the serial lines for at least a microsecond, which sets the pace of the
  // bit-banged clock.
  fxp_csr_write_2(sc, FXP_CSR_EEPROMCONTROL, v);
  DELAY(1);
}

bool ee_dout(fxp_softc *sc) { return (fxp_csr_read_2(sc, FXP_CSR_EEPROMCONTROL) & FXP_EEPROM_EEDO) != 0; }

void ee_deselect(fxp_softc *sc) { ee_out(sc, 0); }

// The sizing read stops at the dummy zero: the address bits sent are the
// part's width.
uint16_t getword(fxp_softc *sc, int offset, bool autosize) {
  // A read is one selection: a three-bit opcode, the address from its highest bit, then 16 data
  // bits. Deselecting at the end returns the part to idle for the next command.
  ee_out(sc, FXP_EEPROM_EECS);
  fxp_eeprom_shiftin(sc, FXP_EEPROM_OPC_READ, 3);
  // With six address bits, offset 10 goes out as 0 0 1 0 1 0. The count comes from eeprom_size, so
  // a wrong size would shift the data bits that follow.
  for (int x = 1; x <= sc->eeprom_size; x++) {
    const uint16_t data = (offset & (1 << (sc->eeprom_size - x))) ? FXP_EEPROM_EEDI : 0;
    ee_out(sc, FXP_EEPROM_EECS | data);
    ee_out(sc, FXP_EEPROM_EECS | data | FXP_EEPROM_EESK);
    ee_out(sc, FXP_EEPROM_EECS | data);
    if (autosize && !ee_dout(sc)) {
      // A part with six address bits pulls its output low after the sixth, so x = 6 is stored.
      // Leaving the loop here matters because further clocks would already consume data bits. If
      // no zero shows up, the starting size stays.
      sc->eeprom_size = x;
      break;
    }
  }
  uint16_t reg = 0;
  for (int x = 0; x < 16; x++) {
    // The output is sampled while the clock is high; the first bit read is bit 15.
    ee_out(sc, FXP_EEPROM_EECS | FXP_EEPROM_EESK);
    if (ee_dout(sc)) reg = static_cast<uint16_t>(reg | (1 << (15 - x)));
    ee_out(sc, FXP_EEPROM_EECS);
  }
  ee_deselect(sc);
  return reg;
}

// Fills a 64-word part: 63 zero words, then a last word that alone makes the sum equal the
// checksum constant. The value 48 is binary 110000, the same address pattern fxp_eeprom_putword
// sends first for a six-bit part.
void blank_eeprom_init(fxp_softc *sc) {
  fxp_eraseop_eeprom(sc, 48);
  const uint16_t zero = 0;
  for (int i = 0; i < 63; i++) fxp_eeprom_putword(sc, i, zero);
  fxp_eeprom_putword(sc, 63, kChecksumBlankEeprom);
  fxp_eraseop_eeprom(sc, 0);
}

}  // namespace

extern "C" {

uint8_t fxp_csr_read_1(struct fxp_softc *sc, uint32_t off) { return static_cast<uint8_t>(csr_in(sc, off, 1)); }
uint16_t fxp_csr_read_2(struct fxp_softc *sc, uint32_t off) { return static_cast<uint16_t>(csr_in(sc, off, 2)); }
uint32_t fxp_csr_read_4(struct fxp_softc *sc, uint32_t off) { return csr_in(sc, off, 4); }
void fxp_csr_write_1(struct fxp_softc *sc, uint32_t off, uint8_t v) { csr_out(sc, off, 1, v); }
void fxp_csr_write_2(struct fxp_softc *sc, uint32_t off, uint16_t v) { csr_out(sc, off, 2, v); }
void fxp_csr_write_4(struct fxp_softc *sc, uint32_t off, uint32_t v) { csr_out(sc, off, 4, v); }

void fxp_scb_wait(struct fxp_softc *sc) {
  // Waits up to 10000 times 2 microseconds, about 20 ms, for the controller to clear the command
  // byte. A timeout is only printed: callers get no result and carry on.
  for (int i = 10000; i > 0; i--) {
    if (fxp_csr_read_1(sc, FXP_CSR_SCB_COMMAND) == 0) return;
    DELAY(2);
  }
  printf("SCB timeout: 0x%x 0x%x 0x%x 0x%x\n", fxp_csr_read_1(sc, FXP_CSR_SCB_COMMAND),
         fxp_csr_read_1(sc, FXP_CSR_SCB_STATACK), fxp_csr_read_1(sc, FXP_CSR_SCB_RUSCUS),
         fxp_csr_read_2(sc, FXP_CSR_FLOWCONTROL));
}

// The controller acts as soon as this byte is written, so the caller first waits with
// fxp_scb_wait, then puts an argument, if the command has one, in the general pointer register.
void fxp_scb_cmd(struct fxp_softc *sc, uint8_t cmd) { fxp_csr_write_1(sc, FXP_CSR_SCB_COMMAND, cmd); }

void fxp_dma_wait(struct fxp_softc *sc, volatile uint16_t *status, bus_dma_tag_t tag, bus_dmamap_t map) {
  (void)sc;
  // The caller clears the status word before starting the command, or an old completion bit would
  // end the wait at once. Syncing before each look makes the controller's write visible to the
  // CPU. The wait gives up after about 20 ms with a message and no error result.
  bus_dmamap_sync(tag, map, DMA_SYNC_POST_READ);
  for (int i = 9999; i > 0; i--) {
    if (*status & FXP_CB_STATUS_C) return;
    DELAY(2);
    bus_dmamap_sync(tag, map, DMA_SYNC_POST_READ);
  }
  printf("DMA timeout\n");
}

void fxp_eeprom_shiftin(struct fxp_softc *sc, int data, int length) {
  // Sends the highest bit first: for length 3 the mask runs 4, 2, 1. The data line is set while
  // the clock is low and held through the pulse, since the part takes the bit on the rising edge.
  for (int x = 1 << (length - 1); x != 0; x >>= 1) {
    const uint16_t bit = (data & x) ? FXP_EEPROM_EEDI : 0;
    ee_out(sc, FXP_EEPROM_EECS | bit);
    ee_out(sc, FXP_EEPROM_EECS | bit | FXP_EEPROM_EESK);
    ee_out(sc, FXP_EEPROM_EECS | bit);
  }
}

uint16_t fxp_eeprom_getword(struct fxp_softc *sc, int offset, int autosize) { return getword(sc, offset, autosize != 0); }

void fxp_eeprom_putword(struct fxp_softc *sc, int offset, uint16_t data) {
  // One word takes four commands, separated by deselection: enable writing, write, poll for
  // completion, disable writing again. The enable is told apart from the disable by its address:
  // the two top bits set, 48 for six bits, against 0.
  ee_out(sc, FXP_EEPROM_EECS);
  fxp_eeprom_shiftin(sc, FXP_EEPROM_OPC_ERASE, 3);
  fxp_eeprom_shiftin(sc, 3 << (sc->eeprom_size - 2), sc->eeprom_size);
  ee_deselect(sc);
  ee_out(sc, FXP_EEPROM_EECS);
  fxp_eeprom_shiftin(sc, FXP_EEPROM_OPC_WRITE, 3);
  fxp_eeprom_shiftin(sc, offset, sc->eeprom_size);
  fxp_eeprom_shiftin(sc, data, 16);
  ee_deselect(sc);
  ee_out(sc, FXP_EEPROM_EECS);
  // After being selected again the part holds its output low while it programs the cell and raises
  // it when done. The poll lasts at most 1000 times 50 microseconds, or 50 ms, and then goes on
  // without reporting.
  for (int i = 0; i < 1000; i++) {
    if (ee_dout(sc)) break;
    DELAY(50);
  }
  ee_deselect(sc);
  ee_out(sc, FXP_EEPROM_EECS);
  fxp_eeprom_shiftin(sc, FXP_EEPROM_OPC_ERASE, 3);
  fxp_eeprom_shiftin(sc, 0, sc->eeprom_size);
  ee_deselect(sc);
}

void fxp_eraseop_eeprom(struct fxp_softc *sc, int value) {
  ee_out(sc, FXP_EEPROM_EECS);
  fxp_eeprom_shiftin(sc, FXP_EEPROM_OPC_ERASE, 3);
  fxp_eeprom_shiftin(sc, value, 6);
  ee_deselect(sc);
}

void fxp_autosize_eeprom(struct fxp_softc *sc) {
  // Eight is the widest address tried, and getword lowers it to what the part answers to. This has
  // to come before other EEPROM access, because getword and fxp_eeprom_putword count address bits
  // with eeprom_size.
  sc->eeprom_size = 8;
  (void)getword(sc, 0, true);
}

void fxp_read_eeprom(struct fxp_softc *sc, uint16_t *data, int offset, int words) {
  for (int i = 0; i < words; i++) {
    data[i] = getword(sc, offset + i, false);
    // Only the first word of a read starting at word 0 or word 6 is tested for a blank part; other
    // reads return what the EEPROM holds.
    if (i != 0 || (offset != 0 && offset != 6)) continue;
    // The test uses the value as first read, before the fill below changes the EEPROM. 0xFFFF
    // triggers the fill; both 0xFFFF and 0 then go on to the substitute result.
    const uint16_t first = data[0];
    if (first == 0xFFFF) blank_eeprom_init(sc);
    if (first != 0xFFFF && first != 0) continue;
    if (offset == 6) {
      // The loop goes on after this, so further words of the request come from the EEPROM.
      data[0] = 0x4701;  // PHY 1 of type 7
    } else {
      printf("fxp: Could not derive MAC address from EEPROM\n");
      // The whole buffer is cleared, so a caller sees an all-zero address rather than a partly
      // read one.
      memset(data, 0, sizeof(uint16_t) * static_cast<size_t>(words));
      return;
    }
  }
}

void fxp_write_eeprom(struct fxp_softc *sc, const uint16_t *data, int offset, int words) {
  for (int i = 0; i < words; i++) fxp_eeprom_putword(sc, offset + i, data[i]);
}

// ---- PHY ----

int fxp_phy_read(struct fxp_softc *sc, int reg) {
  // The PHY address goes to bit 21 and the register number to bit 16; this one write starts the
  // transfer. For PHY 1 and register 4 the fields add 0x200000 and 0x40000.
  fxp_csr_write_4(sc, FXP_CSR_MDICONTROL,
                  FXP_MDI_READ | static_cast<uint32_t>(sc->phy_addr) << 21 | static_cast<uint32_t>(reg) << 16);
  uint32_t value = 0;
  int count = 10000;
  while (!((value = fxp_csr_read_4(sc, FXP_CSR_MDICONTROL)) & FXP_MDI_READY) && count-- > 0) DELAY(10);
  // About 100 ms of polling, 10000 times 10 microseconds, is allowed. The result is the low 16
  // bits of the last value read, even after a timeout, so a caller can't tell a failed read from
  // its value.
  if (count <= 0) printf("fxp_miibus_readreg: timed out\n");
  return static_cast<int>(value & 0xFFFF);
}

void fxp_phy_write(struct fxp_softc *sc, int reg, int value) {
  fxp_csr_write_4(sc, FXP_CSR_MDICONTROL,
                  FXP_MDI_WRITE | static_cast<uint32_t>(sc->phy_addr) << 21 | static_cast<uint32_t>(reg) << 16 |
                      (static_cast<uint32_t>(value) & 0xFFFF));
  int count = 10000;
  while (!(fxp_csr_read_4(sc, FXP_CSR_MDICONTROL) & FXP_MDI_READY) && count-- > 0) DELAY(10);
  if (count <= 0) printf("fxp_miibus_writereg: timed out\n");
}

int fxp_miibus_readreg(struct device *dev, int phy, int reg) {
  auto *sc = static_cast<fxp_softc *>(device_get_softc(dev));
  // fxp_phy_read takes the address from the softc, so it is swapped for the call and put back. In
  // between other PHY access would go to the wrong address, which is why the softc mutex matters
  // here.
  const int saved = sc->phy_addr;
  sc->phy_addr = phy;
  const int v = fxp_phy_read(sc, reg);
  sc->phy_addr = saved;
  return v;
}

void fxp_miibus_writereg(struct device *dev, int phy, int reg, int value) {
  auto *sc = static_cast<fxp_softc *>(device_get_softc(dev));
  const int saved = sc->phy_addr;
  sc->phy_addr = phy;
  fxp_phy_write(sc, reg, value);
  sc->phy_addr = saved;
}

void fxp_dma_map_addr(void *arg, bus_dma_segment_t *segs, int nseg, int error) {
  // Each area is handed to the controller as one start address, so more than one segment is
  // refused. The target is then left untouched, so a caller that needs a known value sets it
  // first.
  if (error != 0 || nseg != 1) return;
  *static_cast<bus_addr_t *>(arg) = segs[0].ds_addr;
}

// ---- Attach-time set-up ----

int fxp_hw_attach(struct fxp_softc *sc, uint16_t device, int pci_revision, uint32_t pci_command, int cachelnsz) {
  // The order is fixed: reset the chip, size the EEPROM, then read it. A failure returns at once
  // and leaves what was allocated in the softc, where fxp_release finds it by testing each
  // pointer.
  selective_reset(sc);
  fxp_autosize_eeprom(sc);
  uint16_t word;
  sc->revision = pci_revision;
  if (!sc->ich5) {
    fxp_read_eeprom(sc, &word, 5, 1);
    // A high byte of 1 in word 5 overrides the PCI revision, and the tests below then treat the
    // part as the oldest kind, without the extended features.
    if ((word >> 8) == 1) sc->revision = 1;
  }

  if (!sc->ich5 && (device == 0x2449 || (device >= 0x1031 && device <= 0x1038) || sc->revision >= 8)) {
    fxp_read_eeprom(sc, &word, 10, 1);
    if (word & 0x02) {
      printf("Disabling dynamic standby mode in EEPROM\n");
      word = static_cast<uint16_t>(word & ~0x02);
      fxp_write_eeprom(sc, &word, 10, 1);
      printf("New EEPROM ID: 0x%x\n", word);
      // Index of the last word: 63 for six address bits, 255 for eight. The loop below sums the
      // words before it.
      const int last = (1 << sc->eeprom_size) - 1;
      uint16_t sum = 0;
      for (int i = 0; i < last; i++) {
        uint16_t w;
        fxp_read_eeprom(sc, &w, i, 1);
        sum = static_cast<uint16_t>(sum + w);
      }
      uint16_t old;
      fxp_read_eeprom(sc, &old, last, 1);
      // Chosen so that it and the sum add up to 0xBABA modulo 65536. A sum of 0xC000 gives 0xFABA,
      // since 0xC000 + 0xFABA = 0x1BABA.
      const uint16_t fixed = static_cast<uint16_t>(kChecksumBlankEeprom - sum);
      fxp_write_eeprom(sc, &fixed, last, 1);
      printf("EEPROM checksum @ 0x%x: 0x%x -> 0x%x\n", last, old, fixed);
      sc->flags |= FXP_FLAG_EEPROM_WRITTEN;
    }
  }

  if (sc->revision == 1) {
    sc->flags |= FXP_FLAG_SAVE_BAD;
  } else {
    // Memory-write-and-invalidate works in whole cache lines, so it needs both the PCI command bit
    // and a known cache line size.
    if ((pci_command & 0x10) && cachelnsz != 0) sc->flags |= FXP_FLAG_MWI_ENABLE;
    sc->flags |= FXP_FLAG_EXT_TXCB | FXP_FLAG_LONG_PKT_EN;
  }
  // Descriptor size, transmit command and flag are set as a group. tbd_of, tbd_offset and
  // build_config go by the flag alone, so a mismatch would make driver and controller disagree on
  // the layout in memory.
  if (sc->revision >= 12 && sc->revision <= 16) {
    sc->rfa_size = FXP_RFAX_LEN;
    sc->tx_cmd = FXP_CB_COMMAND_IPCBXMIT;
    sc->flags |= FXP_FLAG_EXT_RFA;
  } else {
    sc->rfa_size = FXP_RFA_LEN;
    sc->tx_cmd = FXP_CB_COMMAND_XMIT;
  }
  // The extended form uses the space of the first buffer descriptor for its parse fields, which
  // leaves one segment fewer per frame.
  sc->maxtxseg = (sc->flags & FXP_FLAG_EXT_RFA) ? FXP_NTXSEG - 1 : FXP_NTXSEG;

  device_t dev = sc->dev;
  // Addresses stay below 4 GB because the controller's address fields are 32 bits wide. The first
  // tag asks for an alignment of only 2, since receive descriptors start two bytes into their
  // cluster; it serves transmit and receive maps alike.
  if (bus_dma_tag_create(nullptr, 2, 0, BUS_SPACE_MAXADDR_32BIT, BUS_SPACE_MAXADDR, nullptr, nullptr,
                         kMaxTxLen * static_cast<uint32_t>(sc->maxtxseg), sc->maxtxseg, kMaxTxLen, 0, busdma_lock_mutex,
                         &Giant, &sc->fxp_mtag) != 0 ||
      bus_dma_tag_create(nullptr, 4, 0, BUS_SPACE_MAXADDR_32BIT, BUS_SPACE_MAXADDR, nullptr, nullptr,
                         sizeof(fxp_stats), 1, sizeof(fxp_stats), 0, busdma_lock_mutex, &Giant, &sc->fxp_stag) != 0 ||
      bus_dma_tag_create(nullptr, 4, 0, BUS_SPACE_MAXADDR_32BIT, BUS_SPACE_MAXADDR, nullptr, nullptr, FXP_TXCB_SZ, 1,
                         FXP_TXCB_SZ, 0, busdma_lock_mutex, &Giant, &sc->cbl_tag) != 0 ||
      bus_dma_tag_create(nullptr, 4, 0, BUS_SPACE_MAXADDR_32BIT, BUS_SPACE_MAXADDR, nullptr, nullptr,
                         sizeof(fxp_cb_mcs), 1, sizeof(fxp_cb_mcs), 0, busdma_lock_mutex, &Giant, &sc->mcs_tag) != 0) {
    device_printf(dev, "could not allocate dma tag\n");
    return ENOMEM;
  }
  void *va;
  if (bus_dmamem_alloc(sc->fxp_stag, &va, DMA_NOWAIT, &sc->fxp_smap) != 0) return ENOMEM;
  sc->fxp_stats = static_cast<fxp_stats *>(va);
  if (bus_dmamap_load(sc->fxp_stag, sc->fxp_smap, va, sizeof(fxp_stats), fxp_dma_map_addr, &sc->stats_addr, 0) != 0) {
    device_printf(dev, "could not map the stats buffer\n");
    return ENOMEM;
  }
  memset(va, 0, sizeof(fxp_stats));
  if (bus_dmamem_alloc(sc->cbl_tag, &va, DMA_NOWAIT, &sc->cbl_map) != 0) return ENOMEM;
  sc->fxp_desc_cbl = static_cast<fxp_cb_tx *>(va);
  memset(va, 0, FXP_TXCB_SZ);
  if (bus_dmamap_load(sc->cbl_tag, sc->cbl_map, va, FXP_TXCB_SZ, fxp_dma_map_addr, &sc->cbl_addr, 0) != 0) {
    device_printf(dev, "could not map DMA memory\n");
    return ENOMEM;
  }
  if (bus_dmamem_alloc(sc->mcs_tag, &va, DMA_NOWAIT, &sc->mcs_map) != 0) return ENOMEM;
  sc->mcsp = static_cast<fxp_cb_mcs *>(va);
  memset(va, 0, sizeof(fxp_cb_mcs));
  if (bus_dmamap_load(sc->mcs_tag, sc->mcs_map, va, sizeof(fxp_cb_mcs), fxp_dma_map_addr, &sc->mcs_addr, 0) != 0) {
    device_printf(dev, "can't map the multicast setup command\n");
    return ENOMEM;
  }

  for (int i = 0; i < FXP_NTXCB; i++) {
    // Ring entry i and command block i stay paired from here on; fxp_init_body rebuilds the links
    // but relies on this pointer.
    sc->tx_list[i].tx_cb = &sc->fxp_desc_cbl[i];
    if (bus_dmamap_create(sc->fxp_mtag, 0, &sc->tx_list[i].tx_map) != 0) {
      device_printf(dev, "can't create DMA map for TX\n");
      return ENOMEM;
    }
  }
  // The spare map lets fxp_add_rfabuf load a new cluster before giving up the old mapping. It has
  // to exist before the receive loop below.
  if (bus_dmamap_create(sc->fxp_mtag, 0, &sc->spare_map) != 0) {
    device_printf(dev, "can't create spare DMA map\n");
    return ENOMEM;
  }
  sc->rx_head = sc->rx_tail = nullptr;
  for (int i = 0; i < FXP_NRFABUFS; i++) {
    fxp_rx *rxp = &sc->rx_list[i];
    if (bus_dmamap_create(sc->fxp_mtag, 0, &rxp->rx_map) != 0) {
      device_printf(dev, "can't create DMA map for RX\n");
      return ENOMEM;
    }
    if (fxp_add_rfabuf(sc, rxp, nullptr) != 0) return ENOMEM;
  }
  return 0;
}

void fxp_release(struct fxp_softc *sc) {
  // Each pointer is tested and then cleared, so this works after an incomplete attach and finds
  // nothing on a second call. Maps go before their tags, as a tag can't be destroyed while it
  // still has maps.
  for (int i = 0; i < FXP_NRFABUFS; i++) {
    fxp_rx *rxp = &sc->rx_list[i];
    if (rxp->rx_mbuf != nullptr) {
      bus_dmamap_unload(sc->fxp_mtag, rxp->rx_map);
      m_freem(rxp->rx_mbuf);
      rxp->rx_mbuf = nullptr;
    }
    if (rxp->rx_map != nullptr) (void)bus_dmamap_destroy(sc->fxp_mtag, rxp->rx_map);
    rxp->rx_map = nullptr;
  }
  sc->rx_head = sc->rx_tail = nullptr;
  if (sc->spare_map != nullptr) (void)bus_dmamap_destroy(sc->fxp_mtag, sc->spare_map);
  sc->spare_map = nullptr;
  for (int i = 0; i < FXP_NTXCB; i++) {
    fxp_tx *txp = &sc->tx_list[i];
    if (txp->tx_mbuf != nullptr) {
      bus_dmamap_unload(sc->fxp_mtag, txp->tx_map);
      m_freem(txp->tx_mbuf);
      txp->tx_mbuf = nullptr;
    }
    if (txp->tx_map != nullptr) (void)bus_dmamap_destroy(sc->fxp_mtag, txp->tx_map);
    txp->tx_map = nullptr;
  }
  // Holds the addresses of the softc fields rather than their values, so the loop can clear the
  // softc's own pointers.
  struct area {
    bus_dma_tag_t *tag;
    bus_dmamap_t *map;
    void **va;
  } areas[] = {{&sc->fxp_stag, &sc->fxp_smap, reinterpret_cast<void **>(&sc->fxp_stats)},
               {&sc->cbl_tag, &sc->cbl_map, reinterpret_cast<void **>(&sc->fxp_desc_cbl)},
               {&sc->mcs_tag, &sc->mcs_map, reinterpret_cast<void **>(&sc->mcsp)}};
  for (const area &a : areas) {
    if (*a.va != nullptr) {
      bus_dmamap_unload(*a.tag, *a.map);
      bus_dmamem_free(*a.tag, *a.va, *a.map);
      *a.va = nullptr;
    }
    if (*a.tag != nullptr) (void)bus_dma_tag_destroy(*a.tag);
    *a.tag = nullptr;
  }
  if (sc->fxp_mtag != nullptr) (void)bus_dma_tag_destroy(sc->fxp_mtag);
  sc->fxp_mtag = nullptr;
}

// ---- Receive buffers ----

int fxp_add_rfabuf(struct fxp_softc *sc, struct fxp_rx *rxp, struct mbuf *m) {
  // Puts a node at the tail of the receive list, with a new cluster when m is null or with the one
  // passed in. The node must not be on the list already. A failed load frees m, so the caller must
  // not use it again.
  if (m == nullptr) {
    m = m_getclust(M_NOWAIT, MT_DATA, M_PKTHDR);
    if (m == nullptr) return ENOBUFS;
  }
  // A reused cluster has m_data somewhere behind the descriptor, so it is set back to the start
  // before the layout is made again.
  m->m_data = m->m_ext.ext_buf;
  auto *rfa = reinterpret_cast<fxp_rfa *>(m->m_data + 2);
  m->m_data += 2 + sc->rfa_size;
  memset(rfa, 0, static_cast<size_t>(sc->rfa_size));
  // Space for frame data: a 16-byte descriptor would leave 2046 - 16 = 2030 bytes.
  rfa->size = static_cast<uint16_t>(kRfaBufLen - sc->rfa_size);
  rfa->rfa_status = 0;
  // The new node becomes the tail, so it carries the end-of-list mark until another one is linked
  // behind it.
  rfa->rfa_control = FXP_RFA_CONTROL_EL;
  rfa->actual_size = 0;
  memset(rfa->link_addr, 0xFF, 4);
  memset(rfa->rbd_addr, 0xFF, 4);

  bus_addr_t addr = 0;
  const int error = bus_dmamap_load(sc->fxp_mtag, sc->spare_map, rfa, kRfaBufLen, fxp_dma_map_addr, &addr, DMA_NOWAIT);
  if (error != 0) {
    // When the node's own cluster fails to load, the node must forget it, or it would keep
    // pointing at a freed mbuf.
    if (rxp->rx_mbuf == m) {
      bus_dmamap_unload(sc->fxp_mtag, rxp->rx_map);
      rxp->rx_mbuf = nullptr;
    }
    m_freem(m);
    return error;
  }
  // A node with an mbuf has a loaded map. It is unloaded before the swap, so the map that becomes
  // the spare is empty for the next load. For a received frame this is where its cluster leaves
  // the controller's reach.
  if (rxp->rx_mbuf != nullptr) bus_dmamap_unload(sc->fxp_mtag, rxp->rx_map);
  bus_dmamap_t old = rxp->rx_map;
  rxp->rx_map = sc->spare_map;
  sc->spare_map = old;
  rxp->rx_mbuf = m;
  rxp->rx_addr = addr;
  bus_dmamap_sync(sc->fxp_mtag, rxp->rx_map, DMA_SYNC_PRE_READ | DMA_SYNC_PRE_WRITE);

  rxp->rx_next = nullptr;
  if (sc->rx_head != nullptr) {
    fxp_rfa *tail = rfa_of(sc->rx_tail);
    // Written byte by byte, low byte first, because the descriptor isn't four-byte aligned:
    // 0x12345678 is stored as 78 56 34 12. The link goes in before the end mark is cleared, so the
    // controller doesn't run past the old tail without a valid address.
    for (int i = 0; i < 4; i++) tail->link_addr[i] = static_cast<uint8_t>(addr >> (8 * i));
    tail->rfa_control = 0;
    bus_dmamap_sync(sc->fxp_mtag, sc->rx_tail->rx_map, DMA_SYNC_PRE_WRITE);
    sc->rx_tail->rx_next = rxp;
  } else {
    sc->rx_head = rxp;
  }
  sc->rx_tail = rxp;
  return 0;
}

// ---- Transmit ----

int fxp_encap(struct fxp_softc *sc, struct mbuf *m) {
  // The frame goes into the block behind tx_last. Until the end of the function the queue fields
  // stay as they are, so a failure leaves the ring usable. The mbuf is consumed either way: on -1
  // it has been freed.
  fxp_tx *txp = sc->tx_last->tx_next;
  fxp_cb_tx *cb = txp->tx_cb;
  auto *raw = reinterpret_cast<uint8_t *>(cb);
  if (sc->flags & FXP_FLAG_EXT_RFA) {
    raw[FXP_TX_IPCB_HWPARSE] = 1;
    // The packet header of this system carries no checksum request (its
    // third word is a logical-unit index where a path sets it), so no
    // frame asks the controller for TCP or UDP checksums.
    raw[FXP_TX_IPCB_SCHEDULE] = 0;
  }
  // Empty mbufs take no segment and aren't counted. A chain with more pieces than the block has
  // descriptors is copied into fewer mbufs first.
  int chained = 0;
  for (struct mbuf *n = m; n != nullptr; n = n->m_next)
    if (n->m_len > 0) chained++;
  if (chained > sc->maxtxseg) {
    struct mbuf *d = m_defrag(m, M_NOWAIT);
    if (d == nullptr) {
      m_freem(m);
      return -1;
    }
    m = d;
  }
  bus_dma_segment_t segs[FXP_NTXSEG];
  int nseg = 0;
  const int error = bus_dmamap_load_mbuf_sg(sc->fxp_mtag, txp->tx_map, m, segs, &nseg, 0);
  if (error != 0) {
    device_printf(sc->dev, "can't map mbuf (error %d)\n", error);
    m_freem(m);
    return -1;
  }
  fxp_tbd *tbd = tbd_of(sc, cb);
  for (int i = 0; i < nseg; i++) {
    tbd[i].tb_addr = static_cast<uint32_t>(segs[i].ds_addr);
    tbd[i].tb_size = static_cast<uint32_t>(segs[i].ds_len);
  }
  cb->tbd_number = static_cast<uint8_t>(nseg);
  bus_dmamap_sync(sc->fxp_mtag, txp->tx_map, DMA_SYNC_PRE_WRITE);
  txp->tx_mbuf = m;
  // The completion bit from the block's last use has to go, or fxp_txeof would free the frame
  // before it was sent.
  cb->hdr.cb_status = 0;
  // No frame data lies in the block itself; the controller fetches it through the buffer
  // descriptors.
  cb->byte_count = 0;
  // The suspend bit stops the command unit after this block, so it doesn't run into blocks that
  // aren't filled in yet.
  cb->hdr.cb_command = static_cast<uint16_t>(sc->tx_cmd | FXP_CB_COMMAND_SF | FXP_CB_COMMAND_S);
  if (sc->tx_queued == kIntrEvery - 1) {
    cb->hdr.cb_command |= FXP_CB_COMMAND_I;
    sc->timer_rec.ift_countdown = kWatchdogTx;
  }
  cb->tx_threshold = kTxThreshold;
  // The earlier block lets go of its suspend bit only now that its successor is complete, so the
  // unit can run through both. With an empty queue that block is finished and is left alone.
  if (sc->tx_queued != 0) sc->tx_last->tx_cb->hdr.cb_command &= static_cast<uint16_t>(~FXP_CB_COMMAND_S);
  if (sc->tx_queued == 0) sc->tx_first = txp;
  sc->tx_last = txp;
  sc->tx_queued++;
  ifd_t *ifd = &sc->ec.ed_ifd;
  if (!is_fxp_mode(sc, 3) && ifd->ifd_bpf != nullptr) bpf_ifdmtap(ifd, m, 0);
  return 0;
}

void fxp_start_body(struct fxp_softc *sc) {
  // Holding frames back while a multicast set-up waits lets the ring drain to zero, which
  // fxp_mc_setup needs.
  if (sc->need_mcsetup) return;
  ifd_t *ifd = &sc->ec.ed_ifd;
  ifqueue *q = &sc->snd;
  int queued_now = 0;
  while (q->ifq_head != nullptr && sc->tx_queued < FXP_NTXCB - kTxReserve) {
    struct mbuf *m;
    {
      // The queue mutex is held for the removal only. The loop's look at the head is made without
      // it, so the queue may turn out empty here and the null test is needed.
      mtx_guard g(&q->ifq_mtx);
      m = ifq_dequeue_locked(q);
      if (m == nullptr) break;
      if (!ifq_full(q))
        ifd->ifd_flags = static_cast<uint16_t>(ifd->ifd_flags & ~FXP_IFD_OACTIVE);
    }
    // Port index and length are taken before fxp_encap, which may free the mbuf or replace it.
    const int port = sc->ich5 ? ich5_lan_port_index(m) : -1;
    const int len = m->m_pkthdr.len;
    const bool ok = fxp_encap(sc, m) == 0;
    if (sc->ich5) ich5_lan_count_tx(sc, port, len, ok);
    if (!ok) break;
    queued_now++;
  }
  // The blocks must be visible to the controller before it resumes. One resume serves the whole
  // batch, since the suspend bit is left on its last block.
  sync_cbl(sc, DMA_SYNC_PRE_WRITE);
  if (queued_now != 0) {
    fxp_scb_wait(sc);
    fxp_scb_cmd(sc, FXP_SCB_COMMAND_CU_RESUME);
  }
}

void fxp_start(struct fxp_softc *sc) {
  mtx_guard g(&sc->sc_mtx);
  fxp_start_body(sc);
}

void fxp_txeof(struct fxp_softc *sc) {
  ifd_t *ifd = &sc->ec.ed_ifd;
  sync_cbl(sc, DMA_SYNC_POST_READ);
  fxp_tx *txp = sc->tx_first;
  // Blocks are taken back in ring order up to the first unfinished one. No-ops and the multicast
  // block have no mbuf: they lower tx_queued but don't count as packets.
  while (sc->tx_queued > 0 && (txp->tx_cb->hdr.cb_status & FXP_CB_STATUS_C)) {
    if (txp->tx_mbuf != nullptr) {
      fxp_stat_add64(ifd->ifd_stats, IFSTAT_OPACKETS, 1);
      fxp_stat_add64(ifd->ifd_stats, IFSTAT_OBYTES, static_cast<uint64_t>(txp->tx_mbuf->m_pkthdr.len));
      bus_dmamap_sync(sc->fxp_mtag, txp->tx_map, DMA_SYNC_POST_WRITE);
      bus_dmamap_unload(sc->fxp_mtag, txp->tx_map);
      m_freem(txp->tx_mbuf);
      txp->tx_mbuf = nullptr;
      tbd_of(sc, txp->tx_cb)[0].tb_addr = 0;
    }
    sc->tx_queued--;
    txp = txp->tx_next;
  }
  sc->tx_first = txp;
  sync_cbl(sc, DMA_SYNC_PRE_WRITE);
}

// ---- Interrupts ----

void fxp_intr(void *arg) {
  auto *sc = static_cast<fxp_softc *>(arg);
  mtx_guard g(&sc->sc_mtx);
  if (sc->suspended) return;
  for (;;) {
    const uint8_t statack = fxp_csr_read_1(sc, FXP_CSR_SCB_STATACK);
    // Zero means nothing is left to handle. 0xFF is also what a bus returns when the device
    // doesn't answer, so the loop ends instead of spinning.
    if (statack == 0 || statack == 0xFF) return;
    // Acknowledged before the work is done, so an event arriving meanwhile sets its bit again and
    // is picked up by the next pass.
    fxp_csr_write_1(sc, FXP_CSR_SCB_STATACK, statack);
    fxp_intr_body(sc, statack);
  }
}

void fxp_intr_body(struct fxp_softc *sc, uint8_t statack) {
  ifd_t *ifd = &sc->ec.ed_ifd;
  bool rnr = false;
  if (statack & FXP_SCB_STATACK_RNR) {
    rnr = true;
    sc->rnr++;
  }
  if (statack & (FXP_SCB_STATACK_CNA | FXP_SCB_STATACK_CXTNO)) {
    fxp_txeof(sc);
    sc->timer_rec.ift_countdown = 0;
    // Order matters: finished blocks are taken back first, then a waiting multicast set-up runs
    // and clears need_mcsetup, and only then can fxp_start_body queue frames again.
    if (sc->tx_queued == 0 && sc->need_mcsetup) fxp_mc_setup(sc);
    if (sc->snd.ifq_head != nullptr) fxp_start_body(sc);
  }
  if (!(statack & (FXP_SCB_STATACK_RNR | FXP_SCB_STATACK_FR))) return;
  for (;;) {
    fxp_rx *rxp = sc->rx_head;
    if (rxp == nullptr) break;
    struct mbuf *m = rxp->rx_mbuf;
    fxp_rfa *rfa = rfa_of(rxp);
    // The sync comes before the status is read, so the CPU sees the controller's descriptor and
    // data. The list is in fill order, so the first node without the completion bit ends the scan.
    bus_dmamap_sync(sc->fxp_mtag, rxp->rx_map, DMA_SYNC_POST_READ | DMA_SYNC_POST_WRITE);
    if (!(rfa->rfa_status & FXP_RFA_STATUS_C)) break;
    // The node leaves the head before fxp_add_rfabuf appends it at the tail with a new cluster;
    // the old cluster becomes the delivered packet.
    sc->rx_head = rxp->rx_next;
    rxp->rx_next = nullptr;
    const uint16_t status = rfa->rfa_status;
    // The low 14 bits are the byte count. Status and count lie in the cluster of m, so they are
    // read before that cluster is reused or handed on.
    const int total = rfa->actual_size & 0x3FFF;
    const int error = fxp_add_rfabuf(sc, rxp, nullptr);
    if (error == ENOBUFS) {
      // No fresh cluster: the frame is dropped and the node goes back on
      // the list with the cluster it had, so the list keeps every node.
      fxp_stat_add32(ifd->ifd_stats, FXP_STAT_IQDROPS, 1);
      (void)fxp_add_rfabuf(sc, rxp, m);
      break;
    }
    if (error != 0) {
      // The fresh cluster could not be loaded and is gone: the frame is
      // dropped and the node takes its own cluster back.
      (void)fxp_add_rfabuf(sc, rxp, m);
      continue;
    }
    // Frames shorter than an Ethernet header, longer than the buffer or with a CRC error are
    // freed. The node already has its new cluster, so the list isn't affected.
    if (total < 14 || total > kRfaBufLen - sc->rfa_size || (status & FXP_RFA_STATUS_CRC)) {
      m_freem(m);
      continue;
    }
    m->m_pkthdr.len = m->m_len = total;
    m->m_pkthdr.rcvif = null_ifl_idx;
    fxp_stat_add64(ifd->ifd_stats, IFSTAT_IPACKETS, 1);
    fxp_stat_add64(ifd->ifd_stats, IFSTAT_IBYTES, static_cast<uint64_t>(total));
    fxp_deliver(sc, m);
    // Tested after delivery, so a port suspended in the meantime gets no more register access from
    // here.
    if (sc->suspended) return;
  }
  // The list keeps every node even after a shortage, so the unit restarts.
  if (rnr && sc->rx_head != nullptr) {
    fxp_scb_wait(sc);
    // The head is now the first descriptor the controller hasn't filled, so reception goes on from
    // there.
    fxp_csr_write_4(sc, FXP_CSR_SCB_GENERAL, static_cast<uint32_t>(sc->rx_head->rx_addr));
    fxp_scb_cmd(sc, FXP_SCB_COMMAND_RU_START);
  }
}

// ---- Multicast set-up ----

void fxp_mc_setup(struct fxp_softc *sc) {
  // With blocks queued, the set-up is put off: a no-op with an interrupt request is appended, and
  // fxp_intr_body calls again once the ring is empty. A second call while one is waiting has
  // nothing to add.
  if (sc->tx_queued != 0) {
    if (sc->need_mcsetup) return;
    sc->need_mcsetup = 1;
    fxp_tx *txp = sc->tx_last->tx_next;
    txp->tx_mbuf = nullptr;
    txp->tx_cb->hdr.cb_status = 0;
    txp->tx_cb->hdr.cb_command = FXP_CB_COMMAND_NOP | FXP_CB_COMMAND_S | FXP_CB_COMMAND_I;
    sc->tx_last->tx_cb->hdr.cb_command &= static_cast<uint16_t>(~FXP_CB_COMMAND_S);
    sc->tx_last = txp;
    sc->tx_queued++;
    sync_cbl(sc, DMA_SYNC_PRE_WRITE);
    fxp_scb_wait(sc);
    fxp_scb_cmd(sc, FXP_SCB_COMMAND_CU_RESUME);
    sc->timer_rec.ift_countdown = kWatchdogTx;
    return;
  }
  sc->need_mcsetup = 0;
  fxp_cb_mcs *mcsp = sc->mcsp;
  mcsp->hdr.cb_status = 0;
  mcsp->hdr.cb_command = FXP_CB_COMMAND_MCAS | FXP_CB_COMMAND_S | FXP_CB_COMMAND_I;
  // After this block the controller goes on to ring block 0. The software link below, tx_next of
  // mcs_tx, points to the same block, and the two must agree.
  mcsp->hdr.link_addr = static_cast<uint32_t>(sc->cbl_addr);
  (void)fxp_addr_filter(sc, FXP_MAXMCAST);
  sc->mcs_tx.tx_cb = reinterpret_cast<fxp_cb_tx *>(mcsp);
  sc->mcs_tx.tx_next = &sc->tx_list[0];
  sc->mcs_tx.tx_mbuf = nullptr;
  // The set-up block becomes the whole queue, counted as one entry, so the next fxp_encap fills
  // tx_list[0].
  sc->tx_first = sc->tx_last = &sc->mcs_tx;
  sc->tx_queued = 1;
  // A start command needs a command unit that isn't running, so this waits up to about 1 ms for it
  // to go idle or suspend.
  int count = 100;
  while ((fxp_csr_read_1(sc, FXP_CSR_SCB_RUSCUS) >> 6) == FXP_SCB_CUS_ACTIVE && --count) DELAY(10);
  if (count == 0) {
    printf("command queue timeout\n");
    return;
  }
  fxp_scb_wait(sc);
  bus_dmamap_sync(sc->mcs_tag, sc->mcs_map, DMA_SYNC_PRE_WRITE);
  fxp_csr_write_4(sc, FXP_CSR_SCB_GENERAL, static_cast<uint32_t>(sc->mcs_addr));
  fxp_scb_cmd(sc, FXP_SCB_COMMAND_CU_START);
  // Waiting here means the command is finished on return, which lets fxp_init_body start the ring
  // right afterwards. The completion interrupt takes the block off the queue later.
  fxp_dma_wait(sc, &mcsp->hdr.cb_status, sc->mcs_tag, sc->mcs_map);
  sc->timer_rec.ift_countdown = kWatchdogMc;
}

// ---- Initialisation and stop ----

const uint8_t fxp_cb_config_template[30] = {0x00, 0x00, 0x80, 0x02, 0xff, 0xff, 0xff, 0xff, 0x16, 0x08,
                                            0x00, 0x00, 0x00, 0x80, 0xb2, 0x03, 0x01, 0x00, 0x26, 0x00,
                                            0x60, 0x00, 0xf2, 0x48, 0x00, 0x40, 0xf3, 0x00, 0x3f, 0x05};

}  // extern "C"

namespace {

// The configure bytes from the controller's flags and the port's modes.
void build_config(fxp_softc *sc, uint8_t *c, bool promisc) {
  const uint32_t f = sc->flags;
  // The number of configure bytes the controller reads. With 22 it takes c[0] to c[21], so c[22]
  // counts only in the extended form.
  c[0] = (f & FXP_FLAG_EXT_RFA) ? 32 : 22;
  c[1] = 0x08;
  c[2] = 0x00;
  c[3] = (f & FXP_FLAG_MWI_ENABLE) ? 0x01 : 0x00;
  c[4] = c[5] = 0x00;
  // A revision 1 part, without extended blocks and with the save-bad flag, gets 0x22 + 0x10 + 0x80
  // = 0xB2; a later one outside promiscuous mode gets 0x22.
  c[6] = static_cast<uint8_t>(0x22 | (!(f & FXP_FLAG_EXT_TXCB) ? 0x10 : 0) |
                              ((promisc || (f & FXP_FLAG_SAVE_BAD)) ? 0x80 : 0));
  c[7] = static_cast<uint8_t>(0x02 | (!promisc ? 0x01 : 0) | ((f & FXP_FLAG_EXT_RFA) ? 0x20 : 0));
  c[8] = 0x01;
  c[9] = 0x00;
  // The mode fills the top two bits: 0 gives 0x2E, 1 gives 0x6E, 2 gives 0xAE.
  c[10] = static_cast<uint8_t>(0x2E + sc->loopback_mode * 0x40);
  c[11] = 0x00;
  c[12] = 0x60;
  c[13] = 0x00;
  c[14] = 0xF2;
  // The ICH5 controller always receives everything: its ports filter.
  c[15] = static_cast<uint8_t>(0x48 | ((promisc || sc->ich5) ? 0x01 : 0));
  c[16] = 0x00;
  c[17] = 0x40;
  // With long packets enabled this is 0xBB normally and 0xBA in promiscuous mode.
  c[18] = static_cast<uint8_t>(0xB2 | (!promisc ? 0x01 : 0) | ((f & FXP_FLAG_LONG_PKT_EN) ? 0x08 : 0));
  c[19] = 0x80;
  c[20] = static_cast<uint8_t>(0x3F | (sc->multi_addr ? 0x40 : 0));
  c[21] = 0x05;
  c[22] = (f & FXP_FLAG_EXT_RFA) ? 0x01 : 0x00;
}

// One row per fixed mode, duplex 1 being half and 2 full. The first PHY value advertises that
// mode, the second is the control register: 0x2000 selects 100 Mb/s and 0x0100 full duplex, so
// 0x2100 is both.
constexpr struct {
  uint64_t speed;
  uint8_t duplex;
  uint16_t anar, bmcr;
} kForcedMedia[] = {
    {10000000, 1, 0x0021, 0x0000},
    {10000000, 2, 0x0040, 0x0100},
    {100000000, 1, 0x0080, 0x2000},
    {100000000, 2, 0x0100, 0x2100},
};

void media_setup(fxp_softc *sc) {
  // The defaults advertise the four 10 and 100 Mb/s modes and restart auto-negotiation. They stay
  // in force when bit 0x4 of cfg_media is set, or when no row matches the speed and duplex.
  uint16_t anar = 0x01E1, bmcr = 0x1200;
  if (!(sc->cfg_media & 0x4))
    for (const auto &r : kForcedMedia)
      if (r.speed == sc->cfg_speed && r.duplex == sc->cfg_duplex) {
        sc->tick_state = 2;
        anar = r.anar, bmcr = r.bmcr;
      }
  // The advertisement is written first, because the control write may start a negotiation that
  // uses it. The status read afterwards clears the latched link state.
  fxp_phy_write(sc, 4, anar);
  fxp_phy_write(sc, 0, bmcr);
  (void)fxp_phy_read(sc, 1);
}

void phy_start(fxp_softc *sc) {
  ifd_t *ifd = &sc->ec.ed_ifd;
  // The PHY is reset only while tick_state is 0. Later initialisations keep the link settings and
  // just set state 2.
  if (sc->tick_state != 0) {
    sc->tick_state = 2;
    return;
  }
  // Bit 15 resets the PHY and clears itself when the reset is done. The poll is bounded, so a PHY
  // that doesn't answer can't hang the start.
  fxp_phy_write(sc, 0, 0x8000);
  for (int i = 0; i <= 200000; i++) {
    if (!(fxp_phy_read(sc, 0) & 0x8000)) break;
    DELAY(5);
  }
  sc->tick_state = 1;
  // The ICH5 controller faces the switch's port 9 at 100 Mb/s full duplex.
  if (sc->ich5 && !sc->initialized) {
    sc->cfg_speed = 100000000;
    sc->cfg_duplex = 2;
  }
  ifd->ifd_flags = static_cast<uint16_t>(ifd->ifd_flags | FXP_IFD_NOLINK);
  ifd->ifd_status |= FXP_IFS_LINKDOWN;
  sc->link_wait = 0;
  switch (sc->phy_type) {
    case 4:
    case 10:
      fxp_phy_write(sc, 23, fxp_phy_read(sc, 23) | 0x422);
      media_setup(sc);
      break;
    case 7: media_setup(sc); break;
    default:
      // Type 0 at address 0 passes without a warning.
      if (sc->phy_type != 0 || sc->phy_addr != 0)
        printf("%s: warning: unsupported PHY,type = %d, addr = %d\n", ifd->ifd_name, sc->phy_type, sc->phy_addr);
      break;
  }
}

}  // namespace

extern "C" {

void fxp_init_body(struct fxp_softc *sc) {
  ifd_t *ifd = &sc->ec.ed_ifd;
  // Starts from a reset chip with an empty transmit ring and a freshly linked receive list, whose
  // head is given to the receive unit near the end.
  fxp_stop(sc);
  const bool promisc = (ifd->ifd_status & FXP_IFS_PROMISC) != 0;

  fxp_scb_wait(sc);
  // A base of zero for both units makes the link and block addresses plain 32-bit bus addresses.
  // The register keeps its value for the second command.
  fxp_csr_write_4(sc, FXP_CSR_SCB_GENERAL, 0);
  fxp_scb_cmd(sc, FXP_SCB_COMMAND_CU_BASE);
  fxp_scb_wait(sc);
  fxp_scb_cmd(sc, FXP_SCB_COMMAND_RU_BASE);

  bus_dmamap_sync(sc->fxp_stag, sc->fxp_smap, DMA_SYNC_PRE_READ);
  fxp_scb_wait(sc);
  fxp_csr_write_4(sc, FXP_CSR_SCB_GENERAL, static_cast<uint32_t>(sc->stats_addr));
  fxp_scb_cmd(sc, FXP_SCB_COMMAND_CU_DUMP_ADR);

  // The configure command borrows the memory of the first ring block, which is free at this point;
  // the ring is built over it further down.
  auto *raw = reinterpret_cast<uint8_t *>(sc->fxp_desc_cbl);
  memcpy(raw, fxp_cb_config_template, sizeof fxp_cb_config_template);
  auto *cfg = reinterpret_cast<fxp_cb_config *>(raw);
  cfg->hdr.cb_status = 0;
  cfg->hdr.cb_command = FXP_CB_COMMAND_CONFIG | FXP_CB_COMMAND_EL;
  cfg->hdr.link_addr = 0xFFFFFFFF;
  // The template ends at byte 29, while build_config writes c[0] to c[22] at bytes 8 to 30.
  raw[30] = 0;
  build_config(sc, raw + 8, promisc);
  if (!sc->ich5) fxp_scb_wait(sc);
  sync_cbl(sc, DMA_SYNC_PRE_WRITE);
  fxp_csr_write_4(sc, FXP_CSR_SCB_GENERAL, static_cast<uint32_t>(sc->cbl_addr));
  fxp_scb_cmd(sc, FXP_SCB_COMMAND_CU_START);
  // The controller must be done with the configure block before the address command overwrites the
  // same memory.
  fxp_dma_wait(sc, &cfg->hdr.cb_status, sc->cbl_tag, sc->cbl_map);

  auto *ias = reinterpret_cast<fxp_cb_ias *>(raw);
  ias->hdr.cb_status = 0;
  ias->hdr.cb_command = FXP_CB_COMMAND_IAS | FXP_CB_COMMAND_EL;
  ias->hdr.link_addr = 0xFFFFFFFF;
  memcpy(ias->macaddr, sc->ec.ed_curaddr + SDL_DATA, 6);
  fxp_scb_wait(sc);
  sync_cbl(sc, DMA_SYNC_PRE_WRITE);
  // The general pointer still holds cbl_addr from the configure command, so it isn't written
  // again.
  fxp_scb_cmd(sc, FXP_SCB_COMMAND_CU_START);
  fxp_dma_wait(sc, &ias->hdr.cb_status, sc->cbl_tag, sc->cbl_map);

  // Clears what the two set-up commands left, then closes the ring: block 255 links back to block
  // 0, since (255 + 1) % 256 is 0.
  memset(sc->fxp_desc_cbl, 0, FXP_TXCB_SZ);
  for (int i = 0; i < FXP_NTXCB; i++) {
    fxp_tx *txp = &sc->tx_list[i];
    fxp_cb_tx *cb = &sc->fxp_desc_cbl[i];
    cb->hdr.cb_status = FXP_CB_STATUS_C | FXP_CB_STATUS_OK;
    cb->hdr.cb_command = FXP_CB_COMMAND_NOP;
    cb->hdr.link_addr = static_cast<uint32_t>(sc->cbl_addr + sizeof(fxp_cb_tx) * ((i + 1) % FXP_NTXCB));
    cb->tbd_array_addr = static_cast<uint32_t>(sc->cbl_addr + sizeof(fxp_cb_tx) * i + tbd_offset(sc));
    txp->tx_next = &sc->tx_list[(i + 1) % FXP_NTXCB];
    txp->tx_mbuf = nullptr;
  }
  sc->tx_first = sc->tx_last = &sc->tx_list[0];
  sc->tx_queued = 0;

  // The queue count is 0 here, so the set-up runs at once instead of being put off.
  fxp_mc_setup(sc);

  fxp_cb_tx *cb0 = sc->tx_list[0].tx_cb;
  // Parks the command unit on a no-op with the suspend bit. From then on fxp_start_body needs
  // nothing but a resume, and the first frame goes into block 1.
  cb0->hdr.cb_status = 0;
  cb0->hdr.cb_command = FXP_CB_COMMAND_NOP | FXP_CB_COMMAND_S;
  sc->tx_first = sc->tx_last = &sc->tx_list[0];
  sync_cbl(sc, DMA_SYNC_PRE_WRITE);
  sc->tx_queued = 1;
  fxp_scb_wait(sc);
  fxp_csr_write_4(sc, FXP_CSR_SCB_GENERAL, static_cast<uint32_t>(sc->cbl_addr));
  fxp_scb_cmd(sc, FXP_SCB_COMMAND_CU_START);
  fxp_scb_wait(sc);

  // Reception starts after the configuration, station address and multicast filter are loaded, so
  // no frame is judged by old settings.
  fxp_csr_write_4(sc, FXP_CSR_SCB_GENERAL, static_cast<uint32_t>(sc->rx_head->rx_addr));
  fxp_scb_cmd(sc, FXP_SCB_COMMAND_RU_START);
  ifd->ifd_flags = static_cast<uint16_t>(ifd->ifd_flags | FXP_IFD_RUNNING);

  phy_start(sc);
  (void)callout_reset(&sc->stat_ch, hz, sc->tick_fn != nullptr ? sc->tick_fn : fxp_tick, sc);
  // Set after phy_start, which uses it to recognise the first initialisation.
  sc->initialized = 1;
}

void fxp_init(void *arg) {
  auto *sc = static_cast<fxp_softc *>(arg);
  // Takes the mutex for callers that don't hold it; code already under it calls fxp_init_body
  // directly.
  mtx_guard g(&sc->sc_mtx);
  fxp_init_body(sc);
}

namespace {
void stop_common(fxp_softc *sc) {
  ifd_t *ifd = &sc->ec.ed_ifd;
  ifd->ifd_flags = static_cast<uint16_t>(ifd->ifd_flags & ~(FXP_IFD_RUNNING | FXP_IFD_NOLINK | FXP_IFD_OACTIVE));
  ifd->ifd_status &= ~FXP_IFS_LINKDOWN;
  sc->timer_rec.ift_countdown = 0;
}
}  // namespace

void fxp_stop(struct fxp_softc *sc) {
  stop_common(sc);
  (void)callout_stop(&sc->stat_ch);
  // The reset stops the controller's DMA before any buffer is unloaded or freed below.
  selective_reset(sc);
  for (int i = 0; i < FXP_NTXCB; i++) {
    fxp_tx *txp = &sc->tx_list[i];
    if (txp->tx_mbuf != nullptr) {
      bus_dmamap_sync(sc->fxp_mtag, txp->tx_map, DMA_SYNC_POST_WRITE);
      bus_dmamap_unload(sc->fxp_mtag, txp->tx_map);
      m_freem(txp->tx_mbuf);
      txp->tx_mbuf = nullptr;
      tbd_of(sc, txp->tx_cb)[0].tb_addr = 0;
    }
  }
  sync_cbl(sc, DMA_SYNC_PRE_WRITE);
  sc->tx_queued = 0;
  // The list is emptied first, then the nodes go back in index order, keeping the cluster they
  // have. rx_list[0] becomes the head, and the end mark ends up on the last one.
  sc->rx_head = sc->rx_tail = nullptr;
  for (int i = 0; i < FXP_NRFABUFS; i++)
    if (fxp_add_rfabuf(sc, &sc->rx_list[i], sc->rx_list[i].rx_mbuf) != 0) panic("fxp_stop: no buffers!");
}

void fxp_stop_nofree(struct fxp_softc *sc) {
  selective_reset(sc);
  // The pointers are dropped without unloading or freeing the packets, and unlike fxp_stop this
  // leaves the receive list and tx_queued as they are.
  for (int i = 0; i < FXP_NTXCB; i++) sc->tx_list[i].tx_mbuf = nullptr;
  stop_common(sc);
}

int fxp_stats_request(struct fxp_softc *sc) {
  // A command byte that isn't zero means the controller hasn't accepted the last command. Rather
  // than wait, this clears the old figures, so they can't be added a second time, and returns 3.
  if (fxp_csr_read_1(sc, FXP_CSR_SCB_COMMAND) != 0) {
    fxp_stats *s = sc->fxp_stats;
    s->tx_good = s->tx_underruns = 0;
    s->tx_total_collisions = s->rx_good = s->rx_crc_errors = s->rx_alignment_errors = s->rx_rnr_errors =
        s->rx_overrun_errors = 0;
    return 3;
  }
  DELAY(2);
  // Dumps the counters and resets them in the controller, so each dump holds just the events since
  // the one before. The 4 returned means a dump was requested; it may not have arrived yet.
  fxp_scb_cmd(sc, FXP_SCB_COMMAND_CU_DUMPRESET);
  return 4;
}

}  // extern "C"
