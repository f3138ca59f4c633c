// Matching of SCSI inquiry data against the vendor, product and revision
// patterns of the quirk tables.

#include "cam/scsi/scsi_all.h"

#include "cam/cam.h"
#include "cam/cam_ccb.h"
#include "cam/cam_xpt.h"
#include "cam/cam_xpt_internal.h"
#include "sys/errno.h"
#include "sys/sbuf.h"
#include "sys/systm.h"

// Builds SCSI commands, decides what to do about sense data, and turns commands, statuses and
// sense into text. The command constructors go through cam_fill_csio, which fills the CCB and
// returns a zeroed command block for them to complete; they send nothing. For sense,
// fetch_sense_rows finds the describing rows, scsi_error_action takes the action from them and
// scsi_sense_desc the texts. Rows for particular devices, picked by matching inquiry data with 0
// for a match and -1 for none, go before the standard tables. The report functions build on each
// other, from command and sense strings up to cam_error_print.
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
  // Path and priority are not touched; they must already be in the header, as xpt_setup_ccb leaves
  // them.
  csio->ccb_h.func_code = XPT_SCSI_IO;
  // This assigns rather than adds, so header flags set before a constructor runs are lost. A
  // caller that wants more flags has to add them afterwards.
  csio->ccb_h.flags = flags;
  csio->ccb_h.retry_count = retries;
  csio->ccb_h.cbfcnp = cbfcnp;
  csio->ccb_h.timeout = timeout;
  csio->data_ptr = data_ptr;
  csio->dxfer_len = dxfer_len;
  csio->sense_len = sense_len;
  csio->cdb_len = cdb_len;
  csio->tag_action = tag_action;
  // Constructors write only the bytes they need and set some bits with |=, so every byte must
  // start at zero. Otherwise a reused CCB would carry parts of its previous command into the new
  // one.
  memset(csio->cdb_io.cdb_bytes, 0, sizeof csio->cdb_io.cdb_bytes);
  return csio->cdb_io.cdb_bytes;
}

// Stores the low n bytes of v, most significant first, filling from the end backwards. 0x1234 with
// n of 2 becomes 12 34. Bits that do not fit are dropped: 0x12345 with n of 2 becomes 23 45.
void put_be(uint8_t *p, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; i--, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

// One transfer period factor that does not follow the linear rule of 4 ns per step.
struct syncrate {
  uint32_t factor;
  uint32_t period;  // in 0.01 ns
};
// Kept in order of rising period, because scsi_calc_syncparam takes the first row whose period is
// long enough.
constexpr syncrate scsi_syncrates[] = {{0x08, 625}, {0x09, 1250}, {0x0a, 2500}, {0x0b, 3030}, {0x0c, 5000}};

}  // namespace

// There is no data phase, so the completion status and any sense are the whole answer.
void scsi_test_unit_ready(struct ccb_scsiio *csio, uint32_t retries, scsi_cbfcnp_t *cbfcnp, uint8_t tag_action,
                          uint8_t sense_len, uint32_t timeout) {
  uint8_t *cdb = cam_fill_csio(csio, retries, cbfcnp, CAM_DIR_NONE, tag_action, nullptr, 0, sense_len, 6, timeout);
  cdb[0] = 0x00;
}

// dxfer_len is a single byte because the command has a one-byte length field, so at most 255 bytes
// of sense can be asked for. The same number limits the transfer and tells the device how much to
// send.
void scsi_request_sense(struct ccb_scsiio *csio, uint32_t retries, scsi_cbfcnp_t *cbfcnp, void *data_ptr,
                        uint8_t dxfer_len, uint8_t tag_action, uint8_t sense_len, uint32_t timeout) {
  uint8_t *cdb = cam_fill_csio(csio, retries, cbfcnp, CAM_DIR_IN, tag_action, static_cast<uint8_t *>(data_ptr),
                               dxfer_len, sense_len, 6, timeout);
  cdb[0] = 0x03;
  cdb[4] = dxfer_len;
}

// With evpd set, page_code selects a vital product data page, which is how the probe asks for the
// serial number. Without it page_code is ignored and byte 2 stays zero, giving the standard
// inquiry data.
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

// Passes a minimum size of 0, so the length alone decides between the six-byte and the ten-byte
// form.
void scsi_mode_sense(struct ccb_scsiio *csio, uint32_t retries, scsi_cbfcnp_t *cbfcnp, uint8_t tag_action, int dbd,
                     uint8_t page_code, uint8_t page, uint8_t *param_buf, uint32_t param_len, uint8_t sense_len,
                     uint32_t timeout) {
  scsi_mode_sense_len(csio, retries, cbfcnp, tag_action, dbd, page_code, page, param_buf, param_len, 0, sense_len,
                      timeout);
}

void scsi_mode_sense_len(struct ccb_scsiio *csio, uint32_t retries, scsi_cbfcnp_t *cbfcnp, uint8_t tag_action,
                         int dbd, uint8_t page_code, uint8_t page, uint8_t *param_buf, uint32_t param_len,
                         int minimum_cmd_size, uint8_t sense_len, uint32_t timeout) {
  // The six-byte form has one byte for the length, so 255 still fits and 256 needs ten bytes. A
  // minimum_cmd_size of 10 forces the long form even for short data. The reply header differs
  // between the two forms, so the caller must know which one was chosen to find the page in the
  // buffer.
  bool ten = param_len >= 256 || minimum_cmd_size > 9;
  uint8_t *cdb = cam_fill_csio(csio, retries, cbfcnp, CAM_DIR_IN, tag_action, param_buf, param_len, sense_len,
                               ten ? 10 : 6, timeout);
  cdb[0] = ten ? 0x5A : 0x1A;
  // With this bit the device leaves out the block descriptors and the page follows the header
  // directly. A caller that passes 0, as the probe does, has to step over them.
  if (dbd) cdb[1] |= 0x08;
  // Both arguments share this byte: page_code supplies the page-control bits, such as current
  // values, and page the page number.
  cdb[2] = static_cast<uint8_t>(page_code | page);
  if (ten)
    put_be(cdb + 7, param_len, 2);
  else
    cdb[4] = static_cast<uint8_t>(param_len);
}

// Like scsi_mode_sense, leaves the choice of the command size to the length of the data.
void scsi_mode_select(struct ccb_scsiio *csio, uint32_t retries, scsi_cbfcnp_t *cbfcnp, uint8_t tag_action,
                      int scsi_page_fmt, int save_pages, uint8_t *param_buf, uint32_t param_len, uint8_t sense_len,
                      uint32_t timeout) {
  scsi_mode_select_len(csio, retries, cbfcnp, tag_action, scsi_page_fmt, save_pages, param_buf, param_len, 0,
                       sense_len, timeout);
}

void scsi_mode_select_len(struct ccb_scsiio *csio, uint32_t retries, scsi_cbfcnp_t *cbfcnp, uint8_t tag_action,
                          int scsi_page_fmt, int save_pages, uint8_t *param_buf, uint32_t param_len,
                          int minimum_cmd_size, uint8_t sense_len, uint32_t timeout) {
  // The same rule as in scsi_mode_sense_len, so a page read in one form can be written back in the
  // same form by passing the same length and minimum.
  bool ten = param_len >= 256 || minimum_cmd_size > 9;
  uint8_t *cdb = cam_fill_csio(csio, retries, cbfcnp, CAM_DIR_OUT, tag_action, param_buf, param_len, sense_len,
                               ten ? 10 : 6, timeout);
  cdb[0] = ten ? 0x55 : 0x15;
  // The first bit says that the data is laid out in pages, the second asks the device to keep the
  // values beyond a reset or power cycle. They are independent of each other.
  if (scsi_page_fmt) cdb[1] |= 0x10;
  if (save_pages) cdb[1] |= 0x01;
  if (ten)
    put_be(cdb + 7, param_len, 2);
  else
    cdb[4] = static_cast<uint8_t>(param_len);
}

// Only the low 16 bits of paramptr and param_len reach the command, in bytes 5 to 6 and 7 to 8, so
// neither may be above 0xffff. This command has no six-byte form, so there is no size to choose.
void scsi_log_sense(struct ccb_scsiio *csio, uint32_t retries, scsi_cbfcnp_t *cbfcnp, uint8_t tag_action,
                    uint8_t page_code, uint8_t page, int save_pages, int ppc, uint32_t paramptr, uint8_t *param_buf,
                    uint32_t param_len, uint8_t sense_len, uint32_t timeout) {
  uint8_t *cdb =
      cam_fill_csio(csio, retries, cbfcnp, CAM_DIR_IN, tag_action, param_buf, param_len, sense_len, 10, timeout);
  cdb[0] = 0x4D;
  if (save_pages) cdb[1] |= 0x01;
  if (ppc) cdb[1] |= 0x02;
  // As in mode sense, one byte carries the control bits from page_code and the page number from
  // page.
  cdb[2] = static_cast<uint8_t>(page_code | page);
  put_be(cdb + 5, paramptr, 2);
  put_be(cdb + 7, param_len, 2);
}

// The outgoing counterpart of scsi_log_sense, with the same 16-bit limit on param_len. With
// pc_reset set and no data, param_buf can be left without content.
void scsi_log_select(struct ccb_scsiio *csio, uint32_t retries, scsi_cbfcnp_t *cbfcnp, uint8_t tag_action,
                     uint8_t page_code, int save_pages, int pc_reset, uint8_t *param_buf, uint32_t param_len,
                     uint8_t sense_len, uint32_t timeout) {
  uint8_t *cdb =
      cam_fill_csio(csio, retries, cbfcnp, CAM_DIR_OUT, tag_action, param_buf, param_len, sense_len, 10, timeout);
  cdb[0] = 0x4C;
  if (save_pages) cdb[1] |= 0x01;
  if (pc_reset) cdb[1] |= 0x02;
  // The top two bits are cut off and go out as zero, so 0xC1 becomes 0x01.
  cdb[2] = static_cast<uint8_t>(page_code & 0x3f);
  put_be(cdb + 7, param_len, 2);
}

// action is passed to the device unchanged in byte 4, so the caller supplies the finished value
// for locking or unlocking the medium.
void scsi_prevent(struct ccb_scsiio *csio, uint32_t retries, scsi_cbfcnp_t *cbfcnp, uint8_t tag_action,
                  uint8_t action, uint8_t sense_len, uint32_t timeout) {
  uint8_t *cdb = cam_fill_csio(csio, retries, cbfcnp, CAM_DIR_NONE, tag_action, nullptr, 0, sense_len, 6, timeout);
  cdb[0] = 0x1E;
  cdb[4] = action;
}

