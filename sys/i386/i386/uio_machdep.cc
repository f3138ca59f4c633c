// Copies between a list of physical pages and an I/O vector, one page at
// a time through the single-page mapping cache.

#include "sys/param.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/systm.h"
#include "sys/uio.h"

#include "vm/vm_page.h"

#include "machine/md_var.h"
#include "machine/sf_buf.h"

// Moves up to n bytes between the pages in ma, starting at byte offset, and the vectors of uio, in
// pieces that end at a page end, a vector end or n, whichever comes first. A piece is mapped,
// copied as uio->rw directs and unmapped; uio and the local counters advance after that, so a
// failed piece is not counted as moved.
extern "C" int uiomove_fromphys(vm_page_t ma[], vm_offset_t offset, int n, struct uio *uio) {
  struct thread *td = curthread;
  int save = td->td_pflags & TDP_DEADLKTREAT;
  td->td_pflags |= TDP_DEADLKTREAT;
  int error = 0;
  while (n > 0 && uio->remaining > 0) {
    struct iovec *iov = uio->vectors;
    size_t cnt = iov->len;
    if (cnt == 0) {
      uio->vectors++;
      uio->vector_count--;
      continue;
    }
    cnt = MIN(cnt, static_cast<size_t>(n));
    vm_offset_t page_offset = offset & PAGE_MASK;
    // With 4096-byte pages, offset 4090 and n 20, a long enough vector takes 6 bytes from ma[0],
    // then 14 from ma[1].
    cnt = MIN(cnt, static_cast<size_t>(PAGE_SIZE - page_offset));
    // One processor: the mapping is this CPU's without pinning.
    struct sf_buf *sf = sf_buf_alloc(ma[offset >> PAGE_SHIFT], SFB_CPUPRIVATE);
    char *cp = reinterpret_cast<char *>(sf_buf_kva(sf)) + page_offset;
    switch (uio->space) {
      case SEG_USER:
        if (ticks - PCPU_GET(switchticks) >= hogticks) uio_yield();
        error = uio->rw == DIR_READ ? copyout(cp, iov->base, cnt) : copyin(iov->base, cp, cnt);
        break;
      case SEG_SYS:
        if (uio->rw == DIR_READ)
          bcopy(cp, iov->base, cnt);
        else
          bcopy(iov->base, cp, cnt);
        break;
      case SEG_NOCOPY:
        break;
    }
    sf_buf_free(sf);
    if (error != 0) break;
    iov->base = static_cast<char *>(iov->base) + cnt;
    iov->len -= static_cast<uint32_t>(cnt);
    uio->remaining -= static_cast<int32_t>(cnt);
    uio->offset += static_cast<int64_t>(cnt);
    offset += cnt;
    n -= static_cast<int>(cnt);
  }
  // A caller that already had the flag set keeps it.
  if (save == 0) td->td_pflags &= ~TDP_DEADLKTREAT;
  return error;
}
