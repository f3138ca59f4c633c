// File-system types: registration of a type record with its operations
// (version check, type number, defaults for empty slots, its sysctl node),
// removal, lookup by name with loading on demand, the default operations
// and the vfs.conflist and vfs.generic nodes.

#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/linker.h"
#include "sys/module.h"
#include "sys/mount.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/vnode.h"

// Built empty in place, with the tail pointer aimed at the list's own head, so insert_tail works
// without a separate init call.
vfsconf_list vfsconf = {{nullptr, &vfsconf.tqh_first}};
// The next type number to hand out. It starts at 1, so no registered type gets 0, the number the
// generic node below takes under "vfs".
int maxvfsconf = 1;
// All zero until the first vfs_register fills it through vattr_null.
struct vattr va_null;

namespace {

bool va_null_made;

// The old form of a type, as vfs.generic returns it for a one-level name.
struct ovfsconf {
  uint32_t vfc_vfsops;
  char vfc_name[32];
  int32_t vfc_index;
  int32_t vfc_refcount;
  uint32_t vfc_flags;
};
// 4 + 32 + 4 + 4 + 4 bytes. The record is copied out raw, so its size and field order are part of
// the interface.
static_assert(sizeof(struct ovfsconf) == 48);

constexpr int kVfsGenericMaxType = 1;  // VFS_MAXTYPENUM
constexpr int kVfsGenericConf = 2;     // VFS_CONF

// Fills the empty slots that have a default.
void fill_defaults(struct vfsops *ops) {
  // The defaults are written into the type's own table, so that table must be writable.
  if (ops->vfs_root == nullptr) ops->vfs_root = vfs_stdroot;
  if (ops->vfs_quotactl == nullptr) ops->vfs_quotactl = vfs_stdquotactl;
  if (ops->vfs_statfs == nullptr) ops->vfs_statfs = vfs_stdstatfs;
  // This default reports success without writing anything. A type that wants its dirty vnodes
  // flushed has to name vfs_stdsync itself.
  if (ops->vfs_sync == nullptr) ops->vfs_sync = vfs_stdnosync;
  if (ops->vfs_vget == nullptr) ops->vfs_vget = vfs_stdvget;
  if (ops->vfs_fhtovp == nullptr) ops->vfs_fhtovp = vfs_stdfhtovp;
  if (ops->vfs_checkexp == nullptr) ops->vfs_checkexp = vfs_stdcheckexp;
  if (ops->vfs_vptofh == nullptr) ops->vfs_vptofh = vfs_stdvptofh;
  if (ops->vfs_init == nullptr) ops->vfs_init = vfs_stdinit;
  if (ops->vfs_uninit == nullptr) ops->vfs_uninit = vfs_stduninit;
  if (ops->vfs_extattrctl == nullptr) ops->vfs_extattrctl = vfs_stdextattrctl;
  if (ops->vfs_sysctl == nullptr) ops->vfs_sysctl = vfs_stdsysctl;
}

// The type's node under "vfs" takes the type number as its own.
void renumber_sysctl(struct vfsconf *vfc) {
  for (struct sysctl_oid *oidp = SYSCTL_STATIC_CHILDREN(_vfs)->slh_first, *next; oidp != nullptr; oidp = next) {
    // Read before the node is unregistered and registered again, which relinks it.
    next = oidp->oid_link;
    if (strcmp(oidp->oid_name, vfc->vfc_name) != 0) continue;
    // Taken out before the number changes, because registration places a node among its siblings
    // by number.
    sysctl_unregister_oid(oidp);
    oidp->oid_number = vfc->vfc_typenum;
    sysctl_register_oid(oidp);
  }
}

struct xvfsconf to_xvfsconf(const struct vfsconf *vfsp) {
  struct xvfsconf x;
  // Clears padding and the bytes behind the name too, since the whole struct goes out to user
  // space.
  bzero(&x, sizeof(x));
  strlcpy(x.vfc_name, vfsp->vfc_name, sizeof(x.vfc_name));
  x.vfc_typenum = vfsp->vfc_typenum;
  x.vfc_refcount = vfsp->vfc_refcount;
  x.vfc_flags = vfsp->vfc_flags;
  return x;
}

}  // namespace

// Filling with 0xff makes the integer fields -1, the mark for "not set". Type and vaflags need
// other neutral values, and va_filerev is carried across the fill unchanged.
void vattr_null(struct vattr *vap) {
  uint64_t filerev = vap->va_filerev;
  memset(vap, 0xff, sizeof(*vap));
  vap->va_type = VNON;
  vap->va_vaflags = 0;
  vap->va_filerev = filerev;
}

