// Crash-dump writers: the full dump (an ELF core image of every dumpable
// physical range), the minidump (the kernel's page tables and the pages
// they map, chosen by a bitmap) and the normal-shutdown record. Both
// images sit between two copies of the kernel dump header, at the end of
// the dump area (or from the start of a live-dump file).

#include "machine/dumpmd.h"

#include "machine/md_var.h"
#include "machine/memsize.h"
#include "machine/pmap.h"
#include "sys/cons.h"
#include "sys/elf32.h"
#include "sys/errno.h"
#include "sys/kerneldump.h"
#include "sys/msgbuf.h"
#include "sys/param.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "vm/pmap.h"
#include "vm/vm_page.h"

// Writes memory images through the dumper callback of a dumperinfo. dumpsys probes the device,
// then dominidump selects minidump or full_dump. Both compute the exact image size first, let
// place_image set dumplo from it, then write header, image and trailer strictly in order, since
// write_at moves dumplo forward by each successful write. Errors travel up as errno values to
// end_dump, which reports them. The staging buffers, counters and write position are file-level
// state shared by all the helpers, so two dumps must not run at once.
int dominidump = 1;
SYSCTL_INT(_machdep, OID_AUTO, do_minidump, CTLFLAG_RW, &dominidump, 0, "Enable mini crash dumps");

