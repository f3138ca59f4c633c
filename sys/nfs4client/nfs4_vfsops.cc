// The "nfs4" file-system type: mounting through PUTROOTFH and the path's
// LOOKUPs, the server's limits and lease, the client id, the renewal
// process that keeps every mount's lease alive, statistics, root, sync
// and unmount.

#include "nfs4client/nfs4_vfsops.h"

#include "kern/uipc_syscalls.h"
#include "nfs/nfsproto.h"
#include "nfs4client/nfs4.h"
#include "nfs4client/nfs4_dev.h"
#include "nfs4client/nfs4_idmap.h"
#include "nfs4client/nfs4_socket.h"
#include "nfsclient/nfs.h"
#include "nfsclient/nfs_node.h"
#include "nfsclient/nfs_socket.h"
#include "nfsclient/nfs_vfsops.h"
#include "nfsclient/nfsargs.h"
#include "nfsclient/nfsmount.h"
#include "nfsclient/nfsnode.h"
#include "rpc/rpcclnt.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/kthread.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/module.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/bufobj.h"
#include "nfs4client/nfs4_vnops.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/vnode.h"
#include "vm/uma.h"

// Mount state lives in one nfsmount record per mount, hung from mnt_data: nfs_mount checks the
// arguments, nfs4_mountnfs fills the record and contacts the server, and nfs_unmount tears it
// down. Server calls made here go through nfs4_compound_call, which takes one callback to build
// the request and another to read the reply. The first successful mount starts a single renewal
// process, which walks the mount list and exits when it finds no mount of this type. The root
// handle fetched while mounting later serves both nfs_root and nfs_statfs.
extern uma_zone_t nfsmount_zone;

// Non-null while the renewal process exists, so later mounts do not start a second one. Its
// address is also the sleep channel that nfs_unmount wakes.
struct proc *nfs4_daemonproc;
int nfs4_access_cache_timeout = 60;
int nfs4_v3_commit_on_close;

SYSCTL_DECL(_vfs);
SYSCTL_NODE(_vfs, OID_AUTO, nfs4, CTLFLAG_RW, nullptr, "NFS4 filesystem");
SYSCTL_STRUCT(_vfs_nfs4, OID_AUTO, nfsstats, CTLFLAG_RD, &nfsstats, nfsstats, "");
SYSCTL_INT(_vfs_nfs4, OID_AUTO, access_cache_timeout, CTLFLAG_RW, &nfs4_access_cache_timeout, 0, "");
SYSCTL_INT(_vfs_nfs4, OID_AUTO, nfsv3_commit_on_close, CTLFLAG_RW, &nfs4_v3_commit_on_close, 0, "");

namespace {

constexpr int NFS_FABLKSIZE = 512;
constexpr int NFS_HOSTNAMELEN = 88;  // the mount source, with its zero
constexpr int NFS_DEFSIZE = 8192;
constexpr int NFS_DEFRETRANS = 10;
constexpr int NFS_DEFGRPS = 16;
constexpr int NFS_DEFRAHEAD = 1;
constexpr int NFS_DEFDEADTHRESH = 9;
// Twice the daemon's two-second sleep, so a renewal normally gets a pass or two before the lease
// runs out.
constexpr int kRenewSlack = 4;
// The sleep priority that the renewal process hands to tsleep.
constexpr int PVFS = 80;  // seconds before the lease ends

// Mount options accepted by vfs_filteropt; the null entry ends the list.
const char *nfs4_opts[] = {"from", "nfs_args", nullptr};

// Timer ticks per second, used as the initial nm_timeo: with hz 1000 and nfs_ticks 5 it gives 200.
// A zero or negative nfs_ticks is treated as 1 to avoid dividing by zero.
int timer_hz() { return hz / (nfs_ticks > 0 ? nfs_ticks : 1); }

// A server's largest transfer lowers one of ours, in whole `unit`s (or to
// the value itself when that is less than a unit).
void lower_to_largest(int *size, uint64_t max, uint32_t unit) {
  uint32_t m = static_cast<uint32_t>(max);
  if (m < static_cast<uint32_t>(*size)) {
    // The mask rounds down only when unit is a power of two. With size 8192 and unit 512, a limit
    // of 5000 gives 4608, while a limit of 300 masks to 0 and so is used as it is.
    uint32_t n = m & ~(unit - 1);
    *size = static_cast<int>(n != 0 ? n : m);
  }
}

}  // namespace

