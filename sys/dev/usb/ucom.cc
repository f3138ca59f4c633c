// The USB serial common layer: the terminal operations of a USB serial
// port over its two bulk pipes. Everything runs under Giant: the terminal
// layer calls in with it held, and transfer completions run under it.

#include "dev/usb/ucom.h"

#include "dev/usb/ucom_modem.h"
#include "sys/clist.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/module.h"
#include "sys/systm.h"
#include "sys/termios.h"
#include "sys/tty.h"

namespace {

// Terminal states only this driver uses.
constexpr int kTsFlush = 0x0000010;    // an output flush was asked for
constexpr int kTsTimeout = 0x0000080;  // output waits for a delay

// The cast holds because ucom_attach stores the port in t_sc before it creates the terminal.
struct ucom_softc *port_of(struct tty *tp) { return static_cast<struct ucom_softc *>(tp->t_sc); }

const char *name_of(struct ucom_softc *sc) { return device_get_nameunit(sc->sc_device); }

// The record that claimed the port, if any.
struct ucom_devm *claimer(struct ucom_softc *sc) { return get_uport_dev_methods(static_cast<uint32_t>(ucom_unit(sc))); }

void ucom_dtr(struct ucom_softc *sc, int onoff) {
  if (sc->sc_callback->set != nullptr) sc->sc_callback->set(sc->sc_parent, sc->sc_port, UCOM_SET_DTR, onoff);
}

void ucom_rts(struct ucom_softc *sc, int onoff) {
  if (sc->sc_callback->set != nullptr) sc->sc_callback->set(sc->sc_parent, sc->sc_port, UCOM_SET_RTS, onoff);
}

void ucom_readcb(struct usbd_xfer_rec *xfer, void *priv, usbd_status status);
void ucom_writecb(struct usbd_xfer_rec *xfer, void *priv, usbd_status status);

// UCS_RXSTOP set means that no read is in flight. With the bit clear, or without a pipe, the call
// submits nothing and still reports success, which keeps input at one transfer.
usbd_status ucom_startread(struct ucom_softc *sc) {
  if (sc->sc_bulkin_pipe == nullptr || !(sc->sc_state & UCS_RXSTOP)) return USBD_NORMAL_COMPLETION;
  sc->sc_state &= ~UCS_RXSTOP;
  usbd_setup_xfer(sc->sc_ixfer, sc->sc_bulkin_pipe, sc, sc->sc_ibuf, sc->sc_ibufsize,
                  USBD_SHORT_XFER_OK | USBD_NO_COPY, USBD_NO_TIMEOUT, ucom_readcb);
  usbd_status err = usbd_transfer(sc->sc_ixfer);
  if (err > USBD_IN_PROGRESS) {
    sc->sc_state |= UCS_RXSTOP;
    return err;
  }
  return USBD_NORMAL_COMPLETION;
}

void ucom_stopread(struct ucom_softc *sc) {
  if (sc->sc_state & UCS_RXSTOP) return;
  // Set ahead of the abort, so that ucom_readcb finds the bit and stays silent about the cancelled
  // read.
  sc->sc_state |= UCS_RXSTOP;
  if (sc->sc_bulkin_pipe != nullptr) (void)usbd_abort_pipe(sc->sc_bulkin_pipe);
}

void ucom_shutdown(struct ucom_softc *sc) {
  struct tty *tp = sc->sc_tty;
  // With HUPCL the drop of DTR is held for up to hz ticks, one second, before the teardown goes
  // on. The sleep means that ucom_cleanup needs a context that may block.
  if (tp->t_cflag & HUPCL) {
    ucom_dtr(sc, 0);
    (void)tsleep(sc, TTIPRI, "ucomsd", hz);
  }
}

// Undoes whatever part of an open exists: each pipe and transfer is tested for null and cleared
// once released, so half-finished opens and repeated calls both work. Pipes go before transfers,
// since a transfer in flight must end before its memory is freed.
void ucom_cleanup(struct ucom_softc *sc) {
  ucom_shutdown(sc);
  sc->sc_state |= UCS_RXSTOP;
  if (sc->sc_bulkin_pipe != nullptr) {
    (void)usbd_abort_pipe(sc->sc_bulkin_pipe);
    (void)usbd_close_pipe(sc->sc_bulkin_pipe);
    sc->sc_bulkin_pipe = nullptr;
  }
  if (sc->sc_bulkout_pipe != nullptr) {
    (void)usbd_abort_pipe(sc->sc_bulkout_pipe);
    (void)usbd_close_pipe(sc->sc_bulkout_pipe);
    sc->sc_bulkout_pipe = nullptr;
  }
  if (sc->sc_ixfer != nullptr) {
    (void)usbd_free_xfer(sc->sc_ixfer);
    sc->sc_ixfer = nullptr;
    sc->sc_ibuf = nullptr;
  }
  if (sc->sc_oxfer != nullptr) {
    (void)usbd_free_xfer(sc->sc_oxfer);
    sc->sc_oxfer = nullptr;
    sc->sc_obuf = nullptr;
  }
}

extern "C" void ucomstart(struct tty *tp);

// Signals go up first, then come the driver's open, the pipes, the transfers and the first read. A
// failure from the driver's open onward runs ucom_cleanup, which drops DTR again if HUPCL is set.
extern "C" int ucomopen(struct tty *tp, struct cdev *) {
  struct ucom_softc *sc = port_of(tp);
  if (sc->sc_dying) return ENXIO;
  sc->sc_poll = 0;
  sc->sc_lsr = sc->sc_msr = sc->sc_mcr = 0;
  ucom_dtr(sc, 1);
  sc->sc_mcr |= SER_DTR;
  ucom_rts(sc, 1);
  sc->sc_mcr |= SER_RTS;
  if (sc->sc_callback->open != nullptr) {
    if (int error = sc->sc_callback->open(sc->sc_parent, sc->sc_port); error != 0) {
      ucom_cleanup(sc);
      return error;
    }
  }
  usbd_status err = usbd_open_pipe(sc->sc_iface, static_cast<uint8_t>(sc->sc_bulkin_no), 0, &sc->sc_bulkin_pipe);
  if (err != USBD_NORMAL_COMPLETION) {
    printf("%s: open bulk in error (addr %d): %s\n", name_of(sc), sc->sc_bulkin_no, usbd_errstr(err));
    sc->sc_bulkin_pipe = nullptr;
    ucom_cleanup(sc);
    return EIO;
  }
  err = usbd_open_pipe(sc->sc_iface, static_cast<uint8_t>(sc->sc_bulkout_no), USBD_EXCLUSIVE_USE,
                       &sc->sc_bulkout_pipe);
  if (err != USBD_NORMAL_COMPLETION) {
    printf("%s: open bulk out error (addr %d): %s\n", name_of(sc), sc->sc_bulkout_no, usbd_errstr(err));
    sc->sc_bulkout_pipe = nullptr;
    ucom_cleanup(sc);
    return EIO;
  }
  sc->sc_ixfer = usbd_alloc_xfer(sc->sc_udev);
  if (sc->sc_ixfer != nullptr)
    sc->sc_ibuf = static_cast<uint8_t *>(usbd_alloc_buffer(sc->sc_ixfer, sc->sc_ibufsize));
  // The output buffer gets sc_opkthdrlen bytes on top of sc_obufsize, so a full load of data still
  // leaves room for the header: 256 and 2 give 258.
  sc->sc_oxfer = usbd_alloc_xfer(sc->sc_udev);
  if (sc->sc_oxfer != nullptr)
    sc->sc_obuf = static_cast<uint8_t *>(usbd_alloc_buffer(sc->sc_oxfer, sc->sc_obufsize + sc->sc_opkthdrlen));
  if (sc->sc_ibuf == nullptr || sc->sc_obuf == nullptr) {
    ucom_cleanup(sc);
    return ENOMEM;
  }
  // ucom_startread takes a clear bit for a read in flight and would submit nothing.
  sc->sc_state |= UCS_RXSTOP;
  (void)ucom_startread(sc);
  sc->sc_poll = 1;
  return 0;
}

extern "C" void ucomclose(struct tty *tp) {
  struct ucom_softc *sc = port_of(tp);
  ucom_cleanup(sc);
  if (sc->sc_callback->close != nullptr) sc->sc_callback->close(sc->sc_parent, sc->sc_port);
}

extern "C" int ucomioctl(struct tty *tp, u_long cmd, void *data, int flag, struct thread *td) {
  struct ucom_softc *sc = port_of(tp);
  if (sc->sc_dying) return EIO;
  if (sc->sc_callback->ioctl == nullptr) return ENOTTY;
  return sc->sc_callback->ioctl(sc->sc_parent, sc->sc_port, cmd, data, flag, td);
}

extern "C" void ucombreak(struct tty *tp, int onoff) {
  struct ucom_softc *sc = port_of(tp);
  if (sc->sc_callback->set != nullptr) sc->sc_callback->set(sc->sc_parent, sc->sc_port, UCOM_SET_BREAK, onoff);
}

extern "C" int ucommodem(struct tty *tp, int sigon, int sigoff) {
  struct ucom_softc *sc = port_of(tp);
  // Two zero masks ask for the state. Its halves come from sc_mcr and sc_msr and share no bits:
  // DTR, RTS and carrier give 0x01 | 0x02 | 0x20 = 0x23.
  if (sigon == 0 && sigoff == 0) {
    int mcr = sc->sc_mcr & (SER_DTR | SER_RTS);
    int msr = sc->sc_msr & (SER_CTS | SER_DCD | SER_RI | SER_DSR);
    return mcr | msr;
  }
  uint8_t mcr = sc->sc_mcr;
  if (sigon & SER_DTR) mcr |= SER_DTR;
  if (sigoff & SER_DTR) mcr &= ~SER_DTR;
  if (sigon & SER_RTS) mcr |= SER_RTS;
  if (sigoff & SER_RTS) mcr &= ~SER_RTS;
  sc->sc_mcr = mcr;
  ucom_dtr(sc, (mcr & SER_DTR) != 0);
  ucom_rts(sc, (mcr & SER_RTS) != 0);
  return 0;
}

// Changes the copy in sc_mcr along with the line; the flow-control tests in ucomstart and
// ucom_readcb go by that copy.
void raise_rts(struct ucom_softc *sc, bool up) {
  if (up)
    sc->sc_mcr |= SER_RTS;
  else
    sc->sc_mcr &= ~SER_RTS;
  ucom_rts(sc, up);
}

extern "C" int ucomparam(struct tty *tp, struct termios *t) {
  struct ucom_softc *sc = port_of(tp);
  if (sc->sc_dying) return EIO;
  // An input speed of zero stands for the output speed. Two different speeds, such as 9600 in and
  // 115200 out, are refused.
  if (t->c_ispeed != 0 && t->c_ispeed != t->c_ospeed) return EINVAL;
  if (tp->t_ospeed == t->c_ospeed && tp->t_cflag == t->c_cflag) return 0;
  tp->t_ospeed = t->c_ospeed;
  tp->t_cflag = t->c_cflag;
  if (sc->sc_callback->param == nullptr) return 0;
  ucom_stopread(sc);
  if (int error = sc->sc_callback->param(sc->sc_parent, sc->sc_port, t); error != 0) return error;
  ttsetwater(tp);
  if (t->c_cflag & CRTS_IFLOW) {
    sc->sc_state |= UCS_RTS_IFLOW;
  } else if (sc->sc_state & UCS_RTS_IFLOW) {
    // Once the bit is clear, neither ucomstart nor ucom_readcb would raise RTS again, so a line
    // held down by flow control is released here.
    sc->sc_state &= ~UCS_RTS_IFLOW;
    raise_rts(sc, true);
  }
  ttyldoptim(tp);
  if (ucom_startread(sc) != USBD_NORMAL_COMPLETION) return EIO;
  return 0;
}

extern "C" void ucomstart(struct tty *tp) {
  struct ucom_softc *sc = port_of(tp);
  if (sc->sc_dying) return;
  // TS_TBLOCK asks the sender to pause, so RTS drops. Here it rises again once the block is gone
  // and the raw queue is down to t_ilowat.
  if (tp->t_state & TS_TBLOCK) {
    if ((sc->sc_mcr & SER_RTS) && (sc->sc_state & UCS_RTS_IFLOW)) raise_rts(sc, false);
  } else if (!(sc->sc_mcr & SER_RTS) && tp->t_rawq.c_cc <= tp->t_ilowat && (sc->sc_state & UCS_RTS_IFLOW)) {
    raise_rts(sc, true);
  }
  if (!(tp->t_state & (TS_BUSY | kTsTimeout | TS_TTSTOP))) {
    if (tp->t_outq.c_cc <= tp->t_olowat) {
      ttwwakeup(tp);
      if (tp->t_outq.c_cc == 0) {
        if (tp->t_state & TS_SO_OCOMPLETE) {
          tp->t_state &= ~TS_SO_OCOMPLETE;
          wakeup(&tp->t_outwait);
        }
        return;
      }
    }
    // The bytes up to the end of the first block.
    unsigned char *cf = tp->t_outq.c_cf;
    // A cblock is aligned to its own size, so masking the low bits of the data pointer gives the
    // block's start. Only the bytes up to the end of its c_info are contiguous: with the first
    // byte 10 into c_info, that is CBSIZE - 10.
    auto *blk = reinterpret_cast<struct cblock *>(reinterpret_cast<uintptr_t>(cf) & ~static_cast<uintptr_t>(CROUND));
    uint32_t cnt = static_cast<uint32_t>(blk->c_info + CBSIZE - cf);
    if (cnt > static_cast<uint32_t>(tp->t_outq.c_cc)) cnt = static_cast<uint32_t>(tp->t_outq.c_cc);
    if (cnt == 0) return;
    tp->t_state |= TS_BUSY;
    // What doesn't fit stays queued; bytes leave t_outq in ucom_writecb, after they were sent, and
    // the start made there picks up the rest.
    if (cnt > sc->sc_obufsize) cnt = sc->sc_obufsize;
    if (sc->sc_callback->write != nullptr)
      sc->sc_callback->write(sc->sc_parent, sc->sc_port, sc->sc_obuf, cf, &cnt);
    else
      memcpy(sc->sc_obuf, cf, cnt);
    usbd_setup_xfer(sc->sc_oxfer, sc->sc_bulkout_pipe, sc, sc->sc_obuf, cnt, USBD_NO_COPY, USBD_NO_TIMEOUT,
                    ucom_writecb);
    usbd_status err = usbd_transfer(sc->sc_oxfer);
    if (err != USBD_IN_PROGRESS) printf("ucomstart: err=%s\n", usbd_errstr(err));
  }
  ttwwakeup(tp);
}

extern "C" void ucomstop(struct tty *tp, int flag) {
  struct ucom_softc *sc = port_of(tp);
  if (flag & FREAD) {
    // Restarting discards the transfer in flight; input that an error
    // stopped starts again too, a stop request being one of the ways back.
    ucom_stopread(sc);
    (void)ucom_startread(sc);
  }
  if (flag & FWRITE) {
    // A flush empties t_outq while a transfer still carries bytes from it. kTsFlush tells
    // ucom_writecb not to take their count off the queue, which may hold newer data by then.
    if ((tp->t_state & TS_BUSY) && !(tp->t_state & TS_TTSTOP)) tp->t_state |= kTsFlush;
  }
  ucomstart(tp);
}

void ucom_writecb(struct usbd_xfer_rec *xfer, void *priv, usbd_status status) {
  auto *sc = static_cast<struct ucom_softc *>(priv);
  struct tty *tp = sc->sc_tty;
  if (status == USBD_CANCELLED || sc->sc_dying) {
    tp->t_state &= ~TS_BUSY;
    return;
  }
  if (status != USBD_NORMAL_COMPLETION) {
    printf("%s: ucomwritecb: %s\n", name_of(sc), usbd_errstr(status));
    if (status == USBD_STALLED) (void)usbd_clear_endpoint_stall_async(sc->sc_bulkout_pipe);
    tp->t_state &= ~TS_BUSY;
    return;
  }
  uint32_t cc = 0;
  usbd_get_xfer_status(xfer, nullptr, nullptr, &cc, nullptr);
  // The count includes the header, so a transfer no longer than the header moved no terminal data.
  // With a 2-byte header and 66 bytes sent, 64 leave the queue.
  if (cc <= sc->sc_opkthdrlen) {
    printf("%s: sent size too small, cc = %d\n", name_of(sc), static_cast<int>(cc));
    tp->t_state &= ~TS_BUSY;
    return;
  }
  cc -= sc->sc_opkthdrlen;
  tp->t_state &= ~TS_BUSY;
  if (tp->t_state & kTsFlush)
    tp->t_state &= ~kTsFlush;
  else
    ndflush(&tp->t_outq, static_cast<int>(cc));
  (void)ttyld_start(tp);
  // Tested after ttyld_start, so tx_done comes when output has run dry and not after each transfer
  // of a longer stretch.
  if (tp->t_outq.c_cc == 0) {
    struct ucom_devm *devm = claimer(sc);
    if (devm != nullptr && devm->tx_done != nullptr) (void)devm->tx_done(static_cast<uint32_t>(ucom_unit(sc)));
  }
}

void ucom_readcb(struct usbd_xfer_rec *xfer, void *priv, usbd_status status) {
  auto *sc = static_cast<struct ucom_softc *>(priv);
  struct tty *tp = sc->sc_tty;
  if (status != USBD_NORMAL_COMPLETION) {
    // A set bit means that ucom_stopread or ucom_cleanup ended the read on purpose. Other errors
    // are printed, and input then rests until ucomstop, ucomparam or a new open starts it.
    if (!(sc->sc_state & UCS_RXSTOP)) printf("%s: ucomreadcb: %s\n", name_of(sc), usbd_errstr(status));
    sc->sc_state |= UCS_RXSTOP;
    if (status == USBD_STALLED) (void)usbd_clear_endpoint_stall_async(sc->sc_bulkin_pipe);
    return;
  }
  // The read is over; without this mark the ucom_startread below would take it for still running,
  // and input would end.
  sc->sc_state |= UCS_RXSTOP;
  uint8_t *cp = nullptr;
  uint32_t cc = 0;
  usbd_get_xfer_status(xfer, nullptr, reinterpret_cast<void **>(&cp), &cc, nullptr);
  if (cc != 0 && sc->sc_callback->read != nullptr) sc->sc_callback->read(sc->sc_parent, sc->sc_port, &cp, &cc);
  // Catches a count that the driver's hook got wrong: taking 2 from 1, for instance, wraps to
  // 4294967295.
  if (cc > sc->sc_ibufsize) {
    printf("%s: invalid receive data size, %d chars\n", name_of(sc), static_cast<int>(cc));
  } else if (cc != 0) {
    struct ucom_devm *devm;
    // The line discipline accepts raw input, so the data goes to t_rawq in one piece. Checked
    // before the claimer, which therefore sees no input in this state.
    if (tp->t_state & TS_CAN_BYPASS_L_RINT) {
      // Blocks input when the data would pass the high-water mark and a way to stop the sender
      // exists: 1900 queued plus 256 exceeds a mark of 2048.
      if (tp->t_rawq.c_cc + static_cast<int>(cc) > tp->t_ihiwat &&
          ((sc->sc_state & UCS_RTS_IFLOW) || (tp->t_iflag & IXOFF)) && !(tp->t_state & TS_TBLOCK))
        ttyblock(tp);
      int lost = b_to_q(reinterpret_cast<char *>(cp), static_cast<int>(cc), &tp->t_rawq);
      tp->t_rawcc += cc;
      ttwakeup(tp);
      // Skipping the per-character path also skips its restart of stopped output, so IXANY, or
      // equal start and stop characters, is honoured here.
      if ((tp->t_state & TS_TTSTOP) && ((tp->t_iflag & IXANY) || tp->t_cc[VSTART] == tp->t_cc[VSTOP])) {
        tp->t_state &= ~TS_TTSTOP;
        tp->t_lflag &= ~FLUSHO;
        ucomstart(tp);
      }
      if (lost > 0) printf("%s: lost %d chars\n", name_of(sc), lost);
    } else if ((devm = claimer(sc)) != nullptr) {
      if (devm->readcb != nullptr) (void)devm->readcb(static_cast<uint32_t>(ucom_unit(sc)), cp, cc & 0xff);
    } else {
      while (cc > 0) {
        if (ttyld_rint(tp, *cp) == -1) {
          printf("%s: lost %d chars\n", name_of(sc), static_cast<int>(cc));
          break;
        }
        cc--;
        cp++;
      }
    }
  }
  // Reading resumes only now because cp points into the buffer that the next transfer fills.
  if (ucom_startread(sc) != USBD_NORMAL_COMPLETION) printf("%s: read start failed\n", name_of(sc));
  if ((sc->sc_state & UCS_RTS_IFLOW) && !(sc->sc_mcr & SER_RTS) && !(tp->t_state & TS_TBLOCK)) raise_rts(sc, true);
}

}  // namespace

