// The kernel linker: the set of linked kernel files, their dependencies on
// modules with version ranges, the search path and hint files, start-up
// records, sysctl nodes and modules of each file, and the kld system calls.

#include "sys/linker.h"

#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/mutex.h"
#include "sys/namei.h"
#include "sys/preload.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/veriexec.h"

// Three lists carry the state: linker_files holds the linked files, found_modules maps a module
// name and version to the file providing it, and classes holds the file formats, asked in turn to
// load or link a file. A load turns a name into a path (linker_search_module, linker_search_kld)
// and passes it through linker_load_file to a class; linker_load_dependencies brings in what the
// file's metadata asks for and records what it provides. Each entry in a file's deps stands for
// one reference on another file, given back by linker_file_unload. linker_preload does this work
// for files already in memory at boot.
MALLOC_DEFINE(M_LINKER, "linker", "kernel linker");

linker_file_t linker_kernel_file;
// Directories are separated by semicolons and tried from left to right, so the first one that has
// a match wins.
char linker_path[MAXPATHLEN] = "/boot/kernel;/boot/modules;/modules;/boot;/";
TUNABLE_STR("module_path", linker_path, sizeof linker_path);

SYSCTL_STRING(_kern, OID_AUTO, module_path, CTLFLAG_RW, linker_path, sizeof linker_path,
              "module load search path");