// Copies only the attributes whose valid bit is set, leaving other fields as they were. Transfer
// sizes can go down here but not up, so a generous server does not raise what the mount arguments
// chose.
void nfs4_vfsop_fsinfo(struct nfsv4_fattr *fap, struct nfsmount *nmp) {
  if (fap->fa4_valid & FA4V_FSID) {
    nmp->nm_fsid[0] = static_cast<uint32_t>(fap->fa4_fsid_major);
    nmp->nm_fsid[1] = static_cast<uint32_t>(fap->fa4_fsid_minor);
  }
  if (fap->fa4_valid & FA4V_MAXREAD) {
    // The read limit bounds directory reads too, but those are rounded to directory blocks instead
    // of 512-byte ones.
    lower_to_largest(&nmp->nm_rsize, fap->fa4_maxread, NFS_FABLKSIZE);
    lower_to_largest(&nmp->nm_readdirsize, fap->fa4_maxread, NFS_DIRBLKSIZ);
  }
  if (fap->fa4_valid & FA4V_MAXWRITE) lower_to_largest(&nmp->nm_wsize, fap->fa4_maxwrite, NFS_FABLKSIZE);
  if (fap->fa4_valid & FA4V_LEASE_TIME) nmp->nm_lease_time = fap->fa4_lease_time;
}

// Turns the server's byte counts into 512-byte blocks to match f_bsize: 1048576 bytes free becomes
// 2048 blocks. When the server omits a space attribute, a fixed made-up figure is reported in its
// place, and a missing free-file count becomes 0.
void nfs4_vfsop_statfs(struct nfsv4_fattr *fap, struct statfs *sbp, struct mount *mp) {
  struct nfsmount *nmp = VFSTONFS(mp);
  sbp->f_iosize = static_cast<uint64_t>(nfs_iosize(nmp));
  sbp->f_bsize = NFS_FABLKSIZE;
  if (fap->fa4_valid & FA4V_FSID) {
    sbp->f_fsid.val[0] = static_cast<int32_t>(fap->fa4_fsid_major);
    sbp->f_fsid.val[1] = static_cast<int32_t>(fap->fa4_fsid_minor);
  }
  sbp->f_ffree = (fap->fa4_valid & FA4V_FFREE) ? static_cast<int64_t>(fap->fa4_ffree) : 0;
  sbp->f_bavail = (fap->fa4_valid & FA4V_SAVAIL) ? static_cast<int64_t>(fap->fa4_savail / NFS_FABLKSIZE) : 500000;
  sbp->f_bfree = (fap->fa4_valid & FA4V_SFREE) ? fap->fa4_sfree / NFS_FABLKSIZE : 500000;
  sbp->f_blocks = (fap->fa4_valid & FA4V_STOTAL) ? fap->fa4_stotal / NFS_FABLKSIZE : 1000000;
}

// ---- the lease ---------------------------------------------------------------

int nfs4_do_renew(struct nfsmount *nmp, struct ucred *cred) {
  return nfs4_compound_call(
      nmp, nullptr, "nfs4_do_renew()", curthread, cred,
      [&](nfs4_compound *cp, nfsm_bcursor *b) { return nfsm_v4build_renew_xx(cp, nmp->nm_clientid, b); },
      [&](nfs4_compound *cp, nfsm_dcursor *d) {
        int error = nfsm_v4dissect_simple_xx(cp, NFSV4OP_RENEW, 0, d);
        // Only a successful reply moves the renewal time forward, so after a failure the lease
        // still looks due and the daemon tries again on its next pass.
        if (error == 0) nmp->nm_last_renewal = time_second;
        return error;
      });
}