struct vfsconf *vfs_byname(const char *name) {
  // Registration and removal look names up here too, so the alias holds for them as well.
  if (strcmp(name, "ffs") == 0) name = "ufs";
  for (struct vfsconf *vfsp : iterate(vfsconf))
    if (strcmp(name, vfsp->vfc_name) == 0) return vfsp;
  return nullptr;
}

// Returns the type with *error 0, or null with *error set. A type already registered is returned
// before any privilege check; only loading a module needs one.
struct vfsconf *vfs_byname_kld(const char *name, struct thread *td, int *error) {
  struct vfsconf *vfsp = vfs_byname(name);
  *error = 0;
  if (vfsp != nullptr) return vfsp;
  if ((*error = suser(td)) != 0) return nullptr;
  if ((*error = securelevel_gt(td->td_ucred, 0)) != 0) return nullptr;
  linker_file_t lf = nullptr;
  *error = linker_load_module(nullptr, name, nullptr, nullptr, &lf);
  // Without a file the loader's own error is replaced by ENODEV.
  if (lf == nullptr) *error = ENODEV;
  if (*error != 0) return nullptr;
  // Counts as a user's load of the file, and is taken back below if the load proves useless.
  lf->userrefs++;
  // Loading runs the module's event handler, which can register the type through vfs_modevent, so
  // the name is looked up again.
  vfsp = vfs_byname(name);
  if (vfsp == nullptr) {
    lf->userrefs--;
    (void)linker_file_unload(lf, LINKER_UNLOAD_FORCE);
    *error = ENODEV;
  }
  return vfsp;
}

int vfs_register(struct vfsconf *vfc) {
  if (!va_null_made) {
    vattr_null(&va_null);
    va_null_made = true;
  }
  if (vfc->vfc_version != VFS_VERSION) {
    printf("ERROR: filesystem %s, unsupported ABI version %x\n", vfc->vfc_name, vfc->vfc_version);
    return EINVAL;
  }
  // Checked before a number is taken, so a refused duplicate uses none up.
  if (vfs_byname(vfc->vfc_name) != nullptr) return EEXIST;
  vfc->vfc_typenum = maxvfsconf++;
  vfsconf.insert_tail(vfc);
  // Needs the type number assigned above.
  renumber_sysctl(vfc);
  // Must precede the vfs_init call, as that slot may have been empty until now.
  fill_defaults(vfc->vfc_vfsops);
  (void)vfc->vfc_vfsops->vfs_init(vfc);
  return 0;
}

int vfs_unregister(struct vfsconf *vfc) {
  struct vfsconf *vfsp = vfs_byname(vfc->vfc_name);
  if (vfsp == nullptr) return EINVAL;
  if (vfsp->vfc_refcount != 0) return EBUSY;
  // A type may refuse to go: on an error from its uninit it stays listed and keeps its number.
  if (vfc->vfc_vfsops->vfs_uninit != nullptr) {
    int error = vfc->vfc_vfsops->vfs_uninit(vfsp);
    if (error != 0) return error;
  }
  vfsconf.remove(vfsp);
  // Only numbers at the top are reused. With types 1, 2 and 3, removing 3 makes the next number 3,
  // while removing 2 leaves it at 4. An empty list gives 1.
  int maxtypenum = 0;
  for (struct vfsconf *v : iterate(vfsconf))
    if (v->vfc_typenum > maxtypenum) maxtypenum = v->vfc_typenum;
  maxvfsconf = maxtypenum + 1;
  return 0;
}

int vfs_modevent(struct module *mod, int type, void *data) {
  auto *vfc = static_cast<struct vfsconf *>(data);
  switch (type) {
    case MOD_LOAD:
      return vfc != nullptr ? vfs_register(vfc) : 0;
    case MOD_UNLOAD:
      return vfc != nullptr ? vfs_unregister(vfc) : 0;
    default:
      return EOPNOTSUPP;
  }
}

// ---- default operations --------------------------------------------------------

int vfs_stdroot(struct mount *, int, struct vnode **, struct thread *) { return EOPNOTSUPP; }
int vfs_stdquotactl(struct mount *, int, uid_t, void *, struct thread *) { return EOPNOTSUPP; }
int vfs_stdstatfs(struct mount *, struct statfs *, struct thread *) { return EOPNOTSUPP; }
int vfs_stdnosync(struct mount *, int, struct thread *) { return 0; }
int vfs_stdvget(struct mount *, ino_t, int, struct vnode **) { return EOPNOTSUPP; }
int vfs_stdfhtovp(struct mount *, struct fid *, struct vnode **) { return EOPNOTSUPP; }
int vfs_stdvptofh(struct vnode *, struct fid *) { return EOPNOTSUPP; }
int vfs_stdinit(struct vfsconf *) { return 0; }
int vfs_stduninit(struct vfsconf *) { return 0; }
int vfs_stdsysctl(struct mount *, int, struct sysctl_req *) { return EOPNOTSUPP; }

