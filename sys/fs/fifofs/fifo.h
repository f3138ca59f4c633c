#pragma once
// FIFO vnodes of every file system: the vnode operations their own FIFO
// vectors fall back to, and the file operations an open FIFO uses.

#include "sys/cdefs.h"
#include "sys/types.h"

struct file;
struct fileops;
struct socket;
struct vnode;
struct vop_vector;

// The state of an open FIFO (v_fifoinfo): a connected pair of local stream
// sockets and the counts of opens on either side.
struct fifoinfo {
  struct socket *fi_readsock;   // readers receive from it
  struct socket *fi_writesock;  // writers send on it; connected to fi_readsock
  int32_t fi_readers;
  int32_t fi_writers;
};

// The pipe-buffer size fifo_pathconf reports, and the write socket's send
// low-water mark.
#define FIFO_PIPE_BUF 512

__BEGIN_DECLS
extern const struct vop_vector fifo_specops;
extern const struct fileops fifo_ops_f;
void fifo_printinfo(struct vnode *vp);
__END_DECLS
