#pragma once
// The ATA disk driver "ad": its per-disk record and the routines tests and
// the channel core reach.

#include "dev/ata/ata.h"

#include <cstdint>

struct disk;

struct ad_disk {
  uint64_t total_secs;
  uint8_t heads, sectors;
  uint32_t transfersize;
  int num_tags;
  int flags;
  struct disk *disk;
  int position;  // the disk number: its slot in the board's boot-position table
};
enum { AD_F_TAG_ENABLED = 0x08 };

MALLOC_DECLARE(M_AD);

__BEGIN_DECLS
extern int ata_use_boot_mask;
int ad_version(uint16_t version);
// Capacity and geometry from the device's IDENTIFY data.
void ad_geometry(struct ad_disk *adp, struct ata_device *atadev);
// Seconds a block request of that many sectors may take.
int ad_timeout(uint32_t sectors);
void ad_init(device_t dev, int runtime);
void ad_describe(device_t dev);
// The vendor ("Seagate ", "IBM ", "") and product of a model string.
void ad_split_model(const char *model, char *vendor, size_t vsize, const char **product);
int ata_device_ioctl(device_t dev, u_long cmd, caddr_t data);
__END_DECLS