// rcap_buf must have room for 8 bytes, and they arrive with the most significant byte first. The
// command carries no length field, so the size is fixed here.
void scsi_read_capacity(struct ccb_scsiio *csio, uint32_t retries, scsi_cbfcnp_t *cbfcnp, uint8_t tag_action,
                        uint8_t *rcap_buf, uint8_t sense_len, uint32_t timeout) {
  uint8_t *cdb = cam_fill_csio(csio, retries, cbfcnp, CAM_DIR_IN, tag_action, rcap_buf, 8, sense_len, 10, timeout);
  cdb[0] = 0x25;
}

// rcap_buf must have room for 12 bytes. The length is given twice: to the transfer through
// cam_fill_csio, and to the device in byte 13, the last byte of a four-byte field whose other
// bytes stay zero.
void scsi_read_capacity_16(struct ccb_scsiio *csio, uint32_t retries, scsi_cbfcnp_t *cbfcnp, uint8_t tag_action,
                           uint64_t lba, uint8_t *rcap_buf, uint8_t sense_len, uint32_t timeout) {
  uint8_t *cdb = cam_fill_csio(csio, retries, cbfcnp, CAM_DIR_IN, tag_action, rcap_buf, 12, sense_len, 16, timeout);
  cdb[0] = 0x9E;
  // The opcode is shared by several commands; this service action in byte 1 picks out the read of
  // the capacity.
  cdb[1] = 0x10;
  put_be(cdb + 2, lba, 8);
  cdb[13] = 12;
}

// The length field has four bytes, so alloc_len goes out whole. rpl_buf must be at least that
// long.
void scsi_report_luns(struct ccb_scsiio *csio, uint32_t retries, scsi_cbfcnp_t *cbfcnp, uint8_t tag_action,
                      uint8_t select_report, uint8_t *rpl_buf, uint32_t alloc_len, uint8_t sense_len,
                      uint32_t timeout) {
  uint8_t *cdb =
      cam_fill_csio(csio, retries, cbfcnp, CAM_DIR_IN, tag_action, rpl_buf, alloc_len, sense_len, 12, timeout);
  cdb[0] = 0xA0;
  cdb[2] = select_report;
  put_be(cdb + 6, alloc_len, 4);
}

// No data moves between host and device, hence CAM_DIR_NONE although the device may write a lot to
// its medium. A count of zero covers everything from begin_lba to the end.
void scsi_synchronize_cache(struct ccb_scsiio *csio, uint32_t retries, scsi_cbfcnp_t *cbfcnp, uint8_t tag_action,
                            uint32_t begin_lba, uint16_t lb_count, uint8_t sense_len, uint32_t timeout) {
  uint8_t *cdb = cam_fill_csio(csio, retries, cbfcnp, CAM_DIR_NONE, tag_action, nullptr, 0, sense_len, 10, timeout);
  cdb[0] = 0x35;
  put_be(cdb + 2, begin_lba, 4);
  put_be(cdb + 7, lb_count, 2);
}

