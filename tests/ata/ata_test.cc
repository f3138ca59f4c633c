// The ATA layer against the board's channels (board_ata.h): mode and string
// routines, the elevator, command names, the 48-bit forms, reset and
// detection, identification, disks published through the storage framework
// with the boot list, PIO data phases, retries and the device ioctls.
// Channels attach through the legacy attachment on a test bus that hands
// out the board's ports and delivers the channel interrupts from a kernel
// thread.

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "board_ata.h"
#include "board_dev.h"
#include "dev/ata/ata.h"
#include "dev/ata/ata_disk.h"
#include "dev/ata/ata_ioctl.h"
#include "dev/ata/ata_pci.h"
#include "dev/pci/pci_if.h"
#include "dev/pci/pcireg.h"
#include "dev/pci/pcivar.h"
#include "dev/ata/atapi_fd.h"
#include "dev/pccard/card_if.h"
#include "dev/pccard/pccardvar.h"
#include "geom/geom.h"
#include "geom/geom_disk.h"
#include "geom_fixture.h"
#include "i386/include/nexusvar.h"
#include "kernel_names.h"
#include "isa/isa_if.h"
#include "machine/bus_dma.h"
#include "machine/clock.h"
#include "platform/qrv_bootdev.h"
#include "platform/qrv_re.h"
#include "platform/qrv_re_ops.h"
#include "sys/bio.h"
#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/kerneldump.h"
#include "sys/module.h"
#include "sys/rman.h"
#include "sys/systm.h"
#include "sys/taskqueue.h"
#include "pccard/socket_model.h"
#include "user_memory.h"

extern struct kobj_class ad_driver, afd_driver, atapci_driver, ata_pcichannel_driver, ata_pccard_driver;
extern "C" struct kobj_class pccard_driver;
extern "C" void (*do_delay_ptr)(int);

namespace {

// Host memory behind a bus address of the test's bus-DMA service (below).
void *bus_memory(uint32_t pa, uint32_t len);

// --- Routines without a channel -----------------------------------------------

struct ata_params params_with(std::initializer_list<std::pair<int, uint16_t>> words) {
  struct ata_params p = {};
  for (auto &w : words) p.w[w.first] = w.second;
  return p;
}

TEST(ata_modes, NamesLimitsAndBestModes) {
  struct {
    int mode;
    const char *name;
  } names[] = {{0x08, "PIO0"}, {0x0c, "PIO4"}, {0x22, "WDMA2"}, {0x40, "UDMA16"}, {0x42, "UDMA33"}, {0x45, "UDMA100"},
               {0x46, "UDMA133"}, {0x47, "SATA150"}, {0x48, "SATA300"}, {0x82, "USB2"}, {-1, "UNSUPPORTED"},
               {0x0f, "BIOSPIO"}, {0x4f, "BIOSDMA"}, {0x00, "BIOSPIO"}};
  for (auto &n : names) EXPECT_STREQ(ata_mode2str(n.mode), n.name) << n.mode;

  // UDMA0-5 valid, WDMA0-2, advanced PIO 3 and 4.
  struct ata_device udma5 = {};
  udma5.param = params_with({{53, 0x6}, {88, 0x3f}, {63, 0x7}, {64, 0x3}});
  struct ata_device wdma1 = {};
  wdma1.param = params_with({{53, 0x2}, {63, 0x3}, {64, 0x1}});
  struct ata_device old = {};
  old.param = params_with({{51, 0x0100}});
  struct {
    struct ata_device *d;
    int mode, ceiling, want;
  } limits[] = {
      {&udma5, ATA_DMA_MAX, 0, ATA_UDMA5},    {&udma5, ATA_UDMA2, 0, ATA_UDMA2},
      {&udma5, ATA_DMA_MAX, ATA_UDMA2, ATA_UDMA2}, {&udma5, ATA_PIO_MAX, 0, ATA_PIO4},
      {&wdma1, ATA_DMA_MAX, 0, ATA_WDMA1},    {&wdma1, ATA_PIO_MAX, 0, ATA_PIO3},
      {&old, ATA_DMA_MAX, 0, ATA_PIO1},       {&udma5, ATA_DMA_MAX, ATA_PIO_MAX, ATA_PIO4},
  };
  for (auto &l : limits) EXPECT_EQ(ata_limit_mode(l.d, l.mode, l.ceiling), l.want) << l.mode << " " << l.ceiling;
  EXPECT_EQ(ata_umode(&udma5.param), ATA_UDMA5);
  EXPECT_EQ(ata_wmode(&wdma1.param), ATA_WDMA1);
  EXPECT_EQ(ata_umode(&wdma1.param), -1);
  EXPECT_EQ(ata_pmode(&old.param), ATA_PIO1);
  // Word 88 without its validity bit counts for nothing.
  struct ata_params novalid = params_with({{88, 0x7f}});
  EXPECT_EQ(ata_umode(&novalid), -1);
  // PIO from the multiword-DMA bits when words 64-70 say nothing.
  struct ata_params from_dma = params_with({{63, 0x2}});
  EXPECT_EQ(ata_pmode(&from_dma), ATA_PIO3);
}

void put_model(struct ata_params &p, const char *text, int words, int at) {
  for (int i = 0; i < words; i++) {
    char a = 2 * i < static_cast<int>(strlen(text)) ? text[2 * i] : ' ';
    char b = 2 * i + 1 < static_cast<int>(strlen(text)) ? text[2 * i + 1] : ' ';
    p.w[at + i] = static_cast<uint16_t>(static_cast<uint8_t>(a) << 8 | static_cast<uint8_t>(b));
  }
}

TEST(ata_strings, ModelsAreSwappedTrimmedAndPackedUnlessExempt) {
  struct {
    const char *stored;  // as the device sends it, in word order
    bool swapped;        // words hold big-endian pairs
    const char *want;
  } cases[] = {
      {"HALVERN  HD1000___", true, "HALVERN HD1000"},
      {"  ST3120026A", true, "ST3120026A"},
      {"NEC DV-5800A", false, "NEC DV-5800A"},
      {"FX4830T", false, "FX4830T"},
  };
  for (auto &c : cases) {
    struct ata_params p = {};
    if (c.swapped) {
      put_model(p, c.stored, 20, 27);
    } else {
      memset(p.model(), ' ', 40);
      memcpy(p.model(), c.stored, strlen(c.stored));
    }
    ASSERT_EQ(ata_clean_params(&p), 0) << c.stored;
    EXPECT_STREQ(p.model(), c.want);
  }
  struct ata_params junk = {};
  junk.w[27] = 0x0102;
  EXPECT_EQ(ata_clean_params(&junk), ENXIO);
  int8_t field[12];
  memcpy(field, "a  b_c\0  d  ", 12);
  btrim(field, 12);
  int8_t packed[12];
  bpack(field, packed, 12);
  EXPECT_STREQ(reinterpret_cast<char *>(packed), "a b c d");
}

TEST(ata_names, CommandsFeaturesSenseKeys) {
  struct ata_request r = {};
  struct {
    uint8_t cmd;
    uint16_t feature;
    const char *want;
  } ata[] = {{0x20, 0, "READ"}, {0x25, 0, "READ_DMA48"}, {0xef, 0x03, "SETFEATURES SET TRANSFER MODE"},
             {0xef, 0x82, "SETFEATURES DISABLE WCACHE"}, {0xef, 0x66, "SETFEATURES 0x66"},
             {0x99, 0, "unknown CMD (0x99)"}, {0xec, 0, "ATA_IDENTIFY"}};
  for (auto &a : ata) {
    r.u.ata.command = a.cmd;
    r.u.ata.feature = a.feature;
    EXPECT_STREQ(ata_cmd2str(&r), a.want);
  }
  struct ata_request p = {};
  p.flags = ATA_R_ATAPI;
  p.u.atapi.ccb[0] = 0x28;
  EXPECT_STREQ(ata_cmd2str(&p), "READ_BIG");
  // While a sense request stands in, the request is named by its own opcode.
  p.u.atapi.ccb[0] = 0x03;
  p.u.atapi.saved_cmd = 0x25;
  EXPECT_STREQ(ata_cmd2str(&p), "REQUEST_SENSE");
  p.data = reinterpret_cast<char *>(p.u.atapi.sense);
  EXPECT_STREQ(ata_cmd2str(&p), "READ_CAPACITY");
  EXPECT_STREQ(ata_skey2str(2), "NOT READY");
  EXPECT_STREQ(ata_skey2str(15), "RESERVED");
  EXPECT_STREQ(ata_skey2str(16), "UNKNOWN");
}

TEST(ata_queue, ElevatorServesTheSweepThenTheNextOne) {
  struct {
    std::vector<uint64_t> in, want;
  } cases[] = {
      {{200, 50, 100}, {200, 50, 100}},
      {{100, 300, 200, 400}, {100, 200, 300, 400}},
      {{500, 600, 100, 700, 50, 200}, {500, 600, 700, 50, 100, 200}},
      {{10, 10, 5}, {10, 10, 5}},
  };
  for (auto &c : cases) {
    struct ata_channel ch = {};
    ata_queue_of(&ch).init();
    std::vector<struct ata_request> reqs(c.in.size());
    for (size_t i = 0; i < c.in.size(); i++) {
      reqs[i].u.ata.lba = c.in[i];
      ata_sort_queue(&ch, &reqs[i]);
    }
    std::vector<uint64_t> got;
    for (struct ata_request *r = ata_queue_of(&ch).first(); r != nullptr; r = ata_rq::next(r))
      got.push_back(r->u.ata.lba);
    EXPECT_EQ(got, c.want);
  }
  // ATAPI positions come from the packet.
  struct ata_request r = {};
  r.flags = ATA_R_ATAPI;
  uint8_t read10[] = {0x28, 0, 0x01, 0x02, 0x03, 0x04};
  memcpy(r.u.atapi.ccb, read10, sizeof read10);
  EXPECT_EQ(ata_get_lba(&r), 0x01020304u);
  uint8_t read6[] = {0x08, 0, 0x01, 0x02, 0x03};
  memcpy(r.u.atapi.ccb, read6, sizeof read6);
  EXPECT_EQ(ata_get_lba(&r), 0x010203u);
}

TEST(ata_disk, GeometryTimeoutsAndModels) {
  struct {
    std::initializer_list<std::pair<int, uint16_t>> words;
    uint64_t want;
    bool chs;
  } sizes[] = {
      // 16383 cylinders: the 28-bit size.
      {{{1, 16383}, {3, 16}, {6, 63}, {53, 1}, {55, 16}, {56, 63}, {57, 0xfc10}, {58, 0x00fb}, {60, 0x0000},
        {61, 0x0200}, {80, 0x7e}},
       0x02000000, false},
      // 48-bit support with more than 0x0fffffff sectors.
      {{{1, 16383}, {3, 16}, {6, 63}, {60, 0xffff}, {61, 0x0fff}, {80, 0x7e}, {83, 0x0400}, {100, 0x0000},
        {101, 0x5000}, {102, 0x0001}},
       0x150000000ull, false},
      // 48-bit support but a size that 28 bits hold.
      {{{1, 100}, {3, 16}, {6, 63}, {60, 1000}, {80, 0x7e}, {83, 0x0400}, {100, 500}}, 100800, false},
      // No version and no LBA size: CHS addressing over the geometry.
      {{{1, 100}, {3, 4}, {6, 32}}, 12800, true},
  };
  for (auto &s : sizes) {
    struct ata_device d = {};
    d.param = params_with(s.words);
    struct ad_disk adp = {};
    ad_geometry(&adp, &d);
    EXPECT_EQ(adp.total_secs, s.want);
    EXPECT_EQ((d.flags & ATA_D_USE_CHS) != 0, s.chs);
  }
  struct {
    uint32_t sectors;
    int want;
  } timeouts[] = {{1, 30}, {4, 30}, {5, 35}, {9, 55}, {10, 60}, {128, 60}};
  for (auto &t : timeouts) EXPECT_EQ(ad_timeout(t.sectors), t.want) << t.sectors;
  EXPECT_EQ(ad_version(0xffff), 0);
  EXPECT_EQ(ad_version(0x007e), 6);
  EXPECT_EQ(ad_version(0), 0);
  struct {
    const char *model, *vendor, *product;
  } models[] = {{"IBM-DTLA-307030", "IBM ", "DTLA-307030"}, {"ST3120026A", "Seagate ", "ST3120026A"},
                {"HALVERN HD1000", "HALVERN ", "HD1000"}, {"CHH", "", "CHH"}};
  for (auto &m : models) {
    char vendor[48];
    const char *product;
    ad_split_model(m.model, vendor, sizeof vendor, &product);
    EXPECT_STREQ(vendor, m.vendor);
    EXPECT_STREQ(product, m.product);
  }
}

// --- The test bus -------------------------------------------------------------

constexpr uint32_t kBase[2] = {0x1f0, 0x170}, kCtl[2] = {0x3f6, 0x376}, kIrq[2] = {14, 15};

struct rman io_rman, irq_rman;
struct {
  driver_intr_t *handler;
  void *arg;
} intr[2];
bool irq_pending[2], swi_pending;
// While set, the software-interrupt queue is not run: completions queued
// there wait.
bool hold_swi;
bool work_pending() { return irq_pending[0] || irq_pending[1] || (swi_pending && !hold_swi); }
int wake_chan;

struct rman_resource *tbus_alloc(device_t, device_t child, int type, int *rid, uint32_t, uint32_t, uint32_t count,
                                 u_int flags) {
  int unit = device_get_unit(child);
  struct rman_resource *r = nullptr;
  if (type == SYS_RES_IOPORT) {
    uint32_t start = *rid == 0 ? kBase[unit] : *rid == 1 ? kCtl[unit] : 0xc000 + 8 * static_cast<uint32_t>(unit);
    r = rman_reserve_resource(&io_rman, start, start + count - 1, count, flags, child);
    if (r != nullptr) {
      rman_set_bustag(r, I386_BUS_SPACE_IO);
      rman_set_bushandle(r, start);
    }
  } else if (type == SYS_RES_IRQ) {
    r = rman_reserve_resource(&irq_rman, kIrq[unit], kIrq[unit], 1, flags, child);
  }
  if (r != nullptr) rman_set_rid(r, *rid);
  return r;
}
int tbus_release(device_t, device_t, int, int, struct rman_resource *r) { return rman_release_resource(r); }
int tbus_get_resource(device_t, device_t child, int type, int rid, uint32_t *start, uint32_t *count) {
  if (type != SYS_RES_IOPORT || rid != 1) return ENOENT;
  *start = kCtl[device_get_unit(child)];
  *count = 1;
  return 0;
}
int tbus_set_resource(device_t, device_t, int, int, uint32_t, uint32_t) { return 0; }
bool refuse_intr;  // the bus refuses interrupt handlers
int tbus_setup_intr(device_t, device_t child, struct rman_resource *, int, driver_intr_t *h, void *arg, void **cookie) {
  if (refuse_intr) return EINVAL;
  intr[device_get_unit(child)] = {h, arg};
  *cookie = &intr[device_get_unit(child)];
  return 0;
}
int tbus_teardown_intr(device_t, device_t child, struct rman_resource *, void *) {
  intr[device_get_unit(child)] = {};
  return 0;
}
int tbus_pnp(device_t, device_t, struct isa_pnp_id *) { return ENOENT;  }
int tbus_probe(device_t) { return 0; }
int tbus_attach(device_t) { return 0; }

const kobj_method_entry tbus_methods[] = {
    KOBJMETHOD(device_probe, tbus_probe),
    KOBJMETHOD(device_attach, tbus_attach),
    KOBJMETHOD(bus_alloc_resource, tbus_alloc),
    KOBJMETHOD(bus_release_resource, tbus_release),
    KOBJMETHOD(bus_get_resource, tbus_get_resource),
    KOBJMETHOD(bus_set_resource, tbus_set_resource),
    KOBJMETHOD(bus_setup_intr, tbus_setup_intr),
    KOBJMETHOD(bus_teardown_intr, tbus_teardown_intr),
    KOBJMETHOD(isa_pnp_probe, tbus_pnp),
    KOBJMETHOD_END,
};
struct kobj_class tbus_driver = {"atatbus", tbus_methods, sizeof(struct ata_pci_controller), nullptr, 0,
                                 nullptr};

// The controller's configuration space as a recorder: what the chip code
// reads and writes, over values the test sets.
uint8_t config[256];
std::vector<std::string> config_log;
// What a chip shows over the raw bytes, when a test models it.
std::function<uint32_t(int reg, int width, uint32_t raw)> rec_read_hook;
uint32_t rec_read(device_t, device_t, int reg, int width) {
  uint32_t v = 0;
  for (int i = 0; i < width; i++) v |= static_cast<uint32_t>(config[reg + i]) << (8 * i);
  return rec_read_hook ? rec_read_hook(reg, width, v) : v;
}
void rec_write(device_t, device_t, int reg, uint32_t v, int width) {
  char line[48];
  snprintf(line, sizeof line, "w%d 0x%02x 0x%x", width, reg, v);
  config_log.push_back(line);
  for (int i = 0; i < width; i++) config[reg + i] = static_cast<uint8_t>(v >> (8 * i));
}
// The identity the controller shows its chip code.
uint32_t rec_devid = 0x24db8086;
uint8_t rec_revid = 0, rec_progif = 0x80, rec_subclass = 0x01, rec_function = 0;
// A second function on the recorder's bus (a southbridge) and its id.
device_t rec_sibling;
uint32_t rec_sibling_id;
uint8_t rec_sibling_rev, rec_sibling_slot;
// Slots and interrupt lines of controllers the test places itself.
std::map<device_t, uint8_t> rec_slot;
std::map<device_t, uint32_t> rec_irq_line;
int rec_read_ivar(device_t, device_t child, int index, uintptr_t *v) {
  bool sibling = child != nullptr && child == rec_sibling;
  uint32_t devid = sibling ? rec_sibling_id : rec_devid;
  switch (index) {
    case PCI_IVAR_DEVID: *v = devid; break;
    case PCI_IVAR_VENDOR: *v = devid & 0xffff; break;
    case PCI_IVAR_REVID: *v = sibling ? rec_sibling_rev : rec_revid; break;
    case PCI_IVAR_SLOT: *v = sibling ? rec_sibling_slot : rec_slot.count(child) ? rec_slot[child] : 7; break;
    case PCI_IVAR_FUNCTION: *v = sibling ? 0 : rec_function; break;
    case PCI_IVAR_CLASS: *v = 0x01; break;
    case PCI_IVAR_SUBCLASS: *v = rec_subclass; break;
    case PCI_IVAR_PROGIF: *v = rec_progif; break;
    default: return ENOENT;
  }
  return 0;
}
// The registers behind the chip's memory base register, when the test
// gives some.
void *rec_memory;
// The recorder as the controller's bus: fixed legacy ports, base
// registers from the configuration space, the bus master at 0xc000 and
// interrupt lines.
struct rman_resource *rec_alloc(device_t, device_t child, int type, int *rid, uint32_t start, uint32_t end,
                                uint32_t count, u_int flags) {
  struct rman_resource *r = nullptr;
  if (type == SYS_RES_IOPORT) {
    uint32_t at = start;
    if (*rid == 0x20) at = 0xc000;
    else if (*rid >= 0x10 && *rid < 0x20 && (rec_read(nullptr, nullptr, *rid, 4) & ~3u) != 0)
      at = rec_read(nullptr, nullptr, *rid, 4) & ~3u;
    r = rman_reserve_resource(&io_rman, at, at + count - 1, count, flags, child);
    if (r != nullptr) {
      rman_set_bustag(r, I386_BUS_SPACE_IO);
      rman_set_bushandle(r, at);
    }
  } else if (type == SYS_RES_MEMORY && rec_memory != nullptr) {
    // The chip's memory block: host memory the test plays the registers in.
    r = rman_reserve_resource(&io_rman, 0xe800, 0xe9ff, 0x200, flags, child);
    if (r != nullptr) {
      rman_set_bustag(r, I386_BUS_SPACE_MEM);
      rman_set_bushandle(r, reinterpret_cast<uintptr_t>(rec_memory));
    }
  } else if (type == SYS_RES_IRQ) {
    uint32_t line = start == end ? start : rec_irq_line.count(child) ? rec_irq_line[child] : 11;
    r = rman_reserve_resource(&irq_rman, line, line, 1, flags & ~RF_SHAREABLE, child);
  }
  if (r != nullptr) rman_set_rid(r, *rid);
  return r;
}
int rec_release(device_t, device_t, int, int, struct rman_resource *r) { return rman_release_resource(r); }
int rec_set_resource(device_t, device_t child, int type, int rid, uint32_t start, uint32_t count) {
  if (type != SYS_RES_IRQ || rid != 0 || count != 1) return EINVAL;
  rec_irq_line[child] = start;
  return 0;
}
int rec_get_resource(device_t, device_t child, int type, int rid, uint32_t *start, uint32_t *count) {
  if (type != SYS_RES_IRQ || rid != 0 || !rec_irq_line.count(child)) return ENOENT;
  *start = rec_irq_line[child];
  *count = 1;
  return 0;
}
int rec_setup_intr(device_t, device_t child, struct rman_resource *irq, int, driver_intr_t *h, void *arg,
                   void **cookie) {
  // Legacy channels interrupt on their own lines; a native controller on its one.
  int slot = rman_get_start(irq) == 15 ? 1 : 0;
  (void)child;
  intr[slot] = {h, arg};
  *cookie = &intr[slot];
  return 0;
}
int rec_teardown_intr(device_t, device_t, struct rman_resource *irq, void *) {
  intr[rman_get_start(irq) == 15 ? 1 : 0] = {};
  return 0;
}
const kobj_method_entry rec_methods[] = {
    KOBJMETHOD(device_probe, tbus_probe),
    KOBJMETHOD(bus_read_ivar, rec_read_ivar),
    KOBJMETHOD(bus_alloc_resource, rec_alloc),
    KOBJMETHOD(bus_release_resource, rec_release),
    KOBJMETHOD(bus_set_resource, rec_set_resource),
    KOBJMETHOD(bus_get_resource, rec_get_resource),
    KOBJMETHOD(bus_setup_intr, rec_setup_intr),
    KOBJMETHOD(bus_teardown_intr, rec_teardown_intr),
    KOBJMETHOD(device_attach, tbus_attach),
    KOBJMETHOD(pci_read_config, rec_read),
    KOBJMETHOD(pci_write_config, rec_write),
    KOBJMETHOD_END,
};
struct kobj_class rec_driver = {"atapcirec", rec_methods, 0, nullptr, 0, nullptr};
device_t recorder;

// The chip row the controller plays.
const struct ata_chip_id ich5 = {0x24db8086, 0, 0, 0, ATA_UDMA5, "ICH5"};
bool pci_setmode;

// The channel: the legacy attachment's own probe and the channel core; a
// detach that gives the ports back, so the next case can claim them. With
// with_dma the channel also gets the board's bus-master block, the PCI
// engine and a mode setting that allows whatever device and cable allow.
bool with_dma, with_ahci;

int channel_attach(device_t dev) {
  auto *ch = static_cast<struct ata_channel *>(device_get_softc(dev));
  if (with_ahci) {
    ch->unit = 0;
    ata_ahci_dmainit(dev);
    if (ch->dma == nullptr) return ENXIO;
    ch->dma->alloc(dev);
    if (int error = ata_ahci_allocate(dev)) return error;
  } else if (with_dma) {
    int rid = 2;
    struct rman_resource *bm = bus_alloc_resource(dev, SYS_RES_IOPORT, &rid, 0, ~0u, 8, RF_ACTIVE);
    if (bm == nullptr) return ENXIO;
    for (int i = 0; i < 5; i++) ch->r_io[ATA_BMCMD_PORT + i] = {bm, i};
    ata_pci_dmainit(dev);
    if (ch->dma != nullptr) ch->dma->alloc(dev);
    ch->hw.status = ata_pci_status;
  }
  int error = ata_attach(dev);
  if (error != 0) {
    // A failed attach leaves the ports for the next one.
    for (int idx : {ATA_DATA, ATA_CONTROL, ATA_BMCMD_PORT})
      if (ch->r_io[idx].res != nullptr) (void)rman_release_resource(ch->r_io[idx].res);
    memset(ch->r_io, 0, sizeof ch->r_io);
  }
  return error;
}

int channel_detach(device_t dev) {
  if (int error = ata_detach(dev)) return error;
  auto *ch = static_cast<struct ata_channel *>(device_get_softc(dev));
  if (ch->dma != nullptr) {
    ch->dma->free(dev);
    kern_free(ch->dma, M_ATADMA);
    ch->dma = nullptr;
  }
  for (int idx : {ATA_DATA, ATA_CONTROL, ATA_BMCMD_PORT})
    if (ch->r_io[idx].res != nullptr) (void)rman_release_resource(ch->r_io[idx].res);
  memset(ch->r_io, 0, sizeof ch->r_io);
  return 0;
}

void channel_setmode(device_t parent, device_t dev) {
  if (pci_setmode) {
    ata_pcichannel_setmode(parent, dev);
    return;
  }
  auto *atadev = static_cast<struct ata_device *>(device_get_softc(dev));
  int mode = ata_check_80pin(dev, ata_limit_mode(atadev, atadev->mode, ATA_UDMA6));
  if (ata_controlcmd(dev, ATA_SETFEATURES, ATA_SF_SETXFER, 0, static_cast<uint16_t>(mode)) == 0) atadev->mode = mode;
}

bool pci_locking;
int channel_locking(device_t dev, int mode) {
  if (pci_locking) return ata_pcichannel_locking(dev, mode);
  return static_cast<struct ata_channel *>(device_get_softc(dev))->unit;
}

void channel_reset(device_t dev) {
  if (with_ahci)
    ata_ahci_reset(dev);
  else
    ata_generic_reset(dev);
}

const kobj_method_entry channel_methods[] = {
    KOBJMETHOD(ata_locking, channel_locking),
    KOBJMETHOD(ata_reset, channel_reset),
    KOBJMETHOD(device_probe, ata_isa_probe),
    KOBJMETHOD(device_attach, channel_attach),
    KOBJMETHOD(device_detach, channel_detach),
    KOBJMETHOD(ata_setmode, channel_setmode),
    KOBJMETHOD_END,
};
struct kobj_class channel_driver = {"ata", channel_methods, sizeof(struct ata_channel), nullptr, 0, nullptr};

// A board whose boot list holds the disks at boot devices 2-5 and a flash
// at 6; the mask says which are in it, and a failed disk leaves it.
uint8_t board_bootmask = 0x7c;
struct re_data boot_board = [] {
  struct re_data d = {};
  d.flags[RE_F_DISKFAIL_MASK >> 8] |= RE_F_DISKFAIL_MASK & 0xff;
  d.def_bootmask = 0x7c;
  for (int i = 0; i < 11; i++) d.bootdev_bit[i] = static_cast<uint8_t>(i);
  for (int i = 0; i < 4; i++) d.disk_bootdev[i] = static_cast<uint32_t>(2 + i);
  d.get_bootdevs = [] { return board_bootmask; };
  d.set_bootdevs = [](uint8_t m) { board_bootmask = m; };
  d.disk_opt = 1;
  return d;
}();

class ata : public GeomTest {
 protected:
  void SetUp() override {
    GeomTest::SetUp();
    do_delay_ptr = [](int) {};
    board_ata_reset_all();
    board_ata_irq_hook = [](int c) { irq_pending[c] = true; };
    board_ata_dma_memory = bus_memory;
    with_dma = false;
    with_ahci = false;
    static bool once;
    if (!once) {
      once = true;
      ASSERT_EQ(load(&g_disk_class), 0);
      ata_init();
      if (taskqueue_thread == nullptr)
        taskqueue_thread = taskqueue_create("thread", M_WAITOK, [](void *) {}, nullptr, nullptr);
      if (taskqueue_swi == nullptr)
        taskqueue_swi = taskqueue_create("swi", M_WAITOK, [](void *) { swi_pending = true; }, nullptr, nullptr);
      if (root_bus == nullptr) (void)root_bus_module_handler(nullptr, MOD_LOAD, nullptr);
      io_rman = {};
      io_rman.rm_type = RMAN_ARRAY;
      io_rman.rm_descr = "test I/O ports";
      ASSERT_EQ(rman_init(&io_rman), 0);
      ASSERT_EQ(rman_manage_region(&io_rman, 0, 0xffff), 0);
      irq_rman = {};
      irq_rman.rm_type = RMAN_ARRAY;
      irq_rman.rm_descr = "test interrupts";
      ASSERT_EQ(rman_init(&irq_rman), 0);
      ASSERT_EQ(rman_manage_region(&irq_rman, 0, 15), 0);
      ASSERT_EQ(devclass_add_driver(devclass_find("root"), &rec_driver), 0);
      ASSERT_EQ(devclass_add_driver(devclass_create("atapcirec"), &tbus_driver), 0);
      ASSERT_EQ(devclass_add_driver(devclass_find("atapcirec"), &atapci_driver), 0);
      ASSERT_EQ(devclass_add_driver(devclass_create("atapci"), &ata_pcichannel_driver), 0);
      recorder = device_add_child(root_bus, "atapcirec", -1);
      ASSERT_EQ(device_probe_and_attach(recorder), 0);
      ASSERT_EQ(devclass_add_driver(devclass_create("atatbus"), &channel_driver), 0);
      ASSERT_EQ(devclass_add_driver(devclass_create("ata"), &ad_driver), 0);
      ASSERT_EQ(devclass_add_driver(devclass_find("ata"), &afd_driver), 0);
      ata_devclass = devclass_find("ata");
    }
    bus_ = device_add_child(recorder, "atatbus", -1);
    ASSERT_EQ(device_probe_and_attach(bus_), 0);
    pci_setmode = false;
    pci_locking = false;
    ithread_ = spawn(100, [this] {
      while (!stop_) {
        bool any = false;
        for (int c = 0; c < 2; c++)
          if (irq_pending[c]) {
            irq_pending[c] = false;
            any = true;
            if (intr[c].handler != nullptr)
              intr[c].handler(intr[c].arg);
            else if (c == 0 && socket_model::ctl != nullptr && socket_model::ctl->handler != nullptr)
              socket_model::ctl->handler(socket_model::ctl->handler_arg);  // a card in the socket
          }
        if (swi_pending && !hold_swi) {
          swi_pending = false;
          any = true;
          taskqueue_run(taskqueue_swi);
        }
        if (!any) (void)tsleep(&wake_chan, 0, "ataintr", 0);
      }
    });
    kernel_threads_on_idle([] {
      if (work_pending()) wakeup(&wake_chan);
    });
    hold_swi = false;
    saved_re_ = this_re;
    this_re = &boot_board;
    board_bootmask = 0x7c;
    pavrin_bootdev_reset();
    ata_wc = 1;
    take_kout();
  }
  void TearDown() override {
    for (device_t ch : channels_) (void)device_delete_child(bus_, ch);
    channels_.clear();
    (void)device_delete_child(recorder, bus_);
    stop_ = true;
    wakeup(&wake_chan);
    kernel_threads_run();
    kernel_threads_on_idle(nullptr);
    board_ata_irq_hook = nullptr;
    this_re = saved_re_;
    GeomTest::TearDown();
  }
  // Adds channel 0 or 1 and attaches it with what is plugged in.
  device_t channel(int unit) {
    device_t ch = device_add_child(bus_, "ata", unit);
    channels_.push_back(ch);
    (void)device_probe_and_attach(ch);
    kernel_threads_run();
    return ch;
  }
  struct ata_channel *record(device_t ch) { return static_cast<struct ata_channel *>(device_get_softc(ch)); }
  device_t child(device_t ch, const char *name, int unit) {
    device_t *list;
    int n;
    device_t found = nullptr;
    if (device_get_children(ch, &list, &n) != 0) return nullptr;
    for (int i = 0; i < n; i++)
      if (device_get_name(list[i]) != nullptr && !strcmp(device_get_name(list[i]), name) &&
          device_get_unit(list[i]) == unit)
        found = list[i];
    kern_free(list, M_TEMP);
    return found;
  }
  struct g_consumer *open_disk(const char *name) {
    struct g_provider *pp = nullptr;
    topo([&] { pp = g_provider_by_name(name); });
    if (pp == nullptr) return nullptr;
    static struct g_class user = test_class("atauser");
    static bool loaded = load(&user) == 0;
    (void)loaded;
    struct g_consumer *cp = consume(&user, pp, "u");
    int err = -1;
    topo([&] { err = g_access(cp, 1, 1, 0); });
    return err == 0 ? cp : nullptr;
  }
  int disk_io(struct g_consumer *cp, int cmd, off_t off, std::vector<uint8_t> &buf) {
    int error = -1;
    kthread *k = spawn(100, [&] { error = io(cp, cmd, off, static_cast<off_t>(buf.size()), buf.data()); });
    for (int i = 0; i < 4000 && !k->done; i++) {
      kernel_threads_run();
      int chan;
      if (!k->done) (void)tsleep(&chan, 0, "atatst", hz / 20 + 1);
    }
    return error;
  }
  std::vector<std::string> commands(const char *prefix) {
    std::vector<std::string> out;
    for (auto &l : board_ata_log())
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }

