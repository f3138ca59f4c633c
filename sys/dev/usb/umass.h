#pragma once
// USB mass storage: the driver state shared by the two wire transports
// (Bulk-Only and Control/Bulk/Interrupt) and the CAM adapter that carries
// SCSI-style commands to them, rewritten for the device's command set.

#include "dev/usb/usbdi.h"
#include "sys/bus.h"
#include "sys/callout.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct cam_sim;
union ccb;

// Protocol word: wire protocol in the low byte, command set above it.
#define UMASS_PROTO_BBB 0x0001
#define UMASS_PROTO_CBI 0x0002
#define UMASS_PROTO_CBI_I 0x0004
#define UMASS_PROTO_WIRE 0x00ff
#define UMASS_PROTO_SCSI 0x0100
#define UMASS_PROTO_ATAPI 0x0200
#define UMASS_PROTO_UFI 0x0400
#define UMASS_PROTO_RBC 0x0800
#define UMASS_PROTO_COMMAND 0xff00

// Device quirks.
#define NO_TEST_UNIT_READY 0x0001
#define RS_NO_CLEAR_UA 0x0002
#define NO_START_STOP 0x0004
#define FORCE_SHORT_INQUIRY 0x0008
#define SHUTTLE_INIT 0x0010
#define ALT_IFACE_1 0x0020
#define FLOPPY_SPEED 0x0040
#define IGNORE_RESIDUE 0x0080
#define NO_GETMAXLUN 0x0100
#define WRONG_CSWSIG 0x0200
#define NO_INQUIRY 0x0400
#define NO_INQUIRY_EVPD 0x0800
#define RBC_PAD_TO_12 0x1000
#define NO_SYNCHRONIZE_CACHE 0x2000

// Transport states.
enum {
  TSTATE_ATTACH = 0,
  TSTATE_IDLE,
  TSTATE_BBB_COMMAND,
  TSTATE_BBB_DATA,
  TSTATE_BBB_DCLEAR,
  TSTATE_BBB_STATUS1,
  TSTATE_BBB_SCLEAR,
  TSTATE_BBB_STATUS2,
  TSTATE_BBB_RESET1,
  TSTATE_BBB_RESET2,
  TSTATE_BBB_RESET3,
  TSTATE_CBI_COMMAND,
  TSTATE_CBI_DATA,
  TSTATE_CBI_STATUS,
  TSTATE_CBI_DCLEAR,
  TSTATE_CBI_SCLEAR,
  TSTATE_CBI_RESET1,
  TSTATE_CBI_RESET2,
  TSTATE_CBI_RESET3,
  TSTATE_STATES
};

// Completion status handed to a command's callback.
#define STATUS_CMD_OK 0
#define STATUS_CMD_UNKNOWN 1
#define STATUS_CMD_FAILED 2
#define STATUS_WIRE_FAILED 3

// Data direction of a command.
#define DIR_NONE 0
#define DIR_IN 1
#define DIR_OUT 2

#define UMASS_BBB_CBW_SIZE 31
#define UMASS_BBB_CSW_SIZE 13
#define CBWSIGNATURE 0x43425355u  // "USBC"
#define CSWSIGNATURE 0x53425355u  // "USBS"
#define CSWSIGNATURE_OLYMPUS_C1 0x55425355u  // "USBU"
#define CBWFLAGS_IN 0x80
#define CSWSTATUS_GOOD 0
#define CSWSTATUS_FAILED 1
#define CSWSTATUS_PHASE 2

#define UMASS_MAX_TRANSFER_SIZE 65536
#define UMASS_TIMEOUT_EXTRA 5000  // ms added to a command's own time-out
#define UMASS_SCSIID_HOST 1  // the initiator's id on the adapter's bus
#define UMASS_SCSIID_DEVICE 0

// Transfer records, one per stage.
enum {
  XFER_BBB_CBW,
  XFER_BBB_DATA,
  XFER_BBB_DCLEAR,
  XFER_BBB_CSW1,
  XFER_BBB_CSW2,
  XFER_BBB_SCLEAR,
  XFER_BBB_RESET1,
  XFER_BBB_RESET2,
  XFER_BBB_RESET3,
  XFER_NR
};
// The CBI stages reuse the records.
#define XFER_CBI_CB XFER_BBB_CBW
#define XFER_CBI_DATA XFER_BBB_DATA
#define XFER_CBI_STATUS XFER_BBB_DCLEAR
#define XFER_CBI_DCLEAR XFER_BBB_CSW1
#define XFER_CBI_SCLEAR XFER_BBB_CSW2
#define XFER_CBI_RESET1 XFER_BBB_SCLEAR
#define XFER_CBI_RESET2 XFER_BBB_RESET1
#define XFER_CBI_RESET3 XFER_BBB_RESET2

