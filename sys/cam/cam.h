#pragma once
// The common access method: the address of a logical unit, the status and
// flag codes of a control block, and the scheduling record that every
// queued object (control block, peripheral, device) carries.

#include <cstdint>

#include "sys/cdefs.h"
#include "sys/types.h"

typedef uint32_t path_id_t;
typedef uint32_t target_id_t;
typedef uint32_t lun_id_t;

#define CAM_XPT_PATH_ID ((path_id_t)~0)
#define CAM_BUS_WILDCARD ((path_id_t)~0)
#define CAM_TARGET_WILDCARD ((target_id_t)~0)
#define CAM_LUN_WILDCARD ((lun_id_t)~0)

// A queue position: lower priority runs first, equal priorities by
// generation (older first).
struct cam_pinfo {
  uint32_t priority;
  uint32_t generation;
  int index;
};

#define CAM_UNQUEUED_INDEX -1
#define CAM_ACTIVE_INDEX -2
#define CAM_DONEQ_INDEX -3

#define CAM_PRIORITY_NORMAL 1
#define CAM_PRIORITY_CONFIG 5
#define CAM_PRIORITY_NONE ((uint32_t)-1)

// Status: bits 0-5 the code, the rest flags.
enum : uint32_t {
  CAM_REQ_INPROG = 0x00,
  CAM_REQ_CMP = 0x01,
  CAM_REQ_ABORTED = 0x02,
  CAM_UA_ABORT = 0x03,
  CAM_REQ_CMP_ERR = 0x04,
  CAM_BUSY = 0x05,
  CAM_REQ_INVALID = 0x06,
  CAM_PATH_INVALID = 0x07,
  CAM_DEV_NOT_THERE = 0x08,
  CAM_UA_TERMIO = 0x09,
  CAM_SEL_TIMEOUT = 0x0A,
  CAM_CMD_TIMEOUT = 0x0B,
  CAM_SCSI_STATUS_ERROR = 0x0C,
  CAM_MSG_REJECT_REC = 0x0D,
  CAM_SCSI_BUS_RESET = 0x0E,
  CAM_UNCOR_PARITY = 0x0F,
  CAM_AUTOSENSE_FAIL = 0x10,
  CAM_NO_HBA = 0x11,
  CAM_DATA_RUN_ERR = 0x12,
  CAM_UNEXP_BUSFREE = 0x13,
  CAM_SEQUENCE_FAIL = 0x14,
  CAM_CCB_LEN_ERR = 0x15,
  CAM_PROVIDE_FAIL = 0x16,
  CAM_BDR_SENT = 0x17,
  CAM_REQ_TERMIO = 0x18,
  CAM_UNREC_HBA_ERROR = 0x19,
  CAM_REQ_TOO_BIG = 0x1A,
  CAM_REQUEUE_REQ = 0x1B,
  CAM_IDE = 0x33,
  CAM_RESRC_UNAVAIL = 0x34,
  CAM_UNACKED_EVENT = 0x35,
  CAM_MESSAGE_RECV = 0x36,
  CAM_INVALID_CDB = 0x37,
  CAM_LUN_INVALID = 0x38,
  CAM_TID_INVALID = 0x39,
  CAM_FUNC_NOTAVAIL = 0x3A,
  CAM_NO_NEXUS = 0x3B,
  CAM_IID_INVALID = 0x3C,
  CAM_CDB_RECVD = 0x3D,
  CAM_LUN_ALRDY_ENA = 0x3E,
  CAM_SCSI_BUSY = 0x3F,

  CAM_STATUS_MASK = 0x3F,
  CAM_DEV_QFRZN = 0x40,
  CAM_AUTOSNS_VALID = 0x80,
  CAM_RELEASE_SIMQ = 0x100,
  CAM_SIM_QUEUED = 0x200,
};
typedef uint32_t cam_status;

// Control-block flags.
enum : uint32_t {
  CAM_CDB_POINTER = 0x01,
  CAM_CDB_PHYS = 0x04,
  CAM_NEGOTIATE = 0x08,
  CAM_DIS_AUTOSENSE = 0x20,
  CAM_DIR_IN = 0x40,
  CAM_DIR_OUT = 0x80,
  CAM_DIR_NONE = 0xC0,
  CAM_DIR_MASK = 0xC0,
  CAM_DEV_QFREEZE_OFF = 0x400,  // do not leave the device queue frozen on error
  CAM_DEV_QFREEZE = 0x800,
  CAM_HIGH_POWER = 0x1000,
  CAM_SENSE_PTR = 0x2000,
  CAM_SENSE_PHYS = 0x4000,
  CAM_TAG_ACTION_VALID = 0x8000,
  CAM_PASS_ERR_RECOVER = 0x10000,
  CAM_DATA_PHYS = 0x200000,
};

// Asynchronous events.
enum : uint32_t {
  AC_BUS_RESET = 0x01,
  AC_SENT_BDR = 0x10,
  AC_PATH_REGISTERED = 0x20,
  AC_PATH_DEREGISTERED = 0x40,
  AC_FOUND_DEVICE = 0x80,
  AC_LOST_DEVICE = 0x100,
  AC_TRANSFER_NEG = 0x200,
  AC_INQ_CHANGED = 0x400,
};
typedef uint32_t ac_code;

struct cam_path;
typedef void ac_callback_t(void *arg, uint32_t code, struct cam_path *path, void *args);

__BEGIN_DECLS
// The text of a status code ("CCB request completed without error"), or
// NULL for a code the table lacks.
const char *cam_status_text(cam_status status);
__END_DECLS
