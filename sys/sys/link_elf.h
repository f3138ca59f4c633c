#pragma once
// The ELF linker class and the machine relocation it calls.

#include "sys/cdefs.h"
#include "sys/elf32.h"
#include "sys/linker.h"

// Resolves symbol `symidx` of a file; 0 when it has no value.
typedef uintptr_t (*elf_lookup_fn)(linker_file_t lf, Elf32_Word symidx, int deps);

// The link-map entry of a file, for a remote debugger.
struct link_map {
  uintptr_t l_addr;
  char *l_name;
  const void *l_ld;
  struct link_map *l_next;
  struct link_map *l_prev;
};

struct r_debug {
  int r_version;
  struct link_map *r_map;
  void (*r_brk)(struct r_debug *, struct link_map *);
  int r_state;  // RT_CONSISTENT, RT_ADD, RT_DELETE
};
#define RT_CONSISTENT 0
#define RT_ADD 1
#define RT_DELETE 2

struct elf_file {
  struct linker_file lf;
  int preloaded;
  int preloaded_kernel;  // the running kernel: its tables are its own
  uintptr_t address;  // the image's base
  const Elf32_Dyn *dynamic;
  Elf32_Word nbuckets;
  Elf32_Word nchains;
  const Elf32_Word *buckets;
  const Elf32_Word *chains;
  const char *strtab;
  size_t strsz;
  const Elf32_Sym *symtab;
  Elf32_Addr *got;
  const Elf32_Rel *pltrel;
  size_t pltrelsize;
  const Elf32_Rela *pltrela;
  size_t pltrelasize;
  const Elf32_Rel *rel;
  size_t relsize;
  const Elf32_Rela *rela;
  size_t relasize;
  caddr_t modptr;
  const Elf32_Sym *ddbsymtab;
  long ddbsymcnt;
  const char *ddbstrtab;
  long ddbstrcnt;
  caddr_t symbase;
  caddr_t strbase;
  struct link_map gdb;
};
typedef struct elf_file *elf_file_t;

__BEGIN_DECLS
extern struct r_debug r_debug;
extern struct kobj_class link_elf_class;
void link_elf_init(void *arg);
void r_debug_state(struct r_debug *, struct link_map *);

// Machine layer.
int elf_reloc(linker_file_t lf, uintptr_t relocbase, const void *data, int type, elf_lookup_fn lookup);
int elf_reloc_local(linker_file_t lf, uintptr_t relocbase, const void *data, int type, elf_lookup_fn lookup);
int elf_cpu_load_file(linker_file_t lf);
int elf_cpu_unload_file(linker_file_t lf);
__END_DECLS
