#pragma once
// File systems on GEOM providers: a mount turns its device vnode into a
// consumer, and the buffer cache's I/O for that device goes through it.

#include "sys/cdefs.h"

struct buf;
struct bufobj;
struct buf_ops;
struct g_class;
struct g_consumer;
struct thread;
struct vnode;

__BEGIN_DECLS
extern struct g_class g_vfs_class;
extern struct buf_ops g_vfs_bufops;

// Opens the provider behind a device vnode for file system fsname, with
// read and exclusive access (and write access when asked), and routes the
// vnode's buffers through the consumer. ENOENT when the vnode is not a GEOM
// device node. Topology lock held.
[[nodiscard]] int g_vfs_open(struct vnode *vp, struct g_consumer **cpp, const char *fsname, int wr);
// Writes back and drops the device's buffers and lets the geom wither.
// Topology lock held.
void g_vfs_close(struct g_consumer *cp, struct thread *td);
// Issues a buffer's I/O on the buffer object's consumer.
void g_vfs_strategy(struct bufobj *bo, struct buf *bp);
__END_DECLS
