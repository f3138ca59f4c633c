#pragma once
// The ATAPI removable-disk driver "afd": its per-unit record and the
// routines tests reach.

#include "dev/ata/ata.h"

#include <cstdint>

struct disk;

struct afd_disk {
  uint64_t mediasize;  // bytes; 0: no medium
  uint32_t heads, sectors;
  uint32_t sectorsize;
  struct disk *disk;
};

MALLOC_DECLARE(M_AFD);

__BEGIN_DECLS
// The size part of a unit's description: "%juMB", "%juKB" or "(no media)".
void afd_size_text(uint64_t mediasize, char *buf, size_t size);
// The medium's size and geometry from a READ CAPACITY (8 bytes), READ
// CAPACITY(16) (12 bytes) or flexible-disk mode page (40 bytes) reply; the
// page is refused (false) when it is not page 5.
void afd_parse_capacity(struct afd_disk *fdp, const uint8_t reply[8]);
void afd_parse_capacity16(struct afd_disk *fdp, const uint8_t reply[12]);
bool afd_parse_mode_page(struct afd_disk *fdp, const uint8_t page[40]);
// Senses the medium: 0, or 1 when it cannot be sized.
int afd_sense(device_t dev);
__END_DECLS
