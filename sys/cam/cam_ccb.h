/*
 * Defines the record that carries a request through the access method and its result back. A
 * caller fills the header and the body that func_code selects; the outcome comes back in the
 * header's status and in that same body. Every body starts with the header, so code can read the
 * function, address and flags before it knows which body is in use. The device-match patterns and
 * results and the tail of the path inquiry double as user layout, so their fields cannot be moved
 * freely.
 */
#pragma once
// The control block: one header and a body per function. This is the
// kernel's own record; the ioctls turn it into the user layout and back at
// the edge.

#include <cstdint>

#include "cam/cam.h"
#include "sys/callout.h"
#include "sys/time.h"
#include "sys/queue.h"

union ccb;
struct cam_periph;
struct cam_path;

// Function codes; bits 0x100 queued, 0x200 user control block, 0x400
// transport only, 0x800 device queued.
enum xpt_opcode : uint32_t {
  // XPT_FC_DEV_QUEUED is two bits (0x900) and includes XPT_FC_QUEUED, so test for it by comparing
  // the whole mask. XPT_SCAN_BUS (0x708) has a non-zero result under that mask, yet it is queued
  // without being device queued.
  XPT_FC_QUEUED = 0x100,
  XPT_FC_USER_CCB = 0x200,
  XPT_FC_XPT_ONLY = 0x400,
  XPT_FC_DEV_QUEUED = 0x800 | XPT_FC_QUEUED,

  XPT_NOOP = 0x000,
  // The class bits are part of the code: 0x901 is function 1 with the device-queued bits 0x900.
  // Compare whole codes when selecting a function.
  XPT_SCSI_IO = 0x901,
  XPT_GDEV_TYPE = 0x002,
  XPT_GDEVLIST = 0x003,
  XPT_PATH_INQ = 0x004,
  XPT_REL_SIMQ = 0x005,
  XPT_SASYNC_CB = 0x006,
  XPT_SCAN_BUS = 0x708,
  XPT_DEV_MATCH = 0x409,
  XPT_DEBUG = 0x00A,
  XPT_PATH_STATS = 0x00B,
  XPT_GDEV_STATS = 0x00C,
  XPT_ABORT = 0x010,
  XPT_RESET_BUS = 0x411,
  XPT_RESET_DEV = 0x912,
  XPT_SCAN_LUN = 0x714,
  XPT_GET_TRAN_SETTINGS = 0x015,
  XPT_SET_TRAN_SETTINGS = 0x016,
  XPT_CALC_GEOMETRY = 0x017,
  XPT_EN_LUN = 0x030,
  XPT_NOTIFY_ACK = 0x035,
  XPT_ACCEPT_TARGET_IO = 0x332,
  XPT_IMMED_NOTIFY = 0x334,
  // Engine inquiry: taken by the transport device, and answered 0x16 like
  // every function no part of the transport offers.
  XPT_ENG_INQ = 0x420,
  XPT_ENG_EXEC = 0x921,
  XPT_TARGET_IO = 0x931,
  XPT_CONT_TARGET_IO = 0x933,
};

typedef void ccb_callback_t(struct cam_periph *periph, union ccb *ccb);

// Pointer and number share storage, so storing one destroys the other, and the owner must remember
// which it stored.
union ccb_priv_entry {
  void *ptr;
  uint32_t field;
};

// The three link fields are separate, so membership of one kind of list does not disturb another.
// A block can be on only one list per link field at a time.
struct ccb_hdr {
  struct cam_pinfo pinfo;
  tailq_entry<ccb_hdr> xpt_links;  // the device's active list
  tailq_entry<ccb_hdr> sim_links;  // the completion queue, or the SIM's own
  slist_entry<ccb_hdr> periph_links;  // blocks handed to a waiting peripheral
  uint32_t retry_count;
  ccb_callback_t *cbfcnp;
  uint32_t func_code;
  // Holds a code in the low six bits and flags above them; mask with CAM_STATUS_MASK before
  // comparing with a code.
  uint32_t status;
  struct cam_path *path;
  // The address as plain numbers, next to the path pointer. Conversion from the user layout fills
  // these three and leaves path alone.
  path_id_t path_id;
  target_id_t target_id;
  lun_id_t target_lun;
  uint32_t flags;
  // Two scratch slots for the peripheral and two for the SIM, kept apart so that neither
  // overwrites the other's.
  union ccb_priv_entry periph_priv[2];
  union ccb_priv_entry sim_priv[2];
  uint32_t timeout;  // milliseconds
  struct callout timeout_ch;
};
using ccb_hdr_tailq_xpt = tailq<ccb_hdr, &ccb_hdr::xpt_links>;
using ccb_hdr_tailq_sim = tailq<ccb_hdr, &ccb_hdr::sim_links>;
using ccb_hdr_slist_periph = slist<ccb_hdr, &ccb_hdr::periph_links>;

