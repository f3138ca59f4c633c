// USB mass storage as a CAM adapter: every device is a bus of its own with
// one target. SCSI commands are rewritten for the device's command set and
// run on its transport; failures fetch sense data, and the adapter works
// around devices that mishandle INQUIRY and unit attentions.

#include "cam/cam.h"
#include "cam/cam_ccb.h"
#include "cam/cam_sim.h"
#include "cam/cam_xpt.h"
#include "dev/usb/umass.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/systm.h"

// Requests enter at umass_cam_action. A SCSI command passes through scsi_io, the softc's transform
// and its transport, and comes back in umass_cam_cb; a failed one continues with REQUEST SENSE
// into umass_cam_sense_cb, and for one quirk with TEST UNIT READY into umass_cam_quirk_cb. The
// callback that ends the chain hands the request to xpt_done. Rewritten commands share the softc's
// single transfer_cmd buffer, so scsi_io accepts a command only while the transport is idle.
// umass_cam_attach_sim has to succeed before umass_cam_attach, whose rescan needs the registered
// bus.
extern devclass_t umass_devclass;

// Five bytes are listed and the language zeroes the other 31. scsi_io copies from this table when
// NO_INQUIRY keeps the command from the device.
extern "C" const uint8_t fake_inq_data[36] = {0x00, 0x80, 0x02, 0x02, 0x1f};