namespace {

// One module version provided by a linked file. The name points into the container's metadata and
// is not copied, so the entry must go before the file's memory does; linker_file_unload keeps that
// order.
struct modlist {
  tailq_entry<modlist> link;
  linker_file_t container;
  const char *name;
  int version;
};
using modlist_list = tailq<modlist, &modlist::link>;
// The registered classes, in registration order.
struct class_entry {
  linker_class_t cls;
  tailq_entry<class_entry> link;
};
using class_list = tailq<class_entry, &class_entry::link>;
using preload_list = tailq<linker_file, &linker_file::loaded>;

class_list classes;
linker_file_list linker_files;
modlist_list found_modules;
// Guards linker_files and next_file_id. The find functions release it before they return, so it
// does not protect the file they hand back; the system calls hold Giant around such use.
struct mtx kld_mtx;
// Ids start at 1 because 0 has its own meaning in the system calls: in kldnext the start and end
// of the list, in kldsym a search of all files.
int next_file_id = 1;
int linker_no_more_classes;
const char linker_hintfile[] = "linker.hints";
// The name is tried as given first, then with ".ko"; the null entry ends the loop in
// linker_lookup_file.
const char *const linker_ext_list[] = {"", ".ko", nullptr};

void *uptr(uint32_t a) { return reinterpret_cast<void *>(static_cast<uintptr_t>(a)); }

// Linking is refused at a raised securelevel unless veriexec is active. Both loading and unloading
// ask this.
bool secure_refusal() { return securelevel > 0 && (veriexec_state & VERIEXEC_STATE_ACTIVE) == 0; }

// ---- the module list ------------------------------------------------------

modlist *modlist_lookup(const char *name, int ver) {
  for (modlist *mod = found_modules.first(); mod != nullptr; mod = modlist_list::next(mod))
    if (strcmp(mod->name, name) == 0 && (ver == 0 || mod->version == ver)) return mod;
  return nullptr;
}

// The preferred version wins at once, without a range check; otherwise the highest version within
// the range is taken. With versions 1, 3 and 5 present, a range of 1 to 4 and a preferred version
// of 2, the result is 3. Without version information any version will do.
modlist *modlist_lookup2(const char *name, const struct mod_depend *verinfo) {
  if (verinfo == nullptr) return modlist_lookup(name, 0);
  modlist *bestmod = nullptr;
  for (modlist *mod = found_modules.first(); mod != nullptr; mod = modlist_list::next(mod)) {
    if (strcmp(mod->name, name) != 0) continue;
    int ver = mod->version;
    if (ver == verinfo->md_ver_preferred) return mod;
    if (ver >= verinfo->md_ver_minimum && ver <= verinfo->md_ver_maximum &&
        (bestmod == nullptr || ver > bestmod->version))
      bestmod = mod;
  }
  return bestmod;
}

modlist *modlist_newmodule(const char *modname, int version, linker_file_t container) {
  // M_NOWAIT does not sleep but may fail, and a failure stops the system.
  auto *mod = static_cast<modlist *>(malloc(sizeof(modlist), M_LINKER, M_NOWAIT | M_ZERO));
  if (mod == nullptr) panic("no memory for module list");
  mod->container = container;
  mod->name = modname;
  mod->version = version;
  found_modules.insert_tail(mod);
  return mod;
}

// The records of a file's "modmetadata_set", or an empty range.
struct metadata_range {
  struct mod_metadata **start = nullptr, **stop = nullptr;
  struct mod_metadata **begin() const { return start; }
  struct mod_metadata **end() const { return stop; }
};

metadata_range file_metadata(linker_file_t lf) {
  metadata_range r;
  if (linker_file_lookup_set(lf, MDT_SETNAME, &r.start, &r.stop, nullptr) != 0) r.start = r.stop = nullptr;
  return r;
}

void linker_addmodules(linker_file_t lf, struct mod_metadata **start, struct mod_metadata **stop, int preload) {
  for (struct mod_metadata **mdp = start; mdp < stop; mdp++) {
    struct mod_metadata *mp = *mdp;
    if (mp->md_type != MDT_VERSION) continue;
    const char *modname = mp->md_cval;
    int ver = static_cast<const mod_version *>(mp->md_data)->mv_version;
    // The same name with another version is a separate entry. An exact duplicate is reported and
    // skipped, so the file registered first stays the provider.
    if (modlist_lookup(modname, ver) != nullptr) {
      printf("module %s already present!\n", modname);
      continue;
    }
    (void)preload;
    modlist_newmodule(modname, ver, lf);
  }
}

// Whether the file provides a version record of that name itself.
bool provides_itself(metadata_range md, const char *name) {
  for (struct mod_metadata *nmp : md)
    if (nmp->md_type == MDT_VERSION && strcmp(nmp->md_cval, name) == 0) return true;
  return false;
}

// ---- files ----------------------------------------------------------------

int linker_file_sysctl_set(linker_file_t lf, bool reg) {
  struct sysctl_oid **start, **stop;
  // Having no such set is normal for a file and counts as success.
  if (linker_file_lookup_set(lf, "sysctl_set", &start, &stop, nullptr) != 0) return 0;
  for (struct sysctl_oid **oidp = start; oidp < stop; oidp++) {
    if (reg)
      sysctl_register_oid(*oidp);
    else
      sysctl_unregister_oid(*oidp);
  }
  return 0;
}

// Runs the records of a start-up set in sorted order; descending for the
// unload records.
void run_sysinit_set(linker_file_t lf, const char *set, bool descending) {
  struct sysinit **start, **stop;
  if (linker_file_lookup_set(lf, set, &start, &stop, nullptr) != 0) return;
  // Orders by subsystem, then by order within it. For descending runs the operands are swapped, so
  // that unloading undoes things in the reverse order of loading.
  auto before = [descending](struct sysinit *a, struct sysinit *b) {
    if (descending) {
      struct sysinit *t = a;
      a = b;
      b = t;
    }
    return a->subsystem < b->subsystem || (a->subsystem == b->subsystem && a->order < b->order);
  };
  // Sorts the file's own pointer array in place by exchanges. Ascending, the (subsystem, order)
  // pairs (3,1), (1,2), (1,0) become (1,0), (1,2), (3,1). Records with equal keys have no promised
  // order.
  for (struct sysinit **sipp = start; sipp < stop; sipp++) {
    for (struct sysinit **xipp = sipp + 1; xipp < stop; xipp++) {
      if (before(*xipp, *sipp)) {
        struct sysinit *save = *sipp;
        *sipp = *xipp;
        *xipp = save;
      }
    }
  }
  for (struct sysinit **sipp = start; sipp < stop; sipp++) {
    if ((*sipp)->subsystem == SI_SUB_DUMMY) continue;
    (*(*sipp)->func)(const_cast<void *>((*sipp)->udata));
  }
}

char *concat3(const char *a, const char *b, const char *c) {
  size_t la = strlen(a), lb = strlen(b), lc = strlen(c);
  auto *p = static_cast<char *>(malloc(la + lb + lc + 1, M_LINKER, M_WAITOK));
  bcopy(a, p, la);
  bcopy(b, p + la, lb);
  bcopy(c, p + la + lb, lc);
  p[la + lb + lc] = '\0';
  return p;
}

// A path built from a directory, a name and a suffix, if it is a regular
// file.
char *linker_lookup_file(const char *dir, int dirlen, const char *name, int namelen, int64_t *mtime_sec,
                         int64_t *mtime_nsec) {
  for (const char *const *cpp = linker_ext_list; *cpp != nullptr; cpp++) {
    size_t extlen = strlen(*cpp);
    // A separator is added unless the directory already ends in one; an empty directory also gets
    // one and so means the root. "/boot/kernel" and "foo" give 12 + 1 + 3 = 16 characters, and 19
    // on the second round with ".ko".
    bool sep = dirlen > 0 && dir[dirlen - 1] == '/';
    size_t len = static_cast<size_t>(dirlen) + (sep ? 0 : 1) + static_cast<size_t>(namelen) + extlen;
    auto *result = static_cast<char *>(malloc(len + 1, M_LINKER, M_WAITOK));
    size_t at = 0;
    bcopy(dir, result, static_cast<size_t>(dirlen));
    at = static_cast<size_t>(dirlen);
    if (!sep) result[at++] = '/';
    bcopy(name, result + at, static_cast<size_t>(namelen));
    at += static_cast<size_t>(namelen);
    bcopy(*cpp, result + at, extlen);
    result[len] = '\0';
    struct linker_vfile f;
    if (linker_vfile_open(result, 0, &f) == 0) {
      // The type is saved before the close. A directory or device of that name is passed over and
      // the next suffix is tried. The caller owns the returned string.
      bool regular = f.regular;
      if (mtime_sec != nullptr) *mtime_sec = f.mtime_sec;
      if (mtime_nsec != nullptr) *mtime_nsec = f.mtime_nsec;
      linker_vfile_close(&f);
      if (regular) return result;
    }
    free(result, M_LINKER);
  }
  return nullptr;
}

// Copies byte by byte, so the value may lie at any address in the hints buffer.
int32_t get_int(const uint8_t *p) {
  int32_t v;
  bcopy(p, &v, sizeof v);
  return v;
}

// The file of a module through a directory's hint file, or NULL.
char *linker_hints_lookup(const char *path, int pathlen, const char *modname, int modnamelen,
                          const struct mod_depend *verinfo) {
  bool sep = pathlen > 0 && path[pathlen - 1] == '/';
  char dir[MAXPATHLEN];
  // The directory is copied into a fixed buffer with room for a NUL, as the caller's piece of the
  // search path ends at a semicolon or at the end of the string.
  if (pathlen >= MAXPATHLEN) return nullptr;
  bcopy(path, dir, static_cast<size_t>(pathlen));
  dir[pathlen] = '\0';
  char *pathbuf = concat3(dir, sep ? "" : "/", linker_hintfile);
  char *result = nullptr;
  uint8_t *hints = nullptr;
  int64_t size, hsec = 0, hnsec = 0;
  const uint8_t *bestrec = nullptr;
  int bestver = 0;
  bool exact = false;
  struct linker_vfile f = {};
  if (linker_vfile_open(pathbuf, 0, &f) != 0) goto bad;
  if (!f.regular) goto bad;
  size = f.size;
  hsec = f.mtime_sec;
  hnsec = f.mtime_nsec;
  if (size > LINKER_HINTS_MAX) {
    printf("hints file too large %ld\n", static_cast<long>(size));
    goto bad;
  }
  {
    hints = static_cast<uint8_t *>(malloc(static_cast<size_t>(size) + 1, M_TEMP, M_WAITOK));
    size_t resid = 0;
    if (linker_vfile_read(&f, 0, hints, static_cast<size_t>(size), &resid) != 0) goto bad;
    if (resid != 0) {
      printf("can't read %d\n", static_cast<int>(resid));
      goto bad;
    }
    if (size < 4 || get_int(hints) != LINKER_HINTS_VERSION) {
      printf("hints file version mismatch %d\n", size < 4 ? 0 : get_int(hints));
      goto bad;
    }
    const uint8_t *cp = hints + 4, *recend = hints + size;
    // Each record is a 4-byte length and that many bytes, of which the first four are the type. A
    // length below 4 or past the end of the file stops the scan; a match found before that still
    // counts.
    while (cp + 8 <= recend) {
      int reclen = get_int(cp);
      const uint8_t *rec = cp + 4;
      if (reclen < 4 || reclen > recend - rec) break;
      const uint8_t *next = rec + reclen;
      int ival = get_int(rec);
      const uint8_t *p = rec + 4;
      if (ival == MDT_VERSION) {
        int clen = *p++;
        if (clen > next - p) break;
        if (clen == modnamelen && bcmp(p, modname, static_cast<size_t>(clen)) == 0) {
          p += clen;
          // The version number is aligned to 4 bytes. In the first record the name starts at
          // offset 13: a 3-letter name ends at 16, where the version follows directly, while a
          // 4-letter name ends at 17 and the version is at 20.
          p = hints + ((p - hints + 3) & ~3);  // padding counted from the file start
          // Four bytes of version and one byte of file name length must still fit in the record.
          if (next - p < 5) break;
          ival = get_int(p);
          p += 4;
          // The file name: its length byte, then the name, inside the record.
          if (*p >= next - p) break;
          // Without version information the first record of that name is taken; a preferred
          // version also ends the search.
          if (verinfo == nullptr || ival == verinfo->md_ver_preferred) {
            bestrec = p;
            exact = true;
            break;
          }
          // Keeps the highest version in the range seen so far. As bestver starts at 0, a version
          // must be above 0 to be chosen here.
          if (ival >= verinfo->md_ver_minimum && ival <= verinfo->md_ver_maximum && ival > bestver) {
            bestrec = p;
            bestver = ival;
          }
        }
      }
      cp = next;
    }
  }
  linker_vfile_close(&f);  // before the found file is looked up beside it
  // A record names a file in the same directory. If that file is gone the result stays null and
  // the module name is not tried as a file name, so the caller moves on to the next directory.
  if (bestrec != nullptr) {
    int len = *bestrec;
    int64_t fsec = 0, fnsec = 0;
    result = linker_lookup_file(dir, pathlen, reinterpret_cast<const char *>(bestrec + 1), len, &fsec, &fnsec);
    if (result != nullptr && (fsec > hsec || (fsec == hsec && fnsec > hnsec)))
      printf("warning: KLD '%s' is newer than the linker.hints file\n", result);
  }
  (void)exact;
bad:
  linker_vfile_close(&f);
  free(pathbuf, M_LINKER);
  if (hints != nullptr) free(hints, M_TEMP);
  // Nothing from the hints: try the module name as a file name.
  if (result == nullptr && bestrec == nullptr)
    result = linker_lookup_file(dir, pathlen, modname, modnamelen, nullptr, nullptr);
  return result;
}

// Sends the unload request to a file's modules; the first refusal stops.
int unload_modules(linker_file_t file, int flags) {
  modules_xlock();
  // The modules lock is released around module_unload, which calls into the module. The next entry
  // is read before module_release, after which mod may no longer exist.
  for (module *mod = file->modules.first(); mod != nullptr;) {
    modules_xunlock();
    int error = module_unload(mod, flags);
    modules_xlock();
    if (error) {
      modules_xunlock();
      return error;
    }
    module *next = file_module_list::next(mod);
    module_release(mod);
    mod = next;
  }
  modules_xunlock();
  return 0;
}

}  // namespace

