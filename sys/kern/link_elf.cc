// The ELF linker class: the running kernel, preloaded files and files read
// from disk, their dynamic sections, symbol tables, relocation and the
// link-map chain for a remote debugger.

#include "sys/link_elf.h"

#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/preload.h"
#include "sys/systm.h"

// Gives the kernel linker its operations for i386 ELF files through link_elf_methods. A file comes
// in by link_elf_load_file, which reads it from disk, or by link_elf_link_preload and later
// link_elf_link_preload_finish. Both ways fill an elf_file through parse_dynamic, apply local
// relocations, then the remaining ones, and end in link_elf_link_common_finish. The running kernel
// is registered by link_elf_init and is not relocated here. Lookups read the tables that
// parse_dynamic accepted, plus a fuller debugger symbol table when there is one. r_debug heads the
// chain of linked files that a debugger walks.
struct r_debug r_debug;

namespace {

// The cast holds as long as the linker_file is the first member of elf_file and the object was
// made with link_elf_class, whose size is that of an elf_file.
elf_file_t ef_of(linker_file_t lf) { return reinterpret_cast<elf_file_t>(lf); }

int link_elf_lookup_symbol(linker_file_t lf, const char *name, c_linker_sym_t *sym);
int link_elf_symbol_values(linker_file_t lf, c_linker_sym_t sym, linker_symval_t *symval);
int link_elf_search_symbol(linker_file_t lf, uintptr_t value, c_linker_sym_t *sym, long *diffp);
void link_elf_unload_file(linker_file_t lf);
int link_elf_load_file(linker_class_t cls, const char *path, linker_file_t *result);
int link_elf_link_preload(linker_class_t cls, const char *filename, linker_file_t *result);
int link_elf_link_preload_finish(linker_file_t lf);
int link_elf_lookup_set(linker_file_t lf, const char *name, void ***startp, void ***stopp, int *countp);
int link_elf_each_function_name(linker_file_t lf, linker_function_name_callback_t callback, void *opaque);


void link_elf_error(const char *s) { printf("kldload: %s\n", s); }

// Walks to the tail, so the chain keeps the order of linking and the first file linked stays at
// its head.
void link_elf_add_gdb(struct link_map *l) {
  l->l_next = nullptr;
  if (r_debug.r_map == nullptr) {
    l->l_prev = nullptr;
    r_debug.r_map = l;
    return;
  }
  struct link_map *prev = r_debug.r_map;
  while (prev->l_next != nullptr) prev = prev->l_next;
  l->l_prev = prev;
  prev->l_next = l;
}

// A null l_prev marks the head, so r_map has to move to the next entry; otherwise the neighbours
// are joined around l. The entry must be on the chain: one with both pointers null that was never
// added would empty it.
void link_elf_delete_gdb(struct link_map *l) {
  if (l->l_prev == nullptr) {
    r_debug.r_map = l->l_next;
    if (l->l_next != nullptr) l->l_next->l_prev = nullptr;
    return;
  }
  l->l_prev->l_next = l->l_next;
  if (l->l_next != nullptr) l->l_next->l_prev = l->l_prev;
}

// Last step for a file that is ready for use. The machine-dependent call comes first, so a failure
// there leaves the debugger's chain untouched. The name is duplicated because link_elf_unload_file
// frees the chain entry's copy.
int link_elf_link_common_finish(elf_file_t ef, linker_file_t lf) {
  int error = elf_cpu_load_file(lf);
  if (error) return error;
  r_debug.r_state = RT_ADD;
  r_debug_state(nullptr, nullptr);
  ef->gdb.l_addr = lf->address;
  ef->gdb.l_name = linker_strdup(lf->filename);
  ef->gdb.l_ld = ef->dynamic;
  link_elf_add_gdb(&ef->gdb);
  r_debug_state(nullptr, nullptr);
  r_debug.r_state = RT_CONSISTENT;
  return 0;
}

// Turns an offset inside the image into a pointer. It checks nothing, so for a loaded file the
// range must have been tested with image_window first.
template <class T>
const T *at(elf_file_t ef, Elf32_Word off) {
  return reinterpret_cast<const T *>(ef->address + off);
}

// The bytes a file's tables may lie in: [address, address + size) of a file
// that is loaded or preloaded; the running kernel's own tables are built
// with it and need no bound (size 0).
struct image_window {
  size_t size;
  // Subtracting instead of adding avoids overflow. For size 4096, offset 4090 and length 8, the 8
  // is compared with the 6 bytes left and refused.
  bool holds(uint64_t off, uint64_t len) const { return size == 0 || (off <= size && len <= size - off); }
  // A table of words: also aligned as the words in it.
  bool holds_words(uint64_t off, uint64_t len) const { return holds(off, len) && (size == 0 || off % 4 == 0); }
};

// Whether every symbol hash chain ends. Each symbol sits on one bucket's
// chain, so an index met a second time is a chain that loops (or joins
// another): a lookup that hashed into it would never end. An index beyond
// the table ends its chain here; a lookup refuses it.
bool hash_chains_end(elf_file_t ef) {
  if (ef->nchains == 0) return true;
  // One bit per symbol, rounded up to whole words: 100 symbols need (100 + 31) / 32 = 3 whole
  // words and a part, rounded to 4 in total by reaching index 99 in word 3, and index 37 is bit 5
  // of word 1.
  const size_t words = (size_t{ef->nchains} + 31) / 32;
  auto *seen = static_cast<uint32_t *>(malloc(words * sizeof(uint32_t), M_LINKER, M_WAITOK | M_ZERO));
  bool ends = true;
  for (Elf32_Word b = 0; b < ef->nbuckets && ends; b++)
    for (Elf32_Word i = ef->buckets[b]; i != 0 && i < ef->nchains; i = ef->chains[i]) {
      const uint32_t bit = 1u << (i % 32);
      if (seen[i / 32] & bit) {
        ends = false;
        break;
      }
      seen[i / 32] |= bit;
    }
  free(seen, M_LINKER);
  return ends;
}

// Reads the dynamic section, at most `ndyn` entries (it must end inside
// them), and checks that every table it names lies in the window.
int parse_dynamic(elf_file_t ef, image_window w, size_t ndyn) {
  int plttype = DT_REL;
  // Tags may come in any order, so the offsets are just noted during the walk and turned into
  // pointers afterwards, when the sizes that go with them are known.
  struct table {
    bool given = false;
    Elf32_Word off = 0;
    void set(Elf32_Word v) { given = true, off = v; }
  } hash, strtab, symtab, got, rel, jmprel, rela;
  size_t i = 0;
  const Elf32_Dyn *dp = ef->dynamic;
  // The count is tested before the entry is read, so a section with no DT_NULL stops at its end
  // instead of running past it.
  for (; i < ndyn && dp->d_tag != DT_NULL; i++, dp++) {
    switch (dp->d_tag) {
      case DT_HASH:
        hash.set(dp->d_val);
        break;
      case DT_STRTAB:
        strtab.set(dp->d_val);
        break;
      case DT_STRSZ:
        ef->strsz = dp->d_val;
        break;
      case DT_SYMTAB:
        symtab.set(dp->d_val);
        break;
      case DT_SYMENT:
        if (dp->d_val != sizeof(Elf32_Sym)) return ENOEXEC;
        break;
      case DT_PLTGOT:
        got.set(dp->d_val);
        break;
      case DT_REL:
        rel.set(dp->d_val);
        break;
      case DT_RELSZ:
        ef->relsize = dp->d_val;
        break;
      case DT_RELENT:
        if (dp->d_val != sizeof(Elf32_Rel)) return ENOEXEC;
        break;
      case DT_JMPREL:
        jmprel.set(dp->d_val);
        break;
      case DT_PLTRELSZ:
        ef->pltrelsize = dp->d_val;
        break;
      case DT_RELA:
        rela.set(dp->d_val);
        break;
      case DT_RELASZ:
        ef->relasize = dp->d_val;
        break;
      case DT_RELAENT:
        if (dp->d_val != sizeof(Elf32_Rela)) return ENOEXEC;
        break;
      case DT_PLTREL:
        plttype = static_cast<int>(dp->d_val);
        if (plttype != DT_REL && plttype != DT_RELA) return ENOEXEC;
        break;
      case DT_DEBUG:
        // Leaves the address of r_debug in the file's own dynamic section, where a debugger looks
        // for it; this write is why the const is cast away.
        const_cast<Elf32_Dyn *>(dp)->d_val = static_cast<Elf32_Word>(reinterpret_cast<uintptr_t>(&r_debug));
        break;
      default:
        break;
    }
  }
  if (i == ndyn) return ENOEXEC;  // no DT_NULL inside the section

  if (hash.given) {
    // The two count words must lie in the window before they are read; then the arrays they
    // announce are checked. With 3 buckets and 10 chains that is (3 + 10) * 4 = 52 more bytes,
    // computed in 64 bits so that large counts do not wrap.
    if (!w.holds_words(hash.off, 2 * sizeof(Elf32_Word))) return ENOEXEC;
    const Elf32_Word *hashtab = at<Elf32_Word>(ef, hash.off);
    if (!w.holds(hash.off + 2 * sizeof(Elf32_Word), (uint64_t{hashtab[0]} + hashtab[1]) * sizeof(Elf32_Word)))
      return ENOEXEC;
    ef->nbuckets = hashtab[0];
    // There is one chain entry per symbol, so this is also the length of the dynamic symbol table,
    // which carries no count of its own.
    ef->nchains = hashtab[1];
    ef->buckets = hashtab + 2;
    ef->chains = ef->buckets + ef->nbuckets;
    // The running kernel's own table is built with it (no window).
    if (w.size != 0 && !hash_chains_end(ef)) {
      printf("link_elf: symbol hash chains loop\n");
      return ENOEXEC;
    }
  }
  // Symbols need their table and names; every name must end inside the
  // string table, which therefore ends in a NUL.
  if (ef->nchains != 0 && (!symtab.given || !strtab.given)) return ENOEXEC;
  if (symtab.given) {
    if (!w.holds_words(symtab.off, uint64_t{ef->nchains} * sizeof(Elf32_Sym))) return ENOEXEC;
    ef->symtab = at<Elf32_Sym>(ef, symtab.off);
  }
  if (strtab.given) {
    // An empty string table is refused for a windowed file, as the test of its last byte would
    // otherwise read in front of it.
    if (!w.holds(strtab.off, ef->strsz) || (w.size != 0 && ef->strsz == 0)) return ENOEXEC;
    ef->strtab = at<char>(ef, strtab.off);
    if (w.size != 0 && ef->strtab[ef->strsz - 1] != '\0') return ENOEXEC;
  }
  if (got.given) {
    if (!w.holds_words(got.off, sizeof(Elf32_Addr))) return ENOEXEC;
    ef->got = reinterpret_cast<Elf32_Addr *>(ef->address + got.off);
  }
  if (rel.given) {
    if (!w.holds_words(rel.off, ef->relsize)) return ENOEXEC;
    ef->rel = at<Elf32_Rel>(ef, rel.off);
  }
  if (jmprel.given) {
    if (!w.holds_words(jmprel.off, ef->pltrelsize)) return ENOEXEC;
    ef->pltrel = at<Elf32_Rel>(ef, jmprel.off);
  }
  if (rela.given) {
    if (!w.holds_words(rela.off, ef->relasize)) return ENOEXEC;
    ef->rela = at<Elf32_Rela>(ef, rela.off);
  }
  // DT_JMPREL names one table, and DT_PLTREL decides the form of its records. It was stored in the
  // REL form; for RELA the pointer and size move to the other pair, so that relocate_file finds
  // just one of the two present.
  if (plttype == DT_RELA) {
    ef->pltrela = reinterpret_cast<const Elf32_Rela *>(ef->pltrel);
    ef->pltrel = nullptr;
    ef->pltrelasize = ef->pltrelsize;
    ef->pltrelsize = 0;
  }
  // The debugger's view starts as the dynamic symbols, and a full table found later replaces these
  // four fields. Equal symtab and ddbsymtab pointers therefore mean that there is no second table
  // to search.
  ef->ddbsymtab = ef->symtab;
  ef->ddbsymcnt = ef->nchains;
  ef->ddbstrtab = ef->strtab;
  ef->ddbstrcnt = static_cast<long>(ef->strsz);
  return 0;
}

// Reads symbols left in memory with a preloaded file: a word with the byte length of the symbols,
// the symbols padded to four bytes, a word with the length of the names, then the names. Missing
// information is no error and leaves the dynamic symbols in use. The debugger fields change after
// the checks have passed, so corrupt data leaves them as they were.
int link_elf_preload_parse_symbols(elf_file_t ef) {
  if (ef->modptr == nullptr) return 0;
  auto *sp = reinterpret_cast<uint32_t *>(preload_search_info(ef->modptr, MODINFO_METADATA | MODINFOMD_SSYM));
  auto *ep = reinterpret_cast<uint32_t *>(preload_search_info(ef->modptr, MODINFO_METADATA | MODINFOMD_ESYM));
  if (sp == nullptr || ep == nullptr) return 0;
  uintptr_t ssym = *sp, esym = *ep;
  if (ssym == 0 || esym == 0 || esym < ssym) goto bad;
  {
    uintptr_t pointer = ssym;
    uint32_t symcnt = *reinterpret_cast<uint32_t *>(pointer);
    pointer += sizeof(uint32_t);
    uintptr_t symtab = pointer;
    pointer += (symcnt + 3) & ~3u;
    if (pointer < ssym || pointer + sizeof(uint32_t) > esym) goto bad;
    uint32_t strcnt = *reinterpret_cast<uint32_t *>(pointer);
    pointer += sizeof(uint32_t);
    uintptr_t strtab = pointer;
    // Names of 21 bytes take up 24, since (21 + 3) & ~3 is 24.
    pointer += (strcnt + 3) & ~3u;
    if (pointer < ssym || pointer > esym) goto bad;
    if (strcnt == 0 || reinterpret_cast<const char *>(strtab)[strcnt - 1] != '\0') goto bad;
    ef->ddbsymtab = reinterpret_cast<const Elf32_Sym *>(symtab);
    ef->ddbsymcnt = symcnt / sizeof(Elf32_Sym);
    ef->ddbstrtab = reinterpret_cast<const char *>(strtab);
    ef->ddbstrcnt = strcnt;
    return 0;
  }
bad:
  printf("Symbols are corrupt!\n");
  return EINVAL;
}

// nchains bounds the index, so a symbol number out of range gives null rather than a read past the
// table.
const Elf32_Sym *elf_get_sym(elf_file_t ef, Elf32_Word symnum) {
  if (symnum >= ef->nchains) return nullptr;
  return ef->symtab + symnum;
}

// A symbol's name in a string table of `size` bytes ending in a NUL, or
// NULL when the name lies outside it.
const char *name_in(const char *strtab, size_t size, Elf32_Word st_name) {
  return strtab != nullptr && st_name < size ? strtab + st_name : nullptr;
}

const char *elf_get_symname(elf_file_t ef, Elf32_Word symnum) {
  const Elf32_Sym *sym = elf_get_sym(ef, symnum);
  return sym != nullptr ? name_in(ef->strtab, ef->strsz, sym->st_name) : nullptr;
}

// Callback with which the relocation code asks for a symbol's address; zero means not found. A
// symbol that is not local goes by name through linker_file_lookup_symbol even when this file
// defines it, so the answer may come from another file.
uintptr_t elf_lookup(linker_file_t lf, Elf32_Word symidx, int deps) {
  elf_file_t ef = ef_of(lf);
  if (symidx >= ef->nchains) return 0;
  const Elf32_Sym *sym = ef->symtab + symidx;
  // A local symbol resolves inside the file.
  if (ELF_ST_BIND(sym->st_info) == STB_LOCAL) {
    if (sym->st_shndx == SHN_UNDEF || sym->st_value == 0) return 0;
    return ef->address + sym->st_value;
  }
  const char *symbol = name_in(ef->strtab, ef->strsz, sym->st_name);
  if (symbol == nullptr || *symbol == '\0') return 0;
  return linker_file_lookup_symbol(lf, symbol, deps);
}

// Every relocation's target word must lie in the file's image.
template <class R>
int each_relocation(linker_file_t lf, const R *table, size_t size, int format, bool local) {
  elf_file_t ef = ef_of(lf);
  if (table == nullptr) return 0;
  const R *end = table + size / sizeof(R);
  for (const R *r = table; r < end; r++) {
    // The size is tested first because the subtraction would wrap for a file under four bytes. In
    // a file of 0x3000 bytes the last word allowed starts at 0x2ffc.
    if (!ef->preloaded_kernel && (lf->size < sizeof(Elf32_Addr) || r->r_offset > lf->size - sizeof(Elf32_Addr))) {
      printf("link_elf: relocation offset 0x%x outside the file\n", static_cast<unsigned>(r->r_offset));
      return ENOEXEC;
    }
    if (local) {
      elf_reloc_local(lf, ef->address, r, format, elf_lookup);
      continue;
    }
    // A nonzero result is reported as an undefined symbol and ends the walk. Words already patched
    // stay patched, so the caller has to give the file up.
    if (elf_reloc(lf, ef->address, r, format, elf_lookup) != 0) {
      const char *symname = elf_get_symname(ef, ELF_R_SYM(r->r_info));
      printf("link_elf: symbol %s undefined\n", ELF_R_SYM(r->r_info) != 0 && symname != nullptr ? symname : "(null)");
      return ENOENT;
    }
  }
  return 0;
}

// First relocation pass, made before the files this one depends on are needed. The PLT tables are
// left to relocate_file.
[[nodiscard]] int link_elf_reloc_local(linker_file_t lf) {
  elf_file_t ef = ef_of(lf);
  int error = each_relocation(lf, ef->rel, ef->relsize, ELF_RELOC_REL, true);
  if (error == 0) error = each_relocation(lf, ef->rela, ef->relasize, ELF_RELOC_RELA, true);
  return error;
}

// Second pass, over all four tables, with symbols resolved through elf_lookup; the files this one
// depends on must be present by now. The first failure stops it, and each_relocation skips a table
// that is absent.
int relocate_file(elf_file_t ef) {
  linker_file_t lf = &ef->lf;
  int error;
  if ((error = each_relocation(lf, ef->rel, ef->relsize, ELF_RELOC_REL, false)) != 0) return error;
  if ((error = each_relocation(lf, ef->rela, ef->relasize, ELF_RELOC_RELA, false)) != 0) return error;
  if ((error = each_relocation(lf, ef->pltrel, ef->pltrelsize, ELF_RELOC_REL, false)) != 0) return error;
  return each_relocation(lf, ef->pltrela, ef->pltrelasize, ELF_RELOC_RELA, false);
}

// The System V symbol hash.
unsigned long elf_hash(const char *name) {
  auto *p = reinterpret_cast<const unsigned char *>(name);
  unsigned long h = 0;
  while (*p != '\0') {
    // Shifts in four bits per character, then folds bits 28 to 31 back into bits 4 to 7 and clears
    // them. For "ab" the value is 0x61, then 0x610 + 0x62 = 0x672. The result has to agree with
    // the hash used when the file was linked, or lookups start in the wrong bucket.
    h = (h << 4) + *p++;
    unsigned long g = h & 0xf0000000;
    if (g != 0) h ^= g >> 24;
    h &= ~g;
  }
  return h;
}

// An undefined symbol normally has no address to offer, but an undefined function with a nonzero
// value gives the address of its PLT entry, which can stand for the function.
bool symbol_answers(const Elf32_Sym *symp) {
  return symp->st_shndx != SHN_UNDEF || (symp->st_value != 0 && ELF_ST_TYPE(symp->st_info) == STT_FUNC);
}

// Searches the hash table first and the debugger's full table second, by a linear scan. A matching
// name that has no definition to offer ends the search with ENOENT at once, without trying the
// second table.
int link_elf_lookup_symbol(linker_file_t lf, const char *name, c_linker_sym_t *sym) {
  elf_file_t ef = ef_of(lf);
  if (lf == linker_kernel_file && ef->dynamic == nullptr) return ENOENT;
  if (ef->buckets == nullptr || ef->nbuckets == 0) {
    printf("link_elf_lookup_symbol: missing symbol hash table\n");
    return ENOENT;
  }
  unsigned long hash = elf_hash(name);
  // Index 0 is the reserved null symbol and ends a chain.
  Elf32_Word symnum = ef->buckets[hash % ef->nbuckets];
  // A chain visits each symbol once at most: more steps than symbols is a
  // loop.
  for (Elf32_Word steps = 0; symnum != 0; steps++) {
    if (symnum >= ef->nchains || steps >= ef->nchains) {
      printf("link_elf_lookup_symbol: corrupt symbol table\n");
      return ENOENT;
    }
    const Elf32_Sym *symp = ef->symtab + symnum;
    const char *symname = name_in(ef->strtab, ef->strsz, symp->st_name);
    if (symp->st_name == 0 || symname == nullptr) {
      printf("link_elf_lookup_symbol: corrupt symbol table\n");
      return ENOENT;
    }
    if (strcmp(name, symname) == 0) {
      if (symbol_answers(symp)) {
        *sym = symp;
        return 0;
      }
      return ENOENT;
    }
    symnum = ef->chains[symnum];
  }
  // A full symbol table read beside the dynamic one.
  if (ef->symtab == ef->ddbsymtab || ef->ddbsymtab == nullptr) return ENOENT;
  for (long i = 0; i < ef->ddbsymcnt; i++) {
    const Elf32_Sym *symp = ef->ddbsymtab + i;
    const char *symname = name_in(ef->ddbstrtab, static_cast<size_t>(ef->ddbstrcnt), symp->st_name);
    if (symname != nullptr && strcmp(name, symname) == 0) {
      if (symbol_answers(symp)) {
        *sym = symp;
        return 0;
      }
      return ENOENT;
    }
  }
  return ENOENT;
}

// A symbol handle is a plain pointer into one of the two tables, so its address tells which string
// table holds its name. A name outside that table becomes an empty string, so a successful call
// does not leave symval->name null.
int link_elf_symbol_values(linker_file_t lf, c_linker_sym_t sym, linker_symval_t *symval) {
  elf_file_t ef = ef_of(lf);
  auto *es = static_cast<const Elf32_Sym *>(sym);
  if (ef->symtab != nullptr && es >= ef->symtab && es < ef->symtab + ef->nchains) {
    const char *name = name_in(ef->strtab, ef->strsz, es->st_name);
    symval->name = name != nullptr ? name : "";
    symval->value = ef->address + es->st_value;
    symval->size = es->st_size;
    return 0;
  }
  if (ef->symtab == ef->ddbsymtab) return ENOENT;
  if (ef->ddbsymtab != nullptr && es >= ef->ddbsymtab && es < ef->ddbsymtab + ef->ddbsymcnt) {
    const char *name = name_in(ef->ddbstrtab, static_cast<size_t>(ef->ddbstrcnt), es->st_name);
    symval->name = name != nullptr ? name : "";
    symval->value = ef->address + es->st_value;
    symval->size = es->st_size;
    return 0;
  }
  return ENOENT;
}

// Scans for the named symbol with the greatest address not above `value`. With symbols at 0x100
// and 0x180, value 0x190 gives the second and a difference of 0x10. When none qualifies the result
// is still 0, *sym is null and *diffp is the value itself.
int link_elf_search_symbol(linker_file_t lf, uintptr_t value, c_linker_sym_t *sym, long *diffp) {
  elf_file_t ef = ef_of(lf);
  uintptr_t off = value;
  unsigned long diff = off;
  const Elf32_Sym *best = nullptr;
  for (long i = 0; ef->ddbsymtab != nullptr && i < ef->ddbsymcnt; i++) {
    const Elf32_Sym *es = ef->ddbsymtab + i;
    if (es->st_name == 0) continue;
    uintptr_t st_value = es->st_value + ef->address;
    if (off >= st_value) {
      if (off - st_value < diff) {
        diff = off - st_value;
        best = es;
        if (diff == 0) break;
      } else if (off - st_value == diff) {
        // Of several symbols equally near below the value the last in the table wins, whereas an
        // exact hit stops the loop at the first.
        best = es;
      }
    }
  }
  *diffp = best == nullptr ? static_cast<long>(off) : static_cast<long>(diff);
  *sym = best;
  return 0;
}

// A linker set is an array bounded by a start symbol and a stop symbol that carry its name. Both
// must be found with nonzero addresses; otherwise the outputs are left untouched. A caller may
// pass null for an output it does not want.
int link_elf_lookup_set(linker_file_t lf, const char *name, void ***startp, void ***stopp, int *countp) {
  size_t len = strlen(name) + sizeof("__start_set_");  // the longer prefix and the NUL
  auto *setsym = static_cast<char *>(malloc(len, M_LINKER, M_WAITOK));
  c_linker_sym_t sym;
  linker_symval_t symval;
  void **start, **stop;
  strcpy(setsym, "__start_set_");
  strcat(setsym, name);
  int error = link_elf_lookup_symbol(lf, setsym, &sym);
  if (error) goto out;
  link_elf_symbol_values(lf, sym, &symval);
  if (symval.value == 0) {
    error = ESRCH;
    goto out;
  }
  start = reinterpret_cast<void **>(symval.value);
  strcpy(setsym, "__stop_set_");
  strcat(setsym, name);
  error = link_elf_lookup_symbol(lf, setsym, &sym);
  if (error) goto out;
  link_elf_symbol_values(lf, sym, &symval);
  if (symval.value == 0) {
    error = ESRCH;
    goto out;
  }
  stop = reinterpret_cast<void **>(symval.value);
  // Set entries are 32-bit words in an i386 file.
  if (startp != nullptr) *startp = start;
  if (stopp != nullptr) *stopp = stop;
  // The distance is divided by the size of an entry in the file, not by sizeof(void *): a start of
  // 0x1000 and a stop of 0x1010 give 4.
  if (countp != nullptr) *countp = static_cast<int>((reinterpret_cast<uintptr_t>(stop) - reinterpret_cast<uintptr_t>(start)) / 4);
out:
  free(setsym, M_LINKER);
  return error;
}

// The callback ends the walk by returning nonzero, and that value becomes the result. Functions
// with a zero value or an unreadable name are passed over.
int link_elf_each_function_name(linker_file_t lf, linker_function_name_callback_t callback, void *opaque) {
  elf_file_t ef = ef_of(lf);
  for (long i = 0; ef->ddbsymtab != nullptr && i < ef->ddbsymcnt; i++) {
    const Elf32_Sym *symp = ef->ddbsymtab + i;
    const char *name = name_in(ef->ddbstrtab, static_cast<size_t>(ef->ddbstrcnt), symp->st_name);
    if (symp->st_value != 0 && ELF_ST_TYPE(symp->st_info) == STT_FUNC && name != nullptr) {
      int error = callback(name, opaque);
      if (error) return error;
    }
  }
  return 0;
}

void link_elf_unload_file(linker_file_t lf) {
  elf_file_t ef = ef_of(lf);
  // l_name is set in link_elf_link_common_finish, so a file that failed before that step is not on
  // the chain and must not be unlinked from it.
  if (ef->gdb.l_name != nullptr) {
    r_debug.r_state = RT_DELETE;
    r_debug_state(nullptr, nullptr);
    free(ef->gdb.l_name, M_LINKER);
    ef->gdb.l_name = nullptr;
    link_elf_delete_gdb(&ef->gdb);
    r_debug_state(nullptr, nullptr);
    r_debug.r_state = RT_CONSISTENT;
  }
  elf_cpu_unload_file(lf);
  // The image of a preloaded file was not allocated here, so its record is removed by name and no
  // memory of it is freed.
  if (ef->preloaded) {
    preload_delete_name(lf->filename);
    return;
  }
  if (ef->address != 0) free(reinterpret_cast<void *>(ef->address), M_LINKER);
  if (ef->symbase != nullptr) free(ef->symbase, M_LINKER);
  if (ef->strbase != nullptr) free(ef->strbase, M_LINKER);
}

// Sets up a file that is already in memory, found by its preload record; the image stays where it
// is. Just the local relocations are applied, as those that need other files wait for
// link_elf_link_preload_finish.
int link_elf_link_preload(linker_class_t cls, const char *filename, linker_file_t *result) {
  caddr_t modptr = preload_search_by_name(filename);
  if (modptr == nullptr) return ENOENT;
  auto *type = preload_search_info(modptr, MODINFO_TYPE);
  auto *baseptr = reinterpret_cast<uint32_t *>(preload_search_info(modptr, MODINFO_ADDR));
  auto *sizeptr = reinterpret_cast<uint32_t *>(preload_search_info(modptr, MODINFO_SIZE));
  auto *dynptr = reinterpret_cast<uint32_t *>(preload_search_info(modptr, MODINFO_METADATA | MODINFOMD_DYNAMIC));
  if (type == nullptr || (strcmp(type, "elf32 module") != 0 && strcmp(type, "elf module") != 0)) return EFTYPE;
  if (baseptr == nullptr || sizeptr == nullptr || dynptr == nullptr) return EINVAL;
  linker_file_t lf = linker_make_file(filename, cls);
  if (lf == nullptr) return ENOMEM;
  elf_file_t ef = ef_of(lf);
  ef->preloaded = 1;
  ef->modptr = modptr;
  ef->address = *baseptr;
  lf->address = ef->address;
  lf->size = *sizeptr;
  int error = ENOEXEC;
  // The record gives the dynamic section as an offset from the base. It has to be inside the image
  // and word aligned, and the bytes from there to the end of the image limit how many entries are
  // read.
  if (*dynptr < *sizeptr && *dynptr % 4 == 0) {
    ef->dynamic = reinterpret_cast<const Elf32_Dyn *>(ef->address + *dynptr);
    error = parse_dynamic(ef, {*sizeptr}, (*sizeptr - *dynptr) / sizeof(Elf32_Dyn));
  }
  if (error == 0) error = link_elf_reloc_local(lf);
  if (error) {
    linker_file_unload(lf, LINKER_UNLOAD_FORCE);
    return error;
  }
  *result = lf;
  return 0;
}

int link_elf_link_preload_finish(linker_file_t lf) {
  elf_file_t ef = ef_of(lf);
  int error = relocate_file(ef);
  if (error) return error;
  (void)link_elf_preload_parse_symbols(ef);
  return link_elf_link_common_finish(ef, lf);
}

// Works in stages: the first page with the program headers, both segments into one zeroed block,
// relocation, and last the optional symbol table. Failures after the first allocation go to `out`,
// which gives back what was obtained so far; *result is set on success and stays null otherwise.
int link_elf_load_file(linker_class_t cls, const char *filename, linker_file_t *result) {
  constexpr size_t kHeaderBytes = 4096;
  // No kernel file needs more; a larger image is a corrupt header.
  constexpr uint64_t kMaxImage = 64u << 20;
  *result = nullptr;
  // Opened for reading with the fingerprint check; its vnode stays locked
  // until the load is done.
  struct linker_vfile file;
  int error = linker_vfile_open(filename, 1, &file);
  if (error) return error;
  const int64_t fsize = file.size;
  auto read_at = [&file](int64_t off, void *buf, size_t len, size_t *resid) {
    return linker_vfile_read(&file, off, buf, len, resid);
  };

  // The initialised variables stand before the first goto, since C++ rejects a jump past an
  // initialisation into its scope.
  linker_file_t lf = nullptr;
  elf_file_t ef = nullptr;
  Elf32_Shdr *shdr = nullptr;
  const Elf32_Phdr *segs[2] = {};
  const Elf32_Phdr *phdyn = nullptr;
  int nsegs = 0;
  uintptr_t base_vaddr, base_vlimit;
  size_t mapsize, resid = 0;
  caddr_t mapbase;
  auto *firstpage = static_cast<uint8_t *>(malloc(kHeaderBytes, M_LINKER, M_WAITOK));
  auto *hdr = reinterpret_cast<const Elf32_Ehdr *>(firstpage);
  error = read_at(0, firstpage, kHeaderBytes, &resid);
  // A file may be shorter than the page. The checks below go by the bytes actually read, so
  // leftover buffer content is not taken for headers.
  size_t nbytes = kHeaderBytes - resid;
  if (error) goto out;
  if (nbytes < 4 || memcmp(hdr->e_ident, "\177ELF", 4) != 0) {
    error = ENOEXEC;
    goto out;
  }
  if (nbytes < sizeof(Elf32_Ehdr) || hdr->e_ident[EI_CLASS] != ELFCLASS32 || hdr->e_ident[EI_DATA] != ELFDATA2LSB) {
    link_elf_error("Unsupported file layout");
    error = ENOEXEC;
    goto out;
  }
  if (hdr->e_ident[EI_VERSION] != EV_CURRENT || hdr->e_version != EV_CURRENT) {
    link_elf_error("Unsupported file version");
    error = ENOEXEC;
    goto out;
  }
  if (hdr->e_type != ET_EXEC && hdr->e_type != ET_DYN) {
    link_elf_error("Unsupported file type");
    error = ENOEXEC;
    goto out;
  }
  if (hdr->e_machine != EM_386) {
    link_elf_error("Unsupported machine");
    error = ENOEXEC;
    goto out;
  }
  // The program headers must be word aligned and lie wholly in the first page, as the segment
  // pointers taken below point into this buffer. Five headers of 32 bytes after a 52-byte ELF
  // header end at 212. The sums are made in 64 bits so that a huge offset does not wrap.
  if (hdr->e_phentsize != sizeof(Elf32_Phdr) || hdr->e_phoff % 4 != 0 ||
      static_cast<uint64_t>(hdr->e_phoff) + static_cast<uint64_t>(hdr->e_phnum) * sizeof(Elf32_Phdr) > kHeaderBytes ||
      static_cast<uint64_t>(hdr->e_phoff) + static_cast<uint64_t>(hdr->e_phnum) * sizeof(Elf32_Phdr) > nbytes) {
    link_elf_error("Unreadable program headers");
    error = ENOEXEC;
    goto out;
  }
  {
    auto *phdr = reinterpret_cast<const Elf32_Phdr *>(firstpage + hdr->e_phoff);
    for (int i = 0; i < hdr->e_phnum; i++) {
      switch (phdr[i].p_type) {
        case PT_LOAD:
          // The layout is fixed at two loadable segments; a third is refused before it could be
          // written past the end of segs.
          if (nsegs == 2) {
            link_elf_error("Too many sections");
            error = ENOEXEC;
            goto out;
          }
          segs[nsegs++] = &phdr[i];
          break;
        case PT_DYNAMIC:
          phdyn = &phdr[i];
          break;
        case PT_INTERP:
          link_elf_error("Unsupported file type");
          error = ENOEXEC;
          goto out;
        default:
          break;
      }
    }
  }
  if (phdyn == nullptr) {
    link_elf_error("Object is not dynamically-linked");
    error = ENOEXEC;
    goto out;
  }
  if (nsegs != 2) {
    link_elf_error("Too few sections");
    error = ENOEXEC;
    goto out;
  }

  // The two segments in order, each with no more file bytes than memory
  // and inside the file; the dynamic section inside the image.
  for (const Elf32_Phdr *seg : segs) {
    if (seg->p_filesz > seg->p_memsz || static_cast<uint64_t>(seg->p_offset) + seg->p_filesz > static_cast<uint64_t>(fsize)) {
      link_elf_error("Unreadable segment");
      error = ENOEXEC;
      goto out;
    }
  }
  if (segs[1]->p_vaddr < segs[0]->p_vaddr) {
    link_elf_error("Segments out of order");
    error = ENOEXEC;
    goto out;
  }
  {
    // The segments are ordered by start, so either may end last and the larger end counts. Ends of
    // 0x1234 and 0x2334 give a limit of 0x3000, and with base 0 a map of 0x3000 bytes. The 64-bit
    // sums keep an end beyond 4 GB from wrapping past the size test.
    uint64_t end0 = uint64_t{segs[0]->p_vaddr} + segs[0]->p_memsz, end1 = uint64_t{segs[1]->p_vaddr} + segs[1]->p_memsz;
    uint64_t limit = ((end0 > end1 ? end0 : end1) + 4095) & ~uint64_t{4095};
    base_vaddr = segs[0]->p_vaddr & ~static_cast<uintptr_t>(4095);
    if (limit - base_vaddr > kMaxImage) {
      link_elf_error("Image too large");
      error = ENOEXEC;
      goto out;
    }
    base_vlimit = static_cast<uintptr_t>(limit);
  }
  mapsize = base_vlimit - base_vaddr;
  if (phdyn->p_vaddr < base_vaddr || uint64_t{phdyn->p_vaddr} + phdyn->p_memsz > base_vlimit || phdyn->p_vaddr % 4 != 0 ||
      phdyn->p_memsz < sizeof(Elf32_Dyn)) {
    link_elf_error("Dynamic section outside the image");
    error = ENOEXEC;
    goto out;
  }
  lf = linker_make_file(filename, cls);
  if (lf == nullptr) {
    error = ENOMEM;
    goto out;
  }
  ef = ef_of(lf);
  mapbase = static_cast<caddr_t>(malloc(mapsize, M_LINKER, M_WAITOK | M_ZERO));
  if (mapbase == nullptr) {
    error = ENOMEM;
    goto out;
  }
  ef->address = reinterpret_cast<uintptr_t>(mapbase);
  for (int i = 0; i < 2; i++) {
    // Each segment keeps its distance from the page-aligned base, so the offsets between code and
    // data stay as they were linked.
    caddr_t segbase = mapbase + (segs[i]->p_vaddr - base_vaddr);
    error = read_at(segs[i]->p_offset, segbase, segs[i]->p_filesz, &resid);
    if (error) goto out;
    if (resid != 0) {
      error = ENOEXEC;
      goto out;
    }
    // Memory beyond the file's bytes is data that has to start as zero.
    bzero(segbase + segs[i]->p_filesz, segs[i]->p_memsz - segs[i]->p_filesz);
  }
  ef->dynamic = reinterpret_cast<const Elf32_Dyn *>(mapbase + (phdyn->p_vaddr - base_vaddr));
  lf->address = ef->address;
  lf->size = mapsize;
  // The order matters: the tables must be known before any relocation, lf->size must be set
  // because each_relocation tests targets against it, and dependencies must be loaded before
  // relocate_file looks for their symbols.
  if ((error = parse_dynamic(ef, {mapsize}, phdyn->p_memsz / sizeof(Elf32_Dyn))) != 0) goto out;
  if ((error = link_elf_reloc_local(lf)) != 0) goto out;
  if ((error = linker_load_dependencies(lf)) != 0) goto out;
  if ((error = relocate_file(ef)) != 0) goto out;

  // The full symbol table for the debugger, when the file has one. The
  // section headers and both tables must lie inside the file.
  if (hdr->e_shnum != 0 && hdr->e_shentsize == sizeof(Elf32_Shdr) && hdr->e_shoff != 0) {
    size_t nb = static_cast<size_t>(hdr->e_shnum) * sizeof(Elf32_Shdr);
    auto in_file = [&](uint64_t off, uint64_t len) { return off <= static_cast<uint64_t>(fsize) && len <= static_cast<uint64_t>(fsize) - off; };
    if (!in_file(hdr->e_shoff, nb)) {
      link_elf_error("Unreadable section headers");
      error = ENOEXEC;
      goto out;
    }
    shdr = static_cast<Elf32_Shdr *>(malloc(nb, M_LINKER, M_WAITOK | M_ZERO));
    if ((error = read_at(hdr->e_shoff, shdr, nb, &resid)) != 0) goto out;
    // When there are several symbol tables the last one is used; its sh_link gives the section
    // that holds the names.
    int symtabindex = -1, symstrindex = -1;
    for (int i = 0; i < hdr->e_shnum; i++) {
      if (shdr[i].sh_type == SHT_SYMTAB) {
        symtabindex = i;
        symstrindex = static_cast<int>(shdr[i].sh_link);
      }
    }
    if (symtabindex >= 0 && symstrindex >= 0 && symstrindex < hdr->e_shnum) {
      const Elf32_Shdr &st = shdr[symtabindex], &ss = shdr[symstrindex];
      size_t symcnt = st.sh_size, strcnt = ss.sh_size;
      if (!in_file(st.sh_offset, symcnt) || !in_file(ss.sh_offset, strcnt) || symcnt % sizeof(Elf32_Sym) != 0 ||
          strcnt == 0) {
        link_elf_error("Unreadable symbol table");
        error = ENOEXEC;
        goto out;
      }
      // Both blocks are stored in ef at once, so link_elf_unload_file can free them if a later
      // step fails.
      ef->symbase = static_cast<caddr_t>(malloc(symcnt, M_LINKER, M_WAITOK));
      ef->strbase = static_cast<caddr_t>(malloc(strcnt, M_LINKER, M_WAITOK));
      if (ef->symbase == nullptr || ef->strbase == nullptr) {
        error = ENOMEM;
        goto out;
      }
      if ((error = read_at(st.sh_offset, ef->symbase, symcnt, &resid)) != 0 ||
          (error = read_at(ss.sh_offset, ef->strbase, strcnt, &resid)) != 0)
        goto out;
      if (ef->strbase[strcnt - 1] != '\0') {
        link_elf_error("Unreadable symbol table");
        error = ENOEXEC;
        goto out;
      }
      // Replaces the dynamic symbols in the debugger's view, after the sizes and the closing NUL
      // have been checked. From here on link_elf_lookup_symbol has a second table to search.
      ef->ddbsymcnt = static_cast<long>(symcnt / sizeof(Elf32_Sym));
      ef->ddbsymtab = reinterpret_cast<const Elf32_Sym *>(ef->symbase);
      ef->ddbstrcnt = static_cast<long>(strcnt);
      ef->ddbstrtab = ef->strbase;
    }
  }
  if ((error = link_elf_link_common_finish(ef, lf)) != 0) goto out;
  *result = lf;

out:
  // Undoes what ef had been given, the image included; it is skipped when the failure came before
  // linker_make_file.
  if (error && lf != nullptr) linker_file_unload(lf, LINKER_UNLOAD_FORCE);
  if (shdr != nullptr) free(shdr, M_LINKER);
  // Freed this late because hdr, segs and phdyn point into it.
  free(firstpage, M_LINKER);
  linker_vfile_close(&file);
  return error;
}

}  // namespace

