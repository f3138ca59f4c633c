#pragma once
// File associations: data that a hook keeps per executable file, found
// again by the file's vnode.

#include <cstddef>

#include "sys/cdefs.h"
#include "sys/types.h"

struct vnode;

#define FILEASSOC_NHOOKS 7
#define FILEASSOC_OP_ADD 1  // the operation the hooks' routines act on

// add(data in/out, size out, op, old data out): may replace the data; the
// store frees what *old names (M_TEMP) afterwards.
typedef int (*fileassoc_add_t)(void **data, size_t *size, int op, void **old);
// cleanup(data, size, op): nonzero keeps the association.
typedef int (*fileassoc_cleanup_t)(void *data, size_t size, int op);

__BEGIN_DECLS
// A hook handle 0-6, or -1 when seven hooks exist or the name is taken.
int fileassoc_register(const char *name, fileassoc_cleanup_t cleanup, fileassoc_add_t add);
void *fileassoc_lookup(struct vnode *vp, int hook, uintptr_t *word);
// Associates a copy of len bytes with the file for the hook (the hook's add
// routine sees it): 0 or an errno.
[[nodiscard]] int fileassoc_add(struct vnode *vp, int hook, const void *data, size_t len);
// Removes the association: 0, ENOENT, or the cleanup routine's error.
[[nodiscard]] int fileassoc_clear(struct vnode *vp, int hook);
__END_DECLS