  device_t bus_ = nullptr;
  std::vector<device_t> channels_;
  kthread *ithread_ = nullptr;
  bool stop_ = false;
  const struct re_data *saved_re_ = nullptr;
};

board_ata_drive disk(const char *model = "HALVERN HD1000", uint64_t sectors = 4096) {
  board_ata_drive d;
  d.model = model;
  d.sectors = sectors;
  return d;
}
board_ata_drive atapi_drive() {
  board_ata_drive d;
  d.atapi = true;
  d.model = "HALVERN ZIP100";
  d.sectors = 196608;
  return d;
}

TEST_F(ata, ResetFindsWhatAnswersAndIdentifiesIt) {
  struct {
    const char *name;
    bool master, slave, master_atapi, slave_atapi;
    int devices;
    bool pulse;
  } cases[] = {
      {"floating bus", false, false, false, false, 0x00, false},
      {"master only", true, false, false, false, 0x01, true},
      {"master and slave", true, true, false, false, 0x03, true},
      {"ATAPI slave", true, true, false, true, 0x09, true},
      {"ATAPI master", true, false, true, false, 0x04, true},
      {"two ATAPI devices", true, true, true, true, 0x0c, true},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    board_ata_reset_all();
    if (c.master) board_ata_plug(0, 0, c.master_atapi ? atapi_drive() : disk());
    if (c.slave) board_ata_plug(0, 1, c.slave_atapi ? atapi_drive() : disk("HALVERN HD2000"));
    device_t ch = channel(0);
    EXPECT_EQ(record(ch)->devices, c.devices);
    EXPECT_EQ(!commands("c0 reset").empty(), c.pulse);
    // IDENTIFY went to each device in its own form, slave first.
    std::vector<std::string> ids;
    for (auto &l : board_ata_log())
      if (l.find(" 0xec") != std::string::npos || l.find(" 0xa1") != std::string::npos) ids.push_back(l);
    std::vector<std::string> want;
    if (c.slave) want.push_back(c.slave_atapi ? "c0d1 0xa1" : "c0d1 0xec");
    if (c.master) want.push_back(c.master_atapi ? "c0d0 0xa1" : "c0d0 0xec");
    EXPECT_EQ(ids, want);
    // The children stand master first, so an ATAPI master takes the
    // lower unit.
    std::vector<std::pair<int, std::string>> kids;
    device_t *list;
    int n;
    ASSERT_EQ(device_get_children(ch, &list, &n), 0);
    for (int i = 0; i < n; i++) {
      const char *name = device_get_name(list[i]);
      kids.push_back({static_cast<struct ata_device *>(device_get_softc(list[i]))->unit,
                      std::string(name != nullptr ? name : "") + std::to_string(device_get_unit(list[i]))});
    }
    kern_free(list, M_TEMP);
    std::vector<std::pair<int, std::string>> want_kids;
    if (c.master) want_kids.push_back({ATA_MASTER, c.master_atapi ? "afd0" : "ad0"});
    if (c.slave) want_kids.push_back({ATA_SLAVE, c.slave_atapi ? (c.master_atapi ? "afd1" : "afd0") : "ad1"});
    EXPECT_EQ(kids, want_kids);
    ASSERT_EQ(device_delete_child(bus_, ch), 0);
    channels_.clear();
  }
}

TEST_F(ata, AChannelThatCannotTakeItsInterruptKeepsNothingOfIt) {
  board_ata_plug(0, 0, disk());
  refuse_intr = true;
  take_kout();
  device_t ch = channel(0);
  refuse_intr = false;
  std::string out = take_kout();
  EXPECT_NE(out.find("ata0: unable to setup interrupt\n"), std::string::npos) << out;
  EXPECT_FALSE(device_is_attached(ch));
  // The line is free for a holder that will not share it.
  struct rman_resource *r = rman_reserve_resource(&irq_rman, 14, 14, 1, 0, nullptr);
  EXPECT_NE(r, nullptr);
  if (r != nullptr) (void)rman_release_resource(r);
  ASSERT_EQ(device_probe_and_attach(ch), 0);
  kernel_threads_run();
  EXPECT_NE(child(ch, "ad", 0), nullptr);
}

TEST_F(ata, AStatusThatStaysBusyAWhileStillCountsAsADisk) {
  board_ata_drive d = disk();
  d.busy_reads = 40;
  board_ata_plug(0, 0, d);
  device_t ch = channel(0);
  EXPECT_EQ(record(ch)->devices, ATA_ATA_MASTER);
}

TEST_F(ata, AnUnprintableModelFailsIdentification) {
  board_ata_drive d = disk();
  d.identify.assign(256, 0);
  d.identify[0] = 0x0040;
  d.identify[27] = 0x0102;
  board_ata_plug(0, 0, d);
  device_t ch = channel(0);
  EXPECT_EQ(record(ch)->devices, ATA_ATA_MASTER);
  EXPECT_EQ(child(ch, "ad", 0), nullptr);
}

TEST_F(ata, TwoDisksAttachAtTheirPositionsAndCarryData) {
  char path[] = "/tmp/ata_test.XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 8192 * 512), 0);
  board_ata_drive master = disk("HALVERN HD1000", 8192);
  master.file = path;
  board_ata_plug(0, 0, master);
  board_ata_plug(0, 1, disk("ST3120026A", 2 * 2048 * 10));
  channel(0);
  std::string out = take_kout();
  EXPECT_NE(out.find("ad0: 4MB <HALVERN HD1000 1.00> at ata0-master PIO4\n"), std::string::npos) << out;
  EXPECT_NE(out.find("ad1: 20MB <Seagate ST3120026A 1.00> at ata0-slave PIO4\n"), std::string::npos) << out;
  // The disk was set up: read look-ahead, write cache, multiple sectors.
  std::vector<std::string> setup = commands("c0d0 ");
  auto has = [&](const std::string &s) { return std::find(setup.begin(), setup.end(), s) != setup.end(); };
  EXPECT_TRUE(has("c0d0 0xef feature=0xaa count=0x00"));
  EXPECT_TRUE(has("c0d0 0xef feature=0x02 count=0x00"));
  EXPECT_TRUE(has("c0d0 0xc6"));

  struct g_consumer *cp = open_disk("ad0");
  ASSERT_NE(cp, nullptr);
  EXPECT_EQ(cp->provider->mediasize, 8192 * 512);
  std::vector<uint8_t> data(24 * 512);
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 13 + 5);
  ASSERT_EQ(disk_io(cp, BIO_WRITE, 100 * 512, data), 0);
  std::vector<uint8_t> back(data.size());
  ASSERT_EQ(pread(fd, back.data(), back.size(), 100 * 512), static_cast<ssize_t>(back.size()));
  EXPECT_EQ(back, data);
  std::vector<uint8_t> rd(data.size());
  ASSERT_EQ(disk_io(cp, BIO_READ, 100 * 512, rd), 0);
  EXPECT_EQ(rd, data);
  // Sixteen sectors a phase after SET MULTIPLE.
  EXPECT_FALSE(commands("c0d0 0xc5 lba=100 count=24").empty());
  EXPECT_FALSE(commands("c0d0 0xc4 lba=100 count=24").empty());
  topo([&] { g_wither_geom_close(cp->geom, ENXIO); });
  close(fd);
  unlink(path);
}

TEST_F(ata, TheBootListDecidesWhichDisksAttach) {
  struct {
    uint8_t mask;
    int use_mask;
    bool ad1;
    const char *message;
  } cases[] = {
      {0x7c, 1, true, nullptr},
      {0x7c & ~0x08, 1, false, "ad1: not attached, missing in Boot List\n"},
      {0x7c & ~0x08, 0, true, "ad1: missing in Boot List, restoring Boot List to default\n"},
  };
  for (auto &c : cases) {
    board_ata_reset_all();
    board_bootmask = c.mask;
    ata_use_boot_mask = c.use_mask;
    board_ata_plug(0, 0, disk());
    board_ata_plug(0, 1, disk());
    take_kout();
    device_t ch = channel(0);
    std::string out = take_kout();
    EXPECT_EQ(child(ch, "ad", 1) != nullptr && device_is_attached(child(ch, "ad", 1)), c.ad1) << out;
    if (c.message != nullptr) EXPECT_NE(out.find(c.message), std::string::npos) << out;
    if (c.use_mask == 0) EXPECT_EQ(board_bootmask, 0x7c);
    ASSERT_EQ(device_delete_child(bus_, ch), 0);
    channels_.clear();
  }
  ata_use_boot_mask = 1;
}

