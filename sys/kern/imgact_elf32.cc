// The ELF32 activator: checks an executable's header, picks its ABI from
// the brand table, maps its loadable segments into the new address space,
// loads its dynamic linker and leaves the auxiliary record that the ABI's
// fix-up pushes below the argument vectors.

#include "sys/imgact_elf.h"

#include "machine/sf_buf.h"
#include "sys/errno.h"
#include "sys/imgact.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/mutex.h"
#include "sys/namei.h"
#include "sys/param.h"
#include "sys/bootparam.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/sx.h"
#include "sys/sysctl.h"
#include "sys/sysent.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "vm/vm.h"
#include "vm/vm_imgact.h"
#include "vm/vm_map.h"
#include "vm/vm_object.h"

#ifndef RLIMIT_VMEM
#define RLIMIT_VMEM 10
#endif

const Elf32_Brandinfo *elf_brand_list[MAX_BRANDS];
int elf32_fallback_brand = ELFOSABI_HALVERN;
int elf_trace;
int elf_legacy_coredump;

SYSCTL_NODE(_kern, OID_AUTO, elf32, CTLFLAG_RW, nullptr, "");
SYSCTL_INT(_kern_elf32, OID_AUTO, fallback_brand, CTLFLAG_RW, &elf32_fallback_brand, 0,
           "ELF32 brand of last resort");
TUNABLE_INT("kern.elf32.fallback_brand", &elf32_fallback_brand);
SYSCTL_INT(_kern, OID_AUTO, fallback_elf_brand, CTLFLAG_RW, &elf32_fallback_brand, 0,
           "ELF32 brand of last resort");
SYSCTL_INT(_debug, OID_AUTO, elf32_trace, CTLFLAG_RW, &elf_trace, 0, "");
SYSCTL_INT(_debug, OID_AUTO, elf32_legacy_coredump, CTLFLAG_RW, &elf_legacy_coredump, 0, "");

Elf32_Brandinfo halvern_brand_info = {
    ELFOSABI_HALVERN, EM_386, "Halvern", nullptr, "/libexec/ld-elf.so.1", &elf32_halvern_sysvec, nullptr,
};
Elf32_Brandinfo halvern_brand_oinfo = {
    ELFOSABI_HALVERN, EM_386, "Halvern", nullptr, "/usr/libexec/ld-elf.so.1", &elf32_halvern_sysvec, nullptr,
};

SYSINIT(elf32_brand, SI_SUB_EXEC, SI_ORDER_ANY, elf32_insert_brand_entry, &halvern_brand_info);
SYSINIT(elf32_obrand, SI_SUB_EXEC, SI_ORDER_ANY, elf32_insert_brand_entry, &halvern_brand_oinfo);

namespace {

const char *ident_padding(const Elf32_Ehdr *hdr) { return reinterpret_cast<const char *>(&hdr->e_ident[8]); }

vm_prot_t segment_prot(Elf32_Word flags) {
  vm_prot_t prot = 0;
  if (flags & PF_X) prot |= VM_PROT_EXECUTE;
  if (flags & PF_W) prot |= VM_PROT_WRITE;
  if (flags & PF_R) prot |= VM_PROT_READ;
  return prot;
}

void *uptr(vm_offset_t uva) { return reinterpret_cast<void *>(uva); }

// The program headers, when they lie inside the first page. A table at an
// offset that is not word-aligned is read from an aligned copy, released
// with the holder.
class program_headers {
 public:
  explicit program_headers(const Elf32_Ehdr *hdr) {
    uint32_t size = static_cast<uint32_t>(hdr->e_phentsize) * hdr->e_phnum;
    uint32_t end = hdr->e_phoff + size;
    if (hdr->e_phoff > PAGE_SIZE || end > PAGE_SIZE || end < hdr->e_phoff) return;
    const char *at = reinterpret_cast<const char *>(hdr) + hdr->e_phoff;
    if ((hdr->e_phoff & (alignof(Elf32_Phdr) - 1)) == 0) {
      table_ = reinterpret_cast<const Elf32_Phdr *>(at);
      return;
    }
    copy_ = malloc(size != 0 ? size : 1, M_TEMP, M_WAITOK);
    bcopy(at, copy_, size);
    table_ = static_cast<const Elf32_Phdr *>(copy_);
  }
  ~program_headers() {
    if (copy_ != nullptr) free(copy_, M_TEMP);
  }
  program_headers(const program_headers &) = delete;
  program_headers &operator=(const program_headers &) = delete;
  const Elf32_Phdr *get() const { return table_; }

