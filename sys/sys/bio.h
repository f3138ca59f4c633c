#pragma once
// Block I/O requests: the storage layer's request record, as drivers and
// the storage framework see it.

#include "sys/cdefs.h"
#include "sys/queue.h"
#include "sys/time.h"
#include "sys/types.h"

struct cdev;
struct bio;
struct devstat;
struct disk;

typedef void bio_task_t(struct bio *bp);

struct g_consumer;
struct g_provider;

struct bio {
  uint8_t bio_cmd;      // BIO_READ, BIO_WRITE, ...
  uint8_t bio_flags;    // BIO_ERROR, BIO_DONE, BIO_ONQUEUE
  uint8_t bio_pflags;   // private to the geom handling the request
  struct cdev *bio_dev; // the device addressed
  struct disk *bio_disk;       // the disk it belongs to, or none
  int64_t bio_offset;   // byte offset on the device
  int32_t bio_bcount;   // bytes to move, as drivers see it
  char *bio_data;
  int bio_error;
  int32_t bio_resid;    // bytes not moved
  bio_task_t *bio_done;        // completion routine; none wakes the waiter
  void *bio_driver1;
  void *bio_driver2;
  void *bio_caller1;
  void *bio_caller2;    // the buffer this request serves
  tailq_entry<bio> bio_queue;  // in a driver's disk queue or a GEOM queue
  const char *bio_attribute;   // of BIO_GETATTR
  struct g_consumer *bio_from; // the issuing consumer
  struct g_provider *bio_to;   // the provider addressed
  int64_t bio_length;          // bytes requested
  int64_t bio_completed;       // bytes done
  uint32_t bio_children;       // clones made of it
  uint32_t bio_inbed;          // clones completed
  struct bio *bio_parent;      // the request this is a clone of
  struct bintime bio_t0;       // when the transfer started
  void (*bio_task)(void *);    // work the up thread runs instead of completing
  void *bio_task_arg;
  int64_t bio_pblkno;          // physical block number
};

// A driver's pending requests, kept in one-way elevator order.
struct bio_queue_head {
  tailq<bio, &bio::bio_queue> queue;
  int64_t last_offset;      // offset of the request last taken at the insertion point
  struct bio *insert_point;
};

#define BIO_READ 0x01
#define BIO_WRITE 0x02
#define BIO_DELETE 0x04
#define BIO_GETATTR 0x08

#define BIO_ERROR 0x01  // bio_flags, and the buffer's I/O flags
#define BIO_DONE 0x02
#define BIO_ONQUEUE 0x04

__BEGIN_DECLS
void biodone(struct bio *bp);
// Sleeps until the request is done; its error (EIO when flagged without one).
int biowait(struct bio *bp, const char *wchan);
void biofinish(struct bio *bp, struct devstat *stat, int error);

void bioq_init(struct bio_queue_head *head);
struct bio *bioq_first(struct bio_queue_head *head);
struct bio *bioq_takefirst(struct bio_queue_head *head);
void bioq_insert_head(struct bio_queue_head *head, struct bio *bp);
void bioq_insert_tail(struct bio_queue_head *head, struct bio *bp);
void bioq_remove(struct bio_queue_head *head, struct bio *bp);
void bioq_flush(struct bio_queue_head *head, struct devstat *stat, int error);
void bioq_disksort(struct bio_queue_head *head, struct bio *bp);
void disk_err(struct bio *bp, const char *what, int blkdone, int nl);
__END_DECLS
