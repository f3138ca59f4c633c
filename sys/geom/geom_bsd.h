#pragma once
// The BSD disklabel: its record, the little-endian codec and the ioctls on
// labelled partitions, and the class that offers the partitions.

#include "geom/geom.h"
#include "sys/ioccom.h"

#define DISKMAGIC 0x82564557u
#define MAXPARTITIONS 8
#define RAW_PART 2
#define BBSIZE 8192
#define LABELSECTOR 1
#define LABELOFFSET 0
#define BSD_LABEL_SIZE 276  // 148 bytes and 8 entries of 16
#define BSD_BOOTSUM_OFFSET 504  // the boot-block sum of a label at byte 64

struct bsd_partition {
  uint32_t p_size;    // in label sectors
  uint32_t p_offset;  // in label sectors from the start of the disk
  uint32_t p_fsize;
  uint8_t p_fstype;
  uint8_t p_frag;
  uint16_t p_cpg;
};
static_assert(sizeof(struct bsd_partition) == 16);

// The label in memory, the ioctls' record: the fields of the disk form at
// their offsets, in native order.
struct disklabel {
  uint32_t d_magic;
  uint16_t d_type;
  uint16_t d_subtype;
  char d_typename[16];
  char d_packname[16];
  uint32_t d_secsize;
  uint32_t d_nsectors;
  uint32_t d_ntracks;
  uint32_t d_ncylinders;
  uint32_t d_secpercyl;
  uint32_t d_secperunit;
  uint16_t d_sparespertrack;
  uint16_t d_sparespercyl;
  uint32_t d_acylinders;
  uint16_t d_rpm;
  uint16_t d_interleave;
  uint16_t d_trackskew;
  uint16_t d_cylskew;
  uint32_t d_headswitch;
  uint32_t d_trkseek;
  uint32_t d_flags;
  uint32_t d_drivedata[5];
  uint32_t d_spare[5];
  uint32_t d_magic2;
  uint16_t d_checksum;
  uint16_t d_npartitions;
  uint32_t d_bbsize;
  uint32_t d_sbsize;
  struct bsd_partition d_partitions[MAXPARTITIONS];
};
static_assert(sizeof(struct disklabel) == BSD_LABEL_SIZE);
static_assert(__builtin_offsetof(struct disklabel, d_magic2) == 132);
static_assert(__builtin_offsetof(struct disklabel, d_partitions) == 148);

#define DIOCGDINFO _IOR('d', 101, struct disklabel)
#define DIOCSDINFO _IOW('d', 102, struct disklabel)
#define DIOCWDINFO _IOW('d', 103, struct disklabel)
#define DIOCBSDBB _IOC(IOC_IN, 'd', 110, 4)  // a 32-bit user address of the boot code
static_assert(DIOCGDINFO == 0x41146465 && DIOCSDINFO == 0x81146466 && DIOCWDINFO == 0x81146467);
static_assert(DIOCBSDBB == 0x8004646E);

__BEGIN_DECLS
extern struct g_class g_bsd_class;
void bsd_partition_le_dec(const u_char *ptr, struct bsd_partition *d);
void bsd_partition_le_enc(u_char *ptr, const struct bsd_partition *d);
// EINVAL for a wrong magic, more entries than maxpart, or a checksum that
// does not cancel out.
int bsd_disklabel_le_dec(const u_char *ptr, struct disklabel *d, int maxpart);
void bsd_disklabel_le_enc(u_char *ptr, const struct disklabel *d);
__END_DECLS