// Conversion from the user layout cuts sense_len to this size, and the way back copies this many
// bytes whatever the length was.
#define SSD_FULL_SIZE 32
#define IOCDBLEN 16

struct scsi_sense_data {
  uint8_t bytes[SSD_FULL_SIZE];
};

// CAM_CDB_POINTER in the header flags tells which member is valid. A block converted from the user
// layout always uses cdb_bytes, because the conversion fetches the command and clears the flag.
union cdb_t {
  uint8_t *cdb_ptr;
  uint8_t cdb_bytes[IOCDBLEN];
};

#define MSG_SIMPLE_Q_TAG 0x20
#define MSG_ORDERED_Q_TAG 0x22
#define CAM_TAG_ACTION_NONE 0x00

// Body for SCSI commands and for continued target I/O: both functions share it in the user
// conversion.
struct ccb_scsiio {
  struct ccb_hdr ccb_h;
  union ccb *next_ccb;
  uint8_t *req_map;
  uint8_t *data_ptr;
  uint32_t dxfer_len;
  struct scsi_sense_data sense_data;
  uint8_t sense_len;
  // Number of command bytes in use. The user conversion refuses more than IOCDBLEN.
  uint8_t cdb_len;
  uint16_t sglist_cnt;
  uint8_t scsi_status;
  uint8_t sense_resid;
  uint32_t resid;
  union cdb_t cdb_io;
  uint8_t *msg_ptr;
  uint16_t msg_len;
  uint8_t tag_action;
  uint32_t tag_id;
  uint32_t init_id;
};

// Adapter inquiry flags.
enum : uint8_t { PI_TAG_ABLE = 0x02, PI_SDTR_ABLE = 0x10, PI_WIDE_16 = 0x20, PI_WIDE_32 = 0x40 };
// Adapter flags.
enum : uint8_t { PIM_SEQSCAN = 0x04, PIM_NO_6_BYTE = 0x08, PIM_NOBUSRESET = 0x10, PIM_NOINITIATOR = 0x20 };

#define SIM_IDLEN 16
#define HBA_IDLEN 16
#define DEV_IDLEN 16

// Everything from version_num to the end is copied to the user as raw bytes. Adding, moving or
// resizing a field there changes the user layout, and a pointer must not be put there.
struct ccb_pathinq {
  struct ccb_hdr ccb_h;
  uint8_t version_num;
  uint8_t hba_inquiry;
  uint8_t target_sprt;
  uint8_t hba_misc;
  uint16_t hba_eng_cnt;
  uint8_t vuhba_flags[14];
  uint32_t max_target;
  uint32_t max_lun;
  uint32_t async_flags;
  path_id_t hpath_id;
  target_id_t initiator_id;
  char sim_vid[SIM_IDLEN];
  char hba_vid[HBA_IDLEN];
  char dev_name[DEV_IDLEN];
  uint32_t unit_number;
  uint32_t bus_id;
  uint32_t base_transfer_speed;
};

#define SID_INQ_DATA_LEN 256
#define SID_SERIAL_LEN 252

struct ccb_getdev {
  struct ccb_hdr ccb_h;
  uint8_t inq_data[SID_INQ_DATA_LEN];
  uint8_t serial_num[SID_SERIAL_LEN];
  uint8_t serial_num_len;
};

// block_size and volume_size (in blocks) are the inputs; cam_calc_geometry fills in the rest.
// heads is one byte, so the 255 of the extended geometry is the most it can hold.
struct ccb_calc_geometry {
  struct ccb_hdr ccb_h;
  uint32_t block_size;
  uint64_t volume_size;
  uint32_t cylinders;
  uint8_t heads;
  uint8_t secs_per_track;
};

// Release flags.
enum : uint32_t {
  RELSIM_ADJUST_OPENINGS = 0x01,
  RELSIM_RELEASE_AFTER_TIMEOUT = 0x02,
  RELSIM_RELEASE_AFTER_CMDCMPLT = 0x04,
  RELSIM_RELEASE_AFTER_QEMPTY = 0x08,
};

struct ccb_relsim {
  struct ccb_hdr ccb_h;
  uint32_t release_flags;
  uint16_t openings;
  uint32_t release_timeout;
  uint32_t qfrozen_cnt;
};

struct ccb_setasync {
  struct ccb_hdr ccb_h;
  uint32_t event_enable;
  ac_callback_t *callback;
  void *callback_arg;
};

