// ATA requests: queueing on a channel (with the elevator for ordered
// requests), starting, finishing through a taskqueue, and completion with
// its retries, interface-CRC fall-back to PIO, automatic REQUEST SENSE and
// time-outs; plus the names of commands and sense keys for messages.

#include "dev/ata/ata.h"

#include "geom/geom.h"
#include "sys/bio.h"
#include "machine/clock.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/kerneldump.h"
#include "sys/libkern.h"
#include "sys/param.h"
#include "sys/systm.h"
#include "vm/uma.h"

// Carries a request from submission to its result. ata_queue_request places it on the channel's
// queue and ata_start hands the first one to the hardware when the channel is idle. ata_finish
// then picks the context in which ata_completed runs, and that routine retries, requeues or
// settles the result, wakes the waiter or calls the callback, and starts the next request.
// queue_mtx guards the queue and state_mtx guards running and state; where both are held,
// queue_mtx is taken first. A request without a callback is synchronous: its submitter sleeps on
// the request's semaphore.
extern uma_zone_t ata_request_zone;

namespace {
struct ata_channel *channel_of(device_t parent) {
  return static_cast<struct ata_channel *>(device_get_softc(parent));
}
struct ata_device *device_of(struct ata_request *r) {
  return static_cast<struct ata_device *>(device_get_softc(r->dev));
}
bool data_command(const struct ata_request *r) { return !(r->flags & (ATA_R_ATAPI | ATA_R_CONTROL)); }
void print_lba(const struct ata_request *r) {
  if (data_command(r)) printf(" LBA=%ju", static_cast<uintmax_t>(r->u.ata.lba));
  printf("\n");
}
// Adapters for the two kinds of deferred call: a task handler also receives a pending count, a bio
// handler only its context. ata_completed ignores the count, so 0 serves for the second.
void task_complete(void *context, int pending) { ata_completed(context, pending); }
void bio_complete(void *context) { ata_completed(context, 0); }
}  // namespace

// M_NOWAIT means this can return null, which callers must check. M_ZERO matters as well: a
// callback left unset is null, and that is what marks the request as synchronous.
struct ata_request *ata_alloc_request(void) {
  return static_cast<struct ata_request *>(uma_zalloc(ata_request_zone, M_NOWAIT | M_ZERO));
}

// With ATA_R_DANGER2 set, a request was completed directly after its waiter gave up, and a late
// completion may still hold the pointer. The memory is then left for ata_completed to release when
// that completion arrives.
void ata_free_request(struct ata_request *request) {
  if (!(request->flags & ATA_R_DANGER2)) uma_zfree(ata_request_zone, request);
}