TEST_F(ata, AFailingReadLeavesTheBootList) {
  board_ata_plug(0, 0, disk());
  channel(0);
  struct g_consumer *cp = open_disk("ad0");
  ASSERT_NE(cp, nullptr);
  board_ata_drive_at(0, 0)->fail_commands = 1;
  board_ata_drive_at(0, 0)->fail_error = 0x40;  // uncorrectable
  board_ata_drive_at(0, 0)->fail_only = 0x20;
  take_kout();
  std::vector<uint8_t> rd(512);
  EXPECT_EQ(disk_io(cp, BIO_READ, 0, rd), EIO);
  std::string out = take_kout();
  EXPECT_NE(out.find("ad0: FAILURE - READ status=51<READY,DSC,ERROR> error=40<UNCORRECTABLE> LBA=0\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("ad0 removed from the boot list\n"), std::string::npos) << out;
  EXPECT_EQ(board_bootmask, 0x78) << out;
  topo([&] { g_wither_geom_close(cp->geom, ENXIO); });
}

TEST_F(ata, ATimedOutReadIsRetriedAfterAChannelReset) {
  board_ata_plug(0, 0, disk());
  channel(0);
  struct g_consumer *cp = open_disk("ad0");
  ASSERT_NE(cp, nullptr);
  board_ata_drive_at(0, 0)->hang_commands = 1;
  take_kout();
  std::vector<uint8_t> rd(512);
  EXPECT_EQ(disk_io(cp, BIO_READ, 0, rd), 0);
  std::string out = take_kout();
  EXPECT_NE(out.find("ad0: TIMEOUT - READ retrying (2 retries left) LBA=0\n"), std::string::npos) << out;
  EXPECT_EQ(commands("c0 reset").size(), 2u);
  topo([&] { g_wither_geom_close(cp->geom, ENXIO); });
}

TEST_F(ata, ControlDeviceAndDeviceIoctls) {
  board_ata_plug(0, 0, disk());
  device_t ch = channel(0);
  int32_t max = 0;
  EXPECT_EQ(ata_ioctl(nullptr, ATA_IOC_GET_MAX_CHANNEL, reinterpret_cast<char *>(&max), 0, nullptr), 0);
  EXPECT_EQ(max, 1);
  channel(1);
  EXPECT_EQ(ata_ioctl(nullptr, ATA_IOC_GET_MAX_CHANNEL, reinterpret_cast<char *>(&max), 0, nullptr), 0);
  EXPECT_EQ(max, 2);
  struct ata_ioc_devices devs;
  memset(&devs, 0xee, sizeof devs);
  devs.channel = device_get_unit(ch);
  ASSERT_EQ(ata_ioctl(nullptr, ATA_IOC_DEVICES, reinterpret_cast<char *>(&devs), 0, nullptr), 0);
  EXPECT_STREQ(devs.name[0], "ad0");
  EXPECT_STREQ(devs.name[1], "");
  EXPECT_EQ(std::vector<uint8_t>(devs.params[1], devs.params[1] + 512), std::vector<uint8_t>(512, 0));
  devs.channel = 7;
  EXPECT_EQ(ata_ioctl(nullptr, ATA_IOC_DEVICES, reinterpret_cast<char *>(&devs), 0, nullptr), ENXIO);
  struct ata_cpld_access cpld = {device_get_unit(ch), 0x10, 0};
  EXPECT_EQ(ata_ioctl(nullptr, ATA_IOC_CPLD_READ, reinterpret_cast<char *>(&cpld), 0, nullptr), ENOTTY);

  device_t ad0 = child(ch, "ad", 0);
  ASSERT_NE(ad0, nullptr);
  int32_t mode = 0;
  EXPECT_EQ(ata_device_ioctl(ad0, ATA_IOC_GET_MODE, reinterpret_cast<char *>(&mode)), 0);
  EXPECT_EQ(mode, ATA_PIO4);
  // A count larger than the channel moves at once is refused before any
  // buffer is made.
  struct ata_ioc_request req = {};
  req.u.ata.command = ATA_READ;
  req.count = 65536 + 512;
  req.flags = ATA_CMD_READ;
  req.timeout = 5;
  EXPECT_EQ(ata_device_ioctl(ad0, ATA_IOC_REQUEST, reinterpret_cast<char *>(&req)), EINVAL);
  uint8_t params[512];
  EXPECT_EQ(ata_device_ioctl(ad0, ATA_IOC_GET_PARAMS, reinterpret_cast<char *>(params)), 0);
  EXPECT_EQ(memcmp(params + 54, "HALVERN HD1000", 14), 0);
  EXPECT_EQ(ata_device_ioctl(ad0, 0x12345678, reinterpret_cast<char *>(params)), ENOTTY);
}

TEST_F(ata, RawCommandsMoveWhatTheirFlagsSayAndReportTheCommandsError) {
  board_ata_plug(0, 0, disk());
  device_t ch = channel(0);
  device_t ad0 = child(ch, "ad", 0);
  ASSERT_NE(ad0, nullptr);
  std::vector<uint8_t> &medium = board_ata_medium(0, 0);
  for (int i = 0; i < 512; i++) medium[3 * 512 + i] = static_cast<uint8_t>(i * 3 + 1);
  user_memory mem(4096, 0x10000000, curthread);
  struct {
    const char *what;
    uint32_t flags;
    int fail;  // the drive fails the command with ABORTED
    int error;
    bool moved;
  } cases[] = {
      {"read", ATA_CMD_READ, 0, 0, true},
      {"no direction", 0, 0, 0, false},
      {"failing read", ATA_CMD_READ, 1, EIO, false},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    memset(mem.bytes(), 0xee, 512);
    board_ata_drive_at(0, 0)->fail_commands = c.fail;
    struct ata_ioc_request req = {};
    req.u.ata.command = ATA_READ;
    req.u.ata.lba = 3;
    req.u.ata.count = 1;
    req.data = mem.base();
    req.count = 512;
    req.flags = static_cast<int32_t>(c.flags);
    req.timeout = 5;
    req.error = -1;
    take_kout();
    EXPECT_EQ(ata_device_ioctl(ad0, ATA_IOC_REQUEST, reinterpret_cast<char *>(&req)), 0);
    EXPECT_EQ(req.error, c.error);
    EXPECT_EQ(memcmp(mem.bytes(), medium.data() + 3 * 512, 512) == 0, c.moved);
    if (!c.moved && c.fail == 0) EXPECT_EQ(mem.bytes()[0], 0xee);
    // The registers come back with the request.
    EXPECT_EQ(req.u.ata.command, ATA_READ);
    EXPECT_EQ(req.u.ata.lba, 3u);
  }
  // Reinitialising through the control device resets the channel and the
  // disk stays.
  board_ata_log().clear();
  int32_t unit = device_get_unit(ch);
  EXPECT_EQ(ata_ioctl(nullptr, ATA_IOC_REINIT, reinterpret_cast<char *>(&unit), 0, nullptr), 0);
  EXPECT_EQ(commands("c0 reset").size(), 1u);
  EXPECT_EQ(child(ch, "ad", 0), ad0);
  unit = 9;
  EXPECT_EQ(ata_ioctl(nullptr, ATA_IOC_REINIT, reinterpret_cast<char *>(&unit), 0, nullptr), ENXIO);
}

TEST_F(ata, AWaiterWhoseCompletionNeverComesCompletesItAndTheLateCompletionFreesIt) {
  board_ata_plug(0, 0, disk());
  device_t ch = channel(0);
  device_t ad = child(ch, "ad", 0);
  ASSERT_NE(ad, nullptr);
  take_kout();
  // The command ends on the hardware; its completion waits in the queue
  // past four times its ten-second timeout.
  hold_swi = true;
  EXPECT_EQ(ata_controlcmd(ad, ATA_SETFEATURES, ATA_SF_ENAB_RCACHE, 0, 0), 0);
  std::string out = take_kout();
  EXPECT_NE(out.find("ad0: WARNING - SETFEATURES ENABLE RCACHE taskqueue timeout - completing request directly\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("zombie"), std::string::npos) << out;
  // The queue runs at last: the request, left to it, is freed there.
  hold_swi = false;
  wakeup(&wake_chan);
  kernel_threads_run();
  out = take_kout();
  EXPECT_NE(out.find("ad0: WARNING - SETFEATURES ENABLE RCACHE freeing taskqueue zombie request\n"), std::string::npos)
      << out;
  // The channel goes on serving.
  EXPECT_EQ(ata_controlcmd(ad, ATA_SETFEATURES, ATA_SF_ENAB_RCACHE, 0, 0), 0);
  EXPECT_EQ(take_kout().find("WARNING"), std::string::npos);
}

TEST_F(ata, ASuspendedChannelHoldsItsRequestsUntilItResumes) {
  board_ata_plug(0, 0, disk());
  device_t ch = channel(0);
  struct g_consumer *cp = open_disk("ad0");
  ASSERT_NE(cp, nullptr);
  ASSERT_EQ(ata_suspend(ch), 0);
  EXPECT_EQ(record(ch)->state, ATA_ACTIVE);
  board_ata_log().clear();
  std::vector<uint8_t> rd(512);
  int error = -1;
  kthread *k = spawn(100, [&] { error = io(cp, BIO_READ, 7 * 512, 512, rd.data()); });
  kernel_threads_run();
  EXPECT_FALSE(k->done);
  EXPECT_TRUE(board_ata_log().empty());
  // Resuming resets the channel, sets the disk up again and runs the read.
  ASSERT_EQ(ata_resume(ch), 0);
  for (int i = 0; i < 100 && !k->done; i++) {
    kernel_threads_run();
    int chan;
    if (!k->done) (void)tsleep(&chan, 0, "atatst", hz / 20 + 1);
  }
  EXPECT_TRUE(k->done);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(commands("c0 reset").size(), 1u);
  EXPECT_FALSE(commands("c0d0 0xc6").empty());
  EXPECT_EQ(commands("c0d0 0x20"), (std::vector<std::string>{"c0d0 0x20 lba=7 count=1"}));
  EXPECT_EQ(record(ch)->state, ATA_IDLE);
  topo([&] { g_wither_geom_close(cp->geom, ENXIO); });
}

TEST_F(ata, ADumpWritesByPollingAndAZeroLengthDumpFlushes) {
  board_ata_drive noflush = disk();
  noflush.flush = false;
  board_ata_plug(0, 0, disk());
  board_ata_plug(0, 1, noflush);
  device_t ch = channel(0);
  struct disk *d0 = static_cast<struct ad_disk *>(device_get_ivars(child(ch, "ad", 0)))->disk;
  struct disk *d1 = static_cast<struct ad_disk *>(device_get_ivars(child(ch, "ad", 1)))->disk;
  board_ata_log().clear();
  dumping = 1;
  EXPECT_EQ(d1->d_dump(d1, nullptr, 0, 0, 0), 0);
  EXPECT_TRUE(board_ata_log().empty());
  EXPECT_EQ(d0->d_dump(d0, nullptr, 0, 0, 0), 0);
  EXPECT_EQ(commands("c0d0 0xe7").size(), 1u);
  std::vector<uint8_t> page(4096, 0xd5);
  EXPECT_EQ(d0->d_dump(d0, page.data(), 0, 64 * 512, page.size()), 0);
  dumping = 0;
  EXPECT_EQ(memcmp(board_ata_medium(0, 0).data() + 64 * 512, page.data(), page.size()), 0);
  EXPECT_FALSE(commands("c0d0 0xc5 lba=64 count=8").empty());
}

TEST_F(ata, OneModelTurnsWriteCachingOffForItselfAndLaterDisks) {
  board_ata_plug(0, 0, disk("HTS548020M9AT00"));
  board_ata_plug(1, 0, disk());
  take_kout();
  channel(0);
  channel(1);
  std::string out = take_kout();
  EXPECT_NE(out.find("ad0: found HTS548020M9AT00, disabling write cache \n"), std::string::npos) << out;
  EXPECT_FALSE(commands("c0d0 0xef feature=0x82").empty());
  EXPECT_FALSE(commands("c1d0 0xef feature=0x82").empty());
  EXPECT_TRUE(commands("c1d0 0xef feature=0x02").empty());
  EXPECT_EQ(ata_wc, 0);
}

// --- Bus DMA over host memory ---------------------------------------------------
//
// The engine's tags, memory and loads run here (ld --wrap): each loaded or
// allocated buffer gets a bus address of its own, 64 KiB aligned, that the
// board's bus master turns back into host memory.

struct region {
  uint8_t *p;
  uint32_t len;
};
std::map<uint32_t, region> regions;
uint32_t next_bus = 0x10000000;

uint32_t map_region(void *p, uint32_t len) {
  uint32_t at = next_bus;
  next_bus += ((len + 0xffff) & ~0xffffu) + 0x10000;
  regions[at] = {static_cast<uint8_t *>(p), len};
  return at;
}

void *bus_memory(uint32_t pa, uint32_t len) {
  auto it = regions.upper_bound(pa);
  if (it == regions.begin()) return nullptr;
  --it;
  if (pa + len > it->first + it->second.len) return nullptr;
  return it->second.p + (pa - it->first);
}

}  // namespace

struct bus_dma_tag {
  int dummy;
};
struct bus_dmamap {
  uint32_t at;
};

extern "C" {
int __wrap_bus_dma_tag_create(bus_dma_tag_t, bus_size_t, bus_size_t, bus_addr_t, bus_addr_t, bus_dma_filter_t *,
                              void *, bus_size_t, int, bus_size_t, int, bus_dma_lock_t *, void *,
                              bus_dma_tag_t *tag) {
  *tag = new bus_dma_tag{};
  return 0;
}
int __wrap_bus_dma_tag_destroy(bus_dma_tag_t tag) {
  delete tag;
  return 0;
}
int __wrap_bus_dmamem_alloc(bus_dma_tag_t, void **vaddr, int, bus_dmamap_t *map) {
  *vaddr = aligned_alloc(4096, 8192);
  memset(*vaddr, 0, 8192);
  *map = new bus_dmamap{};
  return 0;
}
void __wrap_bus_dmamem_free(bus_dma_tag_t, void *vaddr, bus_dmamap_t map) {
  std::free(vaddr);
  delete map;
}
int __wrap_bus_dmamap_create(bus_dma_tag_t, int, bus_dmamap_t *map) {
  *map = new bus_dmamap{};
  return 0;
}
int __wrap_bus_dmamap_destroy(bus_dma_tag_t, bus_dmamap_t map) {
  delete map;
  return 0;
}
int __wrap_bus_dmamap_load(bus_dma_tag_t, bus_dmamap_t map, void *buf, bus_size_t len, bus_dmamap_callback_t *cb,
                           void *arg, int) {
  map->at = map_region(buf, len);
  bus_dma_segment_t seg = {map->at, len};
  cb(arg, &seg, 1, 0);
  return 0;
}
void __wrap__bus_dmamap_unload(bus_dma_tag_t, bus_dmamap_t map) { regions.erase(map->at); }
void __wrap__bus_dmamap_sync(bus_dma_tag_t, bus_dmamap_t, int) {}
}

namespace {

TEST(ata_afd, SizesAreDescribedInMegabytesAboveFiveMegabytes) {
  struct {
    uint64_t bytes;
    const char *want;
  } cases[] = {{196608ull * 512, "96MB"}, {5242880, "5120KB"}, {5242881, "5MB"}, {0, "(no media)"}, {1023, "0KB"}};
  for (auto &c : cases) {
    char buf[32];
    afd_size_text(c.bytes, buf, sizeof buf);
    EXPECT_STREQ(buf, c.want) << c.bytes;
  }
}

TEST_F(ata, CommandsTakeTheir48BitFormsWhereTheyMust) {
  char path[] = "/tmp/ata_test48.XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 0x20000000ll * 512), 0);  // sparse
  board_ata_drive big = disk("HALVERN HD9000", 0x20000000);
  big.lba48 = true;
  big.file = path;
  board_ata_plug(0, 0, big);
  board_ata_plug(0, 1, disk());
  device_t ch = channel(0);
  device_t ad0 = child(ch, "ad", 0), ad1 = child(ch, "ad", 1);
  ASSERT_NE(ad0, nullptr);
  ASSERT_NE(ad1, nullptr);
  struct {
    device_t dev;
    uint8_t cmd;
    uint64_t lba;
    uint16_t count;
    uint32_t transfer;
    int chflags;
    uint8_t want;
    bool active, dma;
  } cases[] = {
      {ad0, ATA_READ, 0x0ffffffe, 8, 4096, 0, ATA_READ, false, false},
      {ad0, ATA_READ, 0x0fffffff, 8, 4096, 0, ATA_READ48, true, false},
      {ad0, ATA_READ_DMA, 0x0fffffff, 8, 4096, 0, ATA_READ_DMA48, true, true},
      {ad0, ATA_WRITE_MUL, 0, 257, 8192, 0, ATA_WRITE_MUL48, true, false},
      {ad0, ATA_READ_DMA, 0x10000000, 8, 4096, ATA_NO_48BIT_DMA, ATA_READ_MUL48, true, false},
      {ad0, ATA_READ_DMA, 0x10000000, 1, 512, ATA_NO_48BIT_DMA, ATA_READ48, true, false},
      {ad0, ATA_WRITE_DMA_QUEUED, 0x10000000, 16, 8192, ATA_NO_48BIT_DMA, ATA_WRITE48, true, false},
      {ad0, ATA_WRITE_DMA_QUEUED, 0x10000000, 16, 8192, 0, ATA_WRITE_DMA_QUEUED48, true, true},
      {ad0, ATA_FLUSHCACHE, 0x10000000, 0, 0, 0, ATA_FLUSHCACHE48, true, false},
      {ad0, ATA_SETFEATURES, 0x10000000, 0, 0, 0, ATA_SETFEATURES, false, false},
      // A device without 48-bit addressing keeps the 28-bit form.
      {ad1, ATA_READ, 0x0fffffff, 8, 4096, 0, ATA_READ, false, false},
  };
  for (auto &c : cases) {
    struct ata_request r = {};
    r.dev = c.dev;
    r.parent = ch;
    r.u.ata.command = c.cmd;
    r.u.ata.lba = c.lba;
    r.u.ata.count = c.count;
    r.transfersize = c.transfer;
    r.flags = (c.cmd == ATA_READ_DMA || c.cmd == ATA_WRITE_DMA_QUEUED) ? ATA_R_DMA : 0;
    int saved = record(ch)->flags;
    record(ch)->flags |= c.chflags;
    ata_modify_if_48bit(&r);
    record(ch)->flags = saved;
    auto *atadev = static_cast<struct ata_device *>(device_get_softc(c.dev));
    EXPECT_EQ(r.u.ata.command, c.want) << std::hex << int(c.cmd) << " " << c.lba;
    EXPECT_EQ((atadev->flags & ATA_D_48BIT_ACTIVE) != 0, c.active) << std::hex << int(c.cmd);
    EXPECT_EQ((r.flags & ATA_R_DMA) != 0, c.dma) << std::hex << int(c.cmd);
    atadev->flags &= ~ATA_D_48BIT_ACTIVE;
  }
  // On the wire: a 48-bit read past the 28-bit range reaches the drive.
  struct g_consumer *cp = open_disk("ad0");
  ASSERT_NE(cp, nullptr);
  std::vector<uint8_t> rd(1024);
  ASSERT_EQ(disk_io(cp, BIO_READ, 0x10000000ll * 512, rd), 0);
  EXPECT_FALSE(commands("c0d0 0x29 lba=268435456 count=2").empty());
  topo([&] { g_wither_geom_close(cp->geom, ENXIO); });
  close(fd);
  unlink(path);
}

TEST_F(ata, AnAtapiDiskIsSizedLockedAndSensed) {
  board_ata_plug(0, 0, atapi_drive());
  take_kout();
  device_t ch = channel(0);
  std::string out = take_kout();
  EXPECT_NE(out.find("afd0: 96MB <HALVERN ZIP100 1.00> at ata0-master PIO4\n"), std::string::npos) << out;
  device_t afd0 = child(ch, "afd", 0);
  ASSERT_NE(afd0, nullptr);
  // A drive not ready answers EBUSY after one sense request.
  board_ata_log().clear();
  board_ata_drive_at(0, 0)->sense_keys = {2};
  uint8_t tur[16] = {};
  EXPECT_EQ(ata_atapicmd(afd0, tur, nullptr, 0, ATA_R_QUIET, 5), EBUSY);
  EXPECT_EQ(commands("c0d0 packet"), (std::vector<std::string>{"c0d0 packet 0x00", "c0d0 packet 0x03"}));
  // Other keys fail with their names.
  board_ata_drive_at(0, 0)->sense_keys = {3};
  take_kout();
  EXPECT_EQ(ata_atapicmd(afd0, tur, nullptr, 0, 0, 5), EIO);
  out = take_kout();
  EXPECT_NE(out.find("afd0: FAILURE - TEST_UNIT_READY MEDIUM ERROR asc=0x3a ascq=0x00 \n"), std::string::npos) << out;
  // A recovered error succeeds with a warning, shown even for a quiet request.
  board_ata_drive_at(0, 0)->sense_keys = {1};
  EXPECT_EQ(ata_atapicmd(afd0, tur, nullptr, 0, ATA_R_QUIET, 5), 0);
  out = take_kout();
  EXPECT_NE(out.find("afd0: WARNING - TEST_UNIT_READY recovered error\n"), std::string::npos) << out;
  // Opening locks the medium, closing unlocks it; data moves as READ(10).
  board_ata_log().clear();
  struct g_consumer *cp = open_disk("afd0");
  ASSERT_NE(cp, nullptr);
  EXPECT_EQ(cp->provider->mediasize, 196608ll * 512);
  std::vector<uint8_t> data(4096);
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i ^ 0x5a);
  ASSERT_EQ(disk_io(cp, BIO_WRITE, 8 * 512, data), 0);
  std::vector<uint8_t> rd(data.size());
  ASSERT_EQ(disk_io(cp, BIO_READ, 8 * 512, rd), 0);
  EXPECT_EQ(rd, data);
  EXPECT_EQ(memcmp(board_ata_medium(0, 0).data() + 8 * 512, data.data(), data.size()), 0);
  topo([&] { g_wither_geom_close(cp->geom, ENXIO); });
  std::vector<std::string> packets = commands("c0d0 packet");
  EXPECT_NE(std::find(packets.begin(), packets.end(), "c0d0 packet 0x1e"), packets.end());
  EXPECT_NE(std::find(packets.begin(), packets.end(), "c0d0 packet 0x2a"), packets.end());
  EXPECT_NE(std::find(packets.begin(), packets.end(), "c0d0 packet 0x28"), packets.end());
}

// A packet the drive takes and never answers times out after the
// request's own time (30 seconds for a read, 60 for a write, on the
// virtual clock); the channel is reset and the command retried.
TEST_F(ata, AnUnansweredAtapiReadOrWriteTimesOutAndIsRetried) {
  board_ata_plug(0, 0, atapi_drive());
  channel(0);
  struct g_consumer *cp = open_disk("afd0");
  ASSERT_NE(cp, nullptr);
  struct {
    int cmd;
    int seconds;
    const char *message;
  } cases[] = {
      {BIO_READ, 30, "afd0: TIMEOUT - READ_BIG retrying (1 retry left)\n"},
      {BIO_WRITE, 60, "afd0: TIMEOUT - WRITE_BIG retrying (1 retry left)\n"},
  };
  std::vector<uint8_t> data(2048, 0xa5);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.seconds);
    board_ata_log().clear();
    board_ata_drive_at(0, 0)->hang_packets = 1;
    take_kout();
    int start = ticks;
    std::vector<uint8_t> buf = data;
    EXPECT_EQ(disk_io(cp, c.cmd, 4 * 512, buf), 0);
    int elapsed = ticks - start;
    std::string out = take_kout();
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
    EXPECT_GE(elapsed, c.seconds * hz);
    // The reset and the drive's new set-up take up to 45 seconds more here.
    EXPECT_LT(elapsed, (c.seconds + 45) * hz) << out;
    EXPECT_EQ(commands("c0 reset").size(), 1u);
    EXPECT_EQ(commands(c.cmd == BIO_READ ? "c0d0 packet 0x28" : "c0d0 packet 0x2a").size(), 2u);
    if (c.cmd == BIO_READ) EXPECT_EQ(buf, std::vector<uint8_t>(data.size(), 0)) << "the retry read the medium";
  }
  EXPECT_EQ(memcmp(board_ata_medium(0, 0).data() + 4 * 512, data.data(), data.size()), 0);
  topo([&] { g_wither_geom_close(cp->geom, ENXIO); });
}

TEST_F(ata, AClikDriveIsNeverLocked) {
  board_ata_drive d = atapi_drive();
  d.model = "IOMEGA Clik! 40";
  board_ata_plug(0, 0, d);
  take_kout();
  channel(0);
  std::string out = take_kout();
  EXPECT_NE(out.find("afd0: 38MB <IOMEGA Clik! 40 1.00>"), std::string::npos) << out;
  struct g_consumer *cp = open_disk("afd0");
  ASSERT_NE(cp, nullptr);
  topo([&] { g_wither_geom_close(cp->geom, ENXIO); });
  EXPECT_TRUE(commands("c0d0 packet 0x1e").empty());
  EXPECT_TRUE(commands("c0d0 packet 0x25").empty());
}

TEST_F(ata, APhaseLongerThanTheBufferIsDrainedOrPaddedWithAWarning) {
  board_ata_plug(0, 0, atapi_drive());
  device_t ch = channel(0);
  device_t afd0 = child(ch, "afd", 0);
  ASSERT_NE(afd0, nullptr);
  board_ata_drive_at(0, 0)->announce_extra = 8;
  std::vector<uint8_t> buf(8 + 16, 0xcc);
  uint8_t capacity[16] = {ATAPI_READ_CAPACITY};
  take_kout();
  EXPECT_EQ(ata_atapicmd(afd0, capacity, reinterpret_cast<char *>(buf.data()), 8, ATA_R_READ, 5), 0);
  std::string out = take_kout();
  EXPECT_NE(out.find("afd0: WARNING - READ_CAPACITY read data overrun 16>8\n"), std::string::npos) << out;
  // Nothing past the eight bytes asked for was touched.
  EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 8, buf.end()), std::vector<uint8_t>(16, 0xcc));
  EXPECT_EQ(buf[1], 0x03);  // 196608 = 0x00030000
  EXPECT_EQ(buf[2], 0x00);
  // A write phase asking for more than is left: the data, then zero words.
  std::vector<uint8_t> block(512);
  for (size_t i = 0; i < block.size(); i++) block[i] = static_cast<uint8_t>(i * 7 + 1);
  uint8_t write[16] = {ATAPI_WRITE_BIG, 0, 0, 0, 0, 3, 0, 0, 1};
  board_ata_log().clear();
  EXPECT_EQ(ata_atapicmd(afd0, write, reinterpret_cast<char *>(block.data()), 512, ATA_R_WRITE, 5), 0);
  out = take_kout();
  EXPECT_NE(out.find("afd0: WARNING - WRITE_BIG write data underrun 520>512\n"), std::string::npos) << out;
  EXPECT_EQ(commands("c0d0 padding"), std::vector<std::string>{"c0d0 padding 8"});
  EXPECT_EQ(memcmp(board_ata_medium(0, 0).data() + 3 * 512, block.data(), block.size()), 0);
  // POLL DSC runs no command: DSC up is done, down is EBUSY.
  board_ata_log().clear();
  uint8_t dsc[16] = {ATAPI_POLL_DSC};
  EXPECT_EQ(ata_atapicmd(afd0, dsc, nullptr, 0, 0, 5), 0);
  EXPECT_TRUE(board_ata_log().empty());
}