// Does nothing itself: a debugger puts a breakpoint here, found through r_debug.r_brk, to be told
// when the link-map chain changes. It must stay a real function with an address.
extern "C" void r_debug_state(struct r_debug *, struct link_map *) {}

// The running kernel's dynamic section: generated in i386 form from the
// kernel's own symbols at build time, with their absolute addresses, and
// linked into the kernel.
extern "C" const Elf32_Dyn halvern_ksym_dynamic[];
const Elf32_Dyn *const kernel_dynamic = halvern_ksym_dynamic;

const struct kobj_method_entry link_elf_methods[] = {
    KOBJMETHOD(linker_lookup_symbol, link_elf_lookup_symbol),
    KOBJMETHOD(linker_symbol_values, link_elf_symbol_values),
    KOBJMETHOD(linker_search_symbol, link_elf_search_symbol),
    KOBJMETHOD(linker_unload, link_elf_unload_file),
    KOBJMETHOD(linker_load_file, link_elf_load_file),
    KOBJMETHOD(linker_link_preload, link_elf_link_preload),
    KOBJMETHOD(linker_link_preload_finish, link_elf_link_preload_finish),
    KOBJMETHOD(linker_lookup_set, link_elf_lookup_set),
    KOBJMETHOD(linker_each_function_name, link_elf_each_function_name),
    KOBJMETHOD_END,
};

