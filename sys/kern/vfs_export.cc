// Network exports of a mount: the default export with its anonymous
// credential, the one public export of the system, and the check the
// network file server makes for a client. This kernel keeps no per-address
// export entries: an address-specific request is accepted and grants
// nothing.

#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/mutex.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/vnode.h"

struct netcred {
  int32_t netc_exflags;      // export flags for the file server
  struct ucred netc_anon;    // the anonymous credential
};

struct netexport {
  struct netcred ne_defexported;  // the default export
};

struct nfs_public nfs_pub;

namespace {

constexpr uint8_t kMaxAddrLen = 232;  // longest client address of a request
constexpr size_t kIndexNameSize = 256;

// The anonymous credential of an export from the request's exported form:
// one reference, the user id, the group count and all sixteen groups.
void set_anon(struct ucred *cr, const struct export_anon *x) {
  bzero(cr, sizeof(*cr));
  cr->cr_ref = 1;
  cr->cr_mtxp = mtx_pool_find(mtxpool_sleep, cr);
  cr->cr_uid = x->cr_uid;
  cr->cr_ngroups = x->cr_ngroups;
  for (int i = 0; i < EXPORT_NGROUPS; i++) cr->cr_groups[i] = x->cr_groups[i];
}

int vfs_hang_addrlist(struct mount *mp, struct netexport *nep, const struct export_args *argp) {
  if (argp->ex_anon.cr_version != 0) return EINVAL;
  if (argp->ex_addrlen != 0) return argp->ex_addrlen > kMaxAddrLen ? EINVAL : 0;
  struct netcred *np = &nep->ne_defexported;
  np->netc_exflags = static_cast<int32_t>(argp->ex_flags);
  set_anon(&np->netc_anon, &argp->ex_anon);
  MNT_ILOCK(mp);
  mp->mnt_flag |= MF_DEFAULT_EXPORT;
  MNT_IUNLOCK(mp);
  return 0;
}

// Per-address entries are never made, so there is nothing to free.
void vfs_free_addrlist(struct netexport *) {}

void clear_mount_flags(struct mount *mp, uint32_t bits) {
  MNT_ILOCK(mp);
  mp->mnt_flag &= ~bits;
  MNT_IUNLOCK(mp);
}

void set_mount_flags(struct mount *mp, uint32_t bits) {
  MNT_ILOCK(mp);
  mp->mnt_flag |= bits;
  MNT_IUNLOCK(mp);
}

void free_index(void) {
  if (nfs_pub.np_index != nullptr) {
    free(nfs_pub.np_index, M_TEMP);
    nfs_pub.np_index = nullptr;
  }
}

}  // namespace

int vfs_export(struct mount *mp, struct export_args *argp) {
  struct netexport *nep = mp->mnt_export;
  if (argp->ex_flags & MF_EXPORT_DELETE) {
    if (nep == nullptr) return ENOENT;
    if (mp->mnt_flag & MF_PUBLIC_EXPORT) {
      (void)vfs_setpublicfs(nullptr, nullptr, nullptr);
      clear_mount_flags(mp, MF_PUBLIC_EXPORT);
    }
    vfs_free_addrlist(nep);
    mp->mnt_export = nullptr;
    free(nep, M_MOUNT);
    nep = nullptr;
    clear_mount_flags(mp, MF_EXPORTED | MF_DEFAULT_EXPORT);
  }
  if ((argp->ex_flags & MF_EXPORTED) == 0) return 0;
  if (nep == nullptr) {
    nep = static_cast<struct netexport *>(malloc(sizeof(*nep), M_MOUNT, M_WAITOK | M_ZERO));
    mp->mnt_export = nep;
  }
  if (argp->ex_flags & MF_PUBLIC_EXPORT) {
    if (int error = vfs_setpublicfs(mp, nep, argp); error != 0) return error;
    set_mount_flags(mp, MF_PUBLIC_EXPORT);
  }
  if (int error = vfs_hang_addrlist(mp, nep, argp); error != 0) return error;
  set_mount_flags(mp, MF_EXPORTED);
  return 0;
}

int vfs_setpublicfs(struct mount *mp, struct netexport *nep, struct export_args *argp) {
  if (mp == nullptr) {
    if (nfs_pub.np_valid) {
      nfs_pub.np_valid = 0;
      free_index();
    }
    return 0;
  }
  if (nfs_pub.np_valid && nfs_pub.np_mount != mp) return EBUSY;

  bzero(&nfs_pub.np_handle, sizeof(nfs_pub.np_handle));
  nfs_pub.np_handle.fh_fsid = mp->mnt_stat.f_fsid;
  struct vnode *rvp;
  if (int error = VFS_ROOT(mp, LK_EXCLUSIVE, &rvp, curthread); error != 0) return error;
  int error = VFS_VPTOFH(mp, rvp, &nfs_pub.np_handle.fh_fid);
  vput(rvp);
  if (error != 0) return error;

  if (argp->ex_indexfile != 0) {
    free_index();  // a renewed public export of the same mount
    nfs_pub.np_index = static_cast<char *>(malloc(kIndexNameSize, M_TEMP, M_WAITOK));
    error = copyinstr(reinterpret_cast<const void *>(uintptr_t{argp->ex_indexfile}), nfs_pub.np_index,
                      kIndexNameSize - 1, nullptr);
    if (error == 0 && strchr(nfs_pub.np_index, '/') != nullptr) error = EINVAL;
    if (error != 0) {
      free_index();
      return error;
    }
  }
  nfs_pub.np_mount = mp;
  nfs_pub.np_valid = 1;
  return 0;
}

// Every client gets the default entry: the address is not examined.
struct netcred *vfs_export_lookup(struct mount *mp, struct sockaddr *) {
  if (mp->mnt_export == nullptr) return nullptr;
  if ((mp->mnt_flag & (MF_EXPORTED | MF_DEFAULT_EXPORT)) != (MF_EXPORTED | MF_DEFAULT_EXPORT)) return nullptr;
  return &mp->mnt_export->ne_defexported;
}

int vfs_stdcheckexp(struct mount *mp, struct sockaddr *nam, int *extflagsp, struct ucred **credanonp) {
  struct netcred *np = vfs_export_lookup(mp, nam);
  if (np == nullptr) return EACCES;
  *extflagsp = np->netc_exflags;
  *credanonp = &np->netc_anon;
  return 0;
}

void vfs_free_export(struct mount *mp) {
  if (mp->mnt_export == nullptr) return;
  vfs_free_addrlist(mp->mnt_export);
  free(mp->mnt_export, M_MOUNT);
  mp->mnt_export = nullptr;
}
