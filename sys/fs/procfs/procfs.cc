// The process file system's tree, its visibility and attribute rules, and
// its registration as the file-system type "procfs" on the pseudo file
// system framework.

#include "fs/procfs/procfs.h"

#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/module.h"
#include "sys/mount.h"
#include "sys/proc.h"
#include "sys/ucred.h"
#include "sys/vnode.h"

namespace {

// At load time the framework calls procfs_init(), which hangs a template directory "pid" and its
// files under the root; the framework then shows that template once for each process. Every node
// names a fill handler, and may name an attribute routine and a visibility routine that are called
// with the process in question. The mount and load entry points are thin wrappers that hand
// procfs_info to the framework. Files marked PFS_RAW get the caller's uio directly instead of a
// string buffer, which suits binary data such as memory and registers.
constexpr int kRawRdWr = PFS_RDWR | PFS_RAW;

// Modes of the files a debugger writes.
struct node_mode {
  const char *name;
  uint16_t mode;
};
// Names missing from this table, such as "pid" itself, keep the mode the framework gave them.
constexpr node_mode kDebugModes[] = {{"ctl", 0200},  {"note", 0200},   {"notepg", 0200}, {"mem", 0600},
                                     {"regs", 0600}, {"dbregs", 0600}, {"fpregs", 0600}};

int procfs_uninit(struct pfs_info *, struct vfsconf *) { return 0; }

// Builds the tree under the root, in creation order: children are listed
// newest first.
int procfs_init(struct pfs_info *pi, struct vfsconf *) {
  struct pfs_node *root = pi->pi_root;
  (void)pfs_create_link(root, "curproc", procfs_docurproc, nullptr, nullptr, 0);
  struct pfs_node *dir = pfs_create_dir(root, "pid", procfs_attr, nullptr, PFS_PROCDEP);
  // Without this directory there is nowhere to hang the files, so it is the one creation whose
  // failure stops the load.
  if (dir == nullptr) return ENOMEM;
  (void)pfs_create_file(dir, "cmdline", procfs_doproccmdline, nullptr, nullptr, PFS_RD);
  (void)pfs_create_file(dir, "ctl", procfs_doprocctl, procfs_attr, nullptr, PFS_WR);
  (void)pfs_create_file(dir, "dbregs", procfs_doprocdbregs, procfs_attr, procfs_candebug, kRawRdWr);
  (void)pfs_create_file(dir, "etype", procfs_doproctype, nullptr, nullptr, PFS_RD);
  (void)pfs_create_file(dir, "fpregs", procfs_doprocfpregs, procfs_attr, procfs_candebug, kRawRdWr);
  (void)pfs_create_file(dir, "map", procfs_doprocmap, nullptr, procfs_notsystem, PFS_RD);
  // The ioctl and close handlers are not arguments of pfs_create_file(), so they are set on the
  // finished node; if it could not be created they are skipped.
  struct pfs_node *mem = pfs_create_file(dir, "mem", procfs_doprocmem, procfs_attr, procfs_candebug, kRawRdWr);
  if (mem != nullptr) {
    mem->pn_ioctl = procfs_ioctl;
    mem->pn_close = procfs_close;
  }
  (void)pfs_create_file(dir, "note", procfs_doprocnote, procfs_attr, procfs_candebug, PFS_WR);
  (void)pfs_create_file(dir, "notepg", procfs_doprocnote, procfs_attr, procfs_candebug, PFS_WR);
  (void)pfs_create_file(dir, "regs", procfs_doprocregs, procfs_attr, procfs_candebug, kRawRdWr);
  (void)pfs_create_file(dir, "rlimit", procfs_doprocrlimit, nullptr, nullptr, PFS_RD);
  (void)pfs_create_file(dir, "status", procfs_doprocstatus, nullptr, nullptr, PFS_RD);
  (void)pfs_create_link(dir, "file", procfs_doprocfile, nullptr, procfs_notsystem, 0);
  (void)pfs_create_link(dir, "devid", procfs_doprocdevid, nullptr, procfs_providermarked, 0);
  (void)pfs_create_file(dir, "provider-id", procfs_doprocproviderid, nullptr, procfs_providermarked, PFS_RD);
  (void)pfs_create_link(dir, "devprefix", procfs_doprocdevprefix, nullptr, procfs_providermarked, 0);
  (void)pfs_create_file(dir, "provider-prefix", procfs_doprocproviderprefix, nullptr, procfs_providermarked, PFS_RD);
  (void)pfs_create_file(dir, "origin-id", procfs_doprocoriginid, nullptr, procfs_originmarked, PFS_RD);
  return 0;
}

// System processes are kernel processes with no user program, so the visibility routines below
// hide what would depend on one.
bool is_system(const struct proc *p) { return (p->p_flag & P_SYSTEM) != 0; }

// The framework serves several file systems with the same code, and these wrappers tell it which
// tree is meant, as the vfsops signatures have no room for that.
int _procfs_mount(struct mount *mp, struct thread *td) { return pfs_mount(&procfs_info, mp, td); }
int _procfs_init(struct vfsconf *vfc) { return pfs_init(&procfs_info, vfc); }
int _procfs_uninit(struct vfsconf *vfc) { return pfs_uninit(&procfs_info, vfc); }

struct vfsops procfs_vfsops = {
    .vfs_mount = _procfs_mount,
    .vfs_unmount = pfs_unmount,
    .vfs_root = pfs_root,
    .vfs_statfs = pfs_statfs,
    .vfs_init = _procfs_init,
    .vfs_uninit = _procfs_uninit,
};

}  // namespace

