// The UHCI controller's register access, reset, run and power state.
// Registers are reached through I/O ports, or in memory when the
// attachment gives a memory window (a non-zero tag).

#include "dev/usb/uhcivar.h"

#include "dev/usb/usb_subr.h"
#include "dev/usb/usbdi.h"
#include "machine/clock.h"
#include "machine/cpufunc.h"
#include "sys/kernel.h"
#include "sys/systm.h"

namespace {

volatile uint8_t *mem_reg(struct uhci_softc_rec *sc, int reg) {
  return reinterpret_cast<volatile uint8_t *>(sc->ioh + static_cast<uintptr_t>(reg));
}

}  // namespace

extern "C" {

uint16_t uhci_read2(struct uhci_softc_rec *sc, int reg) {
  if (sc->iot == 0) return inw(static_cast<u_int>(sc->ioh + reg));
  return *reinterpret_cast<volatile uint16_t *>(mem_reg(sc, reg));
}

void uhci_write2(struct uhci_softc_rec *sc, int reg, uint16_t v) {
  if (sc->iot == 0)
    outw(static_cast<u_int>(sc->ioh + reg), v);
  else
    *reinterpret_cast<volatile uint16_t *>(mem_reg(sc, reg)) = v;
}

uint8_t uhci_read1(struct uhci_softc_rec *sc, int reg) {
  if (sc->iot == 0) return inb(static_cast<u_int>(sc->ioh + reg));
  return *mem_reg(sc, reg);
}

void uhci_write1(struct uhci_softc_rec *sc, int reg, uint8_t v) {
  if (sc->iot == 0)
    outb(static_cast<u_int>(sc->ioh + reg), v);
  else
    *mem_reg(sc, reg) = v;
}

void uhci_write4(struct uhci_softc_rec *sc, int reg, uint32_t v) {
  if (sc->iot == 0)
    outl(static_cast<u_int>(sc->ioh + reg), v);
  else
    *reinterpret_cast<volatile uint32_t *>(mem_reg(sc, reg)) = v;
}

void uhci_globalreset(struct uhci_softc_rec *sc) {
  uhci_write2(sc, UHCI_CMD, UHCI_CMD_GRESET);
  usb_delay_ms(&sc->sc_bus, 100);
  uhci_write2(sc, UHCI_CMD, 0);
}

void uhci_reset(struct uhci_softc_rec *sc) {
  uhci_write2(sc, UHCI_CMD, UHCI_CMD_HCRESET);
  int n;
  for (n = 0; n < 100 && (uhci_read2(sc, UHCI_CMD) & UHCI_CMD_HCRESET); n++) usb_delay_ms(&sc->sc_bus, 1);
  if (n >= 100) printf("%s: controller did not reset\n", device_get_nameunit(sc->sc_dev));
}

usbd_status uhci_run(struct uhci_softc_rec *sc, int run) {
  uint16_t cmd = uhci_read2(sc, UHCI_CMD);
  cmd = run ? (cmd | UHCI_CMD_RS) : (cmd & ~UHCI_CMD_RS);
  uhci_write2(sc, UHCI_CMD, cmd);
  for (int n = 0; n < 10; n++) {
    bool halted = (uhci_read2(sc, UHCI_STS) & UHCI_STS_HCH) != 0;
    if (run != halted) return USBD_NORMAL_COMPLETION;
    usb_delay_ms(&sc->sc_bus, 1);
  }
  printf("%s: cannot %s\n", device_get_nameunit(sc->sc_dev), run ? "start" : "stop");
  return USBD_IOERROR;
}

void uhci_power(int why, void *v) {
  auto *sc = static_cast<struct uhci_softc_rec *>(v);
  if (why != PWR_RESUME) {
    if (sc->sc_intr_xfer != nullptr) callout_stop(&sc->sc_poll_handle);
    sc->sc_bus.use_polling++;
    (void)uhci_run(sc, 0);
    sc->sc_saved_frnum = uhci_read2(sc, UHCI_FRNUM);
    sc->sc_saved_sof = uhci_read1(sc, UHCI_SOF);
    uhci_write2(sc, UHCI_INTR, 0);
    uhci_write2(sc, UHCI_CMD, uhci_read2(sc, UHCI_CMD) | UHCI_CMD_EGSM);
    usb_delay_ms(&sc->sc_bus, USB_RESUME_DELAY);
    sc->sc_suspend = 1;
    sc->sc_bus.use_polling--;
    return;
  }
  sc->sc_bus.use_polling++;
  sc->sc_suspend = 0;
  uint16_t cmd = uhci_read2(sc, UHCI_CMD);
  uhci_write2(sc, UHCI_INTR, 0);
  uhci_globalreset(sc);
  uhci_reset(sc);
  if (cmd & UHCI_CMD_RS) (void)uhci_run(sc, 0);
  uhci_globalreset(sc);
  uhci_reset(sc);
  uhci_write4(sc, UHCI_FLBASEADDR, sc->sc_flbase);
  uhci_write2(sc, UHCI_FRNUM, sc->sc_saved_frnum);
  uhci_write1(sc, UHCI_SOF, sc->sc_saved_sof);
  uhci_write2(sc, UHCI_CMD, cmd | UHCI_CMD_FGR);
  usb_delay_ms(&sc->sc_bus, USB_RESUME_DELAY * 5);
  uhci_write2(sc, UHCI_CMD, uhci_read2(sc, UHCI_CMD) & ~UHCI_CMD_EGSM);
  uhci_write2(sc, UHCI_INTR, UHCI_INTR_ALL);
  uhci_write2(sc, UHCI_CMD, UHCI_CMD_MAXP);
  (void)uhci_run(sc, 1);
  usb_delay_ms(&sc->sc_bus, USB_RESUME_DELAY);
  sc->sc_bus.use_polling--;
  if (sc->sc_intr_xfer != nullptr) callout_reset(&sc->sc_poll_handle, sc->sc_ival, uhci_poll_hub, sc->sc_intr_xfer);
}

}  // extern "C"
