#pragma once
// Buffered I/O of NFS files and the pool of I/O daemons.

#include <cstdint>

#include "sys/cdefs.h"

struct buf;
struct nfsmount;
struct proc;
struct thread;
struct ucred;
struct uio;
struct vnode;
struct vop_write_args;
struct vop_getpages_args;
struct vop_putpages_args;

#define NFS_MAXASYNCDAEMON 64

// The daemons' tables, by daemon number: the slot is in use, the daemon's
// process while it is idle, the mount it serves.
extern int nfs_asyncdaemon[NFS_MAXASYNCDAEMON];
extern struct proc *nfs_iodwant[NFS_MAXASYNCDAEMON];
extern struct nfsmount *nfs_iodmount[NFS_MAXASYNCDAEMON];
extern int nfs_numasync;
extern int nfs_iodmin, nfs_iodmax, nfs_iodmaxidle, nfs_defect;
extern int nfs_directio_enable, nfs_directio_allow_mmap;
// Paging and direct I/O buffers this client may hold at once.
extern int nfs_pbuf_freecnt;

__BEGIN_DECLS
[[nodiscard]] int nfs_bioread(struct vnode *vp, struct uio *uio, int ioflag, struct ucred *cred);
[[nodiscard]] int nfs_write(struct vop_write_args *ap);
// The pager's entries: pager codes (0 done, 4 error, 5 again).
int nfs_getpages(struct vop_getpages_args *ap);
int nfs_putpages(struct vop_putpages_args *ap);
// The locked buffer of block bn, or none when an interruptible wait was
// interrupted.
struct buf *nfs_getcacheblk(struct vnode *vp, int64_t bn, int size, struct thread *td);
// Hands a buffer to an I/O daemon: 0, EIO (do it yourself) or the signal's error.
int nfs_asyncio(struct nfsmount *nmp, struct buf *bp, struct ucred *cred, struct thread *td);
// A write that bypasses the cache: FILE_SYNC in write-size chunks, each
// handed to a daemon unless the write is synchronous.
[[nodiscard]] int nfs_directio_write(struct vnode *vp, struct uio *uio, struct ucred *cred, int ioflag);
// A daemon's queued direct write.
void nfs_doio_directwrite(struct buf *bp);
// Does a buffer's I/O now and completes it.
int nfs_doio(struct vnode *vp, struct buf *bp, struct ucred *cr, struct thread *td);
[[nodiscard]] int nfs_meta_setsize(struct vnode *vp, struct ucred *cred, struct thread *td, uint64_t nsize);
// Starts one daemon: its number, or -1.
int nfs_nfsiodnew(void);
// A daemon's body; its exit status.
int nfssvc_iod(int myiod);
// The sysctls' setters: EINVAL for a minimum above the maximum or a
// maximum above 64.
int nfs_iodmin_set(int newmin);
int nfs_iodmax_set(int newmax);
// Wakes the idle daemons and waits until every daemon has gone.
void nfs_iod_waitall(void);
__END_DECLS
