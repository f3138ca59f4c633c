// Matching of SCSI inquiry data against the vendor, product and revision
// patterns of the quirk tables.

#include "cam/scsi/scsi_all.h"

#include "cam/cam.h"
#include "cam/cam_ccb.h"
#include "cam/cam_xpt.h"
#include "sys/errno.h"
#include "sys/sbuf.h"
#include "sys/systm.h"

int scsi_inquiry_match(const uint8_t *inqbuffer, const uint8_t *table_entry) {
  auto *inq = reinterpret_cast<const struct scsi_inquiry_data *>(inqbuffer);
  auto *entry = reinterpret_cast<const struct scsi_inquiry_pattern *>(table_entry);
  if ((entry->type == T_ANY || entry->type == SID_TYPE(inq)) &&
      (SID_IS_REMOVABLE(inq) ? (entry->media_type & SIP_MEDIA_REMOVABLE) != 0
                             : (entry->media_type & SIP_MEDIA_FIXED) != 0) &&
      cam_strmatch(reinterpret_cast<const uint8_t *>(inq->vendor),
                   reinterpret_cast<const uint8_t *>(entry->vendor), sizeof inq->vendor) == 0 &&
      cam_strmatch(reinterpret_cast<const uint8_t *>(inq->product),
                   reinterpret_cast<const uint8_t *>(entry->product), sizeof inq->product) == 0 &&
      cam_strmatch(reinterpret_cast<const uint8_t *>(inq->revision),
                   reinterpret_cast<const uint8_t *>(entry->revision), sizeof inq->revision) == 0)
    return 0;
  return -1;
}

int scsi_static_inquiry_match(const uint8_t *inqbuffer, const uint8_t *table_entry) {
  return scsi_inquiry_match(inqbuffer, table_entry);
}

