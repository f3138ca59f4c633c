// Pipes. A pair of ends shares one zone item and one recursive mutex; each
// end reads from its own buffer, and a write goes into the peer's. Buffers
// live in the pipe map and are sized by demand and by how much of that map
// is in use. A large blocking write holds the writer's pages instead of
// copying them, and the reader copies straight out of them.

#include "sys/pipe.h"

#include "sys/errno.h"
#include "sys/event.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/filio.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/mount.h"
#include "sys/param.h"
#include "sys/pcpu.h"
#include "sys/poll.h"
#include "sys/proc.h"
#include "sys/sigio.h"
#include "sys/signal.h"
#include "sys/stat.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/ttycom.h"
#include "sys/ucred.h"
#include "sys/uio.h"
#include "machine/atomic.h"
#include "machine/md_var.h"
#include "vm/pmap.h"
#include "vm/uma.h"
#include "vm/vm_extern.h"
#include "vm/vm_kern.h"
#include "vm/vm_map.h"
#include "vm/vm_page.h"

#include <initializer_list>

// The fractions of this limit steer sizing. Above half in use, new buffers start at
// SMALL_PIPE_SIZE and writes stop growing theirs; above three quarters, larger buffers that are
// nearly empty are shrunk.
extern "C" int maxpipekva;  // the pipe map's size, set with the start-up limits

// Counts ends, not pairs: the zone constructor adds two and the destructor takes two away.
int amountpipes;
// Bytes of the pipe map held by buffers. It is read without a lock, so a total may be slightly
// old; it steers sizing only and bounds no access.
int amountpipekva;
int pipefragretry;
int pipeallocfail;
int piperesizefail;
// Only the value 1 permits growth and shrinking. With any other value an end can still get its
// first buffer.
int piperesizeallowed = 1;

SYSCTL_DECL(_kern_ipc);
SYSCTL_INT(_kern_ipc, OID_AUTO, maxpipekva, CTLFLAG_RD, &maxpipekva, 0, "Pipe KVA limit");
SYSCTL_INT(_kern_ipc, OID_AUTO, pipes, CTLFLAG_RD, &amountpipes, 0, "Current # of pipes");
SYSCTL_INT(_kern_ipc, OID_AUTO, pipekva, CTLFLAG_RD, &amountpipekva, 0, "Pipe KVA usage");
SYSCTL_INT(_kern_ipc, OID_AUTO, pipefragretry, CTLFLAG_RD, &pipefragretry, 0,
           "Pipe allocation retries due to fragmentation");
SYSCTL_INT(_kern_ipc, OID_AUTO, pipeallocfail, CTLFLAG_RD, &pipeallocfail, 0, "Pipe allocation failures");
SYSCTL_INT(_kern_ipc, OID_AUTO, piperesizefail, CTLFLAG_RD, &piperesizefail, 0, "Pipe resize failures");
SYSCTL_INT(_kern_ipc, OID_AUTO, piperesizeallowed, CTLFLAG_RW, &piperesizeallowed, 0, "Pipe resizing allowed");

