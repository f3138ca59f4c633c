#pragma once
// Device statistics: per disk-like device counters of bytes, operations,
// busy time and durations in fixed 240-byte records that user space reads
// through kern.devstat.all or by mapping /dev/devstat.

#include "sys/cdefs.h"
#include "sys/time.h"
#include "sys/types.h"

struct bio;
struct sysctl_oid;
struct sysctl_req;

#define DEVSTAT_VERSION 6
#define DEVSTAT_NAME_LEN 16

typedef enum {
  DEVSTAT_NO_DATA = 0x00,
  DEVSTAT_READ = 0x01,
  DEVSTAT_WRITE = 0x02,
  DEVSTAT_FREE = 0x03,
} devstat_trans_flags;
#define DEVSTAT_N_TRANS_FLAGS 4

typedef enum {
  DEVSTAT_TAG_SIMPLE = 0x00,
  DEVSTAT_TAG_HEAD = 0x01,
  DEVSTAT_TAG_ORDERED = 0x02,
  DEVSTAT_TAG_NONE = 0x03,
} devstat_tag_type;

#define DEVSTAT_ALL_SUPPORTED 0x00
#define DEVSTAT_NO_BLOCKSIZE 0x01
#define DEVSTAT_NO_ORDERED_TAGS 0x02
#define DEVSTAT_BS_UNAVAILABLE 0x04

// A time as the record holds it: the kernel's bintime in 12 bytes.
#pragma pack(push, 4)
struct devstat_bintime {
  int32_t sec;
  uint64_t frac;
};
static_assert(sizeof(struct devstat_bintime) == 12);

struct devstat {
  uint32_t sequence0;         // bumped at the end of an update
  int32_t allocated;          // 1 while the slot is in use
  uint32_t start_count;
  uint32_t end_count;
  struct devstat_bintime busy_from;
  uint32_t dev_links;         // kernel address of the next record
  uint32_t device_number;
  char device_name[DEVSTAT_NAME_LEN];
  int32_t unit_number;
  uint64_t bytes[DEVSTAT_N_TRANS_FLAGS];
  uint64_t operations[DEVSTAT_N_TRANS_FLAGS];
  struct devstat_bintime duration[DEVSTAT_N_TRANS_FLAGS];
  struct devstat_bintime busy_time;
  struct devstat_bintime creation_time;
  uint32_t block_size;
  uint64_t tag_types[3];
  uint32_t flags;             // support flags
  uint32_t device_type;
  uint32_t priority;
  uint32_t id;                // identity of a record made without a unit
  uint32_t sequence1;         // bumped at the start of an update
};
#pragma pack(pop)
static_assert(sizeof(struct devstat) == 240);
static_assert(__builtin_offsetof(struct devstat, dev_links) == 28);
static_assert(__builtin_offsetof(struct devstat, bytes) == 56);
static_assert(__builtin_offsetof(struct devstat, duration) == 120);
static_assert(__builtin_offsetof(struct devstat, block_size) == 192);
static_assert(__builtin_offsetof(struct devstat, flags) == 220);

#define DEVSTAT_PAGE_SIZE 4096
#define DEVSTAT_PER_PAGE (DEVSTAT_PAGE_SIZE / 240)

__BEGIN_DECLS
extern int devstat_num_devs;
extern long devstat_generation;

struct devstat *devstat_new_entry(const void *dev_name, int unit_number, uint32_t block_size, uint32_t flags,
                                  uint32_t device_type, uint32_t priority);
void devstat_remove_entry(struct devstat *ds);
void devstat_start_transaction(struct devstat *ds, const struct bintime *now);
void devstat_start_transaction_bio(struct devstat *ds, struct bio *bp);
void devstat_end_transaction(struct devstat *ds, uint32_t bytes, devstat_tag_type tag_type,
                             devstat_trans_flags flags, const struct bintime *now, const struct bintime *then);
void devstat_end_transaction_bio(struct devstat *ds, struct bio *bp);
int sysctl_devstat(struct sysctl_oid *oidp, void *arg1, int arg2, struct sysctl_req *req);
// The records in list order; the successor of a listed record.
struct devstat *devstat_first(void);
struct devstat *devstat_next(struct devstat *ds);
// The record page at a mapping offset, for read-only mappings; NULL for
// other offsets or protections.
void *devstat_mmap_page(uint64_t offset, int nprot);
struct cdev;
int devstat_mmap(struct cdev *dev, vm_offset_t offset, vm_paddr_t *paddr, int nprot);
__END_DECLS