// Returns at once for a request with a callback or one being requeued; otherwise it returns when
// the request is complete, with the outcome in request->result. Status, error and result are
// cleared on each pass, so a retry starts without the previous attempt's values.
void ata_queue_request(struct ata_request *request) {
  request->status = request->error = 0;
  request->result = 0;
  if (request->parent == nullptr && request->dev != nullptr) request->parent = device_get_parent(request->dev);
  // No channel to run on: the request fails with ENXIO before the semaphore or callout exists, so
  // a synchronous caller just reads the result and a callback is run from here.
  if (request->parent == nullptr || device_get_softc(request->parent) == nullptr) {
    request->result = ENXIO;
    if (request->callback != nullptr) request->callback(request);
    return;
  }
  struct ata_channel *ch = channel_of(request->parent);
  // Ties the callout to state_mtx, so ata_timeout is entered with that mutex held and has to
  // release it itself.
  callout_init_mtx(&request->callout, &ch->state_mtx, CALLOUT_FN_UNLOCKS);
  // A requeued request must not get a new semaphore: its original submitter may already be
  // sleeping on this one.
  if (request->callback == nullptr && !(request->flags & ATA_R_REQUEUE)) sema_init(&request->done, 0, "ATA request done");

  // While the queue is stalled, control commands go straight to the hardware, bypassing the queue
  // and ata_start, which would refuse to run anything because the state is not idle.
  if ((ch->state & ATA_STALL_QUEUE) && (request->flags & ATA_R_CONTROL)) {
    mtx_lock(&ch->state_mtx);
    ch->running = request;
    if (ch->hw.begin_transaction(request) != 0) {
      ch->running = nullptr;
      if (request->callback == nullptr) sema_destroy(&request->done);
      mtx_unlock(&ch->state_mtx);
      return;
    }
    mtx_unlock(&ch->state_mtx);
  } else {
    mtx_lock(&ch->queue_mtx);
    // Head placement wins over ordering, so a retry or a sense request runs before whatever is
    // waiting, even if it is also marked ordered.
    if (request->flags & ATA_R_AT_HEAD)
      ata_queue_of(ch).insert_head(request);
    else if (request->flags & ATA_R_ORDERED)
      ata_sort_queue(ch, request);
    else
      ata_queue_of(ch).insert_tail(request);
    mtx_unlock(&ch->queue_mtx);
    ata_start(ch->dev);
  }

  if (request->callback == nullptr && !(request->flags & ATA_R_REQUEUE)) {
    // A backstop well beyond the request's own timeout: with timeout 10 the wait is 40 seconds.
    // During a dump there is no sleeping, since ata_start has already polled the channel.
    if (!dumping && sema_timedwait(&request->done, request->timeout * 4 * hz) != 0) {
      device_printf(request->dev, "WARNING - %s taskqueue timeout - completing request directly\n",
                    ata_cmd2str(request));
      // DANGER1 must be set before the direct call: ata_completed turns it into DANGER2, which
      // keeps ata_free_request from releasing memory that a late completion would still use.
      request->flags |= ATA_R_DANGER1;
      ata_completed(request, 0);
    }
    sema_destroy(&request->done);
  }
}

// Runs a non-data command and returns its result, or ENOMEM if no request could be had. With no
// retries, a command that times out fails on the first attempt.
int ata_controlcmd(device_t dev, uint8_t command, uint16_t feature, uint64_t lba, uint16_t count) {
  struct ata_request *request = ata_alloc_request();
  if (request == nullptr) return ENOMEM;
  request->dev = dev;
  request->u.ata.command = command;
  request->u.ata.lba = lba;
  request->u.ata.count = count;
  request->u.ata.feature = feature;
  request->flags = ATA_R_CONTROL;
  request->timeout = 10;
  request->retries = 0;
  // This command is not waited for. The 0 returned says only that it was queued, and the request
  // belongs to the callback from here on, so it must not be touched after queueing.
  if (command == ATA_STANDBY_IMMEDIATE) {
    request->callback = ad_controlcmd_done;
    ata_queue_request(request);
    return 0;
  }
  ata_queue_request(request);
  int error = request->result;
  ata_free_request(request);
  return error;
}

// Runs a packet command synchronously and returns its result. The caller's ccb must hold 12 or 16
// readable bytes, depending on the protocol the device reports; after a 12-byte copy the rest
// stays zero from allocation.
int ata_atapicmd(device_t dev, const uint8_t *ccb, caddr_t data, int count, int flags, int timeout) {
  struct ata_request *request = ata_alloc_request();
  if (request == nullptr) return ENOMEM;
  auto *atadev = static_cast<struct ata_device *>(device_get_softc(dev));
  int ccbsize = (atadev->param.config() & ATA_PROTO_MASK) == ATA_PROTO_ATAPI_12 ? 12 : 16;
  request->dev = dev;
  memcpy(request->u.atapi.ccb, ccb, static_cast<size_t>(ccbsize));
  request->data = data;
  request->bytecount = static_cast<uint32_t>(count);
  // Caps one transfer at the largest even 16-bit value: a count of 65536 gives a transfersize of
  // 65534, while bytecount keeps the full 65536.
  request->transfersize = static_cast<uint32_t>(min(count, 0xfffe));
  request->flags = flags | ATA_R_ATAPI;
  request->timeout = timeout;
  request->retries = 0;
  ata_queue_request(request);
  int error = request->result;
  ata_free_request(request);
  return error;
}