extern "C" {

int ucom_unit(struct ucom_softc *sc) { return device_get_unit(sc->sc_device); }

// The operations and sc_tty are in place before ttycreate makes the node, as an open may follow at
// once.
int ucom_attach(struct ucom_softc *sc) {
  struct tty *tp = ttyalloc();
  tp->t_sc = sc;
  tp->t_oproc = ucomstart;
  tp->t_param = ucomparam;
  tp->t_stop = ucomstop;
  tp->t_break = ucombreak;
  tp->t_open = ucomopen;
  tp->t_close = ucomclose;
  tp->t_modem = ucommodem;
  tp->t_ioctl = ucomioctl;
  sc->sc_tty = tp;
  (void)ttycreate(tp, nullptr, 0, static_cast<int>(MINOR_CALLOUT), "U%d", device_get_unit(sc->sc_device));
  sc->sc_dev = tp->t_dev;
  return 0;
}

int ucom_detach(struct ucom_softc *sc) {
  struct tty *tp = sc->sc_tty;
  // Set before everything else: ucomopen and ucomparam refuse, ucomstart does nothing and
  // ucom_writecb starts no more output while the terminal goes.
  sc->sc_dying = 1;
  if (tp == nullptr) return 0;
  ttygone(tp);
  if (tp->t_state & TS_ISOPEN) ucomclose(tp);
  if (sc->sc_bulkin_pipe != nullptr) (void)usbd_abort_pipe(sc->sc_bulkin_pipe);
  if (sc->sc_bulkout_pipe != nullptr) (void)usbd_abort_pipe(sc->sc_bulkout_pipe);
  ttyfree(tp);
  sc->sc_tty = nullptr;
  sc->sc_dev = nullptr;
  return 0;
}

void ucom_status_change(struct ucom_softc *sc) {
  struct tty *tp = sc->sc_tty;
  if (sc->sc_callback->get_status == nullptr) {
    sc->sc_lsr = 0;
    sc->sc_msr = 0;
    return;
  }
  uint8_t old = sc->sc_msr;
  sc->sc_callback->get_status(sc->sc_parent, sc->sc_port, &sc->sc_lsr, &sc->sc_msr);
  // The XOR leaves only changed bits: 0x30 before and 0x10 now give 0x20, a lost carrier. Changes
  // of other signals are stored without a report.
  if (((old ^ sc->sc_msr) & SER_DCD) && sc->sc_poll) {
    const int on = (sc->sc_msr & SER_DCD) != 0;
    struct ucom_devm *devm = claimer(sc);
    // The port types read the carrier as the DCD bit of the modem status.
    if (devm != nullptr && devm->call_connect != nullptr)
      (void)devm->call_connect(static_cast<uint32_t>(ucom_unit(sc)), sc->sc_msr & SER_DCD);
    if (tp != nullptr) (void)ttyld_modem(tp, on);
  }
}

}  // extern "C"

// The interface version of the serial layer, which the serial drivers depend on.
MODULE_VERSION(ucom, 1);
