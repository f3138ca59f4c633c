// The bridge's core: socket register access, power at the best voltage card
// and socket share, the CardBus and 16-bit resets, the hand-off of inserted
// and removed cards to the bus children, and the card functions' interrupt
// handlers behind the bridge's single interrupt.

#include "dev/pccbb/pccbbvar.h"

#include "dev/pccard/card_if.h"
#include "dev/pci/pcireg.h"
#include "dev/pci/pcivar.h"
#include "i386/include/clock.h"
#include "i386/include/cpufunc.h"
#include "i386/include/mmio.h"
#include "kern/bus_if.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/kthread.h"
#include "sys/malloc.h"
#include "sys/rman.h"
#include "sys/systm.h"

// Drives one CardBus bridge from interrupt to attached card. cbb_intr acknowledges socket events
// and signals a condition variable; cbb_event_thread wakes, reads the socket state under Giant and
// calls cbb_insert or cbb_removal, which pass the card to the 16-bit or the CardBus side. Power
// requests then follow the path that CBB_16BIT_CARD selects. CBB_CARD_OK gates the card functions'
// interrupt handlers, and the thread's running and done flags, kept under sc->mtx, let cbb_detach
// wait for the thread to end.
MALLOC_DECLARE(M_CBB);

#define DEVPRINTF(dev, ...)                           \
  do {                                                \
    if (cbb_debug) device_printf((dev), __VA_ARGS__); \
  } while (0)

namespace {

// 20 polls of 20 ms give the supply up to 400 ms to report. A supply that does gets another 400 ms
// to settle, so cbb_power can busy-wait for about 800 ms.
constexpr int kPowerPolls = 20;
constexpr int kPowerPollUsec = 20 * 1000;
constexpr int kPowerSettleUsec = 400 * 1000;

cbb_softc *softc(device_t brdev) { return static_cast<cbb_softc *>(device_get_softc(brdev)); }

void cbb_setb(cbb_softc *sc, uint32_t reg, uint32_t bits) { cbb_set(sc, reg, cbb_get(sc, reg) | bits); }

void exca_clrb(cbb_softc *sc, int reg, uint8_t bits) {
  sc->exca.putb(&sc->exca, reg, sc->exca.getb(&sc->exca, reg) & ~bits);
}

// Socket Control's Vcc and Vpp code for a request.
int vcc_code(int volts) {
  switch (volts) {
    case CARD_VCC_5V: return 2;
    case CARD_VCC_3V: return 3;
    case CARD_VCC_XV: return 4;
    case CARD_VCC_YV: return 5;
    // CARD_OFF ends up here: code 0 switches the supply off.
    default: return 0;
  }
}

// O2Micro bridges need a routed ExCA IRQ while the supply changes: IRQ 1
// in the select field; the register as it was comes back.
uint8_t cbb_o2micro_power_hack(cbb_softc *sc) {
  const uint8_t saved = sc->exca.getb(&sc->exca, EXCA_INTR);
  sc->exca.putb(&sc->exca, EXCA_INTR, static_cast<uint8_t>((saved & ~0x0F) | 0x01));
  return saved;
}

void cbb_o2micro_power_hack2(cbb_softc *sc, uint8_t saved) { sc->exca.putb(&sc->exca, EXCA_INTR, saved); }

// The card's interrupt is routed by PCI, not through an ISA IRQ.
void cbb_enable_func_intr(cbb_softc *sc) {
  sc->exca.putb(&sc->exca, EXCA_INTR, sc->exca.getb(&sc->exca, EXCA_INTR) & ~0x0F);
}

// The register is in the bridge's own PCI configuration space, so the parent PCI bus does the
// access, two bytes wide.
uint16_t bridge_control(cbb_softc *sc) {
  return static_cast<uint16_t>(PCI_READ_CONFIG(device_get_parent(sc->dev), sc->dev, CBBR_BRIDGECTRL, 2));
}
void set_bridge_control(cbb_softc *sc, uint16_t v) {
  PCI_WRITE_CONFIG(device_get_parent(sc->dev), sc->dev, CBBR_BRIDGECTRL, v, 2);
}

}  // namespace