// ---- the class interface ---------------------------------------------------

KOBJ_METHOD_DEFINE(linker_lookup_symbol, kobj_error_method);
// A class that leaves out one of these methods gets kobj_error_method, so a call through it
// returns an error. Callers rely on that: a failed set lookup, for instance, is treated as a file
// without that set.
KOBJ_METHOD_DEFINE(linker_symbol_values, kobj_error_method);
KOBJ_METHOD_DEFINE(linker_search_symbol, kobj_error_method);
KOBJ_METHOD_DEFINE(linker_unload, kobj_error_method);
KOBJ_METHOD_DEFINE(linker_load_file, kobj_error_method);
KOBJ_METHOD_DEFINE(linker_link_preload, kobj_error_method);
KOBJ_METHOD_DEFINE(linker_link_preload_finish, kobj_error_method);
KOBJ_METHOD_DEFINE(linker_lookup_set, kobj_error_method);
KOBJ_METHOD_DEFINE(linker_each_function_name, kobj_error_method);

// ---- start-up -------------------------------------------------------------

extern "C" void linker_init(void *) {
  mtx_init(&kld_mtx, "kernel linker", nullptr, MTX_DEF);
  classes.foreach_safe([](class_entry *ce) { free(ce, M_LINKER); });
  classes.init();
  linker_files.init();
  found_modules.init();
  next_file_id = 1;
  linker_no_more_classes = 0;
  linker_kernel_file = nullptr;
}
// Runs first in SI_SUB_KLD, before classes are added and before linker_preload at SI_ORDER_MIDDLE.
// A class must be registered before that middle step to be offered the preloaded files.
SYSINIT(linker, SI_SUB_KLD, SI_ORDER_FIRST, linker_init, nullptr);

extern "C" void linker_stop_class_add(void *) { linker_no_more_classes = 1; }
SYSINIT(linker_class, SI_SUB_KLD, SI_ORDER_ANY, linker_stop_class_add, nullptr);

extern "C" int linker_add_class(linker_class_t lc) {
  // Closed by linker_stop_class_add near the end of SI_SUB_KLD; the list of classes does not grow
  // after that.
  if (linker_no_more_classes == 1) return EPERM;
  auto *ce = static_cast<class_entry *>(malloc(sizeof(class_entry), M_LINKER, M_WAITOK | M_ZERO));
  kobj_class_compile(lc);
  lc->refs++;  // a registered class keeps its compiled methods
  ce->cls = lc;
  classes.insert_tail(ce);
  return 0;
}

extern "C" const char *linker_basename(const char *path) {
  // "/boot/kernel/foo.ko" gives "foo.ko". If nothing follows the last slash, the result is that
  // slash, not an empty string. The result points into the argument.
  const char *filename = strrchr(path, '/');
  if (filename == nullptr) return path;
  if (filename[1] != '\0') filename++;
  return filename;
}

extern "C" char *linker_strdup(const char *str) {
  size_t n = strlen(str) + 1;
  auto *p = static_cast<char *>(malloc(n, M_LINKER, M_WAITOK));
  bcopy(str, p, n);
  return p;
}

// Creates the file object with one reference, which belongs to the caller, and puts it on
// linker_files at once, so it can be found before it is fully linked.
extern "C" linker_file_t linker_make_file(const char *pathname, linker_class_t lc) {
  const char *filename = linker_basename(pathname);
  auto *lf = reinterpret_cast<linker_file_t>(kobj_create(lc, M_LINKER, M_WAITOK));
  if (lf == nullptr) return nullptr;
  lf->refs = 1;
  lf->userrefs = 0;
  lf->flags = 0;
  lf->filename = linker_strdup(filename);
  lf->pathname = linker_strdup(pathname);
  mtx_lock(&kld_mtx);
  // Searches again after each step until no file has the id. With ids 1 and 2 in use and
  // next_file_id at 2, the new file gets 3. The counter is not moved past the id it hands out, so
  // the id of the newest file can come back after that file is unloaded.
  for (;;) {
    bool taken = false;
    for (linker_file *f = linker_files.first(); f != nullptr; f = linker_file_list::next(f))
      if (f->id == next_file_id) taken = true;
    if (!taken) break;
    next_file_id++;
  }
  lf->id = next_file_id;
  lf->ndeps = 0;
  lf->deps = nullptr;
  lf->common_first = nullptr;
  // common_last points at the link to fill next, at first the head itself, so appending needs no
  // special case for an empty list.
  lf->common_last = &lf->common_first;
  lf->modules.init();
  linker_files.insert_tail(lf);
  mtx_unlock(&kld_mtx);
  return lf;
}