namespace {

constexpr int kChunks = 10;
constexpr uint32_t kStagePages = 16;
constexpr uint32_t kStageBytes = kStagePages * PAGE_SIZE;  // 65,536
// Smallest allowance beyond the image: the two 512-byte headers plus 65,536 bytes, so an image
// placed at the end of the area starts well clear of its beginning.
constexpr int64_t kMargin = kStageBytes + 2 * sizeof(struct kdump_header);  // 66,560
constexpr uint64_t kMiB = 1u << 20;
constexpr uint64_t kProgressStep = 16 * kMiB;
constexpr int kCtrlC = 3;
constexpr uint32_t kRegion = NBPDR;  // 4 MiB of kernel address space per page table

// One physical range of the full dump; a zero md_size marks the end of the list.
struct md_pa {
  vm_paddr_t md_start;
  vm_paddr_t md_size;
};
md_pa dump_map[kChunks];

// Set by place_image and then advanced by write_at; full_dump also moves it by hand over the
// header gap.
off_t dumplo;  // the write position
uint64_t fileofs;  // offset inside the ELF image (full dump)

// Full-dump staging.
uint8_t buffer[512];
// Bytes waiting in buffer; it carries over between buf_write calls, so buf_flush must run before
// anything else is written with write_at.
size_t fragsz;

// Minidump staging and progress.
size_t minifrag;  // bytes staged in the window
// counter holds the bytes since the last progress figure, progress the bytes still to go.
uint64_t counter, progress;
// Reused for the minidump header, padded tails and made-up page tables. This works because
// blk_write passes pointer data to the dumper before it returns instead of staging it.
uint8_t scratch[PAGE_SIZE] __aligned(PAGE_SIZE);
uint8_t zero_page[PAGE_SIZE] __aligned(PAGE_SIZE);

// On failure dumplo stays where it was, and callers stop at the first error, so nothing is written
// after a hole.
[[nodiscard]] int write_at(struct dumperinfo *di, void *va, vm_offset_t pa, size_t len) {
  int error = di->dumper(di->priv, va, pa, dumplo, len);
  if (error == 0) dumplo += static_cast<off_t>(len);
  return error;
}

// The console asked to stop: CTRL-C cancels, any other key earns a hint.
[[nodiscard]] int poll_console() {
  int c = cncheckc();
  if (c == kCtrlC) return ECANCELED;
  if (c != -1) printf(" (CTRL-C to abort) ");
  return 0;
}

// Turns the start/end pairs of dump_avail into start/size entries. A 0,0 pair ends the source
// list, and at most kChunks ranges are taken; the bzero leaves the unused entries with the zero
// size that stops the walk.
void md_pa_init() {
  bzero(dump_map, sizeof dump_map);
  for (int n = 0, i = 0; n < kChunks && i + 1 < PHYS_AVAIL_SIZE; i += 2) {
    if (dump_avail[i] == 0 && dump_avail[i + 1] == 0) break;
    dump_map[n].md_start = dump_avail[i];
    dump_map[n].md_size = dump_avail[i + 1] - dump_avail[i];
    n++;
  }
}

md_pa *md_pa_first() { return dump_map[0].md_size != 0 ? &dump_map[0] : nullptr; }

// The index is tested before md_size, because a full table has no zero entry after its last range.
md_pa *md_pa_next(md_pa *mdp) {
  mdp++;
  if (mdp - dump_map >= kChunks || mdp->md_size == 0) return nullptr;
  return mdp;
}

typedef int callback_t(md_pa *, int, void *);

// Returns the number of ranges visited, or the callback's errno negated so that it cannot be
// mistaken for a count; callers negate it back. A callback returns 0 to go on.
int foreach_chunk(callback_t *cb, void *arg) {
  int seqnr = 0;
  for (md_pa *mdp = md_pa_first(); mdp != nullptr; mdp = md_pa_next(mdp)) {
    int error = cb(mdp, seqnr++, arg);
    if (error != 0) return -error;
  }
  return seqnr;
}

// Packs the ELF header and program headers, whose sizes are not multiples of 512, into 512-byte
// writes. A remainder stays in buffer for the next call.
int buf_write(struct dumperinfo *di, const void *ptr, size_t sz) {
  const auto *p = static_cast<const uint8_t *>(ptr);
  while (sz > 0) {
    size_t len = sizeof buffer - fragsz;
    if (len > sz) len = sz;
    memcpy(buffer + fragsz, p, len);
    fragsz += len, p += len, sz -= len;
    if (fragsz == sizeof buffer) {
      int error = write_at(di, buffer, 0, sizeof buffer);
      if (error != 0) return error;
      fragsz = 0;
    }
  }
  return 0;
}

int buf_flush(struct dumperinfo *di) {
  if (fragsz == 0) return 0;
  // The whole buffer goes out even when partly filled, so dumplo moves by 512. The hdrgap sum in
  // full_dump counts on this rounding.
  int error = write_at(di, buffer, 0, sizeof buffer);
  fragsz = 0;
  return error;
}

int cb_size(md_pa *mdp, int, void *arg) {
  *static_cast<uint64_t *>(arg) += mdp->md_size;
  return 0;
}

// fileofs must hold the offset of this range's data on entry and is moved past it for the next
// range. The offsets are right only because cb_dumpdata later writes the ranges in the same order
// with no padding between them.
int cb_dumphdr(md_pa *mdp, int, void *arg) {
  Elf32_Phdr phdr = {};
  phdr.p_type = PT_LOAD;
  phdr.p_offset = static_cast<Elf32_Off>(fileofs);
  phdr.p_vaddr = static_cast<Elf32_Addr>(mdp->md_start);
  phdr.p_paddr = static_cast<Elf32_Addr>(mdp->md_start);
  phdr.p_filesz = phdr.p_memsz = static_cast<Elf32_Word>(mdp->md_size);
  phdr.p_flags = 4;  // readable
  phdr.p_align = PAGE_SIZE;
  fileofs += phdr.p_filesz;
  return buf_write(static_cast<struct dumperinfo *>(arg), &phdr, sizeof phdr);
}

int cb_dumpdata(md_pa *mdp, int seqnr, void *arg) {
  auto *di = static_cast<struct dumperinfo *>(arg);
  uint64_t pgs = mdp->md_size / PAGE_SIZE;
  vm_paddr_t pa = mdp->md_start;
  printf("  chunk %d: %lldMB (%lld pages)", seqnr, static_cast<long long>((pgs + 255) / 256),
         static_cast<long long>(pgs));
  uint64_t done = 0;
  while (pgs > 0) {
    uint32_t chunk = pgs > kStagePages ? kStagePages : static_cast<uint32_t>(pgs);
    size_t sz = static_cast<size_t>(chunk) * PAGE_SIZE;
    done += sz;
    // Prints the megabytes left, counting the batch about to be written. With 64 KiB batches the
    // first figure comes at the 257th, and the remainder keeps the 64 KiB of overshoot.
    if (done > kProgressStep) {
      printf(" %lld", static_cast<long long>((pgs * PAGE_SIZE + kMiB - 1) / kMiB));
      done %= kProgressStep;
    }
    void *va = nullptr;
    // Maps up to 16 pages into consecutive window slots. The write below starts at the last value
    // returned yet covers the whole batch, so it relies on the call returning the start of the
    // window for every slot.
    for (uint32_t i = 0; i < chunk; i++) va = pmap_kenter_temporary(pa + ptoa(static_cast<vm_paddr_t>(i)), static_cast<int>(i));
    int error = write_at(di, va, 0, sz);
    if (error != 0) {
      printf(" ... %s\n", "fail");
      return error;
    }
    pa += sz;
    pgs -= chunk;
    if ((error = poll_console()) != 0) return error;
  }
  printf(" ... %s\n", "ok");
  return 0;
}

void report_failure(int error) {
  if (error == ECANCELED)
    printf("\nDump aborted\n");
  else if (error == ENOSPC)
    printf("\nDump failed. Partition too small.\n");
  else
    printf("\n** DUMP FAILED (ERROR %d) **\n", error);
}

// Ends a dump that got this far: on success the trailer (the header again)
// and the dumper's closing call, then the console's verdict.
int end_dump(struct dumperinfo *di, struct kdump_header *kdh, int error) {
  // dumplo already stands just past the image, so the trailer follows it directly. After an
  // earlier error neither the trailer nor the closing call is made, which leaves the image without
  // its second header.
  if (error == 0) error = write_at(di, kdh, 0, sizeof *kdh);
  if (error == 0) error = di->dumper(di->priv, nullptr, 0, 0, 0);
  if (error != 0) {
    report_failure(error);
    return error;
  }
  printf("\nDump complete\n");
  return 0;
}

// Places the image: from 0 in a live-dump file (whose size is set to fit),
// else at the end of the dump area before the trailer.
int place_image(struct dumperinfo *di, int live, uint64_t size, const char *who) {
  if (live) {
    // The size is set to exactly what the check below demands, so a live dump cannot fail with
    // ENOSPC here.
    di->mediasize = static_cast<off_t>(size + kMargin);
    kern_log(LOG_DEBUG, "%s: live dump file size = %lld \n", who, static_cast<long long>(di->mediasize / kMiB));
    dumplo = 0;
  } else {
    // Counts back from the end of the area. With offset 0, a 16 MiB area and a 1 MiB image, dumplo
    // is 15,727,616; the header fills 512 bytes, the image runs to 16,776,704 and the trailer ends
    // at 16,777,216. An image that is too large gives a meaningless position, but the check below
    // returns before it is used.
    dumplo = di->mediaoffset + di->mediasize - static_cast<off_t>(size) - 2 * static_cast<off_t>(sizeof(kdump_header));
  }
  if (di->mediasize < static_cast<off_t>(size) + kMargin) return ENOSPC;
  return 0;
}

// Sizes everything before writing, because the headers hold offsets and the position depends on
// the total. The order is dump header, ELF header, program headers, gap to a page boundary, then
// the data of each range.
int full_dump(struct dumperinfo *di, int live) {
  Elf32_Ehdr ehdr = {};
  ehdr.e_ident[0] = 0x7f, ehdr.e_ident[1] = 'E', ehdr.e_ident[2] = 'L', ehdr.e_ident[3] = 'F';
  ehdr.e_ident[EI_CLASS] = ELFCLASS32;
  ehdr.e_ident[EI_DATA] = ELFDATA2LSB;
  ehdr.e_ident[EI_VERSION] = EV_CURRENT;
  ehdr.e_ident[7] = 255;  // OS ABI: standalone
  ehdr.e_type = 4;        // core
  ehdr.e_machine = EM_386;
  ehdr.e_version = EV_CURRENT;
  ehdr.e_phoff = sizeof ehdr;
  ehdr.e_ehsize = sizeof ehdr;
  ehdr.e_phentsize = sizeof(Elf32_Phdr);
  ehdr.e_shentsize = 40;

  md_pa_init();
  uint64_t dumpsize = 0;
  ehdr.e_phnum = static_cast<Elf32_Half>(foreach_chunk(cb_size, &dumpsize));
  uint64_t hdrsz = sizeof ehdr + sizeof(Elf32_Phdr) * static_cast<uint64_t>(ehdr.e_phnum);
  // The first range's data starts on the page after the headers. With two ranges, hdrsz is 52 + 2
  // * 32 = 116, fileofs is 4,096, the flushed headers take 512 bytes and hdrgap is 3,584.
  fileofs = roundup2(hdrsz, PAGE_SIZE);
  dumpsize += fileofs;
  uint64_t hdrgap = fileofs - roundup2(hdrsz, 512);

  struct kdump_header kdh = {};
  int error = place_image(di, live, dumpsize, "dumpsys");
  if (error == 0) {
    mkdumpheader(&kdh, KERNELDUMP_I386_VERSION, dumpsize, di->blocksize, KERNELDUMPMAGIC, live);
    printf("Dumping %llu MB (%d chunks)\n", static_cast<unsigned long long>(dumpsize >> 20), ehdr.e_phnum);
    fragsz = 0;
    error = write_at(di, &kdh, 0, sizeof kdh);
    if (error == 0) error = buf_write(di, &ehdr, sizeof ehdr);
    if (error == 0) {
      int r = foreach_chunk(cb_dumphdr, di);
      if (r < 0) error = -r;
    }
    if (error == 0) error = buf_flush(di);
    if (error == 0) {
      // Both branches move dumplo by hdrgap, to where the first p_offset points. A live file gets
      // real zeros; on a device the gap is skipped and keeps its old contents.
      if (live) {
        for (uint64_t left = hdrgap; left > 0 && error == 0;) {
          size_t n = left > PAGE_SIZE ? PAGE_SIZE : static_cast<size_t>(left);
          error = write_at(di, zero_page, 0, n);
          left -= n;
        }
        if (error != 0) printf("failed to write dummy page (%d)\n", error);
      } else {
        dumplo += static_cast<off_t>(hdrgap);
      }
    }
    if (error == 0) {
      int r = foreach_chunk(cb_dumpdata, di);
      if (r < 0) error = -r;
    }
  }
  return end_dump(di, &kdh, error);
}

// --- Minidump ----------------------------------------------------------

void dump_progress(size_t len) {
  counter += len;
  // Stops at zero instead of wrapping round.
  progress -= len < progress ? len : progress;
  // True once 16 MiB have gathered; the mask below keeps the excess for the next step.
  if (counter >> 24) {
    printf(" %lld", static_cast<long long>((progress + kMiB - 1) / kMiB));
    counter &= (1u << 24) - 1;
  }
}

// Writes the pages mapped in the window as one run. They are read only now, not when blk_write
// mapped them, so the window slots must not be remapped while minifrag is nonzero.
int blk_flush(struct dumperinfo *di) {
  if (minifrag == 0) return 0;
  int error = write_at(di, crashdumpmap, 0, minifrag);
  minifrag = 0;
  return error;
}

// Takes either a kernel pointer, written at once, or a physical address with ptr null, which is
// only mapped and counted until 16 pages have gathered. Physical page 0 is valid, since a null ptr
// is what selects the second form.
int blk_write(struct dumperinfo *di, const uint8_t *ptr, vm_paddr_t pa, size_t sz) {
  if (sz % PAGE_SIZE != 0) {
    printf("size not page aligned\n");
    return EINVAL;
  }
  if (ptr != nullptr && pa != 0) {
    printf("cant have both va and pa!\n");
    return EINVAL;
  }
  if (pa % PAGE_SIZE != 0) {
    printf("address not page aligned\n");
    return EINVAL;
  }
  int error;
  // Pages staged earlier belong before this data in the image, so they go out first. This also
  // empties the window, allowing pointer writes of up to 64 KiB each.
  if (ptr != nullptr) {
    if ((error = blk_flush(di)) != 0) return error;
  }
  while (sz > 0) {
    size_t len = kStageBytes - minifrag;
    if (len > sz) len = sz;
    dump_progress(len);
    if (ptr != nullptr) {
      error = write_at(di, const_cast<uint8_t *>(ptr), 0, len);
      if (error != 0) return error;
      ptr += len;
    } else {
      // New pages take the slots after those already staged: with minifrag at 8,192, the next page
      // goes into slot 2.
      for (size_t i = 0; i < len; i += PAGE_SIZE)
        pmap_kenter_temporary(pa + i, static_cast<int>((minifrag + i) / PAGE_SIZE));
      minifrag += len;
      pa += len;
      if (minifrag == kStageBytes && (error = blk_flush(di)) != 0) return error;
    }
    sz -= len;
    if ((error = poll_console()) != 0) return error;
  }
  return 0;
}

// Writes len bytes raised to whole pages, reading nothing past the data:
// the last partial page goes out through the zeroed scratch page.
int blk_write_padded(struct dumperinfo *di, const uint8_t *p, size_t len) {
  // A length of 5,000 gives one direct page of 4,096 bytes, then a scratch page with the other 904
  // bytes and 3,192 zeros.
  size_t whole = len & ~static_cast<size_t>(PAGE_MASK);
  int error = whole != 0 ? blk_write(di, p, 0, whole) : 0;
  if (error == 0 && whole != len) {
    bzero(scratch, sizeof scratch);
    memcpy(scratch, p + whole, len - whole);
    error = blk_write(di, scratch, 0, PAGE_SIZE);
  }
  return error;
}

// The page-table page mapping a kernel region, read through the window.
const pt_entry_t *map_ptp(pd_entry_t pde) {
  // Takes window slot 0, so the result lasts only until the next mapping there, and it must not be
  // called while blk_write has pages staged. minidump uses it only in its sizing pass.
  return static_cast<const pt_entry_t *>(pmap_kenter_temporary(pde & PG_FRAME, 0));
}

// Adds the directory's physical address to KERNBASE, which requires that memory to be mapped
// linearly from there.
const pd_entry_t *kernel_pd() { return reinterpret_cast<const pd_entry_t *>(KERNBASE + IdlePTD); }

// Runs in two passes. The first marks mapped pages in the bitmap and adds up the size; the second
// writes header page, message buffer, bitmap, page tables and marked pages. Both must agree on
// every count, or the trailer misses its place.
int minidump(struct dumperinfo *di, int live) {
  counter = 0;
  uint32_t ptesize = 0;
  const pd_entry_t *pd = kernel_pd();
  for (vm_offset_t va = KERNBASE; va < kernel_vm_end; va += kRegion) {
    // Counted even for an unmapped region, because the second pass writes a page for each one.
    ptesize += PAGE_SIZE;
    pd_entry_t pde = pd[va >> PDRSHIFT];
    if ((pde & (PG_PS | PG_V)) == (PG_PS | PG_V)) {
      // A large page has no page table, so each of the 1,024 small pages inside it is tested and
      // marked separately.
      vm_paddr_t base = pde & PG_PS_FRAME;
      for (uint32_t i = 0; i < NPTEPG; i++)
        if (is_dumpable(base + ptoa(static_cast<vm_paddr_t>(i)))) dump_add_page(base + ptoa(static_cast<vm_paddr_t>(i)));
    } else if (pde & PG_V) {
      const pt_entry_t *pt = map_ptp(pde);
      for (uint32_t i = 0; i < NPTEPG; i++)
        if ((pt[i] & PG_V) && is_dumpable(pt[i] & PG_FRAME)) dump_add_page(pt[i] & PG_FRAME);
    }
  }
  uint32_t msgsize = msgbufp != nullptr ? msgbufp->msg_size : 0;
  uint64_t dumpsize = ptesize + roundup2(static_cast<uint64_t>(msgsize), PAGE_SIZE) +
                      roundup2(static_cast<uint64_t>(vm_page_dump_size), PAGE_SIZE);
  auto *words = reinterpret_cast<uint32_t *>(vm_page_dump);
  for (long i = 0; i < vm_page_dump_size / 4; i++)
    for (uint32_t bits = words[i]; bits != 0; bits &= bits - 1) {
      vm_paddr_t pa = (static_cast<vm_paddr_t>(i) * 32 + static_cast<vm_paddr_t>(__builtin_ctz(bits))) * PAGE_SIZE;
      if (is_dumpable(pa))
        dumpsize += PAGE_SIZE;
      else
        dump_drop_page(pa);
    }
  // The page that holds the minidump header.
  dumpsize += PAGE_SIZE;

  struct kdump_header kdh = {};
  int error = place_image(di, live, dumpsize, "minidumpsys");
  if (error == 0) {
    progress = dumpsize;
    struct minidumphdr mdhdr = {};
    memcpy(mdhdr.magic, MINIDUMP_MAGIC, sizeof MINIDUMP_MAGIC);
    mdhdr.version = MINIDUMP_VERSION;
    mdhdr.msgbufsize = msgsize;
    mdhdr.bitmapsize = static_cast<uint32_t>(vm_page_dump_size);
    mdhdr.ptesize = ptesize;
    mdhdr.kernbase = static_cast<uint32_t>(KERNBASE);
    mkdumpheader(&kdh, KERNELDUMP_I386_VERSION, dumpsize, di->blocksize, KERNELDUMPMAGIC, live);
    printf("Physical memory: %ju MB\n", static_cast<uintmax_t>(physmem / 256));
    printf("Dumping %llu MB:", static_cast<unsigned long long>(dumpsize >> 20));
    minifrag = 0;
    error = write_at(di, &kdh, 0, sizeof kdh);
    if (error == 0) {
      bzero(scratch, sizeof scratch);
      memcpy(scratch, &mdhdr, sizeof mdhdr);
      error = blk_write(di, scratch, 0, PAGE_SIZE);
    }
    if (error == 0 && msgsize != 0)
      error = blk_write_padded(di, reinterpret_cast<const uint8_t *>(msgbuf_data(msgbufp)), msgsize);
    if (error == 0) error = blk_write_padded(di, vm_page_dump, static_cast<size_t>(vm_page_dump_size));
    for (vm_offset_t va = KERNBASE; error == 0 && va < kernel_vm_end; va += kRegion) {
      pd_entry_t pde = pd[va >> PDRSHIFT];
      if ((pde & (PG_PS | PG_V)) == (PG_PS | PG_V)) {
        // Builds the table a large page lacks: entry i maps the base plus i * 4,096, so every
        // region appears in the image as an ordinary page table.
        auto *pt = reinterpret_cast<pt_entry_t *>(scratch);
        for (uint32_t i = 0; i < NPTEPG; i++)
          pt[i] = static_cast<pt_entry_t>((pde & PG_PS_FRAME) + ptoa(static_cast<vm_paddr_t>(i))) | PG_V | PG_RW |
                  PG_A | PG_M;
        error = blk_write(di, scratch, 0, PAGE_SIZE);
      } else if (pde & PG_V) {
        error = blk_write(di, nullptr, pde & PG_FRAME, PAGE_SIZE);
      } else {
        // An all-zero table holds the region's place, so the nth table always describes KERNBASE
        // plus n * 4 MiB.
        bzero(scratch, sizeof scratch);
        error = blk_write(di, scratch, 0, PAGE_SIZE);
      }
    }
    // Pages follow in ascending address order with no addresses of their own; the bitmap written
    // earlier tells which page each one is.
    for (long i = 0; error == 0 && i < vm_page_dump_size / 4; i++)
      for (uint32_t bits = words[i]; error == 0 && bits != 0; bits &= bits - 1) {
        vm_paddr_t pa = (static_cast<vm_paddr_t>(i) * 32 + static_cast<vm_paddr_t>(__builtin_ctz(bits))) * PAGE_SIZE;
        error = blk_write(di, nullptr, pa, PAGE_SIZE);
      }
    // Sends the last, partly filled window; without it those pages would be lost and the trailer
    // would land too early.
    if (error == 0) error = blk_flush(di);
  }
  return end_dump(di, &kdh, error);
}

}  // namespace