extern "C" {

// bst decides what bsh is: a port base for inl or the address of mapped registers. The volatile
// access keeps the compiler from merging or dropping reads, on which the polling in cbb_power
// depends.
uint32_t cbb_get(cbb_softc *sc, uint32_t reg) {
  if (sc->bst == CBB_BUS_SPACE_IO) return inl(static_cast<u_int>(sc->bsh + reg));
#if defined(HALVERN_HOSTED)
  if (sc->bst == CBB_BUS_SPACE_BOARD) return board_mmio_read32(sc->bsh + reg);
#endif
  return *reinterpret_cast<volatile uint32_t *>(sc->bsh + reg);
}

void cbb_set(cbb_softc *sc, uint32_t reg, uint32_t val) {
  if (sc->bst == CBB_BUS_SPACE_IO) {
    outl(static_cast<u_int>(sc->bsh + reg), val);
    return;
  }
#if defined(HALVERN_HOSTED)
  if (sc->bst == CBB_BUS_SPACE_BOARD) {
    board_mmio_write32(sc->bsh + reg, val);
    return;
  }
#endif
  *reinterpret_cast<volatile uint32_t *>(sc->bsh + reg) = val;
}

// A seated card pulls the card-detect lines low, hence the test for zero.
int cbb_card_present(cbb_softc *sc) { return (cbb_get(sc, CBB_SOCKET_STATE) & CBB_STATE_CD) == 0; }

// The card's voltages are in bits 10 to 13 of the state register, the socket's in bits 28 to 31.
// Shifted down, both use the same four flags, so cbb_do_power can AND them.
int cbb_detect_card_voltage(device_t brdev) {
  return static_cast<int>((cbb_get(softc(brdev), CBB_SOCKET_STATE) >> 10) & 0x0F);
}

int cbb_detect_sock_voltage(device_t brdev) {
  return static_cast<int>((cbb_get(softc(brdev), CBB_SOCKET_STATE) >> 28) & 0x0F);
}

// Returns 1 on success, also when the supply is already as asked. It returns 0 for an unknown
// request, a supply that does not report in time, or a voltage the bridge rejects.
int cbb_power(device_t brdev, int volts) {
  cbb_softc *sc = softc(brdev);
  volts &= 0x0F;
  if (volts != CARD_OFF && volts != CARD_VCC_YV && volts != CARD_VCC_XV && volts != CARD_VCC_3V &&
      volts != CARD_VCC_5V)
    return 0;
  const uint32_t code = static_cast<uint32_t>(vcc_code(volts));
  // Vpp, in the low hex digit, and Vcc, in the next, get the same code: 3.3 V is code 3, so the
  // register gets 0x33, and 5 V gives 0x22.
  const uint32_t sockctrl = code << 4 | code;
  // Writing the same setting again might bring no power event, and the loop below would then use
  // up its 400 ms and report a failure.
  if (cbb_get(sc, CBB_SOCKET_CONTROL) == sockctrl) return 1;
  DEVPRINTF(sc->dev, "cbb_power: %dV\n", volts);

  const bool o2_hack = sc->chipset == CB_O2MICRO && volts != CARD_OFF;
  const uint8_t saved_intr = o2_hack ? cbb_o2micro_power_hack(sc) : 0;

  cbb_set(sc, CBB_SOCKET_CONTROL, sockctrl);
  uint32_t status = 0;
  for (int i = 0; i < kPowerPolls; i++) {
    DELAY(kPowerPollUsec);
    status = cbb_get(sc, CBB_SOCKET_EVENT);
    if (status & CBB_SOCKET_EVENT_POWER) break;
  }
  // Event bits are cleared by writing 1 to them, so writing back the value read acknowledges just
  // the events seen.
  cbb_set(sc, CBB_SOCKET_EVENT, status);

  int result = 1;
  if (!(status & CBB_SOCKET_EVENT_POWER)) {
    device_printf(sc->dev, "VCC supply failed.\n");
    result = 0;
  } else {
    DELAY(kPowerSettleUsec);
    const uint32_t state = cbb_get(sc, CBB_SOCKET_STATE);
    // The power event says that the change is over, not that the voltage was accepted; that
    // verdict is in the state register, read after the settling time.
    if (state & CBB_STATE_BAD_VCC_REQ) {
      device_printf(sc->dev, "bad Vcc request. ctrl=0x%x, status=0x%x\n", sockctrl, state);
      printf("cbb_power: %dV\n", volts);
      result = 0;
    }
  }
  // Reached on success and failure alike. A return added between the hack and this line would
  // leave the ExCA IRQ field changed.
  if (o2_hack) cbb_o2micro_power_hack2(sc, saved_intr);
  return result;
}

// Powers the socket at the lowest voltage that card and socket share, after switching it off
// first. The result 0 means that a shared voltage was found and requested, ENXIO that there was
// none.
int cbb_do_power(device_t brdev) {
  cbb_softc *sc = softc(brdev);
  // The outputs to the card are disabled before its supply changes.
  exca_clrb(sc, EXCA_PWRCTL, EXCA_PWRCTL_OE);
  const int common = cbb_detect_card_voltage(brdev) & cbb_detect_sock_voltage(brdev);
  (void)cbb_power(brdev, CARD_OFF);
  // The order is the rule here, lowest voltage first, as the loop stops at the first match: if
  // both sides offer 3.3 V and 5 V, the card gets 3.3 V.
  static constexpr struct {
    int flag, volts;
  } kOrder[] = {{CARD_YV_CARD, CARD_VCC_YV}, {CARD_XV_CARD, CARD_VCC_XV}, {CARD_3V_CARD, CARD_VCC_3V},
                {CARD_5V_CARD, CARD_VCC_5V}};
  for (const auto &o : kOrder) {
    if (!(common & o.flag)) continue;
    (void)cbb_power(brdev, o.volts);
    return 0;
  }
  device_printf(brdev, "Unsupported card voltage\n");
  return ENXIO;
}

// Puts the card in reset and takes it out again only if one is present, so an empty socket stays
// in reset. Each wait is 20 ms, or 400 ms for CB_RF5C47X, which makes 40 or 800 ms with a card in
// place.
void cbb_cardbus_reset(device_t brdev) {
  cbb_softc *sc = softc(brdev);
  const int delay_us = (sc->chipset == CB_RF5C47X ? 400 : 20) * 1000;
  set_bridge_control(sc, bridge_control(sc) | CBBM_BRIDGECTRL_RESET);
  DELAY(delay_us);
  if (cbb_card_present(sc)) {
    set_bridge_control(sc, bridge_control(sc) & ~CBBM_BRIDGECTRL_RESET);
    DELAY(delay_us);
  }
}

int cbb_cardbus_power_enable_socket(device_t brdev, device_t) {
  if (!cbb_card_present(softc(brdev))) return ENODEV;
  int err = cbb_do_power(brdev);
  // Reset comes after power, because the card has to be supplied when it leaves reset.
  if (err == 0) cbb_cardbus_reset(brdev);
  return err;
}

int cbb_cardbus_power_disable_socket(device_t brdev, device_t) {
  (void)cbb_power(brdev, CARD_OFF);
  cbb_cardbus_reset(brdev);
  return 0;
}

int cbb_pcic_power_enable_socket(device_t brdev, device_t child) {
  DEVPRINTF(brdev, "cbb_pcic_socket_enable:\n");
  int err = cbb_do_power(brdev);
  if (err == 0) exca_reset(&softc(brdev)->exca, child);
  return err;
}

int cbb_pcic_power_disable_socket(device_t brdev, device_t) {
  cbb_softc *sc = softc(brdev);
  DEVPRINTF(brdev, "cbb_pcic_socket_disable\n");
  // The ExCA reset bit is active low: clearing it holds the card in reset, 2 ms before its power
  // goes.
  exca_clrb(sc, EXCA_INTR, EXCA_INTR_RESET);
  DELAY(2 * 1000);
  (void)cbb_power(brdev, CARD_OFF);
  exca_clrb(sc, EXCA_PWRCTL, EXCA_PWRCTL_OE);
  // Leaves the supply time to fall, so that a power-up right afterwards does not meet a card still
  // partly powered.
  DELAY(300 * 1000);
  return 0;
}

// The flag must already describe the card in the socket; cbb_insert updates it before it calls the
// child bus.
int cbb_power_enable_socket(device_t brdev, device_t child) {
  if (softc(brdev)->flags & CBB_16BIT_CARD) return cbb_pcic_power_enable_socket(brdev, child);
  return cbb_cardbus_power_enable_socket(brdev, child);
}

int cbb_power_disable_socket(device_t brdev, device_t child) {
  if (softc(brdev)->flags & CBB_16BIT_CARD) return cbb_pcic_power_disable_socket(brdev, child);
  return cbb_cardbus_power_disable_socket(brdev, child);
}

void cbb_intr(void *arg) {
  auto *sc = static_cast<cbb_softc *>(arg);
  const uint32_t sockevent = cbb_get(sc, CBB_SOCKET_EVENT);
  if (sockevent != 0) {
    // Acknowledged before it is handled, so a further event during the handling sets its bit again
    // and is not wiped out.
    cbb_set(sc, CBB_SOCKET_EVENT, sockevent);
    if (sockevent & CBB_SOCKET_EVENT_CD) {
      mtx_lock(&sc->mtx);
      cbb_setb(sc, CBB_SOCKET_MASK, CBB_SOCKET_MASK_CD);
      // Takes effect at once, while the thread acts later: cbb_func_intr and cbb_child_present
      // both test this flag.
      sc->flags &= ~CBB_CARD_OK;
      cv_signal(&sc->cv);
      mtx_unlock(&sc->mtx);
    }
  }
  (void)sc->exca.getb(&sc->exca, EXCA_CSC);
}

// Stands between the bridge's interrupt and a card function's own handler. A card that has been
// pulled no longer answers register reads, so presence is checked at the bridge first, and the
// first miss clears the flag for later interrupts too.
void cbb_func_intr(void *arg) {
  auto *ih = static_cast<cbb_intr_entry *>(arg);
  cbb_softc *sc = ih->sc;
  if (!(sc->flags & CBB_CARD_OK)) return;
  if (!cbb_card_present(sc)) {
    sc->flags &= ~CBB_CARD_OK;
    return;
  }
  ih->intr(ih->arg);
}

int cbb_setup_intr(device_t dev, device_t child, rman_resource *irq, int flags, driver_intr_t *intr, void *arg,
                   void **cookiep) {
  if (flags & INTR_FAST) return EINVAL;
  cbb_softc *sc = softc(dev);
  auto *ih = static_cast<cbb_intr_entry *>(malloc(sizeof(cbb_intr_entry), M_CBB, M_NOWAIT | M_ZERO));
  if (ih == nullptr) return ENOMEM;
  ih->intr = intr;
  ih->arg = arg;
  ih->sc = sc;
  // The parent calls cbb_func_intr with ih, and its cookie is stored in ih. The caller's cookie is
  // ih itself, which cbb_teardown_intr turns back into the entry.
  int err = BUS_SETUP_INTR(device_get_parent(dev), child, irq, flags, cbb_func_intr, ih, &ih->cookie);
  if (err != 0) {
    free(ih, M_CBB);
    return err;
  }
  tailq<cbb_intr_entry, &cbb_intr_entry::link>::of(sc->intr_handlers).insert_tail(ih);
  cbb_enable_func_intr(sc);
  // An interrupt that comes before this point, with the flag still down, is dropped by
  // cbb_func_intr.
  sc->flags |= CBB_CARD_OK;
  *cookiep = ih;
  return 0;
}

int cbb_teardown_intr(device_t dev, device_t child, rman_resource *irq, void *cookie) {
  auto *ih = static_cast<cbb_intr_entry *>(cookie);
  // The entry is the argument of the installed handler, so it is unlinked and freed only after the
  // parent has let go of it. On an error it stays as it is.
  int err = BUS_TEARDOWN_INTR(device_get_parent(dev), child, irq, ih->cookie);
  if (err != 0) return err;
  tailq<cbb_intr_entry, &cbb_intr_entry::link>::of(softc(dev)->intr_handlers).remove(ih);
  free(ih, M_CBB);
  return 0;
}

// The socket state alone is not enough: after a quick swap a card is detected again, but the
// card-detect event has cleared the flag, so the old child counts as gone.
int cbb_child_present(device_t brdev, device_t) {
  cbb_softc *sc = softc(brdev);
  return cbb_card_present(sc) && (sc->flags & CBB_CARD_OK) != 0;
}

void cbb_child_detached(device_t brdev, device_t child) {
  cbb_softc *sc = softc(brdev);
  if (child != sc->cbdev && child != sc->exca.pccarddev)
    device_printf(brdev, "Unknown child detached: %s\n", device_get_nameunit(child));
}

void cbb_insert(cbb_softc *sc) {
  const uint32_t sockevent = cbb_get(sc, CBB_SOCKET_EVENT);
  const uint32_t sockstate = cbb_get(sc, CBB_SOCKET_STATE);
  DEVPRINTF(sc->dev, "card inserted: event=0x%08x, state=%08x\n", sockevent, sockstate);
  if (sockstate & CBB_STATE_16BIT_CARD) {
    if (sc->exca.pccarddev != nullptr) {
      // Set before the call, because a bus that powers the socket during attach gets its 16-bit or
      // CardBus path from this flag.
      sc->flags |= CBB_16BIT_CARD;
      exca_insert(&sc->exca);
    }
  } else if (sockstate & CBB_STATE_CB_CARD) {
    if (sc->cbdev == nullptr) {
      device_printf(sc->dev, "CardBus card inserted, but no cardbus bus.\n");
      return;
    }
    sc->flags &= ~CBB_16BIT_CARD;
    (void)CARD_ATTACH_CARD(sc->cbdev);
  } else {
    device_printf(sc->dev, "Unsupported card type detected\n");
  }
}

// The thread calls this on every pass that finds the socket empty, even if no card was there
// before, so the steps must bear repetition. CBB_16BIT_CARD still tells which kind of card was
// last in the socket.
void cbb_removal(cbb_softc *sc) {
  sc->flags &= ~CBB_CARD_OK;
  if (sc->flags & CBB_16BIT_CARD) exca_removal(&sc->exca);
  else if (sc->cbdev != nullptr) (void)CARD_DETACH_CARD(sc->cbdev);
  cbb_destroy_res(sc);
}

}  // extern "C"

