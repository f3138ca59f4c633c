// USB mass storage: matching by device table, quirks and interface class,
// attach and detach, and the two wire transports. Bulk-Only sends a
// 31-byte command block wrapper, moves the data and reads a 13-byte status
// wrapper; CBI sends the command with Accept Device-Specific Command and
// takes its outcome from the interrupt pipe or the data stage. Each
// transport is a state machine driven by transfer completions, with the
// class's reset and stall recovery. Everything runs under Giant.

#include "dev/usb/umass.h"

#include "dev/usb/usb_subr.h"
#include "dev/usb/usbdi_util.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/kobj.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

// A device match yields protocol bits and quirks, and umass_set_transport turns the bits into the
// function pointers transfer, reset, state and transform that the rest calls through. A command is
// recorded in transfer_state_rec and its first stage submitted; each completion comes back through
// sc->state, which reads the stored state and submits the next stage. A command ends in finish, or
// in reset_done after a recovery, and both call the stored callback. There is one such record, one
// request buffer and one set of wrappers per device, so a command must end before the next begins.
// Attach sets up pipes, transfers and function pointers before it registers with CAM, and detach
// raises the gone flag before it aborts anything.
constexpr uint32_t kWild = 0xffffffffu;
// Kept distinct from the wildcard, and like it wider than 16 bits, so neither can equal an ID read
// from a device.
constexpr uint32_t kEndOfTable = 0xfffffffeu;

// Probe priorities, where the value nearest zero wins: an exact release beats a vendor and product
// match, which beats the bare interface class.
constexpr int kMatchRelease = -10;
constexpr int kMatchVendorProduct = -20;
constexpr int kMatchClass = -40;

constexpr uint8_t UICLASS_MASS = 8;
constexpr uint8_t kGetMaxLun = 0xfe;
constexpr uint8_t kBbbReset = 0xff;
constexpr uint8_t kAdsc = 0x00;

// The IDs are 32 bits wide, although devices report 16, to leave room for the wildcard and the end
// mark.
struct umass_devdescr {
  uint32_t vid, pid, rid;
  uint16_t proto, quirks;
};

constexpr uint16_t BBB_SCSI = UMASS_PROTO_SCSI | UMASS_PROTO_BBB;
constexpr uint16_t CBI_SCSI = UMASS_PROTO_SCSI | UMASS_PROTO_CBI;
constexpr uint16_t BBB_ATAPI = UMASS_PROTO_ATAPI | UMASS_PROTO_BBB;
constexpr uint16_t CBI_ATAPI = UMASS_PROTO_ATAPI | UMASS_PROTO_CBI;
constexpr uint16_t CBII_ATAPI = UMASS_PROTO_ATAPI | UMASS_PROTO_CBI_I;
constexpr uint16_t CBI_RBC = UMASS_PROTO_RBC | UMASS_PROTO_CBI;
constexpr uint16_t CBI_UFI = UMASS_PROTO_UFI | UMASS_PROTO_CBI;

// Searched from the top, and the first fitting row wins. A row for one release must therefore
// stand above the wildcard row for the same product, as with 0x054c, 0x0010.
const struct umass_devdescr umass_devdescrs[] = {
    {0x0a17, kWild, kWild, CBII_ATAPI, 0x0002},
    {0x04cb, 0x0100, kWild, CBII_ATAPI, 0x0002},
    {0x05e3, 0x0702, kWild, BBB_SCSI, 0x008c},
    {0x05e3, 0x0701, kWild, BBB_ATAPI, 0x008c},
    {0x05e3, 0x0700, kWild, BBB_SCSI, 0x008c},
    {0x05e3, 0x0760, kWild, BBB_SCSI, 0x0200},
    {0x04a4, 0x001e, kWild, CBII_ATAPI, 0x0400},
    {0x03f0, 0x0207, kWild, CBII_ATAPI, 0x0005},
    {0x149a, 0x2107, kWild, BBB_SCSI, 0x0200},
    {0x05ab, 0x081a, kWild, CBI_ATAPI, 0x0025},
    {0x04bb, 0x0204, kWild, BBB_SCSI, 0},
    {0x04bb, 0x0206, kWild, BBB_SCSI, 0},
    {0x059b, 0x0001, kWild, BBB_SCSI, 0x0001},
    {0x0789, 0x0033, kWild, UMASS_PROTO_SCSI, 0},
    {0x0789, 0x00b3, kWild, BBB_SCSI, 0},
    {0x0411, 0x001c, kWild, BBB_SCSI, 0x008c},
    {0x07af, 0x0006, kWild, CBI_SCSI, 0x0005},
    {0x22b8, 0x4810, kWild, BBB_SCSI, 0x0908},
    {0x08ec, 0x0010, kWild, BBB_SCSI, 0x0182},
    {0x08ec, 0x0011, kWild, BBB_ATAPI, 0},
    {0x0aec, 0x3260, kWild, BBB_SCSI, 0x0008},
    {0x07b4, 0x0102, kWild, BBB_SCSI, 0x0200},
    {0x07c4, 0xa400, kWild, BBB_ATAPI, 0x0500},
    {0x04da, 0x0d0a, kWild, BBB_SCSI, 0},
    {0x04da, 0x0d0e, kWild, BBB_SCSI, 0},
    {0x093b, 0x0011, kWild, BBB_SCSI, 0x0001},
    {0x0d7d, 0x1300, kWild, BBB_SCSI, 0x0080},
    {0x0d7d, 0x1400, kWild, BBB_SCSI, 0x0080},
    {0x0d7d, 0x1420, kWild, BBB_SCSI, 0x0080},
    {0x0781, 0x7104, kWild, BBB_SCSI, 0x0080},
    {0x0781, 0x7112, kWild, BBB_SCSI, 0x0080},
    {0x0781, 0x7113, kWild, BBB_SCSI, 0x0080},
    {0x04ce, 0x0002, kWild, BBB_ATAPI, 0x0400},
    {0x04e6, 0x0001, kWild, CBII_ATAPI, 0x0015},
    {0x066f, 0x8008, kWild, BBB_SCSI, 0x0010},
    {0x07cc, 0x0330, kWild, BBB_SCSI, 0x0080},
    {0x054c, 0x0010, 0x0500, CBI_RBC, 0x1000},
    {0x054c, 0x0010, 0x0600, CBI_RBC, 0x1000},
    {0x054c, 0x0010, kWild, CBI_RBC, 0},
    {0x054c, 0x002e, kWild, CBI_RBC, 0},
    {0x054c, 0x0032, kWild, CBI_RBC, 0},
    {0x0a16, 0x9988, kWild, BBB_ATAPI, 0x0080},
    {0x090a, 0x1100, kWild, CBI_UFI, 0},
    {0x126f, 0x1325, kWild, BBB_SCSI, 0},
    {0x1058, 0x0400, kWild, BBB_SCSI, 0x008c},
    {0x094f, 0x0101, kWild, CBII_ATAPI, 0x0008},
    {kEndOfTable, kWild, kWild, 0, 0},
};