TEST_F(ata, ADiskGoneInAResetFailsItsRequestAndLeavesTheBootList) {
  board_ata_plug(0, 0, disk());
  channel(0);
  struct g_consumer *cp = open_disk("ad0");
  ASSERT_NE(cp, nullptr);
  board_ata_drive_at(0, 0)->hang_commands = 1;
  // The drive goes away while its read hangs.
  kernel_threads_on_idle([] {
    if (board_ata_drive_at(0, 0) != nullptr && board_ata_drive_at(0, 0)->hang_commands == 0 &&
        !board_ata_log().empty() && board_ata_log().back().find("0x20") != std::string::npos)
      board_ata_unplug(0, 0);
    if (work_pending()) wakeup(&wake_chan);
  });
  take_kout();
  std::vector<uint8_t> rd(512);
  EXPECT_EQ(disk_io(cp, BIO_READ, 0, rd), ENXIO);
  std::string out = take_kout();
  EXPECT_NE(out.find("ad0: FAILURE - device detached\n"), std::string::npos) << out;
  EXPECT_NE(out.find("ad0 removed from the boot list\n"), std::string::npos) << out;
  topo([&] { g_wither_geom_close(cp->geom, ENXIO); });
}

TEST_F(ata, TheChannelTheBoardLogicSharesKeepsItsInterruptAcrossDetach) {
  struct re_data board = boot_board;
  board.flags[RE_F_ATA_BOARD >> 8] |= RE_F_ATA_BOARD & 0xff;
  this_re = &board;
  board_ata_plug(1, 0, disk());
  board_ata_plug(1, 1, disk());
  device_t ch = channel(1);
  EXPECT_EQ(record(ch)->devices, ATA_ATA_MASTER | ATA_ATA_SLAVE);
  int32_t unit = device_get_unit(ch);
  ASSERT_EQ(ata_ioctl(nullptr, ATA_IOC_DETACH, reinterpret_cast<char *>(&unit), 0, nullptr), 0);
  EXPECT_NE(record(ch)->r_irq, nullptr);
  EXPECT_EQ(child(ch, "ad", 2), nullptr);
  ASSERT_EQ(ata_ioctl(nullptr, ATA_IOC_ATTACH, reinterpret_cast<char *>(&unit), 0, nullptr), 0);
  kernel_threads_run();
  // The second attach shares: no slave position, the same interrupt.
  EXPECT_TRUE(record(ch)->flags & ATA_NO_SLAVE);
  EXPECT_EQ(record(ch)->devices, ATA_ATA_MASTER);
  // The logic's registers are reached only with the channel's lock held.
  struct ata_cpld_access a = {device_get_unit(ch), 0x10, 0};
  fimbrel_cpld_read32 = [](struct cpld_req *r) {
    r->data = mtx_owned(&static_cast<struct ata_channel *>(device_get_softc(devclass_get_device(ata_devclass, 1)))
                             ->state_mtx)
                  ? 0x1234
                  : 0;
    return 0;
  };
  EXPECT_EQ(ata_ioctl(nullptr, ATA_IOC_CPLD_READ, reinterpret_cast<char *>(&a), 0, nullptr), 0);
  EXPECT_EQ(a.value, 0x1234u);
  // Whoever sleeps on the channel record waiting for the bus is woken once
  // an access is over, whatever its answer.
  for (int (*routine)(struct cpld_req *) : {+[](struct cpld_req *) { return 0; }, +[](struct cpld_req *) { return EIO; }}) {
    static int woken;
    woken = 0;
    fimbrel_cpld_read32 = routine;
    spawn(100, [&] {
      if (tsleep(record(ch), 0, "cpldw", 0) == 0) woken++;
    });
    kernel_threads_run();
    EXPECT_EQ(woken, 0);
    (void)ata_ioctl(nullptr, ATA_IOC_CPLD_READ, reinterpret_cast<char *>(&a), 0, nullptr);
    kernel_threads_run();
    EXPECT_EQ(woken, 1);
    if (woken == 0) {
      wakeup(record(ch));
      kernel_threads_run();
    }
  }
  fimbrel_cpld_read32 = nullptr;
  EXPECT_EQ(ata_ioctl(nullptr, ATA_IOC_CPLD_READ, reinterpret_cast<char *>(&a), 0, nullptr), ENOTTY);
  // A write hands the value over; the routine's failure is the answer.
  static uint32_t written;
  fimbrel_cpld_write32 = [](struct cpld_req *r) {
    written = r->data;
    return EIO;
  };
  a.value = 0x5678;
  EXPECT_EQ(ata_ioctl(nullptr, ATA_IOC_CPLD_WRITE, reinterpret_cast<char *>(&a), 0, nullptr), EIO);
  EXPECT_EQ(written, 0x5678u);
  a.channel = 9;
  EXPECT_EQ(ata_ioctl(nullptr, ATA_IOC_CPLD_WRITE, reinterpret_cast<char *>(&a), 0, nullptr), ENXIO);
  fimbrel_cpld_write32 = nullptr;
  this_re = &boot_board;
}

class ata_dma : public ata {
 protected:
  void SetUp() override {
    ata::SetUp();
    with_dma = true;
    board_ata_bus_master(true);
  }
};

TEST_F(ata_dma, TheEngineLoadsWhatItCanMoveAndRefusesTheRest) {
  board_ata_plug(0, 0, disk());
  device_t ch = channel(0);
  ASSERT_NE(record(ch)->dma, nullptr);
  std::vector<uint8_t> big(65538 + 2);
  struct {
    uint8_t *data;
    int32_t count;
    int error;
    const char *message;
  } cases[] = {
      {big.data(), 65536, 0, nullptr},
      {big.data(), 65538, EIO, "ata0: FAILURE - oversized DMA transfer attempt 65538 > 65536\n"},
      {big.data() + 1, 512, EIO, "ata0: FAILURE - non aligned DMA transfer attempted\n"},
      {big.data(), 511, EIO, "ata0: FAILURE - non aligned DMA transfer attempted\n"},
      {big.data(), 0, EIO, "ata0: FAILURE - zero length DMA transfer attempted\n"},
  };
  for (auto &c : cases) {
    take_kout();
    int entries = -1;
    EXPECT_EQ(ata_dmaload(ch, reinterpret_cast<char *>(c.data), c.count, 1, record(ch)->dma->sg, &entries), c.error)
        << c.count;
    std::string out = take_kout();
    if (c.message != nullptr) EXPECT_EQ(out, c.message);
    if (c.error == 0) {
      EXPECT_EQ(entries, 1);
      // The table's one entry ends it.
      auto *prd = static_cast<uint32_t *>(record(ch)->dma->sg);
      EXPECT_EQ(prd[1], 0x80000000u | 65536u);
      EXPECT_EQ(ata_dmaload(ch, reinterpret_cast<char *>(c.data), 512, 1, record(ch)->dma->sg, nullptr), EIO);
      EXPECT_EQ(take_kout(), "ata0: FAILURE - already active DMA on this device\n");
      EXPECT_EQ(ata_dmaunload(ch), 0);
    }
  }
}

TEST_F(ata_dma, DisksMoveDataByDmaAndFallBackToPioAfterCrcErrors) {
  board_ata_plug(0, 0, disk());
  take_kout();
  device_t ch = channel(0);
  std::string out = take_kout();
  EXPECT_NE(out.find("ad0: 2MB <HALVERN HD1000 1.00> at ata0-master UDMA100\n"), std::string::npos) << out;
  struct g_consumer *cp = open_disk("ad0");
  ASSERT_NE(cp, nullptr);
  std::vector<uint8_t> data(8 * 512);
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 3 + 1);
  ASSERT_EQ(disk_io(cp, BIO_WRITE, 16 * 512, data), 0);
  EXPECT_FALSE(commands("c0d0 0xca lba=16 count=8").empty());
  EXPECT_EQ(memcmp(board_ata_medium(0, 0).data() + 16 * 512, data.data(), data.size()), 0);
  // Four interface-CRC errors in a row: three retries, then PIO.
  board_ata_drive_at(0, 0)->fail_commands = 4;
  board_ata_drive_at(0, 0)->fail_error = 0x80;
  board_ata_drive_at(0, 0)->fail_only = 0xc8;
  board_ata_log().clear();
  take_kout();
  std::vector<uint8_t> rd(data.size());
  ASSERT_EQ(disk_io(cp, BIO_READ, 16 * 512, rd), 0);
  EXPECT_EQ(rd, data);
  out = take_kout();
  size_t retries = 0;
  for (size_t at = 0; (at = out.find("ad0: WARNING - READ_DMA UDMA ICRC error (retrying request) LBA=16\n", at)) !=
                      std::string::npos;
       at++)
    retries++;
  EXPECT_EQ(retries, 3u) << out;
  EXPECT_NE(out.find("ad0: WARNING - READ_DMA UDMA ICRC error(falling back to PIO mode) LBA=16\n"), std::string::npos)
      << out;
  EXPECT_EQ(commands("c0d0 0xc8 lba=16 count=8").size(), 4u);
  EXPECT_EQ(commands("c0d0 0xc4 lba=16 count=8").size(), 1u);
  device_t ad0 = child(ch, "ad", 0);
  EXPECT_EQ(static_cast<struct ata_device *>(device_get_softc(ad0))->mode, ATA_PIO);
  topo([&] { g_wither_geom_close(cp->geom, ENXIO); });

  // The mode ioctls: the best DMA mode is what the device does at most.
  int32_t mode = ATA_DMA_MAX;
  ASSERT_EQ(ata_device_ioctl(ad0, ATA_IOC_SET_MODE, reinterpret_cast<char *>(&mode)), 0);
  mode = 0;
  ASSERT_EQ(ata_device_ioctl(ad0, ATA_IOC_GET_MODE, reinterpret_cast<char *>(&mode)), 0);
  EXPECT_EQ(mode, ATA_UDMA5);
}

class ata_chip : public ata_dma {
 protected:
  void SetUp() override {
    ata_dma::SetUp();
    pci_setmode = true;
    auto *ctlr = static_cast<struct ata_pci_controller *>(device_get_softc(bus_));
    ctlr->chip = &ich5;
    ctlr->setmode = ata_intel_new_setmode;
    memset(config, 0, sizeof config);
    config_log.clear();
    rec_progif = 0x80;  // a legacy controller: the chip code takes no interrupt of its own
  }
  int mode_of(device_t ch, const char *name, int unit) {
    return static_cast<struct ata_device *>(device_get_softc(child(ch, name, unit)))->mode;
  }
  // A master and a slave that can run UDMA133, attached on channel 0.
  std::pair<device_t, device_t> two_udma133_disks() {
    board_ata_drive d = disk();
    d.udma = 6;
    board_ata_plug(0, 0, d);
    board_ata_plug(0, 1, d);
    device_t ch = channel(0);
    return {child(ch, "ad", 0), child(ch, "ad", 1)};
  }
};

TEST_F(ata_chip, ThePrimaryMasterStaysInPioUnlessTheBoardAllowsDma) {
  struct {
    bool primary_dma;
    int master_mode;
  } cases[] = {{false, ATA_PIO4}, {true, ATA_UDMA5}};
  for (auto &c : cases) {
    struct re_data board = boot_board;
    if (c.primary_dma) board.flags[RE_F_ATA_MODE >> 8] |= RE_F_ATA_MODE & 0xff;
    this_re = &board;
    board_ata_reset_all();
    board_ata_bus_master(true);
    memset(config, 0, sizeof config);
    config[0x54] = 0x30;  // 80-wire cables on both primary positions
    board_ata_plug(0, 0, disk());
    board_ata_plug(0, 1, disk());
    device_t ch = channel(0);
    EXPECT_EQ(mode_of(ch, "ad", 0), c.master_mode);
    EXPECT_EQ(mode_of(ch, "ad", 1), ATA_UDMA5);
    // The slave's registers: UDMA on, UDMA5 as an odd mode, the 33 and
    // 100 bits, and its timing nibble in 0x44.
    EXPECT_EQ(config[0x48] & 0x02, 0x02);
    EXPECT_EQ((config[0x4a] >> 4) & 0x3, 0x1);
    uint16_t reg54 = static_cast<uint16_t>(config[0x54] | config[0x55] << 8);
    EXPECT_EQ(reg54 & 0x2402, 0x2402);
    EXPECT_EQ(config[0x44] & 0x0f, 0x0b);
    uint32_t reg40 = rec_read(nullptr, nullptr, 0x40, 4);
    EXPECT_EQ(reg40 & 0x00ff00ff, 0x00770077u);
    EXPECT_EQ(reg40 & 0x3300, 0x2300u);  // PIO4 and UDMA5 share the timing byte
    EXPECT_EQ((config[0x48] & 0x01) != 0, c.master_mode == ATA_UDMA5);
    ASSERT_EQ(device_delete_child(bus_, ch), 0);
    channels_.clear();
  }
  this_re = &boot_board;
}

TEST_F(ata_chip, ChipsAreMatchedByIdAndNamedByTheirBestMode) {
  struct {
    uint32_t devid;
    const char *desc;  // null: refused
  } cases[] = {
      {0x71118086, "Intel PIIX4 UDMA33 controller"}, {0x24db8086, "Intel ICH5 UDMA100 controller"},
      {0x24d18086, "Intel ICH5 SATA150 controller"}, {0x26528086, "Intel ICH6 SATA150 controller"},
      {0x27c08086, "Intel ICH7 SATA300 controller"}, {0x12308086, "Intel PIIX WDMA2 controller"},
      {0x24dc8086, nullptr},                         {0x71118087, nullptr},
  };
  auto *ctlr = static_cast<struct ata_pci_controller *>(device_get_softc(bus_));
  for (auto &c : cases) {
    rec_devid = c.devid;
    ctlr->chip = nullptr;
    EXPECT_EQ(ata_intel_ident(bus_), c.desc != nullptr ? 0 : ENXIO) << std::hex << c.devid;
    if (c.desc != nullptr) {
      EXPECT_STREQ(device_get_desc(bus_), c.desc);
      ASSERT_NE(ctlr->chip, nullptr);
      EXPECT_EQ(ctlr->chip->chipid, c.devid);
    }
  }
  rec_devid = 0x24db8086;
}