namespace {
constexpr int kPipePri = 76;  // the sleep priority of every pipe wait
constexpr int kSelPri = 88;   // a woken selector runs at socket level
uma_zone_t pipe_zone;

// Both ends lead to the same mutex, so code that locks through one end may also touch the other.
struct mtx *pipe_mtx(struct pipe *p) { return &p->pipe_pair->pp_mtx; }
int kva_in_use() { return __atomic_load_n(&amountpipekva, __ATOMIC_RELAXED); }
void kva_add(int n) { __atomic_add_fetch(&amountpipekva, n, __ATOMIC_RELAXED); }

// ---- the zone ---------------------------------------------------------------

int pipe_zone_ctor(void *mem, int, void *, int) {
  auto *pp = static_cast<struct pipepair *>(mem);
  struct timespec now;
  vfs_timestamp(&now);
  // The mutex lies outside the two ends, so wiping them leaves it intact. The zone's init made it
  // once, and it survives repeated allocation and release of the item.
  for (struct pipe *p : {&pp->pp_rpipe, &pp->pp_wpipe}) {
    memset(p, 0, sizeof *p);
    p->pipe_atime = p->pipe_mtime = p->pipe_ctime = now;
    p->pipe_pair = pp;
    p->pipe_present = 1;
  }
  // A peer pointer stays set after the peer closes, since the pair is freed only when both ends
  // are gone. Callers therefore test pipe_present, not the pointer.
  pp->pp_rpipe.pipe_peer = &pp->pp_wpipe;
  pp->pp_wpipe.pipe_peer = &pp->pp_rpipe;
  amountpipes += 2;
  return 0;
}
void pipe_zone_dtor(void *, int, void *) { amountpipes -= 2; }
// Recursion is needed because pipeselwakeup posts knotes with this mutex held, and the event
// filters lock it again.
int pipe_zone_init(void *mem, int, int) {
  mtx_init(&static_cast<struct pipepair *>(mem)->pp_mtx, "pipe mutex", nullptr, MTX_DEF | MTX_RECURSE);
  return 0;
}
void pipe_zone_fini(void *mem, int) { mtx_destroy(&static_cast<struct pipepair *>(mem)->pp_mtx); }

// ---- buffers ----------------------------------------------------------------

void pipe_free_kmem(struct pipe *p) {
  // Accounting and unmapping both use the old size, so this must run before a new size is stored.
  // The fill count is left alone, and pipespace_new relies on that.
  if (p->pipe_buffer.buffer != nullptr) {
    kva_add(-static_cast<int>(p->pipe_buffer.size));
    auto va = reinterpret_cast<vm_offset_t>(p->pipe_buffer.buffer);
    (void)vm_map_remove(pipe_map, va, va + p->pipe_buffer.size);
    p->pipe_buffer.buffer = nullptr;
  }
  // Clearing the page window is why no resize may happen during a direct write: with npages at 0
  // the held pages would never be released.
  p->pipe_map.cnt = 0;
  p->pipe_map.pos = 0;
  p->pipe_map.npages = 0;
}

// Called without the pair mutex and never during a direct write.
[[nodiscard]] int pipespace_new(struct pipe *p, int size) {
  struct pipebuf &b = p->pipe_buffer;
  for (;;) {
    // The new size never drops below the data present. With 4096-byte pages, 5000 bytes buffered
    // and 4096 asked for, the size becomes 5000 and then rounds up to 8192.
    if (size < static_cast<int>(b.cnt)) size = static_cast<int>(b.cnt);
    size = static_cast<int>(round_page(static_cast<vm_size_t>(size)));
    // The new range is found before the old one is given up, so a failed resize leaves the buffer
    // and its data untouched.
    vm_offset_t va = vm_map_min(pipe_map);
    int rv = vm_map_find(pipe_map, nullptr, 0, &va, static_cast<vm_size_t>(size), 1, VM_PROT_ALL, VM_PROT_ALL, 0);
    if (rv == KR_SUCCESS) {
      auto *nb = reinterpret_cast<caddr_t>(va);
      if (b.cnt != 0) {
        // The data is one run while out is below in; otherwise it wraps. With size 16384, out
        // 12000 and in 2000, cnt is 6384: 4384 bytes come from the tail, then 2000 from the start,
        // and they land in order from 0.
        if (b.out < b.in) {
          memcpy(nb, b.buffer + b.out, b.cnt);
        } else {
          u_int first = b.size - b.out;
          memcpy(nb, b.buffer + b.out, first);
          if (first < b.cnt) memcpy(nb + first, b.buffer, b.cnt - first);
        }
      }
      pipe_free_kmem(p);
      b.buffer = nb;
      b.size = static_cast<u_int>(size);
      // This may equal the size when the data fills the buffer exactly. pipe_write copes: once
      // there is room, its first piece is 0 bytes and the rest goes to the start.
      b.in = b.cnt;
      b.out = 0;
      kva_add(size);
      return 0;
    }
    // Only an end without a buffer settles for the small size here. A failed resize gives up at
    // once, as the old buffer still serves.
    if (b.buffer == nullptr && size > SMALL_PIPE_SIZE) {
      size = SMALL_PIPE_SIZE;
      pipefragretry++;
      continue;
    }
    if (b.buffer == nullptr) {
      // The static pair limits the message to about one a second, however many pipes fail.
      static struct timeval lastfail;
      static int curfail;
      pipeallocfail++;
      if (ppsratecheck(&lastfail, &curfail, 1)) printf("kern.ipc.maxpipekva exceeded; see tuning(7)\n");
    } else {
      piperesizefail++;
    }
    return ENOMEM;
  }
}

// An end made without a buffer has size 0 until the first write towards it, when pipe_write
// allocates one.
[[nodiscard]] int pipe_create(struct pipe *p, bool with_buffer) {
  if (!with_buffer) return 0;
  return pipespace_new(p, kva_in_use() > maxpipekva / 2 ? SMALL_PIPE_SIZE : PIPE_SIZE);
}

// The buffer to shrink to when pipe memory is short and this one is nearly empty.
bool should_shrink(const struct pipe *p) {
  // Dividing before multiplying keeps the product within an int. The contents must already fit the
  // small buffer, or the shrink would be rounded back up to hold them.
  return kva_in_use() > maxpipekva / 4 * 3 && p->pipe_buffer.size > SMALL_PIPE_SIZE &&
         p->pipe_buffer.cnt <= SMALL_PIPE_SIZE && piperesizeallowed == 1;
}

// ---- the long-term lock and the activity notice -------------------------------

[[nodiscard]] int pipelock(struct pipe *p, bool catch_signals) {
  // The holder may drop the mutex to copy or map memory and still own the buffer offsets. The flag
  // is tested again after each wakeup because another sleeper may have taken it first. On error
  // the lock is not held, so the caller must not release it. Without catch_signals, and with no
  // timeout, the sleep is not interrupted, so such callers ignore the result.
  while (p->pipe_state & PIPE_LOCKFL) {
    p->pipe_state |= PIPE_LWANT;
    int error = msleep(p, pipe_mtx(p), kPipePri | (catch_signals ? PCATCH : 0), "pipelk", 0);
    if (error != 0) return error;
  }
  p->pipe_state |= PIPE_LOCKFL;
  return 0;
}

// The wakeup reaches all sleepers on this end, whatever they wait for, so each wait loop here has
// to test its condition again.
void pipeunlock(struct pipe *p) {
  p->pipe_state &= ~PIPE_LOCKFL;
  if (p->pipe_state & PIPE_LWANT) {
    p->pipe_state &= ~PIPE_LWANT;
    wakeup(p);
  }
}

// Needs the pair mutex. PIPE_SEL is one-shot: pipe_poll sets it again when it next finds nothing
// ready. SIGIO needs both the async flag and a registered owner.
void pipeselwakeup(struct pipe *p) {
  if (p->pipe_state & PIPE_SEL) {
    p->pipe_state &= ~PIPE_SEL;
    selwakeuppri(&p->pipe_sel, kSelPri);
  }
  if ((p->pipe_state & PIPE_ASYNC) && p->pipe_sigio != nullptr) pgsigio(&p->pipe_sigio, SIGIO, 0);
  KNOTE_LOCKED(&p->pipe_sel.si_note, 0);
}

// Wakes a sleeper of the given kind, clearing its flag.
void wake_if(struct pipe *p, u_int flag) {
  if (p->pipe_state & flag) {
    p->pipe_state &= ~flag;
    wakeup(p);
  }
}

// One count is enough, since a direct write starts only on an empty buffer and buffered writes
// wait until it ends.
u_int readable(const struct pipe *p) {
  return (p->pipe_state & PIPE_DIRECTW) ? p->pipe_map.cnt : p->pipe_buffer.cnt;
}

// ---- direct writes ------------------------------------------------------------

void pipe_destroy_write_buffer(struct pipe *p) {
  mtx_lock(&vm_page_queue_mtx);
  // Goes by npages, not by cnt and pos: those move as the reader takes bytes, while all the pages
  // stay held until the end.
  for (int i = 0; i < p->pipe_map.npages; i++) vm_page_unhold(p->pipe_map.ms[i]);
  mtx_unlock(&vm_page_queue_mtx);
  p->pipe_map.npages = 0;
}

[[nodiscard]] int pipe_build_write_buffer(struct pipe *p, struct uio *uio) {
  // Capping at the buffer's size means that whatever the reader leaves will fit when
  // pipe_clone_write_buffer moves it. With a 16384-byte buffer and a 40000-byte vector, 23616
  // bytes remain for the next round of pipe_write's loop.
  u_int size = MIN(uio->vectors->len, p->pipe_buffer.size);
  auto start = reinterpret_cast<vm_offset_t>(uio->vectors->base);
  pmap_t pmap = vmspace_pmap(curthread->td_proc->p_vmspace);
  int i = 0;
  // An unaligned start adds a page. With 4096-byte pages, 8192 bytes from 0x10c00 touch the pages
  // at 0x10000, 0x11000 and 0x12000, and pos becomes 0xc00.
  for (vm_offset_t va = trunc_page(start); va < start + size; va += PAGE_SIZE, i++) {
    vm_page_t m;
    // The mapping can vanish between the fault and the extraction, so the pair is repeated until a
    // page is actually held.
    for (;;) {
      if (vm_fault_quick(reinterpret_cast<caddr_t>(va), VM_PROT_READ) < 0) {
        mtx_lock(&vm_page_queue_mtx);
        // npages is not set yet, so pipe_destroy_write_buffer would not find these pages; the i
        // already held are released here.
        for (int j = 0; j < i; j++) vm_page_unhold(p->pipe_map.ms[j]);
        mtx_unlock(&vm_page_queue_mtx);
        return EFAULT;
      }
      m = pmap_extract_and_hold(pmap, va, VM_PROT_READ);
      if (m != nullptr) break;
    }
    p->pipe_map.ms[i] = m;
  }
  p->pipe_map.npages = i;
  p->pipe_map.pos = start & PAGE_MASK;
  p->pipe_map.cnt = size;
  // The bytes count as written once their pages are held. If the writer is interrupted, the
  // remainder is moved to the buffer and not given back to the uio.
  uio->vectors->len -= size;
  uio->vectors->base = reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(uio->vectors->base) + size);
  if (uio->vectors->len == 0) {
    uio->vectors++;
    uio->vector_count--;
  }
  uio->remaining -= static_cast<int32_t>(size);
  uio->offset += size;
  return 0;
}

