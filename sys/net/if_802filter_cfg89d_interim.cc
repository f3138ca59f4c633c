// interim: the link layer's MAC filter trees are not built. A unit's MAC
// filter is an 802 filter list whose entries keep their own filter
// indexes, walked in address order.

#include "net/if_802filter.h"

#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"

namespace {

struct i802_mac_filter {
  struct i802_filter_list list;  // first: the filter is its list
  uint8_t own[6];
};

}  // namespace

extern "C" {

__weak void *i802_mac_filter_alloc(void) { return malloc(sizeof(i802_mac_filter), M_IFLOGICAL, M_WAITOK | M_ZERO); }

__weak void i802_mac_filter_free(void *filter) {
  if (filter != nullptr) free(filter, M_IFLOGICAL);
}

__weak int i802_filter_init(void *filter, const uint8_t *own_mac, int) {
  if (filter == nullptr) return EINVAL;
  auto *f = static_cast<i802_mac_filter *>(filter);
  if (own_mac != nullptr) memcpy(f->own, own_mac, 6);
  return 0;
}

__weak int i802_mac_filter_walk(void *filter, int (*fn)(void *arg, const uint8_t *addr, int16_t *index), void *arg) {
  auto *f = static_cast<i802_mac_filter *>(filter);
  const uint32_t n = f->list.i8l_count;
  bool done[I802_FILTER_MAX] = {};
  for (uint32_t k = 0; k < n; k++) {
    int next = -1;
    for (uint32_t i = 0; i < n; i++)
      if (!done[i] && (next < 0 || memcmp(f->list.i8l_entries[i].if8_addr, f->list.i8l_entries[next].if8_addr, 6) < 0))
        next = static_cast<int>(i);
    done[next] = true;
    struct i802_filter *e = &f->list.i8l_entries[next];
    if (int r = fn(arg, e->if8_addr, &e->if8_index); r != 0) return r;
  }
  return 0;
}

}  // extern "C"