namespace {
// A write member of a composite whose reads are not all done yet.
bool write_waits(struct ata_request *r) {
  struct ata_composite *c = r->composite;
  if (c == nullptr || !(r->flags & ATA_R_WRITE) || c->wr_depend == 0) return false;
  // Each bit stands for one member of the composite, and all the reads depended on must be in.
  // With wr_depend 0x5, rd_done 0x1 still waits, while 0x5 or 0x7 lets the write go.
  return (c->rd_done & c->wr_depend) != c->wr_depend;
}
}  // namespace

// Starts the first queued request if the channel can take it; otherwise leaves the queue as it is.
// Calling it with nothing to do is harmless, which is why both queueing and completion call it
// unconditionally.
void ata_start(device_t dev) {
  struct ata_channel *ch = channel_of(dev);
  mtx_lock(&ch->queue_mtx);
  struct ata_request *request = ata_queue_of(ch).first();
  if (request == nullptr) {
    mtx_unlock(&ch->queue_mtx);
    return;
  }
  // ATA_LOCKING answers with the unit that holds the hardware; another unit's number means this
  // channel has to wait. A write waiting for its composite's reads stays at the head, and
  // ata_completed calls here again once they are done.
  if (ATA_LOCKING(dev, ATA_LF_LOCK) != ch->unit || write_waits(request)) {
    mtx_unlock(&ch->queue_mtx);
    return;
  }
  mtx_lock(&ch->state_mtx);
  // The request is taken off the queue only after this test, so a busy channel loses nothing: the
  // end of ata_completed tries again.
  if (ch->state != ATA_IDLE) {
    mtx_unlock(&ch->state_mtx);
    mtx_unlock(&ch->queue_mtx);
    return;
  }
  ata_queue_of(ch).remove(request);
  ch->running = request;
  ch->state = ATA_ACTIVE;
  // Once the frozen request leaves the queue it can no longer serve as the starting point for
  // ata_sort_queue, so the pointer must be dropped.
  if (ch->freezepoint == request) ch->freezepoint = nullptr;
  // A nonzero return means the request is already over. The channel is made idle and both mutexes
  // are released before ata_finish, because completion may call ata_start, which takes them again.
  if (ch->hw.begin_transaction(request) != 0) {
    ch->running = nullptr;
    ch->state = ATA_IDLE;
    mtx_unlock(&ch->state_mtx);
    mtx_unlock(&ch->queue_mtx);
    (void)ATA_LOCKING(dev, ATA_LF_UNLOCK);
    ata_finish(request);
    return;
  }
  mtx_unlock(&ch->state_mtx);
  mtx_unlock(&ch->queue_mtx);
  // No interrupts or task threads can be relied on during a dump, so the interrupt routine is
  // polled until it reports work done.
  if (dumping) {
    while (ata_interrupt(ch) == 0) DELAY(10);
  }
}

void ata_finish(struct ata_request *request) {
  struct ata_channel *ch = channel_of(request->parent);
  // These cases complete in the caller's context. Deferring would depend on a task thread, which
  // may not run during a dump or may itself be busy in ata_completed, resetting the channel.
  if (dumping || (ch->state & ATA_STALL_QUEUE) || (request->flags & ATA_R_DIRECT)) {
    ata_completed(request, 0);
    return;
  }
  // Timed-out requests avoid the bio queue even when they carry a bio, and go through the
  // software-interrupt taskqueue below.
  if (request->bio != nullptr && !(request->flags & (ATA_R_THREAD | ATA_R_TIMEOUT))) {
    bio_taskqueue(request->bio, bio_complete, request);
    return;
  }
  TASK_INIT(&request->task, 0, task_complete, request);
  (void)taskqueue_enqueue(taskqueue_swi, &request->task);
}