extern "C" {

int cbb_shutdown(device_t brdev) {
  cbb_softc *sc = softc(brdev);
  device_t pci = device_get_parent(brdev);
  set_bridge_control(sc, bridge_control(sc) | CBBM_BRIDGECTRL_RESET);
  exca_clrb(sc, EXCA_INTR, EXCA_INTR_RESET);
  cbb_set(sc, CBB_SOCKET_MASK, 0);
  (void)cbb_power(brdev, CARD_OFF);
  sc->exca.putb(&sc->exca, EXCA_ADDRWIN_ENABLE, 0);
  // Zeroes the base and limit registers of the memory and I/O windows, four bytes at a time, up to
  // the one 0x0C past CBBR_IOBASE0.
  for (int reg = CBBR_MEMBASE0; reg <= CBBR_IOBASE0 + 0x0C; reg += 4) PCI_WRITE_CONFIG(pci, brdev, reg, 0, 4);
  // Comes last, since it switches off the bridge's address decoding, through which the socket
  // registers above are reached.
  PCI_WRITE_CONFIG(pci, brdev, PCIR_COMMAND, 0, 2);
  return 0;
}

int cbb_suspend(device_t brdev) {
  cbb_softc *sc = softc(brdev);
  // Socket events are masked before the handler goes, so that none is raised with nothing left to
  // acknowledge it.
  cbb_set(sc, CBB_SOCKET_MASK, 0);
  (void)bus_teardown_intr(brdev, sc->irq_res, sc->intrhand);
  // The card can be swapped during the sleep, so it no longer counts as the one its drivers
  // attached to.
  sc->flags &= ~CBB_CARD_OK;
  return bus_generic_suspend(brdev);
}

int cbb_resume(device_t brdev) {
  cbb_softc *sc = softc(brdev);
  device_t pci = device_get_parent(brdev);
  // The bridge can lose its base address in the sleep. It is restored first because the register
  // accesses below go through that window.
  PCI_WRITE_CONFIG(pci, brdev, PCIR_BAR(0), rman_get_start(sc->base_res), 4);
  DEVPRINTF(brdev, "PCI Memory allocated: %08lx\n", static_cast<u_long>(rman_get_start(sc->base_res)));
  if (sc->chipinit != nullptr) sc->chipinit(sc);
  // Clears events left over from the sleep before the handler is installed.
  cbb_set(sc, CBB_SOCKET_EVENT, cbb_get(sc, CBB_SOCKET_EVENT));
  if (bus_setup_intr(brdev, sc->irq_res, INTR_TYPE_AV | INTR_MPSAFE, cbb_intr, sc, &sc->intrhand) != 0) {
    device_printf(brdev, "couldn't re-establish interrupt");
    (void)bus_release_resource(brdev, SYS_RES_IRQ, 0, sc->irq_res);
    (void)bus_release_resource(brdev, SYS_RES_MEMORY, PCIR_BAR(0), sc->base_res);
    // cbb_detach tests these two pointers, so null keeps it from releasing the resources a second
    // time.
    sc->irq_res = nullptr;
    sc->base_res = nullptr;
    return ENOMEM;
  }
  cbb_setb(sc, CBB_SOCKET_MASK, CBB_SOCKET_MASK_CD);
  mtx_lock(&sc->mtx);
  // Sends the thread to look at the socket again, as a swap during the sleep raised no interrupt.
  cv_signal(&sc->cv);
  mtx_unlock(&sc->mtx);
  return bus_generic_resume(brdev);
}

}  // extern "C"

