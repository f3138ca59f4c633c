#pragma once
// Open files: what a descriptor refers to, its operations table, and the
// calls that turn a descriptor into a referenced file.

#include "sys/cdefs.h"
#include "sys/fcntl.h"
#include "sys/queue.h"
#include "sys/types.h"

struct file;
struct filedesc;
struct knote;
struct mtx;
struct socket;
struct sx;
struct stat;
struct thread;
struct ucred;
struct uio;
struct vnode;

// Object kinds (f_kind).
#define FTYPE_VNODE 1
#define FTYPE_SOCKET 2
#define FTYPE_PIPE 3
#define FTYPE_FIFO 4
#define FTYPE_KQUEUE 5
#define FTYPE_CRYPTO 6

// Mode flags (f_mode): the open(2) access mode plus one in the low bits.
#define FMODE_READ 0x1
#define FMODE_WRITE 0x2
#define FMODE_SHMOBJ 0x100
#define FMODE_HASLOCK 0x4000
#define FMODE_FCNTLFLAGS 0x101cc  // the bits F_SETFL may change

// fileops flags.
#define FOF_PASSABLE 0x1  // may be passed over local sockets
#define FOF_SEEKABLE 0x2  // has an offset

// Flags of the read and write slots.
#define FOF_OFFSET 0x1  // use the uio's offset, not the file's

typedef int fo_rdwr_t(struct file *fp, struct uio *uio, struct ucred *cred, int flags, struct thread *td);
typedef int fo_ioctl_t(struct file *fp, u_long com, void *data, struct ucred *cred, struct thread *td);
typedef int fo_poll_t(struct file *fp, int events, struct ucred *cred, struct thread *td);
typedef int fo_kqfilter_t(struct file *fp, struct knote *kn);
typedef int fo_stat_t(struct file *fp, struct stat *sb, struct ucred *cred, struct thread *td);
typedef int fo_close_t(struct file *fp, struct thread *td);

struct fileops {
  fo_rdwr_t *fo_read;
  fo_rdwr_t *fo_write;
  fo_ioctl_t *fo_ioctl;
  fo_poll_t *fo_poll;
  fo_kqfilter_t *fo_kqfilter;
  fo_stat_t *fo_stat;
  fo_close_t *fo_close;
  int fo_flags;  // FOF_*
};

struct file {
  list_entry<struct file> f_link;  // on filehead, under filelist_lock
  int16_t f_kind;                  // FTYPE_*, 0 until the opener sets it
  void *f_object;                  // vnode, socket, pipe end, event queue ...
  uint32_t f_mode;                 // FMODE_* and O_* bits
  struct mtx *f_mutexp;            // pool mutex: f_refs, f_mode and the object link
  const struct fileops *f_fops;    // badfileops until the opener installs its own
  struct ucred *f_ucred;           // the opener's credential, referenced
  int32_t f_refs;
  struct vnode *f_vp;              // the vnode behind the file, or null
  int64_t f_pos;                   // offset of seekable files
  int16_t f_gcmarks;               // the local-socket collector's marks
  int32_t f_inflight;              // references held by messages in flight
  int32_t f_seqrun;                // sequential accesses (read-ahead)
  int64_t f_nextpos;               // where the next sequential access is expected
};

// The kern.file export record: 52 bytes, i386 layout.
struct xfile {
  uint32_t xf_size;    // 52
  int32_t xf_pid;
  uint32_t xf_uid;
  int32_t xf_fd;
  uint32_t xf_file;    // kernel address of the file record
  int16_t xf_type;
  int16_t xf_pad0;
  int32_t xf_count;
  int32_t xf_msgcount;
  int64_t xf_offset;
  uint32_t xf_data;
  uint32_t xf_vnode;
  uint32_t xf_flag;
} __attribute__((packed, aligned(4)));
static_assert(sizeof(struct xfile) == 52);

// Every open file, newest first; the local-socket collector walks it too.
using filelist = list<struct file, &file::f_link>;
extern filelist filehead;          // under filelist_lock
extern struct sx filelist_lock;    // also guards openfiles

extern const struct fileops badfileops;
extern const struct fileops vnops;      // the vnode layer's
extern int maxfiles;                    // kern.maxfiles
extern int maxfilesperproc;             // kern.maxfilesperproc
extern int openfiles;                   // kern.openfiles

__BEGIN_DECLS
[[nodiscard]] int falloc(struct thread *td, struct file **resultfp, int *resultfd);
void fdclose(struct filedesc *fdp, struct file *fp, int idx, struct thread *td);
void file_hold(struct file *fp);
[[nodiscard]] int fget(struct thread *td, int fd, struct file **fpp);
[[nodiscard]] int fget_read(struct thread *td, int fd, struct file **fpp);
[[nodiscard]] int fget_write(struct thread *td, int fd, struct file **fpp);
[[nodiscard]] int fgetvp(struct thread *td, int fd, struct vnode **vpp);
[[nodiscard]] int fgetvp_read(struct thread *td, int fd, struct vnode **vpp);
[[nodiscard]] int fgetsock(struct thread *td, int fd, struct socket **spp, u_int *fflagp);
void fputsock(struct socket *so);
int fdrop(struct file *fp, struct thread *td);
int fdrop_locked(struct file *fp, struct thread *td);
int closef(struct file *fp, struct thread *td);
const char *file_type_to_name(int kind);
struct proc *file_to_first_proc(struct file *fp);
void db_show_files(void);
void filelistinit(void *);  // start-up: the file zone and the descriptor locks
__END_DECLS