// The reader did not take everything: the rest goes into the (empty) buffer.
void pipe_clone_write_buffer(struct pipe *p) {
  mtx_assert(pipe_mtx(p), MA_OWNED);
  // Copying the rest lets the writer return and reuse its memory. The buffer is empty and large
  // enough, because the direct write waited for that and no resize happens under PIPE_DIRECTW. The
  // long-term lock, still held, keeps readers out while the mutex is dropped for the copy.
  u_int size = p->pipe_map.cnt;
  u_int pos = p->pipe_map.pos;
  p->pipe_buffer.cnt = size;
  p->pipe_buffer.in = size;
  p->pipe_buffer.out = 0;
  p->pipe_state &= ~PIPE_DIRECTW;
  mtx_unlock(pipe_mtx(p));
  struct iovec iov = {p->pipe_buffer.buffer, size};
  struct uio uio = {&iov, 1, 0, static_cast<int32_t>(size), SEG_SYS, DIR_READ, curthread};
  (void)uiomove_fromphys(p->pipe_map.ms, pos, static_cast<int>(size), &uio);
  mtx_lock(pipe_mtx(p));
  pipe_destroy_write_buffer(p);
}

// A direct writer waits, with the long-term lock held, for its turn.
[[nodiscard]] int direct_wait(struct pipe *wpipe, const char *wmesg) {
  // Progress depends on a reader draining the pipe, so one is woken and the long-term lock
  // released before sleeping. The lock is not held on return, and the caller starts over from
  // pipelock.
  wake_if(wpipe, PIPE_WANTR);
  wpipe->pipe_state |= PIPE_WANTW;
  pipeunlock(wpipe);
  int error = msleep(wpipe, pipe_mtx(wpipe), kPipePri | PCATCH, wmesg, 0);
  if (error != 0) wakeup(wpipe);
  return error;
}

