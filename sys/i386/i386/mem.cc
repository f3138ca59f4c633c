// The PC side of the memory devices: reading and writing physical memory
// (/dev/mem) and kernel virtual memory (/dev/kmem) through a one-page
// window, their mappings, and the control requests of the memory-range
// attribute table.

#include "dev/mem/memdev.h"
#include "dev/mem/memrange.h"

#include "machine/cpufunc.h"
#include "machine/pmap.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/param.h"
#include "sys/sx.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "vm/pmap.h"

// Moves data between a caller's buffers and physical or kernel virtual memory, and serves mapping
// and memory-range requests for the same devices. Reads and writes translate the file offset to a
// physical page, map that page at ptvmmap and copy through it; the window is shared by both
// devices, so memsxlock is held from mapping to unmapping. Control requests bypass the window and
// work on mem_range_softc, whose ops must be present before they are accepted.
extern "C" int kernacc(void *addr, int len, int rw);

MALLOC_DEFINE(M_MEMDESC, "memdesc", "memory range descriptors");

namespace {

// Serialises the use of the mapping window ptvmmap.
struct sx memsxlock;
bool memsx_ready;

void memsx_init() {
  if (memsx_ready) return;
  sx_init(&memsxlock, "/dev/mem lock");
  memsx_ready = true;
}

// The lowest kernel address: the page-table map.
constexpr vm_offset_t kKernelLow = PTMAP_ADDRESS;

}  // namespace

extern "C" int memrw(struct cdev *dev, struct uio *uio, int) {
  int unit = minor(dev);
  if (unit != CDEV_MINOR_MEM && unit != CDEV_MINOR_KMEM) return EIO;
  // The whole range is checked for the requested direction before anything is copied; the per-page
  // check in the loop asks only for read access.
  if (unit == CDEV_MINOR_KMEM && uio->remaining > 0) {
    if (uio->offset < static_cast<int64_t>(kKernelLow)) return EFAULT;
    int rw = uio->rw == DIR_READ ? VM_PROT_READ : VM_PROT_WRITE;
    if (!kernacc(reinterpret_cast<void *>(static_cast<uintptr_t>(uio->offset)), uio->remaining, rw)) return EFAULT;
  }
  memsx_init();
  int error = 0;
  while (uio->remaining > 0 && error == 0) {
    struct iovec *iov = uio->vectors;
    // An empty vector is stepped over here, as a copy of zero bytes would not advance the request.
    if (iov->len == 0) {
      uio->vectors++;
      uio->vector_count--;
      if (uio->vector_count < 0) panic("memrw");
      continue;
    }
    vm_paddr_t pa;
    if (unit == CDEV_MINOR_MEM) {
      pa = static_cast<vm_paddr_t>(uio->offset) & ~static_cast<vm_paddr_t>(PAGE_MASK);
    } else {
      vm_offset_t va = static_cast<vm_offset_t>(uio->offset);
      if (!kernacc(reinterpret_cast<void *>(trunc_page(va)), 1, VM_PROT_READ)) return EFAULT;
      pa = trunc_page(pmap_extract(kernel_pmap, va));
    }
    vm_offset_t window = reinterpret_cast<vm_offset_t>(ptvmmap);
    u_int off = static_cast<u_int>(uio->offset & PAGE_MASK);
    // A pass stops at the page end or the vector end, whichever is nearer: offset 0x1ff0 with 0x30
    // bytes copies 0x10, then 0x20 from the next page.
    u_int c = PAGE_SIZE - off;
    if (iov->len < c) c = iov->len;
    // A sleepable lock is needed because uiomove may fault on a user page and sleep.
    sx_xlock(&memsxlock);
    pmap_kenter(window, pa);
    // The window address is reused for each page, so a stale translation would reach the previous
    // one.
    invlpg(static_cast<uint32_t>(window));
    error = uiomove(ptvmmap + off, static_cast<int>(c), uio);
    pmap_kremove(window);
    invlpg(static_cast<uint32_t>(window));
    sx_xunlock(&memsxlock);
  }
  return error;
}

extern "C" int memmmap(struct cdev *dev, vm_offset_t offset, vm_paddr_t *paddr, int) {
  switch (minor(dev)) {
    case CDEV_MINOR_MEM:
      *paddr = offset;
      break;
    case CDEV_MINOR_KMEM:
      *paddr = pmap_extract(kernel_pmap, offset);
      break;
    default:
      break;
  }
  return 0;
}

extern "C" int memioctl(struct cdev *, u_long cmd, caddr_t data, int, struct thread *) {
  if (cmd != MEMORY_RANGE_GET && cmd != MEMORY_RANGE_SET) return ENOTTY;
  if (mem_range_softc.mrs_ops == nullptr) return EOPNOTSUPP;
  if (mem_range_softc.mrs_count == 0) return ENXIO;
  auto *mo = reinterpret_cast<struct mem_range_op *>(data);
  void *udesc = reinterpret_cast<void *>(static_cast<uintptr_t>(mo->mo_desc));
  int error = 0;
  if (cmd == MEMORY_RANGE_SET) {
    auto *md = static_cast<struct mem_range_desc *>(malloc(sizeof(struct mem_range_desc), M_MEMDESC, M_WAITOK));
    error = copyin(udesc, md, sizeof(struct mem_range_desc));
    // Terminates the owner name, which comes from the caller and may fill its array.
    md->md_owner[sizeof md->md_owner - 1] = 0;
    if (error == 0) error = mem_range_attr_set(md, &mo->mo_arg[0]);
    free(md, M_MEMDESC);
    return error;
  }
  // With 8 ranges, a request for 3 returns 3 descriptors; a request for 0 copies none and reports
  // 8, which lets a caller size its buffer.
  int nd = mem_range_softc.mrs_count < mo->mo_arg[0] ? mem_range_softc.mrs_count : mo->mo_arg[0];
  if (nd > 0) {
    size_t bytes = sizeof(struct mem_range_desc) * static_cast<size_t>(nd);
    auto *md = static_cast<struct mem_range_desc *>(malloc(bytes, M_MEMDESC, M_WAITOK));
    error = mem_range_attr_get(md, &nd);
    if (error == 0) error = copyout(md, udesc, bytes);
    free(md, M_MEMDESC);
  } else {
    nd = mem_range_softc.mrs_count;
  }
  mo->mo_arg[0] = nd;
  return error;
}

extern "C" void dev_mem_md_init(void) {
  if (mem_range_softc.mrs_ops != nullptr) mem_range_softc.mrs_ops->init(&mem_range_softc);
}