const char *name_of(struct umass_softc *sc) { return device_get_nameunit(sc->sc_dev); }

struct usb_attach_arg *attach_arg(device_t self) { return static_cast<struct usb_attach_arg *>(device_get_ivars(self)); }

// The end of a command: idle, then its callback.
void finish(struct umass_softc *sc, int residue, int status) {
  auto &t = sc->transfer_state_rec;
  // Idle comes before the callback because the callback may start the next command, whose state
  // would otherwise be overwritten here.
  t.state = TSTATE_IDLE;
  if (t.callback != nullptr) t.callback(sc, t.priv, residue, status);
}

// Submits one bulk or interrupt stage with sc->state as its completion and the current command's
// timeout. USBD_IN_PROGRESS is the ordinary answer to an asynchronous submission and is folded
// into success, so an error here means that the stage did not start.
usbd_status umass_setup_transfer(struct umass_softc *sc, struct usbd_pipe_rec *pipe, void *buffer, int buflen,
                                 uint16_t flags, struct usbd_xfer_rec *xfer) {
  usbd_setup_xfer(xfer, pipe, sc, buffer, static_cast<uint32_t>(buflen), flags, sc->transfer_state_rec.timeout,
                  sc->state);
  usbd_status err = usbd_transfer(xfer);
  if (err != USBD_NORMAL_COMPLETION && err != USBD_IN_PROGRESS) return err;
  return USBD_NORMAL_COMPLETION;
}

// The same for a control request on the device's default pipe. The completion arrives in the same
// state function, so the caller must have set the state first.
usbd_status umass_setup_ctrl_transfer(struct umass_softc *sc, usb_device_request_t *req, void *buffer, int buflen,
                                      uint16_t flags, struct usbd_xfer_rec *xfer) {
  usbd_setup_default_xfer(xfer, sc->sc_udev, sc, sc->transfer_state_rec.timeout, req, buffer,
                          static_cast<uint32_t>(buflen), flags, sc->state);
  usbd_status err = usbd_transfer(xfer);
  if (err != USBD_NORMAL_COMPLETION && err != USBD_IN_PROGRESS) return err;
  return USBD_NORMAL_COMPLETION;
}

// Clears a halt by an asynchronous request, so a completion handler can use it and go on in the
// given state when it ends. It overwrites sc->request, which must not be in use by another control
// transfer.
usbd_status umass_clear_endpoint_stall(struct umass_softc *sc, uint8_t endpt, struct usbd_pipe_rec *pipe, int state,
                                       struct usbd_xfer_rec *xfer) {
  sc->transfer_state_rec.state = state;
  // Clearing the halt makes the device restart its data toggle at DATA0, so the host's side has to
  // be reset with it, or the next packet would not match.
  usbd_clear_endpoint_toggle(pipe);
  sc->request.bmRequestType = UT_WRITE_ENDPOINT;
  sc->request.bRequest = UR_CLEAR_FEATURE;
  USETW(sc->request.wValue, UF_ENDPOINT_HALT);
  USETW(sc->request.wIndex, endpt);
  USETW(sc->request.wLength, 0);
  return umass_setup_ctrl_transfer(sc, &sc->request, nullptr, 0, 0, xfer);
}

// A stage that could not be started ends the command through a reset.
void stage(struct umass_softc *sc, usbd_status err) {
  if (err != USBD_NORMAL_COMPLETION) sc->reset(sc, STATUS_WIRE_FAILED);
}

// The reset is over: the command ends with the status it stored.
void reset_done(struct umass_softc *sc) {
  auto &t = sc->transfer_state_rec;
  t.state = TSTATE_IDLE;
  // Without a priv no command is waiting, so nobody is called. The residue reported is the whole
  // request: after a reset no data is counted as moved.
  if (t.priv != nullptr && t.callback != nullptr) t.callback(sc, t.priv, t.datalen, t.status);
}

// A reset sequence's own stage that could not be started: the command
// still ends, with the status the reset was to report.
void reset_stage(struct umass_softc *sc, usbd_status err) {
  if (err != USBD_NORMAL_COMPLETION) reset_done(sc);
}

// Clears the stall of the bulk-out or bulk-in pipe, going on in `state`.
usbd_status clear_stall(struct umass_softc *sc, bool out, int state, int xfer) {
  return umass_clear_endpoint_stall(sc, out ? sc->bulkout : sc->bulkin, out ? sc->bulkout_pipe : sc->bulkin_pipe,
                                    state, sc->transfer_xfer[xfer]);
}

