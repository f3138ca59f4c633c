#pragma once
// Block I/O requests as drivers receive them.
// interim: the fields raw device I/O fills in; queues, statistics and the
// disk fields come with the buffer cache and the storage layer.

#include "sys/cdefs.h"
#include "sys/types.h"

struct cdev;
struct bio;

typedef void bio_task_t(struct bio *bp);

struct bio {
  uint8_t bio_cmd;      // BIO_READ, BIO_WRITE, ...
  uint8_t bio_flags;    // BIO_ERROR
  struct cdev *bio_dev; // the device addressed
  int64_t bio_offset;   // byte offset on the device
  int32_t bio_bcount;   // bytes to move
  char *bio_data;
  int32_t bio_resid;    // bytes not moved
  int bio_error;
  bio_task_t *bio_done;
  void *bio_caller2;    // the buffer this request serves
};

#define BIO_READ 0x01
#define BIO_WRITE 0x02
#define BIO_DELETE 0x04
#define BIO_GETATTR 0x08

#define BIO_ERROR 0x01  // bio_flags, and the buffer's I/O flags

__BEGIN_DECLS
void biodone(struct bio *bp);
struct devstat;
// Ends a request with an error (0 for none); the statistics record, when
// given, ends its transaction.
void biofinish(struct bio *bp, struct devstat *stat, int error);
__END_DECLS
