#pragma once
// Provider and origin identifiers of executables, kept as file-association
// data, and the marks they leave on a process at exec.

#include <cstddef>

#include "sys/cdefs.h"
#include "sys/types.h"

struct vnode;
struct proc;
struct image_params;

__BEGIN_DECLS
[[nodiscard]] int provider_info_get_vnode_provider_id(struct vnode *vp, uint16_t *id);
// With a buffer: copies the prefix truncated to min(data size, *len) bytes and
// stores that size in *len; without one: stores the data size in *len.
[[nodiscard]] int provider_info_get_vnode_provider_prefix(struct vnode *vp, char *buf, size_t *len);
[[nodiscard]] int origin_info_get_vnode_origin_id(struct vnode *vp, uint32_t *id);
// The ids of the process's executable: with the mark, its text vnode's
// value (ENOENT when absent); without the provider or origin mark the id
// reads 0 with success and the prefix ENOENT.
[[nodiscard]] int provider_info_get_proc_provider_id(struct proc *p, uint16_t *id);
[[nodiscard]] int provider_info_get_proc_provider_prefix(struct proc *p, char *buf, size_t *len);
[[nodiscard]] int origin_info_get_proc_origin_id(struct proc *p, uint32_t *id);
void provider_info_at_exec(struct image_params *imgp, struct proc *p);
void origin_info_at_exec(struct image_params *imgp, struct proc *p);
void provider_info_init(void *);
void origin_info_init(void *);
__END_DECLS
