// The pseudo file system framework: node trees built by a client's init
// function, registration of the client as a file-system type, and its mounts.

#include "fs/pseudofs/pseudofs.h"

#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/param.h"
#include "sys/mount.h"
#include "sys/systm.h"
#include "sys/vnode.h"

MALLOC_DEFINE(M_PFSNODES, "pfs_nodes", "pseudofs nodes");

namespace {

// A zeroed node of a type, or null when the name does not fit.
struct pfs_node *pfs_alloc_node(const char *name, enum pfs_type type) {
  if (strlen(name) >= PFS_NAMELEN) return nullptr;
  auto *pn = static_cast<struct pfs_node *>(malloc(sizeof(struct pfs_node), M_PFSNODES, M_WAITOK | M_ZERO));
  strlcpy(pn->pn_name, name, sizeof pn->pn_name);
  pn->pn_type = type;
  return pn;
}

bool is_directory(const struct pfs_node *pn) {
  return pn->pn_type == pfstype_root || pn->pn_type == pfstype_dir || pn->pn_type == pfstype_procdir;
}

struct pfs_node *pfs_create_leaf(struct pfs_node *parent, const char *name, enum pfs_type type, pfs_fill_t *fill,
                                 pfs_attr_t *attr, pfs_vis_t *vis, int flags) {
  struct pfs_node *pn = pfs_alloc_node(name, type);
  if (pn == nullptr) return nullptr;
  pn->pn_func = fill;
  pn->pn_attr = attr;
  pn->pn_vis = vis;
  pn->pn_flags = flags;
  if (_pfs_add_node(parent, pn) != 0) {
    free(pn, M_PFSNODES);
    return nullptr;
  }
  return pn;
}

}  // namespace

int _pfs_add_node(struct pfs_node *parent, struct pfs_node *pn) {
  struct pfs_info *pi = parent->pn_info;
  mtx_guard g(&pi->pi_mutex);
  pn->pn_info = pi;
  pn->pn_parent = parent;
  pn->pn_next = parent->pn_nodes;
  parent->pn_nodes = pn;
  if (parent->pn_flags & PFS_PROCDEP) pn->pn_flags |= PFS_PROCDEP;
  return 0;
}

int _pfs_fixup_dir(struct pfs_node *dir) {
  struct pfs_node *dot = pfs_alloc_node(".", pfstype_this);
  if (dot == nullptr) return -1;
  struct pfs_node *dotdot = pfs_alloc_node("..", pfstype_parent);
  if (dotdot == nullptr) {
    free(dot, M_PFSNODES);
    return -1;
  }
  (void)_pfs_add_node(dir, dot);
  (void)_pfs_add_node(dir, dotdot);
  return 0;
}

struct pfs_node *pfs_create_dir(struct pfs_node *parent, const char *name, pfs_attr_t *attr, pfs_vis_t *vis,
                                int flags) {
  struct pfs_node *pn = pfs_alloc_node(name, (flags & PFS_PROCDEP) ? pfstype_procdir : pfstype_dir);
  if (pn == nullptr) return nullptr;
  pn->pn_attr = attr;
  pn->pn_vis = vis;
  pn->pn_flags = flags;
  (void)_pfs_add_node(parent, pn);
  if (_pfs_fixup_dir(pn) != 0) {
    (void)pfs_destroy(pn);
    return nullptr;
  }
  return pn;
}

struct pfs_node *pfs_create_file(struct pfs_node *parent, const char *name, pfs_fill_t *fill, pfs_attr_t *attr,
                                 pfs_vis_t *vis, int flags) {
  return pfs_create_leaf(parent, name, pfstype_file, fill, attr, vis, flags);
}

struct pfs_node *pfs_create_link(struct pfs_node *parent, const char *name, pfs_fill_t *fill, pfs_attr_t *attr,
                                 pfs_vis_t *vis, int flags) {
  return pfs_create_leaf(parent, name, pfstype_symlink, fill, attr, vis, flags);
}

struct pfs_node *pfs_find_node(struct pfs_node *parent, const char *name) {
  for (struct pfs_node *pn = parent->pn_nodes; pn != nullptr; pn = pn->pn_next)
    if (strcmp(pn->pn_name, name) == 0) return pn;
  return nullptr;
}