// Chooses the shortest command that can hold the address, the count and byte2 and is not below
// minimum_cmd_size. With a minimum of 6 and byte2 of 0, 8 blocks at 0x1000 take six bytes and 8
// blocks at 0x200000 take ten. A count of 0x10000 takes twelve, and an address of 0x100000000
// takes sixteen.
void scsi_read_write(struct ccb_scsiio *csio, uint32_t retries, scsi_cbfcnp_t *cbfcnp, uint8_t tag_action,
                     int readop, uint8_t byte2, int minimum_cmd_size, uint64_t lba, uint32_t block_count,
                     uint8_t *data_ptr, uint32_t dxfer_len, uint8_t sense_len, uint32_t timeout) {
  uint32_t dir = readop ? CAM_DIR_IN : CAM_DIR_OUT;
  uint8_t *cdb;
  // The short form has 21 address bits, one byte for the count and no place for byte2, so a
  // nonzero byte2 rules it out.
  if (minimum_cmd_size < 10 && (lba & ~0x1fffffULL) == 0 && (block_count & ~0xffu) == 0 && byte2 == 0) {
    cdb = cam_fill_csio(csio, retries, cbfcnp, dir, tag_action, data_ptr, dxfer_len, sense_len, 6, timeout);
    cdb[0] = readop ? 0x08 : 0x0A;
    // Bytes 1 to 3 are written whole. The address is below 0x200000 here, so the top three bits of
    // byte 1 come out as zero.
    put_be(cdb + 1, lba, 3);
    cdb[4] = static_cast<uint8_t>(block_count);
  } else if (minimum_cmd_size < 12 && (block_count & ~0xffffu) == 0 && (lba & ~0xffffffffULL) == 0) {
    cdb = cam_fill_csio(csio, retries, cbfcnp, dir, tag_action, data_ptr, dxfer_len, sense_len, 10, timeout);
    cdb[0] = readop ? 0x28 : 0x2A;
    cdb[1] = byte2;
    put_be(cdb + 2, lba, 4);
    put_be(cdb + 7, block_count, 2);
  } else if (minimum_cmd_size > 15 || (lba & ~0xffffffffULL) != 0) {
    // This branch has to come before the twelve-byte one, which has only four address bytes and
    // would cut a larger lba. A minimum of 12 to 15 with an address that fits in 32 bits passes it
    // by and gets twelve bytes.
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
  // With immediate set, the command may complete before the unit has finished starting or
  // stopping, so its completion does not show that the unit is ready.
  if (immediate) cdb[1] |= 0x01;
  if (start) cdb[4] |= SSS_START;
  if (load_eject) cdb[4] |= SSS_LOEJ;
}

// Turns a period factor into a rate in kHz. Factor 0x0a is in the table with 2500, and 100000000 /
// 2500 gives 40000. A factor outside the table counts steps of 4 ns: 25 means 100 ns, and 10000000
// / 1000 gives 10000. Zero is answered first, which also keeps it out of the division.
uint32_t scsi_calc_syncsrate(uint32_t period_factor) {
  if (period_factor == 0) return 3300;
  for (const syncrate &r : scsi_syncrates)
    if (r.factor == period_factor) return 100000000 / r.period;
  return 10000000 / (period_factor * 4 * 10);
}

// The way back: period is in tenths of a nanosecond and is multiplied by ten to compare with the
// table. 250 becomes 2500 and gives 0x0a; 260 lies between two rows and takes the slower one,
// 0x0b. 1000 becomes 10000, is beyond the table, and 10000 / 400 gives 25. Zero has no factor and
// returns all ones.
uint32_t scsi_calc_syncparam(uint32_t period) {
  if (period == 0) return static_cast<uint32_t>(-1);
  for (const syncrate &r : scsi_syncrates)
    if (r.period >= period * 10) return r.factor;
  return period * 10 / 400;
}

// Turns a padded field of fixed width, which need not be terminated, into a C string. Spaces at
// the front and spaces or zero bytes at the back are dropped, so a blank field gives an empty
// string. dstlen must be at least 1, because the terminator is written in every case; the main
// loop stops with one byte left for it.
void cam_strvis(uint8_t *dst, const uint8_t *src, int srclen, int dstlen) {
  while (srclen > 0 && src[0] == ' ') {
    src++;
    srclen--;
  }
  while (srclen > 0 && (src[srclen - 1] == ' ' || src[srclen - 1] == '\0')) srclen--;
  while (srclen > 0 && dstlen > 1) {
    uint8_t *cur_pos = dst;
    // A control byte becomes a backslash and three octal digits, 0x07 ending in 007. These four
    // characters and the terminator need five bytes, so with less room a single question mark
    // stands in.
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
    // The step is 1 for a plain character or question mark and 4 for an escape, so dstlen keeps
    // matching the space that is really left.
    dstlen -= static_cast<int>(cur_pos - dst);
    dst = cur_pos;
  }
  *dst = '\0';
}

// Prints one line with the cleaned-up identity in angle brackets, then the medium, the device
// type, the SCSI revision and the state given by the qualifier.
void scsi_print_inquiry(const struct scsi_inquiry_data *inq_data) {
  static constexpr const char *types[] = {
      "Direct Access", "Sequential Access", "Printer", "Processor", "Worm", "CD-ROM", "Scanner", "Optical",
      "Changer", "Communication", nullptr, nullptr, "Storage Array", "Enclosure Services",
      "Simplified Direct Access", "Optical Card Read/Write",
  };
  uint8_t type = SID_TYPE(inq_data);
  // The type field can go up to 31 while the table has 16 entries, so the range is tested before
  // the index is used. The null entries in the table also end up as unknown.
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
  // Larger than the fields they take, to leave some room for octal escapes. If many bytes need
  // escaping, cam_strvis shortens the text instead of overrunning the buffer.
  uint8_t vendor[16], product[48], revision[16];
  cam_strvis(vendor, reinterpret_cast<const uint8_t *>(inq_data->vendor), sizeof inq_data->vendor, sizeof vendor);
  cam_strvis(product, reinterpret_cast<const uint8_t *>(inq_data->product), sizeof inq_data->product,
             sizeof product);
  cam_strvis(revision, reinterpret_cast<const uint8_t *>(inq_data->revision), sizeof inq_data->revision,
             sizeof revision);
  // Four bytes are just enough for CCS and its terminator; other revisions are a single digit.
  char rstr[4];
  if (SID_ANSI_REV(inq_data) == 1)
    snprintf(rstr, sizeof rstr, "CCS");
  else
    snprintf(rstr, sizeof rstr, "%d", SID_ANSI_REV(inq_data));
  printf("<%s %s %s> %s %s SCSI-%s device %s\n", vendor, product, revision,
         SID_IS_REMOVABLE(inq_data) ? "Removable" : "Fixed", dtype, rstr, qtype);
}

namespace {

// The entry of a quirk table (each entry starting with its inquiry
// pattern) that the device matches, or none.
template <class Entry, size_t N>
const Entry *inquiry_quirk(const struct scsi_inquiry_data *inq_data, const Entry (&table)[N]) {
  // Without inquiry data no device-specific row can apply, so callers may pass null and are left
  // with the standard tables.
  if (inq_data == nullptr) return nullptr;
  // The match function reads the start of an entry as its pattern, and sizeof(Entry) is the step
  // to the next one. Any Entry used here must therefore have its scsi_inquiry_pattern as the first
  // member.
  return reinterpret_cast<const Entry *>(cam_quirkmatch(reinterpret_cast<const uint8_t *>(inq_data),
                                                        reinterpret_cast<const uint8_t *>(table), N, sizeof(Entry),
                                                        scsi_inquiry_match));
}

// The inquiry data of the device a path leads to, when it has been read.
const struct scsi_inquiry_data *path_inq_data(const struct cam_path *path) {
  // The flag is set by the probe once an inquiry has succeeded; before that the record holds no
  // identity to go by. The result points into the device record and is not a copy, so it is good
  // only as long as the device is.
  if (path == nullptr || path->device == nullptr || (path->device->flags & CAM_DEV_INQUIRY_DATA_VALID) == 0)
    return nullptr;
  return &path->device->inq_data;
}

}  // namespace

// --- Sense interpretation ----------------------------------------------------------

namespace {

// The default policy for a sense key. action packs three things into one word: an errno value, an
// SS_ recovery step and SSQ_ qualifiers such as printing or counting the retry.
struct sense_key_table_entry {
  uint8_t sense_key;
  uint32_t action;
  const char *desc;
};

// The policy for one pair of additional code and qualifier, with action packed as for the keys.
// The type also serves the short lists for particular devices, which are searched row by row and
// need no order.
struct asc_table_entry {
  uint8_t asc;
  uint8_t ascq;
  uint32_t action;
  const char *desc;
};

// fetch_sense_rows uses the key as the index, so row n must describe key n and all sixteen rows
// must be present.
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

// Repeat the command while retries last, print the sense, and report EIO if it still fails.
constexpr uint32_t kRetryEio = SS_RETRY | SSQ_DECREMENT_COUNT | SSQ_PRINT_SENSE | EIO;
// Nothing is repeated: the device objects to the request itself, and the same request would meet
// the same answer.
constexpr uint32_t kFailInval = SS_FAIL | SSQ_PRINT_SENSE | EINVAL;
constexpr uint32_t kFailNxio = SS_FAIL | SSQ_PRINT_SENSE | ENXIO;
constexpr uint32_t kFailBusy = SS_FAIL | SSQ_PRINT_SENSE | EBUSY;
constexpr uint32_t kFailAcces = SS_FAIL | SSQ_PRINT_SENSE | EACCES;
// For errors the device has already repaired. The command counts as done and no errno is carried,
// but the sense still appears in the log.
constexpr uint32_t kNopPrint = SS_NOP | SSQ_PRINT_SENSE;
// Start the unit and then try again. Without SSQ_PRINT_SENSE a disk that merely has to spin up is
// not logged on that account.
constexpr uint32_t kStart = SS_START | SSQ_DECREMENT_COUNT | ENXIO;

// The standard's assignments, sorted by code and qualifier. A row whose
// action has SSQ_RANGE stands for the qualifiers above its predecessor's up
// to its own.
constexpr asc_table_entry asc_table[] = {
    {0x00, 0x00, SS_NOP, "No additional sense information"},
    {0x00, 0x01, kRetryEio, "Filemark detected"},
    {0x00, 0x02, kRetryEio, "End-of-partition/medium detected"},
    {0x00, 0x03, kRetryEio, "Setmark detected"},
    {0x00, 0x04, kRetryEio, "Beginning-of-partition/medium detected"},
    {0x00, 0x05, kRetryEio, "End-of-data detected"},
    {0x00, 0x06, kRetryEio, "I/O process terminated"},
    {0x00, 0x11, kRetryEio, "Audio play operation in progress"},
    {0x00, 0x12, kRetryEio, "Audio play operation paused"},
    {0x00, 0x13, kRetryEio, "Audio play operation successfully completed"},
    {0x00, 0x14, kRetryEio, "Audio play operation stopped due to error"},
    {0x00, 0x15, kRetryEio, "No current audio status to return"},
    {0x00, 0x16, kFailBusy, "Operation in progress"},
    {0x00, 0x17, kRetryEio, "Cleaning requested"},
    {0x01, 0x00, kRetryEio, "No index/sector signal"},
    {0x02, 0x00, kRetryEio, "No seek complete"},
    {0x03, 0x00, kRetryEio, "Peripheral device write fault"},
    {0x03, 0x01, kRetryEio, "No write current"},
    {0x03, 0x02, kRetryEio, "Excessive write errors"},
    {0x04, 0x00, SS_TUR | SSQ_MANY | SSQ_DECREMENT_COUNT | EIO, "Logical unit not ready, cause not reportable"},
    {0x04, 0x01, SS_TUR | SSQ_MANY | SSQ_DECREMENT_COUNT | EBUSY, "Logical unit is in process of becoming ready"},
    {0x04, 0x02, kStart, "Logical unit not ready, initializing cmd. required"},
    {0x04, 0x03, kFailNxio, "Logical unit not ready, manual intervention required"},
    {0x04, 0x04, kFailBusy, "Logical unit not ready, format in progress"},
    {0x04, 0x05, kFailBusy, "Logical unit not ready, rebuild in progress"},
    {0x04, 0x06, kFailBusy, "Logical unit not ready, recalculation in progress"},
    {0x04, 0x07, kFailBusy, "Logical unit not ready, operation in progress"},
    {0x04, 0x08, kFailBusy, "Logical unit not ready, long write in progress"},
    {0x05, 0x00, kRetryEio, "Logical unit does not respond to selection"},
    {0x06, 0x00, kRetryEio, "No reference position found"},
    {0x07, 0x00, kRetryEio, "Multiple peripheral devices selected"},
    {0x08, 0x00, kRetryEio, "Logical unit communication failure"},
    {0x08, 0x01, kRetryEio, "Logical unit communication time-out"},
    {0x08, 0x02, kRetryEio, "Logical unit communication parity error"},
    {0x08, 0x03, kRetryEio, "Logical unit communication CRC error (Ultra-DMA/32)"},
    {0x09, 0x00, kRetryEio, "Track following error"},
    {0x09, 0x01, kRetryEio, "Tracking servo failure"},
    {0x09, 0x02, kRetryEio, "Focus servo failure"},
    {0x09, 0x03, kRetryEio, "Spindle servo failure"},
    {0x09, 0x04, kRetryEio, "Head select fault"},
    {0x0A, 0x00, kRetryEio, "Error log overflow"},
    {0x0B, 0x00, kRetryEio, "Warning"},
    {0x0B, 0x01, kRetryEio, "Specified temperature exceeded"},
    {0x0B, 0x02, kRetryEio, "Enclosure degraded"},
    {0x0C, 0x00, kRetryEio, "Write error"},
    {0x0C, 0x01, kNopPrint, "Write error - recovered with auto reallocation"},
    {0x0C, 0x02, kRetryEio, "Write error - auto reallocation failed"},
    {0x0C, 0x03, kRetryEio, "Write error - recommend reassignment"},
    {0x0C, 0x04, kRetryEio, "Compression check miscompare error"},
    {0x0C, 0x05, kRetryEio, "Data expansion occurred during compression"},
    {0x0C, 0x06, kRetryEio, "Block not compressible"},
    {0x0C, 0x07, kRetryEio, "Write error - recovery needed"},
    {0x0C, 0x08, kRetryEio, "Write error - recovery failed"},
    {0x0C, 0x09, kRetryEio, "Write error - loss of streaming"},
    {0x0C, 0x0A, kRetryEio, "Write error - padding blocks added"},
    {0x10, 0x00, kRetryEio, "ID CRC or ECC error"},
    {0x11, 0x00, kRetryEio, "Unrecovered read error"},
    {0x11, 0x01, kRetryEio, "Read retries exhausted"},
    {0x11, 0x02, kRetryEio, "Error too long to correct"},
    {0x11, 0x03, kRetryEio, "Multiple read errors"},
    {0x11, 0x04, kRetryEio, "Unrecovered read error - auto reallocate failed"},
    {0x11, 0x05, kRetryEio, "L-EC uncorrectable error"},
    {0x11, 0x06, kRetryEio, "CIRC unrecovered error"},
    {0x11, 0x07, kRetryEio, "Data re-synchronization error"},
    {0x11, 0x08, kRetryEio, "Incomplete block read"},
    {0x11, 0x09, kRetryEio, "No gap found"},
    {0x11, 0x0A, kRetryEio, "Miscorrected error"},
    {0x11, 0x0B, kRetryEio, "Unrecovered read error - recommend reassignment"},
    {0x11, 0x0C, kRetryEio, "Unrecovered read error - recommend rewrite the data"},
    {0x11, 0x0D, kRetryEio, "De-compression CRC error"},
    {0x11, 0x0E, kRetryEio, "Cannot decompress using declared algorithm"},
    {0x11, 0x0F, kRetryEio, "Error reading UPC/EAN number"},
    {0x11, 0x10, kRetryEio, "Error reading ISRC number"},
    {0x11, 0x11, kRetryEio, "Read error - loss of streaming"},
    {0x12, 0x00, kRetryEio, "Address mark not found for id field"},
    {0x13, 0x00, kRetryEio, "Address mark not found for data field"},
    {0x14, 0x00, kRetryEio, "Recorded entity not found"},
    {0x14, 0x01, kRetryEio, "Record not found"},
    {0x14, 0x02, kRetryEio, "Filemark or setmark not found"},
    {0x14, 0x03, kRetryEio, "End-of-data not found"},
    {0x14, 0x04, kRetryEio, "Block sequence error"},
    {0x14, 0x05, kRetryEio, "Record not found - recommend reassignment"},
    {0x14, 0x06, kRetryEio, "Record not found - data auto-reallocated"},
    {0x15, 0x00, kRetryEio, "Random positioning error"},
    {0x15, 0x01, kRetryEio, "Mechanical positioning error"},
    {0x15, 0x02, kRetryEio, "Positioning error detected by read of medium"},
    {0x16, 0x00, kRetryEio, "Data synchronization mark error"},
    {0x16, 0x01, kRetryEio, "Data sync error - data rewritten"},
    {0x16, 0x02, kRetryEio, "Data sync error - recommend rewrite"},
    {0x16, 0x03, kNopPrint, "Data sync error - data auto-reallocated"},
    {0x16, 0x04, kRetryEio, "Data sync error - recommend reassignment"},
    {0x17, 0x00, kNopPrint, "Recovered data with no error correction applied"},
    {0x17, 0x01, kNopPrint, "Recovered data with retries"},
    {0x17, 0x02, kNopPrint, "Recovered data with positive head offset"},
    {0x17, 0x03, kNopPrint, "Recovered data with negative head offset"},
    {0x17, 0x04, kNopPrint, "Recovered data with retries and/or CIRC applied"},
    {0x17, 0x05, kNopPrint, "Recovered data using previous sector id"},
    {0x17, 0x06, kNopPrint, "Recovered data without ECC - data auto-reallocated"},
    {0x17, 0x07, kNopPrint, "Recovered data without ECC - recommend reassignment"},
    {0x17, 0x08, kNopPrint, "Recovered data without ECC - recommend rewrite"},
    {0x17, 0x09, kNopPrint, "Recovered data without ECC - data rewritten"},
    {0x18, 0x00, kNopPrint, "Recovered data with error correction applied"},
    {0x18, 0x01, kNopPrint, "Recovered data with error corr. & retries applied"},
    {0x18, 0x02, kNopPrint, "Recovered data - data auto-reallocated"},
    {0x18, 0x03, kNopPrint, "Recovered data with CIRC"},
    {0x18, 0x04, kNopPrint, "Recovered data with L-EC"},
    {0x18, 0x05, kNopPrint, "Recovered data - recommend reassignment"},
    {0x18, 0x06, kNopPrint, "Recovered data - recommend rewrite"},
    {0x18, 0x07, kNopPrint, "Recovered data with ECC - data rewritten"},
    {0x19, 0x00, kRetryEio, "Defect list error"},
    {0x19, 0x01, kRetryEio, "Defect list not available"},
    {0x19, 0x02, kRetryEio, "Defect list error in primary list"},
    {0x19, 0x03, kRetryEio, "Defect list error in grown list"},
    {0x1A, 0x00, kRetryEio, "Parameter list length error"},
    {0x1B, 0x00, kRetryEio, "Synchronous data transfer error"},
    {0x1C, 0x00, kRetryEio, "Defect list not found"},
    {0x1C, 0x01, kRetryEio, "Primary defect list not found"},
    {0x1C, 0x02, kRetryEio, "Grown defect list not found"},
    {0x1D, 0x00, SS_FAIL | SSQ_PRINT_SENSE, "Miscompare during verify operation"},
    {0x1E, 0x00, kNopPrint, "Recovered id with ECC correction"},
    {0x1F, 0x00, kRetryEio, "Partial defect list transfer"},
    {0x20, 0x00, kFailInval, "Invalid command operation code"},
    {0x21, 0x00, kFailInval, "Logical block address out of range"},
    {0x21, 0x01, kRetryEio, "Invalid element address"},
    {0x22, 0x00, kRetryEio, "Illegal function (use 20 00, 24 00, or 26 00)"},
    {0x24, 0x00, kFailInval, "Invalid field in CDB"},
    {0x25, 0x00, kFailNxio, "Logical unit not supported"},
    {0x26, 0x00, kFailInval, "Invalid field in parameter list"},
    {0x26, 0x01, kFailInval, "Parameter not supported"},
    {0x26, 0x02, kFailInval, "Parameter value invalid"},
    {0x26, 0x03, kFailInval, "Threshold parameters not supported"},
    {0x26, 0x04, kFailInval, "Invalid release of persistent reservation"},
    {0x27, 0x00, kFailAcces, "Write protected"},
    {0x27, 0x01, kFailAcces, "Hardware write protected"},
    {0x27, 0x02, kFailAcces, "Logical unit software write protected"},
    {0x27, 0x03, kFailAcces, "Associated write protect"},
    {0x27, 0x04, kFailAcces, "Persistent write protect"},
    {0x27, 0x05, kFailAcces, "Permanent write protect"},
    {0x28, 0x00, kFailNxio, "Not ready to ready change, medium may have changed"},
    {0x28, 0x01, kRetryEio, "Import or export element accessed"},
    {0x29, 0x00, kFailNxio, "Power on, reset, or bus device reset occurred"},
    {0x29, 0x01, kRetryEio, "Power on occurred"},
    {0x29, 0x02, kRetryEio, "Scsi bus reset occurred"},
    {0x29, 0x03, kRetryEio, "Bus device reset function occurred"},
    {0x29, 0x04, kRetryEio, "Device internal reset"},
    {0x2A, 0x00, kRetryEio, "Parameters changed"},
    {0x2A, 0x01, kRetryEio, "Mode parameters changed"},
    {0x2A, 0x02, kRetryEio, "Log parameters changed"},
    {0x2A, 0x03, kRetryEio, "Reservations preempted"},
    {0x2A, 0x04, kRetryEio, "Reservations released"},
    {0x2A, 0x05, kRetryEio, "Registrations preempted"},
    {0x2B, 0x00, kRetryEio, "Copy cannot execute since host cannot disconnect"},
    {0x2C, 0x00, kRetryEio, "Command sequence error"},
    {0x2C, 0x01, kRetryEio, "Too many windows specified"},
    {0x2C, 0x02, kRetryEio, "Invalid combination of windows specified"},
    {0x2C, 0x03, kRetryEio, "Current program area is not empty"},
    {0x2C, 0x04, kRetryEio, "Current program area is empty"},
    {0x2D, 0x00, kRetryEio, "Overwrite error on update in place"},
    {0x2F, 0x00, kRetryEio, "Commands cleared by another initiator"},
    {0x30, 0x00, kRetryEio, "Incompatible medium installed"},
    {0x30, 0x01, kRetryEio, "Cannot read medium - unknown format"},
    {0x30, 0x02, kRetryEio, "Cannot read medium - incompatible format"},
    {0x30, 0x03, kRetryEio, "Cleaning cartridge installed"},
    {0x30, 0x04, kRetryEio, "Cannot write medium - unknown format"},
    {0x30, 0x05, kRetryEio, "Cannot write medium - incompatible format"},
    {0x30, 0x06, kRetryEio, "Cannot format medium - incompatible medium"},
    {0x30, 0x07, kRetryEio, "Cleaning failure"},
    {0x30, 0x08, kRetryEio, "Cannot write - application code mismatch"},
    {0x30, 0x09, kRetryEio, "Current session not fixated for append"},
    {0x31, 0x00, kRetryEio, "Medium format corrupted"},
    {0x31, 0x01, kRetryEio, "Format command failed"},
    {0x32, 0x00, kRetryEio, "No defect spare location available"},
    {0x32, 0x01, kRetryEio, "Defect list update failure"},
    {0x33, 0x00, kRetryEio, "Tape length error"},
    {0x34, 0x00, kRetryEio, "Enclosure failure"},
    {0x35, 0x00, kRetryEio, "Enclosure services failure"},
    {0x35, 0x01, kRetryEio, "Unsupported enclosure function"},
    {0x35, 0x02, kRetryEio, "Enclosure services unavailable"},
    {0x35, 0x03, kRetryEio, "Enclosure services transfer failure"},
    {0x35, 0x04, kRetryEio, "Enclosure services transfer refused"},
    {0x36, 0x00, kRetryEio, "Ribbon, ink, or toner failure"},
    {0x37, 0x00, kRetryEio, "Rounded parameter"},
    {0x39, 0x00, kRetryEio, "Saving parameters not supported"},
    {0x3A, 0x00, kFailNxio, "Medium not present"},
    {0x3A, 0x01, kFailNxio, "Medium not present - tray closed"},
    {0x3A, 0x02, kFailNxio, "Medium not present - tray open"},
    {0x3B, 0x00, kRetryEio, "Sequential positioning error"},
    {0x3B, 0x01, kRetryEio, "Tape position error at beginning-of-medium"},
    {0x3B, 0x02, kRetryEio, "Tape position error at end-of-medium"},
    {0x3B, 0x03, kRetryEio, "Tape or electronic vertical forms unit not ready"},
    {0x3B, 0x04, kRetryEio, "Slew failure"},
    {0x3B, 0x05, kRetryEio, "Paper jam"},
    {0x3B, 0x06, kRetryEio, "Failed to sense top-of-form"},
    {0x3B, 0x07, kRetryEio, "Failed to sense bottom-of-form"},
    {0x3B, 0x08, kRetryEio, "Reposition error"},
    {0x3B, 0x09, kRetryEio, "Read past end of medium"},
    {0x3B, 0x0A, kRetryEio, "Read past beginning of medium"},
    {0x3B, 0x0B, kRetryEio, "Position past end of medium"},
    {0x3B, 0x0C, kRetryEio, "Position past beginning of medium"},
    {0x3B, 0x0D, kRetryEio, "Medium destination element full"},
    {0x3B, 0x0E, kRetryEio, "Medium source element empty"},
    {0x3B, 0x0F, kRetryEio, "End of medium reached"},
    {0x3B, 0x11, kRetryEio, "Medium magazine not accessible"},
    {0x3B, 0x12, kRetryEio, "Medium magazine removed"},
    {0x3B, 0x13, kRetryEio, "Medium magazine inserted"},
    {0x3B, 0x14, kRetryEio, "Medium magazine locked"},
    {0x3B, 0x15, kRetryEio, "Medium magazine unlocked"},
    {0x3D, 0x00, kRetryEio, "Invalid bits in identify message"},
    {0x3E, 0x00, kRetryEio, "Logical unit has not self-configured yet"},
    {0x3E, 0x01, kRetryEio, "Logical unit failure"},
    {0x3E, 0x02, kRetryEio, "Timeout on logical unit"},
    {0x3E, 0x03, kRetryEio, "Logical unit failed self-test"},
    {0x3E, 0x04, kRetryEio, "Logical unit unable to update self-test log"},
    {0x3F, 0x00, kRetryEio, "Target operating conditions have changed"},
    {0x3F, 0x01, kRetryEio, "Microcode has been changed"},
    {0x3F, 0x02, kRetryEio, "Changed operating definition"},
    {0x3F, 0x03, kRetryEio, "Inquiry data has changed"},
    {0x40, 0x00, kRetryEio, "Ram failure"},
    {0x40, 0x80, kRetryEio, "Diagnostic failure: ASCQ = Component ID"},
    {0x40, 0xFF, SS_RETRY | SSQ_DECREMENT_COUNT | SSQ_RANGE | SSQ_PRINT_SENSE | EIO, "Diagnostic failure: ASCQ = Component ID"},
    {0x41, 0x00, kRetryEio, "Data path failure"},
    {0x42, 0x00, kRetryEio, "Power-on or self-test failure"},
    {0x43, 0x00, kRetryEio, "Message error"},
    {0x44, 0x00, kRetryEio, "Internal target failure"},
    {0x45, 0x00, kRetryEio, "Select or reselect failure"},
    {0x46, 0x00, kRetryEio, "Unsuccessful soft reset"},
    {0x47, 0x00, kRetryEio, "SCSI parity error"},
    {0x48, 0x00, kRetryEio, "Initiator detected error message received"},
    {0x49, 0x00, kRetryEio, "Invalid message error"},
    {0x4A, 0x00, kRetryEio, "Command phase error"},
    {0x4B, 0x00, kRetryEio, "Data phase error"},
    {0x4C, 0x00, kRetryEio, "Logical unit failed self-configuration"},
    {0x4D, 0x00, kRetryEio, "Tagged overlapped commands: ASCQ = Queue tag ID"},
    {0x4D, 0xFF, SS_RETRY | SSQ_DECREMENT_COUNT | SSQ_RANGE | SSQ_PRINT_SENSE | EIO, "Tagged overlapped commands: ASCQ = Queue tag ID"},
    {0x4E, 0x00, kRetryEio, "Overlapped commands attempted"},
    {0x50, 0x00, kRetryEio, "Write append error"},
    {0x50, 0x01, kRetryEio, "Write append position error"},
    {0x50, 0x02, kRetryEio, "Position error related to timing"},
    {0x51, 0x00, kRetryEio, "Erase failure"},
    {0x52, 0x00, kRetryEio, "Cartridge fault"},
    {0x53, 0x00, kRetryEio, "Media load or eject failed"},
    {0x53, 0x01, kRetryEio, "Unload tape failure"},
    {0x53, 0x02, kRetryEio, "Medium removal prevented"},
    {0x54, 0x00, kRetryEio, "Scsi to host system interface failure"},
    {0x55, 0x00, kRetryEio, "System resource failure"},
    {0x55, 0x01, kRetryEio, "System buffer full"},
    {0x57, 0x00, kRetryEio, "Unable to recover table-of-contents"},
    {0x58, 0x00, kRetryEio, "Generation does not exist"},
    {0x59, 0x00, kRetryEio, "Updated block read"},
    {0x5A, 0x00, kRetryEio, "Operator request or state change input"},
    {0x5A, 0x01, kRetryEio, "Operator medium removal request"},
    {0x5A, 0x02, kRetryEio, "Operator selected write protect"},
    {0x5A, 0x03, kRetryEio, "Operator selected write permit"},
    {0x5B, 0x00, kRetryEio, "Log exception"},
    {0x5B, 0x01, kRetryEio, "Threshold condition met"},
    {0x5B, 0x02, kRetryEio, "Log counter at maximum"},
    {0x5B, 0x03, kRetryEio, "Log list codes exhausted"},
    {0x5C, 0x00, kRetryEio, "RPL status change"},
    {0x5C, 0x01, kNopPrint, "Spindles synchronized"},
    {0x5C, 0x02, kRetryEio, "Spindles not synchronized"},
    {0x5D, 0x00, kRetryEio, "Failure prediction threshold exceeded"},
    {0x5D, 0x01, kRetryEio, "Media failure prediction threshold exceeded"},
    {0x5D, 0x02, kRetryEio, "Logical unit failure prediction threshold exceeded"},
    {0x5D, 0xFF, kRetryEio, "Failure prediction threshold exceeded (false)"},
    {0x5E, 0x00, kRetryEio, "Low power condition on"},
    {0x5E, 0x01, kRetryEio, "Idle condition activated by timer"},
    {0x5E, 0x02, kRetryEio, "Standby condition activated by timer"},
    {0x5E, 0x03, kRetryEio, "Idle condition activated by command"},
    {0x5E, 0x04, kRetryEio, "Standby condition activated by command"},
    {0x60, 0x00, kRetryEio, "Lamp failure"},
    {0x61, 0x00, kRetryEio, "Video acquisition error"},
    {0x61, 0x01, kRetryEio, "Unable to acquire video"},
    {0x61, 0x02, kRetryEio, "Out of focus"},
    {0x62, 0x00, kRetryEio, "Scan head positioning error"},
    {0x63, 0x00, kRetryEio, "End of user area encountered on this track"},
    {0x63, 0x01, kRetryEio, "Packet does not fit in available space"},
    {0x64, 0x00, kRetryEio, "Illegal mode for this track"},
    {0x64, 0x01, kRetryEio, "Invalid packet size"},
    {0x65, 0x00, kRetryEio, "Voltage fault"},
    {0x66, 0x00, kRetryEio, "Automatic document feeder cover up"},
    {0x66, 0x01, kRetryEio, "Automatic document feeder lift up"},
    {0x66, 0x02, kRetryEio, "Document jam in automatic document feeder"},
    {0x66, 0x03, kRetryEio, "Document miss feed automatic in document feeder"},
    {0x67, 0x00, kRetryEio, "Configuration failure"},
    {0x67, 0x01, kRetryEio, "Configuration of incapable logical units failed"},
    {0x67, 0x02, kRetryEio, "Add logical unit failed"},
    {0x67, 0x03, kRetryEio, "Modification of logical unit failed"},
    {0x67, 0x04, kRetryEio, "Exchange of logical unit failed"},
    {0x67, 0x05, kRetryEio, "Remove of logical unit failed"},
    {0x67, 0x06, kRetryEio, "Attachment of logical unit failed"},
    {0x67, 0x07, kRetryEio, "Creation of logical unit failed"},
    {0x68, 0x00, kRetryEio, "Logical unit not configured"},
    {0x69, 0x00, kRetryEio, "Data loss on logical unit"},
    {0x69, 0x01, kRetryEio, "Multiple logical unit failures"},
    {0x69, 0x02, kRetryEio, "Parity/data mismatch"},
    {0x6A, 0x00, kRetryEio, "Informational, refer to log"},
    {0x6B, 0x00, kRetryEio, "State change has occurred"},
    {0x6B, 0x01, kRetryEio, "Redundancy level got better"},
    {0x6B, 0x02, kRetryEio, "Redundancy level got worse"},
    {0x6C, 0x00, kRetryEio, "Rebuild failure occurred"},
    {0x6D, 0x00, kRetryEio, "Recalculate failure occurred"},
    {0x6E, 0x00, kRetryEio, "Command to logical unit failed"},
    {0x6F, 0x00, kRetryEio, "Copy protection key exchange failure - authentication failure"},
    {0x6F, 0x01, kRetryEio, "Copy protection key exchange failure - key not present"},
    {0x6F, 0x02, kRetryEio, "Copy protection key exchange failure - key not established"},
    {0x6F, 0x03, kRetryEio, "Read of scrambled sector without authentication"},
    {0x6F, 0x04, kRetryEio, "Media region code is mismatched to logical unit region"},
    {0x6F, 0x05, kRetryEio, "Drive region must be permanent/region reset count error"},
    {0x70, 0x00, kRetryEio, "Decompression exception short: ASCQ = Algorithm ID"},
    {0x70, 0xFF, SS_RETRY | SSQ_DECREMENT_COUNT | SSQ_RANGE | SSQ_PRINT_SENSE | EIO, "Decompression exception short: ASCQ = Algorithm ID"},
    {0x71, 0x00, kRetryEio, "Decompression exception long: ASCQ = Algorithm ID"},
    {0x71, 0xFF, SS_RETRY | SSQ_DECREMENT_COUNT | SSQ_RANGE | SSQ_PRINT_SENSE | EIO, "Decompression exception long: ASCQ = Algorithm ID"},
    {0x72, 0x00, kRetryEio, "Session fixation error"},
    {0x72, 0x01, kRetryEio, "Session fixation error writing lead-in"},
    {0x72, 0x02, kRetryEio, "Session fixation error writing lead-out"},
    {0x72, 0x03, kRetryEio, "Session fixation error - incomplete track in session"},
    {0x72, 0x04, kRetryEio, "Empty or partially written reserved track"},
    {0x73, 0x00, kRetryEio, "CD control error"},
    {0x73, 0x01, kRetryEio, "Power calibration area almost full"},
    {0x73, 0x02, kRetryEio, "Power calibration area is full"},
    {0x73, 0x03, kRetryEio, "Power calibration area error"},
    {0x73, 0x04, kRetryEio, "Program memory area update failure"},
    {0x73, 0x05, kRetryEio, "Program memory area is full"},
};

// Demands strictly rising pairs, so a repeated pair fails the build just like a misplaced one. The
// binary search needs the order, and so do the range rows, which begin where the row before them
// ends.
constexpr bool asc_table_sorted() {
  for (size_t i = 1; i < sizeof asc_table / sizeof asc_table[0]; i++)
    if (asc_table[i - 1].asc > asc_table[i].asc ||
        (asc_table[i - 1].asc == asc_table[i].asc && asc_table[i - 1].ascq >= asc_table[i].ascq))
      return false;
  return true;
}
static_assert(asc_table_sorted());
// Fails the build if EIO or one of the flag values changes, so the packed form of an action cannot
// shift unnoticed.
static_assert(kRetryEio == 0x010905);

constexpr size_t kAscRows = sizeof asc_table / sizeof asc_table[0];
// Has to be changed together with the table, which catches a row dropped or added by accident.
static_assert(kAscRows == 323);

// Whether a row stands for the pair: its own, or inside its range.
bool asc_row_matches(const asc_table_entry *table, size_t i, int asc, int ascq) {
  const asc_table_entry &e = table[i];
  if (e.asc != asc) return false;
  if (e.ascq == ascq) return true;
  // A range starts after the previous row only if that row has the same code; otherwise -1 lets it
  // start at 0. Code 0x40 has rows for 00 and 80 and a range row for FF, so qualifier 0x90 belongs
  // to the range and 0x10 to no row at all.
  int prev_q = i > 0 && table[i - 1].asc == e.asc ? table[i - 1].ascq : -1;
  return (e.action & SSQ_RANGE) != 0 && ascq > prev_q && ascq <= e.ascq;
}

// Binary search of a table sorted by code and qualifier.
const asc_table_entry *search_asc(const asc_table_entry *table, size_t rows, int asc, int ascq) {
  // Signed on purpose: hi becomes -1 when the pair sorts before the first row, and the loop then
  // ends.
  int lo = 0, hi = static_cast<int>(rows) - 1;
  while (lo <= hi) {
    int mid = (lo + hi) / 2;
    const asc_table_entry &e = table[mid];
    if (asc_row_matches(table, mid, asc, ascq)) return &e;
    // A range row sorts by the top of its range, so the plain comparison still leads to it. For
    // 4D/20 the row 4D/00 sends the search upwards, and 4D/FF then accepts the pair through its
    // range.
    if (e.asc < asc || (e.asc == asc && e.ascq < ascq))
      lo = mid + 1;
    else
      hi = mid - 1;
  }
  return nullptr;
}

// Devices whose sense means other than the standard says.
struct sense_quirk_entry {
  // Has to stay the first member, because inquiry_quirk matches against the start of the entry.
  struct scsi_inquiry_pattern inq_pat;
  // The counts guard the pointers below: a count of 0 goes with a null pointer, as for the sense
  // keys in both table rows.
  size_t num_sense_keys;
  size_t num_ascs;
  const sense_key_table_entry *sense_key_info;
  const asc_table_entry *asc_info;
};

// The standard table has no row for 04/0B, so without this one the general action of the sense key
// would apply and no start command would be sent.
constexpr asc_table_entry quantum_fireball_entries[] = {
    {0x04, 0x0B, kStart, "Logical unit not ready, initializing cmd. required"},
};
// Takes the place of the standard row for 04/00, which polls with TEST UNIT READY; for these
// drives a start command is sent instead.
constexpr asc_table_entry sony_mo_entries[] = {
    {0x04, 0x00, kStart, "Logical unit not ready, cause not reportable"},
};

const sense_quirk_entry sense_quirk_table[] = {
    {{T_DIRECT, SIP_MEDIA_FIXED, "QUANTUM", "FIREBALL S*", "*"}, 0, 1, nullptr, quantum_fireball_entries},
    {{T_DIRECT, SIP_MEDIA_REMOVABLE, "SONY", "SMO-*", "*"}, 0, 1, nullptr, sony_mo_entries},
};

// The rows that describe a sense: the device's quirk rows first, then the
// standard's.
void fetch_sense_rows(int sense_key, int asc, int ascq, const struct scsi_inquiry_data *inq_data,
                      const sense_key_table_entry **key_row, const asc_table_entry **asc_row) {
  *key_row = nullptr;
  *asc_row = nullptr;
  // Key and code are looked up separately, so an entry can replace one of them and leave the other
  // to the standard table.
  if (const sense_quirk_entry *q = inquiry_quirk(inq_data, sense_quirk_table)) {
    for (size_t i = 0; i < q->num_sense_keys && *key_row == nullptr; i++)
      if (q->sense_key_info[i].sense_key == sense_key) *key_row = &q->sense_key_info[i];
    for (size_t i = 0; i < q->num_ascs && *asc_row == nullptr; i++)
      if (asc_row_matches(q->asc_info, i, asc, ascq)) *asc_row = &q->asc_info[i];
  }
  // This always finds a row, since the mask keeps the index within the sixteen keys. The code row
  // below can stay null when no table knows the pair, and callers have to test for that.
  if (*key_row == nullptr) *key_row = &sense_key_table[sense_key & 0x0f];
  if (*asc_row == nullptr) *asc_row = search_asc(asc_table, kAscRows, asc, ascq);
}

}  // namespace

// Reads the fixed sense layout. Byte 7 counts the bytes that follow it, so byte 12 is present from
// a count of 5 and byte 13 from a count of 6. A shorter sense yields 0 instead of whatever the
// buffer held there. The top bit of byte 0 is not part of the error code; scsi_sense_sbuf uses it
// as the valid flag of the information field.
void scsi_extract_sense(const uint8_t *sense, int *error_code, int *sense_key, int *asc, int *ascq) {
  *error_code = sense[0] & 0x7f;
  *sense_key = sense[2] & 0x0f;
  *asc = sense[7] >= 5 ? sense[12] : 0;
  *ascq = sense[7] >= 6 ? sense[13] : 0;
}

// Returns the packed action for the sense held in csio. The table row comes first, changes for
// certain keys and caller flags follow, and the print flags come last so that they override
// everything before. inq_data may be null, which leaves only the standard tables.
scsi_sense_action scsi_error_action(struct ccb_scsiio *csio, const struct scsi_inquiry_data *inq_data,
                                    uint32_t sense_flags) {
  // Stays in force only for code 0x71, a deferred error. That sense concerns an earlier command,
  // so its key and codes are no guide for this one, which is simply tried again.
  scsi_sense_action action = SS_RETRY | SSQ_DECREMENT_COUNT | SSQ_PRINT_SENSE;
  int error_code, sense_key, asc, ascq;
  scsi_extract_sense(csio->sense_data.bytes, &error_code, &sense_key, &asc, &ascq);
  if (error_code != 0x71) {
    const sense_key_table_entry *key;
    const asc_table_entry *ae;
    fetch_sense_rows(sense_key, asc, ascq, inq_data, &key, &ae);
    // The pair 00/00 has a row of its own, but it carries no information, so the key decides. NOT
    // READY with 00/00 therefore waits for the unit instead of taking SS_NOP from that row. A pair
    // without a row falls back to the key in the same way.
    action = ae != nullptr && !(asc == 0 && ascq == 0) ? ae->action : key->action;
    // The command did succeed, whatever the code says. Key 1 with 5D/00, a failure prediction,
    // would otherwise be repeated because that row asks for a retry.
    if (sense_key == SSD_KEY_RECOVERED_ERROR) action = SS_NOP | SSQ_PRINT_SENSE;
    if (sense_key == SSD_KEY_ILLEGAL_REQUEST && (sense_flags & SF_QUIET_IR) != 0) action &= ~SSQ_PRINT_SENSE;
    // Only a row that would give up is changed, and its errno is kept for the case that retries
    // run out. 29/00, a reset or power-on, goes from failing with ENXIO to retrying with ENXIO.
    // Rows that already retry or start the unit keep their own action.
    if (sense_key == SSD_KEY_UNIT_ATTENTION && (sense_flags & SF_RETRY_UA) != 0 && (action & SS_MASK) == SS_FAIL)
      action = SS_RETRY | SSQ_DECREMENT_COUNT | SSQ_PRINT_SENSE | (action & SS_ERRMASK);
  }
  // If both flags are given, SF_PRINT_ALWAYS wins. If neither is, the choice made by the tables
  // stands.
  if ((sense_flags & SF_PRINT_ALWAYS) != 0)
    action |= SSQ_PRINT_SENSE;
  else if ((sense_flags & SF_NO_PRINT) != 0)
    action &= ~SSQ_PRINT_SENSE;
  return action;
}

// --- Texts ---------------------------------------------------------------------------

void scsi_sense_desc(int sense_key, int asc, int ascq, const struct scsi_inquiry_data *inq_data,
                     const char **sense_key_desc, const char **asc_desc) {
  const sense_key_table_entry *key;
  const asc_table_entry *e;
  fetch_sense_rows(sense_key, asc, ascq, inq_data, &key, &e);
  *sense_key_desc = key->desc;
  // Without a row the numbers still tell something: values from 0x80 up belong to the vendor, and
  // the code is tested before the qualifier. 85/90 is thus named a vendor code and 04/90 a vendor
  // qualifier, while 04/70 is called reserved.
  if (e != nullptr)
    *asc_desc = e->desc;
  else if (asc >= 0x80)
    *asc_desc = "Vendor Specific ASC";
  else if (ascq >= 0x80)
    *asc_desc = "Vendor Specific ASCQ";
  else
    *asc_desc = "Reserved ASC/ASCQ pair";
}

// Names the status byte the device returned, which is separate from the CAM status in the CCB
// header.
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
      // Shared by all callers: the next unknown status overwrites the text, so it has to be used
      // before then. The known names are literals and stay valid.
      static char unkstr[64];
      snprintf(unkstr, sizeof unkstr, "Unknown %#x", csio->scsi_status);
      return unkstr;
    }
  }
}