namespace {

bool is_nfs4(struct mount *mp) { return strcmp(mp->mnt_stat.f_fstypename, "nfs4") == 0; }

// The renewal process: every two seconds (or when an unmount wakes it),
// each "nfs4" mount whose lease is about to end renews it. A mount is
// held busy across its renewal, so that an unmount waits for it instead
// of freeing the record under the call. The process goes with the last
// mount.
void nfs4_daemon(void *arg) {
  auto *cred = static_cast<struct ucred *>(arg);
  struct thread *td = curthread;
  for (;;) {
    // The first pass waits too: the mount that started the process is
    // listed only once its mount call returns.
    (void)tsleep(&nfs4_daemonproc, PVFS, "nfs4", 2 * hz);
    int found = 0;
    mtx_lock(&mountlist_mtx);
    for (struct mount *mp = mountlist.first(), *next; mp != nullptr; mp = next) {
      next = mountlist.next(mp);
      if (!is_nfs4(mp)) continue;
      found++;
      // Busy, the mount and its record stay until vfs_unbusy; the list's
      // lock goes meanwhile. A mount being unmounted is passed over.
      if (vfs_busy(mp, LK_NOWAIT, &mountlist_mtx, td) != 0) continue;
      struct nfsmount *nmp = VFSTONFS(mp);
      // With a lease of 90 seconds last renewed at 1000, renewal falls due at 1086. A lease time
      // of 0 makes it due on each pass.
      if (nmp != nullptr &&
          static_cast<uint64_t>(time_second) >=
              static_cast<uint64_t>(nmp->nm_last_renewal) + nmp->nm_lease_time - kRenewSlack) {
        mtx_lock(&Giant);
        (void)nfs4_do_renew(nmp, cred);
        mtx_unlock(&Giant);
      }
      mtx_lock(&mountlist_mtx);
      // The list may have changed while its lock was dropped, so the successor found earlier could
      // be gone. It is read again while mp is still busy and therefore still listed.
      next = mountlist.next(mp);
      vfs_unbusy(mp, td);
    }
    mtx_unlock(&mountlist_mtx);
    if (found == 0) break;
  }
  mtx_lock(&Giant);
  nfs4_daemonproc = nullptr;
  mtx_unlock(&Giant);
  crfree(cred);
  kthread_exit(0);
}

}  // namespace

// ---- mounting ------------------------------------------------------------------

namespace {

// The compound of the mount: the server's root, one LOOKUP per component
// of the path after the first colon, the handle and the limits.
int mount_compound(struct nfsmount *nmp, const char *hst, struct ucred *cred, struct nfs4_oparg_getfh *gfh,
                   struct nfs4_oparg_getattr *ga) {
  const char *path = strchr(hst, ':');
  int lookups = 0;
  // Calls fn on each non-empty component and stops at the first error. For "host:/a//b/" it passes
  // "a" and "b"; repeated and trailing slashes yield nothing. With no colon, or only "/" after it,
  // there are no components and the server's root itself is mounted.
  auto each_component = [&](auto fn) {
    if (path == nullptr) return 0;
    for (const char *p = path + 1; *p != '\0';) {
      while (*p == '/') p++;
      const char *e = p;
      while (*e != '\0' && *e != '/') e++;
      if (e > p) {
        int error = fn(p, static_cast<int>(e - p));
        if (error != 0) return error;
      }
      p = e;
    }
    return 0;
  };
  ga->bm = &nfsv4_fsinfobm;
  return nfs4_compound_call(
      nmp, nullptr, "mountnfs()", curthread, cred,
      [&](nfs4_compound *cp, nfsm_bcursor *b) {
        int error = nfsm_v4build_simple_xx(cp, NFSV4OP_PUTROOTFH, b);
        if (error == 0)
          error = each_component([&](const char *name, int len) {
            // Counted while building so that the reply callback knows how many LOOKUP results to
            // consume.
            lookups++;
            return nfsm_v4build_lookup_xx(cp, name, len, nullptr, b);
          });
        if (error == 0) error = nfsm_v4build_getfh_xx(cp, gfh, b);
        if (error == 0) error = nfsm_v4build_getattr_xx(cp, ga, b);
        return error;
      },
      [&](nfs4_compound *cp, nfsm_dcursor *d) {
        // Results arrive in the order the operations were sent, so this sequence must mirror the
        // build callback exactly.
        int error = nfsm_v4dissect_simple_xx(cp, NFSV4OP_PUTROOTFH, 0, d);
        for (int i = 0; i < lookups && error == 0; i++) error = nfsm_v4dissect_simple_xx(cp, NFSV4OP_LOOKUP, 0, d);
        if (error == 0) error = nfsm_v4dissect_getfh_xx(cp, gfh, d);
        if (error == 0) error = nfsm_v4dissect_getattr_xx(cp, ga, d);
        return error;
      });
}

}  // namespace

