// Power states of PCI functions through their power-management
// capability, saving and restoring the writable part of plain headers,
// powering down functions no driver claims, and the bus's suspend and
// resume.

#include "dev/pci/pcireg.h"
#include "dev/pci/pcivar.h"
#include "machine/clock.h"
#include "sys/param.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

// Policy read by pci_cfg_save when its setstate argument is nonzero. Zero leaves the function's
// power state alone, and larger values exempt fewer device classes, down to none at 3. The tunable
// sets it at boot and the sysctl can change it later, so the value is looked at afresh on each
// save.
int pci_do_power_nodriver = 0;
TUNABLE_INT("hw.pci.do_power_nodriver", &pci_do_power_nodriver);
SYSCTL_INT(_hw_pci, OID_AUTO, do_power_nodriver, CTLFLAG_RW, &pci_do_power_nodriver, 0,
           "Place a function into D3 state when no driver attaches to it.  0 means\n"
           "disable.  1 means conservatively place devices into D3 state.  2 means\n"
           "agressively place devices into D3 state.  3 means put absolutely everything\n"
           "in D3 state.");

// Read through acpi_device, so clearing it disables both the D3 step in pci_suspend and the
// explicit D0 step in pci_resume. pci_cfg_restore still brings a function to D0 whatever this
// holds.
int pci_do_power_resume = 1;
TUNABLE_INT("hw.pci.do_power_resume", &pci_do_power_resume);
SYSCTL_INT(_hw_pci, OID_AUTO, do_power_resume, CTLFLAG_RW, &pci_do_power_resume, 1,
           "Transition from D3 -> D0 on resume.");

namespace {

// Capability bits telling whether the function supports the optional D1 and D2 states. D0 and D3
// need no such bit.
constexpr uint16_t kPmcD1 = 0x0200, kPmcD2 = 0x0400;
// The low two bits of the power-management status register hold the state number, 0 to 3.
constexpr uint16_t kPmcsrState = 0x0003;

// The bus stores the function's record as the child's ivars, so child must be a device that the
// PCI bus itself added.
struct pci_dev_rec *rec_of(device_t child) { return static_cast<struct pci_dev_rec *>(device_get_ivars(child)); }

}  // namespace

// A function without the capability reports D0. Otherwise the state is read from the hardware and
// not from a cached value, so it also shows changes made elsewhere.
extern "C" int pci_get_powerstate_method(device_t, device_t child) {
  const struct pci_cfg_regs *c = &rec_of(child)->cfg;
  if (c->pp.pp_cap == 0) return PCI_POWERSTATE_D0;
  return static_cast<int>(pci_read_config(child, c->pp.pp_status, 2) & kPmcsrState);
}

// Changes the state by rewriting only the state field of the status register. Returns EOPNOTSUPP
// without the capability or when D1 or D2 is not offered, and EINVAL for a state outside D0 to D3;
// in those cases nothing is written.
extern "C" int pci_set_powerstate_method(device_t dev, device_t child, int state) {
  const struct pci_cfg_regs *c = &rec_of(child)->cfg;
  if (c->pp.pp_cap == 0) return EOPNOTSUPP;
  int oldstate = pci_get_powerstate_method(dev, child);
  if (oldstate == state) return 0;
  // The settling time follows the deeper end of the move, in either direction. D0 to D3 and D3 to
  // D0 both wait 10000 microseconds, D2 to D0 waits 200, and D1 to D0 does not wait.
  int highest = oldstate > state ? oldstate : state;
  int delay = highest == PCI_POWERSTATE_D3 ? 10000 : highest == PCI_POWERSTATE_D2 ? 200 : 0;
  // The other bits are kept and the state field is cleared, so the cases below only have to OR in
  // the new number; D0 needs nothing added.
  uint16_t status = static_cast<uint16_t>(pci_read_config(child, c->pp.pp_status, 2) & ~kPmcsrState);
  switch (state) {
    case PCI_POWERSTATE_D0: break;
    case PCI_POWERSTATE_D1:
      if (!(c->pp.pp_cap & kPmcD1)) return EOPNOTSUPP;
      status |= 1;
      break;
    case PCI_POWERSTATE_D2:
      if (!(c->pp.pp_cap & kPmcD2)) return EOPNOTSUPP;
      status |= 2;
      break;
    case PCI_POWERSTATE_D3: status |= 3; break;
    default: return EINVAL;
  }
  if (bootverbose)
    printf("pci%d:%d:%d: Transition from D%d to D%d\n", c->bus, c->slot, c->func, oldstate, state);
  pci_write_config(child, c->pp.pp_status, status, 2);
  // The function may not answer configuration cycles reliably until this time has passed, so it
  // must come before a caller's next access.
  if (delay != 0) DELAY(delay);
  return 0;
}

