// The live dump's file operations.
// interim: there is no file system yet (no root vnode, vn_open, vn_rdwr or
// vn_close): no file exists, and creating the dump file fails with EROFS.
// With the file system these open the path read-only without following
// links, create it exclusively for synchronous writes (mode 0660, links not
// followed, regular files only), append with the dumping thread's
// credential and close it.

#include "sys/errno.h"
#include "sys/livedump.h"

extern "C" int live_dump_file_exists(const char *) { return 0; }
extern "C" int live_dump_file_create(const char *, struct vnode **, u_int *) { return EROFS; }
extern "C" int live_dump_file_write(struct vnode *, const void *, size_t) { return EIO; }
extern "C" int live_dump_file_close(struct vnode *) { return 0; }