struct umass_softc;
// A command's completion: its private word, the residue and the status.
typedef void (*umass_callback)(struct umass_softc *sc, void *priv, int residue, int status);
typedef void (*transfer_proc)(struct umass_softc *sc, int lun, void *cmd, int cmdlen, void *data, int datalen,
                              int dir, uint32_t timeout, umass_callback cb, void *priv);
typedef void (*wire_reset_proc)(struct umass_softc *sc, int status);
typedef void (*wire_state_proc)(struct usbd_xfer_rec *xfer, void *priv, usbd_status err);
// 1 send the rewritten command, 0 refuse it, -1 complete it unsent.
typedef int (*command_transform)(struct umass_softc *sc, unsigned char *cmd, int cmdlen, unsigned char **rcmd,
                                 int *rcmdlen);

struct umass_softc {
  device_t sc_dev;
  struct usbd_dev_rec *sc_udev;
  struct cam_sim *umass_sim;
  uint8_t flags;  // UMASS_FLAGS_*
  uint8_t drive;  // always 0
  uint16_t proto;
  uint16_t quirks;
  struct usbd_iface_rec *iface;
  int ifaceno;
  uint8_t bulkin;
  uint8_t bulkout;
  uint8_t intrin;
  struct usbd_pipe_rec *bulkin_pipe;
  struct usbd_pipe_rec *bulkout_pipe;
  struct usbd_pipe_rec *intrin_pipe;
  uint8_t cbw[UMASS_BBB_CBW_SIZE];
  uint8_t csw[UMASS_BBB_CSW_SIZE];
  uint8_t sbl[2];  // CBI status block: type and value, or ASC and ASCQ
  usb_device_request_t request;  // SETUP of the current control stage
  struct usbd_xfer_rec *transfer_xfer[XFER_NR];
  transfer_proc transfer;
  wire_reset_proc reset;
  wire_state_proc state;
  command_transform transform;
  struct {
    int dir;
    void *data;
    int datalen;
    int actlen;
    umass_callback callback;
    void *priv;
    int status;  // reported once a reset ends
    int state;
    uint32_t timeout;  // ms
  } transfer_state_rec;
  unsigned char cam_scsi_sense[6];
  unsigned char cam_scsi_test_unit_ready[6];
  unsigned char transfer_cmd[16];  // the rewritten command
  int maxlun;
  struct callout cam_scsi_rescan_ch;
};

#define UMASS_FLAGS_GONE 0x01

__BEGIN_DECLS
int umass_match(device_t self);
int umass_attach(device_t self);
int umass_detach(device_t self);
// The probe priority of an interface, filling the softc's protocol and
// quirks.
int umass_match_proto(struct umass_softc *sc, struct usbd_iface_rec *iface, struct usbd_dev_rec *udev);
// Chooses the transport and command set from the protocol word; false
// when the wire protocol is neither Bulk-Only nor CBI.
bool umass_set_transport(struct umass_softc *sc);
void umass_reset(struct umass_softc *sc, umass_callback cb, void *priv);

int umass_scsi_transform(struct umass_softc *sc, unsigned char *cmd, int cmdlen, unsigned char **rcmd,
                         int *rcmdlen);
int umass_ufi_transform(struct umass_softc *sc, unsigned char *cmd, int cmdlen, unsigned char **rcmd,
                        int *rcmdlen);
int umass_atapi_transform(struct umass_softc *sc, unsigned char *cmd, int cmdlen, unsigned char **rcmd,
                          int *rcmdlen);
int umass_rbc_transform(struct umass_softc *sc, unsigned char *cmd, int cmdlen, unsigned char **rcmd,
                        int *rcmdlen);

int umass_cam_attach_sim(struct umass_softc *sc);
int umass_cam_attach(struct umass_softc *sc);
int umass_cam_detach_sim(struct umass_softc *sc);
void umass_cam_action(struct cam_sim *sim, union ccb *ccb);
void umass_cam_poll(struct cam_sim *sim);
void umass_cam_rescan(void *addr);
extern const uint8_t fake_inq_data[36];
__END_DECLS