// The stages after a reset's class request, alike for both protocols: the
// bulk-in stall is cleared, then the bulk-out one, then the command ends
// with its stored status. A stage that failed says so (`failed` names it)
// and the reset goes on. `next` is the state and transfer of the stage
// that follows, or {TSTATE_IDLE, 0} after the last.
struct reset_next {
  int state, xfer;
};
void reset_continue(struct umass_softc *sc, usbd_status err, const char *failed, bool bulk_in, reset_next next) {
  if (err != USBD_NORMAL_COMPLETION) printf("%s: %s, %s\n", name_of(sc), failed, usbd_errstr(err));
  // bulk_in names the pipe to clear next. After RESET1 the bulk-in halt is cleared in state
  // RESET2, after RESET2 the bulk-out halt in RESET3, and after RESET3 the idle marker leads to
  // reset_done.
  if (next.state != TSTATE_IDLE)
    reset_stage(sc, clear_stall(sc, !bulk_in, next.state, next.xfer));
  else
    reset_done(sc);
}

// Bulk-Only.

void umass_bbb_reset(struct umass_softc *sc, int status) {
  sc->transfer_state_rec.state = TSTATE_BBB_RESET1;
  // Stored now and reported when the sequence ends: STATUS_WIRE_FAILED after a transport error,
  // STATUS_CMD_OK for a reset asked for through umass_reset.
  sc->transfer_state_rec.status = status;
  sc->request.bmRequestType = UT_WRITE_CLASS_INTERFACE;
  sc->request.bRequest = kBbbReset;
  USETW(sc->request.wValue, 0);
  USETW(sc->request.wIndex, sc->ifaceno);
  USETW(sc->request.wLength, 0);
  reset_stage(sc, umass_setup_ctrl_transfer(sc, &sc->request, nullptr, 0, 0, sc->transfer_xfer[XFER_BBB_RESET1]));
}

// Builds the command wrapper, records the command for the state machine and sends the wrapper.
// Multi-byte fields are little-endian, and the rest of the command goes on from umass_bbb_state.
void umass_bbb_transfer(struct umass_softc *sc, int lun, void *cmd, int cmdlen, void *data, int datalen, int dir,
                        uint32_t timeout, umass_callback cb, void *priv) {
  auto &t = sc->transfer_state_rec;
  t.timeout = timeout + UMASS_TIMEOUT_EXTRA;
  uint8_t *cbw = sc->cbw;
  // The tag is one more than that of the last wrapper, so it has to be read before the buffer is
  // cleared. A zeroed wrapper gives 1, then 2 and so on; wrapping to 0 does no harm, since tags
  // are only compared for equality.
  const uint32_t tag = le32dec(cbw + 4) + 1;
  memset(cbw, 0, sizeof sc->cbw);
  le32enc(cbw, CBWSIGNATURE);
  le32enc(cbw + 4, tag);
  le32enc(cbw + 8, static_cast<uint32_t>(datalen));
  cbw[12] = dir == DIR_IN ? CBWFLAGS_IN : 0;
  cbw[13] = static_cast<uint8_t>(lun);
  // The wrapper holds 16 command bytes; a longer block would run past it.
  if (cmdlen > 16) cmdlen = 16;
  cbw[14] = static_cast<uint8_t>(cmdlen);
  // A shorter command leaves zeros behind it from the memset: a 6-byte one fills bytes 15 to 20,
  // and the wrapper is still sent at full length.
  memcpy(cbw + 15, cmd, static_cast<size_t>(cmdlen));
  t.dir = dir;
  t.data = data;
  t.datalen = datalen;
  t.actlen = 0;
  t.callback = cb;
  t.priv = priv;
  t.status = STATUS_CMD_OK;
  // The record must be complete before the submission, since the completion handler depends on it
  // entirely.
  t.state = TSTATE_BBB_COMMAND;
  stage(sc, umass_setup_transfer(sc, sc->bulkout_pipe, sc->cbw, UMASS_BBB_CBW_SIZE, 0, sc->transfer_xfer[XFER_BBB_CBW]));
}

// The caller names the state, which tells a first read of the status wrapper from the second and
// last attempt.
void read_csw(struct umass_softc *sc, int next, int xfer) {
  sc->transfer_state_rec.state = next;
  stage(sc, umass_setup_transfer(sc, sc->bulkin_pipe, sc->csw, UMASS_BBB_CSW_SIZE, 0, sc->transfer_xfer[xfer]));
}

