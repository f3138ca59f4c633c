// interim: the file-system calls (symbolic links, unlink) are not in the
// tree yet; without them devfs's provisional "dev" link cannot be made or
// removed.

#include "sys/cdefs.h"
#include "sys/errno.h"
#include "sys/uio.h"

struct thread;

__weak int kern_symlink(struct thread *, const char *, const char *, enum uio_seg) { return EOPNOTSUPP; }
__weak int kern_unlink(struct thread *, const char *, enum uio_seg) { return EOPNOTSUPP; }
