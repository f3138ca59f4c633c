// interim: the link layers' 802 filter lists are not built yet. Until they
// are, a list is a fixed array of addresses with reference counts, owner
// flags and filter indexes; there is no per-device limit beyond its size,
// no hash of the entries and no key order (readers sort).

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

int i802_filter_add(void *list, uint16_t bits, const uint8_t *addr, int flags, int count, bool *changed, void **entry,
                    void *arg) {
  auto *l = static_cast<struct i802_filter_list *>(list);
  auto *want = static_cast<int16_t *>(arg);
  const auto owner = static_cast<uint8_t>(flags);
  *changed = false;
  if (bits > 48) return EINVAL;
  int i = find(l, bits, addr);
  if (i < 0) {
    if (l->i8l_count == I802_FILTER_MAX) return ENOSPC;
    i = static_cast<int>(l->i8l_count++);
    struct i802_filter *f = &l->i8l_entries[i];
    memcpy(f->if8_addr, addr, 6);
    f->if8_bits = bits;
    f->if8_refs = owner != 0 ? 0 : static_cast<uint32_t>(count);
    f->if8_index = -1;
    f->if8_flags = owner;
    *changed = true;
    *entry = f;
    if (want != nullptr) *want = 0;
    return 0;
  }
  struct i802_filter *f = &l->i8l_entries[i];
  *entry = f;
  if (want != nullptr) *want = f->if8_index == *want ? 1 : 0;
  if (owner != 0 && (f->if8_flags & owner) == owner) return EEXIST;
  if (owner != 0)
    f->if8_flags |= owner;
  else
    f->if8_refs += static_cast<uint32_t>(count);
  return 0;
}

int i802_filter_remove(void *list, uint16_t bits, const uint8_t *addr, int flags, bool *changed, uint32_t *index,
                       void **entry) {
  auto *l = static_cast<struct i802_filter_list *>(list);
  const auto owner = static_cast<uint8_t>(flags);
  *changed = false;
  int i = find(l, bits, addr);
  if (i < 0) return ENOENT;
  struct i802_filter *f = &l->i8l_entries[i];
  *index = static_cast<uint32_t>(static_cast<int32_t>(f->if8_index));
  *entry = nullptr;
  if (owner != 0)
    f->if8_flags &= static_cast<uint8_t>(~owner);
  else if (f->if8_refs != 0)
    f->if8_refs--;
  if (f->if8_refs != 0 || (f->if8_flags & 0xE5) != 0) return 0;
  *f = l->i8l_entries[--l->i8l_count];
  *changed = true;
  return 0;
}

}  // extern "C"
