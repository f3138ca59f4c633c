#pragma once
// Memory disks: the control requests of "mdctl" as user programs build
// them, and the kernel's own entry for preloaded images.

#include "sys/cdefs.h"
#include "sys/ioccom.h"
#include "sys/types.h"

#define MDNPAD 95  // list space: count, 93 units, overflow mark
#define MD_LIST_MAX 93

enum md_types { MD_MALLOC = 0, MD_PRELOAD = 1, MD_VNODE = 2, MD_SWAP = 3 };

// Options.
#define MD_CLUSTER 0x01
#define MD_RESERVE 0x02
#define MD_AUTOUNIT 0x04
#define MD_READONLY 0x08
#define MD_COMPRESS 0x10
#define MD_FORCE 0x20
#define MD_ASYNC 0x40
#define MD_COMPRESSED 0x80
#define MD_SHUTDOWN 0x10000  // the unit's own: its thread must exit

#pragma pack(push, 4)
// The request record, in its i386 layout.
struct md_ioctl {
  uint32_t md_version;   // 0
  uint32_t md_unit;
  uint32_t md_type;
  uint32_t md_file;      // user address of the file name
  int64_t md_mediasize;
  uint32_t md_sectorsize;
  uint32_t md_options;
  uint64_t md_base;      // preload: kernel address of the image
  int32_t md_fwheads;
  int32_t md_fwsectors;
  int64_t md_cmpoffset;  // compressed image: file offset of its header
  int32_t md_pad[MDNPAD];
};
#pragma pack(pop)
static_assert(sizeof(struct md_ioctl) == 436);
static_assert(__builtin_offsetof(struct md_ioctl, md_cmpoffset) == 48);

#define MDIOVERSION 0
#define MDIOCATTACH _IOWR('m', 0, struct md_ioctl)
#define MDIOCDETACH _IOWR('m', 1, struct md_ioctl)
#define MDIOCQUERY _IOWR('m', 2, struct md_ioctl)
#define MDIOCLIST _IOWR('m', 3, struct md_ioctl)
static_assert(MDIOCATTACH == 0xC1B46D00u);

struct cdev;

__BEGIN_DECLS
// The control device "mdctl".
extern struct cdev *status_dev;
// Makes a preload unit of the image at `image` (the next free unit).
void md_preloaded(u_char *image, size_t length);
__END_DECLS
