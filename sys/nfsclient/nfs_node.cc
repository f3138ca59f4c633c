// NFS nodes: one per file handle of a mount, found through the vnode hash
// by a hash of the handle's bytes, made on first sight, and torn down when
// the vnode is reclaimed. A file removed while open is hidden under
// another name on the server until its node is deactivated.

#include "nfsclient/nfs_node.h"

#include "nfs4client/nfs4_vnops.h"
#include "nfsclient/nfs.h"
#include "nfsclient/nfsargs.h"
#include "nfsclient/nfsmount.h"
#include "nfsclient/nfsnode.h"
#include "sys/buf.h"
#include "sys/bufobj.h"
#include "sys/errno.h"
#include "sys/lockmgr.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/vnode.h"
#include "vm/uma.h"
#include "vm/vm_extern.h"

MALLOC_DEFINE(M_NFSBIGFH, "NFSV3 bigfh", "NFS version 3 file handle");
MALLOC_DEFINE(M_NFSREQ, "NFS req", "NFS request header");

struct buf_ops buf_ops_nfs;

namespace {

constexpr int PVFS = 80;
uma_zone_t nfsnode_zone;

// FNV-1 over the handle, from this system's own starting value.
uint32_t fh_hash(const uint8_t *fh, int size) {
  uint32_t h = 33554467u;
  for (int i = 0; i < size; i++) h = h * 16777619u ^ fh[i];
  return h;
}

void free_node(struct nfsnode *np) {
  if (np->n_fhsize > NFS_MAXFHSIZE) free(np->n_fhp, M_NFSBIGFH);
  uma_zfree(nfsnode_zone, np);
}

}  // namespace

void nfs_nhinit(void) {
  nfsnode_zone = uma_zcreate("NFSNODE", sizeof(struct nfsnode), nullptr, nullptr, nullptr, nullptr, UMA_ALIGN_PTR, 0);
  buf_ops_nfs = buf_ops_bio;
  buf_ops_nfs.bop_name = "buf_ops_nfs";
  buf_ops_nfs.bop_write = nfs_bwrite;
}

void nfs_nhuninit(void) { uma_zdestroy(nfsnode_zone); }

int nfs_vncmpf(struct vnode *vp, void *arg) {
  auto *key = static_cast<struct nfs_fhkey *>(arg);
  struct nfsnode *np = VTONFS(vp);
  if (np->n_fhsize < key->fhsize) return 1;
  return bcmp(np->n_fhp, key->fhp, static_cast<size_t>(key->fhsize));
}

int nfs_nget(struct mount *mntp, const uint8_t *fhp, int fhsize, struct nfsnode **npp) {
  struct thread *td = curthread;
  uint32_t hash = fh_hash(fhp, fhsize);
  struct nfs_fhkey key = {fhsize, fhp};
  struct vnode *nvp;
  int error = vfs_hash_get(mntp, hash, LK_EXCLUSIVE, td, &nvp, nfs_vncmpf, &key);
  if (error != 0) return error;
  if (nvp != nullptr) {
    *npp = VTONFS(nvp);
    return 0;
  }

  auto *np = static_cast<struct nfsnode *>(uma_zalloc(nfsnode_zone, M_WAITOK | M_ZERO));
  bool v4 = (VFSTONFS(mntp)->nm_flag & NFSMNT_NFSV4) != 0;
  error = getnewvnode(v4 ? "nfs4" : "nfs", mntp, v4 ? &nfs4_vnodeops : &nfs_vnodeops, &nvp);
  if (error != 0) {
    uma_zfree(nfsnode_zone, np);
    return error;
  }
  nvp->v_bufobj.bo_ops = v4 ? &buf_ops_nfs4 : &buf_ops_nfs;
  nvp->v_data = np;
  np->n_vnode = nvp;
  nvp->v_vnlock->lk_flags |= LK_CANRECURSE;
  nvp->v_vnlock->lk_flags &= ~LK_NOSHARE;
  // The handle is in place before the node can be found, so that a lookup
  // racing with this one compares real bytes.
  if (fhsize > NFS_MAXFHSIZE)
    np->n_fhp = static_cast<uint8_t *>(malloc(static_cast<size_t>(fhsize), M_NFSBIGFH, M_WAITOK));
  else
    np->n_fhp = np->n_fh;
  bcopy(fhp, np->n_fhp, static_cast<size_t>(fhsize));
  np->n_fhsize = static_cast<int16_t>(fhsize);
  lockinit(&np->n_rslock, PVFS | ((VFSTONFS(mntp)->nm_flag & NFSMNT_INT) ? PCATCH : 0), "nfrslk", 0, 0);

  struct vnode *other;
  error = vfs_hash_insert(nvp, hash, LK_EXCLUSIVE, td, &other, nfs_vncmpf, &key);
  if (error != 0) return error;
  if (other != nullptr) {
    // Another thread made the node first; ours went with its vnode.
    *npp = VTONFS(other);
    return 0;
  }
  *npp = np;
  return 0;
}

void nfs_free_cookies(struct nfsnode *np) {
  for (struct nfs_cookieblk *b = np->n_cookies, *n; b != nullptr; b = n) {
    n = b->ncb_next;
    free(b, M_NFSDIROFF);
  }
  np->n_cookies = nullptr;
}

int nfs_inactive(struct vop_inactive_args *ap) {
  struct vnode *vp = ap->a_vp;
  struct nfsnode *np = VTONFS(vp);
  if (prtactive && vrefcnt(vp) != 0) vn_printf(vp, "%s\n", "nfs_inactive: pushing active");
  struct sillyrename *sp = nullptr;
  if (vp->v_type != VDIR) {
    sp = np->n_sillyrename;
    np->n_sillyrename = nullptr;
  }
  if (sp != nullptr) {
    // The hidden name goes once the file's data is flushed.
    (void)nfs_vinvalbuf(vp, 0, ap->a_td, 1);
    (void)sp->s_removeit(sp);
    crfree(sp->s_cred);
    vrele(sp->s_dvp);
    free(sp, M_NFSREQ);
  }
  np->n_flag &= NMODIFIED;
  return 0;
}

int nfs_reclaim(struct vop_reclaim_args *ap) {
  struct vnode *vp = ap->a_vp;
  struct nfsnode *np = VTONFS(vp);
  if (prtactive && vrefcnt(vp) != 0) vn_printf(vp, "%s\n", "nfs_reclaim: pushing active");
  vnode_destroy_vobject(vp);
  vfs_hash_remove(vp);
  if (vp->v_type == VDIR) nfs_free_cookies(np);
  lockdestroy(&np->n_rslock);
  if (np->n_name != nullptr) free(np->n_name, M_NFSREQ);
  // The parent a version-4 node held while it named it.
  if (np->n_dvp != nullptr) vdrop(np->n_dvp);
  free_node(np);
  vp->v_data = nullptr;
  return 0;
}
