// The UHCI controller's register access, reset, run and power state.
// Registers are reached through I/O ports, or in memory when the
// attachment gives a memory window (a non-zero tag).

#include "dev/usb/uhcivar.h"

#include "dev/usb/usb_subr.h"
#include "dev/usb/usb_mem.h"
#include "dev/usb/usbdi.h"
#include "machine/clock.h"
#include "machine/cpufunc.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/systm.h"

// A block of cells the controller cut, kept until its schedule goes.
struct uhci_cell_block {
  // The only handle by which the memory can be freed; the free lists hold cells inside it, never
  // the block itself.
  struct usbd_dma_buf dma;
  struct uhci_cell_block *next;
};

namespace {

volatile uint8_t *mem_reg(struct uhci_softc_rec *sc, int reg) {
  return reinterpret_cast<volatile uint8_t *>(sc->ioh + static_cast<uintptr_t>(reg));
}

// Cuts a 4096-byte DMA block into 128 cells of 32 bytes, each handed to
// `put` with its kernel address and bus address.
template <class Put>
usbd_status cut_block(struct uhci_softc_rec *sc, Put put) {
  auto *cb = static_cast<struct uhci_cell_block *>(malloc(sizeof(struct uhci_cell_block), M_USB, M_NOWAIT));
  if (cb == nullptr) return USBD_NOMEM;
  usbd_status err = usb_allocmem(&sc->sc_bus, UHCI_STD_SIZE * UHCI_STD_CHUNK, UHCI_TD_ALIGN, &cb->dma);
  if (err != USBD_NORMAL_COMPLETION) {
    free(cb, M_USB);
    return err;
  }
  // The controller keeps the block until its schedule goes.
  cb->next = sc->sc_cell_blocks;
  sc->sc_cell_blocks = cb;
  // Cells are handed over in rising order and the callers push each at the head of a list, so the
  // last one, at offset 127 * 32 = 4064, is used first.
  for (int i = 0; i < UHCI_STD_CHUNK; i++) {
    uint32_t offs = static_cast<uint32_t>(i * UHCI_STD_SIZE);
    put(KERNADDR(&cb->dma, offs), static_cast<uint32_t>(DMAADDR(&cb->dma, offs)));
  }
  return USBD_NORMAL_COMPLETION;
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
  // The global reset bit doesn't clear by itself: it is held for 100 ms and then taken away by
  // writing 0, which also leaves the controller stopped.
  uhci_write2(sc, UHCI_CMD, UHCI_CMD_GRESET);
  usb_delay_ms(&sc->sc_bus, 100);
  uhci_write2(sc, UHCI_CMD, 0);
}

void uhci_reset(struct uhci_softc_rec *sc) {
  uhci_write2(sc, UHCI_CMD, UHCI_CMD_HCRESET);
  int n;
  // The controller clears HCRESET when it is done. n reaches 100 only when the bit was still set
  // on every read, over about 100 ms; that is printed, not returned.
  for (n = 0; n < 100 && (uhci_read2(sc, UHCI_CMD) & UHCI_CMD_HCRESET); n++) usb_delay_ms(&sc->sc_bus, 1);
  if (n >= 100) printf("%s: controller did not reset\n", device_get_nameunit(sc->sc_dev));
}

usbd_status uhci_run(struct uhci_softc_rec *sc, int run) {
  uint16_t cmd = uhci_read2(sc, UHCI_CMD);
  cmd = run ? (cmd | UHCI_CMD_RS) : (cmd & ~UHCI_CMD_RS);
  uhci_write2(sc, UHCI_CMD, cmd);
  for (int n = 0; n < 10; n++) {
    bool halted = (uhci_read2(sc, UHCI_STS) & UHCI_STS_HCH) != 0;
    // run must be exactly 0 or 1, since it is compared with a bool: 1 with the halted bit clear,
    // or 0 with it set, means that the wanted state is reached.
    if (run != halted) return USBD_NORMAL_COMPLETION;
    usb_delay_ms(&sc->sc_bus, 1);
  }
  printf("%s: cannot %s\n", device_get_nameunit(sc->sc_dev), run ? "start" : "stop");
  return USBD_IOERROR;
}

// Any reason other than PWR_RESUME suspends. Both branches raise use_polling ahead of their delays
// and lower it after them, so that usb_delay_ms busy-waits instead of sleeping.
void uhci_power(int why, void *v) {
  auto *sc = static_cast<struct uhci_softc_rec *>(v);
  if (why != PWR_RESUME) {
    if (sc->sc_intr_xfer != nullptr) callout_stop(&sc->sc_poll_handle);
    sc->sc_bus.use_polling++;
    (void)uhci_run(sc, 0);
    // Read after the stop, when the frame counter stands still, and written back on resume, since
    // the resets lose both registers.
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
  // The resets wiped the frame list address too. It must be back before uhci_run, or the
  // controller would fetch its schedule from the wrong memory.
  uhci_write4(sc, UHCI_FLBASEADDR, sc->sc_flbase);
  uhci_write2(sc, UHCI_FRNUM, sc->sc_saved_frnum);
  uhci_write1(sc, UHCI_SOF, sc->sc_saved_sof);
  uhci_write2(sc, UHCI_CMD, cmd | UHCI_CMD_FGR);
  usb_delay_ms(&sc->sc_bus, USB_RESUME_DELAY * 5);
  uhci_write2(sc, UHCI_CMD, uhci_read2(sc, UHCI_CMD) & ~UHCI_CMD_EGSM);
  uhci_write2(sc, UHCI_INTR, UHCI_INTR_ALL);
  // Writing the whole register drops FGR, which ends the resume signal; uhci_run then adds RS to
  // what is left.
  uhci_write2(sc, UHCI_CMD, UHCI_CMD_MAXP);
  (void)uhci_run(sc, 1);
  usb_delay_ms(&sc->sc_bus, USB_RESUME_DELAY);
  sc->sc_bus.use_polling--;
  if (sc->sc_intr_xfer != nullptr) callout_reset(&sc->sc_poll_handle, sc->sc_ival, uhci_poll_hub, sc->sc_intr_xfer);
}

struct uhci_soft_td *uhci_alloc_std(struct uhci_softc_rec *sc) {
  if (sc->sc_freetds == nullptr) {
    usbd_status err = cut_block(sc, [sc](void *kaddr, uint32_t paddr) {
      auto *std = static_cast<struct uhci_soft_td *>(kaddr);
      std->physaddr = paddr;
      std->link = sc->sc_freetds;
      sc->sc_freetds = std;
    });
    if (err != USBD_NORMAL_COMPLETION) return nullptr;
  }
  struct uhci_soft_td *std = sc->sc_freetds;
  sc->sc_freetds = std->link;
  // Only the hardware part is zeroed. physaddr was set when the cell was cut and must survive
  // reuse, as the links between TDs are built from it.
  memset(&std->td, 0, sizeof(std->td));
  std->link = nullptr;
  return std;
}

// The cell only returns to the list; its memory goes in uhci_release_schedule. The controller must
// no longer reach it, since the next allocation rewrites it.
void uhci_free_std(struct uhci_softc_rec *sc, struct uhci_soft_td *std) {
  std->link = sc->sc_freetds;
  sc->sc_freetds = std;
}

struct uhci_soft_qh *uhci_alloc_sqh(struct uhci_softc_rec *sc) {
  if (sc->sc_freeqhs == nullptr) {
    usbd_status err = cut_block(sc, [sc](void *kaddr, uint32_t paddr) {
      auto *sqh = static_cast<struct uhci_soft_qh *>(kaddr);
      sqh->physaddr = paddr;
      sqh->hlink = sc->sc_freeqhs;
      sc->sc_freeqhs = sqh;
    });
    if (err != USBD_NORMAL_COMPLETION) return nullptr;
  }
  struct uhci_soft_qh *sqh = sc->sc_freeqhs;
  sc->sc_freeqhs = sqh->hlink;
  memset(&sqh->qh, 0, sizeof(sqh->qh));
  sqh->hlink = nullptr;
  sqh->elink = nullptr;
  return sqh;
}

void uhci_release_schedule(struct uhci_softc_rec *sc) {
  if (sc->sc_dma.block != nullptr) usb_freemem(&sc->sc_bus, &sc->sc_dma);
  sc->sc_dma = {};
  while (struct uhci_cell_block *cb = sc->sc_cell_blocks) {
    sc->sc_cell_blocks = cb->next;
    usb_freemem(&sc->sc_bus, &cb->dma);
    free(cb, M_USB);
  }
  // These lists point into the blocks just freed; emptied, they make the next allocation cut a new
  // block.
  sc->sc_freetds = nullptr;
  sc->sc_freeqhs = nullptr;
}

void uhci_free_sqh(struct uhci_softc_rec *sc, struct uhci_soft_qh *sqh) {
  sqh->hlink = sc->sc_freeqhs;
  sc->sc_freeqhs = sqh;
}

// Frees from std up to, but not including, stdend; a null stdend frees the whole chain. The link
// is read first because uhci_free_std overwrites it.
void uhci_free_std_chain(struct uhci_softc_rec *sc, struct uhci_soft_td *std, struct uhci_soft_td *stdend) {
  while (std != stdend) {
    struct uhci_soft_td *p = std->link;
    uhci_free_std(sc, std);
    std = p;
  }
}

usbd_status uhci_alloc_std_chain(struct uhci_pipe *upipe, struct uhci_softc_rec *sc, int len, int rd,
                                 uint16_t flags, struct usbd_dma_buf *dma, struct uhci_soft_td **sp,
                                 struct uhci_soft_td **ep) {
  const int maxp = UGETW(upipe->pipe.endpoint->edesc->wMaxPacketSize);
  if (maxp == 0) {
    printf("uhci_alloc_std_chain: maxp=0\n");
    return USBD_INVAL;
  }
  const int addr = upipe->pipe.device->address;
  const int endpt = upipe->pipe.endpoint->edesc->bEndpointAddress;
  // Rounds up: 130 bytes at 64 a packet take (130 + 63) / 64 = 3 TDs, carrying 64, 64 and 2.
  int ntd = (len + maxp - 1) / maxp;
  // With the flag, a transfer that ends on a full packet gets an empty one after it: 128 bytes
  // take 2 + 1 TDs, and 0 bytes take one.
  const bool force_short = (flags & USBD_FORCE_SHORT_XFER) && len % maxp == 0;
  if (force_short) ntd++;
  if (ntd == 0) {
    *sp = *ep = nullptr;
    return USBD_NORMAL_COMPLETION;
  }
  uint32_t status = UHCI_TD_ZERO_ACTLEN(UHCI_TD_SET_ERRCNT(3) | UHCI_TD_ACTIVE);
  if (upipe->pipe.device->speed == USB_SPEED_LOW) status |= UHCI_TD_LS;
  if (flags & USBD_SHORT_XFER_OK) status |= UHCI_TD_SPD;
  // Built from the last TD back, so that each links to the one made before.
  int tog = upipe->nexttoggle;
  // tog starts as the last TD's toggle. From 0, three TDs get 0, 1, 0 and the next transfer starts
  // with 1; two get 0, 1 and it starts with 0.
  if (ntd % 2 == 0) tog ^= 1;
  upipe->nexttoggle = tog ^ 1;
  struct uhci_soft_td *lastp = nullptr;
  *ep = nullptr;
  for (int i = ntd - 1; i >= 0; i--) {
    struct uhci_soft_td *p = uhci_alloc_std(sc);
    if (p == nullptr) {
      if (lastp != nullptr) uhci_free_std_chain(sc, lastp, nullptr);
      return USBD_NOMEM;
    }
    p->link = lastp;
    // The last TD, made first, carries the terminate bit; the others hold the bus address of their
    // successor. UHCI_PTR_VF has the controller go on down the chain depth first.
    p->td.td_link = lastp != nullptr ? (lastp->physaddr | UHCI_PTR_VF) : (UHCI_PTR_T | UHCI_PTR_VF);
    p->td.td_status = status;
    int l = maxp;
    if (i == ntd - 1) {
      // A remainder of zero stands for a full packet unless a short one is forced: 130 bytes leave
      // 2, 128 leave 64, or 0 when forced.
      l = len % maxp;
      if (l == 0 && !force_short) l = maxp;
      if (force_short) l = 0;
      *ep = p;
    }
    p->td.td_token = rd ? UHCI_TD_IN(l, endpt, addr, tog) : UHCI_TD_OUT(l, endpt, addr, tog);
    p->td.td_buffer = static_cast<uint32_t>(DMAADDR(dma, static_cast<uint32_t>(i * maxp)));
    lastp = p;
    tog ^= 1;
  }
  *sp = lastp;
  return USBD_NORMAL_COMPLETION;
}

}  // extern "C"
