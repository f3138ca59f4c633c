#pragma once
// A vnode of a test's own file system, without the vnode tables: one mount
// with a chosen I/O size, a vnode of the test's operations whose buffer
// object starts transfers through the test's strategy routine, and the
// test's own reference, so that no release ever reaches inactivation.

#include "sys/buf.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/vnode.h"

struct test_vnode {
  struct mount mnt = {};
  struct vnode vn = {};
  struct buf_ops bufops = {};

  test_vnode(const struct vop_vector *vops, void (*strategy)(struct bufobj *, struct buf *), int iosize = 4096) {
    if (mtxpool_lockbuilder == nullptr)
      mtxpool_lockbuilder = mtx_pool_create("lockbuilder mtxpool", 128, MTX_NOWITNESS | MTX_QUIET);
    mnt.mnt_stat.f_iosize = static_cast<uint64_t>(iosize);
    mnt.mnt_kern_flag = MK_MPSAFE;
    bufops = {"testdisk", nullptr, strategy, nullptr};
    struct vnode *vp = &vn;
    vp->v_type = VREG;
    vp->v_op = vops;
    vp->v_mount = &mnt;
    vp->v_vnlock = &vp->v_lock;
    mtx_init(&vp->v_interlock, "vnode interlock", nullptr, MTX_DEF);
    lockinit(vp->v_vnlock, PRIBIO, "testvn", 0, 0);
    vp->v_bufobj.bo_mtx = &vp->v_interlock;
    vp->v_bufobj.bo_ops = &bufops;
    vp->v_bufobj.bo_bsize = DEV_BSIZE;
    vp->v_bufobj.bo_vnode = vp;
    for (struct bufv *bv : {&vp->v_bufobj.bo_clean, &vp->v_bufobj.bo_dirty}) bv->bv_hd.tqh_last = &bv->bv_hd.tqh_first;
    vp->v_usecount = 1;
    vp->v_holdcnt = 1;
  }
  test_vnode(const test_vnode &) = delete;
  test_vnode &operator=(const test_vnode &) = delete;
};
