// Matching of SCSI inquiry data against the vendor, product and revision
// patterns of the quirk tables.

#include "cam/scsi/scsi_all.h"

#include "cam/cam.h"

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
