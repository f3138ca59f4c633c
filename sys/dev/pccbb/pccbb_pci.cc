// The bridge's PCI side: which chips it drives, by their PCI id, and the
// probe that accepts them and any other CardBus-class bridge.

#include "dev/pccbb/pccbbvar.h"

#include "dev/pci/pcireg.h"
#include "dev/pci/pcivar.h"
#include "sys/errno.h"

namespace {

struct cbb_chip {
  uint32_t id;  // device << 16 | vendor; 0 ends the table
  const char *name;
  int family;
};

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

uint32_t cfg_read(cbb_softc *sc, int reg, int width) {
  return PCI_READ_CONFIG(device_get_parent(sc->dev), sc->dev, reg, width);
}
void cfg_write(cbb_softc *sc, int reg, uint32_t v, int width) {
  PCI_WRITE_CONFIG(device_get_parent(sc->dev), sc->dev, reg, v, width);
}

void raise_latency(cbb_softc *sc, int reg) {
  if (cfg_read(sc, reg, 1) < kMinLatency) cfg_write(sc, reg, kMinLatency, 1);
}

void topic_common(cbb_softc *sc) {
  cfg_write(sc, CBBR_TOPIC_SLOTCTRL, 0xF0, 1);
  uint32_t cdc = cfg_read(sc, CBBR_TOPIC_CDC, 4);
  cfg_write(sc, CBBR_TOPIC_CDC, (cdc | 0x80) & ~1u, 4);
}

void family_setup(cbb_softc *sc) {
  switch (sc->chipset) {
    case CB_TI113X:
      cfg_write(sc, CBBR_CARDCTRL, cfg_read(sc, CBBR_CARDCTRL, 1) | 0x38, 1);
      cfg_write(sc, CBBR_DEVCTRL, cfg_read(sc, CBBR_DEVCTRL, 1) & ~0x06u, 1);
      break;
    case CB_TI12XX: {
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
      sc->exca.putb(&sc->exca, EXCA_VENDOR_3A,
                    static_cast<uint8_t>((sc->exca.getb(&sc->exca, EXCA_VENDOR_3A) & 0x0F) | 0xA0));
      break;
    default:
      break;
  }
}

}  // namespace

extern "C" {

int cbb_chipset(uint32_t pci_id, const char **namep) {
  const cbb_chip *c = yc_chipsets;
  while (c->id != 0 && c->id != pci_id) c++;
  if (namep != nullptr) *namep = c->name;
  return c->family;
}

void cbb_chipinit(cbb_softc *sc) {
  raise_latency(sc, CBBR_CBLATENCY);
  raise_latency(sc, PCIR_LATTIMER);
  cfg_write(sc, PCIR_COMMAND, cfg_read(sc, PCIR_COMMAND, 2) | 0x07, 2);
  if (sc->chipset == CB_RF5C46X)
    cfg_write(sc, CBBR_BRIDGECTRL, cfg_read(sc, CBBR_BRIDGECTRL, 2) & ~static_cast<uint32_t>(kBridgeCtrlRicohLegacy),
              2);
  else
    cfg_write(sc, CBBR_LEGACY, 0, 4);
  uint32_t ctl = cfg_read(sc, CBBR_BRIDGECTRL, 2);
  ctl &= ~static_cast<uint32_t>(kBridgeCtrlMasterAbort | kBridgeCtrlIsaIntr);
  cfg_write(sc, CBBR_BRIDGECTRL, ctl | kBridgeCtrlWritePost, 2);
  family_setup(sc);
  // Status changes come from the socket's event register, not from ExCA.
  sc->exca.putb(&sc->exca, EXCA_INTR, EXCA_INTR_ENABLE);
  sc->exca.putb(&sc->exca, EXCA_CSC_INTR, 0);
  for (int win = 0; win < 2; win++) {
    cfg_write(sc, CBBR_MEMBASE0 + 8 * win, 0xFFFFFFFF, 4);
    cfg_write(sc, CBBR_MEMLIMIT0 + 8 * win, 0, 4);
    cfg_write(sc, CBBR_IOBASE0 + 8 * win, 0xFFFFFFFF, 4);
    cfg_write(sc, CBBR_IOLIMIT0 + 8 * win, 0, 4);
  }
}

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

}  // extern "C"