 private:
  const Elf32_Phdr *table_ = nullptr;
  void *copy_ = nullptr;
};

// The file's length in bytes, as its memory object knows it.
uint64_t object_file_size(vm_object_t object) {
  if (object->type == OBJT_VNODE && object->pager_private != 0) return object->pager_private;
  return ptoa(object->size);
}

// Anonymous memory for the page-unaligned piece [start, end) of one page,
// holding the file bytes at `offset` when there is an object.
int elf32_map_partial(vm_map_t map, vm_object_t object, uint64_t offset, vm_offset_t start, vm_offset_t end,
                      vm_prot_t prot) {
  vm_map_lock(map);
  int rv = vm_map_insert(map, nullptr, 0, trunc_page(start), round_page(end), VM_PROT_ALL, VM_PROT_ALL, 0);
  vm_map_unlock(map);
  if (rv != KR_SUCCESS) return rv;
  if (object == nullptr) return KR_SUCCESS;
  struct sf_buf *sf = vm_imgact_map_page(object, offset);
  if (sf == nullptr) return KR_FAILURE;
  uint64_t off = offset - trunc_page(offset);
  int error = copyout(reinterpret_cast<const char *>(sf_buf_kva(sf)) + off, uptr(start), end - start);
  vm_imgact_unmap_page(sf);
  (void)prot;
  return error != 0 ? KR_FAILURE : KR_SUCCESS;
}

// Maps [start, end) of the object from `offset`: unaligned ends get their
// own anonymous pages with a copy, and an unaligned file offset is copied
// page by page into anonymous memory instead of being mapped.
int elf32_map_insert(vm_map_t map, vm_object_t object, uint64_t offset, vm_offset_t start, vm_offset_t end,
                     vm_prot_t prot, int cow) {
  if (start != trunc_page(start)) {
    int rv = elf32_map_partial(map, object, offset, start, round_page(start), prot);
    if (rv != KR_SUCCESS) return rv;
    offset += round_page(start) - start;
    start = round_page(start);
  }
  if (end != round_page(end)) {
    int rv = elf32_map_partial(map, object, offset + trunc_page(end) - start, trunc_page(end), end, prot);
    if (rv != KR_SUCCESS) return rv;
    end = trunc_page(end);
  }
  if (end <= start) return KR_SUCCESS;

  if (object == nullptr || (offset & PAGE_MASK) == 0) {
    if (object != nullptr) vm_object_reference(object);
    vm_map_lock(map);
    int rv = vm_map_insert(map, object, offset, start, end, prot, VM_PROT_ALL, cow);
    vm_map_unlock(map);
    if (rv != KR_SUCCESS && object != nullptr) vm_object_deallocate(object);
    return rv;
  }

  vm_map_lock(map);
  int rv = vm_map_insert(map, nullptr, 0, start, end, VM_PROT_ALL, VM_PROT_ALL, 0);
  vm_map_unlock(map);
  if (rv != KR_SUCCESS) return rv;
  for (vm_offset_t va = start; va < end;) {
    struct sf_buf *sf = vm_imgact_map_page(object, trunc_page(offset));
    if (sf == nullptr) return KR_FAILURE;
    uint64_t off = offset - trunc_page(offset);
    size_t n = MIN(static_cast<size_t>(PAGE_SIZE - off), static_cast<size_t>(end - va));
    int error = copyout(reinterpret_cast<const char *>(sf_buf_kva(sf)) + off, uptr(va), n);
    vm_imgact_unmap_page(sf);
    if (error != 0) return KR_FAILURE;
    va += n, offset += n;
  }
  return KR_SUCCESS;
}

// Stands in for the header of an image that failed before its headers
// were read: a table of no entries.
const Elf32_Ehdr kNoHeader = {};

bool has_machine_brand(int machine) {
  for (const Elf32_Brandinfo *bi : elf_brand_list)
    if (bi != nullptr && bi->machine == machine) return true;
  return false;
}

}  // namespace

