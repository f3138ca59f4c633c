// interim: the link layers' 802 filter lists are not built yet. Until they
// are, a list is a fixed array of addresses with reference counts; there
// is no per-device limit beyond its size and no hash of the entries.

#include "net/if_802filter.h"

#include "sys/errno.h"
#include "sys/libkern.h"

namespace {

int find(const struct i802_filter_list *l, uint16_t bits, const uint8_t *addr) {
  for (uint32_t i = 0; i < l->i8l_count; i++)
    if (l->i8l_entries[i].if8_bits == bits && memcmp(l->i8l_entries[i].if8_addr, addr, 6) == 0)
      return static_cast<int>(i);
  return -1;
}

}  // namespace

extern "C" {

int i802_filter_add(void *list, uint16_t bits, const uint8_t *addr, int, int count, bool *changed, void **entry,
                    void *) {
  auto *l = static_cast<struct i802_filter_list *>(list);
  *changed = false;
  if (bits > 48) return EINVAL;
  int i = find(l, bits, addr);
  if (i < 0) {
    if (l->i8l_count == I802_FILTER_MAX) return ENOSPC;
    i = static_cast<int>(l->i8l_count++);
    struct i802_filter *f = &l->i8l_entries[i];
    memcpy(f->if8_addr, addr, 6);
    f->if8_bits = bits;
    f->if8_refs = 0;
    *changed = true;
  }
  l->i8l_entries[i].if8_refs += static_cast<uint32_t>(count);
  *entry = &l->i8l_entries[i];
  return 0;
}

int i802_filter_remove(void *list, uint16_t bits, const uint8_t *addr, int, bool *changed, uint32_t *index,
                       void **entry) {
  auto *l = static_cast<struct i802_filter_list *>(list);
  *changed = false;
  int i = find(l, bits, addr);
  if (i < 0) return ENOENT;
  *index = static_cast<uint32_t>(i);
  *entry = nullptr;
  if (--l->i8l_entries[i].if8_refs != 0) return 0;
  l->i8l_entries[i] = l->i8l_entries[--l->i8l_count];
  *changed = true;
  return 0;
}

}  // extern "C"