// Every vendor's chip rows by id and revision, as the PCI probe names the
// controller; an id or revision without a row is the generic controller.
// Southbridge-named chips find their row on the function beside them.
TEST_F(ata_chip, EveryVendorsRowsAreMatchedByIdAndRevision) {
  constexpr const char *kGeneric = "GENERIC ATA controller";
  struct row {
    uint32_t devid;
    uint8_t rev;
    const char *desc;
    uint32_t sibling = 0;  // the southbridge beside the controller
    uint8_t sibling_rev = 0, function = 0;
  };
  const row rows[] = {
      {0x00051191, 0, "Acard ATP850 UDMA33 controller"}, {0x00061191, 0, "Acard ATP860A UDMA66 controller"},
      {0x00071191, 0, "Acard ATP860R UDMA66 controller"}, {0x00081191, 0, "Acard ATP865A UDMA133 controller"},
      {0x00091191, 0, "Acard ATP865R UDMA133 controller"}, {0x000a1191, 0, kGeneric},
      {0x528910b9, 0, "AcerLabs M5289 SATA150 controller"}, {0x528710b9, 0, "AcerLabs M5287 SATA150 controller"},
      {0x528110b9, 0, "AcerLabs M5281 SATA150 controller"}, {0x522910b9, 0xc5, "AcerLabs M5229 UDMA133 controller"},
      {0x522910b9, 0xc4, "AcerLabs M5229 UDMA100 controller"}, {0x522910b9, 0xc3, "AcerLabs M5229 UDMA66 controller"},
      {0x522910b9, 0xc2, "AcerLabs M5229 UDMA66 controller"}, {0x522910b9, 0xc1, "AcerLabs M5229 UDMA33 controller"},
      {0x522910b9, 0x20, "AcerLabs M5229 UDMA33 controller"}, {0x522910b9, 0x1f, "AcerLabs M5229 WDMA2 controller"},
      {0x43491002, 0, "ATI IXP200 UDMA100 controller"}, {0x43691002, 0, "ATI IXP300 UDMA133 controller"},
      {0x43761002, 0, "ATI IXP400 UDMA133 controller"}, {0x436e1002, 0, "ATI IXP300 SATA150 controller"},
      {0x43791002, 0, "ATI IXP400 SATA150 controller"}, {0x437a1002, 0, "ATI IXP400 SATA150 controller"},
      {0x01021078, 0, "Cyrix 5530 ATA33 controller"}, {0x01031078, 0, kGeneric},
      {0xc6931080, 0, "Cypress 82C693 ATA controller", 0, 0, 1}, {0xc6931080, 0, kGeneric, 0, 0, 0},
      {0x00081103, 0x07, "HighPoint HPT374 UDMA133 controller (channel 0+1)"},
      {0x00081103, 0x07, "HighPoint HPT374 UDMA133 controller (channel 2+3)", 0, 0, 1},
      {0x00081103, 0x06, kGeneric}, {0x00051103, 0x02, "HighPoint HPT372N UDMA133 controller"},
      {0x00051103, 0x01, "HighPoint HPT372 UDMA133 controller"}, {0x00051103, 0x00, kGeneric},
      {0x00071103, 0x01, "HighPoint HPT371 UDMA133 controller"}, {0x00041103, 0x05, "HighPoint HPT372 UDMA133 controller"},
      {0x00041103, 0x03, "HighPoint HPT370 UDMA100 controller"}, {0x00041103, 0x02, "HighPoint HPT368 UDMA66 controller"},
      {0x00041103, 0x00, "HighPoint HPT366 UDMA66 controller"}, {0x00061103, 0x01, "HighPoint HPT302 UDMA133 controller"},
      {0x82121283, 0, "ITE IT8212F UDMA133 controller"}, {0x82111283, 0, "ITE IT8211F UDMA133 controller"},
      {0x2360197b, 0, "JMicron JMB360 SATA300 controller"}, {0x2361197b, 0, "JMicron JMB361 SATA300 controller"},
      {0x2363197b, 0, "JMicron JMB363 SATA300 controller"}, {0x2365197b, 0, "JMicron JMB365 SATA300 controller"},
      {0x2366197b, 0, "JMicron JMB366 SATA300 controller"},
      {0x504011ab, 0, "Marvell 88SX5040 SATA150 controller"}, {0x504111ab, 0, "Marvell 88SX5041 SATA150 controller"},
      {0x508011ab, 0, "Marvell 88SX5080 SATA150 controller"}, {0x508111ab, 0, "Marvell 88SX5081 SATA150 controller"},
      {0x604111ab, 0, "Marvell 88SX6041 SATA300 controller"}, {0x608111ab, 0, "Marvell 88SX6081 SATA300 controller"},
      {0x0502100b, 0, "National Geode SC1100 ATA33 controller"},
      {0x01bc10de, 0, "nVidia nForce UDMA100 controller"}, {0x006510de, 0, "nVidia nForce2 UDMA133 controller"},
      {0x008510de, 0, "nVidia nForce2 Pro UDMA133 controller"}, {0x008e10de, 0, "nVidia nForce2 Pro SATA150 controller"},
      {0x00d510de, 0, "nVidia nForce3 UDMA133 controller"}, {0x00e510de, 0, "nVidia nForce3 Pro UDMA133 controller"},
      {0x00e310de, 0, "nVidia nForce3 Pro SATA150 controller"}, {0x00ee10de, 0, "nVidia nForce3 Pro SATA150 controller"},
      {0x003510de, 0, "nVidia nForce MCP UDMA133 controller"}, {0x003610de, 0, "nVidia nForce MCP SATA150 controller"},
      {0x003e10de, 0, "nVidia nForce MCP SATA150 controller"}, {0x005310de, 0, "nVidia nForce CK804 UDMA133 controller"},
      {0x005410de, 0, "nVidia nForce CK804 SATA300 controller"}, {0x005510de, 0, "nVidia nForce CK804 SATA300 controller"},
      {0x026510de, 0, "nVidia nForce MCP51 UDMA133 controller"}, {0x026610de, 0, "nVidia nForce MCP51 SATA300 controller"},
      {0x026710de, 0, "nVidia nForce MCP51 SATA300 controller"}, {0x036e10de, 0, "nVidia nForce MCP55 UDMA133 controller"},
      {0x037e10de, 0, "nVidia nForce MCP55 SATA300 controller"}, {0x037f10de, 0, "nVidia nForce MCP55 SATA300 controller"},
      {0x4d33105a, 0, "Promise PDC20246 UDMA33 controller"}, {0x4d38105a, 0, "Promise PDC20262 UDMA66 controller"},
      {0x0d38105a, 0, "Promise PDC20263 UDMA66 controller"}, {0x0d30105a, 0, "Promise PDC20265 UDMA100 controller"},
      {0x4d30105a, 0, "Promise PDC20267 UDMA100 controller"}, {0x4d68105a, 0, "Promise PDC20268 UDMA100 controller"},
      {0x4d69105a, 0, "Promise PDC20269 UDMA133 controller"}, {0x6268105a, 0, "Promise PDC20270 UDMA100 controller"},
      {0x6269105a, 0, "Promise PDC20271 UDMA133 controller"}, {0x1275105a, 0, "Promise PDC20275 UDMA133 controller"},
      {0x7275105a, 0, "Promise PDC20277 UDMA133 controller"}, {0x5275105a, 0, "Promise PDC20276 UDMA133 controller"},
      {0x3318105a, 0, "Promise PDC20318 SATA150 controller"}, {0x3319105a, 0, "Promise PDC20319 SATA150 controller"},
      {0x3371105a, 0, "Promise PDC20371 SATA150 controller"}, {0x3375105a, 0, "Promise PDC20375 SATA150 controller"},
      {0x3376105a, 0, "Promise PDC20376 SATA150 controller"}, {0x3377105a, 0, "Promise PDC20377 SATA150 controller"},
      {0x3373105a, 0, "Promise PDC20378 SATA150 controller"}, {0x3372105a, 0, "Promise PDC20379 SATA150 controller"},
      {0x3571105a, 0, "Promise PDC20571 SATA150 controller"}, {0x3d75105a, 0, "Promise PDC20575 SATA150 controller"},
      {0x3574105a, 0, "Promise PDC20579 SATA150 controller"}, {0x3570105a, 0, "Promise PDC20771 SATA300 controller"},
      {0x3d73105a, 0, "Promise PDC40775 SATA300 controller"}, {0x6617105a, 0, "Promise PDC20617 UDMA133 controller"},
      {0x6626105a, 0, "Promise PDC20618 UDMA133 controller"}, {0x6629105a, 0, "Promise PDC20619 UDMA133 controller"},
      {0x6620105a, 0, "Promise PDC20620 UDMA133 controller"}, {0x6621105a, 0, "Promise PDC20621 UDMA100 controller"},
      {0x6622105a, 0, "Promise PDC20622 SATA150 controller"}, {0x3d18105a, 0, "Promise PDC40518 SATA150 controller"},
      {0x3519105a, 0, "Promise PDC40519 SATA150 controller"}, {0x3d17105a, 0, "Promise PDC40718 SATA300 controller"},
      {0x3515105a, 0, "Promise PDC40719 SATA300 controller"}, {0x3577105a, 0, "Promise PDC40779 SATA300 controller"},
      {0x31141095, 0, "SiI 3114 SATA150 controller"}, {0x35121095, 0x02, "SiI 3512 SATA150 controller"},
      {0x35121095, 0x01, "SiI 3512 SATA150 controller"}, {0x31121095, 0x02, "SiI 3112 SATA150 controller"},
      {0x02401095, 0x00, "SiI 3112 SATA150 controller"}, {0x31241095, 0, "SiI 3124 SATA300 controller"},
      {0x31321095, 0, "SiI 3132 SATA300 controller"}, {0x06801095, 0, "SiI 0680 UDMA133 controller"},
      {0x06491095, 0, "CMD 649 UDMA100 controller"}, {0x06481095, 0, "CMD 648 UDMA66 controller"},
      {0x06461095, 0x07, "CMD 646U2 UDMA33 controller"}, {0x06461095, 0x06, "CMD 646 WDMA2 controller"},
      {0x01801039, 0, "SiS 182 SATA150 controller", 0x01821039}, {0x01801039, 0, "SiS 181 SATA150 controller", 0x01811039},
      {0x01801039, 0, "SiS 180 SATA150 controller", 0x01801039}, {0x55131039, 0, "SiS 965 UDMA133 controller", 0x09651039},
      {0x55131039, 0, "SiS 964 UDMA133 controller", 0x09641039}, {0x55131039, 0, "SiS 963 UDMA133 controller", 0x09631039},
      {0x55131039, 0, "SiS 962 UDMA133 controller", 0x09621039}, {0x55131039, 0, "SiS 745 UDMA100 controller", 0x07451039},
      {0x55131039, 0, "SiS 735 UDMA100 controller", 0x07351039}, {0x55131039, 0, "SiS 733 UDMA100 controller", 0x07331039},
      {0x55131039, 0, "SiS 635 UDMA100 controller", 0x06351039}, {0x55131039, 0, "SiS 633 UDMA100 controller", 0x06331039},
      {0x55131039, 0, "SiS 730 UDMA100 controller", 0x07301039},
      {0x55131039, 0, "SiS 630S UDMA100 controller", 0x06301039, 0x30},
      {0x55131039, 0, "SiS 630 UDMA66 controller", 0x06301039, 0x2f},
      {0x55131039, 0, "SiS 620 UDMA66 controller", 0x06201039}, {0x55131039, 0, "SiS 540 UDMA66 controller", 0x05401039},
      {0x55131039, 0, "SiS 530 UDMA66 controller", 0x05301039}, {0x55131039, 0, "SiS 550 UDMA100 controller", 0x05501039},
      {0x55131039, 0xc2, "SiS 5513 UDMA33 controller"}, {0x55131039, 0xc1, "SiS 5513 WDMA2 controller"},
      {0x31491106, 0, "VIA 6420 SATA150 controller"}, {0x32491106, 0, "VIA 6421 SATA150 controller"},
      {0x33491106, 0, "VIA 8251 SATA150 controller"},
      {0x05711106, 0, "VIA 8251 UDMA133 controller", 0x33491106},
      {0x05711106, 0, "VIA 82C586B UDMA33 controller", 0x05861106, 0x02},
      {0x05711106, 0, "VIA 82C586 WDMA2 controller", 0x05861106, 0x01},
      {0x05711106, 0, "VIA 82C596B UDMA66 controller", 0x05961106, 0x12},
      {0x05711106, 0, "VIA 82C596 UDMA33 controller", 0x05961106, 0x11},
      {0x05711106, 0, "VIA 8231 UDMA100 controller", 0x82311106},
      {0x05711106, 0, "VIA 8233 UDMA100 controller", 0x30741106},
      {0x05711106, 0, "VIA 8233C UDMA100 controller", 0x31091106},
      {0x05711106, 0, "VIA 8235 UDMA133 controller", 0x31771106},
      {0x05711106, 0, "VIA 8237 UDMA133 controller", 0x32271106},
  };
  auto *ctlr = static_cast<struct ata_pci_controller *>(device_get_softc(bus_));
  device_t sb = device_add_child(recorder, "atasb", -1);
  rec_sibling = sb;
  rec_sibling_slot = 2;
  for (const row &r : rows) {
    SCOPED_TRACE(r.desc);
    rec_devid = r.devid;
    rec_revid = r.rev;
    rec_function = r.function;
    rec_sibling_id = r.sibling;
    rec_sibling_rev = r.sibling_rev;
    ctlr->chip = nullptr;
    EXPECT_EQ(ata_pci_probe(bus_), -10) << std::hex << r.devid;
    EXPECT_STREQ(device_get_desc(bus_), r.desc) << std::hex << r.devid << " rev " << int(r.rev);
    if (strcmp(r.desc, kGeneric) != 0) {
      ASSERT_NE(ctlr->chip, nullptr);
      EXPECT_EQ(ctlr->chip->chipid, r.sibling != 0 ? r.sibling : r.devid);
    }
  }
  // Ids the generic chip code serves under names of their own.
  const std::pair<uint32_t, const char *> named[] = {
      {0x10001042, "RZ 100? ATA controller !WARNING! data loss/corruption risk"},
      {0x10011042, "RZ 100? ATA controller !WARNING! data loss/corruption risk"},
      {0x000116ca, "Cenatek Rocket Drive controller"},
  };
  for (const auto &[devid, desc] : named) {
    rec_devid = devid;
    rec_revid = rec_function = 0;
    rec_sibling_id = 0;
    ctlr->chip = nullptr;
    EXPECT_EQ(ata_pci_probe(bus_), -10) << std::hex << devid;
    EXPECT_STREQ(device_get_desc(bus_), desc);
  }
  rec_sibling = nullptr;
  rec_devid = 0x24db8086;
  rec_revid = rec_function = 0;
  ata_delay_select = 1;
  ctlr->chip = &ich5;
  ctlr->setmode = ata_intel_new_setmode;
  (void)device_delete_child(recorder, sb);
}

// A SiS 5513 function in a 961 or 962/963 southbridge shows its own id only
// while register 0x57 bit 7 is clear (962/963) or 0x4A bit 4 is set
// (961); the probe names the southbridge and puts both registers back.
TEST_F(ata_chip, SisSouthbridgesShowTheirIdBehindTwoRegisters) {
  auto *ctlr = static_cast<struct ata_pci_controller *>(device_get_softc(bus_));
  struct row {
    const char *what;
    uint32_t hidden;  // the id shown behind the registers, 0: none
    const char *desc;
    uint32_t chipid;
  } rows[] = {
      {"962/963", 0x55181039, "SiS 962/963 UDMA133 controller", 0x55181039},
      {"961", 0x55171039, "SiS 961 UDMA100 controller", 0x55171039},
      {"a plain 5513", 0, "SiS 5513 UDMA33 controller", 0x55131039},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    config[0x57] = 0x80;
    config[0x4a] = 0x06;
    config_log.clear();
    rec_read_hook = [&r](int reg, int width, uint32_t raw) -> uint32_t {
      if (reg != PCIR_DEVVENDOR || width != 4) return raw;
      if (r.hidden == 0x55181039 && (config[0x57] & 0x80) == 0) return r.hidden;
      if (r.hidden == 0x55171039 && (config[0x4a] & 0x10) != 0) return r.hidden;
      return rec_devid;
    };
    rec_devid = 0x55131039;
    rec_revid = 0xc2;
    ctlr->chip = nullptr;
    EXPECT_EQ(ata_pci_probe(bus_), -10);
    EXPECT_STREQ(device_get_desc(bus_), r.desc);
    ASSERT_NE(ctlr->chip, nullptr);
    EXPECT_EQ(ctlr->chip->chipid, r.chipid);
    EXPECT_EQ(config[0x57], 0x80);
    EXPECT_EQ(config[0x4a], 0x06);
  }
  rec_read_hook = nullptr;
  rec_devid = 0x24db8086;
  rec_revid = 0;
  ctlr->chip = &ich5;
  ctlr->setmode = ata_intel_new_setmode;
}

// The vendors' mode setting over the recorder: the mode each chip allows
// (by its rows, the cable bits it reads and the device), what the device
// is told, and the registers the chip gets.
TEST_F(ata_chip, VendorModeSettingLimitsTellsAndProgramsTheChip) {
  auto [master, slave] = two_udma133_disks();
  auto *ctlr = static_cast<struct ata_pci_controller *>(device_get_softc(bus_));
  struct reg {
    int at, width;
    uint32_t value;
  };
  struct {
    const char *name;
    uint32_t devid;
    uint8_t rev;
    device_t *dev;
    int mode;
    std::vector<reg> preset;
    int want;  // the mode the device keeps
    int told;  // what SET TRANSFER MODE carried
    std::vector<reg> regs;
    const char *message;
  } cases[] = {
      {"ATP850: UDMA field, clock and DMA word", 0x00051191, 0, &slave, ATA_UDMA5, {}, ATA_UDMA2, ATA_UDMA2,
       {{0x54, 1, 0x0c}, {0x4a, 1, 0xa6}, {0x42, 2, 0x0301}, {0x40, 2, 0}}, nullptr},
      {"ATP865: UDMA nibble, clock and DMA byte", 0x00081191, 0, &master, ATA_UDMA6, {}, ATA_UDMA6, ATA_UDMA6,
       {{0x44, 2, 0x0007}, {0x4a, 1, 0xa6}, {0x40, 1, 0x31}}, nullptr},
      {"ATP865: WDMA2 clears the UDMA nibble", 0x00081191, 0, &slave, ATA_WDMA2, {{0x44, 2, 0x00f0}}, ATA_WDMA2,
       ATA_WDMA2, {{0x44, 2, 0x0000}, {0x41, 1, 0x31}}, nullptr},
      {"ATP865: below WDMA2 nothing is programmed", 0x00081191, 0, &master, ATA_WDMA1, {}, ATA_WDMA1, ATA_WDMA1,
       {{0x4a, 1, 0x00}, {0x40, 1, 0x00}}, nullptr},
      {"M5229: UDMA byte in the device's nibble", 0x522910b9, 0xc5, &slave, ATA_UDMA5, {}, ATA_UDMA5, ATA_UDMA5,
       {{0x54, 2, 0x00f0}}, nullptr},
      {"M5229: the channel's 40-wire bit", 0x522910b9, 0xc5, &master, ATA_UDMA5, {{0x4a, 1, 0x01}}, ATA_UDMA2,
       ATA_UDMA2, {{0x54, 2, 0x000a}}, "ad0: DMA limited to UDMA33, controller found non-ATA66 cable\n"},
      {"M5229 old: a PIO mode clears the UDMA nibble", 0x522910b9, 0x20, &master, ATA_PIO4, {{0x54, 2, 0x000c}},
       ATA_PIO4, ATA_PIO4, {{0x54, 2, 0x0000}}, nullptr},
      {"IXP200: ServerWorks registers and the mode nibble", 0x43491002, 0, &slave, ATA_PIO3, {}, ATA_PIO3, ATA_PIO3,
       {{0x4a, 2, 0x0030}, {0x40, 4, 0x22}}, nullptr},
      {"Cyrix without a bus master: the generic setting", 0x01021078, 0, &master, ATA_UDMA5, {}, ATA_UDMA2,
       ATA_UDMA2, {}, nullptr},
      {"Cypress: WDMA2 timing word", 0xc6931080, 0, &master, ATA_UDMA5, {}, ATA_WDMA2, ATA_WDMA2,
       {{0x4c, 2, 0x2020}}, "ad0: setting WDMA2 on Cypress chip\n"},
      {"Cypress: PIO leaves the word", 0xc6931080, 0, &slave, ATA_PIO4, {}, ATA_PIO4, ATA_PIO4, {{0x4c, 2, 0}},
       nullptr},
      {"HPT372: the device hears UDMA100, the chip keeps UDMA133", 0x00041103, 0x05, &master, ATA_UDMA6,
       {{0x5b, 1, 0x21}}, ATA_UDMA6, ATA_UDMA5, {{0x5b, 1, 0x21}}, "ad0: setting UDMA100 on HighPoint chip\n"},
      {"HPT372: a 40-wire cable on channel 0", 0x00041103, 0x05, &slave, ATA_UDMA6, {{0x5a, 1, 0x02}}, ATA_UDMA2,
       ATA_UDMA2, {}, "ad1: DMA limited to UDMA33, controller found non-ATA66 cable\n"},
      {"IT8212F: a 40-wire cable on channel 0", 0x82121283, 0, &master, ATA_UDMA6, {{0x40, 2, 0x0004}}, ATA_UDMA2,
       ATA_UDMA2, {}, "ad0: success setting UDMA33 on ITE8212F chip\n"},
      {"IT8212F: the other channel's bit", 0x82121283, 0, &master, ATA_UDMA6, {{0x40, 2, 0x0008}}, ATA_UDMA6,
       ATA_UDMA6, {}, nullptr},
      {"National: at most UDMA33", 0x0502100b, 0, &slave, ATA_UDMA4, {}, ATA_UDMA2, ATA_UDMA2, {},
       "ad1: success setting UDMA33 on National chip\n"},
      {"PDC20267: a 40-wire cable on channel 0", 0x4d30105a, 0, &master, ATA_UDMA5, {{0x50, 2, 0x0400}}, ATA_UDMA2,
       ATA_UDMA2, {}, "controller found non-ATA66 cable\n"},
      {"PDC20267: channel 1's bit", 0x4d30105a, 0, &master, ATA_UDMA5, {{0x50, 2, 0x0800}}, ATA_UDMA5, ATA_UDMA5,
       {}, nullptr},
      {"CMD 649: the device's cable word", 0x06491095, 0, &slave, ATA_UDMA5, {}, ATA_UDMA5, ATA_UDMA5, {}, nullptr},
      {"SiS 5513: at most UDMA33", 0x55131039, 0xc2, &master, ATA_UDMA5, {}, ATA_UDMA2, ATA_UDMA2, {}, nullptr},
  };
  bootverbose = 1;
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    rec_devid = c.devid;
    rec_revid = c.rev;
    rec_function = c.devid == 0xc6931080 ? 1 : 0;
    ASSERT_EQ(ata_pci_probe(bus_), -10);
    ASSERT_EQ(ctlr->chipinit(bus_), 0);
    memset(config, 0, sizeof config);
    for (const reg &r : c.preset) rec_write(nullptr, nullptr, r.at, r.value, r.width);
    board_ata_log().clear();
    take_kout();
    ctlr->setmode(*c.dev, c.mode);
    std::string out = take_kout();
    EXPECT_EQ(static_cast<struct ata_device *>(device_get_softc(*c.dev))->mode, c.want);
    char told[48];
    snprintf(told, sizeof told, "c0d%d 0xef feature=0x03 count=0x%02x", *c.dev == slave ? 1 : 0, c.told);
    EXPECT_FALSE(commands(told).empty()) << told;
    for (const reg &r : c.regs) EXPECT_EQ(rec_read(nullptr, nullptr, r.at, r.width), r.value) << std::hex << r.at;
    if (c.message != nullptr) EXPECT_NE(out.find(c.message), std::string::npos) << out;
  }
  bootverbose = 0;
  rec_devid = 0x24db8086;
  rec_revid = rec_function = 0;
  ctlr->chip = &ich5;
  ctlr->setmode = ata_intel_new_setmode;
  ctlr->allocate = nullptr;
  ctlr->reset = nullptr;
  ctlr->dmainit = nullptr;
  ctlr->locking = nullptr;
}

