// The request path: requests go down through "g_down" to the providers'
// start methods, completions come back up through "g_up"; cloning, the
// standard completion and the synchronous helpers.

#include "geom/geom_int.h"
#include "sys/buf.h"
#include "sys/devicestat.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "vm/uma.h"

// Moves each bio through two queues, each drained by its own thread. g_io_request stamps the bio
// and puts it on g_bio_run_down, where g_down_procbody checks it, trims it and calls the
// provider's start method. g_io_deliver puts the finished bio on g_bio_run_up, from which
// g_up_procbody passes it to biodone; tasks from bio_taskqueue run in that thread too. A bio split
// with g_clone_bio is completed by g_std_done once all its clones are back. The synchronous
// helpers send one bio and sleep in biowait, so they must not be called from either of the two
// threads.
struct g_bioq g_bio_run_down, g_bio_run_up, g_bio_run_task;
uma_zone_t biozone;
int g_wait_up, g_wait_down;
// Bit 1 keeps statistics per provider, bit 2 per consumer; 3 keeps both.
int g_collectstats = 1;

namespace {
// The number of coming requests that g_down is to delay, raised by one for each ENOMEM completion.
int pace;
int g_down_pause;

void g_bioq_lock(struct g_bioq *bq) { mtx_lock(&bq->bio_queue_lock); }
void g_bioq_unlock(struct g_bioq *bq) { mtx_unlock(&bq->bio_queue_lock); }

void g_bioq_init(struct g_bioq *q) {
  q->bio_queue.init();
  mtx_init(&q->bio_queue_lock, "bio queue", nullptr, MTX_DEF);
  q->bio_queue_length = 0;
}

// Also keeps the length and BIO_ONQUEUE in step with the queue; the caller holds the lock that
// guards it. Returns null when the queue is empty.
struct bio *g_bioq_first(struct g_bioq *bq) {
  struct bio *bp = bq->bio_queue.first();
  if (bp != nullptr) {
    bp->bio_flags &= ~BIO_ONQUEUE;
    bq->bio_queue.remove(bp);
    bq->bio_queue_length--;
  }
  return bp;
}

void g_bioq_enqueue_tail(struct bio *bp, struct g_bioq *rq) {
  bp->bio_flags |= BIO_ONQUEUE;
  rq->bio_queue.insert_tail(bp);
  rq->bio_queue_length++;
}

const char *cmd_name(int cmd) {
  switch (cmd) {
    case BIO_READ: return "READ";
    case BIO_WRITE: return "WRITE";
    case BIO_DELETE: return "DELETE";
    case BIO_GETATTR: return "GETATTR";
    default: return "UNKNOWN";
  }
}

// The checks a request passes before its provider sees it.
int g_io_check(struct bio *bp) {
  struct g_consumer *cp = bp->bio_from;
  struct g_provider *pp = bp->bio_to;
  switch (bp->bio_cmd) {
    case BIO_READ:
    case BIO_GETATTR:
      // The right to use the provider comes from the open counts of the consumer, so a request
      // sent before access was obtained ends in EPERM.
      if (cp->acr == 0) return EPERM;
      break;
    case BIO_WRITE:
    case BIO_DELETE:
      if (cp->acw == 0) return EPERM;
      break;
    default:
      return EPERM;
  }
  if (pp->error != 0) return pp->error;
  switch (bp->bio_cmd) {
    case BIO_READ:
    case BIO_WRITE:
    case BIO_DELETE:
      if (pp->sectorsize == 0) return ENXIO;
      if (bp->bio_offset % pp->sectorsize) return EINVAL;
      if (bp->bio_length % pp->sectorsize) return EINVAL;
      // An offset equal to mediasize passes, and g_io_down_one then completes the request with no
      // data, as at end of file. A negative multiple of the sector size gets through the remainder
      // tests and is caught here.
      if (bp->bio_offset < 0 || bp->bio_offset > pp->mediasize) return EIO;
      break;
    default:
      break;
  }
  return 0;
}

// Runs one request handed down; false when the queue was empty.
bool g_io_down_one() {
  g_bioq_lock(&g_bio_run_down);
  struct bio *bp = g_bioq_first(&g_bio_run_down);
  g_bioq_unlock(&g_bio_run_down);
  if (bp == nullptr) return false;
  if (pace > 0) {
    // Gives memory time to be freed. After three ENOMEM completions, the next three requests are
    // each held back for about a tenth of a second.
    tsleep(&g_down_pause, PRIBIO, "g_down", hz / 10);
    pace--;
  }
  int error = g_io_check(bp);
  if (error != 0) {
    g_io_deliver(bp, error);
    return true;
  }
  switch (bp->bio_cmd) {
    case BIO_READ:
    case BIO_WRITE:
    case BIO_DELETE:
      // Trims a request that runs over the end. With a mediasize of 1048576, 4096 bytes at offset
      // 1048064 become 512.
      if (bp->bio_offset + bp->bio_length > bp->bio_to->mediasize)
        bp->bio_length = bp->bio_to->mediasize - bp->bio_offset;
      if (bp->bio_length == 0) {
        g_io_deliver(bp, 0);
        return true;
      }
      break;
    default:
      break;
  }
  // Called with no queue lock held, so start may call g_io_request or g_io_deliver itself.
  bp->bio_to->geom->start(bp);
  return true;
}

// Runs one task or completion; false when both queues were empty.
bool g_io_up_one() {
  // This one mutex guards both the task queue and the completion queue; the mutex inside
  // g_bio_run_task is not the one used. Tasks go ahead of completions.
  g_bioq_lock(&g_bio_run_up);
  struct bio *bp = g_bioq_first(&g_bio_run_task);
  if (bp != nullptr) {
    g_bioq_unlock(&g_bio_run_up);
    bp->bio_task(bp->bio_task_arg);
    return true;
  }
  bp = g_bioq_first(&g_bio_run_up);
  g_bioq_unlock(&g_bio_run_up);
  if (bp == nullptr) return false;
  biodone(bp);
  return true;
}

void set_disk_priority() {
  mtx_lock_spin(&sched_lock);
  sched_prio(curthread, PRIBIO);
  mtx_unlock_spin(&sched_lock);
}
}  // namespace

