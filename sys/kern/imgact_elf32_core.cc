// ELF core files: the header, one loadable segment per dumped map entry and
// the notes of the process and of each thread, then the memory of the
// segments, written to the core vnode as they are or as one gzip stream.

#include "sys/imgact_elf.h"

#include "machine/reg.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mib.h"
#include "sys/mutex.h"
#include "sys/param.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "vm/vm.h"
#include "vm/pmap.h"
#include "vm/vm_map.h"
#include "vm/vm_object.h"

// Only the stream interface, without zlib's own allocator or file I/O: it
// pulls in no system headers.
#define Z_SOLO 1
#include <zlib.h>

#include "machine/zlib_guard.h"

extern "C" {
int fill_regs(struct thread *td, struct reg *regs);
int fill_fpregs(struct thread *td, struct fpreg *fpregs);
void elf32_dump_thread(struct thread *td, void *dst, size_t *off);
}

namespace {

constexpr char kNoteName[] = "Halvern";
constexpr size_t kCompressChunk = 16384;

// The note descriptors, i386 layout.
struct prpsinfo {
  int32_t pr_version;
  uint32_t pr_psinfosz;
  char pr_fname[17];
  char pr_psargs[81];
  char pr_pad[2];
};
static_assert(sizeof(prpsinfo) == 108);

struct prstatus {
  int32_t pr_version;
  uint32_t pr_statussz;
  uint32_t pr_gregsetsz;
  uint32_t pr_fpregsetsz;
  int32_t pr_osreldate;
  int32_t pr_cursig;
  int32_t pr_pid;  // the thread id
  struct reg pr_reg;
};
static_assert(sizeof(prstatus) == 104);

// The gzip stream on the core vnode.
struct core_out {
  struct vnode *vp;
  struct ucred *cred;
  struct thread *td;
  bool compress;
  z_stream zs;
  int64_t zoff;
  unsigned char zbuf[kCompressChunk];
};

// ---- the dumped map entries -------------------------------------------------

template <typename F>
void each_writable_segment(struct proc *p, F f) {
  vm_map_t map = &p->p_vmspace->vm_map;
  for (vm_map_entry_t entry = map->header.next; entry != &map->header; entry = entry->next) {
    if (elf_legacy_coredump) {
      if ((entry->protection & VM_PROT_ALL) != (VM_PROT_READ | VM_PROT_WRITE) &&
          !(entry->eflags & ENTRY_FORCE_CORE))
        continue;
    } else if ((entry->protection & VM_PROT_ALL) == 0) {
      continue;
    }
    if (entry->eflags & (ENTRY_NOCOREDUMP | ENTRY_SUBMAP)) continue;
    vm_object_t object = entry->object.vm_object;
    if (object == nullptr) {
      if (!(entry->eflags & ENTRY_NOFAULT_OK)) continue;
    } else {
      while (object->backing_object != nullptr) object = object->backing_object;
      if (object->type != OBJT_DEFAULT && object->type != OBJT_SWAP && object->type != OBJT_VNODE) continue;
    }
    f(entry);
  }
}

// ---- the header -------------------------------------------------------------

size_t pad4(size_t n) { return (n + 3) & ~size_t{3}; }

// Appends bytes at *off of dst (only counted when dst is null).
void put(void *dst, size_t *off, const void *src, size_t n) {
  if (dst != nullptr) bcopy(src, static_cast<char *>(dst) + *off, n);
  *off += n;
}

void put_note(void *dst, size_t *off, int type, const void *desc, size_t descsz) {
  Elf32_Nhdr note = {sizeof kNoteName, static_cast<Elf32_Word>(descsz), static_cast<Elf32_Word>(type)};
  put(dst, off, &note, sizeof note);
  put(dst, off, kNoteName, sizeof kNoteName);
  *off = pad4(*off);
  put(dst, off, desc, descsz);
  *off = pad4(*off);
}

void put_thread_notes(void *dst, size_t *off, struct thread *td) {
  prstatus status = {};
  struct fpreg fpregs = {};
  if (dst != nullptr) {
    status.pr_version = 1;
    status.pr_statussz = sizeof status;
    status.pr_gregsetsz = sizeof(struct reg);
    status.pr_fpregsetsz = sizeof(struct fpreg);
    status.pr_osreldate = osreldate;
    status.pr_cursig = td->td_proc->p_sig;  // the signal the process dies of
    status.pr_pid = td->td_tid;
    (void)fill_regs(td, &status.pr_reg);
    (void)fill_fpregs(td, &fpregs);
  }
  put_note(dst, off, NT_PRSTATUS, &status, sizeof status);
  put_note(dst, off, NT_FPREGSET, &fpregs, sizeof fpregs);
  elf32_dump_thread(td, dst, off);
}

// The whole header: ELF header, program headers and notes, padded to a
// page. With dst null only its size is worked out.
size_t elf32_puthdr(struct thread *td, void *dst, int numsegs) {
  struct proc *p = td->td_proc;
  size_t off = sizeof(Elf32_Ehdr);
  size_t phoff = off;
  off += static_cast<size_t>(numsegs + 1) * sizeof(Elf32_Phdr);
  size_t noteoff = off;

  prpsinfo psinfo = {};
  psinfo.pr_version = 1;
  psinfo.pr_psinfosz = sizeof psinfo;
  strlcpy(psinfo.pr_fname, p->p_comm, sizeof psinfo.pr_fname);
  strlcpy(psinfo.pr_psargs, p->p_comm, sizeof psinfo.pr_psargs);
  put_note(dst, &off, NT_PRPSINFO, &psinfo, sizeof psinfo);
  // The dumping thread first, then the others in list order.
  put_thread_notes(dst, &off, td);
  for (struct thread *t = p->p_threads; t != nullptr; t = t->td_pnext)
    if (t != td) put_thread_notes(dst, &off, t);
  size_t notesz = off - noteoff;
  off = round_page(off);
  if (dst == nullptr) return off;

  Elf32_Ehdr ehdr = {};
  const unsigned char ident[] = {0x7f, 'E', 'L', 'F', ELFCLASS32, ELFDATA2LSB, EV_CURRENT, ELFOSABI_HALVERN};
  memcpy(ehdr.e_ident, ident, sizeof ident);
  ehdr.e_type = ET_CORE;
  ehdr.e_machine = EM_386;
  ehdr.e_version = EV_CURRENT;
  ehdr.e_phoff = static_cast<Elf32_Off>(phoff);
  ehdr.e_ehsize = sizeof(Elf32_Ehdr);
  ehdr.e_phentsize = sizeof(Elf32_Phdr);
  ehdr.e_phnum = static_cast<Elf32_Half>(numsegs + 1);
  ehdr.e_shentsize = sizeof(Elf32_Shdr);
  bcopy(&ehdr, dst, sizeof ehdr);

  auto *phdr = reinterpret_cast<Elf32_Phdr *>(static_cast<char *>(dst) + phoff);
  *phdr = {};
  phdr->p_type = PT_NOTE;
  phdr->p_offset = static_cast<Elf32_Off>(noteoff);
  phdr->p_filesz = static_cast<Elf32_Word>(notesz);
  phdr++;
  Elf32_Off segoff = static_cast<Elf32_Off>(off);
  each_writable_segment(p, [&](vm_map_entry_t entry) {
    *phdr = {};
    phdr->p_type = PT_LOAD;
    phdr->p_offset = segoff;
    phdr->p_vaddr = static_cast<Elf32_Addr>(entry->start);
    phdr->p_filesz = phdr->p_memsz = static_cast<Elf32_Word>(entry->end - entry->start);
    phdr->p_align = PAGE_SIZE;
    if (entry->protection & VM_PROT_READ) phdr->p_flags |= PF_R;
    if (entry->protection & VM_PROT_WRITE) phdr->p_flags |= PF_W;
    if (entry->protection & VM_PROT_EXECUTE) phdr->p_flags |= PF_X;
    segoff += phdr->p_filesz;
    phdr++;
  });
  return off;
}

// ---- output -----------------------------------------------------------------

int write_plain(core_out *out, const void *base, size_t len, int64_t offset, enum uio_seg seg) {
  return vn_rdwr_inchunks(DIR_WRITE, out->vp, const_cast<void *>(base), len, offset, seg,
                          IOF_UNIT | IOF_DIRECT | IOF_NODELOCKED, out->cred, nullptr, nullptr, out->td);
}

// Deflates len bytes (flush: the end of the stream) and writes what comes
// out; false on a failure of either.
bool gz_write(core_out *out, const void *data, size_t len, bool finish) {
  out->zs.next_in = static_cast<Bytef *>(const_cast<void *>(data));
  out->zs.avail_in = static_cast<uInt>(len);
  for (;;) {
    out->zs.next_out = out->zbuf;
    out->zs.avail_out = sizeof out->zbuf;
    int rc;
    {
      zlib_guard guard;
      rc = deflate(&out->zs, finish ? Z_FINISH : Z_NO_FLUSH);
    }
    if (rc == Z_STREAM_ERROR) return false;
    size_t have = sizeof out->zbuf - out->zs.avail_out;
    if (have != 0) {
      if (write_plain(out, out->zbuf, have, out->zoff, SEG_SYS) != 0) return false;
      out->zoff += static_cast<int64_t>(have);
    }
    if (finish ? rc == Z_STREAM_END : out->zs.avail_in == 0) return true;
  }
}

// zlib's memory comes from the kernel allocator.
voidpf gz_alloc(voidpf, uInt items, uInt size) {
  return malloc(static_cast<size_t>(items) * size, M_TEMP, M_WAITOK);
}
void gz_free(voidpf, voidpf address) { free(address, M_TEMP); }

bool gz_open(core_out *out, int level) {
  out->zoff = 0;
  out->zs = {};
  out->zs.zalloc = gz_alloc;
  out->zs.zfree = gz_free;
  zlib_guard guard;
  return deflateInit2(&out->zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
}

void gz_close(core_out *out) {
  (void)gz_write(out, nullptr, 0, true);
  zlib_guard guard;
  deflateEnd(&out->zs);
}

// Compresses len bytes of user memory at uaddr through buf.
int compress_core(core_out *out, uint32_t uaddr, char *buf, size_t len) {
  int giant = 0;
  if (compress_user_cores_reduce_giant)
    while (mtx_owned(&Giant)) {
      mtx_unlock(&Giant);
      giant++;
    }
  int error = 0;
  while (len > 0) {
    size_t n = MIN(len, kCompressChunk);
    error = copyin(reinterpret_cast<const void *>(static_cast<uintptr_t>(uaddr)), buf, n);
    if (error != 0) break;
    if (!gz_write(out, buf, n, false)) {
      kern_log(LOG_WARNING, "compress_core: length mismatch (0x%x returned, 0x%x expected)\n", 0u,
               static_cast<unsigned>(n));
      error = EFAULT;
      break;
    }
    uaddr += static_cast<uint32_t>(n);
    len -= n;
    if (ticks - PCPU_GET(switchticks) >= hogticks) uio_yield();
  }
  while (giant-- > 0) mtx_lock(&Giant);
  return error;
}

}  // namespace

extern "C" int elf32_coredump(struct thread *td, struct vnode *vp, int64_t limit) {
  struct proc *p = td->td_proc;
  core_out *out = static_cast<core_out *>(malloc(sizeof(core_out), M_TEMP, M_WAITOK | M_ZERO));
  out->vp = vp;
  out->cred = td->td_ucred;
  out->td = td;
  out->compress = compress_user_cores != 0;
  char *buf = nullptr;
  void *hdr = nullptr;
  int error = 0;
  bool opened = false;

  if (out->compress) {
    int level = compress_user_cores_gzlevel >= 0 && compress_user_cores_gzlevel <= 9 ? compress_user_cores_gzlevel
                                                                                     : -1;
    if (!gz_open(out, level)) {
      error = EFAULT;
      goto done;
    }
    opened = true;
    buf = static_cast<char *>(malloc(kCompressChunk, M_TEMP, M_WAITOK | M_ZERO));
  }

  {
    int numsegs = 0;
    uint64_t total = 0;
    each_writable_segment(p, [&](vm_map_entry_t e) {
      numsegs++;
      total += e->end - e->start;
    });
    size_t hdrsize = elf32_puthdr(td, nullptr, numsegs);
    if (static_cast<int64_t>(hdrsize + total) >= limit) {
      error = EFAULT;
      goto done;
    }

    hdr = malloc(hdrsize, M_TEMP, M_WAITOK | M_ZERO);
    (void)elf32_puthdr(td, hdr, numsegs);
    if (out->compress) {
      if (!gz_write(out, hdr, hdrsize, false)) {
        kern_log(LOG_WARNING, "Failed to compress core file header for process %s.\n", p->p_comm);
        error = EFAULT;
        goto done;
      }
    } else {
      error = write_plain(out, hdr, hdrsize, 0, SEG_SYS);
    }

    const auto *php = reinterpret_cast<const Elf32_Phdr *>(static_cast<char *>(hdr) + sizeof(Elf32_Ehdr)) + 1;
    for (int i = 0; error == 0 && i < numsegs; i++, php++) {
      if (out->compress)
        error = compress_core(out, php->p_vaddr, buf, php->p_filesz) != 0 ? EFAULT : 0;
      else
        error = write_plain(out, reinterpret_cast<const void *>(static_cast<uintptr_t>(php->p_vaddr)), php->p_filesz,
                            php->p_offset, SEG_USER);
    }
    if (error != 0) kern_log(LOG_WARNING, "Failed to write core file for process %s (error %d)\n", p->p_comm, error);
  }

done:
  if (opened) gz_close(out);
  if (buf != nullptr) free(buf, M_TEMP);
  if (hdr != nullptr) free(hdr, M_TEMP);
  free(out, M_TEMP);
  return error;
}
