/*
 * Models each socket as an exca_softc, which holds the register accessors, the window bitmaps and
 * a handle for each window. exca_init has to come first, because it clears that state and installs
 * the memory accessors; the ISA probe then replaces them with the port pair. Mapping a resource
 * claims a bitmap bit, records the range in a handle and programs the registers from it. Later
 * calls find the window again by its resource, and a reset reprograms claimed windows from the
 * same handles.
 */
#pragma once
// The ExCA socket register layer: one 82365-style register set per 16-bit
// socket, reached through memory (a CardBus bridge's socket block) or through
// an index/data port pair (a stand-alone ISA controller).

#include "sys/bus.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct rman_resource;

// Window n uses bit n of the enable register, so five windows take bits 0 to 4, below the flag at
// 0x20.
constexpr int EXCA_MEM_WINDOWS = 5;
constexpr int EXCA_IO_WINDOWS = 2;
// At 0x40 registers per socket, four sockets fill the 256 values of an index byte.
constexpr int EXCA_NSLOTS = 4;

// Register indexes.
constexpr int EXCA_IDENT = 0x00;
constexpr int EXCA_IF_STATUS = 0x01;
constexpr int EXCA_PWRCTL = 0x02;
constexpr int EXCA_INTR = 0x03;
constexpr int EXCA_CSC = 0x04;
constexpr int EXCA_CSC_INTR = 0x05;
constexpr int EXCA_ADDRWIN_ENABLE = 0x06;
constexpr int EXCA_IOCTL = 0x07;
constexpr int EXCA_IOADDR0_START_LSB = 0x08;
constexpr int EXCA_IOADDR1_START_LSB = 0x0C;
constexpr int EXCA_SYSMEM_ADDR0_START_LSB = 0x10;
constexpr int EXCA_CIRRUS_CHIP_INFO = 0x1F;
constexpr int EXCA_VENDOR_3A = 0x3A;
// A multiplier despite its name: window 3 starts at 0x10 + 3 * 8 = 0x28.
constexpr int EXCA_MEMREG_WIN_SHIFT = 8;
constexpr int EXCA_SYSMEM_ADDR0_WIN = 0x40;

constexpr uint8_t EXCA_IF_STATUS_READY = 0x20;
constexpr uint8_t EXCA_PWRCTL_OE = 0x80;
constexpr uint8_t EXCA_INTR_ENABLE = 0x10;
constexpr uint8_t EXCA_INTR_CARDTYPE_IO = 0x20;
// Active low: the card is held in reset while this bit is clear.
constexpr uint8_t EXCA_INTR_RESET = 0x40;
constexpr uint8_t EXCA_ADDRWIN_ENABLE_MEMCS16 = 0x20;
constexpr uint8_t EXCA_ADDRWIN_ENABLE_IO0 = 0x40;
constexpr uint8_t EXCA_ADDRWIN_ENABLE_IO1 = 0x80;

// Register blocks in memory: the handle is where the block is mapped. On
// the hosted board a block may instead be reached through the board by its
// physical address.
constexpr uintptr_t EXCA_BUS_SPACE_MEM = 0;
constexpr uintptr_t EXCA_BUS_SPACE_BOARD = 2;

// Socket flags.
constexpr uint32_t EXCA_HAS_MEMREG_WIN = 0x2;

// Memory-window kinds.
constexpr int EXCA_MEM_COMMON = 0;
constexpr int EXCA_MEM_ATTR = 1;

// I/O window widths.
constexpr int EXCA_IOWIDTH_AUTO = 0;
// The width values are column numbers in the width table of exca.cc, so their order matters.
constexpr int EXCA_IOWIDTH_8 = 1;
constexpr int EXCA_IOWIDTH_16 = 2;