// Transfer settings.
enum : uint32_t {
  // Two sets of bits with overlapping values: the _VALID ones belong in valid, the settings and
  // _ENB ones in flags. 0x01 means a valid sync rate in the first and current settings in the
  // second.
  CCB_TRANS_SYNC_RATE_VALID = 0x01,
  CCB_TRANS_SYNC_OFFSET_VALID = 0x02,
  CCB_TRANS_BUS_WIDTH_VALID = 0x04,
  CCB_TRANS_DISC_VALID = 0x08,
  CCB_TRANS_TQ_VALID = 0x10,
  CCB_TRANS_CURRENT_SETTINGS = 0x01,
  CCB_TRANS_USER_SETTINGS = 0x02,
  CCB_TRANS_DISC_ENB = 0x04,
  CCB_TRANS_TAG_ENB = 0x08,
  // Width codes, not bit counts: the width is 8 shifted left by the code, so code 2 gives 32 bits.
  MSG_EXT_WDTR_BUS_8_BIT = 0,
  MSG_EXT_WDTR_BUS_16_BIT = 1,
  MSG_EXT_WDTR_BUS_32_BIT = 2,
};

struct ccb_trans_settings {
  struct ccb_hdr ccb_h;
  uint32_t valid;
  uint32_t flags;
  uint32_t sync_period;
  uint32_t sync_offset;
  uint32_t bus_width;
};

enum ccb_dev_list_status : uint32_t {
  CAM_GDEVLIST_LAST_DEVICE = 0,
  CAM_GDEVLIST_LIST_CHANGED = 1,
  CAM_GDEVLIST_MORE_DEVS = 2,
  CAM_GDEVLIST_ERROR = 3,
};

// The user conversion carries generation, index and status both ways, so a caller can hand back
// the position it was given to continue a listing.
struct ccb_getdevlist {
  struct ccb_hdr ccb_h;
  char periph_name[DEV_IDLEN];
  uint32_t unit_number;
  uint32_t generation;
  uint32_t index;
  uint32_t status;
};

struct ccb_pathstats {
  struct ccb_hdr ccb_h;
  struct timeval last_reset;
};

struct ccb_getdevstats {
  struct ccb_hdr ccb_h;
  int dev_openings;
  int dev_active;
  int devq_openings;
  int devq_queued;
  int held;
  int maxtags;
  int mintags;
  struct timeval last_reset;
};

struct ccb_abort {
  struct ccb_hdr ccb_h;
  union ccb *abort_ccb;
};

// Device-table matches: the patterns and results are the user layout
// (fixed-width, the same on every target).
enum dev_match_type : uint32_t { DEV_MATCH_PERIPH = 0, DEV_MATCH_DEVICE = 1, DEV_MATCH_BUS = 2 };

// Three separate sets, one for each pattern type, so equal values such as DEV_MATCH_NAME's
// neighbours in the bus set must not be mixed. Each _ANY value is the union of its set's bits:
// 0x1F is 0x01 + 0x02 + 0x04 + 0x08 + 0x10.
enum : uint32_t {
  PERIPH_MATCH_PATH = 0x01,
  PERIPH_MATCH_TARGET = 0x02,
  PERIPH_MATCH_LUN = 0x04,
  PERIPH_MATCH_NAME = 0x08,
  PERIPH_MATCH_UNIT = 0x10,
  PERIPH_MATCH_ANY = 0x1F,
  DEV_MATCH_PATH = 0x1,
  DEV_MATCH_TARGET = 0x2,
  DEV_MATCH_LUN = 0x4,
  DEV_MATCH_INQUIRY = 0x8,
  DEV_MATCH_ANY = 0xF,
  BUS_MATCH_PATH = 0x1,
  BUS_MATCH_NAME = 0x2,
  BUS_MATCH_UNIT = 0x4,
  BUS_MATCH_BUS_ID = 0x8,
  BUS_MATCH_ANY = 0xF,
};

struct periph_match_pattern {
  char periph_name[DEV_IDLEN];
  uint32_t unit_number;
  uint32_t path_id;
  uint32_t target_id;
  uint32_t target_lun;
  uint32_t flags;
};

// The inquiry pattern of a device pattern, with its strings inline.
struct match_inquiry_pattern {
  // The string sizes are the 8, 16 and 4 characters of the SCSI inquiry fields plus a NUL each.
  uint8_t type;
  uint8_t media_type;
  char vendor[9];
  char product[17];
  char revision[5];
};

struct device_match_pattern {
  uint32_t path_id;
  uint32_t target_id;
  uint32_t target_lun;
  struct match_inquiry_pattern inq_pat;
  uint32_t flags;
};

struct bus_match_pattern {
  uint32_t path_id;
  char dev_name[DEV_IDLEN];
  uint32_t unit_number;
  uint32_t bus_id;
  uint32_t flags;
};

