// Mounting the root file system. Drivers that are still finding the root's
// device hold the mount back; devfs serves as a provisional root so that
// device paths resolve; the candidate root-mount strings are tried in this
// system's order (console choice, compiled-in root, CD, the memory disk's
// CD image, the boot device, the loader's choice, the drivers' names, the
// console again); and once a root is in place devfs moves onto its /dev.

#include "geom/geom_dev.h"
#include "geom/geom_idle.h"
#include "machine/clock.h"
#include "sys/cons.h"
#include "sys/errno.h"
#include "sys/filedesc.h"
#include "sys/kenv.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/namei.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/queue.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vfs_syscalls.h"
#include "sys/vnode.h"

#include "platform/qrv_bootdev.h"

struct vnode *rootvnode;
const char *rootdevnames[2];
const char *ctrootdevname;
char qrv_rootstr[32];

struct root_hold_token {
  const char *who;
  list_entry<root_hold_token> list;
};

namespace {

using root_hold_list = list<root_hold_token, &root_hold_token::list>;
root_hold_list root_holds;  // newest first, under mountlist_mtx

constexpr const char *kCdromRootdevnames[] = {"cd9660:cd0", "cd9660:acd0"};
constexpr const char kMdCdImage[] = "cd9660:/dev/md0";
constexpr int kRootHoldPriority = PZERO;
constexpr int kAskLine = 128;  // 127 characters and the terminator

void root_mount_wait() {
  for (;;) {
    // The storage threads need Giant to finish their work.
    int giant = mtx_drop_giant();
    g_waitidle();
    mtx_pickup_giant(giant);
    mtx_lock(&mountlist_mtx);
    if (root_holds.empty()) {
      mtx_unlock(&mountlist_mtx);
      return;
    }
    printf("Root mount waiting for:");
    for (struct root_hold_token *h : iterate(root_holds)) printf(" %s", h->who);
    printf("\n");
    (void)msleep(&root_holds, &mountlist_mtx, kRootHoldPriority | PDROP, "roothold", hz);
  }
}

// Sets a directory slot of the descriptor table, returning the old one.
struct vnode *swap_dir(struct vnode **slot, struct vnode *vp) {
  struct vnode *old = *slot;
  vref(vp);
  *slot = vp;
  return old;
}

// The newest last-write time of the mounted file systems: the time base
// when the hardware clock cannot be trusted.
time_t newest_mount_time() {
  time_t base = 0;
  mtx_guard g(&mountlist_mtx);
  for (struct mount *mp : iterate(mountlist))
    if (static_cast<time_t>(mp->mnt_time) > base) base = static_cast<time_t>(mp->mnt_time);
  return base;
}

// Tries the value of a kernel-environment variable when it is set (and,
// with `only`, when it is exactly that); the copy is released either way.
bool try_env(const char *name, const char *only) {
  char *cp = getenv(name);
  if (cp == nullptr) return false;
  bool mounted = (only == nullptr || strcmp(cp, only) == 0) && vfs_mountroot_try(cp) == 0;
  freeenv(cp);
  return mounted;
}

// devfs could not be put on the new root's /dev: it stays off the list.
void fixup_failed(struct mount *mp, struct vnode *dvp, int error, struct thread *td) {
  printf("Lookup of /dev for devfs, error: %d\n", error);
  vput(dvp);
  vfs_unbusy(mp, td);
}

}  // namespace

struct root_hold_token *root_mount_hold(const char *identifier) {
  auto *h = static_cast<struct root_hold_token *>(malloc(sizeof(struct root_hold_token), M_DEVBUF, M_ZERO | M_WAITOK));
  h->who = identifier;
  mtx_lock(&mountlist_mtx);
  root_holds.insert_head(h);
  mtx_unlock(&mountlist_mtx);
  return h;
}

void root_mount_rel(struct root_hold_token *h) {
  mtx_lock(&mountlist_mtx);
  root_holds.remove(h);
  wakeup(&root_holds);
  mtx_unlock(&mountlist_mtx);
  free(h, M_DEVBUF);
}

void set_rootvnode(struct thread *td) {
  struct vnode *old_root = rootvnode;
  if (VFS_ROOT(mountlist.first(), LK_EXCLUSIVE, &rootvnode, td) != 0) panic("Cannot find root vnode");
  struct filedesc *fdp = td->td_proc->p_fd;
  fdtable_lock_fast(fdp);
  struct vnode *old_cdir = swap_dir(&fdp->fd_curdir, rootvnode);
  struct vnode *old_rdir = swap_dir(&fdp->fd_rootdir, rootvnode);
  fdtable_unlock_fast(fdp);
  (void)VOP_UNLOCK(rootvnode, 0, td);
  // The replaced root gives up the reference it held as the root.
  struct vnode *released[] = {old_cdir, old_rdir, old_root};
  for (struct vnode *vp : released)
    if (vp != nullptr) vrele(vp);
}

void devfs_first(void) {
  struct thread *td = curthread;
  struct vfsconf *vfsp = vfs_byname("devfs");
  if (vfsp == nullptr) return;
  struct mount *mp;
  if (vfs_mount_alloc(nullptr, vfsp, "/dev", td, &mp) != 0) return;
  if (VFS_MOUNT(mp, td) != 0) {
    vfs_mount_destroy(mp, td);
    return;
  }
  mtx_lock(&mountlist_mtx);
  mountlist.insert_head(mp);
  mtx_unlock(&mountlist_mtx);
  set_rootvnode(td);
  if (int error = kern_symlink(td, "/", "dev", SEG_SYS); error != 0)
    printf("kern_symlink /dev -> / returns %d\n", error);
}