namespace {
// Queues a request again at the head of its channel's queue.
void requeue(struct ata_request *request) {
  // REQUEUE keeps ata_queue_request from initialising the semaphore again or sleeping on it, which
  // matters because this runs in completion context.
  request->flags |= ATA_R_AT_HEAD | ATA_R_REQUEUE;
  ata_queue_request(request);
}

// The PIO command that stands in for a DMA data command.
uint8_t pio_form(const struct ata_request *r) {
  // Requests of more than one DEV_BSIZE block use the multiple-sector commands: a write with
  // transfersize 8192 becomes ATA_WRITE_MUL, one of 512 becomes ATA_WRITE.
  bool multi = r->transfersize > DEV_BSIZE;
  if (r->flags & ATA_R_READ) return multi ? ATA_READ_MUL : ATA_READ;
  return multi ? ATA_WRITE_MUL : ATA_WRITE;
}

// Format for the kernel's %b: the first character is the number base, then each name follows its
// bit number counted from 1. A status of 0x51 prints as 51<READY,DSC,ERROR>.
constexpr const char *kStatusBits = "\20\10BUSY\7READY\6DMA_READY\5DSC\4DRQ\3CORRECTABLE\2INDEX\1ERROR";
constexpr const char *kErrorBits =
    "\20\10ICRC\7UNCORRECTABLE\6MEDIA_CHANGED\5NID_NOT_FOUND\4MEDIA_CHANGE_REQEST\3ABORTED\2NO_MEDIA\1ILLEGAL_LENGTH";

// Runs REQUEST SENSE in a failed ATAPI request's place; false when the
// request is itself the sense request.
bool request_sense(struct ata_request *request) {
  // Without this test a failing sense request would ask for sense again, without end.
  if (request->u.atapi.ccb[0] == ATAPI_REQUEST_SENSE) return false;
  static constexpr uint8_t ccb[16] = {ATAPI_REQUEST_SENSE, 0, 0, 0, sizeof request->u.atapi.sense, 0, 0, 0,
                                      0, 0, 0, 0, 0, 0, 0, 0};
  // The packet is about to be overwritten, so the opcode is kept for ata_cmd2str, which then names
  // the command that failed and not REQUEST_SENSE.
  request->u.atapi.saved_cmd = request->u.atapi.ccb[0];
  memcpy(request->u.atapi.ccb, ccb, sizeof ccb);
  request->data = reinterpret_cast<caddr_t>(request->u.atapi.sense);
  request->bytecount = sizeof request->u.atapi.sense;
  request->donecount = 0;
  request->transfersize = sizeof request->u.atapi.sense;
  request->timeout = 5;
  // Only these two flags survive. Dropping ATA_R_DMA and ATA_R_WRITE turns the request into a
  // plain read into its own sense buffer, and the original data pointer and counts are not
  // restored afterwards.
  request->flags &= (ATA_R_ATAPI | ATA_R_QUIET);
  request->flags |= ATA_R_READ | ATA_R_AT_HEAD | ATA_R_REQUEUE;
  ata_queue_request(request);
  return true;
}

// The result of a finished ATAPI request; false when a sense request now
// runs in its place.
bool atapi_result(struct ata_request *request, struct ata_device *atadev) {
  // Reached twice for a failed command: first with its own error, which starts the sense request,
  // then with that request's completion, when the sense bytes are decoded below.
  if ((request->error & ATA_SK_MASK) && request_sense(request)) return false;
  uint8_t skey = request->u.atapi.sense[2] & 0x0f;
  switch (skey) {
    case 0x0:
      // No sense key, yet the error register may still be set; that counts as a failure.
      request->result = request->error ? EIO : 0;
      break;
    case 0x1:
      // A warning, not a failure: quiet requests show it too.
      device_printf(request->dev, "WARNING - %s recovered error\n", ata_cmd2str(request));
      request->result = 0;
      break;
    case 0x2:
      request->result = EBUSY;
      break;
    case 0x6:
      // The flag records on the device that the medium may have changed; the command itself still
      // fails.
      atadev->flags |= ATA_D_MEDIA_CHANGED;
      request->result = EIO;
      break;
    default:
      request->result = EIO;
      if (request->flags & ATA_R_QUIET) break;
      device_printf(request->dev, "FAILURE - %s %s asc=0x%02x ascq=0x%02x ", ata_cmd2str(request),
                    ata_skey2str(skey), request->u.atapi.sense[12], request->u.atapi.sense[13]);
      if (request->u.atapi.sense[15] & 0x80)
        printf("sks=0x%02x 0x%02x 0x%02x\n", request->u.atapi.sense[15] & 0x7f, request->u.atapi.sense[16],
               request->u.atapi.sense[17]);
      else
        printf("\n");
  }
  return true;
}
}  // namespace

