#pragma once
// What the access method knows of the SCSI command set: the standard
// inquiry data and the matching of inquiry data against the patterns of
// the quirk tables.

#include <cstdint>

#include "sys/cdefs.h"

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