// Entered and left with the pair mutex held.
[[nodiscard]] int pipe_direct_write(struct pipe *wpipe, struct uio *uio) {
  int error;
retry:
  error = pipelock(wpipe, true);
  bool locked = error == 0;
  if (wpipe->pipe_state & PIPE_EOF) error = EPIPE;
  if (error != 0) {
    // Interrupted while waiting, the lock is whoever holds it, not ours.
    if (locked) pipeunlock(wpipe);
    wakeup(wpipe);
    return error;
  }
  // Another writer's pages are still being read, and the end has room to describe only one set.
  if (wpipe->pipe_state & PIPE_DIRECTW) {
    error = direct_wait(wpipe, "pipdww");
    if (error != 0) return error;
    goto retry;
  }
  wpipe->pipe_map.cnt = 0;
  // Older bytes must drain first: pipe_clone_write_buffer fills the buffer from offset 0 and would
  // overwrite them.
  if (wpipe->pipe_buffer.cnt > 0) {
    error = direct_wait(wpipe, "pipdwc");
    if (error != 0) return error;
    goto retry;
  }

  // Set before the mutex is dropped, so that other writers wait while the pages are gathered.
  // Readers are kept off by the long-term lock.
  wpipe->pipe_state |= PIPE_DIRECTW;
  mtx_unlock(pipe_mtx(wpipe));
  error = pipe_build_write_buffer(wpipe, uio);
  mtx_lock(pipe_mtx(wpipe));
  if (error != 0) {
    wpipe->pipe_state &= ~PIPE_DIRECTW;
    pipeunlock(wpipe);
    wakeup(wpipe);
    return error;
  }

  // The reader ends this loop by clearing PIPE_DIRECTW when it takes the last byte. It needs the
  // long-term lock to read, so the writer gives it up for the sleep and takes it back
  // uninterruptibly, which lets the code after the loop assume ownership.
  while (error == 0 && (wpipe->pipe_state & PIPE_DIRECTW)) {
    if (wpipe->pipe_state & PIPE_EOF) {
      pipe_destroy_write_buffer(wpipe);
      pipeselwakeup(wpipe);
      pipeunlock(wpipe);
      wakeup(wpipe);
      return EPIPE;
    }
    wake_if(wpipe, PIPE_WANTR);
    pipeselwakeup(wpipe);
    pipeunlock(wpipe);
    error = msleep(wpipe, pipe_mtx(wpipe), kPipePri | PCATCH, "pipdwt", 0);
    (void)pipelock(wpipe, false);
  }

  if (wpipe->pipe_state & PIPE_EOF) error = EPIPE;
  // Still set here means that the sleep was interrupted before the reader finished.
  if (wpipe->pipe_state & PIPE_DIRECTW)
    pipe_clone_write_buffer(wpipe);
  else
    pipe_destroy_write_buffer(wpipe);
  pipeunlock(wpipe);
  return error;
}

// ---- file operations ------------------------------------------------------------

struct pipe *end_of(struct file *fp) { return static_cast<struct pipe *>(fp->f_object); }

