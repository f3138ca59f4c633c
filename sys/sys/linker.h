#pragma once
// Layout of the module metadata the boot loader passes for the kernel and
// each preloaded file: records of a 32-bit type and a 32-bit data length,
// then the data, each record padded to a multiple of 4 bytes. A record of
// type MODINFO_END and length 0 ends the sequence; each module's records
// begin with its MODINFO_NAME record.

#include <cstdint>

#define MODINFO_END 0x0000      // end of the metadata
#define MODINFO_NAME 0x0001     // module name, NUL-terminated
#define MODINFO_TYPE 0x0002     // module type text ("elf kernel", "elf module", ...)
#define MODINFO_ADDR 0x0003     // load address (32-bit)
#define MODINFO_SIZE 0x0004     // size (32-bit)
#define MODINFO_EMPTY 0x0005    // a deleted record
#define MODINFO_METADATA 0x8000 // metadata types: MODINFO_METADATA | subtype
#define MODINFOMD_SSYM 0x0003   // start of the loaded symbol table
#define MODINFOMD_ESYM 0x0004   // end of the loaded symbol table
#define MODINFOMD_DYNAMIC 0x0005 // offset of the dynamic section

struct modinfo_hdr {
  uint32_t mi_type;
  uint32_t mi_len;              // length of the data that follows
};
static_assert(sizeof(struct modinfo_hdr) == 8);

// Distance from one record to the next.
#define MODINFO_RECSIZE(len) ((sizeof(struct modinfo_hdr) + (len) + 3u) & ~3u)

// Writes metadata records at physical address pa, the way a loader does.
// Mem gives put(pa, data, len) and zero(pa, len) on the loader's view of
// physical memory.
template <class Mem>
struct modinfo_writer {
  Mem &mem;
  uint32_t pa;
  void add(uint32_t type, const void *data, uint32_t len) {
    modinfo_hdr h{type, len};
    mem.put(pa, &h, sizeof h);
    mem.put(pa + sizeof h, data, len);
    uint32_t next = pa + static_cast<uint32_t>(MODINFO_RECSIZE(len));
    mem.zero(pa + sizeof h + len, next - pa - static_cast<uint32_t>(sizeof h) - len);
    pa = next;
  }
  void add_text(uint32_t type, const char *s) {
    uint32_t len = 0;
    while (s[len] != '\0') len++;
    add(type, s, len + 1);
  }
  void add_word(uint32_t type, uint32_t v) { add(type, &v, 4); }
};

// ---- the kernel linker ----------------------------------------------------
// Linked kernel files: the running kernel, the loader's preloaded files and
// files loaded later, each made and read by a linker class. The board sees
// only the metadata layout above.
#if !defined(HALVERN_BOARD)

#include "sys/cdefs.h"
#include "sys/kernel.h"
#include "sys/kobj.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/queue.h"
#include "sys/types.h"

struct linker_file;
typedef struct linker_file *linker_file_t;
typedef struct kobj_class *linker_class_t;
typedef const void *c_linker_sym_t;
typedef int (*linker_function_name_callback_t)(const char *name, void *arg);

struct linker_symval {
  const char *name;
  uintptr_t value;
  size_t size;
};
typedef struct linker_symval linker_symval_t;

// A linker class is a kernel-object class whose objects are linker files.
typedef struct kobj_class linker_class;

struct common_symbol {
  struct common_symbol *next;
  char *name;
  void *address;
};

#define LINKER_FILE_LINKED 0x1

struct linker_file {
  struct kobj_ops *ops;  // first: the class's compiled methods
  int32_t refs;
  int32_t userrefs;  // loads through kldload, and preloads
  int32_t flags;
  tailq_entry<linker_file> link;
  char *filename;  // the base name
  char *pathname;  // the path it was loaded by
  int32_t id;
  uintptr_t address;  // the loaded image
  size_t size;
  int32_t ndeps;
  linker_file_t *deps;
  struct common_symbol *common_first;
  struct common_symbol **common_last;
  file_module_list modules;
  tailq_entry<linker_file> loaded;  // ordering of preloaded files
  // Class data follows.
};
using linker_file_list = tailq<linker_file, &linker_file::link>;

