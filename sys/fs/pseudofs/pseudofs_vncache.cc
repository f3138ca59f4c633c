// The vnode cache of the pseudo file systems: one vnode per (node, process
// id, mount), found by a linear search of one list; a process's vnodes are
// dropped when it exits and a node's when it is disabled.

#include "fs/pseudofs/pseudofs.h"

#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/vnode.h"

MALLOC_DEFINE(M_PFSVNCACHE, "pfs_vncache", "pseudofs vnode cache");

int pfs_vncache_entries, pfs_vncache_maxentries, pfs_vncache_hits, pfs_vncache_misses;

SYSCTL_NODE(_vfs, OID_AUTO, pfs, CTLFLAG_RW, nullptr, "pseudofs");
SYSCTL_NODE(_vfs_pfs, OID_AUTO, vncache, CTLFLAG_RW, nullptr, "pseudofs vnode cache");
SYSCTL_INT(_vfs_pfs_vncache, OID_AUTO, entries, CTLFLAG_RD, &pfs_vncache_entries, 0,
           "number of entries in the vnode cache");
SYSCTL_INT(_vfs_pfs_vncache, OID_AUTO, maxentries, CTLFLAG_RD, &pfs_vncache_maxentries, 0,
           "highest number of entries in the vnode cache");
SYSCTL_INT(_vfs_pfs_vncache, OID_AUTO, hits, CTLFLAG_RD, &pfs_vncache_hits, 0, "number of cache hits since initialization");
SYSCTL_INT(_vfs_pfs_vncache, OID_AUTO, misses, CTLFLAG_RD, &pfs_vncache_misses, 0,
           "number of cache misses since initialization");

namespace {

struct mtx pfs_vncache_mutex;
struct pfs_vdata *pfs_vncache;  // head of the list of every mount's entries
eventhandler_tag pfs_exit_tag;

void pfs_exit(void *, struct proc *p);

// Destroys every cached vnode whose entry matches, restarting from the
// head after each one: the list may change while the mutex is dropped.
template <class Match>
void pfs_purge(Match match) {
  struct thread *td = curthread;
  mtx_lock(&pfs_vncache_mutex);
  struct pfs_vdata *pvd = pfs_vncache;
  while (pvd != nullptr) {
    if (!match(pvd)) {
      pvd = pvd->pvd_next;
      continue;
    }
    struct vnode *vp = pvd->pvd_vnode;
    vhold(vp);
    mtx_unlock(&pfs_vncache_mutex);
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
    vgone(vp);
    (void)VOP_UNLOCK(vp, 0, td);
    vdrop(vp);
    mtx_lock(&pfs_vncache_mutex);
    pvd = pfs_vncache;
  }
  mtx_unlock(&pfs_vncache_mutex);
}

void pfs_exit(void *, struct proc *p) {
  if (pfs_vncache == nullptr) return;
  pid_t pid = p->p_pid;
  mtx_lock(&Giant);
  pfs_purge([pid](struct pfs_vdata *pvd) { return pvd->pvd_pid == pid; });
  mtx_unlock(&Giant);
}

}  // namespace

void pfs_vncache_load(void) {
  mtx_init(&pfs_vncache_mutex, "pseudofs_vncache", nullptr, MTX_DEF);
  pfs_exit_tag = EVENTHANDLER_REGISTER(process_exit, pfs_exit, nullptr, 10000);
}

void pfs_vncache_unload(void) {
  EVENTHANDLER_DEREGISTER(process_exit, pfs_exit_tag);
  if (pfs_vncache_entries != 0)
    printf("pfs_vncache_unload(): %d entries remaining\n", pfs_vncache_entries);
  mtx_destroy(&pfs_vncache_mutex);
}

