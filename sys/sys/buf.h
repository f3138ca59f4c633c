#pragma once
// I/O buffers.
// interim: the fields raw device I/O uses; the buffer cache replaces this
// with its full record.

#include "sys/bio.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct cdev;
struct buf;

#define DFLTPHYS (64 * 1024)   // default largest raw transfer
#define MAXPHYS (128 * 1024)   // largest raw transfer
#define DEV_BSHIFT 9
#define btodb(bytes) ((int64_t)(bytes) >> DEV_BSHIFT)
#define PRIBIO 76              // sleep priority of buffer waits

struct buf {
  uint32_t b_flags;
  uint8_t b_iocmd;           // BIO_READ or BIO_WRITE
  uint8_t b_ioflags;         // BIO_ERROR
  void (*b_iodone)(struct buf *);
  char *b_data;
  int32_t b_bcount;
  int32_t b_bufsize;
  int64_t b_offset;
  int64_t b_iooffset;
  int64_t b_blkno;           // offset / 512
  char *b_saveaddr;          // own data address while user pages are mapped
  char *b_kvabase;           // the buffer's own mapping
  int32_t b_kvasize;
  int32_t b_resid;
  int b_error;
  char *b_uaddr;             // interim: user address the mapping stands for
  struct bio b_io;           // the request handed to the device
  int32_t b_lockholders;     // interim: holders of the buffer lock
};

#define B_DELWRI 0x00000080
#define B_PERSISTENT 0x00000100
#define B_DONE 0x00000200
#define B_INVAL 0x00002000

__BEGIN_DECLS
void bwait(struct buf *bp, int pri, const char *wmesg);
void bdone(struct buf *bp);
void bufdone(struct buf *bp);
int vmapbuf(struct buf *bp);
void vunmapbuf(struct buf *bp);
void dev_strategy(struct cdev *dev, struct buf *bp);
__END_DECLS
