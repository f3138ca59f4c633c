// The bridge's PCI side: which chips it drives, by their PCI id, the probe
// that accepts them and any other CardBus-class bridge, and the attach that
// wakes the chip, maps its socket, numbers the bus behind it, adds the two
// card buses, finds its interrupt by the board's rules and starts the
// socket's event thread.

#include "dev/pccbb/pccbbvar.h"

#include "dev/pccard/card_if.h"
#include "dev/pccard/power_if.h"
#include "dev/pci/pcib_if.h"
#include "dev/pci/pcib_private.h"
#include "dev/pci/pcireg.h"
#include "dev/pci/pcivar.h"
#include "i386/include/nexusvar.h"
#include "kern/bus_if.h"
#include "kern/device_if.h"
#include "platform/qrv_re.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/kthread.h"
#include "sys/module.h"
#include "sys/rman.h"
#include "sys/systm.h"

namespace {

// Matches a PCI id to a chip family twice: the probe wants the description, the attach wants the
// family that selects the register set-up. The attach then works through the softc in a fixed
// order. Socket space comes before ExCA access, ExCA access before chip set-up, and the bus number
// before the child buses, with the interrupt and event thread last. Missing register memory or a
// missing interrupt ends the attach with ENOMEM, while a thread that cannot be created panics. The
// bus number counter lives outside the softc, so successive bridges draw different numbers.
struct cbb_chip {
  uint32_t id;  // device << 16 | vendor; 0 ends the table
  const char *name;
  int family;
};

// Searched from the top until an id matches or the zero id is reached, so the zero entry must stay
// last; it also supplies the name and family for a miss. For example, 0xAC50104C is device 0xAC50
// of vendor 0x104C and yields CB_TI12XX.
constexpr cbb_chip yc_chipsets[] = {
    {0xAC13104C, "TI1031 PCI-PC Card Bridge", CB_TI113X},
    {0xAC12104C, "TI1130 PCI-CardBus Bridge", CB_TI113X},
    {0xAC15104C, "TI1131 PCI-CardBus Bridge", CB_TI113X},
    {0xAC1A104C, "TI1210 PCI-CardBus Bridge", CB_TI12XX},
    {0xAC1E104C, "TI1211 PCI-CardBus Bridge", CB_TI12XX},
    {0xAC17104C, "TI1220 PCI-CardBus Bridge", CB_TI12XX},
    {0xAC19104C, "TI1221 PCI-CardBus Bridge", CB_TI12XX},
    {0xAC1C104C, "TI1225 PCI-CardBus Bridge", CB_TI12XX},
    {0xAC16104C, "TI1250 PCI-CardBus Bridge", CB_TI125X},
    {0xAC1D104C, "TI1251 PCI-CardBus Bridge", CB_TI125X},
    {0xAC1F104C, "TI1251B PCI-CardBus Bridge", CB_TI125X},
    {0xAC18104C, "TI1260 PCI-CardBus Bridge", CB_TI12XX},
    {0xAC30104C, "TI1260B PCI-CardBus Bridge", CB_TI12XX},
    {0xAC50104C, "TI1410 PCI-CardBus Bridge", CB_TI12XX},
    {0xAC51104C, "TI1420 PCI-CardBus Bridge", CB_TI12XX},
    {0xAC53104C, "TI1421 PCI-CardBus Bridge", CB_TI12XX},
    {0xAC1B104C, "TI1450 PCI-CardBus Bridge", CB_TI125X},
    {0xAC52104C, "TI1451 PCI-CardBus Bridge", CB_TI12XX},
    {0xAC56104C, "TI1510 PCI-CardBus Bridge", CB_TI12XX},
    {0xAC55104C, "TI1520 PCI-CardBus Bridge", CB_TI12XX},
    {0xAC41104C, "TI4410 PCI-CardBus Bridge", CB_TI12XX},
    {0xAC40104C, "TI4450 PCI-CardBus Bridge", CB_TI12XX},
    {0xAC42104C, "TI4451 PCI-CardBus Bridge", CB_TI12XX},
    {0xAC44104C, "TI4510 PCI-CardBus Bridge", CB_TI12XX},
    {0x14111524, "ENE CB710 PCI-CardBus Bridge", CB_TI12XX},
    {0x14211524, "ENE CB720 PCI-CardBus Bridge", CB_TI12XX},
    {0x12111524, "ENE CB1211 PCI-CardBus Bridge", CB_TI12XX},
    {0x12251524, "ENE CB1225 PCI-CardBus Bridge", CB_TI12XX},
    {0x14101524, "ENE CB1410 PCI-CardBus Bridge", CB_TI12XX},
    {0x14201524, "ENE CB1420 PCI-CardBus Bridge", CB_TI12XX},
    {0x04651180, "RF5C465 PCI-CardBus Bridge", CB_RF5C46X},
    {0x04661180, "RF5C466 PCI-CardBus Bridge", CB_RF5C46X},
    {0x04751180, "RF5C475 PCI-CardBus Bridge", CB_RF5C47X},
    {0x04761180, "RF5C476 PCI-CardBus Bridge", CB_RF5C47X},
    {0x04771180, "RF5C477 PCI-CardBus Bridge", CB_RF5C47X},
    {0x04781180, "RF5C478 PCI-CardBus Bridge", CB_RF5C47X},
    {0x06031179, "ToPIC95 PCI-CardBus Bridge", CB_TOPIC95},
    {0x060A1179, "ToPIC95B PCI-CardBus Bridge", CB_TOPIC95},
    {0x060F1179, "ToPIC97 PCI-CardBus Bridge", CB_TOPIC97},
    {0x06171179, "ToPIC100 PCI-CardBus Bridge", CB_TOPIC97},
    {0x11101013, "CLPD6832 PCI-CardBus Bridge", CB_CIRRUS},
    {0x11131013, "CLPD6833 PCI-CardBus Bridge", CB_CIRRUS},
    {0x11121013, "CLPD6834 PCI-CardBus Bridge", CB_CIRRUS},
    {0x68321217, "O2Micro OZ6832/6833 PCI-CardBus Bridge", CB_O2MICRO},
    {0x68361217, "O2Micro OZ6836/6860 PCI-CardBus Bridge", CB_O2MICRO},
    {0x68721217, "O2Micro OZ6812/6872 PCI-CardBus Bridge", CB_O2MICRO},
    {0x69721217, "O2Micro OZ6912/6972 PCI-CardBus Bridge", CB_O2MICRO},
    {0x69251217, "O2Micro OZ6922 PCI-CardBus Bridge", CB_O2MICRO},
    {0x69331217, "O2Micro OZ6933 PCI-CardBus Bridge", CB_O2MICRO},
    {0x71131217, "O2Micro OZ711E1 PCI-CardBus Bridge", CB_O2MICRO},
    {0x71141217, "O2Micro OZ711M1 PCI-CardBus Bridge", CB_O2MICRO},
    {0x00000000, "unknown", CB_UNKNOWN},
};

constexpr int kCardBusSubclass = 7;
// A negative probe result is a bid, and the driver with the value nearest zero wins the device, so
// a more specific driver can still outbid this one.
constexpr int kDefaultProbePriority = -20;

// Configuration registers of the bridges' chip set-up.
constexpr int CBBR_CBLATENCY = 0x1B;
constexpr int CBBR_LEGACY = 0x44;
constexpr int CBBR_SYSCTRL = 0x80;
constexpr int CBBR_MMCTRL = 0x84;
constexpr int CBBR_MFUNC = 0x8C;
constexpr int CBBR_TOPIC_SOCKETCTRL = 0x90;
constexpr int CBBR_CARDCTRL = 0x91;
constexpr int CBBR_DEVCTRL = 0x92;
constexpr int CBBR_TOPIC_ZV = 0x9C;
constexpr int CBBR_TOPIC_SLOTCTRL = 0xA0;
constexpr int CBBR_TOPIC_INTCTRL = 0xA1;
constexpr int CBBR_TOPIC_CDC = 0xA3;
constexpr uint8_t kMinLatency = 0x20;
constexpr uint32_t kSysCtrlIntrTie = 0x20000000;
constexpr uint16_t kBridgeCtrlRicohLegacy = 0x0800 | 0x1000;
constexpr uint16_t kBridgeCtrlMasterAbort = 0x0020;
constexpr uint16_t kBridgeCtrlIsaIntr = 0x0080;
constexpr uint16_t kBridgeCtrlWritePost = 0x0400;

constexpr int CBBR_SOCKBASE = 0x10;
constexpr int CBBR_PRIBUS = 0x18;
constexpr int CBBR_SECBUS = 0x19;
constexpr int CBBR_SUBBUS = 0x1A;
constexpr int CBBR_INTRLINE = 0x3C;
constexpr int kBoardIrq = 15;

// The do/while makes the macro one statement. Without it, the inner if would capture the else
// branches in add_card_buses.
#define DEVPRINTF(dev, ...)                           \
  do {                                                \
    if (cbb_debug) device_printf((dev), __VA_ARGS__); \
  } while (0)

// The next CardBus bus number for a bridge that firmware left unnumbered;
// shared by every bridge.
int curr_bus_number = 2;

// Goes through the parent bus with sc->dev, so the attach must set sc->dev before anything here or
// in the chip set-up runs.
uint32_t cfg_read(cbb_softc *sc, int reg, int width) {
  return PCI_READ_CONFIG(device_get_parent(sc->dev), sc->dev, reg, width);
}
void cfg_write(cbb_softc *sc, int reg, uint32_t v, int width) {
  PCI_WRITE_CONFIG(device_get_parent(sc->dev), sc->dev, reg, v, width);
}

// Only ever raises the timer: a register holding 0x00 becomes 0x20, while one that firmware set to
// 0x40 is left alone.
void raise_latency(cbb_softc *sc, int reg) {
  if (cfg_read(sc, reg, 1) < kMinLatency) cfg_write(sc, reg, kMinLatency, 1);
}

void topic_common(cbb_softc *sc) {
  cfg_write(sc, CBBR_TOPIC_SLOTCTRL, 0xF0, 1);
  uint32_t cdc = cfg_read(sc, CBBR_TOPIC_CDC, 4);
  cfg_write(sc, CBBR_TOPIC_CDC, (cdc | 0x80) & ~1u, 4);
}

// Applies what differs between families, after cbb_chipinit has done the common part. Families
// without a case, including the generic CB_UNKNOWN, get the common part alone.
void family_setup(cbb_softc *sc) {
  switch (sc->chipset) {
    case CB_TI113X:
      cfg_write(sc, CBBR_CARDCTRL, cfg_read(sc, CBBR_CARDCTRL, 1) | 0x38, 1);
      cfg_write(sc, CBBR_DEVCTRL, cfg_read(sc, CBBR_DEVCTRL, 1) & ~0x06u, 1);
      break;
    case CB_TI12XX: {
      // A nonzero value means firmware has already assigned the pins for this board's wiring, so
      // it is kept. Only zero is replaced: 0x02 when the tie bit is set, otherwise 0x22, which
      // programs the second pin's field as well.
      const uint32_t mfunc = cfg_read(sc, CBBR_MFUNC, 4);
      const uint32_t sysctrl = cfg_read(sc, CBBR_SYSCTRL, 4);
      // An unprogrammed board: INTA from MFUNC0, and INTB from MFUNC1 unless
      // the two are tied.
      if (mfunc == 0) cfg_write(sc, CBBR_MFUNC, (sysctrl & kSysCtrlIntrTie) ? 0x02 : 0x22, 4);
      cfg_write(sc, CBBR_MMCTRL, 0, 4);
      break;
    }
    case CB_TI125X:
      cfg_write(sc, CBBR_MMCTRL, 0, 4);
      break;
    case CB_TOPIC95:
      cfg_write(sc, CBBR_TOPIC_SOCKETCTRL, cfg_read(sc, CBBR_TOPIC_SOCKETCTRL, 4) | 1, 4);
      topic_common(sc);
      break;
    case CB_TOPIC97:
      cfg_write(sc, CBBR_TOPIC_ZV, 0, 1);
      cfg_write(sc, CBBR_TOPIC_INTCTRL, cfg_read(sc, CBBR_TOPIC_INTCTRL, 1) | 1, 1);
      topic_common(sc);
      break;
    case CB_O2MICRO:
      // The low four bits are kept and the high four replaced, so a register holding 0x35 ends as
      // 0xA5.
      sc->exca.putb(&sc->exca, EXCA_VENDOR_3A,
                    static_cast<uint8_t>((sc->exca.getb(&sc->exca, EXCA_VENDOR_3A) & 0x0F) | 0xA0));
      break;
    default:
      break;
  }
}

// Numbers the CardBus bus behind a bridge whose firmware left it unset.
void number_bus(cbb_softc *sc) {
  device_t pci = device_get_parent(sc->dev);
  // The read's result is ignored, so a parent that cannot answer leaves the primary bus at 0.
  uintptr_t pribus = 0;
  (void)BUS_READ_IVAR(device_get_parent(pci), pci, PCIB_IVAR_BUS, &pribus);
  sc->secbus = static_cast<uint8_t>(cfg_read(sc, CBBR_SECBUS, 1));
  DEVPRINTF(sc->dev, "Secondary bus is %d\n", sc->secbus);
  // A bus number set by firmware is kept, together with the subordinate number the attach has
  // already read.
  if (sc->secbus != 0) return;
  // The new number must lie above the primary bus. With primary 0 and the counter at 2, the bridge
  // gets secondary 2 and subordinate 3, and the counter moves to 4. With primary 5 and the counter
  // at 2, the counter first jumps to 6, giving 6 and 7 and leaving 8.
  if (static_cast<int>(pribus) >= curr_bus_number) curr_bus_number = static_cast<int>(pribus) + 1;
  if (cfg_read(sc, CBBR_PRIBUS, 1) != pribus) {
    DEVPRINTF(sc->dev, "Setting primary bus to %d\n", static_cast<int>(pribus));
    cfg_write(sc, CBBR_PRIBUS, static_cast<uint32_t>(pribus), 1);
  }
  sc->secbus = static_cast<uint8_t>(curr_bus_number);
  sc->subbus = static_cast<uint8_t>(curr_bus_number + 1);
  DEVPRINTF(sc->dev, "Secondary bus set to %d subbus %d\n", sc->secbus, sc->subbus);
  cfg_write(sc, CBBR_SECBUS, sc->secbus, 1);
  cfg_write(sc, CBBR_SUBBUS, sc->subbus, 1);
  curr_bus_number += 2;
}

// The two card buses: failures only tell with debugging on, and the attach
// goes on without them.
void add_card_buses(cbb_softc *sc) {
  sc->cbdev = device_add_child(sc->dev, "cardbus", -1);
  if (sc->cbdev == nullptr)
    DEVPRINTF(sc->dev, "WARNING: cannot add cardbus bus.\n");
  else if (device_probe_and_attach(sc->cbdev) != 0)
    DEVPRINTF(sc->dev, "WARNING: cannot attach cardbus bus!\n");
  sc->exca.pccarddev = device_add_child(sc->dev, "pccard", -1);
  if (sc->exca.pccarddev == nullptr)
    DEVPRINTF(sc->dev, "WARNING: cannot add pccard bus.\n");
  else if (device_probe_and_attach(sc->exca.pccarddev) != 0)
    DEVPRINTF(sc->dev, "WARNING: cannot attach pccard bus.\n");
}

// IRQ 15 for the bridge, as the boards that need it are wired.
rman_resource *board_irq(cbb_softc *sc, int *rid) {
  // The resource entry has to name IRQ 15 before the allocation asks for exactly that range, and
  // the line is taken shareable because PCI interrupts may be shared.
  if (bus_set_resource(sc->dev, SYS_RES_IRQ, 0, kBoardIrq, 1) != 0) {
    printf("cbb: can't set the interrupt resource\n");
    return nullptr;
  }
  rman_resource *irq = bus_alloc_resource(sc->dev, SYS_RES_IRQ, rid, kBoardIrq, kBoardIrq, 1, RF_SHAREABLE | RF_ACTIVE);
  if (irq == nullptr) printf("cbb: can't allocate interrupt\n");
  return irq;
}

// The bridge's interrupt by the board's rules: a board whose firmware
// routes the bridge wrongly always uses IRQ 15; one that may lack a routed
// interrupt falls back to it.
rman_resource *bridge_irq(cbb_softc *sc) {
  int rid = 0;
  rman_resource *irq;
  // this_re may be null, so it is tested before its flag is read. This branch never asks for the
  // interrupt firmware assigned.
  if (this_re != nullptr && this_re->pccard_opt) {
    printf("cbb: BIOS allocated IRQ is not correct\n");
    printf("cbb: Setting IRQ to 15 \n");
    if (bus_set_resource(sc->dev, SYS_RES_IRQ, 0, kBoardIrq, 1) != 0) {
      printf("cbb: can't set the interrupt resource\n");
      return nullptr;
    }
    irq = bus_alloc_resource(sc->dev, SYS_RES_IRQ, &rid, kBoardIrq, kBoardIrq, 1, RF_SHAREABLE | RF_ACTIVE);
  } else {
    // The full range 0 to ~0 accepts whatever interrupt the parent bus has for the device.
    irq = bus_alloc_resource(sc->dev, SYS_RES_IRQ, &rid, 0, ~0u, 1, RF_SHAREABLE | RF_ACTIVE);
  }
  if (irq != nullptr) return irq;
  // Reached from either branch once the allocation has failed; only boards with this flag get the
  // retry on IRQ 15.
  if (re_has(RE_F_CARDBUS_INTR)) return board_irq(sc, &rid);
  printf("cbb: Unable to map IRQ...\n");
  return nullptr;
}

// The socket block's tag and handle as the socket accessors use them.
void socket_space(cbb_softc *sc) {
  rman_resource *r = sc->base_res;
  // An I/O port mapping uses its own tag in every build; only memory mappings differ between the
  // hosted build and the others. The attach hands the pair chosen here to exca_init too, so both
  // register views share one mapping.
  if (rman_get_bustag(r) == I386_BUS_SPACE_IO) {
    sc->bst = CBB_BUS_SPACE_IO;
    sc->bsh = rman_get_bushandle(r);
    return;
  }
#if defined(HALVERN_HOSTED)
  // The board answers device registers by physical address.
  sc->bst = CBB_BUS_SPACE_BOARD;
  sc->bsh = rman_get_start(r);
#else
  sc->bst = CBB_BUS_SPACE_MEM;
  sc->bsh = rman_get_bushandle(r);
#endif
}

}  // namespace