extern "C" {

// One bit per physical page: address 0x45000 is page 69, which is bit 5 of word 2.
void dump_add_page(vm_paddr_t pa) {
  uint64_t pg = pa >> PAGE_SHIFT;
  reinterpret_cast<uint32_t *>(vm_page_dump)[pg / 32] |= 1u << (pg % 32);
}

void dump_drop_page(vm_paddr_t pa) {
  uint64_t pg = pa >> PAGE_SHIFT;
  reinterpret_cast<uint32_t *>(vm_page_dump)[pg / 32] &= ~(1u << (pg % 32));
}

// Ranges include their start and exclude their end; a zero end finishes the list.
int is_dumpable(vm_paddr_t pa) {
  for (int i = 0; i + 1 < PHYS_AVAIL_SIZE && dump_avail[i + 1] != 0; i += 2)
    if (pa >= dump_avail[i] && pa < dump_avail[i + 1]) return 1;
  return 0;
}

int minidumpsys(struct dumperinfo *di, int live) { return minidump(di, live); }

// The empty dumper call comes first, so a device that refuses it is reported before any sizing or
// writing is done.
int dumpsys(struct dumperinfo *di, int live) {
  int error = di->dumper(di->priv, nullptr, 0, 0, 0);
  if (error != 0) {
    report_failure(error);
    return error;
  }
  return dominidump ? minidumpsys(di, live) : full_dump(di, live);
}

void mark_shutdown(struct dumperinfo *di) {
  if (di == nullptr || di->dumper == nullptr) {
    printf("Normal shutdown (no dump device defined)\n");
    return;
  }
  struct kdump_header kdh;
  // The last 512 bytes of the area, the same place a device dump puts its trailer, so this record
  // replaces the trailer of an earlier dump.
  off_t at = di->mediaoffset + di->mediasize - static_cast<off_t>(sizeof kdh);
  mkdumpheader(&kdh, KERNELDUMP_I386_VERSION, 0, di->blocksize, KERNELDUMPMAGIC_CLEARED, 0);
  // Opening call, record and closing call each run only if the one before succeeded; the first
  // error picks the message below.
  int error = di->dumper(di->priv, nullptr, 0, 0, 0);
  if (error == 0) error = di->dumper(di->priv, &kdh, 0, at, sizeof kdh);
  if (error == 0) error = di->dumper(di->priv, nullptr, 0, 0, 0);
  if (error == 0) {
    printf("recorded reboot as normal shutdown\n");
    return;
  }
  switch (error) {
    case EINTR: printf("aborted from console\n"); break;
    case EIO: printf("i/o error\n"); break;
    case ENXIO: printf("device bad\n"); break;
    case EFAULT: printf("device not ready\n"); break;
    case EINVAL: printf("area improper\n"); break;
    default: break;
  }
  printf("Could not write reboot record!\n");
}

}  // extern "C"