int pipe_read(struct file *fp, struct uio *uio, struct ucred *, int, struct thread *) {
  struct pipe *rpipe = end_of(fp);
  struct pipebuf &b = rpipe->pipe_buffer;
  int nread = 0;
  mtx_lock(pipe_mtx(rpipe));
  // A nonzero count makes pipeclose wait, so the buffer is not freed while this read sleeps or
  // copies without the mutex.
  rpipe->pipe_busy++;
  int error = pipelock(rpipe, true);
  if (error != 0) goto unlocked_error;

  // Done under the long-term lock with the mutex dropped, as pipespace_new requires. A failure is
  // ignored because the old buffer still works.
  if (should_shrink(rpipe) && !(rpipe->pipe_state & PIPE_DIRECTW)) {
    mtx_unlock(pipe_mtx(rpipe));
    (void)pipespace_new(rpipe, SMALL_PIPE_SIZE);
    mtx_lock(pipe_mtx(rpipe));
  }

  while (uio->remaining > 0) {
    if (b.cnt > 0) {
      // Takes one unbroken run at a time. With size 16384, out 16000, cnt 1000 and 500 bytes
      // wanted, this pass copies 384, out wraps to 0, and the next pass copies 116.
      u_int size = MIN(b.size - b.out, b.cnt);
      size = MIN(size, static_cast<u_int>(uio->remaining));
      mtx_unlock(pipe_mtx(rpipe));
      error = uiomove(b.buffer + b.out, static_cast<int>(size), uio);
      mtx_lock(pipe_mtx(rpipe));
      // The offsets move only after a successful copy, so bytes that could not be delivered stay
      // in the pipe.
      if (error != 0) break;
      b.out += size;
      if (b.out >= b.size) b.out = 0;
      b.cnt -= size;
      // Rewinding an empty buffer gives the next write one unbroken run.
      if (b.cnt == 0) b.in = b.out = 0;
      nread += static_cast<int>(size);
    } else if ((rpipe->pipe_state & PIPE_DIRECTW) && rpipe->pipe_map.cnt > 0) {
      u_int size = MIN(rpipe->pipe_map.cnt, static_cast<u_int>(uio->remaining));
      mtx_unlock(pipe_mtx(rpipe));
      error = uiomove_fromphys(rpipe->pipe_map.ms, rpipe->pipe_map.pos, static_cast<int>(size), uio);
      mtx_lock(pipe_mtx(rpipe));
      if (error != 0) break;
      nread += static_cast<int>(size);
      rpipe->pipe_map.pos += size;
      rpipe->pipe_map.cnt -= size;
      if (rpipe->pipe_map.cnt == 0) {
        // Clearing the flag and waking the end releases the writer asleep in pipe_direct_write.
        rpipe->pipe_state &= ~PIPE_DIRECTW;
        wakeup(rpipe);
      }
    } else {
      // Tested only when neither source has data, so bytes written before the close are still
      // delivered. The read then ends without error, as end of file.
      if (rpipe->pipe_state & PIPE_EOF) break;
      wake_if(rpipe, PIPE_WANTW);
      // A read sleeps only while it has nothing; a short count is returned at once.
      if (nread > 0) break;
      pipeunlock(rpipe);
      if (fp->f_mode & O_NONBLOCK) {
        error = EAGAIN;
        goto unlocked_error;
      }
      rpipe->pipe_state |= PIPE_WANTR;
      error = msleep(rpipe, pipe_mtx(rpipe), kPipePri | PCATCH, "piperd", 0);
      if (error == 0) error = pipelock(rpipe, true);
      if (error != 0) goto unlocked_error;
    }
  }
  pipeunlock(rpipe);
  if (error == 0) vfs_timestamp(&rpipe->pipe_atime);

unlocked_error:
  // Reached with the mutex but without the long-term lock: the normal path has just released it
  // and the error paths do not hold it.
  rpipe->pipe_busy--;
  if (rpipe->pipe_busy == 0 && (rpipe->pipe_state & PIPE_WANT)) {
    // PIPE_WANT is set by a pipeclose waiting for the last user to leave.
    rpipe->pipe_state &= ~(PIPE_WANT | PIPE_WANTW);
    wakeup(rpipe);
  } else if (b.cnt < MINPIPESIZE) {
    wake_if(rpipe, PIPE_WANTW);
  }
  // The same room that pipe_poll and filt_pipewrite demand, so watchers are not roused for less.
  if (b.size - b.cnt >= PIPE_BUF) pipeselwakeup(rpipe);
  mtx_unlock(pipe_mtx(rpipe));
  return error;
}

// The size a write towards wpipe wants its buffer to have.
int pipe_write_size(const struct pipe *wpipe, const struct uio *uio) {
  u_int desired = MAX(static_cast<u_int>(SMALL_PIPE_SIZE), wpipe->pipe_buffer.size);
  // With 2000 bytes buffered in 16384 and 40000 more to write, want is 42000, and desired doubles
  // to 32768 and then 65536 unless a limit stops it earlier.
  u_int want = wpipe->pipe_buffer.cnt + static_cast<u_int>(uio->remaining);
  while (desired < want) {
    if (piperesizeallowed != 1 || kva_in_use() > maxpipekva / 2 || desired >= BIG_PIPE_SIZE) break;
    desired <<= 1;
  }
  if (should_shrink(wpipe)) desired = SMALL_PIPE_SIZE;
  return static_cast<int>(desired);
}