TEST_F(ata_chip, ViaFamilyAndServerworksChipsGetTheirTimingBytes) {
  const struct ata_chip_id via8233a = {0x31471106, 0, 3, 0, ATA_UDMA6, "8233A"};
  const struct ata_chip_id amd766 = {0x74111022, 0, 4, 3, ATA_UDMA5, "766"};
  const struct ata_chip_id nforce2 = {0x006510de, 0, 4, 4, ATA_UDMA6, "nForce2"};
  const struct ata_chip_id via686a = {0x06861106, 0x10, 1, 0x10, ATA_UDMA4, "82C686A"};
  const struct ata_chip_id csb5 = {0x02121166, 0x92, 2, 0, ATA_UDMA5, "CSB5"};
  auto [master, slave] = two_udma133_disks();
  auto *ctlr = static_cast<struct ata_pci_controller *>(device_get_softc(bus_));
  struct expect {
    int reg, width;
    uint32_t value;
  };
  struct {
    const char *name;
    const struct ata_chip_id *chip;
    void (*setmode)(device_t, int);
    device_t *dev;
    int mode;
    uint8_t reg42;  // the VIA family's cable bits
    int want;
    std::vector<expect> regs;
  } cases[] = {
      {"UDMA133 class: no timing byte, UDMA5 byte", &via8233a, ata_via_family_setmode, &master, ATA_UDMA5, 0,
       ATA_UDMA5, {{0x53, 1, 0xf1}, {0x4b, 1, 0x00}}},
      {"AMD with the cable bit", &amd766, ata_via_family_setmode, &slave, ATA_DMA_MAX, 0x02, ATA_UDMA5,
       {{0x52, 1, 0xc6}, {0x4a, 1, 0x20}}},
      {"AMD without it: UDMA33", &amd766, ata_via_family_setmode, &master, ATA_DMA_MAX, 0x00, ATA_UDMA2,
       {{0x53, 1, 0xc0}, {0x4b, 1, 0x20}}},
      {"nVidia registers at 0x63", &nforce2, ata_via_family_setmode, &master, ATA_UDMA6, 0, ATA_UDMA6,
       {{0x63, 1, 0xc7}, {0x5b, 1, 0x20}}},
      {"PIO writes 0x8B", &via686a, ata_via_family_setmode, &slave, ATA_PIO2, 0, ATA_PIO2,
       {{0x52, 1, 0x8b}, {0x4a, 1, 0x42}}},
      {"ServerWorks UDMA", &csb5, ata_serverworks_setmode, &master, ATA_UDMA5, 0, ATA_UDMA5,
       {{0x56, 2, 0x0005}, {0x54, 1, 0x01}, {0x44, 4, 0x2000}, {0x40, 4, 0x2000}}},
      {"ServerWorks WDMA", &csb5, ata_serverworks_setmode, &slave, ATA_WDMA1, 0, ATA_WDMA1,
       {{0x54, 1, 0x00}, {0x44, 4, 0x21}, {0x40, 4, 0x22}}},
      {"ServerWorks PIO", &csb5, ata_serverworks_setmode, &master, ATA_PIO2, 0, ATA_PIO2,
       {{0x54, 1, 0x00}, {0x44, 4, 0x00}, {0x40, 4, 0x3400}}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    ctlr->chip = c.chip;
    memset(config, 0, sizeof config);
    config[0x42] = c.reg42;
    take_kout();
    c.setmode(*c.dev, c.mode);
    EXPECT_EQ(static_cast<struct ata_device *>(device_get_softc(*c.dev))->mode, c.want);
    for (auto &r : c.regs) EXPECT_EQ(rec_read(nullptr, nullptr, r.reg, r.width), r.value) << std::hex << r.reg;
    if (c.want == ATA_UDMA2)
      EXPECT_NE(take_kout().find("DMA limited to UDMA33, controller found non-ATA66 cable\n"), std::string::npos);
  }
}

TEST_F(ata_chip, SataChannelsAreReenabledAndLoseTheSlaveWithoutTheCombinedMap) {
  const struct ata_chip_id ich5sata = {0x24d18086, 0, 0, 0, ATA_SA150, "ICH5"};
  const struct ata_chip_id ich6sata = {0x26518086, 0, 1, 0, ATA_SA150, "ICH6"};
  auto *ctlr = static_cast<struct ata_pci_controller *>(device_get_softc(bus_));
  board_ata_plug(0, 0, disk());
  board_ata_plug(0, 1, disk());
  device_t ch = channel(0);
  struct {
    const struct ata_chip_id *chip;
    uint8_t map;
    uint16_t ports;  // enables, presence << 4
    int devices;
    bool slave;
    std::vector<std::string> writes;
  } cases[] = {
      {&ich5sata, 0x00, 0x0011, ATA_ATA_MASTER, false, {"w2 0x92 0x10", "w2 0x92 0x11"}},
      {&ich5sata, 0x04, 0x0033, ATA_ATA_MASTER | ATA_ATA_SLAVE, true, {"w2 0x92 0x30", "w2 0x92 0x33"}},
      {&ich6sata, 0x00, 0x0055, ATA_ATA_MASTER | ATA_ATA_SLAVE, true, {"w2 0x92 0x50", "w2 0x92 0x55"}},
  };
  for (auto &c : cases) {
    ctlr->chip = c.chip;
    memset(config, 0, sizeof config);
    config[0x90] = c.map;
    config[0x92] = static_cast<uint8_t>(c.ports);
    config_log.clear();
    record(ch)->flags &= ~ATA_NO_SLAVE;
    ata_intel_reset(ch);
    EXPECT_EQ(config_log, c.writes);
    EXPECT_EQ((record(ch)->flags & ATA_NO_SLAVE) == 0, c.slave);
    EXPECT_EQ(record(ch)->devices, c.devices);
  }
  record(ch)->devices = ATA_ATA_MASTER | ATA_ATA_SLAVE;
}

// --- An AHCI port played by the test ----------------------------------------------

uint32_t ahci_regs[0x200 / 4];
std::vector<uint8_t> ahci_medium(2048 * 512);
std::vector<std::string> ahci_log;

uint32_t &port_reg(uint32_t off) { return ahci_regs[(0x100 + off) / 4]; }

std::vector<uint8_t> ahci_identify() {
  std::vector<uint16_t> w(256, 0);
  const char *model = "HALVERN SATA1";
  for (int i = 0; i < 20; i++) {
    char a = 2 * i < 13 ? model[2 * i] : ' ', b = 2 * i + 1 < 13 ? model[2 * i + 1] : ' ';
    w[27 + i] = static_cast<uint16_t>(static_cast<uint8_t>(a) << 8 | static_cast<uint8_t>(b));
  }
  w[23] = 0x3120;  // "1 "
  w[0] = 0x0040;
  w[1] = 2048 / (16 * 63) + 1;
  w[3] = 16;
  w[6] = 63;
  w[47] = 0x8010;
  w[53] = 0x7;
  w[60] = 2048;
  w[63] = 0x7;
  w[64] = 0x3;
  w[76] = 0x0106;
  w[80] = 0x7e;
  w[83] = 0x4000;
  w[88] = 0x3f;
  w[93] = 0x6000;
  std::vector<uint8_t> b(512);
  memcpy(b.data(), w.data(), 512);
  return b;
}

// Runs the issued slot: the command FIS, the data through the descriptors,
// the task file and the interrupt.
void ahci_device() {
  if (!(port_reg(0x38) & 1)) return;
  auto *header = static_cast<uint8_t *>(bus_memory(port_reg(0x00), 32));
  if (header == nullptr) return;
  uint16_t flags, prds;
  uint32_t ctba;
  memcpy(&flags, header, 2);
  memcpy(&prds, header + 2, 2);
  memcpy(&ctba, header + 8, 4);
  auto *table = static_cast<uint8_t *>(bus_memory(ctba, 0x80 + 16u * prds));
  uint8_t cmd = table[2];
  uint64_t lba = table[4] | table[5] << 8 | table[6] << 16 | static_cast<uint64_t>(table[7] & 0x0f) << 24;
  uint32_t count = table[12] ? table[12] : 256;
  char line[64];
  snprintf(line, sizeof line, "0x%02x flags=0x%02x", cmd, flags & 0xe0);
  ahci_log.push_back(line);
  std::vector<uint8_t> data;
  bool to_host = cmd == 0xec || cmd == 0xc8 || cmd == 0x25, from_host = cmd == 0xca || cmd == 0x35;
  if (cmd == 0xec) data = ahci_identify();
  if (cmd == 0xc8 || cmd == 0x25) data.assign(ahci_medium.begin() + lba * 512, ahci_medium.begin() + (lba + count) * 512);
  uint32_t moved = 0;
  for (int i = 0; i < prds; i++) {
    uint32_t addr, dbc;
    memcpy(&addr, table + 0x80 + 16 * i, 4);
    memcpy(&dbc, table + 0x80 + 16 * i + 12, 4);
    uint32_t n = (dbc & 0x3fffff) + 1;
    auto *p = static_cast<uint8_t *>(bus_memory(addr, n));
    if (p == nullptr) break;
    if (to_host) memcpy(p, data.data() + moved, std::min<size_t>(n, data.size() - moved));
    if (from_host) memcpy(ahci_medium.data() + lba * 512 + moved, p, n);
    moved += n;
  }
  uint32_t bytecount = moved;
  memcpy(header + 4, &bytecount, 4);
  port_reg(0x20) = 0x50;  // ready, seek complete
  port_reg(0x38) = 0;
  port_reg(0x10) |= 0x1;
  ahci_regs[0x08 / 4] |= 0x1;
  irq_pending[0] = true;
}

class ata_ahci : public ata_dma {
 protected:
  void SetUp() override {
    ata_dma::SetUp();
    with_dma = false;
    with_ahci = true;
    memset(ahci_regs, 0, sizeof ahci_regs);
    port_reg(0x24) = 0x00000101;  // an ATA device answered the reset
    port_reg(0x28) = 0x123;
    ahci_log.clear();
    auto *ctlr = static_cast<struct ata_pci_controller *>(device_get_softc(bus_));
    static struct rman_resource *block = [] {
      struct rman_resource *r = rman_reserve_resource(&io_rman, 0xe000, 0xe1ff, 0x200, 0, nullptr);
      rman_set_bustag(r, I386_BUS_SPACE_IO + 1);
      rman_set_bushandle(r, reinterpret_cast<uintptr_t>(ahci_regs));
      return r;
    }();
    ctlr->r_res2 = block;
    kernel_threads_on_idle([] {
      ahci_device();
      if (work_pending()) wakeup(&wake_chan);
    });
  }
  void TearDown() override {
    ata_dma::TearDown();
    with_ahci = false;
  }
};

TEST_F(ata_ahci, ADiskOnAPortAttachesFromItsSignatureAndMovesData) {
  take_kout();
  device_t ch = channel(0);
  std::string out = take_kout();
  EXPECT_EQ(record(ch)->devices, ATA_ATA_MASTER) << out;
  EXPECT_NE(out.find("ad0: 1MB <HALVERN SATA1 1> at ata0-master"), std::string::npos) << out;
  struct g_consumer *cp = open_disk("ad0");
  ASSERT_NE(cp, nullptr);
  std::vector<uint8_t> data(4 * 512);
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 11 + 7);
  ASSERT_EQ(disk_io(cp, BIO_WRITE, 32 * 512, data), 0);
  EXPECT_EQ(memcmp(ahci_medium.data() + 32 * 512, data.data(), data.size()), 0);
  std::vector<uint8_t> rd(data.size());
  ASSERT_EQ(disk_io(cp, BIO_READ, 32 * 512, rd), 0);
  EXPECT_EQ(rd, data);
  topo([&] { g_wither_geom_close(cp->geom, ENXIO); });
  // Writes carry the write flag in the slot header; reads do not.
  EXPECT_NE(std::find(ahci_log.begin(), ahci_log.end(), "0xca flags=0x40"), ahci_log.end());
  EXPECT_NE(std::find(ahci_log.begin(), ahci_log.end(), "0xc8 flags=0x00"), ahci_log.end());
  // A port whose signature names no device gets no children.
  ASSERT_EQ(device_delete_child(bus_, ch), 0);
  channels_.clear();
  port_reg(0x24) = 0xffffffff;
  ch = channel(0);
  EXPECT_EQ(record(ch)->devices, 0);
  EXPECT_EQ(child(ch, "ad", 0), nullptr);
}

// An ICH6 in AHCI mode on the recorder: its memory block is the AHCI
// registers of the port model above (two ports: port 0 holds the disk),
// and the host controller leaves its reset during the one-second wait
// unless the case says it hangs.
bool hba_leaves_reset;
class ata_intel_ahci : public ata_ahci {
 protected:
  void SetUp() override {
    ata_ahci::SetUp();
    memset(config, 0, sizeof config);
    rec_devid = 0x26528086;
    rec_subclass = 0x06;
    rec_progif = config[PCIR_PROGIF] = 0x01;
    config[0x90] = 0x40;  // the map register: AHCI mode
    config[PCIR_COMMAND + 1] = 0x04;  // interrupts disabled by the firmware
    ahci_regs[0] = 0x1;   // capabilities: two ports
    rec_memory = ahci_regs;
    hba_leaves_reset = true;
    do_delay_ptr = [](int usec) {
      if (usec >= 1000000 && hba_leaves_reset) ahci_regs[1] &= ~0x80000001u;
    };
  }
  void TearDown() override {
    if (pci_ != nullptr) (void)device_delete_child(recorder, pci_);
    rec_memory = nullptr;
    rec_subclass = 0x01;
    rec_progif = 0x80;
    ata_ahci::TearDown();
  }
  device_t controller() {
    pci_ = device_add_child(recorder, "atapci", -1);
    (void)device_probe_and_attach(pci_);
    kernel_threads_run();
    return pci_;
  }
  device_t pci_ = nullptr;
};

TEST_F(ata_intel_ahci, AnIch6InAhciModeRunsItsPortsAsChannels) {
  take_kout();
  device_t pci = controller();
  std::string out = take_kout();
  EXPECT_STREQ(device_get_desc(pci), "Intel ICH6 SATA150 controller");
  auto *ctlr = static_cast<struct ata_pci_controller *>(device_get_softc(pci));
  ASSERT_TRUE(device_is_attached(pci)) << out;
  EXPECT_EQ(ctlr->channels, 2);
  // Enabled, reset over, interrupts on; the port enables and the PCI
  // interrupt as the chip wants them.
  EXPECT_EQ(ahci_regs[1], 0x80000002u);
  EXPECT_EQ(config[0x92] & 0x0f, 0x0f);
  EXPECT_EQ(config[PCIR_COMMAND + 1] & 0x04, 0);
  // The ports are channels 2 and 3; only port 0 holds a device.
  EXPECT_NE(out.find("ad4: 1MB <HALVERN SATA1 1> at ata2-master"), std::string::npos) << out;
  EXPECT_EQ(out.find("ad6"), std::string::npos) << out;
  struct g_consumer *cp = open_disk("ad4");
  ASSERT_NE(cp, nullptr);
  std::vector<uint8_t> data(8 * 512);
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 3 + 1);
  ASSERT_EQ(disk_io(cp, BIO_WRITE, 8 * 512, data), 0);
  EXPECT_EQ(memcmp(ahci_medium.data() + 8 * 512, data.data(), data.size()), 0);
  topo([&] { g_wither_geom_close(cp->geom, ENXIO); });
  ASSERT_EQ(device_delete_child(recorder, pci_), 0);
  pci_ = nullptr;

  // A host controller still in reset after the wait: no channels, and the
  // block, the bus master and the interrupt are given back.
  hba_leaves_reset = false;
  ahci_regs[1] = 0;
  take_kout();
  pci = controller();
  out = take_kout();
  EXPECT_FALSE(device_is_attached(pci));
  EXPECT_NE(out.find("AHCI controller reset failure\n"), std::string::npos) << out;
  EXPECT_EQ(devclass_get_device(ata_devclass, 2), nullptr);
  for (auto [first, size] : {std::pair<uint32_t, uint32_t>{0xe800, 0x200}, {0xc000, 16}}) {
    struct rman_resource *r = rman_reserve_resource(&io_rman, first, first + size - 1, size, 0, nullptr);
    EXPECT_NE(r, nullptr) << std::hex << first;
    if (r != nullptr) (void)rman_release_resource(r);
  }
  struct rman_resource *irq = rman_reserve_resource(&irq_rman, 11, 11, 1, 0, nullptr);
  EXPECT_NE(irq, nullptr);
  if (irq != nullptr) (void)rman_release_resource(irq);
}

// A JMicron JMB361: its AHCI port first (the disk its signature names),
// then its parallel channel on the first pair of base registers.
TEST_F(ata_intel_ahci, AJmicronRunsItsAhciPortAndThenItsParallelChannel) {
  rec_devid = 0x2361197b;
  rec_subclass = 0x01;
  rec_progif = config[PCIR_PROGIF] = 0x85;
  config[0x90] = 0;
  rec_write(nullptr, nullptr, PCIR_BAR(0), 0x1f0 | 1, 4);
  rec_write(nullptr, nullptr, PCIR_BAR(1), 0x3f4 | 1, 4);
  ahci_regs[2] = 0x1;  // a port's interrupt left pending by the firmware
  board_ata_plug(0, 0, disk("HALVERN HD3000"));
  take_kout();
  device_t pci = controller();
  std::string out = take_kout();
  ASSERT_TRUE(device_is_attached(pci)) << out;
  EXPECT_STREQ(device_get_desc(pci), "JMicron JMB361 SATA300 controller");
  auto *ctlr = static_cast<struct ata_pci_controller *>(device_get_softc(pci));
  EXPECT_EQ(ctlr->channels, 2);
  EXPECT_EQ(rec_read(nullptr, nullptr, 0x40, 4), 0x80c0a131u);
  EXPECT_EQ(rec_read(nullptr, nullptr, 0x80, 4), 0x01200000u);
  EXPECT_EQ(ahci_regs[1], 0x80000002u);
  EXPECT_NE(out.find("ad4: 1MB <HALVERN SATA1 1> at ata2-master SATA"), std::string::npos) << out;
  EXPECT_NE(out.find("ad6: 2MB <HALVERN HD3000 1.00> at ata3-master"), std::string::npos) << out;
  device_t pata = devclass_get_device(ata_devclass, 3);
  ASSERT_NE(pata, nullptr);
  EXPECT_EQ(rman_get_start(record(pata)->r_io[ATA_DATA].res), 0x1f0u);
  EXPECT_EQ(record(pata)->r_io[ATA_BMCMD_PORT].offset, 0);
  ASSERT_EQ(device_delete_child(recorder, pci_), 0);
  pci_ = nullptr;
}

class ata_pci : public ata_dma {
 protected:
  void SetUp() override {
    ata_dma::SetUp();
    memset(config, 0, sizeof config);
    rec_devid = 0x71118086;
    rec_progif = config[PCIR_PROGIF] = 0x80;
    rec_subclass = 0x01;
  }
  void TearDown() override {
    if (pci_ != nullptr) (void)device_delete_child(recorder, pci_);
    ata_dma::TearDown();
  }
  device_t controller() {
    pci_ = device_add_child(recorder, "atapci", -1);
    (void)device_probe_and_attach(pci_);
    kernel_threads_run();
    return pci_;
  }
  device_t pci_ = nullptr;
};

TEST_F(ata_pci, ALegacyPiix4AttachesBothChannelsWithItsDisks) {
  board_ata_plug(0, 0, disk());
  board_ata_plug(0, 1, disk("HALVERN HD2000"));
  board_ata_plug(1, 0, disk("HALVERN HD3000"));
  take_kout();
  device_t pci = controller();
  std::string out = take_kout();
  EXPECT_STREQ(device_get_desc(pci), "Intel PIIX4 UDMA33 controller");
  auto *ctlr = static_cast<struct ata_pci_controller *>(device_get_softc(pci));
  EXPECT_EQ(ctlr->channels, 2);
  ASSERT_NE(ctlr->r_res1, nullptr);
  EXPECT_EQ(config[PCIR_COMMAND] & PCIM_CMD_BUSMASTEREN, PCIM_CMD_BUSMASTEREN);
  // Units 0 and 1 by the legacy interface; the primary master in PIO.
  EXPECT_NE(out.find("ad0: 2MB <HALVERN HD1000 1.00> at ata0-master PIO4\n"), std::string::npos) << out;
  EXPECT_NE(out.find("ad1: 2MB <HALVERN HD2000 1.00> at ata0-slave UDMA33\n"), std::string::npos) << out;
  EXPECT_NE(out.find("ad2: 2MB <HALVERN HD3000 1.00> at ata1-master UDMA33\n"), std::string::npos) << out;
  // The slave's data goes by DMA through the controller's bus master.
  struct g_consumer *cp = open_disk("ad1");
  ASSERT_NE(cp, nullptr);
  std::vector<uint8_t> data(16 * 512);
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 5 + 3);
  ASSERT_EQ(disk_io(cp, BIO_WRITE, 40 * 512, data), 0);
  EXPECT_FALSE(commands("c0d1 0xca lba=40 count=16").empty());
  std::vector<uint8_t> rd(data.size());
  ASSERT_EQ(disk_io(cp, BIO_READ, 40 * 512, rd), 0);
  EXPECT_EQ(rd, data);
  topo([&] { g_wither_geom_close(cp->geom, ENXIO); });
  // A shutdown of the controller reaches every disk, which flushes its cache.
  board_ata_log().clear();
  EXPECT_EQ(DEVICE_SHUTDOWN(pci), 0);
  EXPECT_EQ(commands("c0d0 0xe7").size(), 1u);
  EXPECT_EQ(commands("c0d1 0xe7").size(), 1u);
  EXPECT_EQ(commands("c1d0 0xe7").size(), 1u);
}

// AMD, ServerWorks and VIA chips by id and revision (VIA's southbridge
// IDE by the southbridge beside it): the description, the mode setting
// and the set-up writes; the ROSB4 fixes its southbridge.
TEST_F(ata_pci, AmdServerworksAndViaChipsAreMatchedAndSetUp) {
  struct {
    uint32_t devid;
    uint8_t rev;
    uint32_t sibling;
    uint8_t sibling_rev, sibling_slot, preset_reg, preset;
    const char *desc;
    void (*setmode)(device_t, int);
    int reg, width;
    uint32_t want;
  } cases[] = {
      {0x74111022, 0, 0, 0, 0, 0x41, 0xf5, "AMD 766 UDMA100 controller", ata_via_family_setmode, 0x41, 1, 0x05},
      {0x74411022, 0, 0, 0, 0, 0x41, 0x05, "AMD 768 UDMA100 controller", ata_via_family_setmode, 0x41, 1, 0xf5},
      {0x74691022, 0, 0, 0, 0, 0x41, 0x00, "AMD 8111 UDMA133 controller", ata_via_family_setmode, 0x41, 1, 0xf0},
      {0x02121166, 0x93, 0, 0, 0, 0x5a, 0x40, "ServerWorks CSB5 UDMA100 controller", ata_serverworks_setmode, 0x5a, 1,
       3},
      {0x02121166, 0x91, 0, 0, 0, 0x5a, 0x40, "ServerWorks CSB5 UDMA66 controller", ata_serverworks_setmode, 0x5a, 1, 2},
      {0x02171166, 0, 0, 0, 0, 0x5a, 0x41, "ServerWorks CSB6 UDMA66 controller", ata_serverworks_setmode, 0x5a, 1, 3},
      {0x02111166, 0, 0x02001166, 0, 15, 0x65, 0x20, "ServerWorks ROSB4 UDMA33 controller", ata_serverworks_setmode,
       0x64, 4, 0x4000},
      {0x05711106, 0, 0x31471106, 0, 17, 0, 0, "VIA 8233A UDMA133 controller", ata_via_family_setmode, 0x50, 4, 0},
      {0x05711106, 0, 0x06861106, 0x40, 17, 0, 0, "VIA 82C686B UDMA100 controller", ata_via_family_setmode, 0x50, 4, 0},
      {0x05711106, 0, 0x06861106, 0x3f, 17, 0, 0, "VIA 82C686A UDMA66 controller", ata_via_family_setmode, 0x50, 4,
       0x030b030b},
      {0x31641106, 0, 0, 0, 0, 0, 0, "VIA 6410 UDMA133 controller", ata_via_family_setmode, 0, 0, 0},
      // A southbridge past the slots looked at, and ids without a row: the
      // generic controller.
      {0x05711106, 0, 0x31471106, 0, 100, 0, 0, "GENERIC ATA controller", ata_generic_setmode, 0, 0, 0},
      {0x00011022, 0, 0, 0, 0, 0, 0, "GENERIC ATA controller", ata_generic_setmode, 0, 0, 0},
  };
  device_t sb = device_add_child(recorder, "atasb", -1);
  rec_sibling = sb;
  for (auto &c : cases) {
    SCOPED_TRACE(c.desc);
    rec_sibling_id = c.sibling;
    rec_sibling_rev = c.sibling_rev;
    rec_sibling_slot = c.sibling_slot;
    memset(config, 0, sizeof config);
    rec_progif = config[PCIR_PROGIF] = 0x80;
    rec_devid = c.devid;
    rec_revid = c.rev;
    config[c.preset_reg] = c.preset;
    ata_delay_select = 1;
    device_t pci = controller();
    EXPECT_STREQ(device_get_desc(pci), c.desc);
    auto *ctlr = static_cast<struct ata_pci_controller *>(device_get_softc(pci));
    EXPECT_EQ(ctlr->setmode, c.setmode);
    if (c.width != 0) EXPECT_EQ(rec_read(nullptr, nullptr, c.reg, c.width), c.want);
    EXPECT_EQ(ata_delay_select, (c.devid & 0xffff) == 0x1166 ? 4 : 1);
    ASSERT_EQ(device_delete_child(recorder, pci_), 0);
    pci_ = nullptr;
  }
  rec_sibling = nullptr;
  rec_revid = 0;
  ata_delay_select = 1;
  (void)device_delete_child(recorder, sb);
}