// The completion of each Bulk-Only stage. The usual path is COMMAND, DATA, STATUS1; a halt in the
// data stage adds DCLEAR, and a failed status read adds SCLEAR and STATUS2. Wire errors and
// malformed status wrappers go to the reset chain RESET1 to RESET3.
void umass_bbb_state(struct usbd_xfer_rec *xfer, void *priv, usbd_status err) {
  auto *sc = static_cast<struct umass_softc *>(priv);
  auto &t = sc->transfer_state_rec;
  // Detach aborts the pipes with this flag set, and the aborted stages end here: the command fails
  // with nothing counted as moved, and no new stage is submitted.
  if (sc->flags & UMASS_FLAGS_GONE) {
    finish(sc, t.datalen, STATUS_CMD_FAILED);
    return;
  }
  switch (t.state) {
    case TSTATE_BBB_COMMAND:
      if (err != USBD_NORMAL_COMPLETION) {
        sc->reset(sc, STATUS_WIRE_FAILED);
        return;
      }
      t.state = TSTATE_BBB_DATA;
      if (t.dir == DIR_IN) {
        // A device may have less to give than was asked for, so a short read is not an error; the
        // missing part shows up in the residue.
        stage(sc, umass_setup_transfer(sc, sc->bulkin_pipe, t.data, t.datalen, USBD_SHORT_XFER_OK,
                                       sc->transfer_xfer[XFER_BBB_DATA]));
        return;
      }
      if (t.dir == DIR_OUT) {
        stage(sc, umass_setup_transfer(sc, sc->bulkout_pipe, t.data, t.datalen, 0, sc->transfer_xfer[XFER_BBB_DATA]));
        return;
      }
      // With no data to move, the status wrapper follows the command directly and actlen stays 0.
      read_csw(sc, TSTATE_BBB_STATUS1, XFER_BBB_CSW1);
      return;
    case TSTATE_BBB_DATA:
      if (t.dir == DIR_IN || t.dir == DIR_OUT) {
        // Taken before the error is looked at, because a stage that stalled may still have moved
        // part of the data, and the residue is worked out from this count.
        uint32_t n = 0;
        usbd_get_xfer_status(xfer, nullptr, nullptr, &n, nullptr);
        t.actlen = static_cast<int>(n);
      }
      // A device may halt the pipe to end the data stage early. That is no wire failure: the halt
      // is cleared and the status wrapper is read as usual.
      if (err == USBD_STALLED) {
        stage(sc, clear_stall(sc, t.dir == DIR_OUT, TSTATE_BBB_DCLEAR, XFER_BBB_DCLEAR));
        return;
      }
      if (err != USBD_NORMAL_COMPLETION) {
        sc->reset(sc, STATUS_WIRE_FAILED);
        return;
      }
      read_csw(sc, TSTATE_BBB_STATUS1, XFER_BBB_CSW1);
      return;
    case TSTATE_BBB_DCLEAR:
    case TSTATE_BBB_SCLEAR:
      if (err != USBD_NORMAL_COMPLETION) {
        sc->reset(sc, STATUS_WIRE_FAILED);
        return;
      }
      // Both clears lead to the status wrapper. The one after a failed status read goes on in
      // STATUS2, so that it is not tried a third time.
      if (t.state == TSTATE_BBB_DCLEAR)
        read_csw(sc, TSTATE_BBB_STATUS1, XFER_BBB_CSW1);
      else
        read_csw(sc, TSTATE_BBB_STATUS2, XFER_BBB_CSW2);
      return;
    case TSTATE_BBB_STATUS1:
    case TSTATE_BBB_STATUS2: {
      // Any failure of the first read, not just a stall, gets one retry after clearing bulk-in; a
      // second failure resets the device.
      if (err != USBD_NORMAL_COMPLETION) {
        if (t.state == TSTATE_BBB_STATUS1)
          stage(sc, clear_stall(sc, false, TSTATE_BBB_SCLEAR, XFER_BBB_SCLEAR));
        else
          sc->reset(sc, STATUS_WIRE_FAILED);
        return;
      }
      uint8_t *csw = sc->csw;
      uint32_t sig = le32dec(csw);
      // With this quirk two other known signatures are accepted and rewritten, in the buffer as
      // well. Other values still fail the test below.
      if ((sc->quirks & WRONG_CSWSIG) && (sig == CSWSIGNATURE_OLYMPUS_C1 || sig == CBWSIGNATURE)) {
        sig = CSWSIGNATURE;
        le32enc(csw, sig);
      }
      int residue = static_cast<int>(le32dec(csw + 8));
      // A device may report no residue after a short transfer: with 512 bytes asked for and 500
      // moved, the residue becomes 12.
      if (residue == 0 && t.datalen - t.actlen != 0) residue = t.datalen - t.actlen;
      // A device that claims more was left over than was asked for is not
      // believed beyond the request.
      if (residue < 0 || residue > t.datalen) residue = t.datalen;
      const uint32_t tag = le32dec(csw + 4), want_tag = le32dec(sc->cbw + 4);
      const uint8_t status = csw[12];
      if (sig != CSWSIGNATURE) {
        printf("%s: Invalid CSW: sig 0x%08x should be 0x%08x\n", name_of(sc), sig, CSWSIGNATURE);
        sc->reset(sc, STATUS_WIRE_FAILED);
        return;
      }
      // A status for another command says nothing about this one, so host and device are out of
      // step and need the reset.
      if (tag != want_tag) {
        printf("%s: Invalid CSW: tag %d should be %d\n", name_of(sc), static_cast<int>(tag),
               static_cast<int>(want_tag));
        sc->reset(sc, STATUS_WIRE_FAILED);
        return;
      }
      if (status > CSWSTATUS_PHASE) {
        printf("%s: Invalid CSW: status %d > %d\n", name_of(sc), status, CSWSTATUS_PHASE);
        sc->reset(sc, STATUS_WIRE_FAILED);
        return;
      }
      // Here the device itself reports that the two sides disagree about the transfer, so the
      // command's outcome cannot be used and the reset brings them together again.
      if (status == CSWSTATUS_PHASE) {
        printf("%s: Phase Error, residue = %d\n", name_of(sc), residue);
        sc->reset(sc, STATUS_WIRE_FAILED);
        return;
      }
      if (t.actlen > t.datalen)
        panic("%s: transferred %db instead of %db", name_of(sc), t.actlen, t.datalen);
      // A failed command is not a failed transport: it ends without a reset, with the residue and
      // STATUS_CMD_FAILED for the callback.
      finish(sc, residue, status == CSWSTATUS_FAILED ? STATUS_CMD_FAILED : STATUS_CMD_OK);
      return;
    }
    case TSTATE_BBB_RESET1:
      // A failed stage is only logged and the chain goes on, so the waiting command gets its
      // callback even from a device that no longer reacts properly.
      reset_continue(sc, err, "BBB reset failed", true, {TSTATE_BBB_RESET2, XFER_BBB_RESET2});
      return;
    case TSTATE_BBB_RESET2:
      reset_continue(sc, err, "BBB bulk-in clear stall failed", false, {TSTATE_BBB_RESET3, XFER_BBB_RESET3});
      return;
    case TSTATE_BBB_RESET3:
      reset_continue(sc, err, "BBB bulk-out clear stall failed", false, {TSTATE_IDLE, 0});
      return;
    // TSTATE_IDLE has no case of its own, so a completion that arrives with no command under way
    // ends here as well.
    default:
      panic("%s: Unknown state %d", name_of(sc), t.state);
  }
}

// Control/Bulk/Interrupt.

