#pragma once
// The kernel linker started for loads from a file system: the ELF class and
// a running-kernel file whose only symbols are the two the test module
// (elf_module.S) refers to; and the module's bytes.

#include <map>
#include <string>

#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/link_elf.h"
#include "sys/linker.h"
#include "sys/module.h"
#include "support/host_file.h"

namespace linker_kernel {

// The running kernel as a linker file whose only symbols are the two the
// module refers to.
inline uint32_t ext_data_word;
inline std::map<std::string, uintptr_t> kernel_syms = {{"ext_data", reinterpret_cast<uintptr_t>(&ext_data_word)},
                                               {"ext_func", 0x12345678}};
inline int k_lookup_symbol(linker_file_t, const char *name, c_linker_sym_t *sym) {
  auto it = kernel_syms.find(name);
  if (it == kernel_syms.end()) return ENOENT;
  *sym = &*it;
  return 0;
}
inline int k_symbol_values(linker_file_t, c_linker_sym_t sym, linker_symval_t *val) {
  auto *e = static_cast<const std::pair<const std::string, uintptr_t> *>(sym);
  *val = {e->first.c_str(), e->second, 4};
  return 0;
}
inline int k_search_symbol(linker_file_t, uintptr_t addr, c_linker_sym_t *sym, long *diff) {
  *sym = nullptr;
  *diff = static_cast<long>(addr);
  return 0;
}
inline void k_unload(linker_file_t) {}
inline int k_none(linker_class_t, const char *, linker_file_t *) { return ENOENT; }
inline int k_finish(linker_file_t) { return 0; }
inline int k_lookup_set(linker_file_t, const char *, void ***, void ***, int *) { return ENOENT; }
inline int k_each(linker_file_t, linker_function_name_callback_t, void *) { return 0; }
inline const struct kobj_method_entry kernel_methods[] = {
    KOBJMETHOD(linker_lookup_symbol, k_lookup_symbol),
    KOBJMETHOD(linker_symbol_values, k_symbol_values),
    KOBJMETHOD(linker_search_symbol, k_search_symbol),
    KOBJMETHOD(linker_unload, k_unload),
    KOBJMETHOD(linker_load_file, k_none),
    KOBJMETHOD(linker_link_preload, k_none),
    KOBJMETHOD(linker_link_preload_finish, k_finish),
    KOBJMETHOD(linker_lookup_set, k_lookup_set),
    KOBJMETHOD(linker_each_function_name, k_each),
    KOBJMETHOD_END,
};
inline struct kobj_class kernel_class = {"kernel", kernel_methods, sizeof(struct linker_file), nullptr, 0, nullptr};

// The module registry and the linker with both classes, once per binary.
inline void start() {
  static bool once = [] {
    if (!eventhandler_lists_initted) eventhandler_init(nullptr);
    module_init(nullptr);
    linker_init(nullptr);
    linker_add_class(&link_elf_class);
    linker_add_class(&kernel_class);
    linker_kernel_file = linker_make_file("kernel", &kernel_class);
    return true;
  }();
  (void)once;
}

inline std::string module_bytes() {
  return hostfile::read_text(ELF_MODULE_PATH);
}

}  // namespace linker_kernel