extern "C" linker_file_t linker_find_file_by_name(const char *filename) {
  // Built before the mutex is taken, because the allocation may sleep. A search for "foo" finds a
  // file called "foo.ko" as well as one called "foo".
  char *koname = concat3(filename, ".ko", "");
  linker_file_t found = nullptr;
  mtx_lock(&kld_mtx);
  for (linker_file *lf = linker_files.first(); lf != nullptr; lf = linker_file_list::next(lf)) {
    if (strcmp(lf->filename, koname) == 0 || strcmp(lf->filename, filename) == 0) {
      found = lf;
      break;
    }
  }
  mtx_unlock(&kld_mtx);
  free(koname, M_LINKER);
  return found;
}

extern "C" linker_file_t linker_find_file_by_id(int fileid) {
  linker_file_t found = nullptr;
  mtx_lock(&kld_mtx);
  for (linker_file *lf = linker_files.first(); lf != nullptr; lf = linker_file_list::next(lf)) {
    if (lf->id == fileid) {
      found = lf;
      break;
    }
  }
  mtx_unlock(&kld_mtx);
  return found;
}

// Records the dependency without touching dep->refs: the caller must already own one reference,
// which passes to the list. The array grows by one on every call, and its order is the order in
// which linker_file_lookup_symbol searches.
extern "C" int linker_file_add_dependency(linker_file_t file, linker_file_t dep) {
  auto *newdeps = static_cast<linker_file_t *>(
      malloc(static_cast<size_t>(file->ndeps + 1) * sizeof(linker_file_t), M_LINKER, M_WAITOK | M_ZERO));
  if (newdeps == nullptr) return ENOMEM;
  if (file->deps != nullptr) {
    bcopy(file->deps, newdeps, static_cast<size_t>(file->ndeps) * sizeof(linker_file_t));
    free(file->deps, M_LINKER);
  }
  file->deps = newdeps;
  file->deps[file->ndeps] = dep;
  file->ndeps++;
  return 0;
}

extern "C" int linker_file_lookup_set(linker_file_t file, const char *name, void *firstp, void *lastp,
                                      int *countp) {
  int error = LINKER_LOOKUP_SET(file, name, static_cast<void ***>(firstp), static_cast<void ***>(lastp), countp);
  return error;
}

extern "C" void linker_file_register_sysctls(linker_file_t lf) { linker_file_sysctl_set(lf, true); }
extern "C" void linker_file_unregister_sysctls(linker_file_t lf) { linker_file_sysctl_set(lf, false); }
extern "C" void linker_file_sysinit(linker_file_t lf) { run_sysinit_set(lf, "sysinit_set", false); }
extern "C" void linker_file_sysuninit(linker_file_t lf) { run_sysinit_set(lf, "sysuninit_set", true); }

extern "C" int linker_file_register_modules(linker_file_t lf) {
  struct mod_metadata **start, **stop;
  if (linker_file_lookup_set(lf, MDT_SETNAME, &start, &stop, nullptr) != 0) {
    // The running kernel's own records are the kernel's linker set.
    if (lf != linker_kernel_file) return 0;
    start = SET_BEGIN(modmetadata_set);
    stop = SET_LIMIT(modmetadata_set);
  }
  int first_error = 0;
  for (struct mod_metadata **mdp = start; mdp < stop; mdp++) {
    if ((*mdp)->md_type != MDT_MODULE) continue;
    auto *moddata = static_cast<const moduledata_t *>((*mdp)->md_data);
    int error = module_register(moddata, lf);
    if (error) {
      printf("Module %s failed to register: %d\n", moddata->name, error);
      // One failing module does not keep the rest from registering; the first error is what the
      // caller sees.
      if (first_error == 0) first_error = error;
    }
  }
  return first_error;
}

extern "C" void linker_init_kernel_modules(void *) {
  if (linker_kernel_file != nullptr) linker_file_register_modules(linker_kernel_file);
}
SYSINIT(linker_kernel, SI_SUB_KLD, SI_ORDER_ANY, linker_init_kernel_modules, nullptr);

