// The pool of single-page kernel mappings: a hash of the pages currently
// mapped (referenced or not) and a free list of buffers whose mapping may
// still be found again.

#include "sys/param.h"
#include "sys/bootparam.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/priority.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/uio.h"

#include "vm/pmap.h"
#include "vm/vm_kern.h"
#include "vm/vm_page.h"

#include "machine/cpufunc.h"
#include "machine/pmap.h"
#include "machine/pte.h"
#include "machine/sf_buf.h"

extern "C" {
int nsfbufs, nsfbufsused, nsfbufspeak;
// Threads asleep in sf_buf_alloc waiting for a buffer. Once the pool is set up it changes only
// under sf_buf_lock, so sf_buf_free can skip the wakeup when it is zero.
int sf_buf_alloc_want;
}

TUNABLE_INT("kern.ipc.nsfbufs", &nsfbufs);
SYSCTL_NODE(_kern, OID_AUTO, ipc, CTLFLAG_RW, nullptr, "IPC");
SYSCTL_INT(_kern_ipc, OID_AUTO, nsfbufs, CTLFLAG_RD, &nsfbufs, 0, "Maximum number of sendfile(2) sf_bufs available");
SYSCTL_INT(_kern_ipc, OID_AUTO, nsfbufsused, CTLFLAG_RD, &nsfbufsused, 0, "Number of sendfile(2) sf_bufs in use");
SYSCTL_INT(_kern_ipc, OID_AUTO, nsfbufspeak, CTLFLAG_RD, &nsfbufspeak, 0,
           "Number of sendfile(2) sf_bufs at peak usage");

namespace {
using chain = list<sf_buf, &sf_buf::list_entry_>;
using freelist = tailq<sf_buf, &sf_buf::free_entry>;

chain *sf_buf_active;
u_long sf_buf_hashmask;
freelist sf_buf_freelist;
struct mtx sf_buf_lock;

// Hashes a page by its index in vm_page_array. With a mask of 1023, page 1030 lands on chain 1030
// & 1023 = 6.
chain &chain_of(const struct vm_page *m) { return sf_buf_active[static_cast<u_long>(m - vm_page_array) & sf_buf_hashmask]; }

// Runs with sf_buf_lock held when a buffer goes from unreferenced to referenced; further
// references to the same buffer do not count.
void count_used() {
  nsfbufsused++;
  nsfbufspeak = MAX(nsfbufspeak, nsfbufsused);
}
}  // namespace

extern "C" void sf_buf_init(void *) {
  // Zero means no tunable chose a size; maxusers of 32 then gives 32 * 16 + 512 = 1024 buffers.
  if (nsfbufs == 0) nsfbufs = maxusers * 16 + 512;
  sf_buf_active = static_cast<chain *>(hashinit(nsfbufs, M_TEMP, &sf_buf_hashmask));
  sf_buf_freelist.init();
  vm_offset_t base = kmem_alloc_nofault(kernel_map, ptoa(static_cast<vm_size_t>(nsfbufs)));
  auto *bufs = static_cast<struct sf_buf *>(malloc(sizeof(struct sf_buf) * static_cast<size_t>(nsfbufs), M_TEMP,
                                                   M_NOWAIT | M_ZERO));
  if (base == 0 || bufs == nullptr) panic("sf_buf_init: no room for %d buffers", nsfbufs);
  for (int i = 0; i < nsfbufs; i++) {
    bufs[i].kva = base + ptoa(static_cast<vm_offset_t>(i));
    sf_buf_freelist.insert_tail(&bufs[i]);
  }
  sf_buf_alloc_want = 0;
  mtx_init(&sf_buf_lock, "sf_buf", nullptr, MTX_DEF);
}
SYSINIT(sock_sf, SI_SUB_MBUF, SI_ORDER_ANY, sf_buf_init, nullptr);

extern "C" struct sf_buf *sf_buf_alloc(struct vm_page *m, int flags) {
  mtx_lock(&sf_buf_lock);
  chain &c = chain_of(m);
  for (struct sf_buf *sf = c.first(); sf != nullptr; sf = chain::next(sf)) {
    if (sf->m != m) continue;
    // A buffer at zero references still sits on the free list with its mapping intact, so it is
    // taken off the list and reused without touching the page table.
    if (sf->ref_count++ == 0) {
      sf_buf_freelist.remove(sf);
      count_used();
    }
    mtx_unlock(&sf_buf_lock);
    return sf;
  }
  struct sf_buf *sf;
  // Rechecked after each sleep, because another thread may take the freed buffer before this one
  // holds the lock again.
  while ((sf = sf_buf_freelist.first()) == nullptr) {
    if (flags & SFB_NOWAIT) {
      mtx_unlock(&sf_buf_lock);
      return nullptr;
    }
    sf_buf_alloc_want++;
    mbstat.ms_sfallocwait++;
    int error = msleep(&sf_buf_freelist, &sf_buf_lock, PVM | ((flags & SFB_CATCH) ? PCATCH : 0), "sfbufa", 0);
    sf_buf_alloc_want--;
    if (error != 0) {
      mtx_unlock(&sf_buf_lock);
      return nullptr;
    }
  }
  sf_buf_freelist.remove(sf);
  // A recycled buffer is still hashed under its previous page and has to leave that chain before m
  // is overwritten.
  if (sf->m != nullptr) chain::remove(sf);
  c.insert_head(sf);
  sf->ref_count = 1;
  sf->m = m;
  count_used();
  pt_entry_t *ptep = vtopte(sf->kva);
  pt_entry_t old = pte_load_store(ptep, static_cast<pt_entry_t>(VM_PAGE_TO_PHYS(m)) | pgeflag | PG_RW | PG_V);
  // Only a mapping the processor may have cached needs invalidating.
  if ((old & (PG_V | PG_A)) == (PG_V | PG_A)) invlpg(sf->kva);
  mtx_unlock(&sf_buf_lock);
  return sf;
}

extern "C" void sf_buf_free(struct sf_buf *sf) {
  mtx_lock(&sf_buf_lock);
  if (--sf->ref_count == 0) {
    // The page and the hash entry stay, so a later sf_buf_alloc of the same page can find them.
    // Buffers join at the tail and are recycled from the head, so the one idle longest loses its
    // mapping first.
    sf_buf_freelist.insert_tail(sf);
    nsfbufsused--;
    if (sf_buf_alloc_want > 0) wakeup_one(&sf_buf_freelist);
  }
  mtx_unlock(&sf_buf_lock);
}
