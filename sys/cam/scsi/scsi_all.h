#pragma once
// What the access method knows of the SCSI command set: the standard
// inquiry data and the matching of inquiry data against the patterns of
// the quirk tables.

#include <cstdint>

#include "sys/cdefs.h"
#include "sys/types.h"

union ccb;
struct ccb_scsiio;
struct cam_periph;

// Standard inquiry data (the first 36 bytes; the rest is vendor-specific).
struct scsi_inquiry_data {
  uint8_t device;  // qualifier in bits 5-7, type in bits 0-4
  uint8_t dev_qual2;  // 0x80 removable
  uint8_t version;  // ANSI version in bits 0-2
  uint8_t response_format;
  uint8_t additional_length;
  uint8_t spc3_flags;
  uint8_t spc2_flags;  // 0x80 basic queueing
  uint8_t flags;  // 0x02 command queueing, 0x10 synchronous, 0x20 wide 16, 0x40 wide 32
  char vendor[8];
  char product[16];
  char revision[4];
  uint8_t vendor_specific0[20];
  uint8_t spi3data;  // 0x04 double-transition clocking
  uint8_t reserved[199];
};
static_assert(sizeof(struct scsi_inquiry_data) == 256);

#define SHORT_INQUIRY_LENGTH 36

enum : uint8_t {
  T_DIRECT = 0x00,
  T_SEQUENTIAL = 0x01,
  T_PRINTER = 0x02,
  T_PROCESSOR = 0x03,
  T_WORM = 0x04,
  T_CDROM = 0x05,
  T_SCANNER = 0x06,
  T_OPTICAL = 0x07,
  T_CHANGER = 0x08,
  T_COMM = 0x09,
  T_STORARRAY = 0x0c,
  T_ENCLOSURE = 0x0d,
  T_RBC = 0x0e,
  T_OCRW = 0x0f,
  T_NODEVICE = 0x1f,
  T_ANY = 0xff,
};

enum : uint8_t { SIP_MEDIA_REMOVABLE = 0x1, SIP_MEDIA_FIXED = 0x2 };

#define SID_TYPE(inq) ((inq)->device & 0x1f)
#define SID_QUAL(inq) (((inq)->device & 0xe0) >> 5)
#define SID_IS_REMOVABLE(inq) (((inq)->dev_qual2 & 0x80) != 0)
#define SID_ANSI_REV(inq) ((inq)->version & 0x07)
#define SID_QUAL_LU_CONNECTED 0x00
#define SID_RelAdr 0x80
#define SID_WBus32 0x40
#define SID_WBus16 0x20
#define SID_Sync 0x10
#define SID_CmdQue 0x02
#define SCSI_REV_2 2

struct scsi_inquiry_pattern {
  uint8_t type;
  uint8_t media_type;
  const char *vendor;
  const char *product;
  const char *revision;
};

typedef int cam_quirkmatch_t(const uint8_t *data, const uint8_t *quirk_entry);

__BEGIN_DECLS
// 0 when the inquiry data matches the pattern, -1 otherwise.
int scsi_inquiry_match(const uint8_t *inqbuffer, const uint8_t *table_entry);
int scsi_static_inquiry_match(const uint8_t *inqbuffer, const uint8_t *table_entry);
// 0 when the device string matches the pattern ("*" the rest, "?" any but a
// blank), with only blanks after the pattern.
int cam_strmatch(const uint8_t *str, const uint8_t *pattern, int str_len);
// The first entry of a table that the match function accepts, or NULL.
const uint8_t *cam_quirkmatch(const uint8_t *target, const uint8_t *quirk_table, int num_entries,
                              int entry_size, cam_quirkmatch_t *comp_func);
__END_DECLS

// SCSI status bytes.
enum : uint8_t {
  SCSI_STATUS_OK = 0x00,
  SCSI_STATUS_CHECK_COND = 0x02,
  SCSI_STATUS_COND_MET = 0x04,
  SCSI_STATUS_BUSY = 0x08,
  SCSI_STATUS_INTERMED = 0x10,
  SCSI_STATUS_INTERMED_COND_MET = 0x14,
  SCSI_STATUS_RESERV_CONFLICT = 0x18,
  SCSI_STATUS_CMD_TERMINATED = 0x22,
  SCSI_STATUS_QUEUE_FULL = 0x28,
  SCSI_STATUS_ACA_ACTIVE = 0x30,
  SCSI_STATUS_TASK_ABORTED = 0x40,
};

#define SMS_CONTROL_MODE_PAGE 0x0A
#define SMS_PAGE_CTRL_CURRENT 0x00
#define SVPD_UNIT_SERIAL_NUMBER 0x80
#define SSS_START 0x01
#define SSS_LOEJ 0x02