namespace {
// The count is tested before it is raised, so 20 such passes in a row ask for a new test and the
// 21st reports the failure. A pass that finds the socket empty or the card recognised starts the
// count again.
constexpr int kNotACardRescans = 20;
constexpr int kDetachWaitPri = 92;
}  // namespace

extern "C" {

// Looks at the socket before the first wait, so a card already inserted when the thread starts is
// found without an event.
void cbb_event_thread(void *arg) {
  auto *sc = static_cast<cbb_softc *>(arg);
  int not_a_card = 0;
  mtx_lock(&sc->mtx);
  sc->flags |= CBB_KTHREAD_RUNNING;
  while (!(sc->flags & CBB_KTHREAD_DONE)) {
    // Given up before the card work, which may sleep; that is not allowed with this mutex held.
    mtx_unlock(&sc->mtx);
    // Card attach and detach walk the device tree and map memory.
    mtx_lock(&Giant);
    const uint32_t status = cbb_get(sc, CBB_SOCKET_STATE);
    DEVPRINTF(sc->dev, "Status is 0x%x\n", status);
    if (!cbb_card_present(sc)) {
      not_a_card = 0;
      cbb_removal(sc);
    } else if (status & CBB_STATE_NOT_A_CARD) {
      // The bridge is asked to interrogate the card again, a bounded
      // number of times in a row.
      if (not_a_card++ < kNotACardRescans) {
        DEVPRINTF(sc->dev, "Not a card bit set, rescanning\n");
        cbb_setb(sc, CBB_SOCKET_FORCE, CBB_FORCE_CV_TEST);
      } else {
        device_printf(sc->dev, "Can't determine card type\n");
      }
    } else {
      not_a_card = 0;
      cbb_insert(sc);
    }
    mtx_unlock(&Giant);

    // Wait for an event, then for a quiet second after the last of them.
    mtx_lock(&sc->mtx);
    cbb_setb(sc, CBB_SOCKET_MASK, CBB_SOCKET_MASK_CD);
    // A detach that came while the socket was examined has signalled
    // already; waiting now would never end.
    if (!(sc->flags & CBB_KTHREAD_DONE)) cv_wait(&sc->cv, &sc->mtx);
    // A signal makes cv_timedwait return 0 and starts a fresh wait of hz ticks. EWOULDBLOCK means
    // a full second without one, so a card that bounces on insertion gets a single pass.
    int err = 0;
    while (err != EWOULDBLOCK && !(sc->flags & CBB_KTHREAD_DONE)) err = cv_timedwait(&sc->cv, &sc->mtx, hz);
  }
  // Cleared under sc->mtx, which cbb_detach holds from its test of the flag until it sleeps, so
  // the wakeup cannot fall in between. After the unlock the thread must not touch sc, whose mutex
  // detach may destroy.
  sc->flags &= ~CBB_KTHREAD_RUNNING;
  wakeup(sc->event_thread);
  mtx_unlock(&sc->mtx);
  kthread_exit(0);
}

// Detaches the children first. If one declines, the bridge keeps running and ENXIO is returned,
// but the children that agreed are already deleted.
int cbb_detach(device_t brdev) {
  cbb_softc *sc = softc(brdev);
  device_t *devlist = nullptr;
  int count = 0;
  if (device_get_children(brdev, &devlist, &count) != 0) return ENXIO;
  bool declined = false;
  for (int i = 0; i < count; i++) {
    if (device_detach(devlist[i]) == 0) (void)device_delete_child(brdev, devlist[i]);
    else declined = true;
  }
  free(devlist, M_TEMP);
  if (declined) return ENXIO;

  mtx_lock(&sc->mtx);
  if (sc->irq_res != nullptr) (void)bus_teardown_intr(brdev, sc->irq_res, sc->intrhand);
  sc->flags |= CBB_KTHREAD_DONE;
  // The broadcast gets the thread out of either of its waits. msleep gives up sc->mtx, which the
  // thread needs to leave its wait and clear the running flag.
  if (sc->flags & CBB_KTHREAD_RUNNING) {
    cv_broadcastpri(&sc->cv, 0);
    while (sc->flags & CBB_KTHREAD_RUNNING) msleep(sc->event_thread, &sc->mtx, kDetachWaitPri, "cbbun", 0);
  }
  mtx_unlock(&sc->mtx);
  if (sc->irq_res != nullptr) (void)bus_release_resource(brdev, SYS_RES_IRQ, 0, sc->irq_res);
  if (sc->base_res != nullptr) (void)bus_release_resource(brdev, SYS_RES_MEMORY, PCIR_BAR(0), sc->base_res);
  sc->irq_res = nullptr;
  sc->base_res = nullptr;
  mtx_destroy(&sc->mtx);
  cv_destroy(&sc->cv);
  return 0;
}

// Offers the new driver the children that have no driver yet. If one attaches, the thread is
// signalled to examine the socket again, so a card already inserted can reach the new bus without
// being pulled out.
void cbb_driver_added(device_t brdev, driver_t *driver) {
  cbb_softc *sc = softc(brdev);
  DEVICE_IDENTIFY(driver, brdev);
  device_t *devlist = nullptr;
  int count = 0;
  if (device_get_children(brdev, &devlist, &count) != 0) return;
  bool woke = false;
  for (int i = 0; i < count; i++) {
    if (device_get_state(devlist[i]) != DS_NOTPRESENT) continue;
    if (device_probe_and_attach(devlist[i]) == 0) woke = true;
  }
  free(devlist, M_TEMP);
  if (woke) {
    mtx_lock(&sc->mtx);
    cv_signal(&sc->cv);
    mtx_unlock(&sc->mtx);
  }
}

}  // extern "C"
