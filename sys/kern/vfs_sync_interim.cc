// interim: no file system mounts writable yet: a sync has nothing to write
// and there is nothing to unmount. The file-system-wide calls replace both.

#include "sys/cdefs.h"

struct thread;

extern "C" int sync(struct thread *, void *) __kname(sync);
extern "C" int sync(struct thread *, void *) { return 0; }
extern "C" void vfs_unmountall(void) {}