int pfs_destroy(struct pfs_node *pn) {
  if (is_directory(pn)) {
    while (pn->pn_nodes != nullptr) (void)pfs_destroy(pn->pn_nodes);
  }
  if (struct pfs_node *parent = pn->pn_parent; parent != nullptr) {
    mtx_guard g(&pn->pn_info->pi_mutex);
    for (struct pfs_node **pp = &parent->pn_nodes; *pp != nullptr; pp = &(*pp)->pn_next) {
      if (*pp == pn) {
        *pp = pn->pn_next;
        break;
      }
    }
  }
  (void)pfs_disable(pn);
  free(pn, M_PFSNODES);
  return 0;
}

// ---- registration ----------------------------------------------------------------

int pfs_init(struct pfs_info *pi, struct vfsconf *vfc) {
  mtx_init(&pi->pi_mutex, "pseudofs", nullptr, MTX_DEF);
  struct pfs_node *root = pfs_alloc_node("/", pfstype_root);
  root->pn_info = pi;
  if (_pfs_fixup_dir(root) != 0) {
    free(root, M_PFSNODES);
    mtx_destroy(&pi->pi_mutex);
    return ENODEV;
  }
  pi->pi_root = root;
  int error = pi->pi_init(pi, vfc);
  if (error != 0) {
    (void)pfs_destroy(root);
    pi->pi_root = nullptr;
    mtx_destroy(&pi->pi_mutex);
    return error;
  }
  pfs_fileno_init(pi);
  if (bootverbose) printf("%s registered\n", pi->pi_name);
  return 0;
}

int pfs_uninit(struct pfs_info *pi, struct vfsconf *vfc) {
  pfs_fileno_uninit(pi);
  (void)pfs_destroy(pi->pi_root);
  pi->pi_root = nullptr;
  mtx_destroy(&pi->pi_mutex);
  if (bootverbose) printf("%s unregistered\n", pi->pi_name);
  return pi->pi_uninit(pi, vfc);
}

// ---- mounts ---------------------------------------------------------------------------

int pfs_mount(struct pfs_info *pi, struct mount *mp, struct thread *) {
  if (mp->mnt_flag & MF_UPDATE) return EOPNOTSUPP;
  MNT_ILOCK(mp);
  mp->mnt_flag |= MF_LOCAL;
  MNT_IUNLOCK(mp);
  mp->mnt_data = pi;
  vfs_getnewfsid(mp);
  vfs_mountedfrom(mp, pi->pi_name);
  struct statfs *sbp = &mp->mnt_stat;
  sbp->f_bsize = PAGE_SIZE;
  sbp->f_iosize = PAGE_SIZE;
  sbp->f_blocks = 1;
  sbp->f_bfree = 0;
  sbp->f_bavail = 0;
  sbp->f_files = 1;
  sbp->f_ffree = 0;
  return 0;
}

int pfs_unmount(struct mount *mp, int mntflags, struct thread *td) {
  return vflush(mp, 0, (mntflags & MF_FORCE) ? FLUSH_FORCE : 0, td);
}

int pfs_root(struct mount *mp, int, struct vnode **vpp, struct thread *) {
  struct pfs_info *pi = static_cast<struct pfs_info *>(mp->mnt_data);
  return pfs_vncache_alloc(mp, vpp, pi->pi_root, NO_PID);
}

int pfs_statfs(struct mount *, struct statfs *, struct thread *) { return 0; }

int pfs_modevent(struct module *, int evt, void *) {
  switch (evt) {
    case MOD_LOAD:
      pfs_vncache_load();
      return 0;
    case MOD_UNLOAD:
    case MOD_SHUTDOWN:
      pfs_vncache_unload();
      return 0;
    default:
      return EOPNOTSUPP;
  }
}

namespace {
moduledata_t pseudofs_data = {"pseudofs", pfs_modevent, nullptr};
}  // namespace
DECLARE_MODULE(pseudofs, pseudofs_data, SI_SUB_VFS, SI_ORDER_MIDDLE);
MODULE_VERSION(pseudofs, 1);