extern "C" int elf32_insert_brand_entry(const Elf32_Brandinfo *bi) {
  for (const Elf32_Brandinfo *&slot : elf_brand_list)
    if (slot == nullptr) {
      slot = bi;
      return 0;
    }
  return -1;
}

extern "C" int elf32_remove_brand_entry(const Elf32_Brandinfo *bi) {
  for (const Elf32_Brandinfo *&slot : elf_brand_list)
    if (slot == bi) {
      slot = nullptr;
      return 0;
    }
  return -1;
}

extern "C" int elf32_brand_inuse(const Elf32_Brandinfo *bi) {
  int inuse = 0;
  sx_slock(&allproc_lock);
  for (struct proc *p : iterate(proclist::of(allproc)))
    if (p->p_sysent == bi->sysvec) {
      inuse = 1;
      break;
    }
  sx_sunlock(&allproc_lock);
  return inuse;
}

extern "C" const Elf32_Brandinfo *elf32_get_brandinfo(const Elf32_Ehdr *hdr, const char *interp) {
  for (const Elf32_Brandinfo *bi : elf_brand_list) {
    if (bi == nullptr || bi->machine != hdr->e_machine) continue;
    if (hdr->e_ident[EI_OSABI] == bi->brand) return bi;
    if (bi->compat_3_brand != nullptr &&
        strncmp(ident_padding(hdr), bi->compat_3_brand, strlen(bi->compat_3_brand)) == 0)
      return bi;
  }
  if (interp != nullptr)
    for (const Elf32_Brandinfo *bi : elf_brand_list)
      if (bi != nullptr && bi->machine == hdr->e_machine && bi->interp_path != nullptr &&
          strcmp(interp, bi->interp_path) == 0)
        return bi;
  for (const Elf32_Brandinfo *bi : elf_brand_list)
    if (bi != nullptr && bi->machine == hdr->e_machine && bi->brand == elf32_fallback_brand) return bi;
  return nullptr;
}

extern "C" int elf32_check_header(const Elf32_Ehdr *hdr) {
  const unsigned char *id = hdr->e_ident;
  if (id[0] != 0x7f || id[1] != 'E' || id[2] != 'L' || id[3] != 'F') return ENOEXEC;
  if (id[EI_CLASS] != ELFCLASS32 || id[EI_DATA] != ELFDATA2LSB || id[EI_VERSION] != EV_CURRENT) return ENOEXEC;
  if (hdr->e_phentsize != sizeof(Elf32_Phdr) || hdr->e_version != EV_CURRENT) return ENOEXEC;
  if (!has_machine_brand(hdr->e_machine)) return ENOEXEC;
  return 0;
}

extern "C" int elf32_load_section(struct vm_map *map, struct vm_object *object, uint32_t offset,
                                  uint32_t vaddr, uint32_t memsz, uint32_t filsz, int prot, uint32_t pagesize) {
  (void)pagesize;
  if (static_cast<uint64_t>(offset) + filsz > object_file_size(object) || filsz > memsz) {
    uprintf("elf_load_section: truncated ELF file\n");
    return ENOEXEC;
  }

  vm_offset_t map_addr = trunc_page(static_cast<vm_offset_t>(vaddr));
  uint64_t file_addr = trunc_page(static_cast<uint64_t>(offset));
  uint64_t data_end = static_cast<uint64_t>(offset) + filsz;
  // The file's pages: all of its data when nothing follows in memory, else
  // only its whole pages; the partial last page is copied below.
  vm_size_t map_len = static_cast<vm_size_t>((memsz > filsz ? trunc_page(data_end) : round_page(data_end)) -
                                             file_addr);
  if (map_len != 0) {
    int cow = INSERT_COPY_ON_WRITE | INSERT_PREFAULT | ((prot & VM_PROT_WRITE) ? 0 : INSERT_NOCOREDUMP);
    if (elf32_map_insert(map, object, file_addr, map_addr, map_addr + map_len, static_cast<vm_prot_t>(prot),
                         cow) != KR_SUCCESS)
      return EINVAL;
  }
  if (memsz == filsz) return 0;

  // The rest in anonymous memory, starting with the partial last page of
  // file data.
  vm_size_t copy_len = static_cast<vm_size_t>(data_end - trunc_page(data_end));
  map_addr = trunc_page(static_cast<vm_offset_t>(vaddr) + filsz);
  map_len = round_page(static_cast<vm_offset_t>(vaddr) + memsz) - map_addr;
  if (map_len != 0 &&
      elf32_map_insert(map, nullptr, 0, map_addr, map_addr + map_len, VM_PROT_ALL, 0) != KR_SUCCESS)
    return EINVAL;
  if (copy_len != 0) {
    struct sf_buf *sf = vm_imgact_map_page(object, trunc_page(data_end));
    if (sf == nullptr) return EIO;
    int error = copyout(reinterpret_cast<const void *>(sf_buf_kva(sf)), uptr(map_addr), copy_len);
    vm_imgact_unmap_page(sf);
    if (error != 0) return error;
  }
  (void)vm_map_protect(map, trunc_page(static_cast<vm_offset_t>(vaddr)),
                       round_page(static_cast<vm_offset_t>(vaddr) + memsz), static_cast<vm_prot_t>(prot), 0);
  return 0;
}

