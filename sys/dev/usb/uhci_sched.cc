// The UHCI schedule in DMA memory: the frame list, its 128 virtual frames
// with their interrupt queue heads, the control and bulk lists behind them
// and the reclamation loop, and the placement of interrupt pipes on the
// least-loaded frames.

#include "dev/usb/uhcivar.h"

#include "dev/usb/usb_mem.h"
#include "dev/usb/usbdi.h"
#include "machine/clock.h"
#include "sys/malloc.h"
#include "sys/systm.h"

namespace {

uint32_t qh_link(const struct uhci_soft_qh *sqh) { return sqh->physaddr | UHCI_PTR_QH; }

uint32_t *frame_list(struct uhci_softc_rec *sc) { return static_cast<uint32_t *>(KERNADDR(&sc->sc_dma, 0)); }

// Puts `sqh` behind `eqh` in both the hardware and the software chain.
void link_after(struct uhci_soft_qh *eqh, struct uhci_soft_qh *sqh) {
  sqh->hlink = eqh->hlink;
  sqh->qh.qh_hlink = eqh->qh.qh_hlink;
  eqh->hlink = sqh;
  eqh->qh.qh_hlink = qh_link(sqh);
}

// Takes `sqh` out of the list that begins at `start` and ends at `*end`.
// The controller may be on the QH: its element is cut first, and each
// step is given time to pass before the next.
void unlink_qh(struct uhci_soft_qh *start, struct uhci_soft_qh **end, struct uhci_soft_qh *sqh) {
  if (!(sqh->qh.qh_elink & UHCI_PTR_T)) {
    sqh->qh.qh_elink = UHCI_PTR_T;
    DELAY(5);
  }
  struct uhci_soft_qh *pqh = start;
  while (pqh != nullptr && pqh->hlink != sqh) pqh = pqh->hlink;
  if (pqh == nullptr) {
    printf("uhci: queue head %p not on its list\n", static_cast<void *>(sqh));
    return;
  }
  pqh->hlink = sqh->hlink;
  pqh->qh.qh_hlink = sqh->qh.qh_hlink;
  DELAY(5);
  if (*end == sqh) *end = pqh;
}

void uhci_add_loop(struct uhci_softc_rec *sc) {
  if (++sc->sc_loops == 1) sc->sc_last_qh->qh.qh_hlink = qh_link(sc->sc_hctl_start);
}

void uhci_rem_loop(struct uhci_softc_rec *sc) {
  if (--sc->sc_loops == 0) sc->sc_last_qh->qh.qh_hlink = UHCI_PTR_T;
}

}  // namespace