namespace {

constexpr uint8_t kTestUnitReady = 0x00;
constexpr uint8_t kRequestSense = 0x03;
constexpr uint8_t kInquiry = 0x12;
constexpr uint8_t kStartStopUnit = 0x1b;
constexpr uint8_t kPreventAllow = 0x1e;
constexpr uint8_t kReadCapacity = 0x25;
constexpr uint8_t kSynchronizeCache = 0x35;
constexpr uint8_t kShortInquiry = 36;
constexpr uint8_t kScsiCheckCondition = 0x02;
constexpr uint8_t kSenseIllegalRequest = 0x05;
constexpr uint8_t kSenseUnitAttention = 0x06;
// The valid flag tells CAM that sense_data is already filled, so the two bits are set together
// wherever a check condition is reported.
constexpr uint32_t kSenseValid = CAM_SCSI_STATUS_ERROR | CAM_AUTOSNS_VALID;

const char *name_of(struct umass_softc *sc) { return device_get_nameunit(sc->sc_dev); }

// CAM carries a command either inline in the request or behind a pointer. Reading cdb_bytes while
// CAM_CDB_POINTER is set would take the pointer's own bytes for an opcode.
uint8_t *command_of(union ccb *ccb) {
  struct ccb_scsiio *csio = &ccb->csio;
  return (ccb->ccb_h.flags & CAM_CDB_POINTER) ? csio->cdb_io.cdb_ptr : csio->cdb_io.cdb_bytes;
}

void umass_cam_sense_cb(struct umass_softc *sc, void *priv, int residue, int status);
void umass_cam_quirk_cb(struct umass_softc *sc, void *priv, int residue, int status);

// Completion for both SCSI commands and device resets, with the request as the private word. A
// failed SCSI command is not finished here: the request stays open until the sense callback.
void umass_cam_cb(struct umass_softc *sc, void *priv, int residue, int status) {
  auto *ccb = static_cast<union ccb *>(priv);
  struct ccb_scsiio *csio = &ccb->csio;
  if (sc->flags & UMASS_FLAGS_GONE) {
    ccb->ccb_h.status = CAM_TID_INVALID;
    xpt_done(ccb);
    return;
  }
  // The request is a union, so the residue may be stored only when it really is a SCSI I/O. It is
  // saved before the sense fetch, whose own residue umass_cam_sense_cb ignores.
  if (ccb->ccb_h.func_code == XPT_SCSI_IO) csio->resid = static_cast<uint32_t>(residue);
  switch (status) {
    case STATUS_CMD_OK:
      ccb->ccb_h.status = CAM_REQ_CMP;
      break;
    case STATUS_CMD_UNKNOWN:
    case STATUS_CMD_FAILED:
      if (ccb->ccb_h.func_code == XPT_SCSI_IO) {
        unsigned char *rcmd;
        int rcmdlen;
        // Sense goes into the request's own buffer, and no further.
        const uint8_t len = csio->sense_len < sizeof csio->sense_data ? csio->sense_len
                                                                      : static_cast<uint8_t>(sizeof csio->sense_data);
        // The opcode and the allocation length are refilled for this request. With a sense_len of
        // 18 and a larger sense_data, byte 4 and the transfer length are both 18.
        sc->cam_scsi_sense[0] = kRequestSense;
        sc->cam_scsi_sense[4] = len;
        // Opcode 0x03 is in the UFI, ATAPI and RBC lists, and the SCSI transform passes it
        // through. Dropping it from a list would turn an ordinary command failure into this panic.
        if (sc->transform(sc, sc->cam_scsi_sense, sizeof sc->cam_scsi_sense, &rcmd, &rcmdlen) != 1)
          panic("transform(REQUEST_SENSE) failed");
        sc->transfer(sc, ccb->ccb_h.target_lun, rcmd, rcmdlen, &csio->sense_data, len, DIR_IN, ccb->ccb_h.timeout,
                     umass_cam_sense_cb, ccb);
        // The request now belongs to the sense transfer. Going on to xpt_done here would complete
        // it twice.
        return;
      }
      if (ccb->ccb_h.func_code == XPT_RESET_DEV) {
        ccb->ccb_h.status = CAM_REQ_CMP_ERR;
        break;
      }
      panic("umass_cam_cb called for func_code %d", ccb->ccb_h.func_code);
    case STATUS_WIRE_FAILED:
      ccb->ccb_h.status = CAM_REQ_CMP_ERR;
      break;
    default:
      panic("%s: Unknown status %d in umass_cam_cb", name_of(sc), status);
  }
  xpt_done(ccb);
}

// Decides the request's final status from the sense key, which is the low four bits of byte 2.
void umass_cam_sense_cb(struct umass_softc *sc, void *priv, int, int status) {
  auto *ccb = static_cast<union ccb *>(priv);
  struct ccb_scsiio *csio = &ccb->csio;
  // Relies on the order of the STATUS_ values: of the four, only STATUS_WIRE_FAILED (3) lies above
  // STATUS_CMD_FAILED (2). A sense command that ends as unknown or failed still has its data
  // examined.
  if ((sc->flags & UMASS_FLAGS_GONE) || status > STATUS_CMD_FAILED) {
    ccb->ccb_h.status = CAM_AUTOSENSE_FAIL;
    xpt_done(ccb);
    return;
  }
  const uint8_t key = csio->sense_data.bytes[2] & 0x0f;
  const uint8_t opcode = command_of(ccb)[0];
  // Key 0 means there is no error to report, so the command counts as completed. Under
  // RS_NO_CLEAR_UA an INQUIRY that met a unit attention is also taken as completed.
  if (((sc->quirks & RS_NO_CLEAR_UA) && opcode == kInquiry && key == kSenseUnitAttention) || key == 0) {
    ccb->ccb_h.status = CAM_REQ_CMP;
  } else if ((sc->quirks & RS_NO_CLEAR_UA) && opcode == kReadCapacity && key == kSenseUnitAttention) {
    // The unit attention stays until a command clears it.
    ccb->ccb_h.status = kSenseValid;
    csio->scsi_status = kScsiCheckCondition;
    unsigned char *rcmd;
    int rcmdlen;
    // TEST UNIT READY has to get through every transform for this path to work. Opcode 0x00 is in
    // all three lists, and under NO_TEST_UNIT_READY the SCSI, UFI and ATAPI transforms replace it
    // with START STOP UNIT and still return 1.
    if (sc->transform(sc, sc->cam_scsi_test_unit_ready, sizeof sc->cam_scsi_test_unit_ready, &rcmd, &rcmdlen) != 1)
      panic("transform(TEST_UNIT_READY) failed");
    // No data buffer is passed, so the sense data already fetched for READ CAPACITY stays in the
    // request for CAM to read.
    sc->transfer(sc, ccb->ccb_h.target_lun, rcmd, rcmdlen, nullptr, 0, DIR_NONE, ccb->ccb_h.timeout,
                 umass_cam_quirk_cb, ccb);
    return;
  } else {
    ccb->ccb_h.status = kSenseValid;
    csio->scsi_status = kScsiCheckCondition;
  }
  xpt_done(ccb);
}

// The outcome of the TEST UNIT READY is ignored; it was sent for its effect on the device. The
// request still ends as the check condition that READ CAPACITY earned, so CAM sees the original
// error.
void umass_cam_quirk_cb(struct umass_softc *sc, void *priv, int, int) {
  auto *ccb = static_cast<union ccb *>(priv);
  if (sc->flags & UMASS_FLAGS_GONE) {
    ccb->ccb_h.status = CAM_TID_INVALID;
  } else {
    ccb->ccb_h.status = kSenseValid;
    ccb->csio.scsi_status = kScsiCheckCondition;
  }
  xpt_done(ccb);
}

// Ends the scan begun by umass_cam_rescan. The path is freed first because its pointer is read
// from the request.
void umass_cam_rescan_callback(struct cam_periph *, union ccb *ccb) {
  xpt_free_path(ccb->ccb_h.path);
  xpt_free_ccb(ccb);
}

// Starts one SCSI command, or answers it here without touching the device. Each branch either
// calls xpt_done or hands the request to the transport with umass_cam_cb, never both.
void scsi_io(struct umass_softc *sc, union ccb *ccb) {
  struct ccb_scsiio *csio = &ccb->csio;
  // Starting a second command would overwrite the transfer record and transfer_cmd while the first
  // still uses them, so this one is returned as busy.
  if (sc->transfer_state_rec.state != TSTATE_IDLE) {
    ccb->ccb_h.status = CAM_SCSI_BUSY;
    xpt_done(ccb);
    return;
  }
  int dir = DIR_NONE;
  switch (ccb->ccb_h.flags & CAM_DIR_MASK) {
    case CAM_DIR_IN: dir = DIR_IN; break;
    case CAM_DIR_OUT: dir = DIR_OUT; break;
    default: break;
  }
  // Set before the transfer starts, because the completion callbacks replace this status with the
  // final one.
  ccb->ccb_h.status = CAM_REQ_INPROG | CAM_SIM_QUEUED;
  uint8_t *cmd = command_of(ccb);
  unsigned char *rcmd = nullptr;
  int rcmdlen = 0;
  switch (sc->transform(sc, cmd, csio->cdb_len, &rcmd, &rcmdlen)) {
    case 1: {
      // Bit 0 of byte 1 asks for a vital product data page. Both quirks answer that with a made-up
      // ILLEGAL REQUEST. This test must precede the plain NO_INQUIRY case, which would otherwise
      // return the standard data for a page request.
      if ((sc->quirks & (NO_INQUIRY | NO_INQUIRY_EVPD)) && cmd[0] == kInquiry && (cmd[1] & 0x01)) {
        memset(&csio->sense_data, 0, sizeof csio->sense_data);
        csio->sense_data.bytes[0] = 0x70;  // current error, fixed format
        csio->sense_data.bytes[2] = kSenseIllegalRequest;
        // Additional sense length: 10 bytes follow the first 8, giving 18 in total, which covers
        // byte 12 set below.
        csio->sense_data.bytes[7] = 10;
        csio->sense_data.bytes[12] = 0x24;  // invalid field in the command
        csio->scsi_status = kScsiCheckCondition;
        ccb->ccb_h.status = kSenseValid;
        xpt_done(ccb);
        return;
      }
      if ((sc->quirks & NO_INQUIRY) && cmd[0] == kInquiry) {
        // No more of the fixed answer than the request's buffer holds.
        const uint32_t n = csio->dxfer_len < sizeof fake_inq_data ? csio->dxfer_len : sizeof fake_inq_data;
        if (csio->data_ptr != nullptr) memcpy(csio->data_ptr, fake_inq_data, n);
        csio->scsi_status = 0;
        ccb->ccb_h.status = CAM_REQ_CMP;
        xpt_done(ccb);
        return;
      }
      // A short INQUIRY is never longer than the buffer it reads into.
      if ((sc->quirks & FORCE_SHORT_INQUIRY) && cmd[0] == kInquiry && csio->dxfer_len > kShortInquiry)
        csio->dxfer_len = kShortInquiry;
      sc->transfer(sc, ccb->ccb_h.target_lun, rcmd, rcmdlen, csio->data_ptr, static_cast<int>(csio->dxfer_len), dir,
                   ccb->ccb_h.timeout, umass_cam_cb, ccb);
      return;
    }
    // The transform asked for the command to be skipped: the request completes as successful and
    // nothing goes to the device.
    case -1:
      ccb->ccb_h.status = CAM_REQ_CMP;
      xpt_done(ccb);
      return;
    // The command is not in the device's set. Nothing was sent, so there is no sense data to
    // fetch.
    default:
      ccb->ccb_h.status = CAM_REQ_INVALID;
      xpt_done(ccb);
      return;
  }
}

// Copies a command into the 12-byte buffer, zero-padded.
void pad12(struct umass_softc *sc, unsigned char *cmd, int cmdlen, unsigned char **rcmd, int *rcmdlen) {
  // Clearing all 16 bytes first removes what an earlier command left. A 6-byte command then has
  // zeros in bytes 6 to 11, and input beyond 12 bytes is cut off.
  memset(sc->transfer_cmd, 0, sizeof sc->transfer_cmd);
  memcpy(sc->transfer_cmd, cmd, static_cast<size_t>(cmdlen < 12 ? cmdlen : 12));
  *rcmd = sc->transfer_cmd;
  *rcmdlen = 12;
}

// START STOP UNIT with the start bit, in place of TEST UNIT READY.
void start_unit(struct umass_softc *sc, int len, unsigned char **rcmd, int *rcmdlen) {
  // The callers pass the length their transport is to send, 12 for UFI and ATAPI. It must not
  // exceed the 16 bytes of transfer_cmd.
  memset(sc->transfer_cmd, 0, sizeof sc->transfer_cmd);
  sc->transfer_cmd[0] = kStartStopUnit;
  sc->transfer_cmd[4] = 1;
  *rcmd = sc->transfer_cmd;
  *rcmdlen = len;
}

// The array's length is deduced from its type, so opcodes can be added to a list without keeping a
// count.
template <size_t N>
bool in(uint8_t opcode, const uint8_t (&set)[N]) {
  for (uint8_t o : set)
    if (o == opcode) return true;
  return false;
}

// The three lists decide what their transforms let through; an opcode left out ends as
// CAM_REQ_INVALID. None holds the 6-byte READ (0x08) or WRITE (0x0a), which fits the PIM_NO_6_BYTE
// flag reported to CAM.
const uint8_t kUfiCommands[] = {0x00, 0x01, 0x03, 0x04, 0x12, 0x1b, 0x1d, 0x1e, 0x23, 0x25,
                                0x28, 0x2a, 0x2b, 0x2e, 0x2f, 0x55, 0x5a, 0xa8, 0xaa};
const uint8_t kAtapiCommands[] = {0x00, 0x01, 0x03, 0x12, 0x1b, 0x1d, 0x1e, 0x25, 0x28, 0x2a, 0x2b, 0x35,
                                  0x3c, 0x42, 0x43, 0x44, 0x47, 0x48, 0x49, 0x4b, 0x51, 0x52, 0x54, 0x55,
                                  0x59, 0x5a, 0x5b, 0x5c, 0x5d, 0xa1, 0xa5, 0xa6, 0xad, 0xbb, 0xe5};
const uint8_t kRbcCommands[] = {0x00, 0x03, 0x12, 0x1b, 0x1e, 0x25, 0x28, 0x2a, 0x2f, 0x35, 0x3b, 0x55, 0x5a};

}  // namespace