// Locking the image's vnode around the steps that may sleep long; an
// image without a vnode (the kernel's own) has nothing to lock.
namespace {
void image_unlock(struct image_params *imgp) {
  if (imgp->vp != nullptr) (void)VOP_UNLOCK(imgp->vp, 0, curthread);
}
void image_lock(struct image_params *imgp) {
  if (imgp->vp != nullptr) (void)vn_lock(imgp->vp, LK_EXCLUSIVE | LK_RETRY, curthread);
}

// The interpreter named by the first PT_INTERP header, or null; ENOEXEC
// in *error when it does not lie inside the first page.
const char *interpreter(const Elf32_Ehdr *hdr, const Elf32_Phdr *phdr, int *error) {
  *error = 0;
  for (int i = 0; i < hdr->e_phnum; i++) {
    if (phdr[i].p_type != PT_INTERP) continue;
    uint32_t end = phdr[i].p_offset + phdr[i].p_filesz;
    if (phdr[i].p_filesz > EXEC_PATH_MAX || end > PAGE_SIZE || end < phdr[i].p_offset ||
        phdr[i].p_filesz == 0) {
      *error = ENOEXEC;
      return nullptr;
    }
    const char *name = reinterpret_cast<const char *>(hdr) + phdr[i].p_offset;
    // The name must end inside its segment: nothing past it is read.
    if (strnlen(name, phdr[i].p_filesz) == phdr[i].p_filesz) {
      *error = ENOEXEC;
      return nullptr;
    }
    return name;
  }
  return nullptr;
}
}  // namespace

extern "C" int elf32_load_file(struct proc *p, const char *file, uint32_t *addr, uint32_t *entry,
                               uint32_t pagesize) {
  if (curthread->td_proc != p) panic("elf_load_file - thread");
  struct load_state {
    struct image_params image;
    struct vattr attr;
  };
  auto *st = static_cast<load_state *>(malloc(sizeof(load_state), M_TEMP, M_WAITOK | M_ZERO));
  struct image_params *imgp = &st->image;
  imgp->proc = p;
  imgp->attr = &st->attr;

  struct vnode *vp = nullptr;
  struct nameidata nd;
  int error = exec_namei(&nd, file, false, curthread);
  bool giant = error == 0 && (nd.ni_cnd.cn_flags & CN_GIANT_HELD);
  if (error == 0) {
    vp = nd.ni_vp;
    imgp->vp = vp;
    imgp->object = vp->v_object;
    error = exec_check_permissions(imgp);
    if (error == 0) error = exec_map_first_page(imgp);
    if (error == 0) vp->v_vflag |= VV_TEXT;
    (void)VOP_UNLOCK(vp, 0, curthread);
  }
  const auto *hdr = reinterpret_cast<const Elf32_Ehdr *>(imgp->image_header);
  if (error == 0) error = elf32_check_header(hdr);
  uint32_t rbase = 0;
  if (error == 0) {
    if (hdr->e_type == ET_DYN)
      rbase = *addr;
    else if (hdr->e_type != ET_EXEC)
      error = ENOEXEC;
  }
  program_headers table(error == 0 ? hdr : &kNoHeader);
  const Elf32_Phdr *phdr = table.get();
  if (error == 0 && phdr == nullptr) error = ENOEXEC;
  uint32_t base_addr = 0;
  int numsegs = 0;
  for (int i = 0; error == 0 && i < hdr->e_phnum; i++) {
    if (phdr[i].p_type != PT_LOAD) continue;
    error = elf32_load_section(&p->p_vmspace->vm_map, imgp->object, phdr[i].p_offset, phdr[i].p_vaddr + rbase,
                               phdr[i].p_memsz, phdr[i].p_filesz, segment_prot(phdr[i].p_flags), pagesize);
    if (error == 0 && numsegs++ == 0) base_addr = static_cast<uint32_t>(trunc_page(phdr[i].p_vaddr + rbase));
  }
  if (error == 0) {
    *addr = base_addr;
    *entry = hdr->e_entry + rbase;
  }

  exec_unmap_first_page(imgp);
  if (vp != nullptr) {
    NDFREE(&nd, ND_ONLY_BUFFER);
    vrele(vp);
  }
  if (giant) mtx_unlock(&Giant);
  free(st, M_TEMP);
  return error;
}