// Refreshes the record from the hardware and, when setstate is nonzero, may then power the
// function down. The registers have to be read first, because a function can lose its
// configuration on the way back from D3. Headers other than the plain type are left alone, as
// their layout differs.
extern "C" void pci_cfg_save(device_t dev, struct pci_dev_rec *rec, int setstate) {
  struct pci_cfg_regs *c = &rec->cfg;
  if (c->hdrtype != PCIM_HDRTYPE_NORMAL) return;
  // A plain header has six base registers, hence the limit on top of nummaps.
  for (int i = 0; i < c->nummaps && i < 6; i++) c->bar[i] = pci_read_config(dev, PCIR_BAR(i), 4);
  c->bios = pci_read_config(dev, PCIR_BIOS, 4);
  c->subvendor = static_cast<uint16_t>(pci_read_config(dev, PCIR_SUBVEND_0, 2));
  c->subdevice = static_cast<uint16_t>(pci_read_config(dev, PCIR_SUBDEV_0, 2));
  c->vendor = static_cast<uint16_t>(pci_read_config(dev, PCIR_VENDOR, 2));
  c->device = static_cast<uint16_t>(pci_read_config(dev, PCIR_DEVICE, 2));
  c->cmdreg = static_cast<uint16_t>(pci_read_config(dev, PCIR_COMMAND, 2));
  c->intline = static_cast<uint8_t>(pci_read_config(dev, PCIR_INTLINE, 1));
  c->intpin = static_cast<uint8_t>(pci_read_config(dev, PCIR_INTPIN, 1));
  c->mingnt = static_cast<uint8_t>(pci_read_config(dev, PCIR_MINGNT, 1));
  c->maxlat = static_cast<uint8_t>(pci_read_config(dev, PCIR_MAXLAT, 1));
  c->cachelnsz = static_cast<uint8_t>(pci_read_config(dev, PCIR_CACHELNSZ, 1));
  c->lattimer = static_cast<uint8_t>(pci_read_config(dev, PCIR_LATTIMER, 1));
  c->baseclass = static_cast<uint8_t>(pci_read_config(dev, PCIR_CLASS, 1));
  c->subclass = static_cast<uint8_t>(pci_read_config(dev, PCIR_SUBCLASS, 1));
  c->progif = static_cast<uint8_t>(pci_read_config(dev, PCIR_PROGIF, 1));
  c->revid = static_cast<uint8_t>(pci_read_config(dev, PCIR_REVID, 1));
  if (!setstate) return;
  // The cases are cumulative: 1 spares storage and then falls through to spare display, memory and
  // base peripherals too, 2 spares only those three, and other values spare nothing.
  switch (pci_do_power_nodriver) {
    case 0:
      return;
    case 1:
      if (c->baseclass == PCIC_STORAGE) return;
      [[fallthrough]];
    case 2:
      if (c->baseclass == PCIC_DISPLAY || c->baseclass == PCIC_MEMORY || c->baseclass == PCIC_BASEPERIPH) return;
      break;
    default:
      break;
  }
  // A function in D1 or D2 is taken to D0 first and then to D3. The state is read again before the
  // second step, and one already in D3 is not touched.
  int ps = pci_get_powerstate(dev);
  if (ps != PCI_POWERSTATE_D0 && ps != PCI_POWERSTATE_D3) (void)pci_set_powerstate(dev, PCI_POWERSTATE_D0);
  if (pci_get_powerstate(dev) != PCI_POWERSTATE_D3) (void)pci_set_powerstate(dev, PCI_POWERSTATE_D3);
}