extern "C" void linker_preload(void *) {
  // Both lists use the same link inside linker_file, so a file must be removed from one before it
  // is inserted in the other.
  preload_list loaded_files, depended_files;
  loaded_files.init();
  depended_files.init();

  caddr_t modptr = nullptr;
  while ((modptr = preload_search_next_name(modptr)) != nullptr) {
    const char *modname = preload_search_info(modptr, MODINFO_NAME);
    const char *modtype = preload_search_info(modptr, MODINFO_TYPE);
    if (modname == nullptr) {
      printf("Preloaded module at %p does not have a name!\n", modptr);
      continue;
    }
    if (modtype == nullptr) {
      printf("Preloaded module at %p does not have a type!\n", modptr);
      continue;
    }
    if (bootverbose) printf("Preloaded %s \"%s\" at %p.\n", modtype, modname, modptr);
    linker_file_t lf = nullptr;
    // The classes are tried in registration order until one accepts the file. lf is reset after a
    // refusal, so a file that no class takes is left out.
    for (class_entry *ce : iterate(classes)) {
      if (LINKER_LINK_PRELOAD(ce->cls, modname, &lf) == 0) break;
      lf = nullptr;
    }
    if (lf != nullptr) loaded_files.insert_tail(lf);
  }

  // The running kernel's version records first.
  if (linker_kernel_file != nullptr) {
    metadata_range md = file_metadata(linker_kernel_file);
    if (md.start == nullptr) md = {SET_BEGIN(modmetadata_set), SET_LIMIT(modmetadata_set)};
    linker_addmodules(linker_kernel_file, md.start, md.stop, 1);
  }

  // Order the files: a file goes once all its dependencies are present.
restart:
  // Each file moved or dropped restarts the scan, since the list has changed and new versions may
  // satisfy a file passed over earlier. If B needs A and comes first, the first scan skips B and
  // moves A, and the second moves B. The loop ends when a whole scan changes nothing.
  for (linker_file *lf = loaded_files.first(); lf != nullptr; lf = preload_list::next(lf)) {
    metadata_range md = file_metadata(lf);
    bool resolves = true;
    for (struct mod_metadata *mp : md) {
      if (mp->md_type != MDT_DEPEND) continue;
      if (provides_itself(md, mp->md_cval)) continue;
      if (modlist_lookup2(mp->md_cval, static_cast<const mod_depend *>(mp->md_data)) == nullptr) {
        resolves = false;
        break;
      }
    }
    if (!resolves) continue;
    for (struct mod_metadata *mp : md) {
      if (mp->md_type != MDT_VERSION) continue;
      int ver = static_cast<const mod_version *>(mp->md_data)->mv_version;
      // Another file already provides this version, so the whole file is dropped. It is removed
      // from the list first, because unloading frees it.
      if (modlist_lookup(mp->md_cval, ver) != nullptr) {
        printf("module %s already present!\n", mp->md_cval);
        loaded_files.remove(lf);
        linker_file_unload(lf, LINKER_UNLOAD_FORCE);
        goto restart;
      }
    }
    linker_addmodules(lf, md.start, md.stop, 1);
    loaded_files.remove(lf);
    depended_files.insert_tail(lf);
    goto restart;
  }

  // What is left depends on something that no file provides, or on files that wait for each other.
  while (linker_file *lf = loaded_files.first()) {
    loaded_files.remove(lf);
    printf("KLD file %s is missing dependencies\n", lf->filename);
    linker_file_unload(lf, LINKER_UNLOAD_FORCE);
  }

  // Files come in dependency order here, so the files one relies on have been handled before it.
  while (linker_file *lf = depended_files.first()) {
    depended_files.remove(lf);
    if (linker_kernel_file != nullptr) {
      linker_kernel_file->refs++;
      if (linker_file_add_dependency(lf, linker_kernel_file) != 0) panic("cannot add dependency");
    }
    // Counts as a load by the user, so that kldunload accepts the file.
    lf->userrefs++;
    metadata_range md = file_metadata(lf);
    for (struct mod_metadata *mp : md) {
      if (mp->md_type != MDT_DEPEND) continue;
      if (provides_itself(md, mp->md_cval)) continue;
      modlist *mod = modlist_lookup2(mp->md_cval, static_cast<const mod_depend *>(mp->md_data));
      if (mod == nullptr) continue;
      mod->container->refs++;
      if (linker_file_add_dependency(lf, mod->container) != 0) panic("cannot add dependency");
    }
    // Comes after the dependencies are recorded, because linker_file_lookup_symbol finds outside
    // symbols through deps.
    int error = LINKER_LINK_PRELOAD_FINISH(lf);
    if (error) {
      printf("KLD file %s - could not finalize loading\n", lf->filename);
      linker_file_unload(lf, LINKER_UNLOAD_FORCE);
      continue;
    }
    linker_file_register_modules(lf);
    struct sysinit **si_start, **si_stop;
    // At boot the start-up records are merged into the system's own sequence and run in their
    // turn; linker_load_file runs them at once instead.
    if (linker_file_lookup_set(lf, "sysinit_set", &si_start, &si_stop, nullptr) == 0)
      sysinit_add(si_start, si_stop);
    linker_file_register_sysctls(lf);
    lf->flags |= LINKER_FILE_LINKED;
  }
}
SYSINIT(preload, SI_SUB_KLD, SI_ORDER_MIDDLE, linker_preload, nullptr);

// ---- loading ----------------------------------------------------------------

extern "C" int linker_load_file(const char *filename, linker_file_t *result) {
  if (secure_refusal()) return EPERM;
  // A file that is already linked gains a reference and is returned as it is, without running its
  // start-up records again.
  linker_file_t lf = linker_find_file_by_name(filename);
  if (lf != nullptr) {
    lf->refs++;
    *result = lf;
    return 0;
  }
  bool foundfile = false;
  for (class_entry *ce : iterate(classes)) {
    int error = LINKER_LOAD_FILE(ce->cls, filename, &lf);
    // Success is judged by lf, not by the error code; lf is null when the loop begins.
    if (lf != nullptr) {
      error = linker_file_register_modules(lf);
      // A module that is registered already makes the load fail; other registration errors leave
      // the file linked. LINKER_FILE_LINKED is not yet set, so the unload does not run shutdown
      // records for start-up records that have not run.
      if (error == EEXIST) {
        linker_file_unload(lf, LINKER_UNLOAD_FORCE);
        return EEXIST;
      }
      linker_file_register_sysctls(lf);
      linker_file_sysinit(lf);
      lf->flags |= LINKER_FILE_LINKED;
      *result = lf;
      return 0;
    }
    // Tells a file that exists but that no class could load (ENOEXEC) from one that no class found
    // (ENOENT).
    if (error != ENOENT) foundfile = true;
  }
  return foundfile ? ENOEXEC : ENOENT;
}

extern "C" char *linker_search_kld(const char *name) {
  // A name with a slash is taken as a path and is not looked up in the search path or checked
  // here.
  if (strchr(name, '/') != nullptr) return linker_strdup(name);
  int len = static_cast<int>(strlen(name));
  for (const char *ep = linker_path; *ep != '\0';) {
    const char *cp = ep;
    while (*ep != '\0' && *ep != ';') ep++;
    char *result = linker_lookup_file(cp, static_cast<int>(ep - cp), name, len, nullptr, nullptr);
    if (result != nullptr) return result;
    if (*ep == ';') ep++;
  }
  return nullptr;
}

extern "C" char *linker_search_module(const char *modname, int modnamelen, const struct mod_depend *verinfo) {
  for (const char *ep = linker_path; *ep != '\0';) {
    const char *cp = ep;
    while (*ep != '\0' && *ep != ';') ep++;
    // Each directory is searched through its hints file, with the plain module name as fallback,
    // before the next directory is tried. The caller frees the result.
    char *result = linker_hints_lookup(cp, static_cast<int>(ep - cp), modname, modnamelen, verinfo);
    if (result != nullptr) return result;
    if (*ep == ';') ep++;
  }
  return nullptr;
}