extern "C" int exec_elf32_imgact(struct image_params *imgp) {
  const auto *hdr = reinterpret_cast<const Elf32_Ehdr *>(imgp->image_header);
  if (elf32_check_header(hdr) != 0 || (hdr->e_type != ET_EXEC && hdr->e_type != ET_DYN)) return -1;

  program_headers table(hdr);
  const Elf32_Phdr *phdr = table.get();
  if (phdr == nullptr) return ENOEXEC;
  int error;
  const char *interp = interpreter(hdr, phdr, &error);
  if (error != 0) return error;

  const Elf32_Brandinfo *brand_info = elf32_get_brandinfo(hdr, interp);
  if (brand_info == nullptr) {
    uprintf("ELF binary type \"%u\" not known.\n", static_cast<unsigned>(hdr->e_ident[EI_OSABI]));
    return ENOEXEC;
  }
  if (hdr->e_type == ET_DYN && brand_info->brand != 3) return ENOEXEC;
  if (brand_info->interp_newpath != nullptr && interp != nullptr) interp = brand_info->interp_newpath;
  struct sysentvec *sv = brand_info->sysvec;

  image_unlock(imgp);
  error = exec_new_vmspace(imgp, sv);
  image_lock(imgp);
  if (error != 0) return error;

  struct proc *p = imgp->proc;
  struct vmspace *vmspace = p->p_vmspace;
  vm_offset_t text_addr = 0, data_addr = 0;
  vm_size_t text_size = 0, data_size = 0, total_size = 0;
  uint32_t proghdr = 0, entry = hdr->e_entry;
  for (int i = 0; i < hdr->e_phnum; i++) {
    switch (phdr[i].p_type) {
      case PT_LOAD: {
        error = elf32_load_section(&vmspace->vm_map, imgp->object, phdr[i].p_offset, phdr[i].p_vaddr,
                                   phdr[i].p_memsz, phdr[i].p_filesz, segment_prot(phdr[i].p_flags),
                                   static_cast<uint32_t>(sv->sv_pagesize));
        if (error != 0) return error;
        if (phdr[i].p_offset == 0 &&
            hdr->e_phoff + static_cast<uint32_t>(hdr->e_phnum) * hdr->e_phentsize <= phdr[i].p_filesz)
          proghdr = phdr[i].p_vaddr + hdr->e_phoff;
        vm_offset_t seg_addr = trunc_page(static_cast<vm_offset_t>(phdr[i].p_vaddr));
        vm_size_t seg_size = round_page(static_cast<vm_offset_t>(phdr[i].p_vaddr) + phdr[i].p_memsz) - seg_addr;
        if (hdr->e_entry >= phdr[i].p_vaddr && hdr->e_entry < phdr[i].p_vaddr + phdr[i].p_memsz) {
          text_addr = seg_addr;
          text_size = seg_size;
        } else {
          data_addr = seg_addr;
          data_size = seg_size;
        }
        total_size += seg_size;
        break;
      }
      case PT_PHDR:
        proghdr = phdr[i].p_vaddr;
        break;
      default:
        break;
    }
  }
  if (data_addr == 0 && data_size == 0) {
    data_addr = text_addr;
    data_size = text_size;
  }

  PROC_LOCK(p);
  struct rlimit_pair data_lim, vmem_lim;
  lim_rlimit(p, RLIMIT_DATA, &data_lim);
  lim_rlimit(p, RLIMIT_VMEM, &vmem_lim);
  if (static_cast<int64_t>(data_size) > data_lim.rlim_cur || text_size > maxtsiz ||
      static_cast<int64_t>(total_size) > vmem_lim.rlim_cur) {
    PROC_UNLOCK(p);
    return ENOMEM;
  }
  vmspace->vm_tsize = static_cast<int32_t>(text_size >> PAGE_SHIFT);
  vmspace->vm_taddr = text_addr;
  vmspace->vm_dsize = static_cast<int32_t>(data_size >> PAGE_SHIFT);
  vmspace->vm_daddr = data_addr;
  uint32_t addr = static_cast<uint32_t>(
      round_page(data_addr + static_cast<vm_offset_t>(MIN(data_lim.rlim_max, int64_t{0xffffffff}))));
  PROC_UNLOCK(p);

  imgp->entry_addr = entry;
  p->p_sysent = sv;
  if (interp != nullptr) {
    image_unlock(imgp);
    error = -1;
    if (brand_info->emul_path != nullptr && brand_info->emul_path[0] != '\0') {
      auto *path = static_cast<char *>(malloc(EXEC_PATH_MAX, M_TEMP, M_WAITOK));
      snprintf(path, EXEC_PATH_MAX, "%s%s", brand_info->emul_path, interp);
      error = elf32_load_file(p, path, &addr, &imgp->entry_addr, static_cast<uint32_t>(sv->sv_pagesize));
      free(path, M_TEMP);
    }
    if (error != 0)
      error = elf32_load_file(p, interp, &addr, &imgp->entry_addr, static_cast<uint32_t>(sv->sv_pagesize));
    image_lock(imgp);
    if (error != 0) {
      uprintf("ELF interpreter %s not found\n", interp);
      return error;
    }
  }

  auto *aux = static_cast<Elf32_Auxargs *>(malloc(sizeof(Elf32_Auxargs), M_TEMP, M_WAITOK));
  aux->execfd = -1;
  aux->phdr = proghdr;
  aux->phent = hdr->e_phentsize;
  aux->phnum = hdr->e_phnum;
  aux->pagesz = PAGE_SIZE;
  aux->base = addr;
  aux->flags = 0;
  aux->entry = entry;
  aux->trace = static_cast<uint32_t>(elf_trace);
  imgp->auxargs = aux;
  imgp->interpreted = 0;
  return 0;
}