int pfs_vncache_alloc(struct mount *mp, struct vnode **vpp, struct pfs_node *pn, pid_t pid) {
  struct thread *td = curthread;
  mtx_lock(&pfs_vncache_mutex);
  for (struct pfs_vdata *pvd = pfs_vncache; pvd != nullptr; pvd = pvd->pvd_next) {
    if (pvd->pvd_pn != pn || pvd->pvd_pid != pid || pvd->pvd_vnode->v_mount != mp) continue;
    struct vnode *vp = pvd->pvd_vnode;
    VI_LOCK(vp);
    mtx_unlock(&pfs_vncache_mutex);
    if (vget(vp, LK_INTERLOCK, td) == 0) {
      ++pfs_vncache_hits;
      // The caller may enter the name again.
      cache_purge(vp);
      (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
      *vpp = vp;
      return 0;
    }
    // Being reclaimed: make a new one.
    mtx_lock(&pfs_vncache_mutex);
    break;
  }
  mtx_unlock(&pfs_vncache_mutex);
  ++pfs_vncache_misses;

  auto *pvd = static_cast<struct pfs_vdata *>(malloc(sizeof(struct pfs_vdata), M_PFSVNCACHE, M_WAITOK));
  if (++pfs_vncache_entries > pfs_vncache_maxentries) pfs_vncache_maxentries = pfs_vncache_entries;
  struct vnode *vp;
  int error = getnewvnode("pseudofs", mp, &pfs_vnodeops, &vp);
  if (error != 0) {
    --pfs_vncache_entries;
    free(pvd, M_PFSVNCACHE);
    return error;
  }
  pvd->pvd_pn = pn;
  pvd->pvd_pid = pid;
  pvd->pvd_vnode = vp;
  vp->v_data = pvd;
  vp->v_type = pfs_vtype(pn);
  if (pn->pn_type == pfstype_root) vp->v_vflag = VV_ROOT;
  if (pn->pn_flags & PFS_PROCDEP) vp->v_vflag |= VV_PROCDEP;
  {
    mtx_guard g(&pfs_vncache_mutex);
    pvd->pvd_prev = nullptr;
    pvd->pvd_next = pfs_vncache;
    if (pvd->pvd_next != nullptr) pvd->pvd_next->pvd_prev = pvd;
    pfs_vncache = pvd;
  }
  vp->v_vnlock->lk_flags |= LK_CANRECURSE;
  (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
  *vpp = vp;
  return 0;
}

int pfs_vncache_free(struct vnode *vp) {
  auto *pvd = static_cast<struct pfs_vdata *>(vp->v_data);
  {
    mtx_guard g(&pfs_vncache_mutex);
    if (pvd->pvd_next != nullptr) pvd->pvd_next->pvd_prev = pvd->pvd_prev;
    if (pvd->pvd_prev != nullptr)
      pvd->pvd_prev->pvd_next = pvd->pvd_next;
    else
      pfs_vncache = pvd->pvd_next;
    --pfs_vncache_entries;
  }
  free(pvd, M_PFSVNCACHE);
  vp->v_data = nullptr;
  return 0;
}

enum vtype pfs_vtype(const struct pfs_node *pn) {
  switch (pn->pn_type) {
    case pfstype_root:
    case pfstype_dir:
    case pfstype_this:
    case pfstype_parent:
    case pfstype_procdir:
      return VDIR;
    case pfstype_file:
      return VREG;
    case pfstype_symlink:
      return VLNK;
    default:
      panic("%s has unexpected type: %d", pn->pn_name, pn->pn_type);
  }
}

int pfs_disable(struct pfs_node *pn) {
  if (pn->pn_flags & PFS_DISABLED) return 0;
  pn->pn_flags |= PFS_DISABLED;
  if (pfs_vncache != nullptr) pfs_purge([pn](struct pfs_vdata *pvd) { return pvd->pvd_pn == pn; });
  return 0;
}

int pfs_enable(struct pfs_node *pn) {
  pn->pn_flags &= ~PFS_DISABLED;
  return 0;
}