usbd_status umass_cbi_adsc(struct umass_softc *sc, void *buffer, int buflen, struct usbd_xfer_rec *xfer) {
  sc->request.bmRequestType = UT_WRITE_CLASS_INTERFACE;
  sc->request.bRequest = kAdsc;
  USETW(sc->request.wValue, 0);
  USETW(sc->request.wIndex, sc->ifaceno);
  USETW(sc->request.wLength, buflen);
  return umass_setup_ctrl_transfer(sc, &sc->request, buffer, buflen, 0, xfer);
}

uint8_t cbi_reset_block[12] = {0x1d, 0x04, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// This protocol has no reset request of its own: the reset is a command block sent like any other
// command, told apart by the state.
void umass_cbi_reset(struct umass_softc *sc, int status) {
  sc->transfer_state_rec.state = TSTATE_CBI_RESET1;
  sc->transfer_state_rec.status = status;
  reset_stage(sc, umass_cbi_adsc(sc, cbi_reset_block, sizeof cbi_reset_block, sc->transfer_xfer[XFER_CBI_RESET1]));
}

// The unit number is ignored, as the class request has no field for it. The result of the control
// transfer already tells whether the device took the command.
void umass_cbi_transfer(struct umass_softc *sc, int, void *cmd, int cmdlen, void *data, int datalen, int dir,
                        uint32_t timeout, umass_callback cb, void *priv) {
  auto &t = sc->transfer_state_rec;
  t.timeout = timeout + UMASS_TIMEOUT_EXTRA;
  t.dir = dir;
  t.data = data;
  t.datalen = datalen;
  t.actlen = 0;
  t.callback = cb;
  t.priv = priv;
  t.status = STATUS_CMD_OK;
  t.state = TSTATE_CBI_COMMAND;
  stage(sc, umass_cbi_adsc(sc, cmd, cmdlen, sc->transfer_xfer[XFER_CBI_CB]));
}

// After the data stage: the status block, or the outcome left open.
void cbi_after_data(struct umass_softc *sc) {
  auto &t = sc->transfer_state_rec;
  // Without the interrupt pipe nothing on the wire tells how the command ended, so it is reported
  // as unknown and the callback has to find out.
  if (sc->proto & UMASS_PROTO_CBI_I) {
    t.state = TSTATE_CBI_STATUS;
    stage(sc, umass_setup_transfer(sc, sc->intrin_pipe, sc->sbl, sizeof sc->sbl, 0, sc->transfer_xfer[XFER_CBI_STATUS]));
    return;
  }
  finish(sc, t.datalen - t.actlen, STATUS_CMD_UNKNOWN);
}

// The completion of each CBI stage. COMMAND leads to DATA if there is data, then to STATUS when
// the interrupt pipe is used; otherwise the command ends after its data. Unlike Bulk-Only, a stall
// here usually means that the command failed.
void umass_cbi_state(struct usbd_xfer_rec *xfer, void *priv, usbd_status err) {
  auto *sc = static_cast<struct umass_softc *>(priv);
  auto &t = sc->transfer_state_rec;
  if (sc->flags & UMASS_FLAGS_GONE) {
    finish(sc, t.datalen, STATUS_CMD_FAILED);
    return;
  }
  switch (t.state) {
    case TSTATE_CBI_COMMAND:
      // The device refuses the command by stalling the request. The control pipe recovers with the
      // next SETUP packet, so no halt has to be cleared.
      if (err == USBD_STALLED) {
        finish(sc, t.datalen, STATUS_CMD_FAILED);
        return;
      }
      if (err != USBD_NORMAL_COMPLETION) {
        sc->reset(sc, STATUS_WIRE_FAILED);
        return;
      }
      // Set even for a command without data; in that case cbi_after_data replaces it or finish
      // returns it to idle.
      t.state = TSTATE_CBI_DATA;
      if (t.dir == DIR_IN) {
        stage(sc, umass_setup_transfer(sc, sc->bulkin_pipe, t.data, t.datalen, USBD_SHORT_XFER_OK,
                                       sc->transfer_xfer[XFER_CBI_DATA]));
      } else if (t.dir == DIR_OUT) {
        stage(sc, umass_setup_transfer(sc, sc->bulkout_pipe, t.data, t.datalen, 0, sc->transfer_xfer[XFER_CBI_DATA]));
      } else if (sc->proto & UMASS_PROTO_CBI_I) {
        cbi_after_data(sc);
      } else {
        finish(sc, 0, STATUS_CMD_UNKNOWN);
      }
      return;
    case TSTATE_CBI_DATA: {
      uint32_t n = 0;
      usbd_get_xfer_status(xfer, nullptr, nullptr, &n, nullptr);
      t.actlen = static_cast<int>(n);
      // The halted bulk pipe must be cleared before it can be used again; the command is then
      // ended as failed in DCLEAR, without a status stage.
      if (err == USBD_STALLED) {
        stage(sc, clear_stall(sc, t.dir == DIR_OUT, TSTATE_CBI_DCLEAR, XFER_CBI_DCLEAR));
        return;
      }
      if (err != USBD_NORMAL_COMPLETION) {
        sc->reset(sc, STATUS_WIRE_FAILED);
        return;
      }
      cbi_after_data(sc);
      return;
    }
    case TSTATE_CBI_STATUS: {
      if (err == USBD_STALLED) {
        // The interrupt pipe lies outside clear_stall, which knows the two bulk pipes, so the
        // endpoint and pipe are passed directly.
        stage(sc, umass_clear_endpoint_stall(sc, sc->intrin, sc->intrin_pipe, TSTATE_CBI_SCLEAR,
                                             sc->transfer_xfer[XFER_CBI_SCLEAR]));
        return;
      }
      if (err != USBD_NORMAL_COMPLETION) {
        sc->reset(sc, STATUS_WIRE_FAILED);
        return;
      }
      int status;
      if (sc->proto & UMASS_PROTO_UFI) {
        // UFI devices give the additional sense code and its qualifier.
        status = sc->sbl[0] == 0 && sc->sbl[1] == 0 ? STATUS_CMD_OK : STATUS_CMD_FAILED;
      } else {
        if (sc->sbl[0] != 0) return;  // not a command-completion block
        // Indexed by the low two bits of the second byte: 0 is success, 1 and 3 are a failed
        // command, 2 is a wire failure. A byte of 0x02 therefore ends the command with
        // STATUS_WIRE_FAILED.
        static const int kValue[4] = {STATUS_CMD_OK, STATUS_CMD_FAILED, STATUS_WIRE_FAILED, STATUS_CMD_FAILED};
        status = kValue[sc->sbl[1] & 0x03];
      }
      finish(sc, t.datalen - t.actlen, status);
      return;
    }
    case TSTATE_CBI_DCLEAR:
      if (err != USBD_NORMAL_COMPLETION) {
        printf("%s: CBI bulk-in/out stall clear failed, %s\n", name_of(sc), usbd_errstr(err));
        sc->reset(sc, STATUS_WIRE_FAILED);
        return;
      }
      // The full length is given as residue, whatever part had moved before the stall.
      finish(sc, t.datalen, STATUS_CMD_FAILED);
      return;
    case TSTATE_CBI_SCLEAR:
      if (err != USBD_NORMAL_COMPLETION)
        printf("%s: CBI intr-in stall clear failed, %s\n", name_of(sc), usbd_errstr(err));
      // Reached whether or not the clear worked. The reset carries STATUS_CMD_FAILED, so the
      // callback sees a failed command and not a wire error.
      sc->reset(sc, STATUS_CMD_FAILED);
      return;
    case TSTATE_CBI_RESET1:
      reset_continue(sc, err, "CBI reset failed", true, {TSTATE_CBI_RESET2, XFER_CBI_RESET2});
      return;
    case TSTATE_CBI_RESET2:
      reset_continue(sc, err, "CBI bulk-in stall clear failed", false, {TSTATE_CBI_RESET3, XFER_CBI_RESET3});
      return;
    case TSTATE_CBI_RESET3:
      reset_continue(sc, err, "CBI bulk-out stall clear failed", false, {TSTATE_IDLE, 0});
      return;
    default:
      panic("%s: Unknown state %d", name_of(sc), t.state);
  }
}

// Fills in proto and quirks and returns a probe priority, or ENXIO. Built-in cases come first,
// then the table, then the interface descriptor, so what is known about a product overrides what
// it says about itself.
int match_rows(struct umass_softc *sc, struct usbd_iface_rec *iface, struct usbd_dev_rec *udev,
               const struct umass_devdescr *rows) {
  usb_device_descriptor_t *dd = usbd_get_device_descriptor(udev);
  const uint32_t vendor = UGETW(dd->idVendor), product = UGETW(dd->idProduct), release = UGETW(dd->bcdDevice);
  sc->proto = 0;
  sc->quirks = 0;
  // Does not end the search: the quirk is set and the protocol is still found below. This is why a
  // table row adds its quirks to those already there.
  if (vendor == 0x0781 && product == 0x5150) sc->quirks |= NO_SYNCHRONIZE_CACHE;
  if (vendor == 0x057b && product == 0x0000) {
    // The two release limits overlap: 0x0127 gives plain CBI without TEST UNIT READY, 0x0128 gives
    // CBI with interrupt and still no TEST UNIT READY, and 0x0129 lifts that restriction.
    sc->proto = release > 0x0127 ? (UMASS_PROTO_UFI | UMASS_PROTO_CBI_I) : (UMASS_PROTO_UFI | UMASS_PROTO_CBI);
    if (release < 0x0129) sc->quirks |= NO_TEST_UNIT_READY;
    sc->quirks |= RS_NO_CLEAR_UA | FLOPPY_SPEED;
    return kMatchVendorProduct;
  }
  for (const struct umass_devdescr *r = rows; r->vid != kEndOfTable; r++) {
    // Such a row would claim each device that reaches it, so it is skipped and the search goes on.
    if (r->vid == kWild && r->pid == kWild && r->rid == kWild) {
      printf("umass: ignoring invalid wildcard quirk\n");
      continue;
    }
    if ((r->vid != kWild && r->vid != vendor) || (r->pid != kWild && r->pid != product)) continue;
    if (r->rid == kWild) {
      sc->proto = r->proto;
      sc->quirks |= r->quirks;
      return kMatchVendorProduct;
    }
    // A row for another release does not stop the search. With 0x054c, 0x0010, release 0x0500
    // takes the first row and returns -10, while release 0x0450 passes two rows and takes the
    // wildcard one for -20.
    if (r->rid == release) {
      sc->proto = r->proto;
      sc->quirks |= r->quirks;
      return kMatchRelease;
    }
  }
  usb_interface_descriptor_t *id = usbd_get_interface_descriptor(iface);
  // Devices not in the table must declare the mass storage class; a missing descriptor counts as
  // no match.
  if (id == nullptr || id->bInterfaceClass != UICLASS_MASS) return ENXIO;
  // The subclass gives the command set and the protocol below gives the transport, each adding its
  // own bit. Subclass 6 with protocol 0x50 becomes SCSI over Bulk-Only; an unknown value in either
  // field refuses the device.
  switch (id->bInterfaceSubClass) {
    case 1: sc->proto |= UMASS_PROTO_RBC; break;
    case 2:
    case 5: sc->proto |= UMASS_PROTO_ATAPI; break;
    case 4: sc->proto |= UMASS_PROTO_UFI; break;
    case 6: sc->proto |= UMASS_PROTO_SCSI; break;
    default: return ENXIO;
  }
  switch (id->bInterfaceProtocol) {
    case 0: sc->proto |= UMASS_PROTO_CBI_I; break;
    case 1: sc->proto |= UMASS_PROTO_CBI; break;
    case 2:
    case 0x50: sc->proto |= UMASS_PROTO_BBB; break;
    default: return ENXIO;
  }
  return kMatchClass;
}

}  // namespace

