// Provider and origin identifiers: three file-association hooks that hold
// who supplied a program (a 16-bit id and a name prefix) and where it came
// from (a 32-bit id). Exec marks the process with the ids its program
// carries; the marks are only ever added.

#include "sys/provider_info.h"

#include "sys/errno.h"
#include "sys/fileassoc.h"
#include "sys/imgact.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/proc.h"

namespace {

int provider_id_hook = -1;
int provider_prefix_hook = -1;
int origin_id_hook = -1;

int refuse(void **data, size_t *size, void **freep) {
  *freep = *data;
  *data = nullptr;
  *size = 0;
  return EINVAL;
}

int provider_info_add_provider_id(void **data, size_t *size, int level, void **freep) {
  if (level != FILEASSOC_LEVEL_FILE || *size != sizeof(uint16_t)) return refuse(data, size, freep);
  return 0;
}

int provider_info_add_provider_prefix(void **data, size_t *size, int level, void **freep) {
  const char *s = static_cast<const char *>(*data);
  if (level != FILEASSOC_LEVEL_FILE || *size <= 1 || s[*size - 1] != '\0' || strlen(s) + 1 != *size)
    return refuse(data, size, freep);
  return 0;
}

int origin_info_add_origin_id(void **data, size_t *size, int level, void **freep) {
  if (level != FILEASSOC_LEVEL_FILE || *size != sizeof(uint32_t)) return refuse(data, size, freep);
  return 0;
}

// Copies the hook's data of exactly `want` bytes; ENOENT when absent or of
// another size.
int fixed_value(struct vnode *vp, int hook, void *out, size_t want) {
  if (hook < 0 || vp == nullptr) return ENOENT;  // nothing registered, nothing stored
  mtx_guard g(&fileassoc_mtx);
  size_t size = 0;
  void *data = hook >= 0 && vp != nullptr ? fileassoc_lookup(vp, hook, &size) : nullptr;
  if (data == nullptr || size != want) return ENOENT;
  if (out != nullptr) memcpy(out, data, want);
  return 0;
}

}  // namespace

int provider_info_get_vnode_provider_id(struct vnode *vp, uint16_t *id) {
  return fixed_value(vp, provider_id_hook, id, sizeof *id);
}

int origin_info_get_vnode_origin_id(struct vnode *vp, uint32_t *id) {
  return fixed_value(vp, origin_id_hook, id, sizeof *id);
}

int provider_info_get_vnode_provider_prefix(struct vnode *vp, char *buf, size_t *len) {
  if (provider_prefix_hook < 0 || vp == nullptr) {
    if (len != nullptr) *len = 0;
    return ENOENT;
  }
  mtx_guard g(&fileassoc_mtx);
  size_t size = 0;
  auto *data = static_cast<const char *>(fileassoc_lookup(vp, provider_prefix_hook, &size));
  if (data == nullptr) {
    if (len != nullptr) *len = 0;
    return ENOENT;
  }
  if (buf != nullptr) {
    size_t n = size < *len ? size : *len;
    strlcpy(buf, data, n);
    *len = n;
  } else if (len != nullptr) {
    *len = size;
  }
  return 0;
}

int provider_info_get_proc_provider_id(struct proc *p, uint16_t *id) {
  if (id == nullptr) return EINVAL;
  if ((p->p_rtflags & PXF_PROVIDER) == 0) {
    *id = 0;
    return 0;
  }
  return provider_info_get_vnode_provider_id(p->p_textvp, id);
}

int provider_info_get_proc_provider_prefix(struct proc *p, char *buf, size_t *len) {
  if ((p->p_rtflags & PXF_PROVIDER) == 0) return ENOENT;
  return provider_info_get_vnode_provider_prefix(p->p_textvp, buf, len);
}

int origin_info_get_proc_origin_id(struct proc *p, uint32_t *id) {
  if (id == nullptr) return EINVAL;
  if ((p->p_rtflags & PXF_ORIGIN) == 0) {
    *id = 0;
    return 0;
  }
  return origin_info_get_vnode_origin_id(p->p_textvp, id);
}

void provider_info_at_exec(struct image_params *imgp, struct proc *p) {
  if (provider_info_get_vnode_provider_id(imgp->vp, nullptr) == 0) p->p_rtflags |= PXF_PROVIDER;
}

void origin_info_at_exec(struct image_params *imgp, struct proc *p) {
  if (origin_info_get_vnode_origin_id(imgp->vp, nullptr) == 0) p->p_rtflags |= PXF_ORIGIN;
}

void provider_info_init(void *) {
  provider_id_hook = fileassoc_register("provider-id", nullptr, provider_info_add_provider_id);
  provider_prefix_hook = fileassoc_register("provider-prefix", nullptr, provider_info_add_provider_prefix);
  (void)fileassoc_register_alias("dev-id", "provider-id");
  (void)fileassoc_register_alias("dev-prefix", "provider-prefix");
}

void origin_info_init(void *) { origin_id_hook = fileassoc_register("origin-id", nullptr, origin_info_add_origin_id); }

SYSINIT(provider_info, SI_SUB_LATE_ATTACH, SI_ORDER_ANY, provider_info_init, nullptr);
SYSINIT(origin_info, SI_SUB_LATE_ATTACH, SI_ORDER_ANY, origin_info_init, nullptr);