extern "C" int elf32_halvern_fixup(uint32_t *stack_base, struct image_params *imgp) {
  auto *aux = static_cast<Elf32_Auxargs *>(imgp->auxargs);
  uint32_t base = *stack_base;
  uint32_t pos = base + 4 * static_cast<uint32_t>(imgp->args->argc + imgp->args->envc + 2);
  auto entry = [&pos](uint32_t tag, uint32_t value) {
    (void)suword32(uptr(pos), static_cast<int32_t>(tag));
    (void)suword32(uptr(pos + 4), static_cast<int32_t>(value));
    pos += 8;
  };
  if (aux->trace) entry(AT_DEBUG, 1);
  if (aux->execfd != -1) entry(AT_EXECFD, static_cast<uint32_t>(aux->execfd));
  entry(AT_PHDR, aux->phdr);
  entry(AT_PHENT, aux->phent);
  entry(AT_PHNUM, aux->phnum);
  entry(AT_PAGESZ, aux->pagesz);
  entry(AT_FLAGS, aux->flags);
  entry(AT_ENTRY, aux->entry);
  entry(AT_BASE, aux->base);
  entry(AT_NULL, 0);
  free(imgp->auxargs, M_TEMP);
  imgp->auxargs = nullptr;

  base -= 4;
  (void)suword32(uptr(base), imgp->args->argc);
  *stack_base = base;
  return 0;
}

const struct execsw elf32_execsw = {exec_elf32_imgact, "ELF32"};

extern "C" int elf32_modevent(struct module *, int type, void *) {
  return exec_module_event(&elf32_execsw, type, "elf32register failed\n", "elf32 unregister failed\n");
}

static moduledata_t elf32_mod = {"elf32", elf32_modevent, nullptr};
DECLARE_MODULE(elf32, elf32_mod, SI_SUB_EXEC, SI_ORDER_FIRST);