// The vendors' controller set-up at attach, over the recorder: the
// configuration writes each chip gets, its channel count and messages,
// and the chips whose channels this driver cannot run left unattached.
TEST_F(ata_pci, VendorControllersAreSetUpAtAttach) {
  struct reg {
    int at, width;
    uint32_t value;
  };
  struct {
    const char *name;
    uint32_t devid;
    uint8_t rev;
    std::vector<reg> preset, want;
    int channels;  // 0: the controller stays unattached
    const char *message;
  } cases[] = {
      {"ATP850", 0x00051191, 0, {}, {}, 2, nullptr},
      {"M5229 C4", 0x522910b9, 0xc4, {{0x4a, 1, 0x01}, {0x4b, 1, 0x40}, {0x53, 1, 0x00}},
       {{0x4a, 1, 0x21}, {0x4b, 1, 0x49}, {0x53, 1, 0x01}}, 2,
       "using PIO transfers above 137GB as workaround for 48bit DMA access bug, expect reduced performance\n"},
      {"M5229 C5", 0x522910b9, 0xc5, {}, {{0x4a, 1, 0x20}, {0x4b, 1, 0x09}, {0x53, 1, 0x01}}, 2, nullptr},
      {"M5229 old", 0x522910b9, 0x20, {{0x53, 1, 0x80}}, {{0x53, 1, 0x83}, {0x4a, 1, 0x00}}, 2, nullptr},
      {"HPT366", 0x00041103, 0x00, {{0x51, 1, 0xff}, {0x55, 1, 0xff}}, {{0x51, 1, 0x7f}, {0x55, 1, 0xff}}, 2,
       nullptr},
      {"HPT370", 0x00041103, 0x03, {{0x51, 1, 0xff}, {0x55, 1, 0xff}, {0x5a, 1, 0xff}, {0x5b, 1, 0xff}},
       {{0x51, 1, 0xfc}, {0x55, 1, 0xfc}, {0x5a, 1, 0xef}, {0x5b, 1, 0x20}}, 2, nullptr},
      {"HPT372", 0x00041103, 0x05, {{0x5b, 1, 0xff}}, {{0x5b, 1, 0xff}}, 2, nullptr},
      {"IT8212F", 0x82121283, 0, {{0x50, 1, 0xff}}, {{0x50, 1, 0x7c}, {0x54, 1, 0x31}, {0x56, 1, 0x31}}, 2, nullptr},
      {"nForce2", 0x006510de, 0, {{0x51, 1, 0xf7}}, {{0x51, 1, 0x07}}, 2, nullptr},
      {"CMD 649, both channels", 0x06491095, 0, {{0x51, 1, 0x08}}, {{0x71, 1, 0x01}}, 2, nullptr},
      {"CMD 646, secondary off", 0x06461095, 0, {}, {{0x71, 1, 0x01}}, 1, "HW has secondary channel disabled\n"},
      {"PDC20268", 0x4d68105a, 0, {}, {}, 2, nullptr},
      {"PDC20318", 0x3318105a, 0, {}, {}, 0, "packet-engine controllers are not supported\n"},
      {"SiI 3124", 0x31241095, 0, {}, {}, 0, "command-block controllers are not supported\n"},
      {"88SX6081", 0x608111ab, 0, {}, {}, 0, "request-queue controllers are not supported\n"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    memset(config, 0, sizeof config);
    rec_progif = config[PCIR_PROGIF] = 0x80;
    rec_devid = c.devid;
    rec_revid = c.rev;
    for (const reg &r : c.preset) rec_write(nullptr, nullptr, r.at, r.value, r.width);
    take_kout();
    device_t pci = controller();
    std::string out = take_kout();
    EXPECT_EQ(device_is_attached(pci), c.channels != 0);
    auto *ctlr = static_cast<struct ata_pci_controller *>(device_get_softc(pci));
    if (c.channels != 0) {
      EXPECT_EQ(ctlr->channels, c.channels);
      EXPECT_EQ(ctlr->locking, c.devid == 0x00051191 ? ata_serialize : nullptr);
    }
    for (const reg &r : c.want) EXPECT_EQ(rec_read(nullptr, nullptr, r.at, r.width), r.value) << std::hex << r.at;
    if (c.message != nullptr) EXPECT_NE(out.find(c.message), std::string::npos) << out;
    // Below revision C5, 48-bit commands on an ALi channel go by PIO.
    if (c.devid == 0x522910b9) {
      device_t ch0 = devclass_get_device(ata_devclass, 0);
      ASSERT_NE(ch0, nullptr);
      EXPECT_EQ((record(ch0)->flags & ATA_NO_48BIT_DMA) != 0, c.rev == 0xc4);
    }
    ASSERT_EQ(device_delete_child(recorder, pci_), 0);
    pci_ = nullptr;
  }
  rec_revid = 0;
}

// Serial chips on the PCI register map: where each puts a channel's
// taskfile, control and link registers, no slave, and the link reset;
// nVidia's channels take their events from the interrupt status.
TEST_F(ata_pci, SerialChannelsFindTheirLinkRegisters) {
  static uint8_t block[0x1000];
  struct {
    const char *name;
    uint32_t devid;
    bool memory;  // the chip's block is memory (else I/O at 0xd800)
    int channels, unit;
    int data_at, control_at, sstatus_at;  // offsets in their blocks
  } cases[] = {
      {"VIA 6420", 0x31491106, false, 2, 1, 0, 2, 0x80},
      {"VIA 6421", 0x32491106, false, 2, 1, 0, 2, 0x40},
      {"SiS 180", 0x01801039, false, 2, 1, 0, 2, 0x40},
      {"nVidia CK804", 0x005410de, true, 2, 1, 0, 2, 0x40},
      {"ALi M5287", 0x528710b9, false, 4, 2, 8, 6, -1},
      {"SiI 3114", 0x31141095, true, 4, 3, 0x2c0, 0x2ca, 0x384},
      {"SiI 3112", 0x31121095, true, 2, 1, 0xc0, 0xca, 0x184},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    memset(config, 0, sizeof config);
    memset(block, 0, sizeof block);
    rec_progif = config[PCIR_PROGIF] = 0x85;
    rec_devid = c.devid;
    rec_revid = 0x02;
    for (int bar = 0; bar < 4; bar++) rec_write(nullptr, nullptr, PCIR_BAR(bar), 0xd001 + 0x100 * bar, 4);
    rec_write(nullptr, nullptr, PCIR_BAR(5), c.memory ? 0xfe000000 : 0xd801, 4);
    if (c.memory) rec_memory = block;
    device_t pci = controller();
    rec_memory = nullptr;
    ASSERT_TRUE(device_is_attached(pci));
    auto *ctlr = static_cast<struct ata_pci_controller *>(device_get_softc(pci));
    EXPECT_EQ(ctlr->channels, c.channels);
    device_t *children;
    int n;
    ASSERT_EQ(device_get_children(pci, &children, &n), 0);
    ASSERT_EQ(n, c.channels);
    device_t chdev = children[c.unit];
    kern_free(children, M_TEMP);
    auto *ch = record(chdev);
    EXPECT_TRUE(ch->flags & ATA_NO_SLAVE);
    EXPECT_EQ(ch->devices, 0);  // no link came up
    EXPECT_EQ(ch->r_io[ATA_DATA].offset, c.data_at);
    EXPECT_EQ(ch->r_io[ATA_CONTROL].offset, c.control_at);
    if (c.sstatus_at >= 0) {
      ASSERT_NE(ch->r_io[ATA_SSTATUS].res, nullptr);
      EXPECT_EQ(ch->r_io[ATA_SSTATUS].res, ctlr->r_res2);
      EXPECT_EQ(ch->r_io[ATA_SSTATUS].offset, c.sstatus_at);
      EXPECT_EQ(ch->r_io[ATA_SERROR].offset, c.sstatus_at + 4);
    }
    if (c.devid == 0x528710b9) {
      // Channels 2 and 3 share base registers 0/1 and 2/3 with 0 and 1.
      EXPECT_EQ(rman_get_start(ch->r_io[ATA_DATA].res), 0xd000u);
      EXPECT_EQ(rman_get_start(ch->r_io[ATA_CONTROL].res), 0xd100u);
    }
    if (c.devid == 0x005410de) {
      EXPECT_EQ(block[0x440], 0xff);
      EXPECT_EQ(block[0x441], 0xdd);
      EXPECT_EQ(config[0x50] & 0x04, 0x04);
      bootverbose = 1;
      take_kout();
      block[0x440] = 0x40;  // channel 1: connected, no interrupt of its own
      EXPECT_EQ(ch->hw.status(chdev), 0);
      EXPECT_NE(take_kout().find("CONNECT requested\n"), std::string::npos);
      block[0x440] = 0x01;  // channel 0's interrupt is not channel 1's
      EXPECT_EQ(ch->hw.status(chdev), 0);
      EXPECT_EQ(take_kout().find("requested"), std::string::npos);
      bootverbose = 0;
      kernel_threads_run();
      taskqueue_run(taskqueue_thread);
    }
    ASSERT_EQ(device_delete_child(recorder, pci_), 0);
    pci_ = nullptr;
  }
  rec_revid = 0;
  rec_progif = 0x80;
}

// The ATP850's channels share the controller: only the one holding it
// can be interrupting, and a transfer still moving is not done.
TEST_F(ata_pci, AnAtp850AnswersOnlyOnTheChannelHoldingTheController) {
  rec_devid = 0x00051191;
  board_ata_plug(0, 0, disk());
  board_ata_plug(1, 0, disk("HALVERN HD2000"));
  device_t pci = controller();
  ASSERT_TRUE(device_is_attached(pci));
  device_t ch0 = devclass_get_device(ata_devclass, 0), ch1 = devclass_get_device(ata_devclass, 1);
  ASSERT_NE(child(ch0, "ad", 0), nullptr);
  ASSERT_NE(child(ch1, "ad", 2), nullptr);
  ASSERT_EQ(ATA_LOCKING(ch0, ATA_LF_LOCK), 0);
  EXPECT_EQ(record(ch1)->hw.status(ch1), 0);
  EXPECT_EQ(record(ch0)->hw.status(ch0), 1);
  ASSERT_NE(record(ch0)->dma, nullptr);
  record(ch0)->dma->flags |= ATA_DMA_ACTIVE;  // the engine has not signalled its end
  EXPECT_EQ(record(ch0)->hw.status(ch0), 0);
  record(ch0)->dma->flags &= ~ATA_DMA_ACTIVE;
  EXPECT_EQ(ATA_LOCKING(ch1, ATA_LF_LOCK), 0);  // waits for channel 0
  EXPECT_EQ(ATA_LOCKING(ch0, ATA_LF_UNLOCK), -1);  // and is started
  EXPECT_EQ(ATA_LOCKING(ch1, ATA_LF_LOCK), 1);
  EXPECT_EQ(record(ch1)->hw.status(ch1), 1);
  EXPECT_EQ(record(ch0)->hw.status(ch0), 0);
  (void)ATA_LOCKING(ch1, ATA_LF_UNLOCK);
  kernel_threads_run();
}

// Chips with small engines and at most UDMA33: 16-byte aligned transfers
// of at most 0xfc00 bytes, and the chip's own outcome message.
TEST_F(ata_pci, GeodeClassChipsMoveAlignedTransfersAtUdma33) {
  struct {
    uint32_t devid;
    const char *message;
  } cases[] = {
      {0x01021078, "ad1: setting UDMA33 on Cyrix chip\n"},
      {0x0502100b, "ad1: success setting UDMA33 on National chip\n"},
  };
  bootverbose = 1;
  for (auto &c : cases) {
    SCOPED_TRACE(c.message);
    board_ata_reset_all();
    board_ata_plug(0, 1, disk());
    rec_devid = c.devid;
    take_kout();
    device_t pci = controller();
    std::string out = take_kout();
    ASSERT_TRUE(device_is_attached(pci)) << out;
    device_t ch0 = devclass_get_device(ata_devclass, 0);
    ASSERT_NE(record(ch0)->dma, nullptr);
    EXPECT_EQ(record(ch0)->dma->alignment, 16u);
    EXPECT_EQ(record(ch0)->dma->max_iosize, 0xfc00u);
    EXPECT_EQ(static_cast<struct ata_device *>(device_get_softc(child(ch0, "ad", 1)))->mode, ATA_UDMA2);
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
    ASSERT_EQ(device_delete_child(recorder, pci_), 0);
    pci_ = nullptr;
  }
  bootverbose = 0;
}

// An old ALi chip moves ATAPI data by DMA only when reading, and not at
// all with two ATAPI devices on one channel.
TEST_F(ata_pci, AnOldAliChannelWithTwoAtapiDevicesRunsPio) {
  rec_devid = 0x522910b9;
  rec_revid = 0x20;
  board_ata_plug(0, 0, atapi_drive());
  board_ata_plug(0, 1, atapi_drive());
  take_kout();
  device_t pci = controller();
  std::string out = take_kout();
  rec_revid = 0;
  ASSERT_TRUE(device_is_attached(pci)) << out;
  device_t ch0 = devclass_get_device(ata_devclass, 0);
  EXPECT_TRUE(record(ch0)->flags & ATA_ATAPI_DMA_RO);
  EXPECT_NE(out.find("two atapi devices on this channel, no DMA\n"), std::string::npos) << out;
  for (int unit : {0, 1}) {
    device_t afd = devclass_get_device(devclass_find("afd"), unit);
    ASSERT_NE(afd, nullptr);
    EXPECT_LT(static_cast<struct ata_device *>(device_get_softc(afd))->mode, ATA_DMA);
  }
}

// A card with two Promise chips behind its own PCI bridge: the chips name
// their channel pairs and the second one, whose interrupt pin is not wired,
// takes the first one's line, which its interrupt is then set up on. The
// same chips behind another bridge keep their own lines.
uint32_t card_bridge_id;
int card_read_ivar(device_t, device_t, int index, uintptr_t *v) {
  if (index != PCI_IVAR_DEVID) return ENOENT;
  *v = card_bridge_id;
  return 0;
}
int card_detach(device_t) { return 0; }
const kobj_method_entry card_pci_methods[] = {
    KOBJMETHOD(device_probe, tbus_probe),
    KOBJMETHOD(device_attach, tbus_attach),
    KOBJMETHOD(device_detach, card_detach),
    KOBJMETHOD(bus_read_ivar, card_read_ivar),
    KOBJMETHOD_END,
};
const kobj_method_entry card_plain_methods[] = {
    KOBJMETHOD(device_probe, tbus_probe),
    KOBJMETHOD(device_attach, tbus_attach),
    KOBJMETHOD(device_detach, card_detach),
    KOBJMETHOD_END,
};
// The card's bus: the recorder's methods, and one that lets go.
const kobj_method_entry card_rec_methods[] = {
    KOBJMETHOD(device_probe, tbus_probe),
    KOBJMETHOD(device_attach, tbus_attach),
    KOBJMETHOD(device_detach, card_detach),
    KOBJMETHOD(bus_read_ivar, rec_read_ivar),
    KOBJMETHOD(bus_alloc_resource, rec_alloc),
    KOBJMETHOD(bus_release_resource, rec_release),
    KOBJMETHOD(bus_set_resource, rec_set_resource),
    KOBJMETHOD(bus_get_resource, rec_get_resource),
    KOBJMETHOD(bus_setup_intr, rec_setup_intr),
    KOBJMETHOD(bus_teardown_intr, rec_teardown_intr),
    KOBJMETHOD(pci_read_config, rec_read),
    KOBJMETHOD(pci_write_config, rec_write),
    KOBJMETHOD_END,
};
struct kobj_class card_pci_driver = {"pci", card_pci_methods, 0, nullptr, 0, nullptr};
struct kobj_class card_bridge_driver = {"atabrg", card_plain_methods, 0, nullptr, 0, nullptr};
struct kobj_class card_rec_driver = {"atacardbus", card_rec_methods, 0, nullptr, 0, nullptr};
struct kobj_class card_chip_driver = {"atacard", card_plain_methods, sizeof(struct ata_pci_controller), nullptr, 0,
                                      nullptr};

TEST_F(ata_chip, TheSecondChipOfADualPromiseCardBorrowsTheFirstsInterrupt) {
  static bool registered = [] {
    (void)devclass_add_driver(devclass_find("root"), &card_pci_driver);
    (void)devclass_add_driver(devclass_create("pci"), &card_bridge_driver);
    (void)devclass_add_driver(devclass_create("atabrg"), &card_rec_driver);
    (void)devclass_add_driver(devclass_create("atacardbus"), &card_chip_driver);
    return true;
  }();
  (void)registered;
  struct {
    uint32_t bridge;
    const char *first_desc, *second_desc;
    uint32_t second_line;
  } cases[] = {
      {0x00221011, "Promise PDC20270 UDMA100 controller (channel 0+1)",
       "Promise PDC20270 UDMA100 controller (channel 2+3)", 10},
      {0x00231011, "Promise PDC20270 UDMA100 controller (channel 0+1)",
       "Promise PDC20270 UDMA100 controller (channel 2+3)", 10},
      {0x00241011, "Promise PDC20270 UDMA100 controller", "Promise PDC20270 UDMA100 controller", 5},
  };
  rec_devid = 0x6268105a;
  rec_progif = config[PCIR_PROGIF] = 0x85;  // native: the chip code takes the interrupt
  for (const auto &c : cases) {
    SCOPED_TRACE(c.first_desc);
    card_bridge_id = c.bridge;
    device_t pci = device_add_child(root_bus, "pci", -1);
    ASSERT_EQ(device_probe_and_attach(pci), 0);
    device_t bridge = device_add_child(pci, "atabrg", -1);
    ASSERT_EQ(device_probe_and_attach(bridge), 0);
    device_t card = device_add_child(bridge, "atacardbus", -1);
    ASSERT_EQ(device_probe_and_attach(card), 0);
    device_t first = device_add_child(card, "atacard", -1), second = device_add_child(card, "atacard", -1);
    rec_slot[first] = 0;
    rec_slot[second] = 1;
    rec_irq_line[first] = 10;  // the line the firmware routed
    rec_irq_line[second] = 5;  // an unwired pin's stale line
    ASSERT_EQ(device_probe_and_attach(first), 0);
    ASSERT_EQ(device_probe_and_attach(second), 0);
    for (auto [dev, desc, line] : {std::tuple{first, c.first_desc, 10u}, {second, c.second_desc, c.second_line}}) {
      ASSERT_EQ(ata_pci_probe(dev), -10);
      EXPECT_STREQ(device_get_desc(dev), desc);
      EXPECT_EQ(bus_get_resource_start(dev, SYS_RES_IRQ, 0), line);
      auto *ctlr = static_cast<struct ata_pci_controller *>(device_get_softc(dev));
      ASSERT_EQ(ctlr->chipinit(dev), 0);
      ASSERT_NE(ctlr->r_irq, nullptr);
      EXPECT_EQ(rman_get_start(ctlr->r_irq), line);
      (void)bus_teardown_intr(dev, ctlr->r_irq, ctlr->handle);
      (void)bus_release_resource(dev, SYS_RES_IRQ, 0, ctlr->r_irq);
      ctlr->r_irq = nullptr;
    }
    rec_slot.clear();
    rec_irq_line.clear();
    ASSERT_EQ(device_delete_child(root_bus, pci), 0);
  }
  rec_devid = 0x24db8086;
  rec_progif = 0x80;
}

// Promise's old and new chips: a channel's interrupt bit in the bus-master
// block's register 0x1c decides whether the channel is asked at all; the
// new chips run 48-bit commands by PIO; register 0x1f holds the burst bit.
uint32_t promise_status_reg;
uint8_t promise_burst_reg;
uint32_t promise_in(uint16_t port, int) { return port == 0xc01f ? promise_burst_reg : promise_status_reg; }
void promise_out(uint16_t port, int, uint32_t value) {
  if (port == 0xc01f) promise_burst_reg = static_cast<uint8_t>(value);
}
const board_port_model kPromiseStatus = {0xc01c, 0xc01f, promise_in, promise_out};
void register_promise_ports() {
  static bool registered = [] {
    board_port_register(&kPromiseStatus);
    return true;
  }();
  (void)registered;
}

TEST_F(ata_pci, PromiseChannelsAnswerOnlyForTheirInterruptBit) {
  register_promise_ports();
  rec_devid = 0x4d30105a;  // PDC20267, a new chip
  board_ata_plug(0, 0, disk());
  board_ata_plug(1, 0, disk("HALVERN HD2000"));
  device_t pci = controller();
  ASSERT_TRUE(device_is_attached(pci));
  device_t ch0 = devclass_get_device(ata_devclass, 0), ch1 = devclass_get_device(ata_devclass, 1);
  EXPECT_TRUE(record(ch0)->flags & ATA_NO_48BIT_DMA);
  struct {
    uint32_t reg;
    int ch0, ch1;
  } cases[] = {{0, 0, 0}, {0x400, 1, 0}, {0x4000, 0, 1}, {0x4400, 1, 1}};
  for (auto &c : cases) {
    promise_status_reg = c.reg;
    EXPECT_EQ(record(ch0)->hw.status(ch0), c.ch0) << std::hex << c.reg;
    EXPECT_EQ(record(ch1)->hw.status(ch1), c.ch1) << std::hex << c.reg;
  }
}

// The old and new chips are switched to burst on the bus at attach, the
// rest of the register kept; the TX2 chips leave the register alone.
TEST_F(ata_pci, OldAndNewPromiseChipsBurstOnTheBus) {
  register_promise_ports();
  struct {
    const char *name;
    uint32_t devid;
    uint8_t want;
  } cases[] = {
      {"PDC20246, old", 0x4d33105a, 0x41},
      {"PDC20267, new", 0x4d30105a, 0x41},
      {"PDC20268, TX2", 0x4d68105a, 0x40},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    memset(config, 0, sizeof config);
    rec_progif = config[PCIR_PROGIF] = 0x80;
    rec_devid = c.devid;
    promise_burst_reg = 0x40;
    device_t pci = controller();
    ASSERT_TRUE(device_is_attached(pci));
    EXPECT_EQ(int{promise_burst_reg}, int{c.want});
    ASSERT_EQ(device_delete_child(recorder, pci_), 0);
    pci_ = nullptr;
  }
}

// The 31244 outside IDE mode: four channels whose registers sit in its
// memory block 0x200 apart, each without a slave and with its interrupt
// enabled in the block; no link, no device; 48-bit commands write each
// register pair as one 16-bit value.
TEST_F(ata_pci, The31244InDpaModeRunsFourChannelsFromItsMemoryBlock) {
  static uint8_t block[0x1000];
  memset(block, 0, sizeof block);
  rec_memory = block;
  rec_devid = 0x32008086;
  rec_subclass = 0x04;
  rec_progif = config[PCIR_PROGIF] = 0;
  device_t pci = controller();
  rec_memory = nullptr;
  rec_subclass = 0x01;
  EXPECT_STREQ(device_get_desc(pci), "Intel 31244 SATA150 controller");
  auto *ctlr = static_cast<struct ata_pci_controller *>(device_get_softc(pci));
  ASSERT_TRUE(device_is_attached(pci));
  EXPECT_EQ(ctlr->channels, 4);
  EXPECT_EQ(ctlr->setmode, ata_sata_setmode);
  uint32_t enables;
  memcpy(&enables, block + 4, 4);
  EXPECT_EQ(enables, 0x01010101u);
  device_t *children;
  int n;
  ASSERT_EQ(device_get_children(pci, &children, &n), 0);
  ASSERT_EQ(n, 4);
  device_t ch2 = children[2];
  kern_free(children, M_TEMP);
  auto *ch = record(ch2);
  EXPECT_EQ(ch->devices, 0);
  EXPECT_TRUE(ch->flags & ATA_NO_SLAVE);
  EXPECT_EQ(ch->r_io[ATA_STATUS].offset, 0x61c);
  EXPECT_EQ(ch->r_io[ATA_CONTROL].offset, 0x629);
  EXPECT_EQ(ch->r_io[ATA_SSTATUS].offset, 0x700);
  EXPECT_EQ(ch->r_io[ATA_BMDTP_PORT].offset, 0x674);

  device_t disk = device_add_child(ch2, "atafake", -1);
  struct ata_device atadev = {};
  atadev.unit = ATA_MASTER;
  atadev.flags = ATA_D_48BIT_ACTIVE;
  device_set_softc(disk, &atadev);
  struct ata_request request = {};
  request.parent = ch2;
  request.dev = disk;
  request.u.ata.command = 0x25;
  request.u.ata.feature = 0x0102;
  request.u.ata.count = 0x0304;
  request.u.ata.lba = 0x665544332211ull;
  ASSERT_EQ(ch->hw.command(&request), 0);
  auto word = [&](int off) { return static_cast<uint16_t>(block[off] | block[off + 1] << 8); };
  EXPECT_EQ(block[0x618], 0xe0);
  EXPECT_EQ(block[0x629], 0x08);
  EXPECT_EQ(word(0x606), 0x0102);
  EXPECT_EQ(word(0x608), 0x0304);
  EXPECT_EQ(word(0x60c), 0x4411);
  EXPECT_EQ(word(0x610), 0x5522);
  EXPECT_EQ(word(0x614), 0x6633);
  EXPECT_EQ(block[0x61d], 0x25);
  ASSERT_EQ(device_delete_child(ch2, disk), 0);
}

TEST_F(ata_pci, ANativeControllerWithoutASecondBarHasOneChannelFromUnitTwo) {
  rec_devid = 0x12341234;  // a vendor without chip code: the generic controller
  rec_progif = config[PCIR_PROGIF] = 0x85;
  uint32_t bar0 = 0x1f0 | 1, bar1 = 0x3f4 | 1;
  rec_write(nullptr, nullptr, PCIR_BAR(0), bar0, 4);
  rec_write(nullptr, nullptr, PCIR_BAR(1), bar1, 4);
  board_ata_plug(0, 0, disk());
  take_kout();
  device_t pci = controller();
  std::string out = take_kout();
  EXPECT_STREQ(device_get_desc(pci), "GENERIC ATA controller");
  EXPECT_EQ(static_cast<struct ata_pci_controller *>(device_get_softc(pci))->channels, 1);
  EXPECT_NE(devclass_get_device(ata_devclass, 2), nullptr);
  EXPECT_NE(out.find("ad4: 2MB <HALVERN HD1000 1.00> at ata2-master"), std::string::npos) << out;
}

TEST_F(ata_chip, ASerialisedControllerRunsOneChannelAtATime) {
  auto *ctlr = static_cast<struct ata_pci_controller *>(device_get_softc(bus_));
  device_t ch0 = channel(0), ch1 = channel(1);
  record(ch1)->unit = 1;
  ctlr->locking = ata_serialize;
  pci_locking = true;
  EXPECT_EQ(ATA_LOCKING(ch0, ATA_LF_LOCK), 0);
  EXPECT_EQ(ATA_LOCKING(ch1, ATA_LF_LOCK), 0);  // waits
  EXPECT_EQ(ATA_LOCKING(ch1, ATA_LF_WHICH), 0);
  EXPECT_EQ(ATA_LOCKING(ch1, ATA_LF_UNLOCK), 0);  // not the owner: no change
  EXPECT_EQ(ATA_LOCKING(ch0, ATA_LF_UNLOCK), -1);  // restarts channel 1
  EXPECT_EQ(ATA_LOCKING(ch1, ATA_LF_WHICH), -1);
  EXPECT_EQ(ATA_LOCKING(ch1, ATA_LF_LOCK), 1);
  EXPECT_EQ(ATA_LOCKING(ch1, ATA_LF_UNLOCK), -1);
  pci_locking = false;
  ctlr->locking = nullptr;
  ata_serialize_free(bus_);
  EXPECT_EQ(device_get_ivars(bus_), nullptr);
}

TEST_F(ata_chip, AClearCableBitLimitsTheChannelToUdma33) {
  struct re_data board = boot_board;
  board.flags[RE_F_ATA_MODE >> 8] |= RE_F_ATA_MODE & 0xff;
  this_re = &board;
  board_ata_plug(0, 0, disk());
  take_kout();
  device_t ch = channel(0);
  std::string out = take_kout();
  EXPECT_NE(out.find("ad0: DMA limited to UDMA33, controller found non-ATA66 cable\n"), std::string::npos) << out;
  EXPECT_EQ(mode_of(ch, "ad", 0), ATA_UDMA2);
  uint16_t reg54 = static_cast<uint16_t>(config[0x54] | config[0x55] << 8);
  EXPECT_EQ(reg54 & 0x1001, 0x0001);  // UDMA33 bit, no UDMA100 bit
  EXPECT_EQ(config[0x4a] & 0x3, 0x2);  // UDMA2 is even
  this_re = &boot_board;
}

// SATA status, error, control and active registers in host memory.
uint32_t sata_regs[4];
struct rman mem_rman;

void map_sata_registers(struct ata_channel *ch) {
  static bool made;
  if (!made) {
    made = true;
    mem_rman = {};
    mem_rman.rm_type = RMAN_ARRAY;
    mem_rman.rm_descr = "test memory";
    ASSERT_EQ(rman_init(&mem_rman), 0);
    ASSERT_EQ(rman_manage_region(&mem_rman, 0, 0xffff), 0);
  }
  static struct rman_resource *r = rman_reserve_resource(&mem_rman, 0, 15, 16, 0, nullptr);
  ASSERT_NE(r, nullptr);
  rman_set_bustag(r, I386_BUS_SPACE_IO + 1);
  rman_set_bushandle(r, reinterpret_cast<uintptr_t>(sata_regs));
  for (int i = 0; i < 4; i++) ch->r_io[ATA_SSTATUS + i] = {r, 4 * i};
}

TEST_F(ata, SataModesFollowTheDeviceAndTheLink) {
  struct {
    uint16_t sata;
    uint32_t sstatus;
    int want;
  } cases[] = {
      {0, 0x123, ATA_UDMA5},            // a parallel disk behind a bridge
      {0xffff, 0x123, ATA_UDMA5},
      {0x0106, 0x123, ATA_SA300},
      {0x0106, 0x113, ATA_SA150},
  };
  for (auto &c : cases) {
    board_ata_reset_all();
    board_ata_drive d = disk();
    d.udma = 6;
    d.sata = c.sata;
    board_ata_plug(0, 0, d);
    device_t ch = channel(0);
    map_sata_registers(record(ch));
    sata_regs[0] = c.sstatus;
    device_t ad0 = child(ch, "ad", 0);
    ASSERT_NE(ad0, nullptr);
    ata_sata_setmode(ad0, ATA_DMA_MAX);
    EXPECT_EQ(static_cast<struct ata_device *>(device_get_softc(ad0))->mode, c.want) << std::hex << c.sata;
    EXPECT_STREQ(ata_mode2str(c.want), c.want == ATA_SA300 ? "SATA300" : c.want == ATA_SA150 ? "SATA150" : "UDMA100");
    ASSERT_EQ(device_delete_child(bus_, ch), 0);
    channels_.clear();
  }
}

TEST_F(ata, APhyEventQueuesOneTaskThatAttachesOrDetaches) {
  board_ata_plug(0, 0, disk());
  device_t ch = channel(0);
  map_sata_registers(record(ch));
  // A reset in force: COMRESET, then idle, then the link comes up.
  sata_regs[0] = 0x123;
  sata_regs[2] = 0x301;
  EXPECT_EQ(ata_sata_phy_reset(ch), 1);
  EXPECT_EQ(sata_regs[2], 0x300u);
  sata_regs[0] = 0;
  EXPECT_EQ(ata_sata_phy_reset(ch), 0);

  bootverbose = 1;
  ata_delete_children(ch);
  EXPECT_EQ(child(ch, "ad", 0), nullptr);
  sata_regs[0] = 0x113;
  sata_regs[1] = 0x10000;
  take_kout();
  ata_sata_phy_check_events(ch);
  sata_regs[1] = 0;  // written back, the bit clears
  ata_sata_phy_check_events(ch);
  taskqueue_run(taskqueue_thread);
  kernel_threads_run();
  std::string out = take_kout();
  size_t requests = 0;
  for (size_t at = 0; (at = out.find("ata0: CONNECT requested\n", at)) != std::string::npos; at++) requests++;
  EXPECT_EQ(requests, 1u) << out;
  EXPECT_NE(out.find("ata0: CONNECTED\n"), std::string::npos) << out;
  EXPECT_NE(child(ch, "ad", 0), nullptr);
  sata_regs[0] = 0;
  sata_regs[1] = 0x10000;
  ata_sata_phy_check_events(ch);
  taskqueue_run(taskqueue_thread);
  out = take_kout();
  EXPECT_NE(out.find("ata0: DISCONNECT requested\n"), std::string::npos) << out;
  EXPECT_NE(out.find("ata0: DISCONNECTED\n"), std::string::npos) << out;
  EXPECT_EQ(child(ch, "ad", 0), nullptr);
  bootverbose = 0;
}

TEST_F(ata_dma, AFortyWireCableLimitsTheModeToUdma33) {
  board_ata_drive d = disk();
  d.cable80 = false;
  board_ata_plug(0, 0, d);
  take_kout();
  channel(0);
  std::string out = take_kout();
  EXPECT_NE(out.find("ad0: DMA limited to UDMA33, device found non-ATA66 cable\n"), std::string::npos) << out;
  EXPECT_NE(out.find("at ata0-master UDMA33\n"), std::string::npos) << out;
}

// --- PC Cards ------------------------------------------------------------------

// A card in a socket of the controller model (pccard/socket_model.h),
// whose I/O window leads to the board's primary channel: a window the CIS
// puts at the legacy ports is those ports; one elsewhere is forwarded to
// them, its first eight ports the taskfile and port 14 the control
// register.
using socket_model::bytes;

uint32_t card_window;  // base of a forwarded window, 0 while none
bool card_window_decodes(uint16_t port) { return card_window != 0 && port >= card_window && port < card_window + 16; }
uint16_t card_forward(uint16_t port) {
  uint16_t off = static_cast<uint16_t>(port - card_window);
  return off < 8 ? static_cast<uint16_t>(0x1f0 + off) : off == 14 ? 0x3f6 : 0;
}
uint32_t card_in(uint16_t port, int width) {
  uint16_t to = card_forward(port);
  if (to == 0) return 0xffffffffu >> (32 - 8 * width);
  return width == 1 ? board_inb(to) : width == 2 ? board_inw(to) : board_inl(to);
}
void card_out(uint16_t port, int width, uint32_t v) {
  uint16_t to = card_forward(port);
  if (to == 0) return;
  if (width == 1)
    board_outb(to, static_cast<uint8_t>(v));
  else if (width == 2)
    board_outw(to, static_cast<uint16_t>(v));
  else
    board_outl(to, v);
}
const board_port_model kCardWindow = {0x1a0, 0x1af, card_in, card_out, card_window_decodes};

// A card's CIS: its manufacturer code (when given), its version strings,
// its function and one I/O configuration entry (CCRs at 0x200).
bytes card_cis(std::initializer_list<const char *> strings, int function, const bytes &entry, uint16_t vendor = 0,
               uint16_t product = 0) {
  bytes b;
  if (vendor != 0)
    b = {0x20, 0x04, static_cast<uint8_t>(vendor), static_cast<uint8_t>(vendor >> 8), static_cast<uint8_t>(product),
         static_cast<uint8_t>(product >> 8)};
  bytes vers = {0x04, 0x01};
  for (const char *s : strings) vers.insert(vers.end(), s, s + strlen(s) + 1);
  vers.push_back(0xff);
  b.push_back(0x15);
  b.push_back(static_cast<uint8_t>(vers.size()));
  b.insert(b.end(), vers.begin(), vers.end());
  const bytes fn = {0x21, 0x02, static_cast<uint8_t>(function), 0x00, 0x1a, 0x05, 0x01, 0x03, 0x00, 0x02, 0x03};
  b.insert(b.end(), fn.begin(), fn.end());
  b.push_back(0x1b);
  b.push_back(static_cast<uint8_t>(entry.size()));
  b.insert(b.end(), entry.begin(), entry.end());
  b.push_back(0xff);
  return b;
}
// Configuration entries, 16-bit I/O with an interrupt: the taskfile at
// 0x1f0 and the control port at 0x3f6; sixteen ports at 0x1a0; eight ports
// anywhere and no control port.
const bytes kLegacyPorts = {0xc1, 0x41, 0x18, 0xca, 0x61, 0xf0, 0x01, 0x07, 0xf6, 0x03, 0x01, 0x30, 0x08, 0x00};
const bytes kWideWindow = {0xc1, 0x41, 0x18, 0xc4, 0x60, 0xa0, 0x01, 0x0f, 0x30, 0x08, 0x00};
const bytes kNarrowWindow = {0xc1, 0x41, 0x18, 0x43, 0x30, 0x08, 0x00};

class ata_card : public ata {
 protected:
  void SetUp() override {
    ata::SetUp();
    static bool once;
    if (!once) {
      once = true;
      ASSERT_EQ(devclass_add_driver(devclass_find("root"), &socket_model::socket_driver), 0);
      ASSERT_EQ(devclass_add_driver(devclass_create("tsock"), &pccard_driver), 0);
      ASSERT_EQ(devclass_add_driver(devclass_create("pccard"), &ata_pccard_driver), 0);
      board_port_register(&kCardWindow);
    }
    socket_model::ctl = &model_;
    sock_ = device_add_child(root_bus, "tsock", -1);
    ASSERT_EQ(device_probe_and_attach(sock_), 0);
    cardbus_ = device_add_child(sock_, "pccard", -1);
    ASSERT_EQ(device_probe_and_attach(cardbus_), 0);
  }
  void TearDown() override {
    EXPECT_EQ(device_detach(cardbus_), 0);
    (void)device_delete_child(root_bus, sock_);
    EXPECT_TRUE(model_.live.empty()) << model_.live.size() << " resources left";
    socket_model::ctl = nullptr;
    card_window = 0;
    ata::TearDown();
  }
  // Inserts the card; its function's device.
  device_t insert(const bytes &cis) {
    std::fill(model_.attr.begin(), model_.attr.end(), 0xff);
    model_.put_attr(0, cis);
    EXPECT_EQ(CARD_ATTACH_CARD(cardbus_), 0);
    kernel_threads_run();
    device_t *kids = nullptr;
    int n = 0;
    if (device_get_children(cardbus_, &kids, &n) != 0) return nullptr;
    device_t kid = n == 1 ? kids[0] : nullptr;
    kern_free(kids, M_TEMP);
    return kid;
  }
  int remove() {
    int error = CARD_DETACH_CARD(cardbus_);
    kernel_threads_run();
    return error;
  }
  bool is_ata(device_t kid) {
    return kid != nullptr && device_is_attached(kid) && device_get_name(kid) != nullptr &&
           !strcmp(device_get_name(kid), "ata");
  }

  socket_model::controller model_;
  device_t sock_ = nullptr, cardbus_ = nullptr;
};

TEST_F(ata_card, AFixedDiskCardAttachesItsChannelAndDiskAndGoesWithTheCard) {
  struct {
    const char *what;
    bytes entry;
    bool wide;
  } cases[] = {
      {"taskfile and control port where the CIS puts them", kLegacyPorts, false},
      {"one window of sixteen ports", kWideWindow, true},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    board_ata_reset_all();
    board_ata_plug(0, 0, disk("HALVERN CF512", 8192));
    // A card has one position: a device answering as slave is never looked for.
    board_ata_plug(0, 1, disk("HALVERN HD2000"));
    if (c.wide) card_window = 0x1a0;
    take_kout();
    device_t kid = insert(card_cis({"HALVERN", "CF CARD"}, PCCARD_FUNCTION_DISK, c.entry));
    std::string out = take_kout();
    ASSERT_TRUE(is_ata(kid)) << out;
    struct ata_channel *ch = record(kid);
    EXPECT_EQ(ch->unit, 0);
    EXPECT_EQ(ch->flags & (ATA_NO_SLAVE | ATA_USE_16BIT), ATA_NO_SLAVE | ATA_USE_16BIT);
    EXPECT_EQ(ch->devices, ATA_ATA_MASTER);
    struct rman_resource *io = ch->r_io[ATA_DATA].res;
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(rman_get_start(io), c.wide ? 0x1a0u : 0x1f0u);
    EXPECT_EQ(rman_get_size(io), c.wide ? 16u : 8u);
    EXPECT_EQ(ch->r_io[ATA_CONTROL].res == io, c.wide);
    EXPECT_EQ(ch->r_io[ATA_CONTROL].offset, c.wide ? 14 : 0);
    EXPECT_EQ(ch->r_io[ATA_ALTSTAT].res, ch->r_io[ATA_CONTROL].res);
    EXPECT_EQ(ch->r_io[ATA_STATUS].offset, 7);
    if (!c.wide) EXPECT_EQ(rman_get_start(ch->r_io[ATA_CONTROL].res), 0x3f6u);
    EXPECT_TRUE(commands("c0d1 ").empty());

    // The disk is ad3 whatever its channel, and carries data.
    device_t ad = child(kid, "ad", 3);
    ASSERT_NE(ad, nullptr) << out;
    EXPECT_TRUE(device_is_attached(ad));
    EXPECT_NE(out.find("ad3: 4MB <HALVERN CF512 1.00> at ata"), std::string::npos) << out;
    struct g_consumer *cp = open_disk("ad3");
    ASSERT_NE(cp, nullptr);
    std::vector<uint8_t> data(4 * 512);
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 7 + 3);
    ASSERT_EQ(disk_io(cp, BIO_WRITE, 40 * 512, data), 0);
    std::vector<uint8_t> &medium = board_ata_medium(0, 0);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), medium.begin() + 40 * 512));
    std::vector<uint8_t> back(data.size());
    ASSERT_EQ(disk_io(cp, BIO_READ, 40 * 512, back), 0);
    EXPECT_EQ(back, data);
    topo([&] { g_wither_geom_close(cp->geom, ENXIO); });
    kernel_threads_run();

    // Pulled: the channel, its disk and the card's ports and interrupt go.
    board_ata_unplug(0, 0);
    ASSERT_EQ(remove(), 0);
    EXPECT_EQ(model_.handler, nullptr);
    EXPECT_TRUE(model_.live.empty()) << model_.live.size() << " resources left";
    struct g_provider *pp = nullptr;
    topo([&] { pp = g_provider_by_name("ad3"); });
    EXPECT_EQ(pp, nullptr);
    card_window = 0;
  }
}