// Settles a request in order: timeout or transfer-error recovery, result, composite bookkeeping,
// then notification. Each early return after the first means the request has been queued again and
// will come back here, so neither callback nor semaphore may fire yet.
void ata_completed(void *context, int) {
  auto *request = static_cast<struct ata_request *>(context);
  // The late completion of a request that was already finished directly. Its submitter has been
  // told, so all that remains is to free it.
  if (request->flags & ATA_R_DANGER2) {
    device_printf(request->dev, "WARNING - %s freeing taskqueue zombie request\n", ata_cmd2str(request));
    request->flags &= ~(ATA_R_DANGER1 | ATA_R_DANGER2);
    uma_zfree(ata_request_zone, request);
    return;
  }
  if (request->flags & ATA_R_DANGER1) request->flags |= ATA_R_DANGER2;

  struct ata_channel *ch = channel_of(request->parent);

  if (request->flags & ATA_R_TIMEOUT) {
    // The order of the tests matters: the channel is reinitialised whatever retries are left, and
    // a retry is used up only if that succeeded and nothing, such as ata_fail_requests, has set a
    // result meanwhile.
    if (ata_reinit(ch->dev) == 0 && request->result == 0 && request->dev != nullptr && request->retries-- > 0) {
      if (!(request->flags & ATA_R_QUIET)) {
        device_printf(request->dev, "TIMEOUT - %s retrying (%d retr%s left)", ata_cmd2str(request),
                      request->retries, request->retries == 1 ? "y" : "ies");
        print_lba(request);
      }
      request->flags &= ~(ATA_R_TIMEOUT | ATA_R_DEBUG);
      requeue(request);
      return;
    }
    if (request->result == 0) {
      if (!(request->flags & ATA_R_QUIET) && request->dev != nullptr) {
        device_printf(request->dev, "FAILURE - %s timed out", ata_cmd2str(request));
        print_lba(request);
      }
      request->result = EIO;
    }
  } else if (!(request->flags & ATA_R_ATAPI)) {
    struct ata_device *atadev = device_of(request);
    if ((request->status & (ATA_S_CORR | ATA_S_ERROR)) == ATA_S_CORR) {
      device_printf(request->dev, "WARNING - %s soft error (ECC corrected)", ata_cmd2str(request));
      print_lba(request);
    }
    // An interface CRC error concerns the transfer, so repeating may help. With retries 2, DMA is
    // repeated twice and the third such error switches to PIO.
    if ((request->flags & ATA_R_DMA) && (request->error & ATA_E_ICRC)) {
      if (request->retries-- > 0) {
        device_printf(request->dev, "WARNING - %s UDMA ICRC error (retrying request)", ata_cmd2str(request));
        print_lba(request);
        requeue(request);
        return;
      }
      device_printf(request->dev, "WARNING - %s UDMA ICRC error(falling back to PIO mode)", ata_cmd2str(request));
      print_lba(request);
      request->u.ata.command = pio_form(request);
      // With the DMA flag gone this branch cannot be taken again for the request, so the fall-back
      // happens at most once.
      request->flags &= ~ATA_R_DMA;
      atadev->mode = ATA_PIO;
      requeue(request);
      return;
    }
  }

  if (!(request->flags & ATA_R_ATAPI)) {
    if (request->result == 0 && (request->status & ATA_S_ERROR)) {
      if (!(request->flags & ATA_R_QUIET)) {
        // %b (value, bit names) is the kernel's own conversion.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
        device_printf(request->dev, "FAILURE - %s status=%b error=%b", ata_cmd2str(request), request->status,
                      kStatusBits, request->error, kErrorBits);
#pragma GCC diagnostic pop
        if ((request->flags & ATA_R_DMA) && (request->dmastat & 0x02))
          printf(" dma=0x%02x", request->dmastat);
        print_lba(request);
      }
      request->result = EIO;
    }
  } else if (request->result == 0) {
    if (!atapi_result(request, device_of(request))) return;
  }

  if (struct ata_composite *c = request->composite) {
    mtx_lock(&c->lock);
    uint32_t bit = 1u << request->this_;
    if (request->flags & ATA_R_READ) c->rd_done |= bit;
    if (request->flags & ATA_R_WRITE) c->wr_done |= bit;
    // The decision is made under the composite's lock, but the channels are started after it is
    // released. With wr_needed 0xc and wr_done 0x4, only member 3 is still waiting and has its
    // channel started.
    bool start = c->wr_depend != 0 && (c->rd_done & c->wr_depend) == c->wr_depend;
    uint32_t waiting = c->wr_needed & ~c->wr_done;
    mtx_unlock(&c->lock);
    if (start)
      for (int i = 0; i < 32; i++)
        if ((waiting & (1u << i)) && c->request[i] != nullptr) ata_start(c->request[i]->parent);
  }

  // Saved first because the callback or the woken submitter may free the request; ata_controlcmd
  // does so as soon as it wakes.
  device_t parent = request->parent;
  if (request->callback != nullptr)
    request->callback(request);
  else
    sema_post(&request->done);
  ata_start(parent);
}

