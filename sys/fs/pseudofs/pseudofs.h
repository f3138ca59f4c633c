#pragma once
// The pseudo file system framework: a client describes a synthetic file
// system as a static tree of nodes whose contents come from handlers; the
// framework mounts it, numbers its nodes, caches its vnodes and shows
// process-dependent directories once per visible process.

#include "sys/mutex.h"
#include "sys/types.h"

struct mount;
struct proc;
struct sbuf;
struct statfs;
struct thread;
struct ucred;
struct uio;
struct unrhdr;
struct vattr;
struct vfsconf;
struct vnode;
struct pfs_info;
enum vtype : int32_t;
struct pfs_node;

// The process id of nodes that stand for no process.
inline constexpr pid_t NO_PID = 100000;

inline constexpr int PFS_NAMELEN = 24;  // name field; names of at most 23 characters

enum pfs_type : int {
  pfstype_none = 0,
  pfstype_root,
  pfstype_dir,
  pfstype_this,
  pfstype_parent,
  pfstype_file,
  pfstype_symlink,
  pfstype_procdir,
};

// Node flags.
#define PFS_RD 0x0001
#define PFS_WR 0x0002
#define PFS_RDWR (PFS_RD | PFS_WR)
#define PFS_RAWRD 0x0004   // the fill handler moves the data itself
#define PFS_RAWWR 0x0008
#define PFS_RAW (PFS_RAWRD | PFS_RAWWR)
#define PFS_PROCDEP 0x0010  // stands for one process
#define PFS_DISABLED 0x8000

typedef int pfs_fill_t(struct thread *td, struct proc *p, struct pfs_node *pn, struct sbuf *sb, struct uio *uio);
typedef int pfs_attr_t(struct thread *td, struct proc *p, struct pfs_node *pn, struct vattr *vap);
typedef int pfs_vis_t(struct thread *td, struct proc *p, struct pfs_node *pn);
typedef int pfs_ioctl_t(struct thread *td, struct proc *p, struct pfs_node *pn, u_long cmd, void *data);
typedef int pfs_close_t(struct thread *td, struct proc *p, struct pfs_node *pn);
typedef int pfs_getextattr_t(struct thread *td, struct proc *p, struct pfs_node *pn, int attrnamespace,
                             const char *name, struct uio *uio, size_t *size, struct ucred *cred);
typedef int pfs_init_t(struct pfs_info *pi, struct vfsconf *vfc);

struct pfs_info {
  char pi_name[16];
  pfs_init_t *pi_init;
  pfs_init_t *pi_uninit;
  struct pfs_node *pi_root;  // set by the framework
  struct mtx pi_mutex;       // "pseudofs": child lists and the number allocator
  struct unrhdr *pi_unrhdr;  // file numbers 3 .. 2147483647
};

struct pfs_node {
  char pn_name[PFS_NAMELEN];
  enum pfs_type pn_type;
  union {
    pfs_fill_t *pn_func;        // files and links
    struct pfs_node *pn_nodes;  // directories: the first child
  };
  pfs_ioctl_t *pn_ioctl;
  pfs_close_t *pn_close;
  pfs_attr_t *pn_attr;
  pfs_vis_t *pn_vis;
  pfs_getextattr_t *pn_getextattr;
  void *pn_data;
  int pn_flags;
  struct pfs_info *pn_info;
  struct pfs_node *pn_parent;
  struct pfs_node *pn_next;  // next sibling; children are kept newest first
  uint32_t pn_fileno;        // 0 until assigned
};

// One per pseudo-file-system vnode, its private data.
struct pfs_vdata {
  struct pfs_node *pvd_pn;
  pid_t pvd_pid;
  struct vnode *pvd_vnode;
  struct pfs_vdata *pvd_prev, *pvd_next;
};
using pfs_vncache_entry = pfs_vdata;

// ---- tree construction -----------------------------------------------------

struct pfs_node *pfs_create_dir(struct pfs_node *parent, const char *name, pfs_attr_t *attr, pfs_vis_t *vis,
                                int flags);
struct pfs_node *pfs_create_file(struct pfs_node *parent, const char *name, pfs_fill_t *fill, pfs_attr_t *attr,
                                 pfs_vis_t *vis, int flags);
struct pfs_node *pfs_create_link(struct pfs_node *parent, const char *name, pfs_fill_t *fill, pfs_attr_t *attr,
                                 pfs_vis_t *vis, int flags);
struct pfs_node *pfs_find_node(struct pfs_node *parent, const char *name);
int pfs_destroy(struct pfs_node *pn);
int _pfs_add_node(struct pfs_node *parent, struct pfs_node *pn);
int _pfs_fixup_dir(struct pfs_node *dir);

// ---- registration and mounting --------------------------------------------

[[nodiscard]] int pfs_init(struct pfs_info *pi, struct vfsconf *vfc);
int pfs_uninit(struct pfs_info *pi, struct vfsconf *vfc);
[[nodiscard]] int pfs_mount(struct pfs_info *pi, struct mount *mp, struct thread *td);
[[nodiscard]] int pfs_unmount(struct mount *mp, int mntflags, struct thread *td);
[[nodiscard]] int pfs_root(struct mount *mp, int flags, struct vnode **vpp, struct thread *td);
int pfs_statfs(struct mount *mp, struct statfs *sbp, struct thread *td);
int pfs_modevent(struct module *mod, int evt, void *arg);

// ---- file numbers -----------------------------------------------------------

void pfs_fileno_init(struct pfs_info *pi);
void pfs_fileno_uninit(struct pfs_info *pi);
void pfs_fileno_alloc(struct pfs_info *pi, struct pfs_node *pn);
void pfs_fileno_free(struct pfs_info *pi, struct pfs_node *pn);

// ---- the vnode cache --------------------------------------------------------

void pfs_vncache_load(void);
void pfs_vncache_unload(void);
[[nodiscard]] int pfs_vncache_alloc(struct mount *mp, struct vnode **vpp, struct pfs_node *pn, pid_t pid);
int pfs_vncache_free(struct vnode *vp);
int pfs_disable(struct pfs_node *pn);
// The vnode type of a node; a node without a known type is a broken invariant.
enum vtype pfs_vtype(const struct pfs_node *pn);
int pfs_enable(struct pfs_node *pn);
// The cache's counters (vfs.pfs.vncache).
extern int pfs_vncache_entries, pfs_vncache_maxentries, pfs_vncache_hits, pfs_vncache_misses;

// ---- visibility and the vnode operations --------------------------------------

// 1 when the node is visible to the thread for the process id; the process
// comes back locked in *pp when asked for (null for NO_PID).
int pfs_visible(struct thread *td, struct pfs_node *pn, pid_t pid, struct proc **pp);

extern const struct vop_vector pfs_vnodeops;

// The size of one directory record of a directory read.
inline constexpr int PFS_DIRENT_SIZE = 32;