TEST_F(ata_card, CardsAreTakenByFunctionOrByTheAdapterTable) {
  struct {
    const char *what;
    bytes cis;
    bool taken;
  } cases[] = {
      {"fixed disk", card_cis({"ANY", "THING"}, PCCARD_FUNCTION_DISK, kLegacyPorts), true},
      {"FREECOM adapter", card_cis({"FREECOM", "PCCARD-IDE"}, PCCARD_FUNCTION_SERIAL, kLegacyPorts), true},
      {"three strings", card_cis({"EXP   ", "PnPIDE", "F1"}, PCCARD_FUNCTION_SERIAL, kLegacyPorts), true},
      {"two of the three", card_cis({"EXP   ", "PnPIDE"}, PCCARD_FUNCTION_SERIAL, kLegacyPorts), false},
      {"trailing blanks count", card_cis({"IO DATA", "CBIDE2      "}, PCCARD_FUNCTION_SERIAL, kLegacyPorts), true},
      {"without them", card_cis({"IO DATA", "CBIDE2"}, PCCARD_FUNCTION_SERIAL, kLegacyPorts), false},
      {"PCMCIA IDE CARD", card_cis({"PCMCIA", "IDE CARD"}, PCCARD_FUNCTION_SERIAL, kLegacyPorts), true},
      {"PCMCIA CD-ROM", card_cis({"PCMCIA", "CD-ROM"}, PCCARD_FUNCTION_SERIAL, kLegacyPorts), true},
      {"PCMCIA modem", card_cis({"PCMCIA", "MODEM"}, PCCARD_FUNCTION_SERIAL, kLegacyPorts), false},
      {"by codes", card_cis({"X", "Y"}, PCCARD_FUNCTION_SERIAL, kLegacyPorts, 0x0032, 0x2704), true},
      {"other product", card_cis({"X", "Y"}, PCCARD_FUNCTION_SERIAL, kLegacyPorts, 0x0032, 0x2705), false},
      {"second string alone", card_cis({"WHOEVER", "NinjaATA-"}, PCCARD_FUNCTION_SERIAL, kLegacyPorts), true},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    device_t kid = insert(c.cis);
    ASSERT_NE(kid, nullptr);
    EXPECT_EQ(is_ata(kid), c.taken);
    EXPECT_EQ(ata_pccard_probe(kid), c.taken ? 0 : ENXIO);
    ASSERT_EQ(remove(), 0);
  }
}

TEST_F(ata_card, AWindowOfEightPortsWithoutAControlPortIsRefused) {
  board_ata_plug(0, 0, disk());
  device_t kid = insert(card_cis({"HALVERN", "CF CARD"}, PCCARD_FUNCTION_DISK, kNarrowWindow));
  ASSERT_NE(kid, nullptr);
  EXPECT_FALSE(device_is_attached(kid));
  ASSERT_EQ(remove(), 0);
  EXPECT_TRUE(model_.live.empty());
}

}  // namespace
