#pragma once
// FAT directory entries and long-name slots as they lie on the volume, and
// the conversions between local names and short names, long-name slots and
// DOS dates and times.

#include "sys/types.h"

struct dirent;
struct msdosfs_volume;
struct timespec;

// A short-name entry (32 bytes, little-endian).
struct direntry {
  uint8_t deName[8];      // padded with spaces
  uint8_t deExtension[3];
  uint8_t deAttributes;
  uint8_t deLowerCase;    // LCASE_*
  uint8_t deCHundredth;   // creation time, hundredths of a second
  uint8_t deCTime[2];
  uint8_t deCDate[2];
  uint8_t deADate[2];
  uint8_t deHighClust[2];
  uint8_t deMTime[2];
  uint8_t deMDate[2];
  uint8_t deStartCluster[2];
  uint8_t deFileSize[4];
};
static_assert(sizeof(struct direntry) == 32);

// Little-endian fields at any alignment.
inline uint16_t getushort(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t getulong(const uint8_t *p) {
  return static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24);
}
inline void putushort(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void putulong(uint8_t *p, uint32_t v) {
  putushort(p, v);
  putushort(p + 2, v >> 16);
}

// First name bytes.
#define SLOT_EMPTY 0x00    // free, and no used entry follows
#define SLOT_E5 0x05       // the name begins with the byte 0xE5
#define SLOT_DELETED 0xE5

// Attributes.
#define ATTR_NORMAL 0x00
#define ATTR_READONLY 0x01
#define ATTR_HIDDEN 0x02
#define ATTR_SYSTEM 0x04
#define ATTR_VOLUME 0x08
#define ATTR_DIRECTORY 0x10
#define ATTR_ARCHIVE 0x20
#define ATTR_WIN95 0x0F  // exactly this: a long-name slot

// Lower-case flags.
#define LCASE_BASE 0x08
#define LCASE_EXT 0x10

// A long-name slot (32 bytes).
struct winentry {
  uint8_t weCnt;  // slot index 1..20; WIN_LAST on the name's last slot
  uint8_t wePart1[10];
  uint8_t weAttributes;
  uint8_t weReserved1;
  uint8_t weChksum;
  uint8_t wePart2[12];
  uint8_t weReserved2[2];
  uint8_t wePart3[4];
};
static_assert(sizeof(struct winentry) == 32);

#define WIN_LAST 0x40
#define WIN_CNT 0x3f
#define WIN_CHARS 13     // characters of one slot
#define WIN_MAXLEN 255   // characters of a long name
#define WIN_MAXSLOTS 20

// DOS time and date fields.
#define DT_2SECONDS_MASK 0x1F
#define DT_2SECONDS_SHIFT 0
#define DT_MINUTES_MASK 0x7E0
#define DT_MINUTES_SHIFT 5
#define DT_HOURS_MASK 0xF800
#define DT_HOURS_SHIFT 11
#define DD_DAY_MASK 0x1F
#define DD_DAY_SHIFT 0
#define DD_MONTH_MASK 0x1E0
#define DD_MONTH_SHIFT 5
#define DD_YEAR_MASK 0xFE00
#define DD_YEAR_SHIFT 9

void unix2dostime(const struct timespec *tsp, uint16_t *ddp, uint16_t *dtp, uint8_t *dhp);
void dos2unixtime(u_int dd, u_int dt, u_int dh, struct timespec *tsp);
int dos2unixfn(const uint8_t dn[11], uint8_t *un, int lower, struct msdosfs_volume *pmp);
int unix2dosfn(const uint8_t *un, uint8_t dn[12], int unlen, u_int gen, struct msdosfs_volume *pmp);
int unix2winfn(const uint8_t *un, int unlen, struct winentry *wep, int cnt, int chksum, struct msdosfs_volume *pmp);
int winChkName(const uint8_t *un, int unlen, int chksum, struct msdosfs_volume *pmp);
int win2unixfn(struct winentry *wep, int chksum, struct msdosfs_volume *pmp);
uint8_t winChksum(const uint8_t *name);
int winSlotCnt(const uint8_t *un, int unlen, struct msdosfs_volume *pmp);
int winLenFixup(const uint8_t *un, int unlen);

// The system-wide buffer in which a long name is assembled from its slots.
void mbnambuf_init(void);
void mbnambuf_write(const char *name, int id);
// Copies the assembled name into the record and resets the buffer; null
// when there is no name.
char *mbnambuf_flush(struct dirent *dp);
