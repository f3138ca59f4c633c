#pragma once
// File associations: named pieces of data that hooks keep per file, keyed
// by the file's mount and file id, and per mount table.

#include <cstddef>

#include "sys/cdefs.h"
#include "sys/types.h"

struct vnode;
struct mount;
struct mtx;

#define FILEASSOC_NHOOKS 7
#define FILEASSOC_NALIASES 2
#define FILEASSOC_OP_ADD 1  // level of file data (0: table data)
#define FILEASSOC_LEVEL_FILE 1
#define FILEASSOC_LEVEL_TABLE 0
#define FILEASSOC_MAXDATA 2048
#define FILEASSOC_MAXBUCKETS 65536  // largest bucket count a table may ask for
#define FILEASSOC_PATHLEN 1024
#define FILEASSOC_HOOKLEN 256

// add(data in/out, size in/out, level, data to free out): validates (and may
// replace) data before it is stored; on rejection it hands the data back
// through the last argument, empties *data and *size and returns an errno.
typedef int (*fileassoc_add_t)(void **data, size_t *size, int level, void **freep);
// cleanup(data, size, level): called before data is removed; nonzero keeps it.
typedef int (*fileassoc_cleanup_t)(void *data, size_t size, int level);
typedef void (*fileassoc_fn_t)(void *data, size_t size);

// The record of /dev/fileassoc commands 1, 2, 5 and the file deletion (3,332 bytes).
struct fileassoc_args {
  char path[FILEASSOC_PATHLEN];
  char hook[FILEASSOC_HOOKLEN];
  uint32_t size;
  unsigned char data[FILEASSOC_MAXDATA];
};
static_assert(sizeof(struct fileassoc_args) == 3332);

// The record of the table command (1,028 bytes).
struct fileassoc_table_args {
  uint32_t buckets;
  char path[FILEASSOC_PATHLEN];
};
static_assert(sizeof(struct fileassoc_table_args) == 1028);

#define FILEASSOC_ADD_CHECKED 0x8d045301u
#define FILEASSOC_GET 0xcd045302u
#define FILEASSOC_DEBUG_ON 0xc0045303u
#define FILEASSOC_DEBUG_OFF 0x20005304u
#define FILEASSOC_ADD 0x8d045305u
#define FILEASSOC_TABLE_ADD 0x84045306u
#define FILEASSOC_DELETE 0x8d045306u

extern int fileassoc_debug;
// Guards the hooks, tables and entries; taken inside a process lock.
extern struct mtx fileassoc_mtx;

__BEGIN_DECLS
// The hook's id 0-6, or -1 when seven hooks exist or the name is a hook or alias.
int fileassoc_register(const char *name, fileassoc_cleanup_t cleanup, fileassoc_add_t add);
int fileassoc_deregister(int id);
int fileassoc_register_alias(const char *alias, const char *name);
int fileassoc_deregister_alias(const char *alias);
int fileassoc_lookup_id(const char *name);
void fileassoc_init(void);

// File data. A file id of 0 is read from the vnode's attributes.
void *fileassoc_lookup(struct vnode *vp, int id, size_t *size_out);
void *fileassoc_lookup_hint(struct vnode *vp, int id, uint32_t fileid, size_t *size_out);
// Stores data (malloc type "temp"), which the association owns whatever the
// outcome: what is not stored is freed. 0 or an errno.
[[nodiscard]] int fileassoc_add(struct vnode *vp, int id, void *data, size_t size);
[[nodiscard]] int fileassoc_add_hint(struct vnode *vp, int id, void *data, size_t size, uint32_t fileid);
[[nodiscard]] int fileassoc_clear(struct vnode *vp, int id);
[[nodiscard]] int fileassoc_file_delete(struct vnode *vp);

// Tables of mounts.
[[nodiscard]] int fileassoc_table_add(struct mount *mp, int size);
[[nodiscard]] int fileassoc_table_delete(struct mount *mp);
[[nodiscard]] int fileassoc_table_run(struct mount *mp, int id, fileassoc_fn_t fn);
[[nodiscard]] int fileassoc_table_clear(struct mount *mp, int id);
[[nodiscard]] int fileassoc_tabledata_add(struct mount *mp, int id, void *data, size_t size);
[[nodiscard]] int fileassoc_tabledata_clear(struct mount *mp, int id);
void *fileassoc_tabledata_lookup(struct mount *mp, int id, size_t *size_out);

// The /dev/fileassoc ioctl (kernel argument records).
int fileassoc_ioctl(struct cdev *dev, u_long cmd, caddr_t data, int fflag, struct thread *td);
__END_DECLS
