// Status texts, string matching for the quirk tables, and the fake disk
// geometry the access method gives adapters that have none of their own.

#include "cam/cam.h"

#include "cam/cam_ccb.h"
#include "cam/scsi/scsi_all.h"

namespace {

// The code is stored without flag bits, so a status must be masked before it is compared with an
// entry.
struct cam_status_entry {
  cam_status status_code;
  const char *status_text;
};

// Sorted by code; searched by binary search.
constexpr cam_status_entry cam_status_table[] = {
    {CAM_REQ_INPROG, "CCB request is in progress"},
    {CAM_REQ_CMP, "CCB request completed without error"},
    {CAM_REQ_ABORTED, "CCB request aborted by the host"},
    {CAM_UA_ABORT, "Unable to abort CCB request"},
    {CAM_REQ_CMP_ERR, "CCB request completed with an error"},
    {CAM_BUSY, "CAM subsytem is busy"},
    {CAM_REQ_INVALID, "CCB request was invalid"},
    {CAM_PATH_INVALID, "Supplied Path ID is invalid"},
    {CAM_DEV_NOT_THERE, "Device Not Present"},
    {CAM_UA_TERMIO, "Unable to terminate I/O CCB request"},
    {CAM_SEL_TIMEOUT, "Selection Timeout"},
    {CAM_CMD_TIMEOUT, "Command timeout"},
    {CAM_SCSI_STATUS_ERROR, "SCSI Status Error"},
    {CAM_MSG_REJECT_REC, "Message Reject Reveived"},
    {CAM_SCSI_BUS_RESET, "SCSI Bus Reset Sent/Received"},
    {CAM_UNCOR_PARITY, "Uncorrectable parity/CRC error"},
    {CAM_AUTOSENSE_FAIL, "Auto-Sense Retrieval Failed"},
    {CAM_NO_HBA, "No HBA Detected"},
    {CAM_DATA_RUN_ERR, "Data Overrun error"},
    {CAM_UNEXP_BUSFREE, "Unexpected Bus Free"},
    {CAM_SEQUENCE_FAIL, "Target Bus Phase Sequence Failure"},
    {CAM_CCB_LEN_ERR, "CCB length supplied is inadequate"},
    {CAM_PROVIDE_FAIL, "Unable to provide requested capability"},
    {CAM_BDR_SENT, "SCSI BDR Message Sent"},
    {CAM_REQ_TERMIO, "CCB request terminated by the host"},
    {CAM_UNREC_HBA_ERROR, "Unrecoverable Host Bus Adapter Error"},
    {CAM_REQ_TOO_BIG, "The request was too large for this host"},
    {CAM_REQUEUE_REQ, "Unconditionally Re-queue Request"},
    {CAM_IDE, "Initiator Detected Error Message Received"},
    {CAM_RESRC_UNAVAIL, "Resource Unavailable"},
    {CAM_UNACKED_EVENT, "Unacknowledged Event by Host"},
    {CAM_MESSAGE_RECV, "Message Received in Host Target Mode"},
    {CAM_INVALID_CDB, "Invalid CDB received in Host Target Mode"},
    {CAM_LUN_INVALID, "Invalid Lun"},
    {CAM_TID_INVALID, "Invalid Target ID"},
    {CAM_FUNC_NOTAVAIL, "Function Not Available"},
    {CAM_NO_NEXUS, "Nexus Not Established"},
    {CAM_IID_INVALID, "Invalid Initiator ID"},
    {CAM_CDB_RECVD, "CDB Received"},
    {CAM_LUN_ALRDY_ENA, "LUN Already Enabled for Target Mode"},
    {CAM_SCSI_BUSY, "SCSI Bus Busy"},
};

// Requires strictly rising codes, so a duplicate fails as well as a misplaced entry. Gaps are
// allowed: the table jumps from 0x1B to 0x33.
constexpr bool sorted_by_code() {
  for (size_t i = 1; i < sizeof cam_status_table / sizeof cam_status_table[0]; i++)
    if (cam_status_table[i - 1].status_code >= cam_status_table[i].status_code) return false;
  return true;
}
// Stops the build when a new entry is out of place, since the binary search would then miss codes
// without any sign.
static_assert(sorted_by_code());

}  // namespace

