#pragma once
// ISO 9660 volumes: the on-disk fields this file system reads, the mounted
// volume record and the mount's option bits.

#include "sys/cdefs.h"
#include "sys/types.h"

struct mount;
struct vnode;
struct cdev;
struct g_consumer;
struct bufobj;
struct thread;
struct vfsconf;

// Numbers on the medium are little-endian (the little-endian half of the
// both-endian fields), often at odd offsets.
static inline uint32_t iso_le16(const uint8_t *p) { return p[0] | (uint32_t)p[1] << 8; }
static inline uint32_t iso_le32(const uint8_t *p) {
  return p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

#define ISO_SECTOR_SIZE 2048
#define ISO_DESC_FIRST 16  // first descriptor sector after the start sector
#define ISO_DESC_LAST 99   // last sector the scan reads

// Volume descriptors.
#define ISO_VD_PRIMARY 1
#define ISO_VD_SUPPLEMENTARY 2
#define ISO_VD_END 255
#define ISO_VD_FLAGS 7          // supplementary: bit 0, unregistered escape sequences
#define ISO_VD_SPACE 80         // volume space size (High Sierra: 88)
#define ISO_VD_ESCAPES 88       // supplementary: escape sequences
#define ISO_VD_BLOCK_SIZE 128   // logical block size (High Sierra: 136)
#define ISO_VD_ROOT 156         // root directory record (High Sierra: 180)
#define HS_VD_TYPE 8
#define HS_VD_SPACE 88
#define HS_VD_BLOCK_SIZE 136
#define HS_VD_ROOT 180

// Directory records.
#define ISO_DR_LENGTH 0
#define ISO_DR_EXTATTR 1
#define ISO_DR_EXTENT 2
#define ISO_DR_SIZE 10
#define ISO_DR_DATE 18
#define HS_DR_FLAGS 24
#define ISO_DR_FLAGS 25
#define ISO_DR_NAMELEN 32
#define ISO_DR_NAME 33
#define ISO_DR_MIN 33      // the fixed part
#define ISO_ROOT_RECORD 34 // the descriptor's copy of the root record
#define ISO_FLAG_DIR 0x02
#define ISO_FLAG_ASSOC 0x04

// Option bits of the volume and of the older mount call's argument record.
#define CD9660_NORRIP 0x01
#define CD9660_GENS 0x02
#define CD9660_EXTATT 0x04
#define CD9660_NOJOLIET 0x08
#define CD9660_BROKENJOLIET 0x10  // the descriptor scan only
#define CD9660_KICONV 0x20

// How directory records are read.
enum cd9660_kind {
  CD9660_FT_DEFAULT = 0,  // plain: names folded, versions stripped
  CD9660_FT_9660 = 1,     // plain: names as recorded
  CD9660_FT_RRIP = 2,     // Rock Ridge
  CD9660_FT_HSIERRA = 5,  // High Sierra
};

struct cd9660_volume {
  int im_flags;
  struct mount *im_mountp;
  struct cdev *im_dev;
  struct vnode *im_devvp;
  struct g_consumer *im_cp;
  struct bufobj *im_bo;
  int logical_block_size;
  int im_bshift;
  int im_bmask;
  int volume_space_size;  // in logical blocks, start sector included
  uint8_t root[ISO_ROOT_RECORD];
  int root_extent;
  int root_size;
  enum cd9660_kind iso_ftype;
  int rr_skip;   // bytes skipped at the start of every system-use area
  int rr_skip0;  // the same for the root's "." record (0, or 15 on CD-ROM XA)
  int joliet_level;
  void *im_d2l;  // disk-to-local conversion handle, or null
  void *im_l2d;  // local-to-disk conversion handle, or null
};

// What the mount's options ask of the volume set-up.
struct iso_mount_args {
  int flags;             // CD9660_* bits
  int ssector;           // start sector of the recording
  const char *cs_disk;   // character sets for "kiconv", or null
  const char *cs_local;
};

// The 12-byte file handle.
struct cd9660_fid {
  uint16_t cfid_len;
  uint16_t cfid_pad;
  uint32_t cfid_ino;
  int32_t cfid_start;
};
static_assert(sizeof(struct cd9660_fid) == 12);

// Node number of a directory record's data.
static inline uint32_t isodirino(const uint8_t *isodir, const struct cd9660_volume *imp) {
  return (iso_le32(isodir + ISO_DR_EXTENT) + isodir[ISO_DR_EXTATTR]) << imp->im_bshift;
}

// Whether a directory record is whole: the fixed part, its identifier and
// inside the room left in its block.
static inline bool iso_record_fits(const uint8_t *isodir, int room) {
  int reclen = isodir[ISO_DR_LENGTH];
  return reclen >= ISO_DR_MIN && reclen <= room && reclen >= ISO_DR_MIN + isodir[ISO_DR_NAMELEN];
}

__BEGIN_DECLS
extern struct vfsconf cd9660_vfsconf;

// Scans the volume descriptors of the disk behind devvp (its buffers
// already reach the disk) and builds the volume record: 0 or an errno
// (EINVAL for a disk that is no ISO 9660 volume).
[[nodiscard]] int iso_read_volume(struct vnode *devvp, const struct iso_mount_args *args,
                                  struct cd9660_volume **impp);
// Closes the volume's conversion handles and frees it.
void iso_free_volume(struct cd9660_volume *imp);
// Opens the disk behind devvp for mp and mounts the volume on it with the
// mount's new options.
[[nodiscard]] int iso_mountfs(struct vnode *devvp, struct mount *mp, struct thread *td);
__END_DECLS