// Chip kinds.
enum {
  EXCA_BOGUS = -1,
  // Zero is also what exca_init leaves in chipset until something else is stored.
  EXCA_CARDBUS = 0,
  EXCA_I82365 = 1,
  EXCA_I82365SL_DF = 2,
  EXCA_PD6710 = 4,
  EXCA_PD6722 = 5,
  EXCA_VG365 = 7,
  EXCA_VG465 = 8,
  EXCA_VG468 = 9,
  EXCA_VG469 = 10,
  EXCA_RF5C296 = 11,
  EXCA_RF5C396 = 12,
  EXCA_IBM = 13,
  EXCA_IBM_KING = 14,
};

// What a memory window was asked to show. It is meaningful only while the window's bit in memalloc
// is set.
struct exca_mem_handle {
  uintptr_t memt;
  uintptr_t memh;
  uint32_t addr;
  uint32_t size;
  // Length programmed into the chip: size plus any offset within the first page, rounded up to
  // whole pages.
  uint32_t realsize;
  // Card address at the start of the window, a multiple of 4096.
  uint32_t cardaddr;
  int kind;
};

struct exca_io_handle {
  uintptr_t iot;
  uintptr_t ioh;
  uint32_t addr;
  uint32_t size;
  int flags;
  int width;
};

struct exca_softc {
  device_t dev;
  // Bit n set means mem[n] is in use; ioalloc does the same for io.
  int memalloc;
  struct exca_mem_handle mem[EXCA_MEM_WINDOWS];
  int ioalloc;
  struct exca_io_handle io[EXCA_IO_WINDOWS];
  uintptr_t bst;
  uintptr_t bsh;
  uint32_t flags;
  // Distance from the start of the register block to this socket's registers, added on each
  // access.
  uint32_t offset;
  int chipset;
  // Null while no card bus is attached; insertions are then only logged and removals ignored.
  device_t pccarddev;
  // Both accessors must be set before any other call touches the registers.
  uint8_t (*getb)(struct exca_softc *sc, int reg);
  void (*putb)(struct exca_softc *sc, int reg, uint8_t val);
};

__BEGIN_DECLS
void exca_init(struct exca_softc *sc, device_t dev, uintptr_t bst, uintptr_t bsh, uint32_t offset);
uint8_t exca_mem_getb(struct exca_softc *sc, int reg);
void exca_mem_putb(struct exca_softc *sc, int reg, uint8_t val);
uint8_t exca_io_getb(struct exca_softc *sc, int reg);
void exca_io_putb(struct exca_softc *sc, int reg, uint8_t val);

int exca_mem_map(struct exca_softc *sc, int kind, struct rman_resource *res);
void exca_mem_unmap(struct exca_softc *sc, int win);
int exca_mem_findmap(struct exca_softc *sc, struct rman_resource *res);
int exca_mem_set_flags(struct exca_softc *sc, struct rman_resource *res, uint32_t kind);
int exca_mem_set_offset(struct exca_softc *sc, struct rman_resource *res, uint32_t cardaddr, uint32_t *deltap);
int exca_mem_unmap_res(struct exca_softc *sc, struct rman_resource *res);
void exca_do_mem_map(struct exca_softc *sc, int win);

int exca_io_map(struct exca_softc *sc, int width, struct rman_resource *res);
void exca_io_unmap(struct exca_softc *sc, int win);
int exca_io_findmap(struct exca_softc *sc, struct rman_resource *res);
int exca_io_unmap_res(struct exca_softc *sc, struct rman_resource *res);
void exca_do_io_map(struct exca_softc *sc, int win);

int exca_activate_resource(struct exca_softc *sc, device_t child, int type, int rid, struct rman_resource *res);
int exca_deactivate_resource(struct exca_softc *sc, device_t child, int type, int rid, struct rman_resource *res);

void exca_reset(struct exca_softc *sc, device_t child);
void exca_wait_ready(struct exca_softc *sc);

int exca_probe_slots(device_t dev, struct exca_softc *exca, uintptr_t iot, uintptr_t ioh);
int exca_valid_slot(struct exca_softc *sc);

void exca_insert(struct exca_softc *sc);
void exca_removal(struct exca_softc *sc);
__END_DECLS