int pipe_write(struct file *fp, struct uio *uio, struct ucred *, int, struct thread *) {
  // The data goes into the peer's buffer, so the lock flag, busy count and wait flags used below
  // all belong to the reading end.
  struct pipe *wpipe = end_of(fp)->pipe_peer;
  struct mtx *m = pipe_mtx(end_of(fp));
  mtx_lock(m);
  int error = pipelock(wpipe, true);
  if (error != 0) {
    mtx_unlock(m);
    return error;
  }
  if (!wpipe->pipe_present || (wpipe->pipe_state & PIPE_EOF)) {
    pipeunlock(wpipe);
    mtx_unlock(m);
    return EPIPE;
  }
  wpipe->pipe_busy++;
  struct pipebuf &b = wpipe->pipe_buffer;
  int desired = pipe_write_size(wpipe, uio);
  if (desired != static_cast<int>(b.size) && !(wpipe->pipe_state & PIPE_DIRECTW)) {
    mtx_unlock(m);
    (void)pipespace_new(wpipe, desired);
    mtx_lock(m);
  }
  // Only an end that never had a buffer, and could not get one just now, is still at size 0. A
  // failed resize of an existing buffer does not matter.
  if (b.size == 0) {
    wpipe->pipe_busy--;
    pipeunlock(wpipe);
    mtx_unlock(m);
    return ENOMEM;
  }
  pipeunlock(wpipe);

  // Kept because the all-or-nothing rule below depends on the size of the whole request, not on
  // what is left of it.
  int32_t orig_resid = uio->remaining;
  while (uio->remaining > 0) {
    (void)pipelock(wpipe, false);
    if (wpipe->pipe_state & PIPE_EOF) {
      pipeunlock(wpipe);
      error = EPIPE;
      break;
    }
    // Only user pages can be held; a kernel-space request is always copied.
    if (uio->space == SEG_USER && uio->vectors->len >= PIPE_MINDIRECT && b.size >= PIPE_MINDIRECT &&
        !(fp->f_mode & O_NONBLOCK)) {
      // pipe_direct_write takes the long-term lock itself and would wait forever on a lock held
      // here.
      pipeunlock(wpipe);
      error = pipe_direct_write(wpipe, uio);
      if (error != 0) break;
      continue;
    }
    // The buffer must stay empty in case the direct write has to be cloned into it. No want flag
    // is needed for this sleep, as the reader wakes the end unconditionally after the last byte.
    if (wpipe->pipe_state & PIPE_DIRECTW) {
      wake_if(wpipe, PIPE_WANTR);
      pipeunlock(wpipe);
      error = msleep(wpipe, m, kPipePri | PCATCH, "pipbww", 0);
      if (error != 0) break;
      continue;
    }
    u_int space = b.size - b.cnt;
    // A request of up to PIPE_BUF bytes goes in whole or waits: 300 bytes with 200 free gives a
    // space of 0. A request above PIPE_BUF would fill the 200.
    if (space < static_cast<u_int>(uio->remaining) && orig_resid <= PIPE_BUF) space = 0;
    if (space > 0) {
      u_int size = MIN(space, static_cast<u_int>(uio->remaining));
      // Splits the copy where the buffer ends. With size 16384, in 16000 and 1000 bytes to store,
      // 384 go to the tail and 616 to the start, and in becomes 616.
      u_int first = MIN(size, b.size - b.in);
      mtx_unlock(m);
      error = uiomove(b.buffer + b.in, static_cast<int>(first), uio);
      if (error == 0 && first < size) error = uiomove(b.buffer, static_cast<int>(size - first), uio);
      mtx_lock(m);
      if (error == 0) {
        b.in += size;
        if (b.in >= b.size) b.in = size - first;
        b.cnt += size;
      }
      pipeunlock(wpipe);
      if (error != 0) break;
    } else {
      wake_if(wpipe, PIPE_WANTR);
      if (fp->f_mode & O_NONBLOCK) {
        pipeunlock(wpipe);
        error = EAGAIN;
        break;
      }
      pipeselwakeup(wpipe);
      wpipe->pipe_state |= PIPE_WANTW;
      pipeunlock(wpipe);
      error = msleep(wpipe, m, kPipePri | PCATCH, "pipewr", 0);
      if (error != 0) break;
    }
  }

  (void)pipelock(wpipe, false);
  wpipe->pipe_busy--;
  if (wpipe->pipe_busy == 0 && (wpipe->pipe_state & PIPE_WANT)) {
    wpipe->pipe_state &= ~(PIPE_WANT | PIPE_WANTR);
    wakeup(wpipe);
  } else if (b.cnt > 0) {
    wake_if(wpipe, PIPE_WANTR);
  }
  // Everything was handed over and the buffer is empty, so the end going away afterwards is not
  // this write's failure.
  if (error == EPIPE && b.cnt == 0 && uio->remaining == 0) error = 0;
  if (error == 0) vfs_timestamp(&wpipe->pipe_mtime);
  if (b.cnt > 0) pipeselwakeup(wpipe);
  pipeunlock(wpipe);
  mtx_unlock(m);
  return error;
}

int pipe_ioctl(struct file *fp, u_long cmd, void *data, struct ucred *, struct thread *) {
  struct pipe *mpipe = end_of(fp);
  mtx_lock(pipe_mtx(mpipe));
  int error = 0;
  switch (cmd) {
    // Nothing to record: reads and writes look at O_NONBLOCK in the file's mode on each call.
    case FIONBIO:
      break;
    case FIOASYNC:
      if (*static_cast<int *>(data))
        mpipe->pipe_state |= PIPE_ASYNC;
      else
        mpipe->pipe_state &= ~PIPE_ASYNC;
      break;
    case FIONREAD:
      *static_cast<int *>(data) = static_cast<int>(readable(mpipe));
      break;
    case FIOSETOWN:
      // The mutex is released before fsetown, so this case returns directly and skips the unlock
      // at the end.
      mtx_unlock(pipe_mtx(mpipe));
      return fsetown(*static_cast<int *>(data), &mpipe->pipe_sigio);
    case FIOGETOWN:
      *static_cast<int *>(data) = fgetown(&mpipe->pipe_sigio);
      break;
    case TIOCSPGRP:
      mtx_unlock(pipe_mtx(mpipe));
      return fsetown(sigio_group_owner(*static_cast<int *>(data)), &mpipe->pipe_sigio);
    // A process group owner is reported as a negative number, so the sign is turned round here.
    case TIOCGPGRP:
      *static_cast<int *>(data) = -fgetown(&mpipe->pipe_sigio);
      break;
    default:
      error = ENOTTY;
  }
  mtx_unlock(pipe_mtx(mpipe));
  return error;
}