// Entered with state_mtx held, so both paths release it. If the channel is no longer active the
// request is left alone; otherwise the lock goes before ata_finish, which may complete the request
// in place.
void ata_timeout(void *arg) {
  auto *request = static_cast<struct ata_request *>(arg);
  struct ata_channel *ch = channel_of(request->parent);
  if (ch->state == ATA_ACTIVE) {
    request->flags |= ATA_R_TIMEOUT;
    mtx_unlock(&ch->state_mtx);
    (void)ATA_LOCKING(ch->dev, ATA_LF_UNLOCK);
    ata_finish(request);
  } else {
    mtx_unlock(&ch->state_mtx);
  }
}

void ata_fail_requests(device_t dev) {
  struct ata_channel *ch = channel_of(device_get_parent(dev));
  // Victims are gathered on a private list while both mutexes are held and finished after they are
  // released, since completion can run callbacks and ata_start.
  ata_rq fail;
  fail.init();
  mtx_lock(&ch->queue_mtx);
  mtx_lock(&ch->state_mtx);
  if (struct ata_request *r = ch->running; r != nullptr && (dev == nullptr || r->dev == dev)) {
    callout_stop(&r->callout);
    ch->running = nullptr;
    // A nonzero result set here survives ata_completed, which derives one from status or sense
    // data only when it is still 0.
    r->result = ENXIO;
    fail.insert_tail(r);
  }
  mtx_unlock(&ch->state_mtx);
  ata_queue_of(ch).foreach_safe([&](struct ata_request *r) {
    if (dev != nullptr && r->dev != dev) return;
    ata_queue_of(ch).remove(r);
    r->result = ENXIO;
    fail.insert_tail(r);
  });
  mtx_unlock(&ch->queue_mtx);
  fail.foreach_safe([&](struct ata_request *r) {
    fail.remove(r);
    ata_finish(r);
  });
}

// --- Elevator --------------------------------------------------------------

namespace {
// Reads n bytes, most significant first: 00 01 02 03 gives 0x00010203. More than four bytes would
// push the leading ones out of the 32-bit result.
uint32_t be(const uint8_t *p, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; i++) v = v << 8 | p[i];
  return v;
}
}  // namespace

// The sort key for the elevator. Packet commands not listed count as address 0.
uint64_t ata_get_lba(struct ata_request *request) {
  if (!(request->flags & ATA_R_ATAPI)) return request->u.ata.lba;
  const uint8_t *ccb = request->u.atapi.ccb;
  switch (ccb[0]) {
    case ATAPI_READ_BIG:
    case ATAPI_WRITE_BIG:
    case ATAPI_READ_CD: return be(ccb + 2, 4);
    case ATAPI_READ:
    case ATAPI_WRITE: return be(ccb + 2, 3);
    default: return 0;
  }
}