// type selects the union member. There are no pointers or 64-bit fields inside, which keeps the
// size the same on 32- and 64-bit targets.
struct dev_match_pattern {
  uint32_t type;
  union {
    struct periph_match_pattern periph_pattern;
    struct device_match_pattern device_pattern;
    struct bus_match_pattern bus_pattern;
  } pattern;
};
// The device pattern is the largest member: 12 bytes of address, 33 of inquiry pattern, 3 of
// padding and 4 of flags make 52, and type adds 4.
static_assert(sizeof(struct dev_match_pattern) == 56);

struct periph_match_result {
  char periph_name[DEV_IDLEN];
  uint32_t unit_number;
  uint32_t path_id;
  uint32_t target_id;
  uint32_t target_lun;
};

#define DEV_RESULT_UNCONFIGURED 0x1

struct device_match_result {
  uint32_t path_id;
  uint32_t target_id;
  uint32_t target_lun;
  uint8_t inq_data[SID_INQ_DATA_LEN];
  uint32_t flags;
};

struct bus_match_result {
  uint32_t path_id;
  char dev_name[DEV_IDLEN];
  uint32_t unit_number;
  uint32_t bus_id;
};

struct dev_match_result {
  uint32_t type;
  union {
    struct periph_match_result periph_result;
    struct device_match_result device_result;
    struct bus_match_result bus_result;
  } result;
};
// Here too the device result decides the size: 12 + 256 + 4 = 272 bytes, plus 4 for type.
static_assert(sizeof(struct dev_match_result) == 276);

enum ccb_dev_match_status : uint32_t {
  CAM_DEV_MATCH_LAST = 0,
  CAM_DEV_MATCH_MORE = 1,
  CAM_DEV_MATCH_LIST_CHANGED = 2,
  CAM_DEV_MATCH_SIZE_ERROR = 3,
  CAM_DEV_MATCH_ERROR = 4,
};

// Position kinds of a resumable match.
enum : uint32_t {
  CAM_DEV_POS_NONE = 0x000,
  CAM_DEV_POS_BUS = 0x001,
  CAM_DEV_POS_TARGET = 0x002,
  CAM_DEV_POS_DEVICE = 0x004,
  CAM_DEV_POS_PERIPH = 0x008,
  CAM_DEV_POS_PDPTR = 0x010,
  // Separates the kind of walk (EDT or PDRV) from the low bits, which tell how deep the position
  // goes.
  CAM_DEV_POS_TYPEMASK = 0xf00,
  CAM_DEV_POS_EDT = 0x100,
  CAM_DEV_POS_PDRV = 0x200,
};

// Where a match stopped. The slots are handles the transport checks
// against the live tree when the walk resumes, never addresses: bus path
// id, target id, logical unit, peripheral unit and peripheral-driver index.
struct ccb_dm_cookie {
  uint32_t position_type;
  uint32_t generations[4];
  uint32_t cookie[5];
};
// Indexes into generations and cookie of ccb_dm_cookie. The first four line up; the
// peripheral-driver slot, number 4, has no generation beside it.
enum { CAM_BUS_GENERATION, CAM_TARGET_GENERATION, CAM_DEV_GENERATION, CAM_PERIPH_GENERATION };
enum { CAM_POS_BUS, CAM_POS_TARGET, CAM_POS_DEVICE, CAM_POS_PERIPH, CAM_POS_PDRV };

// The buffer lengths are separate from the entry counts. After conversion from the user layout,
// patterns and matches still hold user addresses and must not be followed until the buffers are
// mapped.
struct ccb_dev_match {
  struct ccb_hdr ccb_h;
  uint32_t status;
  uint32_t num_patterns;
  uint32_t pattern_buf_len;
  struct dev_match_pattern *patterns;
  uint32_t num_matches;
  uint32_t match_buf_len;
  struct dev_match_result *matches;
  struct ccb_dm_cookie pos;
};

// Scan flags.
#define CAM_EXPECT_INQ_CHANGE 0x1

struct ccb_scan {
  struct ccb_hdr ccb_h;
  uint32_t flags;
};

// Large enough for any body, and ccb_h overlays the header of each. A new body must keep its
// header as the first member, or reading through ccb_h would no longer work.
union ccb {
  struct ccb_hdr ccb_h;
  struct ccb_scsiio csio;
  struct ccb_pathinq cpi;
  struct ccb_getdev cgd;
  struct ccb_calc_geometry ccg;
  struct ccb_relsim crs;
  struct ccb_setasync csa;
  struct ccb_trans_settings cts;
  struct ccb_getdevlist cgdl;
  struct ccb_pathstats cpis;
  struct ccb_getdevstats cgds;
  struct ccb_abort cab;
  struct ccb_scan crcn;
  struct ccb_dev_match cdm;
};

__BEGIN_DECLS
void xpt_setup_ccb(struct ccb_hdr *ccb_h, struct cam_path *path, uint32_t priority);
void cam_calc_geometry(struct ccb_calc_geometry *ccg, int extended);
__END_DECLS