namespace {

// Fills what every constructor fills: the header fields, the data and the
// zeroed command block.
uint8_t *cam_fill_csio(struct ccb_scsiio *csio, uint32_t retries, scsi_cbfcnp_t *cbfcnp, uint32_t flags,
                       uint8_t tag_action, uint8_t *data_ptr, uint32_t dxfer_len, uint8_t sense_len,
                       uint8_t cdb_len, uint32_t timeout) {
  csio->ccb_h.func_code = XPT_SCSI_IO;
  csio->ccb_h.flags = flags;
  csio->ccb_h.retry_count = retries;
  csio->ccb_h.cbfcnp = cbfcnp;
  csio->ccb_h.timeout = timeout;
  csio->data_ptr = data_ptr;
  csio->dxfer_len = dxfer_len;
  csio->sense_len = sense_len;
  csio->cdb_len = cdb_len;
  csio->tag_action = tag_action;
  memset(csio->cdb_io.cdb_bytes, 0, sizeof csio->cdb_io.cdb_bytes);
  return csio->cdb_io.cdb_bytes;
}

void put_be(uint8_t *p, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; i--, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

struct syncrate {
  uint32_t factor;
  uint32_t period;  // in 0.01 ns
};
constexpr syncrate scsi_syncrates[] = {{0x08, 625}, {0x09, 1250}, {0x0a, 2500}, {0x0b, 3030}, {0x0c, 5000}};

}  // namespace

void scsi_test_unit_ready(struct ccb_scsiio *csio, uint32_t retries, scsi_cbfcnp_t *cbfcnp, uint8_t tag_action,
                          uint8_t sense_len, uint32_t timeout) {
  uint8_t *cdb = cam_fill_csio(csio, retries, cbfcnp, CAM_DIR_NONE, tag_action, nullptr, 0, sense_len, 6, timeout);
  cdb[0] = 0x00;
}

void scsi_request_sense(struct ccb_scsiio *csio, uint32_t retries, scsi_cbfcnp_t *cbfcnp, void *data_ptr,
                        uint8_t dxfer_len, uint8_t tag_action, uint8_t sense_len, uint32_t timeout) {
  uint8_t *cdb = cam_fill_csio(csio, retries, cbfcnp, CAM_DIR_IN, tag_action, static_cast<uint8_t *>(data_ptr),
                               dxfer_len, sense_len, 6, timeout);
  cdb[0] = 0x03;
  cdb[4] = dxfer_len;
}

void scsi_inquiry(struct ccb_scsiio *csio, uint32_t retries, scsi_cbfcnp_t *cbfcnp, uint8_t tag_action,
                  uint8_t *inq_buf, uint32_t inq_len, int evpd, uint8_t page_code, uint8_t sense_len,
                  uint32_t timeout) {
  uint8_t *cdb =
      cam_fill_csio(csio, retries, cbfcnp, CAM_DIR_IN, tag_action, inq_buf, inq_len, sense_len, 6, timeout);
  cdb[0] = 0x12;
  if (evpd) {
    cdb[1] |= 0x01;
    cdb[2] = page_code;
  }
  // 256 goes out as 0.
  cdb[4] = static_cast<uint8_t>(inq_len);
}

void scsi_mode_sense(struct ccb_scsiio *csio, uint32_t retries, scsi_cbfcnp_t *cbfcnp, uint8_t tag_action, int dbd,
                     uint8_t page_code, uint8_t page, uint8_t *param_buf, uint32_t param_len, uint8_t sense_len,
                     uint32_t timeout) {
  scsi_mode_sense_len(csio, retries, cbfcnp, tag_action, dbd, page_code, page, param_buf, param_len, 0, sense_len,
                      timeout);
}

void scsi_mode_sense_len(struct ccb_scsiio *csio, uint32_t retries, scsi_cbfcnp_t *cbfcnp, uint8_t tag_action,
                         int dbd, uint8_t page_code, uint8_t page, uint8_t *param_buf, uint32_t param_len,
                         int minimum_cmd_size, uint8_t sense_len, uint32_t timeout) {
  bool ten = param_len >= 256 || minimum_cmd_size > 9;
  uint8_t *cdb = cam_fill_csio(csio, retries, cbfcnp, CAM_DIR_IN, tag_action, param_buf, param_len, sense_len,
                               ten ? 10 : 6, timeout);
  cdb[0] = ten ? 0x5A : 0x1A;
  if (dbd) cdb[1] |= 0x08;
  cdb[2] = static_cast<uint8_t>(page_code | page);
  if (ten)
    put_be(cdb + 7, param_len, 2);
  else
    cdb[4] = static_cast<uint8_t>(param_len);
}

void scsi_prevent(struct ccb_scsiio *csio, uint32_t retries, scsi_cbfcnp_t *cbfcnp, uint8_t tag_action,
                  uint8_t action, uint8_t sense_len, uint32_t timeout) {
  uint8_t *cdb = cam_fill_csio(csio, retries, cbfcnp, CAM_DIR_NONE, tag_action, nullptr, 0, sense_len, 6, timeout);
  cdb[0] = 0x1E;
  cdb[4] = action;
}

void scsi_read_capacity(struct ccb_scsiio *csio, uint32_t retries, scsi_cbfcnp_t *cbfcnp, uint8_t tag_action,
                        uint8_t *rcap_buf, uint8_t sense_len, uint32_t timeout) {
  uint8_t *cdb = cam_fill_csio(csio, retries, cbfcnp, CAM_DIR_IN, tag_action, rcap_buf, 8, sense_len, 10, timeout);
  cdb[0] = 0x25;
}

void scsi_read_capacity_16(struct ccb_scsiio *csio, uint32_t retries, scsi_cbfcnp_t *cbfcnp, uint8_t tag_action,
                           uint64_t lba, uint8_t *rcap_buf, uint8_t sense_len, uint32_t timeout) {
  uint8_t *cdb = cam_fill_csio(csio, retries, cbfcnp, CAM_DIR_IN, tag_action, rcap_buf, 12, sense_len, 16, timeout);
  cdb[0] = 0x9E;
  cdb[1] = 0x10;
  put_be(cdb + 2, lba, 8);
  cdb[13] = 12;
}

void scsi_synchronize_cache(struct ccb_scsiio *csio, uint32_t retries, scsi_cbfcnp_t *cbfcnp, uint8_t tag_action,
                            uint32_t begin_lba, uint16_t lb_count, uint8_t sense_len, uint32_t timeout) {
  uint8_t *cdb = cam_fill_csio(csio, retries, cbfcnp, CAM_DIR_NONE, tag_action, nullptr, 0, sense_len, 10, timeout);
  cdb[0] = 0x35;
  put_be(cdb + 2, begin_lba, 4);
  put_be(cdb + 7, lb_count, 2);
}

void scsi_read_write(struct ccb_scsiio *csio, uint32_t retries, scsi_cbfcnp_t *cbfcnp, uint8_t tag_action,
                     int readop, uint8_t byte2, int minimum_cmd_size, uint64_t lba, uint32_t block_count,
                     uint8_t *data_ptr, uint32_t dxfer_len, uint8_t sense_len, uint32_t timeout) {
  uint32_t dir = readop ? CAM_DIR_IN : CAM_DIR_OUT;
  uint8_t *cdb;
  if (minimum_cmd_size < 10 && (lba & ~0x1fffffULL) == 0 && (block_count & ~0xffu) == 0 && byte2 == 0) {
    cdb = cam_fill_csio(csio, retries, cbfcnp, dir, tag_action, data_ptr, dxfer_len, sense_len, 6, timeout);
    cdb[0] = readop ? 0x08 : 0x0A;
    put_be(cdb + 1, lba, 3);
    cdb[4] = static_cast<uint8_t>(block_count);
  } else if (minimum_cmd_size < 12 && (block_count & ~0xffffu) == 0 && (lba & ~0xffffffffULL) == 0) {
    cdb = cam_fill_csio(csio, retries, cbfcnp, dir, tag_action, data_ptr, dxfer_len, sense_len, 10, timeout);
    cdb[0] = readop ? 0x28 : 0x2A;
    cdb[1] = byte2;
    put_be(cdb + 2, lba, 4);
    put_be(cdb + 7, block_count, 2);
  } else if (minimum_cmd_size > 15 || (lba & ~0xffffffffULL) != 0) {
    cdb = cam_fill_csio(csio, retries, cbfcnp, dir, tag_action, data_ptr, dxfer_len, sense_len, 16, timeout);
    cdb[0] = readop ? 0x88 : 0x8A;
    cdb[1] = byte2;
    put_be(cdb + 2, lba, 8);
    put_be(cdb + 10, block_count, 4);
  } else {
    cdb = cam_fill_csio(csio, retries, cbfcnp, dir, tag_action, data_ptr, dxfer_len, sense_len, 12, timeout);
    cdb[0] = readop ? 0xA8 : 0xAA;
    cdb[1] = byte2;
    put_be(cdb + 2, lba, 4);
    put_be(cdb + 6, block_count, 4);
  }
}

void scsi_start_stop(struct ccb_scsiio *csio, uint32_t retries, scsi_cbfcnp_t *cbfcnp, uint8_t tag_action,
                     int start, int load_eject, int immediate, uint8_t sense_len, uint32_t timeout) {
  // Starting a unit draws power: it counts against the high-power limit.
  uint32_t flags = CAM_DIR_NONE | (start ? CAM_HIGH_POWER : 0);
  uint8_t *cdb = cam_fill_csio(csio, retries, cbfcnp, flags, tag_action, nullptr, 0, sense_len, 6, timeout);
  cdb[0] = 0x1B;
  if (immediate) cdb[1] |= 0x01;
  if (start) cdb[4] |= SSS_START;
  if (load_eject) cdb[4] |= SSS_LOEJ;
}

uint32_t scsi_calc_syncsrate(uint32_t period_factor) {
  if (period_factor == 0) return 3300;
  for (const syncrate &r : scsi_syncrates)
    if (r.factor == period_factor) return 100000000 / r.period;
  return 10000000 / (period_factor * 4 * 10);
}

uint32_t scsi_calc_syncparam(uint32_t period) {
  if (period == 0) return static_cast<uint32_t>(-1);
  for (const syncrate &r : scsi_syncrates)
    if (r.period >= period * 10) return r.factor;
  return period * 10 / 400;
}

void cam_strvis(uint8_t *dst, const uint8_t *src, int srclen, int dstlen) {
  while (srclen > 0 && src[0] == ' ') {
    src++;
    srclen--;
  }
  while (srclen > 0 && (src[srclen - 1] == ' ' || src[srclen - 1] == '\0')) srclen--;
  while (srclen > 0 && dstlen > 1) {
    uint8_t *cur_pos = dst;
    if (*src < 0x20) {
      if (dstlen > 4) {
        *cur_pos++ = '\\';
        *cur_pos++ = static_cast<uint8_t>(((*src & 0300) >> 6) + '0');
        *cur_pos++ = static_cast<uint8_t>(((*src & 0070) >> 3) + '0');
        *cur_pos++ = static_cast<uint8_t>(((*src & 0007) >> 0) + '0');
      } else {
        *cur_pos++ = '?';
      }
    } else {
      *cur_pos++ = *src;
    }
    src++;
    srclen--;
    dstlen -= static_cast<int>(cur_pos - dst);
    dst = cur_pos;
  }
  *dst = '\0';
}

void scsi_print_inquiry(const struct scsi_inquiry_data *inq_data) {
  static constexpr const char *types[] = {
      "Direct Access", "Sequential Access", "Printer", "Processor", "Worm", "CD-ROM", "Scanner", "Optical",
      "Changer", "Communication", nullptr, nullptr, "Storage Array", "Enclosure Services",
      "Simplified Direct Access", "Optical Card Read/Write",
  };
  uint8_t type = SID_TYPE(inq_data);
  const char *dtype = type < 16 && types[type] != nullptr ? types[type] : "unknown";
  const char *qtype;
  switch (SID_QUAL(inq_data)) {
    case 0:
      qtype = "";
      break;
    case 1:
      qtype = "(offline)";
      break;
    case 2:
      qtype = "(reserved qualifier)";
      break;
    default:
      qtype = "(lun not supported)";
      break;
  }
  uint8_t vendor[16], product[48], revision[16];
  cam_strvis(vendor, reinterpret_cast<const uint8_t *>(inq_data->vendor), sizeof inq_data->vendor, sizeof vendor);
  cam_strvis(product, reinterpret_cast<const uint8_t *>(inq_data->product), sizeof inq_data->product,
             sizeof product);
  cam_strvis(revision, reinterpret_cast<const uint8_t *>(inq_data->revision), sizeof inq_data->revision,
             sizeof revision);
  char rstr[4];
  if (SID_ANSI_REV(inq_data) == 1)
    snprintf(rstr, sizeof rstr, "CCS");
  else
    snprintf(rstr, sizeof rstr, "%d", SID_ANSI_REV(inq_data));
  printf("<%s %s %s> %s %s SCSI-%s device %s\n", vendor, product, revision,
         SID_IS_REMOVABLE(inq_data) ? "Removable" : "Fixed", dtype, rstr, qtype);
}

// --- Sense interpretation ----------------------------------------------------------

namespace {

struct sense_key_table_entry {
  uint8_t sense_key;
  uint32_t action;
  const char *desc;
};

struct asc_table_entry {
  uint8_t asc;
  uint8_t ascq;
  uint32_t action;
  const char *desc;
};

constexpr sense_key_table_entry sense_key_table[] = {
    {0x0, SS_NOP, "NO SENSE"},
    {0x1, SS_NOP | SSQ_PRINT_SENSE, "RECOVERED ERROR"},
    {0x2, SS_TUR | SSQ_MANY | SSQ_DECREMENT_COUNT | EBUSY, "NOT READY"},
    {0x3, SS_RETRY | SSQ_DECREMENT_COUNT | SSQ_PRINT_SENSE | EIO, "MEDIUM ERROR"},
    {0x4, SS_RETRY | SSQ_DECREMENT_COUNT | SSQ_PRINT_SENSE | EIO, "HARDWARE FAILURE"},
    {0x5, SS_FAIL | SSQ_PRINT_SENSE | EINVAL, "ILLEGAL REQUEST"},
    {0x6, SS_FAIL | SSQ_PRINT_SENSE | ENXIO, "UNIT ATTENTION"},
    {0x7, SS_FAIL | SSQ_PRINT_SENSE | EACCES, "DATA PROTECT"},
    {0x8, SS_FAIL | SSQ_PRINT_SENSE | ENOSPC, "BLANK CHECK"},
    {0x9, SS_FAIL | SSQ_PRINT_SENSE | EIO, "Vendor Specific"},
    {0xA, SS_FAIL | SSQ_PRINT_SENSE | EIO, "COPY ABORTED"},
    {0xB, SS_RETRY | SSQ_DECREMENT_COUNT | SSQ_PRINT_SENSE | EIO, "ABORTED COMMAND"},
    {0xC, SS_NOP, "EQUAL"},
    {0xD, SS_FAIL | SSQ_PRINT_SENSE | EIO, "VOLUME OVERFLOW"},
    {0xE, SS_NOP, "MISCOMPARE"},
    {0xF, SS_FAIL | SSQ_PRINT_SENSE | EIO, "RESERVED"},
};

constexpr uint32_t kRetryEio = SS_RETRY | SSQ_DECREMENT_COUNT | SSQ_PRINT_SENSE | EIO;
constexpr uint32_t kFailInval = SS_FAIL | SSQ_PRINT_SENSE | EINVAL;
constexpr uint32_t kFailNxio = SS_FAIL | SSQ_PRINT_SENSE | ENXIO;
constexpr uint32_t kFailBusy = SS_FAIL | SSQ_PRINT_SENSE | EBUSY;
constexpr uint32_t kFailAcces = SS_FAIL | SSQ_PRINT_SENSE | EACCES;
constexpr uint32_t kNopPrint = SS_NOP | SSQ_PRINT_SENSE;
constexpr uint32_t kStart = SS_START | SSQ_DECREMENT_COUNT | ENXIO;

// Sorted by code and qualifier. Only the rows whose action differs from
// their key's are here so far; the standard's other assignments (retry with
// EIO) and their texts are not yet.
constexpr asc_table_entry asc_table[] = {
    {0x00, 0x00, SS_NOP, "No additional sense information"},
    {0x00, 0x16, kFailBusy, "Operation in progress"},
    {0x04, 0x00, SS_TUR | SSQ_MANY | SSQ_DECREMENT_COUNT | EIO, "Logical unit not ready, cause not reportable"},
    {0x04, 0x01, SS_TUR | SSQ_MANY | SSQ_DECREMENT_COUNT | EBUSY, "Logical unit is in process of becoming ready"},
    {0x04, 0x02, kStart, "Logical unit not ready, initializing cmd. required"},
    {0x04, 0x03, kFailNxio, "Logical unit not ready, manual intervention required"},
    {0x04, 0x04, kFailBusy, "Logical unit not ready, format in progress"},
    {0x04, 0x05, kFailBusy, "Logical unit not ready, rebuild in progress"},
    {0x04, 0x06, kFailBusy, "Logical unit not ready, recalculation in progress"},
    {0x04, 0x07, kFailBusy, "Logical unit not ready, operation in progress"},
    {0x04, 0x08, kFailBusy, "Logical unit not ready, long write in progress"},
    {0x0C, 0x01, kNopPrint, "Write error - recovered with auto reallocation"},
    {0x1D, 0x00, SS_FAIL | SSQ_PRINT_SENSE, "Miscompare during verify operation"},
    {0x20, 0x00, kFailInval, "Invalid command operation code"},
    {0x21, 0x00, kFailInval, "Logical block address out of range"},
    {0x24, 0x00, kFailInval, "Invalid field in CDB"},
    {0x25, 0x00, kFailNxio, "Logical unit not supported"},
    {0x26, 0x00, kFailInval, "Invalid field in parameter list"},
    {0x27, 0x00, kFailAcces, "Write protected"},
    {0x28, 0x00, kFailNxio, "Not ready to ready change, medium may have changed"},
    {0x29, 0x00, kFailNxio, "Power on, reset, or bus device reset occurred"},
    {0x3A, 0x00, kFailNxio, "Medium not present"},
    {0x3A, 0x01, kFailNxio, "Medium not present - tray closed"},
    {0x3A, 0x02, kFailNxio, "Medium not present - tray open"},
};
static_assert(kRetryEio == 0x010905);

const asc_table_entry *find_asc(int asc, int ascq) {
  int lo = 0, hi = static_cast<int>(sizeof asc_table / sizeof asc_table[0]) - 1;
  while (lo <= hi) {
    int mid = (lo + hi) / 2;
    const asc_table_entry &e = asc_table[mid];
    int prev_q = mid > 0 && asc_table[mid - 1].asc == e.asc ? asc_table[mid - 1].ascq : -1;
    if (e.asc == asc && (e.ascq == ascq || ((e.action & SSQ_RANGE) != 0 && ascq > prev_q && ascq <= e.ascq)))
      return &e;
    if (e.asc < asc || (e.asc == asc && e.ascq < ascq))
      lo = mid + 1;
    else
      hi = mid - 1;
  }
  return nullptr;
}

}  // namespace

void scsi_extract_sense(const uint8_t *sense, int *error_code, int *sense_key, int *asc, int *ascq) {
  *error_code = sense[0] & 0x7f;
  *sense_key = sense[2] & 0x0f;
  *asc = sense[7] >= 5 ? sense[12] : 0;
  *ascq = sense[7] >= 6 ? sense[13] : 0;
}

scsi_sense_action scsi_error_action(struct ccb_scsiio *csio, const struct scsi_inquiry_data *, uint32_t sense_flags) {
  scsi_sense_action action = SS_RETRY | SSQ_DECREMENT_COUNT | SSQ_PRINT_SENSE;
  int error_code, sense_key, asc, ascq;
  scsi_extract_sense(csio->sense_data.bytes, &error_code, &sense_key, &asc, &ascq);
  if (error_code != 0x71) {
    const sense_key_table_entry &key = sense_key_table[sense_key];
    const asc_table_entry *ae = find_asc(asc, ascq);
    action = ae != nullptr && !(asc == 0 && ascq == 0) ? ae->action : key.action;
    if (sense_key == SSD_KEY_RECOVERED_ERROR) action = SS_NOP | SSQ_PRINT_SENSE;
    if (sense_key == SSD_KEY_ILLEGAL_REQUEST && (sense_flags & SF_QUIET_IR) != 0) action &= ~SSQ_PRINT_SENSE;
    if (sense_key == SSD_KEY_UNIT_ATTENTION && (sense_flags & SF_RETRY_UA) != 0 && (action & SS_MASK) == SS_FAIL)
      action = SS_RETRY | SSQ_DECREMENT_COUNT | SSQ_PRINT_SENSE | (action & SS_ERRMASK);
  }
  if ((sense_flags & SF_PRINT_ALWAYS) != 0)
    action |= SSQ_PRINT_SENSE;
  else if ((sense_flags & SF_NO_PRINT) != 0)
    action &= ~SSQ_PRINT_SENSE;
  return action;
}

// --- Texts ---------------------------------------------------------------------------

void scsi_sense_desc(int sense_key, int asc, int ascq, const struct scsi_inquiry_data *,
                     const char **sense_key_desc, const char **asc_desc) {
  *sense_key_desc = sense_key_table[sense_key & 0x0f].desc;
  const asc_table_entry *e = find_asc(asc, ascq);
  if (e != nullptr)
    *asc_desc = e->desc;
  else if (asc >= 0x80)
    *asc_desc = "Vendor Specific ASC";
  else if (ascq >= 0x80)
    *asc_desc = "Vendor Specific ASCQ";
  else
    *asc_desc = "Reserved ASC/ASCQ pair";
}

const char *scsi_status_string(struct ccb_scsiio *csio) {
  switch (csio->scsi_status) {
    case SCSI_STATUS_OK:
      return "OK";
    case SCSI_STATUS_CHECK_COND:
      return "Check Condition";
    case SCSI_STATUS_BUSY:
      return "Busy";
    case SCSI_STATUS_INTERMED:
      return "Intermediate";
    case SCSI_STATUS_INTERMED_COND_MET:
      return "Intermediate-Condition Met";
    case SCSI_STATUS_RESERV_CONFLICT:
      return "Reservation Conflict";
    case SCSI_STATUS_CMD_TERMINATED:
      return "Command Terminated";
    case SCSI_STATUS_QUEUE_FULL:
      return "Queue Full";
    case SCSI_STATUS_ACA_ACTIVE:
      return "ACA Active";
    case SCSI_STATUS_TASK_ABORTED:
      return "Task Aborted";
    default: {
      static char unkstr[64];
      snprintf(unkstr, sizeof unkstr, "Unknown %#x", csio->scsi_status);
      return unkstr;
    }
  }
}

char *scsi_cdb_string(const uint8_t *cdb_ptr, char *cdb_string, size_t len) {
  *cdb_string = '\0';
  int cdb_len;
  switch (cdb_ptr[0] >> 5) {
    case 0:
      cdb_len = 6;
      break;
    case 1:
    case 2:
      cdb_len = 10;
      break;
    case 5:
      cdb_len = 12;
      break;
    case 4:
      cdb_len = 16;
      break;
    default:
      cdb_len = 1;
      break;
  }
  size_t used = 0;
  for (int i = 0; i < cdb_len && used < len; i++) {
    int n = snprintf(cdb_string + used, len - used, "%x ", cdb_ptr[i]);
    if (n < 0) break;
    used += static_cast<size_t>(n);
  }
  return cdb_string;
}

int scsi_sense_sbuf(struct ccb_scsiio *csio, struct sbuf *sb, int print_command) {
  if ((csio->ccb_h.flags & CAM_SENSE_PHYS) != 0) return -1;
  char path_str[64];
  (void)xpt_path_string(csio->ccb_h.path, path_str, sizeof path_str);
  if (print_command && (csio->ccb_h.flags & CAM_CDB_PHYS) == 0) {
    char cdb_str[64];
    sbuf_printf(sb, "%s", path_str);
    const uint8_t *cdb = (csio->ccb_h.flags & CAM_CDB_POINTER) != 0 ? csio->cdb_io.cdb_ptr : csio->cdb_io.cdb_bytes;
    sbuf_printf(sb, "CDB: %s\n", scsi_cdb_string(cdb, cdb_str, sizeof cdb_str));
  }
  const uint8_t *sense = csio->sense_data.bytes;
  sbuf_printf(sb, "%s", path_str);
  int error_code = sense[0] & 0x7f;
  bool valid = (sense[0] & 0x80) != 0;
  uint32_t info = (static_cast<uint32_t>(sense[3]) << 24) | (sense[4] << 16) | (sense[5] << 8) | sense[6];
  if (error_code != 0x70 && error_code != 0x71) {
    sbuf_printf(sb, "Sense Error Code 0x%x", error_code);
    if (valid) sbuf_printf(sb, " at block no. %d (decimal)", info);
    sbuf_printf(sb, "\n");
    return 0;
  }
  if (error_code == 0x71) sbuf_printf(sb, "Deferred Error: ");
  int key = sense[2] & 0x0f, asc = sense[7] >= 5 ? sense[12] : 0, ascq = sense[7] >= 6 ? sense[13] : 0;
  const char *key_desc, *asc_desc;
  scsi_sense_desc(key, asc, ascq, nullptr, &key_desc, &asc_desc);
  sbuf_printf(sb, "%s", key_desc);
  if (valid) {
    switch (key) {
      case 0x8:
        sbuf_printf(sb, " req sz: %d (decimal)", info);
        break;
      case 0x2:
      case 0x5:
      case 0x6:
      case 0x7:
        break;
      default:
        if (info != 0) {
          if ((sense[2] & 0x20) != 0)
            sbuf_printf(sb, " ILI (length mismatch): %d", info);
          else
            sbuf_printf(sb, " info:%x", info);
        }
        break;
    }
  } else if (info != 0) {
    sbuf_printf(sb, " info?:%x", info);
  }
  if (sense[7] > 3 && (sense[8] | sense[9] | sense[10] | sense[11]) != 0)
    sbuf_printf(sb, " csi:%x,%x,%x,%x", sense[8], sense[9], sense[10], sense[11]);
  sbuf_printf(sb, " asc:%x,%x\n%s%s", asc, ascq, path_str, asc_desc);
  if (sense[7] >= 7 && sense[14] != 0) sbuf_printf(sb, " field replaceable unit: %x", sense[14]);
  if (sense[7] > 9 && (sense[15] & 0x80) != 0) {
    switch (key) {
      case 0x1:
      case 0x3:
      case 0x4:
        sbuf_printf(sb, " actual retry count: %d", (sense[16] << 8) | sense[17]);
        break;
      case 0x5: {
        char bit_str[16] = "";
        if ((sense[15] & 0x08) != 0) snprintf(bit_str, sizeof bit_str, "bit %d ", sense[15] & 0x07);
        sbuf_printf(sb, ": %s byte %d %sis invalid", (sense[15] & 0x40) != 0 ? "Command" : "Data",
                    (sense[16] << 8) | sense[17], bit_str);
        break;
      }
      default:
        sbuf_printf(sb, " sks:%#x,%#x", sense[15], (sense[16] << 8) | sense[17]);
        break;
    }
  }
  sbuf_printf(sb, "\n");
  return 0;
}

void scsi_sense_print(struct ccb_scsiio *csio) {
  char str[512];
  struct sbuf sb;
  sbuf_new(&sb, str, sizeof str, 0);
  if (scsi_sense_sbuf(csio, &sb, 1) != 0) return;
  sbuf_finish(&sb);
  printf("%s", sbuf_data(&sb));
}

// --- Command names and error reports ---------------------------------------------------

namespace {

// Device-type bits of a command row: bit n for peripheral type n.
constexpr uint16_t D = 1 << T_DIRECT, T = 1 << T_SEQUENTIAL, L = 1 << T_PRINTER, P = 1 << T_PROCESSOR,
                   W = 1 << T_WORM, R = 1 << T_CDROM, O = 1 << T_OPTICAL, M = 1 << T_CHANGER,
                   C = 1 << T_COMM, A = 1 << T_STORARRAY, E = 1 << T_ENCLOSURE, ALL = 0xffff;

struct op_table_entry {
  uint8_t opcode;
  uint16_t opmask;
  const char *desc;
};

// Sorted by command. Only the commands of the command sets in use here so
// far; the standard's others are not yet named.
constexpr op_table_entry scsi_op_codes[] = {
    {0x00, ALL, "TEST UNIT READY"},
    {0x01, D | W | R | O, "REZERO UNIT"},
    {0x01, T, "REWIND"},
    {0x03, ALL, "REQUEST SENSE"},
    {0x04, D | O, "FORMAT UNIT"},
    {0x07, D | W | O, "REASSIGN BLOCKS"},
    {0x08, D | W | O, "READ(6)"},
    {0x08, T, "READ(6)"},
    {0x0A, D | W | O, "WRITE(6)"},
    {0x0A, T, "WRITE(6)"},
    {0x0B, D | W | R | O, "SEEK(6)"},
    {0x12, ALL, "INQUIRY"},
    {0x15, ALL & ~P, "MODE SELECT(6)"},
    {0x16, D | T | W | R | O | M, "RESERVE(6)"},
    {0x17, D | T | W | R | O | M, "RELEASE(6)"},
    {0x1A, ALL & ~P, "MODE SENSE(6)"},
    {0x1B, D | W | R | O | A, "START STOP UNIT"},
    {0x1B, T, "LOAD UNLOAD"},
    {0x1C, ALL, "RECEIVE DIAGNOSTIC RESULTS"},
    {0x1D, ALL, "SEND DIAGNOSTIC"},
    {0x1E, D | T | W | R | O | M, "PREVENT ALLOW MEDIUM REMOVAL"},
    {0x25, D | W | O, "READ CAPACITY(10)"},
    {0x25, R, "READ CD-ROM CAPACITY"},
    {0x28, D | W | R | O, "READ(10)"},
    {0x2A, D | W | O, "WRITE(10)"},
    {0x2B, D | W | R | O, "SEEK(10)"},
    {0x2E, D | W | O, "WRITE AND VERIFY(10)"},
    {0x2F, D | W | R | O, "VERIFY(10)"},
    {0x35, D | W | R | O, "SYNCHRONIZE CACHE(10)"},
    {0x3B, ALL, "WRITE BUFFER"},
    {0x3C, ALL, "READ BUFFER"},
    {0x4C, ALL & ~(L | P), "LOG SELECT"},
    {0x4D, ALL & ~(L | P), "LOG SENSE"},
    {0x55, ALL & ~P, "MODE SELECT(10)"},
    {0x5A, ALL & ~P, "MODE SENSE(10)"},
    {0x88, D | T | W | O, "READ(16)"},
    {0x8A, D | T | W | O, "WRITE(16)"},
    {0x91, D | W | O, "SYNCHRONIZE CACHE(16)"},
    {0x9E, D | W | O, "READ CAPACITY(16)"},
    {0xA0, ALL, "REPORT LUNS"},
    {0xA8, D | W | R | O, "READ(12)"},
    {0xAA, D | W | O, "WRITE(12)"},
};

}  // namespace

const char *scsi_op_desc(uint16_t opcode, const struct scsi_inquiry_data *inq_data) {
  // Type 14 devices take the direct-access commands.
  int type = inq_data != nullptr ? SID_TYPE(inq_data) : T_DIRECT;
  if (type == T_RBC) type = T_DIRECT;
  if ((opcode >= 0x60 && opcode <= 0x7F) || opcode > 0xBF) return "Vendor Specific Command";
  uint16_t mask = type < 16 ? static_cast<uint16_t>(1u << type) : 0;
  for (const op_table_entry &e : scsi_op_codes)
    if (e.opcode == opcode && (e.opmask & mask) != 0) return e.desc;
  return "Vendor Specific Command";
}

char *scsi_command_string(struct ccb_scsiio *csio, char *str, size_t len) {
  const uint8_t *cdb = (csio->ccb_h.flags & CAM_CDB_POINTER) != 0 ? csio->cdb_io.cdb_ptr : csio->cdb_io.cdb_bytes;
  char cdb_str[64];
  snprintf(str, len, "%s. CDB: %s", scsi_op_desc(cdb[0], nullptr), scsi_cdb_string(cdb, cdb_str, sizeof cdb_str));
  return str;
}

char *cam_error_string(union ccb *ccb, char *str, int str_len, uint32_t flags, uint32_t proto_flags) {
  if (ccb == nullptr || str == nullptr || str_len <= 0 || flags == 0) return nullptr;
  bool scsi_io = ccb->ccb_h.func_code == XPT_SCSI_IO;
  bool want_status = scsi_io && proto_flags >= CAM_EPF_NORMAL;
  bool want_sense = scsi_io && proto_flags >= CAM_EPF_ALL;
  char path_str[64];
  (void)xpt_path_string(ccb->ccb_h.path, path_str, sizeof path_str);
  struct sbuf sb;
  sbuf_new(&sb, str, str_len, 0);
  if ((flags & CAM_ESF_COMMAND) != 0 && scsi_io) {
    char command[160];
    sbuf_printf(&sb, "%s%s\n", path_str, scsi_command_string(&ccb->csio, command, sizeof command));
  }
  if ((flags & CAM_ESF_CAM_STATUS) != 0) {
    const char *text = cam_status_text(ccb->ccb_h.status);
    if (text != nullptr)
      sbuf_printf(&sb, "%sCAM Status: %s\n", path_str, text);
    else
      sbuf_printf(&sb, "%sCAM Status: Unknown (%#x)\n", path_str, ccb->ccb_h.status & CAM_STATUS_MASK);
  }
  if ((flags & CAM_ESF_PROTO_STATUS) != 0 && scsi_io &&
      (ccb->ccb_h.status & CAM_STATUS_MASK) == CAM_SCSI_STATUS_ERROR) {
    if (want_status) sbuf_printf(&sb, "%sSCSI Status: %s\n", path_str, scsi_status_string(&ccb->csio));
    if (want_sense && ccb->csio.scsi_status == SCSI_STATUS_CHECK_COND &&
        (ccb->ccb_h.status & CAM_AUTOSNS_VALID) != 0)
      (void)scsi_sense_sbuf(&ccb->csio, &sb, 0);
  }
  sbuf_finish(&sb);
  return sbuf_data(&sb);
}

void cam_error_print(union ccb *ccb, uint32_t flags, uint32_t proto_flags) {
  char str[512];
  if (cam_error_string(ccb, str, sizeof str, flags, proto_flags) != nullptr) printf("%s", str);
}