// The linker class interface, in its order. Load file and link preload are
// static: they dispatch on the class.
KOBJ_METHOD_DECLARE(linker_lookup_symbol, LINKER_LOOKUP_SYMBOL, int,
                    (linker_file_t file, const char *name, c_linker_sym_t *sym), (file, name, sym),
                    ((kobj_t)file)->ops)
KOBJ_METHOD_DECLARE(linker_symbol_values, LINKER_SYMBOL_VALUES, int,
                    (linker_file_t file, c_linker_sym_t sym, linker_symval_t *val), (file, sym, val),
                    ((kobj_t)file)->ops)
KOBJ_METHOD_DECLARE(linker_search_symbol, LINKER_SEARCH_SYMBOL, int,
                    (linker_file_t file, uintptr_t addr, c_linker_sym_t *sym, long *diff), (file, addr, sym, diff),
                    ((kobj_t)file)->ops)
KOBJ_METHOD_DECLARE(linker_unload, LINKER_UNLOAD, void, (linker_file_t file), (file), ((kobj_t)file)->ops)
KOBJ_METHOD_DECLARE(linker_load_file, LINKER_LOAD_FILE, int,
                    (linker_class_t cls, const char *path, linker_file_t *result), (cls, path, result), cls->ops)
KOBJ_METHOD_DECLARE(linker_link_preload, LINKER_LINK_PRELOAD, int,
                    (linker_class_t cls, const char *name, linker_file_t *result), (cls, name, result), cls->ops)
KOBJ_METHOD_DECLARE(linker_link_preload_finish, LINKER_LINK_PRELOAD_FINISH, int, (linker_file_t file), (file),
                    ((kobj_t)file)->ops)
KOBJ_METHOD_DECLARE(linker_lookup_set, LINKER_LOOKUP_SET, int,
                    (linker_file_t file, const char *name, void ***start, void ***stop, int *count),
                    (file, name, start, stop, count), ((kobj_t)file)->ops)
KOBJ_METHOD_DECLARE(linker_each_function_name, LINKER_EACH_FUNCTION_NAME, int,
                    (linker_file_t file, linker_function_name_callback_t cb, void *arg), (file, cb, arg),
                    ((kobj_t)file)->ops)

// The class of a file.
inline linker_class_t linker_file_class(linker_file_t lf) { return lf->ops->cls; }

inline file_module_list *linker_file_modules(struct linker_file *lf) { return &lf->modules; }

// Status record of kldstat, in user memory.
#define MAXPATHLEN 1024
struct kld_file_stat {
  int32_t version;  // 1044 (first form) or 2068
  char name[MAXPATHLEN];
  int32_t refs;
  int32_t id;
  uint32_t address;
  uint32_t size;
  char pathname[MAXPATHLEN];
};
static_assert(sizeof(struct kld_file_stat) == 2068);
#define KLD_FILE_STAT_V1_SIZE 1044

struct kld_sym_lookup {
  int32_t version;  // 16
  uint32_t symname;  // user address of the name
  uint32_t symvalue;
  uint32_t symsize;
};
static_assert(sizeof(struct kld_sym_lookup) == 16);
#define KLDSYM_LOOKUP 1

// System-call arguments, as 32-bit words of user memory.
struct kldload_args {
  uint32_t file;
};
struct kldunload_args {
  int32_t fileid;
};
struct kldunloadf_args {
  int32_t fileid;
  int32_t flags;
};
struct kldfind_args {
  uint32_t file;
};
struct kldnext_args {
  int32_t fileid;
};
struct kldstat_args {
  int32_t fileid;
  uint32_t stat;
};
struct kldfirstmod_args {
  int32_t fileid;
};
struct kldsym_args {
  int32_t fileid;
  int32_t cmd;
  uint32_t data;
};