struct kobj_class link_elf_class = {"elf32", link_elf_methods, sizeof(struct elf_file), nullptr, 0, nullptr};

// Makes the linker file for the running kernel. A preload record, when there is one, supplies the
// name, base and size; without it the name is "kernel" and the range is the default set below.
extern "C" void link_elf_init(void *) {
  linker_add_class(&link_elf_class);
  caddr_t modptr = preload_search_by_type("elf32 kernel");
  if (modptr == nullptr) modptr = preload_search_by_type("elf kernel");
  const char *modname = modptr != nullptr ? preload_search_info(modptr, MODINFO_NAME) : nullptr;
  if (modname == nullptr) modname = "kernel";
  linker_kernel_file = linker_make_file(modname, &link_elf_class);
  if (linker_kernel_file == nullptr) panic("link_elf_init: Can't create linker structures for kernel");
  elf_file_t ef = ef_of(linker_kernel_file);
  ef->preloaded = 1;
  // Kernel symbols hold absolute addresses, so the offset that lookups add is zero, while the
  // linker file's own address holds the base.
  ef->address = 0;
  ef->dynamic = kernel_dynamic;
  linker_kernel_file->address = 0xc0000000u;
  linker_kernel_file->size = 0x40000000u;
  if (modptr != nullptr) {
    ef->modptr = modptr;
    auto *baseptr = reinterpret_cast<uint32_t *>(preload_search_info(modptr, MODINFO_ADDR));
    if (baseptr != nullptr) linker_kernel_file->address = *baseptr;
    auto *sizeptr = reinterpret_cast<uint32_t *>(preload_search_info(modptr, MODINFO_SIZE));
    if (sizeptr != nullptr) linker_kernel_file->size = *sizeptr;
  }
  ef->preloaded_kernel = 1;
  // Size 0 turns off the window tests and SIZE_MAX the entry limit, as these tables are part of
  // the kernel. Their results are ignored, and the kernel's file is registered all the same.
  if (ef->dynamic != nullptr) {
    (void)parse_dynamic(ef, {0}, SIZE_MAX);
    (void)link_elf_preload_parse_symbols(ef);
  }
  // The head is cleared before link_elf_link_common_finish adds the kernel, which makes the kernel
  // the first entry of the chain.
  r_debug.r_map = nullptr;
  r_debug.r_brk = r_debug_state;
  r_debug.r_state = RT_CONSISTENT;
  link_elf_link_common_finish(ef, linker_kernel_file);
}
SYSINIT(link_elf, SI_SUB_KLD, SI_ORDER_SECOND, link_elf_init, nullptr);