// Keeps the queue as an ascending sweep followed by the next one; queue_mtx must be held. With 50
// 80 10 30 queued, 60 goes after 50, while 20 lies below the start and goes after 10. Equal
// addresses keep their order of arrival.
void ata_sort_queue(struct ata_channel *ch, struct ata_request *request) {
  uint64_t lba = ata_get_lba(request);
  struct ata_request *at = ch->freezepoint != nullptr ? ch->freezepoint : ata_queue_of(ch).first();
  struct ata_request *next;
  if (at == nullptr) {
    ata_queue_of(ch).insert_tail(request);
  } else if (lba < ata_get_lba(at)) {
    // Below the start: it belongs to the next sweep, the ascending run
    // after the tipping point.
    while ((next = ata_rq::next(at)) != nullptr && ata_get_lba(next) >= ata_get_lba(at)) at = next;
    if (next == nullptr) {
      ata_queue_of(ch).insert_tail(request);
    } else {
      // The first step crosses from the high end of one sweep to the low start of the next, from
      // 80 to 10 in that queue, so the ascending test has to be waived once.
      bool first = true;
      while (next != nullptr && ata_get_lba(next) <= lba && (first || ata_get_lba(next) >= ata_get_lba(at))) {
        at = next;
        next = ata_rq::next(at);
        first = false;
      }
      ata_queue_of(ch).insert_after(at, request);
    }
  } else {
    while ((next = ata_rq::next(at)) != nullptr && ata_get_lba(next) >= ata_get_lba(at) &&
           lba >= ata_get_lba(next))
      at = next;
    ata_queue_of(ch).insert_after(at, request);
  }
  // Later ordered requests are sorted from this one onwards, so none of them can overtake a
  // composite member.
  if (request->composite != nullptr) ch->freezepoint = request;
}

// --- Names -----------------------------------------------------------------