typedef void scsi_cbfcnp_t(struct cam_periph *, union ccb *);

__BEGIN_DECLS
void scsi_test_unit_ready(struct ccb_scsiio *csio, uint32_t retries, scsi_cbfcnp_t *cbfcnp, uint8_t tag_action,
                          uint8_t sense_len, uint32_t timeout);
void scsi_request_sense(struct ccb_scsiio *csio, uint32_t retries, scsi_cbfcnp_t *cbfcnp, void *data_ptr,
                        uint8_t dxfer_len, uint8_t tag_action, uint8_t sense_len, uint32_t timeout);
void scsi_inquiry(struct ccb_scsiio *csio, uint32_t retries, scsi_cbfcnp_t *cbfcnp, uint8_t tag_action,
                  uint8_t *inq_buf, uint32_t inq_len, int evpd, uint8_t page_code, uint8_t sense_len,
                  uint32_t timeout);
void scsi_mode_sense(struct ccb_scsiio *csio, uint32_t retries, scsi_cbfcnp_t *cbfcnp, uint8_t tag_action, int dbd,
                     uint8_t page_code, uint8_t page, uint8_t *param_buf, uint32_t param_len, uint8_t sense_len,
                     uint32_t timeout);
void scsi_mode_sense_len(struct ccb_scsiio *csio, uint32_t retries, scsi_cbfcnp_t *cbfcnp, uint8_t tag_action,
                         int dbd, uint8_t page_code, uint8_t page, uint8_t *param_buf, uint32_t param_len,
                         int minimum_cmd_size, uint8_t sense_len, uint32_t timeout);
void scsi_mode_select(struct ccb_scsiio *csio, uint32_t retries, scsi_cbfcnp_t *cbfcnp, uint8_t tag_action,
                      int scsi_page_fmt, int save_pages, uint8_t *param_buf, uint32_t param_len, uint8_t sense_len,
                      uint32_t timeout);
void scsi_mode_select_len(struct ccb_scsiio *csio, uint32_t retries, scsi_cbfcnp_t *cbfcnp, uint8_t tag_action,
                          int scsi_page_fmt, int save_pages, uint8_t *param_buf, uint32_t param_len,
                          int minimum_cmd_size, uint8_t sense_len, uint32_t timeout);
void scsi_log_sense(struct ccb_scsiio *csio, uint32_t retries, scsi_cbfcnp_t *cbfcnp, uint8_t tag_action,
                    uint8_t page_code, uint8_t page, int save_pages, int ppc, uint32_t paramptr, uint8_t *param_buf,
                    uint32_t param_len, uint8_t sense_len, uint32_t timeout);
void scsi_log_select(struct ccb_scsiio *csio, uint32_t retries, scsi_cbfcnp_t *cbfcnp, uint8_t tag_action,
                     uint8_t page_code, int save_pages, int pc_reset, uint8_t *param_buf, uint32_t param_len,
                     uint8_t sense_len, uint32_t timeout);
void scsi_prevent(struct ccb_scsiio *csio, uint32_t retries, scsi_cbfcnp_t *cbfcnp, uint8_t tag_action,
                  uint8_t action, uint8_t sense_len, uint32_t timeout);
void scsi_read_capacity(struct ccb_scsiio *csio, uint32_t retries, scsi_cbfcnp_t *cbfcnp, uint8_t tag_action,
                        uint8_t *rcap_buf, uint8_t sense_len, uint32_t timeout);
void scsi_read_capacity_16(struct ccb_scsiio *csio, uint32_t retries, scsi_cbfcnp_t *cbfcnp, uint8_t tag_action,
                           uint64_t lba, uint8_t *rcap_buf, uint8_t sense_len, uint32_t timeout);
void scsi_report_luns(struct ccb_scsiio *csio, uint32_t retries, scsi_cbfcnp_t *cbfcnp, uint8_t tag_action,
                      uint8_t select_report, uint8_t *rpl_buf, uint32_t alloc_len, uint8_t sense_len,
                      uint32_t timeout);
void scsi_synchronize_cache(struct ccb_scsiio *csio, uint32_t retries, scsi_cbfcnp_t *cbfcnp, uint8_t tag_action,
                            uint32_t begin_lba, uint16_t lb_count, uint8_t sense_len, uint32_t timeout);
void scsi_read_write(struct ccb_scsiio *csio, uint32_t retries, scsi_cbfcnp_t *cbfcnp, uint8_t tag_action,
                     int readop, uint8_t byte2, int minimum_cmd_size, uint64_t lba, uint32_t block_count,
                     uint8_t *data_ptr, uint32_t dxfer_len, uint8_t sense_len, uint32_t timeout);