// Takes ownership of nam: it is freed here on failure, and by nfs_unmount once the mount has
// succeeded.
int nfs4_mountnfs(struct nfs_args *argp, struct mount *mp, struct sockaddr *nam, const char *hst,
                  struct ucred *cred) {
  auto *nmp = static_cast<struct nfsmount *>(uma_zalloc(nfsmount_zone, M_WAITOK | M_ZERO));
  nmp->nm_bufq.tqh_first = nullptr;
  // An empty tail queue needs its last pointer aimed at its own head; the zeroed allocation alone
  // would leave it null.
  nmp->nm_bufq.tqh_last = &nmp->nm_bufq.tqh_first;
  mp->mnt_data = nmp;
  vfs_getnewfsid(mp);
  nmp->nm_mountp = mp;
  nmp->nm_timeo = timer_hz();
  nmp->nm_retry = NFS_DEFRETRANS;
  nmp->nm_wsize = nmp->nm_rsize = nmp->nm_readdirsize = NFS_DEFSIZE;
  nmp->nm_numgrps = NFS_DEFGRPS;
  nmp->nm_readahead = NFS_DEFRAHEAD;
  nmp->nm_deadthresh = NFS_DEFDEADTHRESH;
  nmp->nm_maxfilesize = 0xffffffffu;
  strlcpy(mp->mnt_stat.f_mntfromname, hst, imin(NFS_HOSTNAMELEN, MNAMELEN));
  nmp->nm_nam = nam;
  nmp->nm_sotype = argp->sotype;
  nmp->nm_soproto = argp->proto;
  nmp->nm_rpcops = &nfs4_rpcops;
  mp->mnt_stat.f_iosize = 4096;
  // Both version flags are forced on before decoding, whatever the caller passed.
  argp->flags |= NFSMNT_NFSV3 | NFSMNT_NFSV4;
  nfs_decode_args(mp, nmp, argp);

  struct nfs4_oparg_getfh gfh = {};
  struct nfs4_oparg_getattr ga = {};
  int error = nfs4_connect(nmp);
  if (error == 0) error = mount_compound(nmp, hst, cred, &gfh, &ga);
  if (error == 0) {
    // Limits are applied after nfs_decode_args has set the requested sizes, so the server's
    // maximum has the last word.
    nfs4_vfsop_fsinfo(&ga.fa, nmp);
    nmp->nm_state |= NFSSTA_GOTFSINFO;
    bcopy(gfh.fh_val, nmp->nm_fh, gfh.fh_len);
    nmp->nm_fhsize = static_cast<int>(gfh.fh_len);
    // The lease clock starts here, before the daemon can look at this mount; a zero time would
    // make it appear overdue.
    nmp->nm_last_renewal = time_second;
    error = nfs4_do_setclientid(nmp, cred);
  }
  if (error == 0 && nfs4_daemonproc == nullptr) {
    // The daemon outlives this mount call, so it gets its own copy of the credential. If the
    // process cannot be created, the copy is freed here and the mount fails, since nothing would
    // renew its lease.
    struct ucred *dcred = crdup(cred);
    error = kthread_create(nfs4_daemon, dcred, &nfs4_daemonproc, RFHIGHPID, 0, "nfs4rd");
    if (error != 0) {
      nfs4_daemonproc = nullptr;
      crfree(dcred);
    }
  }
  // Every failure after allocation ends here, including a failed nfs4_connect. Clearing mnt_data
  // before freeing keeps the mount from pointing at a released record.
  if (error != 0) {
    nfs4_disconnect(nmp);
    mp->mnt_data = nullptr;
    uma_zfree(nfsmount_zone, nmp);
    free(nam, M_SONAME);
    return error;
  }
  return 0;
}