namespace {
struct name_row {
  uint8_t code;
  const char *name;
};

constexpr name_row kAtapiNames[] = {
    {0x00, "TEST_UNIT_READY"}, {0x01, "REZERO"}, {0x03, "REQUEST_SENSE"}, {0x04, "FORMAT"}, {0x08, "READ"},
    {0x0a, "WRITE"}, {0x10, "WEOF"}, {0x11, "SPACE"}, {0x12, "INQUIRY"}, {0x15, "MODE_SELECT"}, {0x19, "ERASE"},
    {0x1a, "MODE_SENSE"}, {0x1b, "START_STOP"}, {0x1e, "PREVENT_ALLOW"}, {0x23, "ATAPI_READ_FORMAT_CAPACITIES"},
    {0x25, "READ_CAPACITY"}, {0x28, "READ_BIG"}, {0x2a, "WRITE_BIG"}, {0x2b, "LOCATE"}, {0x34, "READ_POSITION"},
    {0x35, "SYNCHRONIZE_CACHE"}, {0x3b, "WRITE_BUFFER"}, {0x3c, "READ_BUFFER"}, {0x42, "READ_SUBCHANNEL"},
    {0x43, "READ_TOC"}, {0x45, "PLAY_10"}, {0x47, "PLAY_MSF"}, {0x48, "PLAY_TRACK"}, {0x4b, "PAUSE"},
    {0x51, "READ_DISK_INFO"}, {0x52, "READ_TRACK_INFO"}, {0x53, "RESERVE_TRACK"}, {0x54, "SEND_OPC_INFO"},
    {0x55, "MODE_SELECT_BIG"}, {0x58, "REPAIR_TRACK"}, {0x59, "READ_MASTER_CUE"}, {0x5a, "MODE_SENSE_BIG"},
    {0x5b, "CLOSE_TRACK/SESSION"}, {0x5c, "READ_BUFFER_CAPACITY"}, {0x5d, "SEND_CUE_SHEET"},
    {0x96, "SERVICE_ACTION_IN"}, {0xa1, "BLANK_CMD"}, {0xa3, "SEND_KEY"}, {0xa4, "REPORT_KEY"}, {0xa5, "PLAY_12"},
    {0xa6, "LOAD_UNLOAD"}, {0xad, "READ_DVD_STRUCTURE"}, {0xb4, "PLAY_CD"}, {0xbb, "SET_SPEED"},
    {0xbd, "MECH_STATUS"}, {0xbe, "READ_CD"}, {0xff, "POLL_DSC"},
};

constexpr name_row kAtaNames[] = {
    {0x00, "NOP"}, {0x08, "DEVICE_RESET"}, {0x20, "READ"}, {0x24, "READ48"}, {0x25, "READ_DMA48"},
    {0x26, "READ_DMA_QUEUED48"}, {0x29, "READ_MUL48"}, {0x30, "WRITE"}, {0x34, "WRITE48"}, {0x35, "WRITE_DMA48"},
    {0x36, "WRITE_DMA_QUEUED48"}, {0x39, "WRITE_MUL48"}, {0x70, "SEEK"}, {0xa0, "PACKET_CMD"},
    {0xa1, "ATAPI_IDENTIFY"}, {0xa2, "SERVICE"}, {0xb0, "WIN_SMART"}, {0xc0, "CFA ERASE"}, {0xc4, "READ_MUL"},
    {0xc5, "WRITE_MUL"}, {0xc6, "SET_MULTI"}, {0xc7, "READ_DMA_QUEUED"}, {0xc8, "READ_DMA"}, {0xca, "WRITE_DMA"},
    {0xcc, "WRITE_DMA_QUEUED"}, {0xe2, "STANDBY"}, {0xe6, "SLEEP"}, {0xe7, "FLUSHCACHE"}, {0xea, "FLUSHCACHE48"},
    {0xec, "ATA_IDENTIFY"},
};

constexpr name_row kFeatureNames[] = {
    {0x02, "SETFEATURES ENABLE WCACHE"}, {0x03, "SETFEATURES SET TRANSFER MODE"},
    {0x05, "SETFEATURES ENABLE APM"},    {0x55, "SETFEATURES DISABLE RCACHE"},
    {0x82, "SETFEATURES DISABLE WCACHE"}, {0xaa, "SETFEATURES ENABLE RCACHE"},
};

// Linear search, so a table needs no order. The code stays unsigned rather than being cut to a
// byte: a feature of 0x0102 does not match the 0x02 row.
template <size_t N>
const char *lookup(const name_row (&table)[N], unsigned code) {
  for (const name_row &r : table)
    if (r.code == code) return r.name;
  return nullptr;
}

char name_buffer[48];

constexpr const char *kSenseKeys[16] = {
    "NO SENSE",        "RECOVERED ERROR", "NOT READY",    "MEDIUM ERROR",   "HARDWARE ERROR", "ILLEGAL REQUEST",
    "UNIT ATTENTION",  "DATA PROTECT",    "BLANK CHECK",  "VENDOR SPECIFIC", "COPY ABORTED",  "ABORTED COMMAND",
    "EQUAL",           "VOLUME OVERFLOW", "MISCOMPARE",   "RESERVED",
};
}  // namespace

// Known commands yield constant strings, unknown ones a pointer into the shared name_buffer. Use
// the text at once, because the next unknown command overwrites it.
const char *ata_cmd2str(struct ata_request *request) {
  if (request->flags & ATA_R_ATAPI) {
    // A sense request standing in reads into the request's own sense area.
    bool stands_in = request->u.atapi.ccb[0] == ATAPI_REQUEST_SENSE &&
                     request->data == reinterpret_cast<caddr_t>(request->u.atapi.sense);
    uint8_t op = stands_in ? request->u.atapi.saved_cmd : request->u.atapi.ccb[0];
    if (const char *n = lookup(kAtapiNames, op)) return n;
    snprintf(name_buffer, sizeof name_buffer, "unknown CMD (0x%02x)", request->u.atapi.ccb[0]);
    return name_buffer;
  }
  if (request->u.ata.command == ATA_SETFEATURES) {
    if (const char *n = lookup(kFeatureNames, request->u.ata.feature)) return n;
    snprintf(name_buffer, sizeof name_buffer, "SETFEATURES 0x%02x", request->u.ata.feature);
    return name_buffer;
  }
  if (const char *n = lookup(kAtaNames, request->u.ata.command)) return n;
  snprintf(name_buffer, sizeof name_buffer, "unknown CMD (0x%02x)", request->u.ata.command);
  return name_buffer;
}

const char *ata_skey2str(uint8_t skey) { return skey < 16 ? kSenseKeys[skey] : "UNKNOWN"; }
