// i386 relocation of loaded kernel files.

#include "sys/link_elf.h"

#include "sys/systm.h"

namespace {

// Places in code need not be aligned.
Elf32_Addr load_word(const Elf32_Addr *where) {
  Elf32_Addr v;
  bcopy(where, &v, sizeof v);
  return v;
}
// Writes only when the word changes, so an image already in place is
// left untouched.
void store_word(Elf32_Addr *where, Elf32_Addr v) {
  if (load_word(where) != v) bcopy(&v, where, sizeof v);
}

int elf_reloc_internal(linker_file_t lf, uintptr_t relocbase, const void *data, int type, bool local,
                       elf_lookup_fn lookup) {
  Elf32_Addr *where;
  Elf32_Addr addend;
  Elf32_Word rtype, symidx;
  switch (type) {
    case ELF_RELOC_REL: {
      auto *rel = static_cast<const Elf32_Rel *>(data);
      where = reinterpret_cast<Elf32_Addr *>(relocbase + rel->r_offset);
      addend = load_word(where);
      rtype = ELF_R_TYPE(rel->r_info);
      symidx = ELF_R_SYM(rel->r_info);
      break;
    }
    case ELF_RELOC_RELA: {
      auto *rela = static_cast<const Elf32_Rela *>(data);
      where = reinterpret_cast<Elf32_Addr *>(relocbase + rela->r_offset);
      addend = static_cast<Elf32_Addr>(rela->r_addend);
      rtype = ELF_R_TYPE(rela->r_info);
      symidx = ELF_R_SYM(rela->r_info);
      break;
    }
    default:
      panic("unknown reloc type %d\n", type);
  }

  if (local) {
    if (rtype == R_386_RELATIVE) {
      Elf32_Addr addr = static_cast<Elf32_Addr>(relocbase) + addend;
      store_word(where, addr);
    }
    return 0;
  }

  Elf32_Addr addr;
  switch (rtype) {
    case R_386_NONE:
    case R_386_RELATIVE:  // done in the local pass
      break;
    case R_386_32: {
      uintptr_t sym = lookup(lf, symidx, 1);
      if (sym == 0) return -1;
      addr = static_cast<Elf32_Addr>(sym) + addend;
      store_word(where, addr);
      break;
    }
    case R_386_PC32: {
      uintptr_t sym = lookup(lf, symidx, 1);
      if (sym == 0) return -1;
      addr = static_cast<Elf32_Addr>(sym) + addend - static_cast<Elf32_Addr>(reinterpret_cast<uintptr_t>(where));
      store_word(where, addr);
      break;
    }
    case R_386_GLOB_DAT: {
      uintptr_t sym = lookup(lf, symidx, 1);
      if (sym == 0) return -1;
      addr = static_cast<Elf32_Addr>(sym);
      store_word(where, addr);
      break;
    }
    case R_386_COPY:
      // Copies are for executables; a kernel file has no business with one.
      printf("kldload: unexpected R_COPY relocation\n");
      return -1;
    default:
      printf("kldload: unexpected relocation type %d\n", static_cast<int>(rtype));
      return -1;
  }
  return 0;
}

}  // namespace

extern "C" int elf_reloc(linker_file_t lf, uintptr_t relocbase, const void *data, int type, elf_lookup_fn lookup) {
  return elf_reloc_internal(lf, relocbase, data, type, false, lookup);
}

extern "C" int elf_reloc_local(linker_file_t lf, uintptr_t relocbase, const void *data, int type,
                               elf_lookup_fn lookup) {
  return elf_reloc_internal(lf, relocbase, data, type, true, lookup);
}

extern "C" int elf_cpu_load_file(linker_file_t) { return 0; }
extern "C" int elf_cpu_unload_file(linker_file_t) { return 0; }

// The ABIs: ELF programs, and process 0 with the kernel processes.
#include "machine/md_var.h"
#include "sys/imgact.h"
#include "sys/param.h"
#include "sys/imgact_elf.h"
#include "sys/sysent.h"
#include "machine/vmparam.h"
#include "vm/pmap.h"

struct sysentvec elf32_halvern_sysvec = {
    SYS_MAXSYSCALL,                  // sv_size
    sysent,                          // sv_table
    0,                               // sv_mask
    0,                               // sv_sigsize
    nullptr,                         // sv_sigtbl
    0,                               // sv_errsize
    nullptr,                         // sv_errtbl
    nullptr,                         // sv_transtrap
    elf32_halvern_fixup,             // sv_fixup
    sendsig,                         // sv_sendsig
    sigcode,                         // sv_sigcode
    &szsigcode,                      // sv_szsigcode
    nullptr,                         // sv_prepsyscall
    "Halvern ELF32",                 // sv_name
    elf32_coredump,                  // sv_coredump
    nullptr,                         // sv_imgact_try
    2048,                            // sv_minsigstksz
    PAGE_SIZE,                       // sv_pagesize
    0,                               // sv_minuser
    VM_MAXUSER_ADDRESS,              // sv_maxuser
    0xbfbef000u,                     // sv_usrstack
    0xbfbeeff0u,                     // sv_psstrings
    VM_PROT_ALL,                     // sv_stackprot
    exec_copyout_strings,            // sv_copyout_strings
    exec_setregs,                    // sv_setregs
    nullptr,                         // sv_fixlimits
};

struct sysentvec null_sysvec = {
    SYS_MAXSYSCALL, sysent, 0, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    "null", nullptr, nullptr, 0, PAGE_SIZE, 0, VM_MAXUSER_ADDRESS, 0xbfbef000u, 0xbfbeeff0u, VM_PROT_ALL, nullptr,
    nullptr, nullptr,
};

// This machine adds no core notes of its own for a thread.
extern "C" void elf32_dump_thread(struct thread *, void *, size_t *) {}