extern "C" {

// Passes commands through by default, pointing rcmd at the caller's own bytes. The rewritten cases
// use transfer_cmd instead, so the caller's command is never modified.
int umass_scsi_transform(struct umass_softc *sc, unsigned char *cmd, int cmdlen, unsigned char **rcmd,
                         int *rcmdlen) {
  if (cmd[0] == kTestUnitReady && (sc->quirks & NO_TEST_UNIT_READY)) {
    start_unit(sc, static_cast<int>(sizeof sc->transfer_cmd), rcmd, rcmdlen);
    return 1;
  }
  // Only INQUIRY is shortened: byte 4 of TEST UNIT READY is reserved, and
  // an allocation length already below the short one is left alone, as the
  // data length is (see scsi_io).
  if (cmd[0] == kInquiry && (sc->quirks & FORCE_SHORT_INQUIRY)) {
    // Bounded by the 16 bytes of transfer_cmd. The command keeps its own length here, without
    // padding to 12.
    const int n = cmdlen < 16 ? cmdlen : 16;
    memcpy(sc->transfer_cmd, cmd, static_cast<size_t>(n));
    // Never more than the caller's buffer holds: a shorter request stays as asked.
    if (sc->transfer_cmd[4] > kShortInquiry) sc->transfer_cmd[4] = kShortInquiry;
    *rcmd = sc->transfer_cmd;
    *rcmdlen = n;
    return 1;
  }
  if (cmd[0] == kPreventAllow || cmd[0] == kSynchronizeCache) return -1;
  *rcmd = cmd;
  *rcmdlen = cmdlen;
  return 1;
}

// The quirk test comes before the list, since 0x00 is itself listed and would otherwise be sent
// unchanged.
int umass_ufi_transform(struct umass_softc *sc, unsigned char *cmd, int cmdlen, unsigned char **rcmd,
                        int *rcmdlen) {
  if (cmd[0] == kTestUnitReady && (sc->quirks & NO_TEST_UNIT_READY)) {
    start_unit(sc, 12, rcmd, rcmdlen);
    return 1;
  }
  if (!in(cmd[0], kUfiCommands)) {
    printf("%s: Unsupported UFI command 0x%02x\n", name_of(sc), cmd[0]);
    return 0;
  }
  pad12(sc, cmd, cmdlen, rcmd, rcmdlen);
  return 1;
}

int umass_atapi_transform(struct umass_softc *sc, unsigned char *cmd, int cmdlen, unsigned char **rcmd,
                          int *rcmdlen) {
  if (cmd[0] == kTestUnitReady && (sc->quirks & NO_TEST_UNIT_READY)) {
    start_unit(sc, 12, rcmd, rcmdlen);
    return 1;
  }
  if (!in(cmd[0], kAtapiCommands)) {
    printf("%s: Unsupported ATAPI command 0x%02x\n", name_of(sc), cmd[0]);
    return 0;
  }
  // Padding comes first, so the length is then shortened in the copy: an allocation length of 255
  // becomes 36, while 20 stays 20.
  pad12(sc, cmd, cmdlen, rcmd, rcmdlen);
  // As for SCSI: a shorter allocation length is the caller's buffer and stays.
  if (cmd[0] == kInquiry && (sc->quirks & FORCE_SHORT_INQUIRY) && sc->transfer_cmd[4] > kShortInquiry)
    sc->transfer_cmd[4] = kShortInquiry;
  return 1;
}

int umass_rbc_transform(struct umass_softc *sc, unsigned char *cmd, int cmdlen, unsigned char **rcmd,
                        int *rcmdlen) {
  if (!in(cmd[0], kRbcCommands)) {
    printf("%s: Unsupported RBC command 0x%02x", name_of(sc), cmd[0]);
    printf("\n");
    return 0;
  }
  // A 6- or 10-byte command grows to 12 bytes under the quirk. One already 12 bytes or longer is
  // passed on in place.
  if ((sc->quirks & RBC_PAD_TO_12) && cmdlen <= 11) {
    pad12(sc, cmd, cmdlen, rcmd, rcmdlen);
    return 1;
  }
  *rcmd = cmd;
  *rcmdlen = cmdlen;
  return 1;
}

// Builds the adapter in three steps and undoes the finished ones on failure. The queue has one
// slot, matching a transport that runs one command at a time.
int umass_cam_attach_sim(struct umass_softc *sc) {
  struct cam_devq *devq = cam_simq_alloc(1);
  if (devq == nullptr) return ENOMEM;
  const int unit = device_get_unit(sc->sc_dev);
  sc->umass_sim = cam_sim_alloc(umass_cam_action, umass_cam_poll, "umass-sim", sc, static_cast<uint32_t>(unit), 1, 0,
                                devq);
  if (sc->umass_sim == nullptr) {
    // No adapter exists yet to own the queue, so it is freed directly. Later failures use
    // cam_sim_free with 1, which releases the queue along with the adapter.
    cam_simq_free(devq);
    return ENOMEM;
  }
  if (xpt_bus_register(sc->umass_sim, static_cast<uint32_t>(unit)) != 0) {
    cam_sim_free(sc->umass_sim, 1);
    // umass_cam_detach_sim takes a null pointer to mean there is nothing to remove, so a stale one
    // would be freed again.
    sc->umass_sim = nullptr;
    return ENOMEM;
  }
  return 0;
}

int umass_cam_attach(struct umass_softc *sc) {
  if (bootverbose)
    printf("%s:%d:%d:%d: Attached to scbus%d\n", name_of(sc), cam_sim_path(sc->umass_sim),
           device_get_unit(sc->sc_dev), -1, cam_sim_path(sc->umass_sim));
  // Delays the scan by a fifth of a second: with hz at 100 that is 20 ticks. No scan is scheduled
  // here while the system is still booting.
  if (!cold) (void)callout_reset(&sc->cam_scsi_rescan_ch, hz / 5, umass_cam_rescan, sc);
  return 0;
}

// Runs from the callout, so it must not sleep and takes the non-waiting allocation. If that fails,
// the scan is dropped and not retried here.
void umass_cam_rescan(void *addr) {
  auto *sc = static_cast<struct umass_softc *>(addr);
  union ccb *ccb = xpt_alloc_ccb_nowait();
  if (ccb == nullptr) return;
  struct cam_path *path;
  // The wildcards make the scan cover the whole bus. On failure no path exists, so only the
  // request is freed.
  if (xpt_create_path(&path, nullptr, cam_sim_path(sc->umass_sim), CAM_TARGET_WILDCARD, CAM_LUN_WILDCARD) !=
      CAM_REQ_CMP) {
    xpt_free_ccb(ccb);
    return;
  }
  xpt_setup_ccb(&ccb->ccb_h, path, 5);
  ccb->ccb_h.func_code = XPT_SCAN_BUS;
  ccb->ccb_h.cbfcnp = umass_cam_rescan_callback;
  ccb->crcn.flags = 0;
  xpt_action(ccb);
}

// The bus is deregistered before the adapter is freed, so CAM no longer refers to it. On EBUSY the
// adapter and its pointer stay intact and the call can be repeated.
int umass_cam_detach_sim(struct umass_softc *sc) {
  if (sc->umass_sim == nullptr) return 0;
  if (xpt_bus_deregister(cam_sim_path(sc->umass_sim)) != CAM_REQ_CMP) return EBUSY;
  cam_sim_free(sc->umass_sim, 1);
  sc->umass_sim = nullptr;
  return 0;
}

void umass_cam_poll(struct cam_sim *) {
  auto *sc = static_cast<struct umass_softc *>(devclass_get_softc(umass_devclass, 0));
  if (sc == nullptr || sc->iface == nullptr) return;
  struct usbd_dev_rec *dev;
  usbd_interface2device_handle(sc->iface, &dev);
  usbd_dopoll(dev);
}

// Entry point for CAM requests. SCSI commands and device resets return early because their
// callbacks complete them; the cases that break out of the switch are completed by the xpt_done at
// the end.
void umass_cam_action(struct cam_sim *sim, union ccb *ccb) {
  auto *sc = static_cast<struct umass_softc *>(cam_sim_softc(sim));
  const uint32_t fc = ccb->ccb_h.func_code;
  if (sc != nullptr && (sc->flags & UMASS_FLAGS_GONE)) {
    ccb->ccb_h.status = CAM_TID_INVALID;
    xpt_done(ccb);
    return;
  }
  // Without a softc, requests that need a device are refused here, which is what lets the later
  // cases use sc unchecked. A wildcard path inquiry or no-op goes on, so the path inquiry below
  // tests sc itself.
  if (sc == nullptr) {
    switch (fc) {
      case XPT_NOOP:
      case XPT_PATH_INQ:
        if (ccb->ccb_h.target_id == CAM_TARGET_WILDCARD) break;
        ccb->ccb_h.status = CAM_TID_INVALID;
        xpt_done(ccb);
        return;
      case XPT_GET_TRAN_SETTINGS:
      case XPT_SET_TRAN_SETTINGS:
      case XPT_CALC_GEOMETRY:
      case XPT_SCSI_IO:
      case XPT_RESET_DEV:
        printf("%s:%d:%d:%d:func_code 0x%04x: Invalid target (target needed)\n", "umass-sim", cam_sim_path(sim),
               static_cast<int>(ccb->ccb_h.target_id), static_cast<int>(ccb->ccb_h.target_lun), fc);
        ccb->ccb_h.status = CAM_TID_INVALID;
        xpt_done(ccb);
        return;
      default:
        break;
    }
  }
  switch (fc) {
    case XPT_SCSI_IO:
      scsi_io(sc, ccb);
      return;
    case XPT_PATH_INQ: {
      struct ccb_pathinq *cpi = &ccb->cpi;
      cpi->version_num = 1;
      cpi->hba_inquiry = 0;
      cpi->target_sprt = 0;
      cpi->hba_misc = PIM_NO_6_BYTE;
      cpi->hba_eng_cnt = 0;
      // The device is target 0 and the initiator takes id 1, so the highest id on the bus is the
      // host's own.
      cpi->max_target = UMASS_SCSIID_HOST;
      cpi->initiator_id = UMASS_SCSIID_HOST;
      strncpy(cpi->sim_vid, "Halvern", SIM_IDLEN);
      strncpy(cpi->hba_vid, "USB SCSI", HBA_IDLEN);
      strncpy(cpi->dev_name, cam_sim_name(sim), DEV_IDLEN);
      cpi->unit_number = cam_sim_unit(sim);
      cpi->bus_id = sc != nullptr ? static_cast<uint32_t>(device_get_unit(sc->sc_dev)) : cam_sim_bus(sim);
      if (sc == nullptr)
        cpi->base_transfer_speed = 1000;
      else if (sc->quirks & FLOPPY_SPEED)
        cpi->base_transfer_speed = 20;
      else if (usbd_get_speed(sc->sc_udev) == USB_SPEED_HIGH)
        cpi->base_transfer_speed = 40000;
      else
        cpi->base_transfer_speed = 1000;
      // This is the highest unit number, not a count: 0 means a single unit.
      cpi->max_lun = sc != nullptr ? static_cast<uint32_t>(sc->maxlun) : 0;
      ccb->ccb_h.status = CAM_REQ_CMP;
      break;
    }
    case XPT_RESET_DEV:
      ccb->ccb_h.status = CAM_REQ_INPROG;
      // Completion comes through umass_cam_cb, which gives CAM_REQ_CMP on success and
      // CAM_REQ_CMP_ERR on failure, with no sense fetch for a reset.
      umass_reset(sc, umass_cam_cb, ccb);
      return;
    case XPT_GET_TRAN_SETTINGS:
      ccb->cts.valid = 0;
      ccb->cts.flags = 0;
      ccb->ccb_h.status = CAM_REQ_CMP;
      break;
    case XPT_CALC_GEOMETRY: {
      struct ccb_calc_geometry *ccg = &ccb->ccg;
      if (sc->proto & UMASS_PROTO_UFI) {
        ccg->heads = 2;
        // With 2 heads and 80 cylinders, 18 sectors per track give 2880 blocks and 9 give 1440.
        // Any size other than 2880 gets the 9-sector layout.
        ccg->secs_per_track = ccg->volume_size == 2880 ? 18 : 9;
        ccg->cylinders = 80;
        ccb->ccb_h.status = CAM_REQ_CMP;
      } else {
        // The helper fills in the geometry and sets the request's status itself, so none is
        // assigned here.
        cam_calc_geometry(ccg, 1);
      }
      break;
    }
    case XPT_NOOP:
      ccb->ccb_h.status = CAM_REQ_CMP;
      break;
    default:
      ccb->ccb_h.status = CAM_FUNC_NOTAVAIL;
      break;
  }
  xpt_done(ccb);
}

}  // extern "C"
