#pragma once
// The ELF32 activator: the brand table that picks an image's ABI and
// dynamic linker, the auxiliary record handed to the ABI's fix-up, and the
// core writer.

#include "sys/cdefs.h"
#include "sys/elf32.h"
#include "sys/types.h"

struct image_params;
struct sysentvec;
struct thread;
struct vnode;
struct vm_object;
struct vm_map;
struct proc;
struct module;

#define MAX_BRANDS 8
#define ELFOSABI_HALVERN 9

struct Elf32_Brandinfo {
  int32_t brand;                   // OS/ABI byte of the identification
  int32_t machine;                 // e_machine
  const char *compat_3_brand;      // matched against the identification padding
  const char *emul_path;           // prefix of the interpreter path, or null
  const char *interp_path;         // default dynamic linker
  struct sysentvec *sysvec;
  const char *interp_newpath;      // replaces the image's interpreter when set
};

// The auxiliary record (36 bytes on i386), words in order.
struct Elf32_Auxargs {
  int32_t execfd;     // -1: none
  uint32_t phdr;      // program headers in memory
  uint32_t phent;
  uint32_t phnum;
  uint32_t pagesz;
  uint32_t base;      // interpreter load base
  uint32_t flags;
  uint32_t entry;     // of the executable
  uint32_t trace;
};
static_assert(sizeof(struct Elf32_Auxargs) == 36);

// Auxiliary vector tags.
#define AT_NULL 0
#define AT_EXECFD 2
#define AT_PHDR 3
#define AT_PHENT 4
#define AT_PHNUM 5
#define AT_PAGESZ 6
#define AT_BASE 7
#define AT_FLAGS 8
#define AT_ENTRY 9
#define AT_DEBUG 11

// Core notes.
#define NT_PRSTATUS 1
#define NT_FPREGSET 2
#define NT_PRPSINFO 3

__BEGIN_DECLS
extern const Elf32_Brandinfo *elf_brand_list[MAX_BRANDS];
extern Elf32_Brandinfo halvern_brand_info, halvern_brand_oinfo;
extern int elf32_fallback_brand;
extern int elf_trace;
extern int elf_legacy_coredump;
// The core-dump switches: gzip-compressed cores, their level (-1: zlib's),
// and whether compression runs without Giant.
extern int compress_user_cores, compress_user_cores_gzlevel, compress_user_cores_reduce_giant;

int elf32_insert_brand_entry(const Elf32_Brandinfo *bi);
int elf32_remove_brand_entry(const Elf32_Brandinfo *bi);
int elf32_brand_inuse(const Elf32_Brandinfo *bi);
const Elf32_Brandinfo *elf32_get_brandinfo(const Elf32_Ehdr *hdr, const char *interp);
[[nodiscard]] int elf32_check_header(const Elf32_Ehdr *hdr);
[[nodiscard]] int elf32_load_section(struct vm_map *map, struct vm_object *object, uint32_t offset,
                                     uint32_t vaddr, uint32_t memsz, uint32_t filsz, int prot, uint32_t pagesize);
[[nodiscard]] int elf32_load_file(struct proc *p, const char *file, uint32_t *addr, uint32_t *entry,
                                  uint32_t pagesize);
int elf32_halvern_fixup(uint32_t *stack_base, struct image_params *imgp);
int elf32_coredump(struct thread *td, struct vnode *vp, int64_t limit);
int elf32_modevent(struct module *mod, int type, void *data);
int shell_modevent(struct module *mod, int type, void *data);
__END_DECLS