// Loads by module name or, when modname is null, by file name. A module that is already present
// gives EEXIST and no reference; linker_reference_module is the call that accepts it.
extern "C" int linker_load_module(const char *kldname, const char *modname, linker_file_t parent,
                                  const struct mod_depend *verinfo, linker_file_t *lfpp) {
  char *pathname;
  if (modname != nullptr) {
    if (modlist_lookup2(modname, verinfo) != nullptr) return EEXIST;
    if (kldname != nullptr)
      pathname = linker_strdup(kldname);
    else if (rootvnode == nullptr)
      pathname = nullptr;
    else
      pathname = linker_search_module(modname, static_cast<int>(strlen(modname)), verinfo);
  } else {
    pathname = linker_search_kld(kldname);
  }
  if (pathname == nullptr) return ENOENT;
  int error = 0;
  linker_file_t lfdep = nullptr;
  // Compares the last path component alone, so a file of the same name from another directory
  // counts as already loaded.
  if (linker_find_file_by_name(linker_basename(pathname)) != nullptr) {
    error = EEXIST;
  } else if ((error = linker_load_file(pathname, &lfdep)) == 0) {
    // The file may have been found by its name without providing the wanted version. It is then
    // unloaded again and the module counts as not found.
    if (modname != nullptr && verinfo != nullptr && modlist_lookup2(modname, verinfo) == nullptr) {
      linker_file_unload(lfdep, LINKER_UNLOAD_FORCE);
      error = ENOENT;
    } else {
      // The reference that came with the load passes to the parent, which gives it back when it is
      // unloaded.
      if (parent != nullptr) error = linker_file_add_dependency(parent, lfdep);
      if (error == 0 && lfpp != nullptr) *lfpp = lfdep;
    }
  }
  free(pathname, M_LINKER);
  return error;
}

extern "C" int linker_reference_module(const char *modname, const struct mod_depend *verinfo,
                                       linker_file_t *result) {
  modlist *mod = modlist_lookup2(modname, verinfo);
  if (mod != nullptr) {
    mod->container->refs++;
    *result = mod->container;
    return 0;
  }
  return linker_load_module(nullptr, modname, nullptr, verinfo, result);
}

extern "C" int linker_load_dependencies(linker_file_t lf) {
  if (linker_kernel_file != nullptr && lf != linker_kernel_file) {
    // The kernel comes first in deps, so its symbols are found before those of other modules. If a
    // later step fails, the references taken so far stay recorded in deps, and unloading lf
    // returns them.
    linker_kernel_file->refs++;
    int error = linker_file_add_dependency(lf, linker_kernel_file);
    if (error) return error;
  }
  metadata_range md = file_metadata(lf);
  if (md.start == nullptr) return 0;
  for (struct mod_metadata *mp : md) {
    // All provided versions are checked before any dependency is loaded, so a conflict is found
    // without pulling in other files.
    if (mp->md_type != MDT_VERSION) continue;
    int ver = static_cast<const mod_version *>(mp->md_data)->mv_version;
    modlist *mod = modlist_lookup(mp->md_cval, ver);
    if (mod != nullptr) {
      printf("interface %s.%d already present in the KLD '%s'!\n", mp->md_cval, ver, mod->container->filename);
      return EEXIST;
    }
  }
  for (struct mod_metadata *mp : md) {
    if (mp->md_type != MDT_DEPEND) continue;
    if (provides_itself(md, mp->md_cval)) continue;
    auto *verinfo = static_cast<const mod_depend *>(mp->md_data);
    modlist *mod = modlist_lookup2(mp->md_cval, verinfo);
    if (mod != nullptr) {
      mod->container->refs++;
      int error = linker_file_add_dependency(lf, mod->container);
      if (error) return error;
      continue;
    }
    // Loads the file that provides the module and makes it a dependency of lf. That file is found
    // through the search path and hints, since no linked file has the module.
    int error = linker_load_module(nullptr, mp->md_cval, lf, verinfo, nullptr);
    if (error) {
      printf("KLD %s: depends on %s - not available\n", lf->filename, mp->md_cval);
      return error;
    }
  }
  // Comes last, so the modules of a file whose dependencies failed are not offered to others.
  linker_addmodules(lf, md.start, md.stop, 0);
  return 0;
}

extern "C" int linker_file_unload(linker_file_t file, int flags) {
  if (secure_refusal()) return EPERM;
  // The modules are asked when the last reference is about to go. A refusal returns before the
  // count changes, so the file stays linked as it was.
  if (file->refs == 1) {
    int error = unload_modules(file, flags);
    if (error) return error;
  }
  file->refs--;
  if (file->refs > 0) return 0;

  for (modlist *ml = found_modules.first(), *next; ml != nullptr; ml = next) {
    // The successor is read before the entry is freed.
    next = modlist_list::next(ml);
    if (ml->container == file) {
      found_modules.remove(ml);
      free(ml, M_LINKER);
    }
  }
  // Shutdown records and sysctl removal belong to files whose linking was completed. They must run
  // while the file's code and data are still in memory, so before LINKER_UNLOAD.
  if (file->flags & LINKER_FILE_LINKED) {
    linker_file_sysuninit(file);
    linker_file_unregister_sysctls(file);
  }
  mtx_lock(&kld_mtx);
  linker_files.remove(file);
  mtx_unlock(&kld_mtx);
  if (file->deps != nullptr) {
    // Gives back one reference per entry. A dependency that nothing else uses is unloaded in turn,
    // together with its own dependencies.
    for (int i = 0; i < file->ndeps; i++) linker_file_unload(file->deps[i], flags);
    free(file->deps, M_LINKER);
    file->deps = nullptr;
  }
  for (common_symbol *cp = file->common_first, *next; cp != nullptr; cp = next) {
    next = cp->next;
    free(cp, M_LINKER);
  }
  LINKER_UNLOAD(file);
  free(file->filename, M_LINKER);
  free(file->pathname, M_LINKER);
  kobj_delete(reinterpret_cast<kobj_t>(file), M_LINKER);
  return 0;
}

// Looks in the file itself, then in its direct dependencies, and last creates storage for a common
// symbol. Returns 0 when the name is unknown.
extern "C" uintptr_t linker_file_lookup_symbol(linker_file_t file, const char *name, int deps) {
  c_linker_sym_t sym;
  linker_symval_t symval;
  size_t common_size = 0;
  if (LINKER_LOOKUP_SYMBOL(file, name, &sym) == 0) {
    LINKER_SYMBOL_VALUES(file, sym, &symval);
    // A symbol with value 0 but a size is a common one: it needs storage unless a dependency
    // defines it, so the size is kept for later.
    if (symval.value != 0) return symval.value;
    common_size = symval.size;
  }
  if (deps) {
    for (int i = 0; i < file->ndeps; i++) {
      // Passing 0 for deps keeps the search one level deep. A dependency that has the name as a
      // common symbol gives it storage there, and both files then share it.
      uintptr_t address = linker_file_lookup_symbol(file->deps[i], name, 0);
      if (address != 0) return address;
    }
  }
  if (common_size > 0) {
    // Storage created by an earlier lookup is used again, so each reference to the symbol gets the
    // same address.
    for (common_symbol *cp = file->common_first; cp != nullptr; cp = cp->next)
      if (strcmp(cp->name, name) == 0) return reinterpret_cast<uintptr_t>(cp->address);
    // One block holds the record, the storage rounded up to 4 bytes, and the name. A size of 6
    // takes 8 bytes, with the name right behind them. M_ZERO gives the symbol its zero start
    // value.
    size_t storage = (common_size + 3) & ~static_cast<size_t>(3);
    size_t namelen = strlen(name) + 1;
    auto *cp = static_cast<common_symbol *>(
        malloc(sizeof(common_symbol) + storage + namelen, M_LINKER, M_WAITOK | M_ZERO));
    cp->address = cp + 1;
    cp->name = static_cast<char *>(cp->address) + storage;
    bcopy(name, cp->name, namelen);
    cp->next = nullptr;
    *file->common_last = cp;
    file->common_last = &cp->next;
    return reinterpret_cast<uintptr_t>(cp->address);
  }
  return 0;
}