// Writes the command as hex bytes, each followed by a space, and returns cdb_string. len must be
// at least 1, since the terminator is stored before any length is tested.
char *scsi_cdb_string(const uint8_t *cdb_ptr, char *cdb_string, size_t len) {
  *cdb_string = '\0';
  int cdb_len;
  // The top three bits of the opcode are its group, and the group fixes the length: 0x12 is in
  // group 0 with 6 bytes, 0x28 in 1 with 10, 0x88 in 4 with 16 and 0xA8 in 5 with 12. The
  // remaining groups imply no length, so only the opcode is shown.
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
    // snprintf reports the length it wanted to write, so used can go past len when the text is
    // cut. The loop condition then stops before len - used could wrap around.
    used += static_cast<size_t>(n);
  }
  return cdb_string;
}

// Appends the description of a sense to sb and leaves sbuf_finish to the caller. It returns -1,
// with nothing written, when the CCB holds a physical address for the sense, which cannot be read
// here. An unfamiliar sense format still counts as success.
int scsi_sense_sbuf(struct ccb_scsiio *csio, struct sbuf *sb, int print_command) {
  if ((csio->ccb_h.flags & CAM_SENSE_PHYS) != 0) return -1;
  char path_str[64];
  (void)xpt_path_string(csio->ccb_h.path, path_str, sizeof path_str);
  // A command block known only by physical address cannot be read either, so its line is left out
  // and the sense alone is printed.
  if (print_command && (csio->ccb_h.flags & CAM_CDB_PHYS) == 0) {
    char command[160];
    sbuf_printf(sb, "%s%s\n", path_str, scsi_command_string(csio, command, sizeof command));
  }
  const uint8_t *sense = csio->sense_data.bytes;
  sbuf_printf(sb, "%s", path_str);
  int error_code = sense[0] & 0x7f;
  bool valid = (sense[0] & 0x80) != 0;
  // Four bytes, most significant first. The first is widened to unsigned before the shift, because
  // a value from 0x80 up moved by 24 would not fit an int.
  uint32_t info = (static_cast<uint32_t>(sense[3]) << 24) | (sense[4] << 16) | (sense[5] << 8) | sense[6];
  // Only codes 0x70 and 0x71 have the layout decoded below. For others the remaining bytes are not
  // interpreted, apart from the information field when it is marked valid.
  if (error_code != 0x70 && error_code != 0x71) {
    sbuf_printf(sb, "Sense Error Code 0x%x", error_code);
    if (valid) sbuf_printf(sb, " at block no. %d (decimal)", info);
    sbuf_printf(sb, "\n");
    return 0;
  }
  if (error_code == 0x71) sbuf_printf(sb, "Deferred Error: ");
  // The same length rule as in scsi_extract_sense; the two have to agree, or the text would
  // describe another sense than the action was chosen for.
  int key = sense[2] & 0x0f, asc = sense[7] >= 5 ? sense[12] : 0, ascq = sense[7] >= 6 ? sense[13] : 0;
  const char *key_desc, *asc_desc;
  scsi_sense_desc(key, asc, ascq, path_inq_data(csio->ccb_h.path), &key_desc, &asc_desc);
  sbuf_printf(sb, "%s", key_desc);
  if (valid) {
    // What the information field means depends on the key. A blank check shows it as a size, keys
    // 2, 5, 6 and 7 do not show it, and the others show it when it is not zero, as a length
    // mismatch if bit 0x20 of byte 2 is set.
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
    // The device did not mark the field as valid, yet it is not zero, so it is shown with a
    // question mark.
    sbuf_printf(sb, " info?:%x", info);
  }
  // Bytes 8 to 11 are all present from a count of 4 in byte 7. They are the command-specific
  // information and are printed raw.
  if (sense[7] > 3 && (sense[8] | sense[9] | sense[10] | sense[11]) != 0)
    sbuf_printf(sb, " csi:%x,%x,%x,%x", sense[8], sense[9], sense[10], sense[11]);
  sbuf_printf(sb, " asc:%x,%x\n%s%s", asc, ascq, path_str, asc_desc);
  // Byte 14 is the seventh after the count, so it needs a count of 7; zero means that no unit is
  // named.
  if (sense[7] >= 7 && sense[14] != 0) sbuf_printf(sb, " field replaceable unit: %x", sense[14]);
  // Bytes 15 to 17 need a count of 10, and the top bit of byte 15 says that they were filled in.
  // Their meaning again depends on the key: a retry count for keys 1, 3 and 4, the position of the
  // bad field for key 5.
  if (sense[7] > 9 && (sense[15] & 0x80) != 0) {
    switch (key) {
      case 0x1:
      case 0x3:
      case 0x4:
        sbuf_printf(sb, " actual retry count: %d", (sense[16] << 8) | sense[17]);
        break;
      case 0x5: {
        char bit_str[16] = "";
        // Bit 3 says whether the low three bits hold a bit number. With byte 15 of 0xCA and bytes
        // 16 and 17 of 0 and 2, the text is: Command byte 2 bit 2 is invalid. Without bit 3 only
        // the byte is named.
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

// Builds the text in the caller's buffer, command line included, and returns a pointer to it. Null
// means there was no usable buffer or the sense could not be read. The sbuf has a fixed size, so a
// longer text is cut to fit.
char *scsi_sense_string(struct ccb_scsiio *csio, char *str, int str_len) {
  if (str == nullptr || str_len <= 0) return nullptr;
  struct sbuf sb;
  sbuf_new(&sb, str, str_len, 0);
  if (scsi_sense_sbuf(csio, &sb, 1) != 0) return nullptr;
  sbuf_finish(&sb);
  return sbuf_data(&sb);
}

// Prints nothing at all when the sense cannot be read. The text is built in one piece and printed
// with a single call.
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
                   W = 1 << T_WORM, R = 1 << T_CDROM, S = 1 << T_SCANNER, O = 1 << T_OPTICAL, M = 1 << T_CHANGER,
                   C = 1 << T_COMM, A = 1 << T_STORARRAY, E = 1 << T_ENCLOSURE, ALL = 0xffff;

// One name of a command for a set of device types. An opcode can have several rows, as 0x1B does:
// START STOP UNIT for disks, LOAD UNLOAD for tapes and STOP PRINT for printers.
struct op_table_entry {
  uint8_t opcode;
  uint16_t opmask;
  const char *desc;
};

// The standard's command names, sorted by command; a command's first row
// valid for the device's type names it.
constexpr op_table_entry scsi_op_codes[] = {
    {0x00, ALL, "TEST UNIT READY"},
    {0x01, T, "REWIND"},
    {0x01, D | L | W | R | O | M, "REZERO UNIT"},
    {0x03, ALL, "REQUEST SENSE"},
    {0x04, D | R | O, "FORMAT UNIT"},
    {0x05, T, "READ BLOCK LIMITS"},
    {0x07, D | W | O, "REASSIGN BLOCKS"},
    {0x07, M, "INITIALIZE ELEMENT STATUS"},
    {0x08, D | T | W | O, "READ(6)"},
    {0x08, P, "RECEIVE"},
    {0x0A, D | T | W | O, "WRITE(6)"},
    {0x0A, P, "SEND(6)"},
    {0x0A, L, "PRINT"},
    {0x0B, D | W | R | O, "SEEK(6)"},
    {0x0B, L, "SLEW AND PRINT"},
    {0x0F, T, "READ REVERSE(6)"},
    {0x10, T, "WRITE FILEMARKS(6)"},
    {0x10, L, "SYNCHRONIZE BUFFER"},
    {0x11, T, "SPACE(6)"},
    {0x12, ALL, "INQUIRY"},
    {0x13, T, "VERIFY(6)"},
    {0x14, T | L, "RECOVER BUFFERED DATA"},
    {0x15, ALL & ~P, "MODE SELECT(6)"},
    {0x16, D | T | L | P | W | R | S | O | A, "RESERVE(6)"},
    {0x16, M, "RESERVE ELEMENT(6)"},
    {0x17, D | T | L | P | W | R | S | O | A, "RELEASE(6)"},
    {0x17, M, "RELEASE ELEMENT(6)"},
    {0x18, D | T | L | P | W | R | S | O | C, "COPY"},
    {0x19, T, "ERASE(6)"},
    {0x1A, ALL & ~P, "MODE SENSE(6)"},
    {0x1B, D | W | R | O | A | E, "START STOP UNIT"},
    {0x1B, T, "LOAD UNLOAD"},
    {0x1B, L, "STOP PRINT"},
    {0x1B, M, "OPEN/CLOSE IMPORT/EXPORT ELEMENT"},
    {0x1C, ALL, "RECEIVE DIAGNOSTIC RESULTS"},
    {0x1D, ALL, "SEND DIAGNOSTIC"},
    {0x1E, D | T | W | R | O | M, "PREVENT ALLOW MEDIUM REMOVAL"},
    {0x23, R, "READ FORMAT CAPACITIES"},
    {0x25, D | W | O, "READ CAPACITY(10)"},
    {0x25, R, "READ CD-ROM CAPACITY"},
    {0x28, D | W | R | S | O, "READ(10)"},
    {0x29, W | O, "READ GENERATION"},
    {0x2A, D | W | R | O, "WRITE(10)"},
    {0x2B, D | W | R | O, "SEEK(10)"},
    {0x2B, T, "LOCATE(10)"},
    {0x2B, M, "POSITION TO ELEMENT"},
    {0x2C, W | O, "ERASE(10)"},
    {0x2D, O, "READ UPDATED BLOCK"},
    {0x2E, D | W | R | O, "WRITE AND VERIFY(10)"},
    {0x2F, D | W | R | O, "VERIFY(10)"},
    {0x30, D | W | R | O, "SEARCH DATA HIGH(10)"},
    {0x31, D | W | R | O, "SEARCH DATA EQUAL(10)"},
    {0x32, D | W | R | O, "SEARCH DATA LOW(10)"},
    {0x33, D | W | R | O, "SET LIMITS(10)"},
    {0x34, D | W | R | O, "PRE-FETCH(10)"},
    {0x34, T, "READ POSITION"},
    {0x35, D | W | R | O, "SYNCHRONIZE CACHE(10)"},
    {0x36, D | W | R | O, "LOCK UNLOCK CACHE(10)"},
    {0x37, D | O, "READ DEFECT DATA(10)"},
    {0x37, M, "INITIALIZE ELEMENT STATUS WITH RANGE"},
    {0x38, W | O, "MEDIUM SCAN"},
    {0x39, D | T | L | P | W | R | S | O | C, "COMPARE"},
    {0x3A, D | T | L | P | W | R | S | O | C, "COPY AND VERIFY"},
    {0x3B, ALL, "WRITE BUFFER"},
    {0x3C, ALL & ~L, "READ BUFFER"},
    {0x3D, W | O, "UPDATE BLOCK"},
    {0x3E, D | W | O, "READ LONG(10)"},
    {0x3F, D | W | O, "WRITE LONG(10)"},
    {0x40, D | T | L | P | W | R | S | O | M | C, "CHANGE DEFINITION"},
    {0x41, D, "WRITE SAME(10)"},
    {0x42, R, "READ SUB-CHANNEL"},
    {0x43, R, "READ TOC/PMA/ATIP"},
    {0x44, T, "REPORT DENSITY SUPPORT"},
    {0x44, R, "READ HEADER"},
    {0x45, R, "PLAY AUDIO(10)"},
    {0x46, R, "GET CONFIGURATION"},
    {0x47, R, "PLAY AUDIO MSF"},
    {0x4A, R, "GET EVENT STATUS NOTIFICATION"},
    {0x4B, R, "PAUSE/RESUME"},
    {0x4C, ALL & ~(L | P), "LOG SELECT"},
    {0x4D, ALL & ~(L | P), "LOG SENSE"},
    {0x4E, R, "STOP PLAY/SCAN"},
    {0x50, D, "XDWRITE(10)"},
    {0x51, D, "XPWRITE(10)"},
    {0x51, R, "READ DISC INFORMATION"},
    {0x52, D, "XDREAD(10)"},
    {0x52, R, "READ TRACK INFORMATION"},
    {0x53, R, "RESERVE TRACK"},
    {0x54, R, "SEND OPC INFORMATION"},
    {0x55, ALL & ~P, "MODE SELECT(10)"},
    {0x56, D | T | L | P | W | R | S | O | A, "RESERVE(10)"},
    {0x56, M, "RESERVE ELEMENT(10)"},
    {0x57, D | T | L | P | W | R | S | O | A, "RELEASE(10)"},
    {0x57, M, "RELEASE ELEMENT(10)"},
    {0x58, R, "REPAIR TRACK"},
    {0x5A, ALL & ~P, "MODE SENSE(10)"},
    {0x5B, R, "CLOSE TRACK/SESSION"},
    {0x5C, R, "READ BUFFER CAPACITY"},
    {0x5D, R, "SEND CUE SHEET"},
    {0x5E, ALL & ~(R | E), "PERSISTENT RESERVE IN"},
    {0x5F, ALL & ~(R | E), "PERSISTENT RESERVE OUT"},
    {0x80, T, "WRITE FILEMARKS(16)"},
    {0x81, T, "READ REVERSE(16)"},
    {0x83, ALL & ~(R | E), "EXTENDED COPY"},
    {0x84, ALL & ~(R | E), "RECEIVE COPY RESULTS"},
    {0x88, D | T | W | O, "READ(16)"},
    {0x8A, D | T | W | O, "WRITE(16)"},
    {0x8C, D | T | W | O | M, "READ ATTRIBUTE"},
    {0x8D, D | T | W | O | M, "WRITE ATTRIBUTE"},
    {0x8E, D | W | O, "WRITE AND VERIFY(16)"},
    {0x8F, D | T | W | O, "VERIFY(16)"},
    {0x90, D | W | O, "PRE-FETCH(16)"},
    {0x91, D | W | O, "SYNCHRONIZE CACHE(16)"},
    {0x91, T, "SPACE(16)"},
    {0x92, D | W | O, "LOCK UNLOCK CACHE(16)"},
    {0x92, T, "LOCATE(16)"},
    {0x93, D, "WRITE SAME(16)"},
    {0x93, T, "ERASE(16)"},
    {0x9E, D | W | O, "READ CAPACITY(16)"},
    {0xA0, ALL, "REPORT LUNS"},
    {0xA1, R, "BLANK"},
    {0xA3, ALL & ~R, "MAINTENANCE (IN)"},
    {0xA3, R, "SEND KEY"},
    {0xA4, ALL & ~R, "MAINTENANCE (OUT)"},
    {0xA4, R, "REPORT KEY"},
    {0xA5, T | W | O | M, "MOVE MEDIUM"},
    {0xA5, R, "PLAY AUDIO(12)"},
    {0xA6, M, "EXCHANGE MEDIUM"},
    {0xA6, R, "LOAD/UNLOAD C/DVD"},
    {0xA7, R, "SET READ AHEAD"},
    {0xA8, D | W | R | O, "READ(12)"},
    {0xAA, D | W | R | O, "WRITE(12)"},
    {0xAC, O, "ERASE(12)"},
    {0xAC, R, "GET PERFORMANCE"},
    {0xAD, R, "READ DVD STRUCTURE"},
    {0xAE, D | W | O, "WRITE AND VERIFY(12)"},
    {0xAF, D | W | R | O, "VERIFY(12)"},
    {0xB0, W | R | O, "SEARCH DATA HIGH(12)"},
    {0xB1, W | R | O, "SEARCH DATA EQUAL(12)"},
    {0xB2, W | R | O, "SEARCH DATA LOW(12)"},
    {0xB3, D | W | R | O, "SET LIMITS(12)"},
    {0xB4, D | T | W | R | O, "READ ELEMENT STATUS ATTACHED"},
    {0xB5, M, "REQUEST VOLUME ELEMENT ADDRESS"},
    {0xB6, M, "SEND VOLUME TAG"},
    {0xB6, R, "SET STREAMING"},
    {0xB7, D | O, "READ DEFECT DATA(12)"},
    {0xB8, T | W | R | O | M, "READ ELEMENT STATUS"},
    {0xB9, R, "READ CD MSF"},
    {0xBA, D | W | O | M | A, "REDUNDANCY GROUP (IN)"},
    {0xBA, R, "SCAN"},
    {0xBB, D | W | O | M | A, "REDUNDANCY GROUP (OUT)"},
    {0xBB, R, "SET CD SPEED"},
    {0xBC, D | W | O | M | A, "SPARE (IN)"},
    {0xBD, D | W | O | M | A, "SPARE (OUT)"},
    {0xBD, R, "MECHANISM STATUS"},
    {0xBE, D | W | O | M | A, "VOLUME SET (IN)"},
    {0xBE, R, "READ CD"},
    {0xBF, D | W | O | M | A, "VOLUME SET (OUT)"},
    {0xBF, R, "SEND DVD STRUCTURE"},
};
constexpr size_t kOpRows = sizeof scsi_op_codes / sizeof scsi_op_codes[0];
static_assert(kOpRows == 159);

// Unlike the sense table, equal neighbours are allowed, because one opcode may need a row for each
// group of device types. The lookup walks the table from the top, so among such rows the first
// with a fitting mask gives the name.
constexpr bool op_table_sorted() {
  for (size_t i = 1; i < kOpRows; i++)
    if (scsi_op_codes[i - 1].opcode > scsi_op_codes[i].opcode) return false;
  return true;
}
static_assert(op_table_sorted());

// Devices that name commands of their own.
struct op_quirk_entry {
  // First member for the same reason as in sense_quirk_entry: the pattern is matched at the start
  // of the entry.
  struct scsi_inquiry_pattern inq_pat;
  size_t num_ops;
  const op_table_entry *op_table;
};

// The opcode lies above 0xBF, where scsi_op_desc otherwise answers with the vendor text, so only a
// row like this can give it a name.
constexpr op_table_entry plextor_cd_ops[] = {
    {0xD8, R, "CD-DA READ"},
};

const op_quirk_entry scsi_op_quirk_table[] = {
    {{T_CDROM, SIP_MEDIA_REMOVABLE, "PLEXTOR", "CD-ROM PX*", "*"}, 1, plextor_cd_ops},
};

}  // namespace

// Gives a printable name in every case, so callers need no null test. Without inquiry data the
// device is taken for a direct-access one.
const char *scsi_op_desc(uint16_t opcode, const struct scsi_inquiry_data *inq_data) {
  // Type 14 devices take the direct-access commands.
  int type = inq_data != nullptr ? SID_TYPE(inq_data) : T_DIRECT;
  // The table has no column for this type, so it borrows the rows for disks.
  if (type == T_RBC) type = T_DIRECT;
  // A type from 16 up has no bit in the 16-bit masks and gets an empty one. No row can then match,
  // and even INQUIRY is reported as a vendor command for such a device.
  uint16_t mask = type < 16 ? static_cast<uint16_t>(1u << type) : 0;
  // The device's own names are tried before the vendor ranges below are ruled out, since those
  // ranges are where such commands lie. The mask has to fit here as well.
  if (const op_quirk_entry *q = inquiry_quirk(inq_data, scsi_op_quirk_table)) {
    for (size_t i = 0; i < q->num_ops; i++)
      if (q->op_table[i].opcode == opcode && (q->op_table[i].opmask & mask) != 0) return q->op_table[i].desc;
  }
  if ((opcode >= 0x60 && opcode <= 0x7F) || opcode > 0xBF) return "Vendor Specific Command";
  for (const op_table_entry &e : scsi_op_codes)
    if (e.opcode == opcode && (e.opmask & mask) != 0) return e.desc;
  return "Vendor Specific Command";
}

// Produces the name of the command followed by its bytes in hex, cut to len if need be. The name
// depends on the device type, which comes from the inquiry data of the CCB's path.
char *scsi_command_string(struct ccb_scsiio *csio, char *str, size_t len) {
  // The command block sits either inside the CCB or behind a pointer in the same union, and the
  // flag says which member holds.
  const uint8_t *cdb = (csio->ccb_h.flags & CAM_CDB_POINTER) != 0 ? csio->cdb_io.cdb_ptr : csio->cdb_io.cdb_bytes;
  // Sixteen command bytes take at most three characters each, 48 in all with one more for the
  // terminator, so the longest command fits.
  char cdb_str[64];
  snprintf(str, len, "%s. CDB: %s", scsi_op_desc(cdb[0], path_inq_data(csio->ccb_h.path)),
           scsi_cdb_string(cdb, cdb_str, sizeof cdb_str));
  return str;
}

// Assembles an error report in str: flags selects the parts and proto_flags how much SCSI detail
// to give. Null comes back for a missing CCB or buffer or when no part is asked for. Parts that do
// not apply are left out, so the text can be empty without being null.
char *cam_error_string(union ccb *ccb, char *str, int str_len, uint32_t flags, uint32_t proto_flags) {
  if (ccb == nullptr || str == nullptr || str_len <= 0 || flags == 0) return nullptr;
  bool scsi_io = ccb->ccb_h.func_code == XPT_SCSI_IO;
  // The levels are compared as numbers, so asking for all detail includes the normal level. For
  // anything but SCSI I/O both stay off, because the csio fields mean nothing there.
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
    // A status without a text is shown as a number, with the flag bits that share the field masked
    // off.
    const char *text = cam_status_text(ccb->ccb_h.status);
    if (text != nullptr)
      sbuf_printf(&sb, "%sCAM Status: %s\n", path_str, text);
    else
      sbuf_printf(&sb, "%sCAM Status: Unknown (%#x)\n", path_str, ccb->ccb_h.status & CAM_STATUS_MASK);
  }
  // The SCSI status byte is reported only when the CAM status says that it was the reason for the
  // failure.
  if ((flags & CAM_ESF_PROTO_STATUS) != 0 && scsi_io &&
      (ccb->ccb_h.status & CAM_STATUS_MASK) == CAM_SCSI_STATUS_ERROR) {
    if (want_status) sbuf_printf(&sb, "%sSCSI Status: %s\n", path_str, scsi_status_string(&ccb->csio));
    // Sense is available only after a check condition, and only if the controller fetched it along
    // with the status; otherwise the sense buffer says nothing about this command. The final 0
    // leaves out the command line, which has its own flag above and would otherwise appear twice.
    if (want_sense && ccb->csio.scsi_status == SCSI_STATUS_CHECK_COND &&
        (ccb->ccb_h.status & CAM_AUTOSNS_VALID) != 0)
      (void)scsi_sense_sbuf(&ccb->csio, &sb, 0);
  }
  sbuf_finish(&sb);
  return sbuf_data(&sb);
}

// Does nothing when cam_error_string refuses the arguments. The report is limited to the 512 bytes
// of the local buffer and cut beyond that.
void cam_error_print(union ccb *ccb, uint32_t flags, uint32_t proto_flags) {
  char str[512];
  if (cam_error_string(ccb, str, sizeof str, flags, proto_flags) != nullptr) printf("%s", str);
}