// pi_root starts out null and is filled in by pfs_init() before it calls procfs_init(), which
// relies on it.
struct pfs_info procfs_info = {
    .pi_name = "procfs",
    .pi_init = procfs_init,
    .pi_uninit = procfs_uninit,
    .pi_root = nullptr,
    .pi_mutex = {},
    .pi_unrhdr = nullptr,
};

// As in the other visibility routines, nonzero means that the node is shown.
int procfs_notsystem(struct thread *, struct proc *p, struct pfs_node *) { return !is_system(p); }

// p_candebug() returns 0 when access is allowed and an errno otherwise, hence the comparison with
// 0. The system test comes first and settles the matter without asking it.
int procfs_candebug(struct thread *td, struct proc *p, struct pfs_node *) {
  return !is_system(p) && p_candebug(td, p) == 0;
}

// Shown just for processes whose run-time flags carry PXF_PROVIDER; the nodes using this test are
// "devid", "provider-id", "devprefix" and "provider-prefix".
int procfs_providermarked(struct thread *, struct proc *p, struct pfs_node *) {
  return (p->p_rtflags & PXF_PROVIDER) && !is_system(p);
}

int procfs_originmarked(struct thread *, struct proc *p, struct pfs_node *) {
  return (p->p_rtflags & PXF_ORIGIN) && !is_system(p);
}

int procfs_attr(struct thread *, struct proc *p, struct pfs_node *pn, struct vattr *vap) {
  // P_SUGID marks a process that has changed its credentials and may hold data its present owner
  // should not see, so all permission bits are cleared. Otherwise "mem", for example, becomes 0600
  // and "ctl" 0200.
  if (p->p_flag & P_SUGID) {
    vap->va_mode = 0;
  } else {
    for (const auto &[name, mode] : kDebugModes)
      if (strcmp(pn->pn_name, name) == 0) vap->va_mode = mode;
  }
  // Ownership follows the process's current effective ids, so it changes when they do.
  vap->va_uid = p->p_ucred->cr_uid;
  vap->va_gid = p->p_ucred->cr_gid;
  return 0;
}

struct vfsconf procfs_vfsconf = {
    .vfc_version = VFS_VERSION,
    .vfc_name = "procfs",
    .vfc_vfsops = &procfs_vfsops,
    .vfc_typenum = -1,
    .vfc_flags = VFC_SYNTHETIC,
};

namespace {
moduledata_t procfs_mod = {"procfs", vfs_modevent, &procfs_vfsconf};
}  // namespace
DECLARE_MODULE(procfs, procfs_mod, SI_SUB_VFS, SI_ORDER_ANY);
MODULE_VERSION(procfs, 1);
// The framework must be present before this module can register; the three numbers are the lowest,
// preferred and highest acceptable versions of its interface.
MODULE_DEPEND(procfs, pseudofs, 1, 1, 1);