// Writes back what pci_cfg_save recorded, so a save must have come first. Vendor, device,
// subsystem ids and class codes are saved but not written here.
extern "C" void pci_cfg_restore(device_t dev, struct pci_dev_rec *rec) {
  struct pci_cfg_regs *c = &rec->cfg;
  if (c->hdrtype != PCIM_HDRTYPE_NORMAL) return;
  // Has to precede the writes: leaving D3 may reset the registers, which would wipe values
  // restored earlier.
  if (pci_get_powerstate(dev) != PCI_POWERSTATE_D0) (void)pci_set_powerstate(dev, PCI_POWERSTATE_D0);
  for (int i = 0; i < c->nummaps && i < 6; i++) pci_write_config(dev, PCIR_BAR(i), c->bar[i], 4);
  pci_write_config(dev, PCIR_BIOS, c->bios, 4);
  // Follows the base registers so that decoding is switched on again only once they hold their
  // addresses.
  pci_write_config(dev, PCIR_COMMAND, c->cmdreg, 2);
  pci_write_config(dev, PCIR_INTLINE, c->intline, 1);
  pci_write_config(dev, PCIR_INTPIN, c->intpin, 1);
  pci_write_config(dev, PCIR_MINGNT, c->mingnt, 1);
  pci_write_config(dev, PCIR_MAXLAT, c->maxlat, 1);
  pci_write_config(dev, PCIR_CACHELNSZ, c->cachelnsz, 1);
  pci_write_config(dev, PCIR_LATTIMER, c->lattimer, 1);
  pci_write_config(dev, PCIR_PROGIF, c->progif, 1);
  pci_write_config(dev, PCIR_REVID, c->revid, 1);
}

namespace {

// The power-management device, when there is one.
device_t acpi_device() {
  // A null result makes the callers skip their own power transitions; saving and restoring
  // registers still happens.
  if (!pci_do_power_resume) return nullptr;
  devclass_t dc = devclass_find("acpi");
  return dc != nullptr ? devclass_get_device(dc, 0) : nullptr;
}

}  // namespace

// Saves the registers of the children, lets their drivers suspend, and only then lowers power,
// since a driver may still need its device while suspending. If a driver refuses, the error is
// returned and no child is put in D3 here.
extern "C" int pci_suspend(device_t dev) {
  device_t acpi = acpi_device();
  device_t *kids;
  int n;
  if (int error = device_get_children(dev, &kids, &n)) return error;
  for (int i = 0; i < n; i++) pci_cfg_save(kids[i], rec_of(kids[i]), 0);
  if (int error = bus_generic_suspend(dev)) {
    free(kids, M_TEMP);
    return error;
  }
  // platform: the firmware's power-management driver (class "acpi") is not
  // part of this system. With one, its acpi_pwr_for_sleep would choose each
  // child's sleep state, starting from D3; without it D3 is that start.
  if (acpi != nullptr)
    for (int i = 0; i < n; i++)
      if (device_is_attached(kids[i]) && rec_of(kids[i])->cfg.hdrtype == PCIM_HDRTYPE_NORMAL)
        (void)pci_set_powerstate(kids[i], PCI_POWERSTATE_D3);
  // device_get_children allocates the array, so the caller frees it on every path that got one.
  free(kids, M_TEMP);
  return 0;
}

// Reverses pci_suspend: power and registers come back for the children first, and
// bus_generic_resume runs the drivers last, so that they find their devices decoding at the old
// addresses.
extern "C" int pci_resume(device_t dev) {
  device_t acpi = acpi_device();
  device_t *kids;
  int n;
  if (int error = device_get_children(dev, &kids, &n)) return error;
  for (int i = 0; i < n; i++) {
    if (acpi != nullptr && device_is_attached(kids[i]) && rec_of(kids[i])->cfg.hdrtype == PCIM_HDRTYPE_NORMAL)
      (void)pci_set_powerstate(kids[i], PCI_POWERSTATE_D0);
    pci_cfg_restore(kids[i], rec_of(kids[i]));
  }
  free(kids, M_TEMP);
  return bus_generic_resume(dev);
}
