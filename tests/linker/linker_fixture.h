#pragma once
// A linker class for tests whose files carry native record sets, a file
// system of named files for the search path and hint files, and the
// start-up of the registries the linker needs.

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "env/console_capture.h"
#include "kernel_names.h"
#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/kernel.h"
#include "sys/linker.h"
#include "sys/namei.h"
#include "sys/module.h"
#include "sys/preload.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "support/user_memory.h"

namespace fixture {

inline void kern_free_linker(char *p) { kern_free(p, M_LINKER); }

// A file the test class can make: its records.
struct image {
  std::vector<struct mod_metadata *> md;
  std::map<std::string, uintptr_t> syms;  // what the file's symbols resolve to
};

struct test_file {
  struct linker_file base;
  const image *img;
};

inline std::map<std::string, const image *> &disk_images() {
  static std::map<std::string, const image *> m;
  return m;
}
inline std::map<std::string, const image *> &preloaded_images() {
  static std::map<std::string, const image *> m;
  return m;
}

// The file system the linker's file access sees (linker_files.cc puts
// these in place of the vnode calls).
struct node {
  std::string data;
  int64_t mtime = 100;
};
inline std::map<std::string, node> &files() {
  static std::map<std::string, node> m;
  return m;
}
inline std::vector<std::string> &stat_calls() {
  static std::vector<std::string> v;
  return v;
}

inline int t_lookup_symbol(linker_file_t lf, const char *name, c_linker_sym_t *sym) {
  auto *tf = reinterpret_cast<test_file *>(lf);
  if (tf->img == nullptr) return ENOENT;
  auto it = tf->img->syms.find(name);
  if (it == tf->img->syms.end()) return ENOENT;
  *sym = &*it;
  return 0;
}
inline int t_symbol_values(linker_file_t lf, c_linker_sym_t sym, linker_symval_t *val) {
  auto *tf = reinterpret_cast<test_file *>(lf);
  if (tf->img == nullptr) return ENOENT;
  for (auto &e : tf->img->syms) {
    if (&e != sym) continue;
    *val = {e.first.c_str(), e.second, 4};
    return 0;
  }
  return ENOENT;
}
inline int t_search_symbol(linker_file_t, uintptr_t addr, c_linker_sym_t *sym, long *diff) {
  *sym = nullptr;
  *diff = static_cast<long>(addr);
  return 0;
}
inline void t_unload(linker_file_t) {}
inline int t_lookup_set(linker_file_t lf, const char *name, void ***start, void ***stop, int *count) {
  auto *tf = reinterpret_cast<test_file *>(lf);
  if (tf->img == nullptr || strcmp(name, MDT_SETNAME) != 0) return ENOENT;
  auto &md = const_cast<image *>(tf->img)->md;
  if (start) *start = reinterpret_cast<void **>(md.data());
  if (stop) *stop = reinterpret_cast<void **>(md.data() + md.size());
  if (count) *count = static_cast<int>(md.size());
  return 0;
}
inline int t_load_file(linker_class_t cls, const char *path, linker_file_t *result) {
  *result = nullptr;
  auto it = disk_images().find(path);
  if (it == disk_images().end()) return ENOENT;
  linker_file_t lf = linker_make_file(path, cls);
  reinterpret_cast<test_file *>(lf)->img = it->second;
  int error = linker_load_dependencies(lf);
  if (error) {
    linker_file_unload(lf, LINKER_UNLOAD_FORCE);
    return error;
  }
  *result = lf;
  return 0;
}
inline int t_link_preload(linker_class_t cls, const char *name, linker_file_t *result) {
  auto it = preloaded_images().find(name);
  if (it == preloaded_images().end()) return ENOENT;
  linker_file_t lf = linker_make_file(name, cls);
  reinterpret_cast<test_file *>(lf)->img = it->second;
  *result = lf;
  return 0;
}
inline int t_preload_finish(linker_file_t) { return 0; }
inline int t_each_function(linker_file_t, linker_function_name_callback_t, void *) { return 0; }

inline const struct kobj_method_entry test_methods[] = {
    KOBJMETHOD(linker_lookup_symbol, t_lookup_symbol),
    KOBJMETHOD(linker_symbol_values, t_symbol_values),
    KOBJMETHOD(linker_search_symbol, t_search_symbol),
    KOBJMETHOD(linker_unload, t_unload),
    KOBJMETHOD(linker_load_file, t_load_file),
    KOBJMETHOD(linker_link_preload, t_link_preload),
    KOBJMETHOD(linker_link_preload_finish, t_preload_finish),
    KOBJMETHOD(linker_lookup_set, t_lookup_set),
    KOBJMETHOD(linker_each_function_name, t_each_function),
    KOBJMETHOD_END,
};
inline struct kobj_class test_class = {"test", test_methods, sizeof(test_file), nullptr, 0, nullptr};

// Stands for the root directory: the linker only asks whether there is one.
inline struct vnode *mounted_root() {
  static char root;
  return reinterpret_cast<struct vnode *>(&root);
}

inline struct ucred root_cred{0};
inline struct thread root{&root_cred, {0, 0}, 0};

inline std::unique_ptr<user_memory> user_mem;

// The registries as start-up leaves them, the test class added and a
// running-kernel file of that class; `size` bytes of user memory at
// address 0, filled with 0xee, whose bytes it returns.
inline unsigned char *start(uint32_t size) {
  if (!mtx_initialized(&Giant)) mtx_init(&Giant, "Giant", nullptr, MTX_DEF | MTX_RECURSE);
  eventhandler_init(nullptr);
  module_init(nullptr);
  linker_init(nullptr);
  test_class.refs = 0;
  linker_add_class(&test_class);
  linker_kernel_file = linker_make_file("kernel", &test_class);
  reinterpret_cast<test_file *>(linker_kernel_file)->img = nullptr;
  rootvnode = mounted_root();
  securelevel = -1;
  files().clear();
  stat_calls().clear();
  disk_images().clear();
  preloaded_images().clear();
  user_mem = std::make_unique<user_memory>(size);
  memset(user_mem->bytes(), 0xee, size);
  return user_mem->bytes();
}
inline void stop() {
  user_mem.reset();
  rootvnode = nullptr;
  securelevel = -1;
}

// One record of a linker.hints file for module `mod` at version `ver` in
// `file`, to be placed `at` bytes into the file (its padding counts from
// the file's start); and a whole file of such records.
inline std::string hints_record(const std::string &mod, int ver, const std::string &file, size_t at) {
  // type, name length and name, padding from the file start, version, file
  std::string r;
  auto put32 = [&](uint32_t v) { r.append(reinterpret_cast<char *>(&v), 4); };
  put32(MDT_VERSION);
  r += static_cast<char>(mod.size());
  r += mod;
  while ((at + 4 + r.size()) % 4) r += '\0';
  put32(static_cast<uint32_t>(ver));
  r += static_cast<char>(file.size());
  r += file;
  std::string out;
  uint32_t len = static_cast<uint32_t>(r.size());
  out.append(reinterpret_cast<char *>(&len), 4);
  return out + r;
}

inline std::string hints_file(std::vector<std::tuple<std::string, int, std::string>> recs) {
  std::string h;
  uint32_t v = LINKER_HINTS_VERSION;
  h.append(reinterpret_cast<char *>(&v), 4);
  for (auto &[m, ver, f] : recs) h += hints_record(m, ver, f, h.size());
  return h;
}

}  // namespace fixture
