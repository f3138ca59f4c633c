#pragma once
// File systems on GEOM providers: a mount turns its device vnode into a
// consumer, and the buffer cache's I/O for that device goes through it.

#include "geom/geom.h"
#include "sys/cdefs.h"
#include "sys/mutex.h"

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

// Runs f under GEOM's topology lock for a file system that holds Giant: the
// topology lock is never taken with Giant held, so Giant is dropped around
// it and taken back. Returns f's result.
template <class F>
auto g_vfs_topology_call(F f) {
  int giant = mtx_drop_giant();
  g_topology_lock();
  auto r = f();
  g_topology_unlock();
  mtx_pickup_giant(giant);
  return r;
}

// g_vfs_close for a file system that holds Giant.
inline void g_vfs_close_giant(struct g_consumer *cp, struct thread *td) {
  (void)g_vfs_topology_call([&] {
    g_vfs_close(cp, td);
    return 0;
  });
}
