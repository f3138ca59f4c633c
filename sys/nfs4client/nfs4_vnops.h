#pragma once
// The version-4 client's vnode operations and buffer operations, as the
// shared node code installs them on nodes of version-4 mounts.

struct buf_ops;
struct vop_vector;

extern const struct vop_vector nfs4_vnodeops;
extern struct buf_ops buf_ops_nfs4;