int pipe_poll(struct file *fp, int events, struct ucred *, struct thread *td) {
  struct pipe *rpipe = end_of(fp);
  struct pipe *wpipe = rpipe->pipe_peer;
  mtx_guard g(pipe_mtx(rpipe));
  int revents = 0;
  if (events & (POLLIN | POLLRDNORM)) {
    if ((rpipe->pipe_state & PIPE_DIRECTW) || rpipe->pipe_buffer.cnt > 0 || (rpipe->pipe_state & PIPE_EOF))
      revents |= events & (POLLIN | POLLRDNORM);
  }
  if (events & (POLLOUT | POLLWRNORM)) {
    if (!wpipe->pipe_present || (wpipe->pipe_state & PIPE_EOF) ||
        (!(wpipe->pipe_state & PIPE_DIRECTW) && wpipe->pipe_buffer.size - wpipe->pipe_buffer.cnt >= PIPE_BUF))
      revents |= events & (POLLOUT | POLLWRNORM);
  }
  if ((rpipe->pipe_state & PIPE_EOF) || !wpipe->pipe_present || (wpipe->pipe_state & PIPE_EOF))
    revents |= POLLHUP;
  // The tests and the registration share one hold of the mutex, so no change can slip in between
  // them unnoticed.
  if (revents == 0) {
    if (events & (POLLIN | POLLRDNORM)) {
      selrecord(td, &rpipe->pipe_sel);
      rpipe->pipe_state |= PIPE_SEL;
    }
    if (events & (POLLOUT | POLLWRNORM)) {
      selrecord(td, &wpipe->pipe_sel);
      wpipe->pipe_state |= PIPE_SEL;
    }
  }
  return revents;
}

int pipe_stat(struct file *fp, struct stat *ub, struct ucred *, struct thread *) {
  struct pipe *p = end_of(fp);
  mtx_guard g(pipe_mtx(p));
  memset(ub, 0, sizeof *ub);
  ub->st_mode = S_IFIFO;
  ub->st_uid = fp->f_ucred->cr_uid;
  ub->st_gid = fp->f_ucred->cr_gid;
  ub->st_atime_sec = static_cast<int32_t>(p->pipe_atime.tv_sec);
  ub->st_atime_nsec = static_cast<int32_t>(p->pipe_atime.tv_nsec);
  ub->st_mtime_sec = static_cast<int32_t>(p->pipe_mtime.tv_sec);
  ub->st_mtime_nsec = static_cast<int32_t>(p->pipe_mtime.tv_nsec);
  ub->st_ctime_sec = static_cast<int32_t>(p->pipe_ctime.tv_sec);
  ub->st_ctime_nsec = static_cast<int32_t>(p->pipe_ctime.tv_nsec);
  ub->st_size = readable(p);
  ub->st_blksize = PAGE_SIZE;
  // Rounds up: with 4096-byte blocks, 5000 readable bytes count as 2.
  ub->st_blocks = (ub->st_size + ub->st_blksize - 1) / ub->st_blksize;
  return 0;
}

void pipeclose(struct pipe *p) {
  if (p == nullptr) return;
  struct pipepair *pp = p->pipe_pair;
  struct mtx *m = &pp->pp_mtx;
  mtx_lock(m);
  (void)pipelock(p, false);
  pipeselwakeup(p);
  // Set before waiting, so that the sleepers woken below see the end of file and leave instead of
  // sleeping again.
  p->pipe_state |= PIPE_EOF;
  // Each reader or writer in progress drops pipe_busy as it leaves, and the last one wakes this
  // sleep through PIPE_WANT. The long-term lock is released meanwhile because they need it to
  // finish.
  while (p->pipe_busy) {
    wakeup(p);
    p->pipe_state |= PIPE_WANT;
    pipeunlock(p);
    (void)msleep(p, m, kPipePri, "pipecl", 0);
    (void)pipelock(p, false);
  }
  struct pipe *peer = p->pipe_peer;
  if (peer->pipe_present) {
    pipeselwakeup(peer);
    // Closing one end finishes both directions: the peer reads end of file after its data, and
    // writes towards it fail with EPIPE.
    peer->pipe_state |= PIPE_EOF;
    wakeup(peer);
    KNOTE_LOCKED(&peer->pipe_sel.si_note, 0);
  }
  mtx_unlock(m);
  // Unmapping runs without the mutex. The busy count of 0 and the long-term lock keep others off
  // the buffer.
  pipe_free_kmem(p);
  mtx_lock(m);
  p->pipe_present = 0;
  pipeunlock(p);
  knlist_clear(&p->pipe_sel.si_note, 1);
  knlist_destroy(&p->pipe_sel.si_note);
  // Whichever end closes second frees the pair. The mutex lies inside that memory, so it must be
  // released first.
  if (!peer->pipe_present) {
    mtx_unlock(m);
    uma_zfree_arg(pipe_zone, pp, nullptr);
  } else {
    mtx_unlock(m);
  }
}

int pipe_close(struct file *fp, struct thread *) {
  struct pipe *p = end_of(fp);
  fp->f_fops = &badfileops;
  fp->f_object = nullptr;
  // The owner must be dropped before pipeclose, which may free the memory that holds pipe_sigio.
  funsetown(&p->pipe_sigio);
  pipeclose(p);
  return 0;
}

// ---- event filters ----------------------------------------------------------------

void filt_pipedetach(struct knote *kn) {
  auto *p = static_cast<struct pipe *>(kn->kn_extra);
  mtx_guard g(pipe_mtx(p));
  // A write knote sits on the peer's list, which pipeclose has already cleared and destroyed when
  // that end is gone.
  if (kn->kn_filter == EVFILT_WRITE && !p->pipe_present) return;
  knlist_remove(&p->pipe_sel.si_note, kn, 1);
}

bool peer_gone(const struct pipe *p) { return !p->pipe_present || (p->pipe_state & PIPE_EOF); }