// ---- the debugger's lookups ----------------------------------------------

extern "C" int linker_ddb_lookup(const char *symstr, c_linker_sym_t *sym) {
  // Walks the list without kld_mtx, unlike kldsym: in a debugger, waiting for a mutex whose owner
  // is stopped would not end.
  for (linker_file *lf = linker_files.first(); lf != nullptr; lf = linker_file_list::next(lf))
    if (LINKER_LOOKUP_SYMBOL(lf, symstr, sym) == 0) return 0;
  return ENOENT;
}

extern "C" int linker_ddb_search_symbol(uintptr_t value, c_linker_sym_t *sym, long *diffp) {
  // Starts with the distance to address 0, so a symbol must be closer than that to count. If two
  // files report distances 0x40 and 0x10, the second wins. Without a match the result is ENOENT
  // and the distance is the value itself.
  unsigned long bestdiff = static_cast<unsigned long>(value);
  c_linker_sym_t best = nullptr;
  for (linker_file *lf = linker_files.first(); lf != nullptr; lf = linker_file_list::next(lf)) {
    c_linker_sym_t es;
    long diff;
    if (LINKER_SEARCH_SYMBOL(lf, value, &es, &diff) == 0 && es != nullptr &&
        static_cast<unsigned long>(diff) < bestdiff) {
      best = es;
      bestdiff = static_cast<unsigned long>(diff);
    }
    if (bestdiff == 0) break;
  }
  *sym = best;
  *diffp = static_cast<long>(bestdiff);
  return best != nullptr ? 0 : ENOENT;
}

extern "C" int linker_ddb_symbol_values(c_linker_sym_t sym, linker_symval_t *symval) {
  for (linker_file *lf = linker_files.first(); lf != nullptr; lf = linker_file_list::next(lf))
    if (LINKER_SYMBOL_VALUES(lf, sym, symval) == 0) return 0;
  return ENOENT;
}

// ---- kern.function_list ---------------------------------------------------

namespace {
int sysctl_kern_function_list_iterate(const char *name, void *opaque) {
  auto *req = static_cast<struct sysctl_req *>(opaque);
  // Sends the name with its NUL, which separates it from the next one; an empty string ends the
  // list.
  return SYSCTL_OUT(req, name, strlen(name) + 1);
}

int sysctl_kern_function_list(SYSCTL_HANDLER_ARGS) {
  (void)oidp, (void)arg1, (void)arg2;
  // The user's buffer is wired first because the names are copied out with kld_mtx held, when a
  // page fault could not be waited for.
  int error = sysctl_wire_old_buffer(req, 0);
  if (error) return error;
  mtx_lock(&kld_mtx);
  for (linker_file *lf = linker_files.first(); lf != nullptr; lf = linker_file_list::next(lf)) {
    error = LINKER_EACH_FUNCTION_NAME(lf, sysctl_kern_function_list_iterate, req);
    if (error) {
      mtx_unlock(&kld_mtx);
      return error;
    }
  }
  mtx_unlock(&kld_mtx);
  return SYSCTL_OUT(req, "", 1);
}
}  // namespace

SYSCTL_PROC(_kern, OID_AUTO, function_list, CTLFLAG_RD, nullptr, 0, sysctl_kern_function_list, nullptr,
            "kernel function list");

// ---- system calls -----------------------------------------------------------

extern "C" int kldload(struct thread *td, struct kldload_args *uap) {
  td->td_retval[0] = -1;
  mtx_lock(&Giant);
  int error = 0;
  char *pathname = nullptr;
  linker_file_t lf = nullptr;
  // With veriexec active a raised securelevel does not refuse the call, so error is reset below
  // before the superuser check.
  if ((error = securelevel_gt(td->td_ucred, 0)) != 0 && (veriexec_state & VERIEXEC_STATE_ACTIVE) == 0) goto out;
  error = 0;
  if ((error = suser(td)) != 0) goto out;
  pathname = static_cast<char *>(malloc(MAXPATHLEN, M_TEMP, M_WAITOK));
  if ((error = copyinstr(uptr(uap->file), pathname, MAXPATHLEN, nullptr)) != 0) goto out;
  {
    // A name with a "/" or a "." names a file; any other names a module.
    const char *kldname, *modname;
    if (strchr(pathname, '/') != nullptr || strchr(pathname, '.') != nullptr) {
      kldname = pathname;
      modname = nullptr;
    } else {
      kldname = nullptr;
      modname = pathname;
    }
    error = linker_load_module(kldname, modname, nullptr, nullptr, &lf);
  }
  if (error == 0) {
    // Marks the file as loaded by a user, which kern_kldunload requires. Files brought in as
    // dependencies do not get this count.
    lf->userrefs++;
    td->td_retval[0] = lf->id;
  }
out:
  if (pathname != nullptr) free(pathname, M_TEMP);
  mtx_unlock(&Giant);
  return error;
}

extern "C" int kern_kldunload(struct thread *td, int fileid, int flags) {
  mtx_lock(&Giant);
  int error;
  linker_file_t lf;
  if ((error = securelevel_gt(td->td_ucred, 0)) != 0 && (veriexec_state & VERIEXEC_STATE_ACTIVE) == 0) goto out;
  error = 0;
  if ((error = suser(td)) != 0) goto out;
  lf = linker_find_file_by_id(fileid);
  if (lf == nullptr) {
    error = ENOENT;
  } else if (lf->userrefs == 0) {
    printf("kldunload: attempt to unload file that was loaded by the kernel\n");
    error = EBUSY;
  } else {
    // The user's count is taken back before unloading, because after success lf may already be
    // freed. It is touched again just when the unload failed and the file is still there.
    lf->userrefs--;
    error = linker_file_unload(lf, flags);
    if (error) lf->userrefs++;
  }
out:
  mtx_unlock(&Giant);
  return error;
}

extern "C" int kldunload(struct thread *td, struct kldunload_args *uap) {
  return kern_kldunload(td, uap->fileid, LINKER_UNLOAD_NORMAL);
}