void devfs_fixup(struct thread *td) {
  mtx_lock(&mountlist_mtx);
  struct mount *mp = mountlist.first();
  mountlist.remove(mp);
  mtx_unlock(&mountlist_mtx);
  cache_purgevfs(mp);

  struct vnode *dvp;
  if (VFS_ROOT(mp, LK_EXCLUSIVE, &dvp, td) != 0) panic("devfs_fixup: no devfs root");
  VI_LOCK(dvp);
  dvp->v_iflag &= ~VI_MOUNT;
  dvp->v_mountedhere = nullptr;
  VI_UNLOCK(dvp);

  // The real root no longer covers devfs's root, nor holds it.
  struct mount *root = mountlist.first();
  struct vnode *covered = root->mnt_vnodecovered;
  root->mnt_vnodecovered = nullptr;
  if (covered != nullptr) vrele(covered);
  set_rootvnode(td);
  cache_purgevfs(rootvnode->v_mount);

  struct vnode *vp;
  int error = vfs_mount_lookup(td, "/dev", &vp);
  if (error != 0) {
    fixup_failed(mp, dvp, error, td);
    return;
  }
  if (vp->v_type != VDIR) error = ENOTDIR;
  if (error == 0) error = vinvalbuf(vp, V_SAVE, td, 0, 0);
  if (error != 0) {
    vput(vp);
    fixup_failed(mp, dvp, error, td);
    return;
  }
  cache_purge(vp);
  mp->mnt_vnodecovered = vp;
  vp->v_mountedhere = mp;
  mtx_lock(&mountlist_mtx);
  mountlist.insert_tail(mp);
  mtx_unlock(&mountlist_mtx);
  (void)VOP_UNLOCK(vp, 0, td);
  vput(dvp);
  vfs_unbusy(mp, td);
  (void)kern_unlink(td, "/dev/dev", SEG_SYS);
}

int vfs_mountroot_try(const char *mountfrom) {
  if (mountfrom == nullptr) return EINVAL;
  printf("Trying to mount root from %s\n", mountfrom);
  auto *vfsname = static_cast<char *>(malloc(MFSNAMELEN + 1, M_MOUNT, M_WAITOK | M_ZERO));
  auto *path = static_cast<char *>(malloc(MNAMELEN + 1, M_MOUNT, M_WAITOK | M_ZERO));
  char pattern[32];
  snprintf(pattern, sizeof pattern, "%%%d[a-z0-9]:%%%ds", MFSNAMELEN, MNAMELEN);
  int error = EINVAL;
  if (sscanf(mountfrom, pattern, vfsname, path) >= 1) {
    if (path[0] == '\0') strcpy(path, "root_device");
    error = kernel_vmount(MF_READ_ONLY | MF_ROOTFS, "fstype", vfsname, "fspath", "/", "from", path,
                          static_cast<const char *>(nullptr));
    if (error == 0) {
      inittodr(newest_mount_time());
      devfs_fixup(curthread);
    }
  }
  free(path, M_MOUNT);
  free(vfsname, M_MOUNT);
  return error;
}

int vfs_mountroot_ask(void) {
  char name[kAskLine];
  for (;;) {
    printf("\nManual root filesystem specification:\n");
    printf("  <fstype>:<device>  Mount <device> using filesystem <fstype>\n");
    printf("                       eg. ufs:ad0s1a\n");
    printf("  ?                  List valid disk boot devices\n");
    printf("  <empty line>       Abort manual input\n");
    printf("\nmountroot> ");
    gets(name, sizeof name, 1);
    if (name[0] == '\0') return 1;
    if (name[0] == '?') {
      printf("\nList of GEOM managed disk devices:\n  ");
      g_dev_print();
      continue;
    }
    if (vfs_mountroot_try(name) == 0) return 0;
  }
}

void vfs_mountroot(void) {
  root_mount_wait();
  devfs_first();

  bool asked = false;
  if (boothowto & RB_ASKNAME) {
    asked = true;
    if (vfs_mountroot_ask() == 0) return;
  }
  if (ctrootdevname != nullptr && (boothowto & RB_DFLTROOT)) {
    if (vfs_mountroot_try(ctrootdevname) == 0) return;
    ctrootdevname = nullptr;
  }
  if (boothowto & RB_CDROM) {
    for (const char *name : kCdromRootdevnames)
      if (vfs_mountroot_try(name) == 0) return;
  }
  if (try_env("vfs.root.mountfrom", kMdCdImage)) return;
  if (pavrin_set_rootdev_to_bootdev(qrv_rootstr, sizeof qrv_rootstr) != 0 && vfs_mountroot_try(qrv_rootstr) == 0)
    return;
  if (try_env("vfs.root.mountfrom", nullptr)) return;
  for (const char *name : rootdevnames)
    if (name != nullptr && vfs_mountroot_try(name) == 0) return;
  if (ctrootdevname != nullptr && vfs_mountroot_try(ctrootdevname) == 0) return;
  if (!asked && vfs_mountroot_ask() == 0) return;
  panic("Root mount failed, startup aborted.");
}