extern "C" void g_io_init(void) {
  g_bioq_init(&g_bio_run_down);
  g_bioq_init(&g_bio_run_up);
  g_bioq_init(&g_bio_run_task);
  biozone = uma_zcreate("g_bio", sizeof(struct bio), nullptr, nullptr, nullptr, nullptr, 0, 0);
}

// Does not sleep and may return null, unlike g_alloc_bio, which waits for memory.
extern "C" struct bio *g_new_bio(void) { return static_cast<struct bio *>(uma_zalloc(biozone, M_NOWAIT | M_ZERO)); }

extern "C" struct bio *g_alloc_bio(void) { return static_cast<struct bio *>(uma_zalloc(biozone, M_WAITOK | M_ZERO)); }

extern "C" void g_destroy_bio(struct bio *bp) { uma_zfree(biozone, bp); }

// Copies the request but neither bio_done nor the origin: the caller sets the first, g_io_request
// the second. The data buffer is shared with the parent.
extern "C" struct bio *g_clone_bio(struct bio *bp) {
  struct bio *bp2 = g_new_bio();
  if (bp2 == nullptr) return nullptr;
  bp2->bio_parent = bp;
  bp2->bio_cmd = bp->bio_cmd;
  bp2->bio_length = bp->bio_length;
  bp2->bio_offset = bp->bio_offset;
  bp2->bio_data = bp->bio_data;
  bp2->bio_attribute = bp->bio_attribute;
  bp->bio_children++;
  return bp2;
}

// Keeps the first error and adds up the bytes: two clones of 4096 give the parent 8192. The parent
// is delivered when bio_inbed reaches bio_children, so all clones should exist before the first is
// sent; otherwise one early completion makes the counts 1 and 1 and ends the parent too soon.
extern "C" void g_std_done(struct bio *bp) {
  struct bio *bp2 = bp->bio_parent;
  if (bp2->bio_error == 0) bp2->bio_error = bp->bio_error;
  bp2->bio_completed += bp->bio_completed;
  g_destroy_bio(bp);
  bp2->bio_inbed++;
  if (bp2->bio_children == bp2->bio_inbed) g_io_deliver(bp2, bp2->bio_error);
}