#define LINKER_UNLOAD_NORMAL 0
#define LINKER_UNLOAD_FORCE 1

// The hint file of a module directory.
#define LINKER_HINTS_VERSION 1
#define LINKER_HINTS_MAX (1024 * 100)
#define MDT_SETNAME "modmetadata_set"

// Preloaded-file records the ELF class reads.
#define MODINFOMD_ELFHDR 0x0002

MALLOC_DECLARE(M_LINKER);

// A file of the file system that the linker reads (kern_linker_file.cc):
// opened for reading after a lookup that follows links, its vnode locked
// until it is closed; its type, size and modification time.
struct vnode;
struct linker_vfile {
  struct vnode *vp;
  bool giant;    // the lookup took Giant; the close releases it
  bool regular;  // a regular file
  int64_t size;
  int64_t mtime_sec, mtime_nsec;
};

__BEGIN_DECLS
extern linker_file_t linker_kernel_file;
extern char linker_path[MAXPATHLEN];

// Opens path for reading (with the fingerprint check when verified is set).
int linker_vfile_open(const char *path, int verified, struct linker_vfile *f);
// Reads len bytes at off; the bytes not read go to *resid.
int linker_vfile_read(struct linker_vfile *f, int64_t off, void *buf, size_t len, size_t *resid);
void linker_vfile_close(struct linker_vfile *f);

void linker_init(void *arg);
void linker_preload(void *arg);
void linker_stop_class_add(void *arg);
void linker_init_kernel_modules(void *arg);
int linker_add_class(linker_class_t cls);
linker_file_t linker_make_file(const char *path, linker_class_t cls);
int linker_load_file(const char *path, linker_file_t *result);
int linker_load_module(const char *kldname, const char *modname, linker_file_t parent,
                       const struct mod_depend *verinfo, linker_file_t *lfpp);
int linker_reference_module(const char *modname, const struct mod_depend *verinfo, linker_file_t *result);
int linker_load_dependencies(linker_file_t lf);
int linker_file_unload(linker_file_t lf, int flags);
linker_file_t linker_find_file_by_name(const char *name);
linker_file_t linker_find_file_by_id(int fileid);
int linker_file_add_dependency(linker_file_t file, linker_file_t dep);
int linker_file_lookup_set(linker_file_t file, const char *name, void *firstp, void *lastp, int *countp);
uintptr_t linker_file_lookup_symbol(linker_file_t file, const char *name, int deps);
int linker_file_register_modules(linker_file_t lf);
void linker_file_sysinit(linker_file_t lf);
void linker_file_sysuninit(linker_file_t lf);
void linker_file_register_sysctls(linker_file_t lf);
void linker_file_unregister_sysctls(linker_file_t lf);
int linker_ddb_lookup(const char *symstr, c_linker_sym_t *sym);
int linker_ddb_search_symbol(uintptr_t value, c_linker_sym_t *sym, long *diffp);
int linker_ddb_symbol_values(c_linker_sym_t sym, linker_symval_t *symval);
const char *linker_basename(const char *path);
char *linker_strdup(const char *str);
char *linker_search_kld(const char *name);
char *linker_search_module(const char *modname, int modnamelen, const struct mod_depend *verinfo);

int kldload(struct thread *td, struct kldload_args *uap);
int kldunload(struct thread *td, struct kldunload_args *uap);
int kldunloadf(struct thread *td, struct kldunloadf_args *uap);
int kern_kldunload(struct thread *td, int fileid, int flags);
int kldfind(struct thread *td, struct kldfind_args *uap);
int kldnext(struct thread *td, struct kldnext_args *uap);
int kldstat(struct thread *td, struct kldstat_args *uap);
int kldfirstmod(struct thread *td, struct kldfirstmod_args *uap);
int kldsym(struct thread *td, struct kldsym_args *uap);
__END_DECLS
#endif  // !HALVERN_BOARD