extern "C" int kldunloadf(struct thread *td, struct kldunloadf_args *uap) {
  if (uap->flags != LINKER_UNLOAD_NORMAL && uap->flags != LINKER_UNLOAD_FORCE) return EINVAL;
  return kern_kldunload(td, uap->fileid, uap->flags);
}

extern "C" int kldfind(struct thread *td, struct kldfind_args *uap) {
  td->td_retval[0] = -1;
  mtx_lock(&Giant);
  auto *pathname = static_cast<char *>(malloc(MAXPATHLEN, M_TEMP, M_WAITOK));
  int error = copyinstr(uptr(uap->file), pathname, MAXPATHLEN, nullptr);
  if (error == 0) {
    linker_file_t lf = linker_find_file_by_name(linker_basename(pathname));
    if (lf != nullptr)
      td->td_retval[0] = lf->id;
    else
      error = ENOENT;
  }
  free(pathname, M_TEMP);
  mtx_unlock(&Giant);
  return error;
}

extern "C" int kldnext(struct thread *td, struct kldnext_args *uap) {
  mtx_lock(&Giant);
  int error = 0;
  // An id of 0 asks for the first file, and a result of 0 means the end, so a caller can walk the
  // list by passing each result back in.
  if (uap->fileid == 0) {
    mtx_lock(&kld_mtx);
    linker_file *first = linker_files.first();
    td->td_retval[0] = first != nullptr ? first->id : 0;
    mtx_unlock(&kld_mtx);
  } else {
    linker_file_t lf = linker_find_file_by_id(uap->fileid);
    if (lf != nullptr) {
      linker_file *next = linker_file_list::next(lf);
      td->td_retval[0] = next != nullptr ? next->id : 0;
    } else {
      error = ENOENT;
    }
  }
  mtx_unlock(&Giant);
  return error;
}

extern "C" int kldstat(struct thread *td, struct kldstat_args *uap) {
  mtx_lock(&Giant);
  int error = 0;
  char *stat = static_cast<char *>(uptr(uap->stat));
  linker_file_t lf = linker_find_file_by_id(uap->fileid);
  int32_t version;
  if (lf == nullptr) {
    error = ENOENT;
    goto out;
  }
  if ((error = copyin(stat, &version, sizeof version)) != 0) goto out;
  // The caller states the size of its structure. The shorter layout is still accepted, and for it
  // the path name is not copied, as it would land beyond the caller's buffer.
  if (version != KLD_FILE_STAT_V1_SIZE && version != static_cast<int32_t>(sizeof(struct kld_file_stat))) {
    error = EINVAL;
    goto out;
  }
  {
    auto put_name = [&](const char *s, size_t at) {
      size_t n = strlen(s) + 1;
      if (n > MAXPATHLEN) n = MAXPATHLEN;
      return copyout(s, stat + at, n);
    };
    int32_t refs = lf->refs, id = lf->id;
    // Address and size are reported as 32-bit values, matching the 32-bit user pointers that uptr
    // converts.
    uint32_t address = static_cast<uint32_t>(lf->address), size = static_cast<uint32_t>(lf->size);
    if ((error = put_name(lf->filename, offsetof(kld_file_stat, name))) != 0) goto out;
    if ((error = copyout(&refs, stat + offsetof(kld_file_stat, refs), 4)) != 0) goto out;
    if ((error = copyout(&id, stat + offsetof(kld_file_stat, id), 4)) != 0) goto out;
    if ((error = copyout(&address, stat + offsetof(kld_file_stat, address), 4)) != 0) goto out;
    if ((error = copyout(&size, stat + offsetof(kld_file_stat, size), 4)) != 0) goto out;
    if (version == static_cast<int32_t>(sizeof(struct kld_file_stat)) &&
        (error = put_name(lf->pathname, offsetof(kld_file_stat, pathname))) != 0)
      goto out;
  }
  td->td_retval[0] = 0;
out:
  mtx_unlock(&Giant);
  return error;
}

extern "C" int kldfirstmod(struct thread *td, struct kldfirstmod_args *uap) {
  mtx_lock(&Giant);
  int error = 0;
  linker_file_t lf = linker_find_file_by_id(uap->fileid);
  if (lf != nullptr) {
    module *mp = lf->modules.first();
    td->td_retval[0] = mp != nullptr ? module_getid(mp) : 0;
  } else {
    error = ENOENT;
  }
  mtx_unlock(&Giant);
  return error;
}

extern "C" int kldsym(struct thread *td, struct kldsym_args *uap) {
  mtx_lock(&Giant);
  struct kld_sym_lookup lookup;
  char *symstr = nullptr;
  c_linker_sym_t sym;
  linker_symval_t symval;
  int error = copyin(uptr(uap->data), &lookup, sizeof lookup);
  if (error) goto out;
  // The structure's version field must equal its size, and lookup is the one command accepted.
  if (lookup.version != sizeof(lookup) || uap->cmd != KLDSYM_LOOKUP) {
    error = EINVAL;
    goto out;
  }
  symstr = static_cast<char *>(malloc(MAXPATHLEN, M_TEMP, M_WAITOK));
  if ((error = copyinstr(uptr(lookup.symname), symstr, MAXPATHLEN, nullptr)) != 0) goto out;
  if (uap->fileid != 0) {
    linker_file_t lf = linker_find_file_by_id(uap->fileid);
    if (lf == nullptr) {
      error = ENOENT;
    } else if (LINKER_LOOKUP_SYMBOL(lf, symstr, &sym) == 0 &&
               LINKER_SYMBOL_VALUES(lf, sym, &symval) == 0) {
      lookup.symvalue = static_cast<uint32_t>(symval.value);
      lookup.symsize = static_cast<uint32_t>(symval.size);
      error = copyout(&lookup, uptr(uap->data), sizeof lookup);
    } else {
      error = ENOENT;
    }
  } else {
    bool found = false;
    mtx_lock(&kld_mtx);
    // An id of 0 searches the files in list order and the first match wins. The result goes to the
    // user after kld_mtx is released, since copyout may fault and sleep.
    for (linker_file *lf = linker_files.first(); lf != nullptr; lf = linker_file_list::next(lf)) {
      if (LINKER_LOOKUP_SYMBOL(lf, symstr, &sym) == 0 &&
          LINKER_SYMBOL_VALUES(lf, sym, &symval) == 0) {
        lookup.symvalue = static_cast<uint32_t>(symval.value);
        lookup.symsize = static_cast<uint32_t>(symval.size);
        found = true;
        break;
      }
    }
    mtx_unlock(&kld_mtx);
    error = found ? copyout(&lookup, uptr(uap->data), sizeof lookup) : ENOENT;
  }
out:
  if (symstr != nullptr) free(symstr, M_TEMP);
  mtx_unlock(&Giant);
  return error;
}