void scsi_start_stop(struct ccb_scsiio *csio, uint32_t retries, scsi_cbfcnp_t *cbfcnp, uint8_t tag_action,
                     int start, int load_eject, int immediate, uint8_t sense_len, uint32_t timeout);

// Recovery actions: errno in bits 0-7, qualifiers, the action in bits 16-23.
enum : uint32_t {
  SSQ_NONE = 0x000,
  SSQ_DECREMENT_COUNT = 0x100,
  SSQ_MANY = 0x200,
  SSQ_RANGE = 0x400,
  SSQ_PRINT_SENSE = 0x800,
  SSQ_MASK = 0xff00,
  SS_NOP = 0x000000,
  SS_RETRY = 0x010000,
  SS_FAIL = 0x020000,
  SS_START = 0x030000,
  SS_TUR = 0x040000,
  SS_REQSENSE = 0x050000,
  SS_MASK = 0xff0000,
  SS_ERRMASK = 0xff,
};
typedef uint32_t scsi_sense_action;

// Sense flags of error recovery.
enum : uint32_t { SF_RETRY_UA = 0x01, SF_NO_PRINT = 0x02, SF_QUIET_IR = 0x04, SF_PRINT_ALWAYS = 0x08 };

#define SSD_KEY_NO_SENSE 0x0
#define SSD_KEY_RECOVERED_ERROR 0x1
#define SSD_KEY_NOT_READY 0x2
#define SSD_KEY_ILLEGAL_REQUEST 0x5
#define SSD_KEY_UNIT_ATTENTION 0x6

// The key, code and qualifier of fixed-format sense data (code and
// qualifier 0 when the additional length does not reach them).
void scsi_extract_sense(const uint8_t *sense, int *error_code, int *sense_key, int *asc, int *ascq);
scsi_sense_action scsi_error_action(struct ccb_scsiio *csio, const struct scsi_inquiry_data *inq_data,
                                    uint32_t sense_flags);

struct sbuf;
// The texts of a sense key and of an additional-sense code and qualifier.
void scsi_sense_desc(int sense_key, int asc, int ascq, const struct scsi_inquiry_data *inq_data,
                     const char **sense_key_desc, const char **asc_desc);
// "OK", "Check Condition", ... of a block's SCSI status.
const char *scsi_status_string(struct ccb_scsiio *csio);
// The command bytes as "%x " each, as many as the command group holds.
char *scsi_cdb_string(const uint8_t *cdb_ptr, char *cdb_string, size_t len);
// The sense data of a block as text, after the path (and the command when
// asked); -1 for sense held by physical address.
int scsi_sense_sbuf(struct ccb_scsiio *csio, struct sbuf *sb, int print_command);
// The same text into the caller's buffer of len bytes (cut to fit); the
// buffer, or nullptr when there is no text.
char *scsi_sense_string(struct ccb_scsiio *csio, char *str, int str_len);
void scsi_sense_print(struct ccb_scsiio *csio);
// The name of a command for the device's type ("Vendor Specific Command"
// when the table has none).
const char *scsi_op_desc(uint16_t opcode, const struct scsi_inquiry_data *inq_data);
// "%s. CDB: %s": the command's name and bytes.
char *scsi_command_string(struct ccb_scsiio *csio, char *str, size_t len);

// What cam_error_string reports: the command, the CAM status, the SCSI
// status and sense.
enum : uint32_t { CAM_ESF_COMMAND = 0x1, CAM_ESF_CAM_STATUS = 0x2, CAM_ESF_PROTO_STATUS = 0x4, CAM_ESF_ALL = 0x7 };
enum : uint32_t { CAM_EPF_NONE = 0, CAM_EPF_NORMAL = 1, CAM_EPF_ALL = 2, CAM_EPF_ALL_SENSE = 3 };
char *cam_error_string(union ccb *ccb, char *str, int str_len, uint32_t flags, uint32_t proto_flags);
void cam_error_print(union ccb *ccb, uint32_t flags, uint32_t proto_flags);

// Transfer rate in KHz of a synchronous period factor, and the factor of a
// period in tenths of nanoseconds.
uint32_t scsi_calc_syncsrate(uint32_t period_factor);
uint32_t scsi_calc_syncparam(uint32_t period);
// Prints the one-line summary of a device's inquiry data.
void scsi_print_inquiry(const struct scsi_inquiry_data *inq_data);
// Copies a device string for printing: blanks trimmed, unprintable
// characters escaped; always terminated.
void cam_strvis(uint8_t *dst, const uint8_t *src, int srclen, int dstlen);
__END_DECLS