namespace {

int nfs_mount(struct mount *mp, struct thread *td) {
  if (mp->mnt_flag & MF_ROOTFS) {
    printf("NFSv4: nfs_mountroot not supported\n");
    return EINVAL;
  }
  if (vfs_filteropt(mp->mnt_optnew, nfs4_opts) != 0) return EINVAL;
  struct nfs_args args;
  int error = vfs_copyopt(mp->mnt_optnew, "nfs_args", &args, sizeof args);
  if (error != 0) return error;
  if (args.version != NFS_ARGSVERSION) return EPROGMISMATCH;
  if (args.sotype != SOCK_STREAM && args.sotype != SOCK_DGRAM && args.sotype != SOCK_SEQPACKET) return EINVAL;
  if (mp->mnt_flag & MF_UPDATE) {
    struct nfsmount *nmp = VFSTONFS(mp);
    if (nmp == nullptr) return EIO;
    // An update cannot change these flags: their bits are taken from the live mount and the
    // caller's values are discarded. The rest of the arguments are decoded into the existing
    // record without contacting the server.
    constexpr int kKept = NFSMNT_NFSV3 | NFSMNT_NOLOCKD | NFSMNT_NFSV4;
    args.flags = (args.flags & ~kKept) | (nmp->nm_flag & kKept);
    nfs_decode_args(mp, nmp, &args);
    return 0;
  }
  // User addresses arrive as 32-bit integers and are widened to pointers with zero upper bits.
  auto user = [](uint32_t uaddr) { return reinterpret_cast<const void *>(uintptr_t(uaddr)); };
  char hst[NFS_HOSTNAMELEN];
  size_t len;
  if ((error = copyinstr(user(args.hostname), hst, NFS_HOSTNAMELEN - 1, &len)) != 0) return error;
  // The length from copyinstr includes the terminating zero, so "srv:/x" gives 7 and the remaining
  // 81 bytes are cleared. Names longer than 86 characters are refused by the copy.
  bzero(hst + len, NFS_HOSTNAMELEN - len);
  struct sockaddr *nam;
  if ((error = getsockaddr(&nam, user(args.addr), static_cast<size_t>(args.addrlen))) != 0) return error;
  return nfs4_mountnfs(&args, mp, nam, hst, td->td_ucred);
}

int nfs_cmount(struct mntarg *ma, void *data, int flags, struct thread *td) {
  return nfs_cmount_args(ma, data, flags, td);
}

int nfs_unmount(struct mount *mp, int mntflags, struct thread *td) {
  struct nfsmount *nmp = VFSTONFS(mp);
  int error;
  if (mntflags & MF_FORCE) {
    // Outstanding requests are cancelled before the flush, which could otherwise wait on a server
    // that no longer answers.
    if ((error = nfs4_nmcancelreqs(nmp)) != 0) return error;
    nfs4dev_purge();
  }
  // Flushing comes before the disconnect because writing back dirty data needs the connection. If
  // it fails, the record and connection are left in place and the mount stays.
  if ((error = vflush(mp, 0, (mntflags & MF_FORCE) ? FLUSH_FORCE : 0, td)) != 0) return error;
  nfs4_disconnect(nmp);
  free(nmp->nm_nam, M_SONAME);
  mp->mnt_data = nullptr;
  // Lets the daemon rescan at once instead of finishing its two-second sleep.
  wakeup(&nfs4_daemonproc);
  uma_zfree(nfsmount_zone, nmp);
  return 0;
}

int nfs_root(struct mount *mp, int, struct vnode **vpp, struct thread *) {
  struct nfsmount *nmp = VFSTONFS(mp);
  struct nfsnode *np;
  int error = nfs_nget(mp, nmp->nm_fh, nmp->nm_fhsize, &np);
  if (error != 0) return error;
  struct vnode *vp = NFSTOV(np);
  // A newly made node has no type until attributes are loaded, but a root must be a directory.
  if (vp->v_type == VNON) vp->v_type = VDIR;
  vp->v_vflag |= VV_ROOT;
  *vpp = vp;
  return 0;
}

// Asks about the root handle. The vnode obtained from nfs_nget is released on success and failure
// alike, and sbp is written only when the call succeeds.
int nfs_statfs(struct mount *mp, struct statfs *sbp, struct thread *td) {
  struct nfsmount *nmp = VFSTONFS(mp);
  struct nfsnode *np;
  int error = nfs_nget(mp, nmp->nm_fh, nmp->nm_fhsize, &np);
  if (error != 0) return error;
  struct vnode *vp = NFSTOV(np);
  nfsstats.rpccnt[NFSPROC_FSSTAT]++;
  struct nfs4_oparg_getattr ga = {};
  ga.bm = &nfsv4_fsattrbm;
  error = nfs4_compound_call(
      nmp, vp, "statfs()", td, td->td_ucred,
      [&](nfs4_compound *cp, nfsm_bcursor *b) {
        int e = nfsm_v4build_putfh_xx(cp, vp, b);
        return e != 0 ? e : nfsm_v4build_getattr_xx(cp, &ga, b);
      },
      [&](nfs4_compound *cp, nfsm_dcursor *d) {
        int e = nfsm_v4dissect_simple_xx(cp, NFSV4OP_PUTFH, 0, d);
        return e != 0 ? e : nfsm_v4dissect_getattr_xx(cp, &ga, d);
      });
  if (error == 0) nfs4_vfsop_statfs(&ga.fa, sbp, mp);
  vput(vp);
  return error;
}

int nfs_sync(struct mount *mp, int waitfor, struct thread *td) { return nfs_sync_vnodes(mp, waitfor, td); }

int nfs4_init(struct vfsconf *) {
  rpcclnt_init();
  nfs4dev_init();
  idmap_init();
  nfsm_v4init();
  // Borrows the generic buffer code's strategy and sync routines; this has to happen before any
  // buffer uses these operations.
  buf_ops_nfs4.bop_strategy = buf_ops_bio.bop_strategy;
  buf_ops_nfs4.bop_sync = buf_ops_bio.bop_sync;
  return 0;
}

int nfs4_uninit(struct vfsconf *) {
  rpcclnt_uninit();
  nfs4dev_uninit();
  idmap_uninit();
  return 0;
}

struct vfsops nfs4_vfsops = {
    .vfs_mount = nfs_mount,
    .vfs_cmount = nfs_cmount,
    .vfs_unmount = nfs_unmount,
    .vfs_root = nfs_root,
    .vfs_statfs = nfs_statfs,
    .vfs_sync = nfs_sync,
    .vfs_init = nfs4_init,
    .vfs_uninit = nfs4_uninit,
};

}  // namespace

// The name must stay equal to the string is_nfs4 compares, or the daemon would find no mounts and
// exit. A type number of -1 asks for one to be assigned at registration.
struct vfsconf nfs4_vfsconf = {
    .vfc_version = VFS_VERSION,
    .vfc_name = "nfs4",
    .vfc_vfsops = &nfs4_vfsops,
    .vfc_typenum = -1,
    .vfc_flags = VFC_NETWORK,
};

namespace {
moduledata_t nfs4_mod = {"nfs4", vfs_modevent, &nfs4_vfsconf};
}  // namespace
// After "nfs", whose start-up makes the node layer and the mount zone
// both types share.
DECLARE_MODULE(nfs4, nfs4_mod, SI_SUB_VFS, SI_ORDER_ANY);
MODULE_VERSION(nfs4, 1);