// Flags are stripped first: 0x4C (CAM_DEV_QFRZN with 0x0C) gives "SCSI Status Error". Codes 0x1C
// to 0x32 have no entry and yield null. The text is a constant, so callers must not free it.
const char *cam_status_text(cam_status status) {
  status &= CAM_STATUS_MASK;
  int lo = 0, hi = static_cast<int>(sizeof cam_status_table / sizeof cam_status_table[0]) - 1;
  while (lo <= hi) {
    int mid = (lo + hi) / 2;
    if (cam_status_table[mid].status_code == status) return cam_status_table[mid].status_text;
    if (cam_status_table[mid].status_code < status)
      lo = mid + 1;
    else
      hi = mid - 1;
  }
  return nullptr;
}

// Returns 0 for a match and non-zero otherwise. The pattern must end in NUL, while the string is
// bounded by str_len and needs no terminator. '?' stands for one character other than a space.
int cam_strmatch(const uint8_t *str, const uint8_t *pattern, int str_len) {
  while (*pattern != '\0' && str_len > 0) {
    // A star accepts whatever is left, so pattern text after it is never looked at.
    if (*pattern == '*') return 0;
    if (*pattern != *str && !(*pattern == '?' && *str != ' ')) return 1;
    pattern++;
    str++;
    str_len--;
  }
  // The string may run out just where the star stands: "AB*" matches "AB".
  if (*pattern == '*') return 0;
  // Pattern left over means the string was too short, as with "ABC" against "AB".
  if (*pattern != '\0') return 1;
  // Trailing spaces do not count, so a field padded to "DISK    " matches "DISK". Anything else
  // left makes the result non-zero: "ABCD" against "AB" returns 2.
  while (str_len > 0 && *str == ' ') {
    str++;
    str_len--;
  }
  return str_len;
}

// Steps through the table by entry_size bytes, so any entry type works with a comparison function
// that returns 0 on a match. The first match wins, so narrow entries must stand before wildcard
// ones. Null means nothing matched or the table was empty.
const uint8_t *cam_quirkmatch(const uint8_t *target, const uint8_t *quirk_table, int num_entries,
                              int entry_size, cam_quirkmatch_t *comp_func) {
  for (; num_entries > 0; num_entries--, quirk_table += entry_size)
    if ((*comp_func)(target, quirk_table) == 0) return quirk_table;
  return nullptr;
}

void cam_calc_geometry(struct ccb_calc_geometry *ccg, int extended) {
  // volume_size counts blocks. With 512-byte blocks a megabyte is 2048 blocks, so 4,194,304 blocks
  // make 2048 MB. The block size must be from 1 to 1048576, or a divisor here is zero.
  uint32_t size_mb = static_cast<uint32_t>(ccg->volume_size / (1048576 / ccg->block_size));
  // Exactly 1024 MB still gets 64 heads and 32 sectors, even with extended set.
  if (size_mb > 1024 && extended) {
    ccg->heads = 255;
    ccg->secs_per_track = 63;
  } else {
    ccg->heads = 64;
    ccg->secs_per_track = 32;
  }
  uint32_t secs_per_cylinder = static_cast<uint32_t>(ccg->heads) * ccg->secs_per_track;
  // Rounds down, leaving a partial last cylinder out. The 2048 MB disk gets 261 cylinders with 255
  // * 63 = 16065 blocks each, or 2048 with 64 * 32.
  ccg->cylinders = static_cast<uint32_t>(ccg->volume_size / secs_per_cylinder);
  ccg->ccb_h.status = CAM_REQ_CMP;
}
