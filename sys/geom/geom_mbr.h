#pragma once
// The PC partition table: its entry, the MBR class over the primary table
// and the MBREXT class over the chain of extended boot records.

#include "geom/geom.h"
#include "sys/ioccom.h"

#define DOSBBSECTOR 0
#define DOSPARTOFF 446
#define NDOSPART 4
#define DOSMAGICOFFSET 510
#define DOSPTYP_EXT 5
#define DOSPTYP_EXTLBA 15
#define DOSPTYP_PMBR 0xee
#define DOSPTYP_386BSD 0xa5
#define NDOSEXTPART 32  // logical partitions the extended slicer holds

// One entry as it stands in memory: the first eight bytes as on disk, then
// the two numbers.
struct dos_partition {
  uint8_t dp_flag;  // 0x80 active, 0 inactive
  uint8_t dp_shd;
  uint8_t dp_ssect;
  uint8_t dp_scyl;
  uint8_t dp_typ;
  uint8_t dp_ehd;
  uint8_t dp_esect;
  uint8_t dp_ecyl;
  uint32_t dp_start;
  uint32_t dp_size;
};
static_assert(sizeof(struct dos_partition) == 16);

// Replaces the partition table through a slice's node: the 512-byte sector.
#define DIOCSMBR _IOC(IOC_IN, 'M', 129, 512)
static_assert(DIOCSMBR == 0x82004D81);

__BEGIN_DECLS
extern struct g_class g_mbr_class;
extern struct g_class g_mbrext_class;
void dos_partition_dec(const void *pp, struct dos_partition *d);
void dos_partition_enc(void *pp, const struct dos_partition *d);
__END_DECLS
