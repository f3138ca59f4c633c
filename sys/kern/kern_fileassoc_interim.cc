// interim: the process subsystem's file-association store is not built
// yet; this keeps a small table of associations made by kernel callers
// (no system call adds one yet). The store of subsystem 4 replaces it.

#include "sys/libkern.h"
#include "sys/errno.h"
#include "sys/fileassoc.h"
#include "sys/malloc.h"

namespace {

// Ties a block of data to a vnode and a registered hook, in a fixed table of 32 slots.
// Registration returns the hook's index, which the other calls take as h; adding stores a copy in
// the first free slot, and clearing empties the slot for reuse. A null vp marks a free slot.
struct hook {
  const char *name;
  fileassoc_cleanup_t cleanup;
  fileassoc_add_t add;
};

struct assoc {
  struct vnode *vp;
  int hook;
  void *data;
  size_t size;
};

constexpr int kAssocs = 32;
hook hooks[FILEASSOC_NHOOKS];
int nhooks;
assoc assocs[kAssocs];

// Free slots are skipped, so a null vp finds nothing.
assoc *find(struct vnode *vp, int h) {
  for (auto &a : assocs)
    if (a.vp == vp && a.vp != nullptr && a.hook == h) return &a;
  return nullptr;
}

}  // namespace

extern "C" int fileassoc_register(const char *name, fileassoc_cleanup_t cleanup, fileassoc_add_t add) {
  if (nhooks >= FILEASSOC_NHOOKS) return -1;
  for (int i = 0; i < nhooks; i++)
    if (strcmp(hooks[i].name, name) == 0) return -1;
  // Only the name's pointer is kept, so the string must outlive the registration.
  hooks[nhooks] = {name, cleanup, add};
  return nhooks++;
}

extern "C" void *fileassoc_lookup(struct vnode *vp, int h, uintptr_t *word) {
  assoc *a = h >= 0 && h < nhooks ? find(vp, h) : nullptr;
  if (word != nullptr) *word = 0;
  return a != nullptr ? a->data : nullptr;
}

extern "C" int fileassoc_add(struct vnode *vp, int h, const void *data, size_t len) {
  if (vp == nullptr || h < 0 || h >= nhooks) return EINVAL;
  if (find(vp, h) != nullptr) return EEXIST;
  assoc *slot = nullptr;
  for (auto &a : assocs)
    if (a.vp == nullptr) {
      slot = &a;
      break;
    }
  if (slot == nullptr) return ENOSPC;
  void *copy = malloc(len, M_TEMP, M_WAITOK);
  memcpy(copy, data, len);
  void *d = copy, *old = nullptr;
  size_t size = len;
  // The add hook may change the data pointer and size that get stored; if it fails, the copy is
  // freed and the slot stays free.
  if (hooks[h].add != nullptr) {
    int error = hooks[h].add(&d, &size, FILEASSOC_OP_ADD, &old);
    if (error != 0) {
      free(copy, M_TEMP);
      return error;
    }
  }
  if (old != nullptr) free(old, M_TEMP);
  *slot = {vp, h, d, size};
  return 0;
}

extern "C" int fileassoc_clear(struct vnode *vp, int h) {
  assoc *a = h >= 0 && h < nhooks ? find(vp, h) : nullptr;
  if (a == nullptr) return ENOENT;
  // A failing cleanup leaves the association in place. Without a cleanup hook the data is freed
  // here.
  if (hooks[h].cleanup != nullptr) {
    int error = hooks[h].cleanup(a->data, a->size, FILEASSOC_OP_ADD);
    if (error != 0) return error;
  } else {
    free(a->data, M_TEMP);
  }
  *a = {};
  return 0;
}
