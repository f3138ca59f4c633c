#pragma once
// Block I/O requests as drivers receive them.
// interim: the fields raw device I/O fills in; queues, statistics and the
// disk fields come with the buffer cache and the storage layer.

#include "sys/cdefs.h"
#include "sys/queue.h"
#include "sys/time.h"
#include "sys/types.h"

struct cdev;
struct bio;
struct devstat;
struct disk;

typedef void bio_task_t(struct bio *bp);

struct bio {
  uint8_t bio_cmd;      // BIO_READ, BIO_WRITE, ...
  uint8_t bio_flags;    // BIO_ERROR
  struct cdev *bio_dev; // the device addressed
  int64_t bio_offset;   // byte offset on the device
  int64_t bio_length;   // bytes asked for
  int32_t bio_bcount;   // bytes to move
  char *bio_data;
  int32_t bio_resid;    // bytes not moved
  int bio_error;
  bio_task_t *bio_done;
  void *bio_caller2;    // the buffer this request serves
  tailq_entry<bio> bio_queue;  // in a driver's disk queue
  struct bintime bio_t0;       // when the transfer started
  int64_t bio_pblkno;          // physical block number
  struct disk *bio_disk;       // the disk it belongs to, or none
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

__BEGIN_DECLS
void biodone(struct bio *bp);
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