int vfs_stdextattrctl(struct mount *mp, int cmd, struct vnode *filename_vp, int attrnamespace,
                      const char *attrname, struct thread *td) {
  // The name vnode comes in locked and is unlocked here even though the operation is refused; its
  // reference is not dropped.
  if (filename_vp != nullptr) (void)VOP_UNLOCK(filename_vp, 0, td);
  return EOPNOTSUPP;
}

int vfs_stdsync(struct mount *mp, int waitfor, struct thread *td) {
  // vget is entered with the vnode interlock held and releases it.
  int lockreq = LK_EXCLUSIVE | LK_INTERLOCK;
  // Unless the caller waits, a vnode locked by someone else is passed over.
  if (waitfor != MNT_WAIT) lockreq |= LK_NOWAIT;
  int allerror = 0;
  struct vnode *mvp;
  MNT_ILOCK(mp);
loop:
  for (struct vnode *vp = __mnt_vnode_first(&mvp, mp); vp != nullptr; vp = __mnt_vnode_next(&mvp, mp)) {
    VI_LOCK(vp);
    if (vp->v_bufobj.bo_dirty.bv_cnt == 0) {
      VI_UNLOCK(vp);
      continue;
    }
    // vget and the fsync may sleep, so the mount interlock is dropped; the marker mvp keeps the
    // place in the list.
    MNT_IUNLOCK(mp);
    int error = vget(vp, lockreq, td);
    if (error != 0) {
      MNT_ILOCK(mp);
      // The vnode was being reclaimed, so the walk frees its marker and starts over. Other vget
      // errors skip the vnode and are not reported.
      if (error == ENOENT) {
        __mnt_vnode_markerfree(&mvp, mp);
        goto loop;
      }
      continue;
    }
    error = VOP_FSYNC(vp, waitfor, td);
    // A failure does not stop the walk. The last one is returned: EIO followed by a success still
    // gives EIO.
    if (error != 0) allerror = error;
    (void)VOP_UNLOCK(vp, 0, td);
    vrele(vp);
    MNT_ILOCK(mp);
  }
  MNT_IUNLOCK(mp);
  return allerror;
}

// ---- sysctl nodes ------------------------------------------------------------------

static int sysctl_vfs_conflist(SYSCTL_HANDLER_ARGS) {
  for (struct vfsconf *vfsp : iterate(vfsconf)) {
    struct xvfsconf x = to_xvfsconf(vfsp);
    int error = SYSCTL_OUT(req, &x, sizeof(x));
    if (error != 0) return error;
  }
  return 0;
}
SYSCTL_PROC(_vfs, OID_AUTO, conflist, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0, sysctl_vfs_conflist,
            "S,xvfsconf", "List of all configured filesystems");

// vfs.generic: the arguments below the node are in arg1 (the name) and
// arg2 (its length).
static int vfs_sysctl(SYSCTL_HANDLER_ARGS) {
  auto *name = static_cast<int *>(arg1);
  u_int namelen = static_cast<u_int>(arg2);
  printf("WARNING: userland calling deprecated sysctl, please rebuild world\n");
  // The bare node returns all types in the old form, back to back.
  if (namelen == 0) {
    for (struct vfsconf *vfsp : iterate(vfsconf)) {
      struct ovfsconf o;
      bzero(&o, sizeof(o));
      o.vfc_vfsops = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(vfsp->vfc_vfsops));
      strlcpy(o.vfc_name, vfsp->vfc_name, sizeof(o.vfc_name));
      o.vfc_index = vfsp->vfc_typenum;
      o.vfc_refcount = vfsp->vfc_refcount;
      o.vfc_flags = vfsp->vfc_flags;
      int error = SYSCTL_OUT(req, &o, sizeof(o));
      if (error != 0) return error;
    }
    return 0;
  }
  switch (name[0]) {
    case kVfsGenericMaxType: {
      if (namelen != 1) return ENOTDIR;
      // One above the highest number in use: 4 when the types are 1 to 3.
      int32_t n = maxvfsconf;
      return SYSCTL_OUT(req, &n, sizeof(n));
    }
    case kVfsGenericConf: {
      // The length is checked before name[1], the wanted type number, is read.
      if (namelen != 2) return ENOTDIR;
      for (struct vfsconf *vfsp : iterate(vfsconf)) {
        if (vfsp->vfc_typenum != name[1]) continue;
        struct xvfsconf x = to_xvfsconf(vfsp);
        return SYSCTL_OUT(req, &x, sizeof(x));
      }
      return EOPNOTSUPP;
    }
    default:
      return EOPNOTSUPP;
  }
}
SYSCTL_NODE(_vfs, 0, generic, CTLFLAG_RD | CTLFLAG_SKIP, vfs_sysctl, "Generic filesystem");
