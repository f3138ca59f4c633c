#pragma once
// The work routines of the file-system system calls. Paths and buffers come
// with the space they live in (SEG_USER or SEG_SYS), so kernel code calls
// them with kernel strings; each system-call entry only unpacks its words.

#include "sys/cdefs.h"
#include "sys/types.h"
#include "sys/uio.h"

struct file;
struct filedesc;
struct fhandle;
struct ostatfs;
struct stat;
struct statfs;
struct thread;
struct timespec;
struct vnode;

// The older statistics record (256 bytes).
struct ostatfs {
  int32_t f_spare2;
  int32_t f_bsize;
  int32_t f_iosize;
  int32_t f_blocks;
  int32_t f_bfree;
  int32_t f_bavail;
  int32_t f_files;
  int32_t f_ffree;
  int32_t f_fsid[2];
  uint32_t f_owner;
  int32_t f_type;
  int32_t f_flags;
  int32_t f_syncwrites;
  int32_t f_asyncwrites;
  char f_fstypename[16];
  char f_mntonname[80];
  int32_t f_syncreads;
  int32_t f_asyncreads;
  int16_t f_spares1;
  char f_mntfromname[80];
  int16_t f_spares2;
  int32_t f_spare[2];
} __attribute__((packed, aligned(4)));
static_assert(sizeof(struct ostatfs) == 256);

// The older directory entry: the name length is 16 bits at offset 6.
struct odirent_header {
  uint32_t d_fileno;
  uint16_t d_reclen;
  uint16_t d_namlen;
};
static_assert(sizeof(struct odirent_header) == 8);

extern int hardlink_check_uid;            // security.bsd.hardlink_check_uid
extern int hardlink_check_gid;            // security.bsd.hardlink_check_gid
extern int chroot_allow_open_directories; // kern.chroot_allow_open_directories
extern int async_io_version;

__BEGIN_DECLS
// Path-based calls.
[[nodiscard]] int kern_open(struct thread *td, const char *path, enum uio_seg pathseg, int flags, int mode);
[[nodiscard]] int kern_mknod(struct thread *td, const char *path, enum uio_seg pathseg, int mode, int dev);
[[nodiscard]] int kern_mkfifo(struct thread *td, const char *path, enum uio_seg pathseg, int mode);
[[nodiscard]] int kern_link(struct thread *td, const char *path, const char *link, enum uio_seg segflg);
[[nodiscard]] int kern_symlink(struct thread *td, const char *path, const char *link, enum uio_seg segflg);
[[nodiscard]] int kern_unlink(struct thread *td, const char *path, enum uio_seg pathseg);
[[nodiscard]] int kern_rename(struct thread *td, const char *from, const char *to, enum uio_seg pathseg);
[[nodiscard]] int kern_mkdir(struct thread *td, const char *path, enum uio_seg segflg, int mode);
[[nodiscard]] int kern_rmdir(struct thread *td, const char *path, enum uio_seg pathseg);

// Attributes.
[[nodiscard]] int getvnode(struct filedesc *fdp, int fd, struct file **fpp);
[[nodiscard]] int kern_stat(struct thread *td, const char *path, enum uio_seg pathseg, struct stat *sbp);
[[nodiscard]] int kern_lstat(struct thread *td, const char *path, enum uio_seg pathseg, struct stat *sbp);
[[nodiscard]] int kern_access(struct thread *td, const char *path, enum uio_seg pathseg, int flags);
[[nodiscard]] int kern_eaccess(struct thread *td, const char *path, enum uio_seg pathseg, int flags);
[[nodiscard]] int kern_pathconf(struct thread *td, const char *path, enum uio_seg pathseg, int name);
[[nodiscard]] int kern_readlink(struct thread *td, const char *path, enum uio_seg pathseg, char *buf,
                                enum uio_seg bufseg, int count);
[[nodiscard]] int kern_chmod(struct thread *td, const char *path, enum uio_seg pathseg, int mode);
[[nodiscard]] int kern_chown(struct thread *td, const char *path, enum uio_seg pathseg, int uid, int gid);
[[nodiscard]] int kern_lchown(struct thread *td, const char *path, enum uio_seg pathseg, int uid, int gid);
[[nodiscard]] int kern_utimes(struct thread *td, const char *path, enum uio_seg pathseg, const void *tptr,
                              enum uio_seg tptrseg);
[[nodiscard]] int kern_lutimes(struct thread *td, const char *path, enum uio_seg pathseg, const void *tptr,
                               enum uio_seg tptrseg);
[[nodiscard]] int kern_futimes(struct thread *td, int fd, const void *tptr, enum uio_seg tptrseg);
[[nodiscard]] int kern_truncate(struct thread *td, const char *path, enum uio_seg pathseg, int64_t length);
[[nodiscard]] int kern_ftruncate(struct thread *td, int fd, int64_t length);
[[nodiscard]] int vn_access(struct vnode *vp, int user_flags, struct ucred *cred, struct thread *td);

// File-system-wide calls.
void cvtstatfs(const struct statfs *nsp, struct ostatfs *osp);
[[nodiscard]] int kern_statfs(struct thread *td, const char *path, enum uio_seg pathseg, struct statfs *buf);
[[nodiscard]] int kern_fstatfs(struct thread *td, int fd, struct statfs *buf);
[[nodiscard]] int kern_getfsstat(struct thread *td, struct statfs **buf, size_t bufsize, enum uio_seg bufseg,
                                 int flags);
[[nodiscard]] int kern_chdir(struct thread *td, const char *path, enum uio_seg pathseg);
[[nodiscard]] int kern_fchdir(struct thread *td, int fd);
[[nodiscard]] int kern_chroot(struct thread *td, const char *path, enum uio_seg pathseg);
[[nodiscard]] int change_dir(struct vnode *vp, struct thread *td);
[[nodiscard]] int change_root(struct vnode *vp, struct thread *td);
[[nodiscard]] int chroot_refuse_vdir_fds(struct filedesc *fdp);
int kern_sync(struct thread *td);

// Handles, extended attributes, directories and seeking.
[[nodiscard]] int kern_getfh(struct thread *td, const char *path, enum uio_seg pathseg, struct fhandle *fhp,
                             int follow);
[[nodiscard]] int kern_fhopen(struct thread *td, const struct fhandle *fhp, int flags);
[[nodiscard]] int kern_fhstat(struct thread *td, const struct fhandle *fhp, struct stat *sb);
[[nodiscard]] int kern_fhstatfs(struct thread *td, struct fhandle fh, struct statfs *buf);
[[nodiscard]] int extattr_set_vp(struct vnode *vp, int attrnamespace, const char *attrname, void *data,
                                 size_t nbytes, struct thread *td);
[[nodiscard]] int extattr_get_vp(struct vnode *vp, int attrnamespace, const char *attrname, void *data,
                                 size_t nbytes, struct thread *td);
[[nodiscard]] int extattr_delete_vp(struct vnode *vp, int attrnamespace, const char *attrname, struct thread *td);
[[nodiscard]] int extattr_list_vp(struct vnode *vp, int attrnamespace, void *data, size_t nbytes,
                                  struct thread *td);
[[nodiscard]] int kern_getdirentries(struct thread *td, int fd, char *buf, u_int count, uint32_t *basep);
[[nodiscard]] int kern_lseek(struct thread *td, int fd, int64_t offset, int whence);
__END_DECLS