extern "C" {

usbd_status uhci_build_schedule(struct uhci_softc_rec *sc) {
  usbd_status err = usb_allocmem(&sc->sc_bus, UHCI_FRAMELIST_COUNT * sizeof(uint32_t), UHCI_FRAMELIST_ALIGN,
                                 &sc->sc_dma);
  if (err != USBD_NORMAL_COMPLETION) return err;
  uhci_write2(sc, UHCI_FRNUM, 0);
  sc->sc_flbase = static_cast<uint32_t>(DMAADDR(&sc->sc_dma, 0));
  uhci_write4(sc, UHCI_FLBASEADDR, sc->sc_flbase);

  // The end of every frame: a QH whose only element is a dead TD.
  struct uhci_soft_td *std = uhci_alloc_std(sc);
  struct uhci_soft_qh *lsqh = uhci_alloc_sqh(sc);
  if (std == nullptr || lsqh == nullptr) return USBD_NOMEM;
  std->link = nullptr;
  std->td.td_link = UHCI_PTR_T;
  std->td.td_status = 0;
  std->td.td_token = 0;
  std->td.td_buffer = 0;
  lsqh->hlink = nullptr;
  lsqh->qh.qh_hlink = UHCI_PTR_T;
  lsqh->elink = std;
  lsqh->qh.qh_elink = std->physaddr;
  sc->sc_last_qh = lsqh;
  sc->sc_loops = 0;

  // A list's start: an empty QH whose software and hardware links may
  // differ (the low-speed control start's software link skips the
  // full-speed list).
  auto start_qh = [sc](struct uhci_soft_qh *soft_next, struct uhci_soft_qh *hw_next) {
    struct uhci_soft_qh *sqh = uhci_alloc_sqh(sc);
    if (sqh == nullptr) return sqh;
    sqh->hlink = soft_next;
    sqh->qh.qh_hlink = qh_link(hw_next);
    sqh->elink = nullptr;
    sqh->qh.qh_elink = UHCI_PTR_T;
    return sqh;
  };
  struct uhci_soft_qh *bsqh = start_qh(lsqh, lsqh);
  if (bsqh == nullptr) return USBD_NOMEM;
  sc->sc_bulk_start = sc->sc_bulk_end = bsqh;
  struct uhci_soft_qh *chsqh = start_qh(bsqh, bsqh);
  if (chsqh == nullptr) return USBD_NOMEM;
  sc->sc_hctl_start = sc->sc_hctl_end = chsqh;
  struct uhci_soft_qh *clsqh = start_qh(bsqh, chsqh);
  if (clsqh == nullptr) return USBD_NOMEM;
  sc->sc_lctl_start = sc->sc_lctl_end = clsqh;

  for (int i = 0; i < UHCI_VFRAMELIST_COUNT; i++) {
    struct uhci_soft_td *htd = uhci_alloc_std(sc);
    struct uhci_soft_qh *sqh = uhci_alloc_sqh(sc);
    if (htd == nullptr || sqh == nullptr) return USBD_NOMEM;
    htd->link = nullptr;
    htd->td.td_link = qh_link(sqh);
    htd->td.td_status = UHCI_TD_IOS;  // a marker the controller skips
    htd->td.td_token = 0;
    htd->td.td_buffer = 0;
    sqh->hlink = clsqh;
    sqh->qh.qh_hlink = qh_link(clsqh);
    sqh->elink = nullptr;
    sqh->qh.qh_elink = UHCI_PTR_T;
    sqh->pos = i;
    struct uhci_vframe_rec &vf = sc->sc_vframes[i];
    vf.htd = vf.etd = htd;
    vf.hqh = vf.eqh = sqh;
    vf.bandwidth = 0;
  }
  uint32_t *fl = frame_list(sc);
  for (int i = 0; i < UHCI_FRAMELIST_COUNT; i++) fl[i] = sc->sc_vframes[i % UHCI_VFRAMELIST_COUNT].htd->physaddr;
  return USBD_NORMAL_COMPLETION;
}

void uhci_add_ls_ctrl(struct uhci_softc_rec *sc, struct uhci_soft_qh *sqh) {
  link_after(sc->sc_lctl_end, sqh);
  sc->sc_lctl_end = sqh;
}

void uhci_add_hs_ctrl(struct uhci_softc_rec *sc, struct uhci_soft_qh *sqh) {
  link_after(sc->sc_hctl_end, sqh);
  sc->sc_hctl_end = sqh;
}

void uhci_add_bulk(struct uhci_softc_rec *sc, struct uhci_soft_qh *sqh) {
  link_after(sc->sc_bulk_end, sqh);
  sc->sc_bulk_end = sqh;
  uhci_add_loop(sc);
}

void uhci_remove_ls_ctrl(struct uhci_softc_rec *sc, struct uhci_soft_qh *sqh) {
  unlink_qh(sc->sc_lctl_start, &sc->sc_lctl_end, sqh);
}

void uhci_remove_hs_ctrl(struct uhci_softc_rec *sc, struct uhci_soft_qh *sqh) {
  unlink_qh(sc->sc_hctl_start, &sc->sc_hctl_end, sqh);
}

void uhci_remove_bulk(struct uhci_softc_rec *sc, struct uhci_soft_qh *sqh) {
  uhci_rem_loop(sc);
  unlink_qh(sc->sc_bulk_start, &sc->sc_bulk_end, sqh);
}

void uhci_add_intr(struct uhci_softc_rec *sc, struct uhci_soft_qh *sqh) {
  struct uhci_vframe_rec &vf = sc->sc_vframes[sqh->pos];
  link_after(vf.eqh, sqh);
  vf.eqh = sqh;
  vf.bandwidth++;
}

void uhci_remove_intr(struct uhci_softc_rec *sc, struct uhci_soft_qh *sqh) {
  struct uhci_vframe_rec &vf = sc->sc_vframes[sqh->pos];
  unlink_qh(vf.hqh, &vf.eqh, sqh);
  vf.bandwidth--;
}

usbd_status uhci_device_setintr(struct uhci_softc_rec *sc, struct uhci_pipe *upipe, int ival) {
  if (ival == 0) {
    printf("uhci_setintr: 0 interval\n");
    return USBD_INVAL;
  }
  if (ival > UHCI_VFRAMELIST_COUNT) ival = UHCI_VFRAMELIST_COUNT;
  const int npoll = (UHCI_VFRAMELIST_COUNT + ival - 1) / ival;

  // The first offset whose frames carry the fewest pipes.
  u_int bestbw = ~0u;
  int bestoffs = 0;
  for (int i = 0; i < ival; i++) {
    u_int bw = 0;
    for (int j = 0; j < npoll; j++) bw += sc->sc_vframes[(i + ival * j) % UHCI_VFRAMELIST_COUNT].bandwidth;
    if (bw < bestbw) {
      bestbw = bw;
      bestoffs = i;
    }
  }

  auto **qhs = static_cast<struct uhci_soft_qh **>(
      malloc(static_cast<size_t>(npoll) * sizeof(struct uhci_soft_qh *), M_USBHC, M_NOWAIT | M_ZERO));
  if (qhs == nullptr) return USBD_NOMEM;
  for (int j = 0; j < npoll; j++) {
    struct uhci_soft_qh *sqh = uhci_alloc_sqh(sc);
    if (sqh == nullptr) {
      for (int k = 0; k < j; k++) {
        uhci_remove_intr(sc, qhs[k]);
        uhci_free_sqh(sc, qhs[k]);
      }
      free(qhs, M_USBHC);
      return USBD_NOMEM;
    }
    sqh->elink = nullptr;
    sqh->qh.qh_elink = UHCI_PTR_T;
    sqh->pos = (bestoffs + ival * j) % UHCI_VFRAMELIST_COUNT;
    qhs[j] = sqh;
    uhci_add_intr(sc, sqh);
  }
  upipe->u.intr.npoll = npoll;
  upipe->u.intr.qhs = qhs;
  return USBD_NORMAL_COMPLETION;
}

}  // extern "C"
