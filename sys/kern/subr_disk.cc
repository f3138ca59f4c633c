// Disk queues and disk error reports. A queue keeps a driver's pending
// requests in a one-way elevator: ascending offsets from the insertion
// point, then the requests that arrived behind the head, again ascending.

#include "geom/geom_disk.h"
#include "sys/bio.h"
#include "sys/physio.h"
#include "sys/systm.h"

namespace {
using bio_list = decltype(bio_queue_head::queue);
}

// Places pending bios in a queue by offset and prints where a transfer failed. bioq_disksort picks
// the position, using insert_point as a place to start its walk and last_offset as the offset last
// removed there; bioq_remove keeps both up to date. insert_point is null exactly when the queue is
// empty, so the sort can dereference it unchecked. No lock is taken here: the caller must
// serialise all use of a queue.
extern "C" void bioq_init(struct bio_queue_head *head) {
  head->queue.init();
  head->last_offset = 0;
  head->insert_point = nullptr;
}

extern "C" struct bio *bioq_first(struct bio_queue_head *head) { return head->queue.first(); }

extern "C" struct bio *bioq_takefirst(struct bio_queue_head *head) {
  struct bio *bp = head->queue.first();
  if (bp != nullptr) bioq_remove(head, bp);
  return bp;
}

extern "C" void bioq_insert_head(struct bio_queue_head *head, struct bio *bp) {
  if (head->queue.empty()) head->insert_point = bp;
  head->queue.insert_head(bp);
}

extern "C" void bioq_insert_tail(struct bio_queue_head *head, struct bio *bp) {
  if (head->queue.empty()) head->insert_point = bp;
  head->queue.insert_tail(bp);
}

extern "C" void bioq_remove(struct bio_queue_head *head, struct bio *bp) {
  if (bp == head->insert_point) {
    head->last_offset = bp->bio_offset;
    // The successor must be read while bp is still linked. With 10, 20, 30 queued and insert_point
    // at 20, removing 20 leaves last_offset 20 and insert_point at 30; removing 30 then wraps to
    // 10 and sets last_offset to 0.
    head->insert_point = bio_list::next(bp);
    if (head->insert_point == nullptr) {
      head->last_offset = 0;
      head->insert_point = head->queue.first();
    }
  }
  head->queue.remove(bp);
  if (head->insert_point == bp) head->insert_point = nullptr;  // it was the only one
}

extern "C" void bioq_flush(struct bio_queue_head *head, struct devstat *stp, int error) {
  while (struct bio *bp = bioq_takefirst(head)) biofinish(bp, stp, error);
}

extern "C" void bioq_disksort(struct bio_queue_head *head, struct bio *bp) {
  if (head->queue.empty()) {
    bioq_insert_tail(head, bp);
    return;
  }
  if (bp->bio_offset > head->queue.last()->bio_offset) {
    head->queue.insert_tail(bp);
    return;
  }
  struct bio *bq;
  if (bp->bio_offset < head->last_offset) {
    bq = head->queue.first();
  } else {
    bq = head->insert_point;
    if (bp->bio_offset < bq->bio_offset) {
      bio_list::insert_before(bq, bp);
      // bp now precedes the old insertion point, so the marker moves to it; otherwise later walks
      // would start past bp.
      head->insert_point = bp;
      return;
    }
  }
  if (bp->bio_offset < bq->bio_offset) {
    bio_list::insert_before(bq, bp);
    return;
  }
  // Stepping over equal offsets keeps them in arrival order: a new 20 added to 10, 20, 30 lands
  // between the old 20 and 30.
  for (struct bio *bn = bio_list::next(bq); bn != nullptr && bn->bio_offset <= bp->bio_offset;
       bn = bio_list::next(bq))
    bq = bn;
  head->queue.insert_after(bq, bp);
}

extern "C" void disk_err(struct bio *bp, const char *what, int blkdone, int nl) {
  if (bp->bio_dev != nullptr)
    printf("%s: %s ", bp->bio_dev->si_name, what);
  else if (bp->bio_disk != nullptr)
    printf("%s%d: %s ", bp->bio_disk->d_name, bp->bio_disk->d_unit, what);
  else
    printf("disk??: %s ", what);
  switch (bp->bio_cmd) {
    case BIO_READ: printf("cmd=read "); break;
    case BIO_WRITE: printf("cmd=write "); break;
    case BIO_DELETE: printf("cmd=delete "); break;
    case BIO_GETATTR: printf("cmd=getattr "); break;
    default: printf("cmd=%x ", bp->bio_cmd); break;
  }
  intmax_t sn = bp->bio_pblkno;
  // A transfer of one block or less has no range to show, and blkdone is ignored.
  if (bp->bio_bcount <= 512) {
    printf("fsbn %jd%s", sn, nl ? "\n" : "");
    return;
  }
  if (blkdone >= 0) {
    intmax_t done = sn + blkdone;
    printf("fsbn %jd of ", done);
  }
  // The last block is inclusive: 4096 bytes at block 100 print as 100-107, and blkdone 3 puts
  // "fsbn 103 of " in front.
  printf("%jd-%jd", sn, sn + (bp->bio_bcount - 1) / 512);
  if (nl) printf("\n");
}