extern "C" void g_io_request(struct bio *bp, struct g_consumer *cp) {
  struct g_provider *pp = cp->provider;
  KASSERT(pp != nullptr, ("g_io_request on an unattached consumer"));
  g_trace(G_T_BIO, "bio_request(%p) from %p(%s) to %p(%s) cmd %d", bp, cp, cp->geom->name, pp, pp->name,
          bp->bio_cmd);
  bp->bio_from = cp;
  bp->bio_to = pp;
  bp->bio_error = 0;
  bp->bio_completed = 0;
  bp->bio_flags |= BIO_ONQUEUE;
  binuptime(&bp->bio_t0);
  g_bioq_lock(&g_bio_run_down);
  if (g_collectstats & 1) devstat_start_transaction(pp->stat, &bp->bio_t0);
  if (g_collectstats & 2) devstat_start_transaction(cp->stat, &bp->bio_t0);
  // nstart changes under the lock of the down queue and nend under that of the up queue, so each
  // counter has a single lock.
  pp->nstart++;
  cp->nstart++;
  // From here g_down may run and complete the bio, so it is not touched again.
  g_bioq_enqueue_tail(bp, &g_bio_run_down);
  g_bioq_unlock(&g_bio_run_down);
  wakeup(&g_wait_down);
}

extern "C" void g_io_deliver(struct bio *bp, int error) {
  struct g_consumer *cp = bp->bio_from;
  struct g_provider *pp = bp->bio_to;
  // A bio without a consumer did not come through g_io_request, so there is no queue or statistic
  // to settle and bio_done is called directly.
  if (cp == nullptr) {
    bp->bio_error = error;
    bp->bio_done(bp);
    return;
  }
  g_trace(G_T_BIO, "g_io_deliver(%p) from %p(%s) to %p(%s) cmd %d error %d off %jd len %jd", bp, cp,
          cp->geom->name, pp, pp->name, bp->bio_cmd, error, static_cast<intmax_t>(bp->bio_offset),
          static_cast<intmax_t>(bp->bio_length));
  bp->bio_bcount = static_cast<int32_t>(bp->bio_length);
  bp->bio_resid = static_cast<int32_t>(bp->bio_bcount - bp->bio_completed);
  g_bioq_lock(&g_bio_run_up);
  devstat_trans_flags flags = bp->bio_cmd == BIO_READ    ? DEVSTAT_READ
                              : bp->bio_cmd == BIO_WRITE ? DEVSTAT_WRITE
                                                         : DEVSTAT_NO_DATA;
  auto done = static_cast<uint32_t>(bp->bio_completed);
  if (g_collectstats & 1) devstat_end_transaction(pp->stat, done, DEVSTAT_TAG_SIMPLE, flags, nullptr, &bp->bio_t0);
  if (g_collectstats & 2) devstat_end_transaction(cp->stat, done, DEVSTAT_TAG_SIMPLE, flags, nullptr, &bp->bio_t0);
  cp->nend++;
  pp->nend++;
  if (error == ENOMEM) {
    g_bioq_unlock(&g_bio_run_up);
    if (bootverbose) printf("ENOMEM %p on %p(%s)\n", bp, pp, pp->name);
    // The whole request is sent again, so clones from the failed attempt must not count towards
    // the next one. g_io_request clears the error and the completed bytes itself.
    bp->bio_children = 0;
    bp->bio_inbed = 0;
    g_io_request(bp, cp);
    pace++;
    return;
  }
  bp->bio_error = error;
  g_bioq_enqueue_tail(bp, &g_bio_run_up);
  g_bioq_unlock(&g_bio_run_up);
  wakeup(&g_wait_up);
}

extern "C" void bio_taskqueue(struct bio *bp, void (*func)(void *), void *arg) {
  bp->bio_task = func;
  bp->bio_task_arg = arg;
  g_bioq_lock(&g_bio_run_up);
  g_bioq_enqueue_tail(bp, &g_bio_run_task);
  g_bioq_unlock(&g_bio_run_up);
  wakeup(&g_wait_up);
}