extern "C" {

// Never fails: an unlisted id stops at the zero entry and returns its name and CB_UNKNOWN. The
// caller may pass a null namep when it wants the family alone, as the attach does.
int cbb_chipset(uint32_t pci_id, const char **namep) {
  const cbb_chip *c = yc_chipsets;
  while (c->id != 0 && c->id != pci_id) c++;
  if (namep != nullptr) *namep = c->name;
  return c->family;
}

// Needs a mapped socket and an initialised sc->exca, because its later steps write ExCA registers.
// It also closes all four CardBus windows, so any that were open must be rebuilt with
// cbb_cardbus_auto_open afterwards.
void cbb_chipinit(cbb_softc *sc) {
  raise_latency(sc, CBBR_CBLATENCY);
  raise_latency(sc, PCIR_LATTIMER);
  cfg_write(sc, PCIR_COMMAND, cfg_read(sc, PCIR_COMMAND, 2) | 0x07, 2);
  // Legacy access is turned off in the bridge control register on this Ricoh family and in a
  // separate register on all the others.
  if (sc->chipset == CB_RF5C46X)
    cfg_write(sc, CBBR_BRIDGECTRL, cfg_read(sc, CBBR_BRIDGECTRL, 2) & ~static_cast<uint32_t>(kBridgeCtrlRicohLegacy),
              2);
  else
    cfg_write(sc, CBBR_LEGACY, 0, 4);
  // Read afresh because the Ricoh branch may just have changed the same register; an older copy
  // would bring its legacy bits back.
  uint32_t ctl = cfg_read(sc, CBBR_BRIDGECTRL, 2);
  ctl &= ~static_cast<uint32_t>(kBridgeCtrlMasterAbort | kBridgeCtrlIsaIntr);
  cfg_write(sc, CBBR_BRIDGECTRL, ctl | kBridgeCtrlWritePost, 2);
  family_setup(sc);
  // Status changes come from the socket's event register, not from ExCA.
  sc->exca.putb(&sc->exca, EXCA_INTR, EXCA_INTR_ENABLE);
  sc->exca.putb(&sc->exca, EXCA_CSC_INTR, 0);
  // A base of 0xFFFFFFFF above a limit of 0 decodes nothing. The window pairs sit 8 bytes apart,
  // so win 1 writes the second base and limit.
  for (int win = 0; win < 2; win++) {
    cfg_write(sc, CBBR_MEMBASE0 + 8 * win, 0xFFFFFFFF, 4);
    cfg_write(sc, CBBR_MEMLIMIT0 + 8 * win, 0, 4);
    cfg_write(sc, CBBR_IOBASE0 + 8 * win, 0xFFFFFFFF, 4);
    cfg_write(sc, CBBR_IOLIMIT0 + 8 * win, 0, 4);
  }
}

// Listed chips are matched first so that they get their own name; only then do the class and
// interface decide. It stores nothing in the softc, and the attach looks the family up again.
int cbb_pci_probe(device_t brdev) {
  const char *name = nullptr;
  if (cbb_chipset(pci_get_devid(brdev), &name) != CB_UNKNOWN) {
    device_set_desc(brdev, name);
    return kDefaultProbePriority;
  }
  // Any other bridge of the CardBus class is driven as the generic family.
  if (pci_get_subclass(brdev) == kCardBusSubclass && pci_get_progif(brdev) == 0) {
    device_set_desc(brdev, "PCI-CardBus Bridge");
    return kDefaultProbePriority;
  }
  return ENXIO;
}

// Must run before the register memory is mapped, since the saved base address has to be back in
// the chip by then. A chip already in D0 is left untouched.
void cbb_powerstate_d0(device_t dev) {
  const int state = pci_get_powerstate(dev);
  if (state == PCI_POWERSTATE_D0) return;
  // Going to D0 may lose the configuration the chip held.
  const uint32_t membase = pci_read_config(dev, CBBR_SOCKBASE, 4);
  // The 4-byte read at 0x3C takes in more than the interrupt line: it also covers the interrupt
  // pin and the bridge control word at 0x3E, so these are saved and written back together.
  const uint32_t irq = pci_read_config(dev, CBBR_INTRLINE, 4);
  device_printf(dev, "chip is in D%d power mode -- setting to D0\n", state);
  (void)pci_set_powerstate(dev, PCI_POWERSTATE_D0);
  pci_write_config(dev, CBBR_SOCKBASE, membase, 4);
  pci_write_config(dev, CBBR_INTRLINE, irq, 4);
}

void cbb_print_config(device_t dev) {
  device_printf(dev, "PCI Configuration space:");
  // Prints 64 words, four to a row, each row headed by its offset.
  for (int reg = 0; reg < 256; reg += 4) {
    if (reg % 16 == 0) printf("\n  0x%02x: ", reg);
    printf("0x%08x ", pci_read_config(dev, reg, 4));
  }
  printf("\n");
}

int cbb_pci_attach(device_t brdev) {
  cbb_softc *sc = static_cast<cbb_softc *>(device_get_softc(brdev));
  mtx_init(&sc->mtx, device_get_nameunit(brdev), "cbb", MTX_DEF);
  cv_init(&sc->cv, "cbb cv");
  // Generic bridges accepted by class come out as CB_UNKNOWN here, which is a valid family for the
  // rest of the attach.
  sc->chipset = cbb_chipset(pci_get_devid(brdev), nullptr);
  sc->dev = brdev;
  sc->cbdev = nullptr;
  sc->exca.pccarddev = nullptr;
  sc->secbus = static_cast<uint8_t>(pci_read_config(brdev, CBBR_SECBUS, 1));
  sc->subbus = static_cast<uint8_t>(pci_read_config(brdev, CBBR_SUBBUS, 1));
  sc->rl = nullptr;
  tailq<cbb_intr_entry, &cbb_intr_entry::link>::of(sc->intr_handlers).init();
  cbb_powerstate_d0(brdev);

  // For a PCI device the resource id of a memory range is the offset of its base address register,
  // so the release on the failure path must name the same value.
  int rid = CBBR_SOCKBASE;
  sc->base_res = bus_alloc_resource(brdev, SYS_RES_MEMORY, &rid, 0, ~0u, 1, RF_ACTIVE);
  if (sc->base_res == nullptr) {
    device_printf(brdev, "Could not map register memory\n");
    mtx_destroy(&sc->mtx);
    cv_destroy(&sc->cv);
    return ENOMEM;
  }
  DEVPRINTF(brdev, "Found memory at %08lx\n", static_cast<u_long>(rman_get_start(sc->base_res)));
  socket_space(sc);
  exca_init(&sc->exca, brdev, sc->bst, sc->bsh, CBB_EXCA_OFFSET);
  sc->exca.flags |= EXCA_HAS_MEMREG_WIN;
  sc->exca.chipset = EXCA_CARDBUS;
  sc->chipinit = cbb_chipinit;
  // Called only now because the set-up writes through sc->exca, which exca_init has just bound to
  // the socket's tag and handle.
  sc->chipinit(sc);
  // Must precede the child buses: as they attach, they may ask for the bus number, and
  // cbb_read_ivar answers with sc->secbus.
  number_bus(sc);
  add_card_buses(sc);

  sc->irq_res = bridge_irq(sc);
  if (sc->irq_res == nullptr) goto fail;
  if (bus_setup_intr(brdev, sc->irq_res, INTR_TYPE_AV | INTR_MPSAFE, cbb_intr, sc, &sc->intrhand) != 0) {
    device_printf(brdev, "couldn't establish interrupt");
    goto fail;
  }

  // The socket is quiet before the thread and the interrupt start: the
  // 16-bit card in reset, power off, card-detect changes reported, none
  // pending.
  sc->exca.putb(&sc->exca, EXCA_INTR, sc->exca.getb(&sc->exca, EXCA_INTR) & ~EXCA_INTR_RESET);
  (void)cbb_power(brdev, CARD_OFF);
  cbb_set(sc, CBB_SOCKET_MASK, cbb_get(sc, CBB_SOCKET_MASK) | CBB_SOCKET_MASK_CD);
  // Event bits clear when written as one, so writing back the value just read acknowledges exactly
  // the events that were pending.
  cbb_set(sc, CBB_SOCKET_EVENT, cbb_get(sc, CBB_SOCKET_EVENT));
  if (bootverbose) cbb_print_config(brdev);

  // Counted as running from now: a detach before the new thread first runs
  // must wait for it rather than free what it is about to use.
  sc->flags |= CBB_KTHREAD_RUNNING;
  if (kthread_create(cbb_event_thread, sc, &sc->event_thread, 0, 0, "%s", device_get_nameunit(brdev)) != 0) {
    device_printf(brdev, "unable to create event thread.\n");
    // The interrupt handler is already established at this point and the failure path below does
    // not remove it, so this error does not go there.
    panic("cbb_create_event_thread");
  }
  return 0;

fail:
  // Reached with or without an interrupt resource, hence the test; the register memory is always
  // held here. The pointers are cleared so that the softc keeps no released resource.
  if (sc->irq_res != nullptr) (void)bus_release_resource(brdev, SYS_RES_IRQ, 0, sc->irq_res);
  (void)bus_release_resource(brdev, SYS_RES_MEMORY, CBBR_SOCKBASE, sc->base_res);
  sc->irq_res = nullptr;
  sc->base_res = nullptr;
  mtx_destroy(&sc->mtx);
  cv_destroy(&sc->cv);
  return ENOMEM;
}

}  // extern "C"

namespace {

devclass_t cbb_devclass;

// Besides the device and bus methods, the table answers the PCI bridge interface, so that a
// CardBus bus below can read configuration space and route interrupts through this device.
const struct kobj_method_entry cbb_methods[] = {
    KOBJMETHOD(device_probe, cbb_pci_probe),
    KOBJMETHOD(device_attach, cbb_pci_attach),
    CBB_BRIDGE_METHODS,
    KOBJMETHOD(pcib_maxslots, cbb_maxslots),
    KOBJMETHOD(pcib_read_config, cbb_read_config),
    KOBJMETHOD(pcib_write_config, cbb_write_config),
    KOBJMETHOD(pcib_route_interrupt, cbb_route_interrupt),
    KOBJMETHOD_END,
};

}  // namespace

extern "C" {
// The size given here is what the device framework allocates for each bridge, and device_get_softc
// returns that block.
DEFINE_CLASS_0(cbb, cbb_driver, cbb_methods, sizeof(struct cbb_softc));
}
DRIVER_MODULE(cbb, pci, cbb_driver, cbb_devclass, nullptr, nullptr);
MODULE_DEPEND(cbb_pci, exca, 1, 1, 1);