extern "C" {

int umass_match_proto(struct umass_softc *sc, struct usbd_iface_rec *iface, struct usbd_dev_rec *udev) {
  return match_rows(sc, iface, udev, umass_devdescrs);
}

// The matcher over another table, for checking how rows are read.
int umass_match_table(struct umass_softc *sc, struct usbd_iface_rec *iface, struct usbd_dev_rec *udev,
                      const void *rows) {
  return match_rows(sc, iface, udev, static_cast<const struct umass_devdescr *>(rows));
}

// Must run after matching and before the first command or reset, which call through these
// pointers. Returns false, with nothing set, if no transport bit is present. A missing command set
// does not fail here but leaves transform as it was, which attach tests later.
bool umass_set_transport(struct umass_softc *sc) {
  if (sc->proto & UMASS_PROTO_BBB) {
    sc->transfer = umass_bbb_transfer;
    sc->reset = umass_bbb_reset;
    sc->state = umass_bbb_state;
  } else if (sc->proto & (UMASS_PROTO_CBI | UMASS_PROTO_CBI_I)) {
    sc->transfer = umass_cbi_transfer;
    sc->reset = umass_cbi_reset;
    sc->state = umass_cbi_state;
  } else {
    return false;
  }
  if (sc->proto & UMASS_PROTO_SCSI)
    sc->transform = umass_scsi_transform;
  else if (sc->proto & UMASS_PROTO_UFI)
    sc->transform = umass_ufi_transform;
  else if (sc->proto & UMASS_PROTO_ATAPI)
    sc->transform = umass_atapi_transform;
  else if (sc->proto & UMASS_PROTO_RBC)
    sc->transform = umass_rbc_transform;
  return true;
}

// Runs the transport's reset as if it were a command. The callback is made at the end of the
// sequence only if priv is not null, because reset_done takes a null priv for no one waiting.
void umass_reset(struct umass_softc *sc, umass_callback cb, void *priv) {
  sc->transfer_state_rec.callback = cb;
  sc->transfer_state_rec.priv = priv;
  sc->reset(sc, STATUS_CMD_OK);
}

int umass_match(device_t self) {
  struct usb_attach_arg *uaa = attach_arg(self);
  // This driver serves single interfaces, so an offer of the whole device is declined.
  if (uaa->iface == nullptr) return ENXIO;
  // Matching writes its findings into a softc. At probe time a zeroed scratch one takes them and
  // is thrown away; attach matches again into the real one.
  struct umass_softc sc {};
  return umass_match_proto(&sc, uaa->iface, uaa->device);
}

// Brings the device up in the order the later steps need: match, interface setting, endpoints,
// pipes, transfers, function pointers, and CAM at the end. Once pipes or transfers may exist, a
// failure goes through umass_detach, which copes with a partly built softc.
int umass_attach(device_t self) {
  auto *sc = static_cast<struct umass_softc *>(device_get_softc(self));
  struct usb_attach_arg *uaa = attach_arg(self);
  sc->sc_dev = self;
  sc->sc_udev = uaa->device;
  auto *devinfo = static_cast<char *>(malloc(USB_DEVINFO_LEN, M_TEMP, M_WAITOK));
  usbd_devinfo(uaa->device, 0, devinfo);
  device_set_desc_copy(self, devinfo);
  printf("%s: %s\n", name_of(sc), devinfo);
  free(devinfo, M_TEMP);
  sc->iface = uaa->iface;
  sc->ifaceno = uaa->ifaceno;
  // Has to come before the first path into umass_detach, which stops this callout.
  callout_init(&sc->cam_scsi_rescan_ch, 0);
  (void)umass_match_proto(sc, sc->iface, sc->sc_udev);

  // The interrupt endpoint's completion status is not used.
  if (sc->proto & UMASS_PROTO_CBI_I) sc->proto = static_cast<uint16_t>((sc->proto & ~UMASS_PROTO_CBI_I) | UMASS_PROTO_CBI);

  // Done before the endpoints are read, because an alternate setting brings its own set of
  // endpoints.
  if (sc->quirks & ALT_IFACE_1) {
    if (usbd_set_interface(sc->iface, 1) != USBD_NORMAL_COMPLETION) {
      (void)umass_detach(self);
      return ENXIO;
    }
  }

  usb_interface_descriptor_t *id = usbd_get_interface_descriptor(sc->iface);
  for (int i = 0; id != nullptr && i < id->bNumEndpoints; i++) {
    usb_endpoint_descriptor_t *ed = usbd_interface2endpoint_descriptor(sc->iface, static_cast<uint8_t>(i));
    if (ed == nullptr) {
      printf("%s: could not read endpoint descriptor\n", name_of(sc));
      return ENXIO;
    }
    const uint8_t type = UE_GET_XFERTYPE(ed->bmAttributes);
    const bool in = UE_GET_DIR(ed->bEndpointAddress) == UE_DIR_IN;
    // If several endpoints of one kind exist, the last one found is used.
    if (in && type == UE_BULK)
      sc->bulkin = ed->bEndpointAddress;
    else if (!in && type == UE_BULK)
      sc->bulkout = ed->bEndpointAddress;
    else if ((sc->proto & UMASS_PROTO_CBI_I) && in && type == UE_INTERRUPT)
      sc->intrin = ed->bEndpointAddress;
  }
  // Address 0 stands for not found: endpoint 0 is the control endpoint and cannot be a bulk or
  // interrupt one.
  if (sc->bulkin == 0 || sc->bulkout == 0 || ((sc->proto & UMASS_PROTO_CBI_I) && sc->intrin == 0)) {
    (void)umass_detach(self);
    return ENXIO;
  }
  if (usbd_open_pipe(sc->iface, sc->bulkout, USBD_EXCLUSIVE_USE, &sc->bulkout_pipe) != USBD_NORMAL_COMPLETION ||
      usbd_open_pipe(sc->iface, sc->bulkin, USBD_EXCLUSIVE_USE, &sc->bulkin_pipe) != USBD_NORMAL_COMPLETION ||
      ((sc->proto & UMASS_PROTO_CBI_I) &&
       usbd_open_pipe(sc->iface, sc->intrin, USBD_EXCLUSIVE_USE, &sc->intrin_pipe) != USBD_NORMAL_COMPLETION)) {
    (void)umass_detach(self);
    return ENXIO;
  }
  // The transfers for all stages are allocated ahead, so that a completion handler can submit the
  // next stage without needing memory.
  for (auto &x : sc->transfer_xfer) {
    x = usbd_alloc_xfer(sc->sc_udev);
    if (x == nullptr) {
      (void)umass_detach(self);
      return ENXIO;
    }
  }
  if (!umass_set_transport(sc)) {
    (void)umass_detach(self);
    return ENXIO;
  }

  // A vendor request that devices with this quirk are sent before use. Neither its result nor the
  // two bytes it returns are looked at, so a failure does not stop the attach.
  if (sc->quirks & SHUTTLE_INIT) {
    usb_device_request_t req;
    uint8_t status[2];
    req.bmRequestType = UT_READ | 0x40 | UT_DEVICE;  // vendor request
    req.bRequest = 1;
    USETW(req.wValue, 0);
    USETW(req.wIndex, sc->ifaceno);
    USETW(req.wLength, sizeof status);
    (void)usbd_do_request(sc->sc_udev, &req, status);
  }

  sc->maxlun = 0;
  // Only Bulk-Only devices have this request; others, and those with the quirk, keep unit 0 alone.
  if ((sc->proto & UMASS_PROTO_WIRE) == UMASS_PROTO_BBB && !(sc->quirks & NO_GETMAXLUN)) {
    usb_device_request_t req;
    uint8_t lun = 0;
    req.bmRequestType = UT_READ_CLASS_INTERFACE;
    req.bRequest = kGetMaxLun;
    USETW(req.wValue, 0);
    USETW(req.wIndex, sc->ifaceno);
    USETW(req.wLength, 1);
    usbd_status err = usbd_do_request(sc->sc_udev, &req, &lun);
    if (err == USBD_NORMAL_COMPLETION) {
      // This is the highest unit number, not a count: 0 means one unit, 3 means units 0 to 3. A
      // device with a single unit may refuse the request, which is therefore no error.
      sc->maxlun = lun;
    } else {
      kern_log(LOG_DEBUG, "%s: Get Max Lun not supported (%s)\n", name_of(sc), usbd_errstr(err));
      sc->maxlun = 0;
    }
  }

  if (sc->transform == nullptr) panic("%s:%d: Unknown proto 0x%02x", __FILE__, __LINE__, sc->proto);

  memset(sc->cam_scsi_sense, 0, sizeof sc->cam_scsi_sense);
  sc->cam_scsi_sense[0] = 0x03;  // REQUEST SENSE
  memset(sc->cam_scsi_test_unit_ready, 0, sizeof sc->cam_scsi_test_unit_ready);
  // Comes after the pipes, transfers and function pointers are ready, because commands from CAM
  // can arrive once the device is registered there.
  if (umass_cam_attach_sim(sc) != 0) {
    (void)umass_detach(self);
    return ENXIO;
  }
  (void)umass_cam_attach(sc);
  sc->transfer_state_rec.state = TSTATE_IDLE;
  return 0;
}

// Also cleans up after a failed attach, so each piece is tested before use. The order matters:
// stop new stages, end the running ones, leave CAM, then free the transfers and close the pipes.
int umass_detach(device_t self) {
  auto *sc = static_cast<struct umass_softc *>(device_get_softc(self));
  int err = 0;
  // Set before the aborts, whose completions run the state function: with the flag up they finish
  // the command and do not submit another stage on a pipe that is going away.
  sc->flags |= UMASS_FLAGS_GONE;
  if (sc->sc_udev != nullptr) (void)usbd_abort_default_pipe(sc->sc_udev);
  if (sc->bulkout_pipe != nullptr) (void)usbd_abort_pipe(sc->bulkout_pipe);
  if (sc->bulkin_pipe != nullptr) (void)usbd_abort_pipe(sc->bulkin_pipe);
  if (sc->intrin_pipe != nullptr) (void)usbd_abort_pipe(sc->intrin_pipe);
  (void)_callout_stop_safe(&sc->cam_scsi_rescan_ch, 1);
  // A non-null transform shows that attach got as far as choosing the transport; before that point
  // nothing was registered with CAM.
  if (sc->transform != nullptr) err = umass_cam_detach_sim(sc);
  for (auto &x : sc->transfer_xfer) {
    if (x != nullptr) (void)usbd_free_xfer(x);
    // Cleared, like the pipes below, so that a second call finds nothing left to free.
    x = nullptr;
  }
  if (sc->bulkout_pipe != nullptr) (void)usbd_close_pipe(sc->bulkout_pipe);
  if (sc->bulkin_pipe != nullptr) (void)usbd_close_pipe(sc->bulkin_pipe);
  if (sc->intrin_pipe != nullptr) (void)usbd_close_pipe(sc->intrin_pipe);
  sc->bulkout_pipe = sc->bulkin_pipe = sc->intrin_pipe = nullptr;
  return err;
}

}  // extern "C"

namespace {

const kobj_method_entry umass_methods[] = {
    KOBJMETHOD(device_probe, umass_match),
    KOBJMETHOD(device_attach, umass_attach),
    KOBJMETHOD(device_detach, umass_detach),
    KOBJMETHOD_END,
};

}  // namespace

devclass_t umass_devclass;

DEFINE_CLASS_0(umass, umass_driver, umass_methods, sizeof(struct umass_softc));
// Registered on uhub, the name both hub drivers share, so storage devices attach below the root
// hub and below external hubs.
DRIVER_MODULE(umass, uhub, umass_driver, umass_devclass, usbd_driver_load, nullptr);