extern "C" int g_io_getattr(const char *attr, struct g_consumer *cp, int *len, void *ptr) {
  g_trace(G_T_BIO, "bio_getattr(%s)", attr);
  struct bio *bp = g_alloc_bio();
  bp->bio_cmd = BIO_GETATTR;
  bp->bio_done = nullptr;
  bp->bio_attribute = attr;
  bp->bio_length = *len;
  bp->bio_data = static_cast<char *>(ptr);
  g_io_request(bp, cp);
  int error = biowait(bp, "ggetattr");
  *len = static_cast<int>(bp->bio_completed);
  g_destroy_bio(bp);
  return error;
}

// Returns a buffer that the caller must free with M_GEOM, or null after an error, when the buffer
// has already been freed. The error pointer may be null.
extern "C" void *g_read_data(struct g_consumer *cp, off_t offset, off_t length, int *error) {
  struct bio *bp = g_alloc_bio();
  bp->bio_cmd = BIO_READ;
  bp->bio_done = nullptr;
  bp->bio_offset = offset;
  bp->bio_length = length;
  auto *ptr = static_cast<char *>(malloc(static_cast<size_t>(length), M_GEOM, M_WAITOK));
  bp->bio_data = ptr;
  g_io_request(bp, cp);
  int errorc = biowait(bp, "gread");
  if (error != nullptr) *error = errorc;
  g_destroy_bio(bp);
  if (errorc != 0) {
    free(ptr, M_GEOM);
    return nullptr;
  }
  return ptr;
}

extern "C" int g_write_data(struct g_consumer *cp, off_t offset, void *ptr, off_t length) {
  struct bio *bp = g_alloc_bio();
  bp->bio_cmd = BIO_WRITE;
  bp->bio_done = nullptr;
  bp->bio_offset = offset;
  bp->bio_length = length;
  bp->bio_data = static_cast<char *>(ptr);
  g_io_request(bp, cp);
  int error = biowait(bp, "gwrite");
  g_destroy_bio(bp);
  return error;
}

extern "C" void g_print_bio(struct bio *bp) {
  const char *pname = bp->bio_to != nullptr ? bp->bio_to->name : "[unknown]";
  const char *cmd = cmd_name(bp->bio_cmd);
  switch (bp->bio_cmd) {
    case BIO_READ:
    case BIO_WRITE:
    case BIO_DELETE:
      printf("%s[%s(offset=%jd, length=%jd)]", pname, cmd, static_cast<intmax_t>(bp->bio_offset),
             static_cast<intmax_t>(bp->bio_length));
      break;
    case BIO_GETATTR:
      printf("%s[%s(attr=%s)]", pname, cmd, bp->bio_attribute);
      break;
    default:
      printf("%s[%s()]", pname, cmd);
      break;
  }
}

extern "C" void g_down_procbody(void *) {
  set_disk_priority();
  for (;;) {
    if (g_io_down_one()) continue;
    g_bioq_lock(&g_bio_run_down);
    // The test and the sleep share the queue's lock. A request added earlier is seen by the test,
    // and one added later finds the thread asleep and wakes it.
    if (g_bio_run_down.bio_queue.empty())
      msleep(&g_wait_down, &g_bio_run_down.bio_queue_lock, PRIBIO, "-", hz / 10);
    g_bioq_unlock(&g_bio_run_down);
  }
}

extern "C" void g_up_procbody(void *) {
  set_disk_priority();
  for (;;) {
    if (g_io_up_one()) continue;
    g_bioq_lock(&g_bio_run_up);
    // Both queues can be tested together because bio_taskqueue adds its tasks under this lock as
    // well.
    if (g_bio_run_up.bio_queue.empty() && g_bio_run_task.bio_queue.empty())
      msleep(&g_wait_up, &g_bio_run_up.bio_queue_lock, PRIBIO, "-", hz / 10);
    g_bioq_unlock(&g_bio_run_up);
  }
}