int filt_piperead(struct knote *kn, long) {
  struct pipe *rpipe = end_of(kn_fp(kn));
  struct pipe *wpipe = rpipe->pipe_peer;
  mtx_guard g(pipe_mtx(rpipe));
  kn->kn_data = static_cast<int32_t>(rpipe->pipe_buffer.cnt);
  if (kn->kn_data == 0 && (rpipe->pipe_state & PIPE_DIRECTW)) kn->kn_data = static_cast<int32_t>(rpipe->pipe_map.cnt);
  if ((rpipe->pipe_state & PIPE_EOF) || peer_gone(wpipe)) {
    kn->kn_flags |= EV_EOF;
    return 1;
  }
  return kn->kn_data > 0;
}

int filt_pipewrite(struct knote *kn, long) {
  struct pipe *wpipe = end_of(kn_fp(kn))->pipe_peer;
  mtx_guard g(pipe_mtx(wpipe));
  if (peer_gone(wpipe)) {
    kn->kn_data = 0;
    kn->kn_flags |= EV_EOF;
    return 1;
  }
  kn->kn_data = (wpipe->pipe_state & PIPE_DIRECTW)
                    ? 0
                    : static_cast<int32_t>(wpipe->pipe_buffer.size - wpipe->pipe_buffer.cnt);
  // Needs room for PIPE_BUF bytes, so that a write of that size would not have to wait.
  return kn->kn_data >= PIPE_BUF;
}

constexpr struct filterops pipe_rfiltops = {1, nullptr, filt_pipedetach, filt_piperead};
constexpr struct filterops pipe_wfiltops = {1, nullptr, filt_pipedetach, filt_pipewrite};

int pipe_kqfilter(struct file *fp, struct knote *kn) {
  struct pipe *p = end_of(fp);
  mtx_guard g(pipe_mtx(p));
  switch (kn->kn_filter) {
    case EVFILT_READ:
      kn->kn_ops = &pipe_rfiltops;
      break;
    case EVFILT_WRITE:
      kn->kn_ops = &pipe_wfiltops;
      // Room to write appears in the peer's buffer, so the knote joins the peer's list. kn_extra
      // records which end that was, for the detach.
      p = p->pipe_peer;
      if (!p->pipe_present) return EPIPE;
      break;
    default:
      return EINVAL;
  }
  kn->kn_extra = p;
  knlist_add(&p->pipe_sel.si_note, kn, 1);
  return 0;
}

// Makes fp an open pipe file on end p.
void pipe_install(struct file *fp, struct pipe *p) {
  mtx_lock(fp->f_mutexp);
  fp->f_mode = FMODE_READ | FMODE_WRITE;
  fp->f_kind = FTYPE_PIPE;
  fp->f_object = p;
  fp->f_fops = &pipeops;
  mtx_unlock(fp->f_mutexp);
}
}  // namespace

const struct fileops pipeops = {pipe_read, pipe_write, pipe_ioctl, pipe_poll,
                                pipe_kqfilter, pipe_stat, pipe_close, FOF_PASSABLE};

extern "C" void pipeinit(void *) {
  pipe_zone = uma_zcreate("PIPE", sizeof(struct pipepair), pipe_zone_ctor, pipe_zone_dtor, pipe_zone_init,
                          pipe_zone_fini, UMA_ALIGN_PTR, 0);
}
SYSINIT(vfs, SI_SUB_VFS, SI_ORDER_ANY, pipeinit, nullptr);

extern "C" int sys_pipe(struct thread *td, const uint32_t *) {
  struct filedesc *fdp = td->td_proc->p_fd;
  auto *pp = static_cast<struct pipepair *>(uma_zalloc_arg(pipe_zone, nullptr, M_WAITOK));
  struct pipe *rpipe = &pp->pp_rpipe, *wpipe = &pp->pp_wpipe;
  // Both lists borrow the pair mutex. They are set up before anything can fail, because pipeclose
  // clears and destroys them.
  knlist_init(&rpipe->pipe_sel.si_note, &pp->pp_mtx, nullptr, nullptr, nullptr);
  knlist_init(&wpipe->pipe_sel.si_note, &pp->pp_mtx, nullptr, nullptr, nullptr);

  int error = pipe_create(rpipe, true);
  if (error == 0) error = pipe_create(wpipe, false);
  if (error != 0) {
    pipeclose(rpipe);
    pipeclose(wpipe);
    return error;
  }
  rpipe->pipe_state |= PIPE_DIRECTOK;
  wpipe->pipe_state |= PIPE_DIRECTOK;

  struct file *rf, *wf;
  int fd;
  error = falloc(td, &rf, &fd);
  // No file refers to either end yet, so both are closed directly.
  if (error != 0) {
    pipeclose(rpipe);
    pipeclose(wpipe);
    return error;
  }
  td->td_retval[0] = fd;
  pipe_install(rf, rpipe);

  error = falloc(td, &wf, &fd);
  if (error != 0) {
    // The read end now belongs to rf, and another thread may already have found its descriptor. It
    // is therefore undone through fdclose and fdrop, and the last reference closes rpipe; only
    // wpipe is closed by hand.
    fdclose(fdp, rf, td->td_retval[0], td);
    (void)fdrop(rf, td);
    pipeclose(wpipe);
    return error;
  }
  pipe_install(wf, wpipe);
  (void)fdrop(wf, td);
  td->td_retval[1] = fd;
  (void)fdrop(rf, td);
  return 0;
}
